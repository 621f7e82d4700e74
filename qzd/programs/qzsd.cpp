// The secure daemon: store file, TLS client links, users and subject authorisation, with the
// TLS binder, the certificate holder and the web interface.
#include "qzd/programs/seam.h"
#include "qzd/secure/module.h"
#include "qzd/web/web.h"
#include "qzd/xmlconf/xmlconf.h"
#include "qzd/websecure/sdpages.h"
#include "qzd/xmlconf/xmlpages.h"

extern "C" void _qzd_RegisterFeatures(void) noexcept
{
    gQzdFeatures.description = "zinq secure daemon";
    gQzdFeatures.store = ZINQ_TRUE;
    gQzdFeatures.secureClients = ZINQ_TRUE;
    gQzdFeatures.tls = &gQzdSecureTlsOps;
    gQzdFeatures.security = &gQzdSecureSecurityOps;
    gQzdFeatures.http = &kQzsdWebOps;
    _qzdWeb_AddModulePages(kQzdXmlPages, 2);
    _qzdWeb_AddModulePages(kQzdSecurePages, kQzdSecurePageCount);
    _qzdWeb_AddModulePages(kQzdCertificatePages, kQzdCertificatePageCount);
    gQzdXmlParts = kQzdXmlSecurePart;
}
