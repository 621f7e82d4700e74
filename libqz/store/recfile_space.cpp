// Free space of a record file: the ordered indexes and the free areas with their regions, stale
// copies and kept delete records. Callers serialise every call (the record file's user lock).
#include "libqz/store/recfile_space.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "libqz/base/log.h"

using zinq::drAreaEnd;
using zinq::drListAppend;
using zinq::drListFirst;
using zinq::drListInit;
using zinq::drListInsertBefore;
using zinq::drListLast;
using zinq::drListNext;
using zinq::drListPrepend;
using zinq::drListPrev;
using zinq::drListRemove;
using zinq::drListSplice;

// ---------------------------------------------------------------------------------------------
// Ordered index

namespace {

// Recycled nodes kept per level: the first level keeps up to min(n / 2, 1024), each further
// level half as many as the one below, at least 1.
constexpr zinq_u32 kMaxFirstPool = 1024;
// Reserved nodes beyond what an operation needs are not kept.
constexpr zinq_u32 kMaxSpares = 8;

// A recycled node has exactly the wanted level, as pools are kept per level, so its forward array
// fits and is not set up again. The rest of the node is reset here, because a recycled one still
// carries its old key and pointers.
_zinqDrSkipNode *allocNode(_zinqDrSkip *s, zinq_u32 level)
{
    _zinqDrSkipLevelPool *pool = &s->pools[level - 1];
    _zinqDrSkipNode *n = pool->free;
    if (n != nullptr) {
        pool->free = n->nextFree;
        pool->count--;
    } else {
        // Node and forward array share one allocation, so a single free releases both. level stays
        // with the node for life and later selects the pool it goes back to.
        n = static_cast<_zinqDrSkipNode *>(
            malloc(sizeof(_zinqDrSkipNode) + level * sizeof(_zinqDrSkipNode *)));
        if (n == nullptr) return nullptr;
        n->forward = reinterpret_cast<_zinqDrSkipNode **>(n + 1);
        n->level = level;
    }
    for (zinq_u32 i = 0; i < level; i++) n->forward[i] = nullptr;
    n->backward = nullptr;
    n->nextFree = nullptr;
    n->key = 0;
    drListInit(&n->dups);
    return n;
}

// The caller has unlinked the node and emptied its dups. A full pool hands the memory back to the
// heap, which bounds what a shrinking index holds on to.
void recycleNode(_zinqDrSkip *s, _zinqDrSkipNode *n)
{
    _zinqDrSkipLevelPool *pool = &s->pools[n->level - 1];
    if (pool->count < pool->cap) {
        n->nextFree = pool->free;
        pool->free = n;
        pool->count++;
    } else {
        free(n);
    }
}

// 1, then one more while rand() gives an odd number, up to the maximum.
zinq_u32 randomLevel(const _zinqDrSkip *s)
{
    // With rand() giving odd, odd, even the level is 3, provided maxLevel allows it. About half
    // the nodes therefore reach level 2, a quarter level 3, and so on.
    zinq_u32 level = 1;
    while (level < s->maxLevel && (rand() & 1) != 0) level++;
    return level;
}

// Fills path with the last node before key on each level; returns the first node >= key.
_zinqDrSkipNode *searchPath(_zinqDrSkip *s, zinq_u64 key)
{
    _zinqDrSkipNode *x = s->head;
    // Entries of path at s->level and above are left from earlier searches and must not be used as
    // they are; an insert that raises the level fills them itself. The level is at least 1, so
    // path[0] is fresh after each search.
    for (zinq_u32 i = s->level; i-- > 0;) {
        while (x->forward[i] != nullptr && x->forward[i]->key < key) x = x->forward[i];
        s->path[i] = x;
    }
    return x->forward[0];
}

void freeChain(_zinqDrSkipNode *n)
{
    while (n != nullptr) {
        _zinqDrSkipNode *next = n->nextFree;
        free(n);
        n = next;
    }
}

} // namespace

// n is the expected number of keys and sets the height and the pool sizes; it is not a limit. The
// height is 2 + floor(log2(n / 2)): n = 1000 gives half = 500, log2 = 8 and 10 levels, n = 2 gives
// 2 levels, and 0 or 1 gives 1.
extern "C" _zinqDrSkip *_zinqDrSkip_Create(zinq_u64 n) noexcept
{
    zinq_u32 maxLevel = 1;
    if (n >= 2) {
        zinq_u64 half = n / 2;
        zinq_u32 log2 = 0;
        while ((half >> (log2 + 1)) != 0) log2++;
        maxLevel = 2 + log2;
    }
    auto *s = static_cast<_zinqDrSkip *>(calloc(1, sizeof(_zinqDrSkip)));
    if (s == nullptr) return nullptr;
    s->maxLevel = maxLevel;
    s->level = 1;
    s->pools = static_cast<_zinqDrSkipLevelPool *>(calloc(maxLevel, sizeof(_zinqDrSkipLevelPool)));
    s->path = static_cast<_zinqDrSkipNode **>(calloc(maxLevel, sizeof(_zinqDrSkipNode *)));
    if (s->pools == nullptr || s->path == nullptr) {
        // calloc left the unset pointers NULL, so Destroy copes with an index that is only partly
        // built.
        _zinqDrSkip_Destroy(s);
        return nullptr;
    }
    // For n = 1000 the capacities run 500, 250, 125, 62, 31, 15, 7, 3, 1 and then 1 again, where
    // halving has reached 0.
    zinq_u64 cap = n / 2 < kMaxFirstPool ? n / 2 : kMaxFirstPool;
    for (zinq_u32 i = 0; i < maxLevel; i++) {
        s->pools[i].cap = static_cast<zinq_u32>(cap > 0 ? cap : 1);
        cap /= 2;
    }
    // The head has the full height, so a search can start from it at whatever level the index
    // reaches. Its key is not compared, and it is not handed out as a result.
    s->head = allocNode(s, maxLevel);
    if (s->head == nullptr) {
        _zinqDrSkip_Destroy(s);
        return nullptr;
    }
    return s;
}

// Frees the nodes but not the values: their links are embedded in records that belong to the
// caller. Live nodes are reached along level 0, which holds them all; pooled and spare nodes hang
// on nextFree.
extern "C" void _zinqDrSkip_Destroy(_zinqDrSkip *s) noexcept
{
    if (s == nullptr) return;
    if (s->head != nullptr) {
        _zinqDrSkipNode *n = s->head->forward[0];
        while (n != nullptr) {
            _zinqDrSkipNode *next = n->forward[0];
            free(n);
            n = next;
        }
        free(s->head);
    }
    if (s->pools != nullptr) {
        for (zinq_u32 i = 0; i < s->maxLevel; i++) freeChain(s->pools[i].free);
    }
    freeChain(s->spare);
    free(s->pools);
    free(s->path);
    free(s);
}

