// The open record file: the handle's record, its batch and live-copy state, and the pieces that
// the operations (recfile.cpp) and the batch, truncation and live copy (recfile_batch.cpp) share.
// Every field is guarded by the user's lock around the handle.
#pragma once

#include "libqz/base/dpa.h"
#include "libqz/base/file.h"
#include "libqz/base/hash.h"
#include "libqz/store/recfile.h"
#include "libqz/store/recfile_format.h"
#include "libqz/store/recfile_space.h"

// What an action of a batch did, for settling it at the end (or undoing it on a failed write).
enum DrBatchActionKind : zinq_u8 {
    DR_BATCH_APPEND = 0, // a new id
    DR_BATCH_UPDATE = 1, // a new version of a current record
    DR_BATCH_DELETE = 2, // a delete record
    DR_BATCH_LAZY = 3,   // a lazy delete: nothing written
};

struct __zinqDrBatchActionRec {
    __zinqDrRecordInfoRec *info;  // written or changed
    __zinqDrRecordInfoRec *oInfo; // copy from before the change; none for an append; info for lazy
    zinq_u32 used;                // blocks taken in the buffer (0 for a lazy delete)
    DrBatchActionKind kind;
    zinq_u64 oldUpdate;           // lazy delete: the update number it replaced
};

struct __zinqDrBatchRec {
    zinq_u8 *buffer;              // zeroed, (numDelsMoved + size) blocks
    _zinqDrFreeBlk area;          // the area the batch fills
    __zinqDrBatchActionRec *actions;
    zinq_u32 nextAction;          // 1 + actions recorded
    zinq_u32 baseAddr;            // block at which the buffer is written
    zinq_u32 size;                // blocks reserved for records
    zinq_u32 used;                // blocks filled by records
    zinq_u32 numRegionsMoved;     // regions joined to hold the batch
    zinq_u32 numDelsMoved;        // kept delete records placed at the start of the buffer
    __zinqDrRegionRec *batchRegion; // the region holding the batch on its own, or nullptr
    zinq_u32 ioNeeded;            // records put in the buffer
    zinq_u32 nonDelBatch;         // data records among them
    zinq_u32 numActions;          // capacity of actions
    DrWritePlan plan;             // where the buffer goes, for settling the area
};

// One record still to be copied by the live copy, keyed by its first block. The version to copy
// is the one on disk when the copy started: an open batch may have changed the information
// already without having written anything.
struct __zinqDrUsedBlkRec {
    DrLink link;
    zinq_u32 address;             // first block
    zinq_u32 size;                // blocks
    __zinqDrRecordInfoRec *info;
    _zinqDrSkipNode *node;
    zinq_u64 update;              // of the version on disk
    zinq_u32 dataSize;            // its data bytes
    zinq_u32 closure;
    zinq_u8 dataOffset;
};

// Blocks [first, first + count).
struct DrExtent {
    zinq_u32 first;
    zinq_u32 count;
};

// Block numbers of damage that the open scan keeps for the user; the count goes on.
constexpr zinq_u32 kDrDamageKept = 16;

struct __zinqDrRec {
    _zinqFileHandle fh;
    zinq_u32 blks;                // block of the end-of-file marker
    zinq_u64 nextId;              // next id for _zinqDr_Append; only grows
    _zinqU64Hash idList;          // id -> __zinqDrRecordInfoRec (owned)
    _zinqDrFreeList freeList;
    _zinqDpa overWrittenIds;      // deleted ids whose last stale copy went, to be released
    _zinqDpa scannedDelRecs;      // current delete records met by the open scan
    zinq_u32 inBatch;
    __zinqDrBatchRec batch;
    zinq_u64 truncSize;           // the file is never cut below this length
    // live copy
    _zinqDr copyDr;               // the target, owned while copyFlag is set
    zinq_u32 copyFlag;
    _zinqDrSkip *usedSnapShot;    // __zinqDrUsedBlkRec still to copy, by address
    _zinqDrLiveCopyCallback callback;
    void *closure;
    char *copyName;               // to discard an unfinished target
    // bookkeeping of the current operation
    zinq_u64 deletingId;          // the id a delete is writing for, else 0
    zinq_u32 flags;               // of _zinqDr_Open
    char *name;                   // as opened, for log lines
    // Blocks given back since the last sync whose successor (the write that superseded them)
    // may not be on the device yet: they are not written over or cut off before a sync.
    DrExtent *unsynced;
    zinq_u32 unsyncedCount, unsyncedCap;
    zinq_u64 unsyncedBlocks;      // blocks the notes cover
    // A compaction renamed the file into place and the directory's sync failed: the next sync
    // tries again, as writes into the new file are durable only with its name.
    zinq_u32 dirUnsynced;
    // Damage found by the open scan: how many places, and the first blocks of the first few.
    zinq_u32 damageCount;
    zinq_u32 damageBlocks[kDrDamageKept];
    // The open scan found no end-of-file marker (_zinqDr_WasCutShort).
    bool cutShort;
};

