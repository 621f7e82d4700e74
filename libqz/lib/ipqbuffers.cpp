// Library flavour of the link queues' buffers: fresh reads, coalesced writes and the exact
// copies of small reads come from pools whose chunks carry the bytes inline, so a client that
// reads or writes one message at a time takes nothing from the heap per message; other sizes
// come from the heap. Released chunks go back through the releasing thread's pool cache, and
// blocks that stay idle go back to the system.
#include "libqz/link/ipq.h"

#include <cstring>

#include "libqz/base/buffer.h"
#include "libqz/base/log.h"
#include "libqz/base/thread.h"

namespace {

struct PoolShape {
    zinq_u32 perBlock;
    zinq_u32 size;
};
// Fresh reads (the default blind read), coalesced writes, and two classes of exact copies.
constexpr PoolShape kRead = {8, 128 * 1024};
constexpr PoolShape kCoalesce = {16, 16 * 1024};
constexpr PoolShape kCopies[] = {{64, 1024}, {16, 8 * 1024}};

// Written once by makePools; a pool that could not be made stays NULL and its buffers come
// from the heap.
_zinqPool readPool = nullptr;
_zinqPool coalescePool = nullptr;
_zinqPool copyPools[2] = {};
_zinqThreadOnce once = ZINQ_THREAD_ONCE_INIT;

_zinqPool makePool(const PoolShape &shape)
{
    _zinqPool pool = nullptr;
    return _zinqBuffer_CreatePoolWithData(&pool, shape.perBlock, shape.size) == ZINQ_OK ? pool
                                                                                        : nullptr;
}

void makePools()
{
    readPool = makePool(kRead);
    coalescePool = makePool(kCoalesce);
    for (size_t i = 0; i < 2; ++i) copyPools[i] = makePool(kCopies[i]);
}

void counts(_zinqPool pool, zinq_u32 *all, zinq_u32 *free)
{
    *all = *free = 0;
    if (pool != nullptr) _zinqPool_Memory(pool, all, free);
}

} // namespace

extern "C" void _zinqIPQ_PoolMemory(zinq_u32 counters[8]) noexcept
{
    _zinqThread_Once(&once, makePools);
    counts(readPool, &counters[0], &counters[1]);
    counters[2] = counters[3] = 0; // grown reads come from the heap
    counts(coalescePool, &counters[4], &counters[5]);
    counters[6] = counters[7] = 0;
}

// A buffer of the kind's pool when the size is the pool's, else from the heap.
extern "C" _zinqBuffer _zinqIPQ_GetBuffer(_zinqIPQBufferKind kind, zinq_u32 size) noexcept
{
    _zinqThread_Once(&once, makePools);
    _zinqPool pool = nullptr;
    if (kind == ZINQ_IPQ_BUFFER_READ && size == kRead.size) pool = readPool;
    if (kind == ZINQ_IPQ_BUFFER_COALESCE && size == kCoalesce.size) pool = coalescePool;
    return _zinqBuffer_CreateWithData(pool, size);
}

extern "C" void _zinqIPQ_ReadBufferFailed(void) noexcept
{
    _zinq_derror("DrainQueue: out of memory.\n");
}

// The copy lies in a chunk of the smallest class that holds it; its size is the copied length
// (the chunk's room behind it is never read).
extern "C" _zinqBuffer _zinqIPQ_CopyReadBuffer(_zinqBuffer buffer, zinq_u32 length) noexcept
{
    _zinqThread_Once(&once, makePools);
    if (length > buffer->size) return nullptr;
    for (size_t i = 0; i < 2; ++i) {
        if (copyPools[i] == nullptr || length > kCopies[i].size) continue;
        _zinqBuffer copy = _zinqBuffer_CreateWithData(copyPools[i], kCopies[i].size);
        if (copy == nullptr) return nullptr;
        memcpy(copy->data, buffer->data, length);
        copy->size = length;
        return copy;
    }
    return _zinqBuffer_Copy(buffer, 0, length, length);
}
