/*
 * Gives the main form its access keys, tooltips, status bar and completion of the host from recent
 * servers, and provides the help page, the CSV save dialog and Qt's Russian texts. SetUpMainForm
 * must run before ShowStatusLogin and ShowStatusRefreshed, which look up by object name the labels
 * it creates. Recent servers pass from the store through LoadRecentServers into the completer's
 * model, and RememberServer updates both. Sizes and column widths are kept as decimal texts. Store
 * errors of type Exception are swallowed, so the window works without kept state.
 */
#include "client/ClientWindow.h"

#include "client/CertificatesUnit.h"
#include "client/ClientMainUnit.h"
#include "platform/SysUtils.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiText.h"
#include "platform/gui/ListView.h"
#include "platform/gui/Registry.h"
#include "platform/tls/Tls.h"

#include <algorithm>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCompleter>
#include <QCoreApplication>
#include <QDate>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QTextBrowser>
#include <QTime>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWindow>

namespace {

// A completer item carries the server's parts under these roles besides its visible text, so
// choosing one fills the fields without parsing that text again.
constexpr int HostRole = Qt::UserRole;
constexpr int PortRole = Qt::UserRole + 1;
constexpr int TlsRole = Qt::UserRole + 2;

// Splits at the last colon, so a host with colons of its own stays whole: "::1:8891" gives the
// host "::1" and the port 8891. Without a colon, with an empty host or with a port that is no
// integer it returns false and leaves server untouched, as both fields are set only after the port
// has parsed. The TLS flag is not in this text; LoadRecentServers reads it from a value of its
// own.
bool ParseServer(const std::string& text, TServerAddress& server)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    std::int32_t port = 0;
    if (!TryStrToInt(text.substr(colon + 1), port)) {
        return false;
    }
    server.Host = text.substr(0, colon);
    server.Port = port;
    return true;
}

// Rebuilds the whole model in the order of the list; the model owns the items appended to it.
void FillCompleter(QStandardItemModel& model, const std::vector<TServerAddress>& servers)
{
    model.clear();
    for (const TServerAddress& server : servers) {
        const QString host = FromCp1251(server.Host);
        auto* item = new QStandardItem(host + QLatin1Char(':') + QString::number(server.Port));
        item->setData(host, HostRole);
        item->setData(server.Port, PortRole);
        item->setData(server.Tls, TlsRole);
        item->setEditable(false);
        model.appendRow(item);
    }
}

// QCompleter::model() returns the model that was set, not the filtered one behind the popup, so
// the cast finds what FillCompleter fills. Null without a completer, and RememberServer then
// updates only the store.
QStandardItemModel* CompleterModel(const TClientMainForm& form)
{
    QCompleter* completer = form.Edit2->completer();
    return completer ? qobject_cast<QStandardItemModel*>(completer->model()) : nullptr;
}

// Goes by the logical column index, so the text does not depend on the order the columns are shown
// in: widths of 60, 120 and 80 give "60 120 80".
std::string ColumnWidths(const TListView& list)
{
    std::string text;
    for (int column = 0; column < list.header()->count(); ++column) {
        if (column > 0) {
            text += ' ';
        }
        text += IntToStr(list.columnWidth(column));
    }
    return text;
}

// Applies as many widths as both the text and the list have, so a text kept for another number of
// columns still serves. A part that is no number leaves its column alone: "60 x 10" skips the
// second column and raises the third to ColumnMinimum if that is above 10.
void SetColumnWidths(TListView& list, const std::string& text)
{
    const QStringList widths = FromCp1251(text).split(QLatin1Char(' '));
    for (int column = 0; column < std::min<int>(widths.size(), list.header()->count()); ++column) {
        bool ok = false;
        const int width = widths[column].toInt(&ok);
        if (ok) {
            list.setColumnWidth(column, std::max(width, ColumnMinimum));
        }
    }
}

