// Transports: creation and destruction, settings, listener registration, the send path and
// local distribution. See libqz/transport/transport.h.
#include "libqz/transport/transport.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/msg/envelope.h"
#include "libqz/transport/hooks.h"
#include "libqz/transport/inbox.h"
#include "libqz/link/ipq.h"
#include "libqz/transport/link.h"
#include "libqz/base/log.h"
#include "libqz/msg/msg.h"
#include "libqz/transport/network.h"
#include "libqz/transport/vc.h"
#include "libqz/runtime/open.h"
#include "libqz/runtime/queue.h"
#include "libqz/runtime/transports.h"
#include "libqz/ru/ru.h"
#include "libqz/base/strings.h"
#include "libqz/subject/subject.h"
#include "libqz/msg/trace.h"

namespace {

using TransportRef = zinq::ObjectRef<__zinqTransport>;

// Listener subjects are parsed into a buffer of this size; longer subjects are refused.
constexpr int kListenSubjectSize = 200;
// Subjects are printed into a buffer of this size.
constexpr int kSubjectTextSize = 256;

bool libraryOpen() { return __libzinqGlobal__.open.load(std::memory_order_acquire); }

bool firstTokenIs(const zinq_u8 *wire, const char *token)
{
    const char *first = _zinqSubject_FindToken(wire, 1);
    return first != nullptr && strcmp(first, token) == 0;
}

// An advisory made in the process: "_QZ" and the class "INFO", "WARN" or "ERROR".
bool isAdvisory(const zinq_u8 *wire, bool warnOrErrorOnly)
{
    if (!firstTokenIs(wire, "_QZ")) return false;
    const char *cls = _zinqSubject_FindToken(wire, 2);
    if (cls == nullptr) return false;
    bool bad = strcmp(cls, "WARN") == 0 || strcmp(cls, "ERROR") == 0;
    return bad || (!warnOrErrorOnly && strcmp(cls, "INFO") == 0);
}

// The daemon's version allows a setting of that version or later.
bool daemonAtLeast(_zinqNetwork conn, zinq_u32 major, zinq_u32 minor, zinq_u32 update)
{
    if (conn->daemonVersionMajor != major) return conn->daemonVersionMajor > major;
    if (conn->daemonVersionMinor != minor) return conn->daemonVersionMinor > minor;
    return conn->daemonVersionUpdate >= update;
}

// The send subject of a message: the envelope's, else its "sub" field, which must be a
// subject (20 otherwise); the status of the lookup when there is none.
zinq_status sendSubjectOf(zinqMsg msg, const zinq_u8 **subject)
{
    if (msg->data_off != 0 && msg->subj_off != 0) {
        *subject = zinq::msgImage(msg) + msg->subj_off;
        return ZINQ_OK;
    }
    const zinq_u8 *wire = nullptr;
    zinq_status s = zinqMsg_GetSubjectEx(msg, "sub", &wire, 0);
    if (s == ZINQ_INVALID_TYPE || s == ZINQ_CONVERSION_FAILED) return ZINQ_INVALID_SUBJECT;
    if (s != ZINQ_OK) return s;
    *subject = wire;
    return ZINQ_OK;
}

// Drops a listener; the transport is locked (transport lock -> event lock). A NETWORK
// transport tells the daemon when the last listener of a non-inbox subject goes.
void removeListenerLocked(_zinqTransport t, _zinqEvent ev)
{
    {
        zinq::MutexLock eventLock(ev->obj.lock);
        _zinqListenerRec &l = ev->spec.listener;
        if (l.msgQ != nullptr)
            while (void *m = _zinqDpq_Pop(l.msgQ)) _zinqMsg_Release(static_cast<zinqMsg>(m));
        zinq::relaxedStore(l.transport, zinqTransport(0));
    }
    zinq_u8 wire[kListenSubjectSize];
    if (ev->spec.listener.subject == nullptr ||
        _zinqSubject_InitFromString(wire, sizeof wire, ev->spec.listener.subject) <= 0)
        return;
    zinq_u32 remaining = 0;
    if (_zinqSublist_RemoveEx(t->subs, wire, ev, &remaining) == 0) return;
    if (t->type == ZINQ_TRANSPORT_NETWORK && t->connection != nullptr && remaining == 0 &&
        !_zinqInbox_IsInbox(wire))
        _zinqNetwork_SendListenStatus(t, wire, 'C');
}

// Registers a listener of any callback type.
zinq_status addListener(zinqEvent *event, zinqQueue queue, zinqEventCallbackType cbType,
                        void *callback, zinqTransport transport, const char *subject,
                        void *closure, void *groupId)
{
    if (event == nullptr) return ZINQ_INVALID_EVENT;
    if (subject == nullptr) return ZINQ_INVALID_SUBJECT;
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    if (t->type == ZINQ_TRANSPORT_NETWORK && t->connection == nullptr)
        return ZINQ_INVALID_TRANSPORT;
    zinq_u8 wire[kListenSubjectSize];
    if (_zinqSubject_InitFromString(wire, sizeof wire, subject) < 0) return ZINQ_INVALID_SUBJECT;
    zinq_bool inbox = ZINQ_FALSE;
    if (zinq_status s = _zinqInbox_CheckListener(t->type, wire, subject, t->inboxPrefix,
                                                 t->allowWildcardedInboxes, &inbox);
        s != ZINQ_OK)
        return s;
    if (_zinqObjectId_Verify(queue, ZINQ_OBJTYPE_QUEUE) != ZINQ_OK) return ZINQ_INVALID_QUEUE;

    _zinqEvent ev = _zinqEvent_CreateImpl(ZINQ_EVENT_LISTENER, queue, callback, closure, cbType,
                                          groupId);
    if (ev == nullptr) return ZINQ_NO_MEMORY;
    _zinqListenerRec &l = ev->spec.listener;
    l.subject = strdup(subject);
    l.msgQ = _zinqDpq_Create(4);
    l.transport = transport;
    l.isInbox = inbox ? 1 : 0;
    _zinqSublistNode node = nullptr;
    if (l.subject == nullptr || l.msgQ == nullptr ||
        !_zinqSublist_InsertEx(t->subs, wire, ev, &node)) {
        _zinqObjectId_ReleaseEx(ev, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    zinqEvent id = 0;
    if (_zinqObjectId_Set(ev, &id) != ZINQ_OK) {
        _zinqSublist_Remove(t->subs, wire, ev);
        _zinqObjectId_ReleaseEx(ev, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    *event = id;
    // The first listener on a subject is announced; other inboxes ride on the link's listen
    // under the session's inbox prefix.
    if (t->type == ZINQ_TRANSPORT_NETWORK && _zinqSublist_SameSubjectCount(node) == 1 &&
        (!inbox || _zinqInbox_IsDaemonInbox(wire)))
        _zinqNetwork_SendListenStatus(t.get(), wire, 'L');
    return ZINQ_OK;
}

// Hands a shell copy of the message to every matching listener of the intra-process transport
// and posts each once. The transport lock is held only while the tree is read.
zinq_status deliverLocally(zinqTransport transport, zinqMsg msg)
{
    const zinq_u8 *wire = nullptr;
    if (sendSubjectOf(msg, &wire) != ZINQ_OK) return ZINQ_INVALID_SUBJECT;
    char text[kSubjectTextSize] = "";
    _zinqSubject_ToString(text, sizeof text, wire);
    if (isAdvisory(wire, false)) ZINQ_TRACE_MSG(TRACE_ADV, msg, "Internally generated advisory");

    _zinqDpa targets;
    bool doHooks, reportErrors;
    {
        TransportRef t;
        if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK)
            return ZINQ_INVALID_TRANSPORT;
        // Inbox subjects reach only listeners on exactly that subject.
        _zinqDpa found = firstTokenIs(wire, "_INBOX") ? _zinqSublist_GetLiteral(t->subs, wire)
                                                      : _zinqSublist_Get(t->subs, wire);
        targets = found != nullptr ? _zinqDpa_Copy(found) : nullptr;
        if (found != nullptr && targets == nullptr) return ZINQ_NO_MEMORY;
        if (targets != nullptr)
            for (zinq_u32 i = 0; i < targets->nU; ++i) _zinqObjectId_Retain(targets->a[i]);
        doHooks = t->deliveryHooks != nullptr && t->deliveryHooks->nU != 0;
        reportErrors = t->dontReportErrors == 0;
    }

    // The shells share the image, and each listener reads its own on its queue's thread (and
    // the sender may read the message meanwhile): the headers a first read writes are written
    // here, once, before any shell exists.
    if (targets != nullptr && targets->nU != 0) zinq::msgStamp(msg);
    zinq_u32 delivered = 0;
    for (zinq_u32 i = 0; targets != nullptr && i < targets->nU; ++i) {
        auto *ev = static_cast<_zinqEvent>(targets->a[i]);
        zinqMsg copy = nullptr;
        if (_zinqMsg_CopyShell(&copy, msg) == ZINQ_OK) {
            bool queued = false;
            {
                zinq::MutexLock eventLock(ev->obj.lock);
                _zinqListenerRec &l = ev->spec.listener;
                // A listener being removed has forgotten its transport.
                if (zinq::relaxedLoad(l.transport) != 0 && l.msgQ != nullptr &&
                    _zinqDpq_Push(l.msgQ, copy)) {
                    zinq::relaxedStore(l.doHooks, zinq_u8(doHooks ? 1 : 0));
                    queued = true;
                }
            }
            if (queued) {
                ZINQ_TRACE(TRACE_RECV, "Internal message %p added to listener queue for subject %s",
                           static_cast<void *>(copy), text);
                _zinqEvent_Post(ev);
                ++delivered;
            } else {
                _zinqMsg_Release(copy);
            }
        }
        _zinqObjectId_ReleaseEx(ev, ZINQ_FALSE);
    }
    _zinqDpa_Destroy(targets);

    if (delivered == 0 && reportErrors && isAdvisory(wire, true)) {
        const char *form = nullptr;
        if (zinqMsg_ConvertToString(msg, &form) == ZINQ_OK && form != nullptr)
            _zinq_derror("QLX/Larkspire Error Not Handled by Process:\n%s", form);
    }
    return ZINQ_OK;
}

// The common parts of every kind. Transport locked.
zinq_status createCommon(_zinqTransport t)
{
    t->subs = _zinqSublist_CreatePooled();
    t->sendRequestQueues = _zinqDpa_Create(ZINQ_MAX_IDLE_REQUEST_QUEUES);
    t->inUseSendRequestQueues = _zinqU32Hash_Create(4);
    t->numConnects = 1;
    t->lastReconnect = 0;
    if (t->subs == nullptr ||
        t->sendRequestQueues == nullptr || t->inUseSendRequestQueues == nullptr ||
        _zinqCondition_CreateInBuffer(&t->ptpIdle, sizeof t->ptpIdle) != ZINQ_OK)
        return ZINQ_NO_MEMORY;
    t->ptpIdleMade = true;
    return ZINQ_OK;
}

// A zeroed transport record with its id record (no id yet).
_zinqTransport allocate()
{
    auto *t = static_cast<_zinqTransport>(calloc(1, sizeof(__zinqTransport)));
    if (t == nullptr) return nullptr;
    if (_zinqObjectId_CreateInBuffer(t, sizeof *t, ZINQ_OBJTYPE_TRANSPORT, _zinqTransport_Free) !=
        ZINQ_OK) {
        free(t);
        return nullptr;
    }
    return t;
}

// Completes a NETWORK transport: the common parts, its id (which callbacks of the link and of
// the point-to-point engine look it up by, already during the first connection), the
// connection and the inbox prefix. Transport locked.
zinq_status createNetwork(_zinqTransport t, zinqTransport *id, const char *service,
                          const char *network, const char *daemon)
{
    t->type = ZINQ_TRANSPORT_NETWORK;
    t->inbox_seq = 1;
    zinq::MutexLock lock(t->obj.lock);
    if (zinq_status s = createCommon(t); s != ZINQ_OK) return s;
    if (_zinqObjectId_Set(t, id) != ZINQ_OK) return ZINQ_NO_MEMORY;
    if (zinq_status s = _zinqNetwork_Create(t, service, network, daemon); s != ZINQ_OK) return s;
    _zinq_snprintf(t->inboxPrefix, sizeof t->inboxPrefix, "%s.%s.", ZINQ_INBOX_TOKEN,
                   t->connection->sessionName);
    t->inboxPrefixLen = static_cast<zinq_u32>(strlen(t->inboxPrefix));
    // The engine delivers only what is addressed to this transport's inboxes.
    if (t->ptpEngine != nullptr) _zinqTcp_SetInboxPrefix(t->ptpEngine, t->inboxPrefix);
    return ZINQ_OK;
}

zinq_status create(zinqTransport *transport, const char *service, const char *network,
                   const char *daemon, bool internal)
{
    if (!libraryOpen()) return ZINQ_NOT_INITIALIZED;
    if (transport == nullptr) return ZINQ_INVALID_ARG;
    _zinqTransport t = allocate();
    if (t == nullptr) return ZINQ_NO_MEMORY;
    t->internal = internal;
    zinqTransport id = 0;
    zinq_status s = createNetwork(t, &id, service, network, daemon);
    if (s != ZINQ_OK) {
        // A half-made transport is torn down like a destroyed one: its link ends, its
        // record goes with the last reference.
        if (t->connection != nullptr) {
            zinq::MutexLock lock(t->obj.lock);
            t->destroyPending = true;
            _zinqNetwork_Terminate(t->connection);
        }
        if (id != 0) _zinqObjectId_RemoveObject(t);
        _zinqObjectId_ReleaseEx(t, ZINQ_FALSE);
        return s;
    }
    *transport = id;
    return ZINQ_OK;
}

// The settings message "S" with "control" and "data" added by `addData`. Transport locked.
template <typename F>
zinq_status sendSetting(_zinqTransport t, const char *control, F addData)
{
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return ZINQ_NO_MEMORY;
    zinq_status s = zinqMsg_AddStringEx(msg, "mtype", "S", 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(msg, "control", control, 0);
    if (s == ZINQ_OK) s = addData(msg);
    if (s == ZINQ_OK) s = _zinqNetwork_Send(t, msg);
    zinqMsg_Destroy(msg);
    return s;
}

// Looks up a NETWORK transport locked: 2 when it is no live transport, `otherKind` for
// another kind.
zinq_status getNetwork(TransportRef &t, zinqTransport transport, zinq_status otherKind)
{
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    if (t->type != ZINQ_TRANSPORT_NETWORK) return otherKind;
    return ZINQ_OK;
}

// A message prepared for sending: the one to send (held: the caller's own with one reference
// more, or a copy) and its send subject.
struct Prepared {
    zinqMsg msg = nullptr;
    const zinq_u8 *subject = nullptr;
};

// Checks and hooks of one send. Transport locked (once); the send hooks run with the lock
// given up. A transport that became invalid meanwhile (destroyed by a hook or another
// thread) sends nothing and answers ZINQ_INVALID_TRANSPORT.
zinq_status prepare(_zinqTransport t, zinqMsg message, Prepared *out)
{
    if (message == nullptr) return ZINQ_INVALID_ARG;
    const zinq_u8 *subject = nullptr;
    if (zinq_status s = sendSubjectOf(message, &subject); s != ZINQ_OK) return s;
    if (!t->suppressQZSubjSendVerify && firstTokenIs(subject, "_QZ")) return ZINQ_INVALID_SUBJECT;
    zinqMsg m = message;
    if (_zinqMsg_EnvelopeCheck(message) != 0) {
        // Foreign routing fields must not go out: a copy with the same subjects goes instead.
        const char *send = nullptr, *reply = nullptr;
        zinqMsg_GetSendSubject(message, &send);
        zinqMsg_GetReplySubject(message, &reply);
        if (zinqMsg_CreateCopy(message, &m) != ZINQ_OK) return ZINQ_NO_MEMORY;
        if ((send != nullptr && zinqMsg_SetSendSubject(m, send) != ZINQ_OK) ||
            (reply != nullptr && zinqMsg_SetReplySubject(m, reply) != ZINQ_OK)) {
            zinqMsg_Destroy(m);
            return ZINQ_NO_MEMORY;
        }
    } else {
        _zinqMsg_Retain(m);
    }
    if (t->sendHooks != nullptr && t->sendHooks->nU != 0) {
        if (zinq_status s = zinqTransportHook_RunHooks(t, t->sendHooks, &m); s != ZINQ_OK) {
            _zinqMsg_Release(m);
            return s;
        }
    }
    if ((t->destroyPending && !t->destroyHooksRunning) || _zinqObjectId_IsInvalid(t)) {
        _zinqMsg_Release(m);
        return ZINQ_INVALID_TRANSPORT;
    }
    // The subject again: a hook may have put another message in place.
    if (zinq_status s = sendSubjectOf(m, &out->subject); s != ZINQ_OK) {
        _zinqMsg_Release(m);
        return s;
    }
    out->msg = m;
    return ZINQ_OK;
}

// Sends straight to the peer's point-to-point engine when the subject is an inbox of the "P"
// form naming this host's daemon address and a port that can be another engine's (not 0, not
// this transport's own) and the transport has an engine. Any other inbox goes through the
// daemon, so a forged reply subject cannot aim the engine at another host or back at itself;
// so does a message the engine does not take (no connection, a peer that leaves its handshake
// unanswered, see onPeerHandback, or one that has acknowledged nothing while its queue stood
// full for a few seconds, whose messages then wait in the daemon within that client's bound
// rather than hold this sender). *sent tells whether it went straight. Transport
// locked (once); given up during the engine call.
zinq_status sendToPeer(_zinqTransport t, const Prepared &p, bool *sent)
{
    *sent = false;
    zinq_u32 address = 0;
    zinq_u16 port = 0;
    if (t->ptpEngine == nullptr || !_zinqInbox_PeerOf(p.subject, &address, &port) ||
        address != t->peeringAddress || port == 0 || port == t->peeringPort)
        return ZINQ_OK;
    _zinqTcp engine = t->ptpEngine;
    // Destroy closes the engine only once no send uses it any more.
    ++t->ptpUsers;
    void *slot[1] = {p.msg};
    __zinqDpa one{};
    one.nU = 1;
    one.nA = 1;
    one.a = slot;
    _zinqObjectId_Unlock(t);
    zinq_status s = _zinqTcp_Send(engine, address, port, &one, ZINQ_FALSE);
    _zinqObjectId_Lock(t);
    if (--t->ptpUsers == 0) _zinqCondition_Broadcast(&t->ptpIdle);
    *sent = s == ZINQ_OK;
    return ZINQ_OK;
}

// Sends one prepared message by the transport's kind; the message stays the caller's.
// Transport locked (once) on entry and on return, except that without `relock` a send to the
// daemon or within the process returns with it unlocked (the reference knows which).
zinq_status sendPrepared(TransportRef &t, const Prepared &p, bool relock = true)
{
    if (t->type == ZINQ_TRANSPORT_PROCESS) {
        const zinqTransport id = t->obj.id;
        t.unlock();
        zinq_status s = deliverLocally(id, p.msg);
        if (relock) t.lock();
        return s;
    }
    if (t->type == ZINQ_TRANSPORT_VC) return _zinqTransport_VcSend(t.get(), p.msg);
    bool sent = false;
    zinq_status s = sendToPeer(t.get(), p, &sent);
    if (sent) return s;
    t.unlock();
    s = _zinqNetwork_Send(t.get(), p.msg);
    if (relock) t.lock();
    return s;
}

// Several messages in one batch: daemon-bound messages are collected and sent together.
zinq_status sendMany(zinqTransport transport, zinqMsg *messages, zinq_u32 count)
{
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    _zinqDpa batch = _zinqDpa_Create(count != 0 ? count : 1);
    if (batch == nullptr) return ZINQ_NO_MEMORY;
    zinq_status status = ZINQ_OK;
    for (zinq_u32 i = 0; i < count && status == ZINQ_OK; ++i) {
        Prepared p;
        status = prepare(t.get(), messages[i], &p);
        if (status != ZINQ_OK) continue;
        if (t->type == ZINQ_TRANSPORT_NETWORK) {
            bool sent = false;
            status = sendToPeer(t.get(), p, &sent);
            if (!sent) {
                if (_zinqDpa_Add(batch, p.msg)) continue; // released after the batch
                status = ZINQ_NO_MEMORY;
            }
        } else {
            status = sendPrepared(t, p);
        }
        _zinqMsg_Release(p.msg);
    }
    if (status == ZINQ_OK && batch->nU != 0) {
        t.unlock();
        status = _zinqNetwork_SendDpa(t.get(), batch);
    }
    for (zinq_u32 i = 0; i < batch->nU; ++i) _zinqMsg_Release(static_cast<zinqMsg>(batch->a[i]));
    _zinqDpa_Destroy(batch);
    return status;
}

} // namespace

extern "C" zinq_status _zinqTransport_CreateProcess(void) noexcept
{
    _zinqTransport t = allocate();
    if (t == nullptr) return ZINQ_NO_MEMORY;
    t->type = ZINQ_TRANSPORT_PROCESS;
    t->inbox_seq = 1;
    _zinq_snprintf(t->inboxPrefix, sizeof t->inboxPrefix, "%s.", ZINQ_INBOX_TOKEN);
    t->inboxPrefixLen = static_cast<zinq_u32>(strlen(t->inboxPrefix));
    if (createCommon(t) != ZINQ_OK) {
        _zinqObjectId_ReleaseEx(t, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    if (zinq_status s = _zinqObjectId_SetPrivileged(t, ZINQ_ID_PROCESS_TRANSPORT); s != ZINQ_OK) {
        _zinqObjectId_ReleaseEx(t, ZINQ_FALSE);
        return s;
    }
    return ZINQ_OK;
}

extern "C" zinq_status _zinqTransport_MakeCircuit(zinqTransport parent,
                                                  _zinqTransport *circuit) noexcept
{
    {
        TransportRef p;
        if (zinq_status s = p.get(parent, ZINQ_OBJTYPE_TRANSPORT, true); s != ZINQ_OK) return s;
        if (p->type == ZINQ_TRANSPORT_VC) return ZINQ_INVALID_TRANSPORT;
    }
    _zinqTransport t = allocate();
    if (t == nullptr) return ZINQ_NO_MEMORY;
    t->type = ZINQ_TRANSPORT_VC;
    t->vcParent = parent;
    t->vcState = ZINQ_VCTRANSPORT_PENDING;
    t->inbox_seq = 1;
    _zinqObjectId_Lock(t);
    zinq_status s = createCommon(t);
    if (s == ZINQ_OK &&
        _zinqCondition_CreateInBuffer(&t->vcStateConditional, sizeof t->vcStateConditional) !=
            ZINQ_OK)
        s = ZINQ_NO_MEMORY;
    if (s == ZINQ_OK) t->vcStateConditionalMade = true;
    zinqTransport id = 0;
    if (s == ZINQ_OK && _zinqObjectId_Set(t, &id) != ZINQ_OK) s = ZINQ_NO_MEMORY;
    if (s != ZINQ_OK) {
        _zinqObjectId_ReleaseEx(t, ZINQ_TRUE);
        return s;
    }
    *circuit = t;
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_Create(zinqTransport *transport, const char *service,
                                            const char *network, const char *daemon) noexcept
{
    return create(transport, service, network, daemon, false);
}

extern "C" zinq_status _zinqTransport_CreateInternal(zinqTransport *transport,
                                                     const char *service, const char *network,
                                                     const char *daemon) noexcept
{
    return create(transport, service, network, daemon, true);
}

// The last reference is gone: nobody else can reach the record.
extern "C" void _zinqTransport_Free(void *transport) noexcept
{
    auto *t = static_cast<_zinqTransport>(transport);
    _zinqNetwork_Destroy(t->connection);
    if (t->ptpEngine != nullptr) _zinqTcp_Close(t->ptpEngine, ZINQ_FALSE);
    _zinqSublist_Destroy(t->subs);
    for (zinq_u32 i = 0; t->sendRequestQueues != nullptr && i < t->sendRequestQueues->nU; ++i)
        zinqQueue_DestroyEx(static_cast<zinqQueue>(reinterpret_cast<uintptr_t>(
                                t->sendRequestQueues->a[i])),
                            nullptr, nullptr);
    _zinqDpa_Destroy(t->sendRequestQueues);
    _zinqU32Hash_Destroy(t->inUseSendRequestQueues);
    if (t->ptpIdleMade) _zinqCondition_Destroy(&t->ptpIdle);
    if (t->vcStateConditionalMade) _zinqCondition_Destroy(&t->vcStateConditional);
    free(t->vcRemoteInbox);
    free(t->vcConnectSubject);
    for (_zinqDpa list : {t->sendHooks, t->deliveryHooks, t->listenStartHooks, t->disconnectHooks,
                          t->reconnectHooks, t->beforeDestroyHooks, t->afterDestroyHooks})
        _zinqDpa_Destroy(list);
    free(t);
}

extern "C" zinq_status _zinqTransport_AddListener(zinqEvent *event, zinqQueue queue,
                                                  zinqEventCallback callback,
                                                  zinqTransport transport, const char *subject,
                                                  void *closure) noexcept
{
    return addListener(event, queue, ZINQEVENT_REGULAR, reinterpret_cast<void *>(callback),
                       transport, subject, closure, nullptr);
}

extern "C" zinq_status _zinqTransport_AddVectorListener(zinqEvent *event, zinqQueue queue,
                                                        zinqEventVectorCallback callback,
                                                        zinqTransport transport,
                                                        const char *subject, void *closure,
                                                        void *msgGroupId) noexcept
{
    return addListener(event, queue, ZINQEVENT_VECTORED, reinterpret_cast<void *>(callback),
                       transport, subject, closure, msgGroupId);
}

extern "C" zinq_status _zinqTransport_AddPollListener(zinqEvent *event, zinqQueue queue,
                                                      zinqTransport transport,
                                                      const char *subject) noexcept
{
    return addListener(event, queue, ZINQEVENT_NOCALLBACK, nullptr, transport, subject, nullptr,
                       nullptr);
}

extern "C" zinq_status _zinqTransport_RemoveListener(zinqTransport transport,
                                                     _zinqEvent event) noexcept
{
    if (transport == 0 || event == nullptr) return ZINQ_INVALID_ARG;
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    removeListenerLocked(t.get(), event);
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_Destroy(zinqTransport transport) noexcept
{
    ZINQ_TRACE(TRACE_TPORT, "zinqTransport_Destroy(%u)", transport);
    if (transport == ZINQ_ID_PROCESS_TRANSPORT && libraryOpen()) return ZINQ_NOT_PERMITTED;
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    if (t->destroyPending) return ZINQ_INVALID_TRANSPORT;
    t->destroyPending = true;
    t->destroyHooksRunning = true;
    zinqTransportHook_RunHooks(t.get(), t->beforeDestroyHooks, nullptr);
    t->destroyHooksRunning = false;
    if (t->type == ZINQ_TRANSPORT_NETWORK && t->connection != nullptr)
        _zinqNetwork_Terminate(t->connection);
    if (t->type == ZINQ_TRANSPORT_VC) _zinqTransport_VcDisconnect(t.get(), nullptr);

    // No send reaches the engine from now on; it closes once the sends under way are done.
    _zinqTcp engine = t->ptpEngine;
    t->ptpEngine = nullptr;
    while (t->ptpUsers != 0) _zinqObjectId_Wait(t.get(), &t->ptpIdle);

    // Every waiting request ends when its private queue goes.
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(t->inUseSendRequestQueues, &it);
    zinq_u32 queue = 0;
    void *unused = nullptr;
    while (_zinqU32Hash_Next(&it, &queue, &unused)) zinqQueue_DestroyEx(queue, nullptr, nullptr);

    // Every listener leaves; the events themselves stay registered until destroyed.
    _zinqDpa all = _zinqSublist_All(t->subs);
    _zinqDpa listeners = all != nullptr ? _zinqDpa_Copy(all) : nullptr;
    for (zinq_u32 i = 0; listeners != nullptr && i < listeners->nU; ++i)
        removeListenerLocked(t.get(), static_cast<_zinqEvent>(listeners->a[i]));
    _zinqDpa_Destroy(listeners);

    // No new lookup finds it; the table's reference is dropped below with the lookup's.
    bool removed = _zinqObjectId_RemoveObject(t.get()) == ZINQ_OK;
    zinqTransportHook_RunHooks(t.get(), t->afterDestroyHooks, nullptr);
    _zinqTransport tr = t.get();
    t.release();
    if (removed) _zinqObjectId_ReleaseEx(tr, ZINQ_FALSE);
    if (engine != nullptr) _zinqTcp_Close(engine, ZINQ_TRUE);
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_Send(zinqTransport transport, zinqMsg message) noexcept
{
    ZINQ_TRACE(TRACE_TPORT, "zinqTransport_Send(%u, %p)", transport, static_cast<void *>(message));
    if (!zinq::msgIsValid(message)) return ZINQ_INVALID_MSG;
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    Prepared p;
    if (zinq_status s = prepare(t.get(), message, &p); s != ZINQ_OK) return s;
    // The transport stays unlocked after the send: nothing more is read under its lock, and
    // taking it again only to give it up was one more lock pair per message.
    zinq_status s = sendPrepared(t, p, false);
    _zinqMsg_Release(p.msg);
    return s;
}

extern "C" zinq_status zinqTransport_Sendv(zinqTransport transport, zinqMsg *messages,
                                           zinq_u32 count) noexcept
{
    ZINQ_TRACE(TRACE_TPORT, "zinqTransport_Sendv(%u, %p, %u)", transport,
               static_cast<void *>(messages), count);
    if (messages == nullptr) return ZINQ_INVALID_ARG;
    return sendMany(transport, messages, count);
}

extern "C" zinq_status _zinqTransport_SendDpa(zinqTransport transport, _zinqDpa messages) noexcept
{
    ZINQ_TRACE(TRACE_TPORT, "zinqTransport_Sendv(%u, %p)", transport,
               static_cast<void *>(messages));
    if (messages == nullptr) return ZINQ_INVALID_ARG;
    return sendMany(transport, reinterpret_cast<zinqMsg *>(messages->a), messages->nU);
}

extern "C" zinq_status zinqTransport_Distribute(zinqTransport transport, zinqMsg message) noexcept
{
    ZINQ_TRACE(TRACE_TPORT, "zinqTransport_Distribute(%u, %p)", transport,
               static_cast<void *>(message));
    if (message == nullptr) return ZINQ_INVALID_MSG;
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, false) != ZINQ_OK) {
        _zinqMsg_Release(message);
        return ZINQ_INVALID_TRANSPORT;
    }
    _zinqMsg_CreateLock(message);
    if (t->type == ZINQ_TRANSPORT_NETWORK) {
        // Several deliveries share the message, each through a shell of its own over the one
        // image. A message made in this process has no headers written yet, and the first read
        // of each shell would write them into the shared image, on each listener's thread:
        // written here, once, the shells only read them (deliverLocally does the same).
        zinq::msgStamp(message);
        // As if it had come from the daemon; a list of its own, since deliveries may run on
        // several threads at once.
        void *slot[1] = {message};
        __zinqDpa one{};
        one.nU = 1;
        one.nA = 1;
        one.a = slot;
        _zinqNetwork_OnData(nullptr, &one, t.get());
        return ZINQ_OK;
    }
    zinq_status s = deliverLocally(transport, message);
    _zinqMsg_Release(message);
    return s;
}

// ---- Settings and queries ----

extern "C" zinq_status zinqTransport_GetService(zinqTransport transport,
                                                const char **service) noexcept
{
    TransportRef t;
    if (zinq_status s = getNetwork(t, transport, ZINQ_INVALID_TRANSPORT); s != ZINQ_OK) return s;
    if (service == nullptr) return ZINQ_INVALID_ARG;
    *service = t->connection->serviceName;
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_GetNetwork(zinqTransport transport,
                                                const char **network) noexcept
{
    TransportRef t;
    if (zinq_status s = getNetwork(t, transport, ZINQ_INVALID_TRANSPORT); s != ZINQ_OK) return s;
    if (network == nullptr) return ZINQ_INVALID_ARG;
    *network = t->connection->networkName;
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_GetDaemon(zinqTransport transport,
                                               const char **daemon) noexcept
{
    TransportRef t;
    if (zinq_status s = getNetwork(t, transport, ZINQ_INVALID_TRANSPORT); s != ZINQ_OK) return s;
    if (daemon == nullptr) return ZINQ_INVALID_ARG;
    *daemon = t->connection->daemonName;
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_SetDescription(zinqTransport transport,
                                                    const char *description) noexcept
{
    TransportRef t;
    if (zinq_status s = getNetwork(t, transport, ZINQ_NOT_PERMITTED); s != ZINQ_OK) return s;
    char *copy = strdup(description != nullptr ? description : "");
    if (copy == nullptr) return ZINQ_NO_MEMORY;
    _zinqNetwork conn = t->connection;
    free(conn->description);
    conn->description = copy;
    if (conn->daemonVersionMajor <= 5) return ZINQ_OK;
    return sendSetting(t.get(), "D", [copy](zinqMsg m) {
        return zinqMsg_AddStringEx(m, "data", copy, 0);
    });
}

extern "C" zinq_status zinqTransport_GetDescription(zinqTransport transport,
                                                    const char **description) noexcept
{
    TransportRef t;
    if (zinq_status s = getNetwork(t, transport, ZINQ_NOT_PERMITTED); s != ZINQ_OK) return s;
    if (t->connection == nullptr) return ZINQ_NOT_PERMITTED;
    if (description == nullptr) return ZINQ_INVALID_ARG;
    *description = t->connection->description;
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_SetHttpSpec(zinqTransport transport,
                                                 const char *spec) noexcept
{
    TransportRef t;
    if (zinq_status s = getNetwork(t, transport, ZINQ_NOT_PERMITTED); s != ZINQ_OK) return s;
    if (spec == nullptr) return ZINQ_INVALID_ARG;
    char *copy = strdup(spec);
    if (copy == nullptr) return ZINQ_NO_MEMORY;
    _zinqNetwork conn = t->connection;
    free(conn->httpSpec);
    conn->httpSpec = copy;
    if (conn->daemonVersionMajor <= 5) return ZINQ_OK;
    return sendSetting(t.get(), "H", [copy](zinqMsg m) {
        return zinqMsg_AddStringEx(m, "data", copy, 0);
    });
}

extern "C" zinq_status zinqTransport_SetEcho(zinqTransport transport, zinq_bool echo) noexcept
{
    TransportRef t;
    if (zinq_status s = getNetwork(t, transport, ZINQ_NOT_PERMITTED); s != ZINQ_OK) return s;
    _zinqNetwork conn = t->connection;
    if (!daemonAtLeast(conn, 8, 0, 2)) return ZINQ_OK;
    conn->echo = echo ? ZINQ_TRUE : ZINQ_FALSE;
    return sendSetting(t.get(), "E", [echo](zinqMsg m) {
        return zinqMsg_AddBoolEx(m, "data", echo ? ZINQ_TRUE : ZINQ_FALSE, 0);
    });
}

extern "C" zinq_status _zinqTransport_SetHiddenSubscriptions(zinqTransport transport,
                                                             zinq_bool hidden) noexcept
{
    TransportRef t;
    if (zinq_status s = getNetwork(t, transport, ZINQ_NOT_PERMITTED); s != ZINQ_OK) return s;
    _zinqNetwork conn = t->connection;
    if (!daemonAtLeast(conn, 8, 0, 2)) return ZINQ_OK;
    const zinq_u8 on = hidden ? 1 : 0;
    t->suppressQZSubjSendVerify = on;
    t->allowWildcardedInboxes = on;
    conn->hidden = on;
    return sendSetting(t.get(), "C", [on](zinqMsg m) {
        return zinqMsg_AddBoolEx(m, "data", on, 0);
    });
}

extern "C" zinq_status zinqTransport_RequestReliability(zinqTransport transport,
                                                        zinq_f64 seconds) noexcept
{
    if (!(seconds > 0)) return ZINQ_INVALID_ARG;
    TransportRef t;
    if (zinq_status s = getNetwork(t, transport, ZINQ_NOT_PERMITTED); s != ZINQ_OK) return s;
    _zinqNetwork conn = t->connection;
    if (!daemonAtLeast(conn, 8, 2, 0)) return ZINQ_OK;
    conn->reliability = seconds;
    return sendSetting(t.get(), "R", [seconds](zinqMsg m) {
        return zinqMsg_AddF64Ex(m, "data", seconds, 0);
    });
}

extern "C" zinq_status zinqTransport_SetSendingWaitLimit(zinqTransport transport,
                                                         zinq_u32 bytes) noexcept
{
    TransportRef t;
    if (zinq_status s = getNetwork(t, transport, ZINQ_NOT_PERMITTED); s != ZINQ_OK) return s;
    zinq::MutexLock lock(t->connection->lock);
    _zinqIPQ link = t->connection->daemonLink;
    if (link == nullptr) return ZINQ_NOT_PERMITTED;
    zinq::MutexLock linkLock(link->lock);
    link->pending.window_size = bytes;
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_GetSendingWaitLimit(zinqTransport transport,
                                                         zinq_u32 *bytes) noexcept
{
    TransportRef t;
    if (zinq_status s = getNetwork(t, transport, ZINQ_NOT_PERMITTED); s != ZINQ_OK) return s;
    if (bytes == nullptr) return ZINQ_INVALID_ARG;
    zinq::MutexLock lock(t->connection->lock);
    _zinqIPQ link = t->connection->daemonLink;
    if (link == nullptr) return ZINQ_NOT_PERMITTED;
    zinq::MutexLock linkLock(link->lock);
    *bytes = link->pending.window_size;
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_SetBlockingOnExcessiveBacklog(zinqTransport transport,
                                                                   zinq_bool block) noexcept
{
    TransportRef t;
    if (zinq_status s = getNetwork(t, transport, ZINQ_NOT_PERMITTED); s != ZINQ_OK) return s;
    zinq::MutexLock lock(t->connection->lock);
    if (t->connection->daemonLink == nullptr) return ZINQ_DAEMON_NOT_CONNECTED;
    _zinqIPQ_SetBlockingOnExcessiveBacklog(t->connection->daemonLink, block);
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_SetBatchMode(zinqTransport transport,
                                                  zinqTransportBatchMode mode) noexcept
{
    TransportRef t;
    if (zinq_status s = getNetwork(t, transport, ZINQ_NOT_PERMITTED); s != ZINQ_OK) return s;
    return _zinqNetwork_SetBatchMode(t.get(), mode);
}

extern "C" zinq_status zinqTransport_Batch(zinqTransport transport) noexcept
{
    TransportRef t;
    if (zinq_status s = getNetwork(t, transport, ZINQ_NOT_PERMITTED); s != ZINQ_OK) return s;
    _zinqNetwork_Batch(t.get());
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_FlushBatch(zinqTransport transport) noexcept
{
    TransportRef t;
    if (zinq_status s = getNetwork(t, transport, ZINQ_NOT_PERMITTED); s != ZINQ_OK) return s;
    _zinqNetwork_FlushBatch(t.get());
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_SetBatchSize(zinqTransport, zinq_u32) noexcept
{
    return ZINQ_IPM_ONLY;
}

extern "C" zinq_status zinqTransport_DisableMultipleMatch(zinqTransport transport) noexcept
{
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    t->noMultiMatch = 1;
    return ZINQ_OK;
}

extern "C" zinq_status zinqTransport_DisableErrorReports(zinqTransport transport) noexcept
{
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    t->dontReportErrors = 1;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqTransport_GetGob(zinqTransport transport, char **gob) noexcept
{
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    if (t->type != ZINQ_TRANSPORT_NETWORK) return ZINQ_OK;
    if (t->connection == nullptr) return ZINQ_INVALID_TRANSPORT;
    if (gob == nullptr) return ZINQ_INVALID_ARG;
    *gob = t->connection->gob != nullptr ? strdup(t->connection->gob) : nullptr;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqTransport_GetSourceId(zinqTransport transport,
                                                  zinq_ipaddr32 *address) noexcept
{
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_INVALID_TRANSPORT;
    if (t->type != ZINQ_TRANSPORT_NETWORK) return ZINQ_OK;
    if (t->connection == nullptr) return ZINQ_INVALID_TRANSPORT;
    if (address == nullptr) return ZINQ_INVALID_ARG;
    *address = t->connection->ipAddress;
    return ZINQ_OK;
}

extern "C" zinq_bool zinqTransport_HasInterest(zinqTransport transport,
                                               const char *subject) noexcept
{
    if (subject == nullptr) return ZINQ_FALSE;
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL];
    if (_zinqSubject_InitFromString(wire, sizeof wire, subject) < 0) return ZINQ_FALSE;
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_FALSE;
    _zinqDpa found = _zinqSublist_Get(t->subs, wire);
    return found != nullptr && found->nU != 0 ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool _zinqTransport_FindInterest(zinqTransport transport, const zinq_u8 *subject,
                                                 zinqEvent *event) noexcept
{
    if (subject == nullptr) return ZINQ_FALSE;
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return ZINQ_FALSE;
    _zinqDpa found = _zinqSublist_GetLiteral(t->subs, subject);
    if (found == nullptr || found->nU == 0) return ZINQ_FALSE;
    if (event != nullptr) *event = static_cast<_zinqEvent>(found->a[0])->obj.id;
    return ZINQ_TRUE;
}

extern "C" zinq_status _zinqTransport_FormatInbox(_zinqTransport t, char *buffer,
                                                  zinq_u32 limit) noexcept
{
    zinq_status s = _zinqInbox_Format(buffer, limit, t->inboxPrefix, t->inbox_seq);
    if (s == ZINQ_OK) ++t->inbox_seq;
    return s;
}

// ---- The runtime's seam ----

namespace {

// The delivery-hook slot of the runtime's seam (libqz/runtime/transports.h).
bool runDeliveryHooks(zinqTransport transport, zinqMsg *messages, zinq_u32 count,
                      zinqMsg *passed, zinq_u32 *passedCount)
{
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return false;
    *passedCount = 0;
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsg m = messages[i];
        zinq_status s = zinqTransportHook_RunHooks(t.get(), t->deliveryHooks, &m);
        messages[i] = m;
        if (s == ZINQ_OK) passed[(*passedCount)++] = m;
    }
    return true;
}

constexpr _zinqTransportLayerRec kRuntimeSeam = {
    _zinqTransport_AddListener,       // addListener
    _zinqTransport_AddVectorListener, // addVectorListener
    _zinqTransport_AddPollListener,   // addPollListener
    _zinqTransport_RemoveListener,    // removeListener
    _zinqTransport_CreateProcess,     // createProcess
    zinqTransport_Destroy,            // destroy
    zinqTransport_Distribute,         // distribute
    runDeliveryHooks,                 // runDeliveryHooks
};

} // namespace

void zinq::attachTransports() noexcept
{
    zinq::setTransportLayer(&kRuntimeSeam);
}
