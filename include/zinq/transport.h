/* Transports: what an application sends on and what its listeners receive on. The
   intra-process transport ZINQ_ID_PROCESS_TRANSPORT delivers only inside the process; a
   transport made with zinqTransport_Create is connected to a daemon, which carries its
   messages to the other applications of the network. Inboxes are a transport's private
   subjects; requests wait for a reply on one. Advisories are messages on "_QZ." subjects. */
#ifndef ZINQ_TRANSPORT_H
#define ZINQ_TRANSPORT_H

#include "zinq/ids.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

/* Batch modes of zinqTransport_SetBatchMode. */
typedef zinq_u32 zinqTransportBatchMode;
#define ZINQ_TRANSPORT_DEFAULT_BATCH 0u
#define ZINQ_TRANSPORT_TIMER_BATCH 1u

/* Connects to the daemon named by `daemon` (NULL: "7500"): "[host:]port" tries the local
   socket, then TCP, and starts a local daemon when none answers and no host is named;
   "tcp:[host:]port" and "ssl:[host:]port" use TCP only, "ipc:port" the local socket only.
   `service` is the daemon's UDP service; "service:port" also opens a point-to-point engine
   for inbox replies ("service:" on a port the system picks). 21 when no daemon answered. */
ZINQ_API zinq_status zinqTransport_Create(zinqTransport *transport, const char *service,
                                          const char *network,
                                          const char *daemon) ZINQ_NOEXCEPT;
/* Transport 10 cannot be destroyed while the library is open (27). */
ZINQ_API zinq_status zinqTransport_Destroy(zinqTransport transport) ZINQ_NOEXCEPT;

/* The parameters the transport was created with; the texts belong to the transport. */
ZINQ_API zinq_status zinqTransport_GetService(zinqTransport transport,
                                              const char **service) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqTransport_GetNetwork(zinqTransport transport,
                                              const char **network) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqTransport_GetDaemon(zinqTransport transport,
                                             const char **daemon) ZINQ_NOEXCEPT;

/* Settings of a daemon-connected transport (27 for other kinds). A setting that the daemon's
   version does not know is kept or ignored as documented and succeeds. */
ZINQ_API zinq_status zinqTransport_SetDescription(zinqTransport transport,
                                                  const char *description) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqTransport_GetDescription(zinqTransport transport,
                                                  const char **description) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqTransport_SetHttpSpec(zinqTransport transport,
                                               const char *spec) ZINQ_NOEXCEPT;
/* Whether the daemon returns this transport's own messages to it (daemons of 8.0.2 on). */
ZINQ_API zinq_status zinqTransport_SetEcho(zinqTransport transport,
                                           zinq_bool echo) ZINQ_NOEXCEPT;
/* Seconds of retransmission the daemon keeps for this client (daemons of 8.2 on); above 0. */
ZINQ_API zinq_status zinqTransport_RequestReliability(zinqTransport transport,
                                                      zinq_f64 seconds) ZINQ_NOEXCEPT;
/* The backlog in bytes above which senders wait, when blocking on backlog is on. */
ZINQ_API zinq_status zinqTransport_SetSendingWaitLimit(zinqTransport transport,
                                                       zinq_u32 bytes) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqTransport_GetSendingWaitLimit(zinqTransport transport,
                                                       zinq_u32 *bytes) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqTransport_SetBlockingOnExcessiveBacklog(zinqTransport transport,
                                                                 zinq_bool block) ZINQ_NOEXCEPT;
/* Timer batching collects small writes for up to 25 ms; it cannot be switched off again. */
ZINQ_API zinq_status zinqTransport_SetBatchMode(zinqTransport transport,
                                                zinqTransportBatchMode mode) ZINQ_NOEXCEPT;
/* An explicit batch: sends between Batch and FlushBatch go out together. */
ZINQ_API zinq_status zinqTransport_Batch(zinqTransport transport) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqTransport_FlushBatch(zinqTransport transport) ZINQ_NOEXCEPT;
/* Always ZINQ_IPM_ONLY. */
ZINQ_API zinq_status zinqTransport_SetBatchSize(zinqTransport transport,
                                                zinq_u32 bytes) ZINQ_NOEXCEPT;
