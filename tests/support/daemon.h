// Runs a built daemon program as a child process of the test: its own temporary directory (for
// the log file and, through ZINQ_IPC_DIR, its local sockets), a listen port nobody uses, output
// captured in files, and always stopped at the end. Also reads what /proc says about it.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/childenv.h"
#include "support/ports.h"

#ifndef ZINQ_QZD_BIN_DIR
#error "ZINQ_QZD_BIN_DIR must name the folder of the built daemon programs"
#endif

namespace zinqtest {

// Polls `condition` until it holds or `seconds` have passed; the answer of its last call.
// Between polls it sleeps 5 ms, or three times as long as the last poll took when that is
// longer (up to 200 ms): a condition that reads a daemon's whole log or a client's whole output
// costs more as they grow, and polled every 5 ms it would keep a core busy for the whole wait.
inline bool waitFor(const std::function<bool()> &condition, double seconds = 20.0)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const auto start = Clock::now();
        if (condition()) return true;
        const auto now = Clock::now();
        if (now > deadline) return condition();
        std::this_thread::sleep_for(std::clamp<Clock::duration>(
            3 * (now - start), std::chrono::milliseconds(5), std::chrono::milliseconds(200)));
    }
}

// Polls `progress` (a count that grows while the awaited work goes on, such as the messages a
// client has taken) until it reaches `target`. It gives up only when the count has not grown for
// `stall` seconds, or after `limit` seconds in all: a stream that a loaded machine slows down is
// waited out, and one that stopped still fails in bounded time.
inline bool waitForProgress(const std::function<size_t()> &progress, size_t target, double stall,
                            double limit = 600)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration<double>(limit);
    size_t last = progress();
    auto moved = Clock::now();
    return waitFor(
        [&] {
            const size_t now = progress();
            if (now >= target) return true;
            if (now != last) {
                last = now;
                moved = Clock::now();
            }
            return Clock::now() - moved > std::chrono::duration<double>(stall) || Clock::now() > end;
        },
        limit) &&
        progress() >= target;
}

// The CPU time a process has used, user and system, in clock ticks (/proc/<pid>/stat); 0 when
// it is gone.
inline unsigned long long cpuTicks(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos) return 0;
    // After the command: state is field 3; utime and stime are fields 14 and 15.
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; field <= 15 && at != std::string::npos; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string::npos) break;
        if (field == 14) utime = strtoull(stat.c_str() + at + 1, nullptr, 10);
        if (field == 15) stime = strtoull(stat.c_str() + at + 1, nullptr, 10);
    }
    return utime + stime;
}

// Polls `condition` while the process `pid` is still at work: it gives up only when the
// process has used no CPU for `stall` seconds (stuck, or gone), or after `limit` seconds in all.
// For a wait on work the daemon does itself (its start, a backlog it drains): a busy machine
// stretches that by as much as it starves the daemon, so a fixed deadline would measure the
// machine, not the daemon. `condition` is not called again once it held.
inline bool waitWhileWorking(pid_t pid, const std::function<bool()> &condition, double stall = 30,
                             double limit = 240)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration<double>(limit);
    unsigned long long last = cpuTicks(pid);
    auto moved = Clock::now();
    bool held = false;
    waitFor(
        [&] {
            if (held || condition()) return held = true;
            const unsigned long long now = cpuTicks(pid);
            if (now != last) {
                last = now;
                moved = Clock::now();
            }
            return Clock::now() - moved > std::chrono::duration<double>(stall) || Clock::now() > end;
        },
        limit);
    return held;
}

inline std::string programPath(const std::string &program)
{
    return std::string(ZINQ_QZD_BIN_DIR) + "/" + program;
}

// Whether a test that needs root (namespaces, raw sockets, another user) or an outside tool
// must fail rather than skip when it cannot have it: as root and in CI (CI runs as root), where
// scripts/install-deps.sh has installed the tools. Only an unprivileged run outside CI skips.
inline bool mustNotSkip()
{
    return geteuid() == 0 || getenv("CI") != nullptr;
}

// Sets an environment variable for the programs this process starts while it lives (the
// daemons of a test read it at their start), and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value) : name_(name)
    {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1);
        else unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

