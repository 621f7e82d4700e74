// The stream socket object: one TCP or local (path) stream descriptor whose readiness becomes
// callbacks on an event queue, with an optional plug-in between the object and the descriptor
// (see libqz/link/sockplugin.h). Every byte-stream connection of the system runs over it. Also the
// send vector, the growable gathered-write list of the link queue and the web server.
//
// Locks: each socket has one recursive lock that guards every field of its record. Readiness
// callbacks and completions run without it; preempt callbacks and the connect, accept and
// disconnect hooks run with it held. The OS calls of Send, Sendv and Recv (and the plug-in
// hooks that replace them) run without it. The socket lock is taken after the lock of the
// record that owns the socket (a link queue's lock), never before.
#pragma once

#include <sys/uio.h>

#include <atomic>

#include "libqz/base/thread.h"
#include "zinq/ids.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

// Bytes of a local socket address's path, its NUL included.
#define ZINQTCPSOCKET_LOCAL_PATH_SIZE 108

typedef enum {
    ZINQTCPSOCKET_UNKNOWN = 0,
    ZINQTCPSOCKET_CONNECT = 1,
    ZINQTCPSOCKET_LISTEN = 2,
    ZINQTCPSOCKET_ACCEPT = 3
} _zinqTcpSocketType;

typedef enum {
    ZINQTCPSOCKET_CLOSED = 0,
    ZINQTCPSOCKET_OPEN = 1,
    ZINQTCPSOCKET_LISTENING = 2,
    ZINQTCPSOCKET_PENDING = 3,
    ZINQTCPSOCKET_CONNECTED = 4,
    ZINQTCPSOCKET_DISCONNECTED = 5
} _zinqTcpSocketStatus;

typedef enum {
    ZINQTCPSOCKET_NONBLOCKING = 0,
    ZINQTCPSOCKET_BLOCKING = 1,
    ZINQTCPSOCKET_SYNCHRONOUS = 2 // blocking, and every transfer completes in full
} _zinqTcpSocketBlockingMode;

typedef enum {
    ZINQTCPSOCKET_SHUNT_NONE = 0,
    ZINQTCPSOCKET_SHUNT_RW = 1, // read readiness runs the write callback
    ZINQTCPSOCKET_SHUNT_WR = 2  // write readiness runs the read callback
} _zinqTcpSocketShunt;

typedef enum {
    ZINQTCPSOCKET_INBYTES = 0,   // bytes handed to readers
    ZINQTCPSOCKET_OUTBYTES = 1,  // bytes accepted for sending
    ZINQTCPSOCKET_COMPRIN = 2,   // compressed bytes taken off the wire (plug-in's count)
    ZINQTCPSOCKET_COMPROUT = 3,  // compressed bytes put on the wire (plug-in's count)
    ZINQTCPSOCKET_INRATE = 4,    // bytes per second over the last 10-second interval
    ZINQTCPSOCKET_OUTRATE = 5,
    ZINQTCPSOCKET_STATSLIMIT = 6
} _zinqTcpSocketStats;

// The result of the socket layer and of every plug-in hook. WOULDBLOCK means, for a transfer,
// "try again when ready", and for a connect, an accept or a handshake, "in progress".
typedef enum {
    ZINQTCPSOCKET_OK = 0,
    ZINQTCPSOCKET_INVALID = 1, // wrong state or argument
    ZINQTCPSOCKET_WOULDBLOCK = 2,
    ZINQTCPSOCKET_NOTCONNECTED = 3,
    ZINQTCPSOCKET_FAIL = 4,
    ZINQTCPSOCKET_NOMEMORY = 5,
    ZINQTCPSOCKET_FDLIMIT = 6,
    ZINQTCPSOCKET_BADFD = 7,
    ZINQTCPSOCKET_CONNREFUSED = 8
} _zinqTcpSocketError;

// Plug-in types; the registry has one slot per type (libqz/link/sockplugin.h). A record may carry
// any number here: the registry refuses the others.
typedef enum : zinq_u32 {
    ZINQTCPSOCKET_NONE = 0,    // plain socket
    ZINQTCPSOCKET_SSL_WEB = 1, // TLS of the administration web server
    ZINQTCPSOCKET_SSL_D2D = 2, // TLS between routing daemons
    ZINQTCPSOCKET_SSL_D2C = 3, // TLS between daemon and client library
    ZINQTCPSOCKET_ZCOMPR = 4,  // zlib stream compression
    ZINQTCPSOCKET_GUILDLIMIT = 5
} _zinqTcpSocketGuildingType;

