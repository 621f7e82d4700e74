/* Certified messaging (libzinqcm): a certified transport wraps an ordinary transport under a
   certified name. Every message sent through it is numbered per send subject and kept until
   each listener registered for that subject has confirmed it or its time limit has passed;
   certified transports find each other by announcing their names on "_QZCM.ACTIVE.<name>".

   libzinqcm.so takes the core's operations from libzinq.so in the process (load or link
   libzinq first) and refuses a core older than 6.7 (ZINQ_VERSION_MISMATCH).

   Names: a certified name is a subject without wildcards, shorter than 224 characters, that
   does not begin with "_QZ", "_INBOX", "_DIRECT" or "_LOCAL". In practice it must also leave
   "_QZCM.NOT_ACTIVE.<name>" within the 200 wire bytes of a send subject: a name of n
   characters in t tokens does when n + t <= 177 (a name of two tokens up to 175 characters;
   a token has at most 127). A longer name is accepted, but it takes no part in announcements
   (it neither announces nor hears its own name announced, and sends no goodbye), and creation
   logs that once.

   Control messages between certified transports carry no credentials: whoever can publish on
   the service can announce any name. Guard "_QZCM.>" with the secure daemon's subject rights
   where that matters. */
#ifndef ZINQ_CM_H
#define ZINQ_CM_H

#include "zinq/ids.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

/* A certified transport (object type 100) and a certified listener (type 101). */
typedef zinqId zinqcmTransport;
typedef zinqId zinqcmEvent;

/* Runs once a destroy with completion has finished with the transport. */
typedef void (*zinqcmTransportOnComplete)(zinqcmTransport cmTransport, void *closure);

/* "8.4.5" */
ZINQ_API const char *zinqcm_Version(void) ZINQ_NOEXCEPT;

/* Creates a certified transport over `transport`. `cmName` NULL: the name is a fresh inbox of
   the transport (then `requestOld` and `ledgerName` must be 0 / NULL, else 5). `requestOld` 1
   asks publishers for messages sent before this transport registered (any other value: no).
   `ledgerName` and `relayAgent` may be NULL. 3 for a name outside the rules above, 2 when
   `transport` is no transport, 22 for a core older than 6.7. */
ZINQ_API zinq_status zinqcmTransport_Create(zinqcmTransport *cmTransport, zinqTransport transport,
                                            const char *cmName, zinq_bool requestOld,
                                            const char *ledgerName, zinq_bool syncLedger,
                                            const char *relayAgent) ZINQ_NOEXCEPT;
/* Messages still waiting for confirmations are given up (DELIVERY.FAILED for each when the
   transport keeps no ledger). 3 for a handle that names no certified transport. */
ZINQ_API zinq_status zinqcmTransport_Destroy(zinqcmTransport cmTransport) ZINQ_NOEXCEPT;
/* As Destroy; `completion` (required, else 3) runs when the transport is done with. */
ZINQ_API zinq_status zinqcmTransport_DestroyEx(zinqcmTransport cmTransport,
                                               zinqcmTransportOnComplete completion,
                                               void *closure) ZINQ_NOEXCEPT;

/* Accessors: 3 for a NULL out pointer, 2 for a handle that names no certified transport.
   Texts belong to the transport. */
ZINQ_API zinq_status zinqcmTransport_GetTransport(zinqcmTransport cmTransport,
                                                  zinqTransport *transport) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqcmTransport_GetName(zinqcmTransport cmTransport,
                                             const char **name) ZINQ_NOEXCEPT;
/* 5 when no relay agent is configured. */
ZINQ_API zinq_status zinqcmTransport_GetRelayAgent(zinqcmTransport cmTransport,
                                                   const char **relayAgent) ZINQ_NOEXCEPT;
