// Client rows, offscreen: the window's lists filled by the broker from 100,000-record replies until painted,
// against two bare QTableViews over a minimal model of the same strings; and the client's peak resident memory
// after a 100,000-user and 100,000-session refresh, against the same client idle and logged out.
#include "bench/BenchData.h"
#include "bench/BenchTable.h"
#include "client/ClientMainUnit.h"
#include "platform/gui/GuiText.h"
#include "tests/support/LoopbackPeer.h"
#include "protocol/SendPacketUnit.h"

#include <array>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <QAbstractTableModel>
#include <QApplication>
#include <QSettings>
#include <QSplitter>
#include <QTableView>
#include <QTemporaryDir>
#include <QVBoxLayout>

extern char** environ;

namespace {

// The settings store of the window points at a folder of the bench's own, never at the machine's.
QApplication& Application()
{
    static int argc = 1;
    static char name[] = "kolvane_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        auto* created = new QApplication(argc, argv); // lives until the process ends
        static QTemporaryDir settings;
        QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, settings.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings.path());
        InitClientApplication(*created);
        return created;
    }();
    return *app;
}

void PaintNow(QWidget& window)
{
    QApplication::processEvents();
    window.repaint();
}

struct TReplies
{
    TReplies() : Sessions(MakeActiveUserReply()), Users(MakeRegUserReply()) {}
    std::unique_ptr<TActiveUserPacket> Sessions;
    std::unique_ptr<TRegUserPacket> Users;
};

const TReplies& Replies()
{
    static const TReplies replies;
    return replies;
}

void WindowListFill(benchmark::State& state)
{
    Application();
    RegisterPacketClasses();
    TClientMainForm form;
    form.resize(800, 600);
    form.show();
    PaintNow(form);
    const TReplies& replies = Replies();
    for (auto _ : state) {
        form.Broker->DoActiveUsers(*replies.Sessions);
        form.Broker->DoRegUsers(*replies.Users);
        PaintNow(form);
    }
}

// The least a table needs: rows of ready strings.
template <std::size_t Columns> class TMinimalModel : public QAbstractTableModel
{
public:
    using TRow = std::array<QString, Columns>;

    void SetRows(std::vector<TRow> rows)
    {
        beginResetModel();
        m_rows = std::move(rows);
        endResetModel();
    }
    int rowCount(const QModelIndex& parent) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
    }
    int columnCount(const QModelIndex& parent) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(Columns);
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::DisplayRole || !index.isValid()) {
            return {};
        }
        return m_rows[static_cast<std::size_t>(index.row())][static_cast<std::size_t>(index.column())];
    }

private:
    std::vector<TRow> m_rows;
};

