#include <gtest/gtest.h>

#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libqz/link/link_support.h"
#include "libqz/link/zcompr.h"
#include "support/corpus.h"

namespace ZINQ_TEST_UNIT {

using namespace linktest;

namespace {

using Bytes = std::vector<zinq_u8>;

Bytes zlibStream(const std::string &text)
{
    uLongf length = compressBound(text.size());
    Bytes out(length);
    EXPECT_EQ(compress(out.data(), &length, reinterpret_cast<const Bytef *>(text.data()),
                       text.size()),
              Z_OK);
    out.resize(length);
    return out;
}

// Inflates a sequence of complete zlib streams; false when the bytes are not exactly that.
bool inflateStreams(const Bytes &wire, std::string *text, int *streams)
{
    z_stream zs{};
    size_t pos = 0;
    *streams = 0;
    while (pos < wire.size()) {
        if (inflateInit(&zs) != Z_OK) return false;
        zs.next_in = const_cast<Bytef *>(wire.data() + pos);
        zs.avail_in = static_cast<uInt>(wire.size() - pos);
        int r;
        do {
            char out[4096];
            zs.next_out = reinterpret_cast<Bytef *>(out);
            zs.avail_out = sizeof out;
            r = inflate(&zs, Z_NO_FLUSH);
            text->append(out, sizeof out - zs.avail_out);
        } while (r == Z_OK);
        pos = wire.size() - zs.avail_in;
        inflateEnd(&zs);
        if (r != Z_STREAM_END) return false;
        ++*streams;
    }
    return true;
}

// Reads what `p`'s server receives, behind the `wire` bytes there already, until the received
// part is whole zlib streams with more than `atLeast` bytes of text; false when that does not
// come in time.
bool receiveStreams(Pair &p, Bytes &wire, size_t from, std::string &text, int &streams,
                    size_t atLeast = 0)
{
    return waitUntil([&] {
        zinq_u8 buffer[65536];
        zinq_u32 got = 0;
        if (_zinqTcpSocket_Recv(p.server, buffer, sizeof buffer, &got) == 0)
            wire.insert(wire.end(), buffer, buffer + got);
        text.clear();
        return wire.size() > from &&
               inflateStreams(Bytes(wire.begin() + static_cast<long>(from), wire.end()), &text,
                              &streams) &&
               text.size() > atLeast;
    });
}

TEST(Compression, RegistrationChecksLevelAndVersion)
{
    {
        LogCapture log;
        EXPECT_FALSE(zinqZC_Register(11));
        EXPECT_TRUE(log.contains("compression level must be between 1 and 10."));
    }
    ASSERT_TRUE(zinqZC_Register(3));
    EXPECT_EQ(gZinqZlibComprRawFlushSize.load(), 512u);
    ASSERT_TRUE(zinqZC_Register(0));
    EXPECT_EQ(gZinqZlibComprCompressionLevel.load(), 3u);
    EXPECT_EQ(gZinqZlibComprRawFlushSize.load(), 512u);
    ASSERT_TRUE(zinqZC_Register(1));
    EXPECT_EQ(gZinqZlibComprRawFlushSize.load(), 128u);

    struct VersionCase {
        const char *version;
        bool accepted;
        const char *line; // expected in the log, NULL for nothing
    };
    constexpr VersionCase kVersions[] = {
        {"1.1.4", true, nullptr},
        {"1.3", true, "Warning: different zlib version"},
        {"2.0.0", false, "Incompatible zlib version"},
        {"0.9", false, "Incompatible zlib version"},
    };
    for (const auto &c : kVersions) {
        LogCapture log;
        EXPECT_EQ(_zinqZC_CheckVersion(c.version) != 0, c.accepted) << c.version;
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << c.version;
        } else {
            EXPECT_EQ(log.text(), "") << c.version;
        }
    }
}

// A pair whose `client` compresses; the server side is plain unless asked otherwise.
class CompressionTest : public OpenLibrary {
protected:
    void SetUp() override
    {
        OpenLibrary::SetUp();
        ASSERT_TRUE(zinqZC_Register(10));
    }
};

// Collects what a socket's reader gets, one receive per readiness, of varying sizes.
struct Sink {
    std::mutex lock;
    Bytes bytes;
    Bytes buffer = Bytes(70000); // used by the reader only
    std::atomic<int> failures{0};
    std::minstd_rand random{7};
};

void sinkRead(_zinqTcpSocket s, void *closure)
{
    auto *sink = static_cast<Sink *>(closure);
    zinq_u8 *buffer = sink->buffer.data();
    zinq_u32 want;
    {
        std::lock_guard<std::mutex> g(sink->lock);
        want = 1 + sink->random() % static_cast<zinq_u32>(sink->buffer.size());
    }
    zinq_u32 n = 0;
    _zinqTcpSocketError e = _zinqTcpSocket_Recv(s, buffer, want, &n);
    if (e == ZINQTCPSOCKET_OK) {
        std::lock_guard<std::mutex> g(sink->lock);
        sink->bytes.insert(sink->bytes.end(), buffer, buffer + n);
    } else if (e != ZINQTCPSOCKET_WOULDBLOCK) {
        sink->failures++;
        _zinqTcpSocket_ClearReadAvailableEx(s, nullptr);
    }
}

size_t sinkSize(Sink &sink)
{
    std::lock_guard<std::mutex> g(sink.lock);
    return sink.bytes.size();
}

// Writes all of `data` in pieces of varying sizes; a piece the plug-in takes only in part is
// continued from where it stopped, one it cannot take now is tried again.
void writeAll(_zinqTcpSocket s, const Bytes &data, unsigned seed)
{
    std::minstd_rand random(seed);
    size_t pos = 0;
    while (pos < data.size()) {
        const auto want = static_cast<zinq_u32>(std::min<size_t>(1 + random() % 90000, data.size() - pos));
        zinq_u32 sent = 0;
        _zinqTcpSocketError e = _zinqTcpSocket_Send(s, data.data() + pos, want, &sent);
        ASSERT_TRUE(e == ZINQTCPSOCKET_OK || e == ZINQTCPSOCKET_WOULDBLOCK) << e;
        if (e == ZINQTCPSOCKET_WOULDBLOCK) std::this_thread::yield();
        pos += sent;
    }
}

TEST_F(CompressionTest, CarriesStreamsBothWaysByteExact)
{
    // Large random bytes, and bytes that compress a thousandfold.
    Bytes random(1024 * 1024 + 17);
    std::minstd_rand r(42);
    for (auto &b : random) b = static_cast<zinq_u8>(r());
    Bytes dull(4 * 1024 * 1024);
    for (size_t i = 0; i < dull.size(); ++i) dull[i] = static_cast<zinq_u8>("abcd"[i / 4096 % 4]);

    for (bool local : {false, true}) {
        IpcDir ipc;
        Pair p;
        connectPair(p, local, ipc.socketPath("z"), ZINQTCPSOCKET_ZCOMPR, ZINQTCPSOCKET_ZCOMPR);
        ASSERT_EQ(__zinqTcpSocket_GetGuildingType(p.server), ZINQTCPSOCKET_ZCOMPR);
        // Readers run on the I/O thread; writers retry what the socket does not take yet.
        Sink atServer, atClient;
        ASSERT_EQ(_zinqTcpSocket_SetReadAvailable(p.server, sinkRead, &atServer), ZINQ_OK);
        ASSERT_EQ(_zinqTcpSocket_SetReadAvailable(p.client, sinkRead, &atClient), ZINQ_OK);
        std::thread toServer([&] { writeAll(p.client, random, 1); writeAll(p.client, dull, 2); });
        std::thread toClient([&] { writeAll(p.server, dull, 3); writeAll(p.server, random, 4); });
        toServer.join();
        toClient.join();
        const size_t total = random.size() + dull.size();
        ASSERT_TRUE(waitUntil([&] { return sinkSize(atServer) == total && sinkSize(atClient) == total; }, 60))
            << sinkSize(atServer) << " " << sinkSize(atClient);
        stopCallbacks(p.server);
        stopCallbacks(p.client);
        Bytes first(random), second(dull);
        first.insert(first.end(), dull.begin(), dull.end());
        second.insert(second.end(), random.begin(), random.end());
        EXPECT_TRUE(atServer.bytes == first) << local;
        EXPECT_TRUE(atClient.bytes == second) << local;
        EXPECT_EQ(atServer.failures.load(), 0);
        // The highly compressible part made the wire much shorter than the data.
        EXPECT_LT(_zinqTcpSocket_GetStats(p.server, ZINQTCPSOCKET_COMPROUT), total / 2);
        EXPECT_EQ(_zinqTcpSocket_GetStats(p.client, ZINQTCPSOCKET_OUTBYTES), total);
        EXPECT_EQ(_zinqTcpSocket_GetStats(p.server, ZINQTCPSOCKET_INBYTES), total);
    }
}

TEST_F(CompressionTest, WireIsCompleteZlibStreams)
{
    Pair p;
    connectPair(p, false, "", ZINQTCPSOCKET_ZCOMPR, 0);
    // A small write goes out as one complete stream once the flush timer has run.
    zinq_u32 n = 0;
    ASSERT_EQ(_zinqTcpSocket_Send(p.client, "hello", 5, &n), ZINQTCPSOCKET_OK);
    EXPECT_EQ(n, 5u);
    Bytes wire;
    std::string text;
    int streams = 0;
    ASSERT_TRUE(receiveStreams(p, wire, 0, text, streams));
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(streams, 1);

    // 70000 bytes pass the level-10 threshold (65536): the stream is finished by the send.
    Bytes big(70000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<zinq_u8>(i % 251);
    zinq_u32 taken = 0;
    while (taken < big.size()) {
        ASSERT_EQ(_zinqTcpSocket_Send(p.client, big.data() + taken,
                                      static_cast<zinq_u32>(big.size() - taken), &n),
                  ZINQTCPSOCKET_OK);
        taken += n;
    }
    wire.clear();
    ASSERT_TRUE(receiveStreams(p, wire, 0, text, streams, big.size() - 1));
    EXPECT_TRUE(Bytes(text.begin(), text.end()) == big);
}

struct Pieces {
    std::mutex lock;
    std::vector<std::string> reads;
    std::atomic<int> results{0};
    std::atomic<int> lastError{0};
};

void recordRead(_zinqTcpSocket s, void *closure)
{
    auto *pieces = static_cast<Pieces *>(closure);
    char buffer[256];
    zinq_u32 n = 0;
    _zinqTcpSocketError e = _zinqTcpSocket_Recv(s, buffer, sizeof buffer, &n);
    if (e == ZINQTCPSOCKET_OK) {
        std::lock_guard<std::mutex> g(pieces->lock);
        pieces->reads.emplace_back(buffer, n);
    } else if (e != ZINQTCPSOCKET_WOULDBLOCK) {
        pieces->lastError = e;
        _zinqTcpSocket_ClearReadAvailableEx(s, nullptr);
    }
    pieces->results++;
}

std::string joined(Pieces &pieces)
{
    std::lock_guard<std::mutex> g(pieces.lock);
    std::string all;
    for (const auto &r : pieces.reads) all += r;
    return all;
}

TEST_F(CompressionTest, TwoStreamsInOneReadAreBothDelivered)
{
    Pair p;
    connectPair(p, false, "", 0, ZINQTCPSOCKET_ZCOMPR);
    Pieces pieces;
    ASSERT_EQ(_zinqTcpSocket_SetReadAvailable(p.server, recordRead, &pieces), ZINQ_OK);
    Bytes wire = zlibStream("first");
    Bytes second = zlibStream("second");
    wire.insert(wire.end(), second.begin(), second.end());
    zinq_u32 n = 0;
    ASSERT_EQ(_zinqTcpSocket_Send(p.client, wire.data(), static_cast<zinq_u32>(wire.size()), &n), 0);
    ASSERT_EQ(n, wire.size());
    // One read takes both; the first stream ends one receive, the wake-up brings the second.
    ASSERT_TRUE(waitUntil([&] { return joined(pieces) == "firstsecond"; }));
    stopCallbacks(p.server);
    EXPECT_EQ(pieces.reads.front(), "first");
}

TEST_F(CompressionTest, HeaderAloneYieldsNothingAndGarbageFails)
{
    Pair p;
    connectPair(p, false, "", 0, ZINQTCPSOCKET_ZCOMPR);
    const zinq_u8 header[2] = {0x78, 0x9C};
    zinq_u32 n = 0;
    ASSERT_EQ(_zinqTcpSocket_Send(p.client, header, 2, &n), 0);
    zinq_u32 got = 99;
    char buffer[64];
    ASSERT_TRUE(waitUntil([&] {
        return _zinqTcpSocket_Recv(p.server, buffer, sizeof buffer, &got) == ZINQTCPSOCKET_OK;
    }));
    EXPECT_EQ(got, 0u);

    LogCapture log;
    const char garbage[] = "this is not deflate data at all";
    ASSERT_EQ(_zinqTcpSocket_Send(p.client, garbage, sizeof garbage, &n), 0);
    _zinqTcpSocketError e = ZINQTCPSOCKET_OK;
    ASSERT_TRUE(waitUntil([&] {
        e = _zinqTcpSocket_Recv(p.server, buffer, sizeof buffer, &got);
        return e != ZINQTCPSOCKET_OK && e != ZINQTCPSOCKET_WOULDBLOCK;
    }));
    EXPECT_EQ(e, ZINQTCPSOCKET_FAIL);
    EXPECT_TRUE(log.contains("Inflate stream error: ")) << log.text();
}

TEST_F(CompressionTest, CorruptInputFailsAfterTheIntactBytesAndCountsWhatItPlaced)
{
    Pair p;
    connectPair(p, false, "", 0, ZINQTCPSOCKET_ZCOMPR);
    // A stream flushed after "intact text", then bytes no deflate stream can hold (a block of
    // the reserved type), in one write.
    const std::string intact = "intact text";
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, Z_DEFAULT_COMPRESSION), Z_OK);
    Bytes wire(256);
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(intact.data()));
    zs.avail_in = static_cast<uInt>(intact.size());
    zs.next_out = wire.data();
    zs.avail_out = static_cast<uInt>(wire.size());
    ASSERT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
    wire.resize(wire.size() - zs.avail_out);
    deflateEnd(&zs);
    wire.insert(wire.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    zinq_u32 n = 0;
    ASSERT_EQ(_zinqTcpSocket_Send(p.client, wire.data(), static_cast<zinq_u32>(wire.size()), &n), 0);
    ASSERT_EQ(n, wire.size());

    LogCapture log;
    std::string text;
    char buffer[64];
    _zinqTcpSocketError e = ZINQTCPSOCKET_OK;
    ASSERT_TRUE(waitUntil([&] {
        zinq_u32 got = 0;
        e = _zinqTcpSocket_Recv(p.server, buffer, sizeof buffer, &got);
        if (e == ZINQTCPSOCKET_OK) text.append(buffer, got);
        return e != ZINQTCPSOCKET_OK && e != ZINQTCPSOCKET_WOULDBLOCK;
    }));
    EXPECT_EQ(text, intact);
    EXPECT_EQ(e, ZINQTCPSOCKET_FAIL);
    EXPECT_TRUE(log.contains("Inflate stream error: ")) << log.text();
    // Every later receive fails too, with a count of what it placed: nothing.
    zinq_u32 count = 99;
    EXPECT_EQ(p.server->guilding.recvHook(p.server, buffer, sizeof buffer, &count),
              ZINQTCPSOCKET_FAIL);
    EXPECT_EQ(count, 0u);
}

