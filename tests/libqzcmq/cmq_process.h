// A member process (tests/tools/zinqcmq_member): started with its arguments, its lines read
// from the file its standard output goes to, killed at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/childenv.h"
#include "support/daemon.h"

#ifndef ZINQCMQ_MEMBER_PATH
#error "ZINQCMQ_MEMBER_PATH must name the built member program"
#endif

namespace cmqtest {

// Runs one child process per object and lets a test watch it through two files in a temporary
// directory. start() forks and redirects output, lines(), count() and err() read those files
// afresh on each call, so they also work after the process has ended. pid_ is the shared state:
// positive while a child is still to be reaped, otherwise -1.
class MemberProcess {
public:
    // `env`: "NAME=value" settings of the process beside the test's own.
    explicit MemberProcess(std::vector<std::string> args, std::vector<std::string> env = {})
        : env_(std::move(env))
    {
        args_ = {ZINQCMQ_MEMBER_PATH};
        args_.insert(args_.end(), args.begin(), args.end());
    }
    // Runs before dir_ is destroyed, so the child is reaped while its output directory still
    // exists.
    ~MemberProcess() { kill9(); }
    MemberProcess(const MemberProcess &) = delete;
    MemberProcess &operator=(const MemberProcess &) = delete;

    bool start()
    {
        // Built before the fork, so the child need not allocate memory between fork and execve.
        zinqtest::ChildArgs argv(args_);
        zinqtest::ChildEnv env(env_);
        const std::string out = dir_.file("out"), err = dir_.file("err");
        pid_ = fork();
        if (pid_ == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // 126 means the redirection failed, 127 below that execve did; start() still returns
            // true for both.
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
            execve(argv.get()[0], argv.get(), env.get());
            _exit(127);
        }
        return pid_ > 0;
    }
    void kill9()
    {
        // Keeps kill() from getting -1, which would signal every process it may.
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> all;
        std::istringstream in(zinqtest::readFile(dir_.file("out")));
        std::string line;
        while (std::getline(in, line)) all.push_back(line);
        return all;
    }
    size_t count(const std::string &prefix) const
    {
        size_t n = 0;
        // A prefix match: "got X 1" also counts a line "got X 10".
        for (const auto &l : lines()) n += l.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    std::string err() const { return zinqtest::readFile(dir_.file("err")); }
    pid_t pid() const { return pid_; }

private:
    // The exit status once the process has ended by itself within `seconds`; -1 otherwise.
public:
    int exitCode(double seconds)
    {
        int status = 0;
        const bool ended = zinqtest::waitFor(
            [&] { return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
        // pid_ stays set after a timeout, so the destructor still kills the child.
        if (!ended) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::vector<std::string> args_, env_;
    zinqtest::TempDir dir_;
    pid_t pid_ = -1;
};

} // namespace cmqtest
