// The client library's own zinq_Open and zinq_Close (the daemons bring theirs, which also start
// and stop the daemon core).
#include <cstdlib>

#include "libqz/evmgr.h"
#include "libqz/log.h"
#include "libqz/open.h"
#include "libqz/pool.h"
#include "libqz/trace.h"
#include "zinq/open.h"

extern "C" const char libzinq_banner[];

namespace {

_libzinqGlobalRec &g = __libzinqGlobal__;

// The last close's final steps, just before it gives up the global lock.
void lastSteps()
{
    _zinqPool_UnregisterThread();
    _zinqTrace_Stop();
}

} // namespace

extern "C" zinq_status zinq_Open(void) noexcept
{
    if (zinq_status s = _zinq_InitOnce(); s != ZINQ_OK) return s;
    _zinqMutex_Lock(&g.lock);
    if (g.open.load()) {
        ZINQ_TRACE(TRACE_ZINQ, "zinq_Open()");
        ++g.references;
        _zinqMutex_Unlock(&g.lock);
        return ZINQ_OK;
    }
    if (!g.initialized) {
        if (_zinq_OpenTables() != ZINQ_OK) {
            _zinqMutex_Unlock(&g.lock);
            return ZINQ_NO_MEMORY;
        }
        g.initialized = true;
        g.qzdmReadyCheck = true;
    }
    if (zinq_status s = _zinq_OpenRuntime(); s != ZINQ_OK) {
        _zinqMutex_Unlock(&g.lock);
        return s;
    }
    // Trace set-up failures do not fail the open.
    _zinqTrace_Init(getenv("_QZ_TRACING_MODULES"), getenv("_QZ_TRACING_FILE"), libzinq_banner);
    ZINQ_TRACE(TRACE_ZINQ, "zinq_Open()");
    ++g.references;
    g.closing.store(false);
    g.open.store(true);
    _zinqMutex_Unlock(&g.lock);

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
    // itself. The library stays open and the caller may close from another thread.
    if (_zinqEvm_IsEvmThread()) {
        _zinqMutex_Unlock(&g.lock);
        return ZINQ_NOT_PERMITTED;
    }
    g.references = 0;
    g.closing.store(true);
    _zinqPool_StopReclaimTimers();
    // From here creations and waiting dispatches answer 4; queue 1 and transport 10 may go.
    g.open.store(false);
    _zinqEvm_Destroy();
    _zinq_CloseRuntime(lastSteps); // gives up the global lock
    return ZINQ_OK;
}
