// The multicast send side.
#include "qzd/qrdp/send.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libqz/base/byteorder.h"
#include "libqz/base/dpa.h"
#include "libqz/base/log.h"
#include "libqz/msg/msg.h"
#include "qzd/qrdp/seam.h"
#include "zinq/msg.h"

namespace {

using qzdqrdp::serviceReliability;

// The coarse clock moves once per this interval, which also bounds how stale a packet's time stamp
// may be and is counted twice into the time a packet is kept.
constexpr zinq_f64 kUnbufferInterval = 1.0;
constexpr zinq_f64 kRetransTick = 0.05;
// Ticks of kRetransTick, so 20 * 0.05 s = 1 s. The counter is a signed byte, so a longer hold-down
// must stay at 127 ticks or below.
constexpr zinq_i8 kHoldDownTicks = 20; // one second of hold-down
// A repeated request counts once the counter has fallen from 20 to 18 or lower, about 0.1 s after
// the retransmission. Requests arriving sooner are ignored, since they may have crossed the repair
// on its way.
constexpr zinq_i8 kRequestAgainTicks = 18;
// Also the tick by which silence after data is measured: each data packet sets the interval back
// to this value.
constexpr zinq_f64 kFirstNullInterval = 0.1;
constexpr zinq_u32 kNullQuietTicks = 3; // ticks after data before the first null broadcast
// Intervals after each null broadcast; then kLastNullInterval for good.
constexpr zinq_f64 kNullSchedule[] = {1.3, 7, 16, 25};
constexpr zinq_f64 kLastNullInterval = 30;

using Batch = qzdQrdpBatchRec;

// A host asking for retransmissions, watched for asking too much.
struct RxcHost {
    // A request from the same source with another instance means the requester restarted, and the
    // record is reset.
    zinq_u32 instance;
    zinq_u32 highest;     // highest number requested
    zinq_u64 repeats;     // requests for a number not above the highest
    zinq_u64 requests;
    // Counts down by one per sample and is renewed only when a request is shed. A host that is not
    // shed loses its record after one ring length of samples and starts again with clean counters.
    zinq_f64 lifetime;    // sample ticks left
    qzdQrdpRingRec ring;  // {requests, repeats}
    // When the session's reliability no longer equals this, the ring has the wrong length and the
    // next sample drops the host.
    zinq_f64 reliability; // the session's at creation
};

void freeHost(RxcHost *host)
{
    _qzdQrdp_RingFree(&host->ring);
    free(host);
}

// Frees the records and empties the table but leaves the table itself to the caller. The entry is
// taken out before its record is freed, so the table does not keep a dangling pointer.
void freeHosts(_zinqU64Hash hosts)
{
    if (hosts == nullptr) return;
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(hosts, &it);
    zinq_u64 key;
    void *value;
    while (_zinqU64Hash_Next(&it, &key, &value)) {
        _zinqU64Hash_RemoveCurrent(&it);
        freeHost(static_cast<RxcHost *>(value));
    }
}

// A requesting host's record as new: counters 0, a full lifetime, zeroed samples.
bool resetHost(RxcHost *host, zinq_u32 instance, zinq_f64 reliability)
{
    // The ring must be freed before the record is overwritten, or its storage would be lost. A
    // fresh record from calloc passes through here too, with an all-zero ring.
    _qzdQrdp_RingFree(&host->ring);
    *host = RxcHost{};
    host->instance = instance;
    host->reliability = reliability;
    host->lifetime = _qzdQrdp_RingLength(reliability);
    return _qzdQrdp_RingResize(&host->ring, _qzdQrdp_RingLength(reliability), qzdQrdpSampleRec{});
}

zinq_ipaddr32 headerDestination(const qzdNetworkRec *network)
{
    // The same rule gives the key under which the send entry is created and looked up: the
    // destination on a keyed network, otherwise 0. The two must stay in step.
    return network->keyed ? network->destination : 0;
}

// Frees the send session's own parts when its last reference goes.
void freeSendSession(qzdQrdpSessionRec *general)
{
    // The cast needs the general part to be the first member of the send session. The function
    // also runs for a half-made session, when sendSessionOf gives up after createGeneralInfo, so
    // the retention queue may still be null.
    auto *s = reinterpret_cast<qzdQrdpSendSessionRec *>(general);
    if (s->retention != nullptr) {
        removeAllMessages(s->retention);
        destroyMessageQueue(s->retention);
    }
    _qzdQrdp_RingFree(&s->load);
    freeHosts(s->hosts);
    _zinqU64Hash_Destroy(s->hosts);
}

// Daemon mutex held. The entry's send session, made on first use; NULL when it cannot be.
qzdQrdpSendSessionRec *sendSessionOf(qzdQrdpEntryRec *entry)
{
    if (entry->send != nullptr) return entry->send;
    const qzdQrdpEnvRec *env = gQzdQrdp.env;
    const qzdQrdpSettingsRec &settings = gQzdQrdp.settings;
    auto *s = static_cast<qzdQrdpSendSessionRec *>(calloc(1, sizeof(qzdQrdpSendSessionRec)));
    if (s == nullptr) return nullptr;
    zinq_f64 now = env->now();
    zinq_u32 id = settings.reusePort != 0 ? env->random() : static_cast<zinq_u32>(now);
    // The id must differ from the entry's previous one, so that a session made again, for example
    // after a rollover, does not carry the same id. Without this step two sessions made in the
    // same second would share it.
    if (id == entry->instanceId) id++;
    entry->instanceId = id;
    // With a reuse port the top bit is set, the next 15 bits come from the id and the low 16 are
    // the port: id 0x12345 and port 7500 (0x1D4C) give 0xA3451D4C. Without one the top bit is
    // clear and the other 31 bits are the id.
    zinq_u32 word = settings.reusePort != 0
                        ? 0x80000000u | ((id & 0x7FFFu) << 16) | ntohs(settings.reusePort)
                        : id & 0x7FFFFFFFu;
    qzdNetworkRec *network = entry->network;
    if (!createGeneralInfo(&s->general, network, entry->port, entry->localAddress,
                           network->destination, word, freeSendSession, ZINQ_TRUE)) {
        // Plain free is right only here, where the general part was not made. From the next step
        // on the session must go through _qzdQrdp_Release, which ends in freeSendSession.
        free(s);
        return nullptr;
    }
    s->general.reliability = serviceReliability(network);
    s->retention = initMessageQueue(32, entry->localAddress);
    s->hosts = _zinqU64Hash_Create(8);
    if (s->retention == nullptr || s->hosts == nullptr) {
        _qzdQrdp_Release(&s->general);
        return nullptr;
    }
    s->coarseClock = s->stampTime = s->lastStamp = s->previousStamp = now;
    // One below the first number to be sent, because sendBatchPackets takes lastSent + 1. The
    // window start is set just above it, so the window begins empty.
    s->lastSent = settings.rolloverDebug ? QRDP_ROLLOVER_DEBUG_START : QRDP_FIRST_SEQUENCE - 1;
    s->highestSent = s->lastSent;
    s->windowStart = s->lastSent + 1;
    s->lastStampSequence = s->previousStampSequence = s->lastSent;
    s->holdDownHigh = s->lastSent - 1;
    s->holdDownLow = s->lastSent + 1;
    s->nullInterval = kFirstNullInterval;
    // A failure is logged but does not stop the session from being made, unlike a failure of the
    // retransmission-control set-up below.
    if (_qzdQrdp_TimerStart(&s->general, QRDP_TIMER_UNBUFFER, kUnbufferInterval,
                            &s->unbufferTimer) != ZINQ_OK &&
        !env->shuttingDown())
        _zinq_derror("unable to set otbc_unbuffer_timer: %s.", "timer failure");
    if (s->general.reliability != 0 && s->general.reliability < 1.0)
        _zinq_derror("broadcast reliability interval below %g secs is meaningless.", 1.0);
    if (settings.rxcLoss != 0 && s->general.reliability != 0) {
        bool armed = false;
        {
            // The unbuffer timer may already be running, so from here on the session's fields are
            // changed under its mutex.
            zinq::MutexLock lock(s->general.mutex);
            if (!_qzdQrdp_RingResize(&s->load, _qzdQrdp_RingLength(s->general.reliability),
                                     qzdQrdpSampleRec{0, 0, now}))
                _zinq_derror("out of memory dynamically populating rxc sample queue.");
            else if (_qzdQrdp_TimerStart(&s->general, QRDP_TIMER_RXC_SEND, QRDP_RXC_TICK,
                                         &s->rxcTimer) != ZINQ_OK)
                _zinq_derror("unable to set rxc_sample_timer: %s.", "timer failure");
            else
                armed = true;
            if (!armed) {
                // The session is marked dead and its timer cleared under the mutex. The release
                // follows after the lock's scope has ended, because it can free the session
                // together with that mutex.
                s->general.alive = ZINQ_FALSE;
                clear_timer(&s->general, &s->general, QRDP_TIMER_UNBUFFER, &s->unbufferTimer);
            }
        }
        if (!armed) {
            _qzdQrdp_Release(&s->general);
            return nullptr;
        }
    }
    // The entry gets the session only once everything is in place, so a failed attempt leaves it
    // null and the next send tries again.
    entry->send = s;
    return s;
}

// The window code for `sequence` into the header, then the datagram. Session mutex held.
void transmit(qzdQrdpSendSessionRec *s, qzdQrdpMessageRec *m, bool first)
{
    // Only a first transmission stamps the packet and raises highestSent. A retransmission keeps
    // the old stamp, or repeated requests would hold the packet in the retention queue for longer.
    if (first) {
        // The exact clock is read once per thousand packets, at numbers 1, 1001, 2001 and so on.
        // Packets in between share the stamp unless the coarse clock has run more than one
        // interval ahead of it, in which case they take the coarse clock.
        if ((m->sequence - 1) % 1000 == 0) s->stampTime = gQzdQrdp.env->now();
        if (s->coarseClock - s->stampTime > kUnbufferInterval) s->stampTime = s->coarseClock;
        m->time = s->stampTime;
        if (m->sequence > s->highestSent) s->highestSent = m->sequence;
    }
    if (gQzdQrdp.settings.rxcLoss != 0) {
        s->rxcPackets++;
        s->rxcBytes += m->fragmentLength;
    }
    // Written at each transmission rather than when the packet is built, because the window start
    // may have moved on before a retransmission.
    _qzdQrdp_SetU16(m->header + 18, _qzdQrdp_WindowCode(m->sequence, s->windowStart));
    xmit_message(&s->general, m);
}

// The requesting host of a request, made or reset as new when missing or restarted; NULL
// without retransmission control (or out of memory: the request is then served as it is).
RxcHost *requestingHost(qzdQrdpSendSessionRec *s, zinq_ipaddr32 source, zinq_u32 instance)
{
    if (gQzdQrdp.settings.rxcLoss == 0) return nullptr;
    void *value = nullptr;
    RxcHost *host = nullptr;
    if (_zinqU64Hash_Get(s->hosts, source, &value) == ZINQ_OK) {
        host = static_cast<RxcHost *>(value);
        if (host->instance == instance) return host;
    } else {
        host = static_cast<RxcHost *>(calloc(1, sizeof(RxcHost)));
        // On either failure the record is not in the table, so it is freed here; free accepts null
        // when the allocation itself failed.
        if (host == nullptr || _zinqU64Hash_Set(s->hosts, source, host) != ZINQ_OK) {
            free(host);
            _zinq_derror("out of memory allocating host.");
            return nullptr;
        }
    }
    // The record is already in the table at this point and stays there if the ring cannot be made.
    // Later requests then find it with an empty ring, and shedRxReq lets them through.
    if (!resetHost(host, instance, s->general.reliability)) {
        _zinq_derror("out of memory allocating host.");
        return nullptr;
    }
    return host;
}

// Whether a host's request for `number` is shed: it asks again for too large a share of what
// was sent over the reliability time, and the load is above the send threshold.
bool shedRxReq(qzdQrdpSendSessionRec *s, RxcHost *host, zinq_u32 number)
{
    const qzdQrdpSettingsRec &settings = gQzdQrdp.settings;
    // Without samples on both sides there is nothing to compare, so the request is served and not
    // even counted.
    if (host == nullptr || s->general.reliability == 0 || s->load.size == 0 ||
        host->ring.size == 0)
        return false;
    host->requests++;
    // A number not above the highest requested so far counts as a repeat: requests for 5, 6, 5, 7
    // give four requests and one repeat. A first request that arrives out of order is counted the
    // same way.
    if (number > host->highest) host->highest = number;
    else host->repeats++;
    if (host->requests < host->repeats) host->requests = host->repeats = 0;
    const qzdQrdpSampleRec *oldest = _qzdQrdp_RingOldest(&host->ring);
    const qzdQrdpSampleRec *newest = _qzdQrdp_RingNewest(&host->ring);
    // The counts are differences between the newest and oldest sample, so a request just counted
    // shows up after the next tick. Converting before subtracting makes a counter that was reset
    // give a negative difference, caught below, instead of a huge unsigned one.
    zinq_f64 requests = zinq_f64(newest->first) - zinq_f64(oldest->first);
    zinq_f64 repeats = zinq_f64(newest->second) - zinq_f64(oldest->second);
    // With 400 requests of which 300 are repeats the share is 0.75, and the host is let off if
    // rxcRatio is above that.
    if (repeats <= 0 || requests <= 0 || repeats / requests < settings.rxcRatio) return false;
    const qzdQrdpSampleRec *first = _qzdQrdp_RingOldest(&s->load);
    const qzdQrdpSampleRec *last = _qzdQrdp_RingNewest(&s->load);
    zinq_f64 seconds = last->time - first->time;
    if (seconds <= 0) return false;
    // The load is in bits per second: 6,000,000 bytes over 60 s are 800,000. Below the threshold
    // requests are served however many a host sends.
    if (8 * (zinq_f64(last->second) - zinq_f64(first->second)) / seconds <
        settings.rxcSendThreshold)
        return false;
    zinq_f64 packets = zinq_f64(last->first) - zinq_f64(first->first);
    // With 400 requests against 10,000 packets sent the share is 0.04, which is shed when rxcLoss
    // is 0.04 or lower. If no packets went out in the span, the requests alone are enough, and
    // this also avoids dividing by zero.
    bool shed = packets <= 0 ? requests != 0 : requests / packets >= settings.rxcLoss;
    // Keeps the record of an offending host alive; otherwise it would expire and the host would
    // begin again with no history.
    if (shed) host->lifetime = _qzdQrdp_RingLength(s->general.reliability);
    return shed;
}

// One load sample of the session and of every requesting host; hosts whose time is up, or
// that were made for another reliability time, go.
void rxcSample(qzdQrdpSendSessionRec *s)
{
    zinq_f64 reliability = s->general.reliability;
    zinq_f64 now = gQzdQrdp.env->now();
    // The reliability can change while the session lives, so the length is set again at each
    // sample. Slots are filled with the current totals, so they do not look like a jump from zero.
    if (!_qzdQrdp_RingResize(&s->load, _qzdQrdp_RingLength(reliability),
                             qzdQrdpSampleRec{s->rxcPackets, s->rxcBytes, now}))
        _zinq_derror("out of memory re-sizing RXC sample queue.");
    if (reliability == 0 || s->load.size == 0) return;
    _qzdQrdp_RingPush(&s->load, {s->rxcPackets, s->rxcBytes, now});
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(s->hosts, &it);
    zinq_u64 key;
    void *value;
    while (_zinqU64Hash_Next(&it, &key, &value)) {
        auto *host = static_cast<RxcHost *>(value);
        // A host made for another reliability is dropped at once; its next request makes a record
        // with a ring of the right length.
        if (host->reliability != reliability || --host->lifetime <= 0) {
            _zinqU64Hash_RemoveCurrent(&it);
            freeHost(host);
            continue;
        }
        _qzdQrdp_RingPush(&host->ring, {host->requests, host->repeats, now});
    }
}

// The header of a null broadcast or reject for `sequence`, with the window code for it.
qzdQrdpHeaderRec controlHeader(const qzdQrdpSendSessionRec *s, zinq_u16 type, zinq_u32 sequence)
{
    qzdQrdpHeaderRec h = {};
    h.magic = QRDP_MAGIC;
    h.sourceId = s->general.sourceId;
    h.instance = s->general.instance;
    h.destination = headerDestination(s->general.network);
    h.type = type;
    h.window = _qzdQrdp_WindowCode(sequence, s->windowStart);
    h.sequence = sequence;
    return h;
}

void sendNullBroadcast(qzdQrdpSendSessionRec *s)
{
    // Announces the highest number actually transmitted, not the highest assigned, so receivers
    // are not told of a packet that has yet to go out. The sender's reliability follows the
    // control header.
    qzdQrdpHeaderRec h = controlHeader(s, QRDP_NULL_BROADCAST, s->highestSent);
    zinq_u8 bytes[QRDP_HEADER_SIZE];
    _qzdQrdp_EncodeHeader(&h, bytes, QRDP_CONTROL_SIZE);
    _zinq_set_f64(bytes + 24, s->general.reliability);
    _qzdQrdp_UdpSend(&s->general, bytes, sizeof bytes, nullptr, 0);
}

void sendReject(qzdQrdpSendSessionRec *s, zinq_u32 sequence)
{
    qzdQrdpHeaderRec h = controlHeader(s, QRDP_REJECT, sequence);
    zinq_u8 bytes[QRDP_CONTROL_SIZE];
    _qzdQrdp_EncodeHeader(&h, bytes, QRDP_CONTROL_SIZE);
    _qzdQrdp_UdpSend(&s->general, bytes, sizeof bytes, nullptr, 0);
}

// Arms the null-broadcast timer with the wanted interval when it differs. Session mutex held.
void armNullTimer(qzdQrdpSendSessionRec *s)
{
    // Nothing to do when a timer already runs at the wanted interval. A cleared timer has id 0 and
    // is started even though nullArmed still holds the old value.
    if (s->nullTimer != 0 && s->nullArmed == s->nullInterval) return;
    if (_qzdQrdp_TimerStart(&s->general, QRDP_TIMER_NULL_BC, s->nullInterval, &s->nullTimer) !=
        ZINQ_OK) {
        // A failed start is not reported during shutdown. nullArmed is left unchanged, so the next
        // call tries again.
        if (!gQzdQrdp.env->shuttingDown())
            _zinq_derror("unable to set null_bc_timer: %s.", "timer failure");
        return;
    }
    s->nullArmed = s->nullInterval;
}

// Sends one batch as numbered packets. Session mutex held. 0, or ZINQ_NO_MEMORY.
zinq_status sendBatchPackets(qzdQrdpSendSessionRec *s, const Batch &batch)
{
    qzdQrdpSessionRec *g = &s->general;
    qzdQrdpHeaderRec h;
    zinq_u32 fragments = 0;
    // A batch needing too many fragments has been reported by then and is dropped. Returning
    // ZINQ_OK lets the messages after it still be sent.
    if (!_qzdQrdp_BatchHeader(g, batch, QRDP_DATA, headerDestination(g->network), &h, &fragments))
        return ZINQ_OK;
    for (zinq_u32 i = 0; i < fragments; i++) {
        zinq_u32 previous = s->lastSent;
        qzdQrdpMessageRec *m = _qzdQrdp_BatchPacket(&h, batch, fragments, i, previous + 1);
        if (m == nullptr) return ZINQ_NO_MEMORY;
        // With a reliability time the packet enters the retention queue before it is transmitted,
        // so it can be found for a later request. Without one no queue is given and the packet is
        // destroyed after sending.
        m = save_message(g->reliability != 0 ? s->retention : nullptr, m, h.sequence);
        if (m == nullptr) return ZINQ_NO_MEMORY;
        // The number is used up only after the packet has been built and saved, so running out of
        // memory leaves no gap in the sequence.
        s->lastSent = h.sequence;
        s->nullTicks = 0;
        s->nullInterval = kFirstNullInterval;
        // Only noted here; the batch goes on in this session. _qzdNetwork_MulticastSend replaces
        // the session once its messages are out.
        if (h.sequence > QRDP_ROLLOVER_LIMIT) g->rolloverPending = ZINQ_TRUE;
        if (previous % 1000 == 0) {
            s->previousStamp = s->lastStamp;
            s->previousStampSequence = s->lastStampSequence;
            s->lastStamp = gQzdQrdp.env->now();
            s->lastStampSequence = h.sequence;
        }
        // In a steady flow the timer already runs at its first interval and resetting nullTicks
        // above is enough. It is set again only if it is off or if null broadcasts have already
        // lengthened the interval.
        if (g->reliability != 0 && !(s->nullTimer != 0 && s->nullIndex == 0)) {
            s->nullIndex = 0;
            armNullTimer(s);
        }
        s->nullIndex = 0;
        transmit(s, m, true);
        if (g->reliability == 0) {
            // Nothing is kept, so the window starts beyond the packet just sent and no number is
            // offered for retransmission.
            s->windowStart = h.sequence + 1;
            destroy_message(m);
        }
    }
    return ZINQ_OK;
}

// Drops the packets older than the reliability time. A packet's time stamp is the start of its
// thousand-packet block or the coarse clock, which itself lags by up to one unbuffer interval,
// so the stamp can be up to two intervals before the packet really went out. A packet goes
// only once the coarse clock (never ahead of the real time) is the reliability time plus those
// two intervals past its stamp: every packet is held at least the reliability time, and at
// most three intervals longer. Session mutex held.
void expireRetention(qzdQrdpSendSessionRec *s)
{
    qzdQrdpQueueRec *q = s->retention;
    if (s->general.reliability == 0 || q->count == 0) return;
    zinq_f64 now = s->coarseClock;
    zinq_f64 keep = s->general.reliability + 2 * kUnbufferInterval;
    bool removed = false;
    while (qzdQrdpMessageRec *head = firstMessage(q)) {
        // A zero stamp counts as not stamped, so no age can be worked out for this packet, and it
        // stays along with everything behind it.
        if (head->time == 0) break;
        zinq_f64 t = head->time;
        if (qzdQrdpMessageRec *later = findMessage(q, head->sequence + 1000);
            later != nullptr && later->time != 0) {
            // Packets of one block share a stamp, so the real time is estimated from the packet a
            // thousand numbers later. Number 1501 stamped 10.0, with 2501 stamped 10.5, gives 10.0
            // + 500 * 0.5 / 1000 = 10.25. The correction is capped at one second, so a long pause
            // between blocks does not keep packets much longer.
            zinq_f64 refined = t + ((head->sequence - 1) % 1000) * (later->time - t) / 1000;
            t = refined < t + 1 ? refined : t + 1;
        }
        // The queue is in number order, so the first packet still too young ends the pass. With a
        // reliability of 60 s, keep is 62, and a packet estimated at 10.25 goes once the coarse
        // clock reaches 72.25.
        if (now - t < keep) break;
        // Must come before the removal, which ends the use of head. Later headers then carry a
        // window that no longer includes this number.
        s->windowStart = head->sequence + 1;
        removeMessageAtIndex(q, q->head);
        removed = true;
    }
    if (removed) shrinkMessageQueue(q);
}

// Daemon mutex held on entry and on return (released while the packets go out). 0, or
// ZINQ_NOT_INITIALIZED when the session went away, ZINQ_NO_MEMORY.
zinq_status performMulticastSend(qzdQrdpEntryRec *entry, const Batch &batch)
{
    if (gQzdQrdp.env->shuttingDown()) return ZINQ_OK;
    qzdQrdpSendSessionRec *s = sendSessionOf(entry);
    if (s == nullptr) return ZINQ_NO_MEMORY;
    // The session is entered while the daemon mutex still protects the entry's pointer to it. The
    // daemon mutex is taken back only after leaving the session, which keeps the order daemon
    // mutex first, session mutex second, and so avoids a deadlock.
    if (!_qzdQrdp_CallbackEnter(&s->general)) return ZINQ_NOT_INITIALIZED;
    _zinqMutex_Unlock(gQzdQrdp.settings.daemonMutex);
    zinq_status status = sendBatchPackets(s, batch);
    _qzdQrdp_CallbackExit(&s->general);
    _zinqMutex_Lock(gQzdQrdp.settings.daemonMutex);
    return status;
}

// Daemon mutex held. Sends the batch and empties it; false when the entry is gone meanwhile.
bool sendPendingBatch(qzdQrdpEntryRec *entry, zinq_ipport16 port, zinq_ipaddr32 key, Batch &batch,
                      zinq_status *status)
{
    // The batch is emptied before the mutex is released, and the buffer reference moves to the
    // local copy, to be released whether or not the send succeeded.
    Batch taken = _qzdQrdp_BatchTake(&batch);
    *status = performMulticastSend(entry, taken);
    _zinqBuffer_Release(taken.buffer);
    qzdQrdpEntryRec *again = nullptr;
    // The daemon mutex was released during the send, so the entry may have been removed or
    // replaced. It is compared by pointer only and not read until the lookup has confirmed it.
    return *status == ZINQ_OK && !gQzdQrdp.env->shuttingDown() &&
           _qzdQrdp_Lookup(port, key, QRDP_SEND, &again) == ZINQ_OK && again == entry;
}

} // namespace

