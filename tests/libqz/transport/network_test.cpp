// Inbound delivery of a daemon session: runs per queue, inbox and wildcard takers, the first
// match only, unhandled warnings, and the advisories the session raises itself.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "libqz/base/log.h"
#include "libqz/transport/network.h"
#include "libqz/runtime/objid.h"
#include "libqz/runtime/open.h"
#include "libqz/transport/transport.h"
#include "support/child.h"
#include "support/dispatch.h"
#include "support/fakedaemon.h"
#include "zinq/events.h"
#include "zinq/open.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

namespace ZINQ_TEST_UNIT {

namespace {

using fakedaemon::FakeDaemon;

struct Count {
    std::vector<std::string> subjects;
};

void count(zinqEvent, zinqMsg msg, void *closure)
{
    const char *subject = nullptr;
    zinqMsg_GetSendSubject(msg, &subject);
    static_cast<Count *>(closure)->subjects.push_back(subject != nullptr ? subject : "");
}

using zinqtest::dispatchUntil;

// A received message as the link queue hands it over: the whole envelope.
zinqMsg received(const char *subject, const char *mtype = "D")
{
    const fakedaemon::Bytes image = fakedaemon::envelope(subject, mtype, nullptr);
    zinqMsg m = nullptr;
    EXPECT_EQ(zinqMsg_CreateFromBytes(&m, image.data()), ZINQ_OK);
    return m;
}

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(zinq_Open(), ZINQ_OK);
        ASSERT_EQ(zinqQueue_Create(&queue_), ZINQ_OK);
        ASSERT_EQ(zinqTransport_Create(&t_, nullptr, nullptr, daemon_.tcpParam().c_str()),
                  ZINQ_OK);
        void *obj = nullptr;
        ASSERT_EQ(_zinqObjectId_GetEx(t_, ZINQ_OBJTYPE_TRANSPORT, &obj, ZINQ_FALSE, ZINQ_FALSE),
                  ZINQ_OK);
        _zinqObjectId_ReleaseEx(obj, ZINQ_FALSE);
        rec_ = static_cast<_zinqTransport>(obj);
    }
    void TearDown() override
    {
        if (t_ != 0) zinqTransport_Destroy(t_);
        while (_zinq_IsOpen()) zinq_Close();
    }
    // Hands the messages to the session as one batch from the daemon.
    void deliver(const std::vector<zinqMsg> &msgs)
    {
        _zinqDpa list = _zinqDpa_Create(static_cast<zinq_u32>(msgs.size()));
        for (zinqMsg m : msgs) _zinqDpa_Add(list, m);
        _zinqNetwork_OnData(nullptr, list, rec_);
        EXPECT_EQ(list->nU, 0u);
        _zinqDpa_Destroy(list);
    }

    static fakedaemon::Script quiet()
    {
        fakedaemon::Script s;
        s.sendConnected = false; // nothing arrives that the test did not send
        return s;
    }
    FakeDaemon daemon_{quiet()};
    zinqQueue queue_ = 0;
    zinqTransport t_ = 0;
    _zinqTransport rec_ = nullptr;
};

// The queue's length each time a message is posted: a run shows as one length repeated.
std::vector<zinq_u32> gLengths;
void recordLength(zinqQueue queue, void *)
{
    zinq_u32 n = 0;
    zinqQueue_GetCount(queue, &n);
    gLengths.push_back(n);
}

TEST_F(SessionTest, BatchReachesItsQueueInRunsOf128)
{
    Count c;
    zinqEvent e = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&e, queue_, count, t_, "A.B", &c), ZINQ_OK);
    gLengths.clear();
    ASSERT_EQ(zinqQueue_SetHook(queue_, recordLength, nullptr), ZINQ_OK);
    std::vector<zinqMsg> batch;
    for (int i = 0; i < 300; i++) batch.push_back(received("A.B"));
    deliver(batch);
    zinqQueue_SetHook(queue_, nullptr, nullptr);
    std::vector<zinq_u32> runs;
    for (zinq_u32 n : gLengths)
        if (runs.empty() || runs.back() != n) runs.push_back(n);
    EXPECT_EQ(runs, (std::vector<zinq_u32>{128, 256, 300}));
    ASSERT_TRUE(dispatchUntil(queue_, [&] { return c.subjects.size() == 300; }));
}

TEST_F(SessionTest, InboxMessagesReachOnlyInboxListeners)
{
    Count wild, inbox;
    zinqEvent e1 = 0, e2 = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&e1, queue_, count, t_, ">", &wild), ZINQ_OK);
    deliver({received("_INBOX.7F000001.5F0A1B.9"), received("X.Y")});
    ASSERT_EQ(zinqEvent_CreateListener(&e2, queue_, count, t_, "_INBOX.7F000001.5F0A1B.9", &inbox),
              ZINQ_OK);
    deliver({received("_INBOX.7F000001.5F0A1B.9")});
    ASSERT_TRUE(dispatchUntil(queue_, [&] { return inbox.subjects.size() == 1; }));
    EXPECT_EQ(wild.subjects, std::vector<std::string>{"X.Y"});
}

TEST_F(SessionTest, FirstMatchOnlyWhenMultipleMatchIsOff)
{
    Count a, b;
    zinqEvent e1 = 0, e2 = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&e1, queue_, count, t_, "A.*", &a), ZINQ_OK);
    ASSERT_EQ(zinqEvent_CreateListener(&e2, queue_, count, t_, "A.B", &b), ZINQ_OK);
    deliver({received("A.B")});
    ASSERT_TRUE(dispatchUntil(queue_, [&] { return a.subjects.size() + b.subjects.size() == 2; }));
    ASSERT_EQ(zinqTransport_DisableMultipleMatch(t_), ZINQ_OK);
    deliver({received("A.B"), received("A.B")});
    ASSERT_TRUE(dispatchUntil(queue_, [&] { return a.subjects.size() + b.subjects.size() == 4; }));
    // Nothing more arrives: each of the two went to one listener only.
    zinqQueue_TimedDispatch(queue_, 0.05);
    EXPECT_EQ(a.subjects.size() + b.subjects.size(), 4u);
}

