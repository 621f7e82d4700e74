// The certified transport: its record, creation and teardown, the private control queue with
// its thread, the hooks on the ordinary transport, and the slots through which a distributed
// queue member plugs in. The other records of certified messaging (peers in cmpeer.h, the
// sender's records in cmsend.h) live under this record's one lock.
//
// Locks: the certified transport's lock is its object-id lock (recursive). It is taken before
// any lock of the core (the ordinary transport's, a queue's, an event's); peers and sender
// records have no lock of their own. Every callback of the control thread takes it; the destroy
// operations give it up before they join the control thread.
#pragma once

#include "libqz/base/hash.h"
#include "libqz/base/thread.h"
#include "libqz/runtime/objid.h"
#include "libqz/store/recfile.h"
#include "libqz/subject/sublist.h"
#include "zinq/cm.h"
#include "zinq/events.h"
#include "zinq/hooks.h"

// Object types of certified messaging.
enum : zinq_u32 {
    ZINQCM_OBJTYPE_TRANSPORT = 100,
    ZINQCM_OBJTYPE_EVENT = 101,
};

// Bits of `__zinqcmTransport::flags`.
enum : zinq_u32 {
    ZINQCM_FLAG_LEDGER = 1,       // a ledger is open
    ZINQCM_FLAG_RELAY = 2,        // a relay agent is configured
    ZINQCM_FLAG_REQUEST_OLD = 4,  // asks publishers for old messages
    ZINQCM_FLAG_QUEUE = 8,        // a distributed queue member
    ZINQCM_FLAG_SCHEDULER = 16,   // the member's scheduler is active
    ZINQCM_FLAG_SYNC_LEDGER = 32, // ledger writes are synchronous
};
// The flags an announcement carries ("cmflg").
constexpr zinq_u32 ZINQCM_ANNOUNCED_FLAGS = ZINQCM_FLAG_REQUEST_OLD | ZINQCM_FLAG_QUEUE;

// Certified names: shorter than this many characters.
constexpr size_t ZINQCM_NAME_LIMIT = 224;
// Subjects formatted from a name or a subject fit buffers of this size.
constexpr size_t ZINQCM_SUBJECT_BUFFER = 255;
// The fixed subject of the messages to a relay agent.
#define ZINQCM_RA_STATE_SUBJECT "_QZCM.QZCMRA.STATE"

struct __zinqcmTransport;
struct __zinqcmPeer;
struct __zinqcmSendSubject;
struct __zinqcmSub;
struct __zinqcmPub;

// The hook slots of a distributed queue member, filled when a member is created. Arguments
// are the member's own records; this library only passes them on.
typedef void (*_zinqcmQSubChanged)(struct __zinqcmTransport *cm, struct __zinqcmSub *sub);
typedef void (*_zinqcmQRegistered)(struct __zinqcmTransport *cm, struct __zinqcmPub *pub,
                                   zinq_bool resuming);
typedef zinq_status (*_zinqcmQDelivery)(struct __zinqcmTransport *cm, struct __zinqcmPub *pub,
                                        zinqMsg msg);
typedef zinq_status (*_zinqcmQLoopback)(struct __zinqcmTransport *cm, zinqMsg msg);
typedef void (*_zinqcmQComplete)(struct __zinqcmTransport *cm, struct __zinqcmSub *sub,
                                 struct __zinqcmPub *pub, zinq_u64 seqno, zinq_u32 pubCreation,
                                 zinq_u32 dqsn);
typedef void (*_zinqcmQDestroy)(void *member);
typedef void (*_zinqcmQDestroyEx)(void *member);
typedef void (*_zinqcmQReconnect)(struct __zinqcmTransport *cm);
typedef void (*_zinqcmQPubTimeout)(struct __zinqcmTransport *cm, struct __zinqcmSub *sub,
                                   struct __zinqcmPub *pub);
typedef void (*_zinqcmQClearPendingConfirmations)(struct __zinqcmTransport *cm,
                                                  struct __zinqcmSub *sub);

