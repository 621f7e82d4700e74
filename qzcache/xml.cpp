// qzcache's XML configuration page: the export of the configuration in the daemons' grammar
// and its import, applied through the same steps as the forms. An import is not transactional:
// it stops at the first failure and keeps what it applied.
#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "httpserver/xml.h"
#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "qzcache/qzcache.h"
#include "qzcache/web.h"
#include "qzd/core/credhash.h"
#include "qzd/xmlconf/xmlcert.h"

namespace qzcacheweb {

namespace {

// Turns the live configuration into an XML document for editing and applies a posted document back
// to the cache. Export parses a small skeleton, fills its two parameter elements from gQzcache and
// formats the result. Import is driven by _zinqHttp_XmlParse, which is given applyConfiguration to
// pass the security and cache elements to their importers; these call setAdministrator,
// configService, configFt and changeState. A document exported and posted back unchanged is meant
// to alter nothing, so the two directions have to be changed together.
constexpr const char *kSkeleton =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE larkspire SYSTEM \"http://zinq.invalid/dtd/qz\">\n"
    "<larkspire><configuration><security-parameters/><qzcache-parameters/></configuration>"
    "</larkspire>\n";

// The textarea's name is the field xmlSetPage looks for.
constexpr const char *kXmlBody =
    "<form name=\"xml_form\" method=\"post\" action=\"xmlconfig_set\">\n"
    "<p><textarea name=\"xml_config\" rows=\"30\" cols=\"110\">$_XML_CONTENT_$</textarea></p>\n"
    "<p><input type=\"submit\" name=\"setconfig\" value=\"Apply\"></p>\n</form>\n";

// The fault-tolerance service the member uses when none is set: exported in its place, since
// the grammar takes no empty service.
constexpr const char *kFtServiceInUse = "7504";

void setError(char *error, size_t size, const char *text)
{
    // Callers may pass no buffer or a size of zero; the text is then dropped.
    if (error != nullptr && size > 0) _zinq_snprintf(error, size, "%s", text);
}

// The format must be one for a double, even for whole numbers: a weight of 10 with "%.0f" gives
// "10", a heartbeat of 3 with "%.01f" gives "3.0".
bool setNumber(xmlNodePtr node, const char *name, const char *format, double value)
{
    char text[64];
    snprintf(text, sizeof text, format, value);
    return xmlSetAttr(node, name, text);
}

// security-parameters: the administrator without its password, then the certificates.
zinq_status exportSecurity(xmlNodePtr element, char *error, size_t size)
{
    std::string name;
    {
        zinq::MutexLock lock(gQzcache.lock);
        name = gQzcache.adminName;
    }
    if (!name.empty()) {
        xmlNodePtr a = xmlAddElement(element, "administrator");
        // The empty password is what protects the stored one on re-import: importSecurity takes no
        // password of length 0, so the same name coming back leaves the administrator as it is.
        if (a == nullptr || !xmlSetAttr(a, "username", name.c_str()) || !xmlSetAttr(a, "password", ""))
            return ZINQ_NO_MEMORY;
    }
    return qzdXmlCerthold_Export(element, error, size);
}

zinq_status exportCache(xmlNodePtr element)
{
    // Both states are written as the present one, so importing the document again asks for no
    // start or stop.
    const char *state = gQzcache.running ? "running" : "idle";
    if (!xmlSetAttr(element, "in-state", state) || !xmlSetAttr(element, "out-state", state))
        return ZINQ_NO_MEMORY;
    zinq::MutexLock lock(gQzcache.lock);
    const qzcacheParams &p = gQzcache.params;
    if (p.ftEnabled) {
        xmlNodePtr ft = xmlAddElement(element, "fault-tolerance");
        if (ft == nullptr ||
            !xmlSetAttr(ft, "service", p.ftService[0] != '\0' ? p.ftService : kFtServiceInUse) ||
            !xmlSetAttr(ft, "network", p.ftNetwork) || !xmlSetAttr(ft, "group", p.ftGroup) ||
            !setNumber(ft, "weight", "%.0f", p.ftWeight) || !setNumber(ft, "heartbeat", "%.01f", p.hbInterval) ||
            !setNumber(ft, "activation", "%.01f", p.actInterval))
            return ZINQ_NO_MEMORY;
    }
    xmlNodePtr c = xmlAddElement(element, "connection-parameters");
    if (c == nullptr) return ZINQ_NO_MEMORY;
    // An unset parameter is left out rather than written empty. On import an absent attribute
    // reads as empty, so the meaning is the same.
    for (const auto &[name, value] : {std::pair<const char *, const char *>{"service", p.service},
                                      {"network", p.network},
                                      {"daemon", p.daemon}})
        if (value[0] != '\0' && !xmlSetAttr(c, name, value)) return ZINQ_NO_MEMORY;
    qzcacheSubject **all = nullptr;
    const zinq_u32 n = _qzcache_Records(&all);
    for (zinq_u32 i = 0; i < n; i++) {
        // Learned subjects are not exported, as they do not belong to the configuration; records
        // on their way out are skipped too.
        if (!all[i]->configured || all[i]->removing) continue;
        xmlNodePtr lvc = xmlAddElement(element, "last-value-cache");
        if (lvc == nullptr || !xmlSetAttr(lvc, "subject", all[i]->subject) ||
            !xmlSetAttr(lvc, "mode", all[i]->mode ? "merge" : "replace"))
            return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

// The document, indented (free with xmlFree).
zinq_status exportDocument(char **text, char *error, size_t size)
{
    // XML_PARSE_NONET keeps libxml from going to the network for the document type named in the
    // skeleton.
    xmlDocPtr doc = xmlReadMemory(kSkeleton, static_cast<int>(strlen(kSkeleton)), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlNodePtr root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (!xmlIsElement(root, "larkspire")) {
        if (doc != nullptr) xmlFreeDoc(doc);
        setError(error, size, "XML document header parse failed.");
        return ZINQ_INVALID_ARG;
    }
    // The HTTP address is preferred and HTTPS is the fallback. With neither, the attribute is left
    // out and that is no error.
    const char *url = gQzcache.httpUrl[0] != '\0' ? gQzcache.httpUrl : gQzcache.httpsUrl;
    zinq_status s = url[0] == '\0' || xmlSetAttr(root, "url", url) ? ZINQ_OK : ZINQ_NO_MEMORY;
    // Takes the root's first child as the configuration element and walks its children. This
    // relies on the skeleton having no blanks between those tags: a line break there would become
    // a text node and be the first child instead.
    for (xmlNodePtr n = root->children != nullptr ? root->children->children : nullptr;
         s == ZINQ_OK && n != nullptr; n = n->next) {
        if (xmlIsElement(n, "security-parameters")) s = exportSecurity(n, error, size);
        else if (xmlIsElement(n, "qzcache-parameters")) s = exportCache(n);
    }
    if (s != ZINQ_OK) {
        xmlFreeDoc(doc);
        // The cache export and the administrator part return ZINQ_NO_MEMORY without a text, so it
        // is supplied here. Other statuses keep the text the certificate export was given room
        // for.
        if (s == ZINQ_NO_MEMORY) setError(error, size, "Out of memory in interpreting current configuration.");
        return s;
    }
    xmlChar *dump = nullptr;
    int dumped = 0;
    xmlDocDumpMemory(doc, &dump, &dumped);
    xmlFreeDoc(doc);
    if (dump == nullptr || dumped == 0) {
        if (dump != nullptr) xmlFree(dump);
        setError(error, size, "Error in interpreting current configuration.");
        return ZINQ_NO_MEMORY;
    }
    char *shown = reinterpret_cast<char *>(dump);
    int length = 0;
    // The formatter gets the pointer by address and may replace the buffer, so from here on shown
    // is the one to use and free, not dump.
    if ((s = _zinqXML_Format(&shown, &length)) != ZINQ_OK) {
        xmlFree(shown);
        setError(error, size, "Out of memory in interpreting current configuration.");
        return s;
    }
    *text = shown;
    return ZINQ_OK;
}

// ---- the import ----

// The administrator: only the first element counts, and without one the administrator stays
// (a document that names none must not open every page). An empty or absent name removes it;
// a name and password of 1 to 16 characters (the password not beginning with '*', as an
// exported one never does) set it when they differ from what is stored. A change is 81.
zinq_status importSecurity(xmlDocPtr doc, xmlNodePtr element, char *error, size_t size)
{
    xmlNodePtr admin = nullptr;
    // Stops at the first match, so later administrator elements are ignored.
    for (xmlNodePtr n = element->children; n != nullptr && admin == nullptr; n = n->next)
        if (xmlIsElement(n, "administrator")) admin = n;
    if (admin != nullptr) {
        XmlAttr name(admin, "username"), password(admin, "password");
        std::string stored, storedHash;
        {
            zinq::MutexLock lock(gQzcache.lock);
            stored = gQzcache.adminName;
            storedHash = gQzcache.adminCredential;
        }
        const size_t nameLength = strlen(name.str()), passLength = strlen(password.str());
        if (nameLength == 0) {
            if (!stored.empty()) {
                if (zinq_status s = setAdministrator("", nullptr, error, size); s != ZINQ_OK) return s;
                // Reports a completed change, not a failure: xmlSetPage answers this status with
                // the security notice. It returns ahead of the certificate import at the end.
                return ZINQ_USERPASS_MISMATCH;
            }
        } else if (nameLength <= 16 && passLength >= 1 && passLength <= 16 && password.str()[0] != '*') {
            char pair[40], credential[128];
            _zinq_snprintf(pair, sizeof pair, "%s:%s", name.str(), password.str());
            // The order matters: the encoding has to fill credential before it is matched against
            // the stored hash. If the encoding fails, the pair counts as different and
            // setAdministrator reports the problem.
            const bool same = name.str() == stored &&
                              zinqHttp_Base64Encode(pair, credential, sizeof credential) == ZINQ_OK &&
                              _qzdCredential_Matches(credential, storedHash.c_str());
            // The clear password and its Base64 form are wiped from the stack. explicit_bzero is
            // used because a plain memset on a buffer no longer read may be optimised away.
            explicit_bzero(pair, sizeof pair);
            explicit_bzero(credential, sizeof credential);
            if (!same) {
                if (zinq_status s = setAdministrator(name.str(), password.str(), error, size); s != ZINQ_OK)
                    return s;
                return ZINQ_USERPASS_MISMATCH;
            }
        }
    }
    return qzdXmlCerthold_Import(doc, element, error, size);
}

// Whether a state attribute asks to run: anything but "idle" while idle starts, anything but
// "running" while running stops (an absent one counts as anything).
zinq_status applyState(const XmlAttr &state, char *error, size_t size)
{
    // Returning right here means a value that is neither word switches the state once: an idle
    // cache given "on" starts and is not then stopped by the next test.
    if (!gQzcache.running && strcmp(state.str(), "idle") != 0) return changeState(true, error, size);
    if (gQzcache.running && strcmp(state.str(), "running") != 0) return changeState(false, error, size);
    return ZINQ_OK;
}

zinq_status importFt(xmlNodePtr node, char *error, size_t size)
{
    XmlAttr service(node, "service"), network(node, "network"), group(node, "group"),
        weight(node, "weight"), heartbeat(node, "heartbeat"), activation(node, "activation");
    for (const XmlAttr *a : {&service, &network, &group, &weight, &heartbeat, &activation}) {
        // Absence is an error but an empty value is not: an empty weight goes through and configFt
        // turns it into 10.
        if (!a->has()) {
            setError(error, size, "A fault-tolerance attribute is missing.");
            return ZINQ_NOT_FOUND;
        }
    }
    const FtInput in = {true, service.str(), network.str(), group.str(), weight.str(), heartbeat.str(),
                        activation.str()};
    return configFt(in, error, size);
}

// Makes the configured subjects those of the document: every subject whose first record is not
// listed with the same mode goes, the listed ones not yet configured so are added.
zinq_status applySubjects(const std::map<std::string, bool> &listed, char *error, size_t size)
{
    std::vector<std::string> remove;
    // Starts as everything listed, and loses the entries found already in place. A subject whose
    // mode differs stays in it and also goes into remove, so it is taken out and added again in
    // the new mode.
    std::map<std::string, bool> add = listed;
    {
        zinq::MutexLock lock(gQzcache.lock);
        qzcacheSubject **all = nullptr;
        const zinq_u32 n = _qzcache_Records(&all);
        std::map<std::string, const qzcacheSubject *> first;
        // emplace does not overwrite, so of several records with one subject the first decides.
        for (zinq_u32 i = 0; i < n; i++)
            if (!all[i]->removing) first.emplace(all[i]->subject, all[i]);
        for (const auto &[subject, record] : first) {
            auto it = listed.find(subject);
            if (it != listed.end() && record->configured && (record->mode != 0) == it->second) {
                add.erase(subject); // kept as it is
                continue;
            }
            remove.push_back(subject);
        }
    }
    zinq_status failed = ZINQ_OK;
    // Goes backwards through the sorted names, so a longer subject is removed before its own
    // prefix: A.B before A. The lock is released by now, which is why names were copied and not
    // record pointers.
    for (auto it = remove.rbegin(); it != remove.rend(); ++it) {
        char why[256] = "";
        zinq_status s = _qzcache_RemoveSubject(it->c_str(), why, sizeof why);
        if (s != ZINQ_OK && failed == ZINQ_OK) {
            failed = s;
            setError(error, size, why);
        }
    }
    // Additions start only after every removal has succeeded.
    if (failed != ZINQ_OK) return failed;
    for (const auto &[subject, merge] : add) {
        if (zinq_status s = _qzcache_AddSubject(subject.c_str(), merge ? ZINQ_TRUE : ZINQ_FALSE, error, size);
            s != ZINQ_OK)
            return s;
    }
    return ZINQ_OK;
}

zinq_status importCache(xmlNodePtr element, char *error, size_t size)
{
    zinq_status s = applyState(XmlAttr(element, "in-state"), error, size);
    // A failed in-state ends the import here, before the child elements and the out-state are
    // looked at.
    if (s != ZINQ_OK) return s;
    bool ftSeen = false;
    std::map<std::string, bool> listed;
    // Children are applied in document order and the first failure ends the walk. Subjects are
    // only collected, since applySubjects needs the complete list to know what to remove.
    for (xmlNodePtr n = element->children; s == ZINQ_OK && n != nullptr; n = n->next) {
        if (xmlIsElement(n, "connection-parameters")) {
            XmlAttr daemon(n, "daemon"), service(n, "service"), network(n, "network");
            // One attribute is enough to set all three: an element with only a daemon clears
            // service and network. An element with none leaves the connection alone.
            if (daemon.has() || service.has() || network.has())
                s = configService(service.str(), network.str(), daemon.str(), error, size);
        } else if (xmlIsElement(n, "fault-tolerance")) {
            ftSeen = true;
            s = importFt(n, error, size);
        } else if (xmlIsElement(n, "last-value-cache")) {
            // A subject listed twice takes the mode of its last entry, and any mode but "merge",
            // even a missing one, means replace.
            listed[XmlAttr(n, "subject").str()] = strcmp(XmlAttr(n, "mode").str(), "merge") == 0;
        }
    }
    if (s == ZINQ_OK) s = applySubjects(listed, error, size);
    // A document without a fault-tolerance element switches it off, but only if everything before
    // succeeded. configFt does not read the empty texts when disabling.
    if (s == ZINQ_OK && !ftSeen && gQzcache.params.ftEnabled) {
        const FtInput off = {false, "", "", "", "", "", ""};
        s = configFt(off, error, size);
    }
    // The out-state applies whatever came before; the first failure is the answer.
    char outError[512] = "";
    // Uses a buffer of its own so that a failure here cannot overwrite the text of an earlier one.
    zinq_status out = applyState(XmlAttr(element, "out-state"), outError, sizeof outError);
    if (s == ZINQ_OK && out != ZINQ_OK) {
        setError(error, size, outError);
        s = out;
    }
    return s;
}

zinq_status applyConfiguration(xmlDocPtr doc, xmlNodePtr node, char *error, size_t size)
{
    // The two elements are handled independently. Any other node is accepted without effect.
    if (xmlIsElement(node, "security-parameters")) return importSecurity(doc, node, error, size);
    if (xmlIsElement(node, "qzcache-parameters")) return importCache(node, error, size);
    return ZINQ_OK;
}

} // namespace

void xmlPage(zinqMsg request)
{
    char *text = nullptr;
    char error[512] = "";
    if (zinq_status s = exportDocument(&text, error, sizeof error); s != ZINQ_OK) {
        sendError(request, s, error);
        return;
    }
    Html body(kXmlBody);
    body.text("$_XML_CONTENT_$", text, false);
    // The text belongs to this function once the export succeeds, and goes back through xmlFree
    // because it came from libxml's side. On failure nothing was handed over.
    xmlFree(text);
    sendMain(request, "XML Configuration", body.str());
}

void xmlSetPage(zinqMsg request)
{
    if (!hasPostData(request)) {
        sendErrorWith(request, ZINQ_NOT_FOUND, "Unable to get XML content - ");
        return;
    }
    const char *posted = postField(request, "xml_config");
    if (posted == nullptr) {
        sendErrorWith(request, ZINQ_NOT_FOUND, "Unable to get XML content - ");
        return;
    }
    char error[kZinqXmlValidityArea] = "";
    zinq_status s = _zinqHttp_XmlParse(posted, strlen(posted), applyConfiguration, error, sizeof error);
    // Tested before the general failure branch, because here this status means the administrator
    // was changed.
    if (s == ZINQ_USERPASS_MISMATCH) {
        sendSecurityUpdated(request);
        return;
    }
    if (s != ZINQ_OK) {
        sendError(request, s, error);
        return;
    }
    // Answers with a new export rather than the posted text, so the user sees the configuration as
    // it now stands, defaults filled in.
    xmlPage(request);
}

} // namespace qzcacheweb
