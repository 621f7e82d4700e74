// Feeds arbitrary bytes to the configuration import's parse and validation as a posted
// "xml_config" field, and walks what reaches the import the way the import reads it (every
// attribute and text of every element). Then the same bytes go through the display formatter.
// Nothing may read outside the text, load anything from outside, or leak.
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "httpserver/xml.h"

namespace {

void walk(xmlDocPtr doc, xmlNodePtr node)
{
    for (; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        for (xmlAttrPtr a = node->properties; a != nullptr; a = a->next) {
            xmlChar *v = xmlGetProp(node, a->name);
            xmlFree(v);
        }
        xmlChar *text = xmlNodeListGetString(doc, node->children, 1);
        xmlFree(text);
        walk(doc, node->children);
    }
}

zinq_status apply(xmlDocPtr doc, xmlNodePtr node, char *, size_t)
{
    if (node->type == XML_ELEMENT_NODE) walk(doc, node->children);
    return ZINQ_OK;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char error[512];
    _zinqHttp_XmlParse(reinterpret_cast<const char *>(data), size, apply, error, sizeof error);
    char *html = nullptr;
    if (_zinqXML_ToHtml(reinterpret_cast<const char *>(data), size, &html) == ZINQ_OK) free(html);
    auto *copy = static_cast<char *>(xmlMalloc(size + 1));
    if (copy != nullptr) {
        memcpy(copy, data, size);
        copy[size] = '\0';
        int length = 0;
        _zinqXML_Format(&copy, &length);
        xmlFree(copy);
    }
    return 0;
}