// Reads the length from the first four bytes of the message's wire image; the message must have
// one.
zinq_u32 _qzdQrdp_WireSize(const _zinqMsgRec *m) noexcept
{
    return _qzdQrdp_GetU32(m->wire->data + m->wire_off);
}

bool _qzdQrdp_BatchHeader(qzdQrdpSessionRec *g, const qzdQrdpBatchRec &batch, zinq_u16 type,
                          zinq_ipaddr32 destination, qzdQrdpHeaderRec *h,
                          zinq_u32 *fragments) noexcept
{
    *fragments = _qzdQrdp_FragmentCount(batch.length);
    if (*fragments > QRDP_MAX_FRAGMENTS) {
        _qzdQrdp_ReportError(g, QRDP_ERR_TOO_LARGE, g->sourceId, 0, *fragments);
        return false;
    }
    *h = {};
    h->magic = QRDP_MAGIC;
    h->sourceId = g->sourceId;
    h->instance = g->instance;
    h->destination = destination;
    h->type = type;
    // Each fragment carries the length of the whole batch, while its own length and index are
    // filled in per packet by _qzdQrdp_BatchPacket.
    h->totalLength = batch.length;
    return true;
}

// Changes the shared header for this fragment, and sendBatchPackets reads the number back from it.
// The index must be below the fragment count, or batch.length - done would wrap around.
qzdQrdpMessageRec *_qzdQrdp_BatchPacket(qzdQrdpHeaderRec *h, const qzdQrdpBatchRec &batch,
                                        zinq_u32 fragments, zinq_u32 index,
                                        zinq_u32 sequence) noexcept
{
    const zinq_u32 done = index * QRDP_MAX_PAYLOAD;
    const zinq_u32 length =
        batch.length - done < QRDP_MAX_PAYLOAD ? batch.length - done : QRDP_MAX_PAYLOAD;
    h->fragmentLength = static_cast<zinq_u16>(length);
    // 0 marks a batch that fits one packet; fragments are numbered from 1. Three fragments get 1,
    // 2 and 3, the first two full and the last with what remains.
    h->fragmentIndex = static_cast<zinq_u16>(fragments == 1 ? 0 : index + 1);
    h->sequence = sequence;
    zinq_u8 header[QRDP_HEADER_SIZE];
    _qzdQrdp_EncodeHeader(h, header, QRDP_HEADER_SIZE);
    return make_data_packet(header, batch.buffer, batch.offset + done, length);
}

