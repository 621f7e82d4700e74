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

// The receive side's decompression (the same code as the plug-in's receive hook) over
// compressed bytes held in memory instead of a socket: the bytes arrive `readSize` at a time (at
// most the plug-in's read buffer), each receive asks for `bufferSize` application bytes, and
// *inflated counts what came out. ZINQ_OK when the bytes were whole streams or the start of
// one; ZINQ_CORRUPT_MSG when the hook would have failed the socket; ZINQ_TIMEOUT when a receive
// would take nothing and give nothing while input waits (the hook would be called forever);
// ZINQ_NO_MEMORY.
zinq_status _zinqZC_InflateWire(const zinq_u8 *wire, zinq_u32 size, zinq_u32 readSize,
                                zinq_u32 bufferSize, zinq_u64 *inflated) noexcept;

ZINQ_EXTERN_C_END
