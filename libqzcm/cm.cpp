// The certified transport: creation with the name rules, the control thread, the hooks on the
// ordinary transport, teardown, the accessors, the certified fields of messages, the control
// inbox, and the library's version.
#include "libqzcm/cm.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/clock.h"
#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/trace.h"
#include "libqz/subject/subject.h"
#include "libqzcm/cmledger.h"
#include "libqzcm/cmlsnpub.h"
#include "libqzcm/cmrelay.h"
#include "libqzcm/cmsendmsg.h"
#include "libqzcm/cmsendreg.h"
#include "libqzcm/cmsendrelease.h"
#include "zinq/open.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

namespace {

// zinqcm_Version() returns this text as it is. The check of the core library does not use it: that
// compares the two numbers below with the core's own version text.
constexpr const char kVersion[] = "8.4.5";
// The oldest core this library runs on.
constexpr unsigned kCoreMajor = 6, kCoreMinor = 7;

using CmRef = zinq::ObjectRef<__zinqcmTransport>;

// Names that belong to the system: refused as certified names (plain prefix comparison).
constexpr const char *kReservedPrefixes[] = {"_QZ", "_INBOX", "_DIRECT", "_LOCAL"};

// Dispatches the private queue until it is destroyed, then gives up the thread's reference.
void *controlThread(void *arg)
{
    auto cm = static_cast<_zinqcmTransport>(arg);
    _zinqObjectId_Lock(cm);
    // The handle is copied under the lock because destroyQueue() sets cm->cmQueue to 0 before it
    // destroys the queue. The loop works on the copy and never reads the field again.
    const zinqQueue queue = cm->cmQueue;
    _zinqObjectId_Unlock(cm);
    // A timeout of -1 waits without limit, so the loop turns only on dispatched events. The first
    // status other than ZINQ_OK, as after the queue's destruction, ends the thread.
    while (zinqQueue_TimedDispatch(queue, -1) == ZINQ_OK) {
    }
    _zinqObjectId_ReleaseEx(cm, ZINQ_FALSE);
    return nullptr;
}

// Runs as the completion of the queue's destruction, or directly from destroyQueue() when that
// destruction is refused. Either way it uses up the one reference destroyQueue() took, so it must
// run exactly once for each Retain there.
void queueGone(zinqQueue, void *closure)
{
    auto cm = static_cast<_zinqcmTransport>(closure);
    _zinqObjectId_Lock(cm);
    // The member's slot is called before the peers go. Transports that are no members, or whose
    // slot was not filled, skip it.
    if ((cm->flags & ZINQCM_FLAG_QUEUE) != 0 && cm->qDestroy != nullptr) cm->qDestroy(cm->cmq);
    _zinqcmPeer_DestroyAll(cm);
    // ZINQ_TRUE tells the release that the lock is held, which is why no unlock appears here. The
    // record may be freed by this call, so nothing may touch cm after it.
    _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
}

// The goodbye: a message without fields on "_QZCM.NOT_ACTIVE.<name>".
void sendGoodbye(_zinqcmTransport cm)
{
    // The goodbye is best effort: failing to make the message, set its subject or send it is not
    // reported, and teardown goes on.
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return;
    // A name given by the caller has at most 223 characters. With the 17 of "_QZCM.NOT_ACTIVE."
    // and the terminator that makes 241 bytes, so the buffer of 255 does not cut it. A subject the
    // message refuses is simply not sent.
    char subject[ZINQCM_SUBJECT_BUFFER];
    _zinq_snprintf(subject, sizeof subject, "_QZCM.NOT_ACTIVE.%s", cm->cmName);
    if (zinqMsg_SetSendSubject(msg, subject) == ZINQ_OK)
        (void)zinqTransport_Send(cm->transport, msg);
    zinqMsg_Destroy(msg);
}

// The ordinary transport is being destroyed: say goodbye and stop writing the ledger. The
// certified transport itself stays usable.
zinq_status prepareCleanup(zinqTransport, zinqMsg *, void *closure)
{
    auto cm = static_cast<_zinqcmTransport>(closure);
    _zinqObjectId_Lock(cm);
    // The hook can run while the certified transport is already being torn down; then that
    // teardown does this work and nothing is done here.
    if (!_zinqObjectId_IsInvalid(cm)) {
        // Sent first, while the ordinary transport can still carry it. A transport with a relay
        // agent disconnects from the agent below instead, and a queue member with an inactive
        // scheduler stays silent because the name is still in use by the other members.
        if ((cm->flags & ZINQCM_FLAG_RELAY) == 0 && zinqcm::speaksForName(cm)) sendGoodbye(cm);
        _zinqcm_CPHandleDestroy(cm);
        if ((cm->flags & ZINQCM_FLAG_RELAY) != 0) (void)_zinqcm_RaDisconnect(cm);
        _zinqcm_CloseLedger(cm, ZINQ_FALSE);
    }
    _zinqObjectId_Unlock(cm);
    return ZINQ_OK;
}

// The ordinary transport has reconnected to its daemon: announce the name again.
zinq_status reconnected(zinqTransport, zinqMsg *, void *closure)
{
    auto cm = static_cast<_zinqcmTransport>(closure);
    _zinqObjectId_Lock(cm);
    if (!_zinqObjectId_IsInvalid(cm)) {
        // The same rule as for the goodbye: only a transport that speaks for its name and has no
        // relay agent announces it. The member's slot below is called whether or not its scheduler
        // is active.
        if ((cm->flags & ZINQCM_FLAG_RELAY) == 0 && zinqcm::speaksForName(cm))
            _zinqcm_Announce(cm, pmtAnnounce);
        if ((cm->flags & ZINQCM_FLAG_QUEUE) != 0 && cm->qReconnect != nullptr) cm->qReconnect(cm);
    }
    _zinqObjectId_Unlock(cm);
    return ZINQ_OK;
}

// Takes the address of the handle so that it can be set to 0, which makes a second call harmless.
// Teardown after a failed build() also relies on this: handles never made must read 0 and are
// skipped.
void destroyEvent(zinqEvent *event)
{
    if (*event != 0) zinqEvent_DestroyEx(*event, nullptr);
    *event = 0;
}

// The same pattern as destroyEvent(), with nullptr as the mark for a hook not made or already
// gone.
void destroyHook(zinqTransportHook *hook)
{
    if (*hook != nullptr) zinqTransportHook_Destroy(*hook);
    *hook = nullptr;
}

// Teardown shared by both destroy operations. Record locked.
void destroyCommon(_zinqcmTransport cm)
{
    _zinqcm_CPHandleDestroy(cm);
    // The timer and both hooks go before the ledger is closed, so that neither is left to start
    // work on a closed ledger.
    destroyEvent(&cm->sendTimerId);
    destroyHook(&cm->beforeTransportEndHook);
    destroyHook(&cm->reconnectHook);
    // With a ledger the records of peers nobody else refers to are deleted before it closes.
    _zinqcm_CloseLedger(cm, ZINQ_TRUE);
    destroyEvent(&cm->inboxId);
    destroyEvent(&cm->announceId);
    destroyEvent(&cm->announceRequestId);
    destroyEvent(&cm->raGoneId);
    destroyEvent(&cm->truncId);
    destroyEvent(&cm->sendAnnounceId);
    _zinqcm_StopPublisherInactivity(cm);
}

// The certified listener records with their publisher records.
void destroyListenerRecords(_zinqcmTransport cm)
{
    _zinqcm_DestroyActiveSubs(cm);
    // The result is stored back because _zinqcmTransport_Free() passes this field to the same call
    // again; a stale pointer here would be destroyed twice.
    cm->activeSubList = _zinqSublist_Destroy(cm->activeSubList);
}

// Destroys the private queue; its completion destroys the peers and drops a reference taken
// here. Without a queue (a half-made record) the peers go at once.
void destroyQueue(_zinqcmTransport cm, bool withCompletion)
{
    if (cm->cmQueue == 0) {
        _zinqcmPeer_DestroyAll(cm);
        return;
    }
    const zinqQueue queue = cm->cmQueue;
    // Cleared before the destruction starts, so that a later call takes the branch above and the
    // queue is destroyed only once.
    cm->cmQueue = 0;
    if (!withCompletion) {
        // Used by _zinqcm_CMQDone(), which has already destroyed the peers itself and needs no
        // completion.
        zinqQueue_DestroyEx(queue, nullptr, nullptr);
        return;
    }
    // The caller may drop its own reference before the completion runs; this one keeps the record
    // alive until queueGone() has finished with it.
    _zinqObjectId_Retain(cm);
    // When the destruction is refused the completion is run by hand, otherwise the peers and the
    // reference just taken would be left over. It locks the record again, which the recursive lock
    // allows.
    if (zinqQueue_DestroyEx(queue, queueGone, cm) != ZINQ_OK) queueGone(queue, cm);
}

// Joins the control thread (detaches it when called on it).
void endControlThread(_zinqcmTransport cm)
{
    // A thread never started or already ended leaves nullptr here, so the destroy operations and
    // _zinqcmTransport_Free() can both call this. It must be called without the record lock, as
    // the control thread may need that lock to finish.
    if (cm->cm_thread == nullptr) return;
    // A thread that joined itself would wait forever. This happens when the last reference is
    // dropped on the control thread, or when a callback on it destroys the transport.
    if (_zinqThread_IsCurrentThread(cm->cm_thread))
        _zinqThread_Detach(cm->cm_thread);
    else
        _zinqThread_Join(cm->cm_thread);
    _zinqThread_Destroy(cm->cm_thread);
    cm->cm_thread = nullptr;
}

// Makes a listener for a subject with the transport's own name in it; format must hold exactly one
// %s. The listener sits on the private queue, so its callback runs on the control thread.
zinq_status listen(_zinqcmTransport cm, zinqEvent *event, const char *format,
                   zinqEventCallback callback)
{
    char subject[ZINQCM_SUBJECT_BUFFER];
    _zinq_snprintf(subject, sizeof subject, format, cm->cmName);
    return zinqEvent_CreateListener(event, cm->cmQueue, callback, cm->transport, subject, cm);
}

// Adds the length limit to the name rule: 223 characters pass, 224 do not. The name must not be
// NULL, since its length is taken first; the callers test for that.
zinq_status checkName(const char *name)
{
    if (strlen(name) >= ZINQCM_NAME_LIMIT || !_zinqcm_IsValidName(name)) return ZINQ_INVALID_ARG;
    return ZINQ_OK;
}

// Parts of creation that can fail after the record exists. Record unlocked, not yet shared.
zinq_status build(_zinqcmTransport cm, const char *cmName, zinq_bool requestOld,
                  const char *ledgerName, zinq_bool syncLedger, const char *relayAgent,
                  zinq_bool distributedQueue)
{
    char text[ZINQCM_SUBJECT_BUFFER];
    // A transport without a name takes a fresh inbox subject as its name. That name does not go
    // through checkName(), which refuses names beginning with "_INBOX".
    if (cmName == nullptr) {
        if (zinq_status s = zinqTransport_CreateInbox(cm->transport, text, sizeof text);
            s != ZINQ_OK)
            return s;
        cmName = text;
    }
    // The copy must be made here: cmName may point into text, which is overwritten below with the
    // subject of the control inbox.
    if ((cm->cmName = strdup(cmName)) == nullptr) return ZINQ_NO_MEMORY;
    cm->defaultSendTTL = 0;
    cm->hadLedger = false;
    cm->activeSubList = _zinqSublist_Create();
    cm->activeSndList = _zinqSublist_Create();
    cm->peers = _zinqHash_Create(8);
    if (cm->activeSubList == nullptr || cm->activeSndList == nullptr || cm->peers == nullptr ||
        zinqQueue_Create(&cm->cmQueue) != ZINQ_OK)
        return ZINQ_NO_MEMORY;
    zinqQueue_SetName(cm->cmQueue, "zinqcm");

    if (zinq_status s = zinqTransport_CreateInbox(cm->transport, text, sizeof text); s != ZINQ_OK)
        return s;
    if ((cm->inbox = strdup(text)) == nullptr) return ZINQ_NO_MEMORY;
    // Messages may arrive from now on, but they wait in the private queue: nothing dispatches it
    // until the control thread starts at the end of build().
    if (zinq_status s = zinqEvent_CreateListener(&cm->inboxId, cm->cmQueue, _zinqcm_Callback,
                                                 cm->transport, cm->inbox, cm);
        s != ZINQ_OK)
        return s;

    if (requestOld == 1) cm->flags |= ZINQCM_FLAG_REQUEST_OLD;
    cm->flags &= ~ZINQCM_FLAG_RELAY;
    if (relayAgent != nullptr) {
        if (zinq_status s = _zinqcm_RaAttach(cm, relayAgent); s != ZINQ_OK) return s;
    }
    // The identity is set before the ledger is read, so the restore starts from the current time
    // and incarnation 0. Without a ledger this creation time stays and the incarnation becomes 1.
    _zinqTimeValueRec now{};
    _zinq_GetCurrentTime(&now);
    cm->creation = static_cast<zinq_u32>(now.sec);
    cm->incarnation = 0;
    if (distributedQueue) cm->flags |= ZINQCM_FLAG_QUEUE;
    if (ledgerName != nullptr) {
        // The ledger gives the identity of the first run and counts the restarts.
        if ((cm->ledgerName = strdup(ledgerName)) == nullptr) return ZINQ_NO_MEMORY;
        // Set before the restore so that the ledger code already sees the wish for synchronous
        // writes.
        if (syncLedger) cm->flags |= ZINQCM_FLAG_SYNC_LEDGER;
        if (zinq_status s = _zinqcm_RestoreFromLedger(cm); s != ZINQ_OK) return s;
    } else {
        // Without a ledger every start is the first.
        cm->incarnation = 1;
    }

    // Both hooks get the bare record as closure and no reference is taken for them.
    // destroyCommon() must therefore remove them before the record can be freed.
    if (zinq_status s = zinqTransportHook_CreateBeforeDestroyHook(&cm->beforeTransportEndHook,
                                                                  cm->transport, prepareCleanup, cm);
        s != ZINQ_OK)
        return s;
    if (zinq_status s = zinqTransportHook_CreateReconnectHook(&cm->reconnectHook, cm->transport,
                                                              reconnected, cm);
        s != ZINQ_OK)
        return s;
    // A name that leaves no room for the announcement subjects (they take the 200 bytes of a
    // send or listen subject) is accepted, but takes no part in announcements: said once here
    // rather than by every announcement failing unseen.
    if (!_zinqcm_NameCanBeAnnounced(cm->cmName)) {
        _zinq_derror("zinqcm: the certified name %s is too long to be announced: "
                     "\"_QZCM.NOT_ACTIVE.\" with it exceeds the 200 bytes of a send subject, so "
                     "its announcements and its goodbye cannot be sent",
                     cm->cmName);
    } else {
        // With a relay agent the agent answers searches for this name.
        if (relayAgent == nullptr) {
            if (zinq_status s = listen(cm, &cm->announceRequestId, "_QZCM.SEARCH.%s",
                                       _zinqcm_AnnounceRequestCB);
                s != ZINQ_OK)
                return s;
        }
        if (zinq_status s = listen(cm, &cm->announceId, "_QZCM.ACTIVE.%s", _zinqcm_AnnounceCB);
            s != ZINQ_OK)
            return s;
    }
    // The restored state is written afresh and the file made compact before anyone hears of
    // this incarnation.
    if (zinq_status s = _zinqcm_CompactLedger(cm); s != ZINQ_OK) return s;
    // A transport with a relay agent is connected only after it has its public id, by
    // zinqcmTransport_Create(). A new queue member announces nothing here because its scheduler is
    // not active yet.
    if (relayAgent != nullptr)
        _zinqcm_RaMarkPeersGone(cm);
    else if (!distributedQueue && _zinqcm_NameCanBeAnnounced(cm->cmName))
        _zinqcm_Announce(cm, pmtAnnounce);

    // The control thread's reference.
    _zinqObjectId_Retain(cm);
    // Starting the thread is the last step that can fail, so a failed build() never leaves a
    // running thread behind. On failure the reference meant for the thread is given back and
    // cm_thread stays nullptr, which endControlThread() accepts.
    if (_zinqThread_Create(&cm->cm_thread, controlThread, cm) != ZINQ_OK) {
        cm->cm_thread = nullptr;
        _zinqObjectId_ReleaseEx(cm, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

// The relay agent gets its DCN while the handle still names the transport.
void disconnectBeforeDestroy(zinqcmTransport id)
{
    CmRef cm;
    // A bad handle is passed over silently; the destroy operation looks it up again right
    // afterwards and reports it.
    if (cm.get(id, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return;
    if ((cm->flags & ZINQCM_FLAG_RELAY) != 0) (void)_zinqcm_RaDisconnect(cm.get());
}

// Reads a certified field of a message's envelope; the message is left in its data view.
template <typename Read>
zinq_status readEnvelope(zinqMsg msg, void *out, Read read)
{
    if (msg == nullptr) return ZINQ_INVALID_MSG;
    if (out == nullptr) return ZINQ_INVALID_ARG;
    if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) return ZINQ_INVALID_MSG;
    // The status is kept rather than returned at once, so that the message goes back to its data
    // view even when the field is missing.
    zinq_status s = read(msg);
    zinq_status back = _zinqMsg_ConvertEnvelopeToData(msg);
    // Whatever the reason the read failed, the caller sees ZINQ_NOT_FOUND. A failed conversion
    // back is reported only when the read succeeded.
    if (s != ZINQ_OK) return ZINQ_NOT_FOUND;
    return back;
}

} // namespace

extern "C" zinq_status _zinqcm_CheckCoreVersion(const char *version) noexcept
{
    unsigned major = 0, minor = 0;
    // A text that does not start with two numbers is accepted, as is NULL: "8" alone yields one
    // number and passes.
    if (version == nullptr || sscanf(version, "%u.%u", &major, &minor) != 2) return ZINQ_OK;
    // The parts are compared as numbers: 6.6 and 5.9 are refused, 6.7 and 7.0 pass, and so does
    // 6.10, because 10 is not below 7.
    if (major < kCoreMajor || (major == kCoreMajor && minor < kCoreMinor))
        return ZINQ_VERSION_MISMATCH;
    return ZINQ_OK;
}

extern "C" zinq_bool _zinqcm_IsValidName(const char *name) noexcept
{
    if (name == nullptr || name[0] == '\0') return ZINQ_FALSE;
    zinq_u8 wire[ZINQCM_SUBJECT_BUFFER];
    // A certified name becomes part of subjects that are sent and listened on, so it must itself
    // parse as a subject. A wildcard in it would make the listeners match other names.
    if (_zinqSubject_InitFromString(wire, sizeof wire, name) < 0 || _zinqSubject_HasWildCards(wire))
        return ZINQ_FALSE;
    // The prefix need not end at a dot: "_LOCALS" is refused just like "_LOCAL.A".
    for (const char *prefix : kReservedPrefixes)
        if (strncmp(name, prefix, strlen(prefix)) == 0) return ZINQ_FALSE;
    return ZINQ_TRUE;
}

// Lets the message library judge the length by setting the subject on a throwaway message.
// "_QZCM.NOT_ACTIVE." has 17 characters against 13 for "_QZCM.ACTIVE." and "_QZCM.SEARCH.", so a
// name that fits here fits the other two as well.
extern "C" zinq_bool _zinqcm_NameCanBeAnnounced(const char *name) noexcept
{
    zinqMsg msg = nullptr;
    // Without a message nothing can be tested; the answer is then yes, so that a shortage of
    // memory is not reported as a name that is too long.
    if (zinqMsg_Create(&msg) != ZINQ_OK) return ZINQ_TRUE;
    // Larger than the usual subject buffer so that a long name is not cut: 17 characters, a name
    // of up to 254 and the terminator make 272 of 287 bytes. A cut subject could seem to fit.
    char subject[ZINQCM_SUBJECT_BUFFER + 32];
    _zinq_snprintf(subject, sizeof subject, "_QZCM.NOT_ACTIVE.%s", name);
    const bool fits = zinqMsg_SetSendSubject(msg, subject) == ZINQ_OK;
    zinqMsg_Destroy(msg);
    return fits;
}

extern "C" void _zinqcmTransport_Free(void *record) noexcept
{
    auto cm = static_cast<_zinqcmTransport>(record);
    // A queue member's destroy leaves the control thread running until the member has left;
    // the thread gives up its reference as its last act, so it is joined (or, when the last
    // reference is its own, detached) here rather than left unjoined.
    endControlThread(cm);
    _zinqSublist_Destroy(cm->activeSubList);
    _zinqSublist_Destroy(cm->activeSndList);
    _zinqHash_Destroy(cm->peers);
    _zinqDpa_Destroy(cm->pubTimeoutSet);
    _zinqDpa_Destroy(cm->unacceptedPubs);
    // free() ignores NULL, so strings that a failed build() never made need no test. The ordinary
    // transport is borrowed and is left alone.
    free(cm->cmName);
    free(cm->ledgerName);
    free(cm->inbox);
    zinqcm::freeStampRun(cm->stampRun);
    free(cm->raStateSubject);
    free(cm->raAddress);
    free(cm);
}

extern "C" zinq_status _zinqcmTransport_Create(_zinqcmTransport *out, zinqTransport transport,
                                               const char *cmName, zinq_bool requestOld,
                                               const char *ledgerName, zinq_bool syncLedger,
                                               const char *relayAgent,
                                               zinq_bool distributedQueue) noexcept
{
    if (out == nullptr || (cmName != nullptr && cmName[0] == '\0')) return ZINQ_INVALID_ARG;
    if (_zinqObjectId_Verify(transport, ZINQ_OBJTYPE_TRANSPORT) != ZINQ_OK)
        return ZINQ_INVALID_TRANSPORT;
    // Old messages, a ledger and queue membership all hang on a name the caller chose; a name made
    // from a new inbox cannot serve them.
    if (cmName == nullptr && (requestOld || distributedQueue || ledgerName != nullptr))
        return ZINQ_ARG_CONFLICT;
    if (cmName != nullptr && checkName(cmName) != ZINQ_OK) return ZINQ_INVALID_ARG;
    // The agent's name forms subjects ("_QZCM.SEARCH.<agent>"): the certified name rule.
    if (relayAgent != nullptr && checkName(relayAgent) != ZINQ_OK) return ZINQ_INVALID_ARG;

    auto cm = static_cast<_zinqcmTransport>(malloc(sizeof(__zinqcmTransport)));
    if (cm == nullptr) return ZINQ_NO_MEMORY;
    if (_zinqObjectId_CreateInBuffer(cm, sizeof *cm, ZINQCM_OBJTYPE_TRANSPORT,
                                     _zinqcmTransport_Free) != ZINQ_OK) {
        // Plain free() is right only here, before the object exists. Afterwards the record goes
        // through ReleaseEx, which ends in _zinqcmTransport_Free().
        free(cm);
        return ZINQ_NO_MEMORY;
    }
    cm->transport = transport;
    // Held throughout build() and the cleanup after it, so a hook or callback that fires early
    // waits until the record is complete or marked as gone.
    _zinqObjectId_Lock(cm);
    const zinq_status s =
        build(cm, cmName, requestOld, ledgerName, syncLedger, relayAgent, distributedQueue);
    if (s != ZINQ_OK) {
        _zinqcmTransport_Destroy(cm);
        _zinqObjectId_Unlock(cm);
        endControlThread(cm);
        _zinqObjectId_ReleaseEx(cm, ZINQ_FALSE);
        return s;
    }
    _zinqObjectId_Unlock(cm);
    *out = cm;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqcmTransport_Destroy(_zinqcmTransport cm) noexcept
{
    // Order matters: timers, hooks and ledger first, then the listener and send records, the queue
    // last. Ending the queue ends the control thread's loop, and the peers live until the queue's
    // completion. The caller must unlock before it joins the thread.
    destroyCommon(cm);
    destroyListenerRecords(cm);
    _zinqcm_DestroyActiveSends(cm);
    destroyQueue(cm, true);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqcmTransport_DestroyEx(_zinqcmTransport cm) noexcept
{
    // A member keeps its listener records, private queue and control thread for now, because
    // leaving the queue still needs them; _zinqcm_CMQDone() ends them. A half-made member without
    // cmq takes the ordinary path below.
    if ((cm->flags & ZINQCM_FLAG_QUEUE) != 0 && cm->cmq != nullptr) {
        destroyCommon(cm);
        _zinqcm_DestroyActiveSends(cm);
        if (cm->qDestroyEx != nullptr) cm->qDestroyEx(cm->cmq);
        return ZINQ_OK;
    }
    return _zinqcmTransport_Destroy(cm);
}

extern "C" void _zinqcm_CMQDone(_zinqcmTransport cm) noexcept
{
    // Keeps the record alive through the completion, which may drop other references to it.
    _zinqObjectId_Retain(cm);
    _zinqcmPeer_DestroyAll(cm);
    destroyQueue(cm, false);
    // While listener callbacks still run, their records must stay and the completion has to wait,
    // so both are skipped here.
    if (cm->callback_count == 0) {
        destroyListenerRecords(cm);
        if (cm->completionCB != nullptr) cm->completionCB(_zinqObjectId_GetId(cm), cm->closure);
    }
    _zinqObjectId_ReleaseEx(cm, ZINQ_FALSE);
}

extern "C" void _zinqcm_Callback(zinqEvent, zinqMsg msg, void *closure) noexcept
{
    auto cm = static_cast<_zinqcmTransport>(closure);
    const char *reply = nullptr;
    zinqMsg_GetReplySubject(msg, &reply);
    _zinqcmMsgType type = pmtUnknown;
    // The message is classified before the lock is taken. Dropped messages cost no lock, and
    // reliable ones are handed on without holding it.
    const _zinqcmMsgClass kind = _zinqcm_Classify(msg, &type);
    if (kind == ZINQCM_CLASS_DROP) return;
    if (kind == ZINQCM_CLASS_RELIABLE) {
        _zinqcm_DispatchReliable(cm, msg);
        return;
    }
    _zinqObjectId_Lock(cm);
    // Messages already in the queue when a destroy begins still arrive here; they are ignored from
    // the moment the record is invalid or DestroyEx has set destroyed.
    if (!_zinqObjectId_IsInvalid(cm) && cm->destroyed == 0) {
        if (type == pmtAnnounce) {
            // The announcement handler reads the data view, so the message is turned back first;
            // if that fails the announcement is dropped.
            if (_zinqMsg_ConvertEnvelopeToData(msg) == ZINQ_OK) _zinqcm_HandleAnnounce(cm, msg);
        } else if (type < ZINQCM_FIRST_LISTENER_TYPE) {
            _zinqcm_CPCommCB(cm, reply, type, msg);
        } else {
            _zinqcm_CLCommCB(cm, reply, type, msg);
        }
    }
    _zinqObjectId_Unlock(cm);
}

extern "C" void __zinqcmTransport_Release(_zinqcmTransport, zinq_bool) noexcept
{
}

extern "C" void __zinqcmSub_Release(struct __zinqcmSub *, zinq_bool) noexcept
{
}

// ---- Public operations -----------------------------------------------------------------------

extern "C" const char *zinqcm_Version(void) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcm_Version()");
    return kVersion;
}

extern "C" zinq_status zinqcmTransport_Create(zinqcmTransport *cmTransport, zinqTransport transport,
                                              const char *cmName, zinq_bool requestOld,
                                              const char *ledgerName, zinq_bool syncLedger,
                                              const char *relayAgent) noexcept
{
    // Checked before anything is made, so a core that is too old leaves nothing to undo.
    if (zinq_status s = _zinqcm_CheckCoreVersion(zinq_Version()); s != ZINQ_OK) return s;
    _zinqcmTransport cm = nullptr;
    if (zinq_status s = _zinqcmTransport_Create(&cm, transport, cmName, requestOld, ledgerName,
                                                syncLedger, relayAgent, ZINQ_FALSE);
        s != ZINQ_OK)
        return s;
    zinqcmTransport id = 0;
    // Without an id or a place to put it nobody could ever destroy the transport, so the finished
    // record is taken down again. The lock is given up before the join, and the creator's
    // reference is dropped last.
    if (cmTransport == nullptr || _zinqObjectId_Set(cm, &id) != ZINQ_OK) {
        _zinqObjectId_Lock(cm);
        _zinqcmTransport_Destroy(cm);
        _zinqObjectId_Unlock(cm);
        endControlThread(cm);
        _zinqObjectId_ReleaseEx(cm, ZINQ_FALSE);
        return cmTransport == nullptr ? ZINQ_INVALID_ARG : ZINQ_NO_MEMORY;
    }
    *cmTransport = id;
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_Create(%u, %u, \"%s\", %u, \"%s\", %u, \"%s\")", id,
               transport, zinq::traceText(cmName), static_cast<unsigned>(requestOld),
               zinq::traceText(ledgerName), static_cast<unsigned>(syncLedger),
               zinq::traceText(relayAgent));
    // A connection that fails here does not fail the creation.
    if (relayAgent != nullptr) (void)zinqcmTransport_ConnectToRelayAgent(id);
    return ZINQ_OK;
}

extern "C" zinq_status zinqcmTransport_Destroy(zinqcmTransport cmTransport) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_Destroy(%u)", cmTransport);
    disconnectBeforeDestroy(cmTransport);
    CmRef cm;
    if (cm.get(cmTransport, ZINQCM_OBJTYPE_TRANSPORT, true, true) != ZINQ_OK)
        return ZINQ_INVALID_ARG;
    const zinq_status s = _zinqcmTransport_Destroy(cm.get());
    // The control thread takes this lock in its callbacks; joining it with the lock held could
    // wait forever. The reference in cm keeps the record alive across the join.
    cm.unlock();
    endControlThread(cm.get());
    return s;
}

extern "C" zinq_status zinqcmTransport_DestroyEx(zinqcmTransport cmTransport,
                                                 zinqcmTransportOnComplete completion,
                                                 void *closure) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_DestroyEx(%u, %p, %p)", cmTransport,
               reinterpret_cast<void *>(completion), closure);
    if (completion == nullptr) return ZINQ_INVALID_ARG;
    disconnectBeforeDestroy(cmTransport);
    CmRef cm;
    if (cm.get(cmTransport, ZINQCM_OBJTYPE_TRANSPORT, true, true) != ZINQ_OK)
        return ZINQ_INVALID_ARG;
    // These are set before the teardown because a member may finish leaving during it, and
    // _zinqcm_CMQDone() then reads the completion and closure from the record.
    cm->completionCB = completion;
    cm->closure = closure;
    cm->destroyed = 1;
    const bool member = (cm->flags & ZINQCM_FLAG_QUEUE) != 0 && cm->cmq != nullptr;
    _zinqcmTransport_DestroyEx(cm.get());
    // A queue member completes when it has left the queue; otherwise the completion runs once
    // no certified-listener callback runs any more.
    const bool completeNow = !member && cm->callback_count == 0;
    cm.unlock();
    // A member's thread must go on dispatching until the member has left; it is ended when the
    // record is freed.
    if (!member) endControlThread(cm.get());
    // Lock and reference are both gone before the completion runs, so it may call back into the
    // library. It gets the handle's old value only as an identification.
    cm.release();
    if (completeNow) completion(cmTransport, closure);
    return ZINQ_OK;
}

extern "C" zinq_status zinqcmTransport_GetTransport(zinqcmTransport cmTransport,
                                                    zinqTransport *transport) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_GetTransport(%u, %p)", cmTransport,
               static_cast<void *>(transport));
    return zinqcm::readTransport(cmTransport, transport, [](_zinqcmTransport cm, zinqTransport *out) {
        *out = cm->transport;
        return ZINQ_OK;
    });
}

