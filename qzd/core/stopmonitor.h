// The stop monitor: the daemon's main thread sleeps on it until SIGINT, SIGTERM or a request
// from inside the process (the -no-permanent exit timer) asks the daemon to stop. SIGHUP is
// ignored. The signal handler only sets a flag and wakes the event manager's I/O thread, which
// does the real work under the monitor's mutex.
//
// Lifecycle: not started -> started -> stop requested (at most once) -> stopped. A stop
// requested before the start is remembered: the start then calls the callback at once and
// the wait returns at once.
#pragma once

#include "zinq/ids.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct __zinqMsg;

// Called once when the stop is requested, outside the monitor's mutex.
typedef void (*sigTermMonitorCallback)(void);

ZINQ_EXTERN_C_BEGIN

// Needs the library open (the wake-up watches a socket pair on the I/O thread). Each failure
// undoes what was made and is returned.
zinq_status sigTermMonitor_Start(sigTermMonitorCallback callback) noexcept;
// Returns once a stop is requested or the monitor is stopped; at once when it is not started.
void sigTermMonitor_WaitForSignal(void) noexcept;
// Requests the stop from inside the process. Any thread; only the first request counts.
void sigTermMonitor_Signal(void) noexcept;
void sigTermMonitor_Stop(void) noexcept;

// Timer callback: requests the stop. The -no-permanent exit timer.
void _qzd_ExitDaemon(zinqEvent event, struct __zinqMsg *message, void *closure) noexcept;

ZINQ_EXTERN_C_END
