// The client listeners: listening sockets, accepting, and the daemon's half of the link
// handshake (12-byte version records, then 64-byte transport records until one side accepts),
// after which the connection becomes a client (qzd/client.h).
//
// Locks: the listener records and the set of handshakes under way are guarded by gQzd.mutex,
// which the socket and timer callbacks here take first; no other lock is held meanwhile.
#include "qzd/link.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libqz/base/byteorder.h"
#include "libqz/base/hash.h"
#include "libqz/link/ipq.h"
#include "libqz/transport/link.h"
#include "libqz/base/log.h"
#include "libqz/link/sockplugin.h"
#include "libqz/link/tcpsocket.h"
#include "qzd/client.h"
#include "qzd/daemon.h"
#include "qzd/features.h"
#include "zinq/events.h"

namespace {

constexpr zinq_u32 kTransportRecordSize = sizeof(_zinqIPQTransportRec);
constexpr zinq_f64 kGiveUpSeconds = 30.0;
constexpr zinq_f64 kRetrySeconds = 0.25;
// Handshakes under way that one listener, and one peer address over both listeners, may hold
// at a time. A new connection over either cap ends the oldest handshake that keeps it there:
// silent connections cannot use up the descriptors (two listeners hold at most 512), and a
// real client, whose handshake takes milliseconds, still gets in among them.
constexpr zinq_u32 kPendingPerListener = 256;
constexpr zinq_u32 kPendingPerPeer = 32;

// One accepted connection until its handshake ends. Touched by the callbacks of its socket and
// of its give-up timer (all on the I/O queue) under gQzd.mutex, and by shutdown.
struct Handshake {
    const qzdLinkRec *link; // the listener that accepted it
    zinq_ipaddr32 peer;     // the peer's address; 0 on the local socket
    zinq_u64 sequence;      // order of acceptance: the smallest is the oldest
    _zinqTcpSocket socket;  // NULL once handed to the link queue
    zinq_u32 pendingLength; // length of the record being sent
    zinq_u32 sentBytes;     // bytes of it written
    bool final;             // the record ends the handshake
    zinqEvent giveUpTimer;
    zinq_u8 pending[kTransportRecordSize]; // the record being sent
};

// Handshakes under way, so that shutdown can end them, and the number the next one takes.
// Guarded by gQzd.mutex.
_zinqVoidMap *handshakes;
zinq_u64 acceptedCount;

_zinqTcpSocket listenSocketOf(const qzdLinkRec *link)
{
    return static_cast<_zinqTcpSocket>(link->listenSocket);
}

void destroyTimer(zinqEvent *timer)
{
    if (*timer != 0) zinqEvent_DestroyEx(*timer, nullptr);
    *timer = 0;
}

// Ends a handshake: its timer, its socket (if it still holds it), the record. gQzd.mutex held.
void freeHandshake(Handshake *handshake)
{
    if (handshakes != nullptr) _zinqVoidMap_Remove(handshakes, handshake);
    destroyTimer(&handshake->giveUpTimer);
    if (handshake->socket != nullptr) _zinqTcpSocket_Destroy(handshake->socket);
    free(handshake);
}

// Whether a callback's record is still a handshake under way. gQzd.mutex held.
bool live(const Handshake *handshake)
{
    zinq_i32 unused = 0;
    return handshakes != nullptr && _zinqVoidMap_Get(handshakes, handshake, &unused) == ZINQ_OK;
}

void onHandshakeWritable(_zinqTcpSocket socket, void *closure);
void onClientTransport(_zinqTcpSocket socket, void *closure);

// The accepted record went out whole: the connection becomes a link queue and a client.
// gQzd.mutex held; released for the hand-over.
void handOver(Handshake *handshake)
{
    _zinqTcpSocket socket = handshake->socket;
    _zinqIPQTransportRec accepted;
    memcpy(&accepted, handshake->pending, sizeof accepted);
    handshake->socket = nullptr;
    freeHandshake(handshake);
    _zinqTcpSocket_ClearReadAvailableEx(socket, nullptr);
    _zinqTcpSocket_ClearWriteAvailableEx(socket, nullptr);
    _zinqIPQ queue = nullptr;
    // On failure the queue layer has closed the socket.
    if (_zinqIPQ_Create(&queue, &accepted, socket) != ZINQ_OK) return;
    _zinqMutex_Unlock(gQzd.mutex);
    _qzdClient_Connect(queue);
    _zinqMutex_Lock(gQzd.mutex);
}

// Writes the rest of the record being sent; a partial write waits for the socket to become
// writable. False when the handshake was ended. gQzd.mutex held.
bool continueSending(Handshake *handshake)
{
    zinq_u32 sent = 0;
    _zinqTcpSocketError e =
        _zinqTcpSocket_Send(handshake->socket, handshake->pending + handshake->sentBytes,
                            handshake->pendingLength - handshake->sentBytes, &sent);
    if (e != ZINQTCPSOCKET_OK && e != ZINQTCPSOCKET_WOULDBLOCK) {
        freeHandshake(handshake);
        return false;
    }
    handshake->sentBytes += sent;
    if (handshake->sentBytes < handshake->pendingLength) {
        if (_zinqTcpSocket_SetWriteAvailable(handshake->socket, onHandshakeWritable, handshake) !=
            ZINQ_OK) {
            freeHandshake(handshake);
            return false;
        }
        return true;
    }
    if (handshake->final) handOver(handshake);
    return true;
}

// Starts sending a record of 12 or 64 bytes. gQzd.mutex held.
bool sendHandshakeRecord(Handshake *handshake, const void *record, zinq_u32 length, bool final)
{
    memcpy(handshake->pending, record, length);
    handshake->pendingLength = length;
    handshake->sentBytes = 0;
    handshake->final = final;
    return continueSending(handshake);
}

void onHandshakeWritable(_zinqTcpSocket socket, void *closure)
{
    auto *handshake = static_cast<Handshake *>(closure);
    zinq::MutexLock lock(gQzd.mutex);
    if (!live(handshake)) return;
    _zinqTcpSocket_ClearWriteAvailableEx(socket, nullptr);
    continueSending(handshake);
}

void giveUpOnClient(zinqEvent, zinqMsg, void *closure)
{
    auto *handshake = static_cast<Handshake *>(closure);
    zinq::MutexLock lock(gQzd.mutex);
    if (live(handshake)) freeHandshake(handshake);
}

// Reads one whole record of `length` bytes; the read threshold has buffered it.
bool readRecord(_zinqTcpSocket socket, void *record, zinq_u32 length)
{
    zinq_u32 received = 0;
    return _zinqTcpSocket_Recv(socket, record, length, &received) == ZINQTCPSOCKET_OK &&
           received == length;
}

void onClientVersion(_zinqTcpSocket socket, void *closure)
{
    auto *handshake = static_cast<Handshake *>(closure);
    zinq::MutexLock lock(gQzd.mutex);
    if (!live(handshake)) return;
    _zinqTcpSocket_ClearReadAvailableEx(socket, nullptr);
    _zinqLnkVersionRec version;
    if (!readRecord(socket, &version, sizeof version) || !_zinqLink_DaemonTakesVersion(&version)) {
        freeHandshake(handshake);
        return;
    }
    _zinqIPQTransportRec offer;
    _zinqIPQ_DescribeTransport(&offer);
    memset(offer.flags, 0, sizeof offer.flags);
    memset(offer.outboundLimit, 0, sizeof offer.outboundLimit);
    _zinq_set_u16(offer.numQueues, 1);
    if (!sendHandshakeRecord(handshake, &offer, sizeof offer, false)) return;
    if (_zinqTcpSocket_SetReadThreshold(socket, kTransportRecordSize) != ZINQ_OK ||
        _zinqTcpSocket_SetReadAvailable(socket, onClientTransport, handshake) != ZINQ_OK)
        freeHandshake(handshake);
}

void onClientTransport(_zinqTcpSocket socket, void *closure)
{
    auto *handshake = static_cast<Handshake *>(closure);
    zinq::MutexLock lock(gQzd.mutex);
    if (!live(handshake)) return;
    _zinqTcpSocket_ClearReadAvailableEx(socket, nullptr);
    _zinqIPQTransportRec record;
    if (!readRecord(socket, &record, sizeof record)) {
        freeHandshake(handshake);
        return;
    }
    switch (_zinqLink_DaemonStep(&record)) {
    case ZINQ_LINK_STEP_ANSWER:
        if (sendHandshakeRecord(handshake, &record, sizeof record, false) &&
            _zinqTcpSocket_SetReadAvailable(socket, onClientTransport, handshake) != ZINQ_OK)
            freeHandshake(handshake);
        break;
    case ZINQ_LINK_STEP_ACCEPTED:
        _zinqTcpSocket_SetReadThreshold(socket, 0);
        sendHandshakeRecord(handshake, &record, sizeof record, true);
        break;
    case ZINQ_LINK_STEP_END: freeHandshake(handshake); break;
    // Nothing more is read, and the give-up timer ends the connection.
    case ZINQ_LINK_STEP_WAIT: break;
    }
}

// Ends the oldest handshake that keeps a new one from `link` and `peer` at a cap, the peer's
// first. gQzd.mutex held.
void makeRoom(const qzdLinkRec *link, zinq_ipaddr32 peer)
{
    if (handshakes == nullptr) return;
    zinq_u32 ofLink = 0, ofPeer = 0;
    Handshake *oldestOfLink = nullptr, *oldestOfPeer = nullptr;
    const void *key = nullptr;
    zinq_i32 unused = 0;
    _zinqVoidMap_ResetIterator(handshakes);
    while (_zinqVoidMap_Next(handshakes, &key, &unused)) {
        auto *h = const_cast<Handshake *>(static_cast<const Handshake *>(key));
        if (h->link == link) {
            ofLink++;
            if (oldestOfLink == nullptr || h->sequence < oldestOfLink->sequence) oldestOfLink = h;
        }
        if (peer != 0 && h->peer == peer) {
            ofPeer++;
            if (oldestOfPeer == nullptr || h->sequence < oldestOfPeer->sequence) oldestOfPeer = h;
        }
    }
    if (ofPeer >= kPendingPerPeer)
        freeHandshake(oldestOfPeer);
    else if (ofLink >= kPendingPerListener)
        freeHandshake(oldestOfLink);
}

// A new connection: the give-up timer, the version record. gQzd.mutex held.
void startHandshake(const qzdLinkRec *link, _zinqTcpSocket socket)
{
    const zinq_ipaddr32 peer = link->isLocal ? 0 : socket->connectAddress;
    makeRoom(link, peer);
    auto *handshake = static_cast<Handshake *>(calloc(1, sizeof(Handshake)));
    if (handshake == nullptr ||
        (handshakes == nullptr && (handshakes = _zinqVoidMap_Create(16)) == nullptr) ||
        _zinqVoidMap_Set(handshakes, handshake, 1) != ZINQ_OK) {
        _zinq_derror("out of memory finalizing incoming client connection.");
        free(handshake);
        _zinqTcpSocket_Destroy(socket);
        return;
    }
    handshake->socket = socket;
    handshake->link = link;
    handshake->peer = peer;
    handshake->sequence = acceptedCount++;
    // Every daemon build sends version 4 with no flags.
    _zinqLnkVersionRec version = {};
    _zinq_set_u32(version.version, ZINQ_LINK_VERSION);
    if (_zinqTcpSocket_SetReadThreshold(socket, sizeof version) != ZINQ_OK ||
        zinqEvent_CreateTimer(&handshake->giveUpTimer, ZINQ_ID_EVM_IO_QUEUE, giveUpOnClient,
                              kGiveUpSeconds, handshake) != ZINQ_OK ||
        _zinqTcpSocket_SetReadAvailable(socket, onClientVersion, handshake) != ZINQ_OK) {
        freeHandshake(handshake);
        return;
    }
    sendHandshakeRecord(handshake, &version, sizeof version, false);
}

void recreateLink(zinqEvent, zinqMsg, void *closure)
{
    auto *link = static_cast<qzdLinkRec *>(closure);
    {
        zinq::MutexLock lock(gQzd.mutex);
        if (link->recreateTimer == 0) return;
        destroyTimer(&link->recreateTimer);
    }
    _qzdLink_Listen(link, ZINQ_TRUE);
}

void onClientAccept(_zinqTcpSocket listener, void *closure);

void restartAccepting(zinqEvent, zinqMsg, void *closure)
{
    auto *link = static_cast<qzdLinkRec *>(closure);
    zinq::MutexLock lock(gQzd.mutex);
    if (link->restartTimer == 0) return;
    if (link->listenSocket != nullptr)
        _zinqTcpSocket_SetReadAvailable(listenSocketOf(link), onClientAccept, link);
    destroyTimer(&link->restartTimer);
}

void onClientAccept(_zinqTcpSocket listener, void *closure)
{
    auto *link = static_cast<qzdLinkRec *>(closure);
    zinq::MutexLock lock(gQzd.mutex);
    if (link->listenSocket != listener) return;
    _zinqTcpSocket accepted = nullptr;
    _zinqTcpSocketError e = _zinqTcpSocket_Accept(listener, &accepted, ZINQ_ID_EVM_IO_QUEUE);
    if (e == ZINQTCPSOCKET_OK) {
        startHandshake(link, accepted);
    } else if (e == ZINQTCPSOCKET_FDLIMIT) {
        _zinq_derror("accept() failed: too many open files. Please check per-process and "
                     "system-wide limits on the number of open files.");
        // Accepting pauses until the timer: the ready listening socket would spin.
        if (link->restartTimer == 0 &&
            zinqEvent_CreateTimer(&link->restartTimer, ZINQ_ID_EVM_TIMER_QUEUE, restartAccepting,
                                  kRetrySeconds, link) == ZINQ_OK)
            _zinqTcpSocket_ClearReadAvailableEx(listener, nullptr);
    } else if (e == ZINQTCPSOCKET_BADFD) {
        _zinqTcpSocket_Destroy(listener);
        link->listenSocket = nullptr;
        // The web interface goes with the daemon mutex given up: stopping it waits for the
        // page thread, whose pages take that mutex.
        _zinqMutex_Unlock(gQzd.mutex);
        if (link->webInterface) _qzdWeb_Destroy();
        _qzdLink_Listen(link, ZINQ_TRUE);
        _zinqMutex_Lock(gQzd.mutex);
    } else if (e != ZINQTCPSOCKET_WOULDBLOCK) {
        int error = listener->lastOsError;
        _zinq_derror("accept() failed: %d %d (%s)", static_cast<int>(e), error, strerror(error));
    }
}

// Opens, binds and listens. ZINQ_OK, or the failure's status with nothing left open.
zinq_status openListener(qzdLinkRec *link, zinq_ipaddr32 address, _zinqTcpSocket *out)
{
    // The secure programs listen through the client TLS plug-in once their TLS link has
    // registered it; without it every client of theirs is refused at its first init.
    _zinqTcpSocketGuildingRec registered;
    const zinq_u32 guilding = gQzdFeatures.secureClients && _zinqTcpSocket_GetRegisteredGuilding(
                                                                ZINQTCPSOCKET_SSL_D2C, &registered)
                                  ? ZINQTCPSOCKET_SSL_D2C
                                  : ZINQTCPSOCKET_NONE;
    _zinqTcpSocket socket = nullptr;
    _zinqTcpSocketError e =
        _zinqTcpSocket_CreateListen(&socket, guilding, ZINQ_ID_EVM_IO_QUEUE, link->isLocal);
    if (e != ZINQTCPSOCKET_OK) {
        int error = errno;
        if (e != ZINQTCPSOCKET_BADFD)
            _zinq_derror("unable to open socket for listening: %d (%s).", error, strerror(error));
        return ZINQ_INIT_FAILURE;
    }
    if (link->isLocal) {
        // The refusal of a directory another user owns is logged by the check itself.
        if (!_zinqTcpSocket_LocalDirUsable(_zinqTcpSocket_LocalDir())) {
            _zinqTcpSocket_Destroy(socket);
            return ZINQ_INIT_FAILURE;
        }
        if (_zinqTcpSocket_IsLocalInUse(link->localPath)) {
            _zinq_derror("refusing to bind connection listen socket to IPC path %s: socket is in "
                         "use.",
                         link->localPath);
            _zinqTcpSocket_Destroy(socket);
            return ZINQ_INIT_FAILURE;
        }
        if (_zinqTcpSocket_BindLocal(socket, link->localPath) != ZINQTCPSOCKET_OK) {
            _zinq_derror("binding connection listen socket to IPC path %s failed: %d (%s).",
                         link->localPath, socket->lastOsError, strerror(socket->lastOsError));
            _zinqTcpSocket_Destroy(socket);
            return ZINQ_INIT_FAILURE;
        }
    } else if (_zinqTcpSocket_BindInet(socket, address, link->port, ZINQ_FALSE) !=
               ZINQTCPSOCKET_OK) {
        _zinq_derror("binding connection listen socket to TCP port %d failed: %d (%s).",
                     ntohs(link->port), socket->lastOsError, strerror(socket->lastOsError));
        _zinqTcpSocket_Destroy(socket);
        return ZINQ_INIT_FAILURE;
    }
    if (_zinqTcpSocket_Listen(socket) != ZINQTCPSOCKET_OK) {
        _zinq_derror("unable to listen for connections: %d (%s).", socket->lastOsError,
                     strerror(socket->lastOsError));
        _zinqTcpSocket_Destroy(socket);
        return ZINQ_INIT_FAILURE;
    }
    *out = socket;
    return ZINQ_OK;
}

} // namespace

