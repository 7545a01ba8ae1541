// Application-wide look and state of the forms: the design font and the busy cursor.
#pragma once

#include <QFont>

// The forms' font: "MS Sans Serif" at 11 pixels where it is installed, else the platform's sans-serif at the
// same pixel height.
QFont DesignFont();

// Shows the working-in-background cursor (arrow with hourglass) application-wide for its lifetime and restores
// the previous cursor on every path out of the scope.
class TBusyCursor
{
public:
    TBusyCursor();
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;
    ~TBusyCursor();
};
