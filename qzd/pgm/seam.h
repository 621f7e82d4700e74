// What the PGM engine takes from the daemon core; the one file of qzd/pgm/ that includes the
// core's folders (scripts/check-layers.py refuses any other).
//   sessions (session, source, receiver): the network record and the remote-sender numbers
//     (senders.h), reached at run time only through the engine's table of calls
//   the link to the daemon (engine.cpp): the engine operations it fills (engine.h), the daemon
//     record and mutex, the receive path, services and the statistics accumulators
#pragma once

#include "qzd/core/daemon.h"
#include "qzd/core/engine.h"
#include "qzd/core/logtext.h"
#include "qzd/core/senders.h"
#include "qzd/core/stats.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/receive.h"
#include "qzd/distribution/service.h"
