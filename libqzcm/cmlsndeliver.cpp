// Certified delivery on the listener side: the decision for each data message, the hold area,
// requests for gaps, acceptance of retransmissions, confirmation and acknowledgements, and the
// listener side of messages without certification that come through a relay agent.
#include "libqzcm/cmlsndeliver.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "libqz/base/strings.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/trace.h"
#include "libqz/subject/subject.h"
#include "zinq/transport.h"

namespace {

// The task number of every data message the listener side takes, one counter per process
// shared by every certified transport and delivering thread.
std::atomic<zinq_u32> gTaskNumber{0};

// The numbers are compared, not subtracted, because the difference of two 64-bit numbers need not
// fit the 32-bit result. The hold area is sorted and searched with this order, and lowest and
// highest rely on it.
zinq_i32 compareEntries(const void *a, const void *b)
{
    const auto x = static_cast<const GreenRoomEntryRec *>(a)->seqno;
    const auto y = static_cast<const GreenRoomEntryRec *>(b)->seqno;
    return x < y ? -1 : x > y ? 1 : 0;
}

GreenRoomEntryRec *lowest(_zinqcmPub pub)
{
    return pub->greenRoom->nU == 0 ? nullptr
                                   : static_cast<GreenRoomEntryRec *>(pub->greenRoom->a[0]);
}

GreenRoomEntryRec *highest(_zinqcmPub pub)
{
    return pub->greenRoom->nU == 0
               ? nullptr
               : static_cast<GreenRoomEntryRec *>(pub->greenRoom->a[pub->greenRoom->nU - 1]);
}

bool holdsAny(_zinqcmPub pub)
{
    return pub->greenRoom->nU != 0;
}

// Drops the status on purpose. A message that cannot be held leaves pub->seqno where it is, so its
// number still counts as missing and a later gap request can cover it.
void hold(_zinqcmPub pub, zinq_u64 seqno, zinqMsg msg)
{
    (void)_zinqcmGreenRoomEntry_Create(pub, seqno, msg);
}

// The queue a publisher record's hold area is dispatched on: the control queue of a queue
// member, else the listener's (0 for a pending record, which delivers nothing).
zinqQueue dispatchQueue(_zinqcmPub pub)
{
    _zinqcmTransport cm = pub->sub->cm;
    return zinqcm::isMember(cm) ? cm->cmQueue : pub->sub->queue;
}

// Ends a delivery with the transport locked once by the caller: the transport's destroy
// completion runs when this was its last callback. Releases the caller's transport reference
// and its lock.
void afterCallback(_zinqcmTransport cm)
{
    // The caller must have raised callback_count and retained the transport before it unlocked for
    // the callback; both are given back here.
    --cm->callback_count;
    if (cm->callback_count == 0 && _zinqObjectId_IsInvalid(cm) && cm->completionCB != nullptr) {
        zinqcmTransportOnComplete done = cm->completionCB;
        void *closure = cm->closure;
        // Cleared first so that the completion runs once. The id is read before the release, which
        // may drop the last reference, and the completion is called after the release, with this
        // lock level given up.
        cm->completionCB = nullptr;
        const zinqcmTransport id = _zinqObjectId_GetId(cm);
        _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
        done(id, closure);
        return;
    }
    _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
}

// Delivers a message without certification (transport locked once; returns unlocked).
void deliverUncertified(_zinqcmTransport cm, zinqcmEventCallback callback, zinqcmEvent id,
                        void *cbArg, zinqMsg msg)
{
    // A queue member hands the message to its scheduler hook with no publisher record, which marks
    // it as uncertified; the listener's own callback is not used.
    if (zinqcm::isMember(cm)) {
        if (cm->qDelivery != nullptr) cm->qDelivery(cm, nullptr, msg);
        _zinqObjectId_Unlock(cm);
        return;
    }
    // The count and the reference keep the transport's end pending while the lock is given up for
    // the application's callback; afterCallback then settles both.
    ++cm->callback_count;
    _zinqObjectId_Retain(cm);
    _zinqObjectId_Unlock(cm);
    _zinqMsg_ConvertEnvelopeToData(msg);
    if (callback != nullptr) callback(id, msg, cbArg);
    _zinqObjectId_Lock(cm);
    afterCallback(cm);
}

// A wire subject from an envelope subject field.
bool readWire(zinqMsg msg, const char *name, zinq_u8 *wire)
{
    // False covers a field that is absent, a text that does not fit the buffer and one that is no
    // subject, so wire may be used only after true.
    char text[ZINQCM_SUBJECT_TEXT];
    return _zinqcm_ReadSubject(msg, name, text, sizeof text) == ZINQ_OK &&
           _zinqSubject_InitFromString(wire, ZINQ_SUBJECT_MAX_TOTAL + 1, text) >= 0;
}

} // namespace

extern "C" zinq_u32 _zinqcm_NextTaskNumber(void) noexcept
{
    // Relaxed order is enough because the number only has to differ from the others; no other data
    // is published through it. The value before the addition is returned, so the first task gets
    // 0, and the counter wraps to 0 after 4294967295.
    return gTaskNumber.fetch_add(1, std::memory_order_relaxed);
}

// ---- The hold area ----------------------------------------------------------------------------