QString ClockText(std::int32_t time)
{
    const std::int32_t ms = time % 86400000;
    return QString::asprintf("%02d:%02d:%02d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60);
}

void BareTableViews(benchmark::State& state)
{
    Application();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* splitter = new QSplitter(Qt::Vertical, &window);
    layout->addWidget(splitter);
    TMinimalModel<7> sessionsModel;
    TMinimalModel<3> usersModel;
    auto* sessionsView = new QTableView(splitter);
    auto* usersView = new QTableView(splitter);
    sessionsView->setModel(&sessionsModel);
    usersView->setModel(&usersModel);
    window.resize(800, 600);
    window.show();
    PaintNow(window);
    const QString yes = FromUtf8("Да");
    const QString no = FromUtf8("Нет");
    const QString admin = QStringLiteral("Admin");
    const QString user = QStringLiteral("User");
    const TReplies& replies = Replies();
    for (auto _ : state) {
        std::vector<TMinimalModel<7>::TRow> sessions;
        sessions.reserve(static_cast<std::size_t>(replies.Sessions->Users.Count()));
        for (int i = 0; i < replies.Sessions->Users.Count(); ++i) {
            const TActiveUser* u = replies.Sessions->Users.Items(i);
            sessions.push_back({QString::number(i + 1), FromCp1251(u->Session), FromCp1251(u->Name),
                                u->Admin ? admin : user, ClockText(u->Time), u->Web ? yes : no,
                                FromCp1251(u->Computer)});
        }
        sessionsModel.SetRows(std::move(sessions));
        std::vector<TMinimalModel<3>::TRow> users;
        users.reserve(static_cast<std::size_t>(replies.Users->Users.Count()));
        for (int i = 0; i < replies.Users->Users.Count(); ++i) {
            const TRegUser* u = replies.Users->Users.Items(i);
            users.push_back({QString::number(u->ID), FromCp1251(u->Name), u->Admin ? admin : user});
        }
        usersModel.SetRows(std::move(users));
        PaintNow(window);
    }
}

// Runs this program again as the client whose memory is measured; returns its peak resident set in MiB.
double ChildPeakMiB(const std::vector<std::string>& arguments)
{
    std::vector<std::string> all = {"/proc/self/exe"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return std::nan("");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    while (rc == 0 && (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nan("");
    }
    return std::atof(out.c_str());
}

void ClientPeakMemory(benchmark::State& state)
{
    RegisterPacketClasses();
    TLoopbackPeer sessionsPeer(FrameOf(ScrambledBody(*Replies().Sessions)));
    TLoopbackPeer usersPeer(FrameOf(ScrambledBody(*Replies().Users)));
    double refreshed = 0;
    double idle = 0;
    for (auto _ : state) {
        idle = ChildPeakMiB({"--kolvane_client_memory=idle"});
        refreshed = ChildPeakMiB(
            {"--kolvane_client_memory=refresh", std::to_string(sessionsPeer.Port()), std::to_string(usersPeer.Port())});
    }
    if (std::isnan(idle) || std::isnan(refreshed)) {
        state.SkipWithError("the measured client did not run");
        return;
    }
    state.counters["measured_mib"] = refreshed;
    state.counters["peer_mib"] = idle;
}

} // namespace

// The measured client: the main window shown and painted, then (for "refresh") the two list replies fetched with
// SendPacket from the parent's peers and shown; prints the peak resident set in MiB.
int ClientMemoryMain(int argc, char** argv)
{
    Application();
    RegisterPacketClasses();
    TClientMainForm form;
    form.resize(800, 600);
    form.show();
    PaintNow(form);
    if (argc >= 4 && std::strcmp(argv[1], "--kolvane_client_memory=refresh") == 0) {
        form.ClientSocket.Host = "127.0.0.1";
        form.ClientSocket.Port = std::atoi(argv[2]);
        SendPacket(form.ClientSocket, *form.Broker, std::make_unique<TActiveUserPacket>());
        form.ClientSocket.Port = std::atoi(argv[3]);
        SendPacket(form.ClientSocket, *form.Broker, std::make_unique<TRegUserPacket>());
        PaintNow(form);
    }
    // VmHWM, not getrusage: the rusage maximum carries the parent's size over the exec that started this one.
    double peakKiB = std::nan("");
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, "VmHWM:", 6) == 0) {
                peakKiB = std::atof(line + 6);
            }
        }
        std::fclose(status);
    }
    std::printf("%.1f\n", peakKiB / 1024.0);
    std::fflush(stdout);
    std::_Exit(0); // the figure is taken; nothing after it is measured
}

BENCHMARK(WindowListFill)->Unit(benchmark::kMillisecond)->Repetitions(5)->MinTime(0.5)->UseRealTime();
BENCHMARK(BareTableViews)->Unit(benchmark::kMillisecond)->Repetitions(5)->MinTime(0.5)->UseRealTime();
BENCHMARK(ClientPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

KOLVANE_BENCH_ROW({.Order = 70,
                   .Title = "DoActiveUsers + DoRegUsers, 100,000 rows each, painted / bare QTableViews",
                   .Measured = {"WindowListFill", ""},
                   .Peer = {{"BareTableViews", ""}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 2.0});
KOLVANE_BENCH_ROW({.Order = 90,
                   .Title = "Client peak RSS after 100,000-user + 100,000-session refresh / idle (MiB)",
                   .Measured = {"ClientPeakMemory", "measured_mib"},
                   .Peer = {{"ClientPeakMemory", "peer_mib"}},
                   .Kind = TRatioTarget::DifferenceAtMost,
                   .Target = 80,
                   .Unit = TValueUnit::MiB});
