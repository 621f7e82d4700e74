// Data across zones with real routing daemons, one a host in network namespaces: ordinary
// routers with a local network each, border routers between them, libzinq publishers, subscribers and repliers on the local
// networks. Border export rules decide what crosses: nothing without one, only the way a rule
// points, data that crossed a border already not through a local-only rule; replies find the
// requester's own inbox across two borders; of two border routers between two zones one carries
// the data, and the other takes over when it dies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libqz/msg/envelope.h"
#include "qzd/router/borderproto.h"
#include "qzd/router/borderrules.h"
#include "qzd/router/config.h"
#include "support/child.h"
#include "support/daemon.h"
#include "support/netns.h"
#include "support/ports.h"
#include "zinq/zinq.h"
#include "routerkit.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::ChildRun;
using zinqtest::waitFor;

// ---- the kit: a topology of routing daemons, one a host ----

// A border export rule of a border router: data on `subject` sourced behind interface `from`
// may go into the zone behind `to`.
struct Rule {
    std::string br, from, to, subject;
    bool localOnly = false;
};

constexpr const char *kService = "7671"; // every local network's, each on its own group

// Routers by name, each on a host of its own (the test kit's network namespaces), joined by
// neighbor links (each side names the other; a border router's interfaces are its neighbors'
// names). An ordinary router may have a local network "N" on its host that exports and imports
// the given subjects, for the clients of that router's zone.
class Topology {
public:
    struct Node {
        int host = 0;
        bool border = false;
        bool network = false;
        std::vector<std::string> subjects;
        std::vector<std::pair<std::string, zinq_u32>> links; // neighbor, cost
        routerkit::Store store;
    };

    void router(const std::string &name, std::vector<std::string> subjects = {})
    {
        Node &n = add(name);
        n.network = true;
        n.subjects = std::move(subjects);
    }
    void borderRouter(const std::string &name) { add(name).border = true; }
    void link(const std::string &a, const std::string &b, zinq_u32 cost = 1)
    {
        node(a).links.push_back({b, cost});
        node(b).links.push_back({a, cost});
    }
    void rule(const Rule &r) { rules_.push_back(r); }

    Node &node(const std::string &name) { return *nodes_.at(name); }
    zinqtest::Daemon &operator[](const std::string &name) { return cluster_->daemon(node(name).host); }

    // Makes the hosts, writes every store and starts the daemons, border routers first.
    void start()
    {
        cluster_ = std::make_unique<zinqtest::Cluster>(static_cast<int>(nodes_.size()));
        ASSERT_TRUE(cluster_->ok());
        for (auto &[name, n] : nodes_) ASSERT_NO_FATAL_FAILURE(configure(name, *n));
        for (bool border : {true, false})
            for (auto &[name, n] : nodes_)
                if (n->border == border) cluster_->startDaemon(n->host, argsOf(*n), "qzrd");
    }
    // A router started again with its store (after a kill).
    // `env`: "NAME=value" for the restarted daemon alone.
    void restart(const std::string &name, std::vector<std::string> env = {})
    {
        cluster_->startDaemon(node(name).host, argsOf(node(name)), "qzrd", std::move(env));
    }

    // Runs the client test `test` of this program on router `at`'s host, on its local network.
    void client(ChildRun &child, const std::string &at, const std::string &test,
                std::vector<std::pair<std::string, std::string>> env)
    {
        const Node &n = node(at);
        env.push_back({"ZINQ_TEST_NETWORK", network(n.host)});
        env.push_back({"ZINQ_TEST_SERVICE", kService});
        cluster_->runClient(child, n.host, test, env);
    }

    // Whether every border router ran a whole cycle of its sweeps after its last DR check.
    bool swept(double seconds = 90)
    {
        return waitFor(
            [&] {
                for (auto &[name, n] : nodes_) {
                    if (!n->border) continue;
                    const std::string log = (*this)[name].log();
                    size_t from = log.rfind("Checking DR for zone ");
                    if (from == std::string::npos) return false;
                    for (const char *line : kSweepCycle) {
                        from = log.find(line, from);
                        if (from == std::string::npos) return false;
                    }
                }
                return true;
            },
            seconds);
    }
    // Border router `br`'s own name in the zone behind its interface `iface`, as it last came up.
    std::string ownBrName(const std::string &br, const std::string &iface)
    {
        const std::string log = (*this)[br].log(), tail = " (" + iface + ":" + br + ").";
        const size_t end = log.rfind(tail);
        if (end == std::string::npos) return "";
        const size_t from = log.rfind(", ", end);
        return from == std::string::npos ? "" : log.substr(from + 2, end - from - 2);
    }
    // How many border routers `br` has seen come up, each counted once: it logs a peer up at
    // each first message of a connection, twice in a row when both open theirs at once.
    size_t peersUp(const std::string &br)
    {
        const std::string log = (*this)[br].log(), mark = ": BR up: ";
        std::set<std::string> names;
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
            const size_t from = at + mark.size(), end = log.find('\n', from);
            if (end != std::string::npos) names.insert(log.substr(from, end - from));
        }
        return names.size();
    }
    // How often `text` is in the router's log.
    size_t count(const std::string &name, const std::string &text)
    {
        const std::string log = (*this)[name].log();
        size_t k = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++k;
        return k;
    }

    // Every daemon still running stopped; it must stop cleanly, and no sanitizer may have spoken.
    void stopAll()
    {
        for (auto &[name, n] : nodes_) {
            zinqtest::Daemon &d = (*this)[name];
            if (d.pid() <= 0) continue; // killed by the test
            EXPECT_EQ(d.stop(SIGTERM), 0) << name << ": " << d.err();
            EXPECT_EQ(d.err().find("Sanitizer"), std::string::npos) << name << ": " << d.err();
        }
    }
    std::string logs()
    {
        std::string all;
        for (auto &[name, n] : nodes_) all += "==== " + name + "\n" + (*this)[name].log();
        return all;
    }

