// Negotiated stream compression over a real socket pair: the sender's bytes go through the
// kernel and the receiver reads them in the cuts a test chooses.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "qzd/router/zstream.h"

namespace ZINQ_TEST_UNIT {

namespace {

using qzrd::NegotiatedStream;
using Bytes = std::vector<zinq_u8>;

// A frame of the link: header (size, magic) and a body of `body` bytes of a pattern.
Bytes frame(size_t body, zinq_u8 seed)
{
    const zinq_u32 size = static_cast<zinq_u32>(body + 8);
    Bytes f = {static_cast<zinq_u8>(size >> 24), static_cast<zinq_u8>(size >> 16),
               static_cast<zinq_u8>(size >> 8), static_cast<zinq_u8>(size), 0x99, 0x55, 0xEE, 0xAA};
    for (size_t i = 0; i < body; ++i) f.push_back(static_cast<zinq_u8>(seed + i % 7));
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class NegotiatedCompression : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd_), 0); }
    void TearDown() override
    {
        close(fd_[0]);
        close(fd_[1]);
    }
    void write(const Bytes &b)
    {
        ASSERT_EQ(::send(fd_[0], b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    }
    // Reads exactly n bytes as one read of the receiver and decodes them.
    int readAndDecode(NegotiatedStream &r, size_t n, Bytes *out, size_t maxOut = 1u << 20)
    {
        Bytes got(n);
        size_t have = 0;
        while (have < n) {
            const ssize_t k = ::recv(fd_[1], got.data() + have, n - have, 0);
            if (k <= 0) return -1;
            have += static_cast<size_t>(k);
        }
        std::string why;
        const int s = r.decode(got.data(), n, out, maxOut, &why);
        why_ = why;
        return s;
    }
    int fd_[2] = {-1, -1};
    std::string why_;
};

// The sender's wire bytes: `plain` frames as they are, then the switch and `compressed` frames,
// each group ended by a flush when `flushEach` (one zlib stream per frame).
Bytes wire(NegotiatedStream &s, const std::vector<Bytes> &plain, const std::vector<Bytes> &compressed,
           bool flushEach)
{
    Bytes out;
    std::string why;
    for (const auto &f : plain) EXPECT_EQ(s.encode(f.data(), f.size(), &out, &why), 0);
    s.compressOutput();
    for (const auto &f : compressed) {
        EXPECT_EQ(s.encode(f.data(), f.size(), &out, &why), 0);
        if (flushEach) {
            EXPECT_EQ(s.flush(&out, &why), 0);
        }
    }
    if (!flushEach) {
        EXPECT_EQ(s.flush(&out, &why), 0);
    }
    return out;
}

TEST_F(NegotiatedCompression, MarkerAtTheEndOfARead)
{
    NegotiatedStream s(true), r(true);
    const Bytes f1 = frame(40, 1), f2 = frame(300, 2);
    const Bytes w = wire(s, {f1}, {f2}, false);
    ASSERT_EQ(w[f1.size()], qzrd::kCompressionMarker);
    write(w);
    Bytes out;
    ASSERT_EQ(readAndDecode(r, f1.size() + 1, &out), 0);
    EXPECT_EQ(out, f1); // the bytes before the marker, nothing else yet
    EXPECT_TRUE(r.inputCompressed());
    ASSERT_EQ(readAndDecode(r, w.size() - f1.size() - 1, &out), 0);
    EXPECT_EQ(out, cat({f1, f2}));
}

TEST_F(NegotiatedCompression, MarkerInTheMiddleOfARead)
{
    NegotiatedStream s(true), r(true);
    const Bytes f1 = frame(40, 1), f2 = frame(300, 2);
    const Bytes w = wire(s, {f1}, {f2}, false);
    write(w);
    Bytes out;
    ASSERT_EQ(readAndDecode(r, w.size(), &out), 0);
    EXPECT_EQ(out, cat({f1, f2})); // plain bytes and the first inflated ones together
}

TEST_F(NegotiatedCompression, AFrameSpanningReadsIsSkippedThroughToTheMarker)
{
    NegotiatedStream s(true), r(true);
    // A frame whose body holds 0xCC bytes, read as 7 header bytes, 3 more, then the rest in
    // pieces; the marker behind it is still found.
    Bytes big = frame(10000, 0);
    for (size_t i = 8; i < big.size(); i += 13) big[i] = qzrd::kCompressionMarker;
    const Bytes f2 = frame(50, 5);
    const Bytes w = wire(s, {big, frame(0, 0)}, {f2}, false);
    write(w);
    Bytes out;
    size_t left = w.size();
    for (size_t cut : {size_t{7}, size_t{3}, size_t{4000}, size_t{5998}, size_t{5}}) {
        ASSERT_EQ(readAndDecode(r, cut, &out), 0) << why_;
        left -= cut;
    }
    EXPECT_FALSE(r.inputCompressed());
    ASSERT_EQ(readAndDecode(r, left, &out), 0) << why_;
    EXPECT_EQ(out, cat({big, frame(0, 0), f2}));
}

TEST_F(NegotiatedCompression, TwoZlibStreamsInOneRead)
{
    NegotiatedStream s(true), r(true);
    const Bytes f2 = frame(200, 2), f3 = frame(900, 3);
    const Bytes w = wire(s, {}, {f2, f3}, true);
    write(w);
    Bytes out;
    ASSERT_EQ(readAndDecode(r, w.size(), &out), 0) << why_;
    EXPECT_EQ(out, cat({f2, f3}));
    EXPECT_FALSE(r.hasInput());
}

TEST_F(NegotiatedCompression, APlainPeerIsReadWithoutScanningAndBadHeadersFail)
{
    // Told that the peer stays plain, a 0xCC at a frame boundary is data like any other.
    NegotiatedStream r(true);
    r.peerStaysPlain();
    const Bytes bytes = cat({frame(10, 1), Bytes{qzrd::kCompressionMarker}});
    write(bytes);
    Bytes out;
    ASSERT_EQ(readAndDecode(r, bytes.size(), &out), 0);
    EXPECT_EQ(out, bytes);
    EXPECT_FALSE(r.inputCompressed());
    // Scanning, a header without the magic ends the link.
    NegotiatedStream scanning(true);
    write(Bytes{0, 0, 0, 20, 1, 2, 3, 4});
    EXPECT_EQ(readAndDecode(scanning, 8, &out), qzrd::kStreamFailed);
    EXPECT_EQ(why_, "bad magic in zcompr_recv.");
}

TEST_F(NegotiatedCompression, ACompressionBombIsInflatedInBoundedSteps)
{
    NegotiatedStream s(true), r(true);
    const Bytes huge = frame(8u << 20, 0);
    const Bytes w = wire(s, {}, {huge}, false);
    ASSERT_LT(w.size(), 64u * 1024);
    write(w);
    Bytes out;
    ASSERT_EQ(readAndDecode(r, w.size(), &out, 65536), 0);
    EXPECT_LE(out.size(), 65536u);
    std::string why;
    while (r.hasInput()) {
        const size_t before = out.size();
        ASSERT_EQ(r.decode(nullptr, 0, &out, 65536, &why), 0) << why;
        ASSERT_LE(out.size() - before, 65536u);
        ASSERT_GT(out.size(), before);
    }
    EXPECT_EQ(out, huge);
}

TEST(Compression, LevelsAndTheirFlushThresholds)
{
    std::string why;
    EXPECT_FALSE(qzrd::registerCompression(11, &why));
    EXPECT_EQ(why, "compression level must be between 1 and 10.");
    ASSERT_TRUE(qzrd::registerCompression(1, &why));
    EXPECT_EQ(qzrd::flushThreshold(), 128u);
    ASSERT_TRUE(qzrd::registerCompression(0, &why)); // keeps the level
    EXPECT_EQ(qzrd::compressionLevel(), 1u);
    ASSERT_TRUE(qzrd::registerCompression(10, &why));
    EXPECT_EQ(qzrd::flushThreshold(), 65536u);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
