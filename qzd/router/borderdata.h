// The border data path: data and inbox traffic that a zone's routers put into one of this
// router's internal instances, carried on into the other zones whose border routers (BRs) asked
// for it, addressed to those BRs by the slot tokens of each zone's data subject; and the reply
// subjects of such traffic rewritten on the way, so that a reply finds its way back through the
// same BRs ("_INBOX.1.BROUTED.<n>.<zone>..." names the zone a reply goes back to).
//
// The text functions are pure; the rest runs under the routing mutex. Which BRs take a message
// is asked of the border subscriptions and zone tables through DataInterest; where the messages
// go is a table of DataSinks (the router's own, or a test's).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

namespace qzrd {

struct BorderRec;
struct BorderRouterRec;
struct Instance;
struct ZoneRec;

namespace border {

// ---- reply subjects ----

// The zone name of "_INBOX.<x>.BROUTED.<n>.<n tokens>.<rest>": *zone and its token count n, or 0
// (no name) when token 4 is not a decimal count above 0 or the name leaves no token after it.
int broutedZoneName(const std::string &subject, std::string *zone);

enum class InboxRewrite {
    Unchanged, // no inbox with a third token, or a result that is no subject: left as it was
    Rewritten, // *out holds the new value
    Invalid,   // an inbox neither ROUTED nor BROUTED: left as it was (the caller logs it)
};
// The reply subject `value` of a message entering zone `zone` from `sourceZone`. A routed inbox
// is wrapped so that it leads back through border routing to the source zone: first, when
// `nextHop` (the BR of the zone that reaches the source zone, "" none) is given, to that BR's
// internal network. A BROUTED inbox loses its BROUTED part in the zone it names.
InboxRewrite rewriteInbox(const std::string &value, const std::string &zone, const std::string &nextHop,
                          const std::string &sourceZone, std::string *out);
// A BROUTED inbox for `zone` ("_INBOX.<x>.BROUTED.<n>.<zone>.<rest>", more than five tokens)
// becomes "_INBOX.1.<rest>"; false for anything else.
bool unwrapBrouted(const std::string &value, const std::string &zone, std::string *out);
// "_INBOX.<x>.BROUTED....": a reply on its way back through border routing.
bool isBroutedInbox(const std::string &subject);
// Whether a message of the data path on `subject` must go no further because the subject leads to
// a protocol inbox (wrapsProtocolInbox): counted, and the first one logged.
bool dropsProtocolSubject(BorderRec &b, const std::string &subject);
// Whether a text parses as a subject (the wire form's 255-byte bound included).
bool isSubject(const std::string &text);

// ---- data subjects ----

// "_QZRD.BD.1" and one token per slot: "0" for each in the send subject; "*" for each in the
// pattern but the own slot's, "1".
std::string dataSendSubject(zinq_u32 slots);
std::string dataPattern(zinq_u32 slots, zinq_u8 ownSlot);
// Slot n's token (character 9 + 2n) set to "1" or back to "0" in place; false when the subject
// has no such token.
bool setSlotToken(std::string *subject, zinq_u8 slot, bool on);

// ---- what the border subscriptions and zone tables answer ----

// Filled in by the parts that keep the border subscription entries and the zone routing tables;
// the default answers "none" to everything, so that nothing crosses a zone boundary.
struct DataInterest {
    void *context;
    // Whether any border subscription entry's subject matches `subject`.
    bool (*anyEntry)(void *context, const std::string &subject);
    // The peer BR records that asked this router for `sourceZone`'s data on a subject that
    // matches `subject` (appended to *out).
    void (*subscribers)(void *context, const std::string &subject, const std::string &sourceZone,
                        std::vector<BorderRouterRec *> *out);
    // This router's own BR records of the zones in which it is the best importer of that data.
    void (*importers)(void *context, const std::string &subject, const std::string &sourceZone,
                      std::vector<BorderRouterRec *> *out);
    // Whether `zone`'s routing table has a route for `sourceZone` covering `subject` that goes
    // through the BR `through`.
    bool (*routeUsesBR)(void *context, const ZoneRec &zone, const std::string &sourceZone,
                        const std::string &subject, const BorderRouterRec &through);
    // The BR name of `zone` through which the zone reaches `sourceZone`; "" when none is known.
    std::string (*nextHop)(void *context, const ZoneRec &zone, const std::string &sourceZone);
};
extern const DataInterest kNoDataInterest;

// Per zone: the data decision of the last generation it was asked for, and while one message is
// placed, its marks and the slots set in its send subject.
struct ZoneData {
    zinq_u64 generation = 0;
    bool takes = false;
    int marks = 0;                 // kMarkOwnRouters | kMarkOtherBrs
    std::set<zinq_u8> markedSlots; // slot tokens set to "1"
};
inline constexpr int kMarkOwnRouters = 1;
inline constexpr int kMarkOtherBrs = 2;

// In the border record.
struct BorderData {
    zinq_u64 generation = 0; // one more per data message placed
    DataInterest interest = kNoDataInterest;
};

// Where the data path hands its messages (data view; the callee copies what it keeps).
struct DataSinks {
    void *context;
    // Routed as data received on the internal network of `instance` (a zone's internal instance).
    void (*route)(void *context, ZoneRec &zone, const std::string &instance, zinqMsg m);
    // Inbox traffic that now travels inside `zone`, on `subject` (its first instance current).
    void (*inbox)(void *context, ZoneRec &zone, const std::string &subject, zinqMsg m);
};

// The message-level rewrites (envelope view): the field left as it was when it is missing or
// the result is no subject; "invalid inbox for border rewrite: %s." logged for an inbox that can
// not be rewritten. The status of a failed update.
zinq_status rewriteInboxForZone(const BorderRec &b, zinqMsg envelope, const char *field, bool stringField,
                                const ZoneRec &zone, const std::string &sourceZone);
zinq_status unwrapBroutedInbox(zinqMsg envelope, const char *field, const ZoneRec &zone);

// Data (or BROUTED inbox traffic) that the internal instance `instance` of zone `z` took from
// its zone, on `subject` (data view; the caller keeps it).
void forwardBorderData(BorderRec &b, ZoneRec *z, const std::string &instance, const std::string &subject,
                       zinqMsg m, const DataSinks &sinks);
// A message into zone `zb`: rewritten for it when asked, then to the inbox sink, or routed
// through every internal instance of the zone but `skip`.
void sendDataToZone(BorderRec &b, ZoneRec &zb, std::string subject, zinqMsg m, const std::string &skip,
                    bool rewrite, const std::string &source, bool inbox, bool log, const DataSinks &sinks);

} // namespace border

// The border data path of the running router, for a message that `inst` took from its zone;
// inbox traffic that enters a zone goes to `protocol` (the border protocol's receive side).
void _qzrdBorder_ForwardData(Instance &inst, const std::string &subject, zinqMsg m,
                             void (*protocol)(Instance &, zinqMsg));

} // namespace qzrd
