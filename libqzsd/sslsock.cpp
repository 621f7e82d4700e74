// The TLS socket plug-in: per-socket TLS state over the socket's descriptor, the handshake
// driver with the user-name/password token, the transfer hooks and the registrations.
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "libqz/base/log.h"
#include "libqzsd/ssl.h"
#include "libqzsd/token.h"

namespace {

// Verify errors that leave a certificate acceptable: no trust store is loaded, so chains are
// never anchored; privately issued and self-signed certificates pass, while time, key-size and
// policy failures do not. Which daemon certificate a client accepts is an explicit comparison.
constexpr int kToleratedVerifyErrors[] = {
    X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
    X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY,
    X509_V_ERR_CERT_SIGNATURE_FAILURE,
    X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
    X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN,
    X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
    X509_V_ERR_INVALID_CA,
};

// The pointer is NULL before a handshake starts, after a failed one and after a disconnect. It is
// only valid while the socket's lock is held, because authenticate and __zinqSSL_disconnect free
// what it points to.
_zinqSSL *stateOf(_zinqTcpSocket s) noexcept
{
    return static_cast<_zinqSSL *>(__zinqTcpSocket_GetGuildingPrivate(s));
}

void freeState(_zinqSSL *t) noexcept
{
    if (t == nullptr) return;
    // Frees the socket BIO with it; the descriptor stays open, since newState made that BIO with
    // BIO_NOCLOSE.
    SSL_free(t->ssl);
    free(t->remote_token);
    // The token holds the password in plain text, so it is wiped before the memory returns to the
    // heap.
    if (t->token != nullptr) OPENSSL_cleanse(t->token, t->token_len);
    free(t->token);
    free(t);
}

// Fresh state bound to the socket's flavour; NULL when anything cannot be made. Lock held.
_zinqSSL *newState(_zinqTcpSocket s) noexcept
{
    // The record's address is fixed for the life of the process, so it can be looked up and kept
    // without the flavour lock; its contents are read under the lock below.
    _zinqSSLFlavorRec *flavor = __zinqSSL_Flavor(__zinqTcpSocket_GetGuildingType(s));
    if (flavor == nullptr) return nullptr;
    // Zeroed memory matters: token_progress, token_size_recvd, need_complete and the owned
    // pointers all start from 0, and freeState can take the record at any point from here on.
    auto *t = static_cast<_zinqSSL *>(calloc(1, sizeof(_zinqSSL)));
    if (t == nullptr) return nullptr;
    t->flavor = flavor;
    bool ok = false;
    {
        zinq::MutexLock lock(gZinqSSL.flavorsLock);
        if (flavor->ctx != nullptr) t->ssl = SSL_new(flavor->ctx);
        ok = t->ssl != nullptr;
        // The SSL object takes its own references to the certificate and key, so a later
        // registration may free the flavour's copies without touching this socket.
        if (ok && flavor->user_cert != nullptr && flavor->user_pkey != nullptr)
            ok = SSL_use_certificate(t->ssl, flavor->user_cert) == 1 &&
                 SSL_use_PrivateKey(t->ssl, flavor->user_pkey) == 1;
        if (ok && flavor->allow_passwd && flavor->token != nullptr) {
            t->token = static_cast<zinq_u8 *>(malloc(flavor->token_len));
            ok = t->token != nullptr;
            if (ok) {
                memcpy(t->token, flavor->token, flavor->token_len);
                t->token_len = flavor->token_len;
            }
        }
    }
    // BIO_NOCLOSE leaves the descriptor to the socket layer, which closes it.
    BIO *bio = ok ? BIO_new_socket(__zinqTcpSocket_GetSocket(s), BIO_NOCLOSE) : nullptr;
    if (bio == nullptr) {
        freeState(t);
        ERR_clear_error();
        return nullptr;
    }
    // One BIO serves both directions and the SSL object takes over its single reference, so it
    // must not be freed separately after this call.
    SSL_set_bio(t->ssl, bio, bio);
    return t;
}

// A refused certificate, locally or by the peer's alert, is CONNREFUSED; a peer gone during
// the handshake NOTCONNECTED; anything else FAIL. Empties the error queue.
_zinqTcpSocketError mapError(int sslError, int result) noexcept
{
    _zinqTcpSocketError e = ZINQTCPSOCKET_FAIL;
    bool refused = false, any = false;
    int library = 0, reason = 0;
    // The whole queue is drained rather than only its first entry, so a refusal is found wherever
    // it stands, and no entry is left to distort the next SSL_get_error.
    while (__zinqSSL_dumpError(&library, &reason) != 0) {
        any = true;
        if (library == ERR_LIB_SSL && (reason == SSL_R_CERTIFICATE_VERIFY_FAILED ||
                                       reason == SSL_R_TLSV1_ALERT_UNKNOWN_CA))
            refused = true;
    }
    // An empty queue with SSL_ERROR_SYSCALL and result 0 means the peer closed the connection. A
    // SYSCALL error with result -1 stays FAIL.
    if (refused)
        e = ZINQTCPSOCKET_CONNREFUSED;
    else if (!any && sslError == SSL_ERROR_SYSCALL && result == 0)
        e = ZINQTCPSOCKET_NOTCONNECTED;
    return e;
}

// Declared ahead because the two functions need each other: authenticate installs completePreempt
// as the readiness callback, and completePreempt runs authenticate again.
void completePreempt(void *socket) noexcept;

// One step of the current state: 1 when it finished, else the OpenSSL result (<= 0).
int runStep(_zinqSSL *t, _zinqTcpSocketError *failure) noexcept
{
    switch (t->state) {
    case ZINQSSL_CONNECTING:
        return SSL_connect(t->ssl);
    case ZINQSSL_ACCEPTING:
        return SSL_accept(t->ssl);
    case ZINQSSL_SEND_PASSWD:
        // Progress is kept in the state, so a write that would block resumes at the first unsent
        // byte. With token_len 8 and 3 bytes out, the next call writes 5 bytes from offset 3.
        // SSL_write may also take only part, hence the loop.
        while (t->token_progress < t->token_len) {
            const int n = SSL_write(t->ssl, t->token + t->token_progress,
                                    t->token_len - t->token_progress);
            if (n <= 0) return n;
            t->token_progress = static_cast<zinq_u8>(t->token_progress + n);
        }
        return 1;
    case ZINQSSL_RECV_PASSWD:
        // The length byte is read once and remembered; without the flag, a step resumed in the
        // middle of the body would take a body byte for the length.
        if (!t->token_size_recvd) {
            const int n = SSL_read(t->ssl, &t->token_size, 1);
            if (n <= 0) return n;
            t->token_size_recvd = ZINQ_TRUE;
            // An announced length of 0 ends the step with remote_token still NULL.
            if (t->token_size == 0) return 1;
            t->remote_token = static_cast<zinq_u8 *>(calloc(1, t->token_size));
            if (t->remote_token == nullptr) {
                *failure = ZINQTCPSOCKET_NOMEMORY;
                // No OpenSSL call failed here, so the caller must look at *failure before it
                // passes the 0 to SSL_get_error.
                return 0;
            }
        }
        // Reads no further than the announced size, so the first byte of the link protocol stays
        // in the SSL object for __zinqSSL_recv.
        while (t->token_progress < t->token_size) {
            const int n = SSL_read(t->ssl, t->remote_token + t->token_progress,
                                   t->token_size - t->token_progress);
            if (n <= 0) return n;
            t->token_progress = static_cast<zinq_u8>(t->token_progress + n);
        }
        return 1;
    case ZINQSSL_CONNECTED:
        return 1;
    }
    return 1;
}

// The state after a finished step.
_zinqSSL_state nextState(const _zinqSSL *t) noexcept
{
    switch (t->state) {
    case ZINQSSL_CONNECTING:
        // A flavour holds either a certificate or a token, never both, so a client with a
        // certificate goes straight to CONNECTED; this matches the server's choice below.
        return t->token != nullptr ? ZINQSSL_SEND_PASSWD : ZINQSSL_CONNECTED;
    case ZINQSSL_ACCEPTING: {
        if (!t->flavor->allow_passwd) return ZINQSSL_CONNECTED;
        // A client that showed a certificate sends no token, so waiting for one would hang the
        // server. Only the pointer's being NULL or not is used after the reference is given back.
        X509 *peer = SSL_get1_peer_certificate(t->ssl);
        X509_free(peer);
        return peer != nullptr ? ZINQSSL_CONNECTED : ZINQSSL_RECV_PASSWD;
    }
    default:
        return ZINQSSL_CONNECTED;
    }
}

// The handshake driver. Lock held. OK when connected, WOULDBLOCK while waiting (a preempt
// resumes it), else the failure, after which the socket has no TLS state.
_zinqTcpSocketError authenticate(_zinqTcpSocket s, _zinqSSL *t) noexcept
{
    _zinqTcpSocketError failure = ZINQTCPSOCKET_OK;
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work
        // would make a plain wait look like SSL_ERROR_SSL.
        ERR_clear_error();
        _zinqTcpSocketError stepFailure = ZINQTCPSOCKET_OK;
        const int r = runStep(t, &stepFailure);
        // Tested before r, because this failure has no OpenSSL result to classify.
        if (stepFailure != ZINQTCPSOCKET_OK) {
            failure = stepFailure;
            break;
        }
        if (r > 0) {
            if (t->state == ZINQSSL_CONNECTED) return ZINQTCPSOCKET_OK;
            // A client with a token goes CONNECTING, SEND_PASSWD, CONNECTED; a server awaiting one
            // goes ACCEPTING, RECV_PASSWD, CONNECTED. Each change of state returns to the top of
            // the loop to run the new step, unless the handshake ends here.
            t->state = nextState(t);
            // A token held back for the daemon-certificate check leaves the handshake here:
            // _zinqSSL_SendToken or the first send writes it.
            const bool heldBack = t->state == ZINQSSL_SEND_PASSWD && t->flavor->token_after_check;
            if (t->state == ZINQSSL_CONNECTED || heldBack) {
                // The preempts go before the report, so that later readiness belongs to the data
                // transfer. need_complete is reset first as well, so the end is reported once.
                __zinqTcpSocket_ClearReadEventPreempt(s);
                __zinqTcpSocket_ClearWriteEventPreempt(s);
                if (t->need_complete) {
                    t->need_complete = ZINQ_FALSE;
                    __zinqTcpSocket_ConnectionComplete(s, ZINQ_TRUE);
                }
                return ZINQTCPSOCKET_OK;
            }
            continue;
        }
        const int err = SSL_get_error(t->ssl, r);
        // Exactly one preempt stays set while waiting: the other direction is cleared because it
        // may be left from an earlier wait, and a writable socket would keep calling back for
        // nothing.
        if (err == SSL_ERROR_WANT_READ) {
            __zinqTcpSocket_ClearWriteEventPreempt(s);
            __zinqTcpSocket_SetReadEventPreempt(s, completePreempt);
            return ZINQTCPSOCKET_WOULDBLOCK;
        }
        if (err == SSL_ERROR_WANT_WRITE) {
            __zinqTcpSocket_ClearReadEventPreempt(s);
            __zinqTcpSocket_SetWriteEventPreempt(s, completePreempt);
            return ZINQTCPSOCKET_WOULDBLOCK;
        }
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) {
            failure = mapError(err, r);
            break;
        }
        if (err == SSL_ERROR_WANT_X509_LOOKUP) {
            failure = ZINQTCPSOCKET_FAIL;
            break;
        }
        if (err == SSL_ERROR_NONE || err == SSL_ERROR_ZERO_RETURN ||
            err == SSL_ERROR_WANT_CONNECT) {
            failure = ZINQTCPSOCKET_NOTCONNECTED;
            break;
        }
        // Any other answer: the step runs again.
    }
    // The state is detached and the preempts are cleared before it is freed, and the report comes
    // last, when nothing refers to the state any more. need_complete is copied out because the
    // free takes it away.
    ERR_clear_error();
    __zinqTcpSocket_SetGuildingPrivate(s, nullptr);
    __zinqTcpSocket_ClearReadEventPreempt(s);
    __zinqTcpSocket_ClearWriteEventPreempt(s);
    const bool report = t->need_complete;
    freeState(t);
    if (report) __zinqTcpSocket_ConnectionComplete(s, ZINQ_FALSE);
    return failure;
}

