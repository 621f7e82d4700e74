// The relay agent client: a certified transport created with a relay agent's name hands its
// certified traffic to that agent, a program outside this library that answers for it while it
// is away. Here: connecting (CON on "_QZCM.QZCMRA.STATE", completed by the agent's confirmation
// of it), disconnecting (DCN), the keep-alive announce to the agent every 90 seconds, the
// agent-gone timer of 300 seconds, and what the agent's announcements, goodbye and moves do.
// The listener side (cmlsnpub.h) and the sender side (cmsendreg.h) add their own reactions.
//
// The agent is known only by its name and by what arrives from its address: its confirmation
// of the CON completes a connection. Everything here expects the certified transport's lock
// held, except the timer callbacks, which take it.
#pragma once

#include "libqzcm/cmpeer.h"

// The agent-gone and keep-alive intervals, in seconds of the timers' clock.
constexpr zinq_f64 ZINQCM_RA_GONE_INTERVAL = 300.0;
constexpr zinq_f64 ZINQCM_RA_ANNOUNCE_INTERVAL = 90.0;

// What announce handling does with an announce of a peer on a transport with a relay agent.
typedef enum {
    ZINQCM_RA_ANNOUNCE_CONTINUE = 0, // handle it as any direct announce
    ZINQCM_RA_ANNOUNCE_FORCE = 1,    // handle it, and give the notices even without a move
    ZINQCM_RA_ANNOUNCE_STOP = 2,     // done with it
} _zinqcmRaAnnounce;

ZINQ_EXTERN_C_BEGIN

// Creation: the agent's peer by name (one more reference in `ra`), the state subject, flag 2.
zinq_status _zinqcm_RaAttach(_zinqcmTransport cm, const char *relayAgent) noexcept;
// Creation: every peer but the agent is reached through the agent until it announces again.
void _zinqcm_RaMarkPeersGone(_zinqcmTransport cm) noexcept;
// The public calls on a resolved record. ZINQ_INVALID_ARG without a relay agent.
zinq_status _zinqcm_RaConnect(_zinqcmTransport cm) noexcept;
zinq_status _zinqcm_RaDisconnect(_zinqcmTransport cm) noexcept;
// The agent confirmed the CON: the connection is complete.
void _zinqcm_HandleRaConnect(_zinqcmTransport cm) noexcept;
// The agent said goodbye or answers from another address while connected: RELAY.DISCONNECTED,
// then a disconnect and a new connection.
void _zinqcm_RaReconnect(_zinqcmTransport cm) noexcept;
// Announce handling's decision for an announce of `peer` heard on `sendSubject` with `reply`.
_zinqcmRaAnnounce _zinqcm_RaHandleAnnounce(_zinqcmTransport cm, _zinqcmPeer peer,
                                           const char *sendSubject, const char *reply) noexcept;
// Timer callbacks in the private queue; closure the certified transport.
void _zinqcm_RaGone(zinqEvent event, zinqMsg msg, void *closure) noexcept;
void _zinqcm_SendAnnounceToRa(zinqEvent event, zinqMsg msg, void *closure) noexcept;

ZINQ_EXTERN_C_END
