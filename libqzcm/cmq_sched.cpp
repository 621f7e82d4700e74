// The distributed queue's scheduler part: the election member, the workers as the scheduler
// sees them (their statuses, free slots and tasks), the ready queue, the wait queue with its
// backlog limits, the assignment of each message to one worker, the task check that gives a
// lost worker's tasks to others, and the state a standby member mirrors.
//
// Every function here runs with the certified transport's lock held (listeners and timers take
// it); the table form made for the fuzz target has no transport and sends nothing.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "libqz/base/thread.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/msg/trace.h"
#include "libqz/subject/subject.h"
#include "libqzcm/cmlsndeliver.h"
#include "libqzcm/cmproto.h"
#include "libqzcm/cmq.h"
#include "zinq/inboxmon.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

namespace {

// One slot of the wait ring. The entry owns one hold on msg, which waitPop gives back, and size
// stays as it was when queued so that the byte total falls by the amount it rose.
struct WaitEntry {
    zinqMsg msg;   // a shell of its own (retained), in its envelope view
    zinq_u32 size; // byte size when queued
};

} // namespace

// State of one scheduler part. The members table owns the worker records; readyQ holds borrowed
// pointers to the same records, so a record must leave readyQ before it is freed. The other parts
// reach this struct through cmq->schedId.
struct __zinqcmqScheduler {
    // Code that can run on a table has to test this before reaching for the transport; active()
    // answers false for NULL, which keeps a table from flushing or sending.
    _zinqcmqTransport cmq; // NULL for a standalone table
    char inbox[ZINQCM_SUBJECT_BUFFER];
    // Listens on inbox, the reply subject of the status query sent at creation, and shares
    // statusCB with statusChangeId.
    zinqEvent inboxId;
    zinqftMember ftId;
    // The election member's own queue and the thread that dispatches it: the election callback
    // takes the certified transport's lock, so it must not wait behind the private queue's
    // work. The thread ends once the queue is destroyed and is joined when the part is freed.
    zinqQueue ftQueue;
    _zinqThread ftDispatcher;
    zinq_u32 schedulerWeight;
    zinq_f64 schedulerHeartBeat, schedulerActivation;
    // Nonzero while the periodic task check runs; _zinqcmqScheduler_StartTaskMonitor relies on
    // that to avoid a second timer.
    zinqEvent monitorTimer;
    // Copied into each task when it is recorded, so a change affects later tasks and leaves the
    // ones already out with their old limit. 0 means no completion limit.
    zinq_f64 completeTime;
    zinqEvent acceptId, completeId, rejectId, statusChangeId;
    _zinqDpa members; // _zinqcmqMember, owned
    _zinqDpa readyQ;  // workers with free slots, ascending weight
    // Entry i lives at (waitHead + i) % waitCap. allocate() makes the first ring, so waitCap is
    // not 0 once a scheduler exists and the modulo is defined.
    WaitEntry *wait;  // ring of waitCap entries from waitHead
    zinq_u32 waitHead, waitCount, waitCap;
    // A maximum of 0 means no limit when a message is queued. waitCurrentBytes is the sum of the
    // size fields of the entries in the ring.
    zinq_u32 waitMaxBytes, waitCurrentBytes, waitMaxMessages;
    // Messages put into the wait queue since the last "SCHEDULER.UNBLOCKED" or purge. Taking
    // messages out does not lower it: nonzero tells flushMsgs that something had to wait and that
    // an announcement may be due.
    zinq_u32 blockedGreenRoom;
    // Each limit can be set once, and neither after limitsSet; see
    // zinqcmTransport_SetTaskBacklogLimit.
    bool limitsSet, byteLimitSet, msgLimitSet;
    // Built once at creation and sent again for each departing worker, with just its send subject
    // changed.
    zinqMsg exitAckMsg;
    bool memberBoundLogged;
    zinq_u32 overheard; // tasks recorded from overheard acceptances, over all workers
    bool overheardBoundLogged;
    // Task checks since the member became the active scheduler, counted up to the accept
    // timeout: until then an acceptance may still come for a task the former scheduler gave.
    zinq_u32 checksActive;
};
typedef __zinqcmqScheduler *_zinqcmqScheduler;

namespace {

// Indexed by a worker's rcode, so the order has to follow the ZINQCMQ_ reason codes.
constexpr const char *kReassignReasons[] = {
    "process unavailable",        // ZINQCMQ_PEER_GONE
    "process accept failure",     // ZINQCMQ_ACCEPT_TIMEOUT
    "process completion timeout", // ZINQCMQ_COMPLETE_TIMEOUT
    "process rejected message",   // ZINQCMQ_REJECTED
};
// Ties the table's length to the highest code; a new reason placed after ZINQCMQ_REJECTED has to
// move this check along with it.
static_assert(sizeof kReassignReasons / sizeof kReassignReasons[0] == ZINQCMQ_REJECTED + 1);

constexpr const char kInboxPrefix[] = "_INBOX.";
constexpr size_t kInboxPrefixLength = sizeof kInboxPrefix - 1;

// Dispatches the election queue until it is destroyed.
void *electionThread(void *arg)
{
    // The queue id travels inside the pointer value itself, so there is no argument block to free.
    const auto queue = static_cast<zinqQueue>(reinterpret_cast<uintptr_t>(arg));
    // A timeout of -1 waits without end, so the loop is left when dispatching fails, as it does
    // once the queue is destroyed. _zinqcmqScheduler_Free counts on this before it joins the
    // thread.
    while (zinqQueue_TimedDispatch(queue, -1) == ZINQ_OK) {
    }
    return nullptr;
}

// Asked afresh at each use instead of being cached, since the role can change between two events.
bool active(_zinqcmqScheduler sched)
{
    return sched->cmq != nullptr && _zinqcmq_IsScheduler(sched->cmq);
}

// ---- What a message names --------------------------------------------------------------------

// "cmssub", "cmnam", "seql" and "dqsn" of a message in its envelope view; absent values stay
// empty or 0. A publisher name of 224 characters or more is no certified name: taken as none.
struct SubPubSeq {
    char sub[ZINQCM_SUBJECT_TEXT] = "";
    char pub[ZINQCM_NAME_LIMIT] = "";
    zinq_u64 seq = 0;
    zinq_u32 dqsn = 0;
    bool hasSub() const { return sub[0] != '\0'; }
    bool hasPub() const { return pub[0] != '\0'; }
};

// Does not fail: each field that is missing or unreadable is reset to its empty value, so callers
// test hasSub(), hasPub() and seq. A message with all three set is treated as certified and can be
// tracked as a task.
SubPubSeq readSubPubSeq(zinqMsg msg)
{
    SubPubSeq r;
    if (_zinqcm_ReadSubject(msg, "cmssub", r.sub, sizeof r.sub) != ZINQ_OK) r.sub[0] = '\0';
    const char *name = nullptr;
    if (_zinqcm_ReadString(msg, "cmnam", &name) == ZINQ_OK && name != nullptr &&
        strlen(name) < sizeof r.pub)
        memcpy(r.pub, name, strlen(name) + 1);
    if (_zinqcm_ReadSeqno(msg, "seql", &r.seq) != ZINQ_OK) r.seq = 0;
    if (_zinqcm_ReadU32(msg, "dqsn", &r.dqsn) != ZINQ_OK) r.dqsn = 0;
    return r;
}

// ---- Worker records --------------------------------------------------------------------------

_zinqcmqMember findMember(_zinqcmqScheduler sched, const char *name)
{
    for (zinq_u32 i = 0; i < sched->members->nU; ++i) {
        auto m = static_cast<_zinqcmqMember>(sched->members->a[i]);
        if (strcmp(m->name, name) == 0) return m;
    }
    return nullptr;
}

// Does nothing for a worker not marked ready, so callers need not check first. The caller can pass
// its own trace text, which must hold exactly one %s for the name.
void readyRemove(_zinqcmqScheduler sched, _zinqcmqMember m,
                 const char *trace = "UpdateMember removed member _INBOX.%s from readyQ")
{
    if (!m->ready) return;
    const zinq_i32 at = _zinqDpa_Find(sched->readyQ, m);
    if (at >= 0) {
        // Closes the gap while keeping the order by weight, which a swap with the last entry would
        // break. With three workers and at = 1, one pointer moves (3 - 1 - 1).
        memmove(&sched->readyQ->a[at], &sched->readyQ->a[at + 1],
                (sched->readyQ->nU - static_cast<zinq_u32>(at) - 1) * sizeof(void *));
        --sched->readyQ->nU;
    }
    m->ready = false;
    ZINQ_TRACE(TRACE_DQ, trace, m->name);
}

// Ascending weight; a worker goes before the others of its weight, so that a scan from the
// end takes the heaviest, and among equals the one that waited longest.
void readyInsert(_zinqcmqScheduler sched, _zinqcmqMember m)
{
    if (m->ready) return;
    // The add at the end makes room first; the worker is then moved to its place. If it fails,
    // ready stays false and the worker gets no messages until a later updateMember tries again.
    if (!_zinqDpa_Add(sched->readyQ, m)) return;
    _zinqDpa q = sched->readyQ;
    zinq_u32 at = 0;
    while (at + 1 < q->nU && static_cast<_zinqcmqMember>(q->a[at])->weight < m->weight) ++at;
    // The appended slot is overwritten by the shift. Example: weights 1, 2, 2 and a new worker of
    // weight 2 give nU = 4 and at = 1, so two pointers move up and the new one lands before both
    // equals.
    memmove(&q->a[at + 1], &q->a[at], (q->nU - 1 - at) * sizeof(void *));
    q->a[at] = m;
    m->ready = true;
    ZINQ_TRACE(TRACE_DQ, "UpdateMember added member _INBOX.%s to readyQ", m->name);
}

// Sets a worker's free slots and weight and puts it at the matching place in the ready queue.
// Despite its name, tasks counts the slots still free, not the tasks running: it falls by one on
// an assignment and rises by one on a completion or rejection.
void updateMember(_zinqcmqScheduler sched, _zinqcmqMember m, zinq_i32 tasks, zinq_u32 weight)
{
    ZINQ_TRACE(TRACE_DQ, "Update member _INBOX.%s tasks=%d weight=%d", m->name, tasks,
               static_cast<int>(weight));
    // Reports can free more slots than were taken, because completions without certification are
    // not matched to a task. With maxTasks 4 and 4 free, one more would give 5 and is held at 4.
    // Weight and queue position stay as they were on this path.
    if (tasks > static_cast<zinq_i64>(m->maxTasks)) {
        ZINQ_TRACE(TRACE_DQ, "Tasks exceeds maxTasks for member _INBOX.%s, resetting tasks to %u from %d",
                   m->name, m->maxTasks, tasks);
        m->tasks = static_cast<zinq_i32>(m->maxTasks);
        return;
    }
    // Taken out and put back even if only the count changed. The worker thereby lands before its
    // equals while scans start at the end: with A, B of equal weight, B is chosen, the queue
    // becomes B, A, and A is next.
    readyRemove(sched, m);
    m->tasks = tasks;
    m->weight = weight;
    // A worker with no free slot, or with a negative count after its maximum shrank, stays out of
    // the ready queue until enough tasks end.
    if (tasks > 0) readyInsert(sched, m);
}

// Applies "cmsubs": 2 adds a subject, 3 removes it, 1 adds it when nothing covers it yet.
void updateMemberSubs(_zinqcmqMember m, zinqMsg cmsubs)
{
    if (cmsubs == nullptr) return;
    ZINQ_TRACE(TRACE_DQ, "Updating subscriptions of member _INBOX.%s", m->name);
    zinq_u32 count = 0;
    if (zinqMsg_GetNumFields(cmsubs, &count) != ZINQ_OK) return;
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsgField f;
        if (zinqMsg_GetFieldByIndex(cmsubs, &f, i) != ZINQ_OK) return;
        // In this nested message the field's name is the subject and its U8 value is the action;
        // other fields are passed over.
        if (f.type != ZINQMSG_U8 || f.name == nullptr) continue;
        zinq_u8 wire[ZINQCM_SUBJECT_BUFFER];
        if (_zinqSubject_InitFromString(wire, sizeof wire, f.name) < 0) continue;
        if (f.data.u8 == ZINQCMQ_SUB_REMOVE) {
            // subCount falls only if the subject was really there, so a repeated removal does not
            // open room beyond the subject limit.
            if (_zinqSublist_Remove(m->subs, wire, m) != 0 && m->subCount > 0) --m->subCount;
            continue;
        }
        if (f.data.u8 != ZINQCMQ_SUB_ADD && f.data.u8 != ZINQCMQ_SUB_ACTIVE) continue;
        if (f.data.u8 == ZINQCMQ_SUB_ACTIVE) {
            // This lookup also finds wildcard subscriptions that match, so an active subject
            // already covered by a wider one takes no entry of its own.
            _zinqDpa covered = _zinqSublist_Get(m->subs, wire);
            if (covered != nullptr && covered->nU != 0) continue;
        }
        // Literal comparison: the same subject is entered once even if a status repeats it, and a
        // single removal is then enough to end it.
        _zinqDpa same = _zinqSublist_GetLiteral(m->subs, wire);
        if (same != nullptr && same->nU != 0) continue;
        if (m->subCount >= ZINQCMQ_WORKER_SUBJECT_LIMIT) continue;
        if (_zinqSublist_Insert(m->subs, wire, m)) ++m->subCount;
    }
}

