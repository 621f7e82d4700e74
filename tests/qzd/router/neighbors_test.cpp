// Neighbor links with real routing daemons on loopback: each qzrd's store is written by the
// configuration operations (this test is their driver), then the daemons find each other,
// agree on routes, notice a neighbor gone and back, and refuse whom they do not know.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <memory>
#include <string>

#include "libqz/store/recfile.h"
#include "libqz/msg/envelope.h"
#include "qzd/router/config.h"
#include "qzd/router/forward.h"
#include "qzd/router/protocol.h"
#include "qzd/router/zstream.h"
#include "support/daemon.h"
#include "support/rawhttp.h"
#include "routerkit.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Daemon;
using zinqtest::DaemonOptions;
using zinqtest::waitFor;
using routerkit::accepting;
using routerkit::connectTo;
using routerkit::FakeNeighbor;
using routerkit::instance;
using routerkit::listenOn;
using routerkit::neighbor;
using routerkit::passiveNeighbor;
using routerkit::Router;
using routerkit::routedData;
using routerkit::routerPort;

class Neighbors : public ::testing::Test {
protected:
    void SetUp() override { setenv("ZINQ_QZRD_HELLO_INTERVAL", "1", 1); }
    void TearDown() override { unsetenv("ZINQ_QZRD_HELLO_INTERVAL"); }
};

// With debug items 6 and 12 the routing frame says which connection's first hello it reads,
// when it makes an instance, and every hold on an instance: the instances table's, and one for
// each routing step, which gives it back.
TEST_F(Neighbors, DebugItemsSixAndTwelveTraceHellosAndTheHoldsOnAnInstance)
{
    Router r1;
    DaemonOptions o;
    o.program = "qzrd";
    o.args = {"-store", r1.store, "-log", "1", "-debug", "3", "6", "12"};
    r1.daemon = std::make_unique<Daemon>(o);
    r1.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R1");
        passiveNeighbor(c, "R1", "FAKE", r1);
    });
    r1.daemon->start();
    ASSERT_TRUE(accepting(r1.port)) << r1.daemon->log();
    FakeNeighbor fake(r1.port);
    ASSERT_TRUE(fake.hello("FAKE", 7));
    ASSERT_TRUE(r1.logHas("Connected to FAKE.")) << r1.daemon->log();
    EXPECT_TRUE(r1.logHas("processing hello on ipq 0x")) << r1.daemon->log();
    EXPECT_TRUE(r1.logHas("Created instance R1 (R1).")) << r1.daemon->log();
    // A step takes the instance from the table's 1 to 2 and gives it back, where it says.
    const std::string log = r1.daemon->log();
    const size_t retain = log.find("Retain for instance 0x");
    ASSERT_NE(retain, std::string::npos) << log;
    const size_t at = retain + strlen("Retain for instance ");
    const std::string pointer = log.substr(at, log.find(':', at) - at);
    EXPECT_NE(log.find("Retain for instance " + pointer + ": 2, (", retain), std::string::npos) << log;
    EXPECT_NE(log.find("Release for instance " + pointer + ": 1, (", retain), std::string::npos) << log;
    EXPECT_NE(log.find("qzd/router/timers.cpp, ", retain), std::string::npos) << log;
    EXPECT_EQ(r1.daemon->stop(SIGTERM), 0) << r1.daemon->err();
}

// A neighbor the router cannot reach has its host name looked up again now and then. A resolver
// that answers slowly (3 s a lookup, the test's hook in front of the lookup) holds no routing
// meanwhile: the router's hellos to a live neighbor keep their pace of one a second.
TEST_F(Neighbors, ASlowResolverHoldsNoRouting)
{
    setenv("ZINQ_QZRD_RESOLVE_DELAY", "3", 1);
    Router r1;
    r1.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R1");
        passiveNeighbor(c, "R1", "FAKE", r1);
        char err[256];
        // A host name, on a port where nothing listens: never reached, looked up again.
        ASSERT_EQ(qzrd::addNeighbor(c, "R1", "GHOST", "localhost", htons(static_cast<zinq_u16>(routerPort())),
                                    nullptr, htons(static_cast<zinq_u16>(r1.port)), 1, 0, nullptr, 0, err, sizeof err),
                  ZINQ_OK)
            << err;
    });
    r1.daemon->start();
    unsetenv("ZINQ_QZRD_RESOLVE_DELAY");
    ASSERT_TRUE(accepting(r1.port)) << r1.daemon->log();
    FakeNeighbor fake(r1.port);
    ASSERT_TRUE(fake.hello("FAKE", 7));
    ASSERT_TRUE(r1.logHas("Connected to FAKE.")) << r1.daemon->log();
    // Fifteen seconds of R1's hellos: several slow lookups of GHOST's name fall in them.
    using Clock = std::chrono::steady_clock;
    std::vector<Clock::time_point> hellos;
    const Clock::time_point end = Clock::now() + std::chrono::seconds(15);
    fake.readUntil(
        [&](const qzrd::ProtocolMessage &m) {
            if (m.kind == qzrd::Kind::Hello) hellos.push_back(Clock::now());
            return Clock::now() >= end;
        },
        30);
    ASSERT_GE(hellos.size(), 5u) << r1.daemon->log();
    double longest = 0;
    for (size_t i = 1; i < hellos.size(); ++i)
        longest = std::max(longest, std::chrono::duration<double>(hellos[i] - hellos[i - 1]).count());
    // One second apart; a loaded machine may stretch that, a held routing mutex by 3 s.
    EXPECT_LT(longest, 2.5) << hellos.size() << " hellos";
    EXPECT_EQ(r1.count("Disconnected from FAKE"), 0u) << r1.daemon->log();
    EXPECT_EQ(r1.daemon->stop(SIGTERM), 0) << r1.daemon->err();
}

