// The sender side's records: send subjects and their send listeners, the set of stored messages
// of each subject, the look-ups by subject, and the removal of a subject's whole send state.
#include "libqzcm/cmsend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "libqz/base/strings.h"
#include "libqz/msg/trace.h"
#include "libqz/subject/subject.h"
#include "libqzcm/cmledger.h"
#include "libqzcm/cmsendack.h"
#include "libqzcm/cmsendrelease.h"
#include "zinq/transport.h"

namespace {

using CmRef = zinq::ObjectRef<__zinqcmTransport>;

// The key of a send subject in the send list: the stripped form of a routed inbox.
const zinq_u8 *keyOf(const char *dotted, const zinq_u8 *wire, zinq_u8 *stripped)
{
    // The result points into one of the caller's two buffers, so it lives only as long as they do.
    return _zinqcm_IsRoutedInboxSubject(dotted, stripped) ? stripped : wire;
}

// Rebuilds the key under which GetSendSubject inserted the record, which a removal needs. The wire
// buffer is filled only for an ordinary subject; NULL means its text did not convert, so callers
// test for it.
const zinq_u8 *keyOf(_zinqcmSendSubject ss, zinq_u8 *wire)
{
    if (ss->isRoutedInboxSubject) return ss->strippedInboxSubject;
    return zinqcm::toWire(ss->subject, wire) ? wire : nullptr;
}

// Sends CAN for a send subject to a listener's peer.
void sendRegCancel(_zinqcmTransport cm, _zinqcmPeer peer, const zinq_u8 *subject)
{
    zinqMsg msg = nullptr;
    // A cancel that cannot be built is dropped without a report, so the caller's removal goes on
    // whether or not the peer is told.
    if (_zinqcm_BuildControlMessage(cm, pmtRegCancel, cm->cmName, peer->inbox, subject, cm->inbox,
                                    ZINQ_TRUE, &msg) != ZINQ_OK)
        return;
    if (zinqMsg_AddU32Ex(msg, "cmalwd", peer->isAllowedToRegister ? 1 : 0, 0) == ZINQ_OK)
        (void)zinqTransport_Send(cm->transport, msg);
    zinqMsg_Destroy(msg);
}

// Not inlined: where a caller's own reference keeps the record alive across a release, the
// compiler cannot see the count and would take the free below for a use after free.
[[gnu::noinline]] void freeSendSubject(_zinqcmSendSubject ss)
{
    // Also takes records that GetSendSubject could not finish allocating, so some of these fields
    // may still be NULL here. The listeners themselves must already be gone: only the array that
    // held them is released.
    msgList_Destroy(ss);
    _zinqDpa_Destroy(ss->registeredSet);
    free(ss->subject);
    free(ss->strippedInboxSubject);
    free(ss->tmpRequester);
    free(ss);
}

// A send subject that could not be completed: out of the list with its listeners. Nothing is
// stored yet.
void discardNew(_zinqcmSendSubject ss, const zinq_u8 *key)
{
    _zinqcmTransport cm = ss->cm;
    _zinqSublist_Remove(cm->activeSndList, key, ss);
    if (cm->raSendSubject == ss) cm->raSendSubject = nullptr;
    // Each call shortens registeredSet by one, so the loop ends. Taking the last entry means no
    // other entry has to move.
    while (ss->registeredSet->nU != 0)
        _zinqcmSendSubject_DestroySendListener(
            ss, static_cast<_zinqcmSendListener>(ss->registeredSet->a[ss->registeredSet->nU - 1]));
    freeSendSubject(ss);
}

} // namespace

namespace zinqcm {

_zinqcmSendSubject findLiteral(_zinqcmTransport cm, const zinq_u8 *key)
{
    if (cm->activeSndList == nullptr) return nullptr;
    _zinqDpa items = _zinqSublist_GetLiteral(cm->activeSndList, key);
    return items != nullptr && items->nU != 0 ? static_cast<_zinqcmSendSubject>(items->a[0])
                                               : nullptr;
}

// Whether the send subject keeps records in an open ledger (the relay agent's state subject
// never does).
bool writesLedger(_zinqcmSendSubject ss)
{
    return (ss->cm->flags & ZINQCM_FLAG_LEDGER) != 0 && ss->cm->ledger != nullptr &&
           ss != ss->cm->raSendSubject;
}

} // namespace zinqcm

