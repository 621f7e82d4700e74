// Daemons on several hosts: each host a network namespace of its own (tests/support/netns.h),
// joined by a bridge; applications are clients of their host's daemon through the library.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/localsync.h"
#include "support/netns.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Cluster;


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
    ZINQ_NEEDS_NAMESPACES();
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
    ASSERT_TRUE(zinqtest::syncLocal(transport, queue, kSyncSubject, state.synced));
    fprintf(state.out, "ready\n");
    fflush(state.out);

    const std::string go = env("ZINQ_TEST_GO"), stop = env("ZINQ_TEST_STOP");
    ASSERT_TRUE(zinqtest::dispatchWhile(
        queue, [&] { return go.empty() || exists(go) || exists(stop); }, 300));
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
    ASSERT_TRUE(zinqtest::syncLocal(transport, queue, kSyncSubject, state.synced));
    fprintf(state.out, "go\n");
    fflush(state.out);
    EXPECT_TRUE(zinqtest::dispatchWhile(queue, [&] { return exists(stop); }, 600));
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
constexpr const char *kGroup = "239.231.1.1";

// A receive network joins its groups when it is made; with -lazy-join with the first ordinary
// subscription of a client. The port's receive socket is bound on every address; its send
// socket is the only other one.
TEST(MultiHost, GroupsJoinedAtCreationOrWithTheFirstSubscription)
{
    ZINQ_NEEDS_NAMESPACES();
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
        EXPECT_EQ(cluster.igmp(0).find(zinqtest::igmpText(kGroup)) == std::string::npos, lazy)
            << lazy << cluster.igmp(0);
        const std::string udp =
            zinqtest::shellOutput("ip netns exec " + cluster.netns(0) + " cat /proc/net/udp");
        EXPECT_NE(udp.find("00000000:1DCF"), std::string::npos) << udp;
        // Beside it only the send socket of (port, interface): two sockets in all.
        EXPECT_EQ(std::count(udp.begin(), udp.end(), '\n'), 3) << udp;
        client.go();
        ASSERT_TRUE(client.waitFor("go")) << client.report();
        EXPECT_NE(cluster.igmp(0).find(zinqtest::igmpText(kGroup)), std::string::npos)
            << lazy << cluster.igmp(0);
        EXPECT_EQ(client.stop(), 0) << client.report();
    }
}