private:
    // The debug lines of one whole cycle of a border router's sweeps, in their order.
    static constexpr const char *kSweepCycle[] = {
        "scheduling all guid paths check: 1.",    "scheduling specific guid paths check: 2.",
        "scheduling all name paths check: 1.",    "scheduling specific name paths check: 1.",
        "scheduling all subscriptions check: 2.", "scheduling specific subscriptions check: 3.",
    };
    static int port(int host) { return 24311 + host; }
    // Connections and subject interest (-log 3); a border router also its data (4), its DR
    // checks and sweeps (-debug 8).
    static std::vector<std::string> argsOf(const Node &n)
    {
        std::vector<std::string> args{"-store", n.store.path, "-log", n.border ? "7" : "3"};
        if (n.border) args.insert(args.end(), {"-debug", "8"});
        return args;
    }
    std::string network(int host) const
    {
        return cluster_->networkSpec(host, "239.231.31." + std::to_string(host + 1));
    }

    Node &add(const std::string &name)
    {
        auto n = std::make_unique<Node>();
        n->host = static_cast<int>(nodes_.size());
        Node &ref = *n;
        nodes_[name] = std::move(n);
        return ref;
    }

    void configure(const std::string &name, Node &n)
    {
        qzrd::border::ExportRules rules;
        n.store.configure([&](qzrd::RoutingConfig &c) {
            c.apply.exportRules = [&] { return &rules; };
            char err[256];
            ASSERT_EQ(qzrd::addInstance(c, name.c_str(), n.border ? 1 : 0, err, sizeof err), ZINQ_OK) << err;
            for (const auto &[peer, cost] : n.links) {
                const int at = node(peer).host;
                ASSERT_EQ(qzrd::addNeighbor(c, name.c_str(), peer.c_str(), cluster_->address(at).c_str(),
                                            htons(static_cast<zinq_u16>(port(at))), nullptr,
                                            htons(static_cast<zinq_u16>(port(n.host))), cost, 0, nullptr, 0,
                                            n.border ? ZINQ_TRUE : ZINQ_FALSE, err, sizeof err),
                          ZINQ_OK)
                    << name << " to " << peer << ": " << err;
            }
            if (n.network) {
                ASSERT_EQ(qzrd::addLocal(c, name.c_str(), "N", kService, network(n.host).c_str(), 0, 1, err,
                                         sizeof err),
                          ZINQ_OK)
                    << err;
                for (const std::string &s : n.subjects) {
                    ASSERT_EQ(qzrd::addLocalExportSubject(c, name.c_str(), "N", s.c_str(), err, sizeof err), ZINQ_OK)
                        << err;
                    ASSERT_EQ(qzrd::addLocalImportSubject(c, name.c_str(), "N", s.c_str(), 10, err, sizeof err),
                              ZINQ_OK)
                        << err;
                }
            }
            for (const Rule &r : rules_) {
                if (r.br != name) continue;
                ASSERT_EQ(qzrd::addOrRemoveBorderExportSubject(c, name.c_str(), r.from.c_str(), r.to.c_str(),
                                                               r.subject.c_str(), ZINQ_TRUE,
                                                               r.localOnly ? ZINQ_TRUE : ZINQ_FALSE, 0, err,
                                                               sizeof err),
                          ZINQ_OK)
                    << err;
            }
        });
    }

    std::map<std::string, std::unique_ptr<Node>> nodes_;
    std::vector<Rule> rules_;
    std::unique_ptr<zinqtest::Cluster> cluster_; // after the nodes: its daemons stop first
};

// The numbers a subscriber child received on `subject`, in order ("<subject> n=<k>" lines);
// the warm-up messages (0) left out.
std::vector<zinq_u32> received(const ChildRun &child, const std::string &subject)
{
    std::vector<zinq_u32> out;
    for (zinq_u32 n : routerkit::numbers(child, subject + " n="))
        if (n != 0) out.push_back(n);
    return out;
}

bool warmedUp(const ChildRun &child, const std::string &subject)
{
    return child.result().find(subject + " n=0\n") != std::string::npos;
}

std::vector<zinq_u32> oneTo(zinq_u32 count)
{
    std::vector<zinq_u32> v;
    for (zinq_u32 n = 1; n <= count; ++n) v.push_back(n);
    return v;
}

class BorderCross : public ::testing::Test {
protected:
    void SetUp() override { ZINQ_NEEDS_NAMESPACES(); }
    zinqtest::ScopedEnv hello{"ZINQ_QZRD_HELLO_INTERVAL", "1"};
    zinqtest::ScopedEnv borderTime{"ZINQ_QZRD_BORDER_TIME_SCALE", "0.1"};
    zinqtest::TempDir files;
};

// Zones A, B and C: RA - BR1 - RB - BR2 - RC, a local network at each of RA, RB and RC that
// exports and imports "x.>".
void chainOfZones(Topology &t)
{
    t.router("RA", {"x.>"});
    t.router("RB", {"x.>"});
    t.router("RC", {"x.>"});
    t.borderRouter("BR1");
    t.borderRouter("BR2");
    t.link("RA", "BR1");
    t.link("BR1", "RB");
    t.link("RB", "BR2");
    t.link("BR2", "RC");
}

// Zones A and B joined by two border routers, BR1 and BR2, each with the rule A to B for "x.>"
// and, with `bothWays`, B to A as well; a local network at RA and at RB exports and imports "x.>".
void twoBorderRouters(Topology &t, bool bothWays)
{
    t.router("RA", {"x.>"});
    t.router("RB", {"x.>"});
    t.borderRouter("BR1");
    t.borderRouter("BR2");
    for (const char *br : {"BR1", "BR2"}) {
        t.link("RA", br);
        t.link(br, "RB");
        t.rule({br, "RA", "RB", "x.>"});
        if (bothWays) t.rule({br, "RB", "RA", "x.>"});
    }
}

