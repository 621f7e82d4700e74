// A router whose local network goes through a separate qzd: in namespace A a qzd and a qzrd
// whose transports are clients of that qzd, in namespace B a qzrd with its network in its own
// daemon, both on one local network. The routers find each other, elect, learn the qzd's
// clients, survive the qzd going away and coming back, and take a stopping qzd's word.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "libqz/store/recfile.h"
#include "libqz/transport/transport.h"
#include "qzd/daemon.h"
#include "qzd/peeruser.h"
#include "qzd/router/config.h"
#include "qzd/router/protocol.h"
#include "support/child.h"
#include "support/daemon.h"
#include "support/netns.h"
#include "zinq/zinq.h"
#include "routerkit.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Cluster;
using zinqtest::waitFor;
using routerkit::hexOf;
using routerkit::numbers;
using routerkit::touch;

constexpr const char *kService = "7645";
constexpr const char *kGroup = "239.231.8.1";

struct Store : routerkit::Store {
    // One instance with network "LAN" on the host's interface, in the daemon or through one.
    void instance(const Cluster &cluster, int host, const char *name, bool throughDaemon)
    {
        configure([&](qzrd::RoutingConfig &c) {
            char err[256];
            EXPECT_EQ(qzrd::addInstance(c, name, 0, err, sizeof err), ZINQ_OK) << err;
            const std::string network = cluster.networkSpec(host, kGroup);
            EXPECT_EQ(qzrd::addLocal(c, name, "LAN", kService, network.c_str(), throughDaemon ? 1 : 0,
                                     1, err, sizeof err),
                      ZINQ_OK)
                << err;
        });
    }
};

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

bool logCount(const zinqtest::Daemon &d, const std::string &text, size_t n, double seconds = 30)
{
    return waitFor([&] { return count(d.log(), text) >= n; }, seconds);
}

// Namespace A: a qzd on a fixed client port (so that it can come back on it) and a qzrd "RA"
// whose network goes through it; namespace B: a qzrd "RB" with its network inside.
class ThroughDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZINQ_NEEDS_NAMESPACES();
        setenv("ZINQ_QZRD_HELLO_INTERVAL", "1", 1);
    }
    void TearDown() override
    {
        unsetenv("ZINQ_QZRD_HELLO_INTERVAL");
        unsetenv("ZINQ_QZRD_LOCAL_DOWN");
    }

    void startQzd()
    {
        zinqtest::DaemonOptions o;
        o.program = "qzd";
        o.prefix = cluster->prefix(0);
        o.listen = false;
        o.args = {"-listen", std::to_string(qzdPort)};
        qzd = std::make_unique<zinqtest::Daemon>(o);
        qzd->start();
        ASSERT_TRUE(qzd->waitReady());
        ASSERT_TRUE(waitFor([&] { return qzdAccepts(); }, 20));
    }
    bool qzdAccepts()
    {
        return zinqtest::shell("ip netns exec " + cluster->netns(0) + " bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                               std::to_string(qzdPort) + "'") == 0;
    }
    // RA reaches the qzd over TCP, or over the local socket in the qzd's folder.
    void startRouters(bool localSocket = false)
    {
        a.instance(*cluster, 0, "RA", true);
        b.instance(*cluster, 1, "RB", false);
        zinqtest::DaemonOptions o;
        o.program = "qzrd";
        o.prefix = cluster->prefix(0);
        const std::string port = std::to_string(qzdPort);
        if (localSocket) o.prefix.insert(o.prefix.end(), {"env", "ZINQ_IPC_DIR=" + qzd->dir().path()});
        o.args = {"-store", a.path, "-log", "3", "-debug", "3", "-ha-daemon-spec",
                  localSocket ? "ipc:" + port : "tcp:127.0.0.1:" + port};
        // RB first, alone long enough to elect itself: an elected router keeps the role.
        rb = &cluster->startDaemon(1, {"-store", b.path, "-log", "3", "-debug", "3"}, "qzrd");
        char line[256];
        snprintf(line, sizeof line, "%30s: through %-30s:\tcost = %u.", lan(1).c_str(), lan(1).c_str(), 1u);
        ASSERT_TRUE(logCount(*rb, line, 1)) << rb->log();
        ra = std::make_unique<zinqtest::Daemon>(o);
        ra->start();
        ASSERT_TRUE(ra->waitReady());
    }
    // A client of the qzd on A.
    void runOnA(zinqtest::ChildRun &child, const std::string &test,
                std::vector<std::pair<std::string, std::string>> env)
    {
        env.push_back({"ZINQ_IPC_DIR", qzd->dir().path()});
        env.push_back({"ZINQ_TEST_DAEMON", std::to_string(qzdPort)});
        env.push_back({"ZINQ_TEST_RESULT", child.resultPath()});
        env.push_back({"ZINQ_TEST_NETWORK", cluster->networkSpec(0, kGroup)});
        child.start(cluster->prefix(0), test, env);
    }
    void runOnB(zinqtest::ChildRun &child, const std::string &test,
                std::vector<std::pair<std::string, std::string>> env)
    {
        env.push_back({"ZINQ_TEST_NETWORK", cluster->networkSpec(1, kGroup)});
        cluster->runClient(child, 1, test, env);
    }
    std::string lan(int host) const { return hexOf(*cluster, host) + "/LAN"; }

    std::unique_ptr<Cluster> cluster = std::make_unique<Cluster>(2);
    int qzdPort = zinqtest::unusedPort();
    Store a, b;
    // Declared after the cluster: they end before its namespaces go.
    std::unique_ptr<zinqtest::Daemon> qzd, ra;
    zinqtest::Daemon *rb = nullptr;
    zinqtest::TempDir files;
};

