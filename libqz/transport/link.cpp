// The client-daemon link: daemon parameters, version records, the handshake, the init
// messages and the reply, the session name, connecting and reconnecting. See libqz/transport/link.h.
#include "libqz/transport/link.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <iterator>

#include "libqz/runtime/advisory.h"
#include "libqz/base/byteorder.h"
#include "libqz/base/clock.h"
#include "libqz/transport/hooks.h"
#include "libqz/transport/inbox.h"
#include "libqz/transport/indaemon.h"
#include "libqz/link/ipq.h"
#include "libqz/base/log.h"
#include "libqz/msg/msg.h"
#include "libqz/transport/network.h"
#include "libqz/runtime/open.h"
#include "libqz/base/parse.h"
#include "libqz/base/process.h"
#include "libqz/ru/ru.h"
#include "libqz/base/socket.h"
#include "libqz/base/strings.h"
#include "libqz/subject/subject.h"
#include "libqz/subject/sublist.h"
#include "libqz/link/tcpsocket.h"
#include "libqz/transport/transport.h"
#include "zinq/events.h"

namespace {

// The prefixes a daemon parameter or listen specification may start with.
constexpr const char kTcpPrefix[] = "tcp:";
constexpr const char kSslPrefix[] = "ssl:";
constexpr const char kIpcPrefix[] = "ipc:";
constexpr size_t kPrefixLen = 4;

bool hasPrefix(const char *text, const char *prefix)
{
    return strncmp(text, prefix, kPrefixLen) == 0;
}

// The text behind a recognised prefix, or the whole text.
const char *skipPrefix(const char *spec)
{
    if (hasPrefix(spec, kTcpPrefix) || hasPrefix(spec, kSslPrefix) || hasPrefix(spec, kIpcPrefix))
        return spec + kPrefixLen;
    return spec;
}

} // namespace

extern "C" zinq_bool _zinqLink_MapPort(const char *spec, zinq_ipaddr32 *address,
                                       zinq_ipport16 *port) noexcept
{
    if (spec == nullptr) return ZINQ_FALSE;
    return _zinq_DecodePortSpec(skipPrefix(spec), address, port, "tcp");
}

extern "C" zinq_bool _zinqLink_MapLocalPort(const char *spec) noexcept
{
    if (spec == nullptr || hasPrefix(spec, kTcpPrefix) || hasPrefix(spec, kSslPrefix))
        return ZINQ_FALSE;
    const char *colon = strrchr(spec, ':');
    for (const char *p = colon != nullptr ? colon + 1 : spec; *p != '\0'; ++p)
        if (!isalnum(static_cast<unsigned char>(*p))) return ZINQ_FALSE;
    return ZINQ_TRUE;
}

extern "C" zinq_status _zinqLink_DecodeDaemon(const char *daemon,
                                              _zinqLinkTargetRec *target) noexcept
{
    if (daemon == nullptr || daemon[0] == '\0') daemon = ZINQ_LINK_DEFAULT_DAEMON;
    if (daemon[0] == '-') return ZINQ_NOT_PERMITTED;
    _zinqLinkTargetRec t{};
    t.autoSpawn = ZINQ_TRUE;
    t.guilding = hasPrefix(daemon, kSslPrefix) ? ZINQ_LINK_GUILDING_SSL : 0;
    if (hasPrefix(daemon, kIpcPrefix))
        t.form = ZINQ_LINK_FORM_LOCAL;
    else if (hasPrefix(daemon, kTcpPrefix) || hasPrefix(daemon, kSslPrefix))
        t.form = ZINQ_LINK_FORM_TCP;
    else
        t.form = ZINQ_LINK_FORM_BARE;
    // A ':' after at least one character of the rest puts a host before the port. Any host,
    // this one's address included, rules out starting a daemon.
    const char *rest = skipPrefix(daemon);
    if (const char *colon = strchr(rest, ':'); colon != nullptr && colon != rest) {
        t.autoSpawn = ZINQ_FALSE;
        const size_t hostLen = static_cast<size_t>(colon - rest);
        const bool loopback =
            hostLen == strlen("127.0.0.1") && strncmp(rest, "127.0.0.1", hostLen) == 0;
        if (t.form == ZINQ_LINK_FORM_LOCAL && !loopback) return ZINQ_INVALID_ARG;
        if (t.form == ZINQ_LINK_FORM_BARE) t.form = ZINQ_LINK_FORM_TCP;
    }
    if (!_zinqLink_MapPort(daemon, &t.address, &t.port)) return ZINQ_INVALID_ARG;
    *target = t;
    return ZINQ_OK;
}

extern "C" void _zinqLink_FillVersion(_zinqLnkVersionRec *record, zinq_u32 version,
                                      zinq_u32 flags) noexcept
{
    _zinq_set_u32(record->zero, 0);
    _zinq_set_u32(record->version, version);
    _zinq_set_u32(record->flags, flags);
}

