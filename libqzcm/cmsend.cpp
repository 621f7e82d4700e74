// The sender side: send subjects, send listeners, stored messages, sending, release and expiry.
#include "libqzcm/cmsend.h"

#include "libqzcm/cmledger.h"
#include "libqzcm/cmlsn.h"
#include "libqzcm/cmsendack.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libqz/base/clock.h"
#include "libqz/base/strings.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/trace.h"
#include "libqz/runtime/evmgr.h"
#include "libqz/subject/subject.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

namespace {

using CmRef = zinq::ObjectRef<__zinqcmTransport>;

// Seconds between the looks of a waiting certified request at its transport.
constexpr double ZINQCM_REQUEST_CHECK = 0.5;

// Now on the timers' clock, so that time limits and the expiry timer agree.
_zinqcmExpiration now()
{
    const zinq_f64 t = _zinqEvm_Now();
    _zinqcmExpiration e;
    e.sec = static_cast<zinq_i64>(floor(t));
    e.nsec = static_cast<zinq_u32>((t - floor(t)) * 1e9);
    if (e.nsec > 999999999u) e.nsec = 999999999u;
    return e;
}

bool expired(const _zinqcmExpiration &limit, const _zinqcmExpiration &at)
{
    return limit.sec != 0 && (limit.sec < at.sec || (limit.sec == at.sec && at.nsec > limit.nsec));
}

// The key of a send subject in the send list: the stripped form of a routed inbox.
const zinq_u8 *keyOf(const char *dotted, const zinq_u8 *wire, zinq_u8 *stripped)
{
    return _zinqcm_IsRoutedInboxSubject(dotted, stripped) ? stripped : wire;
}

const zinq_u8 *keyOf(_zinqcmSendSubject ss, zinq_u8 *wire)
{
    if (ss->isRoutedInboxSubject) return ss->strippedInboxSubject;
    return zinqcm::toWire(ss->subject, wire) ? wire : nullptr;
}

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

void freeSentMsg(_zinqcmSentMsg m)
{
    // The record goes lazily: should it reappear after a crash, the restore finds it below
    // the subject's first undelivered number and releases it again without an advisory.
    if (m->ss != nullptr && m->ss->cm != nullptr)
        (void)_zinqcm_DeleteRecord(m->ss->cm, &m->ledgerId, ZINQ_TRUE);
    if (m->msg != nullptr) zinqMsg_Destroy(m->msg);
    free(m);
}

// Creates or re-arms the expiry timer for the oldest stored message, or removes it when that
// has no limit; `released` tells whether the pass released anything.
void armExpiryTimer(_zinqcmSendSubject ss, bool released)
{
    if (!released && ss->expireTimerId != 0) return;
    _zinqcmSentMsg first = msgList_First(ss);
    if (first == nullptr || first->expiration.sec == 0) {
        if (ss->expireTimerId != 0) _zinqcmSendSubjectEvent_Destroy(ss, &ss->expireTimerId);
        return;
    }
    const _zinqcmExpiration at = now();
    zinq_f64 interval = static_cast<zinq_f64>(first->expiration.sec - at.sec) +
                        (static_cast<zinq_f64>(first->expiration.nsec) - at.nsec) / 1e9;
    if (interval < 1.0) interval = 1.0;
    if (ss->expireTimerId != 0)
        zinqEvent_ResetTimerInterval(ss->expireTimerId, interval);
    else
        zinqEvent_CreateTimer(&ss->expireTimerId, ss->cm->cmQueue, _zinqcm_ExpireTimerCB, interval,
                              ss);
}

// Sends CAN for a send subject to a listener's peer.
void sendRegCancel(_zinqcmTransport cm, _zinqcmPeer peer, const zinq_u8 *subject)
{
    zinqMsg msg = nullptr;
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
    while (ss->registeredSet->nU != 0)
        _zinqcmSendSubject_DestroySendListener(
            ss, static_cast<_zinqcmSendListener>(ss->registeredSet->a[ss->registeredSet->nU - 1]));
    freeSendSubject(ss);
}

// Stamps the certified fields into a message in its envelope view.
zinq_status stampEnvelope(_zinqcmTransport cm, zinqMsg msg, zinq_u64 seqno, zinq_u32 ttl)
{
    zinq_status s = zinqMsg_UpdateStringEx(msg, "cmtyp", "DAT", 0);
    if (s == ZINQ_OK) s = zinqMsg_UpdateStringEx(msg, "cmnam", cm->cmName, 0);
    if (s == ZINQ_OK) s = zinqMsg_UpdateStringAsSubjectEx(msg, "cmret", cm->inbox, 0);
    if (s == ZINQ_OK) s = _zinqcm_UpdateSeqno(msg, "seql", seqno);
    if (s == ZINQ_OK) s = zinqMsg_UpdateU32Ex(msg, "cmttl", ttl, 0);
    if (s == ZINQ_OK) s = zinqMsg_UpdateU32Ex(msg, "crt", cm->creation, 0);
    return s;
}

zinq_status removeIfThere(zinqMsg msg, const char *name)
{
    zinq_status s = zinqMsg_RemoveFieldEx(msg, name, 0);
    return s == ZINQ_NOT_FOUND ? ZINQ_OK : s;
}

// The stored copy of a stamped message (in its data view).
zinq_status makeStoredCopy(_zinqcmTransport cm, zinqMsg msg, zinq_u64 seqno, zinq_u32 ttl,
                           zinqMsg *out)
{
    zinqMsg copy = nullptr;
    if (_zinqMsg_EnvelopeAnybodyElse(msg, ZINQMSG_ENVELOPE_QZCM) == 0) {
        // Only our own fields around it: the copy shares the message's encoded buffer.
        if (zinq_status s = _zinqMsg_CopyShell(&copy, msg); s != ZINQ_OK) return s;
        _zinqMsg_ClearEnvelopeCheck(copy);
        *out = copy;
        return ZINQ_OK;
    }
    // Another layer's routing fields must not travel: a full copy with ours only.
    if (zinq_status s = zinqMsg_CreateCopy(msg, &copy); s != ZINQ_OK) return s;
    const char *send = nullptr, *reply = nullptr;
    zinq_status s = zinqMsg_GetSendSubject(msg, &send);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(copy, send);
    if (s == ZINQ_OK && zinqMsg_GetReplySubject(msg, &reply) == ZINQ_OK && reply != nullptr)
        s = zinqMsg_SetReplySubject(copy, reply);
    if (s == ZINQ_OK) s = _zinqMsg_ConvertDataToEnvelope(copy);
    if (s == ZINQ_OK) s = stampEnvelope(cm, copy, seqno, ttl);
    if (zinq_status b = _zinqMsg_ConvertEnvelopeToData(copy); s == ZINQ_OK) s = b;
    if (s != ZINQ_OK) {
        zinqMsg_Destroy(copy);
        return s;
    }
    _zinqMsg_ClearEnvelopeCheck(copy);
    *out = copy;
    return ZINQ_OK;
}

// Releases the oldest stored message, moving firstUndelivered past it. With a ledger the
// subject's record is written before the last stored message goes, so that the file never
// holds neither; when that write fails the message stays and its status is returned.
zinq_status releaseFirst(_zinqcmSendSubject ss, _zinqcmSentMsg m)
{
    const zinq_u64 old = ss->firstUndelivered;
    if (m->seqno + 1 > old) {
        ss->firstUndelivered = m->seqno + 1;
        ss->needsWrite = true;
    }
    if (writesLedger(ss) && msgList_Count(ss) == 1) {
        if (zinq_status s = _zinqcmSendSubject_WriteRecord(ss); s != ZINQ_OK) {
            ss->firstUndelivered = old;
            return s;
        }
    }
    _zinqcmSentMsg_Destroy(ss, m, old);
    return ZINQ_OK;
}

} // namespace

