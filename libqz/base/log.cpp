// Log core: the state every flavour shares, set-up and tear-down, time stamps and the size
// rotation of the log file. The shape of one line is the flavour's (_zinqLog_WriteLine).
#include "libqz/base/log.h"

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/clock.h"
#include "libqz/base/datetime.h"
#include "libqz/base/file.h"
#include "libqz/base/logline.h"
#include "libqz/base/strings.h"
#include "libqz/base/thread.h"

constinit _zinqLogStateRec gZinqLog;

namespace {

_zinqThreadOnce gLogOnce = ZINQ_THREAD_ONCE_INIT;

void makeLogLock()
{
    // Without a lock (out of memory at start) lines are still written, only unserialised.
    (void)_zinqMutex_Create(&gZinqLog.lock);
}

void logInit()
{
    _zinqLog_Init();
}

const char *processName()
{
    return gZinqLog.derrorProcess.load(std::memory_order_relaxed);
}

// Time stamp and one blank into buffer; the length stored.
int formatStamp(char *buffer, size_t size)
{
    if (size == 0) return 0;
    int n;
    if (!gZinqLog.exactTime.load(std::memory_order_relaxed)) {
        n = _zinq_GetCurrentLocalTimeStr(buffer, size);
    } else {
        _zinqTimeValueRec now;
        _zinq_GetCurrentTime(&now);
        const zinqMsgDateTime value = {now.sec, now.nsec};
        n = _zinqDateTime_ToText(&value, buffer, size);
    }
    if (n < 0) n = 0;
    return n + _zinq_snprintf(buffer + n, size - static_cast<size_t>(n), " ");
}

// A kept banner as one line of its own; rotation cannot start from inside it. Log lock held.
void writeBanner()
{
    if (gZinqLog.derrorBanner == nullptr) return;
    gZinqLog.derrorNoRotation = true;
    _zinq_derror("%s", gZinqLog.derrorBanner);
    gZinqLog.derrorNoRotation = false;
}

// Closes a log stream unless it is a standard stream or the trace stream, which tracing
// closes. Log lock held.
void closeStream(FILE *out)
{
    if (out != nullptr && out != stderr && out != stdout && out != gZinqLog.traceOut) fclose(out);
}

void closeOutput()
{
    closeStream(gZinqLog.derrorOutFile);
    gZinqLog.derrorOutFile = nullptr;
}

// An output that tracing displaced and that will not come back. Log lock held.
void dropDisplaced()
{
    closeStream(gZinqLog.displacedOut);
    gZinqLog.displacedOut = nullptr;
}

// Log lock held.
void destroyLocked()
{
    free(gZinqLog.derrorFilename);
    free(gZinqLog.derrorBanner);
    dropDisplaced();
    closeOutput();
    gZinqLog.derrorFilename = nullptr;
    gZinqLog.derrorBanner = nullptr;
    gZinqLog.derrorMaxRotations = 0;
    gZinqLog.derrorMaxFileSize = 0;
}

// True when the log file has reached its limit, by our count or by its real size (another
// writer may have grown it). Log lock held.
bool fileIsFull()
{
    if (gZinqLog.derrorFileSize >= gZinqLog.derrorMaxFileSize) return true;
    zinq_i64 real = _zinqFile_Size(gZinqLog.derrorFilename);
    return real >= 0 && static_cast<zinq_u64>(real) >= gZinqLog.derrorMaxFileSize;
}

// Moves the full file to the next numbered name ("%s%d"); the numbers run 1 to max rotations
// round-robin, from 1 again in every process. Log lock held, output on standard error.
void keepOldFile()
{
    const char *name = gZinqLog.derrorFilename;
    zinq_u32 n = gZinqLog.rotation++;
    char old[PATH_MAX + 16];
    _zinq_snprintf(old, sizeof old, "%s%d", name, static_cast<int>(n));
    remove(old);
    if (rename(name, old) != 0) {
        gZinqLog.rotation--;
        _zinq_derror("failed to rename '%s' to '%s' during log rotation.", name, old);
    }
    if (gZinqLog.rotation > gZinqLog.derrorMaxRotations) gZinqLog.rotation = 1;
}

} // namespace

// The lock and the state exist from the first log operation of any thread on.
extern "C" void _zinqLog_Init(void) noexcept
{
    (void)_zinqThread_Once(&gLogOnce, makeLogLock);
}

extern "C" FILE *_zinqLog_Output(void) noexcept
{
    if (gZinqLog.derrorOutFile == nullptr) gZinqLog.derrorOutFile = stderr;
    return gZinqLog.derrorOutFile;
}

extern "C" int _zinqDerror_Create(const char *fileName, zinq_u32 maxFileSize,
                                  zinq_u32 maxRotations, const char *banner) noexcept
{
    logInit();
    zinq::MutexLock lock(gZinqLog.lock);
    _zinqLog_Output();
    if (banner != nullptr) {
        _zinqLog_Remember(banner, strlen(banner));
        if (gZinqLog.derrorBanner == nullptr) gZinqLog.derrorBanner = strdup(banner);
    }
    gZinqLog.derrorFileSize = 0;
    gZinqLog.derrorMaxFileSize = maxFileSize;
    gZinqLog.derrorMaxRotations = maxRotations;
    if (fileName == nullptr) return 0;

    FILE *file = fopen(fileName, "a");
    if (file == nullptr) {
        const int why = errno;
        _zinq_derror("failed to open log file '%s'.", fileName);
        destroyLocked();
        errno = why; // for the caller to tell why
        return 1;
    }
    char *path = _zinqFile_ResolvePath(fileName);
    if (path == nullptr) {
        fclose(file);
        destroyLocked();
        _zinq_derror("failed to resolve log file '%s'.", fileName);
        return 1;
    }
    free(gZinqLog.derrorFilename);
    gZinqLog.derrorFilename = path;
    dropDisplaced();
    gZinqLog.derrorOutFile = file;
    zinq_i64 size = _zinqFile_Size(path);
    gZinqLog.derrorFileSize = size > 0 ? static_cast<zinq_u64>(size) : 0;
    writeBanner();
    return 0;
}

