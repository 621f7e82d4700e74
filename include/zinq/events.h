/* Events: an application's standing request to be called back for every message on a subject
   (listener), every elapsed interval (timer) or every readiness of a socket (IO). Each event is
   bound to one queue; a dispatch of that queue runs the callback. */
#ifndef ZINQ_EVENTS_H
#define ZINQ_EVENTS_H

#include "zinq/ids.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

typedef enum {
    ZINQ_EVENT_TIMER = 1,
    ZINQ_EVENT_IO = 2,
    ZINQ_EVENT_LISTENER = 3
} zinqEventType;

/* Exactly one condition per IO event. */
typedef enum {
    ZINQ_IO_READ = 1,
    ZINQ_IO_WRITE = 2,
    ZINQ_IO_EXCEPTION = 4
} zinqIOType;

typedef enum {
    ZINQEVENT_REGULAR = 0,
    ZINQEVENT_VECTORED = 1,
    ZINQEVENT_NOCALLBACK = 2
} zinqEventCallbackType;

/* Runs on the thread that dispatches the event's queue. The message belongs to the library
   unless the callback detaches it. */
typedef void (*zinqEventCallback)(zinqEvent event, zinqMsg message, void *closure);
/* Up to 128 messages of one or more listeners; each message carries its own listener's event
   and closure (zinqMsg_GetEvent, zinqMsg_GetClosure). */
typedef void (*zinqEventVectorCallback)(zinqMsg messages[], zinq_u32 count);
/* Completion of a destroy: runs once no callback of the event is active any more. */
typedef void (*zinqEventOnComplete)(zinqEvent event, void *closure);

ZINQ_API zinq_status zinqEvent_CreateListener(zinqEvent *event, zinqQueue queue,
                                              zinqEventCallback callback,
                                              zinqTransport transport, const char *subject,
                                              void *closure) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqEvent_CreateVectorListener(zinqEvent *event, zinqQueue queue,
                                                    zinqEventVectorCallback callback,
                                                    zinqTransport transport,
                                                    const char *subject,
                                                    void *closure) ZINQ_NOEXCEPT;
/* Vector listeners with the same group id, vector callback and transport share batches. */
ZINQ_API zinq_status zinqEvent_CreateGroupVectorListener(zinqEvent *event, zinqQueue queue,
                                                         zinqEventVectorCallback callback,
                                                         zinqTransport transport,
                                                         const char *subject,
                                                         void *closure,
                                                         void *groupId) ZINQ_NOEXCEPT;
/* A repeating timer; interval in seconds (0 allowed). */
ZINQ_API zinq_status zinqEvent_CreateTimer(zinqEvent *event, zinqQueue queue,
                                           zinqEventCallback callback, zinq_f64 interval,
                                           void *closure) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqEvent_CreateIO(zinqEvent *event, zinqQueue queue,
                                        zinqEventCallback callback, zinq_i32 socket,
                                        zinqIOType condition, void *closure) ZINQ_NOEXCEPT;
/* The completion may be NULL. Messages of the event still queued are dropped unseen. */
ZINQ_API zinq_status zinqEvent_DestroyEx(zinqEvent event,
                                         zinqEventOnComplete completion) ZINQ_NOEXCEPT;

ZINQ_API zinq_status zinqEvent_GetType(zinqEvent event, zinqEventType *type) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqEvent_GetQueue(zinqEvent event, zinqQueue *queue) ZINQ_NOEXCEPT;
/* The event's own copy, valid while the event lives. */
ZINQ_API zinq_status zinqEvent_GetListenerSubject(zinqEvent event,
                                                  const char **subject) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqEvent_GetListenerTransport(zinqEvent event,
                                                    zinqTransport *transport) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqEvent_GetTimerInterval(zinqEvent event,
                                                zinq_f64 *interval) ZINQ_NOEXCEPT;
/* The next expiry is counted from now. */
ZINQ_API zinq_status zinqEvent_ResetTimerInterval(zinqEvent event,
                                                  zinq_f64 interval) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqEvent_GetIOSource(zinqEvent event, zinq_i32 *socket) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqEvent_GetIOType(zinqEvent event, zinqIOType *condition) ZINQ_NOEXCEPT;

ZINQ_EXTERN_C_END

#endif /* ZINQ_EVENTS_H */
