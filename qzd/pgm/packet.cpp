// PGM packets byte for byte: writers, the reader with its bounds checks, the checksum.
#include "qzd/pgm/packet.h"

#include <cstring>

#include "libqz/base/byteorder.h"

// Turns PGM packets into bytes and back, in memory the caller owns. A writer checks its arguments
// and the room first, so a refused call returns 0 with the output untouched; then it fills the
// header, body, options and payload, and stores the checksum last because the sum covers them. For
// reading, _qzdPgm_Locate finds the PGM header inside the IP datagram, and
// _qzdPgm_ChecksumAcceptable and _qzdPgm_Parse then work on bytes counted from that header. The
// two are separate steps: the parser does not look at the sum.
const zinq_u8 kQzdPgmRouterAlert[PGM_ROUTER_ALERT_SIZE] = {0x94, 0x04, 0x00, 0x00};

namespace {

constexpr zinq_u16 kFamilyIPv4 = 1;
constexpr size_t kOptionHeader = 4;
// Four bytes of option header and three 32-bit numbers, 4 + 12 = 16; with the 4 bytes of
// OPT_LENGTH that makes PGM_FRAGMENT_OPTIONS, 20.
constexpr size_t kFragmentOption = 16;

// The common header with the session id at its place; checksum 0.
void writeHeader(zinq_u8 *out, zinq_u8 type, const qzdPgmIdentityRec *id, zinq_u16 tsdu)
{
    memset(out, 0, PGM_HEADER_SIZE);
    const bool nak = type == PGM_NAK;
    // A NAK goes from the service port to the session it asks; every other type the reverse.
    _zinq_set_ipport16(out + (nak ? 0 : 2), id->port);
    // The upper half of the session id takes the port field that the service port leaves free,
    // hence the inverted flag.
    _qzdPgm_PutSessionId(out, id->sessionId, !nak);
    out[4] = type;
    _zinq_set_ipaddr32(out + 8, id->gsi);
    _zinq_set_u16(out + 14, tsdu);
}

// Fills 8 bytes with the address in the last 4, so an NLA at 20 has its address at 24, where
// _qzdPgm_Parse reads it.
void writeNla(zinq_u8 *at, zinq_ipaddr32 address)
{
    _zinq_set_u16(at, kFamilyIPv4);
    _zinq_set_u16(at + 2, 0);
    _zinq_set_ipaddr32(at + 4, address);
}

// Walks the option area at `at` (inside a packet of `length` bytes). Fills the fragment and
// appends NAK-list numbers; *end is the first byte behind the options.
zinq_status readOptions(const zinq_u8 *packet, size_t length, size_t at, qzdPgmPacketRec *out,
                        size_t *end)
{
    // The first test keeps the unsigned subtraction in the second from wrapping.
    if (length < at || length - at < kOptionHeader) return ZINQ_CORRUPT_MSG;
    const zinq_u8 *o = packet + at;
    if (o[0] != PGM_OPT_LENGTH || o[1] != kOptionHeader) return ZINQ_CORRUPT_MSG;
    // The stated total counts the 4 bytes of OPT_LENGTH too. Once it is known to lie within the
    // packet, the loop need only check each option against it.
    const size_t total = _zinq_get_u16(o + 2);
    if (total < kOptionHeader || total > length - at) return ZINQ_CORRUPT_MSG;
    size_t walk = kOptionHeader;
    while (walk < total) {
        if (total - walk < 2) return ZINQ_CORRUPT_MSG;
        // The end bit is masked off and does not stop the walk; reaching the total does, or an
        // option of length 0.
        const zinq_u8 kind = o[walk] & 0x7F;
        const size_t optionLength = o[walk + 1];
        // A length of 0 would leave the walk in place for ever. The caller still gets the stated
        // total as the end, so the payload's place does not depend on where the walk stopped.
        if (optionLength == 0) break;
        if (optionLength > total - walk) return ZINQ_CORRUPT_MSG;
        if (kind == PGM_OPT_FRAGMENT) {
            if (optionLength < kFragmentOption) return ZINQ_CORRUPT_MSG;
            out->fragmented = ZINQ_TRUE;
            out->fragment.first = _zinq_get_u32(o + walk + 4);
            out->fragment.offset = _zinq_get_u32(o + walk + 8);
            out->fragment.length = _zinq_get_u32(o + walk + 12);
        } else if (kind == PGM_OPT_NAK_LIST && optionLength >= 8) {
            // The largest length a byte holds, 255, gives (255 - 4) / 4 = 62 numbers, which with
            // the body's own fill the 63 places. A second list could overrun them, so the room
            // left is checked before copying.
            const size_t numbers = (optionLength - kOptionHeader) / 4;
            if (numbers > PGM_NAK_READ_MAX - out->listCount) return ZINQ_CORRUPT_MSG;
            for (size_t i = 0; i < numbers; i++)
                out->list[out->listCount++] = _zinq_get_u32(o + walk + kOptionHeader + 4 * i);
        }
        walk += optionLength;
    }
    *end = at + total;
    return ZINQ_OK;
}

// The checksum of a packet with its checksum field (bytes 6-7) taken as 0.
zinq_u16 packetChecksum(const zinq_u8 *data, size_t length)
{
    zinq_u64 sum = 0;
    size_t i = 0;
    // The index stays even, so the word at 6 is exactly the checksum field.
    for (; i + 1 < length; i += 2)
        if (i != 6) sum += (zinq_u32{data[i]} << 8) | data[i + 1];
    if (i < length) sum += zinq_u32{data[i]} << 8;
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    const auto computed = static_cast<zinq_u16>(~sum & 0xFFFF);
    // A field of 0 means that no checksum was written, so a computed 0 becomes 0xFFFF, its equal
    // in one's-complement arithmetic.
    return computed == 0 ? 0xFFFF : computed;
}

} // namespace

