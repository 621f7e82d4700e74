// Peers: the other certified transports a certified transport deals with by name, how they
// are found (announcements on "_QZCM.ACTIVE.<name>", searches on "_QZCM.SEARCH.<name>"), how
// their going is noticed (goodbyes on "_QZCM.NOT_ACTIVE.<name>", inbox monitors), and the
// detection of a second transport with one's own name.
//
// Peers have no lock of their own: every function here expects the certified transport's lock
// held, except the listener and monitor callbacks, which take it.
#pragma once

#include "libqzcm/cmproto.h"
#include "zinq/inboxmon.h"

typedef struct __zinqcmPeer {
    _zinqcmTransport cm;     // owner
    zinq_i32 references;     // the peer hash holds one; send listeners and the relay slot more
    char *name;              // owned; the key in the peer hash
    char *inbox;             // the peer's control inbox; NULL while unreachable; owned
    char *old_inbox;         // the inbox before the peer was marked gone; owned
    zinqInboxMonitor IBMonitor; // watches the owner of `inbox`; NULL when none
    zinqEvent announceId, goodbyeId;
    bool contactEstablished;      // an address came from the peer itself
    bool isAllowedToRegister;
    bool willAllowRegistration;
    bool sendInvitationOnConnect;
    zinq_u8 maxNotResponding;
    bool hasLedger;
    zinq_u32 creation, incarnation; // as last announced
    zinq_u64 ledgerId;              // 0 when none
} __zinqcmPeer, *_zinqcmPeer;

ZINQ_EXTERN_C_BEGIN

zinq_status _zinqcmPeer_Create(_zinqcmTransport cm, const char *name, const char *inbox,
                               _zinqcmPeer *out) noexcept;
void _zinqcmPeer_Retain(_zinqcmPeer peer) noexcept;
void _zinqcmPeer_Release(_zinqcmPeer peer) noexcept;
_zinqcmPeer _zinqcmPeer_FindByName(_zinqcmTransport cm, const char *name) noexcept;
// Finds or makes the peer of a name and brings its address up to date; *moved tells whether
// it moved to another address.
zinq_status _zinqcmPeer_UpdateByName(_zinqcmTransport cm, const char *name, const char *address,
                                     zinq_bool *moved, _zinqcmPeer *out) noexcept;
zinq_bool _zinqcmPeer_UpdateInstance(_zinqcmPeer peer, zinq_u32 creation,
                                     zinq_u32 incarnation) noexcept;
void _zinqcmPeer_Gone(_zinqcmPeer peer) noexcept;
void _zinqcmPeer_Destroy(_zinqcmPeer peer) noexcept;
// Removes and destroys every peer and the peer hash.
void _zinqcmPeer_DestroyAll(_zinqcmTransport cm) noexcept;

// Sends ANN or SAM on "_QZCM.ACTIVE.<own name>" with the control inbox as reply subject. A
// send failure is ignored; ZINQ_NO_MEMORY or the build status when no message is made.
zinq_status _zinqcm_Announce(_zinqcmTransport cm, _zinqcmMsgType type) noexcept;
// Announce handling of a message in its data view; lock taken here.
void _zinqcm_HandleAnnounce(_zinqcmTransport cm, zinqMsg msg) noexcept;
void _zinqcm_HandleMoved(_zinqcmPeer peer) noexcept;

// Listener callbacks in the private queue; closure the certified transport.
void _zinqcm_AnnounceCB(zinqEvent event, zinqMsg msg, void *closure) noexcept;
void _zinqcm_AnnounceRequestCB(zinqEvent event, zinqMsg msg, void *closure) noexcept;
void _zinqcmPeer_AnnounceCB(zinqEvent event, zinqMsg msg, void *closure) noexcept;
void _zinqcmPeer_GoodbyeCB(zinqEvent event, zinqMsg msg, void *closure) noexcept;

ZINQ_EXTERN_C_END

namespace zinqcm {

// Whether a peer nobody but the peer hash refers to any more may go: it records no refusal and
// no pending invitation.
inline bool peerIsIdle(_zinqcmPeer peer)
{
    return peer->references == 1 && peer->isAllowedToRegister && peer->willAllowRegistration &&
           !peer->sendInvitationOnConnect;
}

} // namespace zinqcm
