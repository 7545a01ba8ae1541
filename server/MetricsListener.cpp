/*
 * Serves small HTTP replies from a single thread built around poll. Run owns the client list as a
 * local, so connections need no lock; a client is read by ReadRequest, answered by Answer and
 * drained by WriteReply, over as many rounds as its socket needs. The handlers run on that thread
 * too, so a slow one delays the other connections and Stop. The constructor binds, Start launches
 * the thread, and Stop wakes it through the eventfd and joins it; both touch m_thread unguarded,
 * so they must not run at the same time.
 */
#include "server/MetricsListener.h"

#include "platform/SysUtils.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

namespace {

using TClock = std::chrono::steady_clock;

// Tested after a chunk is appended, so a request can reach 8192 + 2048 = 10240 bytes, and one
// whose head ends within that last chunk is still answered.
constexpr std::size_t MaxRequestBytes = 8192;
// Shared by all listeners. Connections beyond it are left unaccepted until a client is finished.
constexpr std::size_t MaxClients = 32;
// Set once at accept and not extended by progress, so trickling bytes does not keep a connection
// alive.
constexpr std::chrono::seconds ClientDeadline{5};
// How long accepting pauses when the process is out of descriptors.
constexpr std::chrono::milliseconds AcceptPause{100};

// An empty Reply marks a client still sending its request; once it is filled the client is only
// written to, from offset Sent.
struct TClient
{
    TDescriptor Socket;
    std::string Request;
    std::string Reply;
    std::size_t Sent = 0;
    TClock::time_point Deadline;
};

// Content-Length gives the body's size even when `head` leaves the body out, as HEAD must describe
// what GET would send. The result is never empty, which Run relies on to tell reading from
// writing.
std::string Response(int status, const char* reason, const char* type, const std::string& body, bool head)
{
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!head) {
        text += body;
    }
    return text;
}

std::string Answer(const std::string& request, const TMetricsHandlers& handlers)
{
    const std::size_t lineEnd = request.find_first_of("\r\n");
    const std::string line = request.substr(0, lineEnd);
    const std::size_t firstSpace = line.find(' ');
    // Both spaces are required, so a line without a version, such as "GET /metrics", gets 400.
    // "GET /metrics?x=1 HTTP/1.1" has them at 3 and 16, which makes the target 12 characters long;
    // cutting at '?' leaves "/metrics".
    const std::size_t secondSpace =
        firstSpace == std::string::npos ? std::string::npos : line.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) {
        return Response(400, "Bad Request", "text/plain; charset=utf-8", "bad request\n", false);
    }
    const std::string method = line.substr(0, firstSpace);
    std::string target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    target = target.substr(0, target.find('?'));
    const bool head = method == "HEAD";
    if (method != "GET" && !head) {
        return Response(405, "Method Not Allowed", "text/plain; charset=utf-8", "only GET and HEAD\n", false);
    }
    // An exception leaving the thread's function would end the process, so a handler's failure
    // becomes a 500 with its message. An empty Metrics function lands here too, as
    // std::bad_function_call. Handlers must throw nothing that is not a std::exception.
    try {
        if (target == "/metrics") {
            return Response(200, "OK", "text/plain; version=0.0.4; charset=utf-8", handlers.Metrics(), head);
        }
        if (target == "/healthz") {
            // Without a Problem handler the server is reported healthy.
            const std::string problem = handlers.Problem ? handlers.Problem() : std::string();
            return problem.empty()
                       ? Response(200, "OK", "text/plain; charset=utf-8", "ok\n", head)
                       : Response(503, "Service Unavailable", "text/plain; charset=utf-8", problem + "\n", head);
        }
    } catch (const std::exception& e) {
        return Response(500, "Internal Server Error", "text/plain; charset=utf-8", std::string(e.what()) + "\n", head);
    }
    return Response(404, "Not Found", "text/plain; charset=utf-8", "not found: /metrics and /healthz are here\n", head);
}

