// Point-to-point traffic against a test world: the ack-me/ack/nak exchange and its window,
// polling and giving up on a silent peer, naking and giving up a missing number, delivery
// through loss, restarts, and packets with numbers that cannot be.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "libqz/base/log.h"
#include "qrdpworld.h"
#include "support/logcapture.h"
#include "qzd/qrdp/ptp.h"

namespace ZINQ_TEST_UNIT {

namespace {

using qrdpworld::Datagram;
using qrdpworld::Delivery;
using qrdpworld::Images;
using qrdpworld::ip;
using qrdpworld::Report;
using qrdpworld::World;

const zinq_ipaddr32 kA = ip("10.0.0.1");
const zinq_ipaddr32 kB = ip("10.0.0.2");
constexpr zinq_u32 kWord = 0x6000; // the peer's instance word

// Message images addressed to a peer's service port.
struct ToPeer {
    Images images;
    ToPeer(const std::vector<zinq_u32> &sizes, zinq_u32 first, zinq_ipaddr32 peer)
        : images(sizes, first)
    {
        for (auto *shell : images.shells) {
            shell->destination = peer;
            shell->dstPort = World::kPort;
        }
    }
    __zinqDpa *messages() { return images.messages(); }
};

// A control packet (ack-me, ack or nak) of `source` for `destination`.
std::vector<zinq_u8> control(zinq_u16 type, zinq_u32 number, zinq_ipaddr32 source = kB,
                             zinq_u32 word = kWord, zinq_ipaddr32 destination = kA)
{
    std::vector<zinq_u8> bytes(QRDP_CONTROL_SIZE);
    qzdQrdpHeaderRec h = {};
    h.magic = QRDP_MAGIC;
    h.sourceId = source;
    h.instance = word;
    h.destination = destination;
    h.type = type;
    h.window = 7550;
    h.sequence = number;
    _qzdQrdp_EncodeHeader(&h, bytes.data(), QRDP_CONTROL_SIZE);
    return bytes;
}

// A point-to-point data packet carrying one 40-byte image numbered `image`.
std::vector<zinq_u8> data(zinq_u32 number, zinq_u32 image, zinq_ipaddr32 source = kA,
                          zinq_u32 word = kWord, zinq_ipaddr32 destination = kB)
{
    std::vector<zinq_u8> bytes(QRDP_HEADER_SIZE + 40);
    qzdQrdpHeaderRec h = {};
    h.magic = QRDP_MAGIC;
    h.sourceId = source;
    h.instance = word;
    h.destination = destination;
    h.type = QRDP_PTP_DATA;
    h.window = 7550;
    h.sequence = number;
    h.totalLength = 40;
    h.fragmentLength = 40;
    _qzdQrdp_EncodeHeader(&h, bytes.data(), QRDP_HEADER_SIZE);
    _qzdQrdp_SetU32(bytes.data() + 32, 40);
    _qzdQrdp_SetU32(bytes.data() + 36, image);
    return bytes;
}

using Packet = std::pair<zinq_u16, zinq_u32>; // kind and number

// The kinds and numbers of the datagrams sent from `from` (any when 0) since `since`.
std::vector<Packet> packets(const World &w, zinq_ipaddr32 from = 0, size_t since = 0)
{
    std::vector<Packet> out;
    for (size_t i = since; i < w.sent.size(); i++) {
        const Datagram &d = w.sent[i];
        if (from == 0 || d.from == from) out.emplace_back(d.type(), d.header().sequence);
    }
    return out;
}

// The seconds after `start` at which datagrams of one kind went out.
std::vector<double> timesOf(const World &w, zinq_u16 type, double start)
{
    std::vector<double> out;
    for (const Datagram &d : w.sent)
        if (d.type() == type) out.push_back(std::round((d.at - start) * 1000) / 1000);
    return out;
}

// Image numbers delivered from a source, in order.
std::vector<zinq_u32> imagesFrom(const World &w, zinq_ipaddr32 source)
{
    std::vector<zinq_u32> numbers;
    for (const Delivery &d : w.delivered) {
        if (d.source != source) continue;
        std::vector<std::pair<zinq_u32, zinq_u32>> images;
        EXPECT_TRUE(qrdpworld::parseImages(d.bytes, &images));
        for (const auto &[number, size] : images) numbers.push_back(number);
    }
    return numbers;
}

std::vector<zinq_u32> range(zinq_u32 first, zinq_u32 last)
{
    std::vector<zinq_u32> out;
    for (zinq_u32 n = first; n <= last; n++) out.push_back(n);
    return out;
}

zinq_u32 count(const World &w, zinq_u32 index)
{
    zinq_u32 total = 0;
    for (const Report &r : w.reports)
        if (r.index == index) total += r.count;
    return total;
}

zinq_u64 unicastSendMemory()
{
    zinq_u64 bytes = 0;
    _qzd_UnicastSendMemory(&bytes);
    return bytes;
}

class QrdpPtp : public ::testing::Test {
protected:
    void SetUp() override { world_ = std::make_unique<World>(); }
    World &w() { return *world_; }
    // Sends images numbered from `first`, each of `size` bytes, from `network` to `peer`.
    void send(qzdNetworkRec *network, zinq_ipaddr32 peer, zinq_u32 first, zinq_u32 n,
              zinq_u32 size = 1000)
    {
        ToPeer m(std::vector<zinq_u32>(n, size), first, peer);
        ASSERT_EQ(_qzdNetwork_UnicastSend(network, m.messages()), ZINQ_OK);
    }
    void in(const std::vector<zinq_u8> &bytes, zinq_ipaddr32 from, zinq_ipaddr32 to)
    {
        w().inject(bytes, from, World::kPort, to);
    }
    // Two 1000-byte images to 10.0.0.2: 1001 sent, 1002 held.
    void send_(qzdNetworkRec *network) { send(network, kB, 1, 2); }
    std::unique_ptr<World> world_;
};

TEST_F(QrdpPtp, FirstMessageGivesAnAckmeWith1000ThenData1001AndTheNextWaitsForTheAck)
{
    qzdNetworkRec *a = w().pointToPointNetwork("10.0.0.1");
    EXPECT_EQ(unicastSendMemory(), 0u);
    send(a, kB, 1, 1);
    send(a, kB, 2, 1);
    ASSERT_EQ(packets(w()), (std::vector<Packet>{{QRDP_PTP_ACKME, 1000}, {QRDP_PTP_DATA, 1001}}));
    const Datagram &ackme = w().sent[0];
    const Datagram &first = w().sent[1];
    EXPECT_EQ(ackme.bytes.size(), QRDP_CONTROL_SIZE);
    qzdQrdpHeaderRec h = first.header();
    EXPECT_EQ(h.sourceId, kA);
    EXPECT_EQ(h.destination, kB);
    EXPECT_EQ(h.window, 7550); // the service port
    EXPECT_EQ(h.fragmentIndex, 0);
    EXPECT_EQ(first.to.sin_addr.s_addr, kB);
    EXPECT_EQ(first.to.sin_port, World::kPort);
    EXPECT_FALSE(first.multicast);
    EXPECT_EQ(unicastSendMemory(), 2000u);

    // The peer's ack of 1000 lets everything queued go, from the oldest on.
    size_t mark = w().sent.size();
    in(control(QRDP_PTP_ACK, 1000), kB, kA);
    EXPECT_EQ(packets(w(), 0, mark),
              (std::vector<Packet>{{QRDP_PTP_DATA, 1001}, {QRDP_PTP_DATA, 1002}}));
    // With no ack-me outstanding an ack changes nothing; the poll asks for one after 0.4 s.
    mark = w().sent.size();
    in(control(QRDP_PTP_ACK, 1002), kB, kA);
    EXPECT_EQ(unicastSendMemory(), 2000u);
    w().run(0.45);
    EXPECT_EQ(packets(w(), 0, mark), (std::vector<Packet>{{QRDP_PTP_ACKME, 1002}}));
    in(control(QRDP_PTP_ACK, 1002), kB, kA);
    EXPECT_EQ(unicastSendMemory(), 0u);
}

TEST_F(QrdpPtp, The25thPacketInFlightIsFollowedByAnAckmeAndThe26thWaitsForTheAck)
{
    qzdNetworkRec *a = w().pointToPointNetwork("10.0.0.1");
    w().pointToPointNetwork("10.0.0.2");
    w().loopback = true;
    send(a, kB, 1, 1);
    w().run(1);
    ASSERT_EQ(imagesFrom(w(), kA), range(1, 1));
    size_t mark = w().sent.size();
    send(a, kB, 2, 30);
    std::vector<Packet> expected;
    for (zinq_u32 n = 1002; n <= 1026; n++) expected.emplace_back(QRDP_PTP_DATA, n);
    expected.emplace_back(QRDP_PTP_ACKME, 1026);
    EXPECT_EQ(packets(w(), kA, mark), expected);
    w().run(1);
    EXPECT_EQ(imagesFrom(w(), kA), range(1, 31));
    EXPECT_EQ(packets(w(), kB, mark).front(), (Packet{QRDP_PTP_ACK, 1026}));
    EXPECT_EQ(packets(w(), kA, mark)[26], (Packet{QRDP_PTP_DATA, 1027})); // once the ack came
}

// Two hosts exchange messages both ways, some fragmented, while the wire loses a fifth of
// the datagrams at random: every message arrives once and in order.
TEST_F(QrdpPtp, EveryMessageArrivesOnceInOrderThroughRandomLoss)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        world_.reset();
        world_ = std::make_unique<World>();
        qzdNetworkRec *a = w().pointToPointNetwork("10.0.0.1");
        qzdNetworkRec *b = w().pointToPointNetwork("10.0.0.2");
        std::mt19937 random(seed);
        w().loopback = true;
        w().cut = [&](const Datagram &) { return random() % 5 == 0; };
        for (zinq_u32 i = 0; i < 60; i++) {
            send(a, kB, 1 + 5 * i, 5, i % 7 == 0 ? 3000 : 300);
            send(b, kA, 1001 + 5 * i, 5, 200);
            w().run(0.05);
        }
        w().run(300);
        EXPECT_EQ(imagesFrom(w(), kA), range(1, 300)) << seed;
        EXPECT_EQ(imagesFrom(w(), kB), range(1001, 1300)) << seed;
        EXPECT_EQ(count(w(), QRDP_ERR_PTP_NOT_ACKED) + count(w(), QRDP_ERR_PTP_IN_LOST), 0u);
        EXPECT_GT(count(w(), QRDP_ERR_GAP), 0u);
        EXPECT_GT(count(w(), QRDP_ERR_RETRANSMITTED), 0u);
        EXPECT_EQ(unicastSendMemory(), 0u);
    }
}

