// The record file: the one persistent file of the system (the daemons' store files, the last
// value cache's repository, the certified-messaging ledger). It holds numbered records of opaque
// bytes, each with a 32-bit closure word of its writer, protected by CRC-32, and it is written in
// place: a new version of a record goes into free space and only then does the old one become
// free. The bytes on disk are described in libqz/store/recfile_format.h.
//
// Concurrency: none of its own. The user serialises every call on a handle (and on its live
// copy) under a lock of its own; a scan callback runs on the scanning thread and may call back
// into the same handle. Two handles of one process cannot open the same file, and another
// process is held off by the operating system's lock (unless ZINQDR_NO_LOCK).
#pragma once

#include "zinq/status.h"
#include "zinq/types.h"

typedef struct __zinqDrRec *_zinqDr;

// Flags of _zinqDr_Open.
#define ZINQDR_CREATE 0x2u     // create the file when missing (owner read and write only)
#define ZINQDR_SYNC 0x4u       // every write reaches the device before the call returns
#define ZINQDR_NO_LOCK 0x10u   // no exclusive use

// Scan callback: called for each current record with its id, data size and closure word, and
// the scan's closure. A non-NULL result stops the scan.
typedef void *(*_zinqDrCallback)(_zinqDr dr, zinq_u64 id, zinq_u32 size, zinq_u32 closure,
                                 void *scanClosure);
// Called once a live copy is complete, with the closure given to _zinqDr_LiveCopyStart.
typedef void (*_zinqDrLiveCopyCallback)(void *closure);

ZINQ_EXTERN_C_BEGIN

// Opens (with ZINQDR_CREATE: creates) a record file and reads it: every record header is
// checked, and of each id the newest intact version is current. ZINQ_INVALID_ARG for NULL
// arguments; the file layer's statuses (ZINQ_NOT_PERMITTED when in use, ZINQ_FILE_NOT_FOUND);
// ZINQ_INVALID_FILE for a file that is no record file; ZINQ_NO_MEMORY. Nothing stays open on
// failure; *dr is written only on success.
zinq_status _zinqDr_Open(_zinqDr *dr, const char *name, zinq_u32 flags) noexcept;
// Ends an open batch, gives the free tail of the file back, syncs and closes. The status is
// that of closing the file; the handle is gone in every case.
zinq_status _zinqDr_Close(_zinqDr dr) noexcept;
// fsync of the file; ZINQ_IO_FAILED on failure.
//
// Without ZINQDR_SYNC a write may reach the device after later ones. The blocks of a version
// that a new version (or a delete record) replaced are therefore not written over, nor cut off,
// before a sync has made the replacement durable: a write that would land on them syncs first.
zinq_status _zinqDr_Synchronize(_zinqDr dr) noexcept;
// Damage the open scan found (damaged record headers, records whose data does not match its
// CRC): the number of places, and the first blocks of up to `max` of them (blocks may be NULL).
// Each place was also logged with its block when the file was opened.
zinq_u32 _zinqDr_GetDamage(_zinqDr dr, zinq_u32 *blocks, zinq_u32 max) noexcept;
// Whether the open scan found the file ending without its end-of-file marker. The marker is
// written before anything behind it and moved only once the file's new end is written, so a
// file a process left at any point of a write has one: without it, the file's tail was cut off
// (or its last writes were lost with the machine), and records written last may be missing
// without any damage to show. A file created by this open has its marker.
zinq_bool _zinqDr_WasCutShort(_zinqDr dr) noexcept;

// Appends a record with the next id (256 and up, never given out twice by one handle) and
// update number 256; the id is stored in *id. ZINQ_INVALID_ARG for NULL arguments or size 0.
zinq_status _zinqDr_Append(_zinqDr dr, zinq_u64 *id, const void *data, zinq_u32 size,
                           zinq_u32 closure) noexcept;
// Writes a record with the given id and update number, replacing what is known of that id.
// ZINQ_INVALID_ARG for NULL data, size 0, the ids 0 and 2 and the update numbers 0 and 1 (which
// would read back as no id, the end of the file, a delete record or a lazy delete).
zinq_status _zinqDr_AppendEx(_zinqDr dr, zinq_u64 id, zinq_u64 update, const void *data,
                             zinq_u32 size, zinq_u32 closure) noexcept;
