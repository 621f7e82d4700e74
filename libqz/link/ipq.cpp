// The inter-process queue.
#include "libqz/link/ipq.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/byteorder.h"
#include "libqz/base/clock.h"
#include "libqz/runtime/evmgr.h"
#include "libqz/base/log.h"
#include "libqz/msg/msg.h"
#include "libqz/runtime/open.h"
#include "libqz/link/sockplugin.h"
#include "libqz/base/strings.h"
#include "zinq/events.h"

// Queues whose backlogs are bounded together. Lock order: the group's lock, then a member's
// queue lock; never the other way (a queue updates its count in `total` without it).
struct __zinqIPQGroup {
    __zinqMutexRec lock;
    zinq_u64 limit;                // bytes
    std::atomic<zinq_u64> total;   // the members' counts added up
    // Guarded by `lock`.
    _zinqDpa members;              // of _zinqIPQ, each valid until it leaves
    zinq_f64 trimLogged;           // when (library clock) a trim was last logged; 0 never
};

namespace {

constexpr zinq_u32 kBatchWrite = 16384;       // coalescing buffer
constexpr zinq_u32 kBlindRead = 131072;       // fresh read buffer
constexpr zinq_u32 kMaxRead = 163840;         // one read, and the largest read buffer made blind
constexpr zinq_u32 kMaxGather = 131072;       // bytes of one gathered write
constexpr zinq_u32 kMaxGatherEntries = 1024;  // pieces of one gathered write
constexpr zinq_u32 kCoalesceLimit = 2048;     // items up to this size are copied together
constexpr zinq_u64 kDetachBacklog = 1u << 20; // backlog past which large items are copied out
                                              // of buffers they fill less than 4/5 of
constexpr zinq_u32 kLowMemoryWrite = 4096;    // write size after the socket lacked memory
constexpr zinq_u32 kWindowSize = 16u * 1024u * 1024u; // backlog above which senders wait
constexpr zinq_u32 kFirstPendingSlots = 4;
constexpr zinq_u32 kFirstMessageSlots = 32;
constexpr zinq_u32 kRecordsPerBlock = 1024;
constexpr zinq_u32 kRecordRefresh = 102;
constexpr zinq_f64 kAgeAllowance = 0.5;       // added to the enqueue time of every record
constexpr zinq_f64 kPingInterval = 60.0;
constexpr zinq_f64 kFlushInterval = 0.025;
// Default batch mode: an item that comes within this long of a write that took everything is
// part of a burst and waits for the writable callback; one that comes later is written at once.
constexpr zinq_f64 kBurstWindow = 20e-6;
constexpr zinq_f64 kLimitInterval = 0.5;
constexpr zinq_f64 kSenderWait = 1.0;         // one wait of a sender blocked on the window
constexpr zinq_f64 kLossLogInterval = 60.0;   // a queue's drops are logged once in this long
                                              // (and a group's trims)
constexpr zinq_u64 kGroupSlack = 16;          // a trim ends 1/16 below the group's limit
constexpr zinq_u64 kGroupStep = 64;           // and takes at most 1/64 of it below the next
                                              // largest backlog before it looks again
// A graceful destroy gives up on a peer that takes nothing for this long (each write waits at
// most this long, and so does the wait for the peer to close) and ends at the latest this long
// after it began plus the time what was queued takes at kGracefulRate bytes a second: a peer
// that reads, however slowly its machine lets it, gets everything, a silent one ends it soon.
constexpr zinq_f64 kGracefulWait = 5.0;
constexpr zinq_f64 kGracefulRate = 256.0 * 1024.0;
constexpr zinq_u32 kDiscardRead = 1024;
constexpr zinq_u32 kTraceEntries = 100;
constexpr zinq_u32 kGrownReadNum = 5, kGrownReadDen = 4; // a grown read buffer: 1.25 x blindRead

// IPQ_ACCOUNTING bits.
enum : zinq_u32 {
    kAccountSummary = 1,
    kAccountReads = 2,
    kAccountWrites = 4,
};

zinq_f64 now() noexcept
{
    return _zinqEvm_Now();
}

void retainBuffer(_zinqBuffer b) noexcept
{
    _zinq_AtomicIncrement(&b->refs, &b->lock);
}

// Releases a lock the caller holds once, for the life of the scope: callbacks run without it.
class Unlocked {
public:
    explicit Unlocked(__zinqMutexRec &m) noexcept : m_(m) { _zinqMutex_Unlock(&m_); }
    ~Unlocked() { _zinqMutex_Lock(&m_); }
    Unlocked(const Unlocked &) = delete;
    Unlocked &operator=(const Unlocked &) = delete;

private:
    __zinqMutexRec &m_;
};

void finalFree(_zinqIPQ q) noexcept;
void trimGroup(_zinqIPQGroup g) noexcept;

// The last reference frees the record; never the last while the caller holds the lock.
void releaseQueue(_zinqIPQ q) noexcept
{
    bool last;
    {
        zinq::MutexLock lock(q->lock);
        last = --q->references == 0;
    }
    if (last) finalFree(q);
}

// Deque walking by position from the head.
_zinqIPQActive pendingAt(const _zinqIPQRec *q, zinq_u32 i) noexcept
{
    const _zinqDpq l = q->pending.list;
    return static_cast<_zinqIPQActive>(l->a[(l->head + i) & l->wMask]);
}

zinq_u32 unsent(const _zinqIPQActiveRec *r) noexcept
{
    return r->size - r->off;
}

_zinqIPQActive takeRecord(_zinqIPQ q) noexcept
{
    auto *r = static_cast<_zinqIPQActive>(zinq::poolTake(q->activePool, sizeof(_zinqIPQActiveRec)));
    if (r == nullptr) return nullptr;
    r->enqueueTime = 0;
    r->buf = nullptr;
    r->off = r->size = r->count = 0;
    r->coalesced = r->frontQueued = 0;
    return r;
}

void giveRecord(_zinqIPQ q, _zinqIPQActive r) noexcept
{
    zinq::poolGive(q->activePool, r);
}

// A record that leaves unsent: its buffer goes and its messages no longer wait.
void dropRecord(_zinqIPQ q, _zinqIPQActive r) noexcept
{
    _zinqBuffer_Release(r->buf);
    q->pending.msg_count -= r->count;
    giveRecord(q, r);
}

void clearActive(_zinqIPQ q) noexcept
{
    q->out.buf = nullptr;
    q->out.off = q->out.size = q->out.count = 0;
    q->out.coalesced = q->out.frontQueued = 0;
}

void dropActive(_zinqIPQ q) noexcept
{
    if (q->out.buf == nullptr) return;
    _zinqBuffer_Release(q->out.buf);
    q->pending.msg_count -= q->out.count;
    clearActive(q);
}

zinq_u32 saturate32(zinq_u64 value) noexcept
{
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<zinq_u32>(value);
}

// Losses wait for their notice: nothing queued behind the active record is written before it.
bool owesNotice(const _zinqIPQRec *q) noexcept
{
    return q->pending.notice != nullptr && q->pending.lostMsgs != 0;
}

// A backlog record a limit takes: counted as lost until the peer or the owner is told.
// The first loss of a minute is logged. Lock held.
void loseRecord(_zinqIPQ q, _zinqIPQActive r, zinqIPQLimit which, bool byGroup) noexcept
{
    _zinqIPQPendingRec &p = q->pending;
    p.lostMsgs += r->count;
    p.lostBytes += unsent(r);
    p.lostWhich = which;
    p.byte_size -= unsent(r);
    dropRecord(q, r);
    const zinq_f64 t = now();
    if (p.lossLogged == 0 || t - p.lossLogged >= kLossLogInterval || t < p.lossLogged) {
        p.lossLogged = t;
        const zinq_ipaddr32 a = q->tcpSocket->connectAddress;
        const auto *o = reinterpret_cast<const zinq_u8 *>(&a);
        _zinq_derror("backlog for %u.%u.%u.%u:%u over %s: the oldest messages are dropped.",
                     o[0], o[1], o[2], o[3], ntohs(q->tcpSocket->connectPort),
                     byGroup ? "the bound of all backlogs"
                     : which == IPQ_TIME_LIMIT ? "its time limit" : "its size limit");
    }
}

// Drops the oldest backlog record a limit may take: the first not queued at high priority
// (those stand at the front, and a notice of losses is one). False when there is none. Lock
// held.
bool dropOldest(_zinqIPQ q, zinqIPQLimit which, bool byGroup = false) noexcept
{
    _zinqDpq list = q->pending.list;
    zinq_u32 i = 0;
    while (i < list->nU && pendingAt(q, i)->frontQueued) ++i;
    if (i == list->nU) return false;
    const _zinqIPQActive r = pendingAt(q, i);
    _zinqDpq_Remove(list, static_cast<zinq_i32>((list->head + i) & list->wMask));
    loseRecord(q, r, which, byGroup);
    return true;
}

// The queue's count in its group brought up to date: the unsent bytes of the active record and
// the backlog. Lock held.
void syncGroup(_zinqIPQ q) noexcept
{
    _zinqIPQGroup g = q->group;
    if (g == nullptr) return;
    const zinq_u64 held = q->pending.byte_size + (q->out.buf != nullptr ? unsent(&q->out) : 0);
    const zinq_u64 was = q->groupCounted.load(std::memory_order_relaxed);
    if (held == was) return;
    q->groupCounted.store(held, std::memory_order_relaxed);
    if (held > was)
        g->total.fetch_add(held - was, std::memory_order_relaxed);
    else
        g->total.fetch_sub(was - held, std::memory_order_relaxed);
}

// Counts the queue in its group as the scope ends. Declared after the lock guard of an entry
// point, it runs while the lock is still held.
class GroupCount {
public:
    explicit GroupCount(_zinqIPQ q) noexcept : q_(q) {}
    ~GroupCount() { syncGroup(q_); }
    GroupCount(const GroupCount &) = delete;
    GroupCount &operator=(const GroupCount &) = delete;

private:
    _zinqIPQ q_;
};

// Events, each holding a queue reference while armed. Lock held.

void eventDone(zinqEvent, void *closure) noexcept
{
    releaseQueue(static_cast<_zinqIPQ>(closure));
}

void socketCallbackDone(_zinqTcpSocket, void *closure) noexcept
{
    releaseQueue(static_cast<_zinqIPQ>(closure));
}

bool armTimer(_zinqIPQ q, zinqEvent *field, zinq_f64 interval, zinqEventCallback callback) noexcept
{
    if (*field != 0) return true;
    ++q->references;
    if (zinqEvent_CreateTimer(field, ZINQ_ID_EVM_TIMER_QUEUE, callback, interval, q) != ZINQ_OK) {
        *field = 0;
        --q->references;
        return false;
    }
    return true;
}

void disarmTimer(_zinqIPQ q, zinqEvent *field) noexcept
{
    if (*field == 0) return;
    const zinqEvent ev = *field;
    *field = 0;
    if (zinqEvent_DestroyEx(ev, eventDone) != ZINQ_OK) --q->references;
}

void flushRoutine(_zinqTcpSocket socket, void *closure) noexcept;
void flushTimerCB(zinqEvent event, zinqMsg, void *closure) noexcept;
void limitTimerCB(zinqEvent event, zinqMsg, void *closure) noexcept;
void pingTimerCB(zinqEvent event, zinqMsg, void *closure) noexcept;
void drainRoutine(_zinqTcpSocket socket, void *closure) noexcept;

void armWritable(_zinqIPQ q) noexcept
{
    if (q->pending.writeEnabled) return;
    ++q->references;
    if (_zinqTcpSocket_SetWriteAvailable(q->tcpSocket, flushRoutine, q) != ZINQ_OK) {
        --q->references;
        return;
    }
    q->pending.writeEnabled = true;
}

void disarmWritable(_zinqIPQ q) noexcept
{
    if (!q->pending.writeEnabled) return;
    q->pending.writeEnabled = false;
    q->pending.inFlight = false;
    if (_zinqTcpSocket_ClearWriteAvailableEx(q->tcpSocket, socketCallbackDone) != ZINQ_OK)
        --q->references;
}

void cancelWriteEvents(_zinqIPQ q) noexcept
{
    disarmWritable(q);
    disarmTimer(q, &q->pending.flushEvent);
}

void startReading(_zinqIPQ q) noexcept
{
    if (q->reading) return;
    ++q->references;
    if (_zinqTcpSocket_SetReadAvailable(q->tcpSocket, drainRoutine, q) != ZINQ_OK) {
        --q->references;
        return;
    }
    q->reading = true;
}

void stopReading(_zinqIPQ q) noexcept
{
    if (!q->reading) return;
    q->reading = false;
    if (_zinqTcpSocket_ClearReadAvailableEx(q->tcpSocket, socketCallbackDone) != ZINQ_OK)
        --q->references;
}

// After a partial or refused write: wait for writability; under timer batching: the flush
// timer. Either way the limit check runs while a backlog exists. Lock held.
void scheduleWrite(_zinqIPQ q, bool partial) noexcept
{
    if (!q->isValid) return;
    if (partial) {
        q->pending.inFlight = false;
        armWritable(q);
        disarmTimer(q, &q->pending.flushEvent);
    } else {
        armTimer(q, &q->pending.flushEvent, kFlushInterval, flushTimerCB);
    }
    armTimer(q, &q->pending.timerEvent, kLimitInterval, limitTimerCB);
    q->pending.now = now();
}

// A trace line of "%7d" entries, printed after 100 of them.
void traceEntry(_zinqIPQStatRec *stats, zinq_u32 given, const zinq_u32 *received) noexcept
{
    char entry[16];
    snprintf(entry, sizeof entry, "%7d", static_cast<int>(given));
    _zinq_strcat(stats->given, entry, sizeof stats->given);
    if (received != nullptr) {
        snprintf(entry, sizeof entry, "%7d", static_cast<int>(*received));
        _zinq_strcat(stats->received, entry, sizeof stats->received);
    }
    if (++stats->count < kTraceEntries) return;
    if (received != nullptr)
        printf("%s\n%s\n", stats->given, stats->received);
    else
        printf("%s\n", stats->given);
    fflush(stdout);
    stats->given[0] = '\0';
    stats->received[0] = '\0';
    stats->count = 0;
}

// Inserts a high-priority record ahead of every normal one, behind earlier high-priority ones.
bool pushHighPriority(_zinqDpq list, _zinqIPQActive r) noexcept
{
    zinq_u32 front = 0;
    while (front < list->nU &&
           static_cast<_zinqIPQActive>(list->a[(list->head + front) & list->wMask])->frontQueued)
        ++front;
    if (!_zinqDpq_PushFirst(list, r)) return false;
    for (zinq_u32 i = 0; i < front; ++i)
        std::swap(list->a[(list->head + i) & list->wMask], list->a[(list->head + i + 1) & list->wMask]);
    return true;
}

// The notice of what the limits dropped goes ahead of the backlog once nothing older waits in
// the active record: the socket took everything queued before the losses, so the peer reads
// again, and the notice counts every loss until now. A notice that cannot be built or queued
// is given up (the builder says why); the backlog goes on either way. Lock held.
void tellLosses(_zinqIPQ q) noexcept
{
    _zinqIPQPendingRec &p = q->pending;
    if (!owesNotice(q) || q->out.buf != nullptr) return;
    const zinq_u32 dropped = saturate32(p.lostMsgs);
    const zinq_u32 bytes = saturate32(p.lostBytes);
    const zinq_u32 waiting = saturate32(p.msg_count + p.lostMsgs);
    p.lostMsgs = 0;
    p.lostBytes = 0;
    zinqMsg m = p.notice(q, p.lostWhich, waiting, dropped, bytes, p.noticeArg);
    if (m == nullptr) return;
    _zinqBuffer buf = _zinqMsg_Buffer(m);
    _zinqIPQActive r = buf != nullptr ? takeRecord(q) : nullptr;
    if (r != nullptr) {
        const zinq_u32 size = _zinq_get_u32(buf->data + m->wire_off);
        r->enqueueTime = p.now + kAgeAllowance;
        r->buf = buf;
        r->off = m->wire_off;
        r->size = m->wire_off + size;
        r->count = 1;
        r->frontQueued = 1;
        if (pushHighPriority(p.list, r)) {
            retainBuffer(buf);
            ++q->outStats.messages;
            ++p.msg_count;
            q->outStats.bytesQueued += size;
            p.byte_size += size;
        } else {
            giveRecord(q, r);
        }
    }
    zinqMsg_Destroy(m);
}

// The head of the backlog becomes the active record when there is none.
void promoteHead(_zinqIPQ q) noexcept
{
    if (q->out.buf != nullptr || q->pending.list->nU == 0) return;
    auto *r = static_cast<_zinqIPQActive>(_zinqDpq_Pop(q->pending.list));
    q->pending.byte_size -= unsent(r);
    q->out = *r;
    q->out.block = nullptr;
    giveRecord(q, r);
}

// The gather list of one write: the active rest, then (unless a flag waits for the active
// message, or losses wait for their notice) the backlog in order, within `cap` bytes and 1024
// pieces.
void gather(_zinqIPQ q, zinq_u32 cap) noexcept
{
    _zinqSocketVector v = q->sendVector;
    _zinqSocketVector_Remove(v, v->nU);
    zinq_u32 total = std::min(unsent(&q->out), cap);
    _zinqSocketVector_Add(v, q->out.buf->data + q->out.off, total);
    if (q->generalFlag != 0 || owesNotice(q)) return;
    for (zinq_u32 i = 0; i < q->pending.list->nU && total < cap && v->nU < kMaxGatherEntries;
         ++i) {
        const _zinqIPQActive r = pendingAt(q, i);
        const zinq_u32 piece = std::min(unsent(r), cap - total);
        if (!_zinqSocketVector_Add(v, r->buf->data + r->off, piece)) break;
        total += piece;
    }
}

// Takes `n` written bytes off the active record and then the backlog. Lock held.
void consume(_zinqIPQ q, zinq_u32 n) noexcept
{
    const zinq_u32 rest = unsent(&q->out);
    if (n < rest) {
        q->out.off += n;
        ++q->outStats.partials;
        return;
    }
    n -= rest;
    dropActive(q);
    if (q->generalFlag != 0) {
        _zinqTcpSocket_SetFlag(q->tcpSocket, q->generalFlag);
        q->generalFlag = 0;
    }
    while (n > 0 && q->pending.list->nU > 0) {
        const _zinqIPQActive r = pendingAt(q, 0);
        const zinq_u32 left = unsent(r);
        _zinqDpq_Pop(q->pending.list);
        if (n >= left) {
            n -= left;
            q->pending.byte_size -= left;
            dropRecord(q, r);
            continue;
        }
        r->off += n;
        q->pending.byte_size -= left;
        n = 0;
        q->out = *r;
        q->out.block = nullptr;
        giveRecord(q, r);
        ++q->outStats.partials;
    }
}

bool nothingLeft(const _zinqIPQRec *q) noexcept
{
    return q->out.buf == nullptr && q->pending.list->nU == 0;
}

// Wakes senders waiting on the window once the backlog is within it. Lock held.
void wakeSenders(_zinqIPQ q) noexcept
{
    if (q->pending.sender_waiting && q->pending.byte_size <= q->pending.window_size)
        _zinqCondition_Broadcast(&q->pending.wait_cond);
}

// During a graceful destroy a blocking write may wait only for what is left of its time, and
// no longer than kGracefulWait. False when nothing is left. Lock held.
bool limitCloseWrite(_zinqIPQ q) noexcept
{
    const zinq_f64 left = std::min(q->closeDeadline - now(), kGracefulWait);
    if (left <= 0) return false;
    struct timeval stall;
    stall.tv_sec = static_cast<time_t>(left);
    stall.tv_usec = static_cast<suseconds_t>((left - static_cast<zinq_f64>(stall.tv_sec)) * 1e6);
    if (stall.tv_sec == 0 && stall.tv_usec == 0) stall.tv_usec = 1;
    setsockopt(__zinqTcpSocket_GetSocket(q->tcpSocket), SOL_SOCKET, SO_SNDTIMEO, &stall,
               sizeof stall);
    return true;
}

// Coalescing in the default batch mode. A sender that is not in a burst writes at once and
// arms nothing: the I/O thread is not woken. An item that comes within kBurstWindow of a write
// that took everything starts a write in flight: it waits, the writable callback is armed, and
// whatever joins the backlog meanwhile is written with it in one call by that callback, which
// keeps the write in flight until one of its turns finds nothing to write. So one burst costs
// one wake-up of the I/O thread and a few writes, and a sender of one message at a time pays
// neither. Lock held.
bool coalesces(const _zinqIPQRec *q) noexcept
{
    return q->isValid && !q->blocking && q->doBatch == 0 && q->timerBatch == 0 &&
           q->closeDeadline == 0;
}

// Nothing is left to check: the limit check ends, unless it still has drops to report to the
// owner. Lock held.
void endLimitChecks(_zinqIPQ q) noexcept
{
    const _zinqIPQPendingRec &p = q->pending;
    if (p.lostMsgs != 0 && p.notice == nullptr) return;
    disarmTimer(q, &q->pending.timerEvent);
}

// Everything handed to the socket: a write by the writable callback stays in flight while
// coalescing, a direct one only stamps the time; else the write events end. Lock held.
void wroteAll(_zinqIPQ q) noexcept
{
    endLimitChecks(q);
    if (coalesces(q)) {
        disarmTimer(q, &q->pending.flushEvent);
        q->pending.inFlight = q->pending.writeEnabled;
        q->pending.now = now(); // the age stamp of what queues meanwhile
        q->pending.lastWrite = q->pending.now;
        return;
    }
    cancelWriteEvents(q);
}

// An item queued behind a write in flight: the backlog limits are checked while it waits, as
// behind a partial write. True when the item is large enough to be written at once: copying
// gains it nothing and the socket is not blocked. Lock held.
bool queuedInFlight(_zinqIPQ q, zinq_u32 size) noexcept
{
    if (q->pending.time_limit != 0 || q->pending.size_limit != 0)
        armTimer(q, &q->pending.timerEvent, kLimitInterval, limitTimerCB);
    return q->pending.inFlight && size > kCoalesceLimit && !q->ownWriter;
}

// A new active item that comes within the burst window of the last write that took
// everything: the write goes in flight and the item waits for the writable callback. False
// when it should be written at once. Lock held.
bool startsBurst(_zinqIPQ q, zinq_u32 size) noexcept
{
    if (!coalesces(q) || q->pending.writeEnabled || size > kCoalesceLimit ||
        q->pending.lastWrite == 0)
        return false;
    const zinq_f64 t = now();
    if (t - q->pending.lastWrite >= kBurstWindow || t < q->pending.lastWrite) return false;
    armWritable(q);
    q->pending.inFlight = q->pending.writeEnabled;
    if (!q->pending.inFlight) return false;
    q->pending.now = t;
    queuedInFlight(q, size); // the limit check while it waits
    return true;
}

// With a writer thread of its own, a new active item larger than a coalesced one goes in
// flight for that thread instead of being written by the sender. False when the sender should
// write it. Lock held.
bool handsOver(_zinqIPQ q, zinq_u32 size) noexcept
{
    if (!q->ownWriter || !coalesces(q) || q->pending.writeEnabled || size <= kCoalesceLimit)
        return false;
    armWritable(q);
    q->pending.inFlight = q->pending.writeEnabled;
    if (!q->pending.inFlight) return false;
    q->pending.now = now();
    queuedInFlight(q, size); // the limit check while it waits
    return true;
}

// Writes the active record and as much of the backlog as one gathered write takes; in blocking
// mode until nothing is left. 0, or 65 when the socket failed (the active record is dropped),
// or 50 when a graceful destroy ran out of time. *blocked tells the caller that the socket
// took less than it was given. Lock held.
zinq_status sendActive(_zinqIPQ q, bool *blocked = nullptr) noexcept
{
    zinq_u32 cap = kMaxGather;
    if (blocked != nullptr) *blocked = false;
    for (;;) {
        tellLosses(q);
        promoteHead(q);
        if (q->out.buf == nullptr) {
            cancelWriteEvents(q);
            endLimitChecks(q);
            return ZINQ_OK;
        }
        if (q->closeDeadline != 0 && !limitCloseWrite(q)) return ZINQ_TIMEOUT;
        gather(q, cap);
        const zinq_u32 offered = q->sendVector->nB;
        zinq_u32 n = 0;
        const _zinqTcpSocketError e = _zinqTcpSocket_Sendv(q->tcpSocket, q->sendVector, &n);
        ++q->outStats.attempts;
        q->active = true;
        const zinq_u64 backlog = q->pending.byte_size + unsent(&q->out);
        if (backlog > q->outStats.backlogPeak) q->outStats.backlogPeak = backlog;
        if (q->outStats.doingStats != 0) traceEntry(&q->outStats, e == ZINQTCPSOCKET_OK ? n : 0, nullptr);
        if (e == ZINQTCPSOCKET_WOULDBLOCK) {
            ++q->outStats.failures;
            if (blocked != nullptr) *blocked = true;
            scheduleWrite(q, true);
            return ZINQ_OK;
        }
        if (e == ZINQTCPSOCKET_NOMEMORY) {
            ++q->outStats.failures;
            if (offered > kLowMemoryWrite) {
                ++q->outStats.zeroSends;
                cap = kLowMemoryWrite;
                continue;
            }
            if (q->blocking) {
                dropActive(q);
                return ZINQ_INVALID_IO_SOURCE;
            }
            if (blocked != nullptr) *blocked = true;
            scheduleWrite(q, true);
            return ZINQ_OK;
        }
        if (e != ZINQTCPSOCKET_OK) {
            dropActive(q);
            return ZINQ_INVALID_IO_SOURCE;
        }
        q->outStats.bytes += n;
        if (n == 0) ++q->outStats.zeroSends;
        consume(q, n);
        wakeSenders(q);
        if (nothingLeft(q)) {
            wroteAll(q);
            return ZINQ_OK;
        }
        if (!q->blocking) {
            if (blocked != nullptr) *blocked = n < offered;
            scheduleWrite(q, true);
            return ZINQ_OK;
        }
    }
}

// Writes until the socket takes no more or nothing is left. Lock held.
zinq_status flushAll(_zinqIPQ q) noexcept
{
    for (;;) {
        bool blocked = false;
        if (zinq_status s = sendActive(q, &blocked); s != ZINQ_OK) return s;
        if (blocked || nothingLeft(q) || q->blocking) return ZINQ_OK;
    }
}

// The active record from a new item, written according to the batch state. Lock held.
zinq_status placeActive(_zinqIPQ q, _zinqBuffer buf, zinq_u32 offset, zinq_u32 size,
                        zinq_u32 count) noexcept
{
    q->out.enqueueTime = q->pending.now + kAgeAllowance;
    q->out.buf = buf;
    q->out.off = offset;
    q->out.size = offset + size;
    q->out.count = count;
    q->out.coalesced = 0;
    q->out.frontQueued = 0;
    if (q->blocking) return sendActive(q);
    // A write in flight: the writable callback takes this item with whatever follows it.
    if (q->pending.writeEnabled && q->doBatch == 0)
        return queuedInFlight(q, size) ? sendActive(q) : ZINQ_OK;
    if (startsBurst(q, size) || handsOver(q, size)) return ZINQ_OK;
    if (q->doBatch == 0 && q->timerBatch == 0) return sendActive(q);
    if (q->doBatch != 0) return ZINQ_OK;
    if (size >= kMaxGather) return sendActive(q);
    scheduleWrite(q, false);
    return ZINQ_OK;
}

// The limit check runs while a backlog exists; `now`: it has something to tell at once. Lock
// held.
void checkSoon(_zinqIPQ q, bool now) noexcept
{
    if (!armTimer(q, &q->pending.timerEvent, kLimitInterval, limitTimerCB)) return;
    if (now) zinqEvent_ResetTimerInterval(q->pending.timerEvent, 0);
}

// Bytes that joined the backlog (which held `before` bytes) are held to its limits from then
// on, whatever keeps them from being written: a write in flight, a blocked socket or an open
// batch (every list enqueue is one). In drop mode the size limit holds at once: the oldest
// records go until the backlog is within it, for a local publisher fills in the half second
// between checks many times any limit. The check runs while a backlog exists, and comes at
// once when it has something to tell: a backlog that went over the size limit (without
// dropping), or the first drops the limit callback reports (a reader that catches up within
// the half second must still learn what it missed). The check puts the timer back on its
// interval. Lock held.
void backlogGrew(_zinqIPQ q, zinq_u64 before) noexcept
{
    _zinqIPQPendingRec &p = q->pending;
    if (!q->isValid || (p.time_limit == 0 && p.size_limit == 0)) return;
    bool tell = false;
    if (p.size_limit != 0 && p.byte_size > p.size_limit) {
        if (p.drop_msgs) {
            const bool untold = p.lostMsgs == 0;
            while (p.byte_size > p.size_limit && dropOldest(q, IPQ_BYTE_SIZE_LIMIT)) {
            }
            tell = untold && p.lostMsgs != 0 && p.notice == nullptr;
        } else {
            tell = before <= p.size_limit;
        }
    }
    checkSoon(q, tell);
}

// Appends an item behind the active record: small normal items are copied into a coalescing
// buffer, others get a record of their own, which takes a reference on the item's buffer.
// Lock held.
zinq_status appendItem(_zinqIPQ q, _zinqBuffer buf, zinq_u32 offset, zinq_u32 size,
                       zinq_u32 count, bool high) noexcept
{
    _zinqDpq list = q->pending.list;
    while (list->nU > 0 && list->a[list->tail] == nullptr) _zinqDpq_PopLast(list);
    const bool toActive = list->nU == 0;
    _zinqIPQActive target = toActive ? &q->out : static_cast<_zinqIPQActive>(list->a[list->tail]);
    if (q->doBatch != 0 && toActive) q->pending.now = now();
    // A record queued at high priority stays alone: no limit drops it, and nothing else may
    // share that.
    if (size <= kCoalesceLimit && !high && !target->frontQueued) {
        bool fits = target->coalesced && target->buf->size - target->size >= size;
        if (!fits && unsent(target) <= kCoalesceLimit) {
            const zinq_u32 rest = unsent(target);
            _zinqBuffer merged = _zinqIPQ_GetBuffer(ZINQ_IPQ_BUFFER_COALESCE, kBatchWrite);
            if (merged != nullptr) {
                memcpy(merged->data, target->buf->data + target->off, rest);
                _zinqBuffer_Release(target->buf);
                target->buf = merged;
                target->off = 0;
                target->size = rest;
                target->coalesced = 1;
                fits = true;
            }
        }
        if (fits) {
            memcpy(target->buf->data + target->size, buf->data + offset, size);
            target->size += size;
            target->count += count;
            target->enqueueTime = q->pending.now + kAgeAllowance;
            if (!toActive) {
                q->pending.byte_size += size;
                backlogGrew(q, q->pending.byte_size - size);
            }
            return ZINQ_OK;
        }
    }
    _zinqIPQActive r = takeRecord(q);
    if (r == nullptr) return ZINQ_NO_MEMORY;
    // In a backlog that has grown, an item that leaves more than a quarter of its buffer to
    // other bytes (messages that share a read's buffer) waits in an exact copy: else it would
    // keep the whole buffer alive while the limits count only its own bytes.
    _zinqBuffer exact = nullptr;
    if (q->pending.byte_size >= kDetachBacklog && buf->size - size > size / 4)
        exact = _zinqBuffer_Copy(buf, offset, size, size);
    r->enqueueTime = q->pending.now + kAgeAllowance;
    r->buf = exact != nullptr ? exact : buf;
    r->off = exact != nullptr ? 0 : offset;
    r->size = r->off + size;
    r->count = count;
    r->frontQueued = high ? 1 : 0;
    if (!(high ? pushHighPriority(list, r) : _zinqDpq_Push(list, r))) {
        giveRecord(q, r);
        if (exact != nullptr) _zinqBuffer_Release(exact);
        return ZINQ_NO_MEMORY;
    }
    if (exact == nullptr) retainBuffer(buf);
    q->pending.byte_size += size;
    backlogGrew(q, q->pending.byte_size - size);
    return ZINQ_OK;
}

// Queues one item of `count` whole frames: bytes [offset, offset + size) of `buf`. Lock held.
zinq_status enqueueItem(_zinqIPQ q, _zinqBuffer buf, zinq_u32 offset, zinq_u32 size,
                        zinq_u32 count, bool high) noexcept
{
    if (!q->isValid) return ZINQ_DAEMON_NOT_CONNECTED;
    if (q->out.buf != nullptr && q->blockOnExcessiveBacklog) {
        while (_zinq_IsOpen() && q->pending.byte_size > q->pending.window_size) {
            if (!q->pending.writeEnabled) scheduleWrite(q, true);
            q->pending.sender_waiting = true;
            _zinqCondition_TimedWait(&q->pending.wait_cond, &q->lock, kSenderWait);
            q->pending.sender_waiting = false;
            if (!q->isValid) return ZINQ_DAEMON_NOT_CONNECTED;
        }
    }
    // A backlog left without an active record (a flag held the write to the active message)
    // goes before the new item, and a notice of losses before both.
    tellLosses(q);
    promoteHead(q);
    q->outStats.messages += count;
    q->pending.msg_count += count;
    q->outStats.bytesQueued += size;
    if (q->out.buf == nullptr) {
        retainBuffer(buf);
        return placeActive(q, buf, offset, size, count);
    }
    if (q->timerBatch != 0 && !q->pending.writeEnabled &&
        static_cast<zinq_u64>(unsent(&q->out)) + q->pending.byte_size + size > kMaxGather) {
        if (zinq_status s = sendActive(q); s != ZINQ_OK) {
            q->pending.msg_count -= count;
            return s;
        }
        if (q->out.buf == nullptr && q->pending.list->nU == 0) {
            retainBuffer(buf);
            return placeActive(q, buf, offset, size, count);
        }
    }
    if (zinq_status s = appendItem(q, buf, offset, size, count, high); s != ZINQ_OK) {
        q->pending.msg_count -= count;
        return s;
    }
    if (q->blocking) return sendActive(q);
    if (q->pending.writeEnabled && q->doBatch == 0 && q->timerBatch == 0 &&
        queuedInFlight(q, size))
        return sendActive(q);
    if (q->doBatch != 0 || q->timerBatch != 0 || q->pending.writeEnabled) return ZINQ_OK;
    return sendActive(q);
}

// Answers a terminate: not sent while an active record exists (which is dropped: the link is
// going), else written. 3 in the first case. Lock held.
zinq_status sendTerminate(_zinqIPQ q) noexcept
{
    if (q->out.buf != nullptr) {
        dropActive(q);
        return ZINQ_INVALID_ARG;
    }
    retainBuffer(q->term);
    ++q->pending.msg_count;
    q->out.enqueueTime = q->pending.now + kAgeAllowance;
    q->out.buf = q->term;
    q->out.off = 0;
    q->out.size = ZINQ_IPQ_HEADER_SIZE;
    q->out.count = 1;
    return sendActive(q);
}

// Calls the peer-gone callback without the lock. Reading stops first: a peer that is gone
// keeps its socket readable, and its owner may destroy the queue later, from another thread.
// Lock held once.
void reportPeerGone(_zinqIPQ q) noexcept
{
    stopReading(q);
    _zinqIPQPeerGoneCB callback = q->onPeerGone;
    void *arg = q->onPeerGoneArg;
    if (callback == nullptr) return;
    Unlocked unlocked(q->lock);
    callback(q, arg);
}

void logPeer(_zinqIPQ q, const char *format) noexcept
{
    const zinq_ipaddr32 a = q->tcpSocket->connectAddress;
    const auto *o = reinterpret_cast<const zinq_u8 *>(&a);
    _zinq_derror(format, o[0], o[1], o[2], o[3], ntohs(q->tcpSocket->connectPort));
}

void releaseReadBuffer(_zinqIPQ q) noexcept
{
    _zinqBuffer_Release(q->in.buf);
    q->in.buf = nullptr;
    q->in.off = 0;
    q->in.frame = 0;
}

// Reads with the socket; the accounting of one read. Lock held.
_zinqTcpSocketError readSome(_zinqIPQ q, zinq_u8 *into, zinq_u32 length, zinq_u32 *got) noexcept
{
    *got = 0;
    const _zinqTcpSocketError e = _zinqTcpSocket_Recv(q->tcpSocket, into, length, got);
    ++q->inStats.attempts;
    if (q->inStats.doingStats != 0) traceEntry(&q->inStats, length, got);
    if (e == ZINQTCPSOCKET_OK) {
        q->active = true;
        q->activeIncoming = true;
    } else if (e != ZINQTCPSOCKET_WOULDBLOCK) {
        ++q->inStats.failures;
    }
    return e;
}

// One step of the blocking read: a complete message, none yet (0), or the failure. Lock held.
zinq_status dequeueStep(_zinqIPQ q, zinqMsg *message) noexcept
{
    *message = nullptr;
    for (;;) {
        zinq_u32 got = 0;
        _zinqTcpSocketError e;
        if (q->in.frame == 0) {
            e = readSome(q, q->head + q->in.off, ZINQ_IPQ_HEADER_SIZE - q->in.off, &got);
        } else {
            const zinq_u32 want = std::min(q->in.frame - q->in.off, kMaxRead);
            e = readSome(q, q->in.buf->data + q->in.off, want, &got);
        }
        if (e == ZINQTCPSOCKET_WOULDBLOCK) return ZINQ_OK;
        if (e == ZINQTCPSOCKET_NOMEMORY) return q->blocking ? ZINQ_NO_MEMORY : ZINQ_OK;
        if (e != ZINQTCPSOCKET_OK) return ZINQ_INVALID_IO_SOURCE;
        q->in.off += got;
        if (q->in.frame == 0) {
            if (q->in.off < ZINQ_IPQ_HEADER_SIZE) continue;
            zinq_u32 size = 0;
            switch (_zinqIPQ_ClassifyHeader(q->head, q->inboundSize, &size)) {
            case ZINQ_IPQ_FRAME_PING: q->in.off = 0; continue;
            case ZINQ_IPQ_FRAME_TERMINATE:
                q->in.off = 0;
                sendTerminate(q);
                return ZINQ_INVALID_IO_SOURCE;
            case ZINQ_IPQ_FRAME_BAD_MAGIC:
                q->in.off = 0;
                logPeer(q, "bad magic from %u.%u.%u.%u:%u\n");
                return ZINQ_INVALID_IO_SOURCE;
            case ZINQ_IPQ_FRAME_BAD_SIZE:
                q->in.off = 0;
                logPeer(q, "message with invalid size from %u.%u.%u.%u:%u\n");
                return ZINQ_INVALID_IO_SOURCE;
            case ZINQ_IPQ_FRAME_MESSAGE: break;
            }
            _zinqBuffer b = _zinqIPQ_GetBuffer(ZINQ_IPQ_BUFFER_READ_GROWN, size);
            if (b == nullptr) return ZINQ_NO_MEMORY;
            memcpy(b->data, q->head, ZINQ_IPQ_HEADER_SIZE);
            q->in.buf = b;
            q->in.frame = size;
        }
        if (q->in.off < q->in.frame) continue;
        zinqMsg m = nullptr;
        const zinq_u32 size = q->in.frame;
        zinq_status s = _zinqMsg_CreateFromBuffer(&m, q->in.buf, 0);
        releaseReadBuffer(q);
        if (s != ZINQ_OK) return s;
        ++q->inStats.messages;
        q->inStats.bytes += size;
        *message = m;
        return ZINQ_OK;
    }
}

// Hands the decoded messages to the data callback without the lock; they are the callback's.
void deliver(_zinqIPQ q) noexcept
{
    if (q->msgs->nU == 0) return;
    _zinqIPQDataCB callback = q->onData;
    void *arg = q->onDataArg;
    if (callback == nullptr) {
        for (zinq_u32 i = 0; i < q->msgs->nU; ++i) _zinqMsg_Release(static_cast<zinqMsg>(q->msgs->a[i]));
        q->msgs->nU = 0;
        return;
    }
    {
        Unlocked unlocked(q->lock);
        callback(q, q->msgs, arg);
    }
    q->msgs->nU = 0;
}

// The drain routine: the socket's read callback. Reads what is there, cuts it into frames and
// hands the messages over; the buffer of one read is shared by its messages unless it is much
// larger than its data (then they get an exact copy).
void drainRoutine(_zinqTcpSocket, void *closure) noexcept
{
    auto *q = static_cast<_zinqIPQ>(closure);
    zinq::MutexLock lock(q->lock);
    GroupCount counted(q);
    if (!q->isValid) return;
    if (q->blocking) {
        zinqMsg m = nullptr;
        const zinq_status s = dequeueStep(q, &m);
        if (m != nullptr && _zinqDpa_Add(q->msgs, m)) {
            deliver(q);
        } else if (m != nullptr) {
            _zinqMsg_Release(m);
        }
        if (s != ZINQ_OK && q->isValid) reportPeerGone(q);
        return;
    }

    if (q->in.buf == nullptr) {
        q->in.buf = _zinqIPQ_GetBuffer(ZINQ_IPQ_BUFFER_READ, std::min(q->blindRead, kMaxRead));
        if (q->in.buf == nullptr) {
            _zinqIPQ_ReadBufferFailed();
            reportPeerGone(q);
            return;
        }
        // Header bytes a blocking read left behind.
        if (q->in.off != 0) memcpy(q->in.buf->data, q->head, q->in.off);
        q->in.frame = 0;
    }
    _zinqBuffer buf = q->in.buf;
    const zinq_u32 room = std::min(buf->size - q->in.off, kMaxRead);
    zinq_u32 got = 0;
    const _zinqTcpSocketError e = readSome(q, buf->data + q->in.off, room, &got);
    if (e == ZINQTCPSOCKET_WOULDBLOCK || e == ZINQTCPSOCKET_NOMEMORY) return;
    if (e != ZINQTCPSOCKET_OK) {
        releaseReadBuffer(q);
        reportPeerGone(q);
        return;
    }
    q->in.off += got;
    const bool full = q->in.off == buf->size;

    // Frames from the start of the buffer.
    _zinqIPQFrames frames;
    const _zinqIPQFramesCB onFrames = q->onFrames;
    _zinqIPQ_ReadFrames(buf, q->in.off, q->inboundSize, onFrames != nullptr ? nullptr : q->msgs,
                        &frames);
    q->inStats.messages += frames.messages;
    q->inStats.bytes += frames.bytes;
    const bool gone = frames.stop != ZINQ_IPQ_FRAME_MESSAGE || frames.failed;
    if (frames.stop == ZINQ_IPQ_FRAME_TERMINATE) sendTerminate(q);
    if (frames.stop == ZINQ_IPQ_FRAME_BAD_MAGIC) logPeer(q, "bad magic from %u.%u.%u.%u:%u\n");
    if (frames.stop == ZINQ_IPQ_FRAME_BAD_SIZE)
        logPeer(q, "message with invalid size from %u.%u.%u.%u:%u\n");
    bool shared = frames.shared;
    const zinq_u32 pos = frames.pos;
    const zinq_u32 need = frames.need;

    if (onFrames == nullptr) {
        deliver(q);
    } else if (frames.source != nullptr) {
        {
            Unlocked unlocked(q->lock);
            onFrames(q, frames.source, pos, q->onDataArg);
        }
        if (frames.source != buf) _zinqBuffer_Release(frames.source);
        // The buffer is read into again unless the callback kept a reference to it.
        shared = frames.source == buf &&
                 std::atomic_ref<zinq_u32>(buf->refs).load(std::memory_order_acquire) != 1;
    }

    if (gone) {
        releaseReadBuffer(q);
        if (q->isValid) reportPeerGone(q);
        return;
    }
    if (!q->isValid) return; // destroyed by the data callback: the buffers go with the record
    if (pos == q->in.off) {
        // Everything consumed: a buffer the messages share goes with them, another is reused.
        if (shared) {
            releaseReadBuffer(q);
        } else {
            q->in.off = 0;
        }
        return;
    }
    if (!full) ++q->inStats.partials;
    const zinq_u32 rest = q->in.off - pos;
    if (shared || buf->size < need) {
        const zinq_u32 roomy =
            std::min(q->blindRead * kGrownReadNum / kGrownReadDen, kMaxRead);
        _zinqBuffer next = _zinqIPQ_GetBuffer(ZINQ_IPQ_BUFFER_READ_GROWN, std::max(need, roomy));
        if (next == nullptr) {
            _zinqIPQ_ReadBufferFailed();
            releaseReadBuffer(q);
            reportPeerGone(q);
            return;
        }
        memcpy(next->data, buf->data + pos, rest);
        _zinqBuffer_Release(buf);
        q->in.buf = next;
    } else if (pos != 0) {
        memmove(buf->data, buf->data + pos, rest);
    }
    q->in.off = rest;
}

// Writable callback: writes until the socket takes no more; wakes blocked senders.
void flushRoutine(_zinqTcpSocket, void *closure) noexcept
{
    auto *q = static_cast<_zinqIPQ>(closure);
    zinq::MutexLock lock(q->lock);
    GroupCount counted(q);
    if (!q->isValid) {
        cancelWriteEvents(q);
        return;
    }
    flushAll(q);
    wakeSenders(q);
}

void flushTimerCB(zinqEvent event, zinqMsg, void *closure) noexcept
{
    auto *q = static_cast<_zinqIPQ>(closure);
    zinq::MutexLock lock(q->lock);
    GroupCount counted(q);
    if (event != q->pending.flushEvent) return;
    if (!q->isValid || nothingLeft(q)) {
        cancelWriteEvents(q);
        return;
    }
    disarmTimer(q, &q->pending.flushEvent);
    if (q->pending.writeEnabled) return;
    flushAll(q);
    wakeSenders(q);
}

// The backlog limits, every 0.5 seconds while a backlog exists.
void limitTimerCB(zinqEvent event, zinqMsg, void *closure) noexcept
{
    auto *q = static_cast<_zinqIPQ>(closure);
    _zinqIPQLimitCB callback = nullptr;
    void *arg = nullptr;
    zinqIPQLimit which = IPQ_NO_LIMIT;
    zinq_u32 waiting = 0, dropped = 0;
    zinq_u64 bytesDropped = 0;
    {
        zinq::MutexLock lock(q->lock);
        GroupCount counted(q);
        if (event != q->pending.timerEvent || !q->isValid) return;
        _zinqIPQPendingRec &p = q->pending;
        // Brought forward by a backlog over the size limit: back on the interval.
        zinq_f64 interval = kLimitInterval;
        if (zinqEvent_GetTimerInterval(event, &interval) == ZINQ_OK && interval != kLimitInterval)
            zinqEvent_ResetTimerInterval(event, kLimitInterval);
        p.now = now();
        _zinqDpq list = p.list;
        if (p.size_limit != 0 && p.byte_size > p.size_limit && !p.drop_msgs) {
            waiting = p.msg_count;
            which = IPQ_BYTE_SIZE_LIMIT;
        } else if (p.size_limit != 0 && p.byte_size > p.size_limit) {
            // Lowered limits: the backlog goes down to the new one.
            while (p.byte_size > p.size_limit && dropOldest(q, IPQ_BYTE_SIZE_LIMIT)) {
            }
        } else if (p.drop_msgs && p.time_limit != 0) {
            // Expired records from the head; a record queued at high priority (a notice of
            // losses among them) is stepped over and kept.
            zinq_u32 i = 0;
            while (i < list->nU) {
                _zinqIPQActive r = pendingAt(q, i);
                if (r->frontQueued) {
                    ++i;
                    continue;
                }
                if (r->enqueueTime + p.time_limit > p.now) break;
                _zinqDpq_Remove(list, static_cast<zinq_i32>((list->head + i) & list->wMask));
                loseRecord(q, r, IPQ_TIME_LIMIT, false);
            }
        }
        // Without a notice the owner is told what went since the last report (the limits' drops
        // and its group's); with one, the next write past the active record tells the peer.
        if (p.lostMsgs != 0 && p.notice == nullptr) {
            which = p.lostWhich;
            waiting = saturate32(p.msg_count + p.lostMsgs);
            dropped = saturate32(p.lostMsgs);
            bytesDropped = p.lostBytes;
            p.lostMsgs = 0;
            p.lostBytes = 0;
        }
        wakeSenders(q);
        if (nothingLeft(q)) endLimitChecks(q);
        if (which == IPQ_NO_LIMIT) return;
        callback = p.callback;
        arg = p.arg;
    }
    if (callback != nullptr)
        callback(q, which, waiting, dropped, saturate32(bytesDropped), arg);
}

// Every 60 seconds: a quiet link gets a ping.
void pingTimerCB(zinqEvent event, zinqMsg, void *closure) noexcept
{
    auto *q = static_cast<_zinqIPQ>(closure);
    zinq::MutexLock lock(q->lock);
    GroupCount counted(q);
    if (event != q->pingEvent || !q->isValid) return;
    if (q->active) {
        q->active = false;
        return;
    }
    if (q->out.buf != nullptr) {
        flushAll(q);
        return;
    }
    enqueueItem(q, q->ping, 0, ZINQ_IPQ_HEADER_SIZE, 1, false);
}

_zinqBuffer makeFrame(zinq_u32 size, zinq_u32 magic) noexcept
{
    _zinqBuffer b = _zinqIPQ_GetBuffer(ZINQ_IPQ_BUFFER_FRAME, ZINQ_IPQ_HEADER_SIZE);
    if (b == nullptr) return nullptr;
    _zinq_set_u32(b->data, size);
    _zinq_set_u32(b->data + 4, magic);
    return b;
}

void printRates(const _zinqIPQStatRec &s, const char *heading, bool writes) noexcept
{
    const double attempts = s.attempts != 0 ? s.attempts : 1;
    const zinq_u32 successes = s.attempts - s.failures;
    puts(heading);
    printf("  Processed %d messages totalling %.0f bytes\n", static_cast<int>(s.messages),
           static_cast<double>(s.bytes));
    printf("  Used %d attempts with %d failures and %d partials\n", static_cast<int>(s.attempts),
           static_cast<int>(s.failures), static_cast<int>(s.partials));
    printf("  Averaged %.2f bytes and %.2f messages per attempt\n",
           static_cast<double>(s.bytes) / attempts, s.messages / attempts);
    if (writes)
        printf("  Averaged %.2f bytes per write\n",
               static_cast<double>(s.bytes) / (successes != 0 ? successes : 1));
    printf("  %.1f%% failure rate, %.1f%% partial rate\n", 100.0 * s.failures / attempts,
           100.0 * s.partials / attempts);
    if (writes) printf("  %d zero sends.\n", static_cast<int>(s.zeroSends));
}

void printSummary(const _zinqIPQRec *q) noexcept
{
    printRates(q->outStats, "\nIPQ - WRITE:", true);
    printRates(q->inStats, "\nIPQ - READ:", false);
    fflush(stdout);
}

// Writes what is queued and the terminate frame, then lets the peer close: given up when the
// peer takes nothing for kGracefulWait, or reads so slowly that the time allowed for what was
// queued (kGracefulWait, and the backlog at kGracefulRate) is up, with the rest unwritten. The
// lock is held throughout, so this bounds how long it is held too. Lock held.
void closeGracefully(_zinqIPQ q) noexcept
{
    const zinq_u64 queued = q->pending.byte_size + (q->out.buf != nullptr ? unsent(&q->out) : 0);
    zinq_f64 deadline = now() + kGracefulWait + static_cast<zinq_f64>(queued) / kGracefulRate;
    q->closeDeadline = deadline;
    _zinqTcpSocket_SetBlockingMode(q->tcpSocket, ZINQTCPSOCKET_BLOCKING);
    q->blocking = true;
    const int fd = __zinqTcpSocket_GetSocket(q->tcpSocket);
    if (sendActive(q) != ZINQ_OK || !nothingLeft(q)) return;
    if (sendTerminate(q) != ZINQ_OK || !nothingLeft(q)) return;
    deadline = std::min(deadline, now() + kGracefulWait);
    zinq_u8 discard[kDiscardRead];
    for (;;) {
        const zinq_f64 t = now();
        if (t >= deadline) break;
        struct pollfd pfd = {fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>((deadline - t) * 1000) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        zinq_u32 got = 0;
        if (_zinqTcpSocket_Recv(q->tcpSocket, discard, sizeof discard, &got) != ZINQTCPSOCKET_OK)
            break;
    }
}

void finalFree(_zinqIPQ q) noexcept
{
    dropActive(q);
    if (q->pending.list != nullptr) {
        while (q->pending.list->nU > 0) {
            auto *r = static_cast<_zinqIPQActive>(_zinqDpq_Pop(q->pending.list));
            if (r != nullptr) dropRecord(q, r);
        }
        _zinqDpq_Destroy(q->pending.list);
    }
    _zinqBuffer_Release(q->in.buf);
    if (q->msgs != nullptr) {
        for (zinq_u32 i = 0; i < q->msgs->nU; ++i) _zinqMsg_Release(static_cast<zinqMsg>(q->msgs->a[i]));
        _zinqDpa_Destroy(q->msgs);
    }
    _zinqBuffer_Release(q->ping);
    _zinqBuffer_Release(q->term);
    _zinqCondition_Destroy(&q->pending.wait_cond);
    if (q->activePool != nullptr) _zinqPool_DestroyReal(q->activePool, __FILE__, __LINE__);
    _zinqSocketVector_Destroy(q->sendVector);
    if (q->tcpSocket != nullptr) _zinqTcpSocket_Destroy(q->tcpSocket);
    if (q->completeCB != nullptr) q->completeCB(q, q->onDataArg);
    _zinqMutex_Destroy(&q->lock);
    free(q);
}

zinq_u32 sizeField(const zinq_u8 *p) noexcept
{
    return _zinq_get_u32(p);
}

// Trims the group when its members hold more than its limit. No queue lock held.
void boundGroup(_zinqIPQGroup g) noexcept
{
    if (g->total.load(std::memory_order_relaxed) > g->limit) trimGroup(g);
}

// The queue's backlog no longer counts in the group. Takes the group's lock, then the queue's.
void leaveGroup(_zinqIPQGroup g, _zinqIPQ q) noexcept
{
    zinq::MutexLock lock(g->lock);
    zinq::MutexLock queueLock(q->lock);
    if (q->group != g) return;
    g->total.fetch_sub(q->groupCounted.exchange(0, std::memory_order_relaxed),
                       std::memory_order_relaxed);
    q->group = nullptr;
    for (zinq_u32 i = 0; i < g->members->nU; ++i) {
        if (g->members->a[i] != q) continue;
        g->members->a[i] = g->members->a[g->members->nU - 1];
        --g->members->nU;
        break;
    }
}

// Past its limit, the group's largest backlogs lose their oldest records until the members hold
// a sixteenth less than the limit: the largest down to the next largest (less a step of 1/64
// of the limit), then the largest again. A backlog with nothing a limit may take (only its
// active record and notices) is passed over. One log line a minute. Takes the group's lock,
// then each trimmed queue's.
void trimGroup(_zinqIPQGroup g) noexcept
{
    zinq::MutexLock lock(g->lock);
    const zinq_u64 found = g->total.load(std::memory_order_relaxed);
    if (found <= g->limit) return;
    const zinq_u64 target = g->limit - g->limit / kGroupSlack;
    const zinq_u64 step = std::max<zinq_u64>(g->limit / kGroupStep, 1);
    constexpr zinq_u32 kPassable = 8;
    _zinqIPQ passed[kPassable];
    zinq_u32 nPassed = 0;
    while (g->total.load(std::memory_order_relaxed) > target) {
        _zinqIPQ largest = nullptr;
        zinq_u64 most = 0, next = 0;
        for (zinq_u32 i = 0; i < g->members->nU; ++i) {
            auto *m = static_cast<_zinqIPQ>(g->members->a[i]);
            if (std::find(passed, passed + nPassed, m) != passed + nPassed) continue;
            const zinq_u64 c = m->groupCounted.load(std::memory_order_relaxed);
            if (c > most) {
                next = most;
                most = c;
                largest = m;
            } else if (c > next) {
                next = c;
            }
        }
        if (largest == nullptr) break;
        const zinq_u64 floor = next > step ? next - step : 0;
        bool dropped = false;
        {
            zinq::MutexLock queueLock(largest->lock);
            const bool untold = largest->pending.lostMsgs == 0;
            while (largest->isValid && g->total.load(std::memory_order_relaxed) > target &&
                   largest->groupCounted.load(std::memory_order_relaxed) > floor &&
                   dropOldest(largest, IPQ_BYTE_SIZE_LIMIT, true)) {
                syncGroup(largest);
                dropped = true;
            }
            if (dropped) checkSoon(largest, untold && largest->pending.notice == nullptr);
        }
        if (!dropped) {
            if (nPassed == kPassable) break;
            passed[nPassed++] = largest;
        }
    }
    const zinq_f64 t = now();
    if (g->trimLogged == 0 || t - g->trimLogged >= kLossLogInterval || t < g->trimLogged) {
        g->trimLogged = t;
        char held[32], limit[32];
        if (_zinq_Bytes2String(found, held, sizeof held) == ZINQ_OK &&
            _zinq_Bytes2String(g->limit, limit, sizeof limit) == ZINQ_OK)
            _zinq_derror("link backlogs hold %s together, over their bound of %s: the largest "
                         "lose their oldest messages.",
                         held, limit);
    }
}

} // namespace

// Framing.

extern "C" _zinqIPQFrameKind _zinqIPQ_ClassifyHeader(const zinq_u8 *header, zinq_u32 inboundSize,
                                                     zinq_u32 *size) noexcept
{
    *size = _zinq_get_u32(header);
    const zinq_u32 magic = _zinq_get_u32(header + 4);
    if (magic == 0) return ZINQ_IPQ_FRAME_TERMINATE;
    if (magic != ZINQ_IPQ_MAGIC) return ZINQ_IPQ_FRAME_BAD_MAGIC;
    // Sizes are unsigned: a huge size word is refused, never allocated.
    if (*size < ZINQ_IPQ_HEADER_SIZE || *size > inboundSize) return ZINQ_IPQ_FRAME_BAD_SIZE;
    if (*size == ZINQ_IPQ_HEADER_SIZE) return ZINQ_IPQ_FRAME_PING;
    return ZINQ_IPQ_FRAME_MESSAGE;
}

extern "C" void _zinqIPQ_ReadFrames(_zinqBuffer buf, zinq_u32 held, zinq_u32 inboundSize,
                                    _zinqDpa out, _zinqIPQFrames *frames) noexcept
{
    *frames = _zinqIPQFrames{};
    frames->stop = ZINQ_IPQ_FRAME_MESSAGE;
    frames->need = ZINQ_IPQ_HEADER_SIZE;
    _zinqBuffer source = nullptr; // what the messages view: `buf` or its exact copy
    // The messages' references on `source`, taken together once the walk ends (or before a
    // message is released): one atomic operation per read, not one per message. The caller's
    // reference on `buf` (or ours on the copy) keeps it alive meanwhile.
    zinq_u32 unretained = 0;
    zinq_u32 pos = 0;
    while (held - pos >= ZINQ_IPQ_HEADER_SIZE) {
        zinq_u32 size = 0;
        const _zinqIPQFrameKind kind = _zinqIPQ_ClassifyHeader(buf->data + pos, inboundSize, &size);
        if (kind == ZINQ_IPQ_FRAME_PING) {
            pos += ZINQ_IPQ_HEADER_SIZE;
            continue;
        }
        if (kind != ZINQ_IPQ_FRAME_MESSAGE) {
            frames->stop = kind;
            break;
        }
        if (held - pos < size) {
            frames->need = size;
            break;
        }
        if (source == nullptr) {
            // A buffer much larger than what it holds is not pinned by the messages.
            if (buf->size >= 4 * static_cast<zinq_u64>(held)) {
                source = _zinqIPQ_CopyReadBuffer(buf, held);
                if (source == nullptr) {
                    frames->failed = true;
                    break;
                }
            } else {
                source = buf;
                frames->shared = true;
            }
        }
        if (out == nullptr) {
            ++frames->messages;
            frames->bytes += size;
            pos += size;
            continue;
        }
        zinqMsg m = nullptr;
        if (_zinqMsg_CreateFromBufferAdopting(&m, source, pos) != ZINQ_OK) {
            frames->failed = true;
            break;
        }
        ++unretained;
        if (!zinq::dpaAdd(out, m)) {
            _zinqBuffer_RetainMany(source, unretained);
            unretained = 0;
            _zinqMsg_Release(m);
            frames->failed = true;
            break;
        }
        ++frames->messages;
        frames->bytes += size;
        pos += size;
    }
    _zinqBuffer_RetainMany(source, unretained);
    if (out == nullptr) {
        frames->source = source; // the copy's reference goes to the caller
    } else if (source != nullptr && source != buf) {
        _zinqBuffer_Release(source);
    }
    frames->pos = pos;
}

extern "C" void _zinqIPQ_DescribeTransport(_zinqIPQTransportRec *record) noexcept
{
    memset(record, 0, sizeof *record);
    _zinq_set_u32(record->msgType, ZINQ_IPQ_OFFER);
    _zinq_set_u32(record->queueType, 2);
    _zinq_set_u16(record->numQueues, 1);
    _zinq_set_u32(record->inboundSize, ZINQ_IPQ_MAX_MESSAGE_SIZE);
    _zinq_set_u32(record->outboundSize, ZINQ_IPQ_MAX_MESSAGE_SIZE);
}

extern "C" void _zinqIPQ_CheckTransport(_zinqIPQTransportRec *record) noexcept
{
    const zinq_u32 type = _zinq_get_u32(record->msgType);
    if ((type != ZINQ_IPQ_OFFER && type != ZINQ_IPQ_COUNTER_OFFER) ||
        _zinq_get_u32(record->queueType) != 2 || _zinq_get_u16(record->numQueues) != 1) {
        _zinq_set_u32(record->msgType, ZINQ_IPQ_REJECT);
        return;
    }
    bool replaced = false;
    auto bounded = [&replaced](zinq_u32 size) {
        if (size <= ZINQ_IPQ_MAX_MESSAGE_SIZE) return size;
        replaced = true;
        return ZINQ_IPQ_MAX_MESSAGE_SIZE;
    };
    const zinq_u32 theirIn = sizeField(record->inboundSize);
    const zinq_u32 theirOut = sizeField(record->outboundSize);
    _zinq_set_u32(record->outboundSize, bounded(theirIn));
    _zinq_set_u32(record->inboundSize, bounded(theirOut));
    const zinq_u32 answer = type == ZINQ_IPQ_OFFER || replaced ? ZINQ_IPQ_COUNTER_OFFER
                                                                : ZINQ_IPQ_ACCEPT;
    _zinq_set_u32(record->msgType, answer);
}

extern "C" zinq_bool _zinqIPQ_TransportUsable(const _zinqIPQTransportRec *transport,
                                              zinq_u32 *sizeLimit) noexcept
{
    zinq_u32 in = sizeField(transport->inboundSize);
    const zinq_u32 outbound = sizeField(transport->outboundSize);
    if (in == 0) in = ZINQ_IPQ_MAX_MESSAGE_SIZE;
    if (_zinq_get_u32(transport->queueType) != 2 || in != ZINQ_IPQ_MAX_MESSAGE_SIZE ||
        outbound > ZINQ_IPQ_MAX_MESSAGE_SIZE)
        return ZINQ_FALSE;
    *sizeLimit = _zinq_get_u16(transport->outboundLimit);
    return ZINQ_TRUE;
}

// Creation and destruction.

extern "C" zinq_status _zinqIPQ_Create(_zinqIPQ *out, const _zinqIPQTransportRec *transport,
                                       _zinqTcpSocket socket) noexcept
{
    if (out == nullptr || socket == nullptr) {
        if (socket != nullptr) _zinqTcpSocket_Destroy(socket);
        return ZINQ_INVALID_ARG;
    }
    zinq_u32 sizeLimit = 0;
    if (transport != nullptr && !_zinqIPQ_TransportUsable(transport, &sizeLimit)) {
        _zinqTcpSocket_Destroy(socket);
        return ZINQ_INVALID_TRANSPORT;
    }
    auto *q = static_cast<_zinqIPQ>(calloc(1, sizeof(_zinqIPQRec)));
    if (q == nullptr || _zinqMutex_CreateInBuffer(&q->lock, sizeof q->lock) != ZINQ_OK) {
        free(q);
        _zinqTcpSocket_Destroy(socket);
        return ZINQ_NO_MEMORY;
    }
    _zinqCondition_CreateInBuffer(&q->pending.wait_cond, sizeof q->pending.wait_cond);
    q->tcpSocket = socket;
    q->references = 1;
    q->isValid = true;
    q->batchWrite = kBatchWrite;
    q->blindRead = kBlindRead;
    q->inboundSize = ZINQ_IPQ_MAX_MESSAGE_SIZE;
    q->pending.size_limit = sizeLimit;
    q->pending.window_size = kWindowSize;
    q->pending.now = now();
    q->ping = makeFrame(ZINQ_IPQ_HEADER_SIZE, ZINQ_IPQ_MAGIC);
    q->term = makeFrame(0, 0);
    q->activePool = _zinqPool_CreateReal(kRecordsPerBlock, sizeof(_zinqIPQActiveRec),
                                         offsetof(_zinqIPQActiveRec, block), nullptr, nullptr, 1,
                                         kRecordRefresh, __FILE__, __LINE__);
    q->sendVector = _zinqSocketVector_Create(kMaxGatherEntries);
    q->pending.list = _zinqDpq_Create(kFirstPendingSlots);
    q->msgs = _zinqDpa_Create(kFirstMessageSlots);
    if (q->ping == nullptr || q->term == nullptr || q->activePool == nullptr ||
        q->sendVector == nullptr || q->pending.list == nullptr || q->msgs == nullptr ||
        _zinqTcpSocket_SetBlockingMode(socket, ZINQTCPSOCKET_NONBLOCKING) != ZINQTCPSOCKET_OK) {
        finalFree(q);
        return ZINQ_NO_MEMORY;
    }
    if (const char *accounting = getenv("IPQ_ACCOUNTING"); accounting != nullptr) {
        const auto bits = static_cast<zinq_u32>(strtoul(accounting, nullptr, 10));
        q->doStats = bits & kAccountSummary;
        q->inStats.doingStats = bits & kAccountReads;
        q->outStats.doingStats = bits & kAccountWrites;
    }
    bool armed;
    {
        zinq::MutexLock lock(q->lock);
        armed = armTimer(q, &q->pingEvent, kPingInterval, pingTimerCB);
    }
    if (!armed) {
        finalFree(q);
        return ZINQ_NO_MEMORY;
    }
    *out = q;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqIPQ_DestroyEx(_zinqIPQ q, zinq_bool graceful,
                                          _zinqIPQCompleteCB completion) noexcept
{
    if (q == nullptr) return ZINQ_INVALID_ARG;
    _zinqIPQGroup group = nullptr;
    {
        zinq::MutexLock lock(q->lock);
        group = q->group;
    }
    if (group != nullptr) leaveGroup(group, q);
    {
        zinq::MutexLock lock(q->lock);
        if (!q->isValid) return ZINQ_INVALID_ARG;
        q->isValid = false;
        q->completeCB = completion;
        stopReading(q);
        disarmTimer(q, &q->pingEvent);
        cancelWriteEvents(q);
        disarmTimer(q, &q->pending.timerEvent);
        q->pending.callback = nullptr;
        q->pending.notice = nullptr;
        q->pending.drop_msgs = false;
        q->pending.time_limit = 0;
        q->pending.size_limit = 0;
        _zinqCondition_Broadcast(&q->pending.wait_cond);
        if (graceful) closeGracefully(q);
        if (q->doStats != 0) printSummary(q);
    }
    releaseQueue(q);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqIPQ_Destroy(_zinqIPQ q, zinq_bool graceful) noexcept
{
    return _zinqIPQ_DestroyEx(q, graceful, nullptr);
}

// Sending.

namespace {

// Queues one item of `count` whole frames: bytes [offset, offset + size) of `buf`; in a batch
// of its own (written as a list's runs are) when `batch`.
zinq_status enqueueOne(_zinqIPQ q, _zinqBuffer buf, zinq_u32 offset, zinq_u32 size,
                       zinq_u32 count, bool isHighPriority, bool batch) noexcept
{
    zinq_status s;
    bool last;
    _zinqIPQGroup group;
    {
        // A sender waiting on the window keeps the record while the queue is destroyed. Its
        // reference goes in the same hold of the lock (the lock its I/O thread takes for every
        // write): a second hold per message was a second hand-off with that thread.
        zinq::MutexLock lock(q->lock);
        GroupCount counted(q);
        ++q->references;
        if (batch) _zinqIPQ_Batch(q);
        s = enqueueItem(q, buf, offset, size, count, isHighPriority);
        if (batch) {
            const zinq_status flushed = _zinqIPQ_FlushBatch(q);
            if (s == ZINQ_OK) s = flushed;
        }
        last = --q->references == 0;
        group = q->group;
    }
    if (last) finalFree(q);
    if (group != nullptr) boundGroup(group);
    return s;
}

} // namespace

extern "C" zinq_status _zinqIPQ_Enqueue(_zinqIPQ q, zinqMsg message,
                                        zinq_bool isHighPriority) noexcept
{
    if (q == nullptr) return ZINQ_DAEMON_NOT_CONNECTED;
    _zinqBuffer buf = _zinqMsg_Buffer(message);
    if (buf == nullptr) return ZINQ_INVALID_MSG;
    const zinq_u32 offset = message->wire_off;
    return enqueueOne(q, buf, offset, sizeField(buf->data + offset), 1, isHighPriority != 0,
                      false);
}

extern "C" zinq_status _zinqIPQ_EnqueueFrames(_zinqIPQ q, _zinqBuffer buf, zinq_u32 offset,
                                              zinq_u32 size, zinq_u32 count) noexcept
{
    if (q == nullptr) return ZINQ_DAEMON_NOT_CONNECTED;
    if (buf == nullptr || count == 0) return ZINQ_INVALID_ARG;
    return enqueueOne(q, buf, offset, size, count, false, true);
}

namespace {
zinq_status enqueueList(_zinqIPQ q, _zinqDpa messages, bool isHighPriority,
                        _zinqIPQGroup *group) noexcept;
} // namespace

extern "C" zinq_status _zinqIPQ_EnqueueDpa(_zinqIPQ q, _zinqDpa messages,
                                           zinq_bool isHighPriority) noexcept
{
    if (q == nullptr) return ZINQ_DAEMON_NOT_CONNECTED;
    if (messages == nullptr) return ZINQ_INVALID_ARG;
    _zinqIPQGroup group = nullptr;
    zinq_status s = enqueueList(q, messages, isHighPriority != 0, &group);
    releaseQueue(q);
    if (group != nullptr) boundGroup(group);
    return s;
}

namespace {

// The runs of a list, inside one batch. Takes a reference for the caller to give back, so that
// a sender waiting on the window keeps the record while the queue is destroyed. *group: the
// queue's group, for the caller to bound once the lock is given up.
zinq_status enqueueList(_zinqIPQ q, _zinqDpa messages, bool isHighPriority,
                        _zinqIPQGroup *group) noexcept
{
    zinq::MutexLock lock(q->lock);
    GroupCount counted(q);
    ++q->references;
    *group = q->group;
    if (!q->isValid) return ZINQ_DAEMON_NOT_CONNECTED;
    _zinqIPQ_Batch(q);
    zinq_status s = ZINQ_OK;
    // A run: consecutive messages whose images lie back to back in one buffer.
    _zinqBuffer runBuf = nullptr;
    zinq_u32 runStart = 0, runEnd = 0, runCount = 0;
    for (zinq_u32 i = 0; i <= messages->nU && s == ZINQ_OK; ++i) {
        auto *m = i < messages->nU ? static_cast<zinqMsg>(messages->a[i]) : nullptr;
        if (i < messages->nU && m == nullptr) continue;
        _zinqBuffer buf = m != nullptr ? _zinqMsg_Buffer(m) : nullptr;
        if (m != nullptr && buf == nullptr) {
            s = ZINQ_INVALID_MSG;
            break;
        }
        if (m != nullptr && buf == runBuf && m->wire_off == runEnd) {
            runEnd += sizeField(buf->data + m->wire_off);
            ++runCount;
            continue;
        }
        if (runCount != 0)
            s = enqueueItem(q, runBuf, runStart, runEnd - runStart, runCount, isHighPriority);
        runCount = 0;
        if (m == nullptr) continue;
        runBuf = buf;
        runStart = m->wire_off;
        runEnd = runStart + sizeField(buf->data + runStart);
        runCount = 1;
    }
    zinq_status flushed = _zinqIPQ_FlushBatch(q);
    return s != ZINQ_OK ? s : flushed;
}

} // namespace

extern "C" void _zinqIPQ_Batch(_zinqIPQ q) noexcept
{
    if (q == nullptr) return;
    zinq::MutexLock lock(q->lock);
    ++q->doBatch;
}

extern "C" zinq_status _zinqIPQ_FlushBatch(_zinqIPQ q) noexcept
{
    if (q == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(q->lock);
    GroupCount counted(q);
    if (q->doBatch == 0) return ZINQ_OK;
    if (--q->doBatch != 0 || !q->isValid || q->out.buf == nullptr || q->pending.writeEnabled)
        return ZINQ_OK;
    return sendActive(q);
}

extern "C" zinq_status _zinqIPQ_SetBatchMode(_zinqIPQ q, zinq_u32 mode) noexcept
{
    if (q == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(q->lock);
    if (mode == ZINQ_TRANSPORT_TIMER_BATCH) {
        q->timerBatch = 1;
        return ZINQ_OK;
    }
    if (mode == ZINQ_TRANSPORT_DEFAULT_BATCH && q->timerBatch == 0) return ZINQ_OK;
    return ZINQ_NOT_PERMITTED;
}

extern "C" zinq_status _zinqIPQ_SetLimits(_zinqIPQ q, zinq_bool dropMsgs, zinq_u32 timeLimit,
                                          zinq_u32 sizeLimit, _zinqIPQLimitCB callback,
                                          void *arg) noexcept
{
    if (q == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(q->lock);
    q->pending.drop_msgs = dropMsgs != 0;
    q->pending.time_limit = timeLimit;
    q->pending.size_limit = sizeLimit;
    q->pending.callback = callback;
    q->pending.arg = arg;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqIPQ_SetNotice(_zinqIPQ q, _zinqIPQNoticeCB builder,
                                          void *arg) noexcept
{
    if (q == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(q->lock);
    if (!q->isValid) return ZINQ_INVALID_ARG;
    q->pending.notice = builder;
    q->pending.noticeArg = arg;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqIPQGroup_Create(_zinqIPQGroup *out, zinq_u64 limit) noexcept
{
    if (out == nullptr || limit == 0) return ZINQ_INVALID_ARG;
    auto *g = static_cast<_zinqIPQGroup>(calloc(1, sizeof(__zinqIPQGroup)));
    if (g == nullptr) return ZINQ_NO_MEMORY;
    g->members = _zinqDpa_Create(kFirstMessageSlots);
    if (g->members == nullptr || _zinqMutex_CreateInBuffer(&g->lock, sizeof g->lock) != ZINQ_OK) {
        _zinqDpa_Destroy(g->members);
        free(g);
        return ZINQ_NO_MEMORY;
    }
    g->limit = limit;
    *out = g;
    return ZINQ_OK;
}

extern "C" void _zinqIPQGroup_Destroy(_zinqIPQGroup g) noexcept
{
    if (g == nullptr) return;
    ZINQ_ASSERT(g->members->nU == 0);
    _zinqDpa_Destroy(g->members);
    _zinqMutex_Destroy(&g->lock);
    free(g);
}

extern "C" zinq_u64 _zinqIPQGroup_Backlog(_zinqIPQGroup g) noexcept
{
    return g != nullptr ? g->total.load(std::memory_order_relaxed) : 0;
}

extern "C" zinq_u64 _zinqIPQGroup_Limit(_zinqIPQGroup g) noexcept
{
    return g != nullptr ? g->limit : 0;
}

extern "C" zinq_status _zinqIPQ_JoinGroup(_zinqIPQ q, _zinqIPQGroup g) noexcept
{
    if (q == nullptr || g == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(g->lock);
    zinq::MutexLock queueLock(q->lock);
    if (!q->isValid || q->group != nullptr) return ZINQ_INVALID_ARG;
    if (!_zinqDpa_Add(g->members, q)) return ZINQ_NO_MEMORY;
    q->group = g;
    syncGroup(q);
    return ZINQ_OK;
}

extern "C" void _zinqIPQ_SetBlockingOnExcessiveBacklog(_zinqIPQ q, zinq_bool doBlock) noexcept
{
    if (q == nullptr) return;
    zinq::MutexLock lock(q->lock);
    q->blockOnExcessiveBacklog = doBlock != 0;
}

extern "C" zinq_bool _zinqIPQ_SetBlockingMode(_zinqIPQ q, zinq_bool shouldBlock) noexcept
{
    if (q == nullptr) return ZINQ_FALSE;
    zinq::MutexLock lock(q->lock);
    GroupCount counted(q);
    const zinq_bool previous = q->blocking ? ZINQ_TRUE : ZINQ_FALSE;
    if (shouldBlock) {
        _zinqTcpSocket_SetBlockingMode(q->tcpSocket, ZINQTCPSOCKET_BLOCKING);
        cancelWriteEvents(q);
        q->blocking = true;
    } else {
        _zinqTcpSocket_SetBlockingMode(q->tcpSocket, ZINQTCPSOCKET_NONBLOCKING);
        q->blocking = false;
        if (!nothingLeft(q)) scheduleWrite(q, true);
    }
    return previous;
}

// Reading.

extern "C" zinq_status _zinqIPQ_Dequeue(_zinqIPQ q, zinqMsg *message) noexcept
{
    if (message != nullptr) *message = nullptr;
    if (q == nullptr || message == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(q->lock);
    if (!q->isValid) return ZINQ_INVALID_IO_SOURCE;
    return dequeueStep(q, message);
}

extern "C" zinq_status _zinqIPQ_SetDataCB(_zinqIPQ q, zinqQueue eventQueue,
                                          _zinqIPQDataCB callback, void *arg) noexcept
{
    if (q == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(q->lock);
    if (!q->isValid) return ZINQ_INVALID_ARG;
    q->onData = callback;
    q->onDataQueue = eventQueue;
    q->onDataArg = arg;
    if (zinq_status s = _zinqTcpSocket_SetEventQueue(q->tcpSocket, eventQueue); s != ZINQ_OK)
        return s;
    startReading(q);
    return q->reading ? ZINQ_OK : ZINQ_INVALID_IO_SOURCE;
}

extern "C" zinq_status _zinqIPQ_SetFramesCB(_zinqIPQ q, _zinqIPQFramesCB callback) noexcept
{
    if (q == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(q->lock);
    if (!q->isValid) return ZINQ_INVALID_ARG;
    q->onFrames = callback;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqIPQ_GetDataCB(_zinqIPQ q, zinqQueue *eventQueue,
                                          _zinqIPQDataCB *callback, void **arg) noexcept
{
    if (q == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(q->lock);
    if (eventQueue != nullptr) *eventQueue = q->onDataQueue;
    if (callback != nullptr) *callback = q->onData;
    if (arg != nullptr) *arg = q->onDataArg;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqIPQ_SetPeerGoneCB(_zinqIPQ q, zinqQueue, _zinqIPQPeerGoneCB callback,
                                              void *arg) noexcept
{
    if (q == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(q->lock);
    q->onPeerGone = callback;
    q->onPeerGoneArg = arg;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqIPQ_SetCompletionArg(_zinqIPQ q, void *arg) noexcept
{
    if (q == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(q->lock);
    q->onDataArg = arg;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqIPQ_SetWriteQueue(_zinqIPQ q, zinqQueue writeQueue) noexcept
{
    if (q == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(q->lock);
    if (!q->isValid) return ZINQ_INVALID_ARG;
    if (zinq_status s = _zinqTcpSocket_SetWriteQueue(q->tcpSocket, writeQueue); s != ZINQ_OK)
        return s;
    q->ownWriter = writeQueue != 0;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqIPQ_PauseRead(_zinqIPQ q) noexcept
{
    if (q == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(q->lock);
    if (!q->isValid) return ZINQ_INVALID_ARG;
    stopReading(q);
    disarmTimer(q, &q->pingEvent);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqIPQ_ResumeRead(_zinqIPQ q) noexcept
{
    if (q == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(q->lock);
    if (!q->isValid) return ZINQ_INVALID_ARG;
    startReading(q);
    armTimer(q, &q->pingEvent, kPingInterval, pingTimerCB);
    return q->reading ? ZINQ_OK : ZINQ_INVALID_IO_SOURCE;
}

extern "C" zinq_status _zinqIPQ_Stop(_zinqIPQ q) noexcept
{
    if (q == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(q->lock);
    if (!q->isValid) return ZINQ_INVALID_ARG;
    stopReading(q);
    disarmTimer(q, &q->pingEvent);
    cancelWriteEvents(q);
    disarmTimer(q, &q->pending.timerEvent);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqIPQ_SetFlag(_zinqIPQ q, zinq_u32 flag) noexcept
{
    if (q == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(q->lock);
    q->generalFlag = flag;
    return ZINQ_OK;
}

// Queries.

extern "C" zinq_bool _zinqIPQ_CheckActiveIncoming(_zinqIPQ q) noexcept
{
    if (q == nullptr) return ZINQ_FALSE;
    zinq::MutexLock lock(q->lock);
    if (!q->isValid) return ZINQ_FALSE;
    const bool was = q->activeIncoming;
    q->activeIncoming = false;
    return was ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool _zinqIPQ_IsValid(_zinqIPQ q) noexcept
{
    if (q == nullptr) return ZINQ_FALSE;
    zinq::MutexLock lock(q->lock);
    return q->isValid ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" _zinqTcpSocket _zinqIPQ_GetSocket(_zinqIPQ q) noexcept
{
    if (q == nullptr) return nullptr;
    zinq::MutexLock lock(q->lock);
    return q->isValid ? q->tcpSocket : nullptr;
}

extern "C" zinq_u64 _zinqIPQ_CalcPending(_zinqIPQ q) noexcept
{
    if (q == nullptr) return 0;
    zinq::MutexLock lock(q->lock);
    if (!q->isValid) return 0;
    return q->pending.byte_size + (q->out.buf != nullptr ? unsent(&q->out) : 0);
}

extern "C" zinq_u64 _zinqIPQ_QueuedMemory(_zinqIPQ q, zinq_u32 *bufferCount,
                                          zinq_u64 *dataBytes) noexcept
{
    if (q == nullptr) return 0;
    zinq::MutexLock lock(q->lock);
    if (!q->isValid) return 0;
    zinq_u64 memory = 0;
    auto count = [&](const _zinqIPQActiveRec *r) {
        memory += r->buf->size;
        if (bufferCount != nullptr) ++*bufferCount;
        if (dataBytes != nullptr) *dataBytes += unsent(r);
    };
    if (q->out.buf != nullptr) count(&q->out);
    for (zinq_u32 i = 0; i < q->pending.list->nU; ++i) count(pendingAt(q, i));
    return memory;
}

extern "C" zinq_u64 _zinqIPQ_GetTotalIn(_zinqIPQ q) noexcept
{
    if (q == nullptr) return 0;
    zinq::MutexLock lock(q->lock);
    return q->isValid ? q->inStats.bytes : 0;
}

extern "C" zinq_u64 _zinqIPQ_GetTotalOut(_zinqIPQ q) noexcept
{
    if (q == nullptr) return 0;
    zinq::MutexLock lock(q->lock);
    return q->isValid ? q->outStats.bytes : 0;
}

extern "C" zinq_u64 _zinqIPQ_GetPeakBacklog(_zinqIPQ q) noexcept
{
    if (q == nullptr) return 0;
    zinq::MutexLock lock(q->lock);
    return q->isValid ? q->outStats.backlogPeak : 0;
}

extern "C" zinq_u32 _zinqIPQ_GetInMsg(_zinqIPQ q) noexcept
{
    if (q == nullptr) return 0;
    zinq::MutexLock lock(q->lock);
    return q->isValid ? q->inStats.messages : 0;
}

extern "C" zinq_u32 _zinqIPQ_GetOutMsg(_zinqIPQ q) noexcept
{
    if (q == nullptr) return 0;
    zinq::MutexLock lock(q->lock);
    return q->isValid ? q->outStats.messages : 0;
}

extern "C" zinq_u64 _zinqIPQ_GetSocketStats(_zinqIPQ q, _zinqTcpSocketStats which) noexcept
{
    if (q == nullptr) return 0;
    zinq::MutexLock lock(q->lock);
    return q->isValid ? _zinqTcpSocket_GetStats(q->tcpSocket, which) : 0;
}

extern "C" void _zinqIPQ_ResetStats(_zinqIPQ q) noexcept
{
    if (q == nullptr) return;
    zinq::MutexLock lock(q->lock);
    if (!q->isValid) return;
    q->outStats.backlogPeak = 0;
    q->inStats.messages = 0;
    q->outStats.messages = 0;
    _zinqTcpSocket_ResetStats(q->tcpSocket);
}

extern "C" zinq_status _zinq_Bytes2String(zinq_u64 bytes, char *buffer, zinq_u32 length) noexcept
{
    if (buffer == nullptr) return ZINQ_INVALID_ARG;
    int n;
    if (bytes == 0) {
        n = snprintf(buffer, length, "0");
    } else {
        struct Unit {
            zinq_u64 size;
            const char *name;
        };
        constexpr Unit kUnits[] = {{1ull << 30, "G"}, {1ull << 20, "M"}, {1ull << 10, "K"}};
        const Unit *unit = &kUnits[2];
        for (const Unit &u : kUnits) {
            if (bytes >= u.size) {
                unit = &u;
                break;
            }
        }
        const double value = static_cast<double>(bytes) / static_cast<double>(unit->size);
        n = snprintf(buffer, length, bytes % unit->size == 0 ? "%.0f %s" : "%.3f %s", value,
                     unit->name);
    }
    if (n < 0 || static_cast<zinq_u32>(n) >= length) return ZINQ_INVALID_ARG;
    return ZINQ_OK;
}