// A kept decimal value, or -1.
int ReadNumber(const TRegistry& registry, const char* name)
{
    // RestoreWindowState takes only numbers above 0, so -1 reads as nothing kept, and so does a
    // kept 0.
    std::int32_t value = -1;
    if (!registry.ValueExists(name) || !TryStrToInt(registry.ReadString(name), value)) {
        return -1;
    }
    return value;
}

// Swallows mouse, key, wheel and touch events application-wide for its lifetime, except those for a modal dialog
// over the blocked window (a run's progress dialog, whose "Отмена" is meant for that moment).
class TInputDrop : public QObject
{
public:
    explicit TInputDrop(const QWidget& blocked) : m_blocked(blocked)
    {
        // A filter on the application object sees an event before its receiver does. It comes off
        // in the destructor, so the object's scope is exactly the time input is dropped.
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~TInputDrop() override { QCoreApplication::instance()->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Qt hands input first to the dialog's native window and then to a widget inside it, so
        // both receivers must be let through for a click on the dialog to work. If the blocked
        // window is itself the modal one, its input is dropped like the rest.
        if (const QWidget* modal = QApplication::activeModalWidget(); modal && modal != &m_blocked) {
            const auto* widget = qobject_cast<const QWidget*>(watched);
            if ((widget && widget->window() == modal) || watched == modal->windowHandle()) {
                return false;
            }
        }
        // Only input is swallowed. Paint, timer and close events pass, and CloseRequestArrived
        // depends on the close getting through.
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
        case QEvent::TabletMove:
            return true;
        default:
            return false;
        }
    }

private:
    const QWidget& m_blocked;
};

// Down in the host edit lists the recent servers that match what it holds (all of them when it is empty).
class TRecentServersKey : public QObject
{
public:
    // The edit is the parent and deletes this object; the completer is only borrowed and must live
    // as long as keys can reach the edit.
    TRecentServersKey(QLineEdit* edit, QCompleter* completer) : QObject(edit), m_edit(edit), m_completer(completer)
    {
        edit->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        const auto* key = static_cast<QKeyEvent*>(event);
        // Once the popup is open, Down has to reach it to move through the list, so only a plain
        // Down with the popup closed is taken over.
        if (key->key() != Qt::Key_Down || key->modifiers() != Qt::NoModifier || m_completer->popup()->isVisible()) {
            return false;
        }
        // The completer follows typing but not a text set by the program, so the prefix is brought
        // up to date here. An empty prefix matches all items.
        m_completer->setCompletionPrefix(m_edit->text());
        if (m_completer->completionCount() > 0) {
            m_completer->complete();
        }
        // Down is used up even when nothing matches.
        return true;
    }

private:
    QLineEdit* m_edit;
    QCompleter* m_completer;
};

// Access keys (one window-wide set, and one per menu), tooltips and descriptions. A label's access key goes to the
// field it names (its buddy), which a screen reader then reads by the label's text.
struct THabit
{
    // Must be a QAction or a QWidget: ApplyHabits treats whatever is not an action as a widget.
    QObject* Control;
    const char* Caption; // with the access key's "&"; nullptr keeps the caption
    const char* Hint;    // tooltip of a button, description of any control; nullptr for none
};

// Picks the setter by the control's run-time class, so one table can hold actions, menus, labels,
// buttons and fields. A caption given for another kind of widget, such as an edit, is ignored,
// while its hint still becomes the accessible description.
void ApplyHabits(std::initializer_list<THabit> habits)
{
    for (const THabit& habit : habits) {
        if (auto* action = qobject_cast<QAction*>(habit.Control)) {
            if (habit.Caption) {
                action->setText(FromUtf8(habit.Caption));
            }
            if (habit.Hint) {
                action->setToolTip(FromUtf8(habit.Hint));
            }
            continue;
        }
        auto* widget = qobject_cast<QWidget*>(habit.Control);
        if (auto* menu = qobject_cast<QMenu*>(widget); menu && habit.Caption) {
            menu->setTitle(FromUtf8(habit.Caption));
        } else if (auto* label = qobject_cast<QLabel*>(widget); label && habit.Caption) {
            label->setText(FromUtf8(habit.Caption));
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget); button && habit.Caption) {
            button->setText(FromUtf8(habit.Caption));
        }
        if (habit.Hint) {
            widget->setAccessibleDescription(FromUtf8(habit.Hint));
            if (qobject_cast<QAbstractButton*>(widget)) {
                widget->setToolTip(FromUtf8(habit.Hint));
            }
        }
    }
}