// ---- Time limits and the active set ----------------------------------------------------------

zinq_u32 zinqcmSeconds(zinq_f64 seconds) noexcept
{
    if (!(seconds > 0)) return 0;
    if (seconds >= 4294967295.0) return UINT32_MAX;
    return static_cast<zinq_u32>(seconds);
}

zinq_status msgList_Set(_zinqcmSendSubject ss, _zinqcmSentMsg m) noexcept
{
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
    if (msgList_Get(ss, seqno) == nullptr) return false;
    _zinqU64Hash_Remove(ss->activeSet, seqno);
    if (ss->activeSet->nU == 0) {
        ss->firstOutstanding = ss->lastOutstanding = 0;
        return true;
    }
    if (seqno != ss->firstOutstanding && seqno != ss->lastOutstanding) return true;
    // The bounds walk to the next key present (the set is never empty here), unless the keys
    // lie far apart: then they are read from the set.
    if (!msgList_Dense(ss, ss->firstOutstanding, ss->lastOutstanding)) {
        rescanBounds(ss);
        return true;
    }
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
    return to < from || to - from <= 2 * zinq_u64{msgList_Count(ss)} + 64;
}

_zinqDpa msgList_Range(_zinqcmSendSubject ss, zinq_u64 from, zinq_u64 to, bool *failed) noexcept
{
    *failed = false;
    if (msgList_IsEmpty(ss)) return nullptr;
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
    if (!added) {
        *failed = true;
        return _zinqDpa_Destroy(out);
    }
    if (out->nU == 0) return _zinqDpa_Destroy(out);
    return out;
}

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
    if (subject == nullptr || strlen(subject) < 15 || strncmp(subject, "_INBOX.", 7) != 0)
        return ZINQ_FALSE;
    const char *second = subject + 7;
    const char *dot = strchr(second, '.');
    if (dot == nullptr || dot == second || strncmp(dot, ".ROUTED.", 8) != 0 || dot[8] == '\0')
        return ZINQ_FALSE;
    char text[ZINQ_SUBJECT_MAX_TOTAL];
    _zinq_snprintf(text, sizeof text, "_INBOX%s", dot);
    return _zinqSubject_InitFromString(stripped, ZINQ_SUBJECT_MAX_TOTAL + 1, text) >= 0;
}

