// Background, priorities and identity.
#include "qzd/osutil.h"

#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qzd/engine.h"

namespace {

constexpr int kRaisedNice = -20;
constexpr int kNormalNice = 0;

// A nice value of the calling thread alone (Linux keeps one per thread).
void setThreadNice(int nice)
{
    auto tid = static_cast<id_t>(syscall(SYS_gettid));
    (void)setpriority(PRIO_PROCESS, tid, nice);
}

void setStopSignals(int how)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(how, &set, nullptr);
}

} // namespace

extern "C" void SystemDaemonInit(void) noexcept
{
    pid_t pid = fork();
    if (pid > 0) _exit(0);
    (void)setsid();
    close(STDIN_FILENO);
}

extern "C" zinq_status _qzd_RaiseProcessPriority(void) noexcept
{
    (void)setpriority(PRIO_PROCESS, 0, kRaisedNice);
    zinq_status status = _qzd_SetupPrivileged();
    // Refusals are not examined: a daemon that cannot change identity runs as it was started.
    // Root's supplementary groups go too, or the daemon would keep root's group rights.
    gid_t group = getuid() == 0 ? QZD_UNPRIVILEGED_ID : getgid();
    uid_t user = getuid() == 0 ? QZD_UNPRIVILEGED_ID : getuid();
    if (getuid() == 0) (void)setgroups(1, &group);
    if (setgid(group) != 0) {
    }
    if (setuid(user) != 0) {
    }
    return status;
}

extern "C" void _qzd_NormalThreadPriorityAtStart(void) noexcept
{
    setThreadNice(kNormalNice);
}

extern "C" void _qzd_LowerThreadPriorityAtStart(void) noexcept
{
    setThreadNice(kNormalNice);
}

extern "C" void _qzd_LowerThreadPriority(void) noexcept
{
    setThreadNice(kNormalNice);
}

extern "C" void _qzd_BlockStopSignals(void) noexcept
{
    setStopSignals(SIG_BLOCK);
}

extern "C" void _qzd_TakeStopSignals(void) noexcept
{
    setStopSignals(SIG_UNBLOCK);
}
