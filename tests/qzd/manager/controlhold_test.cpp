// The daemon manager's control queue while its dispatcher stands still (held through the
// test-only ZINQ_QZDM_CONTROL_HOLD): a client process floods the control subject, and the
// daemon keeps at most its bound of the waiting messages, the oldest dropped and said once;
// released, it answers the newest.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "qzd/manager/messages.h"
#include "support/child.h"
#include "support/daemon.h"
#include "support/holdfile.h"
#include "support/netns.h"
#include "support/procmem.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::waitFor;

// The numbers n of the result lines "R.<n>" (the subjects the daemon answered), in order, and
// the count of "sent=<count>".
struct Answers {
    std::vector<zinq_u32> numbers;
    long sent = -1;
};

Answers answersOf(const zinqtest::ChildRun &client)
{
    Answers a;
    std::istringstream lines(client.result());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("R.", 0) == 0) a.numbers.push_back(static_cast<zinq_u32>(atol(line.c_str() + 2)));
        if (line.rfind("sent=", 0) == 0) a.sent = atol(line.c_str() + 5);
    }
    return a;
}

void touch(const std::string &path)
{
    if (FILE *f = fopen(path.c_str(), "w"); f != nullptr) fclose(f);
}

TEST(QzdmControlQueue, AHeldDispatcherKeepsTheNewestWithinTheBound)
{
    constexpr long kBound = 8l << 20;
    const long messages = zinqtest::floodOf(6000); // of 16 KB: twelve times the bound
    zinqtest::TempDir files;
    const zinqtest::HoldFile hold;
    ASSERT_TRUE(hold.ok());
    zinqtest::NoQuarantine noQuarantine;
    const std::string control = std::to_string(zinqtest::unusedPort());
    zinqtest::DaemonOptions options;
    options.args = {"-qzdm", control + ":127.0.0.1", "-max-consumer-buffer", std::to_string(kBound)};
    options.env = {hold.variable("ZINQ_QZDM_CONTROL_HOLD")};
    zinqtest::Daemon qzd(options);
    qzd.start();
    ASSERT_TRUE(qzd.waitReady()) << qzd.err();
    ASSERT_TRUE(waitFor([&] { return qzd.log().find("control-channel created") != std::string::npos; }))
        << qzd.log();

    hold.hold();
    const pid_t pid = qzd.pid();
    ASSERT_TRUE(zinqtest::resetPeakResident(pid));
    const long before = zinqtest::residentKb(pid);
    zinqtest::ChildRun client;
    client.start({}, "QzdmControlClient.Flood",
                 {{"ZINQ_TEST_DAEMON", std::to_string(qzd.port())},
                  {"ZINQ_TEST_RESULT", client.resultPath()},
                  {"ZINQ_TEST_SERVICE", control},
                  {"ZINQ_TEST_COUNT", std::to_string(messages)},
                  {"ZINQ_TEST_STOP", files.file("stop")}});
    ASSERT_TRUE(waitFor([&] { return answersOf(client).sent >= 0; }, 120))
        << client.out() << client.err() << qzd.log().substr(0, 4000);
    const std::string dropped =
        "over its bound of " + std::to_string(kBound) + " bytes: its oldest messages are dropped.";
    EXPECT_TRUE(waitFor([&] { return qzd.log().find(dropped) != std::string::npos; }))
        << qzd.log().substr(0, 4000);
    // Held: nothing answered yet.
    EXPECT_TRUE(answersOf(client).numbers.empty());

    hold.release();
    EXPECT_TRUE(waitFor([&] {
        const std::vector<zinq_u32> got = answersOf(client).numbers;
        return !got.empty() && got.back() == messages;
    }, 60)) << answersOf(client).numbers.size() << " of " << messages;
    // The peak since the hold began, every message through the daemon by now.
    zinqtest::expectPeakWithinTwice(pid, before, kBound);
    touch(files.file("stop"));
    EXPECT_EQ(client.wait(30), 0) << client.out();
    const std::string log = qzd.log();
    EXPECT_EQ(log.find(dropped), log.rfind(dropped)) << "said more than once";
    // The newest, an unbroken run up to the last; before them perhaps message 1, which the
    // dispatcher held in its hands (unless it held one of the daemon's own).
    const std::vector<zinq_u32> got = answersOf(client).numbers;
    ASSERT_GE(got.size(), 2u);
    EXPECT_LT(got.size(), static_cast<size_t>(messages));
    const size_t from = got.front() == 1 ? 1 : 0;
    for (size_t i = from; i < got.size(); ++i)
        ASSERT_EQ(got[i], messages - got.size() + 1 + i) << "at " << i << " of " << got.size();
    EXPECT_EQ(qzd.stop(), 0) << qzd.err();
}