void SetUpHabits(TClientMainForm& form)
{
    // A label's "&" letter moves the focus only if the label has a buddy; without these links the
    // keys for the fields and lists would do nothing.
    form.Label4->setBuddy(form.Edit2);
    form.Label3->setBuddy(form.Edit1);
    form.Label1->setBuddy(form.ListView1);
    form.Label2->setBuddy(form.ListView2);
    // A list's name does not follow its label for a screen reader: it is its own.
    form.ListView1->setAccessibleName(FromUtf8("Активные соединения"));
    form.ListView2->setAccessibleName(FromUtf8("Пользователи системы"));

    // Passing the form as context ends the connection with the form, so the captured reference is
    // not used after it is gone. exec() blocks until the dialog closes, which lets it live on the
    // stack.
    QObject::connect(form.miCertificates, &QAction::triggered, &form, [&form] {
        TCertificatesForm dialog(SettingsKey, &form);
        dialog.exec();
    });
    QObject::connect(form.miHelpPage, &QAction::triggered, &form, [&form] { ShowHelpPage(form); });

    // A new caption needs a letter still free in its set, because Qt does not click a button whose
    // letter is ambiguous. Each popup menu is a set of its own, so "&Удалить" can stand on a
    // button and in a menu. The letter of miRefresh must be free in both popup menus.
    ApplyHabits({
        // The window: buttons, the check box and the labels of the fields and lists, and the menu bar.
        {form.Button1, "&Вход", "Войти на сервер, указанный в полях «Хост» и «Порт»"},
        {form.Button2, "В&ыход", "Завершить сеанс на сервере"},
        {form.Button3, "&Остановить", "Остановить выбранные сеансы (Delete)"},
        {form.Button4, "Об&новить", "Получить оба списка с сервера заново (F5)"},
        {form.Button5, "&Изменить", "Изменить выбранного пользователя (Enter)"},
        {form.Button6, "&Добавить", "Добавить пользователя (Ins)"},
        {form.Button7, "&Удалить", "Удалить выбранных пользователей (Delete)"},
        {form.CheckBox1, "&TLS", "Соединяться с сервером по TLS (укажите порт TLS сервера)"},
        {form.Label4, "&Хост", nullptr},
        {form.Label3, "По&рт", nullptr},
        // The list titles' ("&Активные соединения", "По&льзователи системы") are in the form file: the titles
        // change with the filter.
        {form.Edit2, nullptr, "Имя или адрес сервера"},
        {form.Edit1, nullptr, "TCP-порт сервера"},
        {form.ListView1, nullptr, "Сеансы на сервере: номер, сессия, имя, права, время входа, веб, компьютер"},
        {form.ListView2, nullptr, "Пользователи сервера: номер, имя, права"},
        {form.miHelp, "&Помощь", nullptr},
        // "Помощь".
        {form.miAbout, "&О программе", nullptr},
        // The sessions' popup menu, then the users' (miRefresh is in both).
        {form.imKillUser, "&Остановить", nullptr},
        {form.miRefresh, "О&бновить", nullptr},
        {form.miFind1, "&Найти", nullptr},
        {form.miCopy1, "&Копировать", nullptr},
        {form.miSelectAll1, "&Выделить все", nullptr},
        {form.miSaveCsv1, "&Сохранить как CSV…", nullptr},
        {form.miEdit, "&Изменить", nullptr},
        {form.miAdd, "&Добавить", nullptr},
        {form.miDelete, "&Удалить", nullptr},
        {form.miFind2, "&Найти", nullptr},
        {form.miCopy2, "&Копировать", nullptr},
        {form.miSelectAll2, "&Выделить все", nullptr},
        {form.miSaveCsv2, "&Сохранить как CSV…", nullptr},
    });
}

