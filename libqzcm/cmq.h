// The distributed queue: the member record that a certified transport of a queue carries in its
// `cmq` field, the scheduler part (cmq_sched.cpp) and the worker part (cmq_work.cpp). The member
// itself (cmq.cpp) fills the certified transport's hook slots, takes part in the election of the
// scheduler through a fault-tolerance member, switches roles, and leaves the queue.
//
// Locks: every record here is guarded by the certified transport's lock (its object-id lock,
// recursive), and every listener and timer of the queue runs on the certified transport's
// private queue and takes that lock. The election member alone runs on a queue of its own with
// its own dispatcher thread; its callback takes the same lock. Application callbacks run with
// it released.
#pragma once

#include "libqzcm/cmlsnpub.h"
#include "zinq/cmq.h"
#include "zinq/ft.h"

struct __zinqcmqScheduler;
struct __zinqcmqWorker;

// Subject states of a worker's listeners in its status ("cmsubs", one U8 per subject).
enum : zinq_u8 {
    ZINQCMQ_SUB_ACTIVE = 1,
    ZINQCMQ_SUB_ADD = 2,
    ZINQCMQ_SUB_REMOVE = 3,
};

// Seconds between a lonely worker's status announcements.
constexpr zinq_f64 ZINQCMQ_LONELY_INTERVAL = 10.0;
// Seconds between the active scheduler's task checks; a task not accepted after this many
// checks is given to another worker.
constexpr zinq_f64 ZINQCMQ_CHECK_INTERVAL = 1.0;
constexpr zinq_u32 ZINQCMQ_ACCEPT_CHECKS = 10;
// Seconds added to the activation interval for each wait of a leaving worker's exit, and the
// waits before it leaves without acknowledgement.
constexpr zinq_f64 ZINQCMQ_EXIT_EXTRA = 10.0;
constexpr zinq_u32 ZINQCMQ_EXIT_ATTEMPTS = 5;
// Workers a scheduler keeps: each is made by a status anyone may send, so a flood of invented
// names is refused beyond this many (one log line per scheduler).
constexpr zinq_u32 ZINQCMQ_MEMBER_LIMIT = 1024;
// Subjects a scheduler keeps per worker, for the same reason.
constexpr zinq_u32 ZINQCMQ_WORKER_SUBJECT_LIMIT = 4096;
// Tasks a standby scheduler records per worker from acceptances it overhears.
constexpr zinq_u32 ZINQCMQ_WORKER_TASK_LIMIT = 65536;
// Tasks a standby member records from the acceptances it overhears, over all workers (one log
// line when reached): a standby cannot tell an acceptance of a task the scheduler gave from an
// invented one, beyond a worker's free slots and a publisher it knows.
constexpr zinq_u32 ZINQCMQ_OVERHEARD_TASK_LIMIT = 8192;

