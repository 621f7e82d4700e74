// Fixed-size chunk pools. A pool carves chunks from large blocks; each registered thread keeps
// a private cache of chunks per pool, so most allocations and releases take no lock; blocks
// that stay idle for a whole reclaim period go back to the system; every pool is registered
// process-wide so that it can be reported.
//
// Locks: the registry lock guards the pool hash, poolCount, reclaimQueue, timers, deleteCount
// and every pool's refCount and reclaimTimer; a pool's own lock guards its blocks and
// counters. The registry lock is never held while a pool lock is taken, except by
// _zinqPool_DumpAll, which takes the registry lock first. A thread's cache is touched by that thread only.
#pragma once

#include <cstddef>
#include <cstdlib>

#include "libqz/base/thread.h"
#include "zinq/events.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct __zinqDpa;
struct __zinqU32Hash;
struct __zinqMsg;

// Called with a chunk when it is first initialised (create) and when its block is freed
// (destroy).
typedef void (*_zinqPoolCallback)(void *chunk);

typedef struct _zinqPoolBlockRec_tag {
    struct _zinqPoolRec_tag *pool;              // owning pool
    struct _zinqPoolBlockRec_tag *previous;     // block list of the pool
    struct _zinqPoolBlockRec_tag *next;
    struct __zinqDpa *availableChunkList;       // free chunks; capacity chunksPerBlock
    zinq_u32 initializedChunks; // chunks initialised so far, in address order
    char *chunks;               // the memory
    zinq_u32 size;              // bytes at `chunks`
    zinq_u8 mmaped;             // `chunks` is a mapping, not heap memory
    zinq_u8 freeable;           // a reclaim pass found it idle; cleared when chunks are taken
} _zinqPoolBlockRec;

// All fields but `id`, `refCount` and `reclaimTimer` are guarded by `lock`; the fixed geometry
// (sizes, offset, counts given at creation, callbacks) never changes after creation.
typedef struct _zinqPoolRec_tag {
    zinq_u32 id;                 // unique, from the registry's poolCount
    __zinqMutexRec lock;         // the pool lock
    zinq_u32 refCount;           // registry lock: creator, reclaim timer, temporary users
    zinq_u32 reclaimTimer;       // registry lock: the reclaim timer event, or 0
    zinq_u32 blockSize;          // realChunkSize * chunksPerBlock bytes
    zinq_u32 chunkSize;          // as asked for
    zinq_u32 realChunkSize;      // chunkSize rounded up to a multiple of the pointer size
    zinq_u32 chunksPerBlock;
    zinq_u32 offset;             // where each chunk holds the pointer to its block
    zinq_u32 minBlockCount;      // made at creation, never reclaimed
    zinq_u32 refreshCount;       // batch size of cache refills and of lazy initialisation
    zinq_u32 blockCount;
    _zinqPoolBlockRec *blockListHead;
    _zinqPoolBlockRec *blockListTail;
    _zinqPoolCallback createCallback;
    _zinqPoolCallback destructCallback;
    zinq_u32 chunksAvailable;    // not handed out, uninitialised chunks included
    zinq_u64 chunksIssued;       // handed out
    zinq_u64 chunksReturned;     // given back to the blocks
    const char *creationFile;
    zinq_i32 creationLine;
} _zinqPoolRec;
typedef _zinqPoolRec *_zinqPool;

// The timers of the event layer, which sits above the pools. The runtime fills the table with
// its own timer calls and hands it over when it starts the reclaim timers
// (libqz/runtime/open.cpp); the pools keep it for the timers they stop later.
typedef struct {
    zinq_status (*create)(zinqEvent *event, zinqQueue queue, zinqEventCallback callback,
                          zinq_f64 interval, void *closure);
    zinq_status (*destroy)(zinqEvent event, zinqEventOnComplete completion);
} _zinqPoolTimersRec;

// The registry: one per process, from _zinqPool_CreateCC to _zinqPool_DestroyCC.
typedef struct _zinqPoolCCRec_tag {
    __zinqMutexRec lock;             // the registry lock
    _zinqThreadLocal key;            // each thread's cache; its destructor flushes the cache
    zinq_bool useLocalCaches;        // threads get caches
    zinq_u32 reclaimQueue;           // queue of the reclaim timers, 0 while none
    const _zinqPoolTimersRec *timers; // the last timers given; kept when the timers stop
    zinq_u32 poolCount;              // next pool id
    struct __zinqU32Hash *pools;     // pool id -> pool
    zinq_u32 deleteCount;            // raised by every pool destroy
    zinq_u32 generation;             // distinct for every registry made in the process; not 0
} _zinqPoolCCRec, *_zinqPoolCC;

// Lists of recently used pools a thread's cache finds without a hash look-up, per table.
#define ZINQPOOL_RECENT_LISTS 8

// A thread's cache; only its own thread touches it.
typedef struct _zinqPoolLCRec_tag {
    struct __zinqU32Hash *chunksAvailable; // pool id -> _zinqDpa of chunks fetched in a batch
    struct __zinqU32Hash *releasedChunks;  // pool id -> _zinqDpa of chunks this thread gave back
    zinq_u32 deleteCount;                  // registry's deleteCount at the last drop of stale pools
    zinq_u32 allReleasedCount;             // chunks released since the last flush
    // The lists last found in each of the two tables ([0] chunksAvailable, [1] releasedChunks)
    // with their pool ids, by the pool id's low bits, or NULL: a thread mostly takes and gives
    // chunks of a few pools, and this spares the hash look-up. Cleared whenever a flush may
    // drop lists.
    zinq_u32 lastIds[2][ZINQPOOL_RECENT_LISTS];
    struct __zinqDpa *lastLists[2][ZINQPOOL_RECENT_LISTS];
} _zinqPoolLCRec, *_zinqPoolLC;

