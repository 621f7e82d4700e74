// Bookkeeping of an open record file: what is known of each record id, and the free space of the
// file with the stale copies and kept delete records that lie in it.
//
// Free space is a set of free areas: maximal runs of blocks that hold no current record. Inside
// an area, usable blocks (regions) and kept delete records (single blocks that must stay on disk
// while stale copies of their id remain) alternate in address order. Stale copies are older
// versions of records whose first block lies in a region; writing over that first block counts
// the copy as overwritten. Areas are found by usable size (best fit) and by address through two
// ordered indexes.
//
// Nothing here locks: the owner of the record file serialises every call.
#pragma once

#include "zinq/status.h"
#include "zinq/types.h"

// ---------------------------------------------------------------------------------------------
// Circular doubly linked lists. A list's sentinel is `links`; an empty list points at itself.

struct DrLink {
    DrLink *next;
    DrLink *prev;
    void *pstruct; // the record this link belongs to
};

struct DrList {
    DrLink links;
    zinq_u32 length;
};

namespace zinq {

inline void drListInit(DrList *l)
{
    l->links.next = l->links.prev = &l->links;
    l->links.pstruct = nullptr;
    l->length = 0;
}
inline DrLink *drListFirst(const DrList *l)
{
    return l->links.next == &l->links ? nullptr : l->links.next;
}
inline DrLink *drListLast(const DrList *l)
{
    return l->links.prev == &l->links ? nullptr : l->links.prev;
}
inline DrLink *drListNext(const DrList *l, const DrLink *k)
{
    return k->next == &l->links ? nullptr : k->next;
}
inline DrLink *drListPrev(const DrList *l, const DrLink *k)
{
    return k->prev == &l->links ? nullptr : k->prev;
}
// Puts k in front of `before` (the sentinel: at the end).
inline void drListInsertBefore(DrList *l, DrLink *before, DrLink *k)
{
    k->next = before;
    k->prev = before->prev;
    before->prev->next = k;
    before->prev = k;
    l->length++;
}
inline void drListAppend(DrList *l, DrLink *k)
{
    drListInsertBefore(l, &l->links, k);
}
inline void drListPrepend(DrList *l, DrLink *k)
{
    drListInsertBefore(l, l->links.next, k);
}
inline void drListRemove(DrList *l, DrLink *k)
{
    k->prev->next = k->next;
    k->next->prev = k->prev;
    k->next = k->prev = k;
    l->length--;
}
// Moves every link of `from` to the end of `to`.
inline void drListSplice(DrList *to, DrList *from)
{
    if (from->length == 0) return;
    DrLink *first = from->links.next, *last = from->links.prev;
    first->prev = to->links.prev;
    to->links.prev->next = first;
    last->next = &to->links;
    to->links.prev = last;
    to->length += from->length;
    drListInit(from);
}

} // namespace zinq

// ---------------------------------------------------------------------------------------------
// Ordered index: a skip list of unsigned 64-bit keys; each node holds the values of its key, in
// insertion order, as links that the values own (no allocation per value).

struct _zinqDrSkipNode {
    zinq_u64 key;
    zinq_u32 level;              // forward pointers
    DrList dups;                 // values of this key, insertion order
    _zinqDrSkipNode *backward;   // previous node (level 0); nullptr for the first
    _zinqDrSkipNode **forward;   // `level` pointers, in the same allocation
    _zinqDrSkipNode *nextFree;   // in a recycle pool or the spare stack
};

struct _zinqDrSkipLevelPool {
    _zinqDrSkipNode *free;
    zinq_u32 count;
    zinq_u32 cap;
};

struct _zinqDrSkip {
    zinq_u32 maxLevel;
    zinq_u32 level;                 // highest level in use, at least 1
    _zinqDrSkipNode *head;          // sentinel with maxLevel forward pointers
    _zinqDrSkipNode *last;          // last node, nullptr when empty
    _zinqDrSkipNode **path;         // search scratch: last node before the key on each level
    _zinqDrSkipLevelPool *pools;    // recycled nodes, per level
    _zinqDrSkipNode *spare;         // reserved nodes (random levels), taken before allocating
    zinq_u32 spareCount;
    zinq_u64 values;                // values held
};

