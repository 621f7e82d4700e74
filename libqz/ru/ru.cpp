// The reliable unicast engine: open, send, receive, deliver, close.
#include "libqz/ru/ru.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libqz/ru/ruconn.h"
#include "libqz/ru/rumsg.h"
#include "libqz/base/socket.h"
#include "libqz/base/strings.h"

namespace {

constexpr zinq_u32 kTableSlots = 10;
// UDP socket buffers: the first size tried and the last.
constexpr int kUdpBufferFirst = 131072;
constexpr int kUdpBufferLast = 16384;
// How long a send of an engine with a handback waits for queue space towards a peer that
// acknowledges nothing, seconds; after it the messages go the other way.
constexpr double kRoomWait = 5.0;

// Tries the largest buffer first and halves while the system refuses.
void setUdpBufferSize(int fd, int option)
{
    for (int size = kUdpBufferFirst; size >= kUdpBufferLast; size /= 2)
        if (setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) == 0) return;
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

bool isOneOf(_zinqTcp_state state, std::initializer_list<_zinqTcp_state> states)
{
    for (_zinqTcp_state s : states)
        if (s == state) return true;
    return false;
}

// Frees what an engine record holds besides its socket; for a half-made record too.
void freeEngine(_zinqTcp e)
{
    _zinqHash_Destroy(e->conn_hash);
    _zinqHash_Destroy(e->syn_wait_hash);
    _zinqHash_Destroy(e->inst_hash);
    _zinqCondition_Destroy(&e->readEventCompleted);
    _zinqMutex_Destroy(&e->fd_lock);
    _zinqMutex_Destroy(&e->lock);
    e->~_zinqTcpRec();
    free(e);
}

// Engine lock held: a connection of the table with a reference for the caller; NULL when none
// is left. It stays in the table, where the receive path finds it while it finishes.
_zinqTcp_connection anyConnection(_zinqTcp e)
{
    __zinqHashIterator it;
    _zinqHash_IteratorInit(e->conn_hash, &it);
    void *item = nullptr;
    if (!_zinqHash_Next(&it, nullptr, &item)) return nullptr;
    auto *c = static_cast<_zinqTcp_connection>(item);
    _zinqTcp_RetainConn(c);
    return c;
}

// Engine lock held: removes every key that still names the connection.
void forgetConnection(_zinqTcp e, _zinqTcp_connection c)
{
    __zinqHashIterator it;
    _zinqHash_IteratorInit(e->conn_hash, &it);
    void *item = nullptr;
    while (_zinqHash_Next(&it, nullptr, &item))
        if (item == c) _zinqHash_RemoveCurrent(&it);
}

// A graceful close lets the connection finish what it has queued: its idle timer shortens to
// 4 seconds and the retransmission limit to 5, and the receive path and timers signal when it
// is done. Then a connection still in the middle of its life is reset.
void closeForEngine(_zinqTcp e, _zinqTcp_connection c, bool graceful)
{
    {
        zinq::MutexLock guard(c->lock);
        if (graceful && !c->destroyed && _zinqTcp_HasPending(c)) {
            if (c->timers[ZINQTCP_TIMER_IDLE] != 0)
                e->env->resetTimer(c, c->timers[ZINQTCP_TIMER_IDLE], 4.0);
            while (c->running && !c->destroyed && c->rto < 5.0)
                _zinqCondition_Wait(&c->readyToClose, &c->lock);
        }
        if (!c->destroyed && c->state > ZINQTCP_SYN_SENT &&
            !isOneOf(c->state, {ZINQTCP_LAST_ACK, ZINQTCP_TIME_WAIT}))
            _zinqTcp_SendRST(e, c->send_wnd.next, c->peer_inst, &c->dst_r_addr);
    }
    _zinqTcp_CloseConnection(c);
}

// Room in the connection's send queue for a send of an engine with a handback: waits at most
// kRoomWait for it, and not at all once a send has waited that long in vain and the queue has
// stayed full since. ZINQ_TIMEOUT when there is none (nothing may be queued), ZINQ_DELIVERY_FAILED
// when the connection is destroyed meanwhile. Lock held.
zinq_status awaitRoom(_zinqTcp_connection c)
{
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(c->sendStalled ? 0.0 : kRoomWait);
    while (!c->destroyed && !_zinqTcp_QueueHasRoom(c)) {
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            c->sendStalled = ZINQ_TRUE;
            return ZINQ_TIMEOUT;
        }
        _zinqCondition_TimedWait(&c->bufNotFull, &c->lock, left);
    }
    if (c->destroyed) return ZINQ_DELIVERY_FAILED;
    c->sendStalled = ZINQ_FALSE;
    return ZINQ_OK;
}

} // namespace

