// Services: the service table, creation from the specifications, clients, reference counting,
// shutdown and the service's reliability.
#include "qzd/distribution/service.h"

#include <arpa/inet.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libqz/base/log.h"
#include "libqz/base/parse.h"
#include "libqz/base/strings.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/runtime/advisory.h"
#include "qzd/core/cmdline.h"
#include "qzd/core/daemon.h"
#include "qzd/core/engine.h"
#include "qzd/core/logtext.h"
#include "qzd/distribution/client.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/subscribe.h"
#include "zinq/events.h"

namespace {

using qzdcore::onServiceTimerGone;

// Keeps the daemon's services, one for a UDP port, from the first request through sharing to
// shutdown and release. _qzdService_Find joins a matching service or builds one, and the service
// lives by a reference count that the table, users, armed timers and running callbacks hold; the
// _qzdService_CallbackExit that takes it to zero frees it. Locks nest as daemon mutex, service
// mutex, then client or network mutex. The later part sums reliability errors by kind, port and
// host, sends them as advisories to local clients, and passes presence events to a table of hooks.
constexpr zinq_u32 kServiceSlots = 16;
constexpr zinq_u32 kNetworkSlots = 16;
constexpr zinq_u32 kClientSlots = 8;
// The statistics timer starts with this short interval, and its first firing changes it to
// kSnapSeconds: the first snapshot comes after 1 second, the following ones 10 seconds apart.
constexpr zinq_f64 kFirstSnapSeconds = 1.0;
constexpr zinq_f64 kSnapSeconds = 10.0;
constexpr size_t kAddressText = 16;

// The daemon names, by port; guarded by `nameLock`.
_zinqU32Hash daemonNames;
// A lock of its own, because a name is dropped from freeService, which can run after the service
// lock is released and without the daemon mutex.
_zinqMutex nameLock;

// Holds the dotted text of an address given in network byte order. The buffer is part of the
// object, so one log line can show two addresses without one overwriting the other.
struct AddressText {
    char text[kAddressText];
    explicit AddressText(zinq_ipaddr32 address)
    {
        _zinqConvert_IPADDR32ToDotStrBuf(ntohl(address), text, sizeof text);
    }
};

// Seconds since 1970 on the wall clock, which the statistics are stamped with.
zinq_f64 wallClockSeconds()
{
    zinq_f64 now = 0;
    _zinq_GetCurrentTimeAsDouble(&now);
    return now;
}

// The daemon's name on the service's port, shared by the services of that port.
qzdDaemonNameRec *takeDaemonName(const qzdServiceRec *service)
{
    zinq::MutexLock lock(nameLock);
    void *found = nullptr;
    // A record for this port is shared by counting one more user; its text keeps the interface and
    // creation time of the service that made it first.
    if (_zinqU32Hash_Get(daemonNames, service->port, &found) == ZINQ_OK) {
        auto *name = static_cast<qzdDaemonNameRec *>(found);
        name->count++;
        return name;
    }
    auto *name = static_cast<qzdDaemonNameRec *>(calloc(1, sizeof(qzdDaemonNameRec)));
    if (name == nullptr) {
        _zinq_derror("out of memory allocating name struct");
        return nullptr;
    }
    // The record's own address, in upper case, becomes the last part of the name, so two records
    // that exist at once in this process have different names even if the other parts agree.
    char address[32];
    _zinq_snprintf(address, sizeof address, "%p", static_cast<void *>(name));
    for (char *p = address; *p != '\0'; p++) *p = static_cast<char>(toupper(*p));
    _zinq_snprintf(name->text, sizeof name->text, "%08X.DAEMON.%X%lX%s", ntohl(service->interface),
                   static_cast<unsigned>(gQzd.processId), static_cast<long>(service->created),
                   address);
    name->port = service->port;
    name->count = 1;
    // On failure the record can be freed at once: the lock has been held since the lookup, so
    // nobody else has seen it.
    if (_zinqU32Hash_Set(daemonNames, service->port, name) != ZINQ_OK) {
        _zinq_derror("out of memory allocating name state");
        free(name);
        return nullptr;
    }
    return name;
}

// Gives back one use of a name taken with takeDaemonName. Null is accepted, since a service whose
// creation failed may have no name.
void dropDaemonName(qzdDaemonNameRec *name)
{
    if (name == nullptr) return;
    zinq::MutexLock lock(nameLock);
    if (--name->count > 0) return;
    void *found = nullptr;
    // The entry is removed only if it still points at this record, so another record stored under
    // the same port is left alone.
    if (_zinqU32Hash_Get(daemonNames, name->port, &found) == ZINQ_OK && found == name)
        _zinqU32Hash_Remove(daemonNames, name->port, nullptr);
    free(name);
}

// Frees a service nobody can reach any more, or one that makeService only half built, which is why
// missing parts are tolerated. The caller must have released the service mutex, because it is
// destroyed here. The three networks are not released here; _qzdService_ShutdownEx does that.
void freeService(qzdServiceRec *service)
{
    dropDaemonName(service->name);
    free(service->serviceText);
    free(service->networkText);
    _zinqU32Hash_Destroy(service->clients);
    _qzdServiceStats_Destroy(&service->stats);
    _qzdPresence_FreeHostTables(service);
    for (_zinqU64Hash &table : service->errorTables) table = _zinqU64Hash_Destroy(table);
    if (service->mutex != nullptr) _zinqMutex_Destroy(service->mutex);
    free(service);
}

// Service lock held.
void destroyServiceTimer(qzdServiceRec *service, zinqEvent *timer)
{
    // Zero means no timer is armed, so this may be called on a timer that never existed or is
    // already gone.
    if (*timer == 0) return;
    // The field is cleared before the destroy, so a callback of this timer that is still on its
    // way no longer matches it and does no work.
    zinqEvent event = *timer;
    *timer = 0;
    // If the destroy is accepted, the timer's reference stays counted and is left to
    // onServiceTimerGone, since a callback may still be using the service as its closure. If it
    // fails, the reference is dropped here. This decrement never frees the service, so the caller
    // needs a reference of its own or another that outlasts the call.
    if (zinqEvent_DestroyEx(event, onServiceTimerGone) != ZINQ_OK) service->references--;
}

// Service lock held. ZINQ_OK with the timer armed and holding a reference.
zinq_status armServiceTimer(qzdServiceRec *service, zinqEvent *timer, zinqEventCallback callback,
                            zinq_f64 interval)
{
    // Counted before the timer exists: the timer carries the bare service pointer and could fire
    // as soon as it is created. A failed creation takes the reference back.
    service->references++;
    if (zinq_status s =
            zinqEvent_CreateTimer(timer, ZINQ_ID_EVM_TIMER_QUEUE, callback, interval, service);
        s != ZINQ_OK) {
        *timer = 0;
        service->references--;
        return s;
    }
    return ZINQ_OK;
}

void snapStatistics(zinqEvent timer, zinqMsg, void *closure)
{
    auto *service = static_cast<qzdServiceRec *>(closure);
    // A return of 0 means the service is inactive and nothing is locked or counted, so leaving
    // without _qzdService_CallbackExit is right.
    if (!_qzdService_CallbackEnter(&service, 0, 0)) return;
    // After a shutdown the field is 0, so a late firing takes no snapshot.
    if (timer == service->snapTimer) {
        zinq_f64 interval = 0;
        // At the first firing the interval is 1.0 and is set to 10.0; from then on it equals the
        // constant and the timer is left alone.
        if (zinqEvent_GetTimerInterval(timer, &interval) == ZINQ_OK && interval != kSnapSeconds)
            zinqEvent_ResetTimerInterval(timer, kSnapSeconds);
        _qzdServiceStats_Snap(&service->stats, wallClockSeconds());
    }
    _qzdService_CallbackExit(service);
}

// The reliability the service's clients want: the largest asked for by an active client,
// else the daemon's default. Service lock held (client mutexes taken inside).
zinq_f64 wantedReliability(qzdServiceRec *service)
{
    // Starts below zero so that a client asking for 0 still counts as a request. Requests of 30
    // and 60 give 60; with no request the value stays -1 and the daemon's default is returned.
    zinq_f64 wanted = -1;
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(service->clients, &it);
    zinq_u32 id = 0;
    void *value = nullptr;
    while (_zinqU32Hash_Next(&it, &id, &value)) {
        auto *client = static_cast<qzdClientRec *>(value);
        zinq::MutexLock lock(client->mutex);
        if (client->active && client->reliabilitySet && client->reliability > wanted)
            wanted = client->reliability;
    }
    return wanted >= 0 ? wanted : static_cast<zinq_f64>(gQzd.reliability);
}

// The service's own value is stored first, then the sending and the receiving side of its port are
// told the same number.
void applyReliability(qzdServiceRec *service, zinq_f64 reliability)
{
    service->reliability.store(reliability);
    _qzdQrdp_UpdateSendReliability(service->port, reliability);
    _qzdQrdp_UpdateRecvReliability(service->port, reliability);
}

// A value that is too large is refused, not cut down: with a daemon default of 60, a wanted 90 is
// turned away for an unmapped service and the current value stays. A mapped service has no upper
// limit here.
bool reliabilityAllowed(const qzdServiceRec *service, zinq_f64 wanted)
{
    return wanted > -1 && (service->mapped || wanted <= static_cast<zinq_f64>(gQzd.reliability));
}

// The slow half of _qzdService_UpdateReliability: after the delay it works out the wanted value
// afresh and applies it, which is where a decrease takes effect.
void delayedReliabilityUpdate(zinqEvent timer, zinqMsg, void *closure)
{
    auto *service = static_cast<qzdServiceRec *>(closure);
    // The locks are taken directly, not through _qzdService_CallbackEnter, because the daemon
    // mutex must come before the service mutex and because the timer has to be destroyed even when
    // the service is inactive. The timer's reference keeps the service alive while this waits.
    zinq::MutexLock daemonLock(gQzd.mutex);
    zinq::MutexLock lock(service->mutex);
    // A timer that a later update has replaced no longer matches the field and changes nothing;
    // the newer timer will do the work.
    if (service->active.load() && timer == service->reliabilityTimer) {
        zinq_f64 wanted = wantedReliability(service);
        zinq_f64 current = service->reliability.load();
        if (_qzd_DebugBit(QZD_DEBUG_RELIABILITY))
            _zinq_derror("Updating reliability (delayed) update new=%.2f, old=%.2f on %hu", wanted,
                         current, ntohs(service->port));
        if (wanted != current && reliabilityAllowed(service, wanted))
            applyReliability(service, wanted);
    }
    // The timer fires once.
    if (timer == service->reliabilityTimer)
        destroyServiceTimer(service, &service->reliabilityTimer);
    else
        zinqEvent_DestroyEx(timer, onServiceTimerGone);
}

// The messages of the conflicts between a request and the service of its port. Service lock
// held. ZINQ_ARG_CONFLICT when they conflict.
zinq_status checkConflict(const qzdServiceRec *service, const qzdNetworkSpecRec &spec,
                          const char *serviceText, const char *networkText, zinq_bool mapped)
{
    const int port = ntohs(spec.port);
    // The interface must agree for mapped requests too; the send address and groups are compared
    // only for the others.
    if (spec.interface != service->interface) {
        AddressText wanted(spec.interface), bound(service->interface);
        // The LogText temporaries live until the end of the whole call, so their c_str pointers
        // stay valid while the message is formatted.
        _zinq_derror("Unable to create transport on UDP port %d. The transport creation call which "
                     "failed specified '%s' for the service parameter and '%s' for the network "
                     "parameter, which requests the port to be bound to interface with IP address "
                     "%s. Meanwhile, a previously created transport specified '%s' for the service "
                     "parameter and '%s' for the network parameter which caused  UDP port %d to be "
                     "bound to the interface with IP address %s. You cannot associate the same "
                     "service parameter with two different network parameters.",
                     port, zinq::LogText(serviceText).c_str(), zinq::LogText(networkText).c_str(),
                     wanted.text, zinq::LogText(service->serviceText).c_str(),
                     zinq::LogText(service->networkText).c_str(), port, bound.text);
        return ZINQ_ARG_CONFLICT;
    }
    if (mapped) return ZINQ_OK;
    if (spec.sendAddress != service->sendAddress) {
        AddressText previous(service->sendAddress), wanted(spec.sendAddress);
        _zinq_derror("Unable to create transport on UDP port %d. Previously created transport "
                     "specified network as '%s' which caused the send address for the port to be "
                     "bound to %s, while current transport specifies network as '%s' which "
                     "requests the send address to be bound to %s. You cannot associate the same "
                     "service parameter with two different network parameters.",
                     port, zinq::LogText(service->networkText).c_str(), previous.text,
                     zinq::LogText(networkText).c_str(), wanted.text);
        return ZINQ_ARG_CONFLICT;
    }
    if (spec.groupCount != service->groupCount) {
        _zinq_derror("Unable to create transport on UDP port %d. Previously created transport "
                     "specified network as '%s', meaning that it wishes to listen to %d multicast "
                     "groups, while current transport specifies network as '%s', which requests "
                     "daemon to join %d multicast group(s). You cannot associate the same service "
                     "parameter with two different network parameters.",
                     port, zinq::LogText(service->networkText).c_str(),
                     static_cast<int>(service->groupCount), zinq::LogText(networkText).c_str(),
                     static_cast<int>(spec.groupCount));
        return ZINQ_ARG_CONFLICT;
    }
    // The counts are equal by now, so it is enough to look up every requested group among the
    // joined ones. Their order does not matter: groups A, B match a service that joined B, A.
    for (zinq_u32 i = 0; i < spec.groupCount; i++) {
        bool known = false;
        for (zinq_u32 j = 0; j < service->groupCount && !known; j++)
            known = service->groups[j] == spec.groups[i];
        if (known) continue;
        AddressText group(spec.groups[i]);
        _zinq_derror("Unable to create transport on UDP port %d. Current transport by specifying "
                     "network as '%s' requests daemon to join multicast group %s, while transport "
                     "previously created on this port by specifying network as '%s' did not "
                     "express an interest in receiving data from that multicast group. You cannot "
                     "associate the same service parameter with two different network parameters.",
                     port, zinq::LogText(networkText).c_str(), group.text,
                     zinq::LogText(service->networkText).c_str());
        return ZINQ_ARG_CONFLICT;
    }
    return ZINQ_OK;
}

// A new service, in the table with one reference (the table's). Daemon mutex held.
zinq_status makeService(qzdServiceRec **out, const qzdNetworkSpecRec &spec, const char *serviceText,
                        const char *networkText, zinq_bool mapped)
{
    // Zeroed memory gives null pointers and timers of 0, the state freeService and
    // destroyServiceTimer take for absent, so a failure at any later step can be cleaned up the
    // same way.
    auto *service = static_cast<qzdServiceRec *>(calloc(1, sizeof(qzdServiceRec)));
    if (service == nullptr) {
        _zinq_derror("failure creating new service: %s", zinqStatus_GetText(ZINQ_NO_MEMORY));
        return ZINQ_NO_MEMORY;
    }
    // calloc runs no constructors, so the atomics are constructed in place before their first use.
    // The service stays inactive until bringUp.
    new (&service->active) std::atomic<bool>(false);
    new (&service->reliability) std::atomic<zinq_f64>(static_cast<zinq_f64>(gQzd.reliability));
    service->port = spec.port;
    service->interface = spec.interface;
    service->loopback = spec.interface == htonl(INADDR_LOOPBACK) ? ZINQ_TRUE : ZINQ_FALSE;
    service->created = gQzd.now.load();
    service->groupCount = spec.groupCount;
    memcpy(service->groups, spec.groups, spec.groupCount * sizeof spec.groups[0]);
    service->sendAddress = spec.sendAddress;
    service->mapped = mapped;
    service->references = 1;
    _zinq_snprintf(service->daemonInbox, sizeof service->daemonInbox, "_INBOX.%08X.DAEMON",
                   ntohl(service->interface));

    // Stands for any allocation below that fails: the results are checked together, and only when
    // all parts exist does the statistics call replace this status.
    zinq_status status = ZINQ_NO_MEMORY;
    if (_zinqMutex_Create(&service->mutex) != ZINQ_OK) service->mutex = nullptr;
    // Needs port, interface and creation time, which are therefore set above.
    service->name = takeDaemonName(service);
    service->serviceText = strdup(serviceText != nullptr ? serviceText : "");
    service->networkText = strdup(networkText != nullptr ? networkText : "");
    service->clients = _zinqU32Hash_Create(kClientSlots);
    if (service->mutex != nullptr && service->name != nullptr && service->serviceText != nullptr &&
        service->networkText != nullptr && service->clients != nullptr)
        status = _qzdServiceStats_Create(&service->stats, wallClockSeconds());
    // Entered in the table only when complete. If this fails, the service is in no table and can
    // be freed directly, without going through its reference count.
    if (status == ZINQ_OK) status = _zinqU32Hash_Set(gQzdNetworks.services, service->port, service);
    if (status != ZINQ_OK) {
        _zinq_derror("failure creating new service: %s", zinqStatus_GetText(status));
        freeService(service);
        return status;
    }
    {
        // The inner block ends the lock before the failure path below, where freeService destroys
        // this mutex.
        zinq::MutexLock lock(service->mutex);
        status = armServiceTimer(service, &service->snapTimer, snapStatistics, kFirstSnapSeconds);
    }
    if (status != ZINQ_OK) {
        _zinq_derror("failure creating new service (snap timer): %s", zinqStatus_GetText(status));
        // The table entry must go before the memory does, or the next lookup of this port would
        // find a freed service.
        _zinqU32Hash_Remove(gQzdNetworks.services, service->port, nullptr);
        freeService(service);
        return status;
    }
    *out = service;
    return ZINQ_OK;
}

// A network field of the service takes a new reference, dropping the one it held.
void setNetwork(qzdNetworkRec **field, qzdNetworkRec *network)
{
    // The new pointer is in place before the old reference is dropped. If the same network was
    // found again, the field then holds one reference to it, not two.
    qzdNetworkRec *old = *field;
    *field = network;
    if (old != nullptr) _qzdNetwork_Release(old);
}

// Marks the service active and makes (or finds again) its three networks. Daemon mutex and
// service lock held.
zinq_status bringUp(qzdServiceRec *service)
{
    // This reference belongs to the caller of _qzdService_Find and stays counted on failure too,
    // where _qzdService_Find releases it.
    service->references++;
    // Active before any network exists, because _qzdService_ShutdownEx ignores an inactive service
    // and could not undo a half-finished start.
    service->active.store(true);
    qzdNetworkRec *network = nullptr;
    // Each network is stored in its field before the next one is made, so when a later step fails
    // the shutdown finds the earlier ones there.
    zinq_status s = _qzdNetwork_Create(&network, service, service->mapped, QZD_NETWORK_SEND,
                                       service->sendAddress, 0, nullptr);
    if (s == ZINQ_OK) {
        setNetwork(&service->sendNetwork, network);
        s = _qzdNetwork_Create(&network, service, service->mapped, QZD_NETWORK_RECEIVE, 0,
                               service->groupCount, service->groups);
    }
    if (s == ZINQ_OK) {
        setNetwork(&service->receiveNetwork, network);
        s = _qzdNetwork_Create(&network, service, ZINQ_FALSE, QZD_NETWORK_POINT_TO_POINT, 0, 0,
                               nullptr);
    }
    if (s == ZINQ_OK) setNetwork(&service->pointToPointNetwork, network);
    return s;
}

} // namespace

