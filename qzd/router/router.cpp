// The routing daemon: router instances from the store's configuration and their neighbor links
// over TCP.
//
// Porting decision: the neighbor links are driven by one routing I/O thread of their own (poll
// over the listening, connecting and linked sockets, and the router timers), not by the event
// manager's queues; every routing step runs under the one routing mutex as the brackets have
// it. The frames on a link are the link queue's: an 8-byte header (big-endian size, magic
// 99 55 EE AA), pings of size 8, 8 zero bytes to terminate.
#include "qzd/router/router.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libqz/base/clock.h"
#include "libqz/base/log.h"
#include "libqz/base/buffer.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/subject/subject.h"
#include "libqz/transport/transport.h"
#include "qzd/clients/indaemon.h"
#include "qzd/core/cmdline.h"
#include "qzd/core/daemon.h"
#include "qzd/core/logtext.h"
#include "qzd/distribution/network.h"
#include "zinq/dispatcher.h"
#include "zinq/events.h"
#include "zinq/queue.h"
#include "zinq/transport.h"
#include "qzd/router/config.h"
#include "qzd/router/forward.h"
#include "qzd/router/inbox.h"
#include "qzd/router/interest.h"
#include "qzd/router/linkstate.h"
#include "qzd/router/localclients.h"
#include "qzd/router/protocol.h"
#include "qzd/router/tracker.h"
#include "qzd/router/zstream.h"

namespace {

using namespace qzrd;

// Row states.
constexpr int kDefined = 2;
constexpr int kUp = 3;
constexpr int kDown = 4;
// Down reasons.
constexpr int kReasonSilent = 1;
constexpr int kReasonBacklog = 2;
constexpr int kReasonRemoved = 3;
constexpr int kReasonPeerGone = 4;
constexpr int kReasonReplaced = 5;
constexpr int kReasonRestarted = 8;
// The routing log item of connections (-log 1).
constexpr zinq_i64 kLogConnections = 1;
// The routing log item of subject interest (-log 2).
constexpr zinq_i64 kLogInterest = 2;
// The routing log item of subject data (-log 4).
constexpr zinq_i64 kLogData = 4;
// Debug item: the routing table after each change.
constexpr unsigned kDebugRoutes = 3;
// Liveness: a check every 5 s; down at the 14th without traffic.
constexpr double kLinkCheckInterval = 5;
constexpr int kMaxSilentChecks = 13;
// Accepted connections that have not said who they are: given up after 30 s; at most 64 per
// instance and 8 per peer address, the oldest closed first.
constexpr double kUnidentifiedTimeout = 30;
constexpr size_t kMaxUnidentified = 64;
constexpr size_t kMaxUnidentifiedPerAddress = 8;
constexpr size_t kReadChunk = 65536;
// The largest frame of a connection that has not said who it is yet (its hello is far smaller).
constexpr zinq_u32 kMaxFirstFrame = 65536;

double monotonic()
{
    double now = 0;
    _zinq_GetMonotonicTimeAsDouble(&now);
    return now;
}

zinq_u32 clockSeconds()
{
    return static_cast<zinq_u32>(time(nullptr));
}

std::string dotted(zinq_ipaddr32 address)
{
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// One TCP connection carrying frames.
struct Conn {
    int fd = -1;
    bool connecting = false;
    std::vector<zinq_u8> in;
    std::vector<zinq_u8> out;
    double openedAt = 0;
    zinq_ipaddr32 peer = 0;
    bool traffic = false; // a frame arrived since the last liveness check
    bool closed = false;
    std::unique_ptr<NegotiatedStream> z; // scanning on compression ports and rows
    void *tls = nullptr;       // the TLS link of a secure neighbor or port (qzsrd)
    bool handshaking = false;  // its handshake has not ended yet
    bool tlsWantWrite = false; // its last step waits for the socket to take bytes
    // Its traffic for the state pages, and where the last rate sample began.
    qzrdLinkCountersRec count;
    double rateAt = 0;
    zinq_u64 rateBaseIn = 0, rateBaseOut = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// Another routing daemon on a local network (entry 0 of a network is this router).
struct LocalRouter {
    std::string lname;
    std::string name;
    zinq_ipaddr32 sid = 0;
    zinq_u32 prio = 0;
    zinq_u32 instance = 0;
    zinq_u32 vmaj = 0, vmin = 0, vupd = 0;
    // The administration listeners its hellos announce (ports in network order; 0 none).
    std::string httpHost, httpsHost;
    zinq_ipport16 httpPort = 0, httpsPort = 0;
    bool wantsToBeDesignated = false;
    bool hasGreaterAddress = false;
    bool isBetter = false;
    bool excluded = false;
    double downAt = 0;
    std::vector<Route> routes, previous; // computed with this router as the root
};

// What the listeners of a local network carry: they find their row again by these names,
// under the routing mutex.
struct LocalClosure {
    std::string instance;
    std::string network;
};

// A local network: the router's two clients on the service and the network (in its own
// daemon, or through another), their listeners on a private queue and the thread that
// dispatches it.
struct LocalNet {
    std::string name;
    std::string service;
    bool throughDaemon = false;
    LocalReconnect reconnect;                 // through a daemon: its protocol transport's
    zinqTransportHook reconnectHook = nullptr; // reconnects
    zinqTransport data = 0;
    zinqTransport protocol = 0;
    zinqQueue queue = 0;
    zinqDispatcher dispatcher = 0;
    std::vector<zinqEvent> listeners;
    std::unique_ptr<LocalClosure> closure;
    zinq_ipaddr32 source = 0;
    std::string hex;
    std::string host; // the inbox host text of this router's daemon (two tokens with -reuse-port)
    std::string lname;
    zinq_u32 prio = 10;
    std::vector<LocalRouter> routers; // [0] is this router
    int designated = -1;              // entry of the designated router; -1 none
    bool electionStarted = false;
    double initDesignatedAt = 0;
    std::string pseudo;
    int pseudoNode = -1;
    // The subject-interest tracker, its inbox for the daemons' replies and its timers.
    std::unique_ptr<InterestTracker> tracker;
    std::string inbox;
    zinq_u32 requests = 0;
    double resyncAt = 0;                 // 0: off
    std::map<DaemonKey, double> lossAt;  // loss back-offs
    // Per subject subscribed through this network: its listener and the sources counted.
    std::map<std::string, std::pair<zinqEvent, int>> dataListeners;
    TradeList ownTrade; // this router's imports and exports here
    // Whether some router here imports a subject, as of a generation of the trade lists.
    std::unordered_map<std::string, bool> imported;
    zinq_u64 importedGeneration = 0;
};
using LocalPtr = std::shared_ptr<LocalNet>;

struct Row {
    int index = 0;
    std::string name;
    std::string savedName; // a seek-any row's own name while it carries the peer's
    bool inUse = false;
    bool configured = false;
    bool seekAny = false;
    int state = kDefined;
    ConnPtr link;
    ConnPtr connect;
    zinq_u32 incarnation = 0;
    zinq_u32 peerIncarnation = 0;
    int downReason = 0;
    zinq_u32 connectAttempts = 0;
    zinq_u32 connections = 0; // times the link came up, for the state pages
    bool settled = false;
    std::optional<std::string> hostSpec;
    zinq_ipaddr32 address = kUnresolved;
    zinq_ipport16 remotePort = 0;
    zinq_ipport16 localPort = 0;
    zinq_ipaddr32 localAddress = 0;
    zinq_u32 cost = 1;
    bool compression = false;
    bool secure = false;
    std::string peerPem; // the certificate the neighbor must present when secure
    int silent = 0;
    double nextCheck = 0;
    LocalPtr local; // a local-network row
};

struct Pending {
    ConnPtr conn;
};

struct Instance {
    std::string name;
    std::vector<Row> rows; // row 0 is the router itself
    std::unique_ptr<LinkState> ls;
    FloodMemory flood;
    std::map<zinq_ipport16, int> listening; // local port -> socket
    std::vector<ConnPtr> unidentified;
    bool identityPending = false;
    double identityTimer = 0; // 0: off
    double nextHello = 0;
    double sendTimer = 0; // link-state send cycle; 0: off
    double nextRefresh = 0;
    double nextPurge = 0;
    zinq_u32 startClock = 0;
    std::mt19937 random{std::random_device{}()};
    // Interest and potential sources, their timers; the unicast routes of replies.
    std::unique_ptr<PotentialSources> psrc;
    std::unique_ptr<Interest> interest;
    double psrcAt = 0;              // 0: off
    std::map<int, double> changeAt; // per row: its subscription changes go out
    std::map<int, bool> overLimitLogged;
    std::map<std::string, UnicastRoute> unicast;
    zinq_u64 reversePathDrops = 0;

    int highestRow() const { return static_cast<int>(rows.size()) - 1; }
    Row *findNeighbor(const std::string &n)
    {
        for (size_t i = 1; i < rows.size(); ++i)
            if (rows[i].inUse && rows[i].name == n) return &rows[i];
        return nullptr;
    }
};

struct Router {
    std::recursive_mutex mutex;
    RoutingConfig config;
    std::map<std::string, std::unique_ptr<Instance>> instances;
    std::thread io;
    int wake[2] = {-1, -1};
    bool stopping = false;
    double helloInterval = 15;
    double firstHello = 3;
    double localDown = 65;
    double start = 0;
    // Local networks whose rows are gone: their transports and threads end outside the mutex.
    std::vector<LocalPtr> retired;
    std::vector<zinqEvent> retiredListeners;
};

Router *gRouter = nullptr;

// One daemon log line with the instance (or another name) as context. The context is a name
// from outside (the configuration's or a peer's) and is escaped here; every outside text among
// the arguments goes through esc() at the call.
void logLine(const std::string &context, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logLine(const std::string &context, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    _zinq_vderror(zinq::LogText(context.c_str()).c_str(), fmt, args);
    va_end(args);
}

// Outside text (a router's, neighbor's or network's name, a subject, what a peer sent) as it
// goes into a log line: `esc(name).c_str()`, alive to the end of the call's statement.
zinq::LogText esc(const std::string &text)
{
    return zinq::LogText(text.c_str());
}

// A line of a routing-state dump: its tab stops are the dump's own, each piece between them
// is escaped.
void logDumpLine(const std::string &context, const std::string &line)
{
    std::string shown;
    size_t from = 0;
    for (;;) {
        const size_t tab = line.find('\t', from);
        shown += esc(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from)).c_str();
        if (tab == std::string::npos) break;
        shown += '\t';
        from = tab + 1;
    }
    logLine(context, "%s", shown.c_str());
}

bool logConnections()
{
    return (gQzd.logFlags & kLogConnections) != 0;
}

void wakeLoop()
{
    if (gRouter != nullptr && gRouter->wake[1] >= 0) {
        const char b = 1;
        (void)!write(gRouter->wake[1], &b, 1);
    }
}

// TLS of secure neighbors: only the secure routing daemon has it; without it a secure
// neighbor never links.
const qzdNeighborTlsOpsRec *tlsOps()
{
    return gQzdFeatures.neighborTls;
}

void closeConn(const ConnPtr &c)
{
    if (!c || c->closed) return;
    c->closed = true;
    if (c->tls != nullptr) tlsOps()->close(c->tls);
    c->tls = nullptr;
    if (c->fd >= 0) close(c->fd);
    c->fd = -1;
}

// ---- sending ----

void sendToRow(Instance &inst, int index, zinqMsg message);

// One frame onto a connection's output, counted; false (with the reason) when the stream failed.
bool queueFrame(Conn &c, const std::vector<zinq_u8> &frame, std::string *why)
{
    if (c.z->encode(frame.data(), frame.size(), &c.out, why) != kStreamOk) return false;
    ++c.count.msgsOut;
    c.count.bytesOut += frame.size();
    c.count.peakBacklog = std::max<zinq_u64>(c.count.peakBacklog, c.out.size());
    return true;
}

zinq_status sendMessage(const ConnPtr &c, zinqMsg message)
{
    std::vector<zinq_u8> bytes;
    if (zinq_status s = frameBytes(message, &bytes); s != ZINQ_OK) return s;
    std::string why;
    if (!queueFrame(*c, bytes, &why)) {
        _zinq_derror("%s", why.c_str());
        return ZINQ_IO_FAILED;
    }
    return ZINQ_OK;
}

void linkDown(Instance &inst, int index, int reason);
Instance *instanceOf(const std::string &name);
int localRowOf(Instance &inst, const std::string &network);
void sendMyTradeList(Instance &inst, int index, zinq_u8 stype);
void announceLocalPotentialSource(Instance &inst, int index);
void handleLocalSubscriptionOrCancel(Instance &inst, int index, const std::string &subject,
                                     bool start);

// The socket's recv and send, through the TLS link when the connection has one: -1 with
// errno EAGAIN when nothing can move now.
ssize_t connRecv(const ConnPtr &c, void *buffer, size_t size)
{
    if (c->tls == nullptr) return recv(c->fd, buffer, size, 0);
    zinq_bool wantWrite = ZINQ_FALSE;
    const long n = tlsOps()->read(c->tls, buffer, size, &wantWrite);
    c->tlsWantWrite = wantWrite != ZINQ_FALSE;
    if (n >= 0) return n;
    errno = n == -1 ? EAGAIN : EIO;
    return -1;
}

ssize_t connSend(const ConnPtr &c, const void *data, size_t size)
{
    if (c->tls == nullptr) return send(c->fd, data, size, MSG_NOSIGNAL);
    zinq_bool wantWrite = ZINQ_FALSE;
    const long n = tlsOps()->write(c->tls, data, size, &wantWrite);
    c->tlsWantWrite = wantWrite != ZINQ_FALSE;
    if (n > 0) return n;
    errno = n == -1 ? EAGAIN : EIO;
    return -1;
}

// One step of a connection's TLS handshake: 1 ended, 0 not yet, -1 failed.
int handshakeStep(const ConnPtr &c)
{
    zinq_bool wantWrite = ZINQ_FALSE;
    const int r = tlsOps()->handshake(c->tls, &wantWrite);
    c->tlsWantWrite = wantWrite != ZINQ_FALSE;
    if (r == 1) c->handshaking = false;
    return r;
}

// The poll events a connection waits for besides reading.
short tlsEvents(const Conn &c)
{
    return c.tls != nullptr && c.tlsWantWrite ? POLLOUT : 0;
}

// A secure neighbor's connection carries the certificate configured for it; the check runs
// on every connection that would become the row's link, whatever port it came on.
bool checkPeerCertificate(Instance &inst, const Row &row, const ConnPtr &c, bool outgoing)
{
    if (!row.secure) return true;
    if (row.peerPem.empty()) {
        logLine(inst.name, "Connection '%s' that requires SSL does not specify a peer certificate.",
                esc(row.name).c_str());
        return false;
    }
    const int same = c->tls != nullptr && !c->handshaking
                         ? tlsOps()->peerIs(c->tls, row.peerPem.c_str())
                         : -1;
    if (same == 1) return true;
    if (outgoing)
        logLine(inst.name,
                "Failed to complete connection to neighbor %s because that neighbor did not "
                "provide %s certificate.",
                esc(row.name).c_str(), same < 0 ? "any" : "correct");
    else
        logLine(inst.name,
                "Rejecting incoming connection attempt from neighbor who claims to be %s, but did "
                "not provide correct certificate.",
                esc(row.name).c_str());
    return false;
}

void flushConn(Instance &inst, int rowIndex, const ConnPtr &c)
{
    // What was written since the last round leaves as one complete compressed stream.
    std::string why;
    if (c->z->flush(&c->out, &why) != kStreamOk) {
        _zinq_derror("%s", why.c_str());
        if (rowIndex > 0) linkDown(inst, rowIndex, kReasonPeerGone);
        return;
    }
    while (!c->out.empty() && !c->closed) {
        const ssize_t n = connSend(c, c->out.data(), c->out.size());
        if (n > 0) {
            c->count.totalOut += static_cast<zinq_u64>(n);
            if (c->z->compressing()) c->count.comprOut += static_cast<zinq_u64>(n);
            c->out.erase(c->out.begin(), c->out.begin() + n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        if (rowIndex > 0) {
            linkDown(inst, rowIndex, kReasonPeerGone);
        } else {
            closeConn(c);
        }
        return;
    }
    const zinq_u32 limitKb = [&] {
        InstanceConfig *ic = gRouter->config.findInstance(inst.name);
        return ic != nullptr ? ic->limitKb : 0;
    }();
    if (rowIndex > 0 && limitKb != 0 && c->out.size() > static_cast<size_t>(limitKb) * 1024)
        linkDown(inst, rowIndex, kReasonBacklog);
}

// ---- connecting ----

void stopConnect(Row &row)
{
    closeConn(row.connect);
    row.connect.reset();
}

void startConnect(Instance &inst, Row &row)
{
    if (row.address == kUnresolved || row.address == 0 || row.remotePort == 0) return;
    if (row.secure && tlsOps() == nullptr) return;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logLine(inst.name, "Failed to create connection socket: %d.", errno);
        return;
    }
    if (row.localAddress != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = row.localAddress;
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            close(fd);
            return;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = row.address;
    to.sin_port = row.remotePort;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        close(fd);
        return;
    }
    if (row.compression) {
        std::string why;
        if (!registerCompression(static_cast<zinq_u32>(gQzd.compressLevel), &why)) {
            logLine(inst.name, "%s", esc(why).c_str());
            logLine(inst.name, "Unable to register compression guilding.");
            close(fd);
            return;
        }
    }
    auto c = std::make_shared<Conn>();
    c->z = std::make_unique<NegotiatedStream>(row.compression);
    c->fd = fd;
    c->connecting = true;
    c->openedAt = monotonic();
    c->peer = row.address;
    row.connect = c;
}

bool resolveName(const std::string &spec, zinq_ipaddr32 *address)
{
    in_addr a{};
    if (inet_pton(AF_INET, spec.c_str(), &a) == 1) {
        *address = a.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(spec.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
    *address = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return true;
}

// A message for a neighbor row: on its link, or, without one, the reconnect path.
void sendToRow(Instance &inst, int index, zinqMsg message)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    if (row.local) {
        if (row.local->protocol != 0) zinqTransport_Send(row.local->protocol, message);
        return;
    }
    if (row.link) {
        if (sendMessage(row.link, message) != ZINQ_OK)
            logLine(inst.name, "Out of memory sending to neighbor.");
        return;
    }
    if (!row.inUse) return;
    stopConnect(row);
    if (row.connectAttempts % 2 == 0) startConnect(inst, row);
    if (row.connectAttempts % 4 == 0 && row.hostSpec) {
        // A host name that did not resolve yet is asked again.
        zinq_ipaddr32 address = kUnresolved;
        if (resolveName(*row.hostSpec, &address)) row.address = address;
    }
    ++row.connectAttempts;
}

// A protocol message to an up row only.
void sendProtocol(Instance &inst, int index, zinqMsg message)
{
    if (inst.rows[static_cast<size_t>(index)].state == kUp) sendToRow(inst, index, message);
}

void sendHello(Instance &inst, int index)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    Hello h;
    h.name = inst.name;
    h.inst = row.incarnation;
    h.vmaj = kVersionMajor;
    h.vmin = kVersionMinor;
    h.vupd = kVersionUpdate;
    h.zcpr = row.compression ? 1 : 0;
    h.up = monotonic() - gRouter->start;
    if (row.local) {
        const LocalNet &l = *row.local;
        h.prio = l.prio;
        if (l.designated >= 0) h.dr = l.routers[static_cast<size_t>(l.designated)].lname;
        h.lname = l.lname;
        h.sid = l.source;
        std::vector<zinq_u32> better, worse;
        for (size_t i = 1; i < l.routers.size(); ++i)
            if (!l.routers[i].excluded) (l.routers[i].isBetter ? better : worse).push_back(l.routers[i].sid);
        if (!better.empty()) h.bi = better;
        if (!worse.empty()) h.wi = worse;
    }
    zinqMsg m = nullptr;
    if (buildHello(h, &m) != ZINQ_OK) return;
    sendToRow(inst, index, m);
    zinqMsg_Destroy(m);
}

void performSendIdentity(Instance &inst)
{
    inst.identityTimer = 0;
    if (!inst.identityPending) return;
    const zinq_u32 rid = static_cast<zinq_u32>(inst.random());
    if (!inst.flood.accept(1, rid, clockSeconds())) return;
    inst.identityPending = false;
    Identity id;
    id.rid = rid;
    id.names = {inst.name};
    id.up = clockSeconds() - inst.startClock;
    zinqMsg m = nullptr;
    if (buildIdentity(id, &m) != ZINQ_OK) return;
    for (int r = 1; r <= inst.highestRow(); ++r)
        if (inst.rows[static_cast<size_t>(r)].inUse) sendProtocol(inst, r, m);
    zinqMsg_Destroy(m);
    inst.identityTimer = monotonic() + 1;
}

void identityPending(Instance &inst)
{
    inst.identityPending = true;
    if (inst.identityTimer == 0) performSendIdentity(inst);
}

void logRoutes(Instance &inst)
{
    if (!_qzd_DebugBit(kDebugRoutes)) return;
    for (const auto &line : inst.ls->routingTable(0, inst.ls->routes()))
        logDumpLine(inst.name, line);
}

// What follows from the routes: the routes of the other routers of each shared network, the
// unicast routes of replies, and the subscriptions (again, a step at a time) when anything
// changed.
void routesChanged(Instance &inst, bool changed)
{
    for (int r = 1; r <= inst.highestRow(); ++r) {
        Row &row = inst.rows[static_cast<size_t>(r)];
        if (!row.inUse || !row.local) continue;
        for (size_t i = 1; i < row.local->routers.size(); ++i) {
            LocalRouter &v = row.local->routers[i];
            if (v.excluded) continue;
            if (inst.ls->computeRoutesForOneNode(inst.ls->nodeId(v.name), &v.routes, &v.previous))
                changed = true;
        }
    }
    auto unicast = computeUnicastRoutes(
        *inst.ls,
        [&](int r) { return r > 0 && r <= inst.highestRow() && inst.rows[static_cast<size_t>(r)].local != nullptr; },
        [&](int r) {
            std::vector<UnicastPeer> peers;
            const LocalNet &l = *inst.rows[static_cast<size_t>(r)].local;
            for (size_t i = 1; i < l.routers.size(); ++i)
                if (!l.routers[i].excluded) peers.push_back({l.routers[i].sid, l.routers[i].routes});
            return peers;
        },
        [&](int r) { return inst.rows[static_cast<size_t>(r)].cost; });
    if (unicast.size() != inst.unicast.size() ||
        !std::equal(unicast.begin(), unicast.end(), inst.unicast.begin(), [](const auto &a, const auto &b) {
            return a.first == b.first && a.second.hop == b.second.hop && a.second.cost == b.second.cost &&
                   a.second.via == b.second.via;
        }))
        inst.unicast = std::move(unicast);
    if (changed && inst.interest) inst.interest->updateAll();
}

void computeRoutes(Instance &inst)
{
    const bool changed = inst.ls->computeRoutes();
    if (changed) logRoutes(inst);
    routesChanged(inst, changed);
}

// ---- rows ----

int addRow(Instance &inst, const std::string &name)
{
    for (size_t i = 1; i < inst.rows.size(); ++i)
        if (!inst.rows[i].inUse) {
            inst.rows[i] = Row{};
            inst.rows[i].index = static_cast<int>(i);
            inst.rows[i].name = name;
            inst.rows[i].inUse = true;
            inst.rows[i].incarnation = clockSeconds() + 1;
            return static_cast<int>(i);
        }
    Row row;
    row.index = static_cast<int>(inst.rows.size());
    row.name = name;
    row.inUse = true;
    row.incarnation = clockSeconds() + 1;
    inst.rows.push_back(std::move(row));
    return inst.highestRow();
}

void freeRow(Instance &inst, int index)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    stopConnect(row);
    closeConn(row.link);
    if (row.local) gRouter->retired.push_back(row.local);
    row = Row{};
    row.index = index;
}

void linkDown(Instance &inst, int index, int reason)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    row.downReason = reason;
    const int node = inst.ls->nodeId(row.name);
    if (row.state == kUp) {
        if (logConnections()) {
            if (reason == kReasonSilent)
                logLine(inst.name, "Disconnected from %s due to absence of heartbeats.",
                        esc(row.name).c_str());
            else if (reason == kReasonBacklog)
                logLine(inst.name, "Disconnected from %s due to excessive backlog.", esc(row.name).c_str());
            else
                logLine(inst.name, "Disconnected from %s (%u).", esc(row.name).c_str(),
                        static_cast<unsigned>(reason));
        }
        row.state = kDown;
        inst.interest->forgetRow(index);
        inst.overLimitLogged.erase(index);
        if (row.seekAny && !row.savedName.empty()) row.name = row.savedName;
        row.settled = false;
        closeConn(row.link);
        row.link.reset();
        row.connectAttempts = 0;
        inst.ls->updateLink(0, node, kOwnChange, 0, kInfiniteCost, clockSeconds(), index);
        inst.ls->sendLinkState(-1, -1, 0);
        computeRoutes(inst);
    } else {
        closeConn(row.link);
        row.link.reset();
        row.connectAttempts = 0;
    }
    if (!row.configured && reason != kReasonReplaced) freeRow(inst, index);
}

void handleConnectOnHello(Instance &inst, int index, const Hello &h)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    sendHello(inst, index);
    row.state = kUp;
    ++row.connections;
    row.peerIncarnation = h.inst;
    row.silent = 0;
    if (logConnections()) logLine(inst.name, "Connected to %s.", esc(row.name).c_str());
    stopConnect(row);
    row.nextCheck = monotonic() + kLinkCheckInterval;
    const int node = inst.ls->nodeId(row.name);
    inst.ls->updateLink(0, node, kOwnChange, 0, row.cost, clockSeconds(), index);
    computeRoutes(inst);
    if (inst.name > row.name) {
        inst.ls->sendLinkState(index, -1, 1);
        inst.ls->sendLinkState(-1, index, 0);
        inst.psrc->send(index, -1, 1);
    } else {
        inst.ls->sendLinkState(-1, index, 0);
    }
}

// A hello on a known row (the parser's steps for a neighbor row). False: the connection that
// brought it is refused and closed.
bool handleHello(Instance &inst, int index, const Hello &h)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    if (h.name == inst.name) {
        logLine(inst.name,
                "Configuration error. Router name '%s' is not globally unique. Neighbor '%s' "
                "claims to have that name. This must be corrected immediately to avoid data loss "
                "and possible global network outage.",
                esc(inst.name).c_str(), esc(row.name).c_str());
        identityPending(inst);
        return false;
    }
    if (!row.settled) {
        const bool old = h.vmaj < 7 || (h.vmaj == 7 && h.vmin == 0);
        if (row.compression && (old || h.zcpr == 0)) {
            logLine(inst.name,
                    "Warning: Could not use compression because neighbor '%s' is not configured "
                    "to use compression",
                    esc(row.name).c_str());
            if (row.link) row.link->z->peerStaysPlain();
        } else if (row.compression) {
            if (row.link) row.link->z->compressOutput();
        } else if (!row.compression && h.zcpr != 0)
            logLine(inst.name,
                    "Warning: Could not use compression. Neighbor '%s' requested using "
                    "compression while this router is not configured to use compression.",
                    esc(row.name).c_str());
        row.settled = true;
    }
    if (row.state == kUp) {
        if (h.inst != row.peerIncarnation) linkDown(inst, index, kReasonRestarted);
        return true;
    }
    if (row.state != kDefined && row.state != kDown) return true;
    if (row.seekAny) {
        if (inst.findNeighbor(h.name) != nullptr) {
            logLine(inst.name,
                    "Simultaneous validated and any-name connections to the same neighbor are "
                    "not permitted: '%s' through '%s'.",
                    esc(h.name).c_str(), esc(row.name).c_str());
            return false;
        }
        row.savedName = row.name;
        row.name = h.name;
    } else if (h.name != row.name) {
        logLine(inst.name,
                "Connection with unexpected neighbor '%s' was established and discarded where "
                "connection with '%s' was anticipated.",
                esc(h.name).c_str(), esc(row.name).c_str());
        return false;
    }
    handleConnectOnHello(inst, index, h);
    return true;
}


