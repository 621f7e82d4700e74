// Roles in a group of member processes on a real qzd (tests/tools/zinqft_member): who becomes
// active and when, what happens when the active one is killed, stopped and resumed, destroyed
// or loses its transport, and how newcomers and weight changes move the role. Each process
// prints its callbacks and advisories with a time stamp and the number of the dispatch they
// came in; "one step" means one dispatch.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libqzft/ftkit.h"

namespace ZINQ_TEST_UNIT {

namespace {

using fttest::FtOnDaemon;
using fttest::groupOf;
using fttest::Line;
using fttest::MemberProcess;
using fttest::WireLog;
using zinqtest::waitFor;

// The members' intervals. The preparation interval is ten heartbeats: on a loaded machine (two
// cores, sanitizers, eight tests at once) a member, its daemon and the standby's queue may each
// wait for the processor for more than a second, and a standby whose preparation interval were
// three heartbeats (or six) would prepare while the active member lives, before the STOP or
// session end the test is about. These are intervals as a loaded observer sees them, not a
// limit of the protocol.
constexpr double kHb = 0.2, kPrep = 2, kAct = 4;
// A timer of the member's fires no earlier than armed, and it is armed after the program prints
// JOINING; this much of the clock's rounding is allowed for.
constexpr double kSlack = 0.01;
// Between processes (a heartbeat reaches the member and the test's own listener at about the
// same time, not the same instant) a fifth of a second is allowed.
constexpr double kAcross = 0.2;
// What a loaded machine (two cores, sanitizers, eight tests at once) may add to a timer's
// interval before the member's callback is printed: the timer thread, the member's queue and
// its dispatch each wait their turn (0.84 s was seen at most in twenty runs there).
constexpr double kLoaded = 1.5;

class FtRoles : public FtOnDaemon {
protected:
    std::unique_ptr<MemberProcess> member(const std::string &group, int weight,
                                          std::vector<std::string> args = {})
    {
        std::vector<std::string> all = {"-weight", std::to_string(weight), "-hb", text(kHb),
                                        "-prep", text(kPrep), "-act", text(kAct)};
        // The program takes the first of an option: the caller's come first.
        all.insert(all.begin(), args.begin(), args.end());
        auto p = std::make_unique<MemberProcess>(*daemon, group, all);
        EXPECT_TRUE(p->start()) << p->output();
        return p;
    }
    static std::string text(double seconds)
    {
        char buffer[32];
        snprintf(buffer, sizeof buffer, "%g", seconds);
        return buffer;
    }
    // A standby member's starting wait is over by then (with a second to spare for a loaded
    // machine): what follows meets a member that is no longer starting.
    static void pastStartingWait(const MemberProcess &p, double act = kAct)
    {
        const double ready = p.first("READY").t;
        waitFor([&] { return fttest::now() > ready + act + 1.0; }, act + 30);
    }
    static std::vector<std::string> callbacks(const MemberProcess &p)
    {
        std::vector<std::string> seen;
        for (const Line &l : p.all("CALLBACK")) seen.push_back(l.details);
        return seen;
    }
    // The prepare and the activate came in one dispatch.
    static void expectPrepareAndActivateInOneStep(const MemberProcess &p)
    {
        ASSERT_TRUE(p.await("CALLBACK", "ACTIVATE")) << p.output();
        const Line prepare = p.last("CALLBACK", "PREPARE_TO_ACTIVATE");
        const Line activate = p.last("CALLBACK", "ACTIVATE");
        EXPECT_EQ(prepare.dispatch, activate.dispatch) << p.output();
        EXPECT_LE(prepare.t, activate.t);
    }
};

const std::vector<std::string> kPrepareActivate = {"PREPARE_TO_ACTIVATE", "ACTIVATE"};

// Weights 30, 20, 10 started together: nobody activates before its starting wait ends; then
// the goal's heaviest are active, and only they.
TEST_F(FtRoles, TheHeaviestAreActive)
{
    struct Case {
        int goal;
        std::vector<bool> active; // of 30, 20, 10
    };
    const Case kCases[] = {{1, {true, false, false}}, {2, {true, true, false}}};
    for (const Case &c : kCases) {
        SCOPED_TRACE("goal " + std::to_string(c.goal));
        const std::string group = groupOf(("_" + std::to_string(c.goal)).c_str());
        const std::vector<std::string> goal = {"-goal", std::to_string(c.goal)};
        std::vector<std::unique_ptr<MemberProcess>> members;
        for (int weight : {30, 20, 10}) members.push_back(member(group, weight, goal));
        for (size_t i = 0; i < members.size(); ++i) {
            if (c.active[i]) {
                ASSERT_TRUE(members[i]->await("CALLBACK", "ACTIVATE")) << i;
            }
        }
        for (auto &m : members) pastStartingWait(*m);
        for (size_t i = 0; i < members.size(); ++i) {
            const MemberProcess &m = *members[i];
            EXPECT_EQ(m.active(), c.active[i]) << i << "\n" << m.output();
            if (!m.has("CALLBACK", "ACTIVATE")) continue;
            EXPECT_GE(m.first("CALLBACK", "ACTIVATE").t - m.first("JOINING").t, kAct - kSlack)
                << "activated before its starting wait ended: " << i;
            EXPECT_EQ(m.count("CALLBACK", "DEACTIVATE"), 0u) << i;
        }
    }
}

// kill -9 of the active: its session's end reaches the others' inbox monitors at once, and the
// next one prepares and activates in one step, well inside the preparation interval its timers
// would wait; the one after it stays standby.
TEST_F(FtRoles, KilledActiveIsReplacedInOneStep)
{
    const std::string group = groupOf();
    auto a = member(group, 30);
    ASSERT_TRUE(a->await("CALLBACK", "ACTIVATE"));
    auto b = member(group, 20);
    auto c = member(group, 10);
    pastStartingWait(*b);
    pastStartingWait(*c);
    EXPECT_TRUE(callbacks(*b).empty());
    const double killed = fttest::now();
    a->killNow();
    expectPrepareAndActivateInOneStep(*b);
    EXPECT_EQ(callbacks(*b), kPrepareActivate);
    const double takeover = b->last("CALLBACK", "ACTIVATE").t - killed;
    printf("kill -9 to activation: %.3f s (preparation interval %.1f s)\n", takeover, kPrep);
    EXPECT_LT(takeover, kPrep) << "taken over by the timers, not at the session's end";
    pastStartingWait(*c);
    EXPECT_TRUE(callbacks(*c).empty()) << c->output();
}

// SIGSTOP of the active: the next prepares one preparation interval after the last heartbeat
// and activates one activation interval after it, in separate steps (with no preparation
// interval it only activates). SIGCONT: the resumed one warns TOO_MANY_ACTIVE and the lower
// one gives way.
TEST_F(FtRoles, StoppedActiveIsReplacedAndGivenWayToOnResume)
{
    struct Case {
        const char *prep, *suffix;
        std::vector<std::string> expected;
    };
    const Case kCases[] = {{"2", "_prepared", kPrepareActivate}, {"0", "_unprepared", {"ACTIVATE"}}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string("preparation ") + c.prep);
        const std::string group = groupOf(c.suffix);
        WireLog wire;
        const zinqTransport client = transport();
        wire.listen(client, ("_QZFT.ACTIVE_HB." + group).c_str());
        auto a = member(group, 30, {"-prep", c.prep});
        ASSERT_TRUE(a->await("CALLBACK", "ACTIVATE"));
        auto b = member(group, 20, {"-prep", c.prep});
        pastStartingWait(*b);
        ASSERT_TRUE(callbacks(*b).empty());
        // The heartbeats heard so far are the active's: its name is their reply subject.
        ASSERT_TRUE(wire.await("_QZFT.ACTIVE_HB." + group));
        const std::string nameA = wire.heard().back().reply;
        a->signal(SIGSTOP);
        const double stopped = fttest::now();
        ASSERT_TRUE(b->await("CALLBACK", "ACTIVATE")) << b->output();
        // A second for b's own heartbeats to be heard as well: they go on the same subject, so
        // the stopped one's last heartbeat is the last of those with its name.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(callbacks(*b), c.expected) << b->output();
        double lastBeat = 0;
        for (const fttest::Heard &h : wire.heard())
            if (h.reply == nameA) lastBeat = h.t;
        ASSERT_GT(lastBeat, 0) << "no heartbeat of the stopped one heard";
        const Line activate = b->first("CALLBACK", "ACTIVATE");
        EXPECT_GE(activate.t - lastBeat, kAct - kAcross) << "activated before the activation interval";
        EXPECT_LT(activate.t - lastBeat, kAct + kLoaded) << "activated late";
        if (c.expected.size() == 2) {
            const Line prepare = b->first("CALLBACK", "PREPARE_TO_ACTIVATE");
            EXPECT_NE(prepare.dispatch, activate.dispatch);
            EXPECT_GE(prepare.t - lastBeat, kPrep - kAcross) << "prepared too early";
            EXPECT_LT(prepare.t - lastBeat, kPrep + kLoaded) << "prepared late";
            printf("last heartbeat to prepare %.3f s, to activate %.3f s (%.1f and %.1f s)\n",
                   prepare.t - lastBeat, activate.t - lastBeat, kPrep, kAct);
        } else {
            printf("SIGSTOP to activation %.3f s, last heartbeat to activation %.3f s\n",
                   activate.t - stopped, activate.t - lastBeat);
        }
        a->signal(SIGCONT);
        ASSERT_TRUE(b->await("CALLBACK", "DEACTIVATE")) << b->output();
        ASSERT_TRUE(a->await("ADVISORY", "_QZ.WARN.QZFT.TOO_MANY_ACTIVE." + group)) << a->output();
        EXPECT_TRUE(a->active());
        EXPECT_EQ(a->count("CALLBACK", "DEACTIVATE"), 0u);
        EXPECT_FALSE(b->has("ADVISORY", "_QZ.WARN.QZFT.TOO_MANY_ACTIVE." + group));
    }
}

// A newcomer heavier than the active takes over at the end of its starting wait; one of equal
// weight never does.
TEST_F(FtRoles, HeavierNewcomerTakesOverEqualNever)
{
    const std::string group = groupOf();
    auto a = member(group, 20);
    ASSERT_TRUE(a->await("CALLBACK", "ACTIVATE"));
    auto equal = member(group, 20);
    pastStartingWait(*equal);
    auto heavier = member(group, 30);
    ASSERT_TRUE(heavier->await("CALLBACK", "ACTIVATE")) << heavier->output();
    ASSERT_TRUE(a->await("CALLBACK", "DEACTIVATE")) << a->output();
    const Line took = heavier->first("CALLBACK", "ACTIVATE");
    EXPECT_GE(took.t - heavier->first("JOINING").t, kAct - kSlack);
    EXPECT_EQ(callbacks(*heavier), kPrepareActivate);
    EXPECT_TRUE(callbacks(*equal).empty()) << equal->output();
}

// Two actives of equal weight (the first stopped while the second took over, then resumed):
// the one whose inbox name is lower by strcmp gives way, the other stays active.
TEST_F(FtRoles, OfEqualActivesTheLowerNameYields)
{
    const std::string group = groupOf();
    WireLog wire;
    const zinqTransport client = transport(), prober = transport();
    wire.listen(client, ("_QZFT.*." + group).c_str());
    ASSERT_TRUE(wire.settle(prober, group));
    auto a = member(group, 20);
    ASSERT_TRUE(wire.await("_QZFT.START." + group, 1));
    ASSERT_TRUE(a->await("CALLBACK", "ACTIVATE"));
    auto b = member(group, 20);
    ASSERT_TRUE(wire.await("_QZFT.START." + group, 2));
    const auto starts = wire.heard("_QZFT.START." + group);
    const std::string nameA = starts[0].reply, nameB = starts[1].reply;
    pastStartingWait(*b);
    a->signal(SIGSTOP);
    ASSERT_TRUE(b->await("CALLBACK", "ACTIVATE")) << b->output();
    a->signal(SIGCONT);
    const bool resumedIsHigher = nameA > nameB;
    MemberProcess &lower = resumedIsHigher ? *b : *a;
    MemberProcess &higher = resumedIsHigher ? *a : *b;
    ASSERT_TRUE(lower.await("CALLBACK", "DEACTIVATE")) << nameA << " " << nameB << lower.output();
    // The resumed one reads the other's ACTIVE_START first: when it is the higher it warns; when
    // it is the lower it may give way before a heartbeat of its own has told the other.
    if (resumedIsHigher) {
        ASSERT_TRUE(higher.await("ADVISORY", "_QZ.WARN.QZFT.TOO_MANY_ACTIVE." + group))
            << higher.output();
    }
    EXPECT_TRUE(higher.active());
    EXPECT_FALSE(lower.active());
    EXPECT_FALSE(lower.has("ADVISORY", "_QZ.WARN.QZFT.TOO_MANY_ACTIVE." + group));
}

// SetWeight moves the role both ways.
TEST_F(FtRoles, SetWeightMovesTheRole)
{
    const std::string group = groupOf();
    auto a = member(group, 30);
    ASSERT_TRUE(a->await("CALLBACK", "ACTIVATE"));
    auto b = member(group, 20);
    pastStartingWait(*b);
    b->send("weight 40");
    ASSERT_TRUE(b->await("CALLBACK", "ACTIVATE")) << b->output();
    ASSERT_TRUE(a->await("CALLBACK", "DEACTIVATE")) << a->output();
    b->send("weight 10");
    ASSERT_TRUE(a->await("CALLBACK", "ACTIVATE", 2)) << a->output();
    ASSERT_TRUE(b->await("CALLBACK", "DEACTIVATE")) << b->output();
    EXPECT_EQ(b->count("SETWEIGHT", "0"), 2u);
}

// Destroying the active member, or its transport: the group hears STOP, the member gets no
// deactivate callback, and the next takes over at once.
TEST_F(FtRoles, DestroyedActiveLeavesWithStop)
{
    struct Case {
        const char *command, *done;
    };
    const Case kCases[] = {{"destroy", "COMPLETE"}, {"destroy-transport", "TRANSPORT_DESTROYED"}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.command);
        const std::string group = groupOf((std::string("_") + c.done).c_str());
        WireLog wire;
        const zinqTransport client = transport();
        wire.listen(client, ("_QZFT.STOP." + group).c_str());
        auto a = member(group, 30);
        ASSERT_TRUE(a->await("CALLBACK", "ACTIVATE"));
        auto b = member(group, 20);
        pastStartingWait(*b);
        a->send(c.command);
        ASSERT_TRUE(a->await(c.done)) << a->output();
        ASSERT_TRUE(wire.await("_QZFT.STOP." + group)) << a->output();
        EXPECT_EQ(wire.heard().front().names(), std::vector<std::string>{"WEIGHT"});
        expectPrepareAndActivateInOneStep(*b);
        EXPECT_EQ(a->count("CALLBACK", "DEACTIVATE"), 0u) << a->output();
    }
}

