// The daemons' recent-log memory: the last 4096 bytes of log text, for the administration pages
// (copied out by _zinq_GetCurrentLog, qzd/core/flavour.h).
#pragma once

#include <cstddef>

#include "qzd/core/flavour.h"

// The ring. Guarded by the log lock (libqz/base/logline.h), which also guards every other log field.
struct qzdLogBufferRec {
    size_t head;         // next write position, 0 to 4096 (4096: exactly full, not yet wrapped)
    char buffer[4096];   // zeroed at start; a byte other than 0 at head means it has wrapped
};
typedef struct qzdLogBufferRec qzdLogBuffer;

extern qzdLogBuffer gCurrentLog;
