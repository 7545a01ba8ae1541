// Client rows, offscreen. Each timed row measures the window and its peer in turns within one benchmark (one
// round: the window, then the peer), and reports the median of each as a counter:
// - a whole refresh: both list requests sent to loopback peers answering 100,000 sessions and 100,000 users, the
//   replies decoded and shown, until painted; the peer is a lean client of the same exchanges that keeps the
//   records and shows them through a table model formatting cells on demand;
// - the list fill alone: the broker's two list updates from decoded replies, until painted, against a QTableView
//   over an on-demand model of the same decoded records;
// - the client's resident memory over two refreshes in a row (the peak, and what stays), against the same client
//   idle and logged out; each figure comes from a fresh process.
#include "bench/BenchData.h"
#include "bench/BenchTable.h"
#include "client/ClientMainUnit.h"
#include "platform/gui/GuiText.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/Frame.h"
#include "protocol/ProtocolKey.h"
#include "protocol/SendPacketUnit.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackPeer.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <QAbstractTableModel>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSettings>
#include <QSplitter>
#include <QTableView>
#include <QTemporaryDir>
#include <QVBoxLayout>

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

struct TReplyBodies
{
    TReplyBodies()
    {
        RegisterPacketClasses();
        Sessions = ScrambledBody(*MakeActiveUserReply());
        Users = ScrambledBody(*MakeRegUserReply());
    }
    std::string Sessions;
    std::string Users;
};

const TReplyBodies& Bodies()
{
    static const TReplyBodies bodies;
    return bodies;
}

// A reply decoded from its scrambled body, as the exchange decodes it.
template <class TReply> std::unique_ptr<TReply> Decode(const std::string& body)
{
    TMemoryStream memory;
    memory.WriteBuffer(body.data(), body.size());
    memory.SetPosition(0);
    TXORCryptoStream crypto(memory);
    crypto.Key = ProtocolKey;
    std::unique_ptr<TComponent> object = LoadObject(crypto);
    std::unique_ptr<TReply> reply(dynamic_cast<TReply*>(object.get()));
    if (reply) {
        object.release();
    }
    return reply;
}

double Median(std::vector<double> values)
{
    if (values.empty()) {
        return std::nan("");
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double NanosecondsOf(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Runs `measured` and `peer` in turns, one of each per iteration, with `prepare` (untimed) before each; reports
// their medians as the counters "measured_ns" and "peer_ns".
void InTurns(benchmark::State& state, const std::function<void()>& prepare, const std::function<void()>& measured,
             const std::function<void()>& peer)
{
    std::vector<double> measuredNs;
    std::vector<double> peerNs;
    for (auto _ : state) {
        prepare();
        measuredNs.push_back(NanosecondsOf(measured));
        prepare();
        peerNs.push_back(NanosecondsOf(peer));
    }
    state.counters["measured_ns"] = Median(measuredNs);
    state.counters["peer_ns"] = Median(peerNs);
}

QString ClockText(std::int32_t time)
{
    return QString::asprintf("%.2d:%.2d:%.2d", (time % 86400000) / 3600000, (time % 3600000) / 60000,
                             (time % 60000) / 1000);
}

// The peer's table model: reads the kept records and formats a cell only when the view asks for it (`TModel`'s
// Cell).
template <typename TModel, typename TList, int Columns> class TRecordsModel : public QAbstractTableModel
{
public:
    // Takes the reply's records without copying them.
    void Take(TList& records)
    {
        beginResetModel();
        m_records.Swap(records);
        endResetModel();
    }
    void Show(const TList* records)
    {
        beginResetModel();
        m_shown = records;
        endResetModel();
    }
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : Records().Count(); }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : Columns; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::DisplayRole || !index.isValid()) {
            return {};
        }
        const auto* record = Records().Items(index.row());
        if (!record) {
            return {};
        }
        return TModel::Cell(*record, index.row(), index.column());
    }

private:
    const TList& Records() const { return m_shown ? *m_shown : m_records; }

    TList m_records;
    const TList* m_shown = nullptr;
};

class TSessionsModel : public TRecordsModel<TSessionsModel, TActiveUserList, 7>
{
public:
    static QVariant Cell(const TActiveUser& user, int row, int column)
    {
        switch (column) {
        case 0:
            return QString::number(row + 1);
        case 1:
            return FromCp1251(user.Session);
        case 2:
            return FromCp1251(user.Name);
        case 3:
            return user.Admin ? QStringLiteral("Admin") : QStringLiteral("User");
        case 4:
            return ClockText(user.Time);
        case 5:
            return user.Web ? FromUtf8("Да") : FromUtf8("Нет");
        default:
            return FromCp1251(user.Computer);
        }
    }
};

class TUsersModel : public TRecordsModel<TUsersModel, TRegUserList, 3>
{
public:
    static QVariant Cell(const TRegUser& user, int, int column)
    {
        switch (column) {
        case 0:
            return QString::number(user.ID);
        case 1:
            return FromCp1251(user.Name);
        default:
            return user.Admin ? QStringLiteral("Admin") : QStringLiteral("User");
        }
    }
};

