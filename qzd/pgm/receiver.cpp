// The PGM receiver session of a remote source: gap detection, NAK back-off, NCF suppression,
// repeats, loss after 60 s or behind the source's trailing edge, reassembly and in-order
// delivery to the core.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libqz/base/log.h"
#include "qzd/pgm/seam.h"
#include "qzd/pgm/sessionkit.h"

namespace zinq::pgm {

namespace {

// Settles packets from the head of the window and keeps s->expected one past the last one removed;
// a MISSING head stops it, so later packets wait. A fragmented message lives in one assembly
// buffer that moves along the records: of fragments 10, 11 and 12, record 10 passes it to 11 and
// goes, 11 waits at the head until 12 arrives, and 12, being last, gives it to the core.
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
        // A fragment is last when its end reaches the message length, such as 2848 + 152 of 3000.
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
            // A fragment with more to come stays until its successor has arrived or is given up,
            // because the buffer needs a record to move to.
            if (s->window.size() < 2) return;
            Packet &next = s->window[1];
            if (next.state == MISSING) return;
            if (next.state == LOST) {
                // The message can no longer be completed, so this fragment counts as lost too and
                // the buffer is not passed on.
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

// Received packets in the range keep their state and are still handled in order among the gaps.
// Stopping at the first higher number relies on the window being sorted.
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
    // 0 marks a timer that is not running; the code that arms one tests for it.
    s->lossAt = s->backoffAt = s->nakRepeatAt = s->monitorAt = 0;
}

void restartRepairTimers(Session *s)
{
    stopRepairTimers(s);
    // highestMissing is the last number given a placeholder by extendReceiveWindow, filled since
    // or not, so a value below expected means that no gap is left.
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
    // What the source has dropped cannot be repaired. With 10 to 12 missing and a trail of 20,
    // this gives up 3 packets, and the next step counts 13 to 19 as 7 more and moves expected to
    // 20.
    if (s->expected < trail) declareLostThrough(s, trail - 1);
    if (s->window.empty() && s->expected < trail) {
        // Numbers never seen that the source no longer holds.
        s->lost += trail - s->expected;
        s->expected = trail;
    }
    // Starting right behind the last record keeps the window free of holes, which in-order
    // delivery depends on.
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
    // A running loss timer is left alone, so that new gaps do not push back the deadline of older
    // ones.
    if (attempted && s->lossAt == 0) {
        const zinq_f64 t = now();
        s->backoffAt = t + s->backoff;
        s->lossAt = t + kLoss;
        s->round++;
    }
    return ok;
}

// Asks for numbers up to nakThrough that are MISSING and carry no NCF mark of the current round,
// at most 62 to a packet: 100 go out as 62 and 38. The tick raises the round after each call. If
// round 5 sends a NAK, its NCF marks round 6, so the repeat in round 6 skips the number and the
// one in round 7 asks again unless another NCF came.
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

// Repairs are arriving, so the NAK timers stop and the monitor takes over; tickReceiver starts the
// back-off again after a monitor period without a repair.
void holdNaks(Session *s)
{
    s->backoffAt = s->nakRepeatAt = 0;
    s->round++;
    s->dataSeen = true;
    if (s->monitorAt == 0) s->monitorAt = now() + kMonitor;
}

// `*network`: the receive network found for the packet (retained), taken when the session is
// made.
Session *createReceiver(const qzdPgmPacketRec *packet, zinq_ipaddr32 source,
                        zinq_ipaddr32 destination, qzdNetworkRec **found)
{
    if (!_qzdSenders_Admit(&gEngine.receiverBound,
                           static_cast<zinq_u32>(gEngine.receivers.size()), "pgm"))
        return nullptr;
    qzdNetworkRec *network = *found;
    if (network == nullptr) return nullptr;
    auto *s = new (std::nothrow) Session;
    if (s == nullptr) return nullptr;
    *found = nullptr;
    // The session has the network from here on; the failed returns above left *found with the
    // caller.
    s->key = key(packet->id.gsi, packet->id.sessionId);
    s->network = network;
    s->port = packet->port;
    s->id = packet->id;
    // receiverFor compares later packets with sourceAddress, so handleSpm replaces peer and
    // destination but leaves that field alone.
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
    // A source sends from the address its session was heard from first: a packet from
    // elsewhere that names its identity is not taken for it, so no other host can move its
    // window or end its stream.
    if (it != gEngine.receivers.end())
        return it->second->alive && it->second->sourceAddress == source ? it->second : nullptr;
    return found != nullptr ? createReceiver(packet, source, destination, found) : nullptr;
}

} // namespace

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
        // Starts right behind the newest packet, so that nothing older is requested: a lead of 41
        // gives expected 42, and no placeholder is made below.
        s->expected = spm->lead + 1;
        s->synchronised = true;
    }
    s->peer = s->destination = spm->pathNla;
    // This also shows losses at the end of the stream: if the window ends at 42, a lead of 45 adds
    // placeholders for 43 to 45 before further data arrives.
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
        // A session does not start in the middle of a message whose beginning it has not seen.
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
    // Stops duplicates before another reference is taken or bytes are copied again.
    if (p->state == RECEIVED || p->state == LOST) return;
    // The offset leads to the PGM header and payloadOffset counts from there, for example 20 + 24
    // = 44.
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
        // The first fragment's record can hold the buffer while still MISSING itself, so fragments
        // may arrive out of order.
        Packet *holder = find(s, f.first);
        if (holder == nullptr && !s->window.empty() && f.first < s->window.front().sequence)
            holder = &s->window.front();
        if (holder == nullptr) return;
        if (holder->assembly == nullptr) {
            // The head is a later record without a buffer: the start of the message was given up,
            // so this fragment and the gaps before it are too.
            if (holder->sequence != f.first) {
                declareLostThrough(s, d->sequence);
                collect(s);
                return;
            }
            if (gEngine.env->getAccumulator(f.length, &holder->assembly,
                                            &holder->assemblyOffset) != ZINQ_OK) {
                holder->assembly = nullptr;
                // The packet stays MISSING, so a repair can still fill it.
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
    // Taken before delivery moves expected. NAKs cover numbers up to nakThrough, and that range is
    // open while nakThrough is not below expected. If it ends at 20 and expected goes from 18 to
    // 21, it is done and the timers restart for gaps behind it; if expected reaches only 19, a
    // repair inside the range holds further NAKs. With no range open, a repair opens one up to
    // highestMissing, already on hold.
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

// Marks the named numbers with the current round so that sendNaks passes over them. The null
// argument makes receiverFor a plain lookup, so an NCF opens no session.
void handleNcf(const qzdPgmPacketRec *ncf, zinq_ipaddr32 source, zinq_ipaddr32 destination)
{
    Session *s = receiverFor(ncf, source, destination, nullptr);
    if (s == nullptr) return;
    for (zinq_u32 i = 0; i < ncf->listCount; i++)
        if (Packet *p = find(s, ncf->list[i])) p->ncfRound = s->round;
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
        // No gap is left, so the restart merely stops the timers.
        if (s->highestMissing < s->expected) {
            restartRepairTimers(s);
            s->round++;
        } else {
            s->backoffAt = 0;
            // An open range is kept as it is, so gaps found later wait for the next one.
            if (s->nakThrough < s->expected) s->nakThrough = s->highestMissing;
            sendNaks(s);
            s->round++;
        }
    }
    if (due(s->nakRepeatAt, t)) {
        // Moved on here because sendNaks leaves a running timer alone; otherwise it would stay due
        // at every tick.
        s->nakRepeatAt = t + kNakRepeat;
        sendNaks(s);
        s->round++;
    }
    if (due(s->lossAt, t)) {
        // An open range is given up alone. With expected 15, nakThrough 20 and highestMissing 30,
        // the gaps from 15 to 20 are lost, while those from 21 to 30 get a full loss period from
        // the restart.
        const zinq_u32 through =
            s->nakThrough < s->expected ? s->highestMissing : s->nakThrough;
        declareLostThrough(s, through);
        restartRepairTimers(s);
    }
    // A source silent for its reliability time and two ambient SPM periods is gone.
    return !_qzdSenders_Expired(t, s->lastHeard, s->reliability, kAmbientSpm,
                                gEngine.settings.timeScale);
}

} // namespace zinq::pgm