// Frees a task record and keeps the scheduler-wide count of overheard tasks in step. The caller
// has to take the pointer out of the worker's active array, or destroy that array, itself.
void forgetTask(_zinqcmqScheduler sched, _zinqcmqMemberTask t)
{
    if (t->overheard && sched->overheard > 0) --sched->overheard;
    free(t);
}

// Frees the worker and its task records without giving the tasks to anyone; memberGone does that
// first. The borrowed pointer in the ready queue goes before the record is freed.
void destroyMemberRecord(_zinqcmqScheduler sched, _zinqcmqMember m)
{
    readyRemove(sched, m, "Destroy removed member _INBOX.%s from readyQ");
    _zinqDpa_Remove(sched->members, m);
    for (zinq_u32 i = 0; i < m->active->nU; ++i)
        forgetTask(sched, static_cast<_zinqcmqMemberTask>(m->active->a[i]));
    _zinqDpa_Destroy(m->active);
    _zinqSublist_Destroy(m->subs);
    // A callback of the monitor that is already running clears IBMonitor first, so the monitor is
    // not destroyed a second time from within its own callback.
    if (m->IBMonitor != 0) zinqInboxMonitor_DestroyEx(m->IBMonitor, nullptr);
    ZINQ_TRACE(TRACE_DQ, "Destroyed member _INBOX.%s", m->name);
    free(m->name);
    free(m);
}

void workerGoneCB(zinqInboxMonitor, void *closure);

// Makes a record with no free slots and in no ready queue: tasks is 0 from calloc until the caller
// runs updateMember. name is the worker's inbox without its prefix, reply the full inbox that the
// monitor watches. NULL at the member limit or without memory.
_zinqcmqMember createMember(_zinqcmqScheduler sched, const char *name, const char *reply,
                            zinq_u32 maxTasks, zinq_u32 weight)
{
    if (sched->members->nU >= ZINQCMQ_MEMBER_LIMIT) {
        // Said once per scheduler, since a worker beyond the limit would bring the message back
        // with each of its statuses.
        if (!sched->memberBoundLogged)
            _zinq_derror("zinqcmq: a scheduler keeps at most %u workers; statuses of further "
                         "workers are ignored",
                         ZINQCMQ_MEMBER_LIMIT);
        sched->memberBoundLogged = true;
        return nullptr;
    }
    auto m = static_cast<_zinqcmqMember>(calloc(1, sizeof(__zinqcmqMember)));
    if (m == nullptr) return nullptr;
    m->sched = sched;
    m->name = strdup(name);
    m->subs = _zinqSublist_Create();
    m->active = _zinqDpa_Create(2);
    m->maxTasks = maxTasks;
    m->weight = weight;
    // The add to the table is tried last, so that if anything before it failed the table holds no
    // pointer to the record freed here.
    if (m->name == nullptr || m->subs == nullptr || m->active == nullptr ||
        !_zinqDpa_Add(sched->members, m)) {
        free(m->name);
        if (m->subs != nullptr) _zinqSublist_Destroy(m->subs);
        if (m->active != nullptr) _zinqDpa_Destroy(m->active);
        free(m);
        return nullptr;
    }
    // A standalone table gets no monitor. A monitor that cannot be created is tolerated too: the
    // worker's loss then shows through an empty status or through the task check.
    if (sched->cmq != nullptr &&
        zinqInboxMonitor_Create(&m->IBMonitor, sched->cmq->cm->cmQueue, workerGoneCB,
                                sched->cmq->cm->transport, reply, m) != ZINQ_OK)
        m->IBMonitor = 0;
    ZINQ_TRACE(TRACE_DQ, "Created member _INBOX.%s", m->name);
    return m;
}

// ---- The wait queue --------------------------------------------------------------------------

bool waitGrow(_zinqcmqScheduler sched)
{
    if (sched->waitCount < sched->waitCap) return true;
    const zinq_u32 cap = sched->waitCap == 0 ? 4 : sched->waitCap * 2;
    auto ring = static_cast<WaitEntry *>(calloc(cap, sizeof(WaitEntry)));
    if (ring == nullptr) return false;
    // Copies in queue order, which unrolls the ring. With waitCap 4 and waitHead 3 the entries in
    // slots 3, 0, 1, 2 become slots 0 to 3, so waitHead can restart at 0.
    for (zinq_u32 i = 0; i < sched->waitCount; ++i)
        ring[i] = sched->wait[(sched->waitHead + i) % sched->waitCap];
    free(sched->wait);
    sched->wait = ring;
    sched->waitHead = 0;
    sched->waitCap = cap;
    return true;
}

// i may equal waitCount, which names the first free slot behind the tail; waitPush writes there
// after waitGrow has made room. A reference got here is void after the ring grows.
WaitEntry &waitAt(_zinqcmqScheduler sched, zinq_u32 i)
{
    return sched->wait[(sched->waitHead + i) % sched->waitCap];
}

// Takes the message over (a retained shell).
bool waitPush(_zinqcmqScheduler sched, zinqMsg shell, zinq_u32 size, bool head)
{
    if (!waitGrow(sched)) return false;
    if (head) {
        // One step back around the ring. waitCap is added before the subtraction so that head 0
        // does not go below zero: with waitCap 4 it becomes (0 + 4 - 1) % 4 = 3.
        sched->waitHead = (sched->waitHead + sched->waitCap - 1) % sched->waitCap;
        sched->wait[sched->waitHead] = WaitEntry{shell, size};
    } else {
        waitAt(sched, sched->waitCount) = WaitEntry{shell, size};
    }
    ++sched->waitCount;
    sched->waitCurrentBytes += size;
    ++sched->blockedGreenRoom;
    return true;
}

// Drops the head entry and its hold on the message; there must be one. A caller that wants the
// message afterwards has to retain it before, as _zinqcmqScheduler_CollectReliableWaiting does.
void waitPop(_zinqcmqScheduler sched)
{
    WaitEntry &e = waitAt(sched, 0);
    // Never subtracts more than is there, so the unsigned total cannot wrap to a huge value that
    // would make a byte limit refuse everything.
    sched->waitCurrentBytes -= e.size < sched->waitCurrentBytes ? e.size : sched->waitCurrentBytes;
    _zinqMsg_Release(e.msg);
    e.msg = nullptr;
    sched->waitHead = (sched->waitHead + 1) % sched->waitCap;
    --sched->waitCount;
}

// Gives a second message handle with a hold of its own, released through _zinqMsg_Release, so that
// it can outlive the delivery that brought msg. NULL if it cannot be made.
zinqMsg shellOf(zinqMsg msg)
{
    zinqMsg shell = nullptr;
    if (_zinqMsg_CopyShell(&shell, msg) != ZINQ_OK) return nullptr;
    _zinqMsg_DisableDestroy(shell);
    return shell;
}

// ---- Advisories ------------------------------------------------------------------------------

