// The event manager: the I/O thread, the timer thread, the clock-leap thread and the wake-up
// objects.
#include "libqz/runtime/evmgr.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/clock.h"
#include "libqz/runtime/dispatch.h"
#include "libqz/runtime/event.h"
#include "libqz/base/log.h"
#include "libqz/runtime/open.h"
#include "libqz/runtime/queue.h"
#include "libqz/base/socket.h"

namespace {

_libzinqGlobalRec &g = __libzinqGlobal__;
_zinqEvmRec &evm = __libzinqGlobal__.evm;

// A clock that moved this far (seconds, either way) since the last check has leapt: every
// timer moves with it.
constexpr zinq_f64 kLeapSeconds = 1780;
// The timer thread looks at its list at least this often (seconds).
constexpr zinq_f64 kLongestTimerWait = 60;
// A timer more than this many intervals behind restarts its schedule from now.
constexpr zinq_f64 kCatchUpIntervals = 100;
// Timers posted per pass, so that queue 3 is dispatched between bursts.
constexpr zinq_u32 kTimersPerPass = 32;
// Descriptor masks start at 32 bits and double up to this many.
constexpr zinq_u32 kFirstMaskBits = 32;
constexpr zinq_u32 kMaxMaskBits = 32768;
// The clock-leap thread's look at the clock (seconds).
constexpr int kLeapCheckSeconds = 10;

zinq_f64 monotonicNow()
{
    zinq_f64 now = 0;
    _zinq_GetMonotonicTimeAsDouble(&now);
    return now;
}

// How far the clock moved since the last check beyond the time that really passed: the whole
// difference of the clock would also count the wait since the last check, and timers moved by
// it would fire that much late.
zinq_f64 leapSince(zinq_f64 now, zinq_f64 mono)
{
    return (now - evm.last_now.load()) - (mono - evm.last_mono.load());
}

// select reads and writes its masks in whole 64-bit words: a mask of `bits` bits takes this
// many bytes.
zinq_u32 maskBytesFor(zinq_u32 bits) { return (bits + 63) / 64 * 8; }

void setBit(zinq_u8 *mask, int fd) { mask[fd / 8] |= static_cast<zinq_u8>(1u << (fd % 8)); }
void clearBit(zinq_u8 *mask, int fd) { mask[fd / 8] &= static_cast<zinq_u8>(~(1u << (fd % 8))); }
bool testBit(const zinq_u8 *mask, int fd) { return (mask[fd / 8] & (1u << (fd % 8))) != 0; }

zinq_u8 *createSet(zinq_u32 bytes) { return static_cast<zinq_u8 *>(calloc(1, bytes)); }

// Timer order: `expire` descending, so the next to fire is the last element; among equal
// expiries the lower address comes later (fires first). Event-manager lock held.
zinq_i32 cmpTimers(const void *a, const void *b)
{
    if (a == b) return 0;
    auto *ea = static_cast<const __zinqEvent *>(a);
    auto *eb = static_cast<const __zinqEvent *>(b);
    if (ea->spec.timer.expire > eb->spec.timer.expire) return -1;
    if (ea->spec.timer.expire < eb->spec.timer.expire) return 1;
    return a < b ? 1 : -1;
}

// IO set order: by socket ascending.
zinq_i32 cmpIO(const void *a, const void *b)
{
    int sa = static_cast<const __zinqEvent *>(a)->spec.io.source;
    int sb = static_cast<const __zinqEvent *>(b)->spec.io.source;
    return sa < sb ? -1 : sa > sb ? 1 : 0;
}

// The set, watched mask and scratch masks of a condition.
struct ConditionSlot {
    zinqIOType condition;
    _zinqDpa *set;
    zinq_u8 **mask;
    zinq_u8 **scratch;
    zinq_u8 **newScratch;
};

// One entry per condition, in the order select's result is handled: read, write, exception.
const ConditionSlot kSlots[] = {
    {ZINQ_IO_READ, &evm.readSet, &evm.readMask, &evm.scratchReadMask, &evm.newScratchReadMask},
    {ZINQ_IO_WRITE, &evm.writeSet, &evm.writeMask, &evm.scratchWriteMask,
     &evm.newScratchWriteMask},
    {ZINQ_IO_EXCEPTION, &evm.exceptionSet, &evm.exceptionMask, &evm.scratchExceptionMask,
     &evm.newScratchExceptionMask},
};

// NULL for anything but exactly one condition.
const ConditionSlot *slotOf(zinqIOType condition)
{
    for (const ConditionSlot &slot : kSlots)
        if (slot.condition == condition) return &slot;
    return nullptr;
}

// Position of exactly this event in an IO set, or -1. Event-manager lock held.
zinq_i32 findIO(_zinqDpa set, _zinqEvent ev)
{
    zinq_i32 i = _zinqDpa_FindOrdered(set, ev, cmpIO);
    if (i < 0 || set->a[i] != ev) return -1;
    return i;
}

// Event-manager lock held.
void recomputeNumSockets()
{
    int highest = -1;
    for (const ConditionSlot &slot : kSlots) {
        _zinqDpa set = *slot.set;
        if (set != nullptr && set->nU != 0) {
            int s = static_cast<_zinqEvent>(set->a[set->nU - 1])->spec.io.source;
            if (s > highest) highest = s;
        }
    }
    evm.numSockets = highest + 1;
}

// Doubles the masks until the socket fits. 67 when it cannot; nothing changes then.
// Event-manager lock held.
zinq_status growMasks(int socket)
{
    zinq_u32 bits = evm.maskSize;
    while (static_cast<zinq_u32>(socket) >= bits) {
        if (!evm.maskCanGrow) return ZINQ_SOCKET_LIMIT;
        bits *= 2;
        if (bits > kMaxMaskBits) {
            evm.maskCanGrow = false;
            return ZINQ_SOCKET_LIMIT;
        }
    }
    if (bits == evm.maskSize) return ZINQ_OK;
    zinq_u32 bytes = maskBytesFor(bits);
    zinq_u8 *made[3][2] = {};
    bool ok = true;
    for (int c = 0; c < 3 && ok; ++c) {
        if (*kSlots[c].mask == nullptr) continue; // no exception mask yet
        made[c][0] = createSet(bytes);
        made[c][1] = createSet(bytes);
        ok = made[c][0] != nullptr && made[c][1] != nullptr;
    }
    if (!ok) {
        for (auto &pair : made) {
            free(pair[0]);
            free(pair[1]);
        }
        return ZINQ_SOCKET_LIMIT;
    }
    for (int c = 0; c < 3; ++c) {
        const ConditionSlot &slot = kSlots[c];
        if (*slot.mask == nullptr) continue;
        memcpy(made[c][0], *slot.mask, evm.maskBytes);
        free(*slot.mask);
        *slot.mask = made[c][0];
        if (evm.masksInUse) {
            // The I/O thread is using the old scratch mask; it adopts this one after select.
            free(*slot.newScratch);
            *slot.newScratch = made[c][1];
        } else {
            free(*slot.scratch);
            *slot.scratch = made[c][1];
        }
    }
    evm.maskSize = bits;
    evm.maskBytes = bytes;
    return ZINQ_OK;
}

// Ordered insert with the list's reference; wakes the timer thread when the event became the
// next to fire. Event-manager lock held.
zinq_status placeLocked(_zinqEvent ev)
{
    if (!_zinqDpa_AddOrdered(evm.timers, ev, cmpTimers)) return ZINQ_NO_MEMORY;
    _zinqObjectId_Retain(ev);
    if (evm.timers->a[evm.timers->nU - 1] == ev && evm.inTimerWait)
        _zinqCondition_Signal(&evm.timer_kick);
    return ZINQ_OK;
}

// Posts an event and drops the reference the caller carried for it. No lock held.
void postAndDrop(_zinqEvent ev)
{
    _zinqEvent_Post(ev);
    _zinqObjectId_ReleaseEx(ev, ZINQ_FALSE);
}

// The event-manager queues as their threads hold them.
_zinqQueue lookupQueue(zinqQueue id)
{
    void *q = nullptr;
    if (_zinqObjectId_GetEx(id, ZINQ_OBJTYPE_QUEUE, &q, ZINQ_FALSE, ZINQ_FALSE) != ZINQ_OK)
        return nullptr;
    return static_cast<_zinqQueue>(q);
}

void drainQueue(_zinqQueue q)
{
    while (_zinqQueue_Dispatch(q, 0) == ZINQ_OK) {
    }
}

// Events of a pass of the I/O thread, each with one reference, posted after the lock is
// given up.
struct ReadyEvents {
    _zinqEvent *items = nullptr;
    zinq_u32 count = 0;
    zinq_u32 capacity = 0;

