// Local networks with real routing daemons in network namespaces on one bridge: each qzrd
// takes part in its service's network through clients of its own daemon, greets the other
// routers there, elects the designated router, notices one gone, and refuses hellos that no
// router sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>
#include <vector>
#include <functional>
#include <string>

#include "libqz/store/recfile.h"
#include "qzd/router/borderproto.h"
#include "qzd/router/config.h"
#include "qzd/router/protocol.h"
#include "support/child.h"
#include "support/daemon.h"
#include "support/netns.h"
#include "support/rawhttp.h"
#include "zinq/zinq.h"
#include "routerkit.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Cluster;
using zinqtest::waitFor;
using routerkit::exists;
using routerkit::openChildTransport;
using routerkit::hexOf;
using routerkit::logHas;
using routerkit::nodeLineFor;
using routerkit::numbers;
using routerkit::Store;
using routerkit::touch;

constexpr const char *kGroup = "239.231.5.1";
constexpr const char *kService = "7643";

// An instance with one local network on the test's service and the host's network.
void instanceOnLan(Store &store, const Cluster &cluster, int host, const char *name,
                   const char *lan)
{
    store.configure([&](qzrd::RoutingConfig &c) {
        char err[256];
        ASSERT_EQ(qzrd::addInstance(c, name, 0, err, sizeof err), ZINQ_OK) << err;
        const std::string network = cluster.networkSpec(host, kGroup);
        ASSERT_EQ(qzrd::addLocal(c, name, lan, kService, network.c_str(), 0, 1, err, sizeof err),
                  ZINQ_OK)
            << err;
    });
}

// A silent router is given kSilentRouter seconds in the tests that lose traffic on purpose
// (ZINQ_QZRD_LOCAL_DOWN): more than a loss window, so that the loss is never taken for a router
// gone.
constexpr const char *kSilentRouter = "15";

// Host `host` loses the network's traffic to `group` for six seconds, again until its router `d`
// says the daemon reported data lost from the router `peer`'s host (the loss may fall where
// nothing needed repair). Six seconds is past what the sender holds for repair (its reliability
// time, 1 s here, plus up to three seconds of its coarse clock), so the gap cannot be repaired,
// and well below kSilentRouter.
bool loseUntilReported(Cluster &cluster, int host, const char *group, zinqtest::Daemon &d,
                       const std::string &peer, const std::string &network)
{
    const std::string line = "Data loss from " + peer + " in " + network + ":";
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (!cluster.dropToGroup(host, group, static_cast<uint16_t>(atoi(kService)))) return false;
        waitFor([] { return false; }, 6);
        if (!cluster.clearLoss(host)) return false;
        if (logHas(d, line, 10)) return true;
    }
    return false;
}

class LocalNetworks : public routerkit::QuickRouters {
protected:
    std::vector<std::string> args(const Store &s)
    {
        return {"-store", s.path, "-log", "1", "-debug", "3"};
    }
    void steadyStream(zinq_u32 total, const char *rate, const char *timeScale);
};

TEST_F(LocalNetworks, TwoRoutersFindEachOtherAgreeOnTheDesignatedRouterAndLoseAKilledOne)
{
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    Store a, b;
    instanceOnLan(a, cluster, 0, "RA", "LAN");
    instanceOnLan(b, cluster, 1, "RB", "LAN");
    zinqtest::Daemon &da = cluster.startDaemon(0, args(a), "qzrd");
    zinqtest::Daemon &db = cluster.startDaemon(1, args(b), "qzrd");
    // The configuration log says where the network is served.
    EXPECT_TRUE(logHas(da, "Local network LAN defined. Interface: " + cluster.address(0) + ". Service UDP port: " +
                               kService + ", Service spec: " + kService + ", Network spec: " +
                               cluster.networkSpec(0, kGroup) + ". Link cost: 1."))
        << da.log();
    EXPECT_TRUE(logHas(da, "Found RB in LAN.")) << da.log();
    EXPECT_TRUE(logHas(db, "Found RA in LAN.")) << db.log();
    // Equal priorities: a router alone on the network elects itself and keeps the office once
    // it announces it, so the winner depends on which one was first alone; when both start
    // undecided the greater lname (B's address) wins. Either way the two must agree: each one's
    // latest routing table reaches the same pseudo-node through its own side of the network,
    // and A reaches B through the network.
    const std::string lanA = hexOf(cluster, 0) + "/LAN", lanB = hexOf(cluster, 1) + "/LAN";
    EXPECT_TRUE(logHas(da, nodeLineFor("RB", lanA, 1))) << da.log();
    auto latestTable = [](zinqtest::Daemon &d, const char *self) {
        const std::string log = d.log(), head = std::string("Routing Table for ") + self + ":";
        const size_t at = log.rfind(head);
        return at == std::string::npos ? std::string() : log.substr(at);
    };
    auto agreeOn = [&](const std::string &pseudo) {
        return latestTable(da, "RA").find(nodeLineFor(pseudo, lanA, 1)) != std::string::npos &&
               latestTable(db, "RB").find(nodeLineFor(pseudo, lanB, 1)) != std::string::npos;
    };
    EXPECT_TRUE(waitFor([&] { return agreeOn(lanA) || agreeOn(lanB); }, 20)) << da.log() << db.log();

    // B killed: A says so after the silence, and stays up.
    cluster.stopDaemon(1, SIGKILL);
    EXPECT_TRUE(logHas(da, "Lost RB in LAN.")) << da.log();
    EXPECT_EQ(cluster.daemon(0).stop(SIGTERM), 0) << da.err();
    EXPECT_EQ(da.err().find("Sanitizer"), std::string::npos) << da.err();
}

