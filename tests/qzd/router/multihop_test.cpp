// Routing across chains of routers, in network namespaces: interest travels hop by hop toward
// the network that exports the subject, data comes back along the same path once and in order,
// replies find the requester across two hops, and a network that no router imports for carries
// the data only under the router data prefix.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "libqz/store/recfile.h"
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
using routerkit::touch;

// The chains take longer to settle than one network: every wait on a log line allows 30 seconds.
bool logHas(zinqtest::Daemon &d, const std::string &text)
{
    return routerkit::logHas(d, text, 30);
}

std::vector<zinq_u32> oneTo(zinq_u32 count)
{
    std::vector<zinq_u32> v;
    for (zinq_u32 n = 1; n <= count; ++n) v.push_back(n);
    return v;
}

class MultiHop : public routerkit::QuickRouters {
protected:
    // -log 7: connections, subject interest and subject data.
    std::vector<std::string> args(const Store &s) { return {"-store", s.path, "-log", "7", "-debug", "3"}; }
};

std::string spec(const Cluster &cluster, int host, const char *group)
{
    return cluster.address(host) + ";" + group + ";" + group;
}

// A, B and C in a chain (neighbors A-B and B-C only), each with its network NA, NB, NC. NA
// exports "routed.>", NC imports it: C's subscriber makes the interest travel C to B to A for
// the source NA, A's messages arrive on C once and in order, and a request from A is answered
// on the requester's own inbox across both hops. "_LOCAL" subjects are never traded.
TEST_F(MultiHop, AChainCarriesDataTwoHopsOnceInOrderAndRepliesBack)
{
    constexpr int kHosts = 3;
    Cluster cluster(kHosts);
    ASSERT_TRUE(cluster.ok());
    const char *groups[kHosts] = {"239.231.10.1", "239.231.10.2", "239.231.10.3"};
    const char *names[kHosts] = {"RA", "RB", "RC"};
    const char *nets[kHosts] = {"NA", "NB", "NC"};
    const int ports[kHosts] = {24121, 24122, 24123};
    const char *service = "7653";
    Store stores[kHosts];
    for (int h = 0; h < kHosts; ++h)
        stores[h].configure([&](qzrd::RoutingConfig &c) {
            char err[256];
            ASSERT_EQ(qzrd::addInstance(c, names[h], 0, err, sizeof err), ZINQ_OK) << err;
            ASSERT_EQ(qzrd::addLocal(c, names[h], nets[h], service, spec(cluster, h, groups[h]).c_str(),
                                     0, 1, err, sizeof err),
                      ZINQ_OK)
                << err;
            if (h == 0) {
                ASSERT_EQ(qzrd::addLocalExportSubject(c, names[h], nets[h], "routed.>", err, sizeof err), ZINQ_OK);
            }
            if (h == 2) {
                ASSERT_EQ(qzrd::addLocalImportSubject(c, names[h], nets[h], "routed.>", 10, err, sizeof err),
                          ZINQ_OK);
            }
            for (int peer : {h - 1, h + 1}) {
                if (peer < 0 || peer >= kHosts) continue;
                ASSERT_EQ(qzrd::addNeighbor(c, names[h], names[peer], cluster.address(peer).c_str(),
                                            htons(static_cast<zinq_u16>(ports[peer])), nullptr,
                                            htons(static_cast<zinq_u16>(ports[h])), 1, 0, nullptr, 0,
                                            err, sizeof err),
                          ZINQ_OK)
                    << err;
            }
        });
    std::vector<zinqtest::Daemon *> routers;
    for (int h = 0; h < kHosts; ++h) routers.push_back(&cluster.startDaemon(h, args(stores[h]), "qzrd"));
    zinqtest::Daemon &da = *routers[0], &db = *routers[1], &dc = *routers[2];
    ASSERT_TRUE(logHas(db, "Connected to RA.")) << db.log();
    ASSERT_TRUE(logHas(db, "Connected to RC.")) << db.log();
    const std::string lanA = hexOf(cluster, 0) + "/NA";
    // C learns that NA exports the subject only once A's announcement crossed B.
    char route[256];
    snprintf(route, sizeof route, "%30s: through %-30s:\tcost = %u.", lanA.c_str(), "RB", 3u);
    ASSERT_TRUE(logHas(dc, route)) << dc.log();

    // One client per namespace at a time: C's subscriber also answers requests.
    zinqtest::TempDir files;
    zinqtest::ChildRun subscriber;
    cluster.runClient(subscriber, 2, "MultiHopClient.Subscribe",
                      {{"ZINQ_TEST_NETWORK", spec(cluster, 2, groups[2])},
                       {"ZINQ_TEST_SERVICE", service},
                       {"ZINQ_TEST_SUBJECTS", "routed.x _LOCAL.x"},
                       {"ZINQ_TEST_REPLY", "routed.q"},
                       {"ZINQ_TEST_STOP", files.file("stop")}});
    // Hop by hop toward the source, each router through its first hop to NA.
    EXPECT_TRUE(logHas(dc, "Sending subscription for [routed.x] to RB for source " + lanA + ".")) << dc.log();
    EXPECT_TRUE(logHas(db, "Received subscription for [routed.x] from RC for source " + lanA + ".")) << db.log();
    EXPECT_TRUE(logHas(db, "Sending subscription for [routed.x] to RA for source " + lanA + ".")) << db.log();
    EXPECT_TRUE(logHas(da, "Received subscription for [routed.x] from RB for source " + lanA + ".")) << da.log();
    EXPECT_TRUE(logHas(da, "Sending subscription for [routed.x] to " + lanA + " for source " + lanA + "."))
        << da.log();

    constexpr zinq_u32 kCount = 2000;
    zinqtest::ChildRun publisher;
    cluster.runClient(publisher, 0, "MultiHopClient.Publish",
                      {{"ZINQ_TEST_NETWORK", spec(cluster, 0, groups[0])},
                       {"ZINQ_TEST_SERVICE", service},
                       {"ZINQ_TEST_SUBJECT", "routed.x"},
                       {"ZINQ_TEST_COUNT", std::to_string(kCount)}});
    EXPECT_EQ(publisher.wait(60), 0) << publisher.err();
    EXPECT_TRUE(waitFor([&] { return numbers(subscriber, "routed.x n=").size() >= kCount; }, 30)) << db.log();
    sleep(1); // a duplicate would come now

    // A request from A, answered on C: the reply comes back to the requester's own inbox.
    zinqtest::ChildRun requester;
    EXPECT_TRUE(logHas(da, "Received subscription for [routed.q] from RB for source " + lanA + ".")) << da.log();
    cluster.runClient(requester, 0, "MultiHopClient.Request",
                      {{"ZINQ_TEST_NETWORK", spec(cluster, 0, groups[0])}, {"ZINQ_TEST_SERVICE", service}});
    EXPECT_EQ(requester.wait(60), 0) << requester.out() << da.log() << db.log() << dc.log();
    EXPECT_EQ(numbers(requester), (std::vector<zinq_u32>{10, 20, 30}));

    touch(files.file("stop"));
    EXPECT_EQ(subscriber.wait(30), 0) << subscriber.out();
    EXPECT_EQ(numbers(subscriber, "routed.x n="), oneTo(kCount));
    for (zinqtest::Daemon *d : routers) {
        EXPECT_EQ(d->log().find("[_LOCAL"), std::string::npos) << d->log();
        EXPECT_EQ(d->stop(SIGTERM), 0) << d->err();
    }
}

