// The multicast send side: batching client messages into numbered datagrams, retention for
// the reliability time, null broadcasts while quiet, and the retransmission service.
#pragma once

#include "qzd/qrdp/session.h"

struct qzdNetworkRec;
struct __zinqDpa;
struct __zinqMsg;

// A batch of message images taken from client buffers, waiting to be numbered and sent: the
// images stay in their client buffer while they follow each other there, else they are copied
// into an engine buffer of the batch's own.
typedef struct qzdQrdpBatchRec {
    _zinqBuffer buffer; // one reference; NULL while empty
    zinq_u32 offset;
    zinq_u32 length;
    zinq_bool copied;   // in an engine buffer of its own (more can be copied behind)
} qzdQrdpBatchRec;

// The wire size of a message image (its size word).
zinq_u32 _qzdQrdp_WireSize(const struct __zinqMsg *message) noexcept;
// Appends a message image of `size` bytes (at most one datagram's payload behind a non-empty
// batch); ZINQ_NO_MEMORY (the batch is then emptied).
zinq_status _qzdQrdp_BatchAppend(qzdQrdpBatchRec *batch, const struct __zinqMsg *message,
                                 zinq_u32 size) noexcept;
// Hands the batch over: the caller gets its buffer reference and the batch is empty.
qzdQrdpBatchRec _qzdQrdp_BatchTake(qzdQrdpBatchRec *batch) noexcept;
// The header every data packet of a batch shares, with the batch's fragment count in
// *fragments; false (error 1 reported) when the batch needs more fragments than a message may
// have. Session mutex held.
bool _qzdQrdp_BatchHeader(qzdQrdpSessionRec *g, const qzdQrdpBatchRec &batch, zinq_u16 type,
                          zinq_ipaddr32 destination, qzdQrdpHeaderRec *h,
                          zinq_u32 *fragments) noexcept;
// Fragment `index` of the batch as a data packet numbered `sequence`; NULL when out of memory.
struct qzdQrdpMessageRec *_qzdQrdp_BatchPacket(qzdQrdpHeaderRec *h, const qzdQrdpBatchRec &batch,
                                               zinq_u32 fragments, zinq_u32 index,
                                               zinq_u32 sequence) noexcept;

typedef struct qzdQrdpSendSessionRec {
    qzdQrdpSessionRec general; // first
    // Guarded by general.mutex.
    zinq_f64 coarseClock; // refreshed every second by the unbuffer timer
    zinq_f64 stampTime;   // time stamp given to packets as first sent
    zinq_f64 lastStamp;   // when the last two thousand-packet blocks began
    zinq_u32 lastStampSequence;
    zinq_f64 previousStamp;
    zinq_u32 previousStampSequence;
    zinq_f64 nullInterval;      // the null-broadcast interval wanted
    zinq_f64 nullArmed;         // the one the timer runs with
    zinq_u32 nullTicks;         // since the last data packet
    zinq_u32 nullTimer;
    zinq_u32 nullIndex;         // schedule index
    qzdQrdpQueueRec *retention; // packets kept for retransmission
    zinq_u32 lastSent;
    zinq_u32 holdDownHigh, holdDownLow;
    zinq_u32 retransTimer;
    zinq_u32 unbufferTimer;
    zinq_u32 highestSent;
    zinq_u32 windowStart; // the lowest number still held
    // Retransmission control (with a loss tolerance): datagrams and bytes sent, first
    // transmissions and retransmissions alike, sampled every 0.5 s, and the requesting hosts.
    zinq_u32 rxcPackets;
    zinq_u64 rxcBytes;
    qzdQrdpRingRec load;
    zinq_u32 rxcTimer;
    _zinqU64Hash hosts; // source id -> requesting host
} qzdQrdpSendSessionRec;

// Serves a retransmission request (type 3). No lock held.
void handle_retrans_req_pkt(const struct qzdIncomingPacketRec *packet) noexcept;
