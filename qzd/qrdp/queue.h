// Packet records and the sequence-ordered queue every session keeps them in: a circular array
// indexed by sequence number, so the record of a number is found by a subtraction and a mask.
// A queue belongs to one session and is used only under that session's mutex.
#pragma once

#include <atomic>

#include "libqz/base/buffer.h"
#include "qzd/qrdp/packet.h"
#include "zinq/types.h"

// Record flags.
enum : zinq_u16 {
    QRDP_MSG_HOLD_DOWN = 0x01, // retransmitted, in hold-down (send)
    QRDP_MSG_REQUESTED = 0x02, // requested again during hold-down (send)
    QRDP_MSG_LOST = 0x04,      // given up; commit skips it (receive)
    QRDP_MSG_HELD_BACK = 0x08, // not yet transmitted (point-to-point send)
    QRDP_MSG_ACK = 0x10,       // the sender asked for an ack (point-to-point receive)
};

// One sequence number of a session: a packet, or a placeholder for a number expected but not
// yet received (`buffer` NULL).
typedef struct qzdQrdpMessageRec {
    zinq_u32 sequence;
    zinq_u32 nakCount;
    zinq_f64 time;          // send: seconds when first sent (0: not stamped)
    zinq_u32 bytesGathered; // reassembly progress, 0 = not started
    zinq_u32 totalLength;
    zinq_u16 fragmentCount;
    zinq_u16 fragmentsGathered;
    zinq_u16 flags;
    zinq_i8 holdDown;       // hold-down ticks left (send)
    zinq_u8 header[QRDP_HEADER_SIZE]; // as on the wire
    _zinqBuffer buffer;     // one reference; NULL for a placeholder
    zinq_u32 payloadOffset; // of the first payload byte in buffer->data
    zinq_u32 fragmentLength;
} qzdQrdpMessageRec;

typedef struct qzdQrdpQueueRec {
    zinq_u32 count;
    zinq_u32 capacity; // a power of two; one slot always stays free
    zinq_u32 mask;
    zinq_u32 minCapacity;
    zinq_u32 head; // slot of the lowest number
    zinq_u32 tail; // slot of the highest number
    zinq_ipaddr32 owner;
    zinq_u64 bytes; // fragment lengths of the entries that hold a packet
    qzdQrdpMessageRec **slots;
} qzdQrdpQueueRec;

// Records live now and ever made (the net pool figure).
extern std::atomic<zinq_u32> gQzdQrdpRecords;

qzdQrdpQueueRec *initMessageQueue(zinq_u32 capacity, zinq_ipaddr32 owner) noexcept;
void destroyMessageQueue(qzdQrdpQueueRec *queue) noexcept;
zinq_i64 findMessageIndex(const qzdQrdpQueueRec *queue, zinq_u32 sequence) noexcept;
qzdQrdpMessageRec *findMessage(const qzdQrdpQueueRec *queue, zinq_u32 sequence) noexcept;
qzdQrdpMessageRec *firstMessage(const qzdQrdpQueueRec *queue) noexcept;
qzdQrdpMessageRec *lastMessage(const qzdQrdpQueueRec *queue) noexcept;
// 1 when appended; 0 (logged) when out of memory or `message` does not follow the tail.
int addMessage(qzdQrdpQueueRec *queue, qzdQrdpMessageRec *message) noexcept;
// Only the head or the tail slot; the record is freed with its buffer.
void removeMessageAtIndex(qzdQrdpQueueRec *queue, zinq_u32 slot) noexcept;
void removeMessage(qzdQrdpQueueRec *queue, qzdQrdpMessageRec *message) noexcept;
void removeAllMessages(qzdQrdpQueueRec *queue) noexcept;
zinq_u32 shrinkMessageQueue(qzdQrdpQueueRec *queue) noexcept;

// A record holding the packet `header` with `length` payload bytes of `buffer` at `offset`
// (the buffer gets one more reference); NULL when out of memory (logged).
qzdQrdpMessageRec *make_data_packet(const zinq_u8 header[QRDP_HEADER_SIZE], _zinqBuffer buffer,
                                    zinq_u32 offset, zinq_u32 length) noexcept;
// A placeholder record for `sequence`; NULL when out of memory (logged).
qzdQrdpMessageRec *makePlaceholder(zinq_u32 sequence) noexcept;
// Stores `packet` (or a placeholder when NULL) under `sequence`: a placeholder in the queue
// takes over the packet, a duplicate is dropped; else the record is appended. The entry, or
// NULL when it could not be stored (the packet is freed either way but when it became the
// entry).
qzdQrdpMessageRec *save_message(qzdQrdpQueueRec *queue, qzdQrdpMessageRec *packet,
                                zinq_u32 sequence) noexcept;
void destroy_message(qzdQrdpMessageRec *message) noexcept;