// ---- The active set ---------------------------------------------------------------------------

zinq_status msgList_Set(_zinqcmSendSubject ss, _zinqcmSentMsg m) noexcept
{
    // The bounds change only after the insert succeeded, so a failure leaves them as they were.
    // Since 0 stands for "none stored", message numbers must start at 1. Storing 5 in an empty set
    // gives 5..5, and storing 3 next gives 3..5.
    if (zinq_status s = _zinqU64Hash_Set(ss->activeSet, m->seqno, m); s != ZINQ_OK) return s;
    if (ss->firstOutstanding == 0 || ss->firstOutstanding > m->seqno) ss->firstOutstanding = m->seqno;
    if (ss->lastOutstanding == 0 || ss->lastOutstanding < m->seqno) ss->lastOutstanding = m->seqno;
    return ZINQ_OK;
}

_zinqcmSentMsg msgList_Get(_zinqcmSendSubject ss, zinq_u64 seqno) noexcept
{
    void *value = nullptr;
    if (ss->activeSet == nullptr || _zinqU64Hash_Get(ss->activeSet, seqno, &value) != ZINQ_OK)
        return nullptr;
    return static_cast<_zinqcmSentMsg>(value);
}

_zinqcmSentMsg msgList_First(_zinqcmSendSubject ss) noexcept
{
    // Works without a search because firstOutstanding names a stored key whenever the set is not
    // empty; the code that removes keys has to keep that true.
    return ss->firstOutstanding == 0 ? nullptr : msgList_Get(ss, ss->firstOutstanding);
}

namespace {

// The lowest and highest key present, read from the whole set.
void rescanBounds(_zinqcmSendSubject ss)
{
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(ss->activeSet, &it);
    zinq_u64 key = 0, low = 0, high = 0;
    void *value = nullptr;
    // The hash promises no order, so every key is compared. A low of 0 means that no key has been
    // seen yet.
    while (_zinqU64Hash_Next(&it, &key, &value)) {
        if (low == 0 || key < low) low = key;
        if (key > high) high = key;
    }
    ss->firstOutstanding = low;
    ss->lastOutstanding = high;
}

} // namespace

bool msgList_Remove(_zinqcmSendSubject ss, zinq_u64 seqno) noexcept
{
    // An unknown number is turned away before the bounds are looked at, so a repeated removal
    // changes nothing.
    if (msgList_Get(ss, seqno) == nullptr) return false;
    _zinqU64Hash_Remove(ss->activeSet, seqno);
    if (ss->activeSet->nU == 0) {
        ss->firstOutstanding = ss->lastOutstanding = 0;
        return true;
    }
    // Removing a message from the middle leaves the lowest and highest number as they are.
    if (seqno != ss->firstOutstanding && seqno != ss->lastOutstanding) return true;
    // The bounds walk to the next key present (the set is never empty here), unless the keys
    // lie far apart: then they are read from the set.
    if (!msgList_Dense(ss, ss->firstOutstanding, ss->lastOutstanding)) {
        rescanBounds(ss);
        return true;
    }
    // With 4, 7 and 9 stored, removing 4 steps firstOutstanding over 5 and 6 to 7. Both loops end
    // because a key remains between the bounds. As another message was stored, the two bounds
    // differed, so at most one of the loops runs.
    if (seqno == ss->firstOutstanding)
        while (msgList_Get(ss, ++ss->firstOutstanding) == nullptr) {
        }
    if (seqno == ss->lastOutstanding)
        while (msgList_Get(ss, --ss->lastOutstanding) == nullptr) {
        }
    return true;
}

bool msgList_Dense(_zinqcmSendSubject ss, zinq_u64 from, zinq_u64 to) noexcept
{
    // The first test also keeps the unsigned subtraction from wrapping. With 10 messages stored
    // the limit is 84, so 1..85 is walked by number and 1..86 is not. The count is widened to 64
    // bits before it is doubled.
    return to < from || to - from <= 2 * zinq_u64{msgList_Count(ss)} + 64;
}

