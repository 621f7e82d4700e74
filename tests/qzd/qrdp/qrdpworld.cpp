// The engine's test world.
#include "qrdpworld.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "libqz/base/buffer.h"
#include "libqz/base/thread.h"
#include "libqz/msg/msg.h"

namespace qrdpworld {

// Stands in for everything the datagram engine calls outside itself, so that tests run it on one
// thread with a clock they move. The engine gets a table of free functions, and those that need
// state reach the current World through this pointer, so one World must be gone before the next is
// built. What the engine sends is recorded and, with loopback on, queued to come back through
// inject; timers go into a map. Nothing queued happens until run takes timers and datagrams in
// time order and hands them to the engine, whose deliveries and reports then pile up in the
// World's vectors.
World *gWorld = nullptr;

// The result is in network byte order, ready to compare with sin_addr and to store in a network
// record.
zinq_ipaddr32 ip(const char *dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

qzdQrdpHeaderRec Datagram::header() const
{
    qzdQrdpHeaderRec h = {};
    zinq_u8 padded[QRDP_HEADER_SIZE] = {};
    // Control packets are shorter than a full header; the zero padding lets them be decoded the
    // same way, with the fields they lack reading as 0.
    memcpy(padded, bytes.data(), bytes.size() < sizeof padded ? bytes.size() : sizeof padded);
    _qzdQrdp_DecodeHeader(padded, QRDP_HEADER_SIZE, &h);
    return h;
}

std::vector<zinq_u32> Datagram::requested() const
{
    std::vector<zinq_u32> numbers;
    zinq_u32 length = header().sequence;
    // In a request the sequence field holds the byte length of the list: 12 means three numbers.
    // The second condition ends the list at the real end of the datagram if the field claims more.
    for (zinq_u32 i = 0; i < length / 4 && QRDP_CONTROL_SIZE + 4 * i + 4 <= bytes.size(); i++)
        numbers.push_back(_qzdQrdp_GetU32(bytes.data() + QRDP_CONTROL_SIZE + 4 * i));
    return numbers;
}

Images::Images(const std::vector<zinq_u32> &sizes, zinq_u32 firstNumber)
{
    zinq_u32 total = 0;
    for (zinq_u32 s : sizes) total += s;
    // An empty run still gets a one-byte buffer, so there is always one to release.
    buffer = _zinqBuffer_Create(total == 0 ? 1 : total);
    zinq_u32 offset = 0;
    zinq_u32 number = firstNumber;
    for (zinq_u32 s : sizes) {
        zinq_u8 *image = buffer->data + offset;
        _qzdQrdp_SetU32(image, s);
        for (zinq_u32 i = 4; i < s; i++) image[i] = static_cast<zinq_u8>(number + i);
        // Overwrites the first four filler bytes. Images under 8 bytes have no room for a number,
        // and parseImages refuses them.
        if (s >= 8) _qzdQrdp_SetU32(image + 4, number);
        auto *shell = static_cast<_zinqMsgRec *>(calloc(1, sizeof(_zinqMsgRec)));
        // All shells share the one buffer without a reference of their own, which is why the
        // destructor frees each shell but releases the buffer once.
        shell->wire = buffer;
        shell->wire_off = offset;
        shells.push_back(shell);
        offset += s;
        number++;
    }
    list.nU = list.nA = static_cast<zinq_u32>(shells.size());
    // Points into the vector's storage, so shells must not grow after this.
    list.a = reinterpret_cast<void **>(shells.data());
}

Images::~Images()
{
    for (auto *shell : shells) free(shell);
    _zinqBuffer_Release(buffer);
}

bool parseImages(const std::vector<zinq_u8> &bytes,
                 std::vector<std::pair<zinq_u32, zinq_u32>> *out)
{
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 8) return false;
        zinq_u32 size = _qzdQrdp_GetU32(bytes.data() + at);
        // The lower bound also guarantees progress, as a size of 0 would loop forever. Comparing
        // with the bytes left avoids an overflowing sum. On false, images parsed before the bad
        // one stay in out.
        if (size < 8 || size > bytes.size() - at) return false;
        out->emplace_back(_qzdQrdp_GetU32(bytes.data() + at + 4), size);
        at += size;
    }
    return true;
}

