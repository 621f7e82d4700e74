// What sets the eight daemon programs apart. Each program has one small file of its own
// (qzd/programs/) that fills `gQzdFeatures` before anything else runs; a module that only some
// programs have (routing, security, the TLS binder, the web interface) is linked only into
// those programs and registers its function table from there. A table left empty means the
// program has no such module: the wrappers below then answer as a build without it does.
// The engine is not chosen here: qzd/qrdp/ and qzd/pgm/ define the same functions
// (qzd/engine.h).
#pragma once

#include <stddef.h>

#include "zinq/status.h"
#include "zinq/types.h"

struct __zinqMsg;
struct __zinqTcpSocket;

// Routing (qzrd, qzsrd). One comment per slot: the operation it stands for.
typedef struct qzdRoutingOpsRec {
    zinq_status (*start)(void);                                        // _qzrd_Start
    void (*shutdown)(void);                                            // _qzrd_Shutdown
    void (*destroy)(void);                                             // _qzrd_Destroy
    void (*routeFromLocal)(void *unused, struct __zinqMsg *message,
                           zinq_ipport16 port);                        // _qzrd_RouteFromLocal
    void (*memory)(zinq_u64 *messages, zinq_u64 *bytes, zinq_u64 *third); // _qzrd_Memory
    zinq_status (*inlineDispatch)(zinq_ipport16 port, zinq_u16 unused); // _qzrd_InlineDispatch
    void (*displayState)(const char *command);                         // _qzrd_DisplayState
} qzdRoutingOpsRec;

// The run-time binder of the TLS library and the certificate holder (qzrd, qzsd, qzsrd).
typedef struct qzdTlsOpsRec {
    void (*shimInit)(char **argv);                                     // _zinqShim_Init
    const char *(*openSslVersion)(void);                               // _zinqShim_OpenSSLVersion
    zinq_status (*certholdCreate)(void *store, void *storeLock,
                                  const char *httpsSpec);              // zinqCerthold_Create
    void (*certholdShutdown)(void);                                    // zinqCerthold_Shutdown
    void (*certholdDestroy)(void);                                     // zinqCerthold_Destroy
    zinq_status (*getUserNameWithPassword)(struct __zinqTcpSocket *socket, const char **user,
                                           const char **password); // _zinqSSL_GetUserNameWithPassword
    zinq_status (*getCert)(struct __zinqTcpSocket *socket, void **certificate); // _zinqSSL_GetCert
    void (*freeCert)(void *certificate);                               // frees what getCert gave
    // Binds the HTTPS purpose of the certificate holder; with `https` its certificate is
    // installed in the web TLS flavour now and whenever it changes, without only the purpose
    // is kept (-http-only).
    zinq_status (*registerWebPurpose)(zinq_bool https);
} qzdTlsOpsRec;

// TLS on the links between routing daemons (qzsrd only): the router-router flavour over a
// connected, non-blocking socket of the routing thread. A link is an opaque handle.
typedef struct qzdNeighborTlsOpsRec {
    // Registers the router-to-router purpose with the certificate holder: the daemon's
    // certificate for that purpose becomes the flavour's, now and at every change.
    zinq_status (*start)(void);
    // A TLS link over `fd` (which it does not own) in the connecting or accepting role; NULL
    // when none can be made.
    void *(*open)(int fd, zinq_bool accepting);
    // One step of the handshake: 1 done, 0 pending (poll for writing when *wantWrite), -1
    // failed.
    int (*handshake)(void *link, zinq_bool *wantWrite);
    // Plain bytes read or written: > 0 the count, 0 the peer ended (read only), -1 would block
    // (*wantWrite says for what), -2 failed.
    long (*read)(void *link, void *buffer, size_t size, zinq_bool *wantWrite);
    long (*write)(void *link, const void *data, size_t size, zinq_bool *wantWrite);
    // The peer's certificate against `pem`: 1 the same, 0 another one, -1 none presented (or
    // `pem` holds no certificate).
    int (*peerIs)(void *link, const char *pem);
    // True when `pem` holds a certificate the TLS library reads.
    zinq_bool (*isCertificate)(const char *pem);
    void (*close)(void *link);
} qzdNeighborTlsOpsRec;

// The secure daemon's security store (qzsd, qzsrd).
typedef struct qzdSecurityOpsRec {
    zinq_status (*start)(void);                                        // sd_Start
    void (*shutdown)(void);                                            // sd_Shutdown
    void (*destroy)(void);                                             // sd_Destroy
    zinq_bool (*userIsAuthorized)(const char *user, const char *password,
                                  void *certificate);                  // sd_UserIsAuthorized
    zinq_bool (*networkServiceIsAuthorized)(const char *network,
                                            const char *service); // sdNetworkService_isAuthorized
    zinq_bool (*subjectIsSubscribable)(const char *subject);           // sdSubject_IsSubscribable
    zinq_bool (*subjectIsPublishable)(const char *subject);            // sdSubject_IsPublishable
    const char *(*defaultNetwork)(void);                               // gSd's default network
    const char *(*defaultService)(void);                               // gSd's default service
    // The user an admitted client is: the token's when its password is right, else the owner
    // of its certificate; false when neither.
    zinq_bool (*authenticatedUser)(const char *user, const char *password, void *certificate,
                                   char *name, size_t size);
} qzdSecurityOpsRec;

