// Point-to-point traffic: the sending and the receiving session, their packets and timers.
#include "qzd/qrdp/ptp.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

#include "libqz/base/dpa.h"
#include "libqz/base/log.h"
#include "libqz/msg/msg.h"
#include "qzd/qrdp/seam.h"
#include "qzd/qrdp/send.h"
#include "zinq/msg.h"

namespace {

using zinq::AddressText;
using qzdqrdp::serviceReliability;

// Ack-me intervals after each poll (ticks 4, 5, ...), then the last one for good.
constexpr zinq_f64 kPollSchedule[] = {1.3, 7, 16, 25, 30};
constexpr zinq_u32 kAckmeQuietTicks = 3; // ack-me ticks before the first poll

// The instance word of this daemon's point-to-point sessions.
zinq_u32 instanceWord(zinq_u32 id)
{
    zinq_ipport16 reuse = gQzdQrdp.settings.reusePort;
    return reuse != 0 ? 0x80000000u | ((id & 0x7FFFu) << 16) | ntohs(reuse) : id & 0x7FFFFFFFu;
}

// The key port of a peer: its UDP source port when its word says it shares its address.
zinq_ipport16 keyPortOf(zinq_u32 instance, zinq_ipport16 sourcePort)
{
    return (instance & 0x80000000u) != 0 ? sourcePort : 0;
}

// The hash of sessions under a local address of an entry; made when `make`. Daemon mutex held.
_zinqU64Hash localSessions(qzdQrdpEntryRec *entry, zinq_ipaddr32 local, bool make)
{
    void *value = nullptr;
    if (_zinqU64Hash_Get(entry->peers, local, &value) == ZINQ_OK)
        return static_cast<_zinqU64Hash>(value);
    if (!make) return nullptr;
    _zinqU64Hash inner = _zinqU64Hash_Create(8);
    if (inner == nullptr) return nullptr;
    if (_zinqU64Hash_Set(entry->peers, local, inner) != ZINQ_OK) {
        _zinqU64Hash_Destroy(inner);
        return nullptr;
    }
    return inner;
}

// The address a received packet was sent to: the socket's packet information, else the
// header's destination field.
zinq_ipaddr32 localAddressOf(const qzdIncomingPacketRec *p, const qzdQrdpHeaderRec &h)
{
    return p->packetDestination != 0 ? p->packetDestination : h.destination;
}

// A 24-byte control packet (ack-me, ack or nak) for `number` to the session's peer.
void sendControl(qzdQrdpSessionRec *g, zinq_ipaddr32 peer, zinq_u16 type, zinq_u32 number)
{
    qzdQrdpHeaderRec h = {};
    h.magic = QRDP_MAGIC;
    h.sourceId = g->sourceId;
    h.instance = g->instance;
    h.destination = peer;
    h.type = type;
    h.window = ntohs(g->port);
    h.sequence = number;
    zinq_u8 bytes[QRDP_CONTROL_SIZE];
    _qzdQrdp_EncodeHeader(&h, bytes, QRDP_CONTROL_SIZE);
    _qzdQrdp_UdpSend(g, bytes, sizeof bytes, nullptr, 0);
}

// ---- the sending session ----

void freePtpSendSession(qzdQrdpSessionRec *general)
{
    auto *s = reinterpret_cast<qzdQrdpPtpSendRec *>(general);
    if (s->queue != nullptr) {
        removeAllMessages(s->queue);
        destroyMessageQueue(s->queue);
    }
}

// The sending session to (peer, destination port) from `local`, made when missing. Daemon
// mutex held; NULL when it cannot be made.
qzdQrdpPtpSendRec *sendSessionFor(qzdQrdpEntryRec *entry, qzdNetworkRec *network,
                                  zinq_ipaddr32 local, zinq_ipaddr32 peer, zinq_ipport16 dstPort)
{
    zinq_ipport16 keyPort = dstPort != 0 && dstPort != entry->port ? dstPort : 0;
    _zinqU64Hash inner = localSessions(entry, local, true);
    if (inner == nullptr) return nullptr;
    void *value = nullptr;
    zinq_u64 key = _qzdQrdp_Key(keyPort, peer);
    if (_zinqU64Hash_Get(inner, key, &value) == ZINQ_OK)
        return static_cast<qzdQrdpPtpSendRec *>(value);
    auto *s = static_cast<qzdQrdpPtpSendRec *>(calloc(1, sizeof(qzdQrdpPtpSendRec)));
    if (s == nullptr) return nullptr;
    if (!createGeneralInfo(&s->general, network, entry->port, local, peer,
                           instanceWord(entry->instanceId), freePtpSendSession, ZINQ_FALSE)) {
        free(s);
        return nullptr;
    }
    s->general.reliability = serviceReliability(network);
    s->peer = peer;
    s->keyPort = keyPort;
    s->peerPort = keyPort != 0 ? keyPort : entry->port;
    s->general.destination.sin_port = s->peerPort;
    s->lastTransmitted = s->lastAssigned = QRDP_PTP_START;
    s->window = QRDP_PTP_WINDOW;
    s->queue = initMessageQueue(4, peer);
    if (s->queue == nullptr || _zinqU64Hash_Set(inner, key, s) != ZINQ_OK) {
        _qzdQrdp_Release(&s->general);
        return nullptr;
    }
    return s;
}

void sendAckme(qzdQrdpPtpSendRec *s)
{
    sendControl(&s->general, s->peer, QRDP_PTP_ACKME, s->lastTransmitted);
    s->ackmeOutstanding++;
}

// Starts the poll over: the timer keeps its phase while it is still in its first ticks.
void startAckmeTimer(qzdQrdpPtpSendRec *s)
{
    bool quiet = s->ackmeTimer != 0 && s->ackmeTicks <= kAckmeQuietTicks;
    s->totalWait = 0;
    s->ackmeTicks = 0;
    if (quiet) return;
    s->ackmeInterval = QRDP_PTP_ACKME_TICK;
    if (_qzdQrdp_TimerStart(&s->general, QRDP_TIMER_ACKME, s->ackmeInterval, &s->ackmeTimer) !=
            ZINQ_OK &&
        !gQzdQrdp.env->shuttingDown())
        _zinq_derror("unable to set otpt_ackme_timer: %s.", "timer failure");
}

// Puts a queued packet on the wire; after the window's last one the receiver is asked for an
// ack.
void transmit(qzdQrdpPtpSendRec *s, qzdQrdpMessageRec *m)
{
    m->flags &= static_cast<zinq_u16>(~QRDP_MSG_HELD_BACK);
    xmit_message(&s->general, m);
    s->lastTransmitted = m->sequence;
    if (++s->inFlight == s->window) sendAckme(s);
}

// Numbers, queues and sends one batch. Session mutex held. 0, or ZINQ_NO_MEMORY.
zinq_status sendBatchPackets(qzdQrdpPtpSendRec *s, const qzdQrdpBatchRec &batch)
{
    qzdQrdpSessionRec *g = &s->general;
    qzdQrdpHeaderRec h;
    zinq_u32 fragments = 0;
    if (!_qzdQrdp_BatchHeader(g, batch, QRDP_PTP_DATA, s->peer, &h, &fragments)) return ZINQ_OK;
    h.window = ntohs(g->port);
    for (zinq_u32 i = 0; i < fragments; i++) {
        qzdQrdpMessageRec *m = _qzdQrdp_BatchPacket(&h, batch, fragments, i, s->lastAssigned + 1);
        if (m == nullptr) return ZINQ_NO_MEMORY;
        m = save_message(s->queue, m, h.sequence);
        if (m == nullptr) return ZINQ_NO_MEMORY;
        s->lastAssigned = h.sequence;
        s->packetsSent++;
        if (h.sequence == QRDP_PTP_START + 1) {
            // A new stream: the ack-me with 1000 tells the receiver to start afresh, the first
            // packet follows at once, and the next ones wait for the first ack.
            sendAckme(s);
            transmit(s, m);
            s->firstHold = ZINQ_TRUE;
            startAckmeTimer(s);
            continue;
        }
        if (s->ackmeOutstanding != 0 || s->firstHold) {
            m->flags |= QRDP_MSG_HELD_BACK;
            continue;
        }
        transmit(s, m);
        startAckmeTimer(s);
    }
    return ZINQ_OK;
}

// Daemon mutex held on entry and on return (released while the packets go out). 0, or
// ZINQ_NOT_INITIALIZED when the session went away, ZINQ_NO_MEMORY.
zinq_status performUnicastSend(qzdQrdpEntryRec *entry, qzdNetworkRec *network,
                               const qzdQrdpBatchRec &batch, zinq_ipaddr32 peer,
                               zinq_ipport16 dstPort)
{
    if (gQzdQrdp.env->shuttingDown()) return ZINQ_OK;
    qzdQrdpPtpSendRec *s = sendSessionFor(entry, network, network->interface, peer, dstPort);
    if (s == nullptr) return ZINQ_NO_MEMORY;
    if (!_qzdQrdp_CallbackEnter(&s->general)) return ZINQ_NOT_INITIALIZED;
    _zinqMutex_Unlock(gQzdQrdp.settings.daemonMutex);
    zinq_status status = sendBatchPackets(s, batch);
    _qzdQrdp_CallbackExit(&s->general);
    _zinqMutex_Lock(gQzdQrdp.settings.daemonMutex);
    return status;
}

// Removes `s` from its hash when it is still the session registered there. Daemon mutex held.
template <typename Session>
bool unregister(zinq_u32 type, Session *s)
{
    qzdQrdpEntryRec *entry = nullptr;
    if (_qzdQrdp_Lookup(s->general.port, 0, type, &entry) != ZINQ_OK) return false;
    _zinqU64Hash inner = localSessions(entry, s->general.sourceId, false);
    if (inner == nullptr) return false;
    void *value = nullptr;
    zinq_u64 key = _qzdQrdp_Key(s->keyPort, s->peer);
    if (_zinqU64Hash_Get(inner, key, &value) != ZINQ_OK || value != s) return false;
    _zinqU64Hash_Remove(inner, key);
    return true;
}

// The sending session an ack or nak is for, entered; NULL when there is none or the packet is
// to be dropped. A changed word of the peer means it restarted: the session goes (its packets
// counted lost) and the packet is dropped. No lock held.
qzdQrdpPtpSendRec *enterSendSession(const qzdIncomingPacketRec *p, const qzdQrdpHeaderRec &h)
{
    zinq::MutexLock lock(gQzdQrdp.settings.daemonMutex);
    if (gQzdQrdp.env->shuttingDown()) return nullptr;
    qzdQrdpEntryRec *entry = nullptr;
    if (_qzdQrdp_Lookup(p->servicePort, 0, QRDP_PTP_SEND, &entry) != ZINQ_OK) return nullptr;
    _zinqU64Hash inner = localSessions(entry, localAddressOf(p, h), false);
    if (inner == nullptr) return nullptr;
    void *value = nullptr;
    if (_zinqU64Hash_Get(inner, _qzdQrdp_Key(keyPortOf(h.instance, p->sourcePort), h.sourceId),
                         &value) != ZINQ_OK)
        return nullptr;
    auto *s = static_cast<qzdQrdpPtpSendRec *>(value);
    if (!_qzdQrdp_CallbackEnter(&s->general)) return nullptr;
    if (s->peerInstance == 0) s->peerInstance = h.instance;
    if (s->peerInstance == h.instance) return s;
    _qzdQrdp_CallbackExit(&s->general);
    // Only the peer itself can say it restarted.
    if (gQzdQrdp.settings.reusePort == 0 && p->source != h.sourceId) return nullptr;
    if (unregister(QRDP_PTP_SEND, s)) _qzdQrdp_DestroyUnicastSend(s);
    return nullptr;
}

void ackmeTick(qzdQrdpPtpSendRec *s, bool *giveUp)
{
    s->totalWait += s->ackmeInterval;
    if (++s->ackmeTicks <= kAckmeQuietTicks) return;
    if (s->totalWait >= QRDP_PTP_GIVE_UP - 1e-6) {
        zinq_u32 lost = s->packetsSent - s->packetsAcked;
        if (lost > 0)
            _qzdQrdp_ReportError(&s->general, QRDP_ERR_PTP_NOT_ACKED, s->peer, s->peerPort, lost);
        s->packetsAcked = s->packetsSent; // counted here, not again when the session goes
        clear_timer(&s->general, &s->general, QRDP_TIMER_ACKME, &s->ackmeTimer);
        *giveUp = true;
        return;
    }
    zinq_u32 step = s->ackmeTicks - kAckmeQuietTicks - 1;
    zinq_f64 next = step < std::size(kPollSchedule) ? kPollSchedule[step]
                                                    : kPollSchedule[std::size(kPollSchedule) - 1];
    if (s->totalWait + next > QRDP_PTP_GIVE_UP) next = QRDP_PTP_GIVE_UP - s->totalWait;
    s->ackmeInterval = next;
    if (_qzdQrdp_TimerStart(&s->general, QRDP_TIMER_ACKME, next, &s->ackmeTimer) != ZINQ_OK)
        _zinq_derror("unable to set otpt_ackme_timer: %s.", "timer failure");
    sendAckme(s);
}

// ---- the receiving session ----

void freePtpRecvSession(qzdQrdpSessionRec *general)
{
    auto *s = reinterpret_cast<qzdQrdpPtpRecvRec *>(general);
    if (s->reorder != nullptr) {
        removeAllMessages(s->reorder);
        destroyMessageQueue(s->reorder);
    }
}

// The receiving session of a data or ack-me packet, entered; made when missing and replaced
// when the peer restarted. NULL when the packet is to be dropped. No lock held.
qzdQrdpPtpRecvRec *enterRecvSession(const qzdIncomingPacketRec *p, const qzdQrdpHeaderRec &h)
{
    zinq::MutexLock lock(gQzdQrdp.settings.daemonMutex);
    if (gQzdQrdp.env->shuttingDown()) return nullptr;
    qzdQrdpEntryRec *entry = nullptr;
    if (_qzdQrdp_Lookup(p->servicePort, 0, QRDP_PTP_RECEIVE, &entry) != ZINQ_OK) return nullptr;
    zinq_ipaddr32 local = localAddressOf(p, h);
    zinq_ipport16 keyPort = keyPortOf(h.instance, p->sourcePort);
    zinq_u64 key = _qzdQrdp_Key(keyPort, h.sourceId);
    _zinqU64Hash inner = localSessions(entry, local, true);
    if (inner == nullptr) return nullptr;
    void *value = nullptr;
    if (_zinqU64Hash_Get(inner, key, &value) == ZINQ_OK) {
        auto *old = static_cast<qzdQrdpPtpRecvRec *>(value);
        if (old->peerInstance == h.instance)
            return _qzdQrdp_CallbackEnter(&old->general) ? old : nullptr;
        // Only the peer itself can say it restarted.
        if (gQzdQrdp.settings.reusePort == 0 && p->source != h.sourceId) return nullptr;
        _zinqU64Hash_Remove(inner, key);
        _qzdQrdp_DestroyUnicastListen(old);
    }
    auto *s = static_cast<qzdQrdpPtpRecvRec *>(calloc(1, sizeof(qzdQrdpPtpRecvRec)));
    if (s == nullptr) return nullptr;
    if (!createGeneralInfo(&s->general, entry->network, entry->port, local, h.sourceId,
                           instanceWord(entry->instanceId), freePtpRecvSession, ZINQ_FALSE)) {
        free(s);
        return nullptr;
    }
    s->general.reliability = serviceReliability(entry->network);
    s->peer = h.sourceId;
    s->peerInstance = h.instance;
    s->keyPort = keyPort;
    s->peerPort = keyPort != 0 ? p->sourcePort : entry->port;
    s->general.destination.sin_port = s->peerPort;
    s->nakLimit = QRDP_PTP_NAK_LIMIT;
    s->reorder = initMessageQueue(4, h.sourceId);
    if (s->reorder == nullptr || _zinqU64Hash_Set(inner, key, s) != ZINQ_OK) {
        _qzdQrdp_Release(&s->general);
        return nullptr;
    }
    return _qzdQrdp_CallbackEnter(&s->general) ? s : nullptr;
}

void commit(qzdQrdpPtpRecvRec *s)
{
    _qzdQrdp_Commit(&s->general, s->peer, s->general.sourceId, ZINQ_FALSE, &s->lastCommitted,
                    s->reorder, s->peerPort);
}

enum NakResult { kNotNaked, kNaked, kGivenUp };

// Naks a placeholder once more, or gives it up when it was naked often enough.
NakResult nak(qzdQrdpPtpRecvRec *s, qzdQrdpMessageRec *m)
{
    if (m->nakCount > s->nakLimit) {
        m->flags |= QRDP_MSG_LOST;
        _qzdQrdp_ReportError(&s->general, QRDP_ERR_PTP_IN_LOST, s->peer, s->peerPort, 1);
        return kGivenUp;
    }
    sendControl(&s->general, s->peer, QRDP_PTP_NAK, m->sequence);
    m->nakCount++;
    return kNaked;
}

void startNakTimer(qzdQrdpPtpRecvRec *s)
{
    if (_qzdQrdp_TimerStart(&s->general, QRDP_TIMER_NAK, QRDP_PTP_NAK_INTERVAL, &s->nakTimer) !=
            ZINQ_OK &&
        !gQzdQrdp.env->shuttingDown())
        _zinq_derror("failed to set inpt_nak_timer: %s.", "timer failure");
}

// Placeholders for from..to (behind the queue's tail), each naked; the last one, when naked,
// is to be acked on delivery. More than 25 numbers are refused. Session mutex held.
void makeAndNak(qzdQrdpPtpRecvRec *s, zinq_u32 from, zinq_u32 to, zinq_ipaddr32 source)
{
    if (to < from) return;
    if (zinq_u64{to} >= zinq_u64{from} + QRDP_PTP_WINDOW) {
        _zinq_derror("malformed ack request from %s (%d, %d).", AddressText(source).text,
                     static_cast<int>(from), static_cast<int>(to));
        return;
    }
    bool naked = false, givenUp = false;
    for (zinq_u32 n = from; n <= to; n++) {
        qzdQrdpMessageRec *m = save_message(s->reorder, nullptr, n);
        if (m == nullptr) break;
        if (m->buffer == nullptr && (m->flags & QRDP_MSG_LOST) == 0) {
            NakResult r = nak(s, m);
            naked = naked || r == kNaked;
            givenUp = givenUp || r == kGivenUp;
            if (n == to && r == kNaked) m->flags |= QRDP_MSG_ACK;
        }
        if (n == 0xFFFFFFFFu) break;
    }
    if (naked) startNakTimer(s);
    if (givenUp) commit(s);
}

bool hasOpenPlaceholder(const qzdQrdpQueueRec *q)
{
    for (zinq_u32 i = 0; i < q->count; i++) {
        const qzdQrdpMessageRec *m = q->slots[(q->head + i) & q->mask];
        if (m->buffer == nullptr && (m->flags & QRDP_MSG_LOST) == 0) return true;
    }
    return false;
}

void nakTick(qzdQrdpPtpRecvRec *s)
{
    qzdQrdpQueueRec *q = s->reorder;
    zinq_u32 naked = 0;
    bool givenUp = false;
    for (zinq_u32 i = 0; i < q->count && naked <= QRDP_PTP_WINDOW; i++) {
        qzdQrdpMessageRec *m = q->slots[(q->head + i) & q->mask];
        if (m->buffer != nullptr || (m->flags & QRDP_MSG_LOST) != 0) continue;
        NakResult r = nak(s, m);
        if (r == kNaked) naked++;
        givenUp = givenUp || r == kGivenUp;
    }
    if (naked == 0) clear_timer(&s->general, &s->general, QRDP_TIMER_NAK, &s->nakTimer);
    if (givenUp) commit(s);
}

} // namespace

