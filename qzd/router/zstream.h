// Negotiated stream compression of a neighbor link, one state per connection.
//
// Each direction starts plain: the link's frames as they are. When the hello exchange has
// shown that both routers want compression, the sender writes the marker byte 0xCC at a frame
// boundary and from then on a sequence of complete zlib streams (each ended at a flush) whose
// inflated bytes continue the frames. The receiver reads plain frames, scanning their headers
// for the marker, and inflates from the marker on; once told that the peer will not compress
// it reads plain without scanning. No frame header begins with 0xCC: frame sizes stay below
// 64 MiB, so the first byte of a size is at most 0x04.
//
// The reader keeps a frame header that a read cut short and finishes its check with the next
// bytes; it never holds more than one read's bytes of compressed input and produces at most
// `maxOut` bytes per call, so a small input that inflates hugely cannot make it allocate
// without bound.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <vector>

#include "zinq/types.h"

namespace qzrd {

inline constexpr zinq_u8 kCompressionMarker = 0xCC;

// Statuses of the two directions, the socket layer's: 0 ok, 4 failed.
inline constexpr int kStreamOk = 0;
inline constexpr int kStreamFailed = 4;

// The compression level (1 to 10; 0 keeps the current one) and the zlib library check; false
// with the reason in *why (the log line) when refused. A level above 10 is refused.
bool registerCompression(zinq_u32 level, std::string *why);
zinq_u32 compressionLevel();
// Raw bytes after which a flush ends the current stream: 64 shifted left by the level.
zinq_u32 flushThreshold();

class NegotiatedStream {
public:
    // scanning: the connection may turn compressed (a compression port or row); without it the
    // reader hands every byte up as it is.
    explicit NegotiatedStream(bool scanning) : scanning_(scanning) {}
    ~NegotiatedStream();
    NegotiatedStream(const NegotiatedStream &) = delete;
    NegotiatedStream &operator=(const NegotiatedStream &) = delete;

    // Flag 1: compress output from the next frame on. Flag 2: the peer will not compress.
    void compressOutput() { compressOut_ = true; }
    void peerStaysPlain() { peerPlain_ = true; }
    bool compressing() const { return compressOut_; }
    bool inputCompressed() const { return compressedIn_; }

    // Appends one whole frame's bytes for the wire to *out.
    int encode(const zinq_u8 *frame, size_t size, std::vector<zinq_u8> *out, std::string *why);
    // Ends the current zlib stream (a complete stream on the wire); nothing when none is open.
    int flush(std::vector<zinq_u8> *out, std::string *why);

    // Takes the bytes of one read and appends at most maxOut plain bytes to *out; input that
    // could not be inflated yet stays for the next call (hasInput()).
    int decode(const zinq_u8 *bytes, size_t size, std::vector<zinq_u8> *out, size_t maxOut,
               std::string *why);
    bool hasInput() const { return zinPos_ < zin_.size(); }

private:
    int scanPlain(const zinq_u8 *bytes, size_t size, std::vector<zinq_u8> *out, size_t maxOut,
                  std::string *why);
    int inflateSome(std::vector<zinq_u8> *out, size_t maxOut, std::string *why);

    bool scanning_;
    bool compressOut_ = false;
    bool peerPlain_ = false;
    bool markerSent_ = false;
    bool writeInit_ = false;
    bool compressedIn_ = false;
    bool readInit_ = false;
    z_stream def_{};
    z_stream inf_{};
    // Plain phase: bytes of the current frame still to pass, and a header cut short.
    zinq_u64 skip_ = 0;
    zinq_u8 header_[8] = {};
    size_t headerHave_ = 0;
    // Compressed input not yet inflated, from zinPos_ on.
    std::vector<zinq_u8> zin_;
    size_t zinPos_ = 0;
};

} // namespace qzrd
