// Border subscriptions over a border record of the test's own: synthetic zones and peer border
// routers, a clock the test moves, and every subscription message the sender hands out recorded
// as the reader reads it back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qzd/core/daemon.h"
#include "qzd/router/border.h"
#include "qzd/router/borderproto.h"
#include "qzd/router/msgptr.h"
#include "qzd/router/routerint.h"
#include "support/logcapture.h"
#include "support/seeds.h"
#include "borderworld.h"

namespace ZINQ_TEST_UNIT {

namespace {

using namespace qzrd;
using namespace qzrd::border;

// One message as the send hook saw it. A single zone and a single subject are enough, because the
// hook insists that each message carries exactly one of each.
struct Sent {
    std::string peer, rtype, zone, subject;
};

// Puts the test's own clock and sender into the border record, so that queued subscriptions end up
// in `sent`, in the order they were handed out, and not on a network.
struct SubWorld : bordertest::BorderWorld {
    // The hook lambdas capture nothing and find their world through this pointer. Only one
    // SubWorld may therefore live at a time: a second would take over the hooks' target, and its
    // end would leave the pointer null for the first.
    static inline SubWorld *current = nullptr;
    double clock = 100;
    std::vector<Sent> sent;

    SubWorld()
    {
        current = this;
        bd.instance = "hub";
        bd.paths.hooks.now = [] { return current->clock; };
        // Reads each message back with the same reader that takes in a peer's messages, so writer
        // and reader are checked against each other in every test that sends. A failed ASSERT
        // leaves only this lambda: the message is then missing from `sent` while the test goes on.
        bd.paths.hooks.send = [](BorderRouterRec *peer, zinqMsg data) {
            const char *rtype = nullptr;
            zinqMsg_GetStringEx(data, "rtype", &rtype, 0);
            ReceivedSubscriptions r;
            std::string why;
            EXPECT_TRUE(readSubscriptionMessage(data, &r, &why)) << why;
            zinq_u32 fctk = 0;
            EXPECT_EQ(zinqMsg_GetU32Ex(data, "fctk", &fctk, 0), ZINQ_OK);
            EXPECT_EQ(fctk, 1u);
            ASSERT_EQ(r.zones.size(), 1u);
            ASSERT_EQ(r.subjects.size(), 1u);
            current->sent.push_back({peer->name, rtype, r.zones[0], r.subjects[0]});
        };
    }
    ~SubWorld() { current = nullptr; }

