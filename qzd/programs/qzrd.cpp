// The routing daemon: store file and routing between networks. Its modules (routing, the TLS
// binder and the certificate holder) register here once they exist.
#include "qzd/features.h"
#include "qzd/web/web.h"

extern "C" void _qzd_RegisterFeatures(void) noexcept
{
    gQzdFeatures.description = "zinq routing daemon";
    gQzdFeatures.store = ZINQ_TRUE;
    gQzdFeatures.secureClients = ZINQ_FALSE;
    gQzdFeatures.http = &kQzrdWebOps;
}
