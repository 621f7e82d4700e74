#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libqz/link/link_support.h"
#include "libqz/base/byteorder.h"
#include "libqz/link/ipq.h"
#include "libqz/msg/msg.h"
#include "zinq/msg.h"
#include "zinq/queue.h"

namespace ZINQ_TEST_UNIT {

using namespace linktest;

namespace {

using Bytes = std::vector<zinq_u8>;

constexpr zinq_u32 k64M = 64u * 1024u * 1024u;

// Framing, pure.

struct HeaderCase {
    zinq_u32 size;
    zinq_u32 magic;
    _zinqIPQFrameKind kind;
};
constexpr HeaderCase kHeaders[] = {
    {8, ZINQ_IPQ_MAGIC, ZINQ_IPQ_FRAME_PING},
    {9, ZINQ_IPQ_MAGIC, ZINQ_IPQ_FRAME_MESSAGE},
    {k64M, ZINQ_IPQ_MAGIC, ZINQ_IPQ_FRAME_MESSAGE},
    {0, 0, ZINQ_IPQ_FRAME_TERMINATE},
    {1234, 0, ZINQ_IPQ_FRAME_TERMINATE},
    {16, 0x9955EEABu, ZINQ_IPQ_FRAME_BAD_MAGIC},
    {16, 0xAAEE5599u, ZINQ_IPQ_FRAME_BAD_MAGIC},
    {0, ZINQ_IPQ_MAGIC, ZINQ_IPQ_FRAME_BAD_SIZE},
    {5, ZINQ_IPQ_MAGIC, ZINQ_IPQ_FRAME_BAD_SIZE},
    {7, ZINQ_IPQ_MAGIC, ZINQ_IPQ_FRAME_BAD_SIZE},
    {k64M + 1, ZINQ_IPQ_MAGIC, ZINQ_IPQ_FRAME_BAD_SIZE},
    {0xFFFFFFF0u, ZINQ_IPQ_MAGIC, ZINQ_IPQ_FRAME_BAD_SIZE},
};

TEST(LinkFraming, ClassifiesHeaders)
{
    for (const auto &c : kHeaders) {
        zinq_u8 header[8];
        _zinq_set_u32(header, c.size);
        _zinq_set_u32(header + 4, c.magic);
        zinq_u32 size = 0;
        EXPECT_EQ(_zinqIPQ_ClassifyHeader(header, k64M, &size), c.kind) << c.size << "/" << c.magic;
        EXPECT_EQ(size, c.size);
    }
}

struct RecordCase {
    zinq_u32 msgType, queueType;
    zinq_u16 numQueues;
    zinq_u32 inbound, outbound;
    zinq_u32 answer, newInbound, newOutbound; // sizes only checked when not rejected
};
constexpr RecordCase kRecords[] = {
    {ZINQ_IPQ_OFFER, 2, 1, k64M, k64M, ZINQ_IPQ_COUNTER_OFFER, k64M, k64M},
    {ZINQ_IPQ_OFFER, 2, 1, 1000, 2000, ZINQ_IPQ_COUNTER_OFFER, 2000, 1000},
    {ZINQ_IPQ_COUNTER_OFFER, 2, 1, k64M, k64M, ZINQ_IPQ_ACCEPT, k64M, k64M},
    {ZINQ_IPQ_COUNTER_OFFER, 2, 1, k64M + 1, k64M, ZINQ_IPQ_COUNTER_OFFER, k64M, k64M},
    // Sizes are unsigned: a size word with the top bit set is too large, not negative.
    {ZINQ_IPQ_COUNTER_OFFER, 2, 1, k64M, 0xFFFFFFF0u, ZINQ_IPQ_COUNTER_OFFER, k64M, k64M},
    {ZINQ_IPQ_ACCEPT, 2, 1, k64M, k64M, ZINQ_IPQ_REJECT, 0, 0},
    {ZINQ_IPQ_REJECT, 2, 1, k64M, k64M, ZINQ_IPQ_REJECT, 0, 0},
    {ZINQ_IPQ_OFFER, 3, 1, k64M, k64M, ZINQ_IPQ_REJECT, 0, 0},
    {ZINQ_IPQ_OFFER, 2, 2, k64M, k64M, ZINQ_IPQ_REJECT, 0, 0},
};

TEST(LinkFraming, ChecksTransportRecords)
{
    for (const auto &c : kRecords) {
        _zinqIPQTransportRec r;
        memset(&r, 0, sizeof r);
        _zinq_set_u32(r.msgType, c.msgType);
        _zinq_set_u32(r.queueType, c.queueType);
        _zinq_set_u16(r.numQueues, c.numQueues);
        _zinq_set_u32(r.flags, 0x1234);
        _zinq_set_u16(r.outboundLimit, 77);
        _zinq_set_u32(r.inboundSize, c.inbound);
        _zinq_set_u32(r.outboundSize, c.outbound);
        _zinqIPQ_CheckTransport(&r);
        EXPECT_EQ(_zinq_get_u32(r.msgType), c.answer) << c.msgType << " " << c.inbound;
        EXPECT_EQ(_zinq_get_u32(r.flags), 0x1234u);
        EXPECT_EQ(_zinq_get_u16(r.outboundLimit), 77u);
        if (c.answer != ZINQ_IPQ_REJECT) {
            EXPECT_EQ(_zinq_get_u32(r.inboundSize), c.newInbound) << c.inbound;
            EXPECT_EQ(_zinq_get_u32(r.outboundSize), c.newOutbound) << c.outbound;
        }
    }
    _zinqIPQTransportRec offer;
    memset(&offer, 0xEE, sizeof offer);
    _zinqIPQ_DescribeTransport(&offer);
    const Bytes expected = {0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1,
                            0, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0};
    Bytes got(reinterpret_cast<zinq_u8 *>(&offer), reinterpret_cast<zinq_u8 *>(&offer) + 28);
    EXPECT_TRUE(got == expected);
    for (int i = 28; i < 64; ++i) EXPECT_EQ(reinterpret_cast<zinq_u8 *>(&offer)[i], 0) << i;
}

struct BytesTextCase {
    zinq_u64 bytes;
    zinq_u32 length;
    zinq_status status;
    const char *text;
};
constexpr BytesTextCase kBytesTexts[] = {
    {0, 16, ZINQ_OK, "0"},
    {512, 16, ZINQ_OK, "0.500 K"},
    {1024, 16, ZINQ_OK, "1 K"},
    {1536, 16, ZINQ_OK, "1.500 K"},
    {1u << 20, 16, ZINQ_OK, "1 M"},
    {(1u << 20) + (1u << 19), 16, ZINQ_OK, "1.500 M"},
    {3ull << 30, 16, ZINQ_OK, "3 G"},
    {5ull << 40, 16, ZINQ_OK, "5120 G"},
    {1536, 7, ZINQ_INVALID_ARG, nullptr},
    {1536, 8, ZINQ_OK, "1.500 K"},
};

TEST(LinkFraming, WritesByteCounts)
{
    for (const auto &c : kBytesTexts) {
        char text[16];
        EXPECT_EQ(_zinq_Bytes2String(c.bytes, text, c.length), c.status) << c.bytes;
        if (c.text != nullptr) {
            EXPECT_STREQ(text, c.text);
        }
    }
}

// A link queue on one end of a loopback connection; the test plays the peer with the plain
// socket on the other end.

zinqMsg makeMsg(zinq_u32 n, zinq_u32 payload = 0)
{
    zinqMsg m = nullptr;
    EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddU32Ex(m, "n", n, 0), ZINQ_OK);
    if (payload != 0) {
        Bytes p(payload, static_cast<zinq_u8>(n));
        EXPECT_EQ(zinqMsg_AddOpaqueEx(m, "p", p.data(), payload, 0), ZINQ_OK);
    }
    return m;
}

Bytes imageOf(zinqMsg m)
{
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    EXPECT_EQ(zinqMsg_GetAsBytes(m, &bytes), ZINQ_OK);
    EXPECT_EQ(zinqMsg_GetByteSize(m, &size), ZINQ_OK);
    const auto *p = static_cast<const zinq_u8 *>(bytes);
    return Bytes(p, p + size);
}

zinq_u32 numberOf(zinqMsg m)
{
    zinq_u32 n = 0xFFFFFFFFu;
    EXPECT_EQ(zinqMsg_GetU32Ex(m, "n", &n, 0), ZINQ_OK);
    return n;
}

// The number of a notice of losses the tests' builder makes; its "dropped" is kept in `told`.
constexpr zinq_u32 kNotice = 0xFFFFFF00u;

// What the peer has read, cut into frames.
struct Frames {
    Bytes bytes;
    std::vector<zinq_u32> numbers; // of message frames, in order
    std::vector<zinq_u32> told;    // the "dropped" of each notice, in order
    int pings = 0;
    int terminates = 0;
    size_t parsed = 0;
    void add(const zinq_u8 *p, size_t n)
    {
        bytes.insert(bytes.end(), p, p + n);
        while (bytes.size() - parsed >= 8) {
            const zinq_u32 size = _zinq_get_u32(&bytes[parsed]);
            const zinq_u32 magic = _zinq_get_u32(&bytes[parsed + 4]);
            if (magic == 0) {
                ++terminates;
                parsed += 8;
                continue;
            }
            if (size == 8) {
                ++pings;
                parsed += 8;
                continue;
            }
            if (bytes.size() - parsed < size) break;
            zinqMsg m = nullptr;
            EXPECT_EQ(zinqMsg_CreateFromBytes(&m, &bytes[parsed]), ZINQ_OK);
            numbers.push_back(numberOf(m));
            zinq_u32 dropped = 0;
            if (numbers.back() == kNotice && zinqMsg_GetU32Ex(m, "dropped", &dropped, 0) == ZINQ_OK)
                told.push_back(dropped);
            zinqMsg_Destroy(m);
            parsed += size;
        }
    }
};

class LinkQueue : public OpenLibrary {
protected:
    void SetUp() override
    {
        OpenLibrary::SetUp();
        connectPair(pair_, false, "");
        ASSERT_EQ(_zinqIPQ_Create(&q_, nullptr, pair_.client), ZINQ_OK);
        pair_.client = nullptr; // the queue owns it
        peer_ = pair_.server;
    }
    void TearDown() override
    {
        if (q_ != nullptr) destroyQueue(ZINQ_FALSE);
        OpenLibrary::TearDown();
    }

