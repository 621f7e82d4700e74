// A million sequenced messages from one publisher through the daemon program to two listening
// processes, one on the local socket and one over TCP, both on a wildcard: each must get every
// message exactly once and in the order it was published.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/dispatch.h"
#include "support/pipes.h"
#include "support/subscribed.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

constexpr zinq_u32 kMessages = 1000000;
constexpr int kListeners = 2;
// A listener tells the publisher how far it got this often, and the publisher runs at most
// kWindow messages ahead of the slower one: the test is about order and loss, not about how
// much a slow consumer may leave queued in the daemon.
constexpr zinq_u32 kAckEvery = 10000;
constexpr zinq_u32 kWindow = 100000;
// Seconds without progress after which a side gives up.
constexpr double kStall = 120.0;

// What a listening process saw, sent back to the test through a pipe.
struct Tally {
    zinq_status setUp = ZINQ_OK;
    zinq_u32 received = 0;        // every message, duplicates included
    zinq_u32 distinct = 0;        // different sequence numbers in 1..kMessages
    zinq_u32 duplicates = 0;
    zinq_u32 outOfOrder = 0;      // first arrivals that did not follow the one before
    zinq_u32 firstOutOfOrder = 0; // its sequence number
    zinq_u32 malformed = 0;       // no "seq" or one outside 1..kMessages
};

struct Listening {
    Tally tally;
    std::vector<bool> seen = std::vector<bool>(kMessages + 1);
    zinq_u32 last = 0;
    int who = 0;
    zinqTransport transport = 0;
    std::chrono::steady_clock::time_point lastArrival = std::chrono::steady_clock::now();
};

