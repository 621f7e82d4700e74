// Growable pointer array. A one-slot array may be a chunk of a slot pool so that the common
// single-item list (listeners of a subject, items of a tree node) costs no heap allocation.
#include "libqz/base/dpa.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps item pointers packed in slots 0 to nU - 1 and offers two ways to use them: unordered (Add,
// Find, Remove) and sorted (the Ordered calls, which rest on one binary search). Sorted calls work
// only if each insertion used the same comparison and no unordered call disturbed the order.
// Additions enlarge the array through _zinqDpa_Grow, which may move the slots, so a pointer to
// them must not be kept across an addition. This test decides who owns the slots: slotPool stays
// set after growth, but once nA exceeds 1 the slots are on the heap.
bool slotsArePooled(const __zinqDpa *dpa)
{
    return dpa->nA == 1 && dpa->slotPool != nullptr;
}

zinq_i32 compareItems(const void *item1, const void *item2, _zinqDpa_Compare compare)
{
    if (compare != nullptr) return compare(item1, item2);
    auto p1 = reinterpret_cast<uintptr_t>(item1);
    auto p2 = reinterpret_cast<uintptr_t>(item2);
    return p1 < p2 ? -1 : (p1 > p2 ? 1 : 0);
}

// Opens a hole at `index` by moving the items from there one slot up; room is there already.
void insertAt(__zinqDpa *dpa, zinq_u32 index, void *item)
{
    memmove(&dpa->a[index + 1], &dpa->a[index], (dpa->nU - index) * sizeof(void *));
    dpa->a[index] = item;
    dpa->nU++;
}

bool growWhenFull(__zinqDpa *dpa)
{
    if (dpa->nU < dpa->nA) return true;
    // Grow takes the number of extra slots, not the new total, so the capacity goes 1, 3, 9, 27.
    return _zinqDpa_Grow(dpa, dpa->nA * 2) != ZINQ_FALSE;
}

} // namespace

extern "C" _zinqDpa _zinqDpa_CreatePooled(zinq_u32 initialSlots, _zinqPool recordPool,
                                          _zinqPool slotPool) noexcept
{
    if (initialSlots == 0) initialSlots = 1;
    auto *dpa = static_cast<__zinqDpa *>(zinq::poolTake(recordPool, sizeof(__zinqDpa)));
    if (dpa == nullptr) return nullptr;
    dpa->nU = 0;
    dpa->nA = initialSlots;
    dpa->dpaPool = recordPool;
    // Dropped for larger arrays, whose slots come from the heap; a non-null slotPool therefore
    // means that the array began as one pooled slot.
    dpa->slotPool = initialSlots == 1 ? slotPool : nullptr;
    if (dpa->slotPool != nullptr) {
        dpa->a = static_cast<void **>(zinq::poolTake(slotPool, sizeof(void *)));
        if (dpa->a != nullptr) dpa->a[0] = nullptr;
    } else {
        dpa->a = static_cast<void **>(calloc(initialSlots, sizeof(void *)));
    }
    if (dpa->a == nullptr) {
        // The record is already taken here, so it goes back to its pool before the failure is
        // reported.
        zinq::poolGive(recordPool, dpa);
        return nullptr;
    }
    return dpa;
}

extern "C" _zinqDpa _zinqDpa_Create(zinq_u32 initialSlots) noexcept
{
    return _zinqDpa_CreatePooled(initialSlots, nullptr, nullptr);
}

extern "C" _zinqDpa _zinqDpa_Destroy(_zinqDpa dpa) noexcept
{
    if (dpa == nullptr) return nullptr;
    // The slots go first, because the record holds both their address and the pool they belong to.
    if (slotsArePooled(dpa)) zinq::poolGive(dpa->slotPool, dpa->a);
    else free(dpa->a);
    zinq::poolGive(dpa->dpaPool, dpa);
    return nullptr;
}

