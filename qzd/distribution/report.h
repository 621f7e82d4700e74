// The daemon's profile report: the dispatch profile (qzd/core/stats.h) and the memory report,
// what the pools, the engine's sessions, the link queues and the networks' inbound queues
// hold. The memory report reads every layer below it; it takes the daemon mutex for the
// queues.
#pragma once

#include "zinq/ids.h"
#include "zinq/types.h"

struct __zinqMsg;

ZINQ_EXTERN_C_BEGIN

// Writes the dispatch profile (flag 1) and the memory report (flag 2) to the log.
void reportProfileEx(zinq_u32 flags) noexcept;
// The 5-second timer: reportProfileEx with the flags of gQzdProfile.
void reportProfile(zinqEvent event, struct __zinqMsg *message, void *closure) noexcept;
// The memory report alone; the link queues' reader calls it when memory runs out.
void reportMemoryProfile(void) noexcept;

// What waits in the daemon's queues: packet records queued on the receive networks and not yet
// taken; and on the client connections' link queues the buffers, their unsent bytes and the
// memory they hold. Each takes the daemon mutex.
zinq_u64 _qzd_QueuedFromNet(void) noexcept;
void _qzd_QueuedToClients(zinq_u64 *pieces, zinq_u64 *bytes, zinq_u64 *memory) noexcept;

ZINQ_EXTERN_C_END
