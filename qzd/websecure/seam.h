// What the secure daemon's pages take from the daemon core; the one file of qzd/websecure/
// that includes the core's folders (scripts/check-layers.py refuses any other): the network
// specifications they parse and show.
#pragma once

#include "qzd/core/netspec.h"