// On the daemon's control service: ZINQ_TEST_COUNT update messages "uk" = 1, 2, ... of 16 KB
// each, which the daemon refuses as out of order to their reply subject "R.<n>"; writes
// "sent=<count>" once the daemon has read them all, then each answer's subject as it comes, until ZINQ_TEST_STOP exists.
TEST(QzdmControlClient, Flood)
{
    ZINQ_CHILD_ONLY();
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    // Not held until a manager answers the daemon, as the manager's own transport is not.
    zinq_DisableQZDMReadyCheck();
    zinqTransport transport = 0;
    ASSERT_EQ(zinqTransport_Create(&transport, getenv("ZINQ_TEST_SERVICE"), "127.0.0.1",
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    zinqEvent answers = 0;
    ASSERT_EQ(zinqEvent_CreateListener(
                  &answers, queue,
                  [](zinqEvent, zinqMsg m, void *) {
                      const char *s = nullptr;
                      zinqMsg_GetSendSubject(m, &s);
                      zinqtest::writeResult(s != nullptr ? s : "");
                  },
                  transport, "R.>", nullptr),
              ZINQ_OK);
    const zinq_u32 count = static_cast<zinq_u32>(atol(getenv("ZINQ_TEST_COUNT")));
    const std::string pad(16000, 'p');
    for (zinq_u32 n = 1; n <= count; ++n) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        zinqMsg_AddU8Ex(m, "pv", 1, 0);
        zinqMsg_AddStringEx(m, "ui", "flood", 0);
        zinqMsg_AddU8Ex(m, "pmc", QZDM_CLASS_UPDATE, 0);
        zinqMsg_AddU8Ex(m, "ut", QZDM_UPDATE_MOVE_DONE, 0);
        zinqMsg_AddU32Ex(m, "uk", n, 0);
        zinqMsg_AddOpaqueEx(m, "p", pad.data(), static_cast<zinq_u32>(pad.size()), 0);
        zinqMsg_SetReplySubject(m, ("R." + std::to_string(n)).c_str());
        zinqMsg_SetSendSubject(m, "_QZDM.FLOOD");
        ASSERT_EQ(zinqTransport_Send(transport, m), ZINQ_OK);
        zinqMsg_Destroy(m);
    }
    // Sent is not yet read: a message to itself on the same connection comes back only after
    // the daemon has read every one before it, so that the test releases the dispatcher with
    // the whole flood inside the daemon.
    bool echoed = false;
    zinqEvent echo = 0;
    ASSERT_EQ(zinqEvent_CreateListener(
                  &echo, queue, [](zinqEvent, zinqMsg, void *c) { *static_cast<bool *>(c) = true; },
                  transport, "FLOOD.ECHO", &echoed),
              ZINQ_OK);
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    zinqMsg_SetSendSubject(m, "FLOOD.ECHO");
    ASSERT_EQ(zinqTransport_Send(transport, m), ZINQ_OK);
    zinqMsg_Destroy(m);
    while (!echoed) ASSERT_NE(zinqQueue_TimedDispatch(queue, 120), ZINQ_TIMEOUT);
    zinqEvent_DestroyEx(echo, nullptr);
    zinqtest::writeResult("sent=" + std::to_string(count));
    const std::string stop = getenv("ZINQ_TEST_STOP");
    while (access(stop.c_str(), F_OK) != 0) zinqQueue_TimedDispatch(queue, 0.05);
    zinqEvent_DestroyEx(answers, nullptr);
    zinqTransport_Destroy(transport);
    zinq_Close();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
