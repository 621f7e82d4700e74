// The daemon manager end to end between hosts (network namespaces, tests/support/netns.h): our
// manager, a client of the managed daemon on host 0, installs a subject map through the
// control channel; a client of the mapped service publishes, and an observer on host 1 sees
// each subject go out on the send group its map entry names (with -qzdm-reverse-asym on the
// listen group instead); a wildcard publish is refused with CLIENT.ILLEGAL_PUBLISH; with both
// daemons managed, a subscriber on host 1 hears the mapped group, every message in order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"
#include "support/qzdmmanager.h"
#include "support/subscribed.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Cluster;
using zinqtest::QzdmManager;
using zinqtest::QzdmMap;
using zinqtest::QzdmSeen;

constexpr uint16_t kControlPort = 7661;
constexpr uint16_t kServicePort = 7662;
constexpr const char *kControlGroup = "239.231.9.1";
constexpr const char *kServiceGroup = "239.231.9.2";

std::string env(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

// ---- the manager and the publisher, as a client of the daemon on host 0 ----

std::atomic<int> gIllegal{0};

void onAdvisory(zinqEvent, zinqMsg, void *)
{
    gIllegal++;
}

// A steady publisher (a few thousand messages a second, numbered) while the manager moves
// "a.b" to another group on every daemon, the whole GO exchange included: the GO lists are
// aggregated into the move order. Before the update the parent makes host 1 lose the old group
// (ZINQ_TEST_SIGNAL says when), so that the last messages on it and the publisher's GO message
// come only after the publisher's daemon has moved on to the new group.
void steadyAcrossAnUpdate(QzdmManager &manager, const std::vector<std::string> &daemons,
                          zinqTransport client, const QzdmMap &map)
{
    const zinq_u32 count = static_cast<zinq_u32>(atoi(env("ZINQ_TEST_STEADY").c_str()));
    std::atomic<zinq_u32> sent{0};
    std::thread publisher([&] {
        zinqMsg m = nullptr;
        zinqMsg_Create(&m);
        zinqMsg_SetSendSubject(m, "a.b");
        zinqMsg_AddStringEx(m, "text", "steady", 0);
        for (zinq_u32 n = 0; n < count; n++) {
            zinqMsg_UpdateU32Ex(m, "n", n, 0);
            if (zinqTransport_Send(client, m) != ZINQ_OK) break;
            sent = n + 1;
            usleep(300);
        }
        zinqMsg_Destroy(m);
    });
    EXPECT_TRUE(zinqtest::waitFor([&] { return sent.load() >= count / 4; }, 30));
    zinqtest::writeResult("drop");
    EXPECT_TRUE(zinqtest::waitFor([] {
        return zinqtest::readFile(env("ZINQ_TEST_SIGNAL")).find("dropping") != std::string::npos;
    }, 30));
    usleep(100000);
    QzdmMap moved = map;
    moved.version = 2;
    moved.entries = {{"a.b", "239.231.9.7", "", 0}};
    const zinq_u32 key = 78;
    const size_t mark = manager.count();
    // With ZINQ_TEST_PORT_MAP the update is a port map that moves every client of the service
    // port to that port instead; a client of that port hears the subscriber's interest arrive
    // there (its LISTEN.START).
    const std::string portMap = env("ZINQ_TEST_PORT_MAP");
    std::atomic<bool> listenHeard{false};
    zinqTransport target = 0;
    zinqQueue targetQueue = 0;
    zinqDispatcher targetDispatcher = 0;
    zinqEvent listenStart = 0;
    if (!portMap.empty()) {
        ASSERT_EQ(zinqTransport_Create(&target, portMap.c_str(),
                                       env("ZINQ_TEST_SERVICE_NETWORK").c_str(),
                                       zinqtest::hostDaemon().c_str()),
                  ZINQ_OK);
        ASSERT_EQ(zinqQueue_Create(&targetQueue), ZINQ_OK);
        ASSERT_EQ(zinqDispatcher_CreateEx(&targetDispatcher, targetQueue, -1), ZINQ_OK);
        ASSERT_EQ(zinqEvent_CreateListener(
                      &listenStart, targetQueue,
                      [](zinqEvent, zinqMsg, void *heard) {
                          static_cast<std::atomic<bool> *>(heard)->store(true);
                      },
                      target, "_QZ.INFO.SYSTEM.LISTEN.START.a.b", &listenHeard),
                  ZINQ_OK);
        usleep(300000);
    }
    for (const std::string &daemon : daemons)
        ASSERT_EQ(manager.sendUpdate(daemon, portMap.empty() ? 2 : 1, key, [&](zinqMsg u) {
            if (portMap.empty()) QzdmManager::addMapFields(u, moved);
            else QzdmManager::addPortMapFields(u, 1, {std::to_string(kServicePort) + ":" + portMap});
            QzdmManager::addSettings(u, 200, 0, 100);
        }), ZINQ_OK);
    for (const std::string &daemon : daemons)
        ASSERT_GE(manager.waitFor([&](const QzdmSeen &s) {
            return s.pmc() == 7 && s.ut() == 3 && s.s("ui") == daemon; }, 30, mark), 0);
    zinqMsg agl = manager.aggregate(key, 5, mark);
    const zinqMsg *entries = nullptr;
    zinq_u32 n = 0;
    EXPECT_EQ(zinqMsg_GetMsgArrayEx(agl, "pn", &entries, &n, kServicePort), ZINQ_OK);
    EXPECT_GE(n, 1u);
    for (const std::string &daemon : daemons) ASSERT_EQ(manager.sendMove(daemon, key, agl), ZINQ_OK);
    zinqMsg_Destroy(agl);
    zinqtest::writeResult("moved");
    for (const std::string &daemon : daemons)
        EXPECT_GE(manager.waitFor([&](const QzdmSeen &s) {
            return s.pmc() == 7 && s.ut() == 7 && s.s("ui") == daemon; }, 60, mark), 0);
    publisher.join();
    EXPECT_EQ(sent.load(), count);
    zinqtest::writeResult("updated");
    if (!portMap.empty()) {
        EXPECT_TRUE(zinqtest::waitFor([&] { return listenHeard.load(); }, 30));
        if (listenHeard.load()) zinqtest::writeResult("listen-start heard");
        zinqEvent_DestroyEx(listenStart, nullptr);
        zinqDispatcher_Destroy(targetDispatcher);
        zinqQueue_DestroyEx(targetQueue, nullptr, nullptr);
        zinqTransport_Destroy(target);
    }
}

TEST(QzdmHost, Manager)
{
    ZINQ_CHILD_ONLY();
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    // The manager's own connection must not wait for the configuration it is about to give.
    zinq_DisableQZDMReadyCheck();
    zinqTransport control = 0;
    ASSERT_EQ(zinqTransport_Create(&control, std::to_string(kControlPort).c_str(),
                                   env("ZINQ_TEST_CONTROL_NETWORK").c_str(),
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
    QzdmManager manager(control, "test-manager");
    ASSERT_TRUE(manager.start());
    QzdmMap map;
    map.port = kServicePort;
    map.version = 1;
    map.defaultListen = "239.231.9.3";
    map.defaultSend = "239.231.9.4";
    map.systemListen = "239.231.9.6";
    map.entries = {{"a.b", "239.231.9.5", "", 0}};
    // Every daemon asking (one per host given in ZINQ_TEST_DAEMONS) gets the status; each is
    // ready once its active transports come.
    const int daemons = env("ZINQ_TEST_DAEMONS").empty() ? 1 : atoi(env("ZINQ_TEST_DAEMONS").c_str());
    std::vector<std::string> answered;
    for (size_t from = 0; static_cast<int>(answered.size()) < daemons;) {
        int request = manager.waitFor([](const QzdmSeen &s) { return s.pmc() == 4; }, 30, from);
        ASSERT_GE(request, 0);
        from = static_cast<size_t>(request) + 1;
        const std::string daemon = manager.at(request).reply;
        if (std::find(answered.begin(), answered.end(), daemon) != answered.end()) continue;
        answered.push_back(daemon);
        ASSERT_EQ(manager.sendStatus(daemon, {map}), ZINQ_OK);
    }
    for (const std::string &daemon : answered)
        ASSERT_GE(manager.waitFor([&](const QzdmSeen &s) { return s.pmc() == 6 && s.s("ui") == daemon; }, 30), 0);
    zinqtest::writeResult("managed");
    // A subscriber elsewhere may want to be listening first.
    if (!env("ZINQ_TEST_WAIT_FOR").empty()) {
        ASSERT_TRUE(zinqtest::waitFor([] {
            return zinqtest::readFile(env("ZINQ_TEST_WAIT_FOR")).find("listening") != std::string::npos;
        }, 30));
    }

    zinqTransport client = 0;
    zinq_EnableQZDMReadyCheck();
    ASSERT_EQ(zinqTransport_Create(&client, std::to_string(kServicePort).c_str(),
                                   env("ZINQ_TEST_SERVICE_NETWORK").c_str(),
                                   zinqtest::hostDaemon().c_str()),
               ZINQ_OK);
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    zinqDispatcher dispatcher = 0;
    ASSERT_EQ(zinqDispatcher_CreateEx(&dispatcher, queue, -1), ZINQ_OK);
    zinqEvent advisory = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&advisory, queue, onAdvisory, client,
                                       "_QZ.ERROR.SYSTEM.CLIENT.ILLEGAL_PUBLISH", nullptr),
              ZINQ_OK);
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    zinqMsg_AddStringEx(m, "text", "mapped", 0);
    auto publishRange = [&](zinq_u32 from, zinq_u32 to) {
        for (zinq_u32 i = from; i < to; i++) {
            for (const char *subject : {"a.b", "q.r"}) {
                zinqMsg_SetSendSubject(m, subject);
                zinqMsg_UpdateU32Ex(m, "n", i, 0);
                ASSERT_EQ(zinqTransport_Send(client, m), ZINQ_OK);
            }
            usleep(5000);
        }
    };
    if (!env("ZINQ_TEST_STEADY").empty()) {
        steadyAcrossAnUpdate(manager, answered, client, map);
        zinqEvent_DestroyEx(advisory, nullptr);
        zinqDispatcher_Destroy(dispatcher);
        zinqQueue_DestroyEx(queue, nullptr, nullptr);
        zinqMsg_Destroy(m);
        manager.stop();
        zinqTransport_Destroy(client);
        zinqTransport_Destroy(control);
        zinq_Close();
        return;
    }
    if (env("ZINQ_TEST_UPDATE").empty()) {
        publishRange(0, 100);
    } else {
        // Half before and half after an update of every daemon's map that moves "a.b" to
        // another group: the subscriber's interest must follow it.
        publishRange(0, 50);
        usleep(300000);
        QzdmMap moved = map;
        moved.version = 2;
        moved.entries = {{"a.b", "239.231.9.7", "", 0}};
        const size_t mark = manager.count();
        for (const std::string &daemon : answered)
            ASSERT_EQ(manager.sendUpdate(daemon, 2, 77, [&](zinqMsg u) { QzdmManager::addMapFields(u, moved); }),
                      ZINQ_OK);
        // The GO lists name the send networks whose reliable window still holds packets
        // (-reliability 60 s keeps them): those the publisher used.
        std::vector<std::string> goGroups;
        for (const std::string &daemon : answered) {
            const int at = manager.waitFor([&](const QzdmSeen &s) {
                return s.pmc() == 7 && s.ut() == 3 && s.s("ui") == daemon; }, 30, mark);
            ASSERT_GE(at, 0);
            const zinqMsg *gl = nullptr;
            zinq_u32 n = 0;
            if (zinqMsg_GetMsgArrayEx(manager.at(at).message.get(), "gl", &gl, &n, 0) != ZINQ_OK) n = 0;
            for (zinq_u32 i = 0; i < n; i++) {
                zinq_ipaddr32 g = 0;
                zinq_u16 pn = 0;
                zinq_bool managed = ZINQ_FALSE;
                EXPECT_EQ(zinqMsg_GetU16Ex(gl[i], "pn", &pn, 0), ZINQ_OK);
                EXPECT_EQ(pn, kServicePort);
                EXPECT_EQ(zinqMsg_GetBoolEx(gl[i], "m", &managed, 0), ZINQ_OK);
                if (zinqMsg_GetIPAddr32Ex(gl[i], "g", &g, 0) == ZINQ_OK && managed) {
                    char text[INET_ADDRSTRLEN] = "";
                    inet_ntop(AF_INET, &g, text, sizeof text);
                    goGroups.push_back(text);
                }
            }
        }
        // "a.b" and "q.r" went out on .5 and .4 (and advisories on the system group .6); the
        // new group .7 has carried nothing yet.
        auto listed = [&](const char *g) {
            return std::count(goGroups.begin(), goGroups.end(), std::string(g));
        };
        EXPECT_EQ(listed("239.231.9.5"), 1);
        EXPECT_EQ(listed("239.231.9.4"), 1);
        EXPECT_EQ(listed("239.231.9.7"), 0);
        for (const std::string &daemon : answered) ASSERT_EQ(manager.sendUpdate(daemon, 6, 77), ZINQ_OK);
        for (const std::string &daemon : answered)
            ASSERT_GE(manager.waitFor([&](const QzdmSeen &s) {
                return s.pmc() == 7 && s.ut() == 7 && s.s("ui") == daemon; }, 30, mark), 0);
        zinqtest::writeResult("updated");
        publishRange(50, 100);
    }
    zinqMsg_SetSendSubject(m, "a.*");
    EXPECT_EQ(zinqTransport_Send(client, m), ZINQ_OK);
    zinqMsg_Destroy(m);
    EXPECT_TRUE(zinqtest::waitFor([] { return gIllegal.load() > 0; }, 20));
    zinqtest::writeResult("published");
    // The incident reaches the manager.
    EXPECT_GE(manager.waitFor([](const QzdmSeen &s) { return s.pmc() == 7 && s.ut() == 4 && s.u("ec") == 8; }, 30), 0);
    zinqEvent_DestroyEx(advisory, nullptr);
    zinqDispatcher_Destroy(dispatcher);
    zinqQueue_DestroyEx(queue, nullptr, nullptr);
    manager.stop();
    zinqTransport_Destroy(client);
    zinqTransport_Destroy(control);
    zinq_Close();
}

// ---- a subscriber of the mapped service on another host ----

std::atomic<zinq_u32> gNext{0};
std::atomic<bool> gOrdered{true};
std::atomic<int> gBreaks{0};

void onNumbered(zinqEvent, zinqMsg m, void *)
{
    zinq_u32 n = 0;
    if (zinqMsg_GetU32Ex(m, "n", &n, 0) != ZINQ_OK) return;
    if (n != gNext.load()) {
        // The first few breaks of the sequence, for the failure's message.
        if (gOrdered.exchange(false) || gBreaks.load() < 5)
            zinqtest::writeResult("expected " + std::to_string(gNext.load()) + " got " +
                                  std::to_string(n));
        gBreaks++;
    }
    gNext = n + 1;
}

TEST(QzdmHost, Subscriber)
{
    ZINQ_CHILD_ONLY();
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    zinqTransport client = 0;
    // A ready-check client: its init waits for the manager's status.
    ASSERT_EQ(zinqTransport_Create(&client, std::to_string(kServicePort).c_str(),
                                   env("ZINQ_TEST_SERVICE_NETWORK").c_str(),
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    zinqDispatcher dispatcher = 0;
    ASSERT_EQ(zinqDispatcher_CreateEx(&dispatcher, queue, -1), ZINQ_OK);
    zinqEvent listener = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&listener, queue, onNumbered, client, "a.b", nullptr),
              ZINQ_OK);
    // The daemon holds the subscription before the publisher begins: on a loaded machine a
    // pause was not always enough, and the first messages found no subscriber.
    zinqQueue pingQueue = 0;
    ASSERT_EQ(zinqQueue_Create(&pingQueue), ZINQ_OK);
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(client, pingQueue));
    zinqQueue_DestroyEx(pingQueue, nullptr, nullptr);
    zinqtest::writeResult("listening");
    const zinq_u32 expected =
        env("ZINQ_TEST_STEADY").empty() ? 100 : static_cast<zinq_u32>(atoi(env("ZINQ_TEST_STEADY").c_str()));
    EXPECT_TRUE(zinqtest::waitFor([&] { return gNext.load() == expected; }, 90)) << gNext.load();
    EXPECT_TRUE(gOrdered.load()) << zinqtest::readFile(getenv("ZINQ_TEST_RESULT"));
    zinqtest::writeResult("received " + std::to_string(gNext.load()));
    zinqEvent_DestroyEx(listener, nullptr);
    zinqDispatcher_Destroy(dispatcher);
    zinqQueue_DestroyEx(queue, nullptr, nullptr);
    zinqTransport_Destroy(client);
    zinq_Close();
}

