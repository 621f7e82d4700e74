/* The distributed queue (libzinqcmq): several processes share the work of one certified name.
   Each creates a member (a certified transport named like the queue); one member, elected
   through a fault-tolerance group named like the queue, is the scheduler: it alone registers
   with the publishers and gives each message, as a task, to one member (a worker) that listens
   on the message's subject and has a free task slot. Every member is a worker; the scheduler
   counts itself as a worker of weight 0 with one slot.

   libzinqcmq.so takes the operations of libzinq.so, libzinqcm.so and libzinqft.so from the
   process (load them first) and refuses a core older than 6.7 (ZINQ_VERSION_MISMATCH).

   The members talk on "_QZCMQ.<kind>.<queue>" and on their inboxes without credentials: a
   process that may publish there can announce itself as a worker and so attract every task,
   or answer for another worker. Guard "_QZCMQ.>", "_QZFT.>" and "_INBOX.>" with the secure
   daemon's subject rights, given only to the users whose processes form the queue. */
#ifndef ZINQ_CMQ_H
#define ZINQ_CMQ_H

#include "zinq/cm.h"

ZINQ_EXTERN_C_BEGIN

/* "8.4.5" */
ZINQ_API extern const char libzinqcmq_version[];
ZINQ_API extern const int libzinqcmq_version_major;  /* 8 */
ZINQ_API extern const int libzinqcmq_version_minor;  /* 4 */
ZINQ_API extern const int libzinqcmq_version_update; /* 5 */
ZINQ_API extern const int libzinqcmq_version_build;  /* 6 */

/* Makes a member of the queue `cmName` over `transport`. `workerWeight` and `workerTasks`: the
   worker's rank among workers and its task slots. `schedulerWeight` 0: never the scheduler.
   Intervals in seconds, as for a fault-tolerance member. 22 core older than 6.7; 3 heartbeat or
   activation not above 0; 5 activation not above heartbeat; otherwise the certified
   transport's creation statuses. The member cannot send certified messages (Send,
   SendRequest, expiry: 2), review listeners (DisallowListener and the like: 7) or listen on
   "_INBOX" subjects (4). Destroy it with zinqcmTransport_DestroyEx: the completion runs once
   it has left the queue. */
ZINQ_API zinq_status zinqcmTransport_CreateDistributedQueueEx(
    zinqcmTransport *cmTransport, zinqTransport transport, const char *cmName,
    zinq_u32 workerWeight, zinq_u32 workerTasks, zinq_u16 schedulerWeight,
    zinq_f64 schedulerHeartbeat, zinq_f64 schedulerActivation) ZINQ_NOEXCEPT;

/* Scheduler settings; 2 for a handle that names no member with a scheduler part.
   Complete time: seconds a worker has for an accepted task (0: no limit; negative: 3). */
ZINQ_API zinq_status zinqcmTransport_SetCompleteTime(zinqcmTransport cmTransport,
                                                     zinq_f64 completeTime) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqcmTransport_GetCompleteTime(zinqcmTransport cmTransport,
                                                     zinq_f64 *completeTime) ZINQ_NOEXCEPT;
/* limitType 0: messages, 1: bytes, other: 3. Each limit once, and only before the election's
   first decision (else 27). 0: no limit. */
ZINQ_API zinq_status zinqcmTransport_SetTaskBacklogLimit(zinqcmTransport cmTransport,
                                                         zinq_u32 limitType,
                                                         zinq_u32 limitValue) ZINQ_NOEXCEPT;
/* Messages waiting at the scheduler for a worker. */
ZINQ_API zinq_status zinqcmTransport_GetUnassignedMessageCount(zinqcmTransport cmTransport,
                                                               zinq_u32 *msgCount) ZINQ_NOEXCEPT;

/* Worker settings; 2 for a handle that names no member. A NULL out pointer writes nothing. A
   lower task count takes slots back only as tasks complete. */
ZINQ_API zinq_status zinqcmTransport_SetWorkerWeight(zinqcmTransport cmTransport,
                                                     zinq_u32 weight) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqcmTransport_GetWorkerWeight(zinqcmTransport cmTransport,
                                                     zinq_u32 *weight) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqcmTransport_SetWorkerTasks(zinqcmTransport cmTransport,
                                                    zinq_u32 tasks) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqcmTransport_GetWorkerTasks(zinqcmTransport cmTransport,
                                                    zinq_u32 *tasks) ZINQ_NOEXCEPT;

ZINQ_EXTERN_C_END

#endif /* ZINQ_CMQ_H */
