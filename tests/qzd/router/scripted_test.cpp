// One real qzrd and neighbors the test plays over TCP, speaking the router protocol as routers
// of this and of older versions do: data carried under a second subject, a router older than
// 7.3 given one subject and one source per message, a router of 6.x sent the potential sources
// it does not ask for, and the reply subjects of certified messaging rewritten as data enters a
// local network and their replies carried back.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "qzd/router/config.h"
#include "qzd/router/protocol.h"
#include "routerkit.h"

namespace ZINQ_TEST_UNIT {

namespace {

using routerkit::accepting;
using routerkit::dataOf;
using routerkit::FakeNeighbor;
using routerkit::instance;
using routerkit::Router;
using routerkit::RoutedData;
using routerkit::routedData;
using zinqtest::waitFor;

class ScriptedPeers : public ::testing::Test {
protected:
    void SetUp() override { setenv("ZINQ_QZRD_HELLO_INTERVAL", "1", 1); }
    void TearDown() override { unsetenv("ZINQ_QZRD_HELLO_INTERVAL"); }

    // R1 with passive neighbors of the given names on its port (-log 7: connections, interest
    // and data), started and taking connections.
    static void startR1(Router &r, const std::vector<const char *> &names,
                        const std::function<void(qzrd::RoutingConfig &)> &more = nullptr)
    {
        zinqtest::DaemonOptions o;
        o.program = "qzrd";
        o.args = {"-store", r.store, "-log", "7", "-debug", "3"};
        r.daemon = std::make_unique<zinqtest::Daemon>(o);
        r.configure([&](qzrd::RoutingConfig &c) {
            instance(c, "R1");
            char err[256];
            for (const char *name : names)
                ASSERT_EQ(qzrd::addNeighbor(c, "R1", name, nullptr, 0, nullptr,
                                            htons(static_cast<zinq_u16>(r.port)), 1, 0, nullptr, 0,
                                            err, sizeof err),
                          ZINQ_OK)
                    << err;
            if (more) more(c);
        });
        r.daemon->start();
        ASSERT_TRUE(accepting(r.port, r.daemon->pid())) << r.daemon->log() << r.daemon->err();
    }
    void startR1(const std::vector<const char *> &names,
                 const std::function<void(qzrd::RoutingConfig &)> &more = nullptr)
    {
        startR1(r1, names, more);
    }
    // A neighbor of that version connected and up, its link to R1 announced.
    static std::unique_ptr<FakeNeighbor> peer(Router &r, const char *name, zinq_u32 vmaj = 8,
                                              zinq_u32 vmin = 4)
    {
        auto p = std::make_unique<FakeNeighbor>(r.port);
        EXPECT_TRUE(p->connected());
        EXPECT_TRUE(p->hello(name, 100, vmaj, vmin));
        EXPECT_TRUE(r.logHas(std::string("Connected to ") + name + ".")) << r.daemon->log();
        EXPECT_TRUE(p->links({{name, "R1"}}));
        return p;
    }
    std::unique_ptr<FakeNeighbor> peer(const char *name, zinq_u32 vmaj = 8, zinq_u32 vmin = 4)
    {
        return peer(r1, name, vmaj, vmin);
    }
    // The data frames a neighbor reads until `count` came (or 20 s passed).
    static std::vector<RoutedData> dataFrames(FakeNeighbor &p, size_t count)
    {
        std::vector<RoutedData> got;
        p.readUntil(
            [&](const qzrd::ProtocolMessage &m) {
                if (m.kind == qzrd::Kind::Data) got.push_back(dataOf(m));
                return got.size() >= count;
            },
            20);
        return got;
    }
    // Reads until R1 has asked the neighbor for every subject from `source`.
    static bool subscribedFrom(FakeNeighbor &p, std::vector<std::string> subjects, const std::string &source)
    {
        return p.readUntil(
            [&](const qzrd::ProtocolMessage &m) {
                if (m.kind != qzrd::Kind::Rsub) return false;
                for (const auto &s : m.subscription.subjects)
                    if (std::find(m.subscription.sources.begin(), m.subscription.sources.end(), source) !=
                        m.subscription.sources.end())
                        std::erase(subjects, s);
                return subjects.empty();
            },
            20);
    }