// Finds a label by the name SetUpStatusBar gave it; the callers count on a result, so a name has
// to be changed in all these places together.
QLabel* StatusLabel(const TClientMainForm& form, const char* name)
{
    return form.findChild<QLabel*>(QLatin1String(name));
}

// Shows the globals Host, Port and Tls, not the contents of the edits, so they must be up to date
// before the call.
void ShowStatusServer(TClientMainForm& form)
{
    StatusLabel(form, "StatusServer")->setText(FromUtf8("Сервер: %1").arg(FromCp1251(HostPortKey(Host, Port))));
    StatusLabel(form, "StatusTls")->setText(Tls ? FromUtf8("TLS") : FromUtf8("без TLS"));
}

void SetUpStatusBar(TClientMainForm& form)
{
    QStatusBar* bar = form.statusBar();
    bar->setObjectName(QStringLiteral("StatusBar1"));
    bar->setFont(DesignFont());
    // The order here is the order on the bar from left to right.
    for (const char* name :
         {"StatusServer", "StatusTls", "StatusUser", "StatusSessions", "StatusUsers", "StatusRefreshed"}) {
        auto* label = new QLabel(bar);
        label->setObjectName(QLatin1String(name));
        label->setFont(DesignFont());
        bar->addWidget(label);
    }
    // Qt runs the slots of a signal in the order they were connected, and ShowStatusServer reads
    // the globals. A change therefore shows at once only if it has been copied into Host, Port or
    // Tls before these slots run.
    QObject::connect(form.Edit1, &QLineEdit::textChanged, &form, [&form] { ShowStatusServer(form); });
    QObject::connect(form.Edit2, &QLineEdit::textChanged, &form, [&form] { ShowStatusServer(form); });
    QObject::connect(form.CheckBox1, &QCheckBox::toggled, &form, [&form] { ShowStatusServer(form); });
    // The label is the context, so the connection ends with it. The lambda copies label and what,
    // because the loop's variables are gone when the signal arrives. With 2 of 4 users shown the
    // label reads "Пользователи: 2 из 4".
    for (TListView* list : {form.ListView1, form.ListView2}) {
        QLabel* label = StatusLabel(form, list == form.ListView1 ? "StatusSessions" : "StatusUsers");
        const QString what = list == form.ListView1 ? FromUtf8("Сеансы") : FromUtf8("Пользователи");
        QObject::connect(list, &TListView::ShownChanged, label, [label, what](int shown, int total, bool) {
            label->setText(FromUtf8("%1: %2 из %3").arg(what).arg(shown).arg(total));
        });
    }
    ShowStatusServer(form);
    // The empty name starts the bar in its logged-out state, with the counts and the refresh time
    // hidden.
    ShowStatusLogin(form, {});
    // The designed client area stays as it is, above the bar.
    form.resize(form.width(), form.height() + bar->sizeHint().height());
}

// Names a file can take: letters, digits, "-", "." and "_"; anything else becomes "_".
QString FileNamePart(const QString& text)
{
    // Letters of any alphabet are kept. "srv-01.office.local" stays as it is, while "::1" becomes
    // "__1", since a colon is not allowed in file names everywhere.
    QString part;
    for (const QChar c : text) {
        part += c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('.') ? c : QLatin1Char('_');
    }
    return part;
}

} // namespace

