// Connections of the reliable unicast engine.
#include "libqz/ru/ruconn.h"

#include <arpa/inet.h>

#include <cstdint>
#include <initializer_list>
#include <new>

#include <cstdlib>
#include <cstring>

#include "libqz/ru/rumsg.h"

namespace {

constexpr zinq_f64 kRtoStart = 0.5;        // seconds
constexpr zinq_f64 kRtoLimit = 60.0;       // give up once twice the interval reaches it
constexpr zinq_f64 kRtoLimitClosing = 5.0; // the same during a graceful engine close
constexpr zinq_u64 kSsthreshStart = 0xFFFFFFFFull;
constexpr zinq_u32 kTableSlots = 10;
constexpr zinq_u64 kWindow = ZINQTCP_WINDOW;

// Intervals in seconds of the four timers, by _zinqTcp_timer.
constexpr zinq_f64 kTimerInterval[ZINQTCP_TIMERS] = {
    0.2,   // send wait
    0.5,   // retransmission (the starting `rto`)
    300.0, // idle
    0.5,   // TIME_WAIT
};

bool isOneOf(_zinqTcp_state state, std::initializer_list<_zinqTcp_state> states)
{
    for (_zinqTcp_state s : states)
        if (s == state) return true;
    return false;
}

zinq_u64 minU64(zinq_u64 a, zinq_u64 b)
{
    return a < b ? a : b;
}

zinq_u64 maxU64(zinq_u64 a, zinq_u64 b)
{
    return a > b ? a : b;
}

// The receive window a header advertises, in packets. A shift beyond what a 64-bit count can
// hold is taken as the largest meaningful one.
zinq_u64 windowOf(const _zinqTcp_header &h)
{
    zinq_u8 shift = h.wnd_shift > 47 ? 47 : h.wnd_shift;
    return zinq_u64{h.wnd_size} << shift;
}

struct sockaddr_in ipv4(zinq_ipaddr32 address, zinq_ipport16 port)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    return sa;
}