// Makes only what is missing, so it can be called again after a failure or after
// _qzdService_DestroyTables, which leaves the tree pools and the name lock in place. Parts already
// made are kept when another one fails.
extern "C" zinq_status _qzdService_CreateTables(void) noexcept
{
    if (gQzdNetworks.services == nullptr)
        gQzdNetworks.services = _zinqU32Hash_Create(kServiceSlots);
    for (_zinqU64Hash &table : gQzdNetworks.networks)
        if (table == nullptr) table = _zinqU64Hash_Create(kNetworkSlots);
    if (gQzdNetworks.treePools == nullptr) gQzdNetworks.treePools = _zinqSublist_CreatePools();
    if (daemonNames == nullptr) daemonNames = _zinqU32Hash_Create(kServiceSlots);
    if (nameLock == nullptr && _zinqMutex_Create(&nameLock) != ZINQ_OK) nameLock = nullptr;
    bool made = gQzdNetworks.services != nullptr && gQzdNetworks.treePools != nullptr &&
                daemonNames != nullptr && nameLock != nullptr;
    for (_zinqU64Hash table : gQzdNetworks.networks) made = made && table != nullptr;
    return made ? ZINQ_OK : ZINQ_NO_MEMORY;
}

// Destroys the tables without releasing the services in them, so _qzdService_ShutdownAll has to
// run first while the table still exists.
extern "C" void _qzdService_DestroyTables(void) noexcept
{
    gQzdNetworks.services = _zinqU32Hash_Destroy(gQzdNetworks.services);
    for (_zinqU64Hash &table : gQzdNetworks.networks) table = _zinqU64Hash_Destroy(table);
    daemonNames = _zinqU32Hash_Destroy(daemonNames);
    // The tree pools and the name lock stay: a late timer may still release a network.
}

