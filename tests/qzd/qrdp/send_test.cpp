// The multicast send side against a test world: numbering, batching, fragmentation, null
// broadcasts, retention, the retransmission service with its hold-down, and the rollover.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "libqz/base/byteorder.h"
#include "libqz/base/log.h"
#include "qrdpworld.h"

namespace ZINQ_TEST_UNIT {

namespace {

using qrdpworld::Datagram;
using qrdpworld::Images;
using qrdpworld::ip;
using qrdpworld::Options;
using qrdpworld::World;

// Returns copies in the order of sending, so an index or back() on the result counts within that
// one type, whatever other datagrams went out in between.
std::vector<Datagram> ofType(const std::vector<Datagram> &sent, zinq_u16 type)
{
    std::vector<Datagram> out;
    for (const auto &d : sent)
        if (d.type() == type) out.push_back(d);
    return out;
}

// A retransmission request from a receiver: its own source id, the numbers, window field.
std::vector<zinq_u8> request(zinq_ipaddr32 from, const std::vector<zinq_u32> &numbers,
                             zinq_u16 window = QRDP_REQUEST_WINDOW, zinq_ipaddr32 destination = 0)
{
    // The numbers follow the control header directly, four bytes each, so three of them make the
    // datagram 12 bytes longer than the header.
    std::vector<zinq_u8> bytes(QRDP_CONTROL_SIZE + 4 * numbers.size());
    qzdQrdpHeaderRec h = {};
    h.magic = QRDP_MAGIC;
    h.sourceId = from;
    h.instance = 77;
    h.destination = destination;
    h.type = QRDP_REQUEST;
    h.window = window;
    // In a request the sequence field carries the byte length of the list, not a packet number:
    // 200 numbers give 800. The truncation case further down relies on this.
    h.sequence = static_cast<zinq_u32>(4 * numbers.size());
    _qzdQrdp_EncodeHeader(&h, bytes.data(), QRDP_CONTROL_SIZE);
    for (size_t i = 0; i < numbers.size(); i++)
        _qzdQrdp_SetU32(bytes.data() + QRDP_CONTROL_SIZE + 4 * i, numbers[i]);
    return bytes;
}

const zinq_ipaddr32 kReceiver = ip("10.0.0.2");
const zinq_ipport16 kReceiverPort = htons(40000);

// One way to open the session: keyed puts the group into the header's destination field, and a
// nonzero reusePort, in network byte order, changes how the instance is built.
struct HeaderCase {
    bool keyed;
    zinq_ipport16 reusePort;
};

TEST(QrdpSend, FirstPacketCarriesTheHeaderAndNumber1001)
{
    for (const HeaderCase c : {HeaderCase{false, 0}, HeaderCase{true, 0},
                               HeaderCase{false, htons(7600)}}) {
        Options options;
        options.reusePort = c.reusePort;
        World w(options);
        // Fixes the random draw so that the instance of the reuse-port case can be predicted; the
        // other two cases take theirs from the clock.
        w.randoms = {0x12345};
        qzdNetworkRec *net = w.sendNetwork("10.0.0.1", "239.1.1.1", c.keyed);
        Images images({100});
        ASSERT_EQ(_qzdNetwork_MulticastSend(net, images.messages()), ZINQ_OK);
        ASSERT_EQ(w.sent.size(), 1u);
        const Datagram &d = w.sent[0];
        // The entry was made this second with the same id, so the session takes the next.
        zinq_u32 id = static_cast<zinq_u32>(w.now) + 1;
        // Without port reuse the instance is the session id with the top bit cleared. With it the
        // top bit is set, 15 random bits follow and the port fills the low half: 0x12345 & 0x7FFF
        // is 0x2345, and 7600 is 0x1DB0, which gives 0xA3451DB0.
        zinq_u32 instance = c.reusePort == 0 ? id & 0x7FFFFFFF
                                             : 0x80000000u | ((0x12345u & 0x7FFF) << 16) | 7600;
        // The expected header is spelled out byte by byte rather than made with the encoder, so a
        // mistake in the encoder cannot cancel itself out. Bytes that are not written stay zero,
        // among them the destination at offset 12 when the session is not keyed.
        std::vector<zinq_u8> header(32);
        const zinq_u8 fixed[] = {0x88, 0xFA, 0x69, 0x23, 10, 0, 0, 1};
        std::copy(std::begin(fixed), std::end(fixed), header.begin());
        _qzdQrdp_SetU32(header.data() + 8, instance);
        if (c.keyed) {
            const zinq_u8 group[] = {239, 1, 1, 1};
            std::copy(std::begin(group), std::end(group), header.begin() + 12);
        }
        // From offset 16 on, big-endian: type, window 0x4001 (one packet held), sequence 0x3E9 =
        // 1001, total length 100, fragment length 100 and fragment index 0.
        const zinq_u8 rest[] = {0, 1, 0x40, 0x01, 0, 0, 0x03, 0xE9, 0, 0, 0, 100, 0, 100, 0, 0};
        std::copy(std::begin(rest), std::end(rest), header.begin() + 16);
        ASSERT_EQ(d.bytes.size(), 132u);
        EXPECT_EQ(std::vector<zinq_u8>(d.bytes.begin(), d.bytes.begin() + 32), header)
            << "keyed " << c.keyed << " reuse " << c.reusePort;
        EXPECT_TRUE(std::equal(d.bytes.begin() + 32, d.bytes.end(), images.buffer->data));
        EXPECT_EQ(d.to.sin_addr.s_addr, ip("239.1.1.1"));
        EXPECT_EQ(d.to.sin_port, World::kPort);
        EXPECT_TRUE(d.multicast);
        EXPECT_EQ(w.datagramsCounted, 1u);
    }
}

TEST(QrdpSend, BatchesSmallMessagesIntoOneDatagram)
{
    World w;
    qzdNetworkRec *net = w.sendNetwork("10.0.0.1", "239.1.1.1");
    // Consecutive images of one client buffer go out as they are.
    Images together({100, 200, 300});
    ASSERT_EQ(_qzdNetwork_MulticastSend(net, together.messages()), ZINQ_OK);
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(w.sent[0].bytes.size(), 32u + 600u);
    EXPECT_TRUE(std::equal(w.sent[0].bytes.begin() + 32, w.sent[0].bytes.end(),
                           together.buffer->data));
    // Images of separate buffers are copied behind each other; a batch closes before 1432.
    Images a({500}, 10), b({600}, 20), c({700}, 30);
    // The list is put together by hand because the three images belong to different buffers. It
    // only points at the local shells array, and a, b and c must stay alive until the send
    // returns.
    __zinqDpa list = {};
    _zinqMsgRec *shells[] = {a.shells[0], b.shells[0], c.shells[0]};
    list.nU = list.nA = 3;
    list.a = reinterpret_cast<void **>(shells);
    ASSERT_EQ(_qzdNetwork_MulticastSend(net, &list), ZINQ_OK);
    ASSERT_EQ(w.sent.size(), 3u);
    // 500 + 600 = 1100 bytes fit; the next 700 would make 1800, above 1432, so the third image
    // opens a datagram of its own with the next number.
    EXPECT_EQ(w.sent[1].bytes.size(), 32u + 1100u);
    EXPECT_EQ(w.sent[1].header().sequence, 1002u);
    EXPECT_EQ(w.sent[2].bytes.size(), 32u + 700u);
    EXPECT_EQ(w.sent[2].header().sequence, 1003u);
    std::vector<std::pair<zinq_u32, zinq_u32>> found;
    ASSERT_TRUE(qrdpworld::parseImages(
        std::vector<zinq_u8>(w.sent[1].bytes.begin() + 32, w.sent[1].bytes.end()), &found));
    // Each pair is the image's number, given as the second constructor argument above, and its
    // size, so this proves both the order and the boundaries within the copied batch.
    EXPECT_EQ(found, (std::vector<std::pair<zinq_u32, zinq_u32>>{{10, 500}, {20, 600}}));
}

TEST(QrdpSend, FragmentsAbove1432WithConsecutiveNumbers)
{
    struct Case {
        zinq_u32 size;
        std::vector<zinq_u16> lengths; // fragment lengths; one entry: unfragmented
    };
    // The sizes sit on both sides of the limit: 1432 still fits, one byte more spills into a
    // second packet, and 5000 is 3 * 1432 + 704.
    const Case cases[] = {{1432, {1432}}, {1433, {1432, 1}}, {5000, {1432, 1432, 1432, 704}}};
    World w;
    qzdNetworkRec *net = w.sendNetwork("10.0.0.1", "239.1.1.1");
    // Runs on across the cases, since each fragment uses up a number: 1001 for the first case,
    // 1002 and 1003 for the second, 1004 to 1007 for the third.
    zinq_u32 next = 1001;
    for (const auto &c : cases) {
        size_t before = w.sent.size();
        Images images({c.size});
        ASSERT_EQ(_qzdNetwork_MulticastSend(net, images.messages()), ZINQ_OK);
        ASSERT_EQ(w.sent.size() - before, c.lengths.size()) << c.size;
        for (size_t i = 0; i < c.lengths.size(); i++) {
            qzdQrdpHeaderRec h = w.sent[before + i].header();
            EXPECT_EQ(h.sequence, next++) << c.size;
            EXPECT_EQ(h.totalLength, c.size);
            EXPECT_EQ(h.fragmentLength, c.lengths[i]);
            // Fragments count from 1, which leaves index 0 to mean a packet that is not
            // fragmented.
            EXPECT_EQ(h.fragmentIndex, c.lengths.size() == 1 ? 0 : i + 1);
        }
    }
}

TEST(QrdpSend, RefusesABatchOfMoreThan65535Fragments)
{
    World w;
    qzdNetworkRec *net = w.sendNetwork("10.0.0.1", "239.1.1.1");
    // One byte above the largest batch needs a 65536th fragment, and the two-byte fragment index,
    // counted from 1, ends at 65535.
    Images images({QRDP_MAX_BATCH + 1});
    // The send call still returns ZINQ_OK; the refusal shows only in the report, whose count is
    // the number of fragments the batch would have needed.
    ASSERT_EQ(_qzdNetwork_MulticastSend(net, images.messages()), ZINQ_OK);
    EXPECT_TRUE(w.sent.empty());
    ASSERT_EQ(w.reports.size(), 1u);
    EXPECT_EQ(w.reports[0].index, QRDP_ERR_TOO_LARGE);
    EXPECT_EQ(w.reports[0].host, ip("10.0.0.1"));
    EXPECT_EQ(w.reports[0].count, 65536u);
}

TEST(QrdpSend, NullBroadcastsAnnounceTheHighestNumberWhileQuiet)
{
    World w;
    // Longer than the 90 seconds run below, so the packets stay held and the schedule is not cut
    // short by their expiry.
    w.setReliability(100);
    qzdNetworkRec *net = w.sendNetwork("10.0.0.1", "239.1.1.1");
    double start = w.now;
    Images images({2000}); // numbers 1001 and 1002
    ASSERT_EQ(_qzdNetwork_MulticastSend(net, images.messages()), ZINQ_OK);
    w.run(90);
    std::vector<Datagram> nulls = ofType(w.sent, QRDP_NULL_BROADCAST);
    // Seconds after the send. The gaps widen while the sender stays quiet: 1.3, 7, 16, 25 and 30.
    const double expected[] = {0.4, 1.7, 8.7, 24.7, 49.7, 79.7};
    ASSERT_EQ(nulls.size(), std::size(expected));
    for (size_t i = 0; i < nulls.size(); i++) {
        EXPECT_NEAR(nulls[i].at - start, expected[i], 1e-6) << i;
        qzdQrdpHeaderRec h = nulls[i].header();
        EXPECT_EQ(nulls[i].bytes.size(), 32u);
        // A null broadcast repeats the last number used and takes none itself, so all six carry
        // 1002.
        EXPECT_EQ(h.sequence, 1002u);
        EXPECT_EQ(h.window, 0x4002); // holds 1001 and 1002
        // The eight bytes that hold the lengths and the fragment index in a data packet carry the
        // reliability time here, as a double.
        EXPECT_EQ(_zinq_get_f64(nulls[i].bytes.data() + 24), 100.0);
    }
}

TEST(QrdpSend, NullBroadcastsEndWhenTheRetentionExpiresAndNeverStartWithoutIt)
{
    for (double reliability : {10.0, 0.0}) {
        World w;
        w.setReliability(reliability);
        qzdNetworkRec *net = w.sendNetwork("10.0.0.1", "239.1.1.1");
        Images images({100});
        ASSERT_EQ(_qzdNetwork_MulticastSend(net, images.messages()), ZINQ_OK);
        // Beyond the 10 second retention and the slack of its clock, but before 24.7, when the
        // next null broadcast would be due if packets were still held.
        w.run(14);
        size_t early = ofType(w.sent, QRDP_NULL_BROADCAST).size();
        EXPECT_EQ(early, reliability == 0 ? 0u : 3u) << reliability; // 0.4, 1.7, 8.7
        EXPECT_EQ(_qzd_IsReliabilityWindowEmpty(World::kPort, 0), 1);
        // Passes several of the later due times, so an equal count means that the broadcasts have
        // ended and are not merely between two intervals.
        w.run(120);
        EXPECT_EQ(ofType(w.sent, QRDP_NULL_BROADCAST).size(), early) << reliability;
        EXPECT_EQ(w.timers(QRDP_TIMER_NULL_BC), 0);
    }
}

TEST(QrdpSend, RetainsForTheReliabilityTimeThenRejects)
{
    World w;
    w.setReliability(5);
    qzdNetworkRec *net = w.sendNetwork("10.0.0.1", "239.1.1.1");
    // Two images of 1000 bytes exceed 1432 together, so each travels in its own datagram and can
    // be asked for by its own number.
    Images images({1000, 1000, 1000}); // 1001, 1002, 1003
    ASSERT_EQ(_qzdNetwork_MulticastSend(net, images.messages()), ZINQ_OK);
    EXPECT_EQ(_qzd_IsReliabilityWindowEmpty(World::kPort, 0), 0);
    zinq_u64 held = 0;
    _qzd_MulticastSendMemory(&held);
    // Only the payload counts as held memory: three times 1000 bytes, without the headers.
    EXPECT_EQ(held, 3000u);
    w.run(1);
    w.inject(request(kReceiver, {1002}), kReceiver, kReceiverPort);
    std::vector<Datagram> data = ofType(w.sent, QRDP_DATA);
    // The three originals and one retransmission, which inject brings about at once without
    // running the clock.
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data[3].header().sequence, 1002u);
    EXPECT_EQ(data[3].bytes, data[1].bytes); // the same packet, window code unchanged
    ASSERT_FALSE(w.reports.empty());
    EXPECT_EQ(w.reports.back().index, QRDP_ERR_RETRANSMITTED);
    EXPECT_EQ(w.reports.back().host, kReceiver);
    EXPECT_EQ(w.reports.back().port, kReceiverPort);

