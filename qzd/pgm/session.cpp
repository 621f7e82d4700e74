// PGM source and receiver sessions.
#include "qzd/pgm/session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <unordered_map>
#include <vector>

#include "libqz/base/byteorder.h"
#include "libqz/base/dpa.h"
#include "libqz/base/log.h"
#include "libqz/base/thread.h"
#include "libqz/msg/msg.h"
#include "qzd/distribution/network.h"
#include "qzd/pgm/packet.h"

namespace {

constexpr zinq_u32 kFirstSequence = 1;
constexpr zinq_u32 kRolloverDebugStart = 0xFEFFFF00u;
constexpr zinq_u32 kRolloverLimit = 0xFEFFFFFFu;
constexpr zinq_f64 kAmbientSpm = 30.0;
constexpr zinq_f64 kRepairTick = 0.05;
constexpr zinq_u32 kHoldDownTicks = 20;
constexpr zinq_f64 kDiscardCheck = 1.0;
constexpr zinq_f64 kMonitor = 0.1;
constexpr zinq_f64 kBackoffReset = 15.0;
constexpr zinq_f64 kNakRepeat = 2.0;
constexpr zinq_f64 kLoss = 60.0;
constexpr zinq_f64 kDefaultBackoff = 0.05;
constexpr zinq_f64 kSpmSteps[] = {0.1, 0.1, 0.1, 0.1, 1.3, 7, 16, 25, 30};
constexpr zinq_u32 kLastSpmStep = 8;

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
    bool receiverCapLogged = false;
};
Engine gEngine;

struct AddressText {
    char text[INET_ADDRSTRLEN];
    explicit AddressText(zinq_ipaddr32 address)
    {
        in_addr a;
        a.s_addr = address;
        if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) text[0] = '\0';
    }
};

zinq_u64 key(zinq_u32 high, zinq_u32 low)
{
    return (zinq_u64{high} << 32) | low;
}

zinq_f64 now()
{
    return gEngine.env->now();
}

zinq_f64 drawBackoff()
{
    const zinq_f64 max = gEngine.settings.maxNakBackoff > 0 ? gEngine.settings.maxNakBackoff
                                                            : kDefaultBackoff;
    zinq_u32 ms = static_cast<zinq_u32>(max * 1000);
    if (ms == 0) ms = 1;
    return (gEngine.env->random() % ms) / 1000.0;
}

// ---- counters and reports ----

void addReport(qzdNetworkRec *network, zinq_u32 index, zinq_ipaddr32 host, zinq_u32 count)
{
    if (network == nullptr || count == 0) return;
    try {
        gEngine.reports.push_back({network, index, host, count});
        gEngine.env->networkRetain(network);
    } catch (const std::bad_alloc &) {
    }
}

// Moves a session's pending counters to the report list. Engine lock held.
void collect(Session *s)
{
    addReport(s->network, PGM_ERR_LOST, s->peer, s->lost);
    addReport(s->network, kSentReport, s->peer, s->sent);
    addReport(s->network, PGM_ERR_REPAIRED, s->peer, s->repairsSent);
    addReport(s->network, PGM_ERR_EXPECTED, s->peer, s->repairsExpected);
    s->lost = s->sent = s->repairsSent = s->repairsExpected = 0;
}

// A session's network reference, let go once the engine lock is released (the last reference
// of a network takes the daemon's locks).
void releaseLater(qzdNetworkRec *network)
{
    if (network == nullptr) return;
    try {
        gEngine.reports.push_back({network, kRelease, 0, 0});
    } catch (const std::bad_alloc &) {
        // Kept rather than released under the lock.
    }
}

// Hands the collected reports to the core; engine lock not held.
void flushReports()
{
    std::vector<Report> taken;
    {
        zinq::MutexLock lock(gEngine.mutex);
        taken.swap(gEngine.reports);
    }
    for (const Report &r : taken) {
        if (r.index == kSentReport)
            gEngine.env->recordSent(r.network, r.count);
        else if (r.index != kRelease)
            gEngine.env->reportError(r.network, r.index, r.host, 0, r.count);
        gEngine.env->networkRelease(r.network);
    }
}

// ---- the window ----

Packet *find(Session *s, zinq_u32 sequence)
{
    if (s->window.empty()) return nullptr;
    const zinq_u32 head = s->window.front().sequence;
    if (sequence < head || sequence - head >= s->window.size()) return nullptr;
    return &s->window[sequence - head];
}

void releasePacket(Packet &p)
{
    if (p.buffer != nullptr) _zinqBuffer_Release(p.buffer);
    if (p.assembly != nullptr) _zinqBuffer_Release(p.assembly);
    p.buffer = p.assembly = nullptr;
}

bool append(Session *s, const Packet &p)
{
    if (!s->window.empty() && s->window.back().sequence + 1 != p.sequence) {
        _zinq_derror("pgm: attempting insertion other then on end of queue.");
        return false;
    }
    try {
        s->window.push_back(p);
    } catch (const std::bad_alloc &) {
        return false;
    }
    s->windowBytes += p.length;
    return true;
}

