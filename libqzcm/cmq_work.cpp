// The distributed queue's worker part: the status a worker announces (its slots, weight and the
// subjects of its certified listeners), the tasks the active scheduler gives it on its inbox,
// their acceptance, delivery to the application's listener on the listener's own queue, and
// their completion or rejection.
//
// Everything runs on the certified transport's private queue under its lock, except the
// application's callback, which runs on the listener's queue with the lock released.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/msg/trace.h"
#include "libqz/subject/subject.h"
#include "libqzcm/cmlsndeliver.h"
#include "libqzcm/cmproto.h"
#include "libqzcm/cmq.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

// Turns a task that arrives on the worker's inbox into a callback in the application and reports
// the outcome to the schedulers. assignCB matches the task to a listener, answers with
// TASK_ACCEPTED or TASK_REJECTED, takes a slot and forwards the message over the process
// transport; _zinqcmqWorker_CertifiedDeliveryCB then runs the listener's callback. Completion
// follows right after that callback or later through _zinqcmq_Complete, and gives the slot back.
// The slot count, callback_count and the pendingConfirmations lists tie these steps together and
// change under the transport's lock. Status messages go out separately, when listeners or settings
// change, on a scheduler's query, and after a quiet spell.
struct __zinqcmqWorker {
    _zinqcmqTransport cmq;
    char inbox[ZINQCM_SUBJECT_BUFFER]; // the schedulers know the worker by it
    zinqEvent inboxId;                 // task assignments
    zinq_u32 maxTasks, tasks, weight;  // slots, free slots as the worker counts them, rank
    zinqMsg statusMsg;                 // kept and reused
    zinqMsg subsMsg;                   // one U8 per certified listener's subject
    bool lonely;                       // no task since the last lonely check
    zinqEvent lonelyId, statusQueryId;
};
typedef __zinqcmqWorker *_zinqcmqWorker;