TEST_F(Neighbors, ATriangleAgreesOnRoutesAndRoutesAroundAKilledRouter)
{
    Router r1, r2, r3;
    r1.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R1");
        neighbor(c, "R1", "R2", r2, r1, 1);
        neighbor(c, "R1", "R3", r3, r1, 5);
    });
    r2.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R2");
        neighbor(c, "R2", "R1", r1, r2, 1);
        neighbor(c, "R2", "R3", r3, r2, 1);
    });
    r3.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R3");
        neighbor(c, "R3", "R1", r1, r3, 5);
        neighbor(c, "R3", "R2", r2, r3, 1);
    });
    r1.daemon->start();
    r2.daemon->start();
    r3.daemon->start();
    ASSERT_TRUE(r1.logHas("Connected to R2.")) << r1.daemon->log();
    ASSERT_TRUE(r1.logHas("Connected to R3.")) << r1.daemon->log();
    ASSERT_TRUE(r3.logHas("Connected to R2.")) << r3.daemon->log();
    EXPECT_TRUE(r1.routeIs("R1", "R2", "R2", 1)) << r1.daemon->log();
    EXPECT_TRUE(r1.routeIs("R1", "R3", "R2", 2)) << r1.daemon->log();
    EXPECT_TRUE(r3.routeIs("R3", "R1", "R2", 2)) << r3.daemon->log();

    // R2 killed: the peer-gone reason, and R1 reaches R3 directly.
    r2.daemon->stop(SIGKILL);
    EXPECT_TRUE(r1.logHas("Disconnected from R2 (4).")) << r1.daemon->log();
    EXPECT_TRUE(r1.routeIs("R1", "R3", "R3", 5)) << r1.daemon->log();
    EXPECT_TRUE(r1.routeIs("R1", "R2", "unknown", 1000)) << r1.daemon->log();

    // R2 again, a new instance of it: connected again and the cheap path back.
    const size_t before = r1.count("Connected to R2.");
    r2.daemon->start();
    EXPECT_TRUE(waitFor([&] { return r1.count("Connected to R2.") > before; }, 20))
        << r1.daemon->log();
    EXPECT_TRUE(r1.routeIs("R1", "R3", "R2", 2)) << r1.daemon->log();
    // An orderly stop with every neighbor linked.
    EXPECT_EQ(r1.daemon->stop(SIGTERM), 0) << r1.daemon->err();
    EXPECT_EQ(r1.daemon->err().find("Sanitizer"), std::string::npos) << r1.daemon->err();
}

TEST_F(Neighbors, StrangersAreRefusedAcceptAnyTakesThemAndANameClashNeverEndsTheRouter)
{
    // R1 knows only R4, at another address; R6 accepts any neighbor on a port of its own.
    Router r1, r6, stranger, impostor, guest, clash;
    const int anyPort = routerPort();
    r1.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R1");
        char err[256];
        ASSERT_EQ(qzrd::addNeighbor(c, "R1", "R4", "127.0.0.2", htons(1), nullptr,
                                    htons(static_cast<zinq_u16>(r1.port)), 1, 0, nullptr, 0, err,
                                    sizeof err),
                  ZINQ_OK);
    });
    r6.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R6");
        char err[256];
        ASSERT_EQ(qzrd::enableAnyNeighbor(c, "R6", nullptr, htons(static_cast<zinq_u16>(anyPort)),
                                          3, 0, err, sizeof err),
                  ZINQ_OK)
            << err;
    });
    Router anyR6;
    anyR6.port = anyPort;
    stranger.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R9");
        neighbor(c, "R9", "R1", r1, stranger, 1);
    });
    impostor.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R4");
        neighbor(c, "R4", "R1", r1, impostor, 2);
    });
    guest.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R5");
        neighbor(c, "R5", "R6", anyR6, guest, 2);
    });
    clash.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R6");
        neighbor(c, "R6", "R6x", anyR6, clash, 2);
    });
    // The listening sides first, so that every connection is answered at the first attempt.
    r1.daemon->start();
    r6.daemon->start();
    ASSERT_TRUE(accepting(r1.port, r1.daemon->pid())) << r1.daemon->log() << r1.daemon->err();
    ASSERT_TRUE(accepting(anyPort));
    for (Router *r : {&stranger, &impostor, &guest, &clash}) r->daemon->start();
    EXPECT_TRUE(r1.logHas("Rejecting connection request from 'R9'. No such neighbor configured."))
        << r1.daemon->log();
    EXPECT_TRUE(r1.logHas("Rejecting connection request from 'R4' at 127.0.0.1: the neighbor is "
                          "configured at 127.0.0.2."))
        << r1.daemon->log();
    EXPECT_EQ(r1.count("Connected to"), 0u);
    EXPECT_TRUE(r6.logHas("Connected to R5.")) << r6.daemon->log();
    EXPECT_TRUE(guest.logHas("Connected to R6.")) << guest.daemon->log();
    EXPECT_TRUE(r6.routeIs("R6", "R5", "R5", 3)) << r6.daemon->log();
    EXPECT_TRUE(r6.logHas("Configuration error. Router name 'R6' is not globally unique."))
        << r6.daemon->log();
    // Still running, and still serving its neighbor.
    EXPECT_EQ(r6.daemon->wait(1), -1000);
    EXPECT_EQ(r6.count("Disconnected from R5"), 0u) << r6.daemon->log();
}

} // namespace

namespace {

// True when the router closed the connection (a read sees its end).
bool closedByPeer(int fd, double seconds)
{
    return waitFor(
        [&] {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) return false;
            char b[64];
            return recv(fd, b, sizeof b, MSG_DONTWAIT) == 0;
        },
        seconds);
}

TEST_F(Neighbors, ConnectionsThatNeverSayWhoTheyAreAreCappedRefusedAndGivenUp)
{
    Router r1;
    r1.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R1");
        char err[256];
        ASSERT_EQ(qzrd::addNeighbor(c, "R1", "R2", nullptr, 0, nullptr,
                                    htons(static_cast<zinq_u16>(r1.port)), 1, 0, nullptr, 0, err,
                                    sizeof err),
                  ZINQ_OK);
    });
    r1.daemon->start();
    ASSERT_TRUE(accepting(r1.port, r1.daemon->pid())) << r1.daemon->log() << r1.daemon->err();
    // A frame header that announces 4 GiB, and one that is no header: refused, closed, logged.
    const int huge = connectTo(r1.port);
    const zinq_u8 hugeHeader[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x99, 0x55, 0xEE, 0xAA};
    ASSERT_EQ(send(huge, hugeHeader, sizeof hugeHeader, 0), 8);
    EXPECT_TRUE(closedByPeer(huge, 10));
    EXPECT_TRUE(r1.logHas("Refused a frame from 127.0.0.1: impossible frame size.")) << r1.daemon->log();
    // Before its hello a connection sends nothing near that large either.
    const int big = connectTo(r1.port);
    const zinq_u8 bigHeader[8] = {0x00, 0x10, 0x00, 0x00, 0x99, 0x55, 0xEE, 0xAA};
    ASSERT_EQ(send(big, bigHeader, sizeof bigHeader, 0), 8);
    EXPECT_TRUE(closedByPeer(big, 10));
    close(big);
    const int junk = connectTo(r1.port);
    ASSERT_EQ(send(junk, "GET / HTTP/1.0\r\n", 16, 0), 16);
    EXPECT_TRUE(closedByPeer(junk, 10));
    EXPECT_TRUE(r1.logHas("Refused a frame from 127.0.0.1: no frame header.")) << r1.daemon->log();
    close(huge);
    close(junk);

    // Twenty silent connections from one address: no more than eight are kept.
    std::vector<int> silent;
    for (int i = 0; i < 20; ++i) silent.push_back(connectTo(r1.port));
    waitFor([&] { return false; }, 1.5);
    int closed = 0;
    for (int fd : silent) closed += closedByPeer(fd, 0.1) ? 1 : 0;
    EXPECT_EQ(closed, 12);
    // A partial header is kept waiting like silence, and given up with it after 30 s.
    const zinq_u8 partial[5] = {0x00, 0x00, 0x00, 0x40, 0x99};
    int last = silent.back();
    ASSERT_EQ(send(last, partial, sizeof partial, 0), 5);
    EXPECT_TRUE(closedByPeer(last, 40));
    for (int fd : silent) close(fd);
    EXPECT_EQ(r1.daemon->wait(0.1), -1000);
}

} // namespace

