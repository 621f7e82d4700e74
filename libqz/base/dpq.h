// Ring deque of untyped pointers with a power-of-two capacity. It owns neither its items nor a
// lock: the owner serialises every call, lookups included.
#pragma once

#include "zinq/types.h"

// The items are a[head], a[(head + 1) & wMask] ... a[tail] (tail inclusive); other modules walk
// them directly that way. An emptied deque has head = tail = 0; a push onto an empty deque
// writes at the current tail without moving it. One slot always stays free.
typedef struct __zinqDpq {
    zinq_u32 nU;       // items held
    zinq_u32 nA;       // slots, a power of two
    zinq_u32 wMask;    // nA - 1
    zinq_u32 initSize; // capacity given at creation
    zinq_u32 head;     // ring index of the first item
    zinq_u32 tail;     // ring index of the last item
    void **a;          // the slots
} __zinqDpq;
typedef __zinqDpq *_zinqDpq;

// Orders two items: negative, zero or positive; NULL in its place orders unsigned addresses.
typedef zinq_i32 (*_zinqDpq_Compare)(const void *item1, const void *item2);

ZINQ_EXTERN_C_BEGIN

// Empty deque; `capacity` must be a power of two, else (and when out of memory) NULL.
_zinqDpq _zinqDpq_Create(zinq_u32 capacity) noexcept;
// Frees the slots and the record, not the items. Accepts NULL.
void _zinqDpq_Destroy(_zinqDpq dpq) noexcept;
// Doubles the slots, unwrapping the ring so the items run from head; false when out of memory.
zinq_bool _zinqDpq_Grow(_zinqDpq dpq) noexcept;
// Appends after the tail; false when the needed growth fails.
zinq_bool _zinqDpq_Push(_zinqDpq dpq, void *item) noexcept;
// Inserts before the head; false when the needed growth fails.
zinq_bool _zinqDpq_PushFirst(_zinqDpq dpq, void *item) noexcept;
// Removes the head item; NULL for an empty or NULL deque.
void *_zinqDpq_Pop(_zinqDpq dpq) noexcept;
// Removes the tail item; NULL for an empty or NULL deque.
void *_zinqDpq_PopLast(_zinqDpq dpq) noexcept;
// Removes the item at ring index `index`, moving the shorter side. Returns the ring index at
// which the item that followed it now stands, or -1 when none follows or the deque was empty.
zinq_i32 _zinqDpq_Remove(_zinqDpq dpq, zinq_i32 index) noexcept;
// Ring index of the first item (from the head) equal to the pointer; -1 when absent.
zinq_i32 _zinqDpq_Find(_zinqDpq dpq, const void *item) noexcept;
// Binary search of a sorted deque: the ring index of an equal item, or the one's complement
// of the ring index where the item would go; -1 for an empty deque.
zinq_i32 _zinqDpq_FindOrdered(_zinqDpq dpq, const void *item, _zinqDpq_Compare compare) noexcept;
// Inserts a non-NULL item keeping the order, in front of whichever equal item the search met.
zinq_bool _zinqDpq_AddOrdered(_zinqDpq dpq, void *item, _zinqDpq_Compare compare) noexcept;

ZINQ_EXTERN_C_END
