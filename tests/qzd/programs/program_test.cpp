// The daemon programs run as child processes: command line, banner, log, foreground and
// background, signals, identity and priorities, and what sets the eight programs apart.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/stopped.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Daemon;
using zinqtest::DaemonOptions;
using zinqtest::waitFor;

constexpr const char *kVersionLine = "Version 8.4.5 V6 2/6/2016";

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A started daemon that has finished its start (its stop handlers are in place).
struct Running {
    explicit Running(DaemonOptions options) : daemon(std::move(options))
    {
        daemon.start();
        ready = daemon.waitReady();
    }
    Daemon daemon;
    bool ready = false;
};

// ---- command line ----

struct BadCommandLine {
    const char *program;
    std::vector<std::string> args;
    const char *text;       // must appear on standard error
    const char *absent;     // must not appear (nullptr: nothing to check)
    bool logFile;
};

const BadCommandLine kBadCommandLines[] = {
    {"qzd", {"-bogus"}, "qzd: unrecognized option: '-bogus'.", nullptr, true},
    {"qzd", {"-no-multicastx"}, "qzd: unrecognized option: '-no-multicastx'.", nullptr, true},
    {"qzd", {"-udp-ttl", "-1"}, "qzd: '-udp-ttl' requires an integer argument.", nullptr, true},
    {"qzd", {"-udp-ttl", "256"}, "-udp-ttl must be an integer between 0 and 255.", nullptr, true},
    {"qzd", {"-reliability", "-5"}, "qzd: '-reliability' requires an integer argument.", nullptr,
     true},
    {"qzd", {"-loss"}, "qzd: '-loss' requires an integer argument.", nullptr, true},
    {"qzd", {"-max-nak-backoff", "-2"}, "qzd: '-max-nak-backoff' requires an integer argument.",
     nullptr, true},
    {"qzd", {"-store"}, "qzd: '-store' requires a string argument.", nullptr, true},
    {"qzd", {"-reuse-port", "7500x"}, "invalid -reuse-port specification: '7500x'", nullptr, true},
    {"qzd", {"-reuse-port", "0"}, "invalid -reuse-port specification: '0'", nullptr, true},
    {"qzd", {"-reuse-port", "70000"}, "invalid -reuse-port specification: '70000'", nullptr, true},
    {"qzd", {"-reuse-port", "-1"}, "invalid -reuse-port specification: '-1'", nullptr, true},
    {"qzd-pgm", {"-reuse-port", "7500"}, "qzd-pgm: unrecognized option: '-reuse-port'.", nullptr,
     true},
    {"qzd", {"-listen", "70000"}, "invalid daemon connection listen specification: '70000'",
     nullptr, true},
    {"qzd", {"-listen", "tcp:70000"},
     "invalid daemon connection listen specification: 'tcp:70000'", nullptr, true},
    {"qzd", {"-listen", "0"}, "invalid daemon connection listen specification: '0'", nullptr,
     true},
    {"qzd", {"-listen", "tcp:x y"}, "invalid daemon connection listen specification: 'tcp:x y'",
     nullptr, true},
    {"qzd", {"-log-rotate", "100"}, "-logfile is required for log rotation.", nullptr, false},
    {"qzd", {"-log-max-size", "200"}, "-logfile is required for log rotation.", nullptr, false},
    {"qzd", {"-rxc-max-loss", "101"}, "the loss tolerance must be an integer between 0 and 100.",
     nullptr, true},
    // An unrecognized option stops the parse at once: the later value is never checked.
    {"qzd", {"-bogus", "-udp-ttl", "300"}, "qzd: unrecognized option: '-bogus'.",
     "-udp-ttl must be", true},
    // A missing argument ends the loop, but the checks still run.
    {"qzd", {"-udp-ttl", "300", "-reliability"}, "qzd: '-reliability' requires an integer",
     nullptr, true},
    {"qzd", {"-udp-ttl", "300", "-reliability"}, "-udp-ttl must be an integer between 0 and 255.",
     nullptr, true},
};