bool sameAddress(const struct sockaddr_in &a, const struct sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void lockConn(_zinqTcp_connection c)
{
    _zinqMutex_Lock(&c->lock);
}

void unlockConn(_zinqTcp_connection c)
{
    _zinqMutex_Unlock(&c->lock);
}

const _zinqTcp_envRec *envOf(_zinqTcp_connection c)
{
    return c->transport->env;
}

bool engineOpen(_zinqTcp_connection c)
{
    return c->transport->isOpen.load(std::memory_order_acquire);
}

bool engineClosing(_zinqTcp_connection c)
{
    return c->transport->close_pending.load(std::memory_order_acquire);
}

// The flag bits every packet of the connection carries besides its kind.
zinq_u8 closingBit(_zinqTcp_connection c)
{
    return engineClosing(c) ? ZINQTCP_FLAG_CLOSING : 0;
}

void recomputeSendEnd(_zinqTcp_connection c)
{
    _zinqTcp_wnd &w = c->send_wnd;
    w.end = maxU64(w.next, minU64(w.next + c->cwnd, w.start + c->adv_wnd));
}

// ---- Timers -------------------------------------------------------------------------------

zinq_status makeTimer(_zinqTcp_connection c, _zinqTcp_timer kind, zinq_f64 interval)
{
    zinq_u32 id = 0;
    zinq_status s = envOf(c)->createTimer(c, kind, interval, &id);
    if (s != ZINQ_OK) return s;
    c->timers[kind] = id;
    return ZINQ_OK;
}

void resetTimer(_zinqTcp_connection c, _zinqTcp_timer kind, zinq_f64 interval)
{
    if (c->timers[kind] != 0) envOf(c)->resetTimer(c, c->timers[kind], interval);
}

// Destroys a timer. With `wait` the call returns once its completion has run (the lock is
// dropped meanwhile); an expiry destroying its own timer must not wait, since the completion
// follows the expiry.
void dropTimer(_zinqTcp_connection c, _zinqTcp_timer kind, bool wait)
{
    zinq_u32 id = c->timers[kind];
    if (id == 0) return;
    c->timers[kind] = 0;
    c->timerDestroys[kind] += 1;
    _zinqTcp_RetainConn(c); // dropped by the completion
    if (envOf(c)->destroyTimer(c, kind, id) != ZINQ_OK) _zinqTcp_TimerDestroyed(c, kind);
    while (wait && c->timerDestroys[kind] > 0)
        _zinqCondition_Wait(&c->timerCompleted[kind], &c->lock);
}

// ---- Sending ------------------------------------------------------------------------------

void fillHeader(_zinqTcp_connection c, _zinqTcp_header &h, zinq_u64 number, zinq_u64 ack,
                zinq_u8 flag)
{
    h.src_inst = c->my_inst;
    h.dst_inst = c->peer_inst;
    h.src_seq = number;
    h.ack_seq = ack;
    h.flag = flag;
    h.wnd_size = ZINQTCP_WINDOW;
    h.wnd_shift = 0;
    h.pad = 0;
    h.csum = _zinqTcp_ComputeChecksum(&h);
}

void sendPacketBytes(_zinqTcp_connection c, const _zinqTcp_packet *p, const char *what)
{
    zinq_u8 bytes[ZINQTCP_DATAGRAM_SIZE];
    size_t n = _zinqTcp_PacketToBytes(p, bytes);
    _zinqTcp_SendBytes(c->transport, bytes, n, &c->dst_r_addr, what);
}

// A SYN numbered `number`, kept until acknowledged. The peer instance is 0 in a first SYN.
bool sendSynNumbered(_zinqTcp_connection c, zinq_u64 number)
{
    _zinqTcp_packet *p = _zinqTcp_NewPacket();
    if (p == nullptr) return false;
    fillHeader(c, p->header, number, 0, ZINQTCP_FLAG_SYN);
    p->header.dst_inst = 0;
    p->header.csum = _zinqTcp_ComputeChecksum(&p->header);
    if (!_zinqTcp_PacketSend(c, p, ZINQ_TRUE)) {
        _zinqTcp_FreePacket(p);
        return false;
    }
    return true;
}

// Answers a connection request: the addresses and peer instance from the SYN, the receive
// window after its number, and a SYN-ACK numbered `number`. State SYN_RCVD.
void answerSyn(_zinqTcp_connection c, const _zinqTcp_packet *syn, const struct sockaddr_in *from,
               zinq_u64 number)
{
    c->dst_s_addr = *from;
    c->dst_r_addr = *from;
    c->peer_inst = syn->header.src_inst;
    c->recv_wnd.start = syn->header.src_seq + 1;
    c->recv_wnd.end = syn->header.src_seq + 1 + kWindow;
    _zinqTcp_packet *p = _zinqTcp_NewPacket();
    if (p != nullptr) {
        fillHeader(c, p->header, number, syn->header.src_seq + 1, ZINQTCP_FLAG_SYN);
        _zinqTcp_WndSizeShift(c->recv_wnd.end - c->recv_wnd.start, &p->header.wnd_size,
                              &p->header.wnd_shift);
        p->header.csum = _zinqTcp_ComputeChecksum(&p->header);
        if (!_zinqTcp_PacketSend(c, p, ZINQ_TRUE)) _zinqTcp_FreePacket(p);
    }
    c->send_wnd.next = number + 1;
    c->state = ZINQTCP_SYN_RCVD;
}

// Whether the engine may take one more connection opened by a peer it has none with: fewer than
// ZINQTCP_MAX_PEER_CONNECTIONS such connections, fewer than ZINQTCP_MAX_HALF_OPEN of them in
// their handshake. Engine lock held; takes each connection's lock in turn.
bool roomForAnotherPeer(_zinqTcp engine)
{
    zinq_u32 opened = 0, halfOpen = 0;
    __zinqHashIterator it;
    _zinqHash_IteratorInit(engine->conn_hash, &it);
    const void *key = nullptr;
    void *item = nullptr;
    while (_zinqHash_Next(&it, &key, &item)) {
        auto *c = static_cast<_zinqTcp_connection>(item);
        lockConn(c);
        if (!c->active && !c->destroyed) {
            ++opened;
            if (isOneOf(c->state, {ZINQTCP_LISTEN, ZINQTCP_SYN_RCVD})) ++halfOpen;
        }
        unlockConn(c);
    }
    return opened < ZINQTCP_MAX_PEER_CONNECTIONS && halfOpen < ZINQTCP_MAX_HALF_OPEN;
}

// ---- Queues and tables --------------------------------------------------------------------

void freeQueue(_zinqDpq &q)
{
    if (q == nullptr) return;
    while (q->nU > 0) _zinqTcp_FreePacket(static_cast<_zinqTcp_packet *>(_zinqDpq_Pop(q)));
    _zinqDpq_Destroy(q);
    q = nullptr;
}

void emptyUnacked(_zinqTcp_connection c)
{
    if (c->unack_cache == nullptr) return;
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(c->unack_cache, &it);
    zinq_u64 key;
    void *value;
    while (_zinqU64Hash_Next(&it, &key, &value)) {
        _zinqTcp_FreePacket(static_cast<_zinqTcp_packet *>(value));
        _zinqU64Hash_RemoveCurrent(&it);
    }
}

// The send side of a new incarnation: nothing queued or unacknowledged, numbering from 1.
void freshSendSide(_zinqTcp_connection c)
{
    freeQueue(c->send_q);
    freeQueue(c->send_wait_q);
    emptyUnacked(c);
    c->send_wnd.start = 2;
    c->send_wnd.next = 1;
    c->send_wnd.end = minU64(c->send_wnd.next + c->cwnd, c->send_wnd.start + c->adv_wnd);
}

// The receive side of a new incarnation: what the old one left half received is dropped, so
// that its numbers cannot be taken for the new one's.
void freshReceiveSide(_zinqTcp_connection c)
{
    _zinqTcp_ClearReceived(c);
    c->fin_recv = 0;
}

bool isKind(const _zinqTcp_packet *p, zinq_u8 flag)
{
    return (p->header.flag & flag) != 0;
}

// A fragment other than the last of its message.
bool isLeadingFragment(const _zinqTcp_packet *p)
{
    return p->header.opt_len == ZINQTCP_FRAGOPT_SIZE &&
           zinq_u64{p->opt.offset} + p->data_len < p->opt.tlen;
}

// Data bytes queued, waiting or sent and not acknowledged: what a connection that gives up
// loses.
zinq_u32 outstandingBytes(_zinqTcp_connection c)
{
    zinq_u64 packets = 0;
    if (c->send_q != nullptr) packets += c->send_q->nU;
    if (c->send_wait_q != nullptr) packets += c->send_wait_q->nU;
    if (c->unack_cache != nullptr) {
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(c->unack_cache, &it);
        zinq_u64 key;
        void *value;
        while (_zinqU64Hash_Next(&it, &key, &value))
            if (static_cast<_zinqTcp_packet *>(value)->data_len > 0) ++packets;
    }
    zinq_u64 bytes = packets * ZINQTCP_PAYLOAD_SIZE;
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<zinq_u32>(bytes);
}

// ---- Running callbacks and closes without the lock -----------------------------------------

// Reports loss with the lock dropped; false when the connection was destroyed meanwhile.
bool reportLoss(_zinqTcp_connection c, zinq_u8 direction, zinq_u32 bytes)
{
    const struct sockaddr_in peer =
        direction == ZINQTCP_LOST_OUTBOUND ? c->dst_r_addr : c->dst_s_addr;
    _zinqTcp_RetainConn(c);
    unlockConn(c);
    _zinqTcp_ReportLoss(c->transport, direction, &peer, bytes);
    lockConn(c);
    bool alive = !c->destroyed;
    _zinqTcp_ReleaseConn(c);
    return alive;
}

// Closes the connection from code that holds its lock once (and a reference); the lock is held
// again on return.
void closeLocked(_zinqTcp_connection c)
{
    unlockConn(c);
    _zinqTcp_CloseConnection(c);
    lockConn(c);
}

// During a graceful engine close: this connection's part is over.
void letCloseGoOn(_zinqTcp_connection c)
{
    c->running = ZINQ_FALSE;
    _zinqCondition_Broadcast(&c->readyToClose);
}

void enterTimeWait(_zinqTcp_connection c)
{
    c->state = ZINQTCP_TIME_WAIT;
    if (c->timers[ZINQTCP_TIMER_TW] == 0)
        makeTimer(c, ZINQTCP_TIMER_TW, kTimerInterval[ZINQTCP_TIMER_TW]);
}

// Sends what the window lets go; in CLOSE_WAIT, or while the engine closes, a connection with
// nothing left sends its FIN.
void sendQueuedOrFinish(_zinqTcp_connection c)
{
    if (!isOneOf(c->state, {ZINQTCP_ESTABLISHED, ZINQTCP_CLOSE_WAIT})) return;
    _zinqTcp_SendDataPacket(c);
    if (_zinqTcp_HasPending(c)) return;
    if (c->state != ZINQTCP_CLOSE_WAIT && !engineClosing(c)) return;
    if (!_zinqTcp_SendFIN(c)) return;
    c->state = ZINQTCP_LAST_ACK;
    if (engineClosing(c)) letCloseGoOn(c);
}

void signalRoom(_zinqTcp_connection c)
{
    if (_zinqTcp_QueueHasRoom(c)) _zinqCondition_Broadcast(&c->bufNotFull);
}

// ---- Timer expiries (lock held once, running, not destroyed) -------------------------------

void sendWaitExpired(_zinqTcp_connection c)
{
    if (c->send_wait_q == nullptr || c->send_wait_q->nU == 0) return;
    if (c->send_q == nullptr && (c->send_q = _zinqDpq_Create(8)) == nullptr) return;
    while (c->send_wait_q->nU > 0) {
        void *p = _zinqDpq_Pop(c->send_wait_q);
        if (!_zinqDpq_Push(c->send_q, p)) {
            _zinqDpq_PushFirst(c->send_wait_q, p);
            break;
        }
    }
    if (isOneOf(c->state, {ZINQTCP_ESTABLISHED, ZINQTCP_CLOSE_WAIT})) _zinqTcp_SendDataPacket(c);
}

// A SYN of ours went unanswered: the peer may be refusing handshakes for now. When the engine
// has another way for its messages, what waits on this connection goes back to it rather than
// wait for the handshake, perhaps in vain.
void handBack(_zinqTcp_connection c)
{
    _zinqTcp e = c->transport;
    _zinqTcp_handbackCallback handback = e->handback.load(std::memory_order_acquire);
    if (handback == nullptr || !_zinqTcp_HasPending(c)) return;
    _zinqDpa messages = nullptr;
    const zinq_u32 queued = outstandingBytes(c);
    const bool taken = _zinqTcp_TakeQueued(c, &messages) != ZINQ_FALSE;
    signalRoom(c);
    if (!taken) {
        // No list to give them back in: they are gone.
        _zinqDpa_Destroy(messages);
        reportLoss(c, ZINQTCP_LOST_OUTBOUND, queued);
        return;
    }
    if (messages == nullptr || messages->nU == 0) {
        _zinqDpa_Destroy(messages);
        return;
    }
    const struct sockaddr_in peer = c->dst_r_addr;
    _zinqTcp_RetainConn(c);
    unlockConn(c);
    handback(ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port), messages,
             e->callback_closure.load(std::memory_order_acquire));
    // The callee took the messages it was given.
    _zinqDpa_Destroy(messages);
    lockConn(c);
    _zinqTcp_ReleaseConn(c);
}

