// The one log writer of a process: printf-style lines stamped with time and process name.
#pragma once

#include <cstdarg>

#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// One line without context. Any thread.
void _zinq_derror(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
// One line with an optional context (NULL for none).
void _zinq_vderror(const char *context, const char *format, va_list args) noexcept
    __attribute__((format(printf, 2, 0)));

ZINQ_EXTERN_C_END

// A broken invariant: logs "failure at %s:%d: %s" and aborts. Never for outside input.
#define ZINQ_ASSERT(x)                                                                             \
    do {                                                                                           \
        if (!(x)) _zinq_assertFailed(__FILE__, __LINE__, #x);                                      \
    } while (0)

ZINQ_EXTERN_C_BEGIN
[[noreturn]] void _zinq_assertFailed(const char *file, int line, const char *text) noexcept;
ZINQ_EXTERN_C_END
