// The certificate holder's part of the XML configuration documents, and the helpers of the
// parts.
#include "qzd/xmlconf/xmlcert.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "httpserver/xml.h"
#include "qzd/secure/certhold.h"

// Moves the slots of gZinqCerthold into "certificate" elements and back, and supplies the
// attribute and element helpers for that work. Export walks the slots in order, writes the text
// ahead of the private key and adds a "use" for each purpose bound to the slot. Import reads an
// index, fills that slot from a file or from PEM text, and only then binds purposes to it. XmlAttr
// owns the string that libxml2 allocates for an attribute and frees it at the end of its scope, so
// a pointer from str() must not outlive the object.
XmlAttr::XmlAttr(xmlNodePtr node, const char *name)
    : value(reinterpret_cast<char *>(xmlGetProp(node, BAD_CAST name)))
{
}

XmlAttr::~XmlAttr() { xmlFree(value); }

// Only the exact lower-case "yes" counts; an absent attribute or any other spelling reads as off.
bool XmlAttr::yes() const { return value != nullptr && strcmp(value, "yes") == 0; }

bool xmlIsElement(xmlNodePtr node, const char *name)
{
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, BAD_CAST name) == 0;
}

// xmlNewProp appends without looking for an attribute of the same name, so a caller sets each name
// once per node.
bool xmlSetAttr(xmlNodePtr node, const char *name, const char *value)
{
    return xmlNewProp(node, BAD_CAST name, BAD_CAST value) != nullptr;
}

// With a null namespace the child takes its parent's, and null content leaves the element empty.
xmlNodePtr xmlAddElement(xmlNodePtr parent, const char *name)
{
    return xmlNewTextChild(parent, nullptr, BAD_CAST name, nullptr);
}

namespace {

void setError(char *error, size_t size, const char *text)
{
    if (error != nullptr && size > 0) snprintf(error, size, "%s", text);
}

} // namespace

// ---- the certificate holder in "security-parameters" ----

namespace {

// Indexed by purpose number. Numbers start at 1, so entry 0 is null and must never reach strcmp or
// an attribute.
const char *const kPurposeNames[] = {nullptr, "HTTPS", "ROUTERS_TO_ROUTERS", "DAEMON_TO_CLIENTS"};

// A slot's certificate without its key: its data up to the first private key block.
std::string slotCertificate(const _zinqCertholdCertificateRec *slot)
{
    std::string data(reinterpret_cast<const char *>(slot->data), slot->size);
    size_t nul = data.find('\0');
    if (nul != std::string::npos) data.resize(nul);
    if (data.find("-----BEGIN") == std::string::npos) return "";
    // Looks at the whole BEGIN line, so "RSA PRIVATE KEY" matches as well as "PRIVATE KEY". With a
    // certificate in bytes 0 to 1199 and a key block from 1200, the text is cut to 1200 bytes.
    for (size_t at = data.find("-----BEGIN"); at != std::string::npos; at = data.find("-----BEGIN", at + 1)) {
        size_t end = data.find('\n', at);
        if (data.substr(at, end == std::string::npos ? std::string::npos : end - at).find("PRIVATE KEY") !=
            std::string::npos) {
            data.resize(at);
            break;
        }
    }
    return data;
}

std::vector<_zinqCertholdCaseHandlerRec *> purposes()
{
    std::vector<_zinqCertholdCaseHandlerRec *> out;
    if (gZinqCerthold == nullptr) return out;
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(gZinqCerthold->purposes, &it);
    zinq_u32 number = 0;
    void *item = nullptr;
    while (_zinqU32Hash_Next(&it, &number, &item)) out.push_back(static_cast<_zinqCertholdCaseHandlerRec *>(item));
    // The hash gives no useful order; sorting by number keeps the "use" elements in the same order
    // from one export to the next.
    std::sort(out.begin(), out.end(), [](auto *a, auto *b) { return a->number < b->number; });
    return out;
}

} // namespace

