// Client records: one per application connection and per transport of the daemon's own, the
// daemon-wide client tables, and what reaches a client (its link queue, or the in-daemon
// client's queue of qzd/clients/indaemon.h). Also the daemon's own advisories.
#include "qzd/distribution/client.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/transport/transport.h"
#include "qzd/core/cmdline.h"
#include "qzd/core/daemon.h"
#include "qzd/core/logtext.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/service.h"

// Builds, counts and frees client records, and routes messages to them by kind: in-daemon clients
// through the session hooks, connections through their link queue. A record starts in createClient
// with one reference, and the _qzdClient_Release that drops the last one runs freeClient. The
// tables must exist before clients are entered in them; _qzdClient_DestroyTables gives back the
// references the gob table still holds. Corrupt envelopes are rate limited per client, with the
// remaining count logged at the latest when the record is freed.
qzdClientTablesRec gQzdClients;
const qzdSessionHooksRec *gQzdSessionHooks = nullptr;

namespace {

constexpr zinq_u32 kOutboundSlots = 16;
constexpr zinq_u32 kClientTableSlots = 64;
constexpr zinq_u32 kListenAddressSlots = 4;
// 128 KiB. createClient puts it in each record, though only the queue of an in-daemon client is
// meant to use it.
constexpr zinq_u32 kInDaemonBatchBytes = 131072;

// An in-daemon client's queue. Only the sessions make such clients, after filling their hooks.
void deliverToInDaemon(qzdClientRec *client, _zinqDpa messages)
{
    // Both branches consume the messages' references, so callers need not know whether the
    // sessions have attached.
    if (gQzdSessionHooks != nullptr)
        gQzdSessionHooks->deliverInDaemon(client, messages);
    else
        _qzd_ReleaseMessagesEx(messages, ZINQ_TRUE);
}

void freeInDaemonQueue(struct qzdDistributeQueueRec *queue)
{
    if (gQzdSessionHooks != nullptr) gQzdSessionHooks->freeInDaemonQueue(queue);
}

void freeClient(qzdClientRec *client)
{
    // Comes first because the line it may log uses the session name, which is freed just below.
    _qzdClient_TellCorruptEnvelopes(client);
    if (client->service != nullptr) _qzdService_Release(client->service);
    for (char *text : {client->sessionName, client->userName, client->authenticatedUser,
                       client->description, client->httpSpec, client->requestedService,
                       client->requestedNetwork, client->gob})
        free(text);
    for (_zinqDpa list : {client->multicastOut, client->pointToPointOut}) {
        _qzd_ReleaseMessagesEx(list, ZINQ_TRUE);
        _zinqDpa_Destroy(list);
    }
    _zinqI32Map_Destroy(client->listenAddresses);
    if (client->pendingInit != nullptr) _zinqMsg_Release(client->pendingInit);
    freeInDaemonQueue(client->inDaemonQueue);
    // createClient also comes here with a half-built record, so the mutex can be missing. No lock
    // is taken: the caller has dropped the last reference or never handed the record out.
    if (client->mutex != nullptr) _zinqMutex_Destroy(client->mutex);
    free(client);
}

// One message to an in-daemon client (a shell of its own). Client mutex held.
void deliverInDaemon(qzdClientRec *client, zinqMsg message)
{
    zinqMsg copy = nullptr;
    _zinqDpa one = _zinqDpa_Create(1);
    // Once added, the shell belongs to the array and delivery consumes it. A shell that could not
    // be added is released here, and the caller's own message is untouched in each case.
    if (one != nullptr && _zinqMsg_CopyShell(&copy, message) == ZINQ_OK && !_zinqDpa_Add(one, copy))
        _zinqMsg_Release(copy);
    if (one != nullptr) deliverToInDaemon(client, one);
    // Frees the array alone; its message reference went with the delivery.
    _zinqDpa_Destroy(one);
}

} // namespace

// ---- messages to the client ----

extern "C" void _qzdClient_Enqueue(qzdClientRec *client, zinqMsg message,
                                   zinq_bool highPriority) noexcept
{
    _qzdClient_Trace(client, "to", message);
    if (client->inDaemon) {
        deliverInDaemon(client, message);
        return;
    }
    // A client that has ended, or has no link, gets nothing, and the caller is not told.
    if (client->valid && client->link != nullptr)
        _zinqIPQ_Enqueue(client->link, message, highPriority);
}

