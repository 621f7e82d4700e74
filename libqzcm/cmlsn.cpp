// Certified listener records: creation and destruction of listeners, child records of wildcard
// listeners, pending records, the accessors and the confirmation setting.
#include "libqzcm/cmlsn.h"

#include <cstdlib>
#include <cstring>

#include "libqz/base/strings.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/trace.h"
#include "libqz/subject/subject.h"
#include "libqzcm/cmlsndeliver.h"
#include "zinq/transport.h"

namespace {

using CmRef = zinq::ObjectRef<__zinqcmTransport>;
using SubRef = zinq::ObjectRef<__zinqcmSub>;

// Listener subjects are parsed into this many bytes.
constexpr int kListenSubjectLimit = 200;

// The subject's first two bytes hold its total length, high byte first: 0x01 0x2C gives 256 + 44 =
// 300. The count takes in these two bytes themselves, since _zinqcmSub_Create copies exactly this
// many bytes starting at the prefix.
size_t wireSize(const zinq_u8 *subject)
{
    return (static_cast<size_t>(subject[0]) << 8) | subject[1];
}

// Whether the first element of a dotted subject is exactly `element`.
bool firstElementIs(const char *subject, const char *element)
{
    // The character behind the match must end the element, so "_INBOX.a" and "_INBOX" match
    // "_INBOX" but "_INBOXES.a" does not. A successful strncmp proves the subject has at least n
    // characters, so subject[n] is at worst the terminator.
    const size_t n = strlen(element);
    return strncmp(subject, element, n) == 0 && (subject[n] == '.' || subject[n] == '\0');
}

// Completion of an event destroyed by destroySubEvent: gives back the reference taken there. It
// may be the last one, in which case _zinqcmSub_Free runs from here.
void subEventComplete(zinqEvent, void *closure)
{
    auto sub = static_cast<_zinqcmSub>(closure);
    _zinqObjectId_ReleaseEx(sub, ZINQ_FALSE);
}

// Destroys one event of a record; the record is kept until the event has completed.
void destroySubEvent(_zinqcmSub sub, zinqEvent *event)
{
    if (*event == 0) return;
    // The reference is taken before the call because the completion can run on another thread
    // before zinqEvent_DestroyEx returns. If the call fails, no completion is counted on and the
    // reference is given back at once.
    _zinqObjectId_Retain(sub);
    if (zinqEvent_DestroyEx(*event, subEventComplete) != ZINQ_OK)
        _zinqObjectId_ReleaseEx(sub, ZINQ_FALSE);
    *event = 0;
}

// A new inbox name on the process transport, copied into *out.
zinq_status processInbox(char **out)
{
    char text[ZINQCM_SUBJECT_BUFFER];
    if (zinq_status s = zinqTransport_CreateInbox(ZINQ_ID_PROCESS_TRANSPORT, text, sizeof text);
        s != ZINQ_OK)
        return s;
    // The old name is dropped only once a new one exists, so a failed inbox creation leaves *out
    // as it was. When strdup fails, *out is NULL and the later free in _zinqcmSub_Free does
    // nothing.
    free(*out);
    if ((*out = strdup(text)) == nullptr) return ZINQ_NO_MEMORY;
    return ZINQ_OK;
}

// The loopback inbox of a distributed queue member's record, whose listener runs the member's
// hook.
zinq_status createLoopbackInbox(_zinqcmSub sub)
{
    // A child record adopted by a new wildcard listener can come here with a loopback listener
    // still on the earlier listener's queue. It is replaced, because the new one must be created
    // on the queue just stored in sub->queue.
    if (sub->loop_inboxId != 0) {
        zinqEvent_DestroyEx(sub->loop_inboxId, nullptr);
        sub->loop_inboxId = 0;
    }
    if (zinq_status s = processInbox(&sub->loop_inbox); s != ZINQ_OK) return s;
    // The hook runs from the application's queue and gets only the transport and the message, so
    // it has to find out from the message what is being delivered.
    auto loopback = [](zinqEvent, zinqMsg msg, void *closure) {
        auto record = static_cast<_zinqcmSub>(closure);
        if (record->cm->qLoopback != nullptr) record->cm->qLoopback(record->cm, msg);
    };
    zinq_status s = zinqEvent_CreateListener(&sub->loop_inboxId, sub->queue, loopback,
                                             ZINQ_ID_PROCESS_TRANSPORT, sub->loop_inbox, sub);
    if (s != ZINQ_OK) {
        free(sub->loop_inbox);
        sub->loop_inbox = nullptr;
        sub->loop_inboxId = 0;
    }
    return s;
}

// Sends a registration request to each publisher record of a record.
void registerAll(_zinqcmSub sub)
{
    for (zinq_u32 i = 0; i < sub->cpSet->nU; ++i)
        _zinqcmSub_RegisterWithPublisher(sub, static_cast<_zinqcmPub>(sub->cpSet->a[i]));
}

// The cancel of one record's agreements: RDS to each publisher whose peer can be reached, a due
// acknowledgement first.
void disconnectPublishers(_zinqcmSub sub, bool last)
{
    _zinqcmTransport cm = sub->cm;
    // _zinqcmSub_Destroy reads this flag later: when it is set, the publishers keep their ledger
    // ids on the way into _zinqcmPub_Destroy; when it is not, the ids are cleared first. It must
    // therefore be set before the record is destroyed.
    sub->cancelAgreements = true;
    if (!_zinqcm_IsWorkerOnly(cm)) {
        for (zinq_u32 i = 0; i < sub->cpSet->nU; ++i) {
            auto pub = static_cast<_zinqcmPub>(sub->cpSet->a[i]);
            _zinqcmPeer peer = _zinqcmPeer_FindByName(cm, pub->name);
            if (peer == nullptr || peer->inbox == nullptr) continue;
            // The timer goes first so that it cannot send the acknowledgement again later. A due
            // acknowledgement is then sent directly, ahead of the disconnect, so that the
            // publisher learns the confirmed position while the agreement still stands.
            if (pub->ackTimer != 0) _zinqcmPubEvent_Destroy(pub, &pub->ackTimer);
            if (pub->sendAck) _zinqcmPub_DoSendAck(0, nullptr, pub);
            (void)_zinqcm_SendSimpleControlMessage(cm, pmtRegDisconn, cm->cmName, peer->inbox,
                                                   sub->subject, cm->inbox, ZINQ_FALSE);
        }
    }
    if (last && cm->raConnected) _zinqcm_SendRaSubscriptionEvent(sub, pmtRaClose);
}

// Keeps a destroyed record's agreements in a pending record under the same subject: the same
// publishers with the confirmed position, their ledger records moved over.
zinq_status keepAgreements(_zinqcmSub sub)
{
    _zinqcmTransport cm = sub->cm;
    // The pending record enters the subject list while the old one is still in it, so for a moment
    // two records share the subject. The caller removes the old one afterwards by its pointer, not
    // by subject alone.
    _zinqcmSub pending = _zinqcmSub_CreatePending(cm, sub->subject);
    if (pending == nullptr) return ZINQ_NO_MEMORY;
    for (zinq_u32 i = 0; i < sub->cpSet->nU; ++i) {
        auto old = static_cast<_zinqcmPub>(sub->cpSet->a[i]);
        // The ledger record is moved, not written a second time.
        const zinq_u32 flags = cm->flags;
        // With the flag down, _zinqcmSub_AddPublisher sees a transport without a ledger. The
        // transport lock held by the caller keeps others from seeing this state, and the flags are
        // restored before the result is checked, so the failure path has them back too.
        cm->flags &= ~ZINQCM_FLAG_LEDGER;
        _zinqcmPub kept = _zinqcmSub_AddPublisher(pending, old->name, nullptr, old->creation,
                                                  old->incarnation, ZINQ_FALSE);
        cm->flags = flags;
        if (kept == nullptr) {
            _zinqSublist_Remove(cm->activeSubList, pending->subject, pending);
            _zinqcmSub_Destroy(pending);
            return ZINQ_NO_MEMORY;
        }
        kept->ledgerId = old->ledgerId;
        old->ledgerId = 0;
        // The received position falls back to the confirmed one. With 12 received and 9 confirmed,
        // both start at 9, so 10 to 12 count as not yet received when a new listener takes the
        // record over.
        kept->seqno = kept->ackSeqno = old->ackSeqno;
        // The maps are swapped rather than copied: the confirmations above the confirmed position
        // move to the kept publisher, and each publisher still owns exactly one map when it is
        // destroyed.
        _zinqU64Hash map = kept->ackMap;
        kept->ackMap = old->ackMap;
        old->ackMap = map;
        if (old->accepted) _zinqcmPub_Accepted(kept);
        if (old->dataSeen) _zinqcmPub_DataSeen(kept);
    }
    return ZINQ_OK;
}

// Gives a record its inboxes and listeners (steps shared by a new record and a taken-over
// pending one). Transport locked.
zinq_status attachListeners(_zinqcmSub sub, const char *subject)
{
    _zinqcmTransport cm = sub->cm;
    if (zinqcm::isMember(cm)) {
        if (zinq_status s = createLoopbackInbox(sub); s != ZINQ_OK) return s;
    }
    if (zinq_status s = processInbox(&sub->gr_inbox); s != ZINQ_OK) return s;
    // For a queue member, certified traffic arrives on the transport's own queue, while the
    // loopback listener made above sits on the application's queue. Other transports deliver
    // straight to the application's queue.
    const zinqQueue deliveryQueue = zinqcm::isMember(cm) ? cm->cmQueue : sub->queue;
    if (zinq_status s = zinqEvent_CreateListener(&sub->gr_inboxId, deliveryQueue,
                                                 _zinqcm_CertifiedDelivery,
                                                 ZINQ_ID_PROCESS_TRANSPORT, sub->gr_inbox, sub);
        s != ZINQ_OK) {
        sub->gr_inboxId = 0;
        return s;
    }
    // Set for worker-only and relayed listeners too, although their qzLID stays 0. The collision
    // check in zinqcmEvent_CreateListener goes by this flag, which tells a record with a listener
    // of its own from child and pending records.
    sub->isQzLID = true;
    sub->listenPending = false;
    if (zinqcm::isMember(cm) && cm->qSubChanged != nullptr) cm->qSubChanged(cm, sub);
    // A member that is only a worker stops here with its two inboxes; it does not listen to the
    // subject itself.
    if (_zinqcm_IsWorkerOnly(cm)) return ZINQ_OK;
    if (cm->ra == nullptr) {
        zinq_status s = zinqEvent_CreateListener(&sub->qzLID, deliveryQueue,
                                                 _zinqcm_CertifiedDelivery, cm->transport,
                                                 subject, sub);
        if (s != ZINQ_OK) sub->qzLID = 0;
        return s;
    }
    // Through a relay agent: certified and other traffic comes from the agent.
    if (cm->raConnected) _zinqcm_SendRaSubscriptionEvent(sub, pmtRaListen);
    // The prefix "_QZCM.RELIABLE." has 15 characters and the terminator needs one more, hence 16:
    // a subject of 10 characters takes 26 bytes. Too long a subject is refused here instead of
    // being cut short into a different subject.
    if (strlen(subject) + 16 > ZINQCM_SUBJECT_BUFFER) return ZINQ_NO_MEMORY;
    char reliable[ZINQCM_SUBJECT_BUFFER + 1];
    _zinq_snprintf(reliable, sizeof reliable, "_QZCM.RELIABLE.%s", subject);
    zinq_status s = zinqEvent_CreateListener(&sub->qzReliableLID, deliveryQueue,
                                             _zinqcm_ReliableDelivery, ZINQ_ID_PROCESS_TRANSPORT,
                                             reliable, sub);
    if (s != ZINQ_OK) sub->qzReliableLID = 0;
    return s;
}

// Resolves a listener id and hands back its transport retained and locked (the record's own
// lock released first, so the lock order holds). ZINQ_INVALID_EVENT when it does not resolve.
zinq_status lockListener(zinqcmEvent id, SubRef &sub, CmRef &cm)
{
    if (sub.get(id, ZINQCM_OBJTYPE_EVENT, true) != ZINQ_OK) return ZINQ_INVALID_EVENT;
    _zinqcmTransport t = sub->cm;
    if (t == nullptr) return ZINQ_INVALID_EVENT;
    // The record's reference stays with the caller's SubRef, which keeps sub->cm valid while
    // neither lock is held. Taking the transport lock with the record still locked would reverse
    // the lock order.
    sub.unlock();
    _zinqObjectId_Retain(t);
    _zinqObjectId_Lock(t);
    cm.adopt(t, true);
    // Checked again under the transport lock, since another thread can destroy the listener or the
    // transport between the unlock and the lock. The adopted CmRef unlocks and releases the
    // transport on this return as well.
    if (_zinqObjectId_IsInvalid(t) || sub->destroyed) return ZINQ_INVALID_EVENT;
    return ZINQ_OK;
}

} // namespace