// Destroyed from inside its own activate callback: the callback returns, the group hears STOP,
// no callback follows, and the completion comes last.
TEST_F(FtRoles, DestroyInsideTheCallback)
{
    const std::string group = groupOf();
    WireLog wire;
    const zinqTransport client = transport();
    wire.listen(client, ("_QZFT.STOP." + group).c_str());
    auto a = member(group, 30, {"-destroy-on", "ACTIVATE"});
    ASSERT_TRUE(a->await("COMPLETE")) << a->output();
    ASSERT_TRUE(wire.await("_QZFT.STOP." + group));
    std::vector<std::string> order;
    for (const Line &l : a->lines())
        if (l.what != "READY" && l.what != "JOINING") order.push_back(l.what + (l.details.empty() ? "" : " " + l.details));
    EXPECT_EQ(order, (std::vector<std::string>{"CALLBACK PREPARE_TO_ACTIVATE", "CALLBACK ACTIVATE",
                                               "DESTROYED 0", "RETURNING", "COMPLETE"}));
}

// Advisories: a heavier member with a longer activation interval is still starting, so the
// lighter one's sync periods end with TOO_FEW_ACTIVE until the heavier activates; members whose
// activation intervals differ report PARAM_MISMATCH as an error. The lighter one's first sync
// period ends three seconds after it started (1.5 s each); the heavier one waits twelve: the
// difference leaves room for the lighter one's start, which on a loaded machine (two cores,
// sanitizers, eight tests at once) can come seconds after the heavier one's.
TEST_F(FtRoles, TooFewActiveWhileTheHeavierIsStarting)
{
    const std::string group = groupOf();
    auto heavy = member(group, 30, {"-act", "12"});
    auto light = member(group, 20, {"-prep", "0.6", "-act", "1.5"});
    ASSERT_TRUE(heavy->await("CALLBACK", "ACTIVATE", 1, 60)) << heavy->output();
    const std::string tooFew = "_QZ.WARN.QZFT.TOO_FEW_ACTIVE." + group;
    EXPECT_TRUE(light->has("ADVISORY", tooFew))
        << "the lighter one started " << light->first("JOINING").t - heavy->first("JOINING").t
        << " s after the heavier one\n"
        << light->output();
    EXPECT_LT(light->first("ADVISORY", tooFew).t, heavy->first("CALLBACK", "ACTIVATE").t);
    EXPECT_TRUE(callbacks(*light).empty()) << light->output();
    const std::string mismatch =
        "_QZ.ERROR.QZFT.PARAM_MISMATCH." + group + " Activation interval differs";
    EXPECT_TRUE(light->has("ADVISORY", mismatch)) << light->output();
    EXPECT_TRUE(heavy->has("ADVISORY", mismatch)) << heavy->output();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
