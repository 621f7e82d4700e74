// Stops a process with SIGSTOP and waits until every one of its threads has stopped. kill()
// returns once the signal is queued; on a busy machine the thread chosen to take it may not run
// for a while, and until it does the process's other threads go on working (receiving, acking).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace zinqtest {

// kill() for a test's own process: false, and nothing sent, for a pid that names no single
// process. Every test of a run shares CTest's process group, so a pid of 0 (a handle whose
// process was already reaped) would signal every test and daemon of the run, and -1 every
// process of the machine: a stray SIGSTOP there stops the whole run, a stray SIGCONT wakes
// another test's stopped daemon.
inline bool signalProcess(pid_t pid, int sig)
{
    return pid > 0 && kill(pid, sig) == 0;
}

// The state letter of /proc/<pid>/task/<tid>/stat, '?' when it cannot be read.
inline char threadState(pid_t pid, const std::string &tid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + tid + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return '?';
    char line[512] = {};
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    std::string text(line, n);
    size_t close = text.rfind(')'); // the command name may hold spaces and parentheses
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

// True when every thread of `pid` is in a stopped state.
inline bool allThreadsStopped(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool stopped = true, any = false;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        any = true;
        char state = threadState(pid, e->d_name);
        if (state != 'T' && state != 't') stopped = false;
    }
    closedir(d);
    return any && stopped;
}

// SIGSTOP to `pid`, then waits up to `timeout` seconds until all its threads stand still.
inline bool stopProcess(pid_t pid, double timeout = 10)
{
    if (!signalProcess(pid, SIGSTOP)) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    while (!allThreadsStopped(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace zinqtest
