#include "platform/gui/ListView.h"

#include "platform/CsvText.h"

#include <algorithm>
#include <numeric>

#include <QApplication>
#include <QCollator>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QSet>
#include <QStyleOptionHeader>
#include <QStyledItemDelegate>
#include <QToolTip>

TListItem TListRows::Item(int row, int columns) const
{
    TListItem item;
    item.Caption = Text(row, 0);
    for (int column = 1; column < columns; ++column) {
        item.SubItems.append(Text(row, column));
    }
    item.ImageIndex = ImageIndex(row);
    return item;
}

TRowMatcher TListRows::Matcher(const QString& text, int columns) const
{
    return [this, text, columns](int row) {
        for (int column = 0; column < columns; ++column) {
            if (Text(row, column).contains(text, Qt::CaseInsensitive)) {
                return true;
            }
        }
        return false;
    };
}

// Rows kept as items by the list itself.
class TListItems::TItemRows : public TListRows
{
public:
    std::vector<TListItem> Rows;

    int Count() const override { return static_cast<int>(Rows.size()); }
    QString Text(int row, int column) const override
    {
        const TListItem& item = Rows[static_cast<std::size_t>(row)];
        return column == 0 ? item.Caption : item.SubItems.value(column - 1);
    }
    int ImageIndex(int row) const override { return Rows[static_cast<std::size_t>(row)].ImageIndex; }
    TListItem Item(int row, int) const override { return Rows[static_cast<std::size_t>(row)]; }
};

TListItems::TListItems(QObject* parent) : QAbstractTableModel(parent)
{
    auto own = std::make_unique<TItemRows>();
    m_ownRows = own.get();
    m_rows = std::move(own);
}

TListItems::~TListItems() = default;

void TListItems::BeginUpdate()
{
    if (m_updateCount++ == 0) {
        beginResetModel();
    }
}

void TListItems::EndUpdate()
{
    if (m_updateCount > 0 && --m_updateCount == 0) {
        endResetModel();
    }
}

TListItem TListItems::Item(int row) const
{
    return m_rows->Item(row, static_cast<int>(m_columns.size()));
}

void TListItems::SetSource(std::unique_ptr<TListRows> rows)
{
    const TListUpdate update(*this);
    if (rows) {
        m_rows = std::move(rows);
        m_ownRows = nullptr;
    } else {
        auto own = std::make_unique<TItemRows>();
        m_ownRows = own.get();
        m_rows = std::move(own);
    }
}

TListItems::TItemRows& TListItems::OwnRows()
{
    if (!m_ownRows) {
        SetSource(nullptr);
    }
    return *m_ownRows;
}

void TListItems::Add(TListItem item)
{
    if (Updating() || !m_ownRows) {
        const TListUpdate update(*this);
        OwnRows().Rows.push_back(std::move(item));
        return;
    }
    const int row = Count();
    beginInsertRows(QModelIndex(), row, row);
    m_ownRows->Rows.push_back(std::move(item));
    endInsertRows();
}

void TListItems::Clear()
{
    SetSource(nullptr);
}

void TListItems::Reserve(int count)
{
    if (m_ownRows) {
        m_ownRows->Rows.reserve(static_cast<std::size_t>(std::max(count, 0)));
    }
}

void TListItems::SetRows(std::vector<TListItem> rows)
{
    const TListUpdate update(*this);
    OwnRows().Rows = std::move(rows);
}

void TListItems::SetColumns(const QStringList& captions)
{
    const TListUpdate update(*this);
    m_columns = captions;
}

void TListItems::SetImages(const TImageList* images)
{
    m_images = images;
    if (Count() > 0) {
        emit dataChanged(index(0, 0), index(Count() - 1, 0), {Qt::DecorationRole});
    }
}

int TListItems::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : Count();
}

int TListItems::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_columns.size());
}

QVariant TListItems::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= Count()) {
        return {};
    }
    if (role == Qt::DisplayRole) {
        return m_rows->Text(index.row(), index.column());
    }
    if (role == Qt::DecorationRole && index.column() == 0 && m_images) {
        const int image = m_rows->ImageIndex(index.row());
        if (image >= 0) {
            return m_images->Image(image);
        }
    }
    return {};
}

QVariant TListItems::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_columns.size()) {
        return m_columns[section];
    }
    return {};
}

Qt::ItemFlags TListItems::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
}

