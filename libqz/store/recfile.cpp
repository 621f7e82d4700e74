// The record file: open and the open scan, reading, writing in place, deleting, scanning.
// Batches, truncation and the live copy are in recfile_batch.cpp.
//
// Every call expects the user's lock around the handle (the record file has none of its own).
// Crash safety rests on three rules: a record is written whole, in one write, into free space;
// an old version becomes free only after its successor is on disk; and the open scan takes of
// each id the newest version whose header and data CRCs both hold, so a write torn by a crash
// leaves the previous version current.
#include "libqz/store/recfile_handle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/byteorder.h"
#include "libqz/base/log.h"

using namespace zinq;

namespace {

// Initial sizes: the id index, the lists of delete records, the free-area indexes.
constexpr zinq_u32 kIdSlots = 4;
constexpr zinq_u32 kDelListSlots = 64;
constexpr zinq_u64 kFreeAreasExpected = 0x100000;
// The file grows by the need plus min(16 x need, kMaxExtraGrowth) blocks.
constexpr zinq_u32 kGrowthFactor = 16;
constexpr zinq_u32 kMaxExtraGrowth = 2048;
// The open scan reads the file through a window of this many bytes.
constexpr size_t kScanWindow = 1u << 20;
// During the open scan, update 1 in an id's information means "no intact version seen yet".
constexpr zinq_u64 kNoCandidate = 1;
// Blocks given back and not yet synced that are remembered (in extents and in blocks, 8 MiB);
// beyond either a sync comes at once. While they wait the file may grow by about as much.
constexpr zinq_u32 kUnsyncedKept = 4096;
constexpr zinq_u64 kUnsyncedBlocksKept = 16384;
// Areas looked at, from the best fit on, for one that holds no such blocks.
constexpr zinq_u32 kSyncedAreaTries = 16;

zinq_u32 fileMode(zinq_u32 flags)
{
    zinq_u32 mode = 0; // read and write
    if (flags & ZINQDR_CREATE) mode |= ZINQFILE_CREATE;
    if (flags & ZINQDR_SYNC) mode |= ZINQFILE_SYNC_WRITES;
    if (!(flags & ZINQDR_NO_LOCK)) mode |= ZINQFILE_EXCLUSIVE;
    return mode;
}

zinq_u32 extentOf(const __zinqDrRecordInfoRec *info)
{
    return static_cast<zinq_u32>(zinqDrExtent(info->dataOffset, info->size));
}

// A stale copy of id was written over: one copy fewer. A deleted id whose last copy went is
// released after the operation, unless it is the id being deleted now or was changed by the
// open batch (whose end gives its old version back as a new stale copy).
void onOverwritten(void *owner, zinq_u64 id)
{
    auto *dr = static_cast<_zinqDr>(owner);
    __zinqDrRecordInfoRec *info = drLookup(dr, id);
    if (info == nullptr || info->refCount == 0) return; // forgotten by a lazy delete
    info->refCount--;
    if (info->refCount != 0 || info->update != ZINQDR_DELETE_UPDATE) return;
    if (id == dr->deletingId || info->inBatch) return;
    // When the list cannot grow the delete record simply stays until the next open.
    (void)_zinqDpa_Add(dr->overWrittenIds, info);
}

__zinqDrRecordInfoRec *newInfo(zinq_u64 id)
{
    auto *info = static_cast<__zinqDrRecordInfoRec *>(calloc(1, sizeof(__zinqDrRecordInfoRec)));
    if (info != nullptr) info->id = id;
    return info;
}

// Frees everything of a handle but the file.
void freeRecord(_zinqDr dr)
{
    if (dr->copyFlag) drDiscardCopy(dr);
    free(dr->batch.buffer);
    if (dr->batch.actions != nullptr) {
        for (zinq_u32 i = 0; i + 1 < dr->batch.nextAction; i++) {
            __zinqDrBatchActionRec *a = &dr->batch.actions[i];
            if (a->kind == DR_BATCH_UPDATE || a->kind == DR_BATCH_DELETE) free(a->oInfo);
        }
        free(dr->batch.actions);
    }
    if (dr->freeList.freeBlksByAddr != nullptr || dr->freeList.freeBlksBySize != nullptr)
        _zinqDrFreeList_Destroy(&dr->freeList);
    if (dr->idList != nullptr) {
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(dr->idList, &it);
        zinq_u64 key;
        void *value;
        while (_zinqU64Hash_Next(&it, &key, &value)) free(value);
        _zinqU64Hash_Destroy(dr->idList);
    }
    _zinqDpa_Destroy(dr->overWrittenIds);
    _zinqDpa_Destroy(dr->scannedDelRecs);
    free(dr->unsynced);
    free(dr->name);
    free(dr);
}

// A handle with empty bookkeeping and no file.
_zinqDr makeRecord(zinq_u32 flags)
{
    auto *dr = static_cast<__zinqDrRec *>(calloc(1, sizeof(__zinqDrRec)));
    if (dr == nullptr) return nullptr;
    dr->flags = flags;
    dr->nextId = ZINQDR_FIRST_ID;
    dr->idList = _zinqU64Hash_Create(kIdSlots);
    dr->overWrittenIds = _zinqDpa_Create(kDelListSlots);
    dr->scannedDelRecs = _zinqDpa_Create(kDelListSlots);
    if (dr->idList == nullptr || dr->overWrittenIds == nullptr || dr->scannedDelRecs == nullptr ||
        _zinqDrFreeList_Init(&dr->freeList, kFreeAreasExpected, dr, onOverwritten) != ZINQ_OK) {
        freeRecord(dr);
        return nullptr;
    }
    return dr;
}

// Writes the file header and the end-of-file marker at block 1 of an empty file, in one write:
// a file that has the marker without the header would be refused at the next open.
zinq_status initFile(_zinqDr dr)
{
    zinq_u8 start[ZINQDR_BLOCK_SIZE + ZINQDR_HEADER_SIZE] = {};
    _zinqDrFormat_MakeFileHeader(start);
    _zinqDrFormat_MakeEofMarker(start + ZINQDR_BLOCK_SIZE);
    if (zinq_status s = _zinqFile_Write(dr->fh, 0, start, sizeof start); s != ZINQ_OK) return s;
    dr->blks = 1;
    return ZINQ_OK;
}

// ---------------------------------------------------------------------------------------------
// The open scan

// One thing found by the scan, in file order.
enum ScanKind : zinq_u8 {
    SCAN_INTACT = 0,  // a record whose header and data CRCs hold
    SCAN_DAMAGED = 1, // a record with a valid header and wrong data
    SCAN_GARBAGE = 2, // a run of blocks without a valid header
    SCAN_BAD_HEADER = 3, // a block of such a run that is a record header with one byte damaged
};

struct ScanEntry {
    zinq_u64 id;
    zinq_u64 update;
    zinq_u32 address;
    zinq_u32 extent; // blocks taken: the header block alone for a damaged record
    zinq_u32 size;
    zinq_u32 closure;
    zinq_u8 dataOffset;
    ScanKind kind;
};

struct ScanEntries {
    ScanEntry *a = nullptr;
    size_t n = 0, cap = 0;
    ~ScanEntries() { free(a); }
    bool add(const ScanEntry &e)
    {
        if (n == cap) {
            size_t cap2 = cap == 0 ? 256 : cap * 2;
            auto *a2 = static_cast<ScanEntry *>(realloc(a, cap2 * sizeof(ScanEntry)));
            if (a2 == nullptr) return false;
            a = a2;
            cap = cap2;
        }
        a[n++] = e;
        return true;
    }
};

// Sequential reads of the file through one window.
struct ScanReader {
    _zinqFileHandle fh;
    zinq_u64 fileSize;
    zinq_u8 *buf;
    zinq_u64 winOff;
    size_t winLen;
};

// Points *p at [off, off + len) of the file (len <= kScanWindow, inside the file).
zinq_status scanView(ScanReader *r, zinq_u64 off, size_t len, const zinq_u8 **p)
{
    if (off >= r->winOff && off + len <= r->winOff + r->winLen) {
        *p = r->buf + (off - r->winOff);
        return ZINQ_OK;
    }
    zinq_u64 left = r->fileSize - off;
    size_t n = left < kScanWindow ? static_cast<size_t>(left) : kScanWindow;
    r->winLen = 0;
    if (zinq_status s = _zinqFile_Read(r->fh, off, r->buf, n); s != ZINQ_OK) return s;
    r->winOff = off;
    r->winLen = n;
    *p = r->buf;
    return ZINQ_OK;
}

// The data CRC of a record whose data lies at [off, off + size) inside the file.
zinq_status scanDataCrc(ScanReader *r, zinq_u64 off, zinq_u32 size, zinq_u32 *crc)
{
    zinq_u32 reg = 0xFFFFFFFFu;
    zinq_u64 left = size;
    while (left > kScanWindow) {
        const zinq_u8 *p;
        if (zinq_status s = scanView(r, off, kScanWindow, &p); s != ZINQ_OK) return s;
        reg = _dr_KeepComputingCRC32(reg, p, kScanWindow);
        off += kScanWindow;
        left -= kScanWindow;
    }
    const zinq_u8 *p = nullptr;
    if (left != 0) {
        if (zinq_status s = scanView(r, off, static_cast<size_t>(left), &p); s != ZINQ_OK)
            return s;
    }
    *crc = _dr_FinishComputingCRC32(reg, p, static_cast<size_t>(left));
    return ZINQ_OK;
}

// A header as this file writes it: no offset words, zero padding, and the fields of a data
// record, a delete record or the end-of-file marker.
bool plausibleHeader(const zinq_u8 in[ZINQDR_HEADER_SIZE])
{
    __zinqDrRecordHeaderRec h;
    _zinqDrFormat_GetHeader(in, &h);
    if (in[32] != 0 || in[33] != 0 || in[34] != 0 || in[35] != 0) return false;
    if (h.id == ZINQDR_EOF_ID)
        return h.dataCrc == 0 && h.update == 0 && h.size == 0 && h.closure == 0;
    if (h.id == 0) return false;
    if (h.update == ZINQDR_DELETE_UPDATE)
        return h.size == 0 && h.closure == 0 && h.dataCrc == ZINQDR_CRC_OF_NOTHING;
    return h.update != kNoCandidate; // _zinqDr_AppendEx takes any other id and update
}

// The CRC differences that one damaged byte of a header makes: for each byte and each way of
// damaging it, the header CRC of the damaged header xor that of the intact one (the CRC is
// linear). A damaged CRC field changes the stored value by the damage itself.
struct ByteDamage {
    zinq_u32 syndrome;
    zinq_u8 at;
    zinq_u8 flip;
};
constexpr size_t kByteDamages = ZINQDR_HEADER_SIZE * 255;

const ByteDamage *byteDamages()
{
    static const auto *table = [] {
        static ByteDamage t[kByteDamages];
        zinq_u8 zeros[ZINQDR_HEADER_SIZE] = {};
        const zinq_u32 base = _zinqDrFormat_HeaderCrc(zeros, nullptr, 0);
        size_t n = 0;
        for (zinq_u32 at = 0; at < ZINQDR_HEADER_SIZE; at++) {
            for (zinq_u32 flip = 1; flip < 256; flip++) {
                zinq_u32 syndrome;
                if (at < 4) {
                    syndrome = flip << (8 * (3 - at));
                } else {
                    zinq_u8 b[ZINQDR_HEADER_SIZE] = {};
                    b[at] = static_cast<zinq_u8>(flip);
                    syndrome = _zinqDrFormat_HeaderCrc(b, nullptr, 0) ^ base;
                }
                t[n++] = {syndrome, static_cast<zinq_u8>(at), static_cast<zinq_u8>(flip)};
            }
        }
        std::sort(t, t + n, [](const ByteDamage &x, const ByteDamage &y) {
            return x.syndrome < y.syndrome;
        });
        return t;
    }();
    return table;
}

// A block whose header CRC does not match: is it a header of this file with one byte damaged?
// Then *h is the header as it was written. One candidate at most may fit (else: not known).
bool identifyDamagedHeader(const zinq_u8 in[ZINQDR_HEADER_SIZE], __zinqDrRecordHeaderRec *h)
{
    const zinq_u32 syndrome = _zinqDrFormat_HeaderCrc(in, nullptr, 0) ^ _zinq_get_u32(in);
    const ByteDamage *t = byteDamages();
    const ByteDamage *it = std::lower_bound(
        t, t + kByteDamages, syndrome,
        [](const ByteDamage &d, zinq_u32 v) { return d.syndrome < v; });
    int found = 0;
    for (; it != t + kByteDamages && it->syndrome == syndrome; ++it) {
        zinq_u8 fixed[ZINQDR_HEADER_SIZE];
        memcpy(fixed, in, sizeof fixed);
        fixed[it->at] ^= it->flip;
        if (_zinqDrFormat_HeaderCrc(fixed, nullptr, 0) != _zinq_get_u32(fixed) ||
            !plausibleHeader(fixed))
            continue;
        if (++found > 1) return false;
        _zinqDrFormat_GetHeader(fixed, h);
    }
    return found == 1;
}

// Reads the records from block 1 to the end-of-file marker into `out` and sets dr->blks and
// dr->nextId. A file that ends without a marker (a torn or cut tail) gets one where the last
// record ended.
zinq_status scanFile(_zinqDr dr, ScanEntries *out)
{
    struct stat st;
    if (fstat(dr->fh->file, &st) != 0) return ZINQ_IO_FAILED;
    ScanReader r{dr->fh, static_cast<zinq_u64>(st.st_size), nullptr, 0, 0};
    // No view reaches past the end of the file: a small file needs no more than its size.
    const size_t window =
        r.fileSize < kScanWindow ? static_cast<size_t>(r.fileSize) + 1 : kScanWindow;
    r.buf = static_cast<zinq_u8 *>(malloc(window));
    if (r.buf == nullptr) return ZINQ_NO_MEMORY;

    zinq_status s = ZINQ_OK;
    zinq_u64 blk = 1;
    zinq_u64 garbageStart = 0; // first block of the damaged run being walked, 0 when none
    zinq_u64 maxId = 0;
    bool foundEof = false;
    for (;;) {
        const zinq_u64 off = zinqDrOffset(blk);
        if (blk > 0xFFFFFFFFull || off + ZINQDR_HEADER_SIZE > r.fileSize) break; // the end
        const zinq_u8 *p;
        if ((s = scanView(&r, off, ZINQDR_HEADER_SIZE, &p)) != ZINQ_OK) break;
        zinq_u8 header[ZINQDR_HEADER_SIZE];
        memcpy(header, p, sizeof header);
        __zinqDrRecordHeaderRec h;
        _zinqDrFormat_GetHeader(header, &h);
        const size_t offsetBytes = 4u * h.dataOffset;
        bool valid = false;
        bool pastEnd = off + ZINQDR_HEADER_SIZE + offsetBytes > r.fileSize;
        if (!pastEnd) {
            const zinq_u8 *words = nullptr;
            if (offsetBytes != 0 &&
                (s = scanView(&r, off + ZINQDR_HEADER_SIZE, offsetBytes, &words)) != ZINQ_OK)
                break;
            valid = _zinqDrFormat_HeaderCrc(header, words, offsetBytes) == h.headerCrc;
        }
        if (!valid) {
            // Free space holds blocks without a header (never written, or the later blocks of
            // an older record) as a matter of course; a header damaged in one byte is told
            // apart so that its loss can be reported.
            __zinqDrRecordHeaderRec damaged;
            if (identifyDamagedHeader(header, &damaged)) {
                ScanEntry b{damaged.id, damaged.update, static_cast<zinq_u32>(blk), 0,
                            damaged.size, damaged.closure, 0, SCAN_BAD_HEADER};
                if (!out->add(b)) {
                    s = ZINQ_NO_MEMORY;
                    break;
                }
            }
            if (pastEnd) break;
            if (garbageStart == 0) garbageStart = blk;
            blk++;
            continue;
        }
        const zinq_u64 dataOff = off + ZINQDR_HEADER_SIZE + offsetBytes;
        const zinq_u64 extent = zinqDrExtent(h.dataOffset, h.size);
        // A record whose data runs past the end of the file is a torn tail: the file ends here.
        if (h.id != ZINQDR_EOF_ID && (dataOff + h.size > r.fileSize || blk + extent > 0xFFFFFFFFull))
            break;
        if (garbageStart != 0) {
            ScanEntry g{0, 0, static_cast<zinq_u32>(garbageStart),
                        static_cast<zinq_u32>(blk - garbageStart), 0, 0, 0, SCAN_GARBAGE};
            if (!out->add(g)) {
                s = ZINQ_NO_MEMORY;
                break;
            }
            garbageStart = 0;
        }
        if (h.id == ZINQDR_EOF_ID) {
            foundEof = true;
            break;
        }
        zinq_u32 crc;
        if ((s = scanDataCrc(&r, dataOff, h.size, &crc)) != ZINQ_OK) break;
        // A damaged record is mostly a write cut short: only a prefix of its blocks was written,
        // and the rest still holds what the free space held before, older copies among them.
        // Those keep the delete records of their ids, so they must be found: the damaged record
        // counts as its header block alone and the scan goes on with the next block.
        const bool intact = crc == h.dataCrc;
        const zinq_u64 step = intact ? extent : 1;
        ScanEntry e{h.id,
                    h.update,
                    static_cast<zinq_u32>(blk),
                    static_cast<zinq_u32>(step),
                    h.size,
                    h.closure,
                    h.dataOffset,
                    intact ? SCAN_INTACT : SCAN_DAMAGED};
        if (!out->add(e)) {
            s = ZINQ_NO_MEMORY;
            break;
        }
        if (h.id > maxId) maxId = h.id;
        blk += step;
    }
    free(r.buf);
    if (s != ZINQ_OK) return s;
    // Without a marker the file ends where the last record ended, or where the damaged run that
    // reached the end began; the marker written there cuts the tail off.
    if (garbageStart != 0) blk = garbageStart;
    dr->cutShort = !foundEof;
    dr->blks = static_cast<zinq_u32>(blk);
    dr->nextId = maxId + 1 > ZINQDR_FIRST_ID ? maxId + 1 : ZINQDR_FIRST_ID;
    if (!foundEof) return drWriteEof(dr, dr->blks);
    return ZINQ_OK;
}

// Of each id the current record: an intact delete record beats every data record (of two, the
// later); among intact data records the highest update number, the first found on ties. A
// damaged record never wins; an id with no intact record is dropped.
zinq_status chooseCurrent(_zinqDr dr, const ScanEntries &entries)
{
    for (size_t i = 0; i < entries.n; i++) {
        const ScanEntry &e = entries.a[i];
        if (e.kind == SCAN_GARBAGE || e.kind == SCAN_BAD_HEADER) continue;
        __zinqDrRecordInfoRec *info = drLookup(dr, e.id);
        if (info == nullptr) {
            info = newInfo(e.id);
            if (info == nullptr) return ZINQ_NO_MEMORY;
            info->update = kNoCandidate;
            if (_zinqU64Hash_Set(dr->idList, e.id, info) != ZINQ_OK) {
                free(info);
                return ZINQ_NO_MEMORY;
            }
        }
        if (e.kind != SCAN_INTACT) continue;
        bool take;
        if (info->update == kNoCandidate || e.update == ZINQDR_DELETE_UPDATE) {
            take = true;
        } else if (info->update == ZINQDR_DELETE_UPDATE) {
            take = false;
        } else {
            take = e.update > info->update;
        }
        if (!take) continue;
        info->update = e.update;
        info->address = e.address;
        info->size = e.size;
        info->closure = e.closure;
        info->dataOffset = e.dataOffset;
    }
    return ZINQ_OK;
}

// Logs each damaged place the scan found, with its block and what became of the record, and
// keeps count of them for the user (_zinqDr_GetDamage).
void reportDamage(_zinqDr dr, const ScanEntries &entries, const char *name)
{
    for (size_t i = 0; i < entries.n; i++) {
        const ScanEntry &e = entries.a[i];
        if (e.kind != SCAN_DAMAGED && e.kind != SCAN_BAD_HEADER) continue;
        if (dr->damageCount < kDrDamageKept) dr->damageBlocks[dr->damageCount] = e.address;
        dr->damageCount++;
        const auto id = static_cast<unsigned long long>(e.id);
        const auto update = static_cast<unsigned long long>(e.update);
        if (e.kind == SCAN_BAD_HEADER && e.id == ZINQDR_EOF_ID) {
            _zinq_derror("record file %s: the end-of-file marker at block %u is damaged", name,
                         e.address);
            continue;
        }
        const __zinqDrRecordInfoRec *info = drLookup(dr, e.id);
        const bool current = info != nullptr && info->update > kNoCandidate;
        const auto now = static_cast<unsigned long long>(current ? info->update : 0);
        if (e.kind == SCAN_BAD_HEADER && e.update == ZINQDR_DELETE_UPDATE) {
            if (current)
                _zinq_derror("record file %s: the delete record of record %llu at block %u is "
                             "damaged; the record is back with update %llu",
                             name, id, e.address, now);
            else
                _zinq_derror("record file %s: the delete record of record %llu at block %u is "
                             "damaged",
                             name, id, e.address);
            continue;
        }
        const char *what = e.kind == SCAN_BAD_HEADER ? "header of record" : "record";
        if (current)
            _zinq_derror("record file %s: the %s %llu (update %llu) at block %u is damaged; "
                         "update %llu is current",
                         name, what, id, update, e.address, now);
        else if (info != nullptr && info->update == ZINQDR_DELETE_UPDATE)
            _zinq_derror("record file %s: the %s %llu (update %llu) at block %u is damaged; the "
                         "record is deleted",
                         name, what, id, update, e.address);
        else
            _zinq_derror("record file %s: the %s %llu (update %llu) at block %u is damaged and "
                         "was dropped",
                         name, what, id, update, e.address);
    }
}

// Everything that is not current becomes free space: stale copies tagged with their id, damaged
// runs untagged, current delete records kept while stale copies of their id remain.
zinq_status buildFreeSpace(_zinqDr dr, const ScanEntries &entries)
{
    for (size_t i = 0; i < entries.n; i++) {
        const ScanEntry &e = entries.a[i];
        zinq_u64 tag = 0;
        if (e.kind == SCAN_BAD_HEADER) continue; // inside a garbage run, given back with it
        if (e.kind != SCAN_GARBAGE) {
            __zinqDrRecordInfoRec *info = drLookup(dr, e.id);
            if (info->update != kNoCandidate && info->address == e.address) {
                if (info->update == ZINQDR_DELETE_UPDATE &&
                    !_zinqDpa_Add(dr->scannedDelRecs, info))
                    return ZINQ_NO_MEMORY;
                continue;
            }
            if (info->update != kNoCandidate) {
                tag = e.id;
                info->refCount++;
            }
        }
        zinq_status s = _zinqDrFreeList_ReturnSpace(&dr->freeList, tag, e.address, e.extent,
                                                    ZINQ_FALSE, nullptr);
        if (s != ZINQ_OK) return s;
    }
    // Ids with no intact record are gone.
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(dr->idList, &it);
    zinq_u64 key;
    void *value;
    while (_zinqU64Hash_Next(&it, &key, &value)) {
        auto *info = static_cast<__zinqDrRecordInfoRec *>(value);
        if (info->update != kNoCandidate) continue;
        _zinqU64Hash_RemoveCurrent(&it);
        free(info);
    }
    // A delete record stays while some older copy of its id remains on disk.
    for (zinq_u32 i = 0; i < dr->scannedDelRecs->nU; i++) {
        auto *info = static_cast<__zinqDrRecordInfoRec *>(dr->scannedDelRecs->a[i]);
        zinq_status s;
        if (info->refCount > 0) {
            s = _zinqDrFreeList_ReturnSpace(&dr->freeList, info->id, info->address, 1, ZINQ_TRUE,
                                            info);
        } else {
            s = _zinqDrFreeList_ReturnSpace(&dr->freeList, 0, info->address, 1, ZINQ_FALSE,
                                            nullptr);
            drForget(dr, info);
        }
        if (s != ZINQ_OK) return s;
    }
    dr->scannedDelRecs->nU = 0;
    return ZINQ_OK;
}

// Reads a file that was just opened: initialises an empty one, checks the header of another and
// scans it.
zinq_status readFile(_zinqDr dr, const char *name)
{
    zinq_u8 first;
    zinq_status s = _zinqFile_Read(dr->fh, 0, &first, 1);
    if (s == ZINQ_EOF) return initFile(dr);
    if (s != ZINQ_OK) return s;
    zinq_u8 header[ZINQDR_HEADER_SIZE];
    s = _zinqFile_Read(dr->fh, 0, header, sizeof header);
    if (s == ZINQ_EOF) return ZINQ_FILE_NOT_FOUND;
    if (s != ZINQ_OK) return s;
    if ((s = _zinqDrFormat_CheckFileHeader(header)) != ZINQ_OK) return s;

    ScanEntries entries;
    if ((s = scanFile(dr, &entries)) != ZINQ_OK) return s;
    if ((s = chooseCurrent(dr, entries)) != ZINQ_OK) return s;
    reportDamage(dr, entries, name);
    return buildFreeSpace(dr, entries);
}

// ---------------------------------------------------------------------------------------------
// Writing

// Puts a data record (header, data, zero fill) into an area, with the kept delete records that
// lie between the regions it needs rewritten in front of it, in one write. info carries the new
// update number, size and closure; its address is set here. On a failed write the area is
// withdrawn from use.
zinq_status writeRecord(_zinqDr dr, _zinqDrFreeBlk area, __zinqDrRecordInfoRec *info,
                        const void *data)
{
    const zinq_u32 e = extentOf(info);
    DrWritePlan plan;
    if (zinq_status s = _zinqDrFreeList_PlanWrite(&dr->freeList, area, e, &plan); s != ZINQ_OK)
        return s;
    const size_t delBytes = size_t{plan.movedDels} * ZINQDR_BLOCK_SIZE;
    const size_t length = delBytes + zinqDrWrittenBytes(info->size);
    auto *buf = static_cast<zinq_u8 *>(malloc(length));
    if (buf == nullptr) return ZINQ_NO_MEMORY;
    copyDelRecsToBufferStart(&plan, buf);
    __zinqDrRecordHeaderRec h{};
    h.dataCrc = _dr_ComputeCRC32(data, info->size);
    h.id = info->id;
    h.update = info->update;
    h.size = info->size;
    h.closure = info->closure;
    h.dataOffset = 0;
    _zinqDrFormat_PutHeader(buf + delBytes, &h);
    memcpy(buf + delBytes + ZINQDR_HEADER_SIZE, data, info->size);
    memset(buf + delBytes + ZINQDR_HEADER_SIZE + info->size, 0,
           length - delBytes - ZINQDR_HEADER_SIZE - info->size);

    const zinq_u32 start = plan.region->span.address;
    zinq_status s = drBeforeOverwrite(dr, start, plan.movedDels + e);
    if (s != ZINQ_OK) {
        free(buf);
        return s;
    }
    s = _zinqFile_Write(dr->fh, zinqDrOffset(start), buf, length);
    free(buf);
    if (s != ZINQ_OK) {
        _zinqDrFreeList_Withdraw(&dr->freeList, area);
        return s;
    }
    info->address = start + plan.movedDels;
    info->dataOffset = 0;
    _zinqDrFreeList_ConsumeSpace(&dr->freeList, &plan, e);
    drReleaseOverwritten(dr);
    return ZINQ_OK;
}

// Writes a new record of an id (info nullptr: a new id entered now) or a new version of a
// current one, with the given update number and closure. The old version becomes a stale copy.
zinq_status putRecord(_zinqDr dr, __zinqDrRecordInfoRec *info, zinq_u64 id, zinq_u64 update,
                      zinq_u32 closure, const void *data, zinq_u32 size)
{
    _zinqDrFreeBlk area;
    const zinq_u32 e = static_cast<zinq_u32>(zinqDrExtent(0, size));
    if (zinq_status s = drFindFreeSpace(dr, e, &area); s != ZINQ_OK) return s;
    if (dr->inBatch) return drBatchPut(dr, info, id, update, closure, data, size);

    const bool isNew = info == nullptr;
    __zinqDrRecordInfoRec old{};
    if (isNew) {
        info = newInfo(id);
        if (info == nullptr) return ZINQ_NO_MEMORY;
        if (_zinqU64Hash_Set(dr->idList, id, info) != ZINQ_OK) {
            free(info);
            return ZINQ_NO_MEMORY;
        }
    } else {
        old = *info;
    }
    info->update = update;
    info->size = size;
    info->closure = closure;
    info->dataOffset = 0;
    if (zinq_status s = writeRecord(dr, area, info, data); s != ZINQ_OK) {
        if (isNew) {
            drForget(dr, info);
        } else {
            info->update = old.update;
            info->size = old.size;
            info->closure = old.closure;
            info->dataOffset = old.dataOffset;
            info->address = old.address;
        }
        return s;
    }
    if (!isNew &&
        _zinqDrFreeList_ReturnSpace(&dr->freeList, id, old.address, extentOf(&old), ZINQ_FALSE,
                                    nullptr) == ZINQ_OK) {
        info->refCount++;
        drNoteFreed(dr, old.address, extentOf(&old));
    }
    return ZINQ_OK;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared with recfile_batch.cpp

namespace zinq {

__zinqDrRecordInfoRec *drLookup(_zinqDr dr, zinq_u64 id)
{
    void *value = nullptr;
    if (_zinqU64Hash_Get(dr->idList, id, &value) != ZINQ_OK) return nullptr;
    return static_cast<__zinqDrRecordInfoRec *>(value);
}

void drForget(_zinqDr dr, __zinqDrRecordInfoRec *info)
{
    if (info->snapshot != nullptr) drConsumeSnapshot(dr, info);
    (void)_zinqU64Hash_Remove(dr->idList, info->id);
    free(info);
}

void drReleaseOverwritten(_zinqDr dr)
{
    for (zinq_u32 i = 0; i < dr->overWrittenIds->nU; i++) {
        auto *info = static_cast<__zinqDrRecordInfoRec *>(dr->overWrittenIds->a[i]);
        // The delete record stays on the device until what overwrote the last copy is there.
        if (info->delLink != nullptr &&
            _zinqDrFreeList_ReturnDeleteSpace(&dr->freeList, info->delLink) == ZINQ_OK)
            drNoteFreed(dr, info->address, 1);
        drForget(dr, info);
    }
    dr->overWrittenIds->nU = 0;
}

// The notes are disjoint (a noted block is written over only after a sync, which forgets every
// note) and kept in address order, so that a look-up is a binary search.
void drNoteFreed(_zinqDr dr, zinq_u32 first, zinq_u32 count)
{
    if (dr->unsyncedCap == 0) {
        dr->unsynced = static_cast<DrExtent *>(malloc(kUnsyncedKept * sizeof(DrExtent)));
        if (dr->unsynced != nullptr) dr->unsyncedCap = kUnsyncedKept;
    }
    if (dr->unsyncedCount < dr->unsyncedCap &&
        dr->unsyncedBlocks + count <= kUnsyncedBlocksKept) {
        DrExtent *end = dr->unsynced + dr->unsyncedCount;
        DrExtent *at = std::upper_bound(dr->unsynced, end, first,
                                        [](zinq_u32 f, const DrExtent &x) { return f < x.first; });
        memmove(at + 1, at, static_cast<size_t>(end - at) * sizeof(DrExtent));
        *at = {first, count};
        dr->unsyncedCount++;
        dr->unsyncedBlocks += count;
        return;
    }
    // No room: the successor of these blocks is written already, so a sync now makes them (and
    // all noted before) safe to reuse. Should it fail, the whole file counts as noted.
    if (drSync(dr) == ZINQ_OK || dr->unsyncedCap == 0) return;
    dr->unsynced[0] = {0, 0xFFFFFFFFu};
    dr->unsyncedCount = 1;
}

// Whether any of [first, first + count) was given back since the last sync.
static bool overlapsUnsynced(_zinqDr dr, zinq_u64 first, zinq_u64 count)
{
    if (dr->unsyncedCount == 0 || count == 0) return false;
    if (dr->unsynced[0].count == 0xFFFFFFFFu) return true; // the whole file (a sync failed)
    const zinq_u64 end = first + count;
    // The last note that starts before the end; the ones before it end before it starts.
    const DrExtent *notes = dr->unsynced;
    const DrExtent *after = std::upper_bound(
        notes, notes + dr->unsyncedCount, end - 1,
        [](zinq_u64 last, const DrExtent &x) { return last < x.first; });
    if (after == notes) return false;
    const DrExtent &x = after[-1];
    return zinq_u64{x.first} + x.count > first;
}

// Whether blocks of the area were given back since the last sync.
static bool holdsUnsynced(_zinqDr dr, _zinqDrFreeBlk a)
{
    return overlapsUnsynced(dr, a->address, drAreaEnd(a) - a->address);
}

// A write into blocks given back since the last sync must sync first. So that a workload
// without syncs does not pay one for each update, the best fit gives way to the next areas
// that fit, in size order, or else to the free tail, when one of them holds no such blocks; the
// noted blocks are reused once a sync comes (one comes at the latest when the notes are full).
static _zinqDrFreeBlk preferSynced(_zinqDr dr, _zinqDrFreeBlk best)
{
    if (dr->unsyncedCount == 0 || !holdsUnsynced(dr, best)) return best;
    _zinqDrSkipIterator it;
    _zinqDrSkip_IteratorInitAt(dr->freeList.freeBlksBySize, best->szNode, &best->szLink, &it);
    zinq_u32 tries = 0;
    while (auto *a = static_cast<_zinqDrFreeBlk>(_zinqDrSkip_IteratorNext(&it))) {
        if (++tries > kSyncedAreaTries) break;
        if (!holdsUnsynced(dr, a)) return a;
    }
    // The free tail, where the file grows, is the likeliest to hold nothing given back.
    _zinqDrFreeBlk last = _zinqDrFreeList_Last(&dr->freeList);
    if (last != nullptr && last->size >= best->size && !holdsUnsynced(dr, last)) return last;
    return best;
}

zinq_status drBeforeOverwrite(_zinqDr dr, zinq_u32 first, zinq_u32 count)
{
    return overlapsUnsynced(dr, first, count) ? drSync(dr) : ZINQ_OK;
}

zinq_status drSync(_zinqDr dr)
{
    if (zinq_status s = _zinqFile_Sync(dr->fh); s != ZINQ_OK) return s;
    if (dr->dirUnsynced) {
        if (zinq_status s = _zinqFile_SyncDirectory(dr->fh); s != ZINQ_OK) return s;
        dr->dirUnsynced = 0;
    }
    dr->unsyncedCount = 0;
    dr->unsyncedBlocks = 0;
    return ZINQ_OK;
}

zinq_status drWriteEof(_zinqDr dr, zinq_u32 block)
{
    zinq_u8 marker[ZINQDR_HEADER_SIZE];
    _zinqDrFormat_MakeEofMarker(marker);
    return _zinqFile_Write(dr->fh, zinqDrOffset(block), marker, sizeof marker);
}

static zinq_status growFile(_zinqDr dr, zinq_u32 need);

zinq_status drFindFreeSpace(_zinqDr dr, zinq_u32 need, _zinqDrFreeBlk *area)
{
    if (dr->inBatch) {
        *area = dr->batch.area;
        return ZINQ_OK;
    }
    // Every fitting area looked at may hold blocks given back since the last sync: a write
    // there syncs first. Growing the file is cheaper; it grows by at most about the notes'
    // worth of blocks between two syncs. Should growing fail, that area is taken after all.
    _zinqDrFreeBlk unsyncedFit = nullptr;
    if ((*area = _zinqDrFreeList_FindSpace(&dr->freeList, need)) != nullptr) {
        *area = preferSynced(dr, *area);
        if (!holdsUnsynced(dr, *area)) return ZINQ_OK;
        unsyncedFit = *area;
    }
    if (zinq_status s = growFile(dr, need); s != ZINQ_OK) {
        if (unsyncedFit == nullptr) return s;
        *area = unsyncedFit;
        return ZINQ_OK;
    }
    *area = preferSynced(dr, _zinqDrFreeList_FindSpace(&dr->freeList, need));
    ZINQ_ASSERT(*area != nullptr);
    return ZINQ_OK;
}

// Grows the file by need + min(16 x need, 2048) blocks, which become free space.
static zinq_status growFile(_zinqDr dr, zinq_u32 need)
{
    const zinq_u64 extra = zinq_u64{kGrowthFactor} * need;
    const zinq_u64 growth = need + (extra < kMaxExtraGrowth ? extra : kMaxExtraGrowth);
    if (zinq_u64{dr->blks} + growth > 0xFFFFFFFFull) return ZINQ_IO_FAILED; // 2 TiB of blocks
    const zinq_u32 oldBlks = dr->blks;
    const zinq_u32 newBlks = static_cast<zinq_u32>(oldBlks + growth);
    // The new marker goes first. The old one is then wiped: left valid inside free space it
    // would end the next open's scan early, hiding every record written behind it should the
    // blocks in front of it never be reused (an area withdrawn after a failed write).
    if (zinq_status s = drWriteEof(dr, newBlks); s != ZINQ_OK) return s;
    static const zinq_u8 kZeros[ZINQDR_HEADER_SIZE] = {};
    if (zinq_status s = _zinqFile_Write(dr->fh, zinqDrOffset(oldBlks), kZeros, sizeof kZeros);
        s != ZINQ_OK)
        return s;
    dr->blks = newBlks;
    if (zinq_status s = _zinqDrFreeList_ReturnSpace(&dr->freeList, 0, oldBlks,
                                                    static_cast<zinq_u32>(growth), ZINQ_FALSE,
                                                    nullptr);
        s != ZINQ_OK)
        return s;
    return ZINQ_OK;
}

zinq_status drCreateEmpty(const char *name, zinq_u32 flags, _zinqDr *out)
{
    _zinqDr dr = makeRecord(flags);
    if (dr == nullptr) return ZINQ_NO_MEMORY;
    dr->name = strdup(name);
    zinq_status s = dr->name == nullptr
                        ? ZINQ_NO_MEMORY
                        : _zinqFile_Open(&dr->fh, name,
                                         fileMode((flags & ~ZINQDR_NO_LOCK) | ZINQDR_CREATE));
    if (s != ZINQ_OK) {
        freeRecord(dr);
        return s;
    }
    if ((s = _zinqFile_Truncate(dr->fh, 0)) != ZINQ_OK || (s = initFile(dr)) != ZINQ_OK) {
        (void)_zinqFile_Close(dr->fh);
        freeRecord(dr);
        return s;
    }
    *out = dr;
    return ZINQ_OK;
}

void drFreeHandle(_zinqDr dr)
{
    freeRecord(dr);
}

void copyDelRecsToBufferStart(const DrWritePlan *plan, zinq_u8 *buf)
{
    zinq_u32 m = 0;
    for (DrLink *k = drListNext(&plan->area->spans, &plan->region->span.link);
         k != nullptr && m < plan->movedDels; k = drListNext(&plan->area->spans, k)) {
        auto *span = static_cast<DrSpan *>(k->pstruct);
        if (!span->keptDelete) continue;
        auto *d = reinterpret_cast<__zinqDrDeletedBlkRec *>(span);
        _zinqDrFormat_MakeDeleteBlock(buf + size_t{m} * ZINQDR_BLOCK_SIZE, d->id);
        m++;
    }
}

void drDebug(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    printf("\nDEBUG: ");
    vprintf(format, args);
    printf("\n");
    fflush(stdout);
    va_end(args);
}

} // namespace zinq

// ---------------------------------------------------------------------------------------------
// Operations

extern "C" zinq_status _zinqDr_Open(_zinqDr *out, const char *name, zinq_u32 flags) noexcept
{
    if (out == nullptr || name == nullptr) return ZINQ_INVALID_ARG;
    _zinqDr dr = makeRecord(flags);
    if (dr == nullptr) return ZINQ_NO_MEMORY;
    if (zinq_status s = _zinqFile_Open(&dr->fh, name, fileMode(flags)); s != ZINQ_OK) {
        freeRecord(dr);
        return s;
    }
    dr->name = strdup(name);
    zinq_status s = dr->name != nullptr ? readFile(dr, name) : ZINQ_NO_MEMORY;
    // What the scan found current may still be only in the page cache (a writer that died
    // before syncing); it must be durable before the versions it replaced are reused.
    if (s == ZINQ_OK) s = drSync(dr);
    if (s != ZINQ_OK) {
        (void)_zinqFile_Close(dr->fh);
        freeRecord(dr);
        return s;
    }
    *out = dr;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqDr_Close(_zinqDr dr) noexcept
{
    if (dr == nullptr) return ZINQ_INVALID_ARG;
    if (dr->inBatch) (void)_zinqDr_EndBatch(dr);
    (void)_zinqDr_Truncate(dr);
    _zinqFileHandle fh = dr->fh;
    freeRecord(dr);
    return _zinqFile_Close(fh);
}

extern "C" zinq_status _zinqDr_Synchronize(_zinqDr dr) noexcept
{
    if (dr == nullptr) return ZINQ_INVALID_ARG;
    return drSync(dr);
}

extern "C" zinq_u32 _zinqDr_GetDamage(_zinqDr dr, zinq_u32 *blocks, zinq_u32 max) noexcept
{
    if (dr == nullptr) return 0;
    const zinq_u32 kept = dr->damageCount < kDrDamageKept ? dr->damageCount : kDrDamageKept;
    for (zinq_u32 i = 0; blocks != nullptr && i < kept && i < max; i++)
        blocks[i] = dr->damageBlocks[i];
    return dr->damageCount;
}

extern "C" zinq_bool _zinqDr_WasCutShort(_zinqDr dr) noexcept
{
    return dr != nullptr && dr->cutShort ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_status _zinqDr_Append(_zinqDr dr, zinq_u64 *id, const void *data, zinq_u32 size,
                                      zinq_u32 closure) noexcept
{
    if (dr == nullptr || id == nullptr || data == nullptr || size == 0) return ZINQ_INVALID_ARG;
    const zinq_u64 newId = dr->nextId;
    if (zinq_status s = putRecord(dr, nullptr, newId, ZINQDR_FIRST_UPDATE, closure, data, size);
        s != ZINQ_OK)
        return s;
    *id = newId;
    dr->nextId++;
    // A batch's changes reach a live copy when the batch is written (_zinqDr_EndBatch).
    if (dr->inBatch) return ZINQ_OK;
    return drMirrorAppend(dr, newId, data, size, closure);
}

extern "C" zinq_status _zinqDr_AppendEx(_zinqDr dr, zinq_u64 id, zinq_u64 update,
                                        const void *data, zinq_u32 size,
                                        zinq_u32 closure) noexcept
{
    if (dr == nullptr || data == nullptr || size == 0) return ZINQ_INVALID_ARG;
    if (id == 0 || id == ZINQDR_EOF_ID || update == ZINQDR_DELETE_UPDATE || update == kNoCandidate)
        return ZINQ_INVALID_ARG;
    // An id that is deleted keeps its delete record, which would win over this record at the
    // next open; a record of that id cannot be written until the id is released.
    __zinqDrRecordInfoRec *info = drLookup(dr, id);
    if (info != nullptr && !drIsCurrent(info)) return ZINQ_INVALID_ARG;
    if (zinq_status s = putRecord(dr, info, id, update, closure, data, size); s != ZINQ_OK)
        return s;
    // Ids given explicitly are never given out again by _zinqDr_Append.
    if (id >= dr->nextId) dr->nextId = id + 1;
    if (dr->inBatch) return ZINQ_OK;
    info = drLookup(dr, id);
    if (info->snapshot != nullptr) drConsumeSnapshot(dr, info);
    return drMirrorPut(dr, info, data, size);
}

extern "C" zinq_status _zinqDr_Update(_zinqDr dr, zinq_u64 id, const void *data,
                                      zinq_u32 size) noexcept
{
    if (dr == nullptr || data == nullptr || size == 0) return ZINQ_INVALID_ARG;
    __zinqDrRecordInfoRec *info = drLookup(dr, id);
    if (!drIsCurrent(info)) return ZINQ_INVALID_ARG;
    if (zinq_status s = putRecord(dr, info, id, info->update + 1, info->closure, data, size);
        s != ZINQ_OK)
        return s;
    if (dr->inBatch) return ZINQ_OK;
    // The old version is no longer there for the copy to take: the new one goes straight to it.
    if (info->snapshot != nullptr) drConsumeSnapshot(dr, info);
    return drMirrorPut(dr, info, data, size);
}

extern "C" zinq_status _zinqDr_Delete(_zinqDr dr, zinq_u64 id) noexcept
{
    if (dr == nullptr) return ZINQ_INVALID_ARG;
    _zinqDrFreeBlk area;
    if (zinq_status s = drFindFreeSpace(dr, 1, &area); s != ZINQ_OK) return s;
    __zinqDrRecordInfoRec *info = drLookup(dr, id);
    if (!drIsCurrent(info)) return ZINQ_INVALID_ARG;
    zinq_status s;
    if (dr->inBatch) {
        s = drBatchDelete(dr, info);
    } else {
        // writeDelRecord: one delete-record block at the first block of the area's first region.
        __zinqDrRegionRec *region = _zinqDrFreeList_FirstRegion(area);
        if (region == nullptr) {
            drDebug("Fatal Error");
            return ZINQ_NO_MEMORY;
        }
        if (_zinqDrFreeList_Reserve(&dr->freeList, 0, 0, 0, 1) != ZINQ_OK ||
            _zinqDrSkip_Reserve(dr->freeList.freeBlksBySize, 1) != ZINQ_OK)
            return ZINQ_NO_MEMORY;
        const __zinqDrRecordInfoRec old = *info;
        zinq_u8 block[ZINQDR_BLOCK_SIZE];
        _zinqDrFormat_MakeDeleteBlock(block, id);
        if ((s = drBeforeOverwrite(dr, region->span.address, 1)) != ZINQ_OK) return s;
        s = _zinqFile_Write(dr->fh, zinqDrOffset(region->span.address), block, sizeof block);
        if (s != ZINQ_OK) return s;
        info->update = ZINQDR_DELETE_UPDATE;
        info->size = 0;
        info->closure = 0;
        info->dataOffset = 0;
        dr->deletingId = id;
        s = _zinqDrFreeList_ConsumeWithDelRec(&dr->freeList, area, region, info);
        dr->deletingId = 0;
        ZINQ_ASSERT(s == ZINQ_OK); // reserved above
        if (_zinqDrFreeList_ReturnSpace(&dr->freeList, id, old.address, extentOf(&old),
                                        ZINQ_FALSE, nullptr) == ZINQ_OK) {
            info->refCount++;
            drNoteFreed(dr, old.address, extentOf(&old));
        }
        drReleaseOverwritten(dr);
    }
    if (s != ZINQ_OK) return s;
    if (dr->inBatch) return ZINQ_OK;
    return drMirrorDelete(dr, info, ZINQ_FALSE);
}

extern "C" zinq_status _zinqDr_LazyDelete(_zinqDr dr, zinq_u64 id) noexcept
{
    if (dr == nullptr) return ZINQ_INVALID_ARG;
    __zinqDrRecordInfoRec *info = drLookup(dr, id);
    if (!drIsCurrent(info)) return ZINQ_INVALID_ARG;
    if (dr->inBatch) return drBatchLazyDelete(dr, info);
    zinq_status s = _zinqDrFreeList_ReturnSpace(&dr->freeList, 0, info->address, extentOf(info),
                                                ZINQ_FALSE, nullptr);
    if (s == ZINQ_NO_MEMORY) return s;
    s = drMirrorDelete(dr, info, ZINQ_TRUE);
    drForget(dr, info);
    return s;
}

extern "C" zinq_status _zinqDr_WipeOldVersions(_zinqDr dr, zinq_u64 id) noexcept
{
    if (dr == nullptr || dr->inBatch) return ZINQ_INVALID_ARG;
    __zinqDrRecordInfoRec *info = drLookup(dr, id);
    if (!drIsCurrent(info)) return ZINQ_INVALID_ARG;
    if (info->refCount == 0) return ZINQ_OK;
    // The zeros must not reach the device before the version that replaced what they cover.
    if (zinq_status s = drSync(dr); s != ZINQ_OK) return s;
    __zinqDrRegionRec *region;
    while (__zinqDrFreedBlkRec *stale = _zinqDrFreeList_FindStale(&dr->freeList, id, &region)) {
        // The copy's header is intact while its entry lasts (writing over its first block
        // removes the entry); its extent is cut at the end of the free region, as the blocks
        // behind that are no longer free.
        const zinq_u32 regionEnd = region->span.address + region->span.blocks;
        zinq_u64 blocks = 1;
        zinq_u8 head[ZINQDR_HEADER_SIZE];
        if (_zinqFile_Read(dr->fh, zinqDrOffset(stale->address), head, sizeof head) == ZINQ_OK) {
            __zinqDrRecordHeaderRec h;
            _zinqDrFormat_GetHeader(head, &h);
            if (h.id == id && _zinqDrFormat_HeaderCrc(head, nullptr, 0) == h.headerCrc)
                blocks = zinqDrExtent(h.dataOffset, h.size);
        }
        if (blocks > regionEnd - stale->address) blocks = regionEnd - stale->address;
        const size_t length = static_cast<size_t>(blocks) * ZINQDR_BLOCK_SIZE;
        auto *zeros = static_cast<zinq_u8 *>(calloc(1, length));
        if (zeros == nullptr) return ZINQ_NO_MEMORY;
        zinq_status s = _zinqFile_Write(dr->fh, zinqDrOffset(stale->address), zeros, length);
        free(zeros);
        if (s != ZINQ_OK) return s;
        _zinqDrFreeList_DropStale(&dr->freeList, region, stale);
    }
    return drSync(dr);
}

extern "C" zinq_status _zinqDr_Get(_zinqDr dr, zinq_u64 id, void *buffer,
                                   zinq_u32 bufferSize) noexcept
{
    if (dr == nullptr || buffer == nullptr) return ZINQ_INVALID_ARG;
    __zinqDrRecordInfoRec *info = drLookup(dr, id);
    if (!drIsCurrent(info)) return ZINQ_NOT_FOUND;
    if (bufferSize < info->size) return ZINQ_INSUFFICIENT_BUFFER;
    if (dr->inBatch && info->inBatch) {
        memcpy(buffer, drBatchData(dr, info), info->size);
        return ZINQ_OK;
    }
    const zinq_u64 off = zinqDrOffset(info->address);
    const size_t offsetBytes = 4u * info->dataOffset;
    zinq_u8 head[ZINQDR_HEADER_SIZE + 4 * 255];
    zinq_status s = _zinqFile_Read(dr->fh, off, head, ZINQDR_HEADER_SIZE + offsetBytes);
    if (s != ZINQ_OK) return s;
    __zinqDrRecordHeaderRec h;
    _zinqDrFormat_GetHeader(head, &h);
    if (_zinqDrFormat_HeaderCrc(head, head + ZINQDR_HEADER_SIZE, offsetBytes) != h.headerCrc)
        return ZINQ_IO_FAILED;
    if (info->size != 0) {
        s = _zinqFile_Read(dr->fh, off + ZINQDR_HEADER_SIZE + offsetBytes, buffer, info->size);
        if (s != ZINQ_OK) return s;
    }
    if (_dr_ComputeCRC32(buffer, info->size) != h.dataCrc) return ZINQ_IO_FAILED;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqDr_GetNoCrc(_zinqDr dr, zinq_u64 id, void *buffer,
                                        zinq_u32 bufferSize) noexcept
{
    if (dr == nullptr || buffer == nullptr) return ZINQ_INVALID_ARG;
    __zinqDrRecordInfoRec *info = drLookup(dr, id);
    if (!drIsCurrent(info)) return ZINQ_NOT_FOUND;
    if (bufferSize < info->size) return ZINQ_INSUFFICIENT_BUFFER;
    if (dr->inBatch && info->inBatch) {
        memcpy(buffer, drBatchData(dr, info), info->size);
        return ZINQ_OK;
    }
    if (info->size == 0) return ZINQ_OK;
    return _zinqFile_Read(dr->fh,
                          zinqDrOffset(info->address) + ZINQDR_HEADER_SIZE + 4u * info->dataOffset,
                          buffer, info->size);
}

extern "C" zinq_status _zinqDr_DescribeId(_zinqDr dr, zinq_u64 id, zinq_u32 *size,
                                          zinq_u32 *closure) noexcept
{
    if (dr == nullptr) return ZINQ_INVALID_ARG;
    __zinqDrRecordInfoRec *info = drLookup(dr, id);
    if (!drIsCurrent(info)) return ZINQ_INVALID_ARG;
    if (size != nullptr) *size = info->size;
    if (closure != nullptr) *closure = info->closure;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqDr_Scan(_zinqDr dr, _zinqDrCallback callback,
                                    void *scanClosure) noexcept
{
    if (dr == nullptr || callback == nullptr) return ZINQ_INVALID_ARG;
    if (dr->idList->nU == 0) return ZINQ_OK;
    auto *ids = static_cast<zinq_u64 *>(malloc(size_t{dr->idList->nU} * sizeof(zinq_u64)));
    if (ids == nullptr) return ZINQ_NO_MEMORY;
    zinq_u32 n = 0;
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(dr->idList, &it);
    zinq_u64 key;
    void *value;
    while (_zinqU64Hash_Next(&it, &key, &value)) {
        if (drIsCurrent(static_cast<__zinqDrRecordInfoRec *>(value))) ids[n++] = key;
    }
    for (zinq_u32 i = 0; i < n; i++) {
        __zinqDrRecordInfoRec *info = drLookup(dr, ids[i]);
        if (!drIsCurrent(info)) continue;
        if (callback(dr, ids[i], info->size, info->closure, scanClosure) != nullptr) break;
    }
    free(ids);
    return ZINQ_OK;
}
