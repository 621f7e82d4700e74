// What waits in the daemon's queues, for the memory report.
#include "qzd/distribution/queued.h"

#include "libqz/link/ipq.h"
#include "qzd/distribution/client.h"
#include "qzd/core/daemon.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/receive.h"
#include "qzd/distribution/service.h"
#include "qzd/core/stats.h"

// Adds up what is waiting inside the daemon: here the records in the receive networks' inbound
// queues, in the function below the buffers on client links. Both walk the daemon's tables under
// gQzd.mutex and take the mutex of each queue, service or client inside it, so the locks go from
// outer to inner. While the daemon mutex or the table does not exist yet, the result is zero.
extern "C" zinq_u64 _qzd_QueuedFromNet(void) noexcept
{
    zinq_u64 waiting = 0;
    if (gQzd.mutex == nullptr) return 0;
    zinq::MutexLock daemonLock(gQzd.mutex);
    _zinqU64Hash table = gQzdNetworks.networks[QZD_NETWORK_RECEIVE];
    if (table == nullptr) return 0;
    __zinqU64HashIterator it;
    _zinqU64Hash_IteratorInit(table, &it);
    zinq_u64 key = 0;
    void *value = nullptr;
    while (_zinqU64Hash_Next(&it, &key, &value)) {
        qzdIncomingQueueRec *incoming = static_cast<qzdNetworkRec *>(value)->incoming;
        if (incoming == nullptr) continue;
        zinq::MutexLock lock(incoming->mutex);
        // Both counters run on, so their difference is the backlog: 10 queued and 7 taken add 3.
        // The test keeps the unsigned subtraction from wrapping.
        if (incoming->queued > incoming->taken) waiting += incoming->queued - incoming->taken;
    }
    return waiting;
}

extern "C" void _qzd_QueuedToClients(zinq_u64 *pieces, zinq_u64 *bytes, zinq_u64 *memory) noexcept
{
    *pieces = *bytes = *memory = 0;
    if (gQzd.mutex == nullptr) return;
    zinq::MutexLock daemonLock(gQzd.mutex);
    if (gQzdNetworks.services == nullptr) return;
    __zinqU32HashIterator services;
    _zinqU32Hash_IteratorInit(gQzdNetworks.services, &services);
    zinq_u32 port = 0;
    void *value = nullptr;
    while (_zinqU32Hash_Next(&services, &port, &value)) {
        auto *service = static_cast<qzdServiceRec *>(value);
        // Lock order is daemon, service, client; code that nests these mutexes the other way round
        // could deadlock with this walk.
        zinq::MutexLock serviceLock(service->mutex);
        __zinqU32HashIterator clients;
        _zinqU32Hash_IteratorInit(service->clients, &clients);
        zinq_u32 id = 0;
        void *found = nullptr;
        while (_zinqU32Hash_Next(&clients, &id, &found)) {
            auto *client = static_cast<qzdClientRec *>(found);
            zinq::MutexLock clientLock(client->mutex);
            // The link is looked at under the client mutex, and a client without one adds nothing.
            if (client->inDaemon || !client->valid || client->link == nullptr) continue;
            zinq_u32 count = 0;
            zinq_u64 unsent = 0;
            *memory += _zinqIPQ_QueuedMemory(client->link, &count, &unsent);
            *pieces += count;
            *bytes += unsent;
        }
    }
}
