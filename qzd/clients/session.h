// Client sessions: a finished link becomes a client, which the two init messages join to its
// service, the settings messages configure, and which ends with its link, a refusal, its
// service's shutdown or the daemon's. The record itself is qzd/distribution/client.h.
//
// Lock order (never taken the other way round): gQzd.mutex -> a service's lock -> a network's
// lock -> a client's mutex -> the client's link queue. The client-table mutex
// (gQzdClients.mutex) is taken with no client mutex held.
#pragma once

#include "libqz/link/ipq.h"
#include "qzd/distribution/client.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct qzdServiceRec;

ZINQ_EXTERN_C_BEGIN

// Points the client records' hooks (qzd/distribution/client.h) at the sessions. Start-up, first.
void _qzdSessions_Attach(void) noexcept;

// Ends every connection still open (shutdown, after the listeners are closed).
void _qzdClient_DisconnectAll(void) noexcept;
// After the host-lookup dispatcher has ended: the first inits still waiting for it are
// dropped (their clients stay until they disconnect or shutdown ends them).
void _qzdClient_EndLookups(void) noexcept;

// A finished link handshake: the queue becomes a client reading on the I/O queue. On failure
// the queue is destroyed.
void _qzdClient_Connect(_zinqIPQ queue) noexcept;

// Associates a client that has finished its first init with its service (found or made):
// client table, the client's service fields, sender of the send network, listen addresses.
zinq_status _qzdService_AddClient(struct qzdClientRec *client) noexcept;
// Takes the client out of the service's table and releases it; 1 when it was the last client.
// Service lock held.
int _qzdService_RemoveClient(qzdServiceRec *service, struct qzdClientRec *client,
                             zinq_bool sendStop) noexcept;

// Enters the client in the service's client table (once) and retains it; the service's first
// client starts the service's presence. Service lock held.
zinq_status _qzdClient_AssociateService(qzdClientRec *client, struct qzdServiceRec *service,
                                        zinq_bool announce) noexcept;

// The client leaves its service (the daemon manager moves it to another): not a sender on its
// port any more, its subscriptions there closed, its departure told, out of the service's
// table; a service without clients shuts down. The client keeps its reference on `service`.
// No lock held.
void _qzdClient_LeaveService(qzdClientRec *client, struct qzdServiceRec *service) noexcept;
// A move between services holds off the client's ending until it is over, so the ending
// closes the client on the service it has then. Begin is false when it has ended already;
// End finishes an ending that came meanwhile. Client mutex not held.
zinq_bool _qzdClient_BeginMove(qzdClientRec *client) noexcept;
void _qzdClient_EndMove(qzdClientRec *client) noexcept;

// What a first init message tells of the client ("rc", "vmaj", "vmin", "vupd", "pid", "echo",
// "hide", "rli", "descr", "http", "network", "service"), into its record: a field missing or of
// another type leaves the default. ZINQ_NO_MEMORY when a text cannot be copied. Client mutex
// held.
zinq_status _qzdClient_ReadInit(qzdClientRec *client, zinqMsg message) noexcept;
// An "I" message. 0 when the client was refused and has been disconnected, else 1. Client
// mutex held (it is dropped and taken again inside).
int initClient(qzdClientRec *client, zinqMsg message) noexcept;
// An "S" message. Sets *reliabilityChanged when the client's reliability changed. Client
// mutex held.
void configureClient(qzdClientRec *client, zinqMsg message, zinq_bool *reliabilityChanged) noexcept;

// Refuses a first init with the status and ends the client. Client mutex held (dropped and
// taken again inside).
void _qzdClient_RefuseInit(qzdClientRec *client, zinq_status status) noexcept;

// Ends a client: from its queue's peer-gone callback (queue given), a refusal or internally.
void _qzdClient_OnDisconnect(_zinqIPQ queue, qzdClientRec *client) noexcept;

ZINQ_EXTERN_C_END
