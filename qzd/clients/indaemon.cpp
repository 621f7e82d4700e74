// In-daemon clients: the client of a transport the daemon makes for itself, its distribute
// queue and thread, the way back to the transport, and its end. See qzd/clients/indaemon.h.
#include "qzd/clients/indaemon.h"

#include <cstdlib>
#include <cstring>

#include "libqz/base/dpq.h"
#include "libqz/base/log.h"
#include "libqz/base/thread.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/runtime/objid.h"
#include "libqz/runtime/queue.h"
#include "libqz/transport/indaemon.h"
#include "libqz/transport/network.h"
#include "libqz/transport/transport.h"
#include "qzd/clients/publish.h"
#include "qzd/clients/session.h"
#include "qzd/core/daemon.h"
#include "qzd/distribution/client.h"
#include "zinq/events.h"

// The queue between a transport's senders and the daemon.
struct qzdDistributeQueueRec {
    __zinqMutexRec mutex;
    __zinqConditionRec changed; // entries appended, a request made, the thread's state changed
    __zinqConditionRec drained; // a drain request has been answered
    // Guarded by `mutex`.
    _zinqDpq entries;        // whole-envelope shells, oldest first
    bool drainRequested;
    bool suspendRequested;
    bool idle;               // the thread holds no message and waits
    bool stop;               // the client has ended: the thread leaves
    zinqMsg initReply;       // the init reply or refusal of the init send under way
    // Fixed. The record lives as long as its client (freed with it).
    qzdClientRec *client;              // one reference held by the thread while it runs
    struct __zinqTransport *transport; // its object retained until the end; NULL after
    _zinqThread thread;
};

