// The routing daemon's administration pages: router instances, their neighbors, local networks,
// subject gating and a border router's policy (configuration, secure), and the connected
// neighbors (state, public) (qzrd, qzsrd).
#pragma once

#include "qzd/web/web.h"

inline constexpr size_t kQzdRoutingPageCount = 20;
extern const qzdWebModulePage kQzdRoutingPages[kQzdRoutingPageCount];
