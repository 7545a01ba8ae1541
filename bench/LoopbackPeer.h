// A minimal loopback server for the exchange rows: per connection it reads one frame (four length bytes and the
// body), answers with a fixed reply and closes. One thread, one connection at a time, as a quiet peer would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <thread>

class TLoopbackPeer
{
public:
    // Listens on 127.0.0.1 at a free port; `reply` is sent whole after each request frame.
    explicit TLoopbackPeer(std::string reply);
    TLoopbackPeer(const TLoopbackPeer&) = delete;
    TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;
    ~TLoopbackPeer();

    std::uint16_t Port() const { return m_port; }

private:
    void Serve();

    std::string m_reply;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The raw exchange the rows compare against: socket, connect, one send of `request`, read `replySize` bytes,
// close. False on any failure.
bool RawExchange(std::uint16_t port, const std::string& request, std::size_t replySize);

// 127.0.0.1 at `port`.
sockaddr_in LoopbackAddress(std::uint16_t port);
// Exactly `count` bytes from a connected socket, each wait bounded; false on a close, an error or a long silence.
bool ReadExactly(int fd, void* data, std::size_t count);