// ---- Shared helpers -----------------------------------------------------------------------------

extern "C" zinq_u32 _zinqTcp_PeerKey(const struct sockaddr_in *peer, char *key,
                                     size_t size) noexcept
{
    int n = _zinq_snprintf(key, size, "%u:%d|", ntohl(peer->sin_addr.s_addr),
                           static_cast<int>(ntohs(peer->sin_port)));
    return n < 0 ? 1u : static_cast<zinq_u32>(n) + 1u;
}

extern "C" zinq_u32 _zinqTcp_NewInstance(_zinqTcp e, const struct sockaddr_in *peer) noexcept
{
    _zinqTimeValueRec now;
    e->env->now(e, &now);
    zinq_u32 inst = (static_cast<zinq_u32>(zinq_u64{now.nsec} * 1000u) & 0xFFFF8u) |
                    static_cast<zinq_u32>(static_cast<zinq_u64>(now.sec) << 20);
    char key[32];
    zinq_u32 keyLen = _zinqTcp_PeerKey(peer, key, sizeof key);
    auto last = static_cast<zinq_u32>(
        reinterpret_cast<uintptr_t>(_zinqHash_Get(e->inst_hash, key, keyLen, 0)));
    while (inst == 0 || _zinqHash_Get(e->syn_wait_hash, &inst, sizeof inst, 0) != nullptr ||
           (last != 0 && inst == last))
        ++inst;
    _zinqHash_Set(e->inst_hash, key, keyLen, 0, ZINQ_TRUE,
                  reinterpret_cast<void *>(static_cast<uintptr_t>(inst)));
    return inst;
}

extern "C" void _zinqTcp_SendBytes(_zinqTcp e, const zinq_u8 *bytes, size_t length,
                                   const struct sockaddr_in *to, const char *what) noexcept
{
    ssize_t n;
    {
        zinq::MutexLock guard(e->fd_lock);
        n = e->env->sendTo(e, bytes, length, to);
    }
    // The retransmission timer covers a datagram that did not leave.
    if (n < 0) perror(what);
}

extern "C" void _zinqTcp_ReportLoss(_zinqTcp e, zinq_u8 direction, const struct sockaddr_in *peer,
                                    zinq_u32 bytes) noexcept
{
    if (e->err_callback == nullptr) return;
    e->err_callback(direction, ntohl(peer->sin_addr.s_addr), ntohs(peer->sin_port), bytes,
                    e->callback_closure.load(std::memory_order_acquire));
}

extern "C" void _zinqTcp_Deliver(_zinqTcp e, const struct sockaddr_in *from,
                                 _zinqDpa messages) noexcept
{
    bool hasPrefix;
    zinq_u8 prefix[ZINQ_SUBJECT_MAX_TOTAL + 1];
    {
        zinq::MutexLock guard(e->lock);
        hasPrefix = e->hasInboxPrefix;
        if (hasPrefix) memcpy(prefix, e->inboxPrefix, sizeof prefix);
    }
    // Only messages addressed to an inbox under the prefix pass: a host that can reach the
    // port must not inject messages on other subjects past the daemon.
    zinq_u32 kept = 0;
    for (zinq_u32 i = 0; i < messages->nU; ++i) {
        void *m = messages->a[i];
        const zinq_u8 *subject = e->env->messageSubject(m);
        zinq_u8 rest[ZINQ_SUBJECT_MAX_TOTAL + 1];
        if (hasPrefix && subject != nullptr &&
            _zinqSubject_StripPrefix(rest, sizeof rest, subject, prefix))
            messages->a[kept++] = m;
        else
            e->env->messageRelease(m);
    }
    messages->nU = kept;
    if (kept > 0 && e->msg_callback != nullptr)
        e->msg_callback(from->sin_addr.s_addr, messages,
                        e->callback_closure.load(std::memory_order_acquire));
    else
        for (zinq_u32 i = 0; i < kept; ++i) e->env->messageRelease(messages->a[i]);
    _zinqDpa_Destroy(messages);
}

