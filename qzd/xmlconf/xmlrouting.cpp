// The routing part of the XML configuration: router instances with their neighbors, local
// networks and backlog limits, exported from and applied through the routing configuration's
// operations (qzd/router/config.h).
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "httpserver/xml.h"
#include "libqz/base/log.h"
#include "libqz/subject/subject.h"
#include "qzd/xmlconf/seam.h"
#include "qzd/router/borderview.h"
#include "qzd/router/config.h"
#include "qzd/router/router.h"
#include "qzd/xmlconf/xmlconf.h"

using qzrd::InstanceConfig;
using qzrd::LocalConfig;
using qzrd::NeighborConfig;
using qzrd::RoutingConfig;

namespace {

// Writes router instances as XML elements and makes the running instances match such elements.
// Export walks the instances under the target's lock. Import checks the set of router names,
// removes instances the document leaves out, then for each router parses the children into
// parameter records, drops the records that already match and adds the rest. Records hold ports in
// host order with 65535 for none, the configuration holds them in network order with 0 for none,
// so values are converted at each crossing. The first failure returns at once and earlier steps
// stay applied.
qzdXmlRoutingTarget runningRouter()
{
    qzdXmlRoutingTarget t{};
    t.config = _qzrd_Config(&t.mutex);
    return t;
}

void setError(char *error, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Does nothing when the caller gave no buffer. A message longer than the buffer is cut, still
// terminated, by vsnprintf.
void setError(char *error, size_t size, const char *format, ...)
{
    if (error == nullptr || size == 0) return;
    va_list args;
    va_start(args, format);
    vsnprintf(error, size, format, args);
    va_end(args);
}

// Stands for "no port" in the parsed records, where the configuration uses 0. sameNeighbor maps 0
// to this value before comparing, and applyRouter maps it back to 0 when adding a neighbor.
constexpr zinq_u32 kNoPort = 65535;

// A decimal number of at most `maximum`; false for anything else.
bool number(const char *text, zinq_u32 maximum, zinq_u32 *out)
{
    // strtoul skips leading blanks and accepts a sign, so the first character must be a digit
    // here: " 5", "+5" and "-5" all fail, as does an empty string.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    // The three tests catch a value too large for unsigned long, trailing text as in "80x", and a
    // value over the caller's limit. On failure the output is left untouched.
    if (errno != 0 || *end != '\0' || v > maximum) return false;
    *out = static_cast<zinq_u32>(v);
    return true;
}

// ---- export ----

zinq_status exportNeighbor(xmlNodePtr router, const NeighborConfig &n)
{
    // The attributes are chained through ok: after the first failure nothing more is set, and the
    // result is ZINQ_NO_MEMORY with the partly filled element still in the tree.
    xmlNodePtr e = xmlAddElement(router, "neighbor");
    if (e == nullptr) return ZINQ_NO_MEMORY;
    bool ok = true;
    // The type is not stored but derived. seekAny is tested first, then a remote port means
    // ACTIVE, and what is left is PASSIVE. ACCEPT-ANY does not occur here, because it lives in the
    // instance's own fields and is written by qzdXmlRouting_Export.
    const char *type = n.seekAny ? "SEEK-ANY" : n.remotePort != 0 ? "ACTIVE" : "PASSIVE";
    ok = ok && xmlSetAttr(e, "type", type);
    // Ports are kept in network order and written in host order. A zero port is left out, which
    // the import reads back as kNoPort.
    if (n.localPort != 0) ok = ok && xmlSetAttr(e, "local-port", std::to_string(ntohs(n.localPort)).c_str());
    if (!n.seekAny) ok = ok && xmlSetAttr(e, "neighbor-name", n.name.c_str());
    // The host text as configured is preferred to the address, so a host name survives an export
    // and import. Without text, address 0 becomes "Any", and an unresolved address writes no
    // attribute at all.
    if (n.hostSpec) {
        ok = ok && xmlSetAttr(e, "remote-host", n.hostSpec->c_str());
    } else if (n.address == 0) {
        ok = ok && xmlSetAttr(e, "remote-host", "Any");
    } else if (n.address != qzrd::kUnresolved) {
        char dotted[INET_ADDRSTRLEN];
        // The address is copied unchanged because inet_ntop expects network byte order, the order
        // it is held in.
        in_addr a{n.address};
        inet_ntop(AF_INET, &a, dotted, sizeof dotted);
        ok = ok && xmlSetAttr(e, "remote-host", dotted);
    }
    if (n.localSpec) ok = ok && xmlSetAttr(e, "local-host", n.localSpec->c_str());
    if (n.remotePort != 0) ok = ok && xmlSetAttr(e, "remote-port", std::to_string(ntohs(n.remotePort)).c_str());
    ok = ok && xmlSetAttr(e, "cost", std::to_string(n.cost).c_str());
    ok = ok && xmlSetAttr(e, "compressed", n.compression ? "yes" : "no");
    ok = ok && xmlSetAttr(e, "encrypted", n.secure ? "yes" : "no");
    // A certificate is written only for an encrypted neighbor, matching sameNeighbor, which
    // compares certificates only in that case. xmlNewTextChild escapes special characters in the
    // text.
    if (ok && n.secure && !n.peerPem.empty()) {
        xmlNodePtr cert = xmlAddElement(e, "certificate");
        ok = cert != nullptr &&
             xmlNewTextChild(cert, nullptr, BAD_CAST "PEM-data", BAD_CAST n.peerPem.c_str()) != nullptr;
    }
    return ok ? ZINQ_OK : ZINQ_NO_MEMORY;
}

zinq_status exportLocal(xmlNodePtr router, const LocalConfig &l)
{
    xmlNodePtr e = xmlAddElement(router, "local-network");
    if (e == nullptr) return ZINQ_NO_MEMORY;
    bool ok = xmlSetAttr(e, "name", l.name.c_str());
    // Network and service are optional. An unset one gets no attribute, so the import reads it
    // back as unset and the comparison in applyRouter finds no difference.
    if (l.network) ok = ok && xmlSetAttr(e, "network", l.network->c_str());
    if (l.service) ok = ok && xmlSetAttr(e, "service", l.service->c_str());
    ok = ok && xmlSetAttr(e, "cost", std::to_string(l.cost).c_str());
    // Imports and exports become child elements. Once ok is false it stays false, so a later
    // success cannot hide an earlier failure.
    for (const auto &i : l.imports) {
        xmlNodePtr s = xmlAddElement(e, "import");
        ok = ok && s != nullptr && xmlSetAttr(s, "subject", i.subject.c_str()) &&
             xmlSetAttr(s, "weight", std::to_string(i.weight).c_str());
    }
    for (const auto &x : l.exports) {
        xmlNodePtr s = xmlAddElement(e, "export");
        ok = ok && s != nullptr && xmlSetAttr(s, "subject", x.c_str());
    }
    return ok ? ZINQ_OK : ZINQ_NO_MEMORY;
}

// A border router's rules: one "policy" per ordered pair of its interfaces that has any, with a
// "subject" per rule.
zinq_status exportPolicies(xmlNodePtr router, const InstanceConfig &b, const qzrd::border::ExportRules &rules)
{
    // Rules have a direction, so both orders of a pair are visited: interfaces A and B give A to B
    // and B to A, and three interfaces give six pairs.
    const std::vector<std::string> names = qzrd::border::policyInterfaces(b);
    bool ok = true;
    for (const std::string &from : names) {
        for (const std::string &to : names) {
            if (from == to) continue;
            // The element is created when the first matching rule turns up, so a pair without
            // rules leaves no empty "policy" behind.
            xmlNodePtr policy = nullptr;
            rules.forEach(from, [&](const qzrd::border::ExportRule &r) {
                bool localOnly = false;
                // The walk covers the rules of the source interface whatever their destinations,
                // and findRule picks those that reach this one. The callback returns nothing and
                // cannot end the walk, so after a failure it skips the remaining rules and the
                // test after the walk reports the error.
                if (!ok || !qzrd::border::findRule(rules, from, to, r.subject, &localOnly)) return;
                if (policy == nullptr) {
                    policy = xmlAddElement(router, "policy");
                    ok = policy != nullptr && xmlSetAttr(policy, "from", from.c_str()) &&
                         xmlSetAttr(policy, "to", to.c_str());
                    if (!ok) return;
                }
                xmlNodePtr subject = xmlAddElement(policy, "subject");
                ok = subject != nullptr && xmlSetAttr(subject, "name", r.subject.c_str()) &&
                     xmlSetAttr(subject, "first-border", localOnly ? "yes" : "no");
            });
            if (!ok) return ZINQ_NO_MEMORY;
        }
    }
    return ZINQ_OK;
}

// ---- import ----

// One rule of a "policy" element.
struct PolicyParam {
    // The two interfaces and the subject together identify a rule. firstBorder is a setting it
    // carries, so two rules that differ only there are in conflict.
    std::string from, to, subject;
    bool firstBorder = false;
};

// One "neighbor" element as parsed, with ports in host order. The defaults are what a missing
// attribute means: no port, cost 1, neither compressed nor encrypted.
struct NeighborParam {
    // Matched against the names of the running neighbors. It differs from the name attribute for
    // the two "any" types, see the end of parseNeighbor.
    std::string key;
    std::string type;
    std::optional<std::string> localHost;
    zinq_u32 localPort = kNoPort;
    std::string name;
    std::optional<std::string> remoteHost;
    zinq_u32 remotePort = kNoPort;
    zinq_u32 cost = 1;
    bool compressed = false;
    bool encrypted = false;
    std::string pem;
};

// One "local-network" element. applyRouter strikes out subjects that already run as they should,
// so its two lists shrink to what still has to be added.
struct LocalParam {
    std::string name;
    std::optional<std::string> service;
    std::optional<std::string> network;
    zinq_u32 cost = 1;
    std::vector<qzrd::LocalImport> imports;
    std::vector<std::string> exports;
};

// A missing attribute becomes nullopt, so it compares equal to an unset optional field of the
// running configuration.
std::optional<std::string> optional(const XmlAttr &a)
{
    return a.has() ? std::optional<std::string>(a.str()) : std::nullopt;
}

// A missing attribute is no error and leaves the caller's default in place. Values from 0 to 65535
// pass; "65536" or "80x" is refused with a message.
zinq_status port(const XmlAttr &a, zinq_u32 *out, char *error, size_t size)
{
    if (!a.has()) return ZINQ_OK;
    if (!number(a.str(), 65535, out)) {
        setError(error, size, "Invalid port number '%s'.", a.str());
        return ZINQ_INVALID_ARG;
    }
    return ZINQ_OK;
}

// Works like port() with the full 32-bit range, so 4294967295 is the largest value accepted.
// applyRouter also reads the weight of an import through it.
zinq_status cost(const XmlAttr &a, zinq_u32 *out, char *error, size_t size)
{
    if (!a.has()) return ZINQ_OK;
    if (!number(a.str(), 0xFFFFFFFFu, out)) {
        setError(error, size, "Invalid cost '%s'.", a.str());
        return ZINQ_INVALID_ARG;
    }
    return ZINQ_OK;
}

// Fills one record from a "neighbor" element, checking that the attributes its type needs are
// present before reading their values. A failure leaves the record partly filled, so the caller
// must drop it, as applyRouter does by returning.
zinq_status parseNeighbor(xmlDocPtr doc, xmlNodePtr e, NeighborParam *n, char *error, size_t size)
{
    XmlAttr type(e, "type"), localPort(e, "local-port"), name(e, "neighbor-name"),
        remoteHost(e, "remote-host"), remotePort(e, "remote-port");
    n->type = type.str();
    const char *t = n->type.c_str();
    bool anyType = n->type == "SEEK-ANY" || n->type == "ACCEPT-ANY";
    n->encrypted = XmlAttr(e, "encrypted").yes();
    n->compressed = XmlAttr(e, "compressed").yes();
    // Neither "any" type may be encrypted. An encrypted ACCEPT-ANY without a local port is let
    // through here only so that the next check reports the missing port instead.
    if (n->encrypted && anyType && !(n->type == "ACCEPT-ANY" && !localPort.has())) {
        setError(error, size, "Invalid configuration: encrypted connection for '%s' neighbor interface.", t);
        return ZINQ_INVALID_ARG;
    }
    // SEEK-ANY is the one type that may go without a local port.
    if (!localPort.has() && n->type != "SEEK-ANY") {
        setError(error, size, "Local port number needed to configure a '%s' neighbor interface.", t);
        return ZINQ_INVALID_ARG;
    }
    if (!name.has() && (n->type == "ACTIVE" || n->type == "PASSIVE")) {
        setError(error, size, "A neighbor name is required to configure a '%s' neighbor interface.", t);
        return ZINQ_INVALID_ARG;
    }
    if (!remoteHost.has() && (n->type == "ACTIVE" || n->type == "SEEK-ANY")) {
        setError(error, size, "A remote host is needed to configure a '%s' neighbor interface.", t);
        return ZINQ_INVALID_ARG;
    }
    if (zinq_status s = port(localPort, &n->localPort, error, size); s != ZINQ_OK) return s;
    if (zinq_status s = port(remotePort, &n->remotePort, error, size); s != ZINQ_OK) return s;
    if (zinq_status s = cost(XmlAttr(e, "cost"), &n->cost, error, size); s != ZINQ_OK) return s;
    XmlAttr localHost(e, "local-host");
    // The placeholder text compared here counts as no local host, so localHost stays unset just as
    // when the attribute is missing.
    if (localHost.has() && strcmp(localHost.str(), "<local_host>") != 0) n->localHost = localHost.str();
    n->name = name.str();
    n->remoteHost = optional(remoteHost);
    for (xmlNodePtr c = e->children; c != nullptr; c = c->next) {
        if (!xmlIsElement(c, "certificate")) continue;
        for (xmlNodePtr p = c->children; p != nullptr; p = p->next) {
            if (!xmlIsElement(p, "PEM-data")) continue;
            // The returned string is allocated by libxml2 and belongs to the caller, hence the
            // xmlFree below. If several "PEM-data" elements have text, the last one is kept.
            xmlChar *text = xmlNodeListGetString(doc, p->children, 1);
            if (text != nullptr) n->pem = eatSpace(reinterpret_cast<const char *>(text));
            xmlFree(text);
        }
    }
    // The key must equal the name the running neighbor goes by, or applyRouter would remove and
    // add the neighbor on each import. SEEK-ANY has no name in the document, so one is made from
    // its remote host. ACCEPT-ANY gets a fixed key, so a second such element in the same router
    // replaces the first.
    n->key = n->type == "ACCEPT-ANY" ? "Accept any"
             : n->type == "SEEK-ANY" ? qzrd::createAnyName(remoteHost.str())
                                     : n->name;
    return ZINQ_OK;
}

// True means the running neighbor can stay untouched; false makes applyRouter remove it and add it
// again from the document. A remote host of "Any" matches a running neighbor without host text,
// because that is how exportNeighbor writes address 0.
bool sameNeighbor(const NeighborConfig &r, const NeighborParam &d)
{
    // Brings the running ports into the form of the record: host order, with 0 turned into
    // kNoPort. Without this a neighbor with no port would never match a document that leaves the
    // port out.
    zinq_u32 rport = r.remotePort != 0 ? ntohs(r.remotePort) : kNoPort;
    zinq_u32 lport = r.localPort != 0 ? ntohs(r.localPort) : kNoPort;
    if (r.cost != d.cost || r.secure != d.encrypted || r.compression != d.compressed) return false;
    // A PASSIVE neighbor is added without remote host and port, so whatever the document says
    // about them must not count as a difference.
    if (!(rport == d.remotePort || d.type == "PASSIVE")) return false;
    if (!(lport == d.localPort || d.type == "SEEK-ANY")) return false;
    // A neighbor moved to another host or interface, or given another certificate, is a
    // different neighbor.
    if (d.type != "PASSIVE" && r.hostSpec != d.remoteHost && !(d.remoteHost == "Any" && !r.hostSpec))
        return false;
    if (r.localSpec != d.localHost) return false;
    // For an unencrypted neighbor a certificate in the document is ignored, as the export does not
    // write one either.
    if (d.encrypted && r.peerPem != d.pem) return false;
    return (d.type == "SEEK-ANY") == r.seekAny;
}

// A border router's policies, each rule once, checked against the interfaces the element itself
// defines before anything of the element is applied: a refused rule leaves the running
// configuration as it was.
zinq_status parsePolicies(xmlNodePtr e, const std::vector<NeighborParam> &neighbors,
                          const std::vector<LocalParam> &locals, std::vector<PolicyParam> *out, char *error,
                          size_t size)
{
    // The interfaces a rule may name are ACTIVE and PASSIVE neighbors and the local networks. The
    // two "any" types are left out, so a rule that names one is refused as unknown.
    std::vector<std::string> names;
    for (const NeighborParam &n : neighbors)
        if (n.type == "ACTIVE" || n.type == "PASSIVE") names.push_back(n.key);
    for (const LocalParam &l : locals) names.push_back(l.name);
    auto known = [&](const std::string &n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    for (xmlNodePtr p = e->children; p != nullptr; p = p->next) {
        if (!xmlIsElement(p, "policy")) continue;
        const std::string from = XmlAttr(p, "from").str(), to = XmlAttr(p, "to").str();
        // "from" is checked before "to", so when both are unknown the message names "from".
        for (const std::string *n : {&from, &to}) {
            if (known(*n)) continue;
            setError(error, size, "Attempting to configure policy for unknown interface '%s'.", n->c_str());
            return ZINQ_INVALID_ARG;
        }
        if (from == to) {
            setError(error, size, "'From' and 'To' must be different.");
            return ZINQ_INVALID_ARG;
        }
        for (xmlNodePtr x = p->children; x != nullptr; x = x->next) {
            if (!xmlIsElement(x, "subject")) continue;
            PolicyParam r{from, to, XmlAttr(x, "name").str(), XmlAttr(x, "first-border").yes()};
            zinq_u8 wire[512];
            // The conversion serves only as a syntax check. Its output is thrown away and the rule
            // keeps the subject as text.
            if (_zinqSubject_InitFromString(wire, sizeof wire, r.subject.c_str()) < 0) {
                setError(error, size, "Invalid subject '%s' in the policy from '%s' to '%s'.", r.subject.c_str(),
                         from.c_str(), to.c_str());
                return ZINQ_INVALID_SUBJECT;
            }
            // A rule repeated with the same first-border value is dropped silently. Repeated with
            // the other value it is refused, since the document then gives no single answer.
            auto same = std::find_if(out->begin(), out->end(), [&](const PolicyParam &o) {
                return o.from == r.from && o.to == r.to && o.subject == r.subject;
            });
            if (same == out->end()) {
                out->push_back(std::move(r));
            } else if (same->firstBorder != r.firstBorder) {
                setError(error, size, "Subject '%s' is given twice in the policy from '%s' to '%s'.",
                         r.subject.c_str(), from.c_str(), to.c_str());
                return ZINQ_INVALID_ARG;
            }
        }
    }
    return ZINQ_OK;
}

// Makes the border router's rules those of the document: running rules it names alike stay, the
// others go, then the rest are added.
zinq_status applyPolicies(RoutingConfig &c, const std::string &name, const qzrd::border::ExportRules *rules,
                          std::vector<PolicyParam> policies, char *error, size_t size)
{
    // The rules are copied into a flat list first, one entry per destination, because the removals
    // below change the rules that forEach walks.
    std::vector<PolicyParam> running;
    InstanceConfig *b = c.findInstance(name);
    // Without rules or without the instance nothing counts as running, and all the document's
    // rules are added.
    if (rules != nullptr && b != nullptr) {
        const std::vector<std::string> names = qzrd::border::policyInterfaces(*b);
        for (const std::string &from : names) {
            rules->forEach(from, [&](const qzrd::border::ExportRule &r) {
                // to and localOnly run in parallel, but localOnly may be shorter; a missing entry
                // counts as false. With three destinations and one flag, the second and third are
                // taken as not local-only.
                for (size_t i = 0; i < r.to.size(); ++i)
                    running.push_back({from, r.to[i], r.subject, i < r.localOnly.size() && r.localOnly[i]});
            });
        }
    }
    for (const PolicyParam &r : running) {
        // The first-border value is part of the match. A rule that changes only in that value
        // finds no match, is removed here and is added with the new value by the loop below.
        auto d = std::find_if(policies.begin(), policies.end(), [&](const PolicyParam &o) {
            return o.from == r.from && o.to == r.to && o.subject == r.subject && o.firstBorder == r.firstBorder;
        });
        if (d != policies.end()) {
            // What stays in policies after this loop is exactly what has to be added.
            policies.erase(d);
            continue;
        }
        // The first flag selects removal, and the adding call below passes ZINQ_TRUE in its place.
        zinq_status s = qzrd::addOrRemoveBorderExportSubject(c, name.c_str(), r.from.c_str(), r.to.c_str(),
                                                             r.subject.c_str(), ZINQ_FALSE, ZINQ_FALSE, 0, error,
                                                             size);
        if (s != ZINQ_OK) return s;
    }
    for (const PolicyParam &r : policies) {
        zinq_status s = qzrd::addOrRemoveBorderExportSubject(c, name.c_str(), r.from.c_str(), r.to.c_str(),
                                                             r.subject.c_str(), ZINQ_TRUE,
                                                             r.firstBorder ? ZINQ_TRUE : ZINQ_FALSE, 0, error, size);
        if (s != ZINQ_OK) return s;
    }
    return ZINQ_OK;
}

// Brings one router in line with its element; the caller holds the configuration's lock. The
// instance is created first because the later calls find it by name. Neighbors and local networks
// follow, then the policies, which name those as interfaces, and the backlog limit comes last.
zinq_status applyRouter(RoutingConfig &c, xmlDocPtr doc, xmlNodePtr e, char *error, size_t size)
{
    XmlAttr nameAttr(e, "name"), backlog(e, "maximum-backlog");
    std::string name = nameAttr.str();
    const bool border = xmlIsElement(e, "border-router");
    if (InstanceConfig *running = c.findInstance(name); running == nullptr) {
        // Only one border router can exist. Reaching this with one running means the document
        // gives it another name, and renaming is refused.
        if (InstanceConfig *b = qzrd::border::borderInstanceOf(c); border && b != nullptr) {
            setError(error, size, "A border router with different name already exists!");
            return ZINQ_INVALID_ARG;
        }
        if (zinq_status s = qzrd::addInstance(c, name.c_str(), border ? 1 : 0, error, size); s != ZINQ_OK) return s;
    } else if ((running->borderLevel != 0) != border) {
        // An instance does not change its kind: it would have to go with all it holds.
        setError(error, size, border ? "Router '%s' is not a border router." : "Router '%s' is a border router.",
                 name.c_str());
        return ZINQ_INVALID_ARG;
    }
    // All children are parsed before any neighbor or local network of the instance is changed, so
    // an invalid port or cost stops the import with those still as they were.
    std::vector<NeighborParam> neighbors;
    std::vector<LocalParam> locals;
    for (xmlNodePtr child = e->children; child != nullptr; child = child->next) {
        if (xmlIsElement(child, "neighbor")) {
            NeighborParam n;
            if (zinq_status s = parseNeighbor(doc, child, &n, error, size); s != ZINQ_OK) return s;
            // For neighbors the last element with a given key wins, while for local networks below
            // the first one does.
            std::erase_if(neighbors, [&](const NeighborParam &o) { return o.key == n.key; });
            neighbors.push_back(std::move(n));
        } else if (xmlIsElement(child, "local-network")) {
            LocalParam l;
            l.name = XmlAttr(child, "name").str();
            // A repeated local network is logged and skipped; it does not fail the import.
            if (std::any_of(locals.begin(), locals.end(), [&](const LocalParam &o) { return o.name == l.name; })) {
                _zinq_derror("Ignoring duplicate definition for local network '%s'.",
                             zinq::LogText(l.name.c_str()).c_str());
                continue;
            }
            l.service = optional(XmlAttr(child, "service"));
            l.network = optional(XmlAttr(child, "network"));
            if (zinq_status s = cost(XmlAttr(child, "cost"), &l.cost, error, size); s != ZINQ_OK) return s;
            for (xmlNodePtr x = child->children; x != nullptr; x = x->next) {
                if (xmlIsElement(x, "import")) {
                    // An import without a weight attribute gets weight 10.
                    qzrd::LocalImport i{XmlAttr(x, "subject").str(), 10};
                    if (zinq_status s = cost(XmlAttr(x, "weight"), &i.weight, error, size); s != ZINQ_OK) return s;
                    // The last weight given for a subject wins: the same subject with 10 and then
                    // 20 leaves one entry with 20.
                    std::erase_if(l.imports, [&](const qzrd::LocalImport &o) { return o.subject == i.subject; });
                    l.imports.push_back(std::move(i));
                } else if (xmlIsElement(x, "export")) {
                    std::string subject = XmlAttr(x, "subject").str();
                    // Exports carry no weight, so a repeated subject adds nothing and is dropped.
                    if (std::find(l.exports.begin(), l.exports.end(), subject) == l.exports.end())
                        l.exports.push_back(subject);
                }
            }
            locals.push_back(std::move(l));
        }
    }
    std::vector<PolicyParam> policies;
    if (border) {
        if (zinq_status s = parsePolicies(e, neighbors, locals, &policies, error, size); s != ZINQ_OK) return s;
    }

    // Accept-any.
    InstanceConfig *inst = c.findInstance(name);
    // The instance is looked up again because the first lookup gave null for a router that was
    // only now created.
    if (inst == nullptr) return ZINQ_NOT_FOUND;
    auto any = std::find_if(neighbors.begin(), neighbors.end(),
                            [](const NeighborParam &n) { return n.type == "ACCEPT-ANY"; });
    if (any != neighbors.end()) {
        if (!inst->acceptAny) {
            zinq_status s = qzrd::enableAnyNeighbor(c, name.c_str(), nullptr, htons(zinq_u16(any->localPort)),
                                                    any->cost, any->compressed ? 1 : 0, error, size);
            if (s != ZINQ_OK) return s;
        }
        // Accept-any belongs to the instance and not to its neighbor rows, so it is taken out
        // before the loops below would pass it to addNeighbor.
        neighbors.erase(any);
    } else if (inst->acceptAny) {
        if (zinq_status s = qzrd::disableAnyNeighbor(c, name.c_str()); s != ZINQ_OK) return s;
    }
    // Neighbor rows: kept, removed, or removed to be added again.
    std::vector<std::string> running;
    // The names are copied because removeNeighbor changes the list being walked. For the same
    // reason each pass looks up the instance and the row anew and does not keep pointers from the
    // pass before.
    for (const auto &n : c.findInstance(name)->neighbors) running.push_back(n.name);
    for (const std::string &rn : running) {
        inst = c.findInstance(name);
        NeighborConfig *r = inst->findNeighbor(rn);
        if (r == nullptr) continue;
        auto d = std::find_if(neighbors.begin(), neighbors.end(), [&](const NeighborParam &n) { return n.key == rn; });
        // An unchanged neighbor is struck from the document's list, a changed one stays in it.
        // With A and B running and a document holding A as it is, B with a new cost and a new C, A
        // is kept, B is removed, and the next loop adds B and C.
        if (d != neighbors.end() && sameNeighbor(*r, *d)) {
            neighbors.erase(d);
            continue;
        }
        if (zinq_status s = qzrd::removeNeighbor(c, name.c_str(), rn.c_str()); s != ZINQ_OK) return s;
    }
    for (const NeighborParam &n : neighbors) {
        bool passive = n.type == "PASSIVE";
        // Ports go back to network order, with kNoPort as 0. A PASSIVE neighbor is passed no
        // remote host or port even if the document has them, which is why sameNeighbor ignores
        // both.
        zinq_status s = qzrd::addNeighbor(
            c, name.c_str(), n.type == "SEEK-ANY" ? nullptr : n.name.c_str(),
            passive || !n.remoteHost ? nullptr : n.remoteHost->c_str(),
            passive || n.remotePort == kNoPort ? 0 : htons(zinq_u16(n.remotePort)),
            n.localHost ? n.localHost->c_str() : nullptr,
            n.localPort == kNoPort ? 0 : htons(zinq_u16(n.localPort)), n.cost, n.encrypted ? 1 : 0,
            n.pem.empty() ? nullptr : n.pem.c_str(), n.compressed ? 1 : 0, error, size);
        if (s != ZINQ_OK) return s;
    }
    // Local networks: unchanged ones have their subjects reconciled, the others go.
    std::vector<std::string> runningLocals;
    // The names are copied here too, since removeLocal changes the list.
    for (const auto &l : c.findInstance(name)->locals) runningLocals.push_back(l.name);
    for (const std::string &ln : runningLocals) {
        LocalConfig *r = c.findInstance(name)->findLocal(ln);
        if (r == nullptr) continue;
        auto d = std::find_if(locals.begin(), locals.end(), [&](const LocalParam &l) { return l.name == ln; });
        // The test for a missing entry has to come first, because the others read through d. A
        // running network with throughDaemon set is always removed. If the document names the
        // network, its record stays in locals and is added afresh below.
        if (d == locals.end() || r->throughDaemon || r->service != d->service || r->network != d->network ||
            r->cost != d->cost) {
            if (zinq_status s = qzrd::removeLocal(c, name.c_str(), ln.c_str()); s != ZINQ_OK) return s;
            continue;
        }
        // Both lists are copied before the first call, because removing a subject changes the
        // lists that r points to.
        std::vector<qzrd::LocalImport> imports = r->imports;
        std::vector<std::string> exports = r->exports;
        for (const auto &i : imports) {
            bool same = std::any_of(d->imports.begin(), d->imports.end(), [&](const qzrd::LocalImport &o) {
                return o.subject == i.subject && o.weight == i.weight;
            });
            // Three cases: same subject and weight is struck from the document's list, a subject
            // the document lacks is removed, and a subject with another weight is left in both.
            // Running weight 10 against 20 in the document thus goes to the adding loop, which
            // passes 20.
            bool named = std::any_of(d->imports.begin(), d->imports.end(),
                                     [&](const qzrd::LocalImport &o) { return o.subject == i.subject; });
            if (same) {
                std::erase_if(d->imports, [&](const qzrd::LocalImport &o) { return o.subject == i.subject; });
            } else if (!named) {
                zinq_status s = qzrd::removeLocalSubject(c, name.c_str(), ln.c_str(), i.subject.c_str(),
                                                         ZINQ_TRUE, error, size);
                if (s != ZINQ_OK) return s;
            }
        }
        // Only new subjects and those with a changed weight are left at this point.
        for (const auto &i : d->imports) {
            zinq_status s = qzrd::addLocalImportSubject(c, name.c_str(), ln.c_str(), i.subject.c_str(),
                                                        i.weight, error, size);
            if (s != ZINQ_OK) return s;
        }
        for (const auto &x : exports) {
            if (std::find(d->exports.begin(), d->exports.end(), x) != d->exports.end()) {
                // Erasing from the document's list is allowed here because the loop walks the copy
                // of the running exports.
                std::erase(d->exports, x);
                continue;
            }
            zinq_status s = qzrd::removeLocalSubject(c, name.c_str(), ln.c_str(), x.c_str(), ZINQ_FALSE,
                                                     error, size);
            if (s != ZINQ_OK) return s;
        }
        for (const auto &x : d->exports) {
            zinq_status s = qzrd::addLocalExportSubject(c, name.c_str(), ln.c_str(), x.c_str(), error, size);
            if (s != ZINQ_OK) return s;
        }
        // This network is fully reconciled, so its record must go or the last loop would add the
        // network a second time. d is still valid, as locals itself has not changed since the
        // search.
        locals.erase(d);
    }
    for (const LocalParam &l : locals) {
        zinq_status s = qzrd::addLocal(c, name.c_str(), l.name.c_str(), l.service ? l.service->c_str() : nullptr,
                                       l.network ? l.network->c_str() : nullptr, 0, l.cost, error, size);
        // The subject calls name the local network, so they run only after addLocal succeeded.
        // Both loops stop at the first failure, and the single test after them returns it.
        for (size_t i = 0; s == ZINQ_OK && i < l.imports.size(); ++i) {
            s = qzrd::addLocalImportSubject(c, name.c_str(), l.name.c_str(), l.imports[i].subject.c_str(),
                                            l.imports[i].weight, error, size);
        }
        for (size_t i = 0; s == ZINQ_OK && i < l.exports.size(); ++i) {
            s = qzrd::addLocalExportSubject(c, name.c_str(), l.name.c_str(), l.exports[i].c_str(), error, size);
        }
        if (s != ZINQ_OK) return s;
    }
    if (border) {
        // Fetched only now, after the neighbors and local networks have changed, so that the
        // comparison uses the rules in force at this moment.
        const qzrd::border::ExportRules *rules = qzrd::border::exportRulesOf(c);
        if (zinq_status s = applyPolicies(c, name, rules, std::move(policies), error, size); s != ZINQ_OK) return s;
    }
    // A missing attribute is passed as null, and the text is handed on without being checked here.
    // The result of this call is the result for the whole router.
    return qzrd::updateMemoryLimit(c, name.c_str(), backlog.has() ? backlog.str() : nullptr, error, size);
}

} // namespace

// Called once per export or import, so the configuration and the lock used in one run belong
// together.
qzdXmlRoutingTarget (*gQzdXmlRoutingTarget)(void) = runningRouter;

// Writes one child element per instance, holding the lock throughout so that the document shows a
// single state of the configuration.
zinq_status qzdXmlRouting_Export(xmlNodePtr element, char *error, size_t size) noexcept
{
    qzdXmlRoutingTarget t = gQzdXmlRoutingTarget();
    // Without a configuration the element stays empty and the export succeeds, whereas the import
    // fails in that case. The mutex is used only after this test.
    if (t.config == nullptr) return ZINQ_OK;
    std::lock_guard<std::recursive_mutex> lock(*t.mutex);
    for (const InstanceConfig &inst : t.config->instances) {
        // The import finds instances by name, so one without a name could not be applied again and
        // ends the export.
        if (inst.name.empty()) {
            setError(error, size, "Error in constructing XML file: empty router name.");
            return ZINQ_INVALID_ARG;
        }
        // The kind of router is carried by the element's name, which applyRouter compares with the
        // running borderLevel.
        xmlNodePtr r = xmlAddElement(element, inst.borderLevel != 0 ? "border-router" : "router");
        if (r == nullptr || !xmlSetAttr(r, "name", inst.name.c_str()) ||
            !xmlSetAttr(r, "maximum-backlog", std::to_string(inst.limitKb).c_str()))
            return ZINQ_NO_MEMORY;
        // Accept-any is kept in fields of the instance but appears in the document as a neighbor
        // without name, remote host or "encrypted".
        if (inst.acceptAny) {
            xmlNodePtr n = xmlAddElement(r, "neighbor");
            if (n == nullptr || !xmlSetAttr(n, "type", "ACCEPT-ANY") ||
                !xmlSetAttr(n, "local-port", std::to_string(ntohs(inst.anyPort)).c_str()) ||
                !xmlSetAttr(n, "cost", std::to_string(inst.anyCost).c_str()) ||
                !xmlSetAttr(n, "compressed", inst.anyCompression ? "yes" : "no"))
                return ZINQ_NO_MEMORY;
        }
        for (const LocalConfig &l : inst.locals) {
            if (zinq_status s = exportLocal(r, l); s != ZINQ_OK) return s;
        }
        for (const NeighborConfig &n : inst.neighbors) {
            if (zinq_status s = exportNeighbor(r, n); s != ZINQ_OK) return s;
        }
        if (inst.borderLevel != 0) {
            // With no rule set, a border router is exported without "policy" elements.
            if (const qzrd::border::ExportRules *rules = qzrd::border::exportRulesOf(*t.config); rules != nullptr) {
                if (zinq_status s = exportPolicies(r, inst, *rules); s != ZINQ_OK) return s;
            }
        }
    }
    return ZINQ_OK;
}

// Checks the set of routers as a whole, removes the instances not named, then applies each element
// in document order.
zinq_status qzdXmlRouting_Import(xmlDocPtr doc, xmlNodePtr element, char *error, size_t size) noexcept
{
    qzdXmlRoutingTarget t = gQzdXmlRoutingTarget();
    if (t.config == nullptr) {
        setError(error, size, "The router is not running.");
        return ZINQ_NOT_INITIALIZED;
    }
    // The first pass reads only the document, so it runs before the lock is taken. Unique names
    // ensure that no element is applied over the result of an earlier one.
    std::vector<std::string> names;
    bool borderElement = false;
    for (xmlNodePtr n = element->children; n != nullptr; n = n->next) {
        const bool border = xmlIsElement(n, "border-router");
        if (!border && !xmlIsElement(n, "router")) continue;
        borderElement = borderElement || border;
        std::string name = XmlAttr(n, "name").str();
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            setError(error, size, "Router name '%s' is not unique.", name.c_str());
            return ZINQ_ALREADY_EXISTS;
        }
        names.push_back(name);
    }
    std::lock_guard<std::recursive_mutex> lock(*t.mutex);
    RoutingConfig &c = *t.config;
    // names counts both kinds of router, so a border router next to a plain one is refused as well
    // as two border routers.
    if (borderElement && names.size() > 1) {
        setError(error, size, "Border router has to be configured as the only router instance!");
        return ZINQ_INVALID_ARG;
    }
    const bool borderRuns = qzrd::border::borderInstanceOf(c) != nullptr;
    // A document with no "border-router" element, even one with no routers at all, is refused
    // while a border router runs. One that names it differently passes here and is refused in
    // applyRouter.
    if (!borderElement && borderRuns) {
        setError(error, size, "Border router may not be removed!");
        return ZINQ_INVALID_ARG;
    }
    // A running border router stays; the instances a new one replaces go first.
    if (!borderRuns) {
        // The names are gathered first because removeInstance changes the list of instances being
        // walked.
        std::vector<std::string> gone;
        for (const InstanceConfig &inst : c.instances) {
            if (std::find(names.begin(), names.end(), inst.name) == names.end()) gone.push_back(inst.name);
        }
        for (const std::string &name : gone) {
            if (zinq_status s = qzrd::removeInstance(c, name.c_str()); s != ZINQ_OK) {
                setError(error, size, "Router '%s' could not be removed.", name.c_str());
                return s;
            }
        }
    }
    for (xmlNodePtr n = element->children; n != nullptr; n = n->next) {
        if (!xmlIsElement(n, "router") && !xmlIsElement(n, "border-router")) continue;
        if (zinq_status s = applyRouter(c, doc, n, error, size); s != ZINQ_OK) return s;
    }
    return ZINQ_OK;
}

// The four nulls are the secure and certificate handlers, which this part does not have. The two
// flags ask for the routing element and not the secure one.
const qzdXmlPartsRec kQzdXmlRoutingPart = {qzdXmlRouting_Export, qzdXmlRouting_Import, nullptr,
                                           nullptr, nullptr, nullptr, true, false};
