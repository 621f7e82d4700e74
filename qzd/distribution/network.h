// Networks: where the engine sends and receives for a service and where local subscribers are
// matched. Each service has a multicast send network, a receive network (its groups) and a
// point-to-point network, each in a table of its kind by (port, address). Also the one road
// every message the daemon handles leaves by, _qzdNetwork_Distribute.
//
// Lock order: gQzd.mutex -> the service's lock -> a network's lock -> a client's mutex.
// Distribution runs with neither the service's nor the network's lock held.
#pragma once

#include <atomic>

#include "libqz/base/dpa.h"
#include "libqz/base/hash.h"
#include "libqz/base/pool.h"
#include "libqz/subject/sublist.h"
#include "libqz/base/thread.h"
#include "qzd/core/netspec.h"
#include "zinq/ids.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct qzdServiceRec;
struct qzdClientRec;
struct qzdSubscriptionEntryRec;
struct qzdIncomingQueueRec;
struct qzdReceiveSocketRec;

// The three kinds, which are also the indexes of the network tables.
typedef enum {
    QZD_NETWORK_SEND = 0,
    QZD_NETWORK_RECEIVE = 1,
    QZD_NETWORK_POINT_TO_POINT = 2,
    QZD_NETWORK_KINDS = 3
} qzdNetworkKind;

typedef struct qzdNetworkRec {
    _zinqMutex mutex;

    // ---- fixed at creation ----
    qzdNetworkKind kind;
    zinq_bool keyed;    // the table key carries the address (mapped services)
    zinq_ipport16 port; // network order
    zinq_ipaddr32 interface;
    zinq_ipaddr32 destination; // send networks: where its messages go
    zinq_u32 groupCount;       // receive networks: the service's groups
    zinq_ipaddr32 groups[QZD_MAX_GROUPS];
    zinq_u64 key;                  // (port, address) of its table entry
    struct qzdServiceRec *service; // retained until the network is destroyed
    // Receive and point-to-point networks: the inbound queue and its thread, made at creation
    // and stopped at destruction; the port's receive socket (none without multicast or on
    // loopback), counted under gQzd.mutex.
    struct qzdIncomingQueueRec *incoming;
    struct qzdReceiveSocketRec *receiveSocket;

    // ---- guarded by `mutex` ----
    zinq_u32 references;      // its table's, its service's and passing holders'
    std::atomic<bool> active; // cleared on destruction; read also without the lock
    zinq_bool joined;         // receive networks: its groups are joined (one count each)
    zinqEvent destroyTimer;   // the delayed destruction, 0 when none (gQzd.mutex)
    _zinqDpa senders;         // clients that publish through it (no references)
    // Local distribution.
    _zinqSublist tree;                       // subject -> qzdSubscriptionEntryRec
    struct qzdSubscriptionEntryRec *entries; // every entry, newest first
    _zinqI32Map clientSubscriptions; // client id -> subjects of the client here (connections)
    _zinqI32Map delivered;           // client ids given the message being distributed
    _zinqVoidMap *deliveryLists;     // client -> _zinqDpa of the batch being distributed
    _zinqDpa takers; // the clients a subject goes to and their delivery lists, in pairs
    // Receive networks during a daemon-manager update: what is held back until the senders'
    // GO messages (qzd/manager/go.h); NULL when the network does not buffer. With the service
    // entered.
    class qzdmGoBuffer *goBuffer;
} qzdNetworkRec;

// The daemon's tables. Guarded by gQzd.mutex.
typedef struct qzdNetworkTablesRec {
    _zinqU32Hash services;                    // port -> service (one reference)
    _zinqU64Hash networks[QZD_NETWORK_KINDS]; // (port, address) -> network (one reference)
    _zinqPool *treePools;                     // shared by every subscription tree
} qzdNetworkTablesRec;

extern qzdNetworkTablesRec gQzdNetworks;

ZINQ_EXTERN_C_BEGIN

// The key of a network table: port in the high half, address in the low.
zinq_u64 _qzdNetwork_Key(zinq_ipport16 port, zinq_ipaddr32 address) noexcept;

// Finds or makes a network of the service (daemon mutex held): *network then holds one
// reference for the caller. ZINQ_INVALID_ARG when (port, address) belongs to another service.
zinq_status _qzdNetwork_Create(qzdNetworkRec **network, struct qzdServiceRec *service,
                               zinq_bool keyed, qzdNetworkKind kind, zinq_ipaddr32 sendAddress,
                               zinq_u32 groupCount, const zinq_ipaddr32 *groups) noexcept;
