// Chunk pools with per-thread caches, lazy chunk initialisation, idle-block reclaim and the
// process-wide registry.
#include "libqz/base/pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "libqz/base/dpa.h"
#include "libqz/base/hash.h"
#include "libqz/base/log.h"

namespace {

constexpr zinq_u32 kRegistrySlots = 128;
constexpr zinq_u32 kCacheSlots = 128;
// A thread gives its released chunks back after this many releases.
constexpr zinq_u32 kReleaseFlushCount = 256;
constexpr zinq_f64 kReclaimInterval = 60.0;
constexpr zinq_u32 kStopListSlots = 32;
constexpr size_t kChunkAlignment = sizeof(void *);
// Characters per line of a block map in the pool report.
constexpr zinq_u32 kMapLineChunks = 50;

// Written once by _zinqPool_CreateCC, before any pool exists; read by every thread.
std::atomic<_zinqPoolCC> gCC{nullptr};

using Block = _zinqPoolBlockRec;

// ---- chunks and blocks; pool lock held unless the pool is not yet shared ----

Block *blockOf(const _zinqPoolRec *pool, const void *chunk)
{
    Block *block;
    memcpy(&block, static_cast<const char *>(chunk) + pool->offset, sizeof block);
    return block;
}

// Initialises up to `count` more chunks of the block, in address order.
void initChunks(_zinqPoolRec *pool, Block *block, zinq_u32 count)
{
    while (count-- > 0 && block->initializedChunks < pool->chunksPerBlock) {
        char *chunk = block->chunks + size_t{block->initializedChunks} * pool->realChunkSize;
        if (pool->createCallback != nullptr) pool->createCallback(chunk);
        memcpy(chunk + pool->offset, &block, sizeof block);
        // The list was made with room for every chunk of the block: this never grows it.
        _zinqDpa_Add(block->availableChunkList, chunk);
        block->initializedChunks++;
    }
}

void freeBlock(_zinqPoolRec *pool, Block *block)
{
    if (pool->destructCallback != nullptr) {
        for (zinq_u32 i = 0; i < block->initializedChunks; ++i)
            pool->destructCallback(block->chunks + size_t{i} * pool->realChunkSize);
    }
    _zinqPool_FreeBlockMemory(block->chunks, block->size, block->mmaped);
    _zinqDpa_Destroy(block->availableChunkList);
    free(block);
}

void unlinkBlock(_zinqPoolRec *pool, Block *block)
{
    if (block->previous != nullptr) block->previous->next = block->next;
    else pool->blockListHead = block->next;
    if (block->next != nullptr) block->next->previous = block->previous;
    else pool->blockListTail = block->previous;
    block->previous = block->next = nullptr;
}

void linkBlockAtHead(_zinqPoolRec *pool, Block *block)
{
    block->previous = nullptr;
    block->next = pool->blockListHead;
    if (pool->blockListHead != nullptr) pool->blockListHead->previous = block;
    else pool->blockListTail = block;
    pool->blockListHead = block;
}

// A new block at the head of the list with `initCount` chunks initialised.
bool makeBlock(_zinqPoolRec *pool, zinq_u32 initCount)
{
    auto *block = static_cast<Block *>(calloc(1, sizeof(Block)));
    if (block == nullptr) return false;
    block->pool = pool;
    block->size = pool->blockSize;
    block->availableChunkList = _zinqDpa_Create(pool->chunksPerBlock);
    block->chunks = static_cast<char *>(_zinqPool_AllocBlockMemory(pool->blockSize, &block->mmaped));
    if (block->availableChunkList == nullptr || block->chunks == nullptr) {
        if (block->chunks != nullptr) _zinqPool_FreeBlockMemory(block->chunks, block->size, block->mmaped);
        _zinqDpa_Destroy(block->availableChunkList);
        free(block);
        return false;
    }
    linkBlockAtHead(pool, block);
    pool->blockCount++;
    pool->chunksAvailable += pool->chunksPerBlock;
    initChunks(pool, block, initCount);
    return true;
}

// Lazy initialisation: a block that runs short gets up to refreshCount more chunks.
void topUp(_zinqPoolRec *pool, Block *block)
{
    if (block->initializedChunks < pool->chunksPerBlock &&
        block->availableChunkList->nU < pool->refreshCount)
        initChunks(pool, block, pool->refreshCount);
}

bool isFullyInitialised(const _zinqPoolRec *pool, const Block *block)
{
    return block->initializedChunks == pool->chunksPerBlock;
}

// Gives one chunk back to its block.
void giveBackChunk(_zinqPoolRec *pool, void *chunk, bool moveEmptiedToHead)
{
    Block *block = blockOf(pool, chunk);
    ZINQ_ASSERT(block != nullptr && block->pool == pool);
    if (moveEmptiedToHead && block->availableChunkList->nU == 0 && block != pool->blockListHead) {
        unlinkBlock(pool, block);
        linkBlockAtHead(pool, block);
    }
    // In line: a flush gives chunks back one by one. The list has room for every chunk of its
    // block, so this never grows it.
    zinq::dpaAdd(block->availableChunkList, chunk);
    pool->chunksAvailable++;
    pool->chunksReturned++;
}

// ---- registry references ----

// The pool of an id with a reference taken, or NULL when it no longer exists.
_zinqPool acquirePool(_zinqPoolCC cc, zinq_u32 id)
{
    zinq::MutexLock lock(cc->lock);
    void *pool = nullptr;
    if (_zinqU32Hash_Get(cc->pools, id, &pool) != ZINQ_OK) return nullptr;
    static_cast<_zinqPool>(pool)->refCount++;
    return static_cast<_zinqPool>(pool);
}

void freePool(_zinqPool pool)
{
    Block *block = pool->blockListHead;
    while (block != nullptr) {
        Block *next = block->next;
        freeBlock(pool, block);
        block = next;
    }
    _zinqMutex_Destroy(&pool->lock);
    free(pool);
}

// Drops one reference; the last takes the pool out of the registry and frees it.
void releasePool(_zinqPool pool)
{
    _zinqPoolCC cc = gCC.load(std::memory_order_acquire);
    {
        zinq::MutexLock lock(cc->lock);
        if (--pool->refCount > 0) return;
        _zinqU32Hash_Remove(cc->pools, pool->id, nullptr);
    }
    freePool(pool);
}

// ---- reclaim timers ----

void timerGone(zinq_u32 event, void *closure)
{
    (void)event;
    releasePool(static_cast<_zinqPool>(closure));
}

// Registry lock held. Gives the pool its timer and the timer its reference.
zinq_status startTimer(_zinqPoolCC cc, _zinqPool pool)
{
    zinq_u32 event = 0;
    zinq_status s =
        cc->timers->create(&event, cc->reclaimQueue, _zinqPool_Reclaim, kReclaimInterval, pool);
    if (s != ZINQ_OK) return s;
    pool->reclaimTimer = event;
    pool->refCount++;
    return ZINQ_OK;
}

// No registry lock held; `timers` read under it. The timer's reference goes when the event
// layer is done with it.
void stopTimer(_zinqPool pool, zinq_u32 event, const _zinqPoolTimersRec *timers)
{
    if (timers->destroy(event, timerGone) != ZINQ_OK)
        releasePool(pool);
}

// ---- thread caches ----

// The calling thread's cache, remembered beside the registry's thread-local key: every chunk
// taken or given back asks for it, and the key's look-up was a library call each time. Valid
// while its generation is the registry's generation (a later registry never matches it).
std::atomic<zinq_u32> gGenerations{0};
// One record, so that a get or release finds both at one thread-local address.
struct KnownCache {
    zinq_u32 generation;
    _zinqPoolLC cache;
};
thread_local KnownCache tKnown = {0, nullptr};

void rememberCache(_zinqPoolCC cc, _zinqPoolLC lc)
{
    tKnown.generation = lc != nullptr ? cc->generation : 0;
    tKnown.cache = lc;
}

_zinqPoolLC currentCache(_zinqPoolCC cc)
{
    if (cc == nullptr || !cc->useLocalCaches) return nullptr;
    if (tKnown.generation == cc->generation) return tKnown.cache;
    void *cache = nullptr;
    if (_zinqThreadLocal_Get(cc->key, &cache) != ZINQ_OK) return nullptr;
    if (cache != nullptr) rememberCache(cc, static_cast<_zinqPoolLC>(cache));
    return static_cast<_zinqPoolLC>(cache);
}

// The calling thread's cache when it is already remembered for the current registry, else
// NULL (no cache, caches off, or not yet remembered): the in-line check of a get or release.
inline _zinqPoolLC knownCache()
{
    _zinqPoolCC cc = gCC.load(std::memory_order_acquire);
    const KnownCache &known = tKnown;
    return cc != nullptr && known.generation == cc->generation ? known.cache : nullptr;
}

// The last chunk of a list that holds one.
inline void *popLast(_zinqDpa list)
{
    void *chunk = list->a[--list->nU];
    list->a[list->nU] = nullptr;
    return chunk;
}

_zinqDpa cachedList(struct __zinqU32Hash *lists, zinq_u32 id)
{
    void *list = nullptr;
    _zinqU32Hash_Get(lists, id, &list);
    return static_cast<_zinqDpa>(list);
}

// The cache's list for a pool, made with room for a batch when there is none; NULL when out
// of memory.
_zinqDpa cachedListOrNew(struct __zinqU32Hash *lists, _zinqPool pool)
{
    _zinqDpa list = cachedList(lists, pool->id);
    if (list != nullptr) return list;
    list = _zinqDpa_Create(pool->refreshCount);
    if (list != nullptr && _zinqU32Hash_Set(lists, pool->id, list) != ZINQ_OK)
        list = _zinqDpa_Destroy(list);
    return list;
}

// The cache's list of a pool in table `which` (0 chunksAvailable, 1 releasedChunks) through
// the last-found entry; with `make` one is made when there is none. NULL when there is none
// (or no memory).
__attribute__((noinline)) _zinqDpa findList(_zinqPoolLC lc, int which, _zinqPool pool, bool make)
{
    const zinq_u32 recent = pool->id % ZINQPOOL_RECENT_LISTS;
    struct __zinqU32Hash *lists = which == 0 ? lc->chunksAvailable : lc->releasedChunks;
    _zinqDpa list = make ? cachedListOrNew(lists, pool) : cachedList(lists, pool->id);
    if (list != nullptr) {
        lc->lastIds[which][recent] = pool->id;
        lc->lastLists[which][recent] = list;
    }
    return list;
}

// The recent list in line, the look-up behind a call.
inline _zinqDpa listOf(_zinqPoolLC lc, int which, _zinqPool pool, bool make)
{
    const zinq_u32 recent = pool->id % ZINQPOOL_RECENT_LISTS;
    if (lc->lastLists[which][recent] != nullptr && lc->lastIds[which][recent] == pool->id)
        return lc->lastLists[which][recent];
    return findList(lc, which, pool, make);
}

void *takeLast(_zinqDpa list)
{
    if (list == nullptr || list->nU == 0) return nullptr;
    void *chunk = list->a[--list->nU];
    list->a[list->nU] = nullptr;
    return chunk;
}

void giveBackList(_zinqPool pool, _zinqDpa list)
{
    zinq::MutexLock lock(pool->lock);
    for (zinq_u32 i = 0; i < list->nU; ++i) giveBackChunk(pool, list->a[i], true);
    list->nU = 0;
}

// Gives a thread's released chunks back to their pools: partly every 256 releases (the
// batches stay with the thread), fully when the thread ends or unregisters. Chunks of pools
// that no longer exist are forgotten, never given to freed memory.
void flushCache(_zinqPoolCC cc, _zinqPoolLC lc, bool full)
{
    memset(lc->lastLists, 0, sizeof lc->lastLists);
    __zinqU32HashIterator it;
    zinq_u32 id;
    void *value;
    _zinqU32Hash_IteratorInit(lc->releasedChunks, &it);
    while (_zinqU32Hash_Next(&it, &id, &value)) {
        auto list = static_cast<_zinqDpa>(value);
        _zinqPool pool = acquirePool(cc, id);
        if (pool != nullptr) giveBackList(pool, list);
        if (pool == nullptr || full) {
            _zinqDpa_Destroy(list);
            _zinqU32Hash_RemoveCurrent(&it);
        }
        if (pool != nullptr) releasePool(pool);
    }

    zinq_u32 deleteCount;
    {
        zinq::MutexLock lock(cc->lock);
        deleteCount = cc->deleteCount;
    }
    if (full || deleteCount != lc->deleteCount) {
        lc->deleteCount = deleteCount;
        _zinqU32Hash_IteratorInit(lc->chunksAvailable, &it);
        while (_zinqU32Hash_Next(&it, &id, &value)) {
            auto list = static_cast<_zinqDpa>(value);
            _zinqPool pool = acquirePool(cc, id);
            if (pool != nullptr && !full) {
                releasePool(pool);
                continue;
            }
            if (pool != nullptr) giveBackList(pool, list);
            _zinqDpa_Destroy(list);
            _zinqU32Hash_RemoveCurrent(&it);
            if (pool != nullptr) releasePool(pool);
        }
    }
    lc->allReleasedCount = 0;
}

_zinqPoolLC createCache(_zinqPoolCC cc)
{
    auto *lc = static_cast<_zinqPoolLC>(calloc(1, sizeof(_zinqPoolLCRec)));
    if (lc == nullptr) return nullptr;
    lc->chunksAvailable = _zinqU32Hash_Create(kCacheSlots);
    lc->releasedChunks = _zinqU32Hash_Create(kCacheSlots);
    if (lc->chunksAvailable == nullptr || lc->releasedChunks == nullptr) {
        _zinqU32Hash_Destroy(lc->chunksAvailable);
        _zinqU32Hash_Destroy(lc->releasedChunks);
        free(lc);
        return nullptr;
    }
    zinq::MutexLock lock(cc->lock);
    lc->deleteCount = cc->deleteCount;
    return lc;
}

// The thread-local key's destructor: a thread that ends without unregistering.
void destroyCacheAtExit(void *cache)
{
    if (tKnown.cache == cache) {
        tKnown.generation = 0;
        tKnown.cache = nullptr;
    }
    _zinqPool_DestroyLC(static_cast<_zinqPoolLC>(cache));
}

// ---- getting chunks ----

// Without a cache: one chunk under the pool lock.
void *getLocked(_zinqPool pool)
{
    zinq::MutexLock lock(pool->lock);
    if (pool->chunksAvailable == 0) makeBlock(pool, pool->refreshCount);
    for (Block *block = pool->blockListHead; block != nullptr; block = block->next) {
        topUp(pool, block);
        void *chunk = takeLast(block->availableChunkList);
        if (chunk == nullptr) continue;
        block->freeable = 0;
        pool->chunksAvailable--;
        pool->chunksIssued++;
        return chunk;
    }
    return nullptr;
}

// Drained blocks go to the back of the list so the next refill starts where chunks are left:
// `stop` is where the refill walk ended.
void rotateDrained(_zinqPool pool, Block *stop)
{
    Block *tail = isFullyInitialised(pool, stop) ? stop : stop->previous;
    if (tail == nullptr || tail == pool->blockListTail) return;
    Block *head = tail->next;
    if (!(head->initializedChunks < pool->chunksPerBlock || head->availableChunkList->nU > 0))
        return;
    pool->blockListHead->previous = pool->blockListTail;
    pool->blockListTail->next = pool->blockListHead;
    head->previous = nullptr;
    tail->next = nullptr;
    pool->blockListHead = head;
    pool->blockListTail = tail;
}

// Refills a thread's batch list with about refreshCount chunks under the pool lock and hands
// out one of them.
void *refill(_zinqPool pool, _zinqDpa batch)
{
    zinq::MutexLock lock(pool->lock);
    while (pool->chunksAvailable < pool->refreshCount)
        if (!makeBlock(pool, pool->refreshCount)) break;
    Block *stop = nullptr;
    for (Block *block = pool->blockListHead; block != nullptr; block = block->next) {
        topUp(pool, block);
        zinq_u32 count = block->availableChunkList->nU;
        if (count == 0) continue;
        if (!_zinqDpa_AddDpa(batch, block->availableChunkList)) break;
        block->availableChunkList->nU = 0;
        block->freeable = 0;
        pool->chunksAvailable -= count;
        pool->chunksIssued += count;
        if (batch->nU >= pool->refreshCount) {
            stop = block;
            break;
        }
    }
    if (stop != nullptr) rotateDrained(pool, stop);
    return takeLast(batch);
}

// ---- the report ----

void dumpPool(_zinqPool pool)
{
    zinq::MutexLock lock(pool->lock);
    _zinq_derror("Pool:");
    _zinq_derror("\tid:\t\t%u", pool->id);
    _zinq_derror("\trefCount:\t%u", pool->refCount);
    _zinq_derror("\tblockSize:\t%u", pool->blockSize);
    _zinq_derror("\tchunkSize:\t%u", pool->chunkSize);
    _zinq_derror("\tchunksPerBlock:\t%u", pool->chunksPerBlock);
    _zinq_derror("\toffset:\t\t%u", pool->offset);
    _zinq_derror("\tminBlockCount:\t%u", pool->minBlockCount);
    _zinq_derror("\tblockCount:\t%u", pool->blockCount);
    _zinq_derror("\trefreshCount:\t%u", pool->refreshCount);
    _zinq_derror("\tchunksAvailable:%u", pool->chunksAvailable);
    _zinq_derror("\tchunksIssued:\t%llu", static_cast<unsigned long long>(pool->chunksIssued));
    _zinq_derror("\tchunksReturned:\t%llu", static_cast<unsigned long long>(pool->chunksReturned));
    zinq_u32 number = 0;
    for (Block *block = pool->blockListHead; block != nullptr; block = block->next, ++number) {
        _zinq_derror("\tBlock %u:", number);
        _zinq_derror("\t\tblock:\t\t%p", static_cast<void *>(block));
        _zinq_derror("\t\tsize:\t\t%u", block->size);
        _zinq_derror("\t\tmmaped:\t\t%u", unsigned{block->mmaped});
        _zinq_derror("\t\tfreeable:\t%u", unsigned{block->freeable});
        _zinq_derror("\t\tchunks:\t\t%p", static_cast<void *>(block->chunks));
        _zinq_derror("\t\tinitCount:\t%u", block->initializedChunks);
        _zinq_derror("\t\tchunksAvailable:%u", block->availableChunkList->nU);
        _zinq_derror("\t\tFree Chunks:");
        // One character per chunk in address order: x uninitialised, f free, blank in use.
        char *map = static_cast<char *>(malloc(pool->chunksPerBlock));
        if (map == nullptr) continue;
        memset(map, ' ', block->initializedChunks);
        memset(map + block->initializedChunks, 'x', pool->chunksPerBlock - block->initializedChunks);
        for (zinq_u32 i = 0; i < block->availableChunkList->nU; ++i) {
            auto at = static_cast<char *>(block->availableChunkList->a[i]) - block->chunks;
            map[static_cast<size_t>(at) / pool->realChunkSize] = 'f';
        }
        for (zinq_u32 i = 0; i < pool->chunksPerBlock; i += kMapLineChunks) {
            int width = static_cast<int>(std::min(kMapLineChunks, pool->chunksPerBlock - i));
            _zinq_derror("\t\t\t|%.*s|", width, map + i);
        }
        free(map);
    }
}

// ---- the full ways of a get and a release ----

// The full way of a get: the registry's cache, the lists found (and made) through the tables,
// a refill under the pool lock, or the pool lock alone for a thread without a cache.
__attribute__((noinline)) void *getCached(_zinqPool pool, const char *file, zinq_i32 line)
{
    (void)file;
    (void)line;
    if (pool == nullptr) return nullptr;
    _zinqPoolLC lc = currentCache(gCC.load(std::memory_order_acquire));
    if (lc == nullptr) return getLocked(pool);
    if (lc->allReleasedCount > 0) {
        // A list made when there is none: a miss is then found without the hash next time.
        void *chunk = takeLast(listOf(lc, 1, pool, true));
        if (chunk != nullptr) {
            lc->allReleasedCount--;
            return chunk;
        }
    }
    _zinqDpa batch = listOf(lc, 0, pool, true);
    if (batch == nullptr) return getLocked(pool);
    void *chunk = takeLast(batch);
    return chunk != nullptr ? chunk : refill(pool, batch);
}

// The full way of a release: heap chunks freed, the released list found (and made) through the
// tables, the flush every kReleaseFlushCount releases, or the pool lock.
__attribute__((noinline)) zinq_status returnCached(_zinqPool pool, void *chunk, const char *file,
                                                   zinq_i32 line)
{
    (void)file;
    (void)line;
    if (pool == nullptr || chunk == nullptr) return ZINQ_INVALID_ARG;
    if (blockOf(pool, chunk) == nullptr) {
        if (pool->destructCallback != nullptr) pool->destructCallback(chunk);
        free(chunk);
        return ZINQ_OK;
    }
    _zinqPoolCC cc = gCC.load(std::memory_order_acquire);
    _zinqPoolLC lc = currentCache(cc);
    if (lc != nullptr) {
        _zinqDpa released = listOf(lc, 1, pool, true);
        if (released != nullptr && !zinq::dpaAdd(released, chunk)) {
            flushCache(cc, lc, false);
            if (!_zinqDpa_Add(released, chunk)) released = nullptr;
        }
        if (released != nullptr) {
            if (++lc->allReleasedCount >= kReleaseFlushCount) flushCache(cc, lc, false);
            return ZINQ_OK;
        }
        // No list could take the chunk: it goes straight back to its block.
    }
    zinq::MutexLock lock(pool->lock);
    giveBackChunk(pool, chunk, false);
    return ZINQ_OK;
}

} // namespace

