// Reference-counted byte buffers for message images. A buffer filled by a read holds many
// messages, each viewed by its own shell; it lives while any shell, pending write or handed-out
// pointer holds a reference. Records come from a process-wide pool; a data pool's chunks carry
// the bytes inline behind the record, so such a buffer costs one pool operation.
#pragma once

#include "libqz/base/pool.h"
#include "libqz/base/thread.h"
#include "zinq/status.h"
#include "zinq/types.h"

typedef struct _zinqBufferRec_tag {
    zinq_u8 *data;      // inline behind the record for a data-pool chunk, else a separate block
    zinq_u32 size;      // bytes at `data`
    zinq_u32 refs;      // changed atomically once shared (_zinq_AtomicIncrement)
    _zinqPool pool;     // the record's pool, NULL for a record from the heap
    zinq_u8 lockExists; // `lock` has been made; a pooled record keeps it from use to use
    __zinqMutexRec lock;
    struct _zinqPoolBlockRec_tag *block; // pool block of the record; written by the pool only
} _zinqBufferRec, *_zinqBuffer;

// Everything but `refs` is written only by the thread that owns the buffer before it shares it.
// Taking a reference: _zinq_AtomicIncrement(&buffer->refs, &buffer->lock).

ZINQ_EXTERN_C_BEGIN

// Makes the record pool when the library opens; ZINQ_NO_MEMORY on failure.
zinq_status _zinqBuffer_CreatePool(void) noexcept;
void _zinqBuffer_DestroyPool(void) noexcept;
// A pool whose chunks are a record followed by `dataSize` bytes.
zinq_status _zinqBuffer_CreatePoolWithData(_zinqPool *pool, zinq_u32 bufsPerBlock,
                                           zinq_u32 dataSize) noexcept;
// Records of the record pool: all of them and the free ones; returns the pool's bytes.
zinq_u64 _zinqBuffer_PoolMemory(zinq_u32 *allocated, zinq_u32 *available) noexcept;

// A buffer of `size` bytes with one reference: inline from `pool` when its chunks hold exactly
// that many bytes, else a record with separate bytes (1 to 31 bytes are raised to 32). NULL
// when out of memory.
_zinqBuffer _zinqBuffer_CreateWithData(_zinqPool pool, zinq_u32 size) noexcept;
_zinqBuffer _zinqBuffer_Create(zinq_u32 size) noexcept;
// A new buffer of `newSize` bytes holding `copyLength` bytes of `buffer` from `offset`. NULL
// when out of memory or when the bytes asked for lie outside either buffer.
_zinqBuffer _zinqBuffer_Copy(_zinqBuffer buffer, zinq_u32 offset, zinq_u32 newSize,
                             zinq_u32 copyLength) noexcept;
// Enlarges the bytes by `additional`, keeping them; ZINQ_NO_MEMORY leaves the buffer unchanged.
zinq_status _zinqBuffer_Expand(_zinqBuffer buffer, zinq_u32 additional) noexcept;
// Drops one reference; the last frees the buffer or gives it back to its pool. Accepts NULL.
void _zinqBuffer_Release(_zinqBuffer buffer) noexcept;
// Takes `count` more references at once (one atomic operation for a batch of messages that
// share the buffer).
void _zinqBuffer_RetainMany(_zinqBuffer buffer, zinq_u32 count) noexcept;

ZINQ_EXTERN_C_END