// Writes a new version (update + 1, same closure) of a current record; the old version becomes
// free once the new one is on disk. ZINQ_INVALID_ARG for an absent or deleted id.
zinq_status _zinqDr_Update(_zinqDr dr, zinq_u64 id, const void *data, zinq_u32 size) noexcept;
// Deletes a record durably: a delete record of the id is written and stays on disk as long as
// older copies of the id do. ZINQ_INVALID_ARG for an absent or deleted id.
zinq_status _zinqDr_Delete(_zinqDr dr, zinq_u64 id) noexcept;
// For records that hold secrets: overwrites with zeros every older version of a current record
// that free space still holds (after an update, the version it replaced among them), so that none
// of their bytes stays in the file. The current version is synced before and the zeros after.
// ZINQ_INVALID_ARG for a NULL handle, an absent or deleted id, or a batch open; the file
// layer's statuses.
zinq_status _zinqDr_WipeOldVersions(_zinqDr dr, zinq_u64 id) noexcept;
// Forgets a record without writing: its blocks become free, and it is current again at the
// next open unless they were reused. ZINQ_INVALID_ARG for an absent or deleted id.
zinq_status _zinqDr_LazyDelete(_zinqDr dr, zinq_u64 id) noexcept;

// Reads a record's data, verifying both CRCs. ZINQ_NOT_FOUND for an absent or deleted id,
// ZINQ_INSUFFICIENT_BUFFER when the buffer is smaller than the data, ZINQ_IO_FAILED when a CRC
// does not match, the file layer's read statuses.
zinq_status _zinqDr_Get(_zinqDr dr, zinq_u64 id, void *buffer, zinq_u32 bufferSize) noexcept;
// The same without reading the header or verifying anything (salvages damaged data).
zinq_status _zinqDr_GetNoCrc(_zinqDr dr, zinq_u64 id, void *buffer, zinq_u32 bufferSize) noexcept;
// Data size and closure of a current record (either out pointer may be NULL).
zinq_status _zinqDr_DescribeId(_zinqDr dr, zinq_u64 id, zinq_u32 *size, zinq_u32 *closure) noexcept;
// Calls back for every record current when the scan starts and still current when its turn
// comes. Callbacks may update and delete records. ZINQ_OK (also when stopped by the callback).
zinq_status _zinqDr_Scan(_zinqDr dr, _zinqDrCallback callback, void *scanClosure) noexcept;

// Batches: between Begin and End every write goes into one buffer that End puts on disk with
// one write. n: actions planned; dataBytes: their data bytes together (the buffer is reserved
// from them; writes beyond it fail with ZINQ_INSUFFICIENT_BUFFER). Beginning a batch ends an
// open one first.
zinq_status _zinqDr_BeginBatch(_zinqDr dr, zinq_u32 n, zinq_u64 dataBytes) noexcept;
zinq_status _zinqDr_EndBatch(_zinqDr dr) noexcept;

// Gives the free blocks at the end of the file back to the file system (_zinqDr_Close does it).
zinq_status _zinqDr_Truncate(_zinqDr dr) noexcept;
// The file is never cut below `length` bytes.
zinq_status _zinqDr_SetMinTruncSize(_zinqDr dr, zinq_u64 length) noexcept;

// Live copy: writes a compact record file with the same current records (ids, update numbers,
// closures, data) at `name` while this one stays in use; every change of this file is carried
// into the copy as it happens. The caller drives the copy with _zinqDr_LiveCopyContinue, each
// call copying about copyMaxBytes; the call that finds nothing left closes the copy and calls
// the callback. ZINQ_INVALID_ARG for NULL arguments, a batch open or a copy running. The changes
// of a batch reach the copy when the batch is written, and not at all when that fails. A record
// whose bytes are damaged is left out of the copy with a log line; the copy goes on.
zinq_status _zinqDr_LiveCopyStart(_zinqDr dr, const char *name, _zinqDrLiveCopyCallback callback,
                                  void *closure) noexcept;
zinq_status _zinqDr_LiveCopyContinue(_zinqDr dr, zinq_u32 copyMaxBytes) noexcept;

// Compaction: the current records (ids, update numbers, closures, data) are written back to back
// into a new record file beside this one (its resolved path with ".compact" added), which is
// synced and renamed over this one; the handle goes on with the new file, as long as its records
// need (or the minimum length). Nothing else stays: no older version, no delete record, and no
// lazily deleted record that would have come back at the next open. The file is in exclusive use
// throughout, and a crash at any point leaves under the name either the old file or the new one,
// both with the same current records (a leftover ".compact" file is cut and reused by the next
// compaction). ZINQ_INVALID_ARG for a NULL handle, a batch open, a live copy running or a file
// opened with ZINQDR_NO_LOCK; the file layer's statuses when the new file cannot be written or
// renamed, and then the handle goes on with the old file as before. After the rename only the
// directory's sync can fail (ZINQ_IO_FAILED; the next sync tries again).
zinq_status _zinqDr_Compact(_zinqDr dr) noexcept;
// What the file takes and what its current records need of it, in bytes (the blocks of the
// records and of the file's header and end marker): what a compaction would leave. Either out
// pointer may be NULL. ZINQ_INVALID_ARG for a NULL handle.
zinq_status _zinqDr_GetSpace(_zinqDr dr, zinq_u64 *fileBytes, zinq_u64 *recordBytes) noexcept;

ZINQ_EXTERN_C_END
