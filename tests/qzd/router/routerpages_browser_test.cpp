// Two routing daemons in network namespaces configured through nothing but their pages, in
// headless Chromium: a router each, local networks, a passive neighbor on one and an active one
// on the other. The connected neighbors page then shows the link, its statistics page counts
// the messages a client publishes across it (and forgets them on reset), and the local networks
// page shows the router found on a shared network and the subjects the clients listen to (and
// leads to their list); a neighbor restarted from what its pages stored links up again, counted
// as a reconnect.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "libqz/store/recfile.h"
#include "qzd/router/config.h"
#include "support/browser.h"
#include "support/child.h"
#include "support/netns.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Cluster;
using zinqtest::waitFor;

// The test clients of the local network tests (LocalNetworkClient.*) use this service.
constexpr const char *kService = "7643";
constexpr const char *kSharedService = "7644";
constexpr const char *kGroupA = "239.231.8.1", *kGroupB = "239.231.8.2", *kGroupShared = "239.231.8.3";
constexpr int kWeb = 7580;

TEST(RouterPagesInABrowser, TwoRoutersConfiguredInChromiumShowTheirLinkCountersAndFoundRouters)
{
    ZINQ_NEEDS_NAMESPACES();
    setenv("ZINQ_QZRD_HELLO_INTERVAL", "1", 1);
    Cluster cluster(3);
    ASSERT_TRUE(cluster.ok());
    zinqtest::TempDir dirs[3];
    for (auto &d : dirs) chmod(d.path().c_str(), 0777);
    // The third router, from its store: the one the first finds on the shared network.
    {
        _zinqDr dr = nullptr;
        const std::string store = dirs[2].file("store");
        ASSERT_EQ(_zinqDr_Open(&dr, store.c_str(), ZINQDR_CREATE), ZINQ_OK);
        qzrd::RoutingConfig c;
        c.store = dr;
        c.idle = true;
        char err[256];
        EXPECT_EQ(qzrd::addInstance(c, "RC", 0, err, sizeof err), ZINQ_OK) << err;
        const std::string network = cluster.networkSpec(2, kGroupShared);
        EXPECT_EQ(qzrd::addLocal(c, "RC", "SHARED", kSharedService, network.c_str(), 0, 1, err, sizeof err), ZINQ_OK)
            << err;
        _zinqDr_Close(dr);
        chmod(store.c_str(), 0666);
    }
    cluster.startDaemon(2, {"-store", dirs[2].file("store"), "-log", "1"}, "qzrd");
    auto args = [&](int h) {
        return std::vector<std::string>{"-store", dirs[h].file("store"), "-http",
                                        cluster.address(h) + ":" + std::to_string(kWeb), "-http-only", "-log", "1"};
    };
    for (int h = 0; h < 2; ++h) cluster.startDaemon(h, args(h), "qzrd");

    // The browser sits in the first host, from where it reaches both daemons' pages.
    zinqtest::Browser b({}, cluster.netns(0));
    ASSERT_TRUE(b.ready()) << b.log();
    std::string site;
    auto page = [&](const std::string &name) { b.go(site + name); };
    auto fill = [&](const std::string &selector, const std::string &value) {
        b.script("document.querySelector(" + zinqtest::jsonString(selector) + ").value = " +
                 zinqtest::jsonString(value) + ";");
    };
    auto source = [&] { return b.source(); };
    // The text of a cell: column `column` of the row whose first cell reads `first`.
    auto cell = [&](const std::string &first, int column) {
        return zinqtest::jsonStringAfter(
            b.script("const r = [...document.querySelectorAll('tr')].find(r => r.cells.length > " +
                     std::to_string(column) + " && r.cells[0].innerText.trim() === " + zinqtest::jsonString(first) +
                     "); return r ? r.cells[" + std::to_string(column) + "].innerText.trim() : '';"),
            "value");
    };
    auto addLocal = [&](const std::string &router, const std::string &name, const std::string &service,
                        const std::string &network) {
        page("local_networks?" + router);
        fill("input[name=network_name]", name);
        fill("input[name=service]", service);
        fill("input[name=network]", network);
        return b.clickAndLoad("form[action^='/add_local_network'] input[type=submit]");
    };
    // Data crosses only what one network exports and the other imports: "routed.>" both ways.
    auto exchange = [&](const std::string &router, const std::string &network) {
        page("subjects_exchange?" + router + ":" + network);
        fill("input[name=subject]", "routed.>");
        return b.clickAndLoad("input[name=type][value=' Import and Export ']");
    };
    const std::string web[2] = {"http://" + cluster.address(0) + ":" + std::to_string(kWeb) + "/",
                                "http://" + cluster.address(1) + ":" + std::to_string(kWeb) + "/"};

    // RA: its router, its own network and the shared one, a passive neighbor RB.
    site = web[0];
    page("routers");
    fill("input[name=router_name]", "RA");
    ASSERT_TRUE(b.clickAndLoad("input[name=type]"));
    EXPECT_NE(source().find("/routers?RA"), std::string::npos) << source();
    ASSERT_TRUE(addLocal("RA", "NA", kService, cluster.networkSpec(0, kGroupA)));
    ASSERT_TRUE(exchange("RA", "NA"));
    ASSERT_TRUE(addLocal("RA", "SHARED", kSharedService, cluster.networkSpec(0, kGroupShared)));
    EXPECT_NE(source().find("/subjects_exchange?RA:SHARED"), std::string::npos) << source();
    page("neighbors?RA:P");
    fill("input[name=local_port]", "24301");
    fill("input[name=neighbor_name]", "RB");
    ASSERT_TRUE(b.clickAndLoad("input[name=passive]"));
    // RB: its router and network, an active neighbor RA.
    site = web[1];
    page("routers");
    fill("input[name=router_name]", "RB");
    ASSERT_TRUE(b.clickAndLoad("input[name=type]"));
    ASSERT_TRUE(addLocal("RB", "NB", kService, cluster.networkSpec(1, kGroupB)));
    ASSERT_TRUE(exchange("RB", "NB"));
    page("neighbors?RB:A");
    fill("input[name=local_port]", "24302");
    fill("input[name=neighbor_name]", "RA");
    fill("input[name=host_name]", cluster.address(0));
    fill("input[name=remote_port]", "24301");
    ASSERT_TRUE(b.clickAndLoad("input[name=active]"));
    EXPECT_NE(source().find("<td>" + cluster.address(0) + "</td><td>24301</td>"), std::string::npos) << source();

    // Each side's connected neighbors page shows the link; its statistics page opens from there.
    std::string links[2];
    for (int h = 0; h < 2; ++h) {
        site = web[h];
        const std::string peer = h == 0 ? "RB" : "RA";
        EXPECT_TRUE(waitFor([&] {
            page("neighbors_state");
            return cell(h == 0 ? "RA" : "RB", 1) == peer;
        }, 30)) << source() << cluster.daemon(h).log();
        links[h] = zinqtest::jsonStringAfter(
            b.script("const a = document.querySelector('a[href^=\"/router_connection_state?\"]');"
                     " return a ? a.getAttribute('href') : '';"),
            "value");
        ASSERT_FALSE(links[h].empty()) << source();
        if (h == 0) b.screenshot("router-neighbors-state");
    }
    auto count = [&](int h, const char *row, int column) {
        site = web[h];
        page(links[h].substr(1));
        return strtoull(cell(row, column).c_str(), nullptr, 10);
    };

    // A subscriber on B's network, a publisher on A's: the messages cross the link and both
    // ends count them.
    zinqtest::TempDir files;
    zinqtest::ChildRun subscriber, publisher;
    cluster.runClient(subscriber, 1, "LocalNetworkClient.Subscribe",
                      {{"ZINQ_TEST_NETWORK", cluster.networkSpec(1, kGroupB)}, {"ZINQ_TEST_STOP", files.file("stop")}});
    // B's network listens to one subject, and A has been asked for it.
    site = web[1];
    EXPECT_TRUE(waitFor([&] {
        page("local_networks_state");
        return cell("RB", 5) == "1";
    }, 30)) << source();
    // The count leads to that network's subscription list.
    ASSERT_TRUE(b.clickAndLoad("a[href^='/local_subs?RB:']")) << source();
    EXPECT_NE(b.title().find("Local Subscription List [router RB, service "), std::string::npos) << b.title();
    EXPECT_NE(source().find("1.&nbsp;&nbsp;&nbsp;&nbsp;&nbsp;routed.x<br>"), std::string::npos) << source();
    b.screenshot("router-local-subs");
    // Until A's router has the subscription a publication reaches no one: one message at a
    // time until one arrives.
    bool through = false;
    for (int attempt = 0; attempt < 20 && !through; ++attempt) {
        zinqtest::ChildRun probe;
        cluster.runClient(probe, 0, "LocalNetworkClient.Publish",
                          {{"ZINQ_TEST_NETWORK", cluster.networkSpec(0, kGroupA)}, {"ZINQ_TEST_COUNT", "1"}});
        ASSERT_EQ(probe.wait(60), 0) << probe.err();
        through = waitFor([&] { return subscriber.result().find("n=1") != std::string::npos; }, 2);
    }
    ASSERT_TRUE(through) << subscriber.result() << cluster.daemon(0).log() << cluster.daemon(1).log();
    const unsigned long long outBefore = count(0, "Messages", 2), inBefore = count(1, "Messages", 1);
    const unsigned long long bytesBefore = count(0, "Bytes", 2);
    constexpr unsigned kCount = 300;
    cluster.runClient(publisher, 0, "LocalNetworkClient.Publish",
                      {{"ZINQ_TEST_NETWORK", cluster.networkSpec(0, kGroupA)}, {"ZINQ_TEST_COUNT", std::to_string(kCount)}});
    ASSERT_EQ(publisher.wait(60), 0) << publisher.err();
    ASSERT_TRUE(waitFor([&] { return subscriber.result().find("n=" + std::to_string(kCount)) != std::string::npos; }, 30))
        << subscriber.result();
    EXPECT_GE(count(0, "Messages", 2), outBefore + kCount);
    EXPECT_GE(count(0, "Bytes", 2), bytesBefore + kCount * 8);
    EXPECT_GE(count(1, "Messages", 1), inBefore + kCount);
    EXPECT_EQ(cell("Compression ratio", 1), "0.000"); // a plain link
    EXPECT_EQ(cell("Reconnects", 1), "0");
    b.script("window.scrollTo(0, 120);"); // the whole table in the picture
    b.screenshot("router-connection-state");
    EXPECT_NE(b.title().find("Neighbor Connection Statistics"), std::string::npos) << b.title();
    // Reset: the counts start again from nothing.
    ASSERT_TRUE(b.clickAndLoad("form[action^='/reset_router_connection_state'] input[type=submit]"));
    EXPECT_LT(count(1, "Messages", 1), kCount) << source();
    std::ofstream(files.file("stop")) << "stop\n";
    EXPECT_EQ(subscriber.wait(30), 0) << subscriber.err();

    // A's local networks: its own with no other router, the shared one with RC, its address and
    // its version.
    site = web[0];
    EXPECT_TRUE(waitFor([&] {
        page("local_networks_state");
        return source().find("<td>RC</td><td>" + cluster.address(2) + "</td>") != std::string::npos;
    }, 30)) << source() << cluster.daemon(0).log();
    EXPECT_EQ(cell("RA", 1), "NA");
    EXPECT_NE(source().find("<td>SHARED</td><td>7644</td>"), std::string::npos) << source();
    b.screenshot("router-local-networks-state");

    // RB restarted with what its pages stored: RA's link comes up once more and counts one
    // reconnect, which its Reset forgets.
    EXPECT_EQ(cluster.daemon(1).stop(SIGTERM), 0) << cluster.daemon(1).err();
    cluster.startDaemon(1, args(1), "qzrd");
    EXPECT_TRUE(waitFor([&] {
        count(0, "Reconnects", 1);
        return cell("Reconnects", 1) == "1";
    }, 60)) << source() << cluster.daemon(0).log();
    ASSERT_TRUE(b.clickAndLoad("form[action^='/reset_router_connection_state'] input[type=submit]"));
    EXPECT_EQ(count(0, "Reconnects", 1), 0u) << source();
    for (int h = 0; h < 3; ++h) EXPECT_EQ(cluster.daemon(h).stop(SIGTERM), 0) << cluster.daemon(h).err();
    unsetenv("ZINQ_QZRD_HELLO_INTERVAL");
}

} // namespace

} // namespace ZINQ_TEST_UNIT