// To be called once for a form: a second call would add another F10 shortcut, completer and set of
// status labels under the same names.
void SetUpMainForm(TClientMainForm& form)
{
    // As on Windows, Enter on a focused push button clicks it (Qt leaves that to dialogs' default buttons).
    for (QPushButton* button : form.findChildren<QPushButton*>()) {
        button->setAutoDefault(true);
    }

    // Activates the first item of the menu bar for the whole window; an empty bar is left alone.
    auto* menuKey = new QShortcut(QKeySequence(Qt::Key_F10), &form);
    menuKey->setObjectName(QStringLiteral("MenuBarKey"));
    QObject::connect(menuKey, &QShortcut::activated, &form, [&form] {
        const QList<QAction*> items = form.MainMenu1->actions();
        if (!items.isEmpty()) {
            form.MainMenu1->setActiveAction(items.first());
        }
    });

    // RestoreWindowState applies the same two minimums when it divides the splitter's height, so
    // the two places belong together.
    form.Panel2->setMinimumHeight(SessionsPartMinimum);
    form.Panel3->setMinimumHeight(UsersPartMinimum);
    form.centralWidget()->setMinimumSize(MainFormMinimumClient);

    auto* completer = new QCompleter(&form);
    completer->setObjectName(QStringLiteral("RecentServers"));
    auto* model = new QStandardItemModel(completer);
    FillCompleter(*model, LoadRecentServers());
    completer->setModel(model);
    // Matching and insertion use the bare host, while the popup shows the item's display text:
    // typing "loc" offers "localhost:8891" and puts "localhost" into the edit.
    completer->setCompletionRole(HostRole);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    form.Edit2->setCompleter(completer);
    new TRecentServersKey(form.Edit2, completer);
    // The overload with an index is chosen over the one with a text because the index leads to the
    // port and the TLS flag too, so one choice fills all three fields.
    QObject::connect(completer, qOverload<const QModelIndex&>(&QCompleter::activated), &form,
                     [&form](const QModelIndex& index) {
                         form.Edit2->setText(index.data(HostRole).toString());
                         form.Edit1->setText(QString::number(index.data(PortRole).toInt()));
                         form.CheckBox1->setChecked(index.data(TlsRole).toBool());
                     });

    SetUpHabits(form);
    SetUpStatusBar(form);
}

// Reads the numbered slots in order, which is newest first as RememberServer writes them. A slot
// that is missing, does not parse or repeats an earlier server is passed over, so the result can
// be shorter than the number of slots. An exception ends the loop, and the servers collected until
// then are returned.
std::vector<TServerAddress> LoadRecentServers()
{
    std::vector<TServerAddress> servers;
    try {
        TRegistry registry;
        if (!registry.OpenKey(SettingsKey, true)) {
            return servers;
        }
        for (int i = 0; i < RecentServersKept; ++i) {
            TServerAddress server;
            if (registry.ValueExists(RecentServerValue(i)) &&
                ParseServer(registry.ReadString(RecentServerValue(i)), server) &&
                std::none_of(servers.begin(), servers.end(),
                             [&](const TServerAddress& kept) { return kept.SameServer(server); })) {
                server.Tls = registry.ReadString(RecentServerTlsValue(i)) == "1";
                servers.push_back(server);
            }
        }
    } catch (const Exception&) {
        // A value of another type: no recent servers rather than no start.
    }
    return servers;
}

