// The global record, the once-per-process initialisation and the parts of open and close that
// every flavour shares: the first open's tables and pools, the runtime's fixed objects, and
// the teardown of everything the application left behind.
#include "libqz/runtime/open.h"

#include <signal.h>

#include <cstdlib>

#include "libqz/base/buffer.h"
#include "libqz/base/clock.h"
#include "libqz/runtime/dispatch.h"
#include "libqz/runtime/event.h"
#include "libqz/base/log.h"
#include "libqz/msg/msg.h"
#include "libqz/base/pool.h"
#include "libqz/base/process.h"
#include "libqz/runtime/queue.h"
#include "libqz/msg/trace.h"
#include "libqz/runtime/transports.h"
#include "zinq/open.h"

_libzinqGlobalRec __libzinqGlobal__;

extern "C" {
extern const char libzinq_version[] = "8.4.5";
extern const int libzinq_version_major = 8;
extern const int libzinq_version_minor = 4;
extern const int libzinq_version_update = 5;
extern const int libzinq_version_build = 6;
extern const char libzinq_banner[] = "zinq client library 8.4.5 (build 6)";
}

namespace {

_libzinqGlobalRec &g = __libzinqGlobal__;
_zinqThreadOnce gOnce = ZINQ_THREAD_ONCE_INIT;

// Initial slot counts of the id registry's tables.
constexpr zinq_u32 kKeyMapSlots = 32;
constexpr zinq_u32 kEventSlots = 8;
constexpr zinq_u32 kQueueSlots = 4;
constexpr zinq_u32 kOtherSlots = 2;
// Initial capacity of the lists made by the last close.
constexpr zinq_u32 kCloseListSlots = 32;

// The event layer's timers for the pools' reclaim timers (the pools sit below the events).
constexpr _zinqPoolTimersRec kPoolTimers = {
    zinqEvent_CreateTimer, // create
    zinqEvent_DestroyEx,   // destroy
};

zinq_f64 wallClock()
{
    zinq_f64 now = 0;
    _zinq_GetCurrentTimeAsDouble(&now);
    return now;
}

void initOnce()
{
    bool lock = false, evmLock = false, keyLock = false, finalClose = false, key = false;
    lock = _zinqMutex_CreateInBuffer(&g.lock, sizeof g.lock) == ZINQ_OK;
    evmLock = lock && _zinqMutex_CreateInBuffer(&g.evm.lock, sizeof g.evm.lock) == ZINQ_OK;
    keyLock = evmLock && _zinqMutex_CreateInBuffer(&g.key_lock, sizeof g.key_lock) == ZINQ_OK;
    finalClose = keyLock &&
                 _zinqCondition_CreateInBuffer(&g.finalClose, sizeof g.finalClose) == ZINQ_OK;
    key = finalClose &&
          _zinqThreadLocal_CreateInBuffer(&g.thread_disp_key, sizeof g.thread_disp_key) == ZINQ_OK;
    bool pools = key && _zinqPool_CreateCC(ZINQ_TRUE) == ZINQ_OK;
    if (!pools) {
        if (key) _zinqThreadLocal_Clear(&g.thread_disp_key);
        if (finalClose) _zinqCondition_Destroy(&g.finalClose);
        if (keyLock) _zinqMutex_Destroy(&g.key_lock);
        if (evmLock) _zinqMutex_Destroy(&g.evm.lock);
        if (lock) _zinqMutex_Destroy(&g.lock);
        return;
    }
    // Every thread the library starts from now on has its pool caches.
    _zinqThread_SetGlobalHook(_zinqPool_ThreadHook);
    _zinqPool_RegisterThread();
    g.key_seq = ZINQ_ID_PRIVILEGED_MAX;
    g.onceComplete = true;
}

void destroyTables()
{
    for (std::atomic<_zinqObjectIdHash> *t : {&g.eventHash, &g.queueHash, &g.qgroupHash,
                                              &g.tportHash, &g.dispHash, &g.httpHash,
                                              &g.otherHash})
        _zinqObjectIdHash_Destroy(t->exchange(nullptr));
    g.key_map = _zinqU32Hash_Destroy(g.key_map);
}

// The ids in a type table, in table order. Takes the table lock.
bool collectIds(std::atomic<_zinqObjectIdHash> &table, _zinqDpa into, zinqId skip = 0)
{
    _zinqObjectIdHash t = table.load();
    if (t == nullptr) return true;
    zinq::MutexLock lock(t->lock);
    __zinqU32HashIterator it;
    _zinqU32Hash_IteratorInit(t->hash, &it);
    zinq_u32 key = 0;
    void *value = nullptr;
    while (_zinqU32Hash_Next(&it, &key, &value)) {
        if (key == skip) continue;
        if (!_zinqDpa_Add(into, reinterpret_cast<void *>(static_cast<uintptr_t>(key))))
            return false;
    }
    return true;
}

zinqId idAt(_zinqDpa list, zinq_u32 i)
{
    return static_cast<zinqId>(reinterpret_cast<uintptr_t>(list->a[i]));
}

// Completion of every queue destroyed by the last close, and one direct call: the call that
// brings the count to 0 destroys the collected events, so that events go only after every
// running callback of every queue has returned, whichever thread ends last.
void queueDestroyComplete(zinqQueue, void *)
{
    zinq::MutexLock lock(g.lock);
    if (--g.closeCompletionPending != 0) return;
    _zinqDpa events = g.eventsToDestroy;
    g.eventsToDestroy = nullptr;
    if (events == nullptr) return;
    for (zinq_u32 i = events->nU; i > 0; --i) zinqEvent_DestroyEx(idAt(events, i - 1), nullptr);
    _zinqDpa_Destroy(events);
}

// The first open's tables and pools (once per process, kept across close). Global lock held.
zinq_status openTables()
{
    g.key_map = _zinqU32Hash_Create(kKeyMapSlots);
    g.eventHash = _zinqObjectIdHash_Create(kEventSlots);
    g.queueHash = _zinqObjectIdHash_Create(kQueueSlots);
    g.qgroupHash = _zinqObjectIdHash_Create(kOtherSlots);
    g.tportHash = _zinqObjectIdHash_Create(kOtherSlots);
    g.dispHash = _zinqObjectIdHash_Create(kOtherSlots);
    g.httpHash = _zinqObjectIdHash_Create(kOtherSlots);
    g.otherHash = _zinqObjectIdHash_Create(kOtherSlots);
    bool ok = g.key_map != nullptr;
    for (std::atomic<_zinqObjectIdHash> *t : {&g.eventHash, &g.queueHash, &g.qgroupHash,
                                              &g.tportHash, &g.dispHash, &g.httpHash,
                                              &g.otherHash})
        ok = ok && t->load() != nullptr;
    if (!ok) {
        destroyTables();
        return ZINQ_NO_MEMORY;
    }
    // A peer that goes away must not end the process. A handler the application (or its virtual
    // machine) set up already keeps the process alive and stays as it was.
    _zinqSigHandlerRec before;
    if (_zinq_SetSigHandler(SIGPIPE, SIG_IGN, &before) == 0 &&
        !_zinq_CompareSigHandler(SIG_DFL, &before))
        _zinq_RestoreSigHandler(SIGPIPE, &before);
    if (_zinqBuffer_CreatePool() != ZINQ_OK) {
        destroyTables();
        return ZINQ_NO_MEMORY;
    }
    if (_zinqMsg_CreatePool() != ZINQ_OK) {
        _zinqBuffer_DestroyPool();
        destroyTables();
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

// Queue 1, transport 10, the event manager, queue 4 and its worker; on failure undoes what it
// made. Global lock held.
zinq_status openRuntime()
{
    zinqQueue queue = 0;
    if (zinq_status s = _zinqQueue_CreateInternal(&queue, ZINQ_ID_DEFAULT_QUEUE, "Default Queue");
        s != ZINQ_OK)
        return s;
    if (zinq_status s = zinq::transportCreateProcess(); s != ZINQ_OK) {
        zinqQueue_DestroyEx(ZINQ_ID_DEFAULT_QUEUE, nullptr, nullptr);
        return s;
    }
    bool evmStarted = false;
    zinq_status s = _zinqEvm_Init();
    if (s == ZINQ_OK) {
        evmStarted = true;
        s = _zinqQueue_CreateInternal(&queue, ZINQ_ID_WORK_QUEUE, "Work Queue");
    }
    if (s == ZINQ_OK) s = zinqDispatcher_CreateEx(&g.worker, ZINQ_ID_WORK_QUEUE, -1);
    if (s == ZINQ_OK) return ZINQ_OK;
    zinqQueue_DestroyEx(ZINQ_ID_DEFAULT_QUEUE, nullptr, nullptr);
    zinq::transportDestroy(ZINQ_ID_PROCESS_TRANSPORT);
    zinqQueue_DestroyEx(ZINQ_ID_WORK_QUEUE, nullptr, nullptr);
    if (evmStarted) _zinqEvm_Destroy();
    return s;
}

// The last close after `open` is cleared and the event manager destroyed: destroys every queue
// group, queue, transport and dispatcher and then the collected events. Called with the
// global lock held once; returns with it released (the dispatchers are joined without it).
// `unlockedStep` runs just before the lock is released (the flavour's own last steps).
void closeRuntime(void (*unlockedStep)(void))
{
    if (g.eventsToDestroy == nullptr) g.eventsToDestroy = _zinqDpa_Create(kCloseListSlots);
    _zinqDpa work = _zinqDpa_Create(kCloseListSlots);
    _zinqDpa dispatchers = nullptr;
    if (g.eventsToDestroy != nullptr && work != nullptr) {
        collectIds(g.eventHash, g.eventsToDestroy);

        // Groups first, then queues (last collected first).
        collectIds(g.qgroupHash, work);
        for (zinq_u32 i = work->nU; i > 0; --i) zinqQueueGroup_Destroy(idAt(work, i - 1));
        work->nU = 0;

        collectIds(g.queueHash, work);
        g.closeCompletionPending += work->nU + 1;
        for (zinq_u32 i = work->nU; i > 0; --i)
            zinqQueue_DestroyEx(idAt(work, i - 1), queueDestroyComplete, nullptr);
        queueDestroyComplete(0, nullptr);
        work->nU = 0;

        collectIds(g.tportHash, work);
        for (zinq_u32 i = work->nU; i > 0; --i) zinq::transportDestroy(idAt(work, i - 1));
        work->nU = 0;

        // Dispatchers are destroyed after the global lock is given up: their threads may be
        // in callbacks that call into the library. The worker goes last.
        collectIds(g.dispHash, work, g.worker);
        if (g.worker != 0)
            _zinqDpa_Add(work, reinterpret_cast<void *>(static_cast<uintptr_t>(g.worker)));
        g.worker = 0;
        dispatchers = work;
        work = nullptr;
    }
    _zinqDpa_Destroy(work);
    if (unlockedStep != nullptr) unlockedStep();
    _zinqMutex_Unlock(&g.lock);

    for (zinq_u32 i = 0; dispatchers != nullptr && i < dispatchers->nU; ++i)
        zinqDispatcher_Destroy(idAt(dispatchers, i));
    _zinqDpa_Destroy(dispatchers);
    zinq::MutexLock lock(g.lock);
    _zinqCondition_Broadcast(&g.finalClose);
}

} // namespace

extern "C" zinq_status _zinq_InitOnce(void) noexcept
{
    if (zinq_status s = _zinqThread_Once(&gOnce, initOnce); s != ZINQ_OK) return s;
    return g.onceComplete ? ZINQ_OK : ZINQ_INIT_FAILURE;
}

extern "C" zinq_status _zinq_OpenWithSteps(const _zinqOpenStepsRec *steps) noexcept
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
            if (openTables() != ZINQ_OK) return ZINQ_NO_MEMORY;
            g.initialized = true;
            g.qzdmReadyCheck = true;
        }
        if (steps->prepare != nullptr)
            if (zinq_status s = steps->prepare(); s != ZINQ_OK) return s;
        if (zinq_status s = openRuntime(); s != ZINQ_OK) {
            if (steps->unprepare != nullptr) steps->unprepare();
            return s;
        }
        if (steps->runtimeStarted != nullptr) steps->runtimeStarted();
        ZINQ_TRACE(TRACE_ZINQ, "zinq_Open()");
        ++g.references;
        g.closing.store(false);
        g.open.store(true);
        if (steps->start != nullptr) status = steps->start();
    }
    if (status == ZINQ_OK)
        status = _zinqPool_StartReclaimTimers(ZINQ_ID_EVM_TIMER_QUEUE, &kPoolTimers);
    if (status != ZINQ_OK) {
        _zinq_CloseWithSteps(steps);
        return status;
    }
    return ZINQ_OK;
}