// ---- the parent ----

// How a daemon that is gone ended, with its standard error; empty while it runs.
std::string ended(zinqtest::Daemon &daemon)
{
    if (!daemon.ended()) return "";
    const int status = daemon.wait(1);
    return "daemon ended: " +
           (status < 0 ? "signal " + std::to_string(-1 - status) : "exit " + std::to_string(status)) +
           "\n" + daemon.err();
}

// Datagrams host 1 saw to a group on the service port that carry the publisher's data.
size_t toGroup(const zinqtest::Observer &observer, const char *group)
{
    static const std::string kData = "mapped";
    size_t n = 0;
    for (const auto &d : observer.datagrams())
        if (d.destination == ntohl(inet_addr(group)) && d.destinationPort == kServicePort &&
            std::search(d.payload.begin(), d.payload.end(), kData.begin(), kData.end()) !=
                d.payload.end())
            n++;
    return n;
}

void runMapped(bool reverse)
{
    ZINQ_NEEDS_NAMESPACES();
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    const std::string controlNetwork = cluster.networkSpec(0, kControlGroup);
    std::vector<std::string> args = {"-no-http", "-qzdm",
                                     std::to_string(kControlPort) + ":" + controlNetwork};
    if (reverse) args.push_back("-qzdm-reverse-asym");
    cluster.startDaemon(0, args);
    ASSERT_TRUE(cluster.daemon(0).ready()) << cluster.daemon(0).log();
    zinqtest::Observer observer(cluster.netns(1), kServicePort);
    ASSERT_TRUE(observer.ok());

    zinqtest::ChildRun child;
    cluster.runClient(child, 0, "QzdmHost.Manager",
                      {{"ZINQ_TEST_CONTROL_NETWORK", controlNetwork},
                       {"ZINQ_TEST_SERVICE_NETWORK", cluster.networkSpec(0, kServiceGroup)}});
    EXPECT_EQ(child.wait(60), 0) << child.out() << child.err() << cluster.daemon(0).log();
    EXPECT_NE(child.result().find("published"), std::string::npos);
    // "a.b" on its entry's group (no send group: listen and send are one); "q.r" on the
    // default send group, or with -qzdm-reverse-asym on the default listen group; no data on
    // the group the client named (the service's own announcements still go there).
    // (The engine packs several messages into one datagram.)
    EXPECT_GE(toGroup(observer, "239.231.9.5"), 10u);
    EXPECT_GE(toGroup(observer, reverse ? "239.231.9.3" : "239.231.9.4"), 10u);
    EXPECT_EQ(toGroup(observer, reverse ? "239.231.9.4" : "239.231.9.3"), 0u);
    EXPECT_EQ(toGroup(observer, kServiceGroup), 0u);
}