// True for a queue member without the scheduler part. With both flags set, or with the queue flag
// missing, the answer is false and the transport does its own subject listening and registration
// traffic.
extern "C" bool _zinqcm_IsWorkerOnly(_zinqcmTransport cm) noexcept
{
    return (cm->flags & (ZINQCM_FLAG_QUEUE | ZINQCM_FLAG_SCHEDULER)) == ZINQCM_FLAG_QUEUE;
}

// Makes a record with one reference, which _zinqcmSub_Destroy gives back. The record has no id and
// is in no list yet; both are up to the caller. The record holds a reference on the transport for
// its whole life.
extern "C" _zinqcmSub _zinqcmSub_Create(_zinqcmTransport cm, zinqQueue queue,
                                        zinqcmEventCallback callback, void *cbArg,
                                        const zinq_u8 *subject) noexcept
{
    auto sub = static_cast<_zinqcmSub>(malloc(sizeof(__zinqcmSub)));
    if (sub == nullptr) return nullptr;
    if (_zinqObjectId_CreateInBuffer(sub, sizeof *sub, ZINQCM_OBJTYPE_EVENT, _zinqcmSub_Free) !=
        ZINQ_OK) {
        free(sub);
        return nullptr;
    }
    const size_t n = wireSize(subject);
    sub->subject = static_cast<zinq_u8 *>(malloc(n));
    sub->cpSet = _zinqDpa_Create(2);
    sub->pendingConfirmations = _zinqDpa_Create(1);
    _zinqObjectId_Retain(cm);
    sub->cm = cm;
    // The three allocations are checked together, after cm is set, so that a single release undoes
    // whatever succeeded: _zinqcmSub_Free gives back the transport along with the buffers.
    if (sub->subject == nullptr || sub->cpSet == nullptr || sub->pendingConfirmations == nullptr) {
        _zinqObjectId_ReleaseEx(sub, ZINQ_FALSE);
        return nullptr;
    }
    memcpy(sub->subject, subject, n);
    sub->queue = queue;
    sub->callback = callback;
    sub->cbArg = cbArg;
    sub->autoAck = true;
    sub->autoComplete = true;
    sub->isWildCard = _zinqSubject_HasWildCards(subject) != 0;
    return sub;
}

