// The distributed queue member: creation over a certified transport, the hook slots, the
// election of the scheduler and the switch of roles, the group subjects, the leave, and the
// library's version.
#include "libqzcm/cmq.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/msg/trace.h"
#include "libqz/runtime/evmgr.h"
#include "libqz/subject/subject.h"
#include "libqzcm/cmlsndeliver.h"
#include "libqzcm/cmproto.h"
#include "zinq/open.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

extern "C" {
// The string spells out the major, minor and update numbers below, so a version change has to
// touch both; the build number is not part of it.
const char libzinqcmq_version[] = "8.4.5";
const int libzinqcmq_version_major = 8;
const int libzinqcmq_version_minor = 4;
const int libzinqcmq_version_update = 5;
const int libzinqcmq_version_build = 6;
}

namespace {

using CmRef = zinq::ObjectRef<__zinqcmTransport>;

// Puts a group listener for `kind` into an event slot, replacing the one that was there. The
// callback runs on the transport's own queue with the certified transport, not the member, as
// closure, which is what lockMember expects.
zinq_status listenOn(_zinqcmqTransport cmq, zinqEvent *event, const char *kind,
                     zinqEventCallback callback, zinqTransport transport)
{
    char subject[ZINQCM_SUBJECT_BUFFER];
    // The subject is formed before the old listener goes, so a queue name that makes it too long
    // leaves the slot as it was.
    if (!_zinqcmq_Subject(cmq, kind, subject)) return ZINQ_INVALID_SUBJECT;
    zinqcmq::destroyEvent(event);
    return zinqEvent_CreateListener(event, cmq->cm->cmQueue, callback, transport, subject,
                                    cmq->cm);
}

// Takes the transport's lock for a listener or timer of the member; NULL (unlocked) when the
// transport or its member is gone.
_zinqcmqTransport lockMember(void *closure)
{
    // On success the lock stays held, and each caller must unlock the transport on every path out.
    // The member is looked up through the transport under that lock, because _zinqcmq_Release
    // clears cm->cmq when the member is freed while callbacks may still be queued.
    auto cm = static_cast<_zinqcmTransport>(closure);
    _zinqObjectId_Lock(cm);
    if (!zinqcmq::usable(cm) || cm->cmq == nullptr) {
        _zinqObjectId_Unlock(cm);
        return nullptr;
    }
    return static_cast<_zinqcmqTransport>(cm->cmq);
}

// ---- Mirroring the scheduler's registration state ----------------------------------------

// REGISTERED: the scheduler's listener registered with a publisher; a standby member keeps the
// publisher record where the scheduler stands, so that it can resume there.
void certifiedAdvisoryCB(zinqEvent, zinqMsg msg, void *closure)
{
    if (!_zinqcmq_LiteralSendSubject(msg)) return;
    zinq_bool resuming = ZINQ_FALSE;
    zinqMsgField f;
    // "resuming" must be present as a boolean, or the whole message is dropped; "crt" and "inc"
    // below may be missing without rejecting it.
    if (zinqMsg_GetFieldEx(msg, "resuming", &f, 0) != ZINQ_OK || f.type != ZINQMSG_BOOL) return;
    resuming = f.data.boolean;
    zinq_u32 crt = 0, inc = 0;
    (void)_zinqcm_ReadU32(msg, "crt", &crt);
    (void)_zinqcm_ReadU32(msg, "inc", &inc);
    char subject[ZINQCM_SUBJECT_TEXT];
    const char *name = nullptr, *cmret = nullptr;
    zinq_u64 seql = 0;
    // Everything is read and checked before the lock is taken, so a malformed message from another
    // process ends here without touching the transport. `name` points into the message and is used
    // only while the callback runs.
    if (_zinqcm_ReadSubject(msg, "sub", subject, sizeof subject) != ZINQ_OK ||
        _zinqcm_ReadString(msg, "cmnam", &name) != ZINQ_OK || strlen(name) >= ZINQCM_NAME_LIMIT ||
        _zinqcm_ReadSeqno(msg, "seql", &seql) != ZINQ_OK)
        return;
    (void)_zinqcm_ReadString(msg, "cmret", &cmret);
    _zinqcmqTransport cmq = lockMember(closure);
    if (cmq == nullptr) return;
    _zinqcmTransport cm = cmq->cm;
    // With a sequence number the publisher is recorded at the literal subject, so a wildcard
    // listener gets a child record for it; with 0 the covering listener's own record is used.
    _zinqcmSub sub = _zinqcmq_FindSub(cm, subject, seql != 0);
    // The scheduler's own records are the original of this state, so a REGISTERED message must not
    // overwrite them; only a standby member mirrors it.
    if (sub != nullptr && !_zinqcmq_IsScheduler(cmq)) {
        _zinqcmPub pub = _zinqcmSub_FindPublisher(sub, name);
        if (pub == nullptr) pub = _zinqcmSub_AddPublisher(sub, name, cmret, crt, inc, ZINQ_TRUE);
        if (pub != nullptr) {
            if (cmret != nullptr) _zinqcmq_LearnPeer(cm, name, cmret);
            pub->state = cpsInSync;
            // "seql" is the next number expected. registeredHook sends ackSeqno + 1, and this
            // undoes it: an ackSeqno of 100 travels as 101, and here beginSeqno becomes 101 while
            // seqno and ackSeqno become 100.
            pub->beginSeqno = seql;
            pub->seqno = pub->ackSeqno = seql - 1;
            pub->creation = crt;
            pub->incarnation = inc;
            // A resumed registration is no news to the application, so the CERTIFIED advisory is
            // raised just for a new one.
            if (!resuming) {
                char text[ZINQCM_SUBJECT_TEXT];
                _zinqcm_GenRegAdv0(cm, _zinqcmSub_SubjectText(sub, text), "CERTIFIED", "INFO",
                                   name, seql, ZINQ_FALSE);
            }
        }
    }
    _zinqObjectId_Unlock(cm);
}

// NOT_REGISTERED: the scheduler lost a publisher (inactivity, "timeout" 1) or was refused.
void notCertifiedAdvisoryCB(zinqEvent, zinqMsg msg, void *closure)
{
    if (!_zinqcmq_LiteralSendSubject(msg)) return;
    const char *subjectText = nullptr, *sender = nullptr;
    if (_zinqcm_ReadString(msg, "subject", &subjectText) != ZINQ_OK ||
        _zinqcm_ReadString(msg, "sender", &sender) != ZINQ_OK)
        return;
    // The text comes from another process: one that is no valid subject, or that has wildcards, is
    // refused before it is used for a lookup.
    zinq_u8 wire[ZINQCM_SUBJECT_BUFFER];
    if (_zinqSubject_InitFromString(wire, sizeof wire, subjectText) < 0 ||
        _zinqSubject_HasWildCards(wire))
        return;
    // pubTimeoutHook sends "timeout" 1 for an inactive publisher, which removes the record
    // quietly; with 0 the NOT_CERTIFIED advisory below is raised as well.
    zinq_u32 timeout = 0;
    (void)_zinqcm_ReadU32(msg, "timeout", &timeout);
    _zinqcmqTransport cmq = lockMember(closure);
    if (cmq == nullptr) return;
    _zinqcmTransport cm = cmq->cm;
    // On the scheduler `sub` stays NULL, and through it `pub`, so the message changes nothing
    // there.
    _zinqcmSub sub = _zinqcmq_IsScheduler(cmq) ? nullptr : _zinqcmq_FindSub(cm, subjectText, false);
    _zinqcmPub pub = sub != nullptr ? _zinqcmSub_FindPublisher(sub, sender) : nullptr;
    if (pub != nullptr && pub->peer != nullptr) {
        // The advisory after this takes its names from the message, not from `pub`, which must not
        // be used once it is destroyed.
        _zinqcmPub_Destroy(pub);
        if (timeout == 0) _zinqcm_GenRegAdv1(cm, subjectText, "NOT_CERTIFIED", "WARN", sender,
                                             "sender");
    }
    _zinqObjectId_Unlock(cm);
}

// Repeats the scheduler's NO_RESPONSE as a local advisory on a standby member. It changes no
// listener or publisher record; the scheduler skips it, since its certified layer has raised the
// advisory already.
void noResponseAdvisoryCB(zinqEvent, zinqMsg msg, void *closure)
{
    if (!_zinqcmq_LiteralSendSubject(msg)) return;
    const char *subjectText = nullptr, *sender = nullptr;
    if (_zinqcm_ReadString(msg, "subject", &subjectText) != ZINQ_OK ||
        _zinqcm_ReadString(msg, "sender", &sender) != ZINQ_OK)
        return;
    _zinqcmqTransport cmq = lockMember(closure);
    if (cmq == nullptr) return;
    if (!_zinqcmq_IsScheduler(cmq))
        _zinqcm_GenRegAdv1(cmq->cm, subjectText, "NO_RESPONSE", "WARN", sender, "sender");
    _zinqObjectId_Unlock(cmq->cm);
}

// The active scheduler forwards the certified layer's registration advisories to the standby
// members, unchanged but for the subject.
void forward(void *closure, zinqMsg msg, const char *kind)
{
    // Serves forwardNotCertified and forwardNoResponse. The group subject is set on a copy, so the
    // received advisory stays as it is for others, and the copy is destroyed whether or not the
    // send succeeds.
    _zinqcmqTransport cmq = lockMember(closure);
    if (cmq == nullptr) return;
    char subject[ZINQCM_SUBJECT_BUFFER];
    zinqMsg copy = nullptr;
    // The role is tested under the lock, so an advisory still queued when the member steps down is
    // not sent on by a standby member.
    if (_zinqcmq_IsScheduler(cmq) && _zinqcmq_Subject(cmq, kind, subject) &&
        zinqMsg_CreateCopy(msg, &copy) == ZINQ_OK) {
        if (zinqMsg_SetSendSubject(copy, subject) == ZINQ_OK)
            (void)zinqTransport_Send(cmq->cm->transport, copy);
        zinqMsg_Destroy(copy);
    }
    _zinqObjectId_Unlock(cmq->cm);
}

// Passes on the certified layer's NOT_CERTIFIED advisory under the group's NOT_REGISTERED subject,
// where the standby members' notCertifiedAdvisoryCB receives it.
void forwardNotCertified(zinqEvent, zinqMsg msg, void *closure)
{
    forward(closure, msg, "NOT_REGISTERED");
}

// Passes on the certified layer's NO_RESPONSE advisory to the standby members'
// noResponseAdvisoryCB.
void forwardNoResponse(zinqEvent, zinqMsg msg, void *closure)
{
    forward(closure, msg, "NO_RESPONSE");
}

// A new member announced itself: the active scheduler tells it where the publishers stand.
void announceCB(zinqEvent, zinqMsg msg, void *closure);

// Sets up the three listeners of a standby member. notCertifiedId and noResponseId are the same
// slots in which becomeScheduler keeps its forwarding listeners, so the two roles exclude each
// other.
zinq_status listenGroup(_zinqcmqTransport cmq)
{
    listenOn(cmq, &cmq->certifiedId, "REGISTERED", certifiedAdvisoryCB, cmq->cm->transport);
    listenOn(cmq, &cmq->notCertifiedId, "NOT_REGISTERED", notCertifiedAdvisoryCB,
             cmq->cm->transport);
    listenOn(cmq, &cmq->noResponseId, "NO_RESPONSE", noResponseAdvisoryCB, cmq->cm->transport);
    return ZINQ_OK;
}

// Removes the listeners of either role, since both use these slots. It must run before a change of
// role: becomeScheduler creates its listeners straight into the slots without looking for an old
// one. The deactivation and hand-over listeners have their own lifetimes and are left alone.
void destroyGroupListeners(_zinqcmqTransport cmq)
{
    zinqcmq::destroyEvent(&cmq->certifiedId);
    zinqcmq::destroyEvent(&cmq->notCertifiedId);
    zinqcmq::destroyEvent(&cmq->noResponseId);
    zinqcmq::destroyEvent(&cmq->announceId);
    zinqcmq::destroyEvent(&cmq->statusId);
}

// Raises QUEUE.SCHEDULER.ACTIVE or INACTIVE inside this process, with the queue name as last part
// and as field "name". The message is destroyed here if the field cannot be added; otherwise
// _zinqcm_DistributeAdvisory takes it.
void raiseRoleAdvisory(_zinqcmqTransport cmq, bool active)
{
    zinqMsg adv = nullptr;
    if (_zinqcm_NewAdvisory("INFO", "QUEUE.SCHEDULER", active ? "ACTIVE" : "INACTIVE",
                            cmq->cm->cmName, &adv) != ZINQ_OK)
        return;
    if (zinqMsg_AddStringEx(adv, "name", cmq->cm->cmName, 0) != ZINQ_OK) {
        zinqMsg_Destroy(adv);
        return;
    }
    (void)_zinqcm_DistributeAdvisory(cmq->cm, adv);
}

// Every listener record with an application behind it, in table order.
template <typename Visit>
void forEachSub(_zinqcmTransport cm, Visit visit)
{
    _zinqDpa all = _zinqSublist_All(cm->activeSubList);
    if (all == nullptr) return;
    // The array belongs to the tree: copy it, since a visit may change the tree.
    _zinqDpa copy = _zinqDpa_Copy(all);
    // Without memory for the copy no record is visited at all, rather than walking an array that
    // may change underneath.
    if (copy == nullptr) return;
    for (zinq_u32 i = 0; i < copy->nU; ++i) visit(static_cast<_zinqcmSub>(copy->a[i]));
    _zinqDpa_Destroy(copy);
}

void keepWaiting(_zinqcmqTransport cmq);
void awaitRequest(_zinqcmqTransport cmq, zinq_f64 seconds);
void redirectRequestCB(zinqEvent, zinqMsg msg, void *closure);
void stepDownHandOver(_zinqcmqTransport cmq, zinq_f64 seconds, bool always);
void dropRedirectMessages(_zinqcmqTransport cmq, const char *why);
zinq_status requestRedirectData(_zinqcmqTransport cmq);

// Takes the scheduler's role with the transport locked and the group listeners already destroyed
// by _zinqcmq_FTActionCB. In order: set the flag, tell the group, start forwarding, ask the former
// scheduler for its waiting messages, then open the listeners and register with the known
// publishers.
void becomeScheduler(_zinqcmqTransport cmq)
{
    _zinqcmTransport cm = cmq->cm;
    // The flag comes first because _zinqcmq_IsScheduler reads it, and the steps and callbacks that
    // follow behave by role.
    cm->flags |= ZINQCM_FLAG_SCHEDULER;
    _zinqcmTransport_RestartPublisherInactivityTimer(cm);
    (void)_zinqcmqWorker_AnnounceStatus(cmq);
    (void)_zinqcm_Announce(cm, pmtAnnounce);
    zinqEvent_CreateListener(&cmq->notCertifiedId, cm->cmQueue, forwardNotCertified, cm->transport,
                             "_QZ.WARN.QZCM.REGISTRATION.NOT_CERTIFIED.>", cm);
    zinqEvent_CreateListener(&cmq->noResponseId, cm->cmQueue, forwardNoResponse, cm->transport,
                             "_QZ.WARN.QZCM.REGISTRATION.NO_RESPONSE.>", cm);
    listenOn(cmq, &cmq->announceId, "ANNOUNCE", announceCB, cm->transport);
    // A request held from an earlier time as scheduler must not be answered at the next step-down.
    cmq->heldRequest[0] = '\0';
    // The REDIRECT listener can still be there from a hand-over this member was giving; it is
    // kept, so no request falls between an old and a new one.
    if (cmq->redirectAnnounceId == 0)
        listenOn(cmq, &cmq->redirectAnnounceId, "REDIRECT", redirectRequestCB, cm->transport);
    (void)requestRedirectData(cmq);
    // Turns the mirrored records into live ones. Records whose listener is still pending or that
    // are destroyed are passed over.
    forEachSub(cm, [cm](_zinqcmSub sub) {
        if (sub->listenPending || sub->destroyed) return;
        // closeSubscriptions took the transport listener away when the member last stepped down;
        // it is made again here for records without a parent.
        if (sub->isQzLID && sub->qzLID == 0 && sub->parent == nullptr) {
            char text[ZINQCM_SUBJECT_TEXT];
            if (zinqEvent_CreateListener(&sub->qzLID, cm->cmQueue, _zinqcm_CertifiedDelivery,
                                         cm->transport, _zinqcmSub_SubjectText(sub, text),
                                         sub) != ZINQ_OK) {
                // Without its listener nothing would receive what the publishers send, so this
                // record's registrations are skipped too.
                sub->qzLID = 0;
                return;
            }
        }
        for (zinq_u32 i = 0; i < sub->cpSet->nU; ++i) {
            auto pub = static_cast<_zinqcmPub>(sub->cpSet->a[i]);
            // Goes back to the last acknowledged message before registering, so whatever was
            // received but not acknowledged is not counted: with seqno 120 and ackSeqno 100, both
            // are 100 here.
            pub->seqno = pub->ackSeqno;
            _zinqcmSub_RegisterWithPublisher(sub, pub);
        }
    });
    // schedId is NULL in a member created with scheduler weight 0, which has no scheduler part;
    // hence this test here and elsewhere.
    if (cmq->schedId != nullptr) _zinqcmqScheduler_StartTaskMonitor(cmq->schedId);
}

// Stops receiving certified data: listeners' transport listeners and registration timers go.
void closeSubscriptions(_zinqcmTransport cm)
{
    // The publisher records themselves stay with their sequence numbers. They are what the
    // mirroring keeps up to date and what becomeScheduler registers from if the role returns.
    forEachSub(cm, [](_zinqcmSub sub) {
        zinqcmq::destroyEvent(&sub->qzLID);
        for (zinq_u32 i = 0; i < sub->cpSet->nU; ++i)
            _zinqcmPubEvent_Destroy(static_cast<_zinqcmPub>(sub->cpSet->a[i]),
                                    &static_cast<_zinqcmPub>(sub->cpSet->a[i])->registrationTimer);
    });
}

// Gives up the role with the transport locked: saves the waiting messages, clears the flag, stops
// the scheduler's timers, starts or awaits the hand-over, closes the certified listeners and goes
// back to listening as a standby member.
void stopBeingScheduler(_zinqcmqTransport cmq)
{
    _zinqcmTransport cm = cmq->cm;
    // The waiting messages without certification are kept for the next scheduler.
    keepWaiting(cmq);
    // From here _zinqcmq_IsScheduler is false, so the status announced below is that of a standby
    // member and a redirect request is answered instead of held.
    cm->flags &= ~ZINQCM_FLAG_SCHEDULER;
    _zinqcm_StopPublisherInactivity(cm);
    if (cmq->schedId != nullptr) {
        _zinqcmqScheduler_StopTaskMonitor(cmq->schedId);
        _zinqcmqScheduler_ClearActive(cmq->schedId);
    }
    // Must follow keepWaiting above, since it decides by the kept messages whether there is
    // anything to hand over.
    stepDownHandOver(cmq, zinqcmq::interval(cmq, ZINQCMQ_REQUEST_WAIT), false);
    (void)_zinqcmqWorker_AnnounceStatus(cmq);
    closeSubscriptions(cm);
    // The slots are free again: _zinqcmq_FTActionCB destroyed the forwarding listeners before
    // calling this function.
    listenGroup(cmq);
    _zinqcmq_ListenStatus(cmq);
    // A fresh control inbox: what publishers still send to the former scheduler's is not ours.
    zinqcmq::destroyEvent(&cm->inboxId);
    char text[ZINQCM_SUBJECT_BUFFER];
    if (zinqTransport_CreateInbox(cm->transport, text, sizeof text) == ZINQ_OK) {
        // Copied before the old text is freed, so without memory cm->inbox still points to valid
        // text.
        char *inbox = strdup(text);
        if (inbox != nullptr) {
            free(cm->inbox);
            cm->inbox = inbox;
            if (zinqEvent_CreateListener(&cm->inboxId, cm->cmQueue, _zinqcm_Callback,
                                         cm->transport, cm->inbox, cm) != ZINQ_OK)
                cm->inboxId = 0;
        }
    }
}

// ---- The hand-over of waiting messages ------------------------------------------------------

void finishComponent(_zinqcmqTransport cmq);

// Replaces a timer and leaves 0 in the slot when the new one cannot be made. Callers test for that
// 0, and timer callbacks test it to recognise a tick that was queued before the timer was
// destroyed. exitTimeout and redirectTimeoutCB return without restarting theirs, so they count on
// a timer firing until it is destroyed.
void restartTimer(_zinqcmqTransport cmq, zinqEvent *timer, zinq_f64 seconds,
                  zinqEventCallback callback)
{
    zinqcmq::destroyEvent(timer);
    if (zinqEvent_CreateTimer(timer, cmq->cm->cmQueue, callback, seconds, cmq->cm) != ZINQ_OK)
        *timer = 0;
}

// Messages the hand-over gives up: each said with its number and subject.
void dropRedirectMessages(_zinqcmqTransport cmq, const char *why)
{
    if (cmq->redirectMessages == nullptr) return;
    for (zinq_u32 i = 0; i < cmq->redirectMessages->nU; ++i) {
        auto msg = static_cast<zinqMsg>(cmq->redirectMessages->a[i]);
        zinq_u32 dqsn = 0;
        char subject[ZINQCM_SUBJECT_TEXT] = "(no subject)";
        (void)_zinqcm_ReadU32(msg, "dqsn", &dqsn);
        // The placeholder is written again because a failed read may have left part of a subject
        // in the buffer.
        if (_zinqcm_ReadSubject(msg, "cmssub", subject, sizeof subject) != ZINQ_OK)
            _zinq_snprintf(subject, sizeof subject, "%s", "(no subject)");
        _zinq_derror("zinqcmq: queue %s drops the waiting message dqsn=%u on %s: %s",
                     cmq->cm->cmName, dqsn, subject, why);
        _zinqMsg_Release(msg);
    }
    cmq->redirectMessages = _zinqDpa_Destroy(cmq->redirectMessages);
    // The in-flight state belongs to the first message of the list, so it has to go together with
    // the list.
    cmq->redirectInFlight = false;
    cmq->redirectSends = cmq->redirectExtraAcks = 0;
}

// Ends the receiving side alone. schedCleanupPending is left as it is, since redirectTimeoutCB
// still needs it afterwards to finish a hand-over that waited for this reception.
void endReception(_zinqcmqTransport cmq)
{
    zinqcmq::destroyEvent(&cmq->redirectId);
    zinqcmq::destroyEvent(&cmq->redirectMonitor);
    cmq->redirectCount = 0;
}

// The former scheduler's side is over; a leaving member counts it as one leave component.
void endHandOver(_zinqcmqTransport cmq)
{
    zinqcmq::destroyEvent(&cmq->diagnosticTimer1);
    zinqcmq::destroyEvent(&cmq->redirectAccId);
    // A member that has become scheduler again still needs this listener to hear its successor's
    // request, so it goes only on a standby member.
    if (!_zinqcmq_IsScheduler(cmq)) zinqcmq::destroyEvent(&cmq->redirectAnnounceId);
    cmq->schedSwitch = 0;
    if (cmq->leaveWaitsForHandOver) {
        // Cleared before the call so that the hand-over counts once as a leave component;
        // deactivateCB counts it itself when this flag was not set.
        cmq->leaveWaitsForHandOver = false;
        finishComponent(cmq);
    }
}

void redirectTimeoutCB(zinqEvent, zinqMsg, void *closure);
void schedRedirectTimeout(zinqEvent, zinqMsg, void *closure);

// Sends the first waiting message to the new scheduler (again, when it is in flight); it
// leaves the list on its acknowledgement, and the next one goes then. Transport locked.
void sendNextRedirect(_zinqcmqTransport cmq)
{
    _zinqDpa list = cmq->redirectMessages;
    if (list != nullptr && list->nU != 0) {
        auto msg = static_cast<zinqMsg>(list->a[0]);
        zinqMsgField f;
        if (zinqMsg_GetFieldEx(msg, "cmssub", &f, 0) != ZINQ_OK) return;
        // "cmret" tells the new scheduler where to acknowledge. The envelope moves into the data
        // so that "cmssub", the message's real subject, survives the send to the new scheduler's
        // inbox; redirectCB turns it back on arrival.
        bool sent = zinqMsg_UpdateStringAsSubjectEx(msg, "cmret", cmq->redirectAccInbox, 0) == ZINQ_OK &&
                    _zinqMsg_ConvertEnvelopeToData(msg) == ZINQ_OK;
        if (sent) {
            sent = zinqMsg_SetSendSubject(msg, cmq->newSchedulerInbox) == ZINQ_OK;
            _zinqMsg_ClearEnvelopeCheck(msg);
            sent = sent && zinqTransport_Send(cmq->cm->transport, msg) == ZINQ_OK;
            (void)_zinqMsg_ConvertDataToEnvelope(msg);
        }
        // With a timer already running nothing is started here: that timer brings the next
        // attempt.
        if (!sent) {
            // It stays first; the timer sends it again (also for the first of a hand-over).
            if (cmq->diagnosticTimer1 == 0)
                restartTimer(cmq, &cmq->diagnosticTimer1, zinqcmq::interval(cmq, ZINQCMQ_ACK_WAIT),
                             schedRedirectTimeout);
            return;
        }
        cmq->redirectInFlight = true;
        // Counts the copies sent of the first message, from which redirectAccCB works out how many
        // further acknowledgements may come.
        ++cmq->redirectSends;
        restartTimer(cmq, &cmq->diagnosticTimer1, zinqcmq::interval(cmq, ZINQCMQ_ACK_WAIT),
                     schedRedirectTimeout);
        // Without the timer a lost acknowledgement would leave the hand-over waiting forever, so
        // it is given up and each remaining message is logged.
        if (cmq->diagnosticTimer1 == 0) {
            endReception(cmq);
            dropRedirectMessages(cmq, "the hand-over could not go on");
            endHandOver(cmq);
            return;
        }
        cmq->schedCleanupPending = false;
        return;
    }
    zinqcmq::destroyEvent(&cmq->diagnosticTimer1);
    // Nothing is left to send, but this member still receives a hand-over itself and may get more
    // to pass on. The end is put off until redirectTimeoutCB closes the reception.
    if (cmq->redirectId != 0) {
        cmq->schedCleanupPending = true;
        return;
    }
    endHandOver(cmq);
}

void redirectAccCB(zinqEvent, zinqMsg, void *closure)
{
    _zinqcmqTransport cmq = lockMember(closure);
    if (cmq == nullptr) return;
    // An acknowledgement that arrives after the hand-over has ended is ignored.
    if (cmq->schedSwitch != 0) {
        _zinqDpa list = cmq->redirectMessages;
        if (cmq->redirectExtraAcks != 0) {
            // Taken as a second copy's; should it be the message in flight's after all, that
            // one is sent again after the wait.
            --cmq->redirectExtraAcks;
        } else if (cmq->redirectInFlight && list != nullptr && list->nU != 0) {
            // The message in flight has arrived.
            auto msg = static_cast<zinqMsg>(list->a[0]);
            _zinqDpa_RemoveIndexOrdered(list, 0);
            _zinqMsg_Release(msg);
            // One acknowledgement may come for each copy sent. After three sends the first removes
            // the message and adds 2 here, and the next two are then swallowed above instead of
            // being taken for the following message. This must be worked out before redirectSends
            // is reset.
            cmq->redirectExtraAcks += cmq->redirectSends - 1;
            cmq->redirectSends = 0;
            cmq->redirectInFlight = false;
            sendNextRedirect(cmq);
        } else {
            sendNextRedirect(cmq);
        }
    }
    _zinqObjectId_Unlock(cmq->cm);
}

// Answers a new scheduler's request (its request inbox `reply`): the hand-over starts, or a
// running one turns to the newer scheduler. Transport locked.
void answerRequest(_zinqcmqTransport cmq, const char *reply)
{
    _zinqcmTransport cm = cmq->cm;
    zinqcmq::destroyEvent(&cmq->diagnosticTimer1);
    // A hand-over runs while schedSwitch is not 0; a newer scheduler's request then redirects it
    // instead of starting one.
    const bool running = cmq->schedSwitch != 0;
    // The former acknowledgement listener and its inbox text are remembered, so both can be put
    // back if no new inbox can be made.
    const zinqEvent formerAcc = cmq->redirectAccId;
    char formerInbox[ZINQCM_SUBJECT_BUFFER];
    memcpy(formerInbox, cmq->redirectAccInbox, sizeof formerInbox);
    // Copied because `reply` belongs to the message or to the caller's stack buffer, while the
    // sends go on long after this call.
    _zinq_snprintf(cmq->newSchedulerInbox, sizeof cmq->newSchedulerInbox, "%s", reply);
    // The wait queue is collected only when a new hand-over starts with nothing kept; messages
    // already in the list are what has to be sent.
    if (!running && (cmq->redirectMessages == nullptr || cmq->redirectMessages->nU == 0) &&
        cmq->schedId != nullptr)
        cmq->redirectMessages = _zinqcmqScheduler_CollectReliableWaiting(cmq->schedId);
    cmq->redirectAccId = 0;
    if (zinqTransport_CreateInbox(cm->transport, cmq->redirectAccInbox,
                                  sizeof cmq->redirectAccInbox) != ZINQ_OK ||
        zinqEvent_CreateListener(&cmq->redirectAccId, cm->cmQueue, redirectAccCB, cm->transport,
                                 cmq->redirectAccInbox, cm) != ZINQ_OK) {
        cmq->redirectAccId = formerAcc;
        memcpy(cmq->redirectAccInbox, formerInbox, sizeof formerInbox);
        // A new hand-over cannot go on without acknowledgements, so its messages are logged and
        // dropped.
        if (!running) {
            dropRedirectMessages(cmq, "no acknowledgement inbox for the hand-over");
            endHandOver(cmq);
        }
        return;
    }
    // The old listener goes only once the new one stands. The message in flight is still first in
    // the list, so sendNextRedirect below sends it to the newer scheduler.
    if (running && formerAcc != 0) zinqEvent_DestroyEx(formerAcc, nullptr);
    // Acknowledgements to the former inbox no longer come.
    cmq->redirectSends = cmq->redirectExtraAcks = 0;
    // Counted first: a hand-over with nothing to send ends in the send, at 0.
    ++cmq->schedSwitch;
    sendNextRedirect(cmq);
}

// A new scheduler asks for the waiting messages. Its own request, which an active scheduler
// hears too, is not one.
void redirectRequestCB(zinqEvent, zinqMsg msg, void *closure)
{
    if (!_zinqcmq_LiteralSendSubject(msg)) return;
    const char *reply = nullptr;
    // The length is checked here so that the later copies into buffers of ZINQCM_SUBJECT_BUFFER
    // bytes hold the whole inbox; a cut one would lead the messages to a wrong subject.
    if (zinqMsg_GetReplySubject(msg, &reply) != ZINQ_OK || reply == nullptr || reply[0] == '\0' ||
        strlen(reply) >= ZINQCM_SUBJECT_BUFFER)
        return;
    _zinqcmqTransport cmq = lockMember(closure);
    if (cmq == nullptr) return;
    _zinqcmTransport cm = cmq->cm;
    // redirectInbox is the reply subject sendRequest uses, so an equal one marks this member's own
    // request.
    if (strcmp(reply, cmq->redirectInbox) == 0) {
        _zinqObjectId_Unlock(cm);
        return;
    }
    if (_zinqcmq_IsScheduler(cmq)) {
        // Still the scheduler: the successor's activation has not reached this member's
        // election yet. Kept until this member steps down.
        _zinq_snprintf(cmq->heldRequest, sizeof cmq->heldRequest, "%s", reply);
        // There is room for one request: a later one replaces it and its time.
        cmq->heldRequestAt = _zinqEvm_Now();
        _zinqObjectId_Unlock(cm);
        return;
    }
    answerRequest(cmq, reply);
    _zinqObjectId_Unlock(cm);
}

// A request heard while this member was still the scheduler, if it is recent enough to come
// from the member that took the role; it is used once.
bool takeHeldRequest(_zinqcmqTransport cmq, char *out)
{
    if (cmq->heldRequest[0] == '\0') return false;
    // With an activation interval of 10 seconds, a request heard 4 seconds ago is used, while one
    // heard 12 seconds ago is cleared and refused.
    const bool recent = _zinqEvm_Now() - cmq->heldRequestAt <= cmq->activationIvl;
    // Copies the whole buffer, so `out` must have ZINQCM_SUBJECT_BUFFER bytes; it is filled even
    // when the result is false.
    memcpy(out, cmq->heldRequest, ZINQCM_SUBJECT_BUFFER);
    cmq->heldRequest[0] = '\0';
    return recent;
}

// The hand-over timer: no request came, or an acknowledgement did not.
void schedRedirectTimeout(zinqEvent, zinqMsg, void *closure)
{
    _zinqcmqTransport cmq = lockMember(closure);
    if (cmq == nullptr) return;
    // Kept apart from the member because endHandOver below may release it, while the transport
    // must still be unlocked.
    _zinqcmTransport cm = cmq->cm;
    // The timer was destroyed while this tick waited in the queue, so the tick no longer counts.
    if (cmq->diagnosticTimer1 == 0) {
        _zinqObjectId_Unlock(cm);
        return;
    }
    // The attempt is counted only during a running hand-over. While the member merely waits for a
    // request, the first tick goes straight to giving up.
    if (cmq->schedSwitch != 0 && ++cmq->schedAccAttempts <= ZINQCMQ_ACK_ATTEMPTS) {
        // The slot must be 0 before the resend, because sendNextRedirect starts a timer after a
        // failed send only when none is there.
        zinqcmq::destroyEvent(&cmq->diagnosticTimer1);
        sendNextRedirect(cmq);
        _zinqObjectId_Unlock(cm);
        return;
    }
    if (cmq->schedId != nullptr) _zinqcmqScheduler_ClearActive(cmq->schedId);
    // The reason depends on schedSwitch, so the messages are dropped before endHandOver sets it to
    // 0.
    dropRedirectMessages(cmq, cmq->schedSwitch != 0 ? "the new scheduler stopped acknowledging"
                                                     : "no new scheduler asked for it");
    endReception(cmq);
    endHandOver(cmq);
    _zinqObjectId_Unlock(cm);
}

// Former scheduler: waits for a new scheduler's request with what it kept.
void awaitRequest(_zinqcmqTransport cmq, zinq_f64 seconds)
{
    // A listener kept from the scheduler's time is not made again: a request must not fall into
    // the gap.
    if (cmq->redirectAnnounceId == 0)
        listenOn(cmq, &cmq->redirectAnnounceId, "REDIRECT", redirectRequestCB, cmq->cm->transport);
    // If no request comes in time, this timer has the kept messages logged and dropped;
    // answerRequest destroys it as soon as one does.
    restartTimer(cmq, &cmq->diagnosticTimer1, seconds, schedRedirectTimeout);
}

// A scheduler steps down (or leaves): the successor's request heard meanwhile is answered at
// once; otherwise this member waits `seconds` for one when it has something to give or still
// receives a hand-over itself (`always`: a leaving scheduler waits in any case).
void stepDownHandOver(_zinqcmqTransport cmq, zinq_f64 seconds, bool always)
{
    char held[ZINQCM_SUBJECT_BUFFER];
    // A reception still open counts as waiting even with an empty list, since messages that arrive
    // after the step-down have to be passed on.
    const bool waiting = (cmq->redirectMessages != nullptr && cmq->redirectMessages->nU != 0) ||
                         cmq->redirectId != 0;
    if (cmq->schedSwitch != 0) return; // a hand-over runs already, with its own timer
    // The held request is taken first in this test, so it is used up even when there is nothing to
    // give and cannot be mistaken for a later successor's.
    if (takeHeldRequest(cmq, held) && (waiting || always)) {
        answerRequest(cmq, held);
        return;
    }
    if (waiting || always)
        awaitRequest(cmq, seconds);
    else
        zinqcmq::destroyEvent(&cmq->redirectAnnounceId);
}

// Keeps the wait queue's messages without certification for the next scheduler.
void keepWaiting(_zinqcmqTransport cmq)
{
    if (cmq->schedId == nullptr) return;
    _zinqDpa kept = _zinqcmqScheduler_CollectReliableWaiting(cmq->schedId);
    if (kept == nullptr) return;
    // With nothing kept so far the collected list is taken over whole.
    if (cmq->redirectMessages == nullptr) {
        cmq->redirectMessages = kept;
        return;
    }
    // The messages go behind those already kept, so the older ones are handed over first. Each
    // moves with its reference, and one that does not fit is released; afterwards only the array
    // itself is destroyed.
    for (zinq_u32 i = 0; i < kept->nU; ++i)
        if (!_zinqDpa_Add(cmq->redirectMessages, kept->a[i])) _zinqMsg_Release(static_cast<zinqMsg>(kept->a[i]));
    _zinqDpa_Destroy(kept);
}

// New scheduler: a message handed over.
void redirectCB(zinqEvent, zinqMsg msg, void *closure)
{
    _zinqcmqTransport cmq = lockMember(closure);
    if (cmq == nullptr) return;
    _zinqcmTransport cm = cmq->cm;
    // Counted before the message is checked, so even an unreadable one shows that a former
    // scheduler has answered and redirectTimeoutCB need not repeat the request.
    ++cmq->redirectCount;
    char subject[ZINQCM_SUBJECT_TEXT];
    char ack[ZINQCM_SUBJECT_TEXT];
    // Undoes the conversion in sendNextRedirect, which brings "cmssub" back to its place. A
    // message that fails here is not acknowledged, so the former scheduler sends it again until
    // its attempts run out.
    if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK ||
        _zinqcm_ReadSubject(msg, "cmssub", subject, sizeof subject) != ZINQ_OK) {
        _zinqObjectId_Unlock(cm);
        return;
    }
    // An empty message is enough, since redirectAccCB looks at nothing in it. It is sent before
    // the listener is looked up, so a message no listener covers does not hold up the ones behind
    // it.
    zinqMsg reply = nullptr;
    if (_zinqcm_ReadSubject(msg, "cmret", ack, sizeof ack) == ZINQ_OK && zinqMsg_Create(&reply) == ZINQ_OK) {
        if (zinqMsg_SetSendSubject(reply, ack) == ZINQ_OK) (void)zinqTransport_Send(cm->transport, reply);
        zinqMsg_Destroy(reply);
    }
    // Each readable message starts the idle time anew, so the reception ends by silence and not by
    // its total length.
    restartTimer(cmq, &cmq->redirectMonitor, zinqcmq::interval(cmq, ZINQCMQ_RECEPTION_IDLE),
                 redirectTimeoutCB);
    (void)zinqMsg_RemoveFieldEx(msg, "cmret", 0);
    // The covering listener is enough here, so no child record is made for a wildcard listener.
    _zinqcmSub sub = _zinqcmq_FindSub(cm, subject, false);
    if (sub == nullptr) {
        zinq_u32 dqsn = 0;
        (void)_zinqcm_ReadU32(msg, "dqsn", &dqsn);
        _zinq_derror("zinqcmq: queue %s drops the handed-over message dqsn=%u on %s: no listener "
                     "covers it",
                     cm->cmName, dqsn, subject);
        _zinqObjectId_Unlock(cm);
        return;
    }
    if (_zinqcmq_IsScheduler(cmq)) {
        // Newly received data to the listener side (a new task number, then the queue's
        // delivery); it releases the lock.
        processDataMessage(nullptr, sub, msg);
        return;
    }
    // This member lost the role during the reception, so it keeps the message beyond this callback
    // for the next scheduler. If its own hand-over runs without a timer, the list had been sent
    // empty, and the new message starts the sending again.
    zinqMsg shell = nullptr;
    if (_zinqMsg_CopyShell(&shell, msg) == ZINQ_OK) {
        _zinqMsg_DisableDestroy(shell);
        if (cmq->redirectMessages == nullptr) cmq->redirectMessages = _zinqDpa_Create(8);
        if (cmq->redirectMessages == nullptr || !_zinqDpa_Add(cmq->redirectMessages, shell))
            _zinqMsg_Release(shell);
        else if (cmq->schedSwitch != 0 && cmq->diagnosticTimer1 == 0)
            sendNextRedirect(cmq);
    }
    _zinqObjectId_Unlock(cm);
}