// The peer's window: two QTableViews in a splitter, the size of the window's lists.
struct TLeanWindow
{
    TLeanWindow()
    {
        auto* layout = new QVBoxLayout(&Window);
        auto* splitter = new QSplitter(Qt::Vertical, &Window);
        layout->addWidget(splitter);
        auto* sessionsView = new QTableView(splitter);
        auto* usersView = new QTableView(splitter);
        sessionsView->setModel(&Sessions);
        usersView->setModel(&Users);
        Window.resize(800, 600);
        Window.show();
        PaintNow(Window);
    }
    QWidget Window;
    TSessionsModel Sessions;
    TUsersModel Users;
};

// The lean client's broker: keeps each list reply's records in its window's models.
class TLeanBroker : public TAbstractClientBroker
{
public:
    explicit TLeanBroker(TLeanWindow& window) : m_window(window) {}
    void DoAuthorize(TUserSignPacket&) override {}
    void DoLogin(TLoginPacket&) override {}
    void DoLogout(TLogoutPacket&) override {}
    void DoActiveUsers(TActiveUserPacket& packet) override { m_window.Sessions.Take(packet.Users); }
    void DoRegUsers(TRegUserPacket& packet) override { m_window.Users.Take(packet.Users); }

private:
    TLeanWindow& m_window;
};

// Two loopback peers answering every request with the sessions and the users reply.
struct TListPeers
{
    TListPeers() : Sessions(FrameOf(Bodies().Sessions)), Users(FrameOf(Bodies().Users)) {}
    TLoopbackPeer Sessions;
    TLoopbackPeer Users;
};

// ---- The lean client that keeps the reply bytes ----

// Where the value at `p` ends (the value kinds a record holds); `end` when it runs past the bytes.
const std::uint8_t* SkipValue(const std::uint8_t* p, const std::uint8_t* end)
{
    if (p >= end) {
        return end;
    }
    switch (*p) {
    case TagInt8:
        return p + 2;
    case TagInt16:
        return p + 3;
    case TagInt32:
        return p + 5;
    case TagShortString:
        return p + 1 < end ? p + 2 + p[1] : end;
    case TagLongString:
        return p + 4 < end ? p + 5 + (p[1] | p[2] << 8 | p[3] << 16 | static_cast<std::size_t>(p[4]) << 24) : end;
    default: // TagFalse, TagTrue
        return p + 1;
    }
}

std::int32_t IntegerAt(const std::uint8_t* p)
{
    switch (*p) {
    case TagInt8:
        return static_cast<std::int8_t>(p[1]);
    case TagInt16:
        return static_cast<std::int16_t>(p[1] | p[2] << 8);
    default:
        return static_cast<std::int32_t>(p[1] | p[2] << 8 | p[3] << 16 | static_cast<std::uint32_t>(p[4]) << 24);
    }
}

QString TextAt(const std::uint8_t* p)
{
    if (*p == TagShortString) {
        return FromCp1251(std::string_view(reinterpret_cast<const char*>(p + 2), p[1]));
    }
    const std::size_t length = p[1] | p[2] << 8 | p[3] << 16 | static_cast<std::size_t>(p[4]) << 24;
    return FromCp1251(std::string_view(reinterpret_cast<const char*>(p + 5), length));
}

// One list as the lean client keeps it: the reply frame read into memory it keeps and unscrambled in place, and
// the offset of each record; a cell is decoded from the bytes when the view asks for it.
class TByteRows : public QAbstractTableModel
{
public:
    // `emptyBody`: the scrambled body of the same reply with an empty list, which tells where the records start.
    TByteRows(const std::string& emptyBody, int fields)
        : m_listStart(FrameHeaderSize + emptyBody.size() - 1), m_fields(fields)
    {
    }

    // One exchange with `port`: the reply's bytes replace the kept ones.
    bool Refresh(std::uint16_t port, const std::string& request)
    {
        beginResetModel();
        const bool read = Fetch(port, request);
        m_offsets.clear();
        if (read) {
            const auto* begin = reinterpret_cast<const std::uint8_t*>(m_bytes.data());
            const std::uint8_t* end = begin + m_bytes.size();
            for (const std::uint8_t* p = begin + m_listStart; p < end && *p != TagEnd;) {
                m_offsets.push_back(static_cast<std::uint32_t>(p - begin));
                for (int field = 0; field < m_fields; ++field) {
                    p = SkipValue(p, end);
                }
            }
        }
        endResetModel();
        return read;
    }