// Runs when the last reference goes. Events being destroyed and child records each hold one, so
// the application's completion callback comes only after these are finished. It is called before
// anything is freed, with the transport still referenced.
extern "C" void _zinqcmSub_Free(void *record) noexcept
{
    auto sub = static_cast<_zinqcmSub>(record);
    if (sub->complete_callback != nullptr)
        sub->complete_callback(_zinqObjectId_GetId(sub), sub->cbArg);
    _zinqDpa_Destroy(sub->cpSet);
    _zinqDpa_Destroy(sub->pendingConfirmations);
    if (sub->cm != nullptr) _zinqObjectId_ReleaseEx(sub->cm, ZINQ_FALSE);
    free(sub->subject);
    free(sub->subjString);
    free(sub->gr_inbox);
    free(sub->loop_inbox);
    free(sub);
}

extern "C" _zinqcmSub _zinqcmSub_AddChild(_zinqcmSub sub, const zinq_u8 *subject) noexcept
{
    _zinqcmTransport cm = sub->cm;
    _zinqcmSub child = _zinqcmSub_Create(cm, sub->queue, sub->callback, sub->cbArg, subject);
    if (child == nullptr) return nullptr;
    // The list insertion comes last in the condition, so a child that fails here was never in the
    // list and needs no removal. Its parent is not set yet either, so the destroy has no parent
    // reference to give back.
    if ((zinqcm::isMember(cm) && createLoopbackInbox(child) != ZINQ_OK) ||
        !_zinqSublist_Insert(cm->activeSubList, child->subject, child)) {
        _zinqcmSub_Destroy(child);
        return nullptr;
    }
    _zinqObjectId_Retain(sub);
    child->parent = sub;
    // A child created after zinqcmEvent_SetExplicitConfirm takes the setting over here; children
    // that already exist are changed by that call itself.
    child->autoAck = sub->autoAck;
    return child;
}