ZINQ_EXTERN_C_BEGIN

// Makes the registry once; a second call returns ZINQ_OK at once. ZINQ_NO_MEMORY or the
// platform's status on failure, with nothing left behind.
zinq_status _zinqPool_CreateCC(zinq_bool useLocalCaches) noexcept;
// Frees every registered pool whatever its references, then the registry. End of process only.
void _zinqPool_DestroyCC(void) noexcept;

// A registered pool whose chunks are `chunkSize` bytes with the block pointer at `offset`
// (offset + pointer size <= chunk size); `minBlockCount` blocks are made at once and never
// reclaimed; refreshCount 0 counts as 1. NULL on failure or without a registry.
_zinqPool _zinqPool_CreateReal(zinq_u32 chunksPerBlock, zinq_u32 chunkSize, zinq_u32 offset,
                               _zinqPoolCallback createCallback,
                               _zinqPoolCallback destructCallback, zinq_u32 minBlockCount,
                               zinq_u32 refreshCount, const char *file, zinq_i32 line) noexcept;
// The creator gives the pool up; it is freed when its timer and temporary users let go too.
void _zinqPool_DestroyReal(_zinqPool pool, const char *file, zinq_i32 line) noexcept;
// A chunk, or NULL when none can be had.
void *_zinqPool_GetReal(_zinqPool pool, const char *file, zinq_i32 line) noexcept;
// Gives a chunk back. A chunk whose block word is NULL came from the heap: it is freed, after
// the destroy callback.
zinq_status _zinqPool_ReturnReal(_zinqPool pool, void *chunk, const char *file,
                                 zinq_i32 line) noexcept;
// Up to `count` chunks into `chunks` at once, as that many gets would hand them out; returns
// how many (fewer only when no more can be had).
zinq_u32 _zinqPool_GetMany(_zinqPool pool, void **chunks, zinq_u32 count) noexcept;
// Gives `count` chunks back at once, as that many releases would.
void _zinqPool_ReturnMany(_zinqPool pool, void *const *chunks, zinq_u32 count) noexcept;
// Chunks of all blocks and chunks not handed out (out pointers optional); returns the bytes
// of all blocks.
zinq_u64 _zinqPool_Memory(_zinqPool pool, zinq_u32 *allocatedChunks,
                          zinq_u32 *availableChunks) noexcept;

// Gives every pool a repeating 60-second reclaim timer on `queue`, made with `timers` (not
// NULL; kept until the registry goes), and every pool made later one at creation.
// ZINQ_NOT_PERMITTED while timers run; else the first failing creation's status.
zinq_status _zinqPool_StartReclaimTimers(zinq_u32 queue,
                                         const _zinqPoolTimersRec *timers) noexcept;
void _zinqPool_StopReclaimTimers(void) noexcept;
// The reclaim timer's callback (event, message, pool): frees blocks that stayed idle since the
// previous pass, never below the pool's minimum; marks the other idle blocks. Timer thread.
void _zinqPool_Reclaim(zinq_u32 event, struct __zinqMsg *msg, void *closure) noexcept;

// Gives the calling thread a cache when caches are on and it has none; without one the thread
// works through the pool locks.
void _zinqPool_RegisterThread(void) noexcept;
// Flushes and drops the calling thread's cache.
void _zinqPool_UnregisterThread(void) noexcept;
// The platform's thread start hook: body(arg) runs between the thread's registration and its
// unregistration.
void *_zinqPool_ThreadHook(_zinqThreadEntry body, void *arg) noexcept;
// Returns every cached and released chunk to its pool and frees the cache.
void _zinqPool_DestroyLC(_zinqPoolLC cache) noexcept;

// Writes every pool, with a map of each block, to the log.
void _zinqPool_DumpAll(void) noexcept;

// ---- Defined by each program's flavour (libqz/lib/ for the client library) ----
// Memory of one block; *mmaped says whether it is a mapping. NULL when out of memory.
void *_zinqPool_AllocBlockMemory(zinq_u32 size, zinq_u8 *mmaped) noexcept;
void _zinqPool_FreeBlockMemory(void *memory, zinq_u32 size, zinq_u8 mmaped) noexcept;
// First step of _zinqPool_UnregisterThread: frees what the program keeps per thread.
void _zinqPool_UnregisterProgramThread(void) noexcept;

ZINQ_EXTERN_C_END

namespace zinq {

// A record for a container: a chunk of the pool when one is given, else zeroed heap memory.
// A chunk keeps whatever it held before, the pool's block word included, so the caller sets
// every field but that word. NULL when out of memory.
inline void *poolTake(_zinqPool pool, size_t heapSize)
{
    if (pool == nullptr) return calloc(1, heapSize);
    return _zinqPool_GetReal(pool, __FILE__, __LINE__);
}

// Bytes of a chunk in front of the pool's block word: how much a record of the caller's own
// layout may use, counted from the chunk's start. 0 for no pool.
inline size_t poolRoomBeforeBlockWord(_zinqPool pool)
{
    return pool != nullptr ? pool->offset : 0;
}

// Gives back what poolTake handed out with the same pool.
inline void poolGive(_zinqPool pool, void *chunk)
{
    if (pool == nullptr) free(chunk);
    else _zinqPool_ReturnReal(pool, chunk, __FILE__, __LINE__);
}

} // namespace zinq