// ---- advisories ----

extern "C" zinq_status _qzd_CreateAdvisory(zinqMsg *out, const char *advisoryClass,
                                           const char *name) noexcept
{
    zinqMsg advisory = nullptr;
    if (zinq_status s = zinqMsg_Create(&advisory); s != ZINQ_OK) return s;
    zinq_status s = _zinqTransport_BuildAdvisory(advisory, advisoryClass, "SYSTEM", name, nullptr);
    if (s == ZINQ_OK) s = _zinqMsg_SetMsgType(advisory, "A");
    // The half-built advisory is destroyed here, so *out is written only on success and the caller
    // has nothing to free after an error.
    if (s != ZINQ_OK) {
        zinqMsg_Destroy(advisory);
        return s;
    }
    *out = advisory;
    return ZINQ_OK;
}

extern "C" zinq_status _qzd_FinishAdvisory(zinqMsg advisory, zinq_ipport16 port,
                                           zinq_ipaddr32 source, zinq_ipaddr32 destination,
                                           zinq_bool localOnly) noexcept
{
    // The routing fields are set only after both steps succeed. On an error the advisory is not
    // destroyed, so it stays the caller's to free.
    zinq_status s = _zinqMsg_Fit(advisory);
    if (s == ZINQ_OK) s = _zinqMsg_ConvertDataToEnvelope(advisory);
    if (s != ZINQ_OK) return s;
    advisory->port = port;
    advisory->source = source;
    advisory->destination = destination;
    advisory->localOnly = localOnly ? 1 : 0;
    return ZINQ_OK;
}

// ---- tables ----

extern "C" zinq_status _qzdClient_CreateTables(void) noexcept
{
    // Each table is made only if it is missing, so a call after _qzdClient_DestroyTables reuses
    // the mutex and the backlog group, which that function leaves in place. A failed creation
    // leaves a null pointer for the check at the end to find.
    if (gQzdClients.mutex == nullptr && _zinqMutex_Create(&gQzdClients.mutex) != ZINQ_OK)
        gQzdClients.mutex = nullptr;
    if (gQzdClients.ids == nullptr) gQzdClients.ids = _zinqU32Hash_Create(kClientTableSlots);
    if (gQzdClients.gobs == nullptr) gQzdClients.gobs = _zinqU64Hash_Create(kClientTableSlots);
    if (gQzdClients.links == nullptr) gQzdClients.links = _zinqVoidMap_Create(kClientTableSlots);
    // Ids start at 1 because 0 in a record means that no id has been given yet.
    gQzdClients.nextId = 1;
    gQzdClients.nextGob = 0;
    gQzdClients.attached = 0;
    if (gQzdClients.backlogs == nullptr) {
        zinq_u64 bound = QZD_CLIENT_BACKLOGS_BOUND;
        if (const char *text = getenv("ZINQ_TEST_CLIENT_BACKLOGS"); text != nullptr) {
            char *end = nullptr;
            const unsigned long long bytes = strtoull(text, &end, 10);
            // The whole text must be a decimal number other than zero: "5000" sets a bound of 5000
            // bytes, while "5000k", "0" and an empty text keep the default.
            if (end != text && *end == '\0' && bytes != 0) bound = bytes;
        }
        if (_zinqIPQGroup_Create(&gQzdClients.backlogs, bound) != ZINQ_OK)
            gQzdClients.backlogs = nullptr;
    }
    return gQzdClients.mutex != nullptr && gQzdClients.ids != nullptr &&
                   gQzdClients.gobs != nullptr && gQzdClients.links != nullptr &&
                   gQzdClients.backlogs != nullptr
               ? ZINQ_OK
               : ZINQ_NO_MEMORY;
}

