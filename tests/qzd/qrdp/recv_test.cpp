// The multicast receive side against a test world: in-order delivery through loss and repair,
// requests and their back-off, giving up (lost timer, window code, blind gaps, rejects),
// restarts, and the engine's answers to hostile datagrams.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <vector>

#include "libqz/base/byteorder.h"
#include "libqz/base/log.h"
#include "qrdpworld.h"
#include "qzd/qrdp/recv.h"
#include "support/logcapture.h"
#include "zinq/msg.h"

namespace ZINQ_TEST_UNIT {

namespace {

using qrdpworld::Datagram;
using qrdpworld::Delivery;
using qrdpworld::Images;
using qrdpworld::ip;
using qrdpworld::Options;
using qrdpworld::Report;
using qrdpworld::World;

const zinq_ipaddr32 kSender = ip("10.0.0.9");
const zinq_ipport16 kSenderPort = World::kPort;
constexpr zinq_u32 kInstance = 0x5000;

struct Data {
    zinq_u32 sequence;
    zinq_u16 window = 0x4000 | 100; // holds 100 numbers up to this one
    zinq_u32 instance = kInstance;
    zinq_ipaddr32 source = kSender;
    zinq_u32 image = 0;   // number encoded in the image
    zinq_u32 size = 40;   // image bytes (unfragmented)
    zinq_u32 total = 0;   // fragments: batch length
    zinq_u16 index = 0;   // fragment index
};

// A data datagram carrying one image (or one fragment of a batch of images of `total`).
std::vector<zinq_u8> data(const Data &d)
{
    zinq_u32 length = d.size;
    zinq_u32 total = d.index == 0 ? length : d.total;
    std::vector<zinq_u8> bytes(QRDP_HEADER_SIZE + length);
    qzdQrdpHeaderRec h = {};
    h.magic = QRDP_MAGIC;
    h.sourceId = d.source;
    h.instance = d.instance;
    h.type = QRDP_DATA;
    h.window = d.window;
    h.sequence = d.sequence;
    h.totalLength = total;
    h.fragmentLength = static_cast<zinq_u16>(length);
    h.fragmentIndex = d.index;
    _qzdQrdp_EncodeHeader(&h, bytes.data(), QRDP_HEADER_SIZE);
    if (d.index <= 1 && length >= 8) {
        _qzdQrdp_SetU32(bytes.data() + 32, d.index == 0 ? length : total);
        _qzdQrdp_SetU32(bytes.data() + 36, d.image);
    }
    return bytes;
}

// A control packet of the sender: its first 24 header bytes in `size` bytes.
std::vector<zinq_u8> control(zinq_u16 type, zinq_u32 sequence, zinq_u16 window, zinq_u32 instance,
                             size_t size)
{
    std::vector<zinq_u8> bytes(size);
    qzdQrdpHeaderRec h = {};
    h.magic = QRDP_MAGIC;
    h.sourceId = kSender;
    h.instance = instance;
    h.type = type;
    h.window = window;
    h.sequence = sequence;
    _qzdQrdp_EncodeHeader(&h, bytes.data(), QRDP_CONTROL_SIZE);
    return bytes;
}

std::vector<zinq_u8> nullBroadcast(zinq_u32 highest, zinq_u16 window, double reliability = 60,
                                   zinq_u32 instance = kInstance)
{
    std::vector<zinq_u8> bytes =
        control(QRDP_NULL_BROADCAST, highest, window, instance, QRDP_HEADER_SIZE);
    _zinq_set_f64(bytes.data() + 24, reliability);
    return bytes;
}

std::vector<zinq_u8> reject(zinq_u32 sequence)
{
    return control(QRDP_REJECT, sequence, 0x4000, kInstance, QRDP_CONTROL_SIZE);
}

// The image numbers delivered, in order; restart notices are left out.
std::vector<zinq_u32> deliveredImages(const World &w)
{
    std::vector<zinq_u32> numbers;
    for (const Delivery &d : w.delivered) {
        if (d.restartNotice) continue;
        std::vector<std::pair<zinq_u32, zinq_u32>> images;
        EXPECT_TRUE(qrdpworld::parseImages(d.bytes, &images));
        for (const auto &[number, size] : images) numbers.push_back(number);
    }
    return numbers;
}

// The image numbers delivered of one sender only.
std::vector<zinq_u32> deliveredFrom(const World &w, zinq_ipaddr32 source)
{
    std::vector<zinq_u32> numbers;
    for (const Delivery &d : w.delivered) {
        if (d.restartNotice || d.source != source) continue;
        std::vector<std::pair<zinq_u32, zinq_u32>> images;
        EXPECT_TRUE(qrdpworld::parseImages(d.bytes, &images));
        for (const auto &[number, size] : images) numbers.push_back(number);
    }
    return numbers;
}

std::vector<Datagram> requests(const World &w)
{
    std::vector<Datagram> out;
    for (const auto &d : w.sent)
        if (d.type() == QRDP_REQUEST) out.push_back(d);
    return out;
}

zinq_u32 lossCount(const World &w, zinq_u32 index)
{
    zinq_u32 total = 0;
    for (const Report &r : w.reports)
        if (r.index == index) total += r.count;
    return total;
}

class QrdpRecv : public ::testing::Test {
protected:
    void SetUp() override { start(Options{}); }
    // A fresh world with the receive session of 10.0.0.2, made with the given reliability.
    void start(const Options &options, double reliability = 60)
    {
        world_.reset();
        world_ = std::make_unique<World>(options);
        world_->setReliability(reliability);
        world_->randoms = {37}; // the first back-off draw: 37 ms
        world_->receiveNetwork("10.0.0.2", "239.1.1.1");
    }
    void in(const Data &d) { world_->inject(data(d), d.source, kSenderPort); }
    World &w() { return *world_; }
    std::unique_ptr<World> world_;
};

TEST_F(QrdpRecv, DeliversEveryMessageOnceInOrderThroughRandomLoss)
{
  for (unsigned seed : {7u, 8u, 9u, 10u}) {
    world_.reset();
    world_ = std::make_unique<World>();
    World &w = *world_;
    w.randoms.assign(1000, 0);
    std::mt19937 rng(seed);
    for (auto &r : w.randoms) r = rng();
    qzdNetworkRec *send = w.sendNetwork("10.0.0.1", "239.1.1.1");
    w.receiveNetwork("10.0.0.2", "239.1.1.1");
    w.loopback = true;
    std::bernoulli_distribution lose(0.10);
    // Data, requests and repairs alike; the first packet arrives, so the stream is taken up
    // at its start.
    w.cut = [&](const Datagram &d) {
        return !(d.type() == QRDP_DATA && d.header().sequence == 1001) && lose(rng);
    };
    zinq_u32 number = 0;
    for (int batch = 0; batch < 300; batch++) {
        std::vector<zinq_u32> sizes;
        for (int i = 0; i < 5; i++) sizes.push_back(batch % 50 == 0 && i == 0 ? 4000 : 150);
        Images images(sizes, number);
        number += static_cast<zinq_u32>(sizes.size());
        ASSERT_EQ(_qzdNetwork_MulticastSend(send, images.messages()), ZINQ_OK);
        w.run(0.01);
    }
    w.run(50); // null broadcasts reveal a lost tail; the repairs finish
    std::vector<zinq_u32> got = deliveredImages(w);
    std::vector<zinq_u32> expected;
    for (zinq_u32 n = 0; n < number; n++) expected.push_back(n);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(lossCount(w, QRDP_ERR_IN_TIMED_OUT) + lossCount(w, QRDP_ERR_IN_NOT_SATISFIED), 0u);
    ASSERT_FALSE(requests(w).empty());
    for (const Datagram &r : requests(w)) {
        EXPECT_LE(r.requested().size(), 200u);
        EXPECT_EQ(r.to.sin_addr.s_addr, ip("10.0.0.1"));
        EXPECT_EQ(r.to.sin_port, World::kPort);
        EXPECT_FALSE(r.multicast);
        EXPECT_EQ(r.header().window, QRDP_REQUEST_WINDOW);
        EXPECT_EQ(r.header().sourceId, ip("10.0.0.2"));
    }
  }
}

TEST_F(QrdpRecv, TakesTheStreamUpAtTheFirstPacketHeard)
{
    in({5000, 0x4000 | 100, kInstance, kSender, 1});
    in({5001, 0x4000 | 100, kInstance, kSender, 2});
    w().run(5);
    EXPECT_EQ(deliveredImages(w()), (std::vector<zinq_u32>{1, 2}));
    EXPECT_TRUE(requests(w()).empty());
    EXPECT_EQ(_qzd_MulticastTxSources(World::kPort), 1u);
    EXPECT_EQ(_qzd_HasSession(World::kPort, ip("239.1.1.1"), kSender, 0, ZINQ_FALSE), 1);
}

TEST_F(QrdpRecv, FindsATailLossThroughTheNullBroadcast)
{
    world_.reset();
    world_ = std::make_unique<World>();
    World &w = *world_;
    qzdNetworkRec *send = w.sendNetwork("10.0.0.1", "239.1.1.1");
    w.receiveNetwork("10.0.0.2", "239.1.1.1");
    w.loopback = true;
    bool lostOnce = false;
    w.cut = [&](const Datagram &d) {
        if (d.type() != QRDP_DATA || d.header().sequence != 1003 || lostOnce) return false;
        lostOnce = true;
        return true;
    };
    Images images({1000, 1000, 1000}, 0); // 1001, 1002, 1003: the last is lost
    ASSERT_EQ(_qzdNetwork_MulticastSend(send, images.messages()), ZINQ_OK);
    w.run(0.3);
    EXPECT_EQ(deliveredImages(w), (std::vector<zinq_u32>{0, 1}));
    w.run(1);
    EXPECT_EQ(deliveredImages(w), (std::vector<zinq_u32>{0, 1, 2}));
    ASSERT_EQ(requests(w).size(), 1u);
    EXPECT_EQ(requests(w)[0].requested(), std::vector<zinq_u32>{1003});
}

TEST_F(QrdpRecv, RequestsAtMost200NumbersAfterTheBackoff)
{
    double start = w().now;
    in({1001, 0x4000 | 100, kInstance, kSender, 1});
    in({1502, 0x4000 | 600, kInstance, kSender, 2}); // 1002..1501 missing, all still held
    EXPECT_EQ(lossCount(w(), QRDP_ERR_GAP), 500u);
    w().run(0.036);
    EXPECT_TRUE(requests(w()).empty());
    w().run(0.002);
    std::vector<Datagram> sent = requests(w());
    ASSERT_EQ(sent.size(), 3u);
    std::vector<zinq_u32> all;
    for (const Datagram &r : sent) {
        EXPECT_NEAR(r.at - start, 0.037, 1e-6);
        EXPECT_EQ(r.to.sin_addr.s_addr, kSender); // the reply address
        EXPECT_EQ(r.to.sin_port, World::kPort);
        EXPECT_EQ(r.header().destination, kSender); // not keyed: the sender's address
        EXPECT_EQ(r.bytes.size(), QRDP_CONTROL_SIZE + 4 * r.requested().size());
        std::vector<zinq_u32> listed = r.requested();
        all.insert(all.end(), listed.begin(), listed.end());
    }
    EXPECT_EQ(sent[0].requested().size(), 200u);
    EXPECT_EQ(sent[1].requested().size(), 200u);
    ASSERT_EQ(all.size(), 500u);
    for (zinq_u32 i = 0; i < 500; i++) EXPECT_EQ(all[i], 1002 + i);
    EXPECT_EQ(deliveredImages(w()), std::vector<zinq_u32>{1});
}

TEST_F(QrdpRecv, WithReusePortSendersAreKeyedAndAnsweredByTheirPort)
{
    Options options;
    options.reusePort = htons(7600);
    start(options);
    // Two daemons of one host (one address), told apart by the port in their instance words.
    const zinq_u32 first = 0x80000000u | (5u << 16) | 40001, second = 0x80000000u | (6u << 16) | 40002;
    auto from = [&](zinq_u32 instance, zinq_u32 sequence, zinq_u32 image) {
        w().inject(data({sequence, 0x4000 | 100, instance, kSender, image}), kSender,
                   htons(static_cast<zinq_u16>(instance & 0xFFFF)), ip("239.1.1.1"));
    };
    from(first, 1001, 1);
    from(second, 2001, 2);
    from(first, 1003, 3);
    EXPECT_EQ(_qzd_MulticastTxSources(World::kPort), 2u);
    EXPECT_EQ(_qzd_HasSession(World::kPort, ip("239.1.1.1"), kSender, 40001, ZINQ_FALSE), 1);
    w().run(0.04);
    ASSERT_EQ(requests(w()).size(), 1u);
    EXPECT_EQ(requests(w())[0].to.sin_port, htons(40001)); // the daemon that has the gap
    EXPECT_EQ(requests(w())[0].requested(), std::vector<zinq_u32>{1002});
    // A datagram to a group the network does not have is not this session's.
    w().inject(data({1002, 0x4000 | 100, first, kSender, 9}), kSender, htons(40001),
               ip("239.9.9.9"));
    EXPECT_EQ(deliveredImages(w()), (std::vector<zinq_u32>{1, 2}));
}

TEST_F(QrdpRecv, LostTimerGivesUpAfterTheReliabilityTimeAndDeliveryGoesOn)
{
    start(Options{}, 5);
    in({1001, 0x4000 | 100, kInstance, kSender, 1});
    in({1003, 0x4000 | 100, kInstance, kSender, 3});
    w().run(4.9);
    EXPECT_EQ(deliveredImages(w()), std::vector<zinq_u32>{1});
    EXPECT_GE(requests(w()).size(), 2u); // the first pass and the repeat after 2 s
    w().run(0.2);
    EXPECT_EQ(deliveredImages(w()), (std::vector<zinq_u32>{1, 3}));
    EXPECT_EQ(lossCount(w(), QRDP_ERR_IN_NOT_SATISFIED), 1u);
    EXPECT_EQ(w().reports.back().host, kSender);
    size_t asked = requests(w()).size();
    in({1004, 0x4000 | 100, kInstance, kSender, 4});
    w().run(10);
    EXPECT_EQ(deliveredImages(w()), (std::vector<zinq_u32>{1, 3, 4}));
    EXPECT_EQ(requests(w()).size(), asked);
}

TEST_F(QrdpRecv, RepeatsUnansweredRequestsWithExponentialBackoff)
{
    start(Options{}, 20);
    double start = w().now;
    in({1001, 0x4000 | 100, kInstance, kSender, 1});
    in({1004, 0x4000 | 100, kInstance, kSender, 4}); // 1002 and 1003 missing, never repaired
    w().run(19.9);
    // Each silent monitor period (2, 4, 8 s) is followed by the back-off delay and a new pass.
    const double expected[] = {0.037, 2.074, 6.111, 14.148};
    std::vector<Datagram> sent = requests(w());
    ASSERT_EQ(sent.size(), std::size(expected));
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_NEAR(sent[i].at - start, expected[i], 1e-6) << i;
        EXPECT_EQ(sent[i].requested(), (std::vector<zinq_u32>{1002, 1003})) << i;
    }
    EXPECT_EQ(lossCount(w(), QRDP_ERR_IN_NOT_SATISFIED), 0u);
    w().run(0.2);
    EXPECT_EQ(lossCount(w(), QRDP_ERR_IN_NOT_SATISFIED), 2u);
    EXPECT_EQ(deliveredImages(w()), (std::vector<zinq_u32>{1, 4}));
}

TEST_F(QrdpRecv, GivesUpWhatTheWindowCodeSaysIsGone)
{
    in({1001, 0x4000 | 100, kInstance, kSender, 1});
    in({1010, 0x4000 | 3, kInstance, kSender, 10}); // holds only 1008..1010
    ASSERT_EQ(lossCount(w(), QRDP_ERR_IN_TIMED_OUT), 6u); // 1002..1007 at once, one report
    EXPECT_EQ(w().reports.size(), 2u);                    // with the gap notice
    w().run(0.04);
    ASSERT_EQ(requests(w()).size(), 1u);
    EXPECT_EQ(requests(w())[0].requested(), (std::vector<zinq_u32>{1008, 1009}));
    in({1008, 0x4000 | 3, kInstance, kSender, 8});
    in({1009, 0x4000 | 3, kInstance, kSender, 9});
    EXPECT_EQ(deliveredImages(w()), (std::vector<zinq_u32>{1, 8, 9, 10}));
}

// What arrived behind a number the sender no longer holds is delivered, not thrown away with
// it: only the missing numbers up to the window are lost. Both ways a window moves past a gap:
// a data packet's window code and the bound on waiting placeholders.
TEST_F(QrdpRecv, WhatArrivedBehindAGapTheWindowPassedIsStillDelivered)
{
    in({1001, 0x4000 | 100, kInstance, kSender, 1});
    for (zinq_u32 n : {1003u, 1004u, 1005u}) in({n, 0x4000 | 100, kInstance, kSender, n - 1000});
    EXPECT_EQ(deliveredImages(w()), std::vector<zinq_u32>{1});
    in({1010, 0x4000 | 3, kInstance, kSender, 10}); // holds only 1008..1010
    EXPECT_EQ(lossCount(w(), QRDP_ERR_IN_TIMED_OUT), 3u); // 1002, 1006 and 1007
    EXPECT_EQ(deliveredImages(w()), (std::vector<zinq_u32>{1, 3, 4, 5}));
    in({1008, 0x4000 | 3, kInstance, kSender, 8});
    in({1009, 0x4000 | 3, kInstance, kSender, 9});
    EXPECT_EQ(deliveredImages(w()), (std::vector<zinq_u32>{1, 3, 4, 5, 8, 9, 10}));

    start(Options{});
    in({1001, 0x4000 | 100, kInstance, kSender, 1});
    in({1003, 0x4000 | 100, kInstance, kSender, 3});
    // Numbers so far on that only the last QRDP_MAX_GAP before them are waited for.
    const zinq_u32 far = 1003 + QRDP_MAX_GAP + 10;
    in({far - 40000, 0x8000 | 0x3FFF, kInstance, kSender, 4});
    in({far, 0x8000 | 0x3FFF, kInstance, kSender, 5});
    EXPECT_EQ(deliveredImages(w()), (std::vector<zinq_u32>{1, 3}));
    EXPECT_EQ(lossCount(w(), QRDP_ERR_IN_TIMED_OUT), far - QRDP_MAX_GAP - 1 - 1001 - 1);
}

TEST_F(QrdpRecv, BlindGapsAbove2000AreGivenUp)
{
    struct Case {
        zinq_u32 next;
        zinq_u32 givenUp;
        size_t requested;
    };
    for (const Case c : {Case{3002, 0, 2000}, Case{3003, 2001, 0}}) {
        start(Options{});
        in({1001, 0, kInstance, kSender, 1}); // window code 0: unknown
        in({c.next, 0, kInstance, kSender, 2});
        EXPECT_EQ(lossCount(w(), QRDP_ERR_IN_TIMED_OUT), c.givenUp) << c.next;
        w().run(0.04);
        size_t asked = 0;
        for (const Datagram &r : requests(w())) asked += r.requested().size();
        EXPECT_EQ(asked, c.requested) << c.next;
        if (c.givenUp != 0) {
            EXPECT_EQ(deliveredImages(w()), (std::vector<zinq_u32>{1, 2}));
        }
    }
}

TEST_F(QrdpRecv, ARejectGivesTheNumberUp)
{
    in({1001, 0x4000 | 100, kInstance, kSender, 1});
    in({1003, 0x4000 | 100, kInstance, kSender, 3});
    w().inject(reject(1002), kSender, kSenderPort);
    EXPECT_EQ(lossCount(w(), QRDP_ERR_IN_NOT_SATISFIED), 1u);
    EXPECT_EQ(deliveredImages(w()), (std::vector<zinq_u32>{1, 3}));
}

TEST_F(QrdpRecv, ANullBroadcastOpensAGapAndNeverMakesASender)
{
    w().inject(nullBroadcast(1005, 0x4000 | 10), kSender, kSenderPort);
    EXPECT_EQ(_qzd_MulticastTxSources(World::kPort), 0u);
    in({1001, 0x4000 | 100, kInstance, kSender, 1});
    w().inject(nullBroadcast(1003, 0x4000 | 3), kSender, kSenderPort);
    w().run(0.04);
    ASSERT_EQ(requests(w()).size(), 1u);
    EXPECT_EQ(requests(w())[0].requested(), (std::vector<zinq_u32>{1002, 1003}));
}

TEST_F(QrdpRecv, ARestartedSenderIsAnnouncedAndItsNewStreamTakenUp)
{
    // Point-to-point sessions with the sender: one sending to it (a packet not yet
    // acknowledged), one receiving from it.
    qzdNetworkRec *ptp = w().pointToPointNetwork("10.0.0.2");
    Images toSender({100});
    toSender.shells[0]->destination = kSender;
    toSender.shells[0]->dstPort = World::kPort;
    ASSERT_EQ(_qzdNetwork_UnicastSend(ptp, toSender.messages()), ZINQ_OK);
    std::vector<zinq_u8> ackme = control(QRDP_PTP_ACKME, 1000, 0, kInstance, QRDP_CONTROL_SIZE);
    _qzdQrdp_SetU32(ackme.data() + 12, ip("10.0.0.2"));
    w().inject(ackme, kSender, kSenderPort, ip("10.0.0.2"));
    auto sessions = [] {
        zinq_u32 n = 0;
        for (zinq_u32 type : {QRDP_PTP_SEND, QRDP_PTP_RECEIVE}) {
            qzdQrdpEntryRec *entry = nullptr;
            if (_qzdQrdp_Lookup(World::kPort, 0, type, &entry) != ZINQ_OK) continue;
            void *inner = nullptr;
            if (_zinqU64Hash_Get(entry->peers, ip("10.0.0.2"), &inner) == ZINQ_OK)
                n += static_cast<_zinqU64Hash>(inner)->nU;
        }
        return n;
    };
    ASSERT_EQ(sessions(), 2u);

    in({1001, 0x4000 | 100, kInstance, kSender, 1});
    in({1002, 0x4000 | 100, kInstance, kSender, 2});
    // Another instance word from elsewhere, or not in a data packet: no restart.
    w().inject(data({1001, 0x4000 | 1, kInstance + 1, kSender, 99}), ip("10.6.6.6"), kSenderPort);
    w().inject(nullBroadcast(9000, 0x4000 | 1, 60, kInstance + 1), kSender, kSenderPort);
    EXPECT_EQ(sessions(), 2u);
    EXPECT_EQ(deliveredImages(w()), (std::vector<zinq_u32>{1, 2}));
    EXPECT_EQ(w().delivered.size(), 2u);

    in({1001, 0x4000 | 1, kInstance + 1, kSender, 11}); // the sender's new instance
    in({1002, 0x4000 | 2, kInstance + 1, kSender, 12});
    ASSERT_EQ(w().delivered.size(), 5u);
    const Delivery &notice = w().delivered[2];
    EXPECT_TRUE(notice.restartNotice);
    zinqMsg message = nullptr;
    ASSERT_EQ(zinqMsg_CreateFromBytes(&message, notice.bytes.data()), ZINQ_OK);
    zinq_ipaddr32 host = 0;
    EXPECT_EQ(zinqMsg_GetIPAddr32Ex(message, "hostaddr", &host, 0), ZINQ_OK);
    EXPECT_EQ(host, kSender);
    zinqMsg_Destroy(message);
    EXPECT_EQ(deliveredImages(w()), (std::vector<zinq_u32>{1, 2, 11, 12}));
    EXPECT_EQ(sessions(), 0u); // the point-to-point sessions with it went
    // The packet it never acknowledged is counted lost.
    EXPECT_EQ(lossCount(w(), QRDP_ERR_PTP_NOT_ACKED), 1u);
    EXPECT_EQ(_qzd_MulticastTxSources(World::kPort), 1u);
}

// Another host of the segment copies a sender's source id and instance word off the wire and,
// from its own address, claims a number 100 000 000 ahead: the packet is not the sender's, so
// its stream goes on untouched. The same jump from the sender's own address cannot be waited
// for: the stream is taken up anew there, the skipped numbers counted as lost, and no
// placeholder is made for them.
TEST_F(QrdpRecv, AForgedOrFarJumpNeitherEndsTheStreamNorMakesPlaceholders)
{
    struct Case {
        const char *what;
        bool nullBroadcast;
        zinq_ipaddr32 from;
        bool takenUpAnew;
    };
    const zinq_ipaddr32 hostC = ip("10.0.0.66");
    const Case cases[] = {
        {"forged data", false, hostC, false},
        {"forged null broadcast", true, hostC, false},
        {"the sender's own data", false, kSender, true},
        {"the sender's own null broadcast", true, kSender, true},
    };
    const zinq_u32 far = 1001 + 100000000;
    for (const Case &c : cases) {
        start(Options{});
        in({1001, 0x4000 | 100, kInstance, kSender, 1});
        zinq_u32 records = gQzdQrdpRecords.load();
        if (c.nullBroadcast)
            w().inject(nullBroadcast(far, 0x4000 | 100), c.from, kSenderPort);
        else
            w().inject(data({far, 0x8000 | 0x3FFF, kInstance, kSender, 50}), c.from, kSenderPort);
        EXPECT_LE(gQzdQrdpRecords.load() - records, 1u) << c.what;
        const zinq_u32 next = c.takenUpAnew ? far + 1 : 1002;
        for (zinq_u32 i = 0; i < 3; i++) in({next + i, 0x4000 | 100, kInstance, kSender, 2 + i});
        w().run(120);
        std::vector<zinq_u32> expected = {1, 2, 3, 4};
        if (c.takenUpAnew && !c.nullBroadcast) expected = {1, 50, 2, 3, 4};
        EXPECT_EQ(deliveredImages(w()), expected) << c.what;
        const zinq_u32 skipped = c.nullBroadcast ? far - 1001 : far - 1 - 1001;
        EXPECT_EQ(lossCount(w(), QRDP_ERR_IN_TIMED_OUT), c.takenUpAnew ? skipped : 0u) << c.what;
        EXPECT_EQ(lossCount(w(), QRDP_ERR_IN_NOT_SATISFIED), 0u) << c.what;
        EXPECT_TRUE(requests(w()).empty()) << c.what;
    }
}

// A null broadcast's reliability time shortens the wait for a sender's gaps only when it comes
// from that sender's own address.
TEST_F(QrdpRecv, OnlyTheSendersOwnNullBroadcastShortensItsReliability)
{
    struct Case {
        const char *what;
        zinq_ipaddr32 from;
        bool givenUpAfterOneSecond;
    };
    const Case cases[] = {
        {"from another host", ip("10.0.0.66"), false},
        {"from the sender", kSender, true},
    };
    for (const Case &c : cases) {
        start(Options{});
        in({1001, 0x4000 | 100, kInstance, kSender, 1});
        w().inject(nullBroadcast(1001, 0x4000 | 1, 1.0), c.from, kSenderPort);
        in({1003, 0x4000 | 100, kInstance, kSender, 3}); // 1002 never comes
        w().run(5);
        EXPECT_EQ(lossCount(w(), QRDP_ERR_IN_NOT_SATISFIED), c.givenUpAfterOneSecond ? 1u : 0u)
            << c.what;
        w().run(60);
        EXPECT_EQ(lossCount(w(), QRDP_ERR_IN_NOT_SATISFIED), 1u) << c.what;
        EXPECT_EQ(deliveredImages(w()), (std::vector<zinq_u32>{1, 3})) << c.what;
    }
}

// A flood of new senders: no more than QZD_MAX_SENDERS are kept (the refusal said once), every
// silent one is forgotten after the reliability time and two null-broadcast periods, and a
// sender that keeps speaking is kept and delivered throughout.
TEST_F(QrdpRecv, SendersAreBoundedAndSilentOnesForgotten)
{
    LogCapture log;
    auto flood = [&](zinq_u32 base) {
        for (zinq_u32 i = 0; i < QZD_MAX_SENDERS + 20; i++) {
            const zinq_ipaddr32 host = htonl(0x0A010000u + base + i);
            w().inject(data({1001, 0x4000 | 100, kInstance, host, 0}), host, kSenderPort);
        }
    };
    flood(0);
    EXPECT_EQ(_qzd_MulticastTxSources(World::kPort), QZD_MAX_SENDERS);
    const std::string refusal = "qrdp: 1024 senders already; packets of further senders are dropped.";
    std::string text = log.text();
    ASSERT_NE(text.find(refusal), std::string::npos) << text;
    EXPECT_EQ(text.find(refusal), text.rfind(refusal)) << text;
    in({1001, 0x4000 | 100, kInstance, kSender, 1}); // refused: the table is full
    EXPECT_TRUE(deliveredFrom(w(), kSender).empty());
    EXPECT_EQ(_qzd_HasSession(World::kPort, ip("239.1.1.1"), kSender, 0, ZINQ_FALSE), 0);

    // 60 s of reliability and two 30 s periods of silence, and one sweep more.
    w().run(60 + 2 * QRDP_NULL_BC_PERIOD + QRDP_NULL_BC_PERIOD + 1);
    EXPECT_EQ(_qzd_MulticastTxSources(World::kPort), 0u);
    zinq_u32 image = 1;
    in({1001, 0x4000 | 100, kInstance, kSender, image});
    // The flood again, while A goes on speaking every ten seconds.
    flood(5000);
    for (int tick = 0; tick < 20; tick++) {
        w().run(10);
        image++;
        in({1000 + image, 0x4000 | 100, kInstance, kSender, image});
    }
    EXPECT_EQ(_qzd_HasSession(World::kPort, ip("239.1.1.1"), kSender, 0, ZINQ_FALSE), 1);
    EXPECT_EQ(_qzd_MulticastTxSources(World::kPort), 1u);
    std::vector<zinq_u32> expected;
    for (zinq_u32 n = 1; n <= image; n++) expected.push_back(n);
    EXPECT_EQ(deliveredFrom(w(), kSender), expected);
}

// Many senders each opening a gap as wide as one sender may be waited for: what the session
// waits for in all stays bounded, and an honest sender's gap is still repaired.
TEST_F(QrdpRecv, WhatASessionWaitsForIsBoundedAcrossItsSenders)
{
    LogCapture log;
    in({1001, 0x4000 | 100, kInstance, kSender, 1});
    const zinq_u32 records = gQzdQrdpRecords.load();
    for (zinq_u32 i = 0; i < 50; i++) {
        const zinq_ipaddr32 host = htonl(0x0A020000u + i);
        // The window code: "I hold 16383 x 1024 numbers", so the whole gap is waited for.
        w().inject(data({1001, 0x8000 | 0x3FFF, kInstance, host, 0}), host, kSenderPort);
        w().inject(data({1001 + QRDP_MAX_GAP, 0x8000 | 0x3FFF, kInstance, host, 0}), host,
                   kSenderPort);
    }
    EXPECT_LE(gQzdQrdpRecords.load() - records, QRDP_SESSION_SPAN + 2 * 50);
    EXPECT_NE(log.text().find("qrdp: senders on port 7550 wait for 131072 numbers; older numbers "
                              "of new gaps are given up."),
              std::string::npos)
        << log.text();
    w().run(120); // the flood's gaps are given up
    in({1003, 0x4000 | 100, kInstance, kSender, 3});
    in({1002, 0x4000 | 100, kInstance, kSender, 2});
    EXPECT_EQ(deliveredFrom(w(), kSender), (std::vector<zinq_u32>{1, 2, 3}));
}

TEST_F(QrdpRecv, MalformedDataIsDroppedAndCounted)
{
    struct Case {
        const char *what;
        std::vector<zinq_u8> bytes;
    };
    std::vector<Case> cases;
    auto withHeader = [](std::vector<zinq_u8> b, size_t at, zinq_u32 v, int width) {
        if (width == 4) _qzdQrdp_SetU32(b.data() + at, v);
        else _qzdQrdp_SetU16(b.data() + at, static_cast<zinq_u16>(v));
        return b;
    };
    std::vector<zinq_u8> good = data({1001, 0x4000 | 100, kInstance, kSender, 1});
    cases.push_back({"total differs from the unfragmented length", withHeader(good, 24, 5000, 4)});
    cases.push_back({"fragment length beyond the datagram", withHeader(good, 28, 41, 2)});
    cases.push_back({"short fragment before the last",
                     data({1001, 0x4000 | 100, kInstance, kSender, 1, 40, 3000, 1})});
    cases.push_back({"total beyond 65535 fragments",
                     data({1001, 0x4000 | 100, kInstance, kSender, 1, 1432,
                           QRDP_MAX_BATCH + 1, 1})});
    cases.push_back({"bad magic", withHeader(good, 0, 0x12345678, 4)});
    for (const auto &c : cases) {
        w().serviceReports.clear();
        w().inject(c.bytes, kSender, kSenderPort);
        ASSERT_EQ(w().serviceReports.size(), 1u) << c.what;
        EXPECT_EQ(w().serviceReports[0].index, QRDP_ERR_BAD_PACKET) << c.what;
        EXPECT_EQ(w().serviceReports[0].host, kSender) << c.what;
    }
    EXPECT_TRUE(w().delivered.empty());
    EXPECT_EQ(_qzd_MulticastTxSources(World::kPort), 0u);
    // Too short for its kind: ignored without a word.
    w().inject(std::vector<zinq_u8>(good.begin(), good.begin() + 31), kSender, kSenderPort);
    w().inject(std::vector<zinq_u8>(19, 0), kSender, kSenderPort);
    EXPECT_TRUE(w().serviceReports.size() == 1u);
}

TEST_F(QrdpRecv, DecodeDropsOwnAndAnonymousDatagrams)
{
    struct Case {
        const char *what;
        zinq_ipaddr32 sourceId, from;
        zinq_u32 length;
        int process;
    };
    const zinq_ipaddr32 own = ip("10.0.0.2");
    const Case cases[] = {
        {"from another daemon", kSender, kSender, 32, 1},
        {"our own, looped back", own, own, 32, 0},
        {"source id 0", 0, kSender, 32, 0},
        {"source id all ones", 0xFFFFFFFFu, kSender, 32, 0},
        {"from address 0", kSender, 0, 32, 0},
        {"too short to judge", 0, 0, 23, 1},
    };
    for (const auto &c : cases) {
        std::vector<zinq_u8> bytes = data({1001});
        _qzdQrdp_SetU32(bytes.data() + 12, 0xEF010101);
        memcpy(bytes.data() + 4, &c.sourceId, 4);
        zinq_ipaddr32 destination = 1;
        EXPECT_EQ(_qzd_DecodePacket(bytes.data(), World::kPort, c.from, &destination, c.length, own),
                  c.process)
            << c.what;
        EXPECT_EQ(destination, ip("239.1.1.1")) << c.what;
    }
}

TEST_F(QrdpRecv, ReassemblesFragmentsAndCountsOnesThatCannotBeDelivered)
{
    const zinq_u32 total = 3000;
    in({1001, 0x4000 | 100, kInstance, kSender, 0, 1432, total, 2}); // start unheard
    in({1002, 0x4000 | 100, kInstance, kSender, 0, total - 2 * 1432, total, 3});
    EXPECT_EQ(lossCount(w(), QRDP_ERR_IN_NOT_SATISFIED), 2u);
    in({1003, 0x4000 | 100, kInstance, kSender, 7, 1432, total, 1});
    in({1005, 0x4000 | 100, kInstance, kSender, 0, total - 2 * 1432, total, 3});
    EXPECT_TRUE(w().delivered.empty()); // the middle fragment is awaited
    in({1004, 0x4000 | 100, kInstance, kSender, 0, 1432, total, 2});
    ASSERT_EQ(w().delivered.size(), 1u);
    EXPECT_EQ(w().delivered[0].bytes.size(), total);
    EXPECT_EQ(_qzdQrdp_GetU32(w().delivered[0].bytes.data() + 4), 7u);
}

TEST_F(QrdpRecv, ABackoffSettingBelowOneMillisecondStillWorks)
{
    Options options;
    options.maxNakBackoff = 0.0004;
    start(options);
    in({1001, 0x4000 | 100, kInstance, kSender, 1});
    in({1003, 0x4000 | 100, kInstance, kSender, 3});
    w().run(0.001);
    ASSERT_EQ(requests(w()).size(), 1u);
    EXPECT_EQ(requests(w())[0].requested(), std::vector<zinq_u32>{1002});
}

TEST_F(QrdpRecv, ReportsLeaveWithNoSessionLocked)
{
    // Another thread walks every session while the report is made: it would wait forever
    // for a session lock the reporting thread still held.
    int walked = 0;
    w().onReport = [&] {
        auto walk = std::async(std::launch::async, [] {
            zinq_u64 bytes = 0;
            _qzd_MulticastReceiveMemory(&bytes);
            return bytes;
        });
        ASSERT_EQ(walk.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        walked++;
    };
    in({1001, 0x4000 | 100, kInstance, kSender, 1});
    in({1003, 0x4000 | 100, kInstance, kSender, 3}); // error 7
    EXPECT_EQ(walked, 1);
    w().onReport = nullptr;
}

// A packet for which the port has no session names its own sender in the error, not this
// daemon: data or a request addressed to a group on a port that is not keyed by address.
TEST(QrdpErrors, PacketsWithoutSessionNameTheirSender)
{
    World w;
    const zinq_ipport16 port = htons(4321);
    w.inject(data({1001, 0x4000 | 1, kInstance, kSender, 1}), kSender, port);
    std::vector<zinq_u8> request = control(QRDP_REQUEST, 4, QRDP_REQUEST_WINDOW, kInstance, 28);
    _qzdQrdp_SetU32(request.data() + 24, 1001);
    w.inject(request, ip("10.0.0.8"), htons(4322));
    // control() leaves the destination at 0: a request naming a group is made by hand.
    _qzdQrdp_SetU32(request.data() + 12, ntohl(ip("239.1.1.1")));
    w.inject(request, ip("10.0.0.8"), htons(4322));
    std::vector<zinq_u8> group = data({1001, 0x4000 | 1, kInstance, kSender, 1});
    _qzdQrdp_SetU32(group.data() + 12, ntohl(ip("239.1.1.1")));
    w.inject(group, kSender, port);
    ASSERT_EQ(w.serviceReports.size(), 2u);
    EXPECT_EQ(w.serviceReports[0].index, QRDP_ERR_REQ_DEST_PRESENT);
    EXPECT_EQ(w.serviceReports[0].host, ip("10.0.0.8"));
    EXPECT_EQ(w.serviceReports[0].port, htons(4322));
    EXPECT_EQ(w.serviceReports[1].index, QRDP_ERR_DEST_PRESENT);
    EXPECT_EQ(w.serviceReports[1].host, kSender);
    EXPECT_EQ(w.serviceReports[1].port, port);
}

// Pending errors of a session are summed per (error, host, port): two daemons sharing one
// address are reported apart.
TEST(QrdpErrors, PendingErrorsAreKeptApartByPort)
{
    World w;
    qzdNetworkRec *n = w.sendNetwork("10.0.0.1", "239.1.1.1");
    auto *s = static_cast<qzdQrdpSessionRec *>(calloc(1, sizeof(qzdQrdpSessionRec)));
    ASSERT_TRUE(createGeneralInfo(s, n, World::kPort, n->interface, 0, 1,
                                  [](qzdQrdpSessionRec *) {}, ZINQ_FALSE));
    ASSERT_TRUE(_qzdQrdp_CallbackEnter(s));
    _qzdQrdp_ReportError(s, QRDP_ERR_GAP, kSender, htons(7000), 1);
    _qzdQrdp_ReportError(s, QRDP_ERR_GAP, kSender, htons(7001), 2);
    _qzdQrdp_ReportError(s, QRDP_ERR_GAP, kSender, htons(7000), 3);
    _qzdQrdp_CallbackExit(s);
    ASSERT_EQ(w.reports.size(), 2u);
    EXPECT_EQ(w.reports[0].port, htons(7000));
    EXPECT_EQ(w.reports[0].count, 4u);
    EXPECT_EQ(w.reports[1].port, htons(7001));
    EXPECT_EQ(w.reports[1].count, 2u);
    _qzdQrdp_Release(s);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