// One line of /proc/<pid>/status ("Uid:", "SigCgt:" ...) without its label; "" when absent.
inline std::string procStatus(pid_t pid, const std::string &label)
{
    std::string text = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = text.find("\n" + label);
    if (at == std::string::npos) return "";
    at += label.size() + 1;
    size_t end = text.find('\n', at);
    std::string value = text.substr(at, end - at);
    size_t start = value.find_first_not_of(" \t");
    return start == std::string::npos ? "" : value.substr(start);
}

// Whether a signal is in one of the masks of /proc/<pid>/status ("SigCgt:", "SigIgn:").
inline bool inSignalMask(pid_t pid, const std::string &label, int signal)
{
    std::string mask = procStatus(pid, label);
    if (mask.empty()) return false;
    unsigned long long bits = strtoull(mask.c_str(), nullptr, 16);
    return (bits >> (signal - 1)) & 1;
}

// The daemon has finished starting: main installs the stop handlers only after the start.
inline bool handlersInstalled(pid_t pid)
{
    return inSignalMask(pid, "SigCgt:", SIGTERM) && inSignalMask(pid, "SigCgt:", SIGINT) &&
           inSignalMask(pid, "SigCgt:", SIGUSR1) && inSignalMask(pid, "SigIgn:", SIGHUP);
}

