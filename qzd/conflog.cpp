// The configuration log.
#include "qzd/conflog.h"

#include "libqz/clock.h"

namespace {

// Room for "YYYY-MM-DD" and "hh:mm:ss" with their NULs, and for a five-digit year.
constexpr size_t kDateSize = 16;
constexpr size_t kTimeSize = 12;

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