// Moves the server to the front and drops its older entry, so nothing repeats: with alpha, beta
// and gamma kept, remembering gamma gives gamma, alpha, beta. A new server on a full list pushes
// out the last one.
void RememberServer(const TServerAddress& server)
{
    std::vector<TServerAddress> servers = LoadRecentServers();
    std::erase_if(servers, [&](const TServerAddress& kept) { return kept.SameServer(server); });
    servers.insert(servers.begin(), server);
    if (servers.size() > RecentServersKept) {
        servers.resize(RecentServersKept);
    }
    try {
        TRegistry registry;
        if (registry.OpenKey(SettingsKey, true)) {
            // Visits the unused slots as well, so that entries of a longer earlier list do not
            // come back on the next load.
            for (int i = 0; i < RecentServersKept; ++i) {
                const bool kept = i < static_cast<int>(servers.size());
                if (kept) {
                    registry.WriteString(RecentServerValue(i), servers[i].Host + ":" + IntToStr(servers[i].Port));
                } else if (registry.ValueExists(RecentServerValue(i))) {
                    registry.DeleteValue(RecentServerValue(i));
                }
                // A missing TLS value stands for off. As servers move between slots, an old "1"
                // has to be deleted, or it would turn TLS on for whichever server now holds that
                // slot.
                if (kept && servers[i].Tls) {
                    registry.WriteString(RecentServerTlsValue(i), "1");
                } else if (registry.ValueExists(RecentServerTlsValue(i))) {
                    registry.DeleteValue(RecentServerTlsValue(i));
                }
            }
        }
    } catch (const Exception&) {
        // The list stays as it was.
    }
    // Done even if the store refused the list, so the open window still offers the server during
    // this run.
    if (ClientMainForm) {
        if (QStandardItemModel* model = CompleterModel(*ClientMainForm)) {
            FillCompleter(*model, servers);
        }
    }
}

// Meant for the middle of a long operation: it handles the pending events and returns true if the
// window was visible before and is not any more. Timers and other pending work run too, so the
// caller must expect its state to have changed across the call.
bool CloseRequestArrived(QWidget& window)
{
    if (!window.isVisible()) {
        return false; // never shown (tests drive hidden windows): nothing to close
    }
    // Qt counts a window manager's close request as user input, so it is delivered with the rest; the clicks and
    // keys given to the blocked window are dropped, as it did not react to them.
    const TInputDrop drop(window);
    QCoreApplication::processEvents();
    return !window.isVisible();
}

void RestoreWindowState(TClientMainForm& form)
{
    try {
        TRegistry registry;
        registry.RootKey = TRootKey::HKEY_CURRENT_USER;
        if (!registry.OpenKey(WindowStateKey, false)) {
            return;
        }
        const int width = ReadNumber(registry, ClientValue::Width);
        const int height = ReadNumber(registry, ClientValue::Height);
        // Both numbers are needed; one alone changes nothing. Each is raised to the layout's
        // minimum, so a kept width of 200 with a minimum of 600 gives 600.
        if (width > 0 && height > 0) {
            const QSize least = form.minimumSizeHint();
            form.resize(std::max(width, least.width()), std::max(height, least.height()));
        }
        const int sessions = ReadNumber(registry, ClientValue::Splitter);
        if (sessions > 0) {
            // The sessions' part gets its kept height and the users' part the rest. With a
            // splitter 500 high, a handle of 5 and 300 kept, the parts are 300 and 195, provided
            // neither is below its minimum. If the minimums push the sum above the total, setSizes
            // scales the parts to the space there is.
            const int total = form.Splitter1->height() - form.Splitter1->handleWidth();
            const int kept = std::max(sessions, SessionsPartMinimum);
            form.Splitter1->setSizes({kept, std::max(total - kept, UsersPartMinimum)});
        }
        // Each part takes effect as soon as it is read, so an exception here leaves the size and
        // the splitter already restored.
        SetColumnWidths(*form.ListView1, registry.ReadString(ClientValue::Columns1));
        SetColumnWidths(*form.ListView2, registry.ReadString(ClientValue::Columns2));
    } catch (const Exception&) {
        // Kept state of another type: the design sizes stay.
    }
}

void SaveWindowState(const TClientMainForm& form)
{
    try {
        TRegistry registry;
        registry.RootKey = TRootKey::HKEY_CURRENT_USER;
        if (!registry.OpenKey(WindowStateKey, true)) {
            return;
        }
        // Width and height exclude the window frame, which matches the resize() in
        // RestoreWindowState.
        registry.WriteString(ClientValue::Width, IntToStr(form.width()));
        registry.WriteString(ClientValue::Height, IntToStr(form.height()));
        // The first part is enough, as the second follows from the total height. An empty list of
        // sizes gives 0, which RestoreWindowState ignores.
        registry.WriteString(ClientValue::Splitter, IntToStr(form.Splitter1->sizes().value(0)));
        registry.WriteString(ClientValue::Columns1, ColumnWidths(*form.ListView1));
        registry.WriteString(ClientValue::Columns2, ColumnWidths(*form.ListView2));
    } catch (const Exception&) {
        // The state is lost; the design sizes come back next time.
    }
}