namespace {

// A task delivered to a listener that confirms explicitly, until it is completed or rejected.
struct AssignmentRec {
    _zinqcmTransport cm;
    // Subject and publisher are stored as text rather than as pointers, so that a rejection can
    // still be built from the record alone while the listener is being destroyed.
    char subject[ZINQCM_SUBJECT_TEXT];
    char publisher[ZINQCM_NAME_LIMIT];
    zinq_u64 seqno;
    zinq_u32 dqsn;
};

// Gives null both when the transport has no queue part and when that part has no worker, so one
// test by the caller covers both cases.
_zinqcmqWorker workerOf(_zinqcmTransport cm)
{
    auto cmq = static_cast<_zinqcmqTransport>(cm->cmq);
    return cmq != nullptr ? cmq->workId : nullptr;
}

// Fills the status: the scheduler itself counts as one slot of weight 0.
zinq_status fillStatus(_zinqcmqWorker work)
{
    zinq_u32 max = work->maxTasks, weight = work->weight, tasks = work->tasks;
    // With maxTasks 4 and 3 slots free, a scheduler reports max 1, weight 0, tasks 0; its one slot
    // counts as free only when all 4 are. With maxTasks 0 this branch is skipped, so max goes out
    // as 0 instead of being raised to 1.
    if (_zinqcmq_IsScheduler(work->cmq) && work->maxTasks != 0) {
        max = 1;
        weight = 0;
        tasks = work->tasks == work->maxTasks ? 1 : 0;
    }
    zinq_status s = zinqMsg_UpdateU32Ex(work->statusMsg, "max", max, 0);
    if (s == ZINQ_OK) s = zinqMsg_UpdateU32Ex(work->statusMsg, "weight", weight, 0);
    if (s == ZINQ_OK) s = zinqMsg_UpdateMsgEx(work->statusMsg, "cmsubs", work->subsMsg, 0);
    if (s == ZINQ_OK) s = zinqMsg_UpdateU32Ex(work->statusMsg, "tasks", tasks, 0);
    return s;
}

zinq_status sendStatus(_zinqcmqWorker work, const char *subject)
{
    // The kept message is addressed anew on each send, because the same object serves both the
    // WORKER_STATUS broadcast and the direct answer to one scheduler's query.
    if (work->statusMsg == nullptr) return ZINQ_INVALID_ARG;
    ZINQ_TRACE(TRACE_DQ, "Worker %p sending status", static_cast<void *>(work));
    zinq_status s = zinqMsg_SetSendSubject(work->statusMsg, subject);
    if (s == ZINQ_OK) s = zinqMsg_SetReplySubject(work->statusMsg, work->inbox);
    if (s == ZINQ_OK) s = fillStatus(work);
    if (s == ZINQ_OK) s = zinqTransport_Send(work->cmq->cm->transport, work->statusMsg);
    return s;
}

// A task message: "dqsn" and the subject, publisher and number as the worker's listener sees
// them. The publisher name from the wire is kept only when it is a certified name.
struct Task {
    char sub[ZINQCM_SUBJECT_TEXT] = "";
    char pub[ZINQCM_NAME_LIMIT] = "";
    zinq_u64 seq = 0, seqh = 0;
    zinq_u32 dqsn = 0, crt = 0;
    bool hasPub() const { return pub[0] != '\0'; }
};

Task readTask(zinqMsg msg)
{
    Task t;
    char sub[ZINQCM_SUBJECT_TEXT];
    // An inbox name is no subject a listener could be matched by, so it is passed over and
    // "cmssub" is tried below. The character after the prefix is tested too: "_INBOX" and
    // "_INBOX.X1" are refused, while "_INBOXES.A" is taken as an ordinary subject.
    if (_zinqcm_ReadSubject(msg, "sub", sub, sizeof sub) == ZINQ_OK &&
        !(strncmp(sub, "_INBOX", 6) == 0 && (sub[6] == '.' || sub[6] == '\0')))
        memcpy(t.sub, sub, sizeof t.sub);
    if (t.sub[0] == '\0' && _zinqcm_ReadSubject(msg, "cmssub", sub, sizeof sub) == ZINQ_OK)
        memcpy(t.sub, sub, sizeof t.sub);
    const char *name = nullptr;
    // A name that would not fit with its terminator is dropped rather than cut, which leaves
    // hasPub() false.
    if (_zinqcm_ReadString(msg, "cmnam", &name) == ZINQ_OK && name != nullptr &&
        strlen(name) < sizeof t.pub)
        memcpy(t.pub, name, strlen(name) + 1);
    // A number that is absent or unreadable becomes 0, and 0 means "not given" in the code that
    // follows: seq 0 makes the task uncertified, and a seqh or crt of 0 is not sent back.
    if (_zinqcm_ReadSeqno(msg, "seql", &t.seq) != ZINQ_OK) t.seq = 0;
    if (_zinqcm_ReadSeqno(msg, "seqh", &t.seqh) != ZINQ_OK) t.seqh = 0;
    if (_zinqcm_ReadU32(msg, "dqsn", &t.dqsn) != ZINQ_OK) t.dqsn = 0;
    if (_zinqcm_ReadU32(msg, "crt", &t.crt) != ZINQ_OK) t.crt = 0;
    return t;
}

// TASK_ACCEPTED, TASK_COMPLETED or TASK_REJECTED with the task's fields.
void sendTaskMessage(_zinqcmqWorker work, const char *kind, const Task &t, bool withSeqh,
                     bool withCrt, bool withSubs)
{
    char subject[ZINQCM_SUBJECT_BUFFER];
    zinqMsg msg = nullptr;
    // If either step fails nothing is sent and the caller is not told. The subject is built first,
    // so a failure there leaves no message to destroy.
    if (!_zinqcmq_Subject(work->cmq, kind, subject) || zinqMsg_Create(&msg) != ZINQ_OK) return;
    bool ok = zinqMsg_SetSendSubject(msg, subject) == ZINQ_OK &&
              zinqMsg_SetReplySubject(msg, work->inbox) == ZINQ_OK &&
              zinqMsg_AddU32Ex(msg, "dqsn", t.dqsn, 0) == ZINQ_OK;
    if (ok && withSeqh && t.seqh != 0) ok = zinqMsg_AddU64Ex(msg, "seqh", t.seqh, 0) == ZINQ_OK;
    if (ok && t.sub[0] != '\0') ok = zinqMsg_AddStringAsSubjectEx(msg, "cmssub", t.sub, 0) == ZINQ_OK;
    // Publisher and sequence number go out as a pair or not at all, since one without the other
    // does not identify a certified message.
    if (ok && t.hasPub() && t.seq != 0)
        ok = zinqMsg_AddStringEx(msg, "cmnam", t.pub, 0) == ZINQ_OK &&
             _zinqcm_AddSeqno(msg, "seql", t.seq) == ZINQ_OK;
    if (ok && withCrt && t.crt != 0) ok = zinqMsg_AddU32Ex(msg, "crt", t.crt, 0) == ZINQ_OK;
    if (ok && withSubs) ok = zinqMsg_AddMsgEx(msg, "cmsubs", work->subsMsg, 0) == ZINQ_OK;
    if (ok) (void)zinqTransport_Send(work->cmq->cm->transport, msg);
    zinqMsg_Destroy(msg);
}

// Carries "cmsubs" along, so the scheduler that gets the rejection also sees which subjects this
// worker has listeners for.
void reject(_zinqcmqWorker work, const Task &t)
{
    ZINQ_TRACE(TRACE_DQ, "Sending reject for message dqsn=%d", static_cast<int>(t.dqsn));
    sendTaskMessage(work, "TASK_REJECTED", t, false, false, true);
}

void complete(_zinqcmqWorker work, const Task &t)
{
    // The cap keeps the free count from growing past the maximum: at 4 of 4 nothing is added.
    // TASK_COMPLETED is sent in either case.
    if (work->tasks < work->maxTasks) {
        ++work->tasks;
        ZINQ_TRACE(TRACE_DQ, "Worker task capacity increased to %d", static_cast<int>(work->tasks));
    }
    ZINQ_TRACE(TRACE_DQ, "Sending complete for message dqsn=%d", static_cast<int>(t.dqsn));
    sendTaskMessage(work, "TASK_COMPLETED", t, false, true, false);
}

// Returns with the transport locked when the result is not null, and the caller must then unlock
// it on every path; on null the lock has already been dropped. The closure is the transport and
// not the worker, so the worker is looked up afresh under the lock.
_zinqcmqWorker lockWorker(void *closure)
{
    auto cm = static_cast<_zinqcmTransport>(closure);
    _zinqObjectId_Lock(cm);
    _zinqcmqWorker work = zinqcmq::usable(cm) ? workerOf(cm) : nullptr;
    if (work == nullptr) _zinqObjectId_Unlock(cm);
    return work;
}

// A task from the active scheduler.
void assignCB(zinqEvent, zinqMsg msg, void *closure)
{
    _zinqcmqWorker work = lockWorker(closure);
    if (work == nullptr) return;
    _zinqcmTransport cm = work->cmq->cm;
    if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) {
        _zinqObjectId_Unlock(cm);
        return;
    }
    const Task t = readTask(msg);
    if (t.sub[0] == '\0') {
        complete(work, t);
        _zinqObjectId_Unlock(cm);
        return;
    }
    // An uncertified task may lack a known publisher and still be delivered, so the publisher only
    // has to be found when both name and number are present.
    const bool certified = t.hasPub() && t.seq != 0;
    _zinqcmSub sub = _zinqcmq_FindSub(cm, t.sub, t.seq != 0);
    _zinqcmPub pub = sub != nullptr && t.hasPub() ? _zinqcmSub_FindPublisher(sub, t.pub) : nullptr;
    // A listener found by subject can be a child of another one. The parent holds the loop inbox
    // and, at delivery, the callback and the settings, so it stands in for the child from here on.
    _zinqcmSub owner = sub != nullptr && sub->parent != nullptr ? sub->parent : sub;
    // Rejection comes before a slot is taken or a callback counted, so there is nothing to undo on
    // this path.
    if (sub == nullptr || owner->loop_inbox == nullptr || (certified && pub == nullptr)) {
        reject(work, t);
        _zinqObjectId_Unlock(cm);
        return;
    }
    const char *cmret = nullptr;
    if (t.hasPub() && _zinqcm_ReadString(msg, "cmret", &cmret) == ZINQ_OK && cmret != nullptr)
        _zinqcmq_LearnPeer(cm, t.pub, cmret);
    ZINQ_TRACE(TRACE_DQ, "Sending accept for message dqsn=%d", static_cast<int>(t.dqsn));
    sendTaskMessage(work, "TASK_ACCEPTED", t, true, false, false);
    // Clears the mark that checkLonelyCB sets, which puts off the next unprompted status.
    work->lonely = false;
    // A task assigned when no slot is free is still delivered; the test keeps the unsigned count
    // at 0 instead of letting it wrap to 4294967295.
    if (work->tasks != 0) {
        --work->tasks;
        ZINQ_TRACE(TRACE_DQ, "Worker task capacity reduced to %d", static_cast<int>(work->tasks));
    }
    // Counted while the lock is still held, so the pending delivery is already visible to whoever
    // locks the transport next. The delivery callback takes it off again.
    ++cm->callback_count;
    // Copied because the listener, and its loop_inbox with it, may go away once the lock is
    // released.
    char loop[ZINQCM_SUBJECT_BUFFER];
    _zinq_snprintf(loop, sizeof loop, "%s", owner->loop_inbox);
    _zinqObjectId_Unlock(cm);
    ZINQ_TRACE(TRACE_DQ, "Sending message on process transport dqsn=%d", static_cast<int>(t.dqsn));
    // The fields were read in envelope form, so the message is turned back to data form before it
    // is readdressed to the loop inbox and sent within the process.
    if (_zinqMsg_ConvertEnvelopeToData(msg) == ZINQ_OK && zinqMsg_SetSendSubject(msg, loop) == ZINQ_OK) {
        _zinqMsg_ClearEnvelopeCheck(msg);
        if (zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, msg) == ZINQ_OK) return;
    }
    // Not on its way: the callback it counted will not run.
    _zinqObjectId_Lock(cm);
    if (cm->callback_count > 0) --cm->callback_count;
    _zinqObjectId_Unlock(cm);
}

