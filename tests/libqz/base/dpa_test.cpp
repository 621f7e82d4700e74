#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libqz/base/dpa.h"
#include "libqz/base/pool.h"

namespace ZINQ_TEST_UNIT {

namespace {

void *P(uintptr_t n)
{
    return reinterpret_cast<void *>(n);
}

// Items that order by key while staying distinct pointers, so a test can tell equal items apart.
struct Keyed {
    int key;
};

zinq_i32 byKey(const void *a, const void *b)
{
    return static_cast<const Keyed *>(a)->key - static_cast<const Keyed *>(b)->key;
}

struct Dpa {
    _zinqDpa d;
    explicit Dpa(zinq_u32 slots = 1) : d(_zinqDpa_Create(slots)) {}
    ~Dpa() { _zinqDpa_Destroy(d); }
    std::vector<void *> items() const { return std::vector<void *>(d->a, d->a + d->nU); }
};

TEST(Dpa, CapacityTriplesWhenFull)
{
    Dpa dpa(1);
    const zinq_u32 expected[] = {1, 3, 3, 9, 9, 9, 9, 9, 9, 27};
    for (zinq_u32 i = 0; i < 10; ++i) {
        ASSERT_TRUE(_zinqDpa_Add(dpa.d, P(i + 1)));
        EXPECT_EQ(dpa.d->nA, expected[i]) << "after " << i + 1 << " items";
    }
    EXPECT_EQ(dpa.d->nU, 10u);
    for (zinq_u32 i = 0; i < 10; ++i) EXPECT_EQ(dpa.d->a[i], P(i + 1));
}

TEST(Dpa, CreateWithZeroSlotsHasOne)
{
    Dpa dpa(0);
    ASSERT_NE(dpa.d, nullptr);
    EXPECT_EQ(dpa.d->nA, 1u);
    EXPECT_EQ(_zinqDpa_Destroy(nullptr), nullptr);
}

TEST(Dpa, AddRefusesNull)
{
    Dpa dpa(2);
    ASSERT_TRUE(_zinqDpa_Add(dpa.d, P(1)));
    EXPECT_FALSE(_zinqDpa_Add(dpa.d, nullptr));
    EXPECT_EQ(dpa.d->nU, 1u);
}

TEST(Dpa, RemoveMovesLastItemIntoTheHole)
{
    Dpa dpa(4);
    for (uintptr_t i = 1; i <= 3; ++i) _zinqDpa_Add(dpa.d, P(i));
    EXPECT_EQ(_zinqDpa_Remove(dpa.d, P(1)), 0);
    EXPECT_EQ(dpa.items(), (std::vector<void *>{P(3), P(2)}));
    EXPECT_EQ(dpa.d->a[2], nullptr);
    EXPECT_EQ(_zinqDpa_Remove(dpa.d, P(2)), 1);
    EXPECT_EQ(dpa.d->a[1], nullptr);
    EXPECT_LT(_zinqDpa_Remove(dpa.d, P(9)), 0);
    EXPECT_EQ(dpa.items(), (std::vector<void *>{P(3)}));
}

TEST(Dpa, FindAndZeroTakeTheFirstMatch)
{
    Dpa dpa(4);
    EXPECT_EQ(_zinqDpa_Find(dpa.d, P(1)), -1);
    for (uintptr_t v : {5, 7, 5}) _zinqDpa_Add(dpa.d, P(v));
    EXPECT_EQ(_zinqDpa_Find(dpa.d, P(5)), 0);
    EXPECT_EQ(_zinqDpa_Zero(dpa.d, P(5)), 0);
    EXPECT_EQ(dpa.items(), (std::vector<void *>{nullptr, P(7), P(5)}));
    EXPECT_EQ(_zinqDpa_Find(dpa.d, P(5)), 2);
    EXPECT_LT(_zinqDpa_Zero(dpa.d, P(8)), 0);
}

struct OrderedCase {
    std::vector<int> keys; // the sorted array before the insert
    int key;               // the key inserted
    zinq_u32 index;        // where the new item ends up
};

// Equal keys: the new item goes in front of the last equal item when a greater item follows,
// else at whichever equal item the binary search met.
const OrderedCase kOrderedCases[] = {
    {{}, 4, 0},
    {{1, 5, 5, 7}, 5, 2},
    {{1, 5, 5}, 5, 1},
    {{1, 5, 7}, 5, 1},
    {{5}, 5, 0},
    {{1, 3}, 0, 0},
    {{1, 3}, 2, 1},
    {{1, 3}, 9, 2},
    {{2, 2, 2, 2, 3}, 2, 3},
};

TEST(Dpa, AddOrderedPlacesEqualItemsAsSearched)
{
    for (const auto &c : kOrderedCases) {
        std::vector<Keyed> before(c.keys.size());
        Dpa dpa(1);
        for (size_t i = 0; i < c.keys.size(); ++i) {
            before[i].key = c.keys[i];
            ASSERT_TRUE(_zinqDpa_Add(dpa.d, &before[i]));
        }
        Keyed item{c.key};
        ASSERT_TRUE(_zinqDpa_AddOrdered(dpa.d, &item, byKey));
        ASSERT_EQ(dpa.d->nU, c.keys.size() + 1);
        EXPECT_EQ(_zinqDpa_Find(dpa.d, &item), static_cast<zinq_i32>(c.index))
            << "insert " << c.key << " into " << c.keys.size() << " keys";
        for (zinq_u32 i = 1; i < dpa.d->nU; ++i)
            EXPECT_LE(byKey(dpa.d->a[i - 1], dpa.d->a[i]), 0);
    }
}

TEST(Dpa, OrderedOperationsWithoutCompareUseAddresses)
{
    Dpa dpa(1);
    for (uintptr_t v : {40, 10, 30, 20}) ASSERT_TRUE(_zinqDpa_AddOrdered(dpa.d, P(v), nullptr));
    EXPECT_EQ(dpa.items(), (std::vector<void *>{P(10), P(20), P(30), P(40)}));
    EXPECT_EQ(_zinqDpa_FindOrdered(dpa.d, P(30), nullptr), 2);
    EXPECT_EQ(_zinqDpa_FindOrdered(dpa.d, P(25), nullptr), ~2);
    EXPECT_EQ(_zinqDpa_FindOrdered(dpa.d, P(5), nullptr), ~0);
    EXPECT_EQ(_zinqDpa_FindOrdered(dpa.d, P(50), nullptr), ~4);
    // Addresses above 2^63 still order as unsigned values.
    ASSERT_TRUE(_zinqDpa_AddOrdered(dpa.d, P(UINTPTR_MAX - 1), nullptr));
    EXPECT_EQ(dpa.d->a[4], P(UINTPTR_MAX - 1));
    EXPECT_FALSE(_zinqDpa_AddOrdered(dpa.d, nullptr, nullptr));

    EXPECT_EQ(_zinqDpa_RemoveOrdered(dpa.d, P(20), nullptr), 1);
    EXPECT_EQ(_zinqDpa_RemoveOrdered(dpa.d, P(25), nullptr), ~1);
    EXPECT_EQ(dpa.items(), (std::vector<void *>{P(10), P(30), P(40), P(UINTPTR_MAX - 1)}));
    EXPECT_EQ(dpa.d->a[4], nullptr);

    EXPECT_FALSE(_zinqDpa_RemoveIndexOrdered(dpa.d, 4));
    EXPECT_TRUE(_zinqDpa_RemoveIndexOrdered(dpa.d, 0));
    EXPECT_EQ(dpa.items(), (std::vector<void *>{P(30), P(40), P(UINTPTR_MAX - 1)}));
}

TEST(Dpa, FindOrderedOnEmptyArrayIsMinusOne)
{
    Dpa dpa(1);
    EXPECT_EQ(_zinqDpa_FindOrdered(dpa.d, P(1), nullptr), -1);
}

TEST(Dpa, AddDpaGrowsByExactlyTheOthersCount)
{
    Dpa dpa(2), other(8);
    _zinqDpa_Add(dpa.d, P(1));
    for (uintptr_t i = 10; i < 13; ++i) _zinqDpa_Add(other.d, P(i));
    ASSERT_TRUE(_zinqDpa_AddDpa(dpa.d, other.d));
    EXPECT_EQ(dpa.d->nA, 5u);
    EXPECT_EQ(dpa.items(), (std::vector<void *>{P(1), P(10), P(11), P(12)}));

    // Appending an array to itself doubles its items.
    ASSERT_TRUE(_zinqDpa_AddDpa(dpa.d, dpa.d));
    EXPECT_EQ(dpa.d->nU, 8u);
    EXPECT_EQ(dpa.d->a[4], P(1));
    EXPECT_EQ(dpa.d->a[7], P(12));
    EXPECT_FALSE(_zinqDpa_AddDpa(dpa.d, nullptr));
}

TEST(Dpa, CopyHasCapacityOfTheItems)
{
    Dpa dpa(16);
    _zinqDpa empty = _zinqDpa_Copy(dpa.d);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->nA, 1u);
    EXPECT_EQ(empty->nU, 0u);
    _zinqDpa_Destroy(empty);

