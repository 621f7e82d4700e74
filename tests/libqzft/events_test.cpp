// A member inside the test process whose daemon stops and comes back; failures that disable a
// member; a member destroyed inside its own callback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "libqz/transport/link.h"
#include "libqzft/ftkit.h"
#include "support/fakedaemon.h"

namespace ZINQ_TEST_UNIT {

namespace {

using fttest::FtOnDaemon;
using fttest::LocalMember;
using fttest::groupOf;
using fttest::params;
using fttest::sendGroupMessage;
using fttest::WireLog;
using fttest::withMember;
using zinqtest::waitFor;

constexpr double kAct = 1.5;

// Steps noted from callbacks and completions, in order.
class Steps {
public:
    void add(const std::string &step)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        steps_.push_back(step);
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return steps_;
    }
    std::string last()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return steps_.empty() ? "" : steps_.back();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> steps_;
};

using FtTransportEvents = fttest::FtOwnDaemon;

// Waits until the member has stopped its group activity (its transport lost its daemon).
bool stopped(zinqftMember m, double seconds = 60)
{
    return waitFor([&] {
        bool done = false;
        withMember(m, [&](__zinqftMember &r) {
            done = r.inboxLsn == 0 && r.hbTimer == 0 && r.initEndTimer == 0 &&
                   r.members->nU == 0 && r.numActives == 0 && r.numMembers == 1;
        });
        return done;
    }, seconds);
}

// qzd stops: the transport's hooks only post notices to the member's private inboxes, and the
// active member deactivates on its own queue's thread, stops and counts only itself. qzd comes
// back: START again and a full starting wait before it activates.
TEST_F(FtTransportEvents, DaemonStopsAndComesBack)
{
    const std::string group = groupOf();
    const zinqTransport mine = transport();
    // The member's own START comes back to its transport (the daemon echoes by default).
    WireLog wire;
    wire.listen(mine, ("_QZFT.START." + group).c_str());
    LocalMember m;
    ASSERT_EQ(m.create(mine, group, 5), ZINQ_OK);
    ASSERT_TRUE(waitFor([&] { return m.calls.active(); }));
    ASSERT_EQ(wire.count("_QZFT.START." + group), 1u);
    double restarted = 0;
    restart([&] {
        ASSERT_TRUE(waitFor([&] { return m.calls.count(ZINQFT_DEACTIVATE) == 1; }, 60));
        EXPECT_EQ(m.calls.threads.back(), m.thread.id) << "the work runs on the member's queue";
        EXPECT_TRUE(stopped(m.id));
        restarted = fttest::now();
    });
    ASSERT_TRUE(waitFor([&] { return m.calls.count(ZINQFT_ACTIVATE) == 2; }, 90));
    EXPECT_EQ(wire.count("_QZFT.START." + group), 2u);
    EXPECT_GE(m.calls.times.back() - restarted, kAct - 0.01) << "a full starting wait";
    EXPECT_EQ(m.calls.threads.back(), m.thread.id);
}

// A member told to prepare and then cut off from its daemon before it activated starts over:
// after the reconnection it is told to prepare again before it activates.
TEST_F(FtTransportEvents, PrepareAnnouncedAgainAfterReconnection)
{
    LocalMember m;
    ASSERT_EQ(m.create(transport(), groupOf(), 5, 0.2, 0.5, 4), ZINQ_OK);
    ASSERT_TRUE(waitFor([&] { return m.calls.count(ZINQFT_PREPARE_TO_ACTIVATE) == 1; }));
    restart([&] { ASSERT_TRUE(stopped(m.id)); });
    ASSERT_TRUE(waitFor([&] { return m.calls.active(); }, 90));
    EXPECT_EQ(m.calls.seen(), (std::vector<zinqftAction>{ZINQFT_PREPARE_TO_ACTIVATE,
                                                         ZINQFT_PREPARE_TO_ACTIVATE,
                                                         ZINQFT_ACTIVATE}));
}

// Cut off from its daemon a member counts only itself, so that a disable before the next tally
// ranks it below the others it knows (none) instead of below 4294967295 of them.
TEST_F(FtTransportEvents, DisabledWhileDisconnectedCountsItself)
{
    LocalMember m;
    ASSERT_EQ(m.create(transport(), groupOf(), 5), ZINQ_OK);
    ASSERT_TRUE(waitFor([&] { return m.calls.active(); }));
    restart([&] {
        ASSERT_TRUE(stopped(m.id));
        zinq_u32 better = 1;
        zinq_u16 weight = 1;
        ASSERT_TRUE(withMember(m.id, [&](__zinqftMember &r) {
            _zinqftMember_Disable(&r);
            better = r.numBetter;
            weight = r.weight;
        }));
        EXPECT_EQ(better, 0u);
        EXPECT_EQ(weight, 0);
    });
}

// The library closes while the transport's reconnection attempt is under way (after the
// member on it was destroyed and its queue's thread joined, as at the end of a test), and the
// attempt then fails: its daemon accepted and says nothing until the handshake's limit. The
// close returns. The attempt used to go on retrying for ever, since a closing library makes
// no timer for the next one, while the close waited for the thread it ran on.
TEST(FtTransportClose, ClosingWhileAReconnectionFailsReturns)
{
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    fakedaemon::FakeDaemon d;
    zinqTransport t = 0;
    ASSERT_EQ(zinqTransport_Create(&t, nullptr, nullptr, d.tcpParam().c_str()), ZINQ_OK);
    constexpr double kLimit = 3;
    _zinqLink_SetHandshakeTimeLimit(kLimit);
    {
        LocalMember m;
        ASSERT_EQ(m.create(t, groupOf(), 5), ZINQ_OK);
        fakedaemon::Script silent;
        silent.sendVersion = false;
        d.setScript(silent);
        d.drop();
        // Polled: the daemon tells of a connection only once it has read something from it.
        ASSERT_TRUE(waitFor([&] { return d.connections().size() == 2; }));
    }
    auto closed = std::async(std::launch::async, [] { return zinq_Close(); });
    const bool returned =
        closed.wait_for(std::chrono::duration<double>(kLimit + 30)) == std::future_status::ready;
    _zinqLink_SetHandshakeTimeLimit(30.0);
    if (!returned) {
        ADD_FAILURE() << "zinq_Close has not returned; the process cannot go on";
        fflush(stdout);
        _exit(1);
    }
    EXPECT_EQ(closed.get(), ZINQ_OK);
}

using FtFailures = FtOnDaemon;

// The member cannot arm its heartbeat timer when it would activate (the application destroyed
// its queue in the prepare callback): it is disabled, with weight 0 and the DISABLING_MEMBER
// error advisory, instead of activating.
TEST_F(FtFailures, HeartbeatTimerThatCannotBeMadeDisables)
{
    const std::string group = groupOf();
    const zinqTransport activeOne = transport(), mine = transport();
    WireLog advisories;
    advisories.listen(mine, "_QZ.*.QZFT.>");
    LocalMember a, b;
    ASSERT_EQ(a.create(activeOne, group, 30), ZINQ_OK);
    ASSERT_TRUE(waitFor([&] { return a.calls.active(); }));
    const zinqQueue queue = b.thread.queue;
    b.calls.also = [queue](zinqftMember, zinqftAction action) {
        if (action == ZINQFT_PREPARE_TO_ACTIVATE) zinqQueue_DestroyEx(queue, nullptr, nullptr);
    };
    ASSERT_EQ(b.create(mine, group, 20), ZINQ_OK);
    // b counts a as active once a heartbeat of a's came, its starting wait over; then a leaves.
    ASSERT_TRUE(waitFor([&] {
        bool known = false;
        withMember(b.id, [&](__zinqftMember &r) { known = r.numActives == 1 && r.initEndTimer == 0; });
        return known;
    }));
    ASSERT_EQ(a.destroy(), ZINQ_OK);
    const std::string disabling = "_QZ.ERROR.QZFT.DISABLING_MEMBER." + group;
    ASSERT_TRUE(advisories.await(disabling));
    const fttest::Heard h = advisories.heard(disabling).front();
    EXPECT_EQ(h.names(), (std::vector<std::string>{"ADV_CLASS", "ADV_SOURCE", "ADV_NAME"}));
    EXPECT_EQ(b.calls.seen(), std::vector<zinqftAction>{ZINQFT_PREPARE_TO_ACTIVATE});
    zinq_u16 weight = 1;
    EXPECT_EQ(zinqftMember_GetWeight(b.id, &weight), ZINQ_OK);
    EXPECT_EQ(weight, 0);
}

// PARAM_MISMATCH: the class and "ADV_DESC" for each way the parameters of another member (the
// test's START) can differ from the member's (heartbeat 0.2, preparation 0.6, activation 1.5,
// goal 1).
TEST_F(FtFailures, ParameterMismatchAdvisories)
{
    const std::string group = groupOf();
    const zinqTransport client = transport(), mine = transport();
    WireLog advisories, answers, wire;
    advisories.listen(mine, ("_QZ.*.QZFT.PARAM_MISMATCH." + group).c_str());
    wire.listen(client, ("_QZFT.*." + group).c_str());
    ASSERT_TRUE(wire.settle(mine, group));
    LocalMember m;
    ASSERT_FALSE(fttest::joined(m, wire, mine, group, 5).empty());
    struct Case {
        zinq_u32 goal, hb, pend, act;
        const char *advClass; // NULL: none
        const char *description;
    };
    constexpr Case kCases[] = {
        {1, 200, 600, 1500, nullptr, nullptr},
        {1, 300, 600, 1500, "WARN", "Heartbeat interval differs"},
        {1, 200, 100, 1500, "WARN", "Other prepares before this member's heartbeat"},
        {1, 700, 900, 1500, "WARN", "This member prepares before other's heartbeat"},
        {1, 200, 600, 2500, "ERROR", "Activation interval differs"},
        {2, 200, 600, 1500, "ERROR", "Active goal differs"},
    };
    size_t reported = 0;
    for (const Case &c : kCases) {
        char inbox[256];
        ASSERT_EQ(zinqTransport_CreateInbox(client, inbox, sizeof inbox), ZINQ_OK);
        answers.listen(client, inbox);
        sendGroupMessage(client, "_QZFT.START." + group, inbox, params(1, c.goal, c.hb, c.pend, c.act));
        // The answer is sent before the parameters are read: a second START, answered as well,
        // is read after the first one's report.
        sendGroupMessage(client, "_QZFT.STATUS." + group, inbox, {{"WEIGHT", 1}});
        ASSERT_TRUE(answers.await(inbox, 2)) << c.hb;
        if (c.advClass != nullptr) ++reported;
        ASSERT_TRUE(advisories.await("", reported)) << c.hb;
        EXPECT_EQ(advisories.heard().size(), reported) << c.hb;
        if (c.advClass == nullptr) continue;
        const fttest::Heard h = advisories.heard().back();
        EXPECT_EQ(h.subject, std::string("_QZ.") + c.advClass + ".QZFT.PARAM_MISMATCH." + group);
        EXPECT_EQ(h.names(),
                  (std::vector<std::string>{"ADV_CLASS", "ADV_SOURCE", "ADV_NAME", "ADV_DESC"}));
        EXPECT_EQ(h.text("ADV_CLASS"), c.advClass);
        EXPECT_EQ(h.text("ADV_DESC"), c.description);
    }
}

// Destroyed from inside its prepare callback while it would activate: the attempt stops there,
// no other callback comes, and the completion runs after the callback has returned, once the
// last of its events has completed.
TEST_F(FtFailures, DestroyInsideTheCallbackCompletesLast)
{
    static Steps order;
    LocalMember m;
    m.calls.also = [](zinqftMember member, zinqftAction action) {
        order.add("callback " + std::to_string(action));
        zinqftMember_DestroyEx(member, [](zinqftMember, void *) { order.add("complete"); });
        order.add("returning");
    };
    ASSERT_EQ(m.create(transport(), groupOf(), 5), ZINQ_OK);
    ASSERT_TRUE(waitFor([&] { return order.last() == "complete"; }));
    EXPECT_EQ(order.all(), (std::vector<std::string>{"callback 1", "returning", "complete"}));
    EXPECT_EQ(m.calls.seen(), std::vector<zinqftAction>{ZINQFT_PREPARE_TO_ACTIVATE});
    EXPECT_EQ(m.destroy(), ZINQ_INVALID_ARG);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