void removeHead(Session *s)
{
    Packet &p = s->window.front();
    s->windowBytes -= p.length;
    releasePacket(p);
    s->window.pop_front();
}

void removeTail(Session *s)
{
    Packet &p = s->window.back();
    s->windowBytes -= p.length;
    releasePacket(p);
    s->window.pop_back();
}

// ---- sending ----

void sendRaw(Session *s, const zinq_u8 *packet, size_t length, bool control,
             zinq_ipaddr32 destination)
{
    if (length == 0) return;
    s->sent++;
    gEngine.env->send(s->interface, control ? ZINQ_TRUE : ZINQ_FALSE, packet, length, destination);
}

zinq_u32 trailingEdge(const Session *s)
{
    return s->window.empty() ? s->nextToAssign : s->window.front().sequence;
}

void sendData(Session *s, const Packet &p)
{
    zinq_u8 out[PGM_MAX_PACKET];
    const bool original = p.state == NEW;
    qzdPgmFragmentRec fragment = {};
    if (p.messageLength != 0)
        fragment = {p.sequence - p.fragmentOffset / PGM_FRAGMENT_PAYLOAD, p.fragmentOffset,
                    p.messageLength};
    size_t n = _qzdPgm_WriteData(out, sizeof out, original ? PGM_ODATA : PGM_RDATA, &s->id,
                                 p.sequence, trailingEdge(s),
                                 p.messageLength != 0 ? &fragment : nullptr,
                                 p.buffer->data + p.offset, p.length);
    sendRaw(s, out, n, !original, s->destination);
}

void sendSpm(Session *s)
{
    zinq_u8 out[PGM_CONTROL_SIZE];
    size_t n = _qzdPgm_WriteSpm(out, sizeof out, &s->id, s->spmSequence++, trailingEdge(s),
                                s->nextToSend - 1, s->interface);
    sendRaw(s, out, n, true, s->destination);
}

// NAK or NCF for `count` numbers of the session's source.
void sendNakOrConfirm(Session *s, zinq_u8 type, const zinq_u32 *list, zinq_u32 count)
{
    zinq_u8 out[PGM_MAX_PACKET];
    size_t n = _qzdPgm_WriteNak(out, sizeof out, type, &s->id, list, count, s->sourceAddress,
                                s->group);
    sendRaw(s, out, n, true, s->destination);
}

// ---- the source ----

void startSpmAfterData(Session *s)
{
    const bool running = s->spmIdleAt != 0;
    const bool early = running && s->spmStep <= 3;
    s->spmStep = 0;
    s->spmElapsed = 0;
    s->spmInterval = kSpmSteps[0];
    if (early) return;
    s->spmIdleAt = s->reliability > 0 ? now() + kSpmSteps[0] : 0;
}

void spmIdleFired(Session *s, zinq_f64 t)
{
    s->spmElapsed += s->spmInterval;
    if (s->spmStep < kLastSpmStep) s->spmStep++;
    if (s->spmStep >= 4) sendSpm(s);
    s->spmInterval = kSpmSteps[s->spmStep];
    s->spmIdleAt = s->spmInterval < kAmbientSpm && s->spmElapsed < s->reliability
                       ? t + s->spmInterval
                       : 0;
}

bool appendOutgoing(Session *s, _zinqBuffer buffer, zinq_u32 offset, zinq_u32 length,
                    zinq_u32 fragmentOffset, zinq_u32 messageLength)
{
    Packet p;
    p.sequence = s->nextToAssign;
    p.state = NEW;
    p.buffer = buffer;
    p.offset = offset;
    p.length = length;
    p.fragmentOffset = fragmentOffset;
    p.messageLength = messageLength;
    _zinq_AtomicIncrement(&buffer->refs, &buffer->lock);
    if (!append(s, p)) {
        _zinqBuffer_Release(buffer);
        return false;
    }
    s->nextToAssign++;
    if (s->nextToAssign > kRolloverLimit) s->rollover = true;
    return true;
}

zinq_status transmit(Session *s, _zinqBuffer buffer, zinq_u32 offset, zinq_u32 length)
{
    if (length > PGM_MAX_PAYLOAD) {
        const zinq_u32 before = s->nextToAssign;
        for (zinq_u32 at = 0; at < length; at += PGM_FRAGMENT_PAYLOAD) {
            const zinq_u32 n = std::min(PGM_FRAGMENT_PAYLOAD, length - at);
            if (!appendOutgoing(s, buffer, offset + at, n, at, length)) {
                while (!s->window.empty() && s->window.back().sequence >= before) removeTail(s);
                s->nextToAssign = before;
                return ZINQ_NO_MEMORY;
            }
        }
    } else if (!appendOutgoing(s, buffer, offset, length, 0, 0)) {
        return ZINQ_NO_MEMORY;
    }
    const zinq_f64 t = now();
    while (Packet *p = find(s, s->nextToSend)) {
        sendData(s, *p);
        p->state = SENT;
        p->sendTime = t;
        s->nextToSend++;
        if (s->reliability <= 0) removeHead(s);
    }
    startSpmAfterData(s);
    return ZINQ_OK;
}

