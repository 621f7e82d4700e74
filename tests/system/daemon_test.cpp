// Applications through libzinq.so and a real daemon process: two client processes share a
// service of the daemon; one publishes to the other's wildcard subscription and asks it a
// request whose reply comes back through the daemon to an inbox of the session.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "support/dispatch.h"
#include "support/daemon.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::dispatchUntil;

struct Responder {
    zinqTransport transport = 0;
    int news = 0;
    bool done = false;
};

void onNews(zinqEvent, zinqMsg, void *closure)
{
    static_cast<Responder *>(closure)->news++;
}

void onRequest(zinqEvent, zinqMsg request, void *closure)
{
    auto *r = static_cast<Responder *>(closure);
    const char *question = nullptr;
    zinqMsg_GetStringEx(request, "question", &question, 0);
    zinqMsg reply = nullptr;
    zinqMsg_Create(&reply);
    zinqMsg_AddStringEx(reply, "answer", question != nullptr ? question : "?", 0);
    zinqTransport_SendReply(r->transport, reply, request);
    zinqMsg_Destroy(reply);
}

void onStop(zinqEvent, zinqMsg, void *closure)
{
    static_cast<Responder *>(closure)->done = true;
}

// The second application: subscribes, answers requests, and ends when told; its exit status
// says whether it saw exactly one news message.
[[noreturn]] void runResponder(int go, const std::string &daemon, const std::string &service)
{
    char byte = 0;
    if (read(go, &byte, 1) != 1) _exit(2);
    Responder r;
    zinqQueue queue = 0;
    zinqEvent e1 = 0, e2 = 0, e3 = 0;
    bool ok =
        zinq_Open() == ZINQ_OK &&
        zinqTransport_Create(&r.transport, service.c_str(), nullptr, daemon.c_str()) == ZINQ_OK &&
        zinqQueue_Create(&queue) == ZINQ_OK &&
        zinqEvent_CreateListener(&e1, queue, onNews, r.transport, "news.>", &r) == ZINQ_OK &&
        zinqEvent_CreateListener(&e2, queue, onRequest, r.transport, "service.ask", &r) ==
            ZINQ_OK &&
        zinqEvent_CreateListener(&e3, queue, onStop, r.transport, "service.stop", &r) == ZINQ_OK;
    ok = ok && dispatchUntil(
                   queue, [&r] { return r.done; }, 60.0);
    _exit(ok && r.news == 1 ? 0 : 1);
}

struct Seen {
    int listenStarts = 0;
    int own = 0;
};

void onListenStart(zinqEvent, zinqMsg, void *closure)
{
    static_cast<Seen *>(closure)->listenStarts++;
}

void onOwn(zinqEvent, zinqMsg, void *closure)
{
    static_cast<Seen *>(closure)->own++;
}

TEST(DaemonClients, PublishAndRequestBetweenTwoProcesses)
{
    zinqtest::DaemonOptions options;
    zinqtest::Daemon qzd(options);
    qzd.start();
    ASSERT_TRUE(qzd.waitReady()) << qzd.err() << qzd.log();
    const std::string daemon = "tcp:" + std::to_string(qzd.port());
    const std::string service = std::to_string(zinqtest::unusedPort());

    // The responder forks before this process opens the library (and starts threads), and
    // waits for the word to begin.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) runResponder(go[0], daemon, service);

    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    zinqTransport transport = 0;
    ASSERT_EQ(zinqTransport_Create(&transport, service.c_str(), nullptr, daemon.c_str()), ZINQ_OK);
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    // The responder's subscriptions are in force once the daemon announces them.
    Seen seen;
    zinqEvent listener = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&listener, queue, onListenStart, transport,
                                       "_QZ.INFO.SYSTEM.LISTEN.START.>", &seen),
              ZINQ_OK);
    // This process's own listens are in force once its own message comes back; then the
    // responder may start.
    zinqEvent own = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&own, queue, onOwn, transport, "own", &seen), ZINQ_OK);
    zinqMsg probe = nullptr;
    ASSERT_EQ(zinqMsg_Create(&probe), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(probe, "own"), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Send(transport, probe), ZINQ_OK);
    zinqMsg_Destroy(probe);
    ASSERT_TRUE(dispatchUntil(queue, [&] { return seen.own == 1; })) << qzd.log();
    ASSERT_EQ(write(go[1], "g", 1), 1);
    ASSERT_TRUE(dispatchUntil(queue, [&] { return seen.listenStarts >= 3; })) << qzd.log();

    zinqMsg news = nullptr;
    ASSERT_EQ(zinqMsg_Create(&news), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(news, "news.today"), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Send(transport, news), ZINQ_OK);
    zinqMsg_Destroy(news);

    zinqMsg request = nullptr, reply = nullptr;
    ASSERT_EQ(zinqMsg_Create(&request), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(request, "service.ask"), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(request, "question", "ping", 0), ZINQ_OK);
    ASSERT_EQ(zinqTransport_SendRequest(transport, request, &reply, 20.0), ZINQ_OK) << qzd.log();
    const char *answer = nullptr;
    ASSERT_EQ(zinqMsg_GetStringEx(reply, "answer", &answer, 0), ZINQ_OK);
    EXPECT_STREQ(answer, "ping");
    // The reply came to an inbox of this transport's session.
    const char *replySubject = nullptr;
    ASSERT_EQ(zinqMsg_GetReplySubject(request, &replySubject), ZINQ_OK);
    char inbox[128];
    ASSERT_EQ(zinqTransport_CreateInbox(transport, inbox, sizeof inbox), ZINQ_OK);
    EXPECT_EQ(std::string(replySubject).rfind("_INBOX.", 0), 0u) << replySubject;
    EXPECT_EQ(std::string(replySubject).substr(0, strrchr(replySubject, '.') - replySubject),
              std::string(inbox).substr(0, strrchr(inbox, '.') - inbox));
    zinqMsg_Destroy(request);
    zinqMsg_Destroy(reply);

    zinqMsg stop = nullptr;
    ASSERT_EQ(zinqMsg_Create(&stop), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(stop, "service.stop"), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Send(transport, stop), ZINQ_OK);
    zinqMsg_Destroy(stop);

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(zinqTransport_Destroy(transport), ZINQ_OK);
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
    EXPECT_EQ(qzd.stop(), 0) << qzd.err();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
