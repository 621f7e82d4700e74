// The daemons' recent-log memory: the last 4096 bytes of log text, for the administration pages.
#pragma once

#include <cstddef>

#include "zinq/status.h"
#include "zinq/types.h"

// The ring. Guarded by the log lock (libqz/base/logline.h), which also guards every other log field.
struct qzdLogBufferRec {
    size_t head;         // next write position, 0 to 4096 (4096: exactly full, not yet wrapped)
    char buffer[4096];   // zeroed at start; a byte other than 0 at head means it has wrapped
};
typedef struct qzdLogBufferRec qzdLogBuffer;

extern qzdLogBuffer gCurrentLog;

ZINQ_EXTERN_C_BEGIN

// Copies the ring, oldest byte first, and a NUL into buffer. ZINQ_INVALID_ARG when size is 4096
// or less (a full ring and its NUL need 4097 bytes). Any thread; takes the log lock.
zinq_status _zinq_GetCurrentLog(char *buffer, size_t size) noexcept;

ZINQ_EXTERN_C_END