TEST_F(SessionTest, UnhandledWarningsAreLoggedUnlessReportsAreOff)
{
    zinqtest::TempDir dir;
    const std::string path = dir.file("log");
    FILE *out = fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    _zinq_SetDerrorOut(out);
    deliver({received("_QZ.WARN.SYSTEM.SOMETHING", "A"), received("_QZ.INFO.SYSTEM.QUIET", "A")});
    ASSERT_EQ(zinqTransport_DisableErrorReports(t_), ZINQ_OK);
    deliver({received("_QZ.ERROR.SYSTEM.HIDDEN", "A")});
    _zinq_SetDerrorOut(nullptr);
    fclose(out);
    const std::string log = zinqtest::readFile(path);
    // One line for the warning; none for the information or the silenced error.
    size_t lines = 0;
    for (size_t at = log.find("Not Handled"); at != std::string::npos;
         at = log.find("Not Handled", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("QLX/Larkspire Error Not Handled by Process:\n"), std::string::npos) << log;
}

TEST_F(SessionTest, OwnAdvisoriesStayInTheProcess)
{
    Count fast;
    zinqEvent e = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&e, queue_, count, t_, "_QZ.WARN.SYSTEM.CLIENT.>", &fast),
              ZINQ_OK);
    _zinqNetwork_FastProducer(nullptr, IPQ_TIME_LIMIT, 42, 0, 0, rec_);
    ASSERT_TRUE(dispatchUntil(queue_, [&] { return fast.subjects.size() == 1; }));
    EXPECT_EQ(fast.subjects[0], "_QZ.WARN.SYSTEM.CLIENT.FASTPRODUCER");
    // Distribute reaches the transport's own listeners, never the daemon.
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "_QZ.WARN.SYSTEM.CLIENT.LOCAL"), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Distribute(t_, m), ZINQ_OK);
    ASSERT_TRUE(dispatchUntil(queue_, [&] { return fast.subjects.size() == 2; }));
    EXPECT_EQ(FakeDaemon::messagesOf(daemon_.connections()[0], "D").size(), 0u);
    EXPECT_EQ(FakeDaemon::messagesOf(daemon_.connections()[0], "A").size(), 0u);
}

// Listeners on two queues, each dispatched by a thread of its own, read their shells of one
// message at the same time: neither writes into the image the other reads (a thread sanitizer
// reports it when one does). `deliver` hands each message over (and keeps or gives it up as the
// call does).
void readOnTwoThreads(zinqQueue queue, zinqTransport listenOn, const char *subject,
                      const std::function<void(zinqMsg)> &deliver)
{
    zinqQueue other = 0;
    ASSERT_EQ(zinqQueue_Create(&other), ZINQ_OK);
    std::atomic<int> read{0};
    auto onMsg = [](zinqEvent, zinqMsg msg, void *closure) {
        zinq_u32 n = 0;
        if (zinqMsg_GetNumFields(msg, &n) == ZINQ_OK && n == 3)
            static_cast<std::atomic<int> *>(closure)->fetch_add(1);
    };
    zinqEvent e1 = 0, e2 = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&e1, queue, onMsg, listenOn, subject, &read), ZINQ_OK);
    ASSERT_EQ(zinqEvent_CreateListener(&e2, other, onMsg, listenOn, subject, &read), ZINQ_OK);
    constexpr int kMessages = 20;
    std::vector<zinqMsg> made;
    for (int i = 0; i < kMessages; ++i) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        made.push_back(m);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, subject), ZINQ_OK);
        for (const char *name : {"a", "b", "c"}) {
            ASSERT_EQ(zinqMsg_AddU32Ex(m, name, static_cast<zinq_u32>(i), 0), ZINQ_OK);
        }
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> dispatchers;
    for (zinqQueue q : {queue, other})
        dispatchers.emplace_back([q, &stop] {
            while (!stop.load()) zinqQueue_TimedDispatch(q, 0.05);
        });
    for (zinqMsg m : made) deliver(m);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read.load() < 2 * kMessages && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.store(true);
    for (auto &d : dispatchers) d.join();
    EXPECT_EQ(read.load(), 2 * kMessages);
    zinqEvent_DestroyEx(e1, nullptr);
    zinqEvent_DestroyEx(e2, nullptr);
    zinqQueue_DestroyEx(other, nullptr, nullptr);
}

TEST_F(SessionTest, ListenersOnTwoThreadsReadADistributedMessageTogether)
{
    readOnTwoThreads(queue_, t_, "_QZ.INFO.SYSTEM.SHARED",
                     [&](zinqMsg m) { EXPECT_EQ(zinqTransport_Distribute(t_, m), ZINQ_OK); });
}

// The same for a message the process sends to itself: the sender keeps its message, and the
// listeners read theirs while the sender reads its own.
TEST_F(SessionTest, ListenersOnTwoThreadsReadAMessageSentWithinTheProcessTogether)
{
    readOnTwoThreads(queue_, ZINQ_ID_PROCESS_TRANSPORT, "shared.in.process", [](zinqMsg m) {
        EXPECT_EQ(zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, m), ZINQ_OK);
        zinq_u32 n = 0;
        EXPECT_EQ(zinqMsg_GetNumFields(m, &n), ZINQ_OK);
        EXPECT_EQ(n, 3u);
        zinqMsg_Destroy(m);
    });
}

} // namespace

} // namespace ZINQ_TEST_UNIT
