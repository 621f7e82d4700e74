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
   the service can announce any name, and a control message naming a listener acts for it (an
   acknowledgement from anyone naming a listener confirms messages for it). Guard "_QZCM.>"
   and "_INBOX.>" with the secure daemon's subject rights where that matters. */
#ifndef ZINQ_CM_H
#define ZINQ_CM_H

#include "zinq/events.h"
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

/* Connects to the relay agent named at creation (creation connects by itself): raises the
   incarnation (rewriting the ledger's header), looks for the agent and sends it CON; the
   connection is complete when the agent confirms it (RELAY.CONNECTED). 2 for a handle that
   names no certified transport, 3 without a relay agent, 0 at once when already connected,
   74 when the ledger's header cannot be rewritten (the incarnation stays), 19 when no message
   can be made. */
ZINQ_API zinq_status zinqcmTransport_ConnectToRelayAgent(zinqcmTransport cmTransport) ZINQ_NOEXCEPT;
/* Hands the certified traffic back to the relay agent (DCN, also when not connected); the
   agent's confirmation raises RELAY.DISCONNECTED. The agent's announcements no longer connect
   until zinqcmTransport_ConnectToRelayAgent. 2 for an invalid handle, 3 without a relay agent,
   else 0. */
ZINQ_API zinq_status zinqcmTransport_DisconnectFromRelayAgent(zinqcmTransport cmTransport) ZINQ_NOEXCEPT;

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

/* The review of the sender side: called once per send subject that `subject` (wildcards
   allowed) matches, with a summary message: "subject" (string), "total_msgs" (U32, messages
   stored), "total_size" (U64, their bytes), "seqno_last_sent" (U64), and per registered listener
   a "listener" message {"name" string, "last_confirmed" U64}. The subject and the message
   belong to the library for the call only; the transport is not locked during the call. A
   non-NULL result stops the review. Works with and without a ledger. 3 no subject or callback;
   2 unknown transport (also when the callback destroyed it); 27 a distributed queue member;
   20 a subject that does not parse; 0 also when nothing matches (no call). */
typedef void *(*zinqcmReviewCallback)(zinqcmTransport cmTransport, const char *subject,
                                      zinqMsg summary, void *closure);
ZINQ_API zinq_status zinqcmTransport_ReviewLedger(zinqcmTransport cmTransport,
                                                  zinqcmReviewCallback callback,
                                                  const char *subject,
                                                  void *closure) ZINQ_NOEXCEPT;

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

/* Stops keeping messages of `subject` for `cmName`: its stored messages no longer wait for it,
   REGISTRATION.CLOSED is raised and the listener is told with a cancellation (CAN). 3 for a
   name outside the rules or one never registered for the subject, 20 for an invalid or
   wildcard subject, 27 when the name is refused. */
ZINQ_API zinq_status zinqcmTransport_RemoveListener(zinqcmTransport cmTransport,
                                                    const char *cmName,
                                                    const char *subject) ZINQ_NOEXCEPT;
/* Refuses every registration of `cmName` (each is answered with a cancellation) and ends its
   current ones on every subject, until zinqcmTransport_AllowListener. 3 for a name outside the
   rules. */
ZINQ_API zinq_status zinqcmTransport_DisallowListener(zinqcmTransport cmTransport,
                                                      const char *cmName) ZINQ_NOEXCEPT;
/* Lifts a refusal and invites the listener to register again. */
ZINQ_API zinq_status zinqcmTransport_AllowListener(zinqcmTransport cmTransport,
                                                   const char *cmName) ZINQ_NOEXCEPT;

/* A certified request: `message` goes out with a temporary certified inbox as its reply
   subject, and the call waits at most `timeout` seconds in all (negative: without limit) for
   the reply, which the caller then owns. 42 no message, 50 no reply in time; any other status
   of the wait ends it. */
ZINQ_API zinq_status zinqcmTransport_SendRequest(zinqcmTransport cmTransport, zinqMsg message,
                                                 zinqMsg *reply, zinq_f64 timeout) ZINQ_NOEXCEPT;
/* A certified reply to `request`'s reply subject. A requester that asked through a temporary
   certified inbox is registered at once, so the reply is kept until it confirms. */
ZINQ_API zinq_status zinqcmTransport_SendReply(zinqcmTransport cmTransport, zinqMsg reply,
                                               zinqMsg request) ZINQ_NOEXCEPT;

/* Publisher records of this transport's listeners are discarded `timeout` seconds after the
   publisher's last sign of life (0, the default: never); checked every 10 seconds at first,
   then at the earliest deadline. 3 for a negative value, 2 unknown transport. */
ZINQ_API zinq_status zinqcmTransport_SetPublisherInactivityDiscardInterval(
    zinqcmTransport cmTransport, zinq_i32 timeout) ZINQ_NOEXCEPT;

/* Certified listeners. The callback gets each certified message of every publisher on the
   subject once, in each publisher's order; messages without certification are delivered as
   they come. The message belongs to the library; zinqMsg_GetCMSender and
   zinqMsg_GetCMSequence read its certified fields. */
typedef void (*zinqcmEventCallback)(zinqcmEvent cmListener, zinqMsg message, void *closure);

/* Statuses in this order: 61 no callback, 60 no out pointer, 20 for NULL, ">", a subject that
   is no subject or whose first element is "_QZ", 62 for no queue, 2 for no certified
   transport, 23 when a listener of this transport already covers or overlaps the subject. A
   listener made again on the subject of one destroyed without cancelling resumes after its
   last confirmed message. */
ZINQ_API zinq_status zinqcmEvent_CreateListener(zinqcmEvent *cmListener, zinqQueue queue,
                                                zinqcmEventCallback callback,
                                                zinqcmTransport cmTransport, const char *subject,
                                                const void *closure) ZINQ_NOEXCEPT;
/* With `cancelAgreements` the publishers are told (RDS) and forget this listener; without,
   they keep its messages and a listener made later on the subject resumes. The completion
   (may be NULL) runs once the listener's last callback has returned. 3 for an id that names
   no listener (also the second destroy of one). */
ZINQ_API zinq_status zinqcmEvent_DestroyEx(zinqcmEvent cmListener, zinq_bool cancelAgreements,
                                           zinqEventOnComplete completeCallback) ZINQ_NOEXCEPT;
/* Accessors: 3 for a NULL out pointer, 60 for an id that names no listener. The subject text
   belongs to the listener. */
ZINQ_API zinq_status zinqcmEvent_GetQueue(zinqcmEvent cmListener, zinqQueue *queue) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqcmEvent_GetListenerSubject(zinqcmEvent cmListener,
                                                    const char **subject) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinqcmEvent_GetListenerTransport(zinqcmEvent cmListener,
                                                      zinqcmTransport *cmTransport) ZINQ_NOEXCEPT;
/* From now on the application confirms each certified message with zinqcmEvent_ConfirmMsg
   (there is no way back). */
ZINQ_API zinq_status zinqcmEvent_SetExplicitConfirm(zinqcmEvent cmListener) ZINQ_NOEXCEPT;
/* Confirms a message delivered to an explicitly confirming listener; on an automatic one it
   does nothing. 60 unknown listener, 42 unreadable message, 27 a message that is not certified,
   not delivered yet or already confirmed. */
ZINQ_API zinq_status zinqcmEvent_ConfirmMsg(zinqcmEvent cmListener, zinqMsg message) ZINQ_NOEXCEPT;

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
