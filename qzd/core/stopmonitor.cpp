// The stop monitor.
#include "qzd/core/stopmonitor.h"

#include <signal.h>

#include <atomic>

#include "libqz/base/clock.h"
#include "libqz/runtime/evmgr.h"
#include "libqz/base/log.h"
#include "libqz/base/process.h"
#include "libqz/base/thread.h"
#include "zinq/events.h"

namespace {

// Module-wide state. `mutex` and `condition` are made by the first start and kept for the life
// of the process, so that a late signal or request never finds them gone. The flags are
// atomic because the signal handler and sigTermMonitor_Signal read them without the mutex;
// they change under the mutex otherwise.
struct StopMonitor {
    __zinqMutexRec mutex;
    __zinqConditionRec condition;
    bool made = false;                   // main thread only
    _zinqIoWakeup wakeup = nullptr;      // guarded by `mutex`; read by the signal handler
    zinqEvent restartTimer = 0;          // guarded by `mutex`
    std::atomic<bool> started{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> signalSeen{false}; // set by the signal handler only
    sigTermMonitorCallback callback = nullptr;
};
StopMonitor m;
std::atomic<_zinqIoWakeup> handlerWakeup{nullptr}; // what the signal handler may signal
std::atomic<int> handlersRunning{0}; // handlers between loading handlerWakeup and done with it

void runCallback()
{
    if (m.callback != nullptr) m.callback();
}

// Turns a seen signal into the stop request. Mutex held; true when it did.
bool takeSignal()
{
    if (!m.started.load() || m.stopRequested.load() || !m.signalSeen.load()) return false;
    m.stopRequested.store(true);
    _zinqCondition_Broadcast(&m.condition);
    return true;
}

void stopMonitorSignalHandler(int)
{
    if (!m.started.load() || m.stopRequested.load()) return;
    m.signalSeen.store(true);
    handlersRunning.fetch_add(1);
    _zinqIoWakeup wakeup = handlerWakeup.load();
    if (wakeup != nullptr) _zinqIoWakeup_Signal(wakeup);
    handlersRunning.fetch_sub(1);
}

// I/O thread, after the handler wrote to the wake-up.
void stopMonitorWakeupCB(void *)
{
    bool took;
    {
        zinq::MutexLock lock(m.mutex);
        took = takeSignal();
    }
    if (took) runCallback();
}

void _sigTermMonitor_TimerCB(zinqEvent, zinqMsg, void *)
{
    bool took = false;
    {
        zinq::MutexLock lock(m.mutex);
        if (!m.started.load() || m.stopRequested.load()) return;
        if (m.signalSeen.load()) {
            took = takeSignal();
        } else if (m.wakeup != nullptr && _zinqIoWakeup_Restart(m.wakeup) == ZINQ_OK &&
                   m.restartTimer != 0) {
            zinqEvent_DestroyEx(m.restartTimer, nullptr);
            m.restartTimer = 0;
        }
    }
    if (took) runCallback();
}

// The wake-up's sockets failed: poll once a second until they can be made again.
void stopMonitorWakeupErrorCB(void *)
{
    zinq::MutexLock lock(m.mutex);
    if (!m.started.load() || m.restartTimer != 0) return;
    zinq_status s = zinqEvent_CreateTimer(&m.restartTimer, ZINQ_ID_EVM_TIMER_QUEUE,
                                          _sigTermMonitor_TimerCB, 1.0, nullptr);
    if (s == ZINQ_OK) return;
    m.restartTimer = 0;
    _zinq_derror("unable to create sigterm restart timer: %s.", zinqStatus_GetText(s));
    sigTermMonitor_Stop();
}

} // namespace

extern "C" zinq_status sigTermMonitor_Start(sigTermMonitorCallback callback) noexcept
{
    if (!m.made) {
        if (zinq_status s = _zinqMutex_CreateInBuffer(&m.mutex, sizeof m.mutex); s != ZINQ_OK)
            return s;
        if (zinq_status s = _zinqCondition_CreateInBuffer(&m.condition, sizeof m.condition);
            s != ZINQ_OK) {
            _zinqMutex_Destroy(&m.mutex);
            return s;
        }
        m.made = true;
    }
    {
        zinq::MutexLock lock(m.mutex);
        if (m.started.load()) return ZINQ_OK;
        if (zinq_status s = _zinqIoWakeup_Create(&m.wakeup, stopMonitorWakeupCB,
                                                 stopMonitorWakeupErrorCB, nullptr);
            s != ZINQ_OK) {
            m.wakeup = nullptr;
            return s;
        }
        handlerWakeup.store(m.wakeup);
        m.callback = callback;
        m.started.store(true);
    }
    _zinq_SetSigHandler(SIGHUP, SIG_IGN, nullptr);
    _zinq_SetSigHandler(SIGINT, stopMonitorSignalHandler, nullptr);
    _zinq_SetSigHandler(SIGTERM, stopMonitorSignalHandler, nullptr);
    if (m.stopRequested.load()) runCallback();
    return ZINQ_OK;
}

extern "C" void sigTermMonitor_WaitForSignal(void) noexcept
{
    if (!m.started.load() || m.stopRequested.load()) return;
    zinq::MutexLock lock(m.mutex);
    while (m.started.load() && !m.stopRequested.load()) _zinqCondition_Wait(&m.condition, &m.mutex);
}

extern "C" void sigTermMonitor_Signal(void) noexcept
{
    if (m.stopRequested.exchange(true)) return;
    if (!m.started.load()) return;
    {
        zinq::MutexLock lock(m.mutex);
        _zinqCondition_Broadcast(&m.condition);
    }
    runCallback();
}

extern "C" void sigTermMonitor_Stop(void) noexcept
{
    if (!m.made) return;
    _zinqIoWakeup wakeup = nullptr;
    zinqEvent timer = 0;
    {
        zinq::MutexLock lock(m.mutex);
        if (!m.started.load()) return;
        m.started.store(false);
        wakeup = m.wakeup;
        m.wakeup = nullptr;
        timer = m.restartTimer;
        m.restartTimer = 0;
        _zinqCondition_Broadcast(&m.condition);
    }
    // The handler stays installed; it finds the monitor stopped and does nothing, and the
    // wake-up is no longer reachable from it once a handler already past its checks is done.
    handlerWakeup.store(nullptr);
    while (handlersRunning.load() != 0) _zinq_Sleep(0.001);
    if (timer != 0) zinqEvent_DestroyEx(timer, nullptr);
    if (wakeup != nullptr) _zinqIoWakeup_Destroy(wakeup);
}

extern "C" void _qzd_ExitDaemon(zinqEvent, struct __zinqMsg *, void *) noexcept
{
    sigTermMonitor_Signal();
}