void raiseTaskAdvisory(_zinqcmqScheduler sched, const char *type, const SubPubSeq &m,
                       const char *reason)
{
    _zinqcmTransport cm = sched->cmq->cm;
    zinqMsg adv = nullptr;
    if (_zinqcm_NewAdvisory("WARN", "QUEUE.SCHEDULER", type, cm->cmName, &adv) != ZINQ_OK) return;
    if (zinqMsg_AddStringEx(adv, "name", cm->cmName, 0) != ZINQ_OK ||
        zinqMsg_AddStringEx(adv, "subject", m.sub, 0) != ZINQ_OK ||
        zinqMsg_AddStringEx(adv, "sender", m.pub, 0) != ZINQ_OK ||
        zinqMsg_AddU64Ex(adv, "seqno", m.seq, 0) != ZINQ_OK ||
        zinqMsg_AddStringEx(adv, "reason", reason, 0) != ZINQ_OK) {
        zinqMsg_Destroy(adv);
        return;
    }
    (void)_zinqcm_DistributeAdvisory(cm, adv);
}

// ---- Assignment ------------------------------------------------------------------------------

_zinqcmPub findPub(_zinqcmTransport cm, const SubPubSeq &m, _zinqcmSub *subOut)
{
    _zinqcmSub sub = _zinqcmq_FindSub(cm, m.sub, m.seq != 0);
    if (subOut != nullptr) *subOut = sub;
    if (sub == nullptr || !m.hasPub()) return nullptr;
    return _zinqcmSub_FindPublisher(sub, m.pub);
}

// A task is identified by subject, publisher and sequence number together, as numbers repeat
// between publishers and subjects. index is written only on a hit, so takeTask can pass a preset
// value.
_zinqcmqMemberTask findTask(_zinqcmqMember w, const SubPubSeq &m, zinq_i32 *index)
{
    for (zinq_u32 i = 0; i < w->active->nU; ++i) {
        auto t = static_cast<_zinqcmqMemberTask>(w->active->a[i]);
        if (t->seq == m.seq && strcmp(t->sub, m.sub) == 0 && strcmp(t->pub, m.pub) == 0) {
            if (index != nullptr) *index = static_cast<zinq_i32>(i);
            return t;
        }
    }
    return nullptr;
}

// Fills the hole with the last task, so order is not kept and indexes found earlier are void.
// Removing index 0 of tasks 5, 6, 7 leaves 7, 6.
void removeTaskAt(_zinqcmqMember w, zinq_i32 i)
{
    auto t = static_cast<_zinqcmqMemberTask>(w->active->a[i]);
    ZINQ_TRACE(TRACE_DQ, "Task %p removed from member _INBOX.%s", static_cast<void *>(t), w->name);
    forgetTask(w->sched, t);
    w->active->a[i] = w->active->a[w->active->nU - 1];
    --w->active->nU;
}

// `accepted`: recorded from an overheard acceptance (standby), else from an assignment.
bool recordTask(_zinqcmqScheduler sched, _zinqcmqMember w, const SubPubSeq &m, bool accepted)
{
    // Bounds the records per worker; the second limit below bounds the overheard ones over all
    // workers, since those come from reports and not from this scheduler's own assignments.
    if (w->active->nU >= ZINQCMQ_WORKER_TASK_LIMIT) return false;
    if (accepted && sched->overheard >= ZINQCMQ_OVERHEARD_TASK_LIMIT) {
        if (!sched->overheardBoundLogged)
            _zinq_derror("zinqcmq: a standby records at most %u tasks from the acceptances it "
                         "hears; further acceptances are not recorded",
                         ZINQCMQ_OVERHEARD_TASK_LIMIT);
        sched->overheardBoundLogged = true;
        return false;
    }
    auto t = static_cast<_zinqcmqMemberTask>(calloc(1, sizeof(__zinqcmqMemberTask)));
    if (t == nullptr) return false;
    // Whole arrays are copied, here by the task's size and in memberGone by that of SubPubSeq, so
    // the sub and pub arrays of both types must stay equally large.
    memcpy(t->sub, m.sub, sizeof t->sub);
    memcpy(t->pub, m.pub, sizeof t->pub);
    t->seq = m.seq;
    t->accepted = accepted;
    t->overheard = accepted;
    t->completeTime = sched->completeTime;
    if (!_zinqDpa_Add(w->active, t)) {
        free(t);
        return false;
    }
    if (t->overheard) ++sched->overheard;
    ZINQ_TRACE(TRACE_DQ, "Task %p added to member _INBOX.%s ctime %f", static_cast<void *>(t),
               w->name, t->completeTime);
    return true;
}

// Asks whether one more message of this size would pass a limit. With a message limit of 3, a
// queue of 2 accepts (3 < 3 is false) and a queue of 3 refuses (3 < 4). A limit that was not set,
// or is 0, refuses nothing.
bool overflows(_zinqcmqScheduler sched, zinq_u32 size)
{
    const bool bytes = sched->byteLimitSet && sched->waitMaxBytes != 0 &&
                       sched->waitMaxBytes < sched->waitCurrentBytes + size;
    const bool msgs = sched->msgLimitSet && sched->waitMaxMessages != 0 &&
                      sched->waitMaxMessages < sched->waitCount + 1;
    return bytes || msgs;
}

// Queues the message or refuses it on overflow (advisory, ZINQ_INSUFFICIENT_BUFFER).
zinq_status queueOrRefuse(_zinqcmqScheduler sched, zinqMsg msg, const SubPubSeq &m,
                          zinq_u32 size)
{
    if (overflows(sched, size)) {
        ZINQ_TRACE(TRACE_DQ, "dqsn=%d overflowed.", static_cast<int>(m.dqsn));
        raiseTaskAdvisory(sched, "OVERFLOW", m, "Task backlog limit reached.");
        return ZINQ_INSUFFICIENT_BUFFER;
    }
    zinqMsg shell = shellOf(msg);
    if (shell == nullptr) return ZINQ_NO_MEMORY;
    if (!waitPush(sched, shell, size, false)) {
        _zinqMsg_Release(shell);
        return ZINQ_NO_MEMORY;
    }
    ZINQ_TRACE(TRACE_DQ, "dqsn=%d added to scheduler wait queue.", static_cast<int>(m.dqsn));
    return ZINQ_OK;
}

// Gives a message (envelope view) to a worker. Not flushing: a message no worker can take
// waits (or is refused on overflow). Flushing: the caller keeps it on failure.
zinq_status assignMsg(_zinqcmqScheduler sched, zinqMsg msg, const SubPubSeq &m, bool flushing)
{
    _zinqcmTransport cm = sched->cmq->cm;
    zinq_u32 size = 0;
    // The size matters just for the wait queue's limits, so it is not computed while flushing,
    // where the message is already in the queue.
    if (!flushing && zinqMsg_GetByteSize(msg, &size) != ZINQ_OK) return ZINQ_INVALID_ARG;
    if (flushing && sched->readyQ->nU == 0) {
        ZINQ_TRACE(TRACE_DQ, "Unable to assign message to worker: no workers ready.");
        ZINQ_TRACE(TRACE_DQ, "Flushing dqsn=%d when no workers ready.", static_cast<int>(m.dqsn));
        return ZINQ_INVALID_ARG;
    }
    if (!flushing && cm->destroyed != 0) {
        ZINQ_TRACE(TRACE_DQ, "Unable to assign message to worker: CM destroyed.");
        if (overflows(sched, size)) {
            raiseTaskAdvisory(sched, "OVERFLOW", m, "Task backlog limit reached.");
            return ZINQ_OK;
        }
        (void)queueOrRefuse(sched, msg, m, size);
        return ZINQ_OK;
    }
    if (!flushing && sched->readyQ->nU == 0) {
        ZINQ_TRACE(TRACE_DQ, "Unable to assign message to worker: no workers ready.");
        return queueOrRefuse(sched, msg, m, size);
    }
    // A message without a subject cannot be matched with any worker's subscriptions, so it is
    // turned down instead of waiting for a worker that could never be found.
    if (!m.hasSub()) return ZINQ_INVALID_MSG;
    zinq_u8 wire[ZINQCM_SUBJECT_BUFFER];
    if (_zinqSubject_InitFromString(wire, sizeof wire, m.sub) < 0) return ZINQ_INVALID_MSG;
    _zinqcmqMember chosen = nullptr;
    // Runs from the heavy end and stops at the first worker whose subscriptions match, so a
    // heavier worker without interest is passed over for a lighter one that has it.
    for (zinq_u32 i = sched->readyQ->nU; i-- > 0 && chosen == nullptr;) {
        auto w = static_cast<_zinqcmqMember>(sched->readyQ->a[i]);
        _zinqDpa hits = _zinqSublist_Get(w->subs, wire);
        if (hits != nullptr && hits->nU != 0) chosen = w;
    }
    // The common way out when no worker got the message. While flushing it is still at the head of
    // the wait queue, and queueing it here would give it a second entry.
    auto failed = [&]() -> zinq_status {
        if (flushing) return ZINQ_NOT_PERMITTED;
        return queueOrRefuse(sched, msg, m, size);
    };
    if (chosen == nullptr) {
        ZINQ_TRACE(TRACE_DQ, "Unable to assign message to worker: no interested workers found.");
        return failed();
    }
    char inbox[ZINQCM_SUBJECT_BUFFER];
    if (snprintf(inbox, sizeof inbox, "%s%s", kInboxPrefix, chosen->name) >=
        static_cast<int>(sizeof inbox))
        return failed();
    // Starts the lonely test over: a status the worker sent before this message reached it must
    // not be taken as proof that its slots are free.
    chosen->lonely = false;
    _zinqcmSub sub = nullptr;
    // Looked up before the send because the worker is told the publisher's confirmed position, and
    // used again after it to settle a pending publisher.
    _zinqcmPub pub = findPub(cm, m, &sub);
    if (pub != nullptr && pub->ackSeqno != 0) (void)zinqMsg_UpdateU64Ex(msg, "seqh", pub->ackSeqno, 0);
    // Messages are kept in the envelope view, where the certified fields can be read, but have to
    // be sent in the data view. The conversion back after the send happens on success and failure
    // alike, because callers and the wait queue go on reading those fields.
    if (_zinqMsg_ConvertEnvelopeToData(msg) != ZINQ_OK) return failed();
    zinq_status s = zinqMsg_SetSendSubject(msg, inbox);
    if (s == ZINQ_OK) {
        _zinqMsg_ClearEnvelopeCheck(msg);
        s = zinqTransport_Send(cm->transport, msg);
        if (s != ZINQ_OK)
            ZINQ_TRACE(TRACE_DQ, "Unable to assign message to worker (send failed): %s",
                       zinqStatus_GetText(s));
    } else {
        ZINQ_TRACE(TRACE_DQ, "Unable to assign message to worker: %s", zinqStatus_GetText(s));
    }
    (void)_zinqMsg_ConvertDataToEnvelope(msg);
    // A failed send counts as not assigned: no slot is taken and no task recorded. While flushing,
    // the send's own status ends the flush.
    if (s != ZINQ_OK) return flushing ? s : failed();
    if (ZINQ_TRACE_ON(TRACE_DQ)) {
        ZINQ_TRACE(TRACE_DQ, "readyQ(name:maxTasks:tasks:weight):");
        if (sched->readyQ->nU == 0) ZINQ_TRACE(TRACE_DQ, "<-- empty -->");
        for (zinq_u32 i = 0; i < sched->readyQ->nU; ++i) {
            auto w = static_cast<_zinqcmqMember>(sched->readyQ->a[i]);
            ZINQ_TRACE(TRACE_DQ, "\t_INBOX.%s:%d:%d:%d", w->name, static_cast<int>(w->maxTasks),
                       static_cast<int>(w->tasks), static_cast<int>(w->weight));
        }
    }
    ZINQ_TRACE(TRACE_DQ, "Assigned message dqsn=%d to member _INBOX.%s", static_cast<int>(m.dqsn),
               chosen->name);
    ZINQ_TRACE(TRACE_DQ, "Assignment removed member _INBOX.%s from readyQ", chosen->name);
    // Done ahead of updateMember for the sake of the trace above; its own removal then finds the
    // worker not ready and does nothing.
    readyRemove(sched, chosen);
    updateMember(sched, chosen, chosen->tasks - 1, chosen->weight);
    // Only a certified message becomes a task, as a task needs the full key and a kept copy to be
    // given again. An uncertified one costs a slot and is not followed further.
    if (m.seq != 0 && m.hasPub()) (void)recordTask(sched, chosen, m, false);
    if (pub != nullptr && pub->state == cpsNAKPending) _zinqcmSub_AcceptPublisher(sub, pub, msg);
    return ZINQ_OK;
}

