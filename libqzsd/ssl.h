// TLS under the TCP socket layer: the three TLS flavours (one per socket plug-in type 1 to 3),
// the credentials they hold, and the user-name/password token a client sends after the
// handshake. Built against OpenSSL 3 with its default security level 2: keys and DH groups of
// at least 2048 bits, SHA-256 signatures, TLS 1.2 or 1.3.
//
// Locks: gZinqSSL.flavorsLock serialises registrations and guards the flavour records; a
// socket's TLS state is guarded by the socket's lock (__zinqTcpSocket_Lock). A socket lock is
// taken before the flavour lock (a new socket copies its flavour), never after it.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>

#include "libqz/base/thread.h"
#include "libqz/link/sockplugin.h"
#include "zinq/status.h"
#include "zinq/types.h"

typedef enum {
    ZINQSSL_OK = 0,
    ZINQSSL_NOT_INITIALIZED = 1,
    ZINQSSL_INIT_FAILURE = 2,
    ZINQSSL_INVALID_ARG = 3,
    ZINQSSL_NO_MEMORY = 4,
    ZINQSSL_BAD_CERT_FILE = 5,
    ZINQSSL_INVALID_CERT = 6,
    ZINQSSL_INVALID_KEY = 7,
    ZINQSSL_CERT_KEY_MISMATCH = 8
} zinqSSL_status;

typedef enum {
    ZINQSSL_ID_USERNAME = 0, // user name and password, sent as the token
    ZINQSSL_ID_CERT = 1      // certificate with private key
} _zinqSSL_IDType;

typedef enum {
    ZINQSSL_CONNECTING = 0,
    ZINQSSL_ACCEPTING = 1,
    ZINQSSL_SEND_PASSWD = 2,
    ZINQSSL_RECV_PASSWD = 3,
    ZINQSSL_CONNECTED = 4
} _zinqSSL_state;

// The longest user name plus password: the token's length byte counts both, their two NULs,
// and stays within one byte.
constexpr zinq_u32 kZinqSSLMaxUserAndPassword = 252;

// One TLS flavour; guarded by gZinqSSL.flavorsLock.
typedef struct _zinqSSLFlavorRec {
    zinqSSL_status initStatus; // NOT_INITIALIZED until set up, then the set-up's result
    SSL_CTX *ctx;              // owned; every socket of the flavour is made from it
    zinq_u8 *token;            // owned, may be NULL: the outgoing token, ready for the wire
    zinq_u8 token_len;         // bytes in `token`, length byte included
    X509 *user_cert;           // owned, may be NULL: this side's certificate
    EVP_PKEY *user_pkey;       // owned, may be NULL: its key
    zinq_bool allow_passwd;    // the flavour exchanges the token
    // A connecting socket holds its token back after the handshake until
    // _zinqSSL_SendToken (the daemon-certificate check) or its first send lets it go.
    zinq_bool token_after_check;
} _zinqSSLFlavorRec;

// Per-socket TLS state: the socket's plug-in pointer, guarded by the socket's lock.
typedef struct __zinqSSL {
    _zinqSSLFlavorRec *flavor;
    _zinqSSL_state state;
    SSL *ssl;                  // owned
    // Owned copy of the flavour's token taken at creation (NULL for none): a registration
    // meanwhile changes only sockets made afterwards.
    zinq_u8 *token;
    zinq_u8 token_len;
    zinq_u8 *remote_token;     // owned, may be NULL: user name NUL password NUL
    zinq_u8 token_progress;    // token bytes sent (client) or body bytes received (server)
    zinq_u8 token_size;        // announced size of the incoming body
    zinq_bool token_size_recvd;
    zinq_bool need_complete;   // a hook answered WOULDBLOCK: the end goes to the socket layer
} _zinqSSL;

// The process's TLS state. `once` and `initStatus` are written by the one-time initialisation
// only; `flavors` (indexed by plug-in type minus 1) under `flavorsLock`.
struct _zinqSSLGlobalRec {
    _zinqThreadOnce once;
    zinqSSL_status initStatus; // NOT_INITIALIZED before, OK after, NO_MEMORY after a failure
    __zinqMutexRec flavorsLock;
    _zinqSSLFlavorRec flavors[3];
    std::atomic<bool> verbose; // log OpenSSL errors as they are popped
};
extern _zinqSSLGlobalRec gZinqSSL;

