// Border routing inside: what border.cpp (zones, protocol, DR) and borderzones.cpp (zone
// consistency: merge and split of zones, the link records of the instances a zone shares) call
// of each other. Routing mutex held throughout.
#pragma once

#include <string>
#include <vector>

#include "qzd/router/border.h"

namespace qzrd {

struct LinkRecord;
struct Route;

// Debug item of the DR checks and the zone consistency check.
inline constexpr unsigned kDebugChecks = 8;
// The quiet time of the zone consistency check's timer (ConsistencySchedule), in seconds as
// documented (scaled in tests only).
inline constexpr double kConsistencyQuiet = 1;

// border.cpp
ZoneRec *createZone(Instance &j, const std::string &iface);
void zoneDown(ZoneRec *z);
void scheduleDRCheck(ZoneRec *z, int code);
void setDataSubscription(ZoneRec *z, bool on);
void discoverBorderRouters(ZoneRec *z, const std::vector<Route> &routes);
// The hello to one BR (answering its connection `answer` when not 0) or, without `only`, to every
// BR of the zone; a zone going down says that its BR leaves.
void sendBorderHello(ZoneRec *z, BorderRouterRec *only, zinq_u64 answer);

// borderzones.cpp
// The consistency check itself, when its timer lets it run.
void checkZoneConsistency();
// The interface of instance `key` of zone Z is removed: when Z has other instances, they keep
// going in zones of their own. The zone that now holds only `key`, to be taken down.
ZoneRec *separateForRemoval(ZoneRec *z, const std::string &key);

} // namespace qzrd