TEST(DaemonProgram, RefusesBadCommandLinesWithStatusOne)
{
    for (const auto &c : kBadCommandLines) {
        DaemonOptions o;
        o.program = c.program;
        o.args = c.args;
        o.logFile = c.logFile;
        Daemon d(o);
        d.start();
        std::string what = std::string(c.program) + " " + c.args[0];
        EXPECT_EQ(d.wait(), 1) << what;
        EXPECT_TRUE(contains(d.err(), c.text)) << what << "\n" << d.err();
        if (c.absent != nullptr) {
            EXPECT_FALSE(contains(d.err(), c.absent)) << what;
        }
        // The banner comes before the parse.
        EXPECT_TRUE(contains(d.out(), kVersionLine)) << what;
    }
}

TEST(DaemonProgram, StartsWithBannerAndLogsItsCommandLine)
{
    DaemonOptions o;
    o.args = {"-reliability", "30", "-no-advisory-loopback", "-udp-ttl", "0", "-batch"};
    Running r(o);
    ASSERT_TRUE(r.ready) << r.daemon.err() << r.daemon.log();
    std::string out = r.daemon.out();
    EXPECT_TRUE(contains(out, kVersionLine)) << out;
    std::string log = r.daemon.log();
    // The log file is headed by the banner, then the command line as given.
    EXPECT_TRUE(contains(log, kVersionLine)) << log;
    std::string expected = "Command line: -foreground -logfile " + r.daemon.logPath() +
                           " -listen " + std::to_string(r.daemon.port()) +
                           " -reliability 30 -no-advisory-loopback -udp-ttl 0 -batch\n";
    EXPECT_TRUE(contains(log, expected)) << log;
    EXPECT_EQ(r.daemon.stop(SIGTERM), 0);
}

TEST(DaemonProgram, AcceptsEveryOption)
{
    zinqtest::TempDir dir;
    chmod(dir.path().c_str(), 0777);
    std::string configLog = dir.file("config.log");
    DaemonOptions o;
    o.args = {"-reliability", "30", "-no-advisory-loopback", "-rxc-max-loss", "100",
              "-rxc-send-threshold", "5", "-rxc-recv-threshold", "5", "-max-consumer-buffer",
              "100000", "-log-max-size", "2000", "-log-max-rotations", "3", "-loss", "0",
              "-debug", "-qzdm", "7659:127.0.0.1", "-qzdm-reverse-asym", "-udp-buffer-size", "65536",
              "-udp-ttl", "0", "-max-nak-backoff", "1.5", "-lost-seconds", "0.5",
              "-start-blackout", "0", "-no-ip-multicast-all", "-reuse-port", "65535",
              "-no-permanent", "-permanent", "-no-foreground", "-foreground", "-log", "7",
              "-batch", "-no-http", "-http", "7580", "-http-only", "-https", "7581",
              "-https-only", "-log-config", configLog, "-idle", "-no-lead-wc", "-lead-wc",
              "-log-rotate", "10", "-lazy-join", "-descriptive", "-no-log-config",
              "-compress-level", "5", "-ha-daemon-spec", "ha", "-gp-interface-name", "eth0",
              "-ha-interface-addr", "1.2.3.4", "-state-description", "Standby"};
    Running r(o);
    ASSERT_TRUE(r.ready) << r.daemon.err() << r.daemon.log();
    // -log-rotate is dropped in favour of -log-max-size; that is said before the log exists.
    EXPECT_TRUE(contains(r.daemon.err(), "-log-max-size present, ignoring -log-rotate.")) <<
        r.daemon.err();
    EXPECT_TRUE(contains(r.daemon.err(), "log rotates every ~2048000 bytes, for 3 rotations."));
    // The configuration log is opened for appending and headed by the banner.
    EXPECT_TRUE(contains(zinqtest::readFile(configLog), kVersionLine));
    EXPECT_EQ(r.daemon.stop(SIGTERM), 0);
}