void statusQueryCB(zinqEvent, zinqMsg msg, void *closure)
{
    const char *reply = nullptr;
    if (!_zinqcmq_LiteralSendSubject(msg) || zinqMsg_GetReplySubject(msg, &reply) != ZINQ_OK ||
        reply == nullptr || reply[0] == '\0')
        return;
    _zinqcmqWorker work = lockWorker(closure);
    if (work == nullptr) return;
    zinq_u32 fields = 0;
    (void)zinqMsg_GetNumFields(work->statusMsg, &fields);
    char target[ZINQCM_SUBJECT_BUFFER];
    // Creation puts only "max" and "weight" into the status; the first send adds "cmsubs" and
    // "tasks", making four fields. More than two therefore means a status has been filled before,
    // and until then queries go unanswered. A reply subject too long for the buffer is ignored as
    // well.
    if (fields > 2 && strlen(reply) < sizeof target) {
        memcpy(target, reply, strlen(reply) + 1);
        (void)sendStatus(work, target);
    }
    _zinqObjectId_Unlock(work->cmq->cm);
}

void checkLonelyCB(zinqEvent, zinqMsg, void *closure)
{
    _zinqcmqWorker work = lockWorker(closure);
    if (work == nullptr) {
        ZINQ_TRACE(TRACE_DQ, "Check lonely callback failed");
        return;
    }
    ZINQ_TRACE(TRACE_DQ, "Worker %p check lonely callback (lonely=%u)", static_cast<void *>(work),
               static_cast<unsigned>(work->lonely));
    // Works as a two-step timer. After a task the first tick only sets the mark, and the next one
    // announces if no task has come in between, so the silence before a status lasts between one
    // and two intervals. While no task comes, each further tick announces again.
    if (work->lonely) (void)_zinqcmqWorker_AnnounceStatus(work->cmq);
    else work->lonely = true;
    _zinqObjectId_Unlock(work->cmq->cm);
}

