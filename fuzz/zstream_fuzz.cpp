// The stream compression plug-in's receive side: arbitrary bytes as the compressed stream from
// a peer, decompressed by the plug-in's own code as reads of a chosen size with receive buffers
// of a chosen size. A zlib stream can expand about a thousandfold, so a small input may give
// much output: what comes out is counted, never held.
//
// The input: one byte choosing the read size, one the receive buffer size, then the wire.
#include <cstddef>
#include <cstdint>

#include "libqz/link/zcompr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > (1u << 16)) return 0;
    const zinq_u32 readSize = 1u + data[0] * 97u;
    const zinq_u32 bufferSize = 1u + data[1] * 61u;
    zinq_u64 inflated = 0;
    if (_zinqZC_InflateWire(data + 2, static_cast<zinq_u32>(size - 2), readSize, bufferSize,
                            &inflated) == ZINQ_TIMEOUT)
        __builtin_trap();
    return 0;
}
