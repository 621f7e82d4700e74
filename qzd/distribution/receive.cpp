// Send and receive sockets, the receive threads, the daemon's UDP send, the inbound queues of
// the networks and their threads, and the test drops of received packets.
#include "qzd/distribution/receive.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libqz/base/byteorder.h"
#include "libqz/base/clock.h"
#include "libqz/base/log.h"
#include "libqz/base/parse.h"
#include "libqz/base/socket.h"
#include "libqz/msg/msg.h"
#include "libqz/runtime/evmgr.h"
#include "qzd/core/cmdline.h"
#include "qzd/core/daemon.h"
#include "qzd/core/engine.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/service.h"
#include "qzd/core/stats.h"
#include "zinq/msg.h"
#include "zinq/transport.h"

namespace {

// Moves the daemon's UDP datagrams in both directions. Socket threads read a datagram, apply the
// test drops, find its port and hand it to _qzd_ProcessIncomingPacket; records that come in
// through _qzdNetwork_QueueBuffer are taken by one thread per network, split into messages and
// distributed. Sends leave through a socket per (port, interface), or through the unicast socket
// under -reuse-port. The socket tables have to be created before sockets are attached or made. A
// socket made again after a network error normally keeps its descriptor number, so threads using
// that number carry on.
constexpr zinq_u32 kDatagramSize = 1464;   // a received datagram's buffer
constexpr zinq_u32 kMaxSendSize = 1476;    // header and payload of one sent datagram
// Expected in bytes 4 to 7 of each message; splitRecord gives up on the rest of a record at the
// first mismatch.
constexpr zinq_u32 kMessageMagic = 0x9955EEAAu;
// Added to a reliability time in two places, the stale test of queued records and the end of the
// start blackout: a reliability of 60 s gives 75 s.
constexpr zinq_f64 kStaleSlackSeconds = 15.0;
// Tested before a record is added, so a batch can pass the limit by one record.
constexpr zinq_u32 kBatchBytes = 0x1efff;  // a network thread distributes beyond this
// With 0.1 ms of sleep before each retry, a send that keeps failing holds its caller for at least
// 10 ms.
constexpr int kSendRetries = 100;
constexpr zinq_u32 kSocketTableSlots = 16;

// Guarded by gQzd.mutex; the send-socket table also by its own lock, so that sends (made with
// the daemon mutex given up) find their socket without it.
struct SocketTables {
    _zinqU32Hash receive = nullptr; // port -> qzdReceiveSocketRec
    _zinqU64Hash send = nullptr;    // (port, interface) -> qzdSendSocketRec
    _zinqMutex sendLock = nullptr;
};
SocketTables gTables;

// -loss and -start-blackout state, shared by the receive threads.
struct LossState {
    // Guards the other fields: rand_r changes the seed on each draw, and several receive threads
    // draw from it.
    _zinqMutex mutex = nullptr;
    bool started = false;        // the threshold has been computed
    zinq_u32 threshold = 0;      // drops below this of 10 000 000
    zinq_f64 episodeStart = 0;   // a -lost-seconds episode runs since then (0: none)
    unsigned seed = 1;
};
LossState gLoss;
// Goes from false to true once and stays there, so the check after the blackout costs a load and
// no lock.
std::atomic<bool> gBlackoutOver{false};

// The timers' clock, which tests can move.
zinq_f64 timerSeconds()
{
    return _zinqEvm_Now();
}

zinq_u64 sendKey(zinq_ipport16 port, zinq_ipaddr32 interface)
{
    // The port takes the bits above 31 and the interface the low 32: port value 0x1234 and
    // interface 0x0100007f give 0x12340100007f. The cast comes before the shift because a shift by
    // 32 does not fit the promoted int.
    return (static_cast<zinq_u64>(port) << 32) | interface;
}

// A UDP socket bound to `port` (0: any) on every address. Receive sockets block and get the
// packet information of each datagram; send sockets do not block.
int openUdpSocket(zinq_ipport16 port, bool receive, zinq_ipport16 *boundPort)
{
    // Close-on-exec keeps the socket, and with it the bound port, out of programs the daemon may
    // execute.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        _zinq_derror("%s: socket(): %d (%s).", "failure setting up UDP socket", errno,
                     strerror(errno));
        return -1;
    }
    // Failures of the options in this function are logged and the socket is used all the same;
    // only a failed socket() or bind() gives -1.
    if (!_zinqSocket_SetMaximumBufferSize(fd, receive ? ZINQ_TRUE : ZINQ_FALSE))
        _zinq_derror("failed: set maximum buffer size (%s): %d (%s)",
                     receive ? "SO_RECVBUF" : "SO_SENDBUF", errno, strerror(errno));
    int on = 1, off = 0;
    // Has to come before bind() to have an effect on it. A port picked by the system (port 0) is
    // not meant to be shared and goes without.
    if (gQzd.reusePort != 0 && port != 0 &&
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        _zinq_derror("failed: setsockopt(SO_REUSEADDR): %d (%s)", errno, strerror(errno));
    // Linux by default gives a socket the multicast of groups that other sockets of the host have
    // joined. Switched off, this socket gets just the groups joined on it.
    if (!gQzd.noIpMulticastAll &&
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0 &&
        _qzd_DebugBit(QZD_DEBUG_PACKETS))
        _zinq_derror("failed: setsockopt(IP_MULTICAST_ALL): %d (%s)", errno, strerror(errno));
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    // Ports are carried in network byte order throughout, so there is no htons() here and ntohs()
    // appears just in log output.
    any.sin_port = port;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) {
        _zinq_derror("%s: bind: %d (%s).", "failure setting up UDP socket", errno,
                     strerror(errno));
        close(fd);
        return -1;
    }
    // After a bind to port 0 this is the way to learn the port the system picked; getsockname()
    // overwrites the address used for the bind.
    if (boundPort != nullptr) {
        socklen_t length = sizeof any;
        getsockname(fd, reinterpret_cast<sockaddr *>(&any), &length);
        *boundPort = any.sin_port;
    }
    // Without -reuse-port the daemon is alone on its port: its own multicast need not come
    // back to it. With it, other daemons of the host share the port and loop-back stays on.
    if (gQzd.reusePort == 0 && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off) != 0)
        _zinq_derror("failed: setsockopt(IP_MULTICAST_LOOP): %d (%s).", errno, strerror(errno));
    if (receive) {
        // The destination of each datagram (which group, or this host) comes with it.
        if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
            _zinq_derror("failed: setsockopt(IP_PKTINFO): %d (%s).", errno, strerror(errno));
        // Receive sockets leave here still blocking. netReceive sleeps in its receive call and
        // relies on the shutdown in _qzdReceiveSocket_Detach to wake it.
        return fd;
    }
    int ttl = gQzd.udpTtl;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0)
        _zinq_derror("failed: setsockopt(IP_MULTICAST_TTL): %d (%s)", errno, strerror(errno));
    // A full send buffer then shows as EAGAIN, which _qzd_Sendto answers with short sleeps and
    // retries, and a read without a datagram returns at once in receiveOne.
    _zinqSocket_SetBlockingMode(fd, ZINQ_FALSE);
    return fd;
}

qzdSendSocketRec *findSendSocket(zinq_ipaddr32 interface, zinq_ipport16 port)
{
    if (gTables.sendLock == nullptr) return nullptr;
    // The lock covers the lookup alone, while callers go on using the record after it. That holds
    // because a record in the table is freed nowhere but in _qzdReceive_DestroyTables, which must
    // therefore run after the last send.
    zinq::MutexLock lock(gTables.sendLock);
    void *found = nullptr;
    if (gTables.send == nullptr ||
        _zinqU64Hash_Get(gTables.send, sendKey(port, interface), &found) != ZINQ_OK)
        return nullptr;
    return static_cast<qzdSendSocketRec *>(found);
}

// A network error after which a socket is closed and made again.
bool remakeError(int error)
{
    return error == ENETDOWN || error == EBADF;
}

