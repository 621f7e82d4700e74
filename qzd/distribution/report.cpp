// The daemon's profile report (qzd/distribution/report.h).
#include "qzd/distribution/report.h"

#include <cinttypes>

#include "libqz/base/buffer.h"
#include "libqz/base/log.h"
#include "libqz/base/pool.h"
#include "libqz/link/ipq.h"
#include "libqz/msg/msg.h"
#include "qzd/core/daemon.h"
#include "qzd/core/engine.h"
#include "qzd/core/features.h"
#include "qzd/core/flavour.h"
#include "qzd/core/stats.h"
#include "qzd/distribution/client.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/receive.h"
#include "qzd/distribution/service.h"

namespace {

// Prints the daemon's memory use to the log as aligned columns, and counts what waits in its
// queues. reportProfileEx is the common entry: the timer callback passes it the flags held in
// gQzdProfile, reportMemoryProfile passes the memory flag alone. reportMemory then asks the pools
// and networks for their numbers and prints them one after another, so the lines are not a
// snapshot of a single moment. The queue counters take the daemon mutex themselves and lock the
// queues or clients inside it.
void poolLine(const char *label, _zinqPool pool)
{
    zinq_u32 allocated = 0, available = 0;
    // Without a pool the query is skipped and the line still appears with three zeros, which is
    // how the queue entry line below gets by with nullptr.
    zinq_u64 bytes = pool != nullptr ? _zinqPool_Memory(pool, &allocated, &available) : 0;
    // The label fills 18 columns to the left and each number 15 to the right; the other lines of
    // the report use the same widths, so the columns line up.
    _zinq_derror("\t%-18s%15" PRIu64 "%15u%15u.", label, bytes, allocated, available);
}

void oneNumberLine(const char *label, zinq_u64 value)
{
    _zinq_derror("\t%-18s%15" PRIu64 ".", label, value);
}

void reportMemory()
{
    _zinq_derror("Memory:");
    zinq_u32 allocated = 0, available = 0;
    zinq_u64 bytes = _zinqMsg_PoolMemory(&allocated, &available);
    _zinq_derror("\t%-18s%15" PRIu64 "%15u%15u.", "Msg pool:", bytes, allocated, available);
    bytes = _zinqBuffer_PoolMemory(&allocated, &available);
    _zinq_derror("\t%-18s%15" PRIu64 "%15u%15u.", "Buffer pool:", bytes, allocated, available);
    poolLine("Packet pool:", gQzd.netBufferPool);
    poolLine("Accumulator pool:", gQzd.accumulatorPool);
    // The received-packet records have no pool of their own yet.
    poolLine("Queue entry pool:", nullptr);

    zinq_u32 third = 0, fourth = 0;
    bytes = _qzd_NetPoolMemory(&allocated, &available, &third, &fourth);
    _zinq_derror("\t%-18s%15" PRIu64 "%15u%15u%15u%15u.", "Net pool:", bytes, allocated, available,
                 third, fourth);

    // The link queues' four pools: bytes and the first two pools' allocated and free counts,
    // then the other two pools' on a line of their own.
    zinq_u32 ipq[8];
    _zinqIPQ_PoolMemory(ipq);
    _zinq_derror("\t%-18s%15" PRIu64 "%15u%15u%15u%15u.", "IPQ pools:", _qzd_IPQPoolBytes(),
                 ipq[0], ipq[1], ipq[2], ipq[3]);
    _zinq_derror("\t%-18s%15u%15u%15u%15u.", "", ipq[4], ipq[5], ipq[6], ipq[7]);

    zinq_u64 value = 0;
    _qzd_MulticastSendMemory(&value);
    oneNumberLine("Multicast send:", value);
    _qzd_MulticastReceiveMemory(&value);
    oneNumberLine("Multicast receive:", value);
    _qzd_UnicastSendMemory(&value);
    oneNumberLine("Unicast send:", value);

    oneNumberLine("From net:", _qzd_QueuedFromNet());
    zinq_u64 pieces = 0, unsent = 0, held = 0;
    _qzd_QueuedToClients(&pieces, &unsent, &held);
    _zinq_derror("\t%-18s%15" PRIu64 "%15" PRIu64 "%15" PRIu64 ".", "To clients:", pieces, unsent,
                 held);
    zinq_u64 messages = 0, routed = 0, other = 0;
    _qzdRouting_Memory(&messages, &routed, &other);
    _zinq_derror("\t%-18s%15" PRIu64 "%15" PRIu64 "%15" PRIu64 ".", "To neighbors:", messages,
                 routed, other);
    _zinq_derror("%s", "");
}

} // namespace

