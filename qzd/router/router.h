// The routing daemon's entry points for the daemon core (qzd/features.h: qzdRoutingOpsRec) and
// the neighbor links: router instances from the store's configuration, TCP links to neighbor
// routers with the link queue's framing, hellos, link state and routes.
#pragma once

#include "qzd/features.h"

// The table qzrd and qzsrd register.
extern const qzdRoutingOpsRec kQzrdRoutingOps;