// count is the total of spares wanted, not a number to add, so repeated calls do not pile nodes
// up. The random level is drawn here rather than at the insert. On failure the nodes already made
// stay as spares.
extern "C" zinq_status _zinqDrSkip_Reserve(_zinqDrSkip *s, zinq_u32 count) noexcept
{
    while (s->spareCount < count) {
        _zinqDrSkipNode *n = allocNode(s, randomLevel(s));
        if (n == nullptr) return ZINQ_NO_MEMORY;
        n->nextFree = s->spare;
        s->spare = n;
        s->spareCount++;
    }
    return ZINQ_OK;
}

// Equal keys share one node and their values queue in dups in order of insertion, so a duplicate
// uses no spare and needs no memory. NULL comes back only when there is no spare and allocation
// fails, and the index is then unchanged.
extern "C" _zinqDrSkipNode *_zinqDrSkip_Insert(_zinqDrSkip *s, zinq_u64 key,
                                               DrLink *value) noexcept
{
    _zinqDrSkipNode *at = searchPath(s, key);
    if (at != nullptr && at->key == key) {
        drListAppend(&at->dups, value);
        s->values++;
        return at;
    }
    _zinqDrSkipNode *n = s->spare;
    if (n != nullptr) {
        s->spare = n->nextFree;
        s->spareCount--;
        n->nextFree = nullptr;
    } else {
        n = allocNode(s, randomLevel(s));
        if (n == nullptr) return nullptr;
    }
    if (n->level > s->level) {
        // The search did not visit these levels. The head is the predecessor there, since no node
        // reached so high before.
        for (zinq_u32 i = s->level; i < n->level; i++) s->path[i] = s->head;
        s->level = n->level;
    }
    n->key = key;
    for (zinq_u32 i = 0; i < n->level; i++) {
        n->forward[i] = s->path[i]->forward[i];
        s->path[i]->forward[i] = n;
    }
    // The first node gets NULL instead of the head, so a walk backwards ends without meeting the
    // sentinel.
    n->backward = s->path[0] == s->head ? nullptr : s->path[0];
    if (n->forward[0] != nullptr) {
        n->forward[0]->backward = n;
    } else {
        s->last = n;
    }
    drListAppend(&n->dups, value);
    s->values++;
    return n;
}

// value must be in the dups of n. The node stays while other values share its key. The search uses
// the key stored in the node, so it works even when the caller's record has already changed its
// own size or address.
extern "C" void _zinqDrSkip_RemoveNode(_zinqDrSkip *s, _zinqDrSkipNode *n, DrLink *value) noexcept
{
    drListRemove(&n->dups, value);
    s->values--;
    if (n->dups.length != 0) return;
    // Run for its effect on path: the predecessors of n on each level are needed to unlink it.
    searchPath(s, n->key);
    for (zinq_u32 i = 0; i < n->level; i++) {
        ZINQ_ASSERT(s->path[i]->forward[i] == n);
        s->path[i]->forward[i] = n->forward[i];
    }
    if (n->forward[0] != nullptr) {
        n->forward[0]->backward = n->backward;
    } else {
        s->last = n->backward;
    }
    while (s->level > 1 && s->head->forward[s->level - 1] == nullptr) s->level--;
    recycleNode(s, n);
}

// With several values under the key, the one inserted first is taken. The value is returned and
// not freed.
extern "C" DrLink *_zinqDrSkip_Remove(_zinqDrSkip *s, zinq_u64 key) noexcept
{
    _zinqDrSkipNode *n = _zinqDrSkip_Find(s, key);
    if (n == nullptr) return nullptr;
    DrLink *value = drListFirst(&n->dups);
    _zinqDrSkip_RemoveNode(s, n, value);
    return value;
}

extern "C" _zinqDrSkipNode *_zinqDrSkip_Find(_zinqDrSkip *s, zinq_u64 key) noexcept
{
    _zinqDrSkipNode *n = searchPath(s, key);
    return n != nullptr && n->key == key ? n : nullptr;
}

// Strictly lower: a node with the key itself is passed over. path[0] is the last node before key,
// and the head there means that no such node exists.
extern "C" _zinqDrSkipNode *_zinqDrSkip_FindLower(_zinqDrSkip *s, zinq_u64 key) noexcept
{
    searchPath(s, key);
    return s->path[0] == s->head ? nullptr : s->path[0];
}

// With keys 10 and 20, key 20 finds 20, key 19 finds 10 and key 5 finds nothing.
extern "C" _zinqDrSkipNode *_zinqDrSkip_FindLowerOrExact(_zinqDrSkip *s, zinq_u64 key) noexcept
{
    _zinqDrSkipNode *n = searchPath(s, key);
    if (n != nullptr && n->key == key) return n;
    return s->path[0] == s->head ? nullptr : s->path[0];
}

// Nodes have distinct keys, so one step past an exact match reaches a strictly higher key.
extern "C" _zinqDrSkipNode *_zinqDrSkip_FindHigher(_zinqDrSkip *s, zinq_u64 key) noexcept
{
    _zinqDrSkipNode *n = searchPath(s, key);
    if (n != nullptr && n->key == key) n = n->forward[0];
    return n;
}

extern "C" _zinqDrSkipNode *_zinqDrSkip_FindHigherOrExact(_zinqDrSkip *s, zinq_u64 key) noexcept
{
    return searchPath(s, key);
}

extern "C" _zinqDrSkipNode *_zinqDrSkip_First(_zinqDrSkip *s) noexcept
{
    return s->head->forward[0];
}

extern "C" _zinqDrSkipNode *_zinqDrSkip_Last(_zinqDrSkip *s) noexcept
{
    return s->last;
}

extern "C" _zinqDrSkipNode *_zinqDrSkip_NextNode(_zinqDrSkipNode *n) noexcept
{
    return n->forward[0];
}

extern "C" void _zinqDrSkip_IteratorInit(_zinqDrSkip *s, _zinqDrSkipIterator *it) noexcept
{
    _zinqDrSkipNode *n = s->head->forward[0];
    _zinqDrSkip_IteratorInitAt(s, n, n != nullptr ? drListFirst(&n->dups) : nullptr, it);
}

// Starts at a chosen value instead of the first; value must be in the dups of n. A NULL node or
// value makes an iterator that is already at its end.
extern "C" void _zinqDrSkip_IteratorInitAt(_zinqDrSkip *s, _zinqDrSkipNode *n, DrLink *value,
                                           _zinqDrSkipIterator *it) noexcept
{
    it->skip = s;
    it->node = n;
    it->link = value;
}

// The iterator has moved on before k is returned, so the caller may take k out of the index. The
// value after it must stay, because the iterator already points at it.
extern "C" void *_zinqDrSkip_IteratorNext(_zinqDrSkipIterator *it) noexcept
{
    if (it->node == nullptr || it->link == nullptr) return nullptr;
    DrLink *k = it->link;
    it->link = drListNext(&it->node->dups, k);
    if (it->link == nullptr) {
        it->node = it->node->forward[0];
        it->link = it->node != nullptr ? drListFirst(&it->node->dups) : nullptr;
    }
    return k->pstruct;
}

