// Routing around a failure and back, in network namespaces: four routers in a square, data from
// A's network to C's along the cheaper side through B, the standby side through D. The link B-C
// is cut and comes back, then B is restarted; a publisher sends numbered messages all along and
// the subscriber on C's network counts what arrives. Nothing arrives twice or out of order;
// what is lost is what was on its way through a link that went silent before the routers knew,
// and, when the route comes back, the tail still on its way through the standby side, which C
// drops because it no longer comes from the route back to the source.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qzd/router/config.h"
#include "routerkit.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Cluster;
using zinqtest::waitFor;
using routerkit::hexOf;
using routerkit::numbers;
using routerkit::Store;
using routerkit::touch;

constexpr const char *kService = "7663";
constexpr int kHosts = 4; // A, B, C, D
const char *const kNames[kHosts] = {"RA", "RB", "RC", "RD"};
const int kPorts[kHosts] = {24141, 24142, 24143, 24144};

// The gaps in what arrived of 1..sent, as "a-b" ranges; what arrived twice or out of order.
struct Tally {
    std::vector<std::string> gaps;
    zinq_u32 lost = 0, repeated = 0, reordered = 0;
};

Tally tally(const std::vector<zinq_u32> &got, zinq_u32 sent)
{
    Tally t;
    zinq_u32 expect = 1;
    for (zinq_u32 n : got) {
        if (n < expect) {
            (std::count(got.begin(), got.end(), n) > 1 ? t.repeated : t.reordered)++;
            continue;
        }
        if (n > expect) {
            t.gaps.push_back(std::to_string(expect) + "-" + std::to_string(n - 1));
            t.lost += n - expect;
        }
        expect = n + 1;
    }
    if (expect <= sent) {
        t.gaps.push_back(std::to_string(expect) + "-" + std::to_string(sent));
        t.lost += sent + 1 - expect;
    }
    return t;
}

class Rerouting : public routerkit::QuickRouters {};

