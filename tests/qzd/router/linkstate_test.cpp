// Link state and routes as pure logic, with a fake clock, timer and rows: the record
// comparisons, the order of each node's list, the route computation's tie rules, batching of a
// large dump, expiry and refresh, and the flood memory.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "qzd/router/linkstate.h"

namespace ZINQ_TEST_UNIT {

namespace {

using qzrd::LinkState;

TEST(LinkStateCompare, FloodedRecordsFollowTheTable)
{
    struct Case {
        zinq_u32 s, s2, a, a2;
        int result;
    };
    const Case cases[] = {
        {5, 4, 10, 10, 1},       {5, 4, 3600, 10, 2},   {5, 4, 3600, 3600, 0},
        {4, 5, 10, 10, 2},       {4, 5, 10, 3600, 1},   {5, 5, 3600, 10, 1},
        {5, 5, 3600, 4000, 0},   {5, 5, 10, 3600, 2},   {5, 5, 100, 1000, 0},
        {5, 5, 100, 1001, 1},    {5, 5, 1001, 100, 2},  {5, 5, 3599, 3599, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qzrd::compareFloodedRecords(c.s, c.s2, c.a, c.a2), c.result)
            << c.s << " " << c.s2 << " " << c.a << " " << c.a2;
}

TEST(LinkStateCompare, OwnRecordsAreTakenOverOnlyWhenSomeoneElseSpeaks)
{
    struct Case {
        zinq_u32 s, s2;
        bool match;
        zinq_u32 a, a2;
        int result;
    };
    const Case cases[] = {
        {5, 5, true, 10, 10, 0},    {4, 5, true, 10, 10, 2},  {5, 5, false, 10, 10, 2},
        {5, 5, true, 3600, 10, 2},  {5, 5, true, 10, 3600, 2}, {5, 5, true, 3600, 3700, 0},
        {5, 5, true, 10, 910, 0},   {5, 5, true, 10, 911, 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qzrd::compareOwnRecord(c.s, c.s2, c.match, c.a, c.a2), c.result)
            << c.s << " " << c.s2 << " " << c.match << " " << c.a << " " << c.a2;
}

// A router "R1" with rows of a test: names, which are up and which are local networks.
class LinkStateTest : public ::testing::Test {
protected:
    LinkStateTest()
        : ls_("R1", qzrd::LinkStateHooks{
                        [this] { return now_; },
                        [this](double s) { timers_.push_back(s); },
                        [this](int row, const qzrd::Links &l) { sent_.push_back({row, l}); },
                        [this](int row) { return up_.count(row) != 0; },
                        [this](int row) { return local_.count(row) != 0; },
                        [this] { return static_cast<int>(rowNames_.size()); },
                        [this](int row) { return rowNames_.at(static_cast<size_t>(row - 1)); },
                        [this] { ++identity_; },
                        [this](std::vector<bool> &inUse) {
                            for (int n : inUse_) inUse[static_cast<size_t>(n)] = true;
                        },
                        [this](int, const std::string &line) { limits_.push_back(line); },
                    })
    {
    }

    int node(const char *name) { return ls_.nodeId(name); }
    // A link both ways, as two routers would announce it.
    void link(const char *a, const char *b, zinq_u32 cost, int row = -1)
    {
        const int na = node(a), nb = node(b);
        ls_.updateLink(na, nb, na == 0 ? qzrd::kOwnChange : qzrd::kFromNeighbor, 1, cost, now_,
                       na == 0 ? row : -1);
        ls_.updateLink(nb, na, nb == 0 ? qzrd::kOwnChange : qzrd::kFromNeighbor, 1, cost, now_,
                       nb == 0 ? row : -1);
    }
    std::vector<int> endsOf(const char *start)
    {
        std::vector<int> out;
        for (const auto *r : ls_.recordsOf(node(start))) out.push_back(r->end);
        return out;
    }
    // Runs the armed send timer until it stays off.
    void drainTimers()
    {
        while (ls_.timerArmed()) ls_.checkLinkSendState();
    }

    zinq_u32 now_ = 100000;
    std::vector<double> timers_;
    std::vector<std::pair<int, qzrd::Links>> sent_;
    std::set<int> up_;
    std::set<int> local_;
    std::vector<std::string> rowNames_{"R2", "R3"};
    int identity_ = 0;
    std::set<int> inUse_;
    std::vector<std::string> limits_;
    LinkState ls_;
};

TEST_F(LinkStateTest, EachNodesListStaysInAscendingCost)
{
    const int a = node("A"), b = node("B"), c = node("C"), d = node("D");
    const int x = node("X");
    EXPECT_EQ(ls_.updateLink(x, a, qzrd::kFromNeighbor, 1, 5, now_, -1), qzrd::kRoutesAffected);
    EXPECT_EQ(ls_.updateLink(x, b, qzrd::kFromNeighbor, 1, 3, now_, -1), qzrd::kRoutesAffected);
    EXPECT_EQ(ls_.updateLink(x, c, qzrd::kFromNeighbor, 1, 7, now_, -1), qzrd::kRoutesAffected);
    EXPECT_EQ(ls_.updateLink(x, d, qzrd::kFromNeighbor, 1, 5, now_, -1), qzrd::kRoutesAffected);
    EXPECT_EQ(endsOf("X"), (std::vector<int>{b, d, a, c})); // a new equal cost goes in front
    // B from 3 to 6: taken out and put before the first following of at least 6.
    EXPECT_EQ(ls_.updateLink(x, b, qzrd::kFromNeighbor, 2, 6, now_, -1), qzrd::kRoutesAffected);
    EXPECT_EQ(endsOf("X"), (std::vector<int>{d, a, b, c}));
    // C from 7 to 1: moved to the front.
    EXPECT_EQ(ls_.updateLink(x, c, qzrd::kFromNeighbor, 2, 1, now_, -1), qzrd::kRoutesAffected);
    EXPECT_EQ(endsOf("X"), (std::vector<int>{c, d, a, b}));
    // A from 5 to 5 (newer): stays, cost unchanged.
    EXPECT_EQ(ls_.updateLink(x, a, qzrd::kFromNeighbor, 2, 5, now_, -1), qzrd::kStored);
    EXPECT_EQ(endsOf("X"), (std::vector<int>{c, d, a, b}));
    // An older copy: the held one wins; the same copy again: nothing.
    EXPECT_EQ(ls_.updateLink(x, a, qzrd::kFromNeighbor, 1, 9, now_, -1), qzrd::kHeldWins);
    EXPECT_EQ(ls_.updateLink(x, a, qzrd::kFromNeighbor, 2, 5, now_, -1), qzrd::kNoChange);
    // An own change raises the sequence number; a cost-only change keeps it and the stamp.
    const int r2 = node("R2");
    ls_.updateLink(0, r2, qzrd::kOwnChange, 7, 4, now_, 1);
    EXPECT_EQ(ls_.recordsOf(0)[0]->seqno, 7u);
    now_ += 10;
    ls_.updateLink(0, r2, qzrd::kOwnChange, 0, 4, now_, 1);
    EXPECT_EQ(ls_.recordsOf(0)[0]->seqno, 8u);
    ls_.updateLink(0, r2, qzrd::kCostOnly, 0, 9, now_ + 50, 1);
    EXPECT_EQ(ls_.recordsOf(0)[0]->seqno, 8u);
    EXPECT_EQ(ls_.recordsOf(0)[0]->stamp, now_);
    EXPECT_EQ(ls_.recordsOf(0)[0]->cost, 9u);
    // A copy already expired is not stored.
    EXPECT_EQ(ls_.updateLink(x, node("E"), qzrd::kFromNeighbor, 1, 1, now_ - 3600, -1),
              qzrd::kNoChange);
}

TEST_F(LinkStateTest, RoutesTakeTheCheapestLiveTwoWayPathsWithTheirTieRules)
{
    up_ = {1, 2};
    link("R1", "R2", 1, 1);
    link("R1", "R3", 2, 2);
    link("R2", "R3", 1);
    ls_.computeRoutes();
    const int r2 = node("R2"), r3 = node("R3");
    // Two paths of cost 2 to R3: the one found first through the cheaper neighbor.
    EXPECT_EQ(ls_.routes()[static_cast<size_t>(r2)], (qzrd::Route{1, 1}));
    EXPECT_EQ(ls_.routes()[static_cast<size_t>(r3)], (qzrd::Route{1, 2}));
    EXPECT_EQ(ls_.routes()[0], (qzrd::Route{0, 0}));

    // R2-R3 announced down by one side only: not used.
    ls_.updateLink(r2, r3, qzrd::kFromNeighbor, 2, qzrd::kInfiniteCost, now_, -1);
    EXPECT_TRUE(ls_.computeRoutes());
    EXPECT_EQ(ls_.routes()[static_cast<size_t>(r3)], (qzrd::Route{2, 2}));
    // Back up at the same cost: R3 keeps the first hop it had.
    ls_.updateLink(r2, r3, qzrd::kFromNeighbor, 3, 1, now_, -1);
    EXPECT_FALSE(ls_.computeRoutes());
    EXPECT_EQ(ls_.routes()[static_cast<size_t>(r3)], (qzrd::Route{2, 2}));
    // A link with no record back is not used.
    const int far = node("FAR");
    ls_.updateLink(r3, far, qzrd::kFromNeighbor, 1, 1, now_, -1);
    ls_.computeRoutes();
    EXPECT_EQ(ls_.routes()[static_cast<size_t>(far)], (qzrd::Route{-1, qzrd::kInfiniteCost}));
    const auto table = ls_.routingTable(0, ls_.routes());
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table[0], "0: Routing Table for R1:");
    EXPECT_EQ(table[1], "                           FAR: through unknown                       :\tcost = 1000.");
    EXPECT_EQ(table[4], "                            R3: through R3                            :\tcost = 2.");
}

TEST_F(LinkStateTest, AnEqualPathThroughANeighborBeatsOneThroughALocalNetwork)
{
    rowNames_ = {"lan", "R3"};
    up_ = {1, 2};
    local_ = {1};
    // Row 1 is a local network (pseudo-node P) that also leads to R3 at the same cost.
    link("R1", "P", 1, 1);
    link("P", "R3", 1);
    link("R1", "R3", 2, 2);
    ls_.computeRoutes();
    EXPECT_EQ(ls_.routes()[static_cast<size_t>(node("R3"))], (qzrd::Route{2, 2}));
}

// The routes a router would have without some links, asked while its own routes stay as they
// are: R1-R2-R3 at 1 each, R1-R3 at 5.
TEST_F(LinkStateTest, RoutesWithoutSomeLinksLeaveTheRoutesHeldAlone)
{
    up_ = {1, 2};
    link("R1", "R2", 1, 1);
    link("R1", "R3", 5, 2);
    link("R2", "R3", 1);
    ls_.computeRoutes();
    const int r2 = node("R2"), r3 = node("R3");
    const std::vector<qzrd::Route> held = ls_.routes();
    const struct {
        std::vector<std::pair<int, int>> skipped;
        qzrd::Route toR2, toR3;
    } cases[] = {
        {{}, {1, 1}, {1, 2}},
        {{{r2, r3}}, {1, 1}, {2, 5}},                          // as named
        {{{r3, r2}}, {1, 1}, {2, 5}},                          // named the other way round
        {{{0, r2}}, {2, 6}, {2, 5}},                           // R2 only behind R3
        {{{0, r2}, {0, r3}}, {-1, qzrd::kInfiniteCost}, {-1, qzrd::kInfiniteCost}}, // cut off
    };
    for (const auto &c : cases) {
        const std::vector<qzrd::Route> without = ls_.routesWithout(c.skipped);
        EXPECT_EQ(without[static_cast<size_t>(r2)], c.toR2) << c.skipped.size();
        EXPECT_EQ(without[static_cast<size_t>(r3)], c.toR3) << c.skipped.size();
        EXPECT_EQ(ls_.routes(), held);
        EXPECT_FALSE(ls_.computeRoutes());
    }
}

TEST_F(LinkStateTest, ALargeDumpLeavesInBatchesEndingWithItsType)
{
    up_ = {1};
    rowNames_ = {"R2"};
    for (int i = 0; i < 200; ++i) {
        const std::string n = "node-" + std::to_string(i);
        ls_.updateLink(node("X"), node(n.c_str()), qzrd::kFromNeighbor, 1, 5, now_, -1);
    }
    ls_.sendLinkState(1, -1, 1);
    drainTimers();
    ASSERT_GT(sent_.size(), 2u);
    size_t records = 0;
    for (size_t i = 0; i < sent_.size(); ++i) {
        EXPECT_EQ(sent_[i].first, 1);
        EXPECT_EQ(sent_[i].second.stype, i + 1 == sent_.size() ? 1 : 3) << i;
        records += sent_[i].second.links.size();
    }
    EXPECT_EQ(records, 200u); // each record once
    // Batches follow at 0.001 s, and the cycle after the dump 0.5 s later.
    EXPECT_EQ(timers_.front(), qzrd::kBatchPacing);
    EXPECT_EQ(timers_.back(), qzrd::kSendPacing);
    // The changed records go out once as changes; then nothing is left to send, and a change
    // goes out alone in the next cycle.
    ls_.sendLinkState(-1, -1, 0);
    drainTimers();
    sent_.clear();
    ls_.sendLinkState(-1, -1, 0);
    drainTimers();
    EXPECT_TRUE(sent_.empty());
    ls_.updateLink(node("X"), node("node-3"), qzrd::kFromNeighbor, 2, 6, now_, -1);
    ls_.sendLinkState(-1, -1, 0);
    drainTimers();
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].second.stype, 0);
    ASSERT_EQ(sent_[0].second.links.size(), 1u);
    EXPECT_EQ(sent_[0].second.links[0].cost, 6u);
}

TEST_F(LinkStateTest, AnEmptyFullDumpStillSaysItEnded)
{
    up_ = {1};
    ls_.sendLinkState(1, -1, 2);
    drainTimers();
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].second.stype, 2);
    EXPECT_TRUE(sent_[0].second.links.empty());
}

