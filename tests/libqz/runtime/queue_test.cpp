// Queues: limit policies and their advisory, priorities and queue groups, poll queues.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libqz/runtime/queue.h"
#include "libqz/runtime/runtime_support.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::numberOf;
using zinqtest::OpenLibrary;
using zinqtest::sendNumbered;
using zinqtest::waitUntil;

constexpr const char *kLimitAdvisory = "_QZ.WARN.SYSTEM.QUEUE.LIMIT_EXCEEDED";

struct Received {
    std::vector<zinq_u32> numbers;
    std::vector<std::string> descriptions; // ADV_DESC of advisories
    std::string labels;                    // one character per callback
    int timers = 0;
};

void recordNumber(zinqEvent, zinqMsg m, void *closure)
{
    static_cast<Received *>(closure)->numbers.push_back(numberOf(m));
}

void recordAdvisory(zinqEvent, zinqMsg m, void *closure)
{
    const char *desc = nullptr;
    EXPECT_EQ(zinqMsg_GetStringEx(m, "ADV_DESC", &desc, 0), ZINQ_OK);
    static_cast<Received *>(closure)->descriptions.push_back(desc != nullptr ? desc : "");
}

void countTimer(zinqEvent, zinqMsg, void *closure) { static_cast<Received *>(closure)->timers++; }

void drain(zinqQueue q)
{
    while (zinqQueue_TimedDispatch(q, 0) == ZINQ_OK) {
    }
}

zinq_u32 countOf(zinqQueue q)
{
    zinq_u32 n = 0;
    EXPECT_EQ(zinqQueue_GetCount(q, &n), ZINQ_OK);
    return n;
}

class Queues : public OpenLibrary {
protected:
    void SetUp() override
    {
        OpenLibrary::SetUp();
        ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
        ASSERT_EQ(zinqQueue_SetName(queue, "limited"), ZINQ_OK);
        ASSERT_EQ(zinqEvent_CreateListener(&listener, queue, recordNumber,
                                           ZINQ_ID_PROCESS_TRANSPORT, "A", &got),
                  ZINQ_OK);
        // Advisories go to a queue of their own, dispatched by the test.
        ASSERT_EQ(zinqQueue_Create(&advQueue), ZINQ_OK);
        ASSERT_EQ(zinqEvent_CreateListener(&advListener, advQueue, recordAdvisory,
                                           ZINQ_ID_PROCESS_TRANSPORT, kLimitAdvisory, &adv),
                  ZINQ_OK);
    }

    zinqQueue queue = 0, advQueue = 0;
    zinqEvent listener = 0, advListener = 0;
    Received got, adv;
};

struct PolicyArgs {
    zinqQueueLimitPolicy policy;
    zinq_u32 maxEvents, discardAmount;
    zinq_status status;
};

TEST_F(Queues, LimitPolicyArgumentsMustAgree)
{
    constexpr PolicyArgs kCases[] = {
        {ZINQQUEUE_DISCARD_NEW, 10, 2, ZINQ_ARG_CONFLICT},  // NEW discards exactly the new one
        {ZINQQUEUE_DISCARD_NONE, 0, 0, ZINQ_OK},
        {ZINQQUEUE_DISCARD_NONE, 5, 0, ZINQ_ARG_CONFLICT},  // no limit takes no numbers
        {ZINQQUEUE_DISCARD_FIRST, 0, 0, ZINQ_ARG_CONFLICT}, // a discarding policy needs a limit
        {ZINQQUEUE_DISCARD_FIRST, 2, 3, ZINQ_ARG_CONFLICT}, // cannot discard more than the limit
        {ZINQQUEUE_DISCARD_LAST, 5, 0, ZINQ_OK},
        {ZINQQUEUE_DISCARD_NEW, 1, 1, ZINQ_OK},
    };
    for (const PolicyArgs &c : kCases)
        EXPECT_EQ(zinqQueue_SetLimitPolicy(queue, c.policy, c.maxEvents, c.discardAmount),
                  c.status)
            << c.policy << " " << c.maxEvents << " " << c.discardAmount;
    EXPECT_EQ(zinqQueue_SetLimitPolicy(ZINQ_ID_DEFAULT_QUEUE, ZINQQUEUE_DISCARD_LAST, 5, 1),
              ZINQ_NOT_PERMITTED);
}

struct OverflowCase {
    zinqQueueLimitPolicy policy;
    zinq_u32 maxEvents, discardAmount, sent;
    std::vector<zinq_u32> kept;
};

