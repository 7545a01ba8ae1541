#include "client/ClientMainUnit.h"

#include "client/AboutUnit.h"
#include "client/AuthorizationUnit.h"
#include "client/CertificatesUnit.h"
#include "client/ClientImages.h"
#include "client/ClientWindow.h"
#include "client/RowTexts.h"
#include "client/SessionRows.h"
#include "client/UserRows.h"
#include "platform/Cp1251.h"
#include "platform/SysUtils.h"
#include "platform/SystemInfo.h"
#include "platform/gui/Controls.h"
#include "platform/gui/Dialogs.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiText.h"
#include "platform/gui/KnownCertificates.h"
#include "platform/gui/Registry.h"
#include "protocol/RecordMemory.h"
#include "ui_ClientMainUnit.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <typeinfo>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSaveFile>
#include <QSplitter>
#include <QTimer>

std::string Host = DefaultHost;
std::int32_t Port = DefaultPort;
bool Tls = false;
std::int32_t MaxReplyMiB = DefaultMaxReplyMiB;
TClientMainForm* ClientMainForm = nullptr;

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
// Once the window is idle again after an exchange, the memory that replaced lists left behind goes back to the
// system; the next exchange of the same command does not wait for it.
void ReleaseMemoryWhenIdle()
{
    static bool queued = false;
    if (queued) {
        return;
    }
    queued = true;
    QTimer::singleShot(0, [] {
        queued = false;
        ReleaseSpareMemory();
    });
}

class TReleaseWhenIdle
{
public:
    TReleaseWhenIdle() = default;
    TReleaseWhenIdle(const TReleaseWhenIdle&) = delete;
    TReleaseWhenIdle& operator=(const TReleaseWhenIdle&) = delete;
    ~TReleaseWhenIdle() { ReleaseMemoryWhenIdle(); }
};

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
    form.miRefresh->setEnabled(loggedIn);
    for (TListView* list : {form.ListView1, form.ListView2}) {
        list->HideFilter();
    }
}

// The users list's row caption (the user's ID) as a number.
std::int32_t RowID(const TListItem& row)
{
    return StrToInt(ToCp1251(row.Caption));
}