// One entry of the send vector: the system's I/O vector element, handed to writev unchanged.
typedef struct iovec _zinqSocketVectorEntryRec;

// A growable gathered-write list. Its owner serialises every call.
typedef struct __zinqSocketVector {
    zinq_u32 nA; // capacity in entries; one always stays free
    zinq_u32 nU; // entries in use
    zinq_u32 nB; // bytes of the used entries
    _zinqSocketVectorEntryRec *va;
} __zinqSocketVector, *_zinqSocketVector;

struct __zinqTcpSocket;
typedef struct __zinqTcpSocket *_zinqTcpSocket;

// Readiness callbacks and their completions: (socket, closure).
typedef void (*_zinqTcpSocketEventCB)(_zinqTcpSocket socket, void *closure);
// A plug-in's preempt callback: takes the socket untyped. Runs with the socket's lock held.
typedef void (*_zinqTcpSocketGuildEventCB)(void *socket);

// The plug-in record: one comment per slot. Any hook may be NULL: a NULL send, sendv or recv
// hook means the plain OS call, a NULL connect or accept hook means the connection is complete
// when the TCP connection is. Hooks are called only through the socket operations.
typedef struct __zinqTcpSocketGuilding {
    // The registry slot the record belongs to.
    _zinqTcpSocketGuildingType type;
    // Once a connect has succeeded, lock held: OK ready, WOULDBLOCK handshake under way,
    // anything else fails the connection.
    _zinqTcpSocketError (*connectHook)(_zinqTcpSocket socket);
    // On a newly accepted socket, its lock held: as the connect hook; an error destroys it.
    _zinqTcpSocketError (*acceptHook)(_zinqTcpSocket socket);
    // First thing in a close of an open socket, lock held; frees the plug-in's state. The
    // result is ignored.
    _zinqTcpSocketError (*disconnectHook)(_zinqTcpSocket socket);
    // In place of send, without the lock, on a CONNECTED socket: the whole remaining length;
    // OK with the caller bytes taken (fewer is a partial send), WOULDBLOCK when none now.
    _zinqTcpSocketError (*sendHook)(_zinqTcpSocket socket, const void *bytes, zinq_u32 length,
                                    zinq_u32 *sent);
    // In place of writev, without the lock: `sent` counts caller bytes from the vector's front.
    _zinqTcpSocketError (*sendvHook)(_zinqTcpSocket socket, _zinqSocketVector vector,
                                     zinq_u32 *sent);
    // In place of recv, without the lock (from Recv) or with it (read-ahead fill): OK with the
    // bytes delivered (0 is not an end of stream), WOULDBLOCK, NOTCONNECTED at the end.
    _zinqTcpSocketError (*recvHook)(_zinqTcpSocket socket, void *buffer, zinq_u32 length,
                                    zinq_u32 *received);
} __zinqTcpSocketGuilding, _zinqTcpSocketGuildingRec, *_zinqTcpSocketGuilding;