// A pending record holds agreements for a subject nobody listens to: no queue, no callback,
// isQzLID unset. It therefore causes no collision, and a later listener either takes it over (same
// literal subject) or adopts it as a child (wildcard).
extern "C" _zinqcmSub _zinqcmSub_CreatePending(_zinqcmTransport cm, const zinq_u8 *subject) noexcept
{
    _zinqcmSub pending = _zinqcmSub_Create(cm, 0, nullptr, nullptr, subject);
    if (pending == nullptr) return nullptr;
    pending->listenPending = true;
    if (!_zinqSublist_Insert(cm->activeSubList, pending->subject, pending)) {
        _zinqcmSub_Destroy(pending);
        return nullptr;
    }
    return pending;
}

// The caller holds the transport lock and has taken the record out of activeSubList, or never put
// it in. This gives back the creation reference, but the memory lives on until the event
// completions and other holders let go, so those must check the destroyed flag.
extern "C" void _zinqcmSub_Destroy(_zinqcmSub sub) noexcept
{
    _zinqcmTransport cm = sub->cm;
    sub->destroyed = true;
    destroySubEvent(sub, &sub->qzLID);
    destroySubEvent(sub, &sub->gr_inboxId);
    destroySubEvent(sub, &sub->loop_inboxId);
    destroySubEvent(sub, &sub->qzReliableLID);
    if (sub->parent != nullptr) {
        _zinqObjectId_ReleaseEx(sub->parent, ZINQ_FALSE);
        sub->parent = nullptr;
    }
    while (sub->cpSet->nU != 0) {
        auto pub = static_cast<_zinqcmPub>(sub->cpSet->a[0]);
        // Without a cancel the publisher's ledger record survives the record.
        if (!sub->cancelAgreements) pub->ledgerId = 0;
        if (pub->sendAck) _zinqcmPub_DoSendAck(0, nullptr, pub);
        // The loop takes element 0 until the set is empty and relies on _zinqcmPub_Destroy to
        // remove it. When that reports ZINQ_INVALID_ARG the entry is removed here, as the loop
        // would otherwise not end.
        if (_zinqcmPub_Destroy(pub) == ZINQ_INVALID_ARG) _zinqDpa_Remove(sub->cpSet, pub);
    }
    if (cm->qClearPendingConfirmations != nullptr) cm->qClearPendingConfirmations(cm, sub);
    _zinqObjectId_ReleaseEx(sub, ZINQ_FALSE);
}

