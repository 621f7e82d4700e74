// Requests, replies and inboxes on the intra-process transport, and a request ended by its
// transport's destroy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "libqz/runtime/open.h"
#include "support/fakedaemon.h"
#include "zinq/events.h"
#include "zinq/open.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

namespace ZINQ_TEST_UNIT {

namespace {

// Drives the transport calls on two kinds of transport: the built-in one, named by a fixed id, and
// one created against a fake daemon. The fixture opens the library for each test and closes it
// again afterwards. Where a call blocks, the test needs a second thread: one to dispatch the
// responder while the test waits for a reply, or one to sit in the request while the test destroys
// its transport.
constexpr zinqTransport kProcess = ZINQ_ID_PROCESS_TRANSPORT;

class ProcessTransportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zinq_Open(), ZINQ_OK); }
    // Closes until the library reports itself shut, so an additional open made by a test would not
    // leak into the next.
    void TearDown() override
    {
        while (_zinq_IsOpen()) zinq_Close();
    }
};

// Answers every request with its "n" doubled.
void doubler(zinqEvent, zinqMsg request, void *)
{
    zinq_i32 n = 0;
    zinqMsg_GetI32Ex(request, "n", &n, 0);
    zinqMsg reply = nullptr;
    zinqMsg_Create(&reply);
    zinqMsg_AddI32Ex(reply, "n", 2 * n, 0);
    // The request is passed along because the reply goes to its reply subject. With n = 21 the
    // requester gets 42.
    zinqTransport_SendReply(kProcess, reply, request);
    zinqMsg_Destroy(reply);
}

TEST_F(ProcessTransportTest, InboxesHaveTwoTokens)
{
    char inbox[32];
    ASSERT_EQ(zinqTransport_CreateInbox(kProcess, inbox, sizeof inbox), ZINQ_OK);
    // The exact names hold only if nothing creates an inbox on this transport earlier in the test.
    EXPECT_STREQ(inbox, "_INBOX.1");
    ASSERT_EQ(zinqTransport_CreateInbox(kProcess, inbox, sizeof inbox), ZINQ_OK);
    EXPECT_STREQ(inbox, "_INBOX.2");
    EXPECT_EQ(zinqTransport_CreateInbox(kProcess, nullptr, 8), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqTransport_CreateInbox(999999, inbox, sizeof inbox), ZINQ_INVALID_TRANSPORT);
}

TEST_F(ProcessTransportTest, RequestAndReplyInTheProcess)
{
    zinqQueue responderQueue = 0;
    ASSERT_EQ(zinqQueue_Create(&responderQueue), ZINQ_OK);
    zinqEvent responder = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&responder, responderQueue, doubler, kProcess, "MATH.DOUBLE",
                                       nullptr),
              ZINQ_OK);
    std::atomic<bool> stop{false};
    // The request below blocks the test's thread, so the responder's queue must be dispatched
    // here. The 0.05 second limit bounds how long the loop takes to notice `stop`.
    std::thread serving([&] {
        while (!stop) zinqQueue_TimedDispatch(responderQueue, 0.05);
    });
    for (zinq_i32 n : {1, 21}) {
        zinqMsg request = nullptr, reply = nullptr;
        ASSERT_EQ(zinqMsg_Create(&request), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddI32Ex(request, "n", n, 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(request, "MATH.DOUBLE"), ZINQ_OK);
        ASSERT_EQ(zinqTransport_SendRequest(kProcess, request, &reply, 10.0), ZINQ_OK);
        zinq_i32 doubled = 0;
        EXPECT_EQ(zinqMsg_GetI32Ex(reply, "n", &doubled, 0), ZINQ_OK);
        EXPECT_EQ(doubled, 2 * n);
        zinqMsg_Destroy(reply);
        zinqMsg_Destroy(request);
    }
    // Must precede the join, which otherwise waits for a loop that does not end.
    stop = true;
    serving.join();
    // A reply needs the request's reply subject.
    zinqMsg a = nullptr, b = nullptr;
    ASSERT_EQ(zinqMsg_Create(&a), ZINQ_OK);
    ASSERT_EQ(zinqMsg_Create(&b), ZINQ_OK);
    EXPECT_NE(zinqTransport_SendReply(kProcess, a, b), ZINQ_OK);
    // `b` still has no reply subject, yet the null reply is what must be reported.
    EXPECT_EQ(zinqTransport_SendReply(kProcess, nullptr, b), ZINQ_INVALID_MSG);
    zinqMsg_Destroy(a);
    zinqMsg_Destroy(b);
}

TEST_F(ProcessTransportTest, DestroyEndsAWaitingRequest)
{
    fakedaemon::FakeDaemon d;
    zinqTransport t = 0;
    ASSERT_EQ(zinqTransport_Create(&t, nullptr, nullptr, d.tcpParam().c_str()), ZINQ_OK);
    // Starts as ZINQ_OK, so the final check passes only if the request really returned the
    // expected status.
    std::atomic<zinq_status> result{ZINQ_OK};
    std::atomic<bool> done{false};
    std::thread requester([&] {
        zinqMsg request = nullptr, reply = nullptr;
        zinqMsg_Create(&request);
        zinqMsg_SetSendSubject(request, "NOBODY.ANSWERS");
        result = zinqTransport_SendRequest(t, request, &reply, 30.0);
        zinqMsg_Destroy(request);
        done = true;
    });
    // The request is under way once its inbox is listened to.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The request makes its inbox internally, so the test has to know the name. After ten seconds
    // the loop gives up and the destroy goes ahead anyway.
    while (!zinqTransport_HasInterest(t, "_INBOX.7F000001.5F0A1B.1") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(zinqTransport_Destroy(t), ZINQ_OK);
    requester.join();
    EXPECT_TRUE(done);
    // This status, rather than a timeout, shows that the destroy ended the 30 second wait.
    EXPECT_EQ(result.load(), ZINQ_INVALID_TRANSPORT);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