// The socket record: allocated zeroed, reference counted. `lock` guards every field below it
// unless a field says otherwise.
struct __zinqTcpSocket {
    __zinqMutexRec lock;
    zinq_u32 refCount; // 1 after allocation: the creator's
    _zinqTcpSocketType type;
    _zinqTcpSocketStatus status;
    int socket;      // the OS descriptor; -1 while CLOSED
    int lastOsError; // errno of the last failed OS call
    zinq_bool bound;
    zinq_ipaddr32 bindAddress; // network order, as asked for
    zinq_ipport16 bindPort;    // as asked for
    zinq_ipport16 boundPort;   // as bound
    zinq_bool bindEphemeralOk;
    zinq_bool isLocal; // a local (path) socket instead of TCP
    char *pathname;    // owned copy of a local socket's path
    zinq_ipaddr32 connectAddress; // peer: connect target or accepted peer
    zinq_ipport16 connectPort;
    zinqQueue eventQueue; // the IO events are created on it
    // 0, or the queue of the write callback's event (another thread writes than reads); only
    // a plain socket takes one, so no plug-in shunts a read onto it.
    zinqQueue writeQueue;
    _zinqTcpSocketBlockingMode blockingMode;
    // Bytes read ahead of the reader; exists only while a threshold needs it or bytes wait.
    zinq_u8 *readAheadBuffer;
    zinq_u32 readAheadBufferSize;
    zinq_u32 readAheadBufferBytes;
    zinqEvent readEvent;      // 0 = none
    zinqEvent exceptionEvent; // only while a connect is in progress
    zinq_u32 readThreshold;   // 0, or bytes that must be buffered before the read callback
    _zinqTcpSocketEventCB readCallback;
    void *readCallbackArg;
    zinq_u32 readCallbackCount; // read callbacks running now
    _zinqTcpSocketEventCB readComplete; // to run when the running read callbacks return
    void *readCompleteArg;              // its closure: the cleared callback's
    zinq_u32 readCompleteCount;         // how many times
    _zinqTcpSocketGuildEventCB readPreemptCallback;
    zinqEvent writeEvent;
    _zinqTcpSocketEventCB writeCallback;
    void *writeCallbackArg;
    zinq_u32 writeCallbackCount;
    _zinqTcpSocketEventCB writeComplete;
    void *writeCompleteArg;
    zinq_u32 writeCompleteCount; // how many times: each clear's completion runs
    _zinqTcpSocketGuildEventCB writePreemptCallback;
    _zinqTcpSocketShunt shunt;
    __zinqConditionRec wakeup; // waiters for the end of a pending connection
    zinq_u32 wakeupRefs;       // threads waiting on it
    // Bits that _zinqTcpSocket_SetFlag ORs in for the plug-ins; this layer never reads them.
    // Written and read without the lock.
    std::atomic<zinq_u32> flag;
    zinq_u64 socketStats[ZINQTCPSOCKET_STATSLIMIT];
    zinq_u64 snapStats[ZINQTCPSOCKET_STATSLIMIT];
    zinqEvent snapTimer; // 10-second rate timer, made by the first _zinqTcpSocket_GetStats
    // Copied from the registry at creation; all hooks NULL for a plain socket. Read without
    // the lock by the transfer operations (it never changes after creation).
    _zinqTcpSocketGuildingRec guilding;
    void *guildingPrivate; // the plug-in's per-socket state
};
typedef struct __zinqTcpSocket _zinqTcpSocketRec;

ZINQ_EXTERN_C_BEGIN

// Creation and connection. `guildingType` names the plug-in (0 none); INVALID when it is above
// 4 or not registered. The socket's IO events go to `queue`.
_zinqTcpSocketError _zinqTcpSocket_CreateConnect(_zinqTcpSocket *out, zinq_u32 guildingType,
                                                 zinqQueue queue, zinq_bool isLocal) noexcept;
_zinqTcpSocketError _zinqTcpSocket_CreateListen(_zinqTcpSocket *out, zinq_u32 guildingType,
                                                zinqQueue queue, zinq_bool isLocal) noexcept;
// Opens a CLOSED record again (a fresh descriptor); INVALID unless CLOSED.
_zinqTcpSocketError _zinqTcpSocket_Open(_zinqTcpSocket socket) noexcept;
// Binds an OPEN socket. Port 0, or a refused port with `ephemeralOk`, binds a port the system
// picks; `boundPort` then holds it.
_zinqTcpSocketError _zinqTcpSocket_BindInet(_zinqTcpSocket socket, zinq_ipaddr32 address,
                                            zinq_ipport16 port, zinq_bool ephemeralOk) noexcept;
// Binds an OPEN local socket to `path`, making the local directory first (FAIL with ELOOP or
// ENOTDIR in `lastOsError` when something other than a directory is in its place). The socket
// file is left open to every user of the host (0666).
_zinqTcpSocketError _zinqTcpSocket_BindLocal(_zinqTcpSocket socket, const char *path) noexcept;
// A bound LISTEN socket starts listening (backlog 511).
_zinqTcpSocketError _zinqTcpSocket_Listen(_zinqTcpSocket socket) noexcept;
// Accepts one connection as a new ACCEPT socket on `queue`. With an accept hook that answers
// WOULDBLOCK the new socket is PENDING and the accept still answers OK.
_zinqTcpSocketError _zinqTcpSocket_Accept(_zinqTcpSocket listener, _zinqTcpSocket *out,
                                          zinqQueue queue) noexcept;
// OK connected at once, WOULDBLOCK in progress (the socket PENDING); INVALID unless a CONNECT
// socket that is OPEN. ZINQ_BINDADDR, when a dotted quad, chooses the local address.
_zinqTcpSocketError _zinqTcpSocket_ConnectInet(_zinqTcpSocket socket, zinq_ipaddr32 address,
                                               zinq_ipport16 port) noexcept;
