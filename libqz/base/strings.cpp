// Bounded string operations.
#include "libqz/base/strings.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Compares, formats, copies, appends and joins C strings. The two formatting functions share one
// body, as do the two joining ones, while the copy and append functions work inside a buffer whose
// whole size the caller passes.
extern "C" int _zinq_strcasecmp(const char *a, const char *b) noexcept
{
    return strcasecmp(a, b);
}

extern "C" int _zinq_vsnprintf(char *buffer, size_t count, const char *format,
                               va_list args) noexcept
{
    // The result is an int, so a larger count is cut to INT_MAX to keep every stored length
    // representable.
    size_t limit = count > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : count;
    int full = vsnprintf(buffer, limit, format, args);
    if (full < 0) return full;
    if (limit == 0) return -1;
    if (static_cast<size_t>(full) < limit) return full;
    // The text was cut: with count 8 and an 11-character result, 7 characters are stored and 7 is
    // returned.
    return static_cast<int>(limit - 1);
}

extern "C" int _zinq_snprintf(char *buffer, size_t count, const char *format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    int stored = _zinq_vsnprintf(buffer, count, format, args);
    va_end(args);
    return stored;
}

extern "C" char *_zinq_strncpy(char *dest, const char *src, size_t len) noexcept
{
    if (len == 0) return dest;
    dest[len - 1] = '\0';
    // Zero-fills like strncpy so that records copied whole carry no stale bytes.
    size_t n = strnlen(src, len - 1);
    memcpy(dest, src, n);
    // The last byte is already NUL, so with len 8 and a source of "abc" this clears the four bytes
    // between.
    memset(dest + n, 0, len - 1 - n);
    return dest;
}

extern "C" char *_zinq_strcat(char *dest, const char *src, size_t len) noexcept
{
    size_t present = strnlen(dest, len);
    // This also catches len 0, where len - 1 would wrap around.
    if (present == len) return dest;
    dest[len - 1] = '\0';
    // One byte is kept for the NUL: with len 8 and "hello" present, at most 2 characters are
    // added.
    size_t n = strnlen(src, len - 1 - present);
    memcpy(dest + present, src, n);
    dest[present + n] = '\0';
    return dest;
}

// Joins `count` strings into one new allocation.
static char *joinStrings(const char *const *parts, size_t count) noexcept
{
    // Room for three lengths, so count must not exceed 3.
    size_t lengths[3];
    size_t total = 1;
    for (size_t i = 0; i < count; ++i) {
        lengths[i] = strlen(parts[i]);
        total += lengths[i];
    }
    auto *out = static_cast<char *>(malloc(total));
    if (out == nullptr) return nullptr;
    char *at = out;
    for (size_t i = 0; i < count; ++i) {
        memcpy(at, parts[i], lengths[i]);
        at += lengths[i];
    }
    *at = '\0';
    return out;
}

extern "C" char *_zinq_astrcat(const char *a, const char *b) noexcept
{
    const char *parts[] = {a, b};
    return joinStrings(parts, 2);
}

extern "C" char *_zinq_astrcat3(const char *a, const char *b, const char *c) noexcept
{
    const char *parts[] = {a, b, c};
    return joinStrings(parts, 3);
}