extern "C" zinq_bool _zinqLink_ClientTakesVersion(const _zinqLnkVersionRec *record) noexcept
{
    const zinq_u32 v = _zinq_get_u32(record->version);
    return v == ZINQ_LINK_VERSION || v == ZINQ_LINK_OLD_VERSION ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" _zinqLinkStep _zinqLink_ClientStep(_zinqIPQTransportRec *record) noexcept
{
    const zinq_u32 type = _zinq_get_u32(record->msgType);
    if (type == ZINQ_IPQ_ACCEPT) return ZINQ_LINK_STEP_ACCEPTED;
    if (type != ZINQ_IPQ_OFFER && type != ZINQ_IPQ_COUNTER_OFFER) return ZINQ_LINK_STEP_END;
    _zinqIPQ_CheckTransport(record);
    return _zinq_get_u32(record->msgType) == ZINQ_IPQ_REJECT ? ZINQ_LINK_STEP_END
                                                             : ZINQ_LINK_STEP_ANSWER;
}

extern "C" _zinqLinkStep _zinqLink_DaemonStep(_zinqIPQTransportRec *record) noexcept
{
    zinq_u32 type = _zinq_get_u32(record->msgType);
    if (type == ZINQ_IPQ_OFFER || type == ZINQ_IPQ_COUNTER_OFFER) {
        _zinqIPQ_CheckTransport(record);
        type = _zinq_get_u32(record->msgType);
        if (type == ZINQ_IPQ_OFFER || type == ZINQ_IPQ_COUNTER_OFFER) return ZINQ_LINK_STEP_ANSWER;
    }
    if (type == ZINQ_IPQ_ACCEPT) return ZINQ_LINK_STEP_ACCEPTED;
    return type == ZINQ_IPQ_REJECT ? ZINQ_LINK_STEP_END : ZINQ_LINK_STEP_WAIT;
}

extern "C" zinq_bool _zinqLink_DaemonTakesVersion(const _zinqLnkVersionRec *record) noexcept
{
    return _zinq_get_u32(record->zero) == 0 && _zinq_get_u32(record->version) == ZINQ_LINK_VERSION
               ? ZINQ_TRUE
               : ZINQ_FALSE;
}

extern "C" zinq_status _zinqLink_PeeringPort(const char *service, zinq_bool *wanted,
                                             zinq_ipport16 *port) noexcept
{
    *wanted = ZINQ_FALSE;
    *port = 0;
    if (service == nullptr) return ZINQ_OK;
    const char *colon = strchr(service, ':');
    if (colon == nullptr) return ZINQ_OK;
    // The service parameter is at most 255 characters, so the port text fits.
    char portText[256];
    const char *end = strchr(colon + 1, ':');
    const size_t len = end != nullptr ? static_cast<size_t>(end - colon - 1) : strlen(colon + 1);
    if (len >= sizeof portText) return ZINQ_SERVICE_NOT_FOUND;
    memcpy(portText, colon + 1, len);
    portText[len] = '\0';
    const size_t serviceLen = static_cast<size_t>(colon - service);
    if (serviceLen != 0 && serviceLen == len && memcmp(service, portText, len) == 0)
        return ZINQ_NOT_PERMITTED;
    zinq_ipport16 p = 0;
    if (len != 0 && !_zinq_DecodeIpPort(portText, &p) &&
        !_zinq_GetServiceByName(portText, "udp", &p))
        return ZINQ_SERVICE_NOT_FOUND;
    *wanted = ZINQ_TRUE;
    *port = p;
    return ZINQ_OK;
}

extern "C" void _zinqLink_MakeGob(char *gob, zinq_u32 size, zinq_ipaddr32 address,
                                  zinq_u64 startTime, zinq_i32 pid) noexcept
{
    // At most 24 characters whatever the caller's buffer.
    const zinq_u32 limit = size < ZINQ_GOB_SIZE ? size : ZINQ_GOB_SIZE;
    _zinq_snprintf(gob, limit, "%lX%lX%lX", static_cast<unsigned long>(address),
                   static_cast<unsigned long>(startTime), static_cast<unsigned long>(pid));
}

extern "C" void _zinqLink_FormSessionName(char *name, zinq_u32 size, zinq_ipaddr32 address,
                                          zinq_u16 peeringPort, zinq_u16 commId,
                                          const char *gob) noexcept
{
    const zinq_u32 limit = size < ZINQ_SESSION_NAME_SIZE ? size : ZINQ_SESSION_NAME_SIZE;
    char hexip[16];
    _zinq_IPAddrToHexString(address, hexip, sizeof hexip);
    if (peeringPort != 0)
        _zinq_snprintf(name, limit, "%s.P%04X.%s", hexip, peeringPort, gob);
    else if (commId != 0)
        _zinq_snprintf(name, limit, "%s.U%04X.%s", hexip, commId, gob);
    else
        _zinq_snprintf(name, limit, "%s.%s", hexip, gob);
}

namespace {

// "gob" and "dtyp" of one level of the reply; fields absent leave the record as it is.
void readGobAndType(zinqMsg message, _zinqLinkReplyRec *reply)
{
    const char *text = nullptr;
    if (zinqMsg_GetStringEx(message, "gob", &text, 0) == ZINQ_OK) reply->gob = text;
    if (zinqMsg_GetStringEx(message, "dtyp", &text, 0) == ZINQ_OK)
        reply->isAppliance = _zinq_strcasecmp(text, "VUX") == 0 ? ZINQ_TRUE : ZINQ_FALSE;
}

} // namespace

extern "C" zinq_status _zinqLink_ReadReply(zinqMsg message, _zinqLinkReplyRec *reply,
                                           zinq_bool *refusal) noexcept
{
    *refusal = ZINQ_FALSE;
    const char *mtype = nullptr;
    if (zinqMsg_GetStringEx(message, "mtype", &mtype, 0) != ZINQ_OK || mtype[0] != 'R')
        return ZINQ_INIT_FAILURE;
    _zinqLinkReplyRec r{};
    readGobAndType(message, &r);
    zinqMsg data = nullptr;
    if (zinqMsg_GetMsgEx(message, "data", &data, 0) != ZINQ_OK) return ZINQ_INIT_FAILURE;
    if (zinq_i32 error = 0; zinqMsg_GetI32Ex(data, "error", &error, 0) == ZINQ_OK) {
        *refusal = ZINQ_TRUE;
        // A refusal never connects, whatever status it names.
        return error != 0 ? static_cast<zinq_status>(error) : ZINQ_INIT_FAILURE;
    }
    if (zinqMsg_GetIPAddr32Ex(data, "ipaddr", &r.ipAddress, 0) != ZINQ_OK)
        return ZINQ_NETWORK_NOT_FOUND;
    if (zinqMsg_GetIPPort16Ex(data, "ipport", &r.ipPort, 0) != ZINQ_OK)
        return ZINQ_SERVICE_NOT_FOUND;
    zinqMsg_GetIPPort16Ex(data, "cid", &r.commId, 0);
    const struct {
        const char *name;
        zinq_u32 *field;
    } kVersion[] = {
        {"vmaj", &r.versionMajor}, {"vmin", &r.versionMinor}, {"vupd", &r.versionUpdate}};
    for (const auto &v : kVersion)
        if (zinq_i32 value = 0; zinqMsg_GetI32Ex(data, v.name, &value, 0) == ZINQ_OK)
            *v.field = static_cast<zinq_u32>(value);
    readGobAndType(data, &r);
    *reply = r;
    return ZINQ_OK;
}

// ---- Connecting ----

namespace {

// The process-wide validate callback: set once by the secure link library before transports
// are made, read by every attempt.
std::atomic<zinqLinkValidateCallback> gValidate{nullptr};

// The point-to-point engine's callbacks, below.
void onPeerData(zinq_ipaddr32 peer, _zinqDpa messages, void *closure);
void onPeerError(zinq_u8 direction, zinq_ipaddr32 address, zinq_ipport16 port,
                 zinq_u32 bytesLost, void *closure);
void onPeerHandback(zinq_ipaddr32 address, zinq_ipport16 port, _zinqDpa messages, void *closure);

// Seconds a pending connect is awaited.
constexpr zinq_f64 kConnectWait = 60.0;
// Seconds the library waits after starting a daemon.
constexpr zinq_f64 kSpawnWait = 3.5;
// Seconds between reconnect attempts after the first has failed.
constexpr zinq_f64 kRetryInterval = 10.0;
// Without a timer for the next attempt the thread sleeps the interval in steps of this long.
constexpr zinq_f64 kRetryStep = 0.1;
// Seconds the version and transport exchange may take, as long as a daemon gives a client
// before it closes a connection that has not finished its handshake. The wait for the init
// reply has no limit: a daemon under reconfiguration holds it back on purpose.
std::atomic<zinq_f64> gHandshakeLimit{30.0};

// Bounds every read of the handshake by the time left until `deadline` (0: reads without
// limit again). The socket's descriptor is the link's own.
void limitReads(_zinqTcpSocket socket, zinq_f64 deadline)
{
    timeval tv{};
    if (deadline != 0) {
        zinq_f64 now = 0;
        _zinq_GetCurrentTimeAsDouble(&now);
        // At least a millisecond: a zero time would mean no limit at all.
        const zinq_f64 left = deadline - now > 0.001 ? deadline - now : 0.001;
        tv.tv_sec = static_cast<time_t>(left);
        tv.tv_usec = static_cast<suseconds_t>((left - static_cast<zinq_f64>(tv.tv_sec)) * 1e6);
    }
    setsockopt(socket->socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool readAll(_zinqTcpSocket socket, void *buffer, zinq_u32 length)
{
    auto *p = static_cast<zinq_u8 *>(buffer);
    while (length > 0) {
        zinq_u32 got = 0;
        if (_zinqTcpSocket_Recv(socket, p, length, &got) != ZINQTCPSOCKET_OK || got == 0)
            return false;
        p += got;
        length -= got;
    }
    return true;
}

bool writeAll(_zinqTcpSocket socket, const void *bytes, zinq_u32 length)
{
    auto *p = static_cast<const zinq_u8 *>(bytes);
    while (length > 0) {
        zinq_u32 sent = 0;
        if (_zinqTcpSocket_Send(socket, p, length, &sent) != ZINQTCPSOCKET_OK || sent == 0)
            return false;
        p += sent;
        length -= sent;
    }
    return true;
}

// Enqueues on the link without the peer-gone handling of the session's sends: a connection
// attempt undoes its own link when a send fails.
zinq_status sendOnLink(_zinqNetwork conn, zinqMsg msg)
{
    // Only the connecting thread sends init messages; inside the daemon they are answered
    // at once, with no lock of the transport held.
    if (conn->inDaemon) {
        void *slot[1] = {msg};
        __zinqDpa one{};
        one.nU = one.nA = 1;
        one.a = slot;
        return _zinqInDaemon_SendInit(conn, &one);
    }
    zinq::MutexLock lock(conn->lock);
    if (conn->daemonLink == nullptr) return ZINQ_DAEMON_NOT_CONNECTED;
    return _zinqIPQ_Enqueue(conn->daemonLink, msg, ZINQ_FALSE);
}

// Takes a half-made link away again (not gracefully).
void dropLink(_zinqNetwork conn, _zinqIPQ link)
{
    {
        zinq::MutexLock lock(conn->lock);
        if (conn->daemonLink == link) conn->daemonLink = nullptr;
    }
    _zinqLink_Destroy(conn, link, ZINQ_FALSE);
}

// Connects the socket to the daemon; false when nothing answered.
bool connectSocket(_zinqNetwork conn, _zinqTcpSocket socket)
{
    const zinq_ipaddr32 address =
        conn->daemonAddress != 0 ? conn->daemonAddress : htonl(INADDR_LOOPBACK);
    _zinqTcpSocketError e = conn->isLocal
                                ? _zinqTcpSocket_ConnectLocal(socket, conn->pathname)
                                : _zinqTcpSocket_ConnectInet(socket, address, conn->daemonPort);
    if (e == ZINQTCPSOCKET_WOULDBLOCK)
        return _zinqTcpSocket_WaitForConnectionComplete(socket, kConnectWait) == ZINQ_OK;
    return e == ZINQTCPSOCKET_OK;
}

// The version and transport exchange on a connected synchronous socket, which the call owns
// from here on; the link queue on success.
zinq_status handshake(_zinqNetwork conn, _zinqTcpSocket socket, zinq_f64 deadline,
                      _zinqIPQ *link)
{
    limitReads(socket, deadline);
    _zinqLnkVersionRec version;
    if (!_zinqLink_ReadVersion(socket, &version)) {
        _zinqTcpSocket_Destroy(socket);
        return ZINQ_DAEMON_NOT_CONNECTED;
    }
    if (!_zinqLink_ClientTakesVersion(&version)) {
        _zinqTcpSocket_Destroy(socket);
        return ZINQ_VERSION_MISMATCH;
    }
    _zinqLink_FillVersion(&version, ZINQ_LINK_VERSION,
                          conn->daemonAddress == 0 ? ZINQ_LINK_FLAG_NO_HOST : 0);
    if (!_zinqLink_WriteVersion(socket, &version)) {
        _zinqTcpSocket_Destroy(socket);
        return ZINQ_INIT_FAILURE;
    }
    for (;;) {
        _zinqIPQTransportRec record;
        limitReads(socket, deadline);
        if (!_zinqLink_ReadTransport(socket, &record)) break;
        const _zinqLinkStep step = _zinqLink_ClientStep(&record);
        // The queue owns the socket from here, also when it fails.
        if (step == ZINQ_LINK_STEP_ACCEPTED) {
            limitReads(socket, 0);
            return _zinqIPQ_Create(link, &record, socket);
        }
        if (step != ZINQ_LINK_STEP_ANSWER || !_zinqLink_WriteTransport(socket, &record)) break;
    }
    _zinqTcpSocket_Destroy(socket);
    return ZINQ_INIT_FAILURE;
}

// The first init message's reply, read from the link in blocking mode; NULL when the link
// failed first.
zinqMsg awaitReply(_zinqIPQ link)
{
    zinqMsg reply = nullptr;
    while (_zinqIPQ_Dequeue(link, &reply) == ZINQ_OK && reply == nullptr) {
    }
    return reply;
}

// Opens the point-to-point engine when the daemon is on this host (or is the appliance) and
// the service parameter names a port. Transport locked.
zinq_status openEngine(_zinqTransport t, _zinqNetwork conn)
{
    const bool local = conn->daemonAddress == 0 || conn->daemonAddress == htonl(INADDR_LOOPBACK);
    if (t->ptpEngine != nullptr || !(local || conn->dtyp == DTYP_VUX)) return ZINQ_OK;
    zinq_bool wanted = ZINQ_FALSE;
    zinq_ipport16 port = 0;
    if (zinq_status s = _zinqLink_PeeringPort(conn->serviceName, &wanted, &port); s != ZINQ_OK)
        return s;
    if (!wanted) return ZINQ_OK;
    const zinq_ipaddr32 address = conn->dtyp == DTYP_VUX ? conn->myAddress : conn->ipAddress;
    _zinqTcp engine = nullptr;
    zinq_status s = _zinqTcp_Open(&engine, ntohl(address), ntohs(port), onPeerData, onPeerError,
                                  zinq::idClosure(t->obj.id));
    if (s != ZINQ_OK) return s;
    _zinqTcp_SetHandback(engine, onPeerHandback);
    t->ptpEngine = engine;
    t->peeringPort = _zinqTcp_GetPort(engine);
    t->peeringAddress = ntohl(address);
    return ZINQ_OK;
}

// Forms the session name from the first reply. Transport locked.
zinq_status formSession(_zinqTransport t, _zinqNetwork conn, const _zinqLinkReplyRec &reply)
{
    if (zinq_status s = openEngine(t, conn); s != ZINQ_OK) return s;
    char gob[ZINQ_GOB_SIZE];
    if (reply.gob != nullptr)
        _zinq_strncpy(gob, reply.gob, sizeof gob);
    else
        _zinqLink_MakeGob(gob, sizeof gob, conn->ipAddress,
                          static_cast<zinq_u64>(conn->startTime), conn->pid);
    char *copy = strdup(gob);
    if (copy == nullptr) return ZINQ_NO_MEMORY;
    free(conn->gob);
    conn->gob = copy;
    const zinq_ipaddr32 address = conn->dtyp == DTYP_VUX ? conn->myAddress : conn->ipAddress;
    _zinqLink_FormSessionName(conn->sessionName, sizeof conn->sessionName, address,
                              t->peeringPort, ntohs(conn->commId), gob);
    return ZINQ_OK;
}

// Announces the inbox prefix and every subject the transport listens on (inbox subjects only
// when they are daemon inboxes). Transport locked.
void announceListens(_zinqTransport t, _zinqNetwork conn)
{
    char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    _zinq_snprintf(text, sizeof text, "%s.%s.>", ZINQ_INBOX_TOKEN, conn->sessionName);
    if (_zinqSubject_InitFromString(wire, sizeof wire, text) > 0)
        _zinqNetwork_SendListenStatus(t, wire, 'L');
    // The subjects are copied first: the listen-start hooks run without the transport lock, so
    // the tree may change while the listens go out.
    _zinqDpa subjects = _zinqDpa_Create(8);
    if (subjects == nullptr) return;
    _zinqSublist_Enumerate(
        t->subs,
        [](const zinq_u8 *subject, _zinqDpa, void *closure) -> void * {
            if (_zinqInbox_IsInbox(subject) && !_zinqInbox_IsAnnounced(subject)) return nullptr;
            const zinq_u32 len = _zinq_get_u16(subject);
            void *copy = malloc(len);
            if (copy == nullptr) return nullptr;
            memcpy(copy, subject, len);
            if (!_zinqDpa_Add(static_cast<_zinqDpa>(closure), copy)) free(copy);
            return nullptr;
        },
        subjects);
    for (zinq_u32 i = 0; i < subjects->nU; ++i) {
        auto *subject = static_cast<zinq_u8 *>(subjects->a[i]);
        if (_zinqSubject_IsValidSubject(subject)) _zinqNetwork_SendListenStatus(t, subject, 'L');
        free(subject);
    }
    _zinqDpa_Destroy(subjects);
}

zinq_status takeReply(_zinqTransport t, _zinqNetwork conn, zinqMsg reply, bool sendSecond);

// Everything after the socket is connected; the transport is locked again on return.
zinq_status runLink(_zinqTransport t, _zinqNetwork conn, _zinqTcpSocket socket)
{
    zinq_f64 deadline = 0;
    _zinq_GetCurrentTimeAsDouble(&deadline);
    deadline += gHandshakeLimit.load();
    _zinqIPQ link = nullptr;
    zinq_status s = handshake(conn, socket, deadline, &link);
    _zinqObjectId_Lock(t);
    if (s != ZINQ_OK) return s;
    if (t->destroyPending) {
        _zinqLink_Destroy(conn, link, ZINQ_FALSE);
        return ZINQ_DAEMON_NOT_CONNECTED;
    }
    {
        zinq::MutexLock lock(conn->lock);
        conn->daemonLink = link;
    }
    // The first init and its reply, with the link queue in blocking mode.
    const zinq_bool previous = _zinqIPQ_SetBlockingMode(link, ZINQ_TRUE);
    zinqMsg reply = nullptr;
    if (_zinqLink_SendInitMsg(t) == ZINQ_OK) reply = awaitReply(link);
    _zinqIPQ_SetBlockingMode(link, previous);
    if (reply == nullptr) {
        dropLink(conn, link);
        return ZINQ_DAEMON_NOT_CONNECTED;
    }
    s = takeReply(t, conn, reply, true);
    if (s == ZINQ_OK &&
        (_zinqIPQ_SetDataCB(link, ZINQ_ID_EVM_IO_QUEUE, _zinqNetwork_OnData, t) != ZINQ_OK ||
         _zinqIPQ_SetPeerGoneCB(link, ZINQ_ID_EVM_IO_QUEUE, _zinqNetwork_PeerGone, t) != ZINQ_OK))
        s = ZINQ_NO_MEMORY;
    if (s != ZINQ_OK) {
        dropLink(conn, link);
        return s;
    }
    announceListens(t, conn);
    return ZINQ_OK;
}

} // namespace

extern "C" zinq_status _zinqInDaemon_Connect(_zinqTransport t) noexcept
{
    _zinqNetwork conn = t->connection;
    // The daemon makes the client and answers the init messages before the sends return
    // (the reply is in the session's slot then), taking its own locks: the transport's lock
    // is not held meanwhile, since the daemon takes transport locks under those when it
    // delivers.
    _zinqObjectId_Unlock(t);
    void *client = _zinqInDaemon_MakeClient(t);
    if (client == nullptr) {
        _zinqObjectId_Lock(t);
        return ZINQ_NO_MEMORY;
    }
    {
        zinq::MutexLock lock(conn->lock);
        conn->daemonClient = client;
        conn->inDaemon = 1;
    }
    zinq_status s = _zinqLink_SendInitMsg(t);
    _zinqObjectId_Lock(t);
    zinqMsg reply = nullptr;
    {
        zinq::MutexLock lock(conn->lock);
        reply = conn->initReply;
        conn->initReply = nullptr;
    }
    if (s == ZINQ_OK && reply == nullptr) s = ZINQ_DAEMON_NOT_CONNECTED;
    if (s == ZINQ_OK) {
        s = takeReply(t, conn, reply, false);
        reply = nullptr;
    }
    if (s == ZINQ_OK) {
        _zinqObjectId_Unlock(t);
        s = _zinqLink_SendInitMsg(t);
        _zinqObjectId_Lock(t);
    }
    if (reply != nullptr) zinqMsg_Destroy(reply);
    if (s != ZINQ_OK) {
        _zinqInDaemon_Disconnect(conn);
        return s;
    }
    announceListens(t, conn);
    return ZINQ_OK;
}

namespace {

// Reads the first init's reply (which it consumes), forms the session when it has none yet
// and, with `sendSecond`, sends the second init. The reply's status, or the refusal's.
// Transport locked.
zinq_status takeReply(_zinqTransport t, _zinqNetwork conn, zinqMsg reply, bool sendSecond)
{
    zinq_status s = ZINQ_OK;
    _zinqLinkReplyRec r{};
    zinq_bool refusal = ZINQ_FALSE;
    s = _zinqLink_ReadReply(reply, &r, &refusal);
    if (s == ZINQ_OK && !refusal) {
        conn->ipAddress = r.ipAddress;
        conn->ipPort = r.ipPort;
        conn->commId = r.commId;
        conn->daemonVersionMajor = r.versionMajor;
        conn->daemonVersionMinor = r.versionMinor;
        conn->daemonVersionUpdate = r.versionUpdate;
        conn->dtyp = r.isAppliance ? DTYP_VUX : DTYP_SOFTWARE;
        if (conn->sessionName[0] == '\0') {
            s = formSession(t, conn, r);
        } else if (r.gob != nullptr) {
            // A reconnect keeps its session name; the daemon's identifier is the new one.
            if (char *copy = strdup(r.gob); copy != nullptr) {
                free(conn->gob);
                conn->gob = copy;
            }
        }
        if (s == ZINQ_OK && sendSecond) s = _zinqLink_SendInitMsg(t);
    }
    zinqMsg_Destroy(reply);
    return s;
}

} // namespace

extern "C" zinq_status _zinqLink_TryToConnect(_zinqTransport t, zinq_bool allowSpawn) noexcept
{
    _zinqNetwork conn = t->connection;
    if (conn->daemonGuilding != 0) allowSpawn = ZINQ_FALSE;
    if (!_zinq_IsOpen()) return ZINQ_DAEMON_NOT_CONNECTED;
    // Inside a daemon its own transports are clients of it without a socket.
    if (_zinqInDaemon_Applies(t)) return _zinqInDaemon_Connect(t);
    // The socket work runs without the transport lock: other threads may use or destroy the
    // transport meanwhile (the caller's reference keeps the record).
    _zinqObjectId_Unlock(t);
    for (;;) {
        _zinqTcpSocket socket = nullptr;
        _zinqTcpSocketError e = _zinqTcpSocket_CreateConnect(&socket, conn->daemonGuilding,
                                                             ZINQ_ID_EVM_IO_QUEUE, conn->isLocal);
        if (e != ZINQTCPSOCKET_OK) {
            _zinqObjectId_Lock(t);
            return _zinqTcpSocket_MapStatus(e);
        }
        if (connectSocket(conn, socket)) {
            if (conn->enableKeepalive) _zinqTcpSocket_SetKeepaliveMode(socket, ZINQ_TRUE);
            _zinqTcpSocket_SetBlockingMode(socket, ZINQTCPSOCKET_SYNCHRONOUS);
            if (zinqLinkValidateCallback validate = gValidate.load(); validate != nullptr) {
                if (zinq_status s = validate(socket, conn->daemonName); s != ZINQ_OK) {
                    _zinqTcpSocket_Destroy(socket);
                    _zinqObjectId_Lock(t);
                    return s;
                }
            }
            return runLink(t, conn, socket);
        }
        _zinqTcpSocket_Destroy(socket);
        if (!allowSpawn) break;
        allowSpawn = ZINQ_FALSE;
        // A daemon started into a directory of local sockets that another user owns would
        // refuse it, and the socket found there may be that user's: none is started.
        if (conn->isLocal && !_zinqTcpSocket_LocalDirUsable(_zinqTcpSocket_LocalDir())) break;
        if (!_zinq_SpawnDaemon(ZINQ_LINK_DAEMON_PROGRAM, conn->daemonName)) {
            _zinq_derror("unable to start the daemon program %s.", ZINQ_LINK_DAEMON_PROGRAM);
            break;
        }
        _zinq_Sleep(kSpawnWait);
        if (!_zinq_IsOpen()) break;
    }
    _zinqObjectId_Lock(t);
    return ZINQ_DAEMON_NOT_CONNECTED;
}

extern "C" zinq_bool _zinqLink_ReadVersion(_zinqTcpSocket socket,
                                           _zinqLnkVersionRec *record) noexcept
{
    return readAll(socket, record, sizeof *record) && _zinq_get_u32(record->zero) == 0
               ? ZINQ_TRUE
               : ZINQ_FALSE;
}

extern "C" zinq_bool _zinqLink_WriteVersion(_zinqTcpSocket socket,
                                            const _zinqLnkVersionRec *record) noexcept
{
    return writeAll(socket, record, sizeof *record) ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool _zinqLink_ReadTransport(_zinqTcpSocket socket,
                                             _zinqIPQTransportRec *record) noexcept
{
    return readAll(socket, record, sizeof *record) ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool _zinqLink_WriteTransport(_zinqTcpSocket socket,
                                              const _zinqIPQTransportRec *record) noexcept
{
    return writeAll(socket, record, sizeof *record) ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" void _zinqLink_SetValidateCallback(zinqLinkValidateCallback callback) noexcept
{
    gValidate.store(callback);
}

extern "C" void _zinqLink_SetHandshakeTimeLimit(zinq_f64 seconds) noexcept
{
    gHandshakeLimit.store(seconds);
}

extern "C" zinq_status _zinqLink_SendInitMsg(_zinqTransport t) noexcept
{
    _zinqNetwork conn = t->connection;
    // A transport that a daemon or add-on library makes for itself says "rc" false while it
    // is being created.
    const bool creatingInternal = t->internal && conn->sessionName[0] == '\0';
    const zinq_bool readyCheck =
        !creatingInternal && zinq::relaxedLoad(__libzinqGlobal__.qzdmReadyCheck) ? ZINQ_TRUE
                                                                                 : ZINQ_FALSE;
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return ZINQ_NO_MEMORY;
    zinq_status s = zinqMsg_AddStringEx(msg, "mtype", "I", 0);
    auto add = [&s](auto op) {
        if (s == ZINQ_OK) s = op();
    };
    add([&] { return zinqMsg_AddStringEx(msg, "userid", conn->userName, 0); });
    if (conn->sessionName[0] != '\0')
        add([&] { return zinqMsg_AddStringEx(msg, "session", conn->sessionName, 0); });
    add([&] { return zinqMsg_AddStringEx(msg, "service", conn->serviceNameForDaemon, 0); });
    add([&] { return zinqMsg_AddStringEx(msg, "network", conn->networkName, 0); });
    add([&] { return zinqMsg_AddI32Ex(msg, "vmaj", ZINQ_VERSION_MAJOR, 0); });
    add([&] { return zinqMsg_AddI32Ex(msg, "vmin", ZINQ_VERSION_MINOR, 0); });
    add([&] { return zinqMsg_AddI32Ex(msg, "vupd", ZINQ_VERSION_UPDATE, 0); });
    add([&] { return zinqMsg_AddI32Ex(msg, "pid", conn->pid, 0); });
    add([&] { return zinqMsg_AddBoolEx(msg, "rc", readyCheck, 0); });
    if (conn->myAddress != 0)
        add([&] { return zinqMsg_AddIPAddr32Ex(msg, "ipaddr", conn->myAddress, 0); });
    if (conn->description != nullptr)
        add([&] { return zinqMsg_AddStringEx(msg, "descr", conn->description, 0); });
    if (conn->httpSpec != nullptr)
        add([&] { return zinqMsg_AddStringEx(msg, "http", conn->httpSpec, 0); });
    if (!conn->echo) add([&] { return zinqMsg_AddBoolEx(msg, "echo", ZINQ_FALSE, 0); });
    if (conn->hidden) add([&] { return zinqMsg_AddBoolEx(msg, "hide", ZINQ_TRUE, 0); });
    if (conn->reliability >= 0.0)
        add([&] { return zinqMsg_AddF64Ex(msg, "rli", conn->reliability, 0); });
    if (s == ZINQ_OK) s = sendOnLink(conn, msg);
    zinqMsg_Destroy(msg);
    return s;
}

namespace {

// The completion of a link queue's destroy: gives back the reference _zinqLink_Destroy took.
void linkGone(_zinqIPQ, void *transport)
{
    _zinqObjectId_ReleaseEx(transport, ZINQ_FALSE);
}

} // namespace

extern "C" void _zinqLink_Destroy(_zinqNetwork conn, _zinqIPQ link, zinq_bool graceful) noexcept
{
    // The transport outlives the link queue's last callback.
    _zinqObjectId_Retain(conn->transport);
    _zinqIPQ_SetCompletionArg(link, conn->transport);
    if (_zinqIPQ_DestroyEx(link, graceful, linkGone) != ZINQ_OK)
        _zinqObjectId_ReleaseEx(conn->transport, ZINQ_FALSE);
}

extern "C" void _zinqLink_TryToReconnect(zinqEvent event, zinqMsg, void *closure) noexcept
{
    zinq::ObjectRef<__zinqTransport> t;
    if (t.get(zinq::closureId(closure), ZINQ_OBJTYPE_TRANSPORT, true) != ZINQ_OK) {
        // The transport is gone: the timer must not fire again.
        zinqEvent_DestroyEx(event, nullptr);
        return;
    }
    // This timer fires once: the next attempt, if any, gets a timer of its own.
    zinqEvent_DestroyEx(event, nullptr);
    _zinqNetwork conn = t->connection;
    if (conn == nullptr) return;
    if (conn->daemonReconnectTimer == event) conn->daemonReconnectTimer = 0;
    if (t->destroyPending) return;
    for (;;) {
        if (_zinqLink_TryToConnect(t.get(), t->autoSpawn) == ZINQ_OK) {
            zinqTransportHook_RunHooks(t.get(), t->reconnectHooks, nullptr);
            return;
        }
        // Destroyed meanwhile, or another loss has armed the timer already. A library that is
        // closing makes no timer and destroys the transport after this thread has been joined:
        // a retry here would keep the close waiting for ever.
        if (t->destroyPending || conn->daemonReconnectTimer != 0 || !_zinq_IsOpen()) return;
        if (zinqEvent_CreateTimer(&conn->daemonReconnectTimer, ZINQ_ID_EVM_TIMER_QUEUE,
                                  _zinqLink_TryToReconnect, kRetryInterval,
                                  closure) == ZINQ_OK)
            return;
        conn->daemonReconnectTimer = 0;
        t.unlock();
        // In steps, so that a close meanwhile is not held for the whole interval.
        for (zinq_f64 slept = 0; slept < kRetryInterval && _zinq_IsOpen(); slept += kRetryStep)
            _zinq_Sleep(kRetryStep);
        t.lock();
        if (t->destroyPending) return;
    }
}

namespace {

// Messages from a peer's point-to-point engine, for the transport named by the closure.
void onPeerData(zinq_ipaddr32, _zinqDpa messages, void *closure)
{
    zinq::ObjectRef<__zinqTransport> t;
    if (t.get(zinq::closureId(closure), ZINQ_OBJTYPE_TRANSPORT, false) == ZINQ_OK) {
        _zinqNetwork_OnData(nullptr, messages, t.get());
        return;
    }
    for (zinq_u32 i = 0; messages != nullptr && i < messages->nU; ++i)
        if (messages->a[i] != nullptr) _zinqMsg_Release(static_cast<zinqMsg>(messages->a[i]));
    if (messages != nullptr) messages->nU = 0;
}

// Replies the engine could not deliver because the requester's engine leaves the handshake
// unanswered (it may be refusing handshakes for a while): they go through the daemon instead.
void onPeerHandback(zinq_ipaddr32, zinq_ipport16, _zinqDpa messages, void *closure)
{
    zinq::ObjectRef<__zinqTransport> t;
    if (t.get(zinq::closureId(closure), ZINQ_OBJTYPE_TRANSPORT, false) == ZINQ_OK &&
        messages->nU != 0)
        _zinqNetwork_SendDpa(t.get(), messages);
    for (zinq_u32 i = 0; i < messages->nU; ++i)
        if (messages->a[i] != nullptr) _zinqMsg_Release(static_cast<zinqMsg>(messages->a[i]));
    messages->nU = 0;
}

// Data lost towards (direction 0) or from a peer: an advisory to the transport's listeners.
void onPeerError(zinq_u8 direction, zinq_ipaddr32 address, zinq_ipport16, zinq_u32 bytesLost,
                 void *closure)
{
    zinqMsg msg = nullptr;
    if (zinqMsg_Create(&msg) != ZINQ_OK) return;
    if (_zinqAdvisory_BuildDataLoss(msg, direction, address, bytesLost) != ZINQ_OK) {
        zinqMsg_Destroy(msg);
        return;
    }
    zinqTransport_Distribute(zinq::closureId(closure), msg);
}

// The connect order of the parameter's form; 21 when no daemon answered. Transport locked.
zinq_status connectByForm(_zinqTransport t, _zinqNetwork conn, _zinqLinkForm form)
{
    struct Step {
        bool local;
        bool spawn; // the daemon may be started (when the transport allows it)
    };
    static constexpr Step kTcp[] = {{false, true}};
    static constexpr Step kLocal[] = {{true, true}};
    static constexpr Step kBare[] = {{true, false}, {false, false}, {true, true}, {false, false}};
    const Step *steps = form == ZINQ_LINK_FORM_TCP     ? kTcp
                        : form == ZINQ_LINK_FORM_LOCAL ? kLocal
                                                       : kBare;
    const size_t count = form == ZINQ_LINK_FORM_BARE ? std::size(kBare) : 1;
    zinq_status s = ZINQ_DAEMON_NOT_CONNECTED;
    for (size_t i = 0; i < count && s == ZINQ_DAEMON_NOT_CONNECTED; ++i) {
        // The bare form starts a daemon only when it may; without it, it stops there.
        if (form == ZINQ_LINK_FORM_BARE && steps[i].spawn && !t->autoSpawn) break;
        conn->isLocal = steps[i].local ? ZINQ_TRUE : ZINQ_FALSE;
        s = _zinqLink_TryToConnect(t, steps[i].spawn && t->autoSpawn ? ZINQ_TRUE : ZINQ_FALSE);
    }
    return s;
}

char *copyText(const char *text, size_t limit)
{
    if (text == nullptr) text = "";
    return strndup(text, limit);
}

} // namespace

extern "C" zinq_status _zinqNetwork_Create(_zinqTransport t, const char *service,
                                           const char *network, const char *daemon) noexcept
{
    auto *conn = static_cast<_zinqNetwork>(calloc(1, sizeof(__zinqNetwork)));
    if (conn == nullptr) return ZINQ_NO_MEMORY;
    if (__zinqMutex_Create(&conn->lock) != ZINQ_OK) {
        free(conn);
        return ZINQ_NO_MEMORY;
    }
    // From here the transport owns the record: its free releases whatever was made.
    conn->transport = t;
    conn->references = 1;
    conn->echo = ZINQ_TRUE;
    conn->reliability = -1.0;
    conn->isValid = ZINQ_TRUE;
    t->connection = conn;
    _zinq_GetCurrentTimeAsDouble(&conn->startTime);
    conn->pid = _zinq_GetProcessId();
    conn->enableKeepalive = ZINQ_TRUE;
    t->autoSpawn = true;
    conn->userName = strdup(_zinq_GetUserName());
    conn->serviceName = copyText(service, 255);
    conn->networkName = copyText(network, SIZE_MAX);
    if (conn->serviceName != nullptr)
        conn->serviceNameForDaemon = strndup(conn->serviceName, strcspn(conn->serviceName, ":"));
    if (char host[64]; _zinq_GetHostName(host, sizeof host))
        _zinq_GetHostByName(host, &conn->myAddress);
    if (daemon == nullptr || daemon[0] == '\0') daemon = ZINQ_LINK_DEFAULT_DAEMON;
    conn->daemonName = strdup(daemon);
    if (zinqMsg_Create(&conn->listenMsg) != ZINQ_OK) conn->listenMsg = nullptr;
    if (conn->userName == nullptr || conn->serviceName == nullptr ||
        conn->networkName == nullptr || conn->serviceNameForDaemon == nullptr ||
        conn->daemonName == nullptr || conn->listenMsg == nullptr)
        return ZINQ_NO_MEMORY;

    _zinqLinkTargetRec target;
    if (zinq_status s = _zinqLink_DecodeDaemon(daemon, &target); s != ZINQ_OK) return s;
    t->autoSpawn = target.autoSpawn != 0;
    conn->daemonAddress = target.address;
    conn->daemonPort = target.port;
    conn->daemonGuilding = target.guilding;
    if (target.form != ZINQ_LINK_FORM_TCP)
        if (zinq_status s = _zinqTcpSocket_BuildLocalPath(conn->pathname, sizeof conn->pathname,
                                                          conn->daemonName);
            s != ZINQ_OK)
            return s;
    if (conn->daemonAddress == 0 || conn->daemonAddress == htonl(INADDR_LOOPBACK) ||
        conn->daemonAddress == conn->myAddress)
        conn->enableKeepalive = ZINQ_FALSE;

    if (zinq_status s = connectByForm(t, conn, target.form); s != ZINQ_OK) return s;
    // The library's own links wait for the daemon without dropping and block senders on an
    // excessive backlog.
    zinq::MutexLock lock(conn->lock);
    if (conn->daemonLink != nullptr) {
        _zinqIPQ_SetLimits(conn->daemonLink, ZINQ_FALSE, 5, 0, _zinqNetwork_FastProducer, t);
        _zinqIPQ_SetBlockingOnExcessiveBacklog(conn->daemonLink, ZINQ_TRUE);
    }
    return ZINQ_OK;
}