// ---- local networks ----

std::string serviceText(const LocalNet &l)
{
    return l.service.empty() ? "<default>" : l.service;
}

// The election among the network's routers that are not excluded and whose priority is not 0.
// True when the designated router changed.
bool checkDesignated(Instance &inst, int index)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    LocalNet &l = *row.local;
    int best = -1;
    for (size_t i = 0; i < l.routers.size(); ++i) {
        const LocalRouter &c = l.routers[i];
        if (c.excluded || c.prio == 0) continue;
        if (best < 0) {
            best = static_cast<int>(i);
            continue;
        }
        const LocalRouter &b = l.routers[static_cast<size_t>(best)];
        bool wins = false;
        if (c.wantsToBeDesignated != b.wantsToBeDesignated)
            wins = c.wantsToBeDesignated;
        else if (c.prio != b.prio)
            wins = c.prio > b.prio;
        else
            wins = c.lname > b.lname;
        if (wins) best = static_cast<int>(i);
    }
    const std::string oldName = l.designated >= 0 ? l.routers[static_cast<size_t>(l.designated)].lname : "";
    const std::string newName = best >= 0 ? l.routers[static_cast<size_t>(best)].lname : "";
    if (oldName == newName) {
        l.designated = best;
        return false;
    }
    const bool was = l.designated >= 0 && l.routers[static_cast<size_t>(l.designated)].name == inst.name;
    const bool now = best >= 0 && l.routers[static_cast<size_t>(best)].name == inst.name;
    l.designated = best;
    if (was || now) l.routers[0].wantsToBeDesignated = now;
    const int oldPseudo = l.pseudoNode;
    l.pseudo.clear();
    l.pseudoNode = -1;
    sendHello(inst, index);
    const zinq_u32 clock = clockSeconds();
    if (best >= 0) {
        l.pseudo = newName;
        l.pseudoNode = inst.ls->nodeId(newName);
    }
    if (oldPseudo >= 0) inst.ls->updateLink(0, oldPseudo, kOwnChange, 0, kInfiniteCost, clock, -1);
    if (was && oldPseudo >= 0)
        for (const auto &r : l.routers)
            inst.ls->updateLink(oldPseudo, inst.ls->nodeId(r.name), kOwnChange, 0, kInfiniteCost,
                                clock, -1);
    if (now)
        for (const auto &r : l.routers)
            if (!r.excluded)
                inst.ls->updateLink(l.pseudoNode, inst.ls->nodeId(r.name), kOwnChange, 0, 0, clock, -1);
    if (l.pseudoNode >= 0 && !l.routers[0].excluded)
        inst.ls->updateLink(0, l.pseudoNode, kOwnChange, 0, row.cost, clock, index);
    computeRoutes(inst);
    if (now && l.routers.size() >= 2) {
        inst.ls->sendLinkState(index, -1, 1);
        inst.ls->sendLinkState(-1, index, 0);
    } else {
        inst.ls->sendLinkState(-1, -1, 0);
    }
    // The network's potential sources go with the designated router.
    if (was && oldPseudo >= 0) {
        inst.psrc->withdraw(oldPseudo);
        inst.psrc->send(-1, -1, 0);
    }
    if (now) announceLocalPotentialSource(inst, index);
    if (now && l.routers.size() >= 2) inst.psrc->send(index, -1, 1);
    inst.interest->updateAll();
    return true;
}

