// The stream compression plug-in (socket plug-in type 4). The wire is a sequence of complete
// zlib streams (RFC 1950, 15-bit window) back to back; each holds the application bytes written
// since the previous one ended. A stream is finished when its raw input passes the flush
// threshold, when its compressed output passes 16384 bytes, or 0.025 seconds after the first
// write that left it open (the flush timer, on the work queue). The receiver decompresses
// stream after stream.
//
// Every hook takes the socket's lock; the flush timer runs on queue 4, the read wake-up and the
// socket's events on queue 2.
#pragma once

#include <atomic>

#include "libqz/link/sockplugin.h"
#include "zinq/zcompr.h"

// The stored level (1 to 10; 10 until a registration sets another) and the raw bytes a stream
// takes before it is finished (64 << level; 0 before the first registration).
extern std::atomic<zinq_u32> gZinqZlibComprCompressionLevel;
extern std::atomic<zinq_u32> gZinqZlibComprRawFlushSize;

ZINQ_EXTERN_C_BEGIN

// False, with "Incompatible zlib version" in the log, for a version text that does not begin
// with '1'; a 1.x version other than "1.1.4" logs "Warning: different zlib version" and passes.
zinq_bool _zinqZC_CheckVersion(const char *version) noexcept;

ZINQ_EXTERN_C_END