void sendPtAckToHost(qzdQrdpSessionRec *g, zinq_u32 number) noexcept
{
    sendControl(g, g->destination.sin_addr.s_addr, QRDP_PTP_ACK, number);
}

extern "C" zinq_status _qzdNetwork_UnicastSend(qzdNetworkRec *network,
                                               struct __zinqDpa *messages) noexcept
{
    if (messages == nullptr || messages->nU == 0) return ZINQ_OK;
    const qzdQrdpSettingsRec &settings = gQzdQrdp.settings;
    zinq::MutexLock lock(settings.daemonMutex);
    qzdQrdpEntryRec *entry = nullptr;
    qzdQrdpBatchRec batch = {};
    zinq_ipaddr32 peer = 0;
    zinq_ipport16 peerPort = 0;
    zinq_status status = ZINQ_OK;
    // Sends the pending batch; false when the entry went away meanwhile.
    auto flush = [&]() {
        if (batch.buffer == nullptr) return true;
        qzdQrdpBatchRec taken = _qzdQrdp_BatchTake(&batch);
        status = performUnicastSend(entry, network, taken, peer, peerPort);
        _zinqBuffer_Release(taken.buffer);
        qzdQrdpEntryRec *again = nullptr;
        return status == ZINQ_OK && !gQzdQrdp.env->shuttingDown() &&
               _qzdQrdp_Lookup(network->port, 0, QRDP_PTP_SEND, &again) == ZINQ_OK &&
               again == entry;
    };
    for (zinq_u32 i = 0; i < messages->nU; i++) {
        auto *m = static_cast<_zinqMsgRec *>(messages->a[i]);
        if (settings.packetDebug) {
            const char *text = "";
            if (zinqMsg_ConvertToString(m, &text) != ZINQ_OK) text = "";
            _zinq_derror("(%s) from= %x:%hu, to= %x:%hu -> %s", "pt", ntohl(network->interface),
                         ntohs(m->srcPort), ntohl(m->destination), ntohs(m->dstPort), zinq::LogText(text).c_str());
        }
        if (m->localOnly || m->wire == nullptr || m->destination == 0) continue;
        // Our own clients were served locally.
        if (m->destination == network->interface &&
            (settings.reusePort == 0 || m->dstPort == settings.reusePort ||
             m->dstPort == network->port))
            continue;
        if (entry == nullptr) {
            status = _qzdQrdp_Create(network, network->port, 0, network->interface,
                                     QRDP_PTP_SEND, &entry);
            if (status != ZINQ_OK) return status;
        }
        zinq_u32 size = _qzdQrdp_WireSize(m);
        if (batch.buffer != nullptr &&
            (m->destination != peer || m->dstPort != peerPort ||
             batch.length + size > QRDP_MAX_PAYLOAD) &&
            !flush())
            return status == ZINQ_OK ? ZINQ_NOT_INITIALIZED : status;
        if (batch.buffer == nullptr) {
            peer = m->destination;
            peerPort = m->dstPort;
        }
        if (_qzdQrdp_BatchAppend(&batch, m, size) != ZINQ_OK) return ZINQ_NO_MEMORY;
    }
    if (!flush()) return status == ZINQ_OK ? ZINQ_NOT_INITIALIZED : status;
    return ZINQ_OK;
}

