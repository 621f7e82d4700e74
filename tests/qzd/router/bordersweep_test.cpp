// The extended border operations with a clock and per-item checks of the test's own: each
// kind's first delay, pause and items a tick, the rank that decides which sweep runs, the cycle
// after the designated-router checks, the cursors over changing lists, and a pending DR check
// holding every sweep.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "qzd/router/bordersweep.h"

namespace ZINQ_TEST_UNIT {

namespace {

using namespace qzrd::border;

// The lists by the kind of their list of all entries.
constexpr _qzrdBorderOpKind kSubs = BORDER_OP_ALL_SUBSCRIPTIONS;
constexpr _qzrdBorderOpKind kNames = BORDER_OP_ALL_NAME_PATHS;
constexpr _qzrdBorderOpKind kGuids = BORDER_OP_ALL_GUID_PATHS;
// The export refresh in a record of calls.
constexpr int kRefresh = -1;

// A check the sweeps called: at which time, for which running kind, on which entry.
struct Call {
    double at;
    int kind;
    int entry; // the entry's number in its list; -1 for the export refresh
};

// The border record's part as the tests see it: entries of the three lists, the pending DR
// checks, and every call of a hook recorded.
struct World {
    BorderSweeps s;
    zinq_u32 drPending = 0;
    double now = 100;
    std::deque<SweepEntry> entries[kBorderOpKinds]; // by the kind of their list of all entries
    std::vector<Call> calls;
    std::vector<std::string> lines;
    // What a check does beside being recorded (the test's own meddling).
    std::function<void(World &, int kind, int entry)> onCheck;

    World()
    {
        s.hooks = {this,
                   [](void *w) { return static_cast<World *>(w)->drPending; },
                   [](void *, const SweepEntry *e, std::string *subject) {
                       *subject = "sub." + std::to_string(reinterpret_cast<std::intptr_t>(e->owner));
                       return true;
                   },
                   [](void *w, SweepEntry *e, const std::string &) { static_cast<World *>(w)->checked(kSubs, e); },
                   [](void *w, SweepEntry *e) { static_cast<World *>(w)->checked(kNames, e); },
                   [](void *w, SweepEntry *e) { static_cast<World *>(w)->checked(kGuids, e); },
                   [](void *w) {
                       World &world = *static_cast<World *>(w);
                       world.calls.push_back({world.now, kRefresh, -1});
                   },
                   [](void *w, const char *line) { static_cast<World *>(w)->lines.emplace_back(line); }};
    }

    // `n` entries of a list, numbered from 0, with their hop counts (0 when not given).
    void fill(_qzrdBorderOpKind all, int n, std::vector<zinq_u32> hops = {})
    {
        for (int i = 0; i < n; ++i) {
            SweepEntry &e = entries[all].emplace_back();
            e.owner = reinterpret_cast<void *>(static_cast<std::intptr_t>(entries[all].size() - 1));
            e.hops = static_cast<size_t>(i) < hops.size() ? hops[static_cast<size_t>(i)] : 0;
            addSweepEntry(s, all, &e);
        }
    }
    SweepEntry *entry(_qzrdBorderOpKind all, int i) { return &entries[all][static_cast<size_t>(i)]; }

    void checked(_qzrdBorderOpKind all, SweepEntry *e)
    {
        // Only one sweep runs at a time: the one at the head of the active list.
        EXPECT_NE(s.active, nullptr);
        EXPECT_EQ(s.active->next, nullptr) << "two sweeps active";
        const int kind = s.active != nullptr ? s.active->kind : -2;
        EXPECT_EQ(kind / 2 * 2, all) << "a check of another list";
        const int number = static_cast<int>(reinterpret_cast<std::intptr_t>(e->owner));
        calls.push_back({now, kind, number});
        // A check of a queued entry takes it off its queue, as the real ones do.
        if (kind % 2 == 1) unqueueSweepEntry(s, all, e);
        if (onCheck) onCheck(*this, kind, number);
    }

