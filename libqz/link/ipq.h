// The inter-process queue: framed wire messages in both directions over one connected TCP or
// local stream socket, for the client-daemon link (both ends) and the routing daemons' neighbor
// links. It batches outgoing messages into few large gathered writes, keeps a backlog of what
// the socket did not take, enforces backlog limits, can make senders wait while the backlog is
// too large, pings after a quiet minute and closes with a terminate frame.
//
// Framing: each frame is a wire message whose 8-byte header is its total size (header
// included) as a big-endian u32 and the magic bytes 99 55 EE AA. A header of size 8 with the
// magic is a ping; 8 zero bytes (any header whose magic word is 0) terminate; a size below 8,
// or above the queue's inbound size, is invalid.
//
// Locks: one mutex per queue guards everything in the record. It is taken after the owning
// transport's connection lock and before the socket's lock. The data (or frames), peer-gone,
// limit and completion callbacks run without it. Reads run on the event queue given to
// _zinqIPQ_SetDataCB (queue 2 for client links), timers on queue 3, sends on the caller's
// thread.
#pragma once

#include <atomic>

#include "libqz/base/buffer.h"
#include "libqz/base/dpa.h"
#include "libqz/base/dpq.h"
#include "libqz/base/pool.h"
#include "libqz/link/tcpsocket.h"
#include "libqz/base/thread.h"
#include "zinq/ids.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

#define ZINQ_IPQ_MAGIC 0x9955EEAAu
#define ZINQ_IPQ_HEADER_SIZE 8u
// The largest frame either side of a link accepts or sends: 64 MiB.
#define ZINQ_IPQ_MAX_MESSAGE_SIZE (64u * 1024u * 1024u)

// Batch modes of _zinqIPQ_SetBatchMode (the transport's batch modes).
#define ZINQ_TRANSPORT_DEFAULT_BATCH 0u
#define ZINQ_TRANSPORT_TIMER_BATCH 1u

typedef enum {
    IPQ_NO_LIMIT = 0,
    IPQ_TIME_LIMIT = 1,
    IPQ_MSG_COUNT_LIMIT = 2, // never reported by this queue
    IPQ_BYTE_SIZE_LIMIT = 3
} zinqIPQLimit;

// What a frame header announces.
typedef enum {
    ZINQ_IPQ_FRAME_MESSAGE = 0,  // a wire message of the announced size
    ZINQ_IPQ_FRAME_PING = 1,     // size 8: nothing follows
    ZINQ_IPQ_FRAME_TERMINATE = 2,
    ZINQ_IPQ_FRAME_BAD_MAGIC = 3,
    ZINQ_IPQ_FRAME_BAD_SIZE = 4  // below 8, or above the inbound size
} _zinqIPQFrameKind;

// The transport record of the link handshake, 64 bytes, every field big-endian.
typedef struct _zinqIPQTransportRec {
    zinq_u8 msgType[4];       // 2 offer, 3 counter-offer, 1 accept, 0 reject
    zinq_u8 queueType[4];     // must be 2
    zinq_u8 flags[4];         // 0; passed through by the check
    zinq_u8 outboundLimit[2]; // 0 when sent; the receiving queue takes it as its size limit
    zinq_u8 numQueues[2];     // must be 1
    zinq_u8 alignment_1[4];
    zinq_u8 inboundSize[4];   // largest message the record's sender accepts
    zinq_u8 outboundSize[4];  // largest message the record's sender sends
    zinq_u8 alignment_2[36];
} _zinqIPQTransportRec;
static_assert(sizeof(_zinqIPQTransportRec) == 64, "the transport record is 64 bytes on the wire");

enum : zinq_u32 {
    ZINQ_IPQ_REJECT = 0,
    ZINQ_IPQ_ACCEPT = 1,
    ZINQ_IPQ_OFFER = 2,
    ZINQ_IPQ_COUNTER_OFFER = 3,
};

typedef struct __zinqIPQ *_zinqIPQ;

