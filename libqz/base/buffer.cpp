// Reference-counted buffers. Pooled records keep their mutex from one use to the next, so a
// buffer costs one pool operation (inline data) or one pool operation and one malloc.
#include "libqz/base/buffer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr zinq_u32 kRecordsPerBlock = 100;
// A tenth of the block, the same ratio that _zinqBuffer_CreatePoolWithData derives from its own
// block size.
constexpr zinq_u32 kRecordRefresh = 10;
// Separate data is never smaller than this, except for an empty buffer.
constexpr zinq_u32 kMinimumData = 32;

// Made when the library opens, before its threads use buffers.
std::atomic<_zinqPool> gBufferPool{nullptr};

// Only the flag is cleared. The first buffer made from the record then creates the mutex, and
// later uses find the flag set and skip that step.
void initBufferShell(void *chunk)
{
    static_cast<_zinqBufferRec *>(chunk)->lockExists = 0;
}

// The mutex outlives single buffers, so it is destroyed here, with the chunk, and only if it was
// ever made.
void destroyBufferShell(void *chunk)
{
    auto *b = static_cast<_zinqBufferRec *>(chunk);
    if (b->lockExists) _zinqMutex_Destroy(&b->lock);
}

_zinqPool makeRecordPool(zinq_u32 perBlock, zinq_u32 dataSize, zinq_u32 refresh)
{
    // Without this test the chunk size could wrap in 32 bits, giving chunks far smaller than the
    // data they are meant to carry.
    if (dataSize > UINT32_MAX - sizeof(_zinqBufferRec)) return nullptr;
    return _zinqPool_CreateReal(perBlock, static_cast<zinq_u32>(sizeof(_zinqBufferRec) + dataSize),
                                offsetof(_zinqBufferRec, block), initBufferShell,
                                destroyBufferShell, 1, refresh, __FILE__, __LINE__);
}

// Where the bytes of a data-pool chunk stand while they are inline.
zinq_u8 *inlineData(_zinqBufferRec *b)
{
    return reinterpret_cast<zinq_u8 *>(b + 1);
}

bool hasInlineData(_zinqBufferRec *b)
{
    // A heap record has no bytes behind it, hence the test of the pool. Once _zinqBuffer_Expand
    // has moved the bytes out, the pointers differ and the data counts as separate.
    return b->pool != nullptr && b->data == inlineData(b);
}

// Frees a record that has no references (or never got the first one).
void freeBuffer(_zinqBufferRec *b)
{
    // Separate data must go before the record is returned, since another thread may take the
    // record at once. Inline bytes are part of the chunk and must not be passed to free.
    if (!hasInlineData(b)) free(b->data);
    if (b->pool != nullptr) {
        _zinqPool_ReturnReal(b->pool, b, __FILE__, __LINE__);
        return;
    }
    if (b->lockExists) _zinqMutex_Destroy(&b->lock);
    free(b);
}

} // namespace

extern "C" zinq_status _zinqBuffer_CreatePool(void) noexcept
{
    if (gBufferPool.load(std::memory_order_acquire) != nullptr) return ZINQ_OK;
    _zinqPool pool = makeRecordPool(kRecordsPerBlock, 0, kRecordRefresh);
    if (pool == nullptr) return ZINQ_NO_MEMORY;
    _zinqPool expected = nullptr;
    // Two threads may both have built a pool. The loser of the exchange destroys its own and still
    // reports success, because a pool is in place.
    if (!gBufferPool.compare_exchange_strong(expected, pool, std::memory_order_acq_rel))
        _zinqPool_DestroyReal(pool, __FILE__, __LINE__);
    return ZINQ_OK;
}

extern "C" void _zinqBuffer_DestroyPool(void) noexcept
{
    // The exchange lets one caller alone receive the pool, so it cannot be destroyed twice.
    // Buffers created afterwards take their records from the heap.
    _zinqPool pool = gBufferPool.exchange(nullptr, std::memory_order_acq_rel);
    if (pool != nullptr) _zinqPool_DestroyReal(pool, __FILE__, __LINE__);
}

extern "C" zinq_status _zinqBuffer_CreatePoolWithData(_zinqPool *pool, zinq_u32 bufsPerBlock,
                                                      zinq_u32 dataSize) noexcept
{
    if (pool == nullptr) return ZINQ_INVALID_ARG;
    *pool = makeRecordPool(bufsPerBlock, dataSize, bufsPerBlock / 10);
    return *pool != nullptr ? ZINQ_OK : ZINQ_NO_MEMORY;
}

extern "C" zinq_u64 _zinqBuffer_PoolMemory(zinq_u32 *allocated, zinq_u32 *available) noexcept
{
    _zinqPool pool = gBufferPool.load(std::memory_order_acquire);
    if (pool != nullptr) return _zinqPool_Memory(pool, allocated, available);
    if (allocated != nullptr) *allocated = 0;
    if (available != nullptr) *available = 0;
    return 0;
}