TEST_F(QrdpPtp, ASilentPeerIsPolledThenGivenUpAfter60SecondsWithItsPacketsCountedLost)
{
    qzdNetworkRec *a = w().pointToPointNetwork("10.0.0.1");
    double start = w().now;
    send(a, kB, 1, 3);
    EXPECT_EQ(unicastSendMemory(), 3000u);
    w().run(59.99);
    EXPECT_EQ(timesOf(w(), QRDP_PTP_ACKME, start),
              (std::vector<double>{0, 0.4, 1.7, 8.7, 24.7, 49.7}));
    EXPECT_TRUE(w().reports.empty());
    w().run(0.02);
    ASSERT_EQ(w().reports.size(), 1u);
    const Report &r = w().reports[0];
    EXPECT_EQ(r.index, QRDP_ERR_PTP_NOT_ACKED);
    EXPECT_EQ(r.host, kB);
    EXPECT_EQ(r.port, World::kPort);
    EXPECT_EQ(r.count, 3u); // sent minus acknowledged
    EXPECT_EQ(unicastSendMemory(), 0u);
    w().run(100);
    EXPECT_EQ(w().reports.size(), 1u);
    // The next message to the peer starts a new session.
    size_t mark = w().sent.size();
    send(a, kB, 4, 1);
    EXPECT_EQ(packets(w(), 0, mark),
              (std::vector<Packet>{{QRDP_PTP_ACKME, 1000}, {QRDP_PTP_DATA, 1001}}));
}