extern "C" void _zinqcm_DestroyActiveSubs(_zinqcmTransport cm) noexcept
{
    if (cm->activeSubList == nullptr) return;
    _zinqObjectId_Lock(cm);
    for (;;) {
        // The list is fetched anew in each round, because the removal below changes it. No cancel
        // is set on these records here, so a publisher's ledger record stays in the file for a
        // restart unless a cancel was already under way.
        _zinqDpa all = _zinqSublist_All(cm->activeSubList);
        if (all == nullptr || all->nU == 0) break;
        auto sub = static_cast<_zinqcmSub>(all->a[0]);
        _zinqSublist_Remove(cm->activeSubList, sub->subject, sub);
        _zinqcmSub_Destroy(sub);
    }
    _zinqObjectId_Unlock(cm);
}

// Finds the record with exactly this subject, wildcard or not. The pointer is borrowed, with no
// reference added, so it may be used only while the transport lock is held.
extern "C" _zinqcmSub _zinqcm_FindSubscription(_zinqcmTransport cm, const zinq_u8 *subject) noexcept
{
    if (cm->activeSubList == nullptr) return nullptr;
    _zinqDpa items = _zinqSublist_GetLiteral(cm->activeSubList, subject);
    return items != nullptr && items->nU != 0 ? static_cast<_zinqcmSub>(items->a[0]) : nullptr;
}

// The buffer must hold ZINQCM_SUBJECT_TEXT bytes. A subject that cannot be converted gives an
// empty string, so the result can be printed without a check.
extern "C" const char *_zinqcmSub_SubjectText(_zinqcmSub sub, char *out) noexcept
{
    if (_zinqSubject_ToString(out, static_cast<int>(ZINQCM_SUBJECT_TEXT), sub->subject) == nullptr)
        out[0] = '\0';
    return out;
}

// ---- Public operations -----------------------------------------------------------------------

