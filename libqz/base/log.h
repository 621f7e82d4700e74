// The one log writer of a process. Every component writes printf-style lines through it; each
// line is stamped with the time, the process name and an optional context, goes to standard
// error or to a log file, and the log file is rotated by size. The shape of a line belongs to
// the program's flavour (the library's line names the calling thread, the daemons' line is
// built in one buffer and kept in their 4096-byte ring), the rest is shared.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// Sets up logging: standard error, or the named file (appended, rotated at maxFileSize bytes
// into maxRotations numbered files; 0 = never rotate / truncate in place), each new file headed
// by the banner. 0, or 1 when the file cannot be opened or its path resolved; failures are
// reported through the log itself and leave logging on standard error. When the file cannot
// be opened, errno tells why on return. Any thread.
int _zinqDerror_Create(const char *fileName, zinq_u32 maxFileSize, zinq_u32 maxRotations,
                       const char *banner) noexcept;
// Forgets the file name and the banner and closes the output unless it is standard error.
void _zinqDerror_Destroy(void) noexcept;

// One line with an optional context (NULL for none); then the rotation check. Any thread.
void _zinq_vderror(const char *context, const char *format, va_list args) noexcept
    __attribute__((format(printf, 2, 0)));
// One line without context.
void _zinq_derror(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
// The same as _zinq_derror.
void _zinq_dinfo(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
// Kept for callers that mark a fatal condition; does nothing.
void _zinq_derror_fatal(void) noexcept;
// Time stamp, process name and the text straight to standard error: no lock, no context, no
// rotation, no file. For places where the log lock must not be taken.
void _zinq_diagnostic(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
// Rotates the log file when it has reached its size limit. Takes the log lock.
void _zinq_derror_rotate(void) noexcept;

// The time stamp followed by one blank: into buffer (NUL-terminated, cut to size) when it is not
// NULL, returning the length stored; otherwise onto stream, counting the bytes as written to the
// log file (the log lock is then expected to be held), returning the number written.
int _zinq_LogTime(FILE *stream, char *buffer, size_t size) noexcept;
// From now on time stamps are UTC with nanoseconds and "Z". Never switched off.
void _zinq_LogExactTime(void) noexcept;

// The stream lines go to; NULL means standard error.
void _zinq_SetDerrorOut(FILE *stream) noexcept;
FILE *_zinq_GetDerrorOut(void) noexcept;
// The process name of every line; "QZ" until set. The caller keeps the text alive.
void _zinq_SetDerrorProcess(const char *name) noexcept;

[[noreturn]] void _zinq_assertFailed(const char *file, int line, const char *text) noexcept;

ZINQ_EXTERN_C_END

// A broken invariant: logs "failure at %s:%d: %s" and aborts. Never for outside input.
#define ZINQ_ASSERT(x)                                                                             \
    do {                                                                                           \
        if (!(x)) _zinq_assertFailed(__FILE__, __LINE__, #x);                                      \
    } while (0)
