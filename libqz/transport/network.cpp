// The daemon session of a NETWORK transport. See libqz/transport/network.h.
#include "libqz/transport/network.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libqz/runtime/advisory.h"
#include "libqz/base/byteorder.h"
#include "libqz/base/clock.h"
#include "libqz/msg/envelope.h"
#include "libqz/runtime/evmgr.h"
#include "libqz/transport/hooks.h"
#include "libqz/transport/inbox.h"
#include "libqz/transport/indaemon.h"
#include "libqz/link/ipq.h"
#include "libqz/transport/link.h"
#include "libqz/base/log.h"
#include "libqz/msg/msg.h"
#include "libqz/runtime/queue.h"
#include "libqz/subject/subject.h"
#include "libqz/msg/trace.h"
#include "libqz/transport/transport.h"
#include "zinq/events.h"

namespace {

// Posts handed to one queue in one call.
constexpr zinq_u32 kRunLength = 128;
// Reconnects within this many seconds of the last scheduling count as one burst.
constexpr zinq_f64 kReconnectWindow = 60.0;

// The wire subject of a message in its data view, inside the message; NULL when none.
const zinq_u8 *sendSubjectOf(zinqMsg msg)
{
    if (msg->data_off == 0 || msg->subj_off == 0) return nullptr;
    return zinq::msgImage(msg) + msg->subj_off;
}

bool sameSubject(const zinq_u8 *a, const zinq_u8 *b)
{
    const zinq_u32 len = _zinq_get_u16(a);
    return len == _zinq_get_u16(b) && memcmp(a, b, len) == 0;
}

// An advisory subject: "_QZ" then the class; with warnOrError only "WARN" and "ERROR".
bool isAdvisory(const zinq_u8 *subject, bool warnOrError)
{
    const char *first = _zinqSubject_FindToken(subject, 1);
    const char *cls = _zinqSubject_FindToken(subject, 2);
    if (first == nullptr || cls == nullptr || strcmp(first, "_QZ") != 0) return false;
    if (strcmp(cls, "WARN") == 0 || strcmp(cls, "ERROR") == 0) return true;
    return !warnOrError && strcmp(cls, "INFO") == 0;
}

// A run of posts for one queue.
struct Run {
    zinqQueue queue = 0;
    zinq_u32 count = 0;
    _zinqQueuePostRec posts[kRunLength];

    void flush()
    {
        if (count != 0) _zinqQueue_PostMultiple(queue, posts, count);
        count = 0;
    }
    void add(_zinqEvent event, zinqMsg msg)
    {
        if (count != 0 && (queue != event->queue || count == kRunLength)) flush();
        queue = event->queue;
        posts[count].event = event->obj.id;
        posts[count].msg = msg;
        ++count;
    }
};

// Delivers one message to the takers among the matching listeners; `isInbox` tells whether
// its subject is an inbox. Transport locked.
void deliver(_zinqTransport t, zinqMsg msg, zinq_u8 isInbox, _zinqDpa matches, bool doHooks,
             Run &run)
{
    const bool share = t->noMultiMatch != 0 || matches->nU < 2;
    bool taken = false;
    for (zinq_u32 i = 0; i < matches->nU; ++i) {
        auto *ev = static_cast<_zinqEvent>(matches->a[i]);
        if (ev == nullptr || ev->spec.listener.isInbox != isInbox) continue;
        zinqMsg m = msg;
        if (!share && _zinqMsg_CopyShell(&m, msg) != ZINQ_OK) continue;
        zinq::relaxedStore(ev->spec.listener.doHooks, zinq_u8(doHooks ? 1 : 0));
        run.add(ev, m);
        taken = true;
        if (t->noMultiMatch != 0) break;
    }
    // A shared message went to its taker; copies leave the received one to release.
    if (!share || !taken) _zinqMsg_Release(msg);
}

// Holds a transport's object lock for a scope; the caller holds a reference.
class TransportLock {
public:
    explicit TransportLock(_zinqTransport t) noexcept : t_(t) { _zinqObjectId_Lock(t_); }
    ~TransportLock() { _zinqObjectId_Unlock(t_); }
    TransportLock(const TransportLock &) = delete;
    TransportLock &operator=(const TransportLock &) = delete;

private:
    _zinqTransport t_;
};

// The link lost: runs the peer-gone steps when `link` is still the transport's link.
void linkLost(_zinqTransport t, _zinqIPQ link, bool sendAdvisory)
{
    _zinqNetwork conn = t->connection;
    if (conn == nullptr) return;
    TransportLock tlock(t);
    {
        zinq::MutexLock lock(conn->lock);
        // A late report of a link already replaced or destroyed changes nothing.
        if (link == nullptr || link != conn->daemonLink) return;
        conn->daemonLink = nullptr;
    }
    _zinqLink_Destroy(conn, link, ZINQ_FALSE);
    if (t->destroyPending) return;
    zinqTransportHook_RunHooks(t, t->disconnectHooks, nullptr);
    if (t->destroyPending) return;
    if (sendAdvisory) {
        zinq_status s = zinqTransport_SendAdvisory(t->obj.id, "WARN", "SYSTEM",
                                                   "QZD.DISCONNECTED", nullptr);
        if (s != ZINQ_OK)
            _zinq_derror("unable to build disconnected message: %s", zinqStatus_GetText(s));
    }
    if (conn->daemonReconnectTimer != 0) return;
    const zinq_u32 ms = _zinqNetwork_ReconnectDelay(_zinqEvm_Now(), &t->lastReconnect,
                                                    &t->numConnects,
                                                    static_cast<zinq_u32>(_zinq_Rand()));
    zinq_status s = zinqEvent_CreateTimer(&conn->daemonReconnectTimer, ZINQ_ID_EVM_TIMER_QUEUE,
                                          _zinqLink_TryToReconnect, ms / 1000.0,
                                          zinq::idClosure(t->obj.id));
    if (s != ZINQ_OK) {
        conn->daemonReconnectTimer = 0;
        _zinq_derror("unable to set reconnect timer: %s.", zinqStatus_GetText(s));
    }
}

// A send that failed on the link: 19 or 65 mean the link is gone.
zinq_status afterSend(_zinqTransport t, _zinqIPQ link, zinq_status s)
{
    if (s == ZINQ_NO_MEMORY || s == ZINQ_INVALID_IO_SOURCE)
        linkLost(t, link, s == ZINQ_INVALID_IO_SOURCE);
    return s;
}

} // namespace

