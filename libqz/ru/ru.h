// The reliable unicast engine: wire messages carried reliably and in order between processes
// over one UDP socket. One engine serves any number of peers, one connection per peer address
// (IPv4 address and UDP port), made on the first send to the peer or the first SYN from it.
// Packets are in libqz/ru/rupacket.h, connections in libqz/ru/ruconn.h, packing and reassembly in
// libqz/ru/rumsg.h.
//
// Threads: reading runs on the event manager's I/O thread, the connection timers on its timer
// thread, sends on the callers' threads.
// Lock order: the engine's `lock` (its tables), then a connection's lock, never the reverse;
// `fd_lock` is held only around one send or receive on the socket, inside either. Both
// callbacks run without any engine or connection lock.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

#include "libqz/base/buffer.h"
#include "libqz/base/clock.h"
#include "libqz/base/dpa.h"
#include "libqz/base/hash.h"
#include "libqz/subject/subject.h"
#include "libqz/base/thread.h"
#include "zinq/events.h"
#include "zinq/status.h"
#include "zinq/types.h"

// Largest message the engine reassembles from fragments: the largest message a client link
// accepts.
#define ZINQTCP_MAX_MESSAGE (64u * 1024u * 1024u)

// Connections a peer opens (its SYN made them) that one engine keeps at once, and how many of
// those may still be in their handshake: SYNs from further unknown peers go unanswered, so a
// host that can reach the port cannot use up the process's memory and timers.
#define ZINQTCP_MAX_PEER_CONNECTIONS 1024u
#define ZINQTCP_MAX_HALF_OPEN 64u

// Directions of a data-loss report.
#define ZINQTCP_LOST_OUTBOUND 0 // data for the peer was not acknowledged and is lost
#define ZINQTCP_LOST_INBOUND 1  // data from the peer cannot be received

struct _zinqTcpRec;
typedef struct _zinqTcpRec *_zinqTcp;
struct _zinqTcp_conn;

// Messages from a peer (address in network order). The list is the engine's and is destroyed
// when the callback returns; the messages belong to the callee.
typedef void (*_zinqTcp_recvCallback)(zinq_ipaddr32 peer, _zinqDpa messages, void *closure);
// Data lost towards or from a peer (address and port in host order); `bytesLost` is an
// estimate in bytes and may be 0.
typedef void (*_zinqTcp_errorCallback)(zinq_u8 direction, zinq_ipaddr32 address, zinq_ipport16 port,
                                       zinq_u32 bytesLost, void *closure);

// Messages the engine gives back unsent (see _zinqTcp_SetHandback), for a peer (address and
// port in host order). As for the receive callback, the list is the engine's and the messages
// belong to the callee.
typedef void (*_zinqTcp_handbackCallback)(zinq_ipaddr32 address, zinq_ipport16 port,
                                          _zinqDpa messages, void *closure);

// The four timers of a connection.
typedef enum _zinqTcp_timer {
    ZINQTCP_TIMER_SENDWAIT = 0, // 0.2 s: short packets that waited go to the send queue
    ZINQTCP_TIMER_RTO = 1,      // retransmission, interval `rto`
    ZINQTCP_TIMER_IDLE = 2,     // 300 s without a packet from the peer
    ZINQTCP_TIMER_TW = 3,       // 0.5 s in TIME_WAIT
    ZINQTCP_TIMERS = 4
} _zinqTcp_timer;