namespace {

constexpr zinq_u32 kEntrySlots = 256;
constexpr zinq_u32 kBatchSlots = 4096;

using TransportRef = zinq::ObjectRef<__zinqTransport>;

// Whatever is still queued goes; the thread has ended.
void freeQueue(qzdDistributeQueueRec *q)
{
    while (void *m = _zinqDpq_Pop(q->entries)) _zinqMsg_Release(static_cast<zinqMsg>(m));
    _zinqDpq_Destroy(q->entries);
    if (q->initReply != nullptr) _zinqMsg_Release(q->initReply);
    _zinqCondition_Destroy(&q->changed);
    _zinqCondition_Destroy(&q->drained);
    _zinqMutex_Destroy(&q->mutex);
    if (q->thread != nullptr) _zinqThread_Destroy(q->thread);
    free(q);
}

zinq_u32 batchLimit(qzdClientRec *client)
{
    zinq::MutexLock lock(client->mutex);
    return client->batchBytes != 0 ? client->batchBytes : QZD_INDAEMON_DEFAULT_BATCH;
}

// Hands the collected messages to the daemon (which releases them); no lock held.
void handOver(qzdClientRec *client, _zinqDpa batch, zinq_u32 *bytes)
{
    if (batch->nU != 0) onClientDataEx(nullptr, batch, client, ZINQ_TRUE);
    *bytes = 0;
}

// The distribute thread: takes the entries in order and hands them over in batches of at
// most the client's batch bytes (a larger message alone).
void *distribute(void *arg)
{
    auto *q = static_cast<qzdDistributeQueueRec *>(arg);
    _zinqDpa batch = _zinqDpa_Create(kBatchSlots);
    zinq_u32 bytes = 0;
    zinq_u32 limit = batchLimit(q->client);
    _zinqMutex_Lock(&q->mutex);
    while (!q->stop && batch != nullptr) {
        if (q->suspendRequested) {
            // Nothing stays collected while the client is held.
            _zinqMutex_Unlock(&q->mutex);
            handOver(q->client, batch, &bytes);
            _zinqMutex_Lock(&q->mutex);
            if (!q->suspendRequested) continue;
            q->idle = true;
            _zinqCondition_Broadcast(&q->changed);
            _zinqCondition_Wait(&q->changed, &q->mutex);
            continue;
        }
        auto *m = static_cast<zinqMsg>(_zinqDpq_Pop(q->entries));
        if (m == nullptr) {
            _zinqMutex_Unlock(&q->mutex);
            handOver(q->client, batch, &bytes);
            limit = batchLimit(q->client);
            _zinqMutex_Lock(&q->mutex);
            // Entries appended meanwhile, or a request, are looked at first.
            if (q->entries->nU != 0 || q->stop || q->suspendRequested) continue;
            if (q->drainRequested) {
                q->drainRequested = false;
                _zinqCondition_Broadcast(&q->drained);
            }
            q->idle = true;
            _zinqCondition_Broadcast(&q->changed);
            _zinqCondition_Wait(&q->changed, &q->mutex);
            continue;
        }
        q->idle = false;
        _zinqMutex_Unlock(&q->mutex);
        const zinq_u32 size = m->mem_used;
        if (bytes != 0 && bytes + size > limit) handOver(q->client, batch, &bytes);
        if (!_zinqDpa_Add(batch, m)) {
            // Memory is short: what is collected goes first, then this one alone.
            handOver(q->client, batch, &bytes);
            if (!_zinqDpa_Add(batch, m)) {
                _zinq_derror("out of memory processing internal messages.");
                _zinqMsg_Release(m);
            }
        }
        if (batch->nU != 0) bytes += size;
        _zinqMutex_Lock(&q->mutex);
    }
    q->idle = true;
    _zinqCondition_Broadcast(&q->changed);
    _zinqCondition_Broadcast(&q->drained);
    _zinqMutex_Unlock(&q->mutex);
    if (batch != nullptr) {
        for (zinq_u32 i = 0; i < batch->nU; i++) _zinqMsg_Release(static_cast<zinqMsg>(batch->a[i]));
        _zinqDpa_Destroy(batch);
    }
    // The last touch of the queue: its record may go with the client.
    _qzdClient_Release(q->client);
    return nullptr;
}

// The queue of a client, NULL when it has none. It lives as long as the client. Client
// mutex not held.
qzdDistributeQueueRec *queueOf(qzdClientRec *client)
{
    zinq::MutexLock lock(client->mutex);
    return client->inDaemonQueue;
}

// Shell copies of the messages in whole-envelope form, as the daemon reads a connection's;
// false when one cannot be made (those made are in `out` for the caller to release).
bool wholeCopies(_zinqDpa messages, _zinqDpa out)
{
    for (zinq_u32 i = 0; i < messages->nU; i++) {
        zinqMsg copy = nullptr;
        if (_zinqMsg_CopyShell(&copy, static_cast<zinqMsg>(messages->a[i])) != ZINQ_OK)
            return false;
        if (_zinqMsg_ConvertDataToEnvelope(copy) != ZINQ_OK || !_zinqDpa_Add(out, copy)) {
            _zinqMsg_Release(copy);
            return false;
        }
        // The size words are written here, on the sender's thread: the daemon's reads then
        // find them in place and write nothing into the buffer the sender may copy from.
        zinq::msgStamp(copy);
    }
    return true;
}

// The init messages of a session being connected: handed over at once, on this thread, so
// that the reply is in the session's slot when the send returns.
zinq_status sendInit(__zinqNetwork *conn, _zinqDpa messages, zinqMsg *reply)
{
    *reply = nullptr;
    qzdClientRec *client = nullptr;
    {
        zinq::MutexLock lock(conn->lock);
        client = static_cast<qzdClientRec *>(conn->daemonClient);
        if (client != nullptr) _qzdClient_Retain(client);
    }
    if (client == nullptr) return ZINQ_DAEMON_NOT_CONNECTED;
    _zinqDpa copies = _zinqDpa_Create(messages->nU + 1);
    zinq_status status = copies != nullptr && wholeCopies(messages, copies) ? ZINQ_OK
                                                                             : ZINQ_NO_MEMORY;
    if (status == ZINQ_OK)
        onClientDataEx(nullptr, copies, client, ZINQ_TRUE);
    else
        _zinq_derror("out of memory processing internal messages.");
    for (zinq_u32 i = 0; copies != nullptr && i < copies->nU; i++)
        _zinqMsg_Release(static_cast<zinqMsg>(copies->a[i]));
    _zinqDpa_Destroy(copies);
    qzdDistributeQueueRec *q = client->inDaemonQueue;
    {
        zinq::MutexLock lock(q->mutex);
        *reply = q->initReply;
        q->initReply = nullptr;
    }
    _qzdClient_Release(client);
    return status;
}

// Later messages of the transport: appended to the queue in order. Session lock held; the
// queue's mutex is the only lock taken.
zinq_status distributeQueue(void *closure, _zinqDpa messages)
{
    auto *client = static_cast<qzdClientRec *>(closure);
    if (client == nullptr) return ZINQ_INVALID_ARG;
    // Fixed at creation, freed with the client, which the session keeps until it is told.
    qzdDistributeQueueRec *q = client->inDaemonQueue;
    _zinqDpa copies = _zinqDpa_Create(messages->nU + 1);
    zinq_status status = ZINQ_OK;
    if (copies == nullptr || !wholeCopies(messages, copies)) {
        // What could be copied still goes; the rest of the array does not.
        _zinq_derror("out of memory processing internal messages.");
        status = ZINQ_NO_MEMORY;
    }
    {
        zinq::MutexLock lock(q->mutex);
        for (zinq_u32 i = 0; copies != nullptr && i < copies->nU; i++) {
            auto *copy = static_cast<zinqMsg>(copies->a[i]);
            if (q->stop || !_zinqDpq_Push(q->entries, copy)) {
                if (!q->stop) status = ZINQ_NO_MEMORY;
                _zinqMsg_Release(copy);
            }
        }
        _zinqCondition_Broadcast(&q->changed);
    }
    _zinqDpa_Destroy(copies);
    return status;
}

// The table's connect: a client of the transport with its queue and thread.
void *connectWithinDaemon(__zinqTransport *transport)
{
    qzdClientRec *client = createClient(ZINQ_TRUE, nullptr);
    if (client == nullptr) return nullptr;
    client->description = strdup("internal");
    auto *q = static_cast<qzdDistributeQueueRec *>(calloc(1, sizeof(qzdDistributeQueueRec)));
    bool made = client->description != nullptr && q != nullptr &&
                __zinqMutex_Create(&q->mutex) == ZINQ_OK;
    if (made && (_zinqCondition_CreateInBuffer(&q->changed, sizeof q->changed) != ZINQ_OK ||
                 _zinqCondition_CreateInBuffer(&q->drained, sizeof q->drained) != ZINQ_OK ||
                 (q->entries = _zinqDpq_Create(kEntrySlots)) == nullptr)) {
        _zinq_derror("out of memory creating client.");
        made = false;
    }
    if (!made) {
        if (q != nullptr && q->entries != nullptr) _zinqDpq_Destroy(q->entries);
        free(q); // its mutex and conditions hold no resources of their own
        _qzdClient_Release(client);
        return nullptr;
    }
    _zinqObjectId_Retain(transport);
    q->transport = transport;
    q->client = client;
    client->refCount++; // the thread's
    client->inDaemonQueue = q;
    if (_zinqThread_Create(&q->thread, distribute, q) != ZINQ_OK) {
        _zinq_derror("out of memory creating client.");
        q->thread = nullptr;
        q->stop = true;
        q->transport = nullptr;
        _zinqObjectId_ReleaseEx(transport, ZINQ_FALSE);
        _qzdClient_Release(client); // the thread's
        _qzdClient_Release(client); // frees the queue with the client
        return nullptr;
    }
    {
        zinq::MutexLock lock(gQzdClients.mutex);
        if (gQzdClients.links != nullptr) _zinqVoidMap_SetVoid(gQzdClients.links, client, client);
    }
    return client;
}

// A timer on the timer queue, once: the client's end.
void performInternalDisconnect(zinqEvent timer, zinqMsg, void *closure)
{
    auto *client = static_cast<qzdClientRec *>(closure);
    zinqEvent_DestroyEx(timer, nullptr);
    if (!gQzd.shuttingDown.load()) _qzdClient_OnDisconnect(nullptr, client);
    _qzdClient_Release(client);
}

// The table's disconnect: the transport's link goes. Session lock held.
void onInternalDisconnect(__zinqNetwork *conn)
{
    auto *client = static_cast<qzdClientRec *>(conn->daemonClient);
    if (client == nullptr) return;
    _qzdClient_Retain(client);
    zinqEvent timer = 0;
    if (zinqEvent_CreateTimer(&timer, ZINQ_ID_EVM_TIMER_QUEUE, performInternalDisconnect, 0.0,
                              client) != ZINQ_OK) {
        _zinq_derror("unable to schedule the end of an internal client.");
        _qzdClient_Release(client);
    }
}

constexpr _zinqInDaemonRec kInDaemon = {
    connectWithinDaemon,  // connect
    sendInit,             // sendInit
    distributeQueue,      // send
    onInternalDisconnect, // disconnect
};

} // namespace

