// The daemon inbox: reading the request, building the answer and sending it.
#include "qzd/dinbox.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/subject/subject.h"
#include "qzd/client.h"
#include "qzd/daemon.h"
#include "qzd/daemonmsg.h"
#include "qzd/features.h"
#include "qzd/hoststatus.h"
#include "qzd/network.h"
#include "qzd/service.h"
#include "qzd/subscribe.h"

namespace {

// Clients of this major version or older name themselves by their session; newer ones through
// the daemon's name.
constexpr zinq_i32 kOldVersion = 5;

// Subscriptions the answer never lists: the daemons' and the clients' private subjects.
constexpr const char *kSkippedPrefixes[] = {"_INBOX", "_DIRECT", "_QZ", "_QZRD", "_LOCAL"};

// Only the first token counts, and it must equal a prefix in full: "_INBOX.a" is skipped, while
// "_INBOXES.a" and "a._INBOX" are kept. A subject in which no first token is found is skipped too.
bool skipped(const zinq_u8 *subject)
{
    const char *first = _zinqSubject_FindToken(subject, 1);
    if (first == nullptr) return true;
    for (const char *prefix : kSkippedPrefixes)
        if (strcmp(first, prefix) == 0) return true;
    return false;
}

// No filters means no restriction. With filters, one match is enough, so adding a filter can only
// widen the answer.
bool filterTakes(const qzdDaemonRequestRec &request, const zinq_u8 *subject)
{
    if (request.filterCount == 0) return true;
    for (zinq_u32 i = 0; i < request.filterCount; i++)
        if (_qzd_FilterTakes(request.filters[i], subject)) return true;
    return false;
}

// The clients of the service in a list, each retained. Service lock held.
_zinqDpa serviceClients(qzdServiceRec *service)
{
    // The requested size is at least 1 even with no clients. Callers read a null list as out of
    // memory, never as empty.
    _zinqDpa list = _zinqDpa_Create(service->clientCount + 1);
    if (list == nullptr) return nullptr;
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(service->clients, &it);
    zinq_u32 id = 0;
    void *value = nullptr;
    while (_zinqU32Hash_Next(&it, &id, &value)) {
        if (!_zinqDpa_Add(list, value)) break;
        // Retained only once it is in the list, so releaseClients gives back exactly one reference
        // for each entry.
        _qzdClient_Retain(static_cast<qzdClientRec *>(value));
    }
    return list;
}

// Accepts null so that callers can run it on every path, including the one where the list could
// not be created.
void releaseClients(_zinqDpa list)
{
    if (list == nullptr) return;
    for (zinq_u32 i = 0; i < list->nU; i++)
        _qzdClient_Release(static_cast<qzdClientRec *>(list->a[i]));
    _zinqDpa_Destroy(list);
}

// The service name goes first and stands for all clients newer than kOldVersion; older ones add
// their own session names. With one client of version 5 named s5 and one of version 6 named s6,
// the answer holds the service name and s5.
zinq_status addSessions(qzdServiceRec *service, zinqMsg answer)
{
    zinq_status s = zinqMsg_AddStringEx(answer, nullptr, service->name->text, 0);
    _zinqDpa clients = s == ZINQ_OK ? serviceClients(service) : nullptr;
    if (s == ZINQ_OK && clients == nullptr) s = ZINQ_NO_MEMORY;
    // The status is tested before the list is touched: a null list has already turned it into an
    // error, so clients is not dereferenced.
    for (zinq_u32 i = 0; s == ZINQ_OK && i < clients->nU; i++) {
        auto *client = static_cast<qzdClientRec *>(clients->a[i]);
        zinq::MutexLock lock(client->mutex);
        if (client->versionMajor <= kOldVersion && client->sessionName != nullptr)
            s = zinqMsg_AddStringEx(answer, nullptr, client->sessionName, 0);
    }
    releaseClients(clients);
    return s;
}

// Who asks. In the secure programs a request from an application of this daemon sees the
// host-wide lists (sessions, hosts) and every application's subscriptions only when it is the
// daemon's own (the routers' interest resynchronisation) or an administrator's; another sees
// the subscriptions of the applications of its own user, and no host-wide list. A request
// from the wire comes from another host's daemon and sees everything, as multicast data does.
struct Asker {
    bool everything = true;
    char user[256] = ""; // the asking application's user, "" for none
};

// No lock held.
Asker askerOf(qzdServiceRec *service, zinqMsg message)
{
    Asker a;
    if (!gQzdFeatures.secureClients || message->clientId == 0) return a;
    // From here access has to be earned. An id that is not found leaves no rights and an empty
    // user, for which considered() refuses every client.
    a.everything = false;
    qzdClientRec *client = nullptr;
    if (_qzdService_CallbackEnter(&service, 0, 0)) {
        void *value = nullptr;
        if (service->clients != nullptr &&
            _zinqU32Hash_Get(service->clients, message->clientId, &value) == ZINQ_OK && value != nullptr) {
            client = static_cast<qzdClientRec *>(value);
            // The reference keeps the client alive after the service is left, so its mutex can be
            // taken below without the service lock.
            _qzdClient_Retain(client);
        }
        _qzdService_CallbackExit(service);
    }
    if (client == nullptr) return a;
    {
        // The user name is copied into the result because the client is released before the name
        // is used.
        zinq::MutexLock lock(client->mutex);
        if (client->inDaemon)
            a.everything = true;
        else if (client->authenticatedUser != nullptr)
            snprintf(a.user, sizeof a.user, "%s", client->authenticatedUser);
    }
    _qzdClient_Release(client);
    // A listed user sees everything. The client mutex is already released here, so it is never
    // held together with the daemon mutex.
    if (!a.everything && a.user[0] != '\0') {
        zinq::MutexLock lock(gQzd.mutex);
        for (zinq_u32 i = 0; i < gQzd.users.count && !a.everything; i++)
            a.everything = strcmp(gQzd.users.names[i], a.user) == 0;
    }
    return a;
}

// Whether the subscriptions of a client are asked for. Client mutex held.
bool considered(const qzdServiceRec *service, const qzdClientRec *client, const char *session,
                const Asker &asker)
{
    // This also protects the strcmp on sessionName at the end.
    if (client->hidden || client->sessionName == nullptr) return false;
    // Two clients without an authenticated user do not count as the same user; both names must
    // exist and be equal.
    if (!asker.everything &&
        (asker.user[0] == '\0' || client->authenticatedUser == nullptr ||
         strcmp(client->authenticatedUser, asker.user) != 0))
        return false;
    // No session asks for all clients. The service name picks those of version 6 and up, and any
    // other name picks clients up to version 5 whose session name equals it, matching the names
    // addSessions hands out.
    if (session == nullptr) return true;
    if (strcmp(session, service->name->text) == 0) return client->versionMajor > kOldVersion;
    return client->versionMajor <= kOldVersion && strcmp(client->sessionName, session) == 0;
}

// Works in two passes: it first collects the ids of the clients asked for, then walks the
// network's entries and lists each subject that has at least one of those ids. The answer holds
// the user if known, then the subjects, then "end".
zinq_status addSubscriptions(qzdServiceRec *service, const qzdDaemonRequestRec &request,
                             zinqMsg answer, const Asker &asker)
{
    _zinqDpa clients = serviceClients(service);
    _zinqI32Map chosen = _zinqI32Map_Create(16);
    zinq_status s = clients != nullptr && chosen != nullptr ? ZINQ_OK : ZINQ_NO_MEMORY;
    // The daemon's own user answers for all sessions or for the service name. For a single older
    // session this stays null and the client's user is taken instead.
    const char *user = request.session == nullptr ||
                               strcmp(request.session, service->name->text) == 0
                           ? gQzd.userName
                           : nullptr;
    char *lastUser = nullptr;
    for (zinq_u32 i = 0; s == ZINQ_OK && i < clients->nU; i++) {
        auto *client = static_cast<qzdClientRec *>(clients->a[i]);
        zinq::MutexLock lock(client->mutex);
        if (!considered(service, client, request.session, asker)) continue;
        s = _zinqI32Map_Set(chosen, static_cast<zinq_i32>(client->clientId), 1);
        // Copied because it is read after the client mutex is released. When several clients are
        // chosen, the last one decides.
        free(lastUser);
        lastUser = client->userName != nullptr ? strdup(client->userName) : nullptr;
    }
    if (user == nullptr) user = lastUser;
    if (s == ZINQ_OK && user != nullptr) s = zinqMsg_AddStringEx(answer, "user", user, 0);

    // Without a receive network the answer has no subjects but still gets its "end" field.
    qzdNetworkRec *network = service->receiveNetwork;
    if (s == ZINQ_OK && network != nullptr) {
        zinq::MutexLock networkLock(network->mutex);
        for (qzdSubscriptionEntryRec *entry = network->entries; s == ZINQ_OK && entry != nullptr;
             entry = entry->next) {
            if (skipped(entry->subject) || !filterTakes(request, entry->subject)) continue;
            bool taken = false;
            __zinqI32MapIterator it;
            _zinqI32Map_IteratorInit(entry->clients, &it);
            zinq_i32 id = 0, count = 0;
            // Stops at the first chosen client, so an entry is listed once however many of them
            // subscribe to it.
            while (!taken && _zinqI32Map_Next(&it, &id, &count)) {
                zinq_i32 unused = 0;
                taken = _zinqI32Map_Get(chosen, id, &unused) == ZINQ_OK;
            }
            if (taken) s = zinqMsg_AddSubjectEx(answer, nullptr, entry->subject, 0);
        }
    }
    if (s == ZINQ_OK) s = zinqMsg_AddI32Ex(answer, "end", 1, 0);
    // Freed only now because user may point to this copy.
    free(lastUser);
    _zinqI32Map_Destroy(chosen);
    releaseClients(clients);
    return s;
}

zinq_status addHost(zinqMsg answer, zinq_ipaddr32 address, zinq_ipport16 cid)
{
    zinqMsg host = nullptr;
    zinq_status s = zinqMsg_Create(&host);
    if (s == ZINQ_OK) s = zinqMsg_AddIPAddr32Ex(host, "addr", address, 0);
    // The port is kept in network order and sent in host order: the bytes 0x1F 0x90 go out as
    // 8080. The field is left out when the daemon has no reuse port.
    if (s == ZINQ_OK && gQzd.reusePort != 0) s = zinqMsg_AddU16Ex(host, "cid", ntohs(cid), 0);
    if (s == ZINQ_OK) s = zinqMsg_AddMsgEx(answer, "host", host, 0);
    if (host != nullptr) zinqMsg_Destroy(host);
    return s;
}

zinq_status addHosts(qzdServiceRec *service, zinqMsg answer)
{
    // This host comes first, so the answer has one entry even when no other hosts are known.
    zinq_status s = addHost(answer, service->interface, gQzd.reusePort);
    if (s != ZINQ_OK || service->hosts == nullptr) return s;
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(service->hosts, &it);
    zinq_u64 key = 0;
    void *value = nullptr;
    while (s == ZINQ_OK && _zinqU64Hash_Next(&it, &key, &value)) {
        const auto *host = static_cast<const qzdHostRec *>(value);
        s = addHost(answer, host->address, host->cid);
    }
    return s;
}

// The answer to a "get", point-to-point to the requester. Service lock held.
void answerGet(qzdServiceRec *service, const qzdDaemonRequestRec &request, zinqMsg message,
               const Asker &asker)
{
    // The host-wide lists are not for every application.
    if (!asker.everything && request.kind != QZD_REQUEST_SUBSCRIPTIONS) return;
    zinqMsg answer = nullptr;
    zinq_status s = zinqMsg_Create(&answer);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(answer, request.replySubject);
    if (s == ZINQ_OK) {
        switch (request.kind) {
        case QZD_REQUEST_SESSIONS: s = addSessions(service, answer); break;
        case QZD_REQUEST_SUBSCRIPTIONS: s = addSubscriptions(service, request, answer, asker); break;
        case QZD_REQUEST_HOSTS: s = addHosts(service, answer); break;
        // Any other kind becomes an error, so the half-built answer is destroyed below and nothing
        // is sent.
        default: s = ZINQ_INVALID_ARG; break;
        }
    }
    if (s == ZINQ_OK) s = _zinqMsg_SetMsgType(answer, "D");
    if (s == ZINQ_OK) s = _qzd_FinishAdvisory(answer, service->port, service->interface,
                                              request.replyHost, ZINQ_FALSE);
    // With no point-to-point network the finished answer is dropped without a log line, since
    // building it did not fail.
    if (s != ZINQ_OK || service->pointToPointNetwork == nullptr) {
        if (s != ZINQ_OK) _zinq_derror("unable to send session list: %s.", zinqStatus_GetText(s));
        if (answer != nullptr) zinqMsg_Destroy(answer);
        return;
    }
    // The reply goes to the port the request came from, so it reaches the daemon that asked.
    answer->dstPort = message->srcPort;
    answer->srcPort = gQzd.reusePort;
    // A requester on this host is served locally; only others need the wire.
    const bool remote = request.replyHost != service->interface;
    _qzdNetwork_Distribute(service->pointToPointNetwork, ZINQ_FALSE, nullptr, answer, ZINQ_FALSE,
                           ZINQ_TRUE, remote ? ZINQ_TRUE : ZINQ_FALSE, ZINQ_TRUE, ZINQ_FALSE);
}

} // namespace

