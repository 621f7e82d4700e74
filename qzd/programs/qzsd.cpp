// The secure daemon: store file, TLS client links, users and subject authorisation. Its
// modules (the TLS binder, the certificate holder and the security store) register here once
// they exist.
#include "qzd/features.h"
#include "qzd/web/web.h"

extern "C" void _qzd_RegisterFeatures(void) noexcept
{
    gQzdFeatures.description = "zinq secure daemon";
    gQzdFeatures.store = ZINQ_TRUE;
    gQzdFeatures.secureClients = ZINQ_TRUE;
    gQzdFeatures.http = &kQzsdWebOps;
}