// ---- Interface
// ------------------------------------------------------------------------------------

extern "C" zinq_status _zinqTcp_OpenWith(_zinqTcp *out, zinq_ipaddr32 address, zinq_ipport16 port,
                                         _zinqTcp_recvCallback recv, _zinqTcp_errorCallback err,
                                         void *closure, const _zinqTcp_envRec *env,
                                         void *envClosure) noexcept
{
    if (out == nullptr || env == nullptr) return ZINQ_INVALID_ARG;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ZINQ_SOCKET_LIMIT;
    setUdpBufferSize(fd, SO_RCVBUF);
    setUdpBufferSize(fd, SO_SNDBUF);
    _zinqSocket_SetBlockingMode(fd, ZINQ_FALSE);
    zinq_ipport16 bound = 0;
    bool ok = port == 0 ? _zinq_Bind(fd, htonl(address), 0, &bound) != ZINQ_FALSE
                        : _zinq_Bind(fd, htonl(address), htons(port), nullptr) != ZINQ_FALSE;
    struct sockaddr_in sa;
    socklen_t saLength = sizeof sa;
    if (!ok || getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &saLength) != 0) {
        close(fd);
        return ZINQ_PORT_BUSY;
    }

    void *memory = calloc(1, sizeof(_zinqTcpRec));
    if (memory == nullptr) {
        close(fd);
        return ZINQ_NO_MEMORY;
    }
    auto *e = new (memory) _zinqTcpRec;
    e->isOpen.store(false);
    e->close_pending.store(false);
    e->skt = fd;
    e->listen_port = ntohs(sa.sin_port);
    e->msg_callback = recv;
    e->err_callback = err;
    e->callback_closure.store(closure);
    e->env = env;
    e->envClosure = envClosure;
    ok = _zinqMutex_CreateInBuffer(&e->lock, sizeof e->lock) == ZINQ_OK &&
         _zinqMutex_CreateInBuffer(&e->fd_lock, sizeof e->fd_lock) == ZINQ_OK &&
         _zinqCondition_CreateInBuffer(&e->readEventCompleted, sizeof e->readEventCompleted) ==
             ZINQ_OK &&
         (e->conn_hash = _zinqHash_Create(kTableSlots)) != nullptr &&
         (e->syn_wait_hash = _zinqHash_Create(kTableSlots)) != nullptr &&
         (e->inst_hash = _zinqHash_Create(kTableSlots)) != nullptr &&
         env->createReader(e, &e->readEvent) == ZINQ_OK;
    if (!ok) {
        freeEngine(e);
        close(fd);
        return ZINQ_NO_MEMORY;
    }
    e->isOpen.store(true, std::memory_order_release);
    *out = e;
    return ZINQ_OK;
}

extern "C" zinq_ipport16 _zinqTcp_GetPort(_zinqTcp engine) noexcept
{
    return engine != nullptr ? engine->listen_port : 0;
}

extern "C" void _zinqTcp_SetClosure(_zinqTcp engine, void *closure) noexcept
{
    if (engine != nullptr) engine->callback_closure.store(closure, std::memory_order_release);
}

extern "C" void _zinqTcp_SetHandback(_zinqTcp engine, _zinqTcp_handbackCallback handback) noexcept
{
    if (engine != nullptr) engine->handback.store(handback, std::memory_order_release);
}

extern "C" zinq_bool _zinqTcp_IsValid(_zinqTcp engine) noexcept
{
    return engine != nullptr && _zinqSocket_IsValid(engine->skt) &&
                   engine->isOpen.load(std::memory_order_acquire)
               ? ZINQ_TRUE
               : ZINQ_FALSE;
}