// Sends the group's REDIRECT request. Its reply subject does two things: a former scheduler sends
// its waiting messages there, and this member recognises its own request by it.
zinq_status sendRequest(_zinqcmqTransport cmq)
{
    char subject[ZINQCM_SUBJECT_BUFFER];
    zinqMsg msg = nullptr;
    if (!_zinqcmq_Subject(cmq, "REDIRECT", subject)) return ZINQ_INVALID_SUBJECT;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return ZINQ_NO_MEMORY;
    zinq_status s = zinqMsg_SetSendSubject(msg, subject);
    if (s == ZINQ_OK) s = zinqMsg_SetReplySubject(msg, cmq->redirectInbox);
    if (s == ZINQ_OK) s = zinqTransport_Send(cmq->cm->transport, msg);
    zinqMsg_Destroy(msg);
    return s;
}

// New scheduler: asks the former one for its waiting messages.
zinq_status requestRedirectData(_zinqcmqTransport cmq)
{
    _zinqcmTransport cm = cmq->cm;
    // An earlier reception has to end first, since its listener and inbox are about to be
    // overwritten.
    endReception(cmq);
    if (zinq_status s = zinqTransport_CreateInbox(cm->transport, cmq->redirectInbox,
                                                  sizeof cmq->redirectInbox);
        s != ZINQ_OK)
        return s;
    // The listener is in place before the request goes out, so an answer that comes at once is not
    // lost.
    if (zinq_status s = zinqEvent_CreateListener(&cmq->redirectId, cm->cmQueue, redirectCB,
                                                 cm->transport, cmq->redirectInbox, cm);
        s != ZINQ_OK) {
        cmq->redirectId = 0;
        return s;
    }
    if (zinq_status s = sendRequest(cmq); s != ZINQ_OK) return s;
    restartTimer(cmq, &cmq->redirectMonitor, zinqcmq::interval(cmq, ZINQCMQ_RECEPTION_IDLE),
                 redirectTimeoutCB);
    // The monitor is what ends a reception. Without it the inbox listener would stay for good, so
    // the reception is given up.
    if (cmq->redirectMonitor == 0) {
        zinqcmq::destroyEvent(&cmq->redirectId);
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

// End of a reception: 15 seconds without a handed-over message.
void redirectTimeoutCB(zinqEvent, zinqMsg, void *closure)
{
    _zinqcmqTransport cmq = lockMember(closure);
    if (cmq == nullptr) return;
    _zinqcmTransport cm = cmq->cm;
    // A tick that was queued before the monitor was destroyed is ignored.
    if (cmq->redirectMonitor == 0) {
        _zinqObjectId_Unlock(cm);
        return;
    }
    // Nothing has come at all, so the request may have been lost: it is repeated once and the
    // monitor keeps running. Any later tick, or one after at least one message, ends the
    // reception.
    if (cmq->redirectCount == 0 && ++cmq->schedReqAttempts == 1) {
        (void)sendRequest(cmq);
        _zinqObjectId_Unlock(cm);
        return;
    }
    endReception(cmq);
    // This member's own hand-over had sent everything and was waiting for the reception to close,
    // so it can end now.
    if (cmq->schedCleanupPending) {
        cmq->schedCleanupPending = false;
        endHandOver(cmq);
    }
    _zinqObjectId_Unlock(cm);
}

// ---- Leaving -------------------------------------------------------------------------------

void destroyExitWatch(_zinqcmqTransport cmq)
{
    // After this exitAckId and diagnosticTimer2 are cleared, which is how exitAcked and
    // exitTimeout tell that the worker's exit has been dealt with.
    zinqcmq::destroyEvent(&cmq->diagnosticTimer2);
    zinqcmq::destroyEvent(&cmq->exitAckId);
    if (cmq->workId != nullptr) _zinqcmqWorker_Quiet(cmq->workId);
}

// The scheduler's answer to this worker's exit. Only a "QZCMQ_EXIT_ACK" of exactly 1 is accepted.
void exitAcked(zinqEvent, zinqMsg msg, void *closure)
{
    zinq_u32 ack = 0;
    if (_zinqcm_ReadU32(msg, "QZCMQ_EXIT_ACK", &ack) != ZINQ_OK || ack != 1) return;
    _zinqcmqTransport cmq = lockMember(closure);
    if (cmq == nullptr) return;
    _zinqcmTransport cm = cmq->cm;
    // A second acknowledgement, or one that comes after exitTimeout gave up, must not count the
    // leave component twice.
    if (cmq->exitAckId != 0) {
        destroyExitWatch(cmq);
        finishComponent(cmq);
    }
    _zinqObjectId_Unlock(cm);
}

// Repeats the worker's exit until it is acknowledged. After ZINQCMQ_EXIT_ATTEMPTS repeats the next
// tick gives up and lets the member leave, so a group without a scheduler cannot hold the destroy
// forever.
void exitTimeout(zinqEvent, zinqMsg, void *closure)
{
    _zinqcmqTransport cmq = lockMember(closure);
    if (cmq == nullptr) return;
    _zinqcmTransport cm = cmq->cm;
    if (cmq->diagnosticTimer2 != 0) {
        if (++cmq->workerExitAttempts <= ZINQCMQ_EXIT_ATTEMPTS) {
            (void)_zinqcmqWorker_SendExit(cmq, cmq->workerExitAckInbox);
        } else {
            _zinq_derror("zinqcmq: the exit of worker %s from queue %s was never acknowledged; "
                         "leaving without it",
                         _zinqcmqWorker_Inbox(cmq->workId), cm->cmName);
            destroyExitWatch(cmq);
            finishComponent(cmq);
        }
    }
    _zinqObjectId_Unlock(cm);
}

// Starts the first leave component: announces the worker's exit and watches for the
// acknowledgement.
void startWorkerExit(_zinqcmqTransport cmq)
{
    _zinqcmTransport cm = cmq->cm;
    // If the inbox, its listener or the timer cannot be made, the exit is still sent, but with no
    // acknowledgement asked for, and the component counts as ended at once. destroyExitWatch
    // clears whatever part had been created.
    if (zinqTransport_CreateInbox(cm->transport, cmq->workerExitAckInbox,
                                  sizeof cmq->workerExitAckInbox) != ZINQ_OK ||
        zinqEvent_CreateListener(&cmq->exitAckId, cm->cmQueue, exitAcked, cm->transport,
                                 cmq->workerExitAckInbox, cm) != ZINQ_OK ||
        zinqEvent_CreateTimer(&cmq->diagnosticTimer2, cm->cmQueue, exitTimeout,
                              cmq->activationIvl + zinqcmq::interval(cmq, ZINQCMQ_EXIT_EXTRA), cm) != ZINQ_OK) {
        (void)_zinqcmqWorker_SendExit(cmq, nullptr);
        destroyExitWatch(cmq);
        finishComponent(cmq);
        return;
    }
    (void)_zinqcmqWorker_SendExit(cmq, cmq->workerExitAckInbox);
}

// One of the two leave components (the worker's exit, the hand-over) has ended; after both the
// certified transport finishes its destroy. Transport locked.
void finishComponent(_zinqcmqTransport cmq)
{
    // The first component to end returns here; the second completes the leave.
    if (++cmq->deactivatedComponents < 2) return;
    _zinqcmTransport cm = cmq->cm;
    // The certified transport is told before the reference goes, since _zinqcmq_Release may free
    // the member.
    _zinqcm_CMQDone(cm);
    _zinqcmq_Release(cmq);
}

// The election member's closure is the certified transport.
void ftGone(zinqftMember, void *closure)
{
    auto cm = static_cast<_zinqcmTransport>(closure);
    // Locks directly instead of through lockMember, because the references have to be dropped even
    // when the transport is no longer usable. No unlock follows: the lock goes with the release of
    // the transport.
    _zinqObjectId_Lock(cm);
    if (auto cmq = static_cast<_zinqcmqTransport>(cm->cmq); cmq != nullptr) _zinqcmq_Release(cmq);
    _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
}

// Runs the leave on the member's own queue, started by the message destroyExHook sends. It stops
// the group listeners and the scheduler part, then starts the hand-over and the worker's exit,
// each of which later reports to finishComponent.
void deactivateCB(zinqEvent, zinqMsg msg, void *closure)
{
    if (!_zinqcmq_LiteralSendSubject(msg)) return;
    _zinqcmqTransport cmq = lockMember(closure);
    if (cmq == nullptr) return;
    _zinqcmTransport cm = cmq->cm;
    // A repeated message must not start a second leave.
    if (cmq->deactivated != 0) {
        _zinqObjectId_Unlock(cm);
        return;
    }
    // Set before anything is taken down: _zinqcmq_FTActionCB then makes no more role changes, and
    // destroyHook leaves the creation reference to finishComponent.
    cmq->deactivated = 1;
    // Both components can end within this function, which drops the creation reference; this one
    // keeps the member alive until the release at the end.
    _zinqcmq_Retain(cmq);
    destroyGroupListeners(cmq);
    zinqcmq::destroyEvent(&cmq->deactivationId);
    if (cmq->schedId != nullptr) _zinqcmqScheduler_Destroy(cmq->schedId);
    if (_zinqcmq_IsScheduler(cmq)) {
        forEachSub(cm, [](_zinqcmSub sub) {
            for (zinq_u32 i = 0; i < sub->cpSet->nU; ++i)
                _zinqcmPubEvent_Destroy(static_cast<_zinqcmPub>(sub->cpSet->a[i]),
                                        &static_cast<_zinqcmPub>(sub->cpSet->a[i])->registrationTimer);
        });
        // What waits without certification goes to the next scheduler if it asks in time.
        keepWaiting(cmq);
        cm->flags &= ~ZINQCM_FLAG_SCHEDULER;
        // Twice the activation interval, 20 seconds for one of 10, leaves room for a successor to
        // win the election and ask. The wait happens even with nothing to give.
        stepDownHandOver(cmq, 2 * cmq->activationIvl, true);
        // A running timer shows that the hand-over or the wait for a request is under way. It is 0
        // if a held request was answered and there was nothing to send, or if no timer could be
        // made.
        cmq->leaveWaitsForHandOver = cmq->diagnosticTimer1 != 0;
        if (!cmq->leaveWaitsForHandOver) {
            dropRedirectMessages(cmq, "the hand-over could not start");
            zinqcmq::destroyEvent(&cmq->redirectAnnounceId);
        }
    } else {
        // A standby member has a hand-over to wait for only while it still receives one or passes
        // one on.
        cmq->leaveWaitsForHandOver = cmq->redirectId != 0 || cmq->diagnosticTimer1 != 0;
    }
    // The hand-over counts as ended here when there is nothing to wait for; otherwise endHandOver
    // counts it.
    if (!cmq->leaveWaitsForHandOver) ++cmq->deactivatedComponents;
    // The worker's exit and the hand-over hold the creation reference until both end.
    startWorkerExit(cmq);
    _zinqcmq_Release(cmq);
    _zinqObjectId_Unlock(cm);
}

// ---- Hooks ---------------------------------------------------------------------------------

void registeredHook(_zinqcmTransport cm, _zinqcmPub pub, zinq_bool resuming)
{
    // The certified layer calls this when a listener has registered with a publisher; the
    // REGISTERED message built here is what certifiedAdvisoryCB reads on the standby members.
    auto cmq = static_cast<_zinqcmqTransport>(cm->cmq);
    char subject[ZINQCM_SUBJECT_BUFFER];
    zinqMsg msg = nullptr;
    if (cmq == nullptr || !_zinqcmq_Subject(cmq, "REGISTERED", subject) ||
        zinqMsg_Create(&msg) != ZINQ_OK)
        return;
    // The fields are added in a chain that stops at the first failure, so an incomplete message is
    // not sent. "seql" is ackSeqno + 1: a publisher acknowledged up to 100 is announced with 101.
    bool ok = zinqMsg_SetSendSubject(msg, subject) == ZINQ_OK &&
              zinqMsg_AddSubjectEx(msg, "sub", pub->sub->subject, 0) == ZINQ_OK &&
              zinqMsg_AddStringEx(msg, "cmnam", pub->name, 0) == ZINQ_OK &&
              _zinqcm_AddSeqno(msg, "seql", pub->ackSeqno + 1) == ZINQ_OK &&
              zinqMsg_AddU32Ex(msg, "state", static_cast<zinq_u32>(pub->state), 0) == ZINQ_OK &&
              zinqMsg_AddBoolEx(msg, "resuming", resuming, 0) == ZINQ_OK &&
              zinqMsg_AddU32Ex(msg, "crt", pub->creation, 0) == ZINQ_OK &&
              zinqMsg_AddU32Ex(msg, "inc", pub->incarnation, 0) == ZINQ_OK;
    // The publisher's inbox is sent only when known; with it the standby members can address the
    // publisher themselves after taking over.
    if (ok && pub->peer != nullptr && pub->peer->inbox != nullptr)
        ok = zinqMsg_AddStringEx(msg, "cmret", pub->peer->inbox, 0) == ZINQ_OK;
    if (ok) (void)zinqTransport_Send(cm->transport, msg);
    zinqMsg_Destroy(msg);
}

// Tells the standby members that a publisher has timed out. "subject" and "sender" are the names
// notCertifiedAdvisoryCB looks for, and "timeout" 1 makes it remove the record without an
// advisory.
void pubTimeoutHook(_zinqcmTransport cm, _zinqcmSub sub, _zinqcmPub pub)
{
    auto cmq = static_cast<_zinqcmqTransport>(cm->cmq);
    char subject[ZINQCM_SUBJECT_BUFFER];
    zinqMsg msg = nullptr;
    if (cmq == nullptr || !_zinqcmq_Subject(cmq, "NOT_REGISTERED", subject) ||
        zinqMsg_Create(&msg) != ZINQ_OK)
        return;
    char text[ZINQCM_SUBJECT_TEXT];
    if (zinqMsg_SetSendSubject(msg, subject) == ZINQ_OK &&
        zinqMsg_AddStringEx(msg, "subject", _zinqcmSub_SubjectText(sub, text), 0) == ZINQ_OK &&
        zinqMsg_AddStringEx(msg, "sender", pub->name, 0) == ZINQ_OK &&
        zinqMsg_AddU32Ex(msg, "timeout", 1, 0) == ZINQ_OK)
        (void)zinqTransport_Send(cm->transport, msg);
    zinqMsg_Destroy(msg);
}

// After a reconnect the group is told this member's status again, since messages may have been
// missed meanwhile.
void reconnectHook(_zinqcmTransport cm)
{
    auto cmq = static_cast<_zinqcmqTransport>(cm->cmq);
    if (cmq != nullptr) (void)_zinqcmqWorker_AnnounceStatus(cmq);
}

// The certified transport's private queue is gone: everything of the member goes at once.
void destroyHook(void *member)
{
    // Unlike deactivateCB, this waits neither for the worker's acknowledgement nor for a
    // successor, because with the queue gone no callback could bring either.
    auto cmq = static_cast<_zinqcmqTransport>(member);
    destroyGroupListeners(cmq);
    zinqcmq::destroyEvent(&cmq->deactivationId);
    zinqcmq::destroyEvent(&cmq->diagnosticTimer2);
    zinqcmq::destroyEvent(&cmq->exitAckId);
    zinqcmq::destroyEvent(&cmq->diagnosticTimer1);
    zinqcmq::destroyEvent(&cmq->redirectAccId);
    zinqcmq::destroyEvent(&cmq->redirectAnnounceId);
    endReception(cmq);
    if (cmq->schedId != nullptr) _zinqcmqScheduler_Destroy(cmq->schedId);
    if (cmq->workId != nullptr) _zinqcmqWorker_Destroy(cmq->workId);
    // Without an earlier leave the creation reference is still held and is dropped here; after one
    // it belongs to finishComponent.
    if (cmq->deactivated == 0) {
        cmq->deactivated = 1;
        _zinqcmq_Release(cmq);
    }
}

// DestroyEx: the member leaves through its own queue; the completion comes when it has left.
void destroyExHook(void *member)
{
    // Only posts a message to this member. The work happens in deactivateCB on the member's queue,
    // in turn with its other callbacks.
    auto cmq = static_cast<_zinqcmqTransport>(member);
    char subject[ZINQCM_SUBJECT_BUFFER + 16];
    zinqQueue queue = cmq->cm->cmQueue;
    // Must have the same form as the subject build listens on, for example
    // _QZCMQ.DEACTIVATE.ORDERS.7. The queue id tells apart members of the same name in one
    // process.
    _zinq_snprintf(subject, sizeof subject, "_QZCMQ.DEACTIVATE.%s.%u", cmq->cm->cmName,
                   static_cast<unsigned>(queue));
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return;
    if (zinqMsg_SetSendSubject(msg, subject) == ZINQ_OK)
        (void)zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, msg);
    zinqMsg_Destroy(msg);
}

// Fills the hook slots and creates the parts of a new member, with the transport locked. On
// failure it returns with what it has made so far, and zinqcmTransport_CreateDistributedQueueEx
// ends that through the public destroy.
zinq_status build(_zinqcmqTransport cmq, zinq_u32 workerWeight, zinq_u32 workerTasks,
                  zinq_u16 schedulerWeight, zinq_f64 heartbeat, zinq_f64 activation)
{
    _zinqcmTransport cm = cmq->cm;
    cm->qSubChanged = _zinqcmq_SubChanged;
    cm->qRegistered = registeredHook;
    cm->qDelivery = _zinqcmq_Delivery;
    cm->qLoopback = _zinqcmqWorker_CertifiedDeliveryCB;
    cm->qComplete = _zinqcmq_Complete;
    cm->qDestroy = destroyHook;
    cm->qDestroyEx = destroyExHook;
    cm->qReconnect = reconnectHook;
    cm->qPubTimeout = pubTimeoutHook;
    cm->qClearPendingConfirmations = _zinqcmq_ClearPendingConfirmations;
    // A new member starts as a standby; only the election makes it scheduler.
    cm->flags &= ~ZINQCM_FLAG_SCHEDULER;
    _zinqcmq_ListenStatus(cmq);
    // Weight 0 makes a member that only works: it gets no scheduler part. The worker part below is
    // created for all members.
    if (schedulerWeight != 0 &&
        _zinqcmqScheduler_Create(cmq, schedulerWeight, heartbeat, activation) != ZINQ_OK)
        return ZINQ_NO_MEMORY;
    if (_zinqcmqWorker_Create(cmq, workerWeight, workerTasks) != ZINQ_OK) return ZINQ_NO_MEMORY;
    listenGroup(cmq);
    // Sent after the group listeners are up, because the active scheduler answers with the state
    // of its publishers and the answer would otherwise be missed. Only a lack of memory makes the
    // creation fail here.
    if (_zinqcmq_SendEmpty(cmq, "ANNOUNCE", false) == ZINQ_NO_MEMORY) return ZINQ_NO_MEMORY;
    char subject[ZINQCM_SUBJECT_BUFFER + 16];
    _zinq_snprintf(subject, sizeof subject, "_QZCMQ.DEACTIVATE.%s.%u", cm->cmName,
                   static_cast<unsigned>(cm->cmQueue));
    if (zinqEvent_CreateListener(&cmq->deactivationId, cm->cmQueue, deactivateCB,
                                 ZINQ_ID_PROCESS_TRANSPORT, subject, cm) != ZINQ_OK)
        cmq->deactivationId = 0;
    return ZINQ_OK;
}

} // namespace

