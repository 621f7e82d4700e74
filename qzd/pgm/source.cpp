// The PGM source session of a sending network: batching, numbering, fragmentation, ODATA,
// retention for the reliability time, NAK -> NCF -> RDATA with the hold-down, and SPMs.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libqz/base/byteorder.h"
#include "libqz/base/dpa.h"
#include "libqz/base/log.h"
#include "libqz/base/thread.h"
#include "libqz/msg/msg.h"
#include "qzd/pgm/seam.h"
#include "qzd/pgm/sessionkit.h"

namespace zinq::pgm {

namespace {

// Turns messages into numbered packets, sends them at once and keeps them in the window for
// repairs. MulticastSend gathers small messages in a batch and passes larger ones straight to
// transmit. A NAK moves a packet from SENT to REPAIRED, and ticks carry it through the hold-down
// back to SENT, so a burst of NAKs costs one repair. tickSource drives discarding, repairs and
// SPMs from deadlines on the session. All of it needs the engine mutex, and numbers never wrap
// within a long run of sends because a source past the limit is replaced under a new id.
void startSpmAfterData(Session *s)
{
    const bool running = s->spmIdleAt != 0;
    // Up to step 3 the pending wait is 0.1 s, so the deadline can stand and just the step count
    // restarts. From step 4 the wait is 1.3 s or more and has to be set anew.
    const bool early = running && s->spmStep <= 3;
    s->spmStep = 0;
    s->spmElapsed = 0;
    s->spmInterval = kSpmSteps[0];
    if (early) return;
    // Without a reliability time there is nothing to repair, so the idle timer stays off.
    s->spmIdleAt = s->reliability > 0 ? now() + kSpmSteps[0] : 0;
}

void spmIdleFired(Session *s, zinq_f64 t)
{
    s->spmElapsed += s->spmInterval;
    if (s->spmStep < kLastSpmStep) s->spmStep++;
    // The first three firings after data, at 0.1, 0.2 and 0.3 s, send nothing. The fourth, at 0.4
    // s, reaches step 4 and sends an SPM, and the next follows 1.3 s later, at 1.7 s.
    if (s->spmStep >= 4) sendSpm(s);
    s->spmInterval = kSpmSteps[s->spmStep];
    // The series ends once the step reaches 30 s, where the ambient timer does the same work, or
    // once the reliability time has passed since the last data.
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
    // The window entry owns a reference of its own, taken before the append and given back if that
    // fails.
    _zinq_AtomicIncrement(&buffer->refs, &buffer->lock);
    if (!append(s, p)) {
        _zinqBuffer_Release(buffer);
        return false;
    }
    s->nextToAssign++;
    // Sending goes on past the limit for the moment; MulticastSend swaps the session after its
    // flush. Starting from 0xFEFFFF00, the 256th packet sets the flag.
    if (s->nextToAssign > kRolloverLimit) s->rollover = true;
    return true;
}

zinq_status transmit(Session *s, _zinqBuffer buffer, zinq_u32 offset, zinq_u32 length)
{
    if (length > PGM_MAX_PAYLOAD) {
        const zinq_u32 before = s->nextToAssign;
        // All fragments share one buffer and are queued before the first is sent, so running out
        // of memory midway sends no partial message. With payload F, a length of 2F + 10 gives
        // pieces of F, F and 10.
        for (zinq_u32 at = 0; at < length; at += PGM_FRAGMENT_PAYLOAD) {
            const zinq_u32 n = std::min(PGM_FRAGMENT_PAYLOAD, length - at);
            if (!appendOutgoing(s, buffer, offset + at, n, at, length)) {
                while (!s->window.empty() && s->window.back().sequence >= before) removeTail(s);
                // None of these numbers has gone out, so they can be assigned again.
                s->nextToAssign = before;
                return ZINQ_NO_MEMORY;
            }
        }
    } else if (!appendOutgoing(s, buffer, offset, length, 0, 0)) {
        return ZINQ_NO_MEMORY;
    }
    const zinq_f64 t = now();
    // The loop ends when nextToSend passes the tail and find returns null.
    while (Packet *p = find(s, s->nextToSend)) {
        sendData(s, *p);
        p->state = SENT;
        p->sendTime = t;
        s->nextToSend++;
        // This frees the packet p points to, so it has to come last in the loop.
        if (s->reliability <= 0) removeHead(s);
    }
    startSpmAfterData(s);
    return ZINQ_OK;
}

zinq_status flushBatch(Session *s)
{
    if (s->batch == nullptr || s->batchUsed == 0) return ZINQ_OK;
    zinq_status status = transmit(s, s->batch, 0, s->batchUsed);
    // Packets in the window hold their own references and point into this buffer, so it is let go
    // rather than refilled. That happens on failure too, which drops the batched messages.
    _zinqBuffer_Release(s->batch);
    s->batch = nullptr;
    s->batchUsed = 0;
    return status;
}

void markHeldDown(Session *s, zinq_u32 sequence)
{
    // A packet listed twice would be ticked twice per pass and leave its hold-down early.
    if (std::find(s->heldDown.begin(), s->heldDown.end(), sequence) != s->heldDown.end()) return;
    try {
        s->heldDown.push_back(sequence);
    } catch (const std::bad_alloc &) {
    }
    // A timer already running is not pushed back, or steady NAKs could delay it without end.
    if (s->repairAt == 0) s->repairAt = now() + kRepairTick;
}

void repairTick(Session *s, zinq_f64 t)
{
    std::vector<zinq_u32> still;
    for (zinq_u32 sequence : s->heldDown) {
        Packet *p = find(s, sequence);
        // Entries whose packet was discarded, or is back in SENT, fall off the list here.
        if (p == nullptr || p->state < REPAIRED || p->state > NAKED_HELD_DOWN) continue;
        p->ticks++;
        if (p->state == REPAIRED) p->state = REPAIRED_TICKED;
        else if (p->state == REPAIRED_TICKED) p->state = HELD_DOWN;
        // Twenty ticks of 0.05 s make a hold-down of about 1 s. Tick 1 gives REPAIRED_TICKED and
        // tick 2 HELD_DOWN; at tick 20 the packet returns to SENT, or, if a NAK came meanwhile, is
        // repaired again and starts over.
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
        // Age counts from the original send, and a repair does not renew it. Packets are sent in
        // sequence order, so the first one still young ends the search. With 60 s, a packet sent
        // at 100 goes at the first check from 160 on.
        if (p.state == NEW || t - p.sendTime < s->reliability) break;
        removeHead(s);
    }
}

} // namespace

void handleNak(const qzdPgmPacketRec *nak)
{
    auto matches = [&](Session *s) {
        return s != nullptr && s->alive && s->id.gsi == nak->id.gsi &&
               s->id.sessionId == nak->id.sessionId;
    };
    Session *s = nullptr;
    // Sources that are not keyed sit under group 0, so that key is tried first; the group's own
    // key is tried only under the daemon manager.
    auto it = gEngine.sources.find(key(nak->port, 0));
    if (it != gEngine.sources.end()) s = it->second;
    if (!matches(s) && gEngine.settings.daemonManager) {
        it = gEngine.sources.find(key(nak->port, nak->groupNla));
        s = it != gEngine.sources.end() ? it->second : nullptr;
    }
    if (!matches(s) || nak->groupNla != s->group || s->window.empty()) return;
    // The confirmation goes out before the repairs and names at most PGM_NAK_WRITE_MAX numbers,
    // though the loop below serves the whole list.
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
            // The repair is owed but waits for the hold-down to end. In REPAIRED or
            // REPAIRED_TICKED, within the first two ticks, a NAK changes nothing, as the repair
            // has only just gone out.
            p->state = NAKED_HELD_DOWN;
        }
        markHeldDown(s, p->sequence);
    }
    collect(s);
}


