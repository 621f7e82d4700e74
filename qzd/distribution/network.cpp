// Networks: their tables, creation, senders and delayed destruction, and network
// distribution.
#include "qzd/distribution/network.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "libqz/msg/envelope.h"
#include "libqz/base/log.h"
#include "libqz/msg/msgtext.h"
#include "libqz/base/parse.h"
#include "libqz/base/strings.h"
#include "libqz/subject/subject.h"
#include "qzd/core/cmdline.h"
#include "qzd/core/daemon.h"
#include "qzd/core/engine.h"
#include "qzd/core/logtext.h"
#include "qzd/core/stats.h"
#include "qzd/distribution/client.h"
#include "qzd/distribution/gobuffer.h"
#include "qzd/distribution/receive.h"
#include "qzd/distribution/service.h"
#include "qzd/distribution/subscribe.h"
#include "zinq/events.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

// Keeps each network reachable by port and address, decides how long it lives and moves message
// batches through it. _qzdNetwork_Create enters a network in its table and registers it with the
// engine, and _qzdNetwork_Find hands it out again. When its last sender leaves, a timer is armed
// that ends in _qzdNetwork_Destroy, unless a new user cancels it first. Destruction makes the
// network inactive and unreachable, while the memory stays until the reference count reaches zero.
// Distribution takes a reference, gives up the locks, sends or delivers, and then locks again in
// service, network order.
qzdNetworkTablesRec gQzdNetworks;