TListOrder::TListOrder(TListItems& items, QObject* parent) : QAbstractProxyModel(parent), m_items(items)
{
    setSourceModel(&items);
    connect(&items, &QAbstractItemModel::modelAboutToBeReset, this, [this] { beginResetModel(); });
    connect(&items, &QAbstractItemModel::modelReset, this, [this] {
        Rebuild();
        endResetModel();
        emit Arranged();
    });
    // Single rows come only into plain lists; outside their own order the rows are laid out anew.
    connect(&items, &QAbstractItemModel::rowsAboutToBeInserted, this, [this](const QModelIndex&, int first, int last) {
        if (Identity()) {
            beginInsertRows(QModelIndex(), first, last);
        } else {
            beginResetModel();
        }
    });
    connect(&items, &QAbstractItemModel::rowsInserted, this, [this] {
        if (Identity()) {
            m_placesValid = false;
            endInsertRows();
        } else {
            Rebuild();
            endResetModel();
        }
        emit Arranged();
    });
    connect(&items, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex&, const QModelIndex&, const QList<int>& roles) {
                if (rowCount() > 0 && columnCount() > 0) {
                    emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1), roles);
                }
            });
    connect(&items, &QAbstractItemModel::headerDataChanged, this, &QAbstractItemModel::headerDataChanged);
}

void TListOrder::Sorted(std::vector<int>& rows) const
{
    const TListRows& source = m_items.Rows();
    const int column = m_sortColumn;
    const bool descending = m_sortOrder == Qt::DescendingOrder;
    if (source.SortsByNumber(column)) {
        std::vector<std::int64_t> keys(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            keys[i] = source.NumberKey(static_cast<int>(i), column);
        }
        std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
            const auto ka = keys[static_cast<std::size_t>(a)];
            const auto kb = keys[static_cast<std::size_t>(b)];
            return descending ? kb < ka : ka < kb;
        });
        return;
    }
    QCollator collator{QLocale()};
    std::vector<QCollatorSortKey> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        keys.push_back(collator.sortKey(source.Text(static_cast<int>(i), column)));
    }
    std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
        const int order = keys[static_cast<std::size_t>(a)].compare(keys[static_cast<std::size_t>(b)]);
        return descending ? order > 0 : order < 0;
    });
}

void TListOrder::Rebuild()
{
    m_sorted.clear();
    m_sorted.shrink_to_fit();
    if (m_sortColumn >= 0 && m_sortColumn < m_items.columnCount()) {
        m_sorted.resize(static_cast<std::size_t>(m_items.Count()));
        std::iota(m_sorted.begin(), m_sorted.end(), 0);
        Sorted(m_sorted);
    }
    Refilter();
}

void TListOrder::Refilter()
{
    m_placesValid = false;
    m_places.clear();
    m_shown.clear();
    if (Identity()) {
        m_shown.shrink_to_fit();
        return;
    }
    const int count = m_items.Count();
    const bool sorted = !m_sorted.empty();
    if (m_filter.isEmpty()) {
        if (sorted) {
            m_shown = m_sorted;
        } else {
            m_shown.resize(static_cast<std::size_t>(count));
            std::iota(m_shown.begin(), m_shown.end(), 0);
        }
        return;
    }
    // A filter only narrows the order the sort made: each keystroke is one pass over the rows.
    const TRowMatcher matches = m_items.Rows().Matcher(m_filter, m_items.columnCount());
    for (int i = 0; i < count; ++i) {
        const int row = sorted ? m_sorted[static_cast<std::size_t>(i)] : i;
        if (matches(row)) {
            m_shown.push_back(row);
        }
    }
}

void TListOrder::Rearrange(const std::function<void()>& change)
{
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<int> listRows;
    listRows.reserve(static_cast<std::size_t>(before.size()));
    for (const QModelIndex& index : before) {
        listRows.push_back(ListRow(index.row()));
    }
    change();
    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype i = 0; i < before.size(); ++i) {
        const int shown = ShownRow(listRows[static_cast<std::size_t>(i)]);
        after.append(shown < 0 ? QModelIndex() : createIndex(shown, before[i].column()));
    }
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    emit Arranged();
}

void TListOrder::sort(int column, Qt::SortOrder order)
{
    Rearrange([&] {
        m_sortColumn = column;
        m_sortOrder = order;
        Rebuild();
    });
}