// The nice value of each thread of the process.
inline std::vector<int> threadNiceValues(pid_t pid)
{
    std::vector<int> values;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return values;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string stat = readFile(dir + "/" + e->d_name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // Fields after the command: state is field 3, nice is field 19.
        std::vector<std::string> fields;
        size_t at = close + 2;
        while (at < stat.size()) {
            size_t end = stat.find(' ', at);
            fields.push_back(stat.substr(at, end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        if (fields.size() > 16) values.push_back(atoi(fields[16].c_str()));
    }
    closedir(d);
    return values;
}

struct DaemonOptions {
    std::string program = "qzd";
    std::vector<std::string> args;     // after the program name
    bool foreground = true;            // adds -foreground
    bool logFile = true;               // adds -logfile <dir>/daemon.log
    bool listen = true;                // adds -listen <unused port>
    std::vector<std::string> prefix;   // runs the program under these (ip netns exec ...)
    uid_t uid = 0;                     // non-zero: start as this user and group
    std::vector<std::string> env;      // "NAME=value" added to the program's environment
};

// A daemon run. The destructor stops it (SIGKILL when it is still there) and reaps it.
class Daemon {
public:
    explicit Daemon(DaemonOptions options) : options_(std::move(options))
    {
        // Started as root the daemon runs as another user: its files must be writable by it.
        chmod(dir_.path().c_str(), 0777);
        logPath_ = dir_.file("daemon.log");
        port_ = unusedPort();
    }
    ~Daemon() { stop(SIGKILL); }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    // Forks and execs; returns the child's pid.
    pid_t start()
    {
        std::vector<std::string> argv = options_.prefix;
        argv.push_back(programPath(options_.program));
        // argv[0] of the daemon itself is its plain name, so messages read "<name>: ...".
        size_t nameAt = argv.size() - 1;
        if (options_.foreground) argv.push_back("-foreground");
        if (options_.logFile) {
            argv.push_back("-logfile");
            argv.push_back(logPath_);
        }
        if (options_.listen) {
            argv.push_back("-listen");
            argv.push_back(std::to_string(port_));
        }
        for (const auto &a : options_.args) argv.push_back(a);
        std::string file = argv[0];
        if (options_.prefix.empty()) argv[nameAt] = options_.program;
        zinqtest::ChildArgs raw(std::move(argv));
        std::string out = dir_.file("stdout"), err = dir_.file("stderr");
        std::vector<std::string> settings = {"ZINQ_IPC_DIR=" + dir_.path()};
        settings.insert(settings.end(), options_.env.begin(), options_.env.end());
        zinqtest::ChildEnv env(settings);

        pid_ = fork();
        if (pid_ == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
            if (options_.uid != 0 && (setgid(options_.uid) != 0 || setuid(options_.uid) != 0))
                _exit(125);
            execvpe(file.c_str(), raw.get(), env.get());
            _exit(127);
        }
        return pid_;
    }

    // Waits for the child to end; its exit status, or -1 - signal when a signal ended it, or
    // -1000 when it did not end in time.
    int wait(double seconds = 30.0)
    {
        if (pid_ <= 0) return exit_;
        int status = 0;
        bool ended = waitFor([&] {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            return r == pid_;
        }, seconds);
        if (!ended) return -1000;
        pid_ = 0;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1 - WTERMSIG(status);
        return exit_;
    }

    // Sends the signal and reaps; SIGKILL after a deadline. A daemon catches SIGTERM and SIGINT
    // only once its start is complete (its routers, links and pages may work before that);
    // until then either ends it at once, by the signal. So a stop by one of them first waits for
    // the start to complete or the daemon to end, within 30 s.
    int stop(int signal = SIGTERM)
    {
        if (pid_ <= 0) return exit_;
        if (signal == SIGTERM || signal == SIGINT) waitFor([this] { return ready() || ended(); }, 30);
        kill(pid_, signal);
        int result = wait();
        if (result == -1000) {
            kill(pid_, SIGKILL);
            result = wait();
        }
        return result;
    }

    pid_t pid() const { return pid_; }
    bool ready() const { return pid_ > 0 && handlersInstalled(pid_); }
    // Whether the child has ended (and is not yet reaped).
    bool ended() const { return pid_ > 0 && procStatus(pid_, "State:").rfind("Z", 0) == 0; }
    // Waits for the daemon to be ready; false at once when it ended instead. A listen port
    // free a moment ago may have been taken meanwhile by a test running beside this one: the
    // daemon is then started again on another, a few times.
    bool waitReady(double seconds = 30.0)
    {
        for (int attempt = 0;; attempt++) {
            waitFor([this] { return ready() || ended(); }, seconds);
            if (ready()) return true;
            const std::string taken = "listen socket to TCP port " + std::to_string(port_) +
                                      " failed: 98 (Address already in use)";
            if (!ended() || !options_.listen || attempt == 3 ||
                (log() + err()).find(taken) == std::string::npos)
                return false;
            wait();
            truncate(logPath_.c_str(), 0);
            port_ = unusedPort();
            start();
        }
    }
    std::string log() const { return readFile(logPath_); }
    std::string out() const { return readFile(dir_.file("stdout")); }
    std::string err() const { return readFile(dir_.file("stderr")); }
    const std::string &logPath() const { return logPath_; }
    const TempDir &dir() const { return dir_; }
    int port() const { return port_; }

private:
    DaemonOptions options_;
    TempDir dir_;
    std::string logPath_;
    int port_ = 0;
    pid_t pid_ = 0;
    int exit_ = -1000;
};

// Whether a TCP connection to the port on 127.0.0.1 is accepted right now.
inline bool acceptsConnections(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool connected = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return connected;
}

// A TCP listener of the test's own on 127.0.0.1, holding a port for as long as it lives.
class Listener {
public:
    explicit Listener(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        listening_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                     listen(fd_, 16) == 0;
    }
    ~Listener()
    {
        if (fd_ >= 0) close(fd_);
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    bool listening() const { return listening_; }

private:
    int fd_ = -1;
    bool listening_ = false;
};

// Makes this process the reaper of its orphaned descendants, so that a daemon that moved to
// the background (its first process ended) can still be waited for.
inline void becomeSubreaper()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// The pid of a process whose parent is this process and whose command line contains `text`;
// 0 when there is none.
inline pid_t findChildWith(const std::string &text)
{
    DIR *d = opendir("/proc");
    if (d == nullptr) return 0;
    pid_t found = 0;
    std::string self = std::to_string(getpid());
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string base = std::string("/proc/") + e->d_name;
        std::string cmd = readFile(base + "/cmdline");
        for (char &c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find(text) == std::string::npos) continue;
        if (procStatus(atoi(e->d_name), "PPid:") != self) continue;
        found = atoi(e->d_name);
        break;
    }
    closedir(d);
    return found;
}

} // namespace zinqtest
