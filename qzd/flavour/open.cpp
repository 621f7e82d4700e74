// The daemons' own zinq_Open and zinq_Close: the library's open and close, plus the daemon's
// pools and priority thread, and the start and stop of the daemon core. Also the points where
// the shared runtime calls into the daemon (thread priorities, dispatch profile, clock jumps).
#include "libqz/evmgr.h"
#include "libqz/log.h"
#include "libqz/open.h"
#include "libqz/pool.h"
#include "libqz/trace.h"
#include "qzd/daemon.h"
#include "qzd/osutil.h"
#include "qzd/stats.h"
#include "zinq/open.h"

namespace {

_libzinqGlobalRec &g = __libzinqGlobal__;

// After a failed open: a priority thread still waiting finds the library not open and ends.
void endPriorityThread()
{
    _qzd_WakePriorityThread();
    if (gQzd.priorityThread == nullptr) return;
    _zinqThread_Join(gQzd.priorityThread);
    _zinqThread_Destroy(gQzd.priorityThread);
    gQzd.priorityThread = nullptr;
}

// The last close's final steps, just before it gives up the global lock. Tracing is not
// stopped in the daemons.
void lastSteps()
{
    _qzd_Destroy();
    _zinqPool_UnregisterThread();
}

} // namespace

extern "C" zinq_status zinq_Open(void) noexcept
{
    if (zinq_status s = _zinq_InitOnce(); s != ZINQ_OK) return s;
    zinq_status status = ZINQ_OK;
    {
        zinq::MutexLock lock(g.lock);
        if (g.open.load()) {
            ZINQ_TRACE(TRACE_ZINQ, "zinq_Open()");
            ++g.references;
            return ZINQ_OK;
        }
        if (!g.initialized) {
            if (_zinq_OpenTables() != ZINQ_OK) return ZINQ_NO_MEMORY;
            g.initialized = true;
            g.qzdmReadyCheck = true;
        }
        if (_qzd_CreateGlobals() != ZINQ_OK) return ZINQ_NO_MEMORY;
        // The priority thread is made before the event manager's threads, so that only it
        // keeps the priority main raised; the library's threads start at normal priority.
        if (zinq_status s = _qzd_SpinPriorityThread(); s != ZINQ_OK) {
            endPriorityThread();
            return s;
        }
        if (zinq_status s = _zinq_OpenRuntime(); s != ZINQ_OK) {
            endPriorityThread();
            return s;
        }
        ZINQ_TRACE(TRACE_ZINQ, "zinq_Open()");
        ++g.references;
        g.closing.store(false);
        g.open.store(true);
        status = _qzd_Start();
    }
    if (status != ZINQ_OK) {
        zinq_Close();
        return status;
    }
    if (zinq_status s = _zinqPool_StartReclaimTimers(ZINQ_ID_EVM_TIMER_QUEUE); s != ZINQ_OK) {
        zinq_Close();
        return s;
    }
    return ZINQ_OK;
}

extern "C" zinq_status zinq_Close(void) noexcept
{
    if (!g.open.load()) return ZINQ_NOT_INITIALIZED;
    _zinqMutex_Lock(&g.lock);
    if (!g.open.load()) {
        _zinqMutex_Unlock(&g.lock);
        return ZINQ_NOT_INITIALIZED;
    }
    ZINQ_TRACE(TRACE_ZINQ, "zinq_Close()");
    if (g.references > 1) {
        --g.references;
        _zinqMutex_Unlock(&g.lock);
        return ZINQ_OK;
    }
    // The last close joins the event manager's threads: from one of them it would wait for
    // itself.
    if (_zinqEvm_IsEvmThread()) {
        _zinqMutex_Unlock(&g.lock);
        return ZINQ_NOT_PERMITTED;
    }
    g.references = 0;
    g.closing.store(true);
    _qzd_Shutdown();
    _zinqPool_StopReclaimTimers();
    g.open.store(false);
    _zinqEvm_Destroy();
    _zinq_CloseRuntime(lastSteps); // gives up the global lock
    return ZINQ_OK;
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