_zinqTcpSocketError _zinqTcpSocket_ConnectLocal(_zinqTcpSocket socket, const char *path) noexcept;
// 0 connected, ZINQ_TIMEOUT still pending after `timeout` seconds (negative: no limit),
// ZINQ_EOF in any other state. The caller must not hold the socket's lock.
zinq_status _zinqTcpSocket_WaitForConnectionComplete(_zinqTcpSocket socket,
                                                     zinq_f64 timeout) noexcept;
// Closes the descriptor and keeps the record (it can be opened again).
_zinqTcpSocketError _zinqTcpSocket_Close(_zinqTcpSocket socket) noexcept;
// Closes and drops the creator's reference.
_zinqTcpSocketError _zinqTcpSocket_Destroy(_zinqTcpSocket socket) noexcept;

// Transfers; any thread. A PENDING socket answers WOULDBLOCK in NONBLOCKING mode and is waited
// for in the others; any other status but CONNECTED answers NOTCONNECTED. In SYNCHRONOUS mode
// the whole length is transferred; otherwise one OS call's worth.
_zinqTcpSocketError _zinqTcpSocket_Send(_zinqTcpSocket socket, const void *bytes,
                                        zinq_u32 length, zinq_u32 *sent) noexcept;
// One gathered write of at most 1024 entries and 131072 bytes; INVALID in SYNCHRONOUS mode.
// The vector is not changed: the caller removes what was sent.
_zinqTcpSocketError _zinqTcpSocket_Sendv(_zinqTcpSocket socket, _zinqSocketVector vector,
                                         zinq_u32 *sent) noexcept;
// NOTCONNECTED when the peer has closed.
_zinqTcpSocketError _zinqTcpSocket_Recv(_zinqTcpSocket socket, void *buffer, zinq_u32 length,
                                        zinq_u32 *received) noexcept;
// Fills the read-ahead buffer and copies from it without consuming.
_zinqTcpSocketError _zinqTcpSocket_Peek(_zinqTcpSocket socket, void *buffer, zinq_u32 length,
                                        zinq_u32 *received) noexcept;

// Readiness callbacks. They run on the thread that dispatches the socket's event queue.
// Set: ZINQ_INVALID_IO_SOURCE in a status that has no such readiness. Clear: ZINQ_INVALID_EVENT
// when none is set; the completion (may be NULL) runs once no callback of that direction still
// runs (at once, outside the lock, when none does).
zinq_status _zinqTcpSocket_SetReadAvailable(_zinqTcpSocket socket, _zinqTcpSocketEventCB callback,
                                            void *closure) noexcept;
zinq_status _zinqTcpSocket_SetWriteAvailable(_zinqTcpSocket socket,
                                             _zinqTcpSocketEventCB callback,
                                             void *closure) noexcept;
zinq_status _zinqTcpSocket_ClearReadAvailableEx(_zinqTcpSocket socket,
                                                _zinqTcpSocketEventCB completion) noexcept;
zinq_status _zinqTcpSocket_ClearWriteAvailableEx(_zinqTcpSocket socket,
                                                 _zinqTcpSocketEventCB completion) noexcept;
// The read callback waits until `bytes` are buffered; ZINQ_NO_MEMORY when the buffer cannot
// be sized.
zinq_status _zinqTcpSocket_SetReadThreshold(_zinqTcpSocket socket, zinq_u32 bytes) noexcept;
// Moves the socket's IO events to another queue.
zinq_status _zinqTcpSocket_SetEventQueue(_zinqTcpSocket socket, zinqQueue queue) noexcept;
// The write callback runs on `queue`'s thread from now on (0: on the event queue again), the
// read callback stays where it is. ZINQ_INVALID_ARG for a socket with a plug-in, whose reads
// and writes may trade events.
zinq_status _zinqTcpSocket_SetWriteQueue(_zinqTcpSocket socket, zinqQueue queue) noexcept;

// Settings and queries.
_zinqTcpSocketBlockingMode _zinqTcpSocket_GetBlockingMode(_zinqTcpSocket socket) noexcept;
_zinqTcpSocketError _zinqTcpSocket_SetBlockingMode(_zinqTcpSocket socket,
                                                   _zinqTcpSocketBlockingMode mode) noexcept;
// Send and receive buffers of 128 KiB where the system allows.
_zinqTcpSocketError _zinqTcpSocket_SetLargeBuffers(_zinqTcpSocket socket) noexcept;
// SO_KEEPALIVE, left alone when ZINQ_DISABLE_SO_KEEPALIVE is set; FAIL on an OS error.
_zinqTcpSocketError _zinqTcpSocket_SetKeepaliveMode(_zinqTcpSocket socket,
                                                    zinq_bool enable) noexcept;
