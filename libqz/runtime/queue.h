// Queues, posting and queue groups. A queue holds one message per event occurrence until a
// dispatch runs the callback. Posters push onto `events` under the queue lock; dispatchers
// take from `consEvents` under `consLock`, refilling it by swapping the two deques, so that
// posting and dispatching work under different locks.
#pragma once

#include <atomic>

#include "libqz/base/dpa.h"
#include "libqz/base/dpq.h"
#include "libqz/runtime/event.h"
#include "libqz/runtime/objid.h"
#include "zinq/msg.h"
#include "zinq/queue.h"
#include "zinq/status.h"

typedef struct __zinqQueue {
    _zinqObjectIdRec obj; // object type 2, free callback _zinqQueue_Free; its lock is "the
                          // queue lock"
    // Guarded by the queue lock.
    char *name;
    bool heapName; // `name` is the queue's own copy
    // Guarded by `consLock`.
    zinqQueueOnComplete completeCB; // destroy completion left to the last running dispatch
    void *arg;
    // Guarded by the queue lock.
    _zinqDpq events; // pending messages
    // Guarded by `consLock`.
    zinq_u32 callback_count; // dispatches of this queue now running
    // Guarded by the queue lock.
    zinq_u32 waiting; // threads waiting on `signal`
    zinqQueueLimitPolicy policy;
    zinq_u32 priority;
    zinq_u32 maxEvents;
    zinq_u32 discardAmount;
    __zinqConditionRec signal; // waited on with the queue lock
    _zinqDpa groups;           // ids of the groups that contain this queue
    zinqQueueHook hook;
    void *hook_arg;
    // Guarded by `consLock`.
    _zinqDpq consEvents; // consolidated messages: dispatchers take from here
    __zinqMutexRec consLock;
    zinqQueueType qType; // fixed at creation
    // The bytes of the message images waiting (pending and consolidated): added as they are
    // posted, taken off as they are dispatched, handed out or discarded.
    std::atomic<zinq_u64> heldBytes;
    // Guarded by the queue lock: past this many bytes the oldest listener messages go (0: no
    // bound); when the last drop was logged (library clock, seconds; 0 never).
    zinq_u64 byteBound;
    zinq_f64 boundLogged;
} __zinqQueue, *_zinqQueue;

typedef struct __zinqQueueGroup {
    _zinqObjectIdRec obj; // object type 3, free callback _zinqQueueGroup_Free
    // Guarded by the group lock: queue ids by priority, highest first.
    _zinqDpa queues;
    __zinqConditionRec signal; // woken when a member receives messages; waited on with the lock
} __zinqQueueGroup, *_zinqQueueGroup;

// One element of a run of posts.
typedef struct _zinqQueuePostRec {
    zinqEvent event;
    zinqMsg msg;
} _zinqQueuePostRec, *_zinqQueuePost;

ZINQ_EXTERN_C_BEGIN

// A queue of the library's own: the name is not copied; a fixed id or 0 for a dynamic one.
zinq_status _zinqQueue_CreateInternalImpl(zinqQueue *queue, zinqId fixedId, const char *name,
                                          zinqQueueType qType) noexcept;
zinq_status _zinqQueue_CreateInternal(zinqQueue *queue, zinqId fixedId,
                                      const char *name) noexcept;
void _zinqQueue_Free(void *queue) noexcept;

// One occurrence of an event. 60 for a null or destroyed event, 62 for a missing queue.
zinq_status _zinqEvent_Post(_zinqEvent event) noexcept;
// A run of listener messages to one queue; the messages are consumed.
void _zinqQueue_PostMultiple(zinqQueue queue, _zinqQueuePost posts, zinq_u32 count) noexcept;
// A bound on the bytes of the messages waiting in a queue that the library's own code (or a
// daemon's) dispatches: past it the oldest listener messages are dropped, one log line a minute
// and the QUEUE.LIMIT_EXCEEDED advisory telling it, so that a dispatcher that stalls cannot make
// the queue hold without bound what its senders bring. 0: none (the default).
zinq_status _zinqQueue_SetByteBound(zinqQueue queue, zinq_u64 bytes) noexcept;
// A message leaves the queue's waiting messages (dispatched, handed out or dropped).
void _zinqQueue_MessageLeft(_zinqQueue queue, zinqMsg message) noexcept;
// One discard pass of the queue's FIRST or LAST policy. Queue lock held.
void _zinqQueue_DiscardEvents(_zinqQueue queue) noexcept;
void _zinqQueue_DiscardEventsEx(_zinqQueue queue, zinqQueueLimitPolicy direction) noexcept;

zinq_bool _zinqQueueGroup_IsEmpty(_zinqQueueGroup group) noexcept;
zinq_i32 _zinqQueueGroup_CompareQueues(const void *a, const void *b) noexcept;
void _zinqQueueGroup_Free(void *group) noexcept;

// Poll queues: read as plain messages, never dispatched.
zinq_status _zinqPollQueue_Create(zinqQueue *queue) noexcept;
zinq_status _zinqPollQueue_Destroy(zinqQueue queue) noexcept;
zinq_status _zinqPollQueue_GetCount(zinqQueue queue, zinq_u32 *count) noexcept;
// At most `size` messages present now, each detached (the caller owns them).
zinq_status _zinqPollQueue_GetNMessages(zinqQueue queue, zinqMsg *messages, zinq_u32 size,
                                        zinq_u32 *count, zinq_f64 wait) noexcept;
zinq_status _zinqPollQueue_GetOneMessage(zinqQueue queue, zinqMsg *message,
                                         zinq_f64 wait) noexcept;

ZINQ_EXTERN_C_END
