// The certificate holder's part of an XML configuration document ("certificate" elements in
// "security-parameters"), shared by the daemons' document and qzcache's, and the attribute and
// element helpers every part uses. It depends on the holder and libxml2 only.
//
// Threads: one export or import at a time (the page thread); the holder is changed through its
// own operations.
#pragma once

#include <libxml/tree.h>

#include <cstddef>

#include "zinq/status.h"

// Each filled slot as a "certificate" element (index, original file, an empty key password,
// the certificate's PEM text up to its private key, a "use" per purpose bound to it).
zinq_status qzdXmlCerthold_Export(xmlNodePtr element, char *error, size_t size) noexcept;
// Applies the "certificate" children of an element: a slot from a file or from PEM data (left
// alone when it holds that text already), then its "use" bindings. "Invalid certificate index"
// for an index outside 1 to 4; ZINQ_NOT_FOUND for a purpose nobody registered.
zinq_status qzdXmlCerthold_Import(xmlDocPtr doc, xmlNodePtr element, char *error,
                                  size_t size) noexcept;

// Helpers the parts share: an attribute as a string ("" when absent: has == false).
struct XmlAttr {
    char *value = nullptr;
    XmlAttr(xmlNodePtr node, const char *name);
    ~XmlAttr();
    XmlAttr(const XmlAttr &) = delete;
    XmlAttr &operator=(const XmlAttr &) = delete;
    bool has() const { return value != nullptr; }
    const char *str() const { return value != nullptr ? value : ""; }
    bool yes() const;
};
bool xmlIsElement(xmlNodePtr node, const char *name);
// Adds an attribute; false when memory runs out.
bool xmlSetAttr(xmlNodePtr node, const char *name, const char *value);
xmlNodePtr xmlAddElement(xmlNodePtr parent, const char *name);