    int rowCount(const QModelIndex& parent) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(m_offsets.size());
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : m_fields == 8 ? 7 : 3; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::DisplayRole || !index.isValid()) {
            return {};
        }
        const auto* begin = reinterpret_cast<const std::uint8_t*>(m_bytes.data());
        const std::uint8_t* end = begin + m_bytes.size();
        const std::uint8_t* field[8] = {};
        const std::uint8_t* p = begin + m_offsets[static_cast<std::size_t>(index.row())];
        for (int i = 0; i < m_fields; ++i) {
            field[i] = p;
            p = SkipValue(p, end);
        }
        // Fields: ID, Name, Password, Admin, then Session, Time, Web, Computer.
        const auto flag = [](const std::uint8_t* value) { return *value == TagTrue; };
        if (m_fields == 4) {
            switch (index.column()) {
            case 0:
                return QString::number(IntegerAt(field[0]));
            case 1:
                return TextAt(field[1]);
            default:
                return flag(field[3]) ? QStringLiteral("Admin") : QStringLiteral("User");
            }
        }
        switch (index.column()) {
        case 0:
            return index.row() + 1;
        case 1:
            return TextAt(field[4]);
        case 2:
            return TextAt(field[1]);
        case 3:
            return flag(field[3]) ? QStringLiteral("Admin") : QStringLiteral("User");
        case 4:
            return ClockText(IntegerAt(field[5]));
        case 5:
            return flag(field[6]) ? FromUtf8("Да") : FromUtf8("Нет");
        default:
            return TextAt(field[7]);
        }
    }

private:
    bool Fetch(std::uint16_t port, const std::string& request)
    {
        const int fd = ConnectToLoopback(port);
        if (fd < 0) {
            return false;
        }
        bool read = SendAll(fd, request.data(), request.size());
        m_bytes.resize(FrameHeaderSize);
        read = read && ReadExactly(fd, m_bytes.data(), FrameHeaderSize);
        if (read) {
            const std::int32_t length = DecodeFrameLength(reinterpret_cast<const std::uint8_t*>(m_bytes.data()));
            read = FrameLengthAccepted(length, ReplyLimitOfMiB(MaxReplyMiB));
            if (read) {
                m_bytes.resize(FrameHeaderSize + static_cast<std::size_t>(length));
                read = ReadExactly(fd, m_bytes.data() + FrameHeaderSize, static_cast<std::size_t>(length));
            }
        }
        ::close(fd);
        if (read) {
            for (std::size_t i = FrameHeaderSize; i < m_bytes.size(); ++i) {
                m_bytes[i] = static_cast<char>(m_bytes[i] ^ static_cast<char>(ProtocolKey));
            }
        }
        return read;
    }

    std::size_t m_listStart;
    int m_fields;
    std::string m_bytes;
    std::vector<std::uint32_t> m_offsets;
};

// Its window: two QTableViews in a splitter, the size of the window's lists.
struct TByteWindow
{
    TByteWindow(const std::string& emptySessions, const std::string& emptyUsers)
        : Sessions(emptySessions, 8), Users(emptyUsers, 4)
    {
        auto* layout = new QVBoxLayout(&Window);
        auto* splitter = new QSplitter(Qt::Vertical, &Window);
        layout->addWidget(splitter);
        auto* sessionsView = new QTableView(splitter);
        auto* usersView = new QTableView(splitter);
        sessionsView->setModel(&Sessions);
        usersView->setModel(&Users);
        Window.resize(800, 600);
        Window.show();
        PaintNow(Window);
    }
    QWidget Window;
    TByteRows Sessions;
    TByteRows Users;
};

// Both list requests through the window, each to its peer; Host and Port as the window's exchanges read them.
void WindowRefresh(TClientMainForm& form, const TListPeers& peers)
{
    Host = "127.0.0.1";
    Port = peers.Sessions.Port();
    form.SendRequest(std::make_unique<TActiveUserPacket>());
    Port = peers.Users.Port();
    form.SendRequest(std::make_unique<TRegUserPacket>());
}

void WholeRefresh(benchmark::State& state)
{
    Application();
    RegisterPacketClasses();
    const TListPeers peers;
    TClientMainForm form;
    form.resize(800, 600);
    form.show();
    PaintNow(form);
    TLeanWindow lean;
    TLeanBroker leanBroker(lean);
    TClientSocket leanSocket;
    leanSocket.Host = "127.0.0.1";
    InTurns(
        state, [] {},
        [&] {
            WindowRefresh(form, peers);
            PaintNow(form);
        },
        [&] {
            leanSocket.Port = peers.Sessions.Port();
            SendPacket(leanSocket, leanBroker, std::make_unique<TActiveUserPacket>());
            leanSocket.Port = peers.Users.Port();
            SendPacket(leanSocket, leanBroker, std::make_unique<TRegUserPacket>());
            PaintNow(lean.Window);
        });
}

