// The PGM engine in the daemon: its raw sockets (opened before the daemon gives up root), the
// five least-recently-used send-socket pairs, the one raw receive socket with its thread and
// counted group memberships, the reliable unicast engines that carry point-to-point traffic,
// and the reliability-module operations the core calls, with the table of calls through which
// the sessions (session.cpp) reach the core.
#include "qzd/pgm/seam.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <new>

#include "libqz/base/clock.h"
#include "libqz/base/dpa.h"
#include "libqz/base/log.h"
#include "libqz/base/socket.h"
#include "libqz/base/thread.h"
#include "libqz/msg/msg.h"
#include "libqz/ru/ru.h"
#include "libqz/runtime/evmgr.h"
#include "qzd/pgm/packet.h"
#include "qzd/pgm/sendpairs.h"
#include "qzd/pgm/session.h"
#include "zinq/events.h"
#include "zinq/ids.h"

namespace {

constexpr int kPairs = PGM_SEND_PAIRS;
// Room for one whole IP datagram, header included, since the raw socket delivers the IPv4 header
// too. recvfrom cuts a longer one to 2048 bytes.
constexpr zinq_u32 kDatagramRoom = 2048;
constexpr zinq_f64 kTickInterval = 0.05;
constexpr zinq_f64 kReopenInterval = 0.25;
// With the 0.0001 s sleep before each retry in pgmSend, 100 retries add up to at least 10 ms
// before a packet is given up.
constexpr int kSendRetries = 100;
constexpr zinq_u32 kEngineAccumulator = 1;
constexpr zinq_u32 kRolloverDebugBit = 15;
constexpr zinq_u32 kReliabilityDebugBit = 10;

// A send-socket pair: ODATA leaves on `data`, everything else on `control` (Router Alert).
struct Pair {
    // Both stay -1 until _qzd_SetupPrivileged fills them.
    int data = -1, control = -1;
};

// State shared by the sending threads, the receive thread, the tick timer and the membership
// calls. Where both locks are needed, gQzd.mutex is taken before this mutex, as tickFired does;
// taking them the other way round could deadlock.
struct Sockets {
    _zinqMutex mutex = nullptr; // the pairs, their order and the group maps
    Pair pairs[kPairs];
    qzdPgmPairsRec order = {}; // which pair is bound to which interface, and their use
    // Atomic because the receive loop loads it without the mutex. The loop replaces it only under
    // the mutex, so a join or leave made under that mutex works on the current socket.
    std::atomic<int> receive{-1};
    // interface -> group -> references, joined on the receive socket.
    std::map<zinq_ipaddr32, std::map<zinq_ipaddr32, zinq_u32>> groups;
    _zinqThread thread = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<bool> receiving{false}; // the receive thread has been started
    zinqEvent tick = 0;
    // Set once every raw socket has been opened. While it is false, no capability is kept and no
    // receive thread or timer is started.
    bool opened = false;
};
Sockets gSockets;

// The reliable unicast engines by service port (network order); gQzd.mutex.
std::map<zinq_ipport16, _zinqTcp> gUnicast;

using zinq::AddressText;

// The debug flags are an array of 32-bit words. Bit 15 is word 0 with mask 0x8000, and bit 40
// would be word 1 with mask 0x100.
bool debugBit(zinq_u32 bit)
{
    return (gQzd.debug[bit / 32] & (1u << (bit % 32))) != 0;
}

bool isClassD(zinq_ipaddr32 group)
{
    return (ntohl(group) & 0xF0000000u) == 0xE0000000u;
}

// ---- raw sockets ----

int setupPgmSocket(int fd, bool receive)
{
    // A negative fd asks for a new socket; otherwise the given one is only configured. Only a
    // failing socket() call returns -1. A refused option is logged and the socket is still
    // returned, so callers go on with whatever settings took effect.
    if (fd < 0 && (fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, PGM_PROTOCOL)) < 0) {
        _zinq_derror("%s: socket(): %d (%s).", "failure setting up PGM socket", errno,
                     strerror(errno));
        return -1;
    }
    int on = 1, off = 0;
    if (receive && setsockopt(fd, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0)
        _zinq_derror("failed: setsockopt(IP_HDRINCL): %d (%s)", errno, strerror(errno));
    if (!_zinqSocket_SetMaximumBufferSize(fd, receive ? ZINQ_TRUE : ZINQ_FALSE))
        _zinq_derror("failed: set maximum buffer size (%s): %d (%s)",
                     receive ? "SO_RECVBUF" : "SO_SENDBUF", errno, strerror(errno));
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off) != 0)
        _zinq_derror("failed: setsockopt(IP_MULTICAST_LOOP): %d (%s).", errno, strerror(errno));
    // The receive socket leaves here still in blocking mode, which receiveLoop relies on to wait
    // in recvfrom. Only send sockets get the TTL and non-blocking mode, so that a full send buffer
    // shows up as EAGAIN in pgmSend.
    if (receive) return fd;
    int ttl = gQzd.udpTtl;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
        _zinq_derror("failed: setsockopt(IP_MULTICAST_TTL): %d (%s)", errno, strerror(errno));
    _zinqSocket_SetBlockingMode(fd, ZINQ_FALSE);
    return fd;
}