// Shows the user editor over `user`; true with the edited fields written back, false when it was cancelled. An
// existing user's editor says that empty password fields keep the password; `focus` is where typing starts.
bool RunUserEditor(TRegUser& user, bool existing, TAuthorizationForm::TField focus = TAuthorizationForm::TField::Name)
{
    const std::unique_ptr<TAuthorizationForm> editor = TAuthorizationForm::CreateEditor();
    if (existing) {
        editor->ShowKeepPasswordHint();
    }
    editor->SetFirstFocus(focus);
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

// The computer name a login sends: the host name as the protocol carries it, at most 63 bytes; a name the system
// cannot give is sent empty.
std::string LoginComputerName()
{
    std::string computer = Utf8ToCp1251(GetComputerName(std::numeric_limits<std::size_t>::max()));
    if (computer.size() > ComputerNameBytes) {
        computer.resize(ComputerNameBytes);
    }
    return computer;
}

// A name in a question or a progress line: a long one loses its middle, so that the box keeps its end and stays
// within the screen.
constexpr int ShownNameWidth = 300;

QString ShownName(const QString& name)
{
    return QFontMetrics(QApplication::font("QMessageBox")).elidedText(name, Qt::ElideMiddle, ShownNameWidth);
}

// The questions of the commands that act on rows, by what they act on, whether the window's own session or
// account is among the rows and how many rows there are ("%1": the one user's name, or the number of rows).
enum class TQuestion
{
    StopSessions,
    DeleteUsers,
};

QString QuestionText(TQuestion question, bool own, int count, const QString& name)
{
    struct TText
    {
        TQuestion Question;
        bool Own;
        bool Several;
        const char* Text;
    };
    static const TText texts[] = {
        {TQuestion::StopSessions, false, true, "Остановить сеансы: %1?"},
        {TQuestion::StopSessions, true, true, "Остановить сеансы: %1, включая ваш сеанс?"},
        {TQuestion::StopSessions, true, false, "Остановить ваш сеанс?"},
        {TQuestion::DeleteUsers, false, false, "Удалить пользователя %1?"},
        {TQuestion::DeleteUsers, true, false, "Удалить вашу учётную запись %1?"},
        {TQuestion::DeleteUsers, false, true, "Удалить пользователей: %1?"},
        {TQuestion::DeleteUsers, true, true, "Удалить пользователей: %1, включая вашу учётную запись?"},
    };
    const bool several = count > 1;
    for (const TText& text : texts) {
        if (text.Question == question && text.Own == own && text.Several == several) {
            return several ? FromUtf8(text.Text).arg(count) : FromUtf8(text.Text).arg(ShownName(name));
        }
    }
    return {};
}

// What the window says once its own session is gone.
const char* const SOwnSessionStopped = "Ваш сеанс остановлен. Чтобы продолжить, войдите снова.";
const char* const SOwnAccountDeleted = "Ваша учётная запись удалена, сеанс завершён.";

// The editor's field that a refusal of the server is about; the name where the text tells nothing.
TAuthorizationForm::TField FieldAtFault(const std::string& message)
{
    using TField = TAuthorizationForm::TField;
    static const struct
    {
        const char* Text;
        TField Field;
    } faults[] = {
        {"Пользователь с таким именем уже существует.", TField::Name},
        {"Не задано имя пользователя.", TField::Name},
        {"Слишком длинное имя пользователя.", TField::Name},
        {"Не задан пароль пользователя.", TField::Password},
        {"Слишком длинный пароль.", TField::Password},
        {"Нельзя лишить прав последнего администратора.", TField::Admin},
    };
    for (const auto& fault : faults) {
        if (message == Utf8ToCp1251(fault.Text)) {
            return fault.Field;
        }
    }
    return TField::Name;
}

// Counts an exchange or a run in progress for its scope.
class TBusyScope
{
public:
    explicit TBusyScope(int& busy) : m_busy(busy) { ++m_busy; }
    TBusyScope(const TBusyScope&) = delete;
    TBusyScope& operator=(const TBusyScope&) = delete;
    ~TBusyScope() { --m_busy; }

private:
    int& m_busy;
};

// The automatic refresh's choices, in seconds (0: off), and the menu's captions.
struct TAutoRefreshChoice
{
    int Seconds;
    const char* Name;
    const char* Caption;
};
constexpr TAutoRefreshChoice AutoRefreshChoices[] = {
    {0, "miAutoRefreshOff", "&Выключено"},
    {5, "miAutoRefresh5", "Каждые &5 с"},
    {15, "miAutoRefresh15", "Каждые &15 с"},
    {60, "miAutoRefresh60", "Каждые &60 с"},
};
constexpr const char* AutoRefreshValue = "AutoRefresh";

int LoadAutoRefresh()
{
    try {
        TRegistry registry;
        registry.RootKey = TRootKey::HKEY_CURRENT_USER;
        if (registry.OpenKey(WindowStateKey, false) && registry.ValueExists(AutoRefreshValue)) {
            std::int32_t seconds = 0;
            if (TryStrToInt(registry.ReadString(AutoRefreshValue), seconds)) {
                for (const TAutoRefreshChoice& choice : AutoRefreshChoices) {
                    if (choice.Seconds == seconds) {
                        return seconds;
                    }
                }
            }
        }
    } catch (const Exception&) {
        // A value of another type: off, as without one.
    }
    return 0;
}

void SaveAutoRefresh(int seconds)
{
    try {
        TRegistry registry;
        registry.RootKey = TRootKey::HKEY_CURRENT_USER;
        if (registry.OpenKey(WindowStateKey, true)) {
            registry.WriteString(AutoRefreshValue, IntToStr(seconds));
        }
    } catch (const Exception&) {
        // The choice holds for this run only.
    }
}

// The message box of a clear outcome that is no error.
void InformationBox(const QString& text)
{
    QWidget* owner = QApplication::activeModalWidget();
    QMessageBox box(QMessageBox::Information, QStringLiteral("Information"), text, QMessageBox::NoButton,
                    owner ? owner : QApplication::activeWindow());
    box.setWindowModality(Qt::ApplicationModal);
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

} // namespace

struct TClientMainForm::TRunStep
{
    QString Name; // what the progress dialog shows while the request runs
    std::function<std::unique_ptr<TPacket>()> Request;
};

struct TClientMainForm::TRunResult
{
    int Done = 0;           // requests answered without an error
    bool Cancelled = false; // "Отмена" ended the run
    bool Closed = false;    // the window was closed meanwhile
    QString Error;          // the failure that ended the run; empty when none did
};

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
    if (registry.ValueExists("MaxReplyMiB")) {
        if (const auto mib = ParseReplyMiB(registry.ReadString("MaxReplyMiB"))) {
            MaxReplyMiB = *mib;
        }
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
            if (MaxReplyMiB != DefaultMaxReplyMiB || registry.ValueExists("MaxReplyMiB")) {
                registry.WriteString("MaxReplyMiB", IntToStr(MaxReplyMiB));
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
    InstallQtTranslations(app);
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
    login->Computer = LoginComputerName();
}

void TClientBroker::DoLogin(TLoginPacket& packet)
{
    TClientMainForm& form = *ClientMainForm;
    form.setWindowTitle(FromUtf8("Клиент-[%1:%2]").arg(FromCp1251(Host), FromCp1251(packet.UserName)));
    // What tells the window's own session and account in the lists.
    form.m_ownName = packet.UserName;
    form.m_computer = LoginComputerName();
    ApplyLoginState(form, true);
    RememberServer({Host, Port, Tls});
    ShowStatusLogin(form, packet.UserName);
}

void TClientBroker::DoLogout(TLogoutPacket&)
{
    TClientMainForm& form = *ClientMainForm;
    form.setWindowTitle(FromUtf8("Клиент"));
    ApplyLoginState(form, false);
    ShowStatusLogin(form, {});
}

void TClientBroker::DoActiveUsers(TActiveUserPacket& packet)
{
    // The reply goes when the exchange ends; the list keeps its records.
    ClientMainForm->ListView1->Items().SetSource(std::make_unique<TSessionRows>(packet.Users));
    ShowStatusRefreshed(*ClientMainForm);
}

void TClientBroker::DoRegUsers(TRegUserPacket& packet)
{
    TClientMainForm& form = *ClientMainForm;
    TListItems& items = form.ListView2->Items();
    const TListUpdate update(items);
    // The reply goes when the exchange ends; the window keeps its records for the editor, and the list shows
    // them. A decoded reply has no empty entries: the cache takes its records over instead of copying them (the
    // cache's old records go with the reply).
    bool gaps = false;
    for (int i = 0; i < packet.Users.Count() && !gaps; ++i) {
        gaps = packet.Users.Items(i) == nullptr;
    }
    if (gaps) {
        form.RegUsers->ClearAll();
        form.RegUsers->AddCopies(packet.Users);
    } else {
        form.RegUsers->Swap(packet.Users);
    }
    items.SetSource(std::make_unique<TUserRows>(*form.RegUsers));
    ShowStatusRefreshed(form);
}

TClientMainForm::TClientMainForm(QWidget* parent) : QMainWindow(parent), m_ui(std::make_unique<Ui::ClientMainForm>())
{
    BuildLayout();
    ConnectHandlers();
    SetUpMainForm(*this);
    MainMenu1->insertMenu(miHelp->menuAction(), miAutoRefresh);

    Broker = std::make_unique<TClientBroker>();
    RegUsers = std::make_unique<TRegUserList>();
    LoadClientSettings();
    Edit2->setText(FromCp1251(Host));
    Edit1->setText(QString::number(Port));
    CheckBox1->setChecked(Tls);
    ClientSocket.TlsOptions.Trust = WindowTrustCheck(SettingsKey);
    RestoreWindowState(*this);
    ClientMainForm = this;
    ApplyAutoRefresh(LoadAutoRefresh());
}

TClientMainForm::~TClientMainForm()
{
    SaveWindowState(*this);
    ListView2->Items().Clear(); // its rows are RegUsers' records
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
    m_ui->setupUi(this);
    setFont(DesignFont());

    Bevel1 = m_ui->Bevel1;
    Button1 = m_ui->Button1;
    Button2 = m_ui->Button2;
    Button3 = m_ui->Button3;
    Button4 = m_ui->Button4;
    Button5 = m_ui->Button5;
    Button6 = m_ui->Button6;
    Button7 = m_ui->Button7;
    Edit1 = m_ui->Edit1;
    Edit2 = m_ui->Edit2;
    CheckBox1 = m_ui->CheckBox1;
    Label1 = m_ui->Label1;
    Label2 = m_ui->Label2;
    Label3 = m_ui->Label3;
    Label4 = m_ui->Label4;
    Panel1 = m_ui->Panel1;
    Panel2 = m_ui->Panel2;
    Panel3 = m_ui->Panel3;
    Splitter1 = m_ui->Splitter1;
    ListView1 = m_ui->ListView1;
    ListView2 = m_ui->ListView2;
    imKillUser = m_ui->imKillUser;
    miEdit = m_ui->miEdit;
    miAdd = m_ui->miAdd;
    miDelete = m_ui->miDelete;
    MainMenu1 = m_ui->MainMenu1;
    miHelp = m_ui->miHelp;
    miAbout = m_ui->miAbout;

    // The form file places every control at its design rectangle; the anchors keep them there on resize. Labels
    // size themselves to their texts.
    Bevel1->SetShape(TBevelShape::bsLeftLine);
    auto* form = new TAnchorLayout(m_ui->ClientArea, FormClientSize);
    form->AddAligned(Bevel1, TAlign::alRight, CommandColumnWidth);
    for (QWidget* control : std::initializer_list<QWidget*>{Button1, Button2, Edit2, Edit1, CheckBox1}) {
        form->Adopt(control, akTopRight);
    }
    for (QWidget* label : std::initializer_list<QWidget*>{Label4, Label3}) {
        form->Adopt(label, akTopRight, true);
    }
    form->Adopt(Button4, akBottomRight);
    form->AddAligned(Panel1, TAlign::alClient);
    auto* lists = new TAnchorLayout(Panel1, ListsSize);
    lists->AddAligned(Splitter1, TAlign::alClient);

    auto* sessions = new TAnchorLayout(Panel2, SessionsPartSize);
    sessions->Adopt(Label1, akTopLeft, true);
    sessions->Adopt(ListView1, akAll);
    sessions->Adopt(Button3, akBottomLeft);

    auto* users = new TAnchorLayout(Panel3, UsersPartSize);
    users->Adopt(Label2, akTopLeft, true);
    users->Adopt(ListView2, akAll);
    for (QWidget* button : std::initializer_list<QWidget*>{Button5, Button6, Button7}) {
        users->Adopt(button, akBottomLeft);
    }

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
    PopupMenu1->addAction(imKillUser);
    ListView1->SetPopupMenu(PopupMenu1);
    PopupMenu2 = new QMenu(this);
    PopupMenu2->setObjectName(QStringLiteral("PopupMenu2"));
    PopupMenu2->addActions({miEdit, miAdd, miDelete});
    ListView2->SetPopupMenu(PopupMenu2);
    // Keys of the commands, each active while its list has the focus, and shown in its menu item.
    auto listKey = [](QAction* action, TListView* list, const QList<QKeySequence>& keys) {
        action->setShortcuts(keys);
        action->setShortcutContext(Qt::WidgetShortcut);
        list->addAction(action);
    };
    listKey(imKillUser, ListView1, {QKeySequence(Qt::Key_Delete)});
    // The first key is the one the menu shows: "Enter", as on Windows.
    listKey(miEdit, ListView2, {QKeySequence(Qt::Key_Enter), QKeySequence(Qt::Key_Return)});
    listKey(miAdd, ListView2, {QKeySequence(Qt::Key_Insert)});
    listKey(miDelete, ListView2, {QKeySequence(Qt::Key_Delete)});
    miRefresh = new QAction(FromUtf8("Обновить"), this);
    miRefresh->setObjectName(QStringLiteral("miRefresh"));
    miRefresh->setShortcut(QKeySequence(Qt::Key_F5));
    miRefresh->setShortcutContext(Qt::WindowShortcut);
    addAction(miRefresh);
    // The same list commands in both popup menus, below a separator.
    struct TListCommands
    {
        TListView* List;
        QMenu* Menu;
        QAction** Find;
        QAction** Copy;
        QAction** SelectAll;
        QAction** SaveCsv;
        const char* Suffix;
    };
    for (const TListCommands& commands :
         {TListCommands{ListView1, PopupMenu1, &miFind1, &miCopy1, &miSelectAll1, &miSaveCsv1, "1"},
          TListCommands{ListView2, PopupMenu2, &miFind2, &miCopy2, &miSelectAll2, &miSaveCsv2, "2"}}) {
        commands.Menu->addSeparator();
        commands.Menu->addAction(miRefresh);
        auto make = [&](QAction** action, const char* name, const char* caption, const QKeySequence& key) {
            *action = MakeAction(commands.Menu, (std::string(name) + commands.Suffix).c_str(), caption);
            if (!key.isEmpty()) {
                listKey(*action, commands.List, {key});
            }
        };
        make(commands.Find, "miFind", "Найти", QKeySequence(QKeySequence::Find));
        make(commands.Copy, "miCopy", "Копировать", QKeySequence(QKeySequence::Copy));
        make(commands.SelectAll, "miSelectAll", "Выделить все", QKeySequence(QKeySequence::SelectAll));
        make(commands.SaveCsv, "miSaveCsv", "Сохранить как CSV…", QKeySequence());
    }
    miRefresh->setEnabled(false);

    // Put into the menu bar once the window's other menus are there (SetUpMainForm), just before "Помощь".
    miAutoRefresh = new QMenu(FromUtf8("Автоо&бновление"), MainMenu1);
    miAutoRefresh->setObjectName(QStringLiteral("miAutoRefresh"));
    auto* choices = new QActionGroup(miAutoRefresh);
    for (const TAutoRefreshChoice& choice : AutoRefreshChoices) {
        QAction* item = MakeAction(miAutoRefresh, choice.Name, choice.Caption);
        item->setCheckable(true);
        item->setData(choice.Seconds);
        choices->addAction(item);
        AutoRefreshItems.append(item);
    }
    AutoRefreshItems.first()->setChecked(true);
    m_autoRefreshTimer = new QTimer(this);
    m_autoRefreshTimer->setObjectName(QStringLiteral("AutoRefreshTimer"));

    for (QMenu* menu : {PopupMenu1, PopupMenu2, miAutoRefresh, miHelp}) {
        menu->setFont(DesignFont());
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
    connect(miRefresh, &QAction::triggered, this, [this] {
        if (Button4->isEnabled()) {
            Button4Click(miRefresh);
        }
    });
    for (TListView* list : {ListView1, ListView2}) {
        const bool sessions = list == ListView1;
        connect(sessions ? miFind1 : miFind2, &QAction::triggered, list, &TListView::ShowFilter);
        connect(sessions ? miCopy1 : miCopy2, &QAction::triggered, this,
                [list] { QApplication::clipboard()->setText(list->SelectedText()); });
        connect(sessions ? miSelectAll1 : miSelectAll2, &QAction::triggered, list, &QAbstractItemView::selectAll);
        connect(sessions ? miSaveCsv1 : miSaveCsv2, &QAction::triggered, this, [this, list] { SaveListCsv(list); });
        QLabel* title = sessions ? Label1 : Label2;
        const QString caption = title->text();
        connect(list, &TListView::ShownChanged, title, [title, caption](int shown, int total, bool filtered) {
            title->setText(filtered ? FromUtf8("%1 (%2 из %3)").arg(caption).arg(shown).arg(total) : caption);
            title->adjustSize();
        });
    }
    for (QAction* item : AutoRefreshItems) {
        connect(item, &QAction::triggered, this, [this, item] { SetAutoRefresh(item->data().toInt()); });
    }
    connect(m_autoRefreshTimer, &QTimer::timeout, this, &TClientMainForm::AutoRefreshTick);
    connect(Edit1, &QLineEdit::textChanged, this, [this] { Edit2Change(Edit1); });
    connect(Edit2, &QLineEdit::textChanged, this, [this] { Edit2Change(Edit2); });
    connect(CheckBox1, &QCheckBox::toggled, this, [](bool checked) { Tls = checked; });
}

void TClientMainForm::SendRequest(std::unique_ptr<TPacket> Packet)
{
    const TReleaseWhenIdle release;
    const TBusyScope busy(m_busy);
    try {
        // A run shows its own cursor, one its progress dialog can be used under.
        std::optional<TOverrideCursor> wait;
        if (!m_inRun) {
            wait.emplace(Qt::WaitCursor);
        }
        ClientSocket.Host = Host;
        ClientSocket.Port = Port;
        ClientSocket.Tls = Tls;
        TExchangeOptions options = ExchangeOptions;
        options.MaxReplyLength = ReplyLimitOfMiB(MaxReplyMiB);
        SendPacket(ClientSocket, *Broker, std::move(Packet), options);
    } catch (const ESocketError& error) {
        if (CloseRequestArrived(*this)) {
            throw Exception("");
        }
        // In Russian with what to do where the fault is known (TLS on the wrong port).
        throw Exception(ConnectionFaultText(error, ClientSocket, ExchangeOptions.Timeout));
    } catch (const Exception&) {
        // A window closed while the exchange ran hears no more of it.
        if (CloseRequestArrived(*this)) {
            throw Exception("");
        }
        throw;
    }
    if (CloseRequestArrived(*this)) {
        throw Exception(""); // the command's further exchanges do not run
    }
}

void TClientMainForm::Button1Click(QObject*)
{
    if (Busy()) {
        return; // one command at a time
    }
    const TBusyScope busy(m_busy);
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
    if (Busy()) {
        return; // one command at a time
    }
    const TBusyScope busy(m_busy);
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
    if (Busy()) {
        return; // one command at a time
    }
    const TBusyScope busy(m_busy);
    const TListRows& rows = ListView1->Items().Rows();
    const auto* sessions = dynamic_cast<const TSessionRows*>(&rows);
    std::vector<std::string> others;
    std::vector<std::string> own;
    for (int row : ListView1->SelectedRows()) {
        // The sign's own bytes when the list shows a reply's records.
        std::string session = sessions ? sessions->Sign(row) : ToCp1251(rows.Text(row, 1));
        (OwnSession(row) ? own : others).push_back(std::move(session));
    }
    const int count = static_cast<int>(others.size() + own.size());
    if ((count > 1 || !own.empty()) && !ConfirmBox(QuestionText(TQuestion::StopSessions, !own.empty(), count, {}))) {
        return;
    }
    auto request = [](const std::vector<std::string>& signs) {
        return [signs] {
            auto packet = std::make_unique<TActiveUserPacket>();
            for (const std::string& sign : signs) {
                auto user = std::make_unique<TActiveUser>();
                user->Session = sign;
                packet->Users.Add(std::move(user));
            }
            return packet;
        };
    };
    if (own.empty()) {
        // One request for all of them; with none selected, the sessions half of a refresh.
        RunCommand([&] { SendRequest(request(others)()); });
        return;
    }
    // The window's own session goes last, so that the others are stopped while it can still sign.
    std::vector<TRunStep> steps;
    if (!others.empty()) {
        steps.push_back({FromUtf8("Сеансы: %1").arg(others.size()), request(others)});
    }
    steps.push_back({FromUtf8("Ваш сеанс"), request(own)});
    const TRunResult result = RunRequests(FromUtf8("Остановка сеансов"), steps);
    if (result.Closed) {
        return;
    }
    if (!result.Error.isEmpty()) {
        ErrorBox(result.Error);
        return;
    }
    if (result.Cancelled) {
        RefreshLists();
        return;
    }
    // A refresh the server no longer takes from this session tells that it is gone.
    try {
        SendRequest(std::make_unique<TActiveUserPacket>());
        SendRequest(std::make_unique<TRegUserPacket>());
    } catch (const Exception& error) {
        if (error.Message() == SConnectionLost()) {
            EndSessionLocally(FromUtf8(SOwnSessionStopped));
        } else {
            ShowError(error);
        }
    }
}

void TClientMainForm::Button4Click(QObject*)
{
    if (Busy()) {
        return; // one command at a time
    }
    const TBusyScope busy(m_busy);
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
    if (remove && ListView2->SelectedRows().size() > 1) {
        DeleteUsers(ListView2->SelectedRows());
        return;
    }
    if (Busy()) {
        return; // one command at a time
    }
    const TBusyScope busy(m_busy);
    bool ownDeleted = false;
    RunCommand([&] {
        auto user = std::make_unique<TRegUser>();
        auto packet = std::make_unique<TRegUserPacket>();
        if (remove) {
            // An empty Name is what tells a deletion from a change.
            const TListItem row = ListView2->Items().Item(selected);
            user->ID = RowID(row);
            const bool own = OwnAccount(selected);
            if (!ConfirmBox(QuestionText(TQuestion::DeleteUsers, own, 1, row.SubItems.value(0)))) {
                user.reset();
            }
            const bool deletingOwn = own && user;
            // Without a record the entry stays empty and leaves no trace: a plain users refresh.
            packet->Users.Add(std::move(user));
            SendRequest(std::move(packet));
            ownDeleted = deletingOwn;
            return;
        }
        if (edit) {
            const TListItem row = ListView2->Items().Item(selected);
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
        } else {
            user->ID = -1;
            user->Name = "User";
        }
        // A refusal opens the editor again over what was typed (the passwords aside), at the field it is about.
        TAuthorizationForm::TField focus = TAuthorizationForm::TField::Name;
        for (;;) {
            auto change = std::make_unique<TRegUser>();
            change->Assign(*user);
            if (!RunUserEditor(*change, edit, focus)) {
                change.reset();
            }
            const bool cancelled = !change;
            if (change) {
                user->Name = change->Name;
                user->Admin = change->Admin;
                user->Password.clear();
            }
            // A cancelled editor sends an empty entry: a plain users refresh.
            auto request = std::make_unique<TRegUserPacket>();
            request->Users.Add(std::move(change));
            try {
                SendRequest(std::move(request));
                return;
            } catch (const Exception& error) {
                if (cancelled || error.Message().empty()) {
                    throw;
                }
                ShowError(error);
                focus = FieldAtFault(error.Message());
            }
        }
    });
    if (ownDeleted) {
        EndSessionLocally(FromUtf8(SOwnAccountDeleted));
    }
}

void TClientMainForm::DeleteUsers(const QList<int>& rows)
{
    if (Busy()) {
        return; // one command at a time
    }
    const TBusyScope busy(m_busy);
    struct TTarget
    {
        std::int32_t ID;
        QString Name;
    };
    std::vector<TTarget> targets;
    std::vector<TTarget> own;
    for (int row : rows) {
        const TListItem item = ListView2->Items().Item(row);
        (OwnAccount(row) ? own : targets).push_back({RowID(item), item.SubItems.value(0)});
    }
    const bool ownIncluded = !own.empty();
    // The own account last: the others are deleted while the session can still sign.
    targets.insert(targets.end(), own.begin(), own.end());
    const int total = static_cast<int>(targets.size());
    if (!ConfirmBox(QuestionText(TQuestion::DeleteUsers, ownIncluded, total, {}))) {
        // As a declined single deletion: the users list only.
        RunCommand([this] {
            auto packet = std::make_unique<TRegUserPacket>();
            packet->Users.Add(nullptr);
            SendRequest(std::move(packet));
        });
        return;
    }
    std::vector<TRunStep> steps;
    for (const TTarget& target : targets) {
        steps.push_back({FromUtf8("Удаление: %1").arg(target.Name), [id = target.ID] {
                             auto user = std::make_unique<TRegUser>();
                             user->ID = id;
                             auto packet = std::make_unique<TRegUserPacket>();
                             packet->Users.Add(std::move(user));
                             return packet;
                         }});
    }
    const TRunResult result = RunRequests(FromUtf8("Удаление пользователей"), steps);
    if (result.Closed) {
        return;
    }
    if (ownIncluded && result.Done == total) {
        EndSessionLocally(FromUtf8(SOwnAccountDeleted));
        return;
    }
    if (!result.Error.isEmpty()) {
        // What was done and what not.
        constexpr int NamesShown = 5;
        QStringList left;
        for (int i = result.Done; i < total && left.size() < NamesShown; ++i) {
            left.append(ShownName(targets[static_cast<std::size_t>(i)].Name));
        }
        if (total - result.Done > NamesShown) {
            left.append(FromUtf8("…"));
        }
        ErrorBox(result.Error + QStringLiteral("\n\n") +
                 FromUtf8("Удалено: %1 из %2. Не удалены: %3.").arg(result.Done).arg(total).arg(left.join(", ")));
    }
    RefreshLists();
}

std::unique_ptr<QProgressDialog> MakeRunProgress(QWidget* owner, const QString& title, int total)
{
    auto progress = std::make_unique<QProgressDialog>(owner, Qt::Dialog | Qt::CustomizeWindowHint |
                                                                 Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    progress->setObjectName(QStringLiteral("ProgressDialog"));
    progress->setWindowTitle(title);
    progress->setWindowModality(Qt::ApplicationModal);
    progress->setCancelButtonText(FromUtf8("Отмена"));
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setRange(0, total);
    // Room for a name as a question shows it.
    progress->setMinimumWidth(ShownNameWidth + 60);
    if (auto* bar = progress->findChild<QProgressBar*>()) {
        bar->setFormat(FromUtf8("%v из %m"));
    }
    return progress;
}

void SetRunProgress(QProgressDialog& progress, const QString& name, int done)
{
    progress.setLabelText(ShownName(name));
    progress.setValue(done);
}

TClientMainForm::TRunResult TClientMainForm::RunRequests(const QString& title, const std::vector<TRunStep>& steps)
{
    TRunResult result;
    const int total = static_cast<int>(steps.size());
    std::unique_ptr<QProgressDialog> progress;
    std::optional<TOverrideCursor> cursor;
    if (total > 1) {
        progress = MakeRunProgress(this, title, total);
        progress->setMinimumDuration(ProgressDelayMs);
        // Busy, yet the dialog's button can be used: the arrow with the hourglass over every window.
        m_inRun = true;
        cursor.emplace(Qt::BusyCursor);
    }
    for (const TRunStep& step : steps) {
        if (progress) {
            // Shows the dialog once the run has lasted its delay; until then no input reaches the window.
            SetRunProgress(*progress, step.Name, result.Done);
            QCoreApplication::processEvents(progress->isVisible() ? QEventLoop::AllEvents
                                                                  : QEventLoop::ExcludeUserInputEvents);
            if (progress->wasCanceled()) {
                result.Cancelled = true;
                break;
            }
        }
        try {
            SendRequest(step.Request());
            ++result.Done;
        } catch (const Exception& error) {
            result.Closed = error.Message().empty();
            result.Error = FromCp1251(error.Message());
            break;
        } catch (const std::exception& error) {
            result.Error = QString::fromLocal8Bit(error.what());
            break;
        }
    }
    m_inRun = false;
    return result;
}

void TClientMainForm::RefreshLists()
{
    RunCommand([this] {
        SendRequest(std::make_unique<TActiveUserPacket>());
        SendRequest(std::make_unique<TRegUserPacket>());
    });
}

void TClientMainForm::EndSessionLocally(const QString& message)
{
    Broker->Sign.clear();
    TLogoutPacket logout;
    Broker->DoLogout(logout);
    InformationBox(message);
}

bool TClientMainForm::OwnSession(int row) const
{
    if (m_ownName.empty()) {
        return false;
    }
    const TListRows& rows = ListView1->Items().Rows();
    if (const auto* sessions = dynamic_cast<const TSessionRows*>(&rows)) {
        const TActiveUser& session = sessions->Session(row);
        return session.Name == m_ownName && session.Computer == m_computer && !session.Web;
    }
    return ToCp1251(rows.Text(row, 2)) == m_ownName && ToCp1251(rows.Text(row, 6)) == m_computer &&
           rows.Text(row, 5) == FromUtf8(YesNoNames[0]);
}

bool TClientMainForm::OwnAccount(int row) const
{
    return !m_ownName.empty() &&
           FromCp1251(m_ownName).compare(ListView2->Items().Rows().Text(row, 1), Qt::CaseInsensitive) == 0;
}

void TClientMainForm::SetAutoRefresh(int seconds)
{
    ApplyAutoRefresh(seconds);
    SaveAutoRefresh(seconds);
}

void TClientMainForm::ApplyAutoRefresh(int seconds)
{
    m_autoRefreshSeconds = seconds;
    for (QAction* item : AutoRefreshItems) {
        item->setChecked(item->data().toInt() == seconds);
    }
    if (seconds > 0) {
        m_autoRefreshTimer->start(seconds * AutoRefreshUnitMs);
    } else {
        m_autoRefreshTimer->stop();
    }
}

void TClientMainForm::AutoRefreshTick()
{
    // Paused while another exchange or a run goes on, while a dialog or a menu is open, and while logged out.
    if (Busy() || Broker->Sign.empty() || QApplication::activeModalWidget() || QApplication::activePopupWidget()) {
        return;
    }
    // The lists keep their selection (ListView) and scroll places over the refill.
    const TBusyScope busy(m_busy);
    try {
        SendRequest(std::make_unique<TActiveUserPacket>());
        SendRequest(std::make_unique<TRegUserPacket>());
    } catch (const Exception& error) {
        // Stopped for this run of the window (the kept choice stays), before the message can hold up a tick.
        ApplyAutoRefresh(0);
        ShowError(error);
    }
}

void TClientMainForm::SaveListCsv(TListView* list)
{
    const QString path = AskCsvFile(this, list == ListView1 ? QStringLiteral("sessions") : QStringLiteral("users"));
    if (path.isEmpty()) {
        return;
    }
    QSaveFile file(path);
    const QByteArray bytes = list->ShownCsv();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        ErrorBox(FromUtf8("Не удалось сохранить файл %1: %2").arg(QDir::toNativeSeparators(path), file.errorString()));
    }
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