// The window's refresh against the lean client that keeps the reply bytes, at `count` sessions + `count` users.
void RefreshAgainstBytes(benchmark::State& state)
{
    Application();
    RegisterPacketClasses();
    const int count = static_cast<int>(state.range(0));
    const std::string sessions = ScrambledBody(*MakeActiveUserReply(count));
    const std::string users = ScrambledBody(*MakeRegUserReply(count));
    TLoopbackPeer sessionsPeer(FrameOf(sessions));
    TLoopbackPeer usersPeer(FrameOf(users));
    TClientMainForm form;
    form.resize(800, 600);
    form.show();
    PaintNow(form);
    TByteWindow lean(ScrambledBody(*MakeActiveUserReply(0)), ScrambledBody(*MakeRegUserReply(0)));
    // A million sessions pass the default reply limit: both clients take up to 256 MiB, as a user sets it.
    MaxReplyMiB = 256;
    const std::string request = FrameOf(ScrambledBody(TActiveUserPacket()));
    bool failed = false;
    InTurns(
        state, [] {},
        [&] {
            Host = "127.0.0.1";
            Port = sessionsPeer.Port();
            form.SendRequest(std::make_unique<TActiveUserPacket>());
            Port = usersPeer.Port();
            form.SendRequest(std::make_unique<TRegUserPacket>());
            PaintNow(form);
        },
        [&] {
            failed |= !lean.Sessions.Refresh(sessionsPeer.Port(), request);
            failed |= !lean.Users.Refresh(usersPeer.Port(), request);
            PaintNow(lean.Window);
        });
    MaxReplyMiB = DefaultMaxReplyMiB;
    if (failed || lean.Sessions.rowCount({}) != count || lean.Users.rowCount({}) != count) {
        state.SkipWithError("the lean client did not read the lists whole");
    }
}

void ListFill(benchmark::State& state)
{
    Application();
    RegisterPacketClasses();
    TClientMainForm form;
    form.resize(800, 600);
    form.show();
    PaintNow(form);
    TLeanWindow lean;
    std::unique_ptr<TActiveUserPacket> sessions;
    std::unique_ptr<TRegUserPacket> users;
    InTurns(
        state,
        [&] {
            // Fresh replies for each side: the window may take the records out of them.
            lean.Sessions.Show(nullptr);
            lean.Users.Show(nullptr);
            sessions = Decode<TActiveUserPacket>(Bodies().Sessions);
            users = Decode<TRegUserPacket>(Bodies().Users);
        },
        [&] {
            form.Broker->DoActiveUsers(*sessions);
            form.Broker->DoRegUsers(*users);
            PaintNow(form);
        },
        [&] {
            lean.Sessions.Show(&sessions->Users);
            lean.Users.Show(&users->Users);
            PaintNow(lean.Window);
        });
}

// One keystroke in the sessions list's quick filter over 100,000 rows, until painted: typing a digit after
// "user0" (every row matches before, a tenth after) and taking it back, in turns. Sorted by name for `sorted`.
void Refilter(benchmark::State& state, bool sorted)
{
    Application();
    RegisterPacketClasses();
    TClientMainForm form;
    form.resize(800, 600);
    form.show();
    PaintNow(form);
    std::unique_ptr<TActiveUserPacket> sessions = Decode<TActiveUserPacket>(Bodies().Sessions);
    form.Broker->DoActiveUsers(*sessions);
    if (sorted) {
        form.ListView1->Order().sort(2, Qt::AscendingOrder);
    }
    form.ListView1->ShowFilter();
    QLineEdit* edit = form.ListView1->FilterEdit();
    edit->setText(QStringLiteral("user0"));
    PaintNow(form);
    std::vector<double> ns;
    bool type = true;
    for (auto _ : state) {
        ns.push_back(NanosecondsOf([&] {
            QKeyEvent key(QEvent::KeyPress, type ? Qt::Key_1 : Qt::Key_Backspace, Qt::NoModifier,
                          type ? QStringLiteral("1") : QString());
            QApplication::sendEvent(edit, &key);
            PaintNow(form);
        }));
        type = !type;
    }
    if (form.ListView1->model()->rowCount() == 0) {
        state.SkipWithError("the filter showed nothing");
    }
    state.counters["keystroke_ns"] = Median(ns);
    state.counters["none"] = 0;
}

void RefilterUnsorted(benchmark::State& state)
{
    Refilter(state, false);
}

void RefilterSorted(benchmark::State& state)
{
    Refilter(state, true);
}

// ---- Sort and filter at a million rows, against direct implementations over the same records ----

// The peer's sessions view: the kept records in the order of `Shown` (row numbers of the list).
class TOrderedSessions : public QAbstractTableModel
{
public:
    explicit TOrderedSessions(const TActiveUserList& records) : m_records(records) {}
    std::vector<int> Shown;

    void Reset(const std::function<void()>& change)
    {
        beginResetModel();
        change();
        endResetModel();
    }
    int rowCount(const QModelIndex& parent) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(Shown.size());
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 7; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::DisplayRole || !index.isValid()) {
            return {};
        }
        const int row = Shown[static_cast<std::size_t>(index.row())];
        const TActiveUser& user = *m_records.Items(row);
        switch (index.column()) {
        case 0:
            return QString::number(row + 1);
        case 1:
            return FromCp1251(user.Session);
        case 2:
            return FromCp1251(user.Name);
        case 3:
            return user.Admin ? QStringLiteral("Admin") : QStringLiteral("User");
        case 4:
            return ClockText(user.Time);
        case 5:
            return user.Web ? FromUtf8("Да") : FromUtf8("Нет");
        default:
            return FromCp1251(user.Computer);
        }
    }

