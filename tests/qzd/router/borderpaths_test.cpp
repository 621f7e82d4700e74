// Border name and GUID paths and the zone routing tables over a border record of the test's own:
// synthetic zones and peer border routers, a clock the test moves, and every path message the
// senders hand out recorded. The checks are called the way the sweeps call them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qzd/core/daemon.h"
#include "qzd/router/border.h"
#include "qzd/router/bordertables.h"
#include "qzd/router/routerint.h"
#include "support/logcapture.h"
#include "support/seeds.h"

namespace ZINQ_TEST_UNIT {

namespace {

using namespace qzrd;
using namespace qzrd::border;

// A path message a sender handed to a peer, as the reader reads it back.
struct Sent {
    std::string peer;
    std::string rtype;
    bool add = true;
    std::vector<std::string> hops;
    std::vector<std::string> subjects;
};

struct PathWorld {
    static inline PathWorld *current = nullptr;
    BorderRec bd;
    std::vector<std::unique_ptr<ZoneRec>> zones;
    std::vector<std::unique_ptr<BorderRouterRec>> brs;
    double clock = 100;
    std::vector<Sent> sent;
    std::map<std::string, std::vector<std::string>> sourced; // zone name: its non-border sources
    std::vector<std::string> renamed;

    PathWorld()
    {
        current = this;
        bd.instance = "hub";
        bd.paths.hooks.now = [] { return current->clock; };
        bd.paths.hooks.send = [](BorderRouterRec *peer, zinqMsg data) {
            const char *rtype = nullptr;
            zinqMsg_GetStringEx(data, "rtype", &rtype, 0);
            ReceivedPaths r;
            std::string why;
            const PathType type = std::string(rtype) == "npth" ? kNamePath : kGuidPath;
            EXPECT_TRUE(readPathMessage(type, data, &r, &why)) << why;
            current->sent.push_back({peer->name, rtype, r.add, r.content.hops, r.subjects});
        };
        bd.paths.hooks.sourcedSubjects = [](ZoneRec *z) { return current->sourced[z->name]; };
        bd.paths.hooks.renameZone = [](ZoneRec *z) { current->renamed.push_back(z->name); };
        bd.paths.hooks.forEachRule = [](const BorderRec &, const std::string &from,
                                        const std::function<void(const ExportRule &)> &fn) {
            for (const ExportRule &r : current->rules[from]) fn(r);
        };
    }
    ~PathWorld() { current = nullptr; }

    // A zone served through interface `iface` (its internal instance "f:<iface>"), DR here.
    ZoneRec *zone(const std::string &name, const std::string &guid, const std::string &iface)
    {
        auto z = std::make_unique<ZoneRec>();
        z->name = name;
        z->guidText = guid;
        z->interfaceName = iface;
        z->localKey = "l:" + name;
        z->descriptive = iface + ":1";
        z->instances = {"f:" + iface};
        bd.interfaces[iface] = "f:" + iface;
        bd.zoneOf["f:" + iface] = z.get();
        bd.zonesByGuid[guid] = z.get();
        bd.zonesByName[name] = z.get();
        bd.ownGuids.insert(guid);
        z->own = br(z.get(), "i:/own." + name, guid);
        z->dr = z->own;
        zones.push_back(std::move(z));
        return zones.back().get();
    }
    BorderRouterRec *br(ZoneRec *z, const std::string &name, const std::string &guid)
    {
        auto b = std::make_unique<BorderRouterRec>();
        b->zone = z;
        b->name = name;
        b->guidText = guid;
        brs.push_back(std::move(b));
        return brs.back().get();
    }
    BorderRouterRec *peer(ZoneRec *z, const std::string &name, const std::string &guid)
    {
        BorderRouterRec *b = br(z, name, guid);
        z->byName[name] = b;
        z->byGuid[guid] = b;
        return b;
    }