// A hello from another router of the network: its entry found or made, kept alive, and the
// election run again when something it decides on changed.
void updateLocal(Instance &inst, int index, const Hello &h, int better)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    LocalNet &l = *row.local;
    LocalRouter *e = nullptr;
    for (size_t i = 1; i < l.routers.size(); ++i)
        if (l.routers[i].lname == *h.lname) e = &l.routers[i];
    bool fresh = false;
    if (e == nullptr) {
        LocalRouter r;
        r.lname = *h.lname;
        r.name = h.name;
        r.sid = *h.sid;
        r.hasGreaterAddress = r.lname > l.lname;
        l.routers.push_back(r);
        e = &l.routers.back();
        fresh = true;
        if (logConnections()) logLine(inst.name, "Found %s in %s.", esc(h.name).c_str(), esc(l.name).c_str());
        // What the newcomer may have missed before it knew us: our lists and sources, both ways.
        sendMyTradeList(inst, index, 1);
        inst.psrc->send(index, -1, 1);
    }
    if (e->excluded) return;
    const zinq_u32 oldPrio = e->prio;
    const bool oldWants = e->wantsToBeDesignated;
    const bool restarted = !fresh && e->instance != h.inst;
    e->wantsToBeDesignated = h.dr && *h.dr == *h.lname;
    const double uptime = monotonic() - gRouter->start;
    if (!fresh && !restarted) {
        if (better != 2 && (better == 1) == e->isBetter) e->isBetter = e->hasGreaterAddress;
    } else {
        e->isBetter = h.up > uptime;
    }
    e->name = h.name;
    e->prio = *h.prio;
    e->instance = h.inst;
    e->vmaj = h.vmaj;
    e->vmin = h.vmin;
    e->vupd = h.vupd;
    e->httpHost = h.host.value_or("");
    e->httpPort = h.port.value_or(0);
    e->httpsHost = h.hshost.value_or("");
    e->httpsPort = h.hsport.value_or(0);
    e->downAt = monotonic() + gRouter->localDown;
    if (restarted && logConnections()) {
        logLine(inst.name, "Lost %s in %s.", esc(h.name).c_str(), esc(l.name).c_str());
        logLine(inst.name, "Found %s in %s.", esc(h.name).c_str(), esc(l.name).c_str());
    }
    if (!fresh && !restarted && oldPrio == e->prio && oldWants == e->wantsToBeDesignated) return;
    sendHello(inst, index);
    if (l.electionStarted && !checkDesignated(inst, index) && l.designated == 0) {
        const zinq_u32 clock = clockSeconds();
        inst.ls->updateLink(l.pseudoNode, inst.ls->nodeId(h.name), kOwnChange, 0, 0, clock, -1);
        inst.ls->sendLinkState(index, -1, 1);
        inst.ls->sendLinkState(-1, index, 0);
    }
    computeRoutes(inst);
}

// 65 s without a hello: the router has left the network.
void localDown(Instance &inst, int index, size_t entry)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    LocalNet &l = *row.local;
    LocalRouter &e = l.routers[entry];
    if (e.excluded) return;
    if (logConnections()) logLine(inst.name, "Lost %s in %s.", esc(e.name).c_str(), esc(l.name).c_str());
    e.excluded = true;
    const std::string name = e.name;
    inst.interest->forgetTrader(index, inst.ls->nodeId(e.lname));
    if (!checkDesignated(inst, index) && l.designated == 0) {
        inst.ls->updateLink(l.pseudoNode, inst.ls->nodeId(name), kOwnChange, 0, kInfiniteCost,
                            clockSeconds(), -1);
        inst.ls->sendLinkState(-1, -1, 0);
        computeRoutes(inst);
    }
    // The entry goes; the designated router's place in the list follows it.
    const std::string designated =
        l.designated >= 0 ? l.routers[static_cast<size_t>(l.designated)].lname : "";
    l.routers.erase(l.routers.begin() + static_cast<std::ptrdiff_t>(entry));
    l.designated = -1;
    for (size_t i = 0; i < l.routers.size(); ++i)
        if (!designated.empty() && l.routers[i].lname == designated) l.designated = static_cast<int>(i);
    announceLocalPotentialSource(inst, index);
}

void initDesignated(Instance &inst, int index)
{
    LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    l.initDesignatedAt = 0;
    l.electionStarted = true;
    checkDesignated(inst, index);
}

// A hello on a local network (the parser's steps for a local-network row). `source` is the
// address of the daemon that put the message on the network.
void handleLocalHello(Instance &inst, int index, const Hello &h, zinq_ipaddr32 source)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    LocalNet &l = *row.local;
    if (h.name == inst.name && h.lname && *h.lname == l.lname) return; // our own
    // Mend: a hello is taken only from a router's own transport: it names its network identity
    // and daemon address, and the daemon that put it on the network is at that address. A
    // client of another daemon is not told where a message came from: through a daemon the
    // daemons' own refusal of routers' subjects from applications stands for that last check.
    const size_t slash = h.lname ? h.lname->find('/') : std::string::npos;
    char claimed[16] = "";
    if (h.sid) snprintf(claimed, sizeof claimed, "%08X", ntohl(*h.sid));
    if (!h.sid || slash == std::string::npos || h.lname->substr(0, slash) != claimed ||
        (!l.throughDaemon && *h.sid != source)) {
        logLine(inst.name, "Dropped a hello on local network '%s' from %s: not from a router.",
                esc(l.name).c_str(), dotted(source).c_str());
        return;
    }
    if (h.name == inst.name) {
        logLine(inst.name,
                "Configuration error. Router name '%s' is not globally unique. Check QZ Routing "
                "daemons within local network '%s'. This must be corrected immediately to avoid "
                "data loss and possible global network outage.",
                esc(inst.name).c_str(), esc(l.name).c_str());
        identityPending(inst);
        return;
    }
    if (!h.prio) return;
    if (*h.sid == l.source) {
        const double uptime = monotonic() - gRouter->start;
        if (h.up > uptime) {
            logLine(inst.name,
                    "Detected unrecoverable configuration error. For service '%s', detected a "
                    "co-located QZ Routing Daemon at %s. Co-located QZ Routing daemons cannot "
                    "establish a local network for the same service.",
                    esc(serviceText(l)).c_str(), dotted(*h.sid).c_str());
            fflush(nullptr);
            _exit(1);
        }
        logLine(inst.name,
                "Detected severe configuration error. For service '%s', detected a co-located QZ "
                "Routing Daemon at %s. Co-located QZ Routing daemons cannot establish a local "
                "network for the same service.",
                esc(serviceText(l)).c_str(), dotted(*h.sid).c_str());
        sendHello(inst, index);
        return;
    }
    int better = 2;
    if (h.bi && std::find(h.bi->begin(), h.bi->end(), l.source) != h.bi->end())
        better = 1;
    else if (h.wi && std::find(h.wi->begin(), h.wi->end(), l.source) != h.wi->end())
        better = 0;
    const std::string network = h.lname->substr(slash + 1);
    if (network != l.name) {
        logLine(inst.name,
                "Configuration error. For service '%s', our name for the local network is '%s', "
                "while another QZ Routing Daemon at %s claims that, for service '%s', the local "
                "network name is '%s'. Both daemons MUST use the same local network name for a "
                "given service.",
                esc(serviceText(l)).c_str(), esc(l.name).c_str(), dotted(*h.sid).c_str(),
                esc(serviceText(l)).c_str(), esc(network).c_str());
        return;
    }
    updateLocal(inst, index, h, better);
}

void handleIdentity(Instance &inst, int index, ProtocolMessage &m)
{
    Identity &id = m.identity;
    if (!inst.flood.accept(id.hop, id.rid, clockSeconds())) return;
    if (m.rtype == "f_id") {
        for (const auto &name : id.names)
            if (name == inst.name) {
                logLine(inst.name, "Our names:");
                logLine(inst.name, "\t%s", esc(inst.name).c_str());
                logLine(inst.name, "Incoming names:");
                for (const auto &n : id.names) logLine(inst.name, "\t%s", esc(n).c_str());
                // Mend: a claim received from the network never ends this router; it is
                // logged and not passed on.
                logLine(inst.name, "Detected severe configuration error. Name %s is not unique.",
                        esc(name).c_str());
                return;
            }
    }
    id.hop = static_cast<zinq_u8>(id.hop + 1);
    zinqMsg out = nullptr;
    if (buildIdentity(id, &out) != ZINQ_OK) return;
    for (int r = 1; r <= inst.highestRow(); ++r)
        if (r != index && inst.rows[static_cast<size_t>(r)].inUse) sendProtocol(inst, r, out);
    zinqMsg_Destroy(out);
}


// ---- interest ----

// The routing log items of subject interest (-log 2) and subject data (-log 4).
bool logInterest()
{
    return (gQzd.logFlags & kLogInterest) != 0;
}

bool logData()
{
    return (gQzd.logFlags & kLogData) != 0;
}

void onLocalData(zinqEvent, zinqMsg message, void *closure);

std::string hexAddress(zinq_ipaddr32 address)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%08X", ntohl(address));
    return hex;
}

// A listener on the network's data transport per subject this router subscribed to through
// the network, counted per source.
void changeDataListener(LocalNet &l, const std::string &subject, bool start)
{
    if (l.data == 0) return;
    auto it = l.dataListeners.find(subject);
    if (start) {
        if (it != l.dataListeners.end()) {
            ++it->second.second;
            return;
        }
        zinqEvent e = 0;
        if (zinqEvent_CreateListener(&e, l.queue, onLocalData, l.data, subject.c_str(),
                                     l.closure.get()) == ZINQ_OK)
            l.dataListeners[subject] = {e, 1};
        return;
    }
    if (it == l.dataListeners.end() || --it->second.second > 0) return;
    gRouter->retiredListeners.push_back(it->second.first);
    l.dataListeners.erase(it);
}

// The listen advisory of a subject this router now wants (or no longer wants) from its own
// network as the source.
void sendListenAdvisory(Instance &inst, int index, const std::string &subject, bool start)
{
    LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    zinqMsg m = nullptr;
    zinq_status s = zinqMsg_CreateEx(&m, 512);
    const std::string name = std::string("_QZ.INFO.SYSTEM.LISTEN.") + (start ? "START." : "STOP.") + subject;
    // The advisory names the router's clients on the network by the daemon's host.
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(m, "id", (l.hex + ".QZRD").c_str(), 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(m, "sub", subject.c_str(), 0);
    if (s == ZINQ_OK) s = zinqMsg_AddI32Ex(m, "refcnt", start ? 1 : 0, 0);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(m, "exptr", l.lname.c_str(), 0);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(m, name.c_str());
    if (s == ZINQ_OK) s = _zinqMsg_SetMsgType(m, "A");
    if (s == ZINQ_OK) s = zinqTransport_Send(l.protocol, m);
    if (s != ZINQ_OK)
        logLine(inst.name, "User subject %s could not be routed: %s", esc(subject).c_str(),
                zinqStatus_GetText(s));
    if (m != nullptr) zinqMsg_Destroy(m);
}

// One batch of subscription changes for a row: "rsub"/"rcan" to a neighbor; on a local network
// a data listener per source and "lsub"/"lcan" to the router nearer the source, or the listen
// advisory when the network itself is the source.
void sendStateChange(Instance &inst, int index, bool subscribe, const std::string &subject,
                     const std::vector<int> &sources)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    std::vector<std::string> names;
    for (int f : sources) names.push_back(inst.ls->nodeName(f));
    if (logInterest()) {
        const char *what = subscribe ? "subscription" : "cancel";
        if (names.size() == 1) {
            logLine(inst.name, "Sending %s for [%s] to %s for source %s.", what, esc(subject).c_str(),
                    esc(row.name).c_str(), esc(names[0]).c_str());
        } else {
            logLine(inst.name, "Sending %s for [%s] to %s for sources:", what, esc(subject).c_str(),
                    esc(row.name).c_str());
            for (const auto &n : names) logLine(inst.name, "\t\t%s", esc(n).c_str());
        }
    }
    Subscription m;
    m.subjects = {subject};
    m.sources = names;
    if (row.local) {
        LocalNet &l = *row.local;
        for (size_t i = 0; i < sources.size(); ++i) changeDataListener(l, subject, subscribe);
        if (sources.size() == 1 && sources[0] == l.pseudoNode) {
            sendListenAdvisory(inst, index, subject, subscribe);
            return;
        }
        m.kind = subscribe ? Kind::Lsub : Kind::Lcan;
        m.exptr = l.lname;
    } else {
        m.kind = subscribe ? Kind::Rsub : Kind::Rcan;
    }
    zinqMsg msg = nullptr;
    if (zinq_status s = buildSubscription(m, &msg); s != ZINQ_OK) {
        logLine(inst.name, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(s));
        return;
    }
    sendProtocol(inst, index, msg);
    zinqMsg_Destroy(msg);
}

void logReceived(Instance &inst, int index, const std::string &subject, bool start,
                 const std::string &source)
{
    if (!logInterest()) return;
    logLine(inst.name, "Received %s for [%s] from %s for source %s.", start ? "subscription" : "cancel",
            esc(subject).c_str(), esc(inst.rows[static_cast<size_t>(index)].name).c_str(), esc(source).c_str());
}

// A change of interest of a local network's clients (the tracker's report).
void handleLocalSubscriptionOrCancel(Instance &inst, int index, const std::string &subject,
                                     bool start)
{
    logReceived(inst, index, subject, start, inst.rows[static_cast<size_t>(index)].name);
    inst.interest->local(subject, start, index);
}

// "rsub"/"rcan" from a neighbor: per subject, once per source this router knows.
void handleRoutedSubscription(Instance &inst, int index, const Subscription &m)
{
    const Row &row = inst.rows[static_cast<size_t>(index)];
    if (row.state != kUp || row.local) return;
    const bool start = m.kind == Kind::Rsub;
    std::vector<int> sources;
    for (const auto &name : m.sources)
        if (const int id = inst.ls->findNode(name); id > 0) sources.push_back(id);
    for (const auto &subject : m.subjects)
        for (int source : sources) {
            logReceived(inst, index, subject, start, inst.ls->nodeName(source));
            if (inst.interest->neighbor(subject, start, source, index)) continue;
            if (!inst.overLimitLogged[index])
                logLine(inst.name,
                        "Neighbor %s asks for more than %zu subjects: further subscriptions are "
                        "dropped.",
                        esc(row.name).c_str(), kMaxNeighborSubjects);
            inst.overLimitLogged[index] = true;
        }
}

// Whether `lname` is another router the local network of row `index` knows (not excluded).
bool knownLocalRouter(const Instance &inst, int index, const std::string &lname)
{
    const LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    for (size_t i = 1; i < l.routers.size(); ++i)
        if (!l.routers[i].excluded && l.routers[i].lname == lname) return true;
    return false;
}

// "lsub"/"lcan" from another router of a local network, for the sources it names.
void processLocalSubscriptionOrCancel(Instance &inst, int index, const Subscription &m)
{
    if (!knownLocalRouter(inst, index, m.exptr)) return;
    const int router = inst.ls->nodeId(m.exptr);
    const bool start = m.kind == Kind::Lsub;
    std::vector<int> sources;
    for (const auto &name : m.sources)
        if (const int id = inst.ls->findNode(name); id > 0) sources.push_back(id);
    for (const auto &subject : m.subjects)
        for (int source : sources) {
            logReceived(inst, index, subject, start, inst.ls->nodeName(source));
            inst.interest->localRouter(subject, start, index, router, source);
        }
}