// The socket `fd` stands for is closed, so that its port is free for the socket made in its
// place; an unbound socket holds its number meanwhile, so that no other file gets the number
// the threads still use. When no placeholder can be had the old socket stays until replaced.
void releaseSocket(std::atomic<int> &fd)
{
    const int old = fd.load();
    if (old < 0) return;
    const int placeholder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (placeholder < 0) return;
    // dup2() closes the old socket and puts the placeholder under its number in one step. With old
    // 12 and placeholder 30, number 12 becomes an unbound socket, the port is free, and 30 is
    // closed below.
    dup2(placeholder, old);
    close(placeholder);
}

// The socket `fd` stands for is replaced by `fresh` under the same number, so that a thread
// waiting on the number goes on with the new socket; `fresh` is closed.
void replaceSocket(std::atomic<int> &fd, int fresh)
{
    int old = fd.load();
    if (old >= 0 && dup2(fresh, old) >= 0) {
        close(fresh);
        return;
    }
    // Fallback when the number cannot be kept: the new number is published before the old one is
    // closed, so that a later load of fd does not get a closed number.
    fd.store(fresh);
    if (old >= 0) close(old);
}

// A send socket for (interface, port): multicast from the interface, broadcast allowed. Bound
// to `local` when it is not 0 and can be had (a socket made again keeps its port, by which
// receivers know its sender), else to a port the system picks.
int openSendSocket(zinq_ipaddr32 interface, zinq_ipport16 local, zinq_ipport16 *boundPort)
{
    int fd = local != 0 ? openUdpSocket(local, false, boundPort) : -1;
    // A port of 0 here lets the system choose, so the remade socket may have another port than
    // before. That is why boundPort is reported back and stored by the callers.
    if (fd < 0) fd = openUdpSocket(0, false, boundPort);
    if (fd < 0) return -1;
    struct in_addr address = {interface};
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address) != 0)
        _zinq_derror("failed: setsockopt(IP_MULTICAST_IF): %d (%s)", errno, strerror(errno));
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        _zinq_derror("failed: setsockopt(SO_BROADCAST): %d (%s).", errno, strerror(errno));
    return fd;
}

// The send socket made again after a network error: 0.25 s later and every 0.25 s until it
// opens. Timer queue.
void remakeSendSocketTimer(zinqEvent timer, zinqMsg, void *closure)
{
    auto *socket = static_cast<qzdSendSocketRec *>(closure);
    if (socket->remaking.load()) {
        zinq_ipport16 bound = 0;
        releaseSocket(socket->fd);
        int fresh = openSendSocket(socket->interface, socket->boundPort, &bound);
        // The timer is left alive and fires again. remaking stays true meanwhile, and _qzd_Sendto
        // returns -1 for this socket instead of using the placeholder.
        if (fresh < 0) return; // again in 0.25 s
        replaceSocket(socket->fd, fresh);
        socket->boundPort = bound;
        // Cleared last, when descriptor and bound port are both in place, since this lets senders
        // use the socket again.
        socket->remaking.store(false);
    }
    zinqEvent_DestroyEx(timer, nullptr);
}

void remakeSendSocketLater(qzdSendSocketRec *socket)
{
    // Several senders can hit the same error at once; the exchange lets one of them create the
    // timer and turns the others away.
    if (socket->remaking.exchange(true)) return;
    zinqEvent timer = 0;
    if (zinqEvent_CreateTimer(&timer, ZINQ_ID_EVM_TIMER_QUEUE, remakeSendSocketTimer, 0.25,
                              socket) != ZINQ_OK) {
        // Without a timer nobody would clear the flag and the socket would refuse sends for good.
        // Cleared here, the next network error can try again.
        socket->remaking.store(false);
        _zinq_derror("out of memory re-creating a send socket.");
    }
}

// ---- the socket threads of -reuse-port ----

bool socketThreadInit(qzdSocketThreadRec *t)
{
    t->thread = nullptr;
    // The record can come from calloc(), where no constructor has run, so the atomics are
    // constructed in place.
    new (&t->stop) std::atomic<bool>(false);
    new (&t->started) std::atomic<bool>(false);
    // Set to -1 first, so that socketThreadStop skips the pair if socketpair() fails. End 1 is
    // written by socketThreadStop, end 0 is polled by waitReadable.
    t->wake[0] = t->wake[1] = -1;
    return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, t->wake) == 0;
}

void socketThreadStart(qzdSocketThreadRec *t, void *(*body)(void *), void *closure,
                       const char *failure)
{
    // The callers hold the daemon mutex, so of two start requests for one record the second finds
    // the flag set. After a failed creation the flag stays false and a later request can try
    // again.
    if (t->started.load()) return;
    if (zinq_status s = _zinqThread_Create(&t->thread, body, closure); s != ZINQ_OK) {
        _zinq_derror(failure, zinqStatus_GetText(s));
        return;
    }
    t->started.store(true);
}

