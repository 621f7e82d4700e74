// Datagram layout of the reliable unicast engine.
#include "libqz/ru/rupacket.h"

#include <cstdlib>
#include <cstring>

#include "libqz/base/byteorder.h"

namespace {

// Offsets of the header fields and of the fragment option's fields.
constexpr size_t kSrcInst = 0, kDstInst = 4, kSrcSeq = 8, kAckSeq = 16, kFlag = 24, kWndShift = 25,
                 kWndSize = 26, kPad = 28, kOptLen = 29, kCsum = 30;
// Relative to the option's first byte. The fields end at 16 + 4 = 20, the length readOptions
// demands; bytes 2 and 3 are padding.
constexpr size_t kOptType = 0, kOptLenByte = 1, kOptTlen = 4, kOptFirstSeq = 8, kOptOffset = 16;

// The signed helper carries the same 64 bits, and getU64 casts back, so numbers above the signed
// range survive the round trip.
void putU64(zinq_u8 *p, zinq_u64 value)
{
    _zinq_set_i64(p, static_cast<zinq_i64>(value));
}

zinq_u64 getU64(const zinq_u8 *p)
{
    return static_cast<zinq_u64>(_zinq_get_i64(p));
}

// The checksummed part of the header: src_inst, dst_inst, src_seq as on the wire.
void checksummedBytes(const _zinqTcp_header *h, zinq_u8 out[16])
{
    _zinq_set_u32(out + kSrcInst, h->src_inst);
    _zinq_set_u32(out + kDstInst, h->dst_inst);
    putU64(out + kSrcSeq, h->src_seq);
}

// Adds single bytes, so the sum is at most 16 * 255 = 4080, and returns its 16-bit complement:
// bytes adding up to 16 give 0xFFEF.
zinq_u16 checksumOf(const zinq_u8 bytes[16])
{
    zinq_u32 sum = 0;
    for (size_t i = 0; i < 16; ++i) sum += bytes[i];
    while (sum > 0xFFFFu) sum = (sum >> 16) + (sum & 0xFFFFu);
    return static_cast<zinq_u16>(~sum & 0xFFFFu);
}

// Writes csum as it stands in the struct, so it must be computed beforehand.
void headerToBytes(const _zinqTcp_header *h, zinq_u8 *out)
{
    _zinq_set_u32(out + kSrcInst, h->src_inst);
    _zinq_set_u32(out + kDstInst, h->dst_inst);
    putU64(out + kSrcSeq, h->src_seq);
    putU64(out + kAckSeq, h->ack_seq);
    out[kFlag] = h->flag;
    out[kWndShift] = h->wnd_shift;
    _zinq_set_u16(out + kWndSize, h->wnd_size);
    out[kPad] = 0;
    out[kOptLen] = h->opt_len;
    _zinq_set_u16(out + kCsum, h->csum);
}

// Does no bounds check: the caller must have at least a full header at `in`.
void headerFromBytes(const zinq_u8 *in, _zinqTcp_header *h)
{
    h->src_inst = _zinq_get_u32(in + kSrcInst);
    h->dst_inst = _zinq_get_u32(in + kDstInst);
    h->src_seq = getU64(in + kSrcSeq);
    h->ack_seq = getU64(in + kAckSeq);
    h->flag = in[kFlag];
    h->wnd_shift = in[kWndShift];
    h->wnd_size = _zinq_get_u16(in + kWndSize);
    h->pad = in[kPad];
    h->opt_len = in[kOptLen];
    h->csum = _zinq_get_u16(in + kCsum);
}

// Walks the options by their length bytes looking for the fragment option; other types are
// skipped. False when an option's length cannot be walked (shorter than its own type and
// length bytes, or past the options) or a fragment option is not 20 bytes long.
bool readOptions(const zinq_u8 *opts, size_t length, bool *found, _zinqTcp_fragOpt *frag)
{
    *found = false;
    size_t at = 0;
    while (at < length) {
        if (length - at < 2) return false;
        size_t len = opts[at + kOptLenByte];
        // The lower bound also keeps the walk moving, since a length of 0 would leave `at` in
        // place forever.
        if (len < 2 || len > length - at) return false;
        if (opts[at + kOptType] == ZINQTCP_OPT_FRAGMENT) {
            if (len != ZINQTCP_FRAGOPT_SIZE) return false;
            // If the option appears more than once, the last one's values remain.
            frag->tlen = _zinq_get_u32(opts + at + kOptTlen);
            frag->first_seq = getU64(opts + at + kOptFirstSeq);
            frag->offset = _zinq_get_u32(opts + at + kOptOffset);
            *found = true;
        }
        at += len;
    }
    return true;
}

} // namespace

// Covers only the two instance numbers and src_seq, so ack, flag and window fields can change
// without a new checksum, but a new src_seq needs one.
extern "C" zinq_u16 _zinqTcp_ComputeChecksum(const _zinqTcp_header *header) noexcept
{
    zinq_u8 bytes[16];
    checksummedBytes(header, bytes);
    return checksumOf(bytes);
}

