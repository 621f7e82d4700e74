// Growable array of untyped pointers. It owns neither its items nor a lock: the owner
// serialises every call, lookups included.
#pragma once

#include "libqz/base/pool.h"
#include "zinq/types.h"

typedef struct __zinqDpa {
    zinq_u32 nU;     // items in use, in slots 0 .. nU - 1
    zinq_u32 nA;     // slots allocated, at least 1
    void **a;        // the slots
    _zinqPool dpaPool;  // pool of this record, NULL for the heap
    _zinqPool slotPool; // pool of one-slot arrays; `a` is its chunk while nA is 1, else heap
    struct _zinqPoolBlockRec_tag *block; // pool block of this record; written by the pool only
} __zinqDpa;
typedef __zinqDpa *_zinqDpa;

// Orders two items: negative, zero or positive. Where NULL is accepted in its place the
// items are ordered as unsigned addresses.
typedef zinq_i32 (*_zinqDpa_Compare)(const void *item1, const void *item2);

ZINQ_EXTERN_C_BEGIN

// Heap array of `initialSlots` slots (0 means 1); NULL when out of memory.
_zinqDpa _zinqDpa_Create(zinq_u32 initialSlots) noexcept;
// Record from `recordPool` (heap when NULL); with `slotPool` and at most one slot the slot
// array is a chunk of `slotPool`.
_zinqDpa _zinqDpa_CreatePooled(zinq_u32 initialSlots, _zinqPool recordPool,
                               _zinqPool slotPool) noexcept;
// Frees the slots and the record, not the items. Accepts NULL; returns NULL.
_zinqDpa _zinqDpa_Destroy(_zinqDpa dpa) noexcept;
// Capacity becomes nA + extra; false when out of memory, the array unchanged.
zinq_bool _zinqDpa_Grow(_zinqDpa dpa, zinq_u32 extra) noexcept;
// Appends a non-NULL item; a full array first triples its capacity.
zinq_bool _zinqDpa_Add(_zinqDpa dpa, void *item) noexcept;
// Appends every item of `other` in order.
zinq_bool _zinqDpa_AddDpa(_zinqDpa dpa, _zinqDpa other) noexcept;
// New heap array of capacity nU (1 when empty) with the same items.
_zinqDpa _zinqDpa_Copy(_zinqDpa dpa) noexcept;
// Index of the first slot holding `item`; -1 when absent.
zinq_i32 _zinqDpa_Find(_zinqDpa dpa, const void *item) noexcept;
// Removes the first slot holding `item` by moving the last item into it (order not kept).
// The former index, or -1 when absent.
zinq_i32 _zinqDpa_Remove(_zinqDpa dpa, const void *item) noexcept;
// Sets the first slot holding `item` to NULL, nU unchanged. The index, or -1 when absent.
zinq_i32 _zinqDpa_Zero(_zinqDpa dpa, const void *item) noexcept;
// Binary search of a sorted array: the index of an equal item (whichever the search meets),
// or the one's complement of the index where `item` would go.
zinq_i32 _zinqDpa_FindOrdered(_zinqDpa dpa, const void *item, _zinqDpa_Compare compare) noexcept;
// Inserts a non-NULL item keeping the order, in front of the last of any equal items that
// the search sees followed by a greater one.
zinq_bool _zinqDpa_AddOrdered(_zinqDpa dpa, void *item, _zinqDpa_Compare compare) noexcept;
// Removes the item at `index`, moving later items down; false when index >= nU.
zinq_bool _zinqDpa_RemoveIndexOrdered(_zinqDpa dpa, zinq_u32 index) noexcept;
// Removes an equal item keeping the order: its former index, or the negative search result.
zinq_i32 _zinqDpa_RemoveOrdered(_zinqDpa dpa, const void *item, _zinqDpa_Compare compare) noexcept;

ZINQ_EXTERN_C_END

namespace zinq {

// _zinqDpa_Add in line while the array has room: for arrays filled once per message.
inline bool dpaAdd(_zinqDpa dpa, void *item) noexcept
{
    if (item != nullptr && dpa->nU < dpa->nA) {
        dpa->a[dpa->nU++] = item;
        return true;
    }
    return _zinqDpa_Add(dpa, item) != ZINQ_FALSE;
}

} // namespace zinq