    ZoneRec *zone(const std::string &name) { return BorderWorld::zone(name, "i:/own." + name); }
};

// A "bsub"/"bcan" built field by field, so that bad items can be put in.
struct RawSub {
    std::vector<std::string> zones;
    std::vector<std::string> subjects;
    // False leaves the whole field out of the message, whereas an empty vector still gives a field
    // that is present but holds nothing. The reader treats the two differently, so the intake
    // cases need both.
    bool withSrcl = true, withSubl = true;
    zinqMsg build() const
    {
        zinqMsg m = nullptr, srcl = nullptr, subl = nullptr;
        zinqMsg_Create(&m);
        zinqMsg_Create(&srcl);
        zinqMsg_Create(&subl);
        for (const std::string &z : zones) zinqMsg_AddStringEx(srcl, nullptr, z.c_str(), 0);
        for (const std::string &s : subjects) zinqMsg_AddStringAsSubjectEx(subl, nullptr, s.c_str(), 0);
        if (withSrcl) zinqMsg_AddMsgEx(m, "srcl", srcl, 0);
        if (withSubl) zinqMsg_AddMsgEx(m, "subl", subl, 0);
        // Destroyed whether or not they were added, so a case that leaves a field out does not
        // leak its list. The finished message belongs to the caller.
        zinqMsg_Destroy(srcl);
        zinqMsg_Destroy(subl);
        return m;
    }
};

TEST(BorderSubscriptions, CreditOf1024HoldsTheRestUntilAnAcknowledgement)
{
    SubWorld w;
    ZoneRec *a = w.zone("A");
    BorderRouterRec *peer = w.br(a, "i:/peer");
    // Each round uses a subject of its own, so there are 1025 separate entries and nothing merges
    // or cancels out. The value 2 matters: a value of 1 counts as local and would not be sent.
    for (int i = 0; i < 1025; ++i) {
        BorderSubscriptionRec *e = findBorderSubscription(w.bd, "x." + std::to_string(i), true);
        queueSubscriptionForPeer(w.bd, e, "C", true, peer, 2);
    }
    EXPECT_EQ(w.sent.size(), kSubscriptionCredit);
    // One subscription is over the credit, and a peer stays in `sending` as long as something
    // waits for it.
    EXPECT_EQ(w.bd.subs.sending.count(peer), 1u);
    // Returning credit sends by itself: one token back lets exactly the one waiting subscription
    // go, with no further queueing call.
    subscriptionCreditReturned(w.bd, peer, 1);
    ASSERT_EQ(w.sent.size(), kSubscriptionCredit + 1);
    for (const Sent &s : w.sent) {
        EXPECT_EQ(s.rtype, "bsub");
        EXPECT_EQ(s.zone, "C");
        EXPECT_EQ(s.peer, "i:/peer");
    }
    EXPECT_TRUE(w.bd.subs.sending.empty());
    // Each sent entry that holds nothing else is gone.
    EXPECT_TRUE(w.bd.subs.entries.empty());
}

// Follows one entry with both a subscription and a cancellation pending, and shows that opposite
// requests for the same zone annul each other before anything is sent.
TEST(BorderSubscriptions, PendingSubscriptionAndCancellationCancelOut)
{
    SubWorld w;
    ZoneRec *a = w.zone("A");
    BorderRouterRec *peer = w.br(a, "i:/peer");
    peer->subs.tokensUsed = kSubscriptionCredit; // blocked: everything stays pending
    BorderSubscriptionRec *e = findBorderSubscription(w.bd, "x.y", true);
    queueSubscriptionForPeer(w.bd, e, "C", true, peer, 2);
    // A different zone, so this does not cancel out with "C": the same entry now stands in both
    // pending sets of the peer.
    queueSubscriptionForPeer(w.bd, e, "D", false, peer, 3);
    EXPECT_EQ(peer->subs.pending[kSubscribe].count(e), 1u);
    EXPECT_EQ(peer->subs.pending[kCancel].count(e), 1u);
    // Takes back the unsent subscription for "C". No cancellation is sent in its place, since the
    // peer was never told of the subscription; the single message at the end proves it.
    queueSubscriptionForPeer(w.bd, e, "C", false, peer, 2);
    EXPECT_EQ(peer->subs.pending[kSubscribe].count(e), 0u);
    EXPECT_EQ(w.bd.subs.sending.count(peer), 1u); // "D" still waits
    // Local values never reach a peer.
    queueSubscriptionForPeer(w.bd, e, "E", true, peer, 1);
    EXPECT_EQ(peer->subs.pending[kSubscribe].count(e), 0u);
    // The whole credit comes back, so room is not what limits the output: the one message sent is
    // all that was left pending.
    subscriptionCreditReturned(w.bd, peer, kSubscriptionCredit);
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(w.sent[0].rtype, "bcan");
    EXPECT_EQ(w.sent[0].zone, "D");
    EXPECT_TRUE(w.bd.subs.sending.empty());
    EXPECT_TRUE(w.bd.subs.entries.empty());
}

TEST(BorderSubscriptions, CancellationsGoBeforeSubscriptions)
{
    SubWorld w;
    ZoneRec *a = w.zone("A");
    BorderRouterRec *peer = w.br(a, "i:/peer");
    peer->subs.tokensUsed = kSubscriptionCredit;
    queueSubscriptionForPeer(w.bd, findBorderSubscription(w.bd, "s.1", true), "C", true, peer, 2);
    queueSubscriptionForPeer(w.bd, findBorderSubscription(w.bd, "s.2", true), "C", false, peer, 2);
    // Room for one message only, so the choice shows the order: "s.2" was queued last but goes
    // first because it is a cancellation.
    subscriptionCreditReturned(w.bd, peer, 1);
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(w.sent[0].rtype, "bcan");
    EXPECT_EQ(w.sent[0].subject, "s.2");
}

TEST(BorderSubscriptions, RecordZoneInterestSaysWhetherTheTableChanged)
{
    SubWorld w;
    ZoneRec *a = w.zone("A");
    BorderRouterRec *peer = w.br(a, "i:/peer");
    // A table of the test's own, outside any subscription entry, so the return value and the
    // contents can be followed step by step.
    ZoneInterest t;
    struct Step {
        bool add;
        const char *zone;
        zinq_u32 value;
        int changed;
        bool holds;
    };
    // Adding "C" with 1 changes the table, repeating it does not, and a new value of 2 counts as a
    // change again. Removing "D", which was never there, changes nothing. Removing "C" with 1
    // succeeds although 2 is stored: removal goes by zone and peer, not by value.
    const Step steps[] = {
        {true, "C", 1, 1, true},   {true, "C", 1, 0, true}, {true, "C", 2, 1, true},
        {false, "D", 1, 0, false}, {false, "C", 1, 1, false}, {false, "C", 1, 0, false},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(s.add ? "add " : "remove ") + s.zone + " " + std::to_string(s.value));
        EXPECT_EQ(recordZoneInterest(w.bd, t, s.add, s.zone, peer, s.value, false, "x.y"), s.changed);
        EXPECT_EQ(hasZoneInterest(t, s.zone, peer), s.holds);
    }
    EXPECT_TRUE(t.empty()); // an emptied zone key goes
}

TEST(BorderSubscriptions, InterestLinesNameTheLocalZoneOrThePeer)
{
    SubWorld w;
    ZoneRec *a = w.zone("A");
    BorderRouterRec *peer = w.br(a, "i:/peer");
    ZoneInterest t;
    // The flags are global to the process, so they are put back before the checks. Nothing between
    // here and there may leave the test early, or later tests would run with interest logging on.
    const zinq_i64 saved = gQzd.logFlags;
    gQzd.logFlags = saved | kLogInterest;
    LogCapture log;
    recordZoneInterest(w.bd, t, true, "C", peer, 1, true, "x.y");
    // The zone's own router under its local key is what makes the line speak of a local zone
    // instead of a border router.
    recordZoneInterest(w.bd, t, true, a->localKey, a->own, 0, true, "x.y");
    recordZoneInterest(w.bd, t, false, "C", peer, 1, true, "x.y");
    // "C" was removed just before, so this is a real change to the table. The missing line is
    // therefore due to the inbox subject and not to an unchanged table.
    recordZoneInterest(w.bd, t, true, "C", peer, 1, true, "_INBOX.a.b");
    // Also a real change, but with the log argument false, so it must leave no line.
    recordZoneInterest(w.bd, t, true, "D", peer, 1, false, "x.y");
    gQzd.logFlags = saved;
    const std::string text = log.text();
    EXPECT_NE(text.find("Received subscription for [x.y] from border router i:/peer for zone C."), std::string::npos)
        << text;
    EXPECT_NE(text.find("Received subscription for [x.y] from local zone A."), std::string::npos) << text;
    EXPECT_NE(text.find("Received cancel for [x.y] from border router i:/peer for zone C."), std::string::npos)
        << text;
    EXPECT_EQ(text.find("_INBOX"), std::string::npos) << text;
    EXPECT_EQ(text.find("zone D"), std::string::npos) << text;
}

// Whether a message is usable and whether the reader leaves a note are separate results: an empty
// zone list is unusable without a note, while a list with some bad names is usable with one.
TEST(BorderSubscriptions, IntakeSkipsBadItemsAndKeepsTheGoodOnes)
{
    struct Case {
        const char *what;
        RawSub raw;
        bool usable;
        std::vector<std::string> zones, subjects;
        bool noted;
    };
    const std::string longName(300, 'z');
    // In "bad zone names" the empty name, the one with a space and the one of 300 characters are
    // dropped and "C" is kept. With no good name left, as in "only bad zone names", the whole
    // message is refused.
    const Case cases[] = {
        {"good", {{"C", "D"}, {"x.y", "a.>"}}, true, {"C", "D"}, {"x.y", "a.>"}, false},
        {"no srcl", {{"C"}, {"x.y"}, false, true}, false, {}, {}, true},
        {"no subl", {{"C"}, {"x.y"}, true, false}, false, {}, {}, true},
        {"empty srcl", {{}, {"x.y"}}, false, {}, {}, false},
        {"bad zone names", {{"", "a b", longName, "C"}, {"x.y"}}, true, {"C"}, {"x.y"}, true},
        {"only bad zone names", {{"a\tb"}, {"x.y"}}, false, {}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        zinqMsg m = c.raw.build();
        ReceivedSubscriptions r;
        std::string why;
        EXPECT_EQ(readSubscriptionMessage(m, &r, &why), c.usable);
        EXPECT_EQ(!why.empty(), c.noted) << why;
        if (c.usable) {
            EXPECT_EQ(r.zones, c.zones);
            EXPECT_EQ(r.subjects, c.subjects);
        }
        zinqMsg_Destroy(m);
    }
}

TEST(BorderSubscriptions, ReceivedSubscriptionsAreRecordedAndCancelled)
{
    SubWorld w;
    ZoneRec *a = w.zone("A");
    BorderRouterRec *peer = w.br(a, "i:/peer");
    // Interest is counted per zone and subject: two zones with one subject make 2 held.
    ReceivedSubscriptions r{{"C", "D"}, {"x.y"}};
    handleBorderSubscriptionMessage(w.bd, peer, true, r);
    BorderSubscriptionRec *e = findBorderSubscription(w.bd, "x.y", false);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(hasZoneInterest(e->received, "C", peer));
    EXPECT_TRUE(hasZoneInterest(e->received, "D", peer));
    EXPECT_EQ(peer->subs.held, 2u);
    // The queue is named by the kind of its list of all entries, though it is the sweep of
    // specific subscriptions that works it off.
    EXPECT_TRUE(sweepEntryQueued(w.bd.sweeps, BORDER_OP_ALL_SUBSCRIPTIONS, &e->sweep));
    // A cancellation of something never asked for makes no entry.
    handleBorderSubscriptionMessage(w.bd, peer, false, ReceivedSubscriptions{{"C"}, {"q.r"}});
    EXPECT_EQ(findBorderSubscription(w.bd, "q.r", false), nullptr);
    handleBorderSubscriptionMessage(w.bd, peer, false, ReceivedSubscriptions{{"C", "D"}, {"x.y"}});
    // `e` is read after its last interest has gone, so this relies on the cancellation emptying
    // the entry without removing it.
    EXPECT_TRUE(e->received.empty());
    EXPECT_EQ(peer->subs.held, 0u);
}

TEST(BorderSubscriptions, WhatOnePeerMakesUsHoldIsBoundedAndLoggedOnce)
{
    SubWorld w;
    ZoneRec *a = w.zone("A");
    BorderRouterRec *peer = w.br(a, "i:/peer");
    BorderRouterRec *other = w.br(a, "i:/other");
    // Set by hand to leave room for exactly one more, which saves filling the table up to the
    // limit.
    peer->subs.held = kMaxSubscriptionsPerPeer - 1;
    LogCapture log;
    // "s.1" takes the last place; "s.2" and "s.3" are refused and must not leave empty entries
    // behind. Two refusals, yet only one log line is expected.
    handleBorderSubscriptionMessage(w.bd, peer, true, ReceivedSubscriptions{{"C"}, {"s.1", "s.2", "s.3"}});
    EXPECT_NE(findBorderSubscription(w.bd, "s.1", false), nullptr);
    EXPECT_EQ(findBorderSubscription(w.bd, "s.2", false), nullptr);
    EXPECT_EQ(findBorderSubscription(w.bd, "s.3", false), nullptr);
    EXPECT_EQ(peer->subs.held, kMaxSubscriptionsPerPeer);
    // Another peer is not held back by this one.
    handleBorderSubscriptionMessage(w.bd, other, true, ReceivedSubscriptions{{"C"}, {"s.2"}});
    EXPECT_NE(findBorderSubscription(w.bd, "s.2", false), nullptr);
    const std::string text = log.text();
    const std::string line = "border router i:/peer holds the most subscriptions it may";
    const size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
    // A cancellation frees room again.
    handleBorderSubscriptionMessage(w.bd, peer, false, ReceivedSubscriptions{{"C"}, {"s.1"}});
    handleBorderSubscriptionMessage(w.bd, peer, true, ReceivedSubscriptions{{"C"}, {"s.3"}});
    EXPECT_NE(findBorderSubscription(w.bd, "s.3", false), nullptr);
}

TEST(BorderSubscriptions, APeerRecordThatGoesLeavesNothingNamingIt)
{
    SubWorld w;
    ZoneRec *a = w.zone("A");
    BorderRouterRec *peer = w.br(a, "i:/peer");
    // With no credit left the subscription queued below stays pending, so the drop has something
    // to clear in the sending direction as well as the received "x.y".
    peer->subs.tokensUsed = kSubscriptionCredit;
    handleBorderSubscriptionMessage(w.bd, peer, true, ReceivedSubscriptions{{"C"}, {"x.y"}});
    BorderSubscriptionRec *e = findBorderSubscription(w.bd, "z.z", true);
    queueSubscriptionForPeer(w.bd, e, "C", true, peer, 2);
    // Must clear both directions: the pending sends and the interest received from the peer.
    // Entries that held nothing else go too, so no table keeps a pointer to the record.
    dropPeerSubscriptions(w.bd, peer);
    EXPECT_TRUE(w.bd.subs.sending.empty());
    EXPECT_EQ(findBorderSubscription(w.bd, "z.z", false), nullptr);
    EXPECT_EQ(findBorderSubscription(w.bd, "x.y", false), nullptr);
    // The record itself outlives the call, with its used credit back at zero.
    EXPECT_EQ(peer->subs.tokensUsed, 0u);
}

} // namespace

} // namespace ZINQ_TEST_UNIT