// Readiness while the handshake waits. Lock held once.
void completePreempt(void *socket) noexcept
{
    auto *s = static_cast<_zinqTcpSocket>(socket);
    _zinqSSL *t = stateOf(s);
    // A disconnect frees the state but leaves the preempts set, so one can still fire with no
    // state; it then only removes itself and its counterpart.
    if (t == nullptr || !t->need_complete) {
        __zinqTcpSocket_ClearReadEventPreempt(s);
        __zinqTcpSocket_ClearWriteEventPreempt(s);
        return;
    }
    // The result needs no handling: a wait has set its preempt again, and an end has gone out
    // through __zinqTcpSocket_ConnectionComplete, since need_complete is set here. After a failure
    // t is already freed.
    authenticate(s, t);
}

_zinqTcpSocketError startHandshake(_zinqTcpSocket s, _zinqSSL_state first) noexcept
{
    zinq::MutexLock lock(s->lock);
    // A second handshake on the same socket is refused; replacing the pointer would lose the state
    // of the first one.
    if (stateOf(s) != nullptr) return ZINQTCPSOCKET_INVALID;
    _zinqSSL *t = newState(s);
    if (t == nullptr) return ZINQTCPSOCKET_NOMEMORY;
    t->state = first;
    __zinqTcpSocket_SetGuildingPrivate(s, t);
    const _zinqTcpSocketError e = authenticate(s, t);
    // Set only after the first pass, whose result the caller gets as the return value. Later
    // passes run from completePreempt and must report through the socket layer instead. t may be
    // touched here because WOULDBLOCK is an outcome that keeps it.
    if (e == ZINQTCPSOCKET_WOULDBLOCK) t->need_complete = ZINQ_TRUE;
    return e;
}