namespace {
// Standby members hear nothing of this in their role, and one that has just stepped down is
// stopped by the role check, so a new member gets its answer from the active scheduler.
void announceCB(zinqEvent, zinqMsg msg, void *closure)
{
    if (!_zinqcmq_LiteralSendSubject(msg)) return;
    _zinqcmqTransport cmq = lockMember(closure);
    if (cmq == nullptr) return;
    if (_zinqcmq_IsScheduler(cmq)) _zinqcmqScheduler_SendSubPubState(cmq);
    _zinqObjectId_Unlock(cmq->cm);
}
} // namespace

// May be called again at each step-down, since listenOn replaces a listener that is still in the
// slot.
extern "C" void _zinqcmq_ListenStatus(_zinqcmqTransport cmq) noexcept
{
    listenOn(cmq, &cmq->statusId, "SCHEDULER_STATUS", _zinqcmq_SchedStatusCB, cmq->cm->transport);
}

// Kind REDIRECT and queue name ORDERS give _QZCMQ.REDIRECT.ORDERS. `out` must have
// ZINQCM_SUBJECT_BUFFER bytes.
extern "C" bool _zinqcmq_Subject(_zinqcmqTransport cmq, const char *kind, char *out) noexcept
{
    const int n = snprintf(out, ZINQCM_SUBJECT_BUFFER, "_QZCMQ.%s.%s", kind, cmq->cm->cmName);
    // snprintf returns the length the full text would have, so a subject that was cut gives false.
    return n > 0 && static_cast<size_t>(n) < ZINQCM_SUBJECT_BUFFER;
}

