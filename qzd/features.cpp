// The feature record and the one wrapper per slot through which the daemon core reaches the
// modules a program may lack.
#include "qzd/features.h"

#include "libqz/base/log.h"
#include "qzd/daemon.h"

// Calls from the daemon core pass through here to four groups of function pointers: routing, TLS,
// security and the web interface. A wrapper tests the group's pointer at the time of the call and
// forwards its arguments when the module is present. Otherwise it gives a neutral answer: success
// for start-up steps, nothing for teardown, null or zero for queries. Authorization checks are the
// exception, since their answer without a module depends on whether the program serves secure
// clients. The wrappers take no lock, so any locking is left to the caller or the module.
qzdFeaturesRec gQzdFeatures;

namespace {

// A reference, not a copy, so a slot filled in later is seen by the next call.
const qzdFeaturesRec &f = gQzdFeatures;

// The answer of a security check whose module is missing: a program without secure clients
// has nothing to refuse; a secure program without its security refuses everything.
zinq_bool withoutSecurity()
{
    return f.secureClients ? ZINQ_FALSE : ZINQ_TRUE;
}

} // namespace

// ---- routing ----

extern "C" zinq_status _qzdRouting_Start(void) noexcept
{
    return f.routing != nullptr ? f.routing->start() : ZINQ_OK;
}

extern "C" void _qzdRouting_Shutdown(void) noexcept
{
    if (f.routing != nullptr) f.routing->shutdown();
}

extern "C" void _qzdRouting_Destroy(void) noexcept
{
    if (f.routing != nullptr) f.routing->destroy();
}

extern "C" zinq_bool _qzdRouting_RouteFromLocal(struct __zinqMsg *message,
                                                zinq_ipport16 port) noexcept
{
    // FALSE means only that there is no routing module. TRUE means the message was handed to it,
    // not that it was forwarded anywhere.
    if (f.routing == nullptr) return ZINQ_FALSE;
    f.routing->routeFromLocal(nullptr, message, port);
    return ZINQ_TRUE;
}

// The three results are zeroed first, so a report without routing shows zeros; none of the
// pointers may be null.
extern "C" void _qzdRouting_Memory(zinq_u64 *messages, zinq_u64 *bytes, zinq_u64 *third) noexcept
{
    *messages = *bytes = *third = 0;
    if (f.routing != nullptr) f.routing->memory(messages, bytes, third);
}

extern "C" zinq_status _qzdRouting_InlineDispatch(zinq_ipport16 port) noexcept
{
    return f.routing != nullptr ? f.routing->inlineDispatch(port, 0) : ZINQ_OK;
}

extern "C" void _qzdRouting_DisplayState(const char *command) noexcept
{
    // This slot may be empty even when routing is present, so it is tested separately from the
    // group.
    if (f.routing != nullptr && f.routing->displayState != nullptr && command != nullptr)
        f.routing->displayState(command);
}

// ---- TLS binder and certificate holder ----

extern "C" void _qzdTls_ShimInit(char **argv) noexcept
{
    if (f.tls != nullptr) f.tls->shimInit(argv);
}

extern "C" const char *_qzdTls_OpenSslVersion(void) noexcept
{
    // Null when the program has no TLS module, so test the result before printing it.
    return f.tls != nullptr ? f.tls->openSslVersion() : nullptr;
}

extern "C" zinq_status _qzdTls_CertholdCreate(void *store, const char *httpsSpec) noexcept
{
    // The holder's writes (its hourly seed among them) take the store's one lock.
    return f.tls != nullptr ? f.tls->certholdCreate(store, gQzd.storeMutex, httpsSpec) : ZINQ_OK;
}

extern "C" void _qzdTls_CertholdShutdown(void) noexcept
{
    if (f.tls != nullptr) f.tls->certholdShutdown();
}

extern "C" void _qzdTls_CertholdDestroy(void) noexcept
{
    if (f.tls != nullptr) f.tls->certholdDestroy();
}

// Both results are cleared before any test, so a caller that gets ZINQ_INVALID_ARG here finds null
// rather than stale pointers.
extern "C" zinq_status _qzdTls_GetUserNameWithPassword(struct __zinqTcpSocket *socket,
                                                       const char **user,
                                                       const char **password) noexcept
{
    *user = *password = nullptr;
    if (f.tls == nullptr || f.tls->getUserNameWithPassword == nullptr) return ZINQ_INVALID_ARG;
    return f.tls->getUserNameWithPassword(socket, user, password);
}

