/*
 * Builds the client's main window and ties its controls to their handlers. The constructor takes
 * the widgets from the generated form, anchors them, connects the signals and then loads the
 * settings into the edits and the checkbox, whose change signals carry later input back to Host,
 * Port and Tls. Those three live outside the window. The automatic refresh is one repeating timer
 * with a menu of periods: a chosen item is applied and stored, while the period read at start-up
 * is applied without storing.
 */
#include "client/ClientMainUnit.h"

#include "client/ClientImages.h"
#include "client/ClientWindow.h"
#include "platform/gui/Controls.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiText.h"
#include "platform/gui/KnownCertificates.h"
#include "ui_ClientMainUnit.h"

#include <algorithm>
#include <initializer_list>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>

TClientMainForm* ClientMainForm = nullptr;

namespace {

constexpr TAnchors akTopRight = akTop | akRight;
constexpr TAnchors akBottomRight = akBottom | akRight;
constexpr TAnchors akBottomLeft = akBottom | akLeft;

} // namespace

void InitClientApplication(QApplication& app)
{
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    app.setWindowIcon(ProgramIcon());
    app.setFont(DesignFont());
    InstallQtTranslations(app);
    QGuiApplication::setDesktopFileName(QStringLiteral("kolvane-client"));
}

TClientMainForm::TClientMainForm(QWidget* parent) : QMainWindow(parent), m_ui(std::make_unique<Ui::ClientMainForm>())
{
    // Has to come before ConnectHandlers, which uses the widget pointers, the menu items and the
    // timer set up here.
    BuildLayout();
    ConnectHandlers();
    SetUpMainForm(*this);

    Broker = std::make_unique<TClientBroker>();
    RegUsers = std::make_unique<TRegUserList>();
    // If this throws, the destructor does not run, so the settings are not written back and
    // ClientMainForm is not set. The handlers are already connected, so the setText calls below
    // also pass through Edit2Change.
    LoadClientSettings();
    Edit2->setText(FromCp1251(Host));
    Edit1->setText(QString::number(Port));
    CheckBox1->setChecked(Tls);
    ClientSocket.TlsOptions.Trust = WindowTrustCheck(SettingsKey);
    RestoreWindowState(*this);
    ClientMainForm = this;
    // A kept period the menu does not offer is off.
    const int kept = LoadAutoRefresh();
    const bool offered = std::any_of(AutoRefreshItems.begin(), AutoRefreshItems.end(),
                                     [kept](const QAction* item) { return item->data().toInt() == kept; });
    // With items of 0, 5, 15 and 60 seconds, a kept 30 matches none and 0 is applied.
    // SetAutoRefresh would also overwrite the stored 30.
    ApplyAutoRefresh(offered ? kept : 0);
}

// The order matters. Members are destroyed after this body but before the base class deletes the
// child widgets, so the lists outlive both RegUsers and ImageList1 and have to let go of them
// here.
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
    // If another window has since set the pointer, it stays with that one.
    if (ClientMainForm == this) {
        ClientMainForm = nullptr;
    }
}

void TClientMainForm::BuildLayout()
{
    m_ui->setupUi(this);
    setFont(DesignFont());
    // The design size of the client area, below the menu bar, as the form file gives it.
    const QSize client = m_ui->ClientArea->size();
    TakeComponents();
    AnchorControls(client);
    SetUpMenus();
    SetUpLists();
    // The window's height includes the menu bar: a client area 400 high under a bar of 22 needs
    // 422.
    resize(client.width(), client.height() + MainMenu1->sizeHint().height());
}

// Copies the form's pointers into the members that the later set-up steps dereference, so it runs
// after setupUi and before them. A control added to the form needs a member and a line here to be
// reached the same way.
void TClientMainForm::TakeComponents()
{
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
    PopupMenu1 = m_ui->PopupMenu1;
    imKillUser = m_ui->imKillUser;
    PopupMenu2 = m_ui->PopupMenu2;
    miEdit = m_ui->miEdit;
    miAdd = m_ui->miAdd;
    miDelete = m_ui->miDelete;
    miRefresh = m_ui->miRefresh;
    miFind1 = m_ui->miFind1;
    miCopy1 = m_ui->miCopy1;
    miSelectAll1 = m_ui->miSelectAll1;
    miSaveCsv1 = m_ui->miSaveCsv1;
    miFind2 = m_ui->miFind2;
    miCopy2 = m_ui->miCopy2;
    miSelectAll2 = m_ui->miSelectAll2;
    miSaveCsv2 = m_ui->miSaveCsv2;
    MainMenu1 = m_ui->MainMenu1;
    miService = m_ui->miService;
    miCertificates = m_ui->miCertificates;
    miAutoRefresh = m_ui->miAutoRefresh;
    miHelp = m_ui->miHelp;
    miHelpPage = m_ui->miHelpPage;
    miAbout = m_ui->miAbout;
}

