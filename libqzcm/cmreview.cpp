// The ledger review: a summary of the sender-side state per matching send subject.
#include <cstring>

#include "libqz/msg/trace.h"
#include "libqz/subject/subject.h"
#include "libqzcm/cmsend.h"

namespace {

using CmRef = zinq::ObjectRef<__zinqcmTransport>;

// The summary of one send subject; NO_MEMORY when a field cannot be added.
zinq_status summarize(_zinqcmSendSubject ss, zinqMsg summary, zinqMsg listener)
{
    // The first failed add ends the chain: each later add runs only while s is ZINQ_OK, and the
    // listener loop is then not entered at all.
    zinq_status s = zinqMsg_AddStringEx(summary, "subject", ss->subject, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(summary, "total_msgs", msgList_Count(ss), 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU64Ex(summary, "total_size", ss->activeBytes, 0);
    // seqno is the number the next message will get and starts at 1, so a subject that has sent
    // nothing reports 0, and one with seqno 4 reports 3.
    if (s == ZINQ_OK) s = zinqMsg_AddU64Ex(summary, "seqno_last_sent", ss->seqno - 1, 0);
    for (zinq_u32 i = 0; s == ZINQ_OK && i < ss->registeredSet->nU; ++i) {
        auto *sl = static_cast<_zinqcmSendListener>(ss->registeredSet->a[i]);
        // One scratch message serves the listeners in turn. The reset at the end of each round
        // keeps the next listener from inheriting this one's name and last_confirmed.
        s = zinqMsg_AddStringEx(listener, "name", sl->peer->name, 0);
        if (s == ZINQ_OK) s = zinqMsg_AddU64Ex(listener, "last_confirmed", sl->seqno, 0);
        if (s == ZINQ_OK) s = zinqMsg_AddMsgEx(summary, "listener", listener, 0);
        zinqMsg_Reset(listener);
    }
    return s == ZINQ_OK ? ZINQ_OK : ZINQ_NO_MEMORY;
}

} // namespace

// Holds the transport's lock except while the callback runs. The summary belongs to this function
// and is reset after each callback, so a callback must not keep the pointer. A non-NULL result
// from the callback ends the walk, and the review still returns ZINQ_OK.
extern "C" zinq_status zinqcmTransport_ReviewLedger(zinqcmTransport cmTransport,
                                                    zinqcmReviewCallback callback,
                                                    const char *subject, void *closure) noexcept
{
    ZINQ_TRACE(TRACE_CM, "zinqcmTransport_ReviewLedger(%u, %p, \"%s\", %p)", cmTransport,
               reinterpret_cast<void *>(callback), zinq::traceText(subject), closure);
    if (subject == nullptr || callback == nullptr) return ZINQ_INVALID_ARG;
    CmRef cm;
    if (cm.get(cmTransport, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    if ((cm->flags & ZINQCM_FLAG_QUEUE) != 0) return ZINQ_NOT_PERMITTED;
    zinq_u8 wire[ZINQCM_SUBJECT_BUFFER];
    if (_zinqSubject_InitFromString(wire, sizeof wire, subject) < 0) return ZINQ_INVALID_SUBJECT;
    _zinqDpa found = cm->activeSndList != nullptr ? _zinqSublist_Get(cm->activeSndList, wire)
                                                   : nullptr;
    // No matching subject counts as success; the callback is simply never called.
    if (found == nullptr || found->nU == 0) return ZINQ_OK;
    // A copy, so that queries of the tree during the callbacks leave the walk alone; each
    // subject retained, so that it outlives its removal meanwhile.
    _zinqDpa subjects = _zinqDpa_Copy(found);
    zinqMsg summary = nullptr, listener = nullptr;
    if (subjects == nullptr || zinqMsg_Create(&summary) != ZINQ_OK ||
        zinqMsg_Create(&listener) != ZINQ_OK) {
        _zinqDpa_Destroy(subjects);
        if (summary != nullptr) zinqMsg_Destroy(summary);
        return ZINQ_NO_MEMORY;
    }
    for (zinq_u32 i = 0; i < subjects->nU; ++i)
        _zinqcmSendSubject_Retain(static_cast<_zinqcmSendSubject>(subjects->a[i]));
    zinq_status s = ZINQ_OK;
    for (zinq_u32 i = 0; i < subjects->nU; ++i) {
        auto ss = static_cast<_zinqcmSendSubject>(subjects->a[i]);
        // A subject destroyed during an earlier callback is still readable through the retained
        // reference, but msgList_Destroy has taken its activeSet, so it is passed over.
        if (ss->activeSet == nullptr) continue;
        if ((s = summarize(ss, summary, listener)) != ZINQ_OK) break;
        // Unlocked so that the callback can use the transport without holding up other threads.
        // ss->subject stays valid meanwhile because the record is retained.
        _zinqObjectId_Unlock(cm.get());
        void *stop = callback(cmTransport, ss->subject, summary, closure);
        _zinqObjectId_Lock(cm.get());
        zinqMsg_Reset(summary);
        // The transport may have been destroyed while the lock was free, so this is tested before
        // the next subject is touched. The break still leads through the releases below.
        if (_zinqObjectId_IsInvalid(cm.get())) {
            s = ZINQ_INVALID_TRANSPORT;
            break;
        }
        if (stop != nullptr) break;
    }
    for (zinq_u32 i = 0; i < subjects->nU; ++i)
        _zinqcmSendSubject_Release(static_cast<_zinqcmSendSubject>(subjects->a[i]));
    _zinqDpa_Destroy(subjects);
    zinqMsg_Destroy(summary);
    zinqMsg_Destroy(listener);
    return s;
}
