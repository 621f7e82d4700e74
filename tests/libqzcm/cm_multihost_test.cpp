// Certified delivery between two hosts (network namespaces with a daemon each): a publisher on
// host A, a certified listener and a plain subscriber on host B. B's UDP is blocked longer than
// the daemons keep their traffic for retransmission: the plain subscriber misses what was sent
// meanwhile, the certified listener still gets every message once, in order.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libqzcm/cm_peer.h"
#include "support/netns.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Cluster;
using zinqtest::Peer;

constexpr const char *kService = "7641";
constexpr uint16_t kServicePort = 7641;
constexpr const char *kGroup = "239.231.4.1";
// Seconds the daemons keep what they sent for retransmission.
constexpr int kReliability = 2;

std::vector<std::string> peerArgs(const Cluster &cluster, int host)
{
    return {kService, cluster.networkSpec(host, kGroup)};
}

std::string daemonOf(Cluster &cluster, int host)
{
    return "tcp:127.0.0.1:" + std::to_string(cluster.daemon(host).port());
}

// The sequence numbers of what a peer printed with `prefix` ("got C.D PUB" or "plain C.D"),
// until `last` came or nothing more arrives.
std::vector<int> collect(Peer &peer, const std::string &prefix, int last)
{
    std::vector<int> seqs;
    for (;;) {
        const std::string line = peer.expect(prefix, seqs.empty() ? 60 : 10);
        if (line.empty()) break;
        seqs.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
        if (seqs.back() == last) break;
    }
    return seqs;
}

TEST(CmMultiHost, TheCertifiedListenerGetsWhatThePlainSubscriberMissed)
{
    ZINQ_NEEDS_NAMESPACES();
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    for (int h = 0; h < 2; h++)
        cluster.startDaemon(h, {"-reliability", std::to_string(kReliability)});
    ASSERT_TRUE(cluster.daemon(0).ready() && cluster.daemon(1).ready());

    Peer pub(daemonOf(cluster, 0), {}, peerArgs(cluster, 0), cluster.prefix(0));
    Peer lsn(daemonOf(cluster, 1), {}, peerArgs(cluster, 1), cluster.prefix(1));
    pub.command("cm PUB");
    ASSERT_EQ(pub.expect("cm "), "cm 0 PUB");
    pub.command("add LSN C.D");
    ASSERT_EQ(pub.expect("added "), "added 0");
    lsn.command("plainlisten C.D");
    ASSERT_EQ(lsn.expect("plainlistening "), "plainlistening 0");
    lsn.command("cm LSN");
    ASSERT_EQ(lsn.expect("cm "), "cm 0 LSN");
    lsn.command("listen C.D");
    ASSERT_EQ(lsn.expect("listening "), "listening 0");
    ASSERT_FALSE(lsn.expect("adv _QZ.INFO.QZCM.REGISTRATION.CERTIFIED.C.D", 60).empty());

    pub.command("send C.D 10");
    ASSERT_EQ(pub.expect("sent "), "sent 0 10");
    ASSERT_EQ(collect(lsn, "got C.D PUB", 10).size(), 10u);

    // B hears nothing from the network for longer than A keeps its traffic.
    ASSERT_TRUE(cluster.dropRandom(1, kServicePort, 100));
    pub.command("send C.D 10");
    ASSERT_EQ(pub.expect("sent "), "sent 0 20");
    // The retention is a span of real time that must pass while B is cut off.
    std::this_thread::sleep_for(std::chrono::seconds(2 * kReliability + 1));
    ASSERT_TRUE(cluster.clearLoss(1));
    pub.command("send C.D 5");
    ASSERT_EQ(pub.expect("sent "), "sent 0 25");

    std::vector<int> expected;
    for (int n = 11; n <= 25; ++n) expected.push_back(n);
    EXPECT_EQ(collect(lsn, "got C.D PUB", 25), expected);
    // The plain subscriber got the messages before and after the cut, and lost some of those
    // sent during it.
    const std::vector<int> plain = collect(lsn, "plain C.D", 25);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.front(), 1);
    EXPECT_EQ(plain.back(), 25);
    EXPECT_LT(plain.size(), 25u);
    EXPECT_TRUE(lsn.expect("got ", 0.5).empty());
}

} // namespace

} // namespace ZINQ_TEST_UNIT