// The buffers a queue takes (the daemons keep a shared pool of each kind).
typedef enum {
    ZINQ_IPQ_BUFFER_READ = 0,       // a fresh read
    ZINQ_IPQ_BUFFER_READ_GROWN = 1, // a read that continues a large frame
    ZINQ_IPQ_BUFFER_COALESCE = 2,   // small messages copied together
    ZINQ_IPQ_BUFFER_FRAME = 3       // the ping and terminate frames
} _zinqIPQBufferKind;

// `messages` belong to the callback: it keeps or releases each one.
typedef void (*_zinqIPQDataCB)(_zinqIPQ queue, _zinqDpa messages, void *arg);
// Whole frames of one read, not decoded: bytes [0, length) of `buf` are message frames back to
// back, pings among them (frames of 8 bytes). The callback takes references on `buf` for what
// it keeps; the queue reuses the buffer for its next read when it holds the only one.
typedef void (*_zinqIPQFramesCB)(_zinqIPQ queue, _zinqBuffer buf, zinq_u32 length, void *arg);
typedef void (*_zinqIPQPeerGoneCB)(_zinqIPQ queue, void *arg);
typedef void (*_zinqIPQCompleteCB)(_zinqIPQ queue, void *arg);
typedef void (*_zinqIPQLimitCB)(_zinqIPQ queue, zinqIPQLimit which, zinq_u32 waiting,
                                zinq_u32 dropped, zinq_u32 bytesDropped, void *arg);
// Builds the message that tells the peer what its backlog lost: `dropped` messages of
// `bytesDropped` bytes (each at most 2^32 - 1) since the last notice, the last for `which`
// limit, with `waiting` messages waiting before they went. Called under the queue's lock, so it
// must take no lock a sender may hold around an enqueue and must not call the queue. The queue
// takes the message (and destroys it); NULL when none could be built.
typedef zinqMsg (*_zinqIPQNoticeCB)(_zinqIPQ queue, zinqIPQLimit which, zinq_u32 waiting,
                                    zinq_u32 dropped, zinq_u32 bytesDropped, void *arg);
// Queues whose backlogs are bounded together (see _zinqIPQGroup_Create).
typedef struct __zinqIPQGroup *_zinqIPQGroup;

// One piece of outgoing data: bytes [off, size) of a retained buffer.
typedef struct __zinqIPQActive {
    zinq_f64 enqueueTime; // seconds: the cached time when queued, plus 0.5
    _zinqBuffer buf;      // one reference held
    zinq_u32 off;         // first unsent byte
    zinq_u32 size;        // end offset of the data
    zinq_u32 count;       // messages in the data
    zinq_u8 coalesced;    // `buf` is a queue-owned coalescing buffer
    zinq_u8 frontQueued;  // queued at high priority
    struct _zinqPoolBlockRec_tag *block; // pool bookkeeping
} _zinqIPQActiveRec, *_zinqIPQActive;

// The backlog behind the active write record.
typedef struct __zinqIPQPending {
    _zinqDpq list;          // of _zinqIPQActive
    zinq_f64 time_limit;    // seconds, 0 = none
    zinq_u32 size_limit;    // bytes, 0 = none
    zinq_u32 msg_count;     // messages not yet written, active record included
    zinq_u64 byte_size;     // unsent bytes of the list, active record excluded
    zinq_f64 now;           // cached current time, seconds
    bool writeEnabled;      // waiting for the socket to become writable
    bool inFlight;          // with writeEnabled: the last write took everything (not blocked)
    zinq_f64 lastWrite;     // when (library clock) the socket last took everything queued
    zinqEvent timerEvent;   // 0.5-second limit check
    zinqEvent flushEvent;   // 0.025-second flush
    zinq_u32 window_size;   // backlog above which senders wait (when asked to)
    __zinqConditionRec wait_cond;
    bool sender_waiting;
    bool drop_msgs;
    _zinqIPQLimitCB callback;
    void *arg;
    // Drop mode: what the limits dropped and the peer has not been told of yet, and the limit
    // of the last drop. With a notice builder the peer is told by a notice that goes ahead of
    // what follows the losses, built when a write reaches it; else the limit callback tells the
    // owner at the next check, which a drop brings forward.
    zinq_u64 lostMsgs;
    zinq_u64 lostBytes;
    zinqIPQLimit lostWhich;
    _zinqIPQNoticeCB notice;
    void *noticeArg;
    zinq_f64 lossLogged; // when (library clock) a drop was last logged; 0 never
} _zinqIPQPendingRec;