namespace {

zinq_f64 envNow()
{
    return gWorld->now;
}

zinq_u32 envRandom()
{
    // Tests that queue no numbers get 0 each time, which keeps runs repeatable.
    if (gWorld->randoms.empty()) return 0;
    zinq_u32 r = gWorld->randoms.front();
    gWorld->randoms.erase(gWorld->randoms.begin());
    return r;
}

zinq_bool envShuttingDown()
{
    return ZINQ_FALSE;
}

ssize_t envSendTo(zinq_ipaddr32 interface, zinq_ipport16 port, const void *header, size_t hl,
                  const void *payload, size_t pl, const sockaddr_in *to, zinq_bool multicast)
{
    return gWorld->sendTo(interface, port, header, hl, payload, pl, to, multicast);
}

// The buffer's reference passes to this function: the bytes are copied out and the buffer
// released, so a Delivery stays valid for as long as the test keeps it.
void envQueueBuffer(qzdNetworkRec *, _zinqBuffer buffer, zinq_ipport16, zinq_ipaddr32 source,
                    zinq_ipaddr32 destination, zinq_u32 length, zinq_u32 offset, zinq_bool,
                    zinq_bool restartNotice, zinq_ipport16 sourcePort)
{
    Delivery d;
    d.bytes.assign(buffer->data + offset, buffer->data + offset + length);
    d.source = source;
    d.destination = destination;
    d.restartNotice = restartNotice != 0;
    d.sourcePort = sourcePort;
    gWorld->delivered.push_back(std::move(d));
    _zinqBuffer_Release(buffer);
}

void envReportError(qzdNetworkRec *, zinq_u32 index, zinq_ipaddr32 host, zinq_ipport16 port,
                    zinq_u32 count)
{
    gWorld->reports.push_back({index, host, port, count});
    // Runs after the report is stored, so the callback already sees it in reports.
    if (gWorld->onReport) gWorld->onReport();
}

void envReportServiceError(zinq_ipport16, zinq_u32 index, zinq_ipaddr32 host,
                           zinq_ipport16 port, zinq_u32 count)
{
    gWorld->serviceReports.push_back({index, host, port, count});
}

void envRecordSent(qzdNetworkRec *, zinq_u32 count)
{
    gWorld->datagramsCounted += count;
}

zinq_status envGetAccumulator(zinq_u32 length, _zinqBuffer *buffer, zinq_u32 *offset)
{
    *buffer = _zinqBuffer_Create(length == 0 ? 1 : length);
    *offset = 0;
    // Each call gives a fresh buffer used from offset 0; no buffer is shared between accumulators.
    return *buffer != nullptr ? ZINQ_OK : ZINQ_NO_MEMORY;
}

int envIsMapped(zinq_ipport16)
{
    return 0;
}

void envReportIncident(zinq_ipport16, zinq_u32, zinq_u32) {}

void envNetwork(qzdNetworkRec *) {}

zinq_status envTimerStart(void *owner, zinq_u32 kind, zinq_f64 interval, zinq_u32 *id)
{
    return gWorld->timerStart(owner, kind, interval, id);
}

zinq_status envTimerReset(zinq_u32 id, zinq_f64 interval)
{
    return gWorld->timerReset(id, interval);
}

zinq_status envTimerStop(void *owner, zinq_u32 kind, zinq_u32 id)
{
    zinq_status s = gWorld->timerStop(id);
    // The engine is told only when the timer really existed, and after it has left the map. A stop
    // that fails gives no notice.
    if (s == ZINQ_OK) _qzdQrdp_TimerStopped(owner, kind);
    return s;
}

// Filled by position, so the order must match the fields of qzdQrdpEnvRec. Retain and release do
// nothing because the World keeps its networks until its destructor.
const qzdQrdpEnvRec kWorldEnv = {
    envNow,                // now
    envRandom,             // random
    envShuttingDown,       // shuttingDown
    envSendTo,             // sendTo
    envQueueBuffer,        // queueBuffer
    envReportError,        // reportError
    envRecordSent,         // recordSent
    envGetAccumulator,     // getAccumulator
    envReportServiceError, // reportServiceError
    envIsMapped,           // isMapped
    envReportIncident,     // reportIncident
    envNetwork,            // networkRetain
    envNetwork,            // networkRelease
    envTimerStart,         // timerStart
    envTimerReset,         // timerReset
    envTimerStop,          // timerStop
};

} // namespace

