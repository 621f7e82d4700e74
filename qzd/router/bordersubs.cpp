// Border subscriptions (bordersubs.h). Routing mutex held throughout.
#include "qzd/router/bordersubs.h"

#include <algorithm>
#include <cstring>

#include "qzd/router/border.h"
#include "qzd/router/bordertables.h"
#include "qzd/router/interest.h"
#include "qzd/router/msgptr.h"
#include "qzd/router/routerint.h"

namespace qzrd::border {

namespace {

// Debug item of the subscription check and the messages it queues.
constexpr unsigned kDebugSubscriptions = 7;

// Used to keep inbox traffic out of the interest log. The dot matters: "_INBOX.a" matches,
// "_INBOXES.a" does not.
bool underInbox(const std::string &subject)
{
    return subject == "_INBOX" || subject.rfind("_INBOX.", 0) == 0;
}

// A zone name this router takes from a peer: 1 to 255 printable bytes without blanks.
bool goodZoneName(const std::string &s)
{
    if (s.empty() || s.size() > kMaxBorderName) return false;
    for (unsigned char c : s)
        if (c <= ' ' || c >= 0x7f) return false;
    return true;
}

// A message field that is there but holds no message counts as missing; `out` is written only on
// success.
bool readListField(zinqMsg m, const char *name, zinqMsg *out)
{
    zinqMsgField f;
    if (zinqMsg_GetFieldEx(m, name, &f, 0) != ZINQ_OK || f.type != ZINQMSG_MSG || f.data.msg == nullptr) return false;
    *out = f.data.msg;
    return true;
}

// The first reason stays; later ones are dropped, so `why` names the earliest problem in a
// message.
void note(std::string *why, const char *text)
{
    if (why->empty()) *why = text;
}

// The one test for whether an entry may be freed. `busy` keeps an entry alive while
// checkSubscription works on it, even if its tables are empty for a moment, so a new table in the
// entry has to be tested here as well.
bool holdsNothing(const BorderSubscriptionRec &e)
{
    return e.received.empty() && e.sent.empty() && e.importer.empty() && e.pending[kCancel].empty() &&
           e.pending[kSubscribe].empty() && e.instances.empty() && e.busy == 0;
}

bool debugSubscriptions()
{
    return _qzd_DebugBit(kDebugSubscriptions) != 0;
}

// A border inbox subject: "_INBOX.<x>.BROUTED...".
bool broutedInbox(const std::string &subject)
{
    if (subject.rfind("_INBOX.", 0) != 0) return false;
    // 7 is the length of "_INBOX.", so this finds the dot that ends <x>. In "_INBOX.ab.BROUTED.q"
    // it is at 9, and the 8 characters from 10 are "BROUTED.". Without the last dot the piece is
    // shorter and does not match.
    const size_t second = subject.find('.', 7);
    return second != std::string::npos && subject.compare(second + 1, 8, "BROUTED.") == 0;
}

// True for another router of zone `y`. The record `y->own` is left out, as interest under it is
// that of the local zone and is tested separately.
bool peerOfZone(const ZoneRec *y, const BorderRouterRec *b)
{
    return b != nullptr && b->zone == y && b != y->own;
}

// The key is an instance name, as kept in an entry's `instances`.
ZoneRec *zoneNamed(BorderRec &bd, const std::string &table)
{
    auto it = bd.zoneOf.find(table);
    return it == bd.zoneOf.end() ? nullptr : it->second;
}

} // namespace

BorderSubscriptionRec *findBorderSubscription(BorderRec &bd, const std::string &subject, bool create)
{
    auto it = bd.subs.entries.find(subject);
    if (it != bd.subs.entries.end()) return it->second.get();
    if (!create) return nullptr;
    auto e = std::make_unique<BorderSubscriptionRec>();
    e->subject = subject;
    e->sweep.owner = e.get();
    // Taken before the move below empties `e`. The entry lives on the heap, so the pointer holds
    // until the entry is freed.
    BorderSubscriptionRec *raw = e.get();
    bd.subs.entries.emplace(subject, std::move(e));
    // New entries go to the head of the list of all entries.
    insertSweepEntryAfter(bd.sweeps, BORDER_OP_ALL_SUBSCRIPTIONS, &raw->sweep, nullptr);
    return raw;
}

// Called after each step that may have removed an entry's last content. The entry may be gone on
// return, so callers do not touch `e` again unless they hold it `busy`.
void freeSubscriptionIfUnused(BorderRec &bd, BorderSubscriptionRec *e)
{
    if (e == nullptr || !holdsNothing(*e)) return;
    // The sweep link is part of the entry, so it has to leave the list before the erase destroys
    // it.
    removeSweepEntry(bd.sweeps, BORDER_OP_ALL_SUBSCRIPTIONS, &e->sweep);
    bd.subs.entries.erase(e->subject);
}

// Returns 1 when the table changed and 0 when it did not, which is what callers use to decide on a
// new check. A known peer with another value is a change: 1 to 2 returns 1, and 2 again returns 0.
int recordZoneInterest(BorderRec &bd, ZoneInterest &table, bool add, const std::string &zone, BorderRouterRec *peer,
                       zinq_u32 value, bool log, const std::string &subject)
{
    if (add) {
        auto &peers = table[zone];
        auto [it, fresh] = peers.emplace(peer, value);
        if (!fresh && it->second == value) return 0;
        it->second = value;
    } else {
        auto z = table.find(zone);
        if (z == table.end() || z->second.erase(peer) == 0) return 0;
        // Zones without peers are not kept, so an empty table means no interest at all, as
        // holdsNothing expects.
        if (z->second.empty()) table.erase(z);
    }
    if (log && logInterest() && !underInbox(subject)) {
        const char *what = add ? "subscription" : "cancel";
        // Interest held by a zone's own record came from the local zone, other interest from a
        // border router, hence the two texts.
        if (peer != nullptr && peer->zone != nullptr && peer->zone->own == peer)
            logLine(bd.instance, "Received %s for [%s] from local zone %s.", what, subject.c_str(),
                    peer->zone->name.c_str());
        else
            logLine(bd.instance, "Received %s for [%s] from border router %s for zone %s.", what, subject.c_str(),
                    peer != nullptr ? peer->name.c_str() : "", zone.c_str());
    }
    return 1;
}

bool hasZoneInterest(const ZoneInterest &table, const std::string &zone, const BorderRouterRec *peer)
{
    auto z = table.find(zone);
    // The cast serves the lookup alone, as the keys are non-const pointers; the peer is not
    // changed.
    return z != table.end() && z->second.count(const_cast<BorderRouterRec *>(peer)) != 0;
}

bool readSubscriptionMessage(zinqMsg m, ReceivedSubscriptions *out, std::string *why)
{
    // Collected here and moved to `out` at the end, so `out` is untouched when the message is
    // refused.
    ReceivedSubscriptions r;
    zinqMsg srcl = nullptr, subl = nullptr;
    if (!readListField(m, "srcl", &srcl) || !readListField(m, "subl", &subl)) {
        note(why, "subscription without \"srcl\" and \"subl\"");
        return false;
    }
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(srcl, &count);
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsgField f;
        if (zinqMsg_GetFieldByIndex(srcl, &f, i) != ZINQ_OK || !unnamed(f) || f.type != ZINQMSG_STRING) continue;
        // The size counts the ending zero byte: "A" has size 2, and size 1 is the empty string.
        // Checking the last byte first makes the strlen below stop inside the field.
        if (f.size <= 1 || f.data.str == nullptr || f.data.str[f.size - 1] != '\0') continue;
        const std::string zone(f.data.str, f.size - 1);
        // A zero byte inside the name makes strlen shorter than the field: "A\0B" with its end has
        // size 4, strlen gives 1, not 3. Such a name would otherwise be cut wherever it is used as
        // a C string.
        if (strlen(f.data.str) != f.size - 1 || !goodZoneName(zone)) {
            note(why, "bad zone name in a subscription skipped");
            continue;
        }
        r.zones.push_back(zone);
    }
    readSubjectList(subl, &r.subjects, why, "bad subject in a subscription skipped");
    // Bad items are skipped one by one, and the message counts as long as one zone and one subject
    // remain. `why` can therefore hold a reason although the result is true.
    if (r.zones.empty() || r.subjects.empty()) return false;
    *out = std::move(r);
    return true;
}