private:
    const TActiveUserList& m_records;
};

struct TOrderedWindow
{
    explicit TOrderedWindow(const TActiveUserList& records) : Sessions(records)
    {
        auto* layout = new QVBoxLayout(&Window);
        auto* view = new QTableView(&Window);
        layout->addWidget(view);
        view->setModel(&Sessions);
        Window.resize(800, 600);
        Window.show();
        PaintNow(Window);
    }
    QWidget Window;
    TOrderedSessions Sessions;
};

// A million sessions shown in the window and, decoded once more, kept by the peer.
struct TMillionSessions
{
    TMillionSessions()
    {
        const std::string body = ScrambledBody(*MakeActiveUserReply(Count));
        Shown = Decode<TActiveUserPacket>(body);
        Kept = Decode<TActiveUserPacket>(body);
    }
    static constexpr int Count = 1000000;
    std::unique_ptr<TActiveUserPacket> Shown;
    std::unique_ptr<TActiveUserPacket> Kept;
};

// The names of the window's first rows as shown, and of the peer's.
QStringList FirstShown(const QAbstractItemModel& model, int column, int rows)
{
    QStringList names;
    for (int i = 0; i < rows && i < model.rowCount(); ++i) {
        names.append(model.index(i, column).data().toString());
    }
    return names;
}

// A click on the name header of the sessions list over 1,000,000 rows, until painted, ascending and descending in
// turns. The peer sorts the same records by their name's bytes (the same order as the window's collation for
// these names: lower-case letters and digits, each name as long as the others) and shows them through a view.
void SortMillion(benchmark::State& state)
{
    Application();
    RegisterPacketClasses();
    TClientMainForm form;
    form.resize(800, 600);
    form.show();
    PaintNow(form);
    TMillionSessions data;
    form.Broker->DoActiveUsers(*data.Shown);
    PaintNow(form);
    TOrderedWindow peer(data.Kept->Users);
    const TActiveUserList& records = data.Kept->Users;
    bool descending = false;
    std::vector<double> measuredNs;
    std::vector<double> peerNs;
    bool same = true;
    for (auto _ : state) {
        const Qt::SortOrder order = descending ? Qt::DescendingOrder : Qt::AscendingOrder;
        measuredNs.push_back(NanosecondsOf([&] {
            form.ListView1->Order().sort(2, order);
            PaintNow(form);
        }));
        peerNs.push_back(NanosecondsOf([&] {
            peer.Sessions.Reset([&] {
                std::vector<std::pair<std::string_view, int>> keys(static_cast<std::size_t>(records.Count()));
                for (int i = 0; i < records.Count(); ++i) {
                    keys[static_cast<std::size_t>(i)] = {records.Items(i)->Name, i};
                }
                std::stable_sort(keys.begin(), keys.end(), [descending](const auto& a, const auto& b) {
                    return descending ? b.first < a.first : a.first < b.first;
                });
                peer.Sessions.Shown.resize(keys.size());
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    peer.Sessions.Shown[i] = keys[i].second;
                }
            });
            PaintNow(peer.Window);
        }));
        same = same && FirstShown(*form.ListView1->model(), 2, 20) == FirstShown(peer.Sessions, 2, 20);
        descending = !descending;
    }
    if (!same) {
        state.SkipWithError("the window and the peer sorted differently");
    }
    state.counters["measured_ns"] = Median(measuredNs);
    state.counters["peer_ns"] = Median(peerNs);
}

// Whether `text` holds `needle` (lower-case ASCII), ignoring the case of ASCII letters.
bool HoldsFolded(std::string_view text, std::string_view needle)
{
    const auto folded = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                       [&](char a, char b) { return folded(a) == b; }) != text.end();
}