typedef struct __zinqIPQAccounting {
    zinq_u32 attempts;
    zinq_u32 failures;
    zinq_u32 partials;
    zinq_u32 messages;
    zinq_u64 bytes;
    zinq_u64 bytesQueued;
    zinq_u64 backlogPeak;
    zinq_u32 doingStats; // trace each transfer (IPQ_ACCOUNTING bits 1 and 2)
    char given[1024];    // trace line of the byte counts asked for (reads) or sent (writes)
    char received[1024]; // trace line of the byte counts received
    zinq_u32 count;      // entries in the trace lines
    zinq_u32 zeroSends;
} _zinqIPQStatRec;

// The read record: the buffer being filled and how far.
typedef struct __zinqIPQReading {
    _zinqBuffer buf; // NULL while no frame is in progress (header bytes then sit in `head`)
    zinq_u32 off;    // bytes held
    zinq_u32 frame;  // blocking read: size of the frame being read, 0 while reading its header
} _zinqIPQReadingRec;

// Guarded by `lock`.
struct __zinqIPQ {
    __zinqMutexRec lock;
    _zinqTcpSocket tcpSocket; // owned; destroyed with the queue
    zinq_u32 references;      // the creator's, plus one per armed event callback
    bool isValid;             // cleared by destroy; every entry point refuses an invalid queue
    zinq_u8 doBatch;          // explicit batch nesting
    zinq_u8 timerBatch;       // timer batching on
    _zinqIPQCompleteCB completeCB;
    zinq_u8 head[ZINQ_IPQ_HEADER_SIZE]; // header of the next frame in blocking reads
    _zinqIPQReadingRec in;
    _zinqIPQActiveRec out; // the active write record; `buf` NULL when none
    _zinqIPQPendingRec pending;
    bool blockOnExcessiveBacklog;
    bool ownWriter; // the writable callback runs on a writer thread (_zinqIPQ_SetWriteQueue)
    zinq_u32 doStats; // print a summary at destroy
    _zinqIPQStatRec inStats, outStats;
    bool active;         // a read or write since the last ping tick
    bool blocking;       // the queue is in blocking mode
    zinq_f64 closeDeadline; // graceful destroy: when (library clock, seconds) it ends; 0 none
    bool activeIncoming; // data arrived since the last _zinqIPQ_CheckActiveIncoming
    bool reading;        // the drain routine is the socket's read callback
    zinq_u32 batchWrite; // coalescing buffer size: 16384
    zinq_u32 blindRead;  // fresh read buffer size: 131072
    zinq_u32 inboundSize; // largest frame accepted
    _zinqIPQDataCB onData;
    zinqQueue onDataQueue;
    void *onDataArg; // also the completion argument
    _zinqDpa msgs;   // messages decoded by one read
    _zinqIPQFramesCB onFrames; // when set, reads go to it instead of onData (not while blocking)
    zinqEvent pingEvent;
    _zinqIPQPeerGoneCB onPeerGone;
    void *onPeerGoneArg;
    _zinqBuffer ping; // the ping frame
    _zinqBuffer term; // the terminate frame
    _zinqPool activePool;          // of _zinqIPQActiveRec
    _zinqSocketVector sendVector;  // gather list of one write
    zinq_u32 generalFlag; // 0, 1 or 2: passed to the socket once the active message is written
    // The group the backlog counts in (NULL: none), and what it counts there: the unsent bytes
    // of the active record and the backlog when the lock was last given up. Written under the
    // lock; the group reads `groupCounted` under its own lock to find the largest backlog.
    _zinqIPQGroup group;
    std::atomic<zinq_u64> groupCounted;
};
typedef struct __zinqIPQ _zinqIPQRec;

