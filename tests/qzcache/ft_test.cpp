// Two qzcache processes as a fault-tolerant pair on one qzd, each with its own repository: one
// is active and answers, both keep caching; killed, the active one's partner takes over with
// what it learned as standby; restarted, it stands by.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "qzcache/cachekit.h"
#include "support/rawhttp.h"
#include "support/webdaemon.h"

namespace ZINQ_TEST_UNIT {

namespace {

using cachetest::Cache;
using cachetest::Client;
using cachetest::configure;
using cachetest::Qzd;
using zinqtest::TempDir;
using zinqtest::waitFor;

constexpr const char *kActive = "Fault Tolerance Active";

TEST(CacheFaultTolerance, OneOfAPairAnswersAndTheOtherTakesOver)
{
    Qzd qzd(true);
    ASSERT_TRUE(qzd.start());
    TempDir dir;
    const std::string service = std::to_string(zinqtest::unusedPort());
    const std::string ftService = std::to_string(zinqtest::unusedPort());
    const std::string group = "CACHE" + ftService;
    const std::string stores[2] = {dir.file("one.db"), dir.file("two.db")};
    for (const std::string &store : stores)
        ASSERT_EQ(configure(store, {"-service", service, "-daemon", qzd.daemon(), "-ft", "1",
                                    "-ft-service", ftService, "-ft-group", group, "-hb", "0.2",
                                    "-act", "1.0", "-add", "a.*", "replace"}),
                  0);
    auto one = std::make_unique<Cache>(stores[0], std::vector<std::string>{"-no-http"});
    one->start();
    ASSERT_TRUE(one->await(kActive)) << one->log();
    Cache two(stores[1], {"-no-http"});
    two.start();
    for (const Cache *c : {one.get(), &two}) {
        ASSERT_TRUE(c->await("qzcache running")) << c->log();
        EXPECT_TRUE(c->has("Fault tolerance parameters: (ftservice " + ftService +
                           ", ftnetwork default, ftgroupname " + group + ")"))
            << c->log();
        EXPECT_TRUE(c->has("Weight 10, hb-interval 0.200000, act-interval 1.000000")) << c->log();
        EXPECT_TRUE(c->has("Joining " + group + " fault tolerance group - not yet active"))
            << c->log();
    }

    // Only the active member answers; both cache.
    Client client(service, qzd.daemon());
    ASSERT_TRUE(client.ok());
    client.publishText("a.b", "v", "b1");
    client.publishText("a.c", "v", "c1");
    auto texts = client.until("_SNAP.a.*", [](const std::vector<std::string> &t) {
        return t.size() == 2;
    });
    EXPECT_EQ(texts.size(), 2u);
    auto once = client.exactly("_SNAP.a.b", 1, "_SNAP.a.c");
    EXPECT_EQ(once, std::vector<std::string>{"{v=\"b1\"}"});
    EXPECT_EQ(two.count(kActive), 0u) << two.log();

    // The transports as the daemon shows its clients.
    const std::string clients = zinqtest::bodyOf(zinqtest::httpGet(qzd.web(), "/clients"));
    auto rows = [&](const std::string &description) {
        size_t n = 0;
        const std::string cell = "<td>" + description + "</td>";
        for (size_t at = clients.find(cell); at != std::string::npos; at = clients.find(cell, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(rows("Current&nbsp;Value&nbsp;Cache"), 2u) << clients;
    EXPECT_EQ(rows("Current&nbsp;Value&nbsp;Cache&nbsp;-&nbsp;Fault&nbsp;Tolerance&nbsp;Transport"),
              2u)
        << clients;

    // The active one killed: the other takes over with what it learned as standby.
    one->stop(SIGKILL);
    ASSERT_TRUE(two.await(kActive)) << two.log();
    auto learned = client.until("_SNAP.a.*", [](const std::vector<std::string> &t) {
        return t.size() == 2;
    });
    EXPECT_EQ(learned, (std::vector<std::string>{"{v=\"b1\"}", "{v=\"c1\"}"}));

    // Restarted, it stands by: its starting wait passes and the other's heartbeats keep it so.
    one = std::make_unique<Cache>(stores[0], std::vector<std::string>{"-no-http"});
    one->start();
    ASSERT_TRUE(one->await("Joining " + group)) << one->log();
    ASSERT_TRUE(one->await("qzcache running")) << one->log();
    auto again = client.exactly("_SNAP.a.b", 1, "_SNAP.a.c");
    EXPECT_EQ(again.size(), 1u);
    // It does not activate within three times its activation interval (1 s): the other's
    // heartbeats keep it standing by.
    EXPECT_FALSE(waitFor([&] { return one->has(kActive); }, 3.0)) << one->log();

    EXPECT_EQ(one->stop(), 0);
    EXPECT_EQ(two.stop(), 0);
    // The standby never served anything; the active one did.
    EXPECT_EQ(cachetest::counters(*one).second, 0) << one->log();
    EXPECT_GT(cachetest::counters(two).second, 0) << two.log();
    // Both repositories hold the last messages.
    for (const std::string &store : stores) {
        const auto items = cachetest::readItems(store);
        const cachetest::Item *b = cachetest::itemOf(items, "a.b");
        ASSERT_NE(b, nullptr) << store;
        EXPECT_EQ(cachetest::textOf(b->message), "{v=\"b1\"}") << store;
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