namespace ZINQ_TEST_UNIT {

namespace {

using namespace qzrd;
using namespace qzrd::border;

// The fuzz target's seeds of "bsub" and "bcan" are what the writer makes, and read back whole.
TEST(BorderSubscriptions, SeedCorpusHoldsTheSubscriptionMessagesTheWriterMakes)
{
    // Fixed values throughout, so the message comes out with the same bytes on each run and can be
    // compared with the stored seed.
    BorderEnvelope env;
    env.guid = {0x0123456789ABCDEFull, 0x1122334455667788ull};
    env.cid = 1;
    env.seqno = 5;
    env.dname = "i:/br:east:hub";
    const std::string zone = "0123456789ABCDEF0123456789ABCDEF:west:hub";
    const std::string dir = std::string(ZINQ_SOURCE_DIR) + "/tests/corpus/border_message/";
    for (const bool subscribe : {true, false}) {
        const char *name = subscribe ? "bsub" : "bcan";
        zinqMsg data = nullptr, built = nullptr;
        ASSERT_EQ(buildSubscriptionMessage(subscribe, zone, "x.>", &data), ZINQ_OK) << name;
        // Owned from here on, so a failing ASSERT further down still frees the message.
        MsgPtr keepData(data);
        ASSERT_EQ(wrapBorderMessage(data, env, protocolInbox("7F000001", env.dname), &built), ZINQ_OK) << name;
        MsgPtr keepBuilt(built);
        zinqtest::expectSeed(dir + name, zinqtest::envelopeBytes(built));
        BorderMessage back;
        std::string why, note;
        ASSERT_TRUE(readBorderMessage(built, &back, &why, &note)) << name << ": " << why;
        EXPECT_EQ(back.rtype, name);
        ReceivedSubscriptions r;
        // Reads the wrapped message, not `data`: the envelope must leave the zone and subject
        // lists where the subscription reader looks for them.
        ASSERT_TRUE(readSubscriptionMessage(built, &r, &why)) << name << ": " << why;
        EXPECT_EQ(r.zones, std::vector<std::string>{zone});
        EXPECT_EQ(r.subjects, std::vector<std::string>{"x.>"});
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
