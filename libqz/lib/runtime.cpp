// Where the daemons hook into the client runtime (profiling callbacks, thread priorities, the
// notice of a clock jump), the library does nothing.
#include "libqz/runtime/dispatch.h"
#include "libqz/runtime/evmgr.h"

extern "C" void _zinq_DispatchProfile(void *, void *) noexcept {}

extern "C" void _zinq_DispatcherThreadStart(void) noexcept {}

extern "C" void _zinq_IOThreadStart(void) noexcept {}

extern "C" void _zinq_ClockLeapNotice(zinq_f64) noexcept {}
