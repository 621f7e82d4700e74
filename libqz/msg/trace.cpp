// Tracing on top of the log writer: module list parsing, subject filters and the trace stream.
#include "libqz/msg/trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/dpa.h"
#include "libqz/msg/envelope.h"
#include "libqz/base/log.h"
#include "libqz/base/logline.h"
#include "libqz/msg/msg.h"
#include "libqz/msg/msgtext.h"
#include "libqz/base/strings.h"
#include "libqz/subject/subject.h"
#include "libqz/subject/sublist.h"
#include "libqz/base/thread.h"

struct __zinqTraceItem _zinqTraceItemTab[TRACE_MODULE_COUNT] = {
    {"DQ", 0, nullptr},     {"DQ_DETAIL", 0, nullptr},  {"ADV", 0, nullptr},
    {"RECV", 0, nullptr},   {"ZINQ", 0, nullptr},       {"EVENTS", 0, nullptr},
    {"MSG", 0, nullptr},    {"MSG_DETAIL", 0, nullptr}, {"QUEUE", 0, nullptr},
    {"QGROUP", 0, nullptr}, {"TPORT", 0, nullptr},      {"DISP", 0, nullptr},
    {"CM", 0, nullptr},     {"FT", 0, nullptr},
};

int _zinqTraceEnabled = 0;

namespace {

// The print lock serialises trace output and guards the filters and the trace stream; it is
// taken before the log lock, never after. Made by the first _zinqTrace_Init.
_zinqMutex _printLock = nullptr;
_zinqThreadOnce gPrintLockOnce = ZINQ_THREAD_ONCE_INIT;
zinq_status gPrintLockStatus = ZINQ_OK;

// Guarded by the print lock: the stream chosen by the file text, NULL when none was chosen.
FILE *_outfile = nullptr;

constexpr int kSubjectBuffer = 255;
constexpr size_t kMessageLine = 1024; // 1023 characters and the NUL

void makePrintLock()
{
    _zinqMutex made = nullptr;
    gPrintLockStatus = _zinqMutex_Create(&made);
    __atomic_store_n(&_printLock, made, __ATOMIC_RELEASE);
}

// Print lock created once; after a failed once-routine the lock stays NULL.
_zinqMutex printLock()
{
    return __atomic_load_n(&_printLock, __ATOMIC_ACQUIRE);
}

bool isStandardStream(FILE *stream)
{
    return stream == stderr || stream == stdout;
}

void setEnabled(int module, int on)
{
    __atomic_store_n(&_zinqTraceItemTab[module].enabled, on, __ATOMIC_RELAXED);
}

bool moduleOn(int module)
{
    return module >= 0 && module < TRACE_MODULE_COUNT && ZINQ_TRACE_ON(module);
}

// The first module, in table order, whose name begins with the given part; -1 when none.
int findModule(const char *part, size_t length)
{
    for (int m = 0; m < TRACE_MODULE_COUNT; m++)
        if (strncmp(_zinqTraceItemTab[m].name, part, length) == 0) return m;
    return -1;
}

// Registers a filter subject for the module. Print lock held.
zinq_status addFilter(int module, const char *subject, size_t length)
{
    char *text = strndup(subject, length);
    if (text == nullptr) return ZINQ_NO_MEMORY;
    zinq_u8 wire[kSubjectBuffer];
    if (_zinqSubject_InitFromString(wire, sizeof wire, text) < 0) {
        free(text);
        return ZINQ_INVALID_SUBJECT;
    }
    __zinqTraceItem &item = _zinqTraceItemTab[module];
    if (item.filter == nullptr) item.filter = _zinqSublist_Create();
    if (item.filter == nullptr || !_zinqSublist_Insert(item.filter, wire, text)) {
        free(text);
        return ZINQ_NO_MEMORY;
    }
    return ZINQ_OK;
}

// One item of the module list: a module name part, optionally "=" and a subject. Print lock
// held.
zinq_status enableItem(const char *item, size_t length)
{
    const char *equals = static_cast<const char *>(memchr(item, '=', length));
    size_t nameLength = equals != nullptr ? static_cast<size_t>(equals - item) : length;
    int module = findModule(item, nameLength);
    if (module < 0) return ZINQ_NOT_FOUND;
    setEnabled(module, 1);
    if (equals == nullptr) return ZINQ_OK;
    return addFilter(module, equals + 1, length - nameLength - 1);
}

zinq_status enableModules(const char *modules)
{
    for (const char *p = modules; *p != '\0';) {
        const char *comma = strchr(p, ',');
        size_t length = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
        if (length == 0) return ZINQ_INVALID_ARG;
        if (zinq_status s = enableItem(p, length); s != ZINQ_OK) return s;
        if (comma == nullptr) break;
        p = comma + 1;
    }
    return ZINQ_OK;
}

// NULL when the file text cannot be opened.
FILE *openStream(const char *file)
{
    if (strcmp(file, "stderr") == 0 || strcmp(file, "STDERR") == 0) return stderr;
    if (strcmp(file, "stdout") == 0 || strcmp(file, "STDOUT") == 0) return stdout;
    return fopen(file, "a");
}

// Drops the module's filter and the texts it holds. Print lock held.
void dropFilter(__zinqTraceItem &item)
{
    if (item.filter == nullptr) return;
    if (_zinqDpa texts = _zinqSublist_All(item.filter); texts != nullptr)
        for (zinq_u32 i = 0; i < texts->nU; i++) free(texts->a[i]);
    item.filter = _zinqSublist_Destroy(item.filter);
}

// Every module off and every filter dropped. Print lock held.
void disableModules()
{
    for (int m = 0; m < TRACE_MODULE_COUNT; m++) {
        setEnabled(m, 0);
        dropFilter(_zinqTraceItemTab[m]);
    }
}

// The envelope's send subject, else the view's own field "sub" of type SUBJECT; NULL when none.
const zinq_u8 *sendSubject(zinqMsg msg)
{
    if (msg->data_off > 0 && msg->subj_off > 0) return zinq::msgImage(msg) + msg->subj_off;
    return _zinqMsg_GetSubjectLight(msg);
}

void logLine(const char *context, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    _zinq_vderror(context, format, args);
    va_end(args);
}

} // namespace

