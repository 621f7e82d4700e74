// The daemon manager's control channel with the daemon inside the test process and our own
// manager (tests/support/qzdmmanager.h) on an in-daemon transport of the control service: the
// status requests until the manager answers, the reports of a ready daemon, digests, a second
// manager, updates in and out of order, incidents, the watchdog and malformed messages. Each
// run is a child process of its own (the daemon's record is process-wide).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qzd/clients/indaemon.h"
#include "qzd/manager/control.h"
#include "qzd/manager/go.h"
#include "support/daemon.h"
#include "support/heard.h"
#include "support/qzdmdaemon.h"
#include "support/qzdmmanager.h"
#include "support/qzdrun.h"
#include "support/rawclient.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::expectChildPasses;
using zinqtest::QzdmManager;
using zinqtest::QzdmMap;
using zinqtest::QzdmSeen;
using zinqtest::startDaemon;
using zinqtest::TempDir;
using zinqtest::waitFor;

// A daemon in daemon-manager mode and a manager on its control service.
using Managed = zinqtest::ManagedQzd;

bool isUpdate(const QzdmSeen &s, zinq_u32 ut)
{
    return s.pmc() == 7 && s.ut() == ut;
}
bool isException(const QzdmSeen &s, const std::string &text)
{
    return isUpdate(s, 4) && s.s("d") == text;
}

// What a listener of a transport receives.
using Received = zinqtest::Heard;

TEST(Qzdm, RequestsStatusUntilAnsweredThenReports) { expectChildPasses("QzdmChild.Requests"); }
TEST(Qzdm, DigestsAndASecondManager) { expectChildPasses("QzdmChild.Digests"); }
TEST(Qzdm, UpdatesInAndOutOfOrder) { expectChildPasses("QzdmChild.Updates"); }
TEST(Qzdm, IncidentsWatchdogAndMalformedMessages) { expectChildPasses("QzdmChild.Incidents"); }
TEST(Qzdm, ClientsConnectingDuringAnUpdateWaitForItsEnd) { expectChildPasses("QzdmChild.UpdateHold"); }
TEST(Qzdm, ManagedClientsPublishThroughTheMap) { expectChildPasses("QzdmChild.ManagedPublish"); }
TEST(Qzdm, ABadControlChannelValueFailsTheStart) { expectChildPasses("QzdmChild.BadValue"); }
TEST(Qzdm, NoGoMessageIsAwaitedFromADaemonThatIsNotHeard) { expectChildPasses("QzdmChild.MoveWithoutGo"); }
TEST(Qzdm, HostStatusesSentThroughTheShutdownRaceNothing) { expectChildPasses("QzdmChild.HostStatusAtClose"); }