// One keystroke in the sessions list's quick filter over 1,000,000 rows, until painted: a digit after "user0" (every
// row matches before, a tenth after) and taking it back, in turns. The peer runs the same test over the same
// records' texts (the captions included; the needle is no number, so the number and time columns cannot match) and
// shows the rows that pass.
void FilterMillion(benchmark::State& state)
{
    Application();
    RegisterPacketClasses();
    TClientMainForm form;
    form.resize(800, 600);
    form.show();
    PaintNow(form);
    TMillionSessions data;
    form.Broker->DoActiveUsers(*data.Shown);
    form.ListView1->ShowFilter();
    QLineEdit* edit = form.ListView1->FilterEdit();
    edit->setText(QStringLiteral("user0"));
    PaintNow(form);
    TOrderedWindow peer(data.Kept->Users);
    const TActiveUserList& records = data.Kept->Users;
    bool type = true;
    std::vector<double> measuredNs;
    std::vector<double> peerNs;
    bool same = true;
    for (auto _ : state) {
        measuredNs.push_back(NanosecondsOf([&] {
            QKeyEvent key(QEvent::KeyPress, type ? Qt::Key_1 : Qt::Key_Backspace, Qt::NoModifier,
                          type ? QStringLiteral("1") : QString());
            QApplication::sendEvent(edit, &key);
            PaintNow(form);
        }));
        const std::string needle = type ? "user01" : "user0";
        peerNs.push_back(NanosecondsOf([&] {
            peer.Sessions.Reset([&] {
                peer.Sessions.Shown.clear();
                for (int i = 0; i < records.Count(); ++i) {
                    const TActiveUser& user = *records.Items(i);
                    if (HoldsFolded(user.Session, needle) || HoldsFolded(user.Name, needle) ||
                        HoldsFolded(user.Admin ? "Admin" : "User", needle) || HoldsFolded(user.Computer, needle)) {
                        peer.Sessions.Shown.push_back(i);
                    }
                }
            });
            PaintNow(peer.Window);
        }));
        same = same && form.ListView1->model()->rowCount() == peer.Sessions.rowCount({});
        type = !type;
    }
    if (!same) {
        state.SkipWithError("the window and the peer filtered differently");
    }
    state.counters["measured_ns"] = Median(measuredNs);
    state.counters["peer_ns"] = Median(peerNs);
    state.counters["none"] = 0;
}

struct TMemoryFigures
{
    double PeakMiB = std::nan("");
    double ResidentMiB = std::nan("");
};

// Runs this program again as the client whose memory is measured; returns what it printed.
TMemoryFigures ChildMemory(const std::vector<std::string>& arguments)
{
    TChildOptions options;
    options.Arguments = {"/proc/self/exe"};
    options.Arguments.insert(options.Arguments.end(), arguments.begin(), arguments.end());
    options.Error = TChildStream::Inherit;
    std::string out;
    try {
        TChildProcess child(options);
        const std::optional<TChildExit> exit = child.Wait(std::chrono::minutes(5));
        if (!exit || !exit->Succeeded()) {
            return {};
        }
        out = child.Output();
    } catch (const std::runtime_error&) {
        return {};
    }
    TMemoryFigures figures;
    if (std::sscanf(out.c_str(), "%lf %lf", &figures.PeakMiB, &figures.ResidentMiB) != 2) {
        return {};
    }
    return figures;
}

void ClientMemory(benchmark::State& state)
{
    const TListPeers peers;
    TMemoryFigures refreshed;
    TMemoryFigures idle;
    for (auto _ : state) {
        idle = ChildMemory({"--kolvane_client_memory=idle"});
        refreshed = ChildMemory({"--kolvane_client_memory=refresh", std::to_string(peers.Sessions.Port()),
                                 std::to_string(peers.Users.Port())});
    }
    if (std::isnan(idle.PeakMiB) || std::isnan(refreshed.PeakMiB)) {
        state.SkipWithError("the measured client did not run");
        return;
    }
    state.counters["refresh_peak_mib"] = refreshed.PeakMiB;
    state.counters["refresh_rss_mib"] = refreshed.ResidentMiB;
    state.counters["idle_peak_mib"] = idle.PeakMiB;
    state.counters["idle_rss_mib"] = idle.ResidentMiB;
}

// The same at 1,000,000 sessions + 1,000,000 users, and the lean client that keeps the reply bytes at that size
// too (its own process, the same two refreshes), for comparison.
void ClientMemory1m(benchmark::State& state)
{
    constexpr int Count = 1000000;
    TLoopbackPeer sessions(FrameOf(ScrambledBody(*MakeActiveUserReply(Count))));
    TLoopbackPeer users(FrameOf(ScrambledBody(*MakeRegUserReply(Count))));
    const std::vector<std::string> ports = {std::to_string(sessions.Port()), std::to_string(users.Port())};
    TMemoryFigures refreshed;
    TMemoryFigures lean;
    TMemoryFigures idle;
    for (auto _ : state) {
        idle = ChildMemory({"--kolvane_client_memory=idle"});
        refreshed = ChildMemory({"--kolvane_client_memory=refresh", ports[0], ports[1]});
        lean = ChildMemory({"--kolvane_client_memory=lean", ports[0], ports[1]});
    }
    if (std::isnan(idle.PeakMiB) || std::isnan(refreshed.PeakMiB) || std::isnan(lean.PeakMiB)) {
        state.SkipWithError("a measured client did not run");
        return;
    }
    state.counters["refresh_peak_mib"] = refreshed.PeakMiB;
    state.counters["refresh_rss_mib"] = refreshed.ResidentMiB;
    state.counters["lean_peak_mib"] = lean.PeakMiB;
    state.counters["lean_rss_mib"] = lean.ResidentMiB;
    state.counters["idle_peak_mib"] = idle.PeakMiB;
    state.counters["idle_rss_mib"] = idle.ResidentMiB;
}

