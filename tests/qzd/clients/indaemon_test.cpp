// In-daemon clients, with the daemon inside the test process: a transport the daemon makes for
// itself is a client at once, its messages reach outside subscribers in order, it can be held
// and drained, it ends on the timer thread, and it sees what outside clients see. Each run is
// a child process of its own (the daemon's record is process-wide).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "qzd/distribution/client.h"
#include "qzd/clients/hold.h"
#include "qzd/clients/indaemon.h"
#include "libqz/transport/transport.h"
#include "support/daemon.h"
#include "support/qzdrun.h"
#include "support/rawclient.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using rawclient::Bytes;
using rawclient::InitOptions;
using rawclient::Message;
using rawclient::RawClient;
using zinqtest::expectChildPasses;
using zinqtest::startDaemon;
using zinqtest::TempDir;
using zinqtest::waitFor;

// An outside client through both inits, listening on its inboxes.
struct Outside {
    RawClient link;
    std::string inbox;

    bool connect(int port, const std::string &service)
    {
        InitOptions o{service, "", ""};
        Bytes reply;
        if (!link.connectTcp(port) || !link.handshake() ||
            !link.sendMessage(rawclient::initMessage(o)) || !link.readMessage(reply))
            return false;
        o.session = rawclient::sessionName(Message(reply));
        inbox = "_INBOX." + o.session;
        return link.sendMessage(rawclient::initMessage(o)) &&
               link.readUntil([](const Message &m) {
                   return m.subject() == "_QZ.INFO.SYSTEM.QZD.CONNECTED";
               }) &&
               link.sendMessage(rawclient::listenMessage("L", (inbox + ".>").c_str()));
    }
    // A listen in force when it returns: the daemon handles a client's messages in order.
    bool listen(const char *subject)
    {
        const std::string mark = inbox + ".sync";
        return link.sendMessage(rawclient::listenMessage("L", subject)) &&
               link.sendMessage(rawclient::dataMessage(mark.c_str(), "sync")) &&
               link.readUntil([&](const Message &m) { return m.subject() == mark; });
    }
    // The numbers of the next `count` messages on subjects beginning with `prefix`.
    std::vector<zinq_u32> numbers(const std::string &prefix, size_t count, double seconds = 30)
    {
        std::vector<zinq_u32> got;
        while (got.size() < count) {
            Bytes b;
            if (!link.readUntil([&](const Message &m) { return m.subject().rfind(prefix, 0) == 0; },
                                &b, seconds))
                break;
            zinq_u32 n = 0;
            Message m(b);
            zinqMsg d = m.data();
            if (d != nullptr) zinqMsg_GetU32Ex(d, "n", &n, 0);
            got.push_back(n);
        }
        return got;
    }
};

zinq_status sendNumbers(zinqTransport t, const char *subject, zinq_u32 first, zinq_u32 last)
{
    zinqMsg m = nullptr;
    zinq_status s = zinqMsg_Create(&m);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(m, subject);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(m, "n", 0, 0);
    for (zinq_u32 n = first; s == ZINQ_OK && n <= last; ++n) {
        s = zinqMsg_UpdateU32Ex(m, "n", n, 0);
        if (s == ZINQ_OK) s = zinqTransport_Send(t, m);
    }
    if (m != nullptr) zinqMsg_Destroy(m);
    return s;
}

std::vector<zinq_u32> range(zinq_u32 first, zinq_u32 last)
{
    std::vector<zinq_u32> v;
    for (zinq_u32 n = first; n <= last; ++n) v.push_back(n);
    return v;
}