void TListOrder::SetFilter(const QString& text)
{
    if (text == m_filter) {
        return;
    }
    Rearrange([&] {
        m_filter = text;
        Refilter();
    });
}

int TListOrder::ShownRow(int row) const
{
    if (row < 0 || row >= m_items.Count()) {
        return -1;
    }
    if (Identity()) {
        return row;
    }
    if (!m_placesValid) {
        m_places.assign(static_cast<std::size_t>(m_items.Count()), -1);
        for (std::size_t shown = 0; shown < m_shown.size(); ++shown) {
            m_places[static_cast<std::size_t>(m_shown[shown])] = static_cast<int>(shown);
        }
        m_placesValid = true;
    }
    return m_places[static_cast<std::size_t>(row)];
}

int TListOrder::ListRow(int shown) const
{
    if (shown < 0 || shown >= rowCount()) {
        return -1;
    }
    return Identity() ? shown : m_shown[static_cast<std::size_t>(shown)];
}

QModelIndex TListOrder::mapToSource(const QModelIndex& proxyIndex) const
{
    if (!proxyIndex.isValid()) {
        return {};
    }
    const int row = ListRow(proxyIndex.row());
    return row < 0 ? QModelIndex() : m_items.index(row, proxyIndex.column());
}

QModelIndex TListOrder::mapFromSource(const QModelIndex& sourceIndex) const
{
    if (!sourceIndex.isValid()) {
        return {};
    }
    const int shown = ShownRow(sourceIndex.row());
    return shown < 0 ? QModelIndex() : createIndex(shown, sourceIndex.column());
}

QModelIndex TListOrder::index(int row, int column, const QModelIndex& parent) const
{
    const int rows = Identity() ? m_items.Count() : static_cast<int>(m_shown.size());
    if (parent.isValid() || row < 0 || row >= rows || column < 0 || column >= m_items.columnCount()) {
        return {};
    }
    return createIndex(row, column);
}

Qt::ItemFlags TListOrder::flags(const QModelIndex& index) const
{
    // Every row of a list is alike.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
}

QModelIndex TListOrder::parent(const QModelIndex&) const
{
    return {};
}

int TListOrder::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid()) {
        return 0;
    }
    return Identity() ? m_items.Count() : static_cast<int>(m_shown.size());
}

int TListOrder::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_items.columnCount();
}

QVariant TListOrder::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal) {
        return m_items.headerData(section, orientation, role);
    }
    return role == Qt::DisplayRole ? QVariant(section + 1) : QVariant();
}

void TListHeader::paintEvent(QPaintEvent* event)
{
    QHeaderView::paintEvent(event);
    int end = 0;
    for (int i = count() - 1; i >= 0; --i) {
        const int logical = logicalIndex(i);
        if (!isSectionHidden(logical)) {
            end = sectionViewportPosition(logical) + sectionSize(logical);
            break;
        }
    }
    const int width = viewport()->width();
    if (end >= width) {
        return;
    }
    // The rest of the width as one more section without a caption.
    QPainter painter(viewport());
    QStyleOptionHeader option;
    option.initFrom(this);
    option.orientation = Qt::Horizontal;
    option.state |= QStyle::State_Raised | QStyle::State_Horizontal;
    if (isEnabled()) {
        option.state |= QStyle::State_Enabled;
    }
    option.rect = QRect(end, 0, width - end, viewport()->height());
    option.section = count();
    option.position = QStyleOptionHeader::End;
    style()->drawControl(QStyle::CE_Header, &option, &painter, this);
}

void TListHeader::initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const
{
    QHeaderView::initStyleOptionForIndex(option, logicalIndex);
    // Qt's header points the arrow the other way round.
    if (option->sortIndicator == QStyleOptionHeader::SortDown) {
        option->sortIndicator = QStyleOptionHeader::SortUp;
    } else if (option->sortIndicator == QStyleOptionHeader::SortUp) {
        option->sortIndicator = QStyleOptionHeader::SortDown;
    }
}

