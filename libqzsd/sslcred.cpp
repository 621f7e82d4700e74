// TLS credentials: the one-time initialisation, the certificate and key loader, DH parameters
// and the seeding of the random pool.
#include <openssl/bio.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "libqz/base/log.h"
#include "libqzsd/ssl.h"

_zinqSSLGlobalRec gZinqSSL = {ZINQ_THREAD_ONCE_INIT, ZINQSSL_NOT_INITIALIZED, {}, {}, {false}};

namespace {

// Attempts at collecting entropy from the system before a seeding gives up.
constexpr int kSeedPolls = 8;

// The providers this process loaded; their references go at exit, before OpenSSL's own
// clean-up (which runs after: it was registered first), so nothing of them outlives it.
OSSL_PROVIDER *gDefaultProvider = nullptr;
OSSL_PROVIDER *gLegacyProvider = nullptr;

void unloadProviders() noexcept
{
    if (gLegacyProvider != nullptr) OSSL_PROVIDER_unload(gLegacyProvider);
    if (gDefaultProvider != nullptr) OSSL_PROVIDER_unload(gDefaultProvider);
}

void mainOnce() noexcept
{
    // Locking and thread-id callbacks are gone: OpenSSL 3 locks for itself.
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr) != 1) {
        gZinqSSL.initStatus = ZINQSSL_NO_MEMORY;
        return;
    }
    // PKCS#12 files made with older tools protect their contents with ciphers of the legacy
    // provider. Loading a provider by name stops the implicit default one, so both are loaded.
    // Without the legacy module such files fail to load; everything else works.
    gDefaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    if (gDefaultProvider == nullptr) {
        gZinqSSL.initStatus = ZINQSSL_NO_MEMORY;
        return;
    }
    gLegacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    atexit(unloadProviders);
    ERR_clear_error();
    if (_zinqMutex_CreateInBuffer(&gZinqSSL.flavorsLock, sizeof gZinqSSL.flavorsLock) != ZINQ_OK) {
        gZinqSSL.initStatus = ZINQSSL_NO_MEMORY;
        return;
    }
    for (auto &f : gZinqSSL.flavors) f.initStatus = ZINQSSL_NOT_INITIALIZED;
    gZinqSSL.initStatus = ZINQSSL_OK;
}

// Pops and logs every queued OpenSSL error.
void dumpErrors() noexcept
{
    while (__zinqSSL_dumpError(nullptr, nullptr) != 0) {
    }
}

struct BioFree {
    void operator()(BIO *b) const noexcept { BIO_free(b); }
};

// Reads certificate and key (and the chain into ctx) from PEM text; BAD_CERT_FILE when the key
// cannot be read. `cert` is already read.
zinqSSL_status readPemKeyAndChain(SSL_CTX *ctx, BIO *bio, const char *passphrase,
                                  EVP_PKEY **key) noexcept
{
    BIO_reset(bio);
    *key = PEM_read_bio_PrivateKey(bio, nullptr, __zinqSSL_passwd_cb,
                                   const_cast<char *>(passphrase));
    if (*key == nullptr) {
        dumpErrors();
        return ZINQSSL_BAD_CERT_FILE;
    }
    while (X509 *extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {
            X509_free(extra);
            return ZINQSSL_NO_MEMORY;
        }
    }
    // The read past the last certificate leaves "no start line" behind.
    ERR_clear_error();
    return ZINQSSL_OK;
}

zinqSSL_status readPkcs12(SSL_CTX *ctx, BIO *bio, const char *passphrase, X509 **cert,
                          EVP_PKEY **key) noexcept
{
    BIO_reset(bio);
    PKCS12 *p12 = d2i_PKCS12_bio(bio, nullptr);
    if (p12 == nullptr) {
        dumpErrors();
        return ZINQSSL_BAD_CERT_FILE;
    }
    STACK_OF(X509) *cas = nullptr;
    const int parsed = PKCS12_parse(p12, passphrase, key, cert, &cas);
    PKCS12_free(p12);
    if (parsed != 1) {
        dumpErrors();
        return ZINQSSL_BAD_CERT_FILE;
    }
    zinqSSL_status s = ZINQSSL_OK;
    for (int i = 0; cas != nullptr && i < sk_X509_num(cas); ++i) {
        X509 *dup = X509_dup(sk_X509_value(cas, i));
        if (dup == nullptr || SSL_CTX_add_extra_chain_cert(ctx, dup) != 1) {
            X509_free(dup);
            s = ZINQSSL_NO_MEMORY;
            break;
        }
    }
    sk_X509_pop_free(cas, X509_free);
    return s;
}

