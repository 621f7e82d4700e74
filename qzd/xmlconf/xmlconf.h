// The daemon's configuration as one XML document: the export shown by the XML configuration
// page and the import that makes the running configuration equal to a posted document.
//
// The document's parts come from the modules a program has: the routing part (qzrd, qzsrd)
// and the secure-daemon part (qzsd, qzsrd) register themselves in gQzdXmlParts from the
// program's own file; the document, its grammar check and the logging switches are here.
// Each part applies a document through the same storing operations as the pages, so an import
// survives a restart; an import is not transactional (it stops at the first failure and keeps
// what it applied).
//
// Threads: the page dispatcher thread runs exports and imports one at a time; each part takes
// its owner's lock itself.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <mutex>

#include "qzd/router/config.h"
#include "qzd/xmlconf/xmlcert.h"
#include "zinq/status.h"

struct qzdXmlPartsRec {
    // Fills "qzrd-parameters" / handles one such element; NULL in a program without routing.
    zinq_status (*exportRouting)(xmlNodePtr element, char *error, size_t size);
    zinq_status (*importRouting)(xmlDocPtr doc, xmlNodePtr element, char *error, size_t size);
    // Fills "secure-daemon-parameters" / handles one; NULL without the security store.
    zinq_status (*exportSecure)(xmlNodePtr element, char *error, size_t size);
    zinq_status (*importSecure)(xmlDocPtr doc, xmlNodePtr element, char *error, size_t size);
    // The certificate holder's slots and purposes inside "security-parameters"; NULL without
    // the holder.
    zinq_status (*exportCertificates)(xmlNodePtr element, char *error, size_t size);
    zinq_status (*importCertificates)(xmlDocPtr doc, xmlNodePtr element, char *error, size_t size);
    // The skeleton carries "qzrd-parameters" (qzrd, qzsd, qzsrd) and "secure-daemon-parameters"
    // (qzsd, qzsrd).
    bool routingElement;
    bool secureElement;
};

extern qzdXmlPartsRec gQzdXmlParts;

// The parts the modules offer, for the programs' files.
extern const qzdXmlPartsRec kQzdXmlRoutingPart;
extern const qzdXmlPartsRec kQzdXmlSecurePart;

// The routing configuration the routing part reads and changes, and the lock that guards it;
// the running router's unless a test put its own.
struct qzdXmlRoutingTarget {
    qzrd::RoutingConfig *config;
    std::recursive_mutex *mutex;
};
extern qzdXmlRoutingTarget (*gQzdXmlRoutingTarget)(void);

zinq_status qzdXmlRouting_Export(xmlNodePtr element, char *error, size_t size) noexcept;
zinq_status qzdXmlRouting_Import(xmlDocPtr doc, xmlNodePtr element, char *error,
                                 size_t size) noexcept;
zinq_status qzdXmlSecure_Export(xmlNodePtr element, char *error, size_t size) noexcept;
zinq_status qzdXmlSecure_Import(xmlDocPtr doc, xmlNodePtr element, char *error,
                                size_t size) noexcept;

// The indented document (free with _zinqXML_Free) and its length with the terminator.
zinq_status _zinqXML_GetQzrdConfig(char **text, int *length, char *error, size_t size) noexcept;
void _zinqXML_Free(char *text) noexcept;
// Applies a posted document. 81 (ZINQ_USERPASS_MISMATCH): the administrators changed.
zinq_status _zinqXML_QzrdConfig(const char *text, size_t length, char *error,
                                size_t size) noexcept;
