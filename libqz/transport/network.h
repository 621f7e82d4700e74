// The daemon session of a NETWORK transport: its connection record, the messages it hands to
// the daemon link (data, listen, cancel), the delivery of what arrives (from the daemon, from
// the point-to-point engine, or from local distribution) to the listeners' queues, and what
// happens when the daemon goes away: the disconnection advisory and the reconnect back-off.
//
// Locks: the transport's object lock, then the connection's `lock`, then the link queue's
// lock. A thread that holds the connection's lock gives it up before it takes the
// transport's (a failing send, the listen-start hooks).
#pragma once

#include "libqz/base/dpa.h"
#include "libqz/link/ipq.h"
#include "libqz/base/thread.h"
#include "zinq/ids.h"
#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct __zinqTransport;

// Kinds of daemon.
enum : zinq_i32 {
    DTYP_SOFTWARE = 0,
    DTYP_VUX = 1 // the messaging appliance
};

// Largest local socket path (a sockaddr_un path).
#define ZINQ_NETWORK_PATH_SIZE 108

// The connection record of one NETWORK transport, owned by it from creation to its free.
typedef struct __zinqNetwork {
    struct __zinqTransport *transport; // back pointer, fixed
    zinq_u32 references;               // 1 at creation

    // Fixed at creation.
    zinq_f64 startTime;   // seconds since 1970
    char *userName;       // login name of the process owner
    char *serviceName;    // the service parameter, "" when none
    char *serviceNameForDaemon; // serviceName up to its first ':'
    char *networkName;    // "" when none
    char *daemonName;     // the daemon parameter, "7500" when none
    zinq_u32 daemonGuilding; // socket plug-in type: 3 for "ssl:", else 0
    zinq_i32 pid;
    zinq_ipaddr32 myAddress;     // of the host name, 0 when it does not resolve
    zinq_ipaddr32 daemonAddress; // network order; 0 means this host
    zinq_ipport16 daemonPort;    // network order
    char pathname[ZINQ_NETWORK_PATH_SIZE]; // the daemon's local socket
    zinq_bool enableKeepalive;   // off when the daemon is on this host
    zinq_u8 inDaemon;            // never set in a library transport

    // Guarded by the transport's lock; written by connection attempts.
    zinq_bool isLocal;              // the next attempt uses the local socket
    zinq_ipaddr32 ipAddress;        // "ipaddr" of the reply, network order
    zinq_ipport16 ipPort;           // "ipport", network order
    zinq_ipport16 commId;           // "cid", network order; 0 when absent
    zinq_u32 daemonVersionMajor;    // 0 until known
    zinq_u32 daemonVersionMinor;
    zinq_u32 daemonVersionUpdate;
    zinq_i32 dtyp;                  // DTYP_SOFTWARE or DTYP_VUX
    char *gob;                      // the daemon's per-connection identifier, or the client's
    char sessionName[64];           // "" until the first reply; kept across reconnects
    zinqEvent daemonReconnectTimer; // 0 when none
    zinq_bool isValid;              // cleared when the transport is terminated

    // Guarded by the transport's lock; sent to the daemon in the init and settings messages.
    char *description; // NULL when none
    char *httpSpec;    // NULL when none
    zinq_bool echo;    // the daemon returns the client's own messages; 1 at creation
    zinq_bool hidden;  // subscriptions hidden from other daemons and routers
    zinq_f64 reliability; // seconds; -1.0 when none was requested

    // Guarded by `lock` (the link itself is also written with the transport's lock held).
    _zinqIPQ daemonLink; // NULL while disconnected
    // In-daemon sessions (libqz/transport/indaemon.h): the daemon's client of this transport
    // in place of a link (NULL once it ended), and the slot of its init reply or refusal.
    void *daemonClient;
    zinqMsg initReply;
    zinqMsg listenMsg;   // the reusable listen and cancel message
    __zinqMutexRec lock;
} __zinqNetwork, _zinqNetworkRec, *_zinqNetwork;

ZINQ_EXTERN_C_BEGIN

// Sends over the daemon link at normal priority under the connection's lock; the caller does
// not hold the transport's lock. 42 for a NULL message; 21 without connection or link; else
// the link queue's status. A link that fails (65) or runs out of memory (19) is treated as
// gone at once, with the disconnection advisory only for 65.
zinq_status _zinqNetwork_Send(struct __zinqTransport *transport, zinqMsg message) noexcept;
// The same for a list, in one batch; 42 for an empty list.
zinq_status _zinqNetwork_SendDpa(struct __zinqTransport *transport, _zinqDpa messages) noexcept;
// A listen ('L') or cancel ('C') message for the wire subject. Transport locked (once) on
// entry and on return; the listen-start hooks run with it given up, and a nonzero hook status
// is returned with nothing sent. A send error is not reported.
zinq_status _zinqNetwork_SendListenStatus(struct __zinqTransport *transport,
                                          const zinq_u8 *subject, char mode) noexcept;

// Inbound delivery: matches each message of the list against the transport's listeners and
// posts them in runs of at most 128 per queue. The messages are handed over (each is posted
// or released); the list itself stays the caller's and is left empty. `transport` is the
// transport record, on which the caller holds a reference. Any thread; no lock held on entry.
void _zinqNetwork_OnData(_zinqIPQ link, _zinqDpa messages, void *transport) noexcept;
// The link queue's peer-gone callback: _zinqNetwork_PeerGoneEx with the advisory.
void _zinqNetwork_PeerGone(_zinqIPQ link, void *transport) noexcept;
// The daemon link is lost: the link is destroyed, the disconnect hooks run, the
// "QZD.DISCONNECTED" advisory is distributed when asked for, and the reconnect timer is armed.
// A notification for a link that is no longer the transport's current one is ignored.
void _zinqNetwork_PeerGoneEx(_zinqIPQ link, void *transport, zinq_bool sendAdvisory) noexcept;
// The link queue's limit callback: the "CLIENT.FASTPRODUCER" advisory on the closure's
// transport.
void _zinqNetwork_FastProducer(_zinqIPQ link, zinqIPQLimit which, zinq_u32 waiting,
                               zinq_u32 dropped, zinq_u32 bytesDropped, void *transport) noexcept;

zinq_status _zinqNetwork_SetBatchMode(struct __zinqTransport *transport, zinq_u32 mode) noexcept;
zinq_status _zinqNetwork_Batch(struct __zinqTransport *transport) noexcept;
zinq_status _zinqNetwork_FlushBatch(struct __zinqTransport *transport) noexcept;

// Ends the connection for a transport being destroyed: the reconnect timer goes, the link is
// destroyed gracefully (backlog written, terminate frame sent) and the record made invalid.
// Transport locked by the caller.
void _zinqNetwork_Terminate(_zinqNetwork connection) noexcept;
// Frees the record and everything it owns; with the transport's last reference.
void _zinqNetwork_Destroy(_zinqNetwork connection) noexcept;

// The reconnect back-off. Within 60 seconds of the last scheduling the count of reconnects
// grows: the first two wait random milliseconds (0 to 99), from the third on 1000 * 2^(n - 3)
// milliseconds more; after a quiet minute the count starts again at 1. `random` is a random
// number (0 to RAND_MAX). Returns milliseconds; updates *lastReconnect and *numConnects.
zinq_u32 _zinqNetwork_ReconnectDelay(zinq_f64 now, zinq_f64 *lastReconnect,
                                     zinq_u32 *numConnects, zinq_u32 random) noexcept;

ZINQ_EXTERN_C_END