namespace {

// A TCP relay that records what goes from the connecting side to the target.
class RecordingRelay {
public:
    explicit RecordingRelay(int target) : target_(target)
    {
        listen_ = listenOn(port_);
        EXPECT_GE(listen_, 0);
        thread_ = std::thread([this] { run(); });
    }
    ~RecordingRelay()
    {
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }
    std::vector<zinq_u8> recorded()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return recorded_;
    }

private:
    void run()
    {
        int a = -1, b = -1;
        while (!stop_) {
            std::vector<pollfd> fds = {{listen_, POLLIN, 0}};
            if (a >= 0) fds.push_back({a, POLLIN, 0});
            if (b >= 0) fds.push_back({b, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            if (fds[0].revents != 0 && a < 0) {
                a = accept(listen_, nullptr, nullptr);
                b = connectTo(target_);
                if (b < 0) {
                    // The target does not listen yet: the connecting side tries again.
                    close(a);
                    a = -1;
                }
                continue;
            }
            char buf[65536];
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                const bool fromA = fds[i].fd == a;
                const ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    close(a);
                    close(b);
                    a = b = -1;
                    break;
                }
                if (fromA) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    recorded_.insert(recorded_.end(), buf, buf + n);
                }
                (void)!send(fromA ? b : a, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
            }
        }
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }

    int target_;
    int port_ = zinqtest::unusedPort();
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<zinq_u8> recorded_;
};

// The recorded bytes walked frame by frame from the start: the count of plain frames, and
// where a marker stands at a frame boundary (npos when none).
std::pair<size_t, size_t> walkPlain(const std::vector<zinq_u8> &b)
{
    size_t at = 0, frames = 0;
    while (at + 8 <= b.size()) {
        if (b[at] == qzrd::kCompressionMarker) return {frames, at};
        const zinq_u32 size = (zinq_u32{b[at]} << 24) | (zinq_u32{b[at + 1]} << 16) |
                              (zinq_u32{b[at + 2]} << 8) | b[at + 3];
        if (b[at + 4] != 0x99 || b[at + 5] != 0x55 || size < 8) break;
        at += size;
        ++frames;
    }
    return {frames, std::string::npos};
}

TEST_F(Neighbors, CompressionOnBothSidesSwitchesAfterPlainFramesAndOneSideStaysPlain)
{
    Router r1, r2, r3, r4;
    RecordingRelay toR2(r2.port), toR4(r4.port);
    Router relayR2, relayR4;
    relayR2.port = toR2.port();
    relayR4.port = toR4.port();
    char err[256];
    auto compressed = [&](qzrd::RoutingConfig &c, const char *self, const char *name,
                          const Router *peer, const Router &me, zinq_u32 compression) {
        ASSERT_EQ(qzrd::addNeighbor(c, self, name, peer != nullptr ? "127.0.0.1" : nullptr,
                                    peer != nullptr ? htons(static_cast<zinq_u16>(peer->port)) : 0,
                                    nullptr, htons(static_cast<zinq_u16>(me.port)), 1, 0, nullptr,
                                    compression, err, sizeof err),
                  ZINQ_OK)
            << err;
    };
    // R1 and R2 both want compression; R3 wants it, R4 not. R2 and R4 only listen, so that
    // the one connection goes through the relay.
    r1.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R1");
        compressed(c, "R1", "R2", &relayR2, r1, 1);
    });
    r2.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R2");
        compressed(c, "R2", "R1", nullptr, r2, 1);
    });
    r3.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R3");
        compressed(c, "R3", "R4", &relayR4, r3, 1);
    });
    r4.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R4");
        compressed(c, "R4", "R3", nullptr, r4, 0);
    });
    r2.withPages();
    // The listening sides first, so that the relays reach them at the first attempt.
    for (Router *r : {&r2, &r4}) {
        r->daemon->start();
        ASSERT_TRUE(accepting(r->port, r->daemon->pid())) << r->daemon->log();
    }
    for (Router *r : {&r1, &r3}) r->daemon->start();
    ASSERT_TRUE(r1.logHas("Connected to R2.")) << r1.daemon->log();
    ASSERT_TRUE(r2.logHas("Connected to R1.")) << r2.daemon->log();
    EXPECT_TRUE(r2.routeIs("R2", "R1", "R1", 1)) << r2.daemon->log();
    // Hellos go on after the switch.
    waitFor([] { return false; }, 3);
    const auto both = toR2.recorded();
    const auto [plainFrames, marker] = walkPlain(both);
    EXPECT_GE(plainFrames, 1u);
    ASSERT_NE(marker, std::string::npos);
    ASSERT_GT(both.size(), marker + 2);
    EXPECT_EQ(both[marker + 1], 0x78); // a zlib stream follows
    // Everything R2 got inflates back to whole frames.
    qzrd::NegotiatedStream reader(true);
    std::vector<zinq_u8> plain;
    std::string why;
    ASSERT_EQ(reader.decode(both.data(), both.size(), &plain, 1u << 24, &why), 0) << why;
    EXPECT_TRUE(reader.inputCompressed());
    EXPECT_EQ(walkPlain(plain).second, std::string::npos);
    EXPECT_GT(walkPlain(plain).first, plainFrames);
    // R2's statistics page counts the compressed bytes both ways (its only row is link 1).
    const std::string stats = r2.page("router_connection_state?R2:1");
    const size_t at = stats.find("<td>Compressed bytes</td><td>");
    ASSERT_NE(at, std::string::npos) << stats;
    unsigned long long in = 0, out = 0;
    ASSERT_EQ(sscanf(stats.c_str() + at, "<td>Compressed bytes</td><td>%llu</td><td>%llu</td>", &in, &out), 2);
    EXPECT_GT(in, 0u);
    EXPECT_GT(out, 0u);
    EXPECT_NE(stats.find("<td>Compression</td><td>YES</td>"), std::string::npos);

    ASSERT_TRUE(r3.logHas("Connected to R4.")) << r3.daemon->log();
    EXPECT_TRUE(r3.logHas("Warning: Could not use compression because neighbor 'R4' is not "
                          "configured to use compression"))
        << r3.daemon->log();
    EXPECT_TRUE(r4.logHas("Warning: Could not use compression. Neighbor 'R3' requested using "
                          "compression while this router is not configured to use compression."))
        << r4.daemon->log();
    waitFor([] { return false; }, 2);
    const auto one = toR4.recorded();
    const auto [frames, none] = walkPlain(one);
    EXPECT_EQ(none, std::string::npos);
    EXPECT_GE(frames, 3u);
}

} // namespace

