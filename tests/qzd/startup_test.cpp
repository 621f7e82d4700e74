// The daemon's start-up and shutdown inside a test process, where the timers' clock can be
// moved: the -no-permanent exit, the profile report and the clock timer. Each run is a child
// process of its own (the daemon's record and the log are process-wide).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

#include "libqz/base/clock.h"
#include "libqz/runtime/open.h"
#include "qzd/cmdline.h"
#include "qzd/daemon.h"
#include "qzd/stats.h"
#include "qzd/stopmonitor.h"
#include "support/daemon.h"
#include "support/qzdrun.h"
#include "zinq/events.h"
#include "zinq/open.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::readFile;
using zinqtest::expectChildPasses;
using zinqtest::gClockOffset;
using zinqtest::startDaemon;
using zinqtest::TempDir;
using zinqtest::waitFor;

std::atomic<bool> gStopRequested{false};
std::atomic<int> gStops{0};
void onStop()
{
    gStops++;
    gStopRequested.store(true);
}

TEST(DaemonStart, NoPermanentStopsSixtySecondsAfterStart)
{
    expectChildPasses("DaemonStartChild.NoPermanent");
}
TEST(DaemonStart, PermanentHasNoExitTimer) { expectChildPasses("DaemonStartChild.Permanent"); }
TEST(DaemonStart, ReportsTheProfileEveryFiveSeconds)
{
    expectChildPasses("DaemonStartChild.ProfileTimer");
}
TEST(DaemonStart, MakesItsPartsAndUndoesThem) { expectChildPasses("DaemonStartChild.Parts"); }
TEST(DaemonStart, NoMulticastHasNoPriorityThread)
{
    expectChildPasses("DaemonStartChild.NoMulticast");
}
TEST(DaemonStart, AFailedStartClosesTheLibrary) { expectChildPasses("DaemonStartChild.Failure"); }
TEST(StopMonitor, TermStopsOnce) { expectChildPasses("DaemonStartChild.TermStopsOnce"); }
TEST(StopMonitor, ARequestBeforeTheStartIsRemembered)
{
    expectChildPasses("DaemonStartChild.EarlyRequest");
}

TEST(DaemonStartChild, NoPermanent)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    ASSERT_EQ(startDaemon(dir, zinqtest::unusedPort(), {"-no-permanent"}), ZINQ_OK);
    EXPECT_NE(gQzd.exitTimer, 0u);
    ASSERT_EQ(sigTermMonitor_Start(onStop), ZINQ_OK);
    zinq_f64 interval = 0;
    ASSERT_EQ(zinqEvent_GetTimerInterval(gQzd.exitTimer, &interval), ZINQ_OK);
    EXPECT_EQ(interval, 60.0);
    // Once the minute has passed on the timers' clock, the exit timer asks for the stop.
    gClockOffset.store(61);
    EXPECT_TRUE(waitFor([] { return gStopRequested.load(); }));
    sigTermMonitor_WaitForSignal(); // returns at once: the stop was requested
    sigTermMonitor_Stop();
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
    EXPECT_NE(readFile(dir.file("daemon.log")).find("Shutting down."), std::string::npos);
}

TEST(DaemonStartChild, Permanent)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    ASSERT_EQ(startDaemon(dir, zinqtest::unusedPort(), {}), ZINQ_OK);
    EXPECT_EQ(gQzd.exitTimer, 0u);
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

TEST(DaemonStartChild, ProfileTimer)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    ASSERT_EQ(startDaemon(dir, zinqtest::unusedPort(), {}), ZINQ_OK);
    gQzdProfile.store(QZD_PROFILE_DISPATCH | QZD_PROFILE_MEMORY);
    // The clock timer runs every second: `now` comes back after being cleared.
    gQzd.now.store(0);
    EXPECT_TRUE(waitFor([] { return gQzd.now.load() != 0; }));
    gClockOffset.store(5);
    std::string log;
    EXPECT_TRUE(waitFor([&] {
        log = readFile(dir.file("daemon.log"));
        return log.find("\tTo neighbors:") != std::string::npos;
    })) << log;
    EXPECT_NE(log.find("Function:\t"), std::string::npos) << log;
    EXPECT_NE(log.find("Memory:"), std::string::npos) << log;
    gQzdProfile.store(0);
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