// Tells the queue that there is room again, then restarts the count of messages that had to wait,
// so a later flush announces again only after new messages have queued.
void sendUnblocked(_zinqcmqScheduler sched)
{
    (void)_zinqcmq_SendEmpty(sched->cmq, "SCHEDULER.UNBLOCKED", true);
    sched->blockedGreenRoom = 0;
}

// Hands out waiting messages from the head while there are ready workers. The first one that
// cannot be given ends the run, so those behind it keep their place and order.
void flushMsgs(_zinqcmqScheduler sched)
{
    // Read before the loop as the sign that messages had to wait before this flush.
    const zinq_u32 blocked = sched->blockedGreenRoom;
    bool under = false;
    while (sched->waitCount != 0 && sched->readyQ->nU != 0) {
        WaitEntry &e = waitAt(sched, 0);
        const SubPubSeq m = readSubPubSeq(e.msg);
        ZINQ_TRACE(TRACE_DQ, "Flushing message dqsn=%d", static_cast<int>(m.dqsn));
        if (assignMsg(sched, e.msg, m, true) != ZINQ_OK) break;
        // Popped after the assignment succeeded; until then the queue's hold keeps the message
        // alive.
        waitPop(sched);
        // A limit of 0 is never undercut.
        if (!under && sched->waitCurrentBytes < sched->waitMaxBytes &&
            sched->waitCount < sched->waitMaxMessages)
            under = true;
    }
    // Sent at most once per flush, however many messages left the queue.
    if (blocked != 0 && under) sendUnblocked(sched);
}

// ---- Lost workers ----------------------------------------------------------------------------

// A message of the publisher's message map goes back to the head of the wait queue (retained).
void requeue(_zinqcmqScheduler sched, zinqMsg msg)
{
    zinq_u32 size = 0;
    (void)zinqMsg_GetByteSize(msg, &size);
    _zinqMsg_Retain(msg);
    if (!waitPush(sched, msg, size, true)) _zinqMsg_Release(msg);
    else ZINQ_TRACE_MSG(TRACE_DQ, msg, "Message added back to waitQ");
}

// Gives the worker's tasks back to the wait queue (as active scheduler) and forgets it.
void memberGone(_zinqcmqScheduler sched, _zinqcmqMember w)
{
    ZINQ_TRACE(TRACE_DQ, "Member _INBOX.%s gone", w->name);
    if (sched->cmq != nullptr) {
        _zinqcmTransport cm = sched->cmq->cm;
        for (zinq_u32 i = 0; i < w->active->nU; ++i) {
            auto t = static_cast<_zinqcmqMemberTask>(w->active->a[i]);
            SubPubSeq m;
            memcpy(m.sub, t->sub, sizeof m.sub);
            memcpy(m.pub, t->pub, sizeof m.pub);
            m.seq = t->seq;
            _zinqcmPub pub = findPub(cm, m, nullptr);
            // Without a publisher there is neither a kept message nor an acceptance mark to deal
            // with.
            if (pub == nullptr) continue;
            void *held = nullptr;
            if (active(sched) && pub->msgMap != nullptr &&
                _zinqU64Hash_Get(pub->msgMap, t->seq, &held) == ZINQ_OK && held != nullptr) {
                ZINQ_TRACE(TRACE_DQ,
                           "Member _INBOX.%s failed to complete task within complete time interval.",
                           w->name);
                raiseTaskAdvisory(sched, "REASSIGN", m, kReassignReasons[w->rcode]);
                // Each message goes to the head, so the order turns round: tasks 5, 6, 7 end up as
                // 7, 6, 5 in front of what was already waiting.
                requeue(sched, static_cast<zinqMsg>(held));
            }
            // Without this, _zinqcmq_Delivery would take a repeated message for one that a worker
            // still has in hand and not give it out again.
            if (pub->accMap != nullptr) (void)_zinqU64Hash_Remove(pub->accMap, t->seq);
        }
    }
    // The worker goes before the flush, so its own tasks cannot be assigned back to it.
    destroyMemberRecord(sched, w);
    if (active(sched) && sched->waitCount != 0) flushMsgs(sched);
}

void workerGoneCB(zinqInboxMonitor, void *closure)
{
    auto w = static_cast<_zinqcmqMember>(closure);
    _zinqcmqScheduler sched = w->sched;
    _zinqcmTransport cm = sched->cmq->cm;
    // The monitor calls in without the lock, unlike the callers of memberGone in this part, so it
    // is taken here.
    _zinqObjectId_Lock(cm);
    // The record may have gone meanwhile: only a worker still in the table is handled.
    if (_zinqDpa_Find(sched->members, w) >= 0) {
        w->IBMonitor = 0; // the monitor ends with this callback
        w->rcode = ZINQCMQ_PEER_GONE;
        memberGone(sched, w);
    }
    _zinqObjectId_Unlock(cm);
}

// ---- Listeners -------------------------------------------------------------------------------

// The worker a task message's reply subject names; NULL unless it is "_INBOX." and more.
const char *workerName(zinqMsg msg)
{
    const char *reply = nullptr;
    if (zinqMsg_GetReplySubject(msg, &reply) != ZINQ_OK || reply == nullptr) return nullptr;
    // Asks for at least three characters after the seven of "_INBOX.": a reply of 9 characters is
    // refused, one of 10 passes.
    if (strlen(reply) < 10 || strncmp(reply, kInboxPrefix, kInboxPrefixLength) != 0) return nullptr;
    // Points into the message's own reply text, so it lives no longer than the message, and the
    // full inbox can be had by stepping back over the prefix.
    return reply + kInboxPrefixLength;
}

// A non-NULL result comes with the transport locked, and the caller has to unlock it. On NULL the
// lock is already released. The scheduler is looked up under the lock, so an event that fires
// after it was detached finds nothing.
_zinqcmqScheduler lockScheduler(void *closure)
{
    auto cm = static_cast<_zinqcmTransport>(closure);
    _zinqObjectId_Lock(cm);
    auto cmq = static_cast<_zinqcmqTransport>(cm->cmq);
    if (!zinqcmq::usable(cm) || cmq == nullptr || cmq->schedId == nullptr) {
        _zinqObjectId_Unlock(cm);
        return nullptr;
    }
    return cmq->schedId;
}

void statusCB(zinqEvent, zinqMsg msg, void *closure)
{
    if (!_zinqcmq_LiteralSendSubject(msg)) return;
    _zinqcmqScheduler sched = lockScheduler(closure);
    if (sched == nullptr) return;
    _zinqcmqScheduler_HandleStatus(sched, msg);
    _zinqObjectId_Unlock(sched->cmq->cm);
}

// A task report (acceptance, completion, rejection) from a worker the scheduler knows: runs
// `handle` with the transport locked; reports from unknown workers change nothing.
template <typename Handle>
void onTaskReport(zinqMsg msg, void *closure, const char *verb, Handle handle)
{
    // The cheap checks on the message come before the lock is taken.
    const char *name = workerName(msg);
    if (name == nullptr || !_zinqcmq_LiteralSendSubject(msg)) return;
    _zinqcmqScheduler sched = lockScheduler(closure);
    if (sched == nullptr) return;
    _zinqcmTransport cm = sched->cmq->cm;
    if (_zinqcmqMember w = findMember(sched, name); w != nullptr) {
        const SubPubSeq m = readSubPubSeq(msg);
        if (active(sched))
            ZINQ_TRACE(TRACE_DQ, "Received %s for message dqsn=%d from member _INBOX.%s", verb,
                       static_cast<int>(m.dqsn), w->name);
        handle(sched, w, m);
    }
    _zinqObjectId_Unlock(cm);
}

// Takes the task a completion or rejection names off the worker; false (traced) when the
// scheduler never gave it that task.
bool takeTask(_zinqcmqMember w, const SubPubSeq &m, const char *verb)
{
    zinq_i32 at = -1;
    if (findTask(w, m, &at) == nullptr) {
        ZINQ_TRACE(TRACE_DQ,
                   "Ignoring %s for message dqsn=%d from member _INBOX.%s, because our state does "
                   "not indicate this task was assigned to that member.",
                   verb, static_cast<int>(m.dqsn), w->name);
        return false;
    }
    removeTaskAt(w, at);
    return true;
}

