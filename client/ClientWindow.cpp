#include "client/ClientWindow.h"

#include "client/ClientMainUnit.h"
#include "platform/SysUtils.h"
#include "platform/gui/GuiText.h"
#include "platform/gui/Registry.h"

#include <algorithm>

#include <QAbstractItemView>
#include <QApplication>
#include <QCompleter>
#include <QCoreApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QStandardItemModel>
#include <QWindow>

namespace {

constexpr int HostRole = Qt::UserRole;
constexpr int PortRole = Qt::UserRole + 1;

std::string RecentName(int index)
{
    return "Recent" + IntToStr(index + 1);
}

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

void FillCompleter(QStandardItemModel& model, const std::vector<TServerAddress>& servers)
{
    model.clear();
    for (const TServerAddress& server : servers) {
        const QString host = FromCp1251(server.Host);
        auto* item = new QStandardItem(host + QLatin1Char(':') + QString::number(server.Port));
        item->setData(host, HostRole);
        item->setData(server.Port, PortRole);
        item->setEditable(false);
        model.appendRow(item);
    }
}

QStandardItemModel* CompleterModel(const TClientMainForm& form)
{
    QCompleter* completer = form.Edit2->completer();
    return completer ? qobject_cast<QStandardItemModel*>(completer->model()) : nullptr;
}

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
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~TInputDrop() override { QCoreApplication::instance()->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (const QWidget* modal = QApplication::activeModalWidget(); modal && modal != &m_blocked) {
            const auto* widget = qobject_cast<const QWidget*>(watched);
            if ((widget && widget->window() == modal) || watched == modal->windowHandle()) {
                return false;
            }
        }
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
        if (key->key() != Qt::Key_Down || key->modifiers() != Qt::NoModifier || m_completer->popup()->isVisible()) {
            return false;
        }
        m_completer->setCompletionPrefix(m_edit->text());
        if (m_completer->completionCount() > 0) {
            m_completer->complete();
        }
        return true;
    }

private:
    QLineEdit* m_edit;
    QCompleter* m_completer;
};

} // namespace

void SetUpMainForm(TClientMainForm& form)
{
    // As on Windows, Enter on a focused push button clicks it (Qt leaves that to dialogs' default buttons).
    for (QPushButton* button : form.findChildren<QPushButton*>()) {
        button->setAutoDefault(true);
    }

    auto* menuKey = new QShortcut(QKeySequence(Qt::Key_F10), &form);
    menuKey->setObjectName(QStringLiteral("MenuBarKey"));
    QObject::connect(menuKey, &QShortcut::activated, &form, [&form] {
        const QList<QAction*> items = form.MainMenu1->actions();
        if (!items.isEmpty()) {
            form.MainMenu1->setActiveAction(items.first());
        }
    });

    form.Panel2->setMinimumHeight(SessionsPartMinimum);
    form.Panel3->setMinimumHeight(UsersPartMinimum);
    form.centralWidget()->setMinimumSize(MainFormMinimumClient);

    auto* completer = new QCompleter(&form);
    completer->setObjectName(QStringLiteral("RecentServers"));
    auto* model = new QStandardItemModel(completer);
    FillCompleter(*model, LoadRecentServers());
    completer->setModel(model);
    completer->setCompletionRole(HostRole);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    form.Edit2->setCompleter(completer);
    new TRecentServersKey(form.Edit2, completer);
    QObject::connect(completer, qOverload<const QModelIndex&>(&QCompleter::activated), &form,
                     [&form](const QModelIndex& index) {
                         form.Edit2->setText(index.data(HostRole).toString());
                         form.Edit1->setText(QString::number(index.data(PortRole).toInt()));
                     });
}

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
            if (registry.ValueExists(RecentName(i)) && ParseServer(registry.ReadString(RecentName(i)), server) &&
                std::find(servers.begin(), servers.end(), server) == servers.end()) {
                servers.push_back(server);
            }
        }
    } catch (const Exception&) {
        // A value of another type: no recent servers rather than no start.
    }
    return servers;
}

void RememberServer(const TServerAddress& server)
{
    std::vector<TServerAddress> servers = LoadRecentServers();
    std::erase(servers, server);
    servers.insert(servers.begin(), server);
    if (servers.size() > RecentServersKept) {
        servers.resize(RecentServersKept);
    }
    try {
        TRegistry registry;
        if (registry.OpenKey(SettingsKey, true)) {
            for (int i = 0; i < RecentServersKept; ++i) {
                if (i < static_cast<int>(servers.size())) {
                    registry.WriteString(RecentName(i), servers[i].Host + ":" + IntToStr(servers[i].Port));
                } else if (registry.ValueExists(RecentName(i))) {
                    registry.DeleteValue(RecentName(i));
                }
            }
        }
    } catch (const Exception&) {
        // The list stays as it was.
    }
    if (ClientMainForm) {
        if (QStandardItemModel* model = CompleterModel(*ClientMainForm)) {
            FillCompleter(*model, servers);
        }
    }
}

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
        const int width = ReadNumber(registry, "Width");
        const int height = ReadNumber(registry, "Height");
        if (width > 0 && height > 0) {
            const QSize least = form.minimumSizeHint();
            form.resize(std::max(width, least.width()), std::max(height, least.height()));
        }
        const int sessions = ReadNumber(registry, "Splitter");
        if (sessions > 0) {
            const int total = form.Splitter1->height() - form.Splitter1->handleWidth();
            const int kept = std::max(sessions, SessionsPartMinimum);
            form.Splitter1->setSizes({kept, std::max(total - kept, UsersPartMinimum)});
        }
        SetColumnWidths(*form.ListView1, registry.ReadString("Columns1"));
        SetColumnWidths(*form.ListView2, registry.ReadString("Columns2"));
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
        registry.WriteString("Width", IntToStr(form.width()));
        registry.WriteString("Height", IntToStr(form.height()));
        registry.WriteString("Splitter", IntToStr(form.Splitter1->sizes().value(0)));
        registry.WriteString("Columns1", ColumnWidths(*form.ListView1));
        registry.WriteString("Columns2", ColumnWidths(*form.ListView2));
    } catch (const Exception&) {
        // The state is lost; the design sizes come back next time.
    }
}