    std::vector<PathEntry *> entries(PathType type) const
    {
        std::vector<PathEntry *> out;
        for (SweepEntry *s = bd.sweeps.head[type == kNamePath ? BORDER_OP_ALL_NAME_PATHS : BORDER_OP_ALL_GUID_PATHS];
             s != nullptr; s = s->next)
            out.push_back(static_cast<PathEntry *>(s->owner));
        return out;
    }
    PathEntry *entryOf(PathType type, const BorderRouterRec *from) const
    {
        for (PathEntry *e : entries(type))
            if (e->source == from) return e;
        return nullptr;
    }
    // Export rules by "from" interface.
    std::map<std::string, std::vector<ExportRule>> rules;
    void rule(const std::string &from, const std::string &subject, std::vector<std::string> to,
              std::vector<bool> localOnly)
    {
        ExportRule r;
        r.subject = subject;
        r.to = std::move(to);
        r.localOnly = std::move(localOnly);
        rules[from].push_back(r);
    }
    // Every entry of the type checked once, shortest first, as the "all" sweep does.
    void checkAll(PathType type)
    {
        for (PathEntry *e : entries(type)) {
            if (type == kNamePath) checkNamePath(bd, e);
            else checkGuidPath(bd, e);
        }
    }
    // The senders of every peer with something to send, at the test's clock.
    void send()
    {
        runPathSenders(bd, clock);
    }
    std::vector<std::string> table(const ZoneRec *z) const { return displayZoneRoutingTable(*z); }
};

PathContent namePath(std::vector<std::string> hops, const std::string &subject,
                     const std::string &guid = "00000000000000000000000000000001", zinq_u32 prio = 10)
{
    PathContent c;
    c.hops = std::move(hops);
    c.subject = subject;
    c.guid = guid;
    c.priority = prio;
    return c;
}

PathContent guidPath(std::vector<std::string> hops, const std::string &name, zinq_u32 prio = 10)
{
    PathContent c;
    c.hops = std::move(hops);
    c.name = name;
    c.priority = prio;
    return c;
}

std::string g(int n)
{
    char b[40];
    snprintf(b, sizeof b, "%032X", n);
    return b;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

TEST(BorderPaths, InterningSharesOneRecordPerContentAndLeavesTheContextOutsideIdentity)
{
    PathInterner in;
    PathContent base = namePath({"A", "B"}, "x.>");
    base.context = "first";
    PathInfo *p = in.intern(base);
    PathContent other = base;
    other.context = "second";
    PathInfo *same = in.intern(other);
    EXPECT_EQ(same, p);
    EXPECT_EQ(p->refs, 2u);
    EXPECT_EQ(p->c.context, "first"); // the record keeps its context
    // Each of these differs in one field of the identity: a record of its own.
    struct Case {
        const char *what;
        void (*change)(PathContent &);
    };
    const Case kCases[] = {
        {"subject", [](PathContent &c) { c.subject = "x.y"; }},
        {"no subject", [](PathContent &c) { c.subject.reset(); }},
        {"guid", [](PathContent &c) { c.guid = "00000000000000000000000000000002"; }},
        {"name", [](PathContent &c) { c.name = "A"; }},
        {"priority", [](PathContent &c) { c.priority = 11; }},
        {"flags", [](PathContent &c) { c.flags = 2; }},
        {"a hop", [](PathContent &c) { c.hops[1] = "C"; }},
        {"hop order", [](PathContent &c) { std::swap(c.hops[0], c.hops[1]); }},
        {"one more hop", [](PathContent &c) { c.hops.push_back("C"); }},
    };
    for (const Case &c : kCases) {
        PathContent d = base;
        c.change(d);
        PathInfo *q = in.intern(d);
        EXPECT_NE(q, p) << c.what;
        EXPECT_EQ(q->refs, 1u) << c.what;
        in.release(q);
    }
    EXPECT_EQ(in.size(), 1u);
    // An excluded record is never the match.
    PathInfo *fresh = in.intern(base, p);
    EXPECT_NE(fresh, p);
    in.release(fresh);
    in.release(same);
    in.release(p);
    EXPECT_EQ(in.size(), 0u);
}

TEST(BorderPaths, TheListIsOrderedByHopCountAndLongPathsShareTheLastSlot)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    BorderRouterRec *p = w.peer(a, "i:/p", g(2));
    const std::vector<size_t> lengths = {3, 1, 256, 2, 300, 256, 1, 255, 3, 257};
    int n = 0;
    for (size_t len : lengths) {
        std::vector<std::string> hops;
        for (size_t i = 0; i < len; ++i) hops.push_back("Z" + std::to_string(n) + "_" + std::to_string(i));
        ++n;
        updatePath(w.bd, true, kNamePath, p, namePath(hops, "x"), 4);
    }
    std::vector<size_t> order;
    for (PathEntry *e : w.entries(kNamePath)) order.push_back(e->info->c.hops.size());
    // In arrival order within a length; everything of 256 hops or more after 255, in arrival order.
    EXPECT_EQ(order, (std::vector<size_t>{1, 1, 2, 3, 3, 255, 256, 300, 256, 257}));
    // The index keeps working when the last entry of a length goes.
    PathEntry *lastOfThree = w.entries(kNamePath)[4];
    ASSERT_EQ(lastOfThree->info->c.hops.size(), 3u);
    removePathEntry(w.bd, lastOfThree);
    freePathEntryIfUnused(w.bd, lastOfThree);
    updatePath(w.bd, true, kNamePath, p, namePath({"n1", "n2", "n3"}, "x"), 4);
    updatePath(w.bd, true, kNamePath, p, namePath({"m1", "m2", "m3", "m4"}, "x"), 4);
    order.clear();
    for (PathEntry *e : w.entries(kNamePath)) order.push_back(e->info->c.hops.size());
    EXPECT_EQ(order, (std::vector<size_t>{1, 1, 2, 3, 3, 4, 255, 256, 300, 256, 257}));
    EXPECT_EQ(w.entries(kNamePath)[4]->info->c.hops.front(), "n1");
}

TEST(BorderPaths, AGuidChainKeepsTheBestFirstAndAnEqualHeadStays)
{
    struct Arrival {
        const char *peer;
        zinq_u32 prio;
        size_t hops;
    };
    struct Case {
        const char *what;
        std::vector<Arrival> arrivals;
        const char *chain; // peers, best first
    };
    const Case kCases[] = {
        {"fewer hops first", {{"a", 10, 3}, {"b", 10, 2}, {"c", 10, 4}}, "b,a,c"},
        {"higher priority first", {{"a", 10, 2}, {"b", 20, 5}, {"c", 15, 1}}, "b,c,a"},
        {"an equal head is kept", {{"a", 10, 2}, {"b", 10, 2}}, "a,b"},
        {"an equal one goes before the first not better", {{"a", 10, 1}, {"b", 10, 3}, {"c", 10, 3}}, "a,c,b"},
    };
    for (const Case &c : kCases) {
        PathWorld w;
        ZoneRec *a = w.zone("A", g(1), "eastA");
        int n = 10;
        for (const Arrival &x : c.arrivals) {
            BorderRouterRec *p = w.peer(a, x.peer, g(n++));
            std::vector<std::string> hops{g(99)};
            while (hops.size() < x.hops) hops.push_back(g(n++));
            updatePath(w.bd, true, kGuidPath, p, guidPath(hops, "Far", x.prio), 5);
            checkGuidPath(w.bd, w.entryOf(kGuidPath, p));
        }
        std::vector<std::string> chain;
        for (PathEntry *e : guidChain(w.bd, g(99))) chain.push_back(e->source->name);
        EXPECT_EQ(joined(chain), c.chain) << c.what;
    }
}

TEST(BorderPaths, WithdrawalsOfUnknownAndDownPathsAreLoggedAndAnUncheckedPathIsFreed)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    BorderRouterRec *p = w.peer(a, "i:/p", g(2));
    LogCapture log;
    updatePath(w.bd, false, kNamePath, p, namePath({"B"}, "x"), 4);
    EXPECT_NE(log.text().find("unknown down name path"), std::string::npos) << log.text();
    EXPECT_EQ(w.bd.paths.interner.size(), 0u);
    // Announced, then withdrawn before its check: gone at once, its content freed.
    updatePath(w.bd, true, kGuidPath, p, guidPath({g(7), g(2)}, "B"), 5);
    EXPECT_EQ(w.entries(kGuidPath).size(), 1u);
    updatePath(w.bd, false, kGuidPath, p, guidPath({g(7), g(2)}, "B"), 5);
    EXPECT_TRUE(w.entries(kGuidPath).empty());
    EXPECT_EQ(w.bd.paths.interner.size(), 0u);
    EXPECT_EQ(p->paths.entries, 0u);
    // Checked, withdrawn twice: the second is a duplicate; the entry goes at its check.
    updatePath(w.bd, true, kGuidPath, p, guidPath({g(7), g(2)}, "B"), 5);
    checkGuidPath(w.bd, w.entries(kGuidPath).front());
    updatePath(w.bd, false, kGuidPath, p, guidPath({g(7), g(2)}, "B"), 5);
    EXPECT_EQ(log.text().find("duplicate down guid path"), std::string::npos);
    updatePath(w.bd, false, kGuidPath, p, guidPath({g(7), g(2)}, "B"), 5);
    EXPECT_NE(log.text().find("duplicate down guid path"), std::string::npos) << log.text();
    ASSERT_EQ(w.entries(kGuidPath).size(), 1u);
    EXPECT_EQ(w.entries(kGuidPath).front()->state, kPathDown);
    checkGuidPath(w.bd, w.entries(kGuidPath).front());
    EXPECT_TRUE(w.entries(kGuidPath).empty());
    EXPECT_TRUE(guidChain(w.bd, g(7)).empty());
    // Down, then announced again before the check: active again.
    updatePath(w.bd, true, kNamePath, p, namePath({"B"}, "x"), 4);
    checkNamePath(w.bd, w.entries(kNamePath).front());
    updatePath(w.bd, false, kNamePath, p, namePath({"B"}, "x"), 4);
    updatePath(w.bd, true, kNamePath, p, namePath({"B"}, "x"), 4);
    EXPECT_EQ(w.entries(kNamePath).front()->state, kPathActive);
}

TEST(BorderPaths, AGuidPathGoesIntoEveryOtherZoneButNeverBackIntoItsOwn)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    ZoneRec *b = w.zone("B", g(2), "westB");
    ZoneRec *c = w.zone("C", g(3), "northC");
    BorderRouterRec *pa = w.peer(a, "i:/pa", g(11));
    w.peer(b, "i:/pb", g(12));
    w.peer(c, "i:/pc", g(13));
    updatePath(w.bd, true, kGuidPath, pa, guidPath({g(50), g(1)}, "Far"), 5);
    // This router's own path of zone A goes into A too.
    originateGuidPath(w.bd, a, true);
    w.checkAll(kGuidPath);
    w.send();
    std::map<std::string, std::vector<std::string>> told;
    for (const Sent &s : w.sent) told[s.peer].push_back(s.hops.front());
    for (auto &[peer, origins] : told) std::sort(origins.begin(), origins.end());
    EXPECT_EQ(joined(told["i:/pa"]), g(1));
    EXPECT_EQ(joined(told["i:/pb"]), g(1) + "," + g(50));
    EXPECT_EQ(joined(told["i:/pc"]), g(1) + "," + g(50));
}

