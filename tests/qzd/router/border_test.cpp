// Border routing with real routing daemons on loopback: a border router between ordinary
// routers brings a zone up per interface, under an internal instance that the zone's routers
// see as an ordinary router with the border router's own name in the zone behind it, and takes
// it down with its neighbor.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>

#include "qzd/router/config.h"
#include "support/daemon.h"
#include "support/ports.h"
#include "support/rawhttp.h"
#include "support/webdaemon.h"
#include "routerkit.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Daemon;
using zinqtest::DaemonOptions;
using zinqtest::waitFor;
using routerkit::instance;
using routerkit::neighbor;
using routerkit::Router;

class Border : public ::testing::Test {
protected:
    void SetUp() override { setenv("ZINQ_QZRD_HELLO_INTERVAL", "1", 1); }
    void TearDown() override { unsetenv("ZINQ_QZRD_HELLO_INTERVAL"); }
};

// A router whose one instance is a border router, with descriptive names.
void borderInstance(qzrd::RoutingConfig &c, const char *name)
{
    char err[256];
    ASSERT_EQ(qzrd::addInstance(c, name, 1, err, sizeof err), ZINQ_OK) << err;
}

// Descriptive names, and its pages on plain HTTP for configuration at run time.
void describe(Router &r)
{
    r.web = zinqtest::unusedPort();
    DaemonOptions o;
    o.program = "qzrd";
    o.args = {"-store", r.store, "-log", "1", "-debug", "3", "-descriptive",
              "-http", "127.0.0.1:" + std::to_string(r.web), "-http-only"};
    r.daemon = std::make_unique<Daemon>(o);
}

TEST(BorderConfig, TheBorderInstanceCannotBeRemoved)
{
    qzrd::RoutingConfig c;
    char err[256];
    ASSERT_EQ(qzrd::addInstance(c, "hub", 1, err, sizeof err), ZINQ_OK) << err;
    EXPECT_EQ(qzrd::removeInstance(c, "hub"), ZINQ_INVALID_ARG);
    EXPECT_NE(c.findInstance("hub"), nullptr);
}

// The zone name of the last "Zone up" line of the interface (descriptive text "<F>:hub").
std::string lastZone(const Router &r, const std::string &iface)
{
    const std::string log = r.daemon->log();
    const std::string tail = ", i:/br:" + iface + ":hub (" + iface + ":hub).";
    const size_t end = log.rfind(tail);
    if (end == std::string::npos) return "";
    const size_t start = log.rfind("Zone up: ", end);
    return start == std::string::npos ? "" : log.substr(start + 9, end - start - 9);
}