void _zinqTcpSocket_SetFlag(_zinqTcpSocket socket, zinq_u32 bits) noexcept;
// The counter asked for; 0 for a NULL socket. The first call starts the 10-second rate timer.
zinq_u64 _zinqTcpSocket_GetStats(_zinqTcpSocket socket, _zinqTcpSocketStats which) noexcept;
void _zinqTcpSocket_ResetStats(_zinqTcpSocket socket) noexcept;
// Timer callback of the rate timer: rates over the interval, then a snapshot of the counters.
void _zinqTcpSocket_SnapStats(zinqEvent event, zinqMsg message, void *closure) noexcept;
zinq_bool _zinqTcpSocket_IsLocal(_zinqTcpSocket socket) noexcept;

// Local sockets. The path is "<dir>/ipc.<name after its last ':'>", dir being ZINQ_IPC_DIR or
// "/tmp/quillix". ZINQ_INVALID_ARG for a NULL name, ZINQ_OS_ERROR when it does not fit.
// A path must fit a local socket address with its NUL (ZINQTCPSOCKET_LOCAL_PATH_SIZE bytes);
// bind and connect refuse a longer one with FAIL and ENAMETOOLONG in `lastOsError`.
zinq_status _zinqTcpSocket_BuildLocalPath(char *path, zinq_u32 length, const char *name) noexcept;
// The directory of local sockets: ZINQ_IPC_DIR, or "/tmp/quillix".
const char *_zinqTcpSocket_LocalDir(void) noexcept;
// The directory of local sockets may be used: it is absent (binding makes it), or a directory
// (no link) owned by root, the daemons' user (65534) or this process's user. Whoever owns it
// can replace every socket in it, so another owner is refused with a log line naming the
// directory and its owner; bind, connect and the in-use probe refuse such a directory (FAIL
// with EPERM in `lastOsError`).
zinq_bool _zinqTcpSocket_LocalDirUsable(const char *dir) noexcept;
// False when the path can be bound: nothing is there, or a socket nobody listens on, which is
// deleted. Anything else at the path (a live socket, another kind of file) answers true.
zinq_bool _zinqTcpSocket_IsLocalInUse(const char *path) noexcept;

// errno to the socket layer's result, and that result to a status.
_zinqTcpSocketError _zinqTcpSocket_MapError(int osError) noexcept;
zinq_status _zinqTcpSocket_MapStatus(_zinqTcpSocketError error) noexcept;

// Send vector. NULL when out of memory.
_zinqSocketVector _zinqSocketVector_Create(zinq_u32 initialEntries) noexcept;
void _zinqSocketVector_Destroy(_zinqSocketVector vector) noexcept;
// Appends {data, size}; false when the array cannot grow (the vector unchanged).
zinq_bool _zinqSocketVector_Add(_zinqSocketVector vector, const void *data,
                                zinq_u32 size) noexcept;
// Removes the first `entries` entries (all of them when there are no more).
void _zinqSocketVector_Remove(_zinqSocketVector vector, zinq_u32 entries) noexcept;
// Consumes `bytes` from the front after a partial write: whole entries go, a partly written one
// is advanced. Answers the number of entries removed.
zinq_u32 _zinqSocketVector_RemoveBytes(_zinqSocketVector vector, zinq_u32 bytes) noexcept;

// Internal to the socket layer and its plug-in operations (libqz/link/sockplugin.cpp).
// IO event of one condition (ZINQ_IO_READ, _WRITE or _EXCEPTION), made only when missing;
// ZINQ_INVALID_IO_CONDITION for another condition. Lock held.
zinq_status __zinqTcpSocket_CreateIO(_zinqTcpSocket socket, zinq_u32 condition) noexcept;
// Destroys the event in *event (if any) and clears it; the record lives until the destroy
// completes. Lock held.
void __zinqTcpSocket_DestroyIO(_zinqTcpSocket socket, zinqEvent *event) noexcept;
// Runs the read (write) callback as a readiness would, lock held on entry and on return
// (released around the callback).
void _zinqTcpSocket_DispatchRead(_zinqTcpSocket socket) noexcept;
void _zinqTcpSocket_DispatchWrite(_zinqTcpSocket socket) noexcept;

ZINQ_EXTERN_C_END
