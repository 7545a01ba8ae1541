// The server's workers: they run the request handler (password hashing and the database) off the event loops.
//
// Logins wait in a queue of their own, served by threads of their own, so requests that check no password are
// never queued behind password checks. The login queue is bounded, in all and per source block, and served in
// turn across blocks, then across the sources within a block: a source is a peer address (IPv6: its /64), a block
// an IPv4 address or an IPv6 /48. So a flood of logins from one address, or from thousands of /64s of one /48,
// takes one share and delays only its own logins. A login whose client has closed meanwhile is dropped before its
// password is checked.
#pragma once

#include "server/RequestHandler.h"
#include "server/ServerConfig.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

// Where a job's result goes back to; Complete may be called on any thread.
class TJobOwner
{
public:
    virtual ~TJobOwner() = default;
    virtual void Complete(std::uint64_t id, THandledRequest result) = 0;
};

// A request body the loop left for the worker to rebuild, or a request the loop already rebuilt.
using TRequestWork = std::variant<std::vector<std::uint8_t>, TParsedRequest>;

struct TJob
{
    TJobOwner* Owner = nullptr;
    std::uint64_t ID = 0;
    std::string Peer;    // "127.0.0.1:40000", as the log shows it
    std::string Address; // the peer's address alone: what the login queue's shares count by (its source, block)
    // Set (by the loop) once the client has closed its side: nobody waits for the reply any more.
    std::shared_ptr<std::atomic<bool>> Abandoned;
    TRequestWork Request;
    // When the request was handed over: its waits for the store count from here.
    std::chrono::steady_clock::time_point Posted = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point Queued{}; // when a login entered the login queue
};

struct TWorkerLimits
{
    int Workers = 4;                                        // threads for everything but logins
    int LoginWorkers = 4;                                   // threads for logins
    int LoginQueue = DefaultLoginQueue;                     // logins waiting, in all
    int LoginQueuePerAddress = DefaultLoginQueuePerAddress; // per block (an IPv4 address, an IPv6 /48)
    // Called on a login thread before (false) and after (true) a login's password check (for tests).
    std::function<void(bool checked)> LoginHook;
};

class TWorkerPool
{
public:
    // Borrows `handler`, which must outlive the pool.
    TWorkerPool(const TRequestHandler& handler, TWorkerLimits limits);
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;
    ~TWorkerPool();

    // Queues `job`. A login over its queue's bounds is answered at once (through its owner, on this thread)
    // with a refusal telling the client to try again later.
    void Post(TJob job);
    // Drops the jobs not started, waits for the running ones, joins the threads. Idempotent.
    void Stop();

    // Logins waiting now (for tests).
    std::size_t QueuedLogins();

private:
    void PostLogin(TJob job);
    bool TakeLogin(TJob& job);
    void Work();
    void WorkLogins();
    void Run(TJob& job);

    const TRequestHandler& m_handler;
    TWorkerLimits m_limits;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_loginReady;
    std::deque<TJob> m_jobs;
    // Waiting logins by block, then by source, each level with its members in their turn.
    struct TLoginBlock
    {
        std::unordered_map<std::string, std::deque<TJob>> Sources;
        std::deque<std::string> Turns;
        std::size_t Count = 0;
    };
    std::unordered_map<std::string, TLoginBlock> m_logins;
    std::deque<std::string> m_loginTurns; // blocks
    std::size_t m_loginCount = 0;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

// True when `request` is a login (it checks a password).
bool IsLogin(const TRequestWork& request);
