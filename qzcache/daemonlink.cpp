// Where the daemon flavour of the core calls into a daemon: qzcache has the daemon flavour's
// log line, pools and link buffers, but no daemon core behind them. Its open and close are the
// shared ones with its own steps; the points where the runtime calls into the daemon do what a
// program without a daemon needs.
#include <pthread.h>
#include <signal.h>

#include "libqz/base/log.h"
#include "libqz/base/pool.h"
#include "libqz/runtime/open.h"
#include "libqz/transport/transport.h"
#include "zinq/open.h"

namespace {

// The last close's final steps, just before it gives up the global lock.
void lastSteps()
{
    _zinqPool_UnregisterThread();
}

constexpr _zinqOpenStepsRec kCacheSteps = {
    nullptr,   // prepare
    nullptr,   // unprepare
    nullptr,   // runtimeStarted
    nullptr,   // start: no daemon core
    nullptr,   // shutdown
    lastSteps, // lastSteps
};

} // namespace

extern "C" zinq_status zinq_Open(void) noexcept
{
    zinq::attachTransports(); // the runtime reaches the transports through its seam
    return _zinq_OpenWithSteps(&kCacheSteps);
}

extern "C" zinq_status zinq_Close(void) noexcept
{
    return _zinq_CloseWithSteps(&kCacheSteps);
}

extern "C" void _zinq_DispatchProfile(void *, void *) noexcept {}
extern "C" void _zinq_DispatcherThreadStart(void) noexcept {}

// The main thread blocks SIGINT and SIGTERM before the library starts its threads: they reach
// only the I/O thread, whose stop monitor wakes the main thread.
extern "C" void _zinq_IOThreadStart(void) noexcept
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

extern "C" void _zinq_ClockLeapNotice(zinq_f64 difference) noexcept
{
    _zinq_derror("system time advanced by approximately %.3f secs.", difference);
}

// The daemon core's per-thread data and memory report: qzcache has neither.
extern "C" void _qzd_UnregisterThread(void) noexcept {}
extern "C" void reportMemoryProfile(void) noexcept {}

// A client transport of qzcache tells what a library transport tells: no daemon inbox name
// and no communication port of its own.
extern "C" zinq_status _zinqTransport_GetDaemonId(zinqTransport, const char **daemonId) noexcept
{
    if (daemonId != nullptr) *daemonId = nullptr;
    return ZINQ_INVALID_TRANSPORT;
}

extern "C" zinq_status _zinqTransport_GetCommId(zinqTransport, zinq_ipport16 *commId) noexcept
{
    if (commId != nullptr) *commId = 0;
    return ZINQ_OK;
}