// ---------------------------------------------------------------------------------------------
// Free areas

namespace {

// Reserved objects kept beyond an operation's needs.
constexpr zinq_u32 kMaxSpareObjects = 16;

// Inconsistencies of the lists go to standard output, as the record file's other diagnostics.
void debugLine(const char *text)
{
    printf("\nDEBUG: %s\n", text);
    fflush(stdout);
}

// NULL passes through, so the end of a span list reads as a missing neighbour.
DrSpan *spanOf(DrLink *k)
{
    return k != nullptr ? static_cast<DrSpan *>(k->pstruct) : nullptr;
}

// Only for a span whose keptDelete is false. The cast relies on the span being the first member,
// as the assertions further down require.
__zinqDrRegionRec *asRegion(DrSpan *s)
{
    return reinterpret_cast<__zinqDrRegionRec *>(s);
}

__zinqDrDeletedBlkRec *asDeleted(DrSpan *s)
{
    return reinterpret_cast<__zinqDrDeletedBlkRec *>(s);
}

// Under a shared key, as with areas of equal size, this gives the area that was indexed first.
_zinqDrFreeBlk areaOf(_zinqDrSkipNode *n)
{
    if (n == nullptr) return nullptr;
    DrLink *k = drListFirst(&n->dups);
    return k != nullptr ? static_cast<_zinqDrFreeBlk>(k->pstruct) : nullptr;
}

DrSpan *nextSpan(_zinqDrFreeBlk a, DrSpan *s)
{
    return spanOf(drListNext(&a->spans, &s->link));
}

DrSpan *prevSpan(_zinqDrFreeBlk a, DrSpan *s)
{
    return spanOf(drListPrev(&a->spans, &s->link));
}

// Pops a reserved object of a spare list; the caller reserved it, so it is there.
template <typename T> T *takeSpare(DrList *spares)
{
    DrLink *k = drListFirst(spares);
    ZINQ_ASSERT(k != nullptr);
    drListRemove(spares, k);
    return static_cast<T *>(k->pstruct);
}

// An object may sit in its spare list by a different link than a fresh one does: an area comes
// back by addrLink, while reserveList uses its first bytes. pstruct is therefore set to the
// object's start, and takers and freeSpares go by pstruct alone.
void dropObject(DrList *spares, DrLink *k, void *object)
{
    if (spares->length < kMaxSpareObjects) {
        k->pstruct = object;
        drListAppend(spares, k);
    } else {
        free(object);
    }
}

// Sets the whole record, since a spare may still hold the values of its last use. The region is in
// no span list yet, and it uses up one reserved region.
__zinqDrRegionRec *takeRegion(_zinqDrFreeList *fl, zinq_u32 address, zinq_u32 blocks)
{
    auto *r = takeSpare<__zinqDrRegionRec>(&fl->spareRegions);
    r->span.link.pstruct = &r->span;
    r->span.address = address;
    r->span.blocks = blocks;
    r->span.keptDelete = ZINQ_FALSE;
    drListInit(&r->freedRecs);
    return r;
}

void dropFreed(_zinqDrFreeList *fl, __zinqDrFreedBlkRec *f)
{
    dropObject(&fl->spareFreed, &f->link, f);
}

// Stale entries still in the region go without the overwritten callback. Where copies really are
// destroyed on disk, overwriteStale has to run first, or their ids are not reported.
void dropRegion(_zinqDrFreeList *fl, __zinqDrRegionRec *r)
{
    while (DrLink *k = drListFirst(&r->freedRecs)) {
        drListRemove(&r->freedRecs, k);
        dropFreed(fl, static_cast<__zinqDrFreedBlkRec *>(k->pstruct));
    }
    dropObject(&fl->spareRegions, &r->span.link, r);
}

void dropDeleted(_zinqDrFreeList *fl, __zinqDrDeletedBlkRec *d)
{
    dropObject(&fl->spareDeleted, &d->span.link, d);
}

// The area must be out of both indexes already, as its links are embedded in it. Kept delete
// records still inside are detached from their information, so that no delLink points at a
// recycled entry.
void dropArea(_zinqDrFreeList *fl, _zinqDrFreeBlk a)
{
    while (DrLink *k = drListFirst(&a->spans)) {
        drListRemove(&a->spans, k);
        DrSpan *s = spanOf(k);
        if (s->keptDelete) {
            __zinqDrDeletedBlkRec *d = asDeleted(s);
            if (d->info != nullptr) d->info->delLink = nullptr;
            dropDeleted(fl, d);
        } else {
            dropRegion(fl, asRegion(s));
        }
    }
    dropObject(&fl->spareAreas, &a->addrLink, a);
}

// The new area has no spans and is in neither index; the caller fills it and then indexes it.
_zinqDrFreeBlk takeArea(_zinqDrFreeList *fl, zinq_u32 address)
{
    auto *a = takeSpare<__zinqDrFreeBlkRec>(&fl->spareAreas);
    a->address = address;
    a->size = 0;
    a->countDelRecs = 0;
    drListInit(&a->spans);
    a->addrLink.pstruct = a;
    a->szLink.pstruct = a;
    a->addrNode = nullptr;
    a->szNode = nullptr;
    return a;
}

// freedRecs stays in address order, so the caller says at which end the copy belongs.
// overwriteStale stops at the first address past its limit, and ConsumeWithDelRec looks at the
// first entry alone; both depend on that order.
void addStale(_zinqDrFreeList *fl, __zinqDrRegionRec *r, zinq_u64 id, zinq_u32 address,
              bool atFront)
{
    auto *f = takeSpare<__zinqDrFreedBlkRec>(&fl->spareFreed);
    f->link.pstruct = f;
    f->id = id;
    f->address = address;
    if (atFront) {
        drListPrepend(&r->freedRecs, &f->link);
    } else {
        drListAppend(&r->freedRecs, &f->link);
    }
}

void indexAddr(_zinqDrFreeList *fl, _zinqDrFreeBlk a)
{
    a->addrNode = _zinqDrSkip_Insert(fl->freeBlksByAddr, a->address, &a->addrLink);
    ZINQ_ASSERT(a->addrNode != nullptr); // reserved beforehand
}

// A NULL addrNode marks an area that is not indexed, so calling this twice does no harm.
void unindexAddr(_zinqDrFreeList *fl, _zinqDrFreeBlk a)
{
    if (a->addrNode == nullptr) return;
    _zinqDrSkip_RemoveNode(fl->freeBlksByAddr, a->addrNode, &a->addrLink);
    a->addrNode = nullptr;
}

void unindexSize(_zinqDrFreeList *fl, _zinqDrFreeBlk a)
{
    if (a->szNode == nullptr) return;
    _zinqDrSkip_RemoveNode(fl->freeBlksBySize, a->szNode, &a->szLink);
    a->szNode = nullptr;
}

// Re-keys an area whose usable size changed; an area without usable blocks leaves the index.
void setSize(_zinqDrFreeList *fl, _zinqDrFreeBlk a, zinq_u32 size)
{
    // Nothing to do when the size is the same and the area's presence in the index already fits
    // it. A caller that has changed a->size itself must put the old value back first, or this test
    // would leave the area under its old key.
    if (size == a->size && (a->szNode != nullptr) == (size > 0)) return;
    unindexSize(fl, a);
    a->size = size;
    if (size > 0) {
        a->szNode = _zinqDrSkip_Insert(fl->freeBlksBySize, size, &a->szLink);
        ZINQ_ASSERT(a->szNode != nullptr); // reserved beforehand
    }
}

void setAddress(_zinqDrFreeList *fl, _zinqDrFreeBlk a, zinq_u32 address)
{
    // The second condition lets an area that is not indexed yet pass through, even when its
    // address is already right.
    if (address == a->address && a->addrNode != nullptr) return;
    unindexAddr(fl, a);
    a->address = address;
    indexAddr(fl, a);
}

// lo absorbs the adjacent region hi (which leaves its list and is dropped).
void joinRegions(_zinqDrFreeList *fl, DrList *hiList, __zinqDrRegionRec *lo,
                 __zinqDrRegionRec *hi)
{
    ZINQ_ASSERT(lo->span.address + lo->span.blocks == hi->span.address);
    lo->span.blocks += hi->span.blocks;
    // The entries of lo lie below those of hi, so appending them keeps address order. This has to
    // come before dropRegion, which would discard whatever hi still holds.
    drListSplice(&lo->freedRecs, &hi->freedRecs);
    drListRemove(hiList, &hi->span.link);
    dropRegion(fl, hi);
}

// Appends a span at the end of an area (the span lies right after it); regions that touch
// become one. Counts are kept; the indexes are the caller's.
void appendSpan(_zinqDrFreeList *fl, _zinqDrFreeBlk a, DrSpan *s)
{
    // A kept delete record adds to countDelRecs and not to size, because its block cannot be
    // written. Size is the sum of usable blocks, while the area's extent covers both.
    if (s->keptDelete) {
        a->countDelRecs++;
    } else {
        a->size += s->blocks;
    }
    DrSpan *last = spanOf(drListLast(&a->spans));
    drListAppend(&a->spans, &s->link);
    if (!s->keptDelete && last != nullptr && !last->keptDelete)
        joinRegions(fl, &a->spans, asRegion(last), asRegion(s));
}

// Puts a span in front of an area (it lies right before it).
void prependSpan(_zinqDrFreeList *fl, _zinqDrFreeBlk a, DrSpan *s)
{
    if (s->keptDelete) {
        a->countDelRecs++;
    } else {
        a->size += s->blocks;
    }
    DrSpan *first = spanOf(drListFirst(&a->spans));
    drListPrepend(&a->spans, &s->link);
    if (!s->keptDelete && first != nullptr && !first->keptDelete)
        joinRegions(fl, &a->spans, asRegion(s), asRegion(first));
}

// lo takes every span of the adjacent area hi, which leaves the indexes and is dropped.
void absorbArea(_zinqDrFreeList *fl, _zinqDrFreeBlk lo, _zinqDrFreeBlk hi)
{
    ZINQ_ASSERT(drAreaEnd(lo) == hi->address);
    unindexAddr(fl, hi);
    unindexSize(fl, hi);
    // Both spans at the seam are noted before the splice, after which the seam could no longer be
    // told from the lists.
    DrSpan *boundary = spanOf(drListLast(&lo->spans));
    DrSpan *hiFirst = spanOf(drListFirst(&hi->spans));
    lo->size += hi->size;
    lo->countDelRecs += hi->countDelRecs;
    drListSplice(&lo->spans, &hi->spans);
    if (boundary != nullptr && hiFirst != nullptr && !boundary->keptDelete &&
        !hiFirst->keptDelete)
        joinRegions(fl, &lo->spans, asRegion(boundary), asRegion(hiFirst));
    // hi has no spans left at this point, so only the area record itself is given up.
    dropArea(fl, hi);
}

// A kept delete record's block becomes usable (tagged as a stale copy of tagId when not 0).
// The entry leaves the span list but is neither counted nor dropped here. Returns the region
// that now holds the block. Needs one reserved region and, with a tag, one stale entry.
__zinqDrRegionRec *deletedToUsable(_zinqDrFreeList *fl, _zinqDrFreeBlk a,
                                   __zinqDrDeletedBlkRec *d, zinq_u64 tagId)
{
    // Three cases: the block extends the region before it, extends the region after it downwards,
    // or becomes a region of its own. With regions 20..22 and 24..25 around block 23, the first
    // case grows to 20..23 and then joins the other into 20..25.
    const zinq_u32 block = d->span.address;
    DrSpan *prev = prevSpan(a, &d->span);
    DrSpan *next = nextSpan(a, &d->span);
    __zinqDrRegionRec *r;
    if (prev != nullptr && !prev->keptDelete) {
        r = asRegion(prev);
        r->span.blocks++;
        // Tagged before the join, so that the entry for this block lands between those of the two
        // regions and address order holds.
        if (tagId != 0) addStale(fl, r, tagId, block, false);
        drListRemove(&a->spans, &d->span.link);
        if (next != nullptr && !next->keptDelete) joinRegions(fl, &a->spans, r, asRegion(next));
    } else if (next != nullptr && !next->keptDelete) {
        r = asRegion(next);
        r->span.address--;
        r->span.blocks++;
        if (tagId != 0) addStale(fl, r, tagId, block, true);
        drListRemove(&a->spans, &d->span.link);
    } else {
        r = takeRegion(fl, block, 1);
        if (tagId != 0) addStale(fl, r, tagId, block, false);
        // The new region goes in at the entry's place before the entry is removed, since d marks
        // the position.
        drListInsertBefore(&a->spans, &d->span.link, &r->span.link);
        drListRemove(&a->spans, &d->span.link);
    }
    return r;
}

// Index nodes needed by one operation: new keys in each index.
zinq_status reserveNodes(_zinqDrFreeList *fl, zinq_u32 count)
{
    if (_zinqDrSkip_Reserve(fl->freeBlksByAddr, count) != ZINQ_OK) return ZINQ_NO_MEMORY;
    if (_zinqDrSkip_Reserve(fl->freeBlksBySize, count) != ZINQ_OK) return ZINQ_NO_MEMORY;
    return ZINQ_OK;
}

// count is the total to have ready, spares from earlier operations included. Objects obtained
// before a failure stay in the list for later use.
template <typename T> zinq_status reserveList(DrList *spares, zinq_u32 count)
{
    while (spares->length < count) {
        static_assert(sizeof(T) >= sizeof(DrLink));
        T *o = static_cast<T *>(calloc(1, sizeof(T)));
        if (o == nullptr) return ZINQ_NO_MEMORY;
        // A fresh spare holds its place in the list in its first bytes; taking it initialises
        // the whole record.
        DrLink *k = reinterpret_cast<DrLink *>(o);
        k->pstruct = o;
        drListAppend(spares, k);
    }
    return ZINQ_OK;
}

void freeSpares(DrList *spares)
{
    while (DrLink *k = drListFirst(spares)) {
        drListRemove(spares, k);
        free(k->pstruct);
    }
}

void notifyOverwritten(_zinqDrFreeList *fl, zinq_u64 id)
{
    if (fl->overwritten != nullptr) fl->overwritten(fl->owner, id);
}

// Stale copies of a region that start before `limit` are overwritten.
void overwriteStale(_zinqDrFreeList *fl, __zinqDrRegionRec *r, zinq_u32 limit)
{
    // A record's header is in its first block, so a copy is gone once that block is written over.
    // For a region at 40 with 3 blocks taken the limit is 43: a copy starting at 41 is reported
    // and one starting at 44 stays.
    while (DrLink *k = drListFirst(&r->freedRecs)) {
        auto *f = static_cast<__zinqDrFreedBlkRec *>(k->pstruct);
        if (f->address >= limit) break;
        drListRemove(&r->freedRecs, k);
        // The id is saved because dropFreed may free the entry. The callback runs after the entry
        // has left the region, so it does not find the copy that it is told about.
        zinq_u64 id = f->id;
        dropFreed(fl, f);
        notifyOverwritten(fl, id);
    }
}

} // namespace

