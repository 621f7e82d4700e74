// Transports: the record, listener registration, the send path and local distribution. Only
// the intra-process transport (id 10) exists so far; the daemon-connected and virtual-circuit
// kinds extend the record and the paths marked for them.
//
// Locks: the transport lock (its id record's lock) guards the subscription tree, the lists
// and the hook lists. It is not held while messages are posted to listeners' queues, nor while
// hooks run; a transport lock is taken before an event's lock.
#pragma once

#include "libqz/dpa.h"
#include "libqz/event.h"
#include "libqz/objid.h"
#include "libqz/sublist.h"
#include "zinq/transport.h"

typedef enum {
    ZINQ_TRANSPORT_PROCESS = 0,
    ZINQ_TRANSPORT_NETWORK = 1,
    ZINQ_TRANSPORT_VC = 2
} _zinqTransportType;

// Inbox prefixes are at most 63 characters.
constexpr zinq_u32 ZINQ_INBOX_PREFIX_SIZE = 64;

typedef struct __zinqTransport {
    _zinqObjectIdRec obj; // object type 4, free callback _zinqTransport_Free
    // Guarded by the transport lock.
    bool destroyPending;
    _zinqTransportType type; // fixed at creation
    _zinqSublist subs;       // subject -> listener events
    char inboxPrefix[ZINQ_INBOX_PREFIX_SIZE];
    zinq_u32 inboxPrefixLen;
    zinq_u64 inbox_seq;
    zinq_u8 noMultiMatch;
    zinq_u8 dontReportErrors;
    zinq_u8 suppressQZSubjSendVerify;
    zinq_u8 allowWildcardedInboxes;
    // Hook lists, one per moment, created on the first hook of each.
    _zinqDpa sendHooks;
    _zinqDpa deliveryHooks;
    _zinqDpa listenStartHooks;
    _zinqDpa disconnectHooks;
    _zinqDpa reconnectHooks;
    _zinqDpa beforeDestroyHooks;
    _zinqDpa afterDestroyHooks;
    bool internal;
} __zinqTransport, *_zinqTransport;

ZINQ_EXTERN_C_BEGIN

// The intra-process transport under id 10; library open calls it.
zinq_status _zinqTransport_CreateProcess(void) noexcept;
void _zinqTransport_Free(void *transport) noexcept;

// Listener registration for the event layer: checks transport (2), queue (62) and subject
// (20), creates the event, enters it in the transport's tree and gives it its id.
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
// the tree. 3 for null arguments.
zinq_status _zinqTransport_RemoveListener(zinqTransport transport, _zinqEvent event) noexcept;

// Sets the send subject "_QZ.<class>.<source>.<name>" and the fields "ADV_CLASS",
// "ADV_SOURCE", "ADV_NAME" and, when given, "ADV_DESC". 3 for a NULL message, class, source or
// name, a class with a '.', or class, source and name longer than 244 characters together.
zinq_status _zinqTransport_BuildAdvisory(zinqMsg message, const char *adv_class,
                                         const char *source, const char *name,
                                         const char *description) noexcept;

ZINQ_EXTERN_C_END
