// Host status: each service announces the daemon on its port with HOST.START when its first
// client arrives, HOST.STATUS every 90 seconds while it has clients and HOST.STOP when the last
// one leaves; it keeps a table of the other daemons it hears, tells its local clients with a
// local HOST.STOP when one has been silent for 300 seconds, and looks their host names up on
// the host-lookup queue. The daemon inbox is qzd/hoststatus/dinbox.h.
//
// Everything here runs with the service entered (_qzdService_CallbackEnter) unless said
// otherwise; distribution gives the service lock up and takes it again.
#pragma once

#include "qzd/core/daemon.h"
#include "qzd/hoststatus/daemonmsg.h"
#include "zinq/ids.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct qzdServiceRec;

// Seconds between two HOST.STATUS of a service, and of silence after which a host is gone.
#define QZD_HOST_STATUS_SECONDS 90.0
#define QZD_HOST_TIMEOUT_SECONDS 300.0
// The most other daemons a service keeps; a host beyond them is not recorded (logged once
// until the table has room again). Also the most name look-ups a service has under way.
#define QZD_HOST_TABLE_MAX 1024

// Another daemon heard on a service. Owned by the service's host table; the timeout timer
// holds one reference of its own.
typedef struct qzdHostRec {
    zinq_u32 references;
    zinq_ipaddr32 address;                 // network order
    zinq_ipport16 cid;                     // network order; 0 without -reuse-port
    char version[QZD_HOST_VERSION_SIZE];
    zinq_i64 upSince;                      // seconds since 1970; 0 when unknown
    zinq_ipaddr32 httpAddress, httpsAddress;
    zinq_ipport16 httpPort, httpsPort;
    char hostName[QZD_HOST_NAME_SIZE];     // empty until looked up
    zinqEvent timeoutTimer;
    struct qzdServiceRec *service;         // retained
} qzdHostRec;

ZINQ_EXTERN_C_BEGIN

// Points the services' presence hooks (qzd/distribution/service.h) at host status and the
// daemon inbox. Start-up, first.
void _qzdHostStatus_Attach(void) noexcept;

// The service's status message for its own interface: START when `start`, else STATUS. A new
// message in envelope form with its routing data, or NULL (logged) when it cannot be built.
zinqMsg _qzdService_PrepareHostStatus(struct qzdServiceRec *service, zinq_bool start) noexcept;
// The STATUS that asks every daemon hearing it for theirs ("slct" = 1). Service lock held.
zinqMsg _qzdService_PrepareSelectStatus(struct qzdServiceRec *service) noexcept;

// The first client came: (re)arms the status timer and, when asked, sends HOST.START (to local
// clients and on the wire). Service lock held.
void _qzdService_HostStart(struct qzdServiceRec *service, zinq_bool sendStart) noexcept;
// Unless `local`, the status timer goes. With `send` a HOST.STOP for `address`: with `local`
// to local clients only, else on the wire only. Service lock held.
void _qzdService_HostStop(struct qzdServiceRec *service, zinq_ipaddr32 address, zinq_bool local,
                          zinq_bool send) noexcept;
// Daemon shutdown, before the daemon counts as shutting down (the engine sends nothing after):
// every service that has clients sends its HOST.STOP on the wire. No lock held.
void _qzdService_AnnounceShutdown(void) noexcept;
// Service shutdown: every host record and the status timer go. Service lock held.
void _qzdService_ForgetHosts(struct qzdServiceRec *service) noexcept;
// Frees the (empty) tables of a service being freed.
void _qzdService_FreeHostTables(struct qzdServiceRec *service) noexcept;

// Local distribution hands over a host status advisory (data view) that arrived on a network
// of the service; `pointToPoint` when on its point-to-point network. No lock held.
void _qzdService_HandleHostMessage(struct qzdServiceRec *service, zinqMsg message,
                                   zinq_bool pointToPoint) noexcept;

// The listener of "QZD.HOST.LOOKUP" on the host-lookup queue: reverse look-ups of hosts heard,
// and name resolution for routing.
void _qzdHostLookup_Request(zinqEvent event, zinqMsg message, void *closure) noexcept;

// The known host of (cid, address), NULL when none. Service lock held.
qzdHostRec *_qzdService_FindHost(struct qzdServiceRec *service, zinq_ipport16 cid,
                                 zinq_ipaddr32 address) noexcept;
// Hosts in the service's table. Service lock held.
zinq_u32 _qzdService_HostCount(struct qzdServiceRec *service) noexcept;

// Where the web interface answers, as its listeners record it (network order): each listener
// sets its address and port once it is up and 0, 0 when it goes. The STATUS and START carry
// them. Any thread.
void _qzd_SetWebInterface(zinq_bool https, zinq_ipaddr32 address, zinq_ipport16 port) noexcept;
// False, outputs untouched, while that interface is absent.
zinq_bool _qzd_GetWebInterface(zinq_bool https, zinq_ipaddr32 *address,
                               zinq_ipport16 *port) noexcept;

ZINQ_EXTERN_C_END