_zinqTcpSocketError __zinqSSL_connect(_zinqTcpSocket s) noexcept
{
    return startHandshake(s, ZINQSSL_CONNECTING);
}

_zinqTcpSocketError __zinqSSL_accept(_zinqTcpSocket s) noexcept
{
    return startHandshake(s, ZINQSSL_ACCEPTING);
}

_zinqTcpSocketError __zinqSSL_disconnect(_zinqTcpSocket s) noexcept
{
    zinq::MutexLock lock(s->lock);
    _zinqSSL *t = stateOf(s);
    // Detached before the free so that no later stateOf returns a dead pointer. Without any state
    // both calls get NULL, which freeState accepts, so disconnecting twice is harmless.
    __zinqTcpSocket_SetGuildingPrivate(s, nullptr);
    freeState(t);
    return ZINQTCPSOCKET_OK;
}

// The classification shared by the transfer hooks. `reading` tells which shunt a wait for the
// other direction needs.
_zinqTcpSocketError transferError(_zinqTcpSocket s, _zinqSSL *t, int result,
                                  bool reading) noexcept
{
    // Must come before anything that changes the error queue, which mapError at the end empties.
    const int err = SSL_get_error(t->ssl, result);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        const bool otherDirection = reading ? err == SSL_ERROR_WANT_WRITE
                                            : err == SSL_ERROR_WANT_READ;
        // TLS may have to write in order to read, or read in order to write, as in a key update.
        // Example: a read that answers WANT_WRITE takes ShuntWriteToRead, while one that answers
        // WANT_READ waits in its own direction and needs no shunt.
        if (!otherDirection)
            __zinqTcpSocket_RemoveShunt(s);
        else if (reading)
            __zinqTcpSocket_ShuntWriteToRead(s);
        else
            __zinqTcpSocket_ShuntReadToWrite(s);
        return ZINQTCPSOCKET_WOULDBLOCK;
    }
    // From here the connection has failed, but the TLS state stays in place until
    // __zinqSSL_disconnect, unlike a failed handshake.
    __zinqTcpSocket_RemoveShunt(s);
    if (err == SSL_ERROR_WANT_X509_LOOKUP) return ZINQTCPSOCKET_FAIL;
    if (err == SSL_ERROR_NONE || err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_WANT_CONNECT)
        return ZINQTCPSOCKET_NOTCONNECTED;
    return mapError(err, result);
}