// An empty name means logged out. The refresh time is cleared in both cases, so
// ShowStatusRefreshed has to come after this call for its time to stay.
void ShowStatusLogin(TClientMainForm& form, const std::string& userName)
{
    const bool loggedIn = !userName.empty();
    ShowStatusServer(form);
    StatusLabel(form, "StatusUser")
        ->setText(loggedIn ? FromUtf8("Пользователь: %1").arg(FromCp1251(userName)) : FromUtf8("Вход не выполнен"));
    for (const char* name : {"StatusSessions", "StatusUsers", "StatusRefreshed"}) {
        StatusLabel(form, name)->setVisible(loggedIn);
    }
    StatusLabel(form, "StatusRefreshed")->clear();
}

// Sets the text only; the label becomes visible through ShowStatusLogin with a user name.
void ShowStatusRefreshed(TClientMainForm& form)
{
    StatusLabel(form, "StatusRefreshed")
        ->setText(FromUtf8("Обновлено в %1").arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))));
}

// The page is not modal, and closing merely hides it, since it is not set to be deleted on close.
// A later call shows the same dialog again, with the text and file paths of the first call. The
// form owns it.
void ShowHelpPage(TClientMainForm& form)
{
    if (auto* open = form.findChild<QDialog*>(QStringLiteral("HelpForm"))) {
        open->show();
        open->raise();
        open->activateWindow();
        return;
    }
    auto* help = new QDialog(&form, Qt::Window);
    help->setObjectName(QStringLiteral("HelpForm"));
    help->setWindowTitle(FromUtf8("Справка"));
    help->setFont(DesignFont());
    auto* text = new QTextBrowser(help);
    text->setObjectName(QStringLiteral("HelpText"));
    text->setOpenLinks(false);
    // The files as the user knows them: the home folder as "~".
    auto shown = [](QSettings::Scope scope) {
        // The QSettings object is made just to ask for its file name, so the page follows the
        // paths set with QSettings::setPath at this moment.
        QString file =
            QSettings(QSettings::IniFormat, scope, QStringLiteral("Kolvane"), QStringLiteral("KolvaneClient"))
                .fileName();
        const QString home = QDir::homePath();
        // The slash keeps a sibling folder from being shortened: with the home "/home/user",
        // "/home/user/x.ini" becomes "~/x.ini" and "/home/user2/x.ini" stays.
        if (file.startsWith(home + QLatin1Char('/'))) {
            file = QLatin1Char('~') + file.mid(home.size());
        }
        return QDir::toNativeSeparators(file);
    };
    const QString machine = shown(QSettings::SystemScope);
    const QString user = shown(QSettings::UserScope);
    struct TKey
    {
        const char* Key;
        const char* What;
    };
    QString rows;
    for (const TKey& key : {
             TKey{"Alt+буква", "кнопка или пункт меню с этой подчёркнутой буквой; у подписи поля — переход в поле"},
             TKey{"Enter", "нажать кнопку с фокусом; в списке пользователей — изменить выбранного"},
             TKey{"Ins", "добавить пользователя (в списке пользователей)"},
             TKey{"Delete", "остановить выбранные сеансы или удалить выбранных пользователей"},
             TKey{"F5", "обновить оба списка"},
             TKey{"Ctrl+F", "найти в списке: строки с введённым текстом; Esc закрывает поиск"},
             TKey{"Ctrl+A, Ctrl+C", "выделить все строки списка; копировать выделенные как текст"},
             TKey{"Home, End", "первая и последняя строка списка (с Shift — выделить до неё)"},
             TKey{"Tab, Shift+Tab", "следующее и предыдущее поле"},
             TKey{"F10", "меню окна"},
             TKey{"F1", "эта справка"},
         }) {
        // The texts go into the page as HTML without escaping, so a literal "<" or "&" in the
        // table above must be written as an entity.
        rows += FromUtf8("<tr><td><b>%1</b></td><td>%2</td></tr>").arg(FromUtf8(key.Key), FromUtf8(key.What));
    }
    // One arg() call fills all the places, so a "%1" inside a path is not taken for a placeholder.
    // The paths are escaped, but rows is not, as it is already HTML.
    text->setHtml(
        FromUtf8(
            "<h3>Клавиши</h3><table cellspacing=\"0\" cellpadding=\"3\">%1</table>"
            "<h3>Где хранятся настройки</h3>"
            "<p>Хост, порт, флажок «TLS» и последние серверы: %2 "
            "(если этот файл закрыт для записи — ваша копия в %3).</p>"
            "<p>Размеры окна и столбцов, выбор автообновления, доверенные сертификаты серверов и папка для CSV — ваши "
            "собственные: %3.</p>"
            "<p>Доверенные сертификаты можно посмотреть и забыть: меню «Сервис», "
            "«Доверенные сертификаты…».</p>")
            .arg(rows, machine.toHtmlEscaped(), user.toHtmlEscaped()));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, help);
    buttons->button(QDialogButtonBox::Close)->setText(FromUtf8("Закрыть"));
    // The standard Close button has the reject role, so its click arrives as rejected.
    QObject::connect(buttons, &QDialogButtonBox::rejected, help, &QDialog::close);
    auto* layout = new QVBoxLayout(help);
    layout->addWidget(text);
    layout->addWidget(buttons);
    help->resize(540, 500);
    help->show();
}