    // Destroys the queue and waits until its last callback has let go of the fixture.
    void destroyQueue(zinq_bool graceful)
    {
        static std::atomic<int> finished{0};
        const int before = finished.load();
        ASSERT_EQ(_zinqIPQ_DestroyEx(q_, graceful, [](_zinqIPQ, void *) { finished++; }), ZINQ_OK);
        EXPECT_TRUE(waitUntil([&] { return finished.load() > before; }));
        q_ = nullptr;
    }

    void listen()
    {
        ASSERT_EQ(_zinqIPQ_SetPeerGoneCB(q_, ZINQ_ID_EVM_IO_QUEUE, onGone, this), ZINQ_OK);
        ASSERT_EQ(_zinqIPQ_SetDataCB(q_, ZINQ_ID_EVM_IO_QUEUE, onData, this), ZINQ_OK);
    }
    static void onData(_zinqIPQ, _zinqDpa messages, void *arg)
    {
        auto *self = static_cast<LinkQueue *>(arg);
        std::lock_guard<std::mutex> g(self->lock_);
        for (zinq_u32 i = 0; i < messages->nU; ++i) {
            auto m = static_cast<zinqMsg>(messages->a[i]);
            self->received_.push_back(numberOf(m));
            zinq_u32 size = 0;
            zinqMsg_GetByteSize(m, &size);
            self->sizes_.push_back(size);
            _zinqMsg_Release(m);
        }
        ++self->deliveries_;
    }
    static void onGone(_zinqIPQ, void *arg) { static_cast<LinkQueue *>(arg)->gone_++; }

    std::vector<zinq_u32> received()
    {
        std::lock_guard<std::mutex> g(lock_);
        return received_;
    }

    void peerSend(const Bytes &b)
    {
        size_t pos = 0;
        while (pos < b.size()) {
            zinq_u32 n = 0;
            _zinqTcpSocketError e = _zinqTcpSocket_Send(peer_, b.data() + pos,
                                                        static_cast<zinq_u32>(b.size() - pos), &n);
            ASSERT_TRUE(e == ZINQTCPSOCKET_OK || e == ZINQTCPSOCKET_WOULDBLOCK);
            pos += n;
        }
    }
    // Sends `wire` cut anywhere: a third of the pieces 1 to 16 bytes, the rest up to `largest`.
    void sendInPieces(const Bytes &wire, unsigned seed, size_t largest)
    {
        std::minstd_rand random(seed);
        std::thread peer([&] {
            size_t pos = 0;
            while (pos < wire.size()) {
                size_t piece = random() % 3 == 0 ? 1 + random() % 16 : 1 + random() % largest;
                piece = std::min(piece, wire.size() - pos);
                peerSend(Bytes(wire.begin() + pos, wire.begin() + pos + piece));
                pos += piece;
            }
        });
        peer.join();
    }
    // Reads what the queue sent until `done` holds.
    bool peerRead(Frames &f, const std::function<bool()> &done, double seconds = 30)
    {
        return waitUntil([&] {
            static thread_local Bytes buffer(256 * 1024);
            zinq_u32 n = 0;
            while (_zinqTcpSocket_Recv(peer_, buffer.data(), static_cast<zinq_u32>(buffer.size()),
                                       &n) == ZINQTCPSOCKET_OK &&
                   n > 0)
                f.add(buffer.data(), n);
            return done();
        }, seconds);
    }

    // Queues message `n` with `payload` bytes of data; its image joins what the peer expects.
    void enqueueNumbered(Bytes &expected, zinq_u32 n, zinq_u32 payload)
    {
        zinqMsg m = makeMsg(n, payload);
        EXPECT_EQ(_zinqIPQ_Enqueue(q_, m, ZINQ_FALSE), ZINQ_OK);
        Bytes image = imageOf(m);
        expected.insert(expected.end(), image.begin(), image.end());
        zinqMsg_Destroy(m);
    }

    template <typename F> auto locked(F f)
    {
        zinq::MutexLock l(q_->lock);
        return f();
    }

    Pair pair_;
    _zinqTcpSocket peer_ = nullptr;
    _zinqIPQ q_ = nullptr;
    std::mutex lock_;
    std::vector<zinq_u32> received_;
    std::vector<zinq_u32> sizes_;
    int deliveries_ = 0;
    std::atomic<int> gone_{0};
};

TEST_F(OpenLibrary, CreationRefusesForeignTransportRecords)
{
    struct Case {
        zinq_u32 queueType, inbound, outbound;
        zinq_status status;
    };
    constexpr Case kCases[] = {
        {2, k64M, k64M, ZINQ_OK},       {2, 0, k64M, ZINQ_OK},
        {3, k64M, k64M, ZINQ_INVALID_TRANSPORT}, {2, 1000, k64M, ZINQ_INVALID_TRANSPORT},
        {2, k64M, k64M + 1, ZINQ_INVALID_TRANSPORT},
        {2, k64M, 0xFFFFFFF0u, ZINQ_INVALID_TRANSPORT},
    };
    for (const auto &c : kCases) {
        _zinqTcpSocket s = nullptr;
        ASSERT_EQ(_zinqTcpSocket_CreateConnect(&s, 0, ZINQ_ID_EVM_IO_QUEUE, ZINQ_FALSE), 0);
        _zinqIPQTransportRec r;
        _zinqIPQ_DescribeTransport(&r);
        _zinq_set_u32(r.queueType, c.queueType);
        _zinq_set_u32(r.inboundSize, c.inbound);
        _zinq_set_u32(r.outboundSize, c.outbound);
        _zinq_set_u16(r.outboundLimit, 500);
        _zinqIPQ q = nullptr;
        // The queue owns the socket from here on, also when it refuses.
        EXPECT_EQ(_zinqIPQ_Create(&q, &r, s), c.status) << c.queueType << " " << c.inbound;
        if (q != nullptr) {
            EXPECT_EQ(q->pending.size_limit, 500u);
            _zinqIPQ_Destroy(q, ZINQ_FALSE);
        }
    }
}

TEST_F(OpenLibrary, AccountingPrintsASummaryOrTracesTransfers)
{
    struct Case {
        const char *value;
        bool summary;
        bool traces;
    };
    constexpr Case kCases[] = {{"1", true, false}, {"6", false, true}};
    for (const auto &c : kCases) {
        EnvSetting env("IPQ_ACCOUNTING", c.value);
        Pair p;
        connectPair(p, false, "");
        _zinqIPQ q = nullptr;
        ASSERT_EQ(_zinqIPQ_Create(&q, nullptr, p.client), ZINQ_OK);
        p.client = nullptr;
        // Blocking mode writes each message by itself (the default mode coalesces those that
        // come while a write is in flight): 100 writes fill one trace line.
        _zinqIPQ_SetBlockingMode(q, ZINQ_TRUE);
        testing::internal::CaptureStdout();
        for (zinq_u32 i = 0; i < 100; ++i) {
            zinqMsg m = makeMsg(i);
            ASSERT_EQ(_zinqIPQ_Enqueue(q, m, ZINQ_FALSE), ZINQ_OK);
            zinqMsg_Destroy(m);
        }
        _zinqIPQ_Destroy(q, ZINQ_FALSE);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("\nIPQ - WRITE:\n  Processed 100 messages totalling ") != std::string::npos,
                  c.summary)
            << out;
        EXPECT_EQ(out.find("\nIPQ - READ:\n") != std::string::npos, c.summary);
        EXPECT_EQ(out.find("     17     17     17") != std::string::npos, c.traces) << out;
    }
}

