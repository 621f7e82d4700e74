// The event record: one listener, timer or IO event, object type 1, bound to one queue. Each
// occurrence puts one message for the event into that queue; a dispatch runs the callback.
//
// Ownership: the registry's reference is dropped by destroy; the event manager's timer list
// and IO sets and every dispatch in progress hold references of their own, so the record
// outlives its destroy until they let go.
#pragma once

#include "libqz/base/dpq.h"
#include "libqz/runtime/objid.h"
#include "zinq/events.h"
#include "zinq/status.h"

typedef struct _zinqListenerRec {
    char *subject;           // the event's own copy of the subject text
    zinqTransport transport; // 0 once the transport is gone; written under the event lock
    _zinqDpq msgQ;           // messages handed over by the transport, not yet posted
    zinq_u8 isInbox;         // the subject is an inbox
    // The transport had delivery hooks when the last message was handed over; written under
    // the event lock, read by dispatch without it.
    zinq_u8 doHooks;
    zinqEventCallbackType cbType;
} _zinqListenerRec;

typedef struct _zinqIORec {
    zinqIOType condition; // exactly one
    zinq_i32 source;      // socket descriptor
    bool isValid;         // the socket was valid when tested; cleared on a bad descriptor
    bool validityChecked;
} _zinqIORec;

typedef struct _zinqTimerRec {
    zinq_f64 interval; // seconds; stored and read with relaxed atomics (reset vs. timer thread)
    zinq_f64 expire;   // next expiry, seconds since 1970; guarded by the event-manager lock
} _zinqTimerRec;

typedef union _zinqEventDetail {
    _zinqListenerRec listener;
    _zinqIORec io;
    _zinqTimerRec timer;
} _zinqEventDetail;

typedef struct __zinqEvent {
    _zinqObjectIdRec obj; // object type 1, free callback _zinqEvent_Free
    // Fixed at creation.
    zinqEventType subtype;
    zinqQueue queue;
    zinqEventCallback callback;
    void *arg;
    // Guarded by the queue's `consLock`.
    zinq_u32 callback_count;              // dispatches of this event now running
    zinqEventOnComplete complete_callback; // destroy completion left to the last of them
    _zinqEventDetail spec;
    // Fixed at creation.
    zinqEventVectorCallback vectorCallbackFun;
    void *msgGroupId; // batching key of vector listeners
} __zinqEvent, *_zinqEvent;

ZINQ_EXTERN_C_BEGIN

// A zeroed record with its id record (no id yet): regular, vectored (group id or the callback
// as batching key) or no-callback (which requires callback and closure to be NULL); timers
// and IO events must be regular. NULL on failure.
_zinqEvent _zinqEvent_CreateImpl(zinqEventType subtype, zinqQueue queue, void *callback,
                                 void *closure, zinqEventCallbackType cbType,
                                 void *groupId) noexcept;
_zinqEvent _zinqEvent_Create(zinqEventType subtype, zinqQueue queue, zinqEventCallback callback,
                             void *closure) noexcept;
_zinqEvent _zinqEvent_VectorCreate(zinqQueue queue, zinqEventVectorCallback callback,
                                   void *closure, void *groupId) noexcept;
_zinqEvent _zinqEvent_PollCreate(zinqQueue queue) noexcept;
void _zinqEvent_Free(void *event) noexcept;
// The IO creation without argument checks (the wake-up objects use it).
zinq_status _zinqEvent_CreateIOInternal(zinqEvent *event, zinqQueue queue,
                                        zinqEventCallback callback, zinq_i32 socket,
                                        zinqIOType condition, void *closure) noexcept;
zinq_bool _zinqEvent_IsVector(_zinqEvent event) noexcept;

// Listeners without callback, read from poll queues.
zinq_status _zinqPollEvent_CreateListener(zinqEvent *event, zinqQueue queue,
                                          zinqTransport transport, const char *subject) noexcept;
zinq_status _zinqPollEvent_Destroy(zinqEvent event) noexcept;
zinq_status _zinqPollEvent_GetQueue(zinqEvent event, zinqQueue *queue) noexcept;
zinq_status _zinqPollEvent_GetListenerSubject(zinqEvent event, const char **subject) noexcept;
zinq_status _zinqPollEvent_GetListenerTransport(zinqEvent event,
                                                zinqTransport *transport) noexcept;

ZINQ_EXTERN_C_END
