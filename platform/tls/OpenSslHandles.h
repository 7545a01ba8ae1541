// Owning handles of OpenSSL objects, for every user of OpenSSL (the client end in platform/tls/, the server's TLS):
// `TOpenSsl<T>` is a unique_ptr that frees its object with OpenSSL's own free function for T. An object OpenSSL
// takes over (SSL_set_bio, a session handed to the new-session callback) is released from its handle at that call.
// Only forward declarations here: the header is light enough for public headers' members.
#pragma once

#include <memory>

struct bignum_st;
struct bio_st;
struct evp_pkey_st;
struct ssl_ctx_st;
struct ssl_session_st;
struct ssl_st;
struct X509_extension_st;
struct x509_st;

// OpenSSL's free function for each type a handle holds.
struct TOpenSslFree
{
    void operator()(bignum_st* object) const noexcept;
    void operator()(bio_st* object) const noexcept; // the whole chain (BIO_free_all)
    void operator()(evp_pkey_st* object) const noexcept;
    void operator()(ssl_ctx_st* object) const noexcept;
    void operator()(ssl_session_st* object) const noexcept;
    void operator()(ssl_st* object) const noexcept;
    void operator()(X509_extension_st* object) const noexcept;
    void operator()(x509_st* object) const noexcept;
};

template <typename T> using TOpenSsl = std::unique_ptr<T, TOpenSslFree>;