// On ZINQ_OK the service comes back with its mutex locked and one reference counted for the
// caller; _qzdService_CallbackExit gives back both at once. On any other status nothing is locked
// or held for the caller and the result is not set.
extern "C" zinq_status _qzdService_Find(qzdServiceRec **out, const char *serviceText,
                                        const char *networkText, zinq_bool mapped) noexcept
{
    qzdNetworkSpecRec spec;
    if (zinq_status s = _qzd_ResolveNetworkSpec(serviceText, networkText, &spec); s != ZINQ_OK)
        return s;
    // Mapped requests end here, so the code below runs with mapped false.
    if (mapped) {
        _zinq_derror("map not found for mapped service.");
        return ZINQ_DAEMON_NOT_FOUND;
    }
    // Held to the end, including the creation of the networks, so two requests for the same new
    // port cannot both build a service.
    zinq::MutexLock daemonLock(gQzd.mutex);
    if (gQzd.shuttingDown.load() || gQzdNetworks.services == nullptr) return ZINQ_DAEMON_NOT_FOUND;

    void *found = nullptr;
    qzdServiceRec *service = nullptr;
    if (_zinqU32Hash_Get(gQzdNetworks.services, spec.port, &found) == ZINQ_OK) {
        service = static_cast<qzdServiceRec *>(found);
        _zinqMutex_Lock(service->mutex);
        if (zinq_status s = checkConflict(service, spec, serviceText != nullptr ? serviceText : "",
                                          networkText != nullptr ? networkText : "", mapped);
            s != ZINQ_OK) {
            _zinqMutex_Unlock(service->mutex);
            return s;
        }
        // An active service only needs another reference, and its mutex stays locked for the
        // caller. One that was shut down but is still in the table falls through to bringUp and is
        // started again.
        if (service->active.load()) {
            service->references++;
            *out = service;
            return ZINQ_OK;
        }
    } else {
        if (zinq_status s = makeService(&service, spec, serviceText, networkText, mapped);
            s != ZINQ_OK)
            return s;
        _zinqMutex_Lock(service->mutex);
    }
    if (zinq_status s = bringUp(service); s != ZINQ_OK) {
        // Undone in order: unlock, shut down whatever bringUp made, then drop the reference it
        // took for the caller. The shutdown takes the daemon mutex while this thread already holds
        // it, so the code relies on that mutex being recursive.
        _zinqMutex_Unlock(service->mutex);
        _qzdService_ShutdownEx(service, ZINQ_FALSE);
        _qzdService_Release(service);
        return s;
    }
    *out = service;
    return ZINQ_OK;
}

