// Border routing's intake of internal traffic and of link records: where a message that a zone's
// routers put into an internal local network goes, by its subject; and how link records that
// cross between a zone and this process's internal instances are renamed, so that the
// instances, which all speak under the border instance's router name, stay apart. The pure
// parts (classification and renaming) take names only; the hooks below run under the routing
// mutex.
#pragma once

#include <string>
#include <vector>

#include "zinq/msg.h"

namespace qzrd {

struct Instance;
struct Links;

namespace border {

// Where a queued message goes.
enum class QueuedTarget {
    None,           // not dispatched (released without a word)
    Invalid,        // a subject that is no subject (empty token): logged, released
    BorderProtocol, // "_INBOX....": border protocol and transit traffic
    RelayProtocol,  // "_QZ.QZRD.P", "_QZRD.P": to the zone's other internal instances
    ListenStart,    // "_QZ.INFO.SYSTEM.LISTEN.START.<subject>": the zone's local interest
    ListenStop,     // "_QZ.INFO.SYSTEM.LISTEN.STOP.<subject>"
    BorderData,     // any other subject: the border data path
};
QueuedTarget queuedTarget(const std::string &subject);
const char *queuedTargetName(QueuedTarget t);

// Router protocol kinds that the zone's other internal instances take as if heard on their own
// internal network ("links", "psrc", "tlst", "sreq", "f_..."); "lsub"/"lcan" go their own way;
// every other kind (hellos among them) stays with its sender.
enum class RelayKind { None, AsHeard, Subscription };
RelayKind relayKind(const std::string &rtype);

// "sub0" (the subject of a message that a router older than 7.3 reads one subject at a time)
// leaves the message (data view) and becomes its subject: *subject is its text, "" when it had
// none (or one that is no subject, which is dropped all the same).
zinq_status takeSub0(zinqMsg m, std::string *subject);

// This process's internal instances as the renaming of link records sees them.
struct InstanceNames {
    std::string table; // "f:F:I", its node name inside this process
    std::string ownBr; // "i:/br:...", its name in its zone
    std::string iface; // F
};
struct LinkView {
    std::string router; // I: the router name every internal instance speaks under
    std::string self;   // table name of the instance at work (J)
    std::string first;  // table name of the first instance of J's zone
    std::vector<InstanceNames> instances;
};
// A record J sends: its ends as the zone must see them (renamed in place).
void translateOutgoingLink(const LinkView &v, std::string *start, std::string *end);
// A record J received (renamed in place); false when J leaves it to another instance of its zone.
bool translateIncomingLink(const LinkView &v, std::string *start, std::string *end);
// A received record that names one of this process's table names other than as this process
// sends them (always to or from one of its own BR names): a forgery, refused before renaming.
bool forgedTableName(const LinkView &v, const std::string &start, const std::string &end);

} // namespace border

// The records of a "links" message an internal instance received, renamed; those it is not to
// process are taken out.
void _qzrdBorder_CheckIncomingLink(const Instance &inst, Links &links);
// The records of a "links" message an internal instance sends on `row`, renamed. Those that
// still name a table name (the instances' links to each other) go only to the zone's other
// instances, on the internal network (row 1).
void _qzrdBorder_CheckOutgoingLink(const Instance &inst, Links &links, int row);

// One message taken from the queue of internal traffic, with its instance: dispatched by its
// subject. `protocol` takes the inbox traffic (border protocol and transit).
void _qzrdBorder_DispatchQueued(Instance &inst, zinqMsg message, void (*protocol)(Instance &, zinqMsg));

} // namespace qzrd