// The daemon in this process, a fresh service, and one in-daemon transport on it.
class InDaemonRun {
public:
    InDaemonRun() : port_(zinqtest::unusedPort()), service(std::to_string(zinqtest::unusedPort())) {}
    ::testing::AssertionResult start()
    {
        if (startDaemon(dir_, port_, {}) != ZINQ_OK)
            return ::testing::AssertionFailure() << "daemon did not start";
        if (_qzd_CreateInDaemonTransport(&transport, service.c_str(), "") != ZINQ_OK)
            return ::testing::AssertionFailure() << "no in-daemon transport";
        client = _qzdClient_GetTransportClient(transport);
        if (client == nullptr) return ::testing::AssertionFailure() << "no client";
        return ::testing::AssertionSuccess();
    }
    ~InDaemonRun()
    {
        if (client != nullptr) _qzdClient_Release(client);
        if (_zinq_IsOpen()) zinq_Close();
    }
    int port() const { return port_; }

private:
    TempDir dir_;
    int port_;

public:
    const std::string service;
    zinqTransport transport = 0;
    qzdClientRec *client = nullptr;
};

TEST(InDaemon, MessagesReachAnOutsideSubscriberInOrder)
{
    expectChildPasses("InDaemonChild.InOrder");
}

TEST(InDaemon, SuspendedMessagesFollowTheResumeInOrder)
{
    expectChildPasses("InDaemonChild.Suspend");
}

TEST(InDaemon, WaitingForTheLastMessageReturnsAfterIt)
{
    expectChildPasses("InDaemonChild.Drain");
}

TEST(InDaemon, ADestroyedTransportsClientEndsOnTheTimerThread)
{
    expectChildPasses("InDaemonChild.EndOnTimer");
}

TEST(InDaemon, InsideAndOutsideClientsSeeTheSameAdvisories)
{
    expectChildPasses("InDaemonChild.Advisories");
}

TEST(InDaemon, TransportsNameTheirDaemon)
{
    expectChildPasses("InDaemonChild.Names");
}

TEST(ClientSuspension, AConnectionIsNotReadUntilResumed)
{
    expectChildPasses("InDaemonChild.SuspendConnection");
}

// The record of the one outside client of the service, retained.
qzdClientRec *outsideClient(const std::string &service)
{
    zinq::MutexLock lock(gQzdClients.mutex);
    const void *key = nullptr;
    void *value = nullptr;
    _zinqVoidMap_ResetIterator(gQzdClients.links);
    while (_zinqVoidMap_NextVoid(gQzdClients.links, &key, &value)) {
        auto *client = static_cast<qzdClientRec *>(value);
        zinq::MutexLock clientLock(client->mutex);
        if (!client->inDaemon && client->requestedService != nullptr &&
            service == client->requestedService) {
            client->refCount++;
            return client;
        }
    }
    return nullptr;
}

TEST(InDaemonChild, SuspendConnection)
{
    ZINQ_CHILD_ONLY();
    InDaemonRun run;
    ASSERT_TRUE(run.start());
    Outside out;
    ASSERT_TRUE(out.connect(run.port(), run.service));
    ASSERT_TRUE(out.listen("z.>"));
    qzdClientRec *client = outsideClient(run.service);
    ASSERT_NE(client, nullptr);
    _qzdClient_SuspendClient(client);
    EXPECT_EQ(client->suspendState, 1);
    for (zinq_u32 n = 1; n <= 50; ++n)
        ASSERT_TRUE(out.link.sendMessage(rawclient::envelope("z.n", "D", [n](zinqMsg d) {
            zinqMsg_AddU32Ex(d, "n", n, 0);
        })));
    // Its own messages come back to it (echo) only once the daemon reads them again.
    EXPECT_EQ(out.numbers("z.", 50, 1.0), std::vector<zinq_u32>{});
    _qzdClient_ResumeClient(client);
    EXPECT_EQ(client->suspendState, 0);
    EXPECT_EQ(out.numbers("z.", 50), range(1, 50));
    _qzdClient_Release(client);
}