namespace zinq {

// The information of an id, or nullptr.
__zinqDrRecordInfoRec *drLookup(_zinqDr dr, zinq_u64 id);
// A data record is current: neither deleted (0) nor lazily deleted in the open batch (1).
inline bool drIsCurrent(const __zinqDrRecordInfoRec *info)
{
    return info != nullptr && info->update > 1;
}
// Removes an id from the index and frees its information.
void drForget(_zinqDr dr, __zinqDrRecordInfoRec *info);
// Releases the delete records whose last stale copy was overwritten, forgetting their ids.
void drReleaseOverwritten(_zinqDr dr);
// Blocks of an old version given back to free space; until the next sync nothing overwrites
// or cuts them (its successor may still be only in the page cache).
void drNoteFreed(_zinqDr dr, zinq_u32 first, zinq_u32 count);
// Called before blocks are written over or cut off: syncs first when any of them were given
// back since the last sync. The sync's failure is returned and nothing may be written then.
zinq_status drBeforeOverwrite(_zinqDr dr, zinq_u32 first, zinq_u32 count);
// fsync of the file; the notes of freed blocks are forgotten once it succeeds.
zinq_status drSync(_zinqDr dr);
// Finds an area with `need` usable blocks, growing the file when none has them.
zinq_status drFindFreeSpace(_zinqDr dr, zinq_u32 need, _zinqDrFreeBlk *area);
// Writes the end-of-file marker at a block.
zinq_status drWriteEof(_zinqDr dr, zinq_u32 block);
// Makes a new, empty record file at `name` (created or cut to length 0, in exclusive use).
zinq_status drCreateEmpty(const char *name, zinq_u32 flags, _zinqDr *out);
// Frees a handle's bookkeeping and the handle; its file (if any) must be closed or handed on.
void drFreeHandle(_zinqDr dr);
// Fills the first plan->movedDels blocks of buf with the delete records that the plan moves.
void copyDelRecsToBufferStart(const DrWritePlan *plan, zinq_u8 *buf);
// Prints a diagnostic line on standard output: a line break, "DEBUG: ", the text, a line break.
void drDebug(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Batch side of the operations (recfile_batch.cpp); dr->inBatch is set.
zinq_status drBatchPut(_zinqDr dr, __zinqDrRecordInfoRec *info, zinq_u64 id, zinq_u64 update,
                       zinq_u32 closure, const void *data, zinq_u32 size);
zinq_status drBatchDelete(_zinqDr dr, __zinqDrRecordInfoRec *info);
zinq_status drBatchLazyDelete(_zinqDr dr, __zinqDrRecordInfoRec *info);
// The data of a record written by the open batch.
const zinq_u8 *drBatchData(_zinqDr dr, const __zinqDrRecordInfoRec *info);

// Live copy side of the operations (recfile_batch.cpp). Each is called after the source changed
// and answers the status of carrying the change into the copy (0 when no copy runs).
zinq_status drMirrorAppend(_zinqDr dr, zinq_u64 id, const void *data, zinq_u32 size,
                           zinq_u32 closure);
// A record written with its id and update number (taken out of the snapshot by the caller).
zinq_status drMirrorPut(_zinqDr dr, const __zinqDrRecordInfoRec *info, const void *data,
                        zinq_u32 size);
zinq_status drMirrorDelete(_zinqDr dr, __zinqDrRecordInfoRec *info, zinq_bool lazy);
// Ends a running live copy without completing it: the target is closed and removed.
void drDiscardCopy(_zinqDr dr);
// Takes a record out of the live copy's snapshot (its version on disk is going away).
void drConsumeSnapshot(_zinqDr dr, __zinqDrRecordInfoRec *info);

} // namespace zinq

ZINQ_EXTERN_C_BEGIN
// Chooses the area and region for a batch of `need` blocks, starting from *area (the best fit):
// the first area, in size order, with one region of at least `need` usable blocks (*region set,
// nothing to move), else the area needing the fewest kept delete records moved to gather them
// from its first region (*region NULL, *shift true, *numDels of them).
zinq_status _zinqDr_OptimizeForBatch(_zinqDr dr, _zinqDrFreeBlk *area, zinq_u32 need,
                                     __zinqDrRegionRec **region, zinq_bool *shift,
                                     zinq_u32 *numDels) noexcept;
ZINQ_EXTERN_C_END