zinq_status flushBatch(Session *s)
{
    if (s->batch == nullptr || s->batchUsed == 0) return ZINQ_OK;
    zinq_status status = transmit(s, s->batch, 0, s->batchUsed);
    _zinqBuffer_Release(s->batch);
    s->batch = nullptr;
    s->batchUsed = 0;
    return status;
}

void markHeldDown(Session *s, zinq_u32 sequence)
{
    if (std::find(s->heldDown.begin(), s->heldDown.end(), sequence) != s->heldDown.end()) return;
    try {
        s->heldDown.push_back(sequence);
    } catch (const std::bad_alloc &) {
    }
    if (s->repairAt == 0) s->repairAt = now() + kRepairTick;
}

void repairTick(Session *s, zinq_f64 t)
{
    std::vector<zinq_u32> still;
    for (zinq_u32 sequence : s->heldDown) {
        Packet *p = find(s, sequence);
        if (p == nullptr || p->state < REPAIRED || p->state > NAKED_HELD_DOWN) continue;
        p->ticks++;
        if (p->state == REPAIRED) p->state = REPAIRED_TICKED;
        else if (p->state == REPAIRED_TICKED) p->state = HELD_DOWN;
        if (p->ticks >= kHoldDownTicks) {
            if (p->state == HELD_DOWN) {
                p->state = SENT;
                continue;
            }
            if (p->state == NAKED_HELD_DOWN) {
                sendData(s, *p);
                s->repairsSent++;
                p->state = REPAIRED;
                p->ticks = 0;
            }
        }
        try {
            still.push_back(sequence);
        } catch (const std::bad_alloc &) {
        }
    }
    s->heldDown.swap(still);
    s->repairAt = s->heldDown.empty() ? 0 : t + kRepairTick;
}

void discardCheck(Session *s, zinq_f64 t)
{
    while (!s->window.empty()) {
        const Packet &p = s->window.front();
        if (p.state == NEW || t - p.sendTime < s->reliability) break;
        removeHead(s);
    }
}

void handleNak(const qzdPgmPacketRec *nak)
{
    auto matches = [&](Session *s) {
        return s != nullptr && s->alive && s->id.gsi == nak->id.gsi &&
               s->id.sessionId == nak->id.sessionId;
    };
    Session *s = nullptr;
    auto it = gEngine.sources.find(key(nak->port, 0));
    if (it != gEngine.sources.end()) s = it->second;
    if (!matches(s) && gEngine.settings.daemonManager) {
        it = gEngine.sources.find(key(nak->port, nak->groupNla));
        s = it != gEngine.sources.end() ? it->second : nullptr;
    }
    if (!matches(s) || nak->groupNla != s->group || s->window.empty()) return;
    sendNakOrConfirm(s, PGM_NCF, nak->list, std::min(nak->listCount, PGM_NAK_WRITE_MAX));
    for (zinq_u32 i = 0; i < nak->listCount; i++) {
        Packet *p = find(s, nak->list[i]);
        if (p == nullptr) continue;
        if (p->state == NEW) break;
        if (p->state == NAKED_HELD_DOWN) continue;
        if (p->state == SENT) {
            sendData(s, *p);
            s->repairsSent++;
            p->state = REPAIRED;
            p->ticks = 0;
        } else if (p->state == HELD_DOWN) {
            p->state = NAKED_HELD_DOWN;
        }
        markHeldDown(s, p->sequence);
    }
    collect(s);
}

// ---- the receiver ----

void deliverInOrder(Session *s)
{
    while (!s->window.empty()) {
        Packet &p = s->window.front();
        if (p.state == LOST) {
            s->lost++;
            s->expected = p.sequence + 1;
            removeHead(s);
            continue;
        }
        if (p.state != RECEIVED) return;
        const bool last = !p.fragment || p.fragmentOffset + p.length >= p.messageLength;
        if (!p.fragment) {
            gEngine.env->queueBuffer(s->network, p.buffer, s->port, s->sourceAddress, s->group,
                                     p.length, p.offset, ZINQ_TRUE, ZINQ_FALSE, 0);
            p.buffer = nullptr; // the core's now
        } else if (p.assembly == nullptr) {
            s->lost++; // its first fragment was given up
        } else if (last) {
            gEngine.env->queueBuffer(s->network, p.assembly, s->port, s->sourceAddress, s->group,
                                     p.assemblyLength, p.assemblyOffset, ZINQ_TRUE, ZINQ_FALSE,
                                     0);
            p.assembly = nullptr;
        } else {
            if (s->window.size() < 2) return;
            Packet &next = s->window[1];
            if (next.state == MISSING) return;
            if (next.state == LOST) {
                s->lost++;
            } else if (next.state == RECEIVED) {
                if (next.assembly != nullptr) _zinqBuffer_Release(next.assembly);
                next.assembly = p.assembly;
                next.assemblyOffset = p.assemblyOffset;
                next.assemblyLength = p.assemblyLength;
                p.assembly = nullptr;
            }
        }
        s->expected = p.sequence + 1;
        removeHead(s);
    }
}