namespace {

int shell(const std::string &command)
{
    return system((command + " >/dev/null 2>&1").c_str());
}

// A network namespace of its own with its own /etc/hosts (ip netns exec puts
// /etc/netns/<name>/hosts in place of it), removed with everything in it.
class HostsNamespace {
public:
    HostsNamespace() : name_("zqr" + std::to_string(getpid()))
    {
        ok_ = geteuid() == 0 && shell("ip netns add " + name_) == 0 &&
              shell("ip netns exec " + name_ + " ip link set lo up") == 0 &&
              shell("mkdir -p /etc/netns/" + name_) == 0;
        if (ok_) setHosts("127.0.0.1 localhost\n", false);
    }
    ~HostsNamespace()
    {
        shell("ip netns del " + name_);
        shell("rm -rf /etc/netns/" + name_);
    }
    bool ok() const { return ok_; }
    std::vector<std::string> prefix() const { return {"ip", "netns", "exec", name_}; }
    // Written in place, so that a daemon that has the file mounted sees the change.
    void setHosts(const std::string &text, bool append)
    {
        FILE *f = fopen(("/etc/netns/" + name_ + "/hosts").c_str(), append ? "a" : "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }

private:
    std::string name_;
    bool ok_ = false;
};

TEST_F(Neighbors, AHostNameThatResolvesLaterIsPickedUp)
{
    HostsNamespace ns;
    if (!ns.ok()) {
        if (zinqtest::mustNotSkip()) FAIL() << "needs ip netns (install-deps)";
        GTEST_SKIP() << "needs root and ip netns";
    }
    Router r1, r2;
    for (Router *r : {&r1, &r2}) {
        DaemonOptions o;
        o.program = "qzrd";
        o.prefix = ns.prefix();
        o.args = {"-store", r->store, "-log", "1", "-debug", "3"};
        r->daemon = std::make_unique<Daemon>(o);
    }
    char err[256];
    r1.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R1");
        ASSERT_EQ(qzrd::addNeighbor(c, "R1", "R2", "zq-late-r2", htons(static_cast<zinq_u16>(r2.port)),
                                    nullptr, htons(static_cast<zinq_u16>(r1.port)), 1, 0, nullptr, 0,
                                    err, sizeof err),
                  ZINQ_OK)
            << err;
    });
    r2.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R2");
        ASSERT_EQ(qzrd::addNeighbor(c, "R2", "R1", nullptr, 0, nullptr,
                                    htons(static_cast<zinq_u16>(r2.port)), 1, 0, nullptr, 0, err,
                                    sizeof err),
                  ZINQ_OK);
    });
    r1.daemon->start();
    r2.daemon->start();
    EXPECT_TRUE(r1.logHas("Unable to resolve host specification 'zq-late-r2'.")) << r1.daemon->log();
    EXPECT_FALSE(r1.logHas("Connected to R2.", 4));
    ns.setHosts("127.0.0.1 zq-late-r2\n", true);
    EXPECT_TRUE(r1.logHas("Connected to R2.")) << r1.daemon->log();
    EXPECT_TRUE(r2.logHas("Connected to R1.")) << r2.daemon->log();
}

} // namespace

namespace {

TEST_F(Neighbors, AnUnverifiedConnectionNeverDisplacesALinkThatIsUp)
{
    // R1 knows R2 only by name (passive): a second router calling itself R2 cannot take the
    // place of the R2 that is up.
    Router r1, r2, impostor;
    r1.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R1");
        char err[256];
        ASSERT_EQ(qzrd::addNeighbor(c, "R1", "R2", nullptr, 0, nullptr,
                                    htons(static_cast<zinq_u16>(r1.port)), 1, 0, nullptr, 0, err,
                                    sizeof err),
                  ZINQ_OK);
    });
    r2.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R2");
        neighbor(c, "R2", "R1", r1, r2, 1);
    });
    impostor.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R2");
        neighbor(c, "R2", "R1", r1, impostor, 1);
    });
    r1.daemon->start();
    ASSERT_TRUE(accepting(r1.port, r1.daemon->pid())) << r1.daemon->log() << r1.daemon->err();
    r2.daemon->start();
    ASSERT_TRUE(r1.logHas("Connected to R2.")) << r1.daemon->log();
    impostor.daemon->start();
    waitFor([] { return false; }, 5);
    EXPECT_EQ(r1.count("Connected to R2."), 1u) << r1.daemon->log();
    EXPECT_EQ(r1.count("Disconnected from R2"), 0u) << r1.daemon->log();
    EXPECT_EQ(impostor.count("Connected to R1."), 0u) << impostor.daemon->log();
}

} // namespace

