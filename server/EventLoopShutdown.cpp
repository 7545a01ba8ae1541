// The stop: what waits in the listen backlog was sent before it and is served too; then the loop lets go of the
// listeners, finishes what it has within the grace and cuts off whatever is left after that.
#include "server/Connection.h"
#include "server/EventLoop.h"

#include <sys/epoll.h>

void TEventLoop::RequestStop()
{
    m_stopRequested = true;
    Wake();
}

void TEventLoop::BeginStop(std::latch& released, TSteadyClock::time_point now)
{
    m_stopping = true;
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        Accept(i, true);
    }
    ReleaseListeners();
    released.count_down();
    m_graceEnd = now + m_config.ShutdownGrace;
}

bool TEventLoop::StopDone(TSteadyClock::time_point now) const
{
    return m_stopping && (m_connections.empty() || now >= m_graceEnd);
}

void TEventLoop::EndRun(std::latch& released)
{
    if (!m_stopping) {
        ReleaseListeners();
        released.count_down();
    }
    // Past the grace time: whatever is left is cut off.
    std::vector<std::uint64_t> left;
    for (auto& [id, entry] : m_connections) {
        entry.Connection->Fail("server stopping");
        left.push_back(id);
    }
    for (std::uint64_t id : left) {
        Finish(id);
    }
}

void TEventLoop::ReleaseListeners()
{
    if (!m_acceptPaused) {
        for (int fd : m_listeners) {
            ::epoll_ctl(m_epoll.Get(), EPOLL_CTL_DEL, fd, nullptr);
        }
    }
    m_listeners.clear();
}