// Datagrams sent to the group from another host reach the daemon's receive thread, where the
// test options drop them: -loss logs its rate, -start-blackout its end.
TEST(MultiHost, LossAndBlackoutOptionsDropReceivedPackets)
{
    ZINQ_NEEDS_NAMESPACES();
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

// ---- daemons on several hosts ----

constexpr const char *kService = "7631";
constexpr uint16_t kServicePort = 7631;
constexpr const char *kLoss = "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST";
constexpr const char *kRestarted = "_QZ.INFO.SYSTEM.DAEMON.RESTARTED";

// The "n" of every line of a subject, in arrival order.
std::vector<zinq_u32> numbers(const Client &client, const std::string &subject)
{
    std::vector<zinq_u32> out;
    for (const auto &line : lines(client.child)) {
        if (line.compare(0, subject.size() + 3, subject + " n=") != 0) continue;
        out.push_back(static_cast<zinq_u32>(strtoul(line.c_str() + subject.size() + 3, nullptr, 10)));
    }
    return out;
}

std::vector<zinq_u32> range(zinq_u32 first, zinq_u32 last)
{
    std::vector<zinq_u32> out;
    for (zinq_u32 n = first; n <= last; n++) out.push_back(n);
    return out;
}

// The lines of a subject that are advisories ("<subject> host=... lost=...").
std::vector<std::string> advisories(const Client &client, const std::string &subject)
{
    std::vector<std::string> out;
    for (const auto &line : lines(client.child))
        if (line.compare(0, subject.size() + 1, subject + " ") == 0) out.push_back(line);
    return out;
}

// Daemons on `hosts` hosts with the same service; a subscriber client on every host but 0.
struct Network {
    Cluster cluster;
    std::vector<std::unique_ptr<Client>> subscribers;

    Network(int hosts, std::vector<std::string> args) : cluster(hosts)
    {
        if (!cluster.ok()) return;
        for (int h = 0; h < hosts; h++) cluster.startDaemon(h, args);
        for (int h = 1; h < hosts; h++)
            subscribers.push_back(std::make_unique<Client>(
                cluster, h,
                std::vector<std::pair<std::string, std::string>>{
                    {"ZINQ_TEST_SERVICE", kService},
                    {"ZINQ_TEST_NETWORK", cluster.networkSpec(h, kGroup)},
                    {"ZINQ_TEST_LISTEN", std::string("t.x,t.w,") + kLoss + "," + kRestarted}}));
    }
    bool ready()
    {
        for (int h = 0; h < cluster.hosts(); h++)
            if (!cluster.daemon(h).ready()) return false;
        for (auto &s : subscribers)
            if (!s->waitFor("ready")) return false;
        return true;
    }
    // A publisher on host 0: `count` messages of `size` payload bytes on the subject, sent at
    // once.
    std::unique_ptr<Client> publish(zinq_u32 count, zinq_u32 size, const char *subject = "t.x")
    {
        auto publisher = std::make_unique<Client>(
            cluster, 0,
            std::vector<std::pair<std::string, std::string>>{
                {"ZINQ_TEST_SERVICE", kService},
                {"ZINQ_TEST_NETWORK", cluster.networkSpec(0, kGroup)},
                {"ZINQ_TEST_PUBLISH", subject},
                {"ZINQ_TEST_COUNT", std::to_string(count)},
                {"ZINQ_TEST_SIZE", std::to_string(size)}});
        if (publisher->waitFor("ready")) publisher->go();
        return publisher;
    }
    std::string logs()
    {
        std::string text = cluster.logs();
        for (auto &s : subscribers) text += "---- client\n" + s->report();
        return text;
    }
};

// A publisher on host A, subscribers on B and C: every message arrives once and in order, also
// when a tenth of B's incoming datagrams are lost and retransmissions repair the gaps.
TEST(MultiHost, EveryMessageArrivesOnceInOrderAlsoWithLoss)
{
    ZINQ_NEEDS_NAMESPACES();
    constexpr zinq_u32 kCount = 3000;
    for (double loss : {0.0, 10.0}) {
        // A sender that falls quiet tells of its last packet only in its null broadcasts, sent
        // 0.4, 1.7, 8.7 and 24.7 s after it while it still holds packets: with 20 s of
        // reliability only the first three. A receiver that loses the last packet and those
        // three never learns that it exists (on a busy machine the first two may come while the
        // receiver's socket is still full of repairs), so the senders here hold packets for 60 s
        // and a fifth null broadcast goes out at 49.7 s.
        Network net(3, {"-reliability", "60"});
        ASSERT_TRUE(net.cluster.ok() && net.ready()) << net.logs();
        // A receiver takes a sender's stream up from the first packet it gets: a first message
        // starts the stream before the loss does.
        {
            auto warmUp = net.publish(1, 100, "t.w");
            for (auto &s : net.subscribers) ASSERT_TRUE(s->waitFor("t.w n=1")) << net.logs();
        }
        if (loss > 0) {
            ASSERT_TRUE(net.cluster.dropRandom(1, kServicePort, loss));
        }
        auto publisher = net.publish(kCount, 100);
        // A loaded machine slows the whole stream down: the wait gives up only when no message
        // has come for a minute, well past the time the daemons take to repair a gap.
        for (auto &s : net.subscribers)
            EXPECT_TRUE(zinqtest::waitForProgress([&] { return numbers(*s, "t.x").size(); },
                                                  kCount, 60))
                << loss << net.logs();
        for (auto &s : net.subscribers) {
            EXPECT_EQ(numbers(*s, "t.x"), range(1, kCount)) << loss;
            EXPECT_TRUE(advisories(*s, kLoss).empty()) << loss;
        }
    }
}

// The last data packet of a burst lost at B: only the sender's null broadcasts tell B that it
// exists; B asks for it and gets it again.
TEST(MultiHost, TailLossFoundThroughNullBroadcasts)
{
    ZINQ_NEEDS_NAMESPACES();
    Network net(2, {"-reliability", "20"});
    ASSERT_TRUE(net.cluster.ok() && net.ready()) << net.logs();
    zinqtest::Observer observer(net.cluster.netns(1), 0);
    ASSERT_TRUE(observer.ok());
    // One 1000-byte message per packet after A's HOST.START (1001, sent when the publisher
    // connects): the third, sequence number 1004 (header bytes 20-23), is the tail; only its
    // first copy is dropped.
    ASSERT_TRUE(net.cluster.dropMatching(1, kServicePort, 20, 4, 1004, true));
    auto publisher = net.publish(3, 1000);
    Client &b = *net.subscribers[0];
    ASSERT_TRUE(b.waitFor("t.x n=3", 60)) << net.logs();
    EXPECT_EQ(numbers(b, "t.x"), range(1, 3));
    // On B's wire (seen before the drop): 1004, a null broadcast announcing it, B's request,
    // and 1004 again.
    auto type = [](const zinqtest::WireDatagram &d) { return d.payload[16] << 8 | d.payload[17]; };
    auto number = [](const zinqtest::WireDatagram &d) {
        return zinq_u32(d.payload[20]) << 24 | d.payload[21] << 16 | d.payload[22] << 8 | d.payload[23];
    };
    std::vector<std::string> steps;
    ASSERT_TRUE(zinqtest::waitFor([&] {
        steps.clear();
        for (const auto &d : observer.datagrams()) {
            if (d.payload.size() < 24) continue;
            if (type(d) == 1 && number(d) == 1004) steps.push_back("data 1004");
            if (type(d) == 4 && number(d) == 1004 && !steps.empty() && steps.back() != "null")
                steps.push_back("null");
            if (type(d) == 3 && d.outgoing) steps.push_back("request");
        }
        return steps.size() >= 4;
    })) << steps.size();
    EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 4),
              (std::vector<std::string>{"data 1004", "null", "request", "data 1004"}));
}

