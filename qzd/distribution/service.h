// Services: one UDP service port on one interface, shared by every client (and routing
// instance) that names that port, with the daemon's presence on it. Each service owns three
// networks (qzd/distribution/network.h): the multicast send network, the receive network of
// its groups and the point-to-point network.
//
// Lock order: gQzd.mutex -> a service's lock -> a network's lock -> a client's mutex. Code
// that works on a service from a callback brackets the work with _qzdService_CallbackEnter and
// _qzdService_CallbackExit; an inactive service makes the enter fail.
#pragma once

#include <atomic>

#include "libqz/base/hash.h"
#include "libqz/base/thread.h"
#include "qzd/core/netspec.h"
#include "qzd/core/stats.h"
#include "zinq/ids.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct qzdNetworkRec;
struct qzdClientRec;

// The daemon's name on one service port, shared by the services of that port. Guarded by the
// name lock.
typedef struct qzdDaemonNameRec {
    char text[96];      // "<interface hex>.DAEMON.<pid><created><record address>"
    zinq_u32 count;     // services that share it
    zinq_ipport16 port; // network order
} qzdDaemonNameRec;

typedef struct qzdServiceRec {
    _zinqMutex mutex;

    // ---- fixed at creation ----
    zinq_ipport16 port;        // network order
    zinq_bool loopback;        // on 127.0.0.1: stays on this host, opens no socket
    zinq_ipaddr32 interface;   // network order
    zinq_ipaddr32 sendAddress; // network order
    zinq_u32 groupCount;
    zinq_ipaddr32 groups[QZD_MAX_GROUPS];
    zinq_i64 created;       // seconds since 1970
    zinq_bool mapped;       // made from a daemon-manager mapping
    qzdDaemonNameRec *name; // shared per port (the name lock guards its count)
    char daemonInbox[32];   // "_INBOX.<interface hex>.DAEMON"
    char *serviceText;      // owned: the specifications it was made from
    char *networkText;

    // ---- guarded by `mutex` ----
    zinq_ipport16 ownSendPort; // with -reuse-port: the local port of its send socket
    _zinqU32Hash clients;      // client id -> client (one reference)
    zinq_u32 clientCount;
    zinq_u32 inDaemonClients;
    zinq_u32 references;               // the record is freed when the last one goes
    std::atomic<bool> active;          // written under `mutex`; read also without it
    struct qzdNetworkRec *sendNetwork; // each retained; NULL while shut down
    struct qzdNetworkRec *receiveNetwork;
    struct qzdNetworkRec *pointToPointNetwork;
    zinq_u32 networkCount;             // networks that still use it; at 0 it leaves the table
    std::atomic<zinq_f64> reliability; // seconds; written under `mutex` and gQzd.mutex
    zinqEvent reliabilityTimer;        // lowers the reliability one period after it is wanted
    zinqEvent snapTimer;               // statistics snapshots
    zinqEvent errorReportTimer;        // reports the reliability errors summed over a second
    // Per error kind: (reported port << 32 | host) -> count not yet reported. Made on first use.
    _zinqU64Hash errorTables[QZD_STAT_ERROR_KINDS];
    qzdServiceStatsRec stats;
    // Host status (qzd/hoststatus/hoststatus.h): the 90-second status timer and the other
    // daemons heard.
    zinqEvent statusTimer;
    _zinqU64Hash hosts;          // (cid << 32 | address) -> qzdHostRec; made on first use
    _zinqU64Hash pendingLookups; // (cid << 32 | address) -> the host's name is being looked up
    zinq_bool hostTableFull;     // a host was turned away (logged once until there is room)
} qzdServiceRec;

// Error kinds the core itself reports: a sender restarted; data that waited too long.
enum {
    QZD_ERROR_RESTARTED = 8,
    QZD_ERROR_STALE = 16,
};

