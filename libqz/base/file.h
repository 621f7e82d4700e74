// Files for the record file: 64-bit positioned reads and writes, synchronous writes, sync,
// truncate, and exclusive use held against this process and against other processes.
#pragma once

#include <cstddef>

#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// A file offset or size in bytes.
typedef zinq_i64 zinqoff_t;

typedef struct zinqFile {
    int file;       // the descriptor, close-on-exec
    char *fileName; // absolute, symbolic-link-free path; only for a file opened for exclusive use
} zinqFile, *_zinqFileHandle;

// Mode bits of _zinqFile_Open.
enum {
    ZINQFILE_READ_ONLY = 1,    // else read and write
    ZINQFILE_CREATE = 2,       // create when missing, readable and writable by the owner only
    ZINQFILE_SYNC_WRITES = 4,  // every write reaches the device before it returns (O_DSYNC)
    ZINQFILE_EXCLUSIVE = 8,    // exclusive use, refused while this or another process has it
    ZINQFILE_EXCLUSIVE_2 = 16, // the same as ZINQFILE_EXCLUSIVE
};

// Opens `name`. ZINQ_INVALID_ARG for a NULL name; ZINQ_NO_MEMORY; ZINQ_INIT_FAILURE when the
// lock table cannot be set up; ZINQ_NOT_PERMITTED when access is refused, when the file is in
// exclusive use here or in another process, or when its path cannot be resolved;
// ZINQ_FILE_NOT_FOUND for any other failure to open. *out is written only on success.
zinq_status _zinqFile_Open(_zinqFileHandle *out, const char *name, zinq_u32 mode) noexcept;
// Syncs and closes the file and frees the handle in every case; ends exclusive use.
// ZINQ_IO_FAILED when close fails.
zinq_status _zinqFile_Close(_zinqFileHandle file) noexcept;
// Reads `length` bytes at `offset`: ZINQ_EOF when fewer were there, ZINQ_IO_FAILED on an
// error or an offset with the sign bit set.
zinq_status _zinqFile_Read(_zinqFileHandle file, zinq_u64 offset, void *buffer,
                           size_t length) noexcept;
// Writes `length` bytes at `offset`; ZINQ_IO_FAILED unless all were written.
zinq_status _zinqFile_Write(_zinqFileHandle file, zinq_u64 offset, const void *buffer,
                            size_t length) noexcept;
zinq_status _zinqFile_Sync(_zinqFileHandle file) noexcept;
// Cuts the file, or extends it with zeros, to `length` bytes.
zinq_status _zinqFile_Truncate(_zinqFileHandle file, zinq_u64 length) noexcept;
// Puts the file of `with` in the place of `file`'s, both opened for exclusive use: renames it
// over `file`'s path, and `file` goes on as a handle of it (its old descriptor is closed; the path
// stays in this process's table and the renamed file was locked before it got the name, so
// neither this process nor another can take it in between); `with` is freed. The rename is
// durable only once the directory is synced (_zinqFile_SyncDirectory). ZINQ_INVALID_ARG for
// a NULL handle or one not in exclusive use; ZINQ_IO_FAILED when the rename fails, and then
// nothing changed.
zinq_status _zinqFile_Replace(_zinqFileHandle file, _zinqFileHandle with) noexcept;
// fsync of the directory that holds the file (opened for exclusive use), making a rename into it
// durable. ZINQ_INVALID_ARG for a NULL handle or one not in exclusive use, ZINQ_IO_FAILED.
zinq_status _zinqFile_SyncDirectory(_zinqFileHandle file) noexcept;
// The size of the named file; -1 when it cannot be examined.
zinqoff_t _zinqFile_Size(const char *name) noexcept;
// A newly allocated (free()) absolute, symbolic-link-free path of an existing file; NULL
// otherwise.
char *_zinqFile_ResolvePath(const char *name) noexcept;
// Enters (lock non-zero) or removes the handle's path in the process's table of files in
// exclusive use. ZINQ_NOT_PERMITTED when the path is already entered (or, removing, is not
// the handle's), or the table refuses.
zinq_status _zinqFile_Lock(_zinqFileHandle file, int lock) noexcept;

// What a file observer is told of: a write that returned, a sync (also the one of close), a
// truncate that returned.
enum {
    ZINQFILE_OBSERVE_WRITE = 1,    // offset, data and length of the write
    ZINQFILE_OBSERVE_SYNC = 2,     // no offset or data
    ZINQFILE_OBSERVE_TRUNCATE = 3, // offset is the new length
};
typedef void (*_zinqFileObserver)(_zinqFileHandle file, int what, zinq_u64 offset,
                                  const void *data, size_t length);
// Installs (NULL: removes) the one process-wide observer of every file's changes. It runs on
// the thread that made the change, after the change; it is meant for tests that rebuild what a
// power loss could leave of a file from the order of its writes and syncs.
void _zinqFile_SetObserver(_zinqFileObserver observer) noexcept;

ZINQ_EXTERN_C_END
