// The daemon's UDP plumbing between the wire and the engine: one send socket per (service port,
// interface), one receive socket per service port (bound on every address) with its counted
// group memberships and its receive thread, the daemon's one UDP send call, the inbound queue
// on which the engine hands ordered data back to a network, and the per-network thread that
// splits that data into messages and distributes them. Also the test drops of received
// packets (-loss, -lost-seconds, -start-blackout).
//
// A socket that fails with a network error (ENETDOWN, EBADF) is closed and made again: a receive
// socket by its thread at once (every 0.25 s until it opens), with its group memberships; a
// send socket 0.25 s later by a timer, on its old local port when it is free; the unicast
// socket at once.
//
// Locks: gQzd.mutex guards both socket tables and the sockets' network counts; a receive
// socket's own mutex guards its group map; a network's queue mutex guards the queue.
#pragma once

#include <atomic>

#include "libqz/base/buffer.h"
#include "libqz/base/hash.h"
#include "libqz/base/thread.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct qzdNetworkRec;

// Data the engine hands to a network: a run of whole wire messages inside a buffer.
typedef struct qzdPacketRec {
    struct qzdPacketRec *next;
    _zinqBuffer buffer;         // one reference
    zinq_ipport16 port;         // service port, network order
    zinq_ipport16 sourcePort;   // the sender's UDP port
    zinq_ipaddr32 source;       // the sender
    zinq_ipaddr32 destination;  // multicast destination, or 0
    zinq_u32 length, offset;    // the messages inside the buffer
    zinq_f64 queuedAt;          // seconds since 1970
    zinq_bool multicast;        // 0: point-to-point data
    zinq_bool restarted;        // one engine-made message with "hostaddr": the sender restarted
    zinq_bool stale;            // waited longer than the reliability time + 15 s
} qzdPacketRec;

// The inbound queue of a receive or point-to-point network and its thread. Everything but
// `thread` under `mutex`.
typedef struct qzdIncomingQueueRec {
    _zinqMutex mutex;
    _zinqCondition condition;
    qzdPacketRec *head, *tail;
    zinq_bool stop;               // the network is being destroyed
    _zinqThread thread;           // processIncoming; holds a network reference
    zinq_u64 queued, queuedBytes; // counted by the engine's side
    zinq_u64 taken, takenBytes;   // counted by the network thread
} qzdIncomingQueueRec;

// The receive socket of a service port.
typedef struct qzdReceiveSocketRec {
    _zinqMutex mutex;              // guards `groups`
    zinq_ipport16 port;            // network order
    zinq_ipaddr32 interface;       // of the service that made it
    std::atomic<int> fd;           // -1 once closed
    _zinqThread thread;            // netReceive, started by the priority thread
    std::atomic<bool> threadStarted;
    _zinqU32Hash groups;           // group -> memberships joined on this socket
    zinq_u32 networkCount;         // networks that use it (gQzd.mutex)
    std::atomic<bool> stop;        // the socket is being shut
} qzdReceiveSocketRec;

// The receive thread of a send socket or of the unicast socket (-reuse-port): it waits on its
// socket and on a wake pair, to which its stop writes.
typedef struct qzdSocketThreadRec {
    _zinqThread thread;
    int wake[2];                   // connected local sockets; [1] is written to stop it
    std::atomic<bool> stop;
    std::atomic<bool> started;
} qzdSocketThreadRec;

// The send socket of (service port, interface); bound to port 0 (kept when it is re-made).
typedef struct qzdSendSocketRec {
    zinq_ipport16 port;
    zinq_ipaddr32 interface;
    std::atomic<int> fd;           // -1 while closed
    zinq_ipport16 boundPort;       // network order
    qzdSocketThreadRec *thread;    // with -reuse-port: its receive thread (retransmission
                                   // requests come to the socket's own port); else NULL
    std::atomic<bool> remaking;    // closed after a network error; a timer makes it again
} qzdSendSocketRec;

ZINQ_EXTERN_C_BEGIN

// The socket tables; made by start-up, emptied (sockets closed) by destroy.
zinq_status _qzdReceive_CreateTables(void) noexcept;
void _qzdReceive_DestroyTables(void) noexcept;

// The send socket of (interface, port), made on first use. Daemon mutex held. ZINQ_OS_ERROR
// when the socket cannot be opened.
zinq_status _qzdSendSocket_Create(zinq_ipaddr32 interface, zinq_ipport16 port) noexcept;
// The local port of that socket (network order), 0 when there is none.
zinq_ipport16 _qzdSendSocket_BoundPort(zinq_ipaddr32 interface, zinq_ipport16 port) noexcept;

// A receive or point-to-point network takes the receive socket of its port (made, with its
// receive thread, when missing). Daemon mutex held. ZINQ_ARG_CONFLICT (logged) when the port's
// socket is bound for another interface.
zinq_status _qzdReceiveSocket_Attach(struct qzdNetworkRec *network) noexcept;
// The network lets go of its socket; the last one stops the socket and its thread.
void _qzdReceiveSocket_Detach(struct qzdNetworkRec *network) noexcept;
// Counted memberships of a group on the network's receive socket: the first use of a class-D
// group joins it on the network's interface, the last drop leaves it. Broadcast groups are
// only counted.
zinq_status _qzd_AddMembership(struct qzdNetworkRec *network, zinq_ipaddr32 group) noexcept;
zinq_status _qzd_DropMembership(struct qzdNetworkRec *network, zinq_ipaddr32 group) noexcept;
// The priority thread's "REQUEST.RECEIVE_THREAD": starts the receive thread of a port.
void _qzdReceive_StartThread(zinq_ipport16 port) noexcept;
// -reuse-port: the priority thread's "REQUEST.RETREQ_THREAD" starts the receive thread of the
// send socket of (interface, port); "REQUEST.UNICAST_THREAD" that of the unicast socket.
void _qzdSendSocket_StartThread(zinq_ipaddr32 interface, zinq_ipport16 port) noexcept;
void _qzdUnicast_StartThread(void) noexcept;

// -reuse-port: the unicast socket on the -reuse-port port, which carries the point-to-point
// traffic of every service; opened by start-up (its thread asked of the priority thread).
// ZINQ_OS_ERROR when it cannot be opened.
zinq_status _qzdUnicast_Open(void) noexcept;
// Stops the socket threads of -reuse-port (the unicast socket's and the send sockets') and
// closes the unicast socket. Called by shutdown, before the networks go.
void _qzdReceive_StopSocketThreads(void) noexcept;

// The network's inbound queue and its thread. Start: at creation (daemon mutex held); stop:
// at destruction, with no lock held; records still queued are freed.
zinq_status _qzdIncoming_Start(struct qzdNetworkRec *network) noexcept;
void _qzdIncoming_Stop(struct qzdNetworkRec *network) noexcept;

// The test drop of a received packet (-loss and -lost-seconds): 1 to drop it.
int _qzdRandLost(void) noexcept;
// -start-blackout: 1 while received packets are dropped, for a service of that reliability.
int _qzdReceive_InBlackout(zinq_f64 reliability) noexcept;

ZINQ_EXTERN_C_END
