// libFuzzer target: arbitrary bytes as datagrams for the reliable datagram engine's packet
// path (decode, then processing by the multicast send and receive sessions and the
// point-to-point sessions), with the engine's timers run after each datagram. The engine runs in the engine tests' world (tests/qzd/qrdp/qrdpworld.cpp,
// linked into this target): its own clock, timers and wire, no threads.
//
// The input is a run of datagrams, each behind a two-byte big-endian length. A datagram comes
// from the address its source id names, or, when bit 4 of its first byte is set, from another
// address, so that spoofed restarts occur. Point-to-point kinds (6-9) are addressed to the
// point-to-point host 10.0.0.2, which has a sending session to 10.0.0.3 with packets in flight
// and held. Bits 0 and 1 of the input's first byte set a back-off below 1 ms and retransmission
// control with a loss tolerance of 10 %.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qzd/qrdp/qrdpworld.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qrdpworld::Options options;
    options.maxNakBackoff = size > 0 && (data[0] & 1) != 0 ? 0.0004 : 0; // below 1 ms
    options.rxcLoss = size > 0 && (data[0] & 2) != 0 ? 0.1 : 0; // retransmission control
    qrdpworld::World world(options);
    world.setReliability(5);
    qzdNetworkRec *send = world.sendNetwork("10.0.0.1", "239.1.1.1");
    qzdNetworkRec *receive = world.receiveNetwork("10.0.0.2", "239.1.1.1");
    // A send session holding a few packets, for requests to find.
    qrdpworld::Images held({3000});
    _qzdNetwork_MulticastSend(send, held.messages());
    qzdNetworkRec *ptp = world.pointToPointNetwork("10.0.0.2");
    qrdpworld::Images queued({1000, 1000, 1000});
    for (auto *shell : queued.shells) {
        shell->destination = qrdpworld::ip("10.0.0.3");
        shell->dstPort = qrdpworld::World::kPort;
    }
    _qzdNetwork_UnicastSend(ptp, queued.messages());

    size_t at = 0;
    while (size - at >= 2) {
        size_t length = (size_t{data[at]} << 8) | data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        if (length > QRDP_PACKET_SIZE) length = QRDP_PACKET_SIZE;
        std::vector<zinq_u8> bytes(data + at, data + at + length);
        at += length;
        zinq_ipaddr32 sourceId = 0;
        if (length >= 8) memcpy(&sourceId, bytes.data() + 4, 4);
        zinq_ipaddr32 from =
            length > 0 && (bytes[0] & 0x10) != 0 ? qrdpworld::ip("10.0.0.254") : sourceId;
        zinq_ipaddr32 destination = 0;
        std::vector<zinq_u8> room(bytes);
        room.resize(QRDP_PACKET_SIZE);
        if (_qzd_DecodePacket(room.data(), qrdpworld::World::kPort, from, &destination,
                              static_cast<zinq_u32>(length), receive->interface)) {
            zinq_u16 type = length >= 18 ? static_cast<zinq_u16>(bytes[16] << 8 | bytes[17]) : 0;
            bool pointToPoint = type >= QRDP_PTP_DATA && type <= QRDP_PTP_NAK;
            world.inject(bytes, from, qrdpworld::World::kPort,
                         pointToPoint ? ptp->interface : receive->groups[0]);
        }
        world.run(0.5);
    }
    world.run(30);
    return 0;
}