// Host A loses B's traffic for longer than B keeps it for repair: A's daemon reports the data
// lost from B's host. A's router backs off (the back-off at a twentieth of its real 180 s),
// then takes a new incarnation, which B sees as A restarting, and asks B for its subscriptions
// again; both stay on the network.
TEST_F(LocalNetworks, DataLostFromARoutersHostBacksOffAndResynchronisesBothWays)
{
    setenv("ZINQ_QZRD_TIME_SCALE", "0.05", 1);
    setenv("ZINQ_QZRD_LOCAL_DOWN", kSilentRouter, 1);
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    Store a, b;
    instanceOnLan(a, cluster, 0, "RA", "LAN");
    instanceOnLan(b, cluster, 1, "RB", "LAN");
    std::vector<std::string> argsA = args(a), argsB = args(b);
    for (auto *v : {&argsA, &argsB}) v->insert(v->end(), {"-reliability", "1"});
    zinqtest::Daemon &da = cluster.startDaemon(0, argsA, "qzrd");
    zinqtest::Daemon &db = cluster.startDaemon(1, argsB, "qzrd");
    unsetenv("ZINQ_QZRD_TIME_SCALE");
    ASSERT_TRUE(logHas(da, "Found RB in LAN.")) << da.log();
    ASSERT_TRUE(logHas(db, "Found RA in LAN.")) << db.log();
    // B's hellos lost at A for a while.
    EXPECT_TRUE(loseUntilReported(cluster, 0, kGroup, da, "RB", "LAN")) << da.log();
    EXPECT_TRUE(logHas(da, "Data loss from RB in LAN: resynchronising after the back-off.", 30))
        << da.log();
    EXPECT_TRUE(logHas(da, "Resynchronising with RB in LAN.", 30)) << da.log();
    // B hears A's new incarnation: A lost and found again, and asked again.
    EXPECT_TRUE(logHas(db, "Lost RA in LAN.", 30)) << db.log();
    EXPECT_EQ(da.log().find("Lost RB in LAN."), std::string::npos) << da.log();
    EXPECT_EQ(cluster.daemon(0).stop(SIGTERM), 0) << da.err();
    EXPECT_EQ(da.err().find("Sanitizer"), std::string::npos) << da.err();
}

