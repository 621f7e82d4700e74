// The library's one global record, its once-per-process initialisation, and the open and
// close that every flavour shares. The library's own zinq_Open and zinq_Close are in
// libqz/lib/open.cpp; the daemons bring theirs, each with its own steps.
//
// Lock order in the client runtime (never taken the other way round):
//
//   global lock (`__libzinqGlobal__.lock`: open, close and the last close's completions)
//     -> a dispatcher's lock
//     -> a queue group's lock
//     -> a queue's lock
//     -> that queue's `consLock`
//     -> an event's lock
//     -> a type table's lock, `key_lock` (leaves: held only for the table operation)
//
//   a transport's lock -> an event's lock (listeners leave the transport's tree)
//   a transport's lock -> its daemon connection record's lock -> its link queue's lock
//
//   The event-manager lock (`evm.lock`) is taken alone (the global lock aside, when open and
//   close start and stop the event manager): under it only the leaf table locks and a wake-up
//   object's lock are taken. It is not held during select, posting or dispatching.
//
// No runtime lock is held while an application callback, a hook, a queue hook or a completion
// callback runs, nor while a message is posted to a listener's queue from a transport: each
// place that calls one says so. Condition waits need their mutex held exactly once (the
// mutexes are recursive), so nothing waits while it holds an outer lock.
#pragma once

#include <atomic>

#include "libqz/base/dpa.h"
#include "libqz/runtime/evmgr.h"
#include "libqz/base/hash.h"
#include "libqz/runtime/objid.h"
#include "libqz/base/thread.h"
#include "zinq/ids.h"
#include "zinq/status.h"

// Seconds since 1970 as the timers see them.
typedef zinq_f64 (*_zinqClockNow)(void);

// Bits of `debug`.
enum : zinq_u32 {
    ZINQ_DEBUG_CONNECTIONS = 1, // progress and error lines of the socket layer go to the log
    ZINQ_DEBUG_EXACT_TIME = 2,  // log time stamps in exact UTC form (kept by the log writer)
};

typedef struct _libzinqGlobalRec {
    __zinqMutexRec lock; // the global lock: open, close and the fields marked below
    bool onceComplete;   // written once by the once-initialisation
    // Guarded by `lock`.
    zinq_u32 references;             // opens not yet closed
    zinq_u32 closeCompletionPending; // queue destroy completions still expected, plus one
    _zinqDpa eventsToDestroy;        // event ids collected by the last close
    bool initialized;                // the tables and pools exist (they stay across close)
    // Read without the lock by every creation and waiting dispatch.
    std::atomic<bool> open;
    __zinqConditionRec finalClose; // signalled when the last close has finished
    ___zinqThreadLocal thread_disp_key; // dispatch cell of the calling thread
    _zinqEvmRec evm;
    zinqDispatcher worker; // dispatcher of queue 4; guarded by `lock`

    // The id registry. `key_lock` guards `key_seq`, `key_map` and `key_wrap`; each table has
    // its own lock. The tables and `key_map` live until the process ends.
    __zinqMutexRec key_lock;
    zinq_u32 key_seq; // the last dynamic id given; 1000 after initialisation
    _zinqU32Hash key_map; // dynamic ids in use over all types (values are only markers)
    bool key_wrap;        // key_seq has wrapped once
    std::atomic<_zinqObjectIdHash> eventHash;
    std::atomic<_zinqObjectIdHash> queueHash;
    std::atomic<_zinqObjectIdHash> qgroupHash;
    std::atomic<_zinqObjectIdHash> tportHash;
    std::atomic<_zinqObjectIdHash> dispHash;
    std::atomic<_zinqObjectIdHash> httpHash;
    std::atomic<_zinqObjectIdHash> otherHash;

    std::atomic<zinq_u32> debug; // ZINQ_DEBUG_* bits, set without lock and never cleared
    std::atomic<bool> closing;   // set by the last close
    bool qzdmReadyCheck;         // guarded by `lock`; sent to the daemon in the init message

    // The timers' clock; tests move time through it. Never NULL.
    std::atomic<_zinqClockNow> clockNow;
} _libzinqGlobalRec;

extern _libzinqGlobalRec __libzinqGlobal__;

ZINQ_EXTERN_C_BEGIN

// Once per process: locks, condition, dispatch key, pool registry and thread hook. Its
// status; ZINQ_INIT_FAILURE when it did not complete.
zinq_status _zinq_InitOnce(void) noexcept;

// What a flavour adds to the shared open and close (zinq_Open and zinq_Close are the
// flavour's, and call the shared ones with its steps). Any slot may be NULL.
typedef struct {
    // After the first open's tables, before the runtime starts; global lock held. On failure
    // it has undone itself, and the open fails with its status.
    zinq_status (*prepare)(void);
    // After a failed runtime start: undoes `prepare`. Global lock held.
    void (*unprepare)(void);
    // The runtime runs and the library is not open yet; cannot fail. Global lock held.
    void (*runtimeStarted)(void);
    // The library is open; global lock held. A failure closes it again and fails the open.
    zinq_status (*start)(void);
    // The last close, before the reclaim timers stop. Global lock held.
    void (*shutdown)(void);
    // The last close's final steps, just before it gives up the global lock.
    void (*lastSteps)(void);
} _zinqOpenStepsRec;

// The open and close that every flavour shares, with the flavour's steps: reference counted,
// the first open makes the tables and starts the runtime, the last close tears it down.
zinq_status _zinq_OpenWithSteps(const _zinqOpenStepsRec *steps) noexcept;
zinq_status _zinq_CloseWithSteps(const _zinqOpenStepsRec *steps) noexcept;

zinq_bool _zinq_IsOpen(void) noexcept;
// When the library is open, waits until the last close has finished.
void _zinq_WaitForFinalClose(void) noexcept;
void _zinq_DebugConnections(void) noexcept;

// The clock seam: NULL restores the wall clock.
void _zinq_SetClock(_zinqClockNow now) noexcept;

ZINQ_EXTERN_C_END