// A packet B can never get (every copy is dropped) is given up and reported to B's clients
// with the sender and the count; the messages after it are still delivered.
TEST(MultiHost, GapTheSenderNoLongerHoldsIsReportedAndDeliveryGoesOn)
{
    ZINQ_NEEDS_NAMESPACES();
    Network net(2, {"-reliability", "2"});
    ASSERT_TRUE(net.cluster.ok() && net.ready()) << net.logs();
    // Sequence number 1003 (header bytes 20-23) of data: the second message, one per packet
    // after A's HOST.START (1001, sent when the publisher connects).
    ASSERT_TRUE(net.cluster.dropMatching(1, kServicePort, 20, 4, 1003));
    auto publisher = net.publish(5, 1000);
    Client &b = *net.subscribers[0];
    ASSERT_TRUE(b.waitFor(std::string(kLoss) + " host=" + net.cluster.address(0) + " lost=1", 60))
        << net.logs();
    ASSERT_TRUE(b.waitFor("t.x n=5", 60)) << net.logs();
    EXPECT_EQ(numbers(b, "t.x"), (std::vector<zinq_u32>{1, 3, 4, 5}));
}

// A sender daemon that restarts: B's clients are told, and the new stream is taken up.
TEST(MultiHost, RestartedSenderIsReportedAndItsNewStreamTakenUp)
{
    ZINQ_NEEDS_NAMESPACES();
    Network net(2, {"-reliability", "5"});
    ASSERT_TRUE(net.cluster.ok() && net.ready()) << net.logs();
    Client &b = *net.subscribers[0];
    {
        auto first = net.publish(3, 100);
        ASSERT_TRUE(b.waitFor("t.x n=3", 60)) << net.logs();
    }
    // The new daemon's stream needs another instance word: a later second.
    const time_t stopped = time(nullptr);
    net.cluster.stopDaemon(0);
    ASSERT_TRUE(zinqtest::waitFor([&] { return time(nullptr) > stopped; }, 5));
    net.cluster.startDaemon(0, {"-reliability", "5"});
    ASSERT_TRUE(net.cluster.daemon(0).ready()) << net.logs();
    auto second = net.publish(3, 100);
    ASSERT_TRUE(b.waitFor(std::string(kRestarted) + " host=" + net.cluster.address(0), 60))
        << net.logs();
    ASSERT_TRUE(zinqtest::waitFor([&] { return numbers(b, "t.x").size() == 6; }, 60)) << net.logs();
    EXPECT_EQ(numbers(b, "t.x"), (std::vector<zinq_u32>{1, 2, 3, 1, 2, 3}));
    EXPECT_EQ(advisories(b, kRestarted).size(), 1u);
}

