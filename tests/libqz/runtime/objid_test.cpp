// The id registry: fixed and dynamic ids, lookups by type, removal while holders keep the
// record, and the sequence once it wraps.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libqz/runtime/objid.h"
#include "libqz/runtime/open.h"
#include "libqz/runtime/runtime_support.h"
#include "support/child.h"
#include "zinq/dispatcher.h"
#include "zinq/queue.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::OpenLibrary;

// Two add-on type codes that share the "other" table.
constexpr zinq_u32 kTypeA = 100;
constexpr zinq_u32 kTypeB = 101;

struct TestObject {
    _zinqObjectIdRec obj;
    int *freed; // counts calls of the free callback
};

void freeTestObject(void *object)
{
    auto *o = static_cast<TestObject *>(object);
    ++*o->freed;
    free(o);
}

TestObject *makeObject(zinq_u32 type, int *freed)
{
    auto *o = static_cast<TestObject *>(malloc(sizeof(TestObject)));
    EXPECT_EQ(_zinqObjectId_CreateInBuffer(o, sizeof *o, type, freeTestObject), ZINQ_OK);
    o->freed = freed;
    return o;
}

using ObjectIds = OpenLibrary;

TEST_F(ObjectIds, FixedIdsNameTheLibrarysOwnObjects)
{
    for (zinqId q : {ZINQ_ID_DEFAULT_QUEUE, ZINQ_ID_EVM_IO_QUEUE, ZINQ_ID_EVM_TIMER_QUEUE,
                     ZINQ_ID_WORK_QUEUE})
        EXPECT_EQ(_zinqObjectId_Verify(q, ZINQ_OBJTYPE_QUEUE), ZINQ_OK) << q;
    EXPECT_EQ(_zinqObjectId_Verify(ZINQ_ID_PROCESS_TRANSPORT, ZINQ_OBJTYPE_TRANSPORT), ZINQ_OK);
    // A fixed id is unique only within its type.
    EXPECT_EQ(_zinqObjectId_Verify(ZINQ_ID_PROCESS_TRANSPORT, ZINQ_OBJTYPE_QUEUE), ZINQ_NOT_FOUND);
    EXPECT_EQ(_zinqObjectId_Verify(ZINQ_ID_DEFAULT_QUEUE, ZINQ_OBJTYPE_EVENT), ZINQ_NOT_FOUND);

    int freed = 0;
    TestObject *o = makeObject(ZINQ_OBJTYPE_QUEUE, &freed);
    EXPECT_EQ(_zinqObjectId_SetPrivileged(o, 1001), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqObjectId_SetPrivileged(o, ZINQ_ID_WORK_QUEUE), ZINQ_NOT_PERMITTED);
    _zinqObjectId_ReleaseEx(o, ZINQ_FALSE);
    EXPECT_EQ(freed, 1);

    // The same number may name a queue and an object of another type.
    o = makeObject(kTypeA, &freed);
    ASSERT_EQ(_zinqObjectId_SetPrivileged(o, ZINQ_ID_WORK_QUEUE), ZINQ_OK);
    EXPECT_EQ(_zinqObjectId_Verify(ZINQ_ID_WORK_QUEUE, kTypeA), ZINQ_OK);
    EXPECT_EQ(_zinqObjectId_Verify(ZINQ_ID_WORK_QUEUE, ZINQ_OBJTYPE_QUEUE), ZINQ_OK);
    _zinqObjectId_RemoveObject(o);
    _zinqObjectId_ReleaseEx(o, ZINQ_FALSE);
    EXPECT_EQ(freed, 2);
}