void declareLostThrough(Session *s, zinq_u32 through)
{
    for (Packet &p : s->window) {
        if (p.sequence > through) break;
        if (p.state != RECEIVED) p.state = LOST;
    }
    deliverInOrder(s);
}

void stopRepairTimers(Session *s)
{
    s->lossAt = s->backoffAt = s->nakRepeatAt = s->monitorAt = 0;
}

void restartRepairTimers(Session *s)
{
    stopRepairTimers(s);
    if (s->highestMissing >= s->expected && !s->window.empty()) {
        const zinq_f64 t = now();
        s->backoffAt = t + s->backoff;
        s->lossAt = t + kLoss;
        s->round++;
    }
}

// Placeholders up to `bound` - 1; false when one could not be made. The window never grows
// past PGM_MAX_RECEIVE_WINDOW packets, whatever a source (or a spoofed packet) claims.
bool extendReceiveWindow(Session *s, zinq_u32 trail, zinq_u32 bound)
{
    if (s->expected < trail) declareLostThrough(s, trail - 1);
    if (s->window.empty() && s->expected < trail) {
        // Numbers never seen that the source no longer holds.
        s->lost += trail - s->expected;
        s->expected = trail;
    }
    zinq_u32 from = s->window.empty() ? s->expected : s->window.back().sequence + 1;
    bool attempted = false, ok = true;
    for (zinq_u32 sequence = from; sequence < bound; sequence++) {
        attempted = true;
        if (s->window.size() >= PGM_MAX_RECEIVE_WINDOW) {
            ok = false;
            break;
        }
        Packet p;
        p.sequence = sequence;
        p.state = MISSING;
        if (!append(s, p)) {
            ok = false;
            break;
        }
        s->highestMissing = sequence;
        s->repairsExpected++;
    }
    if (attempted && s->lossAt == 0) {
        const zinq_f64 t = now();
        s->backoffAt = t + s->backoff;
        s->lossAt = t + kLoss;
        s->round++;
    }
    return ok;
}

void sendNaks(Session *s)
{
    zinq_u32 list[PGM_NAK_WRITE_MAX];
    zinq_u32 count = 0;
    for (const Packet &p : s->window) {
        if (p.sequence > s->nakThrough) break;
        if (p.state != MISSING || p.ncfRound >= s->round) continue;
        list[count++] = p.sequence;
        if (count == PGM_NAK_WRITE_MAX) {
            sendNakOrConfirm(s, PGM_NAK, list, count);
            count = 0;
        }
    }
    if (count > 0) sendNakOrConfirm(s, PGM_NAK, list, count);
    if (s->nakRepeatAt == 0) s->nakRepeatAt = now() + kNakRepeat;
}

void holdNaks(Session *s)
{
    s->backoffAt = s->nakRepeatAt = 0;
    s->round++;
    s->dataSeen = true;
    if (s->monitorAt == 0) s->monitorAt = now() + kMonitor;
}

void destroySession(Session *s)
{
    s->alive = false;
    collect(s);
    while (!s->window.empty()) removeHead(s);
    if (s->batch != nullptr) _zinqBuffer_Release(s->batch);
    s->batch = nullptr;
    releaseLater(s->network);
    delete s;
}

// `*network`: the receive network found for the packet (retained), taken when the session is
// made.
Session *createReceiver(const qzdPgmPacketRec *packet, zinq_ipaddr32 source,
                        zinq_ipaddr32 destination, qzdNetworkRec **found)
{
    if (gEngine.receivers.size() >= PGM_MAX_RECEIVERS) {
        if (!gEngine.receiverCapLogged)
            _zinq_derror("pgm: %u receiver sessions already; packets of further sources are "
                         "dropped.",
                         PGM_MAX_RECEIVERS);
        gEngine.receiverCapLogged = true;
        return nullptr;
    }
    qzdNetworkRec *network = *found;
    if (network == nullptr) return nullptr;
    auto *s = new (std::nothrow) Session;
    if (s == nullptr) return nullptr;
    *found = nullptr;
    s->key = key(packet->id.gsi, packet->id.sessionId);
    s->network = network;
    s->port = packet->port;
    s->id = packet->id;
    s->sourceAddress = s->peer = s->destination = source;
    s->group = destination;
    s->interface = gEngine.settings.hostAddress;
    s->reliability = gEngine.env->reliability(network);
    s->backoff = drawBackoff();
    const zinq_f64 t = now();
    s->resetBackoffAt = t + kBackoffReset;
    s->lastHeard = t;
    try {
        gEngine.receivers.emplace(s->key, s);
    } catch (const std::bad_alloc &) {
        destroySession(s);
        return nullptr;
    }
    return s;
}