extern "C" zinq_status _qzd_AddUnicastListen(qzdNetworkRec *network, zinq_ipport16 port,
                                             zinq_ipaddr32 interface) noexcept
{
    zinq::MutexLock lock(gQzdQrdp.settings.daemonMutex);
    if (gQzdQrdp.env->shuttingDown()) return ZINQ_DAEMON_NOT_FOUND;
    qzdQrdpEntryRec *entry = nullptr;
    return _qzdQrdp_Create(network, port, 0, interface, QRDP_PTP_RECEIVE, &entry);
}

void handle_in_ptack_pkt(const qzdIncomingPacketRec *p) noexcept
{
    qzdQrdpHeaderRec h;
    _qzdQrdp_DecodeHeader(p->buffer->data, QRDP_CONTROL_SIZE, &h);
    qzdQrdpPtpSendRec *s = enterSendSession(p, h);
    if (s == nullptr) return;
    qzdQrdpQueueRec *q = s->queue;
    qzdQrdpMessageRec *head = firstMessage(q);
    zinq_u64 oldest = head != nullptr ? head->sequence : zinq_u64{s->lastAssigned} + 1;
    zinq_u32 acked = h.sequence;
    // Acks count only as answers to an ack-me, and only for numbers in flight.
    if (s->ackmeOutstanding == 0 || (acked != QRDP_PTP_START && acked < oldest) ||
        zinq_u64{acked} >= oldest + s->inFlight) {
        _qzdQrdp_CallbackExit(&s->general);
        return;
    }
    s->ackmeOutstanding = 0;
    s->firstHold = ZINQ_FALSE;
    s->ackmeTicks = 0;
    clear_timer(&s->general, &s->general, QRDP_TIMER_ACKME, &s->ackmeTimer);
    while ((head = firstMessage(q)) != nullptr && head->sequence <= acked) {
        removeMessageAtIndex(q, q->head);
        s->packetsAcked++;
    }
    shrinkMessageQueue(q);
    s->inFlight = 0;
    zinq_u32 sent = 0;
    for (zinq_u32 i = 0; i < q->count && sent < s->window; i++, sent++)
        transmit(s, q->slots[(q->head + i) & q->mask]);
    if (sent > 0) startAckmeTimer(s);
    _qzdQrdp_CallbackExit(&s->general);
}

