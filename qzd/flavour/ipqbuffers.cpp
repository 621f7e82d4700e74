// The daemons' flavour of the link queues' buffers: four pools shared by every connection,
// made with the first queue, so that the many client connections of a daemon reuse a few
// large blocks instead of the heap.
#include "qzd/core/flavour.h"

#include "libqz/base/buffer.h"
#include "libqz/link/ipq.h"
#include "libqz/base/log.h"
#include "libqz/base/thread.h"
#include "qzd/distribution/report.h"

namespace {

// One pool per buffer kind, in kind order: fresh reads, grown reads, coalesced writes, frames.
struct PoolShape {
    zinq_u32 perBlock;
    zinq_u32 size;
};
constexpr PoolShape kShapes[] = {
    {32, 128 * 1024}, // ZINQ_IPQ_BUFFER_READ
    {25, 160 * 1024}, // ZINQ_IPQ_BUFFER_READ_GROWN
    {256, 16 * 1024}, // ZINQ_IPQ_BUFFER_COALESCE
    {12, 8},          // ZINQ_IPQ_BUFFER_FRAME
};
static_assert(ZINQ_IPQ_BUFFER_READ == 0 && ZINQ_IPQ_BUFFER_FRAME == 3, "one shape per kind");

// Written once by makePools; a pool that could not be made stays NULL and its kind comes
// from the heap.
_zinqPool pools[4] = {};
_zinqThreadOnce once = ZINQ_THREAD_ONCE_INIT;

void makePools()
{
    for (size_t i = 0; i < 4; i++)
        if (_zinqBuffer_CreatePoolWithData(&pools[i], kShapes[i].perBlock, kShapes[i].size) !=
            ZINQ_OK)
            pools[i] = nullptr;
}

} // namespace

extern "C" void _zinqIPQ_PoolMemory(zinq_u32 counters[8]) noexcept
{
    for (size_t i = 0; i < 4; i++) {
        counters[2 * i] = counters[2 * i + 1] = 0;
        if (pools[i] != nullptr) _zinqPool_Memory(pools[i], &counters[2 * i], &counters[2 * i + 1]);
    }
}

extern "C" zinq_u64 _qzd_IPQPoolBytes(void) noexcept
{
    zinq_u64 bytes = 0;
    for (_zinqPool pool : pools)
        if (pool != nullptr) bytes += _zinqPool_Memory(pool, nullptr, nullptr);
    return bytes;
}

// A buffer of the kind's pool when the size is the pool's, else from the heap.
extern "C" _zinqBuffer _zinqIPQ_GetBuffer(_zinqIPQBufferKind kind, zinq_u32 size) noexcept
{
    _zinqThread_Once(&once, makePools);
    auto k = static_cast<size_t>(kind);
    return _zinqBuffer_CreateWithData(k < 4 ? pools[k] : nullptr, size);
}

extern "C" void _zinqIPQ_ReadBufferFailed(void) noexcept
{
    _zinq_derror("out of memory receiving client message.");
    reportMemoryProfile();
}

extern "C" _zinqBuffer _zinqIPQ_CopyReadBuffer(_zinqBuffer buffer, zinq_u32 length) noexcept
{
    return _zinqBuffer_Copy(buffer, 0, length, length);
}
