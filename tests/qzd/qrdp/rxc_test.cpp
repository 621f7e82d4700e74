// Retransmission control against a test world: with a loss tolerance, a sender sheds the
// requests of a host that asks again for too large a share of what was sent, and a receiver
// that loses too much stops asking; both say so, and both serve normally again once the loss
// has passed.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <vector>

#include "qrdpworld.h"
#include "qzd/qrdp/recv.h"
#include "qzd/qrdp/send.h"

namespace ZINQ_TEST_UNIT {

namespace {

using qrdpworld::Datagram;
using qrdpworld::Images;
using qrdpworld::ip;
using qrdpworld::Options;
using qrdpworld::Report;
using qrdpworld::World;

const zinq_ipaddr32 kRequester = ip("10.0.0.7");
const zinq_ipport16 kRequesterPort = htons(40000);
const zinq_ipaddr32 kSender = ip("10.0.0.9");
constexpr zinq_u32 kInstance = 0x5000;

Options tolerating(double loss)
{
    Options o;
    o.rxcLoss = loss;
    return o;
}

std::vector<zinq_u8> request(const std::vector<zinq_u32> &numbers)
{
    std::vector<zinq_u8> bytes(QRDP_CONTROL_SIZE + 4 * numbers.size());
    qzdQrdpHeaderRec h = {};
    h.magic = QRDP_MAGIC;
    h.sourceId = kRequester;
    h.instance = 77;
    h.type = QRDP_REQUEST;
    h.window = QRDP_REQUEST_WINDOW;
    h.sequence = static_cast<zinq_u32>(4 * numbers.size());
    _qzdQrdp_EncodeHeader(&h, bytes.data(), QRDP_CONTROL_SIZE);
    for (size_t i = 0; i < numbers.size(); i++)
        _qzdQrdp_SetU32(bytes.data() + QRDP_CONTROL_SIZE + 4 * i, numbers[i]);
    return bytes;
}

std::vector<zinq_u8> data(zinq_u32 sequence)
{
    std::vector<zinq_u8> bytes(QRDP_HEADER_SIZE + 40);
    qzdQrdpHeaderRec h = {};
    h.magic = QRDP_MAGIC;
    h.sourceId = kSender;
    h.instance = kInstance;
    h.type = QRDP_DATA;
    h.window = 0x4000 | 100;
    h.sequence = sequence;
    h.totalLength = 40;
    h.fragmentLength = 40;
    _qzdQrdp_EncodeHeader(&h, bytes.data(), QRDP_HEADER_SIZE);
    _qzdQrdp_SetU32(bytes.data() + 32, 40);
    _qzdQrdp_SetU32(bytes.data() + 36, sequence);
    return bytes;
}

zinq_u32 count(const World &w, zinq_u32 index)
{
    zinq_u32 total = 0;
    for (const Report &r : w.reports)
        if (r.index == index) total += r.count;
    return total;
}

size_t countType(const World &w, zinq_u16 type, size_t since = 0)
{
    size_t n = 0;
    for (size_t i = since; i < w.sent.size(); i++) n += w.sent[i].type() == type;
    return n;
}

// A host that asks for the same twenty packets every half second: first served, then shed
// (error 9 for it, nothing retransmitted); once it has been quiet for the reliability time it is
// served again.
TEST(QrdpRxc, ASenderShedsTheRequestsOfAHostThatLosesTooMuch)
{
    size_t served = 0; // retransmissions without retransmission control
    for (double loss : {0.0, 0.1}) {
        World w(tolerating(loss));
        w.setReliability(5);
        qzdNetworkRec *net = w.sendNetwork("10.0.0.1", "239.1.1.1");
        Images batch(std::vector<zinq_u32>(100, 1000));
        ASSERT_EQ(_qzdNetwork_MulticastSend(net, batch.messages()), ZINQ_OK);
        w.run(1);
        std::vector<zinq_u32> wanted;
        for (zinq_u32 n = 1001; n <= 1020; n++) wanted.push_back(n);
        size_t early = 0;
        for (int round = 0; round < 16; round++) {
            w.inject(request(wanted), kRequester, kRequesterPort);
            w.run(0.5);
            if (round == 3) early = countType(w, QRDP_DATA);
        }
        size_t retransmitted = countType(w, QRDP_DATA) - 100;
        if (loss == 0) {
            EXPECT_EQ(count(w, QRDP_ERR_SHED), 0u);
            EXPECT_GE(retransmitted, 6u * 20);
            served = retransmitted;
            continue;
        }
        // The first requests are served; the later ones are shed.
        EXPECT_GE(early - 100, 2u * 20);
        EXPECT_GT(count(w, QRDP_ERR_SHED), 100u);
        EXPECT_LT(retransmitted, served / 2);
        for (const Report &r : w.reports)
            if (r.index == QRDP_ERR_SHED) {
                EXPECT_EQ(r.host, kRequester);
                EXPECT_EQ(r.port, kRequesterPort);
            }

        // Quiet for the reliability time: the host is forgotten and served again.
        w.run(6);
        Images more({1000});
        ASSERT_EQ(_qzdNetwork_MulticastSend(net, more.messages()), ZINQ_OK);
        zinq_u32 last = w.sent.back().header().sequence;
        size_t mark = w.sent.size();
        zinq_u32 shed = count(w, QRDP_ERR_SHED);
        w.inject(request({last}), kRequester, kRequesterPort);
        EXPECT_EQ(countType(w, QRDP_DATA, mark), 1u);
        EXPECT_EQ(count(w, QRDP_ERR_SHED), shed);
    }
}

// A receiver that loses every other packet of a sender that never answers: its repeated
// requests soon exceed the tolerated share of what it receives, and it stops asking (error 10)
// rather than flood the sender. With the loss gone it asks again.
TEST(QrdpRxc, AReceiverThatLosesTooMuchStopsAsking)
{
    for (double loss : {0.0, 0.1}) {
        World w(tolerating(loss));
        w.setReliability(5);
        w.randoms = {37};
        w.receiveNetwork("10.0.0.2", "239.1.1.1");
        zinq_u32 n = 1001;
        for (int tick = 0; tick < 40; tick++) {
            for (int i = 0; i < 5; i++, n += 2) w.inject(data(n), kSender, World::kPort);
            w.run(0.1);
        }
        w.run(3);
        if (loss == 0) {
            EXPECT_EQ(count(w, QRDP_ERR_SUPPRESSED), 0u);
            continue;
        }
        EXPECT_GT(count(w, QRDP_ERR_SUPPRESSED), 0u);
        EXPECT_EQ(w.reports.back().host, kSender);

        // The loss passes: thousands of packets arrive whole; a new gap is asked for.
        w.run(10);
        for (int i = 0; i < 3000; i++, n++) w.inject(data(n), kSender, World::kPort);
        w.run(1);
        zinq_u32 suppressed = count(w, QRDP_ERR_SUPPRESSED);
        size_t mark = w.sent.size();
        w.inject(data(n + 1), kSender, World::kPort);
        w.run(0.5);
        ASSERT_EQ(countType(w, QRDP_REQUEST, mark), 1u);
        EXPECT_EQ(w.sent.back().requested(), std::vector<zinq_u32>{n});
        EXPECT_EQ(count(w, QRDP_ERR_SUPPRESSED), suppressed);
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