extern "C" zinq_status zinqcmEvent_CreateListener(zinqcmEvent *cmListener, zinqQueue queue,
                                                  zinqcmEventCallback callback,
                                                  zinqcmTransport cmTransport,
                                                  const char *subject,
                                                  const void *closure) noexcept
{
    if (callback == nullptr) return ZINQ_INVALID_CALLBACK;
    if (cmListener == nullptr) return ZINQ_INVALID_EVENT;
    if (subject == nullptr || strcmp(subject, ">") == 0) return ZINQ_INVALID_SUBJECT;
    zinq_u8 wire[kListenSubjectLimit];
    if (_zinqSubject_InitFromString(wire, sizeof wire, subject) < 0 ||
        firstElementIs(subject, "_QZ"))
        return ZINQ_INVALID_SUBJECT;
    const bool wild = _zinqSubject_HasWildCards(wire) != 0;
    if (_zinqObjectId_Verify(queue, ZINQ_OBJTYPE_QUEUE) != ZINQ_OK) return ZINQ_INVALID_QUEUE;
    CmRef cm;
    if (cm.get(cmTransport, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK)
        return ZINQ_INVALID_TRANSPORT;
    if (zinqcm::isMember(cm.get()) && firstElementIs(subject, "_INBOX"))
        return ZINQ_INVALID_SUBJECT;

    // A listener of this transport that overlaps (wildcard) or covers (literal) the subject.
    _zinqDpa meets = wild ? _zinqSublist_Get(cm->activeSubList, wire)
                          : _zinqSublist_GetNarrow(cm->activeSubList, wire);
    // Only records with a listener of their own collide. With a listener on "A.*", a new one on
    // "A.B" is refused; if "A.B" exists only as a pending record, creation goes on and takes that
    // record over.
    for (zinq_u32 i = 0; meets != nullptr && i < meets->nU; ++i)
        if (static_cast<_zinqcmSub>(meets->a[i])->isQzLID) return ZINQ_SUBJECT_COLLISION;

    void *cbArg = const_cast<void *>(closure);
    _zinqcmSub sub = wild ? nullptr : _zinqcm_FindSubscription(cm.get(), wire);
    zinq_status s = ZINQ_OK;
    if (sub != nullptr) {
        // A pending record of this subject: the new listener takes it over and its publishers
        // are asked to register it again.
        sub->callback = callback;
        sub->cbArg = cbArg;
        sub->queue = queue;
        // With a relay agent configured but not connected, no requests are sent at this point.
        if (cm->ra == nullptr || cm->raConnected) registerAll(sub);
    } else {
        sub = _zinqcmSub_Create(cm.get(), queue, callback, cbArg, wire);
        if (sub == nullptr) return ZINQ_NO_MEMORY;
        if ((sub->subjString = strdup(subject)) == nullptr ||
            !_zinqSublist_Insert(cm->activeSubList, sub->subject, sub)) {
            _zinqcmSub_Destroy(sub);
            return ZINQ_NO_MEMORY;
        }
        if (wild) {
            // Adopt the child records of an earlier listener and the pending records it covers.
            _zinqDpa found = _zinqSublist_Get(cm->activeSubList, wire);
            // A copy is walked because the list belongs to the subject list and may change under
            // later calls. It contains the new record itself, which was inserted above, so both
            // loops skip it.
            _zinqDpa adopted = found != nullptr ? _zinqDpa_Copy(found) : _zinqDpa_Create(1);
            if (adopted == nullptr) s = ZINQ_NO_MEMORY;
            for (zinq_u32 i = 0; adopted != nullptr && i < adopted->nU; ++i) {
                auto other = static_cast<_zinqcmSub>(adopted->a[i]);
                if (other == sub) continue;
                other->callback = callback;
                other->cbArg = cbArg;
                other->queue = queue;
                other->autoAck = sub->autoAck;
                other->listenPending = false;
                // The old parent's reference is exchanged for one on the new listener. Until its
                // children let go, a destroyed wildcard listener is not freed and its completion
                // callback does not run.
                if (other->parent != nullptr) _zinqObjectId_ReleaseEx(other->parent, ZINQ_FALSE);
                _zinqObjectId_Retain(sub);
                other->parent = sub;
                if (zinqcm::isMember(cm.get()) && s == ZINQ_OK) s = createLoopbackInbox(other);
            }
            // A second pass, so that requests go out only after the adopted records have their new
            // callback, queue and parent.
            if (adopted != nullptr && !_zinqcm_IsWorkerOnly(cm.get())) {
                for (zinq_u32 i = 0; i < adopted->nU; ++i)
                    if (adopted->a[i] != sub) registerAll(static_cast<_zinqcmSub>(adopted->a[i]));
            }
            _zinqDpa_Destroy(adopted);
        }
    }
    if (s == ZINQ_OK) s = attachListeners(sub, subject);
    zinqcmEvent id = 0;
    if (s == ZINQ_OK && _zinqObjectId_Set(sub, &id) != ZINQ_OK) s = ZINQ_NO_MEMORY;
    if (s != ZINQ_OK) {
        _zinqSublist_Remove(cm->activeSubList, sub->subject, sub);
        _zinqcmSub_Destroy(sub);
        return s;
    }
    // The id's own reference, given back when the destroy takes the id out.
    _zinqObjectId_Retain(sub);
    *cmListener = id;
    if (!_zinqcm_IsWorkerOnly(cm.get()))
        ZINQ_TRACE(TRACE_CM, "zinqcmEvent_CreateListener(%u, %u, %p, %u, \"%s\", %p)", id, queue,
                   reinterpret_cast<void *>(callback), cmTransport, subject, closure);
    return ZINQ_OK;
}

extern "C" zinq_status zinqcmEvent_DestroyEx(zinqcmEvent cmListener, zinq_bool cancelAgreements,
                                             zinqEventOnComplete completeCallback) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmEvent_DestroyEx(%u, %u, %p)", cmListener,
               static_cast<unsigned>(cancelAgreements), reinterpret_cast<void *>(completeCallback));
    // Allocated before the id is resolved: running out of memory here leaves the listener fully
    // working, whereas after the next step its id is gone.
    _zinqDpa work = _zinqDpa_Create(4);
    if (work == nullptr) return ZINQ_NO_MEMORY;
    SubRef sub;
    // The last argument takes the id out of the table, so a second destroy of the same listener
    // gets ZINQ_INVALID_ARG.
    if (sub.get(cmListener, ZINQCM_OBJTYPE_EVENT, true, true) != ZINQ_OK) {
        _zinqDpa_Destroy(work);
        return ZINQ_INVALID_ARG;
    }
    sub->complete_callback = completeCallback;
    sub.unlock();
    _zinqcmTransport cm = sub->cm;
    _zinqObjectId_Retain(cm);
    _zinqObjectId_Lock(cm);
    CmRef held;
    held.adopt(cm, true);
    // The record was already replaced or destroyed, for instance by the transport's teardown. A
    // plain destroy has then reached its goal, but a requested cancel was not carried out, which
    // the status tells.
    if (_zinqcm_FindSubscription(cm, sub->subject) != sub.get() || sub->destroyed ||
        (zinqcm::isMember(cm) && cm->destroyed != 0)) {
        _zinqDpa_Destroy(work);
        return cancelAgreements ? ZINQ_NOT_PERMITTED : ZINQ_OK;
    }
    if (zinqcm::isMember(cm) && cm->qSubChanged != nullptr) cm->qSubChanged(cm, sub.get());
    if (sub->isWildCard) {
        _zinqDpa found = _zinqSublist_Get(cm->activeSubList, sub->subject);
        for (zinq_u32 i = 0; found != nullptr && i < found->nU; ++i)
            if (found->a[i] != sub.get()) _zinqDpa_Add(work, found->a[i]);
    }
    // Added last and, as the loop runs backwards, handled first. For "A.*" with children "A.B" and
    // "A.C" the wildcard record goes first, then the children; their parent references keep its
    // memory until then.
    _zinqDpa_Add(work, sub.get());
    zinq_status result = ZINQ_OK;
    for (zinq_u32 n = work->nU; n > 0; --n) {
        auto rec = static_cast<_zinqcmSub>(work->a[n - 1]);
        // A wildcard record is not turned into a pending record even without a cancel. What is
        // kept are its children's agreements, each under its literal subject.
        if (cancelAgreements || rec->isWildCard) {
            disconnectPublishers(rec, n == 1);
        } else if (keepAgreements(rec) != ZINQ_OK) {
            result = ZINQ_NO_MEMORY;
            break;
        }
        _zinqSublist_Remove(cm->activeSubList, rec->subject, rec);
        _zinqcmSub_Destroy(rec);
    }
    _zinqDpa_Destroy(work);
    return result;
}

