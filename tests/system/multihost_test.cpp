// Daemons on several hosts: each host a network namespace of its own (tests/support/netns.h),
// joined by a bridge; applications are clients of their host's daemon through the library.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/netns.h"

namespace {

using zinqtest::Cluster;

#define SKIP_WITHOUT_NAMESPACES()                                                                  \
    do {                                                                                           \
        if (!Cluster::available()) GTEST_SKIP() << "needs root, iproute2 and nftables";            \
    } while (0)

constexpr const char *kKitGroup = "239.231.0.1";
constexpr uint16_t kKitPort = 7777;

// Sends one datagram from a socket in the host's namespace to the kit's group.
void sendToGroup(int fd, const std::string &text)
{
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kKitPort);
    inet_pton(AF_INET, kKitGroup, &to.sin_addr);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

// The next datagram of a non-blocking socket within the deadline; "" when none came.
std::string receiveText(int fd, double seconds = 5.0)
{
    char buffer[256];
    ssize_t n = -1;
    zinqtest::waitFor([&] { return (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0; },
                      seconds);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

// The kit itself: hosts reach each other by multicast over the bridge, the observer sees the
// datagrams, a loss rule drops exactly what it names, a daemon runs in a host as uid 65534,
// and nothing is left once the cluster goes.
TEST(MultiHost, KitJoinsHostsDropsOnRequestAndCleansUp)
{
    SKIP_WITHOUT_NAMESPACES();
    std::string prefix;
    {
        Cluster cluster(2);
        ASSERT_TRUE(cluster.ok());
        prefix = cluster.netns(0).substr(0, cluster.netns(0).size() - 2);

        int sender = zinqtest::openSocketIn(cluster.netns(0), AF_INET, SOCK_DGRAM, 0);
        int receiver = zinqtest::openSocketIn(cluster.netns(1), AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sender, 0);
        ASSERT_GE(receiver, 0);
        struct in_addr interface = {htonl(cluster.addressValue(0))};
        ASSERT_EQ(setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface), 0);
        struct sockaddr_in any = {};
        any.sin_family = AF_INET;
        any.sin_port = htons(kKitPort);
        ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
        struct ip_mreq join = {};
        inet_pton(AF_INET, kKitGroup, &join.imr_multiaddr);
        join.imr_interface.s_addr = htonl(cluster.addressValue(1));
        ASSERT_EQ(setsockopt(receiver, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);

        zinqtest::Observer observer(cluster.netns(1), kKitPort);
        ASSERT_TRUE(observer.ok());
        sendToGroup(sender, "one");
        EXPECT_EQ(receiveText(receiver), "one");
        ASSERT_TRUE(zinqtest::waitFor([&] { return !observer.datagrams().empty(); }));
        auto seen = observer.datagrams().front();
        EXPECT_EQ(seen.source, cluster.addressValue(0));
        EXPECT_EQ(seen.destinationPort, kKitPort);
        EXPECT_EQ(std::string(seen.payload.begin(), seen.payload.end()), "one");

        // "two" matches the rule ('t' at offset 0); "three" is let through once it is gone.
        ASSERT_TRUE(cluster.dropMatching(1, kKitPort, 1, 2, ('w' << 8) | 'o'));
        sendToGroup(sender, "two");
        sendToGroup(sender, "tea");
        EXPECT_EQ(receiveText(receiver), "tea");
        ASSERT_TRUE(cluster.dropRandom(1, kKitPort, 100));
        sendToGroup(sender, "lost");
        ASSERT_TRUE(cluster.clearLoss(1));
        sendToGroup(sender, "three");
        EXPECT_EQ(receiveText(receiver), "three");
        close(sender);
        close(receiver);

        zinqtest::Daemon &daemon = cluster.startDaemon(0, {});
        ASSERT_TRUE(daemon.ready()) << daemon.err() << daemon.log();
        EXPECT_EQ(zinqtest::procStatus(daemon.pid(), "Uid:").substr(0, 5), "65534");
    }
    EXPECT_EQ(zinqtest::shellOutput("ip netns list").find(prefix), std::string::npos);
}

} // namespace
