// The client's main window: its layout from the form file ClientMainUnit.ui and its state. The window is made of
//   ClientMainUnit.cpp  the layout, the handlers' connections and the automatic refresh's state;
//   ClientCommands.cpp  the commands and the exchanges they run;
//   ClientBroker.*      the broker that turns replies into window updates;
//   ClientSettings.*    the server it connects to and the user's choices, kept in the settings store.
#pragma once

#include "client/ClientBroker.h"
#include "client/ClientSettings.h"
#include "platform/gui/ListView.h"
#include "platform/tls/TlsSocket.h"
#include "protocol/ConnectionUnit.h"
#include "protocol/SendPacketUnit.h"
#include "protocol/UsersUnit.h"

#include <memory>
#include <string>
#include <vector>

#include <QList>
#include <QMainWindow>
#include <QPoint>
#include <QSize>

class QAction;
class QApplication;
class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QProgressDialog;
class QPushButton;
class QSplitter;
class QTimer;
class QWidget;
class TBevel;

namespace Ui {
class ClientMainForm;
}

class TClientMainForm;

// The main window once start-up made it.
extern TClientMainForm* ClientMainForm;

// Application-wide set-up shared by the client and its tools: non-native dialogs, program icon, design font.
void InitClientApplication(QApplication& app);

// The progress dialog of a run of `total` requests over `owner`: modal, its title, "N из M" on its bar and an
// "Отмена" button; SetRunProgress shows the request that runs now (a long name loses its middle) and how many
// are done.
std::unique_ptr<QProgressDialog> MakeRunProgress(QWidget* owner, const QString& title, int total);
void SetRunProgress(QProgressDialog& progress, const QString& name, int done);

class TClientMainForm : public QMainWindow
{
    Q_OBJECT

public:
    // Builds the window in the logged-out state, creates Broker and RegUsers, reads the settings and shows them
    // in the edits; sets ClientMainForm. Raises what LoadClientSettings raises.
    explicit TClientMainForm(QWidget* parent = nullptr);
    // Frees RegUsers and Broker, then writes the settings.
    ~TClientMainForm() override;

    // Components by their layout names (the form file ClientMainUnit.ui places the controls and holds the menu
    // bar, the popup menus, their items and keys). Owned by the window through Qt's parent tree.
    TBevel* Bevel1 = nullptr;
    QPushButton* Button1 = nullptr; // "Вход"
    QPushButton* Button2 = nullptr; // "Выход"
    QPushButton* Button3 = nullptr; // "Остановить"
    QPushButton* Button4 = nullptr; // "Обновить"
    QPushButton* Button5 = nullptr; // "Изменить"
    QPushButton* Button6 = nullptr; // "Добавить"
    QPushButton* Button7 = nullptr; // "Удалить"
    QLineEdit* Edit1 = nullptr;     // port
    QLineEdit* Edit2 = nullptr;     // host
    QCheckBox* CheckBox1 = nullptr; // "TLS"
    QLabel* Label1 = nullptr;       // "Активные соединения"
    QLabel* Label2 = nullptr;       // "Пользователи системы"
    QLabel* Label3 = nullptr;       // "Порт"
    QLabel* Label4 = nullptr;       // "Хост"
    QWidget* Panel1 = nullptr;
    QWidget* Panel2 = nullptr; // sessions part, above the splitter
    QWidget* Panel3 = nullptr; // users part, below it
    QSplitter* Splitter1 = nullptr;
    TListView* ListView1 = nullptr; // sessions
    TListView* ListView2 = nullptr; // users
    QMenu* PopupMenu1 = nullptr;
    QAction* imKillUser = nullptr;
    QMenu* PopupMenu2 = nullptr;
    QAction* miEdit = nullptr;
    QAction* miAdd = nullptr;
    QAction* miDelete = nullptr;
    // Added to the design: "Обновить" (F5, enabled while logged in) in both popup menus, and in each its list's
    // "Найти" (Ctrl+F, the quick filter), "Копировать" (Ctrl+C, the selected rows as tab-separated text),
    // "Выделить все" (Ctrl+A) and "Сохранить как CSV…" (the shown rows).
    QAction* miRefresh = nullptr;
    QAction* miFind1 = nullptr;
    QAction* miCopy1 = nullptr;
    QAction* miSelectAll1 = nullptr;
    QAction* miSaveCsv1 = nullptr;
    QAction* miFind2 = nullptr;
    QAction* miCopy2 = nullptr;
    QAction* miSelectAll2 = nullptr;
    QAction* miSaveCsv2 = nullptr;
    QMenuBar* MainMenu1 = nullptr;
    // Added to the design, first in the menu bar: "Сервис" with "Доверенные сертификаты…"; and in "Помощь",
    // before "О программе", "Справка" (F1, the help page).
    QMenu* miService = nullptr;
    QAction* miCertificates = nullptr;
    QAction* miHelpPage = nullptr;
    // Added to the design, just before "Помощь": "Автообновление", a choice of "Выключено" (the default), every
    // 5, 15 or 60 seconds; the choice is kept in the user's own settings (WindowStateKey, "AutoRefresh").
    QMenu* miAutoRefresh = nullptr;
    QList<QAction*> AutoRefreshItems; // off, 5, 15 and 60 s, in the menu's order; each one's data its seconds
    QMenu* miHelp = nullptr;
    QAction* miAbout = nullptr;
    TImageList ImageList1; // 0 ordinary user, 1 administrator; 16 x 16
    TTlsClientSocket ClientSocket;