TEST(DaemonStartChild, Parts)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    ASSERT_EQ(startDaemon(dir, zinqtest::unusedPort(), {}), ZINQ_OK);
    // The UDP service port: the "larkspire" service when the system knows it, else 7500.
    struct servent *service = getservbyname("larkspire", "udp");
    EXPECT_EQ(ntohs(gQzd.defaultServicePort),
              service != nullptr ? ntohs(static_cast<zinq_u16>(service->s_port)) : 7500);
    EXPECT_NE(gQzd.hostAddress, 0u);
    EXPECT_NE(gQzd.priorityThread, nullptr);
    EXPECT_NE(gQzd.priorityQueue, 0u);
    EXPECT_NE(gQzd.hostLookupDispatcher, 0u);
    EXPECT_NE(gQzd.profileTimer, 0u);
    EXPECT_NE(gQzd.clockTimer, 0u);
    EXPECT_NE(gQzd.netBufferPool, nullptr);
    EXPECT_NE(gQzd.accumulatorPool, nullptr);
    EXPECT_EQ(gQzd.lazyJoin, 0);
    EXPECT_FALSE(gQzd.shuttingDown.load());
    EXPECT_STREQ(_qzd_ipaddr32_ntoa(inet_addr("10.20.30.40")), "10.20.30.40");
    // SIGUSR1 is caught: it only interrupts blocking calls.
    struct sigaction action;
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &action), 0);
    EXPECT_NE(action.sa_handler, SIG_DFL);
    EXPECT_NE(action.sa_handler, SIG_IGN);
    EXPECT_EQ(raise(SIGUSR1), 0);

    EXPECT_EQ(zinq_Close(), ZINQ_OK);
    EXPECT_TRUE(gQzd.shuttingDown.load());
    EXPECT_EQ(gQzd.priorityThread, nullptr);
    EXPECT_EQ(gQzd.netBufferPool, nullptr);
    EXPECT_EQ(gQzd.argCopy, nullptr);
    EXPECT_FALSE(_zinq_IsOpen());
}

TEST(DaemonStartChild, NoMulticast)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    ASSERT_EQ(startDaemon(dir, zinqtest::unusedPort(), {"-no-multicast"}), ZINQ_OK);
    EXPECT_EQ(gQzd.multicast, 0);
    EXPECT_EQ(gQzd.priorityThread, nullptr);
    EXPECT_EQ(gQzd.priorityQueue, 0u);
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

TEST(DaemonStartChild, Failure)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    std::string missing = dir.file("no/such/dir/config.log");
    EXPECT_EQ(startDaemon(dir, zinqtest::unusedPort(), {"-log-config", missing}), ZINQ_INIT_FAILURE);
    EXPECT_FALSE(_zinq_IsOpen());
    EXPECT_EQ(gQzd.priorityThread, nullptr);
    std::string log = readFile(dir.file("daemon.log"));
    EXPECT_NE(log.find("Could not open configuration log file '" + missing + "'"),
              std::string::npos)
        << log;
}

TEST(DaemonStartChild, TermStopsOnce)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    ASSERT_EQ(startDaemon(dir, zinqtest::unusedPort(), {}), ZINQ_OK);
    ASSERT_EQ(sigTermMonitor_Start(onStop), ZINQ_OK);
    // SIGHUP is ignored; SIGTERM, even twice, requests one stop.
    EXPECT_EQ(raise(SIGHUP), 0);
    EXPECT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(raise(SIGTERM), 0);
    sigTermMonitor_WaitForSignal();
    // The callback runs on the I/O thread once it has let the waiter go.
    EXPECT_TRUE(waitFor([] { return gStopRequested.load(); }));
    sigTermMonitor_Signal();
    sigTermMonitor_Stop();
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
    EXPECT_EQ(gStops.load(), 1);
}

TEST(DaemonStartChild, EarlyRequest)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    ASSERT_EQ(startDaemon(dir, zinqtest::unusedPort(), {}), ZINQ_OK);
    sigTermMonitor_Signal();
    EXPECT_FALSE(gStopRequested.load());
    // The start calls the callback at once, and the wait returns at once.
    ASSERT_EQ(sigTermMonitor_Start(onStop), ZINQ_OK);
    EXPECT_TRUE(gStopRequested.load());
    sigTermMonitor_WaitForSignal();
    sigTermMonitor_Stop();
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
    EXPECT_EQ(gStops.load(), 1);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