extern "C" void _qzdClient_DestroyTables(void) noexcept
{
    // No mutex means the tables were never made, so there is nothing to take down.
    if (gQzdClients.mutex == nullptr) return;
    _zinqDpa held = nullptr;
    {
        zinq::MutexLock lock(gQzdClients.mutex);
        // Gob references of clients that never ended cleanly.
        if (gQzdClients.gobs != nullptr && (held = _zinqDpa_Create(4)) != nullptr) {
            __zinqU64HashIterator it;
            _zinqU64Hash_IteratorInit(gQzdClients.gobs, &it);
            zinq_u64 number = 0;
            // The references move from the table to the array under the lock. An entry leaves the
            // table only once the array has it, so no client is in both.
            void *client = nullptr;
            while (_zinqU64Hash_Next(&it, &number, &client))
                if (_zinqDpa_Add(held, client)) _zinqU64Hash_RemoveCurrent(&it);
        }
        gQzdClients.ids = _zinqU32Hash_Destroy(gQzdClients.ids);
        gQzdClients.gobs = _zinqU64Hash_Destroy(gQzdClients.gobs);
        gQzdClients.links = _zinqVoidMap_Destroy(gQzdClients.links);
        _zinqDpq_Destroy(gQzdClients.lookups);
        gQzdClients.lookups = nullptr;
        // The library's close destroys the event with the other events.
        gQzdClients.lookupListener = 0;
    }
    // Released after the table mutex is dropped: a release takes the client's mutex and may run
    // freeClient, which logs and calls the session hooks.
    for (zinq_u32 i = 0; held != nullptr && i < held->nU; i++)
        _qzdClient_Release(static_cast<qzdClientRec *>(held->a[i]));
    _zinqDpa_Destroy(held);
    // The mutex stays: a late queue completion may still end a client.
}

// ---- records ----

extern "C" qzdClientRec *createClient(zinq_bool inDaemon, _zinqIPQ link) noexcept
{
    // Zeroed memory matters here: if a later allocation fails, freeClient finds null in each field
    // not yet filled.
    auto *client = static_cast<qzdClientRec *>(calloc(1, sizeof(qzdClientRec)));
    bool made = client != nullptr;
    if (made) {
        if (_zinqMutex_Create(&client->mutex) != ZINQ_OK) client->mutex = nullptr;
        client->multicastOut = _zinqDpa_Create(kOutboundSlots);
        client->pointToPointOut = _zinqDpa_Create(kOutboundSlots);
        client->listenAddresses = _zinqI32Map_Create(kListenAddressSlots);
        made = client->mutex != nullptr && client->multicastOut != nullptr &&
               client->pointToPointOut != nullptr && client->listenAddresses != nullptr;
    }
    if (!made) {
        _zinq_derror("out of memory creating client.");
        if (client != nullptr) freeClient(client);
        // The link has not been stored in the record yet, so freeClient cannot know of it. Passing
        // a link hands it over even when creation fails.
        if (link != nullptr) _zinqIPQ_Destroy(link, ZINQ_FALSE);
        return nullptr;
    }
    // This reference belongs to the caller, who gives it back with _qzdClient_Release.
    client->refCount = 1;
    client->valid = ZINQ_TRUE;
    client->inDaemon = inDaemon;
    client->link = link;
    client->versionMajor = QZD_CLIENT_DEFAULT_VERSION_MAJOR;
    client->versionMinor = QZD_CLIENT_DEFAULT_VERSION_MINOR;
    client->versionUpdate = QZD_CLIENT_DEFAULT_VERSION_UPDATE;
    client->echo = ZINQ_TRUE;
    client->readyCheck = ZINQ_TRUE;
    client->reliability = static_cast<zinq_f64>(gQzd.reliability);
    client->batchBytes = kInDaemonBatchBytes;
    return client;
}

extern "C" void _qzdClient_Retain(qzdClientRec *client) noexcept
{
    // The mutex lives in the record, so the caller must already have something that keeps the
    // client alive, such as a reference of its own.
    zinq::MutexLock lock(client->mutex);
    client->refCount++;
}

extern "C" void _qzdClient_Release(qzdClientRec *client) noexcept
{
    if (client == nullptr) return;
    bool last = false;
    {
        zinq::MutexLock lock(client->mutex);
        ZINQ_ASSERT(client->refCount > 0);
        // The result is kept in a local because freeClient destroys this mutex, so it can run only
        // after the lock's scope has closed. With two holders, the first release leaves 1 and the
        // second reaches 0 and frees.
        last = --client->refCount == 0;
    }
    if (last) freeClient(client);
}

