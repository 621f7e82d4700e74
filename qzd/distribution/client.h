// Client records: one per application connection (and per transport that code inside the daemon
// makes for itself), what local distribution delivers to. The sessions above them
// (qzd/clients/session.h) take a client from the hand-over of its link, through the two init
// messages and the settings messages, to its end.
//
// Lock order (never taken the other way round): gQzd.mutex -> a service's lock -> a network's
// lock -> a client's mutex -> the client's link queue. The client-table mutex
// (gQzdClients.mutex) is taken with no client mutex held.
#pragma once

#include "libqz/base/dpa.h"
#include "libqz/base/dpq.h"
#include "libqz/base/hash.h"
#include "libqz/link/ipq.h"
#include "libqz/base/thread.h"
#include "zinq/ids.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct qzdServiceRec;

// What a client's first init message leaves before it has asked for anything.
#define QZD_CLIENT_DEFAULT_VERSION_MAJOR 2
#define QZD_CLIENT_DEFAULT_VERSION_MINOR 3
#define QZD_CLIENT_DEFAULT_VERSION_UPDATE 2

// The daemon's own version, told to clients in the init reply.
#define QZD_VERSION_MAJOR 8
#define QZD_VERSION_MINOR 4
#define QZD_VERSION_UPDATE 5

// One client. Reference counted under `mutex`; freed by the last _qzdClient_Release.
typedef struct qzdClientRec {
    _zinqMutex mutex;
    zinq_u32 refCount;

    // ---- fixed once the client is associated with its service ----
    zinq_ipport16 servicePort;        // network order
    zinq_ipaddr32 serviceAddress;     // the service's interface: source of the client's messages
    zinq_ipaddr32 serviceDestination; // the service's send address: where its advisories go
    struct qzdServiceRec *service;    // retained; NULL until associated
    zinq_bool managed;                // the service follows the daemon manager's maps

    // Daemon-unique, never 0; 0 until the first init. Written under the client-table mutex.
    zinq_u32 clientId;
    // Set at the first init under the client-table mutex; the gob table holds a reference.
    zinq_u64 gobNumber;
    char *gob; // owned: the "gob" text of the init reply

    // ---- guarded by `mutex` ----
    zinq_bool valid;    // from creation until the client ends
    zinq_bool inDaemon; // a transport of the daemon itself (no link queue)
    _zinqIPQ link;      // the link queue of a connection; NULL once ended
    char *sessionName, *userName, *description, *httpSpec; // owned; NULL until given
    // Secure daemons: the user the client was admitted as (its token's, or its certificate's
    // owner); owned, NULL otherwise.
    char *authenticatedUser;
    zinq_i32 versionMajor, versionMinor, versionUpdate;    // the client library's version
    zinq_i32 pid;
    char *requestedService, *requestedNetwork; // owned: what the client asked for
    zinq_ipport16 requestedPort;               // network order, from requestedService
    zinq_bool hidden;         // its subscriptions are not announced; no routed messages
    // A connection from a process of the daemon's own user (qzd/clients/peeruser.h): asked when it
    // first matters, a hidden client publishing on the routers' subjects.
    zinq_bool daemonUserKnown, daemonUser;
    zinq_bool echo;           // it is given the messages it sent itself
    zinq_bool reliabilitySet; // it asked for a reliability
    zinq_f64 reliability;     // seconds
    zinq_bool readyCheck;     // takes part in the daemon manager's init hold
    zinqMsg pendingInit;      // a first init parked while initialisation is held
    zinq_bool lookupPending;  // its first init waits for host names on the look-up queue
    zinq_bool moving;         // the daemon manager is moving it to another service
    zinq_bool endDeferred;    // it ended meanwhile: the end of the look-up, or of the move,
                              // finishes the ending
    zinq_i32 suspendState;    // -1 while a request runs, 1 suspended, 0 running
    zinq_u32 batchBytes;      // in-daemon clients: hand-over size of their queue
    struct qzdDistributeQueueRec *inDaemonQueue; // in-daemon clients: qzd/clients/indaemon.h; NULL
                                                 // once ended

    // ---- guarded by `mutex`; changed by the subscription operations ----
    zinq_u32 subscriptionCount;  // (network, subject) pairs the client listens to
    zinq_bool membershipsJoined; // the groups of its listen addresses have been joined
    _zinqI32Map listenAddresses; // group address -> references

    // ---- the thread that processes the client's batches only ----
    _zinqDpa multicastOut;    // messages of the batch for the send network
    _zinqDpa pointToPointOut; // messages of the batch for the point-to-point network
    zinq_bool active;         // it has published or listened
    // Corrupt envelopes: the first of an interval is logged, the rest counted and told in
    // one line when the next interval begins or the client record goes.
    zinq_f64 corruptSince;    // monotonic seconds at the interval's first; 0 for none yet
    zinq_u32 corruptUnlogged; // counted since then without a line
} qzdClientRec;