namespace {


TEST_F(Neighbors, APeerThatRestartedIsTakenDownAndItsDumpsAnswered)
{
    Router r1;
    r1.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R1");
        char err[256];
        ASSERT_EQ(qzrd::addNeighbor(c, "R1", "R2", nullptr, 0, nullptr,
                                    htons(static_cast<zinq_u16>(r1.port)), 4, 0, nullptr, 0, err,
                                    sizeof err),
                  ZINQ_OK);
    });
    r1.daemon->start();
    ASSERT_TRUE(accepting(r1.port, r1.daemon->pid())) << r1.daemon->log() << r1.daemon->err();
    FakeNeighbor r2(r1.port);
    ASSERT_TRUE(r2.connected());
    ASSERT_TRUE(r2.hello("R2", 100));
    ASSERT_TRUE(r2.readUntil(
        [](const auto &msg) { return msg.kind == qzrd::Kind::Hello && msg.hello.name == "R1"; },
        10));
    EXPECT_TRUE(r1.logHas("Connected to R2.")) << r1.daemon->log();

    // A full dump asked for is answered with one marked 2 that holds R1's link to R2.
    qzrd::Links ask;
    ask.stype = 1;
    ask.links = {{"R2", "R1", 1, 0, 4}};
    zinqMsg m = nullptr;
    zinq_status s = qzrd::buildLinks(ask, &m);
    ASSERT_TRUE(r2.send(s, m));
    EXPECT_TRUE(r2.readUntil(
        [](const auto &msg) {
            if (msg.kind != qzrd::Kind::Links || msg.links.stype != 2) return false;
            for (const auto &l : msg.links.links)
                if (l.start == "R1" && l.end == "R2" && l.cost == 4) return true;
            return false;
        },
        10));
    EXPECT_TRUE(r1.routeIs("R1", "R2", "R2", 4)) << r1.daemon->log();

    // Counts no router sends: dropped with a line, the link stays.
    qzrd::Links flood;
    for (int i = 0; i < 1100; ++i) flood.links.push_back({"R2", "N" + std::to_string(i), 1, 0, 1});
    s = qzrd::buildLinks(flood, &m);
    ASSERT_TRUE(r2.send(s, m));
    EXPECT_TRUE(r1.logHas("Dropped a \"links\" message from 127.0.0.1: more than 1024 link records."))
        << r1.daemon->log();

    // The same incarnation again changes nothing; another one is a restarted peer.
    ASSERT_TRUE(r2.hello("R2", 100));
    ASSERT_TRUE(r2.hello("R2", 101));
    EXPECT_TRUE(r1.logHas("Disconnected from R2 (8).")) << r1.daemon->log();
    EXPECT_EQ(r1.count("Disconnected from R2"), 1u) << r1.daemon->log();
}

} // namespace

namespace {

TEST_F(Neighbors, ASeekAnyNeighborTakesThePeersNameAndSeeksAgainWhenDown)
{
    // R1 seeks whoever answers at a port the test listens on.
    const int port = routerPort();
    const int listener = listenOn(port);
    ASSERT_GE(listener, 0);
    Router r1;
    r1.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R1");
        char err[256];
        ASSERT_EQ(qzrd::addNeighbor(c, "R1", nullptr, "127.0.0.1", htons(static_cast<zinq_u16>(port)),
                                    nullptr, 0, 2, 0, nullptr, 0, err, sizeof err),
                  ZINQ_OK)
            << err;
    });
    r1.daemon->start();
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    const int fd = accept(listener, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    {
        // The connection the test accepted is R1's; the test answers as "Somebody".
        std::vector<zinq_u8> bytes;
        qzrd::Hello h;
        h.name = "Somebody";
        h.inst = 7;
        zinqMsg m = nullptr;
        ASSERT_EQ(qzrd::buildHello(h, &m), ZINQ_OK);
        ASSERT_EQ(qzrd::frameBytes(m, &bytes), ZINQ_OK);
        zinqMsg_Destroy(m);
        ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
        EXPECT_TRUE(r1.logHas("Connected to Somebody.")) << r1.daemon->log();
    }
    close(fd);
    // Down, the row is "Any-name at 127.0.0.1" again and seeks the next one to answer.
    EXPECT_TRUE(r1.logHas("Disconnected from Somebody (4).")) << r1.daemon->log();
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    const int again = accept(listener, nullptr, nullptr);
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
    close(listener);
}

} // namespace

namespace {

// Labelled slow (tests/qzd_limits.cmake): the liveness check runs every 5 s and gives up at the
// 14th without traffic.
// The liveness check at `scale` times its real interval (the routing timers' test scale).
void silentNeighborIsTakenDown(double scale)
{
    if (scale != 1) setenv("ZINQ_QZRD_TIME_SCALE", std::to_string(scale).c_str(), 1);
    // R3's address is a port that takes R1's connection and then says nothing: a peer that
    // hangs before its hello. R1 gives that connection up like a silent link and connects anew.
    const int port = routerPort();
    const int listener = listenOn(port);
    ASSERT_GE(listener, 0);
    Router r1;
    const std::string service = std::to_string(zinqtest::unusedPort());
    r1.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R1");
        char err[256];
        ASSERT_EQ(qzrd::addNeighbor(c, "R1", "R2", nullptr, 0, nullptr,
                                    htons(static_cast<zinq_u16>(r1.port)), 1, 0, nullptr, 0, err,
                                    sizeof err),
                  ZINQ_OK);
        ASSERT_EQ(qzrd::addNeighbor(c, "R1", "R3", "127.0.0.1", htons(static_cast<zinq_u16>(port)),
                                    nullptr, 0, 1, 0, nullptr, 0, err, sizeof err),
                  ZINQ_OK)
            << err;
        ASSERT_EQ(qzrd::addLocal(c, "R1", "N", service.c_str(), nullptr, 0, 1, err, sizeof err),
                  ZINQ_OK)
            << err;
    });
    r1.daemon->start();
    unsetenv("ZINQ_QZRD_TIME_SCALE");
    ASSERT_TRUE(r1.logHas("/N: through ")) << r1.daemon->log();
    ASSERT_TRUE(accepting(r1.port, r1.daemon->pid())) << r1.daemon->log() << r1.daemon->err();
    FakeNeighbor r2(r1.port);
    ASSERT_TRUE(r2.hello("R2", 1));
    ASSERT_TRUE(r1.logHas("Connected to R2.")) << r1.daemon->log();
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20000), 1);
    const int stuck = accept(listener, nullptr, nullptr);
    ASSERT_GE(stuck, 0);
    // Nothing more from R2: down between 65 and 75 s later (scaled), not before.
    EXPECT_FALSE(r1.logHas("Disconnected from R2", 60 * scale));
    EXPECT_FALSE(closedByPeer(stuck, 0));
    EXPECT_TRUE(r1.logHas("Disconnected from R2 due to absence of heartbeats.", 20 * scale + 10))
        << r1.daemon->log();
    // The connection that never came up is closed by the same silence, and R1 tries again.
    EXPECT_TRUE(closedByPeer(stuck, 20));
    close(stuck);
    EXPECT_EQ(r1.count("Connected to R3"), 0u);
    // accept() only once a connection waits: it would block the test for good otherwise.
    ASSERT_EQ(poll(&p, 1, 35000), 1);
    const int again = accept(listener, nullptr, nullptr);
    EXPECT_GE(again, 0);
    if (again >= 0) close(again);
    close(listener);
    // A local network has no heartbeat link of its own: it stays, and stays on its route.
    EXPECT_EQ(r1.count("Disconnected from"), 1u) << r1.daemon->log();
    const std::string log = r1.daemon->log();
    const size_t table = log.rfind("0: Routing Table for R1:");
    ASSERT_NE(table, std::string::npos);
    const size_t local = log.find("/N: through ", table);
    ASSERT_NE(local, std::string::npos) << log;
    const std::string line = log.substr(local, log.find('\n', local) - local);
    EXPECT_EQ(line.find("unknown"), std::string::npos) << log.substr(table);
}