_zinqDpa msgList_Range(_zinqcmSendSubject ss, zinq_u64 from, zinq_u64 to, bool *failed) noexcept
{
    *failed = false;
    if (msgList_IsEmpty(ss)) return nullptr;
    // Clamping to the stored bounds lets a caller pass the largest 64-bit number as the end
    // without a long walk. With 5..9 stored, a request for 10..20 becomes 10..9 and yields
    // nothing.
    if (from < ss->firstOutstanding) from = ss->firstOutstanding;
    if (to > ss->lastOutstanding) to = ss->lastOutstanding;
    if (from == 0 || to < from) return nullptr;
    _zinqDpa out = _zinqDpa_Create(8);
    if (out == nullptr) {
        *failed = true;
        return nullptr;
    }
    bool added = true;
    if (msgList_Dense(ss, from, to)) {
        for (zinq_u64 n = from; added && n <= to; ++n)
            if (_zinqcmSentMsg m = msgList_Get(ss, n); m != nullptr) added = _zinqDpa_Add(out, m);
    } else {
        // The hash yields keys in no useful order, so the matches are collected first and sorted
        // by number afterwards. The dense walk above is already in order.
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(ss->activeSet, &it);
        zinq_u64 key = 0;
        void *value = nullptr;
        while (added && _zinqU64Hash_Next(&it, &key, &value))
            if (key >= from && key <= to) added = _zinqDpa_Add(out, value);
        if (added)
            std::sort(out->a, out->a + out->nU, [](const void *x, const void *y) {
                return static_cast<const __zinqcmSentMsg *>(x)->seqno <
                       static_cast<const __zinqcmSentMsg *>(y)->seqno;
            });
    }
    // A partly filled array is dropped rather than returned, so a caller cannot take it for the
    // whole range.
    if (!added) {
        *failed = true;
        return _zinqDpa_Destroy(out);
    }
    if (out->nU == 0) return _zinqDpa_Destroy(out);
    return out;
}

// Allocates nothing, unlike msgList_Range, so NULL here has the single meaning that no stored
// message lies in the range.
_zinqcmSentMsg msgList_FirstIn(_zinqcmSendSubject ss, zinq_u64 from, zinq_u64 to) noexcept
{
    if (msgList_IsEmpty(ss)) return nullptr;
    if (from < ss->firstOutstanding) from = ss->firstOutstanding;
    if (to > ss->lastOutstanding) to = ss->lastOutstanding;
    if (from == 0 || to < from) return nullptr;
    if (msgList_Dense(ss, from, to)) {
        for (zinq_u64 n = from; n <= to; ++n)
            if (_zinqcmSentMsg m = msgList_Get(ss, n); m != nullptr) return m;
        return nullptr;
    }
    // In a sparse range the whole set is read and the lowest matching key kept, which needs no
    // sorting.
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(ss->activeSet, &it);
    zinq_u64 key = 0;
    void *value = nullptr;
    _zinqcmSentMsg first = nullptr;
    while (_zinqU64Hash_Next(&it, &key, &value))
        if (key >= from && key <= to && (first == nullptr || key < first->seqno))
            first = static_cast<_zinqcmSentMsg>(value);
    return first;
}

bool msgList_IsEmpty(_zinqcmSendSubject ss) noexcept
{
    return ss->activeSet == nullptr || ss->activeSet->nU == 0;
}

zinq_u32 msgList_Count(_zinqcmSendSubject ss) noexcept
{
    return ss->activeSet == nullptr ? 0 : ss->activeSet->nU;
}

void msgList_Destroy(_zinqcmSendSubject ss) noexcept
{
    ss->activeSet = _zinqU64Hash_Destroy(ss->activeSet);
    ss->firstOutstanding = ss->lastOutstanding = 0;
}

// ---- Send subjects and send listeners --------------------------------------------------------