// This router's trade list on a local network.
void sendMyTradeList(Instance &inst, int index, zinq_u8 stype)
{
    TradeList t = inst.rows[static_cast<size_t>(index)].local->ownTrade;
    t.stype = stype;
    zinqMsg m = nullptr;
    if (buildTradeList(t, &m) != ZINQ_OK) return;
    sendProtocol(inst, index, m);
    zinqMsg_Destroy(m);
}

// The designated router announces the subjects its network exports as the network's.
void announceLocalPotentialSource(Instance &inst, int index)
{
    LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    if (l.designated != 0 || l.pseudoNode < 0) return;
    std::set<int> routers;
    for (const auto &r : l.routers)
        if (!r.excluded) routers.insert(inst.ls->nodeId(r.lname));
    std::set<std::string> subjects;
    for (const auto &[subject, t] : inst.interest->exports(index))
        for (int n : t.nodes)
            if (routers.count(n) != 0) subjects.insert(subject);
    inst.psrc->announce(l.pseudoNode, subjects);
    inst.psrc->send(-1, -1, 0);
    inst.interest->updateAll();
}

void processTradeList(Instance &inst, int index, const TradeList &t)
{
    if (!knownLocalRouter(inst, index, t.lname)) return;
    if (inst.interest->applyTradeList(index, inst.ls->nodeId(t.lname), t)) {
        announceLocalPotentialSource(inst, index);
        inst.interest->updateAll();
    }
    if (t.stype == 1) sendMyTradeList(inst, index, 2);
}

// ---- data ----

// An owned copy of a message with its whole envelope, in its data view; NULL on failure.
zinqMsg envelopeCopy(zinqMsg message)
{
    zinqMsg whole = nullptr, copy = nullptr;
    if (zinqMsg_GetEnvelope(message, &whole) != ZINQ_OK) return nullptr;
    const zinq_status s = zinqMsg_CreateCopy(whole, &copy);
    zinqMsg_Destroy(whole);
    if (s != ZINQ_OK) return nullptr;
    if (_zinqMsg_ConvertEnvelopeToData(copy) != ZINQ_OK) {
        zinqMsg_Destroy(copy);
        return nullptr;
    }
    return copy;
}

bool fieldsOf(zinqMsg message, RoutingFields *out)
{
    zinqMsg whole = nullptr;
    if (zinqMsg_GetEnvelope(message, &whole) != ZINQ_OK) return false;
    const bool ok = readRoutingFields(whole, out);
    zinqMsg_Destroy(whole);
    return ok;
}

// Writes the routing fields of an owned message (data view before and after).
zinq_status setFields(zinqMsg message, const std::optional<std::string> &src, zinq_u8 hop,
                      bool dropOsrc)
{
    zinq_status s = _zinqMsg_ConvertDataToEnvelope(message);
    if (s == ZINQ_OK) s = writeRoutingFields(message, src, hop, dropOsrc);
    const zinq_status back = _zinqMsg_ConvertEnvelopeToData(message);
    return s != ZINQ_OK ? s : back;
}

std::string subjectOf(zinqMsg message)
{
    const char *text = nullptr;
    if (zinqMsg_GetSendSubject(message, &text) != ZINQ_OK || text == nullptr) return "";
    return text;
}

void traceData(Instance &inst, int index, const std::string &subject, bool received)
{
    if (!logData()) return;
    const Row &row = inst.rows[static_cast<size_t>(index)];
    logLine(inst.name, received ? "Received data on [%s] from %s %s." : "Sending data on [%s] to %s %s.",
            esc(subject).c_str(), row.local ? "local network" : "neighbor",
            row.local ? esc(row.local->name).c_str() : esc(row.name).c_str());
}

// The reply and subject of a message entering a local network: replies become routed inboxes
// that come back to a router of this network, a routed inbox for this network becomes the
// requester's own again, and data that no router here imports travels under the router data
// prefix.
// Whether the router or another router of the network imports a subject (remembered until
// the trade lists change).
bool importedHere(Instance &inst, int index, const std::string &subject)
{
    LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    if (l.importedGeneration != inst.interest->tradeGeneration() || l.imported.size() > 10000) {
        l.imported.clear();
        l.importedGeneration = inst.interest->tradeGeneration();
    }
    auto it = l.imported.find(subject);
    if (it != l.imported.end()) return it->second;
    const TradedScratch imports = collectTraded(inst.interest->imports(index), subject);
    bool imported = false;
    for (const auto &r : l.routers)
        imported = imported || (!r.excluded && imports.nodes.count(inst.ls->nodeId(r.lname)) != 0);
    l.imported.emplace(subject, imported);
    return imported;
}

void rewriteInbound(Instance &inst, int index, bool data, zinqMsg m)
{
    const LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    RoutingFields f;
    const char *reply = nullptr;
    if (zinqMsg_GetReplySubject(m, &reply) == ZINQ_OK && reply != nullptr && fieldsOf(m, &f) && f.src &&
        f.src->find('/') != std::string::npos) {
        const std::string r = rewriteReplySubject(reply, l.name, networkOfNode(*f.src), l.host,
                                                  [&](const std::string &d) {
            auto u = inst.unicast.find(d);
            if (u == inst.unicast.end() || u->second.hop != index || u->second.via == 0)
                return std::string();
            return hexAddress(u->second.via);
        });
        if (!r.empty()) zinqMsg_SetReplySubject(m, r.c_str());
    }
    const std::string subject = subjectOf(m);
    if (isInboxOrDirect(subject)) {
        bool routed = false;
        const std::string unwrapped = unwrapRoutedInbox(subject, l.name, &routed);
        if (routed) zinqMsg_SetSendSubject(m, unwrapped.c_str());
        return;
    }
    if (data && !importedHere(inst, index, subject))
        zinqMsg_SetSendSubject(m, (kDataPrefix + subject).c_str());
}

// One message out on a row: on a neighbor's link (the frame made once by the caller), or
// published into a local network, marked so that the routers there do not take it back from
// their own daemon.
void sendDataToRow(Instance &inst, int index, zinqMsg m, const std::vector<zinq_u8> &frame,
                   bool data)
{
    Row &row = inst.rows[static_cast<size_t>(index)];
    if (!row.local) {
        if (!row.link || row.state != kUp) return;
        std::string why;
        if (queueFrame(*row.link, frame, &why)) wakeLoop();
        return;
    }
    LocalNet &l = *row.local;
    zinqMsg c = envelopeCopy(m);
    if (c == nullptr) {
        logLine(inst.name, "%s:%d: %s.", __FILE__, __LINE__, zinqStatus_GetText(ZINQ_NO_MEMORY));
        return;
    }
    rewriteInbound(inst, index, data, c);
    _zinqMsg_PreserveEnvelopeOnSend(c);
    c->marked = 1;
    zinqTransport_Send(data ? l.data : l.protocol, c);
    zinqMsg_Destroy(c);
}

int firstHopOf(Instance &inst, const std::string &name)
{
    const int id = inst.ls->findNode(name);
    if (id < 0 || static_cast<size_t>(id) >= inst.ls->routes().size()) return -1;
    return inst.ls->routes()[static_cast<size_t>(id)].hop;
}

// Data for the rows that want its source: accepted only from the row on the route back to the
// source, so that copies over redundant paths die at the first router they reach.
void routeData(Instance &inst, int incoming, zinqMsg m, const RoutingFields &f)
{
    bool stripped = false;
    const std::string subject = stripDataPrefix(subjectOf(m), &stripped);
    if (subject.empty()) return;
    const SourceCheck check = checkSource(f, incoming, [&](const std::string &n) { return firstHopOf(inst, n); });
    if (!check.accept) {
        ++inst.reversePathDrops;
        if (logData())
            logLine(inst.name, "Dropped data on [%s] from %s: source %s is not reached through it.",
                    esc(subject).c_str(), esc(inst.rows[static_cast<size_t>(incoming)].name).c_str(),
                    f.src ? f.src->c_str() : "");
        return;
    }
    const int source = inst.ls->findNode(check.source);
    if (source < 0) return;
    std::set<int> rows = inst.interest->forwardRows(subject, incoming, source);
    if (check.other)
        if (const int other = inst.ls->findNode(*check.other); other >= 0)
            for (int r : inst.interest->forwardRows(subject, incoming, other)) rows.insert(r);
    if (rows.empty()) return;
    if (inst.rows[static_cast<size_t>(incoming)].local) traceData(inst, incoming, subject, true);
    if (stripped && zinqMsg_SetSendSubject(m, subject.c_str()) != ZINQ_OK) return;
    if (check.rewrite && setFields(m, check.source, f.hop.value_or(1), true) != ZINQ_OK) return;
    std::vector<zinq_u8> frame;
    bool framed = false;
    for (int r : rows) {
        if (!inst.rows[static_cast<size_t>(r)].local && !framed) {
            if (frameBytes(m, &frame) != ZINQ_OK) continue;
            framed = true;
        }
        traceData(inst, r, subject, false);
        sendDataToRow(inst, r, m, frame, true);
    }
}

// The routing fields of a message that came in on a local network: its source is the network
// when it has none; our own network's data coming back is dropped. False: drop.
bool appendRoutingFields(Instance &inst, int index, zinqMsg m, RoutingFields *f)
{
    const LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    if (!fieldsOf(m, f)) return false;
    if (!f->src) {
        if (l.pseudo.empty()) return false;
        f->src = l.pseudo;
        f->hop = 1;
    } else {
        if (!f->hop || *f->hop == 0xFF) return false;
        if (*f->src == l.pseudo && *f->hop > 1) return false;
        f->hop = static_cast<zinq_u8>(*f->hop + 1);
    }
    return setFields(m, f->src, *f->hop, false) == ZINQ_OK;
}

// Data published on a local network (interest listeners and the router data prefix).
void onLocalData(zinqEvent, zinqMsg message, void *closure)
{
    const auto *c = static_cast<const LocalClosure *>(closure);
    if (message->localOnly) return;
    zinqMsg m = envelopeCopy(message);
    if (m == nullptr) return;
    {
        std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
        Instance *inst = gRouter->stopping ? nullptr : instanceOf(c->instance);
        const int from = inst != nullptr ? localRowOf(*inst, c->network) : -1;
        RoutingFields f;
        if (from >= 0 && !isProtocolSubject(subjectOf(m)) && appendRoutingFields(*inst, from, m, &f))
            routeData(*inst, from, m, f);
    }
    zinqMsg_Destroy(m);
}

// A reply on its way to the network `destination`: into that network when it is one of ours,
// else toward it along the unicast route (on a local network addressed to the router there
// that goes on).
void forwardUnicast(Instance &inst, int incoming, const std::string &destination, zinqMsg m,
                    bool allowBack)
{
    int target = -1;
    for (int r = 1; r <= inst.highestRow() && target < 0; ++r) {
        const Row &row = inst.rows[static_cast<size_t>(r)];
        if (r != incoming && row.inUse && row.local && row.local->name == destination) target = r;
    }
    if (target < 0) {
        auto u = inst.unicast.find(destination);
        if (u == inst.unicast.end() || u->second.hop < 1) return;
        target = u->second.hop;
        if (!allowBack && target == incoming) return;
        if (inst.rows[static_cast<size_t>(target)].local) {
            if (u->second.via == 0) return;
            const std::string subject = rehostInbox(subjectOf(m), hexAddress(u->second.via));
            if (zinqMsg_SetSendSubject(m, subject.c_str()) != ZINQ_OK) return;
        }
    }
    std::vector<zinq_u8> frame;
    if (!inst.rows[static_cast<size_t>(target)].local && frameBytes(m, &frame) != ZINQ_OK) return;
    traceData(inst, target, subjectOf(m), false);
    sendDataToRow(inst, target, m, frame, false);
}

// Data from a neighbor: one hop more, then on along the routes.
void handleDataFromNeighbor(Instance &inst, int index, const ProtocolMessage &pm)
{
    _zinqBuffer buffer = _zinqBuffer_Create(static_cast<zinq_u32>(pm.frame.size()));
    if (buffer == nullptr) return;
    memcpy(buffer->data, pm.frame.data(), pm.frame.size());
    zinqMsg m = nullptr;
    const zinq_status created = _zinqMsg_CreateFromBuffer(&m, buffer, 0);
    _zinqBuffer_Release(buffer);
    if (created != ZINQ_OK) return;
    RoutingFields f;
    if (readRoutingFields(m, &f) && f.hop && *f.hop < 0xFF) {
        f.hop = static_cast<zinq_u8>(*f.hop + 1);
        if (writeRoutingFields(m, std::nullopt, *f.hop, false) == ZINQ_OK &&
            _zinqMsg_ConvertEnvelopeToData(m) == ZINQ_OK) {
            traceData(inst, index, pm.subject, true);
            std::string destination, requester;
            if (pm.subject.compare(0, 7, "_INBOX.") == 0) {
                if (parseRoutedInbox(pm.subject, &destination, &requester))
                    forwardUnicast(inst, index, destination, m, false);
            } else {
                routeData(inst, index, m, f);
            }
        }
    }
    zinqMsg_Destroy(m);
}

// A reply published on a local network to a routed inbox of this router: on toward the
// requester's network.
void onLocalInbox(zinqEvent, zinqMsg message, void *closure)
{
    const auto *c = static_cast<const LocalClosure *>(closure);
    std::string destination, requester;
    const char *subject = nullptr;
    if (zinqMsg_GetSendSubject(message, &subject) != ZINQ_OK || subject == nullptr ||
        !parseRoutedInbox(subject, &destination, &requester))
        return;
    zinqMsg m = envelopeCopy(message);
    if (m == nullptr) return;
    {
        std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
        Instance *inst = gRouter->stopping ? nullptr : instanceOf(c->instance);
        const int from = inst != nullptr ? localRowOf(*inst, c->network) : -1;
        RoutingFields f;
        if (from >= 0 && appendRoutingFields(*inst, from, m, &f)) {
            traceData(*inst, from, subject, true);
            forwardUnicast(*inst, from, destination, m, true);
        }
    }
    zinqMsg_Destroy(m);
}

// One protocol message on a known row. False: close the row's link.
bool handleProtocol(Instance &inst, int index, ProtocolMessage &m)
{
    switch (m.kind) {
    case Kind::Hello: return handleHello(inst, index, m.hello);
    case Kind::Links:
        if (inst.rows[static_cast<size_t>(index)].state == kUp) {
            const std::vector<Route> before = inst.ls->routes();
            inst.ls->handleLinks(index, m.links);
            const bool changed = before != inst.ls->routes();
            if (changed) logRoutes(inst);
            routesChanged(inst, changed);
        }
        return true;
    case Kind::Psrc:
        if (inst.rows[static_cast<size_t>(index)].state == kUp && inst.psrc->handle(index, m.psrc))
            inst.interest->updateAll();
        return true;
    case Kind::Tlst:
        if (inst.rows[static_cast<size_t>(index)].local) processTradeList(inst, index, m.tradeList);
        return true;
    case Kind::Lsub:
    case Kind::Lcan:
        if (inst.rows[static_cast<size_t>(index)].local)
            processLocalSubscriptionOrCancel(inst, index, m.subscription);
        return true;
    case Kind::Flooded: handleIdentity(inst, index, m); return true;
    case Kind::Rsub:
    case Kind::Rcan: handleRoutedSubscription(inst, index, m.subscription); return true;
    case Kind::Data:
        if (inst.rows[static_cast<size_t>(index)].state == kUp && !inst.rows[static_cast<size_t>(index)].local)
            handleDataFromNeighbor(inst, index, m);
        return true;
    default: return true;
    }
}