// The caller must hold the daemon mutex. The port is in network byte order like the table's keys,
// and the pointer carries no reference, so it is good only until that mutex is released unless one
// is taken.
qzdServiceRec *_qzdService_AtPort(zinq_ipport16 port) noexcept
{
    void *found = nullptr;
    if (gQzdNetworks.services == nullptr ||
        _zinqU32Hash_Get(gQzdNetworks.services, port, &found) != ZINQ_OK)
        return nullptr;
    return static_cast<qzdServiceRec *>(found);
}

// Returns 1 with the service locked and one more reference, to be matched by
// _qzdService_CallbackExit, or 0 with nothing held. A service passed in must already be kept alive
// by a reference, such as a timer's; a null one is looked up by port.
extern "C" int _qzdService_CallbackEnter(qzdServiceRec **service, zinq_ipport16 port, int) noexcept
{
    qzdServiceRec *found = *service;
    if (found == nullptr) {
        // Keeps the service in the table until its own mutex is locked; without it, the service
        // could be removed and freed between lookup and lock.
        zinq::MutexLock daemonLock(gQzd.mutex);
        found = _qzdService_AtPort(port);
        if (found == nullptr) return 0;
        _zinqMutex_Lock(found->mutex);
    } else {
        _zinqMutex_Lock(found->mutex);
    }
    if (!found->active.load()) {
        _zinqMutex_Unlock(found->mutex);
        return 0;
    }
    found->references++;
    *service = found;
    return 1;
}