extern "C" zinq_status _zinqPool_CreateCC(zinq_bool useLocalCaches) noexcept
{
    if (gCC.load(std::memory_order_acquire) != nullptr) return ZINQ_OK;
    auto *cc = static_cast<_zinqPoolCC>(calloc(1, sizeof(_zinqPoolCCRec)));
    if (cc == nullptr) return ZINQ_NO_MEMORY;
    zinq_status s = _zinqMutex_CreateInBuffer(&cc->lock, sizeof cc->lock);
    if (s != ZINQ_OK) {
        free(cc);
        return s;
    }
    s = _zinqThreadLocal_CreateEx(&cc->key, destroyCacheAtExit);
    if (s == ZINQ_OK) {
        cc->pools = _zinqU32Hash_Create(kRegistrySlots);
        if (cc->pools == nullptr) s = ZINQ_NO_MEMORY;
    }
    cc->useLocalCaches = useLocalCaches;
    cc->generation = gGenerations.fetch_add(1, std::memory_order_relaxed) + 1;
    _zinqPoolCC expected = nullptr;
    if (s == ZINQ_OK && gCC.compare_exchange_strong(expected, cc, std::memory_order_acq_rel))
        return ZINQ_OK;
    // Failed, or another thread made the registry first.
    _zinqU32Hash_Destroy(cc->pools);
    if (cc->key != nullptr) _zinqThreadLocal_Destroy(cc->key);
    _zinqMutex_Destroy(&cc->lock);
    free(cc);
    return s;
}