double StatusMiB(const char* field)
{
    double kib = std::nan("");
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const std::size_t length = std::strlen(field);
        while (std::fgets(line, sizeof line, status) != nullptr) {
            if (std::strncmp(line, field, length) == 0) {
                kib = std::atof(line + length);
            }
        }
        std::fclose(status);
    }
    return kib / 1024.0;
}

} // namespace

// The measured client: the main window shown and painted, then (for "refresh") two refreshes in a row of both
// lists from the parent's peers, each shown and painted; prints the peak and the current resident set in MiB.
int ClientMemoryMain(int argc, char** argv)
{
    Application();
    RegisterPacketClasses();
    TClientMainForm form;
    form.resize(800, 600);
    form.show();
    PaintNow(form);
    // A million sessions pass the default reply limit: both clients take up to 256 MiB, as a user sets it.
    MaxReplyMiB = 256;
    if (argc >= 4 && std::strcmp(argv[1], "--kolvane_client_memory=refresh") == 0) {
        Host = "127.0.0.1";
        for (int round = 0; round < 2; ++round) {
            Port = std::atoi(argv[2]);
            form.SendRequest(std::make_unique<TActiveUserPacket>());
            Port = std::atoi(argv[3]);
            form.SendRequest(std::make_unique<TRegUserPacket>());
            PaintNow(form);
        }
    }
    // The lean client in place of the window (the window stays, hidden, so that both start from the same size).
    std::unique_ptr<TByteWindow> lean;
    if (argc >= 4 && std::strcmp(argv[1], "--kolvane_client_memory=lean") == 0) {
        form.hide();
        lean =
            std::make_unique<TByteWindow>(ScrambledBody(*MakeActiveUserReply(0)), ScrambledBody(*MakeRegUserReply(0)));
        const std::string request = FrameOf(ScrambledBody(TActiveUserPacket()));
        for (int round = 0; round < 2; ++round) {
            lean->Sessions.Refresh(static_cast<std::uint16_t>(std::atoi(argv[2])), request);
            lean->Users.Refresh(static_cast<std::uint16_t>(std::atoi(argv[3])), request);
            PaintNow(lean->Window);
        }
    }
    // VmHWM, not getrusage: the rusage maximum carries the parent's size over the exec that started this one.
    std::printf("%.1f %.1f\n", StatusMiB("VmHWM:"), StatusMiB("VmRSS:"));
    std::fflush(stdout);
    std::_Exit(0); // the figures are taken; nothing after them is measured
}

BENCHMARK(WholeRefresh)->Unit(benchmark::kMillisecond)->Repetitions(5)->MinTime(0.5)->UseRealTime();
BENCHMARK(RefreshAgainstBytes)
    ->Name("RefreshAgainstBytes100k")
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->MinTime(0.5)
    ->UseRealTime();
BENCHMARK(RefreshAgainstBytes)
    ->Name("RefreshAgainstBytes1m")
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(3)
    ->UseRealTime();