// The active scheduler takes an acceptance only for a task it gave that worker: one naming any
// other would mark a number as given away that nobody works on. Only for as long as a worker may
// take to accept a task (the accept timeout) after the member became the scheduler does it
// hear one as a standby does, for a task its predecessor gave. A standby hears of tasks only
// from acceptances: it records one only while the worker has a slot free as it counts them, for
// a publisher it knows and a number not confirmed yet. Neither takes the acceptance's "seqh" (the
// confirmed position the scheduler had when it gave the task): the active scheduler knows its
// own, and a standby cannot tell it from an invented one, which would confirm to the publisher,
// once the standby schedules, what no worker completed; its position follows the completions
// and the scheduler's state instead.
void acceptCB(zinqEvent, zinqMsg msg, void *closure)
{
    onTaskReport(msg, closure, "accept", [](_zinqcmqScheduler sched, _zinqcmqMember w,
                                            const SubPubSeq &m) {
        _zinqcmTransport cm = sched->cmq->cm;
        const bool certified = m.hasSub() && m.hasPub() && m.seq != 0;
        if (active(sched)) {
            if (_zinqcmqMemberTask t = certified ? findTask(w, m, nullptr) : nullptr;
                t != nullptr) {
                t->accepted = true;
                // The count restarts, so the completion limit runs from the acceptance and not
                // from the assignment.
                t->ticks = 0;
                return;
            }
            // Past the accept timeout no acceptance for the former scheduler's tasks can still be
            // on its way, so one that matches no task of this scheduler is ignored.
            if (sched->checksActive > ZINQCMQ_ACCEPT_CHECKS) return;
        }
        if (w->tasks <= 0) return; // more acceptances than the worker has slots
        // The slot is taken even for an uncertified message, which leaves no task record; its
        // completion gives the slot back.
        updateMember(sched, w, w->tasks - 1, w->weight);
        if (!certified || findTask(w, m, nullptr) != nullptr) return;
        _zinqcmPub pub = findPub(cm, m, nullptr);
        // Numbers up to the confirmed position are finished: with ackSeqno 10, an acceptance of 10
        // is dropped and one of 11 recorded. Recording comes last in the test, so nothing is
        // stored for a refused acceptance.
        if (pub == nullptr || m.seq <= pub->ackSeqno || !recordTask(sched, w, m, true)) return;
        // The value 1 is a mere mark; the presence of the key tells _zinqcmq_Delivery, if this
        // member takes over, that a worker already has the message.
        if (pub->accMap != nullptr)
            (void)_zinqU64Hash_Set(pub->accMap, m.seq, reinterpret_cast<void *>(1));
        if (cm->pubTimeout >= 0) _zinqcmPub_UpdateTimestamp(pub);
    });
}

void completeCB(zinqEvent, zinqMsg msg, void *closure)
{
    // Read ahead of the common part, which extracts only the fields that name the task.
    zinq_u32 crt = 0;
    (void)_zinqcm_ReadU32(msg, "crt", &crt);
    onTaskReport(msg, closure, "complete", [crt](_zinqcmqScheduler sched, _zinqcmqMember w,
                                                 const SubPubSeq &m) {
        if (m.hasSub() && m.hasPub() && m.seq != 0) {
            if (!takeTask(w, m, "complete")) return;
            if (_zinqcmPub pub = findPub(sched->cmq->cm, m, nullptr); pub != nullptr) {
                // Confirms the number to the publisher's bookkeeping, after which the acceptance
                // mark and the kept message have no further use.
                _zinqcmPub_Ack(pub, m.seq, crt);
                if (pub->accMap != nullptr) (void)_zinqU64Hash_Remove(pub->accMap, m.seq);
                void *held = nullptr;
                // Takes the entry out before its hold is released, so the map does not point at a
                // message that may be gone.
                if (pub->msgMap != nullptr && _zinqU64Hash_Get(pub->msgMap, m.seq, &held) == ZINQ_OK) {
                    (void)_zinqU64Hash_Remove(pub->msgMap, m.seq);
                    if (held != nullptr) _zinqMsg_Release(static_cast<zinqMsg>(held));
                }
            }
        }
        // Runs on a standby as well, so its idea of free slots is current should it become the
        // scheduler.
        updateMember(sched, w, w->tasks + 1, w->weight);
        if (!active(sched)) return;
        // The freed slot goes to a waiting message first; the queue is told that it is unblocked
        // directly only if nothing waits.
        if (sched->waitCount != 0) flushMsgs(sched);
        else sendUnblocked(sched);
    });
}

void rejectCB(zinqEvent, zinqMsg msg, void *closure)
{
    onTaskReport(msg, closure, "reject", [](_zinqcmqScheduler sched, _zinqcmqMember w,
                                            const SubPubSeq &m) {
        const bool act = active(sched);
        if (m.hasSub() && m.hasPub() && m.seq != 0) {
            if (!takeTask(w, m, "reject")) return;
            _zinqcmPub pub = findPub(sched->cmq->cm, m, nullptr);
            // Given again by whoever schedules next, also after a hand-over.
            if (pub != nullptr && pub->accMap != nullptr)
                (void)_zinqU64Hash_Remove(pub->accMap, m.seq);
            void *held = nullptr;
            if (act && pub != nullptr && pub->msgMap != nullptr &&
                _zinqU64Hash_Get(pub->msgMap, m.seq, &held) == ZINQ_OK && held != nullptr) {
                raiseTaskAdvisory(sched, "REASSIGN", m, kReassignReasons[ZINQCMQ_REJECTED]);
                // The members mirror the publisher positions before the message is given to
                // someone else.
                _zinqcmqScheduler_SendSubPubState(sched->cmq);
                requeue(sched, static_cast<zinqMsg>(held));
            }
        } else if (act) {
            // A task without certification is not given again: said, so the loss is seen.
            _zinq_derror("zinqcmq: queue %s drops the rejected reliable message dqsn=%u on %s",
                         sched->cmq->cm->cmName, m.dqsn, m.hasSub() ? m.sub : "(no subject)");
        }
        // Comes before the flush so that the freed slot counts. The worker re-enters the ready
        // queue before its equals, so a rejected message goes to another interested worker of that
        // weight if one is ready.
        updateMember(sched, w, w->tasks + 1, w->weight);
        if (act && sched->waitCount != 0) flushMsgs(sched);
    });
}

void checkTasks(zinqEvent, zinqMsg, void *closure)
{
    ZINQ_TRACE(TRACE_DQ_DETAIL, "CheckTasks event fired");
    _zinqcmqScheduler sched = lockScheduler(closure);
    if (sched == nullptr) return;
    // Stops one past the limit, which is enough for acceptCB's comparison and keeps the counter
    // from growing for the life of the scheduler.
    if (sched->checksActive <= ZINQCMQ_ACCEPT_CHECKS) ++sched->checksActive;
    if (sched->members->nU == 0) ZINQ_TRACE(TRACE_DQ_DETAIL, "No members left to inspect.");
    // A failing worker leaves the table: walk a copy.
    _zinqDpa all = _zinqDpa_Copy(sched->members);
    // Each step removes at most the worker it looks at, so the copied pointers further on stay
    // valid. Without memory for the copy this round is skipped and the next timer event tries
    // again.
    for (zinq_u32 i = 0; all != nullptr && i < all->nU; ++i) {
        auto w = static_cast<_zinqcmqMember>(all->a[i]);
        ZINQ_TRACE(TRACE_DQ_DETAIL, "Checking member _INBOX.%s, %u active tasks", w->name,
                   w->active->nU);
        bool failed = false;
        for (zinq_u32 j = 0; j < w->active->nU && !failed; ++j) {
            auto t = static_cast<_zinqcmqMemberTask>(w->active->a[j]);
            ZINQ_TRACE(TRACE_DQ_DETAIL, "Checking task %d", static_cast<int>(j));
            ++t->ticks;
            // The tick was counted just before, so a task fails at check number
            // ZINQCMQ_ACCEPT_CHECKS + 1 after its assignment if no acceptance came.
            if (!t->accepted && t->ticks > ZINQCMQ_ACCEPT_CHECKS) {
                ZINQ_TRACE(TRACE_DQ_DETAIL, "Task %d not accepted", static_cast<int>(j));
                w->rcode = ZINQCMQ_ACCEPT_TIMEOUT;
                failed = true;
            } else if (t->completeTime > 0 && t->ticks > t->completeTime) {
                ZINQ_TRACE(TRACE_DQ_DETAIL, "Task %d not completed", static_cast<int>(j));
                w->rcode = ZINQCMQ_COMPLETE_TIMEOUT;
                failed = true;
            }
        }
        // One overdue task costs the worker all of its tasks and its record; if it is still alive,
        // its next status enters it anew.
        if (failed) memberGone(sched, w);
    }
    if (all != nullptr) _zinqDpa_Destroy(all);
    ZINQ_TRACE(TRACE_DQ_DETAIL, "CheckTasks complete");
    _zinqObjectId_Unlock(sched->cmq->cm);
}

// The transport, not the scheduler, is the closure: lockScheduler then finds the scheduler under
// the lock, if it still exists.
zinq_status listen(_zinqcmqScheduler sched, zinqEvent *event, const char *kind,
                   zinqEventCallback callback)
{
    char subject[ZINQCM_SUBJECT_BUFFER];
    if (!_zinqcmq_Subject(sched->cmq, kind, subject)) return ZINQ_INVALID_SUBJECT;
    return zinqEvent_CreateListener(event, sched->cmq->cm->cmQueue, callback,
                                    sched->cmq->cm->transport, subject, sched->cmq->cm);
}

void destroyMembers(_zinqcmqScheduler sched)
{
    // Each call takes the record out of the table, so the next one is at index 0 again and the
    // loop ends with an empty table.
    while (sched->members->nU != 0)
        destroyMemberRecord(sched, static_cast<_zinqcmqMember>(sched->members->a[0]));
}

// Discards the waiting messages without an advisory, and clears the blocked count so that no
// unblocking is announced for them.
void purge(_zinqcmqScheduler sched)
{
    ZINQ_TRACE(TRACE_DQ, "Purging scheduler wait queue.");
    while (sched->waitCount != 0) waitPop(sched);
    sched->waitCurrentBytes = 0;
    sched->blockedGreenRoom = 0;
}

