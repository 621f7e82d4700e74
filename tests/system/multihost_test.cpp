// Daemons on several hosts: each host a network namespace of its own (tests/support/netns.h),
// joined by a bridge; applications are clients of their host's daemon through the library.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "zinq/zinq.h"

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

// ---- the client that tests run in a host (MultiHostClient.Run) ----
//
// Its environment: ZINQ_TEST_SERVICE and ZINQ_TEST_NETWORK of its transport; ZINQ_TEST_LISTEN
// (subjects, comma-separated) listened to from the start; ZINQ_TEST_GO, a file it waits for
// before it subscribes to ZINQ_TEST_LATER and publishes ZINQ_TEST_COUNT messages (field "n"
// from 1, ZINQ_TEST_SIZE bytes of payload) on ZINQ_TEST_PUBLISH; ZINQ_TEST_STOP, a file that
// ends it. It writes "ready" once its first subscriptions are in force, "go" once the later ones
// are and its messages are sent, and one line per message received: the subject, then "n",
// "host" and "lost" when the message has them.

std::string env(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

bool exists(const std::string &path)
{
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

// A file the parent creates to tell a client to go on.
void touch(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f != nullptr) fclose(f);
}

struct ClientState {
    FILE *out = nullptr;
    bool synced = false;
};

constexpr const char *kSyncSubject = "_LOCAL.zqsync";

void onClientMessage(zinqEvent, zinqMsg message, void *closure)
{
    auto *state = static_cast<ClientState *>(closure);
    const char *subject = nullptr;
    if (zinqMsg_GetSendSubject(message, &subject) != ZINQ_OK) return;
    if (strcmp(subject, kSyncSubject) == 0) {
        state->synced = true;
        return;
    }
    std::string line = subject;
    zinq_u32 n = 0;
    const char *host = nullptr;
    zinq_i32 lost = 0;
    if (zinqMsg_GetU32Ex(message, "n", &n, 0) == ZINQ_OK) line += " n=" + std::to_string(n);
    if (zinqMsg_GetStringEx(message, "host", &host, 0) == ZINQ_OK) line += std::string(" host=") + host;
    if (zinqMsg_GetI32Ex(message, "lost", &lost, 0) == ZINQ_OK) line += " lost=" + std::to_string(lost);
    fprintf(state->out, "%s\n", line.c_str());
    fflush(state->out);
}

// Dispatches until `condition` holds or the seconds have passed.
bool dispatchWhile(zinqQueue queue, const std::function<bool()> &condition, double seconds)
{
    return zinqtest::waitFor(
        [&] {
            zinqQueue_TimedDispatch(queue, 0.01);
            return condition();
        },
        seconds);
}

// Our own local message back: the daemon has every subscription made before it.
bool sync(zinqTransport transport, zinqQueue queue, ClientState &state)
{
    state.synced = false;
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    zinqMsg_SetSendSubject(m, kSyncSubject);
    zinqTransport_Send(transport, m);
    zinqMsg_Destroy(m);
    return dispatchWhile(queue, [&] { return state.synced; }, 30);
}

TEST(MultiHostClient, Run)
{
    ZINQ_CHILD_ONLY();
    ClientState state;
    state.out = fopen(env("ZINQ_TEST_RESULT").c_str(), "a");
    ASSERT_NE(state.out, nullptr);
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    zinqTransport transport = 0;
    ASSERT_EQ(zinqTransport_Create(&transport, env("ZINQ_TEST_SERVICE").c_str(),
                                   env("ZINQ_TEST_NETWORK").c_str(),
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    std::vector<std::string> subjects = split(env("ZINQ_TEST_LISTEN"));
    subjects.push_back(kSyncSubject);
    auto listen = [&](const std::vector<std::string> &list) {
        for (const auto &subject : list) {
            zinqEvent event = 0;
            ASSERT_EQ(zinqEvent_CreateListener(&event, queue, onClientMessage, transport,
                                               subject.c_str(), &state),
                      ZINQ_OK);
        }
    };
    listen(subjects);
    ASSERT_TRUE(sync(transport, queue, state));
    fprintf(state.out, "ready\n");
    fflush(state.out);

    const std::string go = env("ZINQ_TEST_GO"), stop = env("ZINQ_TEST_STOP");
    ASSERT_TRUE(dispatchWhile(queue, [&] { return go.empty() || exists(go) || exists(stop); },
                              300));
    listen(split(env("ZINQ_TEST_LATER")));
    const std::string publish = env("ZINQ_TEST_PUBLISH");
    const zinq_u32 count = static_cast<zinq_u32>(atoi(env("ZINQ_TEST_COUNT").c_str()));
    const std::vector<zinq_u8> payload(static_cast<size_t>(atoi(env("ZINQ_TEST_SIZE").c_str())));
    for (zinq_u32 n = 1; !publish.empty() && n <= count; n++) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        zinqMsg_SetSendSubject(m, publish.c_str());
        zinqMsg_AddU32Ex(m, "n", n, 0);
        if (!payload.empty())
            zinqMsg_AddOpaqueEx(m, "p", payload.data(), static_cast<zinq_u32>(payload.size()), 0);
        ASSERT_EQ(zinqTransport_Send(transport, m), ZINQ_OK);
        zinqMsg_Destroy(m);
    }
    ASSERT_TRUE(sync(transport, queue, state));
    fprintf(state.out, "go\n");
    fflush(state.out);
    EXPECT_TRUE(dispatchWhile(queue, [&] { return exists(stop); }, 600));
    fclose(state.out);
    zinq_Close();
}

// Lines of a client's result file.
std::vector<std::string> lines(const zinqtest::ChildRun &child)
{
    std::vector<std::string> out;
    std::stringstream in(child.result());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool hasLine(const zinqtest::ChildRun &child, const std::string &wanted)
{
    for (const auto &line : lines(child))
        if (line == wanted) return true;
    return false;
}

// A client of a host's daemon, stopped (through its stop file) when it goes out of scope.
struct Client {
    zinqtest::TempDir files;
    zinqtest::ChildRun child;
    Client(Cluster &cluster, int host, std::vector<std::pair<std::string, std::string>> env)
    {
        env.push_back({"ZINQ_TEST_GO", files.file("go")});
        env.push_back({"ZINQ_TEST_STOP", files.file("stop")});
        cluster.runClient(child, host, "MultiHostClient.Run", env);
    }
    ~Client() { stop(); }
    void go() { touch(files.file("go")); }
    int stop()
    {
        touch(files.file("stop"));
        return child.wait(60);
    }
    bool waitFor(const std::string &line, double seconds = 60)
    {
        return zinqtest::waitFor([&] { return hasLine(child, line); }, seconds);
    }
    std::string report() const { return child.result() + child.out() + child.err(); }
};

// /proc/net/igmp shows a group as the hexadecimal of its network-order word read on this host.
std::string igmpText(const char *group)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", inet_addr(group));
    return text;
}

constexpr const char *kGroup = "239.231.1.1";

// A receive network joins its groups when it is made; with -lazy-join with the first ordinary
// subscription of a client. The port's receive socket is bound on every address.
TEST(MultiHost, GroupsJoinedAtCreationOrWithTheFirstSubscription)
{
    SKIP_WITHOUT_NAMESPACES();
    for (bool lazy : {false, true}) {
        Cluster cluster(1);
        ASSERT_TRUE(cluster.ok());
        std::vector<std::string> args = {"-reliability", "2"};
        if (lazy) args.push_back("-lazy-join");
        zinqtest::Daemon &daemon = cluster.startDaemon(0, args);
        ASSERT_TRUE(daemon.ready()) << daemon.log();
        Client client(cluster, 0,
                      {{"ZINQ_TEST_SERVICE", "7631"},
                       {"ZINQ_TEST_NETWORK", cluster.networkSpec(0, kGroup)},
                       {"ZINQ_TEST_LATER", "x.y"}});
        ASSERT_TRUE(client.waitFor("ready")) << client.report() << daemon.log();
        EXPECT_EQ(cluster.igmp(0).find(igmpText(kGroup)) == std::string::npos, lazy)
            << lazy << cluster.igmp(0);
        const std::string udp =
            zinqtest::shellOutput("ip netns exec " + cluster.netns(0) + " cat /proc/net/udp");
        EXPECT_NE(udp.find("00000000:1DCF"), std::string::npos) << udp;
        client.go();
        ASSERT_TRUE(client.waitFor("go")) << client.report();
        EXPECT_NE(cluster.igmp(0).find(igmpText(kGroup)), std::string::npos)
            << lazy << cluster.igmp(0);
        EXPECT_EQ(client.stop(), 0) << client.report();
    }
}

// Datagrams sent to the group from another host reach the daemon's receive thread, where the
// test options drop them: -loss logs its rate, -start-blackout its end.
TEST(MultiHost, LossAndBlackoutOptionsDropReceivedPackets)
{
    SKIP_WITHOUT_NAMESPACES();
    Cluster cluster(3);
    ASSERT_TRUE(cluster.ok());
    zinqtest::Daemon &lossy = cluster.startDaemon(1, {"-loss", "100"});
    zinqtest::Daemon &dark = cluster.startDaemon(2, {"-reliability", "1", "-start-blackout", "0.01"});
    ASSERT_TRUE(lossy.ready() && dark.ready()) << lossy.log() << dark.log();
    Client one(cluster, 1, {{"ZINQ_TEST_SERVICE", "7631"},
                            {"ZINQ_TEST_NETWORK", cluster.networkSpec(1, kGroup)}});
    Client two(cluster, 2, {{"ZINQ_TEST_SERVICE", "7631"},
                            {"ZINQ_TEST_NETWORK", cluster.networkSpec(2, kGroup)}});
    ASSERT_TRUE(one.waitFor("ready") && two.waitFor("ready")) << one.report() << two.report();

    int sender = zinqtest::openSocketIn(cluster.netns(0), AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender, 0);
    struct in_addr interface = {htonl(cluster.addressValue(0))};
    ASSERT_EQ(setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface), 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(7631);
    inet_pton(AF_INET, kGroup, &to.sin_addr);
    const char datagram[32] = {};
    // The blackout lasts the reliability and 15 seconds from its start.
    EXPECT_TRUE(zinqtest::waitFor(
        [&] {
            sendto(sender, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr *>(&to),
                   sizeof to);
            // Paces the datagrams; the condition below is what is waited for.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return lossy.log().find("WARNING: packet-loss rate of 100.000%") != std::string::npos &&
                   dark.log().find("WARNING: Blackout over.") != std::string::npos;
        },
        60))
        << lossy.log() << dark.log();
    close(sender);
}

} // namespace
