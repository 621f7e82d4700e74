// The secure daemon: store file, TLS client links, users and subject authorisation, with the
// TLS binder and the certificate holder. The web interface registers here once it exists.
#include "qzd/features.h"
#include "qzd/secure/module.h"

extern "C" void _qzd_RegisterFeatures(void) noexcept
{
    gQzdFeatures.description = "zinq secure daemon";
    gQzdFeatures.store = ZINQ_TRUE;
    gQzdFeatures.secureClients = ZINQ_TRUE;
    gQzdFeatures.tls = &gQzdSecureTlsOps;
    gQzdFeatures.security = &gQzdSecureSecurityOps;
}
