#include "client/ClientMainUnit.h"

#include "client/AboutUnit.h"
#include "client/AuthorizationUnit.h"
#include "client/ClientImages.h"
#include "client/ClientWindow.h"
#include "platform/gui/Controls.h"
#include "platform/Cp1251.h"
#include "platform/gui/Dialogs.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiText.h"
#include "platform/gui/KnownCertificates.h"
#include "platform/gui/Registry.h"
#include "platform/SysUtils.h"
#include "platform/SystemInfo.h"

#include <exception>
#include <limits>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>

std::string Host = DefaultHost;
std::int32_t Port = DefaultPort;
bool Tls = false;
TClientMainForm* ClientMainForm = nullptr;

const char* const RightsNames[2] = {"User", "Admin"};
const char* const YesNoNames[2] = {"Нет", "Да"};

namespace {

// Design sizes of the containers, in pixels.
constexpr QSize FormClientSize(636, 397);
constexpr int CommandColumnWidth = 100;
constexpr int SessionsPartHeight = 233;
constexpr int SplitterHeight = 3;
constexpr QSize ListsSize(FormClientSize.width() - CommandColumnWidth, FormClientSize.height());
constexpr QSize SessionsPartSize(ListsSize.width(), SessionsPartHeight);
constexpr QSize UsersPartSize(ListsSize.width(), ListsSize.height() - SessionsPartHeight - SplitterHeight);

constexpr TAnchors akTopRight = akTop | akRight;
constexpr TAnchors akBottomRight = akBottom | akRight;
constexpr TAnchors akBottomLeft = akBottom | akLeft;

template <typename T> T* Make(QWidget* parent, const char* name)
{
    auto* widget = new T(parent);
    widget->setObjectName(QLatin1String(name));
    return widget;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption)
{
    auto* button = Make<QPushButton>(parent, name);
    button->setText(FromUtf8(caption));
    return button;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* caption)
{
    auto* label = Make<QLabel>(parent, name);
    label->setText(FromUtf8(caption));
    return label;
}

QAction* MakeAction(QMenu* menu, const char* name, const char* caption)
{
    QAction* action = menu->addAction(FromUtf8(caption));
    action->setObjectName(QLatin1String(name));
    return action;
}

// GetComputerNameA's buffer is 64 bytes with 63 passed as its size.
constexpr std::size_t ComputerNameBytes = 63;

// Runs a command's body; a failure's message goes to the error box, an empty one shows nothing. Nothing escapes:
// the body runs inside a Qt slot.
template <typename TBody> void RunCommand(TBody&& body)
{
    try {
        body();
    } catch (const Exception& error) {
        ShowError(error);
    } catch (const std::exception& error) {
        // Not one of ours (out of memory and the like): its text is the library's, in plain ASCII.
        ErrorBox(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        // Nothing to show; the window stays as the exchanges before left it.
    }
}

// The control states of the two window states, applied in this order.
void ApplyLoginState(TClientMainForm& form, bool loggedIn)
{
    form.Button1->setEnabled(!loggedIn);
    form.Button2->setEnabled(loggedIn);
    form.ListView1->Items().Clear();
    form.ListView1->setEnabled(loggedIn);
    form.ListView2->Items().Clear();
    form.ListView2->setEnabled(loggedIn);
    for (QWidget* control : std::initializer_list<QWidget*>{form.Label1, form.Label2, form.Button3, form.Button4,
                                                            form.Button5, form.Button6, form.Button7}) {
        control->setEnabled(loggedIn);
    }
    for (QWidget* control :
         std::initializer_list<QWidget*>{form.Edit1, form.Edit2, form.Label3, form.Label4, form.CheckBox1}) {
        control->setEnabled(!loggedIn);
    }
}

// A session's Time (milliseconds) as the time of day it falls on, "%.2d:%.2d:%.2d". Signed, truncating
// arithmetic: a negative Time gives negative parts ("00:00:-01").
QString TimeText(std::int32_t time)
{
    const std::int32_t hours = (time % 86400000) / 3600000;
    const std::int32_t minutes = (time % 3600000) / 60000;
    const std::int32_t seconds = (time % 60000) / 1000;
    return QString::fromLatin1(
        Format("%.2d:%.2d:%.2d", static_cast<int>(hours), static_cast<int>(minutes), static_cast<int>(seconds)));
}

// The users list's row caption (the user's ID) as a number.
std::int32_t RowID(const TListItem& row)
{
    return StrToInt(ToCp1251(row.Caption));
}

// Shows the user editor over `user`; true with the edited fields written back, false when it was cancelled.
bool RunUserEditor(TRegUser& user)
{
    const std::unique_ptr<TAuthorizationForm> editor = TAuthorizationForm::CreateEditor();
    editor->SetValues(0, user.Name);
    editor->SetValues(1, user.Password);
    editor->SetAdmin(user.Admin);
    if (!editor->Execute()) {
        return false;
    }
    user.Name = editor->Values(0);
    user.Password = editor->Values(1);
    user.Admin = editor->Admin();
    return true;
}

} // namespace

void LoadClientSettings()
{
    TRegistry registry; // closes the key on every path
    if (!registry.OpenKey(SettingsKey, true)) {
        return;
    }
    if (registry.ValueExists("Host")) {
        Host = registry.ReadString("Host");
    }
    if (registry.ValueExists("Port")) {
        std::int32_t port = 0;
        if (TryStrToInt(registry.ReadString("Port"), port)) {
            Port = port;
        }
    }
    if (registry.ValueExists("Tls")) {
        Tls = registry.ReadString("Tls") == "1";
    }
}

void SaveClientSettings()
{
    try {
        TRegistry registry;
        if (registry.OpenKey(SettingsKey, true)) {
            registry.WriteString("Host", Host);
            registry.WriteString("Port", IntToStr(Port));
            // A store that never had TLS on stays as it was.
            if (Tls || registry.ValueExists("Tls")) {
                registry.WriteString("Tls", Tls ? "1" : "0");
            }
        }
    } catch (const Exception&) {
        // The values are lost; at exit there is no one left to tell.
    }
}

void InitClientApplication(QApplication& app)
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    app.setWindowIcon(ProgramIcon());
    app.setFont(DesignFont());
    QGuiApplication::setDesktopFileName(QStringLiteral("kolvane-client"));
}