TEST_F(ThroughDaemon, RoutersFindEachOtherLearnTheQzdsClientsAndOutliveTheQzd)
{
    setenv("ZINQ_QZRD_LOCAL_DOWN", "5", 1);
    ASSERT_TRUE(cluster->ok());
    ASSERT_NO_FATAL_FAILURE(startQzd());
    // A client of the qzd there before the routers: RA learns its subscription by resyncing
    // through the qzd's inbox, RB through the daemons' answers to its status request.
    zinqtest::ChildRun early;
    runOnA(early, "ThroughDaemonClient.Subscribe",
           {{"ZINQ_TEST_SUBJECT", "thr.a"}, {"ZINQ_TEST_STOP", files.file("stop-early")}});
    ASSERT_TRUE(waitFor([&] { return early.result().find("ready") != std::string::npos; }, 30))
        << early.err();
    ASSERT_NO_FATAL_FAILURE(startRouters());
    EXPECT_TRUE(logCount(*ra, "Found RB in LAN.", 1)) << ra->log() << qzd->log();
    EXPECT_TRUE(logCount(*rb, "Found RA in LAN.", 1)) << rb->log();
    EXPECT_TRUE(logCount(*ra, "Received subscription for [thr.a] from " + lan(0) + " for source " + lan(0) + ".", 1))
        << ra->log();
    EXPECT_TRUE(logCount(*rb, "Received subscription for [thr.a] from " + lan(1) + " for source " + lan(1) + ".", 1))
        << rb->log();
    // B, elected before A came, stays the designated router, and A reaches its pseudo-node
    // through the network.
    char line[256];
    snprintf(line, sizeof line, "%30s: through %-30s:\tcost = %u.", lan(1).c_str(), lan(0).c_str(), 1u);
    EXPECT_TRUE(logCount(*ra, line, 1)) << ra->log();

    // RA's hellos as B's clients see them: the network's identity of the qzd's host, the
    // router's address, and B named designated.
    zinqtest::ChildRun hellos;
    runOnB(hellos, "ThroughDaemonClient.Hellos", {{"ZINQ_TEST_NAME", "RA"}});
    EXPECT_EQ(hellos.wait(60), 0) << hellos.out() << hellos.err();
    EXPECT_EQ(hellos.result(), "lname=" + lan(0) + " sid=" + cluster->address(0) +
                                   " prio=10 dr=" + lan(1) + "\n");

    // An application of the qzd that forges RA's hello, hidden like a router's transport, is
    // refused by the qzd: it does not run as the qzd's user.
    zinqtest::ChildRun forger;
    runOnA(forger, "ThroughDaemonClient.ForgeHello",
           {{"ZINQ_TEST_HEX", hexOf(*cluster, 0)}, {"ZINQ_TEST_ADDRESS", cluster->address(0)}});
    EXPECT_EQ(forger.wait(60), 0) << forger.out() << forger.err();
    EXPECT_TRUE(logCount(*qzd, "Refused a message on the routers' subject [_QZRD.P] from a client.", 1))
        << qzd->log();

    // Data both ways between a client of the qzd and one on B, once each and in order.
    zinqtest::ChildRun subA, subB, pubA, pubB;
    runOnA(subA, "ThroughDaemonClient.Subscribe",
           {{"ZINQ_TEST_SUBJECT", "thr.x"}, {"ZINQ_TEST_STOP", files.file("stop")}});
    runOnB(subB, "ThroughDaemonClient.Subscribe",
           {{"ZINQ_TEST_SUBJECT", "thr.y"}, {"ZINQ_TEST_STOP", files.file("stop")}});
    ASSERT_TRUE(waitFor([&] { return subA.result().find("ready") != std::string::npos &&
                                     subB.result().find("ready") != std::string::npos; }, 30));
    EXPECT_TRUE(logCount(*rb, "Received subscription for [thr.x] from " + lan(1), 1)) << rb->log();
    EXPECT_TRUE(logCount(*ra, "Received subscription for [thr.y] from " + lan(0), 1)) << ra->log();
    constexpr zinq_u32 kCount = 500;
    runOnB(pubB, "ThroughDaemonClient.Publish", {{"ZINQ_TEST_SUBJECT", "thr.x"}, {"ZINQ_TEST_COUNT", std::to_string(kCount)}});
    runOnA(pubA, "ThroughDaemonClient.Publish", {{"ZINQ_TEST_SUBJECT", "thr.y"}, {"ZINQ_TEST_COUNT", std::to_string(kCount)}});
    EXPECT_EQ(pubA.wait(60), 0) << pubA.err();
    EXPECT_EQ(pubB.wait(60), 0) << pubB.err();
    waitFor([&] { return numbers(subA).size() >= kCount && numbers(subB).size() >= kCount; }, 30);
    sleep(1); // a duplicate would come now
    touch(files.file("stop"));
    EXPECT_EQ(subA.wait(30), 0) << subA.err();
    EXPECT_EQ(subB.wait(30), 0) << subB.err();
    std::vector<zinq_u32> expected;
    for (zinq_u32 n = 1; n <= kCount; ++n) expected.push_back(n);
    EXPECT_EQ(numbers(subA), expected);
    EXPECT_EQ(numbers(subB), expected);
    touch(files.file("stop-early"));
    early.wait(30);

    // The qzd killed with a client that does not outlive it: each router loses the other after
    // the silence; RA stays up and, once the qzd is back on its port, reconnects, both find
    // each other again, RA drops the gone client's interest and learns the new clients'.
    const std::string fromA = " from " + lan(0) + " for source " + lan(0) + ".";
    {
        zinqtest::ChildRun gone;
        runOnA(gone, "ThroughDaemonClient.Subscribe",
               {{"ZINQ_TEST_SUBJECT", "thr.k"}, {"ZINQ_TEST_STOP", files.file("never")}});
        ASSERT_TRUE(logCount(*ra, "Received subscription for [thr.k]" + fromA, 1)) << ra->log();
        qzd->stop(SIGKILL);
    }
    EXPECT_TRUE(logCount(*rb, "Lost RA in LAN.", 1)) << rb->log();
    EXPECT_TRUE(logCount(*ra, "Lost RB in LAN.", 1)) << ra->log();
    ASSERT_NO_FATAL_FAILURE(startQzd());
    EXPECT_TRUE(logCount(*ra, "Found RB in LAN.", 2, 60)) << ra->log() << qzd->log();
    EXPECT_TRUE(logCount(*rb, "Found RA in LAN.", 2, 60)) << rb->log();
    EXPECT_TRUE(logCount(*ra, "Received cancel for [thr.k]" + fromA, 1)) << ra->log();
    zinqtest::ChildRun later;
    runOnA(later, "ThroughDaemonClient.Subscribe",
           {{"ZINQ_TEST_SUBJECT", "thr.z"}, {"ZINQ_TEST_STOP", files.file("stop-later")}});
    EXPECT_TRUE(logCount(*ra, "Received subscription for [thr.z]" + fromA, 1)) << ra->log();
    touch(files.file("stop-later"));
    EXPECT_EQ(later.wait(30), 0) << later.err();

    // The other router killed: RA loses it after the silence.
    cluster->stopDaemon(1, SIGKILL);
    EXPECT_TRUE(logCount(*ra, "Lost RB in LAN.", 2)) << ra->log();
    EXPECT_EQ(ra->stop(SIGTERM), 0) << ra->err();
    EXPECT_EQ(ra->err().find("Sanitizer"), std::string::npos) << ra->err();
    EXPECT_EQ(qzd->stop(SIGTERM), 0) << qzd->err();
}