TEST(DaemonProgram, LogSizeIsKeptWithinItsLimits)
{
    struct Case {
        const char *size;
        const char *message;
        const char *rotation;
    };
    const Case cases[] = {
        {"50", "setting log file size to the minimum allowed (100KB).",
         "log rotates every ~102400 bytes, for 10 rotations."},
        {"3000000", "setting log file size to the maximum allowed (~2GB).",
         "log rotates every ~2147483648 bytes, for 10 rotations."},
    };
    for (const auto &c : cases) {
        DaemonOptions o;
        o.args = {"-log-max-size", c.size};
        Running r(o);
        ASSERT_TRUE(r.ready) << r.daemon.err();
        EXPECT_TRUE(contains(r.daemon.err(), c.message)) << r.daemon.err();
        EXPECT_TRUE(contains(r.daemon.err(), c.rotation)) << r.daemon.err();
        EXPECT_EQ(r.daemon.stop(SIGINT), 0);
    }
}

TEST(DaemonProgram, LogRotateAloneSpreadsItsBudgetOverTenFiles)
{
    DaemonOptions o;
    o.args = {"-log-rotate", "1000"};
    Running r(o);
    ASSERT_TRUE(r.ready) << r.daemon.err();
    EXPECT_TRUE(contains(r.daemon.err(), "log rotates every ~102400 bytes, for 10 rotations."));
    EXPECT_EQ(r.daemon.stop(SIGTERM), 0);
}

// Debug bit 11 switches the log to exact UTC time stamps; number 43 is bit 11 of the second
// word and does not.
TEST(DaemonProgram, DebugNumbersSetBitsOfTwoWords)
{
    const std::regex exact(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+Z )");
    for (const char *bit : {"11", "43"}) {
        DaemonOptions o;
        o.foreground = false; // a debug bit alone keeps the daemon in the foreground
        o.args = {"-debug", bit};
        Running r(o);
        ASSERT_TRUE(r.ready) << bit << r.daemon.err();
        std::string log = r.daemon.log();
        size_t at = log.find("Command line:");
        ASSERT_NE(at, std::string::npos);
        std::string line = log.substr(log.rfind('\n', at) + 1, at);
        EXPECT_EQ(std::regex_search(line, exact), std::string(bit) == "11") << line;
        EXPECT_EQ(r.daemon.stop(SIGTERM), 0);
    }
}

// ---- foreground and background ----

