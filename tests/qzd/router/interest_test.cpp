// Subject interest of one router driven by hand: a small graph of rows and routes, the
// potential sources and trade lists, and the batches each row is sent.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qzd/router/interest.h"

namespace ZINQ_TEST_UNIT {

namespace {

using namespace qzrd;

// Rows: 1 and 3 neighbors, 2 a local network (this router's lname is node 10, its network's
// pseudo-node node 11). Node 1 is a far network's pseudo-node, exporting "routed.>".
struct Graph {
    std::map<int, int> hop = {{1, 1}, {11, 2}};
    std::map<int, zinq_u32> cost = {{1, 2}, {11, 1}};
    std::map<int, bool> up = {{1, true}, {2, true}, {3, true}};
    std::vector<LocalPeer> peers; // the other routers of row 2, their cost to node 1
    int classes = 0;              // the version classes of row 2's routers
    std::vector<std::string> sent; // "row +subject src,src" / "row -subject ..."
    std::map<int, double> timers;
    zinq_u32 clock = 1000;
    std::vector<std::pair<int, Psrc>> psrcSent;
    double psrcTimer = -1;
    std::unique_ptr<PotentialSources> sources;
    std::unique_ptr<Interest> interest;

    std::string name(int n) const { return "N" + std::to_string(n); }

    Graph()
    {
        SourceHooks sh;
        sh.clock = [this] { return clock; };
        sh.nodeId = [](const std::string &n) { return std::stoi(n.substr(1)); };
        sh.nodeName = [this](int n) { return name(n); };
        sh.isOwn = [](int n) { return n == 0 || n == 10 || n == 11; };
        sh.highestRow = [] { return 3; };
        sh.rowUp = [this](int r) { return up[r]; };
        sh.send = [this](int r, const Psrc &p) { psrcSent.emplace_back(r, p); };
        sh.armTimer = [this](double s) { psrcTimer = s; };
        sh.identityPending = [] {};
        sources = std::make_unique<PotentialSources>(std::move(sh));
        InterestHooks h;
        h.highestRow = [] { return 3; };
        h.nodeCount = [] { return 12; };
        h.rowInUse = [](int r) { return r >= 1 && r <= 3; };
        h.rowUp = [this](int r) { return up[r]; };
        h.rowIsLocal = [](int r) { return r == 2; };
        h.firstHop = [this](int f) { return hop.count(f) != 0 ? hop[f] : -1; };
        h.cost = [this](int f) { return cost.count(f) != 0 ? cost[f] : 1000u; };
        h.pseudoNode = [](int r) { return r == 2 ? 11 : -1; };
        h.ownLname = [](int r) { return r == 2 ? 10 : -1; };
        h.peers = [this](int r, int) { return r == 2 ? peers : std::vector<LocalPeer>{}; };
        h.armTimer = [this](int r, double s) { timers[r] = s; };
        h.send = [this](int r, bool subscribe, const std::string &subject, const std::vector<int> &srcs) {
            std::string line = std::to_string(r) + (subscribe ? " +" : " -") + subject + " ";
            for (size_t i = 0; i < srcs.size(); ++i) line += (i ? "," : "") + name(srcs[i]);
            sent.push_back(line);
        };
        h.nodeName = [this](int n) { return name(n); };
        h.versionClasses = [this](int r) { return r == 2 ? classes : 0; };
        interest = std::make_unique<Interest>(std::move(h), *sources);
        sources->announce(1, {"routed.>"});
    }

    void imports(int node, const std::string &subject, zinq_u32 weight = 10)
    {
        TradeList t;
        t.imports.push_back({subject, weight});
        interest->applyTradeList(2, node, t);
    }

    // Every row's batch, as its timer would send it.
    std::vector<std::string> flush()
    {
        sent.clear();
        std::map<int, double> due;
        due.swap(timers);
        for (const auto &[r, s] : due) interest->sendStateChanges(r);
        return sent;
    }

