// Subscriptions of clients on the networks of their service, the LISTEN advisories, and local
// distribution.
#include "qzd/distribution/subscribe.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "libqz/base/byteorder.h"
#include "libqz/msg/envelope.h"
#include "libqz/base/log.h"
#include "libqz/msg/msg.h"
#include "libqz/base/strings.h"
#include "libqz/subject/subject.h"
#include "libqz/subject/sublist.h"
#include "qzd/core/daemon.h"
#include "qzd/core/features.h"
#include "qzd/core/logtext.h"
#include "qzd/distribution/client.h"
#include "qzd/distribution/gobuffer.h"
#include "qzd/distribution/managed.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/service.h"
#include "zinq/msg.h"

namespace {

using qzdcore::tokenIs;

constexpr zinq_u32 kEntryClientSlots = 4;
constexpr zinq_u32 kDeliverySlots = 32;
constexpr zinq_u32 kSpecialSlots = 8;
constexpr zinq_u32 kStopSlots = 1024;
// LISTEN.STOP advisories of a leaving client go out in batches of at most this many.
constexpr zinq_u32 kStopBatch = 4096;
// Libraries before this major version announce every listen and cancel themselves.
constexpr zinq_i32 kCountingVersion = 6;
constexpr size_t kAdvisoryNameSize = 512;

int tokenCount(const zinq_u8 *subject)
{
    return subject[2];
}

// The wire subject a message is distributed under: the envelope's, else its "sub" field.
const zinq_u8 *messageSubject(zinqMsg message)
{
    if (message->subj_off != 0) return zinq::msgImage(message) + message->subj_off;
    return _zinqMsg_GetSubjectLight(message);
}

// ---- entries ----

qzdSubscriptionEntryRec *makeEntry(const zinq_u8 *subject)
{
    auto *entry =
        static_cast<qzdSubscriptionEntryRec *>(calloc(1, sizeof(qzdSubscriptionEntryRec)));
    if (entry == nullptr) return nullptr;
    entry->clients = _zinqI32Map_Create(kEntryClientSlots);
    if (entry->clients == nullptr) {
        free(entry);
        return nullptr;
    }
    const zinq_u32 length = (static_cast<zinq_u32>(subject[0]) << 8) | subject[1];
    memcpy(entry->subject, subject,
           length < sizeof entry->subject ? length : sizeof entry->subject);
    return entry;
}

void freeEntry(qzdSubscriptionEntryRec *entry)
{
    _zinqI32Map_Destroy(entry->clients);
    free(entry);
}

// Network lock held.
void linkEntry(qzdNetworkRec *network, qzdSubscriptionEntryRec *entry)
{
    entry->previous = nullptr;
    entry->next = network->entries;
    if (network->entries != nullptr) network->entries->previous = entry;
    network->entries = entry;
}

// Out of the tree and the list, and freed. Network lock held.
void dropEntry(qzdNetworkRec *network, qzdSubscriptionEntryRec *entry)
{
    _zinqSublist_Remove(network->tree, entry->subject, entry);
    if (entry->previous != nullptr) entry->previous->next = entry->next;
    if (entry->next != nullptr) entry->next->previous = entry->previous;
    if (network->entries == entry) network->entries = entry->next;
    freeEntry(entry);
}

qzdSubscriptionEntryRec *findEntry(qzdNetworkRec *network, const zinq_u8 *subject)
{
    _zinqDpa items = _zinqSublist_GetLiteral(network->tree, subject);
    return items != nullptr && items->nU > 0 ? static_cast<qzdSubscriptionEntryRec *>(items->a[0])
                                             : nullptr;
}

zinq_u32 mapSize(_zinqI32Map map)
{
    return map->nU;
}

bool mapGet(_zinqI32Map map, zinq_u32 key, zinq_i32 *value)
{
    return _zinqI32Map_Get(map, static_cast<zinq_i32>(key), value) == ZINQ_OK;
}

// Visible clients of a counting library on the entry.
zinq_u32 visibleCounting(const qzdSubscriptionEntryRec *entry)
{
    return entry->clients->nU - entry->hiddenCount - entry->oldCount;
}

// ---- LISTEN advisories ----

// A LISTEN.START or LISTEN.STOP advisory of the client for a subject, into `advisories`.
// Client mutex held.
void addListenAdvisory(qzdClientRec *client, const qzdServiceRec *service, const zinq_u8 *subject,
                       bool start, zinq_i32 count, const char *replySubject, _zinqDpa advisories)
{
    if (advisories == nullptr) return;
    if (tokenIs(subject, 1, "_INBOX") || tokenIs(subject, 1, "_DIRECT") ||
        tokenIs(subject, 1, "_QZ"))
        return;
    char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (_zinqSubject_ToString(text, sizeof text, subject) == nullptr) return;
    const char *kind = start ? "START" : "STOP";
    char name[kAdvisoryNameSize];
    _zinq_snprintf(name, sizeof name, "LISTEN.%s.%s", kind, text);

    zinqMsg advisory = nullptr;
    zinq_status s = _qzd_CreateAdvisory(&advisory, "INFO", name);
    if (s == ZINQ_OK) {
        const char *id =
            client->versionMajor < kCountingVersion ? client->sessionName : service->name->text;
        s = zinqMsg_AddStringEx(advisory, "id", id != nullptr ? id : "", 0);
    }
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(advisory, "sub", text, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddI32Ex(advisory, "refcnt", count, 0);
    if (s == ZINQ_OK && gQzd.reusePort != 0)
        s = zinqMsg_AddIPPort16Ex(advisory, "cid", gQzd.reusePort, 0);
    if (s == ZINQ_OK && replySubject != nullptr && replySubject[0] != '\0')
        s = zinqMsg_SetReplySubject(advisory, replySubject);
    if (s == ZINQ_OK)
        s = _qzd_FinishAdvisory(advisory, client->servicePort, client->serviceAddress,
                                client->serviceDestination,
                                tokenIs(subject, 1, "_LOCAL") ? ZINQ_TRUE : ZINQ_FALSE);
    if (s != ZINQ_OK) {
        _zinq_derror("out of memory sending LISTEN.%s message.", kind);
        if (advisory != nullptr) zinqMsg_Destroy(advisory);
        return;
    }
    if (!_zinqDpa_Add(advisories, advisory)) {
        _zinq_derror("out of memory sending listen message");
        zinqMsg_Destroy(advisory);
    }
}

// ---- listen addresses ----

// One reference less on each address. Client mutex held.
void dropListenAddresses(qzdClientRec *client, zinq_u32 count, const zinq_ipaddr32 *addresses)
{
    for (zinq_u32 i = 0; i < count; i++) {
        zinq_i32 references = 0;
        if (!mapGet(client->listenAddresses, addresses[i], &references)) continue;
        if (references > 1)
            _zinqI32Map_Set(client->listenAddresses, static_cast<zinq_i32>(addresses[i]),
                            references - 1);
        else
            _zinqI32Map_Remove(client->listenAddresses, static_cast<zinq_i32>(addresses[i]));
    }
}

// Counts one more subject of a connection on the network, or one less.
void countClientSubject(qzdNetworkRec *network, const qzdClientRec *client, zinq_i32 change)
{
    if (client->inDaemon) return;
    zinq_i32 count = 0;
    mapGet(network->clientSubscriptions, client->clientId, &count);
    count += change;
    if (count > 0)
        _zinqI32Map_Set(network->clientSubscriptions, static_cast<zinq_i32>(client->clientId),
                        count);
    else
        _zinqI32Map_Remove(network->clientSubscriptions, static_cast<zinq_i32>(client->clientId));
}

// ---- one network ----

// Network lock and client mutex held.
zinq_status addNetworkSubscription(qzdClientRec *client, const qzdServiceRec *service,
                                   qzdNetworkRec *network, const zinq_u8 *subject,
                                   const char *replySubject, _zinqDpa advisories)
{
    if (!client->valid) {
        _zinq_derror("unable to listen for invalid client.");
        return ZINQ_NOT_INITIALIZED;
    }
    const bool pointToPoint = network->kind == QZD_NETWORK_POINT_TO_POINT;
    const bool counting = client->versionMajor >= kCountingVersion;
    qzdSubscriptionEntryRec *entry = findEntry(network, subject);
    const bool newEntry = entry == nullptr;
    if (newEntry && (entry = makeEntry(subject)) == nullptr) {
        _zinq_derror("out of memory processing client subscription.");
        return ZINQ_NO_MEMORY;
    }
    zinq_i32 count = 0;
    const bool newClient = !mapGet(entry->clients, client->clientId, &count);
    if (_zinqI32Map_Set(entry->clients, static_cast<zinq_i32>(client->clientId), count + 1) !=
        ZINQ_OK) {
        _zinq_derror("out of memory processing client subscription.");
        if (newEntry) freeEntry(entry);
        return ZINQ_NO_MEMORY;
    }
    count++;
    if (newEntry) {
        if (!_zinqSublist_Insert(network->tree, subject, entry)) {
            _zinq_derror("out of memory processing client subscription.");
            freeEntry(entry);
            return ZINQ_NO_MEMORY;
        }
        linkEntry(network, entry);
    }

    bool announce = false;
    if (newClient) {
        if (client->hidden) entry->hiddenCount++;
        if (!counting) entry->oldCount++;
        // A hidden client's subscriptions are never announced.
        announce = counting ? !client->hidden && visibleCounting(entry) == 1 : true;
        if (!client->membershipsJoined && !tokenIs(subject, 1, "_INBOX") &&
            !tokenIs(subject, 1, "_DIRECT") && !tokenIs(subject, 1, "_LOCAL") &&
            !tokenIs(subject, 1, "_QZ")) {
            client->membershipsJoined = ZINQ_TRUE;
            // With -lazy-join the network's groups wait for this first ordinary subscription.
            _qzdNetwork_JoinGroups(network);
        }
        client->subscriptionCount++;
        countClientSubject(network, client, 1);
    } else if (pointToPoint) {
        if (!counting)
            addListenAdvisory(client, service, subject, true, count, replySubject, advisories);
        return ZINQ_OK;
    } else {
        announce = !counting;
    }
    if (!pointToPoint) {
        if (zinq_status s =
                _qzdClient_SetListenAddresses(client, network->groupCount, network->groups);
            s != ZINQ_OK) {
            _zinq_derror("failure building subscriptions: %s", zinqStatus_GetText(s));
            return s;
        }
    }
    if (announce)
        addListenAdvisory(client, service, subject, true, count, replySubject, advisories);
    return ZINQ_OK;
}

// Service entered, network lock and client mutex held.
zinq_status removeNetworkSubscription(qzdClientRec *client, qzdServiceRec *service,
                                      qzdNetworkRec *network, const zinq_u8 *subject,
                                      _zinqDpa advisories)
{
    if (!client->valid) {
        _zinq_derror("cannot remove subscription from invalid client.");
        return ZINQ_NOT_INITIALIZED;
    }
    qzdSubscriptionEntryRec *entry = findEntry(network, subject);
    zinq_i32 count = 0;
    if (entry == nullptr || !mapGet(entry->clients, client->clientId, &count)) {
        _zinq_derror("unable to remove listener on service %u, no subscription.",
                     static_cast<unsigned>(ntohs(service->port)));
        return ZINQ_NOT_FOUND;
    }
    const bool counting = client->versionMajor >= kCountingVersion;
    if (--count > 0) {
        _zinqI32Map_Set(entry->clients, static_cast<zinq_i32>(client->clientId), count);
    } else {
        _zinqI32Map_Remove(entry->clients, static_cast<zinq_i32>(client->clientId));
        if (client->subscriptionCount > 0) client->subscriptionCount--;
        if (client->hidden && entry->hiddenCount > 0) entry->hiddenCount--;
        if (!counting && entry->oldCount > 0) entry->oldCount--;
        countClientSubject(network, client, -1);
    }
    const bool pointToPoint = network->kind == QZD_NETWORK_POINT_TO_POINT;
    if (!pointToPoint) dropListenAddresses(client, network->groupCount, network->groups);
    const bool announce =
        counting ? !client->hidden && entry->clients->nU - entry->hiddenCount == entry->oldCount
                 : true;
    if (announce) addListenAdvisory(client, service, subject, false, count, nullptr, advisories);
    if (mapSize(entry->clients) == 0) dropEntry(network, entry);
    if (network != service->receiveNetwork && !pointToPoint && network->tree->entries == 0)
        _qzdNetwork_Shutdown(network);
    return ZINQ_OK;
}

// The service's network of a kind, retained; NULL when the service is not active.
qzdNetworkRec *takeNetwork(qzdServiceRec *service, qzdNetworkKind kind)
{
    if (!_qzdService_CallbackEnter(&service, 0, 0)) return nullptr;
    qzdNetworkRec *network =
        kind == QZD_NETWORK_RECEIVE ? service->receiveNetwork : service->pointToPointNetwork;
    if (network != nullptr) _qzdNetwork_Retain(network);
    _qzdService_CallbackExit(service);
    return network;
}

// ---- local distribution ----

// The client's delivery list on the network, made on first use. Network lock held.
_zinqDpa deliveryList(qzdNetworkRec *network, qzdClientRec *client)
{
    void *list = nullptr;
    if (_zinqVoidMap_GetVoid(network->deliveryLists, client, &list) == ZINQ_OK)
        return static_cast<_zinqDpa>(list);
    _zinqDpa made = _zinqDpa_Create(kDeliverySlots);
    if (made == nullptr || _zinqVoidMap_SetVoid(network->deliveryLists, client, made) != ZINQ_OK) {
        _zinq_derror("out of memory creating per-client distribution list");
        _zinqDpa_Destroy(made);
        return nullptr;
    }
    return made;
}

bool deliverInto(_zinqDpa list, qzdClientRec *client, zinqMsg message);

// One message into the client's delivery list. Network lock held.
bool deliverTo(qzdNetworkRec *network, qzdClientRec *client, zinqMsg message)
{
    _zinqDpa list = deliveryList(network, client);
    return list != nullptr && deliverInto(list, client, message);
}

// One message into a client's delivery list, given. Network lock held.
bool deliverInto(_zinqDpa list, qzdClientRec *client, zinqMsg message)
{
    zinqMsg item = message;
    if (client->inDaemon) {
        if (_zinqMsg_CopyShell(&item, message) != ZINQ_OK) {
            _zinq_derror("out of memory distributing message to internal client.");
            return false;
        }
    } else {
        _zinqMsg_Retain(message);
    }
    if (!zinq::dpaAdd(list, item)) {
        _zinq_derror("out of memory distributing message to clients.");
        _zinqMsg_Release(item);
        return false;
    }
    return true;
}

// What the first token of a subject tells the delivery to each client.
struct SubjectKind {
    bool advisory; // "_QZ"
    bool inbox;    // "_INBOX"
};

SubjectKind kindOf(const zinq_u8 *subject)
{
    return {tokenIs(subject, 1, "_QZ"), tokenIs(subject, 1, "_INBOX")};
}

// What of a message decides whether a subscribed client takes it.
struct Sender {
    zinq_ipaddr32 destination;
    zinq_u8 marked;
    zinq_u32 clientId;
};

// Whether a subscribed client is given a message of the sender. Client mutex and network lock
// held.
bool clientTakesLocked(const qzdNetworkRec *network, const qzdClientRec *client,
                       const Sender &message, SubjectKind kind)
{
    const bool advisoryPasses = kind.advisory && !gQzd.noAdvisoryLoopback;
    if (!advisoryPasses) {
        if (network->kind == QZD_NETWORK_POINT_TO_POINT) {
            if (message.destination != network->interface) return false;
        } else if (!network->keyed) {
            zinq_i32 references = 0;
            if (!mapGet(client->listenAddresses, message.destination, &references)) return false;
        }
    }
    if (client->hidden && message.marked) return false;
    if (!client->echo && message.clientId == client->clientId && !kind.inbox) return false;
    return true;
}

// Whether a subscribed client is given the message. Network lock held.
bool clientTakes(const qzdNetworkRec *network, qzdClientRec *client, zinqMsg message,
                 SubjectKind kind)
{
    zinq::MutexLock lock(client->mutex);
    return clientTakesLocked(network, client,
                             Sender{message->destination, message->marked, message->clientId}, kind);
}

// Every client of the service gets the message. Service and network locks held.
void deliverToAll(qzdServiceRec *service, qzdNetworkRec *network, zinqMsg message)
{
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(service->clients, &it);
    zinq_u32 id = 0;
    void *value = nullptr;
    while (_zinqU32Hash_Next(&it, &id, &value))
        if (!deliverTo(network, static_cast<qzdClientRec *>(value), message)) {
            _zinq_derror("out of memory distributing warning or error message to clients.");
            return;
        }
}

void deliverToSubscribers(qzdServiceRec *service, qzdNetworkRec *network, zinqMsg message,
                          const zinq_u8 *subject, bool mayHold = true);

// Held messages handed back by a network's GO buffer, delivered in their order (GO markers
// dropped); each loses its reference. Service and network locks held.
void deliverReleased(qzdServiceRec *service, qzdNetworkRec *network,
                     std::vector<qzdmGoBuffer::Held> &released)
{
    for (const qzdmGoBuffer::Held &h : released) {
        // A GO marker is not read: the daemon's own handling turns that same message into its
        // data view on another thread.
        const zinq_u8 *subject = h.go ? nullptr : messageSubject(h.message);
        if (subject != nullptr) deliverToSubscribers(service, network, h.message, subject, false);
        _zinqMsg_Release(h.message);
    }
    released.clear();
}

// True when the network's GO buffer holds the message back; what the buffer gives up goes
// first. Service and network locks held.
bool heldForGo(qzdServiceRec *service, qzdNetworkRec *network, zinqMsg message, bool go)
{
    std::vector<qzdmGoBuffer::Held> released;
    const bool held = _qzdNetwork_BufferMsg(network, message, go, &released) != 0;
    deliverReleased(service, network, released);
    return held;
}

// What a run of messages asks of each taker: the subject's kind, and the fields of the
// message that clientTakes reads. While a run's messages agree in them (one sender's, mostly),
// each taker's answer stands for the rest of the batch, as if a change of the client's
// settings on another thread came after it.
struct TakerQuestion {
    SubjectKind kind{};
    zinq_ipaddr32 destination = 0;
    zinq_u32 clientId = 0;
    zinq_u8 marked = 0;
    bool asked = false; // the answers in the takers list are for these values
};

bool takersOf(qzdServiceRec *service, qzdNetworkRec *network, _zinqDpa entries);
void deliverToTakers(qzdNetworkRec *network, zinqMsg message, TakerQuestion &question);

// The clients whose subscriptions match, each once; while the daemon manager buffers the
// network, the message may be held back instead (`mayHold`). Service and network locks held.
void deliverToSubscribers(qzdServiceRec *service, qzdNetworkRec *network, zinqMsg message,
                          const zinq_u8 *subject, bool mayHold)
{
    _zinqDpa entries = _zinqSublist_Get(network->tree, subject);
    if (entries == nullptr || entries->nU == 0) return;
    if (mayHold && network->goBuffer != nullptr) {
        if (heldForGo(service, network, message, false)) return;
        entries = _zinqSublist_Get(network->tree, subject);
        if (entries == nullptr || entries->nU == 0) return;
    }
    TakerQuestion question;
    question.kind = kindOf(subject);
    if (takersOf(service, network, entries)) deliverToTakers(network, message, question);
}

// Entries of the network's `takers` list: a client, its delivery list, and its answer to the
// run's question (kUnasked, kTakes, kRefuses; never 0, which a list does not hold).
constexpr zinq_u32 kTakerStride = 3;
enum : uintptr_t { kUnasked = 1, kTakes, kRefuses };

// The clients of the matching entries, each once, with their delivery lists, into the
// network's `takers` (a run of messages of one subject goes to the same ones). False when out
// of memory. Service and network locks held.
bool takersOf(qzdServiceRec *service, qzdNetworkRec *network, _zinqDpa entries)
{
    _zinqDpa takers = network->takers;
    takers->nU = 0;
    // One matching entry names each client once: the clients need telling apart only when
    // several entries match.
    const bool several = entries->nU > 1;
    if (several) _zinqI32Map_Empty(network->delivered);
    for (zinq_u32 i = 0; i < entries->nU; i++) {
        auto *entry = static_cast<qzdSubscriptionEntryRec *>(entries->a[i]);
        __zinqI32MapIterator it;
        _zinqI32Map_IteratorInit(entry->clients, &it);
        zinq_i32 id = 0, count = 0;
        while (_zinqI32Map_Next(&it, &id, &count)) {
            zinq_i32 seen = 0;
            if (several && _zinqI32Map_Get(network->delivered, id, &seen) == ZINQ_OK) continue;
            void *found = nullptr;
            if (_zinqU32Hash_Get(service->clients, static_cast<zinq_u32>(id), &found) != ZINQ_OK)
                continue;
            auto *client = static_cast<qzdClientRec *>(found);
            _zinqDpa list = deliveryList(network, client);
            if (list == nullptr) continue;
            if ((several && _zinqI32Map_Set(network->delivered, id, 1) != ZINQ_OK) ||
                !_zinqDpa_Add(takers, client) || !_zinqDpa_Add(takers, list) ||
                !_zinqDpa_Add(takers, reinterpret_cast<void *>(kUnasked))) {
                takers->nU = 0;
                _zinq_derror("out of memory distributing message to clients.");
                return false;
            }
        }
    }
    return true;
}

// The message to each of the network's takers that takes it; the answers are asked again
// when the message differs from the last in what clientTakes reads. Service and network locks
// held.
void deliverToTakers(qzdNetworkRec *network, zinqMsg message, TakerQuestion &question)
{
    _zinqDpa takers = network->takers;
    if (!question.asked || message->destination != question.destination ||
        message->clientId != question.clientId || message->marked != question.marked) {
        question.destination = message->destination;
        question.clientId = message->clientId;
        question.marked = message->marked;
        question.asked = true;
        for (zinq_u32 i = 0; i + kTakerStride <= takers->nU; i += kTakerStride)
            takers->a[i + 2] = reinterpret_cast<void *>(kUnasked);
    }
    for (zinq_u32 i = 0; i + kTakerStride <= takers->nU; i += kTakerStride) {
        auto *client = static_cast<qzdClientRec *>(takers->a[i]);
        auto answer = reinterpret_cast<uintptr_t>(takers->a[i + 2]);
        if (answer == kUnasked) {
            answer = clientTakes(network, client, message, question.kind) ? kTakes : kRefuses;
            takers->a[i + 2] = reinterpret_cast<void *>(answer);
        }
        if (answer == kTakes) deliverInto(static_cast<_zinqDpa>(takers->a[i + 1]), client, message);
    }
}

// Two wire subjects of the same bytes.
bool sameSubject(const zinq_u8 *a, const zinq_u8 *b)
{
    const zinq_u32 length = zinq::getU16(a);
    return length == zinq::getU16(b) && memcmp(a, b, length) == 0;
}

// What a message is to local distribution, by its subject; indexes kDistributors.
enum Kind { kGo, kDaemonInbox, kHostStatus, kWarningOrError, kOrdinary };

Kind classify(const zinq_u8 *subject)
{
    const int tokens = tokenCount(subject);
    // Every special kind begins with a token that begins with '_': most subjects are told
    // ordinary by one byte.
    const char *first = _zinqSubject_FindToken(subject, 1);
    if (first == nullptr || first[0] != '_') return kOrdinary;
    if (tokenIs(subject, 1, "_GO")) return kGo;
    if (tokens == 3 && tokenIs(subject, 1, "_INBOX") && tokenIs(subject, 3, "DAEMON"))
        return kDaemonInbox;
    if (tokenIs(subject, 1, "_QZ") && tokenIs(subject, 2, "INFO") && tokenIs(subject, 4, "HOST"))
        return kHostStatus;
    if (tokens > 3 && tokenIs(subject, 1, "_QZ") &&
        (tokenIs(subject, 2, "WARN") || tokenIs(subject, 2, "ERROR")))
        return kWarningOrError;
    return kOrdinary;
}

// Keeps a message for the daemon's own handlers. False when it cannot be kept.
bool keepSpecial(_zinqDpa special, zinqMsg message, const char *failure)
{
    _zinqMsg_Retain(message);
    if (_zinqDpa_Add(special, message)) return true;
    _zinqMsg_Release(message);
    _zinq_derror("%s", failure);
    return false;
}

// The messages for the daemon itself, each in its data view: daemon inbox requests and host
// status go to their handlers (qzd/hoststatus/hoststatus.h); GO messages to the daemon manager
// (qzd/manager/go.h). Each is released. No lock held.
void handleSpecial(qzdNetworkRec *network, _zinqDpa special)
{
    for (zinq_u32 i = 0; i < special->nU; i++) {
        auto *message = static_cast<zinqMsg>(special->a[i]);
        const zinq_u8 *subject = messageSubject(message);
        const bool daemonInbox = subject != nullptr && tokenCount(subject) == 3 &&
                                 tokenIs(subject, 1, "_INBOX") && tokenIs(subject, 3, "DAEMON");
        const bool host = subject != nullptr && tokenCount(subject) > 1 &&
                          tokenIs(subject, 1, "_QZ") && tokenIs(subject, 2, "INFO") &&
                          tokenIs(subject, 4, "HOST");
        const bool go = subject != nullptr && tokenIs(subject, 1, "_GO");
        if (_zinqMsg_ConvertEnvelopeToData(message) == ZINQ_OK) {
            if (go)
                _qzdManaged_GoMessage(network, message);
            else if (daemonInbox)
                _qzdPresence_DaemonRequest(network->service, message);
            else if (host)
                _qzdPresence_HostMessage(
                    network->service, message,
                    network->kind == QZD_NETWORK_POINT_TO_POINT ? ZINQ_TRUE : ZINQ_FALSE);
        }
        _zinqMsg_Release(message);
    }
    special->nU = 0;
}

// One message of a batch by its kind. Service and network locks held.
using Distributor = void (*)(qzdServiceRec *service, qzdNetworkRec *network, _zinqDpa special,
                             zinqMsg message, const zinq_u8 *subject);

// GO messages are held back only while the daemon manager buffers the network, and then also
// go to the daemon manager; they never reach clients.
void distributeGo(qzdServiceRec *service, qzdNetworkRec *network, _zinqDpa special,
                  zinqMsg message, const zinq_u8 *)
{
    if (network->goBuffer != nullptr && heldForGo(service, network, message, true))
        keepSpecial(special, message, "out of memory distributing go message.");
}

void distributeDaemonInbox(qzdServiceRec *, qzdNetworkRec *, _zinqDpa special, zinqMsg message,
                           const zinq_u8 *)
{
    keepSpecial(special, message, "out of memory distributing daemon inbox message.");
}

void distributeHostStatus(qzdServiceRec *service, qzdNetworkRec *network, _zinqDpa special,
                          zinqMsg message, const zinq_u8 *subject)
{
    keepSpecial(special, message, "out of memory distributing host status message.");
    deliverToSubscribers(service, network, message, subject);
}

void distributeWarningOrError(qzdServiceRec *service, qzdNetworkRec *network, _zinqDpa,
                              zinqMsg message, const zinq_u8 *)
{
    deliverToAll(service, network, message);
}

void distributeOrdinary(qzdServiceRec *service, qzdNetworkRec *network, _zinqDpa, zinqMsg message,
                        const zinq_u8 *subject)
{
    deliverToSubscribers(service, network, message, subject);
}

constexpr Distributor kDistributors[] = {
    distributeGo,             // kGo
    distributeDaemonInbox,    // kDaemonInbox
    distributeHostStatus,     // kHostStatus
    distributeWarningOrError, // kWarningOrError
    distributeOrdinary,       // kOrdinary
};

// Every client given messages of the batch gets them. Service and network locks held.
void sendDeliveryLists(qzdNetworkRec *network)
{
    const void *client = nullptr;
    void *list = nullptr;
    _zinqVoidMap_ResetIterator(network->deliveryLists);
    while (_zinqVoidMap_NextVoid(network->deliveryLists, &client, &list))
        if (static_cast<_zinqDpa>(list)->nU > 0)
            _qzdClient_SendToClient(
                const_cast<qzdClientRec *>(static_cast<const qzdClientRec *>(client)),
                static_cast<_zinqDpa>(list), ZINQ_FALSE);
}

} // namespace

extern "C" zinq_status _qzdClient_SetListenAddresses(qzdClientRec *client, zinq_u32 count,
                                                     const zinq_ipaddr32 *addresses) noexcept
{
    for (zinq_u32 i = 0; i < count; i++) {
        zinq_i32 references = 0;
        mapGet(client->listenAddresses, addresses[i], &references);
        if (zinq_status s = _zinqI32Map_Set(client->listenAddresses,
                                            static_cast<zinq_i32>(addresses[i]), references + 1);
            s != ZINQ_OK)
            return s;
    }
    return ZINQ_OK;
}

extern "C" zinq_status _qzdClient_AddSubscription(qzdClientRec *client, qzdServiceRec *service,
                                                  qzdNetworkRec *network, const zinq_u8 *subject,
                                                  const char *replySubject,
                                                  _zinqDpa advisories) noexcept
{
    if (network == nullptr) return ZINQ_NOT_INITIALIZED;
    if (!_qzdService_CallbackEnter(&service, 0, 0)) return ZINQ_INVALID_ARG;
    zinq_status status = ZINQ_INVALID_ARG;
    {
        zinq::MutexLock networkLock(network->mutex);
        if (network->active.load()) {
            zinq::MutexLock clientLock(client->mutex);
            status =
                addNetworkSubscription(client, service, network, subject, replySubject, advisories);
        }
    }
    _qzdService_CallbackExit(service);
    if (status == ZINQ_OK) _qzdNetwork_CancelDestroy(network);
    return status;
}

extern "C" zinq_status _qzdClient_RemoveSubscription(qzdClientRec *client, qzdServiceRec *service,
                                                     qzdNetworkRec *network, const zinq_u8 *subject,
                                                     _zinqDpa advisories) noexcept
{
    if (network == nullptr) return ZINQ_NOT_INITIALIZED;
    if (client == nullptr || !_qzdService_CallbackEnter(&service, 0, 0)) return ZINQ_INVALID_ARG;
    zinq_status status = ZINQ_INVALID_ARG;
    {
        zinq::MutexLock networkLock(network->mutex);
        if (network->active.load()) {
            zinq::MutexLock clientLock(client->mutex);
            status = removeNetworkSubscription(client, service, network, subject, advisories);
        }
    }
    _qzdService_CallbackExit(service);
    return status;
}

extern "C" void onListenMessage(qzdClientRec *client, zinqMsg message, zinq_bool listen) noexcept
{
    const zinq_u8 *found = _zinqMsg_GetSubjectLight(message);
    if (found == nullptr) {
        _zinq_derror("client subscription with no subject.");
        return;
    }
    zinq_u8 subject[ZINQ_SUBJECT_MAX_TOTAL + 1];
    memcpy(subject, found, (static_cast<zinq_u32>(found[0]) << 8) | found[1]);
    const bool inbox = tokenIs(subject, 1, "_INBOX");
    const bool infoAdvisory =
        tokenCount(subject) >= 2 && tokenIs(subject, 1, "_QZ") && tokenIs(subject, 2, "INFO");
    qzdServiceRec *service = client->service;
    if (service == nullptr) return;

    const char *replySubject = nullptr;
    if (listen && !inbox) {
        client->active = ZINQ_TRUE;
        if (!client->inDaemon && gQzdFeatures.secureClients) {
            char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
            const bool printable = _zinqSubject_ToString(text, sizeof text, subject) != nullptr;
            if (!printable || !_qzdSecurity_SubjectIsSubscribable(text)) {
                if (printable)
                    _zinq_derror("Security: cannot subscribe message with not permitted subject "
                                 "[%s].",
                                 zinq::LogText(text).c_str());
                else
                    _zinq_derror("Security: cannot subscribe message with not permitted "
                                 "subject.");
                return;
            }
        }
        if (client->versionMajor < kCountingVersion &&
            zinqMsg_GetStringEx(message, "return", &replySubject, 0) != ZINQ_OK)
            replySubject = nullptr;
    }

    _zinqMutex_Unlock(client->mutex);
    qzdNetworkRec *pointToPoint =
        inbox || infoAdvisory ? takeNetwork(service, QZD_NETWORK_POINT_TO_POINT) : nullptr;
    qzdNetworkRec *receive = inbox ? nullptr : takeNetwork(service, QZD_NETWORK_RECEIVE);
    if (listen) {
        if (receive != nullptr)
            _qzdClient_AddSubscription(client, service, receive, subject, replySubject,
                                       client->multicastOut);
        if (pointToPoint != nullptr)
            _qzdClient_AddSubscription(client, service, pointToPoint, subject, nullptr, nullptr);
    } else {
        if (receive != nullptr)
            _qzdClient_RemoveSubscription(client, service, receive, subject, client->multicastOut);
        if (pointToPoint != nullptr)
            _qzdClient_RemoveSubscription(client, service, pointToPoint, subject, nullptr);
    }
    _qzdNetwork_Release(receive);
    _qzdNetwork_Release(pointToPoint);
    // On a mapped port the subject is also heard on the listen groups of its map entries.
    if (!inbox && gQzd.qzdmOn && _qzdManaged_IsMapped(service->port)) {
        for (zinq_ipaddr32 group : _qzdManaged_ListenGroups(service->port, subject)) {
            qzdNetworkRec *network = nullptr;
            {
                zinq::MutexLock daemonLock(gQzd.mutex);
                if (listen) {
                    if (_qzdNetwork_Create(&network, service, ZINQ_TRUE, QZD_NETWORK_RECEIVE, 0, 1,
                                           &group) != ZINQ_OK)
                        network = nullptr;
                } else if (!_qzdNetwork_Find(&network, service->port, group,
                                             QZD_NETWORK_RECEIVE)) {
                    network = nullptr;
                }
            }
            if (network == nullptr) continue;
            if (listen)
                _qzdClient_AddSubscription(client, service, network, subject, replySubject,
                                           nullptr);
            else
                _qzdClient_RemoveSubscription(client, service, network, subject, nullptr);
            _qzdNetwork_Release(network);
        }
    }
    _zinqMutex_Lock(client->mutex);
}

void _qzdClient_DeliverHeld(qzdNetworkRec *network, std::vector<qzdmGoBuffer::Held> &held) noexcept
{
    deliverReleased(network->service, network, held);
    sendDeliveryLists(network);
}

extern "C" void _qzdClient_Distribute(qzdNetworkRec *network, _zinqDpa messages) noexcept
{
    qzdServiceRec *service = network->service;
    _zinqDpa special = _zinqDpa_Create(kSpecialSlots);
    if (special == nullptr) {
        _zinq_derror("out of memory distributing messages to clients.");
        return;
    }
    {
        zinq::MutexLock serviceLock(service->mutex);
        zinq::MutexLock networkLock(network->mutex);
        if (!network->active.load()) {
            _zinqDpa_Destroy(special);
            return;
        }
        // The takers of the last ordinary subject, while no other delivery has run since: a
        // batch mostly carries runs of one subject. Neither the tree nor the service's
        // clients change under the service and network locks, and only the other kinds (or
        // holding back for the daemon manager) deliver between two ordinary messages.
        const zinq_u8 *lastSubject = nullptr;
        TakerQuestion question;
        for (zinq_u32 i = 0; i < messages->nU; i++) {
            auto *message = static_cast<zinqMsg>(messages->a[i]);
            const zinq_u8 *subject = message != nullptr ? messageSubject(message) : nullptr;
            if (subject == nullptr) continue;
            const Kind kind = classify(subject);
            if (kind != kOrdinary || network->goBuffer != nullptr) {
                lastSubject = nullptr;
                kDistributors[kind](service, network, special, message, subject);
                continue;
            }
            if (lastSubject == nullptr || !sameSubject(subject, lastSubject)) {
                _zinqDpa entries = _zinqSublist_Get(network->tree, subject);
                network->takers->nU = 0;
                if (entries != nullptr && entries->nU != 0 &&
                    !takersOf(service, network, entries)) {
                    lastSubject = nullptr;
                    continue;
                }
                lastSubject = subject;
                question = TakerQuestion{};
                question.kind = kindOf(subject);
            }
            deliverToTakers(network, message, question);
        }
        network->takers->nU = 0; // its lists may go once the locks are given up
        sendDeliveryLists(network);
    }
    _qzdRouting_InlineDispatch(network->port);
    handleSpecial(network, special);
    _zinqDpa_Destroy(special);
}

extern "C" zinq_bool _qzdClient_DistributeFrames(qzdNetworkRec *network,
                                                 const qzdFrameRun *run) noexcept
{
    qzdServiceRec *service = network->service;
    {
        zinq::MutexLock serviceLock(service->mutex);
        zinq::MutexLock networkLock(network->mutex);
        if (!network->active.load()) return ZINQ_TRUE;
        if (network->goBuffer != nullptr) return ZINQ_FALSE;
        _zinqDpa entries = _zinqSublist_Get(network->tree, run->subject);
        network->takers->nU = 0;
        if (entries != nullptr && entries->nU != 0) (void)takersOf(service, network, entries);
        _zinqDpa takers = network->takers;
        for (zinq_u32 i = 0; i + kTakerStride <= takers->nU; i += kTakerStride)
            if (static_cast<qzdClientRec *>(takers->a[i])->inDaemon) {
                takers->nU = 0;
                return ZINQ_FALSE;
            }
        // The frames go to each taker's link as they lie, as a list of their messages would.
        const Sender sender{run->destination, 0, run->clientId};
        const SubjectKind kind{false, false}; // an ordinary subject
        for (zinq_u32 i = 0; i + kTakerStride <= takers->nU; i += kTakerStride) {
            auto *client = static_cast<qzdClientRec *>(takers->a[i]);
            zinq::MutexLock clientLock(client->mutex);
            if (clientTakesLocked(network, client, sender, kind) && client->valid &&
                client->link != nullptr)
                _zinqIPQ_EnqueueFrames(client->link, run->buf, run->offset, run->size, run->count);
        }
        takers->nU = 0;
    }
    _qzdRouting_InlineDispatch(network->port);
    return ZINQ_TRUE;
}

extern "C" void closeAllSubscriptions(qzdClientRec *client, qzdServiceRec *service,
                                      zinq_bool lastClient) noexcept
{
    _zinqMutex_Unlock(service->mutex);
    _zinqDpa networks = _zinqDpa_Create(4);
    if (networks == nullptr) _zinq_derror("out of memory closing subscriptions (1).");
    {
        zinq::MutexLock daemonLock(gQzd.mutex);
        for (qzdNetworkKind kind : {QZD_NETWORK_RECEIVE, QZD_NETWORK_POINT_TO_POINT}) {
            _zinqU64Hash table = gQzdNetworks.networks[kind];
            if (networks == nullptr || table == nullptr) break;
            __zinqU64HashIterator it;
            _zinqU64Hash_IteratorInit(table, &it);
            zinq_u64 key = 0;
            void *value = nullptr;
            while (_zinqU64Hash_Next(&it, &key, &value)) {
                auto *network = static_cast<qzdNetworkRec *>(value);
                // The service's own: their distribution gives its lock up and takes it back.
                if (network->service != service) continue;
                if (!_zinqDpa_Add(networks, network)) {
                    _zinq_derror(kind == QZD_NETWORK_RECEIVE
                                     ? "out of memory closing subscriptions (2)."
                                     : "out of memory closing subscriptions (3).");
                    break;
                }
                _qzdNetwork_Retain(network);
            }
        }
    }
    _zinqMutex_Lock(service->mutex);
    for (zinq_u32 i = 0; networks != nullptr && i < networks->nU; i++) {
        auto *network = static_cast<qzdNetworkRec *>(networks->a[i]);
        _qzdNetwork_CloseClientSubscriptions(network, client, lastClient);
        {
            zinq::MutexLock lock(network->mutex);
            void *list = nullptr;
            if (_zinqVoidMap_GetVoid(network->deliveryLists, client, &list) == ZINQ_OK) {
                _qzd_ReleaseMessagesEx(static_cast<_zinqDpa>(list), ZINQ_TRUE);
                _zinqDpa_Destroy(static_cast<_zinqDpa>(list));
                _zinqVoidMap_Remove(network->deliveryLists, client);
            }
        }
        _qzdNetwork_Release(network);
    }
    _zinqDpa_Destroy(networks);
}

extern "C" void _qzdNetwork_CloseClientSubscriptions(qzdNetworkRec *network, qzdClientRec *client,
                                                     zinq_bool lastClient) noexcept
{
    qzdServiceRec *service = network->service;
    zinq::MutexLock networkLock(network->mutex);
    if (!network->active.load()) return;
    _zinqDpa stops = _zinqDpa_Create(kStopSlots);
    if (stops == nullptr) _zinq_derror("out of memory handling client termination.");
    {
        zinq::MutexLock clientLock(client->mutex);
        const bool counting = client->versionMajor >= kCountingVersion;
        const bool silent = gQzd.shuttingDown.load() || lastClient || !counting;
        qzdSubscriptionEntryRec *next = nullptr;
        for (qzdSubscriptionEntryRec *entry = network->entries; entry != nullptr; entry = next) {
            next = entry->next;
            zinq_i32 count = 0;
            if (!mapGet(entry->clients, client->clientId, &count)) continue;
            _zinqI32Map_Remove(entry->clients, static_cast<zinq_i32>(client->clientId));
            if (client->subscriptionCount > 0) client->subscriptionCount--;
            if (client->hidden && entry->hiddenCount > 0) entry->hiddenCount--;
            if (!counting && entry->oldCount > 0) entry->oldCount--;
            if (!silent && !client->hidden &&
                entry->clients->nU - entry->hiddenCount == entry->oldCount)
                addListenAdvisory(client, service, entry->subject, false, 0, nullptr, stops);
            if (mapSize(entry->clients) == 0) dropEntry(network, entry);
        }
    }
    // Sent once the walk is over: distribution gives the locks up meanwhile.
    for (zinq_u32 start = 0; stops != nullptr && start < stops->nU;) {
        const zinq_u32 end = stops->nU - start > kStopBatch ? start + kStopBatch : stops->nU;
        _zinqDpa batch = _zinqDpa_Create(end - start);
        if (batch == nullptr) {
            for (zinq_u32 i = start; i < stops->nU; i++)
                _zinqMsg_Release(static_cast<zinqMsg>(stops->a[i]));
            break;
        }
        for (zinq_u32 i = start; i < end; i++) _zinqDpa_Add(batch, stops->a[i]);
        _qzdNetwork_Distribute(network, ZINQ_TRUE, batch, nullptr, ZINQ_TRUE, ZINQ_TRUE, ZINQ_TRUE,
                               ZINQ_FALSE, ZINQ_FALSE);
        _zinqDpa_Destroy(batch);
        start = end;
    }
    _zinqDpa_Destroy(stops);
    _zinqI32Map_Remove(network->clientSubscriptions, static_cast<zinq_i32>(client->clientId));
    if (network != service->receiveNetwork && network->kind != QZD_NETWORK_POINT_TO_POINT &&
        network->tree->entries == 0)
        _qzdNetwork_Shutdown(network);
}

extern "C" void _qzdNetwork_FreeSubscriptions(qzdNetworkRec *network) noexcept
{
    qzdSubscriptionEntryRec *next = nullptr;
    for (qzdSubscriptionEntryRec *entry = network->entries; entry != nullptr; entry = next) {
        next = entry->next;
        if (network->tree != nullptr) _zinqSublist_Remove(network->tree, entry->subject, entry);
        freeEntry(entry);
    }
    network->entries = nullptr;
}
