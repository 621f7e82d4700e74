// Monitors in the test process count a group's active members through a real qzd: member
// processes (tests/tools/zinqft_member) and, where a test needs exact senders, heartbeats the
// test sends itself from inboxes of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libqz/base/log.h"
#include "libqzft/ftkit.h"

namespace ZINQ_TEST_UNIT {

namespace {

using fttest::DispatchThread;
using fttest::FtOnDaemon;
using fttest::groupOf;
using fttest::MemberProcess;
using fttest::sendGroupMessage;
using fttest::WireLog;
using fttest::withMonitor;
using zinqtest::waitFor;

// The counts a monitor reported, in order.
struct Counts {
    std::mutex mutex;
    std::vector<zinq_u32> counts;
    std::vector<double> times;
    std::function<void(zinqftMonitor)> also; // runs inside the callback, before the count is noted

    static void callback(zinqftMonitor monitor, const char *, zinq_u32 count, void *closure)
    {
        auto *self = static_cast<Counts *>(closure);
        std::function<void(zinqftMonitor)> first;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            first = self->also;
        }
        if (first) first(monitor);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->counts.push_back(count);
        self->times.push_back(fttest::now());
    }
    void setAlso(std::function<void(zinqftMonitor)> f)
    {
        std::lock_guard<std::mutex> lock(mutex);
        also = std::move(f);
    }
    std::vector<zinq_u32> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return counts;
    }
    // The counts reported so far when they do not become `expected` in time.
    testing::AssertionResult await(const std::vector<zinq_u32> &expected, double seconds = 20)
    {
        if (waitFor([&] { return all() == expected; }, seconds)) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "counts " << testing::PrintToString(all());
    }
    double lastTime()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return times.empty() ? 0 : times.back();
    }
};

class FtMonitor : public FtOnDaemon {
protected:
    void SetUp() override
    {
        FtOnDaemon::SetUp();
        group = groupOf();
        watching = transport();
        sender = transport();
        wire = std::make_unique<WireLog>();
    }
    void TearDown() override
    {
        wire.reset();
        FtOnDaemon::TearDown();
    }
    // A monitor on `watching`, its listeners at the daemon when this returns.
    zinqftMonitor monitor(double lost, Counts &counts, DispatchThread &thread)
    {
        zinqftMonitor m = 0;
        EXPECT_EQ(zinqftMonitor_Create(&m, thread.queue, Counts::callback, watching, group.c_str(),
                                       lost, &counts),
                  ZINQ_OK);
        wire->listen(watching, ("_QZFT.*." + group).c_str());
        EXPECT_TRUE(wire->settle(sender, group));
        return m;
    }
    std::unique_ptr<MemberProcess> member(int weight)
    {
        auto p = std::make_unique<MemberProcess>(
            *daemon, group,
            std::vector<std::string>{"-weight", std::to_string(weight), "-hb", "0.2", "-prep",
                                     "0.6", "-act", "1.5"});
        EXPECT_TRUE(p->start()) << p->output();
        return p;
    }
    void heartbeat(const std::string &from, const char *kind = "ACTIVE_HB")
    {
        sendGroupMessage(sender, std::string("_QZFT.") + kind + "." + group, from, {{"WEIGHT", 1}});
    }

    std::string group;
    zinqTransport watching = 0, sender = 0;
    std::unique_ptr<WireLog> wire; // the group's traffic, from the first monitor on
};

const std::string kFake1 = "_INBOX.7F000001.FAKE1.1";
const std::string kFake2 = "_INBOX.7F000001.FAKE2.1";
const std::string kFake3 = "_INBOX.7F000001.FAKE3.1";

// 1 when the first member activates, nothing on its further heartbeats, 2 and 1 as a heavier
// one takes over (its ACTIVE_START, the other's ACTIVE_STOP), 0 when it leaves (STOP).
TEST_F(FtMonitor, CountsTheActiveMembers)
{
    Counts counts;
    DispatchThread thread;
    // Heartbeats keep the member counted past a lost interval of 3 s; a member process paused
    // that long on a loaded machine would be forgotten (the next test's case), so the interval
    // is not shorter.
    const zinqftMonitor m = monitor(3.0, counts, thread);
    auto a = member(30);
    ASSERT_TRUE(counts.await({1})) << a->output();
    const size_t beats = wire->count("_QZFT.ACTIVE_HB." + group);
    ASSERT_TRUE(wire->await("_QZFT.ACTIVE_HB." + group, beats + 20));
    EXPECT_EQ(counts.all(), std::vector<zinq_u32>{1});
    auto b = member(20);
    ASSERT_TRUE(b->await("READY"));
    b->send("weight 40");
    ASSERT_TRUE(a->await("CALLBACK", "DEACTIVATE")) << a->output() << b->output();
    ASSERT_TRUE(counts.await({1, 2, 1}));
    // Killed, a standby member leaves the count as it is; the active one's STOP ends it.
    a->killNow();
    b->send("destroy");
    ASSERT_TRUE(counts.await({1, 2, 1, 0}));
    EXPECT_EQ(zinqftMonitor_Destroy(m), ZINQ_OK);
}