void handle_in_ptnak_pkt(const qzdIncomingPacketRec *p) noexcept
{
    qzdQrdpHeaderRec h;
    _qzdQrdp_DecodeHeader(p->buffer->data, QRDP_CONTROL_SIZE, &h);
    qzdQrdpPtpSendRec *s = enterSendSession(p, h);
    if (s == nullptr) return;
    // A number never sent (held back) or no longer held is not answered.
    qzdQrdpMessageRec *m = findMessage(s->queue, h.sequence);
    if (m != nullptr && m->buffer != nullptr && (m->flags & QRDP_MSG_HELD_BACK) == 0) {
        xmit_message(&s->general, m);
        _qzdQrdp_ReportError(&s->general, QRDP_ERR_RETRANSMITTED, s->peer, s->general.port, 1);
        // A peer that naks is not silent: the poll starts over from the repair, so the give-up
        // counts 60 s of silence, not 60 s of a slow repair.
        if (s->ackmeTimer != 0) startAckmeTimer(s);
    }
    _qzdQrdp_CallbackExit(&s->general);
}

void handle_in_pt_msg(const qzdIncomingPacketRec *p) noexcept
{
    qzdQrdpHeaderRec h;
    _qzdQrdp_DecodeHeader(p->buffer->data, QRDP_HEADER_SIZE, &h);
    qzdQrdpPtpRecvRec *s = enterRecvSession(p, h);
    if (s == nullptr) return;
    qzdQrdpQueueRec *q = s->reorder;
    zinq_u32 n = h.sequence;
    if (s->lastCommitted == 0) s->lastCommitted = n - 1;
    if (n != s->lastCommitted + 1) {
        qzdQrdpMessageRec *tail = lastMessage(q);
        zinq_u32 last = tail != nullptr ? tail->sequence : s->lastCommitted;
        if (zinq_u64{n} > zinq_u64{last} + QRDP_PTP_WINDOW) {
            _zinq_derror("malformed unicast packet from %s (%d, %d).", AddressText(p->source).text,
                         static_cast<int>(last), static_cast<int>(n));
            _qzdQrdp_CallbackExit(&s->general);
            return;
        }
        if (zinq_u64{last} + 1 < n) {
            bool naked = false, givenUp = false;
            for (zinq_u32 k = last + 1; k < n; k++) {
                qzdQrdpMessageRec *m = save_message(q, nullptr, k);
                if (m == nullptr) break;
                NakResult r = nak(s, m);
                naked = naked || r == kNaked;
                givenUp = givenUp || r == kGivenUp;
            }
            _qzdQrdp_ReportError(&s->general, QRDP_ERR_GAP, s->peer, s->peerPort, n - 1 - last);
            if (naked) startNakTimer(s);
        }
    }
    if (n > s->lastCommitted) {
        qzdQrdpMessageRec *m =
            make_data_packet(p->buffer->data, p->buffer, QRDP_HEADER_SIZE, h.fragmentLength);
        if (m != nullptr) save_message(q, m, n);
        commit(s);
    }
    _qzdQrdp_CallbackExit(&s->general);
}

