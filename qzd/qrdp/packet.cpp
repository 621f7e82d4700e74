// Header codec, window codes, data-packet checks and the error table.
#include "qzd/qrdp/packet.h"

#include <cstring>

#include "qzd/qrdp/seam.h"

// Turns headers into wire bytes and back, computes window codes and fragment counts, checks data
// packets and describes errors. Numbers travel with the high byte first and are built by shifts,
// so host byte order and alignment don't matter; addresses are copied as they are because they are
// already in network order. _qzdQrdp_DataPacketValid works on a header that _qzdQrdp_DecodeHeader
// has filled and relies on _qzdQrdp_FragmentCount for the batch layout. The functions keep no
// state, and the error table is constant.
zinq_u32 _qzdQrdp_GetU32(const zinq_u8 *at) noexcept
{
    return (zinq_u32{at[0]} << 24) | (zinq_u32{at[1]} << 16) | (zinq_u32{at[2]} << 8) | at[3];
}

void _qzdQrdp_SetU32(zinq_u8 *at, zinq_u32 value) noexcept
{
    at[0] = static_cast<zinq_u8>(value >> 24);
    at[1] = static_cast<zinq_u8>(value >> 16);
    at[2] = static_cast<zinq_u8>(value >> 8);
    at[3] = static_cast<zinq_u8>(value);
}

zinq_u16 _qzdQrdp_GetU16(const zinq_u8 *at) noexcept
{
    return static_cast<zinq_u16>((at[0] << 8) | at[1]);
}

void _qzdQrdp_SetU16(zinq_u8 *at, zinq_u16 value) noexcept
{
    at[0] = static_cast<zinq_u8>(value >> 8);
    at[1] = static_cast<zinq_u8>(value);
}

void _qzdQrdp_EncodeHeader(const qzdQrdpHeaderRec *h, zinq_u8 *out, zinq_u32 size) noexcept
{
    _qzdQrdp_SetU32(out, h->magic);
    memcpy(out + 4, &h->sourceId, 4); // addresses travel as they are kept: network order
    _qzdQrdp_SetU32(out + 8, h->instance);
    memcpy(out + 12, &h->destination, 4);
    _qzdQrdp_SetU16(out + 16, h->type);
    _qzdQrdp_SetU16(out + 18, h->window);
    _qzdQrdp_SetU32(out + 20, h->sequence);
    // A control packet ends after the sequence number, so its buffer may be just 24 bytes and must
    // not be written beyond that.
    if (size < QRDP_HEADER_SIZE) return;
    _qzdQrdp_SetU32(out + 24, h->totalLength);
    _qzdQrdp_SetU16(out + 28, h->fragmentLength);
    _qzdQrdp_SetU16(out + 30, h->fragmentIndex);
}

void _qzdQrdp_DecodeHeader(const zinq_u8 *in, zinq_u32 size, qzdQrdpHeaderRec *h) noexcept
{
    h->magic = _qzdQrdp_GetU32(in);
    memcpy(&h->sourceId, in + 4, 4);
    h->instance = _qzdQrdp_GetU32(in + 8);
    memcpy(&h->destination, in + 12, 4);
    h->type = _qzdQrdp_GetU16(in + 16);
    h->window = _qzdQrdp_GetU16(in + 18);
    h->sequence = _qzdQrdp_GetU32(in + 20);
    // The fragment fields are zeroed rather than left unset, so a caller never sees stale values
    // for a packet that doesn't carry them.
    if (size < QRDP_HEADER_SIZE) {
        h->totalLength = 0;
        h->fragmentLength = h->fragmentIndex = 0;
        return;
    }
    h->totalLength = _qzdQrdp_GetU32(in + 24);
    h->fragmentLength = _qzdQrdp_GetU16(in + 28);
    h->fragmentIndex = _qzdQrdp_GetU16(in + 30);
}

// Encodes how many packets the sender holds up to and including this one. The top two bits give
// the form: 01 for an exact count, 10 for a count in units of 1024. Packet 1010 with a window
// starting at 1001 gives n = 10 and the code 0x400A.
zinq_u16 _qzdQrdp_WindowCode(zinq_u32 sequence, zinq_u32 windowStart) noexcept
{
    // The packet is already below the window, so the code says exactly 0 packets are held.
    if (sequence < windowStart) return 0x4000;
    // Worked in 64 bits because the full 32-bit range holds 2^32 numbers, one more than 32 bits
    // can count.
    zinq_u64 n = zinq_u64{sequence} - windowStart + 1;
    if (n <= 0x3FFF) return static_cast<zinq_u16>(0x4000 | n);
    // Rounds up, so the decoded count is never below the real one: n = 20000 gives k = 20 and the
    // code 0x8014, which reads back as 20480.
    zinq_u64 k = (n + 1023) / 1024;
    if (k <= 0x3FFF) return static_cast<zinq_u16>(0x8000 | k);
    // Too many packets for 14 bits even in units of 1024; 0 has neither form and decodes as
    // telling nothing.
    return 0;
}

bool _qzdQrdp_WindowCount(zinq_u16 code, zinq_u32 *count) noexcept
{
    switch (code & 0xC000) {
    case 0x4000: *count = code & 0x3FFF; return true;
    case 0x8000: *count = (code & 0x3FFFu) * 1024u; return true;
    // Forms 00 and 11 leave *count untouched, so the caller must look at the result first.
    default: return false;
    }
}