// RA and RB share the network L; RA is also the neighbor of RC, whose network NC exports
// "routed.>"; RB's own network NB imports it. A subscriber on NB makes RB ask RA for NC's data
// on L ("lsub"). A's host then loses B's traffic: once RA's back-off is over it forgets what RB
// asked and asks RB again ("sreq"), and RB, seeing RA in a new incarnation, asks RA the same.
// RB answers by asking again for what it needs through L, and NC's data still reaches NB.
TEST_F(LocalNetworks, AfterALossRoutersAskEachOtherForTheirSubscriptionsAgainAndDataFlows)
{
    setenv("ZINQ_QZRD_TIME_SCALE", "0.05", 1);
    setenv("ZINQ_QZRD_LOCAL_DOWN", kSilentRouter, 1);
    Cluster cluster(3);
    ASSERT_TRUE(cluster.ok());
    const char *l = "239.231.13.1", *nb = "239.231.13.2", *nc = "239.231.13.3";
    const char *serviceNB = "7654";
    const int ports[3] = {24131, 24132, 24133};
    auto spec = [&](int host, const char *group) { return cluster.address(host) + ";" + group + ";" + group; };
    Store stores[3];
    auto configure = [&](int h, const std::function<void(qzrd::RoutingConfig &, char *)> &more) {
        stores[h].configure([&](qzrd::RoutingConfig &c) {
            char err[256];
            const char *names[3] = {"RA", "RB", "RC"};
            ASSERT_EQ(qzrd::addInstance(c, names[h], 0, err, sizeof err), ZINQ_OK) << err;
            more(c, err);
        });
    };
    auto link = [&](qzrd::RoutingConfig &c, char *err, const char *self, const char *peer, int h, int p) {
        ASSERT_EQ(qzrd::addNeighbor(c, self, peer, cluster.address(p).c_str(),
                                    htons(static_cast<zinq_u16>(ports[p])), nullptr,
                                    htons(static_cast<zinq_u16>(ports[h])), 1, 0, nullptr, 0, err, 256),
                  ZINQ_OK)
            << err;
    };
    configure(0, [&](qzrd::RoutingConfig &c, char *err) {
        ASSERT_EQ(qzrd::addLocal(c, "RA", "L", kService, spec(0, l).c_str(), 0, 1, err, 256), ZINQ_OK) << err;
        link(c, err, "RA", "RC", 0, 2);
    });
    configure(1, [&](qzrd::RoutingConfig &c, char *err) {
        ASSERT_EQ(qzrd::addLocal(c, "RB", "L", kService, spec(1, l).c_str(), 0, 1, err, 256), ZINQ_OK) << err;
        ASSERT_EQ(qzrd::addLocal(c, "RB", "NB", serviceNB, spec(1, nb).c_str(), 0, 1, err, 256), ZINQ_OK)
            << err;
        ASSERT_EQ(qzrd::addLocalImportSubject(c, "RB", "NB", "routed.>", 10, err, 256), ZINQ_OK) << err;
    });
    configure(2, [&](qzrd::RoutingConfig &c, char *err) {
        ASSERT_EQ(qzrd::addLocal(c, "RC", "NC", kService, spec(2, nc).c_str(), 0, 1, err, 256), ZINQ_OK) << err;
        ASSERT_EQ(qzrd::addLocalExportSubject(c, "RC", "NC", "routed.>", err, 256), ZINQ_OK) << err;
        link(c, err, "RC", "RA", 2, 0);
    });
    std::vector<zinqtest::Daemon *> routers;
    for (int h = 0; h < 3; ++h) {
        std::vector<std::string> a = {"-store", stores[h].path, "-log", "3", "-debug", "3", "-reliability", "1"};
        routers.push_back(&cluster.startDaemon(h, a, "qzrd"));
    }
    unsetenv("ZINQ_QZRD_TIME_SCALE");
    zinqtest::Daemon &da = *routers[0], &db = *routers[1];
    ASSERT_TRUE(logHas(da, "Connected to RC.")) << da.log();
    ASSERT_TRUE(logHas(da, "Found RB in L.")) << da.log();
    const std::string lA = hexOf(cluster, 0) + "/L", lB = hexOf(cluster, 1) + "/L";
    const std::string ncName = hexOf(cluster, 2) + "/NC";
    ASSERT_TRUE(logHas(db, nodeLineFor(ncName, lB, 3), 30)) << db.log();

    zinqtest::TempDir files;
    zinqtest::ChildRun subscriber;
    cluster.runClient(subscriber, 1, "MultiHopClient.Subscribe",
                      {{"ZINQ_TEST_NETWORK", spec(1, nb)},
                       {"ZINQ_TEST_SERVICE", serviceNB},
                       {"ZINQ_TEST_SUBJECTS", "routed.x"},
                       {"ZINQ_TEST_STOP", files.file("stop")}});
    const std::string asked = "Sending subscription for [routed.x] to " + lB + " for source " + ncName + ".";
    const std::string heard = "Received subscription for [routed.x] from " + lA + " for source " + ncName + ".";
    ASSERT_TRUE(logHas(db, asked, 30)) << db.log();
    ASSERT_TRUE(logHas(da, heard, 30)) << da.log();
    auto publish = [&] {
        zinqtest::ChildRun publisher;
        cluster.runClient(publisher, 2, "MultiHopClient.Publish",
                          {{"ZINQ_TEST_NETWORK", spec(2, nc)},
                           {"ZINQ_TEST_SERVICE", kService},
                           {"ZINQ_TEST_SUBJECT", "routed.x"},
                           {"ZINQ_TEST_COUNT", "100"}});
        EXPECT_EQ(publisher.wait(60), 0) << publisher.err();
    };
    publish();
    EXPECT_TRUE(waitFor([&] { return numbers(subscriber, "routed.x n=").size() >= 100; }, 30)) << da.log();

    // B's traffic lost at A for a while; A's back-off at a twentieth of its 180 s.
    ASSERT_TRUE(loseUntilReported(cluster, 0, l, da, "RB", "L")) << da.log();
    ASSERT_TRUE(logHas(da, "Resynchronising with RB in L.", 40)) << da.log();
    auto count = [](zinqtest::Daemon &d, const std::string &text) {
        const std::string log = d.log();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    // RB asks again, and RA hears it again.
    EXPECT_TRUE(waitFor([&] { return count(db, asked) >= 2 && count(da, heard) >= 2; }, 30))
        << da.log() << db.log();
    publish();
    EXPECT_TRUE(waitFor([&] { return numbers(subscriber, "routed.x n=").size() >= 200; }, 30))
        << da.log() << db.log();
    touch(files.file("stop"));
    EXPECT_EQ(subscriber.wait(30), 0) << subscriber.err();
    for (zinqtest::Daemon *d : routers) EXPECT_EQ(d->stop(SIGTERM), 0) << d->err();
}

TEST_F(LocalNetworks, MismatchedNetworkNamesAreAConfigurationError)
{
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    Store a, b;
    instanceOnLan(a, cluster, 0, "RA", "LAN");
    instanceOnLan(b, cluster, 1, "RB", "WAN");
    zinqtest::Daemon &da = cluster.startDaemon(0, args(a), "qzrd");
    cluster.startDaemon(1, args(b), "qzrd");
    const std::string text = std::string("Configuration error. For service '") + kService +
                             "', our name for the local network is 'LAN', while another QZ "
                             "Routing Daemon at " +
                             cluster.address(1) + " claims that, for service '" + kService +
                             "', the local network name is 'WAN'. Both daemons MUST use the same "
                             "local network name for a given service.";
    EXPECT_TRUE(logHas(da, text)) << da.log();
    EXPECT_EQ(da.log().find("Found RB"), std::string::npos) << da.log();
}

// A second routing daemon in the same host, on the same service: the one up longer keeps the
// network and the newcomer ends with the text.
TEST_F(LocalNetworks, ASecondRouterInOneHostEndsTheNewcomer)
{
    Cluster cluster(1);
    ASSERT_TRUE(cluster.ok());
    Store a, c;
    instanceOnLan(a, cluster, 0, "RA", "LAN");
    instanceOnLan(c, cluster, 0, "RC", "LAN");
    // Two daemons of one host share the service's port with -reuse-port.
    std::vector<std::string> first = args(a), second = args(c);
    first.insert(first.end(), {"-reuse-port", "7701"});
    second.insert(second.end(), {"-reuse-port", "7702"});
    zinqtest::Daemon &da = cluster.startDaemon(0, first, "qzrd");
    ASSERT_TRUE(logHas(da, "Routing Table for RA")) << da.log();
    zinqtest::DaemonOptions o;
    o.program = "qzrd";
    o.args = second;
    o.prefix = cluster.prefix(0);
    zinqtest::Daemon dc(o);
    dc.start();
    const std::string tail = std::string("For service '") + kService +
                             "', detected a co-located QZ Routing Daemon at " + cluster.address(0) +
                             ". Co-located QZ Routing daemons cannot establish a local network "
                             "for the same service.";
    // The newcomer's start is its own CPU's work, which a busy machine stretches past any fixed
    // time: its end is waited for while it is at work (and left to dc.wait to collect).
    EXPECT_TRUE(zinqtest::waitWhileWorking(dc.pid(), [&] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(dc.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == dc.pid();
    })) << dc.log();
    EXPECT_EQ(dc.wait(30), 1) << dc.log() << dc.err();
    EXPECT_NE(dc.log().find("Detected unrecoverable configuration error. " + tail), std::string::npos)
        << dc.log();
    EXPECT_TRUE(logHas(da, "Detected severe configuration error. " + tail)) << da.log();
    EXPECT_EQ(da.stop(SIGTERM), 0) << da.err();
}

// An application that publishes a router's hello, claiming the router's own address and a
// longer uptime, never speaks for a router: its daemon refuses the message.
TEST_F(LocalNetworks, AForgedHelloFromAnApplicationNeverEndsTheRouter)
{
    Cluster cluster(1);
    ASSERT_TRUE(cluster.ok());
    Store a;
    instanceOnLan(a, cluster, 0, "RA", "LAN");
    zinqtest::Daemon &da = cluster.startDaemon(0, args(a), "qzrd");
    ASSERT_TRUE(logHas(da, "Routing Table for RA")) << da.log();
    zinqtest::ChildRun child;
    cluster.runClient(child, 0, "LocalNetworkClient.ForgeHello",
                      {{"ZINQ_TEST_NETWORK", cluster.networkSpec(0, kGroup)},
                       {"ZINQ_TEST_HEX", hexOf(cluster, 0)},
                       {"ZINQ_TEST_ADDRESS", cluster.address(0)}});
    EXPECT_EQ(child.wait(60), 0) << child.out() << child.err();
    EXPECT_TRUE(logHas(da, "Refused a message on the routers' subject [_QZRD.P] from a client."))
        << da.log();
    EXPECT_EQ(da.log().find("co-located"), std::string::npos) << da.log();
    EXPECT_EQ(da.stop(SIGTERM), 0) << da.log() << da.err();
}

TEST(LocalNetworkClient, ForgeHello)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = 0;
    ASSERT_NO_FATAL_FAILURE(openChildTransport(kService, &transport));
    routerkit::sendForgedHellos(transport);
    zinqTransport_Destroy(transport);
    zinq_Close();
}