typedef struct __zinqcmqTransport {
    _zinqcmTransport cm;  // the certified transport, whose `cmq` field points back
    zinq_u32 references;  // at 0 the record and its parts are freed
    zinqEvent announceId, statusId, certifiedId, notCertifiedId, noResponseId;
    struct __zinqcmqScheduler *schedId; // NULL with scheduler weight 0
    struct __zinqcmqWorker *workId;
    zinq_f64 activationIvl;
    // Factor on the queue's fixed intervals (lonely check, task check, exit wait, hand-over):
    // 1, or the value of ZINQCMQ_TEST_TIME_SCALE (above 0, at most 1) when the member was made,
    // so that tests run those intervals shorter. The application's intervals are not scaled.
    zinq_f64 timeScale;
    zinqEvent diagnosticTimer2; // the leaving worker's exit timer
    zinqEvent deactivationId;   // "_QZCMQ.DEACTIVATE.<q>.<queue id>" on the process transport
    char workerExitAckInbox[ZINQCM_SUBJECT_BUFFER];
    zinqEvent exitAckId;
    zinq_u32 deactivatedComponents; // leave components finished (worker exit)
    zinq_u32 deactivated;           // 1 once the member has started to leave
    zinq_u32 workerExitAttempts;
    bool activeOnce; // the election has made a decision (limits are settled)
    // The hand-over of waiting messages without certification. New scheduler side: its
    // request inbox and listener, the 15-second reception timer, the messages received in the
    // current reception, the request repetitions over the member's life.
    char redirectInbox[ZINQCM_SUBJECT_BUFFER];
    zinqEvent redirectId, redirectMonitor;
    zinq_u32 redirectCount, schedReqAttempts;
    // Former scheduler side: the messages still to hand over (shells, owned, in wait-queue
    // order), the request listener, the hand-over timer, where the messages go and where their
    // acknowledgements come; requests answered in this hand-over (not 0 while one runs),
    // re-sends after a timeout over the member's life, and whether the end of this member's own
    // reception finishes the hand-over.
    _zinqDpa redirectMessages;
    zinqEvent redirectAnnounceId, diagnosticTimer1, redirectAccId;
    char newSchedulerInbox[ZINQCM_SUBJECT_BUFFER];
    char redirectAccInbox[ZINQCM_SUBJECT_BUFFER];
    zinq_u32 schedSwitch, schedAccAttempts;
    bool schedCleanupPending;
    // The first of `redirectMessages` has been sent and waits for its acknowledgement: it
    // leaves the list only then, so that a re-send after the wait sends it and not the next.
    // Copies of it sent, and acknowledgements still to come for copies of messages already
    // acknowledged (a re-sent message may be acknowledged twice; the second must not count
    // for the next message, which is then at worst sent twice, never lost).
    bool redirectInFlight;
    zinq_u32 redirectSends, redirectExtraAcks;
    // The active scheduler listens for requests too, so that its successor's request (sent as
    // the successor activates) is not missed while this member has not yet heard that it lost
    // the role; such a request is kept here with its time on the timers' clock and answered
    // when this member steps down within the activation interval.
    char heldRequest[ZINQCM_SUBJECT_BUFFER];
    zinq_f64 heldRequestAt;
    bool leaveWaitsForHandOver; // the leave counts the hand-over's end as one component
} __zinqcmqTransport, *_zinqcmqTransport;

// Seconds of the hand-over: a reception ends this long after its last message; a former
// scheduler waits this long for a request, and this long for each acknowledgement, which it
// waits for at most this many times over its life.
constexpr zinq_f64 ZINQCMQ_RECEPTION_IDLE = 15.0;
constexpr zinq_f64 ZINQCMQ_REQUEST_WAIT = 30.0;
constexpr zinq_f64 ZINQCMQ_ACK_WAIT = 10.0;
constexpr zinq_u32 ZINQCMQ_ACK_ATTEMPTS = 5;

// A task as a scheduler sees it: a certified message given to (or accepted by) a worker.
typedef struct __zinqcmqMemberTask {
    char sub[ZINQCM_SUBJECT_TEXT]; // "cmssub" as text
    zinq_u64 seq;                  // the publisher's sequence number
    char pub[ZINQCM_NAME_LIMIT];   // the publisher's name (shorter than 224 characters)
    zinq_u32 ticks;                // task checks since assignment or acceptance
    bool accepted;
    bool overheard;                // recorded by a standby from an acceptance
    zinq_f64 completeTime;
} __zinqcmqMemberTask, *_zinqcmqMemberTask;

// Why a worker's tasks go to others; the advisory's reason text is the table's.
typedef enum : zinq_u32 {
    ZINQCMQ_PEER_GONE = 0,
    ZINQCMQ_ACCEPT_TIMEOUT = 1,
    ZINQCMQ_COMPLETE_TIMEOUT = 2,
    ZINQCMQ_REJECTED = 3,
} _zinqcmqReassignCode;

// A worker as a scheduler sees it.
typedef struct __zinqcmqMember {
    struct __zinqcmqScheduler *sched;
    char *name;         // its inbox without "_INBOX.", owned
    _zinqSublist subs;  // subjects its listeners cover (item: the member)
    zinq_u32 subCount;  // subjects in `subs`
    zinq_u32 maxTasks;
    zinq_i32 tasks;     // free slots as the scheduler counts them
    zinq_u32 weight;
    _zinqDpa active;    // _zinqcmqMemberTask, owned
    _zinqcmqReassignCode rcode;
    zinqInboxMonitor IBMonitor;
    bool lonely;
    bool ready; // in the ready queue
} __zinqcmqMember, *_zinqcmqMember;