void handle_in_ptackme_pkt(const qzdIncomingPacketRec *p) noexcept
{
    qzdQrdpHeaderRec h;
    _qzdQrdp_DecodeHeader(p->buffer->data, QRDP_CONTROL_SIZE, &h);
    qzdQrdpPtpRecvRec *s = enterRecvSession(p, h);
    if (s == nullptr) return;
    qzdQrdpQueueRec *q = s->reorder;
    zinq_u32 announced = h.sequence;
    if (s->lastCommitted == 0)
        s->lastCommitted = announced > QRDP_PTP_START + QRDP_PTP_WINDOW
                               ? announced - QRDP_PTP_WINDOW
                               : QRDP_PTP_START;
    if (announced == QRDP_PTP_START) {
        // The sender starts a new stream.
        clear_timer(&s->general, &s->general, QRDP_TIMER_NAK, &s->nakTimer);
        removeAllMessages(q);
        s->lastCommitted = QRDP_PTP_START;
    }
    qzdQrdpMessageRec *tail = lastMessage(q);
    // While a number is still missing the sender is acked only once everything up to the
    // announced one is in; acking the newest number held would let it drop the missing one.
    if (hasOpenPlaceholder(q)) {
        if (tail->sequence < announced) {
            makeAndNak(s, tail->sequence + 1, announced, p->source);
        } else if (qzdQrdpMessageRec *m = findMessage(q, announced); m != nullptr) {
            m->flags |= QRDP_MSG_ACK;
        }
    } else {
        zinq_u32 held = tail != nullptr ? tail->sequence : s->lastCommitted;
        if (announced == held || announced == QRDP_PTP_START) {
            sendPtAckToHost(&s->general, announced);
        } else if (announced > held) {
            if (tail == nullptr && announced - held > QRDP_PTP_WINDOW) {
                // Only the last 25 can still be in flight: the numbers before them are gone,
                // and counted so.
                zinq_u32 skipped = announced - QRDP_PTP_WINDOW - held;
                _qzdQrdp_ReportError(&s->general, QRDP_ERR_PTP_IN_LOST, s->peer, s->peerPort,
                                     skipped);
                held = s->lastCommitted = announced - QRDP_PTP_WINDOW;
            }
            makeAndNak(s, held + 1, announced, p->source);
        }
    }
    _qzdQrdp_CallbackExit(&s->general);
}

