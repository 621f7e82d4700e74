// Data forwarding: routing fields, the reverse-path check, reply subjects and unicast routes.
#include "qzd/router/forward.h"

#include <cstring>

#include "libqz/subject/subject.h"
#include "qzd/router/inbox.h"
#include "qzd/router/protocol.h"

namespace qzrd {

// Holds the rules a router applies to data it passes on, as functions that keep no state between
// calls. The routing fields are read from a message, checkSource compares their sources with the
// row the data came in on, and its result tells which source to write back. computeUnicastRoutes
// picks per network the way a reply takes, while the reply functions wrap, re-host or unwrap inbox
// subjects, using the parser in inbox.cpp. Route lookups come in as callbacks, so the caller
// supplies the row data.
bool isProtocolSubject(const std::string &subject)
{
    return subject == kProtocolSubject || subject == kShortProtocolSubject;
}

std::string stripDataPrefix(const std::string &subject, bool *stripped)
{
    *stripped = false;
    // The long and the short prefix are tried in turn and at most one is removed: "_QZRD.D.a.b"
    // gives a.b. A subject that is only the prefix stays whole, since nothing would be left.
    for (const char *prefix : {kDataPrefix, kShortDataPrefix}) {
        const size_t n = strlen(prefix);
        if (subject.size() > n && subject.compare(0, n, prefix) == 0) {
            *stripped = true;
            return subject.substr(n);
        }
    }
    return subject;
}

namespace {

// A string field: absent, or present with at most the longest node name. False: unusable.
bool readName(zinqMsg whole, const char *name, std::optional<std::string> *out)
{
    const char *text = nullptr;
    const zinq_status s = zinqMsg_GetStringEx(whole, name, &text, 0);
    if (s == ZINQ_NOT_FOUND) return true;
    if (s != ZINQ_OK || text == nullptr) return false;
    // Looking one character past the limit is enough to tell a name that is too long, without
    // scanning the rest.
    const size_t length = strnlen(text, kMaxNodeNameLength + 1);
    if (length == 0 || length > kMaxNodeNameLength) return false;
    *out = std::string(text, length);
    return true;
}

} // namespace

// Absent fields stay unset and are no error. On false, *out may already hold the fields read
// before the bad one, so it must not be used.
bool readRoutingFields(zinqMsg whole, RoutingFields *out)
{
    *out = RoutingFields{};
    if (!readName(whole, "src", &out->src) || !readName(whole, "osrc", &out->osrc)) return false;
    zinq_u8 hop = 0;
    const zinq_status s = zinqMsg_GetU8Ex(whole, "hop", &hop, 0);
    if (s == ZINQ_OK)
        out->hop = hop;
    else if (s != ZINQ_NOT_FOUND)
        return false;
    const zinq_u8 *wire = nullptr;
    const zinq_status t = zinqMsg_GetSubjectEx(whole, "sub2", &wire, 0);
    if (t == ZINQ_NOT_FOUND) return true;
    char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (t != ZINQ_OK || wire == nullptr || _zinqSubject_ToString(text, sizeof text, wire) == nullptr)
        return false;
    out->sub2 = text;
    return true;
}

zinq_status writeRoutingFields(zinqMsg whole, const std::optional<std::string> &src, zinq_u8 hop,
                               bool dropOsrc)
{
    auto remove = [&](const char *name) {
        // A field that is already absent counts as removed, so callers need not test for it first.
        const zinq_status s = zinqMsg_RemoveFieldEx(whole, name, 0);
        return s == ZINQ_NOT_FOUND ? ZINQ_OK : s;
    };
    zinq_status s = ZINQ_OK;
    if (src) {
        const char *held = nullptr;
        // An equal "src" is left alone. A missing, differing or wrongly typed one is removed
        // before the new one is added.
        if (zinqMsg_GetStringEx(whole, "src", &held, 0) != ZINQ_OK || held == nullptr || *src != held) {
            s = remove("src");
            if (s == ZINQ_OK) s = zinqMsg_AddStringEx(whole, "src", src->c_str(), 0);
        }
    }
    if (s == ZINQ_OK && dropOsrc) s = remove("osrc");
    // The hop count changes in place where the message has one of the right type.
    if (s == ZINQ_OK && zinqMsg_UpdateU8Ex(whole, "hop", hop, 0) != ZINQ_OK) {
        s = remove("hop");
        if (s == ZINQ_OK) s = zinqMsg_AddU8Ex(whole, "hop", hop, 0);
    }
    return s;
}

// Data is accepted when a source's first hop is the row it came in on. Take incoming 2: src via 2
// and osrc via 3 keeps src alone, src via 3 and osrc via 2 forwards for osrc, and both via 2 keeps
// both names without a rewrite. Without "src" nothing is accepted.
SourceCheck checkSource(const RoutingFields &f, int incoming,
                        const std::function<int(const std::string &node)> &firstHop)
{
    SourceCheck c;
    if (!f.src) return c;
    const bool viaSrc = firstHop(*f.src) == incoming;
    if (!f.osrc) {
        c.accept = viaSrc;
        c.source = *f.src;
        return c;
    }
    const bool viaOsrc = firstHop(*f.osrc) == incoming;
    c.rewrite = true;
    if (!viaOsrc) {
        c.accept = viaSrc;
        c.source = *f.src;
    } else if (viaSrc) {
        c.accept = true;
        c.source = *f.src;
        c.other = *f.osrc;
        c.rewrite = false;
    } else {
        c.accept = true;
        c.source = *f.osrc;
    }
    return c;
}

std::string networkOfNode(const std::string &name)
{
    // Splits at the first slash: "r1/net.a" gives net.a.
    const size_t slash = name.find('/');
    return slash == std::string::npos ? std::string() : name.substr(slash + 1);
}

std::map<std::string, UnicastRoute>
computeUnicastRoutes(const LinkState &ls, const std::function<bool(int row)> &rowIsLocal,
                     const std::function<std::vector<UnicastPeer>(int row)> &peers,
                     const std::function<zinq_u32(int row)> &rowCost)
{
    std::map<std::string, UnicastRoute> out;
    const std::vector<Route> &routes = ls.routes();
    for (int n = 1; n < ls.nodeCount() && n < static_cast<int>(routes.size()); ++n) {
        const std::string network = networkOfNode(ls.nodeName(n));
        if (network.empty()) continue;
        const Route &r = routes[static_cast<size_t>(n)];
        if (r.hop < 1) continue;
        UnicastRoute &best = out[network];
        // Strictly less, so the first of several nodes with equal cost keeps the route.
        if (r.cost < best.cost) best = UnicastRoute{r.hop, r.cost, 0};
        if (!rowIsLocal(r.hop)) continue;
        for (const UnicastPeer &p : peers(r.hop)) {
            // The peer's table may be shorter than the node list, and hop -1 marks a node the peer
            // cannot reach.
            if (static_cast<size_t>(n) >= p.routes.size() || p.routes[static_cast<size_t>(n)].hop == -1)
                continue;
            const zinq_u32 offer = addCosts(p.routes[static_cast<size_t>(n)].cost, rowCost(r.hop));
            // A tie goes to the peer. If the route over the local row costs 3 and the peer offers
            // 2 plus a row cost of 1, via becomes the peer's address.
            if (offer <= best.cost) {
                best.cost = offer;
                best.via = p.address;
            }
        }
    }
    // Looking up best created an entry even where no cost was below infinite; those still have hop
    // -1 and are dropped.
    std::erase_if(out, [](const auto &kv) { return kv.second.hop < 1; });
    return out;
}

std::string rewriteReplySubject(const std::string &reply, const std::string &network,
                                const std::string &origin, const std::string &host,
                                const std::function<std::string(const std::string &)> &nextHost)
{
    if (!isInboxOrDirect(reply)) return "";
    const size_t first = reply.find('.');
    const size_t second = reply.find('.', first + 1);
    if (second == std::string::npos) return "";
    const std::string rest = reply.substr(second + 1);
    if (rest.rfind("ROUTED.", 0) != 0) {
        // The 24 covers the fixed text, the dots and the token count, so the wrapped subject stays
        // within 254 characters.
        if (host.size() + origin.size() + reply.size() + 24 > 254) return "";
        // With host R, origin net.a and reply _INBOX.H.1 this gives
        // _INBOX.R.ROUTED.2.net.a._INBOX.H.1. The count tells the parser where the network name
        // ends.
        return "_INBOX." + host + ".ROUTED." + std::to_string(subjectTokens(origin).size()) + "." +
               origin + "." + reply;
    }
    std::string destination, requester;
    if (!parseRoutedInbox(reply, &destination, &requester)) return "";
    if (destination == network) return validReply(requester) ? requester : std::string();
    const std::string next = nextHost(destination);
    // Only the host token changes; without a next router on this network the reply comes back
    // through this one.
    return "_INBOX." + (next.empty() ? host : next) + "." + rest;
}

std::string unwrapRoutedInbox(const std::string &subject, const std::string &network, bool *routed)
{
    *routed = false;
    std::string destination, requester;
    if (!parseRoutedInbox(subject, &destination, &requester) || destination != network ||
        !validReply(requester))
        return subject;
    *routed = true;
    return requester;
}

std::string rehostInbox(const std::string &subject, const std::string &host)
{
    const size_t first = subject.find('.');
    const size_t second = first == std::string::npos ? first : subject.find('.', first + 1);
    // Fewer than two dots means there is no host token followed by more text, so the subject
    // stays.
    if (second == std::string::npos) return subject;
    return "_INBOX." + host + subject.substr(second);
}

} // namespace qzrd
