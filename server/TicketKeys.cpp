/*
 * Seals and opens TLS session tickets with a key read from a file, and swaps the key while the
 * server runs. Install ties the object to an SSL_CTX; from then on OpenSSL calls OnTicketKey
 * during handshakes, which copies a key out through Current or Find. A watcher thread compares the
 * file's stamp with the last one seen and calls Reload on a difference. One mutex guards the keys,
 * the stamp and the stop flag, while the file is read outside it.
 */
#include "server/TicketKeys.h"

#include "platform/SysUtils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One slot number for the process, taken on first use: Install stores under it and the callback
// looks under it, so both must get it here.
int ExIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::int64_t ModifiedNs(const struct stat& status)
{
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
}

bool SetMacKey(EVP_MAC_CTX* mac, const TTicketKeys::TKey& key)
{
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(
                               OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.Hmac.data()), key.Hmac.size()),
                           OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    return EVP_MAC_CTX_set_params(mac, params) == 1;
}

// OpenSSL's ticket key callback: 1 sealed or opened, 2 opened and to be renewed, 0 unknown key, -1 failure.
int OnTicketKey(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, int seal)
{
    auto* keys = static_cast<TTicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ExIndex()));
    if (keys == nullptr) {
        return -1;
    }
    if (seal == 1) {
        // A copy, so a Reload on another thread cannot swap the key halfway through.
        const TTicketKeys::TKey key = keys->Current();
        std::memcpy(name, key.Name.data(), key.Name.size());
        if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1 ||
            EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.Aes.data(), iv) != 1 || !SetMacKey(mac, key)) {
            return -1;
        }
        return 1;
    }
    const auto found = keys->Find(name);
    if (!found) {
        // OpenSSL then ignores the ticket and makes a full handshake.
        return 0;
    }
    if (!SetMacKey(mac, found->first) ||
        EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, found->first.Aes.data(), iv) != 1) {
        return -1;
    }
    return found->second ? 1 : 2;
}

} // namespace

TTicketKeys::TTicketKeys(std::string path, TChangeLog log, std::chrono::milliseconds lookEvery)
    : m_path(std::move(path)), m_log(std::move(log)), m_lookEvery(lookEvery)
{
    struct stat status
    {
    };
    m_current = Read(status);
    m_seen = StampOf(status);
    // Started last: the thread uses m_seen and the keys, and a throw from Read must come before
    // there is a thread to join.
    m_watcher = std::thread([this] { Watch(); });
}

TTicketKeys::~TTicketKeys()
{
    {
        // Set under the mutex, or the watcher could test m_stop, miss the notify and sleep one
        // more interval.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_watcher.join();
}

TTicketKeys::TStamp TTicketKeys::StampOf(const struct stat& status)
{
    return {status.st_dev, status.st_ino, ModifiedNs(status), status.st_size};
}

TTicketKeys::TKey TTicketKeys::Read(struct stat& status) const
{
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw Exception("TLS ticket key: cannot read " + m_path + ": " + std::strerror(errno));
    }
    unsigned char bytes[TicketKeyFileBytes];
    std::size_t got = 0;
    // Asks the open descriptor, not the path, so the mode belongs to the very file read. Mode 0640
    // & 077 gives 040 and nothing is read; 0600 gives 0.
    if (::fstat(fd, &status) == 0 && (status.st_mode & 077) == 0) {
        while (got < sizeof bytes) {
            const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    if ((status.st_mode & 077) != 0) {
        throw Exception("TLS ticket key: " + m_path +
                        " can be read by others; it must be readable by its owner only "
                        "(chmod 600)");
    }
    if (got < sizeof bytes) {
        throw Exception("TLS ticket key: " + m_path + " holds fewer than " + std::to_string(TicketKeyFileBytes) +
                        " bytes (make one with: head -c 80 /dev/urandom)");
    }
    TKey key;
    // Offsets 0, 16 and 48: 16 + 32 + 32 makes the 80 bytes.
    std::memcpy(key.Name.data(), bytes, 16);
    std::memcpy(key.Hmac.data(), bytes + 16, 32);
    std::memcpy(key.Aes.data(), bytes + 48, 32);
    OPENSSL_cleanse(bytes, sizeof bytes);
    return key;
}

void TTicketKeys::Install(ssl_ctx_st* context)
{
    SSL_CTX_set_ex_data(context, ExIndex(), this);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(context, OnTicketKey);
}

bool TTicketKeys::Reload(std::string& why)
{
    struct stat status
    {
    };
    TKey key;
    try {
        key = Read(status);
    } catch (const Exception& e) {
        why = e.Message();
        // A file that could not be opened leaves `status` zeroed; that stamp differs from the
        // file's once it is back, so the watcher tries again.
        std::lock_guard lock(m_mutex);
        m_seen = StampOf(status); // tried once per change of the file
        return false;
    }
    std::lock_guard lock(m_mutex);
    m_seen = StampOf(status);
    // Without this test, a touched file with the same bytes would push the current key into
    // m_previous: after A and then B, tickets sealed with A would no longer open.
    if (key.Name != m_current.Name || key.Hmac != m_current.Hmac || key.Aes != m_current.Aes) {
        m_previous = m_current;
        m_current = key;
    }
    return true;
}

void TTicketKeys::Watch()
{
    std::unique_lock lock(m_mutex);
    while (!m_wake.wait_for(lock, m_lookEvery, [this] { return m_stop; })) {
        const TStamp seen = m_seen;
        // Reload locks the mutex itself, and Current and Find must not wait for the disk.
        lock.unlock();
        struct stat status
        {
        };
        // A file being replaced may be missing for a moment: the keys stay as they are until it is back.
        if (::stat(m_path.c_str(), &status) == 0 && !(StampOf(status) == seen)) {
            std::string why;
            const bool ok = Reload(why);
            if (m_log) {
                m_log(ok, ok ? "TLS ticket key read again from " + m_path + " (the file changed)"
                             : why + "; the key before stays in use");
            }
        }
        lock.lock();
    }
}

TTicketKeys::TKey TTicketKeys::Current()
{
    std::lock_guard lock(m_mutex);
    return m_current;
}

std::optional<std::pair<TTicketKeys::TKey, bool>> TTicketKeys::Find(const unsigned char* name)
{
    std::lock_guard lock(m_mutex);
    if (std::memcmp(name, m_current.Name.data(), m_current.Name.size()) == 0) {
        return std::make_pair(m_current, true);
    }
    if (m_previous && std::memcmp(name, m_previous->Name.data(), m_previous->Name.size()) == 0) {
        return std::make_pair(*m_previous, false);
    }
    return std::nullopt;
}