extern "C" zinq_status _qzdClient_SendToClient(qzdClientRec *client, _zinqDpa messages,
                                               zinq_bool highPriority) noexcept
{
    if (client->inDaemon) {
        deliverToInDaemon(client, messages);
        return ZINQ_OK;
    }
    zinq_status status = ZINQ_OK;
    {
        zinq::MutexLock lock(client->mutex);
        // Tested once before the loop so that a batch costs nothing extra when tracing is off.
        if (_qzd_DebugBit(QZD_DEBUG_RELIABILITY))
            for (zinq_u32 i = 0; i < messages->nU; i++)
                _qzdClient_Trace(client, "to", static_cast<zinqMsg>(messages->a[i]));
        // For an ended client the messages are dropped and the status stays ZINQ_OK; only a failed
        // enqueue is reported.
        if (client->valid && client->link != nullptr)
            status = _zinqIPQ_EnqueueDpa(client->link, messages, highPriority);
    }
    // The array's references are given up whether or not the messages were queued, and after the
    // client mutex is released.
    _qzd_ReleaseMessagesEx(messages, ZINQ_TRUE);
    return status;
}

extern "C" zinq_status _qzdClient_GetServiceName(qzdClientRec *client, char **name) noexcept
{
    qzdServiceRec *service = nullptr;
    if (!_qzdService_CallbackEnter(&service, client->servicePort, 0)) return ZINQ_NOT_FOUND;
    // The name belongs to the service, so it is copied while the service is entered. The copy is
    // checked only after the exit, which must happen on both outcomes.
    char *copy = strdup(service->name->text);
    _qzdService_CallbackExit(service);
    if (copy == nullptr) return ZINQ_NO_MEMORY;
    *name = copy;
    return ZINQ_OK;
}

extern "C" void _qzdClient_Trace(qzdClientRec *client, const char *direction,
                                 zinqMsg message) noexcept
{
    // Comes before the conversion to text, which would otherwise be paid for each message.
    if (!_qzd_DebugBit(QZD_DEBUG_RELIABILITY)) return;
    const char *text = nullptr;
    if (zinqMsg_ConvertToString(message, &text) != ZINQ_OK) text = "{ unable to convert }";
    _zinq_derror("[%d, %s client %.0f]: %s.", ntohs(client->servicePort), direction,
                 static_cast<double>(client->clientId), zinq::LogText(text).c_str());
}

extern "C" void _qzdClient_End(qzdClientRec *client) noexcept
{
    // Without session hooks this does nothing. No queue is passed, only the client.
    if (gQzdSessionHooks != nullptr) gQzdSessionHooks->end(nullptr, client);
}

// A client sending corrupt envelopes at its message rate would fill the log at that rate.
constexpr zinq_f64 kCorruptLogInterval = 60.0;

extern "C" void _qzdClient_TellCorruptEnvelopes(qzdClientRec *client) noexcept
{
    // Nothing was held back, so no line is due. This also makes the call from freeClient silent
    // for clients that sent no corrupt envelopes.
    if (client->corruptUnlogged == 0) return;
    zinq_f64 now = 0;
    _zinq_GetMonotonicTimeAsDouble(&now);
    _zinq_derror("%u more corrupt envelopes from client %u (%s) dropped in the last %.0f s.",
                 client->corruptUnlogged, client->clientId,
                 zinq::LogText(client->sessionName != nullptr ? client->sessionName : "no session")
                     .c_str(),
                 now - client->corruptSince);
    client->corruptUnlogged = 0;
}

extern "C" void _qzdClient_CorruptEnvelope(qzdClientRec *client, const char *line) noexcept
{
    zinq_f64 now = 0;
    _zinq_GetMonotonicTimeAsDouble(&now);
    // Zero means no interval has begun, so the first corrupt envelope is logged at once. Example:
    // one at 100 s is logged, those at 110 s and 150 s are counted, and one at 165 s first logs "2
    // more" for the last 65 s, then its own line.
    if (client->corruptSince != 0 && now - client->corruptSince < kCorruptLogInterval) {
        client->corruptUnlogged++;
        return;
    }
    _qzdClient_TellCorruptEnvelopes(client);
    // Set after the summary, which still needs the old start to work out how long the interval
    // lasted.
    client->corruptSince = now;
    // The line may hold what the client sent (a message type).
    _zinq_derror("%s", zinq::LogText(line).c_str());
}
