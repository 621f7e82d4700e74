// A benchmark role in a forked process; what it writes to its pipe is read back by the
// parent. The parent never opens the library, so every fork is of a process without threads.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zinqbench {

struct Role {
    pid_t pid = -1;
    int fd = -1; // the role's report
};

template <typename F> Role startRole(F body)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        body(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    return {pid, fds[0]};
}

// A role that has reported ends by itself (a profiler run on it writes its figures then);
// one that does not within a few seconds is killed.
inline void endRole(Role &r)
{
    if (r.pid > 0) {
        int waited = 0;
        while (waitpid(r.pid, nullptr, WNOHANG) == 0 && waited++ < 500) usleep(10000);
        if (waited > 500) {
            kill(r.pid, SIGKILL);
            waitpid(r.pid, nullptr, 0);
        }
    }
    if (r.fd >= 0) close(r.fd);
    r = {};
}

} // namespace zinqbench