// At the real times (the slow one) and at a tenth of them.
TEST_F(Neighbors, ANeighborSilentForSeventySecondsIsTakenDownButNotTheLocalNetwork)
{
    silentNeighborIsTakenDown(1);
}

TEST_F(Neighbors, ANeighborSilentForFourteenChecksIsTakenDownAtATenthOfTheRealTimes)
{
    silentNeighborIsTakenDown(0.1);
}

} // namespace

namespace {

// The certificate a secure routing daemon holds for itself: made at its first start and shown
// to anyone who opens a TLS connection to it (its client port presents the same one).
// The certificate the daemon's holder made, as its HTTPS listener presents it (the same slot
// serves the links to neighbors). The daemon serves HTTPS from then on.
std::string holderCertificate(Router &r)
{
    r.withHttps();
    if (r.daemon->start() <= 0) return "";
    const std::string file = r.dir.file("holder.pem");
    const std::string command = "openssl s_client -connect 127.0.0.1:" +
                                std::to_string(r.https) +
                                " </dev/null 2>/dev/null | openssl x509 -out '" + file +
                                "' 2>/dev/null";
    waitFor([&] { return system(command.c_str()) == 0; }, 20);
    r.daemon->stop(SIGTERM);
    return zinqtest::readFile(file);
}

void secureNeighbor(qzrd::RoutingConfig &c, const char *self, const char *name, int remotePort,
                    const Router &me, const std::string &pem)
{
    char err[256];
    ASSERT_EQ(qzrd::addNeighbor(c, self, name, remotePort != 0 ? "127.0.0.1" : nullptr,
                                htons(static_cast<zinq_u16>(remotePort)), nullptr,
                                htons(static_cast<zinq_u16>(me.port)), 1, 1,
                                pem.empty() ? nullptr : pem.c_str(), 0, err, sizeof err),
              ZINQ_OK)
        << err;
}

// What neither a log nor standard error of a daemon may hold: its key and the key's pass
// phrase (nor a sanitizer's report).
void expectNothingSecret(const Router &r)
{
    for (const std::string &text : {r.daemon->log(), r.daemon->err()}) {
        EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos) << text;
        EXPECT_EQ(text.find("tulvemik"), std::string::npos) << text;
        EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    }
}

// True when `bytes` is a run of TLS records from its first byte (the last may be cut).
bool tlsRecordsOnly(const std::vector<zinq_u8> &bytes)
{
    size_t at = 0, records = 0;
    while (at + 5 <= bytes.size()) {
        const zinq_u8 type = bytes[at];
        if (type < 20 || type > 23 || bytes[at + 1] != 3) return false;
        at += 5 + ((size_t{bytes[at + 3]} << 8) | bytes[at + 4]);
        ++records;
    }
    return records > 2;
}

// A page over HTTPS (curl, the daemon's own certificate not checked).
std::string httpsPage(int port, const std::string &path)
{
    std::string out;
    FILE *p = popen(("curl -sk https://127.0.0.1:" + std::to_string(port) + path + " 2>/dev/null").c_str(), "r");
    char buffer[4096];
    size_t n;
    while (p != nullptr && (n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    if (p != nullptr) pclose(p);
    return out;
}

void secureNeighborsLink(const char *program)
{
    Router r1(program), r2(program);
    const std::string c1 = holderCertificate(r1), c2 = holderCertificate(r2);
    ASSERT_NE(c1.find("BEGIN CERTIFICATE"), std::string::npos) << r1.daemon->log();
    ASSERT_NE(c2.find("BEGIN CERTIFICATE"), std::string::npos) << r2.daemon->log();
    ASSERT_NE(c1, c2);
    // R2 only listens, so every byte from R1 to R2 passes the recording relay.
    RecordingRelay toR2(r2.port);
    r1.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R1");
        secureNeighbor(c, "R1", "R2", toR2.port(), r1, c2);
    });
    r2.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R2");
        secureNeighbor(c, "R2", "R1", 0, r2, c1);
    });
    r2.daemon->start();
    ASSERT_TRUE(accepting(r2.port, r2.daemon->pid())) << r2.daemon->log() << r2.daemon->err();
    r1.daemon->start();
    ASSERT_TRUE(r1.logHas("Connected to R2.")) << r1.daemon->log();
    ASSERT_TRUE(r2.logHas("Connected to R1.")) << r2.daemon->log();
    // Link state went both ways over the link.
    EXPECT_TRUE(r1.routeIs("R1", "R2", "R2", 1)) << r1.daemon->log();
    EXPECT_TRUE(r2.routeIs("R2", "R1", "R1", 1)) << r2.daemon->log();
    // On the wire: TLS records only, no frame and no name in the clear.
    const std::vector<zinq_u8> wire = toR2.recorded();
    EXPECT_TRUE(tlsRecordsOnly(wire)) << wire.size();
    const std::string clear(wire.begin(), wire.end());
    EXPECT_EQ(clear.find("hello"), std::string::npos);
    EXPECT_EQ(clear.find(std::string("\x99\x55\xEE\xAA", 4)), std::string::npos);
    EXPECT_EQ(r1.count("certificate"), 0u) << r1.daemon->log();
    EXPECT_EQ(r2.count("certificate"), 0u) << r2.daemon->log();
    // The configuration and certificate pages answer over HTTPS.
    const std::string routers = httpsPage(r1.https, "/routers");
    EXPECT_NE(routers.find("R1"), std::string::npos) << routers;
    EXPECT_EQ(routers.find("Server Error"), std::string::npos) << routers;
    const std::string certificates = httpsPage(r1.https, "/certificates");
    EXPECT_NE(certificates.find("Certificate #1"), std::string::npos) << certificates;
    EXPECT_EQ(r1.daemon->stop(SIGTERM), 0) << r1.daemon->err();
    EXPECT_EQ(r2.daemon->stop(SIGTERM), 0) << r2.daemon->err();
    expectNothingSecret(r1);
    expectNothingSecret(r2);
}