TEST(QzdmMultihost, AManagedClientPublishesOnTheMappedSendGroups)
{
    runMapped(false);
}

// Two managed daemons: a subscriber on host 1 hears, on the map's listen group, every message a
// publisher on host 0 sends through the map, in order.
TEST(QzdmMultihost, ASubscriberOnAnotherManagedDaemonHearsTheMappedGroup)
{
    ZINQ_NEEDS_NAMESPACES();
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    for (int h = 0; h < 2; h++) {
        cluster.startDaemon(h, {"-no-http", "-qzdm",
                                std::to_string(kControlPort) + ":" +
                                    cluster.networkSpec(h, kControlGroup)});
        ASSERT_TRUE(cluster.daemon(h).ready()) << cluster.daemon(h).log();
    }
    zinqtest::ChildRun subscriber, manager;
    cluster.runClient(subscriber, 1, "QzdmHost.Subscriber",
                      {{"ZINQ_TEST_SERVICE_NETWORK", cluster.networkSpec(1, kServiceGroup)}});
    cluster.runClient(manager, 0, "QzdmHost.Manager",
                      {{"ZINQ_TEST_CONTROL_NETWORK", cluster.networkSpec(0, kControlGroup)},
                       {"ZINQ_TEST_SERVICE_NETWORK", cluster.networkSpec(0, kServiceGroup)},
                       {"ZINQ_TEST_DAEMONS", "2"},
                       {"ZINQ_TEST_WAIT_FOR", subscriber.resultPath()}});
    EXPECT_EQ(manager.wait(90), 0) << manager.out() << manager.err() << cluster.daemon(0).log();
    EXPECT_EQ(subscriber.wait(90), 0) << subscriber.out() << subscriber.err()
                                      << cluster.daemon(1).log();
    EXPECT_NE(subscriber.result().find("received 100"), std::string::npos) << subscriber.result();
}

