// The server's workers: they run the request handler (password hashing and the database) off the event loops.
#pragma once

#include "server/RequestHandler.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

// Where a job's result goes back to; Complete is called on a worker thread.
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
    TRequestWork Request;
};

class TWorkerPool
{
public:
    // Borrows `handler`, which must outlive the pool. Starts `workers` threads (at least one).
    TWorkerPool(const TRequestHandler& handler, int workers);
    TWorkerPool(const TWorkerPool&) = delete;
    TWorkerPool& operator=(const TWorkerPool&) = delete;
    ~TWorkerPool();

    void Post(TJob job);
    // Drops the jobs not started, waits for the running ones, joins the threads. Idempotent.
    void Stop();

private:
    void Work();
    THandledRequest Run(TRequestWork& request) const;

    const TRequestHandler& m_handler;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<TJob> m_jobs;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};
