// The option parser inside the test process: defaults, every option's value, the readers.
// gQzd is written once per process, so each parse runs in a child of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cmath>
#include <string>
#include <vector>

#include "qzd/core/cmdline.h"
#include "qzd/core/daemon.h"
#include "support/child.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::TempDir;

// Feeds option lists to the daemon's parser and compares the fields of gQzd with what each option
// should leave there. The tests named CommandLine either start a CommandLineChild test in a
// process of its own or call a single reader or scan directly. The child tests go through parse,
// which passes no program name, so the first element is already an option. It keeps strings and
// pointer array in static storage, because stored option values are read after it returns; a
// second call would replace them.
zinq_status parse(std::vector<std::string> args)
{
    static std::vector<std::string> keep;
    keep = std::move(args);
    static std::vector<char *> argv;
    argv.clear();
    for (auto &a : keep) argv.push_back(a.data());
    argv.push_back(nullptr);
    return _qzd_ParseCommandLine(static_cast<int>(keep.size()), argv.data());
}

// Runs one named test in a child process and shows its output on failure. GoogleTest also exits
// with 0 when a test is skipped, so the exit code alone would let a child that checked nothing
// pass; the search for the skip marker closes that gap.
void expectChildPasses(const char *test)
{
    TempDir dir;
    auto r = zinqtest::runChildTest(test, dir);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
}

// The child tests are named by string, so renaming one means changing the text here too; the
// compiler will not notice a mismatch.
TEST(CommandLine, Defaults) { expectChildPasses("CommandLineChild.Defaults"); }
TEST(CommandLine, EveryOptionStoresItsValue) { expectChildPasses("CommandLineChild.EveryOption"); }
TEST(CommandLine, InvertedFlagsClear) { expectChildPasses("CommandLineChild.InvertedFlags"); }

TEST(CommandLineChild, Defaults)
{
    ZINQ_CHILD_ONLY();
    // With no options the argument count is 0 and the array holds just its closing null, so each
    // field checked below shows its default.
    ASSERT_EQ(parse({}), ZINQ_OK);
    EXPECT_STREQ(gQzd.listen, "7500");
    EXPECT_EQ(gQzd.reliability, 60);
    EXPECT_EQ(gQzd.logFile, nullptr);
    EXPECT_EQ(gQzd.logMaxSize, 0);
    EXPECT_EQ(gQzd.logMaxRotations, 10);
    EXPECT_EQ(gQzd.logRotate, 0);
    EXPECT_EQ(gQzd.logConfig, nullptr);
    EXPECT_EQ(gQzd.logConfigOn, 1);
    EXPECT_EQ(gQzd.logFlags, 0);
    EXPECT_EQ(gQzd.noMulticast, 0);
    EXPECT_EQ(gQzd.multicast, 1);
    EXPECT_EQ(gQzd.noAdvisoryLoopback, 0);
    EXPECT_EQ(gQzd.rxcMaxLoss, 0);
    EXPECT_EQ(gQzd.rxcLossTolerance, 0.0);
    EXPECT_EQ(gQzd.rxcSendThreshold, 0);
    EXPECT_EQ(gQzd.rxcRecvThreshold, 0);
    EXPECT_EQ(gQzd.maxNakBackoff, 0.0);
    // 64 << 20 is 67108864.
    EXPECT_EQ(gQzd.maxConsumerBuffer, 64 << 20);
    EXPECT_EQ(gQzd.loss, 0.0);
    EXPECT_EQ(gQzd.lostSeconds, 0.0);
    EXPECT_EQ(gQzd.startBlackout, 0.0);
    EXPECT_EQ(gQzd.udpBufferSize, 0);
    EXPECT_EQ(gQzd.udpTtl, 16);
    EXPECT_EQ(gQzd.noIpMulticastAll, 0);
    EXPECT_EQ(gQzd.reusePort, 0);
    EXPECT_EQ(gQzd.permanent, 1);
    EXPECT_EQ(gQzd.foreground, 0);
    EXPECT_EQ(gQzd.debug[0], 0u);
    EXPECT_EQ(gQzd.debug[1], 0u);
    EXPECT_EQ(gQzd.httpSpec, nullptr);
    EXPECT_EQ(gQzd.http, 1);
    EXPECT_EQ(gQzd.httpOnly, 0);
    EXPECT_EQ(gQzd.httpsSpec, nullptr);
    EXPECT_EQ(gQzd.httpsOnly, 0);
    EXPECT_EQ(gQzd.storeName, nullptr);
    EXPECT_EQ(gQzd.qzdmSpec, nullptr);
    EXPECT_EQ(gQzd.qzdmOn, 0);
    EXPECT_EQ(gQzd.qzdmReverseAsym, 0);
    EXPECT_EQ(gQzd.idle, 0);
    EXPECT_EQ(gQzd.leadWc, 1);
    EXPECT_EQ(gQzd.lazyJoin, 0);
    EXPECT_EQ(gQzd.descriptive, 0);
    EXPECT_EQ(gQzd.compressLevel, 0);
    EXPECT_EQ(gQzd.haDaemonSpec, nullptr);
    EXPECT_EQ(gQzd.gpInterfaceName, nullptr);
    // This default is an empty string, while the interface name above defaults to null, so code
    // reading the two must test for "not given" differently.
    EXPECT_STREQ(gQzd.haInterfaceAddr, "");
    EXPECT_STREQ(gQzd.stateDescription, "Active");
    EXPECT_EQ(gQzd.argCount, 0);
}