// R1 links A's network (NA) and a network SN that it shares with R2; R2 links SN and C's
// network (NC); an application on SN listens from a third host. No router imports on SN: A's data crosses it only under the router data prefix,
// which an application on SN that listens to the prefix sees, and R2 strips it again for C.
TEST_F(MultiHop, ANetworkThatNoRouterImportsForCarriesThePrefix)
{
    Cluster cluster(3);
    ASSERT_TRUE(cluster.ok());
    const char *na = "239.231.11.1", *sn = "239.231.11.2", *nc = "239.231.11.3";
    const char *serviceA = "7654", *serviceS = "7655", *serviceC = "7656";
    Store s1, s2;
    s1.configure([&](qzrd::RoutingConfig &c) {
        char err[256];
        ASSERT_EQ(qzrd::addInstance(c, "R1", 0, err, sizeof err), ZINQ_OK) << err;
        ASSERT_EQ(qzrd::addLocal(c, "R1", "NA", serviceA, spec(cluster, 0, na).c_str(), 0, 1, err, sizeof err),
                  ZINQ_OK)
            << err;
        ASSERT_EQ(qzrd::addLocal(c, "R1", "SN", serviceS, spec(cluster, 0, sn).c_str(), 0, 1, err, sizeof err),
                  ZINQ_OK)
            << err;
        ASSERT_EQ(qzrd::addLocalExportSubject(c, "R1", "NA", "routed.>", err, sizeof err), ZINQ_OK);
    });
    s2.configure([&](qzrd::RoutingConfig &c) {
        char err[256];
        ASSERT_EQ(qzrd::addInstance(c, "R2", 0, err, sizeof err), ZINQ_OK) << err;
        ASSERT_EQ(qzrd::addLocal(c, "R2", "SN", serviceS, spec(cluster, 1, sn).c_str(), 0, 1, err, sizeof err),
                  ZINQ_OK)
            << err;
        ASSERT_EQ(qzrd::addLocal(c, "R2", "NC", serviceC, spec(cluster, 1, nc).c_str(), 0, 1, err, sizeof err),
                  ZINQ_OK)
            << err;
        ASSERT_EQ(qzrd::addLocalImportSubject(c, "R2", "NC", "routed.>", 10, err, sizeof err), ZINQ_OK);
    });
    zinqtest::Daemon &d1 = cluster.startDaemon(0, args(s1), "qzrd");
    zinqtest::Daemon &d2 = cluster.startDaemon(1, args(s2), "qzrd");
    cluster.startDaemon(2, {}, "qzd"); // the observer's, on SN only
    ASSERT_TRUE(logHas(d1, "Found R2 in SN.")) << d1.log();
    const std::string lanA = hexOf(cluster, 0) + "/NA";

    zinqtest::TempDir files;
    zinqtest::ChildRun subscriber, observer, publisher;
    cluster.runClient(subscriber, 1, "MultiHopClient.Subscribe",
                      {{"ZINQ_TEST_NETWORK", spec(cluster, 1, nc)},
                       {"ZINQ_TEST_SERVICE", serviceC},
                       {"ZINQ_TEST_SUBJECTS", "routed.x"},
                       {"ZINQ_TEST_STOP", files.file("stop")}});
    cluster.runClient(observer, 2, "MultiHopClient.Subscribe",
                      {{"ZINQ_TEST_NETWORK", spec(cluster, 2, sn)},
                       {"ZINQ_TEST_SERVICE", serviceS},
                       {"ZINQ_TEST_SUBJECTS", "_QZ.QZRD.D.> routed.>"},
                       {"ZINQ_TEST_STOP", files.file("stop")}});
    // Both listen before the first message: a busy machine may start them late.
    for (zinqtest::ChildRun *listener : {&subscriber, &observer})
        ASSERT_TRUE(waitFor([&] { return listener->result().find("ready") != std::string::npos; }, 120))
            << listener->err();
    // R2 asks R1 on the shared network; R1 takes the data from NA itself.
    EXPECT_TRUE(logHas(d2, "Sending subscription for [routed.x] to " + hexOf(cluster, 1) + "/SN for source " +
                               lanA + "."))
        << d2.log();
    EXPECT_TRUE(logHas(d1, "Sending subscription for [routed.x] to " + lanA + " for source " + lanA + "."))
        << d1.log();
    constexpr zinq_u32 kCount = 200;
    cluster.runClient(publisher, 0, "MultiHopClient.Publish",
                      {{"ZINQ_TEST_NETWORK", spec(cluster, 0, na)},
                       {"ZINQ_TEST_SERVICE", serviceA},
                       {"ZINQ_TEST_SUBJECT", "routed.x"},
                       {"ZINQ_TEST_COUNT", std::to_string(kCount)}});
    EXPECT_EQ(publisher.wait(60), 0) << publisher.err();
    EXPECT_TRUE(waitFor([&] { return numbers(subscriber).size() >= kCount; }, 30)) << d1.log() << d2.log();
    EXPECT_TRUE(waitFor([&] { return numbers(observer, "_QZ.QZRD.D.routed.x n=").size() >= kCount; }, 30));
    sleep(1);
    touch(files.file("stop"));
    EXPECT_EQ(subscriber.wait(30), 0) << subscriber.err();
    EXPECT_EQ(observer.wait(30), 0) << observer.err();
    EXPECT_EQ(numbers(subscriber), oneTo(kCount));
    // On SN the data was seen only under the prefix.
    EXPECT_EQ(numbers(observer, "_QZ.QZRD.D.routed.x n="), oneTo(kCount)) << observer.result().substr(0, 2000);
    EXPECT_EQ(numbers(observer, "routed.x n=").size(), kCount); // and none without it
    EXPECT_EQ(d1.stop(SIGTERM), 0) << d1.err();
    EXPECT_EQ(d2.stop(SIGTERM), 0) << d2.err();
}