namespace {

// A cell with an image: the image this far in from the cell's left edge, the text this far after the image and
// on to the cell's right edge (the next column's text keeps the style's margin from it). The style's own margins,
// three pixels on each side of the image and of the text, leave too little of a 50-pixel column beside a
// 16-pixel image for a 5-digit number.
constexpr int ImageIndent = 1;
constexpr int ImageTextGap = 1;

// Paints the cells with an image with the spacing above; the others as the style lays them out.
class TListCellDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem cell = option;
        initStyleOption(&cell, index);
        if (!HasImage(cell)) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        const QWidget* widget = cell.widget;
        const QStyle* style = widget ? widget->style() : QApplication::style();
        const QIcon icon = cell.icon;
        const QString text = cell.text;
        // The style paints the background, the selection and the focus; the image and the text follow.
        cell.icon = QIcon();
        cell.text.clear();
        cell.features &= ~(QStyleOptionViewItem::HasDecoration | QStyleOptionViewItem::HasDisplay);
        style->drawControl(QStyle::CE_ItemViewItem, &cell, painter, widget);

        const bool enabled = cell.state & QStyle::State_Enabled;
        const bool selected = cell.state & QStyle::State_Selected;
        const QRect image = ImagePlace(cell);
        icon.paint(painter, image, Qt::AlignCenter,
                   !enabled ? QIcon::Disabled : (selected ? QIcon::Selected : QIcon::Normal),
                   cell.state & QStyle::State_Open ? QIcon::On : QIcon::Off);
        if (text.isEmpty()) {
            return;
        }
        QRect place = cell.rect;
        place.setLeft(image.right() + 1 + ImageTextGap);
        QPalette::ColorGroup group = enabled ? QPalette::Normal : QPalette::Disabled;
        if (enabled && !(cell.state & QStyle::State_Active)) {
            group = QPalette::Inactive;
        }
        painter->save();
        painter->setFont(cell.font);
        painter->setPen(cell.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
        painter->drawText(place, static_cast<int>(cell.displayAlignment) | Qt::TextSingleLine,
                          cell.fontMetrics.elidedText(text, cell.textElideMode, place.width()));
        painter->restore();
    }

    // Whether the cell's text needs more than its place, as paint() lays it out.
    bool CutOff(const QStyleOptionViewItem& option, const QModelIndex& index) const
    {
        QStyleOptionViewItem cell = option;
        initStyleOption(&cell, index);
        if (cell.text.isEmpty()) {
            return false;
        }
        QRect place;
        if (HasImage(cell)) {
            place = cell.rect;
            place.setLeft(ImagePlace(cell).right() + 1 + ImageTextGap);
        } else {
            const QWidget* widget = cell.widget;
            const QStyle* style = widget ? widget->style() : QApplication::style();
            const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
            place = style->subElementRect(QStyle::SE_ItemViewItemText, &cell, widget).adjusted(margin, 0, -margin, 0);
        }
        return cell.fontMetrics.horizontalAdvance(cell.text) > place.width();
    }

private:
    // Right-to-left cells keep the style's layout.
    static bool HasImage(const QStyleOptionViewItem& cell)
    {
        return (cell.features & QStyleOptionViewItem::HasDecoration) && !cell.icon.isNull() &&
               cell.direction == Qt::LeftToRight;
    }

    static QRect ImagePlace(const QStyleOptionViewItem& cell)
    {
        const QSize size = cell.decorationSize;
        return QRect(cell.rect.left() + ImageIndent, cell.rect.top() + (cell.rect.height() - size.height()) / 2,
                     size.width(), size.height());
    }
};

} // namespace

TListView::TListView(QWidget* parent)
    : QTableView(parent), m_items(new TListItems(this)), m_order(new TListOrder(*m_items, this))
{
    setHorizontalHeader(new TListHeader(this));
    setModel(m_order);
    setItemDelegate(new TListCellDelegate(this));
    setShowGrid(false);
    setWordWrap(false);
    setTabKeyNavigation(false); // Tab leaves the list, as the window's tab order says
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setCornerButtonEnabled(false);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    header()->setHighlightSections(false);
    header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setIconSize(QSize(16, 16));
    SetRowHeight();
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    header()->setSectionResizeMode(QHeaderView::Interactive);
    header()->setMinimumSectionSize(8);
    header()->setSectionsClickable(true);
    header()->setSortIndicatorShown(false);
    // A click on a header sorts by that column, again for the other way.
    connect(header(), &QHeaderView::sectionClicked, this, [this](int column) {
        const bool again = m_order->SortColumn() == column && m_order->SortOrder() == Qt::AscendingOrder;
        SortBy(column, again ? Qt::DescendingOrder : Qt::AscendingOrder);
    });
    // A column width the user drags is the last column's own; the view fits it to the list again after each change.
    connect(header(), &QHeaderView::sectionResized, this, [this](int column, int, int size) {
        if (m_fitting) {
            return;
        }
        if (column == header()->count() - 1) {
            m_lastWidth = size;
        }
        FitLastColumn();
    });
    connect(m_order, &QAbstractItemModel::modelReset, this, &TListView::FitLastColumn);
    connect(m_order, &QAbstractItemModel::modelAboutToBeReset, this, &TListView::RememberSelection);
    connect(m_order, &QAbstractItemModel::modelReset, this, &TListView::RestoreSelection);
    connect(m_order, &TListOrder::Arranged, this,
            [this] { emit ShownChanged(m_order->rowCount(), m_order->Total(), !m_order->Filter().isEmpty()); });
    installEventFilter(this);
}