// A flavour's set-up: calls __zinqSSL_RegisterOnce and may adjust the flavour afterwards.
typedef zinqSSL_status (*_zinqSSL_SetupFn)(void);

ZINQ_EXTERN_C_BEGIN

// ---- Credentials, DH parameters, seeding (libqzsd/sslcred.cpp) ----

// Runs the one-time initialisation (OpenSSL, the legacy provider for old PKCS#12 files, the
// flavour lock); the once-control's status. The result proper is _zinqSSL_InitStatus().
zinq_status _zinqSSL_init(void) noexcept;
zinqSSL_status _zinqSSL_InitStatus(void) noexcept;
// Feeds `data` (may be NULL) to the random pool and makes sure the pool is ready.
zinqSSL_status _zinqSSL_initialSeed(const void *data, zinq_u32 size) noexcept;
// Ends OpenSSL's per-thread state of a thread that is about to end.
void _zinqSSL_threadCleanUp(void) noexcept;
// Loads certificate and key from PEM text (certificate, key, then chain certificates) or DER
// PKCS#12 bytes; size 0 means a NUL-terminated text. With `ctx` the chain certificates go into
// it; without, a temporary context checks the pair. The certificate and key go to the out
// arguments that are not NULL (the caller owns them).
zinqSSL_status _zinqSSL_extractCertAndKey(SSL_CTX *ctx, const void *data, zinq_u32 size,
                                          const char *passphrase, X509 **cert,
                                          EVP_PKEY **key) noexcept;
// The loader into a flavour's context; on success replaces user_cert and user_pkey. Flavour
// lock held.
zinqSSL_status __zinqSSL_addCertAndKey(_zinqSSLFlavorRec *flavor, const void *data,
                                       zinq_u32 size, const char *passphrase) noexcept;
// The pass-phrase callback handed to the PEM reader: `userdata` is the pass phrase or NULL.
int __zinqSSL_passwd_cb(char *buffer, int size, int rwflag, void *userdata) noexcept;
// DH parameters of a size: a new key object holding the 2048- or 4096-bit group with generator
// 2; NULL for any other size (smaller groups are below the security level).
EVP_PKEY *__zinqSSL_dhParameters(int bits) noexcept;

// ---- The plug-in (libqzsd/sslsock.cpp) ----

// Sets up the flavour of `type`: registers the plug-in for the type and makes its context.
zinqSSL_status __zinqSSL_RegisterOnce(_zinqTcpSocketGuildingType type, const SSL_METHOD *method,
                                      const char *cipherList, int verifyMode) noexcept;
// Sets (replaces) the identity of a flavour, setting it up first through `setup`.
zinqSSL_status __zinqSSL_Register(_zinqTcpSocketGuildingType type, _zinqSSL_SetupFn setup,
                                  const void *data, zinq_u32 size, const char *password,
                                  _zinqSSL_IDType kind, zinq_u32 dhSize) noexcept;
// The flavour record of a TLS plug-in type (1 to 3), NULL for another type.
_zinqSSLFlavorRec *__zinqSSL_Flavor(zinq_u32 type) noexcept;
// The peer's certificate (a new reference, NULL when the peer sent none).
zinq_status _zinqSSL_GetCert(_zinqTcpSocket socket, X509 **cert) noexcept;
// Pointers into the received token, valid while the socket lives; both NULL without one.
zinq_status _zinqSSL_GetUserNameWithPassword(_zinqTcpSocket socket, const char **user,
                                             const char **password) noexcept;
// Sends the token a connecting socket holds back (a no-op without one). The socket blocks.
zinq_status _zinqSSL_SendToken(_zinqTcpSocket socket) noexcept;
void _zinqSSL_setVerbose(zinq_bool verbose) noexcept;
// Pops the oldest OpenSSL error (logged when verbose); its library and reason. 0 when none.
unsigned long __zinqSSL_dumpError(int *library, int *reason) noexcept;
// The verify callback of every flavour.
int __zinqSSL_verify_cb(int preverifyOk, X509_STORE_CTX *store) noexcept;

ZINQ_EXTERN_C_END
