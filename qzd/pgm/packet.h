// The wire form of the PGM engine: packets of raw IP protocol 113 with their 16-byte common
// header, the bodies of SPM, ODATA, RDATA, NAK and NCF, the options (OPT_LENGTH, OPT_FRAGMENT,
// OPT_NAK_LIST), the checksum and its per-type policy, and the session id split over the GSI
// and the session-id port. Writers and readers never assume alignment; every length a packet
// states is checked against the bytes at hand before anything is read or copied. No state.
#pragma once

#include <stddef.h>

#include "zinq/status.h"
#include "zinq/types.h"

#define PGM_PROTOCOL 113
#define PGM_HEADER_SIZE 16u
#define PGM_DATA_BODY 24u         // header and the data body: payload offset without options
#define PGM_CONTROL_SIZE 36u      // SPM; NAK and NCF without options
#define PGM_FRAGMENT_OPTIONS 20u  // OPT_LENGTH and OPT_FRAGMENT
#define PGM_MAX_PAYLOAD 1444u     // an unfragmented packet's payload; also the batch threshold
#define PGM_FRAGMENT_PAYLOAD 1424u
#define PGM_MAX_PACKET 1468u
#define PGM_NAK_WRITE_MAX 62u     // sequence numbers the engine writes into one NAK or NCF
#define PGM_NAK_READ_MAX 63u      // the body's number and a list of 62 at most, when reading
#define PGM_MAX_MESSAGE (64u << 20) // the largest message a fragment may belong to
#define PGM_ROUTER_ALERT_SIZE 4u

// Packet types (header byte 4).
enum : zinq_u8 {
    PGM_SPM = 0,
    PGM_ODATA = 4,
    PGM_RDATA = 5,
    PGM_NAK = 8,
    PGM_NCF = 10,
};

// Options byte (header byte 5) and option kinds.
enum : zinq_u8 {
    PGM_OPTIONS_PRESENT = 0x01,
    PGM_OPTIONS_NETWORK = 0x02, // a NAK list is present
    PGM_OPT_LENGTH = 0x00,
    PGM_OPT_FRAGMENT = 0x01,
    PGM_OPT_NAK_LIST = 0x02,
    PGM_OPT_END = 0x80,
};

// The IP Router Alert option, carried by every type but ODATA.
extern const zinq_u8 kQzdPgmRouterAlert[PGM_ROUTER_ALERT_SIZE];

// Who a packet speaks for: the source's GSI address and 32-bit session id, and the service
// port (network order).
typedef struct qzdPgmIdentityRec {
    zinq_ipaddr32 gsi;      // network order
    zinq_u32 sessionId;     // host order
    zinq_ipport16 port;     // network order
} qzdPgmIdentityRec;

// A fragment's option.
typedef struct qzdPgmFragmentRec {
    zinq_u32 first;   // sequence number of the message's fragment at offset 0
    zinq_u32 offset;  // of this fragment's payload within the message
    zinq_u32 length;  // of the whole message
} qzdPgmFragmentRec;

// A packet read by _qzdPgm_Parse. Offsets count from the first byte of the PGM header.
typedef struct qzdPgmPacketRec {
    zinq_u8 type;
    zinq_u8 options;
    zinq_u16 checksum;          // as written
    zinq_ipport16 port;         // the service port (the source port field of a NAK)
    qzdPgmIdentityRec id;       // GSI and the rebuilt session id; id.port = `port`
    zinq_u16 tsduLength;
    // SPM: sequence, trail, lead, family, path NLA. Data: sequence, trail. NAK and NCF:
    // the source and group NLAs and every requested number in `list` (list[0] the body's).
    zinq_u32 sequence, trail, lead;
    zinq_u16 family;
    zinq_ipaddr32 pathNla, sourceNla, groupNla;
    zinq_u32 list[PGM_NAK_READ_MAX];
    zinq_u32 listCount;
    zinq_bool fragmented;
    qzdPgmFragmentRec fragment;
    zinq_u32 payloadOffset, payloadLength; // data packets
} qzdPgmPacketRec;

ZINQ_EXTERN_C_BEGIN

// The Internet checksum (one's-complement sum of 16-bit words, an odd byte padded with 0).
zinq_u16 _qzdPgm_InternetChecksum(const zinq_u8 *data, size_t length) noexcept;
// Computes a packet's checksum with the field zeroed and stores it; 0 is written as 0xFFFF.
void _qzdPgm_SetChecksum(zinq_u8 *packet, size_t length) noexcept;
// True when the checksum policy takes the packet: ODATA and RDATA always verified; SPM, NCF
// and NAK verified unless their checksum field is 0. `packet` holds at least 16 bytes.
bool _qzdPgm_ChecksumAcceptable(const zinq_u8 *packet, size_t length) noexcept;

// The header's session id fields: bits 0-15 in GSI bytes 4-5 (least significant first), bits
// 16-31 in the session-id port (bits 16-23 first). `atSourcePort` false for a NAK, whose
// session-id port is the destination port field.
void _qzdPgm_PutSessionId(zinq_u8 *header, zinq_u32 sessionId, bool atSourcePort) noexcept;
zinq_u32 _qzdPgm_GetSessionId(const zinq_u8 *header, bool atSourcePort) noexcept;

// Writers: each fills `out` (room for the whole packet: PGM_MAX_PACKET is always enough)
// with header, body, options, payload and checksum, and returns the packet's length, or 0
// when it does not fit `room` or the arguments are out of range.
size_t _qzdPgm_WriteSpm(zinq_u8 *out, size_t room, const qzdPgmIdentityRec *id,
                        zinq_u32 spmSequence, zinq_u32 trail, zinq_u32 lead,
                        zinq_ipaddr32 pathNla) noexcept;
// ODATA or RDATA; `fragment` NULL for an unfragmented packet (at most 1444 payload bytes,
// 1424 for a fragment).
size_t _qzdPgm_WriteData(zinq_u8 *out, size_t room, zinq_u8 type, const qzdPgmIdentityRec *id,
                         zinq_u32 sequence, zinq_u32 trail, const qzdPgmFragmentRec *fragment,
                         const void *payload, size_t payloadLength) noexcept;
// NAK or NCF for 1 to 62 numbers; `id` names the source asked (its port the service port).
size_t _qzdPgm_WriteNak(zinq_u8 *out, size_t room, zinq_u8 type, const qzdPgmIdentityRec *id,
                        const zinq_u32 *sequences, zinq_u32 count, zinq_ipaddr32 sourceNla,
                        zinq_ipaddr32 groupNla) noexcept;

// Finds the PGM packet inside a received IP datagram: skips the IP header (its length from
// the low four bits of the first byte) and a Router Alert word that follows it. True with the
// offset when the datagram is IPv4 of protocol 113 with at least 36 bytes after the skipped
// parts; else false with *protocol and *remaining for the log line.
bool _qzdPgm_Locate(const zinq_u8 *datagram, size_t length, size_t *offset, int *protocol,
                    long *remaining) noexcept;

// Reads a PGM packet of `length` bytes (no IP header): header, the body of its type and its
// options. ZINQ_OK; ZINQ_CORRUPT_MSG when a length runs past the packet, the option area is
// malformed, a NAK list would exceed 63 numbers or a fragment lies outside its message;
// ZINQ_NOT_FOUND for a type the engine does not handle. The checksum is not looked at.
zinq_status _qzdPgm_Parse(const zinq_u8 *packet, size_t length, qzdPgmPacketRec *out) noexcept;

ZINQ_EXTERN_C_END