TEST_F(QrdpPtp, AReceiverNaksAGapAtOnceAndEvery4SecondsAndGivesItUpAfter16Naks)
{
    w().pointToPointNetwork("10.0.0.2");
    double start = w().now;
    in(data(1001, 1), kA, kB);
    in(data(1003, 3), kA, kB);
    EXPECT_EQ(packets(w()), (std::vector<Packet>{{QRDP_PTP_NAK, 1002}}));
    EXPECT_EQ(w().sent[0].to.sin_addr.s_addr, kA);
    EXPECT_EQ(imagesFrom(w(), kA), range(1, 1));
    w().run(63.9);
    std::vector<double> times;
    for (int i = 0; i < 16; i++) times.push_back(4.0 * i);
    EXPECT_EQ(timesOf(w(), QRDP_PTP_NAK, start), times);
    EXPECT_EQ(count(w(), QRDP_ERR_PTP_IN_LOST), 0u);
    w().run(0.2);
    EXPECT_EQ(count(w(), QRDP_ERR_PTP_IN_LOST), 1u);
    EXPECT_EQ(w().reports.back().host, kA);
    EXPECT_EQ(count(w(), QRDP_ERR_GAP), 1u);
    EXPECT_EQ(imagesFrom(w(), kA), (std::vector<zinq_u32>{1, 3}));
    in(data(1004, 4), kA, kB);
    EXPECT_EQ(imagesFrom(w(), kA), (std::vector<zinq_u32>{1, 3, 4}));
    EXPECT_EQ(w().timers(QRDP_TIMER_NAK), 0);
}

