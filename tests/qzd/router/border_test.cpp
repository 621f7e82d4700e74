// Border routing with real routing daemons on loopback: a border router between ordinary
// routers brings a zone up per interface, under an internal instance that the zone's routers
// see as an ordinary router with the border router's own name in the zone behind it, and takes
// it down with its neighbor.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "qzd/router/config.h"
#include "support/daemon.h"
#include "support/ports.h"
#include "support/rawhttp.h"
#include "support/webdaemon.h"
#include "support/stopped.h"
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

// The subjects of a border local network are those of the internal instance that takes part
// in its zone, replayed from the store and changed at run time: as the network's designated
// router that instance announces what the network exports.
TEST_F(Border, ALocalNetworksSubjectsGoToItsInternalInstance)
{
    Router hub;
    describe(hub);
    const std::string service = std::to_string(zinqtest::unusedPort());
    hub.configure([&](qzrd::RoutingConfig &c) {
        borderInstance(c, "hub");
        char err[256];
        ASSERT_EQ(qzrd::addLocal(c, "hub", "LAN", service.c_str(), "127.0.0.1", 0, 1, err, sizeof err), ZINQ_OK)
            << err;
        ASSERT_EQ(qzrd::addLocalExportSubject(c, "hub", "LAN", "routed.>", err, sizeof err), ZINQ_OK) << err;
    });
    hub.daemon->start();
    ASSERT_TRUE(hub.logHas(", i:/br:LAN:hub (LAN:hub).")) << hub.daemon->log();
    // The potential sources of every instance; true once the network's record holds `subject`.
    auto announced = [&](const std::string &subject) {
        return waitFor(
            [&] {
                const size_t from = hub.daemon->log().size();
                zinqtest::httpGet(hub.web, "/profiling?r:psrc:");
                return waitFor(
                    [&] {
                        const std::string shown = hub.daemon->log().substr(from);
                        const size_t record = shown.find("[hub]: 7F000001/LAN: seqno = ");
                        return record != std::string::npos &&
                               shown.find("[hub]: \t\t" + subject, record) != std::string::npos;
                    },
                    2);
            },
            30);
    };
    EXPECT_TRUE(announced("routed.>")) << hub.daemon->log();
    zinqtest::httpRequest(hub.web, "POST", "/add_subject?hub:LAN", "",
                          "subject=late.%3E&router=hub&network=LAN&weight=10&type=Add+for+Export");
    EXPECT_TRUE(announced("late.>")) << hub.daemon->log();
    EXPECT_TRUE(announced("routed.>")) << hub.daemon->log();
    EXPECT_EQ(hub.daemon->stop(SIGTERM), 0) << hub.daemon->err();
}

// Two interfaces of the border router lead into one zone (RA1 and RA2 are linked) and a third
// into another (RB). Its internal instances all speak as "hub": the link records of each
// crossing the zone reach the other, which keeps them apart under the first's table name, and
// give them back to the zone under "hub". So the zone's routers see one "hub" with both border
// router names, the instances do not fight over "hub"'s records (the routes stay still), and
// nothing of the zone behind RB nor any table name reaches them.
TEST_F(Border, LinkRecordsOfTwoInterfacesIntoOneZoneAreKeptApartAndStayInTheirZone)
{
    Router ra1, ra2, hub, rb;
    describe(hub);
    ra1.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "RA1");
        neighbor(c, "RA1", "hub", hub, ra1, 1);
        neighbor(c, "RA1", "RA2", ra2, ra1, 1);
    });
    ra2.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "RA2");
        neighbor(c, "RA2", "hub", hub, ra2, 1);
        neighbor(c, "RA2", "RA1", ra1, ra2, 1);
    });
    hub.configure([&](qzrd::RoutingConfig &c) {
        borderInstance(c, "hub");
        neighbor(c, "hub", "RA1", ra1, hub, 1);
        neighbor(c, "hub", "RA2", ra2, hub, 1);
        neighbor(c, "hub", "RB", rb, hub, 1);
    });
    rb.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "RB");
        neighbor(c, "RB", "hub", hub, rb, 1);
    });
    hub.daemon->start();
    ra1.daemon->start();
    ra2.daemon->start();
    rb.daemon->start();
    ASSERT_TRUE(hub.logHas(", i:/br:RA1:hub (RA1:hub).")) << hub.daemon->log();
    ASSERT_TRUE(hub.logHas(", i:/br:RA2:hub (RA2:hub).")) << hub.daemon->log();
    ASSERT_TRUE(hub.logHas(", i:/br:RB:hub (RB:hub).")) << hub.daemon->log();
    // Each instance knows the other under its table name, beyond the zone's routers.
    EXPECT_TRUE(waitFor([&] { return hub.count(routerkit::nodeLineFor("f:RA2:hub", "RA1", 3)) > 0; }, 60))
        << hub.daemon->log();
    EXPECT_TRUE(waitFor([&] { return hub.count(routerkit::nodeLineFor("f:RA1:hub", "RA2", 3)) > 0; }, 60))
        << hub.daemon->log();
    // The zone's routers: both border router names behind the one "hub".
    EXPECT_TRUE(ra1.routeIs("RA1", "i:/br:RA1:hub", "hub", 2, 60)) << ra1.daemon->log();
    EXPECT_TRUE(ra1.routeIs("RA1", "i:/br:RA2:hub", "hub", 2, 60)) << ra1.daemon->log();
    EXPECT_TRUE(ra2.routeIs("RA2", "i:/br:RA1:hub", "hub", 2, 60)) << ra2.daemon->log();
    EXPECT_TRUE(rb.routeIs("RB", "i:/br:RB:hub", "hub", 2, 60)) << rb.daemon->log();
    // Settled, their routes stay as they are (instances claiming each other's "hub" records
    // would take them down and up again without end, every few seconds): the zone's routers
    // come to 5 s without a new table (on a loaded machine the last updates may come late),
    // and then compute none for 6 s more.
    const auto tables = [&] {
        return std::pair{ra1.count("0: Routing Table for RA1:"), ra2.count("0: Routing Table for RA2:")};
    };
    auto seen = tables();
    auto quietSince = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitFor(
        [&] {
            if (tables() != seen) {
                seen = tables();
                quietSince = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - quietSince >= std::chrono::seconds(5);
        },
        60))
        << ra1.daemon->log() << ra2.daemon->log();
    const auto settled = tables();
    std::this_thread::sleep_for(std::chrono::seconds(6));
    EXPECT_EQ(ra1.count("0: Routing Table for RA1:"), settled.first) << ra1.daemon->log();
    EXPECT_EQ(ra2.count("0: Routing Table for RA2:"), settled.second) << ra2.daemon->log();
    EXPECT_TRUE(ra1.routeIs("RA1", "i:/br:RA2:hub", "hub", 2, 1)) << ra1.daemon->log();
    // Nothing crosses between the zones, and table names never leave the border router.
    for (const Router *r : {&ra1, &ra2}) {
        EXPECT_EQ(r->countName("RB"), 0u) << r->daemon->log();
        EXPECT_EQ(r->count("f:R"), 0u) << r->daemon->log();
    }
    EXPECT_EQ(rb.countName("RA1"), 0u) << rb.daemon->log();
    EXPECT_EQ(rb.countName("RA2"), 0u) << rb.daemon->log();
    EXPECT_EQ(rb.count("f:R"), 0u) << rb.daemon->log();
    EXPECT_EQ(hub.daemon->stop(SIGTERM), 0) << hub.daemon->err();
    EXPECT_EQ(hub.daemon->err().find("Sanitizer"), std::string::npos) << hub.daemon->err();
}

