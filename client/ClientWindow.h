// What the main window does beyond its designed layout: the keys and sizes a Windows user expects, the servers
// that logged in lately, and the window's sizes kept across starts.
//
// Recent servers: values "Recent1" (the latest) to "Recent10" of the settings key beside "Host" and "Port",
// each "<host>:<port>" as text. Window state: the user's own key "Software\Kolvane\KolvaneClient\Window"
// (RootKey HKEY_CURRENT_USER) with "Width" and "Height" of the window, "Splitter" (the sessions part's height)
// and "Columns1", "Columns2" (the column widths of each list, separated by blanks), all as decimal texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QSize>

class QWidget;
class TClientMainForm;

inline constexpr int RecentServersKept = 10;
inline constexpr const char* WindowStateKey = "Software\\Kolvane\\KolvaneClient\\Window";

// The least client area (below the menu bar) at which no control covers another.
inline constexpr QSize MainFormMinimumClient(381, 233);
// The least height of the sessions part and of the users part: each list keeps 30 pixels.
inline constexpr int SessionsPartMinimum = 94;
inline constexpr int UsersPartMinimum = 93;
// The least width a kept column width is restored at.
inline constexpr int ColumnMinimum = 20;

struct TServerAddress
{
    std::string Host; // Windows-1251
    std::int32_t Port = 0;

    bool operator==(const TServerAddress&) const = default;
};

// Enter clicks the focused push button, F10 opens the menu bar, the window and the splitter keep their minimums,
// the host edit completes from the recent servers (Down lists them; a choice fills the port edit too).
void SetUpMainForm(TClientMainForm& form);

// The recent servers, the latest first (at most RecentServersKept). An unreadable store gives none; malformed
// values are skipped.
std::vector<TServerAddress> LoadRecentServers();
// Puts `server` first in the recent servers (once), keeps RecentServersKept and refreshes the window's completer
// when there is a window. A store that refuses it is ignored.
void RememberServer(const TServerAddress& server);

// Delivers what arrived for the window while an exchange blocked it, user input excepted, so that a close request
// (the title bar's button, a termination signal) takes effect when the exchange ends, before any message box of
// the command would block it. True when the window has been closed.
bool CloseRequestArrived(QWidget& window);

// Restores the kept window size, splitter position and column widths, none below its minimum; without kept
// state the design sizes stay.
void RestoreWindowState(TClientMainForm& form);
// Keeps them; a store that refuses them is ignored.
void SaveWindowState(const TClientMainForm& form);
