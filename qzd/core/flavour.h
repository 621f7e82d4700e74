// What the daemon flavour of the library (qzd/flavour/) supplies to the daemon beside the
// functions the library's layers declare for their flavours: the copy of the recent-log ring
// and the bytes of the link queues' pools. Each daemon program links the flavour; the daemon
// calls these by name, as the library calls its flavour functions.
#pragma once

#include <cstddef>

#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// Copies the recent-log ring (the last 4096 bytes of log text), oldest byte first, and a NUL
// into buffer. ZINQ_INVALID_ARG when size is 4096 or less (a full ring and its NUL need 4097
// bytes). Any thread; takes the log lock.
zinq_status _zinq_GetCurrentLog(char *buffer, size_t size) noexcept;

// Bytes held by the four pools of the link queues' buffers (0 before the first queue made them).
zinq_u64 _qzd_IPQPoolBytes(void) noexcept;

ZINQ_EXTERN_C_END