// The first message of an accepted connection: a hello that names an acceptable row.
void identify(Instance &inst, const ConnPtr &c, ProtocolMessage &m)
{
    if (m.kind != Kind::Hello || m.hello.name.empty()) {
        closeConn(c);
        return;
    }
    const Hello &h = m.hello;
    InstanceConfig *ic = gRouter->config.findInstance(inst.name);
    int index = -1;
    for (int r = 1; r <= inst.highestRow(); ++r) {
        Row &row = inst.rows[static_cast<size_t>(r)];
        if (!row.inUse || row.name != h.name) continue;
        if (!checkPeerCertificate(inst, row, c, false)) {
            closeConn(c);
            return;
        }
        // Mend: a plain neighbor is identified by its configured address as well as its name.
        const bool addressKnown = row.configured && row.address != kUnresolved && row.address != 0;
        if (addressKnown && row.address != c->peer) {
            logLine(inst.name,
                    "Rejecting connection request from '%s' at %s: the neighbor is configured at "
                    "%s.",
                    esc(h.name).c_str(), dotted(c->peer).c_str(), dotted(row.address).c_str());
            closeConn(c);
            return;
        }
        if (row.link && row.state == kUp) {
            // Mend: an unverified connection never displaces a link that is up.
            if (!addressKnown) {
                closeConn(c);
                return;
            }
            row.downReason = 7;
            linkDown(inst, r, 7);
        } else if (row.link) {
            closeConn(row.link);
            row.link.reset();
        }
        index = r;
        break;
    }
    if (index < 0 && h.name == inst.name) {
        logLine(inst.name,
                "Configuration error. Router name '%s' is not globally unique. Neighbor '%s' "
                "claims to have that name. This must be corrected immediately to avoid data loss "
                "and possible global network outage.",
                esc(inst.name).c_str(), dotted(c->peer).c_str());
        identityPending(inst);
        closeConn(c);
        return;
    }
    if (index < 0) {
        if (ic == nullptr || !ic->acceptAny) {
            logLine(inst.name, "Rejecting connection request from '%s'. No such neighbor configured.",
                    esc(h.name).c_str());
            closeConn(c);
            return;
        }
        index = addRow(inst, h.name);
        Row &row = inst.rows[static_cast<size_t>(index)];
        row.configured = false;
        row.localPort = ic->anyPort;
        row.cost = ic->anyCost;
        row.compression = ic->anyCompression;
    }
    inst.rows[static_cast<size_t>(index)].link = c;
    if (!handleHello(inst, index, h)) {
        Row &row = inst.rows[static_cast<size_t>(index)];
        closeConn(row.link);
        row.link.reset();
        if (!row.configured) freeRow(inst, index);
    }
}

// ---- the frames of a connection ----

// Cuts the complete frames at the front of c->in; false when the stream is broken or ends.
bool takeFrames(const std::string &context, const ConnPtr &c, std::vector<ProtocolMessage> *out,
                zinq_u32 maxFrame)
{
    size_t at = 0;
    bool ok = true;
    while (c->in.size() - at >= kFrameHeaderSize) {
        const zinq_u8 *p = c->in.data() + at;
        const zinq_u32 size = (zinq_u32{p[0]} << 24) | (zinq_u32{p[1]} << 16) |
                              (zinq_u32{p[2]} << 8) | p[3];
        const zinq_u32 magic = (zinq_u32{p[4]} << 24) | (zinq_u32{p[5]} << 16) |
                               (zinq_u32{p[6]} << 8) | p[7];
        if (magic == 0) {
            ok = false; // terminate
            break;
        }
        if (magic != 0x9955EEAAu || size < kFrameHeaderSize || size > maxFrame) {
            logLine(context, "Refused a frame from %s: %s.", dotted(c->peer).c_str(),
                    magic != 0x9955EEAAu ? "no frame header" : "impossible frame size");
            ok = false;
            break;
        }
        if (c->in.size() - at < size) break;
        c->traffic = true;
        c->count.bytesIn += size;
        if (size > kFrameHeaderSize) ++c->count.msgsIn;
        if (size > kFrameHeaderSize) {
            ProtocolMessage m;
            std::string why;
            switch (decodeFrame(p, size, &m, &why)) {
            case FrameResult::Ok: out->push_back(std::move(m)); break;
            case FrameResult::Dropped:
                logLine(context, "Dropped a \"%s\" message from %s: %s.", esc(m.rtype).c_str(),
                        dotted(c->peer).c_str(), esc(why).c_str());
                break;
            case FrameResult::Refused:
                logLine(context, "Refused a frame from %s: %s.", dotted(c->peer).c_str(),
                        esc(why).c_str());
                break;
            }
        }
        at += size;
    }
    c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(at));
    return ok;
}

// Reads what the socket has, through the stream's decompression in bounded steps; false when
// the connection ended or broke.
bool readConn(const std::string &context, const ConnPtr &c, std::vector<ProtocolMessage> *out,
              zinq_u32 maxFrame)
{
    constexpr size_t kMaxInflateStep = 1u << 20;
    if (c->handshaking) {
        const int r = handshakeStep(c);
        if (r < 0) return false;
        if (r == 0) return true;
    }
    std::vector<zinq_u8> chunk(kReadChunk);
    bool open = true;
    for (;;) {
        const ssize_t n = connRecv(c, chunk.data(), chunk.size());
        if (n == 0) {
            open = false;
            break;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) open = false;
            break;
        }
        std::string why;
        c->count.totalIn += static_cast<zinq_u64>(n);
        if (c->z->decode(chunk.data(), static_cast<size_t>(n), &c->in, kMaxInflateStep, &why) !=
            kStreamOk) {
            _zinq_derror("%s", why.c_str());
            return false;
        }
        if (c->z->inputCompressed()) c->count.comprIn += static_cast<zinq_u64>(n);
        if (!takeFrames(context, c, out, maxFrame)) return false;
        while (c->z->hasInput()) {
            if (c->z->decode(nullptr, 0, &c->in, kMaxInflateStep, &why) != kStreamOk) {
                _zinq_derror("%s", why.c_str());
                return false;
            }
            if (!takeFrames(context, c, out, maxFrame)) return false;
        }
        // TLS may hold decrypted bytes the socket no longer signals: read until it blocks.
        if (c->tls == nullptr && static_cast<size_t>(n) < chunk.size()) break;
    }
    return open && takeFrames(context, c, out, maxFrame);
}

// ---- listening ----

zinq_status startListen(Instance &inst, zinq_ipport16 port, zinq_ipaddr32 address)
{
    if (port == 0 || inst.listening.count(port) != 0) return ZINQ_OK;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return ZINQ_SOCKET_LIMIT;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = port;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        logLine(inst.name, "Could not listen on local port %u: %s.", ntohs(port), strerror(errno));
        close(fd);
        return ZINQ_INVALID_ARG;
    }
    inst.listening[port] = fd;
    return ZINQ_OK;
}

void stopListenUnlessUsed(Instance &inst, zinq_ipport16 port)
{
    auto it = inst.listening.find(port);
    if (it == inst.listening.end()) return;
    InstanceConfig *ic = gRouter->config.findInstance(inst.name);
    if (ic != nullptr && ic->acceptAny && ic->anyPort == port) return;
    for (int r = 1; r <= inst.highestRow(); ++r)
        if (inst.rows[static_cast<size_t>(r)].inUse && inst.rows[static_cast<size_t>(r)].configured &&
            inst.rows[static_cast<size_t>(r)].localPort == port)
            return;
    close(it->second);
    inst.listening.erase(it);
}

// A port of compression kind: accept-any with compression, or a neighbor configured for it.
bool compressedPort(Instance &inst, zinq_ipport16 port)
{
    InstanceConfig *ic = gRouter->config.findInstance(inst.name);
    if (ic == nullptr) return false;
    if (ic->acceptAny && ic->anyPort == port) return ic->anyCompression;
    for (const auto &n : ic->neighbors)
        if (n.localPort == port) return n.compression && !n.secure;
    return false;
}

// A port of secure kind: a secure neighbor listens on it.
bool securePort(Instance &inst, zinq_ipport16 port)
{
    InstanceConfig *ic = gRouter->config.findInstance(inst.name);
    if (ic == nullptr) return false;
    for (const auto &n : ic->neighbors)
        if (n.localPort == port && n.secure) return true;
    return false;
}

void acceptOn(Instance &inst, int listenFd, zinq_ipport16 listenPort)
{
    for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr *>(&from), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto c = std::make_shared<Conn>();
        c->z = std::make_unique<NegotiatedStream>(compressedPort(inst, listenPort));
        c->fd = fd;
        c->openedAt = monotonic();
        c->peer = from.sin_addr.s_addr;
        if (securePort(inst, listenPort)) {
            // TLS from the first byte; the handshake runs while the connection is unidentified
            // and counts against its caps and time.
            c->tls = tlsOps() != nullptr ? tlsOps()->open(fd, ZINQ_TRUE) : nullptr;
            if (c->tls == nullptr) {
                closeConn(c);
                continue;
            }
            c->handshaking = true;
        }
        // The caps: over them the oldest unidentified connection of the address (or of all)
        // is closed.
        size_t fromPeer = 0;
        for (const auto &u : inst.unidentified) fromPeer += u->peer == c->peer;
        auto oldest = [&](bool samePeer) {
            for (auto it = inst.unidentified.begin(); it != inst.unidentified.end(); ++it)
                if (!samePeer || (*it)->peer == c->peer) {
                    closeConn(*it);
                    inst.unidentified.erase(it);
                    return;
                }
        };
        if (fromPeer >= kMaxUnidentifiedPerAddress) oldest(true);
        if (inst.unidentified.size() >= kMaxUnidentified) oldest(false);
        inst.unidentified.push_back(c);
    }
}

// ---- configuration applied ----

Instance *instanceOf(const std::string &name)
{
    auto it = gRouter->instances.find(name);
    return it == gRouter->instances.end() ? nullptr : it->second.get();
}

void armSendTimer(Instance &inst, double seconds)
{
    inst.sendTimer = monotonic() + seconds;
}

zinq_status instanceAdded(InstanceConfig &ic)
{
    auto inst = std::make_unique<Instance>();
    Instance *raw = inst.get();
    raw->name = ic.name;
    raw->rows.resize(1);
    raw->rows[0].name = ic.name;
    raw->startClock = clockSeconds();
    LinkStateHooks hooks;
    hooks.clock = clockSeconds;
    hooks.armSendTimer = [raw](double s) { armSendTimer(*raw, s); };
    hooks.send = [raw](int row, const Links &l) {
        zinqMsg m = nullptr;
        if (buildLinks(l, &m) != ZINQ_OK) return;
        sendProtocol(*raw, row, m);
        zinqMsg_Destroy(m);
    };
    hooks.rowUp = [raw](int row) {
        return row > 0 && row <= raw->highestRow() && raw->rows[static_cast<size_t>(row)].state == kUp;
    };
    hooks.rowIsLocal = [raw](int row) {
        return row > 0 && row <= raw->highestRow() && raw->rows[static_cast<size_t>(row)].local != nullptr;
    };
    hooks.highestRow = [raw] { return raw->highestRow(); };
    hooks.rowName = [raw](int row) { return raw->rows[static_cast<size_t>(row)].name; };
    hooks.identityPending = [raw] { identityPending(*raw); };
    raw->ls = std::make_unique<LinkState>(ic.name, std::move(hooks));
    auto row = [raw](int r) -> Row * {
        return r > 0 && r <= raw->highestRow() ? &raw->rows[static_cast<size_t>(r)] : nullptr;
    };
    SourceHooks sh;
    sh.clock = clockSeconds;
    sh.nodeId = [raw](const std::string &n) { return raw->ls->nodeId(n); };
    sh.nodeName = [raw](int n) { return raw->ls->nodeName(n); };
    sh.isOwn = [raw](int n) { return raw->ls->isOwn(n); };
    sh.highestRow = [raw] { return raw->highestRow(); };
    sh.rowUp = [row](int r) { return row(r) != nullptr && row(r)->inUse && row(r)->state == kUp; };
    sh.send = [raw](int r, const Psrc &p) {
        zinqMsg m = nullptr;
        if (buildPsrc(p, &m) != ZINQ_OK) return;
        sendProtocol(*raw, r, m);
        zinqMsg_Destroy(m);
    };
    sh.armTimer = [raw](double seconds) {
        raw->psrcAt = monotonic() + seconds;
        wakeLoop();
    };
    sh.identityPending = [raw] { identityPending(*raw); };
    raw->psrc = std::make_unique<PotentialSources>(std::move(sh));
    InterestHooks ih;
    ih.highestRow = [raw] { return raw->highestRow(); };
    ih.nodeCount = [raw] { return raw->ls->nodeCount(); };
    ih.rowInUse = [row](int r) { return row(r) != nullptr && row(r)->inUse; };
    ih.rowUp = [row](int r) { return row(r) != nullptr && row(r)->inUse && row(r)->state == kUp; };
    ih.rowIsLocal = [row](int r) { return row(r) != nullptr && row(r)->local != nullptr; };
    ih.firstHop = [raw](int f) {
        const auto &routes = raw->ls->routes();
        return static_cast<size_t>(f) < routes.size() ? routes[static_cast<size_t>(f)].hop : -1;
    };
    ih.cost = [raw](int f) {
        const auto &routes = raw->ls->routes();
        return static_cast<size_t>(f) < routes.size() ? routes[static_cast<size_t>(f)].cost : kInfiniteCost;
    };
    ih.pseudoNode = [row](int r) { return row(r) != nullptr && row(r)->local ? row(r)->local->pseudoNode : -1; };
    ih.ownLname = [raw, row](int r) {
        return row(r) != nullptr && row(r)->local ? raw->ls->nodeId(row(r)->local->lname) : -1;
    };
    ih.peers = [raw, row](int r, int f) {
        std::vector<LocalPeer> peers;
        if (row(r) == nullptr || !row(r)->local) return peers;
        const LocalNet &l = *row(r)->local;
        for (size_t i = 1; i < l.routers.size(); ++i) {
            const LocalRouter &v = l.routers[i];
            if (v.excluded) continue;
            LocalPeer p;
            p.lname = raw->ls->nodeId(v.lname);
            if (static_cast<size_t>(f) < v.routes.size()) p.cost = v.routes[static_cast<size_t>(f)].cost;
            p.hasGreaterAddress = v.hasGreaterAddress;
            p.isBetter = v.isBetter;
            peers.push_back(p);
        }
        return peers;
    };
    ih.armTimer = [raw](int r, double seconds) {
        raw->changeAt[r] = monotonic() + seconds;
        wakeLoop();
    };
    ih.send = [raw](int r, bool subscribe, const std::string &subject, const std::vector<int> &sources) {
        sendStateChange(*raw, r, subscribe, subject, sources);
    };
    ih.nodeName = [raw](int n) { return raw->ls->nodeName(n); };
    raw->interest = std::make_unique<Interest>(std::move(ih), *raw->psrc);
    const double now = monotonic();
    raw->nextHello = now + gRouter->firstHello;
    raw->nextRefresh = now + kRefreshInterval;
    raw->nextPurge = now + kFloodMemory;
    gRouter->instances[ic.name] = std::move(inst);
    wakeLoop();
    return ZINQ_OK;
}

void instanceRemoved(InstanceConfig &ic)
{
    Instance *inst = instanceOf(ic.name);
    if (inst == nullptr) return;
    for (int r = 1; r <= inst->highestRow(); ++r) freeRow(*inst, r);
    for (auto &[port, fd] : inst->listening) close(fd);
    for (auto &c : inst->unidentified) closeConn(c);
    gRouter->instances.erase(ic.name);
}

