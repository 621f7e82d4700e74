// Transports: the record, creation and destruction, settings, listener registration, the send
// path with its point-to-point shortcut for inbox subjects, and local distribution. Three
// kinds: the intra-process transport (id 10), NETWORK transports connected to a daemon
// (libqz/transport/link.h, libqz/transport/network.h), and virtual circuits riding on a NETWORK transport.
//
// Locks: the transport lock (its id record's lock) guards the subscription tree, the lists,
// the request queues, the hook lists and the connection record's transport-guarded fields.
// It is given up around calls into the link, the point-to-point engine and the hooks. Order:
// the transport lock, then its connection's lock, then the link queue's lock; a transport
// lock is taken before an event's lock.
#pragma once

#include "libqz/runtime/advisory.h"
#include "libqz/base/dpa.h"
#include "libqz/runtime/event.h"
#include "libqz/base/hash.h"
#include "libqz/runtime/objid.h"
#include "libqz/subject/sublist.h"
#include "zinq/transport.h"

struct __zinqNetwork;
struct _zinqTcpRec; // the point-to-point engine, libqz/ru/ru.h

typedef enum {
    ZINQ_TRANSPORT_PROCESS = 0,
    ZINQ_TRANSPORT_NETWORK = 1,
    ZINQ_TRANSPORT_VC = 2
} _zinqTransportType;

// Inbox prefixes are at most 63 characters.
constexpr zinq_u32 ZINQ_INBOX_PREFIX_SIZE = 64;
// Idle request queues a transport keeps.
constexpr zinq_u32 ZINQ_MAX_IDLE_REQUEST_QUEUES = 4;

typedef struct __zinqTransport {
    _zinqObjectIdRec obj; // object type 4, free callback _zinqTransport_Free
    // Guarded by the transport lock.
    bool destroyPending;
    // The before-destroy hooks are running: sends are still taken (a hook's last words).
    bool destroyHooksRunning;
    _zinqTransportType type; // fixed at creation
    _zinqSublist subs;       // subject -> listener events
    _zinqDpa sendRequestQueues;          // idle private queues of requests (ids), at most 4
    _zinqU32Hash inUseSendRequestQueues; // queues of requests in progress
    char inboxPrefix[ZINQ_INBOX_PREFIX_SIZE];
    zinq_u32 inboxPrefixLen;
    zinq_u64 inbox_seq; // next inbox number, from 1
    zinq_u16 peeringPort;            // of the point-to-point engine, host order; 0 when none
    zinq_ipaddr32 peeringAddress;    // the engine's address, host order; 0 when none
    struct _zinqTcpRec *ptpEngine;   // opened by the link; NULL when none
    zinq_u32 ptpUsers;               // sends in the engine now; destroy waits for none
    __zinqConditionRec ptpIdle;      // signalled when ptpUsers drops to 0
    bool ptpIdleMade;                // ptpIdle exists
    zinq_u8 noMultiMatch;
    zinq_u8 dontReportErrors;
    zinq_u8 suppressQZSubjSendVerify;
    zinq_u8 allowWildcardedInboxes;
    struct __zinqNetwork *connection; // NETWORK: the daemon connection record, owned
    // Hook lists, one per moment, created on the first hook of each.
    _zinqDpa sendHooks;
    _zinqDpa deliveryHooks;
    _zinqDpa listenStartHooks;
    _zinqDpa disconnectHooks;
    _zinqDpa reconnectHooks;
    _zinqDpa beforeDestroyHooks;
    _zinqDpa afterDestroyHooks;
    zinq_f64 lastReconnect; // seconds: the last reconnect scheduling; 0 at creation
    zinq_u32 numConnects;   // reconnects within the current 60-second window; 1 at creation
    bool internal;          // created by _zinqTransport_CreateInternal
    bool autoSpawn;         // the link may start a daemon
    // Virtual circuits (libqz/transport/vc.h); guarded by the transport lock.
    zinqTransport vcParent;          // the parent's id, never itself a circuit
    zinq_i32 vcState;                // _zinqTransportVcStatus
    __zinqConditionRec vcStateConditional; // broadcast at every state change
    bool vcStateConditionalMade;
    char *vcRemoteInbox;             // the peer's data inbox, once connected; owned
    zinqEvent vcControlEvent;        // listener on the data inbox (queue 4, on the parent)
    zinqEvent vcCompleteEvent;       // listener on the handshake inbox until connected
    zinqEvent vcMonitorEvent;        // 10-second timer while connected
    zinqEvent vcUnreachableEvent;    // the peer's unreachable advisory while connected
    char *vcConnectSubject;          // accepting side: its connect subject; owned
    zinq_u64 vcSendSeq, vcRecvSeq;   // last numbers sent and received; 0 at creation
    zinq_u8 vcSendAge, vcRecvAge;    // monitor ticks since the last heartbeat / message
    bool vcPre82Mode;                // the peer carries reply subjects in "return"
} __zinqTransport, *_zinqTransport;