extern "C" zinq_status _zinqcmGreenRoomEntry_Create(_zinqcmPub pub, zinq_u64 seqno,
                                                    zinqMsg msg) noexcept
{
    zinq_u32 size = 0;
    (void)zinqMsg_GetByteSize(msg, &size);
    // A number already held is refused, so a retransmission of a held message neither takes memory
    // twice nor counts twice in greenRoomSize.
    GreenRoomEntryRec key{seqno, nullptr, 0};
    if (_zinqDpa_FindOrdered(pub->greenRoom, &key, compareEntries) >= 0) return ZINQ_NOT_PERMITTED;
    // The test looks at the bytes already held, before the new message is counted, so the area can
    // end above the limit. With fewer than two entries a message is taken whatever its size.
    if (pub->greenRoomSize > ZINQCM_HOLD_LIMIT && pub->greenRoom->nU >= 2) {
        // Over the bound the hold area keeps its lower numbers: a message above the highest
        // replaces it, any other is refused.
        GreenRoomEntryRec *top = highest(pub);
        if (seqno <= top->seqno) return ZINQ_NOT_PERMITTED;
        _zinqDpa_RemoveIndexOrdered(pub->greenRoom, pub->greenRoom->nU - 1);
        pub->greenRoomSize -= top->size;
        _zinqMsg_Release(top->msg);
        free(top);
    }
    auto entry = static_cast<GreenRoomEntryRec *>(calloc(1, sizeof(GreenRoomEntryRec)));
    if (entry == nullptr) return ZINQ_NO_MEMORY;
    entry->seqno = seqno;
    entry->size = size;
    // The entry needs a message of its own: dispatchFromGreenRoom releases the message it took out
    // even when processing has put the same number back here.
    if (_zinqMsg_CopyShell(&entry->msg, msg) != ZINQ_OK) {
        free(entry);
        return ZINQ_NO_MEMORY;
    }
    // This very message is what the application's callback gets when it leaves the hold area, and
    // dispatchFromGreenRoom still has to release it afterwards.
    _zinqMsg_DisableDestroy(entry->msg);
    if (!_zinqDpa_AddOrdered(pub->greenRoom, entry, compareEntries)) {
        _zinqMsg_Release(entry->msg);
        free(entry);
        return ZINQ_NO_MEMORY;
    }
    pub->greenRoomSize += size;
    return ZINQ_OK;
}

// Does not touch the greenRoom array. The caller takes the entry out first, or the array keeps a
// pointer to freed memory.
extern "C" void _zinqcmGreenRoomEntry_Destroy(_zinqcmPub pub, GreenRoomEntryRec *entry) noexcept
{
    pub->greenRoomSize -= entry->size;
    _zinqMsg_Release(entry->msg);
    free(entry);
}

extern "C" void _zinqcmGreenRoom_Clear(_zinqcmPub pub) noexcept
{
    if (pub->greenRoom == nullptr) return;
    // Emptied from the end, so nothing has to be shifted, and each entry leaves the array before
    // it is freed.
    while (pub->greenRoom->nU != 0) {
        auto entry = static_cast<GreenRoomEntryRec *>(pub->greenRoom->a[pub->greenRoom->nU - 1]);
        --pub->greenRoom->nU;
        _zinqcmGreenRoomEntry_Destroy(pub, entry);
    }
}

// The array belongs to the caller, but the messages in it still belong to the hold area and are
// valid only as long as their entries stay there. NULL means that nothing is held or that the
// array could not be allocated.
extern "C" _zinqDpa _zinqcmGreenRoom_CollectMessages(_zinqcmPub pub) noexcept
{
    if (pub == nullptr || pub->greenRoom == nullptr || pub->greenRoom->nU == 0) return nullptr;
    _zinqDpa out = _zinqDpa_Create(pub->greenRoom->nU);
    for (zinq_u32 i = 0; out != nullptr && i < pub->greenRoom->nU; ++i)
        _zinqDpa_Add(out, static_cast<GreenRoomEntryRec *>(pub->greenRoom->a[i])->msg);
    return out;
}

// Delivers nothing itself: a timer with no wait puts the work on the dispatch queue, so callers
// may hold the transport's lock. A nonzero greenRoomDispatchTimer means a flush is under way,
// which keeps it to one timer per publisher record.
extern "C" void _zinqcmGreenRoom_StartFlush(_zinqcmPub pub) noexcept
{
    if (!holdsAny(pub) || pub->greenRoomDispatchTimer != 0 || pub->isDestroyed) return;
    const zinqQueue queue = dispatchQueue(pub);
    // Without a queue the messages simply stay held; a later call can start the flush once the
    // record has one.
    if (queue == 0) return;
    if (zinqEvent_CreateTimer(&pub->greenRoomDispatchTimer, queue, dispatchFromGreenRoom, 0.0,
                              pub) != ZINQ_OK)
        pub->greenRoomDispatchTimer = 0;
}

extern "C" void stopGreenRoomDispatch(_zinqcmPub pub) noexcept
{
    if (pub != nullptr && pub->greenRoomDispatchTimer != 0)
        _zinqcmPubEvent_Destroy(pub, &pub->greenRoomDispatchTimer);
}

