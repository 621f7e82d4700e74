// The records of the running router shared by its files (qzd/router/*.cpp): connections,
// rows, local networks, instances and the routing-global record, with the routines one file
// calls in another. Everything here is guarded by the routing mutex (gRouter->mutex) unless a
// field says otherwise.
//
// The neighbor links are driven by one routing I/O thread (timers.cpp: poll over the
// listening, connecting and linked sockets, and the router timers), not by the event manager's
// queues; every routing step runs under the one routing mutex inside a bracket (router.cpp).
// The frames on a link are the link queue's: an 8-byte header (big-endian size, magic
// 99 55 EE AA), pings of size 8, 8 zero bytes to terminate.
#pragma once

#include "qzd/router/router.h"
#include "qzd/router/resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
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
#include "qzd/router/seam.h"
#include "zinq/dispatcher.h"
#include "zinq/events.h"
#include "zinq/queue.h"
#include "zinq/transport.h"
#include "qzd/router/border.h"
#include "qzd/router/borderproto.h"
#include "qzd/router/config.h"
#include "qzd/router/forward.h"
#include "qzd/router/inbox.h"
#include "qzd/router/interest.h"
#include "qzd/router/linkstate.h"
#include "qzd/router/localclients.h"
#include "qzd/router/protocol.h"
#include "qzd/router/tracker.h"
#include "qzd/router/zstream.h"