qzdQrdpBatchRec _qzdQrdp_BatchTake(qzdQrdpBatchRec *batch) noexcept
{
    qzdQrdpBatchRec taken = *batch;
    *batch = qzdQrdpBatchRec{};
    return taken;
}

// Adds one wire image, sharing the client's buffer as long as possible. When adding to a batch
// that is not empty, the caller must make sure the total stays within one packet's payload, since
// the copy below does not check it. A first image may be larger and is fragmented later.
zinq_status _qzdQrdp_BatchAppend(qzdQrdpBatchRec *batch, const _zinqMsgRec *m,
                                 zinq_u32 size) noexcept
{
    if (batch->buffer == nullptr) {
        batch->buffer = m->wire;
        // The batch holds its own reference to the message's buffer, which _zinqBuffer_Release
        // gives back after the send or once a private copy replaces it.
        _zinq_AtomicIncrement(&m->wire->refs, &m->wire->lock);
        batch->offset = m->wire_off;
        batch->length = size;
        batch->copied = ZINQ_FALSE;
        return ZINQ_OK;
    }
    if (!batch->copied && batch->buffer == m->wire &&
        batch->offset + batch->length == m->wire_off) {
        batch->length += size; // the next image in the same client buffer: no copy
        return ZINQ_OK;
    }
    // The new image is not adjacent, so the batch needs memory it may write to: appending in place
    // would overwrite the client's buffer. Later images go straight into the copy.
    if (!batch->copied) {
        _zinqBuffer copy =
            _zinqBuffer_Copy(batch->buffer, batch->offset, QRDP_PACKET_SIZE, batch->length);
        // The shared reference is no longer needed whether or not the copy succeeded. On failure
        // the batch is also emptied, so the caller has nothing to release.
        _zinqBuffer_Release(batch->buffer);
        if (copy == nullptr) {
            *batch = qzdQrdpBatchRec{};
            return ZINQ_NO_MEMORY;
        }
        batch->buffer = copy;
        batch->offset = 0;
        batch->copied = ZINQ_TRUE;
    }
    memcpy(batch->buffer->data + batch->offset + batch->length, m->wire->data + m->wire_off, size);
    batch->length += size;
    return ZINQ_OK;
}