zinq_status neighborAdded(InstanceConfig &ic, NeighborConfig &n)
{
    Instance *inst = instanceOf(ic.name);
    if (inst == nullptr) return ZINQ_NOT_FOUND;
    if (gQzd.idle) return ZINQ_OK;
    if (n.localPort != 0)
        if (zinq_status s = startListen(*inst, n.localPort, n.localAddress); s != ZINQ_OK) return s;
    const int index = addRow(*inst, n.name);
    Row &row = inst->rows[static_cast<size_t>(index)];
    row.configured = true;
    row.seekAny = n.seekAny;
    row.hostSpec = n.hostSpec;
    row.address = n.address;
    row.remotePort = n.remotePort;
    row.localPort = n.localPort;
    row.localAddress = n.localAddress;
    row.cost = n.cost;
    // A secure link is TLS whatever the compression flag says.
    row.compression = n.compression && !n.secure;
    row.secure = n.secure;
    row.peerPem = n.peerPem;
    wakeLoop();
    return ZINQ_OK;
}

void neighborRemoved(InstanceConfig &ic, NeighborConfig &n)
{
    Instance *inst = instanceOf(ic.name);
    if (inst == nullptr) return;
    for (int r = 1; r <= inst->highestRow(); ++r) {
        Row &row = inst->rows[static_cast<size_t>(r)];
        if (!row.inUse || !row.configured || (row.name != n.name && row.savedName != n.name)) continue;
        const zinq_ipport16 port = row.localPort;
        row.configured = false;
        linkDown(*inst, r, kReasonRemoved);
        if (inst->rows[static_cast<size_t>(r)].inUse) freeRow(*inst, r);
        stopListenUnlessUsed(*inst, port);
    }
}

zinq_status acceptAnyChanged(InstanceConfig &ic)
{
    Instance *inst = instanceOf(ic.name);
    if (inst == nullptr || gQzd.idle) return ZINQ_OK;
    if (ic.acceptAny) return startListen(*inst, ic.anyPort, ic.anyAddress);
    for (const auto &[port, fd] : std::map<zinq_ipport16, int>(inst->listening))
        stopListenUnlessUsed(*inst, port);
    return ZINQ_OK;
}


// ---- the local networks' clients ----

// Where a local network's listeners find their row: under the routing mutex.
int localRowOf(Instance &inst, const std::string &network)
{
    for (int r = 1; r <= inst.highestRow(); ++r) {
        const Row &row = inst.rows[static_cast<size_t>(r)];
        if (row.inUse && row.local && row.local->name == network) return r;
    }
    return -1;
}

// A routing protocol message published on a local network.
void onLocalProtocol(zinqEvent, zinqMsg message, void *closure)
{
    const auto *c = static_cast<const LocalClosure *>(closure);
    const zinq_ipaddr32 source = message->source;
    ProtocolMessage m;
    std::string why;
    const FrameResult read = decodeMessage(message, &m, &why);
    std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
    if (gRouter->stopping) return;
    Instance *inst = instanceOf(c->instance);
    if (inst == nullptr) return;
    const int index = localRowOf(*inst, c->network);
    if (index < 0) return;
    if (read != FrameResult::Ok) {
        logLine(inst->name, "Dropped a \"%s\" message on local network '%s' from %s: %s.",
                esc(m.rtype).c_str(), esc(c->network).c_str(), dotted(source).c_str(), esc(why).c_str());
        return;
    }
    if (m.kind == Kind::Hello) {
        handleLocalHello(*inst, index, m.hello, source);
        return;
    }
    // Mend: other kinds are taken only from the address of a router the network knows (through
    // a daemon, whose clients do not learn the address, while the network knows a router).
    const LocalNet &l = *inst->rows[static_cast<size_t>(index)].local;
    bool known = false;
    for (size_t i = 1; i < l.routers.size(); ++i)
        known = known || (!l.routers[i].excluded && (l.throughDaemon || l.routers[i].sid == source));
    if (!known) return;
    handleProtocol(*inst, index, m);
}



// Advisories of the network's daemons: listen, session and host changes for the tracker.
void onLocalAdvisory(zinqEvent, zinqMsg message, void *closure)
{
    const auto *c = static_cast<const LocalClosure *>(closure);
    const char *subjectText = nullptr;
    if (zinqMsg_GetSendSubject(message, &subjectText) != ZINQ_OK || subjectText == nullptr) return;
    const std::string subject = subjectText;
    // Routed advisories (those routers publish for remote interest) are not the network's own.
    const char *src = nullptr;
    if (zinqMsg_GetStringEx(message, "src", &src, 0) == ZINQ_OK) return;
    if (zinqMsg_GetStringEx(message, "exptr", &src, 0) == ZINQ_OK) return;
    std::vector<std::string> tokens;
    for (size_t at = 0;;) {
        const size_t dot = subject.find('.', at);
        tokens.push_back(subject.substr(at, dot == std::string::npos ? std::string::npos : dot - at));
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    if (tokens.size() < 5 || tokens[0] != "_QZ" || tokens[1] != "INFO" || tokens[2] != "SYSTEM") return;
    zinq_ipport16 cid = 0;
    zinq_u16 plain = 0;
    if (zinqMsg_GetIPPort16Ex(message, "cid", &cid, 0) != ZINQ_OK &&
        zinqMsg_GetU16Ex(message, "cid", &plain, 0) == ZINQ_OK)
        cid = htons(plain);
    std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
    if (gRouter->stopping) return;
    Instance *inst = instanceOf(c->instance);
    if (inst == nullptr) return;
    const int index = localRowOf(*inst, c->network);
    if (index < 0 || !inst->rows[static_cast<size_t>(index)].local->tracker) return;
    InterestTracker &t = *inst->rows[static_cast<size_t>(index)].local->tracker;
    if (tokens[3] == "LISTEN") {
        const char *id = nullptr, *sub = nullptr;
        zinq_i32 refcnt = 0;
        if (zinqMsg_GetStringEx(message, "id", &id, 0) != ZINQ_OK ||
            zinqMsg_GetStringEx(message, "sub", &sub, 0) != ZINQ_OK ||
            zinqMsg_GetI32Ex(message, "refcnt", &refcnt, 0) != ZINQ_OK)
            return;
        if (tokens[4] == "START" || tokens[4] == "STOP")
            t.listen(tokens[4] == "START", id, sub, refcnt, cid);
    } else if (tokens[3] == "SESSION") {
        const char *id = nullptr;
        if (tokens[4] == "STOP" && zinqMsg_GetStringEx(message, "id", &id, 0) == ZINQ_OK)
            t.sessionStop(id);
    } else if (tokens[3] == "HOST") {
        zinq_ipaddr32 host = 0;
        if (zinqMsg_GetIPAddr32Ex(message, "hostaddr", &host, 0) != ZINQ_OK) return;
        // A router's daemon that stops takes the router with it: lost at once.
        if (tokens[4] == "STOP") {
            LocalNet &l = *inst->rows[static_cast<size_t>(index)].local;
            for (size_t i = 1; i < l.routers.size(); ++i)
                if (!l.routers[i].excluded && l.routers[i].sid == host) {
                    localDown(*inst, index, i);
                    break;
                }
        }
        t.hostMessage(tokens[4], DaemonKey{host, cid});
    } else if (subject == "_QZ.INFO.SYSTEM.DAEMON.RESTARTED") {
        zinq_ipaddr32 host = 0;
        if (zinqMsg_GetIPAddr32Ex(message, "hostaddr", &host, 0) != ZINQ_OK) return;
        t.restarted(DaemonKey{host, cid});
    }
}

// A daemon's reply to the tracker's "get".
void onLocalReply(zinqEvent, zinqMsg message, void *closure)
{
    const auto *c = static_cast<const LocalClosure *>(closure);
    const char *subjectText = nullptr;
    if (zinqMsg_GetSendSubject(message, &subjectText) != ZINQ_OK || subjectText == nullptr) return;
    TrackerReply reply;
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(message, &count);
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsgField f{};
        if (zinqMsg_GetFieldByIndex(message, &f, i) != ZINQ_OK) continue;
        const std::string name = f.name != nullptr ? f.name : "";
        if (name == "end") reply.end = true;
        if (name == "not-active") reply.notActive = true;
        if (f.type == ZINQMSG_STRING && f.data.str != nullptr && f.size > 0 &&
            strnlen(f.data.str, f.size) + 1 == f.size)
            reply.strings.push_back(f.data.str);
        if (f.type == ZINQMSG_SUBJECT && (name.empty() || name == "pfx")) {
            char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
            if (_zinqSubject_ToString(text, sizeof text, static_cast<const zinq_u8 *>(f.data.buf)) != nullptr)
                reply.subjects.push_back({name == "pfx", text});
        }
    }
    std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
    if (gRouter->stopping) return;
    Instance *inst = instanceOf(c->instance);
    if (inst == nullptr) return;
    const int index = localRowOf(*inst, c->network);
    if (index < 0 || !inst->rows[static_cast<size_t>(index)].local->tracker) return;
    inst->rows[static_cast<size_t>(index)].local->tracker->response(subjectText, reply);
}

// The tracker of a local network, speaking through the network's protocol transport.
void makeTracker(Instance &inst, int index)
{
    LocalNet &l = *inst.rows[static_cast<size_t>(index)].local;
    const std::string instance = inst.name, network = l.name;
    auto find = [instance, network]() -> std::pair<Instance *, LocalNet *> {
        Instance *i = instanceOf(instance);
        if (i == nullptr) return {nullptr, nullptr};
        const int r = localRowOf(*i, network);
        if (r < 0) return {i, nullptr};
        return {i, i->rows[static_cast<size_t>(r)].local.get()};
    };
    TrackerHooks h;
    h.report = [find, network](const std::string &subject, bool start) {
        auto [i, net] = find();
        if (i == nullptr || net == nullptr) return;
        handleLocalSubscriptionOrCancel(*i, localRowOf(*i, network), subject, start);
    };
    h.request = [find](const DaemonKey &d, const std::string &what, const std::string &session) {
        auto [i, net] = find();
        if (net == nullptr || net->protocol == 0) return std::string();
        char to[64];
        snprintf(to, sizeof to, "_INBOX.%08X.DAEMON", ntohl(d.address));
        const std::string reply = net->inbox + ".SM." + std::to_string(net->requests++);
        zinqMsg m = nullptr;
        if (zinqMsg_CreateEx(&m, 1024) != ZINQ_OK) return std::string();
        zinq_status s = zinqMsg_AddStringEx(m, "op", "get", 0);
        if (s == ZINQ_OK) s = zinqMsg_AddStringEx(m, "what", what.c_str(), 0);
        if (s == ZINQ_OK && !session.empty()) s = zinqMsg_AddStringEx(m, "session", session.c_str(), 0);
        if (s == ZINQ_OK) s = zinqMsg_AddU8Ex(m, "locl", 1, 0);
        if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(m, to);
        if (s == ZINQ_OK) s = zinqMsg_SetReplySubject(m, reply.c_str());
        if (s == ZINQ_OK && d.port != 0) s = _zinqMsg_SetCommId(m, ntohs(d.port));
        if (s == ZINQ_OK) s = zinqTransport_Send(net->protocol, m);
        zinqMsg_Destroy(m);
        return s == ZINQ_OK ? reply : std::string();
    };
    h.timer = [find](double seconds) {
        auto [i, net] = find();
        if (net != nullptr) net->resyncAt = seconds > 0 ? monotonic() + seconds : 0;
    };
    h.lossTimer = [find](const DaemonKey &d, double seconds) {
        auto [i, net] = find();
        if (net != nullptr) net->lossAt[d] = monotonic() + seconds;
    };
    h.trace = [instance](const std::string &line) {
        if (_qzd_DebugBit(2)) logDumpLine(instance, line);
    };
    DaemonKey own{l.source, 0};
    // The comm id of the daemon that serves the transports; another daemon's is not known.
    own.port = l.throughDaemon ? 0 : gQzd.reusePort;
    l.tracker = std::make_unique<InterestTracker>(l.name, own, std::move(h));
}

// Ends what a local network's clients hold. Without the routing mutex: the dispatcher's thread
// may be waiting for it.
void endLocal(LocalNet &l)
{
    if (l.reconnectHook != nullptr) zinqTransportHook_Destroy(l.reconnectHook);
    l.reconnectHook = nullptr;
    for (zinqEvent e : l.listeners)
        if (e != 0) zinqEvent_DestroyEx(e, nullptr);
    l.listeners.clear();
    for (auto &[subject, e] : l.dataListeners) zinqEvent_DestroyEx(e.first, nullptr);
    l.dataListeners.clear();
    if (l.dispatcher != 0) zinqDispatcher_Destroy(l.dispatcher);
    l.dispatcher = 0;
    if (l.queue != 0) zinqQueue_DestroyEx(l.queue, nullptr, nullptr);
    l.queue = 0;
    if (l.data != 0) zinqTransport_Destroy(l.data);
    if (l.protocol != 0) zinqTransport_Destroy(l.protocol);
    l.data = l.protocol = 0;
}

void endRetired()
{
    std::vector<LocalPtr> retired;
    std::vector<zinqEvent> listeners;
    {
        std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
        retired.swap(gRouter->retired);
        listeners.swap(gRouter->retiredListeners);
    }
    for (zinqEvent e : listeners) zinqEvent_DestroyEx(e, nullptr);
    for (auto &l : retired) endLocal(*l);
}

// The daemon answers "status" with its host status asking every daemon of the network for
// theirs: the tracker hears at once of the daemons whose clients were there before us.
zinq_status requestStatus(const LocalNet &l)
{
    zinqMsg request = nullptr;
    zinq_status s = zinqMsg_Create(&request);
    if (s == ZINQ_OK) s = zinqMsg_AddStringEx(request, "op", "status", 0);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(request, ("_INBOX." + l.hex + ".DAEMON").c_str());
    if (s == ZINQ_OK && !l.throughDaemon && gQzd.reusePort != 0)
        s = _zinqMsg_SetCommId(request, ntohs(gQzd.reusePort));
    if (s == ZINQ_OK) s = zinqTransport_Send(l.protocol, request);
    if (request != nullptr) zinqMsg_Destroy(request);
    return s;
}

