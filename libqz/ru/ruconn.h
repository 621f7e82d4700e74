// Connections of the reliable unicast engine: a three-way handshake with instance numbers that
// tell incarnations apart, the state machine, send and receive windows, congestion control in
// packets, the four timers, restart after a reset with the unacknowledged data, and the close.
//
// A connection is reference counted; the engine's tables hold one reference from creation to
// the close. Work that needs the engine's lock while holding the connection's takes a
// reference, drops the connection's lock, and checks `destroyed` after taking it again.
// Functions marked "lock held" expect the connection's lock held exactly once, so that they
// can drop it.
#pragma once

#include <netinet/in.h>

#include <atomic>

#include "libqz/base/dpq.h"
#include "libqz/base/hash.h"
#include "libqz/ru/ru.h"
#include "libqz/ru/rupacket.h"
#include "libqz/base/thread.h"

typedef enum _zinqTcp_state {
    ZINQTCP_CLOSED = 0,
    ZINQTCP_LISTEN = 1,
    ZINQTCP_SYN_SENT = 2,
    ZINQTCP_SYN_RCVD = 3,
    ZINQTCP_ESTABLISHED = 4,
    ZINQTCP_FIN_WAIT_1 = 5,
    ZINQTCP_FIN_WAIT_2 = 6,
    ZINQTCP_CLOSING = 7,
    ZINQTCP_CLOSE_WAIT = 8,
    ZINQTCP_LAST_ACK = 9,
    ZINQTCP_TIME_WAIT = 10
} _zinqTcp_state;

// A window of packet numbers.
typedef struct _zinqTcp_wnd {
    zinq_u64 start;
    zinq_u64 end;
    zinq_u64 next;
} _zinqTcp_wnd;

// What one connection may hold for reassembly, in bytes of the messages' totals: a message
// that straddles the start of the receive window and one that begins inside it, each as large
// as the largest message, and a window of packets that arrived ahead of their turn. A message
// that would take more is given up and counted as inbound loss.
#define ZINQTCP_MAX_REASSEMBLY (2ull * ZINQTCP_MAX_MESSAGE + ZINQTCP_WINDOW * ZINQTCP_PAYLOAD_SIZE)
// Messages given up that a connection remembers, so that their later fragments are dropped
// without being counted again: as many as can have a fragment in the receive window. The
// oldest is forgotten first.
#define ZINQTCP_MAX_GIVEN_UP ZINQTCP_WINDOW

// Reassembly of one message from fragments, or one packet that arrived ahead of its turn.
typedef struct _zinqTcp_msg {
    _zinqBuffer data_buf; // the whole message (or the early packet's data)
    zinq_u32 tlen;        // bytes of the message (or of the packet's data)
    zinq_bool ready;      // every byte is in
    zinq_u32 len_read;    // bytes received
    zinq_u64 next_seq;    // one above the highest fragment number received
    zinq_bool *seq_nums;  // one flag a fragment, tlen / 1412 + 1 of them; NULL for a packet
} _zinqTcp_msg;

// Everything but `refs` is guarded by `lock`.
struct _zinqTcp_conn {
    zinq_bool active;     // this side sent the first SYN
    zinq_bool idle;       // no packet of the peer's incarnation since the idle timer last ran
    zinq_bool running;    // the timers act
    zinq_bool destroyed;  // closed; freed with the last reference
    zinq_bool waitOnSend; // the current send asked short packets to wait
    // With a handback: a send waited out its bound for queue space; later sends answer at once
    // until the queue has room again.
    zinq_bool sendStalled;
    _zinqTcp_state state;
    // [0] last cumulative acknowledgement received, [1] duplicates counted after it,
    // [2] the retransmission timer is armed
    zinq_u64 last_ack[3];
    std::atomic<zinq_u32> refs;
    _zinqTcp_wnd send_wnd; // start: oldest unacknowledged; end: first not yet sendable
    _zinqTcp_wnd recv_wnd; // start: next expected; end: start + 32
    zinq_u64 cwnd;         // congestion window, packets
    zinq_u64 cwnd_count;   // acknowledgements towards the next increase in avoidance
    zinq_u64 ssthresh;
    zinq_u64 adv_wnd;  // the peer's receive window, packets
    zinq_u64 fin_recv; // number of a FIN that arrived ahead of missing packets, 0 none
    zinq_u32 my_inst;
    zinq_u32 peer_inst;
    struct sockaddr_in dst_s_addr; // where the peer's SYN or SYN-ACK came from
    struct sockaddr_in dst_r_addr; // where every packet goes
    int sd;
    __zinqMutexRec lock;
    _zinqU64Hash recv_store;  // number -> _zinqTcp_msg; made on first use
    zinq_u64 recv_held;       // sum of `tlen` over recv_store, at most ZINQTCP_MAX_REASSEMBLY
    _zinqDpq send_q;          // packets to send; made on first use
    _zinqDpq send_wait_q;     // short packets waiting to be packed further; made on first use
    _zinqU64Hash unack_cache; // number -> packet sent and not acknowledged
    zinq_u64 *bad_data;       // first numbers of messages given up, oldest first
    zinq_u32 bad_count;       // at most ZINQTCP_MAX_GIVEN_UP
    zinq_u32 bad_alloc;
    zinq_f64 rto; // retransmission interval, seconds
    // The four timers by _zinqTcp_timer (sendWaitEvent, rtoEvent, itoEvent, twEvent); 0 none.
    zinq_u32 timers[ZINQTCP_TIMERS];
    // Destroys of each timer whose completion has not run yet; the completion holds a
    // reference of its own and broadcasts the timer's condition.
    zinq_u32 timerDestroys[ZINQTCP_TIMERS];
    __zinqConditionRec timerCompleted[ZINQTCP_TIMERS];
    __zinqConditionRec bufNotFull;   // a sender may queue again
    __zinqConditionRec readyToClose; // a graceful engine close may go on
    _zinqTcp transport;
};
typedef struct _zinqTcp_conn _zinqTcp_connRec, *_zinqTcp_connection;