struct _zinqDrSkipIterator {
    _zinqDrSkip *skip;
    _zinqDrSkipNode *node;
    DrLink *link; // next value to hand out
};

ZINQ_EXTERN_C_BEGIN

// An index set up for n expected elements; nullptr when out of memory.
_zinqDrSkip *_zinqDrSkip_Create(zinq_u64 n) noexcept;
void _zinqDrSkip_Destroy(_zinqDrSkip *skip) noexcept;
// Makes sure the next `count` new keys need no allocation. ZINQ_NO_MEMORY when that fails.
zinq_status _zinqDrSkip_Reserve(_zinqDrSkip *skip, zinq_u32 count) noexcept;
// Appends the value to its key's list, making the node when the key is new. nullptr only when a
// node was needed, none was reserved and none could be allocated.
_zinqDrSkipNode *_zinqDrSkip_Insert(_zinqDrSkip *skip, zinq_u64 key, DrLink *value) noexcept;
// Takes one value out of a node; the node goes with its last value.
void _zinqDrSkip_RemoveNode(_zinqDrSkip *skip, _zinqDrSkipNode *node, DrLink *value) noexcept;
// Takes the first value of a key out; returns it, or nullptr when the key is absent.
DrLink *_zinqDrSkip_Remove(_zinqDrSkip *skip, zinq_u64 key) noexcept;
// Searches; each returns a node or nullptr.
_zinqDrSkipNode *_zinqDrSkip_Find(_zinqDrSkip *skip, zinq_u64 key) noexcept;
_zinqDrSkipNode *_zinqDrSkip_FindLower(_zinqDrSkip *skip, zinq_u64 key) noexcept;
_zinqDrSkipNode *_zinqDrSkip_FindLowerOrExact(_zinqDrSkip *skip, zinq_u64 key) noexcept;
_zinqDrSkipNode *_zinqDrSkip_FindHigher(_zinqDrSkip *skip, zinq_u64 key) noexcept;
_zinqDrSkipNode *_zinqDrSkip_FindHigherOrExact(_zinqDrSkip *skip, zinq_u64 key) noexcept;
_zinqDrSkipNode *_zinqDrSkip_First(_zinqDrSkip *skip) noexcept;
_zinqDrSkipNode *_zinqDrSkip_Last(_zinqDrSkip *skip) noexcept;
_zinqDrSkipNode *_zinqDrSkip_NextNode(_zinqDrSkipNode *node) noexcept;
// Every value in key order, from the first node or from a given value on.
void _zinqDrSkip_IteratorInit(_zinqDrSkip *skip, _zinqDrSkipIterator *it) noexcept;
void _zinqDrSkip_IteratorInitAt(_zinqDrSkip *skip, _zinqDrSkipNode *node, DrLink *value,
                                _zinqDrSkipIterator *it) noexcept;
// The next value's record (its link's pstruct), nullptr at the end.
void *_zinqDrSkip_IteratorNext(_zinqDrSkipIterator *it) noexcept;

ZINQ_EXTERN_C_END

// ---------------------------------------------------------------------------------------------
// Record information and free areas.

struct __zinqDrDeletedBlkRec;
struct __zinqDrUsedBlkRec;

// What is known of one id. update: 256 and up for a data record, 0 when the current record is a
// delete record, 1 for a record lazily deleted inside the open batch.
struct __zinqDrRecordInfoRec {
    zinq_u64 id;
    zinq_u64 update;
    zinq_u32 address;                 // first block
    zinq_u32 size;                    // data bytes
    zinq_u32 closure;
    zinq_u32 refCount;                // stale copies of this id in free space
    zinq_u8 dataOffset;               // of the record on disk
    __zinqDrDeletedBlkRec *delLink;   // the kept delete record, for a deleted id
    zinq_bool inBatch;                // written by the open batch
    __zinqDrUsedBlkRec *snapshot;     // still to be copied by the running live copy
};

// One piece of an area: a region of usable blocks or a kept delete record (one block).
struct DrSpan {
    DrLink link; // in the area's span list, address order
    zinq_u32 address;
    zinq_u32 blocks;
    zinq_bool keptDelete;
};