typedef struct __zinqcmTransport {
    _zinqObjectIdRec obj; // object type 100, freed by _zinqcmTransport_Free
    // Everything below is guarded by the object lock unless said otherwise.
    _zinqThread cm_thread;   // the control thread; joined by the destroy operations
    zinqTransport transport; // the ordinary transport, borrowed
    char *cmName;            // owned
    char *ledgerName;        // owned; NULL without ledger
    zinq_u32 flags;          // ZINQCM_FLAG_*
    zinqQueue cmQueue;       // private control queue; 0 once destroyed
    char *inbox;             // control inbox subject, owned
    zinqEvent inboxId;       // listener on the control inbox
    _zinqHash peers;         // name -> __zinqcmPeer; the hash holds one reference of each
    zinqEvent announceId;        // "_QZCM.ACTIVE.<own name>"
    zinqEvent announceRequestId; // "_QZCM.SEARCH.<own name>"; 0 with a relay agent
    _zinqSublist activeSubList;  // certified listener records by subject
    _zinqSublist activeSndList;  // send subjects (cmsend.h) by subject
    zinqEvent sendTimerId;       // the sender's 120-second review timer
    zinq_u32 defaultSendTTL;     // whole seconds, 0: no limit
    _zinqDr ledger;              // the open ledger, or NULL
    zinqTransportHook reconnectHook, beforeTransportEndHook;
    bool hadLedger; // the ledger was closed at teardown
    zinq_u64 ledgerId;
    zinqEvent truncId;
    zinqcmTransportOnComplete completionCB;
    void *closure;
    zinq_u64 callback_count; // certified-listener callbacks running now
    zinq_i32 pubTimeout;
    zinqEvent pubTimeoutId;
    _zinqDpa pubTimeoutSet;
    void *cmq;          // the distributed queue member
    zinq_u32 destroyed; // 1 once DestroyEx has begun
    _zinqcmQSubChanged qSubChanged;
    _zinqcmQRegistered qRegistered;
    _zinqcmQDelivery qDelivery;
    _zinqcmQLoopback qLoopback;
    _zinqcmQComplete qComplete;
    _zinqcmQDestroy qDestroy;
    _zinqcmQDestroyEx qDestroyEx;
    _zinqcmQReconnect qReconnect;
    _zinqcmQPubTimeout qPubTimeout;
    _zinqcmQClearPendingConfirmations qClearPendingConfirmations;
    zinq_u32 creation, incarnation; // identity of this incarnation
    struct __zinqcmPeer *ra;        // the relay agent's peer (one reference), or NULL
    char *raStateSubject;           // "_QZCM.QZCMRA.STATE" with a relay agent, owned
    struct __zinqcmSendSubject *raSendSubject;
    char *raAddress;
    zinqEvent raGoneId, sendAnnounceId;
    bool raConnected, raDontWantToConnect;
    zinq_u64 raDisconnectSeqno;
    // Publisher records of which no certified data was taken yet, oldest first (cmlsnpub.h).
    _zinqDpa unacceptedPubs;
    // The pending-record bound was hit for a publisher (logged once per transport).
    bool pendingBoundLogged;
    bool unacceptedBoundLogged;
    // Send listeners of every send subject but the relay agent's (cmsend.h); a registration
    // request that would make one more than ZINQCM_REGISTERED_LISTENERS is refused (logged once).
    zinq_u32 sendListeners;
    bool registrationBoundLogged;
    // The certified fields of a data message encoded once as one run (cmsendmsg.cpp), made on
    // the first send; NULL until then or when it cannot be made.
    struct __zinqcmStampRun *stampRun;
} __zinqcmTransport, *_zinqcmTransport;

ZINQ_EXTERN_C_BEGIN

// The internal creation; the distributed queue calls it with `distributedQueue` true. On
// success *out holds the record with the caller's reference (no public id yet).
zinq_status _zinqcmTransport_Create(_zinqcmTransport *out, zinqTransport transport,
                                    const char *cmName, zinq_bool requestOld,
                                    const char *ledgerName, zinq_bool syncLedger,
                                    const char *relayAgent, zinq_bool distributedQueue) noexcept;
// Teardown without and with completion; record locked.
zinq_status _zinqcmTransport_Destroy(_zinqcmTransport cm) noexcept;
zinq_status _zinqcmTransport_DestroyEx(_zinqcmTransport cm) noexcept;
void _zinqcmTransport_Free(void *record) noexcept;
// A distributed queue member has left after qDestroyEx; record locked.
void _zinqcm_CMQDone(_zinqcmTransport cm) noexcept;
// The control inbox listener: classifies and hands on (cmproto.h).
void _zinqcm_Callback(zinqEvent event, zinqMsg msg, void *closure) noexcept;

// Whether a core library of this version text may be used: ZINQ_VERSION_MISMATCH for one that
// reads as two numbers below 6.7, else ZINQ_OK.
zinq_status _zinqcm_CheckCoreVersion(const char *version) noexcept;
// The name rule shared by creation and the listener administration calls.
zinq_bool _zinqcm_IsValidName(const char *name) noexcept;
// Whether "_QZCM.NOT_ACTIVE.<name>" fits a send subject, so that the name can be announced.
zinq_bool _zinqcm_NameCanBeAnnounced(const char *name) noexcept;

// Entry points kept for callers that release records through them; they do nothing.
void __zinqcmTransport_Release(_zinqcmTransport cm, zinq_bool is_locked) noexcept;
void __zinqcmSub_Release(struct __zinqcmSub *sub, zinq_bool is_locked) noexcept;

ZINQ_EXTERN_C_END

namespace zinqcm {

// The accessor pattern of the public calls: a NULL out pointer is ZINQ_INVALID_ARG, a handle that
// names no certified transport ZINQ_INVALID_TRANSPORT; `read` runs with the record locked and
// gives the status.
template <typename Out, typename Read>
zinq_status readTransport(zinqcmTransport id, Out *out, Read read) noexcept
{
    if (out == nullptr) return ZINQ_INVALID_ARG;
    zinq::ObjectRef<__zinqcmTransport> cm;
    if (cm.get(id, ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    return read(cm.get(), out);
}

// Whether the transport is a distributed queue member.
inline bool isMember(_zinqcmTransport cm)
{
    return (cm->flags & ZINQCM_FLAG_QUEUE) != 0;
}

// Whether the transport speaks for its name: not a queue member whose scheduler is inactive.
inline bool speaksForName(_zinqcmTransport cm)
{
    return (cm->flags & (ZINQCM_FLAG_QUEUE | ZINQCM_FLAG_SCHEDULER)) != ZINQCM_FLAG_QUEUE;
}

} // namespace zinqcm