void tickSource(Session *s, zinq_f64 t)
{
    // Discarding comes first, so repairTick no longer finds, and does not resend, a packet past
    // its time.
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

// `avoid`: the id of the session this one replaces, which is not taken again.
Session *newSource(qzdNetworkRec *network, zinq_u32 avoid)
{
    auto *s = new (std::nothrow) Session;
    if (s == nullptr) return nullptr;
    s->source = true;
    const zinq_bool keyed = network->keyed;
    s->key = key(network->port, keyed ? network->destination : 0);
    // The clock seeds the id, so a restarted daemon normally gets a new one; the loop below counts
    // down past ids in use.
    zinq_u32 id = static_cast<zinq_u32>(static_cast<zinq_i64>(now()));
    const bool bit31 = gEngine.settings.daemonManager && keyed;
    auto taken = [&](zinq_u32 candidate) {
        for (auto &[k, other] : gEngine.sources)
            if (other->id.sessionId == candidate) return true;
        return candidate == avoid;
    };
    // Bit 31 is forced both ways: 0x65000000 becomes 0xE5000000 for a keyed source under the
    // daemon manager, and a plain source has the bit cleared.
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
        // The session is in no table yet, so destroying it here leaves no dangling entry and
        // queues the release of the network.
        destroySession(s);
        return nullptr;
    }
    const zinq_f64 t = now();
    s->discardAt = t + kDiscardCheck;
    // Announces the source before any data: starting at 1, the SPM has trailing edge 1 and leading
    // edge 0.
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
        // An unkeyed source is filed under its port alone, so a second network on that port with
        // another group or interface lands on this session and is refused.
        if (s->interface != network->interface || s->group != network->destination)
            return ZINQ_NOT_PERMITTED;
        if (out != nullptr) *out = s;
        return ZINQ_OK;
    }
    Session *s = newSource(network, avoid);
    if (s == nullptr) return ZINQ_NO_MEMORY;
    // The opening SPM was already counted; callers flush the report after unlocking.
    collect(s);
    if (out != nullptr) *out = s;
    return ZINQ_OK;
}

void removeSource(Session *s)
{
    // The key is read from the session, so the erase has to precede the free.
    gEngine.sources.erase(s->key);
    destroySession(s);
}

zinq_u32 wireSize(const _zinqMsgRec *m)
{
    // The first four bytes of a message hold its length, and that length includes them.
    return _zinq_get_u32(m->wire->data + m->wire_off);
}

} // namespace zinq::pgm

using namespace zinq::pgm;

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
            // The batch goes out before a message that would overfill it, which also keeps
            // messages in order: one of full size or more never overtakes smaller ones waiting in
            // the batch.
            if (s->batch != nullptr && s->batchUsed + length > PGM_MAX_PAYLOAD)
                status = flushBatch(s);
            if (status != ZINQ_OK) break;
            // A message of exactly the maximum gains nothing from being copied; transmit sends it
            // whole, as it splits only longer ones.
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
            // What was batched before an error is still sent, and the first error is the one
            // returned.
            if (zinq_status f = flushBatch(s); status == ZINQ_OK) status = f;
            collect(s);
            if (s->rollover) {
                // Receivers see a new source and start afresh.
                const zinq_u32 old = s->id.sessionId;
                // The session is freed here, so its id is saved beforehand. The clock could yield
                // the same id again, and receivers would then not see a new source.
                removeSource(s);
                ensureSource(network, nullptr, old);
            }
        }
    }
    flushReports();
    return status;
}
