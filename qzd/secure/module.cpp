// The function tables through which the daemon core reaches the secure modules.
#include "qzd/secure/module.h"

#include "libqzsd/shim.h"
#include "libqzsd/ssl.h"
#include "libqz/base/log.h"
#include "qzd/secure/certhold.h"
#include "qzd/secure/sslserver.h"
#include "qzd/secure/sd.h"

namespace {

// The HTTPS purpose: its slot's certificate serves the administration pages.
int registerWeb(const void *data, zinq_u32 size, const char *passphrase, void *)
{
    const int s = _zinqSSL_RegisterWeb(data, size, passphrase);
    if (s != 0) _zinq_derror("Unable to register the HTTPS certificate [%d].", s);
    return s;
}

zinq_status certholdCreate(void *store, void *, const char *httpsSpec) noexcept
{
    zinq_status s = zinqCerthold_Create(static_cast<_zinqDr>(store), nullptr, httpsSpec);
    // Registered before the web interface is made, which then opens its HTTPS listener.
    if (s == ZINQ_OK) s = zinqCerthold_SetCaseHandler(CERTHOLD_CASE_HTTPS, "HTTPS", registerWeb, nullptr);
    return s;
}

void certholdDestroy() noexcept
{
    zinqCerthold_Destroy();
}

zinq_status getCert(struct __zinqTcpSocket *socket, void **certificate) noexcept
{
    X509 *peer = nullptr;
    const zinq_status s = _zinqSSL_GetCert(socket, &peer);
    *certificate = peer;
    return s;
}

void freeCert(void *certificate) noexcept
{
    X509_free(static_cast<X509 *>(certificate));
}

zinq_bool userIsAuthorized(const char *user, const char *password, void *certificate) noexcept
{
    return sd_UserIsAuthorized(user, password, static_cast<X509 *>(certificate));
}

// The default pair is read without the security lock, as the client's first init does.
const char *defaultNetwork() noexcept
{
    return gSd != nullptr ? gSd->defaultNetwork : nullptr;
}

const char *defaultService() noexcept
{
    return gSd != nullptr ? gSd->defaultService : nullptr;
}

} // namespace

const qzdTlsOpsRec gQzdSecureTlsOps = {
    _zinqShim_Init,                    // shimInit
    _zinqShim_OpenSSLVersion,          // openSslVersion
    certholdCreate,                    // certholdCreate
    zinqCerthold_Shutdown,             // certholdShutdown
    certholdDestroy,                   // certholdDestroy
    _zinqSSL_GetUserNameWithPassword,  // getUserNameWithPassword
    getCert,                           // getCert
    freeCert,                          // freeCert
};

const qzdSecurityOpsRec gQzdSecureSecurityOps = {
    sd_Start,                          // start
    sd_Shutdown,                       // shutdown
    sd_Destroy,                        // destroy
    userIsAuthorized,                  // userIsAuthorized
    sdNetworkService_isAuthorized,     // networkServiceIsAuthorized
    sdSubject_IsSubscribable,          // subjectIsSubscribable
    sdSubject_IsPublishable,           // subjectIsPublishable
    defaultNetwork,                    // defaultNetwork
    defaultService,                    // defaultService
};