// A zone merged into another while this router is its DR: what it originated is withdrawn, then
// the zone's paths are dropped at once. Each path told to another zone on its behalf is
// withdrawn there exactly once, and nothing of the zone is left.
TEST(BorderPaths, AZoneMergedAwayWhileDrWithdrawsEachPathItToldOnceAndLeavesNothing)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    ZoneRec *c = w.zone("C", g(3), "northC");
    BorderRouterRec *pa = w.peer(a, "i:/pa", g(11));
    BorderRouterRec *pc = w.peer(c, "i:/pc", g(13));
    w.sourced["A"] = {"x.>"};
    w.rule("eastA", "x.>", {"northC"}, {false});
    w.rule("eastA", "_INBOX.>", {"northC"}, {false});
    updatePath(w.bd, true, kGuidPath, pa, guidPath({g(50), g(1)}, "Far"), 5);
    originateGuidPath(w.bd, a, true);
    originateNamePaths(w.bd, a, true);
    w.checkAll(kGuidPath);
    w.checkAll(kNamePath);
    w.send();
    auto toC = [&](bool add) {
        std::vector<std::string> out;
        for (const Sent &s : w.sent)
            if (s.peer == "i:/pc" && s.add == add) out.push_back(s.rtype + " " + joined(s.hops) + " " + joined(s.subjects));
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> told = toC(true);
    // The zone's own GUID path and its peer's, and both name paths its rules open into C.
    ASSERT_EQ(told.size(), 4u) << joined(told);
    w.sent.clear();
    LogCapture log;
    originateGuidPath(w.bd, a, false);
    originateNamePaths(w.bd, a, false);
    a->dr = nullptr;
    dropZonePaths(w.bd, a);
    w.send();
    EXPECT_TRUE(toC(true).empty()) << joined(toC(true));
    EXPECT_EQ(toC(false), told);
    for (const char *odd : {"duplicate down", "unknown down", "unexpected"})
        EXPECT_EQ(log.text().find(odd), std::string::npos) << log.text();
    for (PathType type : {kNamePath, kGuidPath})
        for (PathEntry *e : w.entries(type)) EXPECT_NE(e->source->zone, a) << e->source->name;
    EXPECT_TRUE(pc->paths.send[kGuidPath].sent.empty());
    EXPECT_TRUE(pc->paths.send[kNamePath].sent.empty());
    EXPECT_EQ(w.table(c).size(), 1u) << joined(w.table(c));
}

// Only the head of an origin's chain is told to the other zones, also when an entry behind it is
// checked again: a path behind the head is never withdrawn when it goes, so it must never have
// been announced.
TEST(BorderPaths, OnlyTheHeadOfAnOriginsChainIsAnnouncedAndNothingStaleIsLeftWhenTheOtherGoes)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    ZoneRec *b = w.zone("B", g(2), "westB");
    BorderRouterRec *near = w.peer(a, "i:/near", g(11));
    BorderRouterRec *far = w.peer(a, "i:/far", g(12));
    BorderRouterRec *pb = w.peer(b, "i:/pb", g(13));
    updatePath(w.bd, true, kGuidPath, near, guidPath({g(50), g(1)}, "Z"), 5);
    updatePath(w.bd, true, kGuidPath, far, guidPath({g(50), g(60), g(1)}, "Z"), 5);
    w.checkAll(kGuidPath);
    w.checkAll(kGuidPath); // both active: checked again
    w.send();
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(w.sent[0].hops.size(), 2u);
    // The longer one goes: nothing for B; then the head goes: B is told, and holds nothing.
    updatePath(w.bd, false, kGuidPath, far, guidPath({g(50), g(60), g(1)}, "Z"), 5);
    w.checkAll(kGuidPath);
    w.clock += 100;
    w.send();
    EXPECT_EQ(w.sent.size(), 1u);
    updatePath(w.bd, false, kGuidPath, near, guidPath({g(50), g(1)}, "Z"), 5);
    w.checkAll(kGuidPath);
    w.send();
    ASSERT_EQ(w.sent.size(), 2u);
    EXPECT_FALSE(w.sent[1].add);
    EXPECT_TRUE(pb->paths.send[kGuidPath].sent.empty());
    EXPECT_EQ(w.bd.paths.interner.size(), 0u);
}

TEST(BorderPaths, AnAnnouncementWithdrawnBeforeTheSenderRanSendsNothing)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    ZoneRec *b = w.zone("B", g(2), "westB");
    BorderRouterRec *pa = w.peer(a, "i:/pa", g(11));
    w.peer(b, "i:/pb", g(12));
    updatePath(w.bd, true, kGuidPath, pa, guidPath({g(50), g(1)}, "Far"), 5);
    w.checkAll(kGuidPath);
    updatePath(w.bd, false, kGuidPath, pa, guidPath({g(50), g(1)}, "Far"), 5);
    w.checkAll(kGuidPath);
    w.send();
    EXPECT_TRUE(w.sent.empty());
    EXPECT_EQ(w.bd.paths.interner.size(), 0u);
    EXPECT_TRUE(w.bd.paths.sending[kGuidPath].empty());
}

TEST(BorderPaths, AnnouncementsWaitThirtySecondsAfterTheLastWithdrawalAndCreditsBoundWhatIsOut)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    ZoneRec *b = w.zone("B", g(2), "westB");
    BorderRouterRec *pa = w.peer(a, "i:/pa", g(11));
    BorderRouterRec *pb = w.peer(b, "i:/pb", g(12));
    w.clock = 50;
    updatePath(w.bd, true, kGuidPath, pa, guidPath({g(50), g(1)}, "Far"), 5);
    w.checkAll(kGuidPath);
    w.send();
    ASSERT_EQ(w.sent.size(), 1u);
    pathCreditReturned(w.bd, pb, kGuidPath, 1);
    // Withdrawn at 100: it goes at once; another path announced at 110 waits until 130.
    w.clock = 100;
    updatePath(w.bd, false, kGuidPath, pa, guidPath({g(50), g(1)}, "Far"), 5);
    w.checkAll(kGuidPath);
    w.send();
    ASSERT_EQ(w.sent.size(), 2u);
    EXPECT_FALSE(w.sent.back().add);
    w.clock = 110;
    updatePath(w.bd, true, kGuidPath, pa, guidPath({g(60), g(1)}, "Near"), 5);
    w.checkAll(kGuidPath);
    w.send();
    EXPECT_EQ(w.sent.size(), 2u);
    EXPECT_DOUBLE_EQ(nextPathSender(w.bd, 1e9), 130);
    w.clock = 129.5;
    w.send();
    EXPECT_EQ(w.sent.size(), 2u);
    w.clock = 130.5;
    w.send();
    ASSERT_EQ(w.sent.size(), 3u);
    EXPECT_TRUE(w.sent.back().add);
    EXPECT_EQ(w.sent.back().hops.front(), g(60));
    // 70 paths to one peer: 64 go, the rest wait for credit; one "fcack" of 1 lets one more go.
    w.sent.clear();
    pb->paths.send[kGuidPath].tokensUsed = 0;
    w.clock = 200;
    for (int i = 0; i < 70; ++i) updatePath(w.bd, true, kGuidPath, pa, guidPath({g(1000 + i), g(1)}, "Z"), 5);
    w.checkAll(kGuidPath);
    w.send();
    EXPECT_EQ(w.sent.size(), kPathCredit);
    pathCreditReturned(w.bd, pb, kGuidPath, 1);
    EXPECT_EQ(w.sent.size(), kPathCredit + 1);
    pathCreditReturned(w.bd, pb, kGuidPath, 10);
    EXPECT_EQ(w.sent.size(), 70u);
    EXPECT_TRUE(w.bd.paths.sending[kGuidPath].empty());
}

