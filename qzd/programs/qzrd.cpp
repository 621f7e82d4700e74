// The routing daemon: store file, routing between networks and the web interface, with the TLS
// binder and the certificate holder for its secure neighbors and its HTTPS pages.
#include "qzd/programs/seam.h"
#include "qzd/router/router.h"
#include "qzd/secure/module.h"
#include "qzd/web/web.h"
#include "qzd/webrouting/routerpages.h"
#include "qzd/websecure/sdpages.h"
#include "qzd/xmlconf/xmlconf.h"
#include "qzd/xmlconf/xmlpages.h"

extern "C" void _qzd_RegisterFeatures(void) noexcept
{
    gQzdFeatures.description = "zinq routing daemon";
    gQzdFeatures.store = ZINQ_TRUE;
    gQzdFeatures.secureClients = ZINQ_FALSE;
    gQzdFeatures.routing = &kQzrdRoutingOps;
    gQzdFeatures.tls = &gQzdSecureTlsOps;
    gQzdFeatures.neighborTls = &gQzdNeighborTlsOps;
    gQzdFeatures.http = &kQzrdWebOps;
    _qzdWeb_AddModulePages(kQzdXmlPages, 2);
    _qzdWeb_AddModulePages(kQzdRoutingPages, kQzdRoutingPageCount);
    _qzdWeb_AddModulePages(kQzdCertificatePages, kQzdCertificatePageCount);
    gQzdXmlParts = {qzdXmlRouting_Export,  qzdXmlRouting_Import,  nullptr,
                    nullptr,               qzdXmlCerthold_Export, qzdXmlCerthold_Import,
                    true,                  false};
}