void TClientBroker::DoAuthorize(TUserSignPacket& packet)
{
    // At the client only a login request asks for credentials.
    auto* login = dynamic_cast<TLoginPacket*>(&packet);
    if (!login) {
        return;
    }
    bool accepted = false;
    std::string userName;
    std::string password;
    {
        const std::unique_ptr<TAuthorizationForm> dialog = TAuthorizationForm::CreateLogin();
        dialog->SetValues(0, "Admin");
        {
            const TCursorPause normalCursor;
            accepted = dialog->Execute();
        }
        if (accepted) {
            userName = dialog->Values(0);
            password = dialog->Values(1);
        }
    }
    if (!accepted) {
        login->UserName.clear();
        login->Password.clear();
        throw Exception("");
    }
    login->UserName = userName;
    login->Password = password;
    login->Web = false;
    // The host name as the protocol carries it; a name the system cannot give is sent empty.
    std::string computer = Utf8ToCp1251(GetComputerName(std::numeric_limits<std::size_t>::max()));
    if (computer.size() > ComputerNameBytes) {
        computer.resize(ComputerNameBytes);
    }
    login->Computer = computer;
}

void TClientBroker::DoLogin(TLoginPacket& packet)
{
    TClientMainForm& form = *ClientMainForm;
    form.setWindowTitle(FromUtf8("Клиент-[%1:%2]").arg(FromCp1251(Host), FromCp1251(packet.UserName)));
    ApplyLoginState(form, true);
    RememberServer({Host, Port});
}

void TClientBroker::DoLogout(TLogoutPacket&)
{
    TClientMainForm& form = *ClientMainForm;
    form.setWindowTitle(FromUtf8("Клиент"));
    ApplyLoginState(form, false);
}

void TClientBroker::DoActiveUsers(TActiveUserPacket& packet)
{
    TListItems& items = ClientMainForm->ListView1->Items();
    const TListUpdate update(items);
    items.Clear();
    const int count = packet.Users.Count();
    items.Reserve(count);
    for (int i = 0; i < count; ++i) {
        const TActiveUser* user = packet.Users.Items(i);
        if (!user) {
            continue; // an empty entry carries nothing to show
        }
        items.Add({QString::number(i + 1),
                   {FromCp1251(user->Session), FromCp1251(user->Name), FromUtf8(RightsNames[user->Admin]),
                    TimeText(user->Time), FromUtf8(YesNoNames[user->Web]), FromCp1251(user->Computer)},
                   user->Admin ? 1 : 0});
    }
}

