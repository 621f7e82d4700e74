// Starting a missing local daemon: the library runs "qzd -listen <daemon> -no-permanent"
// (found on PATH, no shell) when nothing answers a daemon parameter without host, and reports
// a program that cannot be started.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "libqz/base/log.h"
#include "libqz/runtime/open.h"
#include "support/child.h"
#include "support/fakeqzd.h"
#include "zinq/open.h"
#include "zinq/transport.h"

namespace ZINQ_TEST_UNIT {

namespace {

// A TCP port held bound, never listening, for the life of the object: connects to it are
// refused, and no test running beside this one can take it and answer in place of the daemon.
class ReservedPort {
public:
    ReservedPort()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
        socklen_t len = sizeof a;
        if (getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            text_ = std::to_string(ntohs(a.sin_port));
    }
    ~ReservedPort()
    {
        if (fd_ >= 0) close(fd_);
    }
    ReservedPort(const ReservedPort &) = delete;
    ReservedPort &operator=(const ReservedPort &) = delete;
    // The port as a decimal text; empty when none could be had.
    const std::string &text() const { return text_; }

private:
    int fd_ = -1;
    std::string text_;
};

class SpawnTest : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef ZINQ_TSAN
        GTEST_SKIP() << "forks the multithreaded test program";
#endif
        char pattern[] = "/tmp/zq.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        oldPath_ = getenv("PATH") != nullptr ? getenv("PATH") : "";
        // Before the library's threads exist.
        setenv("ZINQ_IPC_DIR", dir_.c_str(), 1);
    }
    void TearDown() override
    {
        while (_zinq_IsOpen()) zinq_Close();
        // A skipped set-up saved no PATH to put back.
        if (dir_.empty()) return;
        setenv("PATH", oldPath_.c_str(), 1);
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir_, oldPath_;
};

TEST_F(SpawnTest, StartsTheDaemonProgramWhenNoneAnswers)
{
    // This very program, named qzd, first on PATH.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    ASSERT_EQ(mkdir((dir_ + "/bin").c_str(), 0700), 0);
    ASSERT_EQ(symlink(self, (dir_ + "/bin/qzd").c_str()), 0);
    setenv("PATH", (dir_ + "/bin:" + oldPath_).c_str(), 1);
    ASSERT_EQ(zinq_Open(), ZINQ_OK);

    const ReservedPort reserved;
    const std::string &port = reserved.text();
    ASSERT_FALSE(port.empty());
    zinqTransport t = 0;
    zinq_status s = zinqTransport_Create(&t, nullptr, nullptr, port.c_str());
    if (s == ZINQ_DAEMON_NOT_CONNECTED) {
        // A loaded machine may take longer than the library's wait to start the program; the
        // program started all the same, and answers the next attempt.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (zinqtest::readFile(dir_ + "/qzd.args").empty() &&
               std::chrono::steady_clock::now() < deadline)
            usleep(10000);
        s = zinqTransport_Create(&t, nullptr, nullptr, ("ipc:" + port).c_str());
    }
    ASSERT_EQ(s, ZINQ_OK);
    EXPECT_EQ(zinqtest::readFile(dir_ + "/qzd.args"), "-listen " + port + " -no-permanent");
    EXPECT_EQ(zinqTransport_Destroy(t), ZINQ_OK);
}

TEST_F(SpawnTest, ReportsAProgramThatCannotStart)
{
    ASSERT_EQ(mkdir((dir_ + "/empty").c_str(), 0700), 0);
    setenv("PATH", (dir_ + "/empty").c_str(), 1);
    const std::string log = dir_ + "/log";
    FILE *out = fopen(log.c_str(), "w");
    ASSERT_NE(out, nullptr);
    _zinq_SetDerrorOut(out);
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    const ReservedPort reserved;
    ASSERT_FALSE(reserved.text().empty());
    zinqTransport t = 0;
    EXPECT_EQ(zinqTransport_Create(&t, nullptr, nullptr, reserved.text().c_str()),
              ZINQ_DAEMON_NOT_CONNECTED);
    _zinq_SetDerrorOut(nullptr);
    fclose(out);
    EXPECT_NE(zinqtest::readFile(log).find("unable to start the daemon program qzd."),
              std::string::npos);
}

TEST_F(SpawnTest, NamedHostsAndTlsNeverStartADaemon)
{
    ASSERT_EQ(mkdir((dir_ + "/empty").c_str(), 0700), 0);
    setenv("PATH", (dir_ + "/empty").c_str(), 1);
    const std::string log = dir_ + "/log";
    FILE *out = fopen(log.c_str(), "w");
    ASSERT_NE(out, nullptr);
    _zinq_SetDerrorOut(out);
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    const ReservedPort reserved;
    const std::string &port = reserved.text();
    ASSERT_FALSE(port.empty());
    // Without the secure link library no TLS socket can be made at all (3).
    const std::pair<std::string, zinq_status> kCases[] = {
        {"127.0.0.1:" + port, ZINQ_DAEMON_NOT_CONNECTED},
        {"tcp:127.0.0.1:" + port, ZINQ_DAEMON_NOT_CONNECTED},
        {"ssl:" + port, ZINQ_INVALID_ARG},
    };
    for (const auto &[param, status] : kCases) {
        zinqTransport t = 0;
        EXPECT_EQ(zinqTransport_Create(&t, nullptr, nullptr, param.c_str()), status) << param;
    }
    _zinq_SetDerrorOut(nullptr);
    fclose(out);
    EXPECT_EQ(zinqtest::readFile(log).find("unable to start"), std::string::npos);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
