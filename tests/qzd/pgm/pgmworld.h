// A world for the PGM engine's sessions without threads or sockets: its own clock, a wire
// that records every packet (and delivers them to the engine when pumped, with optional
// loss), networks made by hand, and what the engine hands to the core. One world at a time.
#pragma once

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "libqz/base/buffer.h"
#include "libqz/base/byteorder.h"
#include "libqz/base/dpa.h"
#include "libqz/msg/msg.h"
#include "qzd/distribution/network.h"
#include "qzd/pgm/packet.h"
#include "qzd/pgm/session.h"

namespace pgmworld {

struct Sent {
    zinq_ipaddr32 interface;
    bool control;
    zinq_ipaddr32 destination;
    std::vector<zinq_u8> bytes;
    double at;
    qzdPgmPacketRec parsed;
};

struct Delivered {
    zinq_ipaddr32 source;
    std::vector<zinq_u8> bytes;
};

struct Error {
    zinq_u32 index;
    zinq_ipaddr32 host;
    zinq_u32 count;
};

struct World;
inline World *gWorld = nullptr;

struct World {
    double clock = 1000000.0;
    zinq_u32 seed = 12345;
    double reliability = 60;
    std::vector<Sent> wire;
    size_t pumped = 0; // packets of `wire` already delivered by pump()
    std::vector<Delivered> delivered;
    std::vector<Error> errors;
    zinq_u64 packetsSent = 0;
    std::vector<qzdNetworkRec *> networks;
    // Drops a packet on its way (pump); true to drop.
    std::function<bool(const Sent &)> drop;
    qzdPgmEnvRec env = {};

    explicit World(qzdPgmSettingsRec settings = {})
    {
        gWorld = this;
        env.now = [] { return gWorld->clock; };
        env.random = [] {
            gWorld->seed = gWorld->seed * 1103515245u + 12345u;
            return (gWorld->seed >> 1) & 0x7fffffffu;
        };
        env.send = [](zinq_ipaddr32 interface, zinq_bool control, const zinq_u8 *packet,
                      size_t length, zinq_ipaddr32 destination) {
            Sent s{interface, control != 0, destination,
                   std::vector<zinq_u8>(packet, packet + length), gWorld->clock, {}};
            _qzdPgm_Parse(s.bytes.data(), s.bytes.size(), &s.parsed);
            gWorld->wire.push_back(std::move(s));
        };
        env.queueBuffer = [](qzdNetworkRec *, _zinqBuffer buffer, zinq_ipport16,
                             zinq_ipaddr32 source, zinq_ipaddr32, zinq_u32 length,
                             zinq_u32 offset, zinq_bool, zinq_bool, zinq_ipport16) {
            gWorld->delivered.push_back(
                {source, std::vector<zinq_u8>(buffer->data + offset,
                                              buffer->data + offset + length)});
            _zinqBuffer_Release(buffer);
        };
        env.reportError = [](qzdNetworkRec *, zinq_u32 index, zinq_ipaddr32 host, zinq_ipport16,
                             zinq_u32 count) { gWorld->errors.push_back({index, host, count}); };
        env.recordSent = [](qzdNetworkRec *, zinq_u32 count) { gWorld->packetsSent += count; };
        env.getAccumulator = [](zinq_u32 length, _zinqBuffer *buffer, zinq_u32 *offset) {
            *buffer = _zinqBuffer_Create(length);
            *offset = 0;
            return *buffer != nullptr ? ZINQ_OK : ZINQ_NO_MEMORY;
        };
        env.findReceiveNetwork = [](zinq_ipport16 port, zinq_ipaddr32, zinq_bool) {
            for (qzdNetworkRec *n : gWorld->networks)
                if (n->kind == QZD_NETWORK_RECEIVE && n->port == port) return n;
            return static_cast<qzdNetworkRec *>(nullptr);
        };
        env.reliability = [](qzdNetworkRec *) { return gWorld->reliability; };
        env.networkRetain = [](qzdNetworkRec *) {};
        env.networkRelease = [](qzdNetworkRec *) {};
        settings.hostAddress = settings.hostAddress != 0 ? settings.hostAddress
                                                         : inet_addr("10.231.0.2");
        _qzdPgm_Init(&settings, &env);
    }

    ~World()
    {
        _qzdPgm_Fini();
        for (qzdNetworkRec *n : networks) delete n;
        gWorld = nullptr;
    }

    qzdNetworkRec *network(qzdNetworkKind kind, const char *interface, const char *group,
                           zinq_u16 port = 7550)
    {
        auto *n = new qzdNetworkRec();
        n->kind = kind;
        n->port = htons(port);
        n->interface = inet_addr(interface);
        n->destination = inet_addr(group);
        n->groupCount = 1;
        n->groups[0] = inet_addr(group);
        networks.push_back(n);
        return n;
    }