// Rounds up: 1432 bytes need 1 fragment, 1433 need 2 and 3000 need 3. The addition wraps for
// lengths close to 2^32, so a length from the wire must be checked against QRDP_MAX_BATCH
// beforehand.
zinq_u32 _qzdQrdp_FragmentCount(zinq_u32 length) noexcept
{
    return length == 0 ? 1 : (length + QRDP_MAX_PAYLOAD - 1) / QRDP_MAX_PAYLOAD;
}

bool _qzdQrdp_DataPacketValid(const qzdQrdpHeaderRec *h, zinq_u32 length) noexcept
{
    zinq_u32 fragment = h->fragmentLength;
    // Must come first: the lengths are unsigned, and the subtraction in the next check would wrap
    // for a datagram shorter than the header.
    if (length < QRDP_HEADER_SIZE || fragment > QRDP_MAX_PAYLOAD) return false;
    // Only a payload that runs past the datagram is refused; extra bytes after it are tolerated.
    if (length - QRDP_HEADER_SIZE < fragment) return false;
    // Index 0 marks an unfragmented packet; fragments of a batch count from 1.
    if (h->fragmentIndex == 0) return h->totalLength == fragment;
    // The upper limit keeps the count below at 65535 or less and the rounding in
    // _qzdQrdp_FragmentCount from wrapping.
    if (h->totalLength < fragment || h->totalLength > QRDP_MAX_BATCH) return false;
    zinq_u32 count = _qzdQrdp_FragmentCount(h->totalLength);
    if (h->fragmentIndex > count) return false;
    if (h->fragmentIndex < count) return fragment == QRDP_MAX_PAYLOAD;
    // The last fragment carries exactly the rest. A total of 3000 has 3 fragments, two of 1432
    // bytes and a last one of 3000 - 2864 = 136.
    return fragment == h->totalLength - (count - 1) * QRDP_MAX_PAYLOAD;
}

namespace {

struct ErrorRow {
    zinq_u32 index;
    const char *description;
    const char *name;
    const char *errorClass;
};

// Indexed by the error number; the core builds log lines and advisories from the rows.
constexpr ErrorRow kErrors[QRDP_ERRORS] = {
    {0, "dataloss: unable to interpret incoming packet", "DATALOSS.INBOUND", "ERROR"},
    {1, "dataloss: remote daemon asking for retransmission after we timed out the data",
     "DATALOSS.OUTBOUND.BCAST", "ERROR"},
    {2, "dataloss: remote daemon already timed out the data", "DATALOSS.INBOUND.BCAST", "ERROR"},
    {3, "dataloss: remote daemon did not satisfy our retransmission request(s)",
     "DATALOSS.INBOUND.BCAST", "ERROR"},
    {4, "dataloss: remote daemon did not acknowledge our transmission", "DATALOSS.OUTBOUND.PTP",
     "ERROR"},
    {5, "dataloss: remote daemon did not satisfy our retransmission requests",
     "DATALOSS.INBOUND.PTP", "ERROR"},
    {6, "satisfying packet retransmission request", "RETRANSMISSION.OUTBOUND.SENT", "INFO"},
    {7, "gap in incoming sequence number stream: expecting retransmission",
     "RETRANSMISSION.INBOUND.EXPECTED", "INFO"},
    {8, "detected remote daemon restart", "DAEMON.RESTARTED", "INFO"},
    {9, "dataloss: ignored retransmission request due to excessive loss.",
     "RETRANSMISSION.OUTBOUND.SUPPRESSED", "INFO"},
    {10, "suppressed: production of retransmission requests suppressed due to excessive loss.",
     "RETRANSMISSION.INBOUND.REQUEST_NOT_SENT", "INFO"},
    {11, "dataloss: multicast destination address missing from QRDP packet.",
     "DATALOSS.INBOUND.BCAST", "ERROR"},
    {12, "dataloss: multicast destination unexpectedly present in QRDP packet.",
     "DATALOSS.INBOUND.BCAST", "ERROR"},
    {13, "dataloss: multicast destination address missing from retransmission request packet.",
     "DATALOSS.OUTBOUND.BCAST", "ERROR"},
    {14, "dataloss: multicast destination unexpectedly present in retransmission request packet.",
     "DATALOSS.OUTBOUND.BCAST", "ERROR"},
    {15, "dataloss: message was too large for transmission.", "DATALOSS.OUTBOUND.MSG_TOO_LARGE",
     "ERROR"},
    {16, "dataloss: discarding backlogged data older than the reliability.",
     "DATALOSS.INBOUND.BCAST", "ERROR"},
};

// Checked at compile time, since rows are looked up by position. A row left out at the end would
// be filled with zeros and fail too, as its index would be 0.
constexpr bool indexedByNumber()
{
    for (zinq_u32 i = 0; i < QRDP_ERRORS; i++)
        if (kErrors[i].index != i) return false;
    return true;
}
static_assert(indexedByNumber());

// Stands in for any number past the table, so callers always get usable strings.
constexpr ErrorRow kUnknownError = {QRDP_ERRORS, "unknown qrdp error", "UNKNOWN_QRDP_ERROR",
                                    "ERROR"};

} // namespace

// Each out pointer may be null when the caller doesn't want that string. The description is also
// the return value. All strings are literals, so the caller must not free them.
extern "C" const char *_qzd_DescribeError(zinq_u32 index, const char **errorClass,
                                          const char **name, const char **description) noexcept
{
    const ErrorRow &row = index < QRDP_ERRORS ? kErrors[index] : kUnknownError;
    if (errorClass != nullptr) *errorClass = row.errorClass;
    if (name != nullptr) *name = row.name;
    if (description != nullptr) *description = row.description;
    return row.description;
}