// Border routers with their border timers shortened by `scale`.
class BorderZone : public Border {
protected:
    void scale(const char *factor) { setenv("ZINQ_QZRD_BORDER_TIME_SCALE", factor, 1); }
    void TearDown() override
    {
        unsetenv("ZINQ_QZRD_BORDER_TIME_SCALE");
        unsetenv("ZINQ_QZRD_LOCAL_DOWN");
        Border::TearDown();
    }
};

// A border router with descriptive names, connections and subject interest logged (-log 3),
// its GUIDs (-debug 1), routing tables (-debug 3) and DR checks (-debug 8) in its log.
void borderRouter(Router &r, bool web = false)
{
    DaemonOptions o;
    o.program = "qzrd";
    o.args = {"-store", r.store, "-log", "3", "-debug", "1", "3", "8", "-descriptive"};
    if (web) {
        // Its pages on plain HTTP: the profiling page's "r:" displays.
        r.web = zinqtest::unusedPort();
        o.args.insert(o.args.end(), {"-http", "127.0.0.1:" + std::to_string(r.web), "-http-only"});
    }
    r.daemon = std::make_unique<Daemon>(o);
}

// Border routers "east" and "west" on either side of the ordinary router R: R's zone has both.
void eastRWest(Router &east, Router &r, Router &west, bool web = false)
{
    borderRouter(east, web);
    borderRouter(west, web);
    east.configure([&](qzrd::RoutingConfig &c) {
        borderInstance(c, "east");
        neighbor(c, "east", "R", r, east, 1);
    });
    r.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R");
        neighbor(c, "R", "east", east, r, 1);
        neighbor(c, "R", "west", west, r, 1);
    });
    west.configure([&](qzrd::RoutingConfig &c) {
        borderInstance(c, "west");
        neighbor(c, "west", "R", r, west, 1);
    });
}

// The name the border router `self` now gives R's zone: from its last "Zone up" line for the
// interface, or a later rename.
std::string zoneName(const Router &b, const std::string &self)
{
    const std::string log = b.daemon->log();
    const std::string tail = ", i:/br:R:" + self + " (R:" + self + ").";
    const size_t up = log.rfind(tail);
    if (up == std::string::npos) return "";
    const size_t start = log.rfind("Zone up: ", up);
    std::string name = log.substr(start + 9, up - start - 9);
    const std::string renamed = ", new = ";
    for (size_t at = log.find(renamed, up); at != std::string::npos; at = log.find(renamed, at + 1))
        name = log.substr(at + renamed.size(), log.find(".\n", at) - at - renamed.size());
    return name;
}