ZINQ_EXTERN_C_BEGIN

// Builds a queue on a connected socket, which it owns from then on (on failure it is
// destroyed). A transport record must describe queue type 2 with sizes up to 64 MiB and an
// inbound size of exactly 64 MiB (0 counts as 64 MiB), else ZINQ_INVALID_TRANSPORT.
zinq_status _zinqIPQ_Create(_zinqIPQ *queue, const _zinqIPQTransportRec *transport,
                            _zinqTcpSocket socket) noexcept;
// Invalidates the queue at once; the record goes when the last event callback has let go, and
// then the completion runs with (queue, onDataArg). Graceful: flushes the backlog, sends the
// terminate frame and waits for the peer to close; it gives up on a peer that takes nothing for
// a few seconds, and on one that reads what was queued slower than 256 KiB a second. 3 for
// NULL or a queue already destroyed.
zinq_status _zinqIPQ_Destroy(_zinqIPQ queue, zinq_bool graceful) noexcept;
zinq_status _zinqIPQ_DestroyEx(_zinqIPQ queue, zinq_bool graceful,
                               _zinqIPQCompleteCB completion) noexcept;

// Queues the message's wire form; 42 when it has none, 21 on an invalid queue, 65 when a write
// fails hard, 19 out of memory.
zinq_status _zinqIPQ_Enqueue(_zinqIPQ queue, zinqMsg message, zinq_bool isHighPriority) noexcept;
// One batch: runs of messages lying back to back in one buffer go as one item.
zinq_status _zinqIPQ_EnqueueDpa(_zinqIPQ queue, _zinqDpa messages,
                                zinq_bool isHighPriority) noexcept;
void _zinqIPQ_Batch(_zinqIPQ queue) noexcept;
zinq_status _zinqIPQ_FlushBatch(_zinqIPQ queue) noexcept;
// ZINQ_TRANSPORT_TIMER_BATCH on; ZINQ_TRANSPORT_DEFAULT_BATCH only while it is off; else 27.
zinq_status _zinqIPQ_SetBatchMode(_zinqIPQ queue, zinq_u32 mode) noexcept;
// Limits on the backlog; time in whole seconds, size in bytes; 0 = none. With dropMsgs the
// size limit holds as the backlog grows: the item that takes it over drops the oldest records
// of the backlog (never the active record, never one queued at high priority) until it is
// within the limit again. Without it, the callback is told at each check while it is over.
zinq_status _zinqIPQ_SetLimits(_zinqIPQ queue, zinq_bool dropMsgs, zinq_u32 timeLimit,
                               zinq_u32 sizeLimit, _zinqIPQLimitCB callback, void *arg) noexcept;
// Drop mode: losses are told to the peer by a notice from `builder` (NULL: through the limit
// callback again), queued at high priority ahead of the messages that follow them once the
// socket takes what was queued before them. Counts add up until the notice is built, and no
// limit drops a record queued at high priority.
zinq_status _zinqIPQ_SetNotice(_zinqIPQ queue, _zinqIPQNoticeCB builder, void *arg) noexcept;

