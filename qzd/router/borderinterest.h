// A zone's own interest in data from other zones, and what the zone is offered of it.
//
// Interest: the zone's internal instances say which subjects their zone wants from behind this
// border router, by the listen advisories they put into their internal local networks and by
// the "lsub"/"lcan" that one instance sends another (relayed between them). Every instance and
// kind is one holder of a subject; the zone's interest in the subject stands while it has a
// holder, and only its first holder and its last one change the border subscriptions. The zone's
// border inbox subject is its interest too, from the moment the zone is made.
//
// Offer: a subject that another zone sources and this router imports best into the zone is put
// on the export list of the zone's internal local network (the zone's routers then see the
// border router as a source of it), and taken off again when that no longer holds.
//
// The unicast next hops: per zone, the border router of that zone through which replies to
// another zone go (learnt from who asked for that zone's border inbox subject).
//
// Everything runs under the routing mutex.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "zinq/msg.h"
#include "zinq/status.h"

namespace qzrd {
struct BorderRec;
struct ZoneRec;
struct Instance;
struct ProtocolMessage;
} // namespace qzrd

namespace qzrd::border {

struct BorderSubscriptionRec;

// Subjects (with their holders) that one zone's instances can make this router hold.
inline constexpr size_t kMaxLocalInterestPerZone = 100000;

// A zone's part. In every ZoneRec.
struct ZoneInterestState {
    // Subject to the holders of the zone's interest in it ("<instance>/listen", "<instance>/lsub").
    std::map<std::string, std::set<std::string>> holders;
    size_t held = 0;
    bool boundLogged = false;
    // Zone name to the name of this zone's border router through which unicasts to it go.
    std::map<std::string, std::string> unicastNextHop;
};

// "_QZRD.BD.1..." with a slot token at least: the zones' own data subjects.
bool borderDataSubject(const std::string &subject);
// "_INBOX.1.BROUTED.<n>.<zone>.>": the subject under which replies into the zone travel.
std::string zoneInboxSubject(const std::string &zoneName);

// One holder's interest in `subject` starts or stops. The border subscriptions see the first
// holder come and the last one go (a check of the entry is scheduled); true then.
bool noteLocalInterest(BorderRec &bd, ZoneRec *z, const std::string &holder, bool add, const std::string &subject);
// The zone's interest in its border inbox subject (value 1), without a check.
void setZoneInboxInterest(BorderRec &bd, ZoneRec *z, bool add);
// Around a change of the zone's name (and so of its local key): the zone's interest leaves the
// entries under the old key and comes back under the new one.
void withdrawZoneInterest(BorderRec &bd, ZoneRec *z);
void restoreZoneInterest(BorderRec &bd, ZoneRec *z);

// The last part of a border inbox subject's check: the zone it names is reached, from each of
// our zones that a peer asked it for, through the first live such peer of that zone.
void updateUnicastNextHops(BorderRec &bd, const BorderSubscriptionRec &e);
// The BR of zone `z` through which unicasts to zone `zone` go; "" none.
std::string unicastNextHop(const ZoneRec &z, const std::string &zone);

// Whether the zone is to be offered `subject` from this router: some source zone registered
// exactly under it reaches the zone through this router best. Nothing for "_INBOX" subjects
// (*decided false). A subject not `offered` yet waits while the zone waits for its BRs
// (waitsForPeers).
bool zoneExportWanted(BorderRec &bd, ZoneRec *y, const std::string &subject, bool offered, bool *decided);

} // namespace qzrd::border

namespace qzrd {

// The export list (or the import list, weight 10) of the internal local network of `inst`
// (row 1) takes `subject` or lets it go. Neither the store nor the configuration log sees it.
// ZINQ_OK also when nothing changed.
zinq_status _qzrdBorder_SetZoneNetworkSubject(Instance &inst, const std::string &subject, bool import, bool remove);
// The zone's offer of `subject` brought in line with its routing table.
void _qzrdBorder_UpdateZoneExport(ZoneRec *z, const std::string &subject);
// Every zone's offers: those the table no longer names go, the table's are decided again.
void _qzrdBorder_RefreshExports();
// What a zone is made with: its internal local network imports everything and offers the
// zone's data subjects; its border inbox interest.
void _qzrdBorder_ZoneMade(ZoneRec *z);
// A queued listen advisory of an internal instance (`start` or stop).
void _qzrdBorder_HandleListenAdvisory(Instance &inst, zinqMsg m, bool start);
// A relayed "lsub"/"lcan" of instance `a`, heard by the zone's instance `j`.
void _qzrdBorder_NoteRelayedSubscription(Instance &a, Instance &j, const ProtocolMessage &pm);

} // namespace qzrd
