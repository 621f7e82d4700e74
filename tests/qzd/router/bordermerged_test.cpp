// The border data path with real routing daemons in network namespaces: a border router whose
// two interfaces lead into one zone carries that zone's data from one side to the other, and
// nothing crosses into another zone while no border subscription asks for it.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qzd/router/config.h"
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
using routerkit::Store;

constexpr const char *kService = "7663"; // the publisher client's
constexpr int kHosts = 5; // RA1, hub, RA2, M, RB
const char *const kNames[kHosts] = {"RA1", "hub", "RA2", "M", "RB"};
const int kPorts[kHosts] = {24171, 24172, 24173, 24174, 24175};

class BorderMerged : public routerkit::QuickRouters {
protected:
    void TearDown() override
    {
        unsetenv("ZINQ_QZRD_BORDER_TIME_SCALE");
        routerkit::QuickRouters::TearDown();
    }
};

// Zone A is RA1, M and RA2; the border router hub links RA1 and RA2 at cost 1 each, M at 10, so
// the zone's way from RA1 to RA2 runs through hub, whose two internal instances act as one
// router of the zone. RB, behind hub's third interface, is a zone of its own. NA (at RA1)
// publishes "routed.x"; NC (at RA2) and NB (at RB) import it.
TEST_F(BorderMerged, AZonesDataCrossesABorderRouterOfTwoInterfacesIntoItAndNoOtherZone)
{
    setenv("ZINQ_QZRD_BORDER_TIME_SCALE", "0.25", 1);
    Cluster cluster(kHosts);
    ASSERT_TRUE(cluster.ok());
    const char *groups[kHosts] = {"239.231.17.1", "", "239.231.17.3", "", "239.231.17.5"};
    const char *nets[kHosts] = {"NA", "", "NC", "", "NB"};
    auto spec = [&](int host) { return cluster.address(host) + ";" + groups[host] + ";" + groups[host]; };
    const struct {
        int a, b;
        zinq_u32 cost;
    } sides[] = {{0, 1, 1}, {1, 2, 1}, {0, 3, 10}, {3, 2, 10}, {1, 4, 1}};
    Store stores[kHosts];
    for (int h = 0; h < kHosts; ++h)
        stores[h].configure([&](qzrd::RoutingConfig &c) {
            char err[256];
            ASSERT_EQ(qzrd::addInstance(c, kNames[h], h == 1 ? 1 : 0, err, sizeof err), ZINQ_OK) << err;
            if (*nets[h] != '\0') {
                ASSERT_EQ(qzrd::addLocal(c, kNames[h], nets[h], kService, spec(h).c_str(), 0, 1, err, sizeof err),
                          ZINQ_OK)
                    << err;
                if (h == 0)
                    ASSERT_EQ(qzrd::addLocalExportSubject(c, "RA1", "NA", "routed.>", err, sizeof err), ZINQ_OK);
                else
                    ASSERT_EQ(qzrd::addLocalImportSubject(c, kNames[h], nets[h], "routed.>", 10, err, sizeof err),
                              ZINQ_OK);
            }
            for (const auto &s : sides) {
                if (s.a != h && s.b != h) continue;
                const int peer = s.a == h ? s.b : s.a;
                ASSERT_EQ(qzrd::addNeighbor(c, kNames[h], kNames[peer], cluster.address(peer).c_str(),
                                            htons(static_cast<zinq_u16>(kPorts[peer])), nullptr,
                                            htons(static_cast<zinq_u16>(kPorts[h])), s.cost, 0, nullptr, 0,
                                            err, sizeof err),
                          ZINQ_OK)
                    << err;
            }
        });
    for (int h = 0; h < kHosts; ++h) {
        std::vector<std::string> args{"-store", stores[h].path, "-log", "1", "-debug", "3"};
        // Subject data at the border router: what it receives from and sends to each zone.
        if (h == 1) args = {"-store", stores[h].path, "-log", "7", "-debug", "3", "8", "-descriptive"};
        cluster.startDaemon(h, args, "qzrd");
    }
    zinqtest::Daemon &hub = cluster.daemon(1), &ra2 = cluster.daemon(2);
    // The two zones behind RA1 and RA2 become one.
    ASSERT_TRUE(routerkit::logHas(hub, "Zone down: ", 90)) << hub.log();
    const std::string lanA = hexOf(cluster, 0) + "/NA";
    auto routeThroughHub = [&] {
        const std::string log = ra2.log();
        const size_t at = log.rfind("0: Routing Table for RA2:");
        return at != std::string::npos && log.find(routerkit::nodeLineFor(lanA, "hub", 3), at) != std::string::npos;
    };
    ASSERT_TRUE(waitFor(routeThroughHub, 60)) << ra2.log();

    zinqtest::TempDir files;
    zinqtest::ChildRun inC, inB, publisher;
    for (auto [child, host] : {std::pair{&inC, 2}, std::pair{&inB, 4}}) {
        cluster.runClient(*child, host, "MultiHopClient.Subscribe",
                          {{"ZINQ_TEST_NETWORK", spec(host)},
                           {"ZINQ_TEST_SERVICE", kService},
                           {"ZINQ_TEST_SUBJECTS", "routed.x"},
                           {"ZINQ_TEST_STOP", files.file("stop")}});
        ASSERT_TRUE(waitFor([&] { return child->result().find("ready") != std::string::npos; }, 30));
    }
    cluster.runClient(publisher, 0, "ReroutingClient.PublishUntilStop",
                      {{"ZINQ_TEST_NETWORK", spec(0)},
                       {"ZINQ_TEST_RATE", "100"},
                       {"ZINQ_TEST_STOP", files.file("stop-publisher")}});
    auto received = [&](zinqtest::ChildRun &c) { return numbers(c, "routed.x n="); };
    EXPECT_TRUE(waitFor([&] { return received(inC).size() >= 200; }, 60)) << hub.log() << ra2.log();
    EXPECT_TRUE(routeThroughHub()) << ra2.log();
    routerkit::touch(files.file("stop-publisher"));
    publisher.wait();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    routerkit::touch(files.file("stop"));
    inC.wait();
    inB.wait();
    // Once and in order on the zone's far side; nothing in the other zone, and hub never took
    // the data out of its zone.
    const std::vector<zinq_u32> got = received(inC);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    EXPECT_TRUE(received(inB).empty());
    EXPECT_EQ(hub.log().find("to zone "), std::string::npos) << hub.log();
    // The zone's routers see hub as one router: its instances' table names never reach them.
    for (int h : {0, 2, 3})
        EXPECT_EQ(cluster.daemon(h).log().find("f:R"), std::string::npos) << cluster.daemon(h).log();
    // The zone stands still: the consistency check's own link changes ask for no other check.
    const auto checks = [&] {
        const std::string l = hub.log();
        size_t n = 0;
        for (size_t at = l.find("Checking Zone Consistency."); at != std::string::npos;
             at = l.find("Checking Zone Consistency.", at + 1))
            ++n;
        return n;
    };
    const size_t settled = checks();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(checks(), settled) << hub.log();
    for (int h = 0; h < kHosts; ++h) cluster.stopDaemon(h, SIGTERM);
    EXPECT_EQ(hub.err().find("Sanitizer"), std::string::npos) << hub.err();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