// The administration web interface.
typedef struct qzdHttpOpsRec {
    zinq_status (*create)(void);                                       // _qzdHttp_Create
    zinq_status (*destroy)(void);                                      // _qzdHttp_Destroy
    const void *setProfiling; // address of _qzdHttp_SetProfiling: the profiler never counts it
} qzdHttpOpsRec;

// Written once by the program's own file before `main` does anything else; read-only after.
typedef struct qzdFeaturesRec {
    const char *description;   // the product line of the banner, naming the program
    zinq_bool store;           // the program keeps its configuration in a store file (-store)
    zinq_bool secureClients;   // clients may connect over TLS ("ssl:" listen specifications)
    const qzdTlsOpsRec *tls;
    const qzdNeighborTlsOpsRec *neighborTls; // NULL: secure neighbors never link
    const qzdSecurityOpsRec *security;
    const qzdRoutingOpsRec *routing;
    const qzdHttpOpsRec *http;
} qzdFeaturesRec;

extern qzdFeaturesRec gQzdFeatures;

ZINQ_EXTERN_C_BEGIN

// Defined once per program in qzd/programs/: fills gQzdFeatures. The first call of `main`.
void _qzd_RegisterFeatures(void) noexcept;

// One wrapper per slot. Without the module: starts succeed, shutdowns and destroys do nothing,
// the memory figures are 0, and there is no TLS version to tell; the security checks refuse
// everything in a program with secureClients (it fails closed) and nothing in the others.
zinq_status _qzdRouting_Start(void) noexcept;
void _qzdRouting_Shutdown(void) noexcept;
void _qzdRouting_Destroy(void) noexcept;
// True when routing took the message (it then consumes it); without routing the caller keeps it.
zinq_bool _qzdRouting_RouteFromLocal(struct __zinqMsg *message, zinq_ipport16 port) noexcept;
void _qzdRouting_Memory(zinq_u64 *messages, zinq_u64 *bytes, zinq_u64 *third) noexcept;
zinq_status _qzdRouting_InlineDispatch(zinq_ipport16 port) noexcept;
// Writes routing state to the log for a short command ("rt:", "sub:", "link:", ...).
void _qzdRouting_DisplayState(const char *command) noexcept;

void _qzdTls_ShimInit(char **argv) noexcept;
// NULL in a program without the binder.
const char *_qzdTls_OpenSslVersion(void) noexcept;
zinq_status _qzdTls_CertholdCreate(void *store, const char *httpsSpec) noexcept;
void _qzdTls_CertholdShutdown(void) noexcept;
void _qzdTls_CertholdDestroy(void) noexcept;
// The user name and password, and the certificate, a client sent over its TLS link. Without
// the TLS link (or on a socket without it) ZINQ_INVALID_ARG and no outputs.
zinq_status _qzdTls_GetUserNameWithPassword(struct __zinqTcpSocket *socket, const char **user,
                                            const char **password) noexcept;
zinq_status _qzdTls_GetCert(struct __zinqTcpSocket *socket, void **certificate) noexcept;
void _qzdTls_FreeCert(void *certificate) noexcept;
// 0 without the certificate holder (no HTTPS then).
zinq_status _qzdTls_RegisterWebPurpose(zinq_bool https) noexcept;

zinq_status _qzdSecurity_Start(void) noexcept;
void _qzdSecurity_Shutdown(void) noexcept;
void _qzdSecurity_Destroy(void) noexcept;
// The user an admitted client is (see qzdSecurityOpsRec); false without the security store.
zinq_bool _qzdSecurity_AuthenticatedUser(const char *user, const char *password, void *certificate,
                                         char *name, size_t size) noexcept;
zinq_bool _qzdSecurity_UserIsAuthorized(const char *user, const char *password,
                                        void *certificate) noexcept;
zinq_bool _qzdSecurity_NetworkServiceIsAuthorized(const char *network,
                                                  const char *service) noexcept;
zinq_bool _qzdSecurity_SubjectIsSubscribable(const char *subject) noexcept;
zinq_bool _qzdSecurity_SubjectIsPublishable(const char *subject) noexcept;
// NULL without the security store.
const char *_qzdSecurity_DefaultNetwork(void) noexcept;
const char *_qzdSecurity_DefaultService(void) noexcept;

zinq_status _qzdWeb_Create(void) noexcept;
zinq_status _qzdWeb_Destroy(void) noexcept;
// True for the web interface's profiling switch, which is never profiled.
zinq_bool _qzdWeb_IsProfilingSwitch(const void *callback) noexcept;

ZINQ_EXTERN_C_END