// The qzd that RA's network goes through (here over the local socket) stops: its HOST.STOP
// tells RB at once that RA is gone (long before the silence would) and withdraws the interest
// of the qzd's clients.
TEST_F(ThroughDaemon, AStoppingQzdTakesItsRouterAndItsClientsInterestWithIt)
{
    setenv("ZINQ_QZRD_LOCAL_DOWN", "120", 1);
    ASSERT_TRUE(cluster->ok());
    ASSERT_NO_FATAL_FAILURE(startQzd());
    ASSERT_NO_FATAL_FAILURE(startRouters(true));
    ASSERT_TRUE(logCount(*rb, "Found RA in LAN.", 1)) << rb->log();
    zinqtest::ChildRun sub;
    runOnA(sub, "ThroughDaemonClient.Subscribe",
           {{"ZINQ_TEST_SUBJECT", "thr.s"}, {"ZINQ_TEST_STOP", files.file("stop")}});
    const std::string interest = "for [thr.s] from " + lan(1) + " for source " + lan(1) + ".";
    ASSERT_TRUE(logCount(*rb, "Received subscription " + interest, 1)) << rb->log();
    EXPECT_EQ(rb->log().find("Received cancel " + interest), std::string::npos) << rb->log();
    // The subscriber stays: the qzd announces its stop before it lets its clients go, so only
    // the stop can withdraw the interest.
    EXPECT_EQ(qzd->stop(SIGTERM), 0) << qzd->err();
    EXPECT_TRUE(logCount(*rb, "Lost RA in LAN.", 1, 20)) << rb->log();
    EXPECT_TRUE(logCount(*rb, "Received cancel " + interest, 1, 20)) << rb->log();
    touch(files.file("stop"));
    sub.wait(30);
    // RA lives on without its qzd.
    sleep(2);
    EXPECT_EQ(ra->stop(SIGTERM), 0) << ra->err();
    EXPECT_EQ(rb->stop(SIGTERM), 0) << rb->err();
}