TEST(BorderPaths, DebugItemEightWritesEachPathChangeWithItsHops)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    BorderRouterRec *p = w.peer(a, "i:/p", g(2));
    const zinq_u32 saved = gQzd.debug[0];
    LogCapture log;
    gQzd.debug[0] = saved | (1u << 8);
    PathContent n = namePath({"S", "T"}, "x.y", "0000000000000003000000000000000A", 7);
    n.context = "ctx";
    updatePath(w.bd, true, kNamePath, p, n, 4);
    updatePath(w.bd, true, kGuidPath, p, guidPath({"00000000000000010000000000000002", "5"}, "Far", 9), 5);
    gQzd.debug[0] = saved;
    const std::string t = log.text();
    EXPECT_NE(t.find("Inserting name path: source S(ctx): [x.y]: {[3 10], 7}: from i:/p (14):"), std::string::npos)
        << t;
    EXPECT_NE(t.find("\tT."), std::string::npos) << t;
    EXPECT_NE(t.find("Inserting guid path: source [1 2]: [Far, 9]: from i:/p (15):"), std::string::npos) << t;
    EXPECT_NE(t.find("\t[0 5]."), std::string::npos) << t;
}

// ---- zone routing tables ----

TEST(BorderTables, RoutesRankByPriorityHopsAndOriginThenTheLargerPeerNameGoesFirst)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    BorderRouterRec *p = w.peer(a, "i:/p", g(2));
    BorderRouterRec *q = w.peer(a, "i:/q", g(3));
    PathInterner &in = w.bd.paths.interner;
    PathInfo *base = in.intern(namePath({"S", "T"}, "x", g(5), 10));
    RouteEntry existing;
    existing.info = base;
    existing.peer = p;
    existing.dueTo = "x";
    struct Case {
        const char *what;
        PathContent content;
        BorderRouterRec *peer;
        const char *dueTo;
        int sign;
    };
    PathContent withFlags = namePath({"S", "T"}, "x", g(5), 10);
    withFlags.flags = 2;
    const Case kCases[] = {
        {"higher priority", namePath({"S", "T"}, "x", g(5), 11), p, "x", -1},
        {"lower priority", namePath({"S"}, "x", g(5), 9), p, "x", 1},
        {"fewer hops", namePath({"S"}, "x", g(5), 10), p, "x", -1},
        {"more hops", namePath({"S", "T", "U"}, "x", g(5), 10), p, "x", 1},
        {"larger origin", namePath({"S", "U"}, "x", g(6), 10), p, "x", -1},
        {"smaller origin", namePath({"S", "U"}, "x", g(4), 10), p, "x", 1},
        {"same peer, higher flags", withFlags, p, "x", -1},
        {"same route", namePath({"S", "T"}, "x", g(5), 10), p, "x", 0},
        {"same content, larger peer", namePath({"S", "T"}, "x", g(5), 10), q, "x", -1},
        {"equal rank, larger peer", namePath({"S", "U"}, "x", g(5), 10), q, "x", -1},
    };
    for (const Case &c : kCases) {
        PathInfo *info = in.intern(c.content);
        const int r = compareRoutes(existing, info, c.peer, c.dueTo);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.what;
        in.release(info);
    }
    // The smaller peer name goes after an equal route through a larger one.
    existing.peer = q;
    PathInfo *same = in.intern(namePath({"S", "T"}, "x", g(5), 10));
    EXPECT_GT(compareRoutes(existing, same, p, "x"), 0);
    in.release(same);
    in.release(base);
}

TEST(BorderTables, ANamePathIsExtendedInstalledAndCarriedOnlyWhereAnExportRuleOpensItsSubject)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    ZoneRec *b = w.zone("B", g(2), "westB");
    ZoneRec *c = w.zone("C", g(3), "northC");
    w.peer(b, "i:/pb", g(12));
    BorderRouterRec *pa = w.peer(a, "i:/pa", g(11));
    // Without a rule: in the peer's own table, in no zone's.
    updatePath(w.bd, true, kNamePath, pa, namePath({"Far", "A"}, "x.>"), 4);
    w.checkAll(kNamePath);
    EXPECT_TRUE(sourcesCovering(b->paths.table, "x.y").empty());
    ASSERT_TRUE(peerBestRoute(*pa, "Far", "x.y"));
    EXPECT_EQ(peerBestRoute(*pa, "Far", "x.y")->hops, 2u);
    // A to B "x.y.>": B's table gets the intersection through pa, C's nothing.
    w.rule("eastA", "*.y.>", {"westB", "northC"}, {false, true});
    w.checkAll(kNamePath);
    std::vector<BestRoute> inB = sourcesCovering(b->paths.table, "x.y.z");
    ASSERT_EQ(inB.size(), 1u);
    EXPECT_EQ(inB[0].source, "Far");
    EXPECT_EQ(inB[0].pattern, "x.y.>");
    EXPECT_EQ(inB[0].peer, pa);
    EXPECT_EQ(inB[0].hops, 2u);
    EXPECT_TRUE(routeUsesBR(b->paths.table, "Far", "x.y.z", pa));
    EXPECT_FALSE(routeUsesBR(b->paths.table, "Far", "x.q", pa));
    EXPECT_TRUE(sourcesCovering(c->paths.table, "x.y.z").empty()); // local only: one-hop paths
    // B's peer hears it.
    w.send();
    ASSERT_FALSE(w.sent.empty());
    EXPECT_EQ(w.sent.back().peer, "i:/pb");
    EXPECT_EQ(joined(w.sent.back().hops), "Far,A");
    EXPECT_EQ(joined(w.sent.back().subjects), "x.y.>");
    // A one-hop path from A's own source reaches the local-only destination, extended by A.
    updatePath(w.bd, true, kNamePath, pa, namePath({"Near"}, "q.y.1"), 4);
    w.checkAll(kNamePath);
    std::vector<BestRoute> inC = sourcesAt(c->paths.table, "q.y.1");
    EXPECT_TRUE(inC.empty()); // "Near" then "A": two hops as installed
    updatePath(w.bd, true, kNamePath, pa, namePath({"A"}, "q.y.1"), 4);
    w.checkAll(kNamePath);
    inC = sourcesAt(c->paths.table, "q.y.1");
    ASSERT_EQ(inC.size(), 1u);
    EXPECT_EQ(inC[0].source, "A");
    EXPECT_EQ(inC[0].hops, 1u);
    // Display of B's table.
    const std::vector<std::string> lines = w.table(b);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1: Routing Table for zone B:");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "\t[x.y.>]:                  Far: through i:/pa               : count   2: priority    10."),
              lines.end())
        << joined(lines);
    // Withdrawn: out of every table, and B's peer is told.
    w.sent.clear();
    updatePath(w.bd, false, kNamePath, pa, namePath({"Far", "A"}, "x.>"), 4);
    w.checkAll(kNamePath);
    EXPECT_TRUE(sourcesCovering(b->paths.table, "x.y.z").empty());
    EXPECT_FALSE(peerBestRoute(*pa, "Far", "x.y"));
    w.clock += 1000;
    w.send();
    ASSERT_FALSE(w.sent.empty());
    EXPECT_FALSE(w.sent.front().add);
    EXPECT_EQ(joined(w.sent.front().hops), "Far,A");
}

