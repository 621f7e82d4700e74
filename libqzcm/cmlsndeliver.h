// Certified delivery on the listener side: a data message that reached a listener record is
// delivered in sequence order, held until a gap before it is filled, dropped as a duplicate or
// delivered without certification; gaps are asked for again (NAK), retransmissions accepted
// (ACC), delivered messages confirmed (ACK, batched per publisher record at 0.25 s).
//
// Locks: processDataMessage is entered with the certified transport's lock held once and
// returns with it released; the application's callback runs without it, with the listener
// record, the publisher record and the transport retained.
#pragma once

#include "libqzcm/cmlsnpub.h"

// Bytes of a hold area above which it keeps only its lower sequence numbers.
constexpr zinq_u32 ZINQCM_HOLD_LIMIT = 4194304;
// Seconds between acknowledgements of one publisher record, and the idle ticks after which the
// acknowledgement timer ends.
constexpr zinq_f64 ZINQCM_ACK_INTERVAL = 0.25;
constexpr zinq_u16 ZINQCM_ACK_IDLE_TICKS = 6;
// Seconds after which a retransmission request that brought nothing in is sent again: the first
// wait, doubled after each request sent again up to the longest. A lost request, or a lost
// resend, costs seconds instead of the publisher's reviews.
constexpr zinq_f64 ZINQCM_NAK_FIRST_WAIT = 1.0;
constexpr zinq_f64 ZINQCM_NAK_LONGEST_WAIT = 16.0;

ZINQ_EXTERN_C_BEGIN

// Listener callback of a record's subject listener and of its private inbox.
void _zinqcm_CertifiedDelivery(zinqEvent event, zinqMsg msg, void *closure) noexcept;
// The decision for one data message; transport locked once on entry, unlocked on return.
void processDataMessage(_zinqcmPub pub0, _zinqcmSub sub, zinqMsg msg) noexcept;
void dispatchFromGreenRoom(zinqEvent event, zinqMsg msg, void *closure) noexcept;
void _zinqcmGreenRoom_StartFlush(_zinqcmPub pub) noexcept;
void stopGreenRoomDispatch(_zinqcmPub pub) noexcept;
zinq_status _zinqcmGreenRoomEntry_Create(_zinqcmPub pub, zinq_u64 seqno, zinqMsg msg) noexcept;
void _zinqcmGreenRoomEntry_Destroy(_zinqcmPub pub, GreenRoomEntryRec *entry) noexcept;
// Drops every held message of a publisher record.
void _zinqcmGreenRoom_Clear(_zinqcmPub pub) noexcept;
// The held messages in sequence order: a new array the caller destroys, NULL when none.
_zinqDpa _zinqcmGreenRoom_CollectMessages(_zinqcmPub pub) noexcept;
void _zinqcmPub_SchedulerUnblocked(zinqEvent event, zinqMsg msg, void *closure) noexcept;

void _zinqcmSub_ResyncWithPublisher(_zinqcmSub sub, _zinqcmPub pub, zinq_u64 seqH,
                                    const char *reply) noexcept;
void _zinqcmSub_NakPublisher(_zinqcmSub sub, _zinqcmPub pub, zinq_u64 seqL, zinq_u64 seqH,
                             const char *reply) noexcept;
void _zinqcmSub_AcceptPublisher(_zinqcmSub sub, _zinqcmPub pub, zinqMsg msg) noexcept;

void _zinqcmPub_Ack(_zinqcmPub pub, zinq_u64 seqno, zinq_u32 pubCreation) noexcept;
void _zinqcmPub_SendAck(_zinqcmPub pub, zinq_bool immediate) noexcept;
void _zinqcmPub_DoSendAck(zinqEvent event, zinqMsg msg, void *closure) noexcept;
void _zinqcmPub_DiscardUselessAcks(_zinqcmPub pub, zinq_u64 lastToDiscard) noexcept;

void _zinqcm_ReliableDelivery(zinqEvent event, zinqMsg msg, void *closure) noexcept;

// The task number the next data message gets ("dqsn"); one counter per process.
zinq_u32 _zinqcm_NextTaskNumber(void) noexcept;

ZINQ_EXTERN_C_END
