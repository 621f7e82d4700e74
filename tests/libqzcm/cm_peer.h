// The certified test application (tests/tools/zinqcm_peer.cpp) run as a child process of the
// test, driven line by line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libqz/runtime/open.h"
#include "support/childenv.h"
#include "support/daemon.h"
#include "support/stopped.h"
#include "zinq/zinq.h"

#ifndef ZINQCM_PEER_PATH
#error "ZINQCM_PEER_PATH must name the built certified test application"
#endif

namespace zinqtest {

// A real qzd on loopback for the certified processes of a test to meet at; `daemon_` names it.
class CmDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qzd_.start() > 0);
        ASSERT_TRUE(qzd_.waitReady());
        daemon_ = "tcp:127.0.0.1:" + std::to_string(qzd_.port());
    }

    Daemon qzd_{DaemonOptions{}};
    std::string daemon_;
};

// The same with the library open in the test process, which takes part as a plain client.
class CmDaemonClientTest : public CmDaemonTest {
protected:
    void SetUp() override
    {
        CmDaemonTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(zinq_Open(), ZINQ_OK);
    }
    void TearDown() override
    {
        while (_zinq_IsOpen()) zinq_Close();
    }
};

// The certified test application (tests/tools/zinqcm_peer.cpp) as a child process, driven by
// lines. Killed and reaped when it goes out of scope.
class Peer {
public:
    // `args` follow the daemon on the command line (service, network); `prefix` runs the
    // program through another (`ip netns exec <namespace>`); `errPath` takes its standard error
    // (its log lines), which otherwise goes to the test's.
    explicit Peer(const std::string &daemon, std::vector<std::string> env = {},
                  std::vector<std::string> args = {}, std::vector<std::string> prefix = {},
                  const std::string &errPath = "")
    {
        const int err = errPath.empty() ? -1 : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        std::vector<std::string> argv = prefix;
        argv.push_back(ZINQCM_PEER_PATH);
        argv.push_back(daemon);
        argv.insert(argv.end(), args.begin(), args.end());
        ChildArgs childArgs(std::move(argv));
        ChildEnv childEnv(env);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (err >= 0) dup2(err, 2);
            close(in[1]);
            close(out[0]);
            execvpe(childArgs.get()[0], childArgs.get(), childEnv.get());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        if (err >= 0) close(err);
        in_ = in[1];
        out_ = out[0];
        EXPECT_TRUE(expect("ready", 60).size() > 0); // a sanitized start on a loaded machine
    }
    ~Peer()
    {
        kill(SIGKILL);
        close(in_);
        close(out_);
    }
    void kill(int signal)
    {
        if (pid_ <= 0) return;
        zinqtest::signalProcess(pid_, signal);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    void command(const std::string &line)
    {
        const std::string l = line + "\n";
        EXPECT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The first line not read yet that begins with `prefix`; "" after `seconds`.
    std::string expect(const std::string &prefix, double seconds = 20)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            for (size_t i = 0; i < lines_.size(); ++i) {
                if (lines_[i].rfind(prefix, 0) != 0) continue;
                std::string found = lines_[i];
                lines_.erase(lines_.begin() + static_cast<long>(i));
                return found;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            struct pollfd p = {out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0)
                return "";
            char chunk[4096];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            partial_.append(chunk, static_cast<size_t>(n));
            for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
                lines_.push_back(partial_.substr(0, nl));
                partial_.erase(0, nl + 1);
            }
        }
    }
    // Reads what the program has written so far without waiting, so that a program that writes
    // much (an advisory line per event) is not held up by a full pipe; the lines stay for expect.
    void drain()
    {
        for (;;) {
            struct pollfd p = {out_, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) return;
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return;
            partial_.append(chunk, static_cast<size_t>(n));
            for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
                lines_.push_back(partial_.substr(0, nl));
                partial_.erase(0, nl + 1);
            }
        }
    }
    // How many lines not read yet begin with `prefix`.
    size_t waiting(const std::string &prefix) const
    {
        size_t n = 0;
        for (const auto &l : lines_) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    int in_ = -1, out_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
};

// `pub` becomes the certified transport PUB and names LSN in advance on `subject`; `lsn` becomes
// LSN (watching its control messages when asked), listens there, and its registration is
// certified.
inline void registerPair(Peer &pub, Peer &lsn, const std::string &subject, bool watch = false)
{
    pub.command("cm PUB");
    ASSERT_EQ(pub.expect("cm "), "cm 0 PUB");
    pub.command("add LSN " + subject);
    ASSERT_EQ(pub.expect("added "), "added 0");
    lsn.command("cm LSN");
    ASSERT_EQ(lsn.expect("cm "), "cm 0 LSN");
    if (watch) {
        lsn.command("watch");
        ASSERT_EQ(lsn.expect("watching"), "watching");
    }
    lsn.command("listen " + subject);
    ASSERT_EQ(lsn.expect("listening "), "listening 0");
    ASSERT_FALSE(lsn.expect("adv _QZ.INFO.QZCM.REGISTRATION.CERTIFIED." + subject, 60).empty());
}

} // namespace zinqtest