extern "C" void _zinqPool_DestroyCC(void) noexcept
{
    _zinqPoolCC cc = gCC.exchange(nullptr, std::memory_order_acq_rel);
    if (cc == nullptr) return;
    __zinqU32HashIterator it;
    void *pool;
    _zinqU32Hash_IteratorInit(cc->pools, &it);
    while (_zinqU32Hash_Next(&it, nullptr, &pool)) freePool(static_cast<_zinqPool>(pool));
    _zinqU32Hash_Destroy(cc->pools);
    _zinqThreadLocal_Destroy(cc->key);
    _zinqMutex_Destroy(&cc->lock);
    free(cc);
}

extern "C" _zinqPool _zinqPool_CreateReal(zinq_u32 chunksPerBlock, zinq_u32 chunkSize,
                                          zinq_u32 offset, _zinqPoolCallback createCallback,
                                          _zinqPoolCallback destructCallback,
                                          zinq_u32 minBlockCount, zinq_u32 refreshCount,
                                          const char *file, zinq_i32 line) noexcept
{
    _zinqPoolCC cc = gCC.load(std::memory_order_acquire);
    if (cc == nullptr || chunksPerBlock == 0 || chunkSize == 0) return nullptr;
    // The chunk size rounded up so that every chunk of a block stays pointer-aligned.
    uint64_t realChunkSize = (uint64_t{chunkSize} + kChunkAlignment - 1) & ~uint64_t{kChunkAlignment - 1};
    uint64_t blockSize = realChunkSize * chunksPerBlock;
    if (uint64_t{offset} + sizeof(void *) > realChunkSize || blockSize > UINT32_MAX) return nullptr;

    auto *pool = static_cast<_zinqPool>(calloc(1, sizeof(_zinqPoolRec)));
    if (pool == nullptr) return nullptr;
    if (_zinqMutex_CreateInBuffer(&pool->lock, sizeof pool->lock) != ZINQ_OK) {
        free(pool);
        return nullptr;
    }
    pool->refCount = 1;
    pool->blockSize = static_cast<zinq_u32>(blockSize);
    pool->chunkSize = chunkSize;
    pool->realChunkSize = static_cast<zinq_u32>(realChunkSize);
    pool->chunksPerBlock = chunksPerBlock;
    pool->offset = offset;
    pool->minBlockCount = minBlockCount;
    pool->refreshCount = refreshCount == 0 ? 1 : refreshCount;
    pool->createCallback = createCallback;
    pool->destructCallback = destructCallback;
    pool->creationFile = file;
    pool->creationLine = line;

    bool ok = true;
    {
        zinq::MutexLock lock(cc->lock);
        pool->id = cc->poolCount++;
        for (zinq_u32 i = 0; ok && i < minBlockCount; ++i) ok = makeBlock(pool, chunksPerBlock);
        ok = ok && _zinqU32Hash_Set(cc->pools, pool->id, pool) == ZINQ_OK;
        if (ok && cc->reclaimQueue != 0) ok = startTimer(cc, pool) == ZINQ_OK;
    }
    if (!ok) {
        _zinqPool_DestroyReal(pool, file, line);
        return nullptr;
    }
    return pool;
}