// Removes the matching record and hands it to the caller, who must free it. Null means there is no
// list or no record with both numbers.
AssignmentRec *takeAssignment(_zinqcmSub sub, zinq_u64 seqno, zinq_u32 dqsn)
{
    _zinqDpa pending = sub->pendingConfirmations;
    for (zinq_u32 i = 0; pending != nullptr && i < pending->nU; ++i) {
        auto a = static_cast<AssignmentRec *>(pending->a[i]);
        if (a->seqno == seqno && a->dqsn == dqsn) {
            ZINQ_TRACE(TRACE_DQ, "Removing seqno = %llu, dqsn = %u from cmsub->pendingConfirmations",
                       static_cast<unsigned long long>(seqno), dqsn);
            // The array changes here, so the loop must not go on after it; returning at once keeps
            // the index valid.
            _zinqDpa_Remove(pending, a);
            return a;
        }
    }
    return nullptr;
}

} // namespace

// The text belongs to the worker, so the pointer is good only until the worker is freed.
extern "C" const char *_zinqcmqWorker_Inbox(_zinqcmqWorker work) noexcept
{
    return work != nullptr ? work->inbox : "";
}

extern "C" zinq_status _zinqcmqWorker_Create(_zinqcmqTransport cmq, zinq_u32 weight,
                                             zinq_u32 tasks) noexcept
{
    auto work = static_cast<_zinqcmqWorker>(calloc(1, sizeof(__zinqcmqWorker)));
    if (work == nullptr) return ZINQ_NO_MEMORY;
    work->cmq = cmq;
    // Linked before the steps that can fail. The error returns below free nothing, so a partly
    // built worker stays reachable through cmq->workId for the caller to clean up.
    cmq->workId = work;
    work->maxTasks = work->tasks = tasks;
    work->weight = weight;
    _zinqcmTransport cm = cmq->cm;
    char subject[ZINQCM_SUBJECT_BUFFER];
    // The transport is passed as the closure of all the listeners and of the timer, as lockWorker
    // expects.
    if (zinqTransport_CreateInbox(cm->transport, work->inbox, sizeof work->inbox) != ZINQ_OK ||
        zinqEvent_CreateListener(&work->inboxId, cm->cmQueue, assignCB, cm->transport, work->inbox,
                                 cm) != ZINQ_OK ||
        !_zinqcmq_Subject(cmq, "SCHEDULER_QUERY", subject) ||
        zinqEvent_CreateListener(&work->statusQueryId, cm->cmQueue, statusQueryCB, cm->transport,
                                 subject, cm) != ZINQ_OK)
        return ZINQ_INIT_FAILURE;
    ZINQ_TRACE(TRACE_DQ, "Creating check lonely timer");
    if (zinqEvent_CreateTimer(&work->lonelyId, cm->cmQueue, checkLonelyCB,
                              zinqcmq::interval(cmq, ZINQCMQ_LONELY_INTERVAL), cm) != ZINQ_OK)
        return ZINQ_INIT_FAILURE;
    if (zinqMsg_Create(&work->statusMsg) != ZINQ_OK || zinqMsg_Create(&work->subsMsg) != ZINQ_OK)
        return ZINQ_NO_MEMORY;
    // Exactly two fields are added here, and statusQueryCB relies on that number to tell a fresh
    // status from one that has been filled. Adding a field means changing its test too.
    if (!_zinqcmq_Subject(cmq, "WORKER_STATUS", subject) ||
        zinqMsg_SetSendSubject(work->statusMsg, subject) != ZINQ_OK ||
        zinqMsg_SetReplySubject(work->statusMsg, work->inbox) != ZINQ_OK ||
        zinqMsg_AddU32Ex(work->statusMsg, "max", tasks, 0) != ZINQ_OK ||
        zinqMsg_AddU32Ex(work->statusMsg, "weight", weight, 0) != ZINQ_OK)
        return ZINQ_NO_MEMORY;
    return ZINQ_OK;
}

