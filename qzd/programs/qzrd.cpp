// The routing daemon: store file, routing between networks and the web interface. Its other
// modules (the TLS binder and the certificate holder) register here once they exist.
#include "qzd/core/features.h"
#include "qzd/router/router.h"
#include "qzd/web/web.h"
#include "qzd/webrouting/routerpages.h"
#include "qzd/xmlconf/xmlconf.h"
#include "qzd/xmlconf/xmlpages.h"

extern "C" void _qzd_RegisterFeatures(void) noexcept
{
    gQzdFeatures.description = "zinq routing daemon";
    gQzdFeatures.store = ZINQ_TRUE;
    gQzdFeatures.secureClients = ZINQ_FALSE;
    gQzdFeatures.routing = &kQzrdRoutingOps;
    gQzdFeatures.http = &kQzrdWebOps;
    _qzdWeb_AddModulePages(kQzdXmlPages, 2);
    _qzdWeb_AddModulePages(kQzdRoutingPages, kQzdRoutingPageCount);
    gQzdXmlParts = kQzdXmlRoutingPart;
}