extern "C" zinq_u32 _zinqNetwork_ReconnectDelay(zinq_f64 now, zinq_f64 *lastReconnect,
                                                zinq_u32 *numConnects, zinq_u32 random) noexcept
{
    const zinq_u32 jitter = random % 100;
    if (now - *lastReconnect < kReconnectWindow) {
        ++*numConnects;
        *lastReconnect = now;
        if (*numConnects <= 2) return jitter;
        // A delay past the window ends the burst, so the exponent stays small; bounded anyway.
        const zinq_u32 exponent = *numConnects - 3 < 20 ? *numConnects - 3 : 20;
        return (1000u << exponent) + jitter;
    }
    *lastReconnect = now;
    *numConnects = 1;
    return jitter;
}

namespace {

// Queues on the daemon link with `enqueue(link)` under the connection's lock, then reports as
// afterSend does.
template <typename Enqueue> zinq_status sendOnLink(_zinqTransport t, Enqueue enqueue)
{
    _zinqNetwork conn = t->connection;
    if (conn == nullptr) return ZINQ_DAEMON_NOT_CONNECTED;
    _zinqIPQ link;
    zinq_status s;
    {
        zinq::MutexLock lock(conn->lock);
        link = conn->daemonLink;
        if (link == nullptr) return ZINQ_DAEMON_NOT_CONNECTED;
        s = enqueue(link);
    }
    return afterSend(t, link, s);
}

// The messages of a send into the daemon, for a session inside it (session lock held): a
// single message goes in an array of two slots.
zinq_status sendInDaemon(_zinqNetwork conn, zinqMsg message, _zinqDpa messages)
{
    if (messages != nullptr) return _zinqInDaemon_Send(conn, messages);
    _zinqDpa one = _zinqDpa_Create(2);
    if (one == nullptr || !_zinqDpa_Add(one, message)) {
        _zinq_derror("out of memory processing internal messages.");
        _zinqDpa_Destroy(one);
        return ZINQ_NO_MEMORY;
    }
    zinq_status s = _zinqInDaemon_Send(conn, one);
    _zinqDpa_Destroy(one);
    return s;
}

// Whether the send goes into the daemon: then *status is its result.
bool sentInDaemon(_zinqTransport t, zinqMsg message, _zinqDpa messages, zinq_status *status)
{
    _zinqNetwork conn = t->connection;
    if (conn == nullptr || !conn->inDaemon) return false;
    zinq::MutexLock lock(conn->lock);
    *status = sendInDaemon(conn, message, messages);
    return true;
}

} // namespace