void _qzdQrdp_PtpTimer(qzdQrdpSessionRec *g, zinq_u32 kind, zinq_u32 id) noexcept
{
    if (!_qzdQrdp_CallbackEnter(g)) return;
    if (kind == QRDP_TIMER_NAK) {
        auto *s = reinterpret_cast<qzdQrdpPtpRecvRec *>(g);
        if (id == s->nakTimer) nakTick(s);
        _qzdQrdp_CallbackExit(g);
        return;
    }
    auto *s = reinterpret_cast<qzdQrdpPtpSendRec *>(g);
    bool giveUp = false;
    if (id == s->ackmeTimer) ackmeTick(s, &giveUp);
    if (giveUp) g->refcount++; // held past the exit, which hands the loss report over
    _qzdQrdp_CallbackExit(g);
    if (!giveUp) return;
    {
        zinq::MutexLock lock(gQzdQrdp.settings.daemonMutex);
        if (unregister(QRDP_PTP_SEND, s)) _qzdQrdp_DestroyUnicastSend(s);
    }
    _qzdQrdp_Release(g);
}

void _qzdQrdp_DestroyUnicastSend(qzdQrdpPtpSendRec *s) noexcept
{
    zinq_u32 lost;
    {
        zinq::MutexLock lock(s->general.mutex);
        s->general.alive = ZINQ_FALSE;
        clear_timer(&s->general, &s->general, QRDP_TIMER_ACKME, &s->ackmeTimer);
        lost = s->packetsSent - s->packetsAcked;
        s->packetsAcked = s->packetsSent;
    }
    // Packets that were never acknowledged are lost, and said so.
    if (lost > 0)
        gQzdQrdp.env->reportError(s->general.network, QRDP_ERR_PTP_NOT_ACKED, s->peer,
                                  s->peerPort, lost);
    _qzdQrdp_Release(&s->general);
}