void TClientMainForm::AnchorControls(QSize client)
{
    // The form file places every container and control at its design rectangle; the anchors keep them there on
    // resize. Labels size themselves to their texts.
    Bevel1->SetShape(TBevelShape::bsLeftLine);
    auto* form = new TAnchorLayout(m_ui->ClientArea, client);
    form->AddAligned(Bevel1, TAlign::alRight, Bevel1->width());
    for (QWidget* control : std::initializer_list<QWidget*>{Button1, Button2, Edit2, Edit1, CheckBox1}) {
        form->Adopt(control, akTopRight);
    }
    for (QWidget* label : std::initializer_list<QWidget*>{Label4, Label3}) {
        form->Adopt(label, akTopRight, true);
    }
    form->Adopt(Button4, akBottomRight);
    form->AddAligned(Panel1, TAlign::alClient);
    auto* lists = new TAnchorLayout(Panel1, Panel1->size());
    lists->AddAligned(Splitter1, TAlign::alClient);

    // Both design sizes are noted before the parts get their layouts, because the splitter is
    // given these heights at the end.
    const QSize sessionsPart = Panel2->size();
    const QSize usersPart = Panel3->size();
    auto* sessions = new TAnchorLayout(Panel2, sessionsPart);
    sessions->Adopt(Label1, akTopLeft, true);
    sessions->Adopt(ListView1, akAll);
    sessions->Adopt(Button3, akBottomLeft);

    auto* users = new TAnchorLayout(Panel3, usersPart);
    users->Adopt(Label2, akTopLeft, true);
    users->Adopt(ListView2, akAll);
    for (QWidget* button : std::initializer_list<QWidget*>{Button5, Button6, Button7}) {
        users->Adopt(button, akBottomLeft);
    }

    // The users part takes what the window gains or loses; the sessions part keeps its height.
    Splitter1->setStretchFactor(0, 0);
    Splitter1->setStretchFactor(1, 1);
    Splitter1->setSizes({sessionsPart.height(), usersPart.height()});
}

void TClientMainForm::SetUpLists()
{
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
    ListView1->SetPopupMenu(PopupMenu1);
    ListView2->SetColumns({{FromUtf8("№"), 50}, {FromUtf8("Имя"), 100}, {FromUtf8("Права"), 50}});
    ListView2->SetSmallImages(&ImageList1);
    ListView2->SetPopupMenu(PopupMenu2);
}

void TClientMainForm::SetUpMenus()
{
    // Taken once, before ConnectHandlers and ApplyAutoRefresh walk the list. An action without
    // data reads as 0 seconds, so one added to this menu would act as another "off" item.
    AutoRefreshItems = miAutoRefresh->actions();
    // The form file gives each item one key, the one its menu shows ("Enter", as on Windows); Return edits too.
    miEdit->setShortcuts({miEdit->shortcut(), QKeySequence(Qt::Key_Return)});
    for (QMenu* menu : {PopupMenu1, PopupMenu2, miService, miAutoRefresh, miHelp}) {
        menu->setFont(DesignFont());
    }
    m_autoRefreshTimer = new QTimer(this);
    m_autoRefreshTimer->setObjectName(QStringLiteral("AutoRefreshTimer"));
}

void TClientMainForm::ConnectHandlers()
{
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(Button1); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(Button2); });
    connect(Button3, &QPushButton::clicked, this, [this] { Button3Click(Button3); });
    connect(imKillUser, &QAction::triggered, this, [this] { Button3Click(imKillUser); });
    connect(Button4, &QPushButton::clicked, this, [this] { Button4Click(Button4); });
    // EditUser tells the commands apart by the pointer it gets. Each lambda holds its own copy,
    // since the loop variable is gone by the time of a click.
    for (QPushButton* button : {Button5, Button6, Button7}) {
        connect(button, &QPushButton::clicked, this, [this, button] { EditUser(button); });
    }
    for (QAction* item : {miEdit, miAdd, miDelete}) {
        connect(item, &QAction::triggered, this, [this, item] { EditUser(item); });
    }
    connect(ListView2, &TListView::MouseDown, this, &TClientMainForm::ListView2MouseDown);
    connect(miAbout, &QAction::triggered, this, [this] { miAboutClick(miAbout); });
    connect(miRefresh, &QAction::triggered, this, [this] {
        // The menu item and its key do not pass through the button, so the button's disabled state
        // has to be tested here.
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
        // Read once, before a filter changes the label, so that counts do not pile up: with 3 of
        // 12 rows shown the title is the caption and "(3 из 12)", and without a filter the bare
        // caption returns.
        const QString caption = title->text();
        connect(list, &TListView::ShownChanged, title, [title, caption](int shown, int total, bool filtered) {
            title->setText(filtered ? FromUtf8("%1 (%2 из %3)").arg(caption).arg(shown).arg(total) : caption);
            title->adjustSize();
        });
    }
    for (QAction* item : AutoRefreshItems) {
        // Connected to triggered, not toggled: ApplyAutoRefresh calls setChecked, which emits
        // toggled and would lead back here.
        connect(item, &QAction::triggered, this, [this, item] { SetAutoRefresh(item->data().toInt()); });
    }
    connect(m_autoRefreshTimer, &QTimer::timeout, this, &TClientMainForm::AutoRefreshTick);
    connect(Edit1, &QLineEdit::textChanged, this, [this] { Edit2Change(Edit1); });
    connect(Edit2, &QLineEdit::textChanged, this, [this] { Edit2Change(Edit2); });
    connect(CheckBox1, &QCheckBox::toggled, this, [](bool checked) { Tls = checked; });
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
        // Starting a running timer begins its period anew: 15 seconds at the default unit give
        // 15000 ms from now. The unit is read at this moment, so changing AutoRefreshUnitMs later
        // counts from the next call. The constructor comes through here too, so the timer can run
        // before a login.
        m_autoRefreshTimer->start(seconds * AutoRefreshUnitMs);
    } else {
        m_autoRefreshTimer->stop();
    }
}

void TClientMainForm::Edit2Change(QObject* Sender)
{
    if (Sender == Edit2) {
        Host = ToCp1251(Edit2->text());
    } else if (Sender == Edit1) {
        std::int32_t port = 0;
        // While the text does not parse, Port keeps the last number that did: if 80 becomes "80x"
        // on the way to another value, Port stays 80.
        if (TryStrToInt(ToCp1251(Edit1->text()), port)) {
            Port = port;
        }
    }
}
