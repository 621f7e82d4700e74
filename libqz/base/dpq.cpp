// Ring deque: event queues and packet lists push at one end and pop at the other; the
// power-of-two capacity keeps the ring arithmetic to a mask.
#include "libqz/base/dpq.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libqz/base/log.h"

namespace {

zinq_u32 ringNext(const __zinqDpq *q, zinq_u32 index)
{
    return (index + 1) & q->wMask;
}

zinq_u32 ringPrev(const __zinqDpq *q, zinq_u32 index)
{
    return (index - 1) & q->wMask;
}

// Items from the head up to, not including, ring index `index`.
zinq_u32 countBefore(const __zinqDpq *q, zinq_u32 index)
{
    return (index - q->head) & q->wMask;
}

zinq_i32 compareItems(const void *item1, const void *item2, _zinqDpq_Compare compare)
{
    if (compare != nullptr) return compare(item1, item2);
    auto p1 = reinterpret_cast<uintptr_t>(item1);
    auto p2 = reinterpret_cast<uintptr_t>(item2);
    return p1 < p2 ? -1 : (p1 > p2 ? 1 : 0);
}

// Keeps one slot free: grows before the push that would fill the last one.
bool makeRoom(__zinqDpq *q)
{
    return q->nU + 1 < q->nA || _zinqDpq_Grow(q);
}

} // namespace

extern "C" _zinqDpq _zinqDpq_Create(zinq_u32 capacity) noexcept
{
    if (capacity == 0 || (capacity & (capacity - 1)) != 0) return nullptr;
    auto *q = static_cast<__zinqDpq *>(calloc(1, sizeof(__zinqDpq)));
    if (q == nullptr) return nullptr;
    q->a = static_cast<void **>(calloc(capacity, sizeof(void *)));
    if (q->a == nullptr) {
        free(q);
        return nullptr;
    }
    q->nA = capacity;
    q->wMask = capacity - 1;
    q->initSize = capacity;
    return q;
}

extern "C" void _zinqDpq_Destroy(_zinqDpq dpq) noexcept
{
    if (dpq == nullptr) return;
    free(dpq->a);
    free(dpq);
}