void TListView::SetColumns(const QList<TListColumn>& columns)
{
    QStringList captions;
    for (const TListColumn& column : columns) {
        captions.append(column.Caption);
    }
    m_items->SetColumns(captions);
    m_fitting = true;
    for (int i = 0; i < columns.size(); ++i) {
        header()->resizeSection(i, columns[i].Width);
    }
    m_fitting = false;
    m_lastWidth = columns.isEmpty() ? 0 : columns.last().Width;
    FitLastColumn();
}

void TListView::FitLastColumn()
{
    const int last = header()->count() - 1;
    if (last < 0 || m_lastWidth <= 0 || m_fitting) {
        return;
    }
    int others = 0;
    for (int column = 0; column < last; ++column) {
        others += header()->isSectionHidden(column) ? 0 : header()->sectionSize(column);
    }
    const int least = std::min(m_lastWidth, std::max(header()->sectionSizeHint(last), sizeHintForColumn(last)));
    const int width = std::clamp(viewport()->width() - others, least, m_lastWidth);
    if (width != header()->sectionSize(last)) {
        m_fitting = true;
        header()->resizeSection(last, width);
        m_fitting = false;
    }
}

bool TListView::CellCutOff(const QModelIndex& index) const
{
    const auto* delegate = dynamic_cast<const TListCellDelegate*>(itemDelegate());
    if (!index.isValid() || !delegate) {
        return false;
    }
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = visualRect(index);
    return delegate->CutOff(option, index);
}

void TListView::SortBy(int column, Qt::SortOrder order)
{
    header()->setSortIndicatorShown(column >= 0);
    header()->setSortIndicator(column, order);
    m_order->sort(column, order);
}

void TListView::SetSmallImages(const TImageList* images)
{
    m_items->SetImages(images);
}

void TListView::SetPopupMenu(QMenu* menu)
{
    if (!m_popupMenu) {
        setContextMenuPolicy(Qt::CustomContextMenu);
        connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
            if (m_popupMenu && isEnabled()) {
                m_popupMenu->popup(viewport()->mapToGlobal(pos));
            }
        });
    }
    m_popupMenu = menu;
}

int TListView::ItemIndex() const
{
    const QModelIndex current = currentIndex();
    if (current.isValid() && selectionModel()->isRowSelected(current.row(), QModelIndex())) {
        return m_order->ListRow(current.row());
    }
    int first = -1;
    for (const QModelIndex& index : selectionModel()->selectedRows()) {
        first = first < 0 ? index.row() : std::min(first, index.row());
    }
    return first < 0 ? -1 : m_order->ListRow(first);
}

