// The point-to-point engine of a transport whose daemon runs on this host: opened when the
// service parameter names a port, named in the session, and carrying replies to "P" inboxes of
// this host's daemon address straight from one application to the other without the daemons.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "libqz/ru/ru.h"
#include "libqz/ru/rupacket.h"
#include "libqz/runtime/open.h"
#include "support/fakedaemon.h"
#include "zinq/dispatcher.h"
#include "zinq/events.h"
#include "zinq/open.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

namespace ZINQ_TEST_UNIT {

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

// A requester and a replier, each on a daemon of its own; the daemons hand each other what
// their clients publish.
struct TwoApplications {
    TwoApplications(const char *requesterService, const char *replierService,
                    zinq_ipaddr32 requesterDaemonAddress)
    {
        requesterDaemon.setScript(forwardTo(&replierDaemon, requesterDaemonAddress));
        replierDaemon.setScript(forwardTo(&requesterDaemon, htonl(0x7F000001)));
        EXPECT_EQ(zinqTransport_Create(&requester, requesterService, nullptr,
                                       requesterDaemon.tcpParam().c_str()),
                  ZINQ_OK);
        EXPECT_EQ(zinqTransport_Create(&replier.transport, replierService, nullptr,
                                       replierDaemon.tcpParam().c_str()),
                  ZINQ_OK);
        EXPECT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
        EXPECT_EQ(zinqEvent_CreateListener(&listener, queue, doubler, replier.transport,
                                           "MATH.DOUBLE", &replier),
                  ZINQ_OK);
        EXPECT_EQ(zinqDispatcher_CreateEx(&dispatcher, queue, -1.0), ZINQ_OK);
    }
    ~TwoApplications()
    {
        zinqDispatcher_Destroy(dispatcher);
        zinqQueue_DestroyEx(queue, nullptr, nullptr);
        zinqTransport_Destroy(replier.transport);
        zinqTransport_Destroy(requester);
    }
    static Script forwardTo(FakeDaemon *other, zinq_ipaddr32 address)
    {
        Script s;
        s.ipaddr = address;
        s.onMessage = [other](FakeDaemon &, const Bytes &frame) {
            if (fakedaemon::stringField(frame, "mtype") == "D") other->send(frame);
        };
        return s;
    }
    // Asks the replier to double 21; the answer, or 0 when none came.
    zinq_i32 ask()
    {
        zinqMsg request = nullptr, reply = nullptr;
        EXPECT_EQ(zinqMsg_Create(&request), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddI32Ex(request, "n", 21, 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_SetSendSubject(request, "MATH.DOUBLE"), ZINQ_OK);
        zinq_i32 n = 0;
        EXPECT_EQ(zinqTransport_SendRequest(requester, request, &reply, 10.0), ZINQ_OK);
        if (reply != nullptr) {
            EXPECT_EQ(zinqMsg_GetI32Ex(reply, "n", &n, 0), ZINQ_OK);
        }
        zinqMsg_Destroy(reply);
        zinqMsg_Destroy(request);
        return n;
    }
    // What the replier published through its daemon.
    size_t publishedByReplier()
    {
        return FakeDaemon::messagesOf(replierDaemon.connections()[0], "D").size();
    }

    FakeDaemon requesterDaemon, replierDaemon;
    zinqTransport requester = 0;
    Replier replier;
    zinqQueue queue = 0;
    zinqEvent listener = 0;
    zinqDispatcher dispatcher = 0;
};

TEST_F(PeerTest, RepliesTakeTheDirectPathOnlyWhenTheyMay)
{
    // The reply goes over the engines only when both ends have one and the inbox names the
    // address of the replier's own daemon; otherwise it goes through the daemons, with the
    // same answer.
    struct Case {
        const char *name;
        const char *requesterService;
        const char *replierService;
        zinq_ipaddr32 requesterDaemonAddress; // "ipaddr" the requester's daemon reports
        bool direct;
    };
    const Case kCases[] = {
        {"both engines", "7600:", "7600:", htonl(0x7F000001), true},
        {"replier without an engine", "7600:", "7600", htonl(0x7F000001), false},
        {"requester without an engine", "7600", "7600:", htonl(0x7F000001), false},
        // The inbox names 127.0.0.2: not the replier's daemon address.
        {"inbox of another address", "7600:", "7600:", htonl(0x7F000002), false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        TwoApplications apps(c.requesterService, c.replierService, c.requesterDaemonAddress);
        EXPECT_EQ(apps.ask(), 42);
        // What the replier published: the reply, unless it went straight to the requester.
        EXPECT_EQ(apps.publishedByReplier(), c.direct ? 0u : 1u);
    }
}

TEST_F(PeerTest, RepliesToInboxesOfNoOtherEngineGoThroughTheDaemon)
{
    // An inbox of this host's daemon address, but naming no port or the replier's own engine:
    // only the daemon can take it.
    TwoApplications apps("7600:", "7600:", htonl(0x7F000001));
    const std::string session = sessionOf(apps.replierDaemon);
    unsigned own = 0;
    ASSERT_EQ(sscanf(session.c_str(), "7F000001.P%4X.", &own), 1) << session;
    char ownInbox[64];
    snprintf(ownInbox, sizeof ownInbox, "_INBOX.7F000001.P%04X.5F0A1B.1", own);
    size_t published = 0;
    for (const char *inbox : {"_INBOX.7F000001.P0000.5F0A1B.1", static_cast<const char *>(ownInbox)}) {
        SCOPED_TRACE(inbox);
        zinqMsg request = nullptr;
        ASSERT_EQ(zinqMsg_Create(&request), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddI32Ex(request, "n", 21, 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(request, "MATH.DOUBLE"), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetReplySubject(request, inbox), ZINQ_OK);
        ASSERT_EQ(zinqTransport_Send(apps.requester, request), ZINQ_OK);
        zinqMsg_Destroy(request);
        EXPECT_TRUE(apps.replierDaemon.waitForMessages(0, "D", ++published)) << inbox;
    }
}

TEST_F(PeerTest, RepliesGoThroughTheDaemonWhileTheRequesterRefusesHandshakes)
{
    // Throw-away handshakes fill the requester's engine with peers it does not know, so it
    // leaves further SYNs unanswered for a while: the replier's engine gives the reply back
    // and it goes through the daemons.
    TwoApplications apps("7600:", "7600:", htonl(0x7F000001));
    const std::string session = sessionOf(apps.requesterDaemon);
    unsigned port = 0;
    ASSERT_EQ(sscanf(session.c_str(), "7F000001.P%4X.", &port), 1) << session;
    struct sockaddr_in engine = {};
    engine.sin_family = AF_INET;
    engine.sin_addr.s_addr = htonl(0x7F000001);
    engine.sin_port = htons(static_cast<uint16_t>(port));
    std::vector<int> throwAway;
    for (zinq_u32 i = 0; i < ZINQTCP_MAX_HALF_OPEN; ++i) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        throwAway.push_back(fd);
        _zinqTcp_packet syn{};
        syn.header.src_inst = 0x100 + i;
        syn.header.src_seq = 1;
        syn.header.flag = ZINQTCP_FLAG_SYN;
        syn.header.wnd_size = ZINQTCP_WINDOW;
        syn.header.csum = _zinqTcp_ComputeChecksum(&syn.header);
        zinq_u8 bytes[ZINQTCP_DATAGRAM_SIZE];
        const size_t n = _zinqTcp_PacketToBytes(&syn, bytes);
        ASSERT_EQ(sendto(fd, bytes, n, 0, reinterpret_cast<sockaddr *>(&engine), sizeof engine),
                  static_cast<ssize_t>(n));
        // Its SYN-ACK says the engine took it.
        struct pollfd pfd = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 10000), 1) << i;
    }
    EXPECT_EQ(apps.ask(), 42);
    EXPECT_EQ(apps.publishedByReplier(), 1u);
    for (int fd : throwAway) close(fd);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