TEST(DaemonProgram, MovesToTheBackgroundUnlessToldOtherwise)
{
    zinqtest::becomeSubreaper();
    // -debug with no number, or followed by another option, sets no bit.
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-debug"},
                      std::vector<std::string>{"-debug", "-batch"}}) {
        DaemonOptions o;
        o.foreground = false;
        o.args = args;
        Daemon d(o);
        pid_t first = d.start();
        // The process started ends with 0 once the daemon, which goes on as its child, has
        // started: its client listener is open by then.
        EXPECT_EQ(d.wait(), 0);
        EXPECT_TRUE(zinqtest::acceptsConnections(d.port()));
        pid_t daemon = 0;
        ASSERT_TRUE(waitFor([&] { return (daemon = zinqtest::findChildWith(d.logPath())) != 0; }))
            << d.err();
        EXPECT_NE(daemon, first);
        // Stopped and reaped whatever happens below.
        struct Reap {
            pid_t pid;
            ~Reap()
            {
                if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
            }
        } reap{daemon};
        ASSERT_TRUE(waitFor([&] { return zinqtest::handlersInstalled(daemon); }));
        // A session of its own, standard input closed, working directory "/".
        std::string stat = zinqtest::readFile("/proc/" + std::to_string(daemon) + "/stat");
        std::string afterName = stat.substr(stat.rfind(')') + 2);
        int ppid = 0, pgrp = 0, session = 0;
        char state = 0;
        ASSERT_EQ(sscanf(afterName.c_str(), "%c %d %d %d", &state, &ppid, &pgrp, &session), 4);
        EXPECT_EQ(session, daemon);
        char cwd[256] = "";
        std::string link = "/proc/" + std::to_string(daemon) + "/cwd";
        ssize_t n = readlink(link.c_str(), cwd, sizeof cwd - 1);
        ASSERT_GT(n, 0);
        EXPECT_STREQ(cwd, "/");
        // Standard input is closed: descriptor 0 is no longer the one the test gave it.
        char given[256] = "", now[256] = "";
        ASSERT_GT(readlink("/proc/self/fd/0", given, sizeof given - 1), 0);
        std::string fd0 = "/proc/" + std::to_string(daemon) + "/fd/0";
        if (readlink(fd0.c_str(), now, sizeof now - 1) > 0) {
            EXPECT_STRNE(now, given);
        }

        kill(daemon, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
        reap.pid = 0;
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A start that fails in the background is reported by the process started: status 1 and the
// reason on its standard error, also when the log itself went to a file.
TEST(DaemonProgram, BackgroundStartReportsAFailedStart)
{
    zinqtest::becomeSubreaper();
    zinqtest::TempDir closed; // mkdtemp's 0700: the daemon's unprivileged user cannot write here
    const int busyPort = zinqtest::unusedPort();
    zinqtest::Listener busy(busyPort);
    ASSERT_TRUE(busy.listening());
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool logFile;
        std::string reason; // on the standard error of the process started
    };
    const Case cases[] = {
        {"port in use", {"-listen", std::to_string(busyPort)}, true,
         "binding connection listen socket to TCP port " + std::to_string(busyPort) +
             " failed: 98 (Address already in use)."},
        {"log file not writable", {"-logfile", closed.file("daemon.log")}, false,
         "Permission denied"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        DaemonOptions o;
        o.foreground = false;
        o.listen = c.logFile; // the port-in-use case names its own
        o.logFile = c.logFile;
        o.args = c.args;
        Daemon d(o);
        d.start();
        EXPECT_EQ(d.wait(), 1) << d.err();
        EXPECT_TRUE(contains(d.err(), c.reason)) << d.err();
        EXPECT_TRUE(contains(d.err(), "startup aborted: ")) << d.err();
    }
}

TEST(DaemonProgram, StaysInTheForegroundWithForegroundOrADebugBit)
{
    for (auto args : {std::vector<std::string>{"-foreground"},
                      std::vector<std::string>{"-debug", "3", "40"}}) {
        DaemonOptions o;
        o.foreground = false;
        o.args = args;
        Running r(o);
        ASSERT_TRUE(r.ready) << args[0] << r.daemon.err();
        EXPECT_EQ(r.daemon.stop(SIGTERM), 0) << args[0];
    }
}

// ---- signals ----

TEST(DaemonProgram, StopsCleanlyOnIntAndTermAndIgnoresHupAndUsr1)
{
    struct Case {
        std::vector<int> signals; // sent in this order; the last one stops the daemon
    };
    const Case cases[] = {
        {{SIGTERM}},
        {{SIGINT}},
        {{SIGTERM, SIGTERM}},
        {{SIGHUP, SIGTERM}},
        {{SIGUSR1, SIGINT}},
    };
    for (const auto &c : cases) {
        Running r(DaemonOptions{});
        ASSERT_TRUE(r.ready) << r.daemon.err();
        for (size_t i = 0; i + 1 < c.signals.size(); i++) zinqtest::signalProcess(r.daemon.pid(), c.signals[i]);
        int status = r.daemon.stop(c.signals.back());
        EXPECT_EQ(status, 0) << "signal " << c.signals[0];
        EXPECT_TRUE(contains(r.daemon.log(), "Shutting down.")) << r.daemon.log();
    }
}

// ---- identity and priorities ----

TEST(DaemonProgram, StartedAsRootRunsAsUserAndGroup0xfffe)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    Running r(DaemonOptions{});
    ASSERT_TRUE(r.ready) << r.daemon.err();
    EXPECT_EQ(zinqtest::procStatus(r.daemon.pid(), "Uid:"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(zinqtest::procStatus(r.daemon.pid(), "Gid:"), "65534\t65534\t65534\t65534");
    // Root's supplementary groups are dropped as well.
    std::string groups = zinqtest::procStatus(r.daemon.pid(), "Groups:");
    EXPECT_TRUE(groups == "65534" || groups == "65534 ") << groups;
    EXPECT_EQ(r.daemon.stop(SIGTERM), 0);
}

// In a user namespace where only root is mapped, giving root up cannot succeed: the daemon
// must end with status 1 and say why, never serve as uid 0.
TEST(DaemonProgram, EndsWhenItCannotGiveUpRoot)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    DaemonOptions o;
    o.prefix = {"unshare", "-U", "-r"};
    Daemon d(o);
    d.start();
    EXPECT_EQ(d.wait(), 1) << d.err() << d.log();
    EXPECT_TRUE(contains(d.err(), "unable to set the supplementary groups to 65534: ")) << d.err();
    EXPECT_FALSE(contains(d.err() + d.log(), "Command line:")) << "it went on to start";
}

// The log file is opened after root was given up: when it cannot be, the daemon says why and
// as whom it runs.
TEST(DaemonProgram, SaysWhyTheLogFileCannotBeOpened)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    zinqtest::TempDir closed; // 0700, root's
    DaemonOptions o;
    o.logFile = false;
    o.args = {"-logfile", closed.file("daemon.log")};
    Daemon d(o);
    d.start();
    EXPECT_EQ(d.wait(), 1) << d.err();
    EXPECT_TRUE(contains(d.err(), "failed to open log file '" + closed.file("daemon.log") + "'."))
        << d.err();
    EXPECT_TRUE(contains(d.err(), "Permission denied")) << d.err();
    EXPECT_TRUE(contains(d.err(), "uid 65534")) << d.err();
}

TEST(DaemonProgram, StartedAsAnotherUserKeepsItsIds)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root to start the daemon as another user";
    DaemonOptions o;
    o.uid = 4321;
    Running r(o);
    ASSERT_TRUE(r.ready) << r.daemon.err();
    EXPECT_EQ(zinqtest::procStatus(r.daemon.pid(), "Uid:"), "4321\t4321\t4321\t4321");
    EXPECT_EQ(zinqtest::procStatus(r.daemon.pid(), "Gid:"), "4321\t4321\t4321\t4321");
    EXPECT_EQ(r.daemon.stop(SIGTERM), 0);
}