namespace {

// Every network waits this long after its service's reliability before it goes, so that
// retransmission requests can still be served.
constexpr zinq_f64 kDestroyDelaySeconds = 5.0;
// Starting capacity of the sender and taker lists. Takers are stored as client and list in pairs,
// so four slots hold two of them.
constexpr zinq_u32 kSenderSlots = 4;
constexpr zinq_u32 kMapSlots = 16;

// Frees finished networks as well as those that makeNetwork or _qzdNetwork_Create gave up halfway,
// which is why the service and the mutex are tested for null. Callers unlock first, because the
// mutex itself is destroyed here.
void freeNetwork(qzdNetworkRec *network)
{
    _qzdIncoming_Stop(network);
    _qzdNetwork_FreeGoBuffer(network);
    _qzdNetwork_FreeSubscriptions(network);
    _zinqSublist_Destroy(network->tree);
    _zinqI32Map_Destroy(network->clientSubscriptions);
    _zinqI32Map_Destroy(network->delivered);
    if (network->deliveryLists != nullptr) {
        const void *client = nullptr;
        void *list = nullptr;
        _zinqVoidMap_ResetIterator(network->deliveryLists);
        while (_zinqVoidMap_NextVoid(network->deliveryLists, &client, &list)) {
            // A list left in this map still owns one reference on each of its messages, so these
            // are released before the list goes.
            _qzd_ReleaseMessagesEx(static_cast<_zinqDpa>(list), ZINQ_TRUE);
            _zinqDpa_Destroy(static_cast<_zinqDpa>(list));
        }
        _zinqVoidMap_Destroy(network->deliveryLists);
    }
    _zinqDpa_Destroy(network->senders);
    _zinqDpa_Destroy(network->takers);
    // The service is null until the table entry has been made, so a network that failed before
    // then has no service reference to give back.
    if (network->service != nullptr) _qzdService_Release(network->service);
    if (network->mutex != nullptr) _zinqMutex_Destroy(network->mutex);
    free(network);
}

// The destruction timer holds a reference on the network until the timer is gone.
void onDestroyTimerGone(zinqEvent, void *network)
{
    _qzdNetwork_Release(static_cast<qzdNetworkRec *>(network));
}

// Network lock held.
void cancelDestroyTimer(qzdNetworkRec *network)
{
    if (network->destroyTimer == 0) return;
    zinqEvent timer = network->destroyTimer;
    // Cleared before the event is destroyed, so a timer callback already waiting for the network
    // lock finds that its id no longer matches and backs out.
    network->destroyTimer = 0;
    // When the event cannot be destroyed, onDestroyTimerGone is not counted on to run, and the
    // timer's reference is dropped here instead. The network lock is held at this point, so this
    // counts on the mutex letting its own thread lock it again.
    if (zinqEvent_DestroyEx(timer, onDestroyTimerGone) != ZINQ_OK) _qzdNetwork_Release(network);
}

zinq_status makeNetwork(qzdNetworkRec **out)
{
    auto *network = static_cast<qzdNetworkRec *>(calloc(1, sizeof(qzdNetworkRec)));
    if (network == nullptr) {
        _zinq_derror("out of memory creating network (1).");
        return ZINQ_NO_MEMORY;
    }
    // calloc only supplies zeroed bytes; the atomic has to be constructed in place before it may
    // be used.
    new (&network->active) std::atomic<bool>(false);
    // A null mutex marks the failure for the joint check below and keeps freeNetwork from
    // destroying a mutex that was never made.
    if (_zinqMutex_Create(&network->mutex) != ZINQ_OK) network->mutex = nullptr;
    network->tree = _zinqSublist_CreatePooledEx(gQzdNetworks.treePools);
    network->clientSubscriptions = _zinqI32Map_Create(kMapSlots);
    network->delivered = _zinqI32Map_Create(kMapSlots);
    network->deliveryLists = _zinqVoidMap_Create(kMapSlots);
    network->senders = _zinqDpa_Create(kSenderSlots);
    network->takers = _zinqDpa_Create(kSenderSlots);
    // All parts are attempted first and checked once, so a single failure path frees whatever was
    // made.
    if (network->mutex == nullptr || network->tree == nullptr || network->takers == nullptr ||
        network->clientSubscriptions == nullptr || network->delivered == nullptr ||
        network->deliveryLists == nullptr || network->senders == nullptr) {
        _zinq_derror("failure creating network.");
        freeNetwork(network);
        return ZINQ_NO_MEMORY;
    }
    *out = network;
    return ZINQ_OK;
}

// What a new network needs beside its table entry: the inbound queue and the port's receive
// socket of a receive or point-to-point network, the send socket of a send network, and the
// engine's receive state (the unicast port; each group, joined unless joins are lazy). No socket
// for an engine that keeps its own. Daemon mutex held.
zinq_status registerWithEngine(qzdNetworkRec *network, const qzdServiceRec *service)
{
    // Two conditions are kept apart: `wire` says that the service's traffic leaves the machine at
    // all, `onWire` that the sockets used for it are the daemon's own. An engine with its own
    // sockets has the first without the second and is served through its hooks.
    const bool wire = gQzd.multicast && !service->loopback;
    const bool onWire = wire && gQzdEngine.coreSockets;
    // The inbound queue is started even for a loopback service; only the socket depends on
    // `onWire`. An error return leaves the earlier steps in place, and _qzdNetwork_Create undoes
    // them through _qzdNetwork_Destroy.
    if (network->kind != QZD_NETWORK_SEND) {
        if (zinq_status s = _qzdIncoming_Start(network); s != ZINQ_OK) return s;
        if (onWire)
            if (zinq_status s = _qzdReceiveSocket_Attach(network); s != ZINQ_OK) return s;
    }
    if (network->kind == QZD_NETWORK_POINT_TO_POINT)
        return service->loopback
                   ? ZINQ_OK
                   : _qzd_AddUnicastListen(network, network->port, network->interface);
    if (network->kind == QZD_NETWORK_SEND) {
        // An engine with this hook takes over the whole send registration, so no send socket is
        // made even if the daemon's own sockets are in use.
        if (wire && gQzdEngine.addMulticastDestination != nullptr)
            return gQzdEngine.addMulticastDestination(network);
        // The interface is kept in network order, hence the htonl. A network on the loopback
        // interface succeeds without a send socket.
        if (!onWire || network->interface == htonl(INADDR_LOOPBACK)) return ZINQ_OK;
        if (zinq_status s = _qzdSendSocket_Create(network->interface, network->port);
            s != ZINQ_OK)
            return s;
        if (gQzd.reusePort != 0) {
            qzdServiceRec *owner = network->service;
            // The bound port is stored in the service, not in the network, so the write needs the
            // service's lock.
            zinq::MutexLock lock(owner->mutex);
            owner->ownSendPort = _qzdSendSocket_BoundPort(network->interface, network->port);
        }
        return ZINQ_OK;
    }
    // Groups matter only if someone can join them: the daemon's own sockets or the engine's
    // membership hook. Otherwise the network is complete without them.
    if (!onWire && !(wire && gQzdEngine.addMembership != nullptr)) return ZINQ_OK;
    for (zinq_u32 i = 0; i < network->groupCount; i++)
        if (zinq_status s = _qzd_AddMulticastListen(network, network->groups[i]); s != ZINQ_OK)
            return s;
    if (!gQzd.lazyJoin) {
        // _qzdNetwork_JoinGroups expects the network lock, which is not yet held here.
        zinq::MutexLock lock(network->mutex);
        _qzdNetwork_JoinGroups(network);
    }
    return ZINQ_OK;
}

// The network of the same kind through which messages of `network` are delivered locally or
// sent: taken from the service, retained. NULL when the service has none.
qzdNetworkRec *serviceNetwork(qzdServiceRec *service, qzdNetworkKind kind)
{
    // The pointer is read and retained under one hold of the service's lock, so the service cannot
    // replace it in between. The caller releases the result.
    zinq::MutexLock lock(service->mutex);
    qzdNetworkRec *network = kind == QZD_NETWORK_SEND      ? service->sendNetwork
                             : kind == QZD_NETWORK_RECEIVE ? service->receiveNetwork
                                                           : service->pointToPointNetwork;
    if (network != nullptr) _qzdNetwork_Retain(network);
    return network;
}

// WARN and ERROR system advisories the daemon made are also written to its log.
void printAdvisories(_zinqDpa messages)
{
    for (zinq_u32 i = 0; i < messages->nU; i++) {
        auto *message = static_cast<zinqMsg>(messages->a[i]);
        const zinq_u8 *subject = _zinqMsg_GetSubjectLight(message);
        if (subject == nullptr) continue;
        const char *first = _zinqSubject_FindToken(subject, 1);
        const char *second = _zinqSubject_FindToken(subject, 2);
        // Both tokens must match: a subject starting with _QZ and WARN is logged, one starting
        // with _QZ and INFO is skipped.
        if (first == nullptr || second == nullptr || strcmp(first, "_QZ") != 0 ||
            (strcmp(second, "WARN") != 0 && strcmp(second, "ERROR") != 0))
            continue;
        const char *printed = nullptr;
        if (zinqMsg_ConvertToString(message, &printed) == ZINQ_OK)
            _zinq_derror("QLX/Larkspire Error: %s", zinq::LogText(printed).c_str());
    }
}

// Counts the messages in the service's statistics, summed over the batch first: recording
// takes an atomic add per counter (and a lock when the daemon manager keeps counts per
// network). Service lock held.
void recordStatistics(qzdNetworkRec *network, _zinqDpa messages)
{
    qzdServiceRec *service = network->service;
    zinq_u64 count[2] = {0, 0}, bytes[2] = {0, 0}; // [0] sent from here, [1] received
    for (zinq_u32 i = 0; i < messages->nU; i++) {
        auto *message = static_cast<zinqMsg>(messages->a[i]);
        // A message whose source is the service's own interface counts as sent from here, any
        // other as received. Two own messages of 100 and 200 bytes and a foreign one of 50 give
        // counts {2, 1} and bytes {300, 50}, so four recordings replace six.
        const int received = message->source != service->interface ? 1 : 0;
        ++count[received];
        bytes[received] += message->mem_used;
    }
    constexpr zinq_u32 kCounts[2] = {QZD_STAT_MESSAGES_SENT, QZD_STAT_MESSAGES_RECEIVED};
    constexpr zinq_u32 kBytes[2] = {QZD_STAT_BYTES_SENT, QZD_STAT_BYTES_RECEIVED};
    for (int received = 0; received < 2; ++received) {
        if (count[received] == 0) continue;
        // Only send networks are given a destination at creation; for the other kinds the
        // statistics are recorded under address 0.
        _qzdService_RecordStatistic(&service->stats, network->destination, kCounts[received],
                                    count[received]);
        _qzdService_RecordStatistic(&service->stats, network->destination, kBytes[received],
                                    bytes[received]);
    }
}

} // namespace

