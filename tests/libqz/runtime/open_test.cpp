// Library open and close: reference counting, the teardown of what the application left, and
// where the last close may not run.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "libqz/runtime/objid.h"
#include "libqz/runtime/open.h"
#include "libqz/runtime/runtime_support.h"
#include "zinq/dispatcher.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::sendNumbered;
using zinqtest::waitUntil;

// A reference, not a copy, so g.worker read after a reopen gives the worker id as it is then.
_libzinqGlobalRec &g = __libzinqGlobal__;

// Needs a closed library at the start, so tests run earlier in the same process must have balanced
// their opens. Two opens and one close leave a count of 2 - 1 = 1; the next close brings it to 0
// and tears everything down.
TEST(Open, IsReferenceCounted)
{
    EXPECT_EQ(zinq_Close(), ZINQ_NOT_INITIALIZED);
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    EXPECT_EQ(zinq_Close(), ZINQ_OK);

    // Still open: leave one of everything behind for the last close.
    zinqQueue q = 0;
    zinqQueueGroup grp = 0;
    zinqDispatcher d = 0;
    zinqEvent listener = 0, timer = 0;
    ASSERT_EQ(zinqQueue_Create(&q), ZINQ_OK);
    ASSERT_EQ(zinqQueueGroup_Create(&grp), ZINQ_OK);
    ASSERT_EQ(zinqQueueGroup_Add(grp, q), ZINQ_OK);
    ASSERT_EQ(zinqDispatcher_CreateEx(&d, grp, -1), ZINQ_OK);
    ASSERT_EQ(zinqEvent_CreateListener(&listener, q, [](zinqEvent, zinqMsg, void *) {},
                                       ZINQ_ID_PROCESS_TRANSPORT, "L", nullptr),
              ZINQ_OK);
    ASSERT_EQ(zinqEvent_CreateTimer(&timer, q, [](zinqEvent, zinqMsg, void *) {}, 0.001, nullptr),
              ZINQ_OK);
    // The library's own objects cannot be destroyed by the application, even while it is open.
    EXPECT_EQ(zinqQueue_DestroyEx(ZINQ_ID_DEFAULT_QUEUE, nullptr, nullptr), ZINQ_NOT_PERMITTED);
    EXPECT_EQ(zinqTransport_Destroy(ZINQ_ID_PROCESS_TRANSPORT), ZINQ_NOT_PERMITTED);

    EXPECT_EQ(zinq_Close(), ZINQ_OK);
    EXPECT_FALSE(_zinq_IsOpen());
    EXPECT_EQ(zinq_Close(), ZINQ_NOT_INITIALIZED);
    EXPECT_EQ(zinqQueue_Create(&q), ZINQ_NOT_INITIALIZED);
    // The registry still answers after the close, where the create above reports
    // ZINQ_NOT_INITIALIZED. Asking it directly shows that the ids themselves are gone.
    EXPECT_EQ(_zinqObjectId_Verify(q, ZINQ_OBJTYPE_QUEUE), ZINQ_NOT_FOUND);
    EXPECT_EQ(_zinqObjectId_Verify(grp, ZINQ_OBJTYPE_QUEUEGROUP), ZINQ_NOT_FOUND);
    EXPECT_EQ(_zinqObjectId_Verify(d, ZINQ_OBJTYPE_DISPATCHER), ZINQ_NOT_FOUND);
    EXPECT_EQ(_zinqObjectId_Verify(listener, ZINQ_OBJTYPE_EVENT), ZINQ_NOT_FOUND);
    EXPECT_EQ(_zinqObjectId_Verify(timer, ZINQ_OBJTYPE_EVENT), ZINQ_NOT_FOUND);
    for (zinqId fixed : {ZINQ_ID_DEFAULT_QUEUE, ZINQ_ID_EVM_IO_QUEUE, ZINQ_ID_EVM_TIMER_QUEUE,
                         ZINQ_ID_WORK_QUEUE})
        EXPECT_EQ(_zinqObjectId_Verify(fixed, ZINQ_OBJTYPE_QUEUE), ZINQ_NOT_FOUND) << fixed;
    EXPECT_EQ(_zinqObjectId_Verify(ZINQ_ID_PROCESS_TRANSPORT, ZINQ_OBJTYPE_TRANSPORT),
              ZINQ_NOT_FOUND);
}

// Does nothing when called; the test needs its address, to recognise the handler that sigaction
// reports back.
void noteSignal(int, siginfo_t *, void *) {}