TEST(QzdmChild, Requests)
{
    ZINQ_CHILD_ONLY();
    Managed run;
    ASSERT_TRUE(run.start());
    // Status requests on _QZDM.STATUS, one a second, each with the general information.
    auto request = [](const QzdmSeen &s) { return s.pmc() == 4 && s.subject == "_QZDM.STATUS"; };
    int first = run.manager->waitFor(request, 10);
    ASSERT_GE(first, 0);
    int second = run.manager->waitFor(request, 10, static_cast<size_t>(first) + 1);
    ASSERT_GE(second, 0);
    QzdmSeen r = run.manager->at(first);
    EXPECT_EQ(r.s("ui"), run.daemon());
    EXPECT_EQ(r.reply, run.daemon());
    EXPECT_EQ(r.u("pv"), 1u);
    zinqMsg gi = nullptr;
    ASSERT_EQ(zinqMsg_GetMsgEx(r.message.get(), "gi", &gi, 0), ZINQ_OK);
    const char *ver = nullptr;
    EXPECT_EQ(zinqMsg_GetStringEx(gi, "ver", &ver, 0), ZINQ_OK);
    EXPECT_STREQ(ver, "8.4.5");
    zinq_i32 os = 0, pid = 0;
    EXPECT_EQ(zinqMsg_GetI32Ex(gi, "os", &os, 0), ZINQ_OK);
    EXPECT_EQ(os, 129);
    EXPECT_EQ(zinqMsg_GetI32Ex(gi, "pid", &pid, 0), ZINQ_OK);
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(_qzdm_State(), QZDM_REQUEST);

    // The status makes it ready: the requests stop and the active transports come at "atti",
    // one entry per active service but the control service.
    const std::string other = std::to_string(zinqtest::unusedPort());
    zinqTransport client = 0;
    ASSERT_EQ(_qzd_CreateInDaemonTransport(&client, other.c_str(), "127.0.0.1"), ZINQ_OK);
    run.manager->sendStatus(r.reply, {}, 0, {}, 150);
    ASSERT_TRUE(waitFor([] { return _qzdm_State() == QZDM_READY; }, 10));
    EXPECT_EQ(_qzdm_ManagerUid(), "manager-1");
    EXPECT_EQ(_qzdm_ManagerInbox(), run.manager->inbox());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t mark = run.manager->count();
    auto active = [&](const QzdmSeen &s) {
        return s.pmc() == 6 && s.subject == run.manager->inbox() && s.has("at") && s.has("gi");
    };
    auto activePorts = [](const QzdmSeen &s) {
        std::vector<zinq_u16> ports;
        const zinqMsg *at = nullptr;
        zinq_u32 n = 0;
        if (zinqMsg_GetMsgArrayEx(s.message.get(), "at", &at, &n, 0) != ZINQ_OK) return ports;
        for (zinq_u32 i = 0; i < n; i++) {
            zinq_u16 pn = 0;
            if (zinqMsg_GetU16Ex(at[i], "pn", &pn, 0) == ZINQ_OK) ports.push_back(pn);
        }
        return ports;
    };
    int a = run.manager->waitFor(active, 10, mark);
    ASSERT_GE(a, 0) << run.log();
    EXPECT_EQ(activePorts(run.manager->at(a)), std::vector<zinq_u16>{static_cast<zinq_u16>(std::stoi(other))});
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_EQ(run.manager->countOf(request, mark), 0u);
    // About one every 150 ms: far more than one a second.
    EXPECT_GE(run.manager->countOf(active, mark), 4u);
    EXPECT_NE(run.log().find("control-channel created [" + run.control + ":127.0.0.1]"),
              std::string::npos);

    // The host status goes to the manager every 90 seconds.
    const size_t beforeHost = run.manager->count();
    zinqtest::gClockOffset.store(zinqtest::gClockOffset.load() + 91);
    EXPECT_GE(run.manager->waitFor([&](const QzdmSeen &s) {
        return s.pmc() == 8 && s.has("hs") && s.subject == run.manager->inbox(); }, 10, beforeHost), 0);
    zinqTransport_Destroy(client);
    run.end();
}

// A service's host status timer sends the manager its copy from the timer thread, whenever it
// fires, also while the close tears the control channel down: here a thread of the test sends
// them through that close, and each goes out through the channel or finds it closed, without
// reading what the close is clearing (ThreadSanitizer shows such a read).
TEST(QzdmChild, HostStatusAtClose)
{
    ZINQ_CHILD_ONLY();
    Managed run;
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.makeReady());
    const auto port = static_cast<zinq_ipport16>(htons(static_cast<zinq_u16>(zinqtest::unusedPort())));
    zinqMsg status = nullptr;
    ASSERT_EQ(zinqMsg_Create(&status), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddU32Ex(status, "n", 1, 0), ZINQ_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread timer([&] {
        while (!stop.load()) {
            _qzdm_SendHostStatus(status, port);
            sent.fetch_add(1);
        }
    });
    const size_t before = run.manager->count();
    EXPECT_GE(run.manager->waitFor([&](const QzdmSeen &s) { return s.pmc() == 8 && s.has("hs"); },
                                   10, before),
              0);
    run.end();
    const int atEnd = sent.load();
    while (sent.load() < atEnd + 100) std::this_thread::yield();
    stop.store(true);
    timer.join();
    zinqMsg_Destroy(status);
}

