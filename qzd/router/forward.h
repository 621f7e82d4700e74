// Data forwarding between the rows of a router instance: the routing fields of a forwarded
// message ("src", "hop", "osrc"), the reverse-path check, the router data prefix of subjects
// that no router of a network imports, reply subjects rewritten as routed inboxes when data
// enters a network, and the unicast routes that carry replies back hop by hop.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qzd/router/linkstate.h"
#include "zinq/msg.h"
#include "zinq/types.h"

namespace qzrd {

// The router data prefix a subject travels under on a network where no router imports it.
inline constexpr char kDataPrefix[] = "_QZ.QZRD.D.";
inline constexpr char kShortDataPrefix[] = "_QZRD.D.";

bool isProtocolSubject(const std::string &subject);
// The subject without the router data prefix; *stripped says whether it had one.
std::string stripDataPrefix(const std::string &subject, bool *stripped);

// The routing fields of a forwarded message.
struct RoutingFields {
    std::optional<std::string> src;
    std::optional<std::string> osrc;
    std::optional<zinq_u8> hop;
    std::optional<std::string> sub2; // a second subject under which the message is also wanted
};
// Reads them from a message in its whole (envelope) view; false when one has the wrong type.
bool readRoutingFields(zinqMsg whole, RoutingFields *out);
// Writes "src" (when given), "hop" and removes "osrc" (when asked) in the whole view.
zinq_status writeRoutingFields(zinqMsg whole, const std::optional<std::string> &src, zinq_u8 hop,
                               bool dropOsrc);

// The reverse-path check of data for source "src" (and "osrc") arriving on `incoming`.
struct SourceCheck {
    bool accept = false;
    std::string source; // the name the data is forwarded for ("src" afterwards)
    std::optional<std::string> other; // both sources accepted: the "osrc" kept
    bool rewrite = false; // "src"/"osrc" change on the copies sent
};
SourceCheck checkSource(const RoutingFields &f, int incoming,
                        const std::function<int(const std::string &node)> &firstHop);

// Per network name: how a reply for that network leaves this router.
struct UnicastRoute {
    int hop = -1;
    zinq_u32 cost = kInfiniteCost;
    zinq_ipaddr32 via = 0; // 0: the first hop itself delivers; else the next router's address
};
// A local row's other routers as the unicast routes need them.
struct UnicastPeer {
    zinq_ipaddr32 address = 0;
    std::vector<Route> routes; // computed with that router as root
};
std::map<std::string, UnicastRoute>
computeUnicastRoutes(const LinkState &ls, const std::function<bool(int row)> &rowIsLocal,
                     const std::function<std::vector<UnicastPeer>(int row)> &peers,
                     const std::function<zinq_u32(int row)> &rowCost);
// The network name of a node ("" for a router name).
std::string networkOfNode(const std::string &name);

// The reply subject of data entering the network `network` from origin network `origin`
// ("" when it stays as it is). `host` is this router's inbox host text on the network;
// `nextHost` gives, for a destination network, the host text of the next router on this
// network when the reply must go through another router of it ("" when none).
std::string rewriteReplySubject(const std::string &reply, const std::string &network,
                                const std::string &origin, const std::string &host,
                                const std::function<std::string(const std::string &)> &nextHost);
// A routed inbox for `network` becomes the requester's reply subject again; anything else
// stays. *routed says whether it was a routed inbox for this network.
std::string unwrapRoutedInbox(const std::string &subject, const std::string &network, bool *routed);
// The subject of a routed inbox with its host token replaced by `host`.
std::string rehostInbox(const std::string &subject, const std::string &host);

} // namespace qzrd