// The service's presence on its port, host status and the daemon inbox (qzd/hoststatus/):
// what a service and local distribution hand over to it. Host status points this at its table
// when the daemon starts (_qzdHostStatus_Attach), before any service exists.
typedef struct qzdPresenceHooksRec {
    void (*hostStop)(qzdServiceRec *service, zinq_ipaddr32 address, zinq_bool local,
                     zinq_bool send);                          // _qzdService_HostStop
    void (*forgetHosts)(qzdServiceRec *service);               // _qzdService_ForgetHosts
    void (*freeHostTables)(qzdServiceRec *service);            // _qzdService_FreeHostTables
    void (*hostMessage)(qzdServiceRec *service, struct __zinqMsg *message,
                        zinq_bool pointToPoint);               // _qzdService_HandleHostMessage
    void (*daemonRequest)(qzdServiceRec *service,
                          struct __zinqMsg *message);          // _qzdService_HandleDaemonRequest
} qzdPresenceHooksRec;

extern const qzdPresenceHooksRec *gQzdPresenceHooks;

ZINQ_EXTERN_C_BEGIN

// One wrapper per slot of gQzdPresenceHooks, with the slot's contract; before host status is
// attached they do nothing.
void _qzdPresence_HostStop(qzdServiceRec *service, zinq_ipaddr32 address, zinq_bool local,
                           zinq_bool send) noexcept;
void _qzdPresence_ForgetHosts(qzdServiceRec *service) noexcept;
void _qzdPresence_FreeHostTables(qzdServiceRec *service) noexcept;
void _qzdPresence_HostMessage(qzdServiceRec *service, struct __zinqMsg *message,
                              zinq_bool pointToPoint) noexcept;
void _qzdPresence_DaemonRequest(qzdServiceRec *service, struct __zinqMsg *message) noexcept;

// The tables of services, networks and daemon names; made by start-up under the daemon
// mutex, freed by destroy.
zinq_status _qzdService_CreateTables(void) noexcept;
void _qzdService_DestroyTables(void) noexcept;
// Shutdown: every service out of the table, shut down and released.
void _qzdService_ShutdownAll(void) noexcept;

// The service of a UDP port, NULL when there is none. Daemon mutex held; the caller retains
// or enters it before letting the mutex go.
qzdServiceRec *_qzdService_AtPort(zinq_ipport16 port) noexcept;

// Finds or makes the service of the two specifications and returns it entered (locked and
// counted); the caller leaves it with _qzdService_CallbackExit. ZINQ_ARG_CONFLICT (logged)
// when the port is in use with another interface, send address or group set;
// ZINQ_DAEMON_NOT_FOUND while the daemon shuts down; ZINQ_NO_MEMORY.
zinq_status _qzdService_Find(qzdServiceRec **service, const char *serviceText,
                             const char *networkText, zinq_bool mapped) noexcept;

// With `service` NULL the service is looked up by port. 1 with the service locked and counted
// when it is active; else 0 and nothing held.
int _qzdService_CallbackEnter(qzdServiceRec **service, zinq_ipport16 port, int unused) noexcept;
void _qzdService_CallbackExit(qzdServiceRec *service) noexcept;
void _qzdService_Retain(qzdServiceRec *service) noexcept;
void _qzdService_Release(qzdServiceRec *service) noexcept;

// One network stopped using the service; the last one takes it out of the service table.
void _qzdService_Destroy(qzdServiceRec *service) noexcept;
void _qzdService_Shutdown(qzdServiceRec *service) noexcept;
// With `onlyWithoutClients` a service that has clients is left as it is.
void _qzdService_ShutdownEx(qzdServiceRec *service, zinq_bool onlyWithoutClients) noexcept;

// Recomputes the service's reliability from its clients' wishes and applies a higher one at
// once; a lower one takes effect one reliability period later.
void _qzdService_UpdateReliability(qzdServiceRec *service) noexcept;

// Reliability reports. One advisory of the kind's class and name with the engine's description,
// "host", "lost" (when `count` is not 0), "scid" and, with -reuse-port, "cid", for local clients
// only; appended to *list (made when NULL). Service lock held.
zinq_status _qzdService_CreateReliabilityErrorReport(qzdServiceRec *service, zinq_u32 kind,
                                                     zinq_ipaddr32 host, zinq_ipport16 port,
                                                     zinq_u32 count, struct __zinqDpa **list) noexcept;

ZINQ_EXTERN_C_END

namespace qzdcore {

// The completion of a service timer's destroy: the timer held a service reference until it is
// gone.
inline void onServiceTimerGone(zinqEvent, void *service)
{
    _qzdService_Release(static_cast<qzdServiceRec *>(service));
}

} // namespace qzdcore