TEST(BorderTables, LoopingPathsAreNeverInstalledAndAnInstalledOneThatStartsToLoopGoes)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    ZoneRec *b = w.zone("B", g(2), "westB");
    BorderRouterRec *pa = w.peer(a, "i:/pa", g(11));
    w.rule("eastA", ">", {"westB"}, {false});
    // Through A already: a loop at A, dropped unchecked.
    updatePath(w.bd, true, kNamePath, pa, namePath({"A", "X", "Y"}, "l1"), 4);
    // Through B already: installed in A's peer table, never into B (more than one hop).
    updatePath(w.bd, true, kNamePath, pa, namePath({"X", "B"}, "l2"), 4);
    // The last hop is A: taken as it is.
    updatePath(w.bd, true, kNamePath, pa, namePath({"X", "A"}, "l3"), 4);
    w.checkAll(kNamePath);
    EXPECT_FALSE(peerBestRoute(*pa, "A", "l1"));
    EXPECT_TRUE(peerBestRoute(*pa, "X", "l2"));
    EXPECT_TRUE(sourcesAt(b->paths.table, "l2").empty());
    ASSERT_EQ(sourcesAt(b->paths.table, "l3").size(), 1u);
    EXPECT_EQ(sourcesAt(b->paths.table, "l3")[0].hops, 2u);
    EXPECT_EQ(w.entries(kNamePath).size(), 2u);
    // Zone A is renamed to X: l3's path now loops and goes at the next check.
    w.bd.zonesByName.erase("A");
    a->name = "X";
    w.checkAll(kNamePath);
    EXPECT_TRUE(sourcesAt(b->paths.table, "l3").empty());
    EXPECT_FALSE(peerBestRoute(*pa, "X", "l3"));
}

TEST(BorderTables, AnOriginatedNamePathStandsWhileItsSubjectHasANonBorderSourceAndThisRouterIsDr)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    w.peer(a, "i:/pa", g(11));
    w.sourced["A"] = {"s.1", "s.2"};
    originateNamePaths(w.bd, a, true);
    w.checkAll(kNamePath);
    std::vector<std::string> subjects;
    for (const auto &[subject, set] : a->paths.table.subjects) subjects.push_back(subject);
    EXPECT_EQ(joined(subjects), "_INBOX.>,s.1,s.2");
    // s.2 loses its source: its path goes at the next check.
    w.sourced["A"] = {"s.1"};
    w.checkAll(kNamePath);
    subjects.clear();
    for (const auto &[subject, set] : a->paths.table.subjects) subjects.push_back(subject);
    EXPECT_EQ(joined(subjects), "_INBOX.>,s.1");
    // No longer DR: everything it originated goes.
    a->dr = nullptr;
    w.checkAll(kNamePath);
    EXPECT_TRUE(a->paths.table.subjects.empty());
    EXPECT_TRUE(w.entries(kNamePath).empty());
}

} // namespace

} // namespace ZINQ_TEST_UNIT

