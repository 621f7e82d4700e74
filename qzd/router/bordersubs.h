// Border subscriptions: per subject, who asked this border router for its data ("bsub" from a
// peer, interest inside one of its own zones) and what this router has asked of its peers in
// turn. Subscription and cancellation messages toward a peer wait in per-peer pending sets, in
// which a subscription and a cancellation for the same zone cancel out, and go out while the
// peer's credit lasts (1024 outstanding, given back by "fcack").
//
// Everything runs under the routing mutex. The messages go out through the paths' send hook
// and the clock is the paths' clock, so a test that sets those drives this part too.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qzd/router/bordersweep.h"
#include "zinq/msg.h"
#include "zinq/types.h"

namespace qzrd {
struct BorderRec;
struct BorderRouterRec;
struct ZoneRec;
} // namespace qzrd

namespace qzrd::border {

// Subscription messages outstanding toward one peer before a "fcack".
inline constexpr zinq_u32 kSubscriptionCredit = 1024;
// Received subscription items (zone and subject) one peer can make this router hold.
inline constexpr size_t kMaxSubscriptionsPerPeer = 100000;

// Zone name (a source zone, or a zone's local key "l:<name>") to peer to value.
using ZoneInterest = std::map<std::string, std::map<BorderRouterRec *, zinq_u32>>;

enum SubscriptionDirection : int { kCancel = 0, kSubscribe = 1 };

struct BorderSubscriptionRec {
    SweepEntry sweep; // owner: this entry
    std::string subject;
    ZoneInterest received; // what peers and the zones asked of us
    ZoneInterest sent;     // what we asked (1: inside the source zone's instances; 2 or more: "bsub")
    ZoneInterest importer; // source zone to the own records of the zones we import it into
    // Per direction, per peer: the zone names whose message still has to go.
    std::map<BorderRouterRec *, std::set<std::string>> pending[2];
    std::set<std::string> instances; // internal instances (table names) we subscribed it in
    int busy = 0;
};

// A peer's part. In every BorderRouterRec.
struct PeerSubscriptions {
    std::set<BorderSubscriptionRec *> pending[2]; // entries with something pending toward it
    zinq_u32 tokensUsed = 0;
    size_t held = 0; // received items naming it
    bool boundLogged = false;
};

// What the subscriptions ask of the router around them.
struct SubscriptionHooks {
    // The subject's interest entered into (or withdrawn from) the internal local network of the
    // internal instance with this table name.
    void (*instanceInterest)(const std::string &instance, const std::string &subject, bool subscribe) = nullptr;
};

// The border record's part.
struct BorderSubscriptions {
    SubscriptionHooks hooks;
    // Subject to its entry; the order of the subjects' text.
    std::map<std::string, std::unique_ptr<BorderSubscriptionRec>> entries;
    std::set<BorderRouterRec *> sending; // peers with pending messages
    BorderSubscriptions() = default;
    BorderSubscriptions(const BorderSubscriptions &) = delete;
    BorderSubscriptions &operator=(const BorderSubscriptions &) = delete;
};

// The entry registered under exactly this subject; with `create`, a new one when there is none.
BorderSubscriptionRec *findBorderSubscription(BorderRec &bd, const std::string &subject, bool create);
// Frees the entry when it holds nothing and is not busy.
void freeSubscriptionIfUnused(BorderRec &bd, BorderSubscriptionRec *e);

// Adds, updates or removes one (zone, peer, value) item: 1 when the table changed. With `log` and
// the subject interest log item, a line for subjects not under "_INBOX".
int recordZoneInterest(BorderRec &bd, ZoneInterest &table, bool add, const std::string &zone, BorderRouterRec *peer,
                       zinq_u32 value, bool log, const std::string &subject);
bool hasZoneInterest(const ZoneInterest &table, const std::string &zone, const BorderRouterRec *peer);

// A received "bsub" or "bcan" read: its zone names and subjects. Bad items are skipped and named
// in `why`; false when nothing usable is in it.
struct ReceivedSubscriptions {
    std::vector<std::string> zones, subjects;
};
bool readSubscriptionMessage(zinqMsg data, ReceivedSubscriptions *out, std::string *why);
zinq_status buildSubscriptionMessage(bool subscribe, const std::string &zone, const std::string &subject,
                                     zinqMsg *out);
// A "bsub" (add) or "bcan" from a peer: the interest recorded, a check scheduled per subject.
void handleBorderSubscriptionMessage(BorderRec &bd, BorderRouterRec *peer, bool add, const ReceivedSubscriptions &r);

// One subscription or cancellation toward a peer on behalf of source zone `zone`. Values 0 and 1
// are local (nothing goes to the peer); above 1 the item is pending, or cancels the opposite one.
void queueSubscriptionForPeer(BorderRec &bd, BorderSubscriptionRec *e, const std::string &zone, bool subscribe,
                              BorderRouterRec *peer, zinq_u32 value);
void dropPendingSubscription(BorderRec &bd, BorderSubscriptionRec *e, SubscriptionDirection dir,
                             const std::string &zone, BorderRouterRec *peer);
// Sends the peer's pending items while its credit lasts: cancellations first.
void sendSomeSubscriptions(BorderRec &bd, BorderRouterRec *peer);
// A "fcack" with "fctp" "bsub": tokens back, the sender resumed.
void subscriptionCreditReturned(BorderRec &bd, BorderRouterRec *peer, zinq_u32 tokens);
struct BestRoute;
// The per-item check of the subscription sweeps: what the subject is requested through, from
// which peers and in which of our instances, and into which zones we import it.
void checkSubscription(BorderRec &bd, BorderSubscriptionRec *e);
// Whether another BR of zone `y` is a better importer of `subject` from the route's source.
bool findBetterImporter(BorderRec &bd, ZoneRec *y, const BestRoute &route, const std::string &subject,
                        bool exportFlag);
// Whether this router, not yet importing `subject` from `source` into zone `y`, must wait before
// it begins: `y` is young and a BR its routing shows has not been heard and checked yet, or has
// not told us its own route from the source (after a restart, the BR that has been importing all
// along, whose paths come under the zone's agreed name only after the check). An importer never
// stops for this.
bool waitsForPeers(BorderRec &bd, ZoneRec *y, const std::string &source, const std::string &subject,
                   bool exportFlag);
// Brings `state` to `wanted` (emptied); with `messages`, subscriptions and cancellations toward
// the peers and the instance subscriptions follow.
void applySubscriptionState(BorderRec &bd, ZoneInterest &state, ZoneInterest &wanted, BorderSubscriptionRec *e,
                            bool messages);

// The data path's questions, answered from the entries.
bool anyEntryMatching(const BorderRec &bd, const std::string &subject);
void subscribersOf(const BorderRec &bd, const std::string &subject, const std::string &sourceZone,
                   std::vector<BorderRouterRec *> *out);
void importersOf(const BorderRec &bd, const std::string &subject, const std::string &sourceZone,
                 std::vector<BorderRouterRec *> *out);

// A peer record about to be freed: nothing may name it any more.
void dropPeerSubscriptions(BorderRec &bd, BorderRouterRec *peer);

} // namespace qzrd::border