extern "C" void _zinqPool_DestroyReal(_zinqPool pool, const char *file, zinq_i32 line) noexcept
{
    (void)file;
    (void)line;
    if (pool == nullptr) return;
    _zinqPoolCC cc = gCC.load(std::memory_order_acquire);
    zinq_u32 timer;
    const _zinqPoolTimersRec *timers;
    {
        zinq::MutexLock lock(cc->lock);
        cc->deleteCount++;
        timer = pool->reclaimTimer;
        pool->reclaimTimer = 0;
        timers = cc->timers;
    }
    if (timer != 0) stopTimer(pool, timer, timers);
    releasePool(pool);
}

extern "C" void *_zinqPool_GetReal(_zinqPool pool, const char *file, zinq_i32 line) noexcept
{
    if (pool == nullptr) return nullptr;
    // In line: a chunk from the recent lists of the thread's cache, the released list first.
    // Everything else (no cache yet, a list not in the recent slots, an empty batch) goes the
    // full way, which also puts the lists into the recent slots.
    if (_zinqPoolLC lc = knownCache()) {
        const zinq_u32 recent = pool->id % ZINQPOOL_RECENT_LISTS;
        _zinqDpa released = lc->lastLists[1][recent];
        const bool releasedKnown = released != nullptr && lc->lastIds[1][recent] == pool->id;
        if (releasedKnown && released->nU > 0) {
            lc->allReleasedCount--;
            return popLast(released);
        }
        _zinqDpa batch = lc->lastLists[0][recent];
        if ((releasedKnown || lc->allReleasedCount == 0) && batch != nullptr &&
            lc->lastIds[0][recent] == pool->id && batch->nU > 0)
            return popLast(batch);
    }
    return getCached(pool, file, line);
}

