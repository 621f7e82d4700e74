// Border routing: a routing daemon whose one instance has border level 1 joins zones. Every
// neighbor connection and local network of that instance is a zone interface; per interface an
// internal router instance takes part in the zone behind it as an ordinary router, under the
// border instance's router name and its own table name ("f:F:I"), with an internal local
// network of its own in row 1 whose lname is the border router's name in that zone. The
// internal instances of one zone are tied into one zone record.
//
// Everything here runs under the routing mutex (gRouter->mutex), inside the brackets of the
// router code that calls it; border routing has no thread of its own. The border record is
// gRouter->border; gBorderIsPresent says it exists.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qzd/router/borderdata.h"
#include "qzd/router/borderdr.h"
#include "qzd/router/borderinterest.h"
#include "qzd/router/bordernames.h"
#include "qzd/router/borderpaths.h"
#include "qzd/router/borderrules.h"
#include "qzd/router/bordersubs.h"
#include "qzd/router/borderproto.h"
#include "qzd/router/bordersweep.h"
#include "zinq/status.h"
#include "zinq/types.h"

namespace qzrd {

struct Instance;
struct Hello;
struct Identity;
struct LocalConfig;

struct ZoneRec;

// A border router (BR) of a zone as this router knows it: a peer, or this router itself.
struct BorderRouterRec {
    ZoneRec *zone = nullptr; // borrowed: the zone outlives its records
    std::string name;        // "i:/" and its interface id
    std::string guidText;    // "" until identified
    border::Guid guid;
    zinq_u32 priority = 10;
    bool claimsDr = false;
    std::string claimedZone;
    // Connection ids and sequence numbers both ways (our connection id from the border
    // record's counter).
    border::PeerOrder order;
    zinq_u8 slot = border::kNoSlot, assignedSlot = border::kNoSlot;
    bool down = false;
    double downAt = 0;          // its down timer (monotonic seconds); 0 off
    bool sortsAfterUs = false;  // its name sorts after our own BR name in the zone
    // The zone's routing shows it; and it was heard and its zone's DR checked since. While its
    // zone is young, a BR shown but not yet checked may be the zone's importer already: this
    // router begins no import into the zone beside it (joinsImport).
    bool routed = false;
    bool checked = false;
    border::Preference pref;
    border::PeerPaths paths;
    border::PeerSubscriptions subs;
};

struct ZoneRec {
    std::string name;
    std::string localKey;      // "l:" and the name
    std::string interfaceId;
    std::string interfaceName; // F
    std::string descriptive;   // "F:I"
    std::string guidText;      // the zone's own GUID here
    // The table names of its internal instances; the first is the one it was made for.
    std::vector<std::string> instances;
    BorderRouterRec *own = nullptr; // owned by the border record
    BorderRouterRec *dr = nullptr;  // the elected DR; none before the first check
    // Its peer BRs by name (discovered, or back after a down) and, once identified, by GUID
    // text; both borrowed from the border record.
    std::map<std::string, BorderRouterRec *> byName, byGuid;
    // The own BR names of this process's other internal instances that its routing reaches.
    std::set<std::string> ownSeen;
    zinq_u32 appliedSlots = 1, slots = 1;
    // The data subjects: the send subject and the pattern this router is subscribed to (its
    // own slot token "1"), one token per applied slot.
    std::string sendSubject = "_QZRD.BD.1.0", pattern = "_QZRD.BD.1.*";
    bool subscribed = false;
    border::ZoneData data; // the data path's decision and marks
    border::DrSchedule drCheck;
    double saluteAt = 0; // the next hello to every BR (monotonic seconds)
    // Until then (monotonic seconds; 0 no longer) the zone is young: it came up, here, a moment
    // ago (at bornAt), and does not know yet whether one of its other BRs imports what this
    // router could. A BR heard coming up meanwhile, or a new name for the zone, keeps it young
    // for another BR-down time, until at most three BR-down times after the zone came up.
    double bornAt = 0;
    double youngUntil = 0;
    bool youngAt(double now) const { return youngUntil != 0 && now < youngUntil; }
    bool goingDown = false;
    border::ZonePaths paths;
    border::ZoneInterestState interest;
};

// A message the zone's routers put into an internal instance's internal local network, waiting
// for the end of the routing step that brought it.
struct BorderQueued {
    std::string instance; // table name of the internal instance
    zinqMsg message = nullptr; // owned
};

struct BorderRec {
    std::string instance; // the configured (border) instance's name
    bool started = false;
    zinq_u32 startClock = 0; // daemon clock second at initialisation
    zinq_u64 connectionCounter = 1;
    // Interface name to the table name of its internal instance.
    std::map<std::string, std::string> interfaces;
    // Table name of an internal instance to its zone, and to its own BR name.
    std::map<std::string, ZoneRec *> zoneOf;
    std::map<std::string, std::string> ownBrNameOf;
    // Own BR name to the table name of the internal instance.
    std::map<std::string, std::string> ownBrNames;
    std::map<std::string, ZoneRec *> zonesByGuid; // live zones only
    std::map<std::string, ZoneRec *> zonesByName;
    std::set<std::string> ownGuids; // every GUID this process made for a zone
    // The zone records alive (a zone that went down is freed at once: nothing else holds it,
    // so reconnecting neighbors cannot grow the process).
    std::vector<std::unique_ptr<ZoneRec>> zones;
    std::vector<std::unique_ptr<BorderRouterRec>> brs;
    // Test-only factor of the border timers (ZINQ_QZRD_BORDER_TIME_SCALE); 1 in service.
    double timeScale = 1;
    // Tests only: until then (monotonic seconds) no border protocol message is taken.
    double deafUntil = 0;
    zinq_u32 pendingChecks = 0; // zones whose DR check is pending; they hold the sweeps
    border::BorderSweeps sweeps;
    // The consistency check's timer (monotonic seconds).
    border::ConsistencySchedule consistency;
    border::RelayedFloods relayed;
    zinq_u64 floodsDropped = 0; // floods at the hop limit
    // Internal traffic queued during a routing step, worked off before the step lets go of the
    // routing mutex; bounded (the oldest dropped first).
    std::deque<BorderQueued> queue;
    bool working = false;
    zinq_u64 queueDrops = 0;
    // Messages a data path brought for a protocol subject (a client's forgery): dropped, the
    // first one logged.
    zinq_u64 protocolDrops = 0;
    border::ExportRules exportRules;
    border::BorderData data; // the data path's generation and what it asks of the subscriptions
    border::PathTables paths;
    border::BorderSubscriptions subs;
};

extern bool gBorderIsPresent;

// Made by addInstance for an instance of border level 1 (routing mutex held).
void _qzrdBorder_Init(Instance &border);
// After the store's replay, or at once for an instance defined at run time.
void _qzrdBorder_Start();
// Takes every live zone down and frees the border record; clears gBorderIsPresent.
void _qzrdBorder_Destroy();

// The border timers of every zone (hellos, BR liveness, DR checks, consistency) and of the
// sweeps; the earliest of them, or `next` (monotonic seconds).
void _qzrdBorder_Timers(double now);
double _qzrdBorder_NextDeadline(double next);
// A message that routing delivers into an internal instance's internal local network (a copy
// is queued); the queue is worked off by _qzrdBorder_WorkQueue at the end of the routing step.
void _qzrdBorder_Deliver(Instance &inst, zinqMsg message);
void _qzrdBorder_WorkQueue();
// The routes of an instance changed: the zones' consistency check (with the discovery of BRs)
// is requested.
void _qzrdBorder_CheckZoneConsistency();

// The identity flood of an internal instance carries its zone's GUID. Another internal
// instance that hears it through a zone hears its own names from this very process, which is no
// name conflict: the check says whether the flood carries one of the GUIDs this process made.
void _qzrdBorder_AddIdentity(const Instance &inst, Identity &id);
bool _qzrdBorder_CheckIdentity(const Identity &id);

// Whether the instance is the configured border instance; whether it is an internal one.
bool _qzrdBorder_IsBorderInstance(const Instance &inst);
bool _qzrdBorder_IsZoneInstance(const Instance &inst);
// Whether the router sends hellos on the row: not on an internal instance's internal network,
// not on a border instance's row whose neighbor is now an interface.
bool _qzrdBorder_SendsHello(const Instance &inst, int row);

// A neighbor row of the border instance said its first hello: its interface is made (an older
// one of that name goes), the connection moves to the internal instance's row 2, which comes
// up there.
void _qzrdBorder_HandleNeighborConnect(Instance &border, int row, const Hello &h);
// The neighbor's link went down in its internal instance, or the neighbor was removed: 1 when
// an interface of that name existed (its zone went down), else 0.
int _qzrdBorder_HandleNeighborDisconnect(const std::string &name);
// A local network defined on the border instance: made in a new internal instance as its
// row 2. ZINQ_ALREADY_EXISTS when the name is already an interface.
zinq_status _qzrdBorder_HandleNewLocal(LocalConfig &lc);
int _qzrdBorder_RemoveLocal(const std::string &name);
// The internal instance of a border local network, or none.
Instance *_qzrdBorder_LocalInstance(const std::string &name);

} // namespace qzrd