// What one case expects a subscriber in zone B or C to receive of "x.a" (published in A) and
// "x.b" (published in B): every message once and in order, or none.
struct Expect {
    bool bFromA, cFromA, cFromB;
};

struct RuleCase {
    const char *name;
    std::vector<Rule> rules;
    Expect expect;
};

TEST_F(BorderCross, TheRulesDecideWhatCrossesEachBorderOnceAndInOrder)
{
    // The border timers at 0.4: a border router gives another up after 30 s without a hello.
    // At a tenth (7.5 s) BR2, working off the burst of both ways' messages on a busy machine
    // under a sanitizer, once read BR1's hellos too late behind them, gave BR1 up and dropped
    // what BR1 had imported until it was back: a loss the test would charge to the rules.
    const zinqtest::ScopedEnv borderTime{"ZINQ_QZRD_BORDER_TIME_SCALE", "0.4"};
    constexpr zinq_u32 kCount = 500;
    const RuleCase cases[] = {
        {"no rule", {}, {false, false, false}},
        {"A to B", {{"BR1", "RA", "RB", "x.>"}}, {true, false, false}},
        // A rule the other way opens nothing for A's data.
        {"B to A", {{"BR1", "RB", "RA", "x.>"}}, {false, false, false}},
        // Local-only at BR2: B's own data goes on into C, A's data crossed a border already.
        {"local-only at BR2",
         {{"BR1", "RA", "RB", "x.>"}, {"BR2", "RB", "RC", "x.>", true}},
         {true, false, true}},
        {"plain at BR2", {{"BR1", "RA", "RB", "x.>"}, {"BR2", "RB", "RC", "x.>"}}, {true, true, true}},
    };
    for (const RuleCase &k : cases) {
        SCOPED_TRACE(k.name);
        Topology t;
        chainOfZones(t);
        for (const Rule &r : k.rules) t.rule(r);
        ASSERT_NO_FATAL_FAILURE(t.start());
        ASSERT_TRUE(t.swept()) << t.logs();
        const std::string stop = files.file(std::string("stop-") + k.name);
        const std::string go = files.file(std::string("go-") + k.name);
        // A publishes "x.a"; B listens to "x.>" and publishes "x.b"; C listens.
        ChildRun inA, inB, inC;
        t.client(inA, "RA", "BorderCrossClient.Member",
                 {{"ZINQ_TEST_PUBLISH", "x.a"}, {"ZINQ_TEST_COUNT", std::to_string(kCount)},
                  {"ZINQ_TEST_GO", go}, {"ZINQ_TEST_STOP", stop}});
        t.client(inB, "RB", "BorderCrossClient.Member",
                 {{"ZINQ_TEST_SUBJECTS", "x.>"}, {"ZINQ_TEST_PUBLISH", "x.b"},
                  {"ZINQ_TEST_COUNT", std::to_string(kCount)}, {"ZINQ_TEST_GO", go}, {"ZINQ_TEST_STOP", stop}});
        t.client(inC, "RC", "BorderCrossClient.Member", {{"ZINQ_TEST_SUBJECTS", "x.>"}, {"ZINQ_TEST_STOP", stop}});
        for (ChildRun *child : {&inA, &inB, &inC})
            ASSERT_TRUE(waitFor([&] { return child->result().find("ready") != std::string::npos; }, 30))
                << child->err();
        const auto ready = std::chrono::steady_clock::now();
        // Until every way the case opens carries the warm-up messages.
        const std::pair<bool, std::pair<ChildRun *, const char *>> ways[] = {
            {true, {&inB, "x.b"}}, {k.expect.bFromA, {&inB, "x.a"}}, {k.expect.cFromA, {&inC, "x.a"}},
            {k.expect.cFromB, {&inC, "x.b"}}};
        for (const auto &[open, way] : ways) {
            if (!open) continue;
            EXPECT_TRUE(waitFor([&] { return warmedUp(*way.first, way.second); }, 60))
                << way.second << " to " << (way.first == &inB ? "B" : "C") << "\n"
                << t.logs();
        }
        // A way the case keeps shut has had ten seconds of warm-up messages to leak through,
        // the border routers settled, before the counted ones.
        std::this_thread::sleep_until(ready + std::chrono::seconds(10));
        routerkit::touch(go);
        // Each open way while its messages still come: two border hops of sanitized routers on
        // busy cores may take minutes for them; one that stops fails within a minute.
        for (const auto &[open, way] : ways) {
            if (!open) continue;
            EXPECT_TRUE(zinqtest::waitForProgress(
                [&] { return received(*way.first, way.second).size(); }, kCount, 60))
                << way.second << " to " << (way.first == &inB ? "B" : "C");
        }
        std::this_thread::sleep_for(std::chrono::seconds(2)); // a duplicate or a late one would come now
        routerkit::touch(stop);
        for (ChildRun *child : {&inA, &inB, &inC}) EXPECT_EQ(child->wait(30), 0) << child->err();
        // Where a way departs from every message once and in order, with the routers' logs,
        // which say where a missing one was lost.
        for (const auto &[open, way] : ways) {
            const std::vector<zinq_u32> got = received(*way.first, way.second);
            const std::string where = std::string(way.second) + " to " + (way.first == &inB ? "B" : "C");
            if (open) {
                EXPECT_EQ(routerkit::departure(got, kCount), "") << where << "\n" << t.logs();
            } else {
                EXPECT_TRUE(got.empty()) << got.size() << " of " << where << " crossed";
            }
        }
        EXPECT_EQ(routerkit::numbers(inB, "x.a n=0").empty(), !k.expect.bFromA);
        EXPECT_EQ(routerkit::numbers(inC, "x.a n=0").empty(), !k.expect.cFromA);
        EXPECT_EQ(routerkit::numbers(inC, "x.b n=0").empty(), !k.expect.cFromB);
        t.stopAll();
    }
}