namespace zinq {

// A transport id as a callback closure and back: callbacks that may outlive the record look
// the transport up by its id.
inline void *idClosure(zinqId id) noexcept
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(id));
}
inline zinqId closureId(void *closure) noexcept
{
    return static_cast<zinqId>(reinterpret_cast<uintptr_t>(closure));
}

// Fills the runtime's seam to the transports (libqz/runtime/transports.h). Each flavour's
// zinq_Open calls it before the shared open; again is harmless.
void attachTransports() noexcept;

} // namespace zinq

ZINQ_EXTERN_C_BEGIN

// A circuit record on `parent` (a live transport that is no circuit): the common parts, type
// VC, PENDING, its condition and its id. Returned locked, the id table holding its one
// reference. The parent lookup's status, 2 for a circuit as parent, 19.
zinq_status _zinqTransport_MakeCircuit(zinqTransport parent, _zinqTransport *circuit) noexcept;

// The intra-process transport under id 10; library open calls it.
zinq_status _zinqTransport_CreateProcess(void) noexcept;
// A NETWORK transport that a daemon or an add-on library makes for itself: its init message
// carries "rc" false.
zinq_status _zinqTransport_CreateInternal(zinqTransport *transport, const char *service,
                                          const char *network, const char *daemon) noexcept;
void _zinqTransport_Free(void *transport) noexcept;

// Listener registration for the event layer: checks transport (2), queue (62) and subject
// (20), creates the event, enters it in the transport's tree, gives it its id and, for the
// first listener on a subject of a NETWORK transport, tells the daemon.
zinq_status _zinqTransport_AddListener(zinqEvent *event, zinqQueue queue,
                                       zinqEventCallback callback, zinqTransport transport,
                                       const char *subject, void *closure) noexcept;
zinq_status _zinqTransport_AddVectorListener(zinqEvent *event, zinqQueue queue,
                                             zinqEventVectorCallback callback,
                                             zinqTransport transport, const char *subject,
                                             void *closure, void *msgGroupId) noexcept;
zinq_status _zinqTransport_AddPollListener(zinqEvent *event, zinqQueue queue,
                                           zinqTransport transport, const char *subject) noexcept;
// Drops a listener: its waiting messages are released, it forgets the transport and leaves
// the tree; the daemon is told when it was the last on its subject (inboxes never). 3 for
// null arguments.
zinq_status _zinqTransport_RemoveListener(zinqTransport transport, _zinqEvent event) noexcept;

// Several messages in one batch; 3 for a NULL list.
zinq_status _zinqTransport_SendDpa(zinqTransport transport, _zinqDpa messages) noexcept;

// The next inbox subject of the transport into buffer; transport locked. 70 when it does not
// fit with its NUL (nothing written then).
zinq_status _zinqTransport_FormatInbox(_zinqTransport transport, char *buffer,
                                       zinq_u32 limit) noexcept;

// Queries of the add-on libraries.
zinq_status _zinqTransport_GetGob(zinqTransport transport, char **gob) noexcept;
zinq_status _zinqTransport_GetSourceId(zinqTransport transport, zinq_ipaddr32 *address) noexcept;
zinq_status _zinqTransport_GetDaemonId(zinqTransport transport, const char **daemonId) noexcept;
zinq_status _zinqTransport_GetCommId(zinqTransport transport, zinq_ipport16 *commId) noexcept;
zinq_bool _zinqTransport_FindInterest(zinqTransport transport, const zinq_u8 *subject,
                                      zinqEvent *event) noexcept;
zinq_status _zinqTransport_SetHiddenSubscriptions(zinqTransport transport,
                                                  zinq_bool hidden) noexcept;

ZINQ_EXTERN_C_END