// A stale copy: an older version of a record whose first block lies in a region.
struct __zinqDrFreedBlkRec {
    DrLink link; // in its region's list, address order
    zinq_u64 id;
    zinq_u32 address;
};

struct __zinqDrRegionRec {
    DrSpan span;
    DrList freedRecs; // __zinqDrFreedBlkRec starting inside the region, address order
};

struct __zinqDrDeletedBlkRec {
    DrSpan span;
    zinq_u64 id;
    __zinqDrRecordInfoRec *info; // nullptr once the id is forgotten (withdrawn area)
};

// A maximal run of free blocks [address, address + size + countDelRecs).
struct __zinqDrFreeBlkRec {
    zinq_u32 address;       // first block
    zinq_u32 size;          // usable blocks
    zinq_u32 countDelRecs;  // kept delete records
    DrList spans;           // regions and kept delete records, contiguous, address order
    DrLink addrLink;        // value in the address index (or the withdrawn list)
    DrLink szLink;          // value in the size index
    _zinqDrSkipNode *addrNode;
    _zinqDrSkipNode *szNode; // nullptr while size is 0
};
typedef __zinqDrFreeBlkRec *_zinqDrFreeBlk;

// Told when a stale copy of `id` was overwritten (its first block was written over).
typedef void (*_zinqDrOverwrittenFunc)(void *owner, zinq_u64 id);

struct __zinqDrFreeListRec {
    _zinqDrSkip *freeBlksBySize;  // key usable size; areas of one size in insertion order
    _zinqDrSkip *freeBlksByAddr;  // key first block
    DrList withdrawn;             // areas taken out of use after a failed write
    void *owner;
    _zinqDrOverwrittenFunc overwritten;
    // Reserved objects, so that bookkeeping after a successful write cannot fail.
    DrList spareAreas;
    DrList spareRegions;
    DrList spareFreed;
    DrList spareDeleted;
};
typedef __zinqDrFreeListRec _zinqDrFreeList;

// Where a data record (or a batch buffer) goes inside an area: at the first block of `region`,
// preceded by `movedDels` kept delete records of the area that are rewritten in front of it.
struct DrWritePlan {
    _zinqDrFreeBlk area;
    __zinqDrRegionRec *region;
    zinq_u32 movedDels;
};

// How a span of blocks touches its free neighbours.
enum _zinqDrFreeListMergeType {
    MERGE_NONE = 0,
    MERGE_LO = 1, // the lower area ends right before the span
    MERGE_HI = 2, // the higher area starts right after the span
};

ZINQ_EXTERN_C_BEGIN

// Indexes set up for n expected areas. ZINQ_NO_MEMORY when they cannot be made.
zinq_status _zinqDrFreeList_Init(_zinqDrFreeList *fl, zinq_u64 n, void *owner,
                                 _zinqDrOverwrittenFunc overwritten) noexcept;
// Frees every area (withdrawn ones too) with its entries. Infos are not touched.
void _zinqDrFreeList_Destroy(_zinqDrFreeList *fl) noexcept;

// Best fit: among the areas with the smallest usable size not below `need`, the first inserted.
_zinqDrFreeBlk _zinqDrFreeList_FindSpace(_zinqDrFreeList *fl, zinq_u32 need) noexcept;
// The free area with the highest address, or nullptr.
_zinqDrFreeBlk _zinqDrFreeList_Last(_zinqDrFreeList *fl) noexcept;
// The area whose extent holds `block`, or nullptr.
_zinqDrFreeBlk _zinqDrFreeList_Containing(_zinqDrFreeList *fl, zinq_u32 block) noexcept;
// The first region of an area, nullptr when it has none.
__zinqDrRegionRec *_zinqDrFreeList_FirstRegion(_zinqDrFreeBlk area) noexcept;

int _zinqDrFreeList_TestForMerge(_zinqDrFreeList *fl, zinq_u32 first, zinq_u32 count) noexcept;

