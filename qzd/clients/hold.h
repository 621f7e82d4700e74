// Client initialisation hold and client suspension, for the daemon manager. While the hold is
// on (daemon-manager mode only), the first init of a client that asked for the ready check is
// parked with its message; a release lets the parked clients of one service port, or all of
// them, go on, or refuses them with a status; disconnects of ready-check clients wait for the
// end of the hold, retried every second. Suspension holds back what a client sends into the
// daemon: a connection stops being read, an in-daemon client's queue stops being served.
//
// Locks: the hold's state is guarded by gQzd.mutex, which is never taken with a client's
// mutex held (the calls below drop it where they need the daemon mutex).
#pragma once

#include "libqz/link/ipq.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct qzdClientRec;

ZINQ_EXTERN_C_BEGIN

// Whether a first init may go ahead now: always outside daemon-manager mode, for in-daemon
// clients, for clients without the ready check and for clients a release let through; 0 when
// the client has been parked (its message kept as pendingInit, a reference in the table).
// A client that goes ahead with the ready check counts as an initialisation in progress.
// Client mutex held on entry and on return (dropped inside).
int readyToInit(struct qzdClientRec *client, zinqMsg message) noexcept;
// The first init of the client has ended (finished, refused or dropped): when it was counted,
// one initialisation in progress fewer; at none the hold's condition is signalled. No client
// mutex held.
void releaseClientInitHold(struct qzdClientRec *client) noexcept;

// Waits until no initialisation is in progress, then holds new first inits (and defers
// disconnects). Not while the daemon shuts down.
void _qzd_DelayClientInit(void) noexcept;
// Lets the parked clients go, on the I/O thread: those that asked for `port` (network order),
// or all of them and the hold with it when `port` is 0. A `reason` other than 0 refuses them
// with that status instead.
void _qzd_ResumeDelayedClients(zinq_ipport16 port, zinq_i32 reason) noexcept;

// With the daemon manager on: waits while client initialisation is held, then counts one more
// initialisation under way. Daemon mutex held; released while it sleeps.
void _qzd_WaitOnQZDM(void) noexcept;
// Back to the hold of a daemon not yet started: held, nothing under way. The daemon's destroy.
void _qzdHold_Reset(void) noexcept;

// For _qzdClient_OnDisconnect: true when the end of a ready-check client waits for the hold's
// release (its queue no longer read; retried every second). No client mutex held.
zinq_bool _qzdHold_DeferDisconnect(_zinqIPQ queue, struct qzdClientRec *client) noexcept;

// Holds back, or lets go again, what the client sends into the daemon; returns once the
// client's reader (the I/O thread, or the in-daemon client's thread) has acted.
void _qzdClient_SuspendClient(struct qzdClientRec *client) noexcept;
void _qzdClient_ResumeClient(struct qzdClientRec *client) noexcept;

ZINQ_EXTERN_C_END
