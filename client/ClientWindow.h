// What the main window does beyond its designed layout: the keys and sizes a Windows user expects, the servers
// that logged in lately, and the window's sizes kept across starts (settings/ClientStore.h names their values).
#pragma once

#include "settings/ClientStore.h"

#include <cstdint>
#include <string>
#include <vector>

#include <QSize>
#include <QString>

class QApplication;
class QWidget;
class TClientMainForm;
class TListView;

inline constexpr int RecentServersKept = 10;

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
    bool Tls = false; // reached over TLS

    bool operator==(const TServerAddress&) const = default;
    bool SameServer(const TServerAddress& other) const { return Host == other.Host && Port == other.Port; }
};

// Enter clicks the focused push button, F10 opens the menu bar, the window and the splitter keep their minimums,
// the host edit completes from the recent servers (Down lists them; a choice fills the port edit and the TLS box
// too). Every button, check box, title label and menu item gets its access key (Alt+the underlined letter; a label's
// goes to its field, which it names for a screen reader), every control a tooltip or description; "Доверенные
// сертификаты…" opens the trusted certificates, "Справка" (F1) the help page; the status bar shows the server, TLS or
// not, the user, the rows each list shows of its total and the time of the last refresh.
void SetUpMainForm(TClientMainForm& form);

// Status bar: the logged-in user (empty: logged out), and a list reply just shown.
void ShowStatusLogin(TClientMainForm& form, const std::string& userName);
void ShowStatusRefreshed(TClientMainForm& form);

// Opens the help page (one per window, brought to the front when open).
void ShowHelpPage(TClientMainForm& form);

// Asks in the file dialog where to save `list` as CSV, suggesting "<what>-<host>-YYYY-MM-DD.csv" (`what`
// "users" or "sessions", the host's characters that cannot be in a file name as "_") in the folder last saved to;
// the folder chosen is kept (FilesKey). Empty when cancelled.
QString AskCsvFile(QWidget* parent, const QString& what);

// Qt's own texts (the file dialog's and the other standard dialogs') in Russian, from Qt's translations; false
// when they are not installed.
bool InstallQtTranslations(QApplication& app);

// The recent servers, the latest first (at most RecentServersKept). An unreadable store gives none; malformed
// values are skipped.
std::vector<TServerAddress> LoadRecentServers();
// Puts `server` first in the recent servers (once per host and port, with its TLS), keeps RecentServersKept and
// refreshes the window's completer when there is a window. A store that refuses it is ignored.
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
