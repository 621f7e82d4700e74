// What the XML configuration document takes from the daemon core; the one file of
// qzd/xmlconf/ that includes the core's folders (scripts/check-layers.py refuses any other):
// the daemon record (-log bits, the daemon mutex), the administration users it reads and
// writes, and the error texts of the log.
#pragma once

#include "qzd/core/daemon.h"
#include "qzd/core/logtext.h"
#include "qzd/core/users.h"