extern "C" void dispatchFromGreenRoom(zinqEvent, zinqMsg, void *closure) noexcept
{
    auto pub = static_cast<_zinqcmPub>(closure);
    _zinqcmTransport cm = pub->sub->cm;
    _zinqObjectId_Retain(cm);
    _zinqObjectId_Lock(cm);
    // A child record is processed through its wildcard parent, which carries the application's id.
    // processDataMessage finds the child again from the subject in the message.
    _zinqcmSub rec = pub->sub->parent != nullptr ? pub->sub->parent : pub->sub;
    if (_zinqObjectId_IsInvalid(cm) || rec->destroyed || pub->isDestroyed) {
        _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
        return;
    }
    if (!holdsAny(pub)) {
        stopGreenRoomDispatch(pub);
        _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
        return;
    }
    // The entry leaves the area before it is processed. If the message still cannot be taken, for
    // example because a registration is out, processDataMessage holds it again. One message goes
    // per timer event, in ascending order.
    GreenRoomEntryRec *entry = lowest(pub);
    zinqMsg msg = entry->msg;
    _zinqDpa_RemoveIndexOrdered(pub->greenRoom, 0);
    pub->greenRoomSize -= entry->size;
    free(entry);
    // processDataMessage gives up the lock, and the application's callback may destroy the
    // listener or its publisher records meanwhile; these references keep both readable until the
    // lock is back.
    _zinqcmPub_Retain(pub);
    _zinqObjectId_Retain(rec);
    processDataMessage(pub, rec, msg); // unlocks
    _zinqMsg_Release(msg);
    _zinqObjectId_Lock(cm);
    _zinqcmPub_Release(pub);
    _zinqObjectId_ReleaseEx(rec, ZINQ_FALSE);
    _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
}

extern "C" void _zinqcmPub_SchedulerUnblocked(zinqEvent, zinqMsg msg, void *closure) noexcept
{
    auto pub = static_cast<_zinqcmPub>(closure);
    const char *subject = nullptr;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    // A send subject that is missing, malformed or has wildcards is ignored and leaves the wait in
    // place.
    if (zinqMsg_GetSendSubject(msg, &subject) != ZINQ_OK ||
        _zinqSubject_InitFromString(wire, sizeof wire, subject) < 0 ||
        _zinqSubject_HasWildCards(wire))
        return;
    _zinqcmTransport cm = pub->sub->cm;
    _zinqObjectId_Retain(cm);
    _zinqObjectId_Lock(cm);
    // The flush timer's callback needs the lock held here, so it cannot run before
    // schedulerWaitQFull is 0 and the scheduler hook may be tried again.
    if (!pub->isDestroyed) {
        _zinqcmGreenRoom_StartFlush(pub);
        pub->schedulerWaitQFull = 0;
    }
    _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
}

// ---- Gaps, retransmissions, confirmations -----------------------------------------------------

namespace {

// The retransmission request's timer (control queue): while the request is out and the
// position has not moved since the last look, the request goes again, each time after twice
// the wait up to ZINQCM_NAK_LONGEST_WAIT; any progress starts the waits afresh. The timer ends
// once no request is out.
void nakRetry(zinqEvent event, zinqMsg, void *closure)
{
    auto pub = static_cast<_zinqcmPub>(closure);
    _zinqcmTransport cm = pub->sub->cm;
    _zinqObjectId_Retain(cm);
    _zinqObjectId_Lock(cm);
    // The callback may have been waiting for the lock while its timer was ended or replaced; the
    // comparison with nakTimer keeps such a late event from touching the current request.
    if (pub->isDestroyed || pub->nakTimer != event || _zinqObjectId_IsInvalid(cm)) {
        _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
        return;
    }
    if (pub->state != cpsNAKPending) {
        // The request was satisfied or given up since the last look, so the timer ends here;
        // watchNak makes a new one for the next request.
        _zinqcmPubEvent_Destroy(pub, &pub->nakTimer);
    } else if (pub->seqno != pub->nakProgress) {
        pub->nakProgress = pub->seqno;
        pub->nakWait = ZINQCM_NAK_FIRST_WAIT;
        zinqEvent_ResetTimerInterval(pub->nakTimer, pub->nakWait);
    } else {
        // The request is rebuilt from the present position and hold area, so it asks for what is
        // still missing and not for the first range again. If the wait was w, the next ones are
        // 2w, 4w and so on up to the cap.
        if (pub->peer != nullptr && pub->peer->inbox != nullptr)
            _zinqcmSub_ResyncWithPublisher(pub->sub, pub, pub->nakSeqno, pub->peer->inbox);
        pub->nakWait = pub->nakWait * 2 < ZINQCM_NAK_LONGEST_WAIT ? pub->nakWait * 2
                                                                  : ZINQCM_NAK_LONGEST_WAIT;
        if (pub->nakTimer != 0) zinqEvent_ResetTimerInterval(pub->nakTimer, pub->nakWait);
    }
    _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
}

// A retransmission request went out: its timer runs unless it runs already.
void watchNak(_zinqcmPub pub)
{
    if (pub->nakTimer != 0 || pub->isDestroyed) return;
    pub->nakWait = ZINQCM_NAK_FIRST_WAIT;
    // The position at the time of the request is what nakRetry compares with: if it is unchanged
    // at the next event, nothing has been filled in order.
    pub->nakProgress = pub->seqno;
    if (zinqEvent_CreateTimer(&pub->nakTimer, pub->sub->cm->cmQueue, nakRetry, pub->nakWait,
                              pub) != ZINQ_OK)
        pub->nakTimer = 0;
}

} // namespace

extern "C" void _zinqcmSub_NakPublisher(_zinqcmSub sub, _zinqcmPub pub, zinq_u64 seqL,
                                        zinq_u64 seqH, const char *reply) noexcept
{
    _zinqcmTransport cm = sub->cm;
    zinqMsg msg = nullptr;
    if (reply == nullptr || _zinqcm_BuildControlMessage(cm, pmtNAK, cm->cmName, reply,
                                                        sub->subject, cm->inbox, ZINQ_FALSE,
                                                        &msg) != ZINQ_OK)
        return;
    if (_zinqcm_AddSeqno(msg, "seql", seqL) == ZINQ_OK &&
        _zinqcm_AddSeqno(msg, "seqh", seqH) == ZINQ_OK)
        (void)zinqTransport_Send(cm->transport, msg);
    zinqMsg_Destroy(msg);
    // The state changes even when the send failed: the timer started by watchNak repeats the
    // request. When no message could be built, the early return leaves state and nakSeqno as they
    // were.
    pub->state = cpsNAKPending;
    pub->nakSeqno = seqH;
    watchNak(pub);
}