// Sums the bytes as given, without skipping a checksum field, and can return 0, unlike
// packetChecksum. Carries are folded until none is left: 0x1FFFF becomes 0x10000 and then 1, so
// one fold is not enough.
extern "C" zinq_u16 _qzdPgm_InternetChecksum(const zinq_u8 *data, size_t length) noexcept
{
    zinq_u64 sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) sum += (zinq_u32{data[i]} << 8) | data[i + 1];
    if (i < length) sum += zinq_u32{data[i]} << 8;
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<zinq_u16>(~sum & 0xFFFF);
}

extern "C" void _qzdPgm_SetChecksum(zinq_u8 *packet, size_t length) noexcept
{
    _zinq_set_u16(packet + 6, packetChecksum(packet, length));
}

extern "C" bool _qzdPgm_ChecksumAcceptable(const zinq_u8 *packet, size_t length) noexcept
{
    const zinq_u16 written = _zinq_get_u16(packet + 6);
    const zinq_u8 type = packet[4];
    // A data packet with a 0 field goes on to the comparison and fails it, since packetChecksum
    // does not return 0.
    if (written == 0 && type != PGM_ODATA && type != PGM_RDATA) return true;
    return packetChecksum(packet, length) == written;
}

// Stores single bytes, so the host's byte order does not matter: 0x11223344 puts 44 33 in bytes 12
// and 13 and 22 11 in the port field. Reading it back needs the same atSourcePort.
extern "C" void _qzdPgm_PutSessionId(zinq_u8 *header, zinq_u32 sessionId,
                                     bool atSourcePort) noexcept
{
    zinq_u8 *port = header + (atSourcePort ? 0 : 2);
    header[12] = static_cast<zinq_u8>(sessionId);
    header[13] = static_cast<zinq_u8>(sessionId >> 8);
    port[0] = static_cast<zinq_u8>(sessionId >> 16);
    port[1] = static_cast<zinq_u8>(sessionId >> 24);
}

extern "C" zinq_u32 _qzdPgm_GetSessionId(const zinq_u8 *header, bool atSourcePort) noexcept
{
    const zinq_u8 *port = header + (atSourcePort ? 0 : 2);
    return zinq_u32{header[12]} | (zinq_u32{header[13]} << 8) | (zinq_u32{port[0]} << 16) |
           (zinq_u32{port[1]} << 24);
}

extern "C" size_t _qzdPgm_WriteSpm(zinq_u8 *out, size_t room, const qzdPgmIdentityRec *id,
                                   zinq_u32 spmSequence, zinq_u32 trail, zinq_u32 lead,
                                   zinq_ipaddr32 pathNla) noexcept
{
    if (room < PGM_CONTROL_SIZE) return 0;
    writeHeader(out, PGM_SPM, id, 0);
    _zinq_set_u32(out + 16, spmSequence);
    _zinq_set_u32(out + 20, trail);
    _zinq_set_u32(out + 24, lead);
    writeNla(out + 28, pathNla);
    _qzdPgm_SetChecksum(out, PGM_CONTROL_SIZE);
    return PGM_CONTROL_SIZE;
}