// The GUID of R's zone at `self`: made just before the zone came up.
std::string zoneGuid(const Router &b, const std::string &self)
{
    const std::string log = b.daemon->log();
    const size_t up = log.rfind(", i:/br:R:" + self + " (R:" + self + ").");
    const size_t at = up == std::string::npos ? up : log.rfind("new guid: ", up);
    return at == std::string::npos ? "" : log.substr(at + 10, 32);
}

// The data pattern the border router `self` last subscribed in R's zone: its internal
// instance's own subscription, not another border router's that R passes on to it.
std::string lastPattern(const Router &b, const std::string &self)
{
    const std::string log = b.daemon->log();
    const std::string own = "] from i:/br:R:" + self + " for source";
    for (size_t at = log.rfind("Received subscription for [_QZRD.BD.1"); at != std::string::npos;
         at = at == 0 ? std::string::npos : log.rfind("Received subscription for [_QZRD.BD.1", at - 1)) {
        const size_t end = log.find(']', at);
        if (end != std::string::npos && log.compare(end, own.size(), own) == 0)
            return log.substr(at + 27, end - at - 27);
    }
    return "";
}

bool lastLineIs(const Router &b, const std::string &first, const std::string &second)
{
    const std::string log = b.daemon->log();
    const size_t a = log.rfind(first), s = log.rfind(second);
    return a != std::string::npos && (s == std::string::npos || s < a);
}

TEST_F(BorderZone, ALoneBorderRouterIsDrAndALaterOneFindsItAndTakesItsZoneName)
{
    // West must hear east before its own first DR check, as at the real times: the check timer
    // (37 s) outlasts the first consistency check (16 s) and a salute (15 s) by 6 s.
    scale("0.4");
    Router east, r, west;
    eastRWest(east, r, west);
    east.daemon->start();
    r.daemon->start();
    // Alone in the zone: DR after the check timer, slot 1 of 1, subscribed with its token "1".
    ASSERT_TRUE(east.logHas("Becoming DR: i:/br:R:east.")) << east.daemon->log();
    ASSERT_TRUE(east.logHas("Received subscription for [_QZRD.BD.1.1]")) << east.daemon->log();
    // The zones' routing is looked at (BRs discovered there) after start and route changes.
    EXPECT_TRUE(east.logHas("Checking Zone Consistency.")) << east.daemon->log();
    const std::string eastZone = zoneName(east, "east");
    ASSERT_FALSE(eastZone.empty()) << east.daemon->log();

    // West comes later: both find each other in the zone's routing and say hello both ways.
    west.daemon->start();
    ASSERT_TRUE(east.logHas("Zone " + eastZone + ": BR up: i:/br:R:west.")) << east.daemon->log();
    ASSERT_TRUE(west.logHas(": BR up: i:/br:R:east.")) << west.daemon->log();
    // East's hellos claim the DR role: west does not take it, whatever its GUID, and takes the
    // zone name east gave.
    ASSERT_TRUE(west.logHas("Changing zone name: old = ")) << west.daemon->log();
    ASSERT_TRUE(waitFor([&] { return zoneName(west, "west") == eastZone; }, 60)) << west.daemon->log();
    // Two slots: each its own, and east's hellos told west its count and slot.
    ASSERT_TRUE(waitFor([&] {
        const std::string e = lastPattern(east, "east"), w = lastPattern(west, "west");
        return e.size() == 14 && w.size() == 14 && e != w;
    }, 60)) << east.daemon->log() << west.daemon->log();
    for (const auto &[b, self] : {std::pair{&east, "east"}, std::pair{&west, "west"}}) {
        const std::string p = lastPattern(*b, self);
        EXPECT_TRUE(p == "_QZRD.BD.1.1.*" || p == "_QZRD.BD.1.*.1") << p;
    }
    EXPECT_EQ(west.count("Becoming DR"), 0u) << west.daemon->log();
    EXPECT_EQ(east.count("No longer DR"), 0u) << east.daemon->log();
    EXPECT_EQ(east.count("Changing zone name"), 0u) << east.daemon->log();
    EXPECT_EQ(west.daemon->stop(SIGTERM), 0) << west.daemon->err();
    EXPECT_EQ(east.daemon->stop(SIGTERM), 0) << east.daemon->err();
    EXPECT_EQ(east.daemon->err().find("Sanitizer"), std::string::npos) << east.daemon->err();
}

