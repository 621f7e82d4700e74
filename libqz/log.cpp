// Log writer: for now every line goes to standard error as
// "<local time> <process>: [<context>]: <text>".
#include "libqz/log.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

pthread_mutex_t gLogLock = PTHREAD_MUTEX_INITIALIZER;
const char *gProcessName = "QZ";

} // namespace

extern "C" void _zinq_vderror(const char *context, const char *format, va_list args) noexcept
{
    // The time is taken before the lock, so a thread that has to wait prints the earlier time.
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    // Held from the stamp to the flush, because one line takes several writes to stderr. Without
    // it the lines of different threads would mix.
    pthread_mutex_lock(&gLogLock);
    fprintf(stderr, "%04d-%02d-%02d %02d:%02d:%02d %s: ", tmv.tm_year + 1900, tmv.tm_mon + 1,
            tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, gProcessName);
    if (context != nullptr) fprintf(stderr, "[%s]: ", context);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    fflush(stderr);
    pthread_mutex_unlock(&gLogLock);
}

extern "C" void _zinq_derror(const char *format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    _zinq_vderror(nullptr, format, args);
    va_end(args);
}

extern "C" void _zinq_assertFailed(const char *file, int line, const char *text) noexcept
{
    _zinq_derror("failure at %s:%d: %s", file, line, text);
    // The line has been flushed by now, so the reason is on stderr before the process ends.
    abort();
}