// Both routing programs carry the certificate holder: each serves HTTPS with it and links its
// secure neighbors with it.
TEST_F(Neighbors, SecureNeighborsLinkOverTlsEachPinningTheOthersHolderCertificate)
{
    for (const char *program : {"qzsrd", "qzrd"}) {
        SCOPED_TRACE(program);
        secureNeighborsLink(program);
    }
}

TEST_F(Neighbors, SecureNeighborsRefuseAnotherCertificateNoneAndPlainPeers)
{
    // R1 pins R2 to the real R2's certificate; the daemon that answers as R2 holds its own.
    Router r1("qzsrd"), realR2("qzsrd"), impostor("qzsrd"), plainR2, plainR4;
    Router r1Plain; // R1's plain port (its neighbor R3)
    const std::string c1 = holderCertificate(r1), c2 = holderCertificate(realR2);
    ASSERT_NE(c1.find("BEGIN CERTIFICATE"), std::string::npos);
    ASSERT_NE(c2.find("BEGIN CERTIFICATE"), std::string::npos);
    r1.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R1");
        secureNeighbor(c, "R1", "R2", impostor.port, r1, c2);
        secureNeighbor(c, "R1", "R4", 0, r1, ""); // secure, but nothing to compare with
        // A certificate's header around no certificate: kept by the store, refused at start.
        secureNeighbor(c, "R1", "R5", 0, r1,
                       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
        neighbor(c, "R1", "R3", realR2, r1Plain, 1);
    });
    impostor.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R2");
        secureNeighbor(c, "R2", "R1", r1.port, impostor, c1); // the right one for R1
    });
    r1.daemon->start();
    ASSERT_TRUE(accepting(r1.port, r1.daemon->pid())) << r1.daemon->log() << r1.daemon->err();
    impostor.daemon->start();
    EXPECT_TRUE(r1.logHas("Could not add neighbor 'R5' to instance 'R1': Neighbor's PEM data is "
                          "not valid."))
        << r1.daemon->log();
    // Both ways refused with the texts; neither side ever brings the link up.
    EXPECT_TRUE(r1.logHas("Failed to complete connection to neighbor R2 because that neighbor did "
                          "not provide correct certificate."))
        << r1.daemon->log();
    EXPECT_TRUE(r1.logHas("Rejecting incoming connection attempt from neighbor who claims to be "
                          "R2, but did not provide correct certificate."))
        << r1.daemon->log();
    waitFor([] { return false; }, 3);
    EXPECT_EQ(r1.count("Connected to"), 0u) << r1.daemon->log();
    EXPECT_EQ(impostor.count("Connected to"), 0u) << impostor.daemon->log();
    EXPECT_EQ(impostor.daemon->stop(SIGTERM), 0) << impostor.daemon->err();
    expectNothingSecret(impostor);

    // A plain connection naming a secure neighbor, on R1's plain port: it presents nothing.
    const size_t rejected = r1.count("Rejecting incoming connection attempt from neighbor who "
                                     "claims to be R2");
    plainR2.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R2");
        neighbor(c, "R2", "R1", r1Plain, plainR2, 1);
    });
    plainR4.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R4");
        neighbor(c, "R4", "R1", r1Plain, plainR4, 1);
    });
    plainR2.daemon->start();
    plainR4.daemon->start();
    EXPECT_TRUE(waitFor(
        [&] {
            return r1.count("Rejecting incoming connection attempt from neighbor who claims to be "
                            "R2") > rejected;
        },
        20))
        << r1.daemon->log();
    EXPECT_TRUE(r1.logHas("Connection 'R4' that requires SSL does not specify a peer certificate."))
        << r1.daemon->log();
    plainR2.daemon->stop(SIGTERM);
    plainR4.daemon->stop(SIGTERM);

    // A plain hello on the secure port: the TLS handshake fails and the hello is never read.
    const size_t before = r1.count("R9");
    qzrd::Hello h;
    h.name = "R9";
    h.inst = 1;
    zinqMsg m = nullptr;
    ASSERT_EQ(qzrd::buildHello(h, &m), ZINQ_OK);
    std::vector<zinq_u8> frame;
    ASSERT_EQ(qzrd::frameBytes(m, &frame), ZINQ_OK);
    zinqMsg_Destroy(m);
    const int fd = connectTo(r1.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    EXPECT_TRUE(closedByPeer(fd, 10));
    close(fd);
    waitFor([] { return false; }, 1);
    EXPECT_EQ(r1.count("R9"), before) << r1.daemon->log();
    EXPECT_EQ(r1.count("Connected to"), 0u) << r1.daemon->log();
    EXPECT_EQ(r1.daemon->stop(SIGTERM), 0) << r1.daemon->err();
    expectNothingSecret(r1);
}

// The plain routing daemon has no TLS: its secure neighbors never link, whichever side
// connects, and on a plain port the one that names a secure neighbor is refused as presenting
// no certificate.
} // namespace