// Listener messages sent one by one to a queue nobody dispatches; one advisory per overflow.
TEST_F(Queues, LimitPoliciesDiscardListenerMessages)
{
    const OverflowCase kCases[] = {
        {ZINQQUEUE_DISCARD_LAST, 3, 1, 4, {1, 2, 4}},
        {ZINQQUEUE_DISCARD_FIRST, 3, 1, 4, {2, 3, 4}},
        {ZINQQUEUE_DISCARD_NEW, 3, 1, 4, {1, 2, 3}},
        {ZINQQUEUE_DISCARD_LAST, 3, 2, 5, {1, 4, 5}},
        {ZINQQUEUE_DISCARD_FIRST, 4, 2, 6, {3, 4, 5, 6}},
    };
    for (const OverflowCase &c : kCases) {
        SCOPED_TRACE(testing::Message() << c.policy << " " << c.maxEvents << "/"
                                        << c.discardAmount);
        got = {};
        adv = {};
        ASSERT_EQ(zinqQueue_SetLimitPolicy(queue, c.policy, c.maxEvents, c.discardAmount),
                  ZINQ_OK);
        sendNumbered("A", 1, c.sent);
        drain(queue);
        drain(advQueue);
        EXPECT_EQ(got.numbers, c.kept);
        EXPECT_EQ(adv.descriptions, std::vector<std::string>{"limited"});
        ASSERT_EQ(zinqQueue_SetLimitPolicy(queue, ZINQQUEUE_DISCARD_NONE, 0, 0), ZINQ_OK);
    }
}

// The bytes a queue holds, as it counts them.
zinq_u64 heldBytes(zinqQueue queue)
{
    zinq::ObjectRef<__zinqQueue> q;
    EXPECT_EQ(q.get(queue, ZINQ_OBJTYPE_QUEUE, false), ZINQ_OK);
    return q->heldBytes.load();
}

// A byte bound on a queue nobody dispatches (a dispatcher of a daemon's own that stalls): the
// queue holds at most the bound however many messages come, keeps the newest, tells once
// (advisory and log line), and counts off what is dispatched.
TEST_F(Queues, AByteBoundKeepsTheNewestWithinIt)
{
    sendNumbered("A", 1, 1);
    const zinq_u64 one = heldBytes(queue);
    ASSERT_GT(one, 0u);
    drain(queue);
    EXPECT_EQ(heldBytes(queue), 0u);
    got = {};
    ASSERT_EQ(_zinqQueue_SetByteBound(queue, 10 * one), ZINQ_OK);
    zinq_u64 most = 0;
    for (zinq_u32 n = 1; n <= 100; ++n) {
        sendNumbered("A", n, n);
        most = std::max(most, heldBytes(queue));
    }
    EXPECT_LE(most, 10 * one);
    EXPECT_EQ(countOf(queue), 10u);
    drain(queue);
    std::vector<zinq_u32> newest;
    for (zinq_u32 n = 91; n <= 100; ++n) newest.push_back(n);
    EXPECT_EQ(got.numbers, newest);
    EXPECT_EQ(heldBytes(queue), 0u);
    drain(advQueue);
    EXPECT_EQ(adv.descriptions, std::vector<std::string>{"limited"});
}

TEST_F(Queues, TimerOccurrencesAreNeverDiscarded)
{
    ASSERT_EQ(zinqQueue_SetLimitPolicy(queue, ZINQQUEUE_DISCARD_NEW, 1, 1), ZINQ_OK);
    sendNumbered("A", 1, 1);
    zinqEvent timer = 0;
    ASSERT_EQ(zinqEvent_CreateTimer(&timer, queue, countTimer, 0.0, &got), ZINQ_OK);
    // At its limit the queue still takes the timer's occurrence.
    EXPECT_TRUE(waitUntil([&] { return countOf(queue) == 2; }));
    sendNumbered("A", 2, 2); // dropped
    EXPECT_EQ(countOf(queue), 2u);

    // FIRST finds nothing it may discard but the listener messages: the queue stays above.
    ASSERT_EQ(zinqQueue_SetLimitPolicy(queue, ZINQQUEUE_DISCARD_FIRST, 1, 1), ZINQ_OK);
    EXPECT_EQ(countOf(queue), 1u); // one pass took message 1
    sendNumbered("A", 3, 4);
    EXPECT_EQ(countOf(queue), 2u); // the timer occurrence and message 4

    ASSERT_EQ(zinqEvent_DestroyEx(timer, nullptr), ZINQ_OK);
    drain(queue);
    EXPECT_EQ(got.numbers, std::vector<zinq_u32>{4});
    EXPECT_EQ(got.timers, 0); // its occurrence went with the destroyed timer
    drain(advQueue);
    EXPECT_EQ(adv.descriptions.size(), 4u);
}

