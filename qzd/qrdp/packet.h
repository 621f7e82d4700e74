// The wire form of the reliable datagram engine: the 32-byte header every datagram starts
// with, the packet kinds, the retention window code, the checks a received data packet must
// pass before anything reads its payload, and the engine's error table.
#pragma once

#include "zinq/types.h"

#define QRDP_MAGIC 0x88FA6923u
#define QRDP_HEADER_SIZE 32u  // data packets and null broadcasts
#define QRDP_CONTROL_SIZE 24u // requests (plus their list), rejects, point-to-point control
#define QRDP_MAX_PAYLOAD 1432u
#define QRDP_PACKET_SIZE (QRDP_HEADER_SIZE + QRDP_MAX_PAYLOAD)
#define QRDP_MAX_FRAGMENTS 65535u
#define QRDP_MAX_BATCH (QRDP_MAX_FRAGMENTS * QRDP_MAX_PAYLOAD)
#define QRDP_REQUEST_MAX_LIST 800u // bytes of the number list of one request: 200 numbers
#define QRDP_REQUEST_BUFFER 1456u
#define QRDP_FIRST_SEQUENCE 1001u
#define QRDP_ROLLOVER_LIMIT 0xFEFFFFFFu // using a number above it ends the send session
#define QRDP_ROLLOVER_DEBUG_START 0xFEFFFF00u // last sent of a new session with debug bit 15
#define QRDP_REQUEST_WINDOW 0x8000u   // window field of a retransmission request

// Packet kinds (header bytes 16-17).
enum : zinq_u16 {
    QRDP_DATA = 1,
    QRDP_REQUEST = 3,
    QRDP_NULL_BROADCAST = 4,
    QRDP_REJECT = 5,
    QRDP_PTP_DATA = 6,
    QRDP_PTP_ACKME = 7,
    QRDP_PTP_ACK = 8,
    QRDP_PTP_NAK = 9,
};

// The header with its fields in host order, addresses in network order.
typedef struct qzdQrdpHeaderRec {
    zinq_u32 magic;
    zinq_ipaddr32 sourceId;
    zinq_u32 instance;
    zinq_ipaddr32 destination;
    zinq_u16 type;
    zinq_u16 window;
    zinq_u32 sequence;
    zinq_u32 totalLength;
    zinq_u16 fragmentLength;
    zinq_u16 fragmentIndex;
} qzdQrdpHeaderRec;

// Error indexes of the engine (rows of _qzd_DescribeError's table).
enum : zinq_u32 {
    QRDP_ERR_BAD_PACKET = 0,
    QRDP_ERR_OUT_TIMED_OUT = 1,
    QRDP_ERR_IN_TIMED_OUT = 2,
    QRDP_ERR_IN_NOT_SATISFIED = 3,
    QRDP_ERR_PTP_NOT_ACKED = 4,
    QRDP_ERR_PTP_IN_LOST = 5,
    QRDP_ERR_RETRANSMITTED = 6,
    QRDP_ERR_GAP = 7,
    QRDP_ERR_RESTARTED = 8,
    QRDP_ERR_SHED = 9,
    QRDP_ERR_SUPPRESSED = 10,
    QRDP_ERR_DEST_MISSING = 11,
    QRDP_ERR_DEST_PRESENT = 12,
    QRDP_ERR_REQ_DEST_MISSING = 13,
    QRDP_ERR_REQ_DEST_PRESENT = 14,
    QRDP_ERR_TOO_LARGE = 15,
    QRDP_ERR_BACKLOG = 16,
    QRDP_ERRORS = 17,
};

// Writes the first `size` bytes (24 or 32) of the header.
void _qzdQrdp_EncodeHeader(const qzdQrdpHeaderRec *header, zinq_u8 *out, zinq_u32 size) noexcept;
// Reads 32 header bytes; the caller has checked there are 32 (the last 8 of a 24-byte control
// packet are read as 0 when `size` is 24).
void _qzdQrdp_DecodeHeader(const zinq_u8 *in, zinq_u32 size, qzdQrdpHeaderRec *header) noexcept;

zinq_u32 _qzdQrdp_GetU32(const zinq_u8 *at) noexcept;
void _qzdQrdp_SetU32(zinq_u8 *at, zinq_u32 value) noexcept;
zinq_u16 _qzdQrdp_GetU16(const zinq_u8 *at) noexcept;
void _qzdQrdp_SetU16(zinq_u8 *at, zinq_u16 value) noexcept;

// The sender's window code for packet `sequence` when `windowStart` is the lowest number it
// still holds.
zinq_u16 _qzdQrdp_WindowCode(zinq_u32 sequence, zinq_u32 windowStart) noexcept;
// The count of packets a window code says the sender holds up to the packet: true with
// *count for the 01 and 10 forms, false when the code tells nothing.
bool _qzdQrdp_WindowCount(zinq_u16 code, zinq_u32 *count) noexcept;

// Fragments a batch of `length` bytes needs (0 bytes: one packet).
zinq_u32 _qzdQrdp_FragmentCount(zinq_u32 length) noexcept;

// True when a data packet of `length` datagram bytes is whole and self-consistent: its
// payload lies inside the datagram, an unfragmented packet's total equals its fragment
// length, and a fragment belongs to a batch of at most 65535 full fragments with only the
// last one short, so reassembly never writes past the room it takes for the total.
bool _qzdQrdp_DataPacketValid(const qzdQrdpHeaderRec *header, zinq_u32 length) noexcept;