// A bound on the backlogs of many queues together: past `limit` bytes (the unsent bytes of
// their active records and backlogs), the largest backlog loses its oldest records, as its own
// size limit would drop them, until they are together a sixteenth below the limit again. The
// trimmed queues tell their losses as their own drops. The group outlives its members.
zinq_status _zinqIPQGroup_Create(_zinqIPQGroup *group, zinq_u64 limit) noexcept;
// Every member must have left (been destroyed) first.
void _zinqIPQGroup_Destroy(_zinqIPQGroup group) noexcept;
// The bytes the members hold together, and the bound on them.
zinq_u64 _zinqIPQGroup_Backlog(_zinqIPQGroup group) noexcept;
zinq_u64 _zinqIPQGroup_Limit(_zinqIPQGroup group) noexcept;
// Counts the queue's backlog in the group from now until it is destroyed; once only.
zinq_status _zinqIPQ_JoinGroup(_zinqIPQ queue, _zinqIPQGroup group) noexcept;
void _zinqIPQ_SetBlockingOnExcessiveBacklog(_zinqIPQ queue, zinq_bool doBlock) noexcept;
// Returns the previous mode.
zinq_bool _zinqIPQ_SetBlockingMode(_zinqIPQ queue, zinq_bool shouldBlock) noexcept;
// One blocking read step: *message is NULL until a frame is complete.
zinq_status _zinqIPQ_Dequeue(_zinqIPQ queue, zinqMsg *message) noexcept;

zinq_status _zinqIPQ_SetDataCB(_zinqIPQ queue, zinqQueue eventQueue, _zinqIPQDataCB callback,
                               void *arg) noexcept;
// Hands the frames of each read to `callback` (on the data callback's queue, with its
// argument) instead of messages to the data callback; NULL goes back to messages.
zinq_status _zinqIPQ_SetFramesCB(_zinqIPQ queue, _zinqIPQFramesCB callback) noexcept;
// Queues `count` whole frames, bytes [offset, offset + size) of `buf`, as one item, as
// _zinqIPQ_EnqueueDpa queues a run of messages whose images lie back to back.
zinq_status _zinqIPQ_EnqueueFrames(_zinqIPQ queue, _zinqBuffer buf, zinq_u32 offset,
                                   zinq_u32 size, zinq_u32 count) noexcept;
zinq_status _zinqIPQ_GetDataCB(_zinqIPQ queue, zinqQueue *eventQueue, _zinqIPQDataCB *callback,
                               void **arg) noexcept;
zinq_status _zinqIPQ_SetPeerGoneCB(_zinqIPQ queue, zinqQueue eventQueue,
                                   _zinqIPQPeerGoneCB callback, void *arg) noexcept;
zinq_status _zinqIPQ_SetCompletionArg(_zinqIPQ queue, void *arg) noexcept;
// Writes on a thread of their own: the writable callback runs on `queue`'s dispatcher, and a
// sender writes at once only a small item to a link with no write in flight; everything else
// goes in flight for that thread, so the sender's thread (which reads other links) only
// queues. The limits hold as before: they act as items join the backlog. ZINQ_INVALID_ARG on a
// socket with a plug-in.
zinq_status _zinqIPQ_SetWriteQueue(_zinqIPQ queue, zinqQueue writeQueue) noexcept;
zinq_status _zinqIPQ_PauseRead(_zinqIPQ queue) noexcept;
zinq_status _zinqIPQ_ResumeRead(_zinqIPQ queue) noexcept;
zinq_status _zinqIPQ_Stop(_zinqIPQ queue) noexcept;
zinq_status _zinqIPQ_SetFlag(_zinqIPQ queue, zinq_u32 flag) noexcept;

// The link handshake's record check, in place: rejects a record that is not an offer or
// counter-offer of one queue of type 2; swaps the sizes to the checker's side, replacing one
// above 64 MiB (compared unsigned); answers an offer with a counter-offer and a counter-offer
// with an accept unless a size was replaced.
void _zinqIPQ_CheckTransport(_zinqIPQTransportRec *record) noexcept;
// Whether an accepted record describes a queue this side runs (queue type 2, messages of the
// largest size both ways); *sizeLimit then holds its outbound limit. What _zinqIPQ_Create
// checks before it makes the queue.
zinq_bool _zinqIPQ_TransportUsable(const _zinqIPQTransportRec *transport,
                                   zinq_u32 *sizeLimit) noexcept;
// The offer every handshake starts from.
void _zinqIPQ_DescribeTransport(_zinqIPQTransportRec *record) noexcept;

