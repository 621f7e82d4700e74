// What waits in the daemon's queues, for the memory report (qzd/core/stats.h): packet records
// queued on the receive networks and not yet taken; and on the client connections' link queues
// the buffers, their unsent bytes and the memory they hold. Each takes the daemon mutex.
#pragma once

#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

zinq_u64 _qzd_QueuedFromNet(void) noexcept;
void _qzd_QueuedToClients(zinq_u64 *pieces, zinq_u64 *bytes, zinq_u64 *memory) noexcept;

ZINQ_EXTERN_C_END