// Sends a message without fields, whose subject says everything. `local` keeps it inside the
// process; otherwise it goes to the group over the ordinary transport. Lack of memory has its own
// status, which build treats as fatal.
extern "C" zinq_status _zinqcmq_SendEmpty(_zinqcmqTransport cmq, const char *kind,
                                          bool local) noexcept
{
    char subject[ZINQCM_SUBJECT_BUFFER];
    if (!_zinqcmq_Subject(cmq, kind, subject)) return ZINQ_INVALID_SUBJECT;
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return ZINQ_NO_MEMORY;
    zinq_status s = zinqMsg_SetSendSubject(msg, subject);
    if (s == ZINQ_OK)
        s = zinqTransport_Send(local ? ZINQ_ID_PROCESS_TRANSPORT : cmq->cm->transport, msg);
    zinqMsg_Destroy(msg);
    return s;
}

// The role is kept in the transport's flags rather than in the member, so the certified layer can
// see it too.
extern "C" bool _zinqcmq_IsScheduler(_zinqcmqTransport cmq) noexcept
{
    return (cmq->cm->flags & ZINQCM_FLAG_SCHEDULER) != 0;
}

// False for a message whose send subject is missing, malformed or contains wildcards. The group
// callbacks call it first to drop such messages before taking the lock.
extern "C" bool _zinqcmq_LiteralSendSubject(zinqMsg msg) noexcept
{
    const char *subject = nullptr;
    if (zinqMsg_GetSendSubject(msg, &subject) != ZINQ_OK || subject == nullptr) return false;
    zinq_u8 wire[ZINQCM_SUBJECT_BUFFER];
    return _zinqSubject_InitFromString(wire, sizeof wire, subject) >= 0 &&
           !_zinqSubject_HasWildCards(wire);
}

