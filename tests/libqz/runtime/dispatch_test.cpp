// Dispatch: vector batches, callbacks that destroy their own event, queue or dispatcher, and
// dispatcher threads with their exit advisory.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libqz/runtime/dispatch.h"
#include "libqz/runtime/runtime_support.h"
#include "zinq/dispatcher.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::numberOf;
using zinqtest::OpenLibrary;
using zinqtest::sendNumbered;
using zinqtest::waitUntil;

// Sends numbered messages to listeners and checks which callbacks ran, in what order and on which
// thread. In the Dispatch tests the test thread dispatches the queue itself, often by emptying it
// with zero waits until a dispatch returns something other than ZINQ_OK. In the Dispatchers tests
// library threads serve that queue, while the test thread pumps a second queue for their exit
// advisories. Several callbacks report through globals, which a test must point at its own record
// or fill before it sends.
void drain(zinqQueue q)
{
    while (zinqQueue_TimedDispatch(q, 0) == ZINQ_OK) {
    }
}

// Vector batches as the callback saw them: each batch's (event, number) pairs.
struct Batches {
    std::vector<std::vector<std::pair<zinqEvent, zinq_u32>>> calls;
};
// A vector callback takes no closure, so the running fixture's record is reached through this
// pointer; SetUp() sets it anew for each test.
Batches *gBatches;

void recordBatch(zinqMsg messages[], zinq_u32 count)
{
    std::vector<std::pair<zinqEvent, zinq_u32>> call;
    for (zinq_u32 i = 0; i < count; ++i) {
        zinq_u32 ev = 0;
        EXPECT_EQ(zinqMsg_GetEvent(messages[i], &ev), ZINQ_OK);
        // The event is read from each message and not once per call, since a batch can mix the
        // messages of several listeners.
        call.emplace_back(ev, numberOf(messages[i]));
    }
    gBatches->calls.push_back(call);
}

class Dispatch : public OpenLibrary {
protected:
    void SetUp() override
    {
        OpenLibrary::SetUp();
        ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
        gBatches = &batches;
    }
    zinqQueue queue = 0;
    Batches batches;
};

// 300 messages split as 128 + 128 + 44, so draining takes three callback calls.
TEST_F(Dispatch, VectorBatchesHoldAtMost128Messages)
{
    zinqEvent ev = 0;
    ASSERT_EQ(zinqEvent_CreateVectorListener(&ev, queue, recordBatch, ZINQ_ID_PROCESS_TRANSPORT,
                                             "V", nullptr),
              ZINQ_OK);
    sendNumbered("V", 1, 300);
    drain(queue);
    ASSERT_EQ(batches.calls.size(), 3u);
    EXPECT_EQ(batches.calls[0].size(), 128u);
    EXPECT_EQ(batches.calls[1].size(), 128u);
    EXPECT_EQ(batches.calls[2].size(), 44u);
    // The counter runs on across the batch borders: the second batch must start at 129 and the
    // third at 257.
    zinq_u32 expected = 1; // in the order sent
    for (const auto &call : batches.calls)
        for (const auto &[event, n] : call) EXPECT_EQ(n, expected++);
}

// Listeners of one group share batches in multi mode; one-event mode keeps them apart.
TEST_F(Dispatch, GroupVectorListenersShareBatches)
{
    // Both listeners pass this variable's address, which is what makes them one group; its value
    // plays no part here.
    static int group;
    zinqEvent e1 = 0, e2 = 0;
    for (auto [ev, subject] : {std::pair{&e1, "G.1"}, std::pair{&e2, "G.2"}})
        ASSERT_EQ(zinqEvent_CreateGroupVectorListener(ev, queue, recordBatch,
                                                      ZINQ_ID_PROCESS_TRANSPORT, subject, nullptr,
                                                      &group),
                  ZINQ_OK);
    auto sendInterleaved = [] {
        sendNumbered("G.1", 1, 1);
        sendNumbered("G.2", 2, 2);
        sendNumbered("G.1", 3, 3);
    };
    sendInterleaved();
    // A single dispatch must hand over all three messages, still in the order sent although they
    // belong to two events.
    ASSERT_EQ(zinqQueue_TimedDispatch(queue, 0), ZINQ_OK);
    ASSERT_EQ(batches.calls.size(), 1u);
    using Batch = std::vector<std::pair<zinqEvent, zinq_u32>>;
    EXPECT_EQ(batches.calls[0], (Batch{{e1, 1}, {e2, 2}, {e1, 3}}));

    // Cleared so that calls[0] below is the batch of the second round.
    batches.calls.clear();
    sendInterleaved();
    ASSERT_EQ(zinqQueue_TimedDispatchOneEvent(queue, 0), ZINQ_OK);
    ASSERT_EQ(batches.calls.size(), 1u);
    // The batch ends at the first message of another event. Message 3 also belongs to e1, but it
    // is not pulled forward past message 2.
    EXPECT_EQ(batches.calls[0], (Batch{{e1, 1}}));
    // Messages 2 and 3 are still queued; they are taken out while the record they are written to
    // exists.
    drain(queue);
}