extern "C" zinq_status _zinqTcp_SetInboxPrefix(_zinqTcp engine, const char *prefix) noexcept
{
    if (engine == nullptr || prefix == nullptr) return ZINQ_INVALID_ARG;
    char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
    size_t length = strlen(prefix);
    if (length >= sizeof text) return ZINQ_INVALID_SUBJECT;
    memcpy(text, prefix, length + 1);
    if (length > 0 && text[length - 1] == '.') text[length - 1] = '\0';
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (_zinqSubject_InitFromString(wire, sizeof wire, text) < 0 || _zinqSubject_HasWildCards(wire))
        return ZINQ_INVALID_SUBJECT;
    zinq::MutexLock guard(engine->lock);
    memcpy(engine->inboxPrefix, wire, sizeof wire);
    engine->hasInboxPrefix = true;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqTcp_Send(_zinqTcp engine, zinq_ipaddr32 address, zinq_ipport16 port,
                                     _zinqDpa messages, zinq_bool waitOnSend) noexcept
{
    if (!_zinqTcp_IsValid(engine)) return ZINQ_INVALID_TRANSPORT;
    if (messages == nullptr || messages->nU == 0) return ZINQ_NO_MEMORY;
    struct sockaddr_in peer = ipv4(address, port);
    char key[32];
    zinq_u32 keyLen = _zinqTcp_PeerKey(&peer, key, sizeof key);

    _zinqMutex_Lock(&engine->lock);
    auto *c = static_cast<_zinqTcp_connection>(_zinqHash_Get(engine->conn_hash, key, keyLen, 0));
    if (c == nullptr) {
        c = _zinqTcp_NewConnection(engine, address, port, ZINQTCP_WINDOW, ZINQ_TRUE);
        if (c == nullptr) {
            _zinqMutex_Unlock(&engine->lock);
            return ZINQ_NO_MEMORY;
        }
    }
    _zinqTcp_RetainConn(c);
    _zinqMutex_Lock(&c->lock);
    if (!isOneOf(c->state, {ZINQTCP_SYN_SENT, ZINQTCP_SYN_RCVD, ZINQTCP_ESTABLISHED, ZINQTCP_CLOSED,
                            ZINQTCP_CLOSE_WAIT}) &&
        !_zinqTcp_RestartConnection(c, ZINQ_TRUE)) {
        _zinqMutex_Unlock(&c->lock);
        _zinqMutex_Unlock(&engine->lock);
        _zinqTcp_ReleaseConn(c);
        return ZINQ_INVALID_TRANSPORT;
    }
    _zinqMutex_Unlock(&engine->lock);
    if (engine->handback.load(std::memory_order_acquire) != nullptr &&
        _zinqTcp_HandshakeStalled(c)) {
        _zinqMutex_Unlock(&c->lock);
        _zinqTcp_ReleaseConn(c);
        return ZINQ_TIMEOUT;
    }

    // An engine whose messages can go another way never holds its sender on one peer: it waits
    // a bounded time for queue space before it queues anything, and not at all after.
    const bool handsBack = engine->handback.load(std::memory_order_acquire) != nullptr;
    if (handsBack) {
        if (zinq_status s = awaitRoom(c); s != ZINQ_OK) {
            _zinqMutex_Unlock(&c->lock);
            _zinqTcp_ReleaseConn(c);
            return s;
        }
    }

    zinq_status status = ZINQ_OK;
    c->waitOnSend = waitOnSend;
    zinq_u32 lost = 0;
    _zinqTcp_UnpackMsg(c, messages, &lost);
    if (lost != 0) {
        struct sockaddr_in to = c->dst_r_addr;
        _zinqMutex_Unlock(&c->lock);
        _zinqTcp_ReportLoss(engine, ZINQTCP_LOST_OUTBOUND, &to, lost);
        _zinqMutex_Lock(&c->lock);
        if (c->destroyed) status = ZINQ_NO_MEMORY;
    }
    if (status == ZINQ_OK) {
        if (isOneOf(c->state, {ZINQTCP_ESTABLISHED, ZINQTCP_CLOSE_WAIT}))
            _zinqTcp_SendDataPacket(c);
        // Flow control: the sender waits rather than queue without limit.
        while (!handsBack && !c->destroyed && !_zinqTcp_QueueHasRoom(c))
            _zinqCondition_Wait(&c->bufNotFull, &c->lock);
        if (c->destroyed) status = ZINQ_DELIVERY_FAILED;
    }
    c->waitOnSend = ZINQ_FALSE;
    _zinqMutex_Unlock(&c->lock);
    _zinqTcp_ReleaseConn(c);
    return status;
}

extern "C" zinq_bool _zinqTcp_Close(_zinqTcp engine, zinq_bool graceful) noexcept
{
    if (!_zinqTcp_IsValid(engine)) return ZINQ_TRUE;
    engine->close_pending.store(graceful != ZINQ_FALSE, std::memory_order_release);
    engine->isOpen.store(false, std::memory_order_release);
    // Each connection is finished without the engine's lock, which the receive path needs to
    // find it while it delivers its last packets.
    for (;;) {
        _zinqTcp_connection c;
        {
            zinq::MutexLock guard(engine->lock);
            c = anyConnection(engine);
        }
        if (c == nullptr) break;
        closeForEngine(engine, c, graceful != ZINQ_FALSE);
        {
            zinq::MutexLock guard(engine->lock);
            forgetConnection(engine, c);
        }
        _zinqTcp_ReleaseConn(c);
    }
    // The reader goes before the tables it looks packets up in.
    {
        zinq::MutexLock guard(engine->lock);
        if (engine->readEvent != 0) {
            engine->readDone = false;
            zinq_u32 event = engine->readEvent;
            engine->readEvent = 0;
            if (engine->env->destroyReader(engine, event) != ZINQ_OK) engine->readDone = true;
            while (!engine->readDone)
                _zinqCondition_Wait(&engine->readEventCompleted, &engine->lock);
        }
    }
    int fd = engine->skt;
    freeEngine(engine);
    close(fd);
    return ZINQ_TRUE;
}

extern "C" void _zinqTcp_ReaderDestroyed(_zinqTcp engine) noexcept
{
    zinq::MutexLock guard(engine->lock);
    engine->readDone = true;
    _zinqCondition_Broadcast(&engine->readEventCompleted);
}

// ---- Receive ------------------------------------------------------------------------------------

extern "C" void _zinqTcp_ReadPacket(_zinqTcp engine) noexcept
{
    zinq_u8 bytes[ZINQTCP_DATAGRAM_SIZE];
    memset(bytes, 0, sizeof bytes);
    struct sockaddr_in from;
    ssize_t n;
    do {
        memset(&from, 0, sizeof from);
        zinq_ipaddr32 destination = 0;
        zinq::MutexLock guard(engine->fd_lock);
        n = _zinqSocket_RecvMsg(engine->skt, bytes, sizeof bytes, &from, &destination);
    } while (n == 0);
    if (n < 0) return;
    _zinqTcp_ReceiveDatagram(engine, bytes, static_cast<size_t>(n), &from);
}

extern "C" void _zinqTcp_ReceiveDatagram(_zinqTcp engine, const zinq_u8 *bytes, size_t length,
                                         const struct sockaddr_in *from) noexcept
{
    _zinqTcp_packet p;
    if (_zinqTcp_ParseDatagram(bytes, length, &p) != ZINQ_OK) return;
    const _zinqTcp_header &h = p.header;
    if (h.flag & ZINQTCP_FLAG_SYN) {
        zinq::MutexLock guard(engine->lock);
        if (h.ack_seq == 0) {
            if (engine->isOpen.load(std::memory_order_acquire) &&
                !engine->close_pending.load(std::memory_order_acquire))
                _zinqTcp_ReceivedSYN(engine, &p, from);
        } else if (engine->isOpen.load(std::memory_order_acquire) ||
                   engine->close_pending.load(std::memory_order_acquire)) {
            // A graceful close still completes the handshakes of connections it waits for,
            // or what they have queued could never go out.
            _zinqTcp_ReceivedSYNACK(engine, &p, from);
        }
    } else {
        char key[32];
        zinq_u32 keyLen = _zinqTcp_PeerKey(from, key, sizeof key);
        _zinqTcp_connection c;
        {
            zinq::MutexLock guard(engine->lock);
            c = static_cast<_zinqTcp_connection>(_zinqHash_Get(engine->conn_hash, key, keyLen, 0));
            if (c != nullptr) _zinqTcp_RetainConn(c);
        }
        if (c == nullptr) {
            if (!(h.flag & ZINQTCP_FLAG_RST)) _zinqTcp_SendRST(engine, h.ack_seq, h.src_inst, from);
        } else {
            _zinqTcp_ConnectionReceive(c, &p, from);
            _zinqTcp_ReleaseConn(c);
        }
    }
    _zinqBuffer_Release(p.data_buf);
}