// A number the wire always loses: the receiver naks it for 64 s and then gives it up; the
// sender, hearing the naks, keeps polling rather than giving the receiver up after 60 s, and
// the rest is delivered and acknowledged. One loss, counted once, by the receiver.
TEST_F(QrdpPtp, ASenderThatHearsNaksDoesNotGiveTheReceiverUp)
{
    qzdNetworkRec *a = w().pointToPointNetwork("10.0.0.1");
    w().pointToPointNetwork("10.0.0.2");
    w().loopback = true;
    w().cut = [](const Datagram &d) {
        return d.type() == QRDP_PTP_DATA && d.header().sequence == 1002;
    };
    send(a, kB, 1, 3);
    w().run(80);
    EXPECT_EQ(imagesFrom(w(), kA), (std::vector<zinq_u32>{1, 3}));
    EXPECT_EQ(count(w(), QRDP_ERR_PTP_IN_LOST), 1u);
    EXPECT_EQ(count(w(), QRDP_ERR_PTP_NOT_ACKED), 0u);
    EXPECT_EQ(unicastSendMemory(), 0u);
}

// What a receiver answers to an ack-me, from the state its data left.
TEST_F(QrdpPtp, AnAckmeIsAnsweredFromWhatTheReceiverHolds)
{
    struct Case {
        const char *name;
        std::vector<zinq_u32> received; // data numbers first
        zinq_u32 announced;
        std::vector<Packet> answer;
        zinq_u32 lost = 0; // numbers given up without a nak
    };
    std::vector<Packet> last25;
    for (zinq_u32 n = 1016; n <= 1040; n++) last25.emplace_back(QRDP_PTP_NAK, n);
    const Case cases[] = {
        {"a new stream", {}, 1000, {{QRDP_PTP_ACK, 1000}}},
        {"a new stream after data", {1001, 1002}, 1000, {{QRDP_PTP_ACK, 1000}}},
        {"everything in", {1001, 1002, 1003}, 1003, {{QRDP_PTP_ACK, 1003}}},
        {"the tail missing", {1001}, 1003, {{QRDP_PTP_NAK, 1002}, {QRDP_PTP_NAK, 1003}}},
        {"first heard", {}, 1003, {{QRDP_PTP_NAK, 1001}, {QRDP_PTP_NAK, 1002},
                                   {QRDP_PTP_NAK, 1003}}},
        {"30 behind with an empty queue", range(1001, 1010), 1040, last25, 5},
        {"a gap open, the number in", {1001, 1003, 1004}, 1004, {}},
        {"older than held", {1001, 1002, 1003}, 1002, {}},
    };
    for (const Case &c : cases) {
        world_.reset();
        world_ = std::make_unique<World>();
        w().pointToPointNetwork("10.0.0.2");
        for (zinq_u32 n : c.received) in(data(n, n - 1000), kA, kB);
        size_t mark = w().sent.size();
        in(control(QRDP_PTP_ACKME, c.announced, kA, kWord, kB), kA, kB);
        EXPECT_EQ(packets(w(), 0, mark), c.answer) << c.name;
        EXPECT_EQ(count(w(), QRDP_ERR_PTP_IN_LOST), c.lost) << c.name;
    }

    // A message whose first fragment waits at the head, and a gap behind it: the newest number
    // held is not acked, or the sender would drop the missing one.
    world_.reset();
    world_ = std::make_unique<World>();
    w().pointToPointNetwork("10.0.0.2");
    std::vector<zinq_u8> head = data(1001, 1);
    head.resize(QRDP_HEADER_SIZE + QRDP_MAX_PAYLOAD); // fragment 1 of a batch of 1432 + 40
    _qzdQrdp_SetU32(head.data() + 24, QRDP_MAX_PAYLOAD + 40);
    _qzdQrdp_SetU16(head.data() + 28, QRDP_MAX_PAYLOAD);
    _qzdQrdp_SetU16(head.data() + 30, 1);
    _qzdQrdp_SetU32(head.data() + 32, QRDP_MAX_PAYLOAD + 40);
    in(head, kA, kB);
    in(data(1003, 3), kA, kB);
    size_t before = w().sent.size();
    in(control(QRDP_PTP_ACKME, 1003, kA, kWord, kB), kA, kB);
    EXPECT_TRUE(packets(w(), 0, before).empty());
    EXPECT_TRUE(w().delivered.empty());

    // The announced number behind a gap is acked once everything up to it is delivered.
    world_.reset();
    world_ = std::make_unique<World>();
    w().pointToPointNetwork("10.0.0.2");
    for (zinq_u32 n : {1001u, 1003u, 1004u}) in(data(n, n - 1000), kA, kB);
    in(control(QRDP_PTP_ACKME, 1004, kA, kWord, kB), kA, kB);
    size_t mark = w().sent.size();
    in(data(1002, 2), kA, kB);
    EXPECT_EQ(packets(w(), 0, mark), (std::vector<Packet>{{QRDP_PTP_ACK, 1004}}));
    EXPECT_EQ(imagesFrom(w(), kA), range(1, 4));
}