// Looks (port, address) up in the table of the kind (daemon mutex held); a pending delayed
// destruction is cancelled. 1 with one more reference, 0 when absent.
int _qzdNetwork_Find(qzdNetworkRec **network, zinq_ipport16 port, zinq_ipaddr32 address,
                     qzdNetworkKind kind) noexcept;

void _qzdNetwork_Retain(qzdNetworkRec *network) noexcept;
void _qzdNetwork_Release(qzdNetworkRec *network) noexcept;
// 1 with the network locked and counted when it is active; else 0.
int _qzdNetwork_CallbackEnter(qzdNetworkRec *network) noexcept;
void _qzdNetwork_CallbackExit(qzdNetworkRec *network) noexcept;

// Senders: the last one leaving arms the delayed destruction.
zinq_status _qzdNetwork_AddSender(qzdNetworkRec *network, struct qzdClientRec *client) noexcept;
void _qzdNetwork_RemoveSender(qzdNetworkRec *network, struct qzdClientRec *client) noexcept;
// Arms the destruction (service reliability + 5 seconds from now); until then the network
// stays usable. Network lock held.
void _qzdNetwork_Shutdown(qzdNetworkRec *network) noexcept;
// Cancels a pending delayed destruction. Network lock held.
void _qzdNetwork_CancelDestroy(qzdNetworkRec *network) noexcept;
// Destroys the network now when `timer` is its pending timer (0: none pending).
void _qzdNetwork_Destroy(zinqEvent timer, zinqMsg unused, void *network) noexcept;
// Shutdown: every network out of its table and destroyed.
void _qzdNetwork_DestroyAll(void) noexcept;

// With -lazy-join the groups of a receive network are joined with the first ordinary
// subscription rather than at creation. Network lock held.
void _qzdNetwork_JoinGroups(qzdNetworkRec *network) noexcept;

// Every message the daemon handles leaves through here. The caller holds the service's lock
// (and, when `networkLocked`, the network's), which are released while the messages go to the
// engine and to local subscribers and are held again on return. Consumes one reference of
// every message and empties `messages`.
void _qzdNetwork_Distribute(qzdNetworkRec *network, zinq_bool networkLocked, _zinqDpa messages,
                            zinqMsg message, zinq_bool multicast, zinq_bool deliverLocally,
                            zinq_bool sendOnWire, zinq_bool fromDaemon,
                            zinq_bool recordStatistics) noexcept;

// The road of _qzdNetwork_Distribute for a run of frames a client published to its service's
// send network where nothing goes on the wire (a loopback service, or no multicast): counted
// and delivered locally as the same frames as messages would be. FALSE, with nothing counted
// or delivered, where the run needs messages (see _qzdClient_DistributeFrames). The service's
// lock is held on entry and on return, and given up meanwhile.
zinq_bool _qzdNetwork_DistributeFrames(qzdNetworkRec *network,
                                       const struct qzdFrameRun *run) noexcept;

// The networks of a port in the table of a kind, with no delayed destruction pending, each
// retained, appended to *list (made when NULL). 1, or 0 when the list cannot be made or grow.
int _qzd_ListNetworks(qzdNetworkKind kind, zinq_ipport16 port, _zinqDpa *list) noexcept;

// "interface;group,group...;send address" in dotted form: interface and send address of
// `network`, groups of `receive`. A new text the caller frees; NULL when out of memory.
char *_qzdNetwork_BuildNetworkSpec(qzdNetworkRec *network, qzdNetworkRec *receive) noexcept;
// ZINQ_OK when the two specification texts describe the interface and send address of
// `network` and the groups of `receive`; ZINQ_ARG_CONFLICT when they do not (or do not
// resolve).
zinq_status _qzdNetwork_CompareSpecification(qzdNetworkRec *network, qzdNetworkRec *receive,
                                             const char *serviceText,
                                             const char *networkText) noexcept;

// Makes sure the listens requested through a transport are in force: a message to an inbox of
// the transport comes back through the daemon (waiting 60 seconds at most). Logged on failure.
zinq_status _qzd_WaitForListenInits(zinqTransport transport) noexcept;

// Releases every message of a list and, when asked, empties it.
void _qzd_ReleaseMessagesEx(_zinqDpa messages, zinq_bool empty) noexcept;
void _qzd_RetainMessages(_zinqDpa messages) noexcept;
// Logs "[port]: text" of a message.
void _qzd_PrintMessage(zinq_ipport16 port, zinqMsg message) noexcept;

ZINQ_EXTERN_C_END
