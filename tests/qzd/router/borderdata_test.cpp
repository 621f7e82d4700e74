// The border data path: reply subjects rewritten and unwrapped as they cross zones, the slot
// tokens of a zone's data subject, and which zones and border routers a message goes on to,
// driven with a fake of the border subscriptions and zone tables and sinks that keep what the
// path sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libqz/subject/sublist.h"
#include "qzd/router/border.h"
#include "qzd/router/borderdata.h"
#include "qzd/router/inbox.h"
#include "routerkit.h"
#include "support/logcapture.h"
#include "support/seeds.h"

namespace ZINQ_TEST_UNIT {

namespace {

using namespace qzrd;
using namespace qzrd::border;

TEST(BorderData, TheZoneNameOfABroutedInboxIsItsCountedTokens)
{
    struct Case {
        const char *subject;
        int count;
        const char *zone;
    };
    constexpr Case kCases[] = {
        {"_INBOX.1.BROUTED.1.A.ROUTED.1.net._INBOX.h.1", 1, "A"},
        {"_INBOX.1.BROUTED.2.zone.east.x", 2, "zone.east"},
        // The name must leave a token after it; a count of 0 or no number names nothing.
        {"_INBOX.1.BROUTED.2.zone.east", 0, ""},
        {"_INBOX.1.BROUTED.0.A.x", 0, ""},
        {"_INBOX.1.BROUTED.x.A.x", 0, ""},
        {"_INBOX.1.BROUTED.-1.A.x", 0, ""},
        {"_INBOX.1.BROUTED.1000.A.x", 0, ""},
        {"_INBOX.1.BROUTED.1", 0, ""},
    };
    for (const Case &c : kCases) {
        std::string zone;
        EXPECT_EQ(broutedZoneName(c.subject, &zone), c.count) << c.subject;
        EXPECT_EQ(zone, c.zone) << c.subject;
    }
}

// The longest routed inbox that is still a subject: wrapped once more it is too long to be one.
std::string longestRouted()
{
    std::string r = "_INBOX.0A000001.ROUTED.1.net._INBOX.h";
    while (isSubject(r + ".tt")) r += ".tt";
    return r;
}

TEST(BorderData, RepliesLeadBackThroughTheBorderRoutersTheyCrossed)
{
    struct Case {
        const char *why;
        std::string value, zone, nextHop, source;
        InboxRewrite result;
        std::string out;
    };
    const Case cases[] = {
        {"routed, no next hop known", "_INBOX.0A000001.ROUTED.1.net._INBOX.h.7", "B", "", "A", InboxRewrite::Rewritten,
         "_INBOX.1.BROUTED.1.A.ROUTED.1.net._INBOX.h.7"},
        {"routed, first to the BR of the zone that reaches the source",
         "_INBOX.0A000001.ROUTED.2.n.et._INBOX.h.7", "B", "i:/br:R:west", "zone.A", InboxRewrite::Rewritten,
         "_INBOX.1.ROUTED.1.br:R:west._INBOX.1.BROUTED.2.zone.A.ROUTED.2.n.et._INBOX.h.7"},
        {"a next hop without '/' adds no prefix", "_INBOX.0A000001.ROUTED.1.net._INBOX.h.7", "B", "bare", "A",
         InboxRewrite::Rewritten, "_INBOX.1.BROUTED.1.A.ROUTED.1.net._INBOX.h.7"},
        {"routed to a BR, already on its way back: its BROUTED part goes on",
         "_INBOX.0A000002.ROUTED.1.br:R:east._INBOX.1.BROUTED.1.A.ROUTED.1.net._INBOX.h.7", "C", "i:/br:S:x", "B",
         InboxRewrite::Rewritten, "_INBOX.1.ROUTED.1.br:S:x._INBOX.1.BROUTED.1.A.ROUTED.1.net._INBOX.h.7"},
        {"BROUTED into the zone it names: unwrapped", "_INBOX.1.BROUTED.1.A.ROUTED.1.net._INBOX.h.7", "A", "", "B",
         InboxRewrite::Rewritten, "_INBOX.1.ROUTED.1.net._INBOX.h.7"},
        {"BROUTED into another zone: kept", "_INBOX.7.BROUTED.1.A.ROUTED.1.net._INBOX.h.7", "C", "", "B",
         InboxRewrite::Rewritten, "_INBOX.1.BROUTED.1.A.ROUTED.1.net._INBOX.h.7"},
        {"BROUTED with a zone of two tokens", "_INBOX.1.BROUTED.2.z.A.ROUTED.1.net._INBOX.h.7", "z.A", "", "B",
         InboxRewrite::Rewritten, "_INBOX.1.ROUTED.1.net._INBOX.h.7"},
        {"a plain inbox is none of ours", "_INBOX.0A000001.3", "B", "", "A", InboxRewrite::Invalid, ""},
        {"a routed inbox without its count", "_INBOX.0A000001.ROUTED.x.net._INBOX.h", "B", "", "A",
         InboxRewrite::Invalid, ""},
        {"a routed inbox without an inner one", "_INBOX.0A000001.ROUTED.1.net", "B", "", "A", InboxRewrite::Invalid,
         ""},
        {"no third token", "_INBOX.0A000001", "B", "", "A", InboxRewrite::Unchanged, ""},
        {"no inbox", "orders.new.eu", "B", "", "A", InboxRewrite::Unchanged, ""},
        {"_DIRECT is not rewritten", "_DIRECT.0A000001.ROUTED.1.net._INBOX.h", "B", "", "A", InboxRewrite::Unchanged,
         ""},
        {"a next hop with a NUL in its name makes no subject", "_INBOX.0A000001.ROUTED.1.net._INBOX.h.7", "B",
         std::string("i:/br\0x", 8), "A", InboxRewrite::Unchanged, ""},
        {"a result too long to be a subject", longestRouted(), "B", "", "zone", InboxRewrite::Unchanged,
         ""},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(static_cast<int>(rewriteInbox(c.value, c.zone, c.nextHop, c.source, &out)),
                  static_cast<int>(c.result))
            << c.why;
        EXPECT_EQ(out, c.out) << c.why;
    }
}

TEST(BorderData, ABroutedInboxIsUnwrappedOnlyInTheZoneItNames)
{
    struct Case {
        const char *value, *zone;
        bool unwrapped;
        const char *out;
    };
    constexpr Case kCases[] = {
        {"_INBOX.1.BROUTED.1.A.ROUTED.1.net._INBOX.h.7", "A", true, "_INBOX.1.ROUTED.1.net._INBOX.h.7"},
        {"_INBOX.9.BROUTED.2.z.A.x", "z.A", true, "_INBOX.1.x"},
        {"_INBOX.1.BROUTED.1.A.ROUTED.1.net._INBOX.h.7", "B", false, ""},
        {"_INBOX.1.BROUTED.2.z.A.x", "z", false, ""},
        // Five tokens are not enough; nor is a name without a token after it.
        {"_INBOX.1.BROUTED.1.A", "A", false, ""},
        {"_INBOX.1.ROUTED.1.A.x", "A", false, ""},
        {"_DIRECT.1.BROUTED.1.A.x", "A", false, ""},
        {"_INBOX.1.BROUTED.3.A.x", "A", false, ""},
    };
    for (const Case &c : kCases) {
        std::string out;
        EXPECT_EQ(unwrapBrouted(c.value, c.zone, &out), c.unwrapped) << c.value;
        EXPECT_EQ(out, c.out) << c.value;
    }
}

std::string stringOf(zinqMsg whole, const char *name)
{
    const char *text = nullptr;
    return zinqMsg_GetStringEx(whole, name, &text, 0) == ZINQ_OK && text != nullptr ? text : "";
}

// The certified fields and the reply are rewritten in the message; a field that cannot be is
// left as it was, the invalid one logged.
TEST(BorderData, TheReplyFieldsOfAMessageAreRewrittenForTheZone)
{
    BorderRec b;
    b.instance = "R";
    ZoneRec zb;
    zb.name = "B";
    routerkit::RoutedData d("orders.new", "R/net", 1);
    d.reply = "_INBOX.0A000001.ROUTED.1.net._INBOX.h.7";
    d.cmret = "_INBOX.0A000001.ROUTED.1.net._INBOX.h.8";
    d.cmlsub = "_INBOX.0A000001.9";
    d.cmssub = "_INBOX.1.BROUTED.1.B.ROUTED.1.far._INBOX.h.9";
    zinqMsg m = routerkit::routedData(d);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(_zinqMsg_ConvertDataToEnvelope(m), ZINQ_OK);
    ::LogCapture log;
    EXPECT_EQ(rewriteInboxForZone(b, m, "return", true, zb, "A"), ZINQ_OK);
    EXPECT_EQ(rewriteInboxForZone(b, m, "cmret", false, zb, "A"), ZINQ_OK);
    EXPECT_EQ(rewriteInboxForZone(b, m, "cmlsub", false, zb, "A"), ZINQ_OK);
    EXPECT_EQ(rewriteInboxForZone(b, m, "absent", false, zb, "A"), ZINQ_OK);
    EXPECT_EQ(unwrapBroutedInbox(m, "cmssub", zb), ZINQ_OK);
    EXPECT_EQ(stringOf(m, "return"), "_INBOX.1.BROUTED.1.A.ROUTED.1.net._INBOX.h.7");
    EXPECT_EQ(routerkit::envelopeSubject(m, "cmret"), "_INBOX.1.BROUTED.1.A.ROUTED.1.net._INBOX.h.8");
    EXPECT_EQ(routerkit::envelopeSubject(m, "cmlsub"), "_INBOX.0A000001.9");
    EXPECT_EQ(routerkit::envelopeSubject(m, "cmssub"), "_INBOX.1.ROUTED.1.far._INBOX.h.9");
    EXPECT_NE(log.text().find("invalid inbox for border rewrite: _INBOX.0A000001.9."), std::string::npos) << log.text();
    zinqMsg_Destroy(m);

    // A reply too long to be wrapped again stays as it came.
    routerkit::RoutedData big("orders.new", "R/net", 1);
    big.cmret = longestRouted();
    m = routerkit::routedData(big);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(_zinqMsg_ConvertDataToEnvelope(m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(m, "return", big.cmret.c_str(), 0), ZINQ_OK);
    EXPECT_EQ(rewriteInboxForZone(b, m, "return", true, zb, "zone"), ZINQ_OK);
    EXPECT_EQ(rewriteInboxForZone(b, m, "cmret", false, zb, "zone"), ZINQ_OK);
    EXPECT_EQ(stringOf(m, "return"), big.cmret);
    EXPECT_EQ(routerkit::envelopeSubject(m, "cmret"), big.cmret);
    zinqMsg_Destroy(m);
}

// The fuzz target's seeds (tests/corpus/border_inbox/: zone, next hop, source zone, value) hold
// replies as our routers make them: one wrapped for its network, the same on its way back
// through border routing, entering the zone it names and another zone; and a protocol inbox
// wrapped as such a reply.
TEST(BorderData, SeedCorpusHoldsRepliesOurRoutersMake)
{
    const std::string routed = wrapReply("0A000001", "net", "_INBOX.0A000001.7");
    std::string brouted;
    ASSERT_EQ(static_cast<int>(rewriteInbox(routed, "B", "", "A", &brouted)), static_cast<int>(InboxRewrite::Rewritten));
    // A client's reply that wraps a border router's protocol inbox the way our routers wrap replies.
    std::string forged;
    ASSERT_EQ(static_cast<int>(rewriteInbox(protocolInbox("0A000001", "i:/br:R:west"), "B", "", "A", &forged)),
              static_cast<int>(InboxRewrite::Rewritten));
    const std::pair<const char *, std::string> seeds[] = {
        {"routed", "B\ni:/br:R:west\nA\n" + routed},
        {"brouted-home", "A\n\nB\n" + brouted},
        {"brouted-away", "C\ni:/br:S:east\nB\n" + brouted},
        {"protocol-wrapped", "A\n\nB\n" + forged},
    };
    const std::string dir = std::string(ZINQ_SOURCE_DIR) + "/tests/corpus/border_inbox/";
    for (const auto &[name, text] : seeds) zinqtest::expectSeed(dir + name, std::vector<zinq_u8>(text.begin(), text.end()));
}

// In a zone of three slots, data for the BRs in slots 1 and 3 travels with the slot tokens
// 1, 0, 1: the BRs of slots 1 and 3 take it with their patterns, the one of slot 2 does not.
TEST(BorderData, TheSlotTokensAddressTheChosenBorderRoutersOfAZone)
{
    std::string send = dataSendSubject(3);
    EXPECT_EQ(send, "_QZRD.BD.1.0.0.0");
    ASSERT_TRUE(setSlotToken(&send, 1, true));
    ASSERT_TRUE(setSlotToken(&send, 3, true));
    EXPECT_EQ(send, "_QZRD.BD.1.1.0.1");
    EXPECT_FALSE(setSlotToken(&send, 0, true));
    EXPECT_FALSE(setSlotToken(&send, 4, true));
    EXPECT_EQ(send, "_QZRD.BD.1.1.0.1");

    _zinqSublist tree = _zinqSublist_Create();
    ASSERT_NE(tree, nullptr);
    int brs[3] = {1, 2, 3};
    std::vector<std::string> patterns;
    for (zinq_u8 slot = 1; slot <= 3; ++slot) {
        patterns.push_back(dataPattern(3, slot));
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL];
        ASSERT_GT(_zinqSubject_InitFromString(wire, sizeof wire, patterns.back().c_str()), 0);
        ASSERT_TRUE(_zinqSublist_Insert(tree, wire, &brs[slot - 1]));
    }
    EXPECT_EQ(patterns[1], "_QZRD.BD.1.*.1.*");
    auto takers = [&](const std::string &subject) {
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL];
        std::vector<int> out;
        if (_zinqSubject_InitFromString(wire, sizeof wire, subject.c_str()) <= 0) return out;
        if (_zinqDpa d = _zinqSublist_Get(tree, wire); d != nullptr)
            for (zinq_u32 i = 0; i < d->nU; ++i) out.push_back(*static_cast<int *>(d->a[i]));
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(takers(send), (std::vector<int>{1, 3}));
    ASSERT_TRUE(setSlotToken(&send, 1, false));
    ASSERT_TRUE(setSlotToken(&send, 3, false));
    EXPECT_EQ(send, "_QZRD.BD.1.0.0.0");
    EXPECT_TRUE(takers(send).empty());
    _zinqSublist_Destroy(tree);
}

// ---- the data path with a fake of the subscriptions and sinks that keep what is sent ----

// What a sink got: the zone, the instance (route) or "inbox", the subject and the fields.
struct Sent {
    std::string zone, to, subject, sub0, sub2, src, bsrc;
    int bhop = -1, hop = -1;
};

struct World {
    BorderRec b;
    std::vector<std::unique_ptr<ZoneRec>> zones;
    std::vector<std::unique_ptr<BorderRouterRec>> brs;
    // The fake's answers.
    bool anyEntry = true;
    std::vector<BorderRouterRec *> peers, own;
    std::map<std::string, bool> routes; // zone name -> route through the source BR
    std::map<std::string, int> decisions;
    std::vector<Sent> sent;

