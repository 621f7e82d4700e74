// Client sessions: creation on a finished link, the two init messages, settings, advisories
// about one client, slow consumers and the end of a client.
#include "qzd/clients/session.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "libqz/msg/envelope.h"
#include "libqz/base/log.h"
#include "libqz/msg/msg.h"
#include "libqz/base/parse.h"
#include "libqz/base/strings.h"
#include "libqz/transport/transport.h"
#include "qzd/clients/hold.h"
#include "qzd/clients/indaemon.h"
#include "qzd/clients/publish.h"
#include "qzd/core/cmdline.h"
#include "qzd/core/daemon.h"
#include "qzd/core/features.h"
#include "qzd/core/iftable.h"
#include "qzd/core/logtext.h"
#include "qzd/core/netspec.h"
#include "qzd/core/stopmonitor.h"
#include "qzd/distribution/managed.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/service.h"
#include "qzd/distribution/subscribe.h"
#include "qzd/hoststatus/hoststatus.h"
#include "zinq/events.h"

namespace {

using qzdcore::kExitSeconds;

constexpr zinq_u32 kQueueTimeLimit = 60; // seconds a message may wait on a client's link
constexpr size_t kGobSize = 25; // at most 24 characters
constexpr size_t kSessionAddressSize = 128;

void leaveService(qzdClientRec *client, qzdServiceRec *service);
void finishEnding(qzdClientRec *client, qzdServiceRec *service);
void endHold(qzdClientRec *client, zinq_bool qzdClientRec::*hold);
void endLookup(qzdClientRec *client);
void onLookupRequest(zinqEvent, zinqMsg, void *);

// The process-transport subject of the requests to the host-lookup queue.
constexpr const char *kClientLookupSubject = "_QZD.CLIENT.LOOKUP";

char *copyText(const char *text)
{
    return text != nullptr ? strdup(text) : nullptr;
}

// Replaces an owned string; false when the copy cannot be made (the old text then stays).
bool replaceText(char **field, const char *text)
{
    char *copy = copyText(text);
    if (text != nullptr && copy == nullptr) return false;
    free(*field);
    *field = copy;
    return true;
}

// The text of a string field, else `fallback`.
const char *stringFieldOr(zinqMsg message, const char *name, const char *fallback)
{
    const char *value = nullptr;
    return zinqMsg_GetStringEx(message, name, &value, 0) == ZINQ_OK && value != nullptr ? value
                                                                                        : fallback;
}

// ---- ids and gob numbers ----

// Client-table mutex held.
zinq_u32 takeClientId()
{
    for (;;) {
        zinq_u32 id = gQzdClients.nextId++;
        if (id == 0) {
            id = 1;
            gQzdClients.nextId = 2;
        }
        void *taken = nullptr;
        if (_zinqU32Hash_Get(gQzdClients.ids, id, &taken) != ZINQ_OK) return id;
    }
}

// Client-table mutex held.
zinq_u64 takeGobNumber()
{
    for (;;) {
        zinq_u64 number = gQzdClients.nextGob++;
        if (number == 0) {
            number = 1;
            gQzdClients.nextGob = 2;
        } else if (number >= 0xFFFFFFFFull) {
            number = 1;
            gQzdClients.nextGob = 1;
        }
        void *taken = nullptr;
        if (_zinqU64Hash_Get(gQzdClients.gobs, number, &taken) != ZINQ_OK) return number;
    }
}

// The client gets an id when it has none and is entered in the id table. No client mutex
// held.
zinq_status assignClientId(qzdClientRec *client)
{
    zinq::MutexLock lock(gQzdClients.mutex);
    if (client->clientId != 0) return ZINQ_OK;
    zinq_u32 id = takeClientId();
    if (_zinqU32Hash_Set(gQzdClients.ids, id, client) != ZINQ_OK) return ZINQ_NO_MEMORY;
    client->clientId = id;
    return ZINQ_OK;
}

// The client's gob: the next gob number, entered in the gob table (which holds a reference),
// and its text. No client mutex held.
zinq_status assignGob(qzdClientRec *client)
{
    zinq::MutexLock lock(gQzdClients.mutex);
    if (client->gob != nullptr) return ZINQ_OK;
    zinq_u64 number = takeGobNumber();
    char text[kGobSize];
    _zinq_snprintf(text, sizeof text, "%lX%.2X%llX", static_cast<unsigned long>(gQzd.startTime.sec),
                   static_cast<unsigned>(gQzd.startTime.nsec >> 24),
                   static_cast<unsigned long long>(number));
    char *gob = strdup(text);
    if (gob == nullptr || _zinqU64Hash_Set(gQzdClients.gobs, number, client) != ZINQ_OK) {
        free(gob);
        return ZINQ_NO_MEMORY;
    }
    _qzdClient_Retain(client);
    client->gobNumber = number;
    client->gob = gob;
    return ZINQ_OK;
}

// ---- messages to the client ----

// The reply to a first init: "R" "QZD.INITRESP" with the service's address and port, the
// daemon's version and the client's gob. Client mutex held.
zinq_status sendInitReply(qzdClientRec *client)
{
    zinqMsg reply = nullptr;
    if (zinqMsg_Create(&reply) != ZINQ_OK) {
        _zinq_derror("out of memory creating init response message");
        return ZINQ_NO_MEMORY;
    }
    zinq_status s = zinqMsg_AddIPAddr32Ex(reply, "ipaddr", client->serviceAddress, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddIPPort16Ex(reply, "ipport", client->servicePort, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddI32Ex(reply, "vmaj", QZD_VERSION_MAJOR, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddI32Ex(reply, "vmin", QZD_VERSION_MINOR, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddI32Ex(reply, "vupd", QZD_VERSION_UPDATE, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(reply, "gob", client->gob, 0);
    if (s != ZINQ_OK) {
        _zinq_derror("out of memory populating init response message.");
    } else if (gQzd.reusePort != 0 &&
               zinqMsg_AddIPPort16Ex(reply, "cid", gQzd.reusePort, 0) != ZINQ_OK) {
        _zinq_derror("out of memory populating init response message (2).");
        s = ZINQ_NO_MEMORY;
    }
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(reply, "QZD.INITRESP");
    if (s == ZINQ_OK) s = _zinqMsg_SetMsgType(reply, "R");
    if (s == ZINQ_OK) s = _zinqMsg_ConvertDataToEnvelope(reply);
    if (s == ZINQ_OK) _qzdClient_Enqueue(client, reply, ZINQ_TRUE);
    zinqMsg_Destroy(reply);
    return s;
}

// "R" "QZD.INITREFUSED" with the status. Client mutex held.
void sendInitRefused(qzdClientRec *client, zinq_status status)
{
    if (!client->valid) return;
    zinqMsg refusal = nullptr;
    if (zinqMsg_Create(&refusal) != ZINQ_OK) {
        _zinq_derror("out of memory creating init response message");
        return;
    }
    if (zinqMsg_AddI32Ex(refusal, "error", static_cast<zinq_i32>(status), 0) == ZINQ_OK &&
        zinqMsg_SetSendSubject(refusal, "QZD.INITREFUSED") == ZINQ_OK &&
        _zinqMsg_SetMsgType(refusal, "R") == ZINQ_OK &&
        _zinqMsg_ConvertDataToEnvelope(refusal) == ZINQ_OK)
        _qzdClient_Enqueue(client, refusal, ZINQ_TRUE);
    else
        _zinq_derror("out of memory populating init response message.");
    zinqMsg_Destroy(refusal);
}

// Refuses a first init: the client is told and disconnected. Client mutex held on entry and
// on return (dropped around the disconnect). Returns 0 for initClient.
int refuseClient(qzdClientRec *client, zinq_status status)
{
    sendInitRefused(client, status);
    _zinqMutex_Unlock(client->mutex);
    _qzdClient_OnDisconnect(nullptr, client);
    _zinqMutex_Lock(client->mutex);
    return 0;
}

// One advisory to this client alone. Client mutex held (given up around the delivery to an
// in-daemon client, which takes its transport's lock).
void sendAdvisoryToClient(qzdClientRec *client, zinqMsg advisory)
{
    _zinqDpa list = _zinqDpa_Create(1);
    if (list == nullptr || !_zinqDpa_Add(list, advisory)) {
        _zinqMsg_Release(advisory);
        _zinqDpa_Destroy(list);
        return;
    }
    if (client->inDaemon) _zinqMutex_Unlock(client->mutex);
    _qzdClient_SendToClient(client, list, ZINQ_FALSE);
    if (client->inDaemon) _zinqMutex_Lock(client->mutex);
    _zinqDpa_Destroy(list);
}

// SESSION.START or SESSION.STOP for a client of an old library. NULL when it cannot be made.
zinqMsg makeSessionAdvisory(qzdClientRec *client, bool start)
{
    zinq::MutexLock lock(client->mutex);
    char hex[16];
    char name[64];
    _zinq_IPAddrToHexString(client->serviceAddress, hex, sizeof hex);
    _zinq_snprintf(name, sizeof name, "SESSION.%s.%s", start ? "START" : "STOP", hex);
    zinqMsg advisory = nullptr;
    zinq_status s = _qzd_CreateAdvisory(&advisory, "INFO", name);
    if (s == ZINQ_OK) s = zinqMsg_AddIPAddr32Ex(advisory, "hostaddr", client->serviceAddress, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(advisory, "id", client->sessionName, 0);
    if (s == ZINQ_OK && start && client->userName != nullptr)
        s = zinqMsg_AddStringEx(advisory, "userid", client->userName, 0);
    if (s == ZINQ_OK)
        s = _qzd_FinishAdvisory(advisory, client->servicePort, client->serviceAddress,
                                client->serviceDestination, ZINQ_FALSE);
    if (s == ZINQ_OK) return advisory;
    if (advisory != nullptr) zinqMsg_Destroy(advisory);
    return nullptr;
}

// UNREACHABLE.TRANSPORT.<session> for a client of a newer library. NULL when it cannot be
// made.
zinqMsg makeUnreachable(qzdClientRec *client)
{
    zinq::MutexLock lock(client->mutex);
    char name[256];
    _zinq_snprintf(name, sizeof name, "UNREACHABLE.TRANSPORT.%s", client->sessionName);
    zinqMsg advisory = nullptr;
    zinq_status s = _qzd_CreateAdvisory(&advisory, "INFO", name);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(advisory, "tport", client->sessionName, 0);
    if (s == ZINQ_OK && client->description != nullptr)
        s = zinqMsg_AddStringEx(advisory, "descr", client->description, 0);
    if (s == ZINQ_OK)
        s = _qzd_FinishAdvisory(advisory, client->servicePort, client->serviceAddress,
                                client->serviceDestination, ZINQ_FALSE);
    if (s == ZINQ_OK) return advisory;
    if (advisory != nullptr) zinqMsg_Destroy(advisory);
    return nullptr;
}

// A daemon advisory multicast on the service's send network. Service lock held, client mutex
// not.
void distributeAdvisory(qzdServiceRec *service, zinqMsg advisory)
{
    if (advisory == nullptr) return;
    if (service->sendNetwork == nullptr) {
        zinqMsg_Destroy(advisory);
        return;
    }
    _qzdNetwork_Distribute(service->sendNetwork, ZINQ_FALSE, nullptr, advisory, ZINQ_TRUE,
                           ZINQ_TRUE, ZINQ_TRUE, ZINQ_TRUE, ZINQ_FALSE);
}

// ---- the first init ----

// Whether the secure daemon lets the client have the service and network it asked for,
// filling in its defaults. Client mutex held. ZINQ_OK or ZINQ_NOT_PERMITTED.
zinq_status authoriseService(qzdClientRec *client)
{
    _zinqTcpSocket socket = _zinqIPQ_GetSocket(client->link);
    const char *user = nullptr;
    const char *password = nullptr;
    if (zinq_status s = _qzdTls_GetUserNameWithPassword(socket, &user, &password); s != ZINQ_OK)
        _zinq_derror("Getting username and password failed with: %s - %d", zinqStatus_GetText(s),
                     socket != nullptr ? static_cast<int>(socket->guilding.type) : 0);
    void *certificate = nullptr;
    if (zinq_status s = _qzdTls_GetCert(socket, &certificate); s != ZINQ_OK) {
        _zinq_derror("Getting certificate failed with: %s - %d", zinqStatus_GetText(s),
                     socket != nullptr ? static_cast<int>(socket->guilding.type) : 0);
        _zinq_derror("Guilding type check failed while processing connection request.");
        return ZINQ_NOT_PERMITTED;
    }
    const bool user_ok = _qzdSecurity_UserIsAuthorized(user, password, certificate);
    char name[256];
    if (user_ok && _qzdSecurity_AuthenticatedUser(user, password, certificate, name, sizeof name)) {
        free(client->authenticatedUser);
        client->authenticatedUser = strdup(name);
    }
    _qzdTls_FreeCert(certificate);
    if (!user_ok) return ZINQ_NOT_PERMITTED;

    auto set = [](const char *text) { return text != nullptr && text[0] != '\0'; };
    auto same = [](const char *a, const char *b) { return strcmp(a, b) == 0; };
    const char *network = client->requestedNetwork != nullptr ? client->requestedNetwork : "";
    const char *service = client->requestedService != nullptr ? client->requestedService : "";
    const char *defaultNetwork = _qzdSecurity_DefaultNetwork();
    const char *defaultService = _qzdSecurity_DefaultService();
    auto allowed = [&](const char *n, const char *s) {
        return _qzdSecurity_NetworkServiceIsAuthorized(n, s) ||
               (set(defaultService) && same(s, defaultService) && set(defaultNetwork) &&
                same(n, defaultNetwork));
    };
    bool accepted = false;
    const char *newNetwork = network;
    const char *newService = service;
    if (set(network) && set(service)) {
        accepted = allowed(network, service);
    } else if (set(network)) {
        if (set(defaultService)) {
            newService = defaultService;
            accepted = _qzdSecurity_NetworkServiceIsAuthorized(network, "") ||
                       allowed(network, defaultService);
        }
    } else if (set(service)) {
        if (set(defaultNetwork)) {
            newNetwork = defaultNetwork;
            accepted = _qzdSecurity_NetworkServiceIsAuthorized("", service) ||
                       allowed(defaultNetwork, service);
        }
    } else if (set(defaultNetwork) && set(defaultService)) {
        newNetwork = defaultNetwork;
        newService = defaultService;
        accepted = true;
    } else if (set(defaultNetwork) || set(defaultService)) {
        accepted = _qzdSecurity_NetworkServiceIsAuthorized("", "");
    }
    if (newNetwork != network) replaceText(&client->requestedNetwork, newNetwork);
    if (newService != service) replaceText(&client->requestedService, newService);
    return accepted ? ZINQ_OK : ZINQ_NOT_PERMITTED;
}

// A reliability asked for by "rli" or a settings message: used when above 0 and not above the
// daemon's -reliability value. Client mutex held.
bool takeReliability(qzdClientRec *client, zinq_f64 requested)
{
    if (!(requested > 0) || std::isnan(requested) ||
        requested > static_cast<zinq_f64>(gQzd.reliability))
        return false;
    client->reliability = std::ceil(requested);
    client->reliabilitySet = ZINQ_TRUE;
    return true;
}

// The rest of a first init once the client's service and network are known: the port, the
// service, the id and gob, and the reply. May wait for name services. Client mutex held on
// entry and on return.
int finishFirstInit(qzdClientRec *client)
{
    zinq_ipport16 port = 0;
    if (zinq_status s = _qzd_DeterminePort(client->requestedService, &port); s != ZINQ_OK)
        return refuseClient(client, s);
    client->requestedPort = port;
    client->membershipsJoined = client->inDaemon || !gQzd.lazyJoin ? ZINQ_TRUE : ZINQ_FALSE;
    if (gQzd.reusePort != 0 && port == gQzd.reusePort) {
        _zinq_derror("The inbox port specified with the reuse-port option cannot be used in a "
                     "service specification.");
        return refuseClient(client, ZINQ_NOT_PERMITTED);
    }

    // Ids, the service and the gob take locks that come before the client's.
    _zinqMutex_Unlock(client->mutex);
    zinq_status status = assignClientId(client);
    if (status == ZINQ_OK) status = _qzdService_AddClient(client);
    if (status == ZINQ_OK) {
        zinq::MutexLock daemonLock(gQzd.mutex);
        gQzdClients.attached++;
        if (gQzd.exitTimer != 0) {
            zinqEvent_DestroyEx(gQzd.exitTimer, nullptr);
            gQzd.exitTimer = 0;
        }
    }
    zinq_status gobStatus = status == ZINQ_OK ? assignGob(client) : ZINQ_OK;
    _zinqMutex_Lock(client->mutex);
    if (status != ZINQ_OK) return refuseClient(client, status);
    if (!client->valid) return 1;
    if (gobStatus != ZINQ_OK)
        _zinq_derror("out of memory populating init response message.");
    else
        sendInitReply(client);
    return 1;
}

// Hands a first init whose specifications name hosts to the host-lookup queue, so that the
// I/O thread never waits for a name service. False when the queue cannot take it (the init
// then goes on here). Client mutex held.
bool deferToLookup(qzdClientRec *client)
{
    if (gQzd.hostLookupQueue == 0) return false;
    zinqMsg wake = nullptr;
    if (zinqMsg_Create(&wake) != ZINQ_OK) return false;
    bool queued = false;
    {
        zinq::MutexLock lock(gQzdClients.mutex);
        if (gQzdClients.lookups == nullptr) gQzdClients.lookups = _zinqDpq_Create(16);
        if (gQzdClients.lookupListener == 0 &&
            zinqEvent_CreateListener(&gQzdClients.lookupListener, gQzd.hostLookupQueue,
                                     onLookupRequest, ZINQ_ID_PROCESS_TRANSPORT,
                                     kClientLookupSubject, nullptr) != ZINQ_OK)
            gQzdClients.lookupListener = 0;
        queued = gQzdClients.lookups != nullptr && gQzdClients.lookupListener != 0 &&
                 _zinqDpq_Push(gQzdClients.lookups, client);
        if (queued) {
            client->refCount++;
            client->lookupPending = ZINQ_TRUE;
        }
    }
    // One request per client taken; a request that finds the list empty does nothing.
    if (queued && (zinqMsg_SetSendSubject(wake, kClientLookupSubject) != ZINQ_OK ||
                   zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, wake) != ZINQ_OK))
        _zinq_derror("unable to hand a client initialization to the host lookup queue.");
    zinqMsg_Destroy(wake);
    return queued;
}

// Client mutex held on entry and on return.
int firstInit(qzdClientRec *client, zinqMsg message)
{
    // A first init already waiting for its look-up answers for the client.
    if (client->lookupPending) return 1;
    if (_qzdClient_ReadInit(client, message) != ZINQ_OK) return refuseClient(client, ZINQ_NO_MEMORY);

    // A secure program always authorises its clients; without its security it lets none in.
    if (!client->inDaemon && gQzdFeatures.secureClients)
        if (zinq_status s = authoriseService(client); s != ZINQ_OK) return refuseClient(client, s);

    // While the daemon manager holds client initialisation a ready-check client waits.
    if (!readyToInit(client, message) || !client->valid) return 1;

    // Host names would hold the I/O thread, and every other client with it, for as long as
    // the resolver waits.
    if (!client->inDaemon &&
        _qzd_SpecNeedsLookup(client->requestedService, client->requestedNetwork) &&
        deferToLookup(client))
        return 1;
    return finishFirstInit(client);
}

// Whether an address is one of this host's interfaces. *known is false when the interface
// table cannot be read.
bool isOwnAddress(zinq_ipaddr32 address, bool *known)
{
    iftab_entry *table = nullptr;
    int count = 0;
    *known = iftab_get(&table, &count) == IFTAB_OK;
    for (int i = 0; *known && i < count; i++)
        if (table[i].address == address) return true;
    return false;
}

// The client was connected to another daemon before: its inboxes name that host, so
// point-to-point delivery will not reach it. Client mutex held.
void checkPreviousDaemon(qzdClientRec *client)
{
    char text[kSessionAddressSize];
    _zinq_strncpy(text, client->sessionName, sizeof text);
    if (char *dot = strchr(text, '.'); dot != nullptr) *dot = '\0';
    const zinq_ipaddr32 previous = _zinq_HexStringToIPAddr(text);
    bool known = false;
    if (isOwnAddress(previous, &known)) return;
    if (known) {
        char here[16], there[16];
        _zinqConvert_IPADDR32ToDotStrBuf(ntohl(gQzd.hostAddress), here, sizeof here);
        _zinqConvert_IPADDR32ToDotStrBuf(ntohl(previous), there, sizeof there);
        _zinq_derror("A severe error has been detected: a client has connected to this daemon at "
                     "%s, having previously been connected to a daemon at %s. Point-to-point "
                     "message delivery, and all features relying on point-to-point "
                     "communication, will not work for this client.",
                     here, there);
    } else {
        _zinq_derror("A severe error has occurred: cannot generate interface table and validate "
                     "client session. Point-to-point message delivery, and all features relying on "
                     "point-to-point communication may not work for this client.");
    }
    zinqMsg advisory = nullptr;
    zinq_status s = _qzd_CreateAdvisory(&advisory, "ERROR", "CLIENT.IP_MISMATCH");
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(advisory, "tport", client->sessionName, 0);
    if (s == ZINQ_OK && client->description != nullptr)
        s = zinqMsg_AddStringEx(advisory, "descr", client->description, 0);
    if (s == ZINQ_OK)
        s = _qzd_FinishAdvisory(advisory, client->servicePort, client->serviceAddress, 0,
                                ZINQ_TRUE);
    if (s == ZINQ_OK)
        sendAdvisoryToClient(client, advisory);
    else if (advisory != nullptr)
        zinqMsg_Destroy(advisory);
}

// Client mutex held on entry and on return.
int secondInit(qzdClientRec *client, zinqMsg message)
{
    const char *session = stringFieldOr(message, "session", nullptr);
    if (session == nullptr) {
        _zinq_derror("bad client initialization message.");
        return 1;
    }
    if (!replaceText(&client->sessionName, session)) return 1;

    zinqMsg connected = nullptr;
    if (_qzd_CreateAdvisory(&connected, "INFO", "QZD.CONNECTED") == ZINQ_OK &&
        _qzd_FinishAdvisory(connected, client->servicePort, client->serviceAddress, 0, ZINQ_TRUE) ==
            ZINQ_OK)
        sendAdvisoryToClient(client, connected);
    else if (connected != nullptr)
        zinqMsg_Destroy(connected);

    if (const char *user = stringFieldOr(message, "userid", nullptr); user != nullptr)
        replaceText(&client->userName, user);
    if (client->versionMajor <= 5) {
        qzdServiceRec *service = client->service;
        _zinqMutex_Unlock(client->mutex);
        if (_qzdService_CallbackEnter(&service, 0, 0)) {
            distributeAdvisory(service, makeSessionAdvisory(client, true));
            _qzdService_CallbackExit(service);
        }
        _zinqMutex_Lock(client->mutex);
    }
    checkPreviousDaemon(client);
    return 1;
}

// ---- the end of a client ----

// Completion of a connection's queue: the queue's reference on the client goes.
void onClientQueueGone(_zinqIPQ, void *client)
{
    if (client != nullptr) _qzdClient_Release(static_cast<qzdClientRec *>(client));
}

void onPeerGone(_zinqIPQ queue, void *client)
{
    _qzdClient_OnDisconnect(queue, static_cast<qzdClientRec *>(client));
}

// What the client's link queue dropped, as it could not hand it over in time or in room: the
// advisory the queue puts ahead of what follows the losses once the client reads again. Under
// the queue's lock; the service fields it reads are set once, when the client joins its
// service, before anything is queued for the client to lose.
zinqMsg slowConsumerNotice(_zinqIPQ, zinqIPQLimit which, zinq_u32 waiting, zinq_u32 dropped,
                           zinq_u32 bytesDropped, void *closure)
{
    auto *client = static_cast<qzdClientRec *>(closure);
    zinqMsg advisory = nullptr;
    zinq_status s = _qzd_CreateAdvisory(&advisory, "ERROR", "CLIENT.SLOWCONSUMER");
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(advisory, "waiting", waiting, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(advisory, "dropped", dropped, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(advisory, "bytes_dropped", bytesDropped, 0);
    if (s == ZINQ_OK)
        s = zinqMsg_AddStringEx(advisory, "reason",
                                which == IPQ_TIME_LIMIT ? "time limit" : "size limit", 0);
    if (s == ZINQ_OK)
        s = _qzd_FinishAdvisory(advisory, client->servicePort, client->serviceAddress, 0,
                                ZINQ_TRUE);
    if (s != ZINQ_OK) {
        _zinq_derror("out of memory trying to create SLOW CONSUMER notification.");
        if (advisory != nullptr) zinqMsg_Destroy(advisory);
        return nullptr;
    }
    _qzdClient_Trace(client, "to", advisory);
    return advisory;
}

// The client's service without it: subscriptions closed, the departure told, the client out
// of the service, whose reliability is recomputed; a service nobody uses any more shuts down.
void disassociateService(qzdClientRec *client, qzdServiceRec *service)
{
    _qzdService_Retain(service);
    bool inUse = true;
    {
        zinq::MutexLock lock(service->mutex);
        void *found = nullptr;
        const bool inTable =
            _zinqU32Hash_Get(service->clients, client->clientId, &found) == ZINQ_OK &&
            found == client;
        closeAllSubscriptions(client, service,
                              inTable && service->clientCount == 1 ? ZINQ_TRUE : ZINQ_FALSE);
        zinqMsg departure = nullptr;
        {
            zinq::MutexLock clientLock(client->mutex);
            if (client->sessionName != nullptr && service->active.load())
                departure = client->versionMajor <= 5 ? makeSessionAdvisory(client, false)
                                                      : makeUnreachable(client);
        }
        distributeAdvisory(service, departure);
        inUse = _qzdService_RemoveClient(service, client, ZINQ_TRUE) == 0;
    }
    _qzdService_UpdateReliability(service);
    if (!inUse) _qzdService_Shutdown(service);
    _qzdService_Release(service);
}

// The client stops being a sender on every send network of its port.
void disassociateFromSendingNetworks(qzdClientRec *client)
{
    _zinqDpa networks = _zinqDpa_Create(4);
    if (networks == nullptr) {
        _zinq_derror("out of memory disassociating clients from networks (1).");
        return;
    }
    {
        zinq::MutexLock daemonLock(gQzd.mutex);
        _zinqU64Hash table = gQzdNetworks.networks[QZD_NETWORK_SEND];
        __zinqU64HashIterator it;
        if (table != nullptr) _zinqU64Hash_IteratorInit(table, &it);
        zinq_u64 key = 0;
        void *value = nullptr;
        while (table != nullptr && _zinqU64Hash_Next(&it, &key, &value)) {
            auto *network = static_cast<qzdNetworkRec *>(value);
            if (network->port != client->servicePort) continue;
            if (!_zinqDpa_Add(networks, network)) {
                _zinq_derror("out of memory disassociating clients from networks (2).");
                break;
            }
            _qzdNetwork_Retain(network);
        }
    }
    for (zinq_u32 i = 0; i < networks->nU; i++) {
        auto *network = static_cast<qzdNetworkRec *>(networks->a[i]);
        _qzdNetwork_RemoveSender(network, client);
        _qzdNetwork_Release(network);
    }
    _zinqDpa_Destroy(networks);
}

// ---- settings ("S" messages); each answers false when a text could not be copied ----

bool setHidden(qzdClientRec *client, zinqMsg message, zinq_bool *)
{
    zinq_bool hidden = ZINQ_FALSE;
    if (zinqMsg_GetBoolEx(message, "data", &hidden, 0) == ZINQ_OK) client->hidden = hidden;
    return true;
}

bool setDescription(qzdClientRec *client, zinqMsg message, zinq_bool *)
{
    return replaceText(&client->description, stringFieldOr(message, "data", nullptr));
}

bool setEcho(qzdClientRec *client, zinqMsg message, zinq_bool *)
{
    zinq_bool echo = ZINQ_TRUE;
    client->echo = zinqMsg_GetBoolEx(message, "data", &echo, 0) == ZINQ_OK ? echo : ZINQ_TRUE;
    return true;
}

bool setHttpSpec(qzdClientRec *client, zinqMsg message, zinq_bool *)
{
    return replaceText(&client->httpSpec, stringFieldOr(message, "data", nullptr));
}

bool setReliability(qzdClientRec *client, zinqMsg message, zinq_bool *changed)
{
    zinq_f64 seconds = 0;
    if (zinqMsg_GetF64Ex(message, "data", &seconds, 0) == ZINQ_OK &&
        takeReliability(client, seconds))
        *changed = ZINQ_TRUE;
    return true;
}

// By the first letter of "control"; "data" holds the value.
struct Setting {
    char letter;
    bool (*apply)(qzdClientRec *client, zinqMsg message, zinq_bool *reliabilityChanged);
};
constexpr Setting kSettings[] = {
    {'C', setHidden},      // hidden subscriptions
    {'D', setDescription}, // description
    {'E', setEcho},        // own messages returned
    {'H', setHttpSpec},    // the client's web interface
    {'R', setReliability}, // reliability, seconds
};

} // namespace

extern "C" void _qzdClient_EndLookups(void) noexcept
{
    if (gQzdClients.mutex == nullptr) return;
    for (;;) {
        qzdClientRec *client = nullptr;
        {
            zinq::MutexLock lock(gQzdClients.mutex);
            client = static_cast<qzdClientRec *>(_zinqDpq_Pop(gQzdClients.lookups));
        }
        if (client == nullptr) return;
        endLookup(client);
    }
}

extern "C" void _qzdClient_DisconnectAll(void) noexcept
{
    if (gQzdClients.mutex == nullptr) return;
    _zinqDpa clients = nullptr;
    {
        zinq::MutexLock lock(gQzdClients.mutex);
        if (gQzdClients.links == nullptr) return;
        clients = _zinqDpa_Create(gQzdClients.links->nU + 1);
        if (clients == nullptr) return;
        const void *key = nullptr;
        void *value = nullptr;
        _zinqVoidMap_ResetIterator(gQzdClients.links);
        while (_zinqVoidMap_NextVoid(gQzdClients.links, &key, &value)) {
            auto *client = const_cast<qzdClientRec *>(static_cast<const qzdClientRec *>(key));
            if (!_zinqDpa_Add(clients, client)) break;
            _qzdClient_Retain(client);
        }
    }
    for (zinq_u32 i = 0; i < clients->nU; i++) {
        auto *client = static_cast<qzdClientRec *>(clients->a[i]);
        _qzdClient_OnDisconnect(nullptr, client);
        _qzdClient_Release(client);
    }
    _zinqDpa_Destroy(clients);
}

extern "C" void _qzdClient_Connect(_zinqIPQ queue) noexcept
{
    qzdClientRec *client = createClient(ZINQ_FALSE, queue);
    if (client == nullptr) return;
    // From here the queue's completion drops the client's first reference.
    _zinqIPQ_SetCompletionArg(queue, client);
    bool listed = false;
    {
        zinq::MutexLock lock(gQzdClients.mutex);
        listed = gQzdClients.links != nullptr &&
                 _zinqVoidMap_SetVoid(gQzdClients.links, client, client) == ZINQ_OK;
    }
    zinq_status s = listed ? ZINQ_OK : ZINQ_NO_MEMORY;
    if (s == ZINQ_OK) s = _zinqIPQ_SetPeerGoneCB(queue, ZINQ_ID_EVM_IO_QUEUE, onPeerGone, client);
    // A byte limit beyond the queue's 32-bit counter is as good as none. What the limits drop,
    // and what the bound of all clients' links takes, the client is told of by a notice.
    const zinq_i64 limit = gQzd.maxConsumerBuffer;
    const zinq_u32 sizeLimit = limit <= 0 || limit > 0xFFFFFFFF ? 0 : static_cast<zinq_u32>(limit);
    if (s == ZINQ_OK)
        s = _zinqIPQ_SetLimits(queue, ZINQ_TRUE, kQueueTimeLimit, sizeLimit, nullptr, nullptr);
    if (s == ZINQ_OK) s = _zinqIPQ_SetNotice(queue, slowConsumerNotice, client);
    if (s == ZINQ_OK) s = _zinqIPQ_JoinGroup(queue, gQzdClients.backlogs);
    // A link with a plug-in (TLS, compression) keeps writing on the I/O thread.
    if (s == ZINQ_OK && gQzd.clientWriteQueue != 0)
        _zinqIPQ_SetWriteQueue(queue, gQzd.clientWriteQueue);
    if (s == ZINQ_OK) s = _zinqIPQ_SetFramesCB(queue, onClientFrames);
    if (s == ZINQ_OK) s = _zinqIPQ_SetDataCB(queue, ZINQ_ID_EVM_IO_QUEUE, onClientData, client);
    if (s != ZINQ_OK) {
        _zinq_derror("out of memory creating client.");
        _qzdClient_OnDisconnect(nullptr, client);
    }
}

extern "C" zinq_status _qzdService_AddClient(qzdClientRec *client) noexcept
{
    qzdServiceRec *service = nullptr;
    // Under the daemon manager the port map may send the client to another port.
    if (zinq_status s = gQzd.qzdmOn ? _qzdManaged_FindClientService(client, &service)
                                    : _qzdService_Find(&service, client->requestedService,
                                                       client->requestedNetwork, ZINQ_FALSE);
        s != ZINQ_OK)
        return s;
    // The client's service fields are set before the client can be found in the service.
    {
        zinq::MutexLock lock(client->mutex);
        if (client->service == nullptr) {
            _qzdService_Retain(service);
            client->service = service;
        }
        client->servicePort = service->port;
        client->serviceAddress = service->interface;
        client->serviceDestination = service->sendNetwork->destination;
        client->managed = service->mapped;
    }
    zinq_status status = _qzdClient_AssociateService(client, service, ZINQ_TRUE);
    // The service's first client announces it, and the distribution lets the service's lock go
    // while it sends: the service may have been shut down meanwhile (its last other client
    // gone, or the daemon's shutdown), its networks with it. The client has no service then.
    if (status == ZINQ_OK && (service->sendNetwork == nullptr || service->receiveNetwork == nullptr))
        status = ZINQ_DAEMON_NOT_FOUND;
    if (status == ZINQ_OK) status = _qzdNetwork_AddSender(service->sendNetwork, client);
    if (status == ZINQ_OK) {
        qzdNetworkRec *receive = service->receiveNetwork;
        zinq::MutexLock lock(client->mutex);
        status = _qzdClient_SetListenAddresses(client, receive->groupCount, receive->groups);
    }
    _qzdService_CallbackExit(service);
    return status;
}

extern "C" int _qzdService_RemoveClient(qzdServiceRec *service, qzdClientRec *client,
                                        zinq_bool) noexcept
{
    void *found = nullptr;
    if (_zinqU32Hash_Remove(service->clients, client->clientId, &found) == ZINQ_OK) {
        service->clientCount--;
        if (client->inDaemon) service->inDaemonClients--;
        _qzdClient_Release(client);
        // A service being shut down has announced its stop already.
        if (service->clientCount == 0 && service->active.load())
            _qzdService_HostStop(service, service->interface, ZINQ_FALSE, ZINQ_TRUE);
    }
    return service->clientCount == 0 ? 1 : 0;
}

extern "C" zinq_status _qzdClient_AssociateService(qzdClientRec *client, qzdServiceRec *service,
                                                   zinq_bool announce) noexcept
{
    void *found = nullptr;
    if (_zinqU32Hash_Get(service->clients, client->clientId, &found) == ZINQ_OK) return ZINQ_OK;
    if (_zinqU32Hash_Set(service->clients, client->clientId, client) != ZINQ_OK)
        return ZINQ_NO_MEMORY;
    if (client->inDaemon) service->inDaemonClients++;
    _qzdClient_Retain(client);
    // The service's first client starts its presence on the network.
    if (service->clientCount++ == 0) _qzdService_HostStart(service, announce);
    return ZINQ_OK;
}

extern "C" void _qzdClient_LeaveService(qzdClientRec *client, qzdServiceRec *service) noexcept
{
    disassociateFromSendingNetworks(client);
    disassociateService(client, service);
}

extern "C" zinq_bool _qzdClient_BeginMove(qzdClientRec *client) noexcept
{
    zinq::MutexLock lock(client->mutex);
    if (!client->valid) return ZINQ_FALSE;
    client->moving = ZINQ_TRUE;
    return ZINQ_TRUE;
}

extern "C" void _qzdClient_EndMove(qzdClientRec *client) noexcept
{
    endHold(client, &qzdClientRec::moving);
}

extern "C" zinq_status _qzdClient_ReadInit(qzdClientRec *client, zinqMsg message) noexcept
{
    zinq_bool readyCheck = ZINQ_TRUE;
    if (zinqMsg_GetBoolEx(message, "rc", &readyCheck, 0) == ZINQ_OK)
        client->readyCheck = readyCheck;

    zinq_i32 value = 0;
    if (zinqMsg_GetI32Ex(message, "vmaj", &value, 0) == ZINQ_OK) client->versionMajor = value;
    if (zinqMsg_GetI32Ex(message, "vmin", &value, 0) == ZINQ_OK) client->versionMinor = value;
    if (zinqMsg_GetI32Ex(message, "vupd", &value, 0) == ZINQ_OK) client->versionUpdate = value;
    if (zinqMsg_GetI32Ex(message, "pid", &value, 0) == ZINQ_OK) client->pid = value;
    zinq_bool flag = ZINQ_TRUE;
    client->echo = zinqMsg_GetBoolEx(message, "echo", &flag, 0) == ZINQ_OK ? flag : ZINQ_TRUE;
    flag = ZINQ_FALSE;
    client->hidden = zinqMsg_GetBoolEx(message, "hide", &flag, 0) == ZINQ_OK ? flag : ZINQ_FALSE;
    zinq_f64 rli = 0;
    if (zinqMsg_GetF64Ex(message, "rli", &rli, 0) == ZINQ_OK) takeReliability(client, rli);
    // An in-daemon client is "internal" unless its transport says otherwise.
    if (!replaceText(&client->description,
                     stringFieldOr(message, "descr", client->inDaemon ? "internal" : nullptr)) ||
        !replaceText(&client->httpSpec, stringFieldOr(message, "http", nullptr)) ||
        !replaceText(&client->requestedNetwork, stringFieldOr(message, "network", "")) ||
        !replaceText(&client->requestedService, stringFieldOr(message, "service", "")))
        return ZINQ_NO_MEMORY;
    return ZINQ_OK;
}

extern "C" int initClient(qzdClientRec *client, zinqMsg message) noexcept
{
    if (client->service != nullptr) return secondInit(client, message);
    const int result = firstInit(client, message);
    // A first init on the look-up queue ends there.
    if (!client->lookupPending) {
        _zinqMutex_Unlock(client->mutex);
        releaseClientInitHold(client);
        _zinqMutex_Lock(client->mutex);
    }
    return result;
}

extern "C" void _qzdClient_RefuseInit(qzdClientRec *client, zinq_status status) noexcept
{
    refuseClient(client, status);
}

extern "C" void configureClient(qzdClientRec *client, zinqMsg message,
                                zinq_bool *reliabilityChanged) noexcept
{
    const char *control = stringFieldOr(message, "control", nullptr);
    if (control == nullptr) {
        _zinq_derror("failed to process config message, no subtype.");
        return;
    }
    for (const Setting &setting : kSettings) {
        if (setting.letter != control[0]) continue;
        if (!setting.apply(client, message, reliabilityChanged))
            _zinq_derror("out of memory handling client config data.");
        return;
    }
    _zinq_derror("unrecognized config subtype '%s'.", zinq::LogText(control).c_str());
}

extern "C" void _qzdClient_OnDisconnect(_zinqIPQ queue, qzdClientRec *client) noexcept
{
    // Ready-check clients stay while the daemon manager holds client initialisation.
    if (_qzdHold_DeferDisconnect(queue, client)) return;
    _zinqIPQ link = nullptr;
    qzdServiceRec *service = nullptr;
    bool deferred = false;
    {
        zinq::MutexLock lock(client->mutex);
        if (!client->valid) return;
        // Held until the end: the queue's completion may drop the queue's reference at once.
        client->refCount++;
        client->valid = ZINQ_FALSE;
        link = client->link;
        client->link = nullptr;
        service = client->service;
        // A first init on the look-up queue may still give the client an id, a gob and a
        // service: the look-up's end finishes the ending with this reference.
        deferred = client->lookupPending || client->moving;
        if (deferred) client->endDeferred = ZINQ_TRUE;
    }
    {
        zinq::MutexLock lock(gQzdClients.mutex);
        if (gQzdClients.links != nullptr) _zinqVoidMap_Remove(gQzdClients.links, client);
    }
    // The queue's completion drops the reference it holds on the client.
    if (link != nullptr) _zinqIPQ_DestroyEx(link, ZINQ_FALSE, onClientQueueGone);
    if (client->inDaemon) _qzdInDaemon_End(client);
    if (!deferred) finishEnding(client, service);
}

namespace {

// The second half of ending a client: out of the tables, off its service, and the reference
// the ending held goes. No client mutex held.
void finishEnding(qzdClientRec *client, qzdServiceRec *service)
{
    {
        zinq::MutexLock lock(gQzdClients.mutex);
        void *found = nullptr;
        if (client->clientId != 0 && gQzdClients.ids != nullptr &&
            _zinqU32Hash_Get(gQzdClients.ids, client->clientId, &found) == ZINQ_OK &&
            found == client)
            _zinqU32Hash_Remove(gQzdClients.ids, client->clientId, nullptr);
        if (client->gob != nullptr && gQzdClients.gobs != nullptr &&
            _zinqU64Hash_Get(gQzdClients.gobs, client->gobNumber, &found) == ZINQ_OK &&
            found == client) {
            _zinqU64Hash_Remove(gQzdClients.gobs, client->gobNumber);
            _qzdClient_Release(client);
        }
    }
    if (service != nullptr) leaveService(client, service);
    _qzdClient_Release(client);
}

// A hold on the client's ending is over (its look-up, or a move): an ending that came
// meanwhile is finished here unless the other hold still stands. Client mutex not held.
void endHold(qzdClientRec *client, zinq_bool qzdClientRec::*hold)
{
    bool ended = false;
    qzdServiceRec *service = nullptr;
    {
        zinq::MutexLock lock(client->mutex);
        client->*hold = ZINQ_FALSE;
        ended = client->endDeferred && !client->lookupPending && !client->moving;
        if (ended) client->endDeferred = ZINQ_FALSE;
        service = client->service;
    }
    if (ended) finishEnding(client, service);
}

// Ends the wait of one client's first init. Client mutex not held.
void endLookup(qzdClientRec *client)
{
    endHold(client, &qzdClientRec::lookupPending);
    _qzdClient_Release(client);
}

// A request on the host-lookup queue's dispatcher: the first init of the client at the head
// of the list goes on here, where waiting for a name service holds no other client.
void onLookupRequest(zinqEvent, zinqMsg, void *)
{
    qzdClientRec *client = nullptr;
    {
        zinq::MutexLock lock(gQzdClients.mutex);
        client = static_cast<qzdClientRec *>(_zinqDpq_Pop(gQzdClients.lookups));
    }
    if (client == nullptr) return;
    {
        zinq::MutexLock lock(client->mutex);
        if (client->valid) finishFirstInit(client);
    }
    releaseClientInitHold(client);
    endLookup(client);
}

// The client had a service: the count of attached clients, the service and its networks.
void leaveService(qzdClientRec *client, qzdServiceRec *service)
{
    {
        zinq::MutexLock daemonLock(gQzd.mutex);
        if (gQzdClients.attached > 0 && --gQzdClients.attached == 0 && !gQzd.permanent &&
            !gQzd.shuttingDown.load() && gQzd.exitTimer == 0)
            if (zinqEvent_CreateTimer(&gQzd.exitTimer, ZINQ_ID_EVM_TIMER_QUEUE, _qzd_ExitDaemon,
                                      kExitSeconds, nullptr) != ZINQ_OK)
                gQzd.exitTimer = 0;
    }
    disassociateService(client, service);
    disassociateFromSendingNetworks(client);
}

} // namespace

// ---- the client records' hooks ----

namespace {

const qzdSessionHooksRec kSessionHooks = {
    _qzdClient_OnDisconnect,  // end
    _qzdInDaemon_Deliver,     // deliverInDaemon
    _qzdInDaemon_FreeQueue,   // freeInDaemonQueue
};

} // namespace

extern "C" void _qzdSessions_Attach(void) noexcept
{
    gQzdSessionHooks = &kSessionHooks;
}