// Finds the listener record that covers a subject. For a listener on A.* and the subject A.B,
// `child` false gives the A.* record, and `child` true gives the record of A.B, which is created
// if needed. NULL when nothing covers it.
extern "C" _zinqcmSub _zinqcmq_FindSub(_zinqcmTransport cm, const char *subject,
                                       bool child) noexcept
{
    zinq_u8 wire[ZINQCM_SUBJECT_BUFFER];
    if (cm->activeSubList == nullptr || _zinqSubject_InitFromString(wire, sizeof wire, subject) < 0)
        return nullptr;
    _zinqDpa items = _zinqSublist_Get(cm->activeSubList, wire);
    if (items == nullptr) return nullptr;
    _zinqcmSub found = nullptr;
    for (zinq_u32 i = 0; i < items->nU && found == nullptr; ++i) {
        auto sub = static_cast<_zinqcmSub>(items->a[i]);
        // The lookup can also return child records and destroyed ones, so the first live record
        // without a parent is taken.
        if (sub->parent == nullptr && !sub->destroyed) found = sub;
    }
    // A listener still being set up is treated as not there.
    if (found == nullptr || found->listenPending) return nullptr;
    if (found->isWildCard && child && !_zinqSubject_HasWildCards(wire)) {
        _zinqcmSub exact = _zinqcm_FindSubscription(cm, wire);
        // If the exact lookup finds nothing, or just the wildcard record again, a child is added;
        // the result is NULL if that fails.
        if (exact == nullptr || exact == found) exact = _zinqcmSub_AddChild(found, wire);
        return exact;
    }
    return found;
}

