// Data across zones with real routing daemons in network namespaces: zone A (RA) and zone B (RB)
// joined by the border router BR1. An export rule from A to B opens "x.>" from A into B; a
// publisher at RA reaches a subscriber at RB through BR1 while the rule stands, and nothing
// crosses before it is made or after it is gone.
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
using routerkit::numbers;
using routerkit::Store;

constexpr const char *kService = "7667"; // the clients'
constexpr int kHosts = 3;                // RA, BR1, RB
const char *const kNames[kHosts] = {"RA", "BR1", "RB"};
const int kPorts[kHosts] = {24181, 24182, 24183};
constexpr int kWeb = 24189; // BR1's pages, inside its namespace

class BorderDataLive : public routerkit::QuickRouters {
protected:
    zinqtest::ScopedEnv borderTime{"ZINQ_QZRD_BORDER_TIME_SCALE", "0.25"};
};

// The text of BR1's answer to a form posted to one of its pages (curl inside its namespace).
std::string postToBr(const Cluster &cluster, const std::string &page, const std::string &form)
{
    return zinqtest::shellOutput("ip netns exec " + cluster.netns(1) + " curl -s -m 10 -d '" + form +
                                 "' 'http://127.0.0.1:" + std::to_string(kWeb) + "/" + page + "' 2>/dev/null");
}

// Asks BR1 for a display; its lines go to its log.
void displayAtBr(const Cluster &cluster, const std::string &item)
{
    zinqtest::shellOutput("ip netns exec " + cluster.netns(1) + " curl -s -m 10 'http://127.0.0.1:" +
                          std::to_string(kWeb) + "/profiling?" + item + "' 2>/dev/null");
}

// The debug lines of one whole cycle of the sweeps, in their order.
const char *const kBorderSweepCycle[] = {
    "scheduling all guid paths check: 1.",    "scheduling specific guid paths check: 2.",
    "scheduling all name paths check: 1.",    "scheduling specific name paths check: 1.",
    "scheduling all subscriptions check: 2.", "scheduling specific subscriptions check: 3.",
};

bool borderSweepCycleAfter(const std::string &log, size_t from)
{
    for (const char *line : kBorderSweepCycle) {
        from = log.find(line, from);
        if (from == std::string::npos) return false;
    }
    return true;
}

// The route lines of the table of the zone behind interface `iface` in the first "r:rt:1" display
// BR1 logged after `from`; false when there is none yet.
bool zoneTable(const std::string &log, size_t from, const std::string &iface, std::string *lines)
{
    for (size_t at = log.find("1: Routing Table for zone ", from); at != std::string::npos;
         at = log.find("1: Routing Table for zone ", at + 1)) {
        size_t eol = log.find('\n', at);
        if (eol == std::string::npos) return false;
        if (log.substr(at, eol - at).find(":" + iface + ":BR1:") == std::string::npos) continue;
        lines->clear();
        for (;;) {
            const size_t next = log.find('\n', eol + 1);
            if (next == std::string::npos) break;
            const std::string line = log.substr(eol + 1, next - eol - 1);
            if (line.find(": through ") == std::string::npos) break;
            *lines += line + "\n";
            eol = next;
        }
        return true;
    }
    return false;
}