ZINQ_EXTERN_C_BEGIN

// A connection to the peer (host order), entered in the engine's table. Active: sends its SYN
// at once (SYN_SENT); passive: LISTEN, for a SYN that arrived. NULL when memory runs out or
// the SYN cannot be sent. Engine lock held.
_zinqTcp_connection _zinqTcp_NewConnection(_zinqTcp engine, zinq_ipaddr32 address,
                                           zinq_ipport16 port, zinq_u64 peerWindow,
                                           zinq_bool active) noexcept;
// Starts a new incarnation towards the peer. initSend: a send found the connection finished;
// the send side starts afresh. Otherwise a reset arrived with data outstanding, which is sent
// again. False when the connection was destroyed meanwhile or the SYN cannot be sent.
// Lock held; the engine's lock may be held too.
zinq_bool _zinqTcp_RestartConnection(_zinqTcp_connection conn, zinq_bool initSend) noexcept;
// Removes the connection from the engine and frees its queues; nothing when already
// destroyed. Neither the connection's lock nor the engine's may be held.
void _zinqTcp_CloseConnection(_zinqTcp_connection conn) noexcept;
void _zinqTcp_RetainConn(_zinqTcp_connection conn) noexcept;
// The last reference frees the record.
void _zinqTcp_ReleaseConn(_zinqTcp_connection conn) noexcept;

// Receive path, I/O thread. The SYN and SYN-ACK handlers run with the engine's lock held;
// ConnectionReceive with a reference and no lock.
void _zinqTcp_ReceivedSYN(_zinqTcp engine, const _zinqTcp_packet *syn,
                          const struct sockaddr_in *from) noexcept;
void _zinqTcp_ReceivedSYNACK(_zinqTcp engine, const _zinqTcp_packet *synAck,
                             const struct sockaddr_in *from) noexcept;
void _zinqTcp_ConnectionReceive(_zinqTcp_connection conn, const _zinqTcp_packet *packet,
                                const struct sockaddr_in *from) noexcept;

// Windows and acknowledgements. Lock held.
void _zinqTcp_ReceivedACK(_zinqTcp_connection conn, zinq_u64 ack) noexcept;
void _zinqTcp_AdjustSWnd(_zinqTcp_connection conn, zinq_u64 ack) noexcept;

// Sending. Lock held.
zinq_bool _zinqTcp_SendSYN(_zinqTcp_connection conn) noexcept;
// Numbers and sends queued packets while the window is open; answers how many went.
zinq_u32 _zinqTcp_SendDataPacket(_zinqTcp_connection conn) noexcept;
void _zinqTcp_SendACK(_zinqTcp_connection conn) noexcept;
zinq_bool _zinqTcp_SendFIN(_zinqTcp_connection conn) noexcept;
// An RST numbered `number` to the destination instance; no connection needed.
void _zinqTcp_SendRST(_zinqTcp engine, zinq_u64 number, zinq_u32 dstInst,
                      const struct sockaddr_in *to) noexcept;
// Sends a numbered packet; with `keep` it first goes into the unacknowledged table (false when
// that fails, nothing sent).
zinq_bool _zinqTcp_PacketSend(_zinqTcp_connection conn, _zinqTcp_packet *packet,
                              zinq_bool keep) noexcept;
void _zinqTcp_PacketResend(_zinqTcp_connection conn, _zinqTcp_packet *packet) noexcept;

// This side's SYN has gone unanswered at least once. Lock held.
zinq_bool _zinqTcp_HandshakeStalled(_zinqTcp_connection conn) noexcept;
// True while packets are queued, waiting or unacknowledged. Lock held.
zinq_bool _zinqTcp_HasPending(_zinqTcp_connection conn) noexcept;
// The send queue is below its limit (count x 1464 bytes under 4000000). Lock held.
zinq_bool _zinqTcp_QueueHasRoom(_zinqTcp_connection conn) noexcept;

// Timer expiry and destroy completion, on the timer thread; `timer` is the expiring timer's id.
void _zinqTcp_TimerExpired(_zinqTcp_connection conn, _zinqTcp_timer kind, zinq_u32 timer) noexcept;
void _zinqTcp_TimerDestroyed(_zinqTcp_connection conn, _zinqTcp_timer kind) noexcept;

ZINQ_EXTERN_C_END
