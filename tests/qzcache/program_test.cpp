// qzcache as a program: its command line, start and stop, the advisories it follows, and the
// daemon going away and coming back. qzd on loopback, qzcache processes, clients in the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "qzcache/cachekit.h"
#include "support/netns.h"
#include "support/pipes.h"
#include "support/procstatus.h"
#include "support/stopped.h"
#include "support/tally.h"

namespace ZINQ_TEST_UNIT {

namespace {

using cachetest::Cache;
using cachetest::Client;
using cachetest::configure;
using cachetest::Qzd;
using zinqtest::TempDir;
using zinqtest::waitFor;

const std::string kUsage =
    "\nUsage:  qzcache -store <persistent filename> [option]... \n"
    "  Where option is one of the following:\n"
    "    -sync  <n>               The number of seconds between syncs (default=0, "
    "'sync-on-write')\n"
    "    -http  <port>            Port number to use for http interface\n"
    "    -http-only               Don't use https interface (overrides -https)\n"
    "    -https <port>            Port number to use for https interface\n"
    "    -https-only              Don't use http interface (overrides -http)\n"
    "    -no-http                 Don't use http/https interface (overrides all http/https "
    "options)\n"
    "    -idle                    Start up in idle mode\n"
    "    -memory-only             Do not store message data in store file\n"
    "    -merge (deep|shallow)    Specify how submessages should be merged\n";

// Runs qzcache with exactly these arguments (no -store added); exit status and stderr.
std::pair<int, std::string> runRaw(std::vector<std::string> args)
{
    zinqtest::DaemonOptions o;
    o.program = "qzcache";
    o.foreground = o.logFile = o.listen = false;
    o.args = std::move(args);
    zinqtest::Daemon d(o);
    d.start();
    const int code = d.wait();
    return {code, d.err()};
}

TEST(QzcacheProgram, BadCommandLinesPrintTheUsage)
{
    TempDir dir;
    const std::string store = dir.file("cache.db");
    const std::vector<std::vector<std::string>> kCases = {
        {},                                     // no argument
        {"-no-http"},                           // no -store
        {"-store", store, "idle"},              // an argument without '-'
        {"-store", store, "-bogus"},            // an unknown option
        {"-store", store, "-merge"},            // -merge without its value
        {"-store", store, "-merge", "medium"},  // -merge neither deep nor shallow
        {"-store", store, "-sync"},             // -sync without its value
        {"-store", store, "-sync", "-1"},       // a negative interval
        {"-store"},                             // -store without its value
    };
    for (const auto &args : kCases) {
        std::string shown;
        for (const auto &a : args) shown += a + " ";
        auto [code, err] = runRaw(args);
        EXPECT_EQ(code, 1) << shown;
        EXPECT_EQ(err, kUsage) << shown;
    }
    EXPECT_NE(access(store.c_str(), F_OK), 0) << "no repository is made before the usage";
}

TEST(QzcacheProgram, AStoreThatCannotBeOpenedExits3)
{
    TempDir dir;
    auto [code, err] = runRaw({"-store", dir.file("missing/dir/cache.db"), "-no-http"});
    EXPECT_EQ(code, 3);
    EXPECT_NE(err.find("Failed to open " + dir.file("missing/dir/cache.db") + " ("),
              std::string::npos)
        << err;
}

// OpenSSL is reached only through the binder at run time.
TEST(QzcacheProgram, NeedsNoCryptoLibrary)
{
    const std::string needed =
        zinqtest::readFile("/dev/null") + [] {
            std::string out;
            FILE *p = popen(("readelf -d " + zinqtest::programPath("qzcache")).c_str(), "r");
            if (p == nullptr) return out;
            out = zinqtest::readStream(p);
            pclose(p);
            return out;
        }();
    ASSERT_NE(needed.find("(NEEDED)"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libssl"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("libcrypto"), std::string::npos) << needed;
}

// A fresh store starts idle even without -idle, and SIGTERM and SIGINT stop it in order.
TEST(QzcacheProgram, AFreshStoreStartsIdleAndStopsInOrder)
{
    struct Case {
        std::vector<std::string> args;
        int signal;
        std::vector<std::string> expected; // in order
    };
    const Case kCases[] = {
        {{"-no-http"}, SIGTERM,
         {"Started qzcache", "Shallow merge mode, submessages will be replaced",
          "WARNING: Default merge behavior will change from shallow to deep in a future version",
          "Reading configuration file", "qzcache idle - not listening to any subjects", "exiting",
          "0 updates 0 initial values served."}},
        {{"-no-http", "-merge", "deep", "-memory-only"}, SIGINT,
         {"Started qzcache", "Deep merge mode, submessages will be merged",
          "Memory only mode, message data will not be stored", "Reading configuration file",
          "qzcache idle - not listening to any subjects", "exiting",
          "0 updates 0 initial values served."}},
        {{"-no-http", "-merge", "shallow", "-idle"}, SIGTERM,
         {"Started qzcache", "Shallow merge mode, submessages will be replaced",
          "Reading configuration file", "qzcache idle - not listening to any subjects", "exiting",
          "0 updates 0 initial values served."}},
    };
    for (const Case &c : kCases) {
        TempDir dir;
        Cache cache(dir.file("cache.db"), c.args);
        cache.start();
        ASSERT_TRUE(cache.awaitStarted()) << cache.log();
        EXPECT_EQ(cache.stop(c.signal), 0) << cache.log();
        EXPECT_EQ(cachetest::only(cache.lines(), c.expected), c.expected) << cache.log();
    }
}

class QzcacheOnDaemon : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(qzd.start()); }
    std::vector<std::string> params() const
    {
        return {"-service", service, "-daemon", qzd.daemon()};
    }
    Qzd qzd;
    TempDir dir;
    std::string service = std::to_string(zinqtest::unusedPort());
    std::string store = dir.file("cache.db");
};

// With subjects: the parameters, the running line; -idle keeps it idle all the same.
TEST_F(QzcacheOnDaemon, RunsWithSubjectsAndStaysIdleWhenAsked)
{
    std::vector<std::string> args = params();
    args.insert(args.end(), {"-add", "a.*", "replace"});
    ASSERT_EQ(configure(store, args), 0);
    {
        Cache cache(store, {"-no-http", "-idle"});
        cache.start();
        ASSERT_TRUE(cache.awaitStarted()) << cache.log();
        EXPECT_TRUE(cache.has("qzcache idle - not listening to any subjects")) << cache.log();
        EXPECT_FALSE(cache.has("qzcache running")) << cache.log();
        EXPECT_EQ(cache.stop(), 0);
    }
    Cache cache(store, {"-no-http"});
    cache.start();
    ASSERT_TRUE(cache.awaitStarted()) << cache.log();
    const std::vector<std::string> tail = {
        "Reading configuration file",
        "Service parameters: (service " + service + ", network default, daemon " +
            qzd.daemon() + ")",
        "Fault tolerance not enabled.", "qzcache running"};
    auto lines = cache.lines();
    ASSERT_GE(lines.size(), tail.size()) << cache.log();
    EXPECT_EQ(std::vector<std::string>(lines.end() - tail.size(), lines.end()), tail);
    EXPECT_EQ(cache.stop(), 0);
}

// No daemon to reach: the transport cannot be made, and the program ends with 5.
TEST_F(QzcacheOnDaemon, NoTransportEndsWith5)
{
    const std::string nowhere = "tcp:127.0.0.1:" + std::to_string(zinqtest::unusedPort());
    ASSERT_EQ(configure(store, {"-service", service, "-daemon", nowhere, "-add", "a.b", "merge"}),
              0);
    Cache cache(store, {"-no-http"});
    cache.start();
    EXPECT_EQ(cache.wait(), 5) << cache.log();
    EXPECT_TRUE(cache.has("Failed to create network transport (service: " + service +
                          ", network: default, daemon: " + nowhere + ")--"))
        << cache.log();
}

// The daemon stopped and started again: the two lines, and the cache goes on caching.
TEST_F(QzcacheOnDaemon, FollowsTheDaemonAwayAndBack)
{
    std::vector<std::string> args = params();
    args.insert(args.end(), {"-add", "a.*", "replace"});
    ASSERT_EQ(configure(store, args), 0);
    Cache cache(store, {"-no-http"});
    cache.start();
    ASSERT_TRUE(cache.awaitStarted()) << cache.log();
    // The same port again: the library reconnects to it.
    const int port = qzd.process().port();
    ASSERT_EQ(qzd.stop(), 0);
    ASSERT_TRUE(cache.await("The Larkspire daemon has exited, awaiting its return."))
        << cache.log();
    zinqtest::DaemonOptions o;
    o.args = {"-no-http"};
    o.listen = false;
    o.args.insert(o.args.end(), {"-listen", std::to_string(port)});
    zinqtest::Daemon again(o);
    again.start();
    ASSERT_TRUE(again.waitReady());
    ASSERT_TRUE(cache.await("Reconnected to the daemon, execution continues.", 1, 60))
        << cache.log();
    Client client(service, "tcp:127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(client.ok());
    client.publishText("a.b", "v", "after");
    auto texts = client.until("_SNAP.a.b", [](const std::vector<std::string> &t) {
        return t.size() == 1 && t[0].find("after") != std::string::npos;
    });
    EXPECT_EQ(texts.size(), 1u);
    EXPECT_EQ(cache.stop(), 0) << cache.log();
}

// Counts the answers to one asker: every reply on its inbox and the CLIENT.SLOWCONSUMER
// advisories.
void countAnswer(zinqEvent, zinqMsg, void *closure)
{
    static_cast<zinqtest::Tally *>(closure)->received++;
}
void countSlow(zinqEvent, zinqMsg m, void *closure)
{
    zinq_u32 dropped = 0;
    zinqMsg_GetU32Ex(m, "dropped", &dropped, 0);
    zinqtest::tallyAdvisory(*static_cast<zinqtest::Tally *>(closure), dropped);
}

// An asker that stops (SIGSTOP) as soon as it has asked for a snapshot larger than the
// daemon's bound for it, having first read a small one in full: the cache answers the next
// asker in full meanwhile, neither the cache nor the daemon grows by more than its bounds for
// the stopped one, and the stopped one, once it goes on, is told in one CLIENT.SLOWCONSUMER of
// every answer it lost. The next asker asks for a snapshot well within the bound: one of the
// large snapshot could outgrow the bound on a starved machine while the asker reads it. With
// `peering` every party names a peering port, so the answers go straight from the cache to the
// askers while the asker takes them; a stopped one's go through the daemon once its straight
// queue stays full.
void stoppedAsker(bool peering)
{
    constexpr long kBound = 16l << 20;
    constexpr long kRecords = 600;
    constexpr zinq_u32 kSize = 60000;
    constexpr long kSmallRecords = 40; // 2.4 MB: well within the bound
    // The asker's process comes first: it opens the library only after the fork.
    int go[2], report[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(report), 0);
    const pid_t asker = fork();
    if (asker == 0) {
        char where[256] = {};
        if (read(go[0], where, sizeof where - 1) <= 0) _exit(1);
        const std::string text = where;
        const size_t space = text.find(' ');
        zinqtest::Tally t;
        zinqTransport transport = 0;
        zinqQueue queue = 0;
        zinqEvent answers = 0, slow = 0;
        char inbox[128];
        zinqMsg request = nullptr;
        auto ask = [&](const char *subject) {
            return zinqMsg_SetSendSubject(request, subject) == ZINQ_OK &&
                   zinqMsg_SetReplySubject(request, inbox) == ZINQ_OK &&
                   zinqTransport_Send(transport, request) == ZINQ_OK;
        };
        if (zinq_Open() != ZINQ_OK ||
            zinqTransport_Create(&transport, text.substr(0, space).c_str(), "",
                                 text.substr(space + 1).c_str()) != ZINQ_OK ||
            zinqQueue_Create(&queue) != ZINQ_OK ||
            zinqTransport_CreateInbox(transport, inbox, sizeof inbox) != ZINQ_OK ||
            zinqEvent_CreateListener(&answers, queue, countAnswer, transport, inbox, &t) !=
                ZINQ_OK ||
            zinqEvent_CreateListener(&slow, queue, countSlow, transport,
                                     zinqtest::kSlowConsumerAdvisory, &t) != ZINQ_OK ||
            zinqMsg_Create(&request) != ZINQ_OK || !ask("_SNAP.small.*"))
            _exit(2);
        // The small snapshot read in full: with peering the cache's engine has met this one's.
        for (int waited = 0; t.received < kSmallRecords && waited < 600; ++waited)
            zinqQueue_TimedDispatch(queue, 0.1);
        if (t.received != kSmallRecords) _exit(4);
        t.received = 0;
        if (!ask("_SNAP.big.*")) _exit(2);
        raise(SIGSTOP);
        int quiet = 0;
        while (t.received + t.told < kRecords && quiet < 300) {
            const long before = t.received + t.advisories;
            zinqQueue_TimedDispatch(queue, 0.1);
            quiet = t.received + t.advisories == before ? quiet + 1 : 0;
        }
        _exit(write(report[1], &t, sizeof t) == sizeof t ? 0 : 3);
    }
    ASSERT_GT(asker, 0);
    struct Reaped {
        pid_t pid;
        ~Reaped()
        {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaped{asker};

    const char *asan = getenv("ASAN_OPTIONS");
    const std::string noQuarantine = std::string("ASAN_OPTIONS=") +
                                     (asan != nullptr ? std::string(asan) + ":" : "") +
                                     "quarantine_size_mb=0";
    Qzd qzd(false, {"-max-consumer-buffer", std::to_string(kBound)}, {noQuarantine});
    ASSERT_TRUE(qzd.start());
    TempDir dir;
    const std::string store = dir.file("cache.db");
    const std::string service =
        std::to_string(zinqtest::unusedPort()) + (peering ? ":" : "");
    ASSERT_EQ(configure(store, {"-service", service, "-daemon", qzd.daemon(), "-add", "big.*",
                                "replace", "-add", "small.*", "replace"}),
              0);
    Cache cache(store, {"-no-http", "-memory-only"}, {noQuarantine});
    cache.start();
    ASSERT_TRUE(cache.awaitStarted()) << cache.log();
    Client client(service, qzd.daemon());
    ASSERT_TRUE(client.ok());
    const std::string payload(kSize, 'x');
    // Whether the cache holds a record: it takes one publisher's updates in order, so then it
    // holds every one published before it. (This client asking for the whole large snapshot
    // could itself outgrow its bound on a busy machine.)
    auto cached = [&](const std::string &last) {
        return waitFor([&] {
            cachetest::Inbox &in = client.request("_SNAP." + last);
            return waitFor([&] { return in.count() == 1; }, 5);
        }, 60);
    };
    // In runs of 100 (6 MB), each cached before the next: the cache is a client of the daemon
    // like any other, and a busy machine could keep it behind the bound (16 MiB) of what the
    // daemon holds for it, which would drop records before they were ever cached.
    for (long n = 0; n < kRecords; ++n) {
        client.publish("big." + std::to_string(n), [&](zinqMsg m) {
            zinqMsg_AddOpaqueEx(m, "data", payload.data(), kSize, 0);
        });
        if (n % 100 == 99 || n == kRecords - 1) {
            ASSERT_TRUE(cached("big." + std::to_string(n))) << n << cache.log();
        }
    }
    for (long n = 0; n < kSmallRecords; ++n)
        client.publish("small." + std::to_string(n), [&](zinqMsg m) {
            zinqMsg_AddOpaqueEx(m, "data", payload.data(), kSize, 0);
        });
    ASSERT_TRUE(cached("small." + std::to_string(kSmallRecords - 1))) << cache.log();

    const std::string where = service + " " + qzd.daemon();
    ASSERT_EQ(write(go[1], where.c_str(), where.size()), static_cast<ssize_t>(where.size()));
    ASSERT_TRUE(waitFor([&] { return zinqtest::allThreadsStopped(asker); }, 60));
    // The peaks from here on: the snapshots above may have raised them.
    const pid_t pids[] = {qzd.process().pid(), cache.pid()};
    long before[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(zinqtest::resetPeakResident(pids[i]));
        before[i] = zinqtest::statusKb(pids[i], "VmRSS:");
    }
    // The next asker is answered in full while the first stands stopped; with peering before
    // a straight connection to the stopped one would give up (63.5 s after its first send that
    // went unacknowledged, as the stop began) and free the cache that way. What comes first is
    // the cache's own work, which a loaded machine stretches: 5 s waiting for room towards the
    // stopped asker, then the large snapshot through the daemon (17 to 35 s under TSan, four
    // such tests at once on two cores that other tests and a build share); 50 s allows that
    // and still fails a cache held until the give-up (100 s with the wait for room unbounded).
    const double within = peering ? 50 : 60;
    const auto asked = std::chrono::steady_clock::now();
    cachetest::Inbox &next = client.request("_SNAP.small.*");
    // Waited for past the limit, so that a failure says how late the answer came.
    const bool answered = waitFor([&] { return next.count() == kSmallRecords; }, 3 * within);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_TRUE(answered && took <= within)
        << next.count() << " of " << kSmallRecords << " answers in " << took << " s\n"
        << cache.log();
    // The stopped asker's answers have all been sent or queued: a later request is answered
    // after them.
    cachetest::Inbox &after = client.request("_SNAP.big.0");
    EXPECT_TRUE(waitFor([&] { return after.count() == 1; }, within));
#ifndef ZINQ_TSAN
    // The daemon: twice the bound, and room for the sanitizer's allocator and its pools. The
    // cache: its straight queue to the stopped asker (4 MB) and the same room.
    const long limits[] = {2 * kBound + (32l << 20), (4l << 20) + (32l << 20)};
    for (int i = 0; i < 2; ++i) {
        const long grew = zinqtest::statusKb(pids[i], "VmHWM:") - before[i];
        EXPECT_LE(grew * 1024, limits[i]) << (i == 0 ? "qzd" : "qzcache") << " grew " << grew
                                          << " KB";
    }
#else
    (void)before; // ThreadSanitizer's shadow of every byte counts in the resident size
#endif

    ASSERT_TRUE(zinqtest::signalProcess(asker, SIGCONT));
    zinqtest::Tally t;
    ASSERT_TRUE(zinqtest::readWithin(report[0], &t, sizeof t, 120));
    for (int fd : {go[0], go[1], report[0], report[1]}) close(fd);
    // Told of the loss, and of every message lost: what arrived and what it was told add up
    // to the whole answer. (One notice for the stop; an asker that a busy machine keeps from
    // reading fast enough after it resumes may lose more and be told again.)
    EXPECT_GE(t.advisories, 1);
    EXPECT_GT(t.told, 0);
    EXPECT_EQ(t.received + t.told, kRecords);
    EXPECT_EQ(cache.stop(), 0) << cache.log();
}

TEST(QzcacheAskers, AStoppedAskerHoldsUpNeitherTheCacheNorTheDaemon)
{
    stoppedAsker(false);
}

TEST(QzcacheAskers, AStoppedPeeringAskerHoldsUpNeitherTheCacheNorItsOtherPeers)
{
    stoppedAsker(true);
}

// In-bound data loss as a real daemon reports it, each kind under its own label. Two hosts: the
// daemon and the cache on one, a stranger on the other sending datagrams to the cache's
// service. A data packet naming a multicast group the broadcast service does not use counts as
// in-bound broadcast loss; a point-to-point stream whose sender announces a number far beyond
// its first counts the numbers that can no longer come as in-bound point-to-point loss.
TEST(QzcacheLoss, InboundDataLossIsLoggedUnderItsOwnLabel)
{
    ZINQ_NEEDS_NAMESPACES();
    zinqtest::Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    zinqtest::Daemon &qzd = cluster.startDaemon(0, {"-no-http"});
    TempDir dir;
    const std::string store = dir.file("cache.db");
    const int service = zinqtest::unusedPort();
    ASSERT_EQ(configure(store, {"-service", std::to_string(service), "-network",
                                cluster.address(0), "-daemon",
                                "tcp:127.0.0.1:" + std::to_string(qzd.port()), "-add", "a.*",
                                "replace"}),
              0);
    // The repository's folder is the test's; the cache runs as root in the host's namespace.
    Cache cache(store, {"-no-http"}, {}, cluster.prefix(0));
    cache.start();
    ASSERT_TRUE(cache.awaitStarted()) << cache.log();

    // The reliable datagram header, big-endian: magic, source id, instance, destination, kind,
    // window, number, total length, fragment length, fragment index; then the payload.
    auto packet = [](uint32_t source, uint32_t instance, uint16_t kind, uint32_t destination,
                     uint32_t number, size_t payload) {
        std::vector<uint8_t> p(32 + payload, 0);
        auto put32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) p[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        };
        put32(0, 0x88FA6923u);
        put32(4, source);
        put32(8, instance);
        put32(12, destination);
        p[16] = static_cast<uint8_t>(kind >> 8);
        p[17] = static_cast<uint8_t>(kind);
        put32(20, number);
        put32(24, static_cast<uint32_t>(payload));
        p[28] = static_cast<uint8_t>(payload >> 8);
        p[29] = static_cast<uint8_t>(payload);
        return p;
    };
    constexpr uint16_t kData = 1, kAckMe = 7;
    const int fd = zinqtest::openSocketIn(cluster.netns(1), AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(cluster.addressValue(0));
    to.sin_port = htons(static_cast<uint16_t>(service));
    auto send = [&](const std::vector<uint8_t> &p, size_t size) {
        return sendto(fd, p.data(), size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
               static_cast<ssize_t>(size);
    };
    const uint32_t stranger = cluster.addressValue(1);
    const std::string host = cluster.address(1);
    const std::string ptp = "975 (cumulative) in-bound point-to-point messages to/from host " +
                            host + " have been lost.";
    const std::string bcast = "(cumulative) in-bound broadcast messages to/from host " + host +
                              " have been lost.";
    // The cache may not listen to the advisories yet when it says it runs, and the daemon
    // reports a host's first loss at once, then sums once a second: each round is a new
    // instance of the stranger until both reports arrived.
    bool seen = false;
    for (uint32_t instance = 1; instance <= 10 && !seen; ++instance) {
        // Data for the group 239.1.2.3, which the broadcast service does not use.
        const auto data = packet(stranger, instance, kData, 0xEF010203u, 1001, 4);
        ASSERT_TRUE(send(data, data.size()));
        // A point-to-point stream starts at 1000 and then announces 2000: of the numbers
        // between, only the last 25 may still come, the other 975 are lost.
        ASSERT_TRUE(send(packet(stranger, instance, kAckMe, 0, 1000, 0), 24));
        ASSERT_TRUE(send(packet(stranger, instance, kAckMe, 0, 2000, 0), 24));
        seen = zinqtest::waitFor([&] { return cache.has(ptp) && cache.has(bcast); }, 3);
    }
    close(fd);
    ASSERT_TRUE(seen) << cache.log() << qzd.log();
    // Every loss line for that host is of one of the two in-bound kinds.
    EXPECT_EQ(cache.count("messages to/from host " + host + " "),
              cache.count(ptp) + cache.count(bcast))
        << cache.log();
    EXPECT_EQ(cache.stop(), 0) << cache.log();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
