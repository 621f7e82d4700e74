// Negotiated stream compression of a neighbor link.
#include "qzd/router/zstream.h"

#include <algorithm>
#include <cstring>

namespace qzrd {
namespace {

// Turns whole frames into wire bytes and back for one connection, each direction starting plain
// and switching at most once to compressed. On output, encode() sends the marker once and feeds a
// deflate stream that flush() completes; the next encode() then opens a new stream. On input,
// decode() passes plain bytes up through scanPlain(), which follows frame boundaries until the
// marker and hands the rest to inflateSome(). Input held back by the output limit waits in zin_
// for another decode() call, which may bring no new bytes. The level below is shared by the whole
// process.
zinq_u32 gLevel = 10;
constexpr zinq_u8 kMagic[4] = {0x99, 0x55, 0xEE, 0xAA};
constexpr size_t kChunk = 16384;

std::string zlibText(const char *what, int code, const z_stream &z)
{
    std::string text = std::string(what) + zError(code);
    if (z.msg != nullptr) text += std::string("\nCompression error: ") + z.msg;
    return text;
}

} // namespace

bool registerCompression(zinq_u32 level, std::string *why)
{
    if (level > 10) {
        if (why != nullptr) *why = "compression level must be between 1 and 10.";
        return false;
    }
    // Zero keeps the present level, so a caller can run just the library check.
    if (level != 0) gLevel = level;
    const char *version = zlibVersion();
    if (version == nullptr || version[0] != '1') {
        if (why != nullptr) *why = "Incompatible zlib version";
        return false;
    }
    return true;
}

zinq_u32 compressionLevel()
{
    return gLevel;
}

zinq_u32 flushThreshold()
{
    // Level 1 gives 128 bytes and level 10 gives 65536.
    return 64u << gLevel;
}

NegotiatedStream::~NegotiatedStream()
{
    if (writeInit_) deflateEnd(&def_);
    if (readInit_) inflateEnd(&inf_);
}

int NegotiatedStream::encode(const zinq_u8 *frame, size_t size, std::vector<zinq_u8> *out,
                             std::string *why)
{
    if (!compressOut_) {
        out->insert(out->end(), frame, frame + size);
        return kStreamOk;
    }
    // The peer looks for the marker at a frame boundary, so it goes out before the first
    // compressed byte and not again for later streams.
    if (!markerSent_) {
        out->push_back(kCompressionMarker);
        markerSent_ = true;
    }
    if (!writeInit_) {
        // Zeroed allocator fields make zlib use its own allocation functions.
        def_ = z_stream{};
        const int r = deflateInit2(&def_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8,
                                   Z_DEFAULT_STRATEGY);
        if (r != Z_OK) {
            if (why != nullptr) *why = zlibText("Deflate initialization failed: ", r, def_);
            return kStreamFailed;
        }
        writeInit_ = true;
    }
    def_.next_in = const_cast<Bytef *>(frame);
    def_.avail_in = static_cast<uInt>(size);
    zinq_u8 chunk[kChunk];
    // The loop ends once the frame is consumed, not once its output is complete: zlib may still
    // hold compressed bytes, which come out with later frames or at flush().
    while (def_.avail_in > 0) {
        def_.next_out = chunk;
        def_.avail_out = sizeof chunk;
        const int r = deflate(&def_, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_BUF_ERROR) {
            if (why != nullptr) *why = zlibText("Deflate NF failed: ", r, def_);
            return kStreamFailed;
        }
        out->insert(out->end(), chunk, chunk + (sizeof chunk - def_.avail_out));
    }
    return kStreamOk;
}

int NegotiatedStream::flush(std::vector<zinq_u8> *out, std::string *why)
{
    if (!writeInit_) return kStreamOk;
    zinq_u8 chunk[kChunk];
    // No input is pending here, because encode() consumes its whole frame before it succeeds.
    def_.next_in = nullptr;
    def_.avail_in = 0;
    for (;;) {
        def_.next_out = chunk;
        def_.avail_out = sizeof chunk;
        const int r = deflate(&def_, Z_FINISH);
        out->insert(out->end(), chunk, chunk + (sizeof chunk - def_.avail_out));
        if (r == Z_STREAM_END) break;
        if (r != Z_OK && r != Z_BUF_ERROR) {
            if (why != nullptr) *why = zlibText("Deflate failed: ", r, def_);
            return kStreamFailed;
        }
    }
    // Cleared before deflateEnd() so that the destructor cannot end the stream twice, even if this
    // call fails.
    writeInit_ = false;
    if (const int r = deflateEnd(&def_); r != Z_OK) {
        if (why != nullptr) *why = zlibText("DeflateEnd failed: ", r, def_);
        return kStreamFailed;
    }
    return kStreamOk;
}

int NegotiatedStream::scanPlain(const zinq_u8 *bytes, size_t size, std::vector<zinq_u8> *out,
                                size_t maxOut, std::string *why)
{
    size_t i = 0;
    while (i < size) {
        // Body bytes are passed without a look at their values, so a 0xCC inside a frame is not
        // taken for the marker.
        if (skip_ > 0) {
            const size_t n = static_cast<size_t>(std::min<zinq_u64>(skip_, size - i));
            out->insert(out->end(), bytes + i, bytes + i + n);
            skip_ -= n;
            i += n;
            continue;
        }
        // Tested just at a frame boundary, with no body left and no header begun. The bytes after
        // the marker are already compressed and start the input buffer.
        if (headerHave_ == 0 && bytes[i] == kCompressionMarker) {
            compressedIn_ = true;
            ++i;
            zin_.assign(bytes + i, bytes + size);
            zinPos_ = 0;
            return inflateSome(out, maxOut, why);
        }
        // A frame header, perhaps over two reads.
        const size_t n = std::min(sizeof header_ - headerHave_, size - i);
        memcpy(header_ + headerHave_, bytes + i, n);
        out->insert(out->end(), bytes + i, bytes + i + n);
        headerHave_ += n;
        i += n;
        if (headerHave_ < sizeof header_) break;
        headerHave_ = 0;
        // The header has been copied out already, and no body is skipped for this frame.
        if (header_[4] == 0 && header_[5] == 0 && header_[6] == 0 && header_[7] == 0) {
            // The terminate frame: the rest goes up as it is.
            out->insert(out->end(), bytes + i, bytes + size);
            return kStreamOk;
        }
        const zinq_u32 frameSize = (zinq_u32{header_[0]} << 24) | (zinq_u32{header_[1]} << 16) |
                                   (zinq_u32{header_[2]} << 8) | header_[3];
        if (memcmp(header_ + 4, kMagic, sizeof kMagic) != 0 || frameSize < sizeof header_) {
            if (why != nullptr) *why = "bad magic in zcompr_recv.";
            return kStreamFailed;
        }
        // The size counts the header: a frame of 20 bytes leaves 12 to skip, and one of 8 leaves
        // none.
        skip_ = frameSize - sizeof header_;
    }
    return kStreamOk;
}

int NegotiatedStream::inflateSome(std::vector<zinq_u8> *out, size_t maxOut, std::string *why)
{
    size_t produced = 0;
    zinq_u8 chunk[kChunk];
    while (zinPos_ < zin_.size() && produced < maxOut) {
        if (!readInit_) {
            inf_ = z_stream{};
            const int r = inflateInit(&inf_);
            if (r != Z_OK) {
                if (why != nullptr) *why = zlibText("Inflate initialization failed: ", r, inf_);
                return kStreamFailed;
            }
            readInit_ = true;
        }
        const size_t before = zinPos_;
        inf_.next_in = zin_.data() + zinPos_;
        inf_.avail_in = static_cast<uInt>(zin_.size() - zinPos_);
        inf_.next_out = chunk;
        // With maxOut 20000 the first round may yield 16384 bytes and the second at most 3616.
        inf_.avail_out = static_cast<uInt>(std::min(sizeof chunk, maxOut - produced));
        const int r = inflate(&inf_, Z_SYNC_FLUSH);
        const size_t got = static_cast<size_t>(inf_.next_out - chunk);
        zinPos_ = static_cast<size_t>(inf_.next_in - zin_.data());
        out->insert(out->end(), chunk, chunk + got);
        produced += got;
        if (r == Z_STREAM_END) {
            // A finished stream may be followed by another in the same buffer, so the next round
            // initializes inflate again from zinPos_.
            readInit_ = false;
            if (const int e = inflateEnd(&inf_); e != Z_OK) {
                if (why != nullptr) *why = zlibText("InflateEnd error: ", e, inf_);
                return kStreamFailed;
            }
            continue;
        }
        // No progress means the stream needs more input; what was decoded is kept and the call
        // succeeds.
        if (r == Z_BUF_ERROR || (r == Z_OK && got == 0 && zinPos_ == before)) break;
        if (r != Z_OK) {
            if (why != nullptr) *why = zlibText("Inflate stream error: ", r, inf_);
            return kStreamFailed;
        }
    }
    if (zinPos_ == zin_.size()) {
        zin_.clear();
        zinPos_ = 0;
    }
    return kStreamOk;
}

int NegotiatedStream::decode(const zinq_u8 *bytes, size_t size, std::vector<zinq_u8> *out,
                             size_t maxOut, std::string *why)
{
    // A peer announced as plain is ignored once the marker has been seen, since its bytes are then
    // compressed.
    if (!scanning_ || (peerPlain_ && !compressedIn_)) {
        out->insert(out->end(), bytes, bytes + size);
        return kStreamOk;
    }
    if (!compressedIn_) return scanPlain(bytes, size, out, maxOut, why);
    if (size > 0) {
        // Consumed bytes are dropped before new ones are appended, so the buffer does not grow by
        // input already inflated.
        if (zinPos_ > 0) {
            zin_.erase(zin_.begin(), zin_.begin() + static_cast<std::ptrdiff_t>(zinPos_));
            zinPos_ = 0;
        }
        zin_.insert(zin_.end(), bytes, bytes + size);
    }
    return inflateSome(out, maxOut, why);
}

} // namespace qzrd