// Regions and kept delete records are reached through their span, and a span through its link.
static_assert(offsetof(__zinqDrRegionRec, span) == 0 && offsetof(DrSpan, link) == 0);
static_assert(offsetof(__zinqDrDeletedBlkRec, span) == 0);
static_assert(offsetof(__zinqDrFreedBlkRec, link) == 0);

// n is the expected number of areas and sizes both indexes. The lists are set up before the result
// is checked, so that Destroy can run on a failed start.
extern "C" zinq_status _zinqDrFreeList_Init(_zinqDrFreeList *fl, zinq_u64 n, void *owner,
                                            _zinqDrOverwrittenFunc overwritten) noexcept
{
    fl->freeBlksBySize = _zinqDrSkip_Create(n);
    fl->freeBlksByAddr = _zinqDrSkip_Create(n);
    drListInit(&fl->withdrawn);
    drListInit(&fl->spareAreas);
    drListInit(&fl->spareRegions);
    drListInit(&fl->spareFreed);
    drListInit(&fl->spareDeleted);
    fl->owner = owner;
    fl->overwritten = overwritten;
    if (fl->freeBlksBySize == nullptr || fl->freeBlksByAddr == nullptr) {
        _zinqDrFreeList_Destroy(fl);
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

// Does not report stale copies. It writes through the info pointers of kept delete records to
// clear delLink, so those informations must still exist, or be detached, when this runs. The index
// pointers end up NULL, so a second call finds nothing to free.
extern "C" void _zinqDrFreeList_Destroy(_zinqDrFreeList *fl) noexcept
{
    if (fl->freeBlksByAddr != nullptr) {
        while (_zinqDrSkipNode *n = _zinqDrSkip_First(fl->freeBlksByAddr)) {
            _zinqDrFreeBlk a = areaOf(n);
            unindexAddr(fl, a);
            unindexSize(fl, a);
            dropArea(fl, a);
        }
    }
    // Withdrawn areas are in neither index, so the loop above did not meet them.
    while (DrLink *k = drListFirst(&fl->withdrawn)) {
        drListRemove(&fl->withdrawn, k);
        dropArea(fl, static_cast<_zinqDrFreeBlk>(k->pstruct));
    }
    // Spare areas and entries are all emptied records: free them as they are.
    freeSpares(&fl->spareAreas);
    freeSpares(&fl->spareRegions);
    freeSpares(&fl->spareFreed);
    freeSpares(&fl->spareDeleted);
    _zinqDrSkip_Destroy(fl->freeBlksBySize);
    _zinqDrSkip_Destroy(fl->freeBlksByAddr);
    fl->freeBlksBySize = nullptr;
    fl->freeBlksByAddr = nullptr;
}

namespace zinq {

// Owner and callback stay where they are: each record takes over the other's areas but goes on
// reporting to its own owner. No memory is needed, so the exchange cannot fail.
void drFreeListExchange(_zinqDrFreeList *a, _zinqDrFreeList *b)
{
    _zinqDrSkip *bySize = a->freeBlksBySize, *byAddr = a->freeBlksByAddr;
    a->freeBlksBySize = b->freeBlksBySize;
    a->freeBlksByAddr = b->freeBlksByAddr;
    b->freeBlksBySize = bySize;
    b->freeBlksByAddr = byAddr;
    // The lists' sentinels live in the records: their links are carried over, not copied.
    DrList *lists[][2] = {{&a->withdrawn, &b->withdrawn},
                          {&a->spareAreas, &b->spareAreas},
                          {&a->spareRegions, &b->spareRegions},
                          {&a->spareFreed, &b->spareFreed},
                          {&a->spareDeleted, &b->spareDeleted}};
    for (auto &pair : lists) {
        // held is a third list for the swap. Each splice empties its source, which leaves the
        // target of the next one empty.
        DrList held;
        drListInit(&held);
        drListSplice(&held, pair[0]);
        drListSplice(pair[0], pair[1]);
        drListSplice(pair[1], &held);
    }
}

} // namespace zinq

// The counts are totals per kind, not additions. On failure there is nothing to undo, since what
// was obtained remains as spares.
extern "C" zinq_status _zinqDrFreeList_Reserve(_zinqDrFreeList *fl, zinq_u32 areas,
                                               zinq_u32 regions, zinq_u32 freed,
                                               zinq_u32 deleted) noexcept
{
    if (reserveList<__zinqDrFreeBlkRec>(&fl->spareAreas, areas) != ZINQ_OK ||
        reserveList<__zinqDrRegionRec>(&fl->spareRegions, regions) != ZINQ_OK ||
        reserveList<__zinqDrFreedBlkRec>(&fl->spareFreed, freed) != ZINQ_OK ||
        reserveList<__zinqDrDeletedBlkRec>(&fl->spareDeleted, deleted) != ZINQ_OK)
        return ZINQ_NO_MEMORY;
    return ZINQ_OK;
}

// Best fit: the smallest area with at least need usable blocks, or NULL when none has them. These
// blocks may be spread over several regions with kept delete records between them, which PlanWrite
// then deals with.
extern "C" _zinqDrFreeBlk _zinqDrFreeList_FindSpace(_zinqDrFreeList *fl, zinq_u32 need) noexcept
{
    return areaOf(_zinqDrSkip_FindHigherOrExact(fl->freeBlksBySize, need));
}

extern "C" _zinqDrFreeBlk _zinqDrFreeList_Last(_zinqDrFreeList *fl) noexcept
{
    return areaOf(_zinqDrSkip_Last(fl->freeBlksByAddr));
}

// Takes the last area that starts at or before the block and then checks its end. With areas
// 10..14 and 30..35, block 12 finds the first, while block 20 lies past its end and gives NULL.
extern "C" _zinqDrFreeBlk _zinqDrFreeList_Containing(_zinqDrFreeList *fl, zinq_u32 block) noexcept
{
    _zinqDrFreeBlk a = areaOf(_zinqDrSkip_FindLowerOrExact(fl->freeBlksByAddr, block));
    return a != nullptr && block < drAreaEnd(a) ? a : nullptr;
}

// NULL means that the area consists of kept delete records alone.
extern "C" __zinqDrRegionRec *_zinqDrFreeList_FirstRegion(_zinqDrFreeBlk a) noexcept
{
    for (DrLink *k = drListFirst(&a->spans); k != nullptr; k = drListNext(&a->spans, k)) {
        if (!spanOf(k)->keptDelete) return asRegion(spanOf(k));
    }
    return nullptr;
}

// A linear walk over the indexed areas, so its cost grows with the free space. Areas, regions and
// entries are in address order, so the copy with the lowest address is found first. Withdrawn
// areas are not searched, and *region is untouched when nothing is found.
extern "C" __zinqDrFreedBlkRec *_zinqDrFreeList_FindStale(_zinqDrFreeList *fl, zinq_u64 id,
                                                          __zinqDrRegionRec **region) noexcept
{
    _zinqDrSkipIterator it;
    _zinqDrSkip_IteratorInit(fl->freeBlksByAddr, &it);
    while (auto *a = static_cast<_zinqDrFreeBlk>(_zinqDrSkip_IteratorNext(&it))) {
        for (DrLink *k = drListFirst(&a->spans); k != nullptr; k = drListNext(&a->spans, k)) {
            if (spanOf(k)->keptDelete) continue;
            __zinqDrRegionRec *r = asRegion(spanOf(k));
            for (DrLink *f = drListFirst(&r->freedRecs); f != nullptr;
                 f = drListNext(&r->freedRecs, f)) {
                auto *stale = static_cast<__zinqDrFreedBlkRec *>(f->pstruct);
                if (stale->id != id) continue;
                *region = r;
                return stale;
            }
        }
    }
    return nullptr;
}

// Takes the entry out as if the copy had been written over: the owner is told, but the block stays
// usable and nothing is written here.
extern "C" void _zinqDrFreeList_DropStale(_zinqDrFreeList *fl, __zinqDrRegionRec *region,
                                          __zinqDrFreedBlkRec *stale) noexcept
{
    drListRemove(&region->freedRecs, &stale->link);
    const zinq_u64 id = stale->id;
    dropFreed(fl, stale);
    notifyOverwritten(fl, id);
}

extern "C" int _zinqDrFreeList_TestForMerge(_zinqDrFreeList *fl, zinq_u32 first,
                                            zinq_u32 count) noexcept
{
    int merge = MERGE_NONE;
    _zinqDrFreeBlk lo = areaOf(_zinqDrSkip_FindLower(fl->freeBlksByAddr, first));
    if (lo != nullptr && drAreaEnd(lo) == first) merge |= MERGE_LO;
    // The sum is made in 64 bits, so a range ending at the top of the block numbers does not wrap
    // round to a low address.
    _zinqDrFreeBlk hi = areaOf(_zinqDrSkip_Find(fl->freeBlksByAddr, zinq_u64{first} + count));
    if (hi != nullptr) merge |= MERGE_HI;
    return merge;
}

// Makes a range free, joining it to the areas it touches. id tags it as a stale copy, with 0 for
// no tag; a kept delete record must be one block with its information. Checks and reservations
// precede the first change, so an error leaves the areas as they were.
extern "C" zinq_status _zinqDrFreeList_ReturnSpace(_zinqDrFreeList *fl, zinq_u64 id,
                                                   zinq_u32 first, zinq_u32 count,
                                                   zinq_bool keptDelete,
                                                   __zinqDrRecordInfoRec *info) noexcept
{
    if (count == 0 || (keptDelete && (count != 1 || info == nullptr))) return ZINQ_INVALID_ARG;
    const zinq_u64 end = zinq_u64{first} + count;
    _zinqDrFreeBlk lo = areaOf(_zinqDrSkip_FindLowerOrExact(fl->freeBlksByAddr, first));
    // The range may not overlap free space. This catches an area reaching over first, and the next
    // check catches one starting inside the range. Giving back the same block twice ends here.
    if (lo != nullptr && first < drAreaEnd(lo)) return ZINQ_ARG_CONFLICT;
    _zinqDrFreeBlk hi = areaOf(_zinqDrSkip_FindHigher(fl->freeBlksByAddr, first));
    if (hi != nullptr && hi->address < end) return ZINQ_ARG_CONFLICT;
    // Covers the costliest outcome, a new area with its own key in both indexes and one span
    // inside it.
    if (reserveNodes(fl, 2) != ZINQ_OK ||
        _zinqDrFreeList_Reserve(fl, 1, 1, 1, 1) != ZINQ_OK)
        return ZINQ_NO_MEMORY;

    DrSpan *span;
    if (keptDelete) {
        auto *d = takeSpare<__zinqDrDeletedBlkRec>(&fl->spareDeleted);
        d->span.link.pstruct = &d->span;
        d->span.address = first;
        d->span.blocks = 1;
        d->span.keptDelete = ZINQ_TRUE;
        d->id = info->id;
        d->info = info;
        info->delLink = d;
        info->address = first;
        span = &d->span;
    } else {
        __zinqDrRegionRec *r = takeRegion(fl, first, count);
        if (id != 0) addStale(fl, r, id, first, false);
        span = &r->span;
    }

    // Returning 12..14 between areas 8..11 and 15..16 sets both flags and leaves one area 8..16.
    const bool mergeLo = lo != nullptr && drAreaEnd(lo) == first;
    const bool mergeHi = hi != nullptr && hi->address == end;
    if (mergeLo) {
        // appendSpan and absorbArea grow lo->size; the index is re-keyed once at the end.
        const zinq_u32 oldSize = lo->size;
        appendSpan(fl, lo, span);
        if (mergeHi) absorbArea(fl, lo, hi);
        const zinq_u32 newSize = lo->size;
        // The old size goes back so that setSize sees a difference and re-keys the area; with the
        // new size already in place it would return at once.
        lo->size = oldSize;
        setSize(fl, lo, newSize);
    } else if (mergeHi) {
        const zinq_u32 oldSize = hi->size;
        prependSpan(fl, hi, span);
        const zinq_u32 newSize = hi->size;
        hi->size = oldSize;
        setSize(fl, hi, newSize);
        // The area now begins at the returned range, so its address key changes as well. In the
        // case above, lo keeps its start and needs no such step.
        setAddress(fl, hi, first);
    } else {
        _zinqDrFreeBlk a = takeArea(fl, first);
        appendSpan(fl, a, span);
        const zinq_u32 newSize = a->size;
        // Starts from 0 so that setSize does the indexing. An area made of one kept delete record
        // stays at 0 and is found by address alone.
        a->size = 0;
        indexAddr(fl, a);
        setSize(fl, a, newSize);
    }
    return ZINQ_OK;
}

// The block of a kept delete record that is no longer needed becomes usable, without a stale tag.
// The information is detached first and stays detached on every return, so the caller may forget
// the id whatever the status.
extern "C" zinq_status _zinqDrFreeList_ReturnDeleteSpace(_zinqDrFreeList *fl,
                                                         __zinqDrDeletedBlkRec *d) noexcept
{
    __zinqDrRecordInfoRec *info = d->info;
    if (info != nullptr) info->delLink = nullptr;
    d->info = nullptr;
    _zinqDrFreeBlk a = _zinqDrFreeList_Containing(fl, d->span.address);
    if (a == nullptr) return ZINQ_NOT_FOUND;
    // Without memory the entry stays a kept delete record, detached from its id: its block is
    // not reused before the next open, which sorts it out again.
    if (reserveNodes(fl, 1) != ZINQ_OK || _zinqDrFreeList_Reserve(fl, 0, 1, 0, 0) != ZINQ_OK)
        return ZINQ_NO_MEMORY;
    deletedToUsable(fl, a, d, 0);
    // deletedToUsable leaves the counts alone, so one block moves from countDelRecs to size here.
    // The extent of the area stays the same.
    a->countDelRecs--;
    setSize(fl, a, a->size + 1);
    dropDeleted(fl, d);
    return ZINQ_OK;
}

// Works out a write that starts at the first region and runs across kept delete records. With
// regions of 2, 1 and 5 blocks, a delete record between each pair and need 6, the sums are 2, 3
// and 8, so two records must move. Their copies lead the write, and the blocks they stood in make
// up for the room.
extern "C" zinq_status _zinqDrFreeList_PlanWrite(_zinqDrFreeList *fl, _zinqDrFreeBlk a,
                                                 zinq_u32 need, DrWritePlan *plan) noexcept
{
    __zinqDrRegionRec *r1 = _zinqDrFreeList_FirstRegion(a);
    if (r1 == nullptr) {
        debugLine("Fatal Error !!");
        return ZINQ_NO_MEMORY;
    }
    zinq_u64 sum = 0;
    zinq_u32 moved = 0;
    for (DrSpan *s = &r1->span; s != nullptr; s = nextSpan(a, s)) {
        if (s->keptDelete) {
            moved++;
            continue;
        }
        sum += s->blocks;
        if (sum >= need) break;
    }
    if (sum < need) {
        debugLine("Fatal Error");
        return ZINQ_NO_MEMORY;
    }
    // Covers what ConsumeSpace can use: one front area, and a region and a stale entry for each
    // moved record, in case the write turns out shorter than planned. Another operation in between
    // could use up these spares.
    if (reserveNodes(fl, 2) != ZINQ_OK ||
        _zinqDrFreeList_Reserve(fl, 1, moved, moved, 0) != ZINQ_OK)
        return ZINQ_NO_MEMORY;
    plan->area = a;
    plan->region = r1;
    plan->movedDels = moved;
    return ZINQ_OK;
}

// The write fits in the given region, so no delete record has to move. That the region is large
// enough is the caller's part and is not checked here.
extern "C" zinq_status _zinqDrFreeList_PlanRegionWrite(_zinqDrFreeList *fl, _zinqDrFreeBlk a,
                                                       __zinqDrRegionRec *region,
                                                       DrWritePlan *plan) noexcept
{
    if (reserveNodes(fl, 2) != ZINQ_OK || _zinqDrFreeList_Reserve(fl, 1, 0, 0, 0) != ZINQ_OK)
        return ZINQ_NO_MEMORY;
    plan->area = a;
    plan->region = region;
    plan->movedDels = 0;
    return ZINQ_OK;
}

// Settles the books after a write at the plan's region of movedDels delete records and then used
// blocks. It returns no status, because the plan has reserved what it needs. Example: regions
// 10..11 and 13..17 with a delete record at 12, one record moved and used = 3. The record moves to
// 10, the data takes 11..13, and the area left is 14..17.
extern "C" void _zinqDrFreeList_ConsumeSpace(_zinqDrFreeList *fl, const DrWritePlan *plan,
                                             zinq_u32 used) noexcept
{
    _zinqDrFreeBlk a = plan->area;
    const zinq_u32 start = plan->region->span.address;
    const zinq_u32 oldAddress = a->address;
    zinq_u32 size = a->size;
    zinq_u32 dels = a->countDelRecs;

    // Everything in front of the region becomes the front area.
    DrList front;
    drListInit(&front);
    zinq_u32 frontUsable = 0, frontDels = 0;
    while (DrLink *k = drListFirst(&a->spans)) {
        DrSpan *s = spanOf(k);
        if (s == &plan->region->span) break;
        drListRemove(&a->spans, k);
        drListAppend(&front, k);
        if (s->keptDelete) {
            frontDels++;
        } else {
            frontUsable += s->blocks;
        }
    }
    size -= frontUsable;
    dels -= frontDels;

    // The written blocks, the moved records and then the used ones: kept delete records met on
    // the way move to the front area (their copies lead the write).
    zinq_u32 remaining = plan->movedDels + used, moved = 0;
    DrSpan *cur = &plan->region->span;
    while (remaining > 0) {
        ZINQ_ASSERT(cur != nullptr);
        // Fetched now, as cur may leave the list or be recycled below.
        DrSpan *next = nextSpan(a, cur);
        if (cur->keptDelete) {
            // This record's old block is being written over, which is why it counts towards the
            // blocks covered. Its copy at the start of the write replaces it.
            drListRemove(&a->spans, &cur->link);
            drListAppend(&front, &cur->link);
            moved++;
            dels--;
            remaining--;
            cur = next;
            continue;
        }
        __zinqDrRegionRec *r = asRegion(cur);
        const zinq_u32 take = r->span.blocks < remaining ? r->span.blocks : remaining;
        // Runs before the region shrinks or is dropped, so that the owner hears of each stale copy
        // whose first block was written over.
        overwriteStale(fl, r, r->span.address + take);
        remaining -= take;
        size -= take;
        if (take == r->span.blocks) {
            drListRemove(&a->spans, &r->span.link);
            dropRegion(fl, r);
            cur = next;
        } else {
            r->span.address += take;
            r->span.blocks -= take;
        }
    }
    // Moved records beyond the written blocks are still on disk where they were: that copy
    // becomes a stale copy of its id in usable space.
    while (moved < plan->movedDels) {
        ZINQ_ASSERT(cur != nullptr);
        if (!cur->keptDelete) {
            cur = nextSpan(a, cur);
            continue;
        }
        __zinqDrDeletedBlkRec *d = asDeleted(cur);
        // Arises when used is smaller than the need planned for. In the example with used = 1,
        // blocks 10..11 are written and the record at 12 is not reached, so 12 joins 13..17 as
        // usable space holding a stale copy.
        __zinqDrRegionRec *r = deletedToUsable(fl, a, d, d->id);
        // One more stale copy of this id now exists on disk, so its count rises with the entry
        // just added.
        if (d->info != nullptr) d->info->refCount++;
        drListAppend(&front, &d->span.link);
        moved++;
        dels--;
        size++;
        cur = nextSpan(a, &r->span);
    }

    // Addresses of the moved records: right at the region's former first block, in order.
    zinq_u32 i = 0;
    for (DrLink *k = drListFirst(&front); k != nullptr; k = drListNext(&front, k)) {
        DrSpan *s = spanOf(k);
        // Spans below start were in front of the region and keep their places. Those from start on
        // are the moved delete records, which is why the cast below holds.
        if (s->address < start) continue;
        s->address = start + i++;
        __zinqDrDeletedBlkRec *d = asDeleted(s);
        if (d->info != nullptr) d->info->address = s->address;
    }

    // Taken out before the front area is indexed, since that one takes over the old address and
    // the two would otherwise share a key.
    unindexAddr(fl, a);
    if (front.length != 0) {
        _zinqDrFreeBlk f = takeArea(fl, oldAddress);
        drListSplice(&f->spans, &front);
        // The front area runs from the old address up to the end of the moved records. It may have
        // no usable blocks, and then setSize leaves it out of the size index.
        f->countDelRecs = frontDels + moved;
        indexAddr(fl, f);
        setSize(fl, f, frontUsable);
    }
    DrSpan *first = spanOf(drListFirst(&a->spans));
    // The write used up the area to its end, so no rest remains to be indexed.
    if (first == nullptr) {
        unindexSize(fl, a);
        dropArea(fl, a);
        return;
    }
    ZINQ_ASSERT(first->address == start + plan->movedDels + used);
    a->countDelRecs = dels;
    setSize(fl, a, size);
    a->address = first->address;
    indexAddr(fl, a);
}

// Books a delete record written to the first block of the region, or of the area's first region
// when none is given. The block stays inside the area as a kept delete record, so the area's
// address does not change. For a region 30..32 the record sits at 30 and the region becomes
// 31..32.
extern "C" zinq_status _zinqDrFreeList_ConsumeWithDelRec(_zinqDrFreeList *fl, _zinqDrFreeBlk a,
                                                         __zinqDrRegionRec *region,
                                                         __zinqDrRecordInfoRec *info) noexcept
{
    __zinqDrRegionRec *r = region != nullptr ? region : _zinqDrFreeList_FirstRegion(a);
    if (r == nullptr) {
        debugLine("Fatal Error");
        return ZINQ_NO_MEMORY;
    }
    if (reserveNodes(fl, 1) != ZINQ_OK || _zinqDrFreeList_Reserve(fl, 0, 0, 0, 1) != ZINQ_OK)
        return ZINQ_NO_MEMORY;
    const zinq_u32 block = r->span.address;
    auto *d = takeSpare<__zinqDrDeletedBlkRec>(&fl->spareDeleted);
    d->span.link.pstruct = &d->span;
    d->span.address = block;
    d->span.blocks = 1;
    d->span.keptDelete = ZINQ_TRUE;
    d->id = info->id;
    d->info = info;
    // Placed just before the region, which keeps the spans in address order once the region has
    // moved up by one block.
    drListInsertBefore(&a->spans, &r->span.link, &d->span.link);

    zinq_u64 overwritten = 0;
    if (DrLink *k = drListFirst(&r->freedRecs)) {
        auto *f = static_cast<__zinqDrFreedBlkRec *>(k->pstruct);
        // Entries are in address order, so no other than the first can start at this block. Copies
        // starting further on stay.
        if (f->address == block) {
            overwritten = f->id;
            drListRemove(&r->freedRecs, k);
            dropFreed(fl, f);
        }
    }
    r->span.address++;
    r->span.blocks--;
    if (r->span.blocks == 0) {
        ZINQ_ASSERT(r->freedRecs.length == 0);
        drListRemove(&a->spans, &r->span.link);
        dropRegion(fl, r);
    }
    a->countDelRecs++;
    setSize(fl, a, a->size - 1);
    info->delLink = d;
    info->address = block;
    // Left until the area and the information are consistent again, because the callback runs the
    // owner's code. The 0 set above stands for no copy overwritten.
    if (overwritten != 0) notifyOverwritten(fl, overwritten);
    return ZINQ_OK;
}

// Takes an area out of use without breaking it up: lookups no longer find it, while its kept
// delete records remain linked to their information. addrLink is free once the address index has
// let go of it, so it serves for this list too.
extern "C" void _zinqDrFreeList_Withdraw(_zinqDrFreeList *fl, _zinqDrFreeBlk a) noexcept
{
    unindexAddr(fl, a);
    unindexSize(fl, a);
    drListAppend(&fl->withdrawn, &a->addrLink);
}

// Books the end of the file being cut back to the area's kept delete records, packed together from
// its first block. With delete records at 53 and 56 in an area 50..56 they get addresses 50 and
// 51, and the usable blocks are gone. Nothing is written or cut here.
extern "C" void _zinqDrFreeList_CutTail(_zinqDrFreeList *fl, _zinqDrFreeBlk a) noexcept
{
    zinq_u32 i = 0;
    DrLink *k = drListFirst(&a->spans);
    while (k != nullptr) {
        DrLink *next = drListNext(&a->spans, k);
        DrSpan *s = spanOf(k);
        if (s->keptDelete) {
            s->address = a->address + i++;
            __zinqDrDeletedBlkRec *d = asDeleted(s);
            if (d->info != nullptr) d->info->address = s->address;
        } else {
            __zinqDrRegionRec *r = asRegion(s);
            // The limit is the area's old end, so each stale copy in the region is reported. Size
            // and countDelRecs are left unchanged during the loop, so that this end does not move.
            overwriteStale(fl, r, drAreaEnd(a));
            drListRemove(&a->spans, k);
            dropRegion(fl, r);
        }
        k = next;
    }
    unindexSize(fl, a);
    a->size = 0;
    // Without delete records nothing remains of the area. Otherwise it stays in the address index
    // with size 0, where space returned next to it can still join it.
    if (a->countDelRecs == 0) {
        unindexAddr(fl, a);
        dropArea(fl, a);
    }
}