extern "C" void _qzdService_CallbackExit(qzdServiceRec *service) noexcept
{
    // With 2 references this leaves 1 and only unlocks; with 1 it reaches 0 and the service is
    // freed. The result is kept in a local because the service may not be touched after the
    // unlock.
    bool last = --service->references == 0;
    if (last) service->active.store(false);
    // Unlocked before the free, because freeService destroys the mutex.
    _zinqMutex_Unlock(service->mutex);
    if (last) freeService(service);
}

extern "C" void _qzdService_Retain(qzdServiceRec *service) noexcept
{
    zinq::MutexLock lock(service->mutex);
    service->references++;
}

// Locks and then leaves as a callback would, so the count reaches zero in one place only. The
// service may be gone afterwards, so a caller must not hold its mutex in a scoped lock around the
// last release.
extern "C" void _qzdService_Release(qzdServiceRec *service) noexcept
{
    if (service == nullptr) return;
    _zinqMutex_Lock(service->mutex);
    _qzdService_CallbackExit(service);
}

extern "C" void _qzdService_Destroy(qzdServiceRec *service) noexcept
{
    zinq::MutexLock daemonLock(gQzd.mutex);
    bool gone = false;
    {
        zinq::MutexLock lock(service->mutex);
        // Counts off one network. With three networks the first two calls go 3 to 2 to 1 and
        // change nothing more; the third reaches 0 and takes the service out of the table. A count
        // already at 0 is not lowered.
        gone = service->networkCount > 0 && --service->networkCount == 0;
    }
    if (!gone || gQzdNetworks.services == nullptr) return;
    void *found = nullptr;
    // Only the one who removes the entry may drop the table's reference. If
    // _qzdService_ShutdownAll has emptied the table, that reference is in its list and must not be
    // released here as well.
    if (_zinqU32Hash_Get(gQzdNetworks.services, service->port, &found) == ZINQ_OK &&
        found == service) {
        _zinqU32Hash_Remove(gQzdNetworks.services, service->port, nullptr);
        _qzdService_Release(service);
    }
}

extern "C" void _qzdService_Shutdown(qzdServiceRec *service) noexcept
{
    _qzdService_ShutdownEx(service, ZINQ_FALSE);
}

extern "C" void _qzdService_ShutdownEx(qzdServiceRec *service,
                                       zinq_bool onlyWithoutClients) noexcept
{
    // A service that is already inactive is left alone, so a second shutdown does nothing.
    if (!_qzdService_CallbackEnter(&service, 0, 0)) return;
    if (service->clientCount > 0)
        _qzdPresence_HostStop(service, service->interface, ZINQ_FALSE, ZINQ_TRUE);
    if (onlyWithoutClients && service->clientCount > 0) {
        _qzdService_CallbackExit(service);
        return;
    }
    // From here _qzdService_CallbackEnter refuses the service, so late timer callbacks do no work.
    service->active.store(false);
    // One more than needed, so the size asked for is not zero when there are no clients.
    _zinqDpa clients = _zinqDpa_Create(service->clientCount + 1);
    if (clients == nullptr) {
        _zinq_derror("out of memory destroying service.");
        _qzdService_CallbackExit(service);
        return;
    }
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(service->clients, &it);
    zinq_u32 id = 0;
    void *value = nullptr;
    while (_zinqU32Hash_Next(&it, &id, &value)) {
        if (!_zinqDpa_Add(clients, value)) break;
        // The reference keeps the client valid after the service lock is released, so the loop
        // below can end clients without that lock and without a walk of the table in progress.
        _qzdClient_Retain(static_cast<qzdClientRec *>(value));
    }
    // The reference from _qzdService_CallbackEnter is still held, so dropping the timers'
    // references here cannot leave the service without one.
    destroyServiceTimer(service, &service->snapTimer);
    destroyServiceTimer(service, &service->reliabilityTimer);
    destroyServiceTimer(service, &service->errorReportTimer);
    _qzdPresence_ForgetHosts(service);
    // Taken before the exit so that at least one reference spans the unlocked part below. The
    // service mutex is locked a second time by the same thread here, so it too must be recursive.
    _qzdService_Retain(service);
    _qzdService_CallbackExit(service);

    for (zinq_u32 i = 0; i < clients->nU; i++) {
        auto *client = static_cast<qzdClientRec *>(clients->a[i]);
        _qzdClient_End(client);
        _qzdClient_Release(client);
    }
    _zinqDpa_Destroy(clients);

    {
        zinq::MutexLock daemonLock(gQzd.mutex);
        zinq::MutexLock lock(service->mutex);
        // The locks were open while the clients ended, and _qzdService_Find may have started the
        // service again meanwhile. Its networks then belong to the new user and must stay.
        if (!service->active.load()) {
            for (qzdNetworkRec **field :
                 {&service->receiveNetwork, &service->sendNetwork, &service->pointToPointNetwork}) {
                qzdNetworkRec *network = *field;
                if (network == nullptr) continue;
                *field = nullptr;
                {
                    // The network's lock ends with this block, before the release that may be the
                    // network's last.
                    zinq::MutexLock networkLock(network->mutex);
                    _qzdNetwork_Shutdown(network);
                }
                _qzdNetwork_Release(network);
            }
        }
    }
    // Gives back the reference taken before the unlocked part; the service may be freed here.
    _qzdService_Release(service);
}