    std::unique_ptr<TClientBroker> Broker;
    std::unique_ptr<TRegUserList> RegUsers; // the records of the last users reply; ListView2 shows them
    // Limits of every exchange the window runs; the defaults are the real ones (tests shorten them).
    TExchangeOptions ExchangeOptions;
    // How long a run of several requests goes before its progress dialog shows, and the length of the automatic
    // refresh's second; the defaults are the real ones (tests shorten them).
    int ProgressDelayMs = 400;
    int AutoRefreshUnitMs = 1000;

    // The automatic refresh's period in seconds, 0 when off. Setting it checks its menu item, keeps the choice
    // in the settings and starts the timer anew (it ticks only while logged in).
    int AutoRefresh() const { return m_autoRefreshSeconds; }
    void SetAutoRefresh(int seconds);
    // An exchange or a run of them is in progress (the window takes no other command meanwhile).
    bool Busy() const { return m_busy > 0; }

    // One exchange with the server at Host:Port through ClientSocket and Broker; the request is owned from the
    // call on. The wait cursor shows while it runs (not while the login prompt is up). Exceptions pass through.
    void SendRequest(std::unique_ptr<TPacket> Packet);

    // The commands. Each runs its exchanges inside one handler that shows a failure's message in the error box
    // (nothing for an empty message); no exception leaves them. While one runs (Busy), the others do nothing.
public slots:
    // Log in (Host from Edit2, Port from Edit1), then, with a sign, the sessions and the users lists.
    void Button1Click(QObject* Sender);
    // Log out.
    void Button2Click(QObject* Sender);
    // Stop the selected sessions (Button3, imKillUser, Delete in ListView1); with none selected, a plain sessions
    // refresh. Several sessions, or the window's own, are stopped only after a question; the others go in one
    // request, the window's own session last in a second one, after which a refused refresh ends the session
    // here.
    void Button3Click(QObject* Sender);
    // Refresh both lists.
    void Button4Click(QObject* Sender);
    // Edit, add or delete a user, chosen by Sender (Button7/miDelete, Button5/miEdit, Button6/miAdd, tested in
    // that order). Needs a selected row in ListView2 except for adding; editing works on the current row, deleting
    // with several selected deletes them all (DeleteUsers). A declined deletion or a cancelled editor still sends
    // the users request, with an empty list.
    void EditUser(QObject* Sender);
    // A mouse button pressed on ListView2; `DoubleClick` for the second press of a double-click, which (with any
    // button) edits the selected user as Button5 does.
    void ListView2MouseDown(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, bool DoubleClick, QPoint Pos);
    void miAboutClick(QObject* Sender);
    // Text change of Edit1 (port) and Edit2 (host).
    void Edit2Change(QObject* Sender);

    // Asks once for all of the users list's `rows`, then deletes them one request each, the logged-in user's own
    // account last, with a progress dialog; the first refusal ends the run and is shown with what was deleted and
    // what not, "Отмена" ends it after the request in flight; both lists are then refreshed. Deleting the own
    // account ends the window's session.
    void DeleteUsers(const QList<int>& rows);
    // Writes the list's shown rows as CSV to a file chosen in the file dialog; a failure shows the system's reason.
    void SaveListCsv(TListView* list);

private:
    struct TRunStep;
    struct TRunResult;
    // Sends the steps' requests in order, with a progress dialog when there are several; stops at the first
    // failure or when the dialog is cancelled.
    TRunResult RunRequests(const QString& title, const std::vector<TRunStep>& steps);
    // Both lists again, inside the command's error handler.
    void RefreshLists();
    // The window's session is gone (stopped or its account deleted): logged out here, with `message`.
    void EndSessionLocally(const QString& message);
    // Whether a row of the sessions list is the window's own session, or of the users list its own account.
    bool OwnSession(int row) const;
    bool OwnAccount(int row) const;
    void AutoRefreshTick();
    // The period in force, its menu item checked; the kept choice is left as it is.
    void ApplyAutoRefresh(int seconds);

    // Sets up the form file's components and what the file cannot say, in steps: the components taken, the
    // controls' anchors at the design sizes the form file gives, the menus (a second key, fonts) and the lists
    // (columns, images, popup menus).
    void BuildLayout();
    void TakeComponents();
    void AnchorControls(QSize client);
    void SetUpMenus();
    void SetUpLists();
    void ConnectHandlers();

    std::unique_ptr<Ui::ClientMainForm> m_ui;
    QTimer* m_autoRefreshTimer = nullptr;
    int m_autoRefreshSeconds = 0;
    int m_busy = 0;         // exchanges and runs in progress
    bool m_inRun = false;   // a run shows its own cursor
    std::string m_ownName;  // the name of the last login, Windows-1251
    std::string m_computer; // the computer name that login sent

    friend class TClientBroker;
};