// Border protocol messages come only from border routers: a client's forged one (here a
// leaving hello that would take a border router down) addressed as a routed inbox never enters
// routing, while the client's ordinary routed inbox sent after it does.
TEST_F(LocalNetworks, AClientsForgedBorderProtocolMessageNeverEntersRouting)
{
    Cluster cluster(1);
    ASSERT_TRUE(cluster.ok());
    Store a;
    instanceOnLan(a, cluster, 0, "RA", "LAN");
    std::vector<std::string> argsA = args(a);
    argsA[3] = "5"; // -log: connections and subject data
    zinqtest::Daemon &da = cluster.startDaemon(0, argsA, "qzrd");
    ASSERT_TRUE(logHas(da, "Routing Table for RA")) << da.log();
    zinqtest::ChildRun child;
    cluster.runClient(child, 0, "LocalNetworkClient.ForgeBorderHello",
                      {{"ZINQ_TEST_NETWORK", cluster.networkSpec(0, kGroup)}, {"ZINQ_TEST_HEX", hexOf(cluster, 0)}});
    EXPECT_EQ(child.wait(60), 0) << child.out() << child.err();
    const std::string honest = "_INBOX." + hexOf(cluster, 0) + ".ROUTED.1.br:far:hub._INBOX.ABC.1";
    EXPECT_TRUE(logHas(da, "Received data on [" + honest + "] from local network LAN.")) << da.log();
    // Dropped as it came in, and said so.
    EXPECT_EQ(da.log().find("Received data on [_INBOX." + hexOf(cluster, 0) + ".ROUTED.1.br:far:hub._INBOX.1.BPROTO"),
              std::string::npos)
        << da.log();
    EXPECT_TRUE(logHas(da, "Dropped a message from a data path for the protocol subject [_INBOX." + hexOf(cluster, 0) +
                               ".ROUTED.1.br:far:hub._INBOX.1.BPROTO]; further ones are dropped without a line."))
        << da.log();
    EXPECT_EQ(da.stop(SIGTERM), 0) << da.log() << da.err();
}

TEST(LocalNetworkClient, ForgeBorderHello)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = 0;
    ASSERT_NO_FATAL_FAILURE(openChildTransport(kService, &transport));
    qzrd::border::BorderMessage m;
    m.env.guid = {1, 2};
    m.env.cid = 1;
    m.env.seqno = 9;
    m.env.dname = "i:/br:far:hub";
    m.rtype = "bhello";
    m.hello.emplace();
    m.hello->name = "i:/br:liar:hub";
    m.hello->zone = "Z";
    m.hello->flgs = 1;
    const std::string hex = getenv("ZINQ_TEST_HEX");
    zinqMsg forged = nullptr;
    ASSERT_EQ(qzrd::border::buildBorderMessage(m, qzrd::border::protocolInbox(hex, m.env.dname), &forged), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Send(transport, forged), ZINQ_OK);
    zinqMsg_Destroy(forged);
    zinqMsg honest = nullptr;
    ASSERT_EQ(zinqMsg_Create(&honest), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddU32Ex(honest, "n", 1, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(honest, ("_INBOX." + hex + ".ROUTED.1.br:far:hub._INBOX.ABC.1").c_str()), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Send(transport, honest), ZINQ_OK);
    zinqMsg_Destroy(honest);
    zinqTransport_Destroy(transport);
    zinq_Close();
}

// ---- the state display ----