// Only the priority thread keeps the raised priority of the process, and it exists only with
// multicast on.
TEST(DaemonProgram, PriorityThreadOnlyWithMulticast)
{
    if (getuid() != 0) GTEST_SKIP() << "raising the priority needs root";
    for (bool multicast : {true, false}) {
        DaemonOptions o;
        if (!multicast) o.args = {"-no-multicast"};
        Running r(o);
        ASSERT_TRUE(r.ready) << r.daemon.err();
        std::vector<int> nice = zinqtest::threadNiceValues(r.daemon.pid());
        long raised = std::count(nice.begin(), nice.end(), -20);
        // Every thread runs either raised or at normal priority.
        EXPECT_EQ(std::count(nice.begin(), nice.end(), 0) + raised,
                  static_cast<long>(nice.size()));
#ifdef ZINQ_TSAN
        // The sanitizer starts a thread of its own next to the first thread the daemon makes,
        // which with multicast on is the priority thread, at its priority.
        if (multicast && raised == 2) raised = 1;
#endif
        EXPECT_EQ(raised, multicast ? 1 : 0) << "multicast " << multicast;
        EXPECT_EQ(r.daemon.stop(SIGTERM), 0);
    }
}

// ---- start-up ----

TEST(DaemonProgram, StartUpRunsInOrderAndShutdownFollows)
{
    Running r(DaemonOptions{});
    ASSERT_TRUE(r.ready) << r.daemon.err();
    EXPECT_EQ(r.daemon.stop(SIGTERM), 0);
    std::string log = r.daemon.log();
    const char *order[] = {"Command line:", "Hostname: ", "Detected IP interface: ",
                           "Local IPC socket support available.", "Shutting down."};
    size_t at = 0;
    for (const char *line : order) {
        size_t next = log.find(line, at);
        EXPECT_NE(next, std::string::npos) << line << "\n" << log;
        if (next != std::string::npos) at = next;
    }
}

