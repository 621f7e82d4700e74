// The stream compression plug-in.
#include "libqz/link/zcompr.h"

#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "libqz/base/log.h"
#include "libqz/base/socket.h"
#include "zinq/events.h"

std::atomic<zinq_u32> gZinqZlibComprCompressionLevel{10};
std::atomic<zinq_u32> gZinqZlibComprRawFlushSize{0};

namespace {

constexpr zinq_u32 kBufferSize = 20480;         // each direction
constexpr zinq_u32 kStreamOutputLimit = 16384;  // compressed bytes that finish a stream
constexpr zinq_f64 kFlushDelay = 0.025;         // seconds an open stream may wait
constexpr zinq_u32 kHighestLevel = 10;
constexpr zinq_u32 kTwoFailedPasses = 2;        // no-progress results that end a finish

// zcomprError.
enum : zinq_i32 {
    kNoError = 0,
    kWriteError = 1,   // a write of compressed bytes failed or would block
    kInitError = 2,    // the compressor failed to initialise
    kDeflateError = 3, // the compressor failed
};

// The read wake-up: a socket pair whose read side is an IO event on queue 2. Signalling it has
// the I/O thread run the socket's read dispatch again, for compressed input already taken off
// the descriptor. The event holds a socket reference until its destroy completes.
struct ReadWakeup {
    int readSocket;
    int writeSocket;
    zinqEvent event; // 0 = none
};

// Per-socket state, kept as the socket's plug-in pointer; guarded by the socket's lock.
struct _zCompressionRec {
    z_stream *zcomprReadStream;  // decompressor
    z_stream *zcomprWriteStream; // compressor
    bool readInit;               // the decompressor is initialised
    bool writeInit;              // a compressed stream is open
    bool writeEventPending;      // compressed bytes wait for the socket to become writable
    zinqEvent zcomprFlushTimer;  // 0 none
    ReadWakeup zReadIoWakeup;
    zinq_u8 *zcomprWriteBuffer;  // compressed output not yet written
    zinq_u8 *zcomprReadBuffer;   // compressed input not yet decompressed
    zinq_u32 toSend;             // compressed bytes still to write
    zinq_u32 offSet;             // next byte to write in the write buffer
    zinq_u32 outSoFar;           // compressed bytes of the current stream already written
    zinq_u32 inDataSize;         // application bytes taken since the current stream began
    bool streamEnded;            // the current stream has been finished
    bool readFailed;             // the compressed input was corrupt: no later receive succeeds
    zinq_i32 zcomprError;
    zinq_u32 zSendFails;         // writes that would block or lacked memory
    zinq_u32 zBufErrors;         // no-progress results while finishing a stream
};
typedef _zCompressionRec *zCompression;

void logZlibFailure(const char *format, int result, const z_stream *stream) noexcept
{
    _zinq_derror(format, zError(result));
    if (stream->msg != nullptr) _zinq_derror("Compression error: %s", stream->msg);
}

zCompression stateOf(_zinqTcpSocket s) noexcept
{
    return static_cast<zCompression>(s->guildingPrivate);
}

// Timers and the wake-up hold a socket reference; their destroy completions give it back.
void socketReferenceDone(zinqEvent, void *closure) noexcept
{
    __zinqTcpSocket_Release(static_cast<_zinqTcpSocket>(closure));
}

void destroyHoldingEvent(_zinqTcpSocket s, zinqEvent *event) noexcept
{
    if (*event == 0) return;
    const zinqEvent ev = *event;
    *event = 0;
    // The socket's creator still holds a reference, so this is never the last.
    if (zinqEvent_DestroyEx(ev, socketReferenceDone) != ZINQ_OK) __zinqTcpSocket_Release(s);
}

void zcomprReadIoWakeupCB(zinqEvent event, zinqMsg, void *closure) noexcept
{
    auto *s = static_cast<_zinqTcpSocket>(closure);
    zinqEvent readEvent;
    {
        zinq::MutexLock lock(s->lock);
        zCompression z = stateOf(s);
        if (z == nullptr || z->zReadIoWakeup.event != event) return;
        char drain[64];
        while (recv(z->zReadIoWakeup.readSocket, drain, sizeof drain, 0) > 0) {
        }
        if (s->status != ZINQTCPSOCKET_CONNECTED) return;
        readEvent = s->readEvent;
    }
    __zinqTcpSocket_ReadEvent(readEvent, nullptr, s);
}

// Lock held.
_zinqTcpSocketError createWakeup(_zinqTcpSocket s, ReadWakeup *w) noexcept
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0)
        return ZINQTCPSOCKET_FAIL;
    ++s->refCount;
    if (zinqEvent_CreateIO(&w->event, ZINQ_ID_EVM_IO_QUEUE, zcomprReadIoWakeupCB, fds[0],
                           ZINQ_IO_READ, s) != ZINQ_OK) {
        --s->refCount;
        close(fds[0]);
        close(fds[1]);
        return ZINQTCPSOCKET_FAIL;
    }
    w->readSocket = fds[0];
    w->writeSocket = fds[1];
    return ZINQTCPSOCKET_OK;
}

