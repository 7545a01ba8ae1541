/*
 * Plays a prepared script against one client connection on a background thread. The builder
 * methods append steps; Start launches the thread, which accepts one connection, carries out the
 * steps in order, drains the client's remaining bytes unless a step closed the socket, and sets
 * the done flag last. The step list has no lock, so steps are added before Start and not during a
 * run. Received bytes and the first error are guarded by a mutex and can be read while the script
 * runs; Finish waits for the end and gives the verdict.
 */
#include "tests/support/ScriptedPeer.h"

#include "protocol/Frame.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using TClock = std::chrono::steady_clock;

// Polls in short slices so that the destructor's stop flag is seen promptly.
constexpr int SliceMs = 10;

} // namespace

TScriptedPeer::TScriptedPeer(TLoopback family) : m_family(family)
{
    m_listen = ListenOnLoopback(family, m_port);
    if (m_listen < 0) {
        throw std::runtime_error(std::string("cannot listen on loopback: ") + std::strerror(errno));
    }
}

TScriptedPeer::~TScriptedPeer()
{
    // The flag ends the script's bounded waits. The listener is closed after the join because the
    // thread may still be polling it.
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    ::close(m_listen);
}

std::string TScriptedPeer::Address() const
{
    return LoopbackText(m_family);
}

TScriptedPeer& TScriptedPeer::ReadFrame()
{
    // The builders fill kind, bytes, count and condition in this order, leave the unused ones
    // empty, and return the peer so that calls chain.
    m_steps.push_back({TStep::TKind::ReadFrame, {}, 0, {}});
    return *this;
}

TScriptedPeer& TScriptedPeer::ReadBytes(std::size_t count)
{
    m_steps.push_back({TStep::TKind::ReadBytes, {}, count, {}});
    return *this;
}

TScriptedPeer& TScriptedPeer::Send(std::string bytes)
{
    m_steps.push_back({TStep::TKind::Send, std::move(bytes), 0, {}});
    return *this;
}

TScriptedPeer& TScriptedPeer::Pause(int ms)
{
    m_steps.push_back({TStep::TKind::Pause, {}, static_cast<std::size_t>(ms), {}});
    return *this;
}

TScriptedPeer& TScriptedPeer::WaitUntil(std::function<bool()> condition)
{
    m_steps.push_back({TStep::TKind::WaitUntil, {}, 0, std::move(condition)});
    return *this;
}

TScriptedPeer& TScriptedPeer::Close()
{
    m_steps.push_back({TStep::TKind::Close, {}, 0, {}});
    return *this;
}

TScriptedPeer& TScriptedPeer::Reset()
{
    m_steps.push_back({TStep::TKind::Reset, {}, 0, {}});
    return *this;
}

void TScriptedPeer::Start()
{
    // Assigning to a thread that is still joinable would terminate the program, so the previous
    // run is waited for first.
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // Cleared before the new thread exists, or Finish could take the previous run's flag for this
    // one's.
    m_done = false;
    m_clientClosed = false;
    m_thread = std::thread([this] { Run(); });
}

bool TScriptedPeer::Finish(int timeoutMs)
{
    const auto deadline = TClock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_done && TClock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!m_done) {
        Fail("script still running at Finish");
        return false;
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error.empty();
}

std::string TScriptedPeer::Error() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

std::string TScriptedPeer::Request() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_request;
}

bool TScriptedPeer::HasPendingConnection() const
{
    // A zero timeout only looks. A run accepts one connection, so once that is done, true means
    // the client has opened another.
    pollfd entry{m_listen, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0;
}

void TScriptedPeer::Fail(const std::string& why)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first reason is kept, since later failures often follow from it.
    if (m_error.empty()) {
        m_error = why;
    }
}

bool TScriptedPeer::WaitReadable(int fd, int limitMs)
{
    const auto deadline = TClock::now() + std::chrono::milliseconds(limitMs);
    while (!m_stop) {
        pollfd entry{fd, POLLIN, 0};
        const int rc = ::poll(&entry, 1, SliceMs);
        if (rc > 0) {
            return true;
        }
        if (rc < 0 && errno != EINTR) {
            return false;
        }
        // Checked after the poll, so a limit of 0 still looks once; the wait can overrun its limit
        // by about one slice.
        if (TClock::now() >= deadline) {
            return false;
        }
    }
    return false;
}

