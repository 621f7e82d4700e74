// The daemons' buffers of the link queues: four pools shared by every client connection, made
// with the first queue.
#pragma once

#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// Bytes held by the four pools (0 before the first queue made them).
zinq_u64 _qzd_IPQPoolBytes(void) noexcept;

ZINQ_EXTERN_C_END
