// The table model of a list view over one `TListRows`: column 0 shows the caption and the row's image, column
// i > 0 the sub-item i - 1. Large fills go through BeginUpdate/EndUpdate (or SetRows / SetSource): the attached
// views are reset once at the end instead of once per row.
#pragma once

#include "platform/gui/ImageList.h"
#include "platform/gui/ListRows.h"

#include <memory>
#include <vector>

#include <QAbstractTableModel>

class TListItems : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit TListItems(QObject* parent = nullptr);
    ~TListItems() override;

    // Nested pairs; the views see one reset when the outermost EndUpdate runs. Use TListUpdate to end on every
    // path.
    void BeginUpdate();
    void EndUpdate();
    bool Updating() const { return m_updateCount > 0; }

    int Count() const { return m_rows->Count(); }
    // The row as an item: its caption, a sub-item per further column and its image.
    TListItem Item(int row) const;
    const TListRows& Rows() const { return *m_rows; }
    // Shows `rows` in place of what the list showed (nullptr shows none).
    void SetSource(std::unique_ptr<TListRows> rows);

    // Plain rows, kept by the list itself. Adding to a list with another source drops that source's rows.
    void Add(TListItem item);
    void Clear();
    void Reserve(int count);
    // Replaces all rows at once.
    void SetRows(std::vector<TListItem> rows);

    void SetColumns(const QStringList& captions);
    void SetImages(const TImageList* images); // not owned; must outlive the model

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    class TItemRows;
    TItemRows& OwnRows();

    std::unique_ptr<TListRows> m_rows;
    TItemRows* m_ownRows = nullptr; // m_rows when it holds plain rows
    QStringList m_columns;
    const TImageList* m_images = nullptr;
    int m_updateCount = 0;
};

// BeginUpdate now, EndUpdate on every path out of the scope.
class TListUpdate
{
public:
    explicit TListUpdate(TListItems& items) : m_items(items) { m_items.BeginUpdate(); }
    TListUpdate(const TListUpdate&) = delete;
    TListUpdate& operator=(const TListUpdate&) = delete;
    ~TListUpdate() { m_items.EndUpdate(); }

private:
    TListItems& m_items;
};