void TListView::SetItemIndex(int row)
{
    const int shown = m_order->ShownRow(row);
    if (shown < 0) {
        clearSelection();
        return;
    }
    selectionModel()->setCurrentIndex(m_order->index(shown, 0),
                                      QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

QList<int> TListView::SelectedRows() const
{
    QList<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows()) {
        rows.append(m_order->ListRow(index.row()));
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

void TListView::ShowFilter()
{
    if (!m_filterEdit) {
        m_filterEdit = new QLineEdit(parentWidget() ? parentWidget() : this);
        m_filterEdit->setObjectName(objectName() + QStringLiteral("Filter"));
        m_filterEdit->setClearButtonEnabled(true);
        m_filterEdit->installEventFilter(this);
        connect(m_filterEdit, &QLineEdit::textChanged, m_order, &TListOrder::SetFilter);
    }
    PlaceFilter();
    m_filterEdit->show();
    m_filterEdit->raise();
    m_filterEdit->setFocus(Qt::ShortcutFocusReason);
    m_filterEdit->selectAll();
}

void TListView::HideFilter()
{
    if (!m_filterEdit) {
        return;
    }
    const bool hadFocus = m_filterEdit->hasFocus();
    m_filterEdit->hide();
    m_filterEdit->clear();
    if (hadFocus) {
        setFocus(Qt::OtherFocusReason);
    }
}

void TListView::PlaceFilter()
{
    if (!m_filterEdit) {
        return;
    }
    // Along the right part of the list's top edge, its lower border on that edge, so the list's title and
    // header stay in sight.
    const QRect list = m_filterEdit->parentWidget() == this ? rect() : geometry();
    const int height = std::min(m_filterEdit->sizeHint().height(), 22);
    const int width = std::min(200, list.width() / 2);
    const int top = m_filterEdit->parentWidget() == this ? 0 : std::max(0, list.top() - height + 1);
    m_filterEdit->setGeometry(list.right() + 1 - width, top, width, height);
}

QString TListView::SelectedText() const
{
    const int columns = m_items->columnCount();
    auto clean = [](QString text) {
        for (QChar& c : text) {
            if (c == '\t' || c == '\r' || c == '\n') {
                c = ' ';
            }
        }
        return text;
    };
    QStringList captions;
    for (int column = 0; column < columns; ++column) {
        captions.append(clean(m_items->headerData(column, Qt::Horizontal).toString()));
    }
    QString text = captions.join('\t') + '\n';
    QList<int> shown;
    for (const QModelIndex& index : selectionModel()->selectedRows()) {
        shown.append(index.row());
    }
    std::sort(shown.begin(), shown.end());
    const TListRows& rows = m_items->Rows();
    for (int row : shown) {
        const int listRow = m_order->ListRow(row);
        QStringList cells;
        for (int column = 0; column < columns; ++column) {
            cells.append(clean(rows.Text(listRow, column)));
        }
        text += cells.join('\t') + '\n';
    }
    return text;
}

QByteArray TListView::ShownCsv() const
{
    const int columns = m_items->columnCount();
    // A cell that a spreadsheet would take for a formula is guarded, as kolvane-admin's csv guards it.
    auto quoted = [](const QString& cell) {
        return QString::fromStdString(CsvField(GuardFormula(cell.toStdString())));
    };
    QStringList lines;
    QStringList cells;
    for (int column = 0; column < columns; ++column) {
        cells.append(quoted(m_items->headerData(column, Qt::Horizontal).toString()));
    }
    lines.append(cells.join(';'));
    const TListRows& rows = m_items->Rows();
    for (int shown = 0; shown < m_order->rowCount(); ++shown) {
        const int row = m_order->ListRow(shown);
        cells.clear();
        for (int column = 0; column < columns; ++column) {
            cells.append(quoted(rows.Text(row, column)));
        }
        lines.append(cells.join(';'));
    }
    QString text;
    for (const QString& line : lines) {
        text += line + QStringLiteral("\r\n");
    }
    return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

void TListView::RememberSelection()
{
    m_keptKeys.clear();
    m_keptCurrent.clear();
    if (!selectionModel()) {
        return;
    }
    const TListRows& rows = m_items->Rows();
    for (const QModelIndex& index : selectionModel()->selectedRows()) {
        const int row = m_order->ListRow(index.row());
        if (row >= 0 && row < rows.Count()) {
            m_keptKeys.append(rows.Key(row));
        }
    }
    const int current = m_order->ListRow(currentIndex().row());
    if (!m_keptKeys.isEmpty() && current >= 0 && current < rows.Count()) {
        m_keptCurrent = rows.Key(current);
    }
}

void TListView::RestoreSelection()
{
    if (m_keptKeys.isEmpty()) {
        return;
    }
    const QSet<QString> wanted(m_keptKeys.begin(), m_keptKeys.end());
    const QString current = m_keptCurrent;
    m_keptKeys.clear();
    m_keptCurrent.clear();
    const TListRows& rows = m_items->Rows();
    std::vector<int> shown;
    int currentShown = -1;
    for (int row = 0; row < rows.Count(); ++row) {
        const QString key = rows.Key(row);
        if (!wanted.contains(key)) {
            continue;
        }
        const int place = m_order->ShownRow(row);
        if (place < 0) {
            continue;
        }
        shown.push_back(place);
        if (currentShown < 0 && key == current) {
            currentShown = place;
        }
    }
    if (shown.empty()) {
        return;
    }
    std::sort(shown.begin(), shown.end());
    QItemSelection selection;
    const int lastColumn = m_order->columnCount() - 1;
    for (std::size_t i = 0; i < shown.size();) {
        std::size_t j = i;
        while (j + 1 < shown.size() && shown[j + 1] == shown[j] + 1) {
            ++j;
        }
        selection.select(m_order->index(shown[i], 0), m_order->index(shown[j], lastColumn));
        i = j + 1;
    }
    selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    if (currentShown >= 0) {
        selectionModel()->setCurrentIndex(m_order->index(currentShown, 0), QItemSelectionModel::NoUpdate);
    }
}

void TListView::mousePressEvent(QMouseEvent* event)
{
    QTableView::mousePressEvent(event);
    emit MouseDown(event->button(), event->modifiers(), false, event->position().toPoint());
}

void TListView::mouseDoubleClickEvent(QMouseEvent* event)
{
    QTableView::mouseDoubleClickEvent(event);
    emit MouseDown(event->button(), event->modifiers(), true, event->position().toPoint());
}

void TListView::keyPressEvent(QKeyEvent* event)
{
    // Down with nothing selected selects the first row.
    if (event->key() == Qt::Key_Down && event->modifiers() == Qt::NoModifier && !selectionModel()->hasSelection() &&
        m_order->rowCount() > 0) {
        selectionModel()->setCurrentIndex(m_order->index(0, 0),
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        scrollTo(currentIndex());
        event->accept();
        return;
    }
    QTableView::keyPressEvent(event);
}

QModelIndex TListView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers)
{
    // Home and End go to the first and last row, in the current column (Qt's own go to the first and last column);
    // Ctrl+Home and Ctrl+End move the focus only, as in Windows.
    if ((cursorAction == MoveHome || cursorAction == MoveEnd) && !(modifiers & Qt::ControlModifier) &&
        m_order->rowCount() > 0) {
        const int row = cursorAction == MoveHome ? 0 : m_order->rowCount() - 1;
        return m_order->index(row, currentIndex().isValid() ? currentIndex().column() : 0);
    }
    return QTableView::moveCursor(cursorAction, modifiers);
}

bool TListView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        if (CellCutOff(index)) {
            QToolTip::showText(help->globalPos(), index.data().toString(), viewport(), visualRect(index));
        } else {
            QToolTip::hideText();
        }
        return true;
    }
    return QTableView::viewportEvent(event);
}

void TListView::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    FitLastColumn();
}

void TListView::SetRowHeight()
{
    // A line of text or a small image, whichever is higher, and a pixel above and below.
    verticalHeader()->setDefaultSectionSize(std::max(fontMetrics().height(), iconSize().height()) + 2);
}

void TListView::changeEvent(QEvent* event)
{
    QTableView::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        SetRowHeight();
    }
}

