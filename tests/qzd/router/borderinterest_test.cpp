// A zone's own interest in data from other zones, over a border record of the test's own:
// synthetic zones and border routers, a clock the test sets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qzd/core/daemon.h"
#include "qzd/router/border.h"
#include "qzd/router/bordertables.h"
#include "qzd/router/routerint.h"
#include "support/logcapture.h"
#include "borderworld.h"

namespace ZINQ_TEST_UNIT {

namespace {

using namespace qzrd;
using namespace qzrd::border;

struct InterestWorld : bordertest::BorderWorld {

    InterestWorld()
    {
        bd.instance = "hub";
        bd.paths.hooks.now = [] { return 100.0; };
    }

    ZoneRec *zone(const std::string &name)
    {
        ZoneRec *z = BorderWorld::zone(name, "i:/own." + name);
        bd.zonesByName[name] = z;
        return z;
    }
    // The zone's interest in the subject as the border subscriptions hold it.
    bool held(const ZoneRec *z, const std::string &subject)
    {
        const BorderSubscriptionRec *e = findBorderSubscription(bd, subject, false);
        return e != nullptr && hasZoneInterest(e->received, z->localKey, z->own);
    }
    bool checkQueued(const std::string &subject)
    {
        BorderSubscriptionRec *e = findBorderSubscription(bd, subject, false);
        return e != nullptr && sweepEntryQueued(bd.sweeps, BORDER_OP_ALL_SUBSCRIPTIONS, &e->sweep);
    }
    void runCheck(const std::string &subject)
    {
        if (BorderSubscriptionRec *e = findBorderSubscription(bd, subject, false)) checkSubscription(bd, e);
    }
};

// Two local routers of the zone (its instances' listen advisories and a relayed "lsub") want the
// same subject: only the first to come and the last to go reach the border subscriptions.
TEST(BorderLocalInterest, OnlyTheFirstHolderAndTheLastOneChangeTheZonesInterest)
{
    InterestWorld w;
    ZoneRec *b = w.zone("B");
    EXPECT_TRUE(noteLocalInterest(w.bd, b, "f:R1:hub/listen", true, "x.y"));
    ASSERT_TRUE(w.held(b, "x.y"));
    EXPECT_EQ(findBorderSubscription(w.bd, "x.y", false)->received.at("l:B").at(b->own), 0u);
    EXPECT_TRUE(w.checkQueued("x.y"));
    w.runCheck("x.y");
    ASSERT_FALSE(w.checkQueued("x.y"));

    // The second subscription, a repeated one and the first cancellation change nothing.
    EXPECT_FALSE(noteLocalInterest(w.bd, b, "f:R2:hub/lsub", true, "x.y"));
    EXPECT_FALSE(noteLocalInterest(w.bd, b, "f:R1:hub/listen", true, "x.y"));
    EXPECT_FALSE(noteLocalInterest(w.bd, b, "f:R1:hub/listen", false, "x.y"));
    EXPECT_FALSE(w.checkQueued("x.y"));
    EXPECT_TRUE(w.held(b, "x.y"));
    // A cancellation from one that never subscribed changes nothing either.
    EXPECT_FALSE(noteLocalInterest(w.bd, b, "f:R3:hub/listen", false, "x.y"));
    EXPECT_TRUE(w.held(b, "x.y"));

    // The last cancellation takes the interest away; its check frees the entry.
    EXPECT_TRUE(noteLocalInterest(w.bd, b, "f:R2:hub/lsub", false, "x.y"));
    EXPECT_FALSE(w.held(b, "x.y"));
    EXPECT_TRUE(w.checkQueued("x.y"));
    w.runCheck("x.y");
    EXPECT_EQ(findBorderSubscription(w.bd, "x.y", false), nullptr);
    EXPECT_TRUE(b->interest.holders.empty());
    EXPECT_EQ(b->interest.held, 0u);

    // Another zone's interest is its own.
    ZoneRec *c = w.zone("C");
    EXPECT_TRUE(noteLocalInterest(w.bd, b, "f:R1:hub/listen", true, "x.y"));
    EXPECT_TRUE(noteLocalInterest(w.bd, c, "f:R4:hub/listen", true, "x.y"));
    EXPECT_TRUE(noteLocalInterest(w.bd, b, "f:R1:hub/listen", false, "x.y"));
    EXPECT_FALSE(w.held(b, "x.y"));
    EXPECT_TRUE(w.held(c, "x.y"));
}

TEST(BorderLocalInterest, TheZonesOwnDataSubjectsAreNoInterest)
{
    InterestWorld w;
    ZoneRec *b = w.zone("B");
    for (const char *subject : {"_QZRD.BD.1.1", "_QZRD.BD.1.*.1", "_QZRD.BD.1.>"}) {
        EXPECT_FALSE(noteLocalInterest(w.bd, b, "f:R1:hub/listen", true, subject)) << subject;
        EXPECT_EQ(findBorderSubscription(w.bd, subject, false), nullptr) << subject;
    }
    // Subjects that only look alike are interest like any other.
    for (const char *subject : {"_QZRD.BD", "_QZRD.BD.2.1", "_QZRD.BDX.1.1"})
        EXPECT_TRUE(noteLocalInterest(w.bd, b, "f:R1:hub/listen", true, subject)) << subject;
}

TEST(BorderLocalInterest, WhatOneZoneMakesUsHoldIsBoundedAndLoggedOnce)
{
    InterestWorld w;
    ZoneRec *b = w.zone("B");
    ZoneRec *c = w.zone("C");
    b->interest.held = kMaxLocalInterestPerZone - 1;
    LogCapture log;
    EXPECT_TRUE(noteLocalInterest(w.bd, b, "f:R1:hub/listen", true, "s.1"));
    EXPECT_FALSE(noteLocalInterest(w.bd, b, "f:R1:hub/listen", true, "s.2"));
    EXPECT_FALSE(noteLocalInterest(w.bd, b, "f:R1:hub/listen", true, "s.3"));
    EXPECT_FALSE(w.held(b, "s.2"));
    EXPECT_FALSE(w.held(b, "s.3"));
    // Another zone is not held back by this one.
    EXPECT_TRUE(noteLocalInterest(w.bd, c, "f:R2:hub/listen", true, "s.2"));
    const std::string text = log.text();
    const std::string line = "zone B holds the most local interest it may";
    const size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
    // A cancellation frees room again.
    EXPECT_TRUE(noteLocalInterest(w.bd, b, "f:R1:hub/listen", false, "s.1"));
    EXPECT_TRUE(noteLocalInterest(w.bd, b, "f:R1:hub/listen", true, "s.3"));
}

// The zone's border inbox subject is its interest from the start; a new name moves the zone's
// interest, inbox and subjects alike, under the new local key.
TEST(BorderLocalInterest, TheInboxInterestAndTheSubjectsFollowTheZonesName)
{
    InterestWorld w;
    ZoneRec *b = w.zone("b.x");
    EXPECT_EQ(zoneInboxSubject("b.x"), "_INBOX.1.BROUTED.2.b.x.>");
    setZoneInboxInterest(w.bd, b, true);
    ASSERT_TRUE(w.held(b, "_INBOX.1.BROUTED.2.b.x.>"));
    EXPECT_EQ(findBorderSubscription(w.bd, "_INBOX.1.BROUTED.2.b.x.>", false)->received.at("l:b.x").at(b->own), 1u);
    // No check for the inbox interest.
    EXPECT_FALSE(w.checkQueued("_INBOX.1.BROUTED.2.b.x.>"));
    noteLocalInterest(w.bd, b, "f:R1:hub/listen", true, "x.y");

    withdrawZoneInterest(w.bd, b);
    EXPECT_FALSE(w.held(b, "_INBOX.1.BROUTED.2.b.x.>"));
    EXPECT_FALSE(w.held(b, "x.y"));
    w.bd.zonesByName.erase("b.x");
    b->name = "B2";
    b->localKey = "l:B2";
    w.bd.zonesByName["B2"] = b;
    restoreZoneInterest(w.bd, b);
    EXPECT_EQ(findBorderSubscription(w.bd, "_INBOX.1.BROUTED.2.b.x.>", false), nullptr);
    EXPECT_TRUE(w.held(b, "_INBOX.1.BROUTED.1.B2.>"));
    EXPECT_TRUE(w.held(b, "x.y"));
    // The holders stayed: the last one going still takes the interest away.
    EXPECT_TRUE(noteLocalInterest(w.bd, b, "f:R1:hub/listen", false, "x.y"));
    EXPECT_FALSE(w.held(b, "x.y"));
}

// Replies into a zone go through the BR of our zone that asked for that zone's inbox subject.
TEST(BorderLocalInterest, AZonesInboxInterestFromAPeerMakesThatPeerTheNextHopOfReplies)
{
    InterestWorld w;
    ZoneRec *b = w.zone("B");
    ZoneRec *c = w.zone("C");
    BorderRouterRec *down = w.br(b, "i:/first");
    BorderRouterRec *live = w.br(b, "i:/second");
    BorderRouterRec *inC = w.br(c, "i:/inC");
    down->down = true;
    const std::string inbox = zoneInboxSubject("A");
    BorderSubscriptionRec *e = findBorderSubscription(w.bd, inbox, true);
    // The key names our zone B: its live peer is the way; a key that is no zone of ours, and a
    // peer of another zone under B's key, are not.
    e->received["B"][down] = 1;
    e->received["B"][live] = 1;
    e->received["B"][inC] = 1;
    e->received["Z"][inC] = 1;
    b->interest.unicastNextHop["A"] = "i:/stale";
    c->interest.unicastNextHop["A"] = "i:/stale";
    updateUnicastNextHops(w.bd, *e);
    EXPECT_EQ(unicastNextHop(*b, "A"), "i:/second");
    EXPECT_EQ(unicastNextHop(*c, "A"), "");
    // Not an inbox subject of a zone: nothing is touched.
    b->interest.unicastNextHop["D"] = "i:/kept";
    BorderSubscriptionRec *other = findBorderSubscription(w.bd, "x.y", true);
    other->received["B"][live] = 1;
    updateUnicastNextHops(w.bd, *other);
    EXPECT_EQ(unicastNextHop(*b, "D"), "i:/kept");
    EXPECT_EQ(unicastNextHop(*b, "A"), "i:/second");
    // The zone's routing table ("r:rt:1", "r:all:1") ends with them.
    const std::vector<std::string> tableB = displayZoneRoutingTable(*b), tableC = displayZoneRoutingTable(*c);
    ASSERT_GE(tableB.size(), 3u);
    const std::vector<std::string> unicasts(tableB.end() - 2, tableB.end());
    EXPECT_EQ(unicasts, (std::vector<std::string>{"1: In zone B local unicasts to zone A go through i:/second.",
                                                   "1: In zone B local unicasts to zone D go through i:/kept."}));
    for (const std::string &line : tableC) EXPECT_EQ(line.find("local unicasts"), std::string::npos) << line;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