// Writes a held-back token; OK once it is all out. Lock held.
_zinqTcpSocketError flushToken(_zinqTcpSocket s, _zinqSSL *t) noexcept
{
    // The only way to be in this state after the handshake is a held-back token; in any other
    // state there is nothing to write.
    if (t->state != ZINQSSL_SEND_PASSWD) return ZINQTCPSOCKET_OK;
    ERR_clear_error();
    _zinqTcpSocketError unused = ZINQTCPSOCKET_OK;
    // The failure argument is never set in SEND_PASSWD: only the allocation in RECV_PASSWD reports
    // through it.
    const int r = runStep(t, &unused);
    if (r <= 0) return transferError(s, t, r, false);
    t->state = ZINQSSL_CONNECTED;
    return ZINQTCPSOCKET_OK;
}

_zinqTcpSocketError __zinqSSL_send(_zinqTcpSocket s, const void *bytes, zinq_u32 length,
                                   zinq_u32 *sent) noexcept
{
    *sent = 0;
    zinq::MutexLock lock(s->lock);
    _zinqSSL *t = stateOf(s);
    if (t == nullptr) return ZINQTCPSOCKET_NOTCONNECTED;
    // The token always precedes the first byte of the link.
    if (_zinqTcpSocketError e = flushToken(s, t); e != ZINQTCPSOCKET_OK) return e;
    // Returns after the flush, so an empty send still lets a held-back token go, and SSL_write is
    // never called with 0 bytes.
    if (length == 0) return ZINQTCPSOCKET_OK;
    ERR_clear_error();
    // May take fewer bytes than asked, as partial writes are enabled in __zinqSSL_RegisterOnce;
    // the caller goes on from *sent. After WOULDBLOCK the same bytes must be offered again, though
    // they may have moved in memory.
    const int n = SSL_write(t->ssl, bytes, static_cast<int>(length));
    if (n <= 0) return transferError(s, t, n, false);
    __zinqTcpSocket_RemoveShunt(s);
    *sent = static_cast<zinq_u32>(n);
    return ZINQTCPSOCKET_OK;
}

