// What the log core (libqz/base/log.cpp) shares with the line writer of each flavour: the library's
// in libqz/lib/, the daemons' in qzd/flavour/. The flavour supplies the two functions declared
// at the end, with the same names in every program.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "libqz/base/thread.h"
#include "zinq/types.h"

// Process-wide log state. Every field is guarded by `lock`, the log lock (recursive: a banner
// line written from inside a rotation takes it again). Lock order: the trace print lock, then
// the log lock; nothing is taken while the log lock is held.
struct __zinqLogState {
    _zinqMutex lock = nullptr;          // made once, on first use of any log operation
    FILE *derrorOutFile = nullptr;      // where lines go; NULL = standard error
    // Read without the lock by _zinq_diagnostic; the caller keeps the text alive.
    std::atomic<const char *> derrorProcess{"QZ"};
    // Time stamps in UTC with nanoseconds; set once, never cleared; read without the lock.
    std::atomic<bool> exactTime{false};
    char *derrorFilename = nullptr;     // owned; absolute path of the log file, NULL when none
    char *derrorBanner = nullptr;       // owned; copy of the first banner, heads every new file
    zinq_u64 derrorFileSize = 0;        // bytes written since the file was opened or rotated
    zinq_u64 derrorMaxFileSize = 0;     // rotation size in bytes; 0 = never
    zinq_u32 derrorMaxRotations = 0;    // numbered old files kept; 0 = truncate in place
    bool derrorNoRotation = false;      // set while a banner line is written
    zinq_u32 rotation = 1;              // number of the next old file, 1 at process start
    FILE *traceOut = nullptr;           // borrowed: the trace stream while tracing has one
    // Owned: the output the trace stream displaced (NULL = standard error), given back when
    // tracing stops.
    FILE *displacedOut = nullptr;
};
typedef struct __zinqLogState _zinqLogStateRec;

extern _zinqLogStateRec gZinqLog;

ZINQ_EXTERN_C_BEGIN

// Makes the log lock on the first call of the process; every log operation calls it first.
void _zinqLog_Init(void) noexcept;

// The log output, an unset one becoming standard error. Log lock held.
FILE *_zinqLog_Output(void) noexcept;

// Tracing makes its stream the log output; the output it displaces is kept to be given back.
// A second stream replaces the first without displacing it again. Takes the log lock.
void _zinqLog_TakeOutput(FILE *traceStream) noexcept;
// Tracing lets go of its stream: the displaced output comes back when the stream is still the
// output; when the log was set up anew meanwhile, the displaced output is closed instead. The
// trace stream itself is the caller's to close. Takes the log lock.
void _zinqLog_GiveBackOutput(FILE *traceStream) noexcept;

// The process name of every line ("QZ" until set). Any thread, no lock.
const char *_zinqLog_Process(void) noexcept;

// Flavour: writes one line (time stamp, process name, context, text, newline) to out and flushes
// it, adding every byte written to gZinqLog.derrorFileSize. Log lock held; no rotation.
void _zinqLog_WriteLine(FILE *out, const char *context, const char *format, va_list args) noexcept
    __attribute__((format(printf, 3, 0)));
// Flavour: keeps text in the recent-log memory of the program, where it has one. Log lock held.
void _zinqLog_Remember(const char *text, size_t length) noexcept;

ZINQ_EXTERN_C_END