TEST_F(QrdpPtp, NumbersThatCannotBeChangeNothing)
{
    // Receiver: data more than 25 numbers ahead, and an ack-me asking for more than 25.
    w().pointToPointNetwork("10.0.0.2");
    {
        LogCapture log;
        in(data(1001, 1), kA, kB);
        in(data(1027, 27), kA, kB);
        in(data(1003, 3), kA, kB); // 1002 missing
        size_t mark = w().sent.size();
        in(control(QRDP_PTP_ACKME, 1029, kA, kWord, kB), kA, kB);
        EXPECT_TRUE(packets(w(), 0, mark).empty());
        std::string text = log.text();
        EXPECT_NE(text.find("malformed unicast packet from 10.0.0.1 (1001, 1027)."),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("malformed ack request from 10.0.0.1 (1004, 1029)."),
                  std::string::npos)
            << text;
    }
    in(data(1002, 2), kA, kB);
    EXPECT_EQ(imagesFrom(w(), kA), range(1, 3));

    // Sender: naks of numbers never sent or not held, acks out of range or unasked.
    qzdNetworkRec *a = w().pointToPointNetwork("10.0.0.1");
    send(a, kB, 1, 3); // 1001 sent, 1002 and 1003 held
    size_t mark = w().sent.size();
    in(control(QRDP_PTP_NAK, 1002), kB, kA);
    in(control(QRDP_PTP_NAK, 999), kB, kA);
    in(control(QRDP_PTP_NAK, 0xFFFFFFFF), kB, kA);
    in(control(QRDP_PTP_ACK, 1003), kB, kA); // beyond what is in flight
    in(control(QRDP_PTP_ACK, 5), kB, kA);
    EXPECT_TRUE(packets(w(), 0, mark).empty());
    EXPECT_EQ(unicastSendMemory(), 3000u);
    in(control(QRDP_PTP_NAK, 1001), kB, kA);
    EXPECT_EQ(packets(w(), 0, mark), (std::vector<Packet>{{QRDP_PTP_DATA, 1001}}));
    EXPECT_EQ(count(w(), QRDP_ERR_RETRANSMITTED), 1u);
}