extern "C" zinq_u64 _qzdNetwork_Key(zinq_ipport16 port, zinq_ipaddr32 address) noexcept
{
    // The 16-bit port fills bits 32 to 47 and the address the low 32 bits, so different pairs
    // cannot share a key. Port value 0x1D4C with address 0x0100007F gives 0x1D4C0100007F. Both go
    // in exactly as stored, without byte swapping.
    return (static_cast<zinq_u64>(port) << 32) | address;
}

// The caller must already be sure that the network lives, through a reference or a lock that
// guards one; the count cannot bring back a freed network.
extern "C" void _qzdNetwork_Retain(qzdNetworkRec *network) noexcept
{
    zinq::MutexLock lock(network->mutex);
    network->references++;
}

// Accepts null. Whether this was the last reference is decided under the lock, but the memory is
// freed after unlocking, since the mutex lies inside it.
extern "C" void _qzdNetwork_Release(qzdNetworkRec *network) noexcept
{
    if (network == nullptr) return;
    bool last = false;
    {
        zinq::MutexLock lock(network->mutex);
        ZINQ_ASSERT(network->references > 0);
        last = --network->references == 0;
        if (last) network->active.store(false);
    }
    if (last) freeNetwork(network);
}

// On 1 the caller holds both the lock and a reference and must end with _qzdNetwork_CallbackExit;
// on 0 it holds neither. A destroyed network that others still retain is refused here, because
// `active` is already false.
extern "C" int _qzdNetwork_CallbackEnter(qzdNetworkRec *network) noexcept
{
    _zinqMutex_Lock(network->mutex);
    if (!network->active.load()) {
        _zinqMutex_Unlock(network->mutex);
        return 0;
    }
    network->references++;
    return 1;
}

extern "C" void _qzdNetwork_CallbackExit(qzdNetworkRec *network) noexcept
{
    // The result is taken while still locked; after the unlock another holder could free the
    // network, so it is touched again only if this was the last reference.
    bool last = --network->references == 0;
    _zinqMutex_Unlock(network->mutex);
    if (last) freeNetwork(network);
}

