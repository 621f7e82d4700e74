// Background, priorities and identity.
#include "qzd/osutil.h"

#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libqz/base/log.h"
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
    // A daemon that cannot give up root must not run: every refusal ends the start. Root's
    // supplementary groups go too, or the daemon would keep root's group rights.
    const bool root = getuid() == 0;
    gid_t group = root ? QZD_UNPRIVILEGED_ID : getgid();
    uid_t user = root ? QZD_UNPRIVILEGED_ID : getuid();
    if (root && setgroups(1, &group) != 0) {
        _zinq_derror("unable to set the supplementary groups to %u: %s.", group, strerror(errno));
        return ZINQ_OS_ERROR;
    }
    if (setgid(group) != 0) {
        _zinq_derror("unable to set the group id to %u: %s.", group, strerror(errno));
        return ZINQ_OS_ERROR;
    }
    if (setuid(user) != 0) {
        _zinq_derror("unable to set the user id to %u: %s.", user, strerror(errno));
        return ZINQ_OS_ERROR;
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
