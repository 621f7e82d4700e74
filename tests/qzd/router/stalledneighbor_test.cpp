// A neighbor router that stops (SIGSTOP, a process in a debugger or a long pause) while data
// flows to it, in network namespaces: RA links A's network to two neighbors, RB and RC, each
// carrying the data on to a subscriber of its own network. RC stops: RA's memory stays within
// its backlog limits, it takes the link down for its backlog, and RB's subscriber keeps getting
// every message once and in order. RC goes on: the link comes back and C's subscriber gets data
// again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "qzd/router/config.h"
#include "routerkit.h"
#include "support/holdfile.h"
#include "support/stopped.h"

namespace ZINQ_TEST_UNIT {

namespace {

using routerkit::hexOf;
using routerkit::numbers;
using routerkit::Store;
using routerkit::touch;
using zinqtest::Cluster;
using zinqtest::waitFor;

constexpr const char *kService = "7663"; // the publishing client's (rerouting_test.cpp)
constexpr int kHosts = 3; // A, B, C
const char *const kNames[kHosts] = {"RA", "RB", "RC"};
const char *const kNets[kHosts] = {"NA", "NB", "NC"};
const char *const kGroups[kHosts] = {"239.231.12.1", "239.231.12.2", "239.231.12.3"};
const int kPorts[kHosts] = {24151, 24152, 24153};
// RA's backlog limit for each neighbor: ten seconds of the traffic (1.6 MB a second), so that a
// healthy neighbor on a loaded machine (two cores, a sanitizer, several tests at once) is not
// taken down for a pause of its own; RC, stopped, still fills it within seconds.
constexpr zinq_u32 kLimitKb = 16384;

// Host h's router kNames[h] with its network kNets[h] on the host's own group.
void routerOfNetwork(qzrd::RoutingConfig &c, const Cluster &cluster, int h)
{
    char err[256];
    ASSERT_EQ(qzrd::addInstance(c, kNames[h], 0, err, sizeof err), ZINQ_OK) << err;
    ASSERT_EQ(qzrd::addLocal(c, kNames[h], kNets[h], kService,
                             cluster.networkSpec(h, kGroups[h]).c_str(), 0, 1, err, sizeof err),
              ZINQ_OK)
        << err;
}

class StalledNeighbor : public routerkit::QuickRouters {
protected:
    routerkit::NoQuarantine noQuarantine_;
};

// The lines of a log that tell of a link taken down or a backlog cut, where a loss would show.
std::string cuts(const std::string &log)
{
    std::string found;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find("Disconnected from") != std::string::npos || line.find("over its") != std::string::npos)
            found += line + "\n";
    return found;
}

TEST_F(StalledNeighbor, RcStoppedIsTakenDownForItsBacklogWhileRbKeepsFlowingAndComesBack)
{
    Cluster cluster(kHosts);
    ASSERT_TRUE(cluster.ok());
    Store stores[kHosts];
    for (int h = 0; h < kHosts; ++h)
        stores[h].configure([&](qzrd::RoutingConfig &c) {
            char err[256];
            ASSERT_NO_FATAL_FAILURE(routerOfNetwork(c, cluster, h));
            if (h == 0) {
                ASSERT_EQ(qzrd::updateMemoryLimit(c, kNames[h], std::to_string(kLimitKb).c_str(),
                                                  err, sizeof err),
                          ZINQ_OK)
                    << err;
                ASSERT_EQ(qzrd::addLocalExportSubject(c, kNames[h], kNets[h], "routed.>", err,
                                                      sizeof err),
                          ZINQ_OK);
            } else {
                ASSERT_EQ(qzrd::addLocalImportSubject(c, kNames[h], kNets[h], "routed.>", 10, err,
                                                      sizeof err),
                          ZINQ_OK);
            }
            // A star: RA is each other's only neighbor.
            for (int peer = 0; peer < kHosts; ++peer) {
                if (peer == h || (h != 0 && peer != 0)) continue;
                ASSERT_EQ(qzrd::addNeighbor(c, kNames[h], kNames[peer],
                                            cluster.address(peer).c_str(),
                                            htons(static_cast<zinq_u16>(kPorts[peer])), nullptr,
                                            htons(static_cast<zinq_u16>(kPorts[h])), 1, 0,
                                            nullptr, 0, err, sizeof err),
                          ZINQ_OK)
                    << err;
            }
        });
    // Each daemon keeps what it sent for its reliability time, for retransmission: RA's two
    // seconds of it (3.2 MB) fill before its memory is measured, where the default minute would
    // grow it by the traffic's rate all through the measurement, the more the slower the machine.
    std::vector<zinqtest::Daemon *> routers;
    for (int h = 0; h < kHosts; ++h)
        routers.push_back(&cluster.startDaemon(
            h, {"-store", stores[h].path, "-log", "7", "-debug", "3", "-reliability", "2"},
            "qzrd"));
    zinqtest::Daemon &da = *routers[0], &dc = *routers[2];
    ASSERT_TRUE(routerkit::logHas(da, "Connected to RB.")) << da.log();
    ASSERT_TRUE(routerkit::logHas(da, "Connected to RC.")) << da.log();

    const std::string lanA = hexOf(cluster, 0) + "/NA";
    zinqtest::TempDir files;
    zinqtest::ChildRun subscribers[kHosts];
    for (int h = 1; h < kHosts; ++h) {
        cluster.runClient(subscribers[h], h, "MultiHopClient.Subscribe",
                          {{"ZINQ_TEST_NETWORK", cluster.networkSpec(h, kGroups[h])},
                           {"ZINQ_TEST_SERVICE", kService},
                           {"ZINQ_TEST_SUBJECTS", "routed.x"},
                           {"ZINQ_TEST_STOP", files.file("stop-" + std::to_string(h))}});
        ASSERT_TRUE(routerkit::logHas(da, std::string("Received subscription for [routed.x] from ") +
                                              kNames[h] + " for source " + lanA + "."))
            << da.log();
    }
    zinqtest::ChildRun publisher;
    // 16 KB a message, 100 a second: 1.6 MB a second, which RA carries under a sanitizer on a
    // busy machine.
    cluster.runClient(publisher, 0, "ReroutingClient.PublishUntilStop",
                      {{"ZINQ_TEST_NETWORK", cluster.networkSpec(0, kGroups[0])},
                       {"ZINQ_TEST_RATE", "100"},
                       {"ZINQ_TEST_PAYLOAD", "16000"},
                       {"ZINQ_TEST_STOP", files.file("stop-publisher")}});
    auto arrived = [&](int h) { return numbers(subscribers[h], "routed.x n=").size(); };
    ASSERT_TRUE(waitFor([&] { return arrived(1) > 100 && arrived(2) > 100; }, 60))
        << arrived(1) << " " << arrived(2);
    // Eight seconds of traffic: RA's retransmission history is full and stays the same size.
    ASSERT_TRUE(waitFor([&] { return arrived(1) > 800; }, 120)) << arrived(1);

    // RC stops with data flowing to it. RA's peak from here on.
    const pid_t ra = da.pid();
    ASSERT_TRUE(zinqtest::resetPeakResident(ra));
    const long before = routerkit::residentKb(ra);
    ASSERT_TRUE(zinqtest::stopProcess(dc.pid()));
    const size_t atStop = arrived(1);
    EXPECT_TRUE(routerkit::logHas(da, "Disconnected from RC due to excessive backlog.", 60))
        << da.log().substr(0, 4000);
    // RB's side flows on meanwhile: a few seconds' more messages.
    EXPECT_TRUE(waitFor([&] { return arrived(1) > atStop + 300; }, 60)) << arrived(1);
#ifndef ZINQ_TSAN
    // The limit for each neighbor (RB's side too may be behind on a loaded machine), and room
    // for the sanitizer's allocator and the router's pools.
    const long grew = routerkit::peakResidentKb(ra) - before;
    EXPECT_LE(grew, 2 * static_cast<long>(kLimitKb) + 32 * 1024) << grew << " KB";
#else
    (void)before; // ThreadSanitizer's shadow of every byte counts in the resident size
#endif

    // RC goes on: the link comes back, and data reaches C again.
    ASSERT_TRUE(zinqtest::signalProcess(dc.pid(), SIGCONT));
    EXPECT_TRUE(waitFor([&] {
        const std::string log = da.log();
        return log.find("Connected to RC.") != log.rfind("Connected to RC."); // a second time
    }, 60)) << da.log().substr(0, 4000);
    const size_t atReturn = arrived(2);
    EXPECT_TRUE(waitFor([&] { return arrived(2) > atReturn + 100; }, 60)) << arrived(2);

    touch(files.file("stop-publisher"));
    EXPECT_EQ(publisher.wait(60), 0) << publisher.err();
    const std::vector<zinq_u32> sent = numbers(publisher, "sent=");
    ASSERT_EQ(sent.size(), 1u);
    // The healthy side gets every message once and in order, up to the last.
    EXPECT_TRUE(waitFor([&] {
        const std::vector<zinq_u32> atB = numbers(subscribers[1], "routed.x n=");
        return !atB.empty() && atB.back() == sent[0];
    }, 60)) << arrived(1) << " of " << sent[0];
    for (int h = 1; h < kHosts; ++h) {
        touch(files.file("stop-" + std::to_string(h)));
        EXPECT_EQ(subscribers[h].wait(30), 0) << subscribers[h].out();
    }
    const std::vector<zinq_u32> atB = numbers(subscribers[1], "routed.x n=");
    EXPECT_EQ(routerkit::departure(atB, sent[0]), "") << "RA:\n" << cuts(da.log()) << "RB:\n" << cuts(routers[1]->log());
    for (int h = 0; h < kHosts; ++h) cluster.stopDaemon(h, SIGTERM);
}

// RA's local network NA publishes messages of 16 KB at 2000 a second while the dispatcher of
// the queue RA's listeners post them to stands still: RA keeps at most its client bound (8 MiB
// here) of them, dropping the oldest and saying so once; released, it carries the newest on to
// RB's subscriber, in order and ending with the last.
TEST_F(StalledNeighbor, ALocalNetworkHeldByItsDispatcherKeepsTheNewestWithinTheBound)
{
    constexpr long kBound = 8l << 20;
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    Store stores[2];
    for (int h = 0; h < 2; ++h)
        stores[h].configure([&](qzrd::RoutingConfig &c) {
            char err[256];
            ASSERT_NO_FATAL_FAILURE(routerOfNetwork(c, cluster, h));
            ASSERT_EQ(h == 0 ? qzrd::addLocalExportSubject(c, kNames[h], kNets[h], "routed.>",
                                                           err, sizeof err)
                             : qzrd::addLocalImportSubject(c, kNames[h], kNets[h], "routed.>",
                                                           10, err, sizeof err),
                      ZINQ_OK)
                << err;
            const int peer = 1 - h;
            ASSERT_EQ(qzrd::addNeighbor(c, kNames[h], kNames[peer], cluster.address(peer).c_str(),
                                        htons(static_cast<zinq_u16>(kPorts[peer])), nullptr,
                                        htons(static_cast<zinq_u16>(kPorts[h])), 1, 0, nullptr, 0,
                                        err, sizeof err),
                      ZINQ_OK)
                << err;
        });
    zinqtest::TempDir files;
    const zinqtest::HoldFile hold;
    ASSERT_TRUE(hold.ok());
    zinqtest::Daemon &da = cluster.startDaemon(
        0, {"-store", stores[0].path, "-log", "7", "-max-consumer-buffer", std::to_string(kBound)},
        "qzrd", {hold.variable("ZINQ_QZRD_LOCAL_HOLD")});
    cluster.startDaemon(1, {"-store", stores[1].path, "-log", "7"}, "qzrd");
    ASSERT_TRUE(routerkit::logHas(da, "Connected to RB.")) << da.log();
    const std::string lanA = hexOf(cluster, 0) + "/NA";
    zinqtest::ChildRun subscriber;
    cluster.runClient(subscriber, 1, "MultiHopClient.Subscribe",
                      {{"ZINQ_TEST_NETWORK", cluster.networkSpec(1, kGroups[1])},
                       {"ZINQ_TEST_SERVICE", kService},
                       {"ZINQ_TEST_SUBJECTS", "routed.x"},
                       {"ZINQ_TEST_STOP", files.file("stop")}});
    ASSERT_TRUE(routerkit::logHas(da, "Received subscription for [routed.x] from RB for source " +
                                          lanA + "."))
        << da.log();

    hold.hold();
    const pid_t ra = da.pid();
    ASSERT_TRUE(zinqtest::resetPeakResident(ra));
    const long before = routerkit::residentKb(ra);
    zinqtest::ChildRun publisher;
    cluster.runClient(publisher, 0, "ReroutingClient.PublishUntilStop",
                      {{"ZINQ_TEST_NETWORK", cluster.networkSpec(0, kGroups[0])},
                       {"ZINQ_TEST_RATE", "2000"},
                       {"ZINQ_TEST_PAYLOAD", "16000"},
                       {"ZINQ_TEST_STOP", files.file("stop-publisher")}});
    EXPECT_TRUE(routerkit::logHas(da, "over its bound of " + std::to_string(kBound) +
                                          " bytes: its oldest messages are dropped."))
        << da.log().substr(0, 4000) << da.err();
    touch(files.file("stop-publisher"));
    EXPECT_EQ(publisher.wait(60), 0) << publisher.err();
    const std::vector<zinq_u32> sent = numbers(publisher, "sent=");
    ASSERT_EQ(sent.size(), 1u);
    // Held: nothing has got past.
    EXPECT_EQ(subscriber.out().find("routed.x n="), std::string::npos);

    hold.release();
    EXPECT_TRUE(waitFor([&] {
        const std::vector<zinq_u32> got = numbers(subscriber, "routed.x n=");
        return !got.empty() && got.back() == sent[0];
    }, 60)) << numbers(subscriber, "routed.x n=").size() << " of " << sent[0];
    // The peak since the hold began, all of the traffic through RA by now.
    zinqtest::expectPeakWithinTwice(ra, before, kBound);
    touch(files.file("stop"));
    EXPECT_EQ(subscriber.wait(30), 0) << subscriber.out();
    // The first, which the dispatcher held in its hands, then the newest, once each and in
    // order up to the last; the oldest of the waiting ones gone.
    const std::vector<zinq_u32> got = numbers(subscriber, "routed.x n=");
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.front(), 1u);
    EXPECT_GT(got[1], 2u);
    EXPECT_LT(got.size(), sent[0]);
    for (size_t i = 1; i < got.size(); ++i)
        ASSERT_EQ(got[i], sent[0] - got.size() + 1 + i) << "at " << i << " of " << got.size();
    for (int h = 0; h < 2; ++h) cluster.stopDaemon(h, SIGTERM);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
