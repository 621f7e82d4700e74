// The secure routing daemon: everything of the secure and of the routing daemon, and the web
// interface.
#include "qzd/programs/seam.h"
#include "qzd/router/router.h"
#include "qzd/secure/module.h"
#include "qzd/web/web.h"
#include "qzd/webrouting/routerpages.h"
#include "qzd/xmlconf/xmlconf.h"
#include "qzd/websecure/sdpages.h"
#include "qzd/xmlconf/xmlpages.h"

// Fills gQzdFeatures with the flags and operation tables of the modules this program carries, then
// adds the web pages and the XML parts that go with them.
extern "C" void _qzd_RegisterFeatures(void) noexcept
{
    gQzdFeatures.description = "zinq secure routing daemon";
    gQzdFeatures.store = ZINQ_TRUE;
    gQzdFeatures.secureClients = ZINQ_TRUE;
    gQzdFeatures.routing = &kQzrdRoutingOps;
    gQzdFeatures.tls = &gQzdSecureTlsOps;
    gQzdFeatures.neighborTls = &gQzdNeighborTlsOps;
    gQzdFeatures.security = &gQzdSecureSecurityOps;
    gQzdFeatures.http = &kQzsrdWebOps;
    _qzdWeb_AddModulePages(kQzdXmlPages, 2);
    _qzdWeb_AddModulePages(kQzdRoutingPages, kQzdRoutingPageCount);
    _qzdWeb_AddModulePages(kQzdSecurePages, kQzdSecurePageCount);
    _qzdWeb_AddModulePages(kQzdCertificatePages, kQzdCertificatePageCount);
    // Filled by position: an export and import pair each for routing, the secure part and the
    // certificate holder, then two flags. The routing daemon passes null for the secure pair and
    // false for the last flag, so keep pairs and flags in step.
    gQzdXmlParts = {qzdXmlRouting_Export,  qzdXmlRouting_Import,  qzdXmlSecure_Export,
                    qzdXmlSecure_Import,   qzdXmlCerthold_Export, qzdXmlCerthold_Import,
                    true,                  true};
}
