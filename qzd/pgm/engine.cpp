// The PGM engine as far as the daemon core reaches it so far: its facts and its privileged
// set-up. Its sessions, packets and pools are still to come; until then the program links the
// idle engine operations (qzd/idle/engine.cpp).
#include <initializer_list>

#include "qzd/engine.h"

const qzdEngineInfoRec gQzdEngine = {
    "PGM", // name
    ZINQ_FALSE, // reusePort
    ZINQ_FALSE, // coreSockets: PGM runs on its own raw sockets
};

// The raw sockets of PGM are opened here once the engine exists.
extern "C" zinq_status _qzd_SetupPrivileged(void) noexcept
{
    return ZINQ_OK;
}

// The PGM error table comes with the engine; until then every description is empty.
extern "C" const char *_qzd_DescribeError(zinq_u32, const char **errorClass, const char **name,
                                          const char **description) noexcept
{
    for (const char **out : {errorClass, name, description})
        if (out != nullptr) *out = "";
    return "";
}
