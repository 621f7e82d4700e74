// Release and expiry of stored certified messages: strictly in sequence order, each with its
// DELIVERY advisory; the expiry timer of a send subject; the default time limit. Everything here
// expects the certified transport's lock held, except the timer callbacks, which take it.
#pragma once

#include "libqzcm/cmproto.h"
#include "libqzcm/cmsend.h"

// Time limits in whole seconds: a double clamped to 0..4294967295, the fraction dropped.
zinq_u32 zinqcmSeconds(zinq_f64 seconds) noexcept;

ZINQ_EXTERN_C_BEGIN

// The release pass: releases stored messages oldest first while the oldest is confirmed,
// expired or below firstUndelivered; then arms or removes the expiry timer.
void _zinqcmSendSubject_UpdateActiveSet(_zinqcmSendSubject ss) noexcept;
void _zinqcm_ExpireTimerCB(zinqEvent event, zinqMsg msg, void *closure) noexcept;
void _zinqcmSendSubjectEvent_Destroy(_zinqcmSendSubject ss, zinqEvent *event) noexcept;
void _zinqcmSendSubject_EvComplete(zinqEvent event, void *closure) noexcept;
// Gives up every stored message of a send subject up to `last` as expired (DELIVERY.FAILED for
// those still awaited); then re-arms the expiry timer. The status of the subject's ledger record
// written before the last stored message goes: when that fails, the release stops there.
zinq_status _zinqcmSendSubject_ExpireUpTo(_zinqcmSendSubject ss, zinq_u64 last) noexcept;

ZINQ_EXTERN_C_END

namespace zinqcm {

// Whether the ordinary transport listens for the DELIVERY advisories of one send subject, asked
// at most once per kind for the length of one pass over its stored messages (a confirmation, a
// release pass) rather than once a message: each question formats the advisory's subject and
// looks it up in the subscription tree. A listener made on another thread during a pass hears
// from the next pass on.
class DeliveryInterest {
public:
    explicit DeliveryInterest(_zinqcmSendSubject ss) : ss_(ss) {}
    bool complete() { return ask(complete_, ZINQCM_ADV_INFO, "COMPLETE"); }
    bool failed() { return ask(failed_, ZINQCM_ADV_ERROR, "FAILED"); }
    bool confirm() { return ask(confirm_, ZINQCM_ADV_INFO, "CONFIRM"); }

private:
    enum class Answer : zinq_u8 { UNASKED, NO, YES };
    bool ask(Answer &answer, const char *advClass, const char *type)
    {
        if (answer == Answer::UNASKED)
            answer = _zinqcm_AdvisoryListenedTo(ss_->cm, advClass, "DELIVERY", type, ss_->subject)
                         ? Answer::YES
                         : Answer::NO;
        return answer == Answer::YES;
    }
    _zinqcmSendSubject ss_;
    Answer complete_ = Answer::UNASKED, failed_ = Answer::UNASKED, confirm_ = Answer::UNASKED;
};

// Releases one stored message with its DELIVERY advisory, the advisories' listeners asked
// through `interest` (of the message's send subject).
void releaseSentMsg(_zinqcmSendSubject ss, _zinqcmSentMsg m, zinq_u64 oldFirstUndelivered,
                    DeliveryInterest &interest);

// Now on the timers' clock, so that time limits and the expiry timer agree.
_zinqcmExpiration timersNow();
// Frees a stored message's record (its ledger record deleted lazily) without an advisory.
void freeSentMsg(_zinqcmSentMsg m);
// Creates or re-arms the expiry timer for the oldest stored message, or removes it when that
// has no limit; `released` tells whether the caller released anything.
void armExpiryTimer(_zinqcmSendSubject ss, bool released);

} // namespace zinqcm