    World()
    {
        b.instance = "R";
        b.data.interest = {this, fakeAnyEntry, fakeSubscribers, fakeImporters, fakeRouteUsesBR, fakeNextHop};
    }
    ZoneRec *zone(const std::string &name, std::vector<std::string> instances)
    {
        zones.push_back(std::make_unique<ZoneRec>());
        ZoneRec *z = zones.back().get();
        z->name = name;
        z->instances = std::move(instances);
        z->own = br(z, "i:/br:R:" + name, "own-" + name, 1);
        return z;
    }
    BorderRouterRec *br(ZoneRec *z, const std::string &name, const std::string &guid, zinq_u8 slot)
    {
        brs.push_back(std::make_unique<BorderRouterRec>());
        BorderRouterRec *r = brs.back().get();
        r->zone = z;
        r->name = name;
        r->guidText = guid;
        r->slot = slot;
        return r;
    }
    // A peer BR of the zone, known by name and (with a GUID) by GUID.
    BorderRouterRec *peer(ZoneRec *z, const std::string &name, const std::string &guid, zinq_u8 slot)
    {
        BorderRouterRec *r = br(z, name, guid, slot);
        z->byName[name] = r;
        if (!guid.empty()) z->byGuid[guid] = r;
        return r;
    }
    DataSinks sinks() { return {this, fakeRoute, fakeInbox}; }
    void keep(ZoneRec &z, const std::string &to, zinqMsg m)
    {
        zinqMsg whole = nullptr;
        ASSERT_EQ(zinqMsg_GetEnvelope(m, &whole), ZINQ_OK);
        Sent s;
        s.zone = z.name;
        s.to = to;
        s.subject = routerkit::envelopeSubject(whole, "sub");
        s.sub0 = routerkit::envelopeSubject(whole, "sub0");
        s.sub2 = routerkit::envelopeSubject(whole, "sub2");
        s.src = stringOf(whole, "src");
        s.bsrc = stringOf(whole, "bsrc:1");
        zinq_u8 v = 0;
        if (zinqMsg_GetU8Ex(whole, "bhop:1", &v, 0) == ZINQ_OK) s.bhop = v;
        if (zinqMsg_GetU8Ex(whole, "hop", &v, 0) == ZINQ_OK) s.hop = v;
        zinqMsg_Destroy(whole);
        sent.push_back(s);
    }

