// The sender side's confirmation, retransmission and review: acknowledgements (ACK) release
// stored messages with their DELIVERY.CONFIRM advisories, retransmission requests (NAK) are
// answered point to point one message at a time and paced by ACK and ACC, numbers that are gone
// are declared unavailable (DUN), and every 120 seconds the listeners that stopped confirming
// are asked (RAK), reported and, at last, their peers declared gone.
//
// Everything here expects the certified transport's lock held, except the review timer's
// callback, which takes it.
#pragma once

#include "libqzcm/cmsendreg.h"

// Seconds between reviews of the send subjects.
constexpr zinq_f64 ZINQCM_REVIEW_INTERVAL = 120.0;
// Reviews without progress after which a listener's peer is declared gone.
constexpr zinq_u8 ZINQCM_REVIEWS_BEFORE_GONE = 5;
// Resends one ACC may release.
constexpr zinq_u32 ZINQCM_RESENDS_PER_ACC = 2;

ZINQ_EXTERN_C_BEGIN

void _zinqcm_HandleAck(_zinqcmSendSubject ss, const char *name, zinqMsg msg,
                       const char *reply) noexcept;
void _zinqcm_HandleNak(_zinqcmSendSubject ss, const char *name, zinqMsg msg,
                       const char *reply) noexcept;
void _zinqcm_HandleAcc(_zinqcmSendSubject ss, const char *name, zinqMsg msg,
                       const char *reply) noexcept;
// The resend of a stored message to an inbox; *msgSize (when asked) its encoded size.
zinq_status _zinqcmSentMsg_SendActivePTP(_zinqcmSentMsg m, const char *inbox,
                                         zinq_u32 *msgSize) noexcept;
zinq_status _zinqcmSentMsg_SendPTP(zinqTransport transport, zinqMsg msg, const char *inbox,
                                   zinq_bool useDaemon) noexcept;
void _zinqcm_SendUnavailable(_zinqcmSendSubject ss, const char *reply, zinq_u64 missingLow,
                             zinq_u64 missingHi) noexcept;
void _zinqcm_SendAckRequest(_zinqcmSendSubject ss, _zinqcmPeer peer) noexcept;
// The review timer's callback; closure the certified transport.
void _zinqcm_CheckSendSubjectsCB(zinqEvent event, zinqMsg msg, void *closure) noexcept;

ZINQ_EXTERN_C_END