namespace {

// A neighbor that asks for more subjects than any network holds is cut off at the bound,
// with one line, and the router goes on serving the link.
TEST_F(Neighbors, ANeighborAskingForAbsurdlyManySubjectsIsBoundedAndLogged)
{
    Router r1;
    r1.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R1");
        char err[256];
        ASSERT_EQ(qzrd::addNeighbor(c, "R1", "R2", nullptr, 0, nullptr,
                                    htons(static_cast<zinq_u16>(r1.port)), 1, 0, nullptr, 0, err,
                                    sizeof err),
                  ZINQ_OK);
    });
    r1.daemon->start();
    ASSERT_TRUE(accepting(r1.port, r1.daemon->pid())) << r1.daemon->log() << r1.daemon->err();
    FakeNeighbor r2(r1.port);
    ASSERT_TRUE(r2.connected());
    ASSERT_TRUE(r2.hello("R2", 100));
    ASSERT_TRUE(r1.logHas("Connected to R2.")) << r1.daemon->log();
    // 13 messages of 8192 subjects: past the bound of 100 000.
    for (int batch = 0; batch < 13; ++batch) {
        qzrd::Subscription sub;
        sub.kind = qzrd::Kind::Rsub;
        sub.sources = {"R2"};
        for (int i = 0; i < 8192; ++i)
            sub.subjects.push_back("s." + std::to_string(batch) + "." + std::to_string(i));
        zinqMsg m = nullptr;
        const zinq_status s = qzrd::buildSubscription(sub, &m);
        ASSERT_TRUE(r2.send(s, m));
    }
    // R1 takes the hundred thousand subjects in first, a minute and more of a starved core
    // under TSan: the line is waited for while it is at work.
    const std::string bounded = "Neighbor R2 asks for more than 100000 subjects: further subscriptions "
                                "are dropped.";
    EXPECT_TRUE(zinqtest::waitWhileWorking(
        r1.daemon->pid(), [&] { return r1.daemon->log().find(bounded) != std::string::npos; }))
        << r1.daemon->log().substr(0, 4000);
    EXPECT_EQ(r1.count("asks for more than"), 1u);
    // The link stays: a hello is still answered.
    ASSERT_TRUE(r2.hello("R2", 100));
    EXPECT_TRUE(r2.readUntil(
        [](const auto &msg) { return msg.kind == qzrd::Kind::Hello && msg.hello.name == "R1"; }, 20));
    EXPECT_EQ(r1.daemon->stop(SIGTERM), 0) << r1.daemon->err();
}

} // namespace

namespace {

// Data is taken only from the neighbor on the route back to its source: from there it goes on
// to the neighbor that asked for that source; a copy of another source's data on the same link
// is dropped, and -log 4 says so.
TEST_F(Neighbors, DataOffTheRouteBackToItsSourceIsDropped)
{
    Router r1;
    DaemonOptions o;
    o.program = "qzrd";
    o.args = {"-store", r1.store, "-log", "5", "-debug", "3"};
    r1.daemon = std::make_unique<Daemon>(o);
    r1.configure([&](qzrd::RoutingConfig &c) {
        instance(c, "R1");
        char err[256];
        for (const char *name : {"FX", "FY"})
            ASSERT_EQ(qzrd::addNeighbor(c, "R1", name, nullptr, 0, nullptr,
                                        htons(static_cast<zinq_u16>(r1.port)), 1, 0, nullptr, 0, err,
                                        sizeof err),
                      ZINQ_OK);
    });
    r1.daemon->start();
    ASSERT_TRUE(accepting(r1.port, r1.daemon->pid())) << r1.daemon->log() << r1.daemon->err();
    FakeNeighbor fx(r1.port), fy(r1.port);
    ASSERT_TRUE(fx.hello("FX", 100));
    ASSERT_TRUE(fy.hello("FY", 100));
    ASSERT_TRUE(r1.logHas("Connected to FX.")) << r1.daemon->log();
    ASSERT_TRUE(r1.logHas("Connected to FY.")) << r1.daemon->log();
    ASSERT_TRUE(fx.links({{"FX", "R1"}}));
    ASSERT_TRUE(fy.links({{"FY", "R1"}}));
    ASSERT_TRUE(r1.routeIs("R1", "FX", "FX", 1)) << r1.daemon->log();
    ASSERT_TRUE(r1.routeIs("R1", "FY", "FY", 1)) << r1.daemon->log();

    // FY wants the data of both: R1 asks FX for FX's, and FY for FY's.
    qzrd::Subscription sub;
    sub.kind = qzrd::Kind::Rsub;
    sub.subjects = {"routed.x"};
    sub.sources = {"FX", "FY"};
    zinqMsg m = nullptr;
    zinq_status s = qzrd::buildSubscription(sub, &m);
    ASSERT_TRUE(fy.send(s, m));
    EXPECT_TRUE(fx.readUntil(
        [](const qzrd::ProtocolMessage &p) {
            return p.kind == qzrd::Kind::Rsub && p.subscription.subjects == std::vector<std::string>{"routed.x"} &&
                   p.subscription.sources == std::vector<std::string>{"FX"};
        },
        20));

    // FY's data on FX's link: not on the way back to FY, dropped (FY would have it back
    // otherwise). A copy whose hop count cannot grow any more is dropped too. FX's own goes on
    // to FY.
    ASSERT_TRUE(fx.send(ZINQ_OK, routedData({"routed.x", "FY", 1})));
    ASSERT_TRUE(fx.send(ZINQ_OK, routedData({"routed.x", "FX", 3, 255})));
    ASSERT_TRUE(fx.send(ZINQ_OK, routedData({"routed.x", "FX", 2})));
    std::vector<zinq_u32> got;
    EXPECT_TRUE(fy.readUntil(
        [&](const qzrd::ProtocolMessage &p) {
            if (p.kind != qzrd::Kind::Data || p.subject != "routed.x") return false;
            _zinqBuffer b = _zinqBuffer_Create(static_cast<zinq_u32>(p.frame.size()));
            memcpy(b->data, p.frame.data(), p.frame.size());
            zinqMsg in = nullptr;
            if (_zinqMsg_CreateFromBuffer(&in, b, 0) == ZINQ_OK) {
                qzrd::RoutingFields f;
                EXPECT_TRUE(qzrd::readRoutingFields(in, &f));
                EXPECT_EQ(f.src.value_or(""), "FX");
                EXPECT_EQ(f.hop.value_or(0), 2);
                _zinqMsg_ConvertEnvelopeToData(in);
                zinq_u32 n = 0;
                zinqMsg_GetU32Ex(in, "n", &n, 0);
                got.push_back(n);
                _zinqMsg_Release(in);
            }
            _zinqBuffer_Release(b);
            return true;
        },
        20));
    EXPECT_EQ(got, (std::vector<zinq_u32>{2}));
    EXPECT_TRUE(r1.logHas("Dropped data on [routed.x] from FX: source FY is not reached through it."))
        << r1.daemon->log();
    EXPECT_EQ(r1.daemon->stop(SIGTERM), 0) << r1.daemon->err();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