// The two bits are independent: with both set the dispatch profile comes first, with neither
// nothing is written.
extern "C" void reportProfileEx(zinq_u32 flags) noexcept
{
    if ((flags & QZD_PROFILE_DISPATCH) != 0) _qzd_ReportDispatchProfile();
    if ((flags & QZD_PROFILE_MEMORY) != 0) reportMemory();
}

extern "C" void reportProfile(zinqEvent, struct __zinqMsg *, void *) noexcept
{
    // The flags are read at every call, so a change to gQzdProfile takes effect at the next tick
    // without touching the timer.
    reportProfileEx(gQzdProfile.load());
}

extern "C" void reportMemoryProfile(void) noexcept
{
    reportProfileEx(QZD_PROFILE_MEMORY);
}

// ---- what waits in the queues ----

extern "C" zinq_u64 _qzd_QueuedFromNet(void) noexcept
{
    zinq_u64 waiting = 0;
    // Without the daemon mutex there is nothing to lock, and the answer is 0.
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
        // A network without an inbound queue has nothing waiting and is passed over.
        if (incoming == nullptr) continue;
        zinq::MutexLock lock(incoming->mutex);
        // Both counters only matter by their difference: 120 queued and 115 taken adds 5. The
        // comparison keeps a queue whose taken count is not behind from adding a wrapped
        // difference.
        if (incoming->queued > incoming->taken) waiting += incoming->queued - incoming->taken;
    }
    return waiting;
}

extern "C" void _qzd_QueuedToClients(zinq_u64 *pieces, zinq_u64 *bytes, zinq_u64 *memory) noexcept
{
    *pieces = *bytes = *memory = 0;
    // The three results are already zero here, so an early return hands the caller zeros, not
    // leftovers.
    if (gQzd.mutex == nullptr) return;
    // Locks nest as daemon, service, client, the order service.cpp uses too; taking them the other
    // way round could deadlock.
    zinq::MutexLock daemonLock(gQzd.mutex);
    if (gQzdNetworks.services == nullptr) return;
    __zinqU32HashIterator services;
    _zinqU32Hash_IteratorInit(gQzdNetworks.services, &services);
    zinq_u32 port = 0;
    void *value = nullptr;
    while (_zinqU32Hash_Next(&services, &port, &value)) {
        auto *service = static_cast<qzdServiceRec *>(value);
        zinq::MutexLock serviceLock(service->mutex);
        __zinqU32HashIterator clients;
        _zinqU32Hash_IteratorInit(service->clients, &clients);
        zinq_u32 id = 0;
        void *found = nullptr;
        while (_zinqU32Hash_Next(&clients, &id, &found)) {
            auto *client = static_cast<qzdClientRec *>(found);
            zinq::MutexLock clientLock(client->mutex);
            // Only valid clients outside the daemon that have a link own a link queue to measure.
            if (client->inDaemon || !client->valid || client->link == nullptr) continue;
            // One call yields the memory, the buffer count and the unsent bytes under the client
            // mutex, so the three totals describe the same queues at the same time.
            zinq_u32 count = 0;
            zinq_u64 unsent = 0;
            *memory += _zinqIPQ_QueuedMemory(client->link, &count, &unsent);
            *pieces += count;
            *bytes += unsent;
        }
    }
}