extern "C" zinq_status _zinqNetwork_Send(_zinqTransport t, zinqMsg message) noexcept
{
    if (message == nullptr) return ZINQ_INVALID_MSG;
    if (zinq_status s; sentInDaemon(t, message, nullptr, &s)) return s;
    return sendOnLink(t, [message](_zinqIPQ link) {
        return _zinqIPQ_Enqueue(link, message, ZINQ_FALSE);
    });
}

extern "C" zinq_status _zinqNetwork_SendDpa(_zinqTransport t, _zinqDpa messages) noexcept
{
    if (messages == nullptr || messages->nU == 0) return ZINQ_INVALID_MSG;
    if (zinq_status s; sentInDaemon(t, nullptr, messages, &s)) return s;
    return sendOnLink(t, [messages](_zinqIPQ link) {
        return _zinqIPQ_EnqueueDpa(link, messages, ZINQ_FALSE);
    });
}

extern "C" zinq_status _zinqNetwork_SendListenStatus(_zinqTransport t, const zinq_u8 *subject,
                                                     char mode) noexcept
{
    _zinqNetwork conn = t->connection;
    if (conn == nullptr) return ZINQ_DAEMON_NOT_CONNECTED;
    const char type[2] = {mode, '\0'};
    zinqMsg msg;
    {
        zinq::MutexLock lock(conn->lock);
        if (zinqMsg_UpdateStringEx(conn->listenMsg, "mtype", type, 0) != ZINQ_OK ||
            zinqMsg_UpdateSubjectEx(conn->listenMsg, "sub", subject, 0) != ZINQ_OK)
            return ZINQ_NO_MEMORY;
        // A copy goes out: an in-daemon link queues the message itself, and the next listen
        // would change it before the daemon has taken it.
        if (zinqMsg_CreateCopy(conn->listenMsg, &msg) != ZINQ_OK) return ZINQ_NO_MEMORY;
    }
    if (t->listenStartHooks != nullptr && t->listenStartHooks->nU != 0) {
        zinq_status s = zinqTransportHook_RunHooks(t, t->listenStartHooks, &msg);
        if (s != ZINQ_OK) {
            _zinqMsg_Release(msg);
            return s;
        }
    }
    _zinqNetwork_Send(t, msg);
    _zinqMsg_Release(msg);
    return ZINQ_OK;
}

namespace {

// Matches the messages of a batch and hands each to its takers' runs. Transport locked.
void matchBatch(_zinqTransport t, _zinqDpa messages, Run &run)
{
    const bool doHooks = t->deliveryHooks != nullptr && t->deliveryHooks->nU != 0;
    // The subject of the last matched message (a copy: that message may be gone meanwhile)
    // and its match, which stays valid until the tree is searched again.
    zinq_u8 lastSubject[ZINQ_SUBJECT_MAX_TOTAL + 1];
    bool haveLast = false;
    _zinqDpa lastMatch = nullptr;
    zinq_u8 lastIsInbox = 0;
    for (zinq_u32 i = 0; i < messages->nU; ++i) {
        auto msg = static_cast<zinqMsg>(messages->a[i]);
        messages->a[i] = nullptr;
        if (msg == nullptr) continue;
        const zinq_u8 *subject = nullptr;
        if (_zinqMsg_ConvertEnvelopeToData(msg) != ZINQ_OK ||
            (subject = sendSubjectOf(msg)) == nullptr) {
            _zinqMsg_Release(msg);
            continue;
        }
        if (ZINQ_TRACE_ON(TRACE_ADV) && isAdvisory(subject, false))
            ZINQ_TRACE_MSG(TRACE_ADV, msg, "Process received advisory from network");
        if (!haveLast || !sameSubject(subject, lastSubject)) {
            lastMatch = _zinqSublist_Get(t->subs, subject);
            memcpy(lastSubject, subject, _zinq_get_u16(subject));
            lastIsInbox = _zinqInbox_IsInbox(subject) ? 1 : 0;
            haveLast = true;
        }
        if (lastMatch == nullptr || lastMatch->nU == 0) {
            if (t->dontReportErrors == 0 && isAdvisory(subject, true)) {
                const char *form = nullptr;
                if (zinqMsg_ConvertToString(msg, &form) == ZINQ_OK && form != nullptr)
                    _zinq_derror("QLX/Larkspire Error Not Handled by Process:\n%s", form);
            }
            _zinqMsg_Release(msg);
            haveLast = false;
            continue;
        }
        deliver(t, msg, lastIsInbox, lastMatch, doHooks, run);
    }
    messages->nU = 0;
}

} // namespace