// The two clients of a local network and their listeners.
zinq_status makeLocal(const std::string &instance, const LocalConfig &lc, LocalNet &l)
{
    l.name = lc.name;
    l.service = lc.service.value_or("");
    l.throughDaemon = lc.throughDaemon;
    l.reconnect.wake = wakeLoop;
    zinq_status s = makeLocalTransports(lc, &l.data, &l.protocol, &l.reconnect, &l.reconnectHook);
    if (s == ZINQ_OK) s = _zinqTransport_GetSourceId(l.protocol, &l.source);
    char inbox[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (s == ZINQ_OK) s = zinqTransport_CreateInbox(l.protocol, inbox, sizeof inbox);
    if (s != ZINQ_OK) return s;
    l.inbox = inbox;
    char hex[24];
    snprintf(hex, sizeof hex, "%08X", ntohl(l.source));
    l.hex = hex;
    // Replies to routed inboxes reach this router's own daemon, also where several daemons of
    // the host share the network under -reuse-port.
    if (!l.throughDaemon) _qzd_HostIdText(l.source, hex, sizeof hex);
    l.host = hex;
    l.lname = l.hex + "/" + l.name;
    l.closure = std::make_unique<LocalClosure>(LocalClosure{instance, lc.name});
    s = zinqQueue_Create(&l.queue);
    struct Listen {
        bool protocol;
        std::string subject;
        zinqEventCallback callback;
    };
    const std::vector<Listen> listens = {
        {true, "_QZRD.P", onLocalProtocol},
        {true, "_QZ.QZRD.P", onLocalProtocol},
        {true, "_QZ.INFO.SYSTEM.>", onLocalAdvisory},
        {true, l.inbox + ".SM.*", onLocalReply},
        {true, "_INBOX.*.ROUTED.>", onLocalInbox},
        {true, "_INBOX.*.*.ROUTED.>", onLocalInbox},
        {false, "_QZRD.D.>", onLocalData},
        {false, "_QZ.QZRD.D.>", onLocalData},
    };
    for (const auto &w : listens) {
        if (s != ZINQ_OK) break;
        zinqEvent e = 0;
        s = zinqEvent_CreateListener(&e, l.queue, w.callback, w.protocol ? l.protocol : l.data,
                                     w.subject.c_str(), l.closure.get());
        if (s == ZINQ_OK) l.listeners.push_back(e);
    }
    if (s == ZINQ_OK) s = _qzd_WaitForListenInits(l.protocol);
    if (s == ZINQ_OK) s = zinqTransport_DisableMultipleMatch(l.data);
    if (s == ZINQ_OK) s = zinqDispatcher_CreateEx(&l.dispatcher, l.queue, -1);
    if (s == ZINQ_OK) s = requestStatus(l);
    return s;
}

zinq_status localAdded(InstanceConfig &ic, LocalConfig &lc)
{
    Instance *inst = instanceOf(ic.name);
    if (inst == nullptr) return ZINQ_NOT_FOUND;
    if (gQzd.idle) return ZINQ_OK;
    auto l = std::make_shared<LocalNet>();
    if (zinq_status s = makeLocal(ic.name, lc, *l); s != ZINQ_OK) {
        gRouter->retired.push_back(l);
        return s;
    }
    const int index = addRow(*inst, l->lname);
    Row &row = inst->rows[static_cast<size_t>(index)];
    row.configured = true;
    row.cost = lc.cost;
    row.state = kUp;
    LocalRouter self;
    self.lname = l->lname;
    self.name = ic.name;
    self.sid = l->source;
    self.prio = l->prio;
    self.instance = row.incarnation;
    self.vmaj = kVersionMajor;
    self.vmin = kVersionMinor;
    l->routers.push_back(self);
    l->initDesignatedAt = monotonic() + gRouter->firstHello;
    row.local = l;
    inst->ls->addOwnNode(inst->ls->nodeId(l->lname));
    // This router's own imports and exports on the network, as its trade list says them.
    l->ownTrade.lname = l->lname;
    l->ownTrade.exports = lc.exports;
    for (const auto &i : lc.imports) l->ownTrade.imports.push_back({i.subject, i.weight});
    inst->interest->applyTradeList(index, inst->ls->nodeId(l->lname), l->ownTrade);
    makeTracker(*inst, index);
    sendHello(*inst, index);
    wakeLoop();
    return ZINQ_OK;
}

// New import or export subjects of a local network: traded again, announced again.
void localSubjectsChanged(InstanceConfig &ic, LocalConfig &lc)
{
    Instance *inst = instanceOf(ic.name);
    if (inst == nullptr) return;
    const int index = localRowOf(*inst, lc.name);
    if (index < 0) return;
    LocalNet &l = *inst->rows[static_cast<size_t>(index)].local;
    l.ownTrade.exports = lc.exports;
    l.ownTrade.imports.clear();
    for (const auto &i : lc.imports) l.ownTrade.imports.push_back({i.subject, i.weight});
    if (!inst->interest->applyTradeList(index, inst->ls->nodeId(l.lname), l.ownTrade)) return;
    announceLocalPotentialSource(*inst, index);
    inst->interest->updateAll();
    if (l.pseudoNode >= 0) sendMyTradeList(*inst, index, 0);
    wakeLoop();
}

void localRemoved(InstanceConfig &ic, LocalConfig &lc)
{
    Instance *inst = instanceOf(ic.name);
    if (inst == nullptr) return;
    const int index = localRowOf(*inst, lc.name);
    if (index < 0) return;
    Row &row = inst->rows[static_cast<size_t>(index)];
    LocalNet &l = *row.local;
    l.routers[0].excluded = true;
    inst->interest->forgetRow(index);
    if (l.designated == 0) {
        checkDesignated(*inst, index);
    } else if (l.pseudoNode >= 0) {
        inst->ls->updateLink(0, l.pseudoNode, kOwnChange, 0, kInfiniteCost, clockSeconds(), -1);
        inst->ls->sendLinkState(-1, -1, 0);
        computeRoutes(*inst);
    }
    freeRow(*inst, index);
    wakeLoop();
}

// The local networks' timers: the first election, and routers gone silent.
void localTimers(Instance &inst, double now)
{
    for (int r = 1; r <= inst.highestRow(); ++r) {
        Row &row = inst.rows[static_cast<size_t>(r)];
        if (!row.inUse || !row.local) continue;
        LocalNet &l = *row.local;
        if (l.initDesignatedAt != 0 && now >= l.initDesignatedAt) initDesignated(inst, r);
        // Mend: back on a daemon that went away, the router knows nothing of its clients any
        // more (they may have gone with it, or come back before the router heard it start):
        // it forgets the daemon and asks it, and the network's daemons, for their status.
        if (l.reconnect.happened.exchange(false) && l.tracker) {
            l.tracker->restarted(DaemonKey{l.source, 0});
            requestStatus(l);
        }
        if (l.resyncAt != 0 && now >= l.resyncAt && l.tracker) {
            l.resyncAt = 0;
            l.tracker->timeout();
        }
        for (const auto &[d, at] : std::map<DaemonKey, double>(l.lossAt))
            if (now >= at) {
                l.lossAt.erase(d);
                if (l.tracker) l.tracker->lossOver(d);
            }
        for (size_t i = 1; i < l.routers.size();) {
            if (!l.routers[i].excluded && now >= l.routers[i].downAt) {
                localDown(inst, r, i);
                continue;
            }
            ++i;
        }
    }
}

// ---- the loop ----

void helloYall(Instance &inst)
{
    inst.nextHello = monotonic() + gRouter->helloInterval;
    for (int r = 1; r <= inst.highestRow(); ++r)
        if (inst.rows[static_cast<size_t>(r)].inUse) sendHello(inst, r);
}

// Whether a neighbor row's link is watched for silence: once up, and while a connection it
// made waits for the neighbor's first hello.
bool checksSilence(const Row &row)
{
    return row.state == kUp || row.link != nullptr;
}

// The byte rates of a connection, sampled over about a second.
void sampleRates(Conn &c, double now)
{
    if (c.rateAt == 0) c.rateAt = now;
    const double span = now - c.rateAt;
    if (span < 1) return;
    c.count.rateIn = static_cast<zinq_u64>(static_cast<double>(c.count.bytesIn - c.rateBaseIn) / span);
    c.count.rateOut = static_cast<zinq_u64>(static_cast<double>(c.count.bytesOut - c.rateBaseOut) / span);
    c.rateAt = now;
    c.rateBaseIn = c.count.bytesIn;
    c.rateBaseOut = c.count.bytesOut;
}

void timers(Instance &inst, double now)
{
    if (now >= inst.nextHello) helloYall(inst);
    localTimers(inst, now);
    if (inst.psrcAt != 0 && now >= inst.psrcAt) {
        inst.psrcAt = 0;
        inst.psrc->cycle();
    }
    for (const auto &[r, at] : std::map<int, double>(inst.changeAt))
        if (now >= at) {
            inst.changeAt.erase(r);
            inst.interest->sendStateChanges(r);
        }
    inst.interest->step();
    if (inst.identityTimer != 0 && now >= inst.identityTimer) performSendIdentity(inst);
    if (inst.sendTimer != 0 && now >= inst.sendTimer) {
        inst.sendTimer = 0;
        inst.ls->checkLinkSendState();
    }
    if (now >= inst.nextRefresh) {
        inst.nextRefresh = now + kRefreshInterval;
        const bool changed = inst.ls->refreshState();
        if (changed) logRoutes(inst);
        std::set<int> own;
        for (const auto &row : inst.rows)
            if (row.inUse && row.local && row.local->designated == 0 && row.local->pseudoNode >= 0)
                own.insert(row.local->pseudoNode);
        const bool expired = inst.psrc->refresh(own);
        routesChanged(inst, changed || expired);
    }
    if (now >= inst.nextPurge) {
        inst.nextPurge = now + kFloodMemory;
        const std::string line = inst.flood.purge(clockSeconds());
        if (!line.empty()) logDumpLine(inst.name, line);
    }
    for (int r = 1; r <= inst.highestRow(); ++r) {
        Row &row = inst.rows[static_cast<size_t>(r)];
        if (row.link) sampleRates(*row.link, now);
        // Neighbor links only (up, or connected and waiting for the hello): a local network
        // has no link, its routers are heard by hello.
        if (!row.inUse || row.local || !checksSilence(row) || now < row.nextCheck) continue;
        row.nextCheck = now + kLinkCheckInterval;
        if (row.link && row.link->traffic) {
            row.link->traffic = false;
            row.silent = 0;
        } else if (++row.silent > kMaxSilentChecks) {
            linkDown(inst, r, kReasonSilent);
        }
    }
    // Unidentified connections are given up after a while.
    std::erase_if(inst.unidentified, [&](const ConnPtr &c) {
        if (c->closed) return true;
        if (now - c->openedAt < kUnidentifiedTimeout) return false;
        closeConn(c);
        return true;
    });
}

double nextDeadline(const Instance &inst)
{
    double next = inst.nextHello;
    if (inst.identityTimer != 0) next = std::min(next, inst.identityTimer);
    if (inst.sendTimer != 0) next = std::min(next, inst.sendTimer);
    if (inst.psrcAt != 0) next = std::min(next, inst.psrcAt);
    for (const auto &[r, at] : inst.changeAt) next = std::min(next, at);
    if (inst.interest->stepPending()) next = 0;
    for (const auto &c : inst.unidentified) next = std::min(next, c->openedAt + kUnidentifiedTimeout);
    for (const auto &row : inst.rows) {
        if (row.inUse && !row.local && checksSilence(row)) next = std::min(next, row.nextCheck);
        if (!row.inUse || !row.local) continue;
        if (row.local->initDesignatedAt != 0) next = std::min(next, row.local->initDesignatedAt);
        if (row.local->resyncAt != 0) next = std::min(next, row.local->resyncAt);
        for (size_t i = 1; i < row.local->routers.size(); ++i)
            next = std::min(next, row.local->routers[i].downAt);
    }
    return next;
}

// What each poll entry stands for.
struct Watch {
    enum Kind { Wake, Listen, Connecting, Link, Unidentified } kind;
    std::string instance;
    int row = 0;
    ConnPtr conn;
    int fd = -1;
};

void serviceConn(Instance &inst, const Watch &w, short revents)
{
    if (w.kind == Watch::Listen) {
        acceptOn(inst, w.fd, static_cast<zinq_ipport16>(w.row));
        return;
    }
    if (w.kind == Watch::Connecting) {
        Row &row = inst.rows[static_cast<size_t>(w.row)];
        if (row.connect != w.conn) return; // abandoned
        int err = 0;
        socklen_t len = sizeof err;
        if (w.conn->tls == nullptr) getsockopt(w.conn->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0 && (revents & (POLLERR | POLLHUP)) == 0 && row.secure) {
            // A secure neighbor: the TLS handshake, then its certificate, before it is a link.
            if (w.conn->tls == nullptr) {
                w.conn->tls = tlsOps()->open(w.conn->fd, ZINQ_FALSE);
                w.conn->handshaking = w.conn->tls != nullptr;
                if (w.conn->tls == nullptr) err = ENOMEM;
            }
            const int r = err == 0 ? handshakeStep(w.conn) : -1;
            if (r == 0) return; // still the row's connect
            if (r < 0) err = EPROTO;
        }
        row.connect.reset();
        if (err != 0 || (revents & (POLLERR | POLLHUP)) != 0) {
            closeConn(w.conn);
            return;
        }
        if (!checkPeerCertificate(inst, row, w.conn, true)) {
            closeConn(w.conn);
            return;
        }
        w.conn->connecting = false;
        const int one = 1;
        setsockopt(w.conn->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (row.link) {
            if (row.state == kUp) {
                // The link that is up stays; the new connection is not needed.
                closeConn(w.conn);
                return;
            }
            closeConn(row.link);
        }
        row.link = w.conn;
        // A peer that took the connection but never says hello is given up like a silent
        // link, so that connecting starts over.
        row.silent = 0;
        row.nextCheck = monotonic() + kLinkCheckInterval;
        return;
    }
    std::vector<ProtocolMessage> messages;
    bool alive = true;
    // Before it has said who it is, a connection sends nothing larger than a hello.
    const zinq_u32 maxFrame = w.kind == Watch::Unidentified ? kMaxFirstFrame : kMaxFrameSize;
    // A TLS step that waited for writing goes on when the socket takes bytes.
    const bool tlsWaited = w.conn->tls != nullptr && (revents & POLLOUT) != 0 &&
                           (w.conn->handshaking || w.conn->tlsWantWrite);
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 || tlsWaited)
        alive = readConn(inst.name, w.conn, &messages, maxFrame);
    if (w.kind == Watch::Unidentified) {
        std::erase(inst.unidentified, w.conn);
        if (!messages.empty()) {
            identify(inst, w.conn, messages.front());
            // The row the connection now belongs to takes the rest.
            int index = -1;
            for (int r = 1; r <= inst.highestRow(); ++r)
                if (inst.rows[static_cast<size_t>(r)].link == w.conn) index = r;
            for (size_t i = 1; i < messages.size() && index > 0 && !w.conn->closed; ++i)
                if (!handleProtocol(inst, index, messages[i])) linkDown(inst, index, kReasonPeerGone);
            if (!alive && index > 0) linkDown(inst, index, kReasonPeerGone);
            else if (!alive) closeConn(w.conn);
        } else if (!alive) {
            closeConn(w.conn);
        } else {
            inst.unidentified.push_back(w.conn);
        }
        return;
    }
    Row &row = inst.rows[static_cast<size_t>(w.row)];
    if (row.link != w.conn) return;
    for (auto &m : messages) {
        if (row.link != w.conn) break;
        if (!handleProtocol(inst, w.row, m)) {
            if (row.state == kUp)
                linkDown(inst, w.row, kReasonPeerGone);
            else {
                closeConn(row.link);
                row.link.reset();
            }
        }
    }
    if (!alive && row.link == w.conn) linkDown(inst, w.row, kReasonPeerGone);
    if ((revents & POLLOUT) != 0 && row.link == w.conn) flushConn(inst, w.row, w.conn);
}

void loop()
{
    std::vector<pollfd> fds;
    std::vector<Watch> watches;
    for (;;) {
        fds.clear();
        watches.clear();
        double deadline = monotonic() + 1;
        {
            std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
            if (gRouter->stopping) return;
            const double now = monotonic();
            for (auto &[name, inst] : gRouter->instances) {
                timers(*inst, now);
                // Writes that the timers and the last round queued.
                for (int r = 1; r <= inst->highestRow(); ++r) {
                    Row &row = inst->rows[static_cast<size_t>(r)];
                    if (row.link && !row.link->out.empty()) flushConn(*inst, r, row.link);
                }
            }
            fds.push_back({gRouter->wake[0], POLLIN, 0});
            watches.push_back({Watch::Wake, "", 0, nullptr, gRouter->wake[0]});
            for (auto &[name, inst] : gRouter->instances) {
                deadline = std::min(deadline, nextDeadline(*inst));
                for (const auto &[port, fd] : inst->listening) {
                    fds.push_back({fd, POLLIN, 0});
                    watches.push_back({Watch::Listen, name, port, nullptr, fd});
                }
                for (const auto &c : inst->unidentified) {
                    fds.push_back({c->fd, static_cast<short>(POLLIN | tlsEvents(*c)), 0});
                    watches.push_back({Watch::Unidentified, name, 0, c, c->fd});
                }
                for (int r = 1; r <= inst->highestRow(); ++r) {
                    Row &row = inst->rows[static_cast<size_t>(r)];
                    if (row.connect) {
                        const short ev = row.connect->handshaking && !row.connect->tlsWantWrite
                                             ? POLLIN
                                             : POLLOUT;
                        fds.push_back({row.connect->fd, ev, 0});
                        watches.push_back({Watch::Connecting, name, r, row.connect, row.connect->fd});
                    }
                    if (row.link && !row.link->closed) {
                        short ev = static_cast<short>(POLLIN | tlsEvents(*row.link));
                        if (!row.link->out.empty()) ev |= POLLOUT;
                        fds.push_back({row.link->fd, ev, 0});
                        watches.push_back({Watch::Link, name, r, row.link, row.link->fd});
                    }
                }
            }
        }
        endRetired();
        const double wait = std::max(0.0, deadline - monotonic());
        const int ms = static_cast<int>(std::ceil(wait * 1000));
        if (poll(fds.data(), fds.size(), std::min(ms, 1000)) < 0 && errno != EINTR) continue;
        std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
        if (gRouter->stopping) return;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            const Watch &w = watches[i];
            if (w.kind == Watch::Wake) {
                char buf[64];
                while (read(gRouter->wake[0], buf, sizeof buf) > 0) {
                }
                continue;
            }
            Instance *inst = instanceOf(w.instance);
            if (inst == nullptr || (w.conn && w.conn->closed)) continue;
            serviceConn(*inst, w, fds[i].revents);
        }
    }
}