extern "C" zinq_status _qzdNetwork_MulticastSend(qzdNetworkRec *network,
                                                 struct __zinqDpa *messages) noexcept
{
    if (messages == nullptr || messages->nU == 0) return ZINQ_OK;
    const qzdQrdpSettingsRec &settings = gQzdQrdp.settings;
    // The lookups after each send must use this same key, or the entry would seem to have gone.
    zinq_ipaddr32 key = network->keyed ? network->destination : 0;
    zinq::MutexLock lock(settings.daemonMutex);
    qzdQrdpEntryRec *entry = nullptr;
    Batch batch = {};
    zinq_status status = ZINQ_OK;
    for (zinq_u32 i = 0; i < messages->nU; i++) {
        auto *m = static_cast<_zinqMsgRec *>(messages->a[i]);
        if (settings.packetDebug) {
            const char *text = "";
            if (zinqMsg_ConvertToString(m, &text) != ZINQ_OK) text = "";
            _zinq_derror("(%s) from= %x:%hu, to= %x:%hu -> %s", "mc", ntohl(network->interface),
                         ntohs(m->srcPort), ntohl(m->destination), ntohs(m->dstPort), zinq::LogText(text).c_str());
        }
        if (m->localOnly || m->wire == nullptr) continue;
        // A message addressed to this host's own interface is not put on the network, unless a
        // reuse port is set and the message is for a port that is neither that one nor the
        // network's.
        if (m->destination == network->interface &&
            (settings.reusePort == 0 || m->dstPort == settings.reusePort ||
             m->dstPort == network->port))
            continue;
        // Made for the first message that really goes out, so a call with only local messages
        // creates no entry. The batch is still empty here, and returning on failure leaks no
        // buffer.
        if (entry == nullptr) {
            status = _qzdQrdp_Create(network, network->port, key, network->interface, QRDP_SEND,
                                     &entry);
            if (status != ZINQ_OK) return status;
        }
        zinq_u32 size = _qzdQrdp_WireSize(m);
        // The waiting batch goes out first when this message no longer fits. With 1,000 bytes
        // waiting and 600 more to come, a payload limit of 1,400 means two packets.
        if (batch.buffer != nullptr && batch.length + size > QRDP_MAX_PAYLOAD) {
            if (!sendPendingBatch(entry, network->port, key, batch, &status))
                return ZINQ_NOT_INITIALIZED;
        }
        if (_qzdQrdp_BatchAppend(&batch, m, size) != ZINQ_OK) return ZINQ_NO_MEMORY;
    }
    if (batch.buffer != nullptr && !sendPendingBatch(entry, network->port, key, batch, &status))
        return ZINQ_NOT_INITIALIZED;
    if (entry == nullptr) return ZINQ_OK;
    qzdQrdpSendSessionRec *s = entry->send;
    if (s == nullptr) return ZINQ_NOT_FOUND;
    if (!_qzdQrdp_CallbackEnter(&s->general)) return ZINQ_NOT_INITIALIZED;
    // Expiry also runs with each send, so a busy sender does not depend on the unbuffer timer
    // alone; it still measures by the coarse clock that this timer moves.
    expireRetention(s);
    bool rollover = s->general.rolloverPending;
    _qzdQrdp_CallbackExit(&s->general);
    if (rollover) {
        qzdServiceRec *service = network->service;
        _zinq_derror("Service: %s, Network: %s resetting due to sequence number rollover.",
                     zinq::LogText(service != nullptr && service->serviceText ? service->serviceText : "").c_str(),
                     zinq::LogText(service != nullptr && service->networkText ? service->networkText : "").c_str());
        qzdQrdpEntryRec *again = nullptr;
        if (_qzdQrdp_Lookup(network->port, key, QRDP_SEND, &again) == ZINQ_OK && again == entry &&
            entry->send == s) {
            // Detached before it is destroyed, so no one finds it through the entry. The next send
            // makes a new session with another instance and numbering from the start.
            entry->send = nullptr;
            _qzdQrdp_DestroyMulticastSend(s);
        }
    }
    return ZINQ_OK;
}