    Router r1;
};

std::string describe(const RoutedData &d)
{
    return d.subject + " n=" + std::to_string(d.n) + (d.sub2.empty() ? "" : " sub2=" + d.sub2) +
           (d.sub0.empty() ? "" : " sub0=" + d.sub0) + " src=" + d.src +
           (d.osrc.empty() ? "" : " osrc=" + d.osrc);
}

std::vector<std::string> describe(const std::vector<RoutedData> &v)
{
    std::vector<std::string> out;
    for (const auto &d : v) out.push_back(describe(d));
    return out;
}

// Data from FX under "routed.x" with the second subject "routed.y": a neighbor that wants both
// gets it once with both; one that wants only the second gets it under the second, with the
// first as "sub0"; a router older than 7.3 that wants both gets one message per subject. Data
// whose first subject nobody wants goes only where the second is wanted.
TEST_F(ScriptedPeers, DataUnderASecondSubjectReachesEachRowOnceAndOlderRoutersOneSubjectAtATime)
{
    startR1({"FX", "FY", "FZ", "FO"});
    auto fx = peer("FX"), fy = peer("FY"), fz = peer("FZ"), fo = peer("FO", 7, 2);
    ASSERT_TRUE(r1.routeIs("R1", "FX", "FX", 1)) << r1.daemon->log();
    ASSERT_TRUE(fy->subscribe({"routed.x", "routed.y"}, {"FX"}));
    ASSERT_TRUE(fo->subscribe({"routed.x", "routed.y"}, {"FX"}));
    ASSERT_TRUE(fz->subscribe({"routed.y"}, {"FX"}));
    ASSERT_TRUE(subscribedFrom(*fx, {"routed.x", "routed.y"}, "FX")) << r1.daemon->log();
    // Each neighbor's link is read on its own: all three have asked before the data comes.
    for (const char *name : {"FY", "FZ", "FO"})
        ASSERT_TRUE(r1.logHas(std::string("Received subscription for [routed.y] from ") + name +
                              " for source FX."))
            << r1.daemon->log();

    RoutedData both{"routed.x", "FX", 1};
    both.sub2 = "routed.y";
    RoutedData secondOnly{"routed.none", "FX", 2};
    secondOnly.sub2 = "routed.y";
    for (const RoutedData *d : {&both, &secondOnly}) ASSERT_TRUE(fx->send(ZINQ_OK, routedData(*d)));
    // One under each subject alone closes each neighbor's count.
    ASSERT_TRUE(fx->send(ZINQ_OK, routedData({"routed.x", "FX", 3})));
    ASSERT_TRUE(fx->send(ZINQ_OK, routedData({"routed.y", "FX", 3})));
    EXPECT_EQ(describe(dataFrames(*fy, 4)),
              (std::vector<std::string>{"routed.x n=1 sub2=routed.y src=FX",
                                        "routed.y n=2 sub0=routed.none src=FX", "routed.x n=3 src=FX",
                                        "routed.y n=3 src=FX"}));
    EXPECT_EQ(describe(dataFrames(*fz, 3)),
              (std::vector<std::string>{"routed.y n=1 sub0=routed.x src=FX",
                                        "routed.y n=2 sub0=routed.none src=FX", "routed.y n=3 src=FX"}));
    EXPECT_EQ(describe(dataFrames(*fo, 5)),
              (std::vector<std::string>{"routed.y n=1 sub0=routed.x src=FX", "routed.x n=1 src=FX",
                                        "routed.y n=2 sub0=routed.none src=FX", "routed.x n=3 src=FX",
                                        "routed.y n=3 src=FX"}));
    EXPECT_EQ(r1.daemon->stop(SIGTERM), 0) << r1.daemon->err();
}

// FX leads to two sources, S1 and S2, that FY wants: R1 asks FX for both, and forwards data
// that FX sends for both at once ("src" S1, "osrc" S2). A router older than 7.3 reads one
// source per message: asked through it, it gets one "rsub" per source; forwarded to it, one
// copy per source.
TEST_F(ScriptedPeers, ARouterOlderThanSevenThreeIsSentOneSourcePerMessage)
{
    struct Case {
        bool upstreamOld, downstreamOld;
        std::vector<std::vector<std::string>> asked; // the sources of each "rsub" FX reads
        std::vector<std::string> forwarded;          // what FY reads
    } cases[] = {
        {false, false, {{"S1", "S2"}}, {"routed.x n=1 src=S1 osrc=S2", "routed.x n=2 src=S1"}},
        {true, true, {{"S1"}, {"S2"}},
         {"routed.x n=1 src=S1", "routed.x n=1 src=S2", "routed.x n=2 src=S1"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.upstreamOld);
        Router r;
        startR1(r, {"FX", "FY"});
        auto fx = c.upstreamOld ? peer(r, "FX", 7, 2) : peer(r, "FX");
        auto fy = c.downstreamOld ? peer(r, "FY", 7, 2) : peer(r, "FY");
        ASSERT_TRUE(fx->links({{"FX", "S1"}, {"S1", "FX"}, {"FX", "S2"}, {"S2", "FX"}}));
        ASSERT_TRUE(r.routeIs("R1", "S2", "FX", 2)) << r.daemon->log();
        ASSERT_TRUE(fy->subscribe({"routed.x"}, {"S1", "S2"}));
        std::vector<std::vector<std::string>> asked;
        size_t sources = 0;
        EXPECT_TRUE(fx->readUntil(
            [&](const qzrd::ProtocolMessage &m) {
                if (m.kind != qzrd::Kind::Rsub) return false;
                asked.push_back(m.subscription.sources);
                sources += m.subscription.sources.size();
                return sources >= 2;
            },
            20));
        EXPECT_EQ(asked, c.asked);
        RoutedData both{"routed.x", "S1", 1};
        both.osrc = "S2";
        ASSERT_TRUE(fx->send(ZINQ_OK, routedData(both)));
        ASSERT_TRUE(fx->send(ZINQ_OK, routedData({"routed.x", "S1", 2})));
        EXPECT_EQ(describe(dataFrames(*fy, c.forwarded.size())), c.forwarded);
        EXPECT_EQ(r.daemon->stop(SIGTERM), 0) << r.daemon->err();
    }
}

// Of two neighbors the one whose name is greater starts the exchange of link state and
// potential sources; a router of 6.x never starts the latter, so R1 sends it its potential
// sources (a full dump, "stype" 1) even when the neighbor's name is the greater. Newer routers
// are sent none: R1's answer to their request for the link state comes without one before it.
TEST_F(ScriptedPeers, ARouterOfSixIsSentThePotentialSourcesItDoesNotAskFor)
{
    struct Case {
        const char *name;
        zinq_u32 vmaj, vmin;
        bool dumped;
    } cases[] = {{"V6", 6, 6, true}, {"V7", 7, 2, false}, {"V8", 8, 4, false}};
    startR1({"V6", "V7", "V8"});
    for (const auto &c : cases) {
        FakeNeighbor p(r1.port);
        ASSERT_TRUE(p.connected());
        ASSERT_TRUE(p.hello(c.name, 100, c.vmaj, c.vmin));
        ASSERT_TRUE(r1.logHas(std::string("Connected to ") + c.name + ".")) << r1.daemon->log();
        qzrd::Links ask;
        ask.stype = 1;
        zinqMsg m = nullptr;
        const zinq_status s = qzrd::buildLinks(ask, &m);
        ASSERT_TRUE(p.send(s, m));
        bool dumped = false;
        EXPECT_TRUE(p.readUntil(
            [&](const qzrd::ProtocolMessage &msg) {
                dumped = dumped || (msg.kind == qzrd::Kind::Psrc && msg.psrc.stype == 1);
                return msg.kind == qzrd::Kind::Links && msg.links.stype == 2;
            },
            20));
        EXPECT_EQ(dumped, c.dumped) << c.name;
    }
    EXPECT_EQ(r1.daemon->stop(SIGTERM), 0) << r1.daemon->err();
}

// R1 imports "routed.>" into its local network LAN (on loopback), where a client listens. FX
// leads to the network NX, which exports it. FX's data carries the reply subjects of certified
// messaging: entering LAN the reply ("return"), "cmret" and "cmlsub" become routed inboxes
// that come back to R1, and "cmssub", a routed inbox for LAN, becomes the requester's own
// again. What the client sends to the rewritten "cmret" reaches FX on its way to NX.
TEST_F(ScriptedPeers, CertifiedReplySubjectsAreRewrittenIntoANetworkAndTheirRepliesComeBack)
{
    const std::string service = std::to_string(zinqtest::unusedPort());
    startR1({"FX"}, [&](qzrd::RoutingConfig &c) {
        char err[256];
        ASSERT_EQ(qzrd::addLocal(c, "R1", "LAN", service.c_str(), "127.0.0.1", 0, 1, err, sizeof err),
                  ZINQ_OK)
            << err;
        ASSERT_EQ(qzrd::addLocalImportSubject(c, "R1", "LAN", "routed.>", 10, err, sizeof err), ZINQ_OK)
            << err;
    });
    const std::string nx = "0A0000FF/NX", lan = "7F000001/LAN";
    ASSERT_TRUE(r1.routeIs("R1", lan, lan, 1)) << r1.daemon->log();
    auto fx = peer("FX");
    ASSERT_TRUE(fx->links({{"FX", nx}, {nx, "FX"}}));
    qzrd::Psrc exports;
    exports.sources.push_back({nx, 1, 0, {"routed.>"}});
    zinqMsg m = nullptr;
    zinq_status s = qzrd::buildPsrc(exports, &m);
    ASSERT_TRUE(fx->send(s, m));
    ASSERT_TRUE(r1.routeIs("R1", nx, "FX", 2)) << r1.daemon->log();

    zinqtest::TempDir files;
    zinqtest::ChildRun client;
    client.start({}, "ScriptedPeersClient.RecordAndAnswer",
                 {{"ZINQ_IPC_DIR", r1.daemon->dir().path()},
                  {"ZINQ_TEST_DAEMON", std::to_string(r1.daemon->port())},
                  {"ZINQ_TEST_RESULT", client.resultPath()},
                  {"ZINQ_TEST_SERVICE", service},
                  {"ZINQ_TEST_STOP", files.file("stop")}});
    ASSERT_TRUE(subscribedFrom(*fx, {"routed.x"}, nx)) << r1.daemon->log() << client.err();

    RoutedData d{"routed.x", nx, 7};
    d.reply = "_INBOX.0A0000FF.1.2";
    d.cmret = "_INBOX.0A0000FF.3.4";
    d.cmlsub = "_INBOX.0A0000FF.5.6";
    d.cmssub = "_INBOX.7F000001.ROUTED.1.LAN._INBOX.7F000001.77.1";
    ASSERT_TRUE(fx->send(ZINQ_OK, routedData(d)));
    const std::string back = "_INBOX.7F000001.ROUTED.1.NX.";
    const std::string expected = "n=7 reply=" + back + d.reply + " cmret=" + back + d.cmret +
                                 " cmlsub=" + back + d.cmlsub + " cmssub=_INBOX.7F000001.77.1";
    EXPECT_TRUE(waitFor([&] { return client.result().find("n=7 ") != std::string::npos; }, 20))
        << client.err() << r1.daemon->log();
    EXPECT_NE(client.result().find(expected), std::string::npos) << client.result();
    std::vector<RoutedData> answers = dataFrames(*fx, 1);
    ASSERT_EQ(answers.size(), 1u) << r1.daemon->log();
    EXPECT_EQ(answers[0].subject, back + d.cmret);
    EXPECT_EQ(answers[0].n, 70u);
    routerkit::touch(files.file("stop"));
    EXPECT_EQ(client.wait(30), 0) << client.out();
    EXPECT_EQ(r1.daemon->stop(SIGTERM), 0) << r1.daemon->err();
}

// Listens to "routed.x" on the test's service; per message writes its "n", reply subject and
// the envelope's "cmret", "cmlsub" and "cmssub", and sends "n" times 10 to the "cmret" subject.
TEST(ScriptedPeersClient, RecordAndAnswer)
{
    ZINQ_CHILD_ONLY();
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    zinqTransport transport = 0;
    ASSERT_EQ(zinqTransport_Create(&transport, getenv("ZINQ_TEST_SERVICE"), "127.0.0.1",
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    zinqEvent event = 0;
    ASSERT_EQ(zinqEvent_CreateListener(
                  &event, queue,
                  [](zinqEvent, zinqMsg m, void *closure) {
                      zinq_u32 n = 0;
                      zinqMsg_GetU32Ex(m, "n", &n, 0);
                      const char *reply = nullptr;
                      zinqMsg_GetReplySubject(m, &reply);
                      zinqMsg whole = nullptr;
                      std::string cmret, cmlsub, cmssub;
                      if (zinqMsg_GetEnvelope(m, &whole) == ZINQ_OK) {
                          cmret = routerkit::envelopeSubject(whole, "cmret");
                          cmlsub = routerkit::envelopeSubject(whole, "cmlsub");
                          cmssub = routerkit::envelopeSubject(whole, "cmssub");
                          zinqMsg_Destroy(whole);
                      }
                      zinqtest::writeResult("n=" + std::to_string(n) + " reply=" + (reply ? reply : "") +
                                            " cmret=" + cmret + " cmlsub=" + cmlsub + " cmssub=" + cmssub);
                      zinqMsg answer = nullptr;
                      zinqMsg_Create(&answer);
                      zinqMsg_AddU32Ex(answer, "n", n * 10, 0);
                      if (!cmret.empty() && zinqMsg_SetSendSubject(answer, cmret.c_str()) == ZINQ_OK)
                          zinqTransport_Send(*static_cast<zinqTransport *>(closure), answer);
                      zinqMsg_Destroy(answer);
                  },
                  transport, "routed.x", &transport),
              ZINQ_OK);
    routerkit::dispatchUntilStop(queue);
    zinqEvent_DestroyEx(event, nullptr);
    zinqTransport_Destroy(transport);
    zinq_Close();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
