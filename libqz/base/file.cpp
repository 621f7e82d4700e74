// The file layer. A file in exclusive use is held twice: its path in this process's lock
// table, and a whole-file write lock against other processes, held by the handle's open file
// description (it ends only when the handle's descriptor closes). The table keeps a second
// handle of the same process out and refuses it before it opens a descriptor of its own.
#include "libqz/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/hash.h"
#include "libqz/base/thread.h"

namespace {

constexpr size_t kPathLimit = 4096; // including the terminating NUL
constexpr zinq_u32 kLockTableSlots = 1024;
constexpr zinq_u32 kExclusiveBits = ZINQFILE_EXCLUSIVE | ZINQFILE_EXCLUSIVE_2;
constexpr zinq_u64 kSignBit = zinq_u64{1} << 63;
// Created readable and writable by the owner only: store and ledger files hold secrets.
constexpr mode_t kCreateMode = 0600;

// The observer of file changes, or nullptr.
std::atomic<_zinqFileObserver> gObserver{nullptr};

void observe(_zinqFileHandle file, int what, zinq_u64 offset, const void *data, size_t length)
{
    if (_zinqFileObserver o = gObserver.load(std::memory_order_acquire); o != nullptr)
        o(file, what, offset, data, length);
}

// The lock table, made once by _zinqFile_FLInit_Once.
_zinqThreadOnce zinqFile_init_once = ZINQ_THREAD_ONCE_INIT;
zinq_status zinqFile_FLInit = ZINQ_NOT_INITIALIZED; // written by the once-routine only
_zinqMutex ftLock = nullptr;
// Keys: the paths of the files this process holds locked (each handle's own fileName);
// items: the handle. Guarded by ftLock.
_zinqHash fileTable = nullptr;

void _zinqFile_FLInit_Once()
{
    if (_zinqMutex_Create(&ftLock) != ZINQ_OK) {
        zinqFile_FLInit = ZINQ_NO_MEMORY;
        return;
    }
    fileTable = _zinqHash_Create(kLockTableSlots);
    if (fileTable == nullptr) {
        _zinqMutex_Destroy(ftLock);
        ftLock = nullptr;
        zinqFile_FLInit = ZINQ_NO_MEMORY;
        return;
    }
    zinqFile_FLInit = ZINQ_OK;
}

zinq_status initLockTable() noexcept
{
    if (_zinqThread_Once(&zinqFile_init_once, _zinqFile_FLInit_Once) != ZINQ_OK)
        return ZINQ_INIT_FAILURE;
    return zinqFile_FLInit;
}

// The absolute path with every symbolic link resolved, newly allocated; NULL when it is too
// long or the file does not exist. Relative names are taken from the working directory.
char *convert_path(const char *name) noexcept
{
    char joined[kPathLimit];
    const char *path = name;
    if (name[0] == '/') {
        if (strnlen(name, kPathLimit) >= kPathLimit) return nullptr;
    } else {
        char cwd[kPathLimit];
        if (getcwd(cwd, sizeof cwd) == nullptr) return nullptr;
        int length = snprintf(joined, sizeof joined, "%s/%s", cwd, name);
        if (length < 0 || static_cast<size_t>(length) >= kPathLimit) return nullptr;
        path = joined;
    }
    return realpath(path, nullptr);
}

int openRetrying(const char *name, int flags) noexcept
{
    int fd;
    do {
        fd = open(name, flags, kCreateMode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace

extern "C" zinq_status _zinqFile_Open(_zinqFileHandle *out, const char *name,
                                      zinq_u32 mode) noexcept
{
    if (name == nullptr || out == nullptr) return ZINQ_INVALID_ARG;
    auto *f = static_cast<zinqFile *>(calloc(1, sizeof(zinqFile)));
    if (f == nullptr) return ZINQ_NO_MEMORY;
    bool exclusive = (mode & kExclusiveBits) != 0;
    if (exclusive) {
        if (zinq_status s = initLockTable(); s != ZINQ_OK) {
            free(f);
            return s;
        }
    }
    int flags = ((mode & ZINQFILE_READ_ONLY) ? O_RDONLY : O_RDWR) | O_CLOEXEC;
    if (mode & ZINQFILE_CREATE) flags |= O_CREAT;
    if (mode & ZINQFILE_SYNC_WRITES) flags |= O_DSYNC;
    f->file = openRetrying(name, flags);
    if (f->file < 0) {
        int error = errno;
        free(f);
        return error == EACCES ? ZINQ_NOT_PERMITTED : ZINQ_FILE_NOT_FOUND;
    }
    if (exclusive) {
        f->fileName = convert_path(name);
        if (f->fileName == nullptr || _zinqFile_Lock(f, 1) != ZINQ_OK) {
            close(f->file);
            free(f->fileName);
            free(f);
            return ZINQ_NOT_PERMITTED;
        }
        struct flock whole;
        memset(&whole, 0, sizeof whole);
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        whole.l_start = 0;
        whole.l_len = 0; // to the end, however far the file grows
        // An open file description lock: a lock of the process would end when any descriptor
        // of the file closed, such as that of a refused second open or a plain one.
        if (fcntl(f->file, F_OFD_SETLK, &whole) != 0) {
            _zinqFile_Close(f); // also leaves the table
            return ZINQ_NOT_PERMITTED;
        }
    }
    *out = f;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqFile_Close(_zinqFileHandle file) noexcept
{
    if (file == nullptr) return ZINQ_INVALID_ARG;
    if (fsync(file->file) == 0) observe(file, ZINQFILE_OBSERVE_SYNC, 0, nullptr, 0);
    // The descriptor is released even when close reports an error, so the path leaves the
    // table either way; keeping it would hold the file against this process until exit.
    int closed = close(file->file);
    zinq_status status = ZINQ_OK;
    if (file->fileName != nullptr) {
        status = _zinqFile_Lock(file, 0);
        free(file->fileName);
    }
    free(file);
    return closed != 0 ? ZINQ_IO_FAILED : status;
}

extern "C" zinq_status _zinqFile_Read(_zinqFileHandle file, zinq_u64 offset, void *buffer,
                                      size_t length) noexcept
{
    if (file == nullptr) return ZINQ_INVALID_ARG;
    if (offset & kSignBit) return ZINQ_IO_FAILED;
    ssize_t got;
    do {
        got = pread(file->file, buffer, length, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return ZINQ_IO_FAILED;
    return static_cast<size_t>(got) < length ? ZINQ_EOF : ZINQ_OK;
}

extern "C" zinq_status _zinqFile_Write(_zinqFileHandle file, zinq_u64 offset, const void *buffer,
                                       size_t length) noexcept
{
    if (file == nullptr) return ZINQ_INVALID_ARG;
    if (offset & kSignBit) return ZINQ_IO_FAILED;
    ssize_t put;
    do {
        put = pwrite(file->file, buffer, length, static_cast<off_t>(offset));
    } while (put < 0 && errno == EINTR);
    if (put < 0 || static_cast<size_t>(put) != length) return ZINQ_IO_FAILED;
    observe(file, ZINQFILE_OBSERVE_WRITE, offset, buffer, length);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqFile_Sync(_zinqFileHandle file) noexcept
{
    if (file == nullptr) return ZINQ_INVALID_ARG;
    if (fsync(file->file) != 0) return ZINQ_IO_FAILED;
    observe(file, ZINQFILE_OBSERVE_SYNC, 0, nullptr, 0);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqFile_Truncate(_zinqFileHandle file, zinq_u64 length) noexcept
{
    if (file == nullptr) return ZINQ_INVALID_ARG;
    if (length & kSignBit) return ZINQ_IO_FAILED;
    if (ftruncate(file->file, static_cast<off_t>(length)) != 0) return ZINQ_IO_FAILED;
    observe(file, ZINQFILE_OBSERVE_TRUNCATE, length, nullptr, 0);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqFile_Replace(_zinqFileHandle file, _zinqFileHandle with) noexcept
{
    if (file == nullptr || with == nullptr || file->fileName == nullptr ||
        with->fileName == nullptr)
        return ZINQ_INVALID_ARG;
    if (rename(with->fileName, file->fileName) != 0) return ZINQ_IO_FAILED;
    // The operating-system lock held through the old descriptor is on the old file, which no
    // name leads to any more; the one on the renamed file stays with its descriptor.
    const int old = file->file;
    file->file = with->file;
    (void)_zinqFile_Lock(with, 0);
    free(with->fileName);
    free(with);
    close(old);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqFile_SyncDirectory(_zinqFileHandle file) noexcept
{
    if (file == nullptr || file->fileName == nullptr) return ZINQ_INVALID_ARG;
    // The path is absolute and resolved: its directory is everything before the last slash.
    const char *slash = strrchr(file->fileName, '/');
    if (slash == nullptr) return ZINQ_INVALID_ARG;
    const size_t length = slash == file->fileName ? 1 : static_cast<size_t>(slash - file->fileName);
    char *directory = strndup(file->fileName, length);
    if (directory == nullptr) return ZINQ_NO_MEMORY;
    const int fd = openRetrying(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    free(directory);
    if (fd < 0) return ZINQ_IO_FAILED;
    const int synced = fsync(fd);
    close(fd);
    return synced == 0 ? ZINQ_OK : ZINQ_IO_FAILED;
}

extern "C" void _zinqFile_SetObserver(_zinqFileObserver observer) noexcept
{
    gObserver.store(observer, std::memory_order_release);
}

extern "C" zinqoff_t _zinqFile_Size(const char *name) noexcept
{
    struct stat st;
    if (name == nullptr || stat(name, &st) != 0) return -1;
    return static_cast<zinqoff_t>(st.st_size);
}

extern "C" char *_zinqFile_ResolvePath(const char *name) noexcept
{
    return name != nullptr ? convert_path(name) : nullptr;
}

extern "C" zinq_status _zinqFile_Lock(_zinqFileHandle file, int lock) noexcept
{
    if (file == nullptr || file->fileName == nullptr) return ZINQ_INVALID_ARG;
    if (zinq_status s = initLockTable(); s != ZINQ_OK) return s;
    const char *path = file->fileName;
    auto length = static_cast<zinq_u32>(strlen(path));
    zinq::MutexLock guard(ftLock);
    void *holder = _zinqHash_Get(fileTable, path, length, 0);
    if (lock) {
        if (holder != nullptr) return ZINQ_NOT_PERMITTED;
        return _zinqHash_Set(fileTable, path, length, 0, ZINQ_FALSE, file) ? ZINQ_OK
                                                                           : ZINQ_NOT_PERMITTED;
    }
    // Only the handle that entered a path takes it out.
    if (holder != file) return ZINQ_NOT_PERMITTED;
    return _zinqHash_Set(fileTable, path, length, 0, ZINQ_FALSE, nullptr) ? ZINQ_OK
                                                                          : ZINQ_NOT_PERMITTED;
}
