// libFuzzer target: arbitrary bytes as received raw IP datagrams for the PGM engine: the IP
// header and Router Alert skip, the checksum policy, the reader of headers, bodies and options,
// and then the sessions (a source and a receiver of one daemon, in the engine tests' world:
// its own clock and wire, no threads), with the timers run after each datagram.
//
// The input is a run of datagrams, each behind a two-byte big-endian length. Checksums are
// not required of the datagrams, so the sessions see what the reader lets through.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qzd/pgm/pgmworld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    pgmworld::World world;
    world.reliability = 5;
    world.network(QZD_NETWORK_RECEIVE, "10.231.0.2", "239.1.2.3");
    qzdNetworkRec *send = world.source("10.231.0.2", "239.1.2.3");
    // A source holding a few packets, fragments among them, for NAKs to find.
    pgmworld::Messages held({100, 3000});
    _qzdPgm_MulticastSend(send, held.messages());

    size_t at = 0;
    while (size - at >= 2) {
        size_t length = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        // A copy of exactly the datagram's size, so a read past its end is caught.
        std::vector<zinq_u8> datagram(data + at, data + at + length);
        at += length;
        size_t offset = 0;
        int protocol = 0;
        long remaining = 0;
        if (!_qzdPgm_Locate(datagram.data(), datagram.size(), &offset, &protocol, &remaining))
            continue;
        (void)_qzdPgm_ChecksumAcceptable(datagram.data() + offset, datagram.size() - offset);
        qzdPgmPacketRec p;
        if (_qzdPgm_Parse(datagram.data() + offset, datagram.size() - offset, &p) != ZINQ_OK)
            continue;
        _zinqBuffer buffer = _zinqBuffer_Create(static_cast<zinq_u32>(datagram.size()));
        if (buffer == nullptr) continue;
        memcpy(buffer->data, datagram.data(), datagram.size());
        zinq_ipaddr32 source = 0, destination = 0;
        if (datagram.size() >= 20) {
            memcpy(&source, datagram.data() + 12, 4);
            memcpy(&destination, datagram.data() + 16, 4);
        }
        _qzdPgm_HandlePacket(buffer, offset, &p, source, destination);
        _zinqBuffer_Release(buffer);
        world.advance(0.15);
    }
    world.advance(1);
    return 0;
}