extern "C" zinq_status _zinqTrace_Init(const char *modules, const char *file,
                                       const char *banner) noexcept
{
    if (modules == nullptr || modules[0] == '\0') return ZINQ_OK;
    (void)_zinqThread_Once(&gPrintLockOnce, makePrintLock);
    if (printLock() == nullptr)
        return gPrintLockStatus != ZINQ_OK ? gPrintLockStatus : ZINQ_NO_MEMORY;
    zinq::MutexLock lock(printLock());
    if (zinq_status s = enableModules(modules); s != ZINQ_OK) return s;
    if (file != nullptr && file[0] != '\0') {
        FILE *stream = openStream(file);
        if (stream == nullptr) return ZINQ_INVALID_ARG;
        // From now on every log line of the process goes to the trace stream; a stream of an
        // earlier set-up is no longer used.
        _zinqLog_TakeOutput(stream);
        if (_outfile != nullptr && _outfile != stream && !isStandardStream(_outfile))
            fclose(_outfile);
        _outfile = stream;
    }
    _zinq_LogExactTime();
    __atomic_store_n(&_zinqTraceEnabled, 1, __ATOMIC_RELEASE);
    if (banner != nullptr) _zinq_derror("%s", banner);
    return ZINQ_OK;
}

extern "C" void _zinqTrace_Stop(void) noexcept
{
    _zinqMutex guard = printLock();
    if (guard == nullptr) return;
    zinq::MutexLock lock(guard);
    __atomic_store_n(&_zinqTraceEnabled, 0, __ATOMIC_RELEASE);
    // The next set-up starts from nothing: no module on, no filter left over.
    disableModules();
    if (_outfile == nullptr) return;
    // The log gets its earlier output back before the stream under it is closed.
    _zinqLog_GiveBackOutput(_outfile);
    if (!isStandardStream(_outfile)) fclose(_outfile);
    _outfile = nullptr;
}

extern "C" void _zinqTrace_Print(int module, const char *format, ...) noexcept
{
    if (!moduleOn(module)) return;
    zinq::MutexLock lock(printLock());
    va_list args;
    va_start(args, format);
    _zinq_vderror(_zinqTraceItemTab[module].name, format, args);
    va_end(args);
}

extern "C" zinq_status _zinqTrace_PrintMsg(int module, zinqMsg msg, const char *format,
                                           ...) noexcept
{
    if (!moduleOn(module)) return ZINQ_OK;
    if (!zinq::msgIsValid(msg)) return ZINQ_INVALID_MSG;
    const zinq_u8 *subject = sendSubject(msg);
    if (subject == nullptr) return ZINQ_INVALID_SUBJECT;

    zinq::MutexLock lock(printLock());
    const __zinqTraceItem &item = _zinqTraceItemTab[module];
    if (item.filter != nullptr && _zinqSublist_Get(item.filter, subject) == nullptr) return ZINQ_OK;
    char subjectText[kSubjectBuffer];
    if (_zinqSubject_ToString(subjectText, sizeof subjectText, subject) == nullptr)
        return ZINQ_INVALID_SUBJECT;
    char *text = nullptr;
    if (zinq_status s = zinq::msgToText(msg, &text); s != ZINQ_OK) return s;

    // The subject and the message text go in as they are: a "%" in them is no conversion.
    char line[kMessageLine];
    va_list args;
    va_start(args, format);
    int n = _zinq_vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) n = 0;
    _zinq_snprintf(line + n, sizeof line - static_cast<size_t>(n), ": (%s) %s", subjectText, text);
    free(text);
    logLine(item.name, "%s", line);
    return ZINQ_OK;
}

extern "C" void _zinqTrace_DisableModules(void) noexcept
{
    _zinqMutex guard = printLock();
    if (guard == nullptr) return;
    zinq::MutexLock lock(guard);
    disableModules();
}

extern "C" void _zinqTrace_PrintTraceOptions(void) noexcept
{
    _zinqMutex guard = printLock();
    zinq::MutexLock lock(guard);
    const char *where = _outfile == nullptr || _outfile == stderr ? "stderr\n"
                        : _outfile == stdout                      ? "stdout\n"
                                                                  : "file\n";
    fprintf(stderr, "Output directed to: %s", where);
    fprintf(stderr, "Mod\tVal\tFilter\n");
    for (const __zinqTraceItem &item : _zinqTraceItemTab) {
        fprintf(stderr, "%s\t%s\t", item.name,
                __atomic_load_n(&item.enabled, __ATOMIC_RELAXED) ? "T" : "F");
        _zinqDpa texts = item.filter != nullptr ? _zinqSublist_All(item.filter) : nullptr;
        if (texts == nullptr) {
            fprintf(stderr, "None\n");
            continue;
        }
        for (zinq_u32 i = 0; i < texts->nU; i++)
            fputs(static_cast<const char *>(texts->a[i]), stderr);
        fputc('\n', stderr);
    }
}