// A requester in A asks a replier in B and one in C; each answer comes back across the borders
// it crossed to the requester's own inbox. Only "x.>" is opened from A toward C; the inboxes
// are each border interface's default exports.
TEST_F(BorderCross, ARequestFromAIsAnsweredFromBAndFromCOnTheRequestersOwnInbox)
{
    Topology t;
    chainOfZones(t);
    t.rule({"BR1", "RA", "RB", "x.>"});
    t.rule({"BR2", "RB", "RC", "x.>"});
    ASSERT_NO_FATAL_FAILURE(t.start());
    ASSERT_TRUE(t.swept()) << t.logs();
    const std::string stop = files.file("stop");
    ChildRun inB, inC, requester;
    t.client(inB, "RB", "BorderCrossClient.Member",
             {{"ZINQ_TEST_REPLY", "x.qb"}, {"ZINQ_TEST_FACTOR", "10"}, {"ZINQ_TEST_STOP", stop}});
    t.client(inC, "RC", "BorderCrossClient.Member",
             {{"ZINQ_TEST_REPLY", "x.qc"}, {"ZINQ_TEST_FACTOR", "100"}, {"ZINQ_TEST_STOP", stop}});
    for (ChildRun *child : {&inB, &inC})
        ASSERT_TRUE(waitFor([&] { return child->result().find("ready") != std::string::npos; }, 30)) << child->err();
    t.client(requester, "RA", "BorderCrossClient.Request", {{"ZINQ_TEST_SUBJECTS", "x.qb x.qc"}});
    EXPECT_EQ(requester.wait(180), 0) << requester.out() << t.logs();
    EXPECT_EQ(routerkit::numbers(requester, "x.qb n="), (std::vector<zinq_u32>{10, 20, 30}));
    EXPECT_EQ(routerkit::numbers(requester, "x.qc n="), (std::vector<zinq_u32>{100, 200, 300}));
    // Each replier saw the request's reply subject as an inbox that leads back through the
    // border routers it crossed.
    for (ChildRun *child : {&inB, &inC}) {
        const std::string seen = child->result();
        EXPECT_NE(seen.find("reply=_INBOX."), std::string::npos) << seen;
        EXPECT_NE(seen.find(".BROUTED."), std::string::npos) << seen;
    }
    routerkit::touch(stop);
    for (ChildRun *child : {&inB, &inC}) EXPECT_EQ(child->wait(30), 0) << child->err();
    t.stopAll();
}

// The number of data messages on `subject` the border router sent into a zone.
size_t sentAcross(Topology &t, const std::string &br, const std::string &subject)
{
    return t.count(br, "Sending data on [" + subject + "] to zone ");
}