Session *receiverFor(const qzdPgmPacketRec *packet, zinq_ipaddr32 source,
                     zinq_ipaddr32 destination, qzdNetworkRec **found)
{
    auto it = gEngine.receivers.find(key(packet->id.gsi, packet->id.sessionId));
    if (it != gEngine.receivers.end()) return it->second->alive ? it->second : nullptr;
    return found != nullptr ? createReceiver(packet, source, destination, found) : nullptr;
}

void handleSpm(const qzdPgmPacketRec *spm, zinq_ipaddr32 source, zinq_ipaddr32 destination,
               qzdNetworkRec **found)
{
    if (spm->family != 1) {
        _zinq_derror("incoming SPM on %s contains upstream address of unsupported class: %d.",
                     AddressText(destination).text, spm->family);
        return;
    }
    Session *s = receiverFor(spm, source, destination, found);
    if (s == nullptr) return;
    s->lastHeard = now();
    if (!s->synchronised) {
        s->expected = spm->lead + 1;
        s->synchronised = true;
    }
    s->peer = s->destination = spm->pathNla;
    extendReceiveWindow(s, spm->trail, spm->lead + 1);
    collect(s);
}

void handleData(_zinqBuffer buffer, size_t offset, const qzdPgmPacketRec *d,
                zinq_ipaddr32 source, zinq_ipaddr32 destination, qzdNetworkRec **found)
{
    Session *s = receiverFor(d, source, destination, found);
    if (s == nullptr) return;
    s->lastHeard = now();
    if (s->synchronised) {
        if (d->sequence < s->expected) return;
        if (!extendReceiveWindow(s, d->trail, d->sequence)) {
            collect(s);
            return;
        }
    } else {
        if (d->fragmented && d->fragment.offset != 0) return;
        s->expected = d->sequence;
        s->synchronised = true;
    }
    Packet *p = find(s, d->sequence);
    if (p == nullptr) {
        if (s->window.size() >= PGM_MAX_RECEIVE_WINDOW) return;
        Packet placeholder;
        placeholder.sequence = d->sequence;
        placeholder.state = MISSING;
        if (!append(s, placeholder)) return;
        p = &s->window.back();
    }
    if (p->state == RECEIVED || p->state == LOST) return;
    const zinq_u32 payload = static_cast<zinq_u32>(offset) + d->payloadOffset;
    if (!d->fragmented) {
        p->buffer = buffer;
        _zinq_AtomicIncrement(&buffer->refs, &buffer->lock);
        p->offset = payload;
        p->length = d->payloadLength;
        p->messageLength = d->payloadLength;
    } else {
        // The reassembly buffer: on the first fragment's record while it is in the window,
        // else on the head, which was handed it as the fragments before were delivered.
        const qzdPgmFragmentRec &f = d->fragment;
        Packet *holder = find(s, f.first);
        if (holder == nullptr && !s->window.empty() && f.first < s->window.front().sequence)
            holder = &s->window.front();
        if (holder == nullptr) return;
        if (holder->assembly == nullptr) {
            if (holder->sequence != f.first) {
                declareLostThrough(s, d->sequence);
                collect(s);
                return;
            }
            if (gEngine.env->getAccumulator(f.length, &holder->assembly,
                                            &holder->assemblyOffset) != ZINQ_OK) {
                holder->assembly = nullptr;
                return;
            }
            holder->assemblyLength = f.length;
        }
        // A fragment that does not belong to the message being reassembled is not written.
        if (holder->assemblyLength != f.length || f.offset > f.length ||
            d->payloadLength > f.length - f.offset)
            return;
        memcpy(holder->assembly->data + holder->assemblyOffset + f.offset,
               buffer->data + payload, d->payloadLength);
        p->fragment = true;
        p->length = d->payloadLength;
        p->fragmentOffset = f.offset;
        p->messageLength = f.length;
    }
    p->state = RECEIVED;
    s->windowBytes += p->length;
    const zinq_u32 n0 = s->nakThrough, e0 = s->expected;
    deliverInOrder(s);
    const bool repair = d->type == PGM_RDATA;
    if (n0 < e0) {
        if (!s->window.empty() && repair) {
            s->nakThrough = s->highestMissing;
            holdNaks(s);
        }
    } else if (s->nakThrough < s->expected) {
        restartRepairTimers(s);
    } else if (!s->window.empty() && repair && d->sequence <= s->nakThrough) {
        holdNaks(s);
    }
    if (repair) s->dataSeen = true;
    collect(s);
}

