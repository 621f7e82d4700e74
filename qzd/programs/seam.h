// What the programs take from the daemon core; the one file of qzd/programs/ that includes the
// core's folders (scripts/check-layers.py refuses any other): the feature record each program
// fills with the modules it carries.
#pragma once

#include "qzd/core/features.h"