extern "C" size_t _qzdPgm_WriteData(zinq_u8 *out, size_t room, zinq_u8 type,
                                    const qzdPgmIdentityRec *id, zinq_u32 sequence,
                                    zinq_u32 trail, const qzdPgmFragmentRec *fragment,
                                    const void *payload, size_t payloadLength) noexcept
{
    if (type != PGM_ODATA && type != PGM_RDATA) return 0;
    const size_t options = fragment != nullptr ? PGM_FRAGMENT_OPTIONS : 0;
    const size_t limit = fragment != nullptr ? PGM_FRAGMENT_PAYLOAD : PGM_MAX_PAYLOAD;
    // Both kinds reach the same largest packet: 24 + 1444 = 1468 and 24 + 20 + 1424 = 1468.
    // Testing the limit first keeps the sum from overflowing and the length within the header's
    // 16-bit field.
    if (payloadLength > limit || room < PGM_DATA_BODY + options + payloadLength) return 0;
    writeHeader(out, type, id, static_cast<zinq_u16>(payloadLength));
    _zinq_set_u32(out + 16, sequence);
    _zinq_set_u32(out + 20, trail);
    zinq_u8 *at = out + PGM_DATA_BODY;
    if (fragment != nullptr) {
        out[5] = PGM_OPTIONS_PRESENT;
        at[0] = PGM_OPT_LENGTH;
        at[1] = kOptionHeader;
        _zinq_set_u16(at + 2, PGM_FRAGMENT_OPTIONS);
        at[4] = PGM_OPT_END | PGM_OPT_FRAGMENT;
        at[5] = kFragmentOption;
        at[6] = at[7] = 0;
        _zinq_set_u32(at + 8, fragment->first);
        _zinq_set_u32(at + 12, fragment->offset);
        _zinq_set_u32(at + 16, fragment->length);
        at += PGM_FRAGMENT_OPTIONS;
    }
    // Lets an empty packet come with a null payload, which memcpy must not be given even for 0
    // bytes.
    if (payloadLength > 0) memcpy(at, payload, payloadLength);
    const size_t length = PGM_DATA_BODY + options + payloadLength;
    _qzdPgm_SetChecksum(out, length);
    return length;
}

extern "C" size_t _qzdPgm_WriteNak(zinq_u8 *out, size_t room, zinq_u8 type,
                                   const qzdPgmIdentityRec *id, const zinq_u32 *sequences,
                                   zinq_u32 count, zinq_ipaddr32 sourceNla,
                                   zinq_ipaddr32 groupNla) noexcept
{
    if ((type != PGM_NAK && type != PGM_NCF) || count == 0 || count > PGM_NAK_WRITE_MAX) return 0;
    // The first number goes into the body, the rest into the list. Three numbers need options of 4
    // + (4 + 2 * 4) = 16 bytes, and 36 + 4 + 4 * 3 = 52 agrees.
    const size_t length = count == 1 ? PGM_CONTROL_SIZE : PGM_CONTROL_SIZE + 4 + 4 * count;
    if (room < length) return 0;
    writeHeader(out, type, id, 0);
    _zinq_set_u32(out + 16, sequences[0]);
    writeNla(out + 20, sourceNla);
    writeNla(out + 28, groupNla);
    if (count > 1) {
        out[5] = PGM_OPTIONS_PRESENT | PGM_OPTIONS_NETWORK;
        zinq_u8 *at = out + PGM_CONTROL_SIZE;
        const size_t listLength = kOptionHeader + 4 * (count - 1);
        at[0] = PGM_OPT_LENGTH;
        at[1] = kOptionHeader;
        _zinq_set_u16(at + 2, static_cast<zinq_u16>(kOptionHeader + listLength));
        at[4] = PGM_OPT_END | PGM_OPT_NAK_LIST;
        // At 62 numbers the list takes 4 + 4 * 61 = 248 bytes, which still fits this one byte.
        at[5] = static_cast<zinq_u8>(listLength);
        at[6] = at[7] = 0;
        for (zinq_u32 i = 1; i < count; i++) _zinq_set_u32(at + 8 + 4 * (i - 1), sequences[i]);
    }
    _qzdPgm_SetChecksum(out, length);
    return length;
}