extern "C" zinq_status _zinqcm_GetSendSubject(_zinqcmTransport cm, const zinq_u8 *subject,
                                              zinq_bool create,
                                              _zinqcmSendSubject *out) noexcept
{
    *out = nullptr;
    if (cm->activeSndList == nullptr && (cm->activeSndList = _zinqSublist_Create()) == nullptr)
        return ZINQ_NO_MEMORY;
    char dotted[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (_zinqSubject_ToString(dotted, sizeof dotted, subject) == nullptr) return ZINQ_NO_MEMORY;
    if (cm->sendTimerId == 0)
        zinqEvent_CreateTimer(&cm->sendTimerId, cm->cmQueue, _zinqcm_CheckSendSubjectsCB,
                              ZINQCM_REVIEW_INTERVAL, cm);
    zinq_u8 stripped[ZINQ_SUBJECT_MAX_TOTAL + 1];
    const bool routed = _zinqcm_IsRoutedInboxSubject(dotted, stripped);
    const zinq_u8 *key = routed ? stripped : subject;
    if (_zinqcmSendSubject found = findLiteral(cm, key); found != nullptr) {
        *out = found;
        return ZINQ_OK;
    }
    if (!create) return ZINQ_NOT_FOUND;

    auto *ss = static_cast<_zinqcmSendSubject>(calloc(1, sizeof(__zinqcmSendSubject)));
    if (ss == nullptr) return ZINQ_NO_MEMORY;
    ss->cm = cm;
    ss->references = 1;
    ss->seqno = 1;
    ss->firstUndelivered = 1;
    ss->stamp = cm->incarnation;
    ss->activeSet = _zinqU64Hash_Create(6);
    ss->registeredSet = _zinqDpa_Create(4);
    ss->subject = strdup(dotted);
    ss->isRoutedInboxSubject = routed;
    if (routed) {
        const size_t n = (static_cast<size_t>(stripped[0]) << 8) | stripped[1];
        if ((ss->strippedInboxSubject = static_cast<zinq_u8 *>(malloc(n))) != nullptr)
            memcpy(ss->strippedInboxSubject, stripped, n);
    }
    if (ss->activeSet == nullptr || ss->registeredSet == nullptr || ss->subject == nullptr ||
        (routed && ss->strippedInboxSubject == nullptr)) {
        freeSendSubject(ss);
        return ZINQ_NO_MEMORY;
    }
    if (!_zinqSublist_Insert(cm->activeSndList, key, ss)) {
        freeSendSubject(ss);
        return ZINQ_NO_MEMORY;
    }
    if (cm->ra != nullptr) {
        // The relay agent counts as a listener of every send subject; its state subject keeps
        // no ledger records.
        if (strcmp(dotted, ZINQCM_RA_STATE_SUBJECT) == 0) cm->raSendSubject = ss;
        if (zinq_status s = _zinqcmSendListener_Create(ss, cm->ra->name, nullptr, &ss->raListener);
            s != ZINQ_OK) {
            discardNew(ss, key);
            return s;
        }
    }
    if (writesLedger(ss)) {
        if (zinq_status s = _zinqcmSendSubject_WriteRecord(ss); s != ZINQ_OK) {
            discardNew(ss, key);
            return s;
        }
    }
    *out = ss;
    return ZINQ_OK;
}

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
    _zinqcmPeer_Retain(peer);
    sl->peer = peer;
    sl->seqno = sl->lastReviewSeqno = ss->seqno - 1;
    sl->stamp = ss->cm->incarnation;
    if (!_zinqDpa_Add(ss->registeredSet, sl)) {
        _zinqcmPeer_Release(peer);
        free(sl);
        return ZINQ_NO_MEMORY;
    }
    // The relay agent's listener keeps no record.
    if (writesLedger(ss) && peer != ss->cm->ra) {
        if (zinq_status s = _zinqcmSendListener_WriteRecord(sl, ss); s != ZINQ_OK) {
            _zinqDpa_Remove(ss->registeredSet, sl);
            _zinqcmPeer_Release(peer);
            free(sl);
            return s;
        }
    }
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
    const bool others = peer->references > 1;
    _zinqcmPeer_Release(peer);
    // Nobody but the peer hash holds it any more: it goes unless it keeps a refusal or an
    // invitation.
    if (others && peer->references == 1 && peer->isAllowedToRegister &&
        peer->willAllowRegistration && !peer->sendInvitationOnConnect &&
        _zinqcmPeer_FindByName(ss->cm, peer->name) == peer)
        _zinqcmPeer_Destroy(peer);
    for (zinq_u32 i = 0; i < ss->registeredSet->nU; ++i) {
        if (ss->registeredSet->a[i] != sl) continue;
        ss->registeredSet->a[i] = ss->registeredSet->a[--ss->registeredSet->nU];
        break;
    }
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
    if (ss != nullptr && --ss->references == 0) freeSendSubject(ss);
}