TEST_F(BorderZone, OfTwoNewBorderRoutersTheGreaterGuidIsDr)
{
    scale("0.25");
    Router east, r, west;
    eastRWest(east, r, west);
    r.daemon->start();
    east.daemon->start();
    west.daemon->start();
    ASSERT_TRUE(east.logHas(": BR up: i:/br:R:west.")) << east.daemon->log() << r.daemon->log() << west.daemon->log();
    ASSERT_TRUE(west.logHas(": BR up: i:/br:R:east.")) << west.daemon->log();
    const std::string ge = zoneGuid(east, "east"), gw = zoneGuid(west, "west");
    ASSERT_EQ(ge.size(), 32u) << east.daemon->log();
    ASSERT_EQ(gw.size(), 32u) << west.daemon->log();
    // A router that was DR alone before it heard the other (its zone came up a few seconds
    // earlier on a busy machine) stays DR: a later greater one does not take over. Else, or when
    // both were, the greater GUID wins.
    const auto drAlone = [](const Router &b) {
        const std::string log = b.daemon->log();
        const size_t dr = log.find("Becoming DR"), up = log.find(": BR up: ");
        return dr != std::string::npos && dr < up;
    };
    const bool eastWins = drAlone(east) != drAlone(west) ? drAlone(east) : ge > gw;
    Router &winner = eastWins ? east : west, &loser = eastWins ? west : east;
    const std::string w = eastWins ? "east" : "west";
    // In the end one zone name for both, the DR's, the one router DR and the other not.
    ASSERT_TRUE(waitFor([&] {
        return !zoneName(east, "east").empty() && zoneName(east, "east") == zoneName(west, "west") &&
               lastLineIs(winner, "Becoming DR: i:/br:R:" + w, "No longer DR") &&
               (loser.count("Becoming DR") == 0 || lastLineIs(loser, "No longer DR", "Becoming DR"));
    }, 60)) << east.daemon->log() << west.daemon->log();
    EXPECT_TRUE(loser.logHas("Changing zone name: old = ")) << loser.daemon->log();
    EXPECT_EQ(west.daemon->stop(SIGTERM), 0) << west.daemon->err();
    EXPECT_EQ(east.daemon->stop(SIGTERM), 0) << east.daemon->err();
}

// A BR is down when silent (1), leaving (2), out of the zone's routing (6), or when the zone
// goes down (7).
TEST_F(BorderZone, ABorderRouterIsDownWhenSilentLeavingOrOutOfReach)
{
    scale("0.1");
    Router east, r, west;
    eastRWest(east, r, west);
    r.daemon->start();
    east.daemon->start();
    west.daemon->start();
    const std::string up = ": BR up: i:/br:R:west.";
    ASSERT_TRUE(east.logHas(up)) << east.daemon->log();
    ASSERT_TRUE(west.logHas(": BR up: i:/br:R:east.")) << west.daemon->log();

    // Silent (stopped) past the down timer: 1. Going on, it is found again.
    ASSERT_TRUE(zinqtest::signalProcess(west.daemon->pid(), SIGSTOP));
    ASSERT_TRUE(east.logHas(": BR down: i:/br:R:west: 1.")) << east.daemon->log();
    size_t ups = east.count(up);
    ASSERT_TRUE(zinqtest::signalProcess(west.daemon->pid(), SIGCONT));
    ASSERT_TRUE(waitFor([&] { return east.count(up) > ups; }, 60)) << east.daemon->log();

    // An orderly stop says it leaves: 2.
    EXPECT_EQ(west.daemon->stop(SIGTERM), 0) << west.daemon->err();
    ASSERT_TRUE(east.logHas(": BR down: i:/br:R:west: 2.")) << east.daemon->log();

    // Killed: the zone's routing loses it: 6.
    ups = east.count(up);
    west.daemon->start();
    ASSERT_TRUE(waitFor([&] { return east.count(up) > ups; }, 60)) << east.daemon->log();
    ASSERT_TRUE(zinqtest::signalProcess(west.daemon->pid(), SIGKILL));
    west.daemon->wait();
    ASSERT_TRUE(east.logHas(": BR down: i:/br:R:west: 6.")) << east.daemon->log();

    // The zone goes down with east's link into it, and the BRs east knew there with it: 7.
    ups = east.count(up);
    west.daemon->start();
    ASSERT_TRUE(waitFor([&] { return east.count(up) > ups; }, 60)) << east.daemon->log();
    EXPECT_EQ(r.daemon->stop(SIGTERM), 0) << r.daemon->err();
    ASSERT_TRUE(east.logHas("Zone down: ")) << east.daemon->log();
    const std::string log = east.daemon->log(), down = log.substr(log.rfind("Zone down: "));
    const std::string zone = down.substr(11, down.find(' ', 11) - 11);
    EXPECT_NE(down.find("Zone " + zone + ": BR down: i:/br:R:west: 7."), std::string::npos) << down;
    EXPECT_EQ(west.daemon->stop(SIGTERM), 0) << west.daemon->err();
    EXPECT_EQ(east.daemon->stop(SIGTERM), 0) << east.daemon->err();
    EXPECT_EQ(east.daemon->err().find("Sanitizer"), std::string::npos) << east.daemon->err();
}

// The debug lines of one whole cycle of the sweeps, in their order.
const char *const kSweepCycle[] = {
    "scheduling all guid paths check: 1.",    "scheduling specific guid paths check: 2.",
    "scheduling all name paths check: 1.",    "scheduling specific name paths check: 1.",
    "scheduling all subscriptions check: 2.", "scheduling specific subscriptions check: 3.",
};

// Whether a whole cycle of the sweeps follows `from` in the log.
bool sweepCycleAfter(const std::string &log, size_t from)
{
    for (const char *line : kSweepCycle) {
        from = log.find(line, from);
        if (from == std::string::npos) return false;
    }
    return true;
}

// Whether each DR check scheduled ran before any sweep was asked for.
bool sweepsWaitForDrChecks(const std::string &log)
{
    const std::string scheduled = "scheduling dr check: ";
    for (size_t at = log.find(scheduled); at != std::string::npos; at = log.find(scheduled, at + 1)) {
        const size_t check = log.find("Checking DR for zone ", at);
        const size_t sweep = std::min(log.find(" paths check: ", at), log.find(" subscriptions check: ", at));
        if (sweep < check) return false;
    }
    return true;
}