// The first data packet of a session on the wire, byte for byte: magic, source id, instance
// word, destination (0: the network is not keyed), type 1, window code (one packet held),
// sequence 1001, total and fragment length, fragment index 0; its payload the message images.
TEST(MultiHost, DataHeaderOnTheWire)
{
    ZINQ_NEEDS_NAMESPACES();
    Network net(2, {"-reliability", "20"});
    ASSERT_TRUE(net.cluster.ok() && net.ready()) << net.logs();
    zinqtest::Observer observer(net.cluster.netns(1), kServicePort);
    ASSERT_TRUE(observer.ok());
    const time_t before = time(nullptr);
    auto publisher = net.publish(1, 100);
    ASSERT_TRUE(net.subscribers[0]->waitFor("t.x n=1", 60)) << net.logs();
    // The observer reads on a thread of its own: the packet may reach it after the client.
    std::vector<uint8_t> p;
    ASSERT_TRUE(zinqtest::waitFor([&] {
        for (const auto &d : observer.datagrams())
            if (d.source == net.cluster.addressValue(0) && d.payload.size() > 32 &&
                d.payload[17] == 1) {
                p = d.payload;
                EXPECT_EQ(d.destination, ntohl(inet_addr(kGroup)));
                return true;
            }
        return false;
    }));
    auto u32 = [&](size_t at) { return zinq_u32(p[at]) << 24 | p[at + 1] << 16 | p[at + 2] << 8 | p[at + 3]; };
    auto u16 = [&](size_t at) { return static_cast<zinq_u16>(p[at] << 8 | p[at + 1]); };
    EXPECT_EQ(u32(0), 0x88FA6923u);
    EXPECT_EQ(u32(4), net.cluster.addressValue(0));
    // The session's instance id: its creation time (one more when its table entry was made in
    // the same second), bit 31 clear without -reuse-port.
    EXPECT_EQ(u32(8) & 0x80000000u, 0u);
    EXPECT_GE(static_cast<time_t>(u32(8)), before - 60);
    EXPECT_LE(static_cast<time_t>(u32(8)), time(nullptr) + 1);
    EXPECT_EQ(u32(12), 0u);
    EXPECT_EQ(u16(16), 1u);
    EXPECT_EQ(u16(18), 0x4001u);
    EXPECT_EQ(u32(20), 1001u);
    EXPECT_EQ(u32(24), p.size() - 32);
    EXPECT_EQ(u16(28), p.size() - 32);
    EXPECT_EQ(u16(30), 0u);
    // The payload is a run of whole message images: size word, then the message magic.
    EXPECT_EQ(u32(32), p.size() - 32);
    EXPECT_EQ(u32(36), 0x9955EEAAu);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