    qzdNetworkRec *source(const char *interface = "10.231.0.1", const char *group = "239.1.2.3")
    {
        qzdNetworkRec *n = network(QZD_NETWORK_SEND, interface, group);
        _qzdPgm_EnsureSource(n);
        return n;
    }

    // Moves the clock by `seconds` in ticks of 0.05 s, pumping the wire after each.
    void advance(double seconds, bool pumping = false)
    {
        const double end = clock + seconds;
        while (clock + 1e-9 < end) {
            clock = std::min(end, clock + 0.05);
            _qzdPgm_Tick();
            if (pumping) pump();
        }
    }

    // Hands every packet not yet delivered to the engine, as the receive path would (each
    // packet behind a 20-byte IP header in a buffer of its own); packets sent meanwhile too.
    void pump()
    {
        while (pumped < wire.size()) {
            Sent s = wire[pumped++];
            if (drop && drop(s)) continue;
            deliver(s.bytes, s.interface, s.destination);
        }
    }

    // One PGM packet from `from` to `to` into the engine.
    static void deliver(const std::vector<zinq_u8> &bytes, zinq_ipaddr32 from, zinq_ipaddr32 to)
    {
        qzdPgmPacketRec p;
        if (_qzdPgm_Parse(bytes.data(), bytes.size(), &p) != ZINQ_OK) return;
        _zinqBuffer buffer = _zinqBuffer_Create(static_cast<zinq_u32>(bytes.size() + 20));
        memset(buffer->data, 0, 20);
        memcpy(buffer->data + 20, bytes.data(), bytes.size());
        _qzdPgm_HandlePacket(buffer, 20, &p, from, to);
        _zinqBuffer_Release(buffer);
    }

    std::vector<const Sent *> sentOfType(zinq_u8 type) const
    {
        std::vector<const Sent *> out;
        for (const Sent &s : wire)
            if (!s.bytes.empty() && s.bytes[4] == type) out.push_back(&s);
        return out;
    }

    zinq_u32 errorCount(zinq_u32 index) const
    {
        zinq_u32 n = 0;
        for (const Error &e : errors)
            if (e.index == index) n += e.count;
        return n;
    }
};

// Client messages as the daemon hands them to the engine: wire images (4-byte length, magic,
// then a number and filler) in one buffer, with message shells over them.
struct Messages {
    _zinqBuffer buffer = nullptr;
    std::vector<_zinqMsgRec *> shells;
    __zinqDpa list = {};

    explicit Messages(const std::vector<zinq_u32> &sizes, zinq_u32 firstNumber = 1)
    {
        zinq_u32 total = 0;
        for (zinq_u32 s : sizes) total += s;
        buffer = _zinqBuffer_Create(total == 0 ? 1 : total);
        zinq_u32 offset = 0, number = firstNumber;
        for (zinq_u32 s : sizes) {
            zinq_u8 *image = buffer->data + offset;
            _zinq_set_u32(image, s);
            _zinq_set_u32(image + 4, 0x9955EEAAu);
            for (zinq_u32 i = 8; i < s; i++) image[i] = static_cast<zinq_u8>(number + i);
            if (s >= 12) _zinq_set_u32(image + 8, number);
            auto *shell = static_cast<_zinqMsgRec *>(calloc(1, sizeof(_zinqMsgRec)));
            shell->wire = buffer;
            shell->wire_off = offset;
            shells.push_back(shell);
            offset += s;
            number++;
        }
        list.nU = list.nA = static_cast<zinq_u32>(shells.size());
        list.a = reinterpret_cast<void **>(shells.data());
    }
    ~Messages()
    {
        for (auto *shell : shells) free(shell);
        _zinqBuffer_Release(buffer);
    }
    Messages(const Messages &) = delete;
    Messages &operator=(const Messages &) = delete;
    __zinqDpa *messages() { return &list; }
};

// The message numbers (bytes 8-11 of each image) of a run of delivered images.
inline std::vector<zinq_u32> numbers(const std::vector<Delivered> &delivered)
{
    std::vector<zinq_u32> out;
    for (const Delivered &d : delivered)
        for (size_t at = 0; at + 12 <= d.bytes.size();) {
            const zinq_u32 length = _zinq_get_u32(d.bytes.data() + at);
            if (length < 12 || at + length > d.bytes.size()) break;
            out.push_back(_zinq_get_u32(d.bytes.data() + at + 8));
            at += length;
        }
    return out;
}

} // namespace pgmworld