void TClientBroker::DoRegUsers(TRegUserPacket& packet)
{
    TClientMainForm& form = *ClientMainForm;
    TListItems& items = form.ListView2->Items();
    const TListUpdate update(items);
    // The reply goes when the exchange ends; the window keeps copies for the editor.
    form.RegUsers->ClearAll();
    form.RegUsers->AddCopies(packet.Users);
    items.Clear();
    const int count = packet.Users.Count();
    items.Reserve(count);
    for (int i = 0; i < count; ++i) {
        const TRegUser* user = packet.Users.Items(i);
        if (!user) {
            continue;
        }
        items.Add({QString::number(user->ID),
                   {FromCp1251(user->Name), FromUtf8(RightsNames[user->Admin])},
                   user->Admin ? 1 : 0});
    }
}

TClientMainForm::TClientMainForm(QWidget* parent) : QMainWindow(parent)
{
    BuildLayout();
    ConnectHandlers();
    SetUpMainForm(*this);

    Broker = std::make_unique<TClientBroker>();
    RegUsers = std::make_unique<TRegUserList>();
    LoadClientSettings();
    Edit2->setText(FromCp1251(Host));
    Edit1->setText(QString::number(Port));
    CheckBox1->setChecked(Tls);
    ClientSocket.TlsOptions.Trust = WindowTrustCheck(SettingsKey);
    RestoreWindowState(*this);
    ClientMainForm = this;
}

TClientMainForm::~TClientMainForm()
{
    SaveWindowState(*this);
    RegUsers.reset();
    Broker.reset();
    SaveClientSettings();
    // The lists' rows must not reach the images once they are gone.
    ListView1->SetSmallImages(nullptr);
    ListView2->SetSmallImages(nullptr);
    if (ClientMainForm == this) {
        ClientMainForm = nullptr;
    }
}