extern "C" zinq_bool _zinqDpa_Grow(_zinqDpa dpa, zinq_u32 extra) noexcept
{
    // Must return early: a pooled slot would otherwise move to the heap while nA stayed 1, and
    // Destroy would give heap memory to the pool.
    if (extra == 0) return ZINQ_TRUE;
    // Rejects a slot count that would wrap around 32 bits.
    if (dpa->nA > UINT32_MAX - extra) return ZINQ_FALSE;
    zinq_u32 newCount = dpa->nA + extra;
    void **slots;
    if (slotsArePooled(dpa)) {
        // A pool chunk cannot be passed to realloc, so its single slot is copied by hand. The
        // chunk is given back only after malloc has succeeded, which leaves the array intact on
        // failure.
        slots = static_cast<void **>(malloc(newCount * sizeof(void *)));
        if (slots == nullptr) return ZINQ_FALSE;
        slots[0] = dpa->a[0];
        zinq::poolGive(dpa->slotPool, dpa->a);
    } else {
        // The result goes to a local because a failed realloc leaves the old block valid and still
        // owned by the array.
        slots = static_cast<void **>(realloc(dpa->a, newCount * sizeof(void *)));
        if (slots == nullptr) return ZINQ_FALSE;
    }
    memset(&slots[dpa->nA], 0, extra * sizeof(void *));
    dpa->a = slots;
    dpa->nA = newCount;
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinqDpa_Add(_zinqDpa dpa, void *item) noexcept
{
    if (item == nullptr || !growWhenFull(dpa)) return ZINQ_FALSE;
    dpa->a[dpa->nU++] = item;
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinqDpa_AddDpa(_zinqDpa dpa, _zinqDpa other) noexcept
{
    if (other == nullptr) return ZINQ_FALSE;
    zinq_u32 count = other->nU;
    // The count is read before growing and other->a after it, so adding an array to itself copies
    // from the moved slots. With 3 items in 4 slots, Grow adds 3 and the result is 6 items in 7
    // slots.
    if (dpa->nA - dpa->nU < count && !_zinqDpa_Grow(dpa, count)) return ZINQ_FALSE;
    // memmove: `other` may be the array itself.
    memmove(&dpa->a[dpa->nU], other->a, count * sizeof(void *));
    dpa->nU += count;
    return ZINQ_TRUE;
}

extern "C" _zinqDpa _zinqDpa_Copy(_zinqDpa dpa) noexcept
{
    if (dpa == nullptr) return nullptr;
    // An empty source asks for 0 slots and gets 1, so the copy has slots even then.
    _zinqDpa copy = _zinqDpa_Create(dpa->nU);
    if (copy == nullptr) return nullptr;
    memcpy(copy->a, dpa->a, dpa->nU * sizeof(void *));
    copy->nU = dpa->nU;
    return copy;
}

extern "C" zinq_i32 _zinqDpa_Find(_zinqDpa dpa, const void *item) noexcept
{
    for (zinq_u32 i = 0; i < dpa->nU; ++i)
        if (dpa->a[i] == item) return static_cast<zinq_i32>(i);
    return -1;
}

extern "C" zinq_i32 _zinqDpa_Remove(_zinqDpa dpa, const void *item) noexcept
{
    zinq_i32 index = _zinqDpa_Find(dpa, item);
    if (index < 0) return index;
    dpa->nU--;
    // When the item is the last one this assigns the slot to itself, and the next line clears it.
    dpa->a[index] = dpa->a[dpa->nU];
    dpa->a[dpa->nU] = nullptr;
    return index;
}

extern "C" zinq_i32 _zinqDpa_Zero(_zinqDpa dpa, const void *item) noexcept
{
    zinq_i32 index = _zinqDpa_Find(dpa, item);
    // The hole still counts in nU, so other indexes stay valid, but a later ordered search may
    // pass NULL to the comparison.
    if (index >= 0) dpa->a[index] = nullptr;
    return index;
}

extern "C" zinq_i32 _zinqDpa_FindOrdered(_zinqDpa dpa, const void *item,
                                         _zinqDpa_Compare compare) noexcept
{
    // Signed bounds: right goes to -1 when the item is below the first one.
    int64_t left = 0, right = static_cast<int64_t>(dpa->nU) - 1;
    while (right >= left) {
        int64_t mid = (left + right) / 2;
        zinq_i32 c = compareItems(item, dpa->a[mid], compare);
        if (c == 0) return static_cast<zinq_i32>(mid);
        if (c > 0) left = mid + 1;
        else right = mid - 1;
    }
    // For 10, 20, 30 and item 25 the search ends with left at 2 and returns ~2, which is -3. The
    // complement, unlike a minus sign, keeps "insert at 0" (-1) distinct from "found at 0". An
    // empty array skips the loop and also gives -1.
    return ~static_cast<zinq_i32>(left);
}

extern "C" zinq_bool _zinqDpa_AddOrdered(_zinqDpa dpa, void *item,
                                         _zinqDpa_Compare compare) noexcept
{
    if (item == nullptr) return ZINQ_FALSE;
    zinq_i32 found = _zinqDpa_FindOrdered(dpa, item, compare);
    zinq_u32 index;
    if (found < 0) {
        index = static_cast<zinq_u32>(~found);
    } else {
        // In front of the last equal item, when a greater one follows the equal run.
        index = static_cast<zinq_u32>(found);
        // With 5, 5, 5, 9 and a new 5 the search meets index 1, the 9 at index 3 ends the run, and
        // the item goes to index 2. If no greater item follows, the index found by the search
        // stands.
        for (zinq_u32 i = index + 1; i < dpa->nU; ++i) {
            if (compareItems(dpa->a[i], item, compare) > 0) {
                index = i - 1;
                break;
            }
        }
    }
    // Room is made only after the search; growth keeps the indexes, so the chosen one still holds.
    if (!growWhenFull(dpa)) return ZINQ_FALSE;
    insertAt(dpa, index, item);
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinqDpa_RemoveIndexOrdered(_zinqDpa dpa, zinq_u32 index) noexcept
{
    if (index >= dpa->nU) return ZINQ_FALSE;
    dpa->nU--;
    // nU is already reduced, so nU - index counts the items behind the removed one: with 4 items
    // and index 1, two move down. For the last item nothing moves.
    memmove(&dpa->a[index], &dpa->a[index + 1], (dpa->nU - index) * sizeof(void *));
    dpa->a[dpa->nU] = nullptr;
    return ZINQ_TRUE;
}

extern "C" zinq_i32 _zinqDpa_RemoveOrdered(_zinqDpa dpa, const void *item,
                                           _zinqDpa_Compare compare) noexcept
{
    zinq_i32 index = _zinqDpa_FindOrdered(dpa, item, compare);
    if (index >= 0) _zinqDpa_RemoveIndexOrdered(dpa, static_cast<zinq_u32>(index));
    return index;
}
