/*
 * Matches each OpenSSL type with its release function, out of line so that the header can do with
 * forward declarations.
 */
#include "platform/tls/OpenSslHandles.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

void TOpenSslFree::operator()(bignum_st* object) const noexcept
{
    BN_free(object);
}

void TOpenSslFree::operator()(bio_st* object) const noexcept
{
    BIO_free_all(object);
}

void TOpenSslFree::operator()(evp_pkey_st* object) const noexcept
{
    EVP_PKEY_free(object);
}

void TOpenSslFree::operator()(ssl_ctx_st* object) const noexcept
{
    SSL_CTX_free(object);
}

// Drops one reference; the session lives on while an SSL or another handle still holds one.
void TOpenSslFree::operator()(ssl_session_st* object) const noexcept
{
    SSL_SESSION_free(object);
}

// Frees the BIOs attached to the SSL as well.
void TOpenSslFree::operator()(ssl_st* object) const noexcept
{
    SSL_free(object);
}

void TOpenSslFree::operator()(X509_extension_st* object) const noexcept
{
    X509_EXTENSION_free(object);
}

void TOpenSslFree::operator()(x509_st* object) const noexcept
{
    X509_free(object);
}
