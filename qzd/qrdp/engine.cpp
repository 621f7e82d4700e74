// The reliable datagram engine as far as the daemon core reaches it so far: its facts and its privileged
// set-up. Its sessions, packets and pools are still to come; until then the program links the
// idle engine operations (qzd/idle/engine.cpp).
#include "qzd/engine.h"

const qzdEngineInfoRec gQzdEngine = {
    "QRDP", // name
    ZINQ_TRUE, // reusePort
};

// QRDP needs no privileges.
extern "C" zinq_status _qzd_SetupPrivileged(void) noexcept
{
    return ZINQ_OK;
}