extern "C" void _zinqcmqWorker_Quiet(_zinqcmqWorker work) noexcept
{
    zinqcmq::destroyEvent(&work->inboxId);
    zinqcmq::destroyEvent(&work->statusQueryId);
    zinqcmq::destroyEvent(&work->lonelyId);
}

// An exit is a WORKER_STATUS message without "max", "tasks" or "cmsubs". It is built as a separate
// message because the kept one already carries such fields.
extern "C" zinq_status _zinqcmqWorker_SendExit(_zinqcmqTransport cmq, const char *exitInbox) noexcept
{
    _zinqcmqWorker work = cmq->workId;
    char subject[ZINQCM_SUBJECT_BUFFER];
    zinqMsg msg = nullptr;
    if (work == nullptr || !_zinqcmq_Subject(cmq, "WORKER_STATUS", subject)) return ZINQ_INVALID_ARG;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return ZINQ_NO_MEMORY;
    zinq_status s = zinqMsg_SetSendSubject(msg, subject);
    if (s == ZINQ_OK) s = zinqMsg_SetReplySubject(msg, work->inbox);
    if (s == ZINQ_OK && exitInbox != nullptr) {
        s = _zinqMsg_ConvertDataToEnvelope(msg);
        if (s == ZINQ_OK) s = zinqMsg_AddStringEx(msg, "FIELD_CM_RETURN_NAME", exitInbox, 0);
        // Converted back even when adding the name failed, so the message does not stay in
        // envelope form; the earlier error wins over the result of this step.
        const zinq_status back = _zinqMsg_ConvertEnvelopeToData(msg);
        if (s == ZINQ_OK) s = back;
        _zinqMsg_ClearEnvelopeCheck(msg);
    }
    if (s == ZINQ_OK) s = zinqTransport_Send(cmq->cm->transport, msg);
    zinqMsg_Destroy(msg);
    return s;
}

// Needs cmq->workId to still point to the worker, or the exit message is not sent. The exit goes
// out before the events are destroyed, and the memory stays until _zinqcmqWorker_Free.
extern "C" void _zinqcmqWorker_Destroy(_zinqcmqWorker work) noexcept
{
    (void)_zinqcmqWorker_SendExit(work->cmq, nullptr);
    _zinqcmqWorker_Quiet(work);
}

extern "C" void _zinqcmqWorker_Free(_zinqcmqWorker work) noexcept
{
    // Either message may be null when creation stopped early.
    if (work->statusMsg != nullptr) zinqMsg_Destroy(work->statusMsg);
    if (work->subsMsg != nullptr) zinqMsg_Destroy(work->subsMsg);
    free(work);
}

extern "C" zinq_status _zinqcmqWorker_AnnounceStatus(_zinqcmqTransport cmq) noexcept
{
    char subject[ZINQCM_SUBJECT_BUFFER];
    if (cmq->workId == nullptr || !_zinqcmq_Subject(cmq, "WORKER_STATUS", subject))
        return ZINQ_INVALID_ARG;
    return sendStatus(cmq->workId, subject);
}