// Gives `count` blocks from `first` back. id not 0: they hold a stale copy of id. keptDelete: the
// one block is a kept delete record of info's id; its entry is stored in info->delLink.
// ZINQ_ARG_CONFLICT when the blocks overlap free space, ZINQ_NO_MEMORY; nothing changes then.
zinq_status _zinqDrFreeList_ReturnSpace(_zinqDrFreeList *fl, zinq_u64 id, zinq_u32 first,
                                        zinq_u32 count, zinq_bool keptDelete,
                                        __zinqDrRecordInfoRec *info) noexcept;
// A kept delete record becomes usable space; its entry is freed and info->delLink cleared.
// ZINQ_NOT_FOUND when no area holds it (a withdrawn area: the entry stays there, detached).
zinq_status _zinqDrFreeList_ReturnDeleteSpace(_zinqDrFreeList *fl,
                                              __zinqDrDeletedBlkRec *entry) noexcept;

// Plans a write of `need` usable blocks from the area's first region on (regions taken in
// address order, the kept delete records between them moved in front). Reserves what settling
// needs. ZINQ_NO_MEMORY when the area cannot hold it or memory runs out.
zinq_status _zinqDrFreeList_PlanWrite(_zinqDrFreeList *fl, _zinqDrFreeBlk area, zinq_u32 need,
                                      DrWritePlan *plan) noexcept;
// Plans a write into one given region of the area, moving nothing.
zinq_status _zinqDrFreeList_PlanRegionWrite(_zinqDrFreeList *fl, _zinqDrFreeBlk area,
                                            __zinqDrRegionRec *region, DrWritePlan *plan) noexcept;
// Settles an area after plan's write put plan.movedDels delete records and then `used` blocks at
// the region's first block: the moved records get their new addresses, stale copies written over
// are reported, moved records whose old block was not written over stay there as stale copies of
// their id, everything in front of the written blocks becomes an area of its own and the area
// continues after them.
void _zinqDrFreeList_ConsumeSpace(_zinqDrFreeList *fl, const DrWritePlan *plan,
                                  zinq_u32 used) noexcept;
// A delete record of info's id was written at the first block of `region` (the area's first
// region when nullptr): that block becomes a kept delete record of the area, stored in
// info->delLink. ZINQ_NO_MEMORY (nothing changed) when no entry can be had.
zinq_status _zinqDrFreeList_ConsumeWithDelRec(_zinqDrFreeList *fl, _zinqDrFreeBlk area,
                                              __zinqDrRegionRec *region,
                                              __zinqDrRecordInfoRec *info) noexcept;
// The first stale copy of `id` in address order and its region (*region), or nullptr. Walks
// every area: for rare calls only.
__zinqDrFreedBlkRec *_zinqDrFreeList_FindStale(_zinqDrFreeList *fl, zinq_u64 id,
                                               __zinqDrRegionRec **region) noexcept;
// The stale copy is gone from disk (its blocks stay usable): its entry is removed and counted as
// overwritten.
void _zinqDrFreeList_DropStale(_zinqDrFreeList *fl, __zinqDrRegionRec *region,
                               __zinqDrFreedBlkRec *stale) noexcept;
// Takes an area out of use until the file is opened again (a write into it failed).
void _zinqDrFreeList_Withdraw(_zinqDrFreeList *fl, _zinqDrFreeBlk area) noexcept;
// Truncation of the last area: its kept delete records now lie at its first blocks, its usable
// blocks are cut off (their stale copies count as overwritten); the area disappears when it held
// no kept delete record.
void _zinqDrFreeList_CutTail(_zinqDrFreeList *fl, _zinqDrFreeBlk area) noexcept;
// Reserves `count` delete-record entries and regions (for calls that may not fail later).
zinq_status _zinqDrFreeList_Reserve(_zinqDrFreeList *fl, zinq_u32 areas, zinq_u32 regions,
                                    zinq_u32 freed, zinq_u32 deleted) noexcept;

ZINQ_EXTERN_C_END

namespace zinq {

// Exchanges what two free lists hold (indexes, withdrawn areas, spare entries); each keeps its
// owner and callback.
void drFreeListExchange(_zinqDrFreeList *a, _zinqDrFreeList *b);

inline zinq_u32 drAreaEnd(const __zinqDrFreeBlkRec *a)
{
    return a->address + a->size + a->countDelRecs;
}

} // namespace zinq