// A stopped active is forgotten one lost interval after its last heartbeat, counted again when
// it resumes; a killed one is forgotten at once (its session's end), long before a lost
// interval of 30 s.
TEST_F(FtMonitor, StoppedAfterTheLostIntervalKilledAtOnce)
{
    struct Case {
        const char *what;
        double lost;
        int signal;
    };
    constexpr Case kCases[] = {{"SIGSTOP", 1.0, SIGSTOP}, {"SIGKILL", 30.0, SIGKILL}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        group = groupOf((std::string("_") + c.what).c_str());
        Counts counts;
        DispatchThread thread;
        WireLog beats;
        beats.listen(watching, ("_QZFT.ACTIVE_HB." + group).c_str());
        const zinqftMonitor m = monitor(c.lost, counts, thread);
        auto a = member(30);
        ASSERT_TRUE(counts.await({1}));
        ASSERT_TRUE(beats.await("_QZFT.ACTIVE_HB." + group, 2));
        const double signalled = fttest::now();
        a->signal(c.signal);
        ASSERT_TRUE(counts.await({1, 0}, 25));
        const double lastBeat = beats.heard().back().t;
        if (c.signal == SIGSTOP) {
            // The monitor's thread and the test's listener read the same heartbeat at about the
            // same time; a tenth of a second is allowed between them.
            EXPECT_GE(counts.lastTime() - lastBeat, c.lost - 0.1);
            printf("last heartbeat to forgotten: %.3f s (lost interval %.1f s)\n",
                   counts.lastTime() - lastBeat, c.lost);
            a->signal(SIGCONT);
            EXPECT_TRUE(counts.await({1, 0, 1}));
        } else {
            printf("kill -9 to forgotten: %.3f s (lost interval %.1f s)\n",
                   counts.lastTime() - signalled, c.lost);
        }
        EXPECT_EQ(zinqftMonitor_Destroy(m), ZINQ_OK);
    }
}

// STOP and ACTIVE_STOP from a sender not counted change nothing; from a counted one they
// forget it.
TEST_F(FtMonitor, StopsFromUncountedSendersChangeNothing)
{
    Counts counts;
    DispatchThread thread;
    const zinqftMonitor m = monitor(30, counts, thread);
    heartbeat(kFake1);
    ASSERT_TRUE(counts.await({1}));
    heartbeat(kFake2, "STOP");
    heartbeat(kFake2, "ACTIVE_STOP");
    heartbeat(kFake3, "ACTIVE_START");
    ASSERT_TRUE(counts.await({1, 2}));
    heartbeat(kFake1, "ACTIVE_STOP");
    heartbeat(kFake3, "STOP");
    EXPECT_TRUE(counts.await({1, 2, 1, 0}));
    EXPECT_EQ(zinqftMonitor_Destroy(m), ZINQ_OK);
}

// Destroying a monitor that counts three: 2, 1, 0, then the completion.
TEST_F(FtMonitor, DestroyCountsDownThenCompletes)
{
    static std::vector<std::string> order;
    static std::mutex orderMutex;
    Counts counts;
    DispatchThread thread;
    const zinqftMonitor m = monitor(30, counts, thread);
    for (const std::string &f : {kFake1, kFake2, kFake3}) heartbeat(f);
    ASSERT_TRUE(counts.await({1, 2, 3}));
    counts.setAlso([](zinqftMonitor) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back("count");
    });
    ASSERT_EQ(zinqftMonitor_DestroyEx(m, [](zinqftMonitor, void *) {
                  std::lock_guard<std::mutex> lock(orderMutex);
                  order.push_back("complete");
              }),
              ZINQ_OK);
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(orderMutex);
        return order.size() == 4;
    }));
    EXPECT_EQ(counts.all(), (std::vector<zinq_u32>{1, 2, 3, 2, 1, 0}));
    EXPECT_EQ(order, (std::vector<std::string>{"count", "count", "count", "complete"}));
    EXPECT_EQ(zinqftMonitor_Destroy(m), ZINQ_INVALID_ARG);
}

// One member reached through two reply subjects (once routed by the routers) counts once.
TEST_F(FtMonitor, RoutedAndPlainReplySubjectsCountOnce)
{
    Counts counts;
    DispatchThread thread;
    const zinqftMonitor m = monitor(30, counts, thread);
    heartbeat(kFake1);
    heartbeat("_INBOX.0A000001.ROUTED.1.LAN." + kFake1);
    heartbeat("_INBOX.0A000001.ROUTED.1.LAN.NO_INNER_INBOX");
    heartbeat(kFake2);
    ASSERT_TRUE(counts.await({1, 2}));
    heartbeat("_INBOX.0B000001.ROUTED.2.EU.LAN." + kFake2, "ACTIVE_STOP");
    EXPECT_TRUE(counts.await({1, 2, 1}));
    EXPECT_EQ(zinqftMonitor_Destroy(m), ZINQ_OK);
}