TEST_F(BorderZone, TheSweepsRunOnceTheDrChecksAreDoneAndLeaveTheZoneAlone)
{
    scale("0.1");
    Router east, r, west;
    eastRWest(east, r, west);
    r.daemon->start();
    east.daemon->start();
    west.daemon->start();
    const std::string eastUp = ": BR up: i:/br:R:east.", westUp = ": BR up: i:/br:R:west.";
    ASSERT_TRUE(east.logHas(westUp)) << east.daemon->log();
    ASSERT_TRUE(west.logHas(eastUp)) << west.daemon->log();
    // Each border router: after its last DR check, the whole cycle of sweeps; none asked for
    // while a check was pending.
    for (const Router *b : {&east, &west}) {
        ASSERT_TRUE(waitFor([&] {
            const std::string log = b->daemon->log();
            const size_t last = log.rfind("Checking DR for zone ");
            return last != std::string::npos && sweepCycleAfter(log, last);
        }, 60)) << b->daemon->log();
        EXPECT_TRUE(sweepsWaitForDrChecks(b->daemon->log())) << b->daemon->log();
    }
    // Twice the time a silent border router is given (75 s scaled): both still hear each
    // other's hellos, and R keeps its links to both.
    const size_t ups = east.count(westUp) + west.count(eastUp);
    EXPECT_FALSE(east.logHas(": BR down: ", 16)) << east.daemon->log();
    EXPECT_FALSE(west.logHas(": BR down: ", 0)) << west.daemon->log();
    EXPECT_EQ(east.count(westUp) + west.count(eastUp), ups);
    EXPECT_EQ(east.count("Zone down: ") + west.count("Zone down: "), 0u);
    EXPECT_EQ(r.count("Disconnected from "), 0u) << r.daemon->log();
    EXPECT_EQ(west.daemon->stop(SIGTERM), 0) << west.daemon->err();
    EXPECT_EQ(east.daemon->stop(SIGTERM), 0) << east.daemon->err();
    for (const Router *b : {&east, &west})
        EXPECT_EQ(b->daemon->err().find("Sanitizer"), std::string::npos) << b->daemon->err();
}

// Border router "hub" between RA1 and RA2, which M links: both of hub's interfaces lead into one
// zone. Hub's links cost more than the way through M, so the zone's routes do not run through it.
struct OneZoneTwice {
    Router hub, ra1, m, ra2;
    OneZoneTwice()
    {
        borderRouter(hub);
        hub.configure([&](qzrd::RoutingConfig &c) {
            borderInstance(c, "hub");
            neighbor(c, "hub", "RA1", ra1, hub, 10);
            neighbor(c, "hub", "RA2", ra2, hub, 10);
        });
        ra1.configure([&](qzrd::RoutingConfig &c) {
            instance(c, "RA1");
            neighbor(c, "RA1", "hub", hub, ra1, 10);
            neighbor(c, "RA1", "M", m, ra1, 1);
        });
        m.configure([&](qzrd::RoutingConfig &c) {
            instance(c, "M");
            neighbor(c, "M", "RA1", ra1, m, 1);
            neighbor(c, "M", "RA2", ra2, m, 1);
        });
        ra2.configure([&](qzrd::RoutingConfig &c) {
            instance(c, "RA2");
            neighbor(c, "RA2", "hub", hub, ra2, 10);
            neighbor(c, "RA2", "M", m, ra2, 1);
        });
    }
};

// The number of "Zone down" lines of the interface's zones.
size_t zonesDown(const Router &hub, const std::string &iface)
{
    const std::string log = hub.daemon->log(), tail = ":" + iface + ":hub (" + iface + ":hub).\n";
    size_t n = 0;
    for (size_t at = log.find("Zone down: "); at != std::string::npos; at = log.find("Zone down: ", at + 1))
        if (const size_t end = log.find('\n', at); end != std::string::npos &&
            log.compare(end + 1 - tail.size(), tail.size(), tail) == 0)
            ++n;
    return n;
}