// A change is marked in exactly one announcement. A new subject goes out as ZINQCMQ_SUB_ADD and is
// then stored as ZINQCMQ_SUB_ACTIVE for later ones; a removed subject goes out as
// ZINQCMQ_SUB_REMOVE and is then deleted from the list. Updating the mark before the announcement
// would lose the news. Child listeners are skipped, as only the parent's subject is listed.
extern "C" void _zinqcmq_SubChanged(_zinqcmTransport cm, _zinqcmSub sub) noexcept
{
    _zinqcmqWorker work = workerOf(cm);
    if (work == nullptr || sub->parent != nullptr) return;
    char text[ZINQCM_SUBJECT_TEXT];
    if (_zinqcmSub_SubjectText(sub, text)[0] == '\0') return;
    if (!sub->destroyed && !_zinqObjectId_IsInvalid(sub)) {
        (void)zinqMsg_UpdateU8Ex(work->subsMsg, text, ZINQCMQ_SUB_ADD, 0);
        (void)_zinqcmqWorker_AnnounceStatus(work->cmq);
        (void)zinqMsg_UpdateU8Ex(work->subsMsg, text, ZINQCMQ_SUB_ACTIVE, 0);
    } else {
        (void)zinqMsg_UpdateU8Ex(work->subsMsg, text, ZINQCMQ_SUB_REMOVE, 0);
        (void)_zinqcmqWorker_AnnounceStatus(work->cmq);
        (void)zinqMsg_RemoveFieldEx(work->subsMsg, text, 0);
    }
}

extern "C" zinq_status _zinqcmqWorker_CertifiedDeliveryCB(_zinqcmTransport cm, zinqMsg msg) noexcept
{
    if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) return ZINQ_INVALID_MSG;
    Task t;
    char sub[ZINQCM_SUBJECT_TEXT];
    // Only "cmssub" counts as the subject here, while readTask would prefer "sub", so just its
    // other fields are taken over. Without "cmssub" no listener is found and the call ends with
    // ZINQ_INVALID_EVENT.
    if (_zinqcm_ReadSubject(msg, "cmssub", sub, sizeof sub) == ZINQ_OK)
        memcpy(t.sub, sub, sizeof t.sub);
    const Task read = readTask(msg);
    memcpy(t.pub, read.pub, sizeof t.pub);
    t.seq = read.seq;
    t.dqsn = read.dqsn;
    t.crt = read.crt;
    const bool certified = t.hasPub() && t.seq != 0;
    ZINQ_TRACE(TRACE_DQ, "Worker callback for message dqsn=%d", static_cast<int>(t.dqsn));
    // Held across the callback, during which the lock is released and the application may destroy
    // the transport.
    _zinqObjectId_Retain(cm);
    _zinqObjectId_Lock(cm);
    // Shared by the early exits below: it takes back the count made in assignCB and the reference
    // taken above. It must be the last use of cm on those paths.
    auto finish = [cm]() {
        if (cm->callback_count > 0) --cm->callback_count;
        _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
    };
    _zinqcmqWorker work = workerOf(cm);
    _zinqcmSub rec = t.sub[0] != '\0' ? _zinqcmq_FindSub(cm, t.sub, t.seq != 0) : nullptr;
    _zinqcmSub owner = rec != nullptr && rec->parent != nullptr ? rec->parent : rec;
    // An invalid transport is refused only while its destroyed field is 0. Once that is set, a
    // delivery under way still reaches the callback if worker and listener are there, and the test
    // after the callback decides about completion.
    if ((_zinqObjectId_IsInvalid(cm) && cm->destroyed == 0) || work == nullptr) {
        ZINQ_TRACE(TRACE_DQ, "CM transport invalid dqsn=%d", static_cast<int>(t.dqsn));
        finish();
        return ZINQ_INVALID_TRANSPORT;
    }
    if (owner == nullptr || owner->destroyed || _zinqObjectId_IsInvalid(owner)) {
        ZINQ_TRACE(TRACE_DQ, "CM subscriber invalid dqsn=%d", static_cast<int>(t.dqsn));
        finish();
        return ZINQ_INVALID_EVENT;
    }
    _zinqcmPub pub = certified ? _zinqcmSub_FindPublisher(rec, t.pub) : nullptr;
    // The creation number tells a publisher from a later one of the same name: a task with crt 5
    // is refused when the publisher found has creation 7. With crt 0 there is nothing to compare,
    // so the name is enough.
    if (certified && (pub == nullptr || pub->isDestroyed || (t.crt != 0 && pub->creation != t.crt))) {
        ZINQ_TRACE(TRACE_DQ, "CM publisher not found dqsn=%d", static_cast<int>(t.dqsn));
        finish();
        return ZINQ_NOT_FOUND;
    }
    // Publisher and listener are retained because both are used again after the callback, which
    // may have destroyed either of them.
    if (pub != nullptr) _zinqcmPub_Retain(pub);
    _zinqObjectId_Retain(owner);
    // Recorded before the callback runs, so that a confirmation made from inside it already finds
    // the record. If memory runs out the delivery goes on without one, as _zinqcmq_Complete can do
    // its work without it.
    if (!owner->autoAck && owner->pendingConfirmations != nullptr && t.hasPub()) {
        auto a = static_cast<AssignmentRec *>(calloc(1, sizeof(AssignmentRec)));
        if (a != nullptr) {
            a->cm = cm;
            memcpy(a->subject, t.sub, sizeof a->subject);
            memcpy(a->publisher, t.pub, sizeof a->publisher);
            a->seqno = t.seq;
            a->dqsn = t.dqsn;
            ZINQ_TRACE(TRACE_DQ, "Adding seqno = %llu, dqsn = %u to cmsubWithObj->pendingConfirmations",
                       static_cast<unsigned long long>(t.seq), t.dqsn);
            if (!_zinqDpa_Add(owner->pendingConfirmations, a)) free(a);
        }
    }
    // Read under the lock, so the callback and its argument belong together even if the listener
    // changes later.
    const zinqcmEvent id = _zinqObjectId_GetId(owner);
    zinqcmEventCallback callback = owner->callback;
    void *cbArg = owner->cbArg;
    // The application must run unlocked, or its own calls on this transport could block. Before
    // that the message gets back the listener's subject in place of the loop inbox it travelled
    // on.
    _zinqObjectId_Unlock(cm);
    (void)_zinqMsg_ConvertEnvelopeToData(msg);
    (void)zinqMsg_SetSendSubject(msg, t.sub);
    ZINQ_TRACE_MSG(TRACE_DQ, msg, "Before client callback for message dqsn=%d",
                   static_cast<int>(t.dqsn));
    if (callback != nullptr) callback(id, msg, cbArg);
    ZINQ_TRACE(TRACE_DQ, "After client callback for message dqsn=%d", static_cast<int>(t.dqsn));
    _zinqObjectId_Lock(cm);
    if (cm->callback_count > 0) --cm->callback_count;
    // Looked up again, since the worker found before the callback may be gone by now.
    work = workerOf(cm);
    // Comparing the id catches a listener that was invalidated during the callback although its
    // memory is still retained.
    const bool valid = zinqcmq::usable(cm) && !owner->destroyed &&
                       _zinqObjectId_GetId(owner) == id && work != nullptr;
    if (valid && (pub == nullptr || !pub->isDestroyed)) {
        // With autoAck the task is completed here, after an acknowledgement to the publisher if it
        // is certified. An uncertified task is also completed here when autoComplete is set.
        // Otherwise the slot stays taken until _zinqcmq_Complete is called.
        if ((!certified && owner->autoComplete) || owner->autoAck) {
            if (certified) _zinqcmPub_Ack(pub, t.seq, t.crt);
            complete(work, t);
        }
    }
    // The transport is released last, because the other two releases still depend on it and its
    // lock.
    if (pub != nullptr) _zinqcmPub_Release(pub);
    _zinqObjectId_ReleaseEx(owner, ZINQ_FALSE);
    _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
    return ZINQ_OK;
}