// Daemon-wide client state. The tables and counters under `mutex` (the client-table mutex);
// `attached` under gQzd.mutex.
typedef struct qzdClientTablesRec {
    _zinqMutex mutex;
    _zinqU32Hash ids;    // client id -> client (no reference)
    _zinqU64Hash gobs;   // gob number -> client (one reference)
    _zinqVoidMap *links; // connection -> 1: every connection not yet ended (no reference)
    zinq_u32 nextId;     // starts at 1
    zinq_u64 nextGob;    // starts at 0
    zinq_u32 attached;   // clients that have a service
    _zinqDpq lookups;    // clients whose first init waits for the look-up queue (one reference)
    zinqEvent lookupListener; // takes the look-up requests on the host-lookup queue; 0 = none
    // The clients' link queues together: past QZD_CLIENT_BACKLOGS_BOUND bytes (or the bytes of
    // ZINQ_TEST_CLIENT_BACKLOGS, read once, for tests) the largest backlogs lose their oldest
    // messages. Made with the tables and kept for the life of the process.
    _zinqIPQGroup backlogs;
} qzdClientTablesRec;

extern qzdClientTablesRec gQzdClients;

struct qzdDistributeQueueRec;

// What a client record asks of the sessions above it (qzd/clients/): a client's end (a service
// that shuts down ends its clients) and the queue of an in-daemon client. The sessions point
// this at their table when the daemon starts (_qzdSessions_Attach), before any client exists.
typedef struct qzdSessionHooksRec {
    void (*end)(_zinqIPQ queue, qzdClientRec *client);               // _qzdClient_OnDisconnect
    void (*deliverInDaemon)(qzdClientRec *client, _zinqDpa messages); // _qzdInDaemon_Deliver
    void (*freeInDaemonQueue)(struct qzdDistributeQueueRec *queue);   // _qzdInDaemon_FreeQueue
} qzdSessionHooksRec;

extern const qzdSessionHooksRec *gQzdSessionHooks;

ZINQ_EXTERN_C_BEGIN

// One corrupt or refused envelope from the client: `line` is logged when it is the first of an
// interval (60 s); later ones are only counted. Thread that processes the client's batches.
void _qzdClient_CorruptEnvelope(qzdClientRec *client, const char *line) noexcept;
// Tells the corrupt envelopes counted but not logged, if any; the count starts again.
void _qzdClient_TellCorruptEnvelopes(qzdClientRec *client) noexcept;

// The client tables; made by start-up under the daemon mutex, freed by destroy.
zinq_status _qzdClient_CreateTables(void) noexcept;
void _qzdClient_DestroyTables(void) noexcept;

// A zeroed record with the defaults and its arrays and maps, one reference; NULL when memory
// runs out ("out of memory creating client."), a connection's queue then destroyed.
qzdClientRec *createClient(zinq_bool inDaemon, _zinqIPQ link) noexcept;

void _qzdClient_Retain(qzdClientRec *client) noexcept;
void _qzdClient_Release(qzdClientRec *client) noexcept;

// Hands the messages to the client (high priority ahead of what waits) and empties the array;
// the array's references are consumed either way. Takes the client mutex.
zinq_status _qzdClient_SendToClient(qzdClientRec *client, _zinqDpa messages,
                                    zinq_bool highPriority) noexcept;
// One message to the client (high priority ahead of what waits); the caller keeps it. Client
// mutex held.
void _qzdClient_Enqueue(qzdClientRec *client, zinqMsg message, zinq_bool highPriority) noexcept;

// Ends the client through its session (_qzdClient_OnDisconnect, qzd/clients/session.h).
void _qzdClient_End(qzdClientRec *client) noexcept;

// A copy of the daemon's name on the client's service (the caller frees it).
// ZINQ_NOT_FOUND when no service is active on the client's port.
zinq_status _qzdClient_GetServiceName(qzdClientRec *client, char **name) noexcept;

// With debug bit 10: one log line per message from or to a client.
void _qzdClient_Trace(qzdClientRec *client, const char *direction, zinqMsg message) noexcept;

// A daemon advisory in its data view: send subject "_QZ.<class>.SYSTEM.<name>", "mtype" "A"
// and the advisory fields; the caller adds its own fields.
zinq_status _qzd_CreateAdvisory(zinqMsg *message, const char *advisoryClass,
                                const char *name) noexcept;
// Fits the advisory, turns it into the whole envelope and gives it its routing data.
zinq_status _qzd_FinishAdvisory(zinqMsg message, zinq_ipport16 port, zinq_ipaddr32 source,
                                zinq_ipaddr32 destination, zinq_bool localOnly) noexcept;

ZINQ_EXTERN_C_END
