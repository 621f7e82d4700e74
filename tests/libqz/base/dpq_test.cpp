/*
 * Checks a ring-buffer deque of pointers against hand-traced slot layouts and against standard
 * containers. head and tail are the ring indexes of the first and the last item, nU counts the
 * items, and wMask, the capacity less one, wraps an index. Tests read these fields because Remove,
 * Find and FindOrdered speak in ring indexes, not positions. makeWrapped builds the wrapped ring
 * that several tests start from, and items() flattens a ring for comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "libqz/base/dpq.h"

namespace ZINQ_TEST_UNIT {

namespace {

void *P(uintptr_t n)
{
    // Only the address value counts; nothing is read through it. P(0) would be null, which Pop
    // also returns for an empty deque, so the items pushed here start at 1.
    return reinterpret_cast<void *>(n);
}

// Owns the deque for one scope. Pass it by reference: a copy would hold the same q and destroy it
// a second time.
struct Dpq {
    _zinqDpq q;
    explicit Dpq(zinq_u32 capacity) : q(_zinqDpq_Create(capacity)) {}
    ~Dpq() { _zinqDpq_Destroy(q); }
    // The items from head to tail, walked the way other modules walk them.
    std::vector<void *> items() const
    {
        std::vector<void *> v;
        // Counts nU items instead of stopping at tail, because head equals tail both for one item
        // and for an emptied deque. From head 3 in a ring of 4 it reads 3, then (3 + 1) & 3 = 0,
        // then 1.
        for (zinq_u32 n = 0, i = q->head; n < q->nU; ++n, i = (i + 1) & q->wMask) v.push_back(q->a[i]);
        return v;
    }
};

TEST(Dpq, CapacityMustBeAPowerOfTwo)
{
    for (zinq_u32 bad : {0u, 3u, 6u, 12u}) EXPECT_EQ(_zinqDpq_Create(bad), nullptr) << bad;
    Dpq one(1);
    ASSERT_NE(one.q, nullptr);
    EXPECT_EQ(one.q->initSize, 1u);
    // One slot has to stay free, so a capacity of 1 holds nothing and the first push doubles it.
    ASSERT_TRUE(_zinqDpq_Push(one.q, P(1)));
    EXPECT_EQ(one.q->nA, 2u);
    EXPECT_EQ(one.q->wMask, 1u);
    _zinqDpq_Destroy(nullptr);
}

TEST(Dpq, OneSlotStaysFree)
{
    Dpq d(4);
    for (uintptr_t i = 1; i <= 3; ++i) _zinqDpq_Push(d.q, P(i));
    EXPECT_EQ(d.q->nA, 4u);
    _zinqDpq_Push(d.q, P(4));
    EXPECT_EQ(d.q->nA, 8u);
    EXPECT_EQ(d.items(), (std::vector<void *>{P(1), P(2), P(3), P(4)}));
}

// Leaves a deque of capacity 4 holding d, e, f at ring indexes 3, 0, 1.
void makeWrapped(Dpq &d)
{
    // a, b, c fill 0 to 2, two pops leave c at 2, d goes to 3 and e wraps to 0. c must be popped
    // before f is pushed, or f would be the fourth item and double the ring.
    for (uintptr_t i : {0xa, 0xb, 0xc}) _zinqDpq_Push(d.q, P(i));
    _zinqDpq_Pop(d.q);
    _zinqDpq_Pop(d.q);
    _zinqDpq_Push(d.q, P(0xd));
    _zinqDpq_Push(d.q, P(0xe));
    _zinqDpq_Pop(d.q);
    _zinqDpq_Push(d.q, P(0xf));
}

TEST(Dpq, GrowUnwrapsTheRing)
{
    Dpq d(4);
    makeWrapped(d);
    ASSERT_EQ(d.q->head, 3u);
    ASSERT_EQ(d.q->tail, 1u);
    ASSERT_TRUE(_zinqDpq_Grow(d.q));
    EXPECT_EQ(d.q->nA, 8u);
    // The run keeps its head at 3 and goes on past the old end: e moves from 0 to 4 and f from 1
    // to 5.
    EXPECT_EQ(d.q->head, 3u);
    EXPECT_EQ(d.q->tail, 5u);
    EXPECT_EQ(d.q->a[3], P(0xd));
    EXPECT_EQ(d.q->a[4], P(0xe));
    EXPECT_EQ(d.q->a[5], P(0xf));
    EXPECT_EQ(d.q->a[0], nullptr);
    EXPECT_EQ(d.q->a[1], nullptr);
}

TEST(Dpq, PushOnFullWrappedRingGrowsFirst)
{
    Dpq d(4);
    makeWrapped(d);
    ASSERT_TRUE(_zinqDpq_PushFirst(d.q, P(0xc)));
    EXPECT_EQ(d.q->nA, 8u);
    EXPECT_EQ(d.q->head, 2u);
    EXPECT_EQ(d.items(), (std::vector<void *>{P(0xc), P(0xd), P(0xe), P(0xf)}));
}

TEST(Dpq, EmptiedDequeReturnsToIndexZero)
{
    Dpq d(4);
    makeWrapped(d);
    EXPECT_EQ(_zinqDpq_PopLast(d.q), P(0xf));
    EXPECT_EQ(_zinqDpq_Pop(d.q), P(0xd));
    EXPECT_EQ(_zinqDpq_Pop(d.q), P(0xe));
    EXPECT_EQ(d.q->head, 0u);
    EXPECT_EQ(d.q->tail, 0u);
    EXPECT_EQ(_zinqDpq_Pop(d.q), nullptr);
    EXPECT_EQ(_zinqDpq_PopLast(d.q), nullptr);
    EXPECT_EQ(_zinqDpq_Pop(nullptr), nullptr);
    // A push onto the empty deque lands at the tail without moving it.
    _zinqDpq_PushFirst(d.q, P(1));
    EXPECT_EQ(d.q->head, 0u);
    EXPECT_EQ(d.q->a[0], P(1));
}

// One removal and the ring expected after it. Remove shifts the side of the gap with fewer items,
// and on a tie the items behind it.
struct RemoveCase {
    const char *what;
    zinq_u32 capacity, head, count; // items 1 .. count stored from ring index head
    zinq_u32 removePos;             // position (from the head) of the item removed
    zinq_i32 result;                // ring index returned
    zinq_u32 headAfter, tailAfter;
};

// The second row traced: items 1 to 4 stand at 0 to 3 and item 2 goes. One item in front against
// two behind, so item 1 moves to 1, the head becomes 1, and item 3 still stands at 2, the index
// returned. With nothing behind the removed item the result is -1.
const RemoveCase kRemoveCases[] = {
    {"middle of three: the later item moves back", 8, 0, 3, 1, 1, 0, 1},
    {"fewer items in front: they move up", 8, 0, 4, 1, 2, 1, 3},
    {"more items in front: the later ones move back", 8, 0, 4, 2, 2, 0, 2},
    {"head", 8, 5, 3, 0, 6, 6, 7},
    {"tail", 8, 5, 3, 2, -1, 5, 6},
    {"only item", 8, 5, 1, 0, -1, 0, 0},
    {"front moves across the wrap", 8, 7, 5, 1, 1, 0, 3},
    {"back moves across the wrap", 8, 5, 5, 2, 7, 5, 0},
};

TEST(Dpq, RemoveReturnsWhereTheFollowingItemStands)
{
    for (const auto &c : kRemoveCases) {
        Dpq d(c.capacity);
        // The first push onto an empty ring lands at the tail, so this places item 1 at c.head.
        d.q->head = d.q->tail = c.head;
        for (uintptr_t i = 1; i <= c.count; ++i) ASSERT_TRUE(_zinqDpq_Push(d.q, P(i)));
        // Growth could renumber the ring and spoil the expected indexes.
        ASSERT_EQ(d.q->nA, c.capacity) << c.what;
        zinq_i32 ring = static_cast<zinq_i32>((c.head + c.removePos) & d.q->wMask);
        zinq_i32 r = _zinqDpq_Remove(d.q, ring);
        EXPECT_EQ(r, c.result) << c.what;
        EXPECT_EQ(d.q->head, c.headAfter) << c.what;
        EXPECT_EQ(d.q->tail, c.tailAfter) << c.what;
        if (r >= 0) {
            // Position p holds item p + 1, so the item after the removed one is removePos + 2.
            EXPECT_EQ(d.q->a[r], P(c.removePos + 2)) << c.what;
        }
        std::vector<void *> expected;
        for (uintptr_t i = 1; i <= c.count; ++i)
            if (i != c.removePos + 1) expected.push_back(P(i));
        EXPECT_EQ(d.items(), expected) << c.what;
    }
    Dpq empty(4);
    EXPECT_EQ(_zinqDpq_Remove(empty.q, 0), -1);
}

TEST(Dpq, FindGivesRingIndexes)
{
    Dpq d(4);
    makeWrapped(d);
    EXPECT_EQ(_zinqDpq_Find(d.q, P(0xd)), 3);
    EXPECT_EQ(_zinqDpq_Find(d.q, P(0xf)), 1);
    EXPECT_EQ(_zinqDpq_Find(d.q, P(0xa)), -1);
}

TEST(Dpq, FindOrderedAcrossTheWrap)
{
    Dpq d(8);
    d.q->head = d.q->tail = 6;
    for (uintptr_t v : {10, 20, 30, 40}) _zinqDpq_Push(d.q, P(v)); // ring 6, 7, 0, 1
    EXPECT_EQ(_zinqDpq_FindOrdered(d.q, P(30), nullptr), 0);
    EXPECT_EQ(_zinqDpq_FindOrdered(d.q, P(10), nullptr), 6);
    // A miss gives the complement of the ring index where the item belongs: 25 goes before 30 at
    // 0, giving ~0, and 50 behind the tail at 1, giving ~2. The negative result keeps a miss at
    // index 0 apart from a hit there.
    EXPECT_EQ(_zinqDpq_FindOrdered(d.q, P(25), nullptr), ~0);
    EXPECT_EQ(_zinqDpq_FindOrdered(d.q, P(5), nullptr), ~6);
    EXPECT_EQ(_zinqDpq_FindOrdered(d.q, P(50), nullptr), ~2);
    Dpq empty(4);
    EXPECT_EQ(_zinqDpq_FindOrdered(empty.q, P(1), nullptr), -1);
}

struct Keyed {
    int key;
};

zinq_i32 byKey(const void *a, const void *b)
{
    // Only the sign matters. The difference must fit an int, as it does for the keys 1 to 3 used
    // here.
    return static_cast<const Keyed *>(a)->key - static_cast<const Keyed *>(b)->key;
}

TEST(Dpq, AddOrderedMovesTheShorterSide)
{
    Dpq d(8);
    for (uintptr_t v : {10, 20, 30, 40, 50}) _zinqDpq_Push(d.q, P(v)); // ring 0 .. 4
    // One item in front of the target, four from it on: the front moves towards the head.
    ASSERT_TRUE(_zinqDpq_AddOrdered(d.q, P(15), nullptr));
    // 10 moves from 0 round to 7, and 15 takes 0.
    EXPECT_EQ(d.q->head, 7u);
    EXPECT_EQ(d.q->tail, 4u);
    // Five in front, one from the target on: the back moves towards the tail.
    ASSERT_TRUE(_zinqDpq_AddOrdered(d.q, P(45), nullptr));
    // 50 moves from 4 to 5, and 45 takes 4.
    EXPECT_EQ(d.q->head, 7u);
    EXPECT_EQ(d.q->tail, 5u);
    EXPECT_EQ(d.items(), (std::vector<void *>{P(10), P(15), P(20), P(30), P(40), P(45), P(50)}));
    EXPECT_FALSE(_zinqDpq_AddOrdered(d.q, nullptr, nullptr));
}

TEST(Dpq, AddOrderedPutsAnEqualItemInFrontOfTheOneFound)
{
    Keyed a{1}, b{2}, c{3}, same{2};
    Dpq d(8);
    for (Keyed *k : {&a, &b, &c}) ASSERT_TRUE(_zinqDpq_AddOrdered(d.q, k, byKey));
    ASSERT_TRUE(_zinqDpq_AddOrdered(d.q, &same, byKey));
    EXPECT_EQ(d.items(), (std::vector<void *>{&a, &same, &b, &c}));
}

// Random operations against a std::deque model, across wraps and growth.
TEST(Dpq, MatchesAModelUnderRandomOperations)
{
    std::mt19937 rng(12345);
    Dpq d(2);
    std::deque<uintptr_t> model;
    uintptr_t next = 1;
    for (int step = 0; step < 20000; ++step) {
        int op = static_cast<int>(rng() % 6);
        // Below two items the step is a push, so the other operations never meet an empty model.
        // Draws 4 and 5 both mean Remove.
        if (op == 0 || model.size() < 2) {
            ASSERT_TRUE(_zinqDpq_Push(d.q, P(next)));
            model.push_back(next++);
        } else if (op == 1) {
            ASSERT_TRUE(_zinqDpq_PushFirst(d.q, P(next)));
            model.push_front(next++);
        } else if (op == 2) {
            ASSERT_EQ(_zinqDpq_Pop(d.q), P(model.front()));
            model.pop_front();
        } else if (op == 3) {
            ASSERT_EQ(_zinqDpq_PopLast(d.q), P(model.back()));
            model.pop_back();
        } else {
            size_t pos = rng() % model.size();
            zinq_i32 ring = static_cast<zinq_i32>((d.q->head + pos) & d.q->wMask);
            zinq_i32 r = _zinqDpq_Remove(d.q, ring);
            model.erase(model.begin() + static_cast<ptrdiff_t>(pos));
            // After the erase model[pos] is the item that followed the removed one; if pos equals
            // the size, the last item went.
            if (pos < model.size()) {
                ASSERT_GE(r, 0);
                ASSERT_EQ(d.q->a[r], P(model[pos]));
            } else {
                ASSERT_EQ(r, -1);
            }
        }
        ASSERT_EQ(d.q->nU, model.size());
        ASSERT_LT(d.q->nU, d.q->nA);
        if (d.q->nU > 0) {
            // tail is the last item's own index, not the one behind it: head 3 and three items in
            // a ring of 4 give (3 + 3 - 1) & 3 = 1.
            ASSERT_EQ((d.q->head + d.q->nU - 1) & d.q->wMask, d.q->tail);
        }
        if (model.size() > 40) {
            while (model.size() > 5) {
                _zinqDpq_Pop(d.q);
                model.pop_front();
            }
        }
    }
    std::vector<void *> expected;
    for (uintptr_t v : model) expected.push_back(P(v));
    EXPECT_EQ(d.items(), expected);
}

TEST(Dpq, AddOrderedKeepsOrderUnderRandomInserts)
{
    std::mt19937 rng(777);
    Dpq d(4);
    std::vector<uintptr_t> model;
    for (int i = 0; i < 3000; ++i) {
        if (!model.empty() && rng() % 3 == 0) {
            // Take from the front or the back so the ring keeps wrapping.
            if (rng() % 2 == 0) {
                ASSERT_EQ(_zinqDpq_Pop(d.q), P(model.front()));
                model.erase(model.begin());
            } else {
                ASSERT_EQ(_zinqDpq_PopLast(d.q), P(model.back()));
                model.pop_back();
            }
            continue;
        }
        // Starts at 1 because AddOrdered refuses a null item.
        uintptr_t v = 1 + rng() % 500;
        ASSERT_TRUE(_zinqDpq_AddOrdered(d.q, P(v), nullptr));
        model.insert(std::upper_bound(model.begin(), model.end(), v), v);
    }
    std::vector<void *> expected;
    for (uintptr_t v : model) expected.push_back(P(v));
    EXPECT_EQ(d.items(), expected);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