// ---- the clients ----

zinqTransport openTransport()
{
    EXPECT_EQ(zinq_Open(), ZINQ_OK);
    zinqTransport transport = 0;
    EXPECT_EQ(zinqTransport_Create(&transport, getenv("ZINQ_TEST_SERVICE"), getenv("ZINQ_TEST_NETWORK"),
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
    return transport;
}

// Listens to the subjects of ZINQ_TEST_SUBJECTS (space-separated) and writes "<subject> n=<k>"
// per message until ZINQ_TEST_STOP exists; answers requests on ZINQ_TEST_REPLY with 10 n.
TEST(MultiHopClient, Subscribe)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = openTransport();
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    std::vector<zinqEvent> events;
    std::string subjects = getenv("ZINQ_TEST_SUBJECTS");
    for (size_t at = 0; at < subjects.size();) {
        size_t end = subjects.find(' ', at);
        if (end == std::string::npos) end = subjects.size();
        const std::string subject = subjects.substr(at, end - at);
        at = end + 1;
        zinqEvent e = 0;
        ASSERT_EQ(zinqEvent_CreateListener(
                      &e, queue,
                      [](zinqEvent, zinqMsg m, void *) {
                          zinq_u32 n = 0;
                          zinqMsg_GetU32Ex(m, "n", &n, 0);
                          const char *s = nullptr;
                          zinqMsg_GetSendSubject(m, &s);
                          zinqtest::writeResult(std::string(s != nullptr ? s : "") + " n=" + std::to_string(n));
                      },
                      transport, subject.c_str(), nullptr),
                  ZINQ_OK)
            << subject;
        events.push_back(e);
    }
    if (const char *reply = getenv("ZINQ_TEST_REPLY"); reply != nullptr) {
        zinqEvent e = 0;
        ASSERT_EQ(zinqEvent_CreateListener(
                      &e, queue,
                      [](zinqEvent, zinqMsg request, void *closure) {
                          zinq_u32 n = 0;
                          zinqMsg_GetU32Ex(request, "n", &n, 0);
                          zinqMsg answer = nullptr;
                          zinqMsg_Create(&answer);
                          zinqMsg_AddU32Ex(answer, "n", n * 10, 0);
                          zinqTransport_SendReply(*static_cast<zinqTransport *>(closure), answer, request);
                          zinqMsg_Destroy(answer);
                      },
                      transport, reply, &transport),
                  ZINQ_OK);
        events.push_back(e);
    }
    zinqtest::writeResult("ready");
    routerkit::dispatchUntilStop(queue);
    for (zinqEvent e : events) zinqEvent_DestroyEx(e, nullptr);
    zinqTransport_Destroy(transport);
    zinq_Close();
}

TEST(MultiHopClient, Publish)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = openTransport();
    routerkit::publishNumbered(transport);
    zinqTransport_Destroy(transport);
    zinq_Close();
}

TEST(MultiHopClient, Request)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = openTransport();
    ASSERT_NO_FATAL_FAILURE(routerkit::requestNumbered(transport));
    zinqTransport_Destroy(transport);
    zinq_Close();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
