// Publisher records of certified listeners: creation and destruction, registration with its
// retry timer, the discard of silent publishers, peers that moved, the relay agent's coming and
// going.
#include "libqzcm/cmlsnpub.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "libqz/msg/msg.h"
#include "libqz/msg/trace.h"
#include "libqz/runtime/evmgr.h"
#include "libqzcm/cmledger.h"
#include "libqzcm/cmlsndeliver.h"
#include "libqzcm/cmsend.h"
#include "zinq/transport.h"

namespace {

using CmRef = zinq::ObjectRef<__zinqcmTransport>;

// Clock seconds on the timers' clock (moved by tests through the core's clock seam).
zinq_i32 clockSeconds()
{
    // Whole seconds: 12.9 becomes 12. Stamps and deadlines are compared in this unit, so a
    // record's measured silence can differ from the real one by just under a second.
    return static_cast<zinq_i32>(floor(_zinqEvm_Now()));
}

// Runs when an event ended by _zinqcmPubEvent_Destroy is finished, and drops the reference taken
// there. That may be the last one and free pub, so the transport is read out and retained first,
// and pub is not touched after the release.
void pubEventComplete(zinqEvent, void *closure)
{
    auto pub = static_cast<_zinqcmPub>(closure);
    _zinqcmTransport cm = pub->sub->cm;
    _zinqObjectId_Retain(cm);
    _zinqObjectId_Lock(cm);
    _zinqcmPub_Release(pub);
    _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
}

// Does nothing for a record that is not in the list, so _zinqcmPub_Destroy can call it whatever
// the record went through before.
void forgetUnaccepted(_zinqcmPub pub)
{
    _zinqcmTransport cm = pub->sub->cm;
    if (cm->unacceptedPubs == nullptr) return;
    // Kept in age order: the oldest is the first to be forgotten.
    if (const zinq_i32 i = _zinqDpa_Find(cm->unacceptedPubs, pub); i >= 0)
        _zinqDpa_RemoveIndexOrdered(cm->unacceptedPubs, static_cast<zinq_u32>(i));
}

// Keeps the number of publisher records not proven within its bound: the oldest goes.
void boundUnaccepted(_zinqcmTransport cm, _zinqcmPub fresh)
{
    // The list is made at the first publisher. If memory runs out here or in the add below, the
    // new record stays in use and is just not counted towards the bound.
    if (cm->unacceptedPubs == nullptr && (cm->unacceptedPubs = _zinqDpa_Create(8)) == nullptr)
        return;
    if (!_zinqDpa_Add(cm->unacceptedPubs, fresh)) return;
    // The loop ends because _zinqcmPub_Destroy takes the record out of this list through
    // forgetUnaccepted, so index 0 then holds the next oldest. New records are added at the end
    // and are the last to go.
    while (cm->unacceptedPubs->nU > ZINQCM_UNACCEPTED_PUBLISHERS) {
        auto oldest = static_cast<_zinqcmPub>(cm->unacceptedPubs->a[0]);
        // Logged once per transport; later evictions are silent.
        if (!cm->unacceptedBoundLogged) {
            cm->unacceptedBoundLogged = true;
            _zinq_derror("zinqcm: %s: more than %u publishers not accepted with data of theirs; "
                         "the oldest are forgotten",
                         cm->cmName, ZINQCM_UNACCEPTED_PUBLISHERS);
        }
        _zinqcmPub_Destroy(oldest);
    }
}

// The registration request (RRQ) to the publisher's control inbox.
void sendRegRequest(_zinqcmSub sub, _zinqcmPub pub, _zinqcmPeer peer)
{
    _zinqcmTransport cm = sub->cm;
    zinqMsg msg = nullptr;
    if (_zinqcm_BuildControlMessage(cm, pmtRegRequest, cm->cmName, peer->inbox, sub->subject,
                                    cm->inbox, ZINQ_FALSE, &msg) != ZINQ_OK)
        return;
    // Bit 4 is set when at least one of three conditions holds, bit 1 for a transport with a
    // ledger. A ledger transport whose record stands at sequence number 10 sends 4 | 1 = 5.
    zinq_u32 flags = 0;
    if ((cm->flags & ZINQCM_FLAG_REQUEST_OLD) != 0 || pub->seqno != 0 || sub->askKept) flags |= 4;
    if ((cm->flags & ZINQCM_FLAG_LEDGER) != 0) flags |= 1;
    // The first field that fails skips the rest and the send, so an incomplete request never goes
    // out. Nothing is reported to the caller: the registration timer, started before this call,
    // leads to the next try.
    zinq_status s = zinqMsg_AddU32Ex(msg, "cmflg", flags, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "crt", pub->creation, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "inc", pub->incarnation, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "lcrt", cm->creation, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(msg, "linc", cm->incarnation, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU64Ex(msg, "regid", pub->regId, 0);
    if (s == ZINQ_OK) (void)zinqTransport_Send(cm->transport, msg);
    zinqMsg_Destroy(msg);
}

// The registration timer: no answer within its interval.
void regRequestTimeout(zinqEvent, zinqMsg, void *closure)
{
    // The record is still allocated even if it was destroyed meanwhile, because
    // _zinqcmPubEvent_Destroy keeps a reference until pubEventComplete has run.
    auto pub = static_cast<_zinqcmPub>(closure);
    _zinqcmTransport cm = pub->sub->cm;
    _zinqObjectId_Retain(cm);
    _zinqObjectId_Lock(cm);
    CmRef held;
    held.adopt(cm, true);
    // Checked only under the lock: another thread may have destroyed the record or the transport
    // while this callback waited for it.
    if (pub->isDestroyed || _zinqObjectId_IsInvalid(cm)) return;
    // The expired timer is ended in every case; a retry gets a new one from
    // _zinqcmSub_RegisterWithPublisher.
    _zinqcmPubEvent_Destroy(pub, &pub->registrationTimer);
    char subject[ZINQCM_SUBJECT_TEXT];
    _zinqcm_GenRegAdv1(cm, _zinqcmSub_SubjectText(pub->sub, subject), "NO_RESPONSE",
                       ZINQCM_ADV_WARN, pub->name, "sender");
    // Retries are for a transport without a relay agent or with one that is willing to connect;
    // otherwise the record gives up at once. With an allowance of 3, the first two timeouts leave
    // 2 and 1 and send again, and the third reaches 0 and gives up.
    if (cm->ra == nullptr || !cm->raDontWantToConnect) {
        // The allowance never counts below 0: a record that gave up before gives up again at
        // its next timeout instead of retrying for ever.
        if (pub->retries > 0 && --pub->retries != 0) {
            _zinqcmSub_RegisterWithPublisher(pub->sub, pub);
            return;
        }
    }
    // A record with a sequence number is kept, since destroying it would lose the position reached
    // in that publisher's stream. One still at 0 has nothing to keep.
    if (pub->seqno != 0)
        pub->state = cpsRestored;
    else
        _zinqcmPub_Destroy(pub);
}

// The inactivity check: publisher records silent for the interval are discarded; the timer is
// set to the earliest remaining deadline.
void pubTimeOut(zinqEvent event, zinqMsg, void *closure)
{
    auto cm = static_cast<_zinqcmTransport>(closure);
    _zinqObjectId_Retain(cm);
    _zinqObjectId_Lock(cm);
    CmRef held;
    held.adopt(cm, true);
    // The timer may have been stopped or replaced while this callback waited for the lock; a tick
    // of an old timer must not discard anything.
    if (cm->pubTimeoutId != event || cm->pubTimeoutId == 0 || cm->activeSubList == nullptr) return;
    const zinq_i32 now = clockSeconds();
    // The longest wait that can be needed; the loop only shortens it. With an interval of 60 at
    // second 1000, a record stamped 970 has its deadline at 1030 and makes the next wait 30, while
    // one stamped 940 has reached 1000 and is discarded.
    zinq_i32 next = now + cm->pubTimeout;
    // Silent records are collected first and destroyed after the walk, because _zinqcmPub_Destroy
    // removes them from cpSet and may take the whole listener record out of activeSubList, both of
    // which are being walked here.
    _zinqDpa gone = _zinqDpa_Create(4);
    _zinqDpa all = _zinqSublist_All(cm->activeSubList);
    for (zinq_u32 i = 0; all != nullptr && i < all->nU; ++i) {
        auto sub = static_cast<_zinqcmSub>(all->a[i]);
        for (zinq_u32 j = 0; j < sub->cpSet->nU; ++j) {
            auto pub = static_cast<_zinqcmPub>(sub->cpSet->a[j]);
            // 0 means never stamped, as for a record created while the check was off. It cannot
            // expire until something stamps it.
            if (pub->updateTime == 0) continue;
            const zinq_i32 deadline = pub->updateTime + cm->pubTimeout;
            if (now - deadline >= 0) {
                if (gone != nullptr) _zinqDpa_Add(gone, pub);
            } else if (deadline - next < 0) {
                next = deadline;
            }
        }
    }
    for (zinq_u32 i = 0; gone != nullptr && i < gone->nU; ++i) {
        auto pub = static_cast<_zinqcmPub>(gone->a[i]);
        // The queue's hook runs before the destruction, while the record still has its maps and
        // its peer.
        if ((cm->flags & ZINQCM_FLAG_QUEUE) != 0 && cm->qPubTimeout != nullptr)
            cm->qPubTimeout(cm, pub->sub, pub);
        _zinqcmPub_Destroy(pub);
    }
    _zinqDpa_Destroy(gone);
    zinq_i32 wait = next - now;
    if (wait <= 0) wait = 1;
    zinqEvent_ResetTimerInterval(cm->pubTimeoutId, static_cast<zinq_f64>(wait));
}

} // namespace

extern "C" bool _zinqcm_InactivityChecked(_zinqcmTransport cm) noexcept
{
    return cm->pubTimeoutId != 0;
}

extern "C" void _zinqcmPub_UpdateTimestamp(_zinqcmPub pub) noexcept
{
    if (pub != nullptr) pub->updateTime = clockSeconds();
}

// Without a running check the stamp is left alone, so records created in that time stay at 0 and
// pubTimeOut passes over them.
extern "C" void _zinqcmPub_StampIfChecked(_zinqcmPub pub) noexcept
{
    if (pub != nullptr && _zinqcm_InactivityChecked(pub->sub->cm)) _zinqcmPub_UpdateTimestamp(pub);
}

// Works as a pair with _zinqcmPub_DataSeen: each sets its own flag, and whichever comes second
// takes the record off the bounded list. The order of the two does not matter, and one alone
// leaves the record open to eviction.
extern "C" void _zinqcmPub_Accepted(_zinqcmPub pub) noexcept
{
    pub->accepted = true;
    if (pub->dataSeen) forgetUnaccepted(pub);
}

extern "C" void _zinqcmPub_DataSeen(_zinqcmPub pub) noexcept
{
    pub->dataSeen = true;
    if (pub->accepted) forgetUnaccepted(pub);
}

extern "C" _zinqcmPub _zinqcmSub_FindPublisher(_zinqcmSub sub, const char *name) noexcept
{
    // An empty name counts as no publisher, so it never matches a record.
    if (sub == nullptr || name == nullptr || name[0] == '\0') return nullptr;
    for (zinq_u32 i = 0; i < sub->cpSet->nU; ++i) {
        auto pub = static_cast<_zinqcmPub>(sub->cpSet->a[i]);
        if (strcmp(pub->name, name) == 0) return pub;
    }
    return nullptr;
}

// Returns a record owned by sub->cpSet, or NULL with nothing added. The caller gets no reference
// of its own: the initial one is dropped by _zinqcmPub_Destroy, so a caller that gives up the lock
// and still needs the record must retain it.
extern "C" _zinqcmPub _zinqcmSub_AddPublisher(_zinqcmSub sub, const char *name, const char *reply,
                                              zinq_u32 creation, zinq_u32 incarnation,
                                              zinq_bool issueAdvisory) noexcept
{
    _zinqcmTransport cm = sub->cm;
    // The zeroed memory matters: event handles at 0 mean no event, and updateTime at 0 means not
    // stamped.
    auto pub = static_cast<_zinqcmPub>(calloc(1, sizeof(__zinqcmPub)));
    if (pub == nullptr) return nullptr;
    pub->references = 1;
    if ((pub->name = strdup(name)) == nullptr) {
        free(pub);
        return nullptr;
    }
    zinq_bool moved = ZINQ_FALSE;
    _zinqcmPeer peer = nullptr;
    // Done before the listener record is retained, so a failure up to here needs only the two
    // frees; later failures go through _zinqcmPub_Release, which also gives back that reference.
    if (_zinqcmPeer_UpdateByName(cm, name, reply, &moved, &peer) != ZINQ_OK || peer == nullptr) {
        free(pub->name);
        free(pub);
        return nullptr;
    }
    _zinqObjectId_Retain(sub);
    pub->sub = sub;
    pub->state = cpsRestored;
    pub->retries = ZINQCM_REGISTRATION_RETRIES;
    pub->creation = creation;
    pub->incarnation = incarnation;
    pub->stamp = cm->incarnation;
    pub->ackMap = _zinqU64Hash_Create(8);
    pub->greenRoom = _zinqDpa_Create(4);
    bool ok = pub->ackMap != nullptr && pub->greenRoom != nullptr;
    // Only queue transports get these two maps and the scheduler listener; for others they stay
    // NULL and 0.
    if (ok && (cm->flags & ZINQCM_FLAG_QUEUE) != 0) {
        pub->accMap = _zinqU64Hash_Create(8);
        pub->msgMap = _zinqU64Hash_Create(8);
        char subject[ZINQCM_SUBJECT_BUFFER];
        _zinq_snprintf(subject, sizeof subject, "_QZCMQ.SCHEDULER.UNBLOCKED.%s", cm->cmName);
        ok = pub->accMap != nullptr && pub->msgMap != nullptr &&
             zinqEvent_CreateListener(&pub->schedulerUnblockedId, cm->cmQueue,
                                      _zinqcmPub_SchedulerUnblocked, ZINQ_ID_PROCESS_TRANSPORT,
                                      subject, pub) == ZINQ_OK;
    }
    // While the check runs, a new record starts with a full interval ahead of it instead of being
    // exempt.
    if (ok) _zinqcmPub_StampIfChecked(pub);
    if (ok && (cm->flags & ZINQCM_FLAG_LEDGER) != 0) ok = _zinqcmPub_WriteRecord(pub) == ZINQ_OK;
    if (!ok) {
        _zinqcmPub_Release(pub);
        return nullptr;
    }
    // Taken only once the failures that end in _zinqcmPub_Release are past, because that function
    // does not give back a peer; _zinqcmPub_Destroy does.
    _zinqcmPeer_Retain(peer);
    pub->peer = peer;
    if (!_zinqDpa_Add(sub->cpSet, pub)) {
        _zinqcmPub_Destroy(pub);
        return nullptr;
    }
    // Must follow the add to cpSet: evicting another record of the same listener could otherwise
    // leave the set empty, and _zinqcmPub_Destroy would then destroy the listener record in use
    // here.
    boundUnaccepted(cm, pub);
    if (issueAdvisory) {
        char subject[ZINQCM_SUBJECT_TEXT];
        _zinqcm_GenRegAdv1(cm, _zinqcmSub_SubjectText(sub, subject), "DISCOVERY", ZINQCM_ADV_INFO,
                           name, "sender");
    }
    return pub;
}

extern "C" void _zinqcmPub_Retain(_zinqcmPub pub) noexcept
{
    ++pub->references;
}

// The last reference frees the memory. The listener record is read out before the free and
// released after it, because pub held a reference to it from its creation on.
extern "C" void _zinqcmPub_Release(_zinqcmPub pub) noexcept
{
    if (pub == nullptr || --pub->references != 0) return;
    _zinqcmGreenRoom_Clear(pub);
    _zinqDpa_Destroy(pub->greenRoom);
    _zinqU64Hash_Destroy(pub->ackMap);
    _zinqU64Hash_Destroy(pub->accMap);
    _zinqU64Hash_Destroy(pub->msgMap);
    _zinqcmSub sub = pub->sub;
    free(pub->name);
    free(pub);
    if (sub != nullptr) _zinqObjectId_ReleaseEx(sub, ZINQ_FALSE);
}

// Ends one of the record's events and clears its handle, so a second call does nothing. The handle
// lies inside pub, so the caller must be sure that the record outlives the call.
extern "C" void _zinqcmPubEvent_Destroy(_zinqcmPub pub, zinqEvent *event) noexcept
{
    if (*event == 0) return;
    // Taken before the call because the completion callback may run on another thread at once. If
    // the call fails, no completion is expected and the reference is given back here.
    _zinqcmPub_Retain(pub);
    if (zinqEvent_DestroyEx(*event, pubEventComplete) != ZINQ_OK) _zinqcmPub_Release(pub);
    *event = 0;
}

// Takes the record out of use at once; its memory lasts until the events still ending have dropped
// their references. Repeated calls return ZINQ_OK. Afterwards neither pub nor its listener record
// may be used without a reference of one's own.
extern "C" zinq_status _zinqcmPub_Destroy(_zinqcmPub pub) noexcept
{
    if (pub == nullptr || pub->sub == nullptr || pub->sub->cm == nullptr) return ZINQ_INVALID_ARG;
    if (pub->isDestroyed) return ZINQ_OK;
    _zinqcmSub sub = pub->sub;
    _zinqcmTransport cm = sub->cm;
    // Set before the teardown so that callbacks waiting for the lock, such as regRequestTimeout,
    // see it and return.
    pub->isDestroyed = 1;
    if (_zinqcmPeer peer = pub->peer; peer != nullptr) {
        pub->peer = nullptr;
        _zinqcmPeer_Release(peer);
        if (zinqcm::peerIsIdle(peer) && _zinqcmPeer_FindByName(cm, peer->name) == peer)
            _zinqcmPeer_Destroy(peer);
    }
    _zinqcmPubEvent_Destroy(pub, &pub->registrationTimer);
    _zinqcmPubEvent_Destroy(pub, &pub->greenRoomDispatchTimer);
    _zinqcmPubEvent_Destroy(pub, &pub->ackTimer);
    _zinqcmPubEvent_Destroy(pub, &pub->nakTimer);
    _zinqcmPubEvent_Destroy(pub, &pub->schedulerUnblockedId);
    // A failure to delete the ledger record does not stop the teardown; it is only passed on as
    // the result.
    const zinq_status result = _zinqcm_DeleteRecord(cm, &pub->ledgerId, ZINQ_FALSE);
    _zinqcmGreenRoom_Clear(pub);
    pub->ackMap = _zinqU64Hash_Destroy(pub->ackMap);
    pub->accMap = _zinqU64Hash_Destroy(pub->accMap);
    // The map's values are messages whose references belong to this record, so they are released
    // one by one before the map goes.
    if (pub->msgMap != nullptr) {
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(pub->msgMap, &it);
        zinq_u64 key = 0;
        void *value = nullptr;
        while (_zinqU64Hash_Next(&it, &key, &value))
            if (value != nullptr) _zinqMsg_Release(static_cast<zinqMsg>(value));
        pub->msgMap = _zinqU64Hash_Destroy(pub->msgMap);
    }
    forgetUnaccepted(pub);
    _zinqDpa_Remove(sub->cpSet, pub);
    // A child record (or a pending one) left without publishers keeps nothing.
    if (!sub->destroyed && sub->cpSet->nU == 0 && !sub->isQzLID &&
        (sub->parent != nullptr || sub->listenPending)) {
        // The listener record's memory is still held by pub's own reference, which the
        // _zinqcmPub_Release below drops.
        _zinqSublist_Remove(cm->activeSubList, sub->subject, sub);
        _zinqcmSub_Destroy(sub);
    }
    _zinqcmPub_Release(pub);
    return result;
}

extern "C" void _zinqcmSub_RegisterWithPublisher(_zinqcmSub sub, _zinqcmPub pub) noexcept
{
    _zinqcmTransport cm = sub->cm;
    // A destroyed record must not get a new timer: its events have been ended already, and nothing
    // would end this one.
    if (_zinqcm_IsWorkerOnly(cm) || pub->isDestroyed) return;
    // The timer is set before anything is sent, so a lost request, or one held back by the returns
    // below, still runs into regRequestTimeout.
    if (pub->registrationTimer != 0)
        zinqEvent_ResetTimerInterval(pub->registrationTimer, ZINQCM_REGISTRATION_INTERVAL);
    else if (zinqEvent_CreateTimer(&pub->registrationTimer, cm->cmQueue, regRequestTimeout,
                                   ZINQCM_REGISTRATION_INTERVAL, pub) != ZINQ_OK)
        pub->registrationTimer = 0;
    pub->state = cpsRegistering;
    // A new request: an answer to an earlier one no longer counts.
    pub->regId = _zinqcm_NewRegistrationId();
    _zinqcmPeer peer = pub->peer;
    if (peer == nullptr || peer->inbox == nullptr) return;
    // With a relay agent, the request waits until the agent's inbox is known and it is willing to
    // connect. The record stays in cpsRegistering, which makes _zinqcm_CLHandleRaConnect register
    // it again.
    if (cm->ra != nullptr && (cm->ra->inbox == nullptr || cm->raDontWantToConnect)) return;
    sendRegRequest(sub, pub, peer);
}

extern "C" void _zinqcmTransport_RestartPublisherInactivityTimer(_zinqcmTransport cm) noexcept
{
    // Safe to call repeatedly: it starts a timer only when an interval is set and none is running.
    // After the first check pubTimeOut sets the interval itself.
    if (cm->pubTimeout != 0 && cm->pubTimeoutId == 0 &&
        zinqEvent_CreateTimer(&cm->pubTimeoutId, cm->cmQueue, pubTimeOut,
                              ZINQCM_INACTIVITY_FIRST_CHECK, cm) != ZINQ_OK)
        cm->pubTimeoutId = 0;
}

extern "C" void _zinqcm_StopPublisherInactivity(_zinqcmTransport cm) noexcept
{
    // No completion callback is needed, since a tick already on its way finds another pubTimeoutId
    // and returns. The interval stays in pubTimeout, so the check can be restarted later.
    if (cm->pubTimeoutId != 0) zinqEvent_DestroyEx(cm->pubTimeoutId, nullptr);
    cm->pubTimeoutId = 0;
}

extern "C" zinq_status zinqcmTransport_SetPublisherInactivityDiscardInterval(
    zinqcmTransport cmTransport, zinq_i32 timeout) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_SetPublisherInactivityDiscardInterval(%u, %d)",
               cmTransport, timeout);
    if (timeout < 0) return ZINQ_INVALID_ARG;
    CmRef cm;
    if (cm.get(cmTransport, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK)
        return ZINQ_INVALID_TRANSPORT;
    // Kept even for a worker-only transport, which starts no timer here. If the check is already
    // running, the new interval is only stored, and pubTimeOut applies it at its next tick.
    cm->pubTimeout = timeout;
    if (_zinqcm_IsWorkerOnly(cm.get())) return ZINQ_OK;
    if (timeout != 0 && cm->pubTimeoutId == 0)
        return zinqEvent_CreateTimer(&cm->pubTimeoutId, cm->cmQueue, pubTimeOut,
                                     ZINQCM_INACTIVITY_FIRST_CHECK, cm.get());
    // An interval of 0 turns the check off. Stamps already made stay in the records and count
    // again if the check is turned on later.
    if (timeout == 0 && cm->pubTimeoutId != 0) {
        zinqEvent_DestroyEx(cm->pubTimeoutId, nullptr);
        cm->pubTimeoutId = 0;
    }
    return ZINQ_OK;
}

extern "C" void _zinqcm_CLHandlePeerMoved(_zinqcmPeer peer) noexcept
{
    _zinqcmTransport cm = peer->cm;
    if (cm == nullptr || _zinqcm_IsWorkerOnly(cm) || cm->activeSubList == nullptr) return;
    _zinqDpa all = _zinqSublist_All(cm->activeSubList);
    // A copy, so that changes to activeSubList during the loop cannot shift the walk.
    _zinqDpa subs = all != nullptr ? _zinqDpa_Copy(all) : nullptr;
    for (zinq_u32 i = 0; subs != nullptr && i < subs->nU; ++i) {
        auto sub = static_cast<_zinqcmSub>(subs->a[i]);
        _zinqcmPub pub = _zinqcmSub_FindPublisher(sub, peer->name);
        if (pub == nullptr) continue;
        // Messages held from the old place are dropped and their dispatch stopped before the new
        // registration. The sequence number stays, and when it is not 0 the request carries bit 4.
        _zinqcmGreenRoom_Clear(pub);
        stopGreenRoomDispatch(pub);
        _zinqcmSub_RegisterWithPublisher(sub, pub);
    }
    _zinqDpa_Destroy(subs);
}

extern "C" void _zinqcm_CLHandlePeerAnnounce(_zinqcmPeer, zinq_u32) noexcept
{
}

extern "C" void _zinqcm_SendRaSubscriptionEvent(_zinqcmSub sub, _zinqcmMsgType type) noexcept
{
    _zinqcmTransport cm = sub->cm;
    // Without a state subject there is nobody to tell. The rest is best effort: a failed step
    // drops the event without a report.
    if (cm->raStateSubject == nullptr) return;
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return;
    if (zinqMsg_SetSendSubject(msg, cm->raStateSubject) == ZINQ_OK &&
        zinqMsg_AddStringEx(msg, "cmtyp", _zinqcmMsgType_Map(type), 0) == ZINQ_OK &&
        zinqMsg_AddSubjectEx(msg, "cmsub", sub->subject, 0) == ZINQ_OK)
        (void)zinqcmTransport_Send(_zinqObjectId_GetId(cm), msg);
    zinqMsg_Destroy(msg);
}

extern "C" void _zinqcm_CLHandleRaConnect(_zinqcmTransport cm) noexcept
{
    if (cm->activeSubList == nullptr || cm->raStateSubject == nullptr) return;
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return;
    _zinqDpa all = _zinqSublist_All(cm->activeSubList);
    _zinqDpa subs = all != nullptr ? _zinqDpa_Copy(all) : nullptr;
    bool ok = zinqMsg_SetSendSubject(msg, cm->raStateSubject) == ZINQ_OK &&
              zinqMsg_AddStringEx(msg, "cmtyp", "STT", 0) == ZINQ_OK;
    for (zinq_u32 i = 0; ok && subs != nullptr && i < subs->nU; ++i) {
        auto sub = static_cast<_zinqcmSub>(subs->a[i]);
        // One message carries a cmlsub field for each listener record; those still pending are
        // left out.
        if (!sub->listenPending) (void)zinqMsg_AddSubjectEx(msg, "cmlsub", sub->subject, 0);
    }
    if (ok) (void)zinqcmTransport_Send(_zinqObjectId_GetId(cm), msg);
    zinqMsg_Destroy(msg);
    // Runs even if the state message could not be built, since registration does not depend on it.
    for (zinq_u32 i = 0; subs != nullptr && i < subs->nU; ++i) {
        auto sub = static_cast<_zinqcmSub>(subs->a[i]);
        for (zinq_u32 j = 0; j < sub->cpSet->nU; ++j) {
            auto pub = static_cast<_zinqcmPub>(sub->cpSet->a[j]);
            // Records in cpsRestored, where a disconnect puts them, are passed over. One whose
            // request was held back for lack of the agent's inbox is in cpsRegistering and is
            // asked for now.
            if (pub->state != cpsRestored) _zinqcmSub_RegisterWithPublisher(sub, pub);
        }
    }
    _zinqDpa_Destroy(subs);
}

extern "C" void _zinqcm_CLHandleRaDisconnect(_zinqcmTransport cm) noexcept
{
    _zinqDpa all = cm->activeSubList != nullptr ? _zinqSublist_All(cm->activeSubList) : nullptr;
    for (zinq_u32 i = 0; all != nullptr && i < all->nU; ++i) {
        auto sub = static_cast<_zinqcmSub>(all->a[i]);
        for (zinq_u32 j = 0; j < sub->cpSet->nU; ++j) {
            auto pub = static_cast<_zinqcmPub>(sub->cpSet->a[j]);
            // Without the agent no answer can be expected, so the timers are ended; otherwise
            // regRequestTimeout would use up the retries and destroy records still at sequence
            // number 0. Held messages and sequence numbers are left as they are.
            _zinqcmPubEvent_Destroy(pub, &pub->registrationTimer);
            pub->state = cpsRestored;
        }
    }
}