TEST_F(Border, ZonesComeUpWithTheirNeighborsAndGoDownWithThem)
{
    Router ra, hub, rb;
    describe(hub);
    ra.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "RA");
        neighbor(c, "RA", "hub", hub, ra, 1);
    });
    hub.configure([&](qzrd::RoutingConfig &c) {
        borderInstance(c, "hub");
        neighbor(c, "hub", "RA", ra, hub, 1);
        neighbor(c, "hub", "RB", rb, hub, 1);
    });
    rb.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "RB");
        neighbor(c, "RB", "hub", hub, rb, 1);
    });
    hub.daemon->start();
    ra.daemon->start();
    rb.daemon->start();
    ASSERT_TRUE(hub.logHas("Border Routing Enabled.")) << hub.daemon->log();
    ASSERT_TRUE(hub.logHas(", i:/br:RA:hub (RA:hub).")) << hub.daemon->log();
    ASSERT_TRUE(hub.logHas(", i:/br:RB:hub (RB:hub).")) << hub.daemon->log();
    // The zone's routers see the border router under its own name in their zone, through the
    // border router's instance, and nothing of the other zone. (Where both sides connected at
    // once, the link one of them drops takes its first zone down and a new one comes up.)
    EXPECT_TRUE(ra.logHas("Connected to hub.")) << ra.daemon->log();
    EXPECT_TRUE(ra.routeIs("RA", "i:/br:RA:hub", "hub", 2)) << ra.daemon->log();
    EXPECT_TRUE(rb.routeIs("RB", "i:/br:RB:hub", "hub", 2)) << rb.daemon->log();
    const std::string zoneA = lastZone(hub, "RA"), zoneB = lastZone(hub, "RB");
    // "<32 hex digits>:<F>:hub", one GUID per zone.
    EXPECT_EQ(zoneA.size(), 32u + 7u) << zoneA;
    EXPECT_EQ(zoneA.substr(32), ":RA:hub");
    EXPECT_NE(zoneA.substr(0, 32), zoneB.substr(0, 32));
    EXPECT_EQ(ra.daemon->log().find("i:/br:RB:hub"), std::string::npos);

    // A local network named like an interface is refused and changes nothing; another one is an
    // interface of its own with its zone.
    const size_t downs = hub.count("Zone down: ");
    zinqtest::httpRequest(hub.web, "POST", "/add_local_network?hub", "", "network_name=RA&service=&network=&cost=1");
    ASSERT_TRUE(hub.logHas("Failure adding local 'RA' to instance 'hub'")) << hub.daemon->log();
    const std::string service = std::to_string(zinqtest::unusedPort());
    zinqtest::httpRequest(hub.web, "POST", "/add_local_network?hub", "",
                          "network_name=LAN&service=" + service + "&network=127.0.0.1&cost=1");
    ASSERT_TRUE(hub.logHas(", i:/br:LAN:hub (LAN:hub).")) << hub.daemon->log();
    EXPECT_EQ(hub.count("Zone down: "), downs) << hub.daemon->log();
    EXPECT_TRUE(ra.routeIs("RA", "i:/br:RA:hub", "hub", 2)) << ra.daemon->log();

    // RB's link lost: its zone goes down; back, a new zone with a new GUID.
    rb.daemon->stop(SIGTERM);
    ASSERT_TRUE(hub.logHas("Zone down: " + zoneB + " (RB:hub).")) << hub.daemon->log();
    const size_t ups = hub.count("Zone up: ");
    rb.daemon->start();
    ASSERT_TRUE(waitFor([&] { return hub.count("Zone up: ") > ups; }, 60)) << hub.daemon->log();
    const std::string zoneB2 = lastZone(hub, "RB");
    EXPECT_NE(zoneB2, zoneB);
    EXPECT_TRUE(rb.routeIs("RB", "i:/br:RB:hub", "hub", 2)) << rb.daemon->log();
    // Zone A stayed.
    EXPECT_EQ(hub.count("Zone down: " + zoneA), 0u) << hub.daemon->log();

    // The border router restarted (its log goes on in the same file): its store replays, its
    // zones come up again under new names.
    EXPECT_EQ(hub.daemon->stop(SIGTERM), 0) << hub.daemon->err();
    EXPECT_EQ(hub.daemon->err().find("Sanitizer"), std::string::npos) << hub.daemon->err();
    const size_t enabled = hub.count("Border Routing Enabled.");
    const size_t upA = hub.count(", i:/br:RA:hub (RA:hub)."), upB = hub.count(", i:/br:RB:hub (RB:hub).");
    hub.daemon->start();
    ASSERT_TRUE(waitFor([&] { return hub.count("Border Routing Enabled.") > enabled; }, 60)) << hub.daemon->log();
    ASSERT_TRUE(waitFor([&] { return hub.count(", i:/br:RA:hub (RA:hub).") > upA; }, 60)) << hub.daemon->log();
    ASSERT_TRUE(waitFor([&] { return hub.count(", i:/br:RB:hub (RB:hub).") > upB; }, 60)) << hub.daemon->log();
    EXPECT_NE(lastZone(hub, "RA"), zoneA);
    EXPECT_NE(lastZone(hub, "RB"), zoneB2);
    EXPECT_TRUE(ra.routeIs("RA", "i:/br:RA:hub", "hub", 2)) << ra.daemon->log();
    // An orderly stop with live zones.
    EXPECT_EQ(hub.daemon->stop(SIGTERM), 0) << hub.daemon->err();
    EXPECT_EQ(hub.daemon->err().find("Sanitizer"), std::string::npos) << hub.daemon->err();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
