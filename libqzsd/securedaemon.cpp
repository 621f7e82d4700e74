// The secure-daemon client API: the client side of the daemon-client TLS flavour and the check
// of the daemon's certificate on every new "ssl:" link.
#include "zinq/securedaemon.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <cstring>

#include "libqz/base/hash.h"
#include "libqz/transport/link.h"
#include "libqzsd/securedaemon.h"

namespace {

// The suites offered below TLS 1.3 (TLS 1.3 uses OpenSSL's own list): the AES suites with
// ephemeral DH or RSA key exchange. RC4, DES, triple DES, MD5, export and NULL suites are
// excluded whatever the library would still offer.
constexpr char kClientCipherList[] =
    "DHE-RSA-AES256-SHA:DHE-DSS-AES256-SHA:AES256-SHA:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA:"
    "AES128-SHA:!aNULL:!eNULL:!EXPORT:!DES:!3DES:!RC4:!MD5";
// isSecureName compares just these four characters. The keys of the certificate table keep them,
// so a lookup uses the daemon parameter unchanged.
constexpr char kSslPrefix[] = "ssl:";
constexpr zinq_u32 kUnusedDhSize = 768;

struct StatusMapping {
    zinqSSL_status from;
    zinq_status to;
};
// A row's position is the numeric value of its `from` code, because mapStatus indexes the table
// directly. ZINQSSL_INVALID_KEY, for example, has to be 7 and sit in the eighth row.
constexpr StatusMapping kStatusMap[] = {
    {ZINQSSL_OK, ZINQ_OK},
    {ZINQSSL_NOT_INITIALIZED, ZINQ_NOT_INITIALIZED},
    {ZINQSSL_INIT_FAILURE, ZINQ_NOT_INITIALIZED},
    {ZINQSSL_INVALID_ARG, ZINQ_INVALID_ARG},
    {ZINQSSL_NO_MEMORY, ZINQ_NO_MEMORY},
    {ZINQSSL_BAD_CERT_FILE, ZINQ_INVALID_FILE},
    {ZINQSSL_INVALID_CERT, ZINQ_INVALID_ARG},
    {ZINQSSL_INVALID_KEY, ZINQ_NOT_PERMITTED},
    {ZINQSSL_CERT_KEY_MISMATCH, ZINQ_ARG_CONFLICT},
};
// mapStatus does not look at `from` when it picks a row, so a reordered or skipped code would
// translate silently to the wrong status. Evaluated at compile time, this stops the build instead.
constexpr bool indexedByCode()
{
    for (size_t i = 0; i < std::size(kStatusMap); ++i)
        if (static_cast<size_t>(kStatusMap[i].from) != i) return false;
    return true;
}
static_assert(indexedByCode());

// One expected daemon certificate; NULL accepts any.
struct _zinqSSL_certSpec {
    X509 *cert; // owned
};

// The daemon certificate table; `certs` and `anyDaemonCert` guarded by `lock`.
struct DaemonCerts {
    _zinqThreadOnce once = ZINQ_THREAD_ONCE_INIT;
    // daemonCertsOnce returns early when the lock or the table cannot be created, and this
    // starting value is then what setup() reports. It becomes ZINQ_OK as the very last step.
    zinq_status setupStatus = ZINQ_NO_MEMORY;
    __zinqMutexRec lock;
    _zinqHash certs = nullptr; // daemon parameter (with "ssl:") -> _zinqSSL_certSpec
    _zinqSSL_certSpec *anyDaemonCert = nullptr;
} gDaemonCerts;

// X509_free takes NULL, so an entry that accepts any certificate needs no special case. It drops
// one reference, and a comparison still running in _zinqSecureDaemon_checkCert keeps the
// certificate alive through its own.
void freeSpec(_zinqSSL_certSpec *spec) noexcept
{
    if (spec == nullptr) return;
    X509_free(spec->cert);
    free(spec);
}

void daemonCertsOnce() noexcept
{
    if (_zinqMutex_CreateInBuffer(&gDaemonCerts.lock, sizeof gDaemonCerts.lock) != ZINQ_OK) return;
    gDaemonCerts.certs = _zinqHash_Create(8);
    if (gDaemonCerts.certs == nullptr) return;
    gDaemonCerts.setupStatus = ZINQ_OK;
}

// The public setters and the certificate check go through here before touching the table. A failed
// first setup is not retried: the once routine has run, and later calls return the stored status.
// The validate callback is set again on each success, with the same function.
zinq_status setup() noexcept
{
    if (zinq_status s = _zinqThread_Once(&gDaemonCerts.once, daemonCertsOnce); s != ZINQ_OK)
        return s;
    if (gDaemonCerts.setupStatus != ZINQ_OK) return gDaemonCerts.setupStatus;
    _zinqLink_SetValidateCallback(__zinqSecureDaemon_Validate);
    return ZINQ_OK;
}

bool isSecureName(const char *name) noexcept
{
    return name != nullptr && strncmp(name, kSslPrefix, sizeof kSslPrefix - 1) == 0;
}

// Codes outside 0 to 8 become ZINQ_INVALID_ARG. A negative code turns into a huge size_t in the
// cast and fails the same range test.
zinq_status mapStatus(zinqSSL_status s) noexcept
{
    const auto i = static_cast<size_t>(s);
    return i < std::size(kStatusMap) ? kStatusMap[i].to : ZINQ_INVALID_ARG;
}

} // namespace