zinq_status qzdXmlCerthold_Export(xmlNodePtr element, char *, size_t) noexcept
{
    if (gZinqCerthold == nullptr) return ZINQ_OK;
    bool ok = true;
    for (zinq_u32 i = 0; ok && i < CERTHOLD_SLOTS; ++i) {
        const _zinqCertholdCertificateRec *slot = gZinqCerthold->slots[i];
        if (slot == nullptr) continue;
        xmlNodePtr c = xmlAddElement(element, "certificate");
        // Slots count from 0 inside and from 1 in the document; import subtracts the 1 again.
        ok = c != nullptr && xmlSetAttr(c, "index", std::to_string(i + 1).c_str());
        if (ok && slot->path != nullptr) ok = xmlSetAttr(c, "original-file", slot->path);
        ok = ok && xmlSetAttr(c, "private-key-password", "");
        std::string pem = slotCertificate(slot);
        if (ok && !pem.empty())
            ok = xmlNewTextChild(c, nullptr, BAD_CAST "PEM-data", BAD_CAST pem.c_str()) != nullptr;
        for (_zinqCertholdCaseHandlerRec *p : purposes()) {
            // The range check guards the kPurposeNames lookup: a registered purpose numbered
            // outside 1 to 3 has no name here and is left out.
            if (!ok || p->slot != i || p->number < 1 || p->number > 3) continue;
            xmlNodePtr use = xmlAddElement(c, "use");
            ok = use != nullptr && xmlSetAttr(use, "for", kPurposeNames[p->number]);
        }
    }
    return ok ? ZINQ_OK : ZINQ_NO_MEMORY;
}

// Certificates are applied in document order and the first failure returns at once, with the
// earlier ones already in place.
zinq_status qzdXmlCerthold_Import(xmlDocPtr doc, xmlNodePtr element, char *error, size_t size) noexcept
{
    for (xmlNodePtr c = element->children; c != nullptr; c = c->next) {
        if (!xmlIsElement(c, "certificate")) continue;
        XmlAttr index(c, "index");
        if (!index.has()) return ZINQ_INVALID_ARG;
        char *end = nullptr;
        unsigned long number = strtoul(index.str(), &end, 10);
        // An empty index parses as 0 and fails the lower bound, "2x" stops at the x, and "4" is
        // the last one accepted when there are four slots.
        if (*end != '\0' || number < 1 || number > CERTHOLD_SLOTS) {
            setError(error, size, "Invalid certificate index");
            return ZINQ_INVALID_ARG;
        }
        zinq_u32 slot = static_cast<zinq_u32>(number - 1);
        XmlAttr path(c, "pathname"), keyPassword(c, "private-key-password");
        zinq_status s = ZINQ_OK;
        // A "pathname" wins over PEM data. Export writes "original-file" instead, so an exported
        // document comes back through its PEM text.
        if (path.has()) {
            s = _zinqCerthold_AddFromFile(slot, path.str(), keyPassword.str(), error, size);
        } else {
            std::string pem;
            bool has = false;
            for (xmlNodePtr p = c->children; p != nullptr; p = p->next) {
                if (!xmlIsElement(p, "PEM-data")) continue;
                xmlChar *text = xmlNodeListGetString(doc, p->children, 1);
                if (text != nullptr) pem = eatSpace(reinterpret_cast<const char *>(text));
                xmlFree(text);
                has = true;
            }
            if (!has) return ZINQ_INVALID_ARG;
            const _zinqCertholdCertificateRec *held = gZinqCerthold != nullptr ? gZinqCerthold->slots[slot] : nullptr;
            // A prefix match is enough because export drops the key. If the slot holds 1200 bytes
            // of certificate followed by its key, the exported 1200 bytes match and the slot, key
            // included, stays untouched.
            bool same = held != nullptr && held->size >= pem.size() && memcmp(held->data, pem.data(), pem.size()) == 0;
            if (!same) s = _zinqCerthold_AddFromText(slot, pem.c_str(), keyPassword.str(), error, size);
        }
        if (s != ZINQ_OK) return s;
        for (xmlNodePtr u = c->children; u != nullptr; u = u->next) {
            if (!xmlIsElement(u, "use")) continue;
            XmlAttr use(u, "for");
            zinq_u32 purpose = 0;
            for (zinq_u32 k = 1; k <= 3; ++k)
                if (strcmp(use.str(), kPurposeNames[k]) == 0) purpose = k;
            bool bound = false, known = false;
            // A name that matched nothing left purpose at 0. The list is read afresh for each
            // "use", so it shows bindings made earlier in this import.
            for (_zinqCertholdCaseHandlerRec *p : purposes()) {
                if (p->number != purpose) continue;
                known = true;
                bound = p->slot == slot;
            }
            if (!known) return ZINQ_NOT_FOUND;
            if (bound) continue;
            if ((s = updateCertholdCaseHandler(purpose, slot, error, size)) != ZINQ_OK) return s;
        }
    }
    return ZINQ_OK;
}