ZINQ_EXTERN_C_BEGIN

// ---- Member (cmq.cpp) ----------------------------------------------------------------------
void _zinqcmq_Retain(_zinqcmqTransport cmq) noexcept;
void _zinqcmq_Release(_zinqcmqTransport cmq) noexcept;
// The election's callback, on the election's own queue (scheduler part).
void _zinqcmq_FTActionCB(zinqftMember member, const char *groupName, zinqftAction action,
                         void *closure) noexcept;
// A subject "_QZCMQ.<kind>.<queue name>" into `out` (ZINQCM_SUBJECT_BUFFER bytes); false when
// it does not fit.
bool _zinqcmq_Subject(_zinqcmqTransport cmq, const char *kind, char *out) noexcept;
// Sends an empty message on "_QZCMQ.<kind>.<q>" (process transport when `local`).
zinq_status _zinqcmq_SendEmpty(_zinqcmqTransport cmq, const char *kind, bool local) noexcept;
// Whether this member is the active scheduler.
bool _zinqcmq_IsScheduler(_zinqcmqTransport cmq) noexcept;
// Whether a message's send subject is a literal one (no wildcard token), so that it can be
// taken as sent by a member and not as a listener's subject.
bool _zinqcmq_LiteralSendSubject(zinqMsg msg) noexcept;
// The listener record of a subject: the first certified listener whose subject matches (none
// while its listen is pending); for a wildcard one, when `child`, the record for exactly that
// subject, made when missing.
_zinqcmSub _zinqcmq_FindSub(_zinqcmTransport cm, const char *subject, bool child) noexcept;
// A publisher's peer at `inbox`, as told by a member that heard from it: marked as contacted.
void _zinqcmq_LearnPeer(_zinqcmTransport cm, const char *name, const char *inbox) noexcept;
// Listens on "_QZCMQ.SCHEDULER_STATUS.<q>" (standby members mirror the scheduler's state).
void _zinqcmq_ListenStatus(_zinqcmqTransport cmq) noexcept;
// The election member's completion: drops the reference the scheduler part took for it.
void _zinqcmq_FTGone(zinqftMember member, void *closure) noexcept;

// ---- Scheduler (cmq_sched.cpp) -------------------------------------------------------------
zinq_status _zinqcmqScheduler_Create(_zinqcmqTransport cmq, zinq_u32 schedulerWeight,
                                     zinq_f64 heartbeat, zinq_f64 activation) noexcept;
// Leaves the election, destroys listeners, the task check and the worker records; the part
// itself is freed with the member record.
void _zinqcmqScheduler_Destroy(struct __zinqcmqScheduler *sched) noexcept;
void _zinqcmqScheduler_Free(struct __zinqcmqScheduler *sched) noexcept;
// Leaves the election (the fault-tolerance member is destroyed).
void _zinqcmqScheduler_ShutFT(struct __zinqcmqScheduler *sched) noexcept;
void _zinqcmqScheduler_StartTaskMonitor(struct __zinqcmqScheduler *sched) noexcept;
void _zinqcmqScheduler_StopTaskMonitor(struct __zinqcmqScheduler *sched) noexcept;
// Drops every waiting message while the member is not the active scheduler.
void _zinqcmqScheduler_ClearActive(struct __zinqcmqScheduler *sched) noexcept;
void _zinqcmqScheduler_SettleLimits(struct __zinqcmqScheduler *sched) noexcept;
// Empties the wait queue: messages with certification are released (their publishers give
// them again to the next scheduler), the others are returned in order; NULL when none.
_zinqDpa _zinqcmqScheduler_CollectReliableWaiting(struct __zinqcmqScheduler *sched) noexcept;
// SCHEDULER_STATUS: where the publishers of every listener stand; sent by the active scheduler.
void _zinqcmqScheduler_SendSubPubState(_zinqcmqTransport cmq) noexcept;
// Applies a SCHEDULER_STATUS at a standby member.
void _zinqcmq_SchedStatusCB(zinqEvent event, zinqMsg msg, void *closure) noexcept;
// The qDelivery hook: a data message (envelope view) the listener side took in order.
zinq_status _zinqcmq_Delivery(_zinqcmTransport cm, _zinqcmPub pub, zinqMsg msg) noexcept;
// The worker-status reader shared by the listener and the fuzz target: applies one status
// message to the scheduler's table. Transport locked.
void _zinqcmqScheduler_HandleStatus(struct __zinqcmqScheduler *sched, zinqMsg msg) noexcept;
// The number of workers the scheduler knows and those with free slots (tests and fuzzing).
zinq_u32 _zinqcmqScheduler_MemberCount(struct __zinqcmqScheduler *sched) noexcept;
_zinqcmqMember _zinqcmqScheduler_FindMember(struct __zinqcmqScheduler *sched,
                                            const char *name) noexcept;