// What a callback that destroys its own object sees, in order.
struct Trace {
    std::mutex lock;
    std::vector<std::string> steps;
    std::thread::id completionThread;
    void add(const std::string &s)
    {
        std::lock_guard<std::mutex> g(lock);
        steps.push_back(s);
    }
};
Trace *gTrace;

void eventDone(zinqEvent, void *)
{
    // Kept so that the test can tell whether the completion ran on the dispatching thread.
    gTrace->completionThread = std::this_thread::get_id();
    gTrace->add("completion");
}

// The event's id is invalid as soon as the first destroy returns, even though its callback is
// still running, so a second destroy is refused.
void destroyOwnEvent(zinqEvent ev, zinqMsg, void *)
{
    gTrace->add("callback");
    EXPECT_EQ(zinqEvent_DestroyEx(ev, eventDone), ZINQ_OK);
    gTrace->add("destroyed");
    EXPECT_EQ(zinqEvent_DestroyEx(ev, eventDone), ZINQ_INVALID_EVENT);
}

TEST_F(Dispatch, CallbackDestroysItsOwnEvent)
{
    Trace trace;
    gTrace = &trace;
    zinqEvent ev = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&ev, queue, destroyOwnEvent, ZINQ_ID_PROCESS_TRANSPORT, "E",
                                       nullptr),
              ZINQ_OK);
    sendNumbered("E", 1, 2); // the second is queued before the destroy and never delivered
    drain(queue);
    // "completion" comes after "destroyed", so it waited for the callback to return. A single
    // "callback" entry shows that the second message was not delivered.
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"callback", "destroyed", "completion"}));
    EXPECT_EQ(trace.completionThread, std::this_thread::get_id());
    // Starts at 1 so that the 0 expected below has to come from the call.
    zinq_u32 n = 1;
    EXPECT_EQ(zinqQueue_GetCount(queue, &n), ZINQ_OK);
    EXPECT_EQ(n, 0u);
}

void queueDone(zinqQueue, void *) { gTrace->add("completion"); }

// The queue is found by way of the message: its event first, then the queue of that event. This
// has to happen before the destroy.
void destroyOwnQueue(zinqEvent, zinqMsg m, void *)
{
    zinq_u32 ev = 0;
    zinqMsg_GetEvent(m, &ev);
    zinqQueue q = 0;
    zinqEvent_GetQueue(ev, &q);
    gTrace->add("callback");
    EXPECT_EQ(zinqQueue_DestroyEx(q, queueDone, nullptr), ZINQ_OK);
    gTrace->add("destroyed");
}

TEST_F(Dispatch, CallbackDestroysItsOwnQueue)
{
    Trace trace;
    gTrace = &trace;
    zinqEvent ev = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&ev, queue, destroyOwnQueue, ZINQ_ID_PROCESS_TRANSPORT, "Q",
                                       nullptr),
              ZINQ_OK);
    sendNumbered("Q", 1, 2);
    // One dispatch covers the callback, the destroy and the completion; the next one finds the id
    // gone, although a second message had been sent.
    EXPECT_EQ(zinqQueue_TimedDispatch(queue, 0), ZINQ_OK);
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"callback", "destroyed", "completion"}));
    EXPECT_EQ(zinqQueue_TimedDispatch(queue, 0), ZINQ_INVALID_QUEUE);
}

// An empty queue gives ZINQ_TIMEOUT both for a poll and for a short wait; an unknown id is told
// apart from that by its own status.
TEST_F(Dispatch, WaitsAsAsked)
{
    EXPECT_EQ(zinqQueue_TimedDispatch(queue, 0), ZINQ_TIMEOUT);
    EXPECT_EQ(zinqQueue_TimedDispatch(queue, 0.01), ZINQ_TIMEOUT);
    EXPECT_EQ(zinqQueue_TimedDispatch(12345, 0), ZINQ_INVALID_QUEUE);
}

// Exit advisories of dispatcher threads, as a listener of the process receives them.
struct Exits {
    std::mutex lock;
    std::vector<std::pair<std::string, zinq_u32>> seen; // subject, status
};

