// Test kit for the reliable unicast engine without threads: engines run in a World that owns
// the clock, the timers and the network, so every test decides exactly when time passes and
// which datagram arrives, is lost, doubled or held back.
//
// Messages are small stand-ins for message images: a big-endian size word, four zero bytes, a
// wire subject, then the payload.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "libqz/ru/ru.h"
#include "libqz/ru/ruconn.h"
#include "libqz/ru/rupacket.h"

namespace rufake {

// One message handed in or out: subject text and payload bytes.
struct Message {
    std::string subject;
    std::string payload;
};

// A stand-in message object over an image in a reference-counted buffer.
struct FakeMsg {
    _zinqBuffer buffer;
    zinq_u32 offset;
    zinq_u32 length;
};

// Images of the messages back to back in one new buffer (one reference, the caller's).
_zinqBuffer makeImages(const std::vector<Message> &messages);
// Shells over each image of the buffer, as a list for _zinqTcp_Send; free with freeList.
_zinqDpa shellsOver(_zinqBuffer buffer);
// One buffer per message.
_zinqDpa makeList(const std::vector<Message> &messages);
void freeList(_zinqDpa list);
// Bytes of the image of a message.
zinq_u32 imageSize(const Message &m);

// The same with message objects (zinqMsg): the payload in an opaque field "payload" and the
// subject as send subject.
_zinqDpa makeMsgList(const std::vector<Message> &messages);
void freeMsgList(_zinqDpa list);

// A payload of `size` bytes that encodes `n`, so that order and content can be checked.
std::string payload(int n, size_t size);

// What an engine's callbacks received.
struct Loss {
    int direction;
    zinq_ipport16 port;
    zinq_u32 bytes;
};
struct Sink {
    std::vector<Message> messages;
    std::vector<Loss> losses;
    std::vector<Message> handedBack; // given back unsent (stand-in messages)
};

// A handback (_zinqTcp_SetHandback) for an engine of the World carrying stand-in messages: the
// messages go into the Sink's `handedBack`.
void onHandback(zinq_ipaddr32 address, zinq_ipport16 port, _zinqDpa messages, void *closure);

// A datagram as it left an engine or a test peer.
struct Sent {
    double at;
    zinq_ipport16 from; // host order
    zinq_ipport16 to;
    _zinqTcp_header header;
    bool fragment;
    _zinqTcp_fragOpt opt;
    std::vector<zinq_u8> data;
    std::vector<zinq_u8> bytes;
    bool is(zinq_u8 flag) const { return (header.flag & flag) != 0; }
    bool isData() const { return !data.empty(); }
};

// How the network treats datagrams in flight. Each datagram arrives `latency` seconds after it
// left, plus up to `jitter` seconds more (which reorders), unless dropped; a duplicate arrives
// with its own delay.
struct Faults {
    double drop = 0;
    double duplicate = 0;
    double latency = 0;
    double jitter = 0;
};

// Ports left to peers a test plays itself: an engine a World opens on an ephemeral port never
// gets one of them.
inline bool isPeerPort(zinq_ipport16 port)
{
    return (port >= 20000 && port < 21000) || (port >= 50000 && port < 51000);
}

class World {
public:
    // With `libraryMessages` the engines carry message objects (the library's message slots)
    // instead of the stand-ins.
    explicit World(uint64_t seed = 1, bool libraryMessages = false);
    ~World();

    double now() const { return now_; }

    // An engine on 127.0.0.1 with an ephemeral port (never a test peer's, see isPeerPort),
    // reporting into `sink`; the inbox prefix "_INBOX.test" is set so that messages under it
    // are delivered.
    _zinqTcp open(Sink *sink, zinq_ipport16 port = 0);
    // Closes it (never gracefully: nothing here would drive a graceful close's wait).
    void close(_zinqTcp engine);

    // Runs timers and deliveries in time order for `seconds`.
    void run(double seconds);
    // Delivers what is due now and runs timers due now.
    void settle() { run(0); }
    // Runs until `done` holds, for `seconds` at most; answers `done()`.
    bool runUntil(const std::function<bool()> &done, double seconds);

    // Hands a packet from a test peer on `fromPort` straight to the engine.
    void inject(_zinqTcp engine, zinq_ipport16 fromPort, const _zinqTcp_packet &packet);
    // Hands raw bytes from a test peer straight to the engine.
    void injectBytes(_zinqTcp engine, zinq_ipport16 fromPort, const std::vector<zinq_u8> &bytes);

    // Every datagram sent so far, in order.
    std::vector<Sent> log;
    // Datagrams addressed to ports without an engine: what test peers received.
    std::map<zinq_ipport16, std::deque<Sent>> peerInbox;
    Faults faults;
    // When set and true for a datagram, the network loses it.
    std::function<bool(const Sent &)> cut;

    // The engine's connection to a peer port, or NULL.
    _zinqTcp_connection connection(_zinqTcp engine, zinq_ipport16 peerPort);
    // Live timers of a connection of the given kind.
    int timersOf(_zinqTcp_connection conn, _zinqTcp_timer kind);

    // Handlers the environment table calls.
    ssize_t sendFrom(_zinqTcp engine, const void *bytes, size_t length,
                     const struct sockaddr_in *to);
    zinq_u32 createTimer(_zinqTcp_connection conn, _zinqTcp_timer kind, double interval);
    void resetTimer(zinq_u32 id, double interval);
    void destroyTimer(zinq_u32 id);

private:
    struct Timer {
        _zinqTcp_connection conn;
        _zinqTcp_timer kind;
        double interval;
        double expire;
        bool firing = false;
        bool destroyed = false;
    };
    struct InFlight {
        zinq_ipport16 from;
        zinq_ipport16 to;
        std::vector<zinq_u8> bytes;
    };
    bool step(double limit);
    void deliver(const InFlight &d);
    void fire(zinq_u32 id);

    double now_;
    bool libraryMessages_;
    std::mt19937_64 rng_;
    zinq_u32 nextTimer_ = 1;
    std::map<zinq_u32, Timer> timers_;
    std::multimap<double, InFlight> inFlight_;
    std::vector<_zinqTcp> engines_;
};

// The environment tables of the World: with stand-in messages and with message objects.
extern const _zinqTcp_envRec kWorldEnv;
extern const _zinqTcp_envRec kWorldLibraryEnv;

// A packet from a test peer.
_zinqTcp_packet packet(zinq_u32 srcInst, zinq_u32 dstInst, zinq_u64 seq, zinq_u64 ack, zinq_u8 flag,
                       _zinqBuffer data = nullptr, zinq_u32 dataLength = 0);

} // namespace rufake