extern "C" zinq_status _zinqPool_ReturnReal(_zinqPool pool, void *chunk, const char *file,
                                            zinq_i32 line) noexcept
{
    // In line: onto the thread's recent released list while it has room and the release is
    // not the one that flushes; everything else goes the full way.
    if (pool != nullptr && chunk != nullptr && blockOf(pool, chunk) != nullptr) {
        if (_zinqPoolLC lc = knownCache()) {
            const zinq_u32 recent = pool->id % ZINQPOOL_RECENT_LISTS;
            _zinqDpa released = lc->lastLists[1][recent];
            if (released != nullptr && lc->lastIds[1][recent] == pool->id &&
                released->nU < released->nA && lc->allReleasedCount + 1 < kReleaseFlushCount) {
                released->a[released->nU++] = chunk;
                lc->allReleasedCount++;
                return ZINQ_OK;
            }
        }
    }
    return returnCached(pool, chunk, file, line);
}

extern "C" zinq_u32 _zinqPool_GetMany(_zinqPool pool, void **chunks, zinq_u32 count) noexcept
{
    if (pool == nullptr || chunks == nullptr) return 0;
    _zinqPoolLC lc = currentCache(gCC.load(std::memory_order_acquire));
    zinq_u32 taken = 0;
    if (lc != nullptr && lc->allReleasedCount > 0) {
        // The thread's own released chunks first, as a single get takes them.
        if (_zinqDpa released = listOf(lc, 1, pool, true); released != nullptr) {
            const zinq_u32 n = std::min({count, released->nU, lc->allReleasedCount});
            for (zinq_u32 i = 0; i < n; ++i) chunks[taken++] = popLast(released);
            lc->allReleasedCount -= n;
        }
    }
    _zinqDpa batch = lc != nullptr ? listOf(lc, 0, pool, true) : nullptr;
    while (taken < count) {
        if (batch != nullptr && batch->nU > 0) {
            const zinq_u32 n = std::min(count - taken, batch->nU);
            batch->nU -= n;
            memcpy(chunks + taken, batch->a + batch->nU, n * sizeof(void *));
            memset(batch->a + batch->nU, 0, n * sizeof(void *));
            taken += n;
            continue;
        }
        void *chunk = batch != nullptr ? refill(pool, batch) : getLocked(pool);
        if (chunk == nullptr) break;
        chunks[taken++] = chunk;
    }
    return taken;
}