// Asks for a file name and writes no file itself. Returns an empty string if the user cancels, and
// the kept folder then stays as it was.
QString AskCsvFile(QWidget* parent, const QString& what)
{
    QString folder;
    try {
        TRegistry registry;
        registry.RootKey = TRootKey::HKEY_CURRENT_USER;
        if (registry.OpenKey(FilesKey, false)) {
            folder = FromCp1251(registry.ReadString(ClientValue::CsvFolder));
        }
    } catch (const Exception&) {
        // A value of another type: the current folder.
    }
    // A kept folder may have been removed or renamed since, so it is checked before use.
    if (folder.isEmpty() || !QDir(folder).exists()) {
        folder = QDir::currentPath();
    }
    // The host goes through FileNamePart, so "::1" appears in the name as "__1". The date has the
    // year first, which makes names for the same host sort by day.
    const QString name =
        FromUtf8("%1-%2-%3.csv")
            .arg(what, FileNamePart(FromCp1251(Host)), QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    const QString path =
        QFileDialog::getSaveFileName(parent, FromUtf8("Сохранить как CSV"), QDir(folder).filePath(name),
                                     FromUtf8("Файлы CSV (*.csv);;Все файлы (*)"));
    if (path.isEmpty()) {
        return path;
    }
    try {
        TRegistry registry;
        registry.RootKey = TRootKey::HKEY_CURRENT_USER;
        if (registry.OpenKey(FilesKey, true)) {
            // The absolute folder is kept, so it does not depend on the working directory of the
            // next run.
            registry.WriteString(ClientValue::CsvFolder, ToCp1251(QFileInfo(path).absolutePath()));
        }
    } catch (const Exception&) {
        // The folder is not kept; the next dialog starts in the current one.
    }
    return path;
}

// Returns false if Qt's translations folder has no Russian qtbase file; Qt's own texts then stay
// as they were. Installing does not hand over ownership, so the translator is a child of app and
// lives as long as it is in use.
bool InstallQtTranslations(QApplication& app)
{
    // The window speaks Russian whatever the system's language: so do Qt's own dialogs.
    auto* translator = new QTranslator(&app);
    if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    return true;
}
