// libFuzzer target: arbitrary bytes as a received raw IP datagram for the PGM engine's reader:
// the IP header and Router Alert skip, the checksum policy, the header, bodies and options.
// Every number the reader hands back is used, so a read outside the datagram shows.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qzd/pgm/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input's size, so a read past its end is caught.
    std::vector<zinq_u8> datagram(data, data + size);
    size_t offset = 0;
    int protocol = 0;
    long remaining = 0;
    if (!_qzdPgm_Locate(datagram.data(), datagram.size(), &offset, &protocol, &remaining)) return 0;
    const zinq_u8 *packet = datagram.data() + offset;
    const size_t length = datagram.size() - offset;
    (void)_qzdPgm_ChecksumAcceptable(packet, length);
    qzdPgmPacketRec p;
    if (_qzdPgm_Parse(packet, length, &p) != ZINQ_OK) return 0;
    volatile zinq_u32 sink = 0;
    for (zinq_u32 i = 0; i < p.listCount; i++) sink = sink + p.list[i];
    if (p.type == PGM_ODATA || p.type == PGM_RDATA) {
        // The payload the reader describes lies inside the packet.
        std::vector<zinq_u8> copy(packet + p.payloadOffset,
                                  packet + p.payloadOffset + p.payloadLength);
        sink = sink + static_cast<zinq_u32>(copy.size());
        if (p.fragmented) {
            // The fragment fits the message it names.
            std::vector<zinq_u8> message(p.fragment.length);
            for (zinq_u32 i = 0; i < p.payloadLength; i++)
                message.at(p.fragment.offset + i) = copy[i];
        }
    }
    return 0;
}