extern "C" zinq_status _qzdLink_Listen(qzdLinkRec *link, zinq_bool retry) noexcept
{
    zinq_ipaddr32 address = 0;
    zinq_ipport16 port = 0;
    if (!_zinqLink_MapPort(link->spec, &address, &port)) {
        _zinq_derror("invalid TCP daemon connection listen specification: '%s'.\n", link->spec);
        return ZINQ_INVALID_ARG;
    }
    {
        zinq::MutexLock lock(gQzd.mutex);
        link->port = port;
    }
    return _qzdLink_ListenEx(link, retry, address);
}

extern "C" zinq_status _qzdLink_ListenEx(qzdLinkRec *link, zinq_bool retry,
                                         zinq_ipaddr32 address) noexcept
{
    _zinqTcpSocket socket = nullptr;
    zinq_status status = openListener(link, address, &socket);
    if (status == ZINQ_OK) {
        zinq::MutexLock lock(gQzd.mutex);
        link->listenSocket = socket;
        if (_zinqTcpSocket_SetReadAvailable(socket, onClientAccept, link) != ZINQ_OK)
            status = ZINQ_INIT_FAILURE;
    }
    if (status == ZINQ_OK && link->webInterface) status = _qzdWeb_Create();
    if (status == ZINQ_OK) return ZINQ_OK;

    zinq::MutexLock lock(gQzd.mutex);
    if (link->listenSocket != nullptr) _zinqTcpSocket_Destroy(listenSocketOf(link));
    link->listenSocket = nullptr;
    if (retry && link->recreateTimer == 0 &&
        zinqEvent_CreateTimer(&link->recreateTimer, ZINQ_ID_EVM_TIMER_QUEUE, recreateLink,
                              kRetrySeconds, link) != ZINQ_OK)
        link->recreateTimer = 0;
    return status;
}

extern "C" zinq_status _qzdLink_Destroy(qzdLinkRec *link) noexcept
{
    zinq::MutexLock lock(gQzd.mutex);
    destroyTimer(&link->restartTimer);
    destroyTimer(&link->recreateTimer);
    if (link->listenSocket != nullptr) _zinqTcpSocket_Destroy(listenSocketOf(link));
    link->listenSocket = nullptr;
    return ZINQ_OK;
}

extern "C" void _qzdLink_EndHandshakes(void) noexcept
{
    zinq::MutexLock lock(gQzd.mutex);
    if (handshakes == nullptr) return;
    const void *key = nullptr;
    zinq_i32 unused = 0;
    _zinqVoidMap_ResetIterator(handshakes);
    while (_zinqVoidMap_Next(handshakes, &key, &unused)) {
        auto *handshake = const_cast<Handshake *>(static_cast<const Handshake *>(key));
        _zinqVoidMap_RemoveCurrent(handshakes);
        destroyTimer(&handshake->giveUpTimer);
        if (handshake->socket != nullptr) _zinqTcpSocket_Destroy(handshake->socket);
        free(handshake);
    }
    handshakes = _zinqVoidMap_Destroy(handshakes);
}
