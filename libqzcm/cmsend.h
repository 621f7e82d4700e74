// The sender side's records: per send subject the sequence numbers, the registered listeners and
// the set of stored messages, with their look-ups. Sending is in cmsendmsg.h, the release of
// stored messages in cmsendrelease.h, requests and replies in cmrequest.h.
//
// Every function here expects the certified transport's lock held, except the timer
// callbacks, which take it.
#pragma once

#include "libqz/subject/subject.h"
#include "libqzcm/cmpeer.h"

struct __zinqcmSentMsg;

typedef struct __zinqcmSendSubject {
    _zinqcmTransport cm;            // owner
    zinq_u32 references;            // 1 from creation; one more while the expiry timer goes
    char *subject;                  // dotted, as first used; owned
    bool isRoutedInboxSubject;      // stored under the stripped form below
    zinq_u8 *strippedInboxSubject;  // wire form of "_INBOX.ROUTED.<rest>", owned, or NULL
    zinq_u64 seqno;                 // the number the next message gets, from 1
    zinq_u64 firstUndelivered;      // everything below is released, from 1
    zinq_u64 firstOutstanding;      // lowest stored number, 0 when none stored
    zinq_u64 lastOutstanding;       // highest stored number, 0 when none stored
    zinq_u32 stamp;                 // the transport's incarnation at creation
    _zinqDpa registeredSet;         // send listeners
    zinq_u32 numActiveListeners;    // confirmations a new message waits for
    _zinqU64Hash activeSet;         // seqno -> stored message
    zinq_u64 activeBytes;           // encoded sizes of the stored messages
    zinqEvent expireTimerId;        // 0 when none
    zinq_u64 ledgerId;
    struct __zinqcmSendListener *raListener;
    bool needsWrite;
    // The certified name of the requester whose temporary inbox this subject is (a reply's
    // subject), owned; the subject goes once the reply is released and the requester left.
    char *tmpRequester;
    bool destroyed; // out of the send list; only references keep it
} __zinqcmSendSubject, *_zinqcmSendSubject;

typedef struct __zinqcmSendListener {
    _zinqcmPeer peer;          // retained
    zinq_u64 seqno;            // highest number confirmed or deemed held
    zinq_u64 lastReviewSeqno;
    zinq_u64 nakSeqno, hiNakSeqno;
    zinq_u32 stamp;
    zinq_u64 ledgerId;
    bool resuming;
    bool removed;
    bool needsWrite;
    zinq_u32 notResponding;
    bool regAdvDelivered;
    zinq_u64 messagesAccepted, bytesAccepted, messagesSent, bytesSent;
} __zinqcmSendListener, *_zinqcmSendListener;

// What registration requests can make a certified transport keep: a request that would make a
// send listener beyond ZINQCM_REGISTERED_LISTENERS over all its send subjects, or a peer for a
// name it does not know while it knows ZINQCM_REGISTERED_PEERS, is refused. Each listener is one
// that every later message waits for, each peer watches its listener's inbox and announcements,
// and a request names any listener it likes.
constexpr zinq_u32 ZINQCM_REGISTERED_LISTENERS = 4096;
constexpr zinq_u32 ZINQCM_REGISTERED_PEERS = 512;

// An absolute time limit: seconds since 1970 (0: none) and nanoseconds. Seconds are 64-bit so
// that a limit of up to 4294967295 seconds from now cannot wrap into the past.
typedef struct {
    zinq_i64 sec;
    zinq_u32 nsec;
} _zinqcmExpiration;

typedef struct __zinqcmSentMsg {
    _zinqcmSendSubject ss;
    zinq_u64 seqno;
    zinqMsg msg;          // the stored copy; NULL while it lives only in the ledger
    zinq_u32 msgSize;
    zinq_u32 acksPending; // listeners whose confirmation is awaited
    _zinqcmExpiration expiration;
    zinq_u64 ledgerId;
    // Restored from a damaged ledger, whose listener records may be incomplete: its release is
    // never taken for a confirmation by all (DELIVERY.FAILED instead of COMPLETE).
    bool uncertain;
} __zinqcmSentMsg, *_zinqcmSentMsg;

// The active set of a send subject, keeping firstOutstanding and lastOutstanding the lowest and
// highest key present (both 0 when empty).
zinq_status msgList_Set(_zinqcmSendSubject ss, _zinqcmSentMsg m) noexcept;
_zinqcmSentMsg msgList_Get(_zinqcmSendSubject ss, zinq_u64 seqno) noexcept;
_zinqcmSentMsg msgList_First(_zinqcmSendSubject ss) noexcept;
// Whether the key was there.
bool msgList_Remove(_zinqcmSendSubject ss, zinq_u64 seqno) noexcept;
bool msgList_IsEmpty(_zinqcmSendSubject ss) noexcept;
zinq_u32 msgList_Count(_zinqcmSendSubject ss) noexcept;
void msgList_Destroy(_zinqcmSendSubject ss) noexcept;
// The stored messages numbered from..to, lowest first, in a new array (NULL when there are none
// or memory ran out: *failed tells which). The numbers may lie far apart (messages released
// between, a restored ledger): the work is bounded by the number stored, not by to - from.
_zinqDpa msgList_Range(_zinqcmSendSubject ss, zinq_u64 from, zinq_u64 to, bool *failed) noexcept;
// The stored message of the lowest number in from..to, or NULL; bounded as msgList_Range.
_zinqcmSentMsg msgList_FirstIn(_zinqcmSendSubject ss, zinq_u64 from, zinq_u64 to) noexcept;
// Whether from..to is dense enough to walk number by number (about as cheap as reading the set).
bool msgList_Dense(_zinqcmSendSubject ss, zinq_u64 from, zinq_u64 to) noexcept;