void TClientMainForm::BuildLayout()
{
    setObjectName(QStringLiteral("ClientMainForm"));
    setWindowTitle(FromUtf8("Клиент"));
    setFont(DesignFont());

    auto* client = Make<QWidget>(this, "ClientArea");
    setCentralWidget(client);
    auto* form = new TAnchorLayout(client, FormClientSize);

    // Created first so that it lies beneath the command column's controls.
    Bevel1 = new TBevel(client, TBevelShape::bsLeftLine);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    form->AddAligned(Bevel1, TAlign::alRight, CommandColumnWidth);

    Button1 = MakeButton(client, "Button1", "Вход");
    form->AddControl(Button1, QRect(552, 16, 75, 25), akTopRight);
    Button2 = MakeButton(client, "Button2", "Выход");
    form->AddControl(Button2, QRect(552, 48, 75, 25), akTopRight);
    Label4 = MakeLabel(client, "Label4", "Хост");
    form->AddControl(Label4, QRect(548, 88, 0, 0), akTopRight);
    Edit2 = Make<QLineEdit>(client, "Edit2");
    form->AddControl(Edit2, QRect(547, 112, 81, 21), akTopRight);
    Label3 = MakeLabel(client, "Label3", "Порт");
    form->AddControl(Label3, QRect(548, 144, 0, 0), akTopRight);
    Edit1 = Make<QLineEdit>(client, "Edit1");
    form->AddControl(Edit1, QRect(548, 168, 81, 21), akTopRight);
    CheckBox1 = Make<QCheckBox>(client, "CheckBox1");
    CheckBox1->setText(QStringLiteral("TLS"));
    form->AddControl(CheckBox1, QRect(548, 200, 81, 17), akTopRight);
    Button4 = MakeButton(client, "Button4", "Обновить");
    form->AddControl(Button4, QRect(552, 361, 75, 25), akBottomRight);

    Panel1 = Make<QWidget>(client, "Panel1");
    form->AddAligned(Panel1, TAlign::alClient);
    auto* lists = new TAnchorLayout(Panel1, ListsSize);
    Splitter1 = Make<QSplitter>(Panel1, "Splitter1");
    Splitter1->setOrientation(Qt::Vertical);
    Splitter1->setHandleWidth(SplitterHeight);
    Splitter1->setChildrenCollapsible(false);
    lists->AddAligned(Splitter1, TAlign::alClient);

    Panel2 = Make<QWidget>(Splitter1, "Panel2");
    auto* sessions = new TAnchorLayout(Panel2, SessionsPartSize);
    Label1 = MakeLabel(Panel2, "Label1", "Активные соединения");
    sessions->AddControl(Label1, QRect(8, 5, 0, 0));
    ListView1 = Make<TListView>(Panel2, "ListView1");
    sessions->AddControl(ListView1, QRect(0, 24, 536, 169), akAll);
    Button3 = MakeButton(Panel2, "Button3", "Остановить");
    sessions->AddControl(Button3, QRect(8, 200, 75, 25), akBottomLeft);

    Panel3 = Make<QWidget>(Splitter1, "Panel3");
    auto* users = new TAnchorLayout(Panel3, UsersPartSize);
    Label2 = MakeLabel(Panel3, "Label2", "Пользователи системы");
    users->AddControl(Label2, QRect(8, 5, 0, 0));
    ListView2 = Make<TListView>(Panel3, "ListView2");
    users->AddControl(ListView2, QRect(0, 24, 536, 98), akAll);
    Button5 = MakeButton(Panel3, "Button5", "Изменить");
    users->AddControl(Button5, QRect(8, 129, 81, 25), akBottomLeft);
    Button6 = MakeButton(Panel3, "Button6", "Добавить");
    users->AddControl(Button6, QRect(96, 129, 89, 25), akBottomLeft);
    Button7 = MakeButton(Panel3, "Button7", "Удалить");
    users->AddControl(Button7, QRect(192, 129, 81, 25), akBottomLeft);

    // The users part takes what the window gains or loses; the sessions part keeps its height.
    Splitter1->setStretchFactor(0, 0);
    Splitter1->setStretchFactor(1, 1);
    Splitter1->setSizes({SessionsPartSize.height(), UsersPartSize.height()});

    ImageList1.Add(UserImage(false));
    ImageList1.Add(UserImage(true));
    ListView1->SetColumns({{FromUtf8("№"), 50},
                           {FromUtf8("Сессия"), 100},
                           {FromUtf8("Имя"), 100},
                           {FromUtf8("Права"), 50},
                           {FromUtf8("Время"), 100},
                           {FromUtf8("Веб"), 50},
                           {FromUtf8("Комп."), 100}});
    ListView1->SetSmallImages(&ImageList1);
    ListView2->SetColumns({{FromUtf8("№"), 50}, {FromUtf8("Имя"), 100}, {FromUtf8("Права"), 50}});
    ListView2->SetSmallImages(&ImageList1);

    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    imKillUser = MakeAction(PopupMenu1, "imKillUser", "Остановить");
    ListView1->SetPopupMenu(PopupMenu1);
    PopupMenu2 = new QMenu(this);
    PopupMenu2->setObjectName(QStringLiteral("PopupMenu2"));
    miEdit = MakeAction(PopupMenu2, "miEdit", "Изменить");
    miAdd = MakeAction(PopupMenu2, "miAdd", "Добавить");
    miDelete = MakeAction(PopupMenu2, "miDelete", "Удалить");
    ListView2->SetPopupMenu(PopupMenu2);

    MainMenu1 = menuBar();
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
    miHelp = MainMenu1->addMenu(FromUtf8("Помощь"));
    miHelp->setObjectName(QStringLiteral("miHelp"));
    miAbout = MakeAction(miHelp, "miAbout", "О программе");
    for (QMenu* menu : {PopupMenu1, PopupMenu2, miHelp}) {
        menu->setFont(DesignFont());
    }

    // Tab order within each container: the form, then Panel1 (Panel2, Panel3), then each panel.
    const QList<QWidget*> tabOrder = {Button1, Button2, ListView1, Button3, ListView2, Button5,
                                      Button6, Button7, Button4,   Edit1,   Edit2,     CheckBox1};
    for (int i = 1; i < tabOrder.size(); ++i) {
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    }

    // Logged out.
    for (QWidget* control : std::initializer_list<QWidget*>{Button2, Button3, Button4, Button5, Button6, Button7,
                                                            Label1, Label2, ListView1, ListView2}) {
        control->setEnabled(false);
    }

    resize(FormClientSize.width(), FormClientSize.height() + MainMenu1->sizeHint().height());
}

void TClientMainForm::ConnectHandlers()
{
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(Button1); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(Button2); });
    connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(Button3); });
    connect(imKillUser, &QAction::triggered, this, [this] { Button3Click(imKillUser); });
    connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(Button4); });
    for (QPushButton* button : {Button5, Button6, Button7}) {
        connect(button, &QPushButton::clicked, this, [this, button] { EditUser(button); });
    }
    for (QAction* item : {miEdit, miAdd, miDelete}) {
        connect(item, &QAction::triggered, this, [this, item] { EditUser(item); });
    }
    connect(ListView2, &TListView::MouseDown, this, &TClientMainForm::ListView2MouseDown);
    connect(miAbout, &QAction::triggered, this, [this] { miAboutClick(miAbout); });
    connect(Edit1, &QLineEdit::textChanged, this, [this] { Edit2Change(Edit1); });
    connect(Edit2, &QLineEdit::textChanged, this, [this] { Edit2Change(Edit2); });
    connect(CheckBox1, &QCheckBox::toggled, this, [](bool checked) { Tls = checked; });
}