// The advisory of a full queue that reaches a listener on that same queue takes the place of
// one more discarded message: the queue stays within one of its limit, and the policy reads
// back exactly as the application set it, so that setting it again is accepted.
TEST_F(Queues, OwnAdvisoryTakesThePlaceOfADiscardedMessage)
{
    zinqEvent own = 0;
    Received ownAdv;
    ASSERT_EQ(zinqEvent_CreateListener(&own, queue, recordAdvisory, ZINQ_ID_PROCESS_TRANSPORT,
                                       kLimitAdvisory, &ownAdv),
              ZINQ_OK);
    sendNumbered("A", 1, 4);
    // One pass only: the queue stays above its new limit.
    ASSERT_EQ(zinqQueue_SetLimitPolicy(queue, ZINQQUEUE_DISCARD_FIRST, 2, 1), ZINQ_OK);
    EXPECT_EQ(countOf(queue), 3u);
    sendNumbered("A", 5, 5);
    EXPECT_EQ(countOf(queue), 3u); // 4, the advisory, 5
    sendNumbered("A", 6, 8);
    EXPECT_EQ(countOf(queue), 3u);
    zinqQueueLimitPolicy policy;
    zinq_u32 maxEvents = 0, discardAmount = 0;
    ASSERT_EQ(zinqQueue_GetLimitPolicy(queue, &policy, &maxEvents, &discardAmount), ZINQ_OK);
    EXPECT_EQ(policy, ZINQQUEUE_DISCARD_FIRST);
    EXPECT_EQ(maxEvents, 2u);
    EXPECT_EQ(discardAmount, 1u);
    drain(queue);
    EXPECT_EQ(got.numbers, (std::vector<zinq_u32>{7, 8}));
    EXPECT_EQ(ownAdv.descriptions, std::vector<std::string>{"limited"});

    // A limit of one: what the queue reports is what it accepts.
    ASSERT_EQ(zinqQueue_SetLimitPolicy(queue, ZINQQUEUE_DISCARD_LAST, 1, 1), ZINQ_OK);
    sendNumbered("A", 9, 11);
    ASSERT_EQ(zinqQueue_GetLimitPolicy(queue, &policy, &maxEvents, &discardAmount), ZINQ_OK);
    EXPECT_EQ(discardAmount, 1u);
    EXPECT_EQ(zinqQueue_SetLimitPolicy(queue, policy, maxEvents, discardAmount), ZINQ_OK);
}

void label(zinqEvent, zinqMsg, void *closure)
{
    auto *l = static_cast<std::pair<Received *, char> *>(closure);
    l->first->labels += l->second;
}

class Groups : public OpenLibrary {
protected:
    // A queue with a listener on its own subject; its callbacks write `name`.
    zinqQueue addQueue(char name)
    {
        zinqQueue q = 0;
        EXPECT_EQ(zinqQueue_Create(&q), ZINQ_OK);
        auto *closure = new std::pair<Received *, char>(&got, name);
        closures.emplace_back(closure);
        zinqEvent ev = 0;
        std::string subject(1, name);
        EXPECT_EQ(zinqEvent_CreateListener(&ev, q, label, ZINQ_ID_PROCESS_TRANSPORT,
                                           subject.c_str(), closure),
                  ZINQ_OK);
        return q;
    }
    std::string serve(zinqQueueGroup g, int times)
    {
        got.labels.clear();
        for (int i = 0; i < times; ++i) EXPECT_EQ(zinqQueueGroup_TimedDispatch(g, 0), ZINQ_OK);
        return got.labels;
    }

    Received got;
    std::vector<std::unique_ptr<std::pair<Received *, char>>> closures;
};

TEST_F(Groups, HigherPriorityFirstEqualPrioritiesTakeTurns)
{
    zinqQueueGroup g = 0;
    ASSERT_EQ(zinqQueueGroup_Create(&g), ZINQ_OK);
    zinqQueue a = addQueue('A'), b = addQueue('B'), c = addQueue('C');
    ASSERT_EQ(zinqQueue_SetPriority(a, 2), ZINQ_OK);
    for (zinqQueue q : {b, c, a}) ASSERT_EQ(zinqQueueGroup_Add(g, q), ZINQ_OK);
    sendNumbered("A", 1, 2);
    sendNumbered("B", 1, 2);
    sendNumbered("C", 1, 2);
    EXPECT_EQ(serve(g, 6), "AABCBC");
    EXPECT_EQ(zinqQueueGroup_TimedDispatch(g, 0), ZINQ_TIMEOUT);
}

