// The daemon's command line: the early scan for -no-multicast, the option parser with its four
// typed readers, the debug bits, and the prefix test of the specifications. Options are written
// straight into `gQzd`.
#pragma once

#include <cstring>

#include "zinq/status.h"
#include "zinq/types.h"

// Debug bits read by the daemon core (bit numbers 0 to 63 over gQzd.debug[0] and [1]).
enum {
    QZD_DEBUG_CONNECTIONS = 6,  // connection and host-name look-up tracing
    QZD_DEBUG_RELIABILITY = 10, // reliability update and message tracing
    QZD_DEBUG_EXACT_TIME = 11,  // exact time stamps in log lines
    QZD_DEBUG_CLIENTS = 13,     // client tracing (also 14)
    QZD_DEBUG_CLIENTS_DETAIL = 14,
    QZD_DEBUG_PACKETS = 30,     // one log line per received UDP packet
};

ZINQ_EXTERN_C_BEGIN

// Scans all of argv, argv[0] included, for an element that is exactly "-no-multicast"; sets
// gQzd.noMulticast when one is found. The index of the match, or argc.
int _qzd_GetNoMCSwitch(int argc, char **argv) noexcept;

// Parses `count` arguments (argv + 1) into gQzd. ZINQ_OK, ZINQ_INVALID_ARG when the command
// line is not valid (after logging why), ZINQ_NO_MEMORY when the argument copy cannot be made.
zinq_status _qzd_ParseCommandLine(int count, char **arguments) noexcept;

// Frees what the parse allocated: the argument copy and the copies of -logfile, -qzdm and
// -reuse-port.
void _qzd_FreeCommandLine(void) noexcept;

// The typed readers. Each looks at the current argument (*cursor, *remaining left): ZINQ_NOT_FOUND
// when it is not `name`; ZINQ_OK when it matched and the value was stored (cursor and count then
// move past the option and its argument); ZINQ_INVALID_ARG when the option lacks its argument.
zinq_status _qzd_ReadFlag(int *remaining, char ***cursor, const char *name, zinq_u8 *destination,
                          zinq_bool inverted) noexcept;
zinq_status _qzd_ReadString(int *remaining, char ***cursor, const char *name,
                            const char **destination) noexcept;
zinq_status _qzd_ReadInteger(int *remaining, char ***cursor, const char *name,
                             zinq_i64 *destination) noexcept;
zinq_status _qzd_ReadReal(int *remaining, char ***cursor, const char *name,
                          zinq_f64 *destination) noexcept;

// True when debug bit `bit` (0 to 63) is set.
zinq_bool _qzd_DebugBit(unsigned bit) noexcept;
// True when any debug bit is set.
zinq_bool _qzd_AnyDebug(void) noexcept;

// The debug print hook of the engine and the daemon manager; writes nothing.
void _qzd_PrintDebug(zinq_u32 mask, zinq_u32 level, const char *format, ...) noexcept;

ZINQ_EXTERN_C_END

namespace qzdcore {

// Whether `text` begins with `prefix` (a specification's "tcp:", "ssl:", "ipc:").
inline bool startsWith(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

} // namespace qzdcore