extern "C" zinq_status zinqcmEvent_GetQueue(zinqcmEvent cmListener, zinqQueue *queue) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmEvent_GetQueue(%u, %p)", cmListener, static_cast<void *>(queue));
    if (queue == nullptr) return ZINQ_INVALID_ARG;
    SubRef sub;
    if (sub.get(cmListener, ZINQCM_OBJTYPE_EVENT, true) != ZINQ_OK) return ZINQ_INVALID_EVENT;
    *queue = sub->queue;
    return ZINQ_OK;
}

extern "C" zinq_status zinqcmEvent_GetListenerSubject(zinqcmEvent cmListener,
                                                      const char **subject) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmEvent_GetListenerSubject(%u, %p)", cmListener,
               static_cast<void *>(subject));
    if (subject == nullptr) return ZINQ_INVALID_ARG;
    SubRef sub;
    if (sub.get(cmListener, ZINQCM_OBJTYPE_EVENT, true) != ZINQ_OK) return ZINQ_INVALID_EVENT;
    // Records taken over from a pending one have no text yet, so it is made on first request and
    // cached. The returned pointer belongs to the record and ends with it; the caller must not
    // free it.
    if (sub->subjString == nullptr) {
        char text[ZINQCM_SUBJECT_TEXT];
        if (_zinqSubject_ToString(text, sizeof text, sub->subject) == nullptr)
            return ZINQ_NO_MEMORY;
        if ((sub->subjString = strdup(text)) == nullptr) return ZINQ_NO_MEMORY;
    }
    *subject = sub->subjString;
    return ZINQ_OK;
}

extern "C" zinq_status zinqcmEvent_GetListenerTransport(zinqcmEvent cmListener,
                                                        zinqcmTransport *transport) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmEvent_GetListenerTransport(%u, %p)", cmListener,
               static_cast<void *>(transport));
    if (transport == nullptr) return ZINQ_INVALID_ARG;
    SubRef sub;
    if (sub.get(cmListener, ZINQCM_OBJTYPE_EVENT, true) != ZINQ_OK) return ZINQ_INVALID_EVENT;
    *transport = _zinqObjectId_GetId(sub->cm);
    return ZINQ_OK;
}

extern "C" zinq_status zinqcmEvent_SetExplicitConfirm(zinqcmEvent cmListener) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmEvent_SetExplicitConfirm(%u)", cmListener);
    SubRef sub;
    CmRef cm;
    if (zinq_status s = lockListener(cmListener, sub, cm); s != ZINQ_OK) return s;
    sub->autoAck = false;
    if (sub->isWildCard) {
        _zinqDpa found = _zinqSublist_Get(cm->activeSubList, sub->subject);
        for (zinq_u32 i = 0; found != nullptr && i < found->nU; ++i)
            static_cast<_zinqcmSub>(found->a[i])->autoAck = false;
    }
    return ZINQ_OK;
}