// Stop under the thread's own flag: one byte to the wake pair, then the join.
void socketThreadStop(qzdSocketThreadRec *t)
{
    // Set before the byte is written, so that a thread woken by the byte finds the flag already
    // true.
    t->stop.store(true);
    if (t->wake[1] >= 0) {
        const char star = '*';
        while (write(t->wake[1], &star, 1) < 0 && errno == EINTR) {
        }
    }
    // The exchange makes the join happen once. A repeated call finds started false and both ends
    // at -1 and does nothing; for a thread that was never started just the pair is closed.
    if (t->started.exchange(false)) {
        _zinqThread_Join(t->thread);
        _zinqThread_Destroy(t->thread);
    }
    // Closed after the join, because the thread polls end 0 until it ends.
    for (int &fd : t->wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// Waits until `fd` has a datagram; false when the thread is to end.
bool waitReadable(qzdSocketThreadRec *t, int fd)
{
    for (;;) {
        if (t->stop.load()) return false;
        struct pollfd p[2] = {{fd, POLLIN, 0}, {t->wake[0], POLLIN, 0}};
        // The limit of 250 ms means the stop flag is seen even if no wake byte arrives. The flag
        // is tested on both sides of the wait, so a datagram that comes together with a stop is
        // left unread.
        int n = poll(p, 2, 250);
        if (t->stop.load()) return false;
        // Error states count as readable: the receive call that follows then reports the error,
        // which is what leads to a remade socket.
        if (n > 0 && (p[0].revents & (POLLIN | POLLERR | POLLNVAL)) != 0) return true;
        // A failing poll() returns at once, so without a pause this loop would spin.
        if (n < 0 && errno != EINTR) _zinq_Sleep(0.1);
    }
}

// The unicast socket of -reuse-port and its thread.
struct Unicast {
    std::atomic<int> fd{-1};
    qzdSocketThreadRec thread = {};
    // True from the moment the socket is open until the threads are stopped. _qzd_Sendto and the
    // start and stop functions test it before they touch fd or thread.
    bool made = false;
};
Unicast gUnicast;

int openUnicastSocket()
{
    // Opened as a send socket, since point-to-point datagrams leave through it, and then given a
    // large receive buffer too, because the answers arrive on it.
    int fd = openUdpSocket(gQzd.reusePort, false, nullptr);
    if (fd >= 0 && !_zinqSocket_SetMaximumBufferSize(fd, ZINQ_TRUE))
        _zinq_derror("failed: set maximum buffer size (%s): %d (%s)", "SO_RECVBUF", errno,
                     strerror(errno));
    return fd;
}

// The unicast socket made again after a network error, at once and then every 0.25 s until
// it opens or the thread is stopped.
void remakeUnicastSocket()
{
    releaseSocket(gUnicast.fd);
    for (;;) {
        // Always the same port, unlike openSendSocket with its fallback: peers answer to this one.
        // releaseSocket has freed it beforehand.
        int fresh = openUnicastSocket();
        if (fresh >= 0) {
            replaceSocket(gUnicast.fd, fresh);
            return;
        }
        // Tested after a failed attempt, so one attempt is made even while the thread is stopping.
        // A caller can be held here for as long as the socket does not open.
        if (gUnicast.thread.stop.load()) return;
        _zinq_Sleep(0.25);
    }
}

// A service kept across the datagrams of a thread: the one of the last datagram's port.
struct HeldService {
    qzdServiceRec *service = nullptr;
    zinq_ipport16 port = 0;
    qzdServiceRec *forPort(zinq_ipport16 wanted)
    {
        // A port without a service is not remembered as such: it is looked up again for each
        // datagram, so a service created later is found.
        if (service != nullptr && port == wanted) return service;
        release();
        service = retainServiceAt(wanted);
        port = wanted;
        return service;
    }
    void release()
    {
        if (service != nullptr) _qzdService_Release(service);
        service = nullptr;
    }
    static qzdServiceRec *retainServiceAt(zinq_ipport16 port);
};

void countReceived(qzdServiceRec *service, zinq_ipaddr32 key)
{
    // The key is the multicast group the datagram came to, or 0 for one sent to this host.
    zinq::MutexLock lock(service->mutex);
    _qzdService_RecordStatistic(&service->stats, key, QZD_STAT_PACKETS_RECEIVED, 1);
}

std::string dotted(zinq_ipaddr32 address)
{
    char text[16];
    _zinqConvert_IPADDR32ToDotStrBuf(ntohl(address), text, sizeof text);
    return text;
}

// A datagram buffer for a receive thread's next datagram: false, after a pause of 0.1 s, when
// the pool has none left.
bool haveBuffer(_zinqBuffer *buffer)
{
    // A datagram that was dropped leaves its buffer with the thread, and the next one is read into
    // the same buffer. Just those handed to the engine cost a new one.
    if (*buffer != nullptr) return true;
    *buffer = _zinqBuffer_CreateWithData(gQzd.netBufferPool, kDatagramSize);
    if (*buffer != nullptr) return true;
    _zinq_derror("out of memory allocating for incoming message.");
    _zinq_Sleep(0.1);
    return false;
}

// One datagram from a thread's socket into `buffer`; its length, 0 for nothing to do (an empty
// datagram, a retry) and -1 after an error the caller remakes the socket for.
ssize_t receiveOne(int fd, _zinqBuffer buffer, struct sockaddr_in *from)
{
    socklen_t length = sizeof *from;
    ssize_t n = recvfrom(fd, buffer->data, kDatagramSize, 0, reinterpret_cast<sockaddr *>(from),
                         &length);
    if (n >= 0) return n;
    // Saved at once, because the logging below may change errno.
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return 0;
    _zinq_derror("recvfrom() %d (%s)", error, strerror(error));
    if (remakeError(error)) return -1;
    // An error that does not call for a new socket may come back immediately; the pause keeps the
    // thread from filling the log at full speed.
    _zinq_Sleep(0.1);
    return 0;
}

// The unicast socket's thread: point-to-point datagrams of every service, each for the service
// its bytes 18 and 19 name.
void *unicastSocketReceive(void *)
{
    HeldService held;
    _zinqBuffer buffer = nullptr;
    // The descriptor is loaded anew for each datagram, because replaceSocket may have had to
    // change its number.
    while (waitReadable(&gUnicast.thread, gUnicast.fd.load())) {
        if (!haveBuffer(&buffer)) continue;
        struct sockaddr_in from = {};
        ssize_t n = receiveOne(gUnicast.fd.load(), buffer, &from);
        if (n < 0) remakeUnicastSocket();
        if (n <= 0) continue;
        if (_qzdRandLost()) continue;
        zinq_ipport16 port = 0;
        if (n >= 24) {
            // Copied as bytes, so no alignment is assumed, and kept in network byte order like the
            // other ports. The length test above makes sure that bytes 18 and 19 were received.
            memcpy(&port, buffer->data + 18, sizeof port);
            if (port == 0) {
                if (_qzd_DebugBit(QZD_DEBUG_PACKETS)) _zinq_derror("rejecting unicast packet");
                continue;
            }
        }
        if (_qzd_DebugBit(QZD_DEBUG_PACKETS))
            _zinq_derror("udp [unicast skt]: received packet from %s:%hu to %s:%hu",
                         dotted(from.sin_addr.s_addr).c_str(), ntohs(from.sin_port),
                         dotted(gQzd.hostAddress).c_str(), ntohs(gQzd.reusePort));
        // Without a service just the count is skipped; the packet still goes to the engine.
        if (qzdServiceRec *service = held.forPort(port); service != nullptr)
            countReceived(service, 0);
        qzdIncomingPacketRec packet = {buffer, from.sin_port, port, from.sin_addr.s_addr, 0, 0,
                                       static_cast<zinq_u32>(n)};
        _qzd_ProcessIncomingPacket(&packet);
        // The engine may still refer to this buffer, so it is given up here and the next datagram
        // gets another one.
        _zinqBuffer_Release(buffer);
        buffer = nullptr;
    }
    _zinqBuffer_Release(buffer);
    held.release();
    return nullptr;
}

// A send socket's thread (-reuse-port): the retransmission requests of the receivers of its
// sends, which come to the socket's own port.
void *sendSocketReceive(void *closure)
{
    auto *socket = static_cast<qzdSendSocketRec *>(closure);
    qzdSocketThreadRec *thread = socket->thread;
    HeldService held;
    _zinqBuffer buffer = nullptr;
    while (waitReadable(thread, socket->fd.load())) {
        if (!haveBuffer(&buffer)) continue;
        struct sockaddr_in from = {};
        ssize_t n = receiveOne(socket->fd.load(), buffer, &from);
        if (n < 0) {
            zinq_ipport16 bound = 0;
            releaseSocket(socket->fd);
            int fresh = openSendSocket(socket->interface, socket->boundPort, &bound);
            // Leaves the placeholder under the number, so the number stays taken although the
            // thread is gone.
            if (fresh < 0) break; // the thread ends; sends re-make the socket by their timer
            replaceSocket(socket->fd, fresh);
            socket->boundPort = bound;
        }
        if (n <= 0) continue;
        zinq_ipaddr32 destination = 0;
        // Works out where the datagram was sent to and says whether it is to be processed; on
        // false it is dropped and its buffer used again.
        if (!_qzd_DecodePacket(buffer->data, socket->port, from.sin_addr.s_addr, &destination,
                               static_cast<zinq_u32>(n), socket->interface))
            continue;
        if (_qzd_DebugBit(QZD_DEBUG_PACKETS))
            _zinq_derror("udp [send skt]: received packet from %s:%hu to %s",
                         dotted(from.sin_addr.s_addr).c_str(), ntohs(from.sin_port),
                         dotted(destination).c_str());
        // From here on 0 means that the datagram was addressed to a host and not to a group, both
        // in the statistics and in the packet record.
        if (!IN_MULTICAST(ntohl(destination))) destination = 0;
        qzdServiceRec *service = held.forPort(socket->port);
        if (service == nullptr) continue;
        countReceived(service, destination);
        qzdIncomingPacketRec packet = {buffer, from.sin_port, socket->port, from.sin_addr.s_addr,
                                       0, destination, static_cast<zinq_u32>(n)};
        _qzd_ProcessIncomingPacket(&packet);
        _zinqBuffer_Release(buffer);
        buffer = nullptr;
    }
    _zinqBuffer_Release(buffer);
    // Gives back the reference the loop was holding; without it the service would stay referenced
    // after the thread has ended.
    held.release();
    return nullptr;
}

// The receive socket made again after a network error, on its port, every 0.25 s until it
// opens or the socket is being shut; then every group of its map is joined again.
void remakeReceiveSocket(qzdReceiveSocketRec *rs)
{
    int fresh = -1;
    releaseSocket(rs->fd);
    while (!rs->stop.load() && (fresh = openUdpSocket(rs->port, true, nullptr)) < 0)
        _zinq_Sleep(0.25);
    // No socket was opened because the record is being shut, and netReceive sees the same flag on
    // its next round.
    if (fresh < 0) return;
    replaceSocket(rs->fd, fresh);
    // The memberships belonged to the old socket, so the new one starts with none. The mutex keeps
    // _qzd_AddMembership and _qzd_DropMembership from changing the map during the walk.
    zinq::MutexLock lock(rs->mutex);
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(rs->groups, &it);
    zinq_u32 group = 0;
    void *uses = nullptr;
    while (_zinqU32Hash_Next(&it, &group, &uses)) {
        // The map also counts addresses that are not multicast groups; those have nothing to join.
        if (!IN_MULTICAST(ntohl(group))) continue;
        struct ip_mreq join = {};
        join.imr_multiaddr.s_addr = group;
        join.imr_interface.s_addr = rs->interface;
        if (setsockopt(rs->fd.load(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
            _zinq_derror("failed: setsockopt(IP_ADD_MEMBERSHIP): %d (%s)", errno,
                         strerror(errno));
    }
}

// Also takes a record that was only partly built, with fd at -1 or no mutex. For a complete one
// the thread must have been joined and the table entry removed, since nothing here guards against
// other users.
void freeReceiveSocket(qzdReceiveSocketRec *socket)
{
    int fd = socket->fd.exchange(-1);
    if (fd >= 0) close(fd);
    _zinqU32Hash_Destroy(socket->groups);
    if (socket->mutex != nullptr) _zinqMutex_Destroy(socket->mutex);
    // The atomics were constructed in calloc() memory, so they are destroyed by hand before
    // free().
    socket->fd.~atomic();
    socket->threadStarted.~atomic();
    socket->stop.~atomic();
    free(socket);
}

// ---- the receive thread ----

// -start-blackout: packets within [t, t + reliability + 15) seconds after start-up are dropped.
bool inBlackout(zinq_f64 reliability)
{
    if (gQzd.startBlackout <= 0 || gBlackoutOver.load()) return false;
    const zinq_f64 start = gQzd.startTime.sec + gQzd.startTime.nsec / 1e9;
    const zinq_f64 up = timerSeconds() - start;
    if (up < gQzd.startBlackout) return false;
    // With a blackout start of 30 s and a reliability of 60 s, packets pass until 30 s after
    // start-up, are dropped from then until just before 105 s, and pass again.
    if (up < gQzd.startBlackout + reliability + kStaleSlackSeconds) return true;
    // Several receive threads can get here together; the exchange lets one of them write the line.
    if (!gBlackoutOver.exchange(true)) _zinq_derror("WARNING: Blackout over.");
    return false;
}

// The service of a port, retained; NULL when there is none.
qzdServiceRec *retainService(zinq_ipport16 port)
{
    // Lookup and retain happen under one hold of the mutex, so the service cannot go away between
    // the two. The caller owes a release.
    zinq::MutexLock lock(gQzd.mutex);
    qzdServiceRec *service = _qzdService_AtPort(port);
    if (service != nullptr) _qzdService_Retain(service);
    return service;
}

qzdServiceRec *HeldService::retainServiceAt(zinq_ipport16 port)
{
    return retainService(port);
}

void *netReceive(void *closure)
{
    auto *rs = static_cast<qzdReceiveSocketRec *>(closure);
    // A receive socket has one port, so the thread keeps the service it first finds there until it
    // ends and does not look again.
    qzdServiceRec *service = nullptr;
    _zinqBuffer buffer = nullptr;
    while (!rs->stop.load()) {
        if (!haveBuffer(&buffer)) continue;
        struct sockaddr_in from = {};
        zinq_ipaddr32 to = 0;
        ssize_t n = _zinqSocket_RecvMsg(rs->fd.load(), buffer->data, kDatagramSize, &from, &to);
        // The shutdown in _qzdReceiveSocket_Detach also makes the receive call return, so the flag
        // is tested before the result is taken for a datagram or an error.
        if (rs->stop.load()) break;
        if (n < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            _zinq_derror("_zinqSocket_RecvMsg() %d (%s)", error, strerror(error));
            if (remakeError(error)) remakeReceiveSocket(rs);
            else _zinq_Sleep(0.1);
            continue;
        }
        if (n == 0) continue;
        if (_qzdRandLost()) continue;
        // Until the first datagram has led to a service, the daemon's general reliability decides
        // how long the blackout lasts.
        if (inBlackout(service != nullptr ? service->reliability.load()
                                          : static_cast<zinq_f64>(gQzd.reliability)))
            continue;
        zinq_ipaddr32 destination = 0;
        if (!_qzd_DecodePacket(buffer->data, rs->port, from.sin_addr.s_addr, &destination,
                               static_cast<zinq_u32>(n), rs->interface))
            continue;
        if (_qzd_DebugBit(QZD_DEBUG_PACKETS)) {
            char source[16], target[16];
            _zinqConvert_IPADDR32ToDotStrBuf(ntohl(from.sin_addr.s_addr), source, sizeof source);
            _zinqConvert_IPADDR32ToDotStrBuf(ntohl(destination), target, sizeof target);
            _zinq_derror("udp [recv skt]: received packet from %s:%hu to %s", source,
                         ntohs(from.sin_port), target);
        }
        if (!IN_MULTICAST(ntohl(destination))) destination = 0;
        // Without a service at the port the datagram is dropped, and the next one tries the lookup
        // again.
        if (service == nullptr && (service = retainService(rs->port)) == nullptr) continue;
        // Loop-back stays on under -reuse-port for the other daemons of the host, so this daemon
        // hears itself too. Both port and address must match, since another daemon on the same
        // interface differs in its send port.
        if (gQzd.reusePort != 0 && from.sin_port == service->ownSendPort &&
            from.sin_addr.s_addr == rs->interface)
            continue; // the daemon's own multicast, looped back
        {
            zinq::MutexLock lock(service->mutex);
            _qzdService_RecordStatistic(&service->stats, destination, QZD_STAT_PACKETS_RECEIVED,
                                        1);
        }
        // The packet carries both addresses: the one the socket reported, unchanged, and the
        // decoded one, which is 0 unless it is a group.
        qzdIncomingPacketRec packet = {buffer,      from.sin_port, rs->port,
                                       from.sin_addr.s_addr, to, destination,
                                       static_cast<zinq_u32>(n)};
        _qzd_ProcessIncomingPacket(&packet);
        // The engine took its own references to what it keeps.
        _zinqBuffer_Release(buffer);
        buffer = nullptr;
    }
    _zinqBuffer_Release(buffer);
    if (service != nullptr) _qzdService_Release(service);
    return nullptr;
}

// ---- the network thread ----

// Hands the collected messages to distribution inside the service's bracket; consumes them.
void distributeCollected(qzdNetworkRec *network, _zinqDpa messages, zinq_bool multicast)
{
    if (messages->nU == 0) return;
    qzdServiceRec *service = network->service;
    // When the service refuses entry nobody else will take the messages, so they are released
    // here.
    if (!_qzdService_CallbackEnter(&service, 0, 0)) {
        _qzd_ReleaseMessagesEx(messages, ZINQ_TRUE);
        return;
    }
    _qzdNetwork_Distribute(network, ZINQ_FALSE, messages, nullptr, multicast, ZINQ_TRUE,
                           ZINQ_FALSE, ZINQ_FALSE, ZINQ_TRUE);
    _qzdService_CallbackExit(service);
}

// A report made in place of a record's messages (service entered for it); NULL when none.
void addReport(qzdNetworkRec *network, zinq_u32 kind, zinq_ipaddr32 host, zinq_ipport16 port,
               zinq_u32 count, _zinqDpa messages)
{
    qzdServiceRec *service = network->service;
    // If the service refuses entry the report is simply not made.
    if (!_qzdService_CallbackEnter(&service, 0, 0)) return;
    _qzdService_CreateReliabilityErrorReport(service, kind, host, port, count, &messages);
    _qzdService_CallbackExit(service);
}

// Splits one record into messages on its buffer, appended to `messages`.
void splitRecord(qzdNetworkRec *network, qzdPacketRec *record, _zinqDpa messages)
{
    const zinq_u8 *data = record->buffer->data;
    zinq_u32 at = record->offset;
    const zinq_u32 end = record->offset + record->length;
    // at never passes end, so the unsigned difference does not wrap. Fewer than 8 remaining bytes
    // cannot hold a length and a magic and are ignored.
    while (end - at >= 8) {
        const zinq_u32 length = _zinq_get_u32(data + at);
        const zinq_u32 magic = _zinq_get_u32(data + at + 4);
        if (magic != kMessageMagic) {
            _zinq_derror("incoming QZ message with bad magic %x from %s.", magic,
                         _qzd_ipaddr32_ntoa(record->source));
            // Messages already split off the record stay in the list and are distributed.
            return;
        }
        // A length under 8 could leave at standing still or inside the header, and one above the
        // rest would run past the record. With offset 24 and length 100, end is 124; a first
        // message of 60 moves at to 84, and a following length of 41 is refused because 40 bytes
        // remain.
        if (length < 8 || length > end - at) {
            _zinq_derror("incoming QZ message with bad length %u from %s.", length,
                         _qzd_ipaddr32_ntoa(record->source));
            return;
        }
        // Tested once the first header has proved sound, so a stale record with a bad header gives
        // no report.
        if (record->stale) {
            // Too late to be of use: one loss report for the sender instead of its messages.
            addReport(network, QZD_ERROR_STALE, record->source, record->sourcePort, 1, messages);
            return;
        }
        zinqMsg message = nullptr;
        if (zinq_status s = _zinqMsg_CreateFromBuffer(&message, record->buffer, at);
            s != ZINQ_OK) {
            _zinq_derror("failure recreating inbound message: %s.", zinqStatus_GetText(s));
            return;
        }
        // How the message arrived is known from the record and is copied into each message made
        // from it.
        message->port = record->port;
        message->source = record->source;
        message->destination = record->destination;
        message->srcPort = record->sourcePort;
        message->localOnly = 0;
        // A restart notice is not distributed itself. The host address is read from its first
        // message, the message is released, and a report takes its place; without the address
        // there is no report either.
        if (record->restarted) {
            zinq_ipaddr32 host = 0;
            zinq_status s = zinqMsg_GetIPAddr32Ex(message, "hostaddr", &host, 0);
            _zinqMsg_Release(message);
            if (s == ZINQ_OK)
                addReport(network, QZD_ERROR_RESTARTED, host, record->sourcePort, 0, messages);
            return;
        }
        // A message that did not get into the list still belongs to this function and is released
        // here.
        if (!_zinqDpa_Add(messages, message)) {
            _zinq_derror("out of memory queuing inbound message.");
            _zinqMsg_Release(message);
            return;
        }
        at += length;
    }
}

void freeRecord(qzdPacketRec *record)
{
    _zinqBuffer_Release(record->buffer);
    free(record);
}

// Distributes a list of records in order, in runs of the same multicast flag.
void processRecords(qzdNetworkRec *network, qzdPacketRec *list, _zinqDpa messages)
{
    zinq_bool multicast = list != nullptr ? list->multicast : ZINQ_TRUE;
    zinq_u32 bytes = 0;
    while (list != nullptr) {
        qzdPacketRec *record = list;
        list = list->next;
        // A batch also ends when it has passed kBatchBytes. With records of 1,400 bytes, 90 make
        // 126,000, which is still within 126,975; the 91st brings 127,400, so the 92nd starts a
        // new batch. Flags of 1, 1, 0 give two batches, and the order of the records is kept.
        if (record->multicast != multicast || bytes > kBatchBytes) {
            distributeCollected(network, messages, multicast);
            multicast = record->multicast;
            bytes = 0;
        }
        splitRecord(network, record, messages);
        bytes += record->length;
        // The record goes as soon as it is split, which is why next was read before.
        freeRecord(record);
    }
    // The last batch has no following record to trigger it; with an empty list this call does
    // nothing.
    distributeCollected(network, messages, multicast);
}

void *processIncoming(void *closure)
{
    auto *network = static_cast<qzdNetworkRec *>(closure);
    qzdIncomingQueueRec *queue = network->incoming;
    // One list serves the thread for its whole life, each batch filling it anew.
    _zinqDpa messages = _zinqDpa_Create(4096);
    for (;;) {
        qzdPacketRec *list = nullptr;
        {
            zinq::MutexLock lock(queue->mutex);
            // A condition wait can return without a signal, so the state is tested again after
            // each return.
            while (queue->head == nullptr && !queue->stop)
                _zinqCondition_Wait(queue->condition, queue->mutex);
            // Stopping goes before work: records still queued are left to _qzdIncoming_Stop, which
            // frees them.
            if (queue->stop) break;
            list = queue->head;
            // The whole list is taken in one step, so producers wait for the mutex only briefly.
            // The tail has to be cleared with the head, because _qzdNetwork_QueueBuffer tells from
            // the tail whether the queue was empty.
            queue->head = queue->tail = nullptr;
            const zinq_f64 now = timerSeconds();
            const zinq_f64 limit = network->service->reliability.load() + kStaleSlackSeconds;
            for (qzdPacketRec *r = list; r != nullptr; r = r->next) {
                // Counted under the queue mutex, under which _qzd_QueuedFromNet reads the two
                // counters; a record being distributed no longer counts as waiting.
                queue->taken++;
                queue->takenBytes += r->length;
                // With a reliability of 60 s, a record that has waited 75 s or longer is stale,
                // and splitRecord turns it into a report.
                if (now - r->queuedAt >= limit) r->stale = ZINQ_TRUE;
            }
        }
        if (messages == nullptr) {
            // Nothing can be distributed without room for the messages.
            _zinq_derror("out of memory queuing inbound message.");
            // The thread goes on taking and freeing records, since a queue with nobody to empty it
            // would grow without end.
            while (list != nullptr) {
                qzdPacketRec *next = list->next;
                freeRecord(list);
                list = next;
            }
            continue;
        }
        processRecords(network, list, messages);
    }
    _zinqDpa_Destroy(messages);
    return nullptr;
}

} // namespace

// ---- tables ----

extern "C" zinq_status _qzdReceive_CreateTables(void) noexcept
{
    // Each part is made only when it is missing, so another call after a failure completes the
    // set.
    if (gTables.sendLock == nullptr && _zinqMutex_Create(&gTables.sendLock) != ZINQ_OK)
        gTables.sendLock = nullptr;
    if (gLoss.mutex == nullptr && _zinqMutex_Create(&gLoss.mutex) != ZINQ_OK)
        gLoss.mutex = nullptr;
    if (gTables.receive == nullptr) gTables.receive = _zinqU32Hash_Create(kSocketTableSlots);
    if (gTables.send == nullptr) gTables.send = _zinqU64Hash_Create(kSocketTableSlots);
    // The process number makes daemons started on one host in the same second draw different
    // sequences.
    gLoss.seed = static_cast<unsigned>(getpid() ^ time(nullptr));
    return gTables.sendLock != nullptr && gLoss.mutex != nullptr && gTables.receive != nullptr &&
                   gTables.send != nullptr
               ? ZINQ_OK
               : ZINQ_NO_MEMORY;
}

extern "C" void _qzdReceive_DestroyTables(void) noexcept
{
    if (gTables.send != nullptr) {
        zinq::MutexLock lock(gTables.sendLock);
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(gTables.send, &it);
        zinq_u64 key = 0;
        void *value = nullptr;
        while (_zinqU64Hash_Next(&it, &key, &value)) {
            auto *socket = static_cast<qzdSendSocketRec *>(value);
            int fd = socket->fd.exchange(-1);
            if (fd >= 0) close(fd);
            if (socket->thread != nullptr) socketThreadStop(socket->thread);
            free(socket->thread);
            socket->fd.~atomic();
            socket->remaking.~atomic();
            free(socket);
            _zinqU64Hash_RemoveCurrent(&it);
        }
        _zinqU64Hash_Destroy(gTables.send);
        // Set to null while the lock is held, so that later lookups find no table. The lock itself
        // is kept, and _qzdReceive_CreateTables uses it again.
        gTables.send = nullptr;
    }
    // Receive sockets have gone with their networks.
    gTables.receive = _zinqU32Hash_Destroy(gTables.receive);
}

// ---- send sockets and the send call ----

extern "C" zinq_status _qzdSendSocket_Create(zinq_ipaddr32 interface, zinq_ipport16 port) noexcept
{
    // Asking again for the same pair is a success and changes nothing.
    if (findSendSocket(interface, port) != nullptr) return ZINQ_OK;
    auto *socket = static_cast<qzdSendSocketRec *>(calloc(1, sizeof(qzdSendSocketRec)));
    if (socket == nullptr) {
        _zinq_derror("out of memory adding multicast destination.");
        return ZINQ_NO_MEMORY;
    }
    // From here on each way out that frees the record has to destroy the two atomics first.
    new (&socket->fd) std::atomic<int>(-1);
    new (&socket->remaking) std::atomic<bool>(false);
    socket->port = port;
    socket->interface = interface;
    // The system picks the port. It is kept in boundPort, so that a socket made again can ask for
    // the same one.
    int fd = openSendSocket(interface, 0, &socket->boundPort);
    if (fd < 0) {
        socket->fd.~atomic();
        socket->remaking.~atomic();
        free(socket);
        return ZINQ_OS_ERROR;
    }
    socket->fd.store(fd);
    if (gQzd.reusePort != 0) {
        // Receivers send their retransmission requests to the socket's own port: it has a
        // receive thread, started by the priority thread.
        socket->thread = static_cast<qzdSocketThreadRec *>(calloc(1, sizeof(qzdSocketThreadRec)));
        if (socket->thread != nullptr && !socketThreadInit(socket->thread)) {
            free(socket->thread);
            socket->thread = nullptr;
        }
        if (socket->thread == nullptr) {
            close(fd);
            socket->fd.~atomic();
            socket->remaking.~atomic();
            free(socket);
            _zinq_derror("out of memory adding multicast destination.");
            return ZINQ_NO_MEMORY;
        }
    }
    {
        zinq::MutexLock lock(gTables.sendLock);
        // Once it is in the table other threads can find the record, so descriptor and thread
        // record are complete before this.
        if (_zinqU64Hash_Set(gTables.send, sendKey(port, interface), socket) != ZINQ_OK) {
            close(fd);
            if (socket->thread != nullptr) socketThreadStop(socket->thread);
            free(socket->thread);
            socket->fd.~atomic();
            socket->remaking.~atomic();
            free(socket);
            _zinq_derror("out of memory adding multicast destination.");
            return ZINQ_NO_MEMORY;
        }
    }
    if (socket->thread != nullptr) {
        zinqMsg request = nullptr;
        zinq_status s = zinqMsg_Create(&request);
        if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(request, "REQUEST.RETREQ_THREAD");
        if (s == ZINQ_OK) s = zinqMsg_AddIPAddr32Ex(request, "ipaddr", interface, 0);
        if (s == ZINQ_OK) s = zinqMsg_AddIPPort16Ex(request, "ipport", port, 0);
        // Without a priority queue there is nobody to act on the request, so the thread is started
        // from here.
        if (s == ZINQ_OK && gQzd.priorityQueue != 0)
            s = zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, request);
        else if (s == ZINQ_OK)
            _qzdSendSocket_StartThread(interface, port);
        if (request != nullptr) zinqMsg_Destroy(request);
        // The socket can send without its thread, so a failed start is logged and the result stays
        // ZINQ_OK.
        if (s != ZINQ_OK)
            _zinq_derror("error creating new ret req thread: %s.", zinqStatus_GetText(s));
    }
    return ZINQ_OK;
}

extern "C" void _qzdSendSocket_StartThread(zinq_ipaddr32 interface, zinq_ipport16 port) noexcept
{
    // Takes the daemon mutex and, inside findSendSocket, the send lock. Other code that needs both
    // must keep to that order.
    zinq::MutexLock lock(gQzd.mutex);
    qzdSendSocketRec *socket = findSendSocket(interface, port);
    // The request may arrive after the socket has gone, and a socket made without -reuse-port has
    // no thread record.
    if (socket == nullptr || socket->thread == nullptr) return;
    socketThreadStart(socket->thread, sendSocketReceive, socket,
                      "error creating new ret req thread: %s.");
}

extern "C" zinq_status _qzdUnicast_Open(void) noexcept
{
    if (gQzd.reusePort == 0 || gUnicast.made) return ZINQ_OK;
    if (!socketThreadInit(&gUnicast.thread)) return ZINQ_OS_ERROR;
    int fd = openUnicastSocket();
    if (fd < 0) {
        // The thread has not been started, so this just closes the wake pair.
        socketThreadStop(&gUnicast.thread);
        return ZINQ_OS_ERROR;
    }
    gUnicast.fd.store(fd);
    // Has to be set before the request goes out, since _qzdUnicast_StartThread does nothing while
    // it is false.
    gUnicast.made = true;
    zinqMsg request = nullptr;
    zinq_status s = zinqMsg_Create(&request);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(request, "REQUEST.UNICAST_THREAD");
    if (s == ZINQ_OK) s = zinqMsg_AddIPAddr32Ex(request, "ipaddr", 0, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddIPPort16Ex(request, "ipport", 0, 0);
    if (s == ZINQ_OK && gQzd.priorityQueue != 0)
        s = zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, request);
    else if (s == ZINQ_OK)
        _qzdUnicast_StartThread();
    if (request != nullptr) zinqMsg_Destroy(request);
    if (s != ZINQ_OK)
        _zinq_derror("error creating new unicast receive thread: %s.", zinqStatus_GetText(s));
    return ZINQ_OK;
}

extern "C" void _qzdUnicast_StartThread(void) noexcept
{
    zinq::MutexLock lock(gQzd.mutex);
    if (!gUnicast.made) return;
    socketThreadStart(&gUnicast.thread, unicastSocketReceive, nullptr,
                      "error creating new unicast receive thread: %s.");
}

extern "C" void _qzdReceive_StopSocketThreads(void) noexcept
{
    if (gUnicast.made) {
        // The thread is joined before its descriptor is closed, so it cannot read from a number
        // that has since gone to another file.
        socketThreadStop(&gUnicast.thread);
        int fd = gUnicast.fd.exchange(-1);
        if (fd >= 0) close(fd);
        gUnicast.made = false;
    }
    if (gTables.send == nullptr) return;
    // The thread records are collected under the send lock and joined after it is given up, so
    // that senders, or a thread that needs findSendSocket before it can end, are not held up.
    std::vector<qzdSocketThreadRec *> threads;
    {
        zinq::MutexLock lock(gTables.sendLock);
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(gTables.send, &it);
        zinq_u64 key = 0;
        void *value = nullptr;
        while (_zinqU64Hash_Next(&it, &key, &value))
            if (auto *socket = static_cast<qzdSendSocketRec *>(value); socket->thread != nullptr)
                threads.push_back(socket->thread);
    }
    // Ends the threads only; sockets and thread records stay in the table until
    // _qzdReceive_DestroyTables, whose own stop call then finds nothing left to do.
    for (qzdSocketThreadRec *thread : threads) socketThreadStop(thread);
}

extern "C" zinq_ipport16 _qzdSendSocket_BoundPort(zinq_ipaddr32 interface,
                                                  zinq_ipport16 port) noexcept
{
    qzdSendSocketRec *socket = findSendSocket(interface, port);
    // 0 means that there is no such socket; the port is in network byte order.
    return socket != nullptr ? socket->boundPort : 0;
}

extern "C" ssize_t _qzd_Sendto(zinq_ipaddr32 interface, zinq_ipport16 port, int flags,
                               const void *header, size_t headerLength, const void *payload,
                               size_t payloadLength, const struct sockaddr_in *destination,
                               zinq_bool useSendSocket) noexcept
{
    // With -reuse-port point-to-point datagrams leave from the unicast socket, whose port the
    // peers answer to; everything else from the send socket of (port, interface).
    qzdSendSocketRec *socket = nullptr;
    int fd = -1;
    if (gQzd.reusePort != 0 && !useSendSocket && gUnicast.made) {
        fd = gUnicast.fd.load();
    } else {
        socket = findSendSocket(interface, port);
        // While the socket is being made again, sends fail at once, without retries or a log line.
        if (socket == nullptr || socket->remaking.load()) return -1;
        fd = socket->fd.load();
    }
    if (fd < 0) return -1;
    // Header and payload leave as one datagram of at most kMaxSendSize bytes.
    if (headerLength + payloadLength > kMaxSendSize) {
        // The header has precedence and the payload gets what is left: a header of 40 bytes leaves
        // 1,436 of a payload of 1,500.
        payloadLength = headerLength < kMaxSendSize ? kMaxSendSize - headerLength : 0;
        if (headerLength > kMaxSendSize) headerLength = kMaxSendSize;
    }
    struct iovec pieces[2] = {{const_cast<void *>(header), headerLength},
                              {const_cast<void *>(payload), payloadLength}};
    struct msghdr message = {};
    message.msg_name = const_cast<struct sockaddr_in *>(destination);
    message.msg_namelen = sizeof *destination;
    message.msg_iov = pieces;
    message.msg_iovlen = payload != nullptr && payloadLength > 0 ? 2 : 1;
    ssize_t sent = sendmsg(fd, &message, flags);
    // An unreachable host or network will not change within milliseconds, so those two errors are
    // not retried. The others, a full send buffer among them, are.
    for (int attempt = 0; sent < 0 && errno != EHOSTUNREACH && errno != ENETUNREACH &&
                          attempt < kSendRetries;
         attempt++) {
        _zinq_Sleep(0.0001);
        sent = sendmsg(fd, &message, flags);
    }
    if (sent < 0) {
        // Saved before the calls below can change it.
        const int error = errno;
        const char *to = _qzd_ipaddr32_ntoa(destination->sin_addr.s_addr);
        if (error == EAGAIN || error == EINPROGRESS)
            _zinq_derror("System call sendto() failed: Kernel resources exceeded while "
                         "attempting to send UDP packet to %s.",
                         to);
        else
            _zinq_derror("System call sendto() failed: %d (%s) while attempting to send UDP "
                         "packet to %s.",
                         error, strerror(error), to);
        if (remakeError(error)) {
            // A send socket is made again by the timer and the caller returns at once. The unicast
            // socket is made again right here, so this send can wait until it opens.
            if (socket != nullptr) remakeSendSocketLater(socket);
            else remakeUnicastSocket();
        }
    }
    return sent;
}

// ---- receive sockets and memberships ----

extern "C" zinq_status _qzdReceiveSocket_Attach(qzdNetworkRec *network) noexcept
{
    void *found = nullptr;
    if (_zinqU32Hash_Get(gTables.receive, network->port, &found) == ZINQ_OK) {
        auto *existing = static_cast<qzdReceiveSocketRec *>(found);
        // Groups are joined on the interface of the socket, and a port has one socket, so networks
        // of one port must agree on the interface.
        if (existing->interface != network->interface) {
            _zinq_derror("unable to start network listen: port %d already bound to a different "
                         "interface.",
                         ntohs(network->port));
            return ZINQ_ARG_CONFLICT;
        }
        // Networks of the same port share the socket; _qzdReceiveSocket_Detach counts down and the
        // last one takes it apart.
        existing->networkCount++;
        network->receiveSocket = existing;
        return ZINQ_OK;
    }
    auto *socket = static_cast<qzdReceiveSocketRec *>(calloc(1, sizeof(qzdReceiveSocketRec)));
    if (socket == nullptr) {
        _zinq_derror("unable to start network listen: %s.", zinqStatus_GetText(ZINQ_NO_MEMORY));
        return ZINQ_NO_MEMORY;
    }
    new (&socket->fd) std::atomic<int>(-1);
    new (&socket->threadStarted) std::atomic<bool>(false);
    new (&socket->stop) std::atomic<bool>(false);
    socket->port = network->port;
    socket->interface = network->interface;
    socket->networkCount = 1;
    if (_zinqMutex_Create(&socket->mutex) != ZINQ_OK) socket->mutex = nullptr;
    socket->groups = _zinqU32Hash_Create(kSocketTableSlots);
    // Without mutex or group map no socket is opened, and the common error path below frees what
    // there is.
    int fd = socket->mutex != nullptr && socket->groups != nullptr
                 ? openUdpSocket(network->port, true, nullptr)
                 : -1;
    zinq_status s = fd >= 0 ? ZINQ_OK : ZINQ_OS_ERROR;
    socket->fd.store(fd);
    if (s == ZINQ_OK) s = _zinqU32Hash_Set(gTables.receive, network->port, socket);
    if (s != ZINQ_OK) {
        _zinq_derror("unable to start network listen: %s.", zinqStatus_GetText(s));
        freeReceiveSocket(socket);
        return s;
    }
    network->receiveSocket = socket;
    // The priority thread starts the receive thread, which so keeps its raised priority.
    zinqMsg request = nullptr;
    s = zinqMsg_Create(&request);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(request, "REQUEST.RECEIVE_THREAD");
    if (s == ZINQ_OK) s = zinqMsg_AddIPPort16Ex(request, "port", network->port, 0);
    if (s == ZINQ_OK && gQzd.priorityQueue != 0)
        s = zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, request);
    else if (s == ZINQ_OK)
        _qzdReceive_StartThread(network->port);
    if (request != nullptr) zinqMsg_Destroy(request);
    // The network stays attached even if its receive thread could not be requested; a later start
    // request for the port can still bring the thread up.
    if (s != ZINQ_OK) _zinq_derror("unable to start network listen: %s.", zinqStatus_GetText(s));
    return ZINQ_OK;
}

extern "C" void _qzdReceive_StartThread(zinq_ipport16 port) noexcept
{
    zinq::MutexLock lock(gQzd.mutex);
    void *found = nullptr;
    // Looked up by port and not passed as a pointer: a start request travels as a message, and the
    // socket may be gone by the time it is handled.
    if (gTables.receive == nullptr || _zinqU32Hash_Get(gTables.receive, port, &found) != ZINQ_OK)
        return;
    auto *socket = static_cast<qzdReceiveSocketRec *>(found);
    // Under the daemon mutex, so repeated requests for a port create one thread.
    if (socket->threadStarted.load()) return;
    if (zinq_status s = _zinqThread_Create(&socket->thread, netReceive, socket); s != ZINQ_OK) {
        _zinq_derror("error creating new receive thread: %s.", zinqStatus_GetText(s));
        return;
    }
    socket->threadStarted.store(true);
}

extern "C" void _qzdReceiveSocket_Detach(qzdNetworkRec *network) noexcept
{
    qzdReceiveSocketRec *socket = network->receiveSocket;
    if (socket == nullptr) return;
    {
        zinq::MutexLock lock(gQzd.mutex);
        network->receiveSocket = nullptr;
        // Other networks still use the socket, so it stays open and its thread goes on.
        if (--socket->networkCount > 0) return;
        // Out of the table before the mutex is given up, so that from then on neither a start
        // request nor another network can find a socket that is being shut.
        _zinqU32Hash_Remove(gTables.receive, socket->port, nullptr);
        socket->stop.store(true);
    }
    // A blocked receive returns once the socket is shut for reading.
    if (int fd = socket->fd.load(); fd >= 0) shutdown(fd, SHUT_RDWR);
    // Joined without the daemon mutex, because the thread takes it in retainService and the two
    // would otherwise wait for each other.
    if (socket->threadStarted.load()) {
        _zinqThread_Join(socket->thread);
        _zinqThread_Destroy(socket->thread);
    }
    freeReceiveSocket(socket);
}

extern "C" zinq_status _qzd_AddMembership(qzdNetworkRec *network, zinq_ipaddr32 group) noexcept
{
    // An engine that supplies its own function takes over completely; the counts below are then
    // not kept.
    if (gQzdEngine.addMembership != nullptr) return gQzdEngine.addMembership(network, group);
    qzdReceiveSocketRec *socket = network->receiveSocket;
    if (socket == nullptr) return ZINQ_NOT_FOUND;
    zinq::MutexLock lock(socket->mutex);
    void *value = nullptr;
    zinq_u32 uses = 0;
    if (_zinqU32Hash_Get(socket->groups, group, &value) == ZINQ_OK) {
        // The map stores the use count in the pointer value itself, so there is nothing to
        // allocate or free per group.
        uses = static_cast<zinq_u32>(reinterpret_cast<uintptr_t>(value));
        _zinqU32Hash_Remove(socket->groups, group, nullptr);
    } else if (IN_MULTICAST(ntohl(group))) {
        struct ip_mreq join = {};
        join.imr_multiaddr.s_addr = group;
        join.imr_interface.s_addr = network->interface;
        if (setsockopt(socket->fd.load(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) !=
            0) {
            _zinq_derror("failed: setsockopt(IP_ADD_MEMBERSHIP): %d (%s)", errno,
                         strerror(errno));
            return ZINQ_OS_ERROR;
        }
    }
    if (_zinqU32Hash_Set(socket->groups, group, reinterpret_cast<void *>(uintptr_t{uses + 1})) !=
        ZINQ_OK) {
        _zinq_derror("out of memory performing add membership. (1)");
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

extern "C" zinq_status _qzd_DropMembership(qzdNetworkRec *network, zinq_ipaddr32 group) noexcept
{
    if (gQzdEngine.dropMembership != nullptr) return gQzdEngine.dropMembership(network, group);
    qzdReceiveSocketRec *socket = network->receiveSocket;
    if (socket == nullptr) return ZINQ_NOT_FOUND;
    zinq::MutexLock lock(socket->mutex);
    void *value = nullptr;
    // A group that was never added, or has already been dropped to zero, counts as success.
    if (_zinqU32Hash_Remove(socket->groups, group, &value) != ZINQ_OK) return ZINQ_OK;
    const zinq_u32 uses = static_cast<zinq_u32>(reinterpret_cast<uintptr_t>(value));
    // The entry was taken out above and goes back with one use less: from 3 it becomes 2 and the
    // socket stays in the group. At 1 it stays out and the group is left.
    if (uses > 1) {
        _zinqU32Hash_Set(socket->groups, group, reinterpret_cast<void *>(uintptr_t{uses - 1}));
        return ZINQ_OK;
    }
    if (!IN_MULTICAST(ntohl(group))) return ZINQ_OK;
    struct ip_mreq leave = {};
    leave.imr_multiaddr.s_addr = group;
    leave.imr_interface.s_addr = network->interface;
    if (setsockopt(socket->fd.load(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &leave, sizeof leave) != 0) {
        _zinq_derror("failed: setsockopt(IP_DROP_MEMBERSHIP): %d (%s)", errno, strerror(errno));
        return ZINQ_OS_ERROR;
    }
    return ZINQ_OK;
}

// ---- the inbound queue ----

extern "C" void _qzdNetwork_QueueBuffer(qzdNetworkRec *network, _zinqBuffer buffer,
                                        zinq_ipport16 port, zinq_ipaddr32 source,
                                        zinq_ipaddr32 destination, zinq_u32 length,
                                        zinq_u32 offset, zinq_bool multicast,
                                        zinq_bool restartNotice, zinq_ipport16 sourcePort) noexcept
{
    if (network == nullptr || network->incoming == nullptr) {
        // The caller's reference to the buffer passes to this function whatever happens: on each
        // failure it is released here, otherwise it belongs to the record.
        _zinqBuffer_Release(buffer);
        return;
    }
    auto *record = static_cast<qzdPacketRec *>(calloc(1, sizeof(qzdPacketRec)));
    if (record == nullptr) {
        _zinq_derror("out of memory queuing buffer.");
        _zinqBuffer_Release(buffer);
        return;
    }
    record->buffer = buffer;
    record->port = port;
    record->sourcePort = sourcePort;
    record->source = source;
    record->destination = destination;
    record->length = length;
    record->offset = offset;
    record->multicast = multicast;
    record->restarted = restartNotice;
    // The stale test in processIncoming measures the waiting time from here.
    record->queuedAt = timerSeconds();
    qzdIncomingQueueRec *queue = network->incoming;
    zinq::MutexLock lock(queue->mutex);
    // Tested under the mutex, so a record is not added to a queue whose thread is already told to
    // end.
    if (queue->stop) {
        freeRecord(record);
        return;
    }
    queue->queued++;
    queue->queuedBytes += length;
    if (queue->tail != nullptr) {
        queue->tail->next = record;
    } else {
        queue->head = record;
        // A signal is needed only when the queue was empty: the thread takes the whole list at
        // once and sleeps only when it finds none. Head and tail are either both null or both set.
        _zinqCondition_Signal(queue->condition);
    }
    queue->tail = record;
}

extern "C" zinq_status _qzdIncoming_Start(qzdNetworkRec *network) noexcept
{
    auto *queue = static_cast<qzdIncomingQueueRec *>(calloc(1, sizeof(qzdIncomingQueueRec)));
    if (queue == nullptr) return ZINQ_NO_MEMORY;
    if (_zinqMutex_Create(&queue->mutex) != ZINQ_OK) queue->mutex = nullptr;
    if (_zinqCondition_Create(&queue->condition) != ZINQ_OK) queue->condition = nullptr;
    // Set before the thread is created, because processIncoming reads it as soon as it runs.
    network->incoming = queue;
    zinq_status s = queue->mutex != nullptr && queue->condition != nullptr ? ZINQ_OK
                                                                          : ZINQ_NO_MEMORY;
    if (s == ZINQ_OK) s = _zinqThread_Create(&queue->thread, processIncoming, network);
    // After a failure the queue stays attached to the network, possibly without thread, mutex or
    // condition; _qzdIncoming_Stop copes with each of these and frees it.
    if (s != ZINQ_OK) queue->thread = nullptr;
    return s;
}

extern "C" void _qzdIncoming_Stop(qzdNetworkRec *network) noexcept
{
    qzdIncomingQueueRec *queue = network->incoming;
    if (queue == nullptr) return;
    if (queue->mutex != nullptr && queue->condition != nullptr) {
        {
            zinq::MutexLock lock(queue->mutex);
            // Changed under the mutex, so the thread cannot miss it between its test of the flag
            // and its wait.
            queue->stop = ZINQ_TRUE;
            _zinqCondition_Broadcast(queue->condition);
        }
        if (queue->thread != nullptr) {
            _zinqThread_Join(queue->thread);
            _zinqThread_Destroy(queue->thread);
        }
    }
    // Records the thread did not get to are freed without being distributed. This comes after the
    // join, when the thread no longer touches the list.
    while (queue->head != nullptr) {
        qzdPacketRec *next = queue->head->next;
        freeRecord(queue->head);
        queue->head = next;
    }
    if (queue->condition != nullptr) _zinqCondition_Destroy(queue->condition);
    if (queue->mutex != nullptr) _zinqMutex_Destroy(queue->mutex);
    free(queue);
    network->incoming = nullptr;
}

// ---- test drops ----

extern "C" int _qzdReceive_InBlackout(zinq_f64 reliability) noexcept
{
    return inBlackout(reliability) ? 1 : 0;
}

extern "C" int _qzdRandLost(void) noexcept
{
    if (gQzd.loss == 0 || gLoss.mutex == nullptr) return 0;
    zinq::MutexLock lock(gLoss.mutex);
    // The threshold is worked out on the first call with a loss rate set; a different rate set
    // later does not change it.
    if (!gLoss.started) {
        gLoss.started = true;
        // The rate is in percent: 2.5 gives 250,000, which is 2.5 % of 10,000,000.
        gLoss.threshold = static_cast<zinq_u32>(gQzd.loss * 100000.0);
        if (gLoss.threshold != 0) _zinq_derror("WARNING: packet-loss rate of %.3f%%", gQzd.loss);
    }
    if (gLoss.episodeStart != 0) {
        // During an episode each packet is lost, without a draw. The first one after it ends the
        // episode and gets through, also without a draw.
        if (gQzd.lostSeconds > timerSeconds() - gLoss.episodeStart) return 1;
        gLoss.episodeStart = 0;
        return 0;
    }
    if (gLoss.threshold == 0) return 0;
    const zinq_u32 r = static_cast<zinq_u32>(rand_r(&gLoss.seed)) & 0x7fffffffu;
    // Scales the 31-bit number to 0 to 9,999,999: 1,073,741,824 is half the range and gives
    // 5,000,000. With a threshold of 250,000 that packet is kept.
    const auto x = static_cast<zinq_u32>(r * (1.0 / 2147483648.0) * 10000000.0);
    if (x >= gLoss.threshold) return 0;
    // The packet that starts an episode is itself lost.
    if (gQzd.lostSeconds != 0) gLoss.episodeStart = timerSeconds();
    return 1;
}