// The profiling page's "r:" commands write the routing state to the log in their formats.
TEST(RoutingDisplay, CommandsWriteRoutesLinksAndSubscriptions)
{
    setenv("ZINQ_QZRD_HELLO_INTERVAL", "1", 1);
    Store store;
    const int web = zinqtest::unusedPort();
    const std::string service = std::to_string(zinqtest::unusedPort());
    store.configure([&](qzrd::RoutingConfig &c) {
        char err[256];
        ASSERT_EQ(qzrd::addInstance(c, "R1", 0, err, sizeof err), ZINQ_OK) << err;
        ASSERT_EQ(qzrd::addLocal(c, "R1", "LAN", service.c_str(), "127.0.0.1", 0, 4, err, sizeof err),
                  ZINQ_OK)
            << err;
        ASSERT_EQ(qzrd::addLocalExportSubject(c, "R1", "LAN", "routed.>", err, sizeof err), ZINQ_OK)
            << err;
    });
    zinqtest::DaemonOptions o;
    o.program = "qzrd";
    o.args = {"-store", store.path, "-http", "127.0.0.1:" + std::to_string(web), "-http-only"};
    zinqtest::Daemon d(o);
    d.start();
    ASSERT_TRUE(d.waitReady());
    unsetenv("ZINQ_QZRD_HELLO_INTERVAL");
    const std::string lname = "7F000001/LAN";
    // The designated router is elected after the first hellos: this router's own network.
    auto display = [&](const std::string &command) {
        zinqtest::httpGet(web, "/profiling?r:" + command);
    };
    ASSERT_TRUE(waitFor(
        [&] {
            display("rt:0");
            return d.log().find(std::string("[R1]: ") + nodeLineFor(lname, lname, 4)) != std::string::npos;
        },
        20))
        << d.log();
    EXPECT_NE(d.log().find("[R1]: 0: Routing Table for R1:"), std::string::npos) << d.log();
    // The unicast part: the network's name through its row.
    EXPECT_NE(d.log().find("[R1]: " + nodeLineFor("LAN", lname, 4)), std::string::npos) << d.log();
    display("link:");
    EXPECT_TRUE(logHas(d, "[R1]: Link state:")) << d.log();
    EXPECT_TRUE(logHas(d, "[R1]: [R1, " + lname + "]: seqno = ")) << d.log();
    display("sub::%3E");
    EXPECT_TRUE(logHas(d, "Subscription State for >:")) << d.log();
    // The designated router announces its network as the source of what the network exports.
    display("psrc:");
    EXPECT_TRUE(logHas(d, "[R1]: Potential Sources:")) << d.log();
    EXPECT_TRUE(logHas(d, "[R1]: " + lname + ": seqno = ")) << d.log();
    EXPECT_TRUE(logHas(d, "[R1]: \t\trouted.>")) << d.log();
    // A command that is none writes nothing; the border part alone is nothing here.
    const size_t before = d.log().size();
    display("zz:");
    display("rt:1");
    display("profiling");
    sleep(1);
    EXPECT_EQ(d.log().size(), before) << d.log().substr(before);
    EXPECT_EQ(d.stop(SIGTERM), 0) << d.err();
}

// RA with its network NA and RB with NB, neighbors on loopback: after the empty line, "rt:" shows
// one unicast route per network name, NA through RA's own row and NB through RB, the first hop
// toward it, at the cost of the whole way.
TEST(RoutingDisplay, TheUnicastRoutesShowEveryNetworkThroughItsFirstHop)
{
    setenv("ZINQ_QZRD_HELLO_INTERVAL", "1", 1);
    routerkit::Router ra, rb;
    ra.withPages();
    const std::string serviceA = std::to_string(zinqtest::unusedPort());
    const std::string serviceB = std::to_string(zinqtest::unusedPort());
    auto lan = [](qzrd::RoutingConfig &c, const char *self, const char *network, const std::string &service) {
        char err[256];
        routerkit::instance(c, self);
        ASSERT_EQ(qzrd::addLocal(c, self, network, service.c_str(), "127.0.0.1", 0, 1, err, sizeof err),
                  ZINQ_OK)
            << err;
    };
    ra.configure([&](qzrd::RoutingConfig &c) {
        lan(c, "RA", "NA", serviceA);
        routerkit::neighbor(c, "RA", "RB", rb, ra, 1);
    });
    rb.configure([&](qzrd::RoutingConfig &c) {
        lan(c, "RB", "NB", serviceB);
        routerkit::neighbor(c, "RB", "RA", ra, rb, 1);
    });
    ra.daemon->start();
    ASSERT_TRUE(routerkit::accepting(ra.port, ra.daemon->pid()));
    rb.daemon->start();
    unsetenv("ZINQ_QZRD_HELLO_INTERVAL");
    ASSERT_TRUE(ra.logHas("Connected to RB.")) << ra.daemon->log();
    ASSERT_TRUE(ra.routeIs("RA", "7F000001/NB", "RB", 2)) << ra.daemon->log();
    const std::string nb = "[RA]: " + nodeLineFor("NB", "RB", 2);
    EXPECT_TRUE(waitFor(
        [&] {
            zinqtest::httpGet(ra.web, "/profiling?r:rt:0");
            return ra.logHas(nb, 1);
        },
        20))
        << ra.daemon->log();
    EXPECT_NE(ra.daemon->log().find("[RA]: " + nodeLineFor("NA", "7F000001/NA", 1)), std::string::npos);
    EXPECT_EQ(ra.daemon->stop(SIGTERM), 0) << ra.daemon->err();
    EXPECT_EQ(rb.daemon->stop(SIGTERM), 0) << rb.daemon->err();
}

// ---- across two networks ----