// Completion from outside the delivery callback. Both sub and pub may be null; what they would
// have supplied is then left out of the message.
extern "C" void _zinqcmq_Complete(_zinqcmTransport cm, _zinqcmSub sub, _zinqcmPub pub,
                                  zinq_u64 seqno, zinq_u32 creation, zinq_u32 dqsn) noexcept
{
    _zinqcmqWorker work = workerOf(cm);
    if (work == nullptr) return;
    Task t;
    t.seq = seqno;
    t.crt = creation;
    t.dqsn = dqsn;
    if (sub != nullptr) {
        _zinqcmSub_SubjectText(sub, t.sub);
        _zinqcmSub owner = sub->parent != nullptr ? sub->parent : sub;
        if (!owner->autoAck) {
            // The record is only a source for a missing subject. Not finding one does not stop the
            // completion.
            AssignmentRec *a = takeAssignment(owner, seqno, dqsn);
            if (a != nullptr) {
                if (t.sub[0] == '\0') memcpy(t.sub, a->subject, sizeof t.sub);
                free(a);
            }
        }
    }
    if (pub != nullptr && strlen(pub->name) < sizeof t.pub)
        memcpy(t.pub, pub->name, strlen(pub->name) + 1);
    complete(work, t);
}

// Rejects what the application has not confirmed, so those tasks do not stay open at the scheduler
// when the listener goes away. Without a worker the records are simply freed.
extern "C" void _zinqcmq_ClearPendingConfirmations(_zinqcmTransport cm, _zinqcmSub sub) noexcept
{
    _zinqcmqWorker work = workerOf(cm);
    if (sub->autoAck || sub->pendingConfirmations == nullptr) return;
    _zinqDpa pending = sub->pendingConfirmations;
    while (pending->nU != 0) {
        // Taken from the end by lowering the count, which needs no shifting and drops the record
        // from the list before it is freed.
        auto a = static_cast<AssignmentRec *>(pending->a[pending->nU - 1]);
        --pending->nU;
        ZINQ_TRACE(TRACE_DQ, "Rejecting seqno = %llu, dqsn = %u during CM subscription destruction",
                   static_cast<unsigned long long>(a->seqno), a->dqsn);
        if (work != nullptr) {
            Task t;
            memcpy(t.sub, a->subject, sizeof t.sub);
            memcpy(t.pub, a->publisher, sizeof t.pub);
            t.seq = a->seqno;
            t.dqsn = a->dqsn;
            reject(work, t);
        }
        free(a);
    }
}