_zinqcmqScheduler allocate()
{
    auto sched = static_cast<_zinqcmqScheduler>(calloc(1, sizeof(__zinqcmqScheduler)));
    if (sched == nullptr) return nullptr;
    sched->members = _zinqDpa_Create(4);
    sched->readyQ = _zinqDpa_Create(4);
    // Making the first ring here lets waitAt divide by waitCap without a test. waitGrow is tried
    // last, so on failure there is no ring to free.
    if (sched->members == nullptr || sched->readyQ == nullptr || !waitGrow(sched)) {
        if (sched->members != nullptr) _zinqDpa_Destroy(sched->members);
        if (sched->readyQ != nullptr) _zinqDpa_Destroy(sched->readyQ);
        free(sched);
        return nullptr;
    }
    return sched;
}

// Public calls: the member's scheduler part, locked.
template <typename Use>
zinq_status withScheduler(zinqcmTransport id, Use use)
{
    zinq::ObjectRef<__zinqcmTransport> cm;
    if (cm.get(id, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    auto cmq = static_cast<_zinqcmqTransport>(cm->cmq);
    if ((cm->flags & ZINQCM_FLAG_QUEUE) == 0 || cmq == nullptr || cmq->schedId == nullptr)
        return ZINQ_INVALID_TRANSPORT;
    return use(cmq->schedId);
}

} // namespace

// ---- Between the parts -------------------------------------------------------------------------

extern "C" void _zinqcmqScheduler_HandleStatus(_zinqcmqScheduler sched, zinqMsg msg) noexcept
{
    const char *name = workerName(msg);
    const char *send = nullptr;
    if (name == nullptr || zinqMsg_GetSendSubject(msg, &send) != ZINQ_OK || send == nullptr) return;
    // workerName returned a pointer just past the prefix of the reply, so stepping back gives the
    // full inbox the monitor needs.
    const char *reply = name - kInboxPrefixLength;
    ZINQ_TRACE(TRACE_DQ, "_zinqcmqScheduler_StatusCB for member _INBOX.%s", name);
    zinq_u32 count = 0;
    if (zinqMsg_GetNumFields(msg, &count) != ZINQ_OK) return;
    _zinqcmqMember w = findMember(sched, name);
    if (count == 0) {
        ZINQ_TRACE(TRACE_DQ, "Member _INBOX.%s going away", name);
        if (w != nullptr) {
            w->rcode = ZINQCMQ_PEER_GONE;
            memberGone(sched, w);
        }
        // The active scheduler answers a farewell even from a worker it did not know, so that a
        // repeated farewell gets its acknowledgement too.
        if (active(sched) && _zinqMsg_ConvertDataToEnvelope(msg) == ZINQ_OK) {
            const char *exitInbox = nullptr;
            const bool has = _zinqcm_ReadString(msg, "FIELD_CM_RETURN_NAME", &exitInbox) == ZINQ_OK;
            // The inbox is copied out while the message is in the envelope view, before the
            // conversion back; one too long for the buffer leaves target empty and no answer is
            // sent.
            char target[ZINQCM_SUBJECT_BUFFER] = "";
            if (has && strlen(exitInbox) < sizeof target)
                memcpy(target, exitInbox, strlen(exitInbox) + 1);
            (void)_zinqMsg_ConvertEnvelopeToData(msg);
            if (target[0] != '\0' && sched->exitAckMsg != nullptr &&
                zinqMsg_SetSendSubject(sched->exitAckMsg, target) == ZINQ_OK)
                (void)zinqTransport_Send(sched->cmq->cm->transport, sched->exitAckMsg);
        }
        return;
    }
    zinq_u32 max = 0, weight = 0;
    // Free slots are kept as a signed 32-bit number, so a larger maximum could not be represented
    // and the status is ignored.
    if (_zinqcm_ReadU32(msg, "max", &max) != ZINQ_OK ||
        _zinqcm_ReadU32(msg, "weight", &weight) != ZINQ_OK || max > INT32_MAX)
        return;
    zinqMsg cmsubs = nullptr;
    zinqMsgField f;
    if (zinqMsg_GetFieldEx(msg, "cmsubs", &f, 0) == ZINQ_OK && f.type == ZINQMSG_MSG)
        cmsubs = f.data.msg;
    if (w == nullptr) {
        if ((w = createMember(sched, name, reply, max, weight)) == nullptr) return;
        updateMemberSubs(w, cmsubs);
        // A new worker starts with all of its slots free.
        updateMember(sched, w, static_cast<zinq_i32>(max), weight);
    } else if (w->maxTasks != max) {
        ZINQ_TRACE(TRACE_DQ, "Member _INBOX.%s already exists", name);
        // Keeps the number of running tasks and changes the free ones by the difference. With max
        // going from 5 to 3 and 1 slot free, 4 tasks run and free becomes 1 + 3 - 5 = -1; two
        // tasks must end before the worker is ready again. 64 bits keep the sum from overflowing.
        const zinq_i64 free =
            static_cast<zinq_i64>(w->tasks) + static_cast<zinq_i64>(max) - w->maxTasks;
        w->maxTasks = max;
        updateMemberSubs(w, cmsubs);
        updateMember(sched, w, static_cast<zinq_i32>(free < INT32_MIN ? INT32_MIN : free), weight);
    } else if (w->weight != weight) {
        updateMemberSubs(w, cmsubs);
        updateMember(sched, w, w->tasks, weight);
    } else {
        updateMemberSubs(w, cmsubs);
        // Repairs a count gone wrong, for example by a lost completion. The first unchanged status
        // from a worker seen as full marks it lonely; if another follows with no assignment in
        // between, its own "tasks" figure is believed. With max 4 and 0 free, a second status
        // reporting 4 sets 4 free and makes it ready.
        if (w->tasks <= 0) {
            zinq_u32 reported = 0;
            if (w->lonely && _zinqcm_ReadU32(msg, "tasks", &reported) == ZINQ_OK &&
                reported <= max && static_cast<zinq_i64>(reported) != w->tasks) {
                ZINQ_TRACE(TRACE_DQ, "Member _INBOX.%s reports capacity %u not %d", name, reported,
                           w->tasks);
                updateMember(sched, w, static_cast<zinq_i32>(reported), weight);
            } else if (!w->lonely) {
                ZINQ_TRACE(TRACE_DQ, "Marking member _INBOX.%s lonely", name);
                w->lonely = true;
            }
        }
    }
    // Any status may have opened slots or added subjects, so waiting messages are tried again.
    if (active(sched) && sched->waitCount != 0) flushMsgs(sched);
}

extern "C" zinq_u32 _zinqcmqScheduler_MemberCount(_zinqcmqScheduler sched) noexcept
{
    return sched->members->nU;
}

extern "C" _zinqcmqMember _zinqcmqScheduler_FindMember(_zinqcmqScheduler sched,
                                                       const char *name) noexcept
{
    return findMember(sched, name);
}

extern "C" _zinqcmqScheduler _zinqcmqScheduler_CreateTable(void) noexcept
{
    return allocate();
}

extern "C" void _zinqcmqScheduler_DestroyTable(_zinqcmqScheduler sched) noexcept
{
    // _zinqcmqScheduler_Free releases the table's array but not the records in it, so they go
    // first.
    destroyMembers(sched);
    _zinqcmqScheduler_Free(sched);
}

extern "C" zinq_status _zinqcmqScheduler_Create(_zinqcmqTransport cmq, zinq_u32 schedulerWeight,
                                                zinq_f64 heartbeat, zinq_f64 activation) noexcept
{
    _zinqcmqScheduler sched = allocate();
    if (sched == nullptr) return ZINQ_NO_MEMORY;
    sched->cmq = cmq;
    // Attached before anything can fail: on an error return the half-built part is not freed here
    // but stays reachable through cmq->schedId for its owner to tear down.
    cmq->schedId = sched;
    sched->schedulerWeight = schedulerWeight;
    sched->schedulerHeartBeat = heartbeat;
    sched->schedulerActivation = activation;
    _zinqcmTransport cm = cmq->cm;
    // The election runs on a queue of its own with its own dispatcher; its completion drops the
    // references taken here.
    if (zinqQueue_Create(&sched->ftQueue) != ZINQ_OK) {
        sched->ftQueue = 0;
        return ZINQ_NO_MEMORY;
    }
    zinqQueue_SetName(sched->ftQueue, "zinqcmq election");
    // Started before the election member exists, so its first events already find a dispatcher.
    if (_zinqThread_Create(&sched->ftDispatcher, electionThread,
                           reinterpret_cast<void *>(static_cast<uintptr_t>(sched->ftQueue))) !=
        ZINQ_OK) {
        sched->ftDispatcher = nullptr;
        return ZINQ_INIT_FAILURE;
    }
    // Held on behalf of the election member, whose callbacks use both objects. They are taken
    // before its creation, since callbacks can run as soon as it exists, and given back at once if
    // the creation fails.
    _zinqcmq_Retain(cmq);
    _zinqObjectId_Retain(cm);
    zinq_status s = zinqftMember_Create(&sched->ftId, sched->ftQueue, _zinqcmq_FTActionCB,
                                        cm->transport, cm->cmName,
                                        static_cast<zinq_u16>(schedulerWeight), 1, heartbeat, 0,
                                        activation, cm);
    if (s != ZINQ_OK) {
        sched->ftId = 0;
        _zinqcmq_Release(cmq);
        _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
        return s;
    }
    // Each step needs the one before it, and the first failure ends the chain. Events made until
    // then stay recorded in the struct, where _zinqcmqScheduler_Destroy finds them.
    if ((s = zinqTransport_CreateInbox(cm->transport, sched->inbox, sizeof sched->inbox)) != ZINQ_OK ||
        (s = zinqEvent_CreateListener(&sched->inboxId, cm->cmQueue, statusCB, cm->transport,
                                      sched->inbox, cm)) != ZINQ_OK ||
        (s = listen(sched, &sched->statusChangeId, "WORKER_STATUS", statusCB)) != ZINQ_OK ||
        (s = listen(sched, &sched->acceptId, "TASK_ACCEPTED", acceptCB)) != ZINQ_OK ||
        (s = listen(sched, &sched->completeId, "TASK_COMPLETED", completeCB)) != ZINQ_OK ||
        (s = listen(sched, &sched->rejectId, "TASK_REJECTED", rejectCB)) != ZINQ_OK)
        return s;
    char subject[ZINQCM_SUBJECT_BUFFER];
    zinqMsg query = nullptr;
    // Asks the workers already running for their status, with the listening inbox as reply
    // subject, so it must follow the listeners. A failed query is let pass, as workers also report
    // on "WORKER_STATUS".
    if (_zinqcmq_Subject(cmq, "SCHEDULER_QUERY", subject) && zinqMsg_Create(&query) == ZINQ_OK) {
        if (zinqMsg_SetSendSubject(query, subject) == ZINQ_OK &&
            zinqMsg_SetReplySubject(query, sched->inbox) == ZINQ_OK)
            (void)zinqTransport_Send(cm->transport, query);
        zinqMsg_Destroy(query);
    }
    if (zinqMsg_Create(&sched->exitAckMsg) != ZINQ_OK) return ZINQ_NO_MEMORY;
    return zinqMsg_AddU32Ex(sched->exitAckMsg, "QZCMQ_EXIT_ACK", 1, 0);
}

// Both ids are set to zero here, so a second call, such as the one in _zinqcmqScheduler_Destroy,
// has nothing left to do.
extern "C" void _zinqcmqScheduler_ShutFT(_zinqcmqScheduler sched) noexcept
{
    if (sched->ftId != 0) {
        const zinqftMember ft = sched->ftId;
        sched->ftId = 0;
        if (zinqftMember_DestroyEx(ft, _zinqcmq_FTGone) != ZINQ_OK) {
            _zinqcmq_Release(sched->cmq);
            _zinqObjectId_ReleaseEx(sched->cmq->cm, ZINQ_TRUE);
        }
    }
    // After the member, so that its events' completions still find the queue; its dispatcher
    // then leaves its loop.
    if (sched->ftQueue != 0) {
        zinqQueue_DestroyEx(sched->ftQueue, nullptr, nullptr);
        sched->ftQueue = 0;
    }
}

// Ends the events and the worker records but leaves the struct itself to _zinqcmqScheduler_Free.
extern "C" void _zinqcmqScheduler_Destroy(_zinqcmqScheduler sched) noexcept
{
    _zinqcmqScheduler_ShutFT(sched);
    zinqcmq::destroyEvent(&sched->inboxId);
    zinqcmq::destroyEvent(&sched->statusChangeId);
    zinqcmq::destroyEvent(&sched->acceptId);
    zinqcmq::destroyEvent(&sched->completeId);
    zinqcmq::destroyEvent(&sched->rejectId);
    zinqcmq::destroyEvent(&sched->monitorTimer);
    // The wait queue of an active scheduler is left in place, where
    // _zinqcmqScheduler_CollectReliableWaiting can still take messages from it;
    // _zinqcmqScheduler_Free drops what remains.
    if (!active(sched)) purge(sched);
    destroyMembers(sched);
}

// Expects the worker records to be gone already. The queue is destroyed before the thread is
// waited for, because the thread's loop ends only through that; waiting on the dispatcher itself
// would block for good.
extern "C" void _zinqcmqScheduler_Free(_zinqcmqScheduler sched) noexcept
{
    if (sched->ftQueue != 0) zinqQueue_DestroyEx(sched->ftQueue, nullptr, nullptr);
    if (sched->ftDispatcher != nullptr) {
        // The last reference can go on the dispatcher itself (the election member's
        // completion); it is not waited for there.
        if (_zinqThread_IsCurrentThread(sched->ftDispatcher))
            _zinqThread_Detach(sched->ftDispatcher);
        else
            _zinqThread_Join(sched->ftDispatcher);
        _zinqThread_Destroy(sched->ftDispatcher);
    }
    while (sched->waitCount != 0) waitPop(sched);
    free(sched->wait);
    _zinqDpa_Destroy(sched->members);
    _zinqDpa_Destroy(sched->readyQ);
    if (sched->exitAckMsg != nullptr) zinqMsg_Destroy(sched->exitAckMsg);
    free(sched);
}

extern "C" void _zinqcmqScheduler_StartTaskMonitor(_zinqcmqScheduler sched) noexcept
{
    // Repeated calls keep the running timer and with it the grace period already counted in
    // checksActive.
    if (sched->monitorTimer != 0) return;
    // Opens the period in which acceptCB still takes acceptances for tasks given by the former
    // scheduler.
    sched->checksActive = 0;
    if (zinqEvent_CreateTimer(&sched->monitorTimer, sched->cmq->cm->cmQueue, checkTasks,
                              zinqcmq::interval(sched->cmq, ZINQCMQ_CHECK_INTERVAL),
                              sched->cmq->cm) != ZINQ_OK)
        sched->monitorTimer = 0;
}

extern "C" void _zinqcmqScheduler_StopTaskMonitor(_zinqcmqScheduler sched) noexcept
{
    zinqcmq::destroyEvent(&sched->monitorTimer);
}

extern "C" void _zinqcmqScheduler_ClearActive(_zinqcmqScheduler sched) noexcept
{
    // The role must have been given up before this call; while the member still counts as the
    // scheduler the queue is kept.
    if (!active(sched)) purge(sched);
}

// Empties the wait queue and returns the messages that lack one of "seql", "cmnam" and "cmret", in
// queue order. The caller owns the array and one hold on each message in it. NULL means there were
// none or no memory for them.
extern "C" _zinqDpa _zinqcmqScheduler_CollectReliableWaiting(_zinqcmqScheduler sched) noexcept
{
    _zinqDpa kept = nullptr;
    while (sched->waitCount != 0) {
        WaitEntry &e = waitAt(sched, 0);
        zinq_u64 seq = 0;
        const char *name = nullptr;
        zinqMsgField ret;
        const bool certified = _zinqcm_ReadSeqno(e.msg, "seql", &seq) == ZINQ_OK &&
                               _zinqcm_ReadString(e.msg, "cmnam", &name) == ZINQ_OK &&
                               zinqMsg_GetFieldEx(e.msg, "cmret", &ret, 0) == ZINQ_OK;
        if (!certified) {
            if (kept == nullptr) kept = _zinqDpa_Create(8);
            if (kept != nullptr && _zinqDpa_Add(kept, e.msg)) {
                // Taken before waitPop releases the queue's hold, so the message passes to the
                // array without being freed between.
                _zinqMsg_Retain(e.msg);
            } else {
                const SubPubSeq m = readSubPubSeq(e.msg);
                _zinq_derror("zinqcmq: queue %s drops the waiting message dqsn=%u on %s: no room "
                             "to hand it over",
                             sched->cmq->cm->cmName, m.dqsn, m.hasSub() ? m.sub : "(no subject)");
            }
        }
        waitPop(sched);
    }
    sched->blockedGreenRoom = 0;
    // An array whose every add failed is given up, so callers get either NULL or a list with
    // something in it.
    if (kept != nullptr && kept->nU == 0) kept = _zinqDpa_Destroy(kept);
    return kept;
}

extern "C" void _zinqcmqScheduler_SettleLimits(_zinqcmqScheduler sched) noexcept
{
    // From here on zinqcmTransport_SetTaskBacklogLimit answers ZINQ_NOT_PERMITTED, even for a
    // limit not set so far.
    sched->limitsSet = true;
}

// Entry point for a message arriving at the queue, in its envelope view. It records a certified
// message for a possible second assignment, then gives it to a worker or the wait queue. An error
// means the message was not taken on.
extern "C" zinq_status _zinqcmq_Delivery(_zinqcmTransport cm, _zinqcmPub pub, zinqMsg msg) noexcept
{
    auto cmq = static_cast<_zinqcmqTransport>(cm->cmq);
    if (cmq == nullptr || cmq->schedId == nullptr || msg == nullptr) return ZINQ_INVALID_ARG;
    _zinqcmqScheduler sched = cmq->schedId;
    zinqMsgField f;
    // Workers are matched by "cmssub", so a message without it gets it from its plain "sub"
    // subject before anything else reads it.
    if (zinqMsg_GetFieldEx(msg, "cmssub", &f, 0) != ZINQ_OK) {
        const zinq_u8 *sub = nullptr;
        if (zinq_status s = zinqMsg_GetSubjectEx(msg, "sub", &sub, 0); s != ZINQ_OK) return s;
        zinq_u8 copy[ZINQCM_SUBJECT_BUFFER];
        // The wire form starts with its total length in two bytes, high byte first: 0x01 0x04
        // gives 256 + 4 = 260. It is checked against the buffer before the copy.
        const zinq_u32 n = static_cast<zinq_u32>(sub[0]) << 8 | sub[1];
        if (n > sizeof copy) return ZINQ_INVALID_MSG;
        memcpy(copy, sub, n);
        if (zinq_status s = zinqMsg_AddSubjectEx(msg, "cmssub", copy, 0); s != ZINQ_OK) return s;
    }
    (void)zinqMsg_RemoveFieldEx(msg, "cmsub", 0);
    const SubPubSeq m = readSubPubSeq(msg);
    ZINQ_TRACE(TRACE_DQ, "Delivery of message dqsn=%d", static_cast<int>(m.dqsn));
    // Without a publisher or number there is nothing to recognise the message by later, so it is
    // assigned once with no record kept.
    if (pub == nullptr || m.seq == 0) return assignMsg(sched, msg, m, false);
    void *seen = nullptr;
    // Already confirmed, so a repeat is reported as handled and not given out again.
    if (_zinqU64Hash_Get(pub->ackMap, m.seq, &seen) == ZINQ_OK) return ZINQ_OK;
    zinqMsg kept = nullptr;
    // The kept shell is what memberGone and rejectCB put back in the queue. If the map already has
    // this number, kept stays NULL, which marks the entry as not made by this call.
    if (pub->msgMap != nullptr && _zinqU64Hash_Get(pub->msgMap, m.seq, &seen) != ZINQ_OK &&
        (kept = shellOf(msg)) != nullptr && _zinqU64Hash_Set(pub->msgMap, m.seq, kept) != ZINQ_OK) {
        _zinqMsg_Release(kept);
        kept = nullptr;
    }
    if (pub->accMap != nullptr && _zinqU64Hash_Get(pub->accMap, m.seq, &seen) == ZINQ_OK) {
        // A worker accepted it under a former scheduler: not given again.
        if (pub->state == cpsNAKPending) _zinqcmSub_AcceptPublisher(pub->sub, pub, msg);
        return ZINQ_OK;
    }
    const zinq_status s = assignMsg(sched, msg, m, false);
    // Undoes just the entry this call made. Otherwise a refused message would stay in the map as
    // if it were in the queue's care.
    if (s != ZINQ_OK && kept != nullptr) {
        (void)_zinqU64Hash_Remove(pub->msgMap, m.seq);
        _zinqMsg_Release(kept);
    }
    return s;
}

// Builds one "cmsub" submessage per subject that has publishers, each holding the subject and a
// "cmnam" submessage per publisher with its positions. _zinqcmq_SchedStatusCB reads the same
// layout, so a change here has to be made there too.
extern "C" void _zinqcmqScheduler_SendSubPubState(_zinqcmqTransport cmq) noexcept
{
    _zinqcmTransport cm = cmq->cm;
    char subject[ZINQCM_SUBJECT_BUFFER];
    zinqMsg msg = nullptr;
    if (!_zinqcmq_Subject(cmq, "SCHEDULER_STATUS", subject) || zinqMsg_Create(&msg) != ZINQ_OK)
        return;
    bool ok = zinqMsg_SetSendSubject(msg, subject) == ZINQ_OK;
    _zinqDpa all = ok ? _zinqSublist_All(cm->activeSubList) : nullptr;
    for (zinq_u32 i = 0; all != nullptr && ok && i < all->nU; ++i) {
        auto sub = static_cast<_zinqcmSub>(all->a[i]);
        if (sub->cpSet == nullptr || sub->cpSet->nU == 0) continue;
        zinqMsg entry = nullptr;
        if (zinqMsg_Create(&entry) != ZINQ_OK) break;
        ok = zinqMsg_AddSubjectEx(entry, "cmsub", sub->subject, 0) == ZINQ_OK;
        for (zinq_u32 j = 0; ok && j < sub->cpSet->nU; ++j) {
            auto pub = static_cast<_zinqcmPub>(sub->cpSet->a[j]);
            zinqMsg p = nullptr;
            if (zinqMsg_Create(&p) != ZINQ_OK) {
                ok = false;
                break;
            }
            // "cmret" is added just for a publisher whose inbox is known; the reader treats it as
            // optional, while the three sequence numbers and the name are required there.
            ok = zinqMsg_AddStringEx(p, "cmnam", pub->name, 0) == ZINQ_OK &&
                 (pub->peer == nullptr || pub->peer->inbox == nullptr ||
                  zinqMsg_AddStringEx(p, "cmret", pub->peer->inbox, 0) == ZINQ_OK) &&
                 _zinqcm_AddSeqno(p, "seqno", pub->seqno) == ZINQ_OK &&
                 _zinqcm_AddSeqno(p, "seqno_begin", pub->beginSeqno) == ZINQ_OK &&
                 _zinqcm_AddSeqno(p, "seqno_last_confirmed", pub->ackSeqno) == ZINQ_OK &&
                 zinqMsg_AddU32Ex(p, "crt", pub->creation, 0) == ZINQ_OK &&
                 zinqMsg_AddU32Ex(p, "inc", pub->incarnation, 0) == ZINQ_OK &&
                 zinqMsg_AddMsgEx(entry, "cmnam", p, 0) == ZINQ_OK;
            zinqMsg_Destroy(p);
        }
        ok = ok && zinqMsg_AddMsgEx(msg, "cmsub", entry, 0) == ZINQ_OK;
        zinqMsg_Destroy(entry);
    }
    if (ok) (void)zinqTransport_Send(cm->transport, msg);
    zinqMsg_Destroy(msg);
}

extern "C" void _zinqcmq_SchedStatusCB(zinqEvent, zinqMsg msg, void *closure) noexcept
{
    if (!_zinqcmq_LiteralSendSubject(msg)) return;
    auto cm = static_cast<_zinqcmTransport>(closure);
    _zinqObjectId_Lock(cm);
    auto cmq = static_cast<_zinqcmqTransport>(cm->cmq);
    // The active scheduler keeps its own positions and ignores such a state, its own broadcast
    // included; the other members take it over.
    if (_zinqObjectId_IsInvalid(cm) || cmq == nullptr || _zinqcmq_IsScheduler(cmq)) {
        _zinqObjectId_Unlock(cm);
        return;
    }
    zinq_u32 count = 0;
    (void)zinqMsg_GetNumFields(msg, &count);
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsgField f;
        if (zinqMsg_GetFieldByIndex(msg, &f, i) != ZINQ_OK) break;
        // "cmsub" names two things: at the top level a submessage per subject, and inside it the
        // subject itself.
        if (f.type != ZINQMSG_MSG || f.name == nullptr || strcmp(f.name, "cmsub") != 0) continue;
        zinqMsg entry = f.data.msg;
        char subject[ZINQCM_SUBJECT_TEXT];
        if (_zinqcm_ReadSubject(entry, "cmsub", subject, sizeof subject) != ZINQ_OK) continue;
        _zinqcmSub sub = _zinqcmq_FindSub(cm, subject, true);
        if (sub == nullptr) continue;
        zinq_u32 n = 0;
        (void)zinqMsg_GetNumFields(entry, &n);
        for (zinq_u32 j = 0; j < n; ++j) {
            zinqMsgField g;
            if (zinqMsg_GetFieldByIndex(entry, &g, j) != ZINQ_OK) break;
            if (g.type != ZINQMSG_MSG || g.name == nullptr || strcmp(g.name, "cmnam") != 0) continue;
            zinqMsg p = g.data.msg;
            zinq_u64 seqno = 0, begin = 0, confirmed = 0;
            const char *name = nullptr, *cmret = nullptr;
            zinq_u32 crt = 0, inc = 0;
            // An entry lacking a required field, or with too long a name, is skipped and the rest
            // of the message still used.
            if (_zinqcm_ReadSeqno(p, "seqno", &seqno) != ZINQ_OK ||
                _zinqcm_ReadSeqno(p, "seqno_begin", &begin) != ZINQ_OK ||
                _zinqcm_ReadSeqno(p, "seqno_last_confirmed", &confirmed) != ZINQ_OK ||
                _zinqcm_ReadString(p, "cmnam", &name) != ZINQ_OK ||
                strlen(name) >= ZINQCM_NAME_LIMIT)
                continue;
            (void)_zinqcm_ReadU32(p, "crt", &crt);
            (void)_zinqcm_ReadU32(p, "inc", &inc);
            (void)_zinqcm_ReadString(p, "cmret", &cmret);
            _zinqcmPub pub = _zinqcmSub_FindPublisher(sub, name);
            const bool fresh = pub == nullptr;
            // Added with empty positions, which the assignments below fill from the message.
            if (fresh && (pub = _zinqcmSub_AddPublisher(sub, name, nullptr, 0, 0, ZINQ_TRUE)) == nullptr)
                continue;
            // The registration is announced when the publisher's first number becomes known here,
            // so before beginSeqno is overwritten; later states with the same publisher do not
            // repeat it.
            if ((fresh || pub->beginSeqno == 0) && begin != 0) {
                char text[ZINQCM_SUBJECT_TEXT];
                _zinqcm_GenRegAdv0(cm, _zinqcmSub_SubjectText(sub, text), "CERTIFIED", "INFO", name,
                                   begin, ZINQ_TRUE);
            }
            // The scheduler's figures replace the local ones outright, without comparing which is
            // further on.
            pub->seqno = seqno;
            pub->beginSeqno = begin;
            pub->ackSeqno = confirmed;
            pub->creation = crt;
            pub->incarnation = inc;
            if (cmret != nullptr) _zinqcmq_LearnPeer(cm, name, cmret);
        }
    }
    _zinqObjectId_Unlock(cm);
}

