// The routing daemon's entry points for the daemon core (qzd/features.h: qzdRoutingOpsRec) and
// the neighbor links: router instances from the store's configuration, TCP links to neighbor
// routers with the link queue's framing, hellos, link state and routes.
#pragma once

#include "qzd/features.h"

// The table qzrd and qzsrd register.
extern const qzdRoutingOpsRec kQzrdRoutingOps;

#include <mutex>

#include "qzd/router/config.h"

// The running routing configuration and the lock that guards it, for the XML configuration;
// NULL while the router is not running.
qzrd::RoutingConfig *_qzrd_Config(std::recursive_mutex **mutex) noexcept;

#include <string>
#include <vector>

// One neighbor row of a running router instance, for the routing state pages.
struct qzrdNeighborStateRec {
    std::string instance;
    std::string name;
    int link = 0;          // the row's link number
    bool connected = false;
    zinq_ipport16 localPort = 0;  // network order
    zinq_ipport16 remotePort = 0; // network order
    zinq_u32 cost = 1;
    bool compression = false;
};

// Every neighbor row in use, instance by instance, row by row (taken under the routing mutex).
std::vector<qzrdNeighborStateRec> _qzrd_NeighborStates() noexcept;