// A lost interval of 0 sets no silence limit: a member counted stays counted.
TEST_F(FtMonitor, LostIntervalZeroMeansNoSilenceLimit)
{
    Counts counts;
    DispatchThread thread;
    const zinqftMonitor m = monitor(0, counts, thread);
    heartbeat(kFake1);
    ASSERT_TRUE(counts.await({1}));
    heartbeat(kFake2);
    ASSERT_TRUE(counts.await({1, 2}));
    bool timers = true;
    withMonitor(m, [&](__zinqftMonitor &r) {
        auto *one = static_cast<__zinqftRemote *>(_zinqHash_Get(r.members, kFake1.c_str(), 0, 0));
        timers = one == nullptr || one->lostTimer != 0;
    });
    EXPECT_FALSE(timers);
    EXPECT_EQ(zinqftMonitor_Destroy(m), ZINQ_OK);
}

// The callback runs without the monitor's lock, when a member is counted and when one is
// forgotten: a callback may wait for another thread that uses the monitor.
TEST_F(FtMonitor, CallbackMayWaitOnAThreadThatUsesTheMonitor)
{
    Counts counts;
    DispatchThread thread;
    std::vector<bool> finished; // written by the callbacks, before their counts are noted
    counts.setAlso([&finished](zinqftMonitor monitor) {
        auto other = std::async(std::launch::async, [monitor] {
            const char *group = nullptr;
            return zinqftMonitor_GetGroupName(monitor, &group);
        });
        finished.push_back(other.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    });
    const zinqftMonitor m = monitor(30, counts, thread);
    heartbeat(kFake1);
    ASSERT_TRUE(counts.await({1}));
    heartbeat(kFake1, "STOP");
    ASSERT_TRUE(counts.await({1, 0}, 30));
    EXPECT_EQ(finished, (std::vector<bool>{true, true}));
    counts.setAlso(nullptr);
    EXPECT_EQ(zinqftMonitor_Destroy(m), ZINQ_OK);
}

// Members counted are bounded like a member's: heartbeats from ever new inboxes (with no
// silence limit to forget them) count up to 4096, with one log line; each one beyond takes the
// place of the member heard from longest ago (the count steps down and up again), so that one
// heard from again meanwhile stays counted and the first ones go.
TEST_F(FtMonitor, CountedMembersAreBounded)
{
    zinqtest::TempDir dir;
    FILE *log = fopen(dir.file("log").c_str(), "w+");
    ASSERT_NE(log, nullptr);
    _zinq_SetDerrorOut(log);
    Counts counts;
    DispatchThread thread;
    const zinqftMonitor m = monitor(0, counts, thread);
    auto name = [](zinq_u32 i) { return "_INBOX.7F000001.X" + std::to_string(i) + ".1"; };
    std::vector<zinq_u32> expected;
    // In batches, each read before the next: a daemon drops what waits long for a client that
    // cannot keep up (a loaded machine).
    for (zinq_u32 i = 0; i < ZINQFT_MAX_PEERS; ++i) {
        heartbeat(name(i));
        expected.push_back(i + 1);
        if (i % 256 == 255) {
            ASSERT_TRUE(counts.await(expected, 120)) << i;
        }
    }
    // X0 is heard from again: X1, X2 and X3 are the ones that make room for three more.
    heartbeat(name(0));
    for (zinq_u32 i = ZINQFT_MAX_PEERS; i < ZINQFT_MAX_PEERS + 3; ++i) {
        heartbeat(name(i));
        expected.push_back(ZINQFT_MAX_PEERS - 1);
        expected.push_back(ZINQFT_MAX_PEERS);
    }
    // STOP of a forgotten one changes nothing; of X0 and X4, counted, it counts down.
    for (zinq_u32 i : {1u, 0u, 4u}) heartbeat(name(i), "STOP");
    expected.push_back(ZINQFT_MAX_PEERS - 1);
    expected.push_back(ZINQFT_MAX_PEERS - 2);
    EXPECT_TRUE(counts.await(expected, 120)) << counts.all().size();
    const std::string line = "fault tolerance monitor of " + group + ": 4096 members counted";
    fflush(log);
    const std::string written = zinqtest::readFile(dir.file("log"));
    EXPECT_NE(written.find(line), std::string::npos) << written;
    EXPECT_EQ(written.find(line), written.rfind(line));
    _zinq_SetDerrorOut(nullptr);
    fclose(log);
    EXPECT_EQ(zinqftMonitor_Destroy(m), ZINQ_OK);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