// Checks that the description is the library's text for the status, then stores the subject as a
// string of its own, so that the entry does not depend on the message.
void recordExit(zinqEvent, zinqMsg m, void *closure)
{
    auto *exits = static_cast<Exits *>(closure);
    const char *subject = nullptr;
    zinq_u32 status = 0;
    const char *description = nullptr;
    EXPECT_EQ(zinqMsg_GetSendSubject(m, &subject), ZINQ_OK);
    EXPECT_EQ(zinqMsg_GetU32Ex(m, "status", &status, 0), ZINQ_OK);
    EXPECT_EQ(zinqMsg_GetStringEx(m, "description", &description, 0), ZINQ_OK);
    EXPECT_STREQ(description, zinqStatus_GetText(static_cast<zinq_status>(status)));
    std::lock_guard<std::mutex> g(exits->lock);
    exits->seen.emplace_back(subject != nullptr ? subject : "", status);
}

// Exit advisories get a queue of their own, so the dispatchers under test, which serve the other
// queue, cannot consume them. The listener exists before a test creates a dispatcher, so no exit
// is missed. The trailing > stands for the dispatcher's name.
class Dispatchers : public Dispatch {
protected:
    void SetUp() override
    {
        Dispatch::SetUp();
        ASSERT_EQ(zinqQueue_Create(&exitQueue), ZINQ_OK);
        ASSERT_EQ(zinqEvent_CreateListener(&exitListener, exitQueue, recordExit,
                                           ZINQ_ID_PROCESS_TRANSPORT,
                                           "_QZ.INFO.SYSTEM.DISPATCHER.THREAD_EXITED.>", &exits),
                  ZINQ_OK);
    }
    // Dispatches the exit queue until an advisory arrived.
    std::pair<std::string, zinq_u32> nextExit()
    {
        // The lock is taken only after the dispatch has returned: recordExit() locks the same
        // mutex from within that dispatch, and holding it here would deadlock.
        EXPECT_TRUE(waitUntil([&] {
            zinqQueue_TimedDispatch(exitQueue, 0.01);
            std::lock_guard<std::mutex> g(exits.lock);
            return !exits.seen.empty();
        }));
        std::lock_guard<std::mutex> g(exits.lock);
        // If no advisory came, an empty subject and status 0 are returned, and the caller's
        // comparison fails without touching an empty vector.
        if (exits.seen.empty()) return {};
        auto first = exits.seen.front();
        exits.seen.erase(exits.seen.begin());
        return first;
    }
    zinqQueue exitQueue = 0;
    zinqEvent exitListener = 0;
    Exits exits;
};

TEST_F(Dispatchers, FiniteTimeoutEndsTheThread)
{
    zinqDispatcher d = 0;
    // Nothing is sent to the queue, so the 0.05 s wait runs out and the thread ends by itself with
    // ZINQ_TIMEOUT.
    ASSERT_EQ(zinqDispatcher_CreateEx(&d, queue, 0.05), ZINQ_OK);
    ASSERT_EQ(zinqDispatcher_SetName(d, "idle"), ZINQ_OK);
    EXPECT_EQ(zinqDispatcher_Join(d), ZINQ_OK);
    auto exit = nextExit();
    // The name is read as the thread ends; it may have been set too late.
    EXPECT_TRUE(exit.first == "_QZ.INFO.SYSTEM.DISPATCHER.THREAD_EXITED.idle" ||
                exit.first == "_QZ.INFO.SYSTEM.DISPATCHER.THREAD_EXITED.dispatcher")
        << exit.first;
    EXPECT_EQ(exit.second, static_cast<zinq_u32>(ZINQ_TIMEOUT));
    // Joined already: destroying it joins nothing twice.
    EXPECT_EQ(zinqDispatcher_Join(d), ZINQ_OK);
    EXPECT_EQ(zinqDispatcher_Destroy(d), ZINQ_OK);
    EXPECT_EQ(zinqDispatcher_Destroy(d), ZINQ_INVALID_DISPATCHER);
}

// Threads waiting on the queue, as the queue counts them.
zinq_u32 waitingOn(zinqQueue id)
{
    zinq::ObjectRef<__zinqQueue> q;
    // A queue that cannot be found counts as nobody waiting, so a caller that polls for 1 just
    // goes on polling.
    if (q.get(id, ZINQ_OBJTYPE_QUEUE, true) != ZINQ_OK) return 0;
    return q->waiting;
}