TEST_F(LinkStateTest, RecordsNotRefreshedForAnHourAreSentOnceExpiredAndRemoved)
{
    up_ = {1, 2};
    link("R1", "R2", 1, 1);
    link("R1", "R3", 5, 2);
    link("R2", "R3", 1);
    ls_.computeRoutes();
    const int r3 = node("R3");
    EXPECT_EQ(ls_.routes()[static_cast<size_t>(r3)], (qzrd::Route{1, 2}));
    drainTimers();
    // Half an hour: our own records get new numbers and stamps; R2's stay.
    now_ += qzrd::kRefreshInterval;
    sent_.clear();
    EXPECT_FALSE(ls_.refreshState());
    drainTimers();
    for (const auto *r : ls_.recordsOf(0)) {
        EXPECT_EQ(r->seqno, 2u);
        EXPECT_EQ(r->stamp, now_);
    }
    ASSERT_FALSE(sent_.empty());
    // R2 and R3 never refresh theirs: at 3600 s they go out expired and are gone.
    now_ += qzrd::kRefreshInterval;
    sent_.clear();
    EXPECT_TRUE(ls_.refreshState());
    drainTimers();
    bool expiredSent = false;
    for (const auto &[row, l] : sent_)
        for (const auto &rec : l.links)
            if (rec.start == "R2" && rec.end == "R3") expiredSent = rec.age >= qzrd::kMaxAge;
    EXPECT_TRUE(expiredSent);
    EXPECT_TRUE(ls_.recordsOf(node("R2")).empty());
    EXPECT_EQ(ls_.routes()[static_cast<size_t>(r3)], (qzrd::Route{-1, qzrd::kInfiniteCost}));
}

