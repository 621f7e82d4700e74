// The wire form of the reliable datagram engine: header bytes, window codes, the checks a
// received data packet passes before its payload is read, the error table, and the
// sequence-ordered queue of packet records.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "libqz/base/buffer.h"
#include "qzd/qrdp/packet.h"
#include "qzd/qrdp/queue.h"
#include "qzd/engine.h"

namespace ZINQ_TEST_UNIT {

namespace {

// Gives the address in network byte order, as inet_pton leaves it. The parse result isn't checked,
// so text that doesn't parse yields 0 from the zeroed in_addr.
zinq_ipaddr32 ip(const char *dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

TEST(QrdpPacket, HeaderIsByteExactBigEndian)
{
    qzdQrdpHeaderRec h = {};
    h.magic = QRDP_MAGIC;
    // An address is already in network order, so the encoder has to copy its bytes as they lie in
    // memory; the plain integers around it come out most significant byte first on any host.
    h.sourceId = ip("10.1.2.3");
    h.instance = 0x12345678;
    h.destination = ip("239.1.2.3");
    h.type = QRDP_DATA;
    // Carries a count of 5 in the exact form: 0x4000 plus the count.
    h.window = 0x4005;
    h.sequence = 1001;
    h.totalLength = 3000;
    h.fragmentLength = 1432;
    // A batch of 3000 bytes splits into 1432, 1432 and 136, so index 2 is a full middle fragment;
    // indexes of fragments start at 1.
    h.fragmentIndex = 2;
    zinq_u8 bytes[QRDP_HEADER_SIZE];
    _qzdQrdp_EncodeHeader(&h, bytes, QRDP_HEADER_SIZE);
    // The offsets that follow from this layout are used again by packetFor: sequence at 20, total
    // length at 24, fragment length at 28.
    const zinq_u8 expected[QRDP_HEADER_SIZE] = {
        0x88, 0xFA, 0x69, 0x23, // magic
        10,   1,    2,    3,    // source id
        0x12, 0x34, 0x56, 0x78, // instance word
        239,  1,    2,    3,    // destination
        0x00, 0x01,             // type
        0x40, 0x05,             // window code
        0x00, 0x00, 0x03, 0xE9, // sequence 1001
        0x00, 0x00, 0x0B, 0xB8, // total length 3000
        0x05, 0x98,             // fragment length 1432
        0x00, 0x02,             // fragment index
    };
    EXPECT_EQ(0, memcmp(bytes, expected, sizeof expected));
    // Left uninitialised on purpose of the comparison below: it matches h only if decoding fills
    // the whole record, as memcmp looks at every byte.
    qzdQrdpHeaderRec back;
    _qzdQrdp_DecodeHeader(bytes, QRDP_HEADER_SIZE, &back);
    EXPECT_EQ(0, memcmp(&back, &h, sizeof h));
}

// One row drives both directions: sequence and windowStart must encode to code, and code must
// decode to count when known is true.
struct WindowCase {
    zinq_u32 sequence, windowStart;
    zinq_u16 code;
    bool known;
    zinq_u32 count;
};

// The count is sequence - windowStart + 1, and the top two bits of the code pick its form. 01
// holds the count itself and 10 holds it in units of 1024: 17384 - 1001 + 1 = 16384 = 16 x 1024,
// which gives 0x8000 + 0x10. A count of zero is 0x4000 and is known, unlike 0x0000, which carries
// no count.
constexpr WindowCase kWindowCases[] = {
    {1000, 1001, 0x4000, true, 0},                 // below the window
    {1001, 1001, 0x4001, true, 1},
    {17383, 1001, 0x7FFF, true, 16383},            // 16383 held: the exact form's last value
    {17384, 1001, 0x8010, true, 16 * 1024},        // 16384: in units of 1024
    {0xFFFFFFFFu, 1, 0x0000, false, 0},            // more than 16383 x 1024: unknown
    {16383u * 1024u, 1, 0xBFFF, true, 16383u * 1024u},
};

TEST(QrdpPacket, WindowCodeForms)
{
    for (const auto &c : kWindowCases) {
        zinq_u16 code = _qzdQrdp_WindowCode(c.sequence, c.windowStart);
        EXPECT_EQ(code, c.code) << c.sequence << " from " << c.windowStart;
        zinq_u32 count = 0;
        EXPECT_EQ(_qzdQrdp_WindowCount(code, &count), c.known) << c.sequence;
        // The count is compared only for a known code; callers have to look at the result before
        // they use it.
        if (c.known) {
            EXPECT_EQ(count, c.count) << c.sequence;
        }
    }
    zinq_u32 count;
    EXPECT_FALSE(_qzdQrdp_WindowCount(0xC123, &count)); // 11: unknown form
}

// The datagram size includes the 32 header bytes, so a payload of 100 needs at least 132.
struct ValidityCase {
    const char *what;
    zinq_u32 total;
    zinq_u16 fragmentLength, fragmentIndex;
    zinq_u32 datagram;
    bool valid;
};

// The largest batch the 16-bit fragment index can number: its last fragment has index 65535, and
// one byte more would need a fragment that has no index.
constexpr zinq_u32 kMax = QRDP_MAX_FRAGMENTS * QRDP_MAX_PAYLOAD;

// Index 0 marks an unfragmented packet, whose total must equal its fragment length. Otherwise each
// fragment before the last must be exactly 1432 long and the last must hold just the remainder: a
// total of 1433 leaves 1433 - 1432 = 1 byte for fragment 2, so a length of 2 there is refused.
constexpr ValidityCase kValidityCases[] = {
    {"empty unfragmented", 0, 0, 0, 32, true},
    {"whole unfragmented", 100, 100, 0, 132, true},
    {"unfragmented total differs", 5000, 100, 0, 132, false},
    {"payload beyond the datagram", 100, 100, 0, 131, false},
    {"fragment longer than 1432", 2000, 1500, 1, 32 + 1500, false},
    {"first of two", 1433, 1432, 1, 32 + 1432, true},
    {"last of two", 1433, 1, 2, 33, true},
    {"short middle fragment", 3000, 100, 1, 132, false},
    {"last fragment of the wrong length", 1433, 2, 2, 34, false},
    {"index past the last fragment", 1433, 1, 3, 33, false},
    {"total below the fragment", 10, 1432, 1, 32 + 1432, false},
    {"largest batch, last fragment", kMax, 1432, 65535, 32 + 1432, true},
    {"batch beyond 65535 fragments", kMax + 1, 1432, 1, 32 + 1432, false},
};

TEST(QrdpPacket, DataPacketChecksKeepReadsAndWritesInBounds)
{
    for (const auto &c : kValidityCases) {
        // Magic and type stay zero and rows still pass, so this check covers lengths and index
        // alone and says nothing about the kind of packet.
        qzdQrdpHeaderRec h = {};
        h.totalLength = c.total;
        h.fragmentLength = c.fragmentLength;
        h.fragmentIndex = c.fragmentIndex;
        EXPECT_EQ(_qzdQrdp_DataPacketValid(&h, c.datagram), c.valid) << c.what;
    }
}

struct ErrorRowCase {
    zinq_u32 index;
    const char *errorClass, *name, *description;
};

// Several rows share a name, DATALOSS.INBOUND.BCAST for one, so only the index tells them apart.
// Index 17 is the first past the specific errors, and it and the largest index both give the
// unknown row.
constexpr ErrorRowCase kErrorRows[] = {
    {0, "ERROR", "DATALOSS.INBOUND", "dataloss: unable to interpret incoming packet"},
    {1, "ERROR", "DATALOSS.OUTBOUND.BCAST",
     "dataloss: remote daemon asking for retransmission after we timed out the data"},
    {2, "ERROR", "DATALOSS.INBOUND.BCAST", "dataloss: remote daemon already timed out the data"},
    {3, "ERROR", "DATALOSS.INBOUND.BCAST",
     "dataloss: remote daemon did not satisfy our retransmission request(s)"},
    {4, "ERROR", "DATALOSS.OUTBOUND.PTP",
     "dataloss: remote daemon did not acknowledge our transmission"},
    {5, "ERROR", "DATALOSS.INBOUND.PTP",
     "dataloss: remote daemon did not satisfy our retransmission requests"},
    {6, "INFO", "RETRANSMISSION.OUTBOUND.SENT", "satisfying packet retransmission request"},
    {7, "INFO", "RETRANSMISSION.INBOUND.EXPECTED",
     "gap in incoming sequence number stream: expecting retransmission"},
    {8, "INFO", "DAEMON.RESTARTED", "detected remote daemon restart"},
    {9, "INFO", "RETRANSMISSION.OUTBOUND.SUPPRESSED",
     "dataloss: ignored retransmission request due to excessive loss."},
    {10, "INFO", "RETRANSMISSION.INBOUND.REQUEST_NOT_SENT",
     "suppressed: production of retransmission requests suppressed due to excessive loss."},
    {11, "ERROR", "DATALOSS.INBOUND.BCAST",
     "dataloss: multicast destination address missing from QRDP packet."},
    {12, "ERROR", "DATALOSS.INBOUND.BCAST",
     "dataloss: multicast destination unexpectedly present in QRDP packet."},
    {13, "ERROR", "DATALOSS.OUTBOUND.BCAST",
     "dataloss: multicast destination address missing from retransmission request packet."},
    {14, "ERROR", "DATALOSS.OUTBOUND.BCAST",
     "dataloss: multicast destination unexpectedly present in retransmission request packet."},
    {15, "ERROR", "DATALOSS.OUTBOUND.MSG_TOO_LARGE",
     "dataloss: message was too large for transmission."},
    {16, "ERROR", "DATALOSS.INBOUND.BCAST",
     "dataloss: discarding backlogged data older than the reliability."},
    {17, "ERROR", "UNKNOWN_QRDP_ERROR", "unknown qrdp error"},
    {0xFFFFFFFF, "ERROR", "UNKNOWN_QRDP_ERROR", "unknown qrdp error"},
};

TEST(QrdpPacket, ErrorTableRows)
{
    for (const auto &c : kErrorRows) {
        const char *errorClass = nullptr, *name = nullptr, *description = nullptr;
        const char *returned = _qzd_DescribeError(c.index, &errorClass, &name, &description);
        EXPECT_STREQ(errorClass, c.errorClass) << c.index;
        EXPECT_STREQ(name, c.name) << c.index;
        EXPECT_STREQ(description, c.description) << c.index;
        // Compares pointers, not text: the return value must be the same string that was stored
        // through the last argument.
        EXPECT_EQ(returned, description) << c.index;
    }
    // Each out pointer may be null when the caller wants only the description.
    EXPECT_STREQ(_qzd_DescribeError(6, nullptr, nullptr, nullptr),
                 "satisfying packet retransmission request");
}

// ---- the queue ----

qzdQrdpMessageRec *packetFor(zinq_u32 sequence, zinq_u32 length, _zinqBuffer buffer)
{
    // Total and fragment length are equal and the index stays 0, which makes an unfragmented
    // packet. The length must fit 16 bits or the cast would cut it.
    zinq_u8 header[QRDP_HEADER_SIZE] = {};
    _qzdQrdp_SetU32(header + 20, sequence);
    _qzdQrdp_SetU32(header + 24, length);
    _qzdQrdp_SetU16(header + 28, static_cast<zinq_u16>(length));
    return make_data_packet(header, buffer, 0, length);
}

class QrdpQueue : public ::testing::Test {
protected:
    void SetUp() override { buffer_ = _zinqBuffer_Create(QRDP_PACKET_SIZE); }
    void TearDown() override
    {
        // The queue is null when a test has already destroyed its own. Otherwise the records go
        // first, then the queue, and last the buffer that the records refer to.
        if (queue_ != nullptr) {
            removeAllMessages(queue_);
            destroyMessageQueue(queue_);
        }
        _zinqBuffer_Release(buffer_);
    }
    // Sequences must carry on from the last one queued. A failed ASSERT leaves only this helper,
    // so the calling test runs on.
    void fill(zinq_u32 first, zinq_u32 count)
    {
        for (zinq_u32 n = first; n < first + count; n++)
            ASSERT_NE(save_message(queue_, packetFor(n, 10, buffer_), n), nullptr);
    }
    _zinqBuffer buffer_ = nullptr;
    qzdQrdpQueueRec *queue_ = nullptr;
};

TEST_F(QrdpQueue, GrowsBeforeTheLastSlotAndKeepsOrderWhenWrapped)
{
    queue_ = initMessageQueue(32, 0);
    ASSERT_NE(queue_, nullptr);
    EXPECT_EQ(initMessageQueue(0, 0), nullptr);
    // 24 is refused as it isn't a power of two.
    EXPECT_EQ(initMessageQueue(24, 0), nullptr);
    fill(1001, 31);
    EXPECT_EQ(queue_->capacity, 32u);
    // Wrap the range: take 20 off the head, add 15 behind.
    for (int i = 0; i < 20; i++) removeMessageAtIndex(queue_, queue_->head);
    // 11 entries remain from slot 20 on; 15 more make 26, which run past slot 31 and put the tail
    // below the head.
    fill(1032, 15);
    EXPECT_LT(queue_->tail, queue_->head);
    fill(1047, 6); // count 32 would reach the capacity: doubles first
    EXPECT_EQ(queue_->capacity, 64u);
    // Growth has to move the wrapped part too, so each of the 32 sequences is looked up again.
    for (zinq_u32 n = 1021; n <= 1052; n++) {
        qzdQrdpMessageRec *m = findMessage(queue_, n);
        ASSERT_NE(m, nullptr) << n;
        EXPECT_EQ(m->sequence, n);
    }
    EXPECT_EQ(findMessage(queue_, 1020), nullptr); // below the head: a huge unsigned distance
    EXPECT_EQ(findMessage(queue_, 1053), nullptr);
    EXPECT_EQ(queue_->bytes, 32u * 10u);
}

TEST_F(QrdpQueue, RefusesInnerRemovalAndOutOfOrderAppend)
{
    queue_ = initMessageQueue(4, 0);
    fill(1, 3);
    zinq_i64 middle = findMessageIndex(queue_, 2);
    // Entry 2 is neither first nor last, so the call must leave the queue as it was. Lookup goes
    // by distance from the head, and a hole would break that.
    removeMessageAtIndex(queue_, static_cast<zinq_u32>(middle));
    EXPECT_EQ(queue_->count, 3u);
    EXPECT_NE(findMessage(queue_, 2), nullptr);
    // After 3 only 4 can follow; a jump to 9 would leave sequences without a slot.
    EXPECT_EQ(save_message(queue_, packetFor(9, 10, buffer_), 9), nullptr);
    EXPECT_EQ(queue_->count, 3u);
}

TEST_F(QrdpQueue, ShrinksOnlyWhenAQuarterHoldsEverything)
{
    struct Case {
        zinq_u32 entries, capacityAfter;
    };
    // A quarter of 256 is 64. With 40 entries the capacity is halved, not quartered, which leaves
    // room to grow; 70 entries don't fit in 64, so nothing changes.
    for (const Case c : {Case{40, 128}, Case{70, 256}}) {
        queue_ = initMessageQueue(32, 0);
        fill(1, 200); // grows to 256
        ASSERT_EQ(queue_->capacity, 256u);
        while (queue_->count > c.entries) removeMessageAtIndex(queue_, queue_->head);
        EXPECT_EQ(shrinkMessageQueue(queue_), c.capacityAfter) << c.entries;
        zinq_u32 first = 201 - c.entries;
        for (zinq_u32 n = first; n <= 200; n++) ASSERT_NE(findMessage(queue_, n), nullptr) << n;
        removeAllMessages(queue_);
        destroyMessageQueue(queue_);
        // Keeps TearDown from destroying the queue a second time; if an ASSERT ends the test
        // earlier, the pointer is still set and TearDown cleans up.
        queue_ = nullptr;
    }
}

TEST_F(QrdpQueue, PlaceholderTakesThePacketAndDuplicatesAreDropped)
{
    queue_ = initMessageQueue(4, 0);
    // A null packet reserves the place of sequence 5: it counts as an entry but adds no bytes. An
    // empty queue takes any sequence as its first.
    ASSERT_NE(save_message(queue_, nullptr, 5), nullptr);
    EXPECT_EQ(queue_->bytes, 0u);
    qzdQrdpMessageRec *held = save_message(queue_, packetFor(5, 10, buffer_), 5);
    ASSERT_NE(held, nullptr);
    EXPECT_NE(held->buffer, nullptr);
    EXPECT_EQ(queue_->bytes, 10u);
    zinq_u32 records = gQzdQrdpRecords.load();
    // A duplicate returns the record already held, not null, so a non-null result doesn't mean the
    // packet passed in was kept; the caller must go on with the returned pointer.
    EXPECT_EQ(save_message(queue_, packetFor(5, 10, buffer_), 5), held);
    EXPECT_EQ(gQzdQrdpRecords.load(), records); // the copy was freed
    EXPECT_EQ(queue_->count, 1u);
    EXPECT_EQ(queue_->bytes, 10u);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