// A standalone scheduler table without election, listeners or transport, for the fuzz target
// and the reader's tests.
struct __zinqcmqScheduler *_zinqcmqScheduler_CreateTable(void) noexcept;
void _zinqcmqScheduler_DestroyTable(struct __zinqcmqScheduler *sched) noexcept;

// ---- Worker (cmq_work.cpp) -----------------------------------------------------------------
zinq_status _zinqcmqWorker_Create(_zinqcmqTransport cmq, zinq_u32 weight, zinq_u32 tasks) noexcept;
// Sends the final empty status and destroys the worker's listeners and timer.
void _zinqcmqWorker_Destroy(struct __zinqcmqWorker *work) noexcept;
void _zinqcmqWorker_Free(struct __zinqcmqWorker *work) noexcept;
// Destroys listeners and timer without a word (the leave sends the acknowledged exit).
void _zinqcmqWorker_Quiet(struct __zinqcmqWorker *work) noexcept;
zinq_status _zinqcmqWorker_AnnounceStatus(_zinqcmqTransport cmq) noexcept;
// The worker's empty status on "_QZCMQ.WORKER_STATUS.<q>", with "FIELD_CM_RETURN_NAME" in
// its envelope when `exitInbox` is given.
zinq_status _zinqcmqWorker_SendExit(_zinqcmqTransport cmq, const char *exitInbox) noexcept;
const char *_zinqcmqWorker_Inbox(struct __zinqcmqWorker *work) noexcept;
void _zinqcmq_SubChanged(_zinqcmTransport cm, _zinqcmSub sub) noexcept;
zinq_status _zinqcmqWorker_CertifiedDeliveryCB(_zinqcmTransport cm, zinqMsg msg) noexcept;
void _zinqcmq_Complete(_zinqcmTransport cm, _zinqcmSub sub, _zinqcmPub pub, zinq_u64 seqno,
                       zinq_u32 creation, zinq_u32 dqsn) noexcept;
void _zinqcmq_ClearPendingConfirmations(_zinqcmTransport cm, _zinqcmSub sub) noexcept;

ZINQ_EXTERN_C_END

namespace zinqcmq {

// One of the queue's fixed intervals (seconds) as this member runs it.
inline zinq_f64 interval(const __zinqcmqTransport *cmq, zinq_f64 seconds)
{
    return seconds * cmq->timeScale;
}

// Whether the queue's listeners and timers may still work on the transport: it is live, or it
// is a member that is leaving (DestroyEx has taken its id away, but the member finishes its
// leave on its private queue first).
inline bool usable(_zinqcmTransport cm)
{
    if (cm->cmq == nullptr) return false;
    return !_zinqObjectId_IsInvalid(cm) || cm->destroyed != 0;
}

// Destroys an event of the queue (no completion) and clears its field; nothing when it is 0.
inline void destroyEvent(zinqEvent *event)
{
    if (*event != 0) zinqEvent_DestroyEx(*event, nullptr);
    *event = 0;
}

} // namespace zinqcmq
