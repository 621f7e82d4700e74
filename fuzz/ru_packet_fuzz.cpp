// Reliable unicast over UDP as any local process can speak it to a client's engine: arbitrary
// datagrams from a few peer ports into one engine, which parses them (header, checksum,
// options, fragment option), runs its connections (handshake, windows, acknowledgements,
// retransmission, close) and reassembles fragments into messages for its inboxes. The engine
// runs in the engine tests' world (tests/libqz/ru/rufake.cpp, linked into this target): its
// own clock, timers and wire, no threads, carrying the library's message objects.
//
// The input is a run of datagrams, each behind one byte and a two-byte big-endian length: the
// byte's low two bits choose the sending port, the rest how many hundredths of a second pass
// after it. At the end the world runs a minute on, so that every timer fires.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "libqz/ru/rufake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18)) return 0;
    rufake::World world(1, true);
    rufake::Sink sink;
    _zinqTcp engine = world.open(&sink);
    if (engine == nullptr) return 0;
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t how = data[at];
        const size_t length = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (length > size - at) break;
        const std::vector<zinq_u8> datagram(data + at, data + at + length);
        at += length;
        world.injectBytes(engine, static_cast<zinq_ipport16>(40000 + (how & 3)), datagram);
        world.run((how >> 2) / 100.0);
    }
    world.run(60);
    world.close(engine);
    return 0;
}