// Asks for what is missing between the position and seqH, leaving out what is held. With seqno 4
// and only 8 held, a call with seqH 8 asks for 5 to 7. With 5 to 7 held and seqH 10 it asks for 8
// to 10.
extern "C" void _zinqcmSub_ResyncWithPublisher(_zinqcmSub sub, _zinqcmPub pub, zinq_u64 seqH,
                                               const char *reply) noexcept
{
    zinq_u64 seqL = pub->seqno + 1;
    if (seqL > seqH) return;
    if (holdsAny(pub)) {
        const zinq_u64 lo = lowest(pub)->seqno, hi = highest(pub)->seqno;
        // The range lies within the span of the hold area, so the flush goes first. Holes inside
        // that span are found as it runs: with 5 and 7 held, 5 is delivered, then 7 arrives too
        // early and makes a request for 6.
        if (seqL >= lo && seqH <= hi) {
            if (pub->schedulerWaitQFull == 0) _zinqcmGreenRoom_StartFlush(pub);
            return;
        }
        if (seqL < lo)
            seqH = lo - 1;
        else
            seqL = hi + 1;
    }
    ZINQ_TRACE(TRACE_DQ, "Nak'ing seqL = %llu, seqH = %llu", static_cast<unsigned long long>(seqL),
               static_cast<unsigned long long>(seqH));
    _zinqcmSub_NakPublisher(sub, pub, seqL, seqH, reply);
}

extern "C" void _zinqcmSub_AcceptPublisher(_zinqcmSub sub, _zinqcmPub pub, zinqMsg msg) noexcept
{
    _zinqcmTransport cm = sub->cm;
    _zinqcmPeer peer = pub->peer;
    if (peer == nullptr || peer->inbox == nullptr) return;
    zinq_u32 size = 0;
    // The size is measured in the user view, and the message is turned back before the result is
    // looked at, because processDataMessage goes on with the envelope view.
    if (_zinqMsg_ConvertEnvelopeToData(msg) != ZINQ_OK) return;
    const zinq_status measured = zinqMsg_GetByteSize(msg, &size);
    if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK || measured != ZINQ_OK) return;
    zinqMsg acc = nullptr;
    if (_zinqcm_BuildControlMessage(cm, pmtACC, cm->cmName, peer->inbox, sub->subject, cm->inbox,
                                    ZINQ_FALSE, &acc) != ZINQ_OK)
        return;
    if (zinqMsg_AddU32Ex(acc, "msgaccsize", size, 0) == ZINQ_OK)
        (void)zinqTransport_Send(cm->transport, acc);
    zinqMsg_Destroy(acc);
}

// Moves the confirmed position over a range that will not come. With ackSeqno 3, confirmations
// held for 5, 8 and 9, and lastToDiscard 7, entry 5 is dropped, ackSeqno becomes 7, and 8 and 9
// are then absorbed, which leaves 9 and an empty map.
extern "C" void _zinqcmPub_DiscardUselessAcks(_zinqcmPub pub, zinq_u64 lastToDiscard) noexcept
{
    // The number may come from the network: the map is walked, not the range, so the work is
    // bounded by what is held.
    if (pub->ackMap != nullptr && pub->ackMap->nU != 0) {
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(pub->ackMap, &it);
        zinq_u64 key = 0;
        void *value = nullptr;
        while (_zinqU64Hash_Next(&it, &key, &value))
            if (key <= lastToDiscard) _zinqU64Hash_RemoveCurrent(&it);
    }
    if (lastToDiscard > pub->ackSeqno) pub->ackSeqno = lastToDiscard;
    void *value = nullptr;
    while (pub->ackMap != nullptr && pub->ackMap->nU != 0 &&
           _zinqU64Hash_Get(pub->ackMap, pub->ackSeqno + 1, &value) == ZINQ_OK) {
        _zinqU64Hash_Remove(pub->ackMap, ++pub->ackSeqno);
    }
}