TEST(CommandLineChild, EveryOption)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    std::string log = dir.file("d.log");
    // The order of some options is part of the test. "-no-http" comes before "-http 7580" and
    // "-log-config c.log" before "-no-log-config", yet in both pairs the switch ends up off and
    // the text is kept. "-debug" takes both numbers after it, and the next option name ends its
    // list.
    ASSERT_EQ(parse({"-reliability", "30", "-logfile", log, "-no-multicast",
                     "-no-advisory-loopback", "-rxc-max-loss", "25", "-rxc-send-threshold", "7",
                     "-rxc-recv-threshold", "8", "-max-consumer-buffer", "4096", "-log-max-size",
                     "500", "-log-max-rotations", "3", "-loss", "1.5", "-debug", "3", "40",
                     "-qzdm", "svc:net", "-qzdm-reverse-asym", "-udp-buffer-size", "65536",
                     "-udp-ttl", "0", "-max-nak-backoff", "2.5", "-lost-seconds", "0.25",
                     "-start-blackout", "4", "-no-ip-multicast-all", "-reuse-port", "65535",
                     "-no-permanent", "-log", "5", "-foreground", "-batch", "-listen", "tcp:7600",
                     "-no-http", "-http", "7580", "-http-only", "-https", "7581", "-https-only",
                     "-store", "s.db", "-log-config", "c.log", "-idle", "-no-lead-wc",
                     "-lazy-join", "-descriptive", "-no-log-config", "-compress-level", "6",
                     "-ha-daemon-spec", "ha", "-gp-interface-name", "eth9",
                     "-ha-interface-addr", "1.2.3.4", "-state-description", "Standby"}),
              ZINQ_OK);
    EXPECT_EQ(gQzd.reliability, 30);
    EXPECT_EQ(std::string(gQzd.logFile), log);
    EXPECT_EQ(gQzd.noMulticast, 1);
    EXPECT_EQ(gQzd.multicast, 0);
    EXPECT_EQ(gQzd.noAdvisoryLoopback, 1);
    EXPECT_EQ(gQzd.rxcMaxLoss, 25);
    // The option is a percentage: 25 becomes a tolerance of 0.25, and the ratio sets lost against
    // delivered, 0.25 / 0.75, about 0.333.
    EXPECT_DOUBLE_EQ(gQzd.rxcLossTolerance, 0.25);
    EXPECT_DOUBLE_EQ(gQzd.rxcLossRatio, 0.25 / 0.75);
    EXPECT_EQ(gQzd.rxcSendThreshold, 7);
    EXPECT_EQ(gQzd.rxcRecvThreshold, 8);
    EXPECT_EQ(gQzd.maxConsumerBuffer, 4096);
    EXPECT_EQ(gQzd.logMaxSize, 500);
    EXPECT_EQ(gQzd.logMaxRotations, 3);
    EXPECT_DOUBLE_EQ(gQzd.loss, 1.5);
    // 3 is bit 3 of the first word, 40 is bit 8 of the second (bit number 40).
    EXPECT_EQ(gQzd.debug[0], 1u << 3);
    EXPECT_EQ(gQzd.debug[1], 1u << 8);
    EXPECT_TRUE(_qzd_DebugBit(40));
    EXPECT_STREQ(gQzd.qzdmSpec, "svc:net");
    EXPECT_EQ(gQzd.qzdmOn, 1);
    EXPECT_EQ(gQzd.qzdmReverseAsym, 1);
    EXPECT_EQ(gQzd.udpBufferSize, 65536);
    // An explicit 0 is stored as given and does not fall back to the default of 16.
    EXPECT_EQ(gQzd.udpTtl, 0);
    EXPECT_DOUBLE_EQ(gQzd.maxNakBackoff, 2.5);
    EXPECT_DOUBLE_EQ(gQzd.lostSeconds, 0.25);
    EXPECT_DOUBLE_EQ(gQzd.startBlackout, 4);
    EXPECT_EQ(gQzd.noIpMulticastAll, 1);
    // The port is held in network byte order, so it is converted before the comparison.
    EXPECT_EQ(ntohs(gQzd.reusePort), 65535);
    EXPECT_EQ(gQzd.permanent, 0);
    EXPECT_EQ(gQzd.logFlags, 5);
    EXPECT_EQ(gQzd.foreground, 1);
    EXPECT_EQ(gQzd.batch, 1);
    EXPECT_STREQ(gQzd.listen, "tcp:7600");
    // Giving a specification does not turn the switch back on: http stays 0 although httpSpec is
    // set.
    EXPECT_EQ(gQzd.http, 0);
    EXPECT_STREQ(gQzd.httpSpec, "7580");
    EXPECT_EQ(gQzd.httpOnly, 1);
    EXPECT_STREQ(gQzd.httpsSpec, "7581");
    EXPECT_EQ(gQzd.httpsOnly, 1);
    EXPECT_STREQ(gQzd.storeName, "s.db");
    EXPECT_STREQ(gQzd.logConfig, "c.log");
    EXPECT_EQ(gQzd.idle, 1);
    EXPECT_EQ(gQzd.leadWc, 0);
    EXPECT_EQ(gQzd.lazyJoin, 1);
    EXPECT_EQ(gQzd.descriptive, 1);
    EXPECT_EQ(gQzd.logConfigOn, 0);
    EXPECT_EQ(gQzd.compressLevel, 6);
    EXPECT_STREQ(gQzd.haDaemonSpec, "ha");
    EXPECT_STREQ(gQzd.gpInterfaceName, "eth9");
    EXPECT_STREQ(gQzd.haInterfaceAddr, "1.2.3.4");
    EXPECT_STREQ(gQzd.stateDescription, "Standby");
    // The copy for the log's command line, and the values that must outlive the vector.
    ASSERT_GT(gQzd.argCount, 0);
    EXPECT_STREQ(gQzd.argCopy[0], "-reliability");
    EXPECT_STREQ(gQzd.argCopy[gQzd.argCount - 1], "Standby");
    // The copy must be read before this call, which releases it and leaves the pointer null.
    _qzd_FreeCommandLine();
    EXPECT_EQ(gQzd.argCopy, nullptr);
}