// Checks that the pair can serve on a connection of the context (the security level applies
// to both) and that the key belongs to the certificate.
zinqSSL_status checkPair(SSL_CTX *ctx, X509 *cert, EVP_PKEY *key) noexcept
{
    SSL *ssl = SSL_new(ctx);
    if (ssl == nullptr) return ZINQSSL_NO_MEMORY;
    zinqSSL_status s = ZINQSSL_OK;
    if (cert == nullptr || SSL_use_certificate(ssl, cert) != 1)
        s = ZINQSSL_INVALID_CERT;
    // OpenSSL 3 refuses a key of another certificate already in SSL_use_PrivateKey; the pair
    // is compared first so that such a key reads as a mismatch, not as a bad key.
    else if (key != nullptr && X509_check_private_key(cert, key) != 1)
        s = ZINQSSL_CERT_KEY_MISMATCH;
    else if (key == nullptr || SSL_use_PrivateKey(ssl, key) != 1)
        s = ZINQSSL_INVALID_KEY;
    else if (SSL_check_private_key(ssl) != 1)
        s = ZINQSSL_CERT_KEY_MISMATCH;
    if (s != ZINQSSL_OK) dumpErrors();
    SSL_free(ssl);
    return s;
}

} // namespace

extern "C" zinq_status _zinqSSL_init(void) noexcept
{
    return _zinqThread_Once(&gZinqSSL.once, mainOnce);
}

extern "C" zinqSSL_status _zinqSSL_InitStatus(void) noexcept
{
    return gZinqSSL.initStatus;
}

extern "C" zinqSSL_status _zinqSSL_initialSeed(const void *data, zinq_u32 size) noexcept
{
    if (_zinqSSL_init() != ZINQ_OK) return ZINQSSL_INIT_FAILURE;
    if (gZinqSSL.initStatus != ZINQSSL_OK) return gZinqSSL.initStatus;
    if (data != nullptr && size > 0) RAND_seed(data, static_cast<int>(size));
    // The generator seeds itself from the operating system; a pool that is not ready yet gets
    // a few more chances to collect.
    for (int i = 0; i < kSeedPolls && RAND_status() != 1; ++i) RAND_poll();
    return ZINQSSL_OK;
}

extern "C" void _zinqSSL_threadCleanUp(void) noexcept
{
    OPENSSL_thread_stop();
}

extern "C" int __zinqSSL_passwd_cb(char *buffer, int size, int, void *userdata) noexcept
{
    if (buffer == nullptr || size <= 0) return 0;
    const char *pass = static_cast<const char *>(userdata);
    if (pass == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    const int n = static_cast<int>(std::min(strlen(pass), static_cast<size_t>(size - 1)));
    memcpy(buffer, pass, static_cast<size_t>(n));
    buffer[n] = '\0';
    return n;
}

extern "C" zinqSSL_status _zinqSSL_extractCertAndKey(SSL_CTX *ctx, const void *data,
                                                     zinq_u32 size, const char *passphrase,
                                                     X509 **certOut, EVP_PKEY **keyOut) noexcept
{
    if (data == nullptr) return ZINQSSL_INVALID_ARG;
    SSL_CTX *temporary = nullptr;
    if (ctx == nullptr) {
        temporary = SSL_CTX_new(TLS_method());
        if (temporary == nullptr) return ZINQSSL_NO_MEMORY;
        ctx = temporary;
    }
    const int length = size == 0 ? -1 : static_cast<int>(size);
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(data, length));
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    zinqSSL_status s = ZINQSSL_NO_MEMORY;
    if (bio != nullptr) {
        cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (cert != nullptr) {
            s = readPemKeyAndChain(ctx, bio.get(), passphrase, &key);
        } else {
            ERR_clear_error();
            s = readPkcs12(ctx, bio.get(), passphrase, &cert, &key);
        }
        if (s == ZINQSSL_OK) s = checkPair(ctx, cert, key);
    }
    if (s == ZINQSSL_OK && certOut != nullptr) {
        *certOut = cert;
        cert = nullptr;
    }
    if (s == ZINQSSL_OK && keyOut != nullptr) {
        *keyOut = key;
        key = nullptr;
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    SSL_CTX_free(temporary);
    return s;
}

extern "C" zinqSSL_status __zinqSSL_addCertAndKey(_zinqSSLFlavorRec *flavor, const void *data,
                                                  zinq_u32 size, const char *passphrase) noexcept
{
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    const zinqSSL_status s =
        _zinqSSL_extractCertAndKey(flavor->ctx, data, size, passphrase, &cert, &key);
    if (s != ZINQSSL_OK) return s;
    X509_free(flavor->user_cert);
    EVP_PKEY_free(flavor->user_pkey);
    flavor->user_cert = cert;
    flavor->user_pkey = key;
    return ZINQSSL_OK;
}

extern "C" EVP_PKEY *__zinqSSL_dhParameters(int bits) noexcept
{
    // The negotiated finite-field groups (generator 2, safe primes) of the two sizes that
    // security level 2 allows; they ship with OpenSSL, so no primes are compiled in here.
    int nid;
    if (bits == 2048)
        nid = NID_ffdhe2048;
    else if (bits == 4096)
        nid = NID_ffdhe4096;
    else
        return nullptr;
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY *params = nullptr;
    if (pctx != nullptr && EVP_PKEY_paramgen_init(pctx) == 1 &&
        EVP_PKEY_CTX_set_dh_nid(pctx, nid) == 1 && EVP_PKEY_paramgen(pctx, &params) != 1)
        params = nullptr;
    EVP_PKEY_CTX_free(pctx);
    return params;
}