// Namespaces A, B and C, each with its router (RA, RB, RC) and a network of its own (NA, NB,
// NC), the routers TCP neighbors in a triangle: B's subscriber makes its interest reach the
// other routers, and every message A's publisher sends arrives on B once and in order; a
// request from A is answered on A's own inbox, once.
TEST_F(LocalNetworks, PublishedMessagesCrossATriangleOnceAndInOrderAndRequestsAreAnswered)
{
    constexpr int kHosts = 3;
    Cluster cluster(kHosts);
    ASSERT_TRUE(cluster.ok());
    const char *groups[kHosts] = {"239.231.6.1", "239.231.6.2", "239.231.6.3"};
    Store stores[kHosts];
    const char *names[kHosts] = {"RA", "RB", "RC"};
    const char *nets[kHosts] = {"NA", "NB", "NC"};
    const int ports[kHosts] = {24101, 24102, 24103};
    for (int h = 0; h < kHosts; ++h)
        stores[h].configure([&](qzrd::RoutingConfig &c) {
            char err[256];
            ASSERT_EQ(qzrd::addInstance(c, names[h], 0, err, sizeof err), ZINQ_OK) << err;
            const std::string network = cluster.address(h) + ";" + groups[h] + ";" + groups[h];
            ASSERT_EQ(qzrd::addLocal(c, names[h], nets[h], kService, network.c_str(), 0, 1, err,
                                     sizeof err),
                      ZINQ_OK)
                << err;
            ASSERT_EQ(qzrd::addLocalExportSubject(c, names[h], nets[h], "routed.>", err, sizeof err),
                      ZINQ_OK);
            ASSERT_EQ(qzrd::addLocalImportSubject(c, names[h], nets[h], "routed.>", 10, err, sizeof err),
                      ZINQ_OK);
            for (int peer = 0; peer < kHosts; ++peer) {
                if (peer == h) continue;
                ASSERT_EQ(qzrd::addNeighbor(c, names[h], names[peer], cluster.address(peer).c_str(),
                                            htons(static_cast<zinq_u16>(ports[peer])), nullptr,
                                            htons(static_cast<zinq_u16>(ports[h])), 1, 0, nullptr,
                                            0, err, sizeof err),
                          ZINQ_OK)
                    << err;
            }
        });
    std::vector<zinqtest::Daemon *> routers;
    for (int h = 0; h < kHosts; ++h) {
        std::vector<std::string> a = args(stores[h]);
        a[3] = "3"; // -log 3: connections and subject interest
        routers.push_back(&cluster.startDaemon(h, a, "qzrd"));
    }
    zinqtest::Daemon &da = *routers[0], &db = *routers[1], &dc = *routers[2];
    ASSERT_TRUE(logHas(da, "Connected to RB.")) << da.log();
    ASSERT_TRUE(logHas(da, "Connected to RC.")) << da.log();
    ASSERT_TRUE(logHas(db, "Connected to RC.")) << db.log();

    zinqtest::TempDir files;
    zinqtest::ChildRun subscriber, publisher;
    cluster.runClient(subscriber, 1, "LocalNetworkClient.Subscribe",
                      {{"ZINQ_TEST_NETWORK", cluster.address(1) + ";" + groups[1] + ";" + groups[1]},
                       {"ZINQ_TEST_STOP", files.file("stop")}});
    const std::string lanB = hexOf(cluster, 1) + "/NB", lanA = hexOf(cluster, 0) + "/NA";
    EXPECT_TRUE(logHas(db, "Received subscription for [routed.x] from " + lanB + " for source " + lanB + "."))
        << db.log();
    // Per source, through the first hop toward it only: A's network is asked on the direct
    // link, never through C.
    EXPECT_TRUE(logHas(da, "Received subscription for [routed.x] from RB for source " + lanA + "."))
        << da.log();
    constexpr zinq_u32 kCount = 2000;
    cluster.runClient(publisher, 0, "LocalNetworkClient.Publish",
                      {{"ZINQ_TEST_NETWORK", cluster.address(0) + ";" + groups[0] + ";" + groups[0]},
                       {"ZINQ_TEST_COUNT", std::to_string(kCount)}});
    EXPECT_EQ(publisher.wait(60), 0) << publisher.out() << publisher.err();
    EXPECT_TRUE(waitFor([&] { return numbers(subscriber).size() >= kCount; }, 30));
    sleep(1); // a duplicate would come now
    touch(files.file("stop"));
    EXPECT_EQ(subscriber.wait(30), 0) << subscriber.err();
    std::vector<zinq_u32> expected;
    for (zinq_u32 n = 1; n <= kCount; ++n) expected.push_back(n);
    EXPECT_EQ(numbers(subscriber), expected);
    EXPECT_EQ(dc.log().find("Received subscription for [routed.x] from RB for source " + lanA),
              std::string::npos)
        << dc.log();

    // A request from A: the replier on B answers the routed inbox, and the reply comes back
    // to the requester's own inbox through both routers.
    zinqtest::ChildRun replier, requester;
    cluster.runClient(replier, 1, "LocalNetworkClient.Reply",
                      {{"ZINQ_TEST_NETWORK", cluster.address(1) + ";" + groups[1] + ";" + groups[1]},
                       {"ZINQ_TEST_STOP", files.file("stop-replier")}});
    EXPECT_TRUE(logHas(da, "Received subscription for [routed.q] from RB for source " + lanA + "."))
        << da.log();
    cluster.runClient(requester, 0, "LocalNetworkClient.Request",
                      {{"ZINQ_TEST_NETWORK", cluster.address(0) + ";" + groups[0] + ";" + groups[0]}});
    EXPECT_EQ(requester.wait(60), 0) << requester.out() << requester.err() << da.log() << db.log();
    EXPECT_EQ(numbers(requester), (std::vector<zinq_u32>{10, 20, 30}));
    touch(files.file("stop-replier"));
    EXPECT_EQ(replier.wait(30), 0) << replier.err();
    EXPECT_EQ(da.stop(SIGTERM), 0) << da.err();
    EXPECT_EQ(db.stop(SIGTERM), 0) << db.err();
    EXPECT_EQ(dc.stop(SIGTERM), 0) << dc.err();
}