TEST_F(LinkStateTest, ExpiredCopiesBeatLiveOnesAndClaimsOnOurLinksAreAnsweredDown)
{
    up_ = {1, 2};
    link("R1", "R2", 1, 1);
    link("R2", "R3", 1);
    drainTimers();
    sent_.clear();
    // R2's link to R3 comes back expired with the same number: taken, routes recomputed.
    qzrd::Links l;
    l.links = {{"R2", "R3", 1, qzrd::kMaxAge + 5, 1}};
    ls_.handleLinks(1, l);
    drainTimers();
    ASSERT_FALSE(sent_.empty());
    for (const auto &[row, m] : sent_) EXPECT_NE(row, 1) << "flooded back to its sender";
    EXPECT_EQ(ls_.routes()[static_cast<size_t>(node("R3"))].hop, -1);
    // A live copy of the same number is answered with the expired one we hold.
    sent_.clear();
    l.links = {{"R2", "R3", 1, 0, 1}};
    ls_.handleLinks(2, l);
    drainTimers();
    bool answered = false;
    for (const auto &[row, m] : sent_)
        if (row == 2)
            for (const auto &rec : m.links) answered |= rec.end == "R3" && rec.age >= qzrd::kMaxAge;
    EXPECT_TRUE(answered);
    // Someone claims a link of ours that does not exist: we announce it down, newer, and send
    // our identity.
    sent_.clear();
    l.links = {{"R1", "GHOST", 41, 0, 1}};
    ls_.handleLinks(1, l);
    drainTimers();
    EXPECT_EQ(identity_, 1);
    bool down = false;
    for (const auto &[row, m] : sent_)
        for (const auto &rec : m.links)
            down |= rec.end == "GHOST" && rec.seqno == 42 && rec.cost == qzrd::kInfiniteCost;
    EXPECT_TRUE(down);
}