TEST_F(LinkQueue, FramesAreWireMessagesBackToBack)
{
    std::vector<zinqMsg> msgs = {makeMsg(1), makeMsg(2, 3000), makeMsg(3, 200000)};
    Bytes expected;
    for (zinqMsg m : msgs) {
        ASSERT_EQ(_zinqIPQ_Enqueue(q_, m, ZINQ_FALSE), ZINQ_OK);
        Bytes image = imageOf(m);
        EXPECT_EQ(_zinq_get_u32(image.data()), image.size());
        EXPECT_EQ(_zinq_get_u32(image.data() + 4), ZINQ_IPQ_MAGIC);
        expected.insert(expected.end(), image.begin(), image.end());
    }
    Frames f;
    ASSERT_TRUE(peerRead(f, [&] { return f.bytes.size() >= expected.size(); }));
    EXPECT_TRUE(f.bytes == expected);
    EXPECT_EQ(_zinqIPQ_GetOutMsg(q_), 3u);
    EXPECT_EQ(_zinqIPQ_GetTotalOut(q_), expected.size());
    EXPECT_EQ(_zinqIPQ_CalcPending(q_), 0u);
    for (zinqMsg m : msgs) zinqMsg_Destroy(m);
}

TEST_F(LinkQueue, QuietLinkSendsAPingAfterAMinute)
{
    MovedClock clock;
    zinqMsg m = makeMsg(1);
    ASSERT_EQ(_zinqIPQ_Enqueue(q_, m, ZINQ_FALSE), ZINQ_OK);
    zinqMsg_Destroy(m);
    Frames f;
    ASSERT_TRUE(peerRead(f, [&] { return f.numbers.size() == 1; }));
    // The first tick finds the link active and only clears that; the next one pings.
    for (int i = 0; i < 5 && f.pings == 0; ++i) {
        MovedClock::move(61);
        peerRead(f, [&] { return f.pings > 0; }, 1);
    }
    ASSERT_EQ(f.pings, 1);
    const Bytes ping = {0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA};
    EXPECT_TRUE(Bytes(f.bytes.end() - 8, f.bytes.end()) == ping);
}

TEST_F(LinkQueue, PingsAreSkippedAndMessagesDelivered)
{
    listen();
    Bytes wire;
    for (int i = 0; i < 10; ++i) wire.insert(wire.end(), {0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA});
    zinqMsg m = makeMsg(42);
    Bytes image = imageOf(m);
    zinqMsg_Destroy(m);
    wire.insert(wire.end(), image.begin(), image.end());
    peerSend(wire);
    ASSERT_TRUE(waitUntil([&] { return received().size() == 1; }));
    EXPECT_EQ(received()[0], 42u);
    EXPECT_EQ(gone_.load(), 0);
    EXPECT_EQ(_zinqIPQ_GetInMsg(q_), 1u);
    EXPECT_TRUE(_zinqIPQ_CheckActiveIncoming(q_));
    EXPECT_FALSE(_zinqIPQ_CheckActiveIncoming(q_));
}

TEST_F(LinkQueue, TerminateIsAnsweredAndThePeerIsGone)
{
    listen();
    peerSend(Bytes(8, 0));
    Frames f;
    ASSERT_TRUE(peerRead(f, [&] { return f.terminates == 1; }));
    EXPECT_TRUE(f.bytes == Bytes(8, 0));
    ASSERT_TRUE(waitUntil([&] { return gone_.load() == 1; }));
    EXPECT_TRUE(received().empty());
}

struct BadHeaderCase {
    zinq_u32 size, magic;
    const char *log;
};
const BadHeaderCase kBadHeaders[] = {
    {5, ZINQ_IPQ_MAGIC, "message with invalid size from 127.0.0.1:"},
    {0xFFFFFFF0u, ZINQ_IPQ_MAGIC, "message with invalid size from 127.0.0.1:"},
    {k64M + 8, ZINQ_IPQ_MAGIC, "message with invalid size from 127.0.0.1:"},
    {100, 0x12345678u, "bad magic from 127.0.0.1:"},
};

Bytes header(zinq_u32 size, zinq_u32 magic)
{
    Bytes h(8);
    _zinq_set_u32(h.data(), size);
    _zinq_set_u32(h.data() + 4, magic);
    return h;
}

TEST_F(LinkQueue, BadHeadersEndTheLinkOnEvents)
{
    // Each case on a fresh link: the peer gone is reported once, nothing is delivered.
    for (const auto &c : kBadHeaders) {
        LogCapture log;
        if (q_ != nullptr) destroyQueue(ZINQ_FALSE);
        Pair p;
        connectPair(p, false, "");
        ASSERT_EQ(_zinqIPQ_Create(&q_, nullptr, p.client), ZINQ_OK);
        p.client = nullptr;
        peer_ = p.server;
        gone_ = 0;
        listen();
        Bytes wire = header(c.size, c.magic);
        wire.resize(wire.size() + 100, 0xAB);
        peerSend(wire);
        ASSERT_TRUE(waitUntil([&] { return gone_.load() == 1; })) << c.size;
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        EXPECT_TRUE(received().empty());
        destroyQueue(ZINQ_FALSE);
    }
}

TEST_F(LinkQueue, BadHeadersFailTheBlockingRead)
{
    for (const auto &c : kBadHeaders) {
        LogCapture log;
        if (q_ != nullptr) destroyQueue(ZINQ_FALSE);
        Pair p;
        connectPair(p, false, "");
        ASSERT_EQ(_zinqIPQ_Create(&q_, nullptr, p.client), ZINQ_OK);
        p.client = nullptr;
        peer_ = p.server;
        _zinqIPQ_SetBlockingMode(q_, ZINQ_TRUE);
        peerSend(header(c.size, c.magic));
        zinqMsg m = nullptr;
        EXPECT_EQ(_zinqIPQ_Dequeue(q_, &m), ZINQ_INVALID_IO_SOURCE) << c.size;
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.contains(c.log)) << log.text();
        destroyQueue(ZINQ_FALSE);
    }
}

TEST_F(LinkQueue, BlockingReadAssemblesFrames)
{
    _zinqIPQ_SetBlockingMode(q_, ZINQ_TRUE);
    zinqMsg out = makeMsg(7, 500000);
    Bytes image = imageOf(out);
    zinqMsg_Destroy(out);
    Bytes wire = {0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA};
    wire.insert(wire.end(), image.begin(), image.end());
    std::thread peer([&] {
        // In three pieces, the first cutting the header.
        peerSend(Bytes(wire.begin(), wire.begin() + 11));
        peerSend(Bytes(wire.begin() + 11, wire.begin() + 300000));
        peerSend(Bytes(wire.begin() + 300000, wire.end()));
    });
    zinqMsg m = nullptr;
    while (m == nullptr) ASSERT_EQ(_zinqIPQ_Dequeue(q_, &m), ZINQ_OK);
    peer.join();
    EXPECT_EQ(numberOf(m), 7u);
    EXPECT_TRUE(imageOf(m) == image);
    _zinqMsg_Release(m);
}

TEST_F(LinkQueue, FramesCutAnywhereArriveWhole)
{
    listen();
    // Sizes from tiny to larger than any read buffer.
    const zinq_u32 payloads[] = {0, 1, 100, 2048, 5000, 131072, 170000, 700000, 3};
    Bytes wire;
    std::vector<zinq_u32> expected;
    for (zinq_u32 i = 0; i < 200; ++i) {
        zinqMsg m = makeMsg(i, payloads[i % std::size(payloads)]);
        Bytes image = imageOf(m);
        zinqMsg_Destroy(m);
        wire.insert(wire.end(), image.begin(), image.end());
        expected.push_back(i);
    }
    sendInPieces(wire, 3, 300000);
    ASSERT_TRUE(waitUntil([&] { return received().size() == expected.size(); }, 60))
        << received().size();
    EXPECT_EQ(received(), expected);
    EXPECT_EQ(gone_.load(), 0);
    EXPECT_EQ(_zinqIPQ_GetTotalIn(q_), wire.size());
}