namespace ZINQ_TEST_UNIT {

namespace {

struct MsgHolder {
    zinqMsg m = nullptr;
    ~MsgHolder()
    {
        if (m != nullptr) zinqMsg_Destroy(m);
    }
};

// A message of the test's own: `fill` adds its fields.
template <typename F>
zinqMsg handMade(F fill)
{
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    fill(m);
    return m;
}

zinqMsg list(const std::vector<std::string> &texts)
{
    zinqMsg l = nullptr;
    zinqMsg_Create(&l);
    for (const std::string &t : texts) zinqMsg_AddStringEx(l, nullptr, t.c_str(), 0);
    return l;
}

TEST(BorderPathIntake, WhatTheWriterMakesReadsBackAsWritten)
{
    PathInterner in;
    PathContent n = namePath({"A", "B", "C"}, "x.*.>", "0123456789ABCDEF0000000000000042", 12);
    n.flags = 6;
    PathContent gp = guidPath({"0123456789ABCDEF0000000000000042", "00000000000000000000000000000007"}, "Zed", 10);
    gp.context = "east:1";
    for (bool withdrawal : {false, true})
        for (PathType type : {kNamePath, kGuidPath}) {
            PathInfo *p = in.intern(type == kNamePath ? n : gp);
            MsgHolder m;
            ASSERT_EQ(buildPathMessage(type, *p, withdrawal, &m.m), ZINQ_OK);
            zinq_u32 fctk = 0;
            EXPECT_EQ(zinqMsg_GetU32Ex(m.m, "fctk", &fctk, 0), ZINQ_OK);
            EXPECT_EQ(fctk, 1u);
            ReceivedPaths r;
            std::string why;
            ASSERT_TRUE(readPathMessage(type, m.m, &r, &why)) << why;
            EXPECT_TRUE(why.empty()) << why;
            EXPECT_EQ(r.add, !withdrawal);
            EXPECT_EQ(r.content.hops, p->c.hops);
            EXPECT_EQ(r.content.flags, p->c.flags);
            EXPECT_EQ(r.content.priority, p->c.priority);
            EXPECT_EQ(r.content.context, p->c.context);
            if (type == kNamePath) {
                EXPECT_EQ(r.content.guid, n.guid);
                EXPECT_EQ(r.subjects, std::vector<std::string>{"x.*.>"});
            } else {
                EXPECT_EQ(r.content.name, "Zed");
            }
            in.release(p);
        }
}

TEST(BorderPathIntake, BadItemsAreLeftOutAndAPathWithoutWhatItNeedsIsRefused)
{
    const zinq_u64 origin[2] = {1, 2};
    struct Case {
        const char *what;
        PathType type;
        zinqMsg message;
        bool accepted;
        size_t subjects;
    };
    // Subject fields whose bytes are no subject a router can take: a token count past its
    // tokens; a token that holds a NUL byte, whose text would end there (and name "" or another
    // subject).
    const std::vector<zinq_u8> pastTokens = {0x00, 0x06, 0x03, 0x03, 'q', 0x00};
    const std::vector<zinq_u8> nulInToken = {0x00, 0x09, 0x02, 0x03, 0x00, 0x00, 0x03, '>', 0x00};
    const std::vector<zinq_u8> nulInside = {0x00, 0x0B, 0x02, 0x05, 'a', 0x00, 'b', 0x00, 0x03, 'c', 0x00};
    auto npth = [&](bool guid, std::vector<std::string> hops, const std::vector<zinq_u8> &bad) {
        return handMade([&](zinqMsg m) {
            zinqMsg_AddStringEx(m, "rtype", "npth", 0);
            if (guid) zinqMsg_AddU64ArrayEx(m, "guid", origin, 2, 0);
            zinqMsg subl = nullptr;
            zinqMsg_Create(&subl);
            zinqMsg_AddStringAsSubjectEx(subl, nullptr, "a.b", 0);
            if (!bad.empty()) zinqMsg_AddSubjectEx(subl, nullptr, bad.data(), 0);
            zinqMsg_AddMsgEx(m, "subl", subl, 0);
            zinqMsg_Destroy(subl);
            zinqMsg l = list(hops);
            zinqMsg_AddMsgEx(m, "nlst", l, 0);
            zinqMsg_Destroy(l);
        });
    };
    std::vector<std::string> tooLong(kMaxHopsPerPath + 1, "Z");
    const Case kCases[] = {
        {"a good one", kNamePath, npth(true, {"A", "B"}, {}), true, 1},
        {"no guid: no origin to tell it by", kNamePath, npth(false, {"A"}, {}), false, 0},
        {"a hop with a blank", kNamePath, npth(true, {"A", "B C"}, {}), false, 0},
        {"empty hops are passed over", kNamePath, npth(true, {"", "A"}, {}), true, 1},
        {"no hop", kNamePath, npth(true, {}, {}), false, 0},
        {"too many hops", kNamePath, npth(true, tooLong, {}), false, 0},
        {"a bad subject is left out", kNamePath, npth(true, {"A"}, pastTokens), true, 1},
        {"a subject that begins with a NUL is left out", kNamePath, npth(true, {"A"}, nulInToken), true, 1},
        {"a subject with a NUL inside is left out", kNamePath, npth(true, {"A"}, nulInside), true, 1},
        {"gpth without name", kGuidPath, handMade([&](zinqMsg m) {
             zinqMsg l = nullptr;
             zinqMsg_Create(&l);
             zinqMsg_AddU64ArrayEx(l, nullptr, origin, 2, 0);
             zinqMsg_AddMsgEx(m, "glst", l, 0);
             zinqMsg_Destroy(l);
         }),
         false, 0},
        {"gpth hops of other widths are passed over", kGuidPath, handMade([&](zinqMsg m) {
             zinqMsg_AddStringEx(m, "name", "Zed", 0);
             zinqMsg l = nullptr;
             zinqMsg_Create(&l);
             const zinq_u64 three[3] = {1, 2, 3};
             zinqMsg_AddU64ArrayEx(l, nullptr, three, 3, 0);
             zinqMsg_AddU64ArrayEx(l, nullptr, origin, 2, 0);
             zinqMsg_AddMsgEx(m, "glst", l, 0);
             zinqMsg_Destroy(l);
         }),
         true, 0},
    };
    for (const Case &c : kCases) {
        MsgHolder hold{c.message};
        ReceivedPaths r;
        std::string why;
        EXPECT_EQ(readPathMessage(c.type, c.message, &r, &why), c.accepted) << c.what << ": " << why;
        if (c.accepted && c.type == kNamePath) {
            EXPECT_EQ(r.subjects.size(), c.subjects) << c.what;
        }
        if (c.accepted && c.type == kGuidPath) {
            EXPECT_EQ(r.content.hops.size(), 1u) << c.what;
        }
        if (!c.accepted) {
            EXPECT_FALSE(why.empty()) << c.what;
        }
    }
}

TEST(BorderPathIntake, AGuidPathThroughOurOwnZoneIsALoopAndAGreaterOriginRenamesOurZone)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(0x20), "eastA");
    ZoneRec *b = w.zone("B", g(0x30), "westB");
    BorderRouterRec *pa = w.peer(a, "i:/pa", g(11));
    ReceivedPaths r;
    r.content = guidPath({g(0x90), g(0x30)}, "Far");
    receivePaths(w.bd, pa, kGuidPath, r);
    EXPECT_TRUE(w.entries(kGuidPath).empty()); // through zone B, which is ours
    // Zone B's name from a greater origin: B (DR here, smaller GUID) takes a new name.
    r.content = guidPath({g(0x90)}, "B");
    receivePaths(w.bd, pa, kGuidPath, r);
    ASSERT_EQ(w.entries(kGuidPath).size(), 1u);
    EXPECT_EQ(w.entries(kGuidPath).front()->info->c.hops, (std::vector<std::string>{g(0x90), g(0x20)}));
    EXPECT_EQ(joined(w.renamed), "B");
    // From a smaller origin, or while not DR: nothing.
    w.renamed.clear();
    r.content = guidPath({g(0x25)}, "B");
    receivePaths(w.bd, pa, kGuidPath, r);
    b->dr = nullptr;
    r.content = guidPath({g(0x95)}, "B");
    receivePaths(w.bd, pa, kGuidPath, r);
    EXPECT_TRUE(w.renamed.empty());
}

// What a peer's paths make this router hold is counted in bytes against the peer and against
// all peers together: an announcement past either bound is dropped with one line for each bound,
// withdrawals still count, and what they free takes new paths again. The bytes come back to zero
// with the last path.
TEST(BorderPathIntake, WhatThePeersMakeThisRouterHoldIsBoundedInBytesPerPeerAndInAll)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    BorderRouterRec *pa = w.peer(a, "i:/pa", g(11));
    BorderRouterRec *pb = w.peer(a, "i:/pb", g(12));
    const PathContent far = namePath({"Far", "Mid"}, "");
    const size_t one = pathEntryBytes(namePath({"Far", "Mid"}, "s.1"));
    const size_t hops = 2 * hopListBytes(far.hops);
    // Room for three of one peer's paths, and five in all.
    w.bd.paths.peerBound = hops + 3 * one;
    w.bd.paths.totalBound = 2 * hops + 5 * one;
    LogCapture log;
    ReceivedPaths r;
    r.content = far;
    r.subjects = {"s.1", "s.2", "s.3", "s.4"};
    receivePaths(w.bd, pa, kNamePath, r);
    receivePaths(w.bd, pa, kNamePath, r);
    EXPECT_EQ(w.entries(kNamePath).size(), 3u);
    EXPECT_EQ(pa->paths.bytes, hops + 3 * one);
    receivePaths(w.bd, pb, kNamePath, r);
    EXPECT_EQ(w.entries(kNamePath).size(), 5u);
    EXPECT_EQ(w.bd.paths.bytes, 2 * hops + 5 * one);
    const std::string t = log.text();
    for (const char *line : {"Border router i:/pa holds the most path bytes a peer may (",
                             "The border routers hold the most path bytes they may in all ("}) {
        const size_t first = t.find(line);
        EXPECT_NE(first, std::string::npos) << line << "\n" << t;
        EXPECT_EQ(t.find(line, first + 1), std::string::npos) << line << "\n" << t;
    }
    EXPECT_EQ(t.find("i:/pb holds the most"), std::string::npos) << t;
    // A withdrawal counts, and what it frees (once its entry is checked) takes a path again.
    r.add = false;
    r.subjects = {"s.1"};
    receivePaths(w.bd, pa, kNamePath, r);
    w.checkAll(kNamePath);
    EXPECT_EQ(w.entries(kNamePath).size(), 4u);
    r.add = true;
    r.subjects = {"s.4"};
    receivePaths(w.bd, pa, kNamePath, r);
    EXPECT_EQ(w.entries(kNamePath).size(), 5u);
    r.add = false;
    r.subjects = {"s.1", "s.2", "s.3", "s.4"};
    receivePaths(w.bd, pa, kNamePath, r);
    receivePaths(w.bd, pb, kNamePath, r);
    w.checkAll(kNamePath);
    EXPECT_TRUE(w.entries(kNamePath).empty());
    EXPECT_EQ(pa->paths.bytes, 0u);
    EXPECT_EQ(w.bd.paths.bytes, 0u);
}

