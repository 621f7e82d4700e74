// Library flavour of the link queues' buffers: every buffer comes from the heap (the daemons
// keep shared pools and their accumulators instead).
#include "libqz/link/ipq.h"
#include "libqz/base/log.h"

extern "C" void _zinqIPQ_PoolMemory(zinq_u32 counters[8]) noexcept
{
    for (int i = 0; i < 8; ++i) counters[i] = 0;
}

extern "C" _zinqBuffer _zinqIPQ_GetBuffer(_zinqIPQBufferKind, zinq_u32 size) noexcept
{
    return _zinqBuffer_Create(size);
}

extern "C" void _zinqIPQ_ReadBufferFailed(void) noexcept
{
    _zinq_derror("DrainQueue: out of memory.\n");
}

extern "C" _zinqBuffer _zinqIPQ_CopyReadBuffer(_zinqBuffer buffer, zinq_u32 length) noexcept
{
    return _zinqBuffer_Copy(buffer, 0, length, length);
}