extern "C" bool _qzdPgm_Locate(const zinq_u8 *datagram, size_t length, size_t *offset,
                               int *protocol, long *remaining) noexcept
{
    *protocol = length >= 10 ? datagram[9] : -1;
    *remaining = 0;
    if (length < 20 || (datagram[0] >> 4) != 4) return false;
    // A first byte of 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24.
    size_t at = static_cast<size_t>(datagram[0] & 0x0F) * 4;
    if (at < 20 || at > length) return false;
    if (length - at >= PGM_ROUTER_ALERT_SIZE &&
        memcmp(datagram + at, kQzdPgmRouterAlert, PGM_ROUTER_ALERT_SIZE) == 0)
        at += PGM_ROUTER_ALERT_SIZE;
    *remaining = static_cast<long>(length - at);
    if (*protocol != PGM_PROTOCOL || length - at < PGM_CONTROL_SIZE) return false;
    *offset = at;
    return true;
}

extern "C" zinq_status _qzdPgm_Parse(const zinq_u8 *packet, size_t length,
                                     qzdPgmPacketRec *out) noexcept
{
    // Cleared before the first check, so a failed call leaves zeros or a partly filled record;
    // only ZINQ_OK makes the fields usable.
    memset(out, 0, sizeof *out);
    if (length < PGM_HEADER_SIZE) return ZINQ_CORRUPT_MSG;
    out->type = packet[4];
    out->options = packet[5];
    out->checksum = _zinq_get_u16(packet + 6);
    const bool nak = out->type == PGM_NAK;
    out->port = _zinq_get_ipport16(packet + (nak ? 0 : 2));
    out->id.gsi = _zinq_get_ipaddr32(packet + 8);
    out->id.sessionId = _qzdPgm_GetSessionId(packet, !nak);
    out->id.port = out->port;
    out->tsduLength = _zinq_get_u16(packet + 14);
    const bool hasOptions = (out->options & PGM_OPTIONS_PRESENT) != 0;
    switch (out->type) {
    case PGM_SPM:
        if (length < PGM_CONTROL_SIZE) return ZINQ_CORRUPT_MSG;
        out->sequence = _zinq_get_u32(packet + 16);
        out->trail = _zinq_get_u32(packet + 20);
        out->lead = _zinq_get_u32(packet + 24);
        out->family = _zinq_get_u16(packet + 28);
        out->pathNla = _zinq_get_ipaddr32(packet + 32);
        return ZINQ_OK;
    case PGM_ODATA:
    case PGM_RDATA: {
        if (length < PGM_DATA_BODY) return ZINQ_CORRUPT_MSG;
        out->sequence = _zinq_get_u32(packet + 16);
        out->trail = _zinq_get_u32(packet + 20);
        size_t payload = PGM_DATA_BODY;
        if (hasOptions)
            if (zinq_status s = readOptions(packet, length, PGM_DATA_BODY, out, &payload);
                s != ZINQ_OK)
                return s;
        // The payload offset is at most the length here, by the size check above or the bounds in
        // readOptions, so the subtraction cannot wrap. Bytes behind the stated length are ignored.
        if (out->tsduLength > length - payload) return ZINQ_CORRUPT_MSG;
        out->payloadOffset = static_cast<zinq_u32>(payload);
        out->payloadLength = out->tsduLength;
        if (out->fragmented) {
            // A fragment lies inside a message of a size the daemon can hold.
            const qzdPgmFragmentRec &f = out->fragment;
            // The offset is compared first so that f.length - f.offset cannot wrap. In a message
            // of 3000 bytes, a fragment at 2848 may carry 152 bytes but not 153.
            if (f.length == 0 || f.length > PGM_MAX_MESSAGE || f.offset > f.length ||
                out->payloadLength == 0 || out->payloadLength > f.length - f.offset)
                return ZINQ_CORRUPT_MSG;
        }
        return ZINQ_OK;
    }
    case PGM_NAK:
    case PGM_NCF: {
        if (length < PGM_CONTROL_SIZE) return ZINQ_CORRUPT_MSG;
        out->list[0] = out->sequence = _zinq_get_u32(packet + 16);
        // Set before the options are read, because readOptions appends at listCount and the body's
        // number must keep place 0.
        out->listCount = 1;
        out->sourceNla = _zinq_get_ipaddr32(packet + 24);
        out->groupNla = _zinq_get_ipaddr32(packet + 32);
        size_t end = PGM_CONTROL_SIZE;
        if (hasOptions) return readOptions(packet, length, PGM_CONTROL_SIZE, out, &end);
        return ZINQ_OK;
    }
    default:
        return ZINQ_NOT_FOUND;
    }
}
