// The sender side: per send subject the sequence numbers, the registered listeners and the
// stored messages; numbering, stamping, storing and sending certified messages; releasing the
// stored ones in sequence order once confirmed or expired, with their DELIVERY advisories.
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

// Time limits in whole seconds: a double clamped to 0..4294967295, the fraction dropped.
zinq_u32 zinqcmSeconds(zinq_f64 seconds) noexcept;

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

// zinqcmTransport_Send on a record already resolved and locked (the relay agent client sends
// its state messages through it also after the public handle is gone).
zinq_status _zinqcm_SendCertified(_zinqcmTransport cm, zinqMsg msg) noexcept;
// Numbers (seqno 0), stamps and stores a message; NULL when it cannot.
_zinqcmSentMsg _zinqcmSentMsg_Create(_zinqcmSendSubject ss, zinqMsg msg, zinq_u64 seqno) noexcept;
// The release pass: releases stored messages oldest first while the oldest is confirmed,
// expired or below firstUndelivered; then arms or removes the expiry timer.
void _zinqcmSendSubject_UpdateActiveSet(_zinqcmSendSubject ss) noexcept;
// Releases one stored message with its DELIVERY advisory.
void _zinqcmSentMsg_Destroy(_zinqcmSendSubject ss, _zinqcmSentMsg m,
                            zinq_u64 oldFirstUndelivered) noexcept;
void _zinqcm_ExpireTimerCB(zinqEvent event, zinqMsg msg, void *closure) noexcept;
void _zinqcmSendSubjectEvent_Destroy(_zinqcmSendSubject ss, zinqEvent *event) noexcept;
void _zinqcmSendSubject_EvComplete(zinqEvent event, void *closure) noexcept;
// The send subject stored under the key of a dotted subject (routed inboxes stripped), or NULL.
_zinqcmSendSubject _zinqcm_FindSendSubject(_zinqcmTransport cm, const char *dotted) noexcept;
// The wire form of a send subject into `wire` (ZINQ_SUBJECT_MAX_TOTAL + 1 bytes); false when
// it does not convert.
zinq_bool _zinqcmSendSubject_Wire(_zinqcmSendSubject ss, zinq_u8 *wire) noexcept;
// A reply subject of a temporary inbox whose reply is released and whose requester is gone:
// destroyed. True when it was.
zinq_bool _zinqcmSendSubject_DropFinishedReply(_zinqcmSendSubject ss) noexcept;
// Gives up every stored message of a send subject up to `last` as expired (DELIVERY.FAILED for
// those still awaited); then re-arms the expiry timer. The status of the subject's ledger record
// written before the last stored message goes: when that fails, the release stops there.
zinq_status _zinqcmSendSubject_ExpireUpTo(_zinqcmSendSubject ss, zinq_u64 last) noexcept;
// The certified request's listener callback: keeps the reply for the waiting caller.
void _zinqcm_requestCallback(zinqcmEvent event, zinqMsg msg, void *closure) noexcept;

ZINQ_EXTERN_C_END

namespace zinqcm {

// The wire form of a dotted subject into `wire` (ZINQ_SUBJECT_MAX_TOTAL + 1 bytes); false for
// NULL or a text that is no subject.
inline bool toWire(const char *text, zinq_u8 *wire)
{
    return text != nullptr &&
           _zinqSubject_InitFromString(wire, ZINQ_SUBJECT_MAX_TOTAL + 1, text) >= 0;
}

} // namespace zinqcm