void handleNcf(const qzdPgmPacketRec *ncf, zinq_ipaddr32 source, zinq_ipaddr32 destination)
{
    Session *s = receiverFor(ncf, source, destination, nullptr);
    if (s == nullptr) return;
    for (zinq_u32 i = 0; i < ncf->listCount; i++)
        if (Packet *p = find(s, ncf->list[i])) p->ncfRound = s->round;
}

// ---- timers ----

// Deadlines are compared with a microsecond of slack, so a timer set one interval ahead fires
// at the tick that interval later however the clock's sums round.
bool due(zinq_f64 at, zinq_f64 t)
{
    return at != 0 && t + 1e-6 >= at;
}

void tickSource(Session *s, zinq_f64 t)
{
    if (due(s->discardAt, t)) {
        discardCheck(s, t);
        s->discardAt = t + kDiscardCheck;
    }
    if (due(s->repairAt, t)) repairTick(s, t);
    if (due(s->spmIdleAt, t)) spmIdleFired(s, t);
    if (due(s->spmAmbientAt, t)) {
        sendSpm(s);
        s->spmAmbientAt = t + kAmbientSpm;
    }
}

// False when the session has been silent too long and should go.
bool tickReceiver(Session *s, zinq_f64 t)
{
    if (due(s->resetBackoffAt, t)) {
        s->backoff = drawBackoff();
        s->resetBackoffAt = t + kBackoffReset;
    }
    if (due(s->monitorAt, t)) {
        if (s->dataSeen) {
            s->dataSeen = false;
            s->monitorAt = t + kMonitor;
        } else {
            s->monitorAt = 0;
            s->backoffAt = t + s->backoff;
        }
    }
    if (due(s->backoffAt, t)) {
        if (s->highestMissing < s->expected) {
            restartRepairTimers(s);
            s->round++;
        } else {
            s->backoffAt = 0;
            if (s->nakThrough < s->expected) s->nakThrough = s->highestMissing;
            sendNaks(s);
            s->round++;
        }
    }
    if (due(s->nakRepeatAt, t)) {
        s->nakRepeatAt = t + kNakRepeat;
        sendNaks(s);
        s->round++;
    }
    if (due(s->lossAt, t)) {
        const zinq_u32 through =
            s->nakThrough < s->expected ? s->highestMissing : s->nakThrough;
        declareLostThrough(s, through);
        restartRepairTimers(s);
    }
    // A source silent for its reliability time and two ambient SPM periods is gone.
    return t - s->lastHeard <= s->reliability + 2 * kAmbientSpm;
}

// `avoid`: the id of the session this one replaces, which is not taken again.
Session *newSource(qzdNetworkRec *network, zinq_u32 avoid)
{
    auto *s = new (std::nothrow) Session;
    if (s == nullptr) return nullptr;
    s->source = true;
    const zinq_bool keyed = network->keyed;
    s->key = key(network->port, keyed ? network->destination : 0);
    zinq_u32 id = static_cast<zinq_u32>(static_cast<zinq_i64>(now()));
    const bool bit31 = gEngine.settings.daemonManager && keyed;
    auto taken = [&](zinq_u32 candidate) {
        for (auto &[k, other] : gEngine.sources)
            if (other->id.sessionId == candidate) return true;
        return candidate == avoid;
    };
    auto mark = [&](zinq_u32 v) { return bit31 ? (v | 0x80000000u) : (v & 0x7FFFFFFFu); };
    while (taken(mark(id))) id--;
    s->id = {network->interface, mark(id), network->port};
    s->network = network;
    gEngine.env->networkRetain(network);
    s->port = network->port;
    s->sourceAddress = s->interface = network->interface;
    s->group = s->peer = s->destination = network->destination;
    s->reliability = gEngine.env->reliability(network);
    s->nextToSend = s->nextToAssign =
        gEngine.settings.rolloverDebug ? kRolloverDebugStart : kFirstSequence;
    try {
        gEngine.sources.emplace(s->key, s);
    } catch (const std::bad_alloc &) {
        destroySession(s);
        return nullptr;
    }
    const zinq_f64 t = now();
    s->discardAt = t + kDiscardCheck;
    sendSpm(s);
    s->spmAmbientAt = t + kAmbientSpm;
    return s;
}

zinq_status ensureSource(qzdNetworkRec *network, Session **out, zinq_u32 avoid = 0)
{
    const zinq_u64 k = key(network->port, network->keyed ? network->destination : 0);
    auto it = gEngine.sources.find(k);
    if (it != gEngine.sources.end()) {
        Session *s = it->second;
        if (s->interface != network->interface || s->group != network->destination)
            return ZINQ_NOT_PERMITTED;
        if (out != nullptr) *out = s;
        return ZINQ_OK;
    }
    Session *s = newSource(network, avoid);
    if (s == nullptr) return ZINQ_NO_MEMORY;
    collect(s);
    if (out != nullptr) *out = s;
    return ZINQ_OK;
}

void removeSource(Session *s)
{
    gEngine.sources.erase(s->key);
    destroySession(s);
}

