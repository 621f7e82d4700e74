// Point-to-point traffic between two daemons: inbox replies and messages for a client of one
// other daemon. The sending session numbers the packets, keeps at most 25 unacknowledged ones
// in flight and polls the receiver with ack-me packets, giving up after 60 s of silence; the
// receiving session orders and reassembles, naks what is missing (at once, then every 4 s),
// acks what the sender asked to have acknowledged and gives a number up after 16 naks.
//
// Sessions live in the point-to-point entries of a service port (types 2 and 3): the entry's
// peers hash maps each local address to a hash of the sessions with the peers there, keyed
// (peer port, peer source id); the peer port is 0 but under -reuse-port.
#pragma once

#include "qzd/qrdp/session.h"

struct qzdIncomingPacketRec;

#define QRDP_PTP_WINDOW 25u        // packets in flight before the sender asks for an ack
#define QRDP_PTP_START 1000u       // the ack-me number that starts a stream
#define QRDP_PTP_NAK_LIMIT 15u     // a number is naked at most 16 times
#define QRDP_PTP_NAK_INTERVAL 4.0  // seconds between nak passes
#define QRDP_PTP_ACKME_TICK 0.1    // the ack-me timer's first interval
#define QRDP_PTP_GIVE_UP 60.0      // seconds of silence before the sender gives up

typedef struct qzdQrdpPtpSendRec {
    qzdQrdpSessionRec general; // first
    zinq_ipaddr32 peer;        // the peer's source id
    // Guarded by general.mutex.
    zinq_u32 peerInstance;     // from the first ack or nak; 0 until then
    zinq_u32 lastTransmitted;  // 1000 at creation
    qzdQrdpQueueRec *queue;    // sent and held packets until acknowledged
    zinq_u32 inFlight;         // transmitted since the last accepted ack
    zinq_u32 lastAssigned;     // 1000 at creation: the first packet is 1001
    zinq_u32 packetsSent, packetsAcked;
    zinq_u32 ackmeTimer;
    zinq_u32 ackmeTicks;
    zinq_f64 ackmeInterval;
    zinq_f64 totalWait;        // seconds polled without an answer
    zinq_u32 ackmeOutstanding; // ack-mes sent since the last accepted ack
    zinq_bool firstHold;       // after the first packet until the first ack
    zinq_u32 window;
    zinq_ipport16 peerPort;    // where the packets go (network order)
    zinq_ipport16 keyPort;     // 0 but under -reuse-port
} qzdQrdpPtpSendRec;

typedef struct qzdQrdpPtpRecvRec {
    qzdQrdpSessionRec general; // first
    zinq_ipaddr32 peer;        // the peer's source id
    // Guarded by general.mutex.
    zinq_u32 peerInstance;
    qzdQrdpQueueRec *reorder;
    zinq_u32 lastCommitted;    // 0: nothing yet
    zinq_u32 nakLimit;
    zinq_u32 nakTimer;
    zinq_ipport16 peerPort;    // where acks and naks go (network order)
    zinq_ipport16 keyPort;
} qzdQrdpPtpRecvRec;

// Packet handlers (no lock held; the packet's length is checked for its kind).
void handle_in_pt_msg(const struct qzdIncomingPacketRec *packet) noexcept;
void handle_in_ptackme_pkt(const struct qzdIncomingPacketRec *packet) noexcept;
void handle_in_ptack_pkt(const struct qzdIncomingPacketRec *packet) noexcept;
void handle_in_ptnak_pkt(const struct qzdIncomingPacketRec *packet) noexcept;

// A 24-byte ack for `number` to the session's peer (the commit acks numbers whose sender asked
// for it). Session mutex held.
void sendPtAckToHost(qzdQrdpSessionRec *session, zinq_u32 number) noexcept;

// Takes the session out of use: not alive, timer cleared, the table's reference dropped. A
// sending session's packets not yet acknowledged are counted lost (error 4). Daemon mutex
// held, session mutex not.
void _qzdQrdp_DestroyUnicastSend(qzdQrdpPtpSendRec *session) noexcept;
void _qzdQrdp_DestroyUnicastListen(qzdQrdpPtpRecvRec *session) noexcept;

// Every session of a point-to-point entry (type 2 or 3), destroyed, with the inner hashes.
// Daemon mutex held.
void _qzdQrdp_DestroyPeers(qzdQrdpEntryRec *entry) noexcept;
// The sessions of both directions with a restarted peer (key port, source id) of a service
// port. Takes the daemon mutex.
void _qzdQrdp_TearDownPeer(zinq_ipport16 port, zinq_ipaddr32 peer, zinq_ipport16 keyPort) noexcept;

// Timer expiries of the point-to-point sessions.
void _qzdQrdp_PtpTimer(qzdQrdpSessionRec *session, zinq_u32 kind, zinq_u32 id) noexcept;