TEST_F(Groups, ChangedPriorityReordersTheGroup)
{
    zinqQueueGroup g = 0;
    ASSERT_EQ(zinqQueueGroup_Create(&g), ZINQ_OK);
    zinqQueue a = addQueue('A'), b = addQueue('B');
    for (zinqQueue q : {a, b}) {
        ASSERT_EQ(zinqQueue_SetPriority(q, 5), ZINQ_OK);
        ASSERT_EQ(zinqQueueGroup_Add(g, q), ZINQ_OK);
    }
    ASSERT_EQ(zinqQueue_SetPriority(b, 5), ZINQ_OK); // no change, no re-sort
    sendNumbered("A", 1, 1);
    sendNumbered("B", 1, 1);
    EXPECT_EQ(serve(g, 2), "AB");

    ASSERT_EQ(zinqQueue_SetPriority(a, 6), ZINQ_OK);
    ASSERT_EQ(zinqQueue_SetPriority(a, 5), ZINQ_OK); // re-inserted behind its equals
    sendNumbered("A", 1, 1);
    sendNumbered("B", 1, 1);
    EXPECT_EQ(serve(g, 2), "BA");
}

TEST_F(Groups, RemovingAQueueNotInTheGroup)
{
    zinqQueueGroup g = 0, other = 0;
    ASSERT_EQ(zinqQueueGroup_Create(&g), ZINQ_OK);
    ASSERT_EQ(zinqQueueGroup_Create(&other), ZINQ_OK);
    zinqQueue a = addQueue('A');
    ASSERT_EQ(zinqQueue_AddGroup(a, g), ZINQ_OK); // the queue names the group, not vice versa
    EXPECT_EQ(zinqQueueGroup_Remove(g, a), ZINQ_INVALID_QUEUE);
    EXPECT_EQ(zinqQueue_RemoveGroup(a, g), ZINQ_INVALID_QUEUE_GROUP); // gone from the queue too

    // A destroyed group leaves the ids in its queues' lists; posting skips it.
    ASSERT_EQ(zinqQueueGroup_Add(other, a), ZINQ_OK);
    ASSERT_EQ(zinqQueueGroup_Destroy(other), ZINQ_OK);
    EXPECT_EQ(zinqQueueGroup_Destroy(other), ZINQ_INVALID_QUEUE_GROUP);
    sendNumbered("A", 1, 1);
    EXPECT_EQ(countOf(a), 1u);
}

TEST_F(Groups, PollQueuesHandOutMessages)
{
    zinqQueue q = 0;
    ASSERT_EQ(_zinqPollQueue_Create(&q), ZINQ_OK);
    zinqEvent ev = 0;
    ASSERT_EQ(_zinqPollEvent_CreateListener(&ev, q, ZINQ_ID_PROCESS_TRANSPORT, "P"), ZINQ_OK);
    EXPECT_EQ(zinqQueue_SetHook(q, nullptr, nullptr), ZINQ_NOT_PERMITTED);
    zinqMsg one = nullptr;
    EXPECT_EQ(_zinqPollQueue_GetOneMessage(q, &one, 0), ZINQ_TIMEOUT);

    sendNumbered("P", 1, 3);
    ASSERT_EQ(_zinqPollQueue_GetOneMessage(q, &one, 0), ZINQ_OK);
    EXPECT_EQ(numberOf(one), 1u);
    EXPECT_EQ(zinqMsg_Destroy(one), ZINQ_OK); // the caller owns it
    zinqMsg many[8] = {};
    zinq_u32 count = 0;
    ASSERT_EQ(_zinqPollQueue_GetNMessages(q, many, 8, &count, 0), ZINQ_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(numberOf(many[0]), 2u);
    EXPECT_EQ(numberOf(many[1]), 3u);
    for (zinq_u32 i = 0; i < count; ++i) EXPECT_EQ(zinqMsg_Destroy(many[i]), ZINQ_OK);
    EXPECT_EQ(zinqQueue_TimedDispatch(q, 0), ZINQ_TIMEOUT);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