// The caller holds the daemon mutex and has already taken the session off its entry. The memory
// goes with the last reference, so a callback still inside the session can finish first.
void _qzdQrdp_DestroyMulticastSend(qzdQrdpSendSessionRec *s) noexcept
{
    {
        zinq::MutexLock lock(s->general.mutex);
        s->general.alive = ZINQ_FALSE;
        clear_timer(&s->general, &s->general, QRDP_TIMER_UNBUFFER, &s->unbufferTimer);
        clear_timer(&s->general, &s->general, QRDP_TIMER_NULL_BC, &s->nullTimer);
        clear_timer(&s->general, &s->general, QRDP_TIMER_RETRANS, &s->retransTimer);
        clear_timer(&s->general, &s->general, QRDP_TIMER_RXC_SEND, &s->rxcTimer);
    }
    // Outside the block above, because the mutex must be unlocked before a release that may free
    // it.
    _qzdQrdp_Release(&s->general);
}

// One hold-down tick: counters run down; a number asked for again meanwhile goes out once more.
static void holdDownTick(qzdQrdpSendSessionRec *s)
{
    qzdQrdpQueueRec *q = s->retention;
    qzdQrdpMessageRec *head = firstMessage(q);
    zinq_u32 high = s->holdDownHigh;
    zinq_u32 low = s->holdDownLow;
    // Packets may have expired since the range was set, so the walk starts no lower than the
    // oldest one still kept.
    if (head != nullptr && head->sequence > low) low = head->sequence;
    bool any = false;
    zinq_u32 newLow = 0, newHigh = 0;
    // The test n >= low ends the loop if n wraps to 0 after the largest 32-bit number.
    for (zinq_u32 n = low; head != nullptr && n <= high && n >= low; n++) {
        qzdQrdpMessageRec *m = findMessage(q, n);
        if (m == nullptr) break;
        if ((m->flags & QRDP_MSG_HOLD_DOWN) == 0) continue;
        // Only the step from 1 to 0 ends a hold-down. A number requested again meanwhile is sent
        // once, however many requests came, and starts a new hold-down of 20 ticks; one that was
        // not is free for an immediate retransmission.
        if (m->holdDown > 0 && --m->holdDown == 0) {
            if ((m->flags & QRDP_MSG_REQUESTED) != 0) {
                _qzdQrdp_ReportError(&s->general, QRDP_ERR_RETRANSMITTED, 0, 0, 1);
                transmit(s, m, false);
                m->holdDown = kHoldDownTicks;
                m->flags = QRDP_MSG_HOLD_DOWN;
            } else {
                m->flags = 0;
                continue;
            }
        }
        // The range shrinks to the first and last number still in hold-down, so later ticks do not
        // walk over packets that are done.
        if (!any) newLow = n;
        newHigh = n;
        any = true;
    }
    if (any) {
        s->holdDownLow = newLow;
        s->holdDownHigh = newHigh;
    } else {
        // Nothing left in hold-down: the timer rests until the next request.
        clear_timer(&s->general, &s->general, QRDP_TIMER_RETRANS, &s->retransTimer);
    }
}

