// The secure routing daemon: everything of the secure and of the routing daemon. The secure
// and routing modules register here; the web interface once it exists.
#include "qzd/features.h"
#include "qzd/router/router.h"
#include "qzd/secure/module.h"

extern "C" void _qzd_RegisterFeatures(void) noexcept
{
    gQzdFeatures.description = "zinq secure routing daemon";
    gQzdFeatures.store = ZINQ_TRUE;
    gQzdFeatures.secureClients = ZINQ_TRUE;
    gQzdFeatures.routing = &kQzrdRoutingOps;
    gQzdFeatures.tls = &gQzdSecureTlsOps;
    gQzdFeatures.security = &gQzdSecureSecurityOps;
}