World::World(const Options &options)
{
    // Set before the engine starts, since the table's functions dereference it.
    gWorld = this;
    _zinqMutex_Create(&daemonMutex_);
    service_.reliability.store(60);
    service_.serviceText = const_cast<char *>("7550");
    service_.networkText = const_cast<char *>(";239.1.1.1");
    qzdQrdpSettingsRec settings = {};
    settings.daemonMutex = daemonMutex_;
    settings.reusePort = options.reusePort;
    settings.maxNakBackoff = options.maxNakBackoff;
    settings.rolloverDebug = options.rolloverDebug;
    settings.rxcLoss = options.rxcLoss;
    // Turns lost/total into lost/delivered: 0.2 becomes 0.2 / 0.8 = 0.25. A loss of 1 or more gets
    // a huge ratio instead of a division by zero.
    settings.rxcRatio = options.rxcLoss < 1 ? options.rxcLoss / (1 - options.rxcLoss) : 1e300;
    settings.rxcSendThreshold = options.rxcSendThreshold;
    settings.rxcRecvThreshold = options.rxcRecvThreshold;
    settings.timeScale = 1;
    _qzdQrdp_Init(&settings, &kWorldEnv);
}

World::~World()
{
    // The engine goes down first, while its networks, the mutex and gWorld still exist for
    // whatever it calls or touches on the way.
    _qzdQrdp_Fini();
    for (auto *n : networks_) delete n;
    _zinqMutex_Destroy(daemonMutex_);
    gWorld = nullptr;
}

qzdNetworkRec *World::makeNetwork(qzdNetworkKind kind, const char *interface, const char *group,
                                  bool keyed)
{
    auto *n = new qzdNetworkRec{};
    n->kind = kind;
    n->keyed = keyed ? ZINQ_TRUE : ZINQ_FALSE;
    n->port = kPort;
    n->interface = ip(interface);
    n->destination = ip(group);
    n->groupCount = 1;
    n->groups[0] = ip(group);
    n->service = &service_;
    networks_.push_back(n);
    return n;
}

qzdNetworkRec *World::sendNetwork(const char *interface, const char *group, bool keyed)
{
    return makeNetwork(QZD_NETWORK_SEND, interface, group, keyed);
}

qzdNetworkRec *World::receiveNetwork(const char *interface, const char *group, bool keyed)
{
    qzdNetworkRec *n = makeNetwork(QZD_NETWORK_RECEIVE, interface, group, keyed);
    // Without this entry the network would exist but not be registered as a listener for its
    // group.
    _qzd_AddMulticastListen(n, n->groups[0]);
    return n;
}

qzdNetworkRec *World::pointToPointNetwork(const char *interface)
{
    qzdNetworkRec *n = makeNetwork(QZD_NETWORK_POINT_TO_POINT, interface, "0.0.0.0", false);
    n->destination = 0;
    // makeNetwork counts one group for every network; a point-to-point network has none.
    n->groupCount = 0;
    _qzd_AddUnicastListen(n, n->port, n->interface);
    return n;
}

ssize_t World::sendTo(zinq_ipaddr32 interface, zinq_ipport16 port, const void *header, size_t hl,
                      const void *payload, size_t pl, const sockaddr_in *to, zinq_bool multicast)
{
    Datagram d;
    d.at = now;
    d.from = interface;
    d.port = port;
    d.to = *to;
    d.multicast = multicast != 0;
    d.bytes.assign(static_cast<const zinq_u8 *>(header), static_cast<const zinq_u8 *>(header) + hl);
    if (pl > 0)
        d.bytes.insert(d.bytes.end(), static_cast<const zinq_u8 *>(payload),
                       static_cast<const zinq_u8 *>(payload) + pl);
    // Recorded before the loss decision, so sent also lists datagrams the wire then drops.
    sent.push_back(d);
    // The cut function is asked only when loopback is on. Datagrams due at the same moment keep
    // their sending order, because a multimap holds equal keys in order of insertion.
    if (loopback && !(cut && cut(d)))
        inFlight_.emplace(now + latency, InFlight{interface, d.bytes, to->sin_addr.s_addr});
    return static_cast<ssize_t>(hl + pl);
}

