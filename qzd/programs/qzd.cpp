// The plain daemon: no store file, no TLS, no routing; the web interface over HTTP only.
#include "qzd/programs/seam.h"
#include "qzd/web/web.h"

extern "C" void _qzd_RegisterFeatures(void) noexcept
{
    gQzdFeatures.description = "zinq daemon";
    gQzdFeatures.store = ZINQ_FALSE;
    gQzdFeatures.secureClients = ZINQ_FALSE;
    gQzdFeatures.http = &kQzdWebOps;
}
