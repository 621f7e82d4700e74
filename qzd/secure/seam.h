// What the secure modules take from the daemon core; the one file of qzd/secure/ that includes
// the core's folders (scripts/check-layers.py refuses any other): the TLS, security and
// neighbor-TLS tables they register (features.h), the store with its mutex and name from the
// daemon record, the configuration log, and the error texts of the log.
#pragma once

#include "qzd/core/conflog.h"
#include "qzd/core/daemon.h"
#include "qzd/core/features.h"
#include "qzd/core/logtext.h"
