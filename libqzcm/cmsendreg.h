// The sender side's handling of its listeners: the entry point for control messages of types
// below 9 (registration requests, disconnects, and through cmsendack.h acknowledgements,
// retransmission requests and their pacing), the removal procedure that ends a registration,
// the listener administration calls, invitations, cancellations and data-pending notices, and
// the reactions to peers that announce themselves.
//
// Everything here expects the certified transport's lock held (the public calls take it).
#pragma once

#include "libqzcm/cmsend.h"

// The removal procedure's arguments.
typedef struct {
    _zinqcmPeer peer;     // not read by the procedure
    char name[256];       // the listener's certified name
    bool clearRegistered; // destroy the send listener at the end
    bool advise;          // raise REGISTRATION.CLOSED
    bool cancel;          // send CAN
    zinqMsg advMsg;       // not read by the procedure
} removeListenerArg;

ZINQ_EXTERN_C_BEGIN

// The sender side's control messages (types below 9); transport locked.
void _zinqcm_CPCommCB(_zinqcmTransport cm, const char *reply, _zinqcmMsgType pmType,
                      zinqMsg msg) noexcept;
void _zinqcm_RemoveListener(removeListenerArg *arg, _zinqcmSendSubject ss) noexcept;
// Removal with the given flags for a name; false when the name does not fit the argument block.
bool _zinqcm_RemoveListenerByName(_zinqcmSendSubject ss, const char *name, bool clearRegistered,
                                  bool advise, bool cancel) noexcept;
void _zinqcm_CPHandlePeerMoved(_zinqcmPeer peer) noexcept;
void _zinqcm_CPHandlePeerAnnounce(_zinqcmPeer peer, zinq_u32 flags, zinq_bool changed) noexcept;
void _zinqcm_CPHandleRaConnect(_zinqcmTransport cm) noexcept;
void _zinqcmPeer_SendAreYouThere(_zinqcmPeer peer) noexcept;
void _zinqcm_SendDataPending(_zinqcmTransport cm, _zinqcmPeer peer, const char *reply) noexcept;
zinq_status _zinqcm_SendRegCancel(_zinqcmTransport cm, const char *destination,
                                  const char *cpName, const char *cpReply,
                                  const zinq_u8 *subject, zinq_bool allowedToReregister) noexcept;
zinq_status _zinqcmPeer_SendInvitation(_zinqcmPeer peer) noexcept;
// RUN and SUN about a send subject (wire form) to a reply subject.
void _zinqcm_SendRegUnknown(_zinqcmTransport cm, const char *reply, const zinq_u8 *subject) noexcept;
void _zinqcm_SendSubjectUnknown(_zinqcmTransport cm, const char *reply,
                                const zinq_u8 *subject) noexcept;

ZINQ_EXTERN_C_END