// How an engine meets the rest of the process: clock, datagrams, timer and read events, and
// message objects. The library's own table drives them through the event manager; tests give
// one that runs on an explicit clock without threads. Slots that take a connection are called
// with its lock held.
typedef struct _zinqTcp_envRec {
    // The current time of day.
    void (*now)(_zinqTcp engine, _zinqTimeValue out);
    // Sends one datagram; the byte count or -1 with errno set. `fd_lock` is held.
    ssize_t (*sendTo)(_zinqTcp engine, const void *bytes, size_t length,
                      const struct sockaddr_in *to);
    // A repeating timer that calls _zinqTcp_TimerExpired(conn, kind, *timer) every `interval`
    // seconds; the id is never 0.
    zinq_status (*createTimer)(struct _zinqTcp_conn *conn, _zinqTcp_timer kind, zinq_f64 interval,
                               zinq_u32 *timer);
    // A new interval, counted from now.
    zinq_status (*resetTimer)(struct _zinqTcp_conn *conn, zinq_u32 timer, zinq_f64 interval);
    // Stops the timer; _zinqTcp_TimerDestroyed(conn, kind) follows once no expiry of it runs
    // any more (inside this call when none runs). On failure it never follows.
    zinq_status (*destroyTimer)(struct _zinqTcp_conn *conn, _zinqTcp_timer kind, zinq_u32 timer);
    // The read event on the engine's socket, calling _zinqTcp_ReadPacket when it is readable;
    // 0 when the table has none.
    zinq_status (*createReader)(_zinqTcp engine, zinq_u32 *event);
    // Stops it; _zinqTcp_ReaderDestroyed(engine) follows as for a timer.
    zinq_status (*destroyReader)(_zinqTcp engine, zinq_u32 event);
    // The wire bytes of a message to send: its buffer, the image's offset in it and the size
    // from its size prefix. False for something that is not a message.
    zinq_bool (*messageWire)(void *message, _zinqBuffer *buffer, zinq_u32 *offset,
                             zinq_u32 *length);
    // A message over the image at `offset` of the buffer, sharing it; NULL when the bytes are
    // no image or memory runs out.
    void *(*messageCreate)(_zinqBuffer buffer, zinq_u32 offset);
    // The wire subject of the message's send subject (inside the message), NULL when none.
    const zinq_u8 *(*messageSubject)(void *message);
    void (*messageRelease)(void *message);
} _zinqTcp_envRec;

struct _zinqTcpRec {
    std::atomic<bool> isOpen;  // cleared first by the close
    int skt;                   // the UDP socket
    zinq_ipport16 listen_port; // the bound port, host order
    // Guarded by `lock`. Keys: peer address "%u:%d|" (host-order address and port, with its
    // NUL) for conn_hash and inst_hash; the own instance's 4 bytes for syn_wait_hash.
    _zinqHash conn_hash;             // peer address -> connection
    _zinqHash syn_wait_hash;         // own instance -> connection waiting for its SYN-ACK
    _zinqHash inst_hash;             // peer address -> last own instance used towards it
    std::atomic<bool> close_pending; // a graceful close is under way
    zinq_u32 readEvent;              // 0 when none
    bool readDone;                   // guarded by `lock`: the read event's destroy completed
    __zinqConditionRec readEventCompleted;
    __zinqMutexRec lock;
    __zinqMutexRec fd_lock;
    _zinqTcp_recvCallback msg_callback;
    _zinqTcp_errorCallback err_callback;
    std::atomic<_zinqTcp_handbackCallback> handback; // NULL: nothing is given back
    std::atomic<void *> callback_closure;
    const _zinqTcp_envRec *env;
    void *envClosure; // for the table's own use
    // Guarded by `lock`: the wire subject that every delivered message's send subject must
    // extend by at least one token (the transport's inbox prefix); none set, nothing is
    // delivered.
    bool hasInboxPrefix;
    zinq_u8 inboxPrefix[ZINQ_SUBJECT_MAX_TOTAL + 1];
};

ZINQ_EXTERN_C_BEGIN

// The library's engine: _zinqTcp_OpenWith with the table that runs it on the event manager
// (the library must be open) and carries message objects (zinqMsg).
zinq_status _zinqTcp_Open(_zinqTcp *out, zinq_ipaddr32 address, zinq_ipport16 port,
                          _zinqTcp_recvCallback recv, _zinqTcp_errorCallback err,
                          void *closure) noexcept;
// The read event's callback (closure: the engine): reads one datagram when the event's
// descriptor is the engine's socket. I/O thread.
void _zinqTcp_ReadCallback(zinqEvent event, zinqMsg msg, void *closure) noexcept;
// The timer events' callbacks (closure: the connection). Timer thread.
void _zinqTcp_sendWaitTimer_callback(zinqEvent event, zinqMsg msg, void *closure) noexcept;
void _zinqTcp_rtoTimer_callback(zinqEvent event, zinqMsg msg, void *closure) noexcept;
void _zinqTcp_idleTimer_callback(zinqEvent event, zinqMsg msg, void *closure) noexcept;
void _zinqTcpwTimer_callback(zinqEvent event, zinqMsg msg, void *closure) noexcept;

// Opens an engine on the local address and port (host order; port 0: the system picks one).
// ZINQ_SOCKET_LIMIT when no UDP socket can be made, ZINQ_PORT_BUSY when it cannot be bound,
// ZINQ_NO_MEMORY when the record, a table or the read event cannot be made. *out is written
// only on success.
zinq_status _zinqTcp_OpenWith(_zinqTcp *out, zinq_ipaddr32 address, zinq_ipport16 port,
                              _zinqTcp_recvCallback recv, _zinqTcp_errorCallback err, void *closure,
                              const _zinqTcp_envRec *env, void *envClosure) noexcept;

