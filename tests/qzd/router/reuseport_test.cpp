// Routers whose daemons run with -reuse-port: a host's daemons share the network's service port,
// and a router's routed inboxes name its own daemon with the two-token host id
// ("<address hex>.U<reuse port hex>"), so that a replier whose daemon shares the router's host
// answers the router's daemon and not its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qzd/router/config.h"
#include "routerkit.h"
#include "support/child.h"
#include "support/daemon.h"
#include "support/netns.h"

namespace ZINQ_TEST_UNIT {

namespace {

using routerkit::logHas;
using routerkit::numbers;
using routerkit::Store;
using routerkit::touch;
using zinqtest::Cluster;

// The service of the clients the requests go between (LocalNetworkClient.Reply and .Request
// of localnets_test.cpp use it).
constexpr const char *kService = "7643";
constexpr uint16_t kReusePortRouter = 7711, kReusePortOther = 7712;

class ReusePortRouters : public routerkit::QuickRouters {};

// Host 0: router RA and a plain daemon, both with -reuse-port, on network NA; the replier is a
// client of the plain daemon. Host 1: router RB on network NB with the requester. A request
// crosses RB and RA and reaches the replier with a routed inbox of RA's daemon; the reply goes
// from the plain daemon to RA's daemon, told apart from the plain one (same address) by the
// port in its host id, and back through both routers.
TEST_F(ReusePortRouters, ARouterSharingItsHostIsAnsweredThroughItsOwnHostId)
{
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    const char *groups[2] = {"239.231.7.1", "239.231.7.2"};
    const char *names[2] = {"RA", "RB"}, *nets[2] = {"NA", "NB"};
    const int ports[2] = {24111, 24112};
    auto network = [&](int h) { return cluster.address(h) + ";" + groups[h] + ";" + groups[h]; };
    Store stores[2];
    for (int h = 0; h < 2; ++h)
        stores[h].configure([&](qzrd::RoutingConfig &c) {
            char err[256];
            ASSERT_EQ(qzrd::addInstance(c, names[h], 0, err, sizeof err), ZINQ_OK) << err;
            ASSERT_EQ(qzrd::addLocal(c, names[h], nets[h], kService, network(h).c_str(), 0, 1, err,
                                     sizeof err),
                      ZINQ_OK)
                << err;
            ASSERT_EQ(qzrd::addLocalExportSubject(c, names[h], nets[h], "routed.>", err, sizeof err),
                      ZINQ_OK);
            ASSERT_EQ(qzrd::addLocalImportSubject(c, names[h], nets[h], "routed.>", 10, err,
                                                  sizeof err),
                      ZINQ_OK);
            const int peer = 1 - h;
            ASSERT_EQ(qzrd::addNeighbor(c, names[h], names[peer], cluster.address(peer).c_str(),
                                        htons(static_cast<zinq_u16>(ports[peer])), nullptr,
                                        htons(static_cast<zinq_u16>(ports[h])), 1, 0, nullptr, 0,
                                        err, sizeof err),
                      ZINQ_OK)
                << err;
        });
    auto args = [&](int h) {
        std::vector<std::string> a = {"-store", stores[h].path, "-log", "3", "-debug", "3"};
        if (h == 0) a.insert(a.end(), {"-reuse-port", std::to_string(kReusePortRouter)});
        return a;
    };
    zinqtest::Daemon &ra = cluster.startDaemon(0, args(0), "qzrd");
    zinqtest::Daemon &rb = cluster.startDaemon(1, args(1), "qzrd");
    ASSERT_TRUE(logHas(ra, "Connected to RB.")) << ra.log();

    zinqtest::DaemonOptions o;
    o.args = {"-reuse-port", std::to_string(kReusePortOther)};
    o.prefix = cluster.prefix(0);
    zinqtest::Daemon other(o);
    other.start();
    ASSERT_TRUE(other.waitReady()) << other.log() << other.err();

    zinqtest::TempDir files;
    zinqtest::ChildRun replier, requester;
    replier.start(cluster.prefix(0), "LocalNetworkClient.Reply",
                  {{"ZINQ_IPC_DIR", other.dir().path()},
                   {"ZINQ_TEST_DAEMON", std::to_string(other.port())},
                   {"ZINQ_TEST_RESULT", replier.resultPath()},
                   {"ZINQ_TEST_NETWORK", network(0)},
                   {"ZINQ_TEST_STOP", files.file("stop")}});
    // RB learns, for its own network, that RA's network has an interest in "routed.q".
    char hexB[16];
    snprintf(hexB, sizeof hexB, "%08X", cluster.addressValue(1));
    EXPECT_TRUE(logHas(rb, std::string("Received subscription for [routed.q] from RA for source ") +
                               hexB + "/NB.",
                       30))
        << rb.log() << ra.log();
    cluster.runClient(requester, 1, "LocalNetworkClient.Request",
                      {{"ZINQ_TEST_NETWORK", network(1)}});
    EXPECT_EQ(requester.wait(60), 0) << requester.out() << requester.err() << ra.log() << rb.log()
                                     << other.log();
    EXPECT_EQ(numbers(requester), (std::vector<zinq_u32>{10, 20, 30}));
    touch(files.file("stop"));
    EXPECT_EQ(replier.wait(30), 0) << replier.err();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