extern "C" void _zinqPool_ReturnMany(_zinqPool pool, void *const *chunks, zinq_u32 count) noexcept
{
    if (pool == nullptr || chunks == nullptr) return;
    const zinq_u32 recent = pool->id % ZINQPOOL_RECENT_LISTS;
    for (zinq_u32 i = 0; i < count; ++i) {
        // In line while the recent released list has room and no flush is due; the rest, and
        // heap chunks, the full way (which may flush and so drop or make the list).
        _zinqPoolLC lc = knownCache();
        _zinqDpa released = lc != nullptr && lc->lastIds[1][recent] == pool->id
                                ? lc->lastLists[1][recent]
                                : nullptr;
        if (released != nullptr && lc->allReleasedCount + 1 < kReleaseFlushCount) {
            const zinq_u32 room = std::min({count - i, released->nA - released->nU,
                                            kReleaseFlushCount - 1 - lc->allReleasedCount});
            zinq_u32 n = 0;
            for (; n < room; ++n) {
                void *chunk = chunks[i + n];
                if (chunk == nullptr || blockOf(pool, chunk) == nullptr) break;
                released->a[released->nU + n] = chunk;
            }
            released->nU += n;
            lc->allReleasedCount += n;
            i += n;
        }
        if (i < count) _zinqPool_ReturnReal(pool, chunks[i], __FILE__, __LINE__);
    }
}