zinq_status sendProgress(zinqTransport transport, int who, zinq_u32 got)
{
    zinqMsg m = nullptr;
    zinq_status s = zinqMsg_Create(&m);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(m, "SEQACK.PROGRESS");
    if (s == ZINQ_OK) s = zinqMsg_AddI32Ex(m, "who", who, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(m, "got", got, 0);
    if (s == ZINQ_OK) s = zinqTransport_Send(transport, m);
    if (m != nullptr) zinqMsg_Destroy(m);
    return s;
}

void onSequenced(zinqEvent, zinqMsg m, void *closure)
{
    auto *l = static_cast<Listening *>(closure);
    l->lastArrival = std::chrono::steady_clock::now();
    l->tally.received++;
    zinq_u32 seq = 0;
    if (zinqMsg_GetU32Ex(m, "seq", &seq, 0) != ZINQ_OK || seq == 0 || seq > kMessages) {
        l->tally.malformed++;
        return;
    }
    if (l->seen[seq]) {
        l->tally.duplicates++;
        return;
    }
    l->seen[seq] = true;
    if (seq != l->last + 1 && l->tally.outOfOrder++ == 0) l->tally.firstOutOfOrder = seq;
    l->last = seq;
    if (++l->tally.distinct % kAckEvery == 0) sendProgress(l->transport, l->who, l->tally.distinct);
}

// The body of a listening process: subscribes on "SEQ.>", says so with one byte on `out`,
// receives until it has every message or none came for kStall seconds, and writes its tally to
// `out`. Never returns.
[[noreturn]] void listen(const std::string &daemon, int who, int out)
{
    Listening l;
    l.who = who;
    zinqQueue queue = 0;
    zinqEvent event = 0;
    zinq_status s = zinq_Open();
    if (s == ZINQ_OK) s = zinqTransport_Create(&l.transport, nullptr, nullptr, daemon.c_str());
    if (s == ZINQ_OK) s = zinqQueue_Create(&queue);
    if (s == ZINQ_OK)
        s = zinqEvent_CreateListener(&event, queue, onSequenced, l.transport, "SEQ.>", &l);
    if (s == ZINQ_OK && !zinqtest::waitUntilSubscribed(l.transport, queue)) s = ZINQ_TIMEOUT;
    l.tally.setUp = s;
    const char ready = 'r';
    if (write(out, &ready, 1) != 1) _exit(3);
    l.lastArrival = std::chrono::steady_clock::now();
    while (s == ZINQ_OK && l.tally.distinct < kMessages &&
           std::chrono::steady_clock::now() - l.lastArrival < std::chrono::duration<double>(kStall))
        zinqQueue_TimedDispatch(queue, 0.2);
    if (s == ZINQ_OK) {
        zinqTransport_Destroy(l.transport);
        zinq_Close();
    }
    bool written = write(out, &l.tally, sizeof l.tally) == sizeof l.tally;
    _exit(written ? 0 : 3);
}

// The listening processes: killed and reaped whatever happens to the test.
struct Children {
    pid_t pid[kListeners] = {};
    int pipe[kListeners] = {-1, -1};
    ~Children()
    {
        for (int i = 0; i < kListeners; ++i) {
            if (pid[i] > 0) {
                kill(pid[i], SIGKILL);
                waitpid(pid[i], nullptr, 0);
            }
            if (pipe[i] >= 0) close(pipe[i]);
        }
    }
};

struct Progress {
    zinq_u32 got[kListeners] = {};
};

void onProgress(zinqEvent, zinqMsg m, void *closure)
{
    zinq_i32 who = -1;
    zinq_u32 got = 0;
    if (zinqMsg_GetI32Ex(m, "who", &who, 0) == ZINQ_OK && who >= 0 && who < kListeners &&
        zinqMsg_GetU32Ex(m, "got", &got, 0) == ZINQ_OK)
        static_cast<Progress *>(closure)->got[who] = got;
}

TEST(MainRoad, AMillionSequencedMessagesReachTwoListenersOnceAndInOrder)
{
    zinqtest::Daemon qzd({});
    qzd.start();
    ASSERT_TRUE(qzd.waitReady()) << qzd.err() << qzd.log();
    const std::string port = std::to_string(qzd.port());
    const std::string daemons[kListeners] = {"ipc:" + port, "tcp:127.0.0.1:" + port};
    // The local socket lives in the daemon's folder.
    setenv("ZINQ_IPC_DIR", qzd.dir().path().c_str(), 1);

    // The listeners are forked before this process opens the library: it has no threads yet.
    Children children;
    for (int i = 0; i < kListeners; ++i) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        children.pid[i] = fork();
        ASSERT_GE(children.pid[i], 0);
        if (children.pid[i] == 0) {
            close(fds[0]);
            listen(daemons[i], i, fds[1]);
        }
        close(fds[1]);
        children.pipe[i] = fds[0];
    }
    for (int i = 0; i < kListeners; ++i) {
        char ready = 0;
        ASSERT_TRUE(zinqtest::readWithin(children.pipe[i], &ready, 1, 60.0))
            << daemons[i] << qzd.log();
    }

    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    zinqTransport publisher = 0;
    ASSERT_EQ(zinqTransport_Create(&publisher, nullptr, nullptr, daemons[1].c_str()), ZINQ_OK);
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    Progress progress;
    zinqEvent acks = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&acks, queue, onProgress, publisher, "SEQACK.PROGRESS",
                                       &progress),
              ZINQ_OK);
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(publisher, queue));
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "SEQ.NUMBERS"), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddU32Ex(m, "seq", 0, 0), ZINQ_OK);
    for (zinq_u32 seq = 1; seq <= kMessages; ++seq) {
        auto slowest = [&] { return *std::min_element(progress.got, progress.got + kListeners); };
        if (seq - 1 - slowest() >= kWindow) {
            zinq_u32 before = slowest();
            ASSERT_TRUE(zinqtest::dispatchUntil(queue, [&] {
                return seq - 1 - slowest() < kWindow;
            }, kStall)) << "no listener progress past " << before << " at " << seq;
        }
        ASSERT_EQ(zinqMsg_UpdateU32Ex(m, "seq", seq, 0), ZINQ_OK);
        ASSERT_EQ(zinqTransport_Send(publisher, m), ZINQ_OK) << seq;
    }
    zinqMsg_Destroy(m);

    for (int i = 0; i < kListeners; ++i) {
        SCOPED_TRACE(daemons[i]);
        Tally t;
        ASSERT_TRUE(zinqtest::readWithin(children.pipe[i], &t, sizeof t, 600.0)) << qzd.log();
        int status = 0;
        EXPECT_EQ(waitpid(children.pid[i], &status, 0), children.pid[i]);
        children.pid[i] = 0;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(t.setUp, ZINQ_OK);
        EXPECT_EQ(t.distinct, kMessages) << "lost " << kMessages - t.distinct;
        EXPECT_EQ(t.duplicates, 0u);
        EXPECT_EQ(t.outOfOrder, 0u) << "first at " << t.firstOutOfOrder;
        EXPECT_EQ(t.malformed, 0u);
        EXPECT_EQ(t.received, kMessages);
    }
    zinqEvent_DestroyEx(acks, nullptr);
    EXPECT_EQ(zinqTransport_Destroy(publisher), ZINQ_OK);
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
    unsetenv("ZINQ_IPC_DIR");
    EXPECT_EQ(qzd.stop(), 0) << qzd.err();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