// What an 8-byte header announces; *size is its size word.
_zinqIPQFrameKind _zinqIPQ_ClassifyHeader(const zinq_u8 *header, zinq_u32 inboundSize,
                                          zinq_u32 *size) noexcept;

// What cutting the bytes of one read into frames found.
typedef struct {
    zinq_u32 pos;           // bytes taken: whole frames and pings
    zinq_u32 need;          // bytes the frame at `pos` needs before it can be taken
    zinq_u32 messages;      // messages added to the list
    zinq_u64 bytes;         // their bytes
    _zinqIPQFrameKind stop; // MESSAGE: out of whole frames; else the header that ends the link
    bool failed;            // out of memory, or a frame that is no message image
    bool shared;            // the messages view `buf` itself (else an exact copy, or none)
    _zinqBuffer source;     // without a list: what the frames lie in, `buf` or an exact copy
                            // (one reference for the caller), NULL when none was taken
} _zinqIPQFrames;

// Cuts bytes [0, held) of a read buffer into frames, from the start: each whole message frame
// becomes a message (a shell over `buf`, or over an exact copy when `buf` is much larger than
// what it holds) appended to `out`; pings are skipped. Stops at a partial frame, at a header
// that ends the link, or at a failure. Without a list (`out` NULL) no message is made: the
// frames stay in `source`. No socket and no lock: the read path's decoder.
void _zinqIPQ_ReadFrames(_zinqBuffer buf, zinq_u32 held, zinq_u32 inboundSize, _zinqDpa out,
                         _zinqIPQFrames *frames) noexcept;

// Queries: 0 for a NULL or invalid queue.
zinq_bool _zinqIPQ_CheckActiveIncoming(_zinqIPQ queue) noexcept;
zinq_bool _zinqIPQ_IsValid(_zinqIPQ queue) noexcept;
_zinqTcpSocket _zinqIPQ_GetSocket(_zinqIPQ queue) noexcept;
zinq_u64 _zinqIPQ_CalcPending(_zinqIPQ queue) noexcept;
zinq_u64 _zinqIPQ_QueuedMemory(_zinqIPQ queue, zinq_u32 *bufferCount,
                               zinq_u64 *dataBytes) noexcept;
zinq_u64 _zinqIPQ_GetTotalIn(_zinqIPQ queue) noexcept;
zinq_u64 _zinqIPQ_GetTotalOut(_zinqIPQ queue) noexcept;
zinq_u64 _zinqIPQ_GetPeakBacklog(_zinqIPQ queue) noexcept;
zinq_u32 _zinqIPQ_GetInMsg(_zinqIPQ queue) noexcept;
zinq_u32 _zinqIPQ_GetOutMsg(_zinqIPQ queue) noexcept;
zinq_u64 _zinqIPQ_GetSocketStats(_zinqIPQ queue, _zinqTcpSocketStats which) noexcept;
void _zinqIPQ_ResetStats(_zinqIPQ queue) noexcept;

// "0", or the count in units of 1024 with "K", "M" or "G"; 3 when it does not fit.
zinq_status _zinq_Bytes2String(zinq_u64 bytes, char *buffer, zinq_u32 length) noexcept;

// ---- Defined by each program's flavour (libqz/lib/ for the client library) ----
// The allocated and free counts of the link queues' shared buffer pools (eight counters, the
// pointers optional); all 0 where the queues take their buffers from the heap.
void _zinqIPQ_PoolMemory(zinq_u32 counters[8]) noexcept;
// A buffer of one of the queue's kinds; NULL when none can be had.
_zinqBuffer _zinqIPQ_GetBuffer(_zinqIPQBufferKind kind, zinq_u32 size) noexcept;
// Logs that a read got no buffer.
void _zinqIPQ_ReadBufferFailed(void) noexcept;
// An exact copy of the first `length` bytes of a read buffer, for the messages of one read.
_zinqBuffer _zinqIPQ_CopyReadBuffer(_zinqBuffer buffer, zinq_u32 length) noexcept;

ZINQ_EXTERN_C_END
