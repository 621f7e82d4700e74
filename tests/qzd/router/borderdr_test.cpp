// The designated border router's rules with a clock of the test's own: the election, the slots
// a DR hands out (never past what the zone data subjects hold), the back-off of DR checks and
// the preference between two border routers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qzd/router/borderdr.h"

namespace ZINQ_TEST_UNIT {

namespace {

using namespace qzrd::border;

const std::string kLow = "0123456789ABCDEF0123456789ABCDEF";
const std::string kMid = "8000000000000000000000000000000A";
const std::string kHigh = "F000000000000000000000000000000F";

struct ElectionCase {
    const char *what;
    std::vector<DrCandidate> candidates; // [0] is our own record
    bool ownIsDr;
    size_t winner;
};

TEST(BorderDR, TheClaimerThenThePriorityThenTheGreaterGuidWins)
{
    const ElectionCase cases[] = {
        {"alone", {{kLow, 10, false}}, false, 0},
        {"greater GUID", {{kLow, 10, false}, {kHigh, 10, false}}, false, 1},
        {"ours is greater", {{kHigh, 10, false}, {kLow, 10, false}, {kMid, 10, false}}, false, 0},
        {"higher priority", {{kHigh, 10, false}, {kLow, 11, false}}, false, 1},
        // A living DR keeps the role against a later greater one: the newcomer sees its claim...
        {"claimer keeps it", {{kHigh, 10, false}, {kLow, 1, true}, {kMid, 20, false}}, false, 1},
        // ...and the DR counts its own.
        {"our role holds", {{kLow, 10, false}, {kHigh, 10, false}, {kMid, 20, false}}, true, 0},
        {"two claimers: the greater GUID", {{kMid, 10, false}, {kLow, 10, true}, {kHigh, 10, true}}, false, 2},
        // Two lone DRs that meet: each counts its own claim and the other's; both pick one.
        {"lone DRs meet, here", {{kLow, 10, false}, {kHigh, 10, true}}, true, 1},
        {"lone DRs meet, there", {{kHigh, 10, false}, {kLow, 10, true}}, true, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(electDR(c.candidates, c.ownIsDr), c.winner) << c.what;
}

struct SlotCase {
    const char *what;
    std::vector<zinq_u8> slots; // [0] our own
    zinq_u32 count;
    std::vector<zinq_u8> assigned;
};

TEST(BorderDR, TheDrKeepsFreeSlotsAndHandsOutTheRest)
{
    const SlotCase cases[] = {
        {"lone DR", {kNoSlot}, 1, {1}},
        {"1 and 3 in use, a newcomer gets 2", {1, 3, kNoSlot}, 3, {1, 3, 2}},
        {"count 3 to 4: slot 4 to the waiting one", {1, 2, 3, kNoSlot}, 4, {1, 2, 3, 4}},
        {"a slot taken twice: the later one waits", {2, 2, kNoSlot}, 3, {2, 3, 1}},
        {"beyond the count", {7, kNoSlot}, 2, {2, 1}},
        {"the count shrinks", {3, 1}, 2, {2, 1}},
    };
    for (const auto &c : cases) {
        const SlotPlan p = assignSlots(c.slots);
        EXPECT_EQ(p.count, c.count) << c.what;
        EXPECT_EQ(p.assigned, c.assigned) << c.what;
    }
}

TEST(BorderDR, ADrNeverAssignsPastWhatTheDataSubjectsHold)
{
    std::vector<zinq_u8> slots(kMaxSlots + 8, kNoSlot);
    slots[0] = 1;
    const SlotPlan p = assignSlots(slots);
    EXPECT_EQ(p.count, kMaxSlots);
    std::vector<bool> seen(kMaxSlots + 1, false);
    size_t none = 0;
    for (zinq_u8 s : p.assigned) {
        if (s == kNoSlot) {
            ++none;
            continue;
        }
        ASSERT_GE(s, 1);
        ASSERT_LE(s, kMaxSlots);
        EXPECT_FALSE(seen[s]) << "slot " << int(s) << " twice";
        seen[s] = true;
    }
    EXPECT_EQ(none, 8u);
    EXPECT_EQ(p.assigned[0], 1);
}

// Drives a schedule on the test's clock: a request each second while `busy` says so; returns
// the seconds at which checks ran.
std::vector<double> run(DrSchedule &s, double from, double to, bool (*busy)(double))
{
    std::vector<double> checks;
    for (double t = from; t <= to; t += 1) {
        if (busy(t)) s.request(t, 37);
        if (s.fire(t)) {
            checks.push_back(t);
            s.checked(t, 5);
        }
    }
    return checks;
}

TEST(BorderDR, BusyZonesBackOffInGrowingWindowsAndQuietOnesStartAgain)
{
    DrSchedule s;
    // A request, then one every second: the first check after 37 s, then one per window:
    // 5, 5, 10, 15 ... 50 and 50 again.
    std::vector<double> checks = run(s, 0, 400, [](double) { return true; });
    ASSERT_GE(checks.size(), 13u);
    EXPECT_EQ(checks[0], 37);
    std::vector<double> windows;
    for (size_t i = 1; i < checks.size(); ++i) windows.push_back(checks[i] - checks[i - 1]);
    const std::vector<double> expected = {5, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 50};
    EXPECT_EQ(std::vector<double>(windows.begin(), windows.begin() + 12), expected);

    // Quiet: what was still pending runs at the end of the window, then a window passes without
    // request and the multiplier falls back; the next request waits the check timer again, and
    // its window is 5 s.
    EXPECT_EQ(run(s, 401, 500, [](double) { return false; }), std::vector<double>{checks.back() + 50});
    EXPECT_EQ(s.multiplier, 1u);
    checks = run(s, 501, 560, [](double t) { return t == 501 || t == 540; });
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0], 538);
    // A request 2 s after a check waits for the end of its 5 s window.
    EXPECT_EQ(checks[1], 543);
}

TEST(BorderDR, TheConsistencyCheckWaitsForAQuietSecondButNotForever)
{
    ConsistencySchedule c;
    c.request(0, 1, false); // before start: nothing
    EXPECT_EQ(c.at, 0);
    // At start the first check runs when its timer ends, whatever came meanwhile.
    c.start(0, 16);
    c.request(3, 1, true);
    EXPECT_FALSE(c.fire(15.5, 1));
    EXPECT_TRUE(c.fire(16, 1));
    // A request waits for a quiet second: each request while the timer runs postpones it.
    c.request(20, 1, true);
    EXPECT_FALSE(c.fire(20.5, 1));
    EXPECT_TRUE(c.fire(21, 1));
    // Routes that change every half second: still checked after 20 postponements.
    std::vector<double> checks;
    for (double t = 30; t < 80; t += 0.5) {
        c.request(t, 1, true);
        if (c.fire(t, 1)) checks.push_back(t);
    }
    ASSERT_GE(checks.size(), 2u);
    EXPECT_NEAR(checks[0], 30 + 21, 1.01);
    EXPECT_NEAR(checks[1] - checks[0], 21, 1.01);
}

struct PrefCase {
    const char *what;
    bool bSortsAfterUs;
    zinq_u8 pref;
    zinq_u32 up, now, ourStart;
    bool preferred, changed, weSend;
};

TEST(BorderDR, TheEarlierStartedRouterIsPreferredAndTheLaterNameJudges)
{
    const PrefCase cases[] = {
        // B sorts after us: B judges and tells us with "pref".
        {"B says it is preferred", true, 1, 0, 1000, 900, true, true, false},
        {"B says we are", true, 0, 500, 1000, 900, false, false, false},
        // B sorts before us: we judge from its "up" once.
        {"B started earlier", false, 0, 200, 1000, 900, true, true, false},
        {"B started later", false, 1, 50, 1000, 900, false, false, true},
        {"at the same second we are preferred", false, 0, 100, 1000, 900, false, false, true},
        {"an up past our clock", false, 0, 5000, 1000, 900, true, true, false},
    };
    for (const auto &c : cases) {
        Preference p;
        EXPECT_EQ(hearPreference(p, c.bSortsAfterUs, c.pref, c.up, c.now, c.ourStart), c.changed) << c.what;
        EXPECT_EQ(p.preferred, c.preferred) << c.what;
        EXPECT_EQ(sendsPreference(p, c.bSortsAfterUs), c.weSend) << c.what;
    }
    // The judge decides once: a later hello of B with another "up" changes nothing.
    Preference p;
    hearPreference(p, false, 0, 200, 1000, 900);
    EXPECT_FALSE(hearPreference(p, false, 0, 0, 1001, 900));
    EXPECT_TRUE(p.preferred);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