// Frames handed over undecoded: together they are every byte the peer sent, pings included;
// the queue reads into a buffer again only when the callback kept no reference to it, so the
// frames a callback keeps stay as they were handed over (every other callback keeps its own).
TEST_F(LinkQueue, FramesGoUndecodedAndWhatACallbackKeepsIsNotReadOver)
{
    struct Seen {
        std::mutex lock;
        Bytes all;                                // every hand-over, in order
        std::vector<std::pair<_zinqBuffer, Bytes>> kept; // a kept buffer and what it held
        int calls = 0;
    };
    static Seen *seen = nullptr;
    Seen here;
    seen = &here;
    auto onFrames = [](_zinqIPQ, _zinqBuffer buf, zinq_u32 length, void *) {
        std::lock_guard<std::mutex> g(seen->lock);
        Bytes bytes(buf->data, buf->data + length);
        seen->all.insert(seen->all.end(), bytes.begin(), bytes.end());
        if (seen->calls++ % 2 == 0) {
            _zinqBuffer_RetainMany(buf, 1);
            seen->kept.emplace_back(buf, std::move(bytes));
        }
    };
    ASSERT_EQ(_zinqIPQ_SetFramesCB(q_, onFrames), ZINQ_OK);
    listen();
    const zinq_u32 payloads[] = {0, 1, 100, 2048, 5000, 20000, 3, 40000};
    Bytes wire;
    zinq_u32 messages = 0;
    zinq_u64 messageBytes = 0;
    for (zinq_u32 i = 0; i < 600; ++i) {
        if (i % 7 == 0) wire.insert(wire.end(), {0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA}); // a ping
        zinqMsg m = makeMsg(i, payloads[i % std::size(payloads)]);
        Bytes image = imageOf(m);
        zinqMsg_Destroy(m);
        wire.insert(wire.end(), image.begin(), image.end());
        ++messages;
        messageBytes += image.size();
    }
    sendInPieces(wire, 5, 200000);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(here.lock);
        return here.all.size() == wire.size();
    }, 60));
    // The read side counts the frames' messages and their bytes (pings not) as it counts messages.
    EXPECT_EQ(_zinqIPQ_GetInMsg(q_), messages);
    EXPECT_EQ(_zinqIPQ_GetTotalIn(q_), messageBytes);
    destroyQueue(ZINQ_FALSE);
    EXPECT_TRUE(received().empty()); // nothing went to the data callback
    std::lock_guard<std::mutex> g(here.lock);
    EXPECT_TRUE(here.all == wire);
    EXPECT_GT(here.calls, 2);
    for (auto &[buf, bytes] : here.kept) {
        EXPECT_TRUE(Bytes(buf->data, buf->data + bytes.size()) == bytes);
        _zinqBuffer_Release(buf);
    }
    seen = nullptr;
    EXPECT_EQ(gone_.load(), 0);
}

TEST_F(LinkQueue, PeerClosingIsReported)
{
    listen();
    _zinqTcpSocket_Destroy(pair_.server);
    pair_.server = nullptr;
    ASSERT_TRUE(waitUntil([&] { return gone_.load() == 1; }));
}

TEST_F(LinkQueue, ExplicitBatchWritesOnceWhenClosed)
{
    std::vector<zinqMsg> msgs;
    _zinqIPQ_Batch(q_);
    _zinqIPQ_Batch(q_);
    for (zinq_u32 i = 0; i < 20; ++i) {
        msgs.push_back(makeMsg(i, i * 100));
        ASSERT_EQ(_zinqIPQ_Enqueue(q_, msgs.back(), ZINQ_FALSE), ZINQ_OK);
    }
    ASSERT_EQ(_zinqIPQ_FlushBatch(q_), ZINQ_OK);
    EXPECT_EQ(_zinqIPQ_GetTotalOut(q_), 0u); // still inside the outer batch
    EXPECT_GT(_zinqIPQ_CalcPending(q_), 0u);
    ASSERT_EQ(_zinqIPQ_FlushBatch(q_), ZINQ_OK);
    EXPECT_EQ(locked([&] { return q_->outStats.attempts; }), 1u);
    Frames f;
    ASSERT_TRUE(peerRead(f, [&] { return f.numbers.size() == 20; }));
    for (zinq_u32 i = 0; i < 20; ++i) EXPECT_EQ(f.numbers[i], i);
    for (zinqMsg m : msgs) zinqMsg_Destroy(m);
}

TEST_F(LinkQueue, ListsOfAdjacentImagesGoAsOneItem)
{
    // Three images back to back in one buffer, as one read delivers them.
    Bytes all;
    for (zinq_u32 i = 0; i < 3; ++i) {
        zinqMsg m = makeMsg(10 + i, 4000);
        Bytes image = imageOf(m);
        zinqMsg_Destroy(m);
        all.insert(all.end(), image.begin(), image.end());
    }
    zinqMsg lone = makeMsg(99);
    _zinqBuffer b = _zinqBuffer_Create(static_cast<zinq_u32>(all.size()));
    memcpy(b->data, all.data(), all.size());
    _zinqDpa list = _zinqDpa_Create(4);
    zinq_u32 offset = 0;
    for (zinq_u32 i = 0; i < 3; ++i) {
        zinqMsg m = nullptr;
        ASSERT_EQ(_zinqMsg_CreateFromBuffer(&m, b, offset), ZINQ_OK);
        offset += _zinq_get_u32(b->data + offset);
        _zinqDpa_Add(list, m);
    }
    _zinqDpa_Add(list, lone);
    _zinqIPQ_Batch(q_);
    ASSERT_EQ(_zinqIPQ_EnqueueDpa(q_, list, ZINQ_FALSE), ZINQ_OK);
    // The run is the active record, counting three; the lone message is copied behind it.
    EXPECT_EQ(locked([&] { return q_->out.count; }), 3u);
    EXPECT_EQ(locked([&] { return q_->out.buf; }), b);
    EXPECT_EQ(locked([&] { return q_->pending.msg_count; }), 4u);
    ASSERT_EQ(_zinqIPQ_FlushBatch(q_), ZINQ_OK);
    Frames f;
    ASSERT_TRUE(peerRead(f, [&] { return f.numbers.size() == 4; }));
    EXPECT_EQ(f.numbers, (std::vector<zinq_u32>{10, 11, 12, 99}));
    for (zinq_u32 i = 0; i < 3; ++i) _zinqMsg_Release(static_cast<zinqMsg>(list->a[i]));
    _zinqDpa_Destroy(list);
    _zinqBuffer_Release(b);
    zinqMsg_Destroy(lone);
}

TEST_F(LinkQueue, TimerBatchingCollectsSmallWrites)
{
    ASSERT_EQ(_zinqIPQ_SetBatchMode(q_, ZINQ_TRANSPORT_TIMER_BATCH), ZINQ_OK);
    EXPECT_EQ(_zinqIPQ_SetBatchMode(q_, ZINQ_TRANSPORT_DEFAULT_BATCH), ZINQ_NOT_PERMITTED);
    EXPECT_EQ(_zinqIPQ_SetBatchMode(q_, 7), ZINQ_NOT_PERMITTED);
    constexpr zinq_u32 kCount = 200;
    for (zinq_u32 i = 0; i < kCount; ++i) {
        zinqMsg m = makeMsg(i, 50);
        ASSERT_EQ(_zinqIPQ_Enqueue(q_, m, ZINQ_FALSE), ZINQ_OK);
        zinqMsg_Destroy(m);
    }
    Frames f;
    ASSERT_TRUE(peerRead(f, [&] { return f.numbers.size() == kCount; }));
    EXPECT_LT(locked([&] { return q_->outStats.attempts; }), kCount / 4);
    // A large message is written by the enqueue itself.
    zinqMsg big = makeMsg(kCount, 140000);
    const zinq_u64 before = _zinqIPQ_GetTotalOut(q_);
    ASSERT_EQ(_zinqIPQ_Enqueue(q_, big, ZINQ_FALSE), ZINQ_OK);
    EXPECT_GT(_zinqIPQ_GetTotalOut(q_), before);
    zinqMsg_Destroy(big);
    ASSERT_TRUE(peerRead(f, [&] { return f.numbers.size() == kCount + 1; }));
}