extern "C" zinq_status _zinq_CloseWithSteps(const _zinqOpenStepsRec *steps) noexcept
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
    if (steps->shutdown != nullptr) steps->shutdown();
    _zinqPool_StopReclaimTimers();
    // From here creations and waiting dispatches answer 4; queue 1 and transport 10 may go.
    g.open.store(false);
    _zinqEvm_Destroy();
    closeRuntime(steps->lastSteps); // gives up the global lock
    return ZINQ_OK;
}

extern "C" zinq_bool _zinq_IsOpen(void) noexcept
{
    return g.open.load(std::memory_order_acquire);
}

extern "C" void _zinq_WaitForFinalClose(void) noexcept
{
    if (!g.onceComplete) return;
    zinq::MutexLock lock(g.lock);
    while (g.open.load()) _zinqCondition_Wait(&g.finalClose, &g.lock);
}

extern "C" void _zinq_DebugConnections(void) noexcept
{
    g.debug.fetch_or(ZINQ_DEBUG_CONNECTIONS);
}

extern "C" void _zinq_SetClock(_zinqClockNow now) noexcept
{
    g.clockNow.store(now != nullptr ? now : wallClock, std::memory_order_release);
}

extern "C" const char *zinq_Version(void) noexcept
{
    ZINQ_TRACE(TRACE_ZINQ, "zinq_Version()");
    return libzinq_version;
}

extern "C" zinq_status zinq_OpenEx(const char *) noexcept { return ZINQ_IPM_ONLY; }

extern "C" zinq_status zinq_SetQZParameters(zinq_u32, const char **) noexcept
{
    return ZINQ_IPM_ONLY;
}

extern "C" zinq_bool zinq_IsIPM(void) noexcept { return ZINQ_FALSE; }

extern "C" void zinq_EnableQZDMReadyCheck(void) noexcept
{
    if (_zinq_InitOnce() != ZINQ_OK) return;
    zinq::MutexLock lock(g.lock);
    g.qzdmReadyCheck = true;
}

extern "C" void zinq_DisableQZDMReadyCheck(void) noexcept
{
    if (_zinq_InitOnce() != ZINQ_OK) return;
    zinq::MutexLock lock(g.lock);
    g.qzdmReadyCheck = false;
}