zinq_u32 wireSize(const _zinqMsgRec *m)
{
    return _zinq_get_u32(m->wire->data + m->wire_off);
}

} // namespace

extern "C" zinq_status _qzdPgm_Init(const qzdPgmSettingsRec *settings,
                                    const qzdPgmEnvRec *env) noexcept
{
    gEngine.env = env;
    gEngine.settings = *settings;
    gEngine.receiverCapLogged = false;
    if (gEngine.mutex == nullptr && _zinqMutex_Create(&gEngine.mutex) != ZINQ_OK) {
        gEngine.mutex = nullptr;
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

extern "C" void _qzdPgm_Fini(void) noexcept
{
    if (gEngine.mutex == nullptr) return;
    {
        zinq::MutexLock lock(gEngine.mutex);
        for (auto &[k, s] : gEngine.sources) destroySession(s);
        for (auto &[k, s] : gEngine.receivers) destroySession(s);
        gEngine.sources.clear();
        gEngine.receivers.clear();
    }
    flushReports();
}

extern "C" void _qzdPgm_Tick(void) noexcept
{
    if (gEngine.mutex == nullptr) return;
    {
        zinq::MutexLock lock(gEngine.mutex);
        const zinq_f64 t = now();
        for (auto &[k, s] : gEngine.sources) {
            tickSource(s, t);
            collect(s);
        }
        for (auto it = gEngine.receivers.begin(); it != gEngine.receivers.end();) {
            Session *s = it->second;
            const bool keep = tickReceiver(s, t);
            collect(s);
            if (keep) {
                ++it;
                continue;
            }
            it = gEngine.receivers.erase(it);
            destroySession(s);
        }
    }
    flushReports();
}

extern "C" zinq_status _qzdPgm_EnsureSource(qzdNetworkRec *network) noexcept
{
    zinq_status s;
    {
        zinq::MutexLock lock(gEngine.mutex);
        s = ensureSource(network, nullptr);
    }
    flushReports();
    return s;
}

extern "C" zinq_status _qzdPgm_MulticastSend(qzdNetworkRec *network,
                                             struct __zinqDpa *messages) noexcept
{
    if (messages == nullptr || messages->nU == 0) return ZINQ_OK;
    zinq_status status = ZINQ_OK;
    {
        zinq::MutexLock lock(gEngine.mutex);
        Session *s = nullptr;
        for (zinq_u32 i = 0; i < messages->nU && status == ZINQ_OK; i++) {
            auto *m = static_cast<_zinqMsgRec *>(messages->a[i]);
            if (m == nullptr || m->localOnly || m->wire == nullptr) continue;
            if (s == nullptr) {
                auto it = gEngine.sources.find(
                    key(network->port, network->keyed ? network->destination : 0));
                if (it == gEngine.sources.end() || !it->second->alive) return ZINQ_NOT_INITIALIZED;
                s = it->second;
            }
            const zinq_u32 length = wireSize(m);
            if (s->batch != nullptr && s->batchUsed + length > PGM_MAX_PAYLOAD)
                status = flushBatch(s);
            if (status != ZINQ_OK) break;
            if (length >= PGM_MAX_PAYLOAD) {
                status = transmit(s, m->wire, m->wire_off, length);
                continue;
            }
            if (s->batch == nullptr && (s->batch = _zinqBuffer_Create(PGM_MAX_PAYLOAD)) == nullptr) {
                _zinq_derror("out of memory trying to batch multicast message");
                status = ZINQ_NO_MEMORY;
                break;
            }
            memcpy(s->batch->data + s->batchUsed, m->wire->data + m->wire_off, length);
            s->batchUsed += length;
        }
        if (s != nullptr) {
            if (zinq_status f = flushBatch(s); status == ZINQ_OK) status = f;
            collect(s);
            if (s->rollover) {
                // Receivers see a new source and start afresh.
                const zinq_u32 old = s->id.sessionId;
                removeSource(s);
                ensureSource(network, nullptr, old);
            }
        }
    }
    flushReports();
    return status;
}

extern "C" void _qzdPgm_DestroyNetworkSessions(qzdNetworkRec *network, zinq_bool send) noexcept
{
    {
        zinq::MutexLock lock(gEngine.mutex);
        if (send) {
            auto it = gEngine.sources.find(
                key(network->port, network->keyed ? network->destination : 0));
            if (it != gEngine.sources.end() && it->second->network == network) {
                Session *s = it->second;
                gEngine.sources.erase(it);
                destroySession(s);
            }
        } else {
            for (auto it = gEngine.receivers.begin(); it != gEngine.receivers.end();) {
                Session *s = it->second;
                if (s->network != network) {
                    ++it;
                    continue;
                }
                it = gEngine.receivers.erase(it);
                destroySession(s);
            }
        }
    }
    flushReports();
}

extern "C" void _qzdPgm_UpdateReliability(zinq_ipport16 port, zinq_f64 seconds) noexcept
{
    zinq::MutexLock lock(gEngine.mutex);
    for (auto *table : {&gEngine.sources, &gEngine.receivers})
        for (auto &[k, s] : *table)
            if (s->port == port) s->reliability = seconds;
}

extern "C" void _qzdPgm_HandlePacket(_zinqBuffer buffer, size_t offset,
                                     const qzdPgmPacketRec *packet, zinq_ipaddr32 source,
                                     zinq_ipaddr32 destination) noexcept
{
    // A packet of a source without session needs the receive network, which is looked up
    // (under the daemon's locks) before the engine lock is taken.
    qzdNetworkRec *network = nullptr;
    const bool opens =
        packet->type == PGM_SPM || packet->type == PGM_ODATA || packet->type == PGM_RDATA;
    if (opens) {
        bool known;
        {
            zinq::MutexLock lock(gEngine.mutex);
            known = gEngine.receivers.count(key(packet->id.gsi, packet->id.sessionId)) != 0;
        }
        const zinq_bool keyed =
            gEngine.settings.daemonManager && (packet->id.sessionId >> 31) != 0 ? ZINQ_TRUE
                                                                                : ZINQ_FALSE;
        if (!known) network = gEngine.env->findReceiveNetwork(packet->port, destination, keyed);
    }
    {
        zinq::MutexLock lock(gEngine.mutex);
        switch (packet->type) {
        case PGM_SPM:
            handleSpm(packet, source, destination, &network);
            break;
        case PGM_ODATA:
        case PGM_RDATA:
            handleData(buffer, offset, packet, source, destination, &network);
            break;
        case PGM_NAK:
            handleNak(packet);
            break;
        case PGM_NCF:
            handleNcf(packet, source, destination);
            break;
        default:
            break;
        }
    }
    if (network != nullptr) gEngine.env->networkRelease(network);
    flushReports();
}

extern "C" int _qzdPgm_IsWindowEmpty(zinq_ipport16 port, zinq_ipaddr32 address) noexcept
{
    zinq::MutexLock lock(gEngine.mutex);
    auto it = gEngine.sources.find(key(port, address));
    return it == gEngine.sources.end() || !it->second->alive || it->second->window.empty();
}

extern "C" int _qzdPgm_HasSession(zinq_ipport16 port, zinq_ipaddr32 group,
                                  zinq_ipaddr32 sender) noexcept
{
    zinq::MutexLock lock(gEngine.mutex);
    for (auto &[k, s] : gEngine.receivers)
        if (s->alive && s->port == port && s->sourceAddress == sender &&
            (group == 0 || s->group == group))
            return 1;
    return 0;
}

extern "C" zinq_u32 _qzdPgm_TxSources(zinq_ipport16 port) noexcept
{
    zinq::MutexLock lock(gEngine.mutex);
    zinq_u32 count = 0;
    for (auto &[k, s] : gEngine.receivers)
        if (s->alive && s->port == port) count++;
    return count;
}

extern "C" zinq_u64 _qzdPgm_WindowBytes(zinq_bool sources) noexcept
{
    if (gEngine.mutex == nullptr) return 0;
    zinq::MutexLock lock(gEngine.mutex);
    zinq_u64 bytes = 0;
    for (auto &[k, s] : sources ? gEngine.sources : gEngine.receivers) bytes += s->windowBytes;
    return bytes;
}

extern "C" zinq_u32 _qzdPgm_ReceiverCount(void) noexcept
{
    zinq::MutexLock lock(gEngine.mutex);
    return static_cast<zinq_u32>(gEngine.receivers.size());
}

extern "C" const char *_qzdPgm_DescribeError(zinq_u32 index, const char **errorClass,
                                             const char **name,
                                             const char **description) noexcept
{
    struct Row {
        const char *description, *name, *errorClass;
    };
    static constexpr Row kRows[] = {
        {"dataloss: remote daemon already timed out the data", "DATALOSS.INBOUND.BCAST", "ERROR"},
        {"gap in incoming sequence number stream: expecting retransmission",
         "RETRANSMISSION.INBOUND.EXPECTED", "INFO"},
        {"satisfying packet retransmission request", "RETRANSMISSION.OUTBOUND.SENT", "INFO"},
        {"dataloss: remote daemon did not acknowledge our transmission", "DATALOSS.OUTBOUND.PTP",
         "ERROR"},
        {"dataloss: remote daemon did not satisfy our retransmission requests",
         "DATALOSS.INBOUND.PTP", "ERROR"},
    };
    static constexpr Row kUnknown = {"unknown pgm error", "UNKNOWN_PGM_ERROR", "ERROR"};
    const Row &row = index < sizeof kRows / sizeof kRows[0] ? kRows[index] : kUnknown;
    if (errorClass != nullptr) *errorClass = row.errorClass;
    if (name != nullptr) *name = row.name;
    if (description != nullptr) *description = row.description;
    return row.description;
}