// Calls visit(m) for the stored messages numbered from..to, lowest first, until it returns
// false. A dense range is walked without allocating (the confirmation path runs per ACK); a
// sparse one through msgList_Range. False when memory ran out for a sparse range.
template <typename Visit>
bool msgList_Each(_zinqcmSendSubject ss, zinq_u64 from, zinq_u64 to, Visit visit) noexcept
{
    if (msgList_IsEmpty(ss)) return true;
    if (from < ss->firstOutstanding) from = ss->firstOutstanding;
    if (to > ss->lastOutstanding) to = ss->lastOutstanding;
    if (from == 0 || to < from) return true;
    if (msgList_Dense(ss, from, to)) {
        for (zinq_u64 n = from; n <= to; ++n)
            if (_zinqcmSentMsg m = msgList_Get(ss, n); m != nullptr && !visit(m)) break;
        return true;
    }
    bool failed = false;
    _zinqDpa stored = msgList_Range(ss, from, to, &failed);
    for (zinq_u32 k = 0; stored != nullptr && k < stored->nU; ++k)
        if (!visit(static_cast<_zinqcmSentMsg>(stored->a[k]))) break;
    _zinqDpa_Destroy(stored);
    return !failed;
}

ZINQ_EXTERN_C_BEGIN

// Whether a dotted subject is a routed inbox "_INBOX.<x>.ROUTED.<rest>"; its stripped wire form
// "_INBOX.ROUTED.<rest>" into `stripped` (ZINQ_SUBJECT_MAX_TOTAL + 1 bytes) when it is.
zinq_bool _zinqcm_IsRoutedInboxSubject(const char *subject, zinq_u8 *stripped) noexcept;
zinq_status _zinqcm_GetSendSubject(_zinqcmTransport cm, const zinq_u8 *subject, zinq_bool create,
                                   _zinqcmSendSubject *out) noexcept;
zinq_status _zinqcmSendListener_Create(_zinqcmSendSubject ss, const char *name, const char *inbox,
                                       _zinqcmSendListener *out) noexcept;
_zinqcmSendListener _zinqcmSendSubject_FindSendListener(_zinqcmSendSubject ss,
                                                        const char *name) noexcept;
void _zinqcmSendSubject_DestroySendListener(_zinqcmSendSubject ss,
                                            _zinqcmSendListener sl) noexcept;
void _zinqcmSendSubject_Retain(_zinqcmSendSubject ss) noexcept;
void _zinqcmSendSubject_Release(_zinqcmSendSubject ss) noexcept;
void _zinqcmSendSubject_Destroy(_zinqcmSendSubject ss) noexcept;
void _zinqcm_DestroyActiveSends(_zinqcmTransport cm) noexcept;
void _zinqcm_CPHandleDestroy(_zinqcmTransport cm) noexcept;
void _zinqcm_FlushPeriodic(_zinqcmTransport cm) noexcept;

// The send subject stored under the key of a dotted subject (routed inboxes stripped), or NULL.
_zinqcmSendSubject _zinqcm_FindSendSubject(_zinqcmTransport cm, const char *dotted) noexcept;
// The wire form of a send subject into `wire` (ZINQ_SUBJECT_MAX_TOTAL + 1 bytes); false when
// it does not convert.
zinq_bool _zinqcmSendSubject_Wire(_zinqcmSendSubject ss, zinq_u8 *wire) noexcept;
// A reply subject of a temporary inbox whose reply is released and whose requester is gone:
// destroyed. True when it was.
zinq_bool _zinqcmSendSubject_DropFinishedReply(_zinqcmSendSubject ss) noexcept;

ZINQ_EXTERN_C_END

namespace zinqcm {

// The wire form of a dotted subject into `wire` (ZINQ_SUBJECT_MAX_TOTAL + 1 bytes); false for
// NULL or a text that is no subject.
inline bool toWire(const char *text, zinq_u8 *wire)
{
    return text != nullptr &&
           _zinqSubject_InitFromString(wire, ZINQ_SUBJECT_MAX_TOTAL + 1, text) >= 0;
}

// The send subject stored in the send list under exactly this key, or NULL.
_zinqcmSendSubject findLiteral(_zinqcmTransport cm, const zinq_u8 *key);
// Whether the send subject keeps records in an open ledger (the relay agent's state subject
// never does).
bool writesLedger(_zinqcmSendSubject ss);

// The one walk over the send list: calls visit(ss) for every send subject of the transport as
// the walk begins, over a copy of the list whose subjects are retained throughout, so that a
// visit may make or destroy send subjects (one destroyed before its turn is passed over); false
// when memory ran out for the copy.
template <typename Visit>
bool eachSendSubject(_zinqcmTransport cm, Visit visit)
{
    if (cm->activeSndList == nullptr) return true;
    _zinqDpa all = _zinqSublist_All(cm->activeSndList);
    if (all == nullptr || all->nU == 0) return true;
    _zinqDpa subjects = _zinqDpa_Copy(all);
    if (subjects == nullptr) return false;
    for (zinq_u32 i = 0; i < subjects->nU; ++i)
        _zinqcmSendSubject_Retain(static_cast<_zinqcmSendSubject>(subjects->a[i]));
    for (zinq_u32 i = 0; i < subjects->nU; ++i)
        if (auto ss = static_cast<_zinqcmSendSubject>(subjects->a[i]); !ss->destroyed) visit(ss);
    for (zinq_u32 i = 0; i < subjects->nU; ++i)
        _zinqcmSendSubject_Release(static_cast<_zinqcmSendSubject>(subjects->a[i]));
    _zinqDpa_Destroy(subjects);
    return true;
}

} // namespace zinqcm