// Two border routers between zones A and B, both with the rule A to B: one best importer carries
// A's data, so each message arrives once; when it dies, the flow resumes through the other, and
// when it comes back with its store, the flow goes on: what the takeover lost is the only gap,
// and nothing arrives twice.
TEST_F(BorderCross, TwoBorderRoutersCarryEachMessageOnceAndTheOtherTakesOverWhenTheImporterDies)
{
    // The border timers at 0.4: a border router is given up after 30 s without a hello, which
    // a router on a machine several tests a core keep busy under a sanitizer can go without at a
    // tenth (7.5 s), and then the two border routers come and go instead of settling who
    // imports. A restarted router's zone stays young (its DR check waits for the border routers
    // its routing shows) for 30 s and hellos come every 6 s: the restart below leaves it, after
    // its deaf start, some 8 s more than the next hello takes to hear the other before its zone
    // is no longer young, twice what a fifth left (which a loaded machine's delay of that hello
    // used up once, and the router imported).
    const zinqtest::ScopedEnv borderTime{"ZINQ_QZRD_BORDER_TIME_SCALE", "0.4"};
    Topology t;
    twoBorderRouters(t, false);
    ASSERT_NO_FATAL_FAILURE(t.start());
    for (const char *br : {"BR1", "BR2"})
        ASSERT_TRUE(waitFor([&] { return t.count(br, ": BR up: ") > 0; }, 60)) << t.logs();
    ASSERT_TRUE(t.swept()) << t.logs();
    const std::string stop = files.file("stop"), go = files.file("go");
    ChildRun inB, fromA;
    t.client(inB, "RB", "BorderCrossClient.Member", {{"ZINQ_TEST_SUBJECTS", "x.>"}, {"ZINQ_TEST_STOP", stop}});
    ASSERT_TRUE(waitFor([&] { return inB.result().find("ready") != std::string::npos; }, 30)) << inB.err();
    // 100 messages a second until told to stop.
    t.client(fromA, "RA", "BorderCrossClient.Member",
             {{"ZINQ_TEST_PUBLISH", "x.a"}, {"ZINQ_TEST_COUNT", "0"}, {"ZINQ_TEST_RATE", "100"},
              {"ZINQ_TEST_GO", go}, {"ZINQ_TEST_STOP", stop}});
    ASSERT_TRUE(waitFor([&] { return warmedUp(inB, "x.a"); }, 60)) << t.logs();
    routerkit::touch(go);
    ASSERT_TRUE(waitFor([&] { return received(inB, "x.a").size() >= 200; }, 60)) << t.logs();
    // One of them carries it all.
    const size_t by1 = sentAcross(t, "BR1", "x.a"), by2 = sentAcross(t, "BR2", "x.a");
    EXPECT_TRUE((by1 == 0) != (by2 == 0)) << by1 << " and " << by2;
    const std::string importer = by1 >= by2 ? "BR1" : "BR2", other = by1 >= by2 ? "BR2" : "BR1";
    std::vector<zinq_u32> before = received(inB, "x.a");
    EXPECT_EQ(before, oneTo(static_cast<zinq_u32>(before.size())));

    // The importer killed: the subscriber goes on receiving through the other, without a
    // duplicate and in order.
    const size_t otherBefore = sentAcross(t, other, "x.a");
    t[importer].stop(SIGKILL);
    const zinq_u32 lastBefore = received(inB, "x.a").back();
    EXPECT_TRUE(waitFor([&] {
        const std::vector<zinq_u32> got = received(inB, "x.a");
        return !got.empty() && got.back() > lastBefore + 200;
    }, 90)) << t.logs();
    EXPECT_GT(sentAcross(t, other, "x.a"), otherBefore);

    // The killed one back with its store: it comes up beside the other, which has been importing
    // all along. It waits for it before it imports anything, hears it, finds it the better
    // importer and leaves the flow to it: it carries nothing, and the flow goes on. It hears
    // nobody for its first 18 s, past its first DR check (14.8 s at 0.4), as on a loaded
    // machine where the other's first hellos come late: that check must not make it an importer.
    const size_t ups = t.count(other, ": BR up: ");
    const zinq_u32 atRestart = received(inB, "x.a").back();
    t.restart(importer, {"ZINQ_QZRD_BORDER_DEAF=18"});
    EXPECT_TRUE(waitFor([&] { return t.count(other, ": BR up: ") > ups; }, 90)) << t.logs();
    EXPECT_TRUE(waitFor([&] { return t.count(importer, " is better importer in ") > 0; }, 90)) << t.logs();
    ASSERT_TRUE(t.swept()) << t.logs();
    const zinq_u32 afterRestart = received(inB, "x.a").back();
    EXPECT_TRUE(waitFor([&] { return received(inB, "x.a").back() > afterRestart + 200; }, 90)) << t.logs();
    EXPECT_EQ(sentAcross(t, importer, "x.a"), 0u) << t.logs();
    routerkit::touch(stop);
    EXPECT_EQ(inB.wait(30), 0) << inB.err();
    EXPECT_EQ(fromA.wait(30), 0) << fromA.err();
    const std::vector<zinq_u32> got = received(inB, "x.a");
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
    // Nothing twice, also where two streams took turns and a number came back much later.
    std::vector<zinq_u32> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    // What is missing is one run of numbers, lost at the takeover, before the restart.
    std::vector<zinq_u32> missing;
    for (size_t i = 1; i < got.size(); ++i)
        for (zinq_u32 n = got[i - 1] + 1; n < got[i]; ++n) missing.push_back(n);
    if (!missing.empty()) {
        EXPECT_EQ(missing.back() - missing.front() + 1, missing.size())
            << "gaps from " << missing.front() << " to " << missing.back();
        EXPECT_GT(missing.front(), lastBefore);
        EXPECT_LT(missing.back(), atRestart);
    }
    EXPECT_EQ(got.front(), 1u);
    t.stopAll();
}