// The paths of one "npth", one per subject, hold its hops once; so do the longer contents the
// zone tables make of them, and a second peer's paths of the same hops. The list goes with the
// last content of it.
TEST(BorderPathIntake, ThePathsOfOneMessageShareItsHops)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    BorderRouterRec *pa = w.peer(a, "i:/pa", g(11));
    BorderRouterRec *pb = w.peer(a, "i:/pb", g(12));
    std::vector<std::string> hops;
    for (int k = 0; k < 64; ++k) hops.push_back("Z" + std::to_string(k) + std::string(200, 'x'));
    ReceivedPaths r;
    r.content = namePath(hops, "");
    for (int k = 0; k < 100; ++k) r.subjects.push_back("s." + std::to_string(k));
    receivePaths(w.bd, pa, kNamePath, r);
    receivePaths(w.bd, pb, kNamePath, r);
    w.checkAll(kNamePath);
    std::set<const void *> lists;
    for (PathEntry *e : w.entries(kNamePath)) lists.insert(e->info->c.hops.identity());
    EXPECT_EQ(w.entries(kNamePath).size(), 200u);
    EXPECT_EQ(lists.size(), 1u);
    EXPECT_LE(w.bd.paths.interner.hopLists(), 2u); // the hops, and the hops one zone longer
    r.add = false;
    receivePaths(w.bd, pa, kNamePath, r);
    receivePaths(w.bd, pb, kNamePath, r);
    w.checkAll(kNamePath);
    EXPECT_TRUE(w.entries(kNamePath).empty());
    EXPECT_EQ(w.bd.paths.interner.hopLists(), 0u);
    EXPECT_EQ(w.bd.paths.interner.size(), 0u);
}

} // namespace

} // namespace ZINQ_TEST_UNIT

namespace ZINQ_TEST_UNIT {

namespace {

TEST(BorderPathIntake, SeedCorpusHoldsThePathMessagesTheWriterMakes)
{
    PathInterner in;
    PathContent n = namePath({"Far", "Near"}, "x.>", "0123456789ABCDEF0123456789ABCDEF", 10);
    PathContent gp = guidPath({"0123456789ABCDEF0123456789ABCDEF", "00000000000000000000000000000007"}, "Far", 10);
    gp.context = "east:1";
    struct Seed {
        const char *name;
        PathType type;
        const PathContent *content;
        bool withdrawal;
    };
    const Seed kSeeds[] = {
        {"npth", kNamePath, &n, false}, {"npth-withdrawal", kNamePath, &n, true}, {"gpth", kGuidPath, &gp, false},
    };
    BorderEnvelope env;
    env.guid = {0x0123456789ABCDEFull, 0x1122334455667788ull};
    env.cid = 1;
    env.seqno = 4;
    env.dname = "i:/br:east:hub";
    const std::string dir = std::string(ZINQ_SOURCE_DIR) + "/tests/corpus/border_message/";
    for (const Seed &s : kSeeds) {
        PathInfo *p = in.intern(*s.content);
        MsgHolder data, built;
        ASSERT_EQ(buildPathMessage(s.type, *p, s.withdrawal, &data.m), ZINQ_OK) << s.name;
        ASSERT_EQ(wrapBorderMessage(data.m, env, protocolInbox("7F000001", env.dname), &built.m), ZINQ_OK) << s.name;
        zinqtest::expectSeed(dir + s.name, zinqtest::envelopeBytes(built.m));
        BorderMessage back;
        std::string why, note;
        EXPECT_TRUE(readBorderMessage(built.m, &back, &why, &note)) << s.name << ": " << why;
        EXPECT_EQ(back.fctk, 1u) << s.name;
        in.release(p);
    }
}

// Interest in B for data sourced in Far behind A (rule A to B): the subscription check asks pa with
// a "bsub" for zone Far and imports into B; the interest gone, a "bcan" follows. A source one hop
// away, reached through its zone's DR, is subscribed in that zone's instances and never by "bsub".
TEST(BorderSubscriptionCheck, InterestIsRequestedThroughTheBestRouteAndWithdrawnWithIt)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    ZoneRec *b = w.zone("B", g(2), "westB");
    BorderRouterRec *pa = w.peer(a, "i:/pa", g(11));
    a->dr = pa;
    w.rule("eastA", "x.>", {"westB"}, {false});
    updatePath(w.bd, true, kNamePath, pa, namePath({"Far", "A"}, "x.>"), 4);
    updatePath(w.bd, true, kNamePath, pa, namePath({"A"}, "x.>", g(50)), 4);
    w.checkAll(kNamePath);
    ASSERT_EQ(sourcesCovering(b->paths.table, "x.y").size(), 2u);
    static std::vector<std::string> *subs = nullptr, *instances = nullptr;
    std::vector<std::string> sentSubs, instanceLog;
    subs = &sentSubs;
    instances = &instanceLog;
    w.bd.paths.hooks.send = [](BorderRouterRec *peer, zinqMsg data) {
        ReceivedSubscriptions r;
        std::string why;
        const char *rtype = nullptr;
        zinqMsg_GetStringEx(data, "rtype", &rtype, 0);
        ASSERT_TRUE(readSubscriptionMessage(data, &r, &why)) << why;
        subs->push_back(std::string(rtype) + " " + r.zones[0] + " " + r.subjects[0] + " " + peer->name);
    };
    w.bd.subs.hooks.instanceInterest = [](const std::string &inst, const std::string &subject, bool on) {
        instances->push_back((on ? "+" : "-") + inst + " " + subject);
    };
    auto interest = [&](bool add) {
        BorderSubscriptionRec *e = findBorderSubscription(w.bd, "x.y", add);
        ASSERT_NE(e, nullptr);
        recordZoneInterest(w.bd, e->received, add, b->localKey, b->own, 0, false, "x.y");
        checkSubscription(w.bd, e);
    };
    interest(true);
    EXPECT_EQ(sentSubs, std::vector<std::string>{"bsub Far x.y i:/pa"});
    EXPECT_EQ(instanceLog, std::vector<std::string>{"+f:eastA x.y"});
    std::vector<BorderRouterRec *> into;
    importersOf(w.bd, "x.y", "Far", &into);
    EXPECT_EQ(into, std::vector<BorderRouterRec *>{b->own});
    EXPECT_TRUE(anyEntryMatching(w.bd, "x.y"));
    // Checked again: nothing changes, nothing more goes.
    checkSubscription(w.bd, findBorderSubscription(w.bd, "x.y", false));
    EXPECT_EQ(sentSubs.size(), 1u);
    EXPECT_EQ(instanceLog.size(), 1u);
    interest(false);
    EXPECT_EQ(sentSubs, (std::vector<std::string>{"bsub Far x.y i:/pa", "bcan Far x.y i:/pa"}));
    EXPECT_EQ(instanceLog, (std::vector<std::string>{"+f:eastA x.y", "-f:eastA x.y"}));
    EXPECT_EQ(findBorderSubscription(w.bd, "x.y", false), nullptr);
    EXPECT_FALSE(anyEntryMatching(w.bd, "x.y"));
}

// A peer of B with a better route from the source imports the subject: we only ask for it when
// another BR asked us.
TEST(BorderSubscriptionCheck, ABetterImporterInTheZoneKeepsUsFromImporting)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    ZoneRec *b = w.zone("B", g(2), "westB");
    BorderRouterRec *pa = w.peer(a, "i:/pa", g(11));
    BorderRouterRec *pb = w.peer(b, "i:/pb", g(12));
    w.rule("eastA", "x.>", {"westB"}, {false});
    updatePath(w.bd, true, kNamePath, pa, namePath({"Far", "Mid", "A"}, "x.>"), 4);
    // pb's own table: Far in two hops, better than our three.
    updatePath(w.bd, true, kNamePath, pb, namePath({"Far", "B"}, "x.>", g(60)), 4);
    w.checkAll(kNamePath);
    ASSERT_EQ(sourcesCovering(b->paths.table, "x.y").size(), 1u);
    ASSERT_TRUE(peerBestRoute(*pb, "Far", "x.y"));
    static std::vector<std::string> *subs = nullptr;
    std::vector<std::string> sentSubs;
    subs = &sentSubs;
    w.bd.paths.hooks.send = [](BorderRouterRec *, zinqMsg data) {
        const char *rtype = nullptr;
        zinqMsg_GetStringEx(data, "rtype", &rtype, 0);
        subs->push_back(rtype);
    };
    BorderSubscriptionRec *e = findBorderSubscription(w.bd, "x.y", true);
    recordZoneInterest(w.bd, e->received, true, b->localKey, b->own, 0, false, "x.y");
    checkSubscription(w.bd, e);
    EXPECT_TRUE(sentSubs.empty());
    e = findBorderSubscription(w.bd, "x.y", false);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->importer.empty());
    // pb asks us for Far's data: now we request it, still without importing.
    recordZoneInterest(w.bd, e->received, true, "Far", pb, 1, false, "x.y");
    checkSubscription(w.bd, e);
    EXPECT_EQ(sentSubs, std::vector<std::string>{"bsub"});
    EXPECT_TRUE(e->importer.empty());
    std::vector<BorderRouterRec *> to;
    subscribersOf(w.bd, "x.y", "Far", &to);
    EXPECT_EQ(to, std::vector<BorderRouterRec *>{pb});
}