extern "C" zinq_bool _zinqcm_IsRoutedInboxSubject(const char *subject, zinq_u8 *stripped) noexcept
{
    // The two fixed parts, "_INBOX." with 7 characters and ".ROUTED." with 8, make 15, so a
    // shorter text cannot match.
    if (subject == nullptr || strlen(subject) < 15 || strncmp(subject, "_INBOX.", 7) != 0)
        return ZINQ_FALSE;
    const char *second = subject + 7;
    const char *dot = strchr(second, '.');
    // Refuses an empty element after "_INBOX." and an empty rest after ".ROUTED."; the first dot
    // found must itself begin ".ROUTED.".
    if (dot == nullptr || dot == second || strncmp(dot, ".ROUTED.", 8) != 0 || dot[8] == '\0')
        return ZINQ_FALSE;
    char text[ZINQ_SUBJECT_MAX_TOTAL];
    // dot still points at the dot before ROUTED, so "_INBOX.abc.ROUTED.q" becomes
    // "_INBOX.ROUTED.q". Inboxes that differ only in the dropped element therefore share one key.
    _zinq_snprintf(text, sizeof text, "_INBOX%s", dot);
    return _zinqSubject_InitFromString(stripped, ZINQ_SUBJECT_MAX_TOTAL + 1, text) >= 0;
}

