// The stream socket object and the send vector.
#include "libqz/link/tcpsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "libqz/base/clock.h"
#include "libqz/base/log.h"
#include "libqz/runtime/open.h"
#include "libqz/link/sockplugin.h"
#include "libqz/base/socket.h"
#include "libqz/base/strings.h"
#include "zinq/events.h"

namespace {

constexpr zinq_u32 kMaxWriteBytes = 131072;  // one OS write
constexpr zinq_u32 kMaxWriteEntries = 1024;  // one gathered write
// The kernel lowers this silently to its own limit, so the real queue may be shorter.
constexpr int kListenBacklog = 511;
constexpr int kLargeBufferSize = 131072;
// Serves both as the timer period and, cast to an integer, as the divisor in SnapStats. It must
// stay a whole number of at least 1: a value of 0.5 would become a division by zero.
constexpr zinq_f64 kSnapInterval = 10.0;     // seconds between rate snapshots
constexpr const char *kDefaultIpcDir = "/tmp/quillix";

// The progress and error lines of the socket layer; written only while connection debugging
// is on.
__attribute__((format(printf, 1, 2))) void tcpError(const char *format, ...) noexcept
{
    // Tested before any formatting, so a silent run pays one relaxed load per line. The arguments
    // are still evaluated by the caller, so they should have no effect that other code relies on.
    if ((__libzinqGlobal__.debug.load(std::memory_order_relaxed) & ZINQ_DEBUG_CONNECTIONS) == 0)
        return;
    va_list args;
    va_start(args, format);
    _zinq_vderror(nullptr, format, args);
    va_end(args);
}

const char *kindOf(const _zinqTcpSocketRec *s) noexcept
{
    return s->isLocal ? "local" : "tcp";
}

// The four decimal octets and the host-order port of an address in network order.
struct Dotted {
    int a, b, c, d, port;
};
Dotted dotted(zinq_ipaddr32 address, zinq_ipport16 port) noexcept
{
    const auto *o = reinterpret_cast<const zinq_u8 *>(&address);
    return {o[0], o[1], o[2], o[3], ntohs(port)};
}

struct ErrnoMapping {
    int osError;
    _zinqTcpSocketError error;
};
// Every errno not listed is FAIL. ENETDOWN is a bad descriptor too, not a failure.
constexpr ErrnoMapping kErrnoMap[] = {
    {EBADF, ZINQTCPSOCKET_BADFD},         {EAGAIN, ZINQTCPSOCKET_WOULDBLOCK},
    {ENOMEM, ZINQTCPSOCKET_NOMEMORY},     {EMFILE, ZINQTCPSOCKET_FDLIMIT},
    {ENOSR, ZINQTCPSOCKET_NOMEMORY},      {ENETDOWN, ZINQTCPSOCKET_BADFD},
    {ENOBUFS, ZINQTCPSOCKET_NOMEMORY},    {ECONNREFUSED, ZINQTCPSOCKET_CONNREFUSED},
    {EINPROGRESS, ZINQTCPSOCKET_WOULDBLOCK},
};
// Strictly rising values also rule out an errno listed twice, of which the look-up in MapError
// would only ever find the first.
constexpr bool sortedByErrno()
{
    for (size_t i = 1; i < std::size(kErrnoMap); ++i)
        if (kErrnoMap[i - 1].osError >= kErrnoMap[i].osError) return false;
    return true;
}
static_assert(sortedByErrno());

// Status of each socket-layer result, indexed by the result; anything beyond is an OS error.
constexpr zinq_status kStatusOfError[] = {
    ZINQ_OK,           // OK
    ZINQ_INVALID_ARG,  // INVALID
    ZINQ_IO_FAILED,    // WOULDBLOCK
    ZINQ_IO_FAILED,    // NOTCONNECTED
    ZINQ_IO_FAILED,    // FAIL
    ZINQ_NO_MEMORY,    // NOMEMORY
    ZINQ_SOCKET_LIMIT, // FDLIMIT
    ZINQ_IO_FAILED,    // BADFD
};
// Ties the table's length to the enumeration: a row added or lost here, or a result inserted
// before BADFD, stops the build instead of shifting the statuses.
static_assert(std::size(kStatusOfError) == ZINQTCPSOCKET_BADFD + 1);

// Releases a lock the caller holds for the life of the scope (the readiness callbacks and the
// OS transfers run without it).
class Unlocked {
public:
    // Gives up one level of the recursive lock. Other threads get in only if the caller holds it
    // exactly once, which is why the dispatch path must not be entered with extra levels held.
    explicit Unlocked(__zinqMutexRec &m) noexcept : m_(m) { _zinqMutex_Unlock(&m_); }
    // After this the socket may have changed in every field, closed included, so code following
    // the scope must read again what it needs.
    ~Unlocked() { _zinqMutex_Lock(&m_); }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

private:
    __zinqMutexRec &m_;
};

// Looked up at each call, so a change of the environment takes effect at once. The pointer belongs
// to the environment or is a literal, and is not to be freed.
const char *ipcDir() noexcept
{
    const char *dir = getenv("ZINQ_IPC_DIR");
    return dir != nullptr ? dir : kDefaultIpcDir;
}

static_assert(ZINQTCPSOCKET_LOCAL_PATH_SIZE == sizeof(((struct sockaddr_un *)nullptr)->sun_path));

// A local address for `path`. False when the path and its NUL do not fit the address: a cut
// path would name another file.
bool localAddress(const char *path, struct sockaddr_un *sa) noexcept
{
    // The comparison is `>=` because the NUL needs a byte too: with a 108-byte sun_path a path of
    // 107 characters fits and one of 108 is refused.
    if (strlen(path) >= sizeof sa->sun_path) return false;
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    // The extra byte carries the NUL along.
    memcpy(sa->sun_path, path, strlen(path) + 1);
    return true;
}

// The user the daemons run as once they have given up root.
constexpr uid_t kDaemonUser = 65534;

// Whoever owns the directory of local sockets may delete and replace every socket in it,
// sticky bit or not. A directory is used only when root, the daemons' user or this process's
// own user owns it; anything else (a directory another user made first) is refused with a line
// naming it and its owner. `st` describes the opened directory.
bool trustedOwner(const char *dir, const struct stat &st) noexcept
{
    if (st.st_uid == 0 || st.st_uid == kDaemonUser || st.st_uid == geteuid()) return true;
    _zinq_derror("refusing the local socket directory %s: it belongs to user %u, not to root, "
                 "the daemons' user (%u) or this process's user (%u).",
                 dir, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(kDaemonUser),
                 static_cast<unsigned>(geteuid()));
    return false;
}

// Opens an existing directory of local sockets and checks what it is and who owns it: the
// link itself is looked at first (lstat), then the directory opened without following a link
// (fstat), so that what is checked is what was opened and what the look-up found. The open
// descriptor, or -1 with the errno in `*error` (EPERM for an untrusted owner).
int openIpcDir(const char *dir, int *error) noexcept
{
    struct stat named;
    // The comma expression stores the errno first and then returns -1; the same form is used for
    // the other early failures.
    if (lstat(dir, &named) != 0) return *error = errno, -1;
    if (S_ISLNK(named.st_mode)) return *error = ELOOP, -1;
    if (!S_ISDIR(named.st_mode)) return *error = ENOTDIR, -1;
    // O_NOFOLLOW makes the open fail if the last component was replaced by a link after the lstat.
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return *error = errno, -1;
    struct stat opened;
    if (fstat(fd, &opened) != 0) {
        *error = errno;
        // The errno is stored before this close, which could overwrite it.
        close(fd);
        return -1;
    }
    // Device and inode together name one file. If they differ, the name was given to another
    // directory between the two look-ups, and EAGAIN reports that the answer was not stable.
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        close(fd);
        return *error = EAGAIN, -1;
    }
    if (!trustedOwner(dir, opened)) {
        close(fd);
        return *error = EPERM, -1;
    }
    return fd;
}

// The directory of local sockets, shared by every daemon and client on the host whatever its
// user: made like /tmp (01777), so that anyone may add a socket and only its owner may remove
// it. The modes are set explicitly: the process umask is left alone, other threads may be
// creating files meanwhile. A symbolic link in the directory's place is refused (it could
// point anywhere), and so is a directory of an untrusted owner; a directory of ours that
// others may write without the sticky bit gets it.
// 0, or the errno of the failure.
int prepareIpcDir(const char *dir) noexcept
{
    constexpr mode_t kShared = S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;
    // Made with access for the owner alone and opened up only after the checks below. EEXIST is
    // the usual case, not a failure. A missing parent directory is one, since mkdir makes a single
    // level.
    bool made = mkdir(dir, S_IRWXU) == 0;
    if (!made && errno != EEXIST) return errno;
    int error = 0;
    const int fd = openIpcDir(dir, &error);
    if (fd < 0) return error;
    struct stat st;
    // A second look at the descriptor, because openIpcDir returns only the number. The owner and
    // mode decide below whether the mode has to change.
    if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (made) {
        // Changed through the descriptor, so the mode lands on the directory that was checked
        // whatever the name refers to by now. Unlike mkdir, fchmod is not cut by the umask.
        if (fchmod(fd, kShared) != 0) error = errno;
    } else if (st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
               (st.st_mode & S_ISVTX) == 0) {
        // The other mode bits are kept: 0777 becomes 01777 and 0775 becomes 01775. A directory of
        // mode 0755 does not get here, as only its owner can add or remove entries.
        if (fchmod(fd, (st.st_mode & 07777) | S_ISVTX) != 0) error = errno;
    }
    close(fd);
    return error;
}

// Whether the directory part of a local socket path ("." for a bare name) may be used.
bool folderUsable(const char *path) noexcept
{
    // The default serves a bare name. "/ipc.7" gives "/", and "/tmp/q/ipc.7" gives "/tmp/q". The
    // root needs its own branch because cutting at the slash would leave an empty string.
    char folder[PATH_MAX] = ".";
    if (const char *slash = strrchr(path, '/'); slash == path) {
        strcpy(folder, "/");
    } else if (slash != nullptr) {
        const size_t n = std::min(static_cast<size_t>(slash - path), sizeof folder - 1);
        memcpy(folder, path, n);
        folder[n] = '\0';
    }
    return _zinqTcpSocket_LocalDirUsable(folder) != ZINQ_FALSE;
}

// Address and port are already in network order and are stored as they come. Port 0 lets the
// kernel choose one at bind.
struct sockaddr_in inetAddress(zinq_ipaddr32 address, zinq_ipport16 port) noexcept
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = port;
    return sa;
}

// The port is in network order, as the socket record keeps it. A failed query and a socket without
// a port both give 0.
zinq_ipport16 localPortOf(int fd) noexcept
{
    struct sockaddr_in sa;
    socklen_t length = sizeof sa;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &length) != 0) return 0;
    return sa.sin_port;
}

// Records the OS error and answers its mapping. Lock held.
_zinqTcpSocketError osFailure(_zinqTcpSocketRec *s, int osError) noexcept
{
    // The value is passed in rather than read from errno here, so a caller can save it before
    // calls that might change it.
    s->lastOsError = osError;
    return _zinqTcpSocket_MapError(osError);
}

