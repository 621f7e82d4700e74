// The PGM build of the daemon as a program: its raw sockets need privileges, which it gives
// up afterwards but for the one it needs to reopen its receive socket.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/daemon.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Daemon;
using zinqtest::DaemonOptions;

constexpr const char *kNoPrivileges =
    "failure setting up raw sockets: socket(): 1 (Operation not permitted). daemon must be "
    "started with administrative privileges.";

TEST(PgmProgram, WithoutPrivilegesItEndsWithTheRawSocketMessageUnlessMulticastIsOff)
{
    if (geteuid() != 0) GTEST_SKIP() << "starts the daemon as another user";
    DaemonOptions o;
    o.program = "qzd-pgm";
    o.uid = 65534;
    Daemon refused(o);
    refused.start();
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_NE((refused.err() + refused.log()).find(kNoPrivileges), std::string::npos)
        << refused.err() << refused.log();

    o.args = {"-no-multicast", "-no-http"};
    Daemon started(o);
    started.start();
    ASSERT_TRUE(started.waitReady()) << started.err() << started.log();
    EXPECT_EQ(started.stop(SIGTERM), 0) << started.log();
}

// The value of a "Name:\t..." line of /proc/<pid>/status.
std::string status(const std::string &file, const std::string &name)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            std::string value = line.substr(name.size() + 1);
            return value.substr(value.find_first_not_of(" \t"));
        }
    return "";
}

TEST(PgmProgram, RunsAsNobodyKeepingOnlyTheRawSocketCapability)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to open raw sockets";
    DaemonOptions o;
    o.program = "qzd-pgm";
    o.args = {"-no-http"};
    Daemon daemon(o);
    daemon.start();
    ASSERT_TRUE(daemon.waitReady()) << daemon.err() << daemon.log();
    // CAP_NET_RAW (bit 13) alone, effective and permitted, in every thread; nothing it could
    // hand on.
    const std::string task = "/proc/" + std::to_string(daemon.pid()) + "/task";
    DIR *threads = opendir(task.c_str());
    ASSERT_NE(threads, nullptr);
    int seen = 0;
    while (dirent *entry = readdir(threads)) {
        if (entry->d_name[0] == '.') continue;
        const std::string file = task + "/" + entry->d_name + "/status";
        SCOPED_TRACE(file);
        EXPECT_EQ(status(file, "Uid").substr(0, 5), "65534");
        EXPECT_EQ(status(file, "CapEff"), "0000000000002000");
        EXPECT_EQ(status(file, "CapPrm"), "0000000000002000");
        EXPECT_EQ(status(file, "CapInh"), "0000000000000000");
        seen++;
    }
    closedir(threads);
    EXPECT_GT(seen, 3); // the library's and the engine's threads
    EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.log();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