TEST(DaemonProgram, TcpOnlyListenStartsNoLocalListener)
{
    for (const char *prefix : {"tcp:", "ssl:"}) {
        DaemonOptions o;
        o.listen = false;
        o.args = {"-listen", std::string(prefix) + std::to_string(zinqtest::unusedPort())};
        Running r(o);
        ASSERT_TRUE(r.ready) << prefix << "\n" << r.daemon.err() << r.daemon.log();
        EXPECT_EQ(r.daemon.stop(SIGTERM), 0);
        EXPECT_FALSE(contains(r.daemon.log(), "Local IPC socket support available.")) << prefix;
    }
}

// ---- the eight programs ----

TEST(DaemonProgram, NonSecureProgramsWarnAboutSslListen)
{
    struct Case {
        const char *program;
        bool warns;
    };
    const Case cases[] = {{"qzd", true}, {"qzd-pgm", true}, {"qzrd", true}, {"qzsd", false},
                          {"qzsrd-pgm", false}};
    for (const auto &c : cases) {
        zinqtest::TempDir storeDir;
        chmod(storeDir.path().c_str(), 0777);
        DaemonOptions o;
        o.program = c.program;
        o.listen = false;
        o.args = {"-listen", "ssl:" + std::to_string(zinqtest::unusedPort()), "-store",
                  storeDir.file("store.db")};
        if (std::string(c.program).rfind("qzd", 0) == 0) o.args.resize(2);
        Running r(o);
        ASSERT_TRUE(r.ready) << c.program << r.daemon.err() << r.daemon.log();
        EXPECT_EQ(contains(r.daemon.err() + r.daemon.log(),
                           "Non-secure daemon ignores the use of the 'ssl:' protocol "
                           "specification for the daemon's listen parameter."),
                  c.warns)
            << c.program;
        EXPECT_EQ(r.daemon.stop(SIGTERM), 0) << c.program;
    }
}

TEST(DaemonProgram, StoreProgramsNeedAStore)
{
    for (const char *program : {"qzsd", "qzrd", "qzsrd", "qzsd-pgm", "qzrd-pgm", "qzsrd-pgm"}) {
        DaemonOptions o;
        o.program = program;
        Daemon d(o);
        d.start();
        EXPECT_EQ(d.wait(), 1) << program;
        std::string text = d.err() + d.log();
        EXPECT_TRUE(contains(text, "Valid -store option must be specified.")) << program << text;
        EXPECT_TRUE(contains(text, "startup aborted: ")) << program << text;
    }
}

TEST(DaemonProgram, StoreProgramsOpenTheirStore)
{
    for (const char *program : {"qzrd", "qzsd-pgm"}) {
        zinqtest::TempDir storeDir;
        chmod(storeDir.path().c_str(), 0777);
        std::string store = storeDir.file("store.db");
        DaemonOptions o;
        o.program = program;
        o.args = {"-store", store};
        Running r(o);
        ASSERT_TRUE(r.ready) << program << r.daemon.err() << r.daemon.log();
        EXPECT_TRUE(contains(r.daemon.log(), "Using store file " + store)) << r.daemon.log();
        EXPECT_EQ(access(store.c_str(), F_OK), 0);
        EXPECT_EQ(r.daemon.stop(SIGTERM), 0);
    }
}

TEST(DaemonProgram, AllEightProgramsStartAndStop)
{
    for (const char *program : {"qzd", "qzsd", "qzrd", "qzsrd", "qzd-pgm", "qzsd-pgm", "qzrd-pgm",
                                "qzsrd-pgm"}) {
        zinqtest::TempDir storeDir;
        chmod(storeDir.path().c_str(), 0777);
        DaemonOptions o;
        o.program = program;
        if (std::string(program).rfind("qzd", 0) != 0) o.args = {"-store", storeDir.file("s.db")};
        Running r(o);
        ASSERT_TRUE(r.ready) << program << r.daemon.err() << r.daemon.log();
        EXPECT_EQ(r.daemon.stop(SIGTERM), 0) << program;
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