// ---- the state display ----

std::string nodeLine(const std::string &name, const std::string &hop, zinq_u32 cost)
{
    char line[256];
    snprintf(line, sizeof line, "%30s: through %-30s:\tcost = %u.", name.c_str(), hop.c_str(), cost);
    return line;
}

void logRoutingState(Instance &inst)
{
    for (const auto &line : inst.ls->routingTable(0, inst.ls->routes()))
        logDumpLine(inst.name, line);
    for (int r = 1; r <= inst.highestRow(); ++r) {
        const Row &row = inst.rows[static_cast<size_t>(r)];
        if (!row.inUse || !row.local || row.local->routers.size() < 2) continue;
        for (size_t i = 1; i < row.local->routers.size(); ++i) {
            const LocalRouter &v = row.local->routers[i];
            if (v.excluded) continue;
            logLine(inst.name,
                    "0: Local Neighbor %s (%s): instance = %d, sourceId = %s, hasGreaterAddress = "
                    "%d, wantsToBeDesignated = %d, isBetter = %d.",
                    esc(v.name).c_str(), esc(v.lname).c_str(), static_cast<int>(v.instance), dotted(v.sid).c_str(),
                    v.hasGreaterAddress ? 1 : 0, v.wantsToBeDesignated ? 1 : 0, v.isBetter ? 1 : 0);
            std::vector<Route> current, previous;
            const int root = inst.ls->nodeId(v.name);
            inst.ls->computeRoutesForOneNode(root, &current, &previous);
            std::vector<std::string> table = inst.ls->routingTable(root, current);
            if (!table.empty())
                table[0] = "0: Routing Table for " + v.name + " by " + inst.name + ":";
            for (const auto &line : table) logDumpLine(inst.name, line);
        }
    }
    logLine(inst.name, "%s", "");
    for (int r = 1; r <= inst.highestRow(); ++r) {
        const Row &row = inst.rows[static_cast<size_t>(r)];
        if (row.inUse && row.local)
            logDumpLine(inst.name, nodeLine(row.local->name, row.name, row.cost));
    }
}

void logSubscriptionState(Instance &inst, const std::string &pattern)
{
    for (const auto &[subject, e] : inst.interest->entries()) {
        if (!subjectMatches(pattern, subject) && !subjectMatches(subject, pattern)) continue;
        const zinq::LogText shownSubject(subject.c_str());
        const char *s = shownSubject.c_str();
        logLine(inst.name, "0: Subject [%s]: subscription state in instance %s, sub %p:", s,
                esc(inst.name).c_str(), static_cast<const void *>(&e));
        bool any = false;
        auto rowName = [&](int r) { return esc(inst.rows[static_cast<size_t>(r)].name); };
        for (int f = 1; f < inst.ls->nodeCount(); ++f) {
            const zinq::LogText shownSource(inst.ls->nodeName(f).c_str());
            const char *source = shownSource.c_str();
            for (const auto &[r, set] : e.upstream)
                if (set.count(f) != 0) {
                    logLine(inst.name, "0: Subject [%s]: sent to source %s through %s.", s, source, rowName(r).c_str());
                    any = true;
                }
            for (const auto &[r, set] : e.received)
                if (set.count(f) != 0) {
                    logLine(inst.name, "0: Subject [%s]: received for source %s from %s.", s, source, rowName(r).c_str());
                    any = true;
                }
            for (const auto &[key, set] : e.localRouters)
                if (set.count(f) != 0) {
                    logLine(inst.name, "0: Subject [%s]: received on %s for source %s from %s.", s,
                            rowName(key.first).c_str(), source, esc(inst.ls->nodeName(key.second)).c_str());
                    any = true;
                }
        }
        // The network's own clients: the row stands for them.
        for (int r : e.localRows) {
            logLine(inst.name, "0: Subject [%s]: received on %s for source %s from %s.", s, rowName(r).c_str(),
                    rowName(r).c_str(), esc(inst.name).c_str());
            any = true;
        }
        if (!any) logLine(inst.name, "0: Subject [%s]: nothing sent or received.", s);
    }
}

void logLinkState(Instance &inst)
{
    logLine(inst.name, "Link state:");
    const zinq_u32 now = clockSeconds();
    for (int n = 0; n < inst.ls->nodeCount(); ++n)
        for (const LinkStateRecord *r : inst.ls->recordsOf(n))
            logLine(inst.name, "[%s, %s]: seqno = %d, age = %d, cost = %d.",
                    esc(inst.ls->nodeName(r->start)).c_str(), esc(inst.ls->nodeName(r->end)).c_str(),
                    static_cast<int>(r->seqno), static_cast<int>(now - r->stamp),
                    static_cast<int>(r->cost));
}

void logPotentialSources(Instance &inst)
{
    for (const auto &line : inst.psrc->display()) logDumpLine(inst.name, line);
}

// "rt:", "sub:", "link:", "psrc:", "all:" (the router part; this router has no border part).
void displayState(const char *command)
{
    if (gRouter == nullptr || command == nullptr) return;
    const std::string c = command;
    auto starts = [&](const char *p) { return c.rfind(p, 0) == 0; };
    std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
    auto each = [&](const std::function<void(Instance &)> &f) {
        for (auto &[name, inst] : gRouter->instances) f(*inst);
    };
    auto routerPart = [&](size_t at) { return c.size() <= at || c[at] != '1'; };
    if (starts("rt:")) {
        if (routerPart(3)) each(logRoutingState);
    } else if (starts("sub:")) {
        const bool digit = c.size() > 4 && c[4] != ':';
        if (digit && c[4] == '1') return;
        std::string subject = c.size() > (c.size() > 4 && c[4] == ':' ? 5u : 6u)
                                  ? c.substr(c.size() > 4 && c[4] == ':' ? 5 : 6, 255)
                                  : "";
        if (subject.empty() || subject[0] == '%') subject = ">";
        if (subject.size() >= 3 && subject.compare(subject.size() - 3, 3, "%3E") == 0)
            subject.replace(subject.size() - 3, 3, ">");
        logLine("", "Subscription State for %s:", esc(subject).c_str());
        each([&](Instance &i) { logSubscriptionState(i, subject); });
    } else if (starts("link:")) {
        each(logLinkState);
    } else if (starts("psrc:")) {
        each(logPotentialSources);
    } else if (starts("all:")) {
        if (!routerPart(4)) return;
        each(logRoutingState);
        logLine("", "Subscription State for >:");
        each([](Instance &i) { logSubscriptionState(i, ">"); });
        each(logLinkState);
        each(logPotentialSources);
    }
}

// ---- entry points ----

zinq_status start()
{
    gRouter = new Router();
    gRouter->start = monotonic();
    if (const char *s = getenv("ZINQ_QZRD_LOCAL_DOWN"); s != nullptr && atof(s) > 0)
        gRouter->localDown = atof(s);
    if (const char *s = getenv("ZINQ_QZRD_HELLO_INTERVAL"); s != nullptr && atof(s) > 0) {
        gRouter->helloInterval = atof(s);
        gRouter->firstHello = std::min(gRouter->firstHello, gRouter->helloInterval);
    }
    if (pipe2(gRouter->wake, O_NONBLOCK | O_CLOEXEC) != 0) return ZINQ_NO_MEMORY;
    // The daemon's certificate for its links to neighbors, from the certificate holder.
    if (tlsOps() != nullptr) tlsOps()->start();
    RoutingConfig &c = gRouter->config;
    c.idle = gQzd.idle != 0;
    c.apply.resolve = resolveName;
    c.apply.instanceAdded = instanceAdded;
    c.apply.instanceRemoved = instanceRemoved;
    c.apply.neighborAdded = neighborAdded;
    c.apply.neighborRemoved = neighborRemoved;
    c.apply.acceptAnyChanged = acceptAnyChanged;
    c.apply.localAdded = localAdded;
    c.apply.localRemoved = localRemoved;
    c.apply.localSubjectsChanged = localSubjectsChanged;
    // The configuration's texts hold names from the pages, the import and the store.
    c.logs.log = [](const std::string &context, const std::string &text) {
        logLine(context, "%s", esc(text).c_str());
    };
    c.logs.configLog = [](const std::string &context, const std::string &text) {
        if (!gQzd.logConfigOn) return;
        logLine(context, "%s", esc(text).c_str());
    };
    if (tlsOps() != nullptr)
        c.apply.isCertificate = [](const std::string &pem) {
            return tlsOps()->isCertificate(pem.c_str()) != ZINQ_FALSE;
        };
    zinq_status s = ZINQ_OK;
    {
        std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
        c.storeLock = gQzd.storeMutex;
        if (gQzd.store != nullptr) s = replay(c, gQzd.store);
        c.store = gQzd.store;
    }
    if (s != ZINQ_OK) return s;
    gRouter->io = std::thread(loop);
    return ZINQ_OK;
}

void shutdownRouting()
{
    if (gRouter == nullptr) return;
    {
        std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
        gRouter->stopping = true;
        // The configuration stays in the store: nothing below deletes a record.
        gRouter->config.store = nullptr;
    }
    wakeLoop();
    if (gRouter->io.joinable()) gRouter->io.join();
    {
        std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
        std::vector<std::string> names;
        for (const auto &i : gRouter->config.instances) names.push_back(i.name);
        for (auto it = names.rbegin(); it != names.rend(); ++it)
            removeInstance(gRouter->config, it->c_str());
    }
    endRetired();
}

void destroyRouting()
{
    if (gRouter == nullptr) return;
    if (gRouter->wake[0] >= 0) close(gRouter->wake[0]);
    if (gRouter->wake[1] >= 0) close(gRouter->wake[1]);
    delete gRouter;
    gRouter = nullptr;
}

void routeFromLocal(void *, zinqMsg message, zinq_ipport16)
{
    // Local networks come with the next part of routing: nothing is routed yet.
    if (message != nullptr) zinqMsg_Destroy(message);
}

void memory(zinq_u64 *messages, zinq_u64 *bytes, zinq_u64 *third)
{
    *messages = 0;
    *bytes = 0;
    *third = 0;
    if (gRouter == nullptr) return;
    std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
    for (const auto &[name, inst] : gRouter->instances)
        for (const auto &row : inst->rows)
            if (row.inUse && row.state == kUp && row.link) *bytes += row.link->out.size();
}

zinq_status inlineDispatch(zinq_ipport16, zinq_u16)
{
    return ZINQ_OK;
}

} // namespace

extern const qzdRoutingOpsRec kQzrdRoutingOps = {
    start, shutdownRouting, destroyRouting, routeFromLocal, memory, inlineDispatch, displayState,
};

qzrd::RoutingConfig *_qzrd_Config(std::recursive_mutex **mutex) noexcept
{
    if (gRouter == nullptr) return nullptr;
    *mutex = &gRouter->mutex;
    return &gRouter->config;
}

std::vector<qzrdNeighborStateRec> _qzrd_NeighborStates() noexcept
{
    std::vector<qzrdNeighborStateRec> out;
    if (gRouter == nullptr) return out;
    std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
    for (const auto &[name, inst] : gRouter->instances) {
        for (size_t i = 1; i < inst->rows.size(); ++i) {
            const Row &r = inst->rows[i];
            if (!r.inUse) continue;
            qzrdNeighborStateRec s;
            s.instance = name;
            s.name = r.name;
            s.link = r.index;
            s.connected = r.state == kUp;
            s.localPort = r.localPort;
            s.remotePort = r.remotePort;
            s.cost = r.cost;
            s.compression = r.compression;
            s.local = r.local != nullptr;
            s.secure = r.secure;
            s.connections = r.connections;
            if (r.link) {
                s.counters = r.link->count;
                s.backlog = r.link->out.size();
            }
            out.push_back(std::move(s));
        }
    }
    return out;
}

zinq_status _qzrd_ResetNeighborStats(const std::string &instance, int link) noexcept
{
    if (gRouter == nullptr) return ZINQ_NOT_FOUND;
    std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
    Instance *inst = instanceOf(instance);
    if (inst == nullptr || link < 1 || link > inst->highestRow()) return ZINQ_NOT_FOUND;
    Row &row = inst->rows[static_cast<size_t>(link)];
    if (!row.inUse) return ZINQ_NOT_FOUND;
    row.connections = row.state == kUp ? 1 : 0;
    if (row.link) {
        Conn &c = *row.link;
        const zinq_u64 totalIn = c.count.totalIn, totalOut = c.count.totalOut;
        c.count = qzrdLinkCountersRec{};
        c.count.totalIn = totalIn;
        c.count.totalOut = totalOut;
        c.rateAt = 0;
        c.rateBaseIn = c.rateBaseOut = 0;
    }
    return ZINQ_OK;
}

std::vector<qzrdLocalNetworkStateRec> _qzrd_LocalNetworkStates() noexcept
{
    std::vector<qzrdLocalNetworkStateRec> out;
    if (gRouter == nullptr) return out;
    std::lock_guard<std::recursive_mutex> lock(gRouter->mutex);
    for (const auto &[name, inst] : gRouter->instances) {
        InstanceConfig *ic = gRouter->config.findInstance(name);
        for (size_t i = 1; i < inst->rows.size(); ++i) {
            const Row &r = inst->rows[i];
            if (!r.inUse || !r.local) continue;
            const LocalNet &l = *r.local;
            qzrdLocalNetworkStateRec s;
            s.instance = name;
            s.name = l.name;
            const LocalConfig *lc = ic != nullptr ? ic->findLocal(l.name) : nullptr;
            if (lc != nullptr) {
                s.service = lc->service.value_or("");
                s.network = lc->network.value_or("");
            }
            for (size_t e = 1; e < l.routers.size(); ++e) {
                const LocalRouter &lr = l.routers[e];
                if (lr.excluded) continue;
                qzrdLocalRouterStateRec o;
                o.name = lr.name;
                o.address = lr.sid;
                o.vmaj = lr.vmaj;
                o.vmin = lr.vmin;
                o.vupd = lr.vupd;
                o.httpHost = lr.httpHost;
                o.httpPort = lr.httpPort;
                o.httpsHost = lr.httpsHost;
                o.httpsPort = lr.httpsPort;
                s.routers.push_back(std::move(o));
            }
            if (l.tracker) s.subjects = l.tracker->subjects().size();
            out.push_back(std::move(s));
        }
    }
    return out;
}