// Moves the services from the table into a list under the daemon mutex, then shuts them down
// without holding it, since ending clients and networks takes locks of its own.
extern "C" void _qzdService_ShutdownAll(void) noexcept
{
    _zinqDpa services = nullptr;
    {
        zinq::MutexLock daemonLock(gQzd.mutex);
        if (gQzdNetworks.services == nullptr) return;
        services = _zinqDpa_Create(gQzdNetworks.services->nU + 1);
        if (services == nullptr) return;
        __zinqU32HashIterator it;
        _zinqU32Hash_IteratorInit(gQzdNetworks.services, &it);
        zinq_u32 port = 0;
        void *value = nullptr;
        while (_zinqU32Hash_Next(&it, &port, &value)) {
            // Added to the list before it is removed from the table, so a service that could not
            // be added keeps its entry and its reference.
            if (!_zinqDpa_Add(services, value)) break;
            _zinqU32Hash_RemoveCurrent(&it);
        }
    }
    // The table's references came along.
    for (zinq_u32 i = 0; i < services->nU; i++) {
        auto *service = static_cast<qzdServiceRec *>(services->a[i]);
        _qzdService_ShutdownEx(service, ZINQ_FALSE);
        _qzdService_Release(service);
    }
    _zinqDpa_Destroy(services);
}

// Raises at once and lowers late. With 60 in force, if the remaining clients want 30, nothing
// changes now; a 60-second timer starts, and delayedReliabilityUpdate sets 30 if that is still the
// wanted value. With 30 in force, an allowed wish for 60 applies immediately.
extern "C" void _qzdService_UpdateReliability(qzdServiceRec *service) noexcept
{
    if (service == nullptr) return;
    zinq::MutexLock daemonLock(gQzd.mutex);
    zinq::MutexLock lock(service->mutex);
    if (!service->active.load()) return;
    const zinq_f64 wanted = wantedReliability(service);
    if (wanted > service->reliability.load() && reliabilityAllowed(service, wanted)) {
        if (_qzd_DebugBit(QZD_DEBUG_RELIABILITY))
            _zinq_derror("Updating reliability for service %hu to %.2f", ntohs(service->port),
                         wanted);
        applyReliability(service, wanted);
    }
    // The earlier timer is dropped first, so each call starts the delay again, with the
    // reliability now in force as its length.
    destroyServiceTimer(service, &service->reliabilityTimer);
    if (armServiceTimer(service, &service->reliabilityTimer, delayedReliabilityUpdate,
                        service->reliability.load()) != ZINQ_OK)
        _zinq_derror("out of memory creating lower reliability bound timer.");
}

// ---- reliability reports ----