extern "C" zinq_status _qzdTls_GetCert(struct __zinqTcpSocket *socket, void **certificate) noexcept
{
    *certificate = nullptr;
    if (f.tls == nullptr || f.tls->getCert == nullptr) return ZINQ_INVALID_ARG;
    return f.tls->getCert(socket, certificate);
}

extern "C" void _qzdTls_FreeCert(void *certificate) noexcept
{
    // Null is accepted, so the cleared result of a _qzdTls_GetCert that found no module can be
    // passed here unconditionally.
    if (certificate != nullptr && f.tls != nullptr && f.tls->freeCert != nullptr)
        f.tls->freeCert(certificate);
}

extern "C" zinq_status _qzdTls_RegisterWebPurpose(zinq_bool https) noexcept
{
    // An absent slot counts as success here, unlike in the credential getters above, so web
    // start-up can go on without it.
    if (f.tls == nullptr || f.tls->registerWebPurpose == nullptr) return ZINQ_OK;
    return f.tls->registerWebPurpose(https);
}

// ---- security store ----

extern "C" zinq_status _qzdSecurity_Start(void) noexcept
{
    return f.security != nullptr ? f.security->start() : ZINQ_OK;
}

extern "C" void _qzdSecurity_Shutdown(void) noexcept
{
    if (f.security != nullptr) f.security->shutdown();
}

extern "C" void _qzdSecurity_Destroy(void) noexcept
{
    if (f.security != nullptr) f.security->destroy();
}

extern "C" zinq_bool _qzdSecurity_AuthenticatedUser(const char *user, const char *password,
                                                    void *certificate, char *name, size_t size) noexcept
{
    // Without a module or slot the answer is FALSE whatever secureClients says, and `name` is left
    // unwritten, so read it only after TRUE.
    if (f.security == nullptr || f.security->authenticatedUser == nullptr) return ZINQ_FALSE;
    return f.security->authenticatedUser(user, password, certificate, name, size);
}

extern "C" zinq_bool _qzdSecurity_UserIsAuthorized(const char *user, const char *password,
                                                   void *certificate) noexcept
{
    // Only the group pointer is tested: a security module must fill this slot and those of the
    // network and subject checks below.
    if (f.security == nullptr) return withoutSecurity();
    return f.security->userIsAuthorized(user, password, certificate);
}

extern "C" zinq_bool _qzdSecurity_NetworkServiceIsAuthorized(const char *network,
                                                             const char *service) noexcept
{
    if (f.security == nullptr) return withoutSecurity();
    return f.security->networkServiceIsAuthorized(network, service);
}

extern "C" zinq_bool _qzdSecurity_SubjectIsSubscribable(const char *subject) noexcept
{
    return f.security != nullptr ? f.security->subjectIsSubscribable(subject) : withoutSecurity();
}

extern "C" zinq_bool _qzdSecurity_SubjectIsPublishable(const char *subject) noexcept
{
    return f.security != nullptr ? f.security->subjectIsPublishable(subject) : withoutSecurity();
}

extern "C" const char *_qzdSecurity_DefaultNetwork(void) noexcept
{
    return f.security != nullptr ? f.security->defaultNetwork() : nullptr;
}

extern "C" const char *_qzdSecurity_DefaultService(void) noexcept
{
    return f.security != nullptr ? f.security->defaultService() : nullptr;
}

// ---- web interface ----

extern "C" zinq_status _qzdWeb_Create(void) noexcept
{
    return f.http != nullptr ? f.http->create() : ZINQ_OK;
}

extern "C" zinq_status _qzdWeb_Destroy(void) noexcept
{
    return f.http != nullptr ? f.http->destroy() : ZINQ_OK;
}

extern "C" zinq_bool _qzdWeb_IsProfilingSwitch(const void *callback) noexcept
{
    // Only compares addresses; the callback is not run. The null test on `callback` matters
    // because an empty setProfiling slot would otherwise equal a null callback and yield TRUE.
    return f.http != nullptr && callback != nullptr && callback == f.http->setProfiling;
}