extern "C" void _zinqcmSendSubject_Destroy(_zinqcmSendSubject ss) noexcept
{
    _zinqcmTransport cm = ss->cm;
    // Each stored message with its own number as the boundary, so that each raises its
    // DELIVERY advisory.
    for (_zinqcmSentMsg m = msgList_First(ss); m != nullptr; m = msgList_First(ss))
        _zinqcmSentMsg_Destroy(ss, m, m->seqno);
    msgList_Destroy(ss);
    while (ss->registeredSet->nU != 0)
        _zinqcmSendSubject_DestroySendListener(
            ss, static_cast<_zinqcmSendListener>(ss->registeredSet->a[ss->registeredSet->nU - 1]));
    (void)_zinqcm_DeleteRecord(cm, &ss->ledgerId, ZINQ_FALSE);
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (const zinq_u8 *key = keyOf(ss, wire); key != nullptr && cm->activeSndList != nullptr)
        _zinqSublist_Remove(cm->activeSndList, key, ss);
    if (cm->raSendSubject == ss) cm->raSendSubject = nullptr;
    if (ss->expireTimerId != 0) _zinqcmSendSubjectEvent_Destroy(ss, &ss->expireTimerId);
    _zinqcmSendSubject_Release(ss);
}

extern "C" void _zinqcm_DestroyActiveSends(_zinqcmTransport cm) noexcept
{
    if (cm->activeSndList == nullptr) return;
    for (;;) {
        _zinqDpa all = _zinqSublist_All(cm->activeSndList);
        if (all == nullptr || all->nU == 0) break;
        _zinqcmSendSubject_Destroy(static_cast<_zinqcmSendSubject>(all->a[0]));
    }
    cm->activeSndList = _zinqSublist_Destroy(cm->activeSndList);
}

extern "C" void _zinqcm_FlushPeriodic(_zinqcmTransport cm) noexcept
{
    if (cm->activeSndList == nullptr || (cm->flags & ZINQCM_FLAG_LEDGER) == 0) return;
    _zinqDpa all = _zinqSublist_All(cm->activeSndList);
    _zinqDpa subjects = all != nullptr ? _zinqDpa_Copy(all) : nullptr;
    for (zinq_u32 i = 0; subjects != nullptr && i < subjects->nU; ++i) {
        auto ss = static_cast<_zinqcmSendSubject>(subjects->a[i]);
        if (!writesLedger(ss)) continue;
        for (zinq_u32 j = 0; j < ss->registeredSet->nU; ++j) {
            auto *sl = static_cast<_zinqcmSendListener>(ss->registeredSet->a[j]);
            if (sl->needsWrite && sl != ss->raListener &&
                _zinqcmSendListener_WriteRecord(sl, ss) == ZINQ_OK)
                sl->needsWrite = false;
        }
        if (ss->needsWrite) (void)_zinqcmSendSubject_WriteRecord(ss);
    }
    _zinqDpa_Destroy(subjects);
}

extern "C" void _zinqcm_CPHandleDestroy(_zinqcmTransport cm) noexcept
{
    if ((cm->flags & ZINQCM_FLAG_LEDGER) != 0) _zinqcm_FlushPeriodic(cm);
}

// ---- Stamping, storing and sending -----------------------------------------------------------