// RA's network NA exports "x.>", RB's network NB imports it; BR1 has RA and RB as border
// neighbors (the inbox rules both ways) and its pages.
TEST_F(BorderDataLive, AnExportRuleOpensASubjectIntoTheOtherZoneAndNothingCrossesWithoutIt)
{
    Cluster cluster(kHosts);
    ASSERT_TRUE(cluster.ok());
    const char *groups[kHosts] = {"239.231.19.1", "", "239.231.19.3"};
    const char *nets[kHosts] = {"NA", "", "NB"};
    auto spec = [&](int host) { return cluster.address(host) + ";" + groups[host] + ";" + groups[host]; };
    Store stores[kHosts];
    for (int h = 0; h < kHosts; ++h)
        stores[h].configure([&](qzrd::RoutingConfig &c) {
            // BR1's border neighbors get the inbox rules both ways.
            qzrd::border::ExportRules rules;
            c.apply.exportRules = [&] { return &rules; };
            char err[256];
            ASSERT_EQ(qzrd::addInstance(c, kNames[h], h == 1 ? 1 : 0, err, sizeof err), ZINQ_OK) << err;
            if (*nets[h] != '\0') {
                ASSERT_EQ(qzrd::addLocal(c, kNames[h], nets[h], kService, spec(h).c_str(), 0, 1, err, sizeof err),
                          ZINQ_OK)
                    << err;
                if (h == 0)
                    ASSERT_EQ(qzrd::addLocalExportSubject(c, "RA", "NA", "x.>", err, sizeof err), ZINQ_OK);
                else
                    ASSERT_EQ(qzrd::addLocalImportSubject(c, "RB", "NB", "x.>", 10, err, sizeof err), ZINQ_OK);
            }
            for (int peer : {0, 1, 2}) {
                if (peer == h || (h != 1 && peer != 1)) continue;
                ASSERT_EQ(qzrd::addNeighbor(c, kNames[h], kNames[peer], cluster.address(peer).c_str(),
                                            htons(static_cast<zinq_u16>(kPorts[peer])), nullptr,
                                            htons(static_cast<zinq_u16>(kPorts[h])), 1, 0, nullptr, 0,
                                            h == 1 ? ZINQ_TRUE : ZINQ_FALSE, err, sizeof err),
                          ZINQ_OK)
                    << err;
            }
        });
    for (int h = 0; h < kHosts; ++h) {
        std::vector<std::string> args{"-store", stores[h].path, "-log", "1", "-debug", "3"};
        // BR1: subject data and interest lines, the subscription checks and the sweeps.
        if (h == 1)
            args = {"-store", stores[h].path, "-log", "7", "-debug", "3", "7", "8", "-descriptive",
                    "-http", "127.0.0.1:" + std::to_string(kWeb), "-http-only"};
        cluster.startDaemon(h, args, "qzrd");
    }
    zinqtest::Daemon &br = cluster.daemon(1);
    ASSERT_TRUE(routerkit::logHas(br, "Becoming DR: i:/br:RA:BR1", 90)) << br.log();
    ASSERT_TRUE(routerkit::logHas(br, "Becoming DR: i:/br:RB:BR1", 90)) << br.log();

    zinqtest::TempDir files;
    zinqtest::ChildRun inB, publisher;
    cluster.runClient(inB, 2, "MultiHopClient.Subscribe",
                      {{"ZINQ_TEST_NETWORK", spec(2)},
                       {"ZINQ_TEST_SERVICE", kService},
                       {"ZINQ_TEST_SUBJECTS", "x.data"},
                       {"ZINQ_TEST_REPLY", "x.q"},
                       {"ZINQ_TEST_STOP", files.file("stop")}});
    ASSERT_TRUE(waitFor([&] { return inB.result().find("ready") != std::string::npos; }, 30));
    cluster.runClient(publisher, 0, "BorderDataLiveClient.PublishUntilStop",
                      {{"ZINQ_TEST_NETWORK", spec(0)},
                       {"ZINQ_TEST_RATE", "100"},
                       {"ZINQ_TEST_REQUEST", files.file("request")},
                       {"ZINQ_TEST_STOP", files.file("stop-publisher")}});
    auto received = [&] { return numbers(inB, "x.data n="); };

    // Without a rule: after a whole cycle of the sweeps once both zones had their DR, B's table
    // at BR1 holds no route from A but the inbox one, and A's the subject; nothing arrives.
    const size_t drs = br.log().find("Becoming DR: i:/br:RB:BR1");
    ASSERT_TRUE(waitFor([&] { return borderSweepCycleAfter(br.log(), drs); }, 90)) << br.log();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const size_t shown = br.log().size();
    displayAtBr(cluster, "r:rt:1");
    std::string tableB, tableA;
    ASSERT_TRUE(waitFor([&] { return zoneTable(br.log(), shown, "RB", &tableB); }, 10)) << br.log();
    ASSERT_TRUE(zoneTable(br.log(), shown, "RA", &tableA)) << br.log();
    EXPECT_EQ(tableB.find("[x."), std::string::npos) << tableB;
    for (size_t at = 0, eol; (eol = tableB.find('\n', at)) != std::string::npos; at = eol + 1) {
        const std::string line = tableB.substr(at, eol - at);
        if (line.find(":RA:BR1: through") != std::string::npos) {
            EXPECT_NE(line.find("[_INBOX.>]: "), std::string::npos) << tableB;
        }
    }
    EXPECT_NE(tableA.find("[x.>]: "), std::string::npos) << tableA;
    EXPECT_TRUE(received().empty());

    // The rule A to B: every message once and in order.
    std::string page = postToBr(cluster, "border_config?BR1", "exporter=RA&importer=RB&add_subject=x.%3E&add=Add");
    ASSERT_TRUE(routerkit::logHas(br, "Allow forwarding of data on subject 'x.>' from 'RA' to 'RB'.", 10))
        << page << br.log();
    ASSERT_TRUE(waitFor([&] { return received().size() >= 300; }, 90)) << br.log();
    std::vector<zinq_u32> got = received();
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    // Once it flows, nothing is lost: consecutive from the first.
    EXPECT_EQ(got.back() - got.front() + 1, got.size());
    for (const char *line : {"Received data on [x.data] from zone ", "Sending data on [x.data] to zone ",
                             "Received subscription for [x.data] from local zone ",
                             "Sending subscription for [x.data] to local zone "})
        EXPECT_NE(br.log().find(line), std::string::npos) << line << "\n" << br.log();

    // A request from A answered in B: the reply finds its way back to A's own inbox.
    routerkit::touch(files.file("request"));
    EXPECT_TRUE(waitFor([&] { return publisher.result().find("requested") != std::string::npos; }, 60));
    EXPECT_EQ(numbers(publisher, "answer="), (std::vector<zinq_u32>{10, 20, 30})) << publisher.result() << br.log();
    EXPECT_EQ(br.log().find("invalid inbox for border rewrite"), std::string::npos) << br.log();

    // The rule removed: the flow stops and stays stopped.
    page = postToBr(cluster, "border_config?BR1", "exporter=RA&importer=RB&remove_subject=x.%3E&remove=Remove");
    ASSERT_TRUE(routerkit::logHas(br, "No longer allow forwarding of data on subject 'x.>' from 'RA' to 'RB'.", 10))
        << page << br.log();
    size_t last = received().size();
    auto quiet = [&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const size_t now = received().size();
        const bool still = now == last;
        last = now;
        return still;
    };
    ASSERT_TRUE(waitFor(quiet, 90)) << br.log();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(received().size(), last);
    EXPECT_NE(br.log().find("Sending cancel for [x.data] to local zone "), std::string::npos) << br.log();

    routerkit::touch(files.file("stop-publisher"));
    publisher.wait();
    routerkit::touch(files.file("stop"));
    inB.wait();
    // The publisher went on throughout: what stopped was the crossing.
    const std::vector<zinq_u32> sent = numbers(publisher, "sent=");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_GT(sent[0], received().back() + 500);
    for (int h = 0; h < kHosts; ++h) cluster.stopDaemon(h, SIGTERM);
    EXPECT_EQ(br.err().find("Sanitizer"), std::string::npos) << br.err();
}