TEST(CommandLineChild, InvertedFlags)
{
    ZINQ_CHILD_ONLY();
    // The last of two opposite flags wins: permanent goes 0 then 1, leadWc 0 then 1, foreground 1
    // then 0.
    ASSERT_EQ(parse({"-no-permanent", "-permanent", "-no-lead-wc", "-lead-wc", "-foreground",
                     "-no-foreground", "-rxc-max-loss", "100"}),
              ZINQ_OK);
    EXPECT_EQ(gQzd.permanent, 1);
    EXPECT_EQ(gQzd.leadWc, 1);
    EXPECT_EQ(gQzd.foreground, 0);
    EXPECT_DOUBLE_EQ(gQzd.rxcLossTolerance, 1.0);
    // At 100 percent the tolerance is 1.0 and the divisor 1 - 1.0 is zero, so the ratio is
    // infinite; code using it must cope with that.
    EXPECT_TRUE(std::isinf(gQzd.rxcLossRatio));
}

// The readers on their own: what they match, what they store and how the cursor moves.
struct ReaderCase {
    std::vector<std::string> args;
    zinq_status status;
    // Arguments left once the reader returns. A match uses up the name and its value, so three
    // become one; on any other status the count stays as it was.
    int remainingAfter;
};

TEST(CommandLine, IntegerReaderMatchesWholeNameAndNeedsANumber)
{
    const ReaderCase cases[] = {
        {{"-udp-ttl", "12", "x"}, ZINQ_OK, 1},
        {{"-udp-ttl", "12abc"}, ZINQ_OK, 0},      // trailing characters are not checked
        {{"-udp-ttlx", "12"}, ZINQ_NOT_FOUND, 2}, // names are compared whole
        {{"-udp-ttl", "-1"}, ZINQ_INVALID_ARG, 2},
        {{"-udp-ttl"}, ZINQ_INVALID_ARG, 1},
    };
    for (const auto &c : cases) {
        std::vector<std::string> keep = c.args;
        std::vector<char *> argv;
        for (auto &a : keep) argv.push_back(a.data());
        argv.push_back(nullptr);
        int remaining = static_cast<int>(keep.size());
        char **cursor = argv.data();
        // A marker no case expects to read, so the check below can tell that a failed read left
        // the output untouched.
        zinq_i64 value = -7;
        EXPECT_EQ(_qzd_ReadInteger(&remaining, &cursor, "-udp-ttl", &value), c.status)
            << keep[0];
        EXPECT_EQ(remaining, c.remainingAfter) << keep[0];
        // Both successful cases yield 12, since "12abc" is read up to its first letter.
        EXPECT_EQ(value, c.status == ZINQ_OK ? 12 : -7) << keep[0];
    }
}