/* Each arriving message goes to the first matching listener only. */
ZINQ_API zinq_status zinqTransport_DisableMultipleMatch(zinqTransport transport) ZINQ_NOEXCEPT;
/* Unmatched warning and error advisories are no longer logged. */
ZINQ_API zinq_status zinqTransport_DisableErrorReports(zinqTransport transport) ZINQ_NOEXCEPT;
/* Whether some listener of the transport matches the subject. */
ZINQ_API zinq_bool zinqTransport_HasInterest(zinqTransport transport,
                                             const char *subject) ZINQ_NOEXCEPT;

/* The message stays the caller's; the send hooks run first and may refuse it. Subjects whose
   first token is "_QZ" are refused (20). */
ZINQ_API zinq_status zinqTransport_Send(zinqTransport transport, zinqMsg message) ZINQ_NOEXCEPT;
/* Several messages in one batch; the first error stops it. */
ZINQ_API zinq_status zinqTransport_Sendv(zinqTransport transport, zinqMsg *messages,
                                         zinq_u32 count) ZINQ_NOEXCEPT;
/* Delivers to the transport's own listeners only. The message is consumed. */
ZINQ_API zinq_status zinqTransport_Distribute(zinqTransport transport,
                                              zinqMsg message) ZINQ_NOEXCEPT;

/* The transport's next inbox subject into buffer; 70 when it does not fit with its NUL. */
ZINQ_API zinq_status zinqTransport_CreateInbox(zinqTransport transport, char *buffer,
                                               zinq_u32 limit) ZINQ_NOEXCEPT;
/* Sends the request with a fresh inbox as its reply subject and waits for the reply, which
   then belongs to the caller; 50 when none came within each wait of `timeout` seconds. */
ZINQ_API zinq_status zinqTransport_SendRequest(zinqTransport transport, zinqMsg request,
                                               zinqMsg *reply,
                                               zinq_f64 timeout) ZINQ_NOEXCEPT;
/* Sends the reply to the request's reply subject. */
ZINQ_API zinq_status zinqTransport_SendReply(zinqTransport transport, zinqMsg reply,
                                             zinqMsg request) ZINQ_NOEXCEPT;

/* An advisory on "_QZ.<class>.<source>.<name>" to the transport's own listeners in this
   process; never sent to a daemon. The description may be NULL. */
ZINQ_API zinq_status zinqTransport_SendAdvisory(zinqTransport transport, const char *adv_class,
                                                const char *source, const char *name,
                                                const char *description) ZINQ_NOEXCEPT;

/* Virtual circuits: a transport that joins two applications over a parent transport. The
   accepting side hands out its connect subject (text owned by the circuit); the connecting
   side names it. Each side sees "_QZ.INFO.SYSTEM.VC.CONNECTED" on the circuit once joined and
   "_QZ.<INFO|ERROR>.SYSTEM.VC.DISCONNECTED" when it ends (ERROR with "data loss", "invalid
   message" or "remote timeout"). The parent lookup's status (35, 31) or 2 for a circuit as
   parent. Sends before the circuit is connected, or after it ended, answer 24. */
ZINQ_API zinq_status zinqTransport_CreateAcceptVc(zinqTransport *circuit,
                                                  const char **connectSubject,
                                                  zinqTransport parent) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqTransport_CreateConnectVc(zinqTransport *circuit,
                                                   const char *connectSubject,
                                                   zinqTransport parent) ZINQ_NOEXCEPT;
/* 0 connected, 24 disconnected, 2 no circuit or being destroyed, 50 still pending after
   `timeout` seconds (negative: no limit). */
ZINQ_API zinq_status zinqTransport_WaitForVcConnection(zinqTransport circuit,
                                                       zinq_f64 timeout) ZINQ_NOEXCEPT;

ZINQ_EXTERN_C_END

#endif /* ZINQ_TRANSPORT_H */