void TListView::paintEvent(QPaintEvent* event)
{
    QTableView::paintEvent(event);
    // A selected row's highlight runs on past the last column to the list's right edge, painted as its cells are.
    const int end = header()->length() - header()->offset();
    const int width = viewport()->width();
    if (end >= width || !selectionModel()->hasSelection()) {
        return;
    }
    const int first = std::max(rowAt(0), 0);
    int last = rowAt(viewport()->height() - 1);
    if (last < 0) {
        last = m_order->rowCount() - 1;
    }
    QPainter painter(viewport());
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.state |= QStyle::State_Selected;
    if (!isEnabled()) {
        option.state &= ~QStyle::State_Enabled;
    }
    option.viewItemPosition = QStyleOptionViewItem::End;
    for (int row = first; row <= last; ++row) {
        if (!selectionModel()->isRowSelected(row, QModelIndex())) {
            continue;
        }
        option.rect = QRect(end, rowViewportPosition(row), width - end, rowHeight(row));
        style()->drawPrimitive(QStyle::PE_PanelItemViewItem, &option, &painter, this);
    }
}

bool TListView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_filterEdit && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) {
            HideFilter();
            return true;
        }
        if (key->key() == Qt::Key_Down) {
            setFocus(Qt::OtherFocusReason);
            return true;
        }
    }
    if (watched == this && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        PlaceFilter();
    }
    return QTableView::eventFilter(watched, event);
}