struct Writable {
    std::atomic<int> calls{0};
};

void noteWritable(_zinqTcpSocket s, void *closure)
{
    static_cast<Writable *>(closure)->calls++;
    _zinqTcpSocket_ClearWriteAvailableEx(s, nullptr);
}

TEST_F(CompressionTest, BlockedWriteWaitsForWritabilityThenRunsTheWriter)
{
    Pair p;
    connectPair(p, false, "", ZINQTCPSOCKET_ZCOMPR, 0);
    // Incompressible bytes into a peer that does not read, until the plug-in must wait.
    Bytes noise(65536);
    std::minstd_rand r(9);
    for (auto &b : noise) b = static_cast<zinq_u8>(r());
    size_t accepted = 0;
    _zinqTcpSocketError e = ZINQTCPSOCKET_OK;
    for (int i = 0; i < 100000 && e == ZINQTCPSOCKET_OK; ++i) {
        zinq_u32 n = 0;
        e = _zinqTcpSocket_Send(p.client, noise.data(), static_cast<zinq_u32>(noise.size()), &n);
        accepted += n;
    }
    ASSERT_EQ(e, ZINQTCPSOCKET_WOULDBLOCK);
    zinq_u32 n = 0;
    EXPECT_EQ(_zinqTcpSocket_Send(p.client, noise.data(), 10, &n), ZINQTCPSOCKET_WOULDBLOCK);
    EXPECT_EQ(n, 0u);
    Writable writable;
    ASSERT_EQ(_zinqTcpSocket_SetWriteAvailable(p.client, noteWritable, &writable), ZINQ_OK);
    EXPECT_EQ(writable.calls.load(), 0);

    // The peer reads: the waiting stream goes out, then the writer hears of it.
    Bytes wire;
    ASSERT_TRUE(waitUntil([&] {
        zinq_u8 buffer[65536];
        zinq_u32 got = 0;
        if (_zinqTcpSocket_Recv(p.server, buffer, sizeof buffer, &got) == 0)
            wire.insert(wire.end(), buffer, buffer + got);
        return writable.calls.load() > 0;
    }, 60));
    ASSERT_EQ(_zinqTcpSocket_Send(p.client, noise.data(), 10, &n), ZINQTCPSOCKET_OK);
    EXPECT_EQ(n, 10u);
    std::string text;
    int streams = 0;
    ASSERT_TRUE(waitUntil([&] {
        zinq_u8 buffer[65536];
        zinq_u32 got = 0;
        if (_zinqTcpSocket_Recv(p.server, buffer, sizeof buffer, &got) == 0)
            wire.insert(wire.end(), buffer, buffer + got);
        text.clear();
        return inflateStreams(wire, &text, &streams) && text.size() == accepted + 10;
    }, 60));
    EXPECT_EQ(memcmp(text.data() + accepted, noise.data(), 10), 0);
    stopCallbacks(p.client);
}

} // namespace