namespace qzrd {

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
constexpr int kReasonBatchRefused = 6;
constexpr int kReasonRestarted = 8;
// The routing log item of connections (-log 1).
constexpr zinq_i64 kLogConnections = 1;
// The routing log item of subject interest (-log 2).
constexpr zinq_i64 kLogInterest = 2;
// The routing log item of subject data (-log 4).
constexpr zinq_i64 kLogData = 4;
// Debug item: the routing table after each change.
constexpr unsigned kDebugRoutes = 3;
// Debug item of the first hello on an accepted neighbor connection.
constexpr unsigned kDebugConnections = 6;
// Liveness: a check every 5 s; down at the 14th without traffic.
constexpr double kLinkCheckInterval = 5;
constexpr int kMaxSilentChecks = 13;
// Accepted connections that have not said who they are: given up after 30 s; at most 64 per
// instance and 8 per peer address, the oldest closed first.
constexpr double kUnidentifiedTimeout = 30;
constexpr size_t kMaxUnidentified = 64;
constexpr size_t kMaxUnidentifiedPerAddress = 8;
constexpr size_t kReadChunk = 65536;
// The most bytes read from one connection in a round of the routing I/O thread.
constexpr size_t kReadPerRound = 4 * kReadChunk;
// The most bytes a compressed connection's input may inflate to in a round. Its raw bytes are
// bounded by the share above, but a frame of zeros shrinks a thousandfold: past this budget the
// rest of the compressed input waits in the stream for the next round, and the socket is not
// read until the stream has given it all up, so a peer that sends faster than the router
// inflates is held back by TCP rather than buffered. An uncompressed round never reaches it.
constexpr size_t kInflatePerRound = 4u << 20;
// The unwritten bytes of a neighbor's connection without a configured limit (the link
// queue's default size).
constexpr size_t kDefaultBacklogBound = 64u << 20;
// The largest frame of a connection that has not said who it is yet (its hello is far smaller).
constexpr zinq_u32 kMaxFirstFrame = 65536;


inline double monotonic()
{
    double now = 0;
    _zinq_GetMonotonicTimeAsDouble(&now);
    return now;
}

inline zinq_u32 clockSeconds()
{
    return static_cast<zinq_u32>(time(nullptr));
}

// Whether subject interest is logged (-log 2).
inline bool logInterest()
{
    return (gQzd.logFlags & kLogInterest) != 0;
}

// One TCP connection carrying frames.
struct Conn {
    int fd = -1;
    bool connecting = false;
    std::vector<zinq_u8> in;
    std::vector<zinq_u8> out;
    size_t outAt = 0; // bytes at the front of `out` already written
    double openedAt = 0;
    zinq_ipaddr32 peer = 0;
    bool traffic = false; // a frame arrived since the last liveness check
    bool closed = false;
    bool unread = false;  // its last read stopped at the round's share: more may wait
    std::unique_ptr<NegotiatedStream> z; // scanning on compression ports and rows
    void *tls = nullptr;       // the TLS link of a secure neighbor or port (qzsrd)
    bool handshaking = false;  // its handshake has not ended yet
    bool tlsWantWrite = false; // its last step waits for the socket to take bytes
    // Its traffic for the state pages, and where the last rate sample began.
    qzrdLinkCountersRec count;
    // Bytes waiting for the socket.
    size_t backlog() const { return out.size() - outAt; }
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
    bool excluded = false; // gone from the network: freed when its row's change operation ends
    bool resync = false;   // restarted or after a loss back-off: asked again when it ends
    double downAt = 0;
    double lossAt = 0; // the end of its loss back-off; 0 none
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
    // Per subject subscribed through this network: its listener and the sources it is for.
    std::map<std::string, std::pair<zinqEvent, std::set<int>>> dataListeners;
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
    zinq_u32 peerMajor = 0, peerMinor = 0; // the neighbor's version, from the hello that brought it up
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
    // The frames sent to the neighbor during the current bracket: onto its connection at the
    // bracket's exit (released there when it has none by then).
    std::vector<std::vector<zinq_u8>> batch;
    bool downMark = false; // taken down at the bracket's exit (its batch was refused)
};

struct Pending {
    ConnPtr conn;
};

// Kinds of the work over every subscription entry of an instance that runs a batch of entries
// per step, letting the routing mutex go between steps (operations.cpp holds their table).
enum OperationKind {
    kOpSendSubscriptions = 1, // a router of a local network asked for our subscriptions ("sreq")
    kOpLocalRouterChange = 3, // what routers of a local network that left or restarted asked goes
    kOpRemoveSession = 4,     // the subjects of a local network's stopped sessions are released
};

// One such operation of a row. The cursor is a subject: entries freed under it cannot leave it
// dangling.
struct ExtendedOp {
    int kind = 0;
    int row = 0;
    bool active = false;
    int steps = 0;
    bool fromStart = true; // the next step begins at the first entry
    std::string cursor;    // else at the first entry not below this subject
    double at = 0;         // the next step (monotonic seconds)
    std::vector<std::string> routers; // kOpLocalRouterChange: the lnames queued
    size_t released = 0;   // kOpRemoveSession: subjects released in the current walk
};

struct Instance {
    std::string name; // the router name it speaks under
    // Its key in gRouter->instances: the configured name, or for an internal instance of border
    // routing its table name ("f:F:I").
    std::string key;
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
    std::map<std::pair<int, int>, ExtendedOp> operations; // (row, kind)
    zinq_u64 reversePathDrops = 0;
    int psrcArrival = -1; // the neighbor row whose "psrc" is being applied
    // Who holds it: the instances table, each of its local network rows, and each routing step
    // that works on it (InstanceHold); debug item 12 traces every change. A retired instance is
    // freed at the routing loop's top, where the count has come to 0.
    int refs = 1;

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
    // A wake is written and not yet taken by a round of the loop: later wakes write nothing.
    // Cleared at the start of a round, before it looks for work.
    std::atomic<bool> wakePending{false};
    bool stopping = false;
    double helloInterval = 15;
    double firstHello = 3;
    double localDown = 65;
    double lossBackoff = 180; // after data loss from a router's host
    double linkCheckInterval = kLinkCheckInterval; // a neighbor link is silent after 14 of them
    double start = 0;
    // Local networks whose rows are gone: their transports and threads end outside the mutex.
    std::vector<LocalPtr> retired;
    std::vector<zinqEvent> retiredListeners;
    // Bytes a neighbor's connection may hold unwritten when no backlog limit is configured:
    // past it the batch is refused and the link taken down.
    size_t backlogBound = kDefaultBacklogBound;
    // The flooded ids each instance remembers.
    size_t floodIds = kMaxFloodIds;
    // Tests only: while a file of this path exists, the local networks' dispatchers hold before
    // each data message (a stalled dispatcher); empty: never. Set before they start.
    std::string localHold;
    // Border routing (border.h); none without a border instance.
    std::unique_ptr<BorderRec> border;
    // Internal instances of zones that went down: freed where no routing step runs on them (the
    // top of the routing loop, and shutdown).
    std::vector<std::unique_ptr<Instance>> retiredInstances;
    // Messages from clients for a protocol inbox: dropped, the first one logged.
    zinq_u64 protocolDrops = 0;
    // Neighbors' host names looked up again off the routing mutex.
    std::unique_ptr<Resolver> resolver;
};

// What each poll entry stands for.
struct Watch {
    enum Kind { Wake, Listen, Connecting, Link, Unidentified } kind;
    std::string instance;
    int row = 0;
    ConnPtr conn;
    int fd = -1;
};

extern Router *gRouter;
// gRouter as the threads that started before it was made see it (the pages': their dispatchers
// run from before routing starts): published once routing has started, withdrawn before it
// goes. Such a thread looks here before it touches gRouter.
Router *publishedRouter();

// The border record (border routing present: the caller has checked).
inline BorderRec &bd()
{
    return *gRouter->border;
}

// The zone that an instance (by its key) is internal to; nullptr when none.
inline ZoneRec *zoneOfInstance(const std::string &key)
{
    auto it = bd().zoneOf.find(key);
    return it == bd().zoneOf.end() ? nullptr : it->second;
}

inline ZoneRec *zoneOf(const Instance &inst)
{
    auto it = bd().zoneOf.find(inst.key);
    return it == bd().zoneOf.end() ? nullptr : it->second;
}

namespace border {
// The border clock (monotonic seconds): the paths' hook where a test gives one.
inline double now(const BorderRec &bd)
{
    return bd.paths.hooks.now != nullptr ? bd.paths.hooks.now() : monotonic();
}
} // namespace border

// Version classes: a router older than 7.3 takes one source per subscription message and one
// subject and one source per data message; with routers older than 7.6, or of 6.0 to 6.6, on a
// local network the importer of a source is chosen by their rules; a router of 6.x wants the
// potential sources dumped to it.
inline bool olderThan73(zinq_u32 major, zinq_u32 minor)
{
    return major < 7 || (major == 7 && minor < 3);
}
inline bool olderThan76(zinq_u32 major, zinq_u32 minor)
{
    return major < 7 || (major == 7 && minor < 6);
}
inline bool version6(zinq_u32 major, zinq_u32 minor)
{
    return major == 6 && minor <= 6;
}
// Whether a row's peers include a router older than 7.3 (a neighbor, or another router of a
// local network).
bool rowHasOldPeer(const Row &row);
// The version classes of a row's peers (kOlderThan76, kVersion6).
int versionClasses(const Row &row);

// The bracket around every entry into routing: the routing mutex for its scope and, when it
// ends, the flush of what was sent to neighbors while it ran: each row's batch goes onto its
// connection in one piece, and a row whose connection refuses it (over the backlog bound) is
// taken down before the bracket lets go (reason 6). Brackets nest; each exit flushes.
class Bracket {
public:
    Bracket();
    ~Bracket();
    Bracket(const Bracket &) = delete;
    Bracket &operator=(const Bracket &) = delete;
};

// router.cpp
// One daemon log line with the instance (or another name) as context. The context is a name
// from outside (the configuration's or a peer's) and is escaped there; every outside text among
// the arguments goes through esc() at the call.
void logLine(const std::string &context, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Outside text (a router's, neighbor's or network's name, a subject, what a peer sent) as it
// goes into a log line: `esc(name).c_str()`, alive to the end of the call's statement.
zinq::LogText esc(const std::string &text);
// A line of a routing-state dump: its tab stops are the dump's own, each piece between them
// is escaped.
void logDumpLine(const std::string &context, const std::string &line);
bool logConnections();
void wakeLoop();
const qzdNeighborTlsOpsRec *tlsOps();

// connections.cpp
void closeConn(const ConnPtr &c);
bool queueFrame(Conn &c, const std::vector<zinq_u8> &frame, std::string *why);
zinq_status batchMessage(Row &row, zinqMsg message);
bool enqueueBatch(Instance &inst, Row &row);
short tlsEvents(const Conn &c);
void flushConn(Instance &inst, int rowIndex, const ConnPtr &c);
void stopConnect(Row &row);
void startConnect(Instance &inst, Row &row);
bool resolveName(const std::string &spec, zinq_ipaddr32 *address);
// The resolver's answers put into the rows that asked (routing mutex held).
void takeResolvedNames();
zinq_status startListen(Instance &inst, zinq_ipport16 port, zinq_ipaddr32 address);
void stopListenUnlessUsed(Instance &inst, zinq_ipport16 port);
void serviceConn(Instance &inst, const Watch &w, short revents);

// rows.cpp
void sendProtocol(Instance &inst, int index, zinqMsg message);
void sendHello(Instance &inst, int index);
void performSendIdentity(Instance &inst);
void identityPending(Instance &inst);
void logRoutes(Instance &inst);
void routesChanged(Instance &inst, bool changed);
void computeRoutes(Instance &inst);
int addRow(Instance &inst, const std::string &name);
void freeRow(Instance &inst, int index);
void linkDown(Instance &inst, int index, int reason);
bool handleHello(Instance &inst, int index, const Hello &h);
bool handleProtocol(Instance &inst, int index, ProtocolMessage &m);
// One frame of a neighbor's link on a known row: data on along the routes, anything else as
// handleProtocol. False: close the row's link.
bool handleFrame(Instance &inst, int index, TakenFrame &frame);
Instance *instanceOf(const std::string &name);
// The keys of the instances now: a walk that may add or retire instances goes over these.
std::vector<std::string> instanceKeys();
// A new instance under the router name and the key (routing mutex held).
Instance *makeInstance(const std::string &routerName, const std::string &key);
// Its rows freed and itself out of the instances, kept until no routing step runs on it.
void retireInstance(const std::string &key);
// One more holder of the instance, one fewer (`file` and `line`: the caller's, for the debug-12
// trace; the compilers' built-ins rather than <source_location>, which the fuzz build's clang lacks).
void retainInstance(Instance &inst, const char *file = __builtin_FILE(), int line = __builtin_LINE());
void releaseInstance(Instance &inst, const char *file = __builtin_FILE(), int line = __builtin_LINE());
// A routing step's hold on the instance it works on, for its scope.
class InstanceHold {
public:
    explicit InstanceHold(Instance &inst, const char *file = __builtin_FILE(),
                          int line = __builtin_LINE())
        : inst_(inst), file_(file), line_(line)
    {
        retainInstance(inst_, file_, line_);
    }
    ~InstanceHold() { releaseInstance(inst_, file_, line_); }
    InstanceHold(const InstanceHold &) = delete;
    InstanceHold &operator=(const InstanceHold &) = delete;

private:
    Instance &inst_;
    const char *file_;
    int line_;
};
// A neighbor row's link comes up on its first hello (border routing calls it for the row its
// connection moved to).
void connectOnHello(Instance &inst, int index, const Hello &h);
zinq_status instanceAdded(InstanceConfig &ic);
void instanceRemoved(InstanceConfig &ic);
zinq_status neighborAdded(InstanceConfig &ic, NeighborConfig &n);
void neighborRemoved(InstanceConfig &ic, NeighborConfig &n);
zinq_status acceptAnyChanged(InstanceConfig &ic);

// localnets.cpp
void localDown(Instance &inst, int index, size_t entry);
// The router entry of another internal instance of the zone (lname its own BR name, name its
// table name) on an internal network: entered and kept while `up`, else taken down.
void setInternalRouter(Instance &inst, int index, const std::string &lname, const std::string &name, bool up);
void handleLossFromLocal(Instance &inst, int index, size_t entry);
int localRowOf(Instance &inst, const std::string &network);
void endRetired();
zinq_status localAdded(InstanceConfig &ic, LocalConfig &lc);
void localSubjectsChanged(InstanceConfig &ic, LocalConfig &lc);
void localRemoved(InstanceConfig &ic, LocalConfig &lc);
void localTimers(Instance &inst, double now);
// The local network in a row of the instance, made from its configuration (transports,
// listeners, tracker); the row.
zinq_status addLocalRow(Instance &inst, LocalConfig &lc, int *row);
// An internal local network without transports: only this router is on it, under the lname.
int addInternalLocal(Instance &inst, const std::string &network, const std::string &lname);
void removeLocalRow(Instance &inst, int index);
// Whether a message put on the network by the daemon at `source` can be a router's: the
// address of a router the network knows.
bool fromKnownRouter(const LocalNet &l, zinq_ipaddr32 source);

// trading.cpp
bool logData();
std::string hexAddress(zinq_ipaddr32 address);
void sendStateChange(Instance &inst, int index, bool subscribe, const std::string &subject,
                     const std::vector<int> &sources);
void handleLocalSubscriptionOrCancel(Instance &inst, int index, const std::string &subject,
                                     bool start);
void handleRoutedSubscription(Instance &inst, int index, const Subscription &m);
void processLocalSubscriptionOrCancel(Instance &inst, int index, const Subscription &m);
void sendMyTradeList(Instance &inst, int index, zinq_u8 stype);
void sendSubscriptionRequest(Instance &inst, int index, const std::string &lname);
void announceLocalPotentialSource(Instance &inst, int index);
void processTradeList(Instance &inst, int index, const TradeList &t);

// datapath.cpp
// An owned copy of a message with its whole envelope, in its data view; NULL on failure.
zinqMsg envelopeCopy(zinqMsg message);
void onLocalData(zinqEvent, zinqMsg message, void *closure);
// `m`: the message made from the frame (the caller's; its routing fields are updated here) and
// its send subject.
void handleDataFromNeighbor(Instance &inst, int index, zinqMsg m, const std::string &subject);
void onLocalInbox(zinqEvent, zinqMsg message, void *closure);
// A routed inbox message this router puts into routing itself as if it came in on the row
// (data view; the caller keeps it): on along the unicast routes, going back allowed when asked.
void routeUnicastFromRow(Instance &inst, int index, zinqMsg m, bool allowBack);
// Data this router puts into routing itself as if it came in on the row (data view; the caller
// keeps it): checked against the route back to its source and sent on to the rows that want it.
void routeDataFromRow(Instance &inst, int index, zinqMsg m);

// operations.cpp
void startOperation(Instance &inst, int row, OperationKind kind);
void queueLocalRouterChange(Instance &inst, int row, const std::string &lname);
void operationSteps(Instance &inst, double now);
double nextOperationStep(const Instance &inst, double next);
void dropOperations(Instance &inst, int row);

// timers.cpp
void timers(Instance &inst, double now);
void loop();

// display.cpp
void displayState(const char *command);

} // namespace qzrd