extern "C" _zinqBuffer _zinqBuffer_CreateWithData(_zinqPool pool, zinq_u32 size) noexcept
{
    _zinqBufferRec *b;
    // The match must be exact: a chunk with more room is not used either. The 64-bit sum cannot
    // wrap for a large size.
    bool inlined = pool != nullptr && uint64_t{pool->chunkSize} == sizeof(_zinqBufferRec) + uint64_t{size};
    if (!inlined) pool = gBufferPool.load(std::memory_order_acquire);
    if (pool != nullptr) {
        b = static_cast<_zinqBufferRec *>(_zinqPool_GetReal(pool, __FILE__, __LINE__));
    } else {
        // The zero fill stands in for initBufferShell: lockExists starts as 0, so the mutex is
        // made below.
        b = static_cast<_zinqBufferRec *>(calloc(1, sizeof(_zinqBufferRec)));
    }
    if (b == nullptr) return nullptr;
    b->pool = pool;
    if (inlined) {
        b->data = inlineData(b);
    } else {
        // A pooled record still holds the pointer from its last use. It is reset before anything
        // can fail, or freeBuffer would free that block again.
        b->data = nullptr;
        // A request for 5 bytes gets 32, while 0 stays 0 and leaves data null.
        if (size > 0 && size < kMinimumData) size = kMinimumData;
    }
    b->size = size;
    b->refs = 1;
    bool ok = true;
    if (!b->lockExists) {
        ok = _zinqMutex_CreateInBuffer(&b->lock, sizeof b->lock) == ZINQ_OK;
        b->lockExists = ok ? 1 : 0;
    }
    if (ok && !inlined && size > 0) {
        b->data = static_cast<zinq_u8 *>(malloc(size));
        ok = b->data != nullptr;
    }
    if (!ok) {
        // Works for each partial state: data is null or inline, and lockExists tells whether there
        // is a mutex.
        freeBuffer(b);
        return nullptr;
    }
    return b;
}

extern "C" _zinqBuffer _zinqBuffer_Create(zinq_u32 size) noexcept
{
    return _zinqBuffer_CreateWithData(nullptr, size);
}

extern "C" _zinqBuffer _zinqBuffer_Copy(_zinqBuffer buffer, zinq_u32 offset, zinq_u32 newSize,
                                        zinq_u32 copyLength) noexcept
{
    // The sum is taken in 64 bits: offset 4294967295 with length 2 would wrap to 1 in 32 bits and
    // pass the test.
    if (buffer == nullptr || uint64_t{offset} + copyLength > buffer->size || copyLength > newSize)
        return nullptr;
    _zinqBuffer copy = _zinqBuffer_Create(newSize);
    // Bytes beyond copyLength are left uninitialised.
    if (copy != nullptr && copyLength > 0) memcpy(copy->data, buffer->data + offset, copyLength);
    return copy;
}

extern "C" zinq_status _zinqBuffer_Expand(_zinqBuffer buffer, zinq_u32 additional) noexcept
{
    if (additional == 0) return ZINQ_OK;
    if (buffer->size > UINT32_MAX - additional) return ZINQ_NO_MEMORY;
    zinq_u32 newSize = buffer->size + additional;
    zinq_u8 *data;
    if (hasInlineData(buffer)) {
        // The bytes leave the chunk for good; the chunk then counts as a plain record.
        data = static_cast<zinq_u8 *>(malloc(newSize));
        if (data != nullptr && buffer->size > 0) memcpy(data, buffer->data, buffer->size);
    } else {
        // An empty buffer has null data, for which realloc acts like malloc. On failure the old
        // block stays valid, which is why the fields are changed only after the check. On success
        // the bytes may have moved, so earlier pointers into them must not be used.
        data = static_cast<zinq_u8 *>(realloc(buffer->data, newSize));
    }
    if (data == nullptr) return ZINQ_NO_MEMORY;
    buffer->data = data;
    buffer->size = newSize;
    return ZINQ_OK;
}

extern "C" void _zinqBuffer_RetainMany(_zinqBuffer buffer, zinq_u32 count) noexcept
{
    if (buffer == nullptr || count == 0) return;
    // The caller must already hold a reference; otherwise the record could be freed or reused
    // before the count rises.
    std::atomic_ref<zinq_u32>(buffer->refs).fetch_add(count, std::memory_order_acq_rel);
}

extern "C" void _zinqBuffer_Release(_zinqBuffer buffer) noexcept
{
    if (buffer == nullptr) return;
    // The result is the count after the decrement, so only the thread that drops the last
    // reference goes on to free.
    if (_zinq_AtomicDecrement(&buffer->refs, &buffer->lock) != 0) return;
    freeBuffer(buffer);
}