TEST(QzdmChild, Digests)
{
    ZINQ_CHILD_ONLY();
    Managed run;
    ASSERT_TRUE(run.start());
    QzdmMap map;
    map.port = static_cast<zinq_u16>(zinqtest::unusedPort());
    map.version = 4;
    map.defaultListen = "239.1.1.1";
    map.systemListen = "239.1.1.2";
    ASSERT_TRUE(run.makeReady({map}, 2, {"7001:7002"}));
    ASSERT_NE(_qzdm_ServiceMap(htons(map.port)), nullptr);
    EXPECT_EQ(_qzdm_PortMapVersion(), 2u);
    const std::string ssd = std::to_string(map.port) + ":4";
    auto request = [](const QzdmSeen &s) { return s.pmc() == 4; };

    // A digest that matches keeps it ready; one with a newer map version sends it back to
    // request the status.
    size_t mark = run.manager->count();
    run.manager->sendDigest(run.daemon(), {ssd}, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(waitFor([] { return _qzdm_State() == QZDM_READY; }, 5));
    EXPECT_EQ(run.manager->countOf(request, mark), 0u);
    for (auto [digest, pmd] : {std::pair<std::string, zinq_u32>{std::to_string(map.port) + ":5", 2},
                               {ssd, 3}}) {
        run.manager->sendDigest(run.daemon(), {digest}, pmd);
        ASSERT_TRUE(waitFor([] { return _qzdm_State() == QZDM_REQUEST; }, 10)) << digest << pmd;
        ASSERT_TRUE(run.makeReady({map}, 2, {"7001:7002"}));
    }

    // A second manager's update is not considered; its digest makes it the manager, which at
    // once gets the active transports.
    QzdmManager other(run.transport, "manager-2");
    ASSERT_TRUE(other.start());
    mark = other.count();
    other.sendUpdate(run.daemon(), 1, 9);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(waitFor([] { return _qzdm_State() == QZDM_READY; }, 5));
    EXPECT_EQ(other.countOf([](const QzdmSeen &s) { return s.pmc() == 7; }, mark), 0u);
    EXPECT_EQ(_qzdm_ManagerUid(), "manager-1");
    other.sendDigest(run.daemon(), {ssd}, 2);
    ASSERT_GE(other.waitFor([&](const QzdmSeen &s) {
        return s.pmc() == 6 && s.subject == other.inbox(); }, 10, mark), 0);
    EXPECT_EQ(_qzdm_ManagerUid(), "manager-2");
    EXPECT_EQ(_qzdm_ManagerInbox(), other.inbox());
    // Now the first one is the stranger.
    mark = run.manager->count();
    run.manager->sendUpdate(run.daemon(), 6, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(run.manager->countOf([](const QzdmSeen &s) { return s.pmc() == 7; }, mark), 0u);
    other.stop();
    run.end();
}

TEST(QzdmChild, Updates)
{
    ZINQ_CHILD_ONLY();
    Managed run;
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.makeReady());
    QzdmManager &m = *run.manager;
    const std::string d = run.daemon();
    auto exceptionSeen = [&](const std::string &text, size_t from) {
        return m.waitFor([&](const QzdmSeen &s) { return isException(s, text); }, 10, from) >= 0;
    };

    // Out of order in "ready".
    size_t mark = m.count();
    m.sendUpdate(d, 6, 1);
    EXPECT_TRUE(exceptionSeen("out-of-order move message received, state was (ready)", mark));
    m.sendUpdate(d, 5, 1);
    EXPECT_TRUE(exceptionSeen("out-of-order update cancel message received, state was (ready)", mark));
    m.sendUpdate(d, 100, 1);
    EXPECT_TRUE(exceptionSeen("out-of-order update done message received, state was (ready)", mark));

    // A port map update that moves no client still runs through all states: GO list, move,
    // finished.
    mark = m.count();
    m.sendUpdate(d, 1, 11, [](zinqMsg msg) { QzdmManager::addPortMapFields(msg, 5, {"7101:7102"}); });
    ASSERT_GE(m.waitFor([](const QzdmSeen &s) { return isUpdate(s, 3); }, 10, mark), 0);
    EXPECT_TRUE(waitFor([] { return _qzdm_State() == QZDM_UPDATE_READY; }, 5));
    m.sendUpdate(d, 1, 12);
    EXPECT_TRUE(exceptionSeen(
        "out-of-order update port map message received, state was (update-ready)", mark));
    m.sendUpdate(d, 2, 12);
    EXPECT_TRUE(exceptionSeen(
        "out-of-order update service message received, state was (update-ready)", mark));
    // A stale cancel (another key) is refused and changes nothing.
    m.sendUpdate(d, 5, 10);
    EXPECT_TRUE(exceptionSeen("update key is invalid, aborting update.", mark));
    EXPECT_TRUE(waitFor([] { return _qzdm_State() == QZDM_UPDATE_READY; }, 5));
    m.sendUpdate(d, 6, 11, [](zinqMsg msg) {
        zinqMsg agl = nullptr;
        zinqMsg_Create(&agl);
        zinqMsg_AddU32Ex(agl, "aglv", 1, 0);
        zinqMsg_AddMsgEx(msg, "agl", agl, 0);
        zinqMsg_Destroy(agl);
    });
    ASSERT_GE(m.waitFor([](const QzdmSeen &s) { return isUpdate(s, 7); }, 10, mark), 0);
    EXPECT_TRUE(waitFor([] { return _qzdm_State() == QZDM_READY; }, 5));
    EXPECT_EQ(_qzdm_PortMapVersion(), 5u);
    zinq_ipport16 to = 0;
    EXPECT_EQ(_qzdm_ResolvePortMap(htons(7101), &to), 1);
    EXPECT_EQ(ntohs(to), 7102);

    // A client of the port the next updates map: held (suspended) from the GO list to the end
    // of the update, then told where it went.
    QzdmMap map;
    map.port = static_cast<zinq_u16>(zinqtest::unusedPort());
    zinqTransport client = 0;
    ASSERT_EQ(_qzd_CreateInDaemonTransport(&client, std::to_string(map.port).c_str(), "127.0.0.1"),
              ZINQ_OK);
    Received got;
    got.listen(client, "_QZ.INFO.SYSTEM.CLIENT.>");
    got.listen(client, "m.*");
    auto publish = [&](const char *subject) {
        zinqMsg msg = nullptr;
        zinqMsg_Create(&msg);
        zinqMsg_SetSendSubject(msg, subject);
        EXPECT_EQ(zinqTransport_Send(client, msg), ZINQ_OK);
        zinqMsg_Destroy(msg);
    };
    publish("m.0");
    ASSERT_TRUE(got.got("m.0"));

    // A move with the wrong key cancels the update; the map is not installed, and what the
    // client sent meanwhile goes on afterwards.
    map.version = 3;
    map.defaultListen = "239.2.2.1";
    map.systemListen = "239.2.2.2";
    mark = m.count();
    m.sendUpdate(d, 2, 21, [&](zinqMsg msg) { QzdmManager::addMapFields(msg, map); });
    ASSERT_GE(m.waitFor([](const QzdmSeen &s) { return isUpdate(s, 3); }, 10, mark), 0);
    publish("m.1");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(got.count("m.1"), 0u);
    m.sendUpdate(d, 6, 22);
    EXPECT_TRUE(exceptionSeen("update key is invalid, aborting update.", mark));
    EXPECT_TRUE(exceptionSeen("update failed, rolling back any changes.", mark));
    ASSERT_GE(m.waitFor([](const QzdmSeen &s) { return isUpdate(s, 7); }, 10, mark), 0);
    EXPECT_TRUE(waitFor([] { return _qzdm_State() == QZDM_READY; }, 5));
    EXPECT_EQ(_qzdm_ServiceMap(htons(map.port)), nullptr);
    EXPECT_TRUE(got.got("m.1"));
    EXPECT_EQ(got.count("_QZ.INFO.SYSTEM.CLIENT.MANAGED"), 0u);

    // The same update moved with its key installs the map.
    mark = m.count();
    m.sendUpdate(d, 2, 23, [&](zinqMsg msg) { QzdmManager::addMapFields(msg, map); });
    ASSERT_GE(m.waitFor([](const QzdmSeen &s) { return isUpdate(s, 3); }, 10, mark), 0);
    publish("m.2");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(got.count("m.2"), 0u);
    m.sendUpdate(d, 6, 23);
    ASSERT_GE(m.waitFor([](const QzdmSeen &s) { return isUpdate(s, 7); }, 10, mark), 0);
    auto installed = _qzdm_ServiceMap(htons(map.port));
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(installed->version, 3u);
    EXPECT_NE(run.log().find("update of subject map for service " + std::to_string(map.port) +
                             " completed."),
              std::string::npos);
    EXPECT_TRUE(got.got("_QZ.INFO.SYSTEM.CLIENT.MANAGED"));
    EXPECT_TRUE(got.got("m.2"));

    // A map that cannot be read is answered with code 2 and the daemon stays ready.
    mark = m.count();
    QzdmMap bad = map;
    bad.systemListen.clear();
    m.sendUpdate(d, 2, 24, [&](zinqMsg msg) { QzdmManager::addMapFields(msg, bad); });
    ASSERT_GE(m.waitFor([](const QzdmSeen &s) {
        return isUpdate(s, 4) && s.u("ec") == 2 &&
               s.s("d").rfind("unable to process subject map, cannot update: ", 0) == 0;
    }, 10, mark), 0);
    EXPECT_TRUE(waitFor([] { return _qzdm_State() == QZDM_READY; }, 5));

    // An update the manager never finishes is cancelled by the update timer (uti).
    mark = m.count();
    m.sendUpdate(d, 2, 25, [&](zinqMsg msg) {
        QzdmManager::addMapFields(msg, map);
        QzdmManager::addSettings(msg, 0, 300);
    });
    ASSERT_GE(m.waitFor([](const QzdmSeen &s) { return isUpdate(s, 3); }, 10, mark), 0);
    EXPECT_TRUE(exceptionSeen("update failed, rolling back any changes.", mark));
    ASSERT_GE(m.waitFor([](const QzdmSeen &s) { return isUpdate(s, 7); }, 10, mark), 0);
    EXPECT_TRUE(waitFor([] { return _qzdm_State() == QZDM_READY; }, 5));

    // The 20-second update timer (its default, given back by "uti"), run by moving the clock.
    mark = m.count();
    QzdmMap next = map;
    next.version = 4;
    m.sendUpdate(d, 2, 26, [&](zinqMsg msg) {
        QzdmManager::addMapFields(msg, next);
        QzdmManager::addSettings(msg, 0, 20000);
    });
    ASSERT_GE(m.waitFor([](const QzdmSeen &s) { return isUpdate(s, 3); }, 10, mark), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(waitFor([] { return _qzdm_State() == QZDM_UPDATE_READY; }, 5));
    zinqtest::gClockOffset.store(zinqtest::gClockOffset.load() + 21);
    EXPECT_TRUE(exceptionSeen("update failed, rolling back any changes.", mark));
    EXPECT_TRUE(waitFor([] { return _qzdm_State() == QZDM_READY; }, 5));
    EXPECT_EQ(_qzdm_ServiceMap(htons(map.port))->version, 3u);

    // Version 0 deletes the map: the client is unmanaged again.
    mark = m.count();
    QzdmMap gone;
    gone.port = map.port;
    gone.version = 0;
    m.sendUpdate(d, 2, 27, [&](zinqMsg msg) { QzdmManager::addMapFields(msg, gone); });
    ASSERT_GE(m.waitFor([](const QzdmSeen &s) { return isUpdate(s, 3); }, 10, mark), 0);
    m.sendUpdate(d, 6, 27);
    ASSERT_GE(m.waitFor([](const QzdmSeen &s) { return isUpdate(s, 7); }, 10, mark), 0);
    EXPECT_TRUE(got.got("_QZ.INFO.SYSTEM.CLIENT.UNMANAGED"));
    EXPECT_EQ(_qzdm_ServiceMap(htons(map.port)), nullptr);
    zinqTransport_Destroy(client);
    run.end();
}

TEST(QzdmChild, Incidents)
{
    ZINQ_CHILD_ONLY();
    Managed run;
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.makeReady());
    QzdmManager &m = *run.manager;

    // Three incidents of one code on one port within the back-off: one report with "c" 3. The
    // back-off is drawn between 0 and "itbo" (50 ms here), so on a busy machine it can end
    // between two of the calls: then the reports that follow count the rest, and together
    // they count each incident once.
    size_t mark = m.count();
    for (int i = 0; i < 3; i++) _qzdm_ReportIncident(htons(7301), 8, 1);
    auto report = [](const QzdmSeen &s) { return isUpdate(s, 4) && s.u("ec") == 8; };
    auto counted = [&] {
        zinq_u32 c = 0;
        for (size_t i = mark; i < m.count(); i++)
            if (const QzdmSeen s = m.at(static_cast<int>(i)); report(s)) c += s.u("c");
        return c;
    };
    int at = m.waitFor(report, 10, mark);
    ASSERT_GE(at, 0);
    EXPECT_GE(m.at(at).u("c"), 1u);
    EXPECT_EQ(m.at(at).u("s"), 7301u);
    EXPECT_EQ(m.at(at).s("d"), "wildcard publishing not allowed.");
    EXPECT_TRUE(waitFor([&] { return counted() >= 3; }, 10)) << counted();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(counted(), 3u);
    EXPECT_LE(m.countOf(report, mark), 3u);

    // Malformed control messages are dropped: no "pmc", "pmc" of another type, no "ui".
    auto drop = [&](const std::function<void(zinqMsg)> &fill) {
        zinqMsg msg = nullptr;
        zinqMsg_Create(&msg);
        zinqMsg_SetReplySubject(msg, m.inbox().c_str());
        fill(msg);
        m.send(msg, run.daemon());
    };
    mark = m.count();
    drop([](zinqMsg msg) { zinqMsg_AddStringEx(msg, "ui", "manager-1", 0); });
    drop([](zinqMsg msg) {
        zinqMsg_AddStringEx(msg, "ui", "manager-1", 0);
        zinqMsg_AddStringEx(msg, "pmc", "7", 0);
    });
    drop([](zinqMsg msg) { zinqMsg_AddU8Ex(msg, "pmc", 7, 0); });
    drop([](zinqMsg msg) {
        zinqMsg_AddStringEx(msg, "ui", "manager-1", 0);
        zinqMsg_AddU8Ex(msg, "pmc", 7, 0);
        zinqMsg_AddStringEx(msg, "ut", "x", 0);
    });
    // A status that cannot be read (a map field of another type) is incident 5.
    {
        zinqMsg msg = m.message(5);
        zinqMsg_AddStringEx(msg, "s", "not a map", 0);
        m.send(msg, run.daemon());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(waitFor([] { return _qzdm_State() == QZDM_READY; }, 5));
    m.sendUpdate(run.daemon(), 6, 1);
    EXPECT_GE(m.waitFor([](const QzdmSeen &s) {
        return isException(s, "out-of-order move message received, state was (ready)"); }, 10, mark), 0);

    // The watchdog: three minutes without a word from the manager, then every three minutes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    zinqtest::gClockOffset.store(zinqtest::gClockOffset.load() + 181);
    ASSERT_TRUE(waitFor([&] {
        return run.log().find("QZDM has not been heard from in 3.000 minutes.") != std::string::npos;
    }, 10));
    zinqtest::gClockOffset.store(zinqtest::gClockOffset.load() + 181);
    ASSERT_TRUE(waitFor([&] {
        return run.log().find("QZDM has not been heard from in 6.000 minutes.") != std::string::npos;
    }, 10));
    EXPECT_EQ(_qzdm_ManagerInbox(), "");
    run.end();
}

TEST(QzdmChild, ManagedPublish)
{
    ZINQ_CHILD_ONLY();
    Managed run;
    ASSERT_TRUE(run.start());
    QzdmMap map;
    map.port = static_cast<zinq_u16>(zinqtest::unusedPort());
    map.defaultListen = "239.5.0.1";
    map.systemListen = "239.5.0.2";
    map.entries = {{"a.b", "239.5.0.3", "", 1}};
    ASSERT_TRUE(run.makeReady({map}));
    zinqTransport client = 0;
    ASSERT_EQ(_qzd_CreateInDaemonTransport(&client, std::to_string(map.port).c_str(), "127.0.0.1"),
              ZINQ_OK);
    Received got;
    got.listen(client, "_QZ.ERROR.SYSTEM.CLIENT.ILLEGAL_PUBLISH");
    got.listen(client, "a.b");
    zinqTransport_SetEcho(client, ZINQ_TRUE);
    // A publish on a mapped subject still reaches the local subscriber.
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    zinqMsg_SetSendSubject(m, "a.b");
    ASSERT_EQ(zinqTransport_Send(client, m), ZINQ_OK);
    EXPECT_TRUE(got.got("a.b"));
    // A wildcard publish without a wildcard group is refused and counted as incident 8.
    const size_t mark = run.manager->count();
    zinqMsg_SetSendSubject(m, "a.*");
    EXPECT_EQ(zinqTransport_Send(client, m), ZINQ_OK);
    zinqMsg_Destroy(m);
    EXPECT_TRUE(got.got("_QZ.ERROR.SYSTEM.CLIENT.ILLEGAL_PUBLISH"));
    int at = run.manager->waitFor([](const QzdmSeen &s) { return isUpdate(s, 4) && s.u("ec") == 8; },
                                  10, mark);
    ASSERT_GE(at, 0);
    EXPECT_EQ(run.manager->at(at).u("s"), map.port);
    zinqTransport_Destroy(client);
    run.end();
}

// A daemon whose send networks hold no unacknowledged data (on loopback nothing is kept) sends
// no GO list, and a move whose aggregate list names only a daemon it does not hear ends at once
// instead of waiting for that daemon's GO message; a list without its version ends it too.
TEST(QzdmChild, MoveWithoutGo)
{
    ZINQ_CHILD_ONLY();
    Managed run;
    ASSERT_TRUE(run.start());
    _qzdm_SetGoTimer(60);
    QzdmMap map;
    map.port = static_cast<zinq_u16>(zinqtest::unusedPort());
    map.defaultListen = "239.7.0.1";
    map.systemListen = "239.7.0.2";
    map.entries = {{"a.b", "239.7.0.3", "", 1}};
    ASSERT_TRUE(run.makeReady({map}));
    zinqTransport client = 0;
    ASSERT_EQ(_qzd_CreateInDaemonTransport(&client, std::to_string(map.port).c_str(), "127.0.0.1"),
              ZINQ_OK);
    Received got;
    got.listen(client, "a.b");
    zinqTransport_SetEcho(client, ZINQ_TRUE);
    auto publish = [&] {
        zinqMsg msg = nullptr;
        zinqMsg_Create(&msg);
        zinqMsg_SetSendSubject(msg, "a.b");
        EXPECT_EQ(zinqTransport_Send(client, msg), ZINQ_OK);
        zinqMsg_Destroy(msg);
    };
    publish();
    ASSERT_TRUE(got.got("a.b"));
    QzdmManager &m = *run.manager;
    struct Case {
        const char *what;
        bool version;
    };
    zinq_u32 key = 20;
    for (const Case c : {Case{"a list naming a daemon not heard", true},
                         Case{"a list without its version", false}}) {
        SCOPED_TRACE(c.what);
        key++;
        map.version++;
        map.entries[0].listen = "239.7.0." + std::to_string(3 + map.version);
        size_t mark = m.count();
        m.sendUpdate(run.daemon(), 2, key, [&](zinqMsg u) { QzdmManager::addMapFields(u, map); });
        const int reply = m.waitFor([](const QzdmSeen &s) { return isUpdate(s, 3); }, 10, mark);
        ASSERT_GE(reply, 0);
        EXPECT_FALSE(m.at(reply).has("gl"));
        zinqMsg agl = nullptr;
        zinqMsg_Create(&agl);
        if (c.version) zinqMsg_AddU32Ex(agl, "aglv", key, 0);
        zinqMsg entry = QzdmManager::goMessage(map.port, "239.7.0.3", "10.9.9.9", true, 0);
        zinqMsg_RemoveFieldEx(entry, "aglv", 0);
        zinqMsg_AddMsgArrayEx(agl, "pn", &entry, 1, map.port);
        m.sendMove(run.daemon(), key, agl);
        zinqMsg_Destroy(entry);
        zinqMsg_Destroy(agl);
        EXPECT_GE(m.waitFor([](const QzdmSeen &s) { return isUpdate(s, 7); }, 10, mark), 0);
        EXPECT_TRUE(waitFor([] { return _qzdm_State() == QZDM_READY; }, 5));
        // The client was held across the move and is heard again.
        publish();
        EXPECT_TRUE(waitFor([&] { return got.count("a.b") == static_cast<size_t>(key - 19); }, 10));
    }
    EXPECT_NE(run.log().find("the version is not present in the aggregate go list."),
              std::string::npos);
    zinqTransport_Destroy(client);
    run.end();
}

// The init answers a raw client gets within the time.
std::vector<std::string> initAnswers(rawclient::RawClient &c, double seconds)
{
    std::vector<std::string> got;
    rawclient::Bytes b;
    while (c.readUntil([](const rawclient::Message &m) { return m.subject().rfind("QZD.INIT", 0) == 0; },
                       &b, seconds)) {
        got.push_back(rawclient::Message(b).subject());
        seconds = 0.3;
    }
    return got;
}

TEST(QzdmChild, UpdateHold)
{
    ZINQ_CHILD_ONLY();
    Managed run;
    const int port = zinqtest::unusedPort();
    ASSERT_EQ(startDaemon(run.dir, port, {"-qzdm", run.control + ":127.0.0.1"}), ZINQ_OK);
    ASSERT_EQ(_qzd_CreateInDaemonTransport(&run.transport, run.control.c_str(), "127.0.0.1"), ZINQ_OK);
    run.manager = std::make_unique<QzdmManager>(run.transport, "manager-1");
    ASSERT_TRUE(run.manager->start());
    // Until the manager's status a ready-check client waits.
    auto connect = [&] {
        auto c = std::make_unique<rawclient::RawClient>();
        rawclient::InitOptions o{std::to_string(zinqtest::unusedPort()), "", ""};
        EXPECT_TRUE(c->connectTcp(port) && c->handshake() &&
                    c->sendMessage(rawclient::initMessage(o)));
        return c;
    };
    auto early = connect();
    EXPECT_TRUE(initAnswers(*early, 0.5).empty());
    ASSERT_TRUE(run.makeReady());
    EXPECT_EQ(initAnswers(*early, 10), std::vector<std::string>{"QZD.INITRESP"});

    // During an update, until the move is done.
    QzdmMap map;
    map.port = static_cast<zinq_u16>(zinqtest::unusedPort());
    map.defaultListen = "239.6.0.1";
    map.systemListen = "239.6.0.2";
    size_t mark = run.manager->count();
    run.manager->sendUpdate(run.daemon(), 2, 5, [&](zinqMsg msg) { QzdmManager::addMapFields(msg, map); });
    ASSERT_GE(run.manager->waitFor([](const QzdmSeen &s) { return isUpdate(s, 3); }, 10, mark), 0);
    auto during = connect();
    EXPECT_TRUE(initAnswers(*during, 0.5).empty());
    run.manager->sendUpdate(run.daemon(), 6, 5);
    EXPECT_EQ(initAnswers(*during, 10), std::vector<std::string>{"QZD.INITRESP"});
    run.end();
}

// The program itself ends with exit status 1 and says why.
TEST(Qzdm, ABadControlChannelValueEndsTheProgram)
{
    zinqtest::DaemonOptions options;
    options.args = {"-no-http", "-qzdm", "7500"};
    zinqtest::Daemon daemon(options);
    daemon.start();
    EXPECT_EQ(daemon.wait(), 1);
    EXPECT_NE(daemon.log().find("error parsing control-channel spec '7500'"), std::string::npos)
        << daemon.log();
    const std::string all = daemon.log() + daemon.out() + daemon.err();
    EXPECT_NE(all.find(std::string("startup aborted: ") + zinqStatus_GetText(ZINQ_INVALID_ARG)),
              std::string::npos)
        << all;
}

TEST(QzdmChild, BadValue)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    for (const char *value : {"7500", "7500:", ":net"}) {
        EXPECT_EQ(startDaemon(dir, zinqtest::unusedPort(), {"-qzdm", value}), ZINQ_INVALID_ARG)
            << value;
        EXPECT_NE(zinqtest::readFile(dir.file("daemon.log"))
                      .find(std::string("error parsing control-channel spec '") + value + "'"),
                  std::string::npos);
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
