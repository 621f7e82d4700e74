// The event manager: turns time and socket readiness into event occurrences on three threads
// of its own. The I/O thread waits in select on every socket with a registered IO event, posts
// those events and dispatches queue 2 (so every socket read and write of the library runs on
// it); the timer thread keeps the timer list, posts due timers and dispatches queue 3; the
// clock-leap thread notices a jump of the clock and has the timer thread move every timer by it.
//
// Locks: the event-manager lock is taken alone (only the leaf type-table locks and a wake-up
// object's lock are taken under it) and is not held during select, posting or dispatching.
#pragma once

#include <atomic>

#include "libqz/base/dpa.h"
#include "libqz/base/thread.h"
#include "zinq/ids.h"
#include "zinq/status.h"

struct __zinqEvent;

// A local socket pair watched by the I/O thread through a read event on queue 2, so that
// other threads can interrupt its select. Its own lock guards every field.
typedef void (*_zinqIoWakeup_Callback)(void *closure);
typedef struct __zinqIoWakeupRec {
    __zinqMutexRec lock;
    bool isValid;
    zinqEvent ioEvent; // read event on queue 2, 0 when none
    bool socketsValid;
    int readSocket;
    int writeSocket;
    bool signalPending; // set by the first signal, never cleared
    _zinqIoWakeup_Callback signalCB;
    _zinqIoWakeup_Callback errorCB;
    void *closure;
} __zinqIoWakeupRec, *_zinqIoWakeup;

// Guarded by `lock` unless a field says otherwise.
typedef struct __zinqEvm {
    __zinqMutexRec lock;
    // Read without the lock by the three threads between their passes.
    std::atomic<bool> running;
    // Timer events ordered by `expire` descending: the next to fire is the last element.
    _zinqDpa timers;
    zinq_u32 maskSize;  // descriptor masks, in bits
    zinq_u32 maskBytes; // in bytes: whole 64-bit words, as select reads them
    bool maskCanGrow;
    bool masksInUse; // the I/O thread is between preparing its masks and processing the result
    // IO events ordered by socket, one set per condition; each holds a reference per event.
    _zinqDpa readSet;
    _zinqDpa writeSet;
    _zinqDpa exceptionSet;
    int numSockets; // highest watched socket + 1
    zinq_u8 *readMask, *writeMask, *exceptionMask;
    zinq_u8 *scratchReadMask, *scratchWriteMask, *scratchExceptionMask;
    // Larger scratch masks made while select ran; adopted by the I/O thread after it.
    zinq_u8 *newScratchReadMask, *newScratchWriteMask, *newScratchExceptionMask;
    // Cleared by the I/O thread before it takes the lock after select.
    std::atomic<bool> inSelect;
    _zinqIoWakeup ioWakeup;
    bool inTimerWait;
    __zinqConditionRec timer_kick; // wakes the timer thread; waited on with `lock`
    _zinqThread io_thread;
    _zinqThread timer_thread;
    _zinqThread timer_leap_thread;
    int leapWriteSock; // write side of the leap thread's socket pair, -1 when none
    // Seconds since 1970 seen by the last clock check, and the monotonic clock then; written
    // under the lock, read by the clock-leap thread without it.
    std::atomic<double> last_now;
    std::atomic<double> last_mono;
    std::atomic<bool> last_now_set;
} _zinqEvmRec;

ZINQ_EXTERN_C_BEGIN

// The timers' clock: seconds since 1970, read through the global record's seam.
zinq_f64 _zinqEvm_Now(void) noexcept;

// Starts the event manager: queues 2 and 3, the wake-up object and the three threads.
zinq_status _zinqEvm_Init(void) noexcept;
// Stops and joins the three threads, destroys queues 2 and 3 and releases every event left.
// Must not run on one of the event manager's own threads.
void _zinqEvm_Destroy(void) noexcept;
// True on the I/O, timer or clock-leap thread.
zinq_bool _zinqEvm_IsEvmThread(void) noexcept;

// First expiry = now + interval. 4 when not running.
zinq_status _zinqEvm_AddTimer(struct __zinqEvent *event) noexcept;
// Puts a timer back with its current `expire` (dispatch does so before the callback).
zinq_status _zinqEvm_PlaceTimer(struct __zinqEvent *event) noexcept;
// 3 when the timer is not in the list (taken out for posting), 4 when not running.
zinq_status _zinqEvm_RemoveTimer(struct __zinqEvent *event) noexcept;
// A new interval counted from now, also for a timer taken out for posting.
zinq_status _zinqEvm_ResetTimer(struct __zinqEvent *event) noexcept;
// Moves every timer by a jump of the clock of 1780 s or more since the last check (what the
// clock moved beyond the time that passed); returns now. Event-manager lock held.
zinq_f64 _zinqEvm_CheckLeap(void) noexcept;

zinq_status _zinqEvm_AddIO(struct __zinqEvent *event) noexcept;
// After it returns the I/O thread no longer reports the event from a select that was running.
zinq_status _zinqEvm_RemoveIO(struct __zinqEvent *event) noexcept;
// Interrupts the I/O thread's select so that it dispatches queue 2 and prepares again.
void _zinqEvm_KickIOThread(void) noexcept;
// Wakes the timer thread so that it reads the clock again: for a clock seam whose time was
// moved, where the thread would otherwise sleep out the wait it computed before the move.
void _zinqEvm_KickTimerThread(void) noexcept;

// A connected pair of local stream sockets, both close-on-exec; 67 when it cannot be made.
zinq_status _zinqSocketPair_Create(int *readSocket, int *writeSocket) noexcept;

// Flavour seams (the library's do nothing; the daemons lower the I/O thread's priority and
// log the jump of the clock).
void _zinq_IOThreadStart(void) noexcept;
void _zinq_ClockLeapNotice(zinq_f64 difference) noexcept;

zinq_status _zinqIoWakeup_Create(_zinqIoWakeup *wakeup, _zinqIoWakeup_Callback signalCB,
                                 _zinqIoWakeup_Callback errorCB, void *closure) noexcept;
void _zinqIoWakeup_Signal(_zinqIoWakeup wakeup) noexcept;
zinq_status _zinqIoWakeup_Restart(_zinqIoWakeup wakeup) noexcept;
void _zinqIoWakeup_CloseSockets(_zinqIoWakeup wakeup) noexcept;
void _zinqIoWakeup_Destroy(_zinqIoWakeup wakeup) noexcept;

ZINQ_EXTERN_C_END
