// Tracing: fourteen modules, switched on by the module list of _QZ_TRACING_MODULES, each
// optionally limited to messages whose subject matches one of its filter subjects; the lines go
// through the log writer with the module's name as context.
//
// A traced operation tests the switches before it builds any argument, so tracing costs two
// loads while off; use the macros, never call _zinqTrace_Print unguarded on a hot path:
//     ZINQ_TRACE(TRACE_MSG, "zinqMsg_Detach(%p)", msg);
//     ZINQ_TRACE(TRACE_MSG, "zinqMsg_SetReplySubject(%p, \"%s\")", msg, zinq::traceText(s));
//     ZINQ_TRACE_MSG(TRACE_RECV, msg, "received on %s", name);
#pragma once

#include <cstdarg>

#include "zinq/msg.h"
#include "zinq/status.h"
#include "zinq/types.h"

struct __zinqSublist;

ZINQ_EXTERN_C_BEGIN

// The modules, in table order; the number is the row of _zinqTraceItemTab.
typedef enum {
    TRACE_DQ = 0,
    TRACE_DQ_DETAIL = 1,
    TRACE_ADV = 2,
    TRACE_RECV = 3,
    TRACE_ZINQ = 4,
    TRACE_EVENTS = 5,
    TRACE_MSG = 6,
    TRACE_MSG_DETAIL = 7,
    TRACE_QUEUE = 8,
    TRACE_QGROUP = 9,
    TRACE_TPORT = 10,
    TRACE_DISP = 11,
    TRACE_CM = 12,
    TRACE_FT = 13,
    TRACE_MODULE_COUNT = 14
} _zinqTraceModule;

// One module. `enabled` is written under the print lock and read without it (atomically) by
// the guard of every traced operation; `filter` is guarded by the print lock.
struct __zinqTraceItem {
    const char *name;             // "DQ", "DQ_DETAIL", ...
    int enabled;                  // non-zero: the module traces
    struct __zinqSublist *filter; // owned; items are owned copies of the filter subjects'
                                  // texts; NULL: every message
};

extern struct __zinqTraceItem _zinqTraceItemTab[TRACE_MODULE_COUNT];
// Non-zero while tracing is on. Written under the print lock, read atomically without it.
extern int _zinqTraceEnabled;

// Parses the comma-separated module list ("MSG,TPORT=A.>"), chooses the trace stream (file
// text "stderr", "stdout" or a file appended to; NULL or empty: none) and turns tracing on.
// 0; ZINQ_INVALID_ARG for an empty item or a file that cannot be opened; ZINQ_NOT_FOUND for an
// unknown module; ZINQ_INVALID_SUBJECT, ZINQ_NO_MEMORY for a filter. A NULL or empty list
// leaves tracing off and returns 0. Called by the library's first open.
zinq_status _zinqTrace_Init(const char *modules, const char *file, const char *banner) noexcept;
// Tracing off; the trace stream is closed unless it is standard error or output. Should the
// trace stream still be the log output, the log goes back to standard error first.
void _zinqTrace_Stop(void) noexcept;
// One line of the module, when tracing and the module are on.
void _zinqTrace_Print(int module, const char *format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
// One line of the module about a message, when tracing and the module are on and the message's
// send subject passes the module's filter: the caller's text, ": (", the send subject, ") " and
// the message's text form, cut to 1023 characters. 0 also when nothing was written;
// ZINQ_INVALID_MSG for a message that is not live; ZINQ_INVALID_SUBJECT when it has no send
// subject; the text form's status when that fails.
zinq_status _zinqTrace_PrintMsg(int module, zinqMsg msg, const char *format, ...) noexcept
    __attribute__((format(printf, 3, 4)));
// Every module off, every filter dropped; tracing itself stays on.
void _zinqTrace_DisableModules(void) noexcept;
// The trace settings, on standard error.
void _zinqTrace_PrintTraceOptions(void) noexcept;

ZINQ_EXTERN_C_END

// True when tracing and the module are on. Two loads; evaluates nothing else.
#define ZINQ_TRACE_ON(module)                                                                      \
    (__atomic_load_n(&_zinqTraceEnabled, __ATOMIC_RELAXED) != 0 &&                                \
     __atomic_load_n(&_zinqTraceItemTab[(module)].enabled, __ATOMIC_RELAXED) != 0)

// A trace line; the arguments are evaluated only when the module traces.
#define ZINQ_TRACE(module, ...)                                                                    \
    do {                                                                                           \
        if (ZINQ_TRACE_ON(module)) _zinqTrace_Print((module), __VA_ARGS__);                        \
    } while (0)

// A trace line about a message; the arguments are evaluated only when the module traces.
#define ZINQ_TRACE_MSG(module, msg, ...)                                                           \
    do {                                                                                           \
        if (ZINQ_TRACE_ON(module)) (void)_zinqTrace_PrintMsg((module), (msg), __VA_ARGS__);        \
    } while (0)

namespace zinq {

// A text argument of a trace line: "<NULL>" stands for a NULL text.
inline const char *traceText(const char *text)
{
    return text != nullptr ? text : "<NULL>";
}

} // namespace zinq
