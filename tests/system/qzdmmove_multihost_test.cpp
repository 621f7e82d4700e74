// A port map between hosts (network namespaces, tests/support/netns.h): our manager and a
// client of the managed daemon on host 0, a peer with a publisher and a subscriber on each of
// two ports on host 1. The manager's port map moves the client from the first port to the
// second: from then on it hears what is published on the second port and not the first, and
// what it publishes reaches the second port's subscriber only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "support/heard.h"
#include "support/netns.h"
#include "support/qzdmmanager.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Cluster;
using zinqtest::QzdmManager;
using zinqtest::QzdmSeen;

constexpr uint16_t kControlPort = 7681;
constexpr uint16_t kFrom = 7682, kTo = 7683;
constexpr const char *kControlGroup = "239.231.11.1";
constexpr const char *kGroup = "239.231.11.2";

std::string env(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

bool otherSays(const char *word, double seconds = 60)
{
    return zinqtest::waitFor([&] {
        return zinqtest::readFile(env("ZINQ_TEST_OTHER")).find(word) != std::string::npos;
    }, seconds);
}

// Counts, per port named in the message's "port" field, what a listener got.
struct PerPort {
    std::atomic<int> from{0}, to{0}, advisories{0};
};

void onCounted(zinqEvent, zinqMsg m, void *closure)
{
    auto *counts = static_cast<PerPort *>(closure);
    zinq_u16 port = 0;
    if (zinqMsg_GetU16Ex(m, "port", &port, 0) != ZINQ_OK) return;
    (port == kFrom ? counts->from : counts->to)++;
}

void onAdvisory(zinqEvent, zinqMsg, void *closure)
{
    static_cast<PerPort *>(closure)->advisories++;
}

using zinqtest::Listening;

void publish(zinqTransport t, const char *subject, zinq_u16 port)
{
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    zinqMsg_SetSendSubject(m, subject);
    zinqMsg_AddU16Ex(m, "port", port, 0);
    EXPECT_EQ(zinqTransport_Send(t, m), ZINQ_OK);
    zinqMsg_Destroy(m);
}

// ---- host 0: the manager and the client it moves ----

TEST(QzdmMoveHost, Mover)
{
    ZINQ_CHILD_ONLY();
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    zinq_DisableQZDMReadyCheck();
    zinqTransport control = 0;
    ASSERT_EQ(zinqTransport_Create(&control, std::to_string(kControlPort).c_str(),
                                   env("ZINQ_TEST_CONTROL_NETWORK").c_str(),
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
    QzdmManager manager(control, "test-manager");
    ASSERT_TRUE(manager.start());
    const int request = manager.waitFor([](const QzdmSeen &s) { return s.pmc() == 4; }, 30);
    ASSERT_GE(request, 0);
    const std::string daemon = manager.at(request).reply;
    ASSERT_EQ(manager.sendStatus(daemon, {}), ZINQ_OK);
    ASSERT_GE(manager.waitFor([](const QzdmSeen &s) { return s.pmc() == 6; }, 30), 0);

    zinq_EnableQZDMReadyCheck();
    zinqTransport client = 0;
    ASSERT_EQ(zinqTransport_Create(&client, std::to_string(kFrom).c_str(),
                                   env("ZINQ_TEST_SERVICE_NETWORK").c_str(),
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
    PerPort heard;
    Listening l;
    l.listen(client, "t.x", onCounted, &heard);
    l.listen(client, "_QZ.INFO.SYSTEM.CLIENT.UNMANAGED", onAdvisory, &heard);
    ASSERT_TRUE(otherSays("listening"));
    // Before the move it hears the first port.
    ASSERT_TRUE(zinqtest::waitFor([&] { return heard.from.load() >= 5; }, 30)) << heard.from.load();
    EXPECT_EQ(heard.to.load(), 0);

    const size_t mark = manager.count();
    ASSERT_EQ(manager.sendUpdate(daemon, 1, 7, [](zinqMsg m) {
        QzdmManager::addPortMapFields(m, 1, {std::to_string(kFrom) + ":" + std::to_string(kTo)});
    }), ZINQ_OK);
    ASSERT_GE(manager.waitFor([](const QzdmSeen &s) { return s.pmc() == 7 && s.ut() == 3; }, 30, mark), 0);
    ASSERT_EQ(manager.sendUpdate(daemon, 6, 7, [](zinqMsg m) {
        zinqMsg agl = nullptr;
        zinqMsg_Create(&agl);
        zinqMsg_AddU32Ex(agl, "aglv", 1, 0);
        zinqMsg_AddMsgEx(m, "agl", agl, 0);
        zinqMsg_Destroy(agl);
    }), ZINQ_OK);
    ASSERT_GE(manager.waitFor([](const QzdmSeen &s) { return s.pmc() == 7 && s.ut() == 7; }, 30, mark), 0);
    ASSERT_TRUE(zinqtest::waitFor([&] { return heard.advisories.load() > 0; }, 30));

    // Moved: what the peer publishes on the second port arrives, on the first no longer.
    usleep(500000);
    heard.from = 0;
    heard.to = 0;
    ASSERT_TRUE(zinqtest::waitFor([&] { return heard.to.load() >= 10; }, 30)) << heard.to.load();
    EXPECT_EQ(heard.from.load(), 0);
    for (int i = 0; i < 20; i++) {
        publish(client, "t.y", kTo);
        usleep(10000);
    }
    zinqtest::writeResult("moved");
    EXPECT_TRUE(otherSays("done"));
    zinqTransport_Destroy(client);
    manager.stop();
    zinqTransport_Destroy(control);
    zinq_Close();
}

// ---- host 1: a publisher and a subscriber on each port ----

TEST(QzdmMoveHost, Peer)
{
    ZINQ_CHILD_ONLY();
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    const std::string network = env("ZINQ_TEST_SERVICE_NETWORK");
    zinqTransport from = 0, to = 0;
    ASSERT_EQ(zinqTransport_Create(&from, std::to_string(kFrom).c_str(), network.c_str(),
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
    ASSERT_EQ(zinqTransport_Create(&to, std::to_string(kTo).c_str(), network.c_str(),
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
    PerPort onFrom, onTo;
    Listening l;
    l.listen(from, "t.y", onCounted, &onFrom);
    l.listen(to, "t.y", onCounted, &onTo);
    usleep(500000);
    zinqtest::writeResult("listening");
    const std::string other = env("ZINQ_TEST_OTHER");
    for (int i = 0; i < 1200 && zinqtest::readFile(other).find("moved") == std::string::npos; i++) {
        publish(from, "t.x", kFrom);
        publish(to, "t.x", kTo);
        usleep(50000);
    }
    // What the moved client published reached the second port only.
    EXPECT_TRUE(zinqtest::waitFor([&] { return onTo.to.load() == 20; }, 30)) << onTo.to.load();
    usleep(300000);
    EXPECT_EQ(onFrom.from.load() + onFrom.to.load(), 0);
    zinqtest::writeResult("done " + std::to_string(onTo.to.load()));
    zinqTransport_Destroy(from);
    zinqTransport_Destroy(to);
    zinq_Close();
}

// ---- the parent ----

TEST(QzdmMoveMultihost, APortMapMovesAClientToAnotherPortBetweenHosts)
{
    ZINQ_NEEDS_NAMESPACES();
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    cluster.startDaemon(0, {"-no-http", "-qzdm",
                            std::to_string(kControlPort) + ":" +
                                cluster.networkSpec(0, kControlGroup)});
    cluster.startDaemon(1, {"-no-http"});
    for (int h = 0; h < 2; h++) ASSERT_TRUE(cluster.daemon(h).ready()) << cluster.daemon(h).log();
    zinqtest::ChildRun mover, peer;
    cluster.runClient(mover, 0, "QzdmMoveHost.Mover",
                      {{"ZINQ_TEST_CONTROL_NETWORK", cluster.networkSpec(0, kControlGroup)},
                       {"ZINQ_TEST_SERVICE_NETWORK", cluster.networkSpec(0, kGroup)},
                       {"ZINQ_TEST_OTHER", peer.resultPath()}});
    cluster.runClient(peer, 1, "QzdmMoveHost.Peer",
                      {{"ZINQ_TEST_SERVICE_NETWORK", cluster.networkSpec(1, kGroup)},
                       {"ZINQ_TEST_OTHER", mover.resultPath()}});
    EXPECT_EQ(mover.wait(120), 0) << mover.out() << mover.err() << cluster.daemon(0).log();
    EXPECT_EQ(peer.wait(120), 0) << peer.out() << peer.err() << cluster.daemon(1).log();
    EXPECT_NE(peer.result().find("done 20"), std::string::npos) << peer.result();
}

// Two managed PGM daemons: the subscriber on host 1 hears, in order, every message the
// publisher on host 0 sends through the map on its send groups (sources keyed by group, bit 31
// of their session id). The clients are those of qzdm_multihost_test.cpp (its control port
// 7661 and groups).
TEST(QzdmMoveMultihost, ManagedPgmDaemonsCarryMappedTraffic)
{
    ZINQ_NEEDS_NAMESPACES();
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    for (int h = 0; h < 2; h++) {
        cluster.startDaemon(h, {"-no-http", "-qzdm", "7661:" + cluster.networkSpec(h, "239.231.9.1")},
                            "qzd-pgm");
        ASSERT_TRUE(cluster.daemon(h).ready()) << cluster.daemon(h).log();
    }
    zinqtest::ChildRun subscriber, manager;
    cluster.runClient(subscriber, 1, "QzdmHost.Subscriber",
                      {{"ZINQ_TEST_SERVICE_NETWORK", cluster.networkSpec(1, "239.231.9.2")}});
    cluster.runClient(manager, 0, "QzdmHost.Manager",
                      {{"ZINQ_TEST_CONTROL_NETWORK", cluster.networkSpec(0, "239.231.9.1")},
                       {"ZINQ_TEST_SERVICE_NETWORK", cluster.networkSpec(0, "239.231.9.2")},
                       {"ZINQ_TEST_DAEMONS", "2"},
                       {"ZINQ_TEST_WAIT_FOR", subscriber.resultPath()}});
    EXPECT_EQ(manager.wait(90), 0) << manager.out() << manager.err() << cluster.daemon(0).log();
    EXPECT_EQ(subscriber.wait(90), 0) << subscriber.out() << subscriber.err()
                                      << cluster.daemon(1).log();
    EXPECT_NE(subscriber.result().find("received 100"), std::string::npos) << subscriber.result();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