// ---- Public operations -------------------------------------------------------------------------

extern "C" zinq_status zinqcmTransport_SetCompleteTime(zinqcmTransport cmTransport,
                                                       zinq_f64 completeTime) noexcept
{
    ZINQ_TRACE(TRACE_DQ, "zinqcmTransport_SetCompleteTime(%u, %f)", cmTransport, completeTime);
    // Written as a negation so that NaN, for which every comparison is false, is refused along
    // with negative values.
    if (!(completeTime >= 0)) return ZINQ_INVALID_ARG;
    return withScheduler(cmTransport, [completeTime](_zinqcmqScheduler sched) {
        sched->completeTime = completeTime;
        return ZINQ_OK;
    });
}

extern "C" zinq_status zinqcmTransport_GetCompleteTime(zinqcmTransport cmTransport,
                                                       zinq_f64 *completeTime) noexcept
{
    ZINQ_TRACE(TRACE_DQ, "zinqcmTransport_GetCompleteTime(%u, %p)", cmTransport,
               static_cast<void *>(completeTime));
    if (completeTime == nullptr) return ZINQ_INVALID_ARG;
    return withScheduler(cmTransport, [completeTime](_zinqcmqScheduler sched) {
        *completeTime = sched->completeTime;
        return ZINQ_OK;
    });
}