// A router started after the clients of its network: the daemons' answers to its status
// request and their sessions bring the subscriptions in.
TEST_F(LocalNetworks, ARouterStartedAfterItsClientsFindsTheirSubscriptions)
{
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    const std::string group = "239.231.7.1";
    cluster.startDaemon(0, {}, "qzd");
    zinqtest::TempDir files;
    zinqtest::ChildRun subscriber;
    cluster.runClient(subscriber, 0, "LocalNetworkClient.Subscribe",
                      {{"ZINQ_TEST_NETWORK", cluster.address(0) + ";" + group + ";" + group},
                       {"ZINQ_TEST_STOP", files.file("stop")}});
    ASSERT_TRUE(waitFor([&] { return subscriber.result().find("ready") != std::string::npos; }, 30))
        << subscriber.err();
    Store b;
    b.configure([&](qzrd::RoutingConfig &c) {
        char err[256];
        ASSERT_EQ(qzrd::addInstance(c, "RB", 0, err, sizeof err), ZINQ_OK) << err;
        const std::string network = cluster.address(1) + ";" + group + ";" + group;
        ASSERT_EQ(qzrd::addLocal(c, "RB", "LAN", kService, network.c_str(), 0, 1, err, sizeof err),
                  ZINQ_OK)
            << err;
    });
    std::vector<std::string> a = args(b);
    a[3] = "2"; // -log 2: subject interest
    zinqtest::Daemon &db = cluster.startDaemon(1, a, "qzrd");
    const std::string lan = hexOf(cluster, 1) + "/LAN";
    EXPECT_TRUE(logHas(db, "Received subscription for [routed.x] from " + lan + " for source " + lan + "."))
        << db.log();
    touch(files.file("stop"));
    EXPECT_EQ(subscriber.wait(30), 0) << subscriber.err();
    EXPECT_EQ(db.stop(SIGTERM), 0) << db.err();
}

// A steady stream of `rate` messages/s from A to B through two routers linked as neighbors,
// `total` messages, the routers' liveness checks at `timeScale` of their real times: every one
// arrives once and in order, and the link stays up.
void LocalNetworks::steadyStream(zinq_u32 total, const char *rate, const char *timeScale)
{
    const zinq_u32 kCount = total;
    // The drain below is waited for up to here, short of CTest's limit of 1 500 s for the
    // longest: under AddressSanitizer, sixteen tests at once on four loaded cores, the minute's
    // 600 000 messages were still coming in, in order, after 800 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1400);
    setenv("ZINQ_QZRD_TIME_SCALE", timeScale, 1);
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    const char *groups[2] = {"239.231.9.1", "239.231.9.2"};
    const char *names[2] = {"RA", "RB"};
    const int ports[2] = {24111, 24112};
    Store stores[2];
    std::vector<zinqtest::Daemon *> routers;
    for (int h = 0; h < 2; ++h) {
        stores[h].configure([&](qzrd::RoutingConfig &c) {
            char err[256];
            ASSERT_EQ(qzrd::addInstance(c, names[h], 0, err, sizeof err), ZINQ_OK) << err;
            const std::string network = cluster.address(h) + ";" + groups[h] + ";" + groups[h];
            ASSERT_EQ(qzrd::addLocal(c, names[h], "N", kService, network.c_str(), 0, 1, err,
                                     sizeof err),
                      ZINQ_OK);
            ASSERT_EQ(qzrd::addLocalExportSubject(c, names[h], "N", "routed.>", err, sizeof err), ZINQ_OK);
            ASSERT_EQ(qzrd::addLocalImportSubject(c, names[h], "N", "routed.>", 10, err, sizeof err),
                      ZINQ_OK);
            ASSERT_EQ(qzrd::addNeighbor(c, names[h], names[1 - h], cluster.address(1 - h).c_str(),
                                        htons(static_cast<zinq_u16>(ports[1 - h])), nullptr,
                                        htons(static_cast<zinq_u16>(ports[h])), 1, 0, nullptr, 0,
                                        err, sizeof err),
                      ZINQ_OK);
        });
        std::vector<std::string> a = args(stores[h]);
        a[3] = "3";
        routers.push_back(&cluster.startDaemon(h, a, "qzrd"));
    }
    unsetenv("ZINQ_QZRD_TIME_SCALE");
    ASSERT_TRUE(logHas(*routers[0], "Connected to RB.")) << routers[0]->log();
    zinqtest::TempDir files;
    zinqtest::ChildRun subscriber, publisher;
    cluster.runClient(subscriber, 1, "LocalNetworkClient.CountInOrder",
                      {{"ZINQ_TEST_NETWORK", cluster.address(1) + ";" + groups[1] + ";" + groups[1]},
                       {"ZINQ_TEST_STOP", files.file("stop")}});
    ASSERT_TRUE(logHas(*routers[0], "Received subscription for [routed.x] from RB for source " +
                                        hexOf(cluster, 0) + "/N."))
        << routers[0]->log();
    cluster.runClient(publisher, 0, "LocalNetworkClient.Publish",
                      {{"ZINQ_TEST_NETWORK", cluster.address(0) + ";" + groups[0] + ";" + groups[0]},
                       {"ZINQ_TEST_COUNT", std::to_string(kCount)},
                       {"ZINQ_TEST_RATE", rate}});
    // A small machine running other tests beside this one lags the rate, and a daemon under
    // AddressSanitizer falls behind it: the backlog drains for as long as messages keep
    // arriving, while a stall (nothing new for 60 s) ends the wait.
    EXPECT_EQ(publisher.wait(240), 0) << publisher.err();
    // The subscriber reports its count and the messages out of order or repeated.
    zinq_u32 count = 0, bad = 0, seen = 0;
    while (count < kCount && std::chrono::steady_clock::now() < deadline) {
        const bool moved = waitFor(
            [&] {
                sscanf(subscriber.result().c_str(), "count=%u bad=%u", &count, &bad);
                return count >= kCount || count > seen;
            },
            60);
        if (!moved) break;
        seen = count;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    sleep(1);
    touch(files.file("stop"));
    EXPECT_EQ(subscriber.wait(30), 0) << subscriber.err();
    sscanf(subscriber.result().c_str(), "count=%u bad=%u", &count, &bad);
    EXPECT_EQ(count, kCount) << routers[0]->log() << routers[1]->log() << subscriber.err();
    EXPECT_EQ(bad, 0u);
    for (zinqtest::Daemon *d : routers) EXPECT_EQ(d->log().find("Disconnected from"), std::string::npos);
}

// Eight seconds of 2 000 messages/s at a tenth of the real times: the stream outlasts the
// silence a link is given (14 checks of half a second), through a hello every second; reading
// a busy link never keeps a router from its hellos.
TEST_F(LocalNetworks, ASteadyStreamLongerThanALinksSilenceArrivesOnceInOrderAtATenthOfTheRealTimes)
{
#ifdef ZINQ_TSAN
    GTEST_SKIP() << "2 000 messages/s is beyond a daemon under ThreadSanitizer";
#endif
    steadyStream(16000, "2000", "0.1");
}

// A minute of it at the real times (checks every 5 s).
TEST_F(LocalNetworks, ASteadyTenThousandMessagesPerSecondForAMinuteArriveOnceInOrder)
{
#ifdef ZINQ_TSAN
    GTEST_SKIP() << "10 000 messages/s is beyond a daemon under ThreadSanitizer";
#endif
    steadyStream(600000, "10000", "1");
}

// Counts "routed.x" messages and those whose "n" is not the next one; rewrites one line.
TEST(LocalNetworkClient, CountInOrder)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = 0;
    ASSERT_NO_FATAL_FAILURE(openChildTransport(kService, &transport));
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    struct Count {
        zinq_u32 count = 0, bad = 0;
    } state;
    zinqEvent event = 0;
    ASSERT_EQ(zinqEvent_CreateListener(
                  &event, queue,
                  [](zinqEvent, zinqMsg m, void *closure) {
                      auto *c = static_cast<Count *>(closure);
                      zinq_u32 n = 0;
                      zinqMsg_GetU32Ex(m, "n", &n, 0);
                      if (n != c->count + 1) ++c->bad;
                      ++c->count;
                  },
                  transport, "routed.x", &state),
              ZINQ_OK);
    const std::string stop = getenv("ZINQ_TEST_STOP");
    const char *path = getenv("ZINQ_TEST_RESULT");
    auto write = [&] {
        const std::string temp = std::string(path) + ".tmp";
        if (FILE *f = fopen(temp.c_str(), "w")) {
            fprintf(f, "count=%u bad=%u\n", state.count, state.bad);
            fclose(f);
            rename(temp.c_str(), path);
        }
    };
    while (!exists(stop)) {
        zinqQueue_TimedDispatch(queue, 0.2);
        write();
    }
    write();
    zinqEvent_DestroyEx(event, nullptr);
    zinqTransport_Destroy(transport);
    zinq_Close();
}