TEST(InDaemonChild, InOrder)
{
    ZINQ_CHILD_ONLY();
    InDaemonRun run;
    ASSERT_TRUE(run.start());
    // Creation has run both inits on this thread: the client has its id, session and service.
    {
        zinq::MutexLock lock(run.client->mutex);
        EXPECT_NE(run.client->clientId, 0u);
        ASSERT_NE(run.client->sessionName, nullptr);
        EXPECT_NE(run.client->service, nullptr);
        EXPECT_STREQ(run.client->description, "internal");
    }
    Outside out;
    ASSERT_TRUE(out.connect(run.port(), run.service));
    ASSERT_TRUE(out.listen("x.>"));
    ASSERT_EQ(sendNumbers(run.transport, "x.n", 1, 10000), ZINQ_OK);
    EXPECT_EQ(out.numbers("x.", 10000), range(1, 10000));
}

// Inside the daemon, a transport names its daemon: the daemon's own transport by the daemon's
// name on its service, one connected to a daemon by that daemon's address, this process and
// the time; the communication port is the connection's (none without -reuse-port). The
// intra-process transport has neither.
TEST(InDaemonChild, Names)
{
    ZINQ_CHILD_ONLY();
    InDaemonRun run;
    ASSERT_TRUE(run.start());
    char *serviceName = nullptr;
    ASSERT_EQ(_qzdClient_GetServiceName(run.client, &serviceName), ZINQ_OK);
    const char *name = nullptr;
    ASSERT_EQ(_zinqTransport_GetDaemonId(run.transport, &name), ZINQ_OK);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, serviceName);
    EXPECT_NE(std::string(name).find(".DAEMON."), std::string::npos) << name;
    free(serviceName);

    zinqTransport outside = 0;
    ASSERT_EQ(zinqTransport_Create(&outside, run.service.c_str(), "",
                                   ("tcp:127.0.0.1:" + std::to_string(run.port())).c_str()),
              ZINQ_OK);
    ASSERT_EQ(_zinqTransport_GetDaemonId(outside, &name), ZINQ_OK);
    ASSERT_NE(name, nullptr);
    zinq_ipaddr32 address = 0;
    ASSERT_EQ(_zinqTransport_GetSourceId(outside, &address), ZINQ_OK);
    char prefix[32];
    snprintf(prefix, sizeof prefix, "%08X.DAEMON.%X", ntohl(address), static_cast<unsigned>(getpid()));
    EXPECT_EQ(std::string(name).rfind(prefix, 0), 0u) << name << " / " << prefix;
    zinq_ipport16 commId = 1;
    EXPECT_EQ(_zinqTransport_GetCommId(outside, &commId), ZINQ_OK);
    EXPECT_EQ(commId, 0);
    EXPECT_EQ(_zinqTransport_GetDaemonId(ZINQ_ID_PROCESS_TRANSPORT, &name), ZINQ_NOT_PERMITTED);
    EXPECT_EQ(_zinqTransport_GetCommId(ZINQ_ID_PROCESS_TRANSPORT, &commId), ZINQ_NOT_PERMITTED);
    zinqTransport_Destroy(outside);
}

TEST(InDaemonChild, Suspend)
{
    ZINQ_CHILD_ONLY();
    InDaemonRun run;
    ASSERT_TRUE(run.start());
    Outside out;
    ASSERT_TRUE(out.connect(run.port(), run.service));
    ASSERT_TRUE(out.listen("x.>"));
    ASSERT_EQ(sendNumbers(run.transport, "x.n", 1, 10), ZINQ_OK);
    _qzdClient_WaitForLastMessage(run.client);
    _qzdInDaemon_Suspend(run.client);
    ASSERT_EQ(sendNumbers(run.transport, "x.n", 11, 300), ZINQ_OK);
    // What was handed over before the suspension arrives; nothing sent during it does.
    std::vector<zinq_u32> before = out.numbers("x.", 300, 1.0);
    EXPECT_EQ(before, range(1, 10));
    _qzdInDaemon_Resume(run.client);
    EXPECT_EQ(out.numbers("x.", 290), range(11, 300));
}