namespace {

// Class and advisory name of each error kind; the descriptions are the engine's.
struct ErrorKindName {
    // Equals the row's index; it is there so that indexedByKind can check the order of the table.
    zinq_u32 kind;
    const char *advisoryClass;
    const char *name;
};
constexpr ErrorKindName kErrorKinds[] = {
    {0, "ERROR", "DATALOSS.INBOUND"},
    {1, "ERROR", "DATALOSS.OUTBOUND.BCAST"},
    {2, "ERROR", "DATALOSS.INBOUND.BCAST"},
    {3, "ERROR", "DATALOSS.INBOUND.BCAST"},
    {4, "ERROR", "DATALOSS.OUTBOUND.PTP"},
    {5, "ERROR", "DATALOSS.INBOUND.PTP"},
    {6, "INFO", "RETRANSMISSION.OUTBOUND.SENT"},
    {7, "INFO", "RETRANSMISSION.INBOUND.EXPECTED"},
    {8, "INFO", "DAEMON.RESTARTED"},
    {9, "INFO", "RETRANSMISSION.OUTBOUND.SUPPRESSED"},
    {10, "INFO", "RETRANSMISSION.INBOUND.REQUEST_NOT_SENT"},
    {11, "ERROR", "DATALOSS.INBOUND.BCAST"},
    {12, "ERROR", "DATALOSS.INBOUND.BCAST"},
    {13, "ERROR", "DATALOSS.OUTBOUND.BCAST"},
    {14, "ERROR", "DATALOSS.OUTBOUND.BCAST"},
    {15, "ERROR", "DATALOSS.OUTBOUND.MSG_TOO_LARGE"},
    {16, "ERROR", "DATALOSS.INBOUND.BCAST"},
};
// Evaluated by the compiler: true when row n describes kind n and there is one row for each kind.
constexpr bool indexedByKind()
{
    for (zinq_u32 i = 0; i < sizeof kErrorKinds / sizeof kErrorKinds[0]; i++)
        if (kErrorKinds[i].kind != i) return false;
    return sizeof kErrorKinds / sizeof kErrorKinds[0] == QZD_STAT_ERROR_KINDS;
}
// Stops the build when a kind is added without its row or rows are swapped, because the table is
// indexed directly by kind.
static_assert(indexedByKind());

constexpr zinq_f64 kErrorReportSeconds = 1.0;
constexpr zinq_u32 kErrorTableSlots = 16;

// Port in the upper half, host in the lower: port 0x1D4C and host 0x0500000A give 0x1D4C0500000A.
// The port is widened before the shift, since shifting a 32-bit value by 32 is undefined. The
// periodic report splits the key again with a cast and a shift.
zinq_u64 errorKey(zinq_ipport16 port, zinq_ipaddr32 host)
{
    return (static_cast<zinq_u64>(port) << 32) | host;
}

// Reports go to the service's local clients only: multicast, delivered locally, not on the
// wire, from the daemon. Service lock held; consumes the list.
void distributeReports(qzdServiceRec *service, _zinqDpa reports)
{
    if (reports == nullptr) return;
    // The send network is null once the service has shut down; the messages are then released
    // below without being delivered.
    if (reports->nU > 0 && service->sendNetwork != nullptr)
        _qzdNetwork_Distribute(service->sendNetwork, ZINQ_FALSE, reports, nullptr, ZINQ_TRUE,
                               ZINQ_TRUE, ZINQ_FALSE, ZINQ_TRUE, ZINQ_FALSE);
    _qzd_ReleaseMessagesEx(reports, ZINQ_TRUE);
    _zinqDpa_Destroy(reports);
}

// Every second while counts come in: one report per (kind, port, host) with the count summed
// since the last one; entries that stayed at 0 go, and a round without reports ends the timer.
void periodicReliabilityErrorReport(zinqEvent timer, zinqMsg, void *closure)
{
    auto *service = static_cast<qzdServiceRec *>(closure);
    if (!_qzdService_CallbackEnter(&service, 0, 0)) return;
    // A firing of a timer that has been destroyed or replaced must not report or reset the counts.
    if (timer != service->errorReportTimer) {
        _qzdService_CallbackExit(service);
        return;
    }
    _zinqDpa reports = nullptr;
    _zinqDpa reported = nullptr; // keys of the kind being walked that were reported
    for (zinq_u32 kind = 0; kind < QZD_STAT_ERROR_KINDS; kind++) {
        _zinqU64Hash table = service->errorTables[kind];
        if (table == nullptr) continue;
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(table, &it);
        zinq_u64 key = 0;
        void *value = nullptr;
        while (_zinqU64Hash_Next(&it, &key, &value)) {
            // The table stores the count itself in the pointer-sized value, not a pointer to it,
            // so entries need no allocation and a null value means 0.
            const auto count = static_cast<zinq_u32>(reinterpret_cast<uintptr_t>(value));
            if (count == 0) {
                // Nothing came in since the last round. With the entry gone, the next error of
                // this kind, port and host counts as a first one again and is reported at once.
                _zinqU64Hash_RemoveCurrent(&it);
                continue;
            }
            _qzdService_CreateReliabilityErrorReport(
                service, kind, static_cast<zinq_ipaddr32>(key),
                static_cast<zinq_ipport16>(key >> 32), count, &reports);
            // Reported: the count starts again from 0 (written once the walk is done).
            if (reported == nullptr) reported = _zinqDpa_Create(8);
            if (reported != nullptr) _zinqDpa_Add(reported, reinterpret_cast<void *>(key));
        }
        for (zinq_u32 i = 0; reported != nullptr && i < reported->nU; i++) {
            const auto key = reinterpret_cast<zinq_u64>(reported->a[i]);
            _zinqU64Hash_Remove(table, key);
            _zinqU64Hash_Set(table, key, nullptr);
        }
        // Empties the list but keeps its memory for the next kind; otherwise keys of this table
        // would be written into the next one.
        if (reported != nullptr) reported->nU = 0;
    }
    _zinqDpa_Destroy(reported);
    // An example: an error is reported at once and leaves 0; counts of 2 and 4 follow, so the next
    // tick reports 6 and resets to 0. If nothing more comes, the tick after that removes the
    // entry, has no reports and ends the timer, and the next error arms a new one.
    if (reports == nullptr || reports->nU == 0) destroyServiceTimer(service, &service->errorReportTimer);
    distributeReports(service, reports);
    _qzdService_CallbackExit(service);
}

} // namespace