    static World &of(void *c) { return *static_cast<World *>(c); }
    static bool fakeAnyEntry(void *c, const std::string &) { return of(c).anyEntry; }
    static void fakeSubscribers(void *c, const std::string &, const std::string &, std::vector<BorderRouterRec *> *out)
    {
        *out = of(c).peers;
    }
    static void fakeImporters(void *c, const std::string &, const std::string &, std::vector<BorderRouterRec *> *out)
    {
        *out = of(c).own;
    }
    static bool fakeRouteUsesBR(void *c, const ZoneRec &z, const std::string &, const std::string &,
                                const BorderRouterRec &)
    {
        ++of(c).decisions[z.name];
        return of(c).routes[z.name];
    }
    static std::string fakeNextHop(void *, const ZoneRec &, const std::string &) { return ""; }
    static void fakeRoute(void *c, ZoneRec &z, const std::string &instance, zinqMsg m) { of(c).keep(z, instance, m); }
    static void fakeInbox(void *c, ZoneRec &z, const std::string &subject, zinqMsg m)
    {
        of(c).keep(z, "inbox", m);
        of(c).sent.back().subject = subject;
    }
};

// Zone A (where data comes from, two internal instances) with its DR, zone B with BRs in slots
// 1, 2 and 3 (this router's own in 2), zone C with one BR in slot 1.
struct ThreeZones : World {
    ZoneRec *a, *zb, *c;
    BorderRouterRec *b1, *b3, *c1;
    ThreeZones()
    {
        a = zone("A", {"f:a1:R", "f:a2:R"});
        a->dr = peer(a, "i:/br:S:x", "guid-dr", 1);
        zb = zone("B", {"f:b:R"});
        zb->appliedSlots = 3;
        zb->sendSubject = dataSendSubject(3);
        zb->own->slot = 2;
        b1 = peer(zb, "i:/br:T:1", "guid-b1", 1);
        b3 = peer(zb, "i:/br:T:3", "guid-b3", 3);
        c = zone("C", {"f:c:R"});
        c1 = peer(c, "i:/br:U:1", "guid-c1", 1);
        routes = {{"B", true}, {"C", true}};
    }
    void forward(const routerkit::RoutedData &d, const std::string &bsrc = "", int bhop = -1)
    {
        zinqMsg m = routerkit::routedData(d);
        ASSERT_NE(m, nullptr);
        if (!bsrc.empty() || bhop >= 0) {
            ASSERT_EQ(_zinqMsg_ConvertDataToEnvelope(m), ZINQ_OK);
            if (!bsrc.empty()) zinqMsg_AddStringEx(m, "bsrc:1", bsrc.c_str(), 0);
            if (bhop >= 0) zinqMsg_AddU8Ex(m, "bhop:1", static_cast<zinq_u8>(bhop), 0);
            ASSERT_EQ(_zinqMsg_ConvertEnvelopeToData(m), ZINQ_OK);
        }
        forwardBorderData(b, a, "f:a1:R", d.subject, m, sinks());
        zinqMsg_Destroy(m);
    }
    std::vector<Sent> into(const std::string &zone) const
    {
        std::vector<Sent> out;
        for (const Sent &s : sent)
            if (s.zone == zone) out.push_back(s);
        return out;
    }
};

TEST(BorderData, DataGoesToTheChosenBorderRoutersWithOneDecisionPerZoneAndMessage)
{
    ThreeZones w;
    w.peers = {w.b1, w.b3, w.c1, w.b1};
    w.own = {w.zb->own};
    for (zinq_u32 n = 1; n <= 2; ++n) {
        w.sent.clear();
        w.forward(routerkit::RoutedData("orders.new", "h/lan", n, 2));
        // Every zone asked once for each message, however many BRs point at it.
        EXPECT_EQ(w.decisions["B"], static_cast<int>(n));
        EXPECT_EQ(w.decisions["C"], static_cast<int>(n));
        EXPECT_EQ(w.decisions.count("A"), 0u);
        // Zone A: routed on through its other instance, one router hop more.
        const std::vector<Sent> inA = w.into("A");
        ASSERT_EQ(inA.size(), 1u);
        EXPECT_EQ(inA[0].to, "f:a2:R");
        EXPECT_EQ(inA[0].hop, 3);
        EXPECT_EQ(inA[0].bsrc, "");
        // Zone B: for its own routers and, by the second subject, the BRs of slots 1 and 3.
        const std::vector<Sent> inB = w.into("B");
        ASSERT_EQ(inB.size(), 1u);
        EXPECT_EQ(inB[0].to, "f:b:R");
        EXPECT_EQ(inB[0].subject, "orders.new");
        EXPECT_EQ(inB[0].sub2, "_QZRD.BD.1.1.0.1");
        EXPECT_EQ(inB[0].src, "i:/br:R:B");
        EXPECT_EQ(inB[0].bsrc, "A");
        EXPECT_EQ(inB[0].bhop, 1);
        EXPECT_EQ(inB[0].hop, 1);
        // Zone C: for its other BR only, under the data subject with the real one in "sub0".
        const std::vector<Sent> inC = w.into("C");
        ASSERT_EQ(inC.size(), 1u);
        EXPECT_EQ(inC[0].subject, "_QZRD.BD.1.1");
        EXPECT_EQ(inC[0].sub0, "orders.new");
        EXPECT_EQ(inC[0].sub2, "");
        EXPECT_EQ(inC[0].src, "i:/br:R:C");
        // The slot tokens are back at rest, the marks gone.
        EXPECT_EQ(w.zb->sendSubject, "_QZRD.BD.1.0.0.0");
        EXPECT_EQ(w.c->sendSubject, "_QZRD.BD.1.0");
        EXPECT_EQ(w.zb->data.marks, 0);
        EXPECT_TRUE(w.zb->data.markedSlots.empty());
    }
}

// Records that are down, a zone's own record, records without a slot and zones without a
// route through the source BR take nothing.
TEST(BorderData, BorderRoutersThatCannotTakeTheDataAreSkipped)
{
    ThreeZones w;
    w.b1->down = true;
    w.b3->slot = kNoSlot;
    w.peers = {w.b1, w.b3, w.zb->own, w.c1};
    w.routes["C"] = false;
    w.forward(routerkit::RoutedData("orders.new", "h/lan", 1));
    EXPECT_TRUE(w.into("B").empty());
    EXPECT_TRUE(w.into("C").empty());
    EXPECT_EQ(w.decisions["C"], 1);
    EXPECT_EQ(w.into("A").size(), 1u);
}

// Without a DR, without a matching entry, or from a "src" the zone does not know by name and
// GUID, data goes into no other zone; it is still routed on inside its own zone.
TEST(BorderData, DataThatCannotBePlacedGoesNoFurtherThanItsZone)
{
    struct Case {
        const char *why;
        bool dr, entry;
        std::string src, bsrc;
        int bhop;
        bool crosses;
    };
    const Case cases[] = {
        {"enters here", true, true, "h/lan", "", -1, true},
        {"no DR", false, true, "h/lan", "", -1, false},
        {"no matching entry", true, false, "h/lan", "", -1, false},
        {"from a BR known by name and GUID", true, true, "i:/br:S:known", "Z", 3, true},
        {"from an unknown BR", true, true, "i:/br:S:other", "Z", 3, false},
        {"from a BR known by name only", true, true, "i:/br:S:nameonly", "Z", 3, false},
        {"without a zone hop", true, true, "i:/br:S:known", "Z", -1, false},
        {"at the last zone hop", true, true, "i:/br:S:known", "Z", 255, false},
        {"before the last zone hop", true, true, "i:/br:S:known", "Z", 254, true},
    };
    for (const Case &c : cases) {
        ThreeZones w;
        w.peer(w.a, "i:/br:S:known", "guid-known", 2);
        w.peer(w.a, "i:/br:S:nameonly", "", 3);
        if (!c.dr) w.a->dr = nullptr;
        w.anyEntry = c.entry;
        w.peers = {w.c1};
        w.forward(routerkit::RoutedData("orders.new", c.src, 1), c.bsrc, c.bhop);
        EXPECT_EQ(w.into("A").size(), 1u) << c.why;
        const std::vector<Sent> inC = w.into("C");
        ASSERT_EQ(inC.size(), c.crosses ? 1u : 0u) << c.why;
        if (!c.crosses) {
            EXPECT_TRUE(w.decisions.empty()) << c.why;
            continue;
        }
        EXPECT_EQ(inC[0].bsrc, c.bsrc.empty() ? "A" : c.bsrc) << c.why;
        EXPECT_EQ(inC[0].bhop, c.bhop < 0 ? 1 : c.bhop + 1) << c.why;
    }
}

// A reply on its way home: not routed on inside its zone, and in the zone that its BROUTED part
// names it becomes the routed inbox that zone's routers know, handed to the inbox side.
TEST(BorderData, AReplyEntersTheZoneItNamesAsARoutedInbox)
{
    ThreeZones w;
    w.own = {w.zb->own};
    routerkit::RoutedData d("_INBOX.1.BROUTED.1.B.ROUTED.1.net._INBOX.h.7", "i:/br:S:x", 1);
    w.forward(d, "C", 2);
    EXPECT_TRUE(w.into("A").empty());
    const std::vector<Sent> inB = w.into("B");
    ASSERT_EQ(inB.size(), 1u);
    EXPECT_EQ(inB[0].to, "inbox");
    EXPECT_EQ(inB[0].subject, "_INBOX.1.ROUTED.1.net._INBOX.h.7");
    EXPECT_EQ(inB[0].bsrc, "C");
    EXPECT_EQ(inB[0].bhop, 3);
}

// A client that replies across zones writes its reply subject itself: one that wraps the
// protocol inbox of a border router of the zone it names would be unwrapped there into that
// router's border protocol. The data path takes no such subject, in whatever wrapping, and says
// so once.
TEST(BorderData, AReplyThatWrapsAProtocolInboxGoesNowhereAndIsLoggedOnce)
{
    const char *forged[] = {
        "_INBOX.1.BROUTED.1.B.ROUTED.1.br:T:1._INBOX.1.BPROTO",
        "_INBOX.1.BROUTED.1.B._INBOX.1.BPROTO",
        "_INBOX.1.BROUTED.1.B.BROUTED.1.C.ROUTED.1.br:U:1._INBOX.1.BPROTO",
        "_INBOX.1.BROUTED.1.B.ROUTED.3.br:T:1._INBOX.1.BPROTO",
    };
    ThreeZones w;
    w.own = {w.zb->own};
    w.peers = {w.b1};
    ::LogCapture log;
    for (const char *subject : forged) w.forward(routerkit::RoutedData(subject, "i:/br:S:x", 1), "C", 2);
    EXPECT_TRUE(w.sent.empty()) << w.sent.front().zone << " " << w.sent.front().subject;
    EXPECT_EQ(w.b.protocolDrops, std::size(forged));
    const std::string text = log.text();
    EXPECT_NE(text.find("Dropped a message from a data path for the protocol subject [" + std::string(forged[0]) +
                        "]; further ones are dropped without a line."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Dropped a message", text.find("Dropped a message") + 1), std::string::npos) << text;
    // An honest reply still goes home.
    w.forward(routerkit::RoutedData("_INBOX.1.BROUTED.1.B.ROUTED.1.net._INBOX.h.7", "i:/br:S:x", 1), "C", 2);
    ASSERT_EQ(w.into("B").size(), 1u);
    EXPECT_EQ(w.into("B")[0].subject, "_INBOX.1.ROUTED.1.net._INBOX.h.7");
}

} // namespace

} // namespace ZINQ_TEST_UNIT
