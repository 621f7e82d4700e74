// The client library against the real daemon program: a daemon that goes away and comes back,
// the same replies whether they go straight between the applications or through the daemon,
// and a missing local daemon started by the library.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "support/dispatch.h"
#include "support/daemon.h"
#include "support/publish.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::dispatchUntil;
constexpr auto count = zinqtest::countMessage;
constexpr auto publish = zinqtest::publishSubject;

TEST(ClientDaemon, DaemonGoneAndBack)
{
    zinqtest::DaemonOptions options;
    zinqtest::Daemon first(options);
    first.start();
    ASSERT_TRUE(first.waitReady()) << first.err() << first.log();
    const std::string port = std::to_string(first.port());
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    // A named host: the library never starts a daemon for this transport.
    zinqTransport t = 0;
    ASSERT_EQ(zinqTransport_Create(&t, nullptr, nullptr, ("tcp:127.0.0.1:" + port).c_str()),
              ZINQ_OK);
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    int own = 0, gone = 0, greeted = 0;
    zinqEvent e1 = 0, e2 = 0, e3 = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&e1, queue, count, t, "x.y", &own), ZINQ_OK);
    ASSERT_EQ(zinqEvent_CreateListener(&e2, queue, count, t, "_QZ.WARN.SYSTEM.QZD.DISCONNECTED",
                                       &gone),
              ZINQ_OK);
    ASSERT_EQ(zinqEvent_CreateListener(&e3, queue, count, t, "_QZ.INFO.SYSTEM.QZD.CONNECTED",
                                       &greeted),
              ZINQ_OK);
    // The daemon returns the transport's own messages to it.
    ASSERT_EQ(publish(t, "x.y"), ZINQ_OK);
    ASSERT_TRUE(dispatchUntil(queue, [&] { return own == 1; })) << first.log();

    EXPECT_EQ(first.stop(), 0) << first.err();
    ASSERT_TRUE(dispatchUntil(queue, [&] { return gone == 1; }));

    options.listen = false;
    options.args = {"-listen", port};
    zinqtest::Daemon second(options);
    second.start();
    ASSERT_TRUE(second.waitReady()) << second.err() << second.log();
    // The link comes back by itself, with the subscriptions announced again and the daemon's
    // greeting for the new session.
    ASSERT_TRUE(dispatchUntil(queue, [&] {
        if (own < 2) publish(t, "x.y");
        return own >= 2 && greeted >= 1;
    })) << second.log();
    EXPECT_EQ(zinqTransport_Destroy(t), ZINQ_OK);
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
    EXPECT_EQ(second.stop(), 0) << second.err();
}

struct Doubler {
    zinqTransport transport = 0;
};

void doubler(zinqEvent, zinqMsg request, void *closure)
{
    zinq_i32 n = 0;
    zinqMsg_GetI32Ex(request, "n", &n, 0);
    zinqMsg reply = nullptr;
    zinqMsg_Create(&reply);
    zinqMsg_AddI32Ex(reply, "n", 2 * n, 0);
    zinqTransport_SendReply(static_cast<Doubler *>(closure)->transport, reply, request);
    zinqMsg_Destroy(reply);
}

// A request answered by the replier, retried until the daemon knows of the replier's
// subscription (until then a request finds nobody and times out). The doubled value, or -1.
zinq_i32 askToDouble(zinqTransport requester, zinq_i32 value)
{
    zinq_status s = ZINQ_TIMEOUT;
    zinq_i32 n = -1;
    for (int attempt = 0; attempt < 20 && s == ZINQ_TIMEOUT; ++attempt) {
        zinqMsg request = nullptr, reply = nullptr;
        if (zinqMsg_Create(&request) != ZINQ_OK) return -1;
        zinqMsg_AddI32Ex(request, "n", value, 0);
        zinqMsg_SetSendSubject(request, "math.double");
        s = zinqTransport_SendRequest(requester, request, &reply, 1.0);
        if (s == ZINQ_OK && zinqMsg_GetI32Ex(reply, "n", &n, 0) != ZINQ_OK) n = -1;
        if (s == ZINQ_OK) zinqMsg_Destroy(reply);
        zinqMsg_Destroy(request);
    }
    return n;
}