extern "C" _zinqcmSentMsg _zinqcmSentMsg_Create(_zinqcmSendSubject ss, zinqMsg msg,
                                                zinq_u64 seqno) noexcept
{
    if (ss == nullptr || ss->cm == nullptr) return nullptr;
    _zinqcmTransport cm = ss->cm;
    zinq_u32 ttl = cm->defaultSendTTL;
    auto *m = static_cast<_zinqcmSentMsg>(calloc(1, sizeof(__zinqcmSentMsg)));
    if (m == nullptr) return nullptr;
    m->ss = ss;
    if (seqno == 0) {
        m->acksPending = ss->numActiveListeners;
        m->seqno = ss->seqno;
    } else {
        m->seqno = seqno;
    }
    if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) {
        free(m);
        return nullptr;
    }
    bool added = false;
    zinq_status s = removeIfThere(msg, "cmsub");
    if (s == ZINQ_OK) s = removeIfThere(msg, "cmssub");
    zinqMsgField uttl;
    if (s == ZINQ_OK && zinqMsg_GetFieldEx(msg, "uttl", &uttl, 0) == ZINQ_OK) {
        zinq_f64 own = 0;
        if (zinqMsg_GetF64Ex(msg, "uttl", &own, 0) == ZINQ_OK) ttl = zinqcmSeconds(own);
    }
    if (s == ZINQ_OK && seqno == 0) {
        m->expiration = {ttl, 0};
        if (ttl != 0) {
            const _zinqcmExpiration at = now();
            m->expiration.sec = at.sec + ttl;
            m->expiration.nsec = at.nsec;
        }
        if (ss->expireTimerId == 0 && ttl != 0)
            zinqEvent_CreateTimer(&ss->expireTimerId, cm->cmQueue, _zinqcm_ExpireTimerCB,
                                  static_cast<zinq_f64>(ttl), ss);
    }
    if (s == ZINQ_OK) {
        s = msgList_Set(ss, m);
        added = s == ZINQ_OK;
    }
    if (s == ZINQ_OK) s = stampEnvelope(cm, msg, m->seqno, ttl);
    if (s == ZINQ_OK) {
        zinq_u32 size = 0;
        if (zinqMsg_GetByteSize(msg, &size) == ZINQ_OK) {
            m->msgSize = size;
            ss->activeBytes += size;
        }
    }
    if (zinq_status b = _zinqMsg_ConvertEnvelopeToData(msg); s == ZINQ_OK) s = b;
    if (s == ZINQ_OK) s = makeStoredCopy(cm, msg, m->seqno, ttl, &m->msg);
    if (s != ZINQ_OK) {
        if (added && msgList_Remove(ss, m->seqno)) ss->activeBytes -= m->msgSize;
        freeSentMsg(m);
        return nullptr;
    }
    return m;
}