_zinqTcpSocketError __zinqSSL_sendv(_zinqTcpSocket s, _zinqSocketVector vector,
                                    zinq_u32 *sent) noexcept
{
    // Takes no lock of its own, since __zinqSSL_send locks, flushes the token and classifies
    // errors itself.
    return __zinqTcpSocket_SendvEach(s, vector, __zinqSSL_send, sent);
}

_zinqTcpSocketError __zinqSSL_recv(_zinqTcpSocket s, void *buffer, zinq_u32 length,
                                   zinq_u32 *received) noexcept
{
    *received = 0;
    zinq::MutexLock lock(s->lock);
    _zinqSSL *t = stateOf(s);
    if (t == nullptr) return ZINQTCPSOCKET_NOTCONNECTED;
    ERR_clear_error();
    // Receiving does not release a held-back token; only a send or _zinqSSL_SendToken does.
    const int n = SSL_read(t->ssl, buffer, static_cast<int>(length));
    if (n <= 0) return transferError(s, t, n, true);
    __zinqTcpSocket_RemoveShunt(s);
    *received = static_cast<zinq_u32>(n);
    return ZINQTCPSOCKET_OK;
}

const _zinqTcpSocketGuildingRec kSSLGuilding = {
    ZINQTCPSOCKET_NONE,   // type: written by each flavour's set-up
    __zinqSSL_connect,    // connectHook: client handshake, then the token
    __zinqSSL_accept,     // acceptHook: server handshake, then the peer's token
    __zinqSSL_disconnect, // disconnectHook: frees the TLS state
    __zinqSSL_send,       // sendHook
    __zinqSSL_sendv,      // sendvHook
    __zinqSSL_recv,       // recvHook
};

bool isTlsType(zinq_u32 type) noexcept
{
    return type >= ZINQTCPSOCKET_SSL_WEB && type <= ZINQTCPSOCKET_SSL_D2C;
}