TEST(LocalNetworkClient, Subscribe)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = 0;
    ASSERT_NO_FATAL_FAILURE(openChildTransport(kService, &transport));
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
                  transport, "routed.x", nullptr),
              ZINQ_OK);
    zinqtest::writeResult("ready");
    routerkit::dispatchUntilStop(queue);
    zinqEvent_DestroyEx(event, nullptr);
    zinqTransport_Destroy(transport);
    zinq_Close();
}

TEST(LocalNetworkClient, Reply)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = 0;
    ASSERT_NO_FATAL_FAILURE(openChildTransport(kService, &transport));
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    zinqEvent event = 0;
    ASSERT_EQ(zinqEvent_CreateListener(
                  &event, queue,
                  [](zinqEvent, zinqMsg request, void *closure) {
                      zinq_u32 n = 0;
                      zinqMsg_GetU32Ex(request, "n", &n, 0);
                      zinqMsg reply = nullptr;
                      zinqMsg_Create(&reply);
                      zinqMsg_AddU32Ex(reply, "n", n * 10, 0);
                      zinqTransport_SendReply(*static_cast<zinqTransport *>(closure), reply, request);
                      zinqMsg_Destroy(reply);
                  },
                  transport, "routed.q", &transport),
              ZINQ_OK);
    routerkit::dispatchUntilStop(queue);
    zinqEvent_DestroyEx(event, nullptr);
    zinqTransport_Destroy(transport);
    zinq_Close();
}

TEST(LocalNetworkClient, Request)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = 0;
    ASSERT_NO_FATAL_FAILURE(openChildTransport(kService, &transport));
    ASSERT_NO_FATAL_FAILURE(routerkit::requestNumbered(transport));
    zinqTransport_Destroy(transport);
    zinq_Close();
}

TEST(LocalNetworkClient, Publish)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = 0;
    ASSERT_NO_FATAL_FAILURE(openChildTransport(kService, &transport));
    const zinq_u32 count = static_cast<zinq_u32>(atoi(getenv("ZINQ_TEST_COUNT")));
    // With a rate: paced, checked every 100 messages.
    const char *rateText = getenv("ZINQ_TEST_RATE");
    const double rate = rateText != nullptr ? atof(rateText) : 0;
    const auto start = std::chrono::steady_clock::now();
    for (zinq_u32 n = 1; n <= count; ++n) {
        if (rate > 0 && n % 100 == 0)
            std::this_thread::sleep_until(start + std::chrono::duration<double>(n / rate));
        ASSERT_NO_FATAL_FAILURE(routerkit::sendNumber(transport, "routed.x", n));
    }
    zinqTransport_Destroy(transport);
    zinq_Close();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
