// The key that TLS session tickets are sealed with, from a file several servers share, so that a client resumes
// its session on whichever server its next connection reaches.
//
// The file holds 80 random bytes (more are ignored): a 16-byte key name, a 32-byte HMAC-SHA256 key, a 32-byte
// AES-256 key; `head -c 80 /dev/urandom` makes one. It must be readable by its owner only. A new key replaces the
// old one on Reload (the server's SIGHUP) or when the file changes (a thread of its own looks at the file once a
// second, so that no handshake ever waits on the file); tickets sealed with the one before are still opened, and
// renewed.
//
// Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

struct ssl_ctx_st;

inline constexpr std::size_t TicketKeyFileBytes = 80;

class TTicketKeys
{
public:
    // Told of each change of the file the watcher took up: `ok` with the new key in use, else why the file could
    // not be used (the key before stays).
    using TChangeLog = std::function<void(bool ok, const std::string& text)>;

    // Reads the file; Exception naming it and the reason when it cannot be read, is too short or can be read by
    // others. The file is looked at every `lookEvery` from then on.
    explicit TTicketKeys(std::string path, TChangeLog log = {},
                         std::chrono::milliseconds lookEvery = std::chrono::seconds(1));
    TTicketKeys(const TTicketKeys&) = delete;
    TTicketKeys& operator=(const TTicketKeys&) = delete;
    ~TTicketKeys();

    // Seals the tickets of `context` with these keys from now on; the keys must outlive the context's use.
    void Install(ssl_ctx_st* context);
    // Reads the file again; false (the keys unchanged, `why` told) when it cannot be used.
    bool Reload(std::string& why);

    struct TKey
    {
        std::array<unsigned char, 16> Name{};
        std::array<unsigned char, 32> Hmac{};
        std::array<unsigned char, 32> Aes{};
    };
    // The key tickets are sealed with now.
    TKey Current();
    // The key named `name`, and whether it is the current one; nothing for an unknown name.
    std::optional<std::pair<TKey, bool>> Find(const unsigned char* name);

private:
    // What tells one state of the file from another.
    struct TStamp
    {
        dev_t Device = 0;
        ino_t Inode = 0;
        std::int64_t ModifiedNs = 0;
        off_t Size = 0;
        bool operator==(const TStamp&) const = default;
    };
    static TStamp StampOf(const struct stat& status);
    TKey Read(struct stat& status) const;
    void Watch();

    std::string m_path;
    TChangeLog m_log;
    std::chrono::milliseconds m_lookEvery;
    std::mutex m_mutex;
    TKey m_current;
    std::optional<TKey> m_previous;
    TStamp m_seen; // of the file as last read or tried
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_watcher;
};