void _qzdQrdp_SendTimer(qzdQrdpSessionRec *general, zinq_u32 kind, zinq_u32 id) noexcept
{
    auto *s = reinterpret_cast<qzdQrdpSendSessionRec *>(general);
    if (!_qzdQrdp_CallbackEnter(general)) return;
    switch (kind) {
    case QRDP_TIMER_UNBUFFER:
        // A tick already under way when its timer was cleared or restarted carries an old id and
        // is ignored. The other kinds are checked the same way.
        if (id == s->unbufferTimer) {
            s->coarseClock = gQzdQrdp.env->now();
            // A quiet sender's packets expire too, so its null broadcasts end with them.
            expireRetention(s);
        }
        break;
    case QRDP_TIMER_NULL_BC:
        if (id != s->nullTimer) break;
        // With nothing kept there is nothing to repair, so the null broadcasts stop until
        // sendBatchPackets starts the timer again.
        if (s->retention->count == 0) {
            clear_timer(general, general, QRDP_TIMER_NULL_BC, &s->nullTimer);
            break;
        }
        if (++s->nullTicks <= kNullQuietTicks) break;
        sendNullBroadcast(s);
        // After the first null broadcast the gaps are 1.3, 7, 16 and 25 s, then 30 s each. The
        // index is read before it is advanced, and the next data packet sets it back to 0.
        s->nullInterval = s->nullIndex < std::size(kNullSchedule) ? kNullSchedule[s->nullIndex]
                                                                  : kLastNullInterval;
        s->nullIndex++;
        armNullTimer(s);
        break;
    case QRDP_TIMER_RETRANS:
        if (id == s->retransTimer) holdDownTick(s);
        break;
    case QRDP_TIMER_RXC_SEND:
        if (id == s->rxcTimer) rxcSample(s);
        break;
    default: break;
    }
    _qzdQrdp_CallbackExit(general);
}