    w.run(8); // past the reliability time and the slack of the coarse clock: nothing is held
    EXPECT_EQ(_qzd_IsReliabilityWindowEmpty(World::kPort, 0), 1);
    _qzd_MulticastSendMemory(&held);
    EXPECT_EQ(held, 0u);
    // Drops the retransmission report, so the counts at the end cover only the requests for
    // expired packets.
    w.reports.clear();
    size_t before = w.sent.size();
    // With a window field of 0 the sender answers with a reject for the number itself, instead of
    // the null broadcast that the default value gets below.
    w.inject(request(kReceiver, {1002}, 0), kReceiver, kReceiverPort);
    ASSERT_EQ(w.sent.size(), before + 1);
    EXPECT_EQ(w.sent.back().type(), QRDP_REJECT);
    // A reject has no list: it ends behind the sequence field, at offset 20 + 4, and that field
    // names the refused number.
    EXPECT_EQ(w.sent.back().bytes.size(), 24u);
    EXPECT_EQ(w.sent.back().header().sequence, 1002u);
    EXPECT_EQ(w.sent.back().header().window, 0x4000); // below the window
    // A receiver's request (window field 0x8000) gets one null broadcast for all it names.
    w.inject(request(kReceiver, {1001, 1002, 1003}), kReceiver, kReceiverPort);
    ASSERT_EQ(w.sent.size(), before + 2);
    EXPECT_EQ(w.sent.back().type(), QRDP_NULL_BROADCAST);
    EXPECT_EQ(w.sent.back().header().sequence, 1003u);
    ASSERT_EQ(w.reports.size(), 2u);
    EXPECT_EQ(w.reports[1].index, QRDP_ERR_OUT_TIMED_OUT);
    // One number in the first request and three in the second: reports count the numbers refused,
    // not the requests.
    EXPECT_EQ(w.reports[0].count + w.reports[1].count, 4u);
}

TEST(QrdpSend, EveryPacketIsHeldForTheReliabilityTimeAndNotMuchLonger)
{
    // 100 packets a second for 25 s: the thousand-packet time stamps and the coarse clock must
    // still keep each packet at least the reliability time, and drop it within 3 s after.
    World w;
    w.setReliability(5);
    qzdNetworkRec *net = w.sendNetwork("10.0.0.1", "239.1.1.1");
    std::map<zinq_u32, double> sentAt;
    zinq_u32 checked = 0;
    for (int i = 0; i < 2500; i++) {
        Images images({100});
        ASSERT_EQ(_qzdNetwork_MulticastSend(net, images.messages()), ZINQ_OK);
        sentAt[static_cast<zinq_u32>(1001 + i)] = w.now;
        w.run(0.01);
        // Checks once per simulated second, and not before the oldest packet is 9 seconds old, so
        // that both age bands below have packets in them.
        if (i % 100 != 99 || w.now - sentAt.begin()->second < 9) continue;
        for (const auto &[sequence, at] : sentAt) {
            double age = w.now - at;
            // Just under 5 seconds a packet must still be held, and just over 5 + 3 it must be
            // gone. Ages in between are skipped because either answer is allowed there. The young
            // band is 0.1 s wide and checks are a second apart, so no number is asked for twice
            // while young and the hold-down does not interfere.
            bool young = age < 5 && age > 4.9, old = age > 8.05 && age < 8.15;
            if (!young && !old) continue;
            size_t before = w.sent.size();
            // Window field 0 again, so that an expired number is answered by a reject of its own.
            w.inject(request(kReceiver, {sequence}, 0), kReceiver, kReceiverPort);
            ASSERT_EQ(w.sent.size(), before + 1);
            EXPECT_EQ(w.sent.back().type(), young ? QRDP_DATA : QRDP_REJECT)
                << sequence << " aged " << age;
            checked++;
        }
    }
    // Guards against a pass in which the age bands matched hardly any packet.
    EXPECT_GT(checked, 100u);
}

TEST(QrdpSend, HoldsRetransmissionsDownForOneSecond)
{
    World w;
    qzdNetworkRec *net = w.sendNetwork("10.0.0.1", "239.1.1.1");
    Images images({100});
    ASSERT_EQ(_qzdNetwork_MulticastSend(net, images.messages()), ZINQ_OK);
    double start = w.now;
    // Counts afresh at each call and leaves out the original transmission.
    auto retransmissions = [&] { return ofType(w.sent, QRDP_DATA).size() - 1; };
    w.inject(request(kReceiver, {1001}), kReceiver, kReceiverPort);
    EXPECT_EQ(retransmissions(), 1u);
    w.run(0.06); // within the first two ticks: ignored
    w.inject(request(kReceiver, {1001}), kReceiver, kReceiverPort);
    w.run(0.44);
    EXPECT_EQ(retransmissions(), 1u);
    w.inject(request(kReceiver, {1001}), kReceiver, kReceiverPort);
    w.inject(request(kReceiver, {1001}), kReceiver, kReceiverPort);
    EXPECT_EQ(retransmissions(), 1u); // marked, not sent
    w.run(1.0);
    ASSERT_EQ(retransmissions(), 2u); // once, when the hold-down second ended
    // The hold-down runs from the first retransmission at 0, not from the requests at 0.5, which
    // would put this one at 1.5.
    EXPECT_NEAR(ofType(w.sent, QRDP_DATA).back().at - start, 1.0, 0.051);
    // The mark is used up by that one retransmission; without a new request nothing more is sent.
    w.run(3);
    EXPECT_EQ(retransmissions(), 2u);
}

TEST(QrdpSend, ServesAtMost200NumbersPerRequest)
{
    World w;
    qzdNetworkRec *net = w.sendNetwork("10.0.0.1", "239.1.1.1");
    Images images({100});
    ASSERT_EQ(_qzdNetwork_MulticastSend(net, images.messages()), ZINQ_OK);
    // One number above the limit drops the whole request; the first 200 are not served either.
    std::vector<zinq_u8> tooLong = request(kReceiver, std::vector<zinq_u32>(201, 1001));
    w.inject(tooLong, kReceiver, kReceiverPort);
    EXPECT_EQ(ofType(w.sent, QRDP_DATA).size(), 1u);
    std::vector<zinq_u8> truncated = request(kReceiver, std::vector<zinq_u32>(200, 1001));
    // The header still announces 800 bytes of numbers while only 799 follow.
    truncated.resize(truncated.size() - 1); // the list does not fit the datagram
    w.inject(truncated, kReceiver, kReceiverPort);
    EXPECT_EQ(ofType(w.sent, QRDP_DATA).size(), 1u);
    w.inject(request(kReceiver, std::vector<zinq_u32>(200, 1001)), kReceiver, kReceiverPort);
    // Exactly 200 is accepted, and naming 1001 two hundred times yields one retransmission. That
    // it goes out at once also shows that the two dropped requests started no hold-down.
    EXPECT_EQ(ofType(w.sent, QRDP_DATA).size(), 2u);
}

TEST(QrdpSend, RollsOverToANewSessionWithItsLogLine)
{
    Options options;
    // Makes sessions start at 0xFEFFFF01 instead of 1001, so the rollover is 255 numbers away.
    options.rolloverDebug = true;
    World w(options);
    FILE *log = tmpfile();
    _zinq_SetDerrorOut(log);
    qzdNetworkRec *net = w.sendNetwork("10.0.0.1", "239.1.1.1");
    Images first({100});
    ASSERT_EQ(_qzdNetwork_MulticastSend(net, first.messages()), ZINQ_OK);
    EXPECT_EQ(w.sent[0].header().sequence, 0xFEFFFF01u);
    // 255 more numbers: the batch that uses 0xFF000000 is sent whole, then the session goes.
    Images big({254 * QRDP_MAX_PAYLOAD + 1});
    ASSERT_EQ(_qzdNetwork_MulticastSend(net, big.messages()), ZINQ_OK);
    ASSERT_EQ(w.sent.size(), 256u);
    EXPECT_EQ(w.sent.back().header().sequence, 0xFF000000u);
    Images after({100});
    ASSERT_EQ(_qzdNetwork_MulticastSend(net, after.messages()), ZINQ_OK);
    // Log output must be turned away from the temporary file before it is closed below.
    _zinq_SetDerrorOut(nullptr);
    EXPECT_EQ(w.sent.back().header().sequence, 0xFEFFFF01u);
    // The new session repeats the first number of the old one, so only the instance tells their
    // packets apart.
    EXPECT_NE(w.sent.back().header().instance, w.sent[0].header().instance);
    rewind(log);
    std::string text;
    char line[512];
    while (fgets(line, sizeof line, log) != nullptr) text += line;
    fclose(log);
    EXPECT_NE(text.find("Service: 7550, Network: ;239.1.1.1 resetting due to sequence number "
                        "rollover."),
              std::string::npos)
        << text;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
