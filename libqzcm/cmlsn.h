// The listener side of certified messaging as the rest of the library reaches it: the handler
// of control messages addressed to listeners, the reliable path of plain messages from
// certified senders, and the listener side's notices about peers.
#pragma once

#include "libqzcm/cmpeer.h"

ZINQ_EXTERN_C_BEGIN

// Control messages of types from 9 up that arrived at the control inbox; transport locked.
void _zinqcm_CLCommCB(_zinqcmTransport cm, const char *reply, _zinqcmMsgType pmType,
                      zinqMsg msg) noexcept;
// A message without "cmtyp" at the control inbox: re-published inside the process on
// "_QZCM.RELIABLE.<cmssub>" for the certified listeners of that subject; dropped when it has no
// "cmssub" or the subject does not fit.
void _zinqcm_DispatchReliable(_zinqcmTransport cm, zinqMsg msg) noexcept;
// A publisher peer moved or announced itself; transport locked.
void _zinqcm_CLHandlePeerMoved(_zinqcmPeer peer) noexcept;
void _zinqcm_CLHandlePeerAnnounce(_zinqcmPeer peer, zinq_u32 flags) noexcept;
// The messages held back for a publisher record, in sequence order: a new array the caller
// destroys, or NULL when none is held.
_zinqDpa _zinqcmGreenRoom_CollectMessages(struct __zinqcmPub *pub) noexcept;

ZINQ_EXTERN_C_END