void rtoExpired(_zinqTcp_connection c)
{
    zinq_f64 limit = engineClosing(c) ? kRtoLimitClosing : kRtoLimit;
    if (2 * c->rto >= limit) {
        // With a handback, a handshake that never ended gave its messages back: nothing lost.
        const zinq_u32 lost = outstandingBytes(c);
        const bool handedBack = c->transport->handback.load(std::memory_order_acquire) != nullptr &&
                                c->state == ZINQTCP_SYN_SENT;
        if ((lost != 0 || !handedBack) && !reportLoss(c, ZINQTCP_LOST_OUTBOUND, lost)) return;
        if (engineClosing(c)) {
            letCloseGoOn(c);
            return;
        }
        if (!isOneOf(c->state, {ZINQTCP_SYN_SENT, ZINQTCP_LAST_ACK, ZINQTCP_TIME_WAIT}))
            _zinqTcp_SendRST(c->transport, 0, c->peer_inst, &c->dst_r_addr);
        dropTimer(c, ZINQTCP_TIMER_RTO, false);
        closeLocked(c);
        return;
    }
    void *p = nullptr;
    if (c->unack_cache == nullptr ||
        _zinqU64Hash_Get(c->unack_cache, c->last_ack[0], &p) != ZINQ_OK)
        return;
    if (c->last_ack[2] == 0) {
        c->last_ack[2] = 1;
        return;
    }
    _zinqTcp_PacketResend(c, static_cast<_zinqTcp_packet *>(p));
    c->last_ack[2] = 0;
    c->last_ack[1] = 0;
    c->rto *= 2;
    resetTimer(c, ZINQTCP_TIMER_RTO, c->rto);
    if (c->state == ZINQTCP_SYN_SENT) handBack(c);
}

// Distance, on the clock the instance numbers are made from, until an instance would come
// round again; a connection close to that point is kept alive rather than finished.
zinq_u32 rolloverDistance(_zinqTcp_connection c)
{
    _zinqTimeValueRec now;
    envOf(c)->now(c->transport, &now);
    zinq_u64 ns = static_cast<zinq_u64>(now.sec) * 1000000000ull + now.nsec;
    zinq_u32 t = static_cast<zinq_u32>(ns & 0xFFFFFFFFull) / 1000u;
    auto expand = [](zinq_u32 inst) -> zinq_u32 {
        return (inst & 0xFFFFFu) + (inst >> 20) * 1000000u;
    };
    zinq_u32 mPeer = t - expand(c->peer_inst);
    zinq_u32 mOwn = t - expand(c->my_inst);
    zinq_u32 m = mPeer > mOwn ? mPeer : mOwn;
    return m < 0xFFF00000u ? 0u - m - 0x100000u : 0u - m - 0x200000u;
}

void idleExpired(_zinqTcp_connection c)
{
    if (!c->idle) {
        c->idle = ZINQ_TRUE;
        return;
    }
    if (engineClosing(c)) {
        letCloseGoOn(c);
        return;
    }
    zinq_u32 d = rolloverDistance(c);
    if (d <= 1000) {
        zinq_f64 interval = 2.0 * d;
        resetTimer(c, ZINQTCP_TIMER_IDLE, interval < 1000.0 ? 1000.0 : interval);
        return;
    }
    if (!_zinqTcp_HasPending(c) &&
        !isOneOf(c->state, {ZINQTCP_FIN_WAIT_1, ZINQTCP_FIN_WAIT_2, ZINQTCP_CLOSING,
                            ZINQTCP_LAST_ACK, ZINQTCP_TIME_WAIT}) &&
        _zinqTcp_SendFIN(c))
        c->state = ZINQTCP_FIN_WAIT_1;
    c->idle = ZINQ_TRUE;
}

void timeWaitExpired(_zinqTcp_connection c)
{
    if (c->state != ZINQTCP_TIME_WAIT) return;
    dropTimer(c, ZINQTCP_TIMER_TW, false);
    if (engineClosing(c)) {
        letCloseGoOn(c);
        return;
    }
    closeLocked(c);
}

// What each timer does when it expires, by _zinqTcp_timer.
constexpr void (*kTimerExpiry[ZINQTCP_TIMERS])(_zinqTcp_connection) = {
    sendWaitExpired, // ZINQTCP_TIMER_SENDWAIT
    rtoExpired,      // ZINQTCP_TIMER_RTO
    idleExpired,     // ZINQTCP_TIMER_IDLE
    timeWaitExpired, // ZINQTCP_TIMER_TW
};

// ---- Receive steps --------------------------------------------------------------------------

// Data saved and delivered; the lock is dropped around the callbacks. False when the
// connection was destroyed meanwhile.
bool deliverData(_zinqTcp_connection c, const _zinqTcp_packet *p, bool inOrder,
                 const struct sockaddr_in *from, bool *finConsumed)
{
    _zinqTcp_inData in = {nullptr, 0, ZINQ_FALSE};
    _zinqTcp_SaveInData(c, p, inOrder ? ZINQ_TRUE : ZINQ_FALSE, &in);
    *finConsumed = in.finConsumed != ZINQ_FALSE;
    if (in.messages == nullptr && in.lostBytes == 0) return true;
    const struct sockaddr_in peer = c->dst_s_addr;
    _zinqTcp_RetainConn(c);
    unlockConn(c);
    if (in.messages != nullptr) _zinqTcp_Deliver(c->transport, from, in.messages);
    if (in.lostBytes != 0)
        _zinqTcp_ReportLoss(c->transport, ZINQTCP_LOST_INBOUND, &peer, in.lostBytes);
    lockConn(c);
    bool alive = !c->destroyed;
    _zinqTcp_ReleaseConn(c);
    return alive;
}

