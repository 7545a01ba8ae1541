/*
 * Runs requests on two groups of threads that share one mutex: Work takes jobs from m_jobs in the
 * order they came, WorkLogins takes logins through TakeLogin, and both pass the job to Run. A
 * request posted as raw bytes starts in m_jobs; Run parses it and, if it proves to be a login,
 * moves it to PostLogin instead of executing it. Results go to the job's owner with the mutex
 * released.
 */
#include "server/WorkerPool.h"

#include "platform/Cp1251.h"
#include "server/LoginThrottle.h"
#include "server/PasswordHash.h"

#include <algorithm>

namespace {

const std::string& SServerBusy()
{
    // Converted once and kept, so the address BusyReply passes on stays valid after it returns.
    static const std::string text = Utf8ToCp1251("Сервер занят, повторите попытку позже.");
    return text;
}

THandledRequest BusyReply(const TParsedRequest& request)
{
    return TRequestHandler::Unserved(request, TRequestOutcome::Busy, "refused: too many logins waiting",
                                     &SServerBusy());
}

} // namespace

// Raw bytes do not count as a login even when they hold one: the kind is known only once Run has
// parsed them.
bool IsLogin(const TRequestWork& request)
{
    const auto* parsed = std::get_if<TParsedRequest>(&request);
    return parsed != nullptr && parsed->Kind == TRequestKind::Login;
}

TWorkerPool::TWorkerPool(const TRequestHandler& handler, TWorkerLimits limits) : m_handler(handler), m_limits(limits)
{
    for (int i = 0; i < std::max(1, m_limits.Workers); ++i) {
        m_threads.emplace_back([this] { Work(); });
    }
    for (int i = 0; i < std::max(1, m_limits.LoginWorkers); ++i) {
        m_threads.emplace_back([this] { WorkLogins(); });
    }
}

TWorkerPool::~TWorkerPool()
{
    Stop();
}

void TWorkerPool::Post(TJob job)
{
    if (IsLogin(job.Request)) {
        PostLogin(std::move(job));
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_ready.notify_one();
}

void TWorkerPool::PostLogin(TJob job)
{
    job.Queued = std::chrono::steady_clock::now();
    bool admitted = false;
    {
        const std::string blockKey = SourceGroupOf(job.Address);
        std::lock_guard lock(m_mutex);
        TLoginBlock& block = m_logins[blockKey];
        // A limit of 0 or less counts as 1, so an empty queue still admits a login. With a
        // per-block limit of 2, a block's third waiting login is refused even when the whole queue
        // has room.
        admitted = m_loginCount < static_cast<std::size_t>(std::max(1, m_limits.LoginQueue)) &&
                   block.Count < static_cast<std::size_t>(std::max(1, m_limits.LoginQueuePerAddress));
        if (admitted) {
            // A block joins m_loginTurns only with its first waiting login, and a source joins
            // Turns likewise, so each is listed once however many logins it holds. A second entry
            // would give it extra turns.
            if (block.Count == 0) {
                m_loginTurns.push_back(blockKey);
            }
            std::string sourceKey = SourceOf(job.Address);
            std::deque<TJob>& waiting = block.Sources[sourceKey];
            if (waiting.empty()) {
                block.Turns.push_back(std::move(sourceKey));
            }
            waiting.push_back(std::move(job));
            ++block.Count;
            ++m_loginCount;
        } else if (block.Count == 0) {
            // The lookup above created this entry; left in place, refused logins from ever new
            // blocks would pile up empty ones.
            m_logins.erase(blockKey);
        }
    }
    if (admitted) {
        m_loginReady.notify_one();
    } else {
        job.Owner->Complete(job.ID, BusyReply(std::get<TParsedRequest>(job.Request)));
    }
}

// Takes the next login; the caller holds m_mutex. A block or source with logins left goes to the
// back of its line, an empty one is erased, so a listed key can always be found. Three logins from
// block A, then one from B, are served A, B, A, A.
bool TWorkerPool::TakeLogin(TJob& job)
{
    if (m_loginTurns.empty()) {
        return false;
    }
    const std::string blockKey = std::move(m_loginTurns.front());
    m_loginTurns.pop_front();
    const auto blockIt = m_logins.find(blockKey);
    TLoginBlock& block = blockIt->second;
    const std::string sourceKey = std::move(block.Turns.front());
    block.Turns.pop_front();
    const auto sourceIt = block.Sources.find(sourceKey);
    job = std::move(sourceIt->second.front());
    sourceIt->second.pop_front();
    --block.Count;
    --m_loginCount;
    if (sourceIt->second.empty()) {
        block.Sources.erase(sourceIt);
    } else {
        block.Turns.push_back(sourceKey);
    }
    if (block.Count == 0) {
        m_logins.erase(blockIt);
    } else {
        m_loginTurns.push_back(blockKey);
    }
    return true;
}

std::size_t TWorkerPool::QueuedLogins()
{
    std::lock_guard lock(m_mutex);
    return m_loginCount;
}

void TWorkerPool::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        // Set under the mutex, so a worker that has just tested its wait condition cannot fall
        // asleep and miss the wake-up below.
        m_stop = true;
        m_jobs.clear();
        m_logins.clear();
        m_loginTurns.clear();
        m_loginCount = 0;
    }
    m_ready.notify_all();
    m_loginReady.notify_all();
    // A thread cannot join itself, so Stop must not be called on a worker thread, which includes
    // from an owner's Complete running there.
    for (std::thread& thread : m_threads) {
        thread.join();
    }
    m_threads.clear();
}