// Records one confirmation; ackSeqno is the highest number up to which everything is settled, and
// ackMap keeps later ones. From ackSeqno 4, confirming 6 only stores it; confirming 5 then moves
// ackSeqno to 5 and on to 6. Numbers at or below ackSeqno are ignored as repeats.
extern "C" void _zinqcmPub_Ack(_zinqcmPub pub, zinq_u64 seqno, zinq_u32 pubCreation) noexcept
{
    if (pub == nullptr || seqno <= pub->ackSeqno || pub->peer == nullptr) return;
    _zinqcmTransport cm = pub->sub->cm;
    // The publisher's creation as this member knows it: the peer's, once its traffic told it.
    // A queue member that has just taken the scheduler role has the publisher records it
    // mirrored (with their creation) but has not heard the peer yet; falling back to the record
    // keeps the completions reported in that window from being dropped, which would give those
    // tasks out again when the publisher resends them.
    const bool mirrored = (cm->flags & ZINQCM_FLAG_QUEUE) != 0 && pub->peer->creation == 0;
    const zinq_u32 known =
        _zinqcm_IsWorkerOnly(cm) || mirrored ? pub->creation : pub->peer->creation;
    // A confirmation for a message of another publisher instance must not count against this one's
    // numbers. A creation of 0 means the message named none and is let through.
    if (pubCreation != 0 && pubCreation != known) return;
    const zinq_u64 before = pub->ackSeqno;
    if (seqno == pub->ackSeqno + 1) {
        pub->ackSeqno = seqno;
        void *value = nullptr;
        while (pub->ackMap->nU != 0 &&
               _zinqU64Hash_Get(pub->ackMap, pub->ackSeqno + 1, &value) == ZINQ_OK)
            _zinqU64Hash_Remove(pub->ackMap, ++pub->ackSeqno);
    } else {
        (void)_zinqU64Hash_Set(pub->ackMap, seqno, pub);
    }
    _zinqcmPub_StampIfChecked(pub);
    // Written for confirmations out of order too, and before the acknowledgement is requested, so
    // the attempt to record the position comes before the publisher hears of it. The
    // acknowledgement is requested only if ackSeqno moved, since it carries that number alone.
    if ((cm->flags & ZINQCM_FLAG_LEDGER) != 0) (void)_zinqcmPub_WriteRecord(pub);
    if (pub->ackSeqno != before) _zinqcmPub_SendAck(pub, ZINQ_FALSE);
}

extern "C" void _zinqcmPub_SendAck(_zinqcmPub pub, zinq_bool immediate) noexcept
{
    // A number settled by confirmation needs no delivery, so the delivery position may not lag
    // behind it; otherwise the listener would ask for messages it has already confirmed.
    if (pub->seqno < pub->ackSeqno) pub->seqno = pub->ackSeqno;
    _zinqcmTransport cm = pub->sub->cm;
    if (_zinqcm_IsWorkerOnly(cm)) return;
    pub->sendAck = true;
    if (immediate) {
        _zinqcmPub_DoSendAck(0, nullptr, pub);
        return;
    }
    // With the timer running, its next event sees sendAck and sends one acknowledgement for
    // everything confirmed since the last one. If no timer can be made, the acknowledgement goes
    // out at once.
    if (pub->ackTimer != 0 || pub->isDestroyed) return;
    if (zinqEvent_CreateTimer(&pub->ackTimer, cm->cmQueue, _zinqcmPub_DoSendAck,
                              ZINQCM_ACK_INTERVAL, pub) != ZINQ_OK) {
        pub->ackTimer = 0;
        _zinqcmPub_DoSendAck(0, nullptr, pub);
    }
}

extern "C" void _zinqcmPub_DoSendAck(zinqEvent, zinqMsg, void *closure) noexcept
{
    auto pub = static_cast<_zinqcmPub>(closure);
    _zinqcmSub sub = pub->sub;
    _zinqcmTransport cm = sub->cm;
    // Runs as a timer callback and also directly from _zinqcmPub_SendAck, whose caller holds the
    // lock already, so the lock is taken nested in that case.
    _zinqObjectId_Retain(cm);
    _zinqObjectId_Lock(cm);
    // Before the registration is accepted nothing is sent. sendAck stays set, so a later event or
    // call can still send it.
    if (pub->isDestroyed || pub->state == cpsRestored || pub->state == cpsRegistering) {
        _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
        return;
    }
    if (pub->sendAck) {
        pub->sendAck = false;
        pub->ackMisses = 0;
        _zinqcmPeer peer = pub->peer;
        zinqMsg msg = nullptr;
        if (peer != nullptr && peer->inbox != nullptr &&
            _zinqcm_BuildControlMessage(cm, pmtACK, cm->cmName, peer->inbox, sub->subject,
                                        cm->inbox, ZINQ_FALSE, &msg) == ZINQ_OK) {
            if (_zinqcm_AddSeqno(msg, "seql", pub->ackSeqno) == ZINQ_OK &&
                zinqMsg_AddU32Ex(msg, "lcrt", cm->creation, 0) == ZINQ_OK &&
                zinqMsg_AddU32Ex(msg, "linc", cm->incarnation, 0) == ZINQ_OK)
                (void)zinqTransport_Send(cm->transport, msg);
            zinqMsg_Destroy(msg);
        }
    } else if (pub->ackMisses >= ZINQCM_ACK_IDLE_TICKS - 1) {
        pub->ackMisses = 0;
        _zinqcmPubEvent_Destroy(pub, &pub->ackTimer);
    } else {
        ++pub->ackMisses;
    }
    _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
}

// ---- Data messages ----------------------------------------------------------------------------

extern "C" void _zinqcm_CertifiedDelivery(zinqEvent, zinqMsg msg, void *closure) noexcept
{
    auto sub = static_cast<_zinqcmSub>(closure);
    _zinqcmTransport cm = sub->cm;
    _zinqObjectId_Retain(cm);
    _zinqObjectId_Lock(cm);
    // A queue member that is being destroyed is let through: processDataMessage still passes
    // uncertified messages to its scheduler hook and drops the certified ones.
    const bool memberEnding = zinqcm::isMember(cm) && cm->destroyed != 0;
    if ((_zinqObjectId_IsInvalid(cm) && !memberEnding) || sub->destroyed) {
        _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
        return;
    }
    _zinqObjectId_Retain(sub);
    processDataMessage(nullptr, sub, msg); // unlocks
    _zinqObjectId_Lock(cm);
    _zinqObjectId_ReleaseEx(sub, ZINQ_FALSE);
    _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
}

