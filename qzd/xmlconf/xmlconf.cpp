// The XML configuration document: skeleton, export, import dispatch and the logging switches.
#include "qzd/xmlconf/xmlconf.h"

#include <libxml/parser.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "httpserver/htmlbuffer.h"
#include "httpserver/xml.h"
#include "libqz/base/log.h"
#include "libqz/base/thread.h"
#include "qzd/xmlconf/seam.h"
#include "qzd/web/internal.h"
#include "qzd/web/web.h"

// Builds the configuration document from live state and applies one that comes in. Export parses a
// small skeleton, fills its elements from the daemon record, the administrator table and the hooks
// in gQzdXmlParts, then dumps and formats the tree. Import gives the parser
// applyConfigurationElement, which chooses a handler by element name. The hooks start out null,
// and a null hook means that its part is skipped. gQzd.mutex is held just long enough to copy or
// set shared fields; no hook and no call that changes the user table runs under it here.
qzdXmlPartsRec gQzdXmlParts = {};

namespace {

// No white space stands between these tags: the export takes the root's first child as the
// configuration element, and a line break there would become a text node in its place.
constexpr const char *kSkeletonHead =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE larkspire SYSTEM \"http://zinq.invalid/dtd/qz\">\n"
    "<larkspire><configuration><security-parameters/>";

void setError(char *error, size_t size, const char *text)
{
    if (error != nullptr && size > 0) snprintf(error, size, "%s", text);
}

// Bits 1, 2 and 4 each become one attribute, written only when set: flags of 5 give
// connections="yes" and subject-data="yes". With all three off no element is written at all.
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

// An attribute that is absent or not "yes" turns its switch off, so an element with only
// subject-interest="yes" gives flags of 2, whatever was set before.
zinq_status importLogging(xmlNodePtr logging, char *error, size_t size)
{
    zinq_i64 flags = (XmlAttr(logging, "connections").yes() ? 1 : 0) |
                     (XmlAttr(logging, "subject-interest").yes() ? 2 : 0) |
                     (XmlAttr(logging, "subject-data").yes() ? 4 : 0);
    {
        zinq::MutexLock lock(gQzd.mutex);
        // Unchanged switches return here, which spares the record update and the log line.
        if (gQzd.logFlags == flags) return ZINQ_OK;
        gQzd.logFlags = flags;
    }
    if (zinq_status s = _qzd_UpdateGeneralRecord(error, size); s != ZINQ_OK) return s;
    _zinq_derror("Logging: [Connections - %s], [Subject Interest - %s], [Subject Data - %s].",
                 (flags & 1) != 0 ? "on" : "off", (flags & 2) != 0 ? "on" : "off",
                 (flags & 4) != 0 ? "on" : "off");
    return ZINQ_OK;
}

// ---- security-parameters: the administrators (here) and the certificate holder (secure part) ----

zinq_status exportSecurity(xmlNodePtr element, char *error, size_t size)
{
    // Administrators only for the first administrator's eyes, never with a credential.
    std::vector<std::string> names;
    {
        zinq::MutexLock lock(gQzd.mutex);
        for (zinq_u32 i = 0; i < gQzdUsers.count; ++i) names.emplace_back(gQzdUsers.names[i]);
    }
    const char *current = qzdweb::currentAdministrator();
    if (!names.empty() && current != nullptr && names[0] == current) {
        for (const std::string &name : names) {
            xmlNodePtr a = xmlAddElement(element, "administrator");
            if (a == nullptr || !xmlSetAttr(a, "username", name.c_str()) || !xmlSetAttr(a, "password", ""))
                return ZINQ_NO_MEMORY;
        }
    }
    return gQzdXmlParts.exportCertificates != nullptr ? gQzdXmlParts.exportCertificates(element, error, size)
                                                      : ZINQ_OK;
}

struct AdminParam {
    std::string name, password;
};

// The stored form of an administrator's credential: Base64 of "name:password".
bool makeAdminToken(const AdminParam &a, char *token, size_t size)
{
    std::string plain = a.name + ":" + a.password;
    // 63 characters encode to 84, plus the terminator, which fits the 128-byte token of
    // setAdministrator. Names and passwords from an import are at most 16 each, so the plain text
    // there is at most 33.
    bool ok = plain.size() <= 63 && zinqHttp_Base64Encode(plain.c_str(), token, static_cast<zinq_u32>(size)) == ZINQ_OK;
    // The joined text holds the password in the clear, so it is wiped before its memory is
    // released, whether or not the encoding worked.
    explicit_bzero(plain.data(), plain.size());
    return ok;
}

bool isAdministrator(const std::string &name)
{
    zinq::MutexLock lock(gQzd.mutex);
    for (zinq_u32 i = 0; i < gQzdUsers.count; ++i)
        if (name == gQzdUsers.names[i]) return true;
    return false;
}

// Adds a user or changes an existing one's credential, as the caller decides. The token is wiped
// after either call because Base64 hides nothing.
zinq_status setAdministrator(const AdminParam &a, bool add, char *error, size_t size)
{
    char token[128];
    if (!makeAdminToken(a, token, sizeof token)) {
        setError(error, size, "Password generation failed.");
        return ZINQ_INVALID_ARG;
    }
    zinq_status s = add ? _qzd_AddConfigUser(a.name.c_str(), token, error, size)
                        : _qzd_ChangeUserpass(a.name.c_str(), token, error, size);
    explicit_bzero(token, sizeof token);
    return s;
}

// Three cases: an empty table takes all listed administrators, the first administrator may add,
// change and remove, and any other may change only their own password. A change to the table
// resets the login and returns ZINQ_USERPASS_MISMATCH before the certificates are reached, so that
// code can mean that the administrators were applied.
zinq_status importSecurity(xmlDocPtr doc, xmlNodePtr element, char *error, size_t size)
{
    std::vector<AdminParam> admins;
    for (xmlNodePtr n = element->children; n != nullptr; n = n->next) {
        if (!xmlIsElement(n, "administrator")) continue;
        AdminParam a{XmlAttr(n, "username").str(), XmlAttr(n, "password").str()};
        // All entries are measured before any is applied, so one that is too long leaves the table
        // as it was.
        if (a.name.size() > 16 || a.password.size() > 16) {
            if (error != nullptr && size > 0)
                snprintf(error, size,
                         "User '%s'. Invalid username and/or password, a valid username or password consists of "
                         "up to 16 alphanumeric characters.",
                         a.name.c_str());
            return ZINQ_INVALID_ARG;
        }
        admins.push_back(std::move(a));
    }
    zinq_u32 count;
    std::string first;
    {
        zinq::MutexLock lock(gQzd.mutex);
        count = gQzdUsers.count;
        if (count > 0) first = gQzdUsers.names[0];
    }
    bool changed = false;
    if (count == 0 && !admins.empty()) {
        // The passwords are checked in a pass of their own, so a missing one is reported before
        // the first user is added.
        for (const AdminParam &a : admins) {
            if (a.password.empty()) {
                if (error != nullptr && size > 0) snprintf(error, size, "Missing password for user '%s'", a.name.c_str());
                return ZINQ_INVALID_ARG;
            }
        }
        for (size_t i = 0; i < admins.size(); ++i) {
            if (zinq_status s = setAdministrator(admins[i], true, error, size); s != ZINQ_OK) {
                // The first administrator goes again, which empties the table.
                if (i > 0) {
                    char ignored[256];
                    (void)_qzd_RemoveConfigUser(admins[0].name.c_str(), ignored, sizeof ignored);
                }
                return s;
            }
        }
        qzdweb::resetLogin();
        return ZINQ_USERPASS_MISMATCH;
    }
    const char *current = qzdweb::currentAdministrator();
    // With nobody logged in, or no administrators listed, the table is left alone and control goes
    // on to the certificates.
    if (count > 0 && !admins.empty() && current != nullptr && current[0] != '\0') {
        if (first == current) {
            auto named = [&](const std::string &n) {
                for (const AdminParam &a : admins)
                    if (a.name == n) return true;
                return false;
            };
            // Leaving out one's own entry as first administrator counts as removing it; the rest
            // of the list is then not applied.
            if (!named(first)) {
                // Removing the first administrator empties the table.
                char ignored[256];
                (void)_qzd_RemoveConfigUser(first.c_str(), ignored, sizeof ignored);
                qzdweb::resetLogin();
                return ZINQ_USERPASS_MISMATCH;
            }
            // Works from a copy because removals change the table being walked. It starts at 1,
            // since the first administrator is known to be listed by now.
            std::vector<std::string> running;
            {
                zinq::MutexLock lock(gQzd.mutex);
                for (zinq_u32 i = 1; i < gQzdUsers.count; ++i) running.emplace_back(gQzdUsers.names[i]);
            }
            for (const std::string &n : running) {
                if (named(n)) continue;
                if (zinq_status s = _qzd_RemoveConfigUser(n.c_str(), error, size); s != ZINQ_OK) return s;
                changed = true;
            }
            for (const AdminParam &a : admins) {
                // Export writes empty passwords, so an empty one means "keep the current one". A
                // document exported and imported unchanged therefore alters no administrator here.
                if (a.password.empty()) continue;
                // Membership is asked again for each entry, after the removals above, to choose
                // between adding and changing.
                if (zinq_status s = setAdministrator(a, !isAdministrator(a.name), error, size); s != ZINQ_OK) return s;
                changed = true;
            }
        } else {
            // Only the first listed entry is looked at here, and it has to be the logged-in user.
            if (admins[0].name != current) {
                if (error != nullptr && size > 0) snprintf(error, size, "'%s' is not currently logged in.", admins[0].name.c_str());
                return ZINQ_INVALID_ARG;
            }
            if (!admins[0].password.empty()) {
                if (zinq_status s = setAdministrator(admins[0], false, error, size); s != ZINQ_OK) return s;
                changed = true;
            }
        }
        if (changed) {
            qzdweb::resetLogin();
            return ZINQ_USERPASS_MISMATCH;
        }
    }
    return gQzdXmlParts.importCertificates != nullptr ? gQzdXmlParts.importCertificates(doc, element, error, size)
                                                      : ZINQ_OK;
}

// An element with an unknown name, or one whose import hook is null, is passed over with ZINQ_OK.
// The routing hook runs before the logging switches, so its failure leaves them unchanged.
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
    if (xmlIsElement(node, "security-parameters")) return importSecurity(doc, node, error, size);
    if (xmlIsElement(node, "secure-daemon-parameters") && gQzdXmlParts.importSecure != nullptr) {
        return gQzdXmlParts.importSecure(doc, node, error, size);
    }
    return ZINQ_OK;
}

} // namespace

