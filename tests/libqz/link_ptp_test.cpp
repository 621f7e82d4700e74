// The point-to-point engine of a transport whose daemon runs on this host: opened when the
// service parameter names a port, named in the session, and carrying replies to "P" inboxes
// straight from one application to the other without the daemons.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "libqz/open.h"
#include "support/fakedaemon.h"
#include "zinq/dispatcher.h"
#include "zinq/events.h"
#include "zinq/open.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

namespace {

using fakedaemon::Bytes;
using fakedaemon::FakeDaemon;
using fakedaemon::Script;

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zinq_Open(), ZINQ_OK); }
    void TearDown() override
    {
        while (_zinq_IsOpen()) zinq_Close();
    }
    static std::string sessionOf(FakeDaemon &d)
    {
        EXPECT_TRUE(d.waitForMessages(0, "I", 2));
        return fakedaemon::stringField(FakeDaemon::messagesOf(d.connections()[0], "I")[1],
                                       "session");
    }
};

TEST_F(PeerTest, ServiceParameterDecidesTheEngine)
{
    struct Case {
        const char *service;
        zinq_status status;
        bool engine;
    };
    constexpr Case kCases[] = {
        {"7600:", ZINQ_OK, true},           // a port the system picks
        {"7600", ZINQ_OK, false},           // no point-to-point port
        {"7600:7600", ZINQ_NOT_PERMITTED, false},
        {"7600:no-such-udp-service", ZINQ_SERVICE_NOT_FOUND, false},
    };
    for (const auto &c : kCases) {
        FakeDaemon d;
        zinqTransport t = 0;
        ASSERT_EQ(zinqTransport_Create(&t, c.service, nullptr, d.tcpParam().c_str()), c.status)
            << c.service;
        if (c.status != ZINQ_OK) continue;
        const std::string session = sessionOf(d);
        if (c.engine) {
            unsigned port = 0;
            char gob[32] = "";
            ASSERT_EQ(sscanf(session.c_str(), "7F000001.P%4X.%31s", &port, gob), 2) << session;
            EXPECT_NE(port, 0u);
            EXPECT_STREQ(gob, "5F0A1B");
            // The daemon is told only the service, up to its ':'.
            EXPECT_EQ(fakedaemon::stringField(FakeDaemon::messagesOf(d.connections()[0], "I")[0],
                                              "service"),
                      "7600");
        } else {
            EXPECT_EQ(session, "7F000001.5F0A1B");
        }
        zinqTransport_Destroy(t);
    }
}

// The replier answers every request it gets with the value doubled.
struct Replier {
    zinqTransport transport = 0;
};

void doubler(zinqEvent, zinqMsg request, void *closure)
{
    auto *r = static_cast<Replier *>(closure);
    zinq_i32 n = 0;
    zinqMsg_GetI32Ex(request, "n", &n, 0);
    zinqMsg reply = nullptr;
    zinqMsg_Create(&reply);
    zinqMsg_AddI32Ex(reply, "n", 2 * n, 0);
    zinqTransport_SendReply(r->transport, reply, request);
    zinqMsg_Destroy(reply);
}

TEST_F(PeerTest, RepliesGoStraightToTheRequester)
{
    // Two applications, each on a daemon of its own; the requester's daemon hands the
    // request to the replier's daemon, the reply goes back over the engines.
    FakeDaemon replierDaemon;
    Script s;
    s.onMessage = [&replierDaemon](FakeDaemon &, const Bytes &frame) {
        if (fakedaemon::stringField(frame, "mtype") == "D") replierDaemon.send(frame);
    };
    FakeDaemon requesterDaemon(s);
    zinqTransport requester = 0;
    Replier replier;
    ASSERT_EQ(zinqTransport_Create(&requester, "7600:", nullptr,
                                   requesterDaemon.tcpParam().c_str()),
              ZINQ_OK);
    ASSERT_EQ(zinqTransport_Create(&replier.transport, "7600:", nullptr,
                                   replierDaemon.tcpParam().c_str()),
              ZINQ_OK);
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    zinqEvent e = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&e, queue, doubler, replier.transport, "MATH.DOUBLE",
                                       &replier),
              ZINQ_OK);
    zinqDispatcher dispatcher = 0;
    ASSERT_EQ(zinqDispatcher_CreateEx(&dispatcher, queue, -1.0), ZINQ_OK);

    zinqMsg request = nullptr, reply = nullptr;
    ASSERT_EQ(zinqMsg_Create(&request), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddI32Ex(request, "n", 21, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(request, "MATH.DOUBLE"), ZINQ_OK);
    ASSERT_EQ(zinqTransport_SendRequest(requester, request, &reply, 10.0), ZINQ_OK);
    zinq_i32 n = 0;
    EXPECT_EQ(zinqMsg_GetI32Ex(reply, "n", &n, 0), ZINQ_OK);
    EXPECT_EQ(n, 42);
    // The replier's daemon never saw the reply.
    EXPECT_TRUE(FakeDaemon::messagesOf(replierDaemon.connections()[0], "D").empty());
    zinqMsg_Destroy(reply);
    zinqMsg_Destroy(request);
    zinqDispatcher_Destroy(dispatcher);
    zinqTransport_Destroy(replier.transport);
    zinqTransport_Destroy(requester);
}

} // namespace