    for (uintptr_t i = 1; i <= 5; ++i) _zinqDpa_Add(dpa.d, P(i));
    _zinqDpa copy = _zinqDpa_Copy(dpa.d);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->nA, 5u);
    EXPECT_EQ(std::vector<void *>(copy->a, copy->a + copy->nU), dpa.items());
    _zinqDpa_Destroy(copy);
    EXPECT_EQ(_zinqDpa_Copy(nullptr), nullptr);
}

TEST(Dpa, GrowKeepsItemsAndClearsNewSlots)
{
    Dpa dpa(1);
    _zinqDpa_Add(dpa.d, P(7));
    ASSERT_TRUE(_zinqDpa_Grow(dpa.d, 4));
    EXPECT_EQ(dpa.d->nA, 5u);
    EXPECT_EQ(dpa.d->a[0], P(7));
    for (zinq_u32 i = 1; i < 5; ++i) EXPECT_EQ(dpa.d->a[i], nullptr);
    EXPECT_FALSE(_zinqDpa_Grow(dpa.d, UINT32_MAX));
    EXPECT_EQ(dpa.d->nA, 5u);
}

} // namespace

namespace {

// A one-slot array from a slot pool goes back to it when the array grows or is destroyed.
TEST(DpaPooled, RecordAndOneSlotArrayComeFromPools)
{
    ASSERT_EQ(_zinqPool_CreateCC(ZINQ_TRUE), ZINQ_OK);
    _zinqPool records = _zinqPool_CreateReal(10, sizeof(__zinqDpa), offsetof(__zinqDpa, block),
                                             nullptr, nullptr, 1, 2, __FILE__, __LINE__);
    _zinqPool slots = _zinqPool_CreateReal(10, 2 * sizeof(void *), sizeof(void *), nullptr, nullptr,
                                           1, 2, __FILE__, __LINE__);
    ASSERT_NE(records, nullptr);
    ASSERT_NE(slots, nullptr);

    _zinqDpa dpa = _zinqDpa_CreatePooled(1, records, slots);
    ASSERT_NE(dpa, nullptr);
    EXPECT_EQ(records->chunksIssued, 1u);
    EXPECT_EQ(slots->chunksIssued, 1u);
    EXPECT_NE(dpa->block, nullptr);
    ASSERT_TRUE(_zinqDpa_Add(dpa, P(1)));
    ASSERT_TRUE(_zinqDpa_Add(dpa, P(2)));
    EXPECT_EQ(dpa->nA, 3u);
    EXPECT_EQ(slots->chunksReturned, 1u) << "growth gives the one-slot array back";
    EXPECT_EQ(dpa->a[0], P(1));
    EXPECT_EQ(dpa->a[1], P(2));
    _zinqDpa_Destroy(dpa);
    EXPECT_EQ(records->chunksReturned, 1u);

    // More than one slot: the slots come from the heap; a destroyed one-slot array goes back.
    _zinqDpa wide = _zinqDpa_CreatePooled(4, records, slots);
    _zinqDpa narrow = _zinqDpa_CreatePooled(0, nullptr, slots);
    EXPECT_EQ(slots->chunksIssued, 2u);
    EXPECT_EQ(narrow->block, nullptr);
    _zinqDpa_Add(narrow, P(3));
    _zinqDpa_Destroy(wide);
    _zinqDpa_Destroy(narrow);
    EXPECT_EQ(slots->chunksReturned, 2u);
    EXPECT_EQ(records->chunksReturned, 2u);
    _zinqPool_DestroyReal(records, __FILE__, __LINE__);
    _zinqPool_DestroyReal(slots, __FILE__, __LINE__);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