// limitType 0 limits the number of waiting messages, 1 their bytes. Either can be set once and
// before the limits are settled.
extern "C" zinq_status zinqcmTransport_SetTaskBacklogLimit(zinqcmTransport cmTransport,
                                                           zinq_u32 limitType,
                                                           zinq_u32 limitValue) noexcept
{
    ZINQ_TRACE(TRACE_DQ, "zinqcmTransport_SetTaskBacklogLimit(%u, %u, %u)", cmTransport,
               limitType, limitValue);
    if (limitType > 1) return ZINQ_INVALID_ARG;
    return withScheduler(cmTransport, [limitType, limitValue](_zinqcmqScheduler sched) {
        bool &set = limitType == 0 ? sched->msgLimitSet : sched->byteLimitSet;
        if (sched->limitsSet || set) return ZINQ_NOT_PERMITTED;
        // Marked even for a value of 0, which refuses nothing but still uses up the one chance to
        // set this limit.
        set = true;
        (limitType == 0 ? sched->waitMaxMessages : sched->waitMaxBytes) = limitValue;
        return ZINQ_OK;
    });
}

// Counts what is in the wait queue at this moment, messages taken back from lost workers included;
// those already with a worker are not part of it.
extern "C" zinq_status zinqcmTransport_GetUnassignedMessageCount(zinqcmTransport cmTransport,
                                                                 zinq_u32 *msgCount) noexcept
{
    ZINQ_TRACE(TRACE_DQ, "zinqcmTransport_GetUnassignedMessageCount(%u, %p)", cmTransport,
               static_cast<void *>(msgCount));
    if (msgCount == nullptr) return ZINQ_INVALID_ARG;
    return withScheduler(cmTransport, [msgCount](_zinqcmqScheduler sched) {
        *msgCount = sched->waitCount;
        return ZINQ_OK;
    });
}
