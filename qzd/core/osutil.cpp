// Background, priorities and identity.
#include "qzd/core/osutil.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "libqz/base/log.h"
#include "qzd/core/daemon.h"
#include "qzd/core/engine.h"
#include "qzd/core/flavour.h"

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

// The background start's result, from the daemon to the process started: one byte, then for
// a failure the text of the log lines that tell why.
constexpr char kStarted = 'S';
constexpr char kFailed = 'F';
constexpr size_t kRecentLogSize = 4097; // the recent-log ring and its NUL
constexpr const char *kCommandLineHead = "Command line: ";
constexpr const char *kAbortedHead = "startup aborted: ";

// The write end of the result pipe, held by the background daemon until its start has ended;
// -1 otherwise. Main thread only.
int startResult = -1;

// Whether the process started as root and gave it up. Written once before any thread exists.
bool gaveUpRoot = false;

bool writeAll(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// The process started waits for the daemon's start to end: its exit status. The reason of a
// failure goes to standard error; a daemon that ended without a word failed too.
int awaitStart(int fd)
{
    char verdict = 0;
    ssize_t n;
    while ((n = read(fd, &verdict, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1 && verdict == kStarted) return 0;
    if (n != 1) fprintf(stderr, "%s: the daemon ended during its start.\n", gQzd.programName);
    char text[1024];
    while ((n = read(fd, text, sizeof text)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        fwrite(text, 1, static_cast<size_t>(n), stderr);
    }
    fflush(stderr);
    return 1;
}

} // namespace

extern "C" void SystemDaemonInit(void) noexcept
{
    int result[2] = {-1, -1};
    const bool reported = pipe2(result, O_CLOEXEC) == 0;
    pid_t pid = fork();
    if (pid > 0) {
        close(result[1]);
        _exit(reported ? awaitStart(result[0]) : 0);
    }
    if (reported) {
        close(result[0]);
        if (pid == 0)
            startResult = result[1];
        else
            close(result[1]);
    }
    (void)setsid();
    close(STDIN_FILENO);
}

extern "C" void _qzd_ReportStart(zinq_status status, zinq_bool logFile) noexcept
{
    if (startResult < 0) return;
    char verdict = status == ZINQ_OK ? kStarted : kFailed;
    bool sent = writeAll(startResult, &verdict, 1);
    // The lines a log file took, from the command line on: a log on standard error has told
    // them already (standard error is shared), and without the command line the log file
    // never opened. The last line, that the start was aborted, went to standard error too.
    char recent[kRecentLogSize];
    if (sent && status != ZINQ_OK && logFile &&
        _zinq_GetCurrentLog(recent, sizeof recent) == ZINQ_OK) {
        const char *from = strstr(recent, kCommandLineHead);
        from = from != nullptr ? strchr(from, '\n') : nullptr;
        if (from != nullptr) {
            from++;
            size_t length = strlen(from);
            if (const char *aborted = strstr(from, kAbortedHead); aborted != nullptr) {
                while (aborted > from && aborted[-1] != '\n') aborted--;
                length = static_cast<size_t>(aborted - from);
            }
            writeAll(startResult, from, length);
        }
    }
    close(startResult);
    startResult = -1;
}

extern "C" zinq_bool _qzd_GaveUpRoot(void) noexcept
{
    return gaveUpRoot ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_status _qzd_RaiseProcessPriority(void) noexcept
{
    (void)setpriority(PRIO_PROCESS, 0, kRaisedNice);
    zinq_status status = _qzd_SetupPrivileged();
    // A daemon that cannot give up root must not run: every refusal ends the start. Root's
    // supplementary groups go too, or the daemon would keep root's group rights.
    const bool root = getuid() == 0;
    gaveUpRoot = root;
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
    if (gQzdEngine.afterPrivilegeDrop != nullptr) gQzdEngine.afterPrivilegeDrop();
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

extern "C" void _qzd_HoldWhileFileExists(const char *path) noexcept
{
    if (path == nullptr || path[0] == '\0') return;
    while (access(path, F_OK) == 0) usleep(10000);
}
