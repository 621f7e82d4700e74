// The XML configuration document: skeleton, export, import dispatch and the logging switches.
#include "qzd/xmlconf/xmlconf.h"

#include <libxml/parser.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "httpserver/xml.h"
#include "libqz/base/log.h"
#include "libqz/base/thread.h"
#include "qzd/daemon.h"
#include "qzd/users.h"
#include "qzd/web/web.h"

qzdXmlPartsRec gQzdXmlParts = {};

XmlAttr::XmlAttr(xmlNodePtr node, const char *name)
    : value(reinterpret_cast<char *>(xmlGetProp(node, BAD_CAST name)))
{
}

XmlAttr::~XmlAttr() { xmlFree(value); }

bool XmlAttr::yes() const { return value != nullptr && strcmp(value, "yes") == 0; }

bool xmlIsElement(xmlNodePtr node, const char *name)
{
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, BAD_CAST name) == 0;
}

bool xmlSetAttr(xmlNodePtr node, const char *name, const char *value)
{
    return xmlNewProp(node, BAD_CAST name, BAD_CAST value) != nullptr;
}

xmlNodePtr xmlAddElement(xmlNodePtr parent, const char *name)
{
    return xmlNewTextChild(parent, nullptr, BAD_CAST name, nullptr);
}

namespace {

constexpr const char *kSkeletonHead =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE larkspire SYSTEM \"http://zinq.invalid/dtd/qz\">\n"
    "<larkspire><configuration><security-parameters/>";

void setError(char *error, size_t size, const char *text)
{
    if (error != nullptr && size > 0) snprintf(error, size, "%s", text);
}

zinq_status exportLogging(xmlNodePtr element)
{
    zinq_i64 flags = 0;
    {
        zinq::MutexLock lock(gQzd.mutex);
        flags = gQzd.logFlags;
    }
    if ((flags & 7) == 0) return ZINQ_OK;
    xmlNodePtr logging = xmlAddElement(element, "logging");
    if (logging == nullptr) return ZINQ_NO_MEMORY;
    if ((flags & 1) != 0 && !xmlSetAttr(logging, "connections", "yes")) return ZINQ_NO_MEMORY;
    if ((flags & 2) != 0 && !xmlSetAttr(logging, "subject-interest", "yes")) return ZINQ_NO_MEMORY;
    if ((flags & 4) != 0 && !xmlSetAttr(logging, "subject-data", "yes")) return ZINQ_NO_MEMORY;
    return ZINQ_OK;
}

zinq_status importLogging(xmlNodePtr logging, char *error, size_t size)
{
    zinq_i64 flags = (XmlAttr(logging, "connections").yes() ? 1 : 0) |
                     (XmlAttr(logging, "subject-interest").yes() ? 2 : 0) |
                     (XmlAttr(logging, "subject-data").yes() ? 4 : 0);
    {
        zinq::MutexLock lock(gQzd.mutex);
        if (gQzd.logFlags == flags) return ZINQ_OK;
        gQzd.logFlags = flags;
    }
    if (zinq_status s = _qzd_UpdateGeneralRecord(error, size); s != ZINQ_OK) return s;
    _zinq_derror("Logging: [Connections - %s], [Subject Interest - %s], [Subject Data - %s].",
                 (flags & 1) != 0 ? "on" : "off", (flags & 2) != 0 ? "on" : "off",
                 (flags & 4) != 0 ? "on" : "off");
    return ZINQ_OK;
}

zinq_status applyConfigurationElement(xmlDocPtr doc, xmlNodePtr node, char *error, size_t size)
{
    if (xmlIsElement(node, "qzrd-parameters") && gQzdXmlParts.importRouting != nullptr) {
        zinq_status s = gQzdXmlParts.importRouting(doc, node, error, size);
        if (s != ZINQ_OK) return s;
        // The logging switches ride in the routing element; without one they stay as they are.
        for (xmlNodePtr c = node->children; c != nullptr; c = c->next) {
            if (xmlIsElement(c, "logging")) {
                if ((s = importLogging(c, error, size)) != ZINQ_OK) return s;
            }
        }
        return ZINQ_OK;
    }
    if (xmlIsElement(node, "secure-daemon-parameters") && gQzdXmlParts.importSecure != nullptr) {
        return gQzdXmlParts.importSecure(doc, node, error, size);
    }
    return ZINQ_OK;
}

} // namespace

zinq_status _zinqXML_GetQzrdConfig(char **text, int *length, char *error,
                                                size_t size) noexcept
{
    if (error != nullptr && size > 0) error[0] = '\0';
    if (text == nullptr) return ZINQ_INVALID_ARG;
    *text = nullptr;
    if (length != nullptr) *length = -1;
    std::string skeleton = kSkeletonHead;
    if (gQzdXmlParts.routingElement) skeleton += "<qzrd-parameters/>";
    if (gQzdXmlParts.secureElement) skeleton += "<secure-daemon-parameters/>";
    skeleton += "</configuration></larkspire>\n";
    xmlDocPtr doc = xmlReadMemory(skeleton.data(), static_cast<int>(skeleton.size()), nullptr,
                                  nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (!xmlIsElement(root, "larkspire")) {
        if (doc != nullptr) xmlFreeDoc(doc);
        setError(error, size, "XML document header parse failed.");
        return ZINQ_INVALID_ARG;
    }
    zinq_status s = ZINQ_OK;
    const char *url = _qzdHttp_GetHttpUrl();
    if (url != nullptr && url[0] != '\0' && !xmlSetAttr(root, "url", url)) s = ZINQ_NO_MEMORY;
    xmlNodePtr config = root->children;
    for (xmlNodePtr n = config != nullptr ? config->children : nullptr; s == ZINQ_OK && n != nullptr;
         n = n->next) {
        if (xmlIsElement(n, "qzrd-parameters")) {
            s = exportLogging(n);
            if (s == ZINQ_OK && gQzdXmlParts.exportRouting != nullptr) {
                s = gQzdXmlParts.exportRouting(n, error, size);
            }
        } else if (xmlIsElement(n, "secure-daemon-parameters") && gQzdXmlParts.exportSecure != nullptr) {
            s = gQzdXmlParts.exportSecure(n, error, size);
        }
    }
    if (s != ZINQ_OK) {
        if (s == ZINQ_NO_MEMORY) setError(error, size, "Out of memory in interpreting current configuration.");
        xmlFreeDoc(doc);
        return s;
    }
    xmlChar *dump = nullptr;
    int dumped = 0;
    xmlDocDumpMemory(doc, &dump, &dumped);
    xmlFreeDoc(doc);
    if (dump == nullptr || dumped == 0) {
        if (dump != nullptr) xmlFree(dump);
        setError(error, size, "Error in interpreting current configuration.");
        return ZINQ_OK;
    }
    char *shown = reinterpret_cast<char *>(dump);
    if ((s = _zinqXML_Format(&shown, length)) != ZINQ_OK) {
        xmlFree(shown);
        setError(error, size, "Out of memory in interpreting current configuration.");
        return s;
    }
    *text = shown;
    return ZINQ_OK;
}

void _zinqXML_Free(char *text) noexcept
{
    if (text != nullptr) xmlFree(text);
}

zinq_status _zinqXML_QzrdConfig(const char *text, size_t length, char *error, size_t size) noexcept
{
    return _zinqHttp_XmlParse(text, length, applyConfigurationElement, error, size);
}