// Interest that came and went before the router had anyone to tell leaves nothing to send: when
// the neighbor comes up only the standing subscription goes to it, never the cancelled one.
TEST(Trading, ASubscriptionCancelledBeforeItIsSentNeverReachesTheNeighbor)
{
    ZINQ_NEEDS_NAMESPACES();
    setenv("ZINQ_QZRD_HELLO_INTERVAL", "1", 1);
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    const char *names[2] = {"RA", "RB"};
    const char *groups[2] = {"239.231.8.2", "239.231.8.3"};
    const int ports[2] = {zinqtest::unusedPort(), zinqtest::unusedPort()};
    Store stores[2];
    for (int h = 0; h < 2; ++h) {
        chmod(stores[h].dir.path().c_str(), 0777);
        _zinqDr dr = nullptr;
        ASSERT_EQ(_zinqDr_Open(&dr, stores[h].path.c_str(), ZINQDR_CREATE), ZINQ_OK);
        qzrd::RoutingConfig c;
        c.store = dr;
        c.idle = true;
        char err[256];
        EXPECT_EQ(qzrd::addInstance(c, names[h], 0, err, sizeof err), ZINQ_OK) << err;
        const std::string network = cluster.networkSpec(h, groups[h]);
        EXPECT_EQ(qzrd::addLocal(c, names[h], "N", kService, network.c_str(), 0, 1, err, sizeof err), ZINQ_OK)
            << err;
        // Each network exports and imports everything: interest is traded toward the other's.
        EXPECT_EQ(qzrd::addLocalExportSubject(c, names[h], "N", ">", err, sizeof err), ZINQ_OK) << err;
        EXPECT_EQ(qzrd::addLocalImportSubject(c, names[h], "N", ">", 10, err, sizeof err), ZINQ_OK) << err;
        EXPECT_EQ(qzrd::addNeighbor(c, names[h], names[1 - h], cluster.address(1 - h).c_str(),
                                    htons(static_cast<zinq_u16>(ports[1 - h])), nullptr,
                                    htons(static_cast<zinq_u16>(ports[h])), 1, 0, nullptr, 0, err,
                                    sizeof err),
                  ZINQ_OK)
            << err;
        _zinqDr_Close(dr);
        chmod(stores[h].path.c_str(), 0666);
    }
    zinqtest::Daemon &ra = cluster.startDaemon(0, {"-store", stores[0].path, "-log", "3"}, "qzrd");
    zinqtest::TempDir files;
    zinqtest::ChildRun client;
    cluster.runClient(client, 0, "ThroughDaemonClient.SubscribeAndCancel",
                      {{"ZINQ_TEST_NETWORK", cluster.networkSpec(0, groups[0])},
                       {"ZINQ_TEST_STOP", files.file("stop")}});
    const std::string lan = hexOf(cluster, 0) + "/N";
    ASSERT_TRUE(logCount(ra, "Received cancel for [gone.s] from " + lan, 1)) << ra.log();
    zinqtest::Daemon &rb = cluster.startDaemon(1, {"-store", stores[1].path, "-log", "3"}, "qzrd");
    EXPECT_TRUE(logCount(rb, "Received subscription for [kept.s] from RA for source " + hexOf(cluster, 1) + "/N.", 1))
        << rb.log();
    sleep(1); // anything else RA had to say would come with it
    EXPECT_EQ(rb.log().find("[gone.s]"), std::string::npos) << rb.log();
    EXPECT_EQ(ra.log().find("Sending subscription for [gone.s]"), std::string::npos) << ra.log();
    touch(files.file("stop"));
    EXPECT_EQ(client.wait(30), 0) << client.err();
    unsetenv("ZINQ_QZRD_HELLO_INTERVAL");
}