extern "C" zinq_status zinqcmTransport_GetName(zinqcmTransport cmTransport,
                                               const char **name) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_GetName(%u, %p)", cmTransport, static_cast<void *>(name));
    // The caller gets the record's own string, not a copy: it must not free it, nor use it after
    // the transport is destroyed.
    return zinqcm::readTransport(cmTransport, name, [](_zinqcmTransport cm, const char **out) {
        *out = cm->cmName;
        return ZINQ_OK;
    });
}

extern "C" zinq_status zinqcmTransport_GetRelayAgent(zinqcmTransport cmTransport,
                                                     const char **relayAgent) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_GetRelayAgent(%u, %p)", cmTransport,
               static_cast<void *>(relayAgent));
    return zinqcm::readTransport(cmTransport, relayAgent, [](_zinqcmTransport cm, const char **out) {
        // Without a relay agent the out value is left untouched. Otherwise it points to the name
        // held by the agent's peer record, which the caller does not own.
        if ((cm->flags & ZINQCM_FLAG_RELAY) == 0 || cm->ra == nullptr) return ZINQ_ARG_CONFLICT;
        *out = cm->ra->name;
        return ZINQ_OK;
    });
}

extern "C" zinq_status zinqcmTransport_GetLedgerName(zinqcmTransport cmTransport,
                                                     const char **ledgerName) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_GetLedgerName(%u, %p)", cmTransport,
               static_cast<void *>(ledgerName));
    return zinqcm::readTransport(cmTransport, ledgerName, [](_zinqcmTransport cm, const char **out) {
        if ((cm->flags & ZINQCM_FLAG_LEDGER) == 0) return ZINQ_ARG_CONFLICT;
        *out = cm->ledgerName;
        return ZINQ_OK;
    });
}

