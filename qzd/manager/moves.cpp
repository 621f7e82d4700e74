// Moving clients for the daemon manager: port-map moves, defunct clients, taking moves back
// (qzd/manager/moves.h).
#include "qzd/manager/moves.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "libqz/base/log.h"
#include "libqz/subject/subject.h"
#include "qzd/clients/hold.h"
#include "qzd/clients/session.h"
#include "qzd/core/daemon.h"
#include "qzd/core/netspec.h"
#include "qzd/distribution/client.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/service.h"
#include "qzd/distribution/subscribe.h"
#include "qzd/manager/control.h"

namespace {

using qzdcore::firstTokenIs;

// A client's transition while an update moves it.
enum {
    kNone = 0,
    kDefunct = 1,    // cannot follow the update
    kToManaged = 2,  // its interests are on the target, through the target's map
    kToUnmanaged = 3 // its interests are on the target's own networks
};

// One interest added on a target network, to be taken back when the move is undone.
struct Added {
    qzdNetworkRec *network; // retained
    std::vector<zinq_u8> subject;
};

struct Move {
    int kind = kNone;
    qzdClientRec *client = nullptr;  // retained and suspended
    qzdServiceRec *target = nullptr; // retained; NULL for a defunct client
    std::vector<Added> added;
    bool joined = false;             // in the target's client table before the move is applied
};

// The moves of the update being prepared (protocol thread only).
std::vector<Move> gMoves;
std::atomic<int> gFailInterestAdd{0};
std::atomic<void (*)(qzdClientRec *)> gOnClientLeft{nullptr};

// (subject, times subscribed) of the client on a network.
std::vector<std::pair<std::vector<zinq_u8>, zinq_i32>> subjectsOn(qzdNetworkRec *network,
                                                                  zinq_u32 clientId)
{
    std::vector<std::pair<std::vector<zinq_u8>, zinq_i32>> subjects;
    if (network == nullptr) return subjects;
    zinq::MutexLock lock(network->mutex);
    if (!network->active.load()) return subjects;
    for (qzdSubscriptionEntryRec *e = network->entries; e != nullptr; e = e->next) {
        zinq_i32 count = 0;
        if (_zinqI32Map_Get(e->clients, static_cast<zinq_i32>(clientId), &count) != ZINQ_OK ||
            count <= 0)
            continue;
        const size_t length = (static_cast<size_t>(e->subject[0]) << 8) | e->subject[1];
        if (length < 3 || length > sizeof e->subject) continue;
        subjects.emplace_back(std::vector<zinq_u8>(e->subject, e->subject + length), count);
    }
    return subjects;
}

// One interest on a target network, noted in the move.
// `advisories`: where its LISTEN.START goes when one is due (NULL: none).
zinq_status addInterest(Move &move, qzdNetworkRec *network, const std::vector<zinq_u8> &subject,
                        _zinqDpa advisories = nullptr)
{
    if (const int n = gFailInterestAdd.load(); n > 0 && gFailInterestAdd.fetch_sub(1) == 1)
        return ZINQ_NO_MEMORY;
    zinq_status s = _qzdClient_AddSubscription(move.client, move.target, network, subject.data(),
                                               nullptr, advisories);
    if (s != ZINQ_OK) return s;
    _qzdNetwork_Retain(network);
    try {
        move.added.push_back({network, subject});
    } catch (const std::bad_alloc &) {
        _qzdClient_RemoveSubscription(move.client, move.target, network, subject.data(), nullptr);
        _qzdNetwork_Release(network);
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

// The interests the move added are taken off the target's networks again (all of the client's
// there when it has ended meanwhile: it cannot cancel one by one any more).
zinq_status removeAdded(Move &move)
{
    bool valid = false;
    {
        zinq::MutexLock lock(move.client->mutex);
        valid = move.client->valid;
    }
    if (!valid) {
        // Closing works with the target's lock held.
        qzdServiceRec *entered = move.target;
        if (entered != nullptr && _qzdService_CallbackEnter(&entered, 0, 0)) {
            std::vector<qzdNetworkRec *> closed;
            for (Added &a : move.added) {
                if (std::find(closed.begin(), closed.end(), a.network) != closed.end()) continue;
                _qzdNetwork_CloseClientSubscriptions(a.network, move.client, ZINQ_FALSE);
                closed.push_back(a.network);
            }
            _qzdService_CallbackExit(entered);
        }
        for (Added &a : move.added) _qzdNetwork_Release(a.network);
        move.added.clear();
        return ZINQ_OK;
    }
    zinq_status result = ZINQ_OK;
    for (auto it = move.added.rbegin(); it != move.added.rend(); ++it) {
        zinq_status s = _qzdClient_RemoveSubscription(move.client, move.target, it->network,
                                                      it->subject.data(), nullptr);
        if (s != ZINQ_OK && result == ZINQ_OK) result = s;
        _qzdNetwork_Release(it->network);
    }
    move.added.clear();
    return result;
}

// A network of the target service, retained: its own (kind) or, for a map's listen group,
// the receive network keyed by that group (made when missing).
qzdNetworkRec *ownNetwork(qzdServiceRec *service, qzdNetworkKind kind)
{
    zinq::MutexLock lock(service->mutex);
    qzdNetworkRec *network = kind == QZD_NETWORK_RECEIVE ? service->receiveNetwork
                             : kind == QZD_NETWORK_POINT_TO_POINT ? service->pointToPointNetwork
                                                                  : service->sendNetwork;
    if (network != nullptr) _qzdNetwork_Retain(network);
    return network;
}

qzdNetworkRec *groupNetwork(qzdServiceRec *service, zinq_ipaddr32 group)
{
    qzdNetworkRec *network = nullptr;
    zinq::MutexLock daemonLock(gQzd.mutex);
    if (_qzdNetwork_Create(&network, service, ZINQ_TRUE, QZD_NETWORK_RECEIVE, 0, 1, &group) !=
        ZINQ_OK)
        return nullptr;
    return network;
}

// LISTEN advisories made on a target service go out on its send network (through its map on
// a mapped port), and to its local clients, as those of a client of that service would;
// consumed.
void sendAdvisories(qzdServiceRec *target, _zinqDpa advisories)
{
    if (advisories->nU == 0) return;
    qzdServiceRec *service = target;
    if (_qzdService_CallbackEnter(&service, 0, 0)) {
        if (qzdNetworkRec *network = service->sendNetwork; network != nullptr)
            _qzdNetwork_Distribute(network, ZINQ_FALSE, advisories, nullptr, ZINQ_TRUE, ZINQ_TRUE,
                                   ZINQ_TRUE, ZINQ_FALSE, ZINQ_TRUE);
        _qzdService_CallbackExit(service);
    }
    _qzd_ReleaseMessagesEx(advisories, ZINQ_TRUE);
}

// Every interest of the client on its current service is added on the target
// (`reapplyInterests`): inbox subjects (and what else it hears point-to-point) on the
// target's point-to-point network, since the port differs; the others on the target's receive
// network and, through `map`, on the listen groups of their map entries.
zinq_status reapplyInterests(Move &move, qzdServiceRec *origin, const qzdmServiceMapPtr &map)
{
    const zinq_u32 id = move.client->clientId;
    qzdNetworkRec *oldReceive = ownNetwork(origin, QZD_NETWORK_RECEIVE);
    qzdNetworkRec *oldPointToPoint = ownNetwork(origin, QZD_NETWORK_POINT_TO_POINT);
    const auto ordinary = subjectsOn(oldReceive, id);
    const auto direct = subjectsOn(oldPointToPoint, id);
    _qzdNetwork_Release(oldReceive);
    _qzdNetwork_Release(oldPointToPoint);

    qzdNetworkRec *receive = ownNetwork(move.target, QZD_NETWORK_RECEIVE);
    qzdNetworkRec *pointToPoint = ownNetwork(move.target, QZD_NETWORK_POINT_TO_POINT);
    zinq_status s = receive != nullptr && pointToPoint != nullptr ? ZINQ_OK : ZINQ_NOT_INITIALIZED;
    // The target's network hears of each interest new to it as of any client's new interest.
    _zinqDpa advisories = _zinqDpa_Create(8);
    if (advisories == nullptr) s = ZINQ_NO_MEMORY;
    for (const auto &[subject, count] : direct)
        for (zinq_i32 i = 0; s == ZINQ_OK && i < count; i++)
            s = addInterest(move, pointToPoint, subject);
    for (const auto &[subject, count] : ordinary) {
        for (zinq_i32 i = 0; s == ZINQ_OK && i < count; i++)
            s = addInterest(move, receive, subject, advisories);
        if (s != ZINQ_OK || !map || firstTokenIs(subject.data(), "_INBOX")) continue;
        std::vector<zinq_ipaddr32> groups;
        for (const qzdmMapEntry *e : _qzdm_MapList(*map, subject.data()))
            if (std::find(groups.begin(), groups.end(), e->listenGroup) == groups.end())
                groups.push_back(e->listenGroup);
        for (zinq_ipaddr32 group : groups) {
            qzdNetworkRec *network = groupNetwork(move.target, group);
            if (network == nullptr) {
                s = ZINQ_NO_MEMORY;
                break;
            }
            for (zinq_i32 i = 0; s == ZINQ_OK && i < count; i++) s = addInterest(move, network, subject);
            _qzdNetwork_Release(network);
        }
    }
    _qzdNetwork_Release(receive);
    _qzdNetwork_Release(pointToPoint);
    if (advisories != nullptr) {
        sendAdvisories(move.target, advisories);
        _zinqDpa_Destroy(advisories);
    }
    return s;
}

// The service of `port` (network order) for a client's network specification, retained.
// On a mapped port an active service on the same interface is shared whatever its groups (the
// map, not the client's groups, says where its traffic goes).
zinq_status findService(zinq_ipport16 port, const char *networkText, bool mapped,
                        qzdServiceRec **out)
{
    char serviceText[8];
    snprintf(serviceText, sizeof serviceText, "%u", static_cast<unsigned>(ntohs(port)));
    if (mapped) {
        qzdNetworkSpecRec spec;
        if (zinq_status s = _qzd_ResolveNetworkSpec(serviceText, networkText, &spec); s != ZINQ_OK)
            return s;
        zinq::MutexLock daemonLock(gQzd.mutex);
        qzdServiceRec *service = _qzdService_AtPort(port);
        if (service != nullptr) {
            zinq::MutexLock lock(service->mutex);
            if (service->active.load() && service->interface == spec.interface) {
                service->references++;
                *out = service;
                return ZINQ_OK;
            }
        }
    }
    qzdServiceRec *service = nullptr;
    if (zinq_status s = _qzdService_Find(&service, serviceText, networkText, ZINQ_FALSE);
        s != ZINQ_OK)
        return s;
    service->references++; // ours, beyond the bracket's
    _qzdService_CallbackExit(service);
    *out = service;
    return ZINQ_OK;
}

// A service a move made (or kept) for nobody is shut down again.
void releaseTarget(qzdServiceRec *service)
{
    if (service == nullptr) return;
    _qzdService_ShutdownEx(service, ZINQ_TRUE);
    _qzdService_Release(service);
}

// Every valid, associated client but the control channel's and those in `skip`, retained.
std::vector<qzdClientRec *> associatedClients(const std::vector<qzdClientRec *> &skip)
{
    std::vector<qzdClientRec *> clients;
    const zinq_ipport16 control = _qzdm_ControlPort();
    zinq::MutexLock tableLock(gQzdClients.mutex);
    if (gQzdClients.ids == nullptr) return clients;
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(gQzdClients.ids, &it);
    zinq_u32 id = 0;
    void *value = nullptr;
    while (_zinqU32Hash_Next(&it, &id, &value)) {
        auto *client = static_cast<qzdClientRec *>(value);
        if (std::find(skip.begin(), skip.end(), client) != skip.end()) continue;
        zinq::MutexLock lock(client->mutex);
        if (!client->valid || client->service == nullptr || client->servicePort == control)
            continue;
        client->refCount++;
        clients.push_back(client);
    }
    return clients;
}

// A client a port map moves is in the target service's client table from the preparation on
// (not announced there), so that what the target's networks deliver for its interests before
// the move is applied (the held traffic a GO message releases, and what follows it) reaches
// it; until then it stays a client of its own service as well.
zinq_status joinTarget(Move &move)
{
    qzdServiceRec *entered = move.target;
    if (!_qzdService_CallbackEnter(&entered, 0, 0)) return ZINQ_NOT_FOUND;
    const zinq_status s = _qzdClient_AssociateService(move.client, move.target, ZINQ_FALSE);
    _qzdService_CallbackExit(entered);
    move.joined = s == ZINQ_OK;
    return s;
}

// A move that is not applied takes the client out of the target's table again.
void leaveTarget(Move &move)
{
    if (!move.joined) return;
    move.joined = false;
    {
        // A move that failed half-way may have made the target the client's own service.
        zinq::MutexLock lock(move.client->mutex);
        if (move.client->service == move.target) return;
    }
    qzdServiceRec *entered = move.target;
    if (!_qzdService_CallbackEnter(&entered, 0, 0)) return;
    _qzdService_RemoveClient(move.target, move.client, ZINQ_FALSE);
    _qzdService_CallbackExit(entered);
}

void endMove(Move &move, bool resume)
{
    leaveTarget(move);
    if (resume) _qzdClient_ResumeClient(move.client);
    _qzdClient_Release(move.client);
    releaseTarget(move.target);
}

// The client leaves its service (`clientDisassociate`: not a sender there any more, its
// interests there removed, the service shut down without clients) and joins the target
// (`clientReassociate`) without announcing the host again.
zinq_status reassociateHeld(qzdClientRec *client, qzdServiceRec *target, bool managed)
{
    qzdServiceRec *origin = nullptr;
    {
        zinq::MutexLock lock(client->mutex);
        origin = client->service;
        if (origin == nullptr) return ZINQ_NOT_INITIALIZED;
    }
    qzdServiceRec *entered = target;
    if (!_qzdService_CallbackEnter(&entered, 0, 0)) return ZINQ_NOT_FOUND;
    _qzdService_CallbackExit(entered);
    if (origin != target) {
        _qzdClient_LeaveService(client, origin);
        if (auto hook = gOnClientLeft.load()) hook(client);
        _qzdService_Retain(target);
        {
            zinq::MutexLock lock(client->mutex);
            client->service = target;
            client->servicePort = target->port;
        }
        _qzdService_Release(origin); // the client's reference
    }
    entered = target;
    if (!_qzdService_CallbackEnter(&entered, 0, 0)) return ZINQ_NOT_FOUND;
    zinq_status s = ZINQ_OK;
    {
        zinq::MutexLock lock(client->mutex);
        client->serviceAddress = target->interface;
        client->serviceDestination =
            target->sendNetwork != nullptr ? target->sendNetwork->destination : target->sendAddress;
        client->managed = managed ? ZINQ_TRUE : ZINQ_FALSE;
    }
    if (origin != target) s = _qzdClient_AssociateService(client, target, ZINQ_FALSE);
    if (s == ZINQ_OK && target->sendNetwork != nullptr)
        s = _qzdNetwork_AddSender(target->sendNetwork, client);
    _qzdService_CallbackExit(target);
    _qzdService_UpdateReliability(target);
    return s;
}

// A client that ends meanwhile is ended on the target once it is there.
zinq_status reassociate(qzdClientRec *client, qzdServiceRec *target, bool managed)
{
    if (!_qzdClient_BeginMove(client)) return ZINQ_NOT_INITIALIZED;
    const zinq_status s = reassociateHeld(client, target, managed);
    _qzdClient_EndMove(client);
    return s;
}

void makeDefunct(qzdClientRec *client)
{
    _qzdm_TransitionAdvisory(client, "ERROR", "DEFUNCT");
    _qzdClient_ResumeClient(client);
    _qzdClient_OnDisconnect(nullptr, client);
}

} // namespace

zinq_status _qzdm_FindClientService(qzdClientRec *client, qzdServiceRec **service) noexcept
{
    zinq_ipport16 port = 0;
    if (!_qzdm_ResolvePortMap(client->requestedPort, &port))
        return _qzdService_Find(service, client->requestedService, client->requestedNetwork,
                                ZINQ_FALSE);
    qzdServiceRec *found = nullptr;
    zinq_status s = findService(port, client->requestedNetwork, _qzdm_IsMapped(port) != 0, &found);
    if (s != ZINQ_OK) return s;
    // Entered for the caller, as _qzdService_Find returns it; our reference given back.
    qzdServiceRec *entered = found;
    if (!_qzdService_CallbackEnter(&entered, 0, 0)) {
        _qzdService_Release(found);
        return ZINQ_DAEMON_NOT_FOUND;
    }
    entered->references--; // ours; the bracket's stays (the lock is held)
    *service = entered;
    return ZINQ_OK;
}

zinq_status _qzdm_MovePortMappedClients(const qzdmPortMap &portMap,
                                        const std::map<zinq_ipport16, qzdmServiceMapPtr> &maps,
                                        const std::string &reply) noexcept
{
    std::vector<qzdClientRec *> already;
    for (const Move &m : gMoves) already.push_back(m.client);
    std::vector<qzdClientRec *> clients;
    try {
        clients = associatedClients(already);
    } catch (const std::bad_alloc &) {
        return ZINQ_NO_MEMORY;
    }
    zinq_status status = ZINQ_OK;
    unsigned affected = 0;
    size_t next = 0;
    for (; next < clients.size() && status == ZINQ_OK; next++) {
        qzdClientRec *client = clients[next];
        zinq_ipport16 requested = 0, current = 0;
        std::string network;
        qzdServiceRec *origin = nullptr;
        {
            zinq::MutexLock lock(client->mutex);
            requested = client->requestedPort;
            current = client->servicePort;
            origin = client->service;
            network = client->requestedNetwork != nullptr ? client->requestedNetwork : "";
        }
        // The client's own reference keeps `origin`: only this thread moves clients.
        zinq_ipport16 port = portMap.version != 0 ? _qzdm_PortMapLookup(portMap, requested) : 0;
        if (port == 0) port = requested;
        if (port == current || origin == nullptr) {
            _qzdClient_Release(client);
            continue;
        }
        affected++;
        auto map = maps.find(port);
        Move move;
        move.client = client;
        move.kind = map != maps.end() ? kToManaged : kToUnmanaged;
        _qzdClient_SuspendClient(client);
        if (findService(port, network.c_str(), move.kind == kToManaged, &move.target) != ZINQ_OK) {
            _zinq_derror("%s", "failure during update, could not create service.");
            _qzdm_ReportIncident(port, 7, 1);
            move.kind = kDefunct;
            move.target = nullptr;
        } else {
            status = reapplyInterests(move, origin, map != maps.end() ? map->second : nullptr);
            if (status == ZINQ_OK) status = joinTarget(move);
        }
        try {
            gMoves.push_back(std::move(move));
        } catch (const std::bad_alloc &) {
            removeAdded(move);
            endMove(move, true);
            status = ZINQ_NO_MEMORY;
        }
    }
    for (; next < clients.size(); next++) _qzdClient_Release(clients[next]);
    _zinq_dinfo("%u clients affected by update to port map.", affected);
    if (status == ZINQ_OK) return ZINQ_OK;

    // `rollbackMoves`: what was added so far is taken back.
    _qzdm_SendUpdateException(2, reply, "update failed, attempting to rollback changes.");
    for (Move &move : gMoves)
        if (zinq_status s = removeAdded(move); s != ZINQ_OK)
            _zinq_derror("could not rollback port map update: %s.", zinqStatus_GetText(s));
    _qzdm_UndoMoves();
    _zinq_dinfo("rollback completed successfully.");
    return status;
}

void _qzdm_MarkDefunct(std::vector<qzdClientRec *> *moving) noexcept
{
    for (auto it = moving->begin(); it != moving->end();) {
        qzdClientRec *client = *it;
        bool defunct = false;
        {
            qzdServiceRec *service = client->service;
            if (service != nullptr && _qzdService_CallbackEnter(&service, 0, 0)) {
                std::string serviceText, networkText;
                {
                    zinq::MutexLock lock(client->mutex);
                    char port[8];
                    snprintf(port, sizeof port, "%u", static_cast<unsigned>(ntohs(service->port)));
                    serviceText = port;
                    networkText = client->requestedNetwork != nullptr ? client->requestedNetwork : "";
                }
                defunct = service->sendNetwork != nullptr && service->receiveNetwork != nullptr &&
                          _qzdNetwork_CompareSpecification(service->sendNetwork,
                                                           service->receiveNetwork,
                                                           serviceText.c_str(),
                                                           networkText.c_str()) != ZINQ_OK;
                _qzdService_CallbackExit(service);
            }
        }
        if (!defunct) {
            ++it;
            continue;
        }
        try {
            Move move;
            move.kind = kDefunct;
            move.client = client;
            gMoves.push_back(std::move(move));
            it = moving->erase(it);
        } catch (const std::bad_alloc &) {
            ++it; // it follows the others then
        }
    }
}

void _qzdm_ApplyMoves(void) noexcept
{
    std::vector<Move> moves;
    moves.swap(gMoves);
    for (Move &move : moves) {
        if (move.kind != kDefunct) {
            if (reassociate(move.client, move.target, move.kind == kToManaged) == ZINQ_OK) {
                for (Added &a : move.added) _qzdNetwork_Release(a.network);
                move.added.clear();
                move.joined = false; // its table entry is the client's own now
                _qzdm_TransitionAdvisory(move.client, "INFO",
                                         move.kind == kToManaged ? "MANAGED" : "UNMANAGED");
                endMove(move, true);
                continue;
            }
        }
        removeAdded(move);
        makeDefunct(move.client);
        endMove(move, false);
    }
}

void _qzdm_UndoMoves(void) noexcept
{
    std::vector<Move> moves;
    moves.swap(gMoves);
    for (Move &move : moves) {
        removeAdded(move);
        endMove(move, true);
    }
}

bool _qzdm_HasMoves(void) noexcept
{
    return !gMoves.empty();
}

std::vector<zinq_ipport16> _qzdm_MoveTargetPorts(void) noexcept
{
    std::vector<zinq_ipport16> ports;
    try {
        for (const Move &move : gMoves) {
            if (move.kind == kDefunct || move.target == nullptr) continue;
            const zinq_ipport16 port = move.target->port;
            if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
        }
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory updating affected port list.");
    }
    return ports;
}

std::vector<zinq_ipport16> _qzdm_MovedPorts(void) noexcept
{
    std::vector<zinq_ipport16> ports;
    try {
        for (const Move &move : gMoves) {
            if (move.kind == kDefunct) continue;
            zinq_ipport16 port = 0;
            {
                zinq::MutexLock lock(move.client->mutex);
                if (!move.client->valid) continue;
                port = move.client->servicePort;
            }
            if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
        }
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory updating affected port list.");
    }
    return ports;
}

void _qzdm_FailInterestAdd(int n) noexcept
{
    gFailInterestAdd.store(n);
}

void _qzdm_OnClientLeft(void (*hook)(qzdClientRec *client)) noexcept
{
    gOnClientLeft.store(hook);
}