// Finds the record for a wire subject or, with create set, builds one in stages: allocate, insert
// in the list, add the relay agent's listener, write the ledger record. A failure at any stage
// undoes the earlier ones and leaves *out NULL. The caller gets no reference of its own and must
// retain the record to keep it past a destroy.
extern "C" zinq_status _zinqcm_GetSendSubject(_zinqcmTransport cm, const zinq_u8 *subject,
                                              zinq_bool create,
                                              _zinqcmSendSubject *out) noexcept
{
    *out = nullptr;
    if (cm->activeSndList == nullptr && (cm->activeSndList = _zinqSublist_Create()) == nullptr)
        return ZINQ_NO_MEMORY;
    char dotted[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (_zinqSubject_ToString(dotted, sizeof dotted, subject) == nullptr) return ZINQ_NO_MEMORY;
    // An id of 0 means that no timer runs yet, so the periodic check starts with the first
    // look-up, even one that creates nothing.
    if (cm->sendTimerId == 0)
        zinqEvent_CreateTimer(&cm->sendTimerId, cm->cmQueue, _zinqcm_CheckSendSubjectsCB,
                              ZINQCM_REVIEW_INTERVAL, cm);
    zinq_u8 stripped[ZINQ_SUBJECT_MAX_TOTAL + 1];
    const bool routed = _zinqcm_IsRoutedInboxSubject(dotted, stripped);
    const zinq_u8 *key = routed ? stripped : subject;
    if (_zinqcmSendSubject found = zinqcm::findLiteral(cm, key); found != nullptr) {
        *out = found;
        return ZINQ_OK;
    }
    if (!create) return ZINQ_NOT_FOUND;

    auto *ss = static_cast<_zinqcmSendSubject>(calloc(1, sizeof(__zinqcmSendSubject)));
    if (ss == nullptr) return ZINQ_NO_MEMORY;
    ss->cm = cm;
    // This first reference stands for the record's place in the send list;
    // _zinqcmSendSubject_Destroy gives it up.
    ss->references = 1;
    ss->seqno = 1;
    ss->firstUndelivered = 1;
    ss->stamp = cm->incarnation;
    ss->activeSet = _zinqU64Hash_Create(6);
    ss->registeredSet = _zinqDpa_Create(4);
    ss->subject = strdup(dotted);
    ss->isRoutedInboxSubject = routed;
    if (routed) {
        // The first two bytes of the wire form hold its size, high byte first: bytes 1 and 4 mean
        // 260. Only that much is kept, not the whole buffer.
        const size_t n = (static_cast<size_t>(stripped[0]) << 8) | stripped[1];
        if ((ss->strippedInboxSubject = static_cast<zinq_u8 *>(malloc(n))) != nullptr)
            memcpy(ss->strippedInboxSubject, stripped, n);
    }
    if (ss->activeSet == nullptr || ss->registeredSet == nullptr || ss->subject == nullptr ||
        (routed && ss->strippedInboxSubject == nullptr)) {
        freeSendSubject(ss);
        return ZINQ_NO_MEMORY;
    }
    // Inserted only once every allocation has succeeded, so that no look-up can find an incomplete
    // record and a failure up to here needs no removal from the list.
    if (!_zinqSublist_Insert(cm->activeSndList, key, ss)) {
        freeSendSubject(ss);
        return ZINQ_NO_MEMORY;
    }
    if (cm->ra != nullptr) {
        // The relay agent counts as a listener of every send subject; its state subject keeps
        // no ledger records.
        if (strcmp(dotted, ZINQCM_RA_STATE_SUBJECT) == 0) cm->raSendSubject = ss;
        // raSendSubject has to be set before this point, because writesLedger compares against it,
        // both inside this call and for the subject's own record below.
        if (zinq_status s = _zinqcmSendListener_Create(ss, cm->ra->name, nullptr, &ss->raListener);
            s != ZINQ_OK) {
            discardNew(ss, key);
            return s;
        }
    }
    if (zinqcm::writesLedger(ss)) {
        if (zinq_status s = _zinqcmSendSubject_WriteRecord(ss); s != ZINQ_OK) {
            discardNew(ss, key);
            return s;
        }
    }
    *out = ss;
    return ZINQ_OK;
}

// Adds a listener without checking for one of the same name, so callers that need uniqueness ask
// FindSendListener first. *out is written only on success and may be NULL when the caller does not
// want the listener.
extern "C" zinq_status _zinqcmSendListener_Create(_zinqcmSendSubject ss, const char *name,
                                                  const char *inbox,
                                                  _zinqcmSendListener *out) noexcept
{
    auto *sl = static_cast<_zinqcmSendListener>(calloc(1, sizeof(__zinqcmSendListener)));
    if (sl == nullptr) return ZINQ_NO_MEMORY;
    zinq_bool moved = ZINQ_FALSE;
    _zinqcmPeer peer = nullptr;
    if (zinq_status s = _zinqcmPeer_UpdateByName(ss->cm, name, inbox, &moved, &peer);
        s != ZINQ_OK) {
        free(sl);
        return s;
    }
    // The listener holds its own reference to the peer, which DestroySendListener gives back; each
    // failure path below must release it too.
    _zinqcmPeer_Retain(peer);
    sl->peer = peer;
    // A new listener counts as having confirmed everything sent so far. If the next number is 8,
    // it starts at 7 and only 8 and later concern it.
    sl->seqno = sl->lastReviewSeqno = ss->seqno - 1;
    sl->stamp = ss->cm->incarnation;
    if (!_zinqDpa_Add(ss->registeredSet, sl)) {
        _zinqcmPeer_Release(peer);
        free(sl);
        return ZINQ_NO_MEMORY;
    }
    // The relay agent's listener keeps no record.
    if (zinqcm::writesLedger(ss) && peer != ss->cm->ra) {
        if (zinq_status s = _zinqcmSendListener_WriteRecord(sl, ss); s != ZINQ_OK) {
            _zinqDpa_Remove(ss->registeredSet, sl);
            _zinqcmPeer_Release(peer);
            free(sl);
            return s;
        }
    }
    // The counters go up only when nothing can fail any more, so the paths above need not correct
    // them. The relay agent counts among the confirmations a message waits for, but not in the
    // transport's sendListeners total.
    ++ss->numActiveListeners;
    if (peer != ss->cm->ra) ++ss->cm->sendListeners;
    if (out != nullptr) *out = sl;
    return ZINQ_OK;
}

extern "C" _zinqcmSendListener _zinqcmSendSubject_FindSendListener(_zinqcmSendSubject ss,
                                                                   const char *name) noexcept
{
    for (zinq_u32 i = 0; i < ss->registeredSet->nU; ++i) {
        auto *sl = static_cast<_zinqcmSendListener>(ss->registeredSet->a[i]);
        if (strcmp(sl->peer->name, name) == 0) return sl;
    }
    return nullptr;
}

extern "C" void _zinqcmSendSubject_DestroySendListener(_zinqcmSendSubject ss,
                                                       _zinqcmSendListener sl) noexcept
{
    _zinqcmPeer peer = sl->peer;
    if (peer != ss->cm->ra && ss->cm->sendListeners > 0) --ss->cm->sendListeners;
    // Read before the release, because the peer may be gone afterwards if this was its last
    // reference. When others is false, the test below stops before it touches the peer.
    const bool others = peer->references > 1;
    _zinqcmPeer_Release(peer);
    // Nobody but the peer hash holds it any more: it goes unless it keeps a refusal or an
    // invitation.
    if (others && peer->references == 1 && peer->isAllowedToRegister &&
        peer->willAllowRegistration && !peer->sendInvitationOnConnect &&
        _zinqcmPeer_FindByName(ss->cm, peer->name) == peer)
        _zinqcmPeer_Destroy(peer);
    // The last entry fills the gap, so the set keeps no order. A loop going up by index that
    // destroys listeners would skip the entry moved into the current place; the loops in this code
    // take the last one instead.
    for (zinq_u32 i = 0; i < ss->registeredSet->nU; ++i) {
        if (ss->registeredSet->a[i] != sl) continue;
        ss->registeredSet->a[i] = ss->registeredSet->a[--ss->registeredSet->nU];
        break;
    }
    // A listener marked removed with seqno 0 is not subtracted. The test against 0 keeps the
    // unsigned count from wrapping.
    if (!(sl->removed && sl->seqno == 0) && ss->numActiveListeners > 0) --ss->numActiveListeners;
    (void)_zinqcm_DeleteRecord(ss->cm, &sl->ledgerId, ZINQ_FALSE);
    free(sl);
}

extern "C" void _zinqcmSendSubject_Retain(_zinqcmSendSubject ss) noexcept
{
    ++ss->references;
}

extern "C" void _zinqcmSendSubject_Release(_zinqcmSendSubject ss) noexcept
{
    // The record is freed with the last reference only, so a walk that retained it can still read
    // it after a destroy. NULL is accepted.
    if (ss != nullptr && --ss->references == 0) freeSendSubject(ss);
}

extern "C" void _zinqcmSendSubject_Destroy(_zinqcmSendSubject ss) noexcept
{
    _zinqcmTransport cm = ss->cm;
    // A second call ends here, so the list's reference is given up just once even if a release
    // below leads back to this function.
    if (ss->destroyed) return;
    ss->destroyed = true;
    // Each stored message with its own number as the boundary, so that each raises its
    // DELIVERY advisory.
    zinqcm::DeliveryInterest interest(ss);
    // The lowest message is looked up afresh in each round because the release changes the set.
    // The loop relies on releaseSentMsg taking the message out; otherwise it would not end.
    for (_zinqcmSentMsg m = msgList_First(ss); m != nullptr; m = msgList_First(ss))
        zinqcm::releaseSentMsg(ss, m, m->seqno, interest);
    // Walks that still hold a reference, such as the ledger review, recognise a destroyed subject
    // by its missing activeSet.
    msgList_Destroy(ss);
    while (ss->registeredSet->nU != 0)
        _zinqcmSendSubject_DestroySendListener(
            ss, static_cast<_zinqcmSendListener>(ss->registeredSet->a[ss->registeredSet->nU - 1]));
    (void)_zinqcm_DeleteRecord(cm, &ss->ledgerId, ZINQ_FALSE);
    // The key must be worked out while ss->subject and the stripped form still exist, so the list
    // entry goes before the final release.
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (const zinq_u8 *key = keyOf(ss, wire); key != nullptr && cm->activeSndList != nullptr)
        _zinqSublist_Remove(cm->activeSndList, key, ss);
    if (cm->raSendSubject == ss) cm->raSendSubject = nullptr;
    if (ss->expireTimerId != 0) _zinqcmSendSubjectEvent_Destroy(ss, &ss->expireTimerId);
    // Gives up the reference from creation. ss may be freed here and must not be used afterwards
    // unless the caller retained it.
    _zinqcmSendSubject_Release(ss);
}

extern "C" void _zinqcm_DestroyActiveSends(_zinqcmTransport cm) noexcept
{
    if (cm->activeSndList == nullptr) return;
    // Out of memory for the walk, the subjects are taken one at a time.
    while (!zinqcm::eachSendSubject(cm, _zinqcmSendSubject_Destroy)) {
        _zinqDpa all = _zinqSublist_All(cm->activeSndList);
        if (all == nullptr || all->nU == 0) break;
        _zinqcmSendSubject_Destroy(static_cast<_zinqcmSendSubject>(all->a[0]));
    }
    cm->activeSndList = _zinqSublist_Destroy(cm->activeSndList);
}

extern "C" void _zinqcm_FlushPeriodic(_zinqcmTransport cm) noexcept
{
    if ((cm->flags & ZINQCM_FLAG_LEDGER) == 0) return;
    (void)zinqcm::eachSendSubject(cm, [](_zinqcmSendSubject ss) {
        if (!zinqcm::writesLedger(ss)) return;
        for (zinq_u32 j = 0; j < ss->registeredSet->nU; ++j) {
            auto *sl = static_cast<_zinqcmSendListener>(ss->registeredSet->a[j]);
            if (sl->needsWrite && sl != ss->raListener &&
                _zinqcmSendListener_WriteRecord(sl, ss) == ZINQ_OK)
                sl->needsWrite = false;
        }
        if (ss->needsWrite) (void)_zinqcmSendSubject_WriteRecord(ss);
    });
}

extern "C" void _zinqcm_CPHandleDestroy(_zinqcmTransport cm) noexcept
{
    if ((cm->flags & ZINQCM_FLAG_LEDGER) != 0) _zinqcm_FlushPeriodic(cm);
}

extern "C" zinq_status zinqcmTransport_RemoveSendState(zinqcmTransport cmTransport,
                                                       const char *subject) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_RemoveSendState(%u, \"%s\")", cmTransport,
               zinq::traceText(subject));
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (!zinqcm::toWire(subject, wire) || _zinqSubject_HasWildCards(wire))
        return ZINQ_INVALID_SUBJECT;
    CmRef cm;
    if (cm.get(cmTransport, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    zinq_u8 stripped[ZINQ_SUBJECT_MAX_TOTAL + 1];
    const zinq_u8 *key = keyOf(subject, wire, stripped);
    _zinqDpa items =
        cm->activeSndList != nullptr ? _zinqSublist_GetLiteral(cm->activeSndList, key) : nullptr;
    if (items == nullptr || items->nU == 0) return ZINQ_NOT_FOUND;
    _zinqDpa matches = _zinqDpa_Copy(items);
    if (matches == nullptr) return ZINQ_NO_MEMORY;
    for (zinq_u32 i = 0; i < matches->nU; ++i) {
        auto ss = static_cast<_zinqcmSendSubject>(matches->a[i]);
        zinq_u8 own[ZINQ_SUBJECT_MAX_TOTAL + 1];
        const zinq_u8 *ssWire = zinqcm::toWire(ss->subject, own) ? own : wire;
        for (zinq_u32 j = 0; j < ss->registeredSet->nU; ++j) {
            auto *sl = static_cast<_zinqcmSendListener>(ss->registeredSet->a[j]);
            if (sl->peer->inbox != nullptr) sendRegCancel(cm.get(), sl->peer, ssWire);
        }
        _zinqcmSendSubject_Destroy(ss);
    }
    _zinqDpa_Destroy(matches);
    return ZINQ_OK;
}


// ---- Look-ups shared by the sender side --------------------------------------------------------

extern "C" _zinqcmSendSubject _zinqcm_FindSendSubject(_zinqcmTransport cm,
                                                      const char *dotted) noexcept
{
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1], stripped[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (!zinqcm::toWire(dotted, wire)) return nullptr;
    return zinqcm::findLiteral(cm, keyOf(dotted, wire, stripped));
}

extern "C" zinq_bool _zinqcmSendSubject_Wire(_zinqcmSendSubject ss, zinq_u8 *wire) noexcept
{
    return zinqcm::toWire(ss->subject, wire);
}

extern "C" zinq_bool _zinqcmSendSubject_DropFinishedReply(_zinqcmSendSubject ss) noexcept
{
    if (ss->tmpRequester == nullptr || !msgList_IsEmpty(ss) || ss->registeredSet == nullptr ||
        ss->registeredSet->nU != 0 || ss->cm->activeSndList == nullptr)
        return ZINQ_FALSE;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    const zinq_u8 *key = keyOf(ss, wire);
    _zinqDpa items = key != nullptr ? _zinqSublist_GetLiteral(ss->cm->activeSndList, key) : nullptr;
    bool listed = false;
    for (zinq_u32 i = 0; items != nullptr && i < items->nU; ++i) listed |= items->a[i] == ss;
    if (!listed) return ZINQ_FALSE;
    _zinqcmSendSubject_Destroy(ss);
    return ZINQ_TRUE;
}
