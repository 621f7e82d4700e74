// What the QRDP engine takes from the daemon core; the one file of qzd/qrdp/ that includes the
// core's folders (scripts/check-layers.py refuses any other): the engine operations it fills
// and the packet seam (engine.h), the network and service records it sends and receives for,
// the remote-sender numbers, the daemon record's reliability options and mutex, the error
// texts of the log, and the statistics accumulators.
#pragma once

#include "qzd/core/daemon.h"
#include "qzd/core/engine.h"
#include "qzd/core/logtext.h"
#include "qzd/core/senders.h"
#include "qzd/core/stats.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/service.h"

namespace qzdqrdp {

// The reliability (seconds) of the network's service; 0 without one.
inline zinq_f64 serviceReliability(const qzdNetworkRec *network)
{
    return network->service != nullptr ? network->service->reliability.load() : 0;
}

} // namespace qzdqrdp