extern "C" zinqSSL_status __zinqSSL_d2cOnce_client(void) noexcept
{
    const zinqSSL_status s =
        __zinqSSL_RegisterOnce(ZINQTCPSOCKET_SSL_D2C, TLS_client_method(), kClientCipherList, 1);
    _zinqSSLFlavorRec *f = __zinqSSL_Flavor(ZINQTCPSOCKET_SSL_D2C);
    f->allow_passwd = ZINQ_TRUE;
    // __zinqSecureDaemon_Validate is the counterpart: it sends the token itself once the
    // certificate has matched. The two have to change together.
    f->token_after_check = ZINQ_TRUE;
    return s;
}

// Hands over the once routine along with the identity, so the flavour's client settings travel
// with each registration.
extern "C" zinqSSL_status _zinqSSL_RegisterD2C_client(const void *data, zinq_u32 size,
                                                      const char *password, _zinqSSL_IDType kind,
                                                      zinq_u32 dhSize) noexcept
{
    return __zinqSSL_Register(ZINQTCPSOCKET_SSL_D2C, __zinqSSL_d2cOnce_client, data, size,
                              password, kind, dhSize);
}

// Copies what it needs under the lock, then compares without it, so a slow comparison does not
// hold up the setters. A failed setup or a NULL daemon is refused.
extern "C" zinq_bool _zinqSecureDaemon_checkCert(const char *daemon, _zinqTcpSocket socket) noexcept
{
    if (setup() != ZINQ_OK || daemon == nullptr) return ZINQ_FALSE;
    X509 *expected = nullptr;
    {
        zinq::MutexLock lock(gDaemonCerts.lock);
        auto *spec = static_cast<_zinqSSL_certSpec *>(
            _zinqHash_Get(gDaemonCerts.certs, daemon, 0, 0));
        // The daemon's own entry wins over the any-daemon entry, even when it is the stricter one.
        // If "ssl:7500" has certificate A and the any-daemon entry accepts everything, that daemon
        // still has to present A.
        if (spec == nullptr) spec = gDaemonCerts.anyDaemonCert;
        // With no entry of either kind the daemon is refused, so an "ssl:" link needs an earlier
        // zinqSecureDaemon_SetDaemonCert.
        if (spec == nullptr) return ZINQ_FALSE;
        if (spec->cert == nullptr) return ZINQ_TRUE;
        // A reference of our own: the entry may be replaced while we compare.
        expected = spec->cert;
        X509_up_ref(expected);
    }
    X509 *peer = nullptr;
    // The certificate must be the very one registered: a daemon whose certificate is renewed needs
    // a new entry. A successful fetch can still leave `peer` NULL, which is refused before
    // X509_cmp could read it.
    const bool allowed = _zinqSSL_GetCert(socket, &peer) == ZINQ_OK && peer != nullptr &&
                         X509_cmp(peer, expected) == 0;
    X509_free(peer);
    X509_free(expected);
    return allowed ? ZINQ_TRUE : ZINQ_FALSE;
}

// A refused certificate and a token that could not be sent give different statuses, so the caller
// can tell a wrong daemon from a broken exchange.
extern "C" zinq_status __zinqSecureDaemon_Validate(_zinqTcpSocket socket,
                                                   const char *daemon) noexcept
{
    if (!isSecureName(daemon)) return ZINQ_OK;
    if (!_zinqSecureDaemon_checkCert(daemon, socket)) return ZINQ_NOT_PERMITTED;
    // Only a daemon that passed the comparison receives the password.
    if (_zinqSSL_SendToken(socket) != ZINQ_OK) return ZINQ_DAEMON_NOT_CONNECTED;
    return ZINQ_OK;
}