// The owner of a TCP peer's socket from a table in the kernel's form: the line whose local
// end is the peer's and whose remote end is ours.
TEST(PeerUser, FindsTheOwnerOfTheSocketAtTheOtherEnd)
{
    const char *table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1D4C 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 1 1\n"
        "   1: 0100007F:1D4C 0100007F:A001 01 00000000:00000000 00:00000000 00000000 65534        0 2 1\n"
        "   2: 0100007F:A001 0100007F:1D4C 01 00000000:00000000 00:00000000 00000000  1000        0 3 1\n";
    const zinq_ipaddr32 loopback = htonl(INADDR_LOOPBACK);
    struct Case {
        zinq_u16 ours, theirs;
        bool found;
        zinq_u32 uid;
    };
    const Case cases[] = {
        {0x1D4C, 0xA001, true, 1000},   // the client's end of an accepted connection
        {0xA001, 0x1D4C, true, 65534},  // the other way round
        {0x1D4C, 0xA002, false, 0},     // a peer not on this host
    };
    for (const Case &c : cases) {
        zinq_u32 uid = 0;
        EXPECT_EQ(_qzdPeer_FindTcpOwner(table, loopback, htons(c.ours), loopback, htons(c.theirs), &uid),
                  c.found ? ZINQ_TRUE : ZINQ_FALSE)
            << c.ours;
        if (c.found) {
            EXPECT_EQ(uid, c.uid) << c.ours;
        }
    }
}

// ---- the clients ----

