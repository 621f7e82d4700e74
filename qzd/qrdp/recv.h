// The multicast receive side: per remote sending daemon the stream in sequence order, gaps
// found from numbers and null broadcasts, retransmission requests after a random delay with
// exponential back-off, giving up after the reliability time, every loss counted, restarts
// detected, and in-order data handed to the core.
#pragma once

#include "qzd/qrdp/session.h"
#include "qzd/qrdp/seam.h"

struct qzdIncomingPacketRec;

// The most numbers a receiver keeps placeholders for behind one sender: a window cannot make it
// hold more; numbers further back are given up as lost. A sender whose numbers jump further
// than this beyond the highest seen is taken up anew at the new number, as after a restart
// (what it skipped counted as lost).
#define QRDP_MAX_GAP 65536u
// The most numbers all senders of one receive session may be waited for at once (the span
// from each one's last committed number to its highest seen): a gap beyond what is left of it
// is given up at once, older numbers first.
#define QRDP_SESSION_SPAN (2 * QRDP_MAX_GAP)
// The null-broadcast period of a quiet sender, seconds: a sender silent for the reliability
// time and two of these is forgotten.
#define QRDP_NULL_BC_PERIOD 30.0
// The most numbers a sender that gives no window is asked for at once.
#define QRDP_LARGEST_BLIND_GAP 2000u
// The default and the floor of the maximum back-off, milliseconds.
#define QRDP_DEFAULT_BACKOFF_MS 50u

typedef struct qzdQrdpSenderRec {
    // Guarded by session->general.mutex.
    zinq_ipaddr32 replyAddress;
    zinq_u32 instance;
    struct qzdQrdpRecvSessionRec *session; // retained
    zinq_ipaddr32 sourceId;
    zinq_bool progress;     // a repair arrived since the monitor last looked
    zinq_u32 nextExpected;  // lowest number missing while a repair runs
    zinq_u32 highestSeen;   // highest number known to exist
    zinq_u32 requestEnd;    // end of the range of the current request pass
    qzdQrdpQueueRec *reorder;
    zinq_u32 lastCommitted; // last number delivered or given up; 0: nothing yet
    zinq_u32 gapEnd;
    zinq_bool fastMonitoring;
    zinq_u32 lostTimer, monitorTimer, requestTimer;
    zinq_u32 backoffExponent;
    zinq_i32 refcount;
    zinq_bool alive;
    zinq_ipport16 replyPort;
    zinq_ipport16 keyPort;
    // Retransmission control: what was asked of this sender.
    zinq_u32 rxcHighest; // highest number requested
    zinq_u64 rxcRepeats; // requests for a number not above it
    zinq_u64 rxcRequests;
    zinq_f64 lastHeard; // seconds: its last data, null broadcast or reject
} qzdQrdpSenderRec;

typedef struct qzdQrdpRecvSessionRec {
    qzdQrdpSessionRec general; // first
    // Guarded by general.mutex.
    zinq_u32 backoffTimer;
    zinq_u32 maxBackoff;     // milliseconds, at least 1
    zinq_f64 backoffDelay;   // seconds; the same for every sender until the next draw
    zinq_u32 largestBlindGap;
    _zinqU64Hash senders;    // (key port, source id) -> sender
    zinq_ipaddr32 group;
    zinq_u32 packetsReceived; // new data packets
    zinq_u64 bytesReceived;
    qzdQrdpRingRec load;      // {packets, bytes} every 0.5 s, with retransmission control
    zinq_u32 rxcTimer;
    zinq_u32 expireTimer;          // forgets silent senders
    qzdSenderBoundRec senderBound; // at most QZD_MAX_SENDERS senders
    zinq_bool spanLogged;          // the session span was hit and said so
} qzdQrdpRecvSessionRec;

// Makes the receive session of a type-1 entry. Daemon mutex held.
zinq_status createMulticastRecv(qzdQrdpEntryRec *entry, struct qzdNetworkRec *network,
                                zinq_ipaddr32 group) noexcept;

// Packet handlers (no lock held).
void handle_mcdata_pkt(const struct qzdIncomingPacketRec *packet) noexcept;
void handle_nullbc_pkt(const struct qzdIncomingPacketRec *packet) noexcept;
void handle_retrans_rej_pkt(const struct qzdIncomingPacketRec *packet) noexcept;