    // A request of the kind's sweep, with an entry of its list for the specific kinds.
    bool request(int kind, SweepEntry *e = nullptr, int code = 9)
    {
        switch (kind) {
        case BORDER_OP_ALL_SUBSCRIPTIONS: return scheduleAllSubscriptionsCheck(s, code, now);
        case BORDER_OP_SPECIFIC_SUBSCRIPTIONS: return scheduleSubscriptionCheck(s, e, code, now);
        case BORDER_OP_ALL_NAME_PATHS: return scheduleAllNamePathsCheck(s, code, now);
        case BORDER_OP_SPECIFIC_NAME_PATHS: return scheduleNamePathCheck(s, e, code, now);
        case BORDER_OP_ALL_GUID_PATHS: return scheduleAllGuidPathsCheck(s, code, now);
        default: return scheduleGuidPathCheck(s, e, code, now);
        }
    }

    // The timers as the routing thread runs them: every tick due within `seconds`, the clock
    // then at their end.
    void run(double seconds)
    {
        const double until = now + seconds;
        runDue(until);
        now = until;
    }
    // Until no sweep is active; the clock stays at the last tick.
    void run() { runDue(now + 3600); }
    void runDue(double until)
    {
        for (int guard = 0; guard < 100000; ++guard) {
            const std::optional<double> at = nextExtendedBorderOperation(s);
            if (!at || *at > until) return;
            now = std::max(now, *at);
            runExtendedBorderOperations(s, now);
        }
        ADD_FAILURE() << "the sweeps never ended";
    }