void TClientMainForm::SendRequest(std::unique_ptr<TPacket> Packet)
{
    const TOverrideCursor wait(Qt::WaitCursor);
    ClientSocket.Host = Host;
    ClientSocket.Port = Port;
    ClientSocket.Tls = Tls;
    SendPacket(ClientSocket, *Broker, std::move(Packet), ExchangeOptions);
}

void TClientMainForm::Button1Click(QObject*)
{
    RunCommand([this] {
        Host = ToCp1251(Edit2->text());
        Port = StrToInt(ToCp1251(Edit1->text()));
        SendRequest(std::make_unique<TLoginPacket>());
        if (!Broker->Sign.empty()) {
            SendRequest(std::make_unique<TActiveUserPacket>());
            SendRequest(std::make_unique<TRegUserPacket>());
        }
    });
}

void TClientMainForm::Button2Click(QObject*)
{
    bool confirmed = false;
    RunCommand([this, &confirmed] {
        SendRequest(std::make_unique<TLogoutPacket>());
        confirmed = true;
    });
    if (!confirmed) {
        // The session cannot go on (the server stopped it, or is gone): after the message, end it here as a
        // confirmed logout does.
        Broker->Sign.clear();
        TLogoutPacket logout;
        Broker->DoLogout(logout);
    }
}

void TClientMainForm::Button3Click(QObject*)
{
    RunCommand([this] {
        auto packet = std::make_unique<TActiveUserPacket>();
        const TListItems& rows = ListView1->Items();
        for (int row : ListView1->SelectedRows()) {
            auto user = std::make_unique<TActiveUser>();
            user->Session = ToCp1251(rows.Item(row).SubItems.value(0));
            packet->Users.Add(std::move(user));
        }
        SendRequest(std::move(packet));
    });
}

void TClientMainForm::Button4Click(QObject*)
{
    RunCommand([this] {
        SendRequest(std::make_unique<TActiveUserPacket>());
        SendRequest(std::make_unique<TRegUserPacket>());
    });
}

void TClientMainForm::EditUser(QObject* Sender)
{
    const bool remove = Sender == Button7 || Sender == miDelete;
    const bool edit = Sender == Button5 || Sender == miEdit;
    const bool add = Sender == Button6 || Sender == miAdd;
    if (!remove && !edit && !add) {
        return;
    }
    const int selected = ListView2->ItemIndex();
    if (selected < 0 && !add) {
        return;
    }
    RunCommand([&] {
        auto user = std::make_unique<TRegUser>();
        auto packet = std::make_unique<TRegUserPacket>();
        if (remove) {
            // An empty Name is what tells a deletion from a change.
            const TListItem& row = ListView2->Items().Item(selected);
            user->ID = RowID(row);
            if (!ConfirmBox(FromUtf8("Удалить пользователя %1?").arg(row.SubItems.value(0)))) {
                user.reset();
            }
        } else if (edit) {
            const TListItem& row = ListView2->Items().Item(selected);
            const std::int32_t id = RowID(row);
            const int index = RegUsers->IndexOfID(id);
            if (index >= 0) {
                user->Assign(*RegUsers->Items(index));
            } else {
                // The row outlived its cached record: edit what the row shows, so the change still goes to
                // that user (an empty password keeps the stored one).
                user->ID = id;
                user->Name = ToCp1251(row.SubItems.value(0));
                user->Admin = row.ImageIndex == 1;
            }
            if (!RunUserEditor(*user)) {
                user.reset();
            }
        } else {
            user->ID = -1;
            user->Name = "User";
            if (!RunUserEditor(*user)) {
                user.reset();
            }
        }
        // Without a record the entry stays empty and leaves no trace: a plain users refresh.
        packet->Users.Add(std::move(user));
        SendRequest(std::move(packet));
    });
}

void TClientMainForm::ListView2MouseDown(Qt::MouseButton, Qt::KeyboardModifiers, bool DoubleClick, QPoint)
{
    if (DoubleClick) {
        EditUser(Button5);
    }
}

void TClientMainForm::miAboutClick(QObject*)
{
    RunCommand([] {
        TAboutForm about;
        about.Execute();
    });
}

void TClientMainForm::Edit2Change(QObject* Sender)
{
    if (Sender == Edit2) {
        Host = ToCp1251(Edit2->text());
    } else if (Sender == Edit1) {
        std::int32_t port = 0;
        if (TryStrToInt(ToCp1251(Edit1->text()), port)) {
            Port = port;
        }
    }
}