// The same across an update of both daemons' maps that moves the subject to another group
// between two halves of the publishing: the subscription follows, every message in order.
TEST(QzdmMultihost, ASubscriptionFollowsItsSubjectToANewGroup)
{
    ZINQ_NEEDS_NAMESPACES();
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    for (int h = 0; h < 2; h++) {
        cluster.startDaemon(h, {"-no-http", "-qzdm",
                                std::to_string(kControlPort) + ":" +
                                    cluster.networkSpec(h, kControlGroup)});
        ASSERT_TRUE(cluster.daemon(h).ready()) << cluster.daemon(h).log();
    }
    zinqtest::Observer observer(cluster.netns(1), kServicePort);
    zinqtest::ChildRun subscriber, manager;
    cluster.runClient(subscriber, 1, "QzdmHost.Subscriber",
                      {{"ZINQ_TEST_SERVICE_NETWORK", cluster.networkSpec(1, kServiceGroup)}});
    cluster.runClient(manager, 0, "QzdmHost.Manager",
                      {{"ZINQ_TEST_CONTROL_NETWORK", cluster.networkSpec(0, kControlGroup)},
                       {"ZINQ_TEST_SERVICE_NETWORK", cluster.networkSpec(0, kServiceGroup)},
                       {"ZINQ_TEST_DAEMONS", "2"},
                       {"ZINQ_TEST_UPDATE", "1"},
                       {"ZINQ_TEST_WAIT_FOR", subscriber.resultPath()}});
    EXPECT_EQ(manager.wait(90), 0) << manager.out() << manager.err() << cluster.daemon(0).log();
    EXPECT_NE(manager.result().find("updated"), std::string::npos);
    EXPECT_EQ(subscriber.wait(90), 0) << subscriber.out() << subscriber.err()
                                      << cluster.daemon(1).log();
    EXPECT_NE(subscriber.result().find("received 100"), std::string::npos) << subscriber.result();
    EXPECT_GE(toGroup(observer, "239.231.9.5"), 1u);
    EXPECT_GE(toGroup(observer, "239.231.9.7"), 1u);
}