void handle_retrans_req_pkt(const qzdIncomingPacketRec *p) noexcept
{
    const zinq_u8 *bytes = p->buffer->data;
    qzdQrdpHeaderRec h;
    _qzdQrdp_DecodeHeader(bytes, QRDP_CONTROL_SIZE, &h);
    qzdQrdpSendSessionRec *s = nullptr;
    {
        zinq::MutexLock lock(gQzdQrdp.settings.daemonMutex);
        qzdQrdpEntryRec *entry = nullptr;
        if (_qzdQrdp_Lookup(p->servicePort, p->multicastDestination, QRDP_SEND, &entry) !=
            ZINQ_OK) {
            _qzdQrdp_DetectPacketErrors(p->servicePort, p->multicastDestination, ZINQ_TRUE,
                                        p->source, p->sourcePort);
            return;
        }
        s = entry->send;
        // The session is entered before the daemon mutex is released, so it cannot be freed
        // between the lookup and its use.
        if (s == nullptr || !_qzdQrdp_CallbackEnter(&s->general)) return;
    }
    zinq_u32 listLength = h.sequence; // bytes 20-23 of a request
    // The length comes from the network, so it is checked against the limit, the entry size and
    // the bytes received before any number is read. A length of 12 means three numbers and needs
    // 12 bytes after the control header.
    if (listLength > QRDP_REQUEST_MAX_LIST || listLength % 4 != 0 ||
        p->length < QRDP_CONTROL_SIZE + listLength) {
        _qzdQrdp_CallbackExit(&s->general);
        return;
    }
    zinq_u32 count = listLength / 4;
    RxcHost *host = requestingHost(s, h.sourceId, h.instance);
    // No timer means no packet is in hold-down, so the old range is void and starts anew at the
    // first number requested. The loop below widens it.
    if (s->retransTimer == 0 && count > 0)
        s->holdDownLow = s->holdDownHigh = _qzdQrdp_GetU32(bytes + QRDP_CONTROL_SIZE);
    bool nullSent = false;
    for (zinq_u32 i = 0; i < count; i++) {
        zinq_u32 n = _qzdQrdp_GetU32(bytes + QRDP_CONTROL_SIZE + 4 * i);
        qzdQrdpMessageRec *m = findMessage(s->retention, n);
        if (m != nullptr && m->buffer != nullptr) {
            if (s->retransTimer == 0 &&
                _qzdQrdp_TimerStart(&s->general, QRDP_TIMER_RETRANS, kRetransTick,
                                    &s->retransTimer) != ZINQ_OK)
                _zinq_derror("unable to set otbc_retrans_timer: %s.", "timer failure");
            if (n < s->holdDownLow) s->holdDownLow = n;
            if (n > s->holdDownHigh) s->holdDownHigh = n;
            // Checked before the hold-down, so repeats that would be ignored anyway still count
            // towards the host's share.
            if (shedRxReq(s, host, n)) {
                _qzdQrdp_ReportError(&s->general, QRDP_ERR_SHED, h.sourceId, p->sourcePort, 1);
            } else if ((m->flags & QRDP_MSG_HOLD_DOWN) == 0) {
                _qzdQrdp_ReportError(&s->general, QRDP_ERR_RETRANSMITTED, h.sourceId,
                                     p->sourcePort, 1);
                transmit(s, m, false);
                m->holdDown = kHoldDownTicks;
                // Plain assignment, not an added bit: it also clears a request noted earlier,
                // which this transmission has answered.
                m->flags = QRDP_MSG_HOLD_DOWN;
            } else if (m->holdDown <= kRequestAgainTicks) {
                m->flags |= QRDP_MSG_REQUESTED;
            }
            continue;
        }
        // One null broadcast, which carries the current window, answers all expired numbers of
        // such a request. Other requesters get a reject for each number.
        if (h.window == QRDP_REQUEST_WINDOW) {
            if (!nullSent) sendNullBroadcast(s);
            nullSent = true;
        } else {
            sendReject(s, n);
        }
        _qzdQrdp_ReportError(&s->general, QRDP_ERR_OUT_TIMED_OUT, h.sourceId, p->sourcePort, 1);
    }
    _qzdQrdp_CallbackExit(&s->general);
}

