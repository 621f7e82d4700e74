// The daemons' own zinq_Open and zinq_Close: the shared open and close, plus the daemon's
// pools and priority thread, and the start and stop of the daemon core. Also the points where
// the shared runtime calls into the daemon (thread priorities, dispatch profile, clock jumps).
#include "libqz/base/log.h"
#include "libqz/runtime/open.h"
#include "libqz/base/pool.h"
#include "libqz/transport/transport.h"
#include "qzd/clients/indaemon.h"
#include "qzd/core/daemon.h"
#include "qzd/core/osutil.h"
#include "qzd/core/stats.h"
#include "qzd/startup/startup.h"
#include "zinq/open.h"

namespace {

// After a failed open: a priority thread still waiting finds the library not open and ends.
void endPriorityThread()
{
    _qzd_WakePriorityThread();
    if (gQzdStartup.priorityThread == nullptr) return;
    _zinqThread_Join(gQzdStartup.priorityThread);
    _zinqThread_Destroy(gQzdStartup.priorityThread);
    gQzdStartup.priorityThread = nullptr;
}

// The daemon's globals and its priority thread. The priority thread is made before the event
// manager's threads, so that only it keeps the priority main raised; the library's threads
// start at normal priority.
zinq_status prepareDaemon()
{
    if (_qzd_CreateGlobals() != ZINQ_OK) return ZINQ_NO_MEMORY;
    if (zinq_status s = _qzd_SpinPriorityThread(); s != ZINQ_OK) {
        endPriorityThread();
        return s;
    }
    return ZINQ_OK;
}

// The last close's final steps, just before it gives up the global lock. Tracing is not
// stopped in the daemons.
void lastSteps()
{
    _qzd_Destroy();
    _zinqPool_UnregisterThread();
}

constexpr _zinqOpenStepsRec kDaemonSteps = {
    prepareDaemon,     // prepare
    endPriorityThread, // unprepare
    nullptr,           // runtimeStarted
    _qzd_Start,        // start: the daemon core
    _qzd_Shutdown,     // shutdown
    lastSteps,         // lastSteps
};

} // namespace

extern "C" zinq_status zinq_Open(void) noexcept
{
    zinq::attachTransports(); // the runtime reaches the transports through its seam
    _qzd_AttachInDaemonClients(); // the daemon's own transports are clients of it
    return _zinq_OpenWithSteps(&kDaemonSteps);
}

extern "C" zinq_status zinq_Close(void) noexcept
{
    return _zinq_CloseWithSteps(&kDaemonSteps);
}

// ---- where the shared runtime calls into the daemon ----

extern "C" void _zinq_DispatchProfile(void *callback, void *closure) noexcept
{
    _qzd_Profile(callback, closure);
}

extern "C" void _zinq_DispatcherThreadStart(void) noexcept
{
    _qzd_NormalThreadPriorityAtStart();
}

// The daemon's main thread blocks SIGINT and SIGTERM before any thread exists, so that they
// reach only the I/O thread: their handler wakes that very thread, and never interrupts
// another thread in the middle of holding a lock.
extern "C" void _zinq_IOThreadStart(void) noexcept
{
    _qzd_LowerThreadPriorityAtStart();
    _qzd_TakeStopSignals();
}

extern "C" void _zinq_ClockLeapNotice(zinq_f64 difference) noexcept
{
    _zinq_derror("system time advanced by approximately %.3f secs.", difference);
}
