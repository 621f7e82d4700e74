// The secure routing daemon: everything of the secure and of the routing daemon. The secure
// modules register here; routing and the web interface once they exist.
#include "qzd/features.h"
#include "qzd/secure/module.h"

extern "C" void _qzd_RegisterFeatures(void) noexcept
{
    gQzdFeatures.description = "zinq secure routing daemon";
    gQzdFeatures.store = ZINQ_TRUE;
    gQzdFeatures.secureClients = ZINQ_TRUE;
    gQzdFeatures.tls = &gQzdSecureTlsOps;
    gQzdFeatures.security = &gQzdSecureSecurityOps;
}