// Halves until the count fits 16 bits: 200000 becomes 50000 with shift 2. Dropped low bits round
// down, so size << shift never exceeds `packets`: 65537 gives 32768 with shift 1, which is 65536.
extern "C" void _zinqTcp_WndSizeShift(zinq_u64 packets, zinq_u16 *size, zinq_u8 *shift) noexcept
{
    zinq_u8 halvings = 0;
    while (packets > 0xFFFFu) {
        packets >>= 1;
        ++halvings;
    }
    *size = static_cast<zinq_u16>(packets);
    *shift = halvings;
}

extern "C" size_t _zinqTcp_PacketSize(const _zinqTcp_packet *packet) noexcept
{
    return ZINQTCP_HEADER_SIZE + packet->header.opt_len + packet->data_len;
}

// `out` must hold _zinqTcp_PacketSize bytes. The two agree only while opt_len is 0 or
// ZINQTCP_FRAGOPT_SIZE, as no other option is written.
extern "C" size_t _zinqTcp_PacketToBytes(const _zinqTcp_packet *packet, zinq_u8 *out) noexcept
{
    headerToBytes(&packet->header, out);
    size_t at = ZINQTCP_HEADER_SIZE;
    if (packet->header.opt_len == ZINQTCP_FRAGOPT_SIZE) {
        zinq_u8 *o = out + at;
        o[kOptType] = ZINQTCP_OPT_FRAGMENT;
        o[kOptLenByte] = ZINQTCP_FRAGOPT_SIZE;
        o[2] = 0;
        o[3] = 0;
        _zinq_set_u32(o + kOptTlen, packet->opt.tlen);
        putU64(o + kOptFirstSeq, packet->opt.first_seq);
        _zinq_set_u32(o + kOptOffset, packet->opt.offset);
        at += ZINQTCP_FRAGOPT_SIZE;
    }
    // A packet without data may have a NULL data_buf, which must not be dereferenced.
    if (packet->data_len > 0) {
        memcpy(out + at, packet->data_buf->data + packet->data_offset, packet->data_len);
        at += packet->data_len;
    }
    return at;
}

// `packet` is written only on success, and its old contents are overwritten without a release, so
// it must not hold a buffer reference on entry. Afterwards it owns a copy of the data, independent
// of `bytes`.
extern "C" zinq_status _zinqTcp_ParseDatagram(const zinq_u8 *bytes, size_t length,
                                              _zinqTcp_packet *packet) noexcept
{
    if (length < ZINQTCP_HEADER_SIZE) return ZINQ_INVALID_MSG;
    _zinqTcp_header h;
    headerFromBytes(bytes, &h);
    // The first 16 wire bytes already have the layout checksummedBytes builds, so they are summed
    // directly.
    if (checksumOf(bytes) != h.csum) return ZINQ_INVALID_MSG;
    size_t rest = length - ZINQTCP_HEADER_SIZE;
    // Without this check the subtraction giving dataLength would wrap.
    if (h.opt_len > rest) return ZINQ_INVALID_MSG;
    bool fragment = false;
    _zinqTcp_fragOpt frag{};
    if (!readOptions(bytes + ZINQTCP_HEADER_SIZE, h.opt_len, &fragment, &frag))
        return ZINQ_INVALID_MSG;
    size_t dataLength = rest - h.opt_len;
    _zinqBuffer data = nullptr;
    if (dataLength > 0) {
        // Allocated after the last validation, so no failure path has a buffer to release.
        data = _zinqBuffer_Create(static_cast<zinq_u32>(dataLength));
        if (data == nullptr) return ZINQ_NO_MEMORY;
        // Skips the options by their wire length, including skipped types: an unknown 8-byte
        // option plus the fragment option puts the data 28 bytes past the header, though the
        // packet then records 20.
        memcpy(data->data, bytes + ZINQTCP_HEADER_SIZE + h.opt_len, dataLength);
    }
    memset(packet, 0, sizeof *packet);
    packet->header = h;
    // Only the fragment option matters to the engine; others were skipped.
    packet->header.opt_len = fragment ? ZINQTCP_FRAGOPT_SIZE : 0;
    packet->opt = frag;
    packet->data_buf = data;
    packet->data_offset = 0;
    packet->data_len = static_cast<zinq_u32>(dataLength);
    return ZINQ_OK;
}

// Zeroed memory means no buffer, no options and no data, so a new packet can go to
// _zinqTcp_FreePacket at once. NULL when memory runs out.
extern "C" _zinqTcp_packet *_zinqTcp_NewPacket(void) noexcept
{
    return static_cast<_zinqTcp_packet *>(calloc(1, sizeof(_zinqTcp_packet)));
}

// Gives up the packet's one buffer reference; a caller keeping the buffer must clear data_buf
// first, as _zinqTcp_UnpackMsg does. The struct itself must come from _zinqTcp_NewPacket or the
// same heap.
extern "C" void _zinqTcp_FreePacket(_zinqTcp_packet *packet) noexcept
{
    if (packet == nullptr) return;
    _zinqBuffer_Release(packet->data_buf);
    free(packet);
}
