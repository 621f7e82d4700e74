/* Opening and closing the library, and its version. */
#ifndef ZINQ_OPEN_H
#define ZINQ_OPEN_H

#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

/* Reference counted: the first open builds the process-wide runtime, each open is matched by
   one close, and the last close tears everything down. */
ZINQ_API zinq_status zinq_Open(void) ZINQ_NOEXCEPT;
/* The last close may not be made from a callback running on the library's I/O or timer
   thread (27 there); any other thread may close. */
ZINQ_API zinq_status zinq_Close(void) ZINQ_NOEXCEPT;
/* "8.4.5" */
ZINQ_API const char *zinq_Version(void) ZINQ_NOEXCEPT;

/* In-process daemon variants: not part of this library (117). */
ZINQ_API zinq_status zinq_OpenEx(const char *path) ZINQ_NOEXCEPT;
ZINQ_API zinq_status zinq_SetQZParameters(zinq_u32 count, const char **parameters) ZINQ_NOEXCEPT;
ZINQ_API zinq_bool zinq_IsIPM(void) ZINQ_NOEXCEPT;

/* Whether transports created afterwards tell their daemon to run the daemon-manager ready
   check; on after the first open. */
ZINQ_API void zinq_EnableQZDMReadyCheck(void) ZINQ_NOEXCEPT;
ZINQ_API void zinq_DisableQZDMReadyCheck(void) ZINQ_NOEXCEPT;

ZINQ_EXTERN_C_END

#endif /* ZINQ_OPEN_H */
