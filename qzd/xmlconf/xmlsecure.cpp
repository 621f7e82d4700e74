// The secure daemon's part of the XML configuration: network/service pairs, subject rights
// and users with their certificates, exported from and applied through the security store's
// operations (qzd/secure/sd.h).
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "httpserver/xml.h"
#include "libqz/base/thread.h"
#include "qzd/secure/certhold.h"
#include "qzd/secure/sd.h"
#include "qzd/xmlconf/xmlconf.h"

namespace {

// The format attribute counts arguments from one: the format string is the third and its values
// start at the fourth, so the compiler checks each call like a printf call.
void setError(char *error, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
void setError(char *error, size_t size, const char *format, ...)
{
    // A caller may pass no buffer or one of size zero; the message is then dropped and the status
    // alone reports the failure.
    if (error == nullptr || size == 0) return;
    va_list args;
    va_start(args, format);
    // A message longer than the buffer is cut to size - 1 characters and still terminated.
    vsnprintf(error, size, format, args);
    va_end(args);
}

using Pair = std::pair<std::string, std::string>;

// Returns copies of the store's network/service pairs, so the result stays usable after the lock
// is released. It takes gSd->lock itself; both callers call it at a point where they do not hold
// that lock.
std::vector<Pair> runningPairs()
{
    std::vector<Pair> pairs;
    zinq::MutexLock lock(gSd->lock);
    __zinqHashIterator it;
    _zinqHash_IteratorInit(gSd->pairs, &it);
    void *item = nullptr;
    while (_zinqHash_Next(&it, nullptr, &item)) {
        // An item holds two strings back to back, each with its own terminator. For "eth0"
        // followed by "7500", strlen gives 4, so the service starts at offset 5.
        const char *key = static_cast<const char *>(item);
        pairs.emplace_back(key, key + strlen(key) + 1);
    }
    // The hash walk promises no useful order; sorting makes the exported pairs come out the same
    // way for the same set.
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

// Copies the texts out of a subject list of the store. The callers hold gSd->lock around the call,
// because the list is read in place.
std::vector<std::string> listTexts(const _sdSubjectList &list)
{
    std::vector<std::string> texts;
    for (zinq_u32 i = 0; i < list.count; ++i) texts.emplace_back(list.entries[i].text);
    return texts;
}

bool contains(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

// One certificate element as read by the import. It can name a file with its key password or carry
// PEM text; hasPem is set only when text remains after eatSpace, so a blank PEM-data element
// counts as none.
struct CertParam {
    std::string index, pathname, keyPassword, pem;
    bool hasPem = false;
};

// One user element with its certificates, held until the whole document has been read and the
// users are applied.
struct UserParam {
    std::string name, password;
    std::vector<CertParam> certificates;
};

} // namespace

// Writes pairs, then subject rights, then users with their certificates under the given element.
// The flag ok is carried through the whole function: once an element or attribute fails, it stays
// false and the result is ZINQ_NO_MEMORY. The error buffer is not used, and no password is written
// for a user.
zinq_status qzdXmlSecure_Export(xmlNodePtr element, char *, size_t) noexcept
{
    std::string defaultNetwork, defaultService;
    {
        // The defaults are copied in a scope of their own so that the lock is free again when
        // runningPairs takes it.
        zinq::MutexLock lock(gSd->lock);
        // A null default stays an empty string here, which lets it match a pair whose half is
        // empty.
        if (gSd->defaultNetwork != nullptr) defaultNetwork = gSd->defaultNetwork;
        if (gSd->defaultService != nullptr) defaultService = gSd->defaultService;
    }
    bool ok = true;
    for (const auto &[network, service] : runningPairs()) {
        xmlNodePtr p = xmlAddElement(element, "network-service-pair");
        ok = ok && p != nullptr;
        // An empty half gets no attribute at all, rather than an empty one.
        if (ok && !network.empty()) ok = xmlSetAttr(p, "network-specification", network.c_str());
        if (ok && !service.empty()) ok = xmlSetAttr(p, "service-port", service.c_str());
        if (ok && network == defaultNetwork && service == defaultService) ok = xmlSetAttr(p, "default", "yes");
    }
    // Held from here to the return, because the subject lists, gSdUsers and the user records are
    // read in place.
    zinq::MutexLock lock(gSd->lock);
    std::vector<std::string> publishable = listTexts(gSd->publishable);
    std::vector<std::string> subscribable = listTexts(gSd->subscribable);
    // The first loop writes each publishable subject with both of its flags; the second adds those
    // that can only be subscribed to. A subject found in both lists therefore appears once.
    for (const std::string &s : publishable) {
        xmlNodePtr e = xmlAddElement(element, "subject-authorization");
        ok = ok && e != nullptr && xmlSetAttr(e, "publish", "yes") && xmlSetAttr(e, "subject", s.c_str()) &&
             xmlSetAttr(e, "subscribe", contains(subscribable, s) ? "yes" : "no");
    }
    for (const std::string &s : subscribable) {
        if (contains(publishable, s)) continue;
        xmlNodePtr e = xmlAddElement(element, "subject-authorization");
        ok = ok && e != nullptr && xmlSetAttr(e, "publish", "no") && xmlSetAttr(e, "subject", s.c_str()) &&
             xmlSetAttr(e, "subscribe", "yes");
    }
    // Users in name order, so that the document reads the same each time.
    std::vector<std::string> users;
    __zinqHashIterator it;
    _zinqHash_IteratorInit(gSdUsers, &it);
    void *item = nullptr;
    while (_zinqHash_Next(&it, nullptr, &item)) users.emplace_back(static_cast<_sdUserRec *>(item)->name);
    std::sort(users.begin(), users.end());
    for (const std::string &name : users) {
        _sdUserRec *user = nullptr;
        // A name that can't be looked up is left out of the document without failing the export.
        if (_sdUser_Get(&user, name.c_str()) != ZINQ_OK) continue;
        xmlNodePtr u = xmlAddElement(element, "user");
        ok = ok && u != nullptr && xmlSetAttr(u, "username", name.c_str());
        for (zinq_u32 i = 0; ok && i < user->certificateCount; ++i) {
            _sdCertificateViewRec *view = nullptr;
            char err[256];
            // A certificate whose view can't be made is skipped and its error text ignored; the
            // user's other certificates are still written.
            if (sd_GetCertificateView(&view, user->certificates[i]->certificate->id, err, sizeof err) != ZINQ_OK)
                continue;
            char text[64];
            xmlNodePtr c = xmlAddElement(u, "certificate");
            // Plain assignment loses nothing here, because the loop condition lets a pass start
            // only while ok is true.
            ok = c != nullptr;
            snprintf(text, sizeof text, "%u", view->order);
            ok = ok && xmlSetAttr(c, "index", text);
            snprintf(text, sizeof text, "%" PRIu64, view->id);
            ok = ok && xmlSetAttr(c, "id", text);
            {
                time_t seconds = static_cast<time_t>(view->assigned.sec);
                struct tm tm{};
                // The assignment date is written in UTC, so it does not depend on the daemon's
                // time zone. The reentrant call keeps the result in the local tm.
                gmtime_r(&seconds, &tm);
                strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
            }
            ok = ok && xmlSetAttr(c, "assignment-date", text);
            ok = ok && xmlSetAttr(c, "original-file", view->origin != nullptr ? view->origin : "");
            // X.509 counts versions from zero: a version 3 certificate holds 2, and the document
            // shows 3.
            snprintf(text, sizeof text, "%ld", view->version + 1);
            ok = ok && xmlSetAttr(c, "version", text);
            snprintf(text, sizeof text, "%" PRId64, view->serial);
            ok = ok && xmlSetAttr(c, "serial-number", text);
            ok = ok && xmlSetAttr(c, "issuer", view->issuer != nullptr ? view->issuer : "");
            ok = ok && xmlSetAttr(c, "valid-not-before", view->notBefore != nullptr ? view->notBefore : "");
            ok = ok && xmlSetAttr(c, "valid-not-after", view->notAfter != nullptr ? view->notAfter : "");
            // A missing key type leaves the attribute out, while the other missing texts are
            // written as empty attributes.
            if (view->keyType != nullptr) ok = ok && xmlSetAttr(c, "public-key-engine", view->keyType);
            ok = ok && xmlSetAttr(c, "subject", view->subject != nullptr ? view->subject : "");
            // The attribute chain above has no early exit, so the view is freed here even when
            // setting an attribute failed.
            sd_FreeCertificateView(view);
        }
    }
    return ok ? ZINQ_OK : ZINQ_NO_MEMORY;
}

// Reads the document into local lists first, then compares them with the running store and applies
// the differences: pairs, subject rights, removal of users and certificates, and last the
// document's users. The first failing operation ends the import with its status, except for
// certificate removal; steps done before it are not undone here.
zinq_status qzdXmlSecure_Import(xmlDocPtr doc, xmlNodePtr element, char *error, size_t size) noexcept
{
    std::vector<UserParam> users;
    // Ids of the certificates the document names, gathered across the users; running certificates
    // with other ids are removed further down.
    std::set<zinq_u64> keptIds;
    std::vector<Pair> pairs;
    std::vector<std::string> publish, subscribe;
    for (xmlNodePtr n = element->children; n != nullptr; n = n->next) {
        if (xmlIsElement(n, "user")) {
            UserParam u;
            u.name = XmlAttr(n, "username").str();
            u.password = XmlAttr(n, "password").str();
            for (xmlNodePtr c = n->children; c != nullptr; c = c->next) {
                if (!xmlIsElement(c, "certificate")) continue;
                CertParam cp;
                cp.index = XmlAttr(c, "index").str();
                cp.pathname = XmlAttr(c, "pathname").str();
                cp.keyPassword = XmlAttr(c, "private-key-password").str();
                XmlAttr id(c, "id");
                // The export writes the id in decimal, so it is read back in base 10.
                if (id.has()) keptIds.insert(strtoull(id.str(), nullptr, 10));
                for (xmlNodePtr p = c->children; p != nullptr; p = p->next) {
                    if (!xmlIsElement(p, "PEM-data")) continue;
                    // libxml2 returns a newly allocated string here, which the caller has to
                    // release with xmlFree.
                    xmlChar *text = xmlNodeListGetString(doc, p->children, 1);
                    if (text != nullptr) {
                        cp.pem = eatSpace(reinterpret_cast<const char *>(text));
                        cp.hasPem = !cp.pem.empty();
                    }
                    xmlFree(text);
                }
                u.certificates.push_back(std::move(cp));
            }
            // When a name occurs twice, the later element replaces the earlier one with its
            // password and certificates. The ids read from the earlier one stay in keptIds.
            std::erase_if(users, [&](const UserParam &o) { return o.name == u.name; });
            users.push_back(std::move(u));
        } else if (xmlIsElement(n, "network-service-pair")) {
            Pair p{XmlAttr(n, "network-specification").str(), XmlAttr(n, "service-port").str()};
            // The slash separates the two halves in the text that is built below to remove a pair,
            // so neither half may contain one.
            if (p.first.find('/') != std::string::npos || p.second.find('/') != std::string::npos) {
                setError(error, size, "'/' is not allowed as part of a network or service specification.");
                return ZINQ_INVALID_ARG;
            }
            // The limit applies to both halves together: 1024 characters pass, 1025 are refused.
            if (p.first.size() + p.second.size() > 1024) {
                setError(error, size, "Your network/service pair is too long.");
                return ZINQ_INVALID_ARG;
            }
            if (XmlAttr(n, "default").yes()) {
                const char *network = nullptr, *service = nullptr;
                bool same;
                {
                    // The comparison has to finish under the lock, since it reads the store's own
                    // strings. Past this scope only the result in same is used.
                    zinq::MutexLock lock(gSd->lock);
                    network = gSd->defaultNetwork;
                    service = gSd->defaultService;
                    same = p.first == (network != nullptr ? network : "") &&
                           p.second == (service != nullptr ? service : "");
                }
                if (!same) {
                    // An empty half is handed over as null, the counterpart of the export reading
                    // a null default as empty. The default changes while the document is still
                    // being read, before pairs are removed or added.
                    zinq_status s = sd_SetDefaultNetworkService(p.first.empty() ? nullptr : p.first.c_str(),
                                                                p.second.empty() ? nullptr : p.second.c_str(),
                                                                error, size);
                    if (s != ZINQ_OK) return s;
                }
            }
            if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) pairs.push_back(p);
        } else if (xmlIsElement(n, "subject-authorization")) {
            std::string subject = XmlAttr(n, "subject").str();
            // Anything but yes counts as no. A subject with neither right enters neither list and
            // so loses the rights it has.
            if (XmlAttr(n, "publish").yes() && !contains(publish, subject)) publish.push_back(subject);
            if (XmlAttr(n, "subscribe").yes() && !contains(subscribe, subject)) subscribe.push_back(subject);
        }
    }

    // Pairs.
    std::vector<Pair> running = runningPairs();
    for (const Pair &p : running) {
        if (std::find(pairs.begin(), pairs.end(), p) != pairs.end()) continue;
        // The removal takes the pair as one text: "eth0" and "7500" become "eth0/7500".
        std::string text = p.first + "/" + p.second;
        zinq_status s = sdNetworkService_RemoveWithString(text.c_str(), ZINQ_TRUE, error, size);
        if (s != ZINQ_OK) return s;
    }
    for (const Pair &p : pairs) {
        if (std::find(running.begin(), running.end(), p) != running.end()) continue;
        zinq_status s = sdNetworkService_AddWithSpec(p.first.c_str(), p.second.c_str(), ZINQ_TRUE, error, size);
        if (s != ZINQ_OK) return s;
    }
    // Subject rights: list 1 publishable, list 2 subscribable.
    for (int type : {1, 2}) {
        const std::vector<std::string> &wanted = type == 1 ? publish : subscribe;
        std::vector<std::string> have;
        {
            // The lock covers just the copying; the removals and additions below run on the copy,
            // after it is released.
            zinq::MutexLock lock(gSd->lock);
            have = listTexts(type == 1 ? gSd->publishable : gSd->subscribable);
        }
        // With A and B in the store and B and C wanted, this loop removes A, the next one adds C,
        // and B is not touched.
        for (const std::string &s : have) {
            if (contains(wanted, s)) continue;
            if (zinq_status st = sdSubject_Remove(type, s.c_str(), ZINQ_TRUE, error, size); st != ZINQ_OK) return st;
        }
        for (const std::string &s : wanted) {
            if (contains(have, s)) continue;
            if (zinq_status st = sdSubject_Add(type, s.c_str(), ZINQ_TRUE, error, size); st != ZINQ_OK) return st;
        }
    }
    // Users the document does not name go, then certificates it does not name.
    std::vector<std::string> runningUsers;
    std::vector<zinq_u64> runningIds;
    {
        zinq::MutexLock lock(gSd->lock);
        __zinqHashIterator it;
        _zinqHash_IteratorInit(gSdUsers, &it);
        void *item = nullptr;
        // The names are copied first so that users are removed after the walk, not while the
        // iterator is still in the table.
        while (_zinqHash_Next(&it, nullptr, &item)) {
            auto *user = static_cast<_sdUserRec *>(item);
            runningUsers.emplace_back(user->name);
        }
    }
    for (const std::string &name : runningUsers) {
        if (std::any_of(users.begin(), users.end(), [&](const UserParam &u) { return u.name == name; })) continue;
        if (zinq_status s = sd_RemoveSimpleUser(name.c_str(), error, size); s != ZINQ_OK) return s;
    }
    {
        // A second walk, made after the unnamed users are gone, so it collects certificates of the
        // remaining users.
        zinq::MutexLock lock(gSd->lock);
        __zinqHashIterator it;
        _zinqHash_IteratorInit(gSdUsers, &it);
        void *item = nullptr;
        while (_zinqHash_Next(&it, nullptr, &item)) {
            auto *user = static_cast<_sdUserRec *>(item);
            for (zinq_u32 i = 0; i < user->certificateCount; ++i)
                runningIds.push_back(user->certificates[i]->certificate->id);
        }
    }
    for (zinq_u64 id : runningIds) {
        // A certificate stays only if its id is in the document. A failed removal does not stop
        // the import.
        if (keptIds.count(id) != 0) continue;
        char ignored[256];
        (void)sd_RemoveUserCertificate(id, ignored, sizeof ignored);
    }
    // The document's users: added, their passwords set, their certificates added.
    for (const UserParam &u : users) {
        _sdUserRec *user = nullptr;
        bool known;
        bool samePassword = true;
        {
            zinq::MutexLock lock(gSd->lock);
            known = _sdUser_Get(&user, u.name.c_str()) == ZINQ_OK;
            // An empty password in the document leaves samePassword true, so a known user keeps
            // the present one. This is what lets an exported document, which has no passwords, be
            // imported again.
            if (known && !u.password.empty()) samePassword = _sdUser_HasPassword(user, u.password.c_str());
        }
        zinq_status s = ZINQ_OK;
        if (!known) {
            s = sd_AddUser(u.name.c_str(), u.password.c_str(), error, size);
        } else if (!samePassword) {
            s = sd_SetUserPassword(u.name.c_str(), u.password.c_str(), error, size);
        }
        if (s != ZINQ_OK) return s;
        for (const CertParam &c : u.certificates) {
            // The file is used only when both path and key password are given; otherwise PEM text
            // is tried next.
            if (!c.pathname.empty() && !c.keyPassword.empty()) {
                s = sd_AddCertificateFromFile(u.name.c_str(), c.pathname.c_str(), c.keyPassword.c_str(), error, size);
            } else if (c.hasPem) {
                s = sd_AddCertificateFromText(u.name.c_str(), "", c.pem.data(), nullptr,
                                              static_cast<zinq_u32>(c.pem.size()), error, size);
            } else {
                // An entry with neither source adds nothing. An exported certificate is of this
                // kind: its id alone keeps it in the store.
                continue;
            }
            // Adding a certificate that is already there counts as success, so the same document
            // can be applied repeatedly. Two codes can report it, one of them compared as an int.
            if (s == ZINQ_ALREADY_EXISTS || static_cast<int>(s) == SD_ALREADY_EXISTS) s = ZINQ_OK;
            if (s != ZINQ_OK) return s;
        }
    }
    return ZINQ_OK;
}

// The initializer is positional, so its order must follow the fields of qzdXmlPartsRec; the first
// two pointers stay null for this part.
const qzdXmlPartsRec kQzdXmlSecurePart = {nullptr, nullptr, qzdXmlSecure_Export, qzdXmlSecure_Import,
                                          qzdXmlCerthold_Export, qzdXmlCerthold_Import, true, true};