zinqTransport openTransport()
{
    // A child of this program is a daemon of its own: several in one namespace need their own
    // client ports.
    static const std::string listen = std::to_string(zinqtest::unusedPort());
    gQzd.listen = listen.c_str();
    EXPECT_EQ(zinq_Open(), ZINQ_OK);
    zinqTransport transport = 0;
    EXPECT_EQ(zinqTransport_Create(&transport, kService, getenv("ZINQ_TEST_NETWORK"),
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
    return transport;
}

TEST(ThroughDaemonClient, Subscribe)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = openTransport();
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    zinqEvent event = 0;
    ASSERT_EQ(zinqEvent_CreateListener(
                  &event, queue,
                  [](zinqEvent, zinqMsg m, void *) {
                      zinq_u32 n = 0;
                      zinqMsg_GetU32Ex(m, "n", &n, 0);
                      zinqtest::writeResult("n=" + std::to_string(n));
                  },
                  transport, getenv("ZINQ_TEST_SUBJECT"), nullptr),
              ZINQ_OK);
    zinqtest::writeResult("ready");
    routerkit::dispatchUntilStop(queue);
    zinqEvent_DestroyEx(event, nullptr);
    zinqTransport_Destroy(transport);
    zinq_Close();
}

TEST(ThroughDaemonClient, Publish)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = openTransport();
    routerkit::publishNumbered(transport);
    zinqTransport_Destroy(transport);
    zinq_Close();
}

// Listens to "kept.s", and to "gone.s" only for a moment.
TEST(ThroughDaemonClient, SubscribeAndCancel)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = openTransport();
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    zinqEvent kept = 0, gone = 0;
    auto nothing = [](zinqEvent, zinqMsg, void *) {};
    ASSERT_EQ(zinqEvent_CreateListener(&kept, queue, nothing, transport, "kept.s", nullptr), ZINQ_OK);
    ASSERT_EQ(zinqEvent_CreateListener(&gone, queue, nothing, transport, "gone.s", nullptr), ZINQ_OK);
    ASSERT_EQ(zinqEvent_DestroyEx(gone, nullptr), ZINQ_OK);
    routerkit::dispatchUntilStop(queue);
    zinqEvent_DestroyEx(kept, nullptr);
    zinqTransport_Destroy(transport);
    zinq_Close();
}

// Waits for a hello of the named router that names a designated router and writes its fields.
TEST(ThroughDaemonClient, Hellos)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = openTransport();
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    struct Seen {
        std::string name, line;
    } seen{getenv("ZINQ_TEST_NAME"), ""};
    zinqEvent event = 0;
    ASSERT_EQ(zinqEvent_CreateListener(
                  &event, queue,
                  [](zinqEvent, zinqMsg m, void *closure) {
                      auto *s = static_cast<Seen *>(closure);
                      qzrd::ProtocolMessage pm;
                      std::string why;
                      if (qzrd::decodeMessage(m, &pm, &why) != qzrd::FrameResult::Ok ||
                          pm.kind != qzrd::Kind::Hello || pm.hello.name != s->name || !pm.hello.dr ||
                          !s->line.empty())
                          return;
                      char sid[INET_ADDRSTRLEN] = "";
                      in_addr a{};
                      a.s_addr = pm.hello.sid.value_or(0);
                      inet_ntop(AF_INET, &a, sid, sizeof sid);
                      s->line = "lname=" + pm.hello.lname.value_or("") + " sid=" + sid +
                                " prio=" + std::to_string(pm.hello.prio.value_or(0)) +
                                " dr=" + *pm.hello.dr;
                  },
                  transport, "_QZ.QZRD.P", &seen),
              ZINQ_OK);
    for (int i = 0; i < 300 && seen.line.empty(); ++i) zinqQueue_TimedDispatch(queue, 0.1);
    zinqtest::writeResult(seen.line);
    zinqEvent_DestroyEx(event, nullptr);
    zinqTransport_Destroy(transport);
    zinq_Close();
    ASSERT_FALSE(seen.line.empty());
}

// A hello claiming the router's identity and a longer uptime, from a hidden transport.
TEST(ThroughDaemonClient, ForgeHello)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = openTransport();
    ASSERT_EQ(_zinqTransport_SetHiddenSubscriptions(transport, ZINQ_TRUE), ZINQ_OK);
    routerkit::sendForgedHellos(transport);
    zinqTransport_Destroy(transport);
    zinq_Close();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