// Waits until the handshake of a blocking socket has ended. Lock held once on entry and on
// return; dropped while waiting. ZINQ_NOT_FOUND on a non-blocking socket still pending.
zinq_status waitForHandshake(_zinqTcpSocket s) noexcept
{
    if (s->status != ZINQTCPSOCKET_PENDING) return ZINQ_OK;
    if (s->blockingMode == ZINQTCPSOCKET_NONBLOCKING) return ZINQ_NOT_FOUND;
    // A single unlock, so the lock must be held exactly once: the handshake runs under the same
    // lock and could not proceed otherwise. Callers must look up the TLS state after this
    // function, since a handshake that fails meanwhile frees it.
    __zinqTcpSocket_Unlock(s);
    _zinqTcpSocket_WaitForConnectionComplete(s, -1);
    __zinqTcpSocket_Lock(s);
    return ZINQ_OK;
}

void dropIdentity(_zinqSSLFlavorRec *f) noexcept
{
    // Certificate and token are dropped together, so a flavour never carries two kinds of
    // identity. Pointers and length are reset because newState reads them for each new socket.
    if (f->token != nullptr) OPENSSL_cleanse(f->token, f->token_len);
    free(f->token);
    f->token = nullptr;
    f->token_len = 0;
    X509_free(f->user_cert);
    f->user_cert = nullptr;
    EVP_PKEY_free(f->user_pkey);
    f->user_pkey = nullptr;
}

// Builds the token of a user name and password. Flavour lock held.
zinqSSL_status makeToken(_zinqSSLFlavorRec *f, const char *user, const char *password) noexcept
{
    const size_t u = user != nullptr ? strlen(user) : 0;
    // A password without a user name is ignored: both lengths are then 0 and the token is the
    // three bytes 2, 0, 0.
    const size_t p = user != nullptr && password != nullptr ? strlen(password) : 0;
    // At the limit of 252 the length byte is 254 and the whole token 255 bytes, the most that
    // token_len and token_progress can hold.
    if (u + p > kZinqSSLMaxUserAndPassword) return ZINQSSL_INVALID_ARG;
    const size_t length = u + p + 3;
    auto *token = static_cast<zinq_u8 *>(malloc(length));
    if (token == nullptr) return ZINQSSL_NO_MEMORY;
    // The length byte does not count itself. User "ann" with password "xy" gives 8 bytes: 7, a, n,
    // n, 0, x, y, 0.
    token[0] = static_cast<zinq_u8>(u + p + 2);
    if (u > 0) memcpy(token + 1, user, u);
    token[1 + u] = 0;
    if (p > 0) memcpy(token + 2 + u, password, p);
    token[2 + u + p] = 0;
    // Overwrites the pointer without freeing, so dropIdentity must have run before.
    f->token = token;
    f->token_len = static_cast<zinq_u8>(length);
    return ZINQSSL_OK;
}

} // namespace

extern "C" _zinqSSLFlavorRec *__zinqSSL_Flavor(zinq_u32 type) noexcept
{
    // Types 1 to 3 map to indexes 0 to 2; the range check comes first, so type 0 cannot wrap
    // around in the subtraction.
    return isTlsType(type) ? &gZinqSSL.flavors[type - 1] : nullptr;
}

extern "C" void _zinqSSL_setVerbose(zinq_bool verbose) noexcept
{
    gZinqSSL.verbose.store(verbose != ZINQ_FALSE);
}

extern "C" unsigned long __zinqSSL_dumpError(int *library, int *reason) noexcept
{
    const char *file = nullptr;
    int line = 0;
    const unsigned long code = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr);
    if (code == 0) return 0;
    // The flag is atomic because errors are popped on threads that do not hold the flavour lock.
    if (gZinqSSL.verbose.load()) {
        char text[512];
        ERR_error_string_n(code, text, sizeof text);
        _zinq_derror("ssl error: %s:%d:%s", file != nullptr ? file : "", line, text);
    }
    if (library != nullptr) *library = ERR_GET_LIB(code);
    if (reason != nullptr) *reason = ERR_GET_REASON(code);
    return code;
}

