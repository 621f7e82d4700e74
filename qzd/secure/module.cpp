// The function tables through which the daemon core reaches the secure modules.
#include "qzd/secure/module.h"

#include <cstdio>

#include "libqz/base/log.h"
#include "libqzsd/shim.h"
#include "libqzsd/ssl.h"
#include "qzd/secure/certhold.h"
#include "qzd/secure/sd.h"
#include "qzd/secure/seam.h"
#include "qzd/secure/sslserver.h"

namespace {

zinq_status certholdCreate(void *store, void *storeLock, const char *httpsSpec) noexcept
{
    return zinqCerthold_Create(static_cast<_zinqDr>(store), static_cast<_zinqMutex>(storeLock), httpsSpec);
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

zinq_bool authenticatedUser(const char *user, const char *password, void *certificate, char *name,
                            size_t size) noexcept
{
    _sdUserRec *found = nullptr;
    if (user != nullptr && password != nullptr && _sdUser_Get(&found, user) == ZINQ_OK &&
        _sdUser_HasPassword(found, password)) {
        snprintf(name, size, "%s", user);
        return ZINQ_TRUE;
    }
    return _sdUser_CertificateOwner(static_cast<X509 *>(certificate), name, size);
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

// The HTTPS purpose's callback: the slot's certificate with its key becomes the one the HTTPS
// listener presents (new connections take it). A failure is logged, not returned: the
// listener stays, its handshakes fail until a good certificate is assigned.
int registerWeb(const void *data, zinq_u32 size, const char *passphrase, void *) noexcept
{
    const zinqSSL_status s = _zinqSSL_RegisterWeb(data, size, passphrase);
    if (s != ZINQSSL_OK) _zinq_derror("Unable to register certificate for HTTPS [%d]", s);
    return s;
}

constexpr char kLabelHttps[] = "HTTPS (between daemon and Web browser)";

zinq_status registerWebPurpose(zinq_bool https) noexcept
{
    return zinqCerthold_SetCaseHandler(CERTHOLD_CASE_HTTPS, kLabelHttps,
                                       https ? registerWeb : nullptr, nullptr);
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
    registerWebPurpose,                // registerWebPurpose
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
    authenticatedUser,                 // authenticatedUser
};
