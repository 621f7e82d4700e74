// The library's log line: "<time stamp> <process>: [<context>][<thread id>]: <text>\n", written
// piece by piece onto the output. The library keeps no recent-log memory.
#include "libqz/base/logline.h"

#include "libqz/base/log.h"
#include "libqz/base/thread.h"

namespace {

void count(int written)
{
    if (written > 0) gZinqLog.derrorFileSize += static_cast<zinq_u64>(written);
}

} // namespace

extern "C" void _zinqLog_WriteLine(FILE *out, const char *context, const char *format,
                                   va_list args) noexcept
{
    _zinq_LogTime(out, nullptr, 0);
    count(fprintf(out, "%s: ", _zinqLog_Process()));
    if (context != nullptr)
        count(fprintf(out, "[%s][%u]: ", context, static_cast<unsigned>(_zinqThread_Current())));
    count(vfprintf(out, format, args));
    count(fputc('\n', out) == EOF ? 0 : 1);
    fflush(out);
}

extern "C" void _zinqLog_Remember(const char *, size_t) noexcept {}