TEST_F(QrdpPtp, ARestartedPeerReplacesTheSessionsAndUnacknowledgedPacketsCountAsLost)
{
    qzdNetworkRec *a = w().pointToPointNetwork("10.0.0.1");
    send(a, kB, 1, 3);
    in(control(QRDP_PTP_ACK, 1000), kB, kA);
    // Another word from another address is no restart.
    size_t mark = w().sent.size();
    in(control(QRDP_PTP_NAK, 1001, kB, kWord + 1), ip("10.6.6.6"), kA);
    EXPECT_TRUE(packets(w(), 0, mark).empty());
    EXPECT_TRUE(w().reports.empty());
    // From the peer it is: the session goes, its three packets counted lost.
    in(control(QRDP_PTP_NAK, 1001, kB, kWord + 1), kB, kA);
    EXPECT_TRUE(packets(w(), 0, mark).empty());
    ASSERT_EQ(w().reports.size(), 1u);
    EXPECT_EQ(w().reports[0].index, QRDP_ERR_PTP_NOT_ACKED);
    EXPECT_EQ(w().reports[0].count, 3u);
    EXPECT_EQ(unicastSendMemory(), 0u);
    send(a, kB, 4, 1);
    EXPECT_EQ(packets(w(), 0, mark),
              (std::vector<Packet>{{QRDP_PTP_ACKME, 1000}, {QRDP_PTP_DATA, 1001}}));

    // The receiving side takes the restarted peer's new stream up.
    w().pointToPointNetwork("10.0.0.2");
    in(data(1001, 1), kA, kB);
    in(data(1002, 2), kA, kB);
    in(data(1001, 11, kA, kWord + 1), ip("10.6.6.6"), kB); // not from the peer: dropped
    in(data(1001, 21, kA, kWord + 1), kA, kB);
    in(data(1002, 22, kA, kWord + 1), kA, kB);
    EXPECT_EQ(imagesFrom(w(), kA), (std::vector<zinq_u32>{1, 2, 21, 22}));
}

// The engine's memory figures: 0 while it holds nothing (sessions made or not), the bytes held
// while multicast packets are retained, a receiver waits behind a gap, or point-to-point
// packets wait for their ack; 0 again once they are let go.
TEST_F(QrdpPtp, MemoryFiguresAreZeroWhenIdleAndCountWhatIsHeld)
{
    auto figures = [] {
        zinq_u64 send = 0, receive = 0, unicast = 0;
        _qzd_MulticastSendMemory(&send);
        _qzd_MulticastReceiveMemory(&receive);
        _qzd_UnicastSendMemory(&unicast);
        zinq_u32 allocated = 0, available = 0, third = 0, fourth = 0;
        zinq_u64 pool = _qzd_NetPoolMemory(&allocated, &available, &third, &fourth);
        return std::vector<zinq_u64>{send, receive, unicast, pool};
    };
    w().setReliability(5);
    qzdNetworkRec *send = w().sendNetwork("10.0.0.1", "239.1.1.1");
    w().receiveNetwork("10.0.0.2", "239.1.1.1");
    qzdNetworkRec *a = w().pointToPointNetwork("10.0.0.1");
    EXPECT_EQ(figures(), (std::vector<zinq_u64>{0, 0, 0, 0}));

    Images multicast({700});
    ASSERT_EQ(_qzdNetwork_MulticastSend(send, multicast.messages()), ZINQ_OK);
    // A sender the receiver heard from, with a number missing behind which 1003 waits.
    std::vector<zinq_u8> first = data(1001, 1, ip("10.0.0.9"), kWord, 0);
    std::vector<zinq_u8> third = data(1003, 3, ip("10.0.0.9"), kWord, 0);
    first[17] = third[17] = QRDP_DATA;
    first[18] = third[18] = 0x40;
    first[19] = third[19] = 100;
    in(first, ip("10.0.0.9"), ip("239.1.1.1"));
    in(third, ip("10.0.0.9"), ip("239.1.1.1"));
    send_(a);
    std::vector<zinq_u64> held = figures();
    EXPECT_EQ(held[0], 700u);
    EXPECT_EQ(held[1], 40u);
    EXPECT_EQ(held[2], 2000u);
    EXPECT_GT(held[3], 0u);

    // The retention expires, the gap is given up, the peer acks.
    in(control(QRDP_PTP_ACK, 1000), kB, kA);
    w().run(0.5);
    in(control(QRDP_PTP_ACK, 1002), kB, kA);
    w().run(20);
    EXPECT_EQ(figures(), (std::vector<zinq_u64>{0, 0, 0, 0}));
}

} // namespace

} // namespace ZINQ_TEST_UNIT