TEST(ClientDaemon, RequestsGetTheSameRepliesDirectOrThroughTheDaemon)
{
    // A service parameter of a port and ':' gives the transport a point-to-point engine; the
    // reply goes straight to the requester only when both have one.
    struct Case {
        const char *name;
        bool requesterEngine;
        bool replierEngine;
    };
    constexpr Case kCases[] = {
        {"direct", true, true},
        {"replier without an engine", true, false},
        {"requester without an engine", false, true},
        {"through the daemon", false, false},
    };
    zinqtest::DaemonOptions options;
    zinqtest::Daemon qzd(options);
    qzd.start();
    ASSERT_TRUE(qzd.waitReady()) << qzd.err() << qzd.log();
    const std::string daemon = "tcp:127.0.0.1:" + std::to_string(qzd.port());
    const std::string port = std::to_string(zinqtest::unusedPort());
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string requesterService = port + (c.requesterEngine ? ":" : "");
        const std::string replierService = port + (c.replierEngine ? ":" : "");
        zinqTransport requester = 0;
        Doubler replier;
        ASSERT_EQ(zinqTransport_Create(&requester, requesterService.c_str(), nullptr,
                                       daemon.c_str()),
                  ZINQ_OK);
        ASSERT_EQ(zinqTransport_Create(&replier.transport, replierService.c_str(), nullptr,
                                       daemon.c_str()),
                  ZINQ_OK);
        char inbox[128];
        ASSERT_EQ(zinqTransport_CreateInbox(requester, inbox, sizeof inbox), ZINQ_OK);
        // "_INBOX", the address, "P" and the engine's port, the gob, the number.
        unsigned address = 0, enginePort = 0;
        EXPECT_EQ(sscanf(inbox, "_INBOX.%8X.P%4X.", &address, &enginePort) == 2,
                  c.requesterEngine)
            << inbox;

        zinqQueue queue = 0;
        ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
        zinqEvent e = 0;
        ASSERT_EQ(zinqEvent_CreateListener(&e, queue, doubler, replier.transport, "math.double",
                                           &replier),
                  ZINQ_OK);
        zinqDispatcher dispatcher = 0;
        ASSERT_EQ(zinqDispatcher_CreateEx(&dispatcher, queue, -1.0), ZINQ_OK);
        EXPECT_EQ(askToDouble(requester, 21), 42) << qzd.log();
        EXPECT_EQ(askToDouble(requester, -7), -14);
        zinqDispatcher_Destroy(dispatcher);
        zinqQueue_DestroyEx(queue, nullptr, nullptr);
        EXPECT_EQ(zinqTransport_Destroy(replier.transport), ZINQ_OK);
        EXPECT_EQ(zinqTransport_Destroy(requester), ZINQ_OK);
    }
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
    EXPECT_EQ(qzd.stop(), 0) << qzd.err();
}

TEST(ClientDaemon, StartsAMissingLocalDaemon)
{
#ifdef ZINQ_TSAN
    GTEST_SKIP() << "forks the multithreaded test program";
#endif
    zinqtest::TempDir dir;
    // Started as root the daemon runs as another user, which must be able to make its local
    // socket here.
    chmod(dir.path().c_str(), 0777);
    const std::string oldPath = getenv("PATH") != nullptr ? getenv("PATH") : "";
    // Set before the library's threads exist.
    setenv("PATH", (std::string(ZINQ_QZD_BIN_DIR) + ":" + oldPath).c_str(), 1);
    setenv("ZINQ_IPC_DIR", dir.path().c_str(), 1);
    // The daemon moves to the background; this process reaps it.
    zinqtest::becomeSubreaper();
    const std::string port = std::to_string(zinqtest::unusedPort());
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    zinqTransport t = 0;
    const zinq_status s = zinqTransport_Create(&t, nullptr, nullptr, port.c_str());
    pid_t started = 0;
    zinqtest::waitFor([&] { return (started = zinqtest::findChildWith("-listen " + port)) != 0; },
                      10.0);
    EXPECT_EQ(s, ZINQ_OK);
    EXPECT_NE(started, 0);
    if (s == ZINQ_OK) {
        EXPECT_EQ(zinqTransport_Destroy(t), ZINQ_OK);
    }
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
    setenv("PATH", oldPath.c_str(), 1);
    if (started != 0) {
        kill(started, SIGTERM);
        int status = 0;
        EXPECT_EQ(waitpid(started, &status, 0), started);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    unsetenv("ZINQ_IPC_DIR");
}

} // namespace

} // namespace ZINQ_TEST_UNIT