TEST(FloodMemory, HopLimitAndRidsOfTheLastDay)
{
    qzrd::FloodMemory f;
    EXPECT_TRUE(f.accept(63, 1, 1000));
    EXPECT_FALSE(f.accept(64, 2, 1000));
    EXPECT_FALSE(f.accept(1, 1, 1001)); // the same rid over another path
    EXPECT_EQ(f.discards(), 1u);
    EXPECT_TRUE(f.accept(1, 3, 2000));
    EXPECT_EQ(f.purge(1000 + qzrd::kFloodMemory - 1), "1 flood discards in past 86400 secs.");
    EXPECT_EQ(f.remembered(), 2u);
    EXPECT_EQ(f.purge(1000 + qzrd::kFloodMemory), "");
    EXPECT_EQ(f.remembered(), 1u);
    EXPECT_TRUE(f.accept(1, 1, 1000 + qzrd::kFloodMemory)); // forgotten: taken again
}

// A neighbor naming new nodes without end: past its own limit its records are refused with one
// line, while another neighbor's records still come in; the router's node count stays bounded.
TEST_F(LinkStateTest, ANeighborsNewNodesAndRecordsAreBoundedPerNeighborAndInAll)
{
    up_ = {1, 2};
    link("R1", "R2", 1, 1);
    link("R1", "R3", 1, 2);
    for (int m = 0; m < 8; ++m) {
        qzrd::Links l;
        for (int i = 0; i < 1024; ++i) {
            const std::string tag = std::to_string(m) + "." + std::to_string(i);
            l.links.push_back({"A" + tag, "B" + tag, 1, 0, 1});
        }
        ls_.handleLinks(1, l);
    }
    EXPECT_LE(ls_.liveNodes(), qzrd::kMaxNodesPerNeighbor + 3);
    ASSERT_EQ(limits_.size(), 1u);
    EXPECT_EQ(limits_[0], "Neighbor R2 reached the limit of 4096 new nodes: its further ones are refused.");
    qzrd::Links honest;
    honest.links = {{"R3", "C", 1, 0, 1}, {"C", "R3", 1, 0, 1}};
    ls_.handleLinks(2, honest);
    EXPECT_GE(ls_.findNode("C"), 0);
    EXPECT_EQ(ls_.routes()[static_cast<size_t>(ls_.findNode("C"))].cost, 2u);
}