extern "C" void _qzdService_HandleDaemonRequest(qzdServiceRec *service, zinqMsg message) noexcept
{
    // Must come before the service is entered: askerOf enters it itself and takes the client and
    // daemon mutexes, and expects no lock held.
    const Asker asker = askerOf(service, message);
    if (!_qzdService_CallbackEnter(&service, 0, 0)) return;
    qzdDaemonRequestRec request;
    // A message that does not decode, or decodes to no request, is dropped without an answer.
    if (_qzdDaemonRequest_Decode(message, service->daemonInbox, &request) == ZINQ_OK) {
        // Status goes out on the send network instead of point-to-point through answerGet. If
        // there is no such network or no status could be prepared, nothing is sent.
        if (request.kind == QZD_REQUEST_STATUS) {
            zinqMsg status = service->sendNetwork != nullptr
                                 ? _qzdService_PrepareSelectStatus(service)
                                 : nullptr;
            if (status != nullptr)
                _qzdNetwork_Distribute(service->sendNetwork, ZINQ_FALSE, nullptr, status,
                                       ZINQ_TRUE, ZINQ_TRUE, ZINQ_TRUE, ZINQ_TRUE, ZINQ_FALSE);
        } else if (request.kind != QZD_REQUEST_NONE) {
            answerGet(service, request, message, asker);
        }
    }
    _qzdService_CallbackExit(service);
}