extern "C" void _qzdQrdp_UpdateSendReliability(zinq_ipport16 port, zinq_f64 seconds) noexcept
{
    _qzdQrdp_UpdateReliability(QRDP_SEND, port, seconds, "out of memory updating send reliability.",
                               "out of memory updating send reliability (2).");
}

extern "C" int _qzd_IsReliabilityWindowEmpty(zinq_ipport16 port, zinq_ipaddr32 address) noexcept
{
    zinq::MutexLock lock(gQzdQrdp.settings.daemonMutex);
    qzdQrdpEntryRec *entry = nullptr;
    // No entry or no session means nothing is waiting for retransmission, so the answer is empty,
    // and the same holds for a session that can no longer be entered.
    if (_qzdQrdp_Lookup(port, address, QRDP_SEND, &entry) != ZINQ_OK || entry->send == nullptr)
        return 1;
    if (!_qzdQrdp_CallbackEnter(&entry->send->general)) return 1;
    int empty = entry->send->retention->count == 0;
    _qzdQrdp_CallbackExit(&entry->send->general);
    return empty;
}

extern "C" void _qzd_MulticastSendMemory(zinq_u64 *bytes) noexcept
{
    *bytes = 0;
    // Adds up the bytes held in the retention queues of the send sessions; packets sent without a
    // reliability time are not kept and do not appear.
    _qzdQrdp_ForEachSession(
        QRDP_SEND, 0, ZINQ_TRUE,
        [](qzdQrdpSessionRec *session, void *total) {
            *static_cast<zinq_u64 *>(total) +=
                reinterpret_cast<qzdQrdpSendSessionRec *>(session)->retention->bytes;
        },
        bytes);
}
