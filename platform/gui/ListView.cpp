/*
 * A table view that behaves like a Windows list, with its rows coming from m_items through
 * m_order, which sorts and filters them. ItemIndex, SetItemIndex and SelectedRows speak in list
 * rows, while Qt's selection holds shown rows, so ListRow and ShownRow translate at each crossing.
 * Around a model reset the selection is saved as row keys and looked up again afterwards. The last
 * column is refitted whenever widths, rows or the viewport change, and a floating edit field
 * drives the filter.
 */
#include "platform/gui/ListView.h"

#include "platform/CsvText.h"
#include "platform/gui/ListCellDelegate.h"
#include "platform/gui/ListHeader.h"

#include <algorithm>

#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QSet>
#include <QToolTip>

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
    // Follows setIconSize because it reads the icon height: a font 13 high gives max(13, 16) + 2 =
    // 18.
    SetRowHeight();
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    header()->setSectionResizeMode(QHeaderView::Interactive);
    header()->setMinimumSectionSize(8);
    header()->setSectionsClickable(true);
    header()->setSortIndicatorShown(false);
    // A click on a header sorts by that column, again for the other way.
    connect(header(), &QHeaderView::sectionClicked, this, [this](int column) {
        // Only a second click on a column sorted ascending turns it round; a third click, or
        // another column, starts ascending again.
        const bool again = m_order->SortColumn() == column && m_order->SortOrder() == Qt::AscendingOrder;
        SortBy(column, again ? Qt::DescendingOrder : Qt::AscendingOrder);
    });
    // A column width the user drags is the last column's own; the view fits it to the list again after each change.
    connect(header(), &QHeaderView::sectionResized, this, [this](int column, int, int size) {
        // FitLastColumn resizes a section itself and so comes back here; the flag stops that loop
        // and keeps a fitted width from being stored as the wanted one.
        if (m_fitting) {
            return;
        }
        if (column == header()->count() - 1) {
            m_lastWidth = size;
        }
        FitLastColumn();
    });
    connect(m_order, &QAbstractItemModel::modelReset, this, &TListView::FitLastColumn);
    // Runs while the source still has its old rows, so their keys can be read.
    connect(m_order, &QAbstractItemModel::modelAboutToBeReset, this, &TListView::RememberSelection);
    // Connected after setModel, so it runs after the view's own reset handling, which drops the
    // selection. Arranged is emitted later still, so receivers of ShownChanged find the selection
    // restored.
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
    // The model reset in here gives the header its sections, which must exist before they are
    // resized.
    m_items->SetColumns(captions);
    // Without the flag, each resize below would run the sectionResized handler and fit the last
    // column against widths only partly set.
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
    // The least width shows caption and cells whole but is capped at m_lastWidth, since std::clamp
    // needs its lower bound not above the upper one.
    const int least = std::min(m_lastWidth, std::max(header()->sectionSizeHint(last), sizeHintForColumn(last)));
    // With a viewport of 400, other columns of 250, a wanted width of 200 and a least of 90, the
    // column gets 150. Other columns of 350 leave 50, raised to 90, and the list scrolls sideways.
    const int width = std::clamp(viewport()->width() - others, least, m_lastWidth);
    if (width != header()->sectionSize(last)) {
        m_fitting = true;
        header()->resizeSection(last, width);
        m_fitting = false;
    }
}

bool TListView::CellCutOff(const QModelIndex& index) const
{
    // The delegate judges with the same style option and cell rectangle that painting uses; with a
    // delegate of another type no cell counts as cut off.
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
    // Column -1 hides the arrow and returns the rows to their own order.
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
                // For a scroll area Qt gives the position in viewport coordinates, so the viewport
                // does the mapping, not the list itself.
                m_popupMenu->popup(viewport()->mapToGlobal(pos));
            }
        });
    }
    m_popupMenu = menu;
}