BENCHMARK(ListFill)->Unit(benchmark::kMillisecond)->Repetitions(5)->MinTime(0.5)->UseRealTime();
BENCHMARK(RefilterUnsorted)->Unit(benchmark::kMillisecond)->Repetitions(5)->MinTime(0.3)->UseRealTime();
BENCHMARK(RefilterSorted)->Unit(benchmark::kMillisecond)->Repetitions(5)->MinTime(0.3)->UseRealTime();
BENCHMARK(SortMillion)->Unit(benchmark::kMillisecond)->Iterations(6)->Repetitions(3)->UseRealTime();
BENCHMARK(FilterMillion)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->UseRealTime();
BENCHMARK(ClientMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(ClientMemory1m)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

KOLVANE_BENCH_ROW({.Order = 70,
                   .Title = "Whole refresh, 100,000 sessions + 100,000 users, painted / lean client",
                   .Measured = {"WholeRefresh", "measured_ns"},
                   .Peer = {{"WholeRefresh", "peer_ns"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 3.0});
KOLVANE_BENCH_ROW({.Order = 70,
                   .Title = "Whole refresh, 100,000 sessions + 100,000 users, painted / lean client keeping the "
                            "reply bytes",
                   .Measured = {"RefreshAgainstBytes100k", "measured_ns"},
                   .Peer = {{"RefreshAgainstBytes100k", "peer_ns"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 2.0});
KOLVANE_BENCH_ROW({.Order = 70,
                   .Title = "Whole refresh, 1,000,000 sessions + 1,000,000 users, painted / the same lean client",
                   .Measured = {"RefreshAgainstBytes1m", "measured_ns"},
                   .Peer = {{"RefreshAgainstBytes1m", "peer_ns"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 2.0});
KOLVANE_BENCH_ROW({.Order = 71,
                   .Title = "List fill, 100,000 rows each, painted / QTableView over on-demand model",
                   .Measured = {"ListFill", "measured_ns"},
                   .Peer = {{"ListFill", "peer_ns"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 1.5});
// A fixed budget rather than a peer: the filter keeps up with typing.
KOLVANE_BENCH_ROW({.Order = 72,
                   .Title = "Quick filter, one keystroke over 100,000 rows, painted (ns; budget 30 ms)",
                   .Measured = {"RefilterUnsorted", "keystroke_ns"},
                   .Peer = {{"RefilterUnsorted", "none"}},
                   .Kind = TRatioTarget::DifferenceAtMost,
                   .Target = 30e6});
KOLVANE_BENCH_ROW({.Order = 73,
                   .Title = "Quick filter, the same sorted by name (ns; budget 30 ms)",
                   .Measured = {"RefilterSorted", "keystroke_ns"},
                   .Peer = {{"RefilterSorted", "none"}},
                   .Kind = TRatioTarget::DifferenceAtMost,
                   .Target = 30e6});
KOLVANE_BENCH_ROW({.Order = 90,
                   .Title = "Client peak RSS over two refreshes / idle logged-out client (MiB)",
                   .Measured = {"ClientMemory", "refresh_peak_mib"},
                   .Peer = {{"ClientMemory", "idle_peak_mib"}},
                   .Kind = TRatioTarget::DifferenceAtMost,
                   .Target = 45,
                   .Unit = TValueUnit::MiB});
KOLVANE_BENCH_ROW({.Order = 91,
                   .Title = "Client RSS staying after two refreshes / idle logged-out client (MiB)",
                   .Measured = {"ClientMemory", "refresh_rss_mib"},
                   .Peer = {{"ClientMemory", "idle_rss_mib"}},
                   .Kind = TRatioTarget::DifferenceAtMost,
                   .Target = 32,
                   .Unit = TValueUnit::MiB});
KOLVANE_BENCH_ROW({.Order = 92,
                   .Title = "Client peak RSS over two refreshes, 1,000,000 + 1,000,000 / idle logged-out client (MiB)",
                   .Measured = {"ClientMemory1m", "refresh_peak_mib"},
                   .Peer = {{"ClientMemory1m", "idle_peak_mib"}},
                   .Kind = TRatioTarget::DifferenceAtMost,
                   .Target = 200,
                   .Unit = TValueUnit::MiB});
KOLVANE_BENCH_ROW({.Order = 92,
                   .Title = "Client RSS staying after them, 1,000,000 + 1,000,000 / idle logged-out client (MiB)",
                   .Measured = {"ClientMemory1m", "refresh_rss_mib"},
                   .Peer = {{"ClientMemory1m", "idle_rss_mib"}},
                   .Kind = TRatioTarget::DifferenceAtMost,
                   .Target = 130,
                   .Unit = TValueUnit::MiB});
KOLVANE_BENCH_ROW({.Order = 92,
                   .Title = "Client peak RSS, 1,000,000 + 1,000,000 / the lean client keeping the reply bytes (MiB)",
                   .Measured = {"ClientMemory1m", "refresh_peak_mib"},
                   .Peer = {{"ClientMemory1m", "lean_peak_mib"}},
                   .Kind = TRatioTarget::Shown,
                   .Unit = TValueUnit::MiB});
KOLVANE_BENCH_ROW({.Order = 92,
                   .Title = "Client RSS staying, 1,000,000 + 1,000,000 / the lean client keeping the reply bytes (MiB)",
                   .Measured = {"ClientMemory1m", "refresh_rss_mib"},
                   .Peer = {{"ClientMemory1m", "lean_rss_mib"}},
                   .Kind = TRatioTarget::Shown,
                   .Unit = TValueUnit::MiB});
KOLVANE_BENCH_ROW({.Order = 74,
                   .Title = "Sort by name, 1,000,000 sessions, painted (ns; budget 150 ms)",
                   .Measured = {"SortMillion", "measured_ns"},
                   .Peer = {},
                   .Kind = TRatioTarget::ValueAtMost,
                   .Target = 150e6});
KOLVANE_BENCH_ROW({.Order = 74,
                   .Title = "Sort by name, 1,000,000 sessions, painted / std::stable_sort of the names' bytes, painted",
                   .Measured = {"SortMillion", "measured_ns"},
                   .Peer = {{"SortMillion", "peer_ns"}},
                   .Kind = TRatioTarget::Shown});
KOLVANE_BENCH_ROW({.Order = 75,
                   .Title = "Quick filter, one keystroke over 1,000,000 rows, painted (ns; budget 30 ms)",
                   .Measured = {"FilterMillion", "measured_ns"},
                   .Peer = {},
                   .Kind = TRatioTarget::ValueAtMost,
                   .Target = 30e6});
KOLVANE_BENCH_ROW({.Order = 75,
                   .Title = "Quick filter over 1,000,000 rows, painted / a direct scan of the same texts, painted",
                   .Measured = {"FilterMillion", "measured_ns"},
                   .Peer = {{"FilterMillion", "peer_ns"}},
                   .Kind = TRatioTarget::Shown});
