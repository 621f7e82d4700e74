// The daemons' log line: "<time stamp> <process>: [<context>]: <text>\n", built whole in one
// 4096-byte buffer (at most 4094 bytes with the newline), kept in the recent-log ring and
// written to the output in one write.
#include "qzd/flavour/log.h"

#include <cstdio>
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/base/logline.h"
#include "libqz/base/strings.h"
#include "libqz/base/thread.h"

qzdLogBuffer gCurrentLog;

namespace {

constexpr size_t kRingSize = sizeof gCurrentLog.buffer;
constexpr size_t kLineBuffer = 4096;
constexpr size_t kMaxLine = 4094; // newline included

} // namespace

// Appends at head, wrapping to the start. Of a text longer than the ring only its last 4096
// bytes can be kept. Log lock held.
extern "C" void _zinqLog_Remember(const char *text, size_t length) noexcept
{
    if (length > kRingSize) {
        text += length - kRingSize;
        length = kRingSize;
    }
    size_t room = kRingSize - gCurrentLog.head;
    if (length <= room) {
        memcpy(gCurrentLog.buffer + gCurrentLog.head, text, length);
        gCurrentLog.head += length;
        return;
    }
    memcpy(gCurrentLog.buffer + gCurrentLog.head, text, room);
    memcpy(gCurrentLog.buffer, text + room, length - room);
    gCurrentLog.head = length - room;
}

extern "C" void _zinqLog_WriteLine(FILE *out, const char *context, const char *format,
                                   va_list args) noexcept
{
    char line[kLineBuffer];
    size_t n = static_cast<size_t>(_zinq_LogTime(nullptr, line, sizeof line));
    n += static_cast<size_t>(_zinq_snprintf(line + n, sizeof line - n, "%s: ", _zinqLog_Process()));
    if (context != nullptr)
        n += static_cast<size_t>(_zinq_snprintf(line + n, sizeof line - n, "[%s]: ", context));
    if (n > kMaxLine - 1) n = kMaxLine - 1;
    // The text is cut so that it and the newline fit the line limit.
    int text = vsnprintf(line + n, kMaxLine - n, format, args);
    if (text > 0) n += static_cast<size_t>(text) < kMaxLine - 1 - n ? static_cast<size_t>(text)
                                                                     : kMaxLine - 1 - n;
    line[n++] = '\n';
    _zinqLog_Remember(line, n);
    size_t written = fwrite(line, 1, n, out);
    fflush(out);
    gZinqLog.derrorFileSize += written;
}

extern "C" zinq_status _zinq_GetCurrentLog(char *buffer, size_t size) noexcept
{
    if (buffer == nullptr || size <= kRingSize) return ZINQ_INVALID_ARG;
    _zinqLog_Init();
    zinq::MutexLock lock(gZinqLog.lock);
    size_t head = gCurrentLog.head;
    size_t n = 0;
    if (head > 0 && head < kRingSize && gCurrentLog.buffer[head] != 0) {
        n = kRingSize - head;
        memcpy(buffer, gCurrentLog.buffer + head, n);
        memcpy(buffer + n, gCurrentLog.buffer, head);
        n = kRingSize;
    } else if (head > 0) {
        memcpy(buffer, gCurrentLog.buffer, head);
        n = head;
    }
    buffer[n] = '\0';
    return ZINQ_OK;
}