// A reset in the receive window: start again with outstanding data, else end.
void receivedReset(_zinqTcp_connection c)
{
    if (!engineOpen(c)) {
        c->running = ZINQ_FALSE;
        if (engineClosing(c)) _zinqCondition_Broadcast(&c->readyToClose);
        return;
    }
    if (_zinqTcp_HasPending(c)) {
        _zinqTcp_RestartConnection(c, ZINQ_FALSE);
        return;
    }
    if (c->state == ZINQTCP_LISTEN) return;
    zinq_u32 records = c->recv_store != nullptr ? c->recv_store->nU : 0;
    if (c->active && records > 0 &&
        !reportLoss(c, ZINQTCP_LOST_INBOUND, records * ZINQTCP_PAYLOAD_SIZE))
        return;
    closeLocked(c);
}

} // namespace

// ---- Life of a connection ---------------------------------------------------------------------

extern "C" void _zinqTcp_RetainConn(_zinqTcp_connection conn) noexcept
{
    conn->refs.fetch_add(1, std::memory_order_relaxed);
}

extern "C" void _zinqTcp_ReleaseConn(_zinqTcp_connection conn) noexcept
{
    if (conn->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (auto &cond : conn->timerCompleted) _zinqCondition_Destroy(&cond);
    _zinqCondition_Destroy(&conn->bufNotFull);
    _zinqCondition_Destroy(&conn->readyToClose);
    _zinqMutex_Destroy(&conn->lock);
    conn->~_zinqTcp_conn();
    free(conn);
}

extern "C" _zinqTcp_connection _zinqTcp_NewConnection(_zinqTcp engine, zinq_ipaddr32 address,
                                                      zinq_ipport16 port, zinq_u64 peerWindow,
                                                      zinq_bool active) noexcept
{
    void *memory = calloc(1, sizeof(_zinqTcp_conn));
    if (memory == nullptr) return nullptr;
    auto *c = new (memory) _zinqTcp_conn;
    bool ok = _zinqMutex_CreateInBuffer(&c->lock, sizeof c->lock) == ZINQ_OK;
    size_t made = 0;
    for (; ok && made < ZINQTCP_TIMERS; ++made)
        ok = _zinqCondition_CreateInBuffer(&c->timerCompleted[made],
                                           sizeof c->timerCompleted[made]) == ZINQ_OK;
    ok = ok && _zinqCondition_CreateInBuffer(&c->bufNotFull, sizeof c->bufNotFull) == ZINQ_OK;
    ok = ok && _zinqCondition_CreateInBuffer(&c->readyToClose, sizeof c->readyToClose) == ZINQ_OK;
    ok = ok && (c->unack_cache = _zinqU64Hash_Create(kTableSlots)) != nullptr;
    if (!ok) {
        // Conditions and the mutex hold nothing that needs freeing beyond their records here.
        _zinqU64Hash_Destroy(c->unack_cache);
        c->~_zinqTcp_conn();
        free(c);
        return nullptr;
    }
    c->refs.store(1, std::memory_order_relaxed); // the engine's tables
    c->transport = engine;
    c->idle = ZINQ_TRUE;
    c->last_ack[0] = 1;
    c->ssthresh = kSsthreshStart;
    c->adv_wnd = peerWindow;
    c->cwnd = 1;
    c->rto = kRtoStart;
    c->dst_r_addr = ipv4(address, port);
    c->dst_s_addr = c->dst_r_addr;
    c->sd = engine->skt;
    c->send_wnd.start = 2;
    c->send_wnd.next = 1;
    c->send_wnd.end = minU64(c->send_wnd.next + c->cwnd, c->send_wnd.start + c->adv_wnd);
    c->active = active;
    c->my_inst = _zinqTcp_NewInstance(engine, &c->dst_r_addr);
    c->state = active ? ZINQTCP_SYN_SENT : ZINQTCP_LISTEN;

    lockConn(c);
    bool timersMade = true;
    for (_zinqTcp_timer kind : {ZINQTCP_TIMER_SENDWAIT, ZINQTCP_TIMER_RTO, ZINQTCP_TIMER_IDLE})
        if (timersMade && makeTimer(c, kind, kTimerInterval[kind]) != ZINQ_OK) timersMade = false;
    if (!timersMade)
        for (int kind = 0; kind < ZINQTCP_TIMERS; ++kind)
            dropTimer(c, static_cast<_zinqTcp_timer>(kind), true);
    c->running = timersMade ? ZINQ_TRUE : ZINQ_FALSE;

    char key[32];
    zinq_u32 keyLen = _zinqTcp_PeerKey(&c->dst_r_addr, key, sizeof key);
    ok = _zinqHash_Set(engine->conn_hash, key, keyLen, 0, ZINQ_TRUE, c) != ZINQ_FALSE;
    if (ok && active) {
        ok = _zinqHash_Set(engine->syn_wait_hash, &c->my_inst, sizeof c->my_inst, 0, ZINQ_TRUE,
                           c) != ZINQ_FALSE;
        ok = ok && _zinqTcp_SendSYN(c);
    }
    unlockConn(c);
    if (!ok) {
        _zinqTcp_CloseConnection(c);
        _zinqTcp_ReleaseConn(c);
        return nullptr;
    }
    return c;
}

extern "C" zinq_bool _zinqTcp_RestartConnection(_zinqTcp_connection c, zinq_bool initSend) noexcept
{
    c->peer_inst = 0;
    c->active = ZINQ_TRUE;
    c->idle = ZINQ_TRUE;
    freshReceiveSide(c);
    if (initSend) {
        c->last_ack[0] = 1;
        c->last_ack[1] = 0;
        c->last_ack[2] = 0;
        freshSendSide(c);
    } else {
        // Everything sent and not acknowledged goes back in front of the queue, in order, to be
        // numbered anew; SYNs and FINs of the old incarnation are not carried over.
        c->state = ZINQTCP_CLOSED;
        if (c->send_q == nullptr) c->send_q = _zinqDpq_Create(8);
        zinq_u64 lowest = c->send_wnd.next;
        for (zinq_u64 n = c->send_wnd.next - 1; n > 0 && c->send_q != nullptr; --n) {
            void *value = nullptr;
            if (_zinqU64Hash_Get(c->unack_cache, n, &value) != ZINQ_OK) break;
            auto *p = static_cast<_zinqTcp_packet *>(value);
            if (isKind(p, ZINQTCP_FLAG_SYN | ZINQTCP_FLAG_FIN)) {
                const bool syn = isKind(p, ZINQTCP_FLAG_SYN);
                _zinqU64Hash_Remove(c->unack_cache, n);
                _zinqTcp_FreePacket(p);
                if (syn) break;
                continue;
            }
            if (!_zinqDpq_PushFirst(c->send_q, p)) break;
            _zinqU64Hash_Remove(c->unack_cache, n);
            lowest = n;
        }
        emptyUnacked(c);
        if (c->send_wait_q != nullptr) {
            while (c->send_q != nullptr && c->send_wait_q->nU > 0) {
                void *p = _zinqDpq_Pop(c->send_wait_q);
                if (!_zinqDpq_Push(c->send_q, p)) {
                    _zinqDpq_PushFirst(c->send_wait_q, p);
                    break;
                }
            }
        }
        // Numbers start at 2 at the least, so that the SYN below takes 1 or more.
        if (lowest < 2) lowest = 2;
        c->send_wnd.start = lowest;
        c->send_wnd.next = lowest;
    }

    // A new instance, under the engine's lock, which comes before the connection's.
    _zinqTcp engine = c->transport;
    _zinqTcp_RetainConn(c);
    unlockConn(c);
    _zinqMutex_Lock(&engine->lock);
    lockConn(c);
    bool alive = !c->destroyed;
    if (alive) {
        _zinqHash_Set(engine->syn_wait_hash, &c->my_inst, sizeof c->my_inst, 0, ZINQ_FALSE,
                      nullptr);
        c->my_inst = _zinqTcp_NewInstance(engine, &c->dst_r_addr);
        alive = _zinqHash_Set(engine->syn_wait_hash, &c->my_inst, sizeof c->my_inst, 0, ZINQ_TRUE,
                              c) != ZINQ_FALSE;
    }
    _zinqMutex_Unlock(&engine->lock);
    _zinqTcp_ReleaseConn(c);
    if (!alive) return ZINQ_FALSE;

    c->running = ZINQ_TRUE;
    bool sent;
    if (initSend) {
        sent = _zinqTcp_SendSYN(c) != ZINQ_FALSE;
    } else {
        zinq_u64 number = c->send_wnd.start - 1;
        sent = sendSynNumbered(c, number);
        c->send_wnd.start = number;
        c->last_ack[0] = number;
        c->last_ack[1] = 0;
        c->last_ack[2] = 0;
    }
    if (!sent) return ZINQ_FALSE;
    c->state = ZINQTCP_SYN_SENT;
    c->rto = kRtoStart;
    resetTimer(c, ZINQTCP_TIMER_RTO, kRtoStart);
    resetTimer(c, ZINQTCP_TIMER_IDLE, kTimerInterval[ZINQTCP_TIMER_IDLE]);
    dropTimer(c, ZINQTCP_TIMER_TW, false);
    return ZINQ_TRUE;
}

extern "C" void _zinqTcp_CloseConnection(_zinqTcp_connection c) noexcept
{
    _zinqTcp engine = c->transport;
    _zinqMutex_Lock(&engine->lock);
    lockConn(c);
    if (c->destroyed) {
        unlockConn(c);
        _zinqMutex_Unlock(&engine->lock);
        return;
    }
    // From here on nobody else closes it, and every holder of a reference backs off.
    c->destroyed = ZINQ_TRUE;
    c->running = ZINQ_FALSE;
    char key[32];
    for (const struct sockaddr_in *a : {&c->dst_r_addr, &c->dst_s_addr}) {
        zinq_u32 keyLen = _zinqTcp_PeerKey(a, key, sizeof key);
        if (_zinqHash_Get(engine->conn_hash, key, keyLen, 0) == c)
            _zinqHash_Set(engine->conn_hash, key, keyLen, 0, ZINQ_FALSE, nullptr);
        _zinqHash_Set(engine->inst_hash, key, keyLen, 0, ZINQ_FALSE, nullptr);
    }
    if (_zinqHash_Get(engine->syn_wait_hash, &c->my_inst, sizeof c->my_inst, 0) == c)
        _zinqHash_Set(engine->syn_wait_hash, &c->my_inst, sizeof c->my_inst, 0, ZINQ_FALSE,
                      nullptr);
    unlockConn(c);
    _zinqMutex_Unlock(&engine->lock);

    lockConn(c);
    for (_zinqTcp_timer kind :
         {ZINQTCP_TIMER_TW, ZINQTCP_TIMER_IDLE, ZINQTCP_TIMER_RTO, ZINQTCP_TIMER_SENDWAIT})
        dropTimer(c, kind, true);
    _zinqCondition_Broadcast(&c->bufNotFull);
    _zinqCondition_Broadcast(&c->readyToClose);
    freeQueue(c->send_q);
    freeQueue(c->send_wait_q);
    emptyUnacked(c);
    c->unack_cache = _zinqU64Hash_Destroy(c->unack_cache);
    _zinqTcp_ClearReceived(c);
    c->state = ZINQTCP_CLOSED;
    unlockConn(c);
    _zinqTcp_ReleaseConn(c); // the tables' reference
}

// ---- Receive path ---------------------------------------------------------------------------

extern "C" void _zinqTcp_ReceivedSYN(_zinqTcp engine, const _zinqTcp_packet *syn,
                                     const struct sockaddr_in *from) noexcept
{
    const _zinqTcp_header &h = syn->header;
    char key[32];
    zinq_u32 keyLen = _zinqTcp_PeerKey(from, key, sizeof key);
    auto *c = static_cast<_zinqTcp_connection>(_zinqHash_Get(engine->conn_hash, key, keyLen, 0));
    if (c == nullptr) {
        // At the limit the SYN goes unanswered, as if lost: the peer tries again later.
        if (!roomForAnotherPeer(engine)) return;
        c = _zinqTcp_NewConnection(engine, ntohl(from->sin_addr.s_addr), ntohs(from->sin_port),
                                   windowOf(h), ZINQ_FALSE);
        if (c == nullptr) return;
        lockConn(c);
        answerSyn(c, syn, from, c->send_wnd.next);
        unlockConn(c);
        return;
    }
    _zinqTcp_RetainConn(c);
    lockConn(c);
    if (c->destroyed) {
        // Left alone: the next SYN finds no connection.
    } else if (h.src_inst == c->peer_inst && c->state == ZINQTCP_SYN_RCVD) {
        // The peer did not get our SYN-ACK and still waits in SYN_SENT, where an ACK could
        // only draw a reset; it gets the SYN-ACK again.
        void *synAck = nullptr;
        if (_zinqU64Hash_Get(c->unack_cache, c->send_wnd.next - 1, &synAck) == ZINQ_OK &&
            isKind(static_cast<_zinqTcp_packet *>(synAck), ZINQTCP_FLAG_SYN))
            _zinqTcp_PacketResend(c, static_cast<_zinqTcp_packet *>(synAck));
        else
            _zinqTcp_SendACK(c);
    } else if (h.src_inst == c->peer_inst ||
               isOneOf(c->state, {ZINQTCP_ESTABLISHED, ZINQTCP_FIN_WAIT_1, ZINQTCP_FIN_WAIT_2})) {
        _zinqTcp_SendACK(c);
    } else {
        // The peer has a new incarnation.
        c->idle = ZINQ_FALSE;
        zinq_u64 number = c->send_wnd.next;
        if (c->state == ZINQTCP_SYN_SENT) {
            // Both sides opened at once, and the peer may already count from our SYN: the
            // SYN-ACK takes the SYN's number and stands in for it, so that the peer expects
            // the same next number whichever of the two it sees.
            number = c->send_wnd.next - 1;
            void *ownSyn = nullptr;
            if (_zinqU64Hash_Get(c->unack_cache, number, &ownSyn) == ZINQ_OK) {
                _zinqU64Hash_Remove(c->unack_cache, number);
                _zinqTcp_FreePacket(static_cast<_zinqTcp_packet *>(ownSyn));
            }
        }
        if (isOneOf(c->state, {ZINQTCP_CLOSE_WAIT, ZINQTCP_LAST_ACK, ZINQTCP_TIME_WAIT})) {
            dropTimer(c, ZINQTCP_TIMER_TW, false);
            if (c->state == ZINQTCP_LAST_ACK) recomputeSendEnd(c);
            c->rto = kRtoStart;
            resetTimer(c, ZINQTCP_TIMER_RTO, kRtoStart);
            c->active = ZINQ_FALSE;
            c->last_ack[0] = c->last_ack[1] = c->last_ack[2] = 0;
            c->adv_wnd = windowOf(h);
            if (isOneOf(c->state, {ZINQTCP_LAST_ACK, ZINQTCP_TIME_WAIT})) {
                freshSendSide(c);
                number = 1;
            }
        }
        freshReceiveSide(c);
        answerSyn(c, syn, from, number);
    }
    unlockConn(c);
    _zinqTcp_ReleaseConn(c);
}

extern "C" void _zinqTcp_ReceivedSYNACK(_zinqTcp engine, const _zinqTcp_packet *synAck,
                                        const struct sockaddr_in *from) noexcept
{
    const _zinqTcp_header &h = synAck->header;
    auto *c = static_cast<_zinqTcp_connection>(
        _zinqHash_Get(engine->syn_wait_hash, &h.dst_inst, sizeof h.dst_inst, 0));
    if (c == nullptr) return;
    _zinqTcp_RetainConn(c);
    lockConn(c);
    if (c->destroyed || h.ack_seq < c->send_wnd.start) {
        // ignored
    } else if (!isOneOf(c->state, {ZINQTCP_SYN_SENT, ZINQTCP_SYN_RCVD})) {
        // A late copy: the handshake already ended when the peer's data acknowledged ours,
        // and what arrived since must not be counted again from the SYN-ACK's number.
        _zinqHash_Set(engine->syn_wait_hash, &c->my_inst, sizeof c->my_inst, 0, ZINQ_FALSE,
                      nullptr);
        if (h.src_inst == c->peer_inst) _zinqTcp_SendACK(c);
    } else if (h.ack_seq > c->send_wnd.next) {
        _zinqTcp_SendRST(engine, h.ack_seq, h.src_inst, from);
    } else {
        c->peer_inst = h.src_inst;
        char key[32];
        zinq_u32 keyLen = _zinqTcp_PeerKey(from, key, sizeof key);
        bool elsewhere = !sameAddress(*from, c->dst_r_addr);
        if (elsewhere)
            _zinqHash_Set(engine->inst_hash, key, keyLen, 0, ZINQ_TRUE,
                          reinterpret_cast<void *>(static_cast<uintptr_t>(c->my_inst)));
        c->state = ZINQTCP_ESTABLISHED;
        c->recv_wnd.start = h.src_seq + 1;
        c->recv_wnd.end = h.src_seq + 1 + kWindow;
        c->cwnd_count = 0;
        c->cwnd += 1;
        c->adv_wnd = windowOf(h);
        _zinqTcp_AdjustSWnd(c, h.ack_seq);
        c->last_ack[0] = h.ack_seq;
        c->last_ack[1] = 1;
        c->last_ack[2] = 0;
        c->rto = kRtoStart;
        resetTimer(c, ZINQTCP_TIMER_RTO, kRtoStart);
        if (_zinqTcp_SendDataPacket(c) == 0) _zinqTcp_SendACK(c);
        signalRoom(c);
        c->dst_s_addr = *from;
        _zinqHash_Set(engine->syn_wait_hash, &c->my_inst, sizeof c->my_inst, 0, ZINQ_FALSE,
                      nullptr);
        if (elsewhere) _zinqHash_Set(engine->conn_hash, key, keyLen, 0, ZINQ_TRUE, c);
    }
    unlockConn(c);
    _zinqTcp_ReleaseConn(c);
}

extern "C" void _zinqTcp_ConnectionReceive(_zinqTcp_connection c, const _zinqTcp_packet *p,
                                           const struct sockaddr_in *from) noexcept
{
    const _zinqTcp_header &h = p->header;
    zinq::MutexLock guard(c->lock);
    if (!c->running || c->destroyed) return;

    // Resets count only inside the receive window.
    if (h.flag & ZINQTCP_FLAG_RST) {
        if (h.dst_inst == c->my_inst && h.src_seq >= c->recv_wnd.start &&
            h.src_seq < c->recv_wnd.end)
            receivedReset(c);
        return;
    }
    // A packet of another incarnation is answered with a reset.
    if (h.dst_inst != c->my_inst || h.src_inst != c->peer_inst) {
        _zinqTcp_SendRST(c->transport, h.ack_seq, h.src_inst, from);
        return;
    }
    c->idle = ZINQ_FALSE;

    // The acknowledgement must lie in what was sent; a packet that carries data or a FIN, or
    // whose acknowledgement does not, must lie in the receive window.
    const bool hasData = p->data_len > 0;
    const bool fin = (h.flag & ZINQTCP_FLAG_FIN) != 0;
    const bool handshaking = isOneOf(c->state, {ZINQTCP_SYN_SENT, ZINQTCP_SYN_RCVD});
    const bool ackAbove = h.ack_seq > c->send_wnd.next;
    const bool acceptable = h.ack_seq >= c->send_wnd.start && !ackAbove;
    if (!acceptable && h.flag == 0 && !hasData) {
        if (handshaking && ackAbove) _zinqTcp_SendRST(c->transport, h.ack_seq, h.src_inst, from);
        return;
    }
    if (!(acceptable && !hasData && !fin) &&
        (h.src_seq < c->recv_wnd.start || h.src_seq >= c->recv_wnd.end)) {
        if (handshaking && ackAbove)
            _zinqTcp_SendRST(c->transport, h.ack_seq, h.src_inst, from);
        else
            _zinqTcp_SendACK(c);
        return;
    }

    // Order: the next expected number moves the window (and over a FIN that came early).
    bool inOrder = true;
    bool finInOrder = false;
    if (hasData || fin) {
        if (h.src_seq == c->recv_wnd.start) {
            c->recv_wnd.start += 1;
            c->recv_wnd.end += 1;
            finInOrder = fin;
            if (c->fin_recv != 0 && c->recv_wnd.start == c->fin_recv) {
                c->recv_wnd.start += 1;
                c->recv_wnd.end += 1;
                c->fin_recv = 0;
                finInOrder = true;
            }
        } else {
            inOrder = false;
            if (fin) c->fin_recv = h.src_seq;
        }
    }

    // The peer's engine is closing: this side finishes at once.
    bool stateStep = true;
    if (h.flag & ZINQTCP_FLAG_CLOSING) {
        if (engineClosing(c)) {
            letCloseGoOn(c);
            return;
        }
        if (!isOneOf(c->state, {ZINQTCP_FIN_WAIT_2, ZINQTCP_TIME_WAIT})) {
            _zinqTcp_SendFIN(c);
            c->state = ZINQTCP_FIN_WAIT_2;
            freeQueue(c->send_q);
            freeQueue(c->send_wait_q);
            _zinqTcp_AdjustSWnd(c, c->send_wnd.next);
        }
        stateStep = finInOrder;
    }

    // The state machine.
    bool dataDropped = false;
    if (stateStep) {
        const bool ownFinAcked = h.ack_seq == c->send_wnd.next;
        if (handshaking) {
            if (h.ack_seq >= c->send_wnd.start) {
                c->state = ZINQTCP_ESTABLISHED;
            } else {
                _zinqTcp_SendRST(c->transport, h.ack_seq, h.src_inst, from);
                return;
            }
        }
        switch (c->state) {
        case ZINQTCP_ESTABLISHED:
            _zinqTcp_ReceivedACK(c, h.ack_seq);
            if (finInOrder) {
                _zinqTcp_SendACK(c);
                c->state = ZINQTCP_CLOSE_WAIT;
            }
            break;
        case ZINQTCP_FIN_WAIT_1:
            _zinqTcp_ReceivedACK(c, h.ack_seq);
            if (!ownFinAcked) {
                if (finInOrder) {
                    _zinqTcp_SendACK(c);
                    c->state = ZINQTCP_CLOSING;
                }
            } else if (finInOrder) {
                _zinqTcp_SendACK(c);
                enterTimeWait(c);
            } else {
                c->state = ZINQTCP_FIN_WAIT_2;
            }
            break;
        case ZINQTCP_FIN_WAIT_2:
            _zinqTcp_ReceivedACK(c, h.ack_seq);
            if (finInOrder) {
                _zinqTcp_SendACK(c);
                enterTimeWait(c);
            }
            break;
        case ZINQTCP_CLOSING:
            _zinqTcp_ReceivedACK(c, h.ack_seq);
            if (ownFinAcked) {
                enterTimeWait(c);
                dataDropped = true;
            }
            break;
        case ZINQTCP_CLOSE_WAIT: _zinqTcp_ReceivedACK(c, h.ack_seq); break;
        case ZINQTCP_LAST_ACK:
            _zinqTcp_ReceivedACK(c, h.ack_seq);
            if (ownFinAcked) {
                c->state = ZINQTCP_CLOSED;
                if (engineOpen(c)) {
                    closeLocked(c);
                } else {
                    c->running = ZINQ_FALSE;
                    if (engineClosing(c)) _zinqCondition_Broadcast(&c->readyToClose);
                }
                return;
            }
            break;
        default: // CLOSED, LISTEN, TIME_WAIT
            break;
        }
    }

    // Data, delivered in order.
    if (hasData && !dataDropped && !engineClosing(c) &&
        isOneOf(c->state, {ZINQTCP_ESTABLISHED, ZINQTCP_FIN_WAIT_1, ZINQTCP_FIN_WAIT_2})) {
        bool finConsumed = false;
        if (!deliverData(c, p, inOrder, from, &finConsumed)) return;
        if (c->send_q == nullptr || c->send_q->nU == 0 || c->send_wnd.next >= c->send_wnd.end)
            _zinqTcp_SendACK(c);
        if (finConsumed) {
            if (c->state == ZINQTCP_ESTABLISHED)
                c->state = ZINQTCP_CLOSE_WAIT;
            else if (c->state == ZINQTCP_FIN_WAIT_1 && c->send_wnd.start != c->send_wnd.next)
                c->state = ZINQTCP_CLOSING;
            else if (isOneOf(c->state, {ZINQTCP_FIN_WAIT_1, ZINQTCP_FIN_WAIT_2}))
                enterTimeWait(c);
        }
    }

    // What the window now lets go, and room for waiting senders.
    sendQueuedOrFinish(c);
    signalRoom(c);
}

// ---- Windows and acknowledgements ------------------------------------------------------------

extern "C" void _zinqTcp_AdjustSWnd(_zinqTcp_connection c, zinq_u64 a) noexcept
{
    const zinq_u64 oldStart = c->send_wnd.start;
    c->send_wnd.start = a;
    recomputeSendEnd(c);
    if (c->unack_cache == nullptr) return;
    // Leading fragments of a message not yet wholly acknowledged stay, so that a restart sends
    // the message again from its first fragment; below the first packet released everything
    // goes. Leading fragments below the old start were kept by an earlier pass, which released
    // everything under them, so the walk may stop at the first of them.
    bool released = false;
    for (zinq_u64 n = a - 1; n > 0; --n) {
        void *value = nullptr;
        if (_zinqU64Hash_Get(c->unack_cache, n, &value) != ZINQ_OK) break;
        auto *p = static_cast<_zinqTcp_packet *>(value);
        if (!released && isLeadingFragment(p)) {
            if (n < oldStart) break;
            continue;
        }
        _zinqU64Hash_Remove(c->unack_cache, n);
        _zinqTcp_FreePacket(p);
        released = true;
    }
}

namespace {

// Congestion window growth for one acknowledged packet.
void growForOne(_zinqTcp_connection c)
{
    if (c->cwnd < c->ssthresh) {
        c->cwnd += 1;
        c->cwnd_count = 0;
        return;
    }
    if (++c->cwnd_count >= c->cwnd) {
        c->cwnd += 1;
        c->cwnd_count = 0;
    }
}

void resendNumber(_zinqTcp_connection c, zinq_u64 number)
{
    void *value = nullptr;
    if (_zinqU64Hash_Get(c->unack_cache, number, &value) == ZINQ_OK)
        _zinqTcp_PacketResend(c, static_cast<_zinqTcp_packet *>(value));
}

} // namespace

extern "C" void _zinqTcp_ReceivedACK(_zinqTcp_connection c, zinq_u64 a) noexcept
{
    _zinqTcp_wnd &w = c->send_wnd;
    if (a < w.start || a > w.next) return;
    if (a != c->last_ack[0]) {
        if (c->last_ack[1] > 3) {
            c->cwnd = c->ssthresh;
            c->cwnd_count = 0;
            c->ssthresh = kSsthreshStart;
        } else if (c->cwnd < c->ssthresh) {
            c->cwnd += a - w.start;
            c->cwnd_count = 0;
        } else if (++c->cwnd_count >= c->cwnd) {
            c->cwnd += 1;
            c->cwnd_count = 0;
        }
        _zinqTcp_AdjustSWnd(c, a);
        c->last_ack[0] = a;
        c->last_ack[1] = a >= w.next ? 0 : 1;
        c->last_ack[2] = 0;
        c->rto = kRtoStart;
        resetTimer(c, ZINQTCP_TIMER_RTO, kRtoStart);
        return;
    }
    zinq_u64 &dups = c->last_ack[1];
    if (dups <= 2) {
        growForOne(c);
        w.end = maxU64(w.next, minU64(w.start + c->adv_wnd, w.next + c->cwnd));
    } else if (dups == 3) {
        // Fast retransmit.
        zinq_u64 flight = w.end > w.next ? w.end - w.next : 0;
        c->ssthresh = maxU64(flight / 2, 1);
        resendNumber(c, a);
        c->cwnd = c->ssthresh + 3;
        c->cwnd_count = 0;
        w.end = minU64(w.start + c->adv_wnd, w.next + c->cwnd);
        c->last_ack[2] = 0;
    } else {
        // Fast recovery.
        w.end = maxU64(w.next, minU64(w.start + c->adv_wnd, w.next + c->cwnd));
        if (dups > 5) {
            dups = 3;
            c->last_ack[2] = 0;
            if (w.next < w.end) resendNumber(c, a);
        }
    }
    if (a < w.next) dups += 1;
}

// ---- Sending ----------------------------------------------------------------------------------

extern "C" zinq_bool _zinqTcp_PacketSend(_zinqTcp_connection c, _zinqTcp_packet *p,
                                         zinq_bool keep) noexcept
{
    if (keep && _zinqU64Hash_Set(c->unack_cache, p->header.src_seq, p) != ZINQ_OK)
        return ZINQ_FALSE;
    sendPacketBytes(c, p, "PacketSend");
    return ZINQ_TRUE;
}

extern "C" void _zinqTcp_PacketResend(_zinqTcp_connection c, _zinqTcp_packet *p) noexcept
{
    _zinqTcp_header &h = p->header;
    if (!(h.flag & ZINQTCP_FLAG_SYN)) h.ack_seq = c->recv_wnd.start;
    h.src_inst = c->my_inst;
    h.dst_inst = c->peer_inst;
    h.wnd_size = ZINQTCP_WINDOW;
    h.wnd_shift = 0;
    h.flag = static_cast<zinq_u8>((h.flag & ~ZINQTCP_FLAG_CLOSING) | closingBit(c));
    h.csum = _zinqTcp_ComputeChecksum(&h);
    sendPacketBytes(c, p, "PacketResend");
}

extern "C" zinq_bool _zinqTcp_SendSYN(_zinqTcp_connection c) noexcept
{
    if (!sendSynNumbered(c, c->send_wnd.next)) return ZINQ_FALSE;
    c->send_wnd.next += 1;
    return ZINQ_TRUE;
}

extern "C" zinq_u32 _zinqTcp_SendDataPacket(_zinqTcp_connection c) noexcept
{
    zinq_u32 sent = 0;
    _zinqTcp_wnd &w = c->send_wnd;
    while (c->send_q != nullptr && c->send_q->nU > 0 && w.next < w.end) {
        auto *p = static_cast<_zinqTcp_packet *>(_zinqDpq_Pop(c->send_q));
        fillHeader(c, p->header, w.next, c->recv_wnd.start, closingBit(c));
        if (p->header.opt_len == ZINQTCP_FRAGOPT_SIZE)
            p->opt.first_seq = w.next - p->opt.offset / ZINQTCP_FRAGMENT_SIZE;
        if (!_zinqTcp_PacketSend(c, p, ZINQ_TRUE)) {
            _zinqDpq_PushFirst(c->send_q, p); // a slot was just freed
            break;
        }
        w.next += 1;
        ++sent;
    }
    return sent;
}

extern "C" void _zinqTcp_SendACK(_zinqTcp_connection c) noexcept
{
    _zinqTcp_packet p;
    memset(&p, 0, sizeof p);
    fillHeader(c, p.header, c->send_wnd.next - 1, c->recv_wnd.start, closingBit(c));
    sendPacketBytes(c, &p, "PacketSend");
}

extern "C" zinq_bool _zinqTcp_SendFIN(_zinqTcp_connection c) noexcept
{
    _zinqTcp_packet *p = _zinqTcp_NewPacket();
    if (p == nullptr) return ZINQ_FALSE;
    fillHeader(c, p->header, c->send_wnd.next, c->recv_wnd.start, ZINQTCP_FLAG_FIN | closingBit(c));
    if (!_zinqTcp_PacketSend(c, p, ZINQ_TRUE)) {
        _zinqTcp_FreePacket(p);
        return ZINQ_FALSE;
    }
    c->send_wnd.next += 1;
    return ZINQ_TRUE;
}

extern "C" void _zinqTcp_SendRST(_zinqTcp engine, zinq_u64 number, zinq_u32 dstInst,
                                 const struct sockaddr_in *to) noexcept
{
    _zinqTcp_packet p;
    memset(&p, 0, sizeof p);
    p.header.dst_inst = dstInst;
    p.header.src_seq = number;
    p.header.flag = ZINQTCP_FLAG_RST;
    p.header.wnd_size = ZINQTCP_WINDOW;
    p.header.csum = _zinqTcp_ComputeChecksum(&p.header);
    zinq_u8 bytes[ZINQTCP_HEADER_SIZE];
    size_t n = _zinqTcp_PacketToBytes(&p, bytes);
    _zinqTcp_SendBytes(engine, bytes, n, to, "PacketSend");
}

extern "C" zinq_bool _zinqTcp_HandshakeStalled(_zinqTcp_connection c) noexcept
{
    return c->state == ZINQTCP_SYN_SENT && c->rto > kRtoStart ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool _zinqTcp_HasPending(_zinqTcp_connection c) noexcept
{
    return (c->send_q != nullptr && c->send_q->nU > 0) ||
                   (c->send_wait_q != nullptr && c->send_wait_q->nU > 0) ||
                   (c->unack_cache != nullptr && c->unack_cache->nU > 0)
               ? ZINQ_TRUE
               : ZINQ_FALSE;
}

extern "C" zinq_bool _zinqTcp_QueueHasRoom(_zinqTcp_connection c) noexcept
{
    zinq_u64 queued = c->send_q != nullptr ? c->send_q->nU : 0;
    return queued * ZINQTCP_DATAGRAM_SIZE < 4000000u ? ZINQ_TRUE : ZINQ_FALSE;
}

// ---- Timers -----------------------------------------------------------------------------------

extern "C" void _zinqTcp_TimerExpired(_zinqTcp_connection c, _zinqTcp_timer kind,
                                      zinq_u32 timer) noexcept
{
    _zinqTcp_RetainConn(c);
    {
        zinq::MutexLock guard(c->lock);
        if (c->running && !c->destroyed && c->timers[kind] == timer) {
            if (!engineOpen(c) && !engineClosing(c))
                c->running = ZINQ_FALSE;
            else
                kTimerExpiry[kind](c);
        }
    }
    _zinqTcp_ReleaseConn(c);
}

extern "C" void _zinqTcp_TimerDestroyed(_zinqTcp_connection c, _zinqTcp_timer kind) noexcept
{
    {
        zinq::MutexLock guard(c->lock);
        c->timerDestroys[kind] -= 1;
        _zinqCondition_Broadcast(&c->timerCompleted[kind]);
    }
    _zinqTcp_ReleaseConn(c);
}