extern "C" zinq_status _zinqcmEvent_SetExplicitCompleteForNonCertifiedMessages(
    zinqcmEvent cmListener) noexcept
{
    ZINQ_TRACE(TRACE_CM, "_zinqcmEvent_SetExplicitCompleteForNonCertifiedMessages(%u)", cmListener);
    SubRef sub;
    CmRef cm;
    if (zinq_status s = lockListener(cmListener, sub, cm); s != ZINQ_OK) return s;
    sub->autoComplete = false;
    return ZINQ_OK;
}

extern "C" zinq_status zinqcmEvent_ConfirmMsg(zinqcmEvent cmListener, zinqMsg msg) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmEvent_ConfirmMsg(%u, %p)", cmListener, static_cast<void *>(msg));
    SubRef sub;
    if (sub.get(cmListener, ZINQCM_OBJTYPE_EVENT, true) != ZINQ_OK || sub->cm == nullptr)
        return ZINQ_INVALID_EVENT;
    // With automatic confirmation there is nothing to do, so the message is not even looked at: a
    // NULL message also returns ZINQ_OK here.
    if (sub->autoAck) return ZINQ_OK;
    // The sequence number and sender name are in the envelope, which the user view hides, so the
    // message is switched to its envelope view before the reads below.
    if (msg == nullptr || _zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) return ZINQ_INVALID_MSG;
    // Whatever happens below, the message is back in its user view on return.
    struct UserView {
        zinqMsg m;
        ~UserView() { _zinqMsg_ConvertEnvelopeToData(m); }
    } back{msg};
    _zinqcmTransport t = sub->cm;
    sub.unlock();
    _zinqObjectId_Retain(t);
    _zinqObjectId_Lock(t);
    CmRef cm;
    cm.adopt(t, true);
    if (_zinqObjectId_IsInvalid(t) || sub->destroyed) return ZINQ_INVALID_EVENT;
    _zinqcmSub rec = sub.get();
    // A wildcard listener's publishers are kept in child records, one for each literal subject.
    // The message's own subject selects the child; without one there is no agreement to confirm.
    if (rec->isWildCard) {
        char text[ZINQCM_SUBJECT_TEXT];
        if (_zinqcm_ReadSubject(msg, "sub", text, sizeof text) != ZINQ_OK) return ZINQ_INVALID_MSG;
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        if (_zinqSubject_InitFromString(wire, sizeof wire, text) < 0) return ZINQ_INVALID_MSG;
        if ((rec = _zinqcm_FindSubscription(t, wire)) == nullptr) return ZINQ_INVALID_SUBJECT;
    }
    zinq_u32 dqsn = 0, creation = 0;
    zinq_u64 seql = 0;
    const char *name = nullptr;
    (void)_zinqcm_ReadU32(msg, "dqsn", &dqsn);
    // A message without a sequence number or sender name was not sent as certified and cannot be
    // confirmed. The other two numbers are optional and stay 0 when absent.
    if (_zinqcm_ReadSeqno(msg, "seql", &seql) != ZINQ_OK ||
        _zinqcm_ReadString(msg, "cmnam", &name) != ZINQ_OK)
        return ZINQ_NOT_PERMITTED;
    (void)_zinqcm_ReadU32(msg, "crt", &creation);
    _zinqcmPub pub = _zinqcmSub_FindPublisher(rec, name);
    if (pub == nullptr) return ZINQ_NOT_PERMITTED;
    // Only numbers above the confirmed position and up to the received one are accepted. With 5
    // confirmed and 8 received, 6 to 8 pass, while 5 is already confirmed and 9 has not arrived.
    // Queue members skip this range check.
    if (!zinqcm::isMember(t) && (seql <= pub->ackSeqno || seql > pub->seqno))
        return ZINQ_NOT_PERMITTED;
    _zinqcmPub_Ack(pub, seql, creation);
    if (zinqcm::isMember(t) && t->qComplete != nullptr)
        t->qComplete(t, rec, pub, seql, creation, dqsn);
    return ZINQ_OK;
}

// Only sets the flag on the record, under the transport lock; this call sends no request itself.
extern "C" zinq_status _zinqcm_AskForKeptMessages(zinqcmEvent cmListener) noexcept
{
    SubRef sub;
    CmRef cm;
    if (zinq_status s = lockListener(cmListener, sub, cm); s != ZINQ_OK) return s;
    sub->askKept = true;
    return ZINQ_OK;
}