extern "C" zinq_bool _zinqDpq_Grow(_zinqDpq dpq) noexcept
{
    if (dpq->nA > UINT32_MAX / 2) return ZINQ_FALSE;
    zinq_u32 oldCount = dpq->nA;
    auto *slots = static_cast<void **>(realloc(dpq->a, 2 * size_t{oldCount} * sizeof(void *)));
    if (slots == nullptr) return ZINQ_FALSE;
    memset(&slots[oldCount], 0, oldCount * sizeof(void *));
    if (dpq->nU > 0 && dpq->tail < dpq->head) {
        // The wrapped run 0 .. tail goes behind the old end, so the items run from the head.
        memcpy(&slots[oldCount], slots, (dpq->tail + 1) * sizeof(void *));
        memset(slots, 0, (dpq->tail + 1) * sizeof(void *));
        dpq->tail = dpq->head + dpq->nU - 1;
    }
    dpq->a = slots;
    dpq->nA = 2 * oldCount;
    dpq->wMask = dpq->nA - 1;
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinqDpq_Push(_zinqDpq dpq, void *item) noexcept
{
    if (!makeRoom(dpq)) return ZINQ_FALSE;
    if (dpq->nU > 0) dpq->tail = ringNext(dpq, dpq->tail);
    dpq->a[dpq->tail] = item;
    dpq->nU++;
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinqDpq_PushFirst(_zinqDpq dpq, void *item) noexcept
{
    if (!makeRoom(dpq)) return ZINQ_FALSE;
    if (dpq->nU > 0) dpq->head = ringPrev(dpq, dpq->head);
    dpq->a[dpq->head] = item;
    dpq->nU++;
    return ZINQ_TRUE;
}

extern "C" void *_zinqDpq_Pop(_zinqDpq dpq) noexcept
{
    if (dpq == nullptr || dpq->nU == 0) return nullptr;
    void *item = dpq->a[dpq->head];
    dpq->a[dpq->head] = nullptr;
    if (--dpq->nU == 0) dpq->head = dpq->tail = 0;
    else dpq->head = ringNext(dpq, dpq->head);
    return item;
}

extern "C" void *_zinqDpq_PopLast(_zinqDpq dpq) noexcept
{
    if (dpq == nullptr || dpq->nU == 0) return nullptr;
    void *item = dpq->a[dpq->tail];
    dpq->a[dpq->tail] = nullptr;
    if (--dpq->nU == 0) dpq->head = dpq->tail = 0;
    else dpq->tail = ringPrev(dpq, dpq->tail);
    return item;
}

extern "C" zinq_i32 _zinqDpq_Remove(_zinqDpq dpq, zinq_i32 index) noexcept
{
    if (dpq->nU == 0) return -1;
    auto idx = static_cast<zinq_u32>(index);
    ZINQ_ASSERT(idx <= dpq->wMask && countBefore(dpq, idx) < dpq->nU);
    if (idx == dpq->head) {
        _zinqDpq_Pop(dpq);
        return dpq->nU == 0 ? -1 : static_cast<zinq_i32>(dpq->head);
    }
    if (idx == dpq->tail) {
        _zinqDpq_PopLast(dpq);
        return -1;
    }
    zinq_u32 before = countBefore(dpq, idx);
    zinq_u32 after = (dpq->tail - idx) & dpq->wMask;
    dpq->nU--;
    if (before < after) {
        // The items in front move one slot towards the tail.
        for (zinq_u32 i = idx; i != dpq->head; i = ringPrev(dpq, i))
            dpq->a[i] = dpq->a[ringPrev(dpq, i)];
        dpq->a[dpq->head] = nullptr;
        dpq->head = ringNext(dpq, dpq->head);
        return static_cast<zinq_i32>(ringNext(dpq, idx));
    }
    // The items behind move one slot towards the head.
    for (zinq_u32 i = idx; i != dpq->tail; i = ringNext(dpq, i))
        dpq->a[i] = dpq->a[ringNext(dpq, i)];
    dpq->a[dpq->tail] = nullptr;
    dpq->tail = ringPrev(dpq, dpq->tail);
    return index;
}

extern "C" zinq_i32 _zinqDpq_Find(_zinqDpq dpq, const void *item) noexcept
{
    zinq_u32 i = dpq->head;
    for (zinq_u32 n = 0; n < dpq->nU; ++n, i = ringNext(dpq, i))
        if (dpq->a[i] == item) return static_cast<zinq_i32>(i);
    return -1;
}

extern "C" zinq_i32 _zinqDpq_FindOrdered(_zinqDpq dpq, const void *item,
                                         _zinqDpq_Compare compare) noexcept
{
    if (dpq->nU == 0) return -1;
    // Positions counted from the head; the result is turned into a ring index.
    int64_t left = 0, right = static_cast<int64_t>(dpq->nU) - 1;
    while (right >= left) {
        int64_t mid = (left + right) / 2;
        zinq_u32 ring = (dpq->head + static_cast<zinq_u32>(mid)) & dpq->wMask;
        zinq_i32 c = compareItems(item, dpq->a[ring], compare);
        if (c == 0) return static_cast<zinq_i32>(ring);
        if (c > 0) left = mid + 1;
        else right = mid - 1;
    }
    return ~static_cast<zinq_i32>((dpq->head + static_cast<zinq_u32>(left)) & dpq->wMask);
}

extern "C" zinq_bool _zinqDpq_AddOrdered(_zinqDpq dpq, void *item,
                                         _zinqDpq_Compare compare) noexcept
{
    if (item == nullptr || !makeRoom(dpq)) return ZINQ_FALSE;
    if (dpq->nU == 0) return _zinqDpq_PushFirst(dpq, item);
    zinq_i32 found = _zinqDpq_FindOrdered(dpq, item, compare);
    auto target = static_cast<zinq_u32>(found >= 0 ? found : ~found);
    if (target == dpq->head) return _zinqDpq_PushFirst(dpq, item);
    if (target == ringNext(dpq, dpq->tail)) return _zinqDpq_Push(dpq, item);
    zinq_u32 before = countBefore(dpq, target);
    zinq_u32 fromTarget = ((dpq->tail - target) & dpq->wMask) + 1;
    if (before < fromTarget) {
        // The items in front of the target move one slot towards the head.
        dpq->head = ringPrev(dpq, dpq->head);
        zinq_u32 last = ringPrev(dpq, target);
        for (zinq_u32 i = dpq->head; i != last; i = ringNext(dpq, i))
            dpq->a[i] = dpq->a[ringNext(dpq, i)];
        dpq->a[last] = item;
    } else {
        // The items from the target on move one slot towards the tail.
        dpq->tail = ringNext(dpq, dpq->tail);
        for (zinq_u32 i = dpq->tail; i != target; i = ringPrev(dpq, i))
            dpq->a[i] = dpq->a[ringPrev(dpq, i)];
        dpq->a[target] = item;
    }
    dpq->nU++;
    return ZINQ_TRUE;
}