// Keeps CAP_NET_RAW (and nothing else) across the change to the unprivileged user, so the raw
// receive socket can be opened again should it fail. Called before the drop and right after
// it, while the main thread is the only one: every later thread inherits what is left.
void keepRawCapability(bool afterDrop)
{
    if (!afterDrop) {
        // Without this flag the kernel clears the permitted capabilities when setuid moves from
        // root to another user, and nothing would be left to keep afterwards.
        prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
        return;
    }
    prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    // With no raw sockets there is nothing to reopen, and a process that is still root needs no
    // capability set of its own.
    if (!gSockets.opened || geteuid() == 0) return;
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the call takes two 32-bit words per set. CAP_NET_RAW is number 13, so it is bit
    // 0x2000 of the first word. The zeros everywhere else drop all other capabilities. The
    // effective bit must be raised again here because setuid clears the effective set even when
    // the permitted one is kept.
    __user_cap_data_struct data[2] = {};
    data[0].permitted = data[0].effective = 1u << CAP_NET_RAW;
    if (syscall(SYS_capset, &header, data) != 0 && debugBit(kReliabilityDebugBit))
        _zinq_derror("pgm: unable to keep CAP_NET_RAW: %d (%s).", errno, strerror(errno));
}

// Joins every counted group on a new receive socket. Sockets mutex held.
void rejoinGroups(int fd)
{
    // A membership belongs to the socket it was made on, so a new socket starts with none. One
    // refused join is logged and the others are still tried.
    for (auto &[interface, groups] : gSockets.groups)
        for (auto &[group, references] : groups) {
            // Addresses that are not multicast are counted by addMembership but never joined, so
            // they are passed over here as well.
            if (!isClassD(group)) continue;
            struct ip_mreq join = {};
            join.imr_multiaddr.s_addr = group;
            join.imr_interface.s_addr = interface;
            if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
                _zinq_derror("failed: setsockopt(IP_ADD_MEMBERSHIP): %d (%s)", errno,
                             strerror(errno));
        }
}