extern "C" zinq_u64 _zinqPool_Memory(_zinqPool pool, zinq_u32 *allocatedChunks,
                                     zinq_u32 *availableChunks) noexcept
{
    zinq::MutexLock lock(pool->lock);
    if (allocatedChunks != nullptr) *allocatedChunks = pool->blockCount * pool->chunksPerBlock;
    if (availableChunks != nullptr) *availableChunks = pool->chunksAvailable;
    return zinq_u64{pool->blockCount} * pool->chunksPerBlock * pool->realChunkSize;
}

extern "C" void _zinqPool_Reclaim(zinq_u32 event, struct __zinqMsg *msg, void *closure) noexcept
{
    (void)event;
    (void)msg;
    auto pool = static_cast<_zinqPool>(closure);
    zinq::MutexLock lock(pool->lock);
    Block *block = pool->blockListHead;
    while (block != nullptr) {
        Block *next = block->next;
        bool idle = block->availableChunkList->nU == block->initializedChunks;
        if (idle && !block->freeable) {
            block->freeable = 1;
        } else if (idle && pool->blockCount > pool->minBlockCount) {
            unlinkBlock(pool, block);
            pool->blockCount--;
            pool->chunksAvailable -= pool->chunksPerBlock;
            freeBlock(pool, block);
        }
        block = next;
    }
}