// A cost above the range is a link that is down; sums saturate instead of wrapping.
TEST_F(LinkStateTest, CostsThatWouldWrapAreDownAndSumsSaturate)
{
    up_ = {1};
    link("R1", "R2", 1, 1);
    qzrd::Links l;
    l.links = {{"R2", "X", 1, 0, 0xFFFFFFFFu}, {"X", "R2", 1, 0, 1}, {"X", "Y", 1, 0, 2},
               {"Y", "X", 1, 0, 2}};
    ls_.handleLinks(1, l);
    ls_.computeRoutes();
    EXPECT_EQ(ls_.routes()[static_cast<size_t>(ls_.findNode("Y"))].hop, -1);
    EXPECT_EQ(ls_.routes()[static_cast<size_t>(ls_.findNode("X"))].cost, qzrd::kInfiniteCost);
    EXPECT_EQ(qzrd::addCosts(0xFFFFFFF0u, 0x20u), 0xFFFFFFFFu);
    EXPECT_EQ(qzrd::addCosts(3, 4), 7u);
}

// Records that expire take their nodes with them unless something else still names them; a
// freed id goes to the next new name.
TEST_F(LinkStateTest, NodeIdsThatNoRecordNamesAreReclaimed)
{
    up_ = {1};
    link("R1", "R2", 1, 1);
    qzrd::Links l;
    l.links = {{"R2", "GONE", 1, 0, 1}, {"GONE", "R2", 1, 0, 1}, {"R2", "KEPT", 1, 0, 1}};
    ls_.handleLinks(1, l);
    const int gone = ls_.findNode("GONE"), kept = ls_.findNode("KEPT");
    ASSERT_GE(gone, 0);
    inUse_ = {kept, ls_.findNode("R2")};
    now_ += qzrd::kMaxAge + 10;
    ls_.refreshState();
    drainTimers(); // the expired copies go out first
    EXPECT_EQ(ls_.findNode("GONE"), -1);
    EXPECT_EQ(ls_.findNode("KEPT"), kept);
    EXPECT_EQ(ls_.nodeId("NEW"), gone);
}

TEST(FloodMemory, KeepsABoundedNumberOfIdsOldestForgottenFirst)
{
    qzrd::FloodMemory f;
    for (zinq_u32 rid = 0; rid < qzrd::kMaxFloodIds + 1000; ++rid) ASSERT_TRUE(f.accept(1, rid, 1000));
    EXPECT_EQ(f.remembered(), qzrd::kMaxFloodIds);
    EXPECT_TRUE(f.accept(1, 0, 1000));   // the oldest was forgotten
    EXPECT_FALSE(f.accept(1, qzrd::kMaxFloodIds + 999, 1000)); // the newest is not
}

} // namespace

} // namespace ZINQ_TEST_UNIT