void TWorkerPool::Run(TJob& job)
{
    THandledRequest result;
    try {
        if (auto* body = std::get_if<std::vector<std::uint8_t>>(&job.Request)) {
            // Rebuilt here because it was large; a login goes on to wait its turn with the others.
            TParsedRequest parsed = TRequestHandler::Parse(body->data(), body->size());
            // The body lies inside job.Request, so it has to be wiped before the assignment below
            // destroys it.
            WipeBytes(body->data(), body->size()); // a login's password, scrambled
            job.Request = std::move(parsed);
            if (IsLogin(job.Request)) {
                PostLogin(std::move(job));
                // PostLogin now has the job and its owner, and queues or refuses it; going on
                // would complete a moved-from job.
                return;
            }
        }
        const bool login = IsLogin(job.Request);
        const auto waited = std::chrono::steady_clock::now() - job.Queued;
        if (login && m_limits.LoginHook) {
            m_limits.LoginHook(false);
        }
        if (login && job.Abandoned && job.Abandoned->load()) {
            result = TRequestHandler::Unserved(std::get<TParsedRequest>(job.Request), TRequestOutcome::Abandoned,
                                               "dropped: the client closed before its password was checked");
        } else {
            // A login's wait in its queue is its turn for a password check, not a wait for the store: its store
            // time starts now.
            result = m_handler.Execute(std::move(std::get<TParsedRequest>(job.Request)), job.Peer,
                                       login ? std::chrono::steady_clock::now() : job.Posted);
            if (login && m_limits.LoginHook) {
                m_limits.LoginHook(true);
            }
            if (login) {
                result.Report.QueueWaitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
            }
        }
    } catch (const std::exception& e) {
        // Not even an error reply could be made: the loop closes the connection.
        result = {};
        result.Outcome = std::string("no reply: ") + e.what();
        result.Report.Outcome = TRequestOutcome::ServerError;
    }
    job.Owner->Complete(job.ID, std::move(result));
}

void TWorkerPool::Work()
{
    for (;;) {
        TJob job;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            if (m_stop) {
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        Run(job);
    }
}

void TWorkerPool::WorkLogins()
{
    for (;;) {
        TJob job;
        {
            std::unique_lock lock(m_mutex);
            m_loginReady.wait(lock, [this] { return m_stop || !m_loginTurns.empty(); });
            if (m_stop) {
                return;
            }
            TakeLogin(job);
        }
        Run(job);
    }
}