// Decides what becomes of one data message. pub0 is set when the message comes from the hold area
// and is NULL when it comes from the network. The caller holds the transport's lock once and
// references to transport and listener; every path returns with that lock given up. A message is
// delivered, passed on uncertified, held, or dropped, and only one that is next in order moves
// pub->seqno.
extern "C" void processDataMessage(_zinqcmPub pub0, _zinqcmSub sub, zinqMsg msg) noexcept
{
    _zinqcmTransport cm = sub->cm;
    auto drop = [&] {
        // A dropped message from the hold area also ends its flush; what is still held waits until
        // something starts the next one.
        if (pub0 != nullptr) stopGreenRoomDispatch(pub0);
        _zinqObjectId_Unlock(cm);
    };
    if (msg == nullptr || _zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) return drop();
    // A message that was held gets a new number each time it is taken out, replacing the earlier
    // "dqsn".
    const zinq_u32 dqsn = _zinqcm_NextTaskNumber();
    (void)zinqMsg_UpdateU32Ex(msg, "dqsn", dqsn, 0);
    ZINQ_TRACE_MSG(TRACE_DQ, msg, "Received data message dqsn=%d", static_cast<int>(dqsn));

    zinq_u8 sendWire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (!readWire(msg, "sub", sendWire)) return drop();
    zinq_u8 published[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (readWire(msg, "cmssub", published)) {
        // Came point to point: the application sees the subject it was published on.
        if (zinqMsg_UpdateSubjectEx(msg, "sub", published, 0) != ZINQ_OK) return drop();
        memcpy(sendWire, published, sizeof sendWire);
    }
    zinq_u64 s = 0;
    const char *name = nullptr;
    char cmret[ZINQCM_SUBJECT_TEXT] = "";
    zinq_u32 creation = 0;
    const bool hasSeq = _zinqcm_ReadSeqno(msg, "seql", &s) == ZINQ_OK;
    const bool hasName = _zinqcm_ReadString(msg, "cmnam", &name) == ZINQ_OK;
    const bool hasRet = _zinqcm_ReadSubject(msg, "cmret", cmret, sizeof cmret) == ZINQ_OK;
    (void)_zinqcm_ReadU32(msg, "crt", &creation);
    // The name belongs to the message, which may be changed below: keep a copy.
    char nameCopy[ZINQCM_SUBJECT_TEXT] = "";
    if (hasName) _zinq_snprintf(nameCopy, sizeof nameCopy, "%s", name);

    // Read while the lock is held, because the record may change once it is given up. The
    // application is given the id of the record it created, so a child record reports its wildcard
    // parent.
    const zinqcmEventCallback callback = sub->callback;
    void *cbArg = sub->cbArg;
    _zinqcmSub idRec = sub->parent != nullptr ? sub->parent : sub;
    const zinqcmEvent id = _zinqObjectId_GetId(idRec);

    auto uncertified = [&] {
        (void)zinqMsg_RemoveFieldEx(msg, "seql", 0);
        deliverUncertified(cm, callback, id, cbArg, msg);
    };
    // Sequence number, publisher name and control inbox are all needed to certify; without any one
    // of them the message is delivered as an ordinary one.
    if (!(hasSeq && hasName && hasRet)) return deliverUncertified(cm, callback, id, cbArg, msg);
    if (zinqcm::isMember(cm) && cm->destroyed != 0) return _zinqObjectId_Unlock(cm);
    (void)zinqMsg_RemoveFieldEx(msg, "uttl", 0);

    _zinqcmSub rec = sub;
    // Positions are kept for concrete subjects, so a message for a wildcard listener is counted in
    // a child record, made here when the subject is seen for the first time.
    if (sub->isWildCard) {
        rec = _zinqcm_FindSubscription(cm, sendWire);
        if (rec == nullptr && (rec = _zinqcmSub_AddChild(sub, sendWire)) == nullptr) return drop();
    }

    // First contact: the message is held, not delivered, because its place is unknown until the
    // publisher answers the registration. The handler of the acceptance sets the position and
    // starts the flush that delivers it.
    auto newPublisher = [&] {
        _zinqcmPub pub = _zinqcmSub_AddPublisher(rec, nameCopy, cmret, 0, 0, ZINQ_TRUE);
        if (pub != nullptr) {
            _zinqcmPub_DataSeen(pub);
            _zinqcmSub_RegisterWithPublisher(rec, pub);
            hold(pub, s, msg);
        }
        _zinqObjectId_Unlock(cm);
    };
    if (_zinqcmPeer_FindByName(cm, nameCopy) == nullptr) return newPublisher();
    zinq_bool moved = ZINQ_FALSE;
    _zinqcmPeer peer = nullptr;
    if (_zinqcmPeer_UpdateByName(cm, nameCopy, cmret, &moved, &peer) != ZINQ_OK) return drop();
    _zinqcmPub pub = _zinqcmSub_FindPublisher(rec, nameCopy);
    if (pub == nullptr) {
        if (peer->willAllowRegistration) return newPublisher();
        // The publisher refused this listener: its messages come without certification.
        return uncertified();
    }
    _zinqcmPub_DataSeen(pub);
    auto holdAndWait = [&](bool registerAgain) {
        if (registerAgain) _zinqcmSub_RegisterWithPublisher(rec, pub);
        hold(pub, s, msg);
        // Without this the flush would take the lowest message out and put it back over and over
        // until the publisher answers; the acceptance starts it again.
        stopGreenRoomDispatch(pub);
        _zinqObjectId_Unlock(cm);
    };
    // The publisher now has another control inbox, so the registration made at the old one is
    // renewed before its numbers are trusted again.
    if (moved) {
        pub->state = cpsRestored;
        return holdAndWait(true);
    }
    // A registration that is out but has no timer would not be repeated by itself, so the message
    // prompts a new request.
    if (pub->state == cpsRestored || (pub->state == cpsRegistering && pub->registrationTimer == 0))
        return holdAndWait(true);
    if (pub->state == cpsRegistering) return holdAndWait(false);

    // In sync, or a retransmission request out.
    if (creation != 0 && creation != pub->creation) return _zinqObjectId_Unlock(cm);
    _zinqcmPub_StampIfChecked(pub);
    const zinq_u64 expected = pub->seqno + 1;
    if (s < expected) {
        // While expected still equals beginSeqno nothing has been delivered in sequence, so a
        // lower number was sent before the certified range began and is no duplicate. With
        // beginSeqno 10, message 8 is passed on uncertified; once 10 has been taken, 8 is dropped.
        if (expected != pub->beginSeqno) return _zinqObjectId_Unlock(cm); // a duplicate
        // A lower number is still held and has to go first, so this one waits behind it: with 7
        // held, 8 is held too.
        if (holdsAny(pub) && s > lowest(pub)->seqno) {
            hold(pub, s, msg);
            return _zinqObjectId_Unlock(cm);
        }
        return uncertified();
    }
    if (s > expected) {
        ZINQ_TRACE(TRACE_DQ, "Out-of-order message received (seqnos: %llu > %llu).",
                   static_cast<unsigned long long>(s), static_cast<unsigned long long>(expected));
        hold(pub, s, msg);
        // Everything held now lies beyond the gap, so a running flush could only take this message
        // out and put it back.
        if (holdsAny(pub) && lowest(pub)->seqno >= s) stopGreenRoomDispatch(pub);
        // The request that is out ends below this message, so it covers the gap already. If it
        // reaches s or further, a retransmission itself came out of order: after a request for 5
        // to 7, receiving 5 and then 7 leads to a new request for 6.
        if (pub->state == cpsNAKPending && pub->nakSeqno < s) return _zinqObjectId_Unlock(cm);
        ZINQ_TRACE(TRACE_DQ, " resyncing with publisher to fill gap up to seqno %llu",
                   static_cast<unsigned long long>(s));
        _zinqcmSub_ResyncWithPublisher(rec, pub, s, cmret);
        return _zinqObjectId_Unlock(cm);
    }

    // In order.
    bool delivered = false;
    // Sent before the callback has had the message, so the size reported is that of the message as
    // received. In this state the message is taken as an answer to the request.
    if (!zinqcm::isMember(cm) && pub->state == cpsNAKPending)
        _zinqcmSub_AcceptPublisher(rec, pub, msg);
    void *seen = nullptr;
    // Messages from before the certified range are still held. With beginSeqno 10 and 7 held,
    // message 10 joins them, and the flush started further down delivers 7 uncertified and then 10
    // in order.
    if (holdsAny(pub) && lowest(pub)->seqno < expected) {
        hold(pub, s, msg);
    } else {
        // The position moves before the callback runs without the lock, so a second copy arriving
        // meanwhile counts as a duplicate and the following number as in order.
        pub->seqno = expected;
        if (_zinqU64Hash_Get(pub->ackMap, expected, &seen) == ZINQ_OK) {
            // Confirmed before: not delivered again.
            if (zinqcm::isMember(cm) && pub->state == cpsNAKPending) {
                if (pub->nakSeqno >= pub->seqno) {
                    _zinqcmSub_AcceptPublisher(rec, pub, msg);
                } else {
                    pub->state = cpsInSync;
                    pub->nakSeqno = 0;
                }
            }
        } else if (zinqcm::isMember(cm)) {
            // The starting value makes a missing hook, or a scheduler already known to be full,
            // end like a full queue: the message is held.
            zinq_status q = ZINQ_INSUFFICIENT_BUFFER;
            if (pub->schedulerWaitQFull == 0 && cm->qDelivery != nullptr)
                q = cm->qDelivery(cm, pub, msg);
            if (pub->schedulerWaitQFull != 0 || q == ZINQ_NO_MEMORY ||
                q == ZINQ_INSUFFICIENT_BUFFER || q == ZINQ_INVALID_ARG || q == ZINQ_INVALID_MSG) {
                if (zinq_status h = _zinqcmGreenRoomEntry_Create(pub, s, msg); h != ZINQ_OK)
                    ZINQ_TRACE(TRACE_DQ, "Could not store overflow message (seqno=%llu) locally: %s",
                               static_cast<unsigned long long>(s), zinqStatus_GetText(h));
                // The message was not taken, so its number is expected again: from position 9,
                // message 10 is tried, held, and the position returns to 9. When the scheduler is
                // full, flushing also stops until _zinqcmPub_SchedulerUnblocked clears the wait;
                // after other failures the flush goes on trying.
                --pub->seqno;
                if (q == ZINQ_INSUFFICIENT_BUFFER || pub->schedulerWaitQFull != 0) {
                    pub->schedulerWaitQFull = 1;
                    stopGreenRoomDispatch(pub);
                }
            }
        } else {
            delivered = true;
        }
    }
    if (delivered) {
        // Listener, publisher record and transport are used again after the callback, which runs
        // unlocked and may destroy any of them.
        _zinqObjectId_Retain(idRec);
        _zinqcmPub_Retain(pub);
        _zinqObjectId_Retain(cm);
        ++cm->callback_count;
        _zinqObjectId_Unlock(cm);
        _zinqMsg_ConvertEnvelopeToData(msg);
        if (callback != nullptr) callback(id, msg, cbArg);
        _zinqObjectId_Lock(cm);
        // If the callback ended one of them, no confirmation or follow-up work is done, and
        // afterCallback gives back the reference, the count and the lock.
        const bool gone = _zinqObjectId_IsInvalid(cm) || idRec->destroyed ||
                          _zinqObjectId_GetId(idRec) != id || pub->isDestroyed;
        _zinqcmPub_Release(pub);
        _zinqObjectId_ReleaseEx(idRec, ZINQ_FALSE);
        if (gone) {
            afterCallback(cm); // unlocks
            return;
        }
        --cm->callback_count;
        // Gives back the reference but keeps the lock, which the steps below still need.
        _zinqObjectId_ReleaseEx(cm, ZINQ_FALSE);
        // Confirmed only after the callback has returned, so a message whose callback did not
        // finish is not acknowledged.
        if (rec->autoAck) _zinqcmPub_Ack(pub, s, creation);
    }

    // What follows the message.
    if (pub->state == cpsNAKPending) {
        // The last number asked for has been reached, so the request is done. Clearing nakSeqno
        // matters because a later gap is compared with it.
        if (pub->seqno >= pub->nakSeqno) {
            pub->state = cpsInSync;
            pub->nakSeqno = 0;
        } else {
            // Part of the gap is closed and the next number is already held, so it can be
            // delivered while the rest is awaited: at position 6 with 7 held and a request up to
            // 9, 7 goes now.
            if (holdsAny(pub) && lowest(pub)->seqno <= pub->seqno + 1 &&
                pub->schedulerWaitQFull == 0)
                _zinqcmGreenRoom_StartFlush(pub);
            return _zinqObjectId_Unlock(cm);
        }
    }
    if (pub->state == cpsInSync) {
        if (holdsAny(pub)) {
            if (pub->schedulerWaitQFull == 0) _zinqcmGreenRoom_StartFlush(pub);
        } else if (pub->seqno < pub->lastAvailableSeqno) {
            // Nothing is held, but the publisher announced higher numbers than have been taken;
            // the remaining range is requested now, without waiting for new data to reveal the
            // gap.
            _zinqcmSub_ResyncWithPublisher(rec, pub, pub->lastAvailableSeqno, cmret);
        }
    }
    _zinqObjectId_Unlock(cm);
}

// ---- Messages without certification through a relay agent -------------------------------------

extern "C" void _zinqcm_DispatchReliable(_zinqcmTransport, zinqMsg msg) noexcept
{
    char subject[ZINQCM_SUBJECT_BUFFER];
    if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) return;
    const zinq_status s = _zinqcm_ReadSubject(msg, "cmssub", subject, sizeof subject);
    if (_zinqMsg_ConvertEnvelopeToData(msg) != ZINQ_OK || s != ZINQ_OK) return;
    // 15 characters of prefix and the closing zero have to fit as well; a longer subject is
    // dropped, since a shortened one would name another subject.
    if (strlen(subject) + 16 > ZINQCM_SUBJECT_BUFFER) return;
    char reliable[ZINQCM_SUBJECT_BUFFER + 1];
    _zinq_snprintf(reliable, sizeof reliable, "_QZCM.RELIABLE.%s", subject);
    if (zinqMsg_SetSendSubject(msg, reliable) != ZINQ_OK) return;
    _zinqMsg_ClearEnvelopeCheck(msg);
    (void)zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, msg);
}