extern "C" void _zinqLog_TakeOutput(FILE *traceStream) noexcept
{
    logInit();
    zinq::MutexLock lock(gZinqLog.lock);
    const bool tracing = gZinqLog.traceOut != nullptr && gZinqLog.derrorOutFile == gZinqLog.traceOut;
    if (!tracing) {
        dropDisplaced();
        gZinqLog.displacedOut = gZinqLog.derrorOutFile;
    }
    gZinqLog.traceOut = traceStream;
    gZinqLog.derrorOutFile = traceStream;
}

extern "C" void _zinqLog_GiveBackOutput(FILE *traceStream) noexcept
{
    logInit();
    zinq::MutexLock lock(gZinqLog.lock);
    if (gZinqLog.derrorOutFile == traceStream) {
        gZinqLog.derrorOutFile = gZinqLog.displacedOut;
        gZinqLog.displacedOut = nullptr;
        // Trace lines were counted as the log file's; its own size counts again.
        if (gZinqLog.derrorFilename != nullptr) {
            const zinq_i64 size = _zinqFile_Size(gZinqLog.derrorFilename);
            gZinqLog.derrorFileSize = size > 0 ? static_cast<zinq_u64>(size) : 0;
        }
    } else {
        dropDisplaced();
    }
    gZinqLog.traceOut = nullptr;
}

extern "C" void _zinqDerror_Destroy(void) noexcept
{
    logInit();
    zinq::MutexLock lock(gZinqLog.lock);
    destroyLocked();
}

extern "C" void _zinq_vderror(const char *context, const char *format, va_list args) noexcept
{
    logInit();
    {
        zinq::MutexLock lock(gZinqLog.lock);
        _zinqLog_WriteLine(_zinqLog_Output(), context, format, args);
    }
    _zinq_derror_rotate();
}

extern "C" void _zinq_derror(const char *format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    _zinq_vderror(nullptr, format, args);
    va_end(args);
}

extern "C" void _zinq_dinfo(const char *format, ...) noexcept
{
    va_list args;
    va_start(args, format);
    _zinq_vderror(nullptr, format, args);
    va_end(args);
}

extern "C" void _zinq_derror_fatal(void) noexcept {}

extern "C" void _zinq_diagnostic(const char *format, ...) noexcept
{
    char stamp[96];
    formatStamp(stamp, sizeof stamp);
    fprintf(stderr, "%s%s: ", stamp, processName());
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
}

extern "C" void _zinq_derror_rotate(void) noexcept
{
    logInit();
    zinq::MutexLock lock(gZinqLog.lock);
    if (gZinqLog.derrorNoRotation || gZinqLog.derrorMaxFileSize == 0 ||
        gZinqLog.derrorFilename == nullptr)
        return;
    // While tracing has made its stream the output, the bytes counted are not the log file's.
    if (gZinqLog.traceOut != nullptr && gZinqLog.derrorOutFile == gZinqLog.traceOut) return;
    if (!fileIsFull()) return;

    gZinqLog.derrorNoRotation = true;
    closeOutput();
    gZinqLog.derrorFileSize = 0;
    gZinqLog.derrorOutFile = stderr;
    if (gZinqLog.derrorMaxRotations > 0) keepOldFile();
    FILE *file = fopen(gZinqLog.derrorFilename, "w");
    if (file == nullptr) {
        _zinq_derror("failed to open log file '%s' during log rotation.", gZinqLog.derrorFilename);
    } else {
        gZinqLog.derrorOutFile = file;
        writeBanner();
    }
    gZinqLog.derrorNoRotation = false;
}

extern "C" int _zinq_LogTime(FILE *stream, char *buffer, size_t size) noexcept
{
    if (buffer != nullptr) return formatStamp(buffer, size);
    if (stream == nullptr) return 0;
    char stamp[96];
    size_t n = static_cast<size_t>(formatStamp(stamp, sizeof stamp));
    size_t written = fwrite(stamp, 1, n, stream);
    logInit();
    zinq::MutexLock lock(gZinqLog.lock);
    gZinqLog.derrorFileSize += written;
    return static_cast<int>(written);
}

extern "C" void _zinq_LogExactTime(void) noexcept
{
    gZinqLog.exactTime.store(true, std::memory_order_relaxed);
}

extern "C" void _zinq_SetDerrorOut(FILE *stream) noexcept
{
    logInit();
    zinq::MutexLock lock(gZinqLog.lock);
    gZinqLog.derrorOutFile = stream;
}

extern "C" FILE *_zinq_GetDerrorOut(void) noexcept
{
    logInit();
    zinq::MutexLock lock(gZinqLog.lock);
    return gZinqLog.derrorOutFile;
}

extern "C" void _zinq_SetDerrorProcess(const char *name) noexcept
{
    gZinqLog.derrorProcess.store(name, std::memory_order_relaxed);
}

extern "C" const char *_zinqLog_Process(void) noexcept
{
    return processName();
}

extern "C" void _zinq_assertFailed(const char *file, int line, const char *text) noexcept
{
    _zinq_derror("failure at %s:%d: %s", file, line, text);
    abort();
}