// The export decision of a zone: a subject its table registers goes on the zone's export list
// while this router imports it best from a source behind another zone; a better importer in the
// zone, a route through the zone itself, no route, or an inbox subject keep it off.
TEST(BorderZoneExport, ASubjectIsOfferedToAZoneOnlyWhileThisRouterImportsItBest)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    ZoneRec *b = w.zone("B", g(2), "westB");
    BorderRouterRec *pa = w.peer(a, "i:/pa", g(11));
    w.rule("eastA", "x.>", {"westB"}, {false});
    w.rule("eastA", "_INBOX.>", {"westB"}, {false});
    updatePath(w.bd, true, kNamePath, pa, namePath({"Far", "Mid", "A"}, "x.>"), 4);
    updatePath(w.bd, true, kNamePath, pa, namePath({"Far", "Mid", "A"}, "_INBOX.>", g(51)), 4);
    w.checkAll(kNamePath);
    ASSERT_EQ(sourcesAt(b->paths.table, "x.>").size(), 1u);
    struct Case {
        ZoneRec *zone;
        const char *subject;
        bool decided, wanted;
    } cases[] = {
        {b, "x.>", true, true},
        {b, "x.y", true, false},       // registered under "x.>" only: taken off
        {b, "_INBOX.>", false, false}, // inboxes are never decided here
        {a, "x.>", true, false},       // A reaches Far through its own peer pa
    };
    for (const Case &c : cases) {
        bool decided = !c.decided;
        EXPECT_EQ(zoneExportWanted(w.bd, c.zone, c.subject, false, &decided), c.wanted) << c.zone->name << " " << c.subject;
        EXPECT_EQ(decided, c.decided) << c.zone->name << " " << c.subject;
    }
    // A BR of B with a better route from Far imports it: B is no longer offered it from here.
    BorderRouterRec *pb = w.peer(b, "i:/pb", g(12));
    updatePath(w.bd, true, kNamePath, pb, namePath({"Far", "B"}, "x.>", g(60)), 4);
    w.checkAll(kNamePath);
    bool decided = false;
    EXPECT_FALSE(zoneExportWanted(w.bd, b, "x.>", false, &decided));
    EXPECT_TRUE(decided);
}

// A zone that came up a moment ago (this router restarted) and a BR of it that its routing shows
// but that was not heard and checked yet, or has not told its route from the source: that BR may
// be importing already, so this router begins no import into the zone, neither offering the
// subject nor taking its data, until the BR is checked and its route known, or the zone is no
// longer young. What it already imports it goes on importing.
TEST(BorderZoneExport, AYoungZoneBeginsNoImportBesideABorderRouterNotYetHeard)
{
    PathWorld w;
    ZoneRec *a = w.zone("A", g(1), "eastA");
    ZoneRec *b = w.zone("B", g(2), "westB");
    BorderRouterRec *pa = w.peer(a, "i:/pa", g(11));
    w.rule("eastA", "x.>", {"westB"}, {false});
    updatePath(w.bd, true, kNamePath, pa, namePath({"Far", "Mid", "A"}, "x.>"), 4);
    w.checkAll(kNamePath);
    // pb: shown by B's routing, not yet identified.
    BorderRouterRec *pb = w.br(b, "i:/pb", "");
    b->byName[pb->name] = pb;
    pb->routed = true;
    b->youngUntil = w.clock + 75;
    w.bd.paths.hooks.send = [](BorderRouterRec *, zinqMsg) {}; // the requests toward pa: not looked at here
    BorderSubscriptionRec *e = findBorderSubscription(w.bd, "x.y", true);
    recordZoneInterest(w.bd, e->received, true, b->localKey, b->own, 0, false, "x.y");

    struct Case {
        const char *name;
        std::function<void()> set;
        bool offered; // the subject is on the zone's export list already
        bool imports; // this router imports it from Far into B already
        bool wanted;
    } cases[] = {
        {"waiting", [] {}, false, false, false},
        {"importing already", [] {}, true, true, true},
        {"gone from the zone's routing", [&] { pb->routed = false; }, false, false, true},
        // Its paths under the zone's agreed name come after the check.
        {"checked, no route from it yet", [&] { pb->checked = true; }, false, false, false},
        {"down", [&] { pb->down = true; }, false, false, true},
        {"the zone no longer young", [&] { w.clock = b->youngUntil; }, false, false, true},
        // Last: the route it told stays. It reaches Far in four hops, we in three.
        {"checked, its route worse than ours",
         [&] {
             pb->checked = true;
             updatePath(w.bd, true, kNamePath, pb, namePath({"Far", "X", "Y", "B"}, "x.>", g(61)), 4);
             w.checkAll(kNamePath);
         },
         false, false, true},
    };
    for (const Case &c : cases) {
        pb->routed = true;
        pb->checked = pb->down = false;
        w.clock = 100;
        c.set();
        bool decided = false;
        EXPECT_EQ(zoneExportWanted(w.bd, b, "x.>", c.offered, &decided), c.wanted) << c.name;
        e->importer.clear();
        if (c.imports) e->importer["Far"][b->own] = 0;
        checkSubscription(w.bd, e);
        EXPECT_EQ(hasZoneInterest(e->importer, "Far", b->own), c.wanted) << c.name;
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