// Counts the messages of a listener without dispatching: they are in its queue.
TEST(InDaemonChild, Drain)
{
    ZINQ_CHILD_ONLY();
    InDaemonRun run;
    ASSERT_TRUE(run.start());
    zinqTransport other = 0;
    ASSERT_EQ(_qzd_CreateInDaemonTransport(&other, run.service.c_str(), ""), ZINQ_OK);
    qzdClientRec *otherClient = _qzdClient_GetTransportClient(other);
    ASSERT_NE(otherClient, nullptr);
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    zinqEvent listener = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&listener, queue, [](zinqEvent, zinqMsg, void *) {}, other,
                                       "y.>", nullptr),
              ZINQ_OK);
    // Small batches: many hand-overs.
    ASSERT_EQ(_qzdClient_SetBatchSize(run.transport, 1000), ZINQ_OK);
    _qzdClient_WaitForLastMessage(otherClient); // the listen is in force
    ASSERT_EQ(sendNumbers(run.transport, "y.n", 1, 5000), ZINQ_OK);
    _qzdClient_WaitForLastMessage(run.client);
    zinq_u32 count = 0;
    ASSERT_EQ(zinqQueue_GetCount(queue, &count), ZINQ_OK);
    EXPECT_EQ(count, 5000u);
    _qzdClient_Release(otherClient);
    zinqEvent_DestroyEx(listener, nullptr);
    zinqTransport_Destroy(other);
}

std::atomic<int> gTimerState{0}; // 1 while the blocking timer runs, 2 to let it go

void blockTimerThread(zinqEvent event, zinqMsg, void *)
{
    zinqEvent_DestroyEx(event, nullptr);
    gTimerState = 1;
    while (gTimerState.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool valid(qzdClientRec *client)
{
    zinq::MutexLock lock(client->mutex);
    return client->valid != 0;
}

TEST(InDaemonChild, EndOnTimer)
{
    ZINQ_CHILD_ONLY();
    InDaemonRun run;
    ASSERT_TRUE(run.start());
    zinqEvent timer = 0;
    ASSERT_EQ(zinqEvent_CreateTimer(&timer, ZINQ_ID_EVM_TIMER_QUEUE, blockTimerThread, 0.0,
                                    nullptr),
              ZINQ_OK);
    ASSERT_TRUE(waitFor([] { return gTimerState.load() == 1; }));
    ASSERT_EQ(zinqTransport_Destroy(run.transport), ZINQ_OK);
    // The destroy has returned; the client lives on while the timer thread is busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(valid(run.client));
    gTimerState = 2;
    EXPECT_TRUE(waitFor([&] { return !valid(run.client); }));
}

TEST(InDaemonChild, Advisories)
{
    ZINQ_CHILD_ONLY();
    InDaemonRun run;
    ASSERT_TRUE(run.start());
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    std::vector<std::string> inside;
    zinqEvent listener = 0;
    auto note = [](zinqEvent, zinqMsg m, void *closure) {
        const char *subject = nullptr;
        zinqMsg_GetSendSubject(m, &subject);
        static_cast<std::vector<std::string> *>(closure)->push_back(subject != nullptr ? subject
                                                                                       : "");
    };
    ASSERT_EQ(zinqEvent_CreateListener(&listener, queue, note, run.transport, "_QZ.INFO.SYSTEM.>",
                                       &inside),
              ZINQ_OK);
    _qzdClient_WaitForLastMessage(run.client);
    Outside out;
    ASSERT_TRUE(out.connect(run.port(), run.service));
    ASSERT_TRUE(out.listen("_QZ.INFO.SYSTEM.>"));
    // A third client comes and goes: both hear of its session.
    std::string gone;
    {
        Outside third;
        ASSERT_TRUE(third.connect(run.port(), run.service));
        gone = "_QZ.INFO.SYSTEM.UNREACHABLE.TRANSPORT." + third.inbox.substr(strlen("_INBOX."));
    }
    Bytes b;
    ASSERT_TRUE(out.link.readUntil([&](const Message &m) { return m.subject() == gone; }, &b));
    ASSERT_TRUE(waitFor([&] {
        zinqQueue_TimedDispatch(queue, 0.01);
        for (const auto &s : inside)
            if (s == gone) return true;
        return false;
    }));
    zinqEvent_DestroyEx(listener, nullptr);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