TEST_F(Rerouting, DataFollowsTheRouteAcrossALinkCutItsReturnAndARouterRestartCountingWhatIsLost)
{
    // The liveness checks at a tenth of their times: a silent link is down after 7 s.
    setenv("ZINQ_QZRD_TIME_SCALE", "0.1", 1);
    Cluster cluster(kHosts);
    ASSERT_TRUE(cluster.ok());
    const char *na = "239.231.14.1", *nc = "239.231.14.3";
    auto spec = [&](int host, const char *group) { return cluster.address(host) + ";" + group + ";" + group; };
    // Sides of the square and their costs: through B 1 + 1, through D 2 + 2.
    const struct {
        int a, b;
        zinq_u32 cost;
    } sides[] = {{0, 1, 1}, {1, 2, 1}, {0, 3, 2}, {3, 2, 2}};
    Store stores[kHosts];
    for (int h = 0; h < kHosts; ++h)
        stores[h].configure([&](qzrd::RoutingConfig &c) {
            char err[256];
            ASSERT_EQ(qzrd::addInstance(c, kNames[h], 0, err, sizeof err), ZINQ_OK) << err;
            if (h == 0) {
                ASSERT_EQ(qzrd::addLocal(c, "RA", "NA", kService, spec(0, na).c_str(), 0, 1, err, sizeof err), ZINQ_OK);
                ASSERT_EQ(qzrd::addLocalExportSubject(c, "RA", "NA", "routed.>", err, sizeof err), ZINQ_OK);
            }
            if (h == 2) {
                ASSERT_EQ(qzrd::addLocal(c, "RC", "NC", kService, spec(2, nc).c_str(), 0, 1, err, sizeof err), ZINQ_OK);
                ASSERT_EQ(qzrd::addLocalImportSubject(c, "RC", "NC", "routed.>", 10, err, sizeof err), ZINQ_OK);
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
    auto args = [&](int h) {
        return std::vector<std::string>{"-store", stores[h].path, "-log", "1", "-debug", "3"};
    };
    for (int h = 0; h < kHosts; ++h) cluster.startDaemon(h, args(h), "qzrd");
    zinqtest::Daemon &dc = cluster.daemon(2);
    const std::string lanA = hexOf(cluster, 0) + "/NA";
    // C's latest table reaches A's network through B (cost 1 + 1 + 1) or through D (2 + 2 + 1).
    auto latestRoute = [&](const char *hop, unsigned cost) {
        return waitFor(
            [&] {
                const std::string log = dc.log();
                const size_t at = log.rfind("0: Routing Table for RC:");
                return at != std::string::npos &&
                       log.find(routerkit::nodeLineFor(lanA, hop, cost), at) != std::string::npos;
            },
            40);
    };
    ASSERT_TRUE(latestRoute("RB", 3)) << dc.log();

    zinqtest::TempDir files;
    zinqtest::ChildRun subscriber, publisher;
    cluster.runClient(subscriber, 2, "MultiHopClient.Subscribe",
                      {{"ZINQ_TEST_NETWORK", spec(2, nc)},
                       {"ZINQ_TEST_SERVICE", kService},
                       {"ZINQ_TEST_SUBJECTS", "routed.x"},
                       {"ZINQ_TEST_STOP", files.file("stop")}});
    ASSERT_TRUE(waitFor([&] { return subscriber.result().find("ready") != std::string::npos; }, 30));
    cluster.runClient(publisher, 0, "ReroutingClient.PublishUntilStop",
                      {{"ZINQ_TEST_NETWORK", spec(0, na)},
                       {"ZINQ_TEST_RATE", "200"},
                       {"ZINQ_TEST_STOP", files.file("stop-publisher")}});
    auto received = [&] { return numbers(subscriber, "routed.x n="); };
    // Data flows: 200 more messages (a second's worth) than at the mark arrive.
    auto flows = [&](const char *phase) {
        const size_t mark = received().size();
        EXPECT_TRUE(waitFor([&] { return received().size() >= mark + 200; }, 60))
            << phase << "\n" << dc.log() << cluster.daemon(1).log();
    };
    flows("at first");

    // The side B-C cut: silent both ways until C gives B up; then through D.
    ASSERT_TRUE(cluster.dropFrom(2, 1) && cluster.dropFrom(1, 2));
    EXPECT_TRUE(routerkit::logHas(dc, "Disconnected from RB due to absence of heartbeats.", 60)) << dc.log();
    EXPECT_TRUE(latestRoute("RD", 5)) << dc.log();
    flows("through D");
    // The cut mended: back through B.
    ASSERT_TRUE(cluster.clearLoss(2) && cluster.clearLoss(1));
    EXPECT_TRUE(latestRoute("RB", 3)) << dc.log();
    flows("through B again");
    // B restarted: its links close at once, then come back.
    cluster.stopDaemon(1, SIGTERM);
    EXPECT_TRUE(latestRoute("RD", 5)) << dc.log();
    flows("through D while B is away");
    cluster.startDaemon(1, args(1), "qzrd");
    EXPECT_TRUE(latestRoute("RB", 3)) << dc.log();
    flows("through B after its restart");

    touch(files.file("stop-publisher"));
    ASSERT_EQ(publisher.wait(30), 0) << publisher.err();
    zinq_u32 sent = 0;
    sscanf(publisher.result().c_str(), "sent=%u", &sent);
    ASSERT_GT(sent, 0u);
    // The last ones arrive: nothing waits on a route any more. The routers' logs go with a
    // failure of this or of the tally below.
    EXPECT_TRUE(waitFor([&] { const auto v = received(); return !v.empty() && v.back() == sent; }, 30))
        << "the last of " << sent << " did not come\n" << cluster.logs();
    touch(files.file("stop"));
    EXPECT_EQ(subscriber.wait(30), 0) << subscriber.err();
    const Tally t = tally(received(), sent);
    EXPECT_EQ(t.repeated, 0u);
    EXPECT_EQ(t.reordered, 0u);
    if (t.repeated != 0 || t.reordered != 0) printf("%s", cluster.logs().c_str());
    std::string gaps;
    for (const auto &g : t.gaps) gaps += " " + g;
    printf("rerouting at 200 messages/s: sent %u, lost %u, gaps:%s\n", sent, t.lost, gaps.c_str());
    RecordProperty("sent", static_cast<int>(sent));
    RecordProperty("lost", static_cast<int>(t.lost));
    RecordProperty("gaps", gaps);
    for (int h = 0; h < kHosts; ++h) cluster.stopDaemon(h, SIGTERM);
    unsetenv("ZINQ_QZRD_TIME_SCALE");
}

// Publishes "n" = 1, 2, ... on "routed.x" at ZINQ_TEST_RATE a second until ZINQ_TEST_STOP exists,
// each with ZINQ_TEST_PAYLOAD bytes of data when that is given; writes "sent=<last n>".
TEST(ReroutingClient, PublishUntilStop)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = 0;
    ASSERT_NO_FATAL_FAILURE(routerkit::openChildTransport(kService, &transport));
    const double rate = atof(getenv("ZINQ_TEST_RATE"));
    const std::string stop = getenv("ZINQ_TEST_STOP");
    const char *payload = getenv("ZINQ_TEST_PAYLOAD");
    const zinq_u32 padding = payload != nullptr ? static_cast<zinq_u32>(atol(payload)) : 0;
    const auto start = std::chrono::steady_clock::now();
    zinq_u32 n = 0;
    while (!routerkit::exists(stop)) {
        ASSERT_NO_FATAL_FAILURE(routerkit::sendNumber(transport, "routed.x", ++n, padding));
        std::this_thread::sleep_until(start + std::chrono::duration<double>(n / rate));
    }
    zinqtest::writeResult("sent=" + std::to_string(n));
    zinqTransport_Destroy(transport);
    zinq_Close();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
