// The plain daemon: no store file, no TLS, no routing. The web interface registers here once
// it exists.
#include "qzd/features.h"

extern "C" void _qzd_RegisterFeatures(void) noexcept
{
    gQzdFeatures.description = "zinq daemon";
    gQzdFeatures.store = ZINQ_FALSE;
    gQzdFeatures.secureClients = ZINQ_FALSE;
}