extern "C" zinq_status zinqcmTransport_Send(zinqcmTransport cmTransport, zinqMsg msg) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_Send(%u, %p)", cmTransport, static_cast<void *>(msg));
    if (msg == nullptr) return ZINQ_INVALID_MSG;
    CmRef cm;
    if (cm.get(cmTransport, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    return _zinqcm_SendCertified(cm.get(), msg);
}

extern "C" zinq_status _zinqcm_SendCertified(_zinqcmTransport cm, zinqMsg msg) noexcept
{
    if ((cm->flags & ZINQCM_FLAG_QUEUE) != 0) return ZINQ_INVALID_TRANSPORT;
    const char *text = nullptr;
    if (zinq_status s = zinqMsg_GetSendSubject(msg, &text); s != ZINQ_OK) return s;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (!zinqcm::toWire(text, wire) || _zinqSubject_HasWildCards(wire)) return ZINQ_INVALID_SUBJECT;
    _zinqcmSendSubject ss = nullptr;
    if (zinq_status s = _zinqcm_GetSendSubject(cm, wire, ZINQ_TRUE, &ss); s != ZINQ_OK)
        return s;
    _zinqcmSentMsg m = _zinqcmSentMsg_Create(ss, msg, 0);
    if (m == nullptr) return ZINQ_NO_MEMORY;
    ss->seqno = m->seqno + 1;
    if (writesLedger(ss)) {
        // Written before it is transmitted: nobody hears of a message the file does not hold.
        // Without listeners only the subject's next number changes.
        const zinq_status w = m->acksPending == 0 ? _zinqcmSendSubject_WriteRecord(ss)
                                                  : _zinqcmSentMsg_WriteData(m);
        if (w != ZINQ_OK) {
            // Undone: the next message gets this number again; no advisory.
            ss->seqno = m->seqno;
            m->acksPending = 0;
            if (msgList_Remove(ss, m->seqno)) ss->activeBytes -= m->msgSize;
            freeSentMsg(m);
            armExpiryTimer(ss, true);
            return w;
        }
    }
    // With a relay agent it goes to the agent alone, point to point with the listeners that
    // still owe it; while the agent is away nothing goes out (the agent asks for it on its
    // return).
    zinq_status sent = ZINQ_OK;
    if (cm->ra != nullptr) {
        if (cm->raConnected && cm->ra->inbox != nullptr)
            (void)_zinqcmSentMsg_SendActivePTP(m, cm->ra->inbox, nullptr);
    } else {
        sent = zinqTransport_Send(cm->transport, m->msg);
    }
    // With a ledger the copy lives in the file only; a resend reads it back.
    if (writesLedger(ss) && m->ledgerId != 0) {
        zinqMsg_Destroy(m->msg);
        m->msg = nullptr;
    }
    if (sent == ZINQ_INVALID_SUBJECT) {
        // The subject itself is refused: nobody will confirm the message.
        m->acksPending = 0;
        _zinqcmSendSubject_UpdateActiveSet(ss);
        return ZINQ_INVALID_SUBJECT;
    }
    // Refused by the transport: the message stays stored for a later retransmission. Any
    // other failure is left to retransmission as well.
    if (sent == ZINQ_INVALID_TRANSPORT) return ZINQ_INVALID_TRANSPORT;
    if (m->acksPending == 0) _zinqcmSendSubject_UpdateActiveSet(ss);
    return ZINQ_OK;
}

// ---- Release and expiry ----------------------------------------------------------------------

extern "C" void _zinqcmSentMsg_Destroy(_zinqcmSendSubject ss, _zinqcmSentMsg m,
                                       zinq_u64 oldFirstUndelivered) noexcept
{
    _zinqcmTransport cm = ss->cm;
    if (msgList_Remove(ss, m->seqno)) ss->activeBytes -= m->msgSize;
    const bool past = m->seqno < oldFirstUndelivered || ss == cm->raSendSubject;
    if ((m->acksPending != 0 || m->uncertain) && !past && !cm->hadLedger) {
        zinqMsg adv = nullptr;
        if (_zinqcm_NewAdvisory(ZINQCM_ADV_ERROR, "DELIVERY", "FAILED", ss->subject, &adv) ==
            ZINQ_OK) {
            (void)zinqMsg_AddStringEx(adv, "subject", ss->subject, 0);
            (void)zinqMsg_AddU64Ex(adv, "seqno", m->seqno, 0);
            for (zinq_u32 i = 0; i < ss->registeredSet->nU; ++i) {
                auto *sl = static_cast<_zinqcmSendListener>(ss->registeredSet->a[i]);
                if (sl->removed || sl->seqno >= m->seqno) continue;
                sl->seqno = m->seqno;
                (void)zinqMsg_AddStringEx(adv, "listener", sl->peer->name, 0);
            }
            // The message itself only for someone who listens (it may be large); with a ledger
            // it is read back from the file (left out when that fails).
            if (_zinqcm_AdvisoryListenedTo(cm, ZINQCM_ADV_ERROR, "DELIVERY", "FAILED",
                                           ss->subject)) {
                if (m->msg == nullptr && m->ledgerId != 0 && cm->ledger != nullptr)
                    (void)_zinqcm_ReadData(cm->ledger, m);
                if (m->msg != nullptr) (void)zinqMsg_AddMsgEx(adv, "data", m->msg, 0);
            }
            _zinqcm_DistributeAdvisory(cm, adv);
        }
    } else if (m->acksPending == 0 && !m->uncertain && !past &&
               (ZINQ_TRACE_ON(TRACE_ADV) ||
                _zinqcm_AdvisoryListenedTo(cm, ZINQCM_ADV_INFO, "DELIVERY", "COMPLETE",
                                           ss->subject))) {
        zinqMsg adv = nullptr;
        if (_zinqcm_NewAdvisory(ZINQCM_ADV_INFO, "DELIVERY", "COMPLETE", ss->subject, &adv) ==
            ZINQ_OK) {
            (void)zinqMsg_AddStringEx(adv, "subject", ss->subject, 0);
            (void)zinqMsg_AddU64Ex(adv, "seqno", m->seqno, 0);
            _zinqcm_DistributeAdvisory(cm, adv);
        }
    }
    freeSentMsg(m);
}

extern "C" void _zinqcmSendSubject_UpdateActiveSet(_zinqcmSendSubject ss) noexcept
{
    if (ss->cm == nullptr || msgList_IsEmpty(ss)) return;
    const _zinqcmExpiration at = now();
    bool released = false;
    for (_zinqcmSentMsg m = msgList_First(ss); m != nullptr; m = msgList_First(ss)) {
        if (m->acksPending != 0 && !expired(m->expiration, at) && m->seqno >= ss->firstUndelivered)
            break; // strict order: later messages wait for this one
        if (releaseFirst(ss, m) != ZINQ_OK) break;
        released = true;
    }
    armExpiryTimer(ss, released);
}

extern "C" zinq_status _zinqcmSendSubject_ExpireUpTo(_zinqcmSendSubject ss,
                                                      zinq_u64 last) noexcept
{
    if (msgList_IsEmpty(ss)) return ZINQ_OK;
    bool released = false;
    zinq_status status = ZINQ_OK;
    for (_zinqcmSentMsg m = msgList_First(ss); m != nullptr && m->seqno <= last;
         m = msgList_First(ss)) {
        if ((status = releaseFirst(ss, m)) != ZINQ_OK) break;
        released = true;
    }
    // The listeners' positions may have moved with a FAILED release.
    if (writesLedger(ss))
        for (zinq_u32 i = 0; i < ss->registeredSet->nU; ++i) {
            auto *sl = static_cast<_zinqcmSendListener>(ss->registeredSet->a[i]);
            if (sl != ss->raListener) (void)_zinqcmSendListener_WriteRecord(sl, ss);
        }
    armExpiryTimer(ss, released);
    return status;
}

extern "C" void _zinqcm_ExpireTimerCB(zinqEvent event, zinqMsg, void *closure) noexcept
{
    auto ss = static_cast<_zinqcmSendSubject>(closure);
    _zinqcmTransport cm = ss->cm;
    _zinqObjectId_Lock(cm);
    // A timer that is no longer the subject's (destroyed meanwhile) does nothing.
    if (ss->expireTimerId == event) {
        _zinqcmSendSubjectEvent_Destroy(ss, &ss->expireTimerId);
        _zinqcmSendSubject_UpdateActiveSet(ss);
    }
    _zinqObjectId_Unlock(cm);
}

extern "C" void _zinqcmSendSubjectEvent_Destroy(_zinqcmSendSubject ss, zinqEvent *event) noexcept
{
    _zinqcmSendSubject_Retain(ss);
    if (zinqEvent_DestroyEx(*event, _zinqcmSendSubject_EvComplete) != ZINQ_OK)
        _zinqcmSendSubject_Release(ss);
    *event = 0;
}

extern "C" void _zinqcmSendSubject_EvComplete(zinqEvent, void *closure) noexcept
{
    auto ss = static_cast<_zinqcmSendSubject>(closure);
    _zinqcmTransport cm = ss->cm;
    _zinqObjectId_Lock(cm);
    _zinqcmSendSubject_Release(ss);
    _zinqObjectId_Unlock(cm);
}

extern "C" zinq_status zinqcmTransport_SetDefaultCMTimeLimit(zinqcmTransport cmTransport,
                                                             zinq_f64 timeLimit) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_SetDefaultCMTimeLimit(%u, %f)", cmTransport, timeLimit);
    if (timeLimit < 0 || std::isnan(timeLimit)) return ZINQ_INVALID_ARG;
    CmRef cm;
    if (cm.get(cmTransport, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    cm->defaultSendTTL = zinqcmSeconds(timeLimit);
    return ZINQ_OK;
}

extern "C" zinq_status zinqcmTransport_GetDefaultCMTimeLimit(zinqcmTransport cmTransport,
                                                             zinq_f64 *timeLimit) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_GetDefaultCMTimeLimit(%u, %p)", cmTransport,
               static_cast<void *>(timeLimit));
    return zinqcm::readTransport(cmTransport, timeLimit, [](_zinqcmTransport cm, zinq_f64 *out) {
        *out = cm->defaultSendTTL;
        return ZINQ_OK;
    });
}

