/* Queues hold the occurrences of events until a dispatch runs their callbacks; queue groups let
   one dispatcher serve several queues in priority order. */
#ifndef ZINQ_QUEUE_H
#define ZINQ_QUEUE_H

#include "zinq/ids.h"
#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

/* What a queue at its limit does with a new message. Timer and IO occurrences are never
   discarded. */
typedef enum {
    ZINQQUEUE_DISCARD_NONE = 0,  /* no limit */
    ZINQQUEUE_DISCARD_NEW = 1,   /* drop the new listener message */
    ZINQQUEUE_DISCARD_FIRST = 2, /* drop the oldest queued listener messages */
    ZINQQUEUE_DISCARD_LAST = 3   /* drop the newest queued listener messages */
} zinqQueueLimitPolicy;

typedef enum {
    ZINQ_EVENTQUEUE = 0, /* dispatched */
    ZINQ_POLLQUEUE = 1   /* read as plain messages */
} zinqQueueType;

/* Completion of a destroy: runs once no callback of the queue is active any more. */
typedef void (*zinqQueueOnComplete)(zinqQueue queue, void *closure);
/* Called on the posting thread, without locks, after each message posted to the queue. */
typedef void (*zinqQueueHook)(zinqQueue queue, void *closure);

ZINQ_API zinq_status zinqQueue_Create(zinqQueue *queue) ZINQ_NOEXCEPT;
/* The completion may be NULL. Queue 1 cannot be destroyed while the library is open. */
ZINQ_API zinq_status zinqQueue_DestroyEx(zinqQueue queue, zinqQueueOnComplete completion,
                                         void *closure) ZINQ_NOEXCEPT;
/* Messages waiting, pending and consolidated. */
ZINQ_API zinq_status zinqQueue_GetCount(zinqQueue queue, zinq_u32 *count) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqQueue_GetPriority(zinqQueue queue, zinq_u32 *priority) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqQueue_SetPriority(zinqQueue queue, zinq_u32 priority) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqQueue_GetLimitPolicy(zinqQueue queue, zinqQueueLimitPolicy *policy,
                                              zinq_u32 *maxEvents,
                                              zinq_u32 *discardAmount) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqQueue_SetLimitPolicy(zinqQueue queue, zinqQueueLimitPolicy policy,
                                              zinq_u32 maxEvents,
                                              zinq_u32 discardAmount) ZINQ_NOEXCEPT;
/* The queue keeps its own copy. */
ZINQ_API zinq_status zinqQueue_SetName(zinqQueue queue, const char *name) ZINQ_NOEXCEPT;
/* The queue's own text, valid while the queue lives. */
ZINQ_API zinq_status zinqQueue_GetName(zinqQueue queue, const char **name) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqQueue_SetHook(zinqQueue queue, zinqQueueHook hook,
                                       void *closure) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqQueue_GetHook(zinqQueue queue, zinqQueueHook *hook) ZINQ_NOEXCEPT;
/* The queue's own list of the groups that contain it. */
ZINQ_API zinq_status zinqQueue_AddGroup(zinqQueue queue, zinqQueueGroup group) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqQueue_RemoveGroup(zinqQueue queue,
                                           zinqQueueGroup group) ZINQ_NOEXCEPT;

/* Dispatches one message, or one batch of a vector listener; wait in seconds, negative
   without limit, 0 not at all. */
ZINQ_API zinq_status zinqQueue_TimedDispatch(zinqQueue queue, zinq_f64 wait) ZINQ_NOEXCEPT;
/* The same; a vector batch holds messages of one event only. */
ZINQ_API zinq_status zinqQueue_TimedDispatchOneEvent(zinqQueue queue,
                                                     zinq_f64 wait) ZINQ_NOEXCEPT;

ZINQ_API zinq_status zinqQueueGroup_Create(zinqQueueGroup *group) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqQueueGroup_Destroy(zinqQueueGroup group) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqQueueGroup_Add(zinqQueueGroup group, zinqQueue queue) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqQueueGroup_Remove(zinqQueueGroup group, zinqQueue queue) ZINQ_NOEXCEPT;
/* Re-sorts one queue after its priority changed. */
ZINQ_API zinq_status zinqQueueGroup_ChangeQueuePriority(zinqQueueGroup group,
                                                        zinqQueue queue) ZINQ_NOEXCEPT;
/* Dispatches once the first non-empty member queue in priority order; among queues of equal
   priority the one just served goes last. */
ZINQ_API zinq_status zinqQueueGroup_TimedDispatch(zinqQueueGroup group,
                                                  zinq_f64 wait) ZINQ_NOEXCEPT;

ZINQ_EXTERN_C_END

#endif /* ZINQ_QUEUE_H */