zinq_status buildSubscriptionMessage(bool subscribe, const std::string &zone, const std::string &subject,
                                     zinqMsg *out)
{
    zinqMsg raw = nullptr;
    if (zinq_status s = zinqMsg_Create(&raw); s != ZINQ_OK) return s;
    // From here the holders free the message and both lists on every early return. Each step runs
    // only while `s` is still ZINQ_OK, so the first failure is the one returned.
    MsgPtr msg(raw);
    zinq_status s = zinqMsg_AddStringEx(raw, "rtype", subscribe ? "bsub" : "bcan", 0);
    zinqMsg srcl = nullptr, subl = nullptr;
    if (s == ZINQ_OK) s = zinqMsg_Create(&srcl);
    MsgPtr holdSrcl(srcl);
    if (s == ZINQ_OK) s = zinqMsg_Create(&subl);
    MsgPtr holdSubl(subl);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(srcl, nullptr, zone.c_str(), 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringAsSubjectEx(subl, nullptr, subject.c_str(), 0);
    if (s == ZINQ_OK) s = zinqMsg_AddMsgEx(raw, "srcl", srcl, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddMsgEx(raw, "subl", subl, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(raw, "fctk", 1, 0);
    if (s != ZINQ_OK) return s;
    *out = msg.release();
    return ZINQ_OK;
}

// Takes in every pairing of the message's zones and subjects: 2 zones and 3 subjects make up to 6
// entries in the `received` tables, each counted once in the peer's `held`. Nothing is sent on
// from here; changed subjects are scheduled for checkSubscription.
void handleBorderSubscriptionMessage(BorderRec &bd, BorderRouterRec *peer, bool add, const ReceivedSubscriptions &r)
{
    PeerSubscriptions &ps = peer->subs;
    for (const std::string &subject : r.subjects) {
        // Only a subscription makes an entry; a cancel for a subject nobody knows is passed over.
        BorderSubscriptionRec *e = findBorderSubscription(bd, subject, add);
        if (e == nullptr) continue;
        bool changed = false;
        for (const std::string &zone : r.zones) {
            // The bound applies to new pairs only, so a peer at its limit can still repeat what it
            // holds, and cancel to make room.
            if (add && !hasZoneInterest(e->received, zone, peer) && ps.held >= kMaxSubscriptionsPerPeer) {
                if (!ps.boundLogged)
                    logLine(bd.instance, "%s:%d: %s.", __FILE__, __LINE__,
                            ("border router " + peer->name + " holds the most subscriptions it may; more are dropped")
                                .c_str());
                // Keeps the log to one line for the peer until its subscription state is reset.
                ps.boundLogged = true;
                continue;
            }
            // Read before the table changes, as afterwards it could not tell a new pair from a
            // repeated one, and `held` would drift.
            const bool had = hasZoneInterest(e->received, zone, peer);
            if (recordZoneInterest(bd, e->received, add, zone, peer, 1, true, subject) != 0) {
                changed = true;
                if (add && !had) ++ps.held;
                if (!add && had) --ps.held;
            }
        }
        // A cancel that empties the entry also lands here, since the check still has to cancel
        // what was sent on. The other branch frees an entry made just above when the bound dropped
        // all its zones.
        if (changed) scheduleSubscriptionCheck(bd.sweeps, &e->sweep, 2, now(bd));
        else freeSubscriptionIfUnused(bd, e);
    }
}

// Values 0 and 1 stand for a local zone and are only logged here; the instances of that zone are
// told by applySubscriptionState. Larger values go to the border router `peer` as messages.
void queueSubscriptionForPeer(BorderRec &bd, BorderSubscriptionRec *e, const std::string &zone, bool subscribe,
                              BorderRouterRec *peer, zinq_u32 value)
{
    const std::string &subject = e->subject;
    const bool down = peer->down || peer->zone == nullptr || peer->zone->goingDown;
    // A peer that is down gets no messages. A value up to 1 goes on, just so that the cancel
    // reaches the debug log.
    if (down && value > 1) return;
    if (!down && logInterest() && !underInbox(subject)) {
        const char *what = subscribe ? "subscription" : "cancel";
        if (value == 1)
            logLine(bd.instance, "Sending %s for [%s] to local zone %s.", what, subject.c_str(),
                    peer->zone->name.c_str());
        else
            logLine(bd.instance, "Sending %s for [%s] to border router %s for zone %s.", what, subject.c_str(),
                    peer->name.c_str(), zone.c_str());
    }
    if (value <= 1) {
        if (_qzd_DebugBit(kDebugSubscriptions) && !underInbox(subject) && !(down && subscribe))
            logLine(bd.instance, "sending %s for subject %s to local zone %s.", subscribe ? "subscription" : "cancellation",
                    subject.c_str(), peer->zone != nullptr ? peer->zone->name.c_str() : zone.c_str());
        return;
    }
    if (_qzd_DebugBit(kDebugSubscriptions))
        logLine(bd.instance, "sending %s for subject %s to remote zone %s through %s.",
                subscribe ? "subscription" : "cancellation", subject.c_str(), zone.c_str(), peer->name.c_str());
    const SubscriptionDirection dir = subscribe ? kSubscribe : kCancel;
    const SubscriptionDirection opposite = subscribe ? kCancel : kSubscribe;
    // The opposite message is still waiting for credit, so the peer has not seen it, and the two
    // cancel out. A subscription for a zone that is withdrawn before it was sent costs no message
    // at all.
    if (auto it = e->pending[opposite].find(peer); it != e->pending[opposite].end() && it->second.count(zone) != 0) {
        dropPendingSubscription(bd, e, opposite, zone, peer);
        return;
    }
    // Three indexes are kept in step: the entry's zones by peer, the peer's entries, and the set
    // of peers with something to send. dropPendingSubscription takes them apart again.
    e->pending[dir][peer].insert(zone);
    peer->subs.pending[dir].insert(e);
    bd.subs.sending.insert(peer);
    // Goes out at once if the peer has credit; otherwise it waits for subscriptionCreditReturned.
    sendSomeSubscriptions(bd, peer);
}

void dropPendingSubscription(BorderRec &bd, BorderSubscriptionRec *e, SubscriptionDirection dir,
                             const std::string &zone, BorderRouterRec *peer)
{
    auto it = e->pending[dir].find(peer);
    if (it == e->pending[dir].end()) return;
    // Each level goes only when the one below is empty: the zone, then the peer in the entry and
    // the entry in the peer, then the peer in `sending`. This is why sendSomeSubscriptions may
    // take the first zone of an entry without testing for one.
    it->second.erase(zone);
    if (!it->second.empty()) return;
    e->pending[dir].erase(it);
    peer->subs.pending[dir].erase(e);
    if (peer->subs.pending[kCancel].empty() && peer->subs.pending[kSubscribe].empty()) bd.subs.sending.erase(peer);
}

void sendSomeSubscriptions(BorderRec &bd, BorderRouterRec *peer)
{
    PeerSubscriptions &ps = peer->subs;
    // Cancels go before subscriptions: with one token left and both kinds waiting, a cancel is
    // sent.
    for (int d = kCancel; d <= kSubscribe; ++d) {
        const auto dir = static_cast<SubscriptionDirection>(d);
        while (ps.tokensUsed < kSubscriptionCredit && !ps.pending[dir].empty()) {
            BorderSubscriptionRec *e = *ps.pending[dir].begin();
            // A copy, since dropPendingSubscription erases the set element it comes from.
            const std::string zone = *e->pending[dir][peer].begin();
            zinqMsg data = nullptr;
            if (const zinq_status st = buildSubscriptionMessage(dir == kSubscribe, zone, e->subject, &data);
                st != ZINQ_OK)
                logLine(bd.instance, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(st));
            else if (!peer->down && bd.paths.hooks.send != nullptr)
                bd.paths.hooks.send(peer, data);
            // The message stays ours after the send hook and is destroyed here. It is null if
            // building it failed.
            if (data != nullptr) zinqMsg_Destroy(data);
            ++ps.tokensUsed;
            // Dropped whether or not it went out, so a message that cannot be built does not hold
            // up the rest of the queue.
            dropPendingSubscription(bd, e, dir, zone, peer);
            // An entry may have lived on just for its last waiting cancel. During
            // checkSubscription its `busy` count keeps it.
            freeSubscriptionIfUnused(bd, e);
        }
    }
    if (ps.pending[kCancel].empty() && ps.pending[kSubscribe].empty()) bd.subs.sending.erase(peer);
}

void subscriptionCreditReturned(BorderRec &bd, BorderRouterRec *peer, zinq_u32 tokens)
{
    PeerSubscriptions &ps = peer->subs;
    // The count is unsigned, so no more is taken off than is there: 3 used and 5 returned gives 0
    // instead of wrapping round.
    ps.tokensUsed -= std::min(tokens, ps.tokensUsed);
    if (!ps.pending[kCancel].empty() || !ps.pending[kSubscribe].empty()) sendSomeSubscriptions(bd, peer);
}

// Compares our route from `route.source` with the one each other running router of zone `y` has
// told of. A peer without such a route does not compete.
bool findBetterImporter(BorderRec &bd, ZoneRec *y, const BestRoute &route, const std::string &subject,
                        bool exportFlag)
{
    const bool log = exportFlag ? _qzd_DebugBit(8) != 0 : debugSubscriptions();
    const char *tag = exportFlag ? "P" : "1";
    bool better = false;
    for (const auto &[guid, b] : y->byGuid) {
        if (b == nullptr || b->down || b == y->own) continue;
        const std::optional<BestRoute> theirs = peerBestRoute(*b, route.source, subject);
        if (!theirs) continue;
        // Higher priority wins whatever the distance. At equal priority and 3 hops of ours, a peer
        // with 3 or fewer wins, one with 4 wins only if preferred, and one with 5 loses.
        const bool wins = theirs->priority > route.priority ||
                          (theirs->priority == route.priority &&
                           (theirs->hops <= route.hops || (theirs->hops == route.hops + 1 && b->pref.preferred)));
        if (!wins) continue;
        // The loop goes on after the first winner so that the debug log names each better peer.
        better = true;
        if (log)
            logLine(bd.instance, "%s: Subject [%s]: %s is better importer in %s from %s.", tag, subject.c_str(),
                    b->name.c_str(), y->name.c_str(), route.source.c_str());
    }
    if (!better && log)
        logLine(bd.instance, "%s: Subject [%s]: best importer in %s from %s.", tag, subject.c_str(), y->name.c_str(),
                route.source.c_str());
    return better;
}

bool waitsForPeers(BorderRec &bd, ZoneRec *y, const std::string &source, const std::string &subject,
                   bool exportFlag)
{
    // Waiting is limited to the time a zone counts as young, so a peer that never reports its
    // route cannot hold up the import for good. Without a clock there is no waiting.
    if (bd.paths.hooks.now == nullptr || !y->youngAt(bd.paths.hooks.now())) return false;
    for (const auto &[name, b] : y->byName) {
        if (b == nullptr || b->down || !b->routed || b == y->own) continue;
        // Checked, and it told us its own route from the source: findBetterImporter decides.
        if (b->checked && peerBestRoute(*b, source, subject)) continue;
        if (exportFlag ? _qzd_DebugBit(8) != 0 : debugSubscriptions())
            logLine(bd.instance, "%s: Subject [%s]: waiting for %s in %s from %s.", exportFlag ? "P" : "1",
                    subject.c_str(), b->name.c_str(), y->name.c_str(), source.c_str());
        return true;
    }
    return false;
}

// Brings `state` to `wanted` and sends just the difference. `wanted` is empty on return. With
// `messages` false only the table changes, as for the importer table.
void applySubscriptionState(BorderRec &bd, ZoneInterest &state, ZoneInterest &wanted, BorderSubscriptionRec *e,
                            bool messages)
{
    const std::string &subject = e->subject;
    const bool instances = messages && !broutedInbox(subject);
    std::set<ZoneRec *> instanceZones;
    // In force but no longer wanted.
    for (auto z = state.begin(); z != state.end();) {
        const std::string zone = z->first;
        auto w = wanted.find(zone);
        for (auto it = z->second.begin(); it != z->second.end();) {
            if (w != wanted.end() && w->second.count(it->first) != 0) {
                ++it;
                continue;
            }
            BorderRouterRec *peer = it->first;
            // The old value is kept for the cancel, as it decides whether a border router or a
            // local zone has to hear of it.
            const zinq_u32 old = it->second;
            // The iterator moves on before anything is sent, so the loop no longer depends on the
            // erased element.
            it = z->second.erase(it);
            if (messages) queueSubscriptionForPeer(bd, e, zone, false, peer, old);
        }
        z = z->second.empty() ? state.erase(z) : std::next(z);
    }
    for (const auto &[zone, peers] : wanted)
        for (const auto &[peer, value] : peers) {
            auto &held = state[zone];
            auto it = held.find(peer);
            if (it != held.end() && it->second == value) {
            } else if (it != held.end()) {
                // A changed value is a cancel under the old one and a subscription under the new
                // one. From 2 to 3 without credit, the subscription removes the waiting cancel and
                // nothing is sent; from 1 to 2 only the subscription becomes a message.
                if (messages) {
                    queueSubscriptionForPeer(bd, e, zone, false, peer, it->second);
                    queueSubscriptionForPeer(bd, e, zone, true, peer, value);
                }
                it->second = value;
            } else {
                held.emplace(peer, value);
                if (messages) queueSubscriptionForPeer(bd, e, zone, true, peer, value);
            }
            // The value 1 marks a source zone attached to this router, whose instances have to
            // learn of the interest themselves.
            if (instances && value == 1 && peer->zone != nullptr) instanceZones.insert(peer->zone);
        }
    wanted.clear();
    if (!instances) return;
    // An instance is cancelled when its zone is gone, is going down or is no longer wanted. This
    // comes before the new ones are told.
    for (auto it = e->instances.begin(); it != e->instances.end();) {
        ZoneRec *z = zoneNamed(bd, *it);
        if (z != nullptr && !z->goingDown && instanceZones.count(z) != 0) {
            ++it;
            continue;
        }
        if (debugSubscriptions())
            logLine(bd.instance, "sending cancel for subject %s to instance %s.", subject.c_str(), it->c_str());
        if (bd.subs.hooks.instanceInterest != nullptr) bd.subs.hooks.instanceInterest(*it, subject, false);
        it = e->instances.erase(it);
    }
    for (ZoneRec *z : instanceZones) {
        if (z->goingDown) continue;
        for (const std::string &inst : z->instances) {
            // An instance already in the set has been told before and is not told again.
            if (!e->instances.insert(inst).second) continue;
            if (debugSubscriptions())
                logLine(bd.instance, "sending subscription for subject %s to instance %s.", subject.c_str(),
                        inst.c_str());
            if (bd.subs.hooks.instanceInterest != nullptr) bd.subs.hooks.instanceInterest(inst, subject, true);
        }
    }
    if (!debugSubscriptions()) return;
    if (state.empty() && e->instances.empty())
        logLine(bd.instance, "1: Subject [%s]: nothing sent.", subject.c_str());
    for (const auto &[zone, peers] : state)
        for (const auto &[peer, value] : peers)
            logLine(bd.instance, "1: Subject [%s]: sent for zone %s through %s.", subject.c_str(), zone.c_str(),
                    peer->name.c_str());
    for (const std::string &inst : e->instances)
        logLine(bd.instance, "1: Subject [%s]: sent to instance %s.", subject.c_str(), inst.c_str());
}

// Works out from the received interest and the routes what should be in force for one subject,
// then applies the difference. It starts from nothing each time, so it may run again at any
// moment; the entry may be freed at the end.
void checkSubscription(BorderRec &bd, BorderSubscriptionRec *e)
{
    // Sending can call freeSubscriptionIfUnused on this very entry, so it is held until the tables
    // are done.
    ++e->busy;
    const std::string subject = e->subject;
    const bool log = debugSubscriptions();
    if (log) logLine(bd.instance, "1: Subject [%s]. Performing subscription check:", subject.c_str());
    const bool inbox = broutedInbox(subject);
    for (auto z = e->received.begin(); z != e->received.end();) {
        for (auto it = z->second.begin(); it != z->second.end();) {
            BorderRouterRec *peer = it->first;
            if (!peer->down) {
                if (log)
                    logLine(bd.instance, "1: Subject [%s]: received subscription for %s from %s.", subject.c_str(),
                            z->first.c_str(), peer->name.c_str());
                ++it;
                continue;
            }
            if (log)
                logLine(bd.instance, "1: Subject [%s]: removed subscription for %s from dead BR %s.", subject.c_str(),
                        z->first.c_str(), peer->name.c_str());
            // Interest of a zone's own record is not taken off `held`. The min keeps the unsigned
            // count from going below 0.
            if (peer->zone == nullptr || peer != peer->zone->own) peer->subs.held -= std::min<size_t>(1, peer->subs.held);
            it = z->second.erase(it);
        }
        z = z->second.empty() ? e->received.erase(z) : std::next(z);
    }
    ZoneInterest wanted, importing;
    for (const auto &[name, y] : bd.zonesByName) {
        if (y == nullptr || y->goingDown || y->own == nullptr) continue;
        // `local` is interest from inside zone `y`, found under its own key and record; `asked`
        // below is interest other border routers of `y` sent us for a given source.
        const bool local = hasZoneInterest(e->received, y->localKey, y->own);
        if (log && local)
            logLine(bd.instance, "1: Subject [%s]: received subscription from zone %s.", subject.c_str(),
                    y->name.c_str());
        for (const BestRoute &r : sourcesCovering(y->paths.table, subject)) {
            // Nothing is fetched from the zone into itself, nor over a route whose next router is
            // in `y`.
            if (r.source == y->name || r.peer == nullptr || r.peer->zone == y) continue;
            bool asked = false;
            if (auto it = e->received.find(r.source); it != e->received.end())
                for (const auto &[peer, value] : it->second) asked = asked || peerOfZone(y, peer);
            if (!local && !asked) continue;
            if (local) {
                // A router that imports already does not wait for its peers again, so a check
                // during the zone's young time does not interrupt the flow. It steps back only for
                // a better importer.
                const bool imports = hasZoneInterest(e->importer, r.source, y->own);
                if (!findBetterImporter(bd, y, r, subject, false) &&
                    (imports || !waitsForPeers(bd, y, r.source, subject, false)))
                    importing[r.source][y->own] = 0;
                else if (!asked) continue;
            }
            // Below 2 hops the source zone is attached, and the interest is recorded only when the
            // peer is that zone's `dr`. From 2 hops on it goes to the route's next router.
            if (r.hops < 2) {
                if (r.peer->zone != nullptr && r.peer == r.peer->zone->dr) wanted[r.source][r.peer] = r.hops;
            } else {
                wanted[r.source][r.peer] = r.hops;
            }
            // For a border inbox each running router of the source zone is asked. The value 2
            // makes queueSubscriptionForPeer send a real message, also where a smaller value was
            // set just above.
            if (inbox && r.peer->zone != nullptr && r.source == r.peer->zone->name)
                for (const auto &[name, p] : r.peer->zone->byName)
                    if (p != nullptr && !p->down) wanted[r.source][p] = 2;
        }
    }
    // `sent` produces the messages; `importer` is bookkeeping that importersOf reads, so it is
    // applied silently.
    applySubscriptionState(bd, e->sent, wanted, e, true);
    applySubscriptionState(bd, e->importer, importing, e, false);
    if (inbox) updateUnicastNextHops(bd, *e);
    // Released before the free below, which would otherwise find the entry busy and keep it. An
    // entry with cancels still waiting for credit stays until sendSomeSubscriptions has sent them.
    --e->busy;
    unqueueSweepEntry(bd.sweeps, BORDER_OP_ALL_SUBSCRIPTIONS, &e->sweep);
    freeSubscriptionIfUnused(bd, e);
}

// Tests each entry's pattern in turn, so the cost grows with the number of entries.
bool anyEntryMatching(const BorderRec &bd, const std::string &subject)
{
    for (const auto &[pattern, e] : bd.subs.entries)
        if (subjectMatches(pattern, subject)) return true;
    return false;
}

// Adds to what `out` holds already. If a peer subscribed to both "a.>" and "a.b", a message on
// "a.b" matches two entries, and the search keeps the peer from being listed twice.
void subscribersOf(const BorderRec &bd, const std::string &subject, const std::string &sourceZone,
                   std::vector<BorderRouterRec *> *out)
{
    for (const auto &[pattern, e] : bd.subs.entries) {
        if (!subjectMatches(pattern, subject)) continue;
        auto it = e->received.find(sourceZone);
        if (it == e->received.end()) continue;
        for (const auto &[peer, value] : it->second)
            if (std::find(out->begin(), out->end(), peer) == out->end()) out->push_back(peer);
    }
}

// Same walk over the importer tables, which checkSubscription fills with the own records of the
// zones this router imports for.
void importersOf(const BorderRec &bd, const std::string &subject, const std::string &sourceZone,
                 std::vector<BorderRouterRec *> *out)
{
    for (const auto &[pattern, e] : bd.subs.entries) {
        if (!subjectMatches(pattern, subject)) continue;
        auto it = e->importer.find(sourceZone);
        if (it == e->importer.end()) continue;
        for (const auto &[own, value] : it->second)
            if (std::find(out->begin(), out->end(), own) == out->end()) out->push_back(own);
    }
}

void dropPeerSubscriptions(BorderRec &bd, BorderRouterRec *peer)
{
    bd.subs.sending.erase(peer);
    // Collected first, as freeing an entry erases it from the map being walked.
    std::vector<BorderSubscriptionRec *> touched;
    for (auto &[subject, e] : bd.subs.entries) {
        bool named = false;
        for (ZoneInterest *t : {&e->received, &e->sent, &e->importer})
            for (auto z = t->begin(); z != t->end();) {
                // The erase stands before `|| named`, so it also runs once `named` is true; the
                // other way round, later tables would keep the peer. The pending sets below follow
                // the same pattern.
                named = z->second.erase(peer) != 0 || named;
                z = z->second.empty() ? t->erase(z) : std::next(z);
            }
        for (auto &p : e->pending) named = p.erase(peer) != 0 || named;
        if (named) touched.push_back(e.get());
    }
    // Clears the count held, the tokens used, the logged mark and the peer's side of the pending
    // sets, whose other side was erased above.
    peer->subs = PeerSubscriptions{};
    // Entries left empty go at once. The rest are checked again, as losing this peer can change
    // who is asked and who imports.
    for (BorderSubscriptionRec *e : touched) {
        if (holdsNothing(*e)) freeSubscriptionIfUnused(bd, e);
        else scheduleSubscriptionCheck(bd.sweeps, &e->sweep, 2, now(bd));
    }
}

} // namespace qzrd::border