extern "C" zinq_status zinqcmTransport_GetSyncLedger(zinqcmTransport cmTransport,
                                                     zinq_bool *syncLedger) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_GetSyncLedger(%u, %p)", cmTransport,
               static_cast<void *>(syncLedger));
    return zinqcm::readTransport(cmTransport, syncLedger, [](_zinqcmTransport cm, zinq_bool *out) {
        // Without an open ledger the question has no answer, so the status says so instead of
        // giving false.
        if ((cm->flags & ZINQCM_FLAG_LEDGER) == 0) return ZINQ_ARG_CONFLICT;
        *out = (cm->flags & ZINQCM_FLAG_SYNC_LEDGER) != 0;
        return ZINQ_OK;
    });
}

extern "C" zinq_status zinqcmTransport_GetRequestOld(zinqcmTransport cmTransport,
                                                     zinq_bool *requestOld) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_GetRequestOld(%u, %p)", cmTransport,
               static_cast<void *>(requestOld));
    return zinqcm::readTransport(cmTransport, requestOld, [](_zinqcmTransport cm, zinq_bool *out) {
        *out = (cm->flags & ZINQCM_FLAG_REQUEST_OLD) != 0;
        return ZINQ_OK;
    });
}

extern "C" zinq_status zinqcmTransport_SyncLedger(zinqcmTransport cmTransport) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_SyncLedger(%u)", cmTransport);
    CmRef cm;
    if (cm.get(cmTransport, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    // Runs with the record locked, so other work on this transport waits until the ledger has been
    // synchronized.
    return _zinqDr_Synchronize(cm->ledger);
}

extern "C" zinq_status zinqMsg_GetCMSender(zinqMsg message, const char **name) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqMsg_GetCMSender(%p, %p)", static_cast<void *>(message),
               static_cast<void *>(name));
    return readEnvelope(message, name, [name](zinqMsg m) {
        return zinqMsg_GetStringEx(m, "cmnam", name, 0);
    });
}