// A client of zone B answers a request from A, and so learns zone A's name from the reply
// subject. Then it sends what a border router would send another: a hello that claims to be BR1
// in zone A, names a new zone name and a DR, and an "npth" that would cost a border router
// hundreds of MB; wrapped in the layers of a reply to zone A, through BR2 and through BR1, and as
// the "sub0" of data into B's border routers. Nothing of it reaches the border protocol: B's
// router drops the wrapped ones at once, a border router the "sub0" ones, each says so in one
// line; no border router goes down, no zone is renamed, BR2 stays small, and the data both ways
// arrives once and in order.
TEST_F(BorderCross, AClientsForgedBorderProtocolThroughEitherBorderRouterChangesNothing)
{
    // The border timers at 0.4: a border router is given up after 30 s without a hello. At a
    // tenth (7.5 s) BR1, carrying both ways' messages with a line logged for each under a
    // sanitizer on a busy machine, once sent no hello for 8 s while it worked through them; BR2
    // gave it up in both zones, and those downs, a loaded machine's and not the forgery's, are
    // what the test counts. A forged hello that reached either border router would still bring
    // the other down at once (a BR that numbered its traffic starting again), whatever the scale.
    const zinqtest::ScopedEnv borderTime{"ZINQ_QZRD_BORDER_TIME_SCALE", "0.4"};
    constexpr zinq_u32 kCount = 300;
    constexpr long kGrowthKb = 32 * 1024;
    const std::string dropped = "Dropped a message from a data path for the protocol subject [";
    routerkit::NoQuarantine keep; // the routers' resident size counts what they keep
    Topology t;
    twoBorderRouters(t, true);
    ASSERT_NO_FATAL_FAILURE(t.start());
    // Each border router has found the other in both zones, and its own name in each is known.
    for (const char *br : {"BR1", "BR2"})
        ASSERT_TRUE(waitFor(
            [&] { return t.peersUp(br) >= 2 && !t.ownBrName(br, "RA").empty() && !t.ownBrName(br, "RB").empty(); },
            60))
            << t.logs();
    ASSERT_TRUE(t.swept()) << t.logs();
    const std::string stop = files.file("stop"), go = files.file("go");
    ChildRun inA, inB;
    const std::string askNow = files.file("ask");
    t.client(inA, "RA", "BorderCrossClient.Member",
             {{"ZINQ_TEST_SUBJECTS", "x.b"}, {"ZINQ_TEST_PUBLISH", "x.a"}, {"ZINQ_TEST_COUNT", std::to_string(kCount)},
              {"ZINQ_TEST_RATE", "100"}, {"ZINQ_TEST_GO", go}, {"ZINQ_TEST_STOP", stop}, {"ZINQ_TEST_ASK", "x.q"},
              {"ZINQ_TEST_ASK_WHEN", askNow}});
    // B's client answers requests on "x.q" and forges on the first; it is told the border
    // routers' names in both zones.
    std::string names;
    for (const char *br : {"BR1", "BR2"})
        for (const char *iface : {"RA", "RB"}) {
            const std::string name = t.ownBrName(br, iface);
            ASSERT_FALSE(name.empty()) << br << " " << iface << "\n" << t.logs();
            names += (names.empty() ? "" : " ") + name;
        }
    t.client(inB, "RB", "BorderCrossClient.Member",
             {{"ZINQ_TEST_SUBJECTS", "x.a"}, {"ZINQ_TEST_PUBLISH", "x.b"}, {"ZINQ_TEST_COUNT", std::to_string(kCount)},
              {"ZINQ_TEST_RATE", "100"}, {"ZINQ_TEST_GO", go}, {"ZINQ_TEST_STOP", stop}, {"ZINQ_TEST_REPLY", "x.q"},
              {"ZINQ_TEST_FACTOR", "1"}, {"ZINQ_TEST_FORGE", names}});
    for (ChildRun *child : {&inA, &inB})
        ASSERT_TRUE(waitFor([&] { return child->result().find("ready") != std::string::npos; }, 30)) << child->err();
    ASSERT_TRUE(waitFor([&] { return warmedUp(inB, "x.a") && warmedUp(inA, "x.b"); }, 60)) << t.logs();
    const size_t downs = t.count("BR1", ": BR down: ") + t.count("BR2", ": BR down: ");
    const long before = routerkit::residentKb(t["BR2"].pid());

    // A asks B, and B's client learns zone A's name from the reply subject.
    routerkit::touch(askNow);
    ASSERT_TRUE(waitFor([&] { return inA.result().find("asked") != std::string::npos; }, 90)) << inA.err();
    EXPECT_NE(inB.result().find("forged"), std::string::npos) << inB.err() << t.logs();
    // B's router drops the wrapped ones as they come in; a border router the ones in "sub0".
    EXPECT_TRUE(waitFor([&] { return t.count("RB", dropped) > 0; }, 30)) << t.logs();
    EXPECT_TRUE(waitFor([&] { return t.count("BR1", dropped) + t.count("BR2", dropped) > 0; }, 30)) << t.logs();

    routerkit::touch(go);
    for (const auto &[child, subject] : {std::pair{&inB, "x.a"}, std::pair{&inA, "x.b"}})
        EXPECT_TRUE(waitFor([&] { return received(*child, subject).size() >= kCount; }, 60)) << subject;
    std::this_thread::sleep_for(std::chrono::seconds(2)); // a duplicate or a late one would come now
    routerkit::touch(stop);
    for (ChildRun *child : {&inA, &inB}) EXPECT_EQ(child->wait(30), 0) << child->err();
    EXPECT_EQ(received(inB, "x.a"), oneTo(kCount));
    EXPECT_EQ(received(inA, "x.b"), oneTo(kCount));
    // Nothing the client sent reached the border protocol.
    EXPECT_EQ(t.count("BR1", ": BR down: ") + t.count("BR2", ": BR down: "), downs) << t.logs();
    EXPECT_EQ(t.logs().find("EVILZONE"), std::string::npos) << t.logs();
    const long grown = routerkit::residentKb(t["BR2"].pid()) - before;
    EXPECT_LT(grown, kGrowthKb) << "BR2 grew by " << grown << " KB";
    // One line each, however many came.
    for (const char *name : {"RB", "BR1", "BR2"}) EXPECT_LE(t.count(name, dropped), 1u) << name;
    t.stopAll();
}

// ---- the clients ----

zinqTransport openTransport()
{
    zinqTransport transport = 0;
    routerkit::openChildTransport(getenv("ZINQ_TEST_SERVICE"), &transport);
    return transport;
}