// Best effort: no result is reported, and a socket whose buffers could not be enlarged still
// works.
void setLargeBuffer(int fd, int option) noexcept
{
    int current = 0;
    socklen_t length = sizeof current;
    if (getsockopt(fd, SOL_SOCKET, option, &current, &length) != 0) {
        int size = kLargeBufferSize;
        setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
        return;
    }
    // A buffer that is already large enough is left alone, so the call never shrinks one.
    if (current >= kLargeBufferSize) return;
    int size = kLargeBufferSize;
    // Halves the request until the OS takes it or it would bring no gain. With a current size of
    // 40000 it tries 131072 and 65536, then stops at 32768.
    while (setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) != 0) {
        size /= 2;
        if (size <= current) break;
    }
}

// Sends one OS write of at most 131072 bytes (EINTR retried). Without the lock.
_zinqTcpSocketError plainSend(int fd, const void *bytes, zinq_u32 length, zinq_u32 *sent,
                              int *osError) noexcept
{
    ssize_t n;
    do {
        // A longer request is sent in part: of 300000 bytes at most 131072 go, and the caller sees
        // that in `sent`. MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a
        // SIGPIPE that could end the process.
        n = send(fd, bytes, std::min(length, kMaxWriteBytes), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        *osError = errno;
        return _zinqTcpSocket_MapError(*osError);
    }
    *sent = static_cast<zinq_u32>(n);
    return ZINQTCPSOCKET_OK;
}

// One read; 0 bytes for a non-zero request is the end of the stream.
_zinqTcpSocketError plainRecv(int fd, void *buffer, zinq_u32 length, zinq_u32 *received,
                              int *osError) noexcept
{
    ssize_t n;
    do {
        n = recv(fd, buffer, length, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        *osError = errno;
        return _zinqTcpSocket_MapError(*osError);
    }
    // The end of the stream leaves `*osError` untouched, as there is no errno to report. A request
    // for 0 bytes also reads 0, and must not be taken for the end.
    if (n == 0 && length != 0) return ZINQTCPSOCKET_NOTCONNECTED;
    *received = static_cast<zinq_u32>(n);
    return ZINQTCPSOCKET_OK;
}

// Waits, lock held once, while the socket is PENDING; the caller's blocking mode allows it.
void waitWhilePending(_zinqTcpSocketRec *s, zinq_f64 timeout) noexcept
{
    // Tells ConnectionComplete and Close that somebody is waiting; without waiters they skip the
    // broadcast.
    ++s->wakeupRefs;
    // A negative timeout waits without limit. The loop tests the status again after each wake-up,
    // as a condition may wake without cause.
    if (timeout < 0) {
        while (s->status == ZINQTCPSOCKET_PENDING) _zinqCondition_Wait(&s->wakeup, &s->lock);
    } else {
        zinq_f64 now = 0;
        _zinq_GetCurrentTimeAsDouble(&now);
        const zinq_f64 deadline = now + timeout;
        // The deadline is fixed once and the rest computed afresh for each wait, so early wake-ups
        // do not lengthen the total. A timeout of 0 does not wait at all.
        while (s->status == ZINQTCPSOCKET_PENDING && now < deadline) {
            _zinqCondition_TimedWait(&s->wakeup, &s->lock, deadline - now);
            _zinq_GetCurrentTimeAsDouble(&now);
        }
    }
    --s->wakeupRefs;
}

// The status rule of every transfer. Lock held once.
_zinqTcpSocketError usableForTransfer(_zinqTcpSocketRec *s) noexcept
{
    if (s->status == ZINQTCPSOCKET_PENDING) {
        // A non-blocking caller is told to come back later; in the other modes the call waits for
        // the connection however long it takes.
        if (s->blockingMode == ZINQTCPSOCKET_NONBLOCKING) return ZINQTCPSOCKET_WOULDBLOCK;
        waitWhilePending(s, -1);
    }
    // Tested anew after the wait, which may have ended in a failed connection or a closed socket.
    return s->status == ZINQTCPSOCKET_CONNECTED ? ZINQTCPSOCKET_OK : ZINQTCPSOCKET_NOTCONNECTED;
}

// Makes the read-ahead buffer hold at least `wanted` bytes of room. Lock held.
bool growReadAhead(_zinqTcpSocketRec *s, zinq_u32 wanted) noexcept
{
    // The buffer only grows here, and a smaller wish changes nothing. realloc keeps the bytes
    // already buffered and, if it fails, leaves the old buffer valid, so the fields are written
    // only after it succeeds.
    if (s->readAheadBufferSize >= wanted) return true;
    auto *grown = static_cast<zinq_u8 *>(realloc(s->readAheadBuffer, wanted));
    if (grown == nullptr) return false;
    s->readAheadBuffer = grown;
    s->readAheadBufferSize = wanted;
    return true;
}

// Drops unread bytes too. Setting pointer and sizes to zero lets growReadAhead start afresh, as
// realloc of a null pointer allocates.
void freeReadAhead(_zinqTcpSocketRec *s) noexcept
{
    free(s->readAheadBuffer);
    s->readAheadBuffer = nullptr;
    s->readAheadBufferSize = 0;
    s->readAheadBufferBytes = 0;
}

// Fills the read-ahead buffer towards `wanted` bytes with one read (the plug-in's recv hook,
// called with the lock held, or recv). *count is the smaller of `wanted` and what is buffered.
// Would-block counts as success. Lock held.
_zinqTcpSocketError bufferedRecv(_zinqTcpSocketRec *s, zinq_u32 wanted, zinq_u32 *count) noexcept
{
    if (!growReadAhead(s, wanted)) return ZINQTCPSOCKET_NOMEMORY;
    // With 60 bytes buffered and 100 wanted, one read asks for 40; if 25 arrive, 85 are buffered
    // and the count is 85. With 120 buffered nothing is read and the count is 100.
    if (s->readAheadBufferBytes < wanted) {
        zinq_u8 *tail = s->readAheadBuffer + s->readAheadBufferBytes;
        const zinq_u32 missing = wanted - s->readAheadBufferBytes;
        zinq_u32 got = 0;
        int osError = 0;
        _zinqTcpSocketError e =
            s->guilding.recvHook != nullptr
                ? s->guilding.recvHook(s, tail, missing, &got)
                : plainRecv(s->socket, tail, missing, &got, &osError);
        // Set only by the OS read. A failing recv hook leaves the last OS error as it was.
        if (osError != 0) s->lastOsError = osError;
        if (e == ZINQTCPSOCKET_OK) {
            s->readAheadBufferBytes += got;
        } else if (e != ZINQTCPSOCKET_WOULDBLOCK) {
            // The bytes buffered earlier stay where they are, so a later Recv can still take them.
            return e;
        }
    }
    *count = std::min(wanted, s->readAheadBufferBytes);
    return ZINQTCPSOCKET_OK;
}

// Takes up to `length` read-ahead bytes into `buffer`. Lock held.
zinq_u32 takeReadAhead(_zinqTcpSocketRec *s, void *buffer, zinq_u32 length) noexcept
{
    // Bytes leave at the front and new ones are added at the back, which keeps the order of the
    // stream.
    const zinq_u32 n = std::min(length, s->readAheadBufferBytes);
    if (n == 0) return 0;
    memcpy(buffer, s->readAheadBuffer, n);
    s->readAheadBufferBytes -= n;
    if (s->readAheadBufferBytes != 0) {
        // The two ranges can overlap, so memcpy would not do.
        memmove(s->readAheadBuffer, s->readAheadBuffer + n, s->readAheadBufferBytes);
    } else if (s->readThreshold == 0) {
        // Without a threshold the buffer exists only because of a Peek or an earlier threshold, so
        // it goes when empty. With a threshold the next dispatch fills it again.
        freeReadAhead(s);
    }
    return n;
}

// Gives back the reference that DestroyIO took; this may be the last one, in which case the record
// is freed here.
void destroyIoComplete(zinqEvent, void *closure) noexcept
{
    __zinqTcpSocket_Release(static_cast<_zinqTcpSocket>(closure));
}

// The rate timer holds a reference that its destroy completion gives back.
void snapTimerDestroyed(zinqEvent, void *closure) noexcept
{
    __zinqTcpSocket_Release(static_cast<_zinqTcpSocket>(closure));
}

// Runs a completion `times` times without the lock.
void runCompletion(_zinqTcpSocketRec *s, _zinqTcpSocketEventCB completion, void *closure,
                   zinq_u32 times) noexcept
{
    if (completion == nullptr) return;
    // A completion may call back into the socket or wait for another thread that needs it, so it
    // must not run under the lock.
    Unlocked unlocked(s->lock);
    for (zinq_u32 i = 0; i < times; ++i) completion(s, closure);
}

// Connection test, installed as read and write preempt while a connect is in progress. Lock
// held. The outcome of the connect is the socket's pending error; a descriptor without one
// that has no peer either (a local connect that was refused for a full backlog) failed too.
void connectTest(void *socket) noexcept
{
    auto *s = static_cast<_zinqTcpSocket>(socket);
    // The preempts go first, so that a connect hook called below can install its own without
    // losing them again. The socket is normally still PENDING, which makes both calls destroy
    // their events even if readiness callbacks are set.
    __zinqTcpSocket_ClearReadEventPreempt(s);
    __zinqTcpSocket_ClearWriteEventPreempt(s);
    __zinqTcpSocket_DestroyIO(s, &s->exceptionEvent);
    // Something else has settled the connection already, and completing it twice would run the
    // callbacks again.
    if (s->status != ZINQTCPSOCKET_PENDING) return;

    int osError = 0;
    socklen_t length = sizeof osError;
    // Reading SO_ERROR also clears it, so this one call must both fetch the outcome and keep it.
    if (getsockopt(s->socket, SOL_SOCKET, SO_ERROR, &osError, &length) != 0) osError = errno;
    if (osError == 0) {
        struct sockaddr_storage peer;
        socklen_t peerLength = sizeof peer;
        if (getpeername(s->socket, reinterpret_cast<struct sockaddr *>(&peer), &peerLength) != 0)
            osError = errno;
    }
    if (osError != 0 && _zinqTcpSocket_MapError(osError) != ZINQTCPSOCKET_WOULDBLOCK) {
        // Recorded before the completion, so a callback that asks for the reason finds it.
        s->lastOsError = osError;
        __zinqTcpSocket_ConnectionComplete(s, ZINQ_FALSE);
        return;
    }
    if (s->guilding.connectHook != nullptr) {
        _zinqTcpSocketError e = s->guilding.connectHook(s);
        // The socket stays PENDING, and the plug-in's own preempt callback later calls
        // ConnectionComplete.
        if (e == ZINQTCPSOCKET_WOULDBLOCK) return; // the plug-in completes it
        __zinqTcpSocket_ConnectionComplete(s, e == ZINQTCPSOCKET_OK ? ZINQ_TRUE : ZINQ_FALSE);
        return;
    }
    __zinqTcpSocket_ConnectionComplete(s, ZINQ_TRUE);
}

// After connect() answered: the shared end of both connect operations. Lock held.
_zinqTcpSocketError finishConnect(_zinqTcpSocketRec *s, int rc, int osError,
                                  zinq_ipaddr32 address, zinq_ipport16 port) noexcept
{
    // TCP answers EINPROGRESS and a local socket with a full backlog EAGAIN; both map to
    // WOULDBLOCK and wait in connectTest. A hard error returns at once and leaves the status as it
    // was.
    if (rc != 0) {
        _zinqTcpSocketError e = _zinqTcpSocket_MapError(osError);
        if (e != ZINQTCPSOCKET_WOULDBLOCK) return e;
        s->status = ZINQTCPSOCKET_PENDING;
        s->connectAddress = address;
        s->connectPort = port;
        // Whichever event comes first runs connectTest, which removes the other two. The exception
        // event uses the read dispatch and so reaches the read preempt.
        if (__zinqTcpSocket_SetReadEventPreempt(s, connectTest) != ZINQ_OK ||
            __zinqTcpSocket_SetWriteEventPreempt(s, connectTest) != ZINQ_OK ||
            __zinqTcpSocket_CreateIO(s, ZINQ_IO_EXCEPTION) != ZINQ_OK) {
            // Nobody would ever learn the outcome: the connect fails now.
            __zinqTcpSocket_ClearReadEventPreempt(s);
            __zinqTcpSocket_ClearWriteEventPreempt(s);
            __zinqTcpSocket_DestroyIO(s, &s->exceptionEvent);
            // Must follow the clears: they drop their events regardless of readiness callbacks
            // only while the status is PENDING.
            s->status = ZINQTCPSOCKET_DISCONNECTED;
            return ZINQTCPSOCKET_FAIL;
        }
        return ZINQTCPSOCKET_WOULDBLOCK;
    }
    // Reached when connect() succeeded at once, as is common for local sockets. The hook then runs
    // inside the caller's connect call, not from an event.
    _zinqTcpSocketError e =
        s->guilding.connectHook != nullptr ? s->guilding.connectHook(s) : ZINQTCPSOCKET_OK;
    if (e == ZINQTCPSOCKET_OK || e == ZINQTCPSOCKET_WOULDBLOCK) {
        s->connectAddress = address;
        s->connectPort = port;
        s->status = e == ZINQTCPSOCKET_OK ? ZINQTCPSOCKET_CONNECTED : ZINQTCPSOCKET_PENDING;
        return e;
    }
    // The descriptor stays open in this state; Close is still needed to give it up.
    s->status = ZINQTCPSOCKET_DISCONNECTED;
    return e;
}

_zinqTcpSocketError createSocket(_zinqTcpSocket *out, _zinqTcpSocketType type,
                                 zinq_u32 guildingType, zinqQueue queue,
                                 zinq_bool isLocal) noexcept
{
    if (out == nullptr) return ZINQTCPSOCKET_INVALID;
    // The type is looked up before anything is allocated, so an unregistered one costs nothing.
    // The copy on the stack is what the socket keeps.
    _zinqTcpSocketGuildingRec guilding;
    if (!_zinqTcpSocket_GetRegisteredGuilding(guildingType, &guilding))
        return ZINQTCPSOCKET_INVALID;
    // The zeros matter: the status is not set below, and Open accepts only a CLOSED socket. No
    // callbacks, events or shunt are the starting state as well.
    auto *s = static_cast<_zinqTcpSocket>(calloc(1, sizeof(_zinqTcpSocketRec)));
    if (s == nullptr) return ZINQTCPSOCKET_NOMEMORY;
    if (_zinqMutex_CreateInBuffer(&s->lock, sizeof s->lock) != ZINQ_OK) {
        free(s);
        return ZINQTCPSOCKET_NOMEMORY;
    }
    _zinqCondition_CreateInBuffer(&s->wakeup, sizeof s->wakeup);
    s->refCount = 1;
    s->socket = -1;
    s->type = type;
    s->guilding = guilding;
    s->eventQueue = queue;
    s->isLocal = isLocal ? ZINQ_TRUE : ZINQ_FALSE;
    if (_zinqTcpSocketError e = _zinqTcpSocket_Open(s); e != ZINQTCPSOCKET_OK) {
        // The only reference is dropped, which frees lock, condition and record. `*out` is not
        // written on failure.
        __zinqTcpSocket_Release(s);
        return e;
    }
    *out = s;
    return ZINQTCPSOCKET_OK;
}

// The IO event of each condition: where the socket keeps its id and which dispatch it runs.
struct IoSlot {
    // Member pointers let CreateIO treat the three events alike. An exception runs the read
    // dispatch, since a reader is the one that finds a failure by reading.
    zinq_u32 condition;
    zinqEvent _zinqTcpSocketRec::*field;
    zinqEventCallback dispatch;
};
constexpr IoSlot kIoSlots[] = {
    {ZINQ_IO_READ, &_zinqTcpSocketRec::readEvent, __zinqTcpSocket_ReadEvent},
    {ZINQ_IO_WRITE, &_zinqTcpSocketRec::writeEvent, __zinqTcpSocket_WriteEvent},
    {ZINQ_IO_EXCEPTION, &_zinqTcpSocketRec::exceptionEvent, __zinqTcpSocket_ReadEvent},
};

// The callback fields of one direction, so that reads and writes share their dispatch and
// clear steps.
struct CallbackSlot {
    // `running` counts calls of the callback in progress, and `completeCount` the completions
    // still owed to clears made during them.
    _zinqTcpSocketEventCB _zinqTcpSocketRec::*callback;
    void *_zinqTcpSocketRec::*callbackArg;
    zinq_u32 _zinqTcpSocketRec::*running;
    _zinqTcpSocketEventCB _zinqTcpSocketRec::*complete;
    void *_zinqTcpSocketRec::*completeArg;
    zinq_u32 _zinqTcpSocketRec::*completeCount;
};
constexpr CallbackSlot kReadCallback = {
    &_zinqTcpSocketRec::readCallback, &_zinqTcpSocketRec::readCallbackArg,
    &_zinqTcpSocketRec::readCallbackCount, &_zinqTcpSocketRec::readComplete,
    &_zinqTcpSocketRec::readCompleteArg, &_zinqTcpSocketRec::readCompleteCount,
};
constexpr CallbackSlot kWriteCallback = {
    &_zinqTcpSocketRec::writeCallback, &_zinqTcpSocketRec::writeCallbackArg,
    &_zinqTcpSocketRec::writeCallbackCount, &_zinqTcpSocketRec::writeComplete,
    &_zinqTcpSocketRec::writeCompleteArg, &_zinqTcpSocketRec::writeCompleteCount,
};

// Lock held; released around the callback and the completions. Runs the slot's callback, then
// the completions of the clears made meanwhile once no call of it runs any more.
void runCallback(_zinqTcpSocketRec *s, const CallbackSlot &slot) noexcept
{
    // Both are copied while the lock is held, because the callback may be cleared or replaced once
    // it is released, even by itself.
    _zinqTcpSocketEventCB callback = s->*slot.callback;
    void *closure = s->*slot.callbackArg;
    ++(s->*slot.running);
    {
        Unlocked unlocked(s->lock);
        callback(s, closure);
    }
    // The count can be above 1 when the callback runs on several threads or is entered again from
    // within. Only the call that brings it to 0 may run the completions, since they promise that
    // no call is left.
    if (--(s->*slot.running) == 0 && s->*slot.complete != nullptr) {
        _zinqTcpSocketEventCB completion = s->*slot.complete;
        void *arg = s->*slot.completeArg;
        const zinq_u32 times = s->*slot.completeCount;
        // Emptied before the completions run. They run without the lock, and a clear made
        // meanwhile must find the fields free for its own completion.
        s->*slot.complete = nullptr;
        s->*slot.completeArg = nullptr;
        s->*slot.completeCount = 0;
        runCompletion(s, completion, arg, times);
    }
}

// Lock held. Removes the slot's callback and gives its closure; ZINQ_INVALID_EVENT when none
// is set.
zinq_status takeCallback(_zinqTcpSocketRec *s, const CallbackSlot &slot, void **closure) noexcept
{
    // The closure is handed back because the completion receives the same one as the callback did.
    if (s->*slot.callback == nullptr) return ZINQ_INVALID_EVENT;
    *closure = s->*slot.callbackArg;
    s->*slot.callback = nullptr;
    s->*slot.callbackArg = nullptr;
    return ZINQ_OK;
}

// Lock held. The completion of a clear runs at once when no call of the cleared callback is
// running, else when the last one returns. Each clear's completion runs: a user that set and
// cleared its callback twice while the first call still ran waits for two.
void completeClear(_zinqTcpSocketRec *s, const CallbackSlot &slot,
                   _zinqTcpSocketEventCB completion, void *closure) noexcept
{
    if (completion == nullptr) return;
    // A callback that clears itself finds a count of at least 1 and gets its completion after it
    // has returned, not in the middle of its own call.
    if (s->*slot.running == 0) {
        runCompletion(s, completion, closure, 1);
        return;
    }
    s->*slot.complete = completion;
    s->*slot.completeArg = closure;
    ++(s->*slot.completeCount);
}

// Sockets that take readiness callbacks: a listener only for reads (its connections).
bool takesCallbacks(const _zinqTcpSocketRec *s, bool read) noexcept
{
    // DISCONNECTED is allowed so that an owner can still be told of a failure. A socket that is
    // only open, or closed, has nothing to report, and a closed one has no descriptor to watch.
    return s->status == ZINQTCPSOCKET_PENDING || s->status == ZINQTCPSOCKET_CONNECTED ||
           s->status == ZINQTCPSOCKET_DISCONNECTED ||
           (read && s->status == ZINQTCPSOCKET_LISTENING);
}

bool needsReadEvent(const _zinqTcpSocketRec *s) noexcept
{
    // A shunt moves the need: under SHUNT_RW a write callback needs the read event, and a read
    // callback alone does not count.
    return (s->readCallback != nullptr && s->shunt == ZINQTCPSOCKET_SHUNT_NONE) ||
           (s->writeCallback != nullptr && s->shunt == ZINQTCPSOCKET_SHUNT_RW);
}

bool needsWriteEvent(const _zinqTcpSocketRec *s) noexcept
{
    // Same rule for the other direction: under SHUNT_WR it is the read callback that needs
    // writability.
    return (s->writeCallback != nullptr && s->shunt == ZINQTCPSOCKET_SHUNT_NONE) ||
           (s->readCallback != nullptr && s->shunt == ZINQTCPSOCKET_SHUNT_WR);
}

} // namespace

// Errors and statuses.

extern "C" _zinqTcpSocketError _zinqTcpSocket_MapError(int osError) noexcept
{
    for (const auto &m : kErrnoMap)
        if (m.osError == osError) return m.error;
    return ZINQTCPSOCKET_FAIL;
}

extern "C" zinq_status _zinqTcpSocket_MapStatus(_zinqTcpSocketError error) noexcept
{
    // The cast turns a negative value into a very large index, so one comparison covers both ends
    // of the range.
    const auto index = static_cast<size_t>(error);
    return index < std::size(kStatusOfError) ? kStatusOfError[index] : ZINQ_OS_ERROR;
}

// Creation, opening and closing.

extern "C" _zinqTcpSocketError _zinqTcpSocket_CreateConnect(_zinqTcpSocket *out,
                                                            zinq_u32 guildingType,
                                                            zinqQueue queue,
                                                            zinq_bool isLocal) noexcept
{
    // The type given here decides what the socket may do later: only CONNECT sockets pass the
    // checks of the connect calls, and only LISTEN sockets those of Listen.
    return createSocket(out, ZINQTCPSOCKET_CONNECT, guildingType, queue, isLocal);
}

extern "C" _zinqTcpSocketError _zinqTcpSocket_CreateListen(_zinqTcpSocket *out,
                                                           zinq_u32 guildingType,
                                                           zinqQueue queue,
                                                           zinq_bool isLocal) noexcept
{
    return createSocket(out, ZINQTCPSOCKET_LISTEN, guildingType, queue, isLocal);
}

extern "C" _zinqTcpSocketError _zinqTcpSocket_Open(_zinqTcpSocket s) noexcept
{
    if (s == nullptr) return ZINQTCPSOCKET_INVALID;
    zinq::MutexLock lock(s->lock);
    // A socket that was closed may be opened again; any other state still owns a descriptor, which
    // would be lost.
    if (s->status != ZINQTCPSOCKET_CLOSED) return ZINQTCPSOCKET_INVALID;
    // SOCK_CLOEXEC is set in the same call, so no other thread can start a program between the
    // creation and the flag.
    const int fd = socket(s->isLocal ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        _zinqTcpSocketError e = osFailure(s, errno);
        tcpError("failed to open %s socket %x: %d.", kindOf(s),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(s)), e);
        return e;
    }
    if (!s->isLocal) {
        int one = 1;
        // Lets a listener bind its port again while connections of an earlier one are still in
        // TIME_WAIT. Failure is ignored, as the socket works without it.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Small messages go out at once instead of waiting for the acknowledgement of earlier
        // ones.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Set before SetLargeBuffers, which takes the recursive lock a second time and refuses a
    // negative descriptor.
    s->socket = fd;
    s->status = ZINQTCPSOCKET_OPEN;
    s->blockingMode = ZINQTCPSOCKET_NONBLOCKING;
    _zinqSocket_SetBlockingMode(fd, ZINQ_FALSE);
    _zinqTcpSocket_SetLargeBuffers(s);
    if (s->isLocal)
        tcpError("Created local socket %p:%d.", static_cast<void *>(s), fd);
    else
        tcpError("Created tcp socket %p:%d.", static_cast<void *>(s), fd);
    return ZINQTCPSOCKET_OK;
}

extern "C" _zinqTcpSocketError _zinqTcpSocket_Close(_zinqTcpSocket s) noexcept
{
    if (s == nullptr) return ZINQTCPSOCKET_INVALID;
    zinq::MutexLock lock(s->lock);
    // Closing twice is harmless, which lets Destroy follow an explicit Close.
    if (s->status == ZINQTCPSOCKET_CLOSED) return ZINQTCPSOCKET_OK;
    // The waiters need the lock before they can test the status, and by the time this call
    // releases it the status is CLOSED.
    if (s->wakeupRefs > 0) _zinqCondition_Broadcast(&s->wakeup);
    // The hook runs while the descriptor is open and the callbacks are set, so a plug-in can still
    // send its last bytes.
    if (s->guilding.disconnectHook != nullptr) s->guilding.disconnectHook(s);
    s->readPreemptCallback = nullptr;
    s->writePreemptCallback = nullptr;
    s->readCallback = nullptr;
    s->writeCallback = nullptr;
    // The events go before the descriptor is closed, because its number may be given to another
    // file at once. A call already on its way finds its event id gone and returns.
    __zinqTcpSocket_DestroyIO(s, &s->readEvent);
    __zinqTcpSocket_DestroyIO(s, &s->writeEvent);
    __zinqTcpSocket_DestroyIO(s, &s->exceptionEvent);
    if (s->snapTimer != 0) {
        const zinqEvent timer = s->snapTimer;
        s->snapTimer = 0;
        // The timer's reference comes back exactly once: through the completion if the destruction
        // is accepted, otherwise here. The caller must hold a reference of its own, since the lock
        // is still in use.
        if (zinqEvent_DestroyEx(timer, snapTimerDestroyed) != ZINQ_OK) __zinqTcpSocket_Release(s);
    }
    tcpError("closing %s socket %p:%d.", kindOf(s), static_cast<void *>(s), s->socket);
    close(s->socket);
    s->socket = -1;
    s->status = ZINQTCPSOCKET_CLOSED;
    // After another Open the socket has a new descriptor and must be bound again before it may
    // listen.
    s->bound = ZINQ_FALSE;
    freeReadAhead(s);
    return ZINQTCPSOCKET_OK;
}

extern "C" _zinqTcpSocketError _zinqTcpSocket_Destroy(_zinqTcpSocket s) noexcept
{
    if (s == nullptr) return ZINQTCPSOCKET_INVALID;
    _zinqTcpSocketError e = _zinqTcpSocket_Close(s);
    // Gives back the creator's reference. Event destructions under way hold their own, so the
    // record can outlive this call, and the caller must not touch it any more.
    __zinqTcpSocket_Release(s);
    return e;
}

extern "C" void __zinqTcpSocket_Retain(_zinqTcpSocket s) noexcept
{
    zinq::MutexLock lock(s->lock);
    ++s->refCount;
}

extern "C" void __zinqTcpSocket_Release(_zinqTcpSocket s) noexcept
{
    if (s == nullptr) return;
    bool last;
    {
        // The inner scope ends the lock before the mutex is destroyed below, which must not happen
        // while it is held.
        zinq::MutexLock lock(s->lock);
        if (s->refCount == 0) return;
        last = --s->refCount == 0;
    }
    if (!last) return;
    // Only memory and the lock are given back here. The descriptor and the disconnect hook are the
    // business of Close, which has to come before the last release.
    _zinqCondition_Destroy(&s->wakeup);
    _zinqMutex_Destroy(&s->lock);
    free(s->readAheadBuffer);
    free(s->pathname);
    free(s);
}

// Binding, listening, accepting, connecting.

extern "C" _zinqTcpSocketError _zinqTcpSocket_BindInet(_zinqTcpSocket s, zinq_ipaddr32 address,
                                                       zinq_ipport16 port,
                                                       zinq_bool ephemeralOk) noexcept
{
    if (s == nullptr) return ZINQTCPSOCKET_INVALID;
    zinq::MutexLock lock(s->lock);
    if (s->status != ZINQTCPSOCKET_OPEN || s->isLocal) return ZINQTCPSOCKET_INVALID;
    struct sockaddr_in sa = inetAddress(address, port);
    bool fellBack = false;
    if (bind(s->socket, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        if (!ephemeralOk) return osFailure(s, errno);
        // Any failure of the first bind leads here, not only a port in use. The address stays the
        // same, so an address the host does not have fails again.
        sa.sin_port = 0;
        if (bind(s->socket, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0)
            return osFailure(s, errno);
        fellBack = true;
    }
    s->bindAddress = address;
    s->bindPort = port;
    // bindPort keeps what was asked for, boundPort what was obtained. Asking for 5000 when it is
    // taken leaves 5000 in the first and the kernel's choice in the second. Both are in network
    // order.
    s->boundPort = port == 0 || fellBack ? localPortOf(s->socket) : port;
    s->bindEphemeralOk = ephemeralOk ? ZINQ_TRUE : ZINQ_FALSE;
    s->bound = ZINQ_TRUE;
    const Dotted d = dotted(address, port);
    tcpError("bound tcp socket %p:%d to port %d for %d.%d.%d.%d:%d.", static_cast<void *>(s),
             s->socket, ntohs(s->boundPort), d.a, d.b, d.c, d.d, d.port);
    return ZINQTCPSOCKET_OK;
}

extern "C" _zinqTcpSocketError _zinqTcpSocket_BindLocal(_zinqTcpSocket s, const char *path) noexcept
{
    if (s == nullptr || path == nullptr) return ZINQTCPSOCKET_INVALID;
    zinq::MutexLock lock(s->lock);
    if (s->status != ZINQTCPSOCKET_OPEN || !s->isLocal) return ZINQTCPSOCKET_INVALID;
    struct sockaddr_un sa;
    if (!localAddress(path, &sa)) return osFailure(s, ENAMETOOLONG);
    // The error is not put through the errno mapping: the EAGAIN of a directory that changed
    // during the check would come out as WOULDBLOCK and invite waiting for an event that never
    // comes.
    if (int error = prepareIpcDir(ipcDir()); error != 0) {
        s->lastOsError = error;
        return ZINQTCPSOCKET_FAIL;
    }
    // Copied before the bind, so that running out of memory leaves no socket file behind.
    char *copy = strdup(path);
    if (copy == nullptr) return ZINQTCPSOCKET_NOMEMORY;
    // An existing file at the path makes this fail even if no process listens there any more;
    // IsLocalInUse is the call that removes such a leftover.
    if (bind(s->socket, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        free(copy);
        return osFailure(s, errno);
    }
    // Any user on the host may connect (connecting needs write permission on the socket file);
    // the bind made it under the umask. The sticky directory keeps others from replacing it.
    if (chmod(path, S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH) != 0) {
        const int error = errno;
        // Other users could not connect to a file with the wrong mode, and leaving it would make
        // the next bind to this path fail.
        unlink(path);
        free(copy);
        return osFailure(s, error);
    }
    free(s->pathname);
    s->pathname = copy;
    s->bound = ZINQ_TRUE;
    tcpError("invoked bind for local socket %p:%d to %s.", static_cast<void *>(s), s->socket, path);
    return ZINQTCPSOCKET_OK;
}

extern "C" _zinqTcpSocketError _zinqTcpSocket_Listen(_zinqTcpSocket s) noexcept
{
    if (s == nullptr) return ZINQTCPSOCKET_INVALID;
    zinq::MutexLock lock(s->lock);
    // Listening without a bind is refused, although the OS would pick a TCP port by itself.
    if (s->type != ZINQTCPSOCKET_LISTEN || !s->bound || s->status != ZINQTCPSOCKET_OPEN)
        return ZINQTCPSOCKET_INVALID;
    if (listen(s->socket, kListenBacklog) != 0) return osFailure(s, errno);
    s->status = ZINQTCPSOCKET_LISTENING;
    return ZINQTCPSOCKET_OK;
}

extern "C" _zinqTcpSocketError _zinqTcpSocket_Accept(_zinqTcpSocket listener, _zinqTcpSocket *out,
                                                     zinqQueue queue) noexcept
{
    if (listener == nullptr || out == nullptr) return ZINQTCPSOCKET_INVALID;
    _zinqTcpSocket n;
    {
        zinq::MutexLock lock(listener->lock);
        // The descriptor is used under the listener's lock, so a Close on another thread cannot
        // take it away during the accept.
        if (listener->status != ZINQTCPSOCKET_LISTENING) return ZINQTCPSOCKET_INVALID;
        struct sockaddr_storage peer;
        socklen_t peerLength = sizeof peer;
        int fd;
        do {
            fd = accept4(listener->socket, reinterpret_cast<struct sockaddr *>(&peer),
                         &peerLength, SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        // An empty queue on a non-blocking listener comes out as WOULDBLOCK, the normal end of a
        // loop that accepts until nothing is left.
        if (fd < 0) return osFailure(listener, errno);
        n = static_cast<_zinqTcpSocket>(calloc(1, sizeof(_zinqTcpSocketRec)));
        char *path = listener->isLocal && listener->pathname != nullptr
                         ? strdup(listener->pathname)
                         : nullptr;
        // The order matters: the mutex is created last and only if the record exists. Whatever was
        // obtained is given back below, and free takes a null pointer.
        if (n == nullptr || (listener->isLocal && listener->pathname != nullptr && path == nullptr) ||
            _zinqMutex_CreateInBuffer(&n->lock, sizeof n->lock) != ZINQ_OK) {
            close(fd);
            free(path);
            free(n);
            return ZINQTCPSOCKET_NOMEMORY;
        }
        _zinqCondition_CreateInBuffer(&n->wakeup, sizeof n->wakeup);
        n->refCount = 1;
        n->type = ZINQTCPSOCKET_ACCEPT;
        n->status = ZINQTCPSOCKET_CONNECTED;
        n->socket = fd;
        // Taken from the listener, not from the registry, so a later registration does not change
        // what its connections use.
        n->guilding = listener->guilding;
        n->isLocal = listener->isLocal;
        n->blockingMode = listener->blockingMode;
        // On Linux an accepted descriptor does not inherit the listener's non-blocking flag, so it
        // is set to match the mode just copied.
        _zinqSocket_SetBlockingMode(fd, n->blockingMode != ZINQTCPSOCKET_NONBLOCKING);
        n->eventQueue = queue;
        if (n->isLocal) {
            // The listener's path stands for the connection, as a connecting local socket usually
            // has no name of its own. The new socket owns the copy.
            n->pathname = path;
            tcpError("local socket %p:%d accepted connection on %s and created local socket %p:%d.",
                     static_cast<void *>(listener), listener->socket,
                     path != nullptr ? path : "", static_cast<void *>(n), fd);
        } else {
            const auto *sa = reinterpret_cast<const struct sockaddr_in *>(&peer);
            n->connectAddress = sa->sin_addr.s_addr;
            n->connectPort = sa->sin_port;
            const Dotted d = dotted(n->connectAddress, n->connectPort);
            tcpError("tcp socket %p:%d accepted connection from %d.%d.%d.%d:%d and created tcp "
                     "socket %p:%d.",
                     static_cast<void *>(listener), listener->socket, d.a, d.b, d.c, d.d, d.port,
                     static_cast<void *>(n), fd);
        }
    }
    _zinqTcpSocketError e = ZINQTCPSOCKET_OK;
    {
        // The listener's lock is free by now, so a slow hook does not hold up other accepts. The
        // new socket's lock is taken because hooks expect to run with it.
        zinq::MutexLock lock(n->lock);
        if (n->guilding.acceptHook != nullptr) {
            e = n->guilding.acceptHook(n);
            // The handshake goes on through events. The caller still receives the socket with an
            // OK result, and a transfer on it answers WOULDBLOCK or waits, by its mode.
            if (e == ZINQTCPSOCKET_WOULDBLOCK) n->status = ZINQTCPSOCKET_PENDING;
        }
    }
    if (e != ZINQTCPSOCKET_OK && e != ZINQTCPSOCKET_WOULDBLOCK) {
        // Closes as well, so the disconnect hook runs even though the accept hook failed, and a
        // plug-in must cope with a handshake that got only part of the way.
        _zinqTcpSocket_Destroy(n);
        return e;
    }
    *out = n;
    return ZINQTCPSOCKET_OK;
}

extern "C" _zinqTcpSocketError _zinqTcpSocket_ConnectInet(_zinqTcpSocket s, zinq_ipaddr32 address,
                                                          zinq_ipport16 port) noexcept
{
    if (s == nullptr) return ZINQTCPSOCKET_INVALID;
    zinq::MutexLock lock(s->lock);
    if (s->type != ZINQTCPSOCKET_CONNECT || s->status != ZINQTCPSOCKET_OPEN || s->isLocal)
        return ZINQTCPSOCKET_INVALID;
    // Chooses the local address of outgoing connections. Text that is no IPv4 address is ignored,
    // and a failed bind is only logged: the connect then goes out from the address the system
    // picks.
    if (const char *bindAddr = getenv("ZINQ_BINDADDR"); bindAddr != nullptr) {
        struct in_addr local;
        if (inet_pton(AF_INET, bindAddr, &local) == 1) {
            struct sockaddr_in sa = inetAddress(local.s_addr, 0);
            if (bind(s->socket, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
                s->lastOsError = errno;
                tcpError("Failed bind - %d, ZINQ_BINDADDR = %s.\n", s->lastOsError, bindAddr);
            }
        }
    }
    struct sockaddr_in sa = inetAddress(address, port);
    const int rc = connect(s->socket, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
    // Saved at once, because the port query and the log line below may change errno.
    const int osError = rc == 0 ? 0 : errno;
    // Written on success too, so an old error, such as one from the bind above, does not linger.
    s->lastOsError = osError;
    const Dotted d = dotted(address, port);
    tcpError("tcp socket %p:%d on local port %d connecting to %d.%d.%d.%d:%d.",
             static_cast<void *>(s), s->socket, ntohs(localPortOf(s->socket)), d.a, d.b, d.c, d.d,
             d.port);
    return finishConnect(s, rc, osError, address, port);
}

extern "C" _zinqTcpSocketError _zinqTcpSocket_ConnectLocal(_zinqTcpSocket s, const char *path) noexcept
{
    if (s == nullptr || path == nullptr) return ZINQTCPSOCKET_INVALID;
    zinq::MutexLock lock(s->lock);
    if (s->type != ZINQTCPSOCKET_CONNECT || s->status != ZINQTCPSOCKET_OPEN || !s->isLocal)
        return ZINQTCPSOCKET_INVALID;
    struct sockaddr_un sa;
    // Checked before the path is looked at on disk, so an overlong one fails without any file
    // access.
    if (!localAddress(path, &sa)) return osFailure(s, ENAMETOOLONG);
    // A socket in a directory that somebody else owns may be anybody's: nothing is sent there.
    if (!folderUsable(path)) return osFailure(s, EPERM);
    char *copy = strdup(path);
    if (copy == nullptr) return ZINQTCPSOCKET_NOMEMORY;
    free(s->pathname);
    s->pathname = copy;
    const int rc = connect(s->socket, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa);
    const int osError = rc == 0 ? 0 : errno;
    s->lastOsError = osError;
    tcpError("invoked connect for local socket %p:%d to %s.", static_cast<void *>(s), s->socket,
             path);
    // A local peer has no address or port, so zeros are recorded.
    return finishConnect(s, rc, osError, 0, 0);
}

extern "C" zinq_status _zinqTcpSocket_WaitForConnectionComplete(_zinqTcpSocket s,
                                                                zinq_f64 timeout) noexcept
{
    if (s == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(s->lock);
    // Waits whatever the blocking mode, and returns at once if the socket is not PENDING. A
    // timeout below 0 means no limit.
    waitWhilePending(s, timeout);
    switch (s->status) {
    case ZINQTCPSOCKET_CONNECTED: return ZINQ_OK;
    case ZINQTCPSOCKET_PENDING: return ZINQ_TIMEOUT;
    // Covers a failed connection, a closed socket and one that was never connected.
    default: return ZINQ_EOF;
    }
}

// Transfers.

extern "C" _zinqTcpSocketError _zinqTcpSocket_Send(_zinqTcpSocket s, const void *bytes,
                                                   zinq_u32 length, zinq_u32 *sent) noexcept
{
    if (s == nullptr || sent == nullptr || (bytes == nullptr && length != 0))
        return ZINQTCPSOCKET_INVALID;
    *sent = 0;
    _zinqTcpSocketBlockingMode mode;
    int fd;
    {
        // The lock is held only for the check and for copying mode and descriptor. The transfer
        // itself runs without it, so a send that blocks does not keep another thread from
        // receiving.
        zinq::MutexLock lock(s->lock);
        if (_zinqTcpSocketError e = usableForTransfer(s); e != ZINQTCPSOCKET_OK) return e;
        mode = s->blockingMode;
        fd = s->socket;
    }
    const auto *p = static_cast<const zinq_u8 *>(bytes);
    zinq_u32 total = 0;
    int osError = 0;
    _zinqTcpSocketError e;
    // Runs once even for length 0. In SYNCHRONOUS mode it goes on until all is sent: 300000 bytes
    // take at least three OS writes, of 131072, 131072 and 37856. In the other modes one write may
    // send a part and the caller sends the rest.
    do {
        zinq_u32 n = 0;
        e = s->guilding.sendHook != nullptr ? s->guilding.sendHook(s, p + total, length - total, &n)
                                            : plainSend(fd, p + total, length - total, &n, &osError);
        // `total` keeps the bytes of the earlier rounds and is reported next to the error, so on
        // failure the caller should look at both.
        if (e != ZINQTCPSOCKET_OK) break;
        total += n;
    } while (mode == ZINQTCPSOCKET_SYNCHRONOUS && total < length);
    zinq::MutexLock lock(s->lock);
    s->socketStats[ZINQTCPSOCKET_OUTBYTES] += total;
    if (osError != 0) s->lastOsError = osError;
    // A full send buffer is daily business for a non-blocking socket and would flood the log.
    if (e != ZINQTCPSOCKET_OK && e != ZINQTCPSOCKET_WOULDBLOCK)
        tcpError("_zinqTcpSocket_Send: error %d (Os error %d)\n", e, osError);
    *sent = total;
    return e;
}

extern "C" _zinqTcpSocketError _zinqTcpSocket_Sendv(_zinqTcpSocket s, _zinqSocketVector vector,
                                                    zinq_u32 *sent) noexcept
{
    if (s == nullptr || vector == nullptr || sent == nullptr) return ZINQTCPSOCKET_INVALID;
    *sent = 0;
    int fd;
    {
        zinq::MutexLock lock(s->lock);
        // One gathered write may send only a part and there is no loop here, so the promise of
        // that mode could not be kept.
        if (s->blockingMode == ZINQTCPSOCKET_SYNCHRONOUS) return ZINQTCPSOCKET_INVALID;
        if (_zinqTcpSocketError e = usableForTransfer(s); e != ZINQTCPSOCKET_OK) return e;
        fd = s->socket;
    }
    zinq_u32 n = 0;
    int osError = 0;
    _zinqTcpSocketError e = ZINQTCPSOCKET_OK;
    // The test is for the sendv hook alone: a plug-in with only a send hook would have its vectors
    // go to the OS directly. __zinqTcpSocket_SendvEach builds this hook from a send function.
    if (s->guilding.sendvHook != nullptr) {
        e = s->guilding.sendvHook(s, vector, &n);
    } else {
        // At most 1024 entries and 131072 bytes: the entry that reaches the limit is shortened
        // for the call and given back its length afterwards.
        zinq_u32 entries = std::min(vector->nU, kMaxWriteEntries);
        zinq_u32 cut = entries; // index of the shortened entry, `entries` when none
        size_t savedLength = 0;
        // When all the bytes fit, the scan is skipped and only the limit on entries applies.
        if (vector->nB > kMaxWriteBytes) {
            zinq_u32 running = 0;
            for (zinq_u32 i = 0; i < entries; ++i) {
                const auto len = static_cast<zinq_u32>(vector->va[i].iov_len);
                // With entries of 100000 and 50000 bytes the second reaches the limit: it is cut
                // to 31072 and becomes the last one sent.
                if (running + len >= kMaxWriteBytes) {
                    cut = i;
                    savedLength = vector->va[i].iov_len;
                    vector->va[i].iov_len = kMaxWriteBytes - running;
                    entries = i + 1;
                    break;
                }
                running += len;
            }
        }
        struct msghdr mh;
        // No destination is given, since the socket is connected.
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = vector->va;
        mh.msg_iovlen = entries;
        ssize_t w;
        do {
            w = sendmsg(fd, &mh, MSG_NOSIGNAL);
        } while (w < 0 && errno == EINTR);
        if (w < 0) {
            osError = errno;
            e = _zinqTcpSocket_MapError(osError);
        } else {
            n = static_cast<zinq_u32>(w);
        }
        if (cut < vector->nU) vector->va[cut].iov_len = savedLength;
    }
    zinq::MutexLock lock(s->lock);
    if (e == ZINQTCPSOCKET_OK) s->socketStats[ZINQTCPSOCKET_OUTBYTES] += n;
    if (osError != 0) s->lastOsError = osError;
    if (e != ZINQTCPSOCKET_OK && e != ZINQTCPSOCKET_WOULDBLOCK)
        tcpError("_zinqTcpSocket_Sendv: error %d (Os error %d)\n", e, osError);
    *sent = e == ZINQTCPSOCKET_OK ? n : 0;
    return e;
}

extern "C" _zinqTcpSocketError _zinqTcpSocket_Recv(_zinqTcpSocket s, void *buffer,
                                                   zinq_u32 length, zinq_u32 *received) noexcept
{
    if (s == nullptr || received == nullptr || (buffer == nullptr && length != 0))
        return ZINQTCPSOCKET_INVALID;
    *received = 0;
    auto *p = static_cast<zinq_u8 *>(buffer);
    zinq_u32 total;
    _zinqTcpSocketBlockingMode mode;
    int fd;
    {
        zinq::MutexLock lock(s->lock);
        if (_zinqTcpSocketError e = usableForTransfer(s); e != ZINQTCPSOCKET_OK) return e;
        // Buffered bytes are older than anything still in the kernel, so they must be handed out
        // first.
        total = takeReadAhead(s, p, length);
        // Served without a system call. A request for 0 bytes ends here as well.
        if (total == length) {
            s->socketStats[ZINQTCPSOCKET_INBYTES] += total;
            *received = total;
            return ZINQTCPSOCKET_OK;
        }
        mode = s->blockingMode;
        fd = s->socket;
    }
    int osError = 0;
    bool zeroRead = false;
    _zinqTcpSocketError e;
    do {
        zinq_u32 n = 0;
        // The hook is called without the lock here, whereas bufferedRecv calls it with the lock
        // held; a plug-in has to work both ways.
        if (s->guilding.recvHook != nullptr) {
            e = s->guilding.recvHook(s, p + total, length - total, &n);
        } else {
            e = plainRecv(fd, p + total, length - total, &n, &osError);
            // No errno maps to NOTCONNECTED, so from plainRecv this result can only mean that the
            // peer ended the stream.
            zeroRead = e == ZINQTCPSOCKET_NOTCONNECTED;
        }
        if (e != ZINQTCPSOCKET_OK) break;
        total += n;
    } while (mode == ZINQTCPSOCKET_SYNCHRONOUS && total < length);
    zinq::MutexLock lock(s->lock);
    if (osError != 0) s->lastOsError = osError;
    if (zeroRead) tcpError("_zinqTcpSocket_Recv: disconnect due to 0 read.\n");
    if (e != ZINQTCPSOCKET_OK && e != ZINQTCPSOCKET_WOULDBLOCK && !zeroRead)
        tcpError("_zinqTcpSocket_Recv: error %d (Os error %d)\n", e, osError);
    // Read-ahead bytes are counted when they are handed over, not when they are buffered, so a
    // Peek followed by a Recv counts them once.
    s->socketStats[ZINQTCPSOCKET_INBYTES] += total;
    *received = total;
    // Bytes already handed over are not lost to a read that fails after them: the failure
    // shows on the next read.
    return total > 0 ? ZINQTCPSOCKET_OK : e;
}

extern "C" _zinqTcpSocketError _zinqTcpSocket_Peek(_zinqTcpSocket s, void *buffer,
                                                   zinq_u32 length, zinq_u32 *received) noexcept
{
    if (s == nullptr || received == nullptr || (buffer == nullptr && length != 0))
        return ZINQTCPSOCKET_INVALID;
    *received = 0;
    zinq::MutexLock lock(s->lock);
    if (_zinqTcpSocketError e = usableForTransfer(s); e != ZINQTCPSOCKET_OK) return e;
    zinq_u32 count = 0;
    _zinqTcpSocketError e;
    // One round in most modes; SYNCHRONOUS repeats until `length` bytes are buffered. Unlike Recv,
    // it keeps the lock during the read, because the shared read-ahead buffer is filled in place.
    do {
        e = bufferedRecv(s, length, &count);
    } while (e == ZINQTCPSOCKET_OK && s->blockingMode == ZINQTCPSOCKET_SYNCHRONOUS &&
             count < length);
    // Would-block does not get here, as bufferedRecv turns it into success: OK with 0 bytes means
    // nothing has arrived yet. After an error the bytes buffered before remain for Recv.
    if (e != ZINQTCPSOCKET_OK) {
        tcpError("_zinqTcpSocket_Peek: error %d (Os error %d)\n", e, s->lastOsError);
        return e;
    }
    // The bytes are copied, not taken, so the next Recv delivers them again. The test avoids a
    // memcpy with a null buffer when the length is 0.
    if (count != 0) memcpy(buffer, s->readAheadBuffer, count);
    *received = count;
    return ZINQTCPSOCKET_OK;
}

// IO events and dispatch.

extern "C" zinq_status __zinqTcpSocket_CreateIO(_zinqTcpSocket s, zinq_u32 condition) noexcept
{
    for (const auto &slot : kIoSlots) {
        if (slot.condition != condition) continue;
        zinqEvent &field = s->*slot.field;
        // An event that exists is kept as it is, so callers may ask for one without checking. To
        // move an event to another queue it has to be destroyed first.
        if (field != 0) return ZINQ_OK;
        zinqEvent ev = 0;
        // A write event that serves only the write callback may go to a writer of its own.
        const bool ownWriter = condition == ZINQ_IO_WRITE && s->writeQueue != 0 &&
                               s->shunt == ZINQTCPSOCKET_SHUNT_NONE &&
                               s->writePreemptCallback == nullptr;
        zinq_status st = zinqEvent_CreateIO(&ev, ownWriter ? s->writeQueue : s->eventQueue,
                                            slot.dispatch, s->socket,
                                            static_cast<zinqIOType>(condition), s);
        // Written only on success. The caller holds the lock, so an event that fires at once waits
        // in its dispatch until the field holds its id.
        if (st == ZINQ_OK) field = ev;
        return st;
    }
    return ZINQ_INVALID_IO_CONDITION;
}

extern "C" void __zinqTcpSocket_DestroyIO(_zinqTcpSocket s, zinqEvent *event) noexcept
{
    if (*event == 0) return;
    // The field is cleared before the destruction starts. A call already waiting for the lock then
    // no longer matches and does nothing, and CreateIO may put in a new event right away.
    const zinqEvent ev = *event;
    *event = 0;
    // The event's callback may be running or about to run with this socket as its closure:
    // the record stays until the destroy completes.
    ++s->refCount;
    // If the destruction is refused its completion will not run, so the reference is taken back
    // here. It cannot be the last one, as the caller holds another.
    if (zinqEvent_DestroyEx(ev, destroyIoComplete) != ZINQ_OK) --s->refCount;
}

extern "C" void _zinqTcpSocket_DispatchRead(_zinqTcpSocket s) noexcept
{
    if (s->readCallback == nullptr) return;
    // The callback waits until the threshold is buffered. With a threshold of 8 and 5 bytes
    // buffered, one read is tried; if it brings 2, the dispatch returns and the next readiness
    // goes on from 7.
    if (s->readThreshold != 0 && s->readAheadBufferBytes < s->readThreshold) {
        zinq_u32 count = 0;
        // Only a successful read that is still short ends the dispatch. A failure goes on to the
        // callback, whose owner finds the error when it reads; otherwise a broken connection would
        // stay unnoticed.
        if (bufferedRecv(s, s->readThreshold, &count) == ZINQTCPSOCKET_OK &&
            s->readAheadBufferBytes < s->readThreshold)
            return;
        if (s->readCallback == nullptr) return; // a recv hook may have closed the socket
    }
    runCallback(s, kReadCallback);
}

extern "C" void _zinqTcpSocket_DispatchWrite(_zinqTcpSocket s) noexcept
{
    if (s->writeCallback == nullptr) return;
    // runCallback works on the record again after the callback has returned, so it must outlive a
    // Destroy made inside.
    ++s->refCount; // the callback may destroy the socket
    runCallback(s, kWriteCallback);
    // Never the last reference: the caller reached the socket through a live one.
    --s->refCount;
}

extern "C" void __zinqTcpSocket_ReadEvent(zinqEvent event, zinqMsg, void *closure) noexcept
{
    auto *s = static_cast<_zinqTcpSocket>(closure);
    zinq::MutexLock lock(s->lock);
    // Guards against calls for an event already destroyed or replaced. Zero is tested by itself
    // because a cleared field holds 0 too and would match.
    if (event == 0 || (event != s->readEvent && event != s->exceptionEvent)) return;
    // Comes before the shunt and the readiness callbacks, so during a handshake the user's
    // callbacks see none of its traffic.
    if (s->readPreemptCallback != nullptr) {
        s->readPreemptCallback(s);
        return;
    }
    // Under this shunt the writer was waiting for incoming bytes. Without a write callback the
    // readiness falls to the reader.
    if (s->shunt == ZINQTCPSOCKET_SHUNT_RW && s->writeCallback != nullptr)
        _zinqTcpSocket_DispatchWrite(s);
    else
        _zinqTcpSocket_DispatchRead(s);
}

extern "C" void __zinqTcpSocket_WriteEvent(zinqEvent event, zinqMsg, void *closure) noexcept
{
    auto *s = static_cast<_zinqTcpSocket>(closure);
    zinq::MutexLock lock(s->lock);
    // Same check as for reads. A plug-in that calls this directly must therefore pass the current
    // writeEvent.
    if (event == 0 || event != s->writeEvent) return;
    if (s->writePreemptCallback != nullptr) {
        s->writePreemptCallback(s);
        return;
    }
    // The reader was waiting for room to write. Its callback calls Recv again, and the plug-in's
    // hook can then go on.
    if (s->shunt == ZINQTCPSOCKET_SHUNT_WR && s->readCallback != nullptr)
        _zinqTcpSocket_DispatchRead(s);
    else
        _zinqTcpSocket_DispatchWrite(s);
}

// Readiness callbacks.

extern "C" zinq_status _zinqTcpSocket_SetReadAvailable(_zinqTcpSocket s,
                                                       _zinqTcpSocketEventCB callback,
                                                       void *closure) noexcept
{
    if (s == nullptr || callback == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(s->lock);
    if (!takesCallbacks(s, true)) return ZINQ_INVALID_IO_SOURCE;
    // During a connect or a handshake the callback is only recorded; ConnectionComplete arms it.
    // An event made now would fire for the plug-in's bytes.
    if (s->status != ZINQTCPSOCKET_PENDING) {
        zinq_status st = ZINQ_OK;
        switch (s->shunt) {
        case ZINQTCPSOCKET_SHUNT_NONE: st = __zinqTcpSocket_CreateIO(s, ZINQ_IO_READ); break;
        // The reader's turn comes with writability, so its read event would only report bytes that
        // cannot be used yet.
        case ZINQTCPSOCKET_SHUNT_WR:
            st = __zinqTcpSocket_CreateIO(s, ZINQ_IO_WRITE);
            if (st == ZINQ_OK && s->readPreemptCallback == nullptr)
                __zinqTcpSocket_DestroyIO(s, &s->readEvent);
            break;
        // A write callback already holds the read event under this shunt, so one is made only when
        // there is none.
        case ZINQTCPSOCKET_SHUNT_RW:
            if (s->writeCallback == nullptr) st = __zinqTcpSocket_CreateIO(s, ZINQ_IO_READ);
            break;
        }
        // Nothing has been stored yet, so on failure an earlier callback and its closure remain in
        // force.
        if (st != ZINQ_OK) return st;
    }
    s->readCallback = callback;
    s->readCallbackArg = closure;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqTcpSocket_SetWriteAvailable(_zinqTcpSocket s,
                                                        _zinqTcpSocketEventCB callback,
                                                        void *closure) noexcept
{
    if (s == nullptr || callback == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(s->lock);
    if (!takesCallbacks(s, false)) return ZINQ_INVALID_IO_SOURCE;
    if (s->status != ZINQTCPSOCKET_PENDING) {
        zinq_status st = ZINQ_OK;
        // The writer waits for readability here; its write event would fire again and again while
        // the socket has room.
        if (s->shunt == ZINQTCPSOCKET_SHUNT_RW) {
            st = __zinqTcpSocket_CreateIO(s, ZINQ_IO_READ);
            if (st == ZINQ_OK && s->writePreemptCallback == nullptr)
                __zinqTcpSocket_DestroyIO(s, &s->writeEvent);
        } else if (s->shunt == ZINQTCPSOCKET_SHUNT_NONE || s->readCallback == nullptr) {
            st = __zinqTcpSocket_CreateIO(s, ZINQ_IO_WRITE);
        }
        if (st != ZINQ_OK) return st;
    }
    s->writeCallback = callback;
    s->writeCallbackArg = closure;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqTcpSocket_ClearReadAvailableEx(_zinqTcpSocket s,
                                                           _zinqTcpSocketEventCB completion) noexcept
{
    if (s == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(s->lock);
    void *closure = nullptr;
    // Without a callback nothing is cleared and the completion does not run, so a caller must not
    // wait for it after this status.
    if (zinq_status st = takeCallback(s, kReadCallback, &closure); st != ZINQ_OK) return st;
    switch (s->shunt) {
    case ZINQTCPSOCKET_SHUNT_NONE:
        if (s->readPreemptCallback == nullptr) __zinqTcpSocket_DestroyIO(s, &s->readEvent);
        break;
    // The read event belongs to the writer under this shunt and stays as long as a write callback
    // is set.
    case ZINQTCPSOCKET_SHUNT_RW:
        if (s->writeCallback == nullptr && s->readPreemptCallback == nullptr)
            __zinqTcpSocket_DestroyIO(s, &s->readEvent);
        break;
    // The reader was using the write event, so that is the one to drop if neither a write callback
    // nor a preempt needs it.
    case ZINQTCPSOCKET_SHUNT_WR:
        if (s->writeCallback == nullptr && s->writePreemptCallback == nullptr)
            __zinqTcpSocket_DestroyIO(s, &s->writeEvent);
        break;
    }
    // Comes last, because it may release the lock to run the completion, and the events must be in
    // order by then. Without a completion the caller does not learn whether a call of the old
    // callback is still running.
    completeClear(s, kReadCallback, completion, closure);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqTcpSocket_ClearWriteAvailableEx(_zinqTcpSocket s,
                                                            _zinqTcpSocketEventCB completion) noexcept
{
    if (s == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(s->lock);
    void *closure = nullptr;
    if (zinq_status st = takeCallback(s, kWriteCallback, &closure); st != ZINQ_OK) return st;
    // The writer was using the read event, which stays if a reader or a preempt still needs it.
    if (s->shunt == ZINQTCPSOCKET_SHUNT_RW) {
        if (s->readCallback == nullptr && s->readPreemptCallback == nullptr)
            __zinqTcpSocket_DestroyIO(s, &s->readEvent);
    } else if (s->shunt == ZINQTCPSOCKET_SHUNT_NONE || s->readCallback == nullptr) {
        if (s->writePreemptCallback == nullptr) __zinqTcpSocket_DestroyIO(s, &s->writeEvent);
    }
    completeClear(s, kWriteCallback, completion, closure);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqTcpSocket_SetReadThreshold(_zinqTcpSocket s, zinq_u32 bytes) noexcept
{
    if (s == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(s->lock);
    if (s->readAheadBufferBytes != 0) {
        // Buffered bytes must survive a change of threshold, so the buffer is only enlarged. Going
        // to 0 with 20 bytes buffered keeps it until Recv has taken them, and takeReadAhead then
        // frees it.
        if (!growReadAhead(s, bytes)) return ZINQ_NO_MEMORY;
    } else {
        freeReadAhead(s);
        if (bytes != 0) {
            s->readAheadBuffer = static_cast<zinq_u8 *>(malloc(bytes));
            // The old threshold stays in force without a buffer; the next dispatch allocates one
            // again through growReadAhead.
            if (s->readAheadBuffer == nullptr) return ZINQ_NO_MEMORY;
            s->readAheadBufferSize = bytes;
        }
    }
    s->readThreshold = bytes;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqTcpSocket_SetEventQueue(_zinqTcpSocket s, zinqQueue queue) noexcept
{
    if (s == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(s->lock);
    if (s->eventQueue == queue) return ZINQ_OK;
    // Changed before the events are made again, because CreateIO reads the queue from the socket.
    s->eventQueue = queue;
    __zinqTcpSocket_DestroyIO(s, &s->readEvent);
    __zinqTcpSocket_DestroyIO(s, &s->writeEvent);
    const bool settled = s->status != ZINQTCPSOCKET_PENDING;
    zinq_status st = ZINQ_OK;
    // A preempt needs its event even while PENDING, when the handshake depends on it. Readiness
    // callbacks count only once the connection is settled.
    if (s->readPreemptCallback != nullptr || (settled && needsReadEvent(s)))
        st = __zinqTcpSocket_CreateIO(s, ZINQ_IO_READ);
    if (st == ZINQ_OK && (s->writePreemptCallback != nullptr || (settled && needsWriteEvent(s))))
        st = __zinqTcpSocket_CreateIO(s, ZINQ_IO_WRITE);
    if (st != ZINQ_OK) {
        // A callback left in place would wait for an event that does not exist. The owner learns
        // from the status that both are gone and must set them again.
        s->readCallback = nullptr;
        s->writeCallback = nullptr;
        if (s->readPreemptCallback == nullptr) __zinqTcpSocket_DestroyIO(s, &s->readEvent);
        if (s->writePreemptCallback == nullptr) __zinqTcpSocket_DestroyIO(s, &s->writeEvent);
    }
    return st;
}

extern "C" zinq_status _zinqTcpSocket_SetWriteQueue(_zinqTcpSocket s, zinqQueue queue) noexcept
{
    // Sockets with a plug-in are refused, and since the type never changes it can be read before
    // the lock is taken. This also keeps the separate writer apart from shunts.
    if (s == nullptr || s->guilding.type != ZINQTCPSOCKET_NONE) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(s->lock);
    if (s->writeQueue == queue) return ZINQ_OK;
    s->writeQueue = queue;
    // Without an event the next CreateIO picks the new queue up. A preempted event, such as that
    // of a connect in progress, stays where it is.
    if (s->writeEvent == 0 || s->writePreemptCallback != nullptr) return ZINQ_OK;
    // An armed write callback moves with its event.
    __zinqTcpSocket_DestroyIO(s, &s->writeEvent);
    zinq_status st = __zinqTcpSocket_CreateIO(s, ZINQ_IO_WRITE);
    // As in SetEventQueue, a callback without an event would never run. Setting the queue to 0
    // brings the write event back to the event queue.
    if (st != ZINQ_OK) s->writeCallback = nullptr;
    return st;
}

// Settings and queries.

extern "C" _zinqTcpSocketBlockingMode _zinqTcpSocket_GetBlockingMode(_zinqTcpSocket s) noexcept
{
    if (s == nullptr) return ZINQTCPSOCKET_NONBLOCKING;
    zinq::MutexLock lock(s->lock);
    return s->blockingMode;
}

extern "C" _zinqTcpSocketError _zinqTcpSocket_SetBlockingMode(
    _zinqTcpSocket s, _zinqTcpSocketBlockingMode mode) noexcept
{
    if (s == nullptr || mode > ZINQTCPSOCKET_SYNCHRONOUS) return ZINQTCPSOCKET_INVALID;
    zinq::MutexLock lock(s->lock);
    // A closed socket has no descriptor to change, so only the mode is noted, and a later Open
    // sets it to NONBLOCKING again. If the OS refuses, the mode stays what the descriptor really
    // has.
    if (s->socket >= 0 &&
        _zinqSocket_SetBlockingMode(s->socket, mode != ZINQTCPSOCKET_NONBLOCKING) < 0)
        return osFailure(s, errno);
    s->blockingMode = mode;
    return ZINQTCPSOCKET_OK;
}

extern "C" _zinqTcpSocketError _zinqTcpSocket_SetLargeBuffers(_zinqTcpSocket s) noexcept
{
    if (s == nullptr) return ZINQTCPSOCKET_INVALID;
    zinq::MutexLock lock(s->lock);
    // Open calls this with the lock held, which works because the lock is recursive.
    if (s->socket < 0) return ZINQTCPSOCKET_INVALID;
    setLargeBuffer(s->socket, SO_SNDBUF);
    setLargeBuffer(s->socket, SO_RCVBUF);
    return ZINQTCPSOCKET_OK;
}

extern "C" _zinqTcpSocketError _zinqTcpSocket_SetKeepaliveMode(_zinqTcpSocket s,
                                                               zinq_bool enable) noexcept
{
    if (s == nullptr) return ZINQTCPSOCKET_INVALID;
    zinq::MutexLock lock(s->lock);
    if (_zinqSocket_SetKeepaliveMode(s->socket, enable) != 0) {
        s->lastOsError = errno;
        return ZINQTCPSOCKET_FAIL;
    }
    return ZINQTCPSOCKET_OK;
}

extern "C" void _zinqTcpSocket_SetFlag(_zinqTcpSocket s, zinq_u32 bits) noexcept
{
    // The field is atomic, so bits can be added without the lock, and those set by others at the
    // same time are not lost.
    if (s != nullptr) s->flag.fetch_or(bits);
}

extern "C" zinq_u64 _zinqTcpSocket_GetStats(_zinqTcpSocket s, _zinqTcpSocketStats which) noexcept
{
    if (s == nullptr) return 0;
    zinq::MutexLock lock(s->lock);
    // The timer starts with the first query, so sockets nobody asks about cost none. Until its
    // first tick the rates read 0. A closed socket gets none, as nothing would stop it afterwards.
    if (s->snapTimer == 0 && s->status != ZINQTCPSOCKET_CLOSED) {
        // Taken before the timer exists, since the tick uses the socket as its closure. Close
        // gives it back through the timer's destruction, and the failure branch at once.
        ++s->refCount;
        if (zinqEvent_CreateTimer(&s->snapTimer, ZINQ_ID_EVM_TIMER_QUEUE, _zinqTcpSocket_SnapStats,
                                  kSnapInterval, s) != ZINQ_OK) {
            s->snapTimer = 0;
            --s->refCount;
        }
    }
    // The cast sends negative values beyond the limit too, so any index outside the table answers
    // 0.
    return static_cast<zinq_u32>(which) < ZINQTCPSOCKET_STATSLIMIT ? s->socketStats[which] : 0;
}

extern "C" void _zinqTcpSocket_SnapStats(zinqEvent event, zinqMsg, void *closure) noexcept
{
    auto *s = static_cast<_zinqTcpSocket>(closure);
    zinq::MutexLock lock(s->lock);
    // A tick that was waiting for the lock while Close removed the timer finds 0 here and leaves
    // the counters alone.
    if (event != s->snapTimer) return;
    zinq_u64 *now = s->socketStats;
    const zinq_u64 *snap = s->snapStats;
    const auto interval = static_cast<zinq_u64>(kSnapInterval);
    // Bytes per second over the last interval: from 20000 to 50000 bytes in 10 seconds gives 3000.
    // The division drops the remainder, so fewer than 10 new bytes give 0.
    now[ZINQTCPSOCKET_INRATE] = (now[ZINQTCPSOCKET_INBYTES] - snap[ZINQTCPSOCKET_INBYTES]) / interval;
    now[ZINQTCPSOCKET_OUTRATE] =
        (now[ZINQTCPSOCKET_OUTBYTES] - snap[ZINQTCPSOCKET_OUTBYTES]) / interval;
    // Taken after the rates are computed; copied earlier, the differences would all be 0.
    memcpy(s->snapStats, s->socketStats, sizeof s->snapStats);
}

extern "C" void _zinqTcpSocket_ResetStats(_zinqTcpSocket s) noexcept
{
    if (s == nullptr) return;
    zinq::MutexLock lock(s->lock);
    memset(s->socketStats, 0, sizeof s->socketStats);
    // Both tables must go together. With an old snapshot above the new counters the next
    // difference would wrap to a huge unsigned number.
    memset(s->snapStats, 0, sizeof s->snapStats);
}

extern "C" zinq_bool _zinqTcpSocket_IsLocal(_zinqTcpSocket s) noexcept
{
    if (s == nullptr) return ZINQ_FALSE;
    zinq::MutexLock lock(s->lock);
    return s->isLocal;
}

// Local socket paths.

extern "C" zinq_status _zinqTcpSocket_BuildLocalPath(char *path, zinq_u32 length,
                                                     const char *name) noexcept
{
    if (name == nullptr || path == nullptr) return ZINQ_INVALID_ARG;
    // Only the part after the last colon names the file: "host:12" becomes ipc.12 in the
    // directory, and a name without a colon is used whole.
    const char *colon = strrchr(name, ':');
    const char *part = colon != nullptr ? colon + 1 : name;
    const int n = snprintf(path, length, "%s/ipc.%s", ipcDir(), part);
    // snprintf answers the length it needed, without the NUL, so a result equal to `length` is
    // already cut. The buffer then holds a shortened path that must not be used.
    if (n < 0 || static_cast<zinq_u32>(n) >= length) return ZINQ_OS_ERROR;
    return ZINQ_OK;
}

extern "C" const char *_zinqTcpSocket_LocalDir(void) noexcept
{
    // The text may belong to the environment, so a caller that keeps it for long should copy it.
    return ipcDir();
}

extern "C" zinq_bool _zinqTcpSocket_LocalDirUsable(const char *dir) noexcept
{
    if (dir == nullptr) return ZINQ_FALSE;
    int error = 0;
    const int fd = openIpcDir(dir, &error);
    // The descriptor served only for the checks, and the answer does not keep the directory from
    // changing later.
    if (fd >= 0) close(fd);
    // A missing directory counts as usable: a bind can create it, and a connect into it simply
    // fails.
    return fd >= 0 || error == ENOENT ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool _zinqTcpSocket_IsLocalInUse(const char *path) noexcept
{
    if (path == nullptr) return ZINQ_FALSE;
    // Nothing is deleted in a directory that is not to be used.
    if (!folderUsable(path)) return ZINQ_TRUE;
    // Only a socket file can be stale: any other file at the path (or a link) is somebody
    // else's and stays.
    struct stat st;
    // Only a path that certainly does not exist is free. Any other failure, such as a directory
    // that may not be searched, is answered with in use.
    if (lstat(path, &st) != 0) return errno == ENOENT ? ZINQ_FALSE : ZINQ_TRUE;
    if (!S_ISSOCK(st.st_mode)) return ZINQ_TRUE;
    // A plain connect is the test: whether a process listens cannot be seen from the file. The
    // probe uses no plug-in, so the other side sees no handshake.
    _zinqTcpSocket probe = nullptr;
    if (_zinqTcpSocket_CreateConnect(&probe, ZINQTCPSOCKET_NONE, ZINQ_ID_EVM_IO_QUEUE, ZINQ_TRUE) !=
        ZINQTCPSOCKET_OK)
        return ZINQ_TRUE;
    // The cautious answer is the default, and also covers a full backlog, where the connect
    // answers WOULDBLOCK because somebody does listen.
    zinq_bool inUse = ZINQ_TRUE;
    // Refused: nobody listens there any more. Any other failure (no permission, say) leaves
    // the socket to its owner.
    if (_zinqTcpSocket_ConnectLocal(probe, path) == ZINQTCPSOCKET_CONNREFUSED) {
        // Removing the file lets the following bind succeed; a bind does not replace an existing
        // one.
        unlink(path);
        inUse = ZINQ_FALSE;
    }
    // Also ends a connect still in progress, with its events.
    _zinqTcpSocket_Destroy(probe);
    return inUse;
}

// The send vector.

extern "C" _zinqSocketVector _zinqSocketVector_Create(zinq_u32 initialEntries) noexcept
{
    // The capacity grows by doubling, which would never get anywhere from 0.
    if (initialEntries < 2) initialEntries = 2;
    auto *v = static_cast<_zinqSocketVector>(calloc(1, sizeof(__zinqSocketVector)));
    if (v == nullptr) return nullptr;
    v->va = static_cast<_zinqSocketVectorEntryRec *>(
        calloc(initialEntries, sizeof(_zinqSocketVectorEntryRec)));
    if (v->va == nullptr) {
        free(v);
        return nullptr;
    }
    v->nA = initialEntries;
    return v;
}

extern "C" void _zinqSocketVector_Destroy(_zinqSocketVector v) noexcept
{
    if (v == nullptr) return;
    // Only the table of entries is freed. The data the entries point to belongs to whoever added
    // it.
    free(v->va);
    free(v);
}

extern "C" zinq_bool _zinqSocketVector_Add(_zinqSocketVector v, const void *data,
                                           zinq_u32 size) noexcept
{
    if (v == nullptr) return ZINQ_FALSE;
    // Keeps one entry spare after each addition: with room for 2, the first goes in directly and
    // the second first doubles the table to 4.
    if (v->nU + 1 >= v->nA) {
        const zinq_u32 capacity = v->nA * 2;
        auto *grown = static_cast<_zinqSocketVectorEntryRec *>(
            realloc(v->va, static_cast<size_t>(capacity) * sizeof(_zinqSocketVectorEntryRec)));
        // The old table is still valid after a failed realloc, so the vector keeps its entries and
        // can still be sent.
        if (grown == nullptr) return ZINQ_FALSE;
        v->va = grown;
        v->nA = capacity;
    }
    // The data is not copied and must stay unchanged until it has been sent or removed. The cast
    // is needed because iovec has no const pointer, though sending only reads.
    v->va[v->nU].iov_base = const_cast<void *>(data);
    v->va[v->nU].iov_len = size;
    ++v->nU;
    v->nB += size;
    return ZINQ_TRUE;
}

extern "C" void _zinqSocketVector_Remove(_zinqSocketVector v, zinq_u32 entries) noexcept
{
    if (v == nullptr || entries == 0) return;
    // Asking for more than there is empties the vector. The table keeps its capacity for the next
    // additions.
    if (entries >= v->nU) {
        v->nU = 0;
        v->nB = 0;
        return;
    }
    // The lengths are subtracted before the move below overwrites these entries.
    for (zinq_u32 i = 0; i < entries; ++i) v->nB -= static_cast<zinq_u32>(v->va[i].iov_len);
    memmove(v->va, v->va + entries, (v->nU - entries) * sizeof(_zinqSocketVectorEntryRec));
    v->nU -= entries;
}

// Meant for the count a partial send reports. With entries of 10, 20 and 30 bytes, removing 25
// drops the first, moves the second 15 bytes on so that 5 remain, leaves 35 bytes in all and
// answers 1.
extern "C" zinq_u32 _zinqSocketVector_RemoveBytes(_zinqSocketVector v, zinq_u32 bytes) noexcept
{
    if (v == nullptr) return 0;
    // Taking everything also clears empty entries at the end. Past this point fewer bytes go than
    // there are, so at least one entry remains.
    if (bytes >= v->nB) {
        const zinq_u32 removed = v->nU;
        v->nU = 0;
        v->nB = 0;
        return removed;
    }
    zinq_u32 whole = 0;
    zinq_u32 rest = bytes;
    // An empty entry is never larger than the rest, so those at the front go too, even when no
    // bytes are left to remove. They would otherwise stop a sender that ends at an empty entry.
    while (whole < v->nU && v->va[whole].iov_len <= rest) {
        rest -= static_cast<zinq_u32>(v->va[whole].iov_len);
        ++whole;
    }
    _zinqSocketVector_Remove(v, whole);
    if (rest != 0) {
        // After the removal the entry that was taken in part is at the front. Only pointer and
        // length move; the data stays where it is.
        v->va[0].iov_base = static_cast<zinq_u8 *>(v->va[0].iov_base) + rest;
        v->va[0].iov_len -= rest;
        v->nB -= rest;
    }
    // Counts only entries that are gone completely, so a caller can release their data. The one
    // cut short is not included and is still needed.
    return whole;
}