// The default batch mode: a lone message is written at once and wakes nothing; one that comes
// right behind a write (a burst) starts a write in flight: it and what follows only queue, and
// the writable callback takes them all in one write, in order and with the same bytes. That
// callback runs on a queue the test dispatches, and the library's clock stands still unless
// the test moves it, so the writes are counted rather than timed.
TEST_F(LinkQueue, DefaultModeWritesAtOnceAndCoalescesWhatComesWhileAWriteIsInFlight)
{
    MovedClock clock;
    MovedClock::freeze();
    _zinqTcpSocket s = _zinqIPQ_GetSocket(q_);
    const zinqQueue original = s->eventQueue;
    zinqQueue writes = 0;
    ASSERT_EQ(zinqQueue_Create(&writes), ZINQ_OK);
    ASSERT_EQ(_zinqTcpSocket_SetEventQueue(s, writes), ZINQ_OK);
    auto attempts = [&] { return locked([&] { return q_->outStats.attempts; }); };
    Bytes expected;
    auto send = [&](zinq_u32 n, zinq_u32 payload) { enqueueNumbered(expected, n, payload); };
    Frames f;
    // Nothing behind it to push it: the lone message is written by its enqueue, and the
    // writable callback stays unarmed (the I/O thread is not woken).
    send(0, 16);
    EXPECT_EQ(attempts(), 1u);
    EXPECT_FALSE(locked([&] { return q_->pending.writeEnabled; }));
    ASSERT_TRUE(peerRead(f, [&] { return f.numbers.size() == 1; }));
    // Small messages right behind it (the clock has not moved) only queue; a large one, which
    // copying gains nothing, is written at once and takes them along ahead of it.
    constexpr zinq_u32 kCount = 200;
    for (zinq_u32 i = 1; i < kCount; ++i) send(i, 100);
    EXPECT_EQ(attempts(), 1u);
    send(kCount, 4000);
    EXPECT_EQ(attempts(), 2u);
    ASSERT_TRUE(peerRead(f, [&] { return f.numbers.size() == kCount + 1; }));
    // More small ones: the writable callback takes them all in one write (its turns that find
    // nothing write nothing).
    for (zinq_u32 i = kCount + 1; i < 2 * kCount; ++i) send(i, 100);
    EXPECT_EQ(attempts(), 2u);
    EXPECT_EQ(_zinqIPQ_GetOutMsg(q_), 2 * kCount);
    ASSERT_TRUE(peerRead(f, [&] {
        zinqQueue_TimedDispatch(writes, 0.01);
        return f.numbers.size() == 2 * kCount;
    }));
    EXPECT_EQ(attempts(), 3u);
    // A turn that finds nothing to write ends the write in flight; a message past the burst
    // window goes at once again, and one right behind that write starts a new burst.
    ASSERT_TRUE(waitUntil([&] {
        zinqQueue_TimedDispatch(writes, 0.01);
        return !locked([&] { return q_->pending.writeEnabled; });
    }));
    EXPECT_EQ(attempts(), 3u);
    MovedClock::move(1.0);
    send(2 * kCount, 16);
    EXPECT_EQ(attempts(), 4u);
    EXPECT_FALSE(locked([&] { return q_->pending.writeEnabled; }));
    send(2 * kCount + 1, 16);
    EXPECT_EQ(attempts(), 4u);
    EXPECT_TRUE(locked([&] { return q_->pending.writeEnabled; }));
    ASSERT_TRUE(peerRead(f, [&] {
        zinqQueue_TimedDispatch(writes, 0.01);
        return f.numbers.size() == 2 * kCount + 2;
    }));
    EXPECT_EQ(attempts(), 5u);
    EXPECT_TRUE(f.bytes == expected);
    ASSERT_EQ(_zinqTcpSocket_SetEventQueue(s, original), ZINQ_OK);
    for (int i = 0; i < 8; ++i) zinqQueue_TimedDispatch(writes, 0.0); // what the move left
    EXPECT_EQ(zinqQueue_DestroyEx(writes, nullptr, nullptr), ZINQ_OK);
}

// With a writer of its own (the daemon's clients: the I/O thread reads, another writes), the
// sender writes only a lone small message to a quiet link itself. A large one, and whatever
// comes behind it, waits for the writer's queue to be dispatched, and arrives whole and in
// order; once a turn of the writer finds nothing left, a lone small message goes at once again.
TEST_F(LinkQueue, AWriterOfItsOwnWritesAllButALoneSmallMessage)
{
    MovedClock clock;
    MovedClock::freeze();
    zinqQueue writes = 0;
    ASSERT_EQ(zinqQueue_Create(&writes), ZINQ_OK);
    ASSERT_EQ(_zinqIPQ_SetWriteQueue(q_, writes), ZINQ_OK);
    auto attempts = [&] { return locked([&] { return q_->outStats.attempts; }); };
    auto inFlight = [&] { return locked([&] { return q_->pending.writeEnabled; }); };
    Bytes expected;
    auto send = [&](zinq_u32 n, zinq_u32 payload) { enqueueNumbered(expected, n, payload); };
    auto dispatchWrites = [&] {
        zinqQueue_TimedDispatch(writes, 0.01);
        return true;
    };
    Frames f;
    send(0, 16);
    EXPECT_EQ(attempts(), 1u);
    EXPECT_FALSE(inFlight());
    ASSERT_TRUE(peerRead(f, [&] { return f.numbers.size() == 1; }));
    // Past the burst window, a message too large to coalesce is not written by its sender, nor
    // are the small ones behind it; the I/O thread hands the writable socket to the writer's
    // queue, and only its dispatch writes.
    MovedClock::move(1.0);
    constexpr zinq_u32 kCount = 200;
    send(1, 4000);
    EXPECT_TRUE(inFlight());
    for (zinq_u32 i = 2; i < kCount; ++i) send(i, 100);
    EXPECT_EQ(attempts(), 1u);
    ASSERT_TRUE(waitUntil([&] {
        zinq_u32 posted = 0;
        return zinqQueue_GetCount(writes, &posted) == ZINQ_OK && posted > 0;
    }));
    EXPECT_EQ(attempts(), 1u);
    ASSERT_TRUE(peerRead(f, [&] { return dispatchWrites() && f.numbers.size() == kCount; }));
    EXPECT_GT(attempts(), 1u);
    ASSERT_TRUE(waitUntil([&] { return dispatchWrites() && !inFlight(); }));
    const zinq_u32 before = attempts();
    MovedClock::move(1.0);
    send(kCount, 16);
    EXPECT_EQ(attempts(), before + 1);
    EXPECT_FALSE(inFlight());
    ASSERT_TRUE(peerRead(f, [&] { return f.numbers.size() == kCount + 1; }));
    EXPECT_TRUE(f.bytes == expected);
    ASSERT_EQ(_zinqIPQ_SetWriteQueue(q_, 0), ZINQ_OK);
    for (int i = 0; i < 8; ++i) zinqQueue_TimedDispatch(writes, 0.0); // what the move left
    EXPECT_EQ(zinqQueue_DestroyEx(writes, nullptr, nullptr), ZINQ_OK);
}

// Fills the queue's backlog while the peer does not read: returns the number of the next
// message.
zinq_u32 fillBacklog(_zinqIPQ q, zinq_u32 first, zinq_u32 count, zinq_u32 payload)
{
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsg m = makeMsg(first + i, payload);
        EXPECT_EQ(_zinqIPQ_Enqueue(q, m, ZINQ_FALSE), ZINQ_OK);
        zinqMsg_Destroy(m);
    }
    return first + count;
}

TEST_F(LinkQueue, HighPriorityGoesBeforeTheBacklogButAfterTheActiveMessage)
{
    zinq_u32 next = fillBacklog(q_, 0, 1, 8 * 1024 * 1024); // larger than the socket takes
    ASSERT_GT(_zinqIPQ_CalcPending(q_), 0u);
    next = fillBacklog(q_, next, 3, 100);
    for (zinq_u32 h : {100u, 101u}) {
        zinqMsg m = makeMsg(h, 10);
        ASSERT_EQ(_zinqIPQ_Enqueue(q_, m, ZINQ_TRUE), ZINQ_OK);
        zinqMsg_Destroy(m);
    }
    Frames f;
    ASSERT_TRUE(peerRead(f, [&] { return f.numbers.size() == 6; }));
    EXPECT_EQ(f.numbers, (std::vector<zinq_u32>{0, 100, 101, 1, 2, 3}));
}

TEST_F(LinkQueue, FlagReachesTheSocketOnceTheActiveMessageIsWritten)
{
    zinq_u32 next = fillBacklog(q_, 0, 1, 8 * 1024 * 1024);
    ASSERT_EQ(_zinqIPQ_SetFlag(q_, 2), ZINQ_OK);
    next = fillBacklog(q_, next, 2, 100);
    EXPECT_EQ(pair_.client, nullptr);
    _zinqTcpSocket s = _zinqIPQ_GetSocket(q_);
    EXPECT_EQ(s->flag.load(), 0u);
    Frames f;
    ASSERT_TRUE(peerRead(f, [&] { return f.numbers.size() == next; }));
    EXPECT_EQ(f.numbers, (std::vector<zinq_u32>{0, 1, 2}));
    EXPECT_EQ(s->flag.load(), 2u);
    EXPECT_EQ(locked([&] { return q_->generalFlag; }), 0u);
}

struct LimitReport {
    std::atomic<int> calls{0};
    std::atomic<int> which{0};
    std::atomic<zinq_u32> dropped{0};
    std::atomic<zinq_u32> bytesDropped{0};
};

void noteLimit(_zinqIPQ, zinqIPQLimit which, zinq_u32, zinq_u32 dropped, zinq_u32 bytes, void *arg)
{
    auto *r = static_cast<LimitReport *>(arg);
    r->which = which;
    r->dropped += dropped;
    r->bytesDropped += bytes;
    r->calls++;
}