// Records the inbox under which a certified peer can be reached and marks the contact as made, so
// that this member can deal with the publisher directly when it takes over.
extern "C" void _zinqcmq_LearnPeer(_zinqcmTransport cm, const char *name, const char *inbox) noexcept
{
    zinq_bool moved = ZINQ_FALSE;
    _zinqcmPeer peer = nullptr;
    if (_zinqcmPeer_UpdateByName(cm, name, inbox, &moved, &peer) == ZINQ_OK && peer != nullptr)
        peer->contactEstablished = true;
}

extern "C" void _zinqcmq_Retain(_zinqcmqTransport cmq) noexcept
{
    // A plain counter without atomics, so it relies on the transport's lock.
    ++cmq->references;
}

extern "C" void _zinqcmq_Release(_zinqcmqTransport cmq) noexcept
{
    if (cmq->references == 0 || --cmq->references != 0) return;
    // Messages still kept for a hand-over are released here without the log line that
    // dropRedirectMessages writes.
    if (cmq->redirectMessages != nullptr) {
        for (zinq_u32 i = 0; i < cmq->redirectMessages->nU; ++i)
            _zinqMsg_Release(static_cast<zinqMsg>(cmq->redirectMessages->a[i]));
        _zinqDpa_Destroy(cmq->redirectMessages);
    }
    if (cmq->schedId != nullptr) _zinqcmqScheduler_Free(cmq->schedId);
    if (cmq->workId != nullptr) _zinqcmqWorker_Free(cmq->workId);
    // Cleared so that lockMember and the hooks find no member instead of a freed one.
    if (cmq->cm != nullptr && cmq->cm->cmq == cmq) cmq->cm->cmq = nullptr;
    free(cmq);
}

