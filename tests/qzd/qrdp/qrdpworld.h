// Test kit for the reliable datagram engine without threads: the engine runs against a World
// that owns its clock, its timers, the wire and the daemon core's side (deliveries, error
// reports, statistics), so a test decides when time passes and which datagram arrives.
//
// The engine is one per process; a World sets it up and takes it down. Hosts are networks of
// that one engine: a send network on one interface and receive networks on others, so a
// datagram one of them sends can be handed to another (`loopback`).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "libqz/msg/msg.h"
#include "qzd/core/engine.h"
#include "qzd/distribution/network.h"
#include "qzd/qrdp/packet.h"
#include "qzd/qrdp/session.h"
#include "qzd/distribution/service.h"

namespace qrdpworld {

zinq_ipaddr32 ip(const char *dotted);

// A datagram as it left the engine.
struct Datagram {
    double at;
    zinq_ipaddr32 from; // the sending interface
    zinq_ipport16 port; // the service port
    sockaddr_in to;
    bool multicast;
    std::vector<zinq_u8> bytes;
    qzdQrdpHeaderRec header() const;
    zinq_u16 type() const { return header().type; }
    // The numbers listed by a retransmission request.
    std::vector<zinq_u32> requested() const;
};

// What the engine handed to the core.
struct Delivery {
    std::vector<zinq_u8> bytes;
    zinq_ipaddr32 source;
    zinq_ipaddr32 destination;
    bool restartNotice;
    zinq_ipport16 sourcePort;
};

struct Report {
    zinq_u32 index;
    zinq_ipaddr32 host;
    zinq_ipport16 port;
    zinq_u32 count;
};

// A run of message images in one buffer: each image is a big-endian size word (counting
// itself) and filler bytes that encode its number.
struct Images {
    _zinqBuffer buffer = nullptr;
    std::vector<_zinqMsgRec *> shells; // one per image, over the buffer
    __zinqDpa list = {};               // the shells as the engine's message list
    Images(const std::vector<zinq_u32> &sizes, zinq_u32 firstNumber = 0);
    ~Images();
    Images(const Images &) = delete;
    Images &operator=(const Images &) = delete;
    __zinqDpa *messages() { return &list; }
};
// Number and size of every image found in delivered bytes; false when they do not parse.
bool parseImages(const std::vector<zinq_u8> &bytes, std::vector<std::pair<zinq_u32, zinq_u32>> *out);

struct Options {
    zinq_ipport16 reusePort = 0;
    double maxNakBackoff = 0;
    bool rolloverDebug = false;
    double rxcLoss = 0; // fraction, 0: retransmission control off
    double rxcSendThreshold = 0;
    double rxcRecvThreshold = 0;
};

class World {
public:
    explicit World(const Options &options = {});
    ~World();

    double now = 1.7e9;
    // Next random numbers handed to the engine; 0 once used up.
    std::vector<zinq_u32> randoms;

    // A send network on `interface` to `group` (port 7550), or a receive network of the group.
    qzdNetworkRec *sendNetwork(const char *interface, const char *group, bool keyed = false);
    qzdNetworkRec *receiveNetwork(const char *interface, const char *group, bool keyed = false);
    // The point-to-point network of a host on `interface` (its receive entry made).
    qzdNetworkRec *pointToPointNetwork(const char *interface);
    void setReliability(double seconds) { service_.reliability.store(seconds); }
    qzdServiceRec &service() { return service_; }

    // Runs timers and datagrams in flight in time order for `seconds`.
    void run(double seconds);
    void settle() { run(0); }

    // Hands bytes to the engine as the receive thread would, from (address, port).
    void inject(const std::vector<zinq_u8> &bytes, zinq_ipaddr32 from, zinq_ipport16 fromPort,
                zinq_ipaddr32 packetDestination = 0);

    // Datagrams the engine sent, in order.
    std::vector<Datagram> sent;
    std::vector<Delivery> delivered;
    std::vector<Report> reports;        // reliability errors of sessions
    std::vector<Report> serviceReports; // errors of a port without session
    zinq_u64 datagramsCounted = 0;

    // With `loopback` every datagram sent arrives `latency` seconds later at the engine from
    // its sending interface, unless `cut` says the wire loses it.
    bool loopback = false;
    double latency = 0.001;
    std::function<bool(const Datagram &)> cut;
    // Called in the reliability report (no engine session lock may be held then).
    std::function<void()> onReport;

    // Running timers by kind.
    int timers(zinq_u32 kind) const;

    // Handlers the table of calls uses.
    ssize_t sendTo(zinq_ipaddr32 interface, zinq_ipport16 port, const void *header, size_t hl,
                   const void *payload, size_t pl, const sockaddr_in *to, zinq_bool multicast);
    zinq_status timerStart(void *owner, zinq_u32 kind, double interval, zinq_u32 *id);
    zinq_status timerReset(zinq_u32 id, double interval);
    zinq_status timerStop(zinq_u32 id);

    static constexpr zinq_ipport16 kPort = 0x7E1D; // 7550 in network order

private:
    struct Timer {
        void *owner;
        zinq_u32 kind;
        double interval;
        double expire;
    };
    struct InFlight {
        zinq_ipaddr32 from;
        std::vector<zinq_u8> bytes;
        zinq_ipaddr32 to;
    };
    qzdNetworkRec *makeNetwork(qzdNetworkKind kind, const char *interface, const char *group,
                               bool keyed);

    _zinqMutex daemonMutex_ = nullptr;
    qzdServiceRec service_ = {};
    std::vector<qzdNetworkRec *> networks_;
    zinq_u32 nextTimer_ = 1;
    std::map<zinq_u32, Timer> timers_;
    std::multimap<double, InFlight> inFlight_;
};

extern World *gWorld;

} // namespace qrdpworld