// Reads what has arrived; true when the request is complete (its head ended), or the connection must end.
bool ReadRequest(TClient& client, bool& failed)
{
    char chunk[2048];
    for (;;) {
        const ssize_t got = ::recv(client.Socket.Get(), chunk, sizeof chunk, 0);
        if (got > 0) {
            client.Request.append(chunk, static_cast<std::size_t>(got));
            // Searches the whole request, not just the new chunk, because the blank line can be
            // split between two reads. Bare line feeds are accepted as well.
            if (client.Request.find("\r\n\r\n") != std::string::npos ||
                client.Request.find("\n\n") != std::string::npos) {
                return true;
            }
            if (client.Request.size() > MaxRequestBytes) {
                failed = true;
                return true;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Nothing more for now: the client stays and the next poll resumes the request where
            // it stopped.
            return false;
        }
        failed = true; // closed before its request ended, or an error
        return true;
    }
}

// Sends what the socket takes; true when the reply is written or the connection failed.
bool WriteReply(TClient& client)
{
    while (client.Sent < client.Reply.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would by default kill the process.
        const ssize_t put = ::send(client.Socket.Get(), client.Reply.data() + client.Sent,
                                   client.Reply.size() - client.Sent, MSG_NOSIGNAL);
        if (put > 0) {
            client.Sent += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A full socket buffer keeps the client for a later POLLOUT; other failures report it as
        // done, so that Run drops it.
        return !(put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    ::shutdown(client.Socket.Get(), SHUT_WR);
    return true;
}

} // namespace

TMetricsListener::TMetricsListener(const std::string& host, std::uint16_t port, TMetricsHandlers handlers)
    : m_handlers(std::move(handlers)), m_listeners(BindListeners(host, port)),
      m_wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (!m_wake.Valid()) {
        throw Exception(std::string("metrics listener: eventfd: ") + std::strerror(errno));
    }
    for (const TListener& listener : m_listeners) {
        m_addresses.push_back(listener.Address);
    }
}

TMetricsListener::~TMetricsListener()
{
    // The thread uses the members and a joinable std::thread must not be destroyed, so it has to
    // be joined first.
    Stop();
}

void TMetricsListener::Start()
{
    // A second Start while the thread exists does nothing.
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { Run(); });
    }
}

void TMetricsListener::Stop()
{
    if (m_thread.joinable()) {
        const std::uint64_t one = 1;
        // An eventfd takes an 8-byte integer, hence the uint64_t. Run never reads it back, so it
        // stays readable and a listener that was stopped this way cannot be started again.
        [[maybe_unused]] const ssize_t written = ::write(m_wake.Get(), &one, sizeof one);
        m_thread.join();
    }
}

// `polled` is rebuilt each round in a fixed order: the eventfd at 0, then the listeners, then the
// clients. With two listeners the first client is at index 3.
void TMetricsListener::Run()
{
    std::vector<TClient> clients;
    std::vector<pollfd> polled;
    TClock::time_point acceptResume{};
    for (;;) {
        const bool paused = TClock::now() < acceptResume;
        const bool accepting = clients.size() < MaxClients && !paused;
        polled.clear();
        polled.push_back({m_wake.Get(), POLLIN, 0});
        for (const TListener& listener : m_listeners) {
            // With no events asked for, waiting connections do not wake poll; otherwise a full
            // client list would make the loop spin.
            polled.push_back({listener.Socket.Get(), static_cast<short>(accepting ? POLLIN : 0), 0});
        }
        // During a pause the loop must also wake at its end, to ask for connections again.
        auto nearest = paused ? acceptResume : TClock::time_point::max();
        for (const TClient& client : clients) {
            polled.push_back({client.Socket.Get(), static_cast<short>(client.Reply.empty() ? POLLIN : POLLOUT), 0});
            nearest = std::min(nearest, client.Deadline);
        }
        int timeout = -1;
        if (nearest != TClock::time_point::max()) {
            // Rounded up, so 0.4 ms left waits 1 ms instead of spinning with 0 until the deadline.
            // The floor of 0 matters because poll takes a negative timeout as no limit.
            timeout = static_cast<int>(std::max<std::int64_t>(
                0, std::chrono::ceil<std::chrono::milliseconds>(nearest - TClock::now()).count()));
        }
        const int ready = ::poll(polled.data(), polled.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (polled[0].revents != 0) {
            return; // stop
        }
        const auto now = TClock::now();
        // Clients first (their indexes in `polled` follow the listeners'), then the new ones.
        std::vector<TClient> kept;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            TClient& client = clients[i];
            const short events = polled[1 + m_listeners.size() + i].revents;
            // The deadline comes before readiness: a client that is out of time is dropped even if
            // data has just arrived.
            bool done = now >= client.Deadline;
            if (!done && events != 0) {
                if (client.Reply.empty()) {
                    bool failed = false;
                    if (ReadRequest(client, failed)) {
                        if (failed) {
                            done = true;
                        } else {
                            client.Reply = Answer(client.Request, m_handlers);
                            // Tries to write at once, as the socket usually has room, which saves
                            // a poll round for short replies.
                            done = WriteReply(client);
                        }
                    }
                } else {
                    done = WriteReply(client);
                }
            }
            if (!done) {
                kept.push_back(std::move(client));
            }
        }
        clients = std::move(kept);
        for (std::size_t i = 0; i < m_listeners.size(); ++i) {
            if (polled[1 + i].revents == 0) {
                continue;
            }
            // Takes waiting connections until accept4 fails or the list is full. They join only
            // after the pass above, whose indexes into `polled` depend on the old list.
            while (clients.size() < MaxClients) {
                TDescriptor socket(
                    ::accept4(m_listeners[i].Socket.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
                if (!socket.Valid()) {
                    // The refused connection stays queued and keeps the listener readable, so
                    // polling on would spin; accepting rests until AcceptPause is over. Other
                    // errors just end this listener's turn.
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        acceptResume = now + AcceptPause;
                    }
                    break;
                }
                TClient client;
                client.Socket = std::move(socket);
                client.Deadline = now + ClientDeadline;
                clients.push_back(std::move(client));
            }
        }
    }
}
