// A scriptable TCP peer on loopback for socket and exchange tests.
//
// The peer listens on 127.0.0.1 or ::1 at a free port (bound to port 0) from construction on. A test queues the
// steps for one connection, calls Start(), drives the client, then calls Finish() and looks at what the peer
// read. Every wait inside the peer is bounded (StepLimitMs), so a broken client never hangs a test.
//
//   TScriptedPeer peer;
//   peer.ReadFrame().Send(Frame(body)).Close();
//   peer.Start();
//   ... connect to peer.Address() / peer.Port() ...
//   ASSERT_TRUE(peer.Finish());
//   EXPECT_EQ(Hex(peer.Request()), "...");
//
// After the last step the peer keeps the connection open and reads until the client closes it (or the step limit
// passes), so a script that ends without Close() is a server that never answers.
#pragma once

#include "tests/support/LoopbackPeer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TScriptedPeer
{
public:
    // Upper bound of every single wait inside the peer.
    static constexpr int StepLimitMs = 10000;

    explicit TScriptedPeer(TLoopback family = TLoopback::IPv4);
    TScriptedPeer(const TScriptedPeer&) = delete;
    TScriptedPeer& operator=(const TScriptedPeer&) = delete;
    // Stops the peer's thread (without waiting out its limits) and closes its sockets.
    ~TScriptedPeer();

    std::uint16_t Port() const { return m_port; }
    // "127.0.0.1" or "::1".
    std::string Address() const;

    // Steps, run in the order queued on the connection the peer accepts.
    // Reads one frame: four length bytes (little-endian) and that many body bytes; all of it is recorded.
    TScriptedPeer& ReadFrame();
    // Reads exactly `count` bytes and records them.
    TScriptedPeer& ReadBytes(std::size_t count);
    // Sends the bytes with one send call (looping only if the kernel takes less).
    TScriptedPeer& Send(std::string bytes);
    // Sleeps; for pacing pieces of a reply, never for synchronisation.
    TScriptedPeer& Pause(int ms);
    // Waits until `condition` holds (checked every millisecond, at most StepLimitMs).
    TScriptedPeer& WaitUntil(std::function<bool()> condition);
    // Orderly close (FIN) now; the remaining steps are skipped.
    TScriptedPeer& Close();
    // Abortive close (RST) now; the remaining steps are skipped.
    TScriptedPeer& Reset();

    // Accepts one connection on the peer's thread and runs the queued steps on it.
    void Start();
    // Waits for the script to end (at most `timeoutMs`); true when it ran without a failure of its own.
    bool Finish(int timeoutMs = StepLimitMs);
    // Why the script failed, empty when it did not.
    std::string Error() const;

    // The bytes the peer read from its connection.
    std::string Request() const;
    // Connections accepted so far.
    int Accepted() const { return m_accepted.load(); }
    // True when a client has connected and waits in the listen queue, not yet accepted (checked without waiting).
    bool HasPendingConnection() const;
    // True once the client has closed its end (the peer read end-of-data or the connection broke).
    bool ClientClosed() const { return m_clientClosed.load(); }

private:
    struct TStep
    {
        enum class TKind
        {
            ReadFrame,
            ReadBytes,
            Send,
            Pause,
            WaitUntil,
            Close,
            Reset,
        } Kind;
        std::string Bytes;
        std::size_t Count = 0;
        std::function<bool()> Condition;
    };

    void Run();
    bool RunStep(int fd, const TStep& step);
    bool ReadExactly(int fd, std::size_t count, std::string& into);
    void Drain(int fd);
    bool WaitReadable(int fd, int limitMs);
    void Fail(const std::string& why);

    TLoopback m_family;
    int m_listen = -1;
    std::uint16_t m_port = 0;
    std::vector<TStep> m_steps;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<int> m_accepted{0};
    std::atomic<bool> m_clientClosed{false};
    mutable std::mutex m_mutex; // guards m_request and m_error
    std::string m_request;
    std::string m_error;
};
