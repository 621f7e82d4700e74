// The time limits of the daemon's client side, with the daemon inside the test process so
// that the timers' clock can be moved: the handshake's give-up timer and the -no-permanent
// exit timer armed when the last client leaves. Each run is a child process of its own (the
// daemon's record is process-wide).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "libqz/base/clock.h"
#include "libqz/runtime/open.h"
#include "qzd/client.h"
#include "qzd/cmdline.h"
#include "qzd/daemon.h"
#include "qzd/stopmonitor.h"
#include "support/daemon.h"
#include "support/qzdrun.h"
#include "support/rawclient.h"
#include "zinq/events.h"
#include "zinq/open.h"

namespace ZINQ_TEST_UNIT {

namespace {

using rawclient::Bytes;
using rawclient::Message;
using rawclient::RawClient;
using zinqtest::expectChildPasses;
using zinqtest::gClockOffset;
using zinqtest::startDaemon;
using zinqtest::TempDir;
using zinqtest::waitFor;

std::atomic<bool> gStopRequested{false};
void onStop()
{
    gStopRequested.store(true);
}

bool exitTimerArmed()
{
    zinq_f64 interval = 0;
    zinq::MutexLock lock(gQzd.mutex);
    return gQzd.exitTimer != 0 &&
           zinqEvent_GetTimerInterval(gQzd.exitTimer, &interval) == ZINQ_OK && interval == 60.0;
}

TEST(ClientLife, HandshakesGiveUpAfterThirtySeconds)
{
    expectChildPasses("ClientLifeChild.GiveUp");
}

TEST(ClientLife, NoPermanentDaemonStopsAMinuteAfterItsLastClient)
{
    expectChildPasses("ClientLifeChild.NoPermanent");
}

TEST(ClientLifeChild, GiveUp)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    const int port = zinqtest::unusedPort();
    ASSERT_EQ(startDaemon(dir, port, {}), ZINQ_OK);
    // One client sends nothing; one is between offers; one sends a record of type 5, after
    // which the daemon reads nothing more, not even a good accept; one finishes.
    RawClient silent, halfway, odd, done;
    for (RawClient *c : {&silent, &halfway, &odd, &done}) ASSERT_TRUE(c->connectTcp(port));
    Bytes b;
    for (RawClient *c : {&halfway, &odd}) {
        ASSERT_TRUE(c->read(b, 12));
        ASSERT_TRUE(c->send(rawclient::versionRecord(0, 4, 0)));
        ASSERT_TRUE(c->read(b, 64));
    }
    rawclient::Record five, accept;
    five.msgType = 5;
    accept.msgType = 1;
    ASSERT_TRUE(odd.send(five.bytes()));
    ASSERT_TRUE(odd.send(accept.bytes()));
    ASSERT_TRUE(done.handshake());
    ASSERT_TRUE(silent.read(b, 12));

    // Before the thirty seconds a record still gets its answer.
    gClockOffset.store(25);
    rawclient::Record offer;
    ASSERT_TRUE(halfway.send(offer.bytes()));
    ASSERT_TRUE(halfway.read(b, 64));
    EXPECT_FALSE(odd.read(b, 64, 0.5));
    // Then the handshakes under way end (a timer of the I/O queue runs when that thread next
    // leaves select, at most ten seconds later); the finished one is a client and stays.
    gClockOffset.store(31);
    for (RawClient *c : {&silent, &halfway, &odd}) EXPECT_TRUE(c->closedWithin(30.0));
    ASSERT_TRUE(done.sendMessage(rawclient::initMessage({"", "", ""})));
    ASSERT_TRUE(done.readMessage(b));
    EXPECT_EQ(Message(b).subject(), "QZD.INITRESP");
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

TEST(ClientLifeChild, NoPermanent)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    const int port = zinqtest::unusedPort();
    ASSERT_EQ(startDaemon(dir, port, {"-no-permanent"}), ZINQ_OK);
    ASSERT_EQ(sigTermMonitor_Start(onStop), ZINQ_OK);
    const std::string service = std::to_string(zinqtest::unusedPort());
    {
        RawClient c;
        ASSERT_TRUE(c.connectTcp(port));
        ASSERT_TRUE(c.handshake());
        // Connected without a service: the start's timer still runs.
        EXPECT_TRUE(exitTimerArmed());
        ASSERT_TRUE(c.sendMessage(rawclient::initMessage({service, "", ""})));
        Bytes reply;
        ASSERT_TRUE(c.readMessage(reply));
        // A client with a service cancels it.
        EXPECT_TRUE(waitFor([] {
            zinq::MutexLock lock(gQzd.mutex);
            return gQzd.exitTimer == 0;
        }));
        gClockOffset.store(61);
        ASSERT_TRUE(c.sendMessage(rawclient::listenMessage("L", "x")));
        EXPECT_FALSE(gStopRequested.load());
    }
    // The last client gone, the minute starts again.
    EXPECT_TRUE(waitFor(exitTimerArmed));
    EXPECT_FALSE(gStopRequested.load());
    gClockOffset.store(122);
    EXPECT_TRUE(waitFor([] { return gStopRequested.load(); }));
    sigTermMonitor_WaitForSignal();
    sigTermMonitor_Stop();
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
