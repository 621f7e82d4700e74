// The secure routing daemon: everything of the secure and of the routing daemon. Its modules
// register here once they exist.
#include "qzd/features.h"
#include "qzd/web/web.h"

extern "C" void _qzd_RegisterFeatures(void) noexcept
{
    gQzdFeatures.description = "zinq secure routing daemon";
    gQzdFeatures.store = ZINQ_TRUE;
    gQzdFeatures.secureClients = ZINQ_TRUE;
    gQzdFeatures.http = &kQzsrdWebOps;
}