// ---- Public operations -------------------------------------------------------------------------

namespace {

// Runs use only when the transport is a distributed queue with a worker, so the lambdas need no
// null test. The reference is held until use returns.
template <typename Use>
zinq_status withWorker(zinqcmTransport id, Use use)
{
    zinq::ObjectRef<__zinqcmTransport> cm;
    if (cm.get(id, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    if ((cm->flags & ZINQCM_FLAG_QUEUE) == 0 || workerOf(cm.get()) == nullptr)
        return ZINQ_INVALID_TRANSPORT;
    return use(workerOf(cm.get()));
}

} // namespace

extern "C" zinq_status zinqcmTransport_SetWorkerWeight(zinqcmTransport cmTransport,
                                                       zinq_u32 weight) noexcept
{
    ZINQ_TRACE(TRACE_DQ, "zinqcmTransport_SetWorkerWeight(%u, %u)", cmTransport, weight);
    return withWorker(cmTransport, [weight](_zinqcmqWorker work) {
        if (work->weight != weight) {
            work->weight = weight;
            // A scheduler with slots reports weight 0 whatever is set here, so a new weight would
            // not change its status. It is stored all the same and shows once the member is no
            // longer scheduler.
            if (!_zinqcmq_IsScheduler(work->cmq)) (void)_zinqcmqWorker_AnnounceStatus(work->cmq);
        }
        return ZINQ_OK;
    });
}

extern "C" zinq_status zinqcmTransport_GetWorkerWeight(zinqcmTransport cmTransport,
                                                       zinq_u32 *weight) noexcept
{
    ZINQ_TRACE(TRACE_DQ, "zinqcmTransport_GetWorkerWeight(%u, %p)", cmTransport,
               static_cast<void *>(weight));
    return withWorker(cmTransport, [weight](_zinqcmqWorker work) {
        // A null pointer is accepted and the call still succeeds, so it can serve to test whether
        // the transport has a worker.
        if (weight != nullptr) *weight = work->weight;
        return ZINQ_OK;
    });
}

extern "C" zinq_status zinqcmTransport_SetWorkerTasks(zinqcmTransport cmTransport,
                                                      zinq_u32 tasks) noexcept
{
    ZINQ_TRACE(TRACE_DQ, "zinqcmTransport_SetWorkerTasks(%u, %u)", cmTransport, tasks);
    return withWorker(cmTransport, [tasks](_zinqcmqWorker work) {
        ZINQ_TRACE(TRACE_DQ, "Changing Worker Capacity from %u to %u.", work->maxTasks, tasks);
        // Only the added slots become free; those in use stay in use. Going from 4 to 6 with 1
        // free gives 3 free, and the 3 running tasks remain counted.
        if (tasks > work->maxTasks) work->tasks += tasks - work->maxTasks;
        work->maxTasks = tasks;
        // A scheduler reports max 1 for any count but 0, so it announces only the change to 0,
        // which fillStatus passes on unaltered.
        if (!_zinqcmq_IsScheduler(work->cmq) || tasks == 0)
            (void)_zinqcmqWorker_AnnounceStatus(work->cmq);
        return ZINQ_OK;
    });
}

extern "C" zinq_status zinqcmTransport_GetWorkerTasks(zinqcmTransport cmTransport,
                                                      zinq_u32 *tasks) noexcept
{
    ZINQ_TRACE(TRACE_DQ, "zinqcmTransport_GetWorkerTasks(%u, %p)", cmTransport,
               static_cast<void *>(tasks));
    return withWorker(cmTransport, [tasks](_zinqcmqWorker work) {
        // Gives the configured maximum, not the slots free at the moment.
        if (tasks != nullptr) *tasks = work->maxTasks;
        return ZINQ_OK;
    });
}