TEST_F(BorderZone, TwoInterfacesIntoOneZoneAreMergedAndSplitOffWhenTheZoneFallsApart)
{
    scale("0.25");
    // Routers of a local network silent for 2 s are lost; the instances of a zone never are
    // while they are linked.
    setenv("ZINQ_QZRD_LOCAL_DOWN", "2", 1);
    OneZoneTwice t;
    t.m.daemon->start();
    t.ra1.daemon->start();
    t.ra2.daemon->start();
    t.hub.daemon->start();
    ASSERT_TRUE(t.hub.logHas(", i:/br:RA1:hub (RA1:hub).")) << t.hub.daemon->log();
    ASSERT_TRUE(t.hub.logHas(", i:/br:RA2:hub (RA2:hub).")) << t.hub.daemon->log();

    // The consistency check finds that each zone reaches the other's BR name: one of them goes
    // down, its instance joins the other, and a DR check of the zone left follows. A link that
    // drops once while the routers start (both ends connecting at once) takes its zone down and
    // up before that: the merge is the zone down the consistency check's DR check follows.
    const std::string again = "scheduling dr check: 5.";
    ASSERT_TRUE(t.hub.logHas(again)) << t.hub.daemon->log();
    const std::string log = t.hub.daemon->log();
    const size_t merged = log.rfind("Zone down: ", log.find(again));
    ASSERT_NE(merged, std::string::npos) << log;
    const size_t lineEnd = log.find('\n', merged);
    const std::string downLine = log.substr(merged, lineEnd - merged);
    const bool secondGoes = downLine.find(" (RA2:hub).") != std::string::npos;
    const std::string joined = secondGoes ? "RA2" : "RA1", stays = secondGoes ? "RA1" : "RA2";
    const std::string gone = downLine.substr(11, downLine.find(" (") - 11);
    const std::string kept = lastZone(t.hub, stays);
    ASSERT_FALSE(kept.empty()) << log;
    // What the hub logged after the merge.
    const auto after = [&](const std::string &text) {
        const std::string now = t.hub.daemon->log();
        size_t n = 0;
        for (size_t at = now.find(text, merged + 1); at != std::string::npos; at = now.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_LT(log.rfind("Checking Zone Consistency.", merged), merged);
    ASSERT_TRUE(waitFor([&] { return after("Checking DR for zone " + kept + ".") > 0; }, 60))
        << t.hub.daemon->log();
    EXPECT_EQ(after("Zone down: "), 0u) << t.hub.daemon->log();
    // The zone that went may have had its own DR check before the merge (a slow start of the
    // second interface), never one after it.
    EXPECT_EQ(after("Checking DR for zone " + gone + "."), 0u) << t.hub.daemon->log();
    // The instance lives on in the zone left: no zone came up for its interface again, and the
    // zone's routers still reach both BR names through hub, and each other through M.
    EXPECT_EQ(after(", i:/br:" + joined + ":hub (" + joined + ":hub)."), 0u) << t.hub.daemon->log();
    EXPECT_TRUE(t.ra1.routeIs("RA1", "i:/br:RA1:hub", "hub", 11)) << t.ra1.daemon->log();
    EXPECT_TRUE(t.ra2.routeIs("RA2", "i:/br:RA2:hub", "hub", 11)) << t.ra2.daemon->log();
    EXPECT_TRUE(t.ra1.routeIs("RA1", "RA2", "M", 2)) << t.ra1.daemon->log();
    // Each instance is a router of the other's internal network, for as long as they are linked.
    const std::string inJoined = "Found f:" + stays + ":hub in br:" + joined + ":hub.",
                      inStays = "Found f:" + joined + ":hub in br:" + stays + ":hub.";
    EXPECT_EQ(after(inJoined), 1u) << t.hub.daemon->log();
    EXPECT_EQ(after(inStays), 1u) << t.hub.daemon->log();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(after("Lost f:"), 0u) << t.hub.daemon->log();

    // M gone, the zone falls apart: the instance that joined is split off into a new zone with a
    // new GUID; the zone left keeps its name.
    const size_t guids = t.hub.count("new guid: ");
    EXPECT_EQ(t.m.daemon->stop(SIGTERM), 0) << t.m.daemon->err();
    ASSERT_TRUE(waitFor([&] { return after(", i:/br:" + joined + ":hub (" + joined + ":hub).") == 1; }, 60))
        << t.hub.daemon->log();
    // The link between them is down, and with it each one's entry on the other's network.
    EXPECT_EQ(after("Lost f:" + stays + ":hub in br:" + joined + ":hub."), 1u) << t.hub.daemon->log();
    EXPECT_EQ(after("Lost f:" + joined + ":hub in br:" + stays + ":hub."), 1u) << t.hub.daemon->log();
    const std::string split = lastZone(t.hub, joined);
    EXPECT_EQ(split.size(), 32u + 1u + joined.size() + 4u) << split;
    EXPECT_NE(split.substr(0, 32), gone.substr(0, 32));
    EXPECT_NE(split.substr(0, 32), kept.substr(0, 32));
    EXPECT_GT(t.hub.count("new guid: "), guids) << t.hub.daemon->log();
    EXPECT_EQ(after(", i:/br:" + stays + ":hub (" + stays + ":hub)."), 0u) << t.hub.daemon->log();
    EXPECT_EQ(after("Zone down: "), 0u) << t.hub.daemon->log();
    EXPECT_TRUE(waitFor([&] { return t.hub.logHas("Checking DR for zone " + split + ".", 0); }, 60))
        << t.hub.daemon->log();
    EXPECT_TRUE(t.ra1.routeIs("RA1", "i:/br:RA1:hub", "hub", 11)) << t.ra1.daemon->log();
    EXPECT_TRUE(t.ra2.routeIs("RA2", "i:/br:RA2:hub", "hub", 11)) << t.ra2.daemon->log();

    // M back: one zone again.
    t.m.daemon->start();
    ASSERT_TRUE(waitFor([&] { return after("Zone down: ") == 1; }, 60)) << t.hub.daemon->log();
    EXPECT_TRUE(t.ra1.routeIs("RA1", "RA2", "M", 2)) << t.ra1.daemon->log();

    // RA1 gone: its interface goes down alone; RA2's instance goes on in a zone of its own, its
    // link to hub staying up. Only what RA2 logs from here on counts: that link may have
    // dropped once while the routers started (both ends connecting at once, as above).
    const size_t downs = zonesDown(t.hub, "RA1");
    const size_t ra2Drops = t.ra2.count("Disconnected from hub");
    EXPECT_EQ(t.ra1.daemon->stop(SIGTERM), 0) << t.ra1.daemon->err();
    ASSERT_TRUE(waitFor([&] { return zonesDown(t.hub, "RA1") > downs; }, 60)) << t.hub.daemon->log();
    EXPECT_FALSE(waitFor([&] { return t.ra2.count("Disconnected from hub") > ra2Drops; }, 5)) << t.ra2.daemon->log();
    EXPECT_TRUE(t.ra2.routeIs("RA2", "i:/br:RA2:hub", "hub", 11)) << t.ra2.daemon->log();
    for (Router *r : {&t.hub, &t.ra2, &t.m}) {
        EXPECT_EQ(r->daemon->stop(SIGTERM), 0) << r->daemon->err();
        EXPECT_EQ(r->daemon->err().find("Sanitizer"), std::string::npos) << r->daemon->err();
    }
}

// OneZoneTwice with another border router on each side: br2 behind RA1, br3 behind RA2.
struct OneZoneTwiceWithPeers {
    Router hub, ra1, m, ra2, br2, br3;
    OneZoneTwiceWithPeers()
    {
        borderRouter(hub);
        borderRouter(br2);
        borderRouter(br3);
        hub.configure([&](qzrd::RoutingConfig &c) {
            borderInstance(c, "hub");
            neighbor(c, "hub", "RA1", ra1, hub, 10);
            neighbor(c, "hub", "RA2", ra2, hub, 10);
        });
        ra1.configure([&](qzrd::RoutingConfig &c) {
            instance(c, "RA1");
            neighbor(c, "RA1", "hub", hub, ra1, 10);
            neighbor(c, "RA1", "M", m, ra1, 1);
            neighbor(c, "RA1", "br2", br2, ra1, 10);
        });
        m.configure([&](qzrd::RoutingConfig &c) {
            instance(c, "M");
            neighbor(c, "M", "RA1", ra1, m, 1);
            neighbor(c, "M", "RA2", ra2, m, 1);
        });
        ra2.configure([&](qzrd::RoutingConfig &c) {
            instance(c, "RA2");
            neighbor(c, "RA2", "hub", hub, ra2, 10);
            neighbor(c, "RA2", "M", m, ra2, 1);
            neighbor(c, "RA2", "br3", br3, ra2, 10);
        });
        br2.configure([&](qzrd::RoutingConfig &c) {
            borderInstance(c, "br2");
            neighbor(c, "br2", "RA1", ra1, br2, 10);
        });
        br3.configure([&](qzrd::RoutingConfig &c) {
            borderInstance(c, "br3");
            neighbor(c, "br3", "RA2", ra2, br3, 10);
        });
    }
};

// The zone that a merge takes down says that its border router leaves while the instance that
// joins the other zone can still carry it: the zone's other border routers let that name go at
// once (reason 2) and with it what it sent them, not after its silence (reason 1).
TEST_F(BorderZone, TheBorderRouterOfAZoneMergedAwayTellsTheZonesOtherBorderRoutersItLeaves)
{
    scale("0.25");
    OneZoneTwiceWithPeers t;
    for (Router *r : {&t.ra1, &t.ra2, &t.br2, &t.br3, &t.hub}) r->daemon->start();
    // Without M, each of hub's zones is a zone of its own with one more border router.
    ASSERT_TRUE(t.br2.logHas(": BR up: i:/br:RA1:hub.")) << t.br2.daemon->log() << t.hub.daemon->log();
    ASSERT_TRUE(t.br3.logHas(": BR up: i:/br:RA2:hub.")) << t.br3.daemon->log() << t.hub.daemon->log();
    const size_t before = t.hub.daemon->log().size();
    t.m.daemon->start();
    ASSERT_TRUE(waitFor([&] { return t.hub.daemon->log().find("Zone down: ", before) != std::string::npos; }, 60))
        << t.hub.daemon->log();
    const std::string hubLog = t.hub.daemon->log();
    const size_t at = hubLog.find("Zone down: ", before);
    const bool secondGoes = hubLog.substr(at, hubLog.find('\n', at) - at).find("(RA2:hub).") != std::string::npos;
    const std::string joined = secondGoes ? "RA2" : "RA1";
    Router &peer = secondGoes ? t.br3 : t.br2;
    const std::string down = ": BR down: i:/br:" + joined + ":hub: ";
    ASSERT_TRUE(peer.logHas(down, 30)) << peer.daemon->log() << t.hub.daemon->log();
    const std::string log = peer.daemon->log();
    EXPECT_EQ(log.substr(log.find(down) + down.size(), 2), "2.") << log;
    for (Router *r : {&t.hub, &t.br2, &t.br3, &t.ra1, &t.ra2, &t.m}) {
        EXPECT_EQ(r->daemon->stop(SIGTERM), 0) << r->daemon->err();
        EXPECT_EQ(r->daemon->err().find("Sanitizer"), std::string::npos) << r->daemon->err();
    }
}

// The DR of a zone of two border routers originates its GUID path and its inbox name path and
// installs the name path in the zone's table; the other border router receives both over the
// border protocol, and the displays show what each holds.
TEST_F(BorderZone, TheDrsPathsReachTheOtherBorderRouterAndTheDisplaysShowThem)
{
    scale("0.1");
    Router east, r, west;
    eastRWest(east, r, west, true);
    r.daemon->start();
    east.daemon->start();
    west.daemon->start();
    ASSERT_TRUE(east.logHas(": BR up: i:/br:R:west.")) << east.daemon->log();
    ASSERT_TRUE(west.logHas(": BR up: i:/br:R:east.")) << west.daemon->log();
    const std::string ge = zoneGuid(east, "east"), gw = zoneGuid(west, "west");
    ASSERT_EQ(ge.size(), 32u) << east.daemon->log();
    ASSERT_EQ(gw.size(), 32u) << west.daemon->log();
    // Which one is DR: the greater GUID's router, or the one that was DR alone before the other
    // came (a later greater one does not take over); the DR names the zone.
    std::string d;
    ASSERT_TRUE(waitFor([&] {
        const std::string name = zoneName(east, "east");
        if (name.empty() || name != zoneName(west, "west")) return false;
        const bool eastDr = lastLineIs(east, "Becoming DR: i:/br:R:east", "No longer DR");
        const bool westDr = lastLineIs(west, "Becoming DR: i:/br:R:west", "No longer DR");
        d = eastDr ? "east" : "west";
        return eastDr != westDr;
    }, 60)) << east.daemon->log() << west.daemon->log();
    Router &dr = d == "east" ? east : west, &other = d == "east" ? west : east;
    const std::string zone = zoneName(dr, d), from = " from i:/br:R:" + d + ":";
    // The DR's table: its zone's inboxes, sourced here, one hop.
    const std::string route = "\t[_INBOX.>]: " + std::string(zone.size() < 20 ? 20 - zone.size() : 0, ' ') + zone +
                              ": through i:/br:R:" + d;
    ASSERT_TRUE(waitFor([&] {
        zinqtest::httpGet(dr.web, "/profiling?r:rt:1");
        return dr.logHas(route, 0);
    }, 30)) << dr.daemon->log();
    EXPECT_TRUE(dr.logHas("1: Routing Table for zone " + zone + ":", 0)) << dr.daemon->log();
    EXPECT_TRUE(dr.logHas(route + std::string(20 - std::string("i:/br:R:").size() - d.size(), ' ') +
                              ": count   1: priority    10.",
                          0))
        << dr.daemon->log();
    // The other border router hears both paths from the DR.
    const std::string name = "Received name path: source = " + zone + ", subject = [_INBOX.>], guid = [";
    ASSERT_TRUE(waitFor([&] {
        zinqtest::httpGet(other.web, "/profiling?r:npth:");
        const std::string log = other.daemon->log();
        const size_t at = log.find(name);
        return at != std::string::npos && log.find("], priority = 10" + from, at) != std::string::npos;
    }, 30)) << other.daemon->log() << dr.daemon->log();
    const std::string guid = ", name = " + zone + ", context = R:" + d + ", priority = 10" + from;
    ASSERT_TRUE(waitFor([&] {
        zinqtest::httpGet(other.web, "/profiling?r:gpth:");
        return other.logHas(guid, 0);
    }, 30)) << other.daemon->log();
    EXPECT_TRUE(other.logHas("Guid Path State:", 0)) << other.daemon->log();
    // "sub:1" writes the border part alone, "sub:" both parts: the router part's entries then.
    const size_t routerEntries = other.count("0: Subject [");
    zinqtest::httpGet(other.web, "/profiling?r:sub:1:%3E");
    EXPECT_TRUE(waitFor([&] { return other.count("Subscription State for >:") == 1; }, 10)) << other.daemon->log();
    EXPECT_EQ(other.count("0: Subject ["), routerEntries) << other.daemon->log();
    zinqtest::httpGet(other.web, "/profiling?r:sub::%3E");
    EXPECT_TRUE(waitFor([&] { return other.count("Subscription State for >:") == 3; }, 10)) << other.daemon->log();
    // The header is written before the entries: wait for them, not only for it.
    EXPECT_TRUE(waitFor([&] { return other.count("0: Subject [") > routerEntries; }, 10)) << other.daemon->log();
    // Its own zone table holds nothing: the DR's path stays in that peer's own table.
    zinqtest::httpGet(other.web, "/profiling?r:rt:1");
    EXPECT_TRUE(other.logHas("1: Routing Table for zone " + zone + ":")) << other.daemon->log();
    EXPECT_FALSE(other.logHas("\t[_INBOX.>]: ", 0)) << other.daemon->log();
    EXPECT_EQ(other.daemon->log().find("mem alloc"), std::string::npos);
    EXPECT_EQ(west.daemon->stop(SIGTERM), 0) << west.daemon->err();
    EXPECT_EQ(east.daemon->stop(SIGTERM), 0) << east.daemon->err();
    EXPECT_EQ(east.daemon->err().find("Sanitizer"), std::string::npos) << east.daemon->err();
    EXPECT_EQ(west.daemon->err().find("Sanitizer"), std::string::npos) << west.daemon->err();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
