// Message image decode and every reader path: the input is one received image, held in a
// buffer of exactly its bytes as a link read would hold it. The one-pass reading of a plain
// send's envelope must agree with the general reader on every input.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/msgwalk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1u << 20) return 0;
    _zinqBuffer buffer = _zinqBuffer_Create(static_cast<zinq_u32>(size));
    if (buffer == nullptr) return 0;
    memcpy(buffer->data, data, size);
    zinqfuzz::readReceived(buffer, 0);
    _zinqBuffer_Release(buffer);
    if (!zinqfuzz::envelopeReadsAlike(data, size)) __builtin_trap();
    return 0;
}
