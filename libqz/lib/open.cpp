// The client library's own zinq_Open and zinq_Close (the daemons bring theirs, which also start
// and stop the daemon core): the shared open and close with the library's steps.
#include <cstdlib>

#include "libqz/runtime/open.h"
#include "libqz/base/pool.h"
#include "libqz/msg/trace.h"
#include "libqz/transport/transport.h"
#include "zinq/open.h"

extern "C" const char libzinq_banner[];

namespace {

// Trace set-up failures do not fail the open.
void startTracing()
{
    _zinqTrace_Init(getenv("_QZ_TRACING_MODULES"), getenv("_QZ_TRACING_FILE"), libzinq_banner);
}

// The last close's final steps, just before it gives up the global lock.
void lastSteps()
{
    _zinqPool_UnregisterThread();
    _zinqTrace_Stop();
}

constexpr _zinqOpenStepsRec kLibrarySteps = {
    nullptr,      // prepare
    nullptr,      // unprepare
    startTracing, // runtimeStarted
    nullptr,      // start
    nullptr,      // shutdown
    lastSteps,    // lastSteps
};

} // namespace

extern "C" zinq_status zinq_Open(void) noexcept
{
    zinq::attachTransports(); // the runtime reaches the transports through its seam
    return _zinq_OpenWithSteps(&kLibrarySteps);
}

extern "C" zinq_status zinq_Close(void) noexcept
{
    return _zinq_CloseWithSteps(&kLibrarySteps);
}
