// Zone routing tables: per zone this border router serves (and per peer BR, for what that peer
// told us), for each subject and each source zone the routes through which the subject can be
// reached, best first. Name paths are installed here by their check, which also carries a path
// from the zone it arrived in into the other zones that the export rules open for its subject.
// The best route of each (zone, source, subject) is announced to the zone's other BRs.
//
// The subscription check and the border data path read the tables through the queries at the
// end. Routing mutex held throughout.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qzd/router/borderpaths.h"

namespace qzrd::border {

// Ranks a new route (information, peer, causing subject) against an existing one: negative puts
// it before, positive after, 0 is the same route.
int compareRoutes(const RouteEntry &existing, const PathInfo *info, const BorderRouterRec *peer,
                  const std::string &dueTo);
// Into a zone's table (`zone` set) or a peer's own (`zone` none). True when the head of the
// route's (source, subject) chain changed. `rule` is the export rule's subject of a propagated
// route; `exportFlag` runs the zone's export decision for a new head.
bool insertRoute(BorderRec &bd, RouteTable &t, ZoneRec *zone, BorderRouterRec *peer, PathInfo *info,
                 const std::string &dueTo, const std::string *rule, bool exportFlag, int code);
bool removeRoute(BorderRec &bd, RouteTable &t, ZoneRec *zone, BorderRouterRec *peer, PathInfo *info,
                 const std::string &dueTo, bool exportFlag);
// Frees every route (a table whose zone or peer goes away).
void clearRouteTable(BorderRec &bd, RouteTable &t);

// The per-item check of the name path sweeps.
void checkNamePath(BorderRec &bd, PathEntry *e);

// The internal instance (its table name) of a border interface, also by the part after the
// first "/"; "" when there is none.
std::string findBorderLocal(const BorderRec &bd, const std::string &name);

// "1: Routing Table for zone %s:" and a line per subject and source, then one per zone that
// replies from this zone reach through one of its BRs ("1: In zone %s local unicasts ...").
std::vector<std::string> displayZoneRoutingTable(const ZoneRec &z);

// ---- queries ----

struct BestRoute {
    std::string source;  // the source zone
    std::string pattern; // the subject the route is registered under
    BorderRouterRec *peer = nullptr;
    zinq_u32 hops = 0, priority = 0;
    const PathInfo *info = nullptr;
};
// The sources whose registered pattern covers `subject`, each with its best route (per source
// the best over the patterns).
std::vector<BestRoute> sourcesCovering(const RouteTable &t, const std::string &subject);
// The sources registered exactly under `subject`, each with its best route.
std::vector<BestRoute> sourcesAt(const RouteTable &t, const std::string &subject);
// A peer's own table: the best route of `source` for `subject` (a pattern covering it).
std::optional<BestRoute> peerBestRoute(const BorderRouterRec &peer, const std::string &source,
                                       const std::string &subject);
// Whether a best route of `source` whose pattern covers `subject` goes through the peer.
bool routeUsesBR(const RouteTable &t, const std::string &source, const std::string &subject,
                 const BorderRouterRec *peer);

} // namespace qzrd::border