void _qzdQrdp_DestroyUnicastListen(qzdQrdpPtpRecvRec *s) noexcept
{
    {
        zinq::MutexLock lock(s->general.mutex);
        s->general.alive = ZINQ_FALSE;
        clear_timer(&s->general, &s->general, QRDP_TIMER_NAK, &s->nakTimer);
    }
    _qzdQrdp_Release(&s->general);
}

namespace {

void destroySession(zinq_u32 type, void *session)
{
    if (type == QRDP_PTP_SEND) _qzdQrdp_DestroyUnicastSend(static_cast<qzdQrdpPtpSendRec *>(session));
    else _qzdQrdp_DestroyUnicastListen(static_cast<qzdQrdpPtpRecvRec *>(session));
}

} // namespace

void _qzdQrdp_DestroyPeers(qzdQrdpEntryRec *entry) noexcept
{
    __zinqU64HashIterator outer;
    _zinqU64Hash_IteratorInit(entry->peers, &outer);
    zinq_u64 local;
    void *value;
    while (_zinqU64Hash_Next(&outer, &local, &value)) {
        auto inner = static_cast<_zinqU64Hash>(value);
        _zinqU64Hash_RemoveCurrent(&outer);
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(inner, &it);
        zinq_u64 key;
        void *session;
        while (_zinqU64Hash_Next(&it, &key, &session)) {
            _zinqU64Hash_RemoveCurrent(&it);
            destroySession(entry->type, session);
        }
        _zinqU64Hash_Destroy(inner);
    }
}

