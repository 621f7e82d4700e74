// The routing daemon's entry points for the daemon core (qzd/core/features.h: qzdRoutingOpsRec) and
// the neighbor links: router instances from the store's configuration, TCP links to neighbor
// routers with the link queue's framing, hellos, link state and routes.
#pragma once

#include "zinq/status.h"
#include "zinq/types.h"

// The table qzrd and qzsrd register (its record is the daemon core's, qzd/router/seam.h).
struct qzdRoutingOpsRec;
extern const qzdRoutingOpsRec kQzrdRoutingOps;

#include <mutex>

#include "qzd/router/config.h"

// The running routing configuration and the lock that guards it, for the XML configuration;
// NULL while the router is not running.
qzrd::RoutingConfig *_qzrd_Config(std::recursive_mutex **mutex) noexcept;

#include <string>
#include <vector>

// The traffic of one neighbor connection. Messages and bytes are the frames' (bytes before
// compression); the compressed counts are the socket's bytes while that direction is
// compressed, 0 on a plain stream. A reset clears all but the totals, which count the
// socket's bytes since the connection was made.
struct qzrdLinkCountersRec {
    zinq_u64 msgsIn = 0, msgsOut = 0;
    zinq_u64 bytesIn = 0, bytesOut = 0;
    zinq_u64 comprIn = 0, comprOut = 0;
    zinq_u64 rateIn = 0, rateOut = 0; // frame bytes per second over the last sampled second
    zinq_u64 peakBacklog = 0;         // most bytes waiting for the socket at once
    zinq_u64 totalIn = 0, totalOut = 0;
};

// One neighbor row of a running router instance, for the routing state pages.
struct qzrdNeighborStateRec {
    std::string instance;
    std::string name;
    int link = 0;          // the row's link number
    bool connected = false;
    bool local = false;    // a local network's row, not a neighbor
    zinq_ipport16 localPort = 0;  // network order
    zinq_ipport16 remotePort = 0; // network order
    zinq_u32 cost = 1;
    bool compression = false;
    bool secure = false;
    qzrdLinkCountersRec counters; // zero without a connection
    zinq_u64 backlog = 0;         // bytes waiting for the socket now
    zinq_u32 connections = 0;     // times the link came up since the row was made or reset
};

// Every neighbor row in use, instance by instance, row by row (taken under the routing mutex).
std::vector<qzrdNeighborStateRec> _qzrd_NeighborStates() noexcept;

// Clears a row's traffic counters (not its totals) and counts its connection as the only one
// (none when it is not up). ZINQ_NOT_FOUND when the instance or the row does not exist.
zinq_status _qzrd_ResetNeighborStats(const std::string &instance, int link) noexcept;

// Another router found on a local network, as its hellos describe it.
struct qzrdLocalRouterStateRec {
    std::string name;
    zinq_ipaddr32 address = 0; // network order
    zinq_u32 vmaj = 0, vmin = 0, vupd = 0;
    std::string httpHost, httpsHost; // the administration listeners it announced; "" none
    zinq_ipport16 httpPort = 0, httpsPort = 0; // network order
};

// One local network of a running router instance.
struct qzrdLocalNetworkStateRec {
    std::string instance;
    std::string name;
    std::string service, network; // as configured; "" when not given
    std::vector<qzrdLocalRouterStateRec> routers; // the others, this router not among them
    size_t subjects = 0; // subjects the network's clients listen to
    int link = 0;        // the network's row in its instance
};

// Every local network, instance by instance, row by row (taken under the routing mutex).
std::vector<qzrdLocalNetworkStateRec> _qzrd_LocalNetworkStates() noexcept;
// The subjects the clients of one local network listen to (row `link` of the instance), taken
// under the routing mutex; false when the instance has no such local network.
bool _qzrd_LocalNetworkSubjects(const std::string &instance, int link,
                                std::vector<std::string> *subjects) noexcept;