void TScriptedPeer::Run()
{
    int fd = -1;
    if (WaitReadable(m_listen, StepLimitMs)) {
        fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (fd < 0) {
        Fail("no connection accepted");
        m_done = true;
        return;
    }
    ++m_accepted;
    // True while fd is still to be closed below. Close and Reset close it themselves and end the
    // script, so steps after them are not run.
    bool open = true;
    for (const TStep& step : m_steps) {
        if (step.Kind == TStep::TKind::Close) {
            ::close(fd);
            open = false;
            break;
        }
        if (step.Kind == TStep::TKind::Reset) {
            // Linger switched on with zero seconds makes close send a reset and discard unsent
            // data, instead of the normal FIN.
            const linger abortive{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            ::close(fd);
            open = false;
            break;
        }
        if (!RunStep(fd, step)) {
            break;
        }
    }
    // A failed step arrives here too. Reading on records what the client sends beyond the script,
    // and avoids the reset that closing over unread bytes would cause.
    if (open) {
        Drain(fd);
        ::close(fd);
    }
    m_steps.clear();
    m_done = true;
}

bool TScriptedPeer::RunStep(int fd, const TStep& step)
{
    switch (step.Kind) {
    case TStep::TKind::ReadFrame: {
        std::string head;
        if (!ReadExactly(fd, FrameHeaderSize, head)) {
            return false;
        }
        const std::int32_t length = DecodeFrameLength(reinterpret_cast<const std::uint8_t*>(head.data()));
        if (!FrameLengthAccepted(length, LoopbackFrameLimit)) {
            Fail("request frame announces " + std::to_string(length) + " bytes");
            return false;
        }
        std::string body;
        const bool ok = ReadExactly(fd, static_cast<std::size_t>(length), body);
        // Locked only after the reads: a failing ReadExactly calls Fail, which takes the same
        // non-recursive mutex. The part of the body that did arrive is recorded even when the read
        // failed.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_request += head + body;
        return ok;
    }
    case TStep::TKind::ReadBytes: {
        std::string bytes;
        const bool ok = ReadExactly(fd, step.Count, bytes);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_request += bytes;
        return ok;
    }
    case TStep::TKind::Send: {
        std::size_t sent = 0;
        while (sent < step.Bytes.size()) {
            const ssize_t n = ::send(fd, step.Bytes.data() + sent, step.Bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                Fail(std::string("send failed: ") + std::strerror(errno));
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    case TStep::TKind::Pause:
        std::this_thread::sleep_for(std::chrono::milliseconds(step.Count));
        return true;
    case TStep::TKind::WaitUntil: {
        const auto deadline = TClock::now() + std::chrono::milliseconds(StepLimitMs);
        // Tested before any sleep, so a condition that already holds costs no wait. It runs on the
        // script's thread with m_mutex free, so it may call Request.
        while (!step.Condition()) {
            if (m_stop || TClock::now() >= deadline) {
                Fail("condition not reached");
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    case TStep::TKind::Close:
    case TStep::TKind::Reset:
        break;
    }
    return true;
}

bool TScriptedPeer::ReadExactly(int fd, std::size_t count, std::string& into)
{
    char buffer[4096];
    // The string must come in empty, since its size is the number of bytes read so far.
    while (into.size() < count) {
        if (!WaitReadable(fd, StepLimitMs)) {
            Fail("timed out reading from the client");
            return false;
        }
        // Asks for no more than this step needs, so bytes meant for the next step stay in the
        // socket. With full reads, 5000 bytes come as 4096 and then 904.
        const std::size_t want = std::min(sizeof buffer, count - into.size());
        const ssize_t n = ::recv(fd, buffer, want, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            m_clientClosed = true;
            Fail("client closed after " + std::to_string(into.size()) + " of " + std::to_string(count) + " bytes");
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void TScriptedPeer::Drain(int fd)
{
    char buffer[4096];
    // Each silence is bounded by StepLimitMs. A timeout or a stop ends the loop without setting
    // m_clientClosed.
    while (WaitReadable(fd, StepLimitMs)) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            m_clientClosed = true;
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_request.append(buffer, static_cast<std::size_t>(n));
    }
}