// Setup comes before the argument test, so a setup failure is reported even for an empty name. The
// name is passed as a C string with size 0.
extern "C" zinq_status zinqSecureDaemon_SetUserNameWithPassword(const char *userName,
                                                                const char *password) noexcept
{
    if (zinq_status s = setup(); s != ZINQ_OK) return s;
    if (userName == nullptr || userName[0] == '\0') return ZINQ_INVALID_ARG;
    return mapStatus(_zinqSSL_RegisterD2C_client(userName, 0, password, ZINQSSL_ID_USERNAME,
                                                 kUnusedDhSize));
}

extern "C" zinq_status zinqSecureDaemon_SetUserCertWithKeyBin(const void *data, size_t size,
                                                              const char *passphrase) noexcept
{
    if (zinq_status s = setup(); s != ZINQ_OK) return s;
    // The registration takes a 32-bit size. Without this limit the cast below would turn
    // 4294967297 bytes into 1.
    if (data == nullptr || size > UINT32_MAX) return ZINQ_INVALID_ARG;
    return mapStatus(_zinqSSL_RegisterD2C_client(data, static_cast<zinq_u32>(size), passphrase,
                                                 ZINQSSL_ID_CERT, kUnusedDhSize));
}

// NULL is not measured with strlen; it goes on with size 0, and the binary variant rejects the
// pointer.
extern "C" zinq_status zinqSecureDaemon_SetUserCertWithKey(const char *certificateWithKey,
                                                           const char *passphrase) noexcept
{
    const size_t size = certificateWithKey != nullptr ? strlen(certificateWithKey) : 0;
    return zinqSecureDaemon_SetUserCertWithKeyBin(certificateWithKey, size, passphrase);
}

// The new entry is built completely before the lock is taken, so a bad certificate leaves the
// previous entry in force. A NULL daemon name sets the any-daemon entry and a NULL certificate
// accepts any certificate; with both NULL, each "ssl:" daemon without its own entry is accepted.
extern "C" zinq_status zinqSecureDaemon_SetDaemonCert(const char *daemonName,
                                                      const char *certificate) noexcept
{
    if (zinq_status s = setup(); s != ZINQ_OK) return s;
    // Validation looks at names with the prefix and uses them whole as keys, so an entry without
    // it would never be consulted.
    if (daemonName != nullptr && !isSecureName(daemonName)) return ZINQ_INVALID_ARG;
    auto *spec = static_cast<_zinqSSL_certSpec *>(calloc(1, sizeof(_zinqSSL_certSpec)));
    if (spec == nullptr) return ZINQ_NO_MEMORY;
    if (certificate != nullptr) {
        // Length -1 makes OpenSSL measure the string. The BIO reads the caller's buffer in place,
        // so it is freed before returning.
        BIO *bio = BIO_new_mem_buf(certificate, -1);
        if (bio == nullptr) {
            freeSpec(spec);
            return ZINQ_NO_MEMORY;
        }
        spec->cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        // A failed parse leaves errors in this thread's OpenSSL queue, where a later TLS call on
        // the thread could take them for its own.
        ERR_clear_error();
        if (spec->cert == nullptr) {
            freeSpec(spec);
            return ZINQ_INVALID_FILE;
        }
    }
    zinq::MutexLock lock(gDaemonCerts.lock);
    if (daemonName == nullptr) {
        freeSpec(gDaemonCerts.anyDaemonCert);
        gDaemonCerts.anyDaemonCert = spec;
        return ZINQ_OK;
    }
    // The old entry is fetched before the replacement and freed only after it succeeds; if
    // _zinqHash_Set fails, the table still points to a live entry. Freeing under the lock is sound
    // because checkCert reads entries only while holding it.
    auto *old = static_cast<_zinqSSL_certSpec *>(_zinqHash_Get(gDaemonCerts.certs, daemonName, 0, 0));
    if (!_zinqHash_Set(gDaemonCerts.certs, daemonName, 0, 0, ZINQ_TRUE, spec)) {
        freeSpec(spec);
        return ZINQ_NO_MEMORY;
    }
    freeSpec(old);
    return ZINQ_OK;
}