// Carries out the election's decision for this member: changes the role under the lock and raises
// the matching advisory.
extern "C" void _zinqcmq_FTActionCB(zinqftMember, const char *, zinqftAction action,
                                    void *closure) noexcept
{
    if (action == ZINQFT_PREPARE_TO_ACTIVATE) return;
    _zinqcmqTransport cmq = lockMember(closure);
    if (cmq == nullptr) return;
    _zinqcmTransport cm = cmq->cm;
    // Done before the deactivation check, so even a leaving member has its limits settled.
    cmq->activeOnce = true;
    if (cmq->schedId != nullptr) _zinqcmqScheduler_SettleLimits(cmq->schedId);
    if (cmq->deactivated != 0) {
        _zinqObjectId_Unlock(cm);
        return;
    }
    // Both roles share the listener slots, so they are emptied before either role fills them.
    destroyGroupListeners(cmq);
    const bool was = _zinqcmq_IsScheduler(cmq);
    if (action == ZINQFT_ACTIVATE) becomeScheduler(cmq);
    else if (action == ZINQFT_DEACTIVATE) stopBeingScheduler(cmq);
    // Read again because the action may have changed it. Standby to scheduler raises ACTIVE and
    // scheduler to standby INACTIVE, while a standby member told to deactivate raises nothing.
    const bool now = _zinqcmq_IsScheduler(cmq);
    // INACTIVE only from a member that was the scheduler.
    if (now || was) raiseRoleAdvisory(cmq, now);
    _zinqObjectId_Unlock(cm);
}

