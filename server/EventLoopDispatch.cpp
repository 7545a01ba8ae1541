// Where a complete request is served: on the loop when it needs only the sessions in memory, by a worker
// otherwise; and how its reply starts, within the reply budget.
#include "server/Connection.h"
#include "server/EventLoop.h"
#include "server/PasswordHash.h"

#include <unistd.h>

namespace {

// Largest request body the loop rebuilds itself (a sessions request with its sign takes about 60 bytes).
constexpr std::size_t LoopParseLimit = 4096;
// A sessions list whose reply was longer than this is built and encoded by a worker from then on.
constexpr std::size_t LoopReplyLimit = 64 * 1024;

} // namespace

void TEventLoop::Complete(std::uint64_t id, THandledRequest result)
{
    {
        std::lock_guard lock(m_doneMutex);
        m_done.push_back({id, std::move(result)});
    }
    Wake();
}

void TEventLoop::OnWake()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(m_wake.Get(), &count, sizeof count);
    std::deque<TDone> done;
    {
        std::lock_guard lock(m_doneMutex);
        done.swap(m_done);
    }
    for (TDone& item : done) {
        try {
            Reply(item.ID, std::move(item.Result));
        } catch (const std::exception& e) {
            Abort(item.ID, e.what());
        }
    }
}

void TEventLoop::Dispatch(std::uint64_t id, TEntry& entry)
{
    TConnection& connection = *entry.Connection;
    if (m_config.RequestHook) {
        m_config.RequestHook(connection.Peer());
    }
    std::vector<std::uint8_t> body = connection.TakeBody();
    TJob job;
    job.Owner = this;
    job.ID = id;
    job.Peer = connection.Peer();
    job.Address = entry.Source.Address();
    // Small bodies are rebuilt here, so that requests needing neither hashing nor the database skip the hand-over
    // to a worker and back; large ones are rebuilt by the worker, so they never hold up the loop.
    if (body.size() <= LoopParseLimit) {
        TParsedRequest parsed = TRequestHandler::Parse(body.data(), body.size());
        WipeBytes(body.data(), body.size()); // a login's password, scrambled
        if (m_shared.Sessions.InMemory() && TRequestHandler::TouchesOnlySessions(parsed) &&
            !(parsed.Kind == TRequestKind::Sessions && m_shared.LargeSessionsList.load())) {
            THandledRequest result;
            try {
                result = m_shared.Handler.Execute(std::move(parsed), connection.Peer());
            } catch (const std::exception& e) {
                result = {};
                result.Outcome = std::string("no reply: ") + e.what();
                result.Report.Outcome = TRequestOutcome::ServerError;
            }
            Reply(id, std::move(result));
            return;
        }
        job.Request = std::move(parsed);
    } else {
        job.Request = std::move(body);
    }
    entry.Abandoned = std::make_shared<std::atomic<bool>>(false);
    job.Abandoned = entry.Abandoned;
    entry.WithWorker = true;
    if (!Watch(id, entry)) {
        entry.WithWorker = false;
        Finish(id);
        return;
    }
    m_shared.Workers.Post(std::move(job));
}

void TEventLoop::Reply(std::uint64_t id, THandledRequest result)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    TEntry& entry = it->second;
    TConnection& connection = *entry.Connection;
    entry.WithWorker = false;
    entry.RequestName = result.RequestName;
    entry.Outcome = std::move(result.Outcome);
    entry.LoginSign = std::move(result.LoginSign);
    const TRequestKind kind = result.Report.Kind;
    if (result.Ok && (kind == TRequestKind::Sessions || kind == TRequestKind::StopSessions)) {
        m_shared.LargeSessionsList = result.Reply.OwnSize() > LoopReplyLimit; // what a reply encodes of its own
    }
    entry.Report = std::move(result.Report);
    if (entry.Abandoned && entry.Abandoned->load()) {
        connection.Fail("closed by the client before its reply");
        Finish(id);
        return;
    }
    if (result.Reply.Empty()) {
        connection.Fail("no reply");
        Finish(id);
        return;
    }
    const std::size_t size = result.Reply.Size();
    connection.SetReply(std::move(result.Reply), TSteadyClock::now() + m_config.ReplyDeadline, m_config.DrainLimit);
    if (connection.State() == TConnectionState::Writing) {
        // The client does not read it as fast as it comes: the reply waits in memory, within the common budget.
        entry.Reply = m_shared.Replies.Hold(connection.Reply());
        if (!entry.Reply.Fits()) {
            m_shared.Events.Refused(TConnectionRefusal::ReplyMemory);
            entry.Reply.Release();
            connection.Fail("reply of " + std::to_string(size) + " bytes over the memory left for unread replies");
            Finish(id);
            return;
        }
    }
    Advance(id, entry);
}

namespace {

// Takes the results of work nobody waits for.
class TNoOwner : public TJobOwner
{
public:
    void Complete(std::uint64_t, THandledRequest) override {}
};

TNoOwner NoOwner;

} // namespace

void TEventLoop::CloseSession(const std::string& sign)
{
    if (m_shared.Sessions.InMemory()) {
        m_shared.Sessions.Close(sign);
        return;
    }
    // Sessions in a database are ended by a worker, as a logout: the loop never waits on the database.
    auto logout = std::make_unique<TLogoutPacket>();
    logout->Sign = sign;
    TJob job;
    job.Owner = &NoOwner;
    job.Request = TParsedRequest(std::move(logout));
    m_shared.Workers.Post(std::move(job));
}