TEST(CommandLine, StringReaderTakesAnyFollowingText)
{
    // The value starts with a dash on purpose: it is taken as the text of "-listen", not as the
    // next option.
    std::vector<std::string> keep = {"-listen", "-weird"};
    char *argv[] = {keep[0].data(), keep[1].data(), nullptr};
    int remaining = 2;
    char **cursor = argv;
    const char *value = nullptr;
    EXPECT_EQ(_qzd_ReadString(&remaining, &cursor, "-listen", &value), ZINQ_OK);
    EXPECT_STREQ(value, "-weird");
    EXPECT_EQ(remaining, 0);
}

TEST(CommandLine, NoMulticastScanLooksAtEveryElementWhole)
{
    std::vector<std::string> keep = {"prog", "-qzdm", "-no-multicast", "-no-multicastx"};
    std::vector<char *> argv;
    for (auto &a : keep) argv.push_back(a.data());
    // The result is the index of the match. It is found at 2 although it follows "-qzdm", which
    // takes a value: the scan does not interpret options, it compares elements. No closing null is
    // added to the array, so the count has to bound the scan.
    EXPECT_EQ(_qzd_GetNoMCSwitch(4, argv.data()), 2);
    EXPECT_EQ(gQzd.noMulticast, 1);
    // This test runs in the shared test process, so the flag is cleared both for the second scan
    // and for later tests.
    gQzd.noMulticast = 0;
    std::vector<std::string> none = {"prog", "-no-multicastx", "x-no-multicast"};
    std::vector<char *> argv2;
    for (auto &a : none) argv2.push_back(a.data());
    // Without a match the result equals the count, 3. Neither a longer name nor one with a leading
    // character is accepted.
    EXPECT_EQ(_qzd_GetNoMCSwitch(3, argv2.data()), 3);
    EXPECT_EQ(gQzd.noMulticast, 0);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