// The stream compression fuzz target's seeds (tests/corpus/zstream/): what the plug-in writes
// for a short message and for one that passes the flush threshold, behind the target's two
// bytes (read size and receive buffer size). The committed seeds decompress whole with the
// plug-in's receive side.
TEST_F(CompressionTest, FuzzSeedsAreWhatThePlugInWrites)
{
    struct Case {
        const char *name;
        size_t size;
    };
    for (const Case &c : {Case{"short", 40}, Case{"flushed", 70000}}) {
        Pair p;
        connectPair(p, false, "", ZINQTCPSOCKET_ZCOMPR, 0);
        Bytes data(c.size);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<zinq_u8>(i % 251 < 200 ? 'a' : i);
        for (zinq_u32 taken = 0, n = 0; taken < data.size(); taken += n)
            ASSERT_EQ(_zinqTcpSocket_Send(p.client, data.data() + taken,
                                          static_cast<zinq_u32>(data.size() - taken), &n),
                      ZINQTCPSOCKET_OK);
        Bytes wire(2, 40);
        std::string text;
        int streams = 0;
        ASSERT_TRUE(receiveStreams(p, wire, 2, text, streams, data.size() - 1));
        stopCallbacks(p.server);
        stopCallbacks(p.client);
        const Bytes committed = zinqtest::seed("zstream", c.name, wire);
        ASSERT_GT(committed.size(), 2u);
        zinq_u64 inflated = 0;
        EXPECT_EQ(_zinqZC_InflateWire(committed.data() + 2, static_cast<zinq_u32>(committed.size() - 2),
                                      1 + committed[0] * 97u, 1 + committed[1] * 61u, &inflated),
                  ZINQ_OK) << c.name;
        EXPECT_EQ(inflated, c.size) << c.name;
    }
}

} // namespace ZINQ_TEST_UNIT