// A publisher on host 0 sends a few thousand numbered messages a second while both daemons'
// maps move its subject to a new group; host 1 loses the old group from before the update until
// after the move, so the tail of the old group and the publisher's GO message arrive (by
// retransmission) only after the new group carries its next messages. The subscriber on host 1
// sees every message once, in order: its daemon holds the new group's traffic back until the GO
// message.
// `portMap`: the update is a port map moving the service's clients to that port instead.
void steadyPublisherAcrossAnUpdate(const std::string &portMap)
{
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    for (int h = 0; h < 2; h++) {
        cluster.startDaemon(h, {"-no-http", "-debug", "13", "-qzdm",
                                std::to_string(kControlPort) + ":" +
                                    cluster.networkSpec(h, kControlGroup)});
        ASSERT_TRUE(cluster.daemon(h).ready()) << cluster.daemon(h).log();
    }
    const std::string count = "9000";
    zinqtest::ChildRun subscriber, manager;
    const std::string signal = manager.resultPath() + ".signal";
    cluster.runClient(subscriber, 1, "QzdmHost.Subscriber",
                      {{"ZINQ_TEST_SERVICE_NETWORK", cluster.networkSpec(1, kServiceGroup)},
                       {"ZINQ_TEST_STEADY", count}});
    cluster.runClient(manager, 0, "QzdmHost.Manager",
                      {{"ZINQ_TEST_CONTROL_NETWORK", cluster.networkSpec(0, kControlGroup)},
                       {"ZINQ_TEST_SERVICE_NETWORK", cluster.networkSpec(0, kServiceGroup)},
                       {"ZINQ_TEST_DAEMONS", "2"},
                       {"ZINQ_TEST_STEADY", count},
                       {"ZINQ_TEST_SIGNAL", signal},
                       {"ZINQ_TEST_PORT_MAP", portMap},
                       {"ZINQ_TEST_WAIT_FOR", subscriber.resultPath()}});
    ASSERT_TRUE(zinqtest::waitFor([&] { return manager.result().find("drop") != std::string::npos; }, 60))
        << manager.out() << manager.err();
    ASSERT_TRUE(cluster.dropToGroup(1, "239.231.9.5", kServicePort));
    {
        FILE *f = fopen(signal.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("dropping\n", f);
        fclose(f);
    }
    EXPECT_TRUE(zinqtest::waitFor([&] { return manager.result().find("moved") != std::string::npos; }, 60))
        << manager.out() << manager.err();
    usleep(1500000);
    EXPECT_TRUE(cluster.clearLoss(1));
    EXPECT_EQ(manager.wait(120), 0) << manager.out() << manager.err() << cluster.daemon(0).log();
    EXPECT_NE(manager.result().find("updated"), std::string::npos);
    EXPECT_EQ(subscriber.wait(120), 0) << subscriber.out() << subscriber.err()
                                       << cluster.daemon(1).log() << cluster.daemon(0).log()
                                       << ended(cluster.daemon(1)) << ended(cluster.daemon(0));
    EXPECT_NE(subscriber.result().find("received " + count), std::string::npos)
        << subscriber.result();
    if (!portMap.empty()) {
        EXPECT_NE(manager.result().find("listen-start heard"), std::string::npos)
            << manager.result();
    }
}

TEST(QzdmMultihost, ASteadyPublisherLosesNothingAcrossAnUpdate)
{
    ZINQ_NEEDS_NAMESPACES();
    steadyPublisherAcrossAnUpdate("");
}

// The same across a port map that moves the publisher's and the subscriber's clients to
// another port on both daemons: the publisher's daemon still holds packets for retransmission
// when the move comes, so it sends its GO message, and host 1, which loses the old port's group
// until after the move, delivers nothing of the new port's traffic before what came before it.
// The subscriber's interest, added on the new port, is announced there as any new interest is.
TEST(QzdmMultihost, APortMapMoveLosesNothingAndAnnouncesTheMovedInterests)
{
    ZINQ_NEEDS_NAMESPACES();
    steadyPublisherAcrossAnUpdate("7664");
}

TEST(QzdmMultihost, ReverseAsymmetrySwapsTheGroups)
{
    runMapped(true);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