void _qzdQrdp_TearDownPeer(zinq_ipport16 port, zinq_ipaddr32 peer, zinq_ipport16 keyPort) noexcept
{
    zinq::MutexLock lock(gQzdQrdp.settings.daemonMutex);
    for (zinq_u32 type : {QRDP_PTP_RECEIVE, QRDP_PTP_SEND}) {
        qzdQrdpEntryRec *entry = nullptr;
        if (_qzdQrdp_Lookup(port, 0, type, &entry) != ZINQ_OK) continue;
        __zinqU64HashIterator outer;
        _zinqU64Hash_IteratorInit(entry->peers, &outer);
        zinq_u64 local;
        void *value;
        while (_zinqU64Hash_Next(&outer, &local, &value)) {
            auto inner = static_cast<_zinqU64Hash>(value);
            void *session = nullptr;
            zinq_u64 key = _qzdQrdp_Key(keyPort, peer);
            if (_zinqU64Hash_Get(inner, key, &session) != ZINQ_OK) continue;
            _zinqU64Hash_Remove(inner, key);
            destroySession(type, session);
        }
    }
}

extern "C" void _qzd_UnicastSendMemory(zinq_u64 *bytes) noexcept
{
    *bytes = 0;
    zinq::MutexLock lock(gQzdQrdp.settings.daemonMutex);
    _zinqU64Hash table = gQzdQrdp.tables[QRDP_PTP_SEND];
    if (table == nullptr) return;
    __zinqU64HashIterator entries;
    _zinqU64Hash_IteratorInit(table, &entries);
    zinq_u64 key;
    void *value;
    while (_zinqU64Hash_Next(&entries, &key, &value)) {
        auto *entry = static_cast<qzdQrdpEntryRec *>(value);
        __zinqU64HashIterator outer;
        _zinqU64Hash_IteratorInit(entry->peers, &outer);
        void *inner;
        while (_zinqU64Hash_Next(&outer, &key, &inner)) {
            __zinqU64HashIterator it;
            _zinqU64Hash_IteratorInit(static_cast<_zinqU64Hash>(inner), &it);
            void *session;
            while (_zinqU64Hash_Next(&it, &key, &session)) {
                auto *s = static_cast<qzdQrdpPtpSendRec *>(session);
                if (!_qzdQrdp_CallbackEnter(&s->general)) continue;
                *bytes += s->queue->bytes;
                _qzdQrdp_CallbackExit(&s->general);
            }
        }
    }
}
