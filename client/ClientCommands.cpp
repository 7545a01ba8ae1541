// The main window's commands (TClientMainForm, ClientMainUnit.h): the exchanges each one runs, the questions it
// asks, the runs of several requests with their progress, and what the window shows of failures.
#include "client/AboutUnit.h"
#include "client/AuthorizationUnit.h"
#include "client/CertificatesUnit.h"
#include "client/ClientMainUnit.h"
#include "client/ClientWindow.h"
#include "client/SessionRows.h"
#include "platform/Cp1251.h"
#include "platform/SysUtils.h"
#include "platform/gui/Dialogs.h"
#include "platform/gui/Forms.h"
#include "platform/gui/GuiText.h"
#include "protocol/RecordTexts.h"

#include <exception>
#include <functional>
#include <optional>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSaveFile>
#include <QTimer>

namespace {

// An exchange leaves texts and reply bytes (a replaced list's, the reply's) behind in the middle of the general heap,
// whose pages the heap does not give back by itself. Once the window is idle again they go back to the system; that
// costs milliseconds after a long list, so it waits until nothing else does.
void ReleaseMemoryWhenIdle()
{
    static bool queued = false;
    if (queued) {
        return;
    }
    queued = true;
    QTimer::singleShot(0, [] {
        queued = false;
#if defined(__GLIBC__)
        ::malloc_trim(0);
#endif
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
