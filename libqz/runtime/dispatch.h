// Dispatch: the only place where application callbacks run. Whatever thread calls a dispatch
// operation runs the callbacks: application threads, dispatcher threads (one per dispatcher
// object), the worker dispatcher of queue 4 and the event manager's threads on queues 2 and 3.
// A destroy's completion is deferred to the end of the last callback of its object that is
// running, on the dispatching thread, so callbacks may destroy their own event, queue or
// dispatcher.
#pragma once

#include "libqz/runtime/objid.h"
#include "libqz/runtime/queue.h"
#include "libqz/base/thread.h"
#include "zinq/dispatcher.h"
#include "zinq/queue.h"
#include "zinq/status.h"

// Largest vector batch.
constexpr zinq_u32 ZINQ_DISPATCH_MAX_BATCH = 128;

typedef struct __zinqDispatcher {
    _zinqObjectIdRec obj; // object type 5, free callback _zinqDispatcher_Free
    char *name;           // guarded by the dispatcher lock; NULL until set
    _zinqThread thr;      // the dispatcher's thread; joined or detached once, under `joinLock`
    zinqDispatchable dispatchable; // fixed at creation
    zinq_f64 timeout;              // fixed at creation; negative: without limit
    bool is_queue;                 // `dispatchable` is a queue, else a queue group
    // 0; set to `dispatchable` by destroy and read by the dispatcher's thread through its
    // dispatch key (relaxed atomics).
    zinqDispatchable dispatchableToWakeup;
    __zinqMutexRec joinLock; // serialises the single join or detach of `thr`
    zinq_u32 threadState;    // guarded by `joinLock`: running, joined or detached
} __zinqDispatcher, *_zinqDispatcher;

ZINQ_EXTERN_C_BEGIN

// The dispatch core: one message, or one vector batch. The caller holds a reference to the
// queue and none of its locks. `multi`: a vector batch may join the messages of listeners of
// the same group.
zinq_status _zinqQueue_DispatchEx(_zinqQueue queue, zinq_f64 wait, zinq_bool multi) noexcept;
zinq_status _zinqQueue_Dispatch(_zinqQueue queue, zinq_f64 wait) noexcept;
zinq_status _zinqQueue_DispatchOneEvent(_zinqQueue queue, zinq_f64 wait) noexcept;

void _zinqDispatcher_Free(void *dispatcher) noexcept;
// Sets the calling thread's dispatch cell: a dispatch that would wait on the queue or group
// whose id the cell holds returns instead. NULL clears it. 0.
zinq_status _zinqDispatchable_SetThreadKey(zinqDispatchable *cell) noexcept;
// Wakes every thread waiting on the queue or group; 3 when the id is neither.
zinq_status _zinqDispatchable_Signal(zinqDispatchable dispatchable) noexcept;

// Flavour seams (the library's do nothing; the daemons profile callbacks and set thread
// priorities): around each callback, and as a dispatcher thread starts.
void _zinq_DispatchProfile(void *callback, void *closure) noexcept;
void _zinq_DispatcherThreadStart(void) noexcept;

ZINQ_EXTERN_C_END
