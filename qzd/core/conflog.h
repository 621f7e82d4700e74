// The configuration log: every configuration change of the daemon (administration users, routing,
// security) as one line of the -log-config file, beside the same text in the daemon log. A line
// reads "YYYY-MM-DD hh:mm:ss <program>: <text>" or, with a context,
// "YYYY-MM-DD hh:mm:ss <program> [<context>]: <text>", in local time; the file is flushed after
// each line, so a line is on disk (as far as the C library goes) once the change is made.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// One line in the daemon's configuration log file (-log-config) when it is open; nothing
// otherwise. context may be NULL. Any thread.
void _qzdConfig_LogEx(const char *context, const char *format, va_list args) noexcept
    __attribute__((format(printf, 2, 0)));
// The text as a daemon log line without context and as a configuration log line.
void _qzdConfig_Log(const char *format, ...) noexcept __attribute__((format(printf, 1, 2)));
// The same with a context, in both logs.
void _qzdConfig_LogContext(const char *context, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));

// The local date "%04d-%02d-%02d" and time "%02d:%02d:%02d" of the present second into
// whichever buffer is not NULL (each terminated and cut to its size).
void _qzd_Date(char *date, size_t dateSize, char *timeOfDay, size_t timeSize) noexcept;

// One configuration log line on `file`: date, time, program name, the context in square
// brackets when there is one, the text and a newline, then a flush. Nothing when `file` is
// NULL. The line is written under the stream's own lock, so lines of several threads do not
// mix. Any thread.
void _qzdConfig_WriteLine(FILE *file, const char *program, const char *context,
                          const char *format, va_list args) noexcept
    __attribute__((format(printf, 4, 0)));

ZINQ_EXTERN_C_END