TEST_F(LinkQueue, SizeLimitDropsTheOldestBacklog)
{
    LimitReport report;
    constexpr zinq_u32 kLimit = 1024 * 1024;
    ASSERT_EQ(_zinqIPQ_SetLimits(q_, ZINQ_TRUE, 0, kLimit, noteLimit, &report), ZINQ_OK);
    const zinq_u32 sent = fillBacklog(q_, 0, 200, 100 * 1024);
    // The checks drop from the head of the backlog until it is within the limit, then report
    // (after the queue's lock is given up, so the report may come a moment after the drop).
    ASSERT_TRUE(waitUntil([&] {
        return locked([&] { return q_->pending.byte_size; }) < kLimit && report.calls.load() > 0;
    }));
    EXPECT_EQ(report.which.load(), IPQ_BYTE_SIZE_LIMIT);
    EXPECT_GT(report.dropped.load(), 0u);
    EXPECT_GE(report.bytesDropped.load(), report.dropped.load() * 100u * 1024u);
    // What is left arrives in order, without the dropped messages.
    Frames f;
    ASSERT_TRUE(peerRead(f, [&] {
        return !f.numbers.empty() && f.numbers.back() == sent - 1;
    }));
    EXPECT_EQ(f.numbers.size() + report.dropped.load(), sent);
    EXPECT_TRUE(std::is_sorted(f.numbers.begin(), f.numbers.end()));
}

// The timers' clock standing still until the test moves it: a time limit then counts only the
// time the test gives it, however long a loaded machine takes to fill the backlog.
class StoppedClock {
public:
    StoppedClock()
    {
        auto wall = std::chrono::duration<double>(
            std::chrono::system_clock::now().time_since_epoch());
        reading().store(wall.count());
        _zinq_SetClock(&StoppedClock::now);
    }
    ~StoppedClock() { _zinq_SetClock(nullptr); }
    StoppedClock(const StoppedClock &) = delete;
    StoppedClock &operator=(const StoppedClock &) = delete;
    // Moves the clock and wakes the timer thread.
    static void move(double seconds)
    {
        reading().fetch_add(seconds);
        zinq::MutexLock lock(__libzinqGlobal__.evm.lock);
        _zinqCondition_Broadcast(&__libzinqGlobal__.evm.timer_kick);
    }

private:
    static std::atomic<double> &reading()
    {
        static std::atomic<double> value{0};
        return value;
    }
    static zinq_f64 now() { return reading().load(); }
};

TEST_F(LinkQueue, TimeLimitDropsExpiredBacklogOnly)
{
    StoppedClock clock;
    LimitReport report;
    ASSERT_EQ(_zinqIPQ_SetLimits(q_, ZINQ_TRUE, 5, 0, noteLimit, &report), ZINQ_OK);
    zinq_u32 next = fillBacklog(q_, 0, 100, 100 * 1024);
    const zinq_u32 waitingBefore = locked([&] { return q_->pending.msg_count; });
    ASSERT_GT(waitingBefore, 1u);
    StoppedClock::move(10);
    ASSERT_TRUE(waitUntil([&] { return report.calls.load() > 0; }));
    EXPECT_EQ(report.which.load(), IPQ_TIME_LIMIT);
    // All but the active record expired.
    EXPECT_EQ(locked([&] { return q_->pending.list->nU; }), 0u);
    EXPECT_EQ(locked([&] { return q_->pending.byte_size; }), 0u);
    // Only the active record may have been written meanwhile.
    EXPECT_GE(report.dropped.load(), waitingBefore - 2);
    next = fillBacklog(q_, next, 2, 10);
    Frames f;
    ASSERT_TRUE(peerRead(f, [&] { return !f.numbers.empty() && f.numbers.back() == next - 1; }));
}

// Limits on a backlog fed as the daemon feeds a client's queue: one list (an explicit batch)
// per message while the peer reads nothing. Either the socket is full or a write is in flight
// whose writable callback does not get to run (its event queue is not dispatched). A reader
// that catches up at once, within the half second between regular checks, must still lose
// what went over the size limit and be told: going over it brings the check forward.
struct BacklogLimitCase {
    const char *name;
    bool behindWriteInFlight;
    bool ownWriter; // the write in flight waits for a writer thread of the link's own
    bool readAtOnce;
    zinq_u32 timeLimit;
    zinq_u32 sizeLimit;
    zinqIPQLimit which;
};
constexpr zinq_u32 kMiB = 1024 * 1024;
constexpr BacklogLimitCase kBacklogLimits[] = {
    {"size limit, blocked reader", false, false, false, 60, kMiB, IPQ_BYTE_SIZE_LIMIT},
    {"size limit, reader that catches up at once", false, false, true, 60, kMiB,
     IPQ_BYTE_SIZE_LIMIT},
    {"size limit, behind a write in flight", true, false, false, 60, kMiB, IPQ_BYTE_SIZE_LIMIT},
    {"time limit, behind a write in flight", true, false, false, 5, 0, IPQ_TIME_LIMIT},
    {"size limit, behind a writer thread", true, true, false, 60, kMiB, IPQ_BYTE_SIZE_LIMIT},
    {"time limit, behind a writer thread", true, true, false, 5, 0, IPQ_TIME_LIMIT},
};

TEST_F(LinkQueue, BacklogLimitsHoldForListsQueuedBehindAnyWrite)
{
    constexpr zinq_u32 kCount = 200, kPayload = 100 * 1024;
    for (const BacklogLimitCase &c : kBacklogLimits) {
        SCOPED_TRACE(c.name);
        if (q_ == nullptr) { // each case on a link of its own
            connectPair(pair_, false, "");
            ASSERT_EQ(_zinqIPQ_Create(&q_, nullptr, pair_.client), ZINQ_OK);
            pair_.client = nullptr;
            peer_ = pair_.server;
        }
        // The time limit counts only the time the test gives it.
        StoppedClock clock;
        LimitReport report;
        ASSERT_EQ(_zinqIPQ_SetLimits(q_, ZINQ_TRUE, c.timeLimit, c.sizeLimit, noteLimit, &report),
                  ZINQ_OK);
        _zinqTcpSocket s = _zinqIPQ_GetSocket(q_);
        const zinqQueue original = s->eventQueue;
        zinqQueue writes = 0;
        zinq_u32 first = 0;
        if (c.ownWriter) {
            // Nothing is written: the first message goes in flight for the writer.
            ASSERT_EQ(zinqQueue_Create(&writes), ZINQ_OK);
            ASSERT_EQ(_zinqIPQ_SetWriteQueue(q_, writes), ZINQ_OK);
            first = fillBacklog(q_, 0, 1, kPayload);
            ASSERT_TRUE(locked([&] { return q_->pending.inFlight && q_->outStats.attempts == 0; }));
        } else if (c.behindWriteInFlight) {
            ASSERT_EQ(zinqQueue_Create(&writes), ZINQ_OK);
            ASSERT_EQ(_zinqTcpSocket_SetEventQueue(s, writes), ZINQ_OK);
            // The first is written at once; the second, right behind it (the clock stands
            // still), starts a burst: it waits as the active message and the write is in flight.
            first = fillBacklog(q_, 0, 2, 16);
            ASSERT_TRUE(locked([&] { return q_->pending.inFlight; }));
        }
        _zinqDpa list = _zinqDpa_Create(1);
        for (zinq_u32 i = first; i < kCount; ++i) {
            zinqMsg m = makeMsg(i, kPayload);
            list->nU = 0;
            _zinqDpa_Add(list, m);
            EXPECT_EQ(_zinqIPQ_EnqueueDpa(q_, list, ZINQ_FALSE), ZINQ_OK);
            zinqMsg_Destroy(m);
        }
        _zinqDpa_Destroy(list);
        auto told = [&] { return report.calls.load() > 0; };
        if (!c.readAtOnce) {
            if (c.which == IPQ_TIME_LIMIT) {
                ASSERT_GT(locked([&] { return q_->pending.byte_size; }), 0u);
                StoppedClock::move(10);
            }
            // Whatever holds the write, the backlog comes within the limit and the owner is
            // told while the peer still reads nothing.
            const zinq_u64 within = c.sizeLimit != 0 ? c.sizeLimit : 1;
            ASSERT_TRUE(waitUntil([&] {
                return told() && locked([&] { return q_->pending.byte_size; }) < within;
            }));
        }
        if (writes != 0) {
            if (c.ownWriter)
                ASSERT_EQ(_zinqIPQ_SetWriteQueue(q_, 0), ZINQ_OK);
            else
                ASSERT_EQ(_zinqTcpSocket_SetEventQueue(s, original), ZINQ_OK);
            for (int i = 0; i < 8; ++i) zinqQueue_TimedDispatch(writes, 0.0);
            EXPECT_EQ(zinqQueue_DestroyEx(writes, nullptr, nullptr), ZINQ_OK);
        }
        // What is left arrives in order, without the dropped messages: the size limit drops
        // the oldest, the time limit all that waited behind the active message.
        Frames f;
        ASSERT_TRUE(peerRead(f, [&] {
            return told() && f.numbers.size() + report.dropped.load() == kCount;
        }));
        EXPECT_EQ(report.which.load(), c.which);
        EXPECT_GT(report.dropped.load(), 0u);
        EXPECT_TRUE(std::is_sorted(f.numbers.begin(), f.numbers.end()));
        EXPECT_EQ(f.numbers.back(), c.which == IPQ_BYTE_SIZE_LIMIT ? kCount - 1 : first - 1);
        // A check brought forward puts the timer back on its half second.
        EXPECT_TRUE(waitUntil([&] {
            zinq_f64 interval = 0;
            return locked([&] {
                return q_->pending.timerEvent == 0 ||
                       (zinqEvent_GetTimerInterval(q_->pending.timerEvent, &interval) == ZINQ_OK &&
                        interval == 0.5);
            });
        }));
        destroyQueue(ZINQ_FALSE);
        for (_zinqTcpSocket *end : {&pair_.server, &pair_.listener}) {
            _zinqTcpSocket_Destroy(*end);
            *end = nullptr;
        }
        peer_ = nullptr;
    }
}

