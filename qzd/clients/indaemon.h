// In-daemon clients: the transports that code inside the daemon (routing, the cache, the web
// pages, the manager) makes for itself. Such a transport has no socket; its link is a client
// record of this daemon with a distribute queue served by a thread of its own:
//
//   library transport --send--> _qzdClient_DistributeQueue --queue--> distribute thread
//       ^                                                               | onClientDataEx
//       +---- _zinqNetwork_OnData <---- local distribution <------------+
//
// The two init messages are handled on the sending thread, so creation completes before it
// returns; later messages cross on the thread, in order, in batches limited by bytes. The
// client ends on the timer thread after the transport's link goes, or when the daemon ends it.
//
// Code inside the daemon uses the ordinary transport API on the transports made here.
//
// Locks: a queue's mutex is taken after the client's mutex or alone; the distribute thread
// holds no lock while it hands a batch to the daemon.
#pragma once

#include "libqz/base/dpa.h"
#include "zinq/ids.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct qzdClientRec;
struct __zinqTransport;
struct __zinqNetwork;
struct qzdDistributeQueueRec;

// Bytes handed to the daemon per call when a client's batch size is 0.
#define QZD_INDAEMON_DEFAULT_BATCH 57280u

ZINQ_EXTERN_C_BEGIN

// Makes the library's internal transports of this process in-daemon clients. Called by the
// daemon's open before start-up; the daemon's clients are accepted from then on.
void _qzd_AttachInDaemonClients(void) noexcept;

// A transport of the daemon's own on `service` and `network`: an in-daemon client, connected
// when this returns. The library's create statuses.
zinq_status _qzd_CreateInDaemonTransport(zinqTransport *transport, const char *service,
                                         const char *network) noexcept;

// The queue that the listeners of the daemon's own transports post to holds at most what a
// client's link may (-max-consumer-buffer, 64 MiB; with 0, what all clients' links may
// together): past it its oldest messages go, so that a dispatcher of the daemon's own that
// stalls cannot make the daemon hold without bound what the networks bring.
zinq_status _qzdInDaemon_BoundQueue(zinqQueue queue) noexcept;

// The client of an in-daemon transport, retained (_qzdClient_Release); NULL for any other.
struct qzdClientRec *_qzdClient_GetTransportClient(zinqTransport transport) noexcept;
// Bytes handed to the daemon per call (0: 57280). 0, or 2 for a transport without client.
zinq_status _qzdClient_SetBatchSize(zinqTransport transport, zinq_u32 bytes) noexcept;

// Holds an in-daemon client's messages back: returns once its thread is idle; what is sent
// meanwhile waits, in order, for the resume.
void _qzdInDaemon_Suspend(struct qzdClientRec *client) noexcept;
void _qzdInDaemon_Resume(struct qzdClientRec *client) noexcept;
// Returns once every message queued before the call has been handed to the daemon (or the
// client has ended).
void _qzdClient_WaitForLastMessage(struct qzdClientRec *client) noexcept;

// ---- for the client module (qzd/clients/session.cpp) ----

// Messages of the daemon to an in-daemon client: to its transport's listeners, or, for init
// replies and refusals ("mtype" "R"), to its session's reply slot. The array is emptied.
void _qzdInDaemon_Deliver(struct qzdClientRec *client, _zinqDpa messages) noexcept;
// The end of an in-daemon client: its thread stops, its queue goes, its session forgets it,
// and the transport and the session's reference on the client are released. Once.
void _qzdInDaemon_End(struct qzdClientRec *client) noexcept;
// With the client's record: its queue and what is still in it.
void _qzdInDaemon_FreeQueue(struct qzdDistributeQueueRec *queue) noexcept;

ZINQ_EXTERN_C_END