// Sends one packet from `interface`; the pair bound to it, or the least recently used one
// re-bound to it.
void pgmSend(zinq_ipaddr32 interface, zinq_bool control, const zinq_u8 *packet, size_t length,
             zinq_ipaddr32 destination)
{
    int fd = -1;
    {
        zinq::MutexLock lock(gSockets.mutex);
        bool rebind = false;
        const int chosen = _qzdPgmPairs_Pick(&gSockets.order, interface, &rebind);
        const Pair &pair = gSockets.pairs[chosen];
        if (rebind) {
            struct in_addr address = {interface};
            // Both sockets of the pair must follow the interface, because the pair is bound as a
            // unit and the next packet may need either one.
            for (int s : {pair.data, pair.control})
                if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) != 0) {
                    _zinq_derror("failed: setsockopt(IP_MULTICAST_IF): %d (%s)", errno,
                                 strerror(errno));
                    // Takes back the binding, so the next packet for this interface sets
                    // IP_MULTICAST_IF again. If it stood, later packets would find the pair
                    // already bound and skip the option. The current packet is dropped.
                    _qzdPgmPairs_Unbind(&gSockets.order, chosen);
                    return;
                }
        }
        // The lock ends with this block, so the send below, which may sleep between retries, does
        // not hold up group joins or other senders.
        fd = control ? pair.control : pair.data;
    }
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = destination;
    ssize_t sent = sendto(fd, packet, length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    // Every error is retried except the two that report no route to the host or network, where a
    // short wait is unlikely to help.
    for (int attempt = 0;
         sent < 0 && errno != EHOSTUNREACH && errno != ENETUNREACH && attempt < kSendRetries;
         attempt++) {
        _zinq_Sleep(0.0001);
        sent = sendto(fd, packet, length, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    if (sent >= 0) return;
    // Saved at once, because the calls made while building and writing the log line may change
    // errno.
    const int error = errno;
    if (error == EAGAIN || error == EINPROGRESS)
        _zinq_derror("System call sendto() failed: Kernel resources exceeded while attempting to "
                     "send PGM packet to %s.",
                     AddressText(destination).text);
    else
        _zinq_derror("System call sendto() failed: %d (%s) while attempting to send PGM packet "
                     "to %s.",
                     error, strerror(error), AddressText(destination).text);
}

// The receive loop over the raw socket: every protocol-113 datagram of the host.
void *receiveLoop(void *)
{
    _zinqBuffer buffer = nullptr;
    bool reopenLogged = false;
    while (!gSockets.stop.load()) {
        // A buffer is made only when the loop holds none; after a rejected datagram the old one is
        // filled again.
        if (buffer == nullptr && (buffer = _zinqBuffer_Create(kDatagramRoom)) == nullptr) {
            _zinq_derror("out of memory allocating for incoming message.");
            _zinq_Sleep(0.1);
            continue;
        }
        const int fd = gSockets.receive.load();
        struct sockaddr_in from = {};
        socklen_t fromLength = sizeof from;
        ssize_t n = fd < 0 ? -1
                           : recvfrom(fd, buffer->data, kDatagramRoom, 0,
                                      reinterpret_cast<sockaddr *>(&from), &fromLength);
        // Checked before `n`, because the shutdown() in _qzd_DestroyReliabilityPools wakes
        // recvfrom with a result that is not a datagram and must be neither parsed nor logged.
        if (gSockets.stop.load()) break;
        if (n < 0) {
            // errno means something only if recvfrom really ran. With a negative fd no call was
            // made, so both tests look at fd first and control falls through to the reopening.
            if (fd >= 0 && errno == EINTR) continue;
            // Any other error leaves the socket in use. The pause keeps an error that repeats from
            // turning this into a busy loop.
            if (fd >= 0 && errno != EBADF && errno != ENOTSOCK) {
                _zinq_derror("recvfrom() %d (%s)", errno, strerror(errno));
                _zinq_Sleep(0.1);
                continue;
            }
            // The socket is gone: open another, logged once until one opens.
            const int fresh = setupPgmSocket(-1, true);
            if (fresh < 0) {
                if (!reopenLogged)
                    _zinq_derror("pgm: the raw receive socket is gone and cannot be opened "
                                 "again; trying every %.2f s.",
                                 kReopenInterval);
                reopenLogged = true;
                _zinq_Sleep(kReopenInterval);
                continue;
            }
            reopenLogged = false;
            // Rejoining and swapping happen under one lock. A concurrent addMembership therefore
            // either counts its group first and has it joined by rejoinGroups, or runs afterwards
            // and joins on the new socket. The old socket is closed only after the new one is
            // published.
            zinq::MutexLock lock(gSockets.mutex);
            rejoinGroups(fresh);
            const int old = gSockets.receive.exchange(fresh);
            if (old >= 0) close(old);
            continue;
        }
        // Both tests discard the datagram before any parsing. The loop keeps `buffer`, and the
        // next recvfrom overwrites it.
        if (_qzdRandLost()) continue;
        if (_qzdReceive_InBlackout(static_cast<zinq_f64>(gQzd.reliability))) continue;
        zinq_ipaddr32 destination = 0;
        if (!_qzd_DecodePacket(buffer->data, 0, from.sin_addr.s_addr, &destination,
                               static_cast<zinq_u32>(n), gQzd.hostAddress))
            continue;
        qzdIncomingPacketRec packet = {buffer, 0, 0, from.sin_addr.s_addr, destination,
                                       destination, static_cast<zinq_u32>(n)};
        _qzd_ProcessIncomingPacket(&packet);
        // The packet handler was given the buffer itself, not a copy. The loop lets go of its own
        // hold here and takes a new buffer for the next datagram, so it never overwrites bytes it
        // has passed on.
        _zinqBuffer_Release(buffer);
        buffer = nullptr;
    }
    if (buffer != nullptr) _zinqBuffer_Release(buffer);
    return nullptr;
}

// ---- the sessions' table of calls ----

zinq_f64 now()
{
    return _zinqEvm_Now();
}

zinq_u32 randomNumber()
{
    return static_cast<zinq_u32>(_zinq_Rand());
}

// The service is touched only between a successful CallbackEnter and its CallbackExit. If the
// entry is refused, the report is dropped.
void reportError(qzdNetworkRec *network, zinq_u32 index, zinq_ipaddr32 host, zinq_ipport16 port,
                 zinq_u32 count)
{
    qzdServiceRec *service = network->service;
    if (service == nullptr || !_qzdService_CallbackEnter(&service, network->port, 0)) return;
    _qzdNetwork_ReportReliabilityError(network, index, host, port, count);
    _qzdService_CallbackExit(service);
}

void recordSent(qzdNetworkRec *network, zinq_u32 count)
{
    if (network->service != nullptr)
        _qzdService_RecordStatistic(&network->service->stats, network->destination,
                                    QZD_STAT_PACKETS_SENT, count);
}

zinq_status getAccumulator(zinq_u32 length, _zinqBuffer *buffer, zinq_u32 *offset)
{
    return _qzd_GetAccumulator(length, kEngineAccumulator, buffer, offset);
}

// Looks up by port and group, or by port alone with group 0 when `keyed` is false. A network that
// is no longer active counts as not found. The result is retained while gQzd.mutex is still held,
// and the caller has to give it back through networkRelease.
qzdNetworkRec *findReceiveNetwork(zinq_ipport16 port, zinq_ipaddr32 group, zinq_bool keyed)
{
    zinq::MutexLock lock(gQzd.mutex);
    _zinqU64Hash table = gQzdNetworks.networks[QZD_NETWORK_RECEIVE];
    void *found = nullptr;
    if (table == nullptr ||
        _zinqU64Hash_Get(table, _qzdNetwork_Key(port, keyed ? group : 0), &found) != ZINQ_OK)
        return nullptr;
    auto *network = static_cast<qzdNetworkRec *>(found);
    if (!network->active.load()) return nullptr;
    _qzdNetwork_Retain(network);
    return network;
}

// The service's own value wins; a network without a service falls back to the daemon-wide setting.
zinq_f64 reliability(qzdNetworkRec *network)
{
    return network->service != nullptr ? network->service->reliability.load()
                                        : static_cast<zinq_f64>(gQzd.reliability);
}

// Filled by position, so the entries must stay in the order of the fields in qzdPgmEnvRec.
const qzdPgmEnvRec kCoreEnv = {
    now,                       // now
    randomNumber,              // random
    pgmSend,                   // send
    _qzdNetwork_QueueBuffer,   // queueBuffer
    reportError,               // reportError
    recordSent,                // recordSent
    getAccumulator,            // getAccumulator
    findReceiveNetwork,        // findReceiveNetwork
    reliability,               // reliability
    _qzdNetwork_Retain,        // networkRetain
    _qzdNetwork_Release,       // networkRelease
};

zinq_status startReceiving();

void tickFired(zinqEvent, zinqMsg, void *)
{
    // Read without a lock, so once the thread runs a tick no longer takes the daemon mutex. After
    // a failed start the flag is still false, and the next tick tries again.
    if (!gSockets.receiving.load()) {
        // The start holds the daemon mutex until the core's tables, which the receive loop
        // reads, exist.
        zinq::MutexLock lock(gQzd.mutex);
        startReceiving();
    }
    _qzdPgm_Tick();
}

// ---- the core's hooks ----

// The receive thread, started by the first tick or the first network, whichever comes first:
// both run once the core's receive tables, which the loop reads, exist.
zinq_status startReceiving()
{
    zinq::MutexLock lock(gSockets.mutex);
    // Makes repeated calls harmless: a running thread is left alone. A daemon without raw sockets
    // gets ZINQ_OK and no thread.
    if (gSockets.thread != nullptr || !gSockets.opened) return ZINQ_OK;
    if (zinq_status s = _zinqThread_Create(&gSockets.thread, receiveLoop, nullptr); s != ZINQ_OK) {
        gSockets.thread = nullptr;
        _zinq_derror("error creating new receive thread: %s.", zinqStatus_GetText(s));
        return s;
    }
    gSockets.receiving.store(true);
    return ZINQ_OK;
}

zinq_status addMulticastDestination(qzdNetworkRec *network)
{
    if (zinq_status s = startReceiving(); s != ZINQ_OK) return s;
    return _qzdPgm_EnsureSource(network);
}

zinq_status addMembership(qzdNetworkRec *network, zinq_ipaddr32 group)
{
    // Called before the lock below because startReceiving takes the same mutex itself.
    if (zinq_status s = startReceiving(); s != ZINQ_OK) return s;
    zinq::MutexLock lock(gSockets.mutex);
    try {
        zinq_u32 &references = gSockets.groups[network->interface][group];
        if (references++ > 0 || !isClassD(group)) return ZINQ_OK;
    } catch (const std::bad_alloc &) {
        _zinq_derror("out of memory performing add membership. (1)");
        return ZINQ_OS_ERROR;
    }
    struct ip_mreq join = {};
    join.imr_multiaddr.s_addr = group;
    join.imr_interface.s_addr = network->interface;
    if (setsockopt(gSockets.receive.load(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) !=
        0) {
        _zinq_derror("failed: setsockopt(IP_ADD_MEMBERSHIP): %d (%s)", errno, strerror(errno));
        // Forgets the count of 1 made above. Otherwise the next caller would see a reference, skip
        // the join and wrongly rely on a membership that does not exist.
        gSockets.groups[network->interface].erase(group);
        return ZINQ_OS_ERROR;
    }
    return ZINQ_OK;
}

zinq_status dropMembership(qzdNetworkRec *network, zinq_ipaddr32 group)
{
    zinq::MutexLock lock(gSockets.mutex);
    auto map = gSockets.groups.find(network->interface);
    // Dropping a group that was never counted, or whose join failed, is no error.
    if (map == gSockets.groups.end()) return ZINQ_OK;
    auto entry = map->second.find(group);
    if (entry == map->second.end()) return ZINQ_OK;
    if (--entry->second > 0) return ZINQ_OK;
    // Erased before the leave is attempted, so even if the kernel refuses it, rejoinGroups will
    // not join the group again on a later socket.
    map->second.erase(entry);
    if (!isClassD(group)) return ZINQ_OK;
    struct ip_mreq leave = {};
    leave.imr_multiaddr.s_addr = group;
    leave.imr_interface.s_addr = network->interface;
    if (setsockopt(gSockets.receive.load(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &leave,
                   sizeof leave) != 0) {
        _zinq_derror("failed: setsockopt(IP_DROP_MEMBERSHIP): %d (%s)", errno, strerror(errno));
        return ZINQ_OS_ERROR;
    }
    return ZINQ_OK;
}

// ---- point-to-point traffic over the reliable unicast engines ----

void onUnicastData(zinq_ipaddr32 peer, _zinqDpa messages, void *closure)
{
    // The closure is the service port itself, packed into the pointer by _qzd_AddUnicastListen, in
    // network order. There is no object behind it to free.
    const auto port = static_cast<zinq_ipport16>(reinterpret_cast<uintptr_t>(closure));
    qzdServiceRec *service = nullptr;
    if (!_qzdService_CallbackEnter(&service, port, 0)) {
        // The messages have to be released on each path that does not distribute them: here, and
        // below when the service has no point-to-point network.
        _qzd_ReleaseMessagesEx(messages, ZINQ_TRUE);
        return;
    }
    // The engine's messages are stamped with port, sender and own interface before they are
    // distributed, so that they carry the same addressing as other traffic.
    for (zinq_u32 i = 0; i < messages->nU; i++) {
        auto *m = static_cast<_zinqMsgRec *>(messages->a[i]);
        m->port = port;
        m->source = peer;
        m->destination = service->interface;
        m->localOnly = 0;
    }
    if (qzdNetworkRec *network = service->pointToPointNetwork)
        _qzdNetwork_Distribute(network, ZINQ_FALSE, messages, nullptr, ZINQ_FALSE, ZINQ_TRUE,
                               ZINQ_FALSE, ZINQ_FALSE, ZINQ_TRUE);
    else
        _qzd_ReleaseMessagesEx(messages, ZINQ_TRUE);
    _qzdService_CallbackExit(service);
}

void onUnicastError(zinq_u8 direction, zinq_ipaddr32 address, zinq_ipport16, zinq_u32 bytesLost,
                    void *closure)
{
    const auto port = static_cast<zinq_ipport16>(reinterpret_cast<uintptr_t>(closure));
    qzdServiceRec *service = nullptr;
    if (!_qzdService_CallbackEnter(&service, port, 0)) return;
    qzdNetworkRec *network = service->pointToPointNetwork;
    // The engine reports addresses in host order, while the daemon keeps them in network order,
    // hence htonl. A loss is reported as inbound only for ZINQTCP_LOST_INBOUND; any other
    // direction counts as outbound.
    if (network != nullptr)
        _qzdNetwork_ReportReliabilityError(
            network, direction == ZINQTCP_LOST_INBOUND ? PGM_ERR_PTP_IN_LOST : PGM_ERR_PTP_OUT_LOST,
            htonl(address), 0, bytesLost);
    _qzdService_CallbackExit(service);
}

// Returns null when no engine is open for the port. The caller must hold gQzd.mutex. The key is in
// network order: on a little-endian host port 7550 (0x1D7E) is stored as 0x7E1D, which is 32285.
_zinqTcp unicastEngine(zinq_ipport16 port)
{
    auto it = gUnicast.find(port);
    return it != gUnicast.end() ? it->second : nullptr;
}

} // namespace

// The last entry is the second half of keepRawCapability. The first half runs in
// _qzd_SetupPrivileged, and the change of user has to come between the two.
const qzdEngineInfoRec gQzdEngine = {
    "PGM",                   // name
    ZINQ_FALSE,              // reusePort
    ZINQ_FALSE,              // coreSockets: PGM runs on its own raw sockets
    "pgm",                   // serviceProtocol
    7550,                    // defaultServicePort
    addMulticastDestination, // addMulticastDestination
    addMembership,           // addMembership
    dropMembership,          // dropMembership
    [] { keepRawCapability(true); }, // afterPrivilegeDrop
};

// Opens the raw sockets while the daemon still has its privileges.
extern "C" zinq_status _qzd_SetupPrivileged(void) noexcept
{
    // _qzd_RaiseProcessPriority calls this before setgid and setuid, since opening raw sockets
    // needs root or CAP_NET_RAW. Without multicast nothing is opened and `opened` stays false.
    if (gQzd.noMulticast) return ZINQ_OK;
    // Slot 0 is the receive socket, followed by two slots per pair: pair 0 takes slots 1 and 2,
    // pair 1 takes 3 and 4. Nothing is stored in gSockets until all of them are open.
    int fds[1 + 2 * kPairs];
    for (int i = 0; i < 1 + 2 * kPairs; i++) {
        fds[i] = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, PGM_PROTOCOL);
        if (fds[i] < 0) {
            const int error = errno;
            _zinq_derror("failure setting up raw sockets: socket(): %d (%s). daemon must be "
                         "started with administrative privileges.",
                         error, strerror(error));
            // All or nothing: the sockets opened so far are closed, so a failed start leaves none
            // behind. errno was saved before, as logging and closing may change it.
            for (int j = 0; j < i; j++) close(fds[j]);
            return ZINQ_OS_ERROR;
        }
    }
    gSockets.receive.store(fds[0]);
    for (int i = 0; i < kPairs; i++) {
        gSockets.pairs[i].data = fds[1 + 2 * i];
        gSockets.pairs[i].control = fds[2 + 2 * i];
    }
    gSockets.opened = true;
    keepRawCapability(false);
    return ZINQ_OK;
}

extern "C" zinq_status _qzd_CreateReliabilityPools(void) noexcept
{
    // The mutex is kept once made, so a second call after _qzd_DestroyReliabilityPools reuses it.
    if (gSockets.mutex == nullptr && _zinqMutex_Create(&gSockets.mutex) != ZINQ_OK) {
        gSockets.mutex = nullptr;
        return ZINQ_NO_MEMORY;
    }
    qzdPgmSettingsRec settings = {};
    settings.maxNakBackoff = gQzd.maxNakBackoff;
    settings.rolloverDebug = debugBit(kRolloverDebugBit) ? ZINQ_TRUE : ZINQ_FALSE;
    settings.daemonManager = gQzd.qzdmOn ? ZINQ_TRUE : ZINQ_FALSE;
    settings.hostAddress = gQzd.hostAddress;
    settings.timeScale = gQzd.testTimeScale;
    if (zinq_status s = _qzdPgm_Init(&settings, &kCoreEnv); s != ZINQ_OK) return s;
    // The sessions are initialised either way, but without raw sockets or multicast there is no
    // socket to configure and no timer to run.
    if (!gSockets.opened || !gQzd.multicast) return ZINQ_OK;
    setupPgmSocket(gSockets.receive.load(), true);
    for (Pair &p : gSockets.pairs) {
        setupPgmSocket(p.data, false);
        setupPgmSocket(p.control, false);
        // Only the control sockets carry the Router Alert option, which asks routers on the path
        // to look at the packet. This is what sets the two sockets of a pair apart.
        if (setsockopt(p.control, IPPROTO_IP, IP_OPTIONS, kQzdPgmRouterAlert,
                       sizeof kQzdPgmRouterAlert) != 0)
            _zinq_derror("failed: setsockopt(IP_OPTIONS): %d (%s)", errno, strerror(errno));
    }
    // Cleared before the timer exists, because the first tick may start the receive loop, which
    // would leave at once if it still saw an earlier stop.
    gSockets.stop.store(false);
    return zinqEvent_CreateTimer(&gSockets.tick, ZINQ_ID_EVM_TIMER_QUEUE, tickFired, kTickInterval,
                                 nullptr);
}

extern "C" void _qzd_DestroyReliabilityPools(void) noexcept
{
    // The timer goes first, since a tick can start the receive thread.
    if (gSockets.tick != 0) zinqEvent_DestroyEx(gSockets.tick, nullptr);
    gSockets.tick = 0;
    _zinqThread thread = nullptr;
    if (gSockets.mutex != nullptr) {
        zinq::MutexLock lock(gSockets.mutex);
        // The handle is taken under the mutex, but the join happens after it is released. The loop
        // takes this mutex when it reopens its socket, so joining while holding it could wait
        // forever.
        thread = gSockets.thread;
        gSockets.thread = nullptr;
        gSockets.stop.store(true);
    }
    if (thread != nullptr) {
        // Wakes a recvfrom that is blocked with no traffic; setting `stop` alone would not be
        // noticed until the next datagram.
        if (int fd = gSockets.receive.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
        _zinqThread_Join(thread);
        _zinqThread_Destroy(thread);
    }
    for (auto &[port, engine] : gUnicast) _zinqTcp_Close(engine, ZINQ_FALSE);
    gUnicast.clear();
    // Comes last, after the receive thread has ended and the unicast engines are closed, because
    // the receive thread calls into the sessions.
    _qzdPgm_Fini();
}

extern "C" zinq_u64 _qzd_NetPoolMemory(zinq_u32 *allocated, zinq_u32 *available, zinq_u32 *third,
                                       zinq_u32 *fourth) noexcept
{
    *allocated = *available = *third = *fourth = 0;
    return 0;
}

extern "C" void _qzd_MulticastSendMemory(zinq_u64 *bytes) noexcept
{
    *bytes = _qzdPgm_WindowBytes(ZINQ_TRUE);
}

extern "C" void _qzd_MulticastReceiveMemory(zinq_u64 *bytes) noexcept
{
    *bytes = _qzdPgm_WindowBytes(ZINQ_FALSE);
}

extern "C" void _qzd_UnicastSendMemory(zinq_u64 *bytes) noexcept
{
    *bytes = 0;
}

extern "C" zinq_status _qzdNetwork_MulticastSend(qzdNetworkRec *network,
                                                 struct __zinqDpa *messages) noexcept
{
    return _qzdPgm_MulticastSend(network, messages);
}

extern "C" zinq_status _qzdNetwork_UnicastSend(qzdNetworkRec *network,
                                               struct __zinqDpa *messages) noexcept
{
    // Gathers consecutive messages with the same address and port into one run and sends each run
    // with a single call. Destinations A, A, B, A give three runs, so the order of the messages is
    // kept.
    if (messages == nullptr || messages->nU == 0) return ZINQ_OK;
    _zinqDpa run = _zinqDpa_Create(messages->nU);
    if (run == nullptr) {
        _zinq_derror("out of memory sending ptp message.");
        return ZINQ_OK;
    }
    // Held to the end because flush looks up gUnicast.
    zinq::MutexLock lock(gQzd.mutex);
    zinq_ipaddr32 address = 0;
    zinq_ipport16 port = 0;
    auto flush = [&] {
        if (run->nU == 0) return;
        if (_zinqTcp engine = unicastEngine(port))
            _zinqTcp_Send(engine, ntohl(address), ntohs(port), run, ZINQ_FALSE);
        // Empties the array for reuse; the messages it pointed to are not touched.
        run->nU = 0;
    };
    for (zinq_u32 i = 0; i < messages->nU; i++) {
        auto *m = static_cast<_zinqMsgRec *>(messages->a[i]);
        // Messages addressed to the daemon's own interface are not sent out through the engine.
        if (m == nullptr || m->destination == network->interface) continue;
        // A port set in the message takes precedence over the network's own port.
        const zinq_ipport16 to = m->dstPort != 0 ? m->dstPort : network->port;
        if (m->destination != address || to != port) {
            flush();
            address = m->destination;
            port = to;
        }
        if (!_zinqDpa_Add(run, m)) _zinq_derror("out of memory sending ptp message.");
    }
    // The loop flushes only when the destination changes, so the last run is still waiting here.
    flush();
    _zinqDpa_Destroy(run);
    return ZINQ_OK;
}

extern "C" zinq_status _qzd_AddMulticastListen(qzdNetworkRec *, zinq_ipaddr32) noexcept
{
    return ZINQ_OK; // groups are joined through the memberships
}

extern "C" zinq_status _qzd_AddUnicastListen(qzdNetworkRec *, zinq_ipport16 port,
                                             zinq_ipaddr32 interface) noexcept
{
    zinq::MutexLock lock(gQzd.mutex);
    if (gQzd.shuttingDown.load()) return ZINQ_DAEMON_NOT_FOUND;
    // Engines are keyed by port alone. If one is already open for the port, it is shared and
    // `interface` is not used.
    if (unicastEngine(port) != nullptr) return ZINQ_OK;
    _zinqTcp engine = nullptr;
    zinq_status s = _zinqTcp_Open(&engine, ntohl(interface), ntohs(port), onUnicastData,
                                  onUnicastError,
                                  reinterpret_cast<void *>(static_cast<uintptr_t>(port)));
    if (s != ZINQ_OK) return s;
    // The daemons carry replies and requests to inboxes point-to-point.
    _zinqTcp_SetInboxPrefix(engine, "_INBOX");
    try {
        gUnicast[port] = engine;
    } catch (const std::bad_alloc &) {
        // An engine missing from the map could be neither found for sending nor closed at
        // shutdown, so it is closed here.
        _zinqTcp_Close(engine, ZINQ_FALSE);
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

extern "C" void _qzd_DestroyReliability(qzdNetworkRec *network, zinq_bool send) noexcept
{
    _qzdPgm_DestroyNetworkSessions(network, send);
}

// The point-to-point engines stay open for the daemon's life.
extern "C" void _qzd_DestroyUnicastReliability(zinq_ipport16) noexcept {}

extern "C" void _qzdQrdp_UpdateSendReliability(zinq_ipport16 port, zinq_f64 seconds) noexcept
{
    if (debugBit(kReliabilityDebugBit))
        _zinq_derror("Updating reliability for service %hu to %.2f", ntohs(port), seconds);
    _qzdPgm_UpdateReliability(port, seconds);
}

// One routine sets every session of the port; the core's second call has nothing left to do.
extern "C" void _qzdQrdp_UpdateRecvReliability(zinq_ipport16, zinq_f64) noexcept {}

extern "C" int _qzd_DecodePacket(const zinq_u8 *buffer, zinq_ipport16, zinq_ipaddr32 source,
                                 zinq_ipaddr32 *destination, zinq_u32 length,
                                 zinq_ipaddr32 ownAddress) noexcept
{
    size_t offset = 0;
    int protocol = 0;
    long remaining = 0;
    // Finds the PGM header behind the IP header, whose length varies. Returning 0 tells the
    // receive loop to drop the datagram.
    if (!_qzdPgm_Locate(buffer, length, &offset, &protocol, &remaining)) {
        _zinq_derror("received malformed packet from %s: proto = %d, length = %ld.",
                     AddressText(source).text, protocol, remaining);
        return 0;
    }
    const zinq_u8 *pgm = buffer + offset;
    // A NAK travels to the source of the data, so its IP destination is not the group. The group
    // is read from the NAK body at byte 32; for other packets it is the IPv4 destination at byte
    // 16.
    const bool nak = pgm[4] == PGM_NAK;
    zinq_ipaddr32 key = 0;
    memcpy(&key, nak ? pgm + 32 : buffer + 16, 4);
    *destination = key;
    zinq_ipaddr32 gsi = 0;
    // The first four bytes of the global source identifier are compared with the daemon's own
    // address to recognise packets of its own sessions.
    memcpy(&gsi, pgm + 8, 4);
    // The daemon's own multicast comes back to it; NAKs for its own sessions must reach it.
    return gsi != ownAddress || nak ? 1 : 0;
}

extern "C" void _qzd_ProcessIncomingPacket(qzdIncomingPacketRec *p) noexcept
{
    size_t offset = 0;
    int protocol = 0;
    long remaining = 0;
    const zinq_u8 *bytes = p->buffer->data;
    // Silent, because _qzd_DecodePacket has already logged a malformed packet in the receive loop.
    if (!_qzdPgm_Locate(bytes, p->length, &offset, &protocol, &remaining)) return;
    const zinq_u8 *pgm = bytes + offset;
    const size_t length = p->length - offset;
    // Verified before parsing, so that no field of a damaged packet is acted on.
    if (!_qzdPgm_ChecksumAcceptable(pgm, length)) {
        _zinq_derror("discarding packet with bad checksum from %s, length = %ld.",
                     AddressText(p->source).text, static_cast<long>(length));
        return;
    }
    qzdPgmPacketRec packet;
    if (_qzdPgm_Parse(pgm, length, &packet) != ZINQ_OK) return;
    zinq_ipaddr32 ipDestination = 0;
    // Read again from the IP header because for a NAK p->destination holds the group, not the
    // address the packet was sent to.
    memcpy(&ipDestination, bytes + 16, 4);
    _qzdPgm_HandlePacket(p->buffer, offset, &packet, p->source, ipDestination);
}

extern "C" const char *_qzd_DescribeError(zinq_u32 index, const char **errorClass,
                                          const char **name, const char **description) noexcept
{
    return _qzdPgm_DescribeError(index, errorClass, name, description);
}

extern "C" int _qzd_IsReliabilityWindowEmpty(zinq_ipport16 port, zinq_ipaddr32 address) noexcept
{
    return _qzdPgm_IsWindowEmpty(port, address);
}

extern "C" int _qzd_HasSession(zinq_ipport16 port, zinq_ipaddr32 group, zinq_ipaddr32 sender,
                               zinq_ipport16, zinq_bool service) noexcept
{
    if (gQzd.shuttingDown.load()) return 0;
    // The group matters only when `service` is set; otherwise 0 is passed in its place.
    return _qzdPgm_HasSession(port, service ? group : 0, sender);
}

extern "C" zinq_u32 _qzd_MulticastTxSources(zinq_ipport16 port) noexcept
{
    return _qzdPgm_TxSources(port);
}
