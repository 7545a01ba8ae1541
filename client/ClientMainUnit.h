// The client's main window, its start-up and the process-wide connection settings.
//
// Settings store: key "Software\Kolvane\KolvaneClient" (see Registry.h), string values "Host" (the host text)
// and "Port" (the port in decimal). Read by the window's constructor, written back by its destructor.
#pragma once

#include "ConnectionUnit.h"
#include "ListView.h"
#include "Sockets.h"
#include "UsersUnit.h"

#include <cstdint>
#include <memory>
#include <string>

#include <QMainWindow>
#include <QPoint>

class QAction;
class QApplication;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;
class QSplitter;
class QWidget;
class TBevel;

inline constexpr const char* DefaultHost = "localhost";
inline constexpr std::int32_t DefaultPort = 8890;
inline constexpr const char* SettingsKey = "Software\\Kolvane\\KolvaneClient";

class TClientMainForm;

// Process-wide: the server's host text (Windows-1251) and port, and the main window once start-up made it.
extern std::string Host;
extern std::int32_t Port;
extern TClientMainForm* ClientMainForm;

// Reads "Host" and "Port" into Host and Port. A store that cannot be opened leaves both as they are, and so does
// a missing value or a port text that is not an integer. A value of another type than text raises
// ERegistryException "Invalid data type for '%s'".
void LoadClientSettings();
// Writes Host and Port as texts. A store that refuses them keeps what it had; nothing is reported.
void SaveClientSettings();

// Application-wide set-up shared by the client and its tools: non-native dialogs, program icon, design font.
void InitClientApplication(QApplication& app);

// The window's broker: turns the replies of the exchanges into window updates through ClientMainForm.
class TClientBroker : public TAbstractClientBroker
{
public:
    void DoAuthorize(TUserSignPacket& packet) override;
    void DoLogin(TLoginPacket& packet) override;
    void DoLogout(TLogoutPacket& packet) override;
    void DoActiveUsers(TActiveUserPacket& packet) override;
    void DoRegUsers(TRegUserPacket& packet) override;
};

class TClientMainForm : public QMainWindow
{
    Q_OBJECT

public:
    // Builds the window in the logged-out state, creates Broker and RegUsers, reads the settings and shows them
    // in the edits; sets ClientMainForm. Raises what LoadClientSettings raises.
    explicit TClientMainForm(QWidget* parent = nullptr);
    // Frees RegUsers and Broker, then writes the settings.
    ~TClientMainForm() override;

    // Components by their layout names. Owned by the window through Qt's parent tree.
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
    QMenuBar* MainMenu1 = nullptr;
    QMenu* miHelp = nullptr;
    QAction* miAbout = nullptr;
    TImageList ImageList1; // 0 ordinary user, 1 administrator; 16 x 16
    TClientSocket ClientSocket;

    std::unique_ptr<TClientBroker> Broker;
    std::unique_ptr<TRegUserList> RegUsers; // copies of the last users reply

public slots:
    void Button1Click(QObject* Sender);
    void Button2Click(QObject* Sender);
    void Button3Click(QObject* Sender);
    void Button4Click(QObject* Sender);
    // Edit, add or delete a user, chosen by Sender (Button5/miEdit, Button6/miAdd, Button7/miDelete).
    void EditUser(QObject* Sender);
    // A mouse button pressed on ListView2; `DoubleClick` for the second press of a double-click.
    void ListView2MouseDown(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, bool DoubleClick, QPoint Pos);
    void miAboutClick(QObject* Sender);
    // Text change of Edit1 (port) and Edit2 (host).
    void Edit2Change(QObject* Sender);

private:
    void BuildLayout();
    void ConnectHandlers();
};
