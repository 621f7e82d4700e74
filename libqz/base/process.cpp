// User name, starting the daemon program, signal handlers, process id.
#include "libqz/base/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libqz/base/strings.h"

namespace {

constexpr size_t kUserNameSize = 64;
constexpr size_t kUserDatabaseWorkSize = 1024;

// The last user name this thread looked up: transports made on several threads at once each
// read their own.
thread_local char nameBuf[kUserNameSize];

// Between fork and exec only async-signal-safe calls are made: the parent may have threads.

// Tells the starting process why the program did not start, then ends this process.
[[noreturn]] void reportAndExit(int pipeFd, int error) noexcept
{
    ssize_t ignored = write(pipeFd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

// The grandchild: standard input and output on /dev/null, then the program. Only a failure
// writes to the report pipe; a successful exec closes it (close-on-exec).
[[noreturn]] void execProgram(int reportFd, char *const argv[]) noexcept
{
    // Keep the report pipe clear of the descriptors about to be replaced.
    if (reportFd <= STDOUT_FILENO) {
        int moved = fcntl(reportFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) _exit(127);
        reportFd = moved;
    }
    int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0) reportAndExit(reportFd, errno);
    if (dup2(devNull, STDIN_FILENO) < 0 || dup2(devNull, STDOUT_FILENO) < 0)
        reportAndExit(reportFd, errno);
    if (devNull > STDOUT_FILENO) close(devNull);
    execvp(argv[0], argv);
    reportAndExit(reportFd, errno);
}

} // namespace

extern "C" const char *_zinq_GetUserName(void) noexcept
{
    if (getlogin_r(nameBuf, sizeof nameBuf - 1) == 0) {
        nameBuf[sizeof nameBuf - 1] = '\0';
        return nameBuf;
    }
    struct passwd entry;
    struct passwd *found = nullptr;
    char work[kUserDatabaseWorkSize];
    if (getpwuid_r(getuid(), &entry, work, sizeof work, &found) == 0 && found != nullptr) {
        _zinq_strncpy(nameBuf, found->pw_name, sizeof nameBuf);
        return nameBuf;
    }
    return "Unknown user";
}

extern "C" int _zinq_SpawnDaemon(const char *program, const char *listenSpec) noexcept
{
    if (program == nullptr || program[0] == '\0' || listenSpec == nullptr) return 0;
    char *const argv[] = {const_cast<char *>(program), const_cast<char *>("-listen"),
                          const_cast<char *>(listenSpec), const_cast<char *>("-no-permanent"),
                          nullptr};
    // The report pipe: end of file once the program runs, an errno when it could not start.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return 0;
    // A middle process starts the program and ends at once, so the program is adopted away
    // from the caller and no zombie is left whether or not it detaches itself.
    pid_t middle = fork();
    if (middle < 0) {
        close(report[0]);
        close(report[1]);
        return 0;
    }
    if (middle == 0) {
        close(report[0]);
        pid_t programPid = fork();
        if (programPid < 0) reportAndExit(report[1], errno);
        if (programPid == 0) execProgram(report[1], argv);
        _exit(0);
    }
    close(report[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    return got == 0 ? 1 : 0;
}

extern "C" int _zinq_SetSigHandler(int signal, _zinqSigHandlerFunc handler,
                                   _zinqSigHandlerRec *saved) noexcept
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return sigaction(signal, &action, saved);
}

extern "C" int _zinq_RestoreSigHandler(int signal, const _zinqSigHandlerRec *saved) noexcept
{
    return sigaction(signal, saved, nullptr);
}

extern "C" zinq_bool _zinq_CompareSigHandler(_zinqSigHandlerFunc handler,
                                             const _zinqSigHandlerRec *saved) noexcept
{
    return saved != nullptr && saved->sa_handler == handler ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" void _zinq_SignalAbort(void) noexcept
{
    _zinq_SetSigHandler(SIGABRT, SIG_DFL, nullptr);
}

extern "C" int _zinq_GetProcessId(void) noexcept
{
    return static_cast<int>(getpid());
}
