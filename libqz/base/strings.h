// Bounded string operations: every writer terminates its buffer and says what it stored.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// Case-insensitive comparison, as strcasecmp.
int _zinq_strcasecmp(const char *a, const char *b) noexcept;

// vsnprintf that answers the number of characters actually stored (without the NUL): the full
// length when it fits below `count`, else count - 1. A formatting error passes vsnprintf's
// negative result through; `count` 0 stores nothing and answers -1.
int _zinq_vsnprintf(char *buffer, size_t count, const char *format, va_list args) noexcept
    __attribute__((format(printf, 3, 0)));
int _zinq_snprintf(char *buffer, size_t count, const char *format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// Copies at most len - 1 characters of `src` and always terminates (the rest of the buffer is
// zero-filled as strncpy does). len 0 leaves `dest` untouched. Returns `dest`.
char *_zinq_strncpy(char *dest, const char *src, size_t len) noexcept;

// Appends `src` to the text in a buffer of `len` bytes, keeping the result terminated inside
// the buffer. A buffer without a NUL in its `len` bytes is left alone. Returns `dest`.
char *_zinq_strcat(char *dest, const char *src, size_t len) noexcept;

// Newly allocated concatenations, freed by the caller with free(); NULL when memory runs out.
char *_zinq_astrcat(const char *a, const char *b) noexcept;
char *_zinq_astrcat3(const char *a, const char *b, const char *c) noexcept;

ZINQ_EXTERN_C_END