extern "C" zinq_status zinqcmTransport_ExpireMessages(zinqcmTransport cmTransport,
                                                      const char *subject,
                                                      zinq_u64 sequenceNumber) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_ExpireMessages(%u, \"%s\", %llu)", cmTransport,
               zinq::traceText(subject), static_cast<unsigned long long>(sequenceNumber));
    if (sequenceNumber == 0 || subject == nullptr) return ZINQ_INVALID_ARG;
    CmRef cm;
    if (cm.get(cmTransport, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    if ((cm->flags & ZINQCM_FLAG_QUEUE) != 0) return ZINQ_INVALID_TRANSPORT;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (!zinqcm::toWire(subject, wire)) return ZINQ_INVALID_SUBJECT;
    if (cm->activeSndList == nullptr || _zinqSublist_Count(cm->activeSndList) == 0)
        return ZINQ_INVALID_TRANSPORT;
    _zinqcmSendSubject ss = findLiteral(cm.get(), wire);
    if (ss == nullptr) return ZINQ_INVALID_SUBJECT;
    return _zinqcmSendSubject_ExpireUpTo(ss, sequenceNumber);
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
    return findLiteral(cm, keyOf(dotted, wire, stripped));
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

// ---- Certified requests and replies -----------------------------------------------------------

extern "C" void _zinqcm_requestCallback(zinqcmEvent, zinqMsg msg, void *closure) noexcept
{
    auto slot = static_cast<zinqMsg *>(closure);
    if (*slot != nullptr) return;
    if (zinqMsg_Detach(msg) == ZINQ_OK)
        *slot = msg;
    else
        (void)zinqMsg_CreateCopy(msg, slot);
}

namespace {

zinq_status setTemporaryInbox(zinqMsg msg, bool on)
{
    if (zinq_status s = _zinqMsg_ConvertDataToEnvelope(msg); s != ZINQ_OK) return s;
    zinq_status s = on ? zinqMsg_UpdateU32Ex(msg, "tmpinbox", 1, 0)
                       : zinqMsg_RemoveFieldEx(msg, "tmpinbox", 0);
    if (s == ZINQ_NOT_FOUND && !on) s = ZINQ_OK;
    if (zinq_status b = _zinqMsg_ConvertEnvelopeToData(msg); s == ZINQ_OK) s = b;
    return s;
}

double monotonicNow()
{
    double now = 0;
    _zinq_GetMonotonicTimeAsDouble(&now);
    return now;
}

} // namespace

extern "C" zinq_status zinqcmTransport_SendRequest(zinqcmTransport cmTransport, zinqMsg message,
                                                   zinqMsg *reply, zinq_f64 timeout) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_SendRequest(%u, %p, %p, %f)", cmTransport,
               static_cast<void *>(message), static_cast<void *>(reply), timeout);
    if (message == nullptr) return ZINQ_INVALID_MSG;
    if (reply == nullptr) return ZINQ_INVALID_ARG;
    zinqTransport transport = 0;
    if (zinq_status s = zinqcmTransport_GetTransport(cmTransport, &transport); s != ZINQ_OK)
        return s;
    zinqQueue queue = 0;
    if (zinq_status s = zinqQueue_Create(&queue); s != ZINQ_OK) return s;
    char inbox[64];
    zinqMsg answer = nullptr;
    zinqcmEvent listener = 0;
    zinq_status s = zinqTransport_CreateInbox(transport, inbox, sizeof inbox);
    if (s == ZINQ_OK)
        s = zinqcmEvent_CreateListener(&listener, queue, _zinqcm_requestCallback, cmTransport,
                                       inbox, &answer);
    if (s == ZINQ_OK) _zinqcm_AskForKeptMessages(listener);
    if (s == ZINQ_OK) s = zinqMsg_SetReplySubject(message, inbox);
    if (s == ZINQ_OK) s = setTemporaryInbox(message, true);
    if (s == ZINQ_OK) s = zinqcmTransport_Send(cmTransport, message);
    if (s == ZINQ_OK) {
        // One deadline for the whole wait; a dispatch that fails otherwise ends it. Nothing
        // reaches the private queue when the certified transport is destroyed (its listener
        // goes silently), so the wait looks at the transport every ZINQCM_REQUEST_CHECK
        // seconds and ends with its status.
        const bool forever = timeout < 0;
        const double deadline = monotonicNow() + (forever ? 0 : timeout);
        s = ZINQ_TIMEOUT;
        while (answer == nullptr) {
            const double left = forever ? ZINQCM_REQUEST_CHECK : deadline - monotonicNow();
            if (left <= 0) break;
            const zinq_status d =
                zinqQueue_TimedDispatch(queue, left < ZINQCM_REQUEST_CHECK ? left
                                                                           : ZINQCM_REQUEST_CHECK);
            if (d != ZINQ_OK && d != ZINQ_TIMEOUT) {
                s = d;
                break;
            }
            zinqTransport still = 0;
            if (zinq_status t = zinqcmTransport_GetTransport(cmTransport, &still); t != ZINQ_OK) {
                s = t;
                break;
            }
        }
        if (answer != nullptr) s = ZINQ_OK;
    }
    if (listener != 0) zinqcmEvent_DestroyEx(listener, ZINQ_TRUE, nullptr);
    zinqQueue_DestroyEx(queue, nullptr, nullptr);
    (void)setTemporaryInbox(message, false);
    if (s == ZINQ_OK)
        *reply = answer;
    else if (answer != nullptr)
        zinqMsg_Destroy(answer);
    return s;
}