extern "C" int _qzdNetwork_Find(qzdNetworkRec **out, zinq_ipport16 port, zinq_ipaddr32 address,
                                qzdNetworkKind kind) noexcept
{
    // Point-to-point networks are entered under address 0, one for each port, so whatever address
    // was passed is ignored.
    if (kind == QZD_NETWORK_POINT_TO_POINT) address = 0;
    _zinqU64Hash table = gQzdNetworks.networks[kind];
    void *found = nullptr;
    if (table == nullptr ||
        _zinqU64Hash_Get(table, _qzdNetwork_Key(port, address), &found) != ZINQ_OK)
        return 0;
    auto *network = static_cast<qzdNetworkRec *>(found);
    zinq::MutexLock lock(network->mutex);
    // Cancelling and counting happen under one hold of the lock, so the caller gets a network
    // whose delayed destruction can no longer go ahead.
    cancelDestroyTimer(network);
    network->references++;
    *out = network;
    return 1;
}

extern "C" zinq_status _qzdNetwork_Create(qzdNetworkRec **out, qzdServiceRec *service,
                                          zinq_bool keyed, qzdNetworkKind kind,
                                          zinq_ipaddr32 sendAddress, zinq_u32 groupCount,
                                          const zinq_ipaddr32 *groups) noexcept
{
    // Without `keyed` the address stays 0, so a port has a single network of each kind. With it,
    // send networks differ by send address and receive networks by their first group.
    zinq_ipaddr32 address = 0;
    if (keyed && kind == QZD_NETWORK_SEND) address = sendAddress;
    if (keyed && kind == QZD_NETWORK_RECEIVE && groupCount > 0) address = groups[0];

    qzdNetworkRec *network = nullptr;
    if (_qzdNetwork_Find(&network, service->port, address, kind)) {
        if (network->service == service) {
            *out = network;
            return ZINQ_OK;
        }
        // _qzdNetwork_Find has already counted a reference for the caller, which must be given
        // back when another service owns the entry.
        _qzdNetwork_Release(network);
        return ZINQ_INVALID_ARG;
    }
    if (zinq_status s = makeNetwork(&network); s != ZINQ_OK) return s;

    network->kind = kind;
    network->keyed = keyed;
    network->port = service->port;
    network->interface = service->interface;
    network->key = _qzdNetwork_Key(service->port, address);
    // From here the network can be found by key. If the entry cannot be made, nobody else has seen
    // the network, so it is freed directly instead of through its reference count.
    if (_zinqU64Hash_Set(gQzdNetworks.networks[kind], network->key, network) != ZINQ_OK) {
        _zinq_derror("failure creating network.");
        freeNetwork(network);
        return ZINQ_NO_MEMORY;
    }
    network->active.store(true);
    network->references = 2; // the table's and the caller's

    _qzdService_Retain(service);
    network->service = service;
    {
        zinq::MutexLock lock(service->mutex);
        service->networkCount++;
    }
    if (kind == QZD_NETWORK_SEND) {
        network->destination = sendAddress;
    } else if (kind == QZD_NETWORK_RECEIVE) {
        // Groups beyond the fixed array are dropped, which keeps the copy below within bounds.
        network->groupCount = groupCount < QZD_MAX_GROUPS ? groupCount : QZD_MAX_GROUPS;
        memcpy(network->groups, groups, network->groupCount * sizeof groups[0]);
    }
    if (zinq_status s = registerWithEngine(network, service); s != ZINQ_OK) {
        // With no timer pending, 0 matches and the destruction goes ahead: it removes the table
        // entry and its reference. The release after it drops the caller's, so the failed network
        // does not outlive this call unless something else retained it.
        _qzdNetwork_Destroy(0, nullptr, network);
        _qzdNetwork_Release(network);
        return s;
    }
    *out = network;
    return ZINQ_OK;
}