// One message as a list of its own, as the daemon queues a message for a client.
zinq_status enqueueAsList(_zinqIPQ q, zinq_u32 n, zinq_u32 payload)
{
    _zinqDpa list = _zinqDpa_Create(1);
    zinqMsg m = makeMsg(n, payload);
    _zinqDpa_Add(list, m);
    const zinq_status s = _zinqIPQ_EnqueueDpa(q, list, ZINQ_FALSE);
    zinqMsg_Destroy(m);
    _zinqDpa_Destroy(list);
    return s;
}

// The tests' notice of losses: a message numbered kNotice with the counts it is given. Counts
// its calls in the closure.
zinqMsg buildNotice(_zinqIPQ, zinqIPQLimit which, zinq_u32 waiting, zinq_u32 dropped,
                    zinq_u32 bytesDropped, void *arg)
{
    ++*static_cast<std::atomic<int> *>(arg);
    zinqMsg m = makeMsg(kNotice);
    EXPECT_EQ(zinqMsg_AddU32Ex(m, "dropped", dropped, 0), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddU32Ex(m, "bytes", bytesDropped, 0), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddU32Ex(m, "waiting", waiting, 0), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddU32Ex(m, "which", which, 0), ZINQ_OK);
    return m;
}

// A backlog whose peer reads nothing, fed one list per message as the daemon feeds a client.
// The size limit holds as it grows, however many messages come before a check; the notice of
// what went is not built while the peer reads nothing, and when it reads again it gets one
// notice counting every loss (of both limits, over several fills), ahead of the newest messages
// in order, behind the message in progress and an earlier high-priority one, which no limit
// drops.
struct LossCase {
    const char *name;
    zinq_u32 timeLimit;
    zinq_u32 sizeLimit;
    zinq_u32 fills;     // fills of kFill messages
    bool expire;        // the clock moved on past the time limit after each fill
};
constexpr LossCase kLosses[] = {
    {"size limit, one fill", 60, kMiB, 1, false},
    {"size limit, three fills", 60, kMiB, 3, false},
    {"time limit, two fills", 5, 0, 2, true},
    {"time and size limits, two fills", 5, kMiB, 2, true},
};

// A stream of `sent` messages numbered from 0 that lost some: those written before the losses
// from 0 on, then (besides `high`, which may stand anywhere before it) one notice, then the
// newest in order up to the last; the notice counts every message missing.
void expectToldOnce(const Frames &f, zinq_u32 sent, zinq_u32 high = kNotice)
{
    ASSERT_EQ(f.told.size(), 1u);
    std::vector<zinq_u32> data;
    size_t before = 0;
    bool told = false;
    for (zinq_u32 n : f.numbers) {
        if (n == kNotice) {
            told = true;
            continue;
        }
        if (n == high && high != kNotice) {
            EXPECT_FALSE(told) << "the earlier high-priority message comes first";
            continue;
        }
        if (!told) {
            EXPECT_EQ(n, before) << "before the notice: the oldest, in order";
            ++before;
        }
        data.push_back(n);
    }
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.back(), sent - 1);
    EXPECT_TRUE(std::is_sorted(data.begin(), data.end()));
    // After the notice, one run of the newest: nothing in it is missing.
    EXPECT_EQ(data.back() - data[before] + 1, data.size() - before);
    EXPECT_EQ(data.size() + f.told[0], sent);
}

TEST_F(LinkQueue, LossesAreToldOnceAheadOfTheNewestWhenThePeerReadsAgain)
{
    constexpr zinq_u32 kFill = 60, kPayload = 100 * 1024, kHigh = 5000;
    for (const LossCase &c : kLosses) {
        SCOPED_TRACE(c.name);
        if (q_ == nullptr) {
            connectPair(pair_, false, "");
            ASSERT_EQ(_zinqIPQ_Create(&q_, nullptr, pair_.client), ZINQ_OK);
            pair_.client = nullptr;
            peer_ = pair_.server;
        }
        StoppedClock clock;
        std::atomic<int> built{0};
        ASSERT_EQ(_zinqIPQ_SetLimits(q_, ZINQ_TRUE, c.timeLimit, c.sizeLimit, nullptr, nullptr),
                  ZINQ_OK);
        ASSERT_EQ(_zinqIPQ_SetNotice(q_, buildNotice, &built), ZINQ_OK);
        // The first message stays in progress: larger than the socket takes.
        zinq_u32 next = fillBacklog(q_, 0, 1, 8 * 1024 * 1024);
        zinqMsg high = makeMsg(kHigh, 10);
        ASSERT_EQ(_zinqIPQ_Enqueue(q_, high, ZINQ_TRUE), ZINQ_OK);
        zinqMsg_Destroy(high);
        zinq_u64 most = 0;
        for (zinq_u32 fill = 0; fill < c.fills; ++fill) {
            for (zinq_u32 i = 0; i < kFill; ++i, ++next) {
                EXPECT_EQ(enqueueAsList(q_, next, kPayload), ZINQ_OK);
                most = std::max(most, locked([&] { return q_->pending.byte_size; }));
            }
            if (c.expire) {
                StoppedClock::move(10);
                // The check after the move drops what expired.
                ASSERT_TRUE(waitUntil([&] {
                    return locked([&] { return q_->pending.list->nU; }) == 1;
                }));
            }
        }
        // Held as it grew: at most the limit, the high-priority message besides.
        if (c.sizeLimit != 0) {
            EXPECT_LE(most, c.sizeLimit + 1024u);
        }
        // Nothing is told while the peer reads nothing.
        EXPECT_EQ(built.load(), 0);
        // The newest: left by the size limit, or queued after the last expiry.
        next = fillBacklog(q_, next, 3, 10);
        Frames f;
        ASSERT_TRUE(peerRead(f, [&] { return !f.numbers.empty() && f.numbers.back() == next - 1; }));
        EXPECT_EQ(built.load(), 1);
        expectToldOnce(f, next, kHigh);
        EXPECT_EQ(f.numbers[1], kHigh);
        destroyQueue(ZINQ_FALSE);
        for (_zinqTcpSocket *end : {&pair_.server, &pair_.listener}) {
            _zinqTcpSocket_Destroy(*end);
            *end = nullptr;
        }
        peer_ = nullptr;
    }
}

// Whether the writer of `queue` has stopped on a full socket: the bytes the kernel holds
// between it and `peer` are some and stay the same for half a second.
bool writerBlocked(_zinqIPQ queue, _zinqTcpSocket peer)
{
    const int out = __zinqTcpSocket_GetSocket(_zinqIPQ_GetSocket(queue));
    const int in = __zinqTcpSocket_GetSocket(peer);
    auto held = [&] {
        int sending = 0, arrived = 0;
        ioctl(out, SIOCOUTQ, &sending);
        ioctl(in, SIOCINQ, &arrived);
        return sending + arrived;
    };
    int last = -1, same = 0;
    return waitUntil([&] {
        const int now = held();
        same = now == last ? same + 1 : 0;
        last = now;
        if (same < 5) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return now > 16 * 1024 && same >= 5;
    }, 60);
}

