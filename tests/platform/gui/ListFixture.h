// Lists the list view's tests fill: numbered rows, and a list of names in a parent widget.
#pragma once

#include "platform/gui/ListView.h"

#include <QStringList>
#include <QWidget>

// Row i: caption "i", sub-items "si" and "ti", image i % 2.
TListItem NumberedRow(int i);

// Five names whose order by collation differs from their order by code point (ё, upper and lower case).
QStringList CollationNames();

// A list of names in a parent widget, as the window holds its lists: 20 px of title strip above it. Row i shows
// the caption "i + 1" and the name.
struct TNamesList
{
    explicit TNamesList(const QStringList& names);

    // The shown names, top to bottom.
    QStringList Shown() const;
    void ClickHeader(int column);
    void ClickRow(int shown, Qt::KeyboardModifiers modifiers = {});

    QWidget parent;
    TListView* view = nullptr;
};
