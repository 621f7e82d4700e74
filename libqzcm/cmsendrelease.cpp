// Release and expiry of stored certified messages: the release pass in sequence order with the
// DELIVERY advisories, the expiry timer of each send subject, the default time limit, and
// expiry by hand.
#include "libqzcm/cmsendrelease.h"

#include <cmath>
#include <cstdlib>

#include "libqz/msg/trace.h"
#include "libqz/runtime/evmgr.h"
#include "libqzcm/cmledger.h"

namespace {

using CmRef = zinq::ObjectRef<__zinqcmTransport>;

bool expired(const _zinqcmExpiration &limit, const _zinqcmExpiration &at)
{
    return limit.sec != 0 && (limit.sec < at.sec || (limit.sec == at.sec && at.nsec > limit.nsec));
}

// Releases the oldest stored message, moving firstUndelivered past it. With a ledger the
// subject's record is written before the last stored message goes, so that the file never
// holds neither; when that write fails the message stays and its status is returned.
zinq_status releaseFirst(_zinqcmSendSubject ss, _zinqcmSentMsg m,
                         zinqcm::DeliveryInterest &interest)
{
    const zinq_u64 old = ss->firstUndelivered;
    if (m->seqno + 1 > old) {
        ss->firstUndelivered = m->seqno + 1;
        ss->needsWrite = true;
    }
    if (zinqcm::writesLedger(ss) && msgList_Count(ss) == 1) {
        if (zinq_status s = _zinqcmSendSubject_WriteRecord(ss); s != ZINQ_OK) {
            ss->firstUndelivered = old;
            return s;
        }
    }
    zinqcm::releaseSentMsg(ss, m, old, interest);
    return ZINQ_OK;
}

} // namespace

namespace zinqcm {

_zinqcmExpiration timersNow()
{
    const zinq_f64 t = _zinqEvm_Now();
    _zinqcmExpiration e;
    e.sec = static_cast<zinq_i64>(floor(t));
    e.nsec = static_cast<zinq_u32>((t - floor(t)) * 1e9);
    if (e.nsec > 999999999u) e.nsec = 999999999u;
    return e;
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
    const _zinqcmExpiration at = zinqcm::timersNow();
    zinq_f64 interval = static_cast<zinq_f64>(first->expiration.sec - at.sec) +
                        (static_cast<zinq_f64>(first->expiration.nsec) - at.nsec) / 1e9;
    if (interval < 1.0) interval = 1.0;
    if (ss->expireTimerId != 0)
        zinqEvent_ResetTimerInterval(ss->expireTimerId, interval);
    else
        zinqEvent_CreateTimer(&ss->expireTimerId, ss->cm->cmQueue, _zinqcm_ExpireTimerCB, interval,
                              ss);
}

} // namespace zinqcm

zinq_u32 zinqcmSeconds(zinq_f64 seconds) noexcept
{
    if (!(seconds > 0)) return 0;
    if (seconds >= 4294967295.0) return UINT32_MAX;
    return static_cast<zinq_u32>(seconds);
}

void zinqcm::releaseSentMsg(_zinqcmSendSubject ss, _zinqcmSentMsg m, zinq_u64 oldFirstUndelivered,
                            DeliveryInterest &interest)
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
            if (interest.failed()) {
                if (m->msg == nullptr && m->ledgerId != 0 && cm->ledger != nullptr)
                    (void)_zinqcm_ReadData(cm->ledger, m);
                if (m->msg != nullptr) (void)zinqMsg_AddMsgEx(adv, "data", m->msg, 0);
            }
            _zinqcm_DistributeAdvisory(cm, adv);
        }
    } else if (m->acksPending == 0 && !m->uncertain && !past &&
               (ZINQ_TRACE_ON(TRACE_ADV) || interest.complete())) {
        zinqMsg adv = nullptr;
        if (_zinqcm_NewAdvisory(ZINQCM_ADV_INFO, "DELIVERY", "COMPLETE", ss->subject, &adv) ==
            ZINQ_OK) {
            (void)zinqMsg_AddStringEx(adv, "subject", ss->subject, 0);
            (void)zinqMsg_AddU64Ex(adv, "seqno", m->seqno, 0);
            _zinqcm_DistributeAdvisory(cm, adv);
        }
    }
    zinqcm::freeSentMsg(m);
}

extern "C" void _zinqcmSendSubject_UpdateActiveSet(_zinqcmSendSubject ss) noexcept
{
    if (ss->cm == nullptr || msgList_IsEmpty(ss)) return;
    const _zinqcmExpiration at = zinqcm::timersNow();
    zinqcm::DeliveryInterest interest(ss);
    bool released = false;
    for (_zinqcmSentMsg m = msgList_First(ss); m != nullptr; m = msgList_First(ss)) {
        if (m->acksPending != 0 && !expired(m->expiration, at) && m->seqno >= ss->firstUndelivered)
            break; // strict order: later messages wait for this one
        if (releaseFirst(ss, m, interest) != ZINQ_OK) break;
        released = true;
    }
    zinqcm::armExpiryTimer(ss, released);
}

extern "C" zinq_status _zinqcmSendSubject_ExpireUpTo(_zinqcmSendSubject ss,
                                                      zinq_u64 last) noexcept
{
    if (msgList_IsEmpty(ss)) return ZINQ_OK;
    zinqcm::DeliveryInterest interest(ss);
    bool released = false;
    zinq_status status = ZINQ_OK;
    for (_zinqcmSentMsg m = msgList_First(ss); m != nullptr && m->seqno <= last;
         m = msgList_First(ss)) {
        if ((status = releaseFirst(ss, m, interest)) != ZINQ_OK) break;
        released = true;
    }
    // The listeners' positions may have moved with a FAILED release.
    if (zinqcm::writesLedger(ss))
        for (zinq_u32 i = 0; i < ss->registeredSet->nU; ++i) {
            auto *sl = static_cast<_zinqcmSendListener>(ss->registeredSet->a[i]);
            if (sl != ss->raListener) (void)_zinqcmSendListener_WriteRecord(sl, ss);
        }
    zinqcm::armExpiryTimer(ss, released);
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
    _zinqcmSendSubject ss = zinqcm::findLiteral(cm.get(), wire);
    if (ss == nullptr) return ZINQ_INVALID_SUBJECT;
    return _zinqcmSendSubject_ExpireUpTo(ss, sequenceNumber);
}
