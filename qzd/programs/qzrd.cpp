// The routing daemon: store file and routing between networks. Its other modules (the TLS
// binder and the certificate holder) register here once they exist; the web interface likewise.
#include "qzd/features.h"
#include "qzd/router/router.h"

extern "C" void _qzd_RegisterFeatures(void) noexcept
{
    gQzdFeatures.description = "zinq routing daemon";
    gQzdFeatures.store = ZINQ_TRUE;
    gQzdFeatures.secureClients = ZINQ_FALSE;
    gQzdFeatures.routing = &kQzrdRoutingOps;
}