// The space-separated words of an environment variable.
std::vector<std::string> words(const char *name)
{
    std::vector<std::string> out;
    const std::string text = getenv(name);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

struct Member {
    zinqTransport transport = 0;
    zinq_u32 factor = 1;
    bool synced = false;
    // The border routers' names it forges border protocol messages with on the first request
    // it answers (none: it does not).
    std::vector<std::string> forge;
};

// One border message in the form a border router sends it, from a client: the envelope's fields
// kept on the way to the daemon; `sub0`, when given, in the envelope as well.
void sendAsBorderRouter(zinqTransport transport, const std::string &subject, zinqMsg data,
                        const qzrd::border::BorderEnvelope &env, const std::string &sub0 = "")
{
    zinqMsg out = nullptr;
    ASSERT_EQ(qzrd::border::wrapBorderMessage(data, env, subject, &out), ZINQ_OK);
    if (!sub0.empty()) {
        ASSERT_EQ(zinqMsg_AddStringAsSubjectEx(out, "sub0", sub0.c_str(), 0), ZINQ_OK);
    }
    ASSERT_EQ(_zinqMsg_ConvertEnvelopeToData(out), ZINQ_OK);
    _zinqMsg_PreserveEnvelopeOnSend(out);
    EXPECT_EQ(zinqTransport_Send(transport, out), ZINQ_OK);
    zinqMsg_Destroy(out);
}

// A hello as border router `name` of a zone sends it: it names the zone "EVILZONE" and itself
// its DR.
zinqMsg evilHello(const std::string &name)
{
    qzrd::border::BorderMessage m;
    m.rtype = "bhello";
    qzrd::border::BorderHello h;
    h.name = name;
    h.zone = "EVILZONE";
    h.dr = name;
    m.hello = h;
    zinqMsg data = nullptr;
    qzrd::border::buildBorderData(m, &data);
    return data;
}

// The routed inbox of a border router's internal network ("i:/<id>": "...ROUTED.1.<id>."), by way
// of the router whose host `hex` names (point-to-point traffic goes to that host's daemon).
std::string routedTo(const std::string &hex, const std::string &brName)
{
    return "_INBOX." + hex + ".ROUTED.1." + brName.substr(3) + ".";
}

// What a client of zone B can send toward the border protocol once a reply subject told it zone
// A's name (`n` tokens) and its router's host (`hex`), given the border routers' names (BR1 in A
// and B, BR2 in A and B): a hello from BR1 to BR2 in zone A and an "npth" behind it, wrapped as a
// reply into A through BR2 and through BR1; and hellos between B's border routers in "sub0".
void forgeBorderProtocol(zinqTransport transport, const std::string &hex, int n, const std::string &zoneA,
                         const std::vector<std::string> &names)
{
    using qzrd::border::BorderEnvelope;
    ASSERT_EQ(names.size(), 4u);
    const std::string &br1A = names[0], &br1B = names[1], &br2A = names[2], &br2B = names[3];
    zinqMsg hello = evilHello(br1A);
    zinqMsg paths = routerkit::namePathFlood(4000, 128, 250);
    ASSERT_NE(hello, nullptr);
    ASSERT_NE(paths, nullptr);
    zinq_u64 cid = 1000;
    for (const std::string *via : {&br2B, &br1B}) {
        const std::string subject = routedTo(hex, *via) + "_INBOX.1.BROUTED." + std::to_string(n) + "." + zoneA +
                                    ".ROUTED.1." + br2A.substr(3) + "._INBOX.1.BPROTO";
        BorderEnvelope env{{~0ull, ~0ull}, ++cid, 1, br2A, 1};
        ASSERT_NO_FATAL_FAILURE(sendAsBorderRouter(transport, subject, hello, env));
        env.seqno = 2;
        ASSERT_NO_FATAL_FAILURE(sendAsBorderRouter(transport, subject, paths, env));
    }
    zinqMsg_Destroy(hello);
    zinqMsg_Destroy(paths);
    for (const auto &[to, from] : {std::pair{&br2B, &br1B}, std::pair{&br1B, &br2B}}) {
        zinqMsg h = evilHello(*from);
        ASSERT_NE(h, nullptr);
        BorderEnvelope env{{~0ull, ~0ull}, ++cid, 1, *to, 1};
        ASSERT_NO_FATAL_FAILURE(sendAsBorderRouter(transport, "x.b", h, env, routedTo(hex, *to) + "_INBOX.1.BPROTO"));
        zinqMsg_Destroy(h);
    }
}

// The host token of a reply subject, and the zone name of its first BROUTED part with its
// token count.
bool broutedZone(const std::string &reply, std::string *hex, int *n, std::string *zone)
{
    const size_t at = reply.find(".BROUTED.");
    if (at == std::string::npos || reply.compare(0, 7, "_INBOX.") != 0) return false;
    *hex = reply.substr(7, reply.find('.', 7) - 7);
    size_t from = at + 9;
    *n = atoi(reply.c_str() + from);
    from = reply.find('.', from);
    size_t end = from;
    for (int k = 0; k < *n && end != std::string::npos; ++k) end = reply.find('.', end + 1);
    if (*n <= 0 || from == std::string::npos || end == std::string::npos) return false;
    *zone = reply.substr(from + 1, end - from - 1);
    return true;
}

// A request with "n" on the subject; its answer's "n" in *answer.
bool ask(zinqTransport transport, const std::string &subject, zinq_u32 n, double timeout, zinq_u32 *answer)
{
    zinqMsg m = nullptr, reply = nullptr;
    zinqMsg_Create(&m);
    zinqMsg_AddU32Ex(m, "n", n, 0);
    zinqMsg_SetSendSubject(m, subject.c_str());
    const zinq_status s = zinqTransport_SendRequest(transport, m, &reply, timeout);
    if (s == ZINQ_OK) zinqMsg_GetU32Ex(reply, "n", answer, 0);
    if (reply != nullptr) zinqMsg_Destroy(reply);
    zinqMsg_Destroy(m);
    return s == ZINQ_OK;
}

// One client a host (each runs a daemon core of its own in its host): until ZINQ_TEST_STOP
// exists it
// - listens to ZINQ_TEST_SUBJECTS (space-separated) and writes "<subject> n=<k>" per message;
// - answers requests on ZINQ_TEST_REPLY with "n" times ZINQ_TEST_FACTOR, writing each request's
//   reply subject as "reply=<subject>";
// - publishes on ZINQ_TEST_PUBLISH: "n" = 0 every 50 ms until ZINQ_TEST_GO exists, then 1 to
//   ZINQ_TEST_COUNT (0: on and on), ZINQ_TEST_RATE a second when given, else at once;
// - once the file ZINQ_TEST_ASK_WHEN names exists, asks on ZINQ_TEST_ASK until an answer comes
//   (at most a minute) and writes "asked";
// - with ZINQ_TEST_FORGE, forges border protocol messages on the first request it answers.
// It writes "ready" once its listeners are in force at its daemon.
TEST(BorderCrossClient, Member)
{
    ZINQ_CHILD_ONLY();
    Member self;
    self.transport = openTransport();
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    const auto write = [](zinqEvent, zinqMsg m, void *) {
        zinq_u32 n = 0;
        zinqMsg_GetU32Ex(m, "n", &n, 0);
        const char *s = nullptr;
        zinqMsg_GetSendSubject(m, &s);
        zinqtest::writeResult(std::string(s != nullptr ? s : "") + " n=" + std::to_string(n));
    };
    if (getenv("ZINQ_TEST_SUBJECTS") != nullptr)
        for (const std::string &subject : words("ZINQ_TEST_SUBJECTS")) {
            zinqEvent e = 0;
            ASSERT_EQ(zinqEvent_CreateListener(&e, queue, write, self.transport, subject.c_str(), nullptr), ZINQ_OK);
        }
    if (const char *reply = getenv("ZINQ_TEST_REPLY"); reply != nullptr) {
        self.factor = static_cast<zinq_u32>(atoi(getenv("ZINQ_TEST_FACTOR")));
        if (getenv("ZINQ_TEST_FORGE") != nullptr) self.forge = words("ZINQ_TEST_FORGE");
        zinqEvent e = 0;
        ASSERT_EQ(zinqEvent_CreateListener(
                      &e, queue,
                      [](zinqEvent, zinqMsg request, void *closure) {
                          Member &m = *static_cast<Member *>(closure);
                          zinq_u32 n = 0;
                          zinqMsg_GetU32Ex(request, "n", &n, 0);
                          const char *to = nullptr;
                          zinqMsg_GetReplySubject(request, &to);
                          zinqtest::writeResult(std::string("reply=") + (to != nullptr ? to : ""));
                          int tokens = 0;
                          std::string hex, zone;
                          if (!m.forge.empty() && to != nullptr && broutedZone(to, &hex, &tokens, &zone)) {
                              forgeBorderProtocol(m.transport, hex, tokens, zone, m.forge);
                              m.forge.clear();
                              zinqtest::writeResult("forged zone=" + zone);
                          }
                          zinqMsg answer = nullptr;
                          zinqMsg_Create(&answer);
                          zinqMsg_AddU32Ex(answer, "n", n * m.factor, 0);
                          zinqTransport_SendReply(m.transport, answer, request);
                          zinqMsg_Destroy(answer);
                      },
                      self.transport, reply, &self),
                  ZINQ_OK);
    }
    // Our own message comes back through the daemon once our listeners are in force there.
    zinqEvent sync = 0;
    ASSERT_EQ(zinqEvent_CreateListener(
                  &sync, queue, [](zinqEvent, zinqMsg, void *m) { static_cast<Member *>(m)->synced = true; },
                  self.transport, "_LOCAL.ready", &self),
              ZINQ_OK);
    while (!self.synced) {
        ASSERT_NO_FATAL_FAILURE(routerkit::sendNumber(self.transport, "_LOCAL.ready", 0));
        zinqQueue_TimedDispatch(queue, 0.1);
    }
    zinqtest::writeResult("ready");

    const char *subject = getenv("ZINQ_TEST_PUBLISH");
    const std::string stop = getenv("ZINQ_TEST_STOP"), go = subject != nullptr ? getenv("ZINQ_TEST_GO") : "";
    const zinq_u32 count = subject != nullptr ? static_cast<zinq_u32>(atoi(getenv("ZINQ_TEST_COUNT"))) : 0;
    const double rate = getenv("ZINQ_TEST_RATE") != nullptr ? atof(getenv("ZINQ_TEST_RATE")) : 0;
    using Clock = std::chrono::steady_clock;
    Clock::time_point nextWarmUp = Clock::now(), started;
    bool going = false;
    zinq_u32 n = 0;
    const char *askWhen = getenv("ZINQ_TEST_ASK_WHEN");
    bool asked = askWhen == nullptr;
    while (!routerkit::exists(stop)) {
        double wait = 0.02;
        if (!asked && routerkit::exists(askWhen)) {
            asked = true;
            zinq_u32 answer = 0;
            const auto deadline = Clock::now() + std::chrono::seconds(60);
            while (!ask(self.transport, getenv("ZINQ_TEST_ASK"), 0, 1, &answer) && Clock::now() < deadline) {
            }
            zinqtest::writeResult("asked");
        }
        if (subject != nullptr && !going) {
            if (Clock::now() >= nextWarmUp) {
                ASSERT_NO_FATAL_FAILURE(routerkit::sendNumber(self.transport, subject, 0));
                nextWarmUp += std::chrono::milliseconds(50);
            }
            going = routerkit::exists(go);
            started = Clock::now();
        } else if (subject != nullptr && (count == 0 || n < count)) {
            // What is due by now (at most a hundred at once), then the queue.
            for (int k = 0; k < 100 && (count == 0 || n < count); ++k) {
                if (rate > 0 && Clock::now() < started + std::chrono::duration<double>(n / rate)) break;
                ASSERT_NO_FATAL_FAILURE(routerkit::sendNumber(self.transport, subject, ++n));
            }
            wait = 0.001;
        }
        zinqQueue_TimedDispatch(queue, wait);
    }
    if (subject != nullptr) zinqtest::writeResult("sent=" + std::to_string(n));
    zinqTransport_Destroy(self.transport);
    zinq_Close();
}

// For each subject of ZINQ_TEST_SUBJECTS: asks with "n" 0 until an answer comes (the way
// across is found), then asks with "n" 1 to 3 and writes "<subject> n=<answer>" for each.
TEST(BorderCrossClient, Request)
{
    ZINQ_CHILD_ONLY();
    zinqTransport transport = openTransport();
    for (const std::string &subject : words("ZINQ_TEST_SUBJECTS")) {
        zinq_u32 answer = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!ask(transport, subject, 0, 1, &answer))
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no answer on " << subject;
        for (zinq_u32 n = 1; n <= 3; ++n) {
            ASSERT_TRUE(ask(transport, subject, n, 10, &answer)) << subject << " " << n;
            zinqtest::writeResult(subject + " n=" + std::to_string(answer));
        }
    }
    zinqTransport_Destroy(transport);
    zinq_Close();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