// Publishes "n" = 1, 2, ... on "x.data" at ZINQ_TEST_RATE a second until ZINQ_TEST_STOP exists;
// writes "sent=<last n>". Once the file ZINQ_TEST_REQUEST names exists, sends three requests on
// "x.q" with "n" 1 to 3 in between, writes "answer=<n of the reply>" per answer, then "requested".
TEST(BorderDataLiveClient, PublishUntilStop)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = 0;
    ASSERT_NO_FATAL_FAILURE(routerkit::openChildTransport(kService, &transport));
    const double rate = atof(getenv("ZINQ_TEST_RATE"));
    const std::string stop = getenv("ZINQ_TEST_STOP");
    const auto start = std::chrono::steady_clock::now();
    const std::string request = getenv("ZINQ_TEST_REQUEST");
    bool requested = false;
    zinq_u32 n = 0;
    while (!routerkit::exists(stop)) {
        if (!requested && routerkit::exists(request)) {
            requested = true;
            for (zinq_u32 k = 1; k <= 3; ++k) {
                zinqMsg m = nullptr, reply = nullptr;
                ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
                ASSERT_EQ(zinqMsg_AddU32Ex(m, "n", k, 0), ZINQ_OK);
                ASSERT_EQ(zinqMsg_SetSendSubject(m, "x.q"), ZINQ_OK);
                if (zinqTransport_SendRequest(transport, m, &reply, 10) == ZINQ_OK) {
                    zinq_u32 answer = 0;
                    zinqMsg_GetU32Ex(reply, "n", &answer, 0);
                    zinqtest::writeResult("answer=" + std::to_string(answer));
                    zinqMsg_Destroy(reply);
                }
                zinqMsg_Destroy(m);
            }
            zinqtest::writeResult("requested");
        }
        ASSERT_NO_FATAL_FAILURE(routerkit::sendNumber(transport, "x.data", ++n));
        std::this_thread::sleep_until(start + std::chrono::duration<double>(n / rate));
    }
    zinqtest::writeResult("sent=" + std::to_string(n));
    zinqTransport_Destroy(transport);
    zinq_Close();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
