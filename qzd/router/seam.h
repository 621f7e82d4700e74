// What routing takes from the daemon core; the one file of qzd/router/ that includes the core's
// folders (scripts/check-layers.py refuses any other): the routing table it registers
// (features.h), the daemon record's options (-log, -idle, -descriptive, -compress-level,
// -reuse-port, the HA daemon), the host name and address and the store with its mutex, the
// debug bits (cmdline.h), the engine's name, the in-daemon clients through which a router talks
// to its local networks (their service's interface and port), the network record, the error
// texts of the log, and the tests' hold of a dispatcher (osutil.h).
#pragma once

#include "qzd/core/cmdline.h"
#include "qzd/core/daemon.h"
#include "qzd/core/engine.h"
#include "qzd/core/features.h"
#include "qzd/core/logtext.h"
#include "qzd/core/osutil.h"
#include "qzd/clients/indaemon.h"
#include "qzd/distribution/client.h"
#include "qzd/distribution/network.h"