extern "C" void _zinqcm_ReliableDelivery(zinqEvent, zinqMsg msg, void *closure) noexcept
{
    auto sub = static_cast<_zinqcmSub>(closure);
    constexpr const char kPrefix[] = "_QZCM.RELIABLE.";
    const char *sendSubject = nullptr;
    if (zinqMsg_GetSendSubject(msg, &sendSubject) != ZINQ_OK ||
        strncmp(sendSubject, kPrefix, sizeof kPrefix - 1) != 0 ||
        sendSubject[sizeof kPrefix - 1] == '\0')
        return;
    char target[ZINQCM_SUBJECT_TEXT];
    // The subject follows the 15 characters of the prefix: "_QZCM.RELIABLE.A.B" gives "A.B". The
    // check above has made sure that at least one character is left.
    _zinq_snprintf(target, sizeof target, "%s", sendSubject + sizeof kPrefix - 1);
    if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) return;
    char cmsub[ZINQCM_SUBJECT_TEXT];
    const bool hasSub = _zinqcm_ReadSubject(msg, "cmsub", cmsub, sizeof cmsub) == ZINQ_OK;
    if (_zinqMsg_ConvertEnvelopeToData(msg) != ZINQ_OK) return;
    _zinqcmTransport cm = sub->cm;
    _zinqObjectId_Retain(cm);
    _zinqObjectId_Lock(cm);
    if (_zinqObjectId_IsInvalid(cm) || sub->destroyed) {
        _zinqObjectId_ReleaseEx(cm, ZINQ_TRUE);
        return;
    }
    // Counted and retained like a certified delivery, so a transport destroyed during the callback
    // completes in afterCallback. The send subject is restored first, so the application does not
    // see the internal prefix; "cmsub" takes precedence over the stripped text.
    ++cm->callback_count;
    _zinqObjectId_Unlock(cm);
    (void)zinqMsg_SetSendSubject(msg, hasSub ? cmsub : target);
    if (sub->callback != nullptr) sub->callback(_zinqObjectId_GetId(sub), msg, sub->cbArg);
    _zinqObjectId_Lock(cm);
    afterCallback(cm);
}
