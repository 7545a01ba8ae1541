#include "server/WorkerPool.h"

#include <algorithm>

TWorkerPool::TWorkerPool(const TRequestHandler& handler, int workers) : m_handler(handler)
{
    for (int i = 0; i < std::max(1, workers); ++i) {
        m_threads.emplace_back([this] { Work(); });
    }
}

TWorkerPool::~TWorkerPool()
{
    Stop();
}

void TWorkerPool::Post(TJob job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_ready.notify_one();
}

void TWorkerPool::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_jobs.clear();
    }
    m_ready.notify_all();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
    m_threads.clear();
}

THandledRequest TWorkerPool::Run(TRequestWork& request) const
{
    if (auto* body = std::get_if<std::vector<std::uint8_t>>(&request)) {
        return m_handler.Handle(body->data(), body->size());
    }
    return m_handler.Execute(std::move(std::get<TParsedRequest>(request)));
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
        THandledRequest result;
        try {
            result = Run(job.Request);
        } catch (const std::exception& e) {
            // Not even an error reply could be made: the loop closes the connection.
            result = {};
            result.Outcome = std::string("no reply: ") + e.what();
        }
        job.Owner->Complete(job.ID, std::move(result));
    }
}
