// The key that TLS session tickets are sealed with, from a file several servers share, so that a client resumes
// its session on whichever server its next connection reaches.
//
// The file holds 80 random bytes (more are ignored): a 16-byte key name, a 32-byte HMAC-SHA256 key, a 32-byte
// AES-256 key; `head -c 80 /dev/urandom` makes one. It must be readable by its owner only. A new key replaces the
// old one on Reload (the server's SIGHUP) or when the file changes (looked at, at most once a second, when a
// ticket is made or opened); tickets sealed with the one before are still opened, and renewed.
//
// Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

struct ssl_ctx_st;

inline constexpr std::size_t TicketKeyFileBytes = 80;

class TTicketKeys
{
public:
    // Reads the file; Exception naming it and the reason when it cannot be read, is too short or can be read by
    // others.
    explicit TTicketKeys(std::string path);
    TTicketKeys(const TTicketKeys&) = delete;
    TTicketKeys& operator=(const TTicketKeys&) = delete;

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
    // The key tickets are sealed with now, after a look at the file when a second has passed since the last.
    TKey Current();
    // The key named `name`, and whether it is the current one; nothing for an unknown name.
    std::optional<std::pair<TKey, bool>> Find(const unsigned char* name);

private:
    TKey Read(struct stat& status) const;
    void LookAtFile();

    std::string m_path;
    std::mutex m_mutex;
    TKey m_current;
    std::optional<TKey> m_previous;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::int64_t m_modified = 0;
    std::chrono::steady_clock::time_point m_lastLook{};
};