extern "C" void _zinqNetwork_OnData(_zinqIPQ, _zinqDpa messages, void *transport) noexcept
{
    auto *t = static_cast<_zinqTransport>(transport);
    if (messages == nullptr || messages->nU == 0) return;
    Run run;
    {
        TransportLock lock(t);
        matchBatch(t, messages, run);
    }
    // The last run goes without the transport's lock.
    run.flush();
}

extern "C" void _zinqNetwork_PeerGone(_zinqIPQ link, void *transport) noexcept
{
    _zinqNetwork_PeerGoneEx(link, transport, ZINQ_TRUE);
}

extern "C" void _zinqNetwork_PeerGoneEx(_zinqIPQ link, void *transport,
                                        zinq_bool sendAdvisory) noexcept
{
    linkLost(static_cast<_zinqTransport>(transport), link, sendAdvisory != 0);
}

extern "C" void _zinqNetwork_FastProducer(_zinqIPQ, zinqIPQLimit, zinq_u32 waiting, zinq_u32,
                                          zinq_u32, void *transport) noexcept
{
    auto *t = static_cast<_zinqTransport>(transport);
    if (t == nullptr) return;
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return;
    if (_zinqTransport_BuildAdvisory(msg, "WARN", "SYSTEM", "CLIENT.FASTPRODUCER", nullptr) !=
            ZINQ_OK ||
        zinqMsg_AddU32Ex(msg, "waiting", waiting, 0) != ZINQ_OK) {
        zinqMsg_Destroy(msg);
        return;
    }
    zinqTransport_Distribute(t->obj.id, msg);
}

namespace {

// The link of a transport for a batch call; NULL without connection or link. The connection
// lock is held by the caller.
template <typename F>
zinq_status withLink(_zinqTransport t, F f)
{
    _zinqNetwork conn = t->connection;
    if (conn == nullptr) return ZINQ_DAEMON_NOT_CONNECTED;
    zinq::MutexLock lock(conn->lock);
    if (conn->daemonLink == nullptr) return ZINQ_DAEMON_NOT_CONNECTED;
    return f(conn->daemonLink);
}

} // namespace

extern "C" zinq_status _zinqNetwork_SetBatchMode(_zinqTransport t, zinq_u32 mode) noexcept
{
    return withLink(t, [mode](_zinqIPQ link) { return _zinqIPQ_SetBatchMode(link, mode); });
}

extern "C" zinq_status _zinqNetwork_Batch(_zinqTransport t) noexcept
{
    return withLink(t, [](_zinqIPQ link) {
        _zinqIPQ_Batch(link);
        return ZINQ_OK;
    });
}

extern "C" zinq_status _zinqNetwork_FlushBatch(_zinqTransport t) noexcept
{
    return withLink(t, [](_zinqIPQ link) { return _zinqIPQ_FlushBatch(link); });
}

extern "C" void _zinqNetwork_Terminate(_zinqNetwork conn) noexcept
{
    zinq::MutexLock lock(conn->lock);
    if (conn->daemonReconnectTimer != 0) {
        zinqEvent_DestroyEx(conn->daemonReconnectTimer, nullptr);
        conn->daemonReconnectTimer = 0;
    }
    if (_zinqIPQ link = conn->daemonLink; link != nullptr) {
        conn->daemonLink = nullptr;
        _zinqLink_Destroy(conn, link, ZINQ_TRUE);
    }
    if (conn->inDaemon) _zinqInDaemon_Disconnect(conn);
    conn->isValid = ZINQ_FALSE;
}

extern "C" void _zinqNetwork_Destroy(_zinqNetwork conn) noexcept
{
    if (conn == nullptr) return;
    for (char *text : {conn->serviceName, conn->serviceNameForDaemon, conn->networkName,
                       conn->daemonName, conn->userName, conn->description, conn->httpSpec,
                       conn->gob})
        free(text);
    if (conn->listenMsg != nullptr) zinqMsg_Destroy(conn->listenMsg);
    if (conn->initReply != nullptr) zinqMsg_Destroy(conn->initReply);
    _zinqMutex_Destroy(&conn->lock);
    free(conn);
}