extern "C" zinq_status _qzdNetwork_AddSender(qzdNetworkRec *network, qzdClientRec *client) noexcept
{
    zinq::MutexLock lock(network->mutex);
    // The timer is cancelled even if the client is already listed. A client is entered only once,
    // so one _qzdNetwork_RemoveSender undoes repeated calls.
    cancelDestroyTimer(network);
    if (_zinqDpa_Find(network->senders, client) >= 0) return ZINQ_OK;
    if (!_zinqDpa_Add(network->senders, client)) {
        _zinq_derror("out of memory adding network sender.");
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

extern "C" void _qzdNetwork_RemoveSender(qzdNetworkRec *network, qzdClientRec *client) noexcept
{
    zinq::MutexLock lock(network->mutex);
    // A client that was not listed changes nothing; in particular it does not arm the destruction
    // of a network whose list was empty already.
    if (_zinqDpa_Remove(network->senders, client) < 0) return;
    if (network->senders->nU == 0) _qzdNetwork_Shutdown(network);
}

extern "C" void _qzdNetwork_Shutdown(qzdNetworkRec *network) noexcept
{
    // A timer already pending keeps its original deadline, and a destroyed network is not armed
    // again.
    if (network->destroyTimer != 0 || !network->active.load()) return;
    // A service with a reliability of 60 seconds has its network destroyed 65 seconds from now.
    // The value is read at arming, so a later change does not move the deadline.
    const zinq_f64 delay = network->service->reliability.load() + kDestroyDelaySeconds;
    network->references++; // the timer's
    if (zinqEvent_CreateTimer(&network->destroyTimer, ZINQ_ID_EVM_TIMER_QUEUE, _qzdNetwork_Destroy,
                              delay, network) != ZINQ_OK) {
        // The field goes back to 0, which means no timer pending, and the reference just taken is
        // withdrawn. The network stays active and can be armed again later.
        network->destroyTimer = 0;
        network->references--;
        _zinq_derror("out of memory shutting down a network.");
    }
}

extern "C" void _qzdNetwork_CancelDestroy(qzdNetworkRec *network) noexcept
{
    zinq::MutexLock lock(network->mutex);
    cancelDestroyTimer(network);
}

// Serves both as the timer's callback and as a direct call with timer 0. It has two phases: under
// the daemon mutex the network is made inactive and unreachable, then its threads are stopped
// without that lock. Memory is freed only with the last reference.
extern "C" void _qzdNetwork_Destroy(zinqEvent timer, zinqMsg, void *closure) noexcept
{
    auto *network = static_cast<qzdNetworkRec *>(closure);
    bool inTable = false;
    {
        zinq::MutexLock daemonLock(gQzd.mutex);
        _zinqMutex_Lock(network->mutex);
        // A direct call passes 0 and so matches only when no timer is pending; a caller that wants
        // destruction at once must cancel the timer first, as _qzdNetwork_DestroyAll does. The
        // `active` test makes a second destruction do nothing.
        if (timer != network->destroyTimer || !network->active.load()) {
            _zinqMutex_Unlock(network->mutex);
            // A timer that lost the race with a cancel or a direct destruction.
            if (timer != 0 && zinqEvent_DestroyEx(timer, onDestroyTimerGone) != ZINQ_OK)
                _qzdNetwork_Release(network);
            return;
        }
        qzdServiceRec *service = network->service;
        cancelDestroyTimer(network);
        // Cleared before the table entry goes, so from here on _qzdNetwork_CallbackEnter and
        // distribution turn new work away.
        network->active.store(false);
        if (network->joined) {
            for (zinq_u32 i = 0; i < network->groupCount; i++)
                _qzd_DropMembership(network, network->groups[i]);
            network->joined = ZINQ_FALSE;
        }
        _zinqMutex_Unlock(network->mutex);

        _zinqU64Hash table = gQzdNetworks.networks[network->kind];
        void *entry = nullptr;
        // The entry must be this very network: _qzdNetwork_DestroyAll may have removed it already,
        // and the key could since belong to another one. `inTable` also records whether the
        // table's reference is left for this call to drop.
        inTable = table != nullptr && _zinqU64Hash_Get(table, network->key, &entry) == ZINQ_OK &&
                  entry == network;
        if (inTable) _zinqU64Hash_Remove(table, network->key);

        if (network->kind == QZD_NETWORK_POINT_TO_POINT)
            _qzd_DestroyUnicastReliability(network->port);
        else
            _qzd_DestroyReliability(network,
                                    network->kind == QZD_NETWORK_SEND ? ZINQ_TRUE : ZINQ_FALSE);
        // The service reference itself goes with the network's last reference: a distribution
        // that still holds the network reads its service.
        _qzdService_Destroy(service);
    }
    // The receive thread and the network thread are joined with no lock held: both take the
    // daemon's and the service's locks while they work.
    _qzdReceiveSocket_Detach(network);
    _qzdIncoming_Stop(network);
    // Kept until the end so that the network is still there for the detach and stop calls above.
    if (inTable) _qzdNetwork_Release(network);
}

// Does nothing on repeated calls. Without a receive socket or an engine hook it returns before
// setting `joined`, so a later call can still join.
extern "C" void _qzdNetwork_JoinGroups(qzdNetworkRec *network) noexcept
{
    if (network->joined || network->kind != QZD_NETWORK_RECEIVE ||
        (network->receiveSocket == nullptr && gQzdEngine.addMembership == nullptr))
        return;
    network->joined = ZINQ_TRUE;
    for (zinq_u32 i = 0; i < network->groupCount; i++)
        if (_qzd_AddMembership(network, network->groups[i]) != ZINQ_OK) break;
}

extern "C" void _qzdNetwork_DestroyAll(void) noexcept
{
    _zinqDpa list = _zinqDpa_Create(8);
    if (list == nullptr) {
        _zinq_derror("out of memory shutting down networks (1).");
        return;
    }
    {
        // Entries are only collected under the daemon mutex. _qzdNetwork_Destroy takes that mutex
        // itself and waits for threads that need it, so it is called after the lock is given up.
        zinq::MutexLock lock(gQzd.mutex);
        for (_zinqU64Hash table : gQzdNetworks.networks) {
            if (table == nullptr) continue;
            __zinqU64HashIterator it;
            _zinqU64Hash_IteratorInit(table, &it);
            zinq_u64 key = 0;
            void *value = nullptr;
            while (_zinqU64Hash_Next(&it, &key, &value)) {
                // Added to the list before it leaves the table, so a network always has an owner
                // for this reference, even when the list cannot grow.
                if (!_zinqDpa_Add(list, value)) break; // the rest stays in its table
                auto *network = static_cast<qzdNetworkRec *>(value);
                {
                    zinq::MutexLock networkLock(network->mutex);
                    // _qzdNetwork_Destroy is called with 0 below and would return at once if a
                    // timer were still pending.
                    cancelDestroyTimer(network);
                }
                _zinqU64Hash_RemoveCurrent(&it);
            }
        }
    }
    // The table's references came along with the networks.
    for (zinq_u32 i = list->nU; i-- > 0;) {
        auto *network = static_cast<qzdNetworkRec *>(list->a[i]);
        _qzdNetwork_Destroy(0, nullptr, network);
        _qzdNetwork_Release(network);
    }
    _zinqDpa_Destroy(list);
}

extern "C" int _qzd_ListNetworks(qzdNetworkKind kind, zinq_ipport16 port, _zinqDpa *list) noexcept
{
    // A list passed in is extended, not cleared. After a 0 from a failed addition it may already
    // hold retained networks, which the caller still has to release.
    if (*list == nullptr && (*list = _zinqDpa_Create(4)) == nullptr) return 0;
    zinq::MutexLock daemonLock(gQzd.mutex);
    _zinqU64Hash table = gQzdNetworks.networks[kind];
    if (table == nullptr) return 1;
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(table, &it);
    zinq_u64 key = 0;
    void *value = nullptr;
    while (_zinqU64Hash_Next(&it, &key, &value)) {
        auto *network = static_cast<qzdNetworkRec *>(value);
        zinq::MutexLock lock(network->mutex);
        if (network->port != port || network->destroyTimer != 0) continue;
        if (!_zinqDpa_Add(*list, network)) return 0;
        // Counted only once the network is in the list, so each entry matches one reference.
        network->references++;
    }
    return 1;
}

extern "C" char *_qzdNetwork_BuildNetworkSpec(qzdNetworkRec *network,
                                              qzdNetworkRec *receive) noexcept
{
    // Each dotted address takes at most 15 characters and one separator.
    const size_t size = (receive->groupCount + 2) * 16 + 1;
    auto *text = static_cast<char *>(malloc(size));
    if (text == nullptr) return nullptr;
    char address[16];
    _zinqConvert_IPADDR32ToDotStrBuf(ntohl(network->interface), address, sizeof address);
    _zinq_snprintf(text, size, "%s;", address);
    for (zinq_u32 i = 0; i < receive->groupCount; i++) {
        _zinqConvert_IPADDR32ToDotStrBuf(ntohl(receive->groups[i]), address, sizeof address);
        if (i > 0) _zinq_strcat(text, ",", size);
        _zinq_strcat(text, address, size);
    }
    _zinqConvert_IPADDR32ToDotStrBuf(ntohl(network->destination), address, sizeof address);
    _zinq_strcat(text, ";", size);
    _zinq_strcat(text, address, size);
    return text;
}

extern "C" zinq_status _qzdNetwork_CompareSpecification(qzdNetworkRec *network,
                                                        qzdNetworkRec *receive,
                                                        const char *serviceText,
                                                        const char *networkText) noexcept
{
    qzdNetworkSpecRec spec;
    // Equal group counts are required first; after that each group of the text is searched for in
    // the network, so the same groups in another order still match.
    if (_qzd_ResolveNetworkSpec(serviceText, networkText, &spec) != ZINQ_OK ||
        spec.interface != network->interface || spec.sendAddress != network->destination ||
        spec.groupCount != receive->groupCount)
        return ZINQ_ARG_CONFLICT;
    for (zinq_u32 i = 0; i < spec.groupCount; i++) {
        bool known = false;
        for (zinq_u32 j = 0; j < receive->groupCount && !known; j++)
            known = receive->groups[j] == spec.groups[i];
        if (!known) return ZINQ_ARG_CONFLICT;
    }
    return ZINQ_OK;
}

namespace {

// The closure is a local variable of _qzd_WaitForListenInits, so the listener must not outlive
// that call.
void onListenSync(zinqEvent, zinqMsg, void *closure)
{
    *static_cast<bool *>(closure) = true;
}

} // namespace

// Each step runs only if the ones before it succeeded, and the cleanup at the end destroys just
// the handles that were made, so it serves success and failure alike.
extern "C" zinq_status _qzd_WaitForListenInits(zinqTransport transport) noexcept
{
    constexpr zinq_f64 kWaitSeconds = 60.0;
    zinqQueue queue = 0;
    zinqEvent listener = 0;
    zinqMsg message = nullptr;
    bool arrived = false;
    char inbox[ZINQ_SUBJECT_MAX_TOTAL + 1];
    zinq_status s = zinqQueue_Create(&queue);
    if (s == ZINQ_OK) s = zinqTransport_CreateInbox(transport, inbox, sizeof inbox);
    // The listener must exist before the message is sent, or the reply could arrive with nobody
    // listening.
    if (s == ZINQ_OK)
        s = zinqEvent_CreateListener(&listener, queue, onListenSync, transport, inbox, &arrived);
    if (s == ZINQ_OK) s = zinqMsg_Create(&message);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(message, inbox);
    if (s == ZINQ_OK) s = zinqTransport_Send(transport, message);
    if (s == ZINQ_OK) s = zinqQueue_TimedDispatch(queue, kWaitSeconds);
    // A dispatch can succeed without having run this callback, so success is accepted only if the
    // flag was set.
    if (s == ZINQ_OK && !arrived) s = ZINQ_TIMEOUT;
    if (s != ZINQ_OK)
        _zinq_derror("transport initialization sync failed - %s", zinqStatus_GetText(s));
    if (message != nullptr) zinqMsg_Destroy(message);
    if (listener != 0) zinqEvent_DestroyEx(listener, nullptr);
    if (queue != 0) zinqQueue_DestroyEx(queue, nullptr, nullptr);
    return s;
}

// Accepts a null list and null entries. Without `empty` the pointers stay in the list although
// their references are gone, so the caller may use them only while something else holds the
// messages.
extern "C" void _qzd_ReleaseMessagesEx(_zinqDpa messages, zinq_bool empty) noexcept
{
    if (messages == nullptr) return;
    for (zinq_u32 i = 0; i < messages->nU; i++)
        if (messages->a[i] != nullptr) _zinqMsg_Release(static_cast<zinqMsg>(messages->a[i]));
    if (empty) messages->nU = 0;
}

extern "C" void _qzd_RetainMessages(_zinqDpa messages) noexcept
{
    for (zinq_u32 i = 0; messages != nullptr && i < messages->nU; i++)
        if (messages->a[i] != nullptr) _zinqMsg_Retain(static_cast<zinqMsg>(messages->a[i]));
}

extern "C" void _qzd_PrintMessage(zinq_ipport16 port, zinqMsg message) noexcept
{
    const char *text = nullptr;
    if (zinq_status s = zinqMsg_ConvertToString(message, &text); s != ZINQ_OK) {
        _zinq_derror("failed to recreate message for display: %s", zinqStatus_GetText(s));
        return;
    }
    _zinq_derror("[%d]: %s", ntohs(port), zinq::LogText(text).c_str());
}

extern "C" zinq_bool _qzdNetwork_DistributeFrames(qzdNetworkRec *network,
                                                  const qzdFrameRun *run) noexcept
{
    // TRUE tells the caller that the run is finished: with no active network it is dropped, and
    // falling back to messages would gain nothing.
    if (network == nullptr || !network->active.load()) return ZINQ_TRUE;
    qzdServiceRec *service = network->service;
    if (network->kind != QZD_NETWORK_SEND || (gQzd.multicast && !service->loopback))
        return ZINQ_FALSE;
    // Keeps the network, and through it the service whose mutex is taken again below, alive while
    // the lock is given up.
    _qzdNetwork_Retain(network);
    zinq_bool done = ZINQ_TRUE;
    _zinqMutex_Unlock(service->mutex);
    // If the service has become inactive or has no receive network, `done` stays TRUE and the run
    // is counted though nobody received it.
    if (service->active.load()) {
        if (qzdNetworkRec *receive = serviceNetwork(service, QZD_NETWORK_RECEIVE)) {
            done = _qzdClient_DistributeFrames(receive, run);
            _qzdNetwork_Release(receive);
        }
    }
    _zinqMutex_Lock(service->mutex);
    // A refused run is not counted, since the caller then passes it on as messages and those would
    // be counted again.
    if (done) {
        const zinq_u32 kind = run->source != service->interface ? 1 : 0; // [0] sent from here
        constexpr zinq_u32 kCounts[2] = {QZD_STAT_MESSAGES_SENT, QZD_STAT_MESSAGES_RECEIVED};
        constexpr zinq_u32 kBytes[2] = {QZD_STAT_BYTES_SENT, QZD_STAT_BYTES_RECEIVED};
        _qzdService_RecordStatistic(&service->stats, network->destination, kCounts[kind],
                                    run->count);
        _qzdService_RecordStatistic(&service->stats, network->destination, kBytes[kind],
                                    run->size);
    }
    _qzdNetwork_Release(network);
    return done;
}

extern "C" void _qzdNetwork_Distribute(qzdNetworkRec *network, zinq_bool networkLocked,
                                       _zinqDpa messages, zinqMsg message, zinq_bool multicast,
                                       zinq_bool deliverLocally, zinq_bool sendOnWire,
                                       zinq_bool fromDaemon, zinq_bool recordStats) noexcept
{
    _zinqDpa single = nullptr;
    // A single message is wrapped in a list of one, which takes the place of `messages`, so the
    // rest handles only batches. If that fails, the message is still released, as the caller has
    // handed over its reference.
    if (message != nullptr) {
        single = _zinqDpa_Create(1);
        if (single == nullptr || !_zinqDpa_Add(single, message)) {
            _zinq_derror("out of memory distributing message.");
            _zinqDpa_Destroy(single);
            _zinqMsg_Release(message);
            return;
        }
        messages = single;
    }
    if (messages == nullptr) return;
    if (network == nullptr || !network->active.load()) {
        // A missing or inactive network still consumes the batch, so callers need no separate
        // cleanup.
        _qzd_ReleaseMessagesEx(messages, ZINQ_TRUE);
        _zinqDpa_Destroy(single);
        return;
    }

    // Taken before the locks are given up, because another thread may destroy the network while
    // the batch is under way.
    _qzdNetwork_Retain(network);
    qzdServiceRec *service = network->service;
    // Done now because the statistics need the service's lock, which is released below.
    if (recordStats) recordStatistics(network, messages);
    if (_qzd_DebugBit(QZD_DEBUG_RELIABILITY))
        for (zinq_u32 i = 0; i < messages->nU; i++)
            _qzd_PrintMessage(service->port, static_cast<zinqMsg>(messages->a[i]));

    if (networkLocked) _zinqMutex_Unlock(network->mutex);
    _zinqMutex_Unlock(service->mutex);

    const bool wire = sendOnWire && gQzd.multicast && !service->loopback;
    if (multicast) {
        if (wire) {
            if (network->kind == QZD_NETWORK_SEND) {
                _qzdNetwork_MulticastSend(network, messages);
            } else if (qzdNetworkRec *send = serviceNetwork(service, QZD_NETWORK_SEND)) {
                // The batch came in on a network that does not send, so each message is given the
                // send network's destination before it goes out.
                for (zinq_u32 i = 0; i < messages->nU; i++)
                    static_cast<zinqMsg>(messages->a[i])->destination = send->destination;
                _qzdNetwork_MulticastSend(send, messages);
                _qzdNetwork_Release(send);
            }
        }
        // Checked again after unlocking, since the service may have been shut down meanwhile.
        if (deliverLocally && service->active.load()) {
            if (fromDaemon) printAdvisories(messages);
            // Ordinary subscribers are matched on the receive network, so a batch published on the
            // send network is delivered through that one.
            if (network->kind == QZD_NETWORK_SEND) {
                if (qzdNetworkRec *receive = serviceNetwork(service, QZD_NETWORK_RECEIVE)) {
                    _qzdClient_Distribute(receive, messages);
                    _qzdNetwork_Release(receive);
                }
            } else {
                _qzdClient_Distribute(network, messages);
            }
        }
    } else {
        // The comma expression retains the network and yields it, so both branches hand over one
        // reference and the single release below fits either.
        qzdNetworkRec *pointToPoint = network->kind == QZD_NETWORK_POINT_TO_POINT
                                          ? (_qzdNetwork_Retain(network), network)
                                          : serviceNetwork(service, QZD_NETWORK_POINT_TO_POINT);
        if (pointToPoint != nullptr) {
            if (wire) _qzdNetwork_UnicastSend(pointToPoint, messages);
            if (deliverLocally) _qzdClient_Distribute(pointToPoint, messages);
            _qzdNetwork_Release(pointToPoint);
        }
    }

    _qzd_ReleaseMessagesEx(messages, ZINQ_TRUE);
    _zinqDpa_Destroy(single);
    // Locked again in service, network order, the reverse of the unlocking above; the other order
    // could deadlock with a thread that holds the service and waits for the network.
    _zinqMutex_Lock(service->mutex);
    if (networkLocked) _zinqMutex_Lock(network->mutex);
    _qzdNetwork_Release(network);
}
