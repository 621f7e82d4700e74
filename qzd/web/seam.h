// What the administration web interface takes from the daemon core; the one file of qzd/web/
// that includes the core's folders (scripts/check-layers.py refuses any other). The pages show
// and change the daemon's state, so the list is long:
//   the web tables it registers (features.h) and the daemon record (-http, -https, the host,
//     the store's name, the daemon mutex)
//   the access pages: administration users (users.h), the configuration log, error texts
//   the state pages: client links and records, services, networks, subscriptions, host
//     status, the daemon manager's maps, the engine's figures, statistics and profiles, and what the daemon flavour
//     keeps (the recent-log ring, the bytes of the link queues' pools)
#pragma once

#include "qzd/clients/link.h"
#include "qzd/core/conflog.h"
#include "qzd/core/daemon.h"
#include "qzd/core/engine.h"
#include "qzd/core/features.h"
#include "qzd/core/flavour.h"
#include "qzd/core/logtext.h"
#include "qzd/core/stats.h"
#include "qzd/core/users.h"
#include "qzd/distribution/client.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/service.h"
#include "qzd/distribution/subscribe.h"
#include "qzd/hoststatus/hoststatus.h"
#include "qzd/manager/control.h"
