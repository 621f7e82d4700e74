// The configuration log.
#include "qzd/core/conflog.h"

#include "libqz/base/clock.h"
#include "libqz/base/log.h"
#include "qzd/core/daemon.h"

namespace {

// Room for "YYYY-MM-DD" and "hh:mm:ss" with their NULs, and for a five-digit year.
constexpr size_t kDateSize = 16;
constexpr size_t kTimeSize = 12;

// The text in both logs; each gets its own copy of the arguments.
void logBoth(const char *context, const char *format, va_list args)
{
    va_list again;
    va_copy(again, args);
    _zinq_vderror(context, format, args);
    _qzdConfig_LogEx(context, format, again);
    va_end(again);
}

} // namespace

extern "C" void _qzd_Date(char *date, size_t dateSize, char *timeOfDay, size_t timeSize) noexcept
{
    // Both texts come from one reading of the clock, so they name the same second.
    (void)_zinq_GetCurrentLocalTimeStr2(date, dateSize, timeOfDay, timeSize);
}

extern "C" void _qzdConfig_WriteLine(FILE *file, const char *program, const char *context,
                                     const char *format, va_list args) noexcept
{
    if (file == nullptr) return;
    char date[kDateSize];
    char timeOfDay[kTimeSize];
    _qzd_Date(date, sizeof date, timeOfDay, sizeof timeOfDay);
    if (program == nullptr) program = "";

    flockfile(file);
    if (context != nullptr)
        fprintf(file, "%s %s %s [%s]: ", date, timeOfDay, program, context);
    else
        fprintf(file, "%s %s %s: ", date, timeOfDay, program);
    vfprintf(file, format, args);
    fputc('\n', file);
    fflush(file);
    funlockfile(file);
}

extern "C" void _qzdConfig_LogEx(const char *context, const char *format, va_list args) noexcept
{
    _qzdConfig_WriteLine(gQzd.configLog, gQzd.programName, context, format, args);
}

extern "C" void _qzdConfig_Log(const char *format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    logBoth(nullptr, format, args);
    va_end(args);
}

extern "C" void _qzdConfig_LogContext(const char *context, const char *format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    logBoth(context, format, args);
    va_end(args);
}