zinq_status _zinqXML_GetQzrdConfig(char **text, int *length, char *error,
                                                size_t size) noexcept
{
    // The outputs are set to their failure values first, so an early return leaves no text and a
    // length of -1.
    if (error != nullptr && size > 0) error[0] = '\0';
    if (text == nullptr) return ZINQ_INVALID_ARG;
    *text = nullptr;
    if (length != nullptr) *length = -1;
    std::string skeleton = kSkeletonHead;
    if (gQzdXmlParts.routingElement) skeleton += "<qzrd-parameters/>";
    if (gQzdXmlParts.secureElement) skeleton += "<secure-daemon-parameters/>";
    skeleton += "</configuration></larkspire>\n";
    // The DOCTYPE names an external DTD, but no option asks for it to be loaded, and
    // XML_PARSE_NONET rules out network access.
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
    // The loop condition tests the status, so the first part that fails ends the export and the
    // tree is freed below.
    for (xmlNodePtr n = config != nullptr ? config->children : nullptr; s == ZINQ_OK && n != nullptr;
         n = n->next) {
        if (xmlIsElement(n, "security-parameters")) {
            s = exportSecurity(n, error, size);
        } else if (xmlIsElement(n, "qzrd-parameters")) {
            s = exportLogging(n);
            if (s == ZINQ_OK && gQzdXmlParts.exportRouting != nullptr) {
                s = gQzdXmlParts.exportRouting(n, error, size);
            }
        } else if (xmlIsElement(n, "secure-daemon-parameters") && gQzdXmlParts.exportSecure != nullptr) {
            s = gQzdXmlParts.exportSecure(n, error, size);
        }
    }
    if (s != ZINQ_OK) {
        // Only memory failures get their text here; for other codes, whatever the failing part put
        // in error is kept.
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
    // The formatter takes the pointer by address and may replace the buffer, so from here on
    // shown, not dump, is the one to free or hand out.
    if ((s = _zinqXML_Format(&shown, length)) != ZINQ_OK) {
        xmlFree(shown);
        setError(error, size, "Out of memory in interpreting current configuration.");
        return s;
    }
    *text = shown;
    return ZINQ_OK;
}

// Releases the text from _zinqXML_GetQzrdConfig. It comes from libxml2's allocator, so it must go
// back through xmlFree; null is accepted.
void _zinqXML_Free(char *text) noexcept
{
    if (text != nullptr) xmlFree(text);
}

zinq_status _zinqXML_QzrdConfig(const char *text, size_t length, char *error, size_t size) noexcept
{
    return _zinqHttp_XmlParse(text, length, applyConfigurationElement, error, size);
}