TEST_F(Dispatchers, DestroyWakesAWaitingThread)
{
    zinqDispatcher d = 0;
    ASSERT_EQ(zinqDispatcher_CreateEx(&d, queue, -1), ZINQ_OK);
    // Without this wait the destroy could come before the thread has blocked, and the wake-up
    // would not be exercised.
    ASSERT_TRUE(waitUntil([&] { return waitingOn(queue) == 1; }));
    const char *name = nullptr;
    ASSERT_EQ(zinqDispatcher_GetName(d, &name), ZINQ_OK);
    EXPECT_STREQ(name, "dispatcher");
    EXPECT_EQ(zinqDispatcher_Destroy(d), ZINQ_OK); // returns once the thread has ended
    auto exit = nextExit();
    EXPECT_EQ(exit.first, "_QZ.INFO.SYSTEM.DISPATCHER.THREAD_EXITED.dispatcher");
    // The status tells why a thread ended: its dispatcher was destroyed here, whereas a destroyed
    // queue gives ZINQ_INVALID_QUEUE and an idle timeout ZINQ_TIMEOUT.
    EXPECT_EQ(exit.second, static_cast<zinq_u32>(ZINQ_INVALID_DISPATCHER));
}

TEST_F(Dispatchers, DestroyedQueueEndsItsDispatcher)
{
    zinqDispatcher d = 0;
    ASSERT_EQ(zinqDispatcher_CreateEx(&d, queue, -1), ZINQ_OK);
    ASSERT_EQ(zinqQueue_DestroyEx(queue, nullptr, nullptr), ZINQ_OK);
    EXPECT_EQ(nextExit().second, static_cast<zinq_u32>(ZINQ_INVALID_QUEUE));
    // The thread has ended, but the dispatcher object outlives the queue and still has to be
    // destroyed.
    EXPECT_EQ(zinqDispatcher_Destroy(d), ZINQ_OK);
}

// Written by the test thread and read by the dispatcher's thread.
std::atomic<zinqDispatcher> gSelf{0};
// Goes the other way, from callback to test; -1 means that the callback has not stored a result
// yet.
std::atomic<int> gDestroyResult{-1};

void destroyOwnDispatcher(zinqEvent, zinqMsg, void *)
{
    gDestroyResult = zinqDispatcher_Destroy(gSelf.load());
}

// A dispatcher destroyed from its own callback is detached; its thread ends after the callback.
TEST_F(Dispatchers, CallbackDestroysItsOwnDispatcher)
{
    zinqEvent ev = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&ev, queue, destroyOwnDispatcher, ZINQ_ID_PROCESS_TRANSPORT,
                                       "D", nullptr),
              ZINQ_OK);
    zinqDispatcher d = 0;
    ASSERT_EQ(zinqDispatcher_CreateEx(&d, queue, -1), ZINQ_OK);
    // Has to be set before the message is sent, because the callback reads it to find its
    // dispatcher.
    gSelf = d;
    sendNumbered("D", 1, 1);
    // Waiting for the exit comes first: the thread ends after its callback, so the result read
    // below has been stored by then.
    EXPECT_EQ(nextExit().second, static_cast<zinq_u32>(ZINQ_INVALID_DISPATCHER));
    EXPECT_EQ(gDestroyResult.load(), ZINQ_OK);
    EXPECT_EQ(zinqDispatcher_Join(d), ZINQ_INVALID_DISPATCHER);
}

// Several threads dispatching one queue: each message exactly once.
std::atomic<int> gHits[1000];

// The message number is the index, so numbers must stay within 0 to 999.
void hit(zinqEvent, zinqMsg m, void *) { gHits[numberOf(m)]++; }

TEST_F(Dispatchers, EveryMessageDispatchedOnce)
{
    // The counters are global and would keep the hits of an earlier run in the same process.
    for (auto &h : gHits) h = 0;
    zinqEvent ev = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&ev, queue, hit, ZINQ_ID_PROCESS_TRANSPORT, "M", nullptr),
              ZINQ_OK);
    zinqDispatcher ds[4] = {};
    for (auto &d : ds) ASSERT_EQ(zinqDispatcher_CreateEx(&d, queue, -1), ZINQ_OK);
    // Both ends are included: 0 to 999 makes 1000 messages, one for each counter.
    sendNumbered("M", 0, 999);
    EXPECT_TRUE(waitUntil([] {
        for (auto &h : gHits)
            if (h.load() == 0) return false;
        return true;
    }));
    // The threads are ended before the exact count, so no late second delivery can slip in after
    // it. The wait above only proves at least one hit each.
    for (auto &d : ds) EXPECT_EQ(zinqDispatcher_Destroy(d), ZINQ_OK);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(gHits[i].load(), 1) << i;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
