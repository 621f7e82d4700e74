// TLS on the links between routing daemons: the router-router flavour (either role) over a
// socket that the routing thread polls, and the comparison of the peer's certificate with the
// one configured for the neighbor. The flavour gets the daemon's certificate from the
// certificate holder's router-to-router purpose.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "libqz/base/log.h"
#include "libqzsd/ssl.h"
#include "qzd/secure/certhold.h"
#include "qzd/secure/module.h"
#include "qzd/secure/seam.h"
#include "qzd/secure/sslserver.h"

namespace {

constexpr char kRoutersLabel[] =
    "Routers to Routers (between the routers defined in this daemon and their neighbors)";

// One link's TLS state, handed to the routing code as an opaque pointer: linkOpen makes it,
// linkClose frees it. The role is fixed at opening, since handshake must repeat the same call
// until it finishes.
struct NeighborTls {
    SSL *ssl = nullptr;
    bool accepting = false;
};

int _qzrd_RegisterD2D(const void *data, zinq_u32 size, const char *passphrase, void *)
{
    const int s = _zinqSSL_RegisterD2D(data, size, passphrase, 768);
    if (s != 0) _zinq_derror("Unable to register certificate [%d].", s);
    return s;
}

zinq_status start() noexcept
{
    return zinqCerthold_SetCaseHandler(CERTHOLD_CASE_ROUTERS_TO_ROUTERS, kRoutersLabel,
                                       _qzrd_RegisterD2D, nullptr);
}

void *linkOpen(int fd, zinq_bool accepting) noexcept
{
    _zinqSSLFlavorRec *flavor = __zinqSSL_Flavor(ZINQTCPSOCKET_SSL_D2D);
    if (flavor == nullptr) return nullptr;
    auto *t = new (std::nothrow) NeighborTls;
    if (t == nullptr) return nullptr;
    t->accepting = accepting != ZINQ_FALSE;
    bool ok = false;
    {
        // The lock keeps the flavour's context, certificate and key from being replaced between
        // the test and their use. The SSL object takes its own references, so an open link keeps
        // its pair when another is registered later.
        zinq::MutexLock lock(gZinqSSL.flavorsLock);
        // A flavour without a certificate makes no links: every suite of its list needs one.
        if (flavor->ctx != nullptr && flavor->user_cert != nullptr &&
            flavor->user_pkey != nullptr) {
            t->ssl = SSL_new(flavor->ctx);
            ok = t->ssl != nullptr && SSL_use_certificate(t->ssl, flavor->user_cert) == 1 &&
                 SSL_use_PrivateKey(t->ssl, flavor->user_pkey) == 1;
        }
    }
    // BIO_NOCLOSE leaves the descriptor with the caller: freeing the link does not close the
    // socket.
    BIO *bio = ok ? BIO_new_socket(fd, BIO_NOCLOSE) : nullptr;
    if (bio == nullptr) {
        SSL_free(t->ssl);
        delete t;
        ERR_clear_error();
        return nullptr;
    }
    // One BIO serves both directions and now belongs to the SSL object, so SSL_free releases it.
    SSL_set_bio(t->ssl, bio, bio);
    return t;
}

// The outcome of an OpenSSL call that returned `result`: -1 would block, -2 failed.
long blockedOrFailed(NeighborTls *t, int result, zinq_bool *wantWrite)
{
    // Must directly follow the failed call on the same thread, because SSL_get_error also looks at
    // the thread's error queue.
    const int e = SSL_get_error(t->ssl, result);
    *wantWrite = e == SSL_ERROR_WANT_WRITE ? ZINQ_TRUE : ZINQ_FALSE;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -1;
    ERR_clear_error();
    // 0 means the peer closed the TLS session in an orderly way, which linkRead passes on as end
    // of data.
    return e == SSL_ERROR_ZERO_RETURN ? 0 : -2;
}

// Returns 1 when done, 0 to be called again once the socket is ready, -1 on failure. A peer that
// closes during the handshake counts as failure. wantWrite is left untouched on success.
int handshake(void *link, zinq_bool *wantWrite) noexcept
{
    auto *t = static_cast<NeighborTls *>(link);
    const int r = t->accepting ? SSL_accept(t->ssl) : SSL_connect(t->ssl);
    if (r == 1) return 1;
    return blockedOrFailed(t, r, wantWrite) == -1 ? 0 : -1;
}

long linkRead(void *link, void *buffer, size_t size, zinq_bool *wantWrite) noexcept
{
    auto *t = static_cast<NeighborTls *>(link);
    // OpenSSL takes an int, so a 3 GiB request is cut to 1073741824 bytes instead of turning
    // negative.
    const int n = SSL_read(t->ssl, buffer, static_cast<int>(size > 1u << 30 ? 1u << 30 : size));
    return n > 0 ? n : blockedOrFailed(t, n, wantWrite);
}

long linkWrite(void *link, const void *data, size_t size, zinq_bool *wantWrite) noexcept
{
    auto *t = static_cast<NeighborTls *>(link);
    const int n = SSL_write(t->ssl, data, static_cast<int>(size > 1u << 30 ? 1u << 30 : size));
    if (n > 0) return n;
    const long r = blockedOrFailed(t, n, wantWrite);
    // A closed session becomes -2 here, so that 0 is not taken for a write of no bytes.
    return r == 0 ? -2 : r;
}

// Returns 1 for the same certificate, 0 when it differs or pem is null, empty or unreadable, and
// -1 when the peer presented none.
int peerIs(void *link, const char *pem) noexcept
{
    auto *t = static_cast<NeighborTls *>(link);
    X509 *peer = SSL_get1_peer_certificate(t->ssl);
    if (peer == nullptr) return -1;
    int same = 0;
    if (pem != nullptr && *pem != '\0') {
        BIO *bio = BIO_new_mem_buf(pem, -1);
        X509 *configured =
            bio != nullptr ? PEM_read_bio_X509(bio, nullptr, __zinqSSL_passwd_cb, nullptr)
                           : nullptr;
        same = configured != nullptr && X509_cmp(peer, configured) == 0 ? 1 : 0;
        X509_free(configured);
        BIO_free(bio);
    }
    X509_free(peer);
    // A failed parse leaves entries in the thread's error queue, which could make a later
    // SSL_get_error on another link report a failure.
    ERR_clear_error();
    return same;
}

zinq_bool isCertificate(const char *pem) noexcept
{
    _zinqSSL_init();
    BIO *bio = BIO_new_mem_buf(pem, -1);
    X509 *certificate =
        bio != nullptr ? PEM_read_bio_X509(bio, nullptr, __zinqSSL_passwd_cb, nullptr) : nullptr;
    const bool ok = certificate != nullptr;
    X509_free(certificate);
    BIO_free(bio);
    ERR_clear_error();
    return ok ? ZINQ_TRUE : ZINQ_FALSE;
}

void linkClose(void *link) noexcept
{
    auto *t = static_cast<NeighborTls *>(link);
    if (t == nullptr) return;
    SSL_free(t->ssl);
    delete t;
}

} // namespace

// The entries are matched by position, so their order must follow the record's fields.
const qzdNeighborTlsOpsRec gQzdNeighborTlsOps = {
    start, linkOpen, handshake, linkRead, linkWrite, peerIs, isCertificate, linkClose,
};