    int activeKind() const { return s.active == nullptr ? -1 : s.active->kind; }
    size_t activeCount() const
    {
        size_t n = 0;
        for (const _qzrdBorderOperationRec *op = s.active; op != nullptr; op = op->next) ++n;
        return n;
    }
    // The kinds in the order they made calls, each run of one kind once.
    std::vector<int> kindsInOrder() const
    {
        std::vector<int> kinds;
        for (const Call &c : calls)
            if (kinds.empty() || kinds.back() != c.kind) kinds.push_back(c.kind);
        return kinds;
    }
    std::vector<int> entriesChecked(int kind) const
    {
        std::vector<int> order;
        for (const Call &c : calls)
            if (c.kind == kind) order.push_back(c.entry);
        return order;
    }
};

// The list a kind walks (its "all" list) and the request that starts it on `n` entries.
void startOn(World &w, int kind, int n)
{
    const auto all = static_cast<_qzrdBorderOpKind>(kind / 2 * 2);
    w.fill(all, n);
    if (kind % 2 == 0) {
        ASSERT_TRUE(w.request(kind));
        return;
    }
    // Queued one by one: the sweep walks them from the last queued.
    ASSERT_TRUE(w.request(kind));
    for (int i = 0; i < n; ++i) ASSERT_TRUE(w.request(kind, w.entry(all, i)));
}

struct TimingCase {
    int kind;
    int entries;
    int perTick;
    double pause, firstDelay;
};

TEST(BorderSweep, EachKindWaitsItsFirstDelayThenChecksItsShareEachPause)
{
    const TimingCase cases[] = {
        {BORDER_OP_ALL_SUBSCRIPTIONS, 25, 10, 0.2, 0.5},
        {BORDER_OP_SPECIFIC_SUBSCRIPTIONS, 25, 10, 0.2, 0.2},
        {BORDER_OP_ALL_NAME_PATHS, 7, 1, 0.02, 0.5},
        {BORDER_OP_SPECIFIC_NAME_PATHS, 7, 1, 0.02, 0.5},
        {BORDER_OP_ALL_GUID_PATHS, 7, 1, 0.02, 0.5},
        {BORDER_OP_SPECIFIC_GUID_PATHS, 7, 1, 0.02, 0.5},
        // A whole share in the last tick: the next tick finds the list done.
        {BORDER_OP_ALL_SUBSCRIPTIONS, 20, 10, 0.2, 0.5},
        // Empty lists: done on the first tick.
        {BORDER_OP_ALL_SUBSCRIPTIONS, 0, 10, 0.2, 0.5},
        {BORDER_OP_SPECIFIC_SUBSCRIPTIONS, 0, 10, 0.2, 0.2},
        {BORDER_OP_ALL_NAME_PATHS, 0, 1, 0.02, 0.5},
        {BORDER_OP_SPECIFIC_GUID_PATHS, 0, 1, 0.02, 0.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("kind " + std::to_string(c.kind) + ", " + std::to_string(c.entries) + " entries");
        World w;
        const double start = w.now;
        startOn(w, c.kind, c.entries);
        ASSERT_EQ(w.activeKind(), c.kind);
        // Nothing before the first delay.
        w.run(c.firstDelay - 0.001);
        EXPECT_TRUE(w.calls.empty());
        // Then each tick its share, a pause apart, every entry once.
        double done = 0;
        while (w.activeKind() == c.kind) {
            const std::optional<double> at = nextExtendedBorderOperation(w.s);
            ASSERT_TRUE(at.has_value());
            w.now = *at;
            runExtendedBorderOperations(w.s, w.now);
            done = w.now;
        }
        std::vector<int> perTick;
        std::vector<double> tickAt;
        for (const Call &call : w.calls) {
            if (call.kind != c.kind) continue;
            if (tickAt.empty() || call.at != tickAt.back()) {
                tickAt.push_back(call.at);
                perTick.push_back(0);
            }
            ++perTick.back();
        }
        const int ticks = (c.entries + c.perTick - 1) / c.perTick;
        ASSERT_EQ(tickAt.size(), static_cast<size_t>(ticks));
        for (int t = 0; t < ticks; ++t) {
            EXPECT_NEAR(tickAt[static_cast<size_t>(t)] - start, c.firstDelay + t * c.pause, 1e-9) << "tick " << t;
            EXPECT_EQ(perTick[static_cast<size_t>(t)], std::min(c.perTick, c.entries - t * c.perTick)) << "tick " << t;
        }
        // Done by the tick that finds the cursor past the last entry.
        EXPECT_NEAR(done - start, c.firstDelay + (c.entries / c.perTick) * c.pause, 1e-9);
        EXPECT_EQ(w.entriesChecked(c.kind).size(), static_cast<size_t>(c.entries));
    }
}

struct RankCase {
    const char *what;
    std::vector<int> requests; // kinds requested one after the other, at one instant
    std::vector<bool> granted;
    int running;     // the one sweep active afterwards
    bool lastQueued; // the last request's entry waits in its queue (specific kinds)
};

TEST(BorderSweep, TheHigherRankRunsAndStopsTheLowerWhichItRefuses)
{
    const RankCase cases[] = {
        {"all subscriptions, then all guid paths", {0, 4}, {true, true}, 4, false},
        {"all guid paths, then all subscriptions", {4, 0}, {true, false}, 4, false},
        {"all guid paths, then all name paths", {4, 2}, {true, false}, 4, false},
        {"all guid paths, then a name path: not even queued", {4, 3}, {true, false}, 4, false},
        {"all guid paths, then a guid path: queued only", {4, 5}, {true, true}, 4, true},
        {"a guid path, then all guid paths: the all stops the specific", {5, 4}, {true, true}, 4, false},
        {"a name path, then a guid path", {3, 5}, {true, true}, 5, true},
        {"all name paths, then all subscriptions", {2, 0}, {true, false}, 2, false},
        {"all name paths, then a subscription: not even queued", {2, 1}, {true, false}, 2, false},
        {"all name paths, then a name path: queued only", {2, 3}, {true, true}, 2, true},
        {"a name path, then all name paths", {3, 2}, {true, true}, 2, false},
        {"all subscriptions, then a subscription: queued only", {0, 1}, {true, true}, 0, true},
        {"a subscription, then all subscriptions", {1, 0}, {true, true}, 0, false},
        {"a subscription, then a name path", {1, 3}, {true, true}, 3, true},
        {"every kind at once, lowest first", {0, 1, 2, 3, 4, 5}, {true, true, true, true, true, true}, 4, true},
        {"every kind at once, highest first", {4, 5, 2, 3, 0, 1}, {true, true, false, false, false, false}, 4,
         false},
    };
    for (const auto &c : cases) {
        World w;
        w.fill(kSubs, 3);
        w.fill(kNames, 3);
        w.fill(kGuids, 3);
        SweepEntry *last = nullptr;
        for (size_t i = 0; i < c.requests.size(); ++i) {
            const int kind = c.requests[i];
            last = kind % 2 == 1 ? w.entry(static_cast<_qzrdBorderOpKind>(kind - 1), static_cast<int>(i % 3)) : nullptr;
            EXPECT_EQ(w.request(kind, last), c.granted[i]) << c.what << ": request " << i;
            EXPECT_LE(w.activeCount(), 1u) << c.what;
        }
        EXPECT_EQ(w.activeKind(), c.running) << c.what;
        if (last != nullptr) {
            const auto all = static_cast<_qzrdBorderOpKind>(c.requests.back() - 1);
            EXPECT_EQ(sweepEntryQueued(w.s, all, last), c.lastQueued) << c.what;
        }
        // What runs is the one that checks.
        w.run(0.6);
        ASSERT_FALSE(w.calls.empty()) << c.what;
        EXPECT_EQ(w.calls.front().kind, c.running) << c.what;
    }
}

// The debug lines of one cycle with the codes of its requests.
const std::vector<std::string> kCycleLines = {
    "scheduling all guid paths check: 1.",      "scheduling specific guid paths check: 2.",
    "scheduling all name paths check: 1.",      "scheduling specific name paths check: 1.",
    "scheduling all subscriptions check: 2.",   "scheduling specific subscriptions check: 3.",
};

TEST(BorderSweep, AfterTheDrChecksTheCycleGoesFromGuidPathsToSubscriptions)
{
    for (const bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "empty lists" : "entries in every list");
        World w;
        if (!empty) {
            w.fill(kSubs, 12);
            w.fill(kNames, 3, {2, 1, 3});
            w.fill(kGuids, 4, {5, 5, 1, 2});
        }
        // Queued while a DR check was on its way: the sweeps stopped before they ran.
        if (!empty) {
            for (int i : {3, 7}) ASSERT_TRUE(w.request(BORDER_OP_SPECIFIC_SUBSCRIPTIONS, w.entry(kSubs, i)));
            ASSERT_TRUE(w.request(BORDER_OP_SPECIFIC_NAME_PATHS, w.entry(kNames, 2)));
            ASSERT_TRUE(w.request(BORDER_OP_SPECIFIC_GUID_PATHS, w.entry(kGuids, 1)));
        }
        w.drPending = 1;
        stopAllExtendedBorderOperations(w.s);
        w.lines.clear();
        w.run(5);
        EXPECT_TRUE(w.calls.empty());
        // The DR check ran: it asks for the GUID paths, and the rest follows.
        w.drPending = 0;
        const double start = w.now;
        ASSERT_TRUE(w.request(BORDER_OP_ALL_GUID_PATHS, nullptr, 1));
        w.run();
        EXPECT_EQ(w.activeKind(), -1);
        EXPECT_EQ(w.lines, kCycleLines);
        if (empty) {
            // Each sweep ends on its first tick: the refresh comes 2 s after the start.
            ASSERT_EQ(w.calls.size(), 1u);
            EXPECT_EQ(w.calls[0].kind, kRefresh);
            EXPECT_NEAR(w.calls[0].at - start, 2.0, 1e-9);
            EXPECT_NEAR(w.now - start, 2.7, 1e-9);
            continue;
        }
        EXPECT_EQ(w.kindsInOrder(), (std::vector<int>{4, 5, 2, 3, kRefresh, 0, 1}));
        // The path lists shortest first; the queues from their last queued entry.
        EXPECT_EQ(w.entriesChecked(4), (std::vector<int>{2, 3, 0, 1}));
        EXPECT_EQ(w.entriesChecked(5), (std::vector<int>{1}));
        EXPECT_EQ(w.entriesChecked(2), (std::vector<int>{1, 0, 2}));
        EXPECT_EQ(w.entriesChecked(3), (std::vector<int>{2}));
        EXPECT_EQ(w.entriesChecked(0).size(), 12u);
        EXPECT_EQ(w.entriesChecked(1), (std::vector<int>{7, 3}));
    }
}

TEST(BorderSweep, ASweepStoppedByAHigherRankIsNotResumedButWorkedWhenTheCycleComesBack)
{
    // The queued name paths run; the check of the second asks for a GUID path: the name path
    // sweep stops there, the queued GUID path runs, and the cycle goes on from all name paths,
    // reaching what is left of the name path queue after them.
    World w;
    w.fill(kSubs, 1);
    w.fill(kNames, 3);
    w.fill(kGuids, 2);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.request(BORDER_OP_SPECIFIC_NAME_PATHS, w.entry(kNames, i)));
    w.onCheck = [](World &world, int kind, int entry) {
        if (kind == BORDER_OP_SPECIFIC_NAME_PATHS && entry == 1) {
            EXPECT_TRUE(world.request(BORDER_OP_SPECIFIC_GUID_PATHS, world.entry(kGuids, 1)));
        }
    };
    w.run();
    EXPECT_EQ(w.kindsInOrder(), (std::vector<int>{3, 5, 2, 3, kRefresh, 0}));
    EXPECT_EQ(w.entriesChecked(3), (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(w.entriesChecked(5), (std::vector<int>{1}));
    EXPECT_EQ(w.entriesChecked(2), (std::vector<int>{0, 1, 2}));
}

struct CursorCase {
    const char *what;
    _qzrdBorderOpKind all;
    std::vector<zinq_u32> hops;
    int checkOf, removes; // the check of entry `checkOf` removes entry `removes` (-1: nothing)
    std::vector<int> order;
};

TEST(BorderSweep, TheCursorGoesOverEveryEntryAndPastThoseRemovedUnderIt)
{
    const CursorCase cases[] = {
        {"shortest first, equal ones in the order they came", kGuids, {3, 1, 2, 1, 5}, -1, -1, {1, 3, 2, 0, 4}},
        {"the check removes the entry the cursor is on", kNames, {0, 0, 0, 0, 0}, 1, 2, {0, 1, 3, 4}},
        {"the check removes its own entry", kNames, {0, 0, 0, 0, 0}, 1, 1, {0, 1, 2, 3, 4}},
        {"the check removes one already checked", kGuids, {0, 0, 0, 0, 0}, 3, 0, {0, 1, 2, 3, 4}},
        {"the check removes the last entry", kGuids, {0, 0, 0, 0, 0}, 3, 4, {0, 1, 2, 3}},
        {"within a tick of subscriptions", kSubs, {0, 0, 0, 0, 0}, 0, 1, {0, 2, 3, 4}},
    };
    for (const auto &c : cases) {
        World w;
        w.fill(c.all, static_cast<int>(c.hops.size()), c.hops);
        w.onCheck = [&](World &world, int, int entry) {
            if (entry == c.checkOf) removeSweepEntry(world.s, c.all, world.entry(c.all, c.removes));
        };
        ASSERT_TRUE(w.request(c.all)) << c.what;
        w.run();
        EXPECT_EQ(w.entriesChecked(c.all), c.order) << c.what;
    }

    // Between ticks: the entry the cursor rests on goes, the next tick takes its successor.
    World w;
    w.fill(kNames, 4);
    ASSERT_TRUE(w.request(BORDER_OP_ALL_NAME_PATHS));
    w.run(0.5);
    ASSERT_EQ(w.entriesChecked(2), std::vector<int>{0});
    removeSweepEntry(w.s, kNames, w.entry(kNames, 1));
    w.run();
    EXPECT_EQ(w.entriesChecked(2), (std::vector<int>{0, 2, 3}));
}

TEST(BorderSweep, AnEntryQueuedWhileItsSweepRunsIsNextAndARestartWalksFromTheStart)
{
    // Twelve queued subscriptions: ten the first tick, then the one queued meanwhile, then the
    // rest.
    World w;
    w.fill(kSubs, 13);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(w.request(BORDER_OP_SPECIFIC_SUBSCRIPTIONS, w.entry(kSubs, i)));
    w.run(0.2);
    ASSERT_EQ(w.entriesChecked(1).size(), 10u);
    ASSERT_TRUE(w.request(BORDER_OP_SPECIFIC_SUBSCRIPTIONS, w.entry(kSubs, 12)));
    w.run();
    EXPECT_EQ(w.entriesChecked(1), (std::vector<int>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 12, 1, 0}));

    // A restart of a running sweep: back to the head of its list after the first delay, its
    // ticks counted on.
    World r;
    r.fill(kGuids, 4);
    ASSERT_TRUE(r.request(BORDER_OP_ALL_GUID_PATHS));
    r.run(0.5 + 0.02 + 0.001);
    ASSERT_EQ(r.entriesChecked(4), (std::vector<int>{0, 1}));
    EXPECT_EQ(r.s.ops[BORDER_OP_ALL_GUID_PATHS].tickCount, 2u);
    const double restart = r.now;
    r.lines.clear();
    ASSERT_TRUE(r.request(BORDER_OP_ALL_GUID_PATHS));
    EXPECT_TRUE(r.lines.empty()) << "no debug line for a sweep already running";
    r.run(0.5 - 0.001);
    EXPECT_EQ(r.entriesChecked(4).size(), 2u);
    r.run();
    EXPECT_EQ(r.entriesChecked(4), (std::vector<int>{0, 1, 0, 1, 2, 3}));
    EXPECT_NEAR(r.calls[2].at - restart, 0.5, 1e-9);

    // Restarted by one of its own checks, in the middle of a tick: the tick ends there.
    World c;
    c.fill(kSubs, 12);
    bool again = false;
    c.onCheck = [&](World &world, int kind, int entry) {
        if (kind == BORDER_OP_ALL_SUBSCRIPTIONS && entry == 3 && !again) {
            again = true;
            EXPECT_TRUE(world.request(BORDER_OP_ALL_SUBSCRIPTIONS));
        }
    };
    ASSERT_TRUE(c.request(BORDER_OP_ALL_SUBSCRIPTIONS));
    const double from = c.now;
    c.run();
    EXPECT_EQ(c.entriesChecked(0), (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    ASSERT_EQ(c.calls.size(), 16u);
    EXPECT_NEAR(c.calls[4].at - from, 1.0, 1e-9);
}

TEST(BorderSweep, PendingDrChecksHoldEverySweepUntilTheLastHasRun)
{
    World w;
    w.fill(kSubs, 4);
    w.fill(kNames, 4);
    w.fill(kGuids, 4);
    ASSERT_TRUE(w.request(BORDER_OP_ALL_GUID_PATHS));
    w.run(0.5 + 0.02 + 0.001);
    ASSERT_EQ(w.calls.size(), 2u);

    // Two zones schedule a DR check: the running sweep stops, and nothing runs or starts.
    w.drPending = 2;
    stopAllExtendedBorderOperations(w.s);
    EXPECT_EQ(w.activeKind(), -1);
    EXPECT_FALSE(nextExtendedBorderOperation(w.s).has_value());
    for (int kind = 0; kind < kBorderOpKinds; ++kind) {
        SweepEntry *e = kind % 2 == 1 ? w.entry(static_cast<_qzrdBorderOpKind>(kind - 1), 0) : nullptr;
        EXPECT_FALSE(w.request(kind, e)) << "kind " << kind;
        if (e != nullptr) {
            EXPECT_FALSE(sweepEntryQueued(w.s, static_cast<_qzrdBorderOpKind>(kind - 1), e)) << "kind " << kind;
        }
    }
    w.run(60);
    EXPECT_EQ(w.calls.size(), 2u);

    // One check ran: its request is refused while the other pends.
    w.drPending = 1;
    EXPECT_FALSE(w.request(BORDER_OP_ALL_GUID_PATHS, nullptr, 1));
    w.run(60);
    EXPECT_EQ(w.calls.size(), 2u);

    // The last one ran: the whole cycle, every entry checked once more from the start.
    w.drPending = 0;
    w.calls.clear();
    ASSERT_TRUE(w.request(BORDER_OP_ALL_GUID_PATHS, nullptr, 1));
    w.run();
    EXPECT_EQ(w.kindsInOrder(), (std::vector<int>{4, 2, kRefresh, 0}));
    EXPECT_EQ(w.entriesChecked(4), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(w.entriesChecked(2).size(), 4u);
    EXPECT_EQ(w.entriesChecked(0).size(), 4u);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
