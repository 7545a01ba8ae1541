// Loopback sockets for tests and benchmarks, without any test framework: listening at a free port, bounded reads
// and writes, whole frames, and TLoopbackPeer, a small epoll server that answers each connection's request frame.
//
//   TLoopbackPeer peer(reply);                                  // one thread, a fixed reply
//   TLoopbackPeer strong(reply, {.Threads = 4});                // four threads, one SO_REUSEPORT listener each
//   TLoopbackPeer echo([](const std::string& frame) { return frame; });
//
// Every wait is bounded, so a broken client never hangs a run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

enum class TLoopback
{
    IPv4, // 127.0.0.1
    IPv6, // ::1
};

// "IPv4" or "IPv6" in test listings.
void PrintTo(TLoopback family, std::ostream* os);
// "127.0.0.1" or "::1".
std::string LoopbackText(TLoopback family);

// A listening socket on that loopback address. `port` 0 asks for a free port; the port bound is stored back in
// `port`. With `reusePort` several sockets may listen on one port (SO_REUSEPORT). -1 with errno set on failure.
int ListenOnLoopback(TLoopback family, std::uint16_t& port, bool reusePort = false, int backlog = 128);
// False when the machine cannot listen on that loopback address (some containers lack ::1).
bool LoopbackAvailable(TLoopback family);
// Whether the name "localhost" gives an address of that family on this machine.
bool LocalhostResolvesTo(TLoopback family);
// 127.0.0.1 at `port`.
sockaddr_in LoopbackAddress(std::uint16_t port);
// A blocking socket connected to 127.0.0.1:`port` with TCP_NODELAY; -1 on failure. From 127.0.0.`source`, so
// that clients can come from distinct addresses as they do from distinct machines (all of 127/8 is loopback).
int ConnectToLoopback(std::uint16_t port, std::uint8_t source = 1);

// Every wait of the helpers below.
inline constexpr int LoopbackWaitLimitMs = 10000;

// True when `fd` becomes readable within `limitMs` (false on a timeout or an error).
bool WaitReadable(int fd, int limitMs = LoopbackWaitLimitMs);
// Exactly `count` bytes from a connected socket, each wait bounded; false on a close, an error or a long silence.
bool ReadExactly(int fd, void* data, std::size_t count, int limitMs = LoopbackWaitLimitMs);
// All of `count` bytes; false when the connection breaks.
bool SendAll(int fd, const void* data, std::size_t count);

// Longest frame body the helpers accept from a peer (the frame layout and length policy are protocol/Frame.h's).
inline constexpr std::int32_t LoopbackFrameLimit = 16 * 1024 * 1024;

// The frame of `body`: its length head, then the body (MakeFrame).
std::string Frame(const std::string& body);
// One whole frame (head included) read from `fd`; empty on a failure or a length FrameLengthAccepted refuses
// under LoopbackFrameLimit.
std::string ReadFrame(int fd, int limitMs = LoopbackWaitLimitMs);

// One exchange with 127.0.0.1:`port`: connect, send `request`, read exactly `replySize` bytes, close.
bool LoopbackExchange(std::uint16_t port, const std::string& request, std::size_t replySize);
// One exchange with 127.0.0.1:`port`: connect, send `request`, read the frame the reply announces, close.
// Returns the whole reply frame, empty on a failure.
std::string LoopbackFrameExchange(std::uint16_t port, const std::string& request, int limitMs = LoopbackWaitLimitMs);

struct TLoopbackPeerOptions
{
    TLoopback Family = TLoopback::IPv4;
    int Threads = 1; // each with its own epoll set and listener on the shared port
    // After the reply: close at once, or wait until the client closes its end (as a polite server does).
    bool AwaitClientClose = false;
};

class TLoopbackPeer
{
public:
    // From the whole request frame (head included) to the bytes sent back; called on the serving threads.
    using TAnswer = std::function<std::string(const std::string& requestFrame)>;

    // Listens at a free port; `reply` is sent whole after each request frame.
    explicit TLoopbackPeer(std::string reply, TLoopbackPeerOptions options = {});
    TLoopbackPeer(TAnswer answer, TLoopbackPeerOptions options = {});
    TLoopbackPeer(const TLoopbackPeer&) = delete;
    TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;
    // Stops the threads (connections in progress are dropped) and closes every socket.
    ~TLoopbackPeer();

    std::uint16_t Port() const { return m_port; }
    std::string Address() const { return LoopbackText(m_options.Family); }
    // Requests answered so far.
    int Served() const { return m_served.load(); }

private:
    class TLoop;

    void Open();

    std::string m_reply;
    TAnswer m_answer;
    TLoopbackPeerOptions m_options;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_served{0};
    std::vector<std::unique_ptr<TLoop>> m_loops;
};