    ReadyEvents() = default;
    ReadyEvents(const ReadyEvents &) = delete;
    ReadyEvents &operator=(const ReadyEvents &) = delete;
    ~ReadyEvents() { free(items); }

    // Takes a reference of the caller's (`owned`) or a new one.
    bool add(_zinqEvent ev, bool owned)
    {
        if (count == capacity) {
            zinq_u32 cap = capacity == 0 ? 16 : capacity * 2;
            auto *grown = static_cast<_zinqEvent *>(realloc(items, cap * sizeof(_zinqEvent)));
            if (grown == nullptr) return false;
            items = grown;
            capacity = cap;
        }
        if (!owned) _zinqObjectId_Retain(ev);
        items[count++] = ev;
        return true;
    }
    void postAll()
    {
        for (zinq_u32 i = 0; i < count; ++i) postAndDrop(items[i]);
        count = 0;
    }
};

// A descriptor reported bad: every event whose socket is no longer valid leaves its set and
// is posted, so its callback meets the bad socket. Event-manager lock held.
void collectBadSockets(ReadyEvents &ready)
{
    for (const ConditionSlot &slot : kSlots) {
        _zinqDpa set = *slot.set;
        if (set == nullptr) continue;
        zinq_u32 i = 0;
        while (i < set->nU) {
            auto *ev = static_cast<_zinqEvent>(set->a[i]);
            if (_zinqSocket_IsValid(ev->spec.io.source)) {
                ++i;
                continue;
            }
            ev->spec.io.isValid = false;
            _zinqDpa_RemoveIndexOrdered(set, i);
            clearBit(*slot.mask, ev->spec.io.source);
            if (!ready.add(ev, true)) _zinqObjectId_ReleaseEx(ev, ZINQ_FALSE);
        }
    }
    recomputeNumSockets();
}

// Every event whose socket select marked. Events of queues other than 2 leave their set here
// (their dispatch re-arms them after the callback), before they are posted, so a re-arm never
// meets them still in the set. Event-manager lock held.
void collectReady(const bool passed[3], int nfds, ReadyEvents &ready)
{
    for (int c = 0; c < 3; ++c) {
        const ConditionSlot &slot = kSlots[c];
        if (!passed[c]) continue;
        _zinqDpa set = *slot.set;
        const zinq_u8 *result = *slot.scratch;
        zinq_u32 i = 0;
        while (i < set->nU) {
            auto *ev = static_cast<_zinqEvent>(set->a[i]);
            int fd = ev->spec.io.source;
            if (fd >= nfds || !testBit(result, fd)) {
                ++i;
                continue;
            }
            if (ev->queue == ZINQ_ID_EVM_IO_QUEUE) {
                ready.add(ev, false);
                ++i;
                continue;
            }
            if (!ready.add(ev, true)) {
                ++i; // no room: it stays watched and fires on a later pass
                continue;
            }
            _zinqDpa_RemoveIndexOrdered(set, i);
            clearBit(*slot.mask, fd);
        }
    }
    recomputeNumSockets();
}

void *ioThread(void *)
{
    _zinq_IOThreadStart();
    _zinqQueue q2 = lookupQueue(ZINQ_ID_EVM_IO_QUEUE);
    if (q2 == nullptr) return nullptr;
    ReadyEvents ready;
    for (;;) {
        if (!evm.running.load() || _zinqObjectId_IsInvalid(q2)) break;
        drainQueue(q2);

        bool passed[3] = {};
        timeval timeout{};
        int nfds = 0;
        zinq_u32 selectBytes = 0;
        {
            zinq::MutexLock lock(evm.lock);
            if (!evm.running.load()) continue;
            _zinqIoWakeup w = evm.ioWakeup;
            bool wakeupWatched = false;
            if (w != nullptr) {
                {
                    zinq::MutexLock wl(w->lock);
                    wakeupWatched = w->ioEvent != 0;
                }
                if (!wakeupWatched) {
                    _zinqIoWakeup_Restart(w);
                    zinq::MutexLock wl(w->lock);
                    wakeupWatched = w->ioEvent != 0;
                }
            }
            nfds = evm.numSockets;
            if (nfds != 0) {
                evm.masksInUse = true;
                selectBytes = evm.maskBytes;
                for (int c = 0; c < 3; ++c) {
                    const ConditionSlot &slot = kSlots[c];
                    passed[c] = *slot.set != nullptr && (*slot.set)->nU != 0;
                    if (passed[c]) memcpy(*slot.scratch, *slot.mask, selectBytes);
                }
                if (wakeupWatched) {
                    timeout.tv_sec = 10;
                } else {
                    timeout.tv_usec = 100000;
                }
                evm.inSelect.store(true);
            }
        }
        if (nfds == 0) { // nothing to watch, not even the wake-up: poll
            _zinq_Sleep(1.0);
            continue;
        }

        int n = select(nfds,
                       passed[0] ? reinterpret_cast<fd_set *>(evm.scratchReadMask) : nullptr,
                       passed[1] ? reinterpret_cast<fd_set *>(evm.scratchWriteMask) : nullptr,
                       passed[2] ? reinterpret_cast<fd_set *>(evm.scratchExceptionMask) : nullptr,
                       &timeout);
        int err = errno;
        // Left select: a remover waiting for that may go on (it holds the lock meanwhile).
        evm.inSelect.store(false);

        {
            zinq::MutexLock lock(evm.lock);
            if (!evm.running.load()) {
                evm.masksInUse = false;
                continue;
            }
            // Larger masks made during select: the result moves into them.
            for (int c = 0; c < 3; ++c) {
                const ConditionSlot &slot = kSlots[c];
                if (*slot.newScratch == nullptr) continue;
                if (passed[c]) memcpy(*slot.newScratch, *slot.scratch, selectBytes);
                free(*slot.scratch);
                *slot.scratch = *slot.newScratch;
                *slot.newScratch = nullptr;
            }
            if (n < 0) {
                if (err != EINTR) {
                    fprintf(stderr, "select error: %d (%s)\n", err, strerror(err));
                    if (err == ENETDOWN) _zinq_Sleep(1.0);
                    if (err == EBADF) collectBadSockets(ready);
                }
            } else if (n > 0) {
                collectReady(passed, nfds, ready);
            }
            evm.masksInUse = false;
        }
        ready.postAll();
    }
    _zinqObjectId_ReleaseEx(q2, ZINQ_FALSE);
    return nullptr;
}

void *timerThread(void *)
{
    _zinqQueue q3 = lookupQueue(ZINQ_ID_EVM_TIMER_QUEUE);
    if (q3 == nullptr) return nullptr;
    _zinqEvent batch[kTimersPerPass];
    for (;;) {
        if (!evm.running.load() || _zinqObjectId_IsInvalid(q3)) break;
        drainQueue(q3);

        zinq_u32 count = 0;
        {
            zinq::MutexLock lock(evm.lock);
            if (!evm.running.load()) break;
            zinq_f64 now = _zinqEvm_CheckLeap();
            zinq_f64 wait = kLongestTimerWait;
            if (evm.timers->nU != 0) {
                zinq_f64 next =
                    static_cast<_zinqEvent>(evm.timers->a[evm.timers->nU - 1])->spec.timer.expire;
                if (next <= now) {
                    wait = 0;
                } else if (next - now < kLongestTimerWait) {
                    wait = next - now;
                }
            }
            if (wait > 0) {
                evm.inTimerWait = true;
                zinq_status s = _zinqCondition_TimedWait(&evm.timer_kick, &evm.lock, wait);
                evm.inTimerWait = false;
                if (!evm.running.load()) break;
                // After a time-out the clock is not read again.
                if (s == ZINQ_TIMEOUT) now += wait;
            }
            while (count < kTimersPerPass && evm.timers->nU != 0) {
                auto *ev = static_cast<_zinqEvent>(evm.timers->a[evm.timers->nU - 1]);
                _zinqTimerRec &t = ev->spec.timer;
                if (t.expire > now) break;
                _zinqDpa_RemoveIndexOrdered(evm.timers, evm.timers->nU - 1);
                zinq_f64 interval = zinq::relaxedLoad(t.interval);
                // Missed expiries follow one per dispatch, unless the timer is so far behind
                // that its schedule restarts from now.
                zinq_f64 base = now > t.expire + kCatchUpIntervals * interval ? now : t.expire;
                t.expire = base + interval;
                batch[count++] = ev; // carries the list's reference
            }
        }
        for (zinq_u32 i = 0; i < count; ++i) postAndDrop(batch[i]);
    }
    _zinqObjectId_ReleaseEx(q3, ZINQ_FALSE);
    return nullptr;
}

void *timerLeapThread(void *)
{
    int readSock = -1, writeSock = -1;
    {
        zinq::MutexLock lock(evm.lock);
        if (_zinqSocketPair_Create(&readSock, &writeSock) != ZINQ_OK) return nullptr;
        evm.leapWriteSock = writeSock;
    }
    zinq_u32 bits = kFirstMaskBits;
    while (static_cast<zinq_u32>(readSock) >= bits) bits *= 2;
    zinq_u8 *mask = createSet(maskBytesFor(bits));
    auto closeBoth = [&] {
        zinq::MutexLock lock(evm.lock);
        close(readSock);
        close(writeSock);
        evm.leapWriteSock = -1;
    };
    if (mask == nullptr) {
        closeBoth();
        return nullptr;
    }
    for (;;) {
        if (!evm.running.load()) break;
        memset(mask, 0, maskBytesFor(bits));
        setBit(mask, readSock);
        timeval timeout{kLeapCheckSeconds, 0};
        // Nothing is ever read: a byte arrives only when the event manager stops.
        select(readSock + 1, reinterpret_cast<fd_set *>(mask), nullptr, nullptr, &timeout);
        if (evm.last_now_set.load() &&
            std::fabs(leapSince(_zinqEvm_Now(), monotonicNow())) >= kLeapSeconds) {
            zinq::MutexLock lock(evm.lock);
            if (evm.running.load() && evm.inTimerWait) _zinqCondition_Signal(&evm.timer_kick);
        }
    }
    closeBoth();
    free(mask);
    return nullptr;
}

// One byte on a socket, retrying while interrupted; other errors are ignored.
void sendByte(int fd)
{
    while (send(fd, "*", 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// Wake-up objects.

void wakeupReadCB(zinqEvent, zinqMsg, void *closure);

void wakeupDestroyComplete(zinqEvent, void *closure)
{
    auto *w = static_cast<_zinqIoWakeup>(closure);
    if (w->socketsValid) {
        close(w->readSocket);
        close(w->writeSocket);
    }
    _zinqMutex_Destroy(&w->lock);
    free(w);
}

// Takes the read event out and closes the sockets. The event is destroyed without the
// wake-up lock (its removal takes the event-manager lock), before the sockets close, so that
// the I/O thread never selects on a closed descriptor.
void closeWakeupSockets(_zinqIoWakeup w)
{
    zinqEvent ev;
    {
        zinq::MutexLock lock(w->lock);
        if (!w->isValid) return;
        ev = w->ioEvent;
        w->ioEvent = 0;
    }
    if (ev != 0) zinqEvent_DestroyEx(ev, nullptr);
    zinq::MutexLock lock(w->lock);
    if (w->socketsValid) {
        close(w->readSocket);
        close(w->writeSocket);
        w->socketsValid = false;
    }
}

void wakeupReadCB(zinqEvent, zinqMsg, void *closure)
{
    auto *w = static_cast<_zinqIoWakeup>(closure);
    bool broken = false;
    bool pending;
    {
        zinq::MutexLock lock(w->lock);
        if (!w->isValid) return;
        if (w->socketsValid) {
            char buffer[32];
            ssize_t n;
            do {
                n = recv(w->readSocket, buffer, sizeof buffer, 0);
            } while (n < 0 && errno == EINTR);
            if (n == 0) {
                _zinq_derror("Socket pair unexpectedly closed, creating new pair");
                broken = true;
            } else if (n < 0 && errno != EAGAIN && errno != ENOMEM && errno != ENOSR &&
                       errno != ENOBUFS && errno != EINPROGRESS) {
                broken = true;
            }
        }
        pending = w->signalPending;
    }
    zinq_status restarted = ZINQ_OK;
    if (broken) {
        closeWakeupSockets(w);
        restarted = _zinqIoWakeup_Restart(w);
    }
    if (pending && w->signalCB != nullptr) w->signalCB(w->closure);
    bool valid;
    {
        zinq::MutexLock lock(w->lock);
        valid = w->isValid;
    }
    if (broken && restarted != ZINQ_OK && valid && w->errorCB != nullptr) w->errorCB(w->closure);
}

} // namespace

extern "C" zinq_f64 _zinqEvm_Now(void) noexcept
{
    if (_zinqClockNow now = g.clockNow.load(std::memory_order_acquire); now != nullptr)
        return now();
    zinq_f64 wall = 0;
    _zinq_GetCurrentTimeAsDouble(&wall);
    return wall;
}

extern "C" zinq_f64 _zinqEvm_CheckLeap(void) noexcept
{
    zinq_f64 now = _zinqEvm_Now();
    zinq_f64 mono = monotonicNow();
    if (evm.last_now_set.load()) {
        zinq_f64 leap = leapSince(now, mono);
        if (std::fabs(leap) >= kLeapSeconds) {
            _zinq_ClockLeapNotice(leap);
            // Each timer keeps its distance to now.
            for (zinq_u32 i = 0; i < evm.timers->nU; ++i)
                static_cast<_zinqEvent>(evm.timers->a[i])->spec.timer.expire += leap;
        }
    }
    evm.last_now.store(now);
    evm.last_mono.store(mono);
    evm.last_now_set.store(true);
    return now;
}

extern "C" zinq_status _zinqEvm_AddTimer(struct __zinqEvent *event) noexcept
{
    zinq::MutexLock lock(evm.lock);
    if (!evm.running.load()) return ZINQ_NOT_INITIALIZED;
    event->spec.timer.expire = _zinqEvm_CheckLeap() + zinq::relaxedLoad(event->spec.timer.interval);
    return placeLocked(event);
}

extern "C" zinq_status _zinqEvm_PlaceTimer(struct __zinqEvent *event) noexcept
{
    zinq::MutexLock lock(evm.lock);
    if (!evm.running.load()) return ZINQ_NOT_INITIALIZED;
    // A timer destroyed while its occurrence waited is not placed again.
    if (_zinqObjectId_IsInvalid(event)) return ZINQ_INVALID_EVENT;
    return placeLocked(event);
}

extern "C" zinq_status _zinqEvm_RemoveTimer(struct __zinqEvent *event) noexcept
{
    zinq::MutexLock lock(evm.lock);
    if (!evm.running.load()) return ZINQ_NOT_INITIALIZED;
    zinq_i32 i = _zinqDpa_FindOrdered(evm.timers, event, cmpTimers);
    if (i < 0) return ZINQ_INVALID_ARG;
    _zinqDpa_RemoveIndexOrdered(evm.timers, static_cast<zinq_u32>(i));
    _zinqObjectId_ReleaseEx(event, ZINQ_FALSE);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqEvm_ResetTimer(struct __zinqEvent *event) noexcept
{
    zinq::MutexLock lock(evm.lock);
    if (!evm.running.load()) return ZINQ_NOT_INITIALIZED;
    zinq_f64 interval = zinq::relaxedLoad(event->spec.timer.interval);
    zinq_i32 i = _zinqDpa_FindOrdered(evm.timers, event, cmpTimers);
    if (i < 0) {
        // Taken out for posting: the dispatch of its occurrence places it with this expiry.
        event->spec.timer.expire = _zinqEvm_CheckLeap() + interval;
        return ZINQ_OK;
    }
    _zinqDpa_RemoveIndexOrdered(evm.timers, static_cast<zinq_u32>(i));
    event->spec.timer.expire = _zinqEvm_CheckLeap() + interval;
    zinq_status s = placeLocked(event);
    _zinqObjectId_ReleaseEx(event, ZINQ_FALSE); // the list's old reference
    return s;
}

extern "C" zinq_status _zinqEvm_AddIO(struct __zinqEvent *event) noexcept
{
    _zinqIORec &io = event->spec.io;
    zinq::MutexLock lock(evm.lock);
    if (!io.validityChecked) {
        io.isValid = _zinqSocket_IsValid(io.source) != 0;
        io.validityChecked = true;
    }
    if (!io.isValid) return ZINQ_INVALID_IO_SOURCE;
    if (!evm.running.load()) return ZINQ_NOT_INITIALIZED;
    const ConditionSlot *slot = slotOf(io.condition);
    if (slot == nullptr) return ZINQ_INVALID_IO_CONDITION;
    if (*slot->mask == nullptr) { // the first exception event
        zinq_u8 *mask = createSet(evm.maskBytes);
        zinq_u8 *scratch = createSet(evm.maskBytes);
        if (mask == nullptr || scratch == nullptr) {
            free(mask);
            free(scratch);
            return ZINQ_NO_MEMORY;
        }
        *slot->mask = mask;
        *slot->scratch = scratch;
    }
    if (*slot->set == nullptr) {
        *slot->set = _zinqDpa_Create(1);
        if (*slot->set == nullptr) return ZINQ_NO_MEMORY;
    }
    if (_zinqDpa_FindOrdered(*slot->set, event, cmpIO) >= 0) return ZINQ_INVALID_IO_SOURCE;
    if (zinq_status s = growMasks(io.source); s != ZINQ_OK) return s;
    if (!_zinqDpa_AddOrdered(*slot->set, event, cmpIO)) return ZINQ_NO_MEMORY;
    setBit(*slot->mask, io.source);
    if (io.source + 1 > evm.numSockets) evm.numSockets = io.source + 1;
    _zinqObjectId_Retain(event);
    if (evm.inSelect.load()) _zinqIoWakeup_Signal(evm.ioWakeup);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqEvm_RemoveIO(struct __zinqEvent *event) noexcept
{
    zinq::MutexLock lock(evm.lock);
    if (!evm.running.load()) return ZINQ_NOT_INITIALIZED;
    const ConditionSlot *slot = slotOf(event->spec.io.condition);
    if (slot == nullptr) return ZINQ_INVALID_IO_CONDITION;
    if (*slot->set == nullptr) return ZINQ_INVALID_EVENT;
    zinq_i32 i = findIO(*slot->set, event);
    if (i < 0) return ZINQ_INVALID_EVENT;
    _zinqDpa_RemoveIndexOrdered(*slot->set, static_cast<zinq_u32>(i));
    clearBit(*slot->mask, event->spec.io.source);
    recomputeNumSockets();
    _zinqObjectId_ReleaseEx(event, ZINQ_FALSE);
    if (evm.inSelect.load()) {
        // After this returns the I/O thread cannot report the event from a select that was
        // running: it leaves select without the lock, which is kept meanwhile.
        _zinqIoWakeup_Signal(evm.ioWakeup);
        while (evm.inSelect.load()) _zinq_Sleep(0.001);
    }
    return ZINQ_OK;
}

extern "C" void _zinqEvm_KickIOThread(void) noexcept
{
    zinq::MutexLock lock(evm.lock);
    _zinqIoWakeup_Signal(evm.ioWakeup);
}

extern "C" zinq_bool _zinqEvm_IsEvmThread(void) noexcept
{
    return _zinqThread_IsCurrentThread(evm.io_thread) ||
           _zinqThread_IsCurrentThread(evm.timer_thread) ||
           _zinqThread_IsCurrentThread(evm.timer_leap_thread);
}

extern "C" zinq_status _zinqEvm_Init(void) noexcept
{
    zinq_status s = ZINQ_NO_MEMORY;
    {
        zinq::MutexLock lock(evm.lock);
        evm.running.store(true);
        evm.leapWriteSock = -1;
        evm.last_now_set.store(false);
        evm.last_now.store(0);
        evm.last_mono.store(0);
        evm.maskSize = kFirstMaskBits;
        evm.maskBytes = maskBytesFor(kFirstMaskBits);
        evm.maskCanGrow = true;
        evm.masksInUse = false;
        evm.inSelect.store(false);
        evm.inTimerWait = false;
        evm.numSockets = 0;
        evm.timers = _zinqDpa_Create(8);
        evm.readSet = _zinqDpa_Create(2);
        evm.writeSet = _zinqDpa_Create(1);
        evm.exceptionSet = _zinqDpa_Create(1);
        evm.readMask = createSet(evm.maskBytes);
        evm.writeMask = createSet(evm.maskBytes);
        evm.scratchReadMask = createSet(evm.maskBytes);
        evm.scratchWriteMask = createSet(evm.maskBytes);
        bool ok = evm.timers != nullptr && evm.readSet != nullptr && evm.writeSet != nullptr &&
                  evm.exceptionSet != nullptr && evm.readMask != nullptr &&
                  evm.writeMask != nullptr && evm.scratchReadMask != nullptr &&
                  evm.scratchWriteMask != nullptr &&
                  _zinqCondition_CreateInBuffer(&evm.timer_kick, sizeof evm.timer_kick) == ZINQ_OK;
        zinqQueue id;
        if (ok) {
            s = _zinqQueue_CreateInternal(&id, ZINQ_ID_EVM_IO_QUEUE, "Event Manager IO Queue");
            if (s == ZINQ_OK)
                s = _zinqQueue_CreateInternal(&id, ZINQ_ID_EVM_TIMER_QUEUE,
                                              "Event Manager Timer Queue");
            if (s == ZINQ_OK) s = _zinqIoWakeup_Create(&evm.ioWakeup, nullptr, nullptr, nullptr);
            if (s == ZINQ_OK) s = _zinqThread_Create(&evm.io_thread, ioThread, nullptr);
            if (s == ZINQ_OK) s = _zinqThread_Create(&evm.timer_thread, timerThread, nullptr);
            if (s == ZINQ_OK)
                s = _zinqThread_Create(&evm.timer_leap_thread, timerLeapThread, nullptr);
        }
        if (s == ZINQ_OK) return ZINQ_OK;
    }
    _zinqEvm_Destroy();
    return s;
}

extern "C" void _zinqEvm_KickTimerThread(void) noexcept
{
    zinq::MutexLock lock(evm.lock);
    if (evm.running.load() && evm.inTimerWait) _zinqCondition_Signal(&evm.timer_kick);
}

extern "C" void _zinqEvm_Destroy(void) noexcept
{
    {
        zinq::MutexLock lock(evm.lock);
        evm.running.store(false);
        if (evm.ioWakeup != nullptr) _zinqIoWakeup_Signal(evm.ioWakeup);
        if (evm.inTimerWait) _zinqCondition_Signal(&evm.timer_kick);
        if (evm.leapWriteSock >= 0) sendByte(evm.leapWriteSock);
    }
    // The threads see their queues invalid at their next pass.
    zinqQueue_DestroyEx(ZINQ_ID_EVM_IO_QUEUE, nullptr, nullptr);
    zinqQueue_DestroyEx(ZINQ_ID_EVM_TIMER_QUEUE, nullptr, nullptr);
    // Joined in this order; the threads take the lock on their way out.
    for (_zinqThread *t : {&evm.io_thread, &evm.timer_thread, &evm.timer_leap_thread}) {
        if (*t == nullptr) continue;
        _zinqThread_Join(*t);
    }

    _zinqIoWakeup wakeup;
    {
        zinq::MutexLock lock(evm.lock);
        wakeup = evm.ioWakeup;
        evm.ioWakeup = nullptr;
    }
    // Its read event is gone with the sets below; the object itself needs no lock of ours.
    if (wakeup != nullptr) _zinqIoWakeup_Destroy(wakeup);

    zinq::MutexLock lock(evm.lock);
    _zinqCondition_Destroy(&evm.timer_kick);
    for (_zinqThread *t : {&evm.io_thread, &evm.timer_thread, &evm.timer_leap_thread}) {
        _zinqThread_Destroy(*t);
        *t = nullptr;
    }
    for (_zinqDpa *list : {&evm.timers, &evm.readSet, &evm.writeSet, &evm.exceptionSet}) {
        if (*list == nullptr) continue;
        for (zinq_u32 i = 0; i < (*list)->nU; ++i)
            _zinqObjectId_ReleaseEx((*list)->a[i], ZINQ_FALSE);
        *list = _zinqDpa_Destroy(*list);
    }
    for (zinq_u8 **mask :
         {&evm.readMask, &evm.writeMask, &evm.exceptionMask, &evm.scratchReadMask,
          &evm.scratchWriteMask, &evm.scratchExceptionMask, &evm.newScratchReadMask,
          &evm.newScratchWriteMask, &evm.newScratchExceptionMask}) {
        free(*mask);
        *mask = nullptr;
    }
    evm.numSockets = 0;
}

extern "C" zinq_status _zinqSocketPair_Create(int *readSocket, int *writeSocket) noexcept
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return ZINQ_SOCKET_LIMIT;
    *readSocket = fds[0];
    *writeSocket = fds[1];
    return ZINQ_OK;
}

extern "C" zinq_status _zinqIoWakeup_Create(_zinqIoWakeup *wakeup,
                                            _zinqIoWakeup_Callback signalCB,
                                            _zinqIoWakeup_Callback errorCB, void *closure) noexcept
{
    auto *w = static_cast<_zinqIoWakeup>(calloc(1, sizeof(__zinqIoWakeupRec)));
    if (w == nullptr) return ZINQ_NO_MEMORY;
    if (_zinqMutex_CreateInBuffer(&w->lock, sizeof w->lock) != ZINQ_OK) {
        free(w);
        return ZINQ_NO_MEMORY;
    }
    w->isValid = true;
    w->signalCB = signalCB;
    w->errorCB = errorCB;
    w->closure = closure;
    if (zinq_status s = _zinqIoWakeup_Restart(w); s != ZINQ_OK) {
        _zinqIoWakeup_Destroy(w);
        return s;
    }
    *wakeup = w;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqIoWakeup_Restart(_zinqIoWakeup wakeup) noexcept
{
    int readSock;
    {
        zinq::MutexLock lock(wakeup->lock);
        if (!wakeup->isValid) return ZINQ_OK;
        if (!wakeup->socketsValid) {
            if (zinq_status s = _zinqSocketPair_Create(&wakeup->readSocket, &wakeup->writeSocket);
                s != ZINQ_OK)
                return s;
            _zinqSocket_SetBlockingMode(wakeup->readSocket, ZINQ_FALSE);
            wakeup->socketsValid = true;
        }
        if (wakeup->ioEvent != 0) return ZINQ_OK;
        readSock = wakeup->readSocket;
    }
    // The read event is registered without the wake-up lock: registration takes the
    // event-manager lock, which comes first.
    zinqEvent ev = 0;
    zinq_status s = _zinqEvent_CreateIOInternal(&ev, ZINQ_ID_EVM_IO_QUEUE, wakeupReadCB, readSock,
                                                ZINQ_IO_READ, wakeup);
    if (s != ZINQ_OK) return s;
    bool keep;
    {
        zinq::MutexLock lock(wakeup->lock);
        keep = wakeup->isValid && wakeup->ioEvent == 0 && wakeup->socketsValid &&
               wakeup->readSocket == readSock;
        if (keep) wakeup->ioEvent = ev;
    }
    if (!keep) zinqEvent_DestroyEx(ev, nullptr); // another thread restarted or closed it
    return ZINQ_OK;
}

extern "C" void _zinqIoWakeup_Signal(_zinqIoWakeup wakeup) noexcept
{
    if (wakeup == nullptr) return;
    zinq::MutexLock lock(wakeup->lock);
    if (!wakeup->isValid) return;
    wakeup->signalPending = true;
    if (wakeup->socketsValid) sendByte(wakeup->writeSocket);
}

extern "C" void _zinqIoWakeup_CloseSockets(_zinqIoWakeup wakeup) noexcept
{
    closeWakeupSockets(wakeup);
}

extern "C" void _zinqIoWakeup_Destroy(_zinqIoWakeup wakeup) noexcept
{
    zinqEvent ev;
    {
        zinq::MutexLock lock(wakeup->lock);
        if (!wakeup->isValid) return;
        wakeup->isValid = false;
        ev = wakeup->ioEvent;
        wakeup->ioEvent = 0;
    }
    // The completion frees the object once no callback of the read event runs.
    if (ev == 0 || zinqEvent_DestroyEx(ev, wakeupDestroyComplete) != ZINQ_OK)
        wakeupDestroyComplete(0, wakeup);
}