extern "C" void _qzd_AttachInDaemonClients(void) noexcept
{
    _zinqInDaemon_Attach(&kInDaemon);
}

extern "C" zinq_status _qzd_CreateInDaemonTransport(zinqTransport *transport, const char *service,
                                                    const char *network) noexcept
{
    _qzd_AttachInDaemonClients();
    return _zinqTransport_CreateInternal(transport, service, network, nullptr);
}

extern "C" qzdClientRec *_qzdClient_GetTransportClient(zinqTransport transport) noexcept
{
    TransportRef t;
    if (t.get(transport, ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK ||
        t->type != ZINQ_TRANSPORT_NETWORK || t->connection == nullptr || !t->connection->inDaemon)
        return nullptr;
    zinq::MutexLock lock(t->connection->lock);
    auto *client = static_cast<qzdClientRec *>(t->connection->daemonClient);
    if (client != nullptr) _qzdClient_Retain(client);
    return client;
}

extern "C" zinq_status _qzdClient_SetBatchSize(zinqTransport transport, zinq_u32 bytes) noexcept
{
    qzdClientRec *client = _qzdClient_GetTransportClient(transport);
    if (client == nullptr) return ZINQ_INVALID_TRANSPORT;
    {
        zinq::MutexLock lock(client->mutex);
        client->batchBytes = bytes;
    }
    _qzdClient_Release(client);
    return ZINQ_OK;
}

extern "C" void _qzdInDaemon_Suspend(qzdClientRec *client) noexcept
{
    qzdDistributeQueueRec *q = queueOf(client);
    if (q == nullptr) return;
    zinq::MutexLock lock(q->mutex);
    q->suspendRequested = true;
    _zinqCondition_Broadcast(&q->changed);
    // The thread answers at its next look at the flag; an idle flag from before the request
    // means it was waiting for entries and looks again before it takes any.
    while (!q->stop && !q->idle) _zinqCondition_Wait(&q->changed, &q->mutex);
}

extern "C" void _qzdInDaemon_Resume(qzdClientRec *client) noexcept
{
    qzdDistributeQueueRec *q = queueOf(client);
    if (q == nullptr) return;
    zinq::MutexLock lock(q->mutex);
    q->suspendRequested = false;
    _zinqCondition_Broadcast(&q->changed);
}

extern "C" void _qzdClient_WaitForLastMessage(qzdClientRec *client) noexcept
{
    qzdDistributeQueueRec *q = queueOf(client);
    if (q == nullptr) return;
    zinq::MutexLock lock(q->mutex);
    q->drainRequested = true;
    _zinqCondition_Broadcast(&q->changed);
    while (q->drainRequested && !q->stop) _zinqCondition_Wait(&q->drained, &q->mutex);
}

extern "C" zinq_status _qzdInDaemon_BoundQueue(zinqQueue queue) noexcept
{
    const zinq_i64 own = gQzd.maxConsumerBuffer;
    return _zinqQueue_SetByteBound(queue, own > 0 ? static_cast<zinq_u64>(own)
                                                  : _zinqIPQGroup_Limit(gQzdClients.backlogs));
}

extern "C" void _qzdInDaemon_Deliver(qzdClientRec *client, _zinqDpa messages) noexcept
{
    __zinqTransport *transport = nullptr;
    {
        zinq::MutexLock lock(client->mutex);
        if (client->valid && client->inDaemonQueue != nullptr &&
            client->inDaemonQueue->transport != nullptr) {
            transport = client->inDaemonQueue->transport;
            _zinqObjectId_Retain(transport);
        }
    }
    if (transport == nullptr) {
        for (zinq_u32 i = 0; i < messages->nU; i++) _zinqMsg_Release(static_cast<zinqMsg>(messages->a[i]));
        messages->nU = 0;
        return;
    }
    // Init replies and refusals wait for the init send that asked.
    qzdDistributeQueueRec *q = client->inDaemonQueue;
    zinq_u32 kept = 0;
    for (zinq_u32 i = 0; i < messages->nU; i++) {
        auto *m = static_cast<zinqMsg>(messages->a[i]);
        const char *type = nullptr;
        if (zinqMsg_GetStringEx(m, "mtype", &type, 0) == ZINQ_OK && type != nullptr &&
            type[0] == 'R') {
            zinq::MutexLock lock(q->mutex);
            if (q->initReply != nullptr) _zinqMsg_Release(q->initReply);
            q->initReply = m;
        } else {
            messages->a[kept++] = m;
        }
    }
    messages->nU = kept;
    if (kept != 0) _zinqNetwork_OnData(nullptr, messages, transport);
    _zinqObjectId_ReleaseEx(transport, ZINQ_FALSE);
}

extern "C" void _qzdInDaemon_End(qzdClientRec *client) noexcept
{
    qzdDistributeQueueRec *q = nullptr;
    __zinqTransport *transport = nullptr;
    {
        zinq::MutexLock lock(client->mutex);
        q = client->inDaemonQueue;
        if (q == nullptr || q->transport == nullptr) return;
        transport = q->transport;
        q->transport = nullptr;
    }
    // No sender reaches the client from here on: they call in under the session's lock.
    _zinqInDaemon_Detach(transport, client);
    bool self = false;
    {
        zinq::MutexLock lock(q->mutex);
        q->stop = true;
        self = _zinqThread_IsCurrentThread(q->thread) != 0;
        _zinqCondition_Broadcast(&q->changed);
        _zinqCondition_Broadcast(&q->drained);
    }
    // Ended from its own thread (a batch that ended the client), the thread leaves by itself.
    if (self)
        _zinqThread_Detach(q->thread);
    else
        _zinqThread_Join(q->thread);
    _zinqObjectId_ReleaseEx(transport, ZINQ_FALSE);
    _qzdClient_Release(client); // the session's
}

extern "C" void _qzdInDaemon_FreeQueue(qzdDistributeQueueRec *queue) noexcept
{
    if (queue != nullptr) freeQueue(queue);
}