extern "C" void _zinqcmq_FTGone(zinqftMember member, void *closure) noexcept
{
    ftGone(member, closure);
}

// ---- Public operations ---------------------------------------------------------------------

extern "C" zinq_status zinqcmTransport_CreateDistributedQueueEx(
    zinqcmTransport *cmTransport, zinqTransport transport, const char *cmName,
    zinq_u32 workerWeight, zinq_u32 workerTasks, zinq_u16 schedulerWeight,
    zinq_f64 schedulerHeartbeat, zinq_f64 schedulerActivation) noexcept
{
    ZINQ_TRACE(TRACE_DQ, "zinqcmTransport_CreateDistributedQueueEx(%p, %u, \"%s\", %u, %u, %u, %f, %f)",
               static_cast<void *>(cmTransport), transport, zinq::traceText(cmName), workerWeight,
               workerTasks, static_cast<unsigned>(schedulerWeight), schedulerHeartbeat,
               schedulerActivation);
    if (zinq_status s = _zinqcm_CheckCoreVersion(zinq_Version()); s != ZINQ_OK) return s;
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!(schedulerActivation > 0) || !(schedulerHeartbeat > 0)) return ZINQ_INVALID_ARG;
    // The activation interval must be strictly longer than the heartbeat, or a standby could take
    // over between two heartbeats of a live scheduler: 5 and 5 is refused, 5 and 6 accepted.
    if (schedulerActivation <= schedulerHeartbeat) return ZINQ_ARG_CONFLICT;
    if (cmTransport == nullptr) return ZINQ_INVALID_ARG;
    _zinqcmTransport cm = nullptr;
    if (zinq_status s = _zinqcmTransport_Create(&cm, transport, cmName, ZINQ_TRUE, nullptr,
                                                ZINQ_FALSE, nullptr, ZINQ_TRUE);
        s != ZINQ_OK)
        return s;
    // Held through the whole construction, so callbacks of listeners made in build wait in
    // lockMember until the member is complete.
    _zinqObjectId_Lock(cm);
    // Zeroed memory is relied on: event slots, counters and flags all start as 0, which means
    // "none" throughout.
    auto cmq = static_cast<_zinqcmqTransport>(calloc(1, sizeof(__zinqcmqTransport)));
    zinq_status s = cmq == nullptr ? ZINQ_NO_MEMORY : ZINQ_OK;
    if (s == ZINQ_OK) {
        // The creation reference, dropped by finishComponent after a leave or by destroyHook
        // without one.
        cmq->references = 1;
        cmq->activationIvl = schedulerActivation;
        cmq->timeScale = 1;
        if (const char *scale = getenv("ZINQCMQ_TEST_TIME_SCALE"); scale != nullptr) {
            // Only values above 0 and up to 1 are taken. Text that is no number reads as 0 and
            // leaves the scale at 1.
            const double v = strtod(scale, nullptr);
            if (v > 0 && v <= 1) cmq->timeScale = v;
        }
        cmq->cm = cm;
        // Set before build, because the hooks and callbacks reach the member through the
        // transport.
        cm->cmq = cmq;
        s = build(cmq, workerWeight, workerTasks, schedulerWeight, schedulerHeartbeat,
                  schedulerActivation);
    }
    // The public id comes first, so that a failure below ends the transport through the
    // public destroy, which joins its control thread.
    zinqcmTransport id = 0;
    if (_zinqObjectId_Set(cm, &id) != ZINQ_OK) {
        // Without an id the public destroy cannot be used, so the transport is ended directly, and
        // the creation's reference is released after the unlock.
        _zinqcmTransport_Destroy(cm);
        _zinqObjectId_Unlock(cm);
        _zinqObjectId_ReleaseEx(cm, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    _zinqObjectId_Unlock(cm);
    // The caller's `cmTransport` is written only after this point, so a failed creation leaves it
    // untouched.
    if (s != ZINQ_OK) {
        zinqcmTransport_Destroy(id);
        return s;
    }
    *cmTransport = id;
    return ZINQ_OK;
}