    void recomputeAll()
    {
        interest->updateAll();
        while (interest->stepPending()) interest->step();
    }
};

TEST(SubjectCoverage, WideCoversNarrowOnlyWhenEverySubjectOfTheNarrowMatches)
{
    struct Case {
        const char *wide, *narrow;
        bool covers;
    } cases[] = {
        {"routed.>", "routed.x", true},     {"routed.>", "routed.>", true},
        {"routed.>", "routed", false},      {"routed.*", "routed.x", true},
        {"routed.*", "routed.>", false},    {"routed.x", "routed.*", false},
        {"*.x", "a.x", true},               {"a.b", "a.b.c", false},
        {">", "_INBOX.x", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(subjectCovers(c.wide, c.narrow), c.covers) << c.wide << " / " << c.narrow;
}

// The network's clients listen: the subscription goes to the first hop toward the source that
// exports the subject, for that source; a route change moves it.
TEST(Interest, LocalInterestTravelsTowardTheSourceAndFollowsTheRoute)
{
    Graph g;
    g.imports(10, "routed.>");
    g.interest->local("routed.x", true, 2);
    EXPECT_EQ(g.flush(), (std::vector<std::string>{"1 +routed.x N1"}));
    EXPECT_EQ(g.interest->forwardRows("routed.x", 1, 1), (std::set<int>{2}));
    // A subject nobody exports is not asked for; one the network does not import neither.
    g.interest->local("other.x", true, 2);
    EXPECT_TRUE(g.flush().empty());
    g.hop[1] = 3;
    g.recomputeAll();
    EXPECT_EQ(g.flush(), (std::vector<std::string>{"1 -routed.x N1", "3 +routed.x N1"}));
    g.interest->local("routed.x", false, 2);
    EXPECT_EQ(g.flush(), (std::vector<std::string>{"3 -routed.x N1"}));
    EXPECT_TRUE(g.interest->entries().count("routed.x") == 0);
}

TEST(Interest, SubscribeThenCancelBeforeTheBatchSendsNothing)
{
    Graph g;
    g.imports(10, "routed.>");
    g.interest->local("routed.x", true, 2);
    g.interest->local("routed.x", false, 2);
    EXPECT_TRUE(g.flush().empty());
    // A neighbor's subscription and cancel likewise.
    g.interest->neighbor("routed.y", true, 11, 3);
    g.interest->neighbor("routed.y", false, 11, 3);
    EXPECT_TRUE(g.flush().empty());
    EXPECT_TRUE(g.interest->entries().empty());
}

// A neighbor that asks for data of our own network: the network row is subscribed with the
// network itself as source (the listen advisory), and data goes out to that neighbor only.
TEST(Interest, ANeighborsRequestForOurNetworkSubscribesTheNetwork)
{
    Graph g;
    g.interest->neighbor("routed.x", true, 11, 1);
    EXPECT_EQ(g.flush(), (std::vector<std::string>{"2 +routed.x N11"}));
    EXPECT_EQ(g.interest->forwardRows("routed.x", 2, 11), (std::set<int>{1}));
    EXPECT_TRUE(g.interest->forwardRows("routed.x", 1, 11).empty());
    EXPECT_TRUE(g.interest->forwardRows("routed.x", 2, 1).empty());
    // Another neighbor's wildcard takes the same data.
    g.interest->neighbor("routed.*", true, 11, 3);
    EXPECT_EQ(g.flush(), (std::vector<std::string>{"2 +routed.* N11"}));
    EXPECT_EQ(g.interest->forwardRows("routed.x", 2, 11), (std::set<int>{1, 3}));
    EXPECT_TRUE(g.interest->forwardRows("routed.x.y", 2, 11).empty());
    // The first neighbor's link goes down: what it asked goes, and so does our subscription.
    g.up[1] = false;
    g.recomputeAll();
    EXPECT_EQ(g.interest->forwardRows("routed.x", 2, 11), (std::set<int>{3}));
    EXPECT_EQ(g.flush(), (std::vector<std::string>{"2 -routed.x N11"}));
}

// Two routers on the network: the one with the cheaper route to the source imports; at equal
// cost the higher import weight, then the better mark decides. A router that another router
// of the network asks ("lsub") imports for it when it is the best.
TEST(Interest, OneRouterOfANetworkImportsEachSource)
{
    struct Case {
        zinq_u32 peerCost, peerWeight;
        bool peerBetter, peerWants;
        bool weImport;
    } cases[] = {
        {3, 10, false, false, true},  // we are nearer
        {1, 10, false, false, false}, // the peer is nearer
        {2, 20, false, false, false}, // equal cost, the peer weighs more
        {2, 5, true, false, true},    // equal cost, we weigh more
        {2, 10, true, false, false},  // all equal: the better mark
        {2, 10, false, false, true},
        {3, 10, false, true, true},   // the peer asks us and we are better
        {1, 10, false, true, false},  // the peer asks but is itself better
    };
    for (const auto &c : cases) {
        Graph g;
        g.imports(10, "routed.>");
        g.imports(20, "routed.>", c.peerWeight);
        LocalPeer p;
        p.lname = 20;
        p.cost = c.peerCost;
        p.isBetter = c.peerBetter;
        g.peers = {p};
        if (c.peerWants)
            g.interest->localRouter("routed.x", true, 2, 20, 1);
        else
            g.interest->local("routed.x", true, 2);
        const bool imports = g.interest->forwardRows("routed.x", 1, 1).count(2) != 0;
        EXPECT_EQ(imports, c.weImport) << c.peerCost << " " << c.peerWeight << " " << c.peerBetter
                                       << " " << c.peerWants;
        EXPECT_EQ(!g.flush().empty(), c.weImport);
    }
}

// With an older router on the network its rules choose the importer: before 7.6 equal weights
// go to the greater address rather than the better mark; with one of 6.x an equal cost goes to
// the greater address whatever the weights, and a router imports only what it imports itself.
TEST(Interest, OlderRoutersOnTheNetworkChooseTheImporterByTheirRules)
{
    struct Case {
        int classes;
        zinq_u32 peerCost, peerWeight;
        bool peerGreater, peerBetter;
        bool weImportIt; // our own import list holds the subject
        bool weImport;
    } cases[] = {
        {0, 2, 10, true, false, true, true},             // equal: the better mark (ours)
        {kOlderThan76, 2, 10, true, false, true, false}, // equal: the greater address (the peer's)
        {kOlderThan76, 2, 10, false, true, true, true},  // the better mark does not count
        {kOlderThan76, 2, 20, false, false, true, false}, // weights still do
        {kVersion6, 2, 20, false, false, true, true},    // weights do not
        {kVersion6, 2, 5, true, false, true, false},     // the greater address
        {0, 3, 10, false, false, false, true},           // the peer imports, we are nearer
        {kVersion6, 3, 10, false, false, false, false},  // but we do not import it ourselves
    };
    for (const auto &c : cases) {
        Graph g;
        g.classes = c.classes;
        if (c.weImportIt) g.imports(10, "routed.>");
        g.imports(20, "routed.>", c.peerWeight);
        LocalPeer p;
        p.lname = 20;
        p.cost = c.peerCost;
        p.hasGreaterAddress = c.peerGreater;
        p.isBetter = c.peerBetter;
        g.peers = {p};
        g.interest->local("routed.x", true, 2);
        EXPECT_EQ(g.interest->forwardRows("routed.x", 1, 1).count(2) != 0, c.weImport)
            << c.classes << " " << c.peerCost << " " << c.peerWeight << " " << c.peerGreater << " "
            << c.peerBetter << " " << c.weImportIt;
    }
}

// A router of the network that asks again ("sreq") is sent, a batch at a time, a subscribe for
// every source it leads to that someone wants, whatever was sent before; the network itself as
// a source is not asked of it.
TEST(Interest, ARouterThatAsksAgainIsSentTheSubscriptionsThroughIt)
{
    Graph g;
    g.hop[5] = 2; // a far network behind another router of the local network
    g.interest->neighbor("routed.x", true, 5, 3);
    g.interest->neighbor("routed.x", true, 11, 3);
    g.interest->neighbor("routed.y", true, 1, 3);
    // (The network as a source is a listen advisory of its own.)
    EXPECT_EQ(g.flush(), (std::vector<std::string>{"1 +routed.y N1", "2 +routed.x N5", "2 +routed.x N11"}));
    for (const char *subject : {"routed.x", "routed.y", "absent"}) g.interest->resubscribe(subject, 2);
    EXPECT_EQ(g.flush(), (std::vector<std::string>{"2 +routed.x N5"}));
    g.interest->resubscribe("routed.y", 1);
    EXPECT_EQ(g.flush(), (std::vector<std::string>{"1 +routed.y N1"}));
}

// Changes leave in batches: one message per subject with all its sources, at most ten subjects
// a call, and a row whose budget ran out waits for the refill.
TEST(Interest, BatchesArePacedPerRow)
{
    Graph g;
    for (int i = 0; i < 25; ++i) g.interest->neighbor("s." + std::to_string(i), true, 11, 1);
    EXPECT_EQ(g.timers[2], 0);
    EXPECT_EQ(g.flush().size(), 10u);
    EXPECT_EQ(g.timers.count(2), 1u); // the rest follows
    EXPECT_EQ(g.flush().size(), 10u);
    EXPECT_EQ(g.flush().size(), 5u);
    EXPECT_TRUE(g.timers.empty());
}

// Potential sources are flooded like link state: a newer record replaces the held one and goes
// on to the other rows; an older copy is answered with ours; the display lists valid records.
TEST(PotentialSources, NewerRecordsAreTakenAndFloodedOlderOnesAnswered)
{
    Graph g;
    Psrc in;
    SourceRecord r;
    r.name = "N5";
    r.seqno = 4;
    r.age = 10;
    r.subjects = {"a.>", "b.x"};
    in.sources = {r};
    EXPECT_TRUE(g.sources->handle(1, in));
    ASSERT_FALSE(g.psrcSent.empty());
    for (const auto &[row, p] : g.psrcSent) EXPECT_NE(row, 1);
    EXPECT_EQ(g.sources->subjectsOf(5), (std::vector<std::string>{"a.>", "b.x"}));
    // The same again changes nothing; an older one is answered.
    g.psrcSent.clear();
    g.sources->cycle();
    EXPECT_FALSE(g.sources->handle(1, in));
    in.sources[0].seqno = 2;
    g.sources->handle(3, in);
    g.sources->cycle();
    bool answered = false;
    for (const auto &[row, p] : g.psrcSent)
        for (const auto &s : p.sources) answered = answered || (s.name == "N5" && s.seqno == 4);
    EXPECT_TRUE(answered);
    const std::vector<std::string> display = g.sources->display();
    ASSERT_GE(display.size(), 4u);
    EXPECT_EQ(display[0], "Potential Sources:");
    EXPECT_EQ(display[1], "N1: seqno = 1, age = 0.");
    EXPECT_EQ(display[2], "\t\trouted.>");
    EXPECT_EQ(display[3].rfind("N5: seqno = 4, age = ", 0), 0u) << display[3];
}

} // namespace

} // namespace ZINQ_TEST_UNIT