extern "C" zinq_status zinqMsg_GetCMSequence(zinqMsg message, zinq_u64 *sequence) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqMsg_GetCMSequence(%p, %p)", static_cast<void *>(message),
               static_cast<void *>(sequence));
    return readEnvelope(message, sequence, [sequence](zinqMsg m) {
        return zinqMsg_GetU64Ex(m, "seql", sequence, 0);
    });
}

extern "C" zinq_status zinqMsg_GetCMTimeLimit(zinqMsg message, zinq_f64 *timeLimit) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqMsg_GetCMTimeLimit(%p, %p)", static_cast<void *>(message),
               static_cast<void *>(timeLimit));
    return readEnvelope(message, timeLimit, [timeLimit](zinqMsg m) {
        // A limit set on the message itself, as zinqMsg_SetCMTimeLimit() does in "uttl", wins over
        // "cmttl". With 30 in "uttl" and 60 in "cmttl" the answer is 30.
        if (zinqMsg_GetF64Ex(m, "uttl", timeLimit, 0) == ZINQ_OK) return ZINQ_OK;
        return zinqMsg_GetF64Ex(m, "cmttl", timeLimit, 0);
    });
}

extern "C" zinq_status zinqMsg_SetCMTimeLimit(zinqMsg message, zinq_f64 timeLimit) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqMsg_SetCMTimeLimit(%p, %f)", static_cast<void *>(message), timeLimit);
    if (message == nullptr) return ZINQ_INVALID_MSG;
    // NaN needs its own test because every comparison with it is false, so it would pass the check
    // for negative values. Zero is accepted.
    if (timeLimit < 0 || std::isnan(timeLimit)) return ZINQ_INVALID_ARG;
    if (zinq_status s = _zinqMsg_PrepareEnvelope(message); s != ZINQ_OK) return s;
    if (zinq_status s = _zinqMsg_ConvertDataToEnvelope(message); s != ZINQ_OK) return s;
    // Updating rather than adding keeps one "uttl" field however often the limit is set; the last
    // value counts.
    const zinq_status s = zinqMsg_UpdateU32Ex(message, "uttl", zinqcmSeconds(timeLimit), 0);
    // Done even when the update failed, so the caller does not get the message back in its
    // envelope view. The update's failure is the one reported first.
    const zinq_status back = _zinqMsg_ConvertEnvelopeToData(message);
    return s != ZINQ_OK ? s : back;
}
