// What the PGM engine's source and receiver halves share (qzd/pgm/session.cpp, source.cpp,
// receiver.cpp): the session record, the window of packets, the engine record with its tables,
// the counters handed to the core, and sending. Internal to the engine; every function here is
// called with the engine lock held unless it says otherwise.
#pragma once

#include <arpa/inet.h>

#include <deque>
#include <unordered_map>
#include <vector>

#include "libqz/base/buffer.h"
#include "libqz/base/thread.h"
#include "qzd/pgm/packet.h"
#include "qzd/pgm/seam.h"
#include "qzd/pgm/session.h"

struct qzdNetworkRec;

namespace zinq::pgm {

inline constexpr zinq_u32 kFirstSequence = 1;
inline constexpr zinq_u32 kRolloverDebugStart = 0xFEFFFF00u;
inline constexpr zinq_u32 kRolloverLimit = 0xFEFFFFFFu;
inline constexpr zinq_f64 kAmbientSpm = 30.0;
inline constexpr zinq_f64 kRepairTick = 0.05;
inline constexpr zinq_u32 kHoldDownTicks = 20;
inline constexpr zinq_f64 kDiscardCheck = 1.0;
inline constexpr zinq_f64 kMonitor = 0.1;
inline constexpr zinq_f64 kBackoffReset = 15.0;
inline constexpr zinq_f64 kNakRepeat = 2.0;
inline constexpr zinq_f64 kLoss = 60.0;
inline constexpr zinq_f64 kDefaultBackoff = 0.05;
inline constexpr zinq_f64 kSpmSteps[] = {0.1, 0.1, 0.1, 0.1, 1.3, 7, 16, 25, 30};
inline constexpr zinq_u32 kLastSpmStep = 8;

// Packet states.
enum : zinq_u8 {
    NEW = 1,
    SENT = 2,
    REPAIRED = 3,
    REPAIRED_TICKED = 4,
    HELD_DOWN = 5,
    NAKED_HELD_DOWN = 6,
    MISSING = 7,
    RECEIVED = 8,
    LOST = 9,
};

struct Packet {
    zinq_u32 sequence = 0;
    zinq_u8 state = 0;
    _zinqBuffer buffer = nullptr; // one reference
    zinq_u32 offset = 0, length = 0;
    zinq_u32 fragmentOffset = 0;
    zinq_u32 messageLength = 0; // source: 0 unfragmented; receiver: the message's length
    bool fragment = false;
    _zinqBuffer assembly = nullptr; // receiver: the reassembly buffer (one reference)
    zinq_u32 assemblyOffset = 0, assemblyLength = 0;
    zinq_u32 ticks = 0;
    zinq_u32 ncfRound = 0;
    zinq_f64 sendTime = 0;
};

struct Session {
    bool source = false;
    bool alive = true;
    zinq_u64 key = 0;
    qzdNetworkRec *network = nullptr; // retained
    zinq_ipport16 port = 0;
    zinq_ipaddr32 sourceAddress = 0, group = 0, interface = 0, peer = 0, destination = 0;
    qzdPgmIdentityRec id = {};
    zinq_f64 reliability = 0;
    // Pending counters, handed to the core after the engine lock.
    zinq_u32 sent = 0, lost = 0, repairsSent = 0, repairsExpected = 0;
    std::deque<Packet> window;
    zinq_u64 windowBytes = 0;

    // Source.
    zinq_u32 nextToSend = 0, nextToAssign = 0, spmSequence = 1;
    bool rollover = false;
    _zinqBuffer batch = nullptr;
    zinq_u32 batchUsed = 0;
    zinq_u32 spmStep = 0;
    zinq_f64 spmInterval = 0.1, spmElapsed = 0;
    zinq_f64 spmIdleAt = 0, spmAmbientAt = 0, discardAt = 0, repairAt = 0;
    std::vector<zinq_u32> heldDown; // sequences in states 3 to 6

    // Receiver.
    zinq_u32 expected = 0, highestMissing = 0, nakThrough = 0, round = 0;
    bool synchronised = false, dataSeen = false;
    zinq_f64 backoff = 0;
    zinq_f64 backoffAt = 0, resetBackoffAt = 0, nakRepeatAt = 0, lossAt = 0, monitorAt = 0;
    zinq_f64 lastHeard = 0;
};

struct Report {
    qzdNetworkRec *network; // retained
    zinq_u32 index;         // an error index, or ~0u for packets sent
    zinq_ipaddr32 host;
    zinq_u32 count;
};

constexpr zinq_u32 kSentReport = ~0u;
constexpr zinq_u32 kRelease = ~1u; // only the network reference goes

struct Engine {
    const qzdPgmEnvRec *env = nullptr;
    qzdPgmSettingsRec settings = {};
    _zinqMutex mutex = nullptr;
    std::unordered_map<zinq_u64, Session *> sources;   // (port, group or 0)
    std::unordered_map<zinq_u64, Session *> receivers; // (GSI, session id)
    std::vector<Report> reports;                       // guarded by `mutex`
    qzdSenderBoundRec receiverBound = {}; // receiver sessions: at most QZD_MAX_SENDERS
};
extern Engine gEngine;

inline zinq_u64 key(zinq_u32 high, zinq_u32 low)
{
    return (zinq_u64{high} << 32) | low;
}

inline zinq_f64 now()
{
    return gEngine.env->now();
}

// A NAK back-off: a random whole number of milliseconds below the maximum, in seconds.
zinq_f64 drawBackoff();

// Counters and reports (session.cpp).
void addReport(qzdNetworkRec *network, zinq_u32 index, zinq_ipaddr32 host, zinq_u32 count);
void collect(Session *s);
void releaseLater(qzdNetworkRec *network);
// Engine lock not held.
void flushReports();

// The window (session.cpp).
Packet *find(Session *s, zinq_u32 sequence);
void releasePacket(Packet &p);
bool append(Session *s, const Packet &p);
void removeHead(Session *s);
void removeTail(Session *s);

// Sending (session.cpp).
void sendRaw(Session *s, const zinq_u8 *packet, size_t length, bool control,
             zinq_ipaddr32 destination);
zinq_u32 trailingEdge(const Session *s);
void sendData(Session *s, const Packet &p);
void sendSpm(Session *s);
void sendNakOrConfirm(Session *s, zinq_u8 type, const zinq_u32 *list, zinq_u32 count);

// The end of a session of either kind; it is freed.
void destroySession(Session *s);
// Whether a deadline `at` (0: none) has come at `t`.
bool due(zinq_f64 at, zinq_f64 t);

// The source half (source.cpp).
void handleNak(const qzdPgmPacketRec *nak);
void tickSource(Session *s, zinq_f64 t);

// The receiver half (receiver.cpp). `*network`: the receive network found for a packet of an
// unknown source (retained), taken when a session is made for it.
void handleSpm(const qzdPgmPacketRec *spm, zinq_ipaddr32 source, zinq_ipaddr32 destination,
               qzdNetworkRec **found);
void handleData(_zinqBuffer buffer, size_t offset, const qzdPgmPacketRec *d,
                zinq_ipaddr32 source, zinq_ipaddr32 destination, qzdNetworkRec **found);
void handleNcf(const qzdPgmPacketRec *ncf, zinq_ipaddr32 source, zinq_ipaddr32 destination);
// False when the session has been silent too long and should go.
bool tickReceiver(Session *s, zinq_f64 t);

} // namespace zinq::pgm