// The bound UDP port, host order.
zinq_ipport16 _zinqTcp_GetPort(_zinqTcp engine) noexcept;
// Replaces the closure given to both callbacks.
void _zinqTcp_SetClosure(_zinqTcp engine, void *closure) noexcept;
// For an engine whose messages can go another way: a connection this engine opens whose SYN
// has gone unanswered once gives the messages queued on it back through `handback` (with the
// callbacks' closure; timer thread, no lock held), at that resend and each one after, and a
// send to that peer answers ZINQ_TIMEOUT, queueing nothing, until the handshake ends. Nor does
// a send wait on a peer that acknowledges nothing: it waits at most 5 seconds for queue space
// before it queues (then answers ZINQ_TIMEOUT, queueing nothing, and so do the sends after it
// at once while the queue stays full), and never after.
void _zinqTcp_SetHandback(_zinqTcp engine, _zinqTcp_handbackCallback handback) noexcept;
// The engine exists, its socket is valid and it is open.
zinq_bool _zinqTcp_IsValid(_zinqTcp engine) noexcept;
// Sets the inbox prefix (dotted text, one trailing "." allowed) that delivered messages must be
// addressed under; ZINQ_INVALID_SUBJECT when it does not parse.
zinq_status _zinqTcp_SetInboxPrefix(_zinqTcp engine, const char *prefix) noexcept;

// Sends the messages of the list (which stay the caller's; their wire bytes are referenced
// until acknowledged) to the peer (host order). ZINQ_INVALID_TRANSPORT when the engine is not
// valid or the connection cannot be restarted; ZINQ_NO_MEMORY for an empty list, when a
// connection cannot be made or when it is destroyed during the call; ZINQ_DELIVERY_FAILED
// when it is destroyed while the caller waits for queue space; ZINQ_TIMEOUT with a handback
// set while the connection's handshake goes unanswered or its send queue stays full (see
// _zinqTcp_SetHandback). Without a handback a full queue holds the caller until it has room.
zinq_status _zinqTcp_Send(_zinqTcp engine, zinq_ipaddr32 address, zinq_ipport16 port,
                          _zinqDpa messages, zinq_bool waitOnSend) noexcept;

// Closes the engine and frees it; a graceful close first lets each connection deliver what it
// has queued, for a few seconds at most. Always true.
zinq_bool _zinqTcp_Close(_zinqTcp engine, zinq_bool graceful) noexcept;

// Reads one datagram from the socket and handles it (the read event's work). I/O thread.
void _zinqTcp_ReadPacket(_zinqTcp engine) noexcept;
// Handles one received datagram from `from`. I/O thread (or a test standing in for it).
void _zinqTcp_ReceiveDatagram(_zinqTcp engine, const zinq_u8 *bytes, size_t length,
                              const struct sockaddr_in *from) noexcept;
// Completion of the read event's destroy.
void _zinqTcp_ReaderDestroyed(_zinqTcp engine) noexcept;

// The peer address key of conn_hash and inst_hash; answers the key length with its NUL.
zinq_u32 _zinqTcp_PeerKey(const struct sockaddr_in *peer, char *key, size_t size) noexcept;
// An own instance number for the peer from the current time, unused in the SYN-wait table
// and not the last one used towards the peer, recorded as that. Engine lock held.
zinq_u32 _zinqTcp_NewInstance(_zinqTcp engine, const struct sockaddr_in *peer) noexcept;
// Sends one datagram under `fd_lock`; reports a failure through perror with `what`.
void _zinqTcp_SendBytes(_zinqTcp engine, const zinq_u8 *bytes, size_t length,
                        const struct sockaddr_in *to, const char *what) noexcept;
// Hands messages from the peer to the receive callback, after releasing those whose send
// subject is not under the inbox prefix; destroys the list. No lock held.
void _zinqTcp_Deliver(_zinqTcp engine, const struct sockaddr_in *from, _zinqDpa messages) noexcept;
// The error callback, with the engine's closure. No lock held.
void _zinqTcp_ReportLoss(_zinqTcp engine, zinq_u8 direction, const struct sockaddr_in *peer,
                         zinq_u32 bytes) noexcept;

ZINQ_EXTERN_C_END
