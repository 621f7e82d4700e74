// Datagrams of the reliable unicast engine: the 32-byte header, the fragment option, the packet
// record that carries one datagram's worth of data, and the conversions between packets and
// datagram bytes. All multi-byte numbers on the wire are big-endian. No state, no locks: a
// packet belongs to whoever holds it (a connection's queues and tables, under its lock).
#pragma once

#include <cstddef>

#include "libqz/base/buffer.h"
#include "zinq/status.h"
#include "zinq/types.h"

// Sizes in bytes.
#define ZINQTCP_DATAGRAM_SIZE 1464 // largest datagram
#define ZINQTCP_HEADER_SIZE 32
#define ZINQTCP_PAYLOAD_SIZE 1432  // most data in a packet without options
#define ZINQTCP_FRAGMENT_SIZE 1412 // data of every fragment but the last
#define ZINQTCP_FRAGOPT_SIZE 20    // the fragment option, its type and length bytes included

// Option type of the fragment option.
#define ZINQTCP_OPT_FRAGMENT 4

// Bits of `flag`. There is no acknowledgement bit: every packet carries `ack_seq`.
#define ZINQTCP_FLAG_FIN 0x01
#define ZINQTCP_FLAG_SYN 0x02
#define ZINQTCP_FLAG_RST 0x04
#define ZINQTCP_FLAG_CLOSING 0x08 // the sender's engine is being closed gracefully

// Receive window in packets that every packet advertises.
#define ZINQTCP_WINDOW 32

// The header in host order; on the wire the fields stand in this order at offsets 0, 4, 8, 16,
// 24, 25, 26, 28, 29 and 30.
typedef struct _zinqTcp_header {
    zinq_u32 src_inst; // sender's instance for this connection (0 in an RST)
    zinq_u32 dst_inst; // receiver's instance as the sender knows it (0 in a first SYN)
    zinq_u64 src_seq;  // number of this packet; numbers count packets
    zinq_u64 ack_seq;  // lowest number the sender has not yet received
    zinq_u8 flag;      // ZINQTCP_FLAG_* bits
    zinq_u8 wnd_shift; // receive window = wnd_size << wnd_shift packets
    zinq_u16 wnd_size;
    zinq_u8 pad;
    zinq_u8 opt_len; // bytes of options behind the header: 0, or 20 for a fragment
    zinq_u16 csum;   // covers the bytes at offsets 0 to 15 only
} _zinqTcp_header;

// The fragment option in host order; on the wire: type 4, length 20, two pad bytes, then the
// three fields.
typedef struct _zinqTcp_fragOpt {
    zinq_u32 tlen;      // bytes of the whole message
    zinq_u64 first_seq; // number of the message's first fragment
    zinq_u32 offset;    // byte offset of this fragment in the message
} _zinqTcp_fragOpt;

// One packet queued, unacknowledged or received. The data is `data_len` bytes at `data_offset`
// of `data_buf`, on which the packet holds one reference (NULL when the packet has no data).
typedef struct _zinqTcp_packet {
    _zinqTcp_header header;
    _zinqTcp_fragOpt opt; // meaningful when header.opt_len is ZINQTCP_FRAGOPT_SIZE
    _zinqBuffer data_buf;
    zinq_u32 data_offset;
    zinq_u32 data_len;
    // `data_buf` is a packing buffer of ZINQTCP_PAYLOAD_SIZE bytes made for this packet alone,
    // so later messages may be copied behind the data.
    zinq_bool packing;
} _zinqTcp_packet;

ZINQ_EXTERN_C_BEGIN

// The checksum of a header: the 16 bytes of src_inst, dst_inst and src_seq summed as unsigned
// bytes, folded to 16 bits and complemented.
zinq_u16 _zinqTcp_ComputeChecksum(const _zinqTcp_header *header) noexcept;

// A window of `packets` as a 16-bit size and a shift: halved until it fits, counting halvings.
void _zinqTcp_WndSizeShift(zinq_u64 packets, zinq_u16 *size, zinq_u8 *shift) noexcept;

// Bytes of the datagram of a packet: header, options, data.
size_t _zinqTcp_PacketSize(const _zinqTcp_packet *packet) noexcept;
// Lays the packet out in `out` (at least _zinqTcp_PacketSize bytes), `csum` as stored.
size_t _zinqTcp_PacketToBytes(const _zinqTcp_packet *packet, zinq_u8 *out) noexcept;

// Reads a received datagram into `packet`: the header, the fragment option when the options
// carry one, and a new buffer holding a copy of the data (none when no data follows).
// ZINQ_INVALID_MSG for a datagram shorter than a header, with a bad checksum, with options
// that reach past its end or that cannot be walked, or with a fragment option of the wrong
// length; ZINQ_NO_MEMORY when the copy cannot be made. *packet is written only on success.
zinq_status _zinqTcp_ParseDatagram(const zinq_u8 *bytes, size_t length,
                                   _zinqTcp_packet *packet) noexcept;

// A zeroed packet record; NULL when out of memory.
_zinqTcp_packet *_zinqTcp_NewPacket(void) noexcept;
// Drops the packet's buffer reference and frees the record. Accepts NULL.
void _zinqTcp_FreePacket(_zinqTcp_packet *packet) noexcept;

ZINQ_EXTERN_C_END
