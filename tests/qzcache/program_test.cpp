// qzcache as a program: its command line, start and stop, the advisories it follows, and the
// daemon going away and coming back. qzd on loopback, qzcache processes, clients in the test.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "qzcache/cachekit.h"

namespace {

using cachetest::Cache;
using cachetest::Client;
using cachetest::configure;
using cachetest::Qzd;
using zinqtest::TempDir;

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

} // namespace