extern "C" zinq_status zinqcmTransport_SendReply(zinqcmTransport cmTransport, zinqMsg reply,
                                                 zinqMsg request) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_SendReply(%u, %p, %p)", cmTransport,
               static_cast<void *>(reply), static_cast<void *>(request));
    if (reply == nullptr || request == nullptr) return ZINQ_INVALID_MSG;
    CmRef cm;
    if (cm.get(cmTransport, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK)
        return ZINQ_INVALID_TRANSPORT;
    const char *to = nullptr;
    if (zinq_status s = zinqMsg_GetReplySubject(request, &to); s != ZINQ_OK) return s;
    if (to == nullptr) return ZINQ_NOT_FOUND;
    char target[ZINQCM_SUBJECT_BUFFER + 1];
    _zinq_snprintf(target, sizeof target, "%s", to);
    if (zinq_status s = zinqMsg_SetSendSubject(reply, target); s != ZINQ_OK) return s;
    // A requester waiting on a temporary certified inbox is registered at once, so the reply is
    // kept until it confirms.
    char requester[ZINQCM_NAME_LIMIT] = "";
    zinq_u32 temporary = 0;
    if (_zinqMsg_ConvertDataToEnvelope(request) == ZINQ_OK) {
        const char *name = nullptr;
        if (_zinqcm_ReadString(request, "cmnam", &name) == ZINQ_OK &&
            strlen(name) < sizeof requester &&
            _zinqcm_ReadU32(request, "tmpinbox", &temporary) == ZINQ_OK && temporary == 1)
            memcpy(requester, name, strlen(name) + 1);
        _zinqMsg_ConvertEnvelopeToData(request);
    }
    if (requester[0] != '\0' &&
        zinqcmTransport_AddListener(cmTransport, requester, target) == ZINQ_OK) {
        if (_zinqcmSendSubject ss = _zinqcm_FindSendSubject(cm.get(), target);
            ss != nullptr && ss->tmpRequester == nullptr)
            ss->tmpRequester = strdup(requester);
    }
    return zinqcmTransport_Send(cmTransport, reply);
}
