// Virtual circuits between processes on two hosts (tests/support/netns.h), each host with its
// own daemon: the circuit's messages are inbox messages that cross between the daemons
// point-to-point. The accepting process runs on host A, the connecting one on host B.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/dispatch.h"
#include "support/netns.h"
#include "support/stopped.h"
#include "support/vcwatch.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Cluster;


constexpr const char *kService = "7634";
constexpr uint16_t kServicePort = 7634;
constexpr const char *kGroup = "239.231.2.3";

std::string env(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

bool exists(const std::string &path)
{
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

// ---- one side of the circuit, run in a host (VcHostSide.Run) ----
//
// Its environment: ZINQ_TEST_SERVICE and ZINQ_TEST_NETWORK of its parent transport;
// ZINQ_TEST_SUBJECT, the connect subject when it connects (else it accepts and writes
// "subject <connect subject>"); ZINQ_TEST_COUNT, the numbered messages it sends on "data.n" once
// connected; ZINQ_TEST_END, a file on which it destroys its circuit; ZINQ_TEST_STOP, a file that
// ends it. It writes "connected", "received <count> in order" (or "out of order") once it has
// the peer's messages (or the circuit has ended), "destroyed <status>", and one line
// "adv <class> <name> <description>" per advisory of the circuit.
TEST(VcHostSide, Run)
{
    ZINQ_CHILD_ONLY();
    FILE *out = fopen(env("ZINQ_TEST_RESULT").c_str(), "a");
    ASSERT_NE(out, nullptr);
    auto line = [&](const std::string &text) {
        fprintf(out, "%s\n", text.c_str());
        fflush(out);
    };
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    zinqTransport parent = 0;
    ASSERT_EQ(zinqTransport_Create(&parent, env("ZINQ_TEST_SERVICE").c_str(),
                                   env("ZINQ_TEST_NETWORK").c_str(),
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    zinqtest::VcSide side;
    const std::string connectTo = env("ZINQ_TEST_SUBJECT");
    if (connectTo.empty()) {
        const char *subject = nullptr;
        ASSERT_EQ(zinqTransport_CreateAcceptVc(&side.circuit, &subject, parent), ZINQ_OK);
        ASSERT_EQ(side.watch(queue, "data.>"), ZINQ_OK);
        line(std::string("subject ") + subject);
    } else {
        // Listening before the acceptor's answer can be handled.
        zinqtest::WorkerPause pause;
        ASSERT_TRUE(pause.holding());
        ASSERT_EQ(zinqTransport_CreateConnectVc(&side.circuit, connectTo.c_str(), parent),
                  ZINQ_OK);
        ASSERT_EQ(side.watch(queue, "data.>"), ZINQ_OK);
    }
    size_t written = 0;
    const std::string stop = env("ZINQ_TEST_STOP"), end = env("ZINQ_TEST_END");
    // Writes the advisories not yet written; whether the process is asked to end.
    auto pump = [&] {
        for (; written < side.advisories.size(); ++written) {
            const auto &a = side.advisories[written];
            line("adv " + a.cls + " " + a.name + " " + a.description);
        }
        return exists(stop);
    };
    auto ended = [&] {
        for (const auto &a : side.advisories)
            if (a.name == "VC.DISCONNECTED") return true;
        return false;
    };
    ASSERT_TRUE(zinqtest::dispatchUntil(
        queue, [&] { return pump() || side.saw("INFO", "VC.CONNECTED"); }, 60));
    line("connected");
    const zinq_u32 count = static_cast<zinq_u32>(atoi(env("ZINQ_TEST_COUNT").c_str()));
    if (count > 0) {
        const zinq_status sent = zinqtest::sendOnCircuit(side.circuit, "data.n", 1, count);
        if (sent != ZINQ_OK) line("send failed " + std::to_string(sent));
        zinqtest::dispatchUntil(
            queue, [&] { return pump() || ended() || side.received.size() >= count; }, 240);
        bool inOrder = true;
        for (size_t i = 0; i < side.received.size(); ++i)
            inOrder = inOrder && side.received[i] == i + 1;
        line("received " + std::to_string(side.received.size()) +
             (inOrder ? " in order" : " out of order"));
    }
    zinqtest::dispatchUntil(queue, [&] { return pump() || exists(end); }, 600);
    if (exists(end)) {
        line("destroyed " + std::to_string(zinqTransport_Destroy(side.circuit)));
        side.circuit = 0;
    }
    zinqtest::dispatchUntil(queue, pump, 600);
    fclose(out);
    zinq_Close();
}

// ---- the tests ----

void touch(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f != nullptr) fclose(f);
}

std::vector<std::string> lines(const zinqtest::ChildRun &child)
{
    std::vector<std::string> out;
    std::stringstream in(child.result());
    for (std::string text; std::getline(in, text);) out.push_back(text);
    return out;
}

// One side in a host, stopped (through its stop file) when it goes out of scope.
struct Side {
    zinqtest::TempDir files;
    std::unique_ptr<zinqtest::ChildRun> child = std::make_unique<zinqtest::ChildRun>();
    Side(Cluster &cluster, int host, std::vector<std::pair<std::string, std::string>> vars)
    {
        vars.push_back({"ZINQ_TEST_SERVICE", kService});
        vars.push_back({"ZINQ_TEST_NETWORK", cluster.networkSpec(host, kGroup)});
        vars.push_back({"ZINQ_TEST_END", files.file("end")});
        vars.push_back({"ZINQ_TEST_STOP", files.file("stop")});
        cluster.runClient(*child, host, "VcHostSide.Run", vars);
    }
    ~Side()
    {
        touch(files.file("stop"));
        if (child) child->wait(30);
    }
    // Kills the process at once (its results go with it).
    void kill() { child.reset(); }
    void endCircuit() { touch(files.file("end")); }
    bool has(const std::string &wanted) const
    {
        for (const auto &text : lines(*child))
            if (text == wanted) return true;
        return false;
    }
    bool waitFor(const std::string &text, double seconds = 60)
    {
        return zinqtest::waitFor([&] { return has(text); }, seconds);
    }
    // The lines that begin with `start`, without it.
    std::vector<std::string> starting(const std::string &start) const
    {
        std::vector<std::string> out;
        for (const auto &text : lines(*child))
            if (text.compare(0, start.size(), start) == 0) out.push_back(text.substr(start.size()));
        return out;
    }
    std::string subject()
    {
        std::string found;
        zinqtest::waitFor(
            [&] {
                auto s = starting("subject ");
                if (!s.empty()) found = s.front();
                return !found.empty();
            },
            60);
        return found;
    }
    std::string report() const { return child->result() + child->out() + child->err(); }
};

// Loss at a host: `percent` of the incoming datagrams of the daemons' service, chosen at
// random and counted.
bool countedLoss(Cluster &cluster, int host, int percent)
{
    return zinqtest::shell("ip netns exec " + cluster.netns(host) +
                           " nft 'add rule ip zqloss input udp dport " +
                           std::to_string(kServicePort) + " numgen random mod 100 < " +
                           std::to_string(percent) + " counter drop'") == 0;
}

// The datagrams a host's loss rule has dropped so far.
long dropped(Cluster &cluster, int host)
{
    const std::string rules = zinqtest::shellOutput("ip netns exec " + cluster.netns(host) +
                                                    " nft list chain ip zqloss input");
    const size_t at = rules.find("counter packets ");
    return at == std::string::npos ? -1 : atol(rules.c_str() + at + 16);
}

// Two hosts with their daemons, an acceptor on A and a connector on B, both connected.
struct Joined {
    Cluster cluster{2};
    std::unique_ptr<Side> a, b;

    // `loss`: the percentage of the datagrams between the daemons lost at each host; `scale`:
    // the circuits' time scale (ZINQ_TEST_VC_TIME_SCALE), empty for the real times.
    void join(zinq_u32 count, int loss, const std::string &scale = "")
    {
        ASSERT_TRUE(cluster.ok());
        for (int h = 0; h < 2; h++) cluster.startDaemon(h, {"-reliability", "20"});
        ASSERT_TRUE(cluster.daemon(0).ready() && cluster.daemon(1).ready()) << cluster.logs();
        if (loss > 0) {
            for (int h = 0; h < 2; h++) ASSERT_TRUE(countedLoss(cluster, h, loss));
        }
        using Vars = std::vector<std::pair<std::string, std::string>>;
        const std::string sent = std::to_string(count);
        Vars common{{"ZINQ_TEST_COUNT", sent}};
        if (!scale.empty()) common.push_back({"ZINQ_TEST_VC_TIME_SCALE", scale});
        a = std::make_unique<Side>(cluster, 0, common);
        const std::string subject = a->subject();
        ASSERT_EQ(subject.rfind("_INBOX.", 0), 0u) << subject << a->report() << cluster.logs();
        common.push_back({"ZINQ_TEST_SUBJECT", subject});
        b = std::make_unique<Side>(cluster, 1, common);
        ASSERT_TRUE(a->waitFor("connected") && b->waitFor("connected"))
            << a->report() << b->report() << cluster.logs();
        EXPECT_TRUE(a->has("adv INFO VC.CONNECTED -")) << a->report();
        EXPECT_TRUE(b->has("adv INFO VC.CONNECTED -")) << b->report();
    }
    ~Joined()
    {
        a.reset();
        b.reset();
    }
};

// 1000 messages each way arrive whole and in order, also when a tenth of the datagrams between
// the daemons are lost at each host (the daemons repair it; the circuit sees no gap). Then B
// destroys its circuit: A hears an orderly end, B (being destroyed) hears nothing.
TEST(MultiHostVc, DataInOrderBothWaysAlsoUnderLossThenAnOrderlyEnd)
{
    ZINQ_NEEDS_NAMESPACES();
    constexpr zinq_u32 kCount = 1000;
    for (int loss : {0, 10}) {
        Joined j;
        j.join(kCount, loss);
        if (HasFatalFailure()) return;
        const std::string whole = "received " + std::to_string(kCount) + " in order";
        EXPECT_TRUE(j.a->waitFor(whole, 120) && j.b->waitFor(whole, 120))
            << loss << "% " << j.a->report() << j.b->report() << j.cluster.logs();
        // The loss was real: both daemons lost datagrams of the other.
        if (loss > 0) {
            EXPECT_GT(dropped(j.cluster, 0), 0);
            EXPECT_GT(dropped(j.cluster, 1), 0);
        }
        j.b->endCircuit();
        ASSERT_TRUE(j.b->waitFor("destroyed 0")) << j.b->report();
        EXPECT_TRUE(j.a->waitFor("adv INFO VC.DISCONNECTED -", 60))
            << loss << "% " << j.a->report() << j.cluster.logs();
        EXPECT_EQ(j.a->starting("adv ").size(), 2u) << j.a->report();
        EXPECT_EQ(j.b->starting("adv ").size(), 1u) << j.b->report();
    }
}

// B's process is killed: its daemon reports its transport unreachable across the network, and
// A's circuit ends in order (INFO, no description).
TEST(MultiHostVc, AKilledPeerProcessEndsTheCircuitOnTheOtherHost)
{
    ZINQ_NEEDS_NAMESPACES();
    Joined j;
    j.join(10, 0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(j.a->waitFor("received 10 in order") && j.b->waitFor("received 10 in order"));
    j.b->kill();
    EXPECT_TRUE(j.a->waitFor("adv INFO VC.DISCONNECTED -", 60))
        << j.a->report() << j.cluster.logs();
    EXPECT_EQ(j.a->starting("adv ").size(), 2u) << j.a->report();
}

// The circuits' monitor period is 10 s: a side sends a heartbeat after 3 quiet periods and
// ends the circuit after 11 without a message from the peer. The tests below run on a time
// scale of 1/20 (a period of 0.5 s); one runs at the real times.
constexpr double kRealPeriod = 10.0;

// Seconds since `start`.
double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// B's daemon stops (SIGSTOP) for longer than a circuit's silence is borne: with no message nor
// heartbeat from B, A's circuit ends with "remote timeout" 8 to 11 periods after the stop (B's
// last heartbeat came at most 3 periods before it), and not before; a loaded machine's timers
// may be late by a few seconds, never early.
void silentPeerTimesTheCircuitOut(double scale, double lateness)
{
    const double period = kRealPeriod * scale;
    Joined j;
    j.join(0, 0, scale == 1.0 ? "" : std::to_string(scale));
    if (testing::Test::HasFatalFailure()) return;
    struct Continue {
        pid_t pid;
        ~Continue() { zinqtest::signalProcess(pid, SIGCONT); }
    } wake{j.cluster.daemon(1).pid()};
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(zinqtest::stopProcess(wake.pid));
    const bool ended =
        j.a->waitFor("adv ERROR VC.DISCONNECTED remote timeout", 11 * period + lateness);
    const double after = since(stopped);
    EXPECT_TRUE(ended) << "no end within " << 11 * period + lateness << " s" << j.a->report()
                       << j.cluster.logs();
    EXPECT_GE(after, 7 * period) << j.a->report();
    EXPECT_EQ(j.a->starting("adv ").size(), 2u) << j.a->report();
}

TEST(MultiHostVc, ASilentPeerHostTimesTheCircuitOut)
{
    ZINQ_NEEDS_NAMESPACES();
    silentPeerTimesTheCircuitOut(0.05, 10);
}

// The same at the real times: 80 to 110 s.
TEST(MultiHostVcSlow, ASilentPeerHostTimesTheCircuitOut)
{
    ZINQ_NEEDS_NAMESPACES();
    silentPeerTimesTheCircuitOut(1.0, 20);
}

// A circuit on which nothing is sent stays up for three times the silence that ends a circuit
// whose peer is gone: each side's heartbeats keep the other's silence short.
TEST(MultiHostVc, HeartbeatsKeepAnIdleCircuitAlivePastTheSilenceTime)
{
    ZINQ_NEEDS_NAMESPACES();
    constexpr double kScale = 0.05;
    Joined j;
    j.join(0, 0, std::to_string(kScale));
    if (HasFatalFailure()) return;
    const double silence = 11 * kRealPeriod * kScale;
    // Waited for the whole time: an end, on either side, would come in it.
    EXPECT_FALSE(zinqtest::waitFor(
        [&] { return j.a->starting("adv ").size() > 1 || j.b->starting("adv ").size() > 1; },
        3 * silence))
        << j.a->report() << j.b->report();
    EXPECT_EQ(j.a->starting("adv ").size(), 1u) << j.a->report();
    EXPECT_EQ(j.b->starting("adv ").size(), 1u) << j.b->report();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