// The first open of a process ignores SIGPIPE, unless the application already handles it: a
// virtual machine checks that its own handlers are still in place.
TEST(OpenDeathTest, IgnoresSigpipeOnlyWhereNothingHandlesIt)
{
    // The threadsafe style runs the statement in a re-executed test binary, so its zinq_Open is
    // the first of that process. A plain fork would inherit the library state left by earlier
    // tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (bool own : {false, true}) {
        // Exit codes tell the outcomes apart: 0 for the expected disposition, 1 for a wrong one, 2
        // for a failed open. _exit ends the child without running static destructors beside the
        // library's threads.
        EXPECT_EXIT(
            {
                struct sigaction set{};
                if (own) {
                    set.sa_sigaction = noteSignal;
                    set.sa_flags = SA_SIGINFO | SA_RESTART;
                } else {
                    // Set explicitly because an ignored signal stays ignored across fork and exec.
                    // If an earlier open in the parent had already ignored SIGPIPE, the child
                    // would start with SIG_IGN and the check would pass without the open doing
                    // anything.
                    set.sa_handler = SIG_DFL;
                }
                sigaction(SIGPIPE, &set, nullptr);
                if (zinq_Open() != ZINQ_OK)
                    _exit(2);
                struct sigaction now{};
                sigaction(SIGPIPE, nullptr, &now);
                bool kept = own ? (now.sa_flags & SA_SIGINFO) != 0 &&
                                      now.sa_sigaction == noteSignal &&
                                      (now.sa_flags & SA_RESTART) != 0
                                : now.sa_handler == SIG_IGN;
                _exit(kept ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << (own ? "the application's handler" : "the default action");
    }
}

TEST(Open, ReopenBringsBackTheRuntimeAndIdsGoOn)
{
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    zinqQueue before = 0;
    ASSERT_EQ(zinqQueue_Create(&before), ZINQ_OK);
    ASSERT_EQ(zinq_Close(), ZINQ_OK);

    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    for (zinqId fixed : {ZINQ_ID_DEFAULT_QUEUE, ZINQ_ID_EVM_IO_QUEUE, ZINQ_ID_EVM_TIMER_QUEUE,
                         ZINQ_ID_WORK_QUEUE})
        EXPECT_EQ(_zinqObjectId_Verify(fixed, ZINQ_OBJTYPE_QUEUE), ZINQ_OK) << fixed;
    EXPECT_EQ(_zinqObjectId_Verify(ZINQ_ID_PROCESS_TRANSPORT, ZINQ_OBJTYPE_TRANSPORT), ZINQ_OK);
    const char *name = nullptr;
    EXPECT_EQ(zinqDispatcher_GetName(g.worker, &name), ZINQ_OK);
    zinqQueue after = 0;
    ASSERT_EQ(zinqQueue_Create(&after), ZINQ_OK);
    // The id counter survives the close, so an id kept from before does not come to name a new
    // object until the counter wraps.
    EXPECT_GT(after, before);
    // The event manager runs again: a timer fires.
    std::atomic<int> fired{0};
    zinqEvent t = 0;
    ASSERT_EQ(zinqEvent_CreateTimer(
                  &t, ZINQ_ID_EVM_TIMER_QUEUE,
                  [](zinqEvent, zinqMsg, void *c) { (*static_cast<std::atomic<int> *>(c))++; },
                  0.001, &fired),
              ZINQ_OK);
    EXPECT_TRUE(waitUntil([&] { return fired.load() > 0; }));
    // The timer is left for the close to destroy. Since the close joins the event manager's
    // threads, no callback can touch the local counter once the test returns.
    ASSERT_EQ(zinq_Close(), ZINQ_OK);
}

TEST(Open, VersionAndInProcessDaemonVariants)
{
    EXPECT_STREQ(zinq_Version(), "8.4.5");
    // Refused here with the library closed, and again below with it open.
    EXPECT_EQ(zinq_OpenEx("/tmp"), ZINQ_IPM_ONLY);
    EXPECT_EQ(zinq_SetQZParameters(0, nullptr), ZINQ_IPM_ONLY);
    EXPECT_EQ(zinq_IsIPM(), ZINQ_FALSE);
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    EXPECT_EQ(zinq_OpenEx("/tmp"), ZINQ_IPM_ONLY);
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

// The last close joins the event manager's threads, so it is refused on them; the library
// stays open and closes from another thread.
std::atomic<int> gCloseStatus{-1};

void closeHere(zinqEvent, zinqMsg, void *)
{
    // -1 means no result yet. The event may fire again before the test destroys it, and the check
    // keeps a later callback from closing again and replacing the first status.
    if (gCloseStatus.load() == -1) gCloseStatus = zinq_Close();
}

TEST(Open, LastCloseIsRefusedOnTheEventManagerThreads)
{
    // An idle stream pair has free buffer space, so waiting for writability on one end fires
    // without any traffic.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    struct Case {
        const char *what;
        zinqQueue queue;
    };
    for (Case c : {Case{"timer thread", ZINQ_ID_EVM_TIMER_QUEUE},
                   Case{"I/O thread", ZINQ_ID_EVM_IO_QUEUE}}) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(zinq_Open(), ZINQ_OK);
        // Reset before the event exists: its callback may run before the create call returns, and
        // a status left from the previous case would make it skip the close.
        gCloseStatus = -1;
        zinqEvent ev = 0;
        if (c.queue == ZINQ_ID_EVM_TIMER_QUEUE) {
            ASSERT_EQ(zinqEvent_CreateTimer(&ev, c.queue, closeHere, 0.001, nullptr), ZINQ_OK);
        } else {
            ASSERT_EQ(zinqEvent_CreateIO(&ev, c.queue, closeHere, fds[1], ZINQ_IO_WRITE, nullptr),
                      ZINQ_OK);
        }
        EXPECT_TRUE(waitUntil([] { return gCloseStatus.load() != -1; }));
        EXPECT_EQ(gCloseStatus.load(), ZINQ_NOT_PERMITTED);
        // The refused close must not have used up the reference: the library is still open, and
        // the close from this thread below succeeds.
        EXPECT_TRUE(_zinq_IsOpen());
        EXPECT_EQ(zinqEvent_DestroyEx(ev, nullptr), ZINQ_OK);
        EXPECT_EQ(zinq_Close(), ZINQ_OK);
    }
    close(fds[0]);
    close(fds[1]);
}

// A callback still running on another thread when the last close runs: its events are
// destroyed only after it returns.
struct Slow {
    std::atomic<bool> entered{false};
    std::atomic<bool> sawClose{false};
    std::atomic<bool> eventAlive{false};
    // Plain fields, unlike the flags: the test fills them in before it sends the message that
    // starts the callback.
    zinqQueue queue = 0;
    zinqEvent event = 0;
};

void slowCallback(zinqEvent ev, zinqMsg, void *closure)
{
    auto *s = static_cast<Slow *>(closure);
    // Set before the wait, so that the test starts the close while this callback is certainly
    // still running.
    s->entered = true;
    // The close has destroyed this callback's queue, but not yet its event.
    s->sawClose = waitUntil(
        [&] { return _zinqObjectId_Verify(s->queue, ZINQ_OBJTYPE_QUEUE) == ZINQ_NOT_FOUND; });
    zinqEventType type;
    // The type itself is not used; a successful call shows that the event's id still resolves
    // after the queue's has gone.
    s->eventAlive = zinqEvent_GetType(ev, &type) == ZINQ_OK;
}

TEST(Open, EventsOutliveCallbacksRunningAtClose)
{
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    Slow s;
    ASSERT_EQ(zinqQueue_Create(&s.queue), ZINQ_OK);
    ASSERT_EQ(zinqEvent_CreateListener(&s.event, s.queue, slowCallback, ZINQ_ID_PROCESS_TRANSPORT,
                                       "S", &s),
              ZINQ_OK);
    // Gives the callback a thread of its own. Dispatched from the test's thread, it would wait for
    // a close that this same thread could not reach.
    zinqDispatcher d = 0;
    ASSERT_EQ(zinqDispatcher_CreateEx(&d, s.queue, -1), ZINQ_OK);
    sendNumbered("S", 1, 1);
    ASSERT_TRUE(waitUntil([&] { return s.entered.load(); }));
    EXPECT_EQ(zinq_Close(), ZINQ_OK); // returns once the dispatcher's thread has ended
    EXPECT_TRUE(s.sawClose.load());
    EXPECT_TRUE(s.eventAlive.load());
    // Together with eventAlive this places the event's destruction after the callback's check and
    // before the close returns.
    EXPECT_EQ(_zinqObjectId_Verify(s.event, ZINQ_OBJTYPE_EVENT), ZINQ_NOT_FOUND);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