// Lock held. The event leaves the I/O thread's watch before its descriptor closes; a callback
// already running finds the state gone and reads nothing.
void destroyWakeup(_zinqTcpSocket s, ReadWakeup *w) noexcept
{
    destroyHoldingEvent(s, &w->event);
    close(w->readSocket);
    close(w->writeSocket);
}

void signalWakeup(const ReadWakeup *w) noexcept
{
    ssize_t n;
    do {
        n = send(w->writeSocket, "*", 1, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A full pair already holds a signal.
}

void freeState(zCompression z) noexcept
{
    free(z->zcomprReadStream);
    free(z->zcomprWriteStream);
    free(z->zcomprReadBuffer);
    free(z->zcomprWriteBuffer);
    free(z);
}

// The state, made on the first send or receive. Lock held.
_zinqTcpSocketError setGuildingPrivate(_zinqTcpSocket s, zCompression *out) noexcept
{
    if (zCompression z = stateOf(s); z != nullptr) {
        *out = z;
        return ZINQTCPSOCKET_OK;
    }
    auto *z = static_cast<zCompression>(calloc(1, sizeof(_zCompressionRec)));
    if (z == nullptr) return ZINQTCPSOCKET_NOMEMORY;
    z->zcomprReadStream = static_cast<z_stream *>(calloc(1, sizeof(z_stream)));
    z->zcomprWriteStream = static_cast<z_stream *>(calloc(1, sizeof(z_stream)));
    z->zcomprReadBuffer = static_cast<zinq_u8 *>(malloc(kBufferSize));
    z->zcomprWriteBuffer = static_cast<zinq_u8 *>(malloc(kBufferSize));
    if (z->zcomprReadStream == nullptr || z->zcomprWriteStream == nullptr ||
        z->zcomprReadBuffer == nullptr || z->zcomprWriteBuffer == nullptr) {
        freeState(z);
        return ZINQTCPSOCKET_NOMEMORY;
    }
    if (createWakeup(s, &z->zReadIoWakeup) != ZINQTCPSOCKET_OK) {
        freeState(z);
        return ZINQTCPSOCKET_FAIL;
    }
    s->guildingPrivate = z;
    *out = z;
    return ZINQTCPSOCKET_OK;
}

void zcomprPreemptFlush(void *socket) noexcept;

// Writes the waiting compressed bytes with plain OS sends. A refusal records error 1 and
// answers FAIL; when it would block (or lacked memory) the write preempt finishes the job once
// the socket is writable. Lock held.
_zinqTcpSocketError sendCompressed(_zinqTcpSocket s, zCompression z) noexcept
{
    zinq_u32 written = 0;
    while (z->toSend > 0) {
        ssize_t n;
        do {
            n = send(s->socket, z->zcomprWriteBuffer + z->offSet, z->toSend, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            s->lastOsError = errno;
            z->zcomprError = kWriteError;
            const _zinqTcpSocketError e = _zinqTcpSocket_MapError(s->lastOsError);
            if (e == ZINQTCPSOCKET_WOULDBLOCK || e == ZINQTCPSOCKET_NOMEMORY) {
                ++z->zSendFails;
                z->writeEventPending = true;
                __zinqTcpSocket_SetWriteEventPreempt(s, zcomprPreemptFlush);
            }
            z->outSoFar += written;
            return ZINQTCPSOCKET_FAIL;
        }
        z->offSet += static_cast<zinq_u32>(n);
        z->toSend -= static_cast<zinq_u32>(n);
        written += static_cast<zinq_u32>(n);
        s->socketStats[ZINQTCPSOCKET_COMPROUT] += static_cast<zinq_u64>(n);
    }
    z->outSoFar += written;
    z->offSet = 0;
    if (z->zcomprError == kWriteError) z->zcomprError = kNoError;
    return ZINQTCPSOCKET_OK;
}

void resetOutput(zCompression z) noexcept
{
    z->zcomprWriteStream->next_out = z->zcomprWriteBuffer;
    z->zcomprWriteStream->avail_out = kBufferSize;
}

// Finishes the open stream: compresses with Z_FINISH and writes out what comes, until the
// stream ends and its last bytes are written. Lock held.
_zinqTcpSocketError deflateWithFlush(_zinqTcpSocket s, zCompression z) noexcept
{
    z_stream *ws = z->zcomprWriteStream;
    zinq_u32 idlePasses = 0;
    for (;;) {
        if (!z->streamEnded) {
            const int r = deflate(ws, Z_FINISH);
            const zinq_u32 filled = kBufferSize - ws->avail_out;
            if (r == Z_STREAM_END) {
                if (const int end = deflateEnd(ws); end != Z_OK) {
                    z->zcomprError = kDeflateError;
                    logZlibFailure("DeflateEnd failed: %s", end, ws);
                    return ZINQTCPSOCKET_FAIL;
                }
                z->streamEnded = true;
            } else if (r == Z_BUF_ERROR) {
                ++z->zBufErrors;
                if (filled == z->offSet && ++idlePasses >= kTwoFailedPasses) {
                    z->zcomprError = kDeflateError;
                    logZlibFailure("Deflate failed: %s", r, ws);
                    return ZINQTCPSOCKET_FAIL;
                }
            } else if (r != Z_OK) {
                z->zcomprError = kDeflateError;
                logZlibFailure("Deflate failed: %s", r, ws);
                return ZINQTCPSOCKET_FAIL;
            }
            z->toSend = filled - z->offSet;
        }
        if (_zinqTcpSocketError e = sendCompressed(s, z); e != ZINQTCPSOCKET_OK) return e;
        resetOutput(z);
        if (z->streamEnded) {
            z->writeInit = false;
            z->inDataSize = 0;
            return ZINQTCPSOCKET_OK;
        }
    }
}

void stopFlushTimer(_zinqTcpSocket s, zCompression z) noexcept
{
    destroyHoldingEvent(s, &z->zcomprFlushTimer);
}

// The flush timer: finishes a stream that waited 0.025 seconds (work queue).
void zcomprFlush(zinqEvent event, zinqMsg, void *closure) noexcept
{
    auto *s = static_cast<_zinqTcpSocket>(closure);
    zinq::MutexLock lock(s->lock);
    zCompression z = stateOf(s);
    if (z == nullptr || event != z->zcomprFlushTimer) return;
    stopFlushTimer(s, z);
    if (s->status == ZINQTCPSOCKET_CONNECTED && !z->writeEventPending && z->writeInit)
        deflateWithFlush(s, z);
}

// Lock held. False when the timer cannot be made.
bool startFlushTimer(_zinqTcpSocket s, zCompression z) noexcept
{
    ++s->refCount;
    if (zinqEvent_CreateTimer(&z->zcomprFlushTimer, ZINQ_ID_WORK_QUEUE, zcomprFlush, kFlushDelay,
                              s) != ZINQ_OK) {
        z->zcomprFlushTimer = 0;
        --s->refCount;
        return false;
    }
    return true;
}

// The write preempt while compressed bytes wait: writes them, finishes the stream, then lets
// the application's writer go on. Lock held once.
void zcomprPreemptFlush(void *socket) noexcept
{
    auto *s = static_cast<_zinqTcpSocket>(socket);
    zCompression z = stateOf(s);
    if (z == nullptr || s->status != ZINQTCPSOCKET_CONNECTED) {
        __zinqTcpSocket_ClearWriteEventPreempt(s);
        return;
    }
    z->writeEventPending = false;
    _zinqTcpSocketError e = sendCompressed(s, z);
    if (e == ZINQTCPSOCKET_OK) {
        resetOutput(z);
        if (z->writeInit && !z->streamEnded) {
            e = deflateWithFlush(s, z);
        } else if (z->streamEnded) {
            z->writeInit = false;
            z->inDataSize = 0;
        }
    }
    // Still waiting for writability: stay. A hard failure ends the wait too: the writer meets
    // the error on its next send.
    if (e != ZINQTCPSOCKET_OK && z->writeEventPending) return;
    __zinqTcpSocket_ClearWriteEventPreempt(s);
    const zinqEvent writeEvent = s->writeEvent;
    __zinqTcpSocket_Unlock(s);
    __zinqTcpSocket_WriteEvent(writeEvent, nullptr, s);
    __zinqTcpSocket_Lock(s);
}

_zinqTcpSocketError recordedError(_zinqTcpSocket s, zCompression z) noexcept
{
    if (z->zcomprError == kWriteError) return _zinqTcpSocket_MapError(s->lastOsError);
    return ZINQTCPSOCKET_FAIL;
}

_zinqTcpSocketError __zcompr_send(_zinqTcpSocket s, const void *bytes, zinq_u32 length,
                                  zinq_u32 *sent) noexcept
{
    *sent = 0;
    zinq::MutexLock lock(s->lock);
    zCompression z = nullptr;
    if (_zinqTcpSocketError e = setGuildingPrivate(s, &z); e != ZINQTCPSOCKET_OK) return e;
    if (z->zcomprError != kNoError) return recordedError(s, z);
    z_stream *ws = z->zcomprWriteStream;
    if (!z->writeInit) {
        ws->zalloc = Z_NULL;
        ws->zfree = Z_NULL;
        ws->opaque = Z_NULL;
        if (const int r = deflateInit2(ws, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8,
                                       Z_DEFAULT_STRATEGY);
            r != Z_OK) {
            z->zcomprError = kInitError;
            logZlibFailure("Deflate initialization failed: %s", r, ws);
            return ZINQTCPSOCKET_FAIL;
        }
        resetOutput(z);
        z->toSend = 0;
        z->offSet = 0;
        z->outSoFar = 0;
        z->streamEnded = false;
        z->writeInit = true;
    }
    ws->next_in = static_cast<Bytef *>(const_cast<void *>(bytes));
    ws->avail_in = length;
    while (ws->avail_in > 0 && ws->avail_out > 0) {
        const int r = deflate(ws, Z_NO_FLUSH);
        if (r == Z_BUF_ERROR) break;
        if (r != Z_OK) {
            z->zcomprError = kDeflateError;
            logZlibFailure("Deflate NF failed: %s", r, ws);
            return ZINQTCPSOCKET_FAIL;
        }
    }
    // Input that did not fit the output buffer is given back: the caller sends it again.
    const zinq_u32 taken = length - ws->avail_in;
    const bool outputFull = ws->avail_in > 0;
    ws->avail_in = 0;
    ws->next_in = Z_NULL;
    z->inDataSize += taken;
    if (outputFull || z->inDataSize > gZinqZlibComprRawFlushSize.load(std::memory_order_relaxed) ||
        ws->total_out > kStreamOutputLimit) {
        stopFlushTimer(s, z);
        // A finish that waits for writability has taken the bytes all the same.
        if (deflateWithFlush(s, z) != ZINQTCPSOCKET_OK && z->zcomprError != kWriteError)
            return ZINQTCPSOCKET_FAIL;
    } else if (z->zcomprFlushTimer == 0 && !startFlushTimer(s, z)) {
        // Without a timer nothing would ever finish this stream: finish it now.
        if (deflateWithFlush(s, z) != ZINQTCPSOCKET_OK && z->zcomprError != kWriteError)
            return ZINQTCPSOCKET_FAIL;
    }
    *sent = taken;
    return ZINQTCPSOCKET_OK;
}

_zinqTcpSocketError __zcompr_sendv(_zinqTcpSocket s, _zinqSocketVector vector,
                                   zinq_u32 *sent) noexcept
{
    return __zinqTcpSocket_SendvEach(s, vector, __zcompr_send, sent);
}

// Starts the decompressor for the next stream on the bytes the previous one left over.
// Lock held. False when it cannot be initialised (logged).
bool startInflate(zCompression z) noexcept
{
    z_stream *rs = z->zcomprReadStream;
    Bytef *pending = rs->next_in;
    const uInt pendingBytes = rs->avail_in;
    rs->zalloc = Z_NULL;
    rs->zfree = Z_NULL;
    rs->opaque = Z_NULL;
    if (const int r = inflateInit(rs); r != Z_OK) {
        logZlibFailure("Inflate initialization failed: %s", r, rs);
        return false;
    }
    rs->next_in = pending;
    rs->avail_in = pendingBytes;
    z->readInit = true;
    return true;
}

// Decompresses the compressed input the read stream holds into `buffer`, stream after stream
// (each complete zlib stream ends its decompressor; the next starts on its rest). *received:
// the bytes placed. FAIL when the input is corrupt and nothing was placed; a corruption after
// some bytes shows on the next call. Lock held.
_zinqTcpSocketError inflateBuffered(zCompression z, void *buffer, zinq_u32 length,
                                    zinq_u32 *received) noexcept
{
    z_stream *rs = z->zcomprReadStream;
    rs->next_out = static_cast<Bytef *>(buffer);
    rs->avail_out = length;
    for (;;) {
        if (!z->readInit && !startInflate(z)) return ZINQTCPSOCKET_FAIL;
        const int r = inflate(rs, Z_SYNC_FLUSH);
        if (r == Z_STREAM_END) {
            Bytef *rest = rs->next_in;
            const uInt restBytes = rs->avail_in;
            if (const int end = inflateEnd(rs); end != Z_OK) {
                logZlibFailure("InflateEnd error: %s", end, rs);
                return ZINQTCPSOCKET_FAIL;
            }
            rs->next_in = rest;
            rs->avail_in = restBytes;
            z->readInit = false;
            break;
        }
        if (r == Z_BUF_ERROR) break;
        if (r != Z_OK) {
            // What was inflated before the corrupt bytes is intact and handed over; the
            // failure shows on this receive when nothing was, else on the next one. The count
            // is always the bytes really placed in the buffer.
            logZlibFailure("Inflate stream error: %s", r, rs);
            z->readFailed = true;
            *received = length - rs->avail_out;
            return *received > 0 ? ZINQTCPSOCKET_OK : ZINQTCPSOCKET_FAIL;
        }
        if (rs->avail_in == 0 || rs->avail_out == 0) break;
    }
    *received = length - rs->avail_out;
    return ZINQTCPSOCKET_OK;
}

_zinqTcpSocketError __zcompr_recv(_zinqTcpSocket s, void *buffer, zinq_u32 length,
                                  zinq_u32 *received) noexcept
{
    *received = 0;
    zinq::MutexLock lock(s->lock);
    zCompression z = nullptr;
    if (_zinqTcpSocketError e = setGuildingPrivate(s, &z); e != ZINQTCPSOCKET_OK) return e;
    if (z->readFailed) return ZINQTCPSOCKET_FAIL;
    z_stream *rs = z->zcomprReadStream;
    if (!z->readInit && !startInflate(z)) return ZINQTCPSOCKET_FAIL;
    if (rs->avail_in == 0) {
        ssize_t n;
        do {
            n = recv(s->socket, z->zcomprReadBuffer, kBufferSize, 0);
        } while (n < 0 && errno == EINTR);
        if (n == 0) return ZINQTCPSOCKET_NOTCONNECTED;
        if (n < 0) {
            s->lastOsError = errno;
            return _zinqTcpSocket_MapError(s->lastOsError);
        }
        rs->next_in = z->zcomprReadBuffer;
        rs->avail_in = static_cast<uInt>(n);
    }
    const uInt inBefore = rs->avail_in;
    const _zinqTcpSocketError e = inflateBuffered(z, buffer, length, received);
    s->socketStats[ZINQTCPSOCKET_COMPRIN] += inBefore - rs->avail_in;
    if (e != ZINQTCPSOCKET_OK || z->readFailed) return e;
    // The descriptor will not report these bytes again.
    if (rs->avail_in > 0) signalWakeup(&z->zReadIoWakeup);
    return ZINQTCPSOCKET_OK;
}

_zinqTcpSocketError __zcompr_disconnect(_zinqTcpSocket s) noexcept
{
    zinq::MutexLock lock(s->lock);
    zCompression z = stateOf(s);
    if (z == nullptr) return ZINQTCPSOCKET_OK;
    stopFlushTimer(s, z);
    destroyWakeup(s, &z->zReadIoWakeup);
    if (z->readInit) inflateEnd(z->zcomprReadStream);
    if (z->writeInit && !z->streamEnded) deflateEnd(z->zcomprWriteStream);
    freeState(z);
    s->guildingPrivate = nullptr;
    return ZINQTCPSOCKET_OK;
}

const _zinqTcpSocketGuildingRec kCompressGuilding = {
    ZINQTCPSOCKET_ZCOMPR, // type
    nullptr,              // connectHook: the stream is compressed from its first byte
    nullptr,              // acceptHook
    __zcompr_disconnect,  // disconnectHook: frees the state
    __zcompr_send,        // sendHook
    __zcompr_sendv,       // sendvHook
    __zcompr_recv,        // recvHook
};

} // namespace

extern "C" zinq_bool _zinqZC_CheckVersion(const char *version) noexcept
{
    if (version == nullptr || version[0] != '1') {
        _zinq_derror("Incompatible zlib version");
        return ZINQ_FALSE;
    }
    if (strcmp(version, "1.1.4") != 0) _zinq_derror("Warning: different zlib version");
    return ZINQ_TRUE;
}

extern "C" zinq_bool zinqZC_Register(zinq_u32 compressionLevel) noexcept
{
    if (compressionLevel > kHighestLevel) {
        _zinq_derror("compression level must be between 1 and 10.");
        return ZINQ_FALSE;
    }
    if (compressionLevel != 0) gZinqZlibComprCompressionLevel.store(compressionLevel);
    gZinqZlibComprRawFlushSize.store(64u << gZinqZlibComprCompressionLevel.load());
    if (!_zinqZC_CheckVersion(zlibVersion())) return ZINQ_FALSE;
    _zinqTcpSocketGuildingRec record = kCompressGuilding;
    return __zinqTcpSocket_RegisterGuilding(&record);
}

extern "C" zinq_status _zinqZC_InflateWire(const zinq_u8 *wire, zinq_u32 size, zinq_u32 readSize,
                                           zinq_u32 bufferSize, zinq_u64 *inflated) noexcept
{
    if ((wire == nullptr && size != 0) || readSize == 0 || bufferSize == 0 || inflated == nullptr)
        return ZINQ_INVALID_ARG;
    *inflated = 0;
    auto *z = static_cast<zCompression>(calloc(1, sizeof(_zCompressionRec)));
    if (z == nullptr) return ZINQ_NO_MEMORY;
    z->zcomprReadStream = static_cast<z_stream *>(calloc(1, sizeof(z_stream)));
    z->zcomprReadBuffer = static_cast<zinq_u8 *>(malloc(kBufferSize));
    auto *out = static_cast<zinq_u8 *>(malloc(bufferSize));
    zinq_status status = ZINQ_OK;
    if (z->zcomprReadStream == nullptr || z->zcomprReadBuffer == nullptr || out == nullptr)
        status = ZINQ_NO_MEMORY;
    zinq_u32 at = 0;
    z_stream *rs = z->zcomprReadStream;
    while (status == ZINQ_OK) {
        if (!z->readInit && !startInflate(z)) {
            status = ZINQ_OS_ERROR;
            break;
        }
        if (rs->avail_in == 0) {
            // One read off the descriptor, as the receive hook makes it.
            if (at == size) break;
            const zinq_u32 n = std::min({readSize, kBufferSize, size - at});
            memcpy(z->zcomprReadBuffer, wire + at, n);
            at += n;
            rs->next_in = z->zcomprReadBuffer;
            rs->avail_in = n;
        }
        zinq_u32 received = 0;
        const uInt before = rs->avail_in;
        const _zinqTcpSocketError e = inflateBuffered(z, out, bufferSize, &received);
        *inflated += received;
        // Input left that gives nothing would have the I/O thread call the hook again and
        // again.
        if (e == ZINQTCPSOCKET_OK && received == 0 && rs->avail_in != 0 && rs->avail_in == before &&
            z->readInit)
            status = ZINQ_TIMEOUT;
        if (e != ZINQTCPSOCKET_OK || z->readFailed) status = ZINQ_CORRUPT_MSG;
    }
    if (z->readInit) inflateEnd(rs);
    free(out);
    freeState(z);
    return status;
}