// Three queues whose peers read nothing, bounded together. Past the bound the largest backlog
// loses its oldest messages; the others keep all of theirs; the bytes held together never pass
// the bound once an enqueue has returned, and go with the queues.
TEST_F(LinkQueue, GroupBoundTakesTheLargestBacklogsOldestFirst)
{
    constexpr zinq_u32 kPayload = 100 * 1024;
    constexpr zinq_u64 kBound = 4 * kMiB;
    _zinqIPQGroup group = nullptr;
    ASSERT_EQ(_zinqIPQGroup_Create(&group, kBound), ZINQ_OK);
    Pair pairs[2];
    _zinqIPQ queues[3] = {q_, nullptr, nullptr};
    _zinqTcpSocket peers[3] = {peer_, nullptr, nullptr};
    for (int i = 1; i < 3; ++i) {
        connectPair(pairs[i - 1], false, "");
        ASSERT_EQ(_zinqIPQ_Create(&queues[i], nullptr, pairs[i - 1].client), ZINQ_OK);
        pairs[i - 1].client = nullptr;
        peers[i] = pairs[i - 1].server;
    }
    std::atomic<int> built[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(_zinqIPQ_SetNotice(queues[i], buildNotice, &built[i]), ZINQ_OK);
        ASSERT_EQ(_zinqIPQ_JoinGroup(queues[i], group), ZINQ_OK);
        // Small socket buffers: what the kernel holds does not count in the group.
        const int small = 65536;
        setsockopt(__zinqTcpSocket_GetSocket(_zinqIPQ_GetSocket(queues[i])), SOL_SOCKET,
                   SO_SNDBUF, &small, sizeof small);
        setsockopt(__zinqTcpSocket_GetSocket(peers[i]), SOL_SOCKET, SO_RCVBUF, &small,
                   sizeof small);
    }
    EXPECT_EQ(_zinqIPQ_JoinGroup(queues[0], group), ZINQ_INVALID_ARG); // once only
    // The largest first; then two smaller ones take the group over the bound.
    const zinq_u32 counts[3] = {40, 8, 6};
    zinq_u64 most = 0;
    for (int i = 0; i < 3; ++i) {
        for (zinq_u32 n = 0; n < counts[i]; ++n) {
            zinqMsg m = makeMsg(n, kPayload);
            EXPECT_EQ(_zinqIPQ_Enqueue(queues[i], m, ZINQ_FALSE), ZINQ_OK);
            zinqMsg_Destroy(m);
            most = std::max(most, _zinqIPQGroup_Backlog(group));
        }
        // The largest one's writer has filled what the kernel holds and waits on its peer
        // before the others come: a writer that a busy machine had not yet run would still
        // find room for a first notice, and a second after the next loss.
        if (i == 0) {
            EXPECT_TRUE(writerBlocked(queues[0], peers[0]));
        }
    }
    EXPECT_LE(most, kBound);
    std::vector<Frames> got(3);
    for (int i = 0; i < 3; ++i) {
        peer_ = peers[i];
        ASSERT_TRUE(peerRead(got[i], [&] {
            return !got[i].numbers.empty() && got[i].numbers.back() == counts[i] - 1;
        })) << i;
    }
    // The smaller ones kept everything.
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(got[i].numbers.size(), counts[i]) << i;
        EXPECT_TRUE(got[i].told.empty()) << i;
    }
    // The largest lost its oldest after the one in progress, and was told how many.
    expectToldOnce(got[0], counts[0]);
    EXPECT_EQ(built[0].load(), 1);
    peer_ = peers[0];
    for (int i = 1; i < 3; ++i) {
        static std::atomic<int> finished{0};
        const int before = finished.load();
        ASSERT_EQ(_zinqIPQ_DestroyEx(queues[i], ZINQ_FALSE, [](_zinqIPQ, void *) { finished++; }),
                  ZINQ_OK);
        EXPECT_TRUE(waitUntil([&] { return finished.load() > before; }));
    }
    destroyQueue(ZINQ_FALSE);
    EXPECT_EQ(_zinqIPQGroup_Backlog(group), 0u);
    _zinqIPQGroup_Destroy(group);
}

TEST_F(LinkQueue, SendersWaitOnAFullWindowUntilTheQueueGoes)
{
    _zinqIPQ_SetBlockingOnExcessiveBacklog(q_, ZINQ_TRUE);
    std::atomic<zinq_status> last{ZINQ_OK};
    _zinqIPQ q = q_;
    std::thread sender([&last, q] {
        for (zinq_u32 i = 0; i < 100 && last.load() == ZINQ_OK; ++i) {
            zinqMsg m = makeMsg(i, 1024 * 1024);
            last = _zinqIPQ_Enqueue(q, m, ZINQ_FALSE);
            zinqMsg_Destroy(m);
        }
    });
    ASSERT_TRUE(waitUntil([&] { return locked([&] { return q_->pending.sender_waiting; }); }));
    EXPECT_LE(locked([&] { return q_->pending.byte_size; }), 17u * 1024 * 1024 + 1024 * 1024);
    destroyQueue(ZINQ_FALSE);
    sender.join();
    EXPECT_EQ(last.load(), ZINQ_DAEMON_NOT_CONNECTED);
}

std::atomic<int> gCompletions{0};
void countCompletion(_zinqIPQ, void *arg)
{
    EXPECT_EQ(arg, &gCompletions);
    gCompletions++;
}

TEST_F(LinkQueue, GracefulDestroyWritesEverythingThenTerminates)
{
    constexpr zinq_u32 kCount = 160; // 10 MiB of 64 KiB messages
    const zinq_u32 sent = fillBacklog(q_, 0, kCount, 64 * 1024);
    ASSERT_GT(_zinqIPQ_CalcPending(q_), 0u);
    _zinqIPQ_SetCompletionArg(q_, &gCompletions);
    Frames f;
    // The peer reads until the terminate frame, or until nothing came for 30 s: on a starved
    // machine the frames come slowly, but they come.
    std::thread peer([&] {
        size_t seen = 0;
        auto moved = std::chrono::steady_clock::now();
        peerRead(f, [&] {
            if (f.bytes.size() != seen) {
                seen = f.bytes.size();
                moved = std::chrono::steady_clock::now();
            }
            return f.terminates == 1 ||
                   std::chrono::steady_clock::now() - moved > std::chrono::seconds(30);
        }, 600);
        _zinqTcpSocket_Close(peer_);
    });
    gCompletions = 0;
    ASSERT_EQ(_zinqIPQ_DestroyEx(q_, ZINQ_TRUE, countCompletion), ZINQ_OK);
    q_ = nullptr;
    peer.join();
    ASSERT_EQ(f.numbers.size(), sent);
    for (zinq_u32 i = 0; i < sent; ++i) ASSERT_EQ(f.numbers[i], i);
    EXPECT_EQ(f.terminates, 1);
    EXPECT_EQ(f.parsed, f.bytes.size()); // the terminate frame came last
    EXPECT_TRUE(waitUntil([&] { return gCompletions.load() == 1; }));
}

TEST_F(LinkQueue, GracefulDestroyOfABacklogEndsOnTimeAgainstASlowReader)
{
    // 10 MiB behind a reader that takes 1 KiB every 20 ms: writing it all would take minutes.
    // The destroy's time is counted on the library's clock, which the test moves on until the
    // destroy returns; every write the destroy makes waits only for what is left of it.
    MovedClock clock;
    fillBacklog(q_, 0, 160, 64 * 1024);
    std::atomic<bool> drain{false};
    std::atomic<zinq_u64> taken{0};
    std::thread reader([&] {
        Bytes chunk(1024);
        for (;;) {
            zinq_u32 n = 0;
            const _zinqTcpSocketError e =
                _zinqTcpSocket_Recv(peer_, chunk.data(), static_cast<zinq_u32>(chunk.size()), &n);
            if (e != ZINQTCPSOCKET_OK && e != ZINQTCPSOCKET_WOULDBLOCK) return; // closed
            taken += n;
            if (!drain.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::atomic<bool> returned{false};
    std::thread destroyer([&] {
        EXPECT_EQ(_zinqIPQ_Destroy(q_, ZINQ_TRUE), ZINQ_OK);
        returned = true;
    });
    // A second of the library's clock every 100 ms, for a minute at most.
    bool ended = false;
    for (int i = 0; i < 600 && !(ended = returned.load()); ++i) {
        MovedClock::move(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(ended);
    drain = true; // lets a destroy that did not end finish, so that the test can
    destroyer.join();
    q_ = nullptr;
    reader.join();
    EXPECT_LT(taken.load(), 160u * 64 * 1024); // the rest was given up
}

TEST_F(LinkQueue, GracefulDestroyGivesUpOnAPeerThatStaysOpen)
{
    const zinq_u32 sent = fillBacklog(q_, 0, 4, 1000);
    Frames f;
    ASSERT_TRUE(peerRead(f, [&] { return f.numbers.size() == sent; }));
    std::atomic<bool> done{false};
    std::thread peer([&] {
        peerRead(f, [&] { return done.load(); }, 60);
    });
    destroyQueue(ZINQ_TRUE);
    done = true;
    peer.join();
    EXPECT_EQ(f.terminates, 1);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