extern "C" int __zinqSSL_verify_cb(int preverifyOk, X509_STORE_CTX *store) noexcept
{
    // Returning 1 lets the chain check go on, so a later error can still refuse. An expired
    // self-signed certificate passes with the self-signed error, then fails with the expiry error,
    // which is not in the table; mapError turns that into CONNREFUSED.
    if (preverifyOk) return 1;
    const int error = X509_STORE_CTX_get_error(store);
    bool tolerated = std::find(std::begin(kToleratedVerifyErrors),
                               std::end(kToleratedVerifyErrors),
                               error) != std::end(kToleratedVerifyErrors);
    // A wrong purpose is tolerated only when the certificate has no critical extension that
    // OpenSSL does not handle.
    if (error == X509_V_ERR_INVALID_PURPOSE) {
        X509 *cert = X509_STORE_CTX_get_current_cert(store);
        tolerated = cert != nullptr && (X509_get_extension_flags(cert) & EXFLAG_CRITICAL) == 0;
    }
    if (!tolerated) return 0;
    ERR_clear_error();
    return 1;
}

extern "C" zinqSSL_status __zinqSSL_RegisterOnce(_zinqTcpSocketGuildingType type,
                                                 const SSL_METHOD *method,
                                                 const char *cipherList, int verifyMode) noexcept
{
    // Runs with the flavour lock held, taken by __zinqSSL_Register around the set-up call.
    _zinqSSLFlavorRec *f = __zinqSSL_Flavor(type);
    if (f == nullptr) return ZINQSSL_INVALID_ARG;
    _zinqTcpSocketGuildingRec record = kSSLGuilding;
    record.type = type;
    zinqSSL_status s = ZINQSSL_OK;
    if (!__zinqTcpSocket_RegisterGuilding(&record)) s = ZINQSSL_INIT_FAILURE;
    if (s == ZINQSSL_OK) {
        f->ctx = SSL_CTX_new(method);
        f->allow_passwd = ZINQ_FALSE;
        if (f->ctx == nullptr) s = ZINQSSL_NO_MEMORY;
    }
    if (s == ZINQSSL_OK && cipherList != nullptr && SSL_CTX_set_cipher_list(f->ctx, cipherList) != 1)
        s = ZINQSSL_INIT_FAILURE;
    if (s == ZINQSSL_OK) {
        // Closing sends no close-notify; a peer's close without one is an orderly end too.
        SSL_CTX_set_quiet_shutdown(f->ctx, 1);
        // AUTO_RETRY keeps SSL_read going past records without application data, such as TLS 1.3
        // session tickets.
        SSL_CTX_set_mode(f->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                                     SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY);
        SSL_CTX_set_options(f->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
        if (SSL_CTX_set_min_proto_version(f->ctx, TLS1_2_VERSION) != 1)
            s = ZINQSSL_INIT_FAILURE;
    }
    if (s == ZINQSSL_OK) {
        // Ephemeral DH for the DHE suites: the 2048-bit group. The context owns it once set.
        EVP_PKEY *dh = __zinqSSL_dhParameters(2048);
        if (dh == nullptr || SSL_CTX_set0_tmp_dh_pkey(f->ctx, dh) != 1) {
            // Ownership passes only on success, so a refused key is still ours to free; NULL is
            // accepted.
            EVP_PKEY_free(dh);
            s = ZINQSSL_NO_MEMORY;
        }
    }
    // SSL_VERIFY_PEER alone makes a server ask for a certificate yet accept a client that sends
    // none, which is what lets nextState fall back to the token.
    if (s == ZINQSSL_OK)
        SSL_CTX_set_verify(f->ctx, verifyMode != 0 ? SSL_VERIFY_PEER : SSL_VERIFY_NONE,
                           __zinqSSL_verify_cb);
    ERR_clear_error();
    // Failures are stored too: __zinqSSL_Register runs the set-up only while the status is
    // NOT_INITIALIZED, so a failed set-up is not tried again.
    f->initStatus = s;
    return s;
}

extern "C" zinqSSL_status __zinqSSL_Register(_zinqTcpSocketGuildingType type,
                                             _zinqSSL_SetupFn setup, const void *data,
                                             zinq_u32 size, const char *password,
                                             _zinqSSL_IDType kind, zinq_u32) noexcept
{
    // Must come first, because the one-time initialisation creates the flavour lock taken below.
    if (_zinqSSL_init() != ZINQ_OK) return ZINQSSL_INIT_FAILURE;
    if (gZinqSSL.initStatus != ZINQSSL_OK) return gZinqSSL.initStatus;
    _zinqSSLFlavorRec *f = __zinqSSL_Flavor(type);
    if (f == nullptr || setup == nullptr) return ZINQSSL_INVALID_ARG;
    _zinqSSL_initialSeed(nullptr, 0);
    zinq::MutexLock lock(gZinqSSL.flavorsLock);
    // The return value is not needed, since __zinqSSL_RegisterOnce leaves its result in
    // initStatus, which the next line reads.
    if (f->initStatus == ZINQSSL_NOT_INITIALIZED) setup();
    if (f->initStatus != ZINQSSL_OK) return f->initStatus;
    // The old identity goes before the new one is examined, so a refused replacement leaves the
    // flavour with none. Sockets already made keep their own copies and references.
    dropIdentity(f);
    if (kind == ZINQSSL_ID_CERT) {
        if (data == nullptr) return ZINQSSL_INVALID_ARG;
        return __zinqSSL_addCertAndKey(f, data, size, password);
    }
    if (kind == ZINQSSL_ID_USERNAME) {
        if (!f->allow_passwd) return ZINQSSL_INVALID_ARG;
        return makeToken(f, static_cast<const char *>(data), password);
    }
    return ZINQSSL_OK;
}

extern "C" zinq_status _zinqSSL_GetCert(_zinqTcpSocket s, X509 **cert) noexcept
{
    if (cert == nullptr) return ZINQ_INVALID_ARG;
    *cert = nullptr;
    if (s == nullptr || !isTlsType(__zinqTcpSocket_GetGuildingType(s))) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(s->lock);
    if (zinq_status st = waitForHandshake(s); st != ZINQ_OK) return st;
    // Looked up only after the wait; NULL then means that the handshake failed or the socket was
    // disconnected.
    _zinqSSL *t = stateOf(s);
    if (t == nullptr) return ZINQ_EOF;
    *cert = SSL_get1_peer_certificate(t->ssl);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqSSL_GetUserNameWithPassword(_zinqTcpSocket s, const char **user,
                                                        const char **password) noexcept
{
    if (user == nullptr || password == nullptr) return ZINQ_INVALID_ARG;
    *user = nullptr;
    *password = nullptr;
    if (s == nullptr || !isTlsType(__zinqTcpSocket_GetGuildingType(s))) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(s->lock);
    if (zinq_status st = waitForHandshake(s); st != ZINQ_OK) return st;
    _zinqSSL *t = stateOf(s);
    if (t == nullptr) return ZINQ_EOF;
    _zinqSSL_SplitTokenBody(t->remote_token, t->token_size, user, password);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqSSL_SendToken(_zinqTcpSocket s) noexcept
{
    if (s == nullptr || !isTlsType(__zinqTcpSocket_GetGuildingType(s))) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(s->lock);
    _zinqSSL *t = stateOf(s);
    if (t == nullptr) return ZINQ_EOF;
    // The lock is kept across the poll, so t stays valid from one round to the next, and
    // token_progress makes each round continue where the last one stopped.
    for (;;) {
        const _zinqTcpSocketError e = flushToken(s, t);
        if (e == ZINQTCPSOCKET_OK) return ZINQ_OK;
        if (e != ZINQTCPSOCKET_WOULDBLOCK) return _zinqTcpSocket_MapStatus(e);
        // A non-blocking descriptor: wait for it rather than hand the wait to the caller,
        // whose next step is a blocking exchange anyway.
        pollfd p = {s->socket, static_cast<short>(SSL_want_read(t->ssl) ? POLLIN : POLLOUT), 0};
        // transferError may have set a shunt for this wait; the loop does its own waiting, so the
        // shunt must not stay behind.
        __zinqTcpSocket_RemoveShunt(s);
        // An interrupted poll is no failure: the loop tries the write again and waits once more if
        // needed.
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return ZINQ_OS_ERROR;
    }
}