// The current row counts only while selected, as Ctrl+click can leave it unselected. Otherwise the
// topmost selected row is taken; selectedRows() promises no order, hence the search for the
// smallest.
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
    // A row that the filter hides is treated like one that does not exist: the selection is
    // cleared.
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
    // Ascending list rows, whatever order the view shows them in.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void TListView::ShowFilter()
{
    if (!m_filterEdit) {
        // A child of the list's parent where there is one, because the field lies mostly above the
        // list and a child of the list would be clipped there.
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
    // Read before hide(), which takes the focus away from the field.
    const bool hadFocus = m_filterEdit->hasFocus();
    m_filterEdit->hide();
    // Emits textChanged, which sets an empty filter, so hiding the field also brings all rows
    // back.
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
    // QRect::right() is left + width - 1, hence the + 1. A list at left 10, top 40 and 300 wide
    // gets a field 150 wide at x = 160; at a height of 22 its top is 19 and its last pixel row is
    // 40, the list's first.
    m_filterEdit->setGeometry(list.right() + 1 - width, top, width, height);
}

QString TListView::SelectedText() const
{
    const int columns = m_items->columnCount();
    // Tabs and line breaks separate cells and rows in the result, so inside a cell each becomes a
    // space.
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
    // Sorted by shown row, so the text follows the order on screen, unlike SelectedRows. With
    // nothing selected only the caption line remains.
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
        // The guard goes on first, so that CsvField works on the text as it will be stored.
        return QString::fromStdString(CsvField(GuardFormula(cell.toStdString())));
    };
    QStringList lines;
    QStringList cells;
    for (int column = 0; column < columns; ++column) {
        cells.append(quoted(m_items->headerData(column, Qt::Horizontal).toString()));
    }
    lines.append(cells.join(';'));
    const TListRows& rows = m_items->Rows();
    // Takes each row that passes the filter, selected or not, in the order on screen.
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
    // The three bytes are the UTF-8 byte order mark, by which spreadsheets recognise the encoding.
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
            // Keys are kept instead of row numbers, since after a refill the same entry may stand
            // in another row.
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
    // Emptied before the selection is set, so each saved selection is used once.
    m_keptKeys.clear();
    m_keptCurrent.clear();
    const TListRows& rows = m_items->Rows();
    std::vector<int> shown;
    int currentShown = -1;
    for (int row = 0; row < rows.Count(); ++row) {
        const QString key = rows.Key(row);
        // If several rows share a wanted key, all of them are selected, and the first in list
        // order that is shown becomes current.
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
    // Joins neighbouring rows into ranges, which needs the sorted order: shown rows 2, 3, 4, 7
    // become 2 to 4 and 7. Ranges reach the last column because selectedRows() returns only rows
    // selected in full.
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
        // NoUpdate moves the focus alone; any other flag here could alter the selection just
        // restored.
        selectionModel()->setCurrentIndex(m_order->index(currentShown, 0), QItemSelectionModel::NoUpdate);
    }
}

void TListView::mousePressEvent(QMouseEvent* event)
{
    // The base handles the press first, so receivers of MouseDown see the new selection. In a
    // double click Qt sends a press first, so MouseDown comes with false and then with true.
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
        // Clearing a selection can leave the current index in place, and Qt would then step on
        // from that row instead of starting at the top.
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
        // Handled in both cases, so Qt shows no tooltip of its own. The cell's rectangle passed
        // above makes the tip vanish when the mouse leaves the cell.
        return true;
    }
    return QTableView::viewportEvent(event);
}

void TListView::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    // Also reached when a scroll bar appears or goes, as that changes the viewport's width.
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
    // rowAt gives -1 below the last row, so a list shorter than the viewport is painted to its
    // end.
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
    // Marks the strip as the right end of the row, for styles that draw the ends of a selection
    // differently.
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
            // Moves the keyboard to the list while the field stays open and its filter in force;
            // Escape ends both.
            setFocus(Qt::OtherFocusReason);
            return true;
        }
    }
    // The field is usually a sibling of the list and does not move with it, so the list watches
    // its own moves and resizes.
    if (watched == this && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        PlaceFilter();
    }
    return QTableView::eventFilter(watched, event);
}
