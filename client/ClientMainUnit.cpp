#include "ClientMainUnit.h"

#include "AboutUnit.h"
#include "ClientImages.h"
#include "Controls.h"
#include "Dialogs.h"
#include "Forms.h"
#include "GuiText.h"
#include "Registry.h"
#include "SysUtils.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>

std::string Host = DefaultHost;
std::int32_t Port = DefaultPort;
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
// The least height the splitter leaves either list part.
constexpr int MinPartHeight = 30;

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
    button->setText(Tr(caption));
    button->setAutoDefault(false);
    return button;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* caption)
{
    auto* label = Make<QLabel>(parent, name);
    label->setText(Tr(caption));
    return label;
}

QAction* MakeAction(QMenu* menu, const char* name, const char* caption)
{
    QAction* action = menu->addAction(Tr(caption));
    action->setObjectName(QLatin1String(name));
    return action;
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
}

void SaveClientSettings()
{
    try {
        TRegistry registry;
        if (registry.OpenKey(SettingsKey, true)) {
            registry.WriteString("Host", Host);
            registry.WriteString("Port", IntToStr(Port));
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

void TClientBroker::DoAuthorize(TUserSignPacket&) {}

void TClientBroker::DoLogin(TLoginPacket&) {}

void TClientBroker::DoLogout(TLogoutPacket&) {}

void TClientBroker::DoActiveUsers(TActiveUserPacket&) {}

void TClientBroker::DoRegUsers(TRegUserPacket&) {}

TClientMainForm::TClientMainForm(QWidget* parent) : QMainWindow(parent)
{
    BuildLayout();
    ConnectHandlers();

    Broker = std::make_unique<TClientBroker>();
    RegUsers = std::make_unique<TRegUserList>();
    LoadClientSettings();
    Edit2->setText(FromCp1251(Host));
    Edit1->setText(QString::number(Port));
    ClientMainForm = this;
}

TClientMainForm::~TClientMainForm()
{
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
    setWindowTitle(Tr("Клиент"));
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
    Panel2->setMinimumHeight(MinPartHeight);
    auto* sessions = new TAnchorLayout(Panel2, SessionsPartSize);
    Label1 = MakeLabel(Panel2, "Label1", "Активные соединения");
    sessions->AddControl(Label1, QRect(8, 5, 0, 0));
    ListView1 = Make<TListView>(Panel2, "ListView1");
    sessions->AddControl(ListView1, QRect(0, 24, 536, 169), akAll);
    Button3 = MakeButton(Panel2, "Button3", "Остановить");
    sessions->AddControl(Button3, QRect(8, 200, 75, 25), akBottomLeft);

    Panel3 = Make<QWidget>(Splitter1, "Panel3");
    Panel3->setMinimumHeight(MinPartHeight);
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
    ListView1->SetColumns({{Tr("№"), 50},
                           {Tr("Сессия"), 100},
                           {Tr("Имя"), 100},
                           {Tr("Права"), 50},
                           {Tr("Время"), 100},
                           {Tr("Веб"), 50},
                           {Tr("Комп."), 100}});
    ListView1->SetSmallImages(&ImageList1);
    ListView2->SetColumns({{Tr("№"), 50}, {Tr("Имя"), 100}, {Tr("Права"), 50}});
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
    miHelp = MainMenu1->addMenu(Tr("Помощь"));
    miHelp->setObjectName(QStringLiteral("miHelp"));
    miAbout = MakeAction(miHelp, "miAbout", "О программе");
    for (QMenu* menu : {PopupMenu1, PopupMenu2, miHelp}) {
        menu->setFont(DesignFont());
    }

    // Tab order within each container: the form, then Panel1 (Panel2, Panel3), then each panel.
    const QList<QWidget*> tabOrder = {Button1, Button2, ListView1, Button3, ListView2, Button5,
                                      Button6, Button7, Button4,   Edit1,   Edit2};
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
}

void TClientMainForm::Button1Click(QObject*) {}

void TClientMainForm::Button2Click(QObject*) {}

void TClientMainForm::Button3Click(QObject*) {}

void TClientMainForm::Button4Click(QObject*) {}

void TClientMainForm::EditUser(QObject*) {}

void TClientMainForm::ListView2MouseDown(Qt::MouseButton, Qt::KeyboardModifiers, bool, QPoint) {}

void TClientMainForm::miAboutClick(QObject*)
{
    try {
        TAboutForm about;
        about.Execute();
    } catch (const Exception& error) {
        ShowError(error);
    }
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