// Builds one advisory and appends it to the list, which then owns it. The list is made on the
// first success, so a caller starts with null and still has null if no report got that far. On
// failure the message is destroyed here.
extern "C" zinq_status _qzdService_CreateReliabilityErrorReport(qzdServiceRec *service,
                                                                zinq_u32 kind, zinq_ipaddr32 host,
                                                                zinq_ipport16 port,
                                                                zinq_u32 count,
                                                                _zinqDpa *list) noexcept
{
    // Guards the table lookup and the statistics below, both of which use the kind as an index.
    if (kind >= QZD_STAT_ERROR_KINDS) return ZINQ_INVALID_ARG;
    // The engine's table names its own errors; the core's list names those the core raises
    // itself (a restarted sender, stale data).
    const char *advisoryClass = nullptr, *name = nullptr;
    const char *description = _qzd_DescribeError(kind, &advisoryClass, &name, nullptr);
    // The local table also steps in when the engine gives no class or an empty name, so the
    // advisory has both parts.
    if (kind == QZD_ERROR_RESTARTED || kind == QZD_ERROR_STALE || advisoryClass == nullptr ||
        name == nullptr || *name == '\0') {
        advisoryClass = kErrorKinds[kind].advisoryClass;
        name = kErrorKinds[kind].name;
    }
    char hostText[16];
    _zinqConvert_IPADDR32ToDotStrBuf(ntohl(host), hostText, sizeof hostText);
    zinqMsg report = nullptr;
    // From here each step runs only if the ones before it succeeded, so the first failure falls
    // through to the single cleanup at the end.
    zinq_status s = zinqMsg_Create(&report);
    if (s == ZINQ_OK)
        s = _zinqTransport_BuildAdvisory(report, advisoryClass, "SYSTEM", name, description);
    if (s == ZINQ_OK) s = _zinqMsg_SetMsgType(report, "A");
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(report, "host", hostText, 0);
    // A count of 0 means no number is known or applies, and the field is left out instead of
    // saying 0.
    if (s == ZINQ_OK && count != 0)
        s = zinqMsg_AddI32Ex(report, "lost", static_cast<zinq_i32>(count), 0);
    if (s == ZINQ_OK) s = zinqMsg_AddU16Ex(report, "scid", ntohs(port), 0);
    if (s == ZINQ_OK && gQzd.reusePort != 0)
        s = zinqMsg_AddU16Ex(report, "cid", ntohs(gQzd.reusePort), 0);
    if (s == ZINQ_OK)
        s = _qzd_FinishAdvisory(report, service->port, service->interface, service->sendAddress,
                                ZINQ_TRUE);
    if (s == ZINQ_OK && *list == nullptr && (*list = _zinqDpa_Create(2)) == nullptr)
        s = ZINQ_NO_MEMORY;
    if (s == ZINQ_OK && !_zinqDpa_Add(*list, report)) s = ZINQ_NO_MEMORY;
    if (s != ZINQ_OK) {
        _zinq_derror("out of memory issuing qrdp error report for host %s.", hostText);
        if (report != nullptr) zinqMsg_Destroy(report);
        return s;
    }
    // Address 0 names no particular host, so nothing is entered in the statistics by host.
    if (host != 0) _qzdServiceStats_AddHost(&service->stats, kind, host);
    return ZINQ_OK;
}

// Takes no lock itself, yet changes the error tables, the reference count and a timer of the
// service, so the caller must hold the service lock.
extern "C" void _qzdNetwork_ReportReliabilityError(qzdNetworkRec *network, zinq_u32 kind,
                                                   zinq_ipaddr32 host, zinq_ipport16 port,
                                                   zinq_u32 count) noexcept
{
    if (network == nullptr || kind >= QZD_STAT_ERROR_KINDS) return;
    qzdServiceRec *service = network->service;
    // Recorded before anything that can run out of memory, so the statistics count the error even
    // if no report can be made.
    _qzdService_RecordStatistic(&service->stats, network->destination, kind, count);
    _zinqU64Hash &table = service->errorTables[kind];
    if (table == nullptr && (table = _zinqU64Hash_Create(kErrorTableSlots)) == nullptr) return;
    _zinqDpa reports = nullptr;
    void *value = nullptr;
    const zinq_u64 key = errorKey(port, host);
    if (_zinqU64Hash_Get(table, key, &value) != ZINQ_OK) {
        // The first report of a (kind, port, host) goes out at once; more are summed.
        if (_zinqU64Hash_Set(table, key, nullptr) == ZINQ_OK)
            _qzdService_CreateReliabilityErrorReport(service, kind, host, port, count, &reports);
    } else {
        // A stored 5 and a new count of 3 become 8, which waits for the next tick of the report
        // timer.
        const auto summed = static_cast<zinq_u32>(reinterpret_cast<uintptr_t>(value)) + count;
        _zinqU64Hash_Remove(table, key);
        _zinqU64Hash_Set(table, key, reinterpret_cast<void *>(uintptr_t{summed}));
    }
    // One timer serves all kinds, so it is armed only when none is running. An inactive service
    // gets none, since its shutdown has already destroyed the timers and would not come back for a
    // new one.
    if (service->active.load() && service->errorReportTimer == 0 &&
        armServiceTimer(service, &service->errorReportTimer, periodicReliabilityErrorReport,
                        kErrorReportSeconds) != ZINQ_OK)
        _zinq_derror("out of memory reporting QRDP error '%s' from host %s with count %u.",
                     _qzd_DescribeError(kind, nullptr, nullptr, nullptr), _qzd_ipaddr32_ntoa(host),
                     count);
    // Only a first report puts something in the list; for a summed count it is null and this does
    // nothing.
    distributeReports(service, reports);
}

// ---- the service's presence ----

const qzdPresenceHooksRec *gQzdPresenceHooks = nullptr;

// Presence is reached through a table of functions. While none is installed this call and its
// siblings do nothing, so the service code can use them without asking.
extern "C" void _qzdPresence_HostStop(qzdServiceRec *service, zinq_ipaddr32 address,
                                      zinq_bool local, zinq_bool send) noexcept
{
    if (gQzdPresenceHooks != nullptr) gQzdPresenceHooks->hostStop(service, address, local, send);
}

// Called during shutdown with the service lock held, before the clients are ended.
extern "C" void _qzdPresence_ForgetHosts(qzdServiceRec *service) noexcept
{
    if (gQzdPresenceHooks != nullptr) gQzdPresenceHooks->forgetHosts(service);
}

// Called from freeService, when the service's client table and statistics are already destroyed,
// so the hook may work only on the host tables.
extern "C" void _qzdPresence_FreeHostTables(qzdServiceRec *service) noexcept
{
    if (gQzdPresenceHooks != nullptr) gQzdPresenceHooks->freeHostTables(service);
}

extern "C" void _qzdPresence_HostMessage(qzdServiceRec *service, zinqMsg message,
                                         zinq_bool pointToPoint) noexcept
{
    if (gQzdPresenceHooks != nullptr)
        gQzdPresenceHooks->hostMessage(service, message, pointToPoint);
}

// A request that comes before the hooks are installed is dropped without an answer from here.
extern "C" void _qzdPresence_DaemonRequest(qzdServiceRec *service, zinqMsg message) noexcept
{
    if (gQzdPresenceHooks != nullptr) gQzdPresenceHooks->daemonRequest(service, message);
}