// In a fresh process the first dynamic ids go to the library's own objects as it opens: the
// I/O thread's wake-up event (1001), then the worker dispatcher (1002).
TEST(ObjectIdsFresh, DynamicIdsStartAt1001)
{
    ZINQ_CHILD_ONLY();
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    EXPECT_EQ(_zinqObjectId_Verify(1001, ZINQ_OBJTYPE_EVENT), ZINQ_OK);
    EXPECT_EQ(__libzinqGlobal__.worker, 1002u);
    zinqQueue q1 = 0, q2 = 0;
    ASSERT_EQ(zinqQueue_Create(&q1), ZINQ_OK);
    ASSERT_EQ(zinqQueue_Create(&q2), ZINQ_OK);
    EXPECT_GT(q1, 1001u);
    EXPECT_EQ(q2, q1 + 1);
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

TEST(ObjectIdsFreshRun, DynamicIdsStartAt1001)
{
    zinqtest::TempDir dir;
    zinqtest::ChildResult r = zinqtest::runChildTest("ObjectIdsFresh.DynamicIdsStartAt1001", dir);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST_F(ObjectIds, LookupsCheckTheType)
{
    int freed = 0;
    TestObject *a = makeObject(kTypeA, &freed);
    zinqId id = 0;
    ASSERT_EQ(_zinqObjectId_Set(a, &id), ZINQ_OK);
    EXPECT_GT(id, ZINQ_ID_PRIVILEGED_MAX);
    void *found = nullptr;
    // Both codes live in the same table: the other code is a type mismatch, not an absence.
    EXPECT_EQ(_zinqObjectId_GetEx(id, kTypeB, &found, ZINQ_FALSE, ZINQ_FALSE), ZINQ_INVALID_TYPE);
    EXPECT_EQ(_zinqObjectId_Verify(id, kTypeB), ZINQ_INVALID_TYPE);
    // A type with a table of its own does not hold it at all.
    EXPECT_EQ(_zinqObjectId_GetEx(id, ZINQ_OBJTYPE_EVENT, &found, ZINQ_FALSE, ZINQ_FALSE),
              ZINQ_NOT_FOUND);
    ASSERT_EQ(_zinqObjectId_GetEx(id, kTypeA, &found, ZINQ_TRUE, ZINQ_FALSE), ZINQ_OK);
    EXPECT_EQ(found, a);
    _zinqObjectId_ReleaseEx(found, ZINQ_TRUE);

    ASSERT_EQ(_zinqObjectId_GetEx(id, kTypeA, &found, ZINQ_TRUE, ZINQ_TRUE), ZINQ_OK);
    _zinqObjectId_ReleaseEx(found, ZINQ_TRUE);
    EXPECT_EQ(freed, 1);
}

TEST_F(ObjectIds, RemovedIdStopsResolvingWhileHoldersKeepTheRecord)
{
    int freed = 0;
    TestObject *o = makeObject(kTypeA, &freed);
    zinqId id = 0;
    ASSERT_EQ(_zinqObjectId_Set(o, &id), ZINQ_OK);

    void *holder = nullptr; // another thread's lookup, still in use
    ASSERT_EQ(_zinqObjectId_GetEx(id, kTypeA, &holder, ZINQ_FALSE, ZINQ_FALSE), ZINQ_OK);

    void *destroyer = nullptr;
    ASSERT_EQ(_zinqObjectId_GetEx(id, kTypeA, &destroyer, ZINQ_TRUE, ZINQ_TRUE), ZINQ_OK);
    // From now on the id is gone for everybody, the holder included.
    void *again = nullptr;
    EXPECT_EQ(_zinqObjectId_GetEx(id, kTypeA, &again, ZINQ_FALSE, ZINQ_FALSE), ZINQ_NOT_FOUND);
    EXPECT_EQ(_zinqObjectId_GetEx(id, kTypeA, &again, ZINQ_TRUE, ZINQ_TRUE), ZINQ_NOT_FOUND);
    EXPECT_TRUE(_zinqObjectId_IsInvalid(holder));
    _zinqObjectId_ReleaseEx(destroyer, ZINQ_TRUE);

    EXPECT_EQ(freed, 0);
    EXPECT_EQ(static_cast<TestObject *>(holder)->freed, &freed); // still readable
    _zinqObjectId_ReleaseEx(holder, ZINQ_FALSE);
    EXPECT_EQ(freed, 1);

    // The next id is above the removed one: ids are not given again before the counter wraps.
    TestObject *next = makeObject(kTypeA, &freed);
    zinqId nextId = 0;
    ASSERT_EQ(_zinqObjectId_Set(next, &nextId), ZINQ_OK);
    EXPECT_GT(nextId, id);
    _zinqObjectId_RemoveObject(next);
    _zinqObjectId_ReleaseEx(next, ZINQ_FALSE);
    EXPECT_EQ(freed, 2);
}

// Look-ups take no lock: they race the removal and the last release of the objects they find,
// and the table's growth. Threads look up ids that others keep replacing; what a look-up
// returns must be live until released (the sanitizers see a read of freed memory or a race),
// and an id removed before a look-up starts is never found.
TEST_F(ObjectIds, LookupsRaceRemovalAndTheLastRelease)
{
    struct Live {
        _zinqObjectIdRec obj;
        std::atomic<int> alive;
    };
    constexpr int kSlots = 8;
    constexpr int kRounds = 3000;
    std::atomic<zinqId> ids[kSlots];
    std::atomic<int> failures{0};
    auto make = [](zinqId *id) {
        auto *o = static_cast<Live *>(malloc(sizeof(Live)));
        if (_zinqObjectId_CreateInBuffer(o, sizeof *o, kTypeA, [](void *object) {
                static_cast<Live *>(object)->alive.store(0);
                free(object);
            }) != ZINQ_OK)
            return false;
        o->alive.store(1);
        return _zinqObjectId_Set(o, id) == ZINQ_OK;
    };
    for (auto &slot : ids) {
        zinqId id = 0;
        ASSERT_TRUE(make(&id));
        slot.store(id);
    }
    std::atomic<bool> stop{false};
    auto lookers = [&] {
        for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
            void *found = nullptr;
            if (_zinqObjectId_GetEx(ids[i % kSlots].load(), kTypeA, &found, ZINQ_FALSE,
                                    ZINQ_FALSE) != ZINQ_OK)
                continue;
            if (static_cast<Live *>(found)->alive.load() != 1) failures++;
            _zinqObjectId_ReleaseEx(found, ZINQ_FALSE);
        }
    };
    // Replaces the objects, half by removal through a look-up and half by RemoveObject, and
    // makes and drops others on the way so that the table's slots are rebuilt now and then.
    auto churn = [&](int seed) {
        for (int round = 0; round < kRounds; ++round) {
            const int at = (round * 7 + seed) % kSlots;
            zinqId fresh = 0;
            if (!make(&fresh)) {
                failures++;
                return;
            }
            const zinqId old = ids[at].exchange(fresh);
            void *o = nullptr;
            if (round % 2 == 0) {
                if (_zinqObjectId_GetEx(old, kTypeA, &o, ZINQ_TRUE, ZINQ_TRUE) != ZINQ_OK) {
                    failures++;
                    continue;
                }
                _zinqObjectId_ReleaseEx(o, ZINQ_TRUE);
            } else {
                if (_zinqObjectId_GetEx(old, kTypeA, &o, ZINQ_FALSE, ZINQ_FALSE) != ZINQ_OK ||
                    _zinqObjectId_RemoveObject(o) != ZINQ_OK) {
                    failures++;
                    continue;
                }
                _zinqObjectId_ReleaseEx(o, ZINQ_FALSE); // the look-up's reference
                _zinqObjectId_ReleaseEx(o, ZINQ_FALSE); // the table's
            }
            void *again = nullptr;
            if (_zinqObjectId_GetEx(old, kTypeA, &again, ZINQ_FALSE, ZINQ_FALSE) != ZINQ_NOT_FOUND)
                failures++;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(lookers);
    std::thread churners[2] = {std::thread(churn, 0), std::thread(churn, 3)};
    for (std::thread &t : churners) t.join();
    stop.store(true);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    for (auto &slot : ids) {
        void *o = nullptr;
        ASSERT_EQ(_zinqObjectId_GetEx(slot.load(), kTypeA, &o, ZINQ_TRUE, ZINQ_TRUE), ZINQ_OK);
        _zinqObjectId_ReleaseEx(o, ZINQ_TRUE);
    }
}

// A look-up of an id that is not in the table finds nothing, also while another id is being
// put into the slot where its search ends: ids a million above the next one start their search
// where the next one is put.
TEST_F(ObjectIds, ALookupOfAnAbsentIdNeverTakesAnotherIdsObject)
{
    struct Made {
        _zinqObjectIdRec obj;
    };
    constexpr int kRounds = 20000;
    std::atomic<zinqId> latest{0};
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    auto lookers = [&] {
        while (!stop.load(std::memory_order_relaxed)) {
            const zinqId absent = latest.load() + 1 + (1u << 20);
            void *found = nullptr;
            if (_zinqObjectId_GetEx(absent, kTypeA, &found, ZINQ_FALSE, ZINQ_FALSE) == ZINQ_OK) {
                wrong++;
                _zinqObjectId_ReleaseEx(found, ZINQ_FALSE);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(lookers);
    for (int round = 0; round < kRounds; ++round) {
        auto *o = static_cast<Made *>(malloc(sizeof(Made)));
        ASSERT_EQ(_zinqObjectId_CreateInBuffer(o, sizeof *o, kTypeA, free), ZINQ_OK);
        zinqId id = 0;
        ASSERT_EQ(_zinqObjectId_Set(o, &id), ZINQ_OK);
        latest.store(id);
        void *taken = nullptr;
        ASSERT_EQ(_zinqObjectId_GetEx(id, kTypeA, &taken, ZINQ_TRUE, ZINQ_TRUE), ZINQ_OK);
        _zinqObjectId_ReleaseEx(taken, ZINQ_TRUE);
    }
    stop.store(true);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Storage too small for a whole id record takes a separately allocated one.
TEST_F(ObjectIds, SmallObjectsAreRedirected)
{
    struct Small {
        __zinqObjectIdRedirect head;
    };
    static int freed;
    freed = 0;
    auto *s = static_cast<Small *>(malloc(sizeof(Small)));
    ASSERT_EQ(_zinqObjectId_CreateInBuffer(s, sizeof *s, kTypeA,
                                           [](void *object) {
                                               ++freed;
                                               free(object);
                                           }),
              ZINQ_OK);
    EXPECT_EQ(s->head.flags.load() & ZINQ_OBJECTID_REDIRECT, ZINQ_OBJECTID_REDIRECT);
    zinqId id = 0;
    ASSERT_EQ(_zinqObjectId_Set(s, &id), ZINQ_OK);
    EXPECT_EQ(_zinqObjectId_GetId(s), id);
    void *found = nullptr;
    ASSERT_EQ(_zinqObjectId_GetEx(id, kTypeA, &found, ZINQ_TRUE, ZINQ_TRUE), ZINQ_OK);
    EXPECT_EQ(found, s); // the caller's object, not the separate record
    _zinqObjectId_ReleaseEx(found, ZINQ_TRUE);
    EXPECT_EQ(freed, 1);

    char tiny[8];
    EXPECT_EQ(_zinqObjectId_CreateInBuffer(tiny, sizeof tiny, kTypeA, nullptr), ZINQ_INVALID_ARG);
}

// Once the 32-bit sequence wraps, each new id is the next value above the last one given that
// is not in use, starting again at 1001.
TEST_F(ObjectIds, SequenceWrapsPastIdsInUse)
{
    _libzinqGlobalRec &g = __libzinqGlobal__;
    zinq_u32 savedSeq;
    bool savedWrap;
    {
        zinq::MutexLock lock(g.key_lock);
        savedSeq = g.key_seq;
        savedWrap = g.key_wrap;
    }
    int freed = 0;
    // Ids in use from before: the library's own (1001 upwards) and one of ours near the top.
    TestObject *top = makeObject(kTypeA, &freed);
    {
        zinq::MutexLock lock(g.key_lock);
        g.key_seq = UINT32_MAX - 2;
    }
    zinqId topId = 0;
    ASSERT_EQ(_zinqObjectId_Set(top, &topId), ZINQ_OK);
    EXPECT_EQ(topId, UINT32_MAX - 1);

    TestObject *last = makeObject(kTypeA, &freed);
    zinqId lastId = 0;
    ASSERT_EQ(_zinqObjectId_Set(last, &lastId), ZINQ_OK);
    EXPECT_EQ(lastId, UINT32_MAX);

    // Wrapped: the search starts at 1001 and skips every id still registered.
    TestObject *wrapped = makeObject(kTypeA, &freed);
    zinqId wrappedId = 0;
    ASSERT_EQ(_zinqObjectId_Set(wrapped, &wrappedId), ZINQ_OK);
    EXPECT_GE(wrappedId, 1001u);
    EXPECT_LT(wrappedId, savedSeq + 2);
    for (zinq_u32 type : {ZINQ_OBJTYPE_EVENT, ZINQ_OBJTYPE_QUEUE, ZINQ_OBJTYPE_QUEUEGROUP,
                          ZINQ_OBJTYPE_TRANSPORT, ZINQ_OBJTYPE_DISPATCHER})
        EXPECT_EQ(_zinqObjectId_Verify(wrappedId, type), ZINQ_NOT_FOUND) << type;
    for (TestObject *o : {top, last, wrapped}) {
        _zinqObjectId_RemoveObject(o);
        _zinqObjectId_ReleaseEx(o, ZINQ_FALSE);
    }
    EXPECT_EQ(freed, 3);
    {
        zinq::MutexLock lock(g.key_lock);
        g.key_seq = savedSeq;
        g.key_wrap = savedWrap;
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