/* 5 while no ledger is open (also after the ordinary transport was destroyed). */
ZINQ_API zinq_status zinqcmTransport_GetLedgerName(zinqcmTransport cmTransport,
                                                   const char **ledgerName) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqcmTransport_GetSyncLedger(zinqcmTransport cmTransport,
                                                   zinq_bool *syncLedger) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqcmTransport_GetRequestOld(zinqcmTransport cmTransport,
                                                   zinq_bool *requestOld) ZINQ_NOEXCEPT;
/* Forces the ledger to disk; 3 while none is open. */
ZINQ_API zinq_status zinqcmTransport_SyncLedger(zinqcmTransport cmTransport) ZINQ_NOEXCEPT;

/* Sends a certified message. Afterwards `message` carries in its envelope "cmtyp" "DAT",
   "cmnam", "cmret", "seql" (its sequence number on its subject, from 1), "cmttl" and "crt".
   42 no message; 2 unknown transport, a distributed queue member, or a send the ordinary
   transport refused as such (the message stays stored); 20 invalid or wildcard subject, or
   refused as a subject when sent (the message is given up); 19 when it cannot be stored. */
ZINQ_API zinq_status zinqcmTransport_Send(zinqcmTransport cmTransport,
                                          zinqMsg message) ZINQ_NOEXCEPT;

/* Keeps messages sent on `subject` from now on for the certified name `cmName` until it
   confirms them, before it has registered. 3 for a name outside the rules, 20 for an invalid
   or wildcard subject, 27 when the name is refused. */
ZINQ_API zinq_status zinqcmTransport_AddListener(zinqcmTransport cmTransport, const char *cmName,
                                                 const char *subject) ZINQ_NOEXCEPT;

/* Forgets the send state of a subject: its sequence numbers, stored messages and listeners.
   20 invalid or wildcard subject, 2 unknown transport, 35 nothing was sent on the subject. */
ZINQ_API zinq_status zinqcmTransport_RemoveSendState(zinqcmTransport cmTransport,
                                                     const char *subject) ZINQ_NOEXCEPT;

/* The time limit of messages sent without one of their own, in whole seconds (the fraction is
   dropped; at most 4294967295; 0: none, the default). 3 for a negative value. */
ZINQ_API zinq_status zinqcmTransport_SetDefaultCMTimeLimit(zinqcmTransport cmTransport,
                                                           zinq_f64 timeLimit) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqcmTransport_GetDefaultCMTimeLimit(zinqcmTransport cmTransport,
                                                           zinq_f64 *timeLimit) ZINQ_NOEXCEPT;
/* Gives up the stored messages of `subject` up to `sequenceNumber` as if their time limit had
   passed. 3 for sequence number 0 or no subject; 2 unknown transport, a distributed queue
   member or a transport that never sent; 20 a subject it never sent on. */
ZINQ_API zinq_status zinqcmTransport_ExpireMessages(zinqcmTransport cmTransport,
                                                    const char *subject,
                                                    zinq_u64 sequenceNumber) ZINQ_NOEXCEPT;

/* Certified fields of a received message. 42 no message, 3 no out pointer, 35 the message is
   not certified. */
ZINQ_API zinq_status zinqMsg_GetCMSender(zinqMsg message, const char **name) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqMsg_GetCMSequence(zinqMsg message, zinq_u64 *sequence) ZINQ_NOEXCEPT;
/* The message's own time limit when it has one, else the one it was sent with. */
ZINQ_API zinq_status zinqMsg_GetCMTimeLimit(zinqMsg message, zinq_f64 *timeLimit) ZINQ_NOEXCEPT;
/* Gives the message a time limit of its own, in whole seconds (at most 4294967295; 0: none,
   whatever the transport's default). 42 no message, 3 a negative limit. */
ZINQ_API zinq_status zinqMsg_SetCMTimeLimit(zinqMsg message, zinq_f64 timeLimit) ZINQ_NOEXCEPT;

ZINQ_EXTERN_C_END

#endif /* ZINQ_CM_H */
