// Record file batches (many writes, one positioned write), truncation of the free tail, and the
// live copy (a compact copy of the file written in slices while the file stays in use).
// Every call expects the user's lock around the handle.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/store/recfile_handle.h"

using namespace zinq;

namespace {

// The actions array grows to this when it held kSmallActions or fewer, else doubles.
constexpr zinq_u32 kSmallActions = 19;
constexpr zinq_u32 kGrownActions = 100;
// Reservation of a batch: a header block per action, and 36 header bytes per 475 data bytes.
constexpr zinq_u64 kHeaderBytesPerDataBytes = 475;
// A compaction copies the records in slices of this many bytes (one read each).
constexpr zinq_u32 kCompactSlice = 1u << 20;

zinq_u32 extentOf(const __zinqDrRecordInfoRec *info)
{
    return static_cast<zinq_u32>(zinqDrExtent(info->dataOffset, info->size));
}

zinq_status ensureActionSlot(__zinqDrBatchRec *b)
{
    if (b->nextAction - 1 < b->numActions) return ZINQ_OK;
    const zinq_u32 cap = b->numActions <= kSmallActions ? kGrownActions : b->numActions * 2;
    auto *a = static_cast<__zinqDrBatchActionRec *>(
        realloc(b->actions, size_t{cap} * sizeof(__zinqDrBatchActionRec)));
    if (a == nullptr) return ZINQ_NO_MEMORY;
    b->actions = a;
    b->numActions = cap;
    return ZINQ_OK;
}

void addAction(__zinqDrBatchRec *b, __zinqDrRecordInfoRec *info, __zinqDrRecordInfoRec *oInfo,
               zinq_u32 used, DrBatchActionKind kind)
{
    __zinqDrBatchActionRec *a = &b->actions[b->nextAction - 1];
    a->info = info;
    a->oInfo = oInfo;
    a->used = used;
    a->kind = kind;
    a->oldUpdate = info->update;
    b->nextAction++;
}

zinq_u8 *bufferBlock(__zinqDrBatchRec *b, zinq_u32 index)
{
    return b->buffer + size_t{index} * ZINQDR_BLOCK_SIZE;
}

void clearBatch(_zinqDr dr)
{
    free(dr->batch.buffer);
    free(dr->batch.actions);
    memset(&dr->batch, 0, sizeof dr->batch);
    dr->inBatch = 0;
}

// A failed batch write: every change made in the batch is undone, last first.
void undoActions(_zinqDr dr)
{
    __zinqDrBatchRec *b = &dr->batch;
    for (zinq_u32 i = b->nextAction - 1; i-- > 0;) {
        __zinqDrBatchActionRec *a = &b->actions[i];
        __zinqDrRecordInfoRec *info = a->info;
        switch (a->kind) {
        case DR_BATCH_APPEND:
            drForget(dr, info);
            break;
        case DR_BATCH_UPDATE:
        case DR_BATCH_DELETE:
            info->update = a->oInfo->update;
            info->address = a->oInfo->address;
            info->size = a->oInfo->size;
            info->closure = a->oInfo->closure;
            info->dataOffset = a->oInfo->dataOffset;
            info->inBatch = a->oInfo->inBatch;
            free(a->oInfo);
            break;
        case DR_BATCH_LAZY:
            info->update = a->oldUpdate;
            break;
        }
    }
    b->nextAction = 1;
}

// Gives an old version back as a stale copy of its id.
void returnOldVersion(_zinqDr dr, __zinqDrRecordInfoRec *info, const __zinqDrRecordInfoRec *old)
{
    if (_zinqDrFreeList_ReturnSpace(&dr->freeList, info->id, old->address, extentOf(old),
                                    ZINQ_FALSE, nullptr) == ZINQ_OK) {
        info->refCount++;
        drNoteFreed(dr, old->address, extentOf(old));
    }
}

// Carries a written batch into the running live copy, action by action, from the records in the
// buffer; before settling, while the actions still hold what they changed. The first failure is
// returned, the rest still carried.
zinq_status mirrorBatch(_zinqDr dr)
{
    if (!dr->copyFlag) return ZINQ_OK;
    __zinqDrBatchRec *b = &dr->batch;
    zinq_status first = ZINQ_OK;
    zinq_u32 index = b->numDelsMoved;
    for (zinq_u32 i = 0; i + 1 < b->nextAction; i++) {
        __zinqDrBatchActionRec *a = &b->actions[i];
        const zinq_u8 *p = bufferBlock(b, index);
        index += a->used;
        zinq_status s = ZINQ_OK;
        switch (a->kind) {
        case DR_BATCH_APPEND:
        case DR_BATCH_UPDATE: {
            // The record as this action wrote it: a later action of the batch may have changed
            // the information again.
            __zinqDrRecordHeaderRec h;
            _zinqDrFormat_GetHeader(p, &h);
            if (a->info->snapshot != nullptr) drConsumeSnapshot(dr, a->info);
            s = _zinqDr_AppendEx(dr->copyDr, h.id, h.update, p + ZINQDR_HEADER_SIZE, h.size,
                                 h.closure);
            break;
        }
        case DR_BATCH_DELETE:
            s = drMirrorDelete(dr, a->info, ZINQ_FALSE);
            break;
        case DR_BATCH_LAZY:
            s = drMirrorDelete(dr, a->info, ZINQ_TRUE);
            break;
        }
        if (first == ZINQ_OK) first = s;
    }
    return first;
}

// Settles each action once the buffer is on disk. delsInRegion: the batch wrote only delete
// records, into a region of its own, and their kept entries were made when the area was settled.
void settleActions(_zinqDr dr, bool delsInRegion)
{
    __zinqDrBatchRec *b = &dr->batch;
    for (zinq_u32 i = 0; i + 1 < b->nextAction; i++) {
        __zinqDrBatchActionRec *a = &b->actions[i];
        __zinqDrRecordInfoRec *info = a->info;
        switch (a->kind) {
        case DR_BATCH_APPEND:
            info->inBatch = ZINQ_FALSE;
            break;
        case DR_BATCH_UPDATE:
            returnOldVersion(dr, info, a->oInfo);
            free(a->oInfo);
            info->inBatch = ZINQ_FALSE;
            break;
        case DR_BATCH_DELETE:
            returnOldVersion(dr, info, a->oInfo);
            free(a->oInfo);
            info->inBatch = ZINQ_FALSE;
            if (!delsInRegion)
                (void)_zinqDrFreeList_ReturnSpace(&dr->freeList, info->id, info->address, 1,
                                                  ZINQ_TRUE, info);
            break;
        case DR_BATCH_LAZY:
            (void)_zinqDrFreeList_ReturnSpace(&dr->freeList, 0, info->address, extentOf(info),
                                              ZINQ_FALSE, nullptr);
            drForget(dr, info);
            break;
        }
    }
    b->nextAction = 1;
}

zinq_u32 countActions(const __zinqDrBatchRec *b, DrBatchActionKind kind)
{
    zinq_u32 n = 0;
    for (zinq_u32 i = 0; i + 1 < b->nextAction; i++) n += b->actions[i].kind == kind;
    return n;
}

// The kept delete records that lie between the regions gathered, from the area's first region
// on, until they hold `need` usable blocks: those a write of `need` blocks would move.
zinq_u32 delsToGather(_zinqDrFreeBlk area, zinq_u32 need)
{
    zinq_u64 sum = 0;
    zinq_u32 dels = 0;
    for (DrLink *k = drListFirst(&area->spans); k != nullptr; k = drListNext(&area->spans, k)) {
        auto *s = static_cast<DrSpan *>(k->pstruct);
        if (s->keptDelete) {
            if (sum > 0) dels++;
            continue;
        }
        sum += s->blocks;
        if (sum >= need) break;
    }
    return dels;
}

// ---- live copy ----

void freeSnapshot(_zinqDr dr)
{
    if (dr->usedSnapShot == nullptr) return;
    while (_zinqDrSkipNode *n = _zinqDrSkip_First(dr->usedSnapShot)) {
        auto *rec = static_cast<__zinqDrUsedBlkRec *>(drListFirst(&n->dups)->pstruct);
        drConsumeSnapshot(dr, rec->info);
    }
    _zinqDrSkip_Destroy(dr->usedSnapShot);
    dr->usedSnapShot = nullptr;
}

// The index of what the copy still has to take, sized for the records known now.
zinq_status createUsedSnapShot(_zinqDr dr)
{
    dr->usedSnapShot = _zinqDrSkip_Create(dr->idList->nU);
    return dr->usedSnapShot != nullptr ? ZINQ_OK : ZINQ_NO_MEMORY;
}

// Every current record goes into the snapshot, by its first block.
zinq_status fillIds(_zinqDr dr)
{
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(dr->idList, &it);
    zinq_u64 key;
    void *value;
    while (_zinqU64Hash_Next(&it, &key, &value)) {
        auto *info = static_cast<__zinqDrRecordInfoRec *>(value);
        if (!drIsCurrent(info)) continue;
        auto *rec = static_cast<__zinqDrUsedBlkRec *>(calloc(1, sizeof(__zinqDrUsedBlkRec)));
        if (rec == nullptr) return ZINQ_NO_MEMORY;
        rec->link.pstruct = rec;
        rec->address = info->address;
        rec->size = extentOf(info);
        rec->info = info;
        rec->update = info->update;
        rec->dataSize = info->size;
        rec->closure = info->closure;
        rec->dataOffset = info->dataOffset;
        rec->node = _zinqDrSkip_Insert(dr->usedSnapShot, rec->address, &rec->link);
        if (rec->node == nullptr) {
            free(rec);
            return ZINQ_NO_MEMORY;
        }
        info->snapshot = rec;
    }
    return ZINQ_OK;
}

// The next slice: records from the lowest address on while they lie back to back, up to and
// including the one that takes the sum of their extents past copyMaxBytes.
zinq_u32 findChunkToCopyFromSnapShot(_zinqDr dr, zinq_u32 copyMaxBytes, zinq_u32 maxCount,
                                     zinq_u32 *first, zinq_u32 *blocks)
{
    _zinqDrSkipIterator it;
    _zinqDrSkip_IteratorInit(dr->usedSnapShot, &it);
    zinq_u32 count = 0;
    zinq_u64 bytes = 0;
    zinq_u32 end = 0;
    while (auto *rec = static_cast<__zinqDrUsedBlkRec *>(_zinqDrSkip_IteratorNext(&it))) {
        if (count == 0) {
            *first = rec->address;
        } else if (rec->address != end) {
            break;
        }
        count++;
        end = rec->address + rec->size;
        bytes += zinq_u64{rec->size} * ZINQDR_BLOCK_SIZE;
        if (bytes > copyMaxBytes || count == maxCount) break;
    }
    *blocks = end - *first;
    return count;
}

// A record read from the source for the copy must be the version the snapshot knows, intact.
bool recordIntact(const zinq_u8 *p, const __zinqDrUsedBlkRec *rec)
{
    __zinqDrRecordHeaderRec h;
    _zinqDrFormat_GetHeader(p, &h);
    const size_t offsetBytes = 4u * h.dataOffset;
    if (_zinqDrFormat_HeaderCrc(p, p + ZINQDR_HEADER_SIZE, offsetBytes) != h.headerCrc) return false;
    if (h.id != rec->info->id || h.update != rec->update || h.size != rec->dataSize ||
        h.dataOffset != rec->dataOffset)
        return false;
    return _dr_ComputeCRC32(p + ZINQDR_HEADER_SIZE + offsetBytes, h.size) == h.dataCrc;
}

// Ends the running live copy's bookkeeping and hands its target over, still open.
_zinqDr detachCopy(_zinqDr dr)
{
    _zinqDr copy = dr->copyDr;
    freeSnapshot(dr);
    free(dr->copyName);
    dr->copyName = nullptr;
    dr->copyDr = nullptr;
    dr->copyFlag = 0;
    return copy;
}

// Copies the next run of back-to-back records of the snapshot into the running live copy (about
// copyMaxBytes, at most maxCount records) with one read.
zinq_status copyChunk(_zinqDr dr, zinq_u32 copyMaxBytes, zinq_u32 maxCount)
{
    zinq_u32 first = 0, blocks = 0;
    const zinq_u32 count =
        findChunkToCopyFromSnapShot(dr, copyMaxBytes, maxCount, &first, &blocks);
    auto *buf = static_cast<zinq_u8 *>(malloc(size_t{blocks} * ZINQDR_BLOCK_SIZE));
    if (buf == nullptr) return ZINQ_NO_MEMORY;
    zinq_status s = _zinqFile_Read(dr->fh, zinqDrOffset(first), buf,
                                   size_t{blocks} * ZINQDR_BLOCK_SIZE);
    for (zinq_u32 i = 0; s == ZINQ_OK && i < count; i++) {
        _zinqDrSkipNode *n = _zinqDrSkip_First(dr->usedSnapShot);
        auto *rec = static_cast<__zinqDrUsedBlkRec *>(drListFirst(&n->dups)->pstruct);
        __zinqDrRecordInfoRec *info = rec->info;
        const zinq_u8 *p = buf + size_t{rec->address - first} * ZINQDR_BLOCK_SIZE;
        // A damaged record is not laundered into an intact one: it is left out, and the copy
        // goes on with the rest.
        if (!recordIntact(p, rec)) {
            _zinq_derror("record file %s: record %llu (update %llu) at block %u is damaged and "
                         "was left out of the copy %s",
                         dr->name, static_cast<unsigned long long>(info->id),
                         static_cast<unsigned long long>(rec->update), rec->address,
                         dr->copyName);
            drConsumeSnapshot(dr, info);
            continue;
        }
        s = _zinqDr_AppendEx(dr->copyDr, info->id, rec->update,
                             p + ZINQDR_HEADER_SIZE + 4u * rec->dataOffset, rec->dataSize,
                             rec->closure);
        if (s == ZINQ_OK) drConsumeSnapshot(dr, info);
    }
    free(buf);
    return s;
}

// Copies the next records of the snapshot, in address order until their extents pass
// copyMaxBytes, into the copy with one write whatever gaps lie between them (a read per run of
// back-to-back records). A failure fails the copy: the snapshot no longer holds the records.
zinq_status copySlice(_zinqDr dr, zinq_u32 copyMaxBytes)
{
    zinq_u32 count = 0;
    zinq_u64 data = 0, bytes = 0;
    _zinqDrSkipIterator it;
    _zinqDrSkip_IteratorInit(dr->usedSnapShot, &it);
    while (auto *rec = static_cast<__zinqDrUsedBlkRec *>(_zinqDrSkip_IteratorNext(&it))) {
        count++;
        data += rec->dataSize;
        bytes += zinq_u64{rec->size} * ZINQDR_BLOCK_SIZE;
        if (bytes > copyMaxBytes) break;
    }
    zinq_status s = _zinqDr_BeginBatch(dr->copyDr, count, data);
    const zinq_u64 left = dr->usedSnapShot->values - count;
    while (s == ZINQ_OK && dr->usedSnapShot->values > left)
        s = copyChunk(dr, 0xFFFFFFFFu,
                      static_cast<zinq_u32>(dr->usedSnapShot->values - left));
    if (dr->copyDr->inBatch) {
        if (zinq_status e = _zinqDr_EndBatch(dr->copyDr); s == ZINQ_OK) s = e;
    }
    return s;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Batch side of the operations

namespace zinq {

zinq_status drBatchPut(_zinqDr dr, __zinqDrRecordInfoRec *info, zinq_u64 id, zinq_u64 update,
                       zinq_u32 closure, const void *data, zinq_u32 size)
{
    __zinqDrBatchRec *b = &dr->batch;
    const zinq_u32 e = static_cast<zinq_u32>(zinqDrExtent(0, size));
    if (zinq_u64{b->used} + e > b->size) {
        drDebug("Insufficient buffer");
        return ZINQ_INSUFFICIENT_BUFFER;
    }
    if (zinq_status s = ensureActionSlot(b); s != ZINQ_OK) return s;
    __zinqDrRecordInfoRec *oInfo = nullptr;
    const bool isNew = info == nullptr;
    if (isNew) {
        info = static_cast<__zinqDrRecordInfoRec *>(calloc(1, sizeof(__zinqDrRecordInfoRec)));
        if (info == nullptr) return ZINQ_NO_MEMORY;
        info->id = id;
        if (_zinqU64Hash_Set(dr->idList, id, info) != ZINQ_OK) {
            free(info);
            return ZINQ_NO_MEMORY;
        }
    } else {
        oInfo = static_cast<__zinqDrRecordInfoRec *>(malloc(sizeof(__zinqDrRecordInfoRec)));
        if (oInfo == nullptr) return ZINQ_NO_MEMORY;
        *oInfo = *info;
    }
    const zinq_u32 index = b->numDelsMoved + b->used;
    zinq_u8 *p = bufferBlock(b, index);
    __zinqDrRecordHeaderRec h{};
    h.dataCrc = _dr_ComputeCRC32(data, size);
    h.id = id;
    h.update = update;
    h.size = size;
    h.closure = closure;
    _zinqDrFormat_PutHeader(p, &h);
    memcpy(p + ZINQDR_HEADER_SIZE, data, size); // the zero fill is the buffer's

    info->update = update;
    info->size = size;
    info->closure = closure;
    info->dataOffset = 0;
    info->address = b->baseAddr + index;
    info->inBatch = ZINQ_TRUE;
    addAction(b, info, oInfo, e, isNew ? DR_BATCH_APPEND : DR_BATCH_UPDATE);
    b->used += e;
    b->ioNeeded++;
    b->nonDelBatch++;
    return ZINQ_OK;
}

zinq_status drBatchDelete(_zinqDr dr, __zinqDrRecordInfoRec *info)
{
    __zinqDrBatchRec *b = &dr->batch;
    if (zinq_u64{b->used} + 1 > b->size) {
        drDebug("Insufficient buffer");
        return ZINQ_INSUFFICIENT_BUFFER;
    }
    if (zinq_status s = ensureActionSlot(b); s != ZINQ_OK) return s;
    auto *oInfo = static_cast<__zinqDrRecordInfoRec *>(malloc(sizeof(__zinqDrRecordInfoRec)));
    if (oInfo == nullptr) return ZINQ_NO_MEMORY;
    *oInfo = *info;
    const zinq_u32 index = b->numDelsMoved + b->used;
    _zinqDrFormat_MakeDeleteBlock(bufferBlock(b, index), info->id);
    info->update = ZINQDR_DELETE_UPDATE;
    info->size = 0;
    info->closure = 0;
    info->dataOffset = 0;
    info->address = b->baseAddr + index;
    info->inBatch = ZINQ_TRUE;
    addAction(b, info, oInfo, 1, DR_BATCH_DELETE);
    b->used++;
    b->ioNeeded++;
    return ZINQ_OK;
}

zinq_status drBatchLazyDelete(_zinqDr dr, __zinqDrRecordInfoRec *info)
{
    __zinqDrBatchRec *b = &dr->batch;
    if (zinq_status s = ensureActionSlot(b); s != ZINQ_OK) return s;
    addAction(b, info, info, 0, DR_BATCH_LAZY);
    info->update = 1;
    return ZINQ_OK;
}

const zinq_u8 *drBatchData(_zinqDr dr, const __zinqDrRecordInfoRec *info)
{
    return bufferBlock(&dr->batch, info->address - dr->batch.baseAddr) + ZINQDR_HEADER_SIZE;
}

// ---- live copy side ----

void drConsumeSnapshot(_zinqDr dr, __zinqDrRecordInfoRec *info)
{
    __zinqDrUsedBlkRec *rec = info->snapshot;
    if (rec == nullptr) return;
    _zinqDrSkip_RemoveNode(dr->usedSnapShot, rec->node, &rec->link);
    free(rec);
    info->snapshot = nullptr;
}

zinq_status drMirrorAppend(_zinqDr dr, zinq_u64 id, const void *data, zinq_u32 size,
                           zinq_u32 closure)
{
    if (!dr->copyFlag) return ZINQ_OK;
    // The copy's next id equals ours; the id is given explicitly so that they cannot drift.
    return _zinqDr_AppendEx(dr->copyDr, id, ZINQDR_FIRST_UPDATE, data, size, closure);
}

zinq_status drMirrorPut(_zinqDr dr, const __zinqDrRecordInfoRec *info, const void *data,
                        zinq_u32 size)
{
    if (!dr->copyFlag) return ZINQ_OK;
    return _zinqDr_AppendEx(dr->copyDr, info->id, info->update, data, size, info->closure);
}

zinq_status drMirrorDelete(_zinqDr dr, __zinqDrRecordInfoRec *info, zinq_bool lazy)
{
    if (!dr->copyFlag) return ZINQ_OK;
    if (info->snapshot != nullptr) {
        drConsumeSnapshot(dr, info); // never copied: nothing to take back
        return ZINQ_OK;
    }
    return lazy ? _zinqDr_LazyDelete(dr->copyDr, info->id) : _zinqDr_Delete(dr->copyDr, info->id);
}

void drDiscardCopy(_zinqDr dr)
{
    if (!dr->copyFlag) return;
    freeSnapshot(dr);
    (void)_zinqDr_Close(dr->copyDr);
    if (dr->copyName != nullptr) unlink(dr->copyName);
    free(dr->copyName);
    dr->copyName = nullptr;
    dr->copyDr = nullptr;
    dr->copyFlag = 0;
}

} // namespace zinq

// ---------------------------------------------------------------------------------------------
// Batches

extern "C" zinq_status _zinqDr_OptimizeForBatch(_zinqDr dr, _zinqDrFreeBlk *area, zinq_u32 need,
                                                __zinqDrRegionRec **region, zinq_bool *shift,
                                                zinq_u32 *numDels) noexcept
{
    if (dr == nullptr || area == nullptr || *area == nullptr || region == nullptr ||
        shift == nullptr || numDels == nullptr)
        return ZINQ_INVALID_ARG;
    _zinqDrSkipIterator it;
    _zinqDrSkip_IteratorInitAt(dr->freeList.freeBlksBySize, (*area)->szNode, &(*area)->szLink,
                               &it);
    _zinqDrFreeBlk best = nullptr;
    zinq_u32 bestDels = 0;
    while (auto *a = static_cast<_zinqDrFreeBlk>(_zinqDrSkip_IteratorNext(&it))) {
        for (DrLink *k = drListFirst(&a->spans); k != nullptr; k = drListNext(&a->spans, k)) {
            auto *s = static_cast<DrSpan *>(k->pstruct);
            if (!s->keptDelete && s->blocks >= need) {
                *area = a;
                *region = reinterpret_cast<__zinqDrRegionRec *>(s);
                *shift = ZINQ_FALSE;
                *numDels = 0;
                return ZINQ_OK;
            }
        }
        const zinq_u32 dels = delsToGather(a, need);
        if (best == nullptr || dels < bestDels) {
            best = a;
            bestDels = dels;
        }
    }
    *area = best;
    *region = nullptr;
    *shift = ZINQ_TRUE;
    *numDels = bestDels;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqDr_BeginBatch(_zinqDr dr, zinq_u32 n, zinq_u64 dataBytes) noexcept
{
    if (dr == nullptr || n == 0) return ZINQ_INVALID_ARG;
    if (dr->inBatch) {
        if (zinq_status s = _zinqDr_EndBatch(dr); s != ZINQ_OK) return s;
    }
    const zinq_u64 perAction = zinq_u64{ZINQDR_HEADER_SIZE} * n;
    const zinq_u64 perData = ZINQDR_HEADER_SIZE * (dataBytes / kHeaderBytesPerDataBytes);
    const zinq_u64 reserved =
        (dataBytes + zinq_u64{ZINQDR_BLOCK_SIZE} * n + (perAction < perData ? perAction : perData) +
         2 * ZINQDR_BLOCK_SIZE - 1) /
        ZINQDR_BLOCK_SIZE;
    if (reserved > 0x7FFFFFFFull) return ZINQ_NO_MEMORY;
    const zinq_u32 need = static_cast<zinq_u32>(reserved);

    _zinqDrFreeBlk area;
    if (zinq_status s = drFindFreeSpace(dr, need, &area); s != ZINQ_OK) return s;
    __zinqDrRegionRec *region;
    zinq_bool shift;
    zinq_u32 numDels;
    if (zinq_status s = _zinqDr_OptimizeForBatch(dr, &area, need, &region, &shift, &numDels);
        s != ZINQ_OK)
        return s;

    __zinqDrBatchRec *b = &dr->batch;
    memset(b, 0, sizeof *b);
    zinq_status s = region != nullptr
                        ? _zinqDrFreeList_PlanRegionWrite(&dr->freeList, area, region, &b->plan)
                        : _zinqDrFreeList_PlanWrite(&dr->freeList, area, need, &b->plan);
    if (s != ZINQ_OK) return s;
    const zinq_u32 moved = b->plan.movedDels;
    b->buffer = static_cast<zinq_u8 *>(calloc(size_t{need} + moved, ZINQDR_BLOCK_SIZE));
    b->actions = static_cast<__zinqDrBatchActionRec *>(calloc(n, sizeof(__zinqDrBatchActionRec)));
    if (b->buffer == nullptr || b->actions == nullptr) {
        clearBatch(dr);
        return ZINQ_NO_MEMORY;
    }
    copyDelRecsToBufferStart(&b->plan, b->buffer);
    b->area = area;
    b->batchRegion = region;
    b->baseAddr = b->plan.region->span.address;
    b->numDelsMoved = moved;
    b->numRegionsMoved = region != nullptr ? 0 : moved + 1; // regions either side of each move
    b->numActions = n;
    b->size = need;
    b->nextAction = 1;
    dr->inBatch = 1;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqDr_EndBatch(_zinqDr dr) noexcept
{
    if (dr == nullptr) return ZINQ_INVALID_ARG;
    if (!dr->inBatch) return ZINQ_OK;
    __zinqDrBatchRec *b = &dr->batch;
    const bool delsInRegion = b->batchRegion != nullptr && b->nonDelBatch == 0;
    if (b->ioNeeded != 0) {
        // Settling after the write must not fail: what it needs is reserved first.
        const zinq_u32 deletes = countActions(b, DR_BATCH_DELETE);
        zinq_status s = ZINQ_OK;
        if (_zinqDrFreeList_Reserve(&dr->freeList, 1, 0, 0, deletes) != ZINQ_OK ||
            _zinqDrSkip_Reserve(dr->freeList.freeBlksBySize, deletes + 2) != ZINQ_OK ||
            _zinqDrSkip_Reserve(dr->freeList.freeBlksByAddr, 2) != ZINQ_OK) {
            s = ZINQ_NO_MEMORY;
        } else if ((s = drBeforeOverwrite(dr, b->baseAddr, b->numDelsMoved + b->used)) ==
                   ZINQ_OK) {
            s = _zinqFile_Write(dr->fh, zinqDrOffset(b->baseAddr), b->buffer,
                                size_t{b->numDelsMoved + b->used} * ZINQDR_BLOCK_SIZE);
            if (s != ZINQ_OK) _zinqDrFreeList_Withdraw(&dr->freeList, b->area);
        }
        if (s != ZINQ_OK) {
            undoActions(dr);
            clearBatch(dr);
            return s;
        }
        if (delsInRegion) {
            for (zinq_u32 i = 0; i + 1 < b->nextAction; i++) {
                if (b->actions[i].kind != DR_BATCH_DELETE) continue;
                s = _zinqDrFreeList_ConsumeWithDelRec(&dr->freeList, b->area, b->batchRegion,
                                                      b->actions[i].info);
                ZINQ_ASSERT(s == ZINQ_OK); // reserved above
            }
        } else {
            _zinqDrFreeList_ConsumeSpace(&dr->freeList, &b->plan, b->used);
        }
        drReleaseOverwritten(dr);
    }
    const zinq_status mirrored = mirrorBatch(dr);
    settleActions(dr, delsInRegion);
    drReleaseOverwritten(dr);
    clearBatch(dr);
    return mirrored;
}

// ---------------------------------------------------------------------------------------------
// Truncation

extern "C" zinq_status _zinqDr_Truncate(_zinqDr dr) noexcept
{
    if (dr == nullptr) return ZINQ_INVALID_ARG;
    // While a batch is open its area and the plan for it must not change, and releasing a
    // delete record whose last stale copy is cut off could change any area: nothing is cut.
    if (dr->inBatch) return ZINQ_OK;
    _zinqDrFreeBlk a = _zinqDrFreeList_Last(&dr->freeList);
    if (a == nullptr || drAreaEnd(a) != dr->blks || a->size == 0) return ZINQ_OK;
    // Everything from the area on is written over or cut off.
    if (zinq_status s = drBeforeOverwrite(dr, a->address, dr->blks + 1 - a->address);
        s != ZINQ_OK)
        return s;

    // The kept delete records must lie in front of the usable blocks that are cut off.
    bool rewrite = false, seenRegion = false;
    for (DrLink *k = drListFirst(&a->spans); k != nullptr; k = drListNext(&a->spans, k)) {
        auto *s = static_cast<DrSpan *>(k->pstruct);
        if (!s->keptDelete) {
            seenRegion = true;
        } else if (seenRegion) {
            rewrite = true;
            break;
        }
    }
    if (rewrite) {
        auto *buf = static_cast<zinq_u8 *>(malloc(size_t{a->countDelRecs} * ZINQDR_BLOCK_SIZE));
        if (buf == nullptr) return ZINQ_NO_MEMORY;
        zinq_u32 i = 0;
        for (DrLink *k = drListFirst(&a->spans); k != nullptr; k = drListNext(&a->spans, k)) {
            auto *s = static_cast<DrSpan *>(k->pstruct);
            if (!s->keptDelete) continue;
            _zinqDrFormat_MakeDeleteBlock(buf + size_t{i++} * ZINQDR_BLOCK_SIZE,
                                          reinterpret_cast<__zinqDrDeletedBlkRec *>(s)->id);
        }
        zinq_status s = _zinqFile_Write(dr->fh, zinqDrOffset(a->address), buf,
                                        size_t{a->countDelRecs} * ZINQDR_BLOCK_SIZE);
        free(buf);
        if (s != ZINQ_OK) {
            _zinqDrFreeList_Withdraw(&dr->freeList, a);
            return s;
        }
    }
    const zinq_u32 newBlks = a->address + a->countDelRecs;
    if (zinq_status s = drWriteEof(dr, newBlks); s != ZINQ_OK) {
        _zinqDrFreeList_Withdraw(&dr->freeList, a);
        return s;
    }
    dr->blks = newBlks;
    _zinqDrFreeList_CutTail(&dr->freeList, a);
    drReleaseOverwritten(dr);
    // The delete records moved in front must be on the device before the cut takes away the
    // blocks they were moved from.
    if (rewrite) {
        if (zinq_status s = drSync(dr); s != ZINQ_OK) return s;
    }

    // Cut exactly behind the marker first, even when a larger minimum length is kept: what was
    // behind it (stale copies counted as gone, the old marker) must not survive to be found by
    // a later scan once the file grows past it again.
    const zinq_u64 length = zinqDrOffset(dr->blks) + ZINQDR_HEADER_SIZE;
    zinq_status s = _zinqFile_Truncate(dr->fh, length);
    if (s == ZINQ_OK && dr->truncSize > length) s = _zinqFile_Truncate(dr->fh, dr->truncSize);
    return s;
}

extern "C" zinq_status _zinqDr_SetMinTruncSize(_zinqDr dr, zinq_u64 length) noexcept
{
    if (dr == nullptr) return ZINQ_INVALID_ARG;
    dr->truncSize = length;
    return ZINQ_OK;
}

// ---------------------------------------------------------------------------------------------
// Live copy

extern "C" zinq_status _zinqDr_LiveCopyStart(_zinqDr dr, const char *name,
                                             _zinqDrLiveCopyCallback callback,
                                             void *closure) noexcept
{
    if (dr == nullptr || name == nullptr || dr->inBatch || dr->copyFlag) return ZINQ_INVALID_ARG;
    _zinqDr copy;
    if (zinq_status s = drCreateEmpty(name, dr->flags, &copy); s != ZINQ_OK) return s;
    copy->nextId = dr->nextId;
    dr->copyDr = copy;
    dr->copyFlag = 1;
    dr->copyName = strdup(name);
    zinq_status s = dr->copyName != nullptr ? createUsedSnapShot(dr) : ZINQ_NO_MEMORY;
    if (s == ZINQ_OK) s = fillIds(dr);
    if (s != ZINQ_OK) {
        if (dr->copyName == nullptr) unlink(name);
        drDiscardCopy(dr);
        return s;
    }
    dr->callback = callback;
    dr->closure = closure;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqDr_LiveCopyContinue(_zinqDr dr, zinq_u32 copyMaxBytes) noexcept
{
    if (dr == nullptr || !dr->copyFlag) return ZINQ_INVALID_ARG;
    if (_zinqDrSkip_First(dr->usedSnapShot) == nullptr) {
        // Complete: the copy is closed (synced and truncated) before the caller hears of it,
        // so that the callback may put it in place.
        _zinqDr copy = detachCopy(dr);
        zinq_status s = _zinqDr_Close(copy);
        if (dr->callback != nullptr) dr->callback(dr->closure);
        return s;
    }
    return copyChunk(dr, copyMaxBytes, 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------------------------
// Compaction

extern "C" zinq_status _zinqDr_Compact(_zinqDr dr) noexcept
{
    if (dr == nullptr || dr->inBatch || dr->copyFlag || (dr->flags & ZINQDR_NO_LOCK) != 0 ||
        dr->fh->fileName == nullptr)
        return ZINQ_INVALID_ARG;
    static const char kSuffix[] = ".compact";
    const size_t length = strlen(dr->fh->fileName);
    auto *name = static_cast<char *>(malloc(length + sizeof kSuffix));
    if (name == nullptr) return ZINQ_NO_MEMORY;
    memcpy(name, dr->fh->fileName, length);
    memcpy(name + length, kSuffix, sizeof kSuffix);
    // Should the rename not survive a power loss, the old file comes back: with what is
    // current now, as far as a sync can make it so.
    zinq_status s = drSync(dr);
    if (s == ZINQ_OK) s = _zinqDr_LiveCopyStart(dr, name, nullptr, nullptr);
    if (s != ZINQ_OK) {
        free(name);
        return s;
    }
    while (s == ZINQ_OK && _zinqDrSkip_First(dr->usedSnapShot) != nullptr)
        s = copySlice(dr, kCompactSlice);
    if (s != ZINQ_OK) {
        drDiscardCopy(dr);
        free(name);
        return s;
    }
    _zinqDr copy = detachCopy(dr);
    copy->truncSize = dr->truncSize;
    // The new file is whole on the device before its name makes it the file.
    s = _zinqDr_Truncate(copy);
    if (s == ZINQ_OK) s = drSync(copy);
    if (s == ZINQ_OK) s = _zinqFile_Replace(dr->fh, copy->fh);
    if (s != ZINQ_OK) {
        (void)_zinqDr_Close(copy);
        unlink(name);
        free(name);
        return s;
    }
    free(name);
    // The handle takes the copy's bookkeeping; the copy's record takes the old one away.
    copy->fh = nullptr;
    const zinq_u32 blks = dr->blks;
    dr->blks = copy->blks;
    copy->blks = blks;
    if (copy->nextId > dr->nextId) dr->nextId = copy->nextId;
    _zinqU64Hash ids = dr->idList;
    dr->idList = copy->idList;
    copy->idList = ids;
    drFreeListExchange(&dr->freeList, &copy->freeList);
    _zinqDpa overwritten = dr->overWrittenIds;
    dr->overWrittenIds = copy->overWrittenIds;
    copy->overWrittenIds = overwritten;
    _zinqDpa scanned = dr->scannedDelRecs;
    dr->scannedDelRecs = copy->scannedDelRecs;
    copy->scannedDelRecs = scanned;
    // Everything of the new file was synced: nothing waits for a sync.
    dr->unsyncedCount = 0;
    dr->unsyncedBlocks = 0;
    drFreeHandle(copy);
    if (_zinqFile_SyncDirectory(dr->fh) != ZINQ_OK) {
        dr->dirUnsynced = 1;
        return ZINQ_IO_FAILED;
    }
    return ZINQ_OK;
}

extern "C" zinq_status _zinqDr_GetSpace(_zinqDr dr, zinq_u64 *fileBytes,
                                        zinq_u64 *recordBytes) noexcept
{
    if (dr == nullptr) return ZINQ_INVALID_ARG;
    // The file header's block and the end marker's.
    zinq_u64 blocks = 2;
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(dr->idList, &it);
    zinq_u64 key;
    void *value;
    while (_zinqU64Hash_Next(&it, &key, &value)) {
        auto *info = static_cast<__zinqDrRecordInfoRec *>(value);
        if (drIsCurrent(info)) blocks += extentOf(info);
    }
    if (recordBytes != nullptr) *recordBytes = blocks * ZINQDR_BLOCK_SIZE;
    if (fileBytes != nullptr) *fileBytes = zinqDrOffset(dr->blks) + ZINQDR_HEADER_SIZE;
    return ZINQ_OK;
}