extern "C" zinq_status _zinqPool_StartReclaimTimers(zinq_u32 queue,
                                                    const _zinqPoolTimersRec *timers) noexcept
{
    _zinqPoolCC cc = gCC.load(std::memory_order_acquire);
    if (cc == nullptr) return ZINQ_NOT_INITIALIZED;
    zinq::MutexLock lock(cc->lock);
    if (cc->reclaimQueue != 0) return ZINQ_NOT_PERMITTED;
    cc->reclaimQueue = queue;
    cc->timers = timers;
    __zinqU32HashIterator it;
    void *pool;
    _zinqU32Hash_IteratorInit(cc->pools, &it);
    while (_zinqU32Hash_Next(&it, nullptr, &pool)) {
        if (static_cast<_zinqPool>(pool)->reclaimTimer != 0) continue;
        zinq_status s = startTimer(cc, static_cast<_zinqPool>(pool));
        if (s != ZINQ_OK) return s;
    }
    return ZINQ_OK;
}

extern "C" void _zinqPool_StopReclaimTimers(void) noexcept
{
    _zinqPoolCC cc = gCC.load(std::memory_order_acquire);
    if (cc == nullptr) return;
    _zinqDpa pools = _zinqDpa_Create(kStopListSlots);
    if (pools == nullptr) {
        _zinq_derror("Failed to allocate memory - stop reclaim timers");
        return;
    }
    {
        zinq::MutexLock lock(cc->lock);
        cc->reclaimQueue = 0;
        __zinqU32HashIterator it;
        void *pool;
        _zinqU32Hash_IteratorInit(cc->pools, &it);
        while (_zinqU32Hash_Next(&it, nullptr, &pool)) {
            if (static_cast<_zinqPool>(pool)->reclaimTimer == 0) continue;
            if (_zinqDpa_Add(pools, pool)) static_cast<_zinqPool>(pool)->refCount++;
        }
    }
    for (zinq_u32 i = 0; i < pools->nU; ++i) {
        auto pool = static_cast<_zinqPool>(pools->a[i]);
        zinq_u32 timer;
        const _zinqPoolTimersRec *timers;
        {
            zinq::MutexLock lock(cc->lock);
            timer = pool->reclaimTimer;
            pool->reclaimTimer = 0;
            timers = cc->timers;
        }
        if (timer != 0) stopTimer(pool, timer, timers);
        releasePool(pool);
    }
    _zinqDpa_Destroy(pools);
}

extern "C" void _zinqPool_RegisterThread(void) noexcept
{
    _zinqPoolCC cc = gCC.load(std::memory_order_acquire);
    if (cc == nullptr || !cc->useLocalCaches || currentCache(cc) != nullptr) return;
    _zinqPoolLC lc = createCache(cc);
    if (lc == nullptr) return;
    if (_zinqThreadLocal_Set(cc->key, lc) != ZINQ_OK) {
        _zinqPool_DestroyLC(lc);
        return;
    }
    rememberCache(cc, lc);
}

extern "C" void _zinqPool_UnregisterThread(void) noexcept
{
    _zinqPool_UnregisterProgramThread();
    _zinqPoolCC cc = gCC.load(std::memory_order_acquire);
    _zinqPoolLC lc = currentCache(cc);
    if (lc == nullptr) return;
    _zinqThreadLocal_Set(cc->key, nullptr);
    rememberCache(cc, nullptr);
    _zinqPool_DestroyLC(lc);
}

extern "C" void *_zinqPool_ThreadHook(_zinqThreadEntry body, void *arg) noexcept
{
    _zinqPool_RegisterThread();
    void *result = body(arg);
    _zinqPool_UnregisterThread();
    return result;
}

extern "C" void _zinqPool_DestroyLC(_zinqPoolLC cache) noexcept
{
    if (cache == nullptr) return;
    _zinqPoolCC cc = gCC.load(std::memory_order_acquire);
    if (cc != nullptr) flushCache(cc, cache, true);
    // Without a registry the pools are gone: only the lists are left to free.
    for (struct __zinqU32Hash *lists : {cache->chunksAvailable, cache->releasedChunks}) {
        __zinqU32HashIterator it;
        void *list;
        _zinqU32Hash_IteratorInit(lists, &it);
        while (_zinqU32Hash_Next(&it, nullptr, &list)) _zinqDpa_Destroy(static_cast<_zinqDpa>(list));
    }
    _zinqU32Hash_Destroy(cache->chunksAvailable);
    _zinqU32Hash_Destroy(cache->releasedChunks);
    free(cache);
}

extern "C" void _zinqPool_DumpAll(void) noexcept
{
    _zinqPoolCC cc = gCC.load(std::memory_order_acquire);
    if (cc == nullptr) return;
    zinq::MutexLock lock(cc->lock);
    __zinqU32HashIterator it;
    void *pool;
    _zinqU32Hash_IteratorInit(cc->pools, &it);
    while (_zinqU32Hash_Next(&it, nullptr, &pool)) dumpPool(static_cast<_zinqPool>(pool));
}