zinq_status World::timerStart(void *owner, zinq_u32 kind, double interval, zinq_u32 *id)
{
    *id = nextTimer_++;
    // Timers repeat: run sets the next expiry each time one fires, until the engine stops it.
    timers_[*id] = {owner, kind, interval, now + interval};
    return ZINQ_OK;
}

zinq_status World::timerReset(zinq_u32 id, double interval)
{
    auto it = timers_.find(id);
    if (it == timers_.end()) return ZINQ_INVALID_ARG;
    it->second.interval = interval;
    // The full new interval counts from now; time already waited is dropped.
    it->second.expire = now + interval;
    return ZINQ_OK;
}

zinq_status World::timerStop(zinq_u32 id)
{
    return timers_.erase(id) == 1 ? ZINQ_OK : ZINQ_INVALID_ARG;
}

int World::timers(zinq_u32 kind) const
{
    int n = 0;
    for (const auto &[id, t] : timers_) n += t.kind == kind;
    return n;
}

void World::inject(const std::vector<zinq_u8> &bytes, zinq_ipaddr32 from, zinq_ipport16 fromPort,
                   zinq_ipaddr32 packetDestination)
{
    // At least a full packet's size whatever the datagram's length; p.length carries the real one.
    _zinqBuffer buffer = _zinqBuffer_Create(QRDP_PACKET_SIZE > bytes.size()
                                                ? QRDP_PACKET_SIZE
                                                : static_cast<zinq_u32>(bytes.size()));
    if (!bytes.empty()) memcpy(buffer->data, bytes.data(), bytes.size());
    qzdIncomingPacketRec p = {};
    p.buffer = buffer;
    p.sourcePort = fromPort;
    p.servicePort = kPort;
    p.source = from;
    p.packetDestination = packetDestination;
    zinq_ipaddr32 destination = 0;
    if (bytes.size() >= 16) memcpy(&destination, bytes.data() + 12, 4);
    p.multicastDestination = (ntohl(destination) >> 28) == 0xE ? destination : 0;
    p.length = static_cast<zinq_u32>(bytes.size());
    _qzd_ProcessIncomingPacket(&p);
    _zinqBuffer_Release(buffer);
}

void World::run(double seconds)
{
    double until = now + seconds;
    for (;;) {
        double nextTimer = 1e300;
        zinq_u32 timerId = 0;
        for (const auto &[id, t] : timers_) {
            // The strict comparison lets the lowest id, the timer started first, win when several
            // expire together.
            if (t.expire < nextTimer) {
                nextTimer = t.expire;
                timerId = id;
            }
        }
        double nextDatagram = inFlight_.empty() ? 1e300 : inFlight_.begin()->first;
        double next = nextTimer < nextDatagram ? nextTimer : nextDatagram;
        // Events due exactly at the end still run, so run(0) handles what is due now.
        if (next > until) break;
        if (next > now) now = next;
        // On a tie the datagram arrives before the timer fires.
        if (nextDatagram <= nextTimer) {
            // Copied and removed before delivery, because the engine may answer at once and add to
            // the same map.
            InFlight d = inFlight_.begin()->second;
            inFlight_.erase(inFlight_.begin());
            inject(d.bytes, d.from, kPort, d.to);
            continue;
        }
        Timer &t = timers_[timerId];
        // Rearmed before the callback, which may reset or stop this very timer; doing it
        // afterwards would undo a reset or touch an erased entry.
        t.expire = now + (t.interval > 0 ? t.interval : 1e-9);
        _qzdQrdp_TimerExpired(t.owner, t.kind, timerId);
    }
    // The clock ends at the full span even if the last event came earlier or there was none.
    now = until;
}

} // namespace qrdpworld
