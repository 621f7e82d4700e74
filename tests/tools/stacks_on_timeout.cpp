// Runs one test's command as its child and, when the test is still running shortly before
// CTest's time limit ends it, prints every thread's stack of the test process and of each
// process it started, then lets the limit take its course: CTest still ends the test and
// reports it timed out. Every test of the suite runs through it (tests/support/launcher.cmake).
//
//   stacks_on_timeout COMMAND [ARGS...]
//
// ZINQ_TEST_TIMEOUT: the test's limit in seconds (CTest's TIMEOUT, copied beside it); without
// it nothing is watched. The stacks are taken min(30 s, a quarter of the limit) before it, so
// that gdb has time to attach to each process on a busy machine.
//
// Which processes: this program is the reaper of the test's orphans (a daemon that moved to
// the background stays below it), so every process below it in the process tree, and every
// process whose environment holds this run's ZINQ_TEST_WATCH token (a process started through
// another one, or into a network namespace, keeps its parent's environment). Each is attached
// by `gdb -batch` in turn of its own, all at once; a Java VM's own threads are printed by jstack
// first.
//
// ZINQ_TEST_CPU_LOG: a file to which a line is appended when the test ends: its wall seconds,
// the CPU seconds (user and system) of the test and of every process of it that was waited
// for, and its command; to see where a run's CPU goes.
//
// The test's exit status is passed on as it is: an exit code as the same code, a signal by
// ending this program with the same signal. When CTest kills this program, the kernel kills the
// test too (PR_SET_PDEATHSIG), as CTest would have killed it without this program between.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char kTokenName[] = "ZINQ_TEST_WATCH";

volatile sig_atomic_t gDeadline = 0;  // set by SIGALRM: the stacks are due
volatile pid_t gTest = 0;             // the test process, for the forwarded signals

void onAlarm(int)
{
    gDeadline = 1;
}

// Ctrl-C and a polite kill reach the test, which decides how it ends.
void forward(int sig)
{
    if (gTest > 0) kill(gTest, sig);
}

double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string readFile(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// A process's command line with its arguments separated by spaces, cut at 300 bytes.
std::string commandLine(pid_t pid)
{
    std::string cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.size() > 300) cmd = cmd.substr(0, 300) + "...";
    return cmd;
}

struct ProcInfo {
    pid_t parent;
    char state;
};

// Every process's parent and state, from /proc/<pid>/stat (the name in parentheses may hold
// spaces and parentheses itself: the fields after it follow the last ')').
std::map<pid_t, ProcInfo> allProcesses()
{
    std::map<pid_t, ProcInfo> procs;
    DIR *d = opendir("/proc");
    if (d == nullptr) return procs;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        char state = stat[close + 2];
        pid_t parent = static_cast<pid_t>(atol(stat.c_str() + close + 4));
        procs[static_cast<pid_t>(atol(e->d_name))] = {parent, state};
    }
    closedir(d);
    return procs;
}

bool holdsToken(pid_t pid, const std::string &entry)
{
    std::string env = readFile("/proc/" + std::to_string(pid) + "/environ");
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, end - at, entry) == 0) return true;
        at = end + 1;
    }
    return false;
}

// The test's processes, the test itself first, each parent before its children; zombies and
// this program left out.
std::vector<pid_t> testProcesses(const std::string &tokenEntry)
{
    std::map<pid_t, ProcInfo> procs = allProcesses();
    std::set<pid_t> chosen;
    std::vector<pid_t> order;
    auto take = [&](pid_t pid) {
        if (chosen.insert(pid).second) order.push_back(pid);
    };
    std::vector<pid_t> frontier = {getpid()};
    while (!frontier.empty()) {
        std::vector<pid_t> next;
        for (pid_t parent : frontier)
            for (const auto &[pid, info] : procs)
                if (info.parent == parent && !chosen.count(pid)) {
                    take(pid);
                    next.push_back(pid);
                }
        frontier = std::move(next);
    }
    for (const auto &[pid, info] : procs)
        if (pid != getpid() && holdsToken(pid, tokenEntry)) take(pid);
    std::vector<pid_t> live;
    for (pid_t pid : order)
        if (procs[pid].state != 'Z' && procs[pid].state != 'X') live.push_back(pid);
    return live;
}

// Starts `argv` with its output (both streams) into `out`; the pid, or -1.
pid_t spawnInto(const std::vector<std::string> &argv, FILE *out)
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Ahead of the busy machine's tests, so that the stacks are in before the limit.
    setpriority(PRIO_PROCESS, 0, -10);
    int fd = fileno(out);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    fprintf(stderr, "cannot run %s: %s\n", args[0], strerror(errno));
    _exit(127);
}

// Waits for `pids` until `until` (monotonic seconds); those still running then are killed.
// Returns the pids that had to be killed.
std::set<pid_t> waitAll(std::vector<pid_t> pids, double until)
{
    std::set<pid_t> killed;
    while (!pids.empty()) {
        for (size_t i = 0; i < pids.size();) {
            int status;
            if (waitpid(pids[i], &status, WNOHANG) != 0) {
                pids.erase(pids.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        if (pids.empty()) break;
        if (now() >= until) {
            for (pid_t pid : pids) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                killed.insert(pid);
            }
            break;
        }
        usleep(50 * 1000);
    }
    return killed;
}

std::string baseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The JDK tool beside a Java VM's own program (bin/java, bin/jstack), else from the path.
std::string jstackFor(pid_t pid)
{
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) return "";
    exe[n] = '\0';
    if (baseName(exe) != "java") return "";
    std::string beside = std::string(exe, static_cast<size_t>(n) - 4) + "jstack";
    return access(beside.c_str(), X_OK) == 0 ? beside : "jstack";
}

// What the kernel says of each thread (its name and the call it waits in), when gdb gave no
// stacks in time.
void printKernelView(pid_t pid)
{
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(task.c_str());
    if (d == nullptr) return;
    printf("its threads as the kernel sees them (name, waiting in):\n");
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string base = task + "/" + e->d_name;
        std::string name = readFile(base + "/comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        printf("  %s %s: %s\n", e->d_name, name.c_str(), readFile(base + "/wchan").c_str());
    }
    closedir(d);
}

void copyOut(FILE *from)
{
    fflush(from);
    rewind(from);
    char buf[8192];
    for (size_t n; (n = fread(buf, 1, sizeof buf, from)) > 0;) fwrite(buf, 1, n, stdout);
    fclose(from);
}

// Prints the stacks of every process of the test, each process's block whole, the test first.
// `until` is when CTest ends the test: the tools still running a second before it are killed.
void printStacks(const std::string &tokenEntry, double limit, double started, const char *cmd)
{
    std::vector<pid_t> pids = testProcesses(tokenEntry);
    printf("\nstacks_on_timeout: %s is still running after %.0f s of its %.0f s limit; the "
           "stacks of its %zu processes follow\n",
           cmd, now() - started, limit, pids.size());
    fflush(stdout);
    double until = started + limit - 1.0;

    // The Java VMs' own view of their threads, while they still run (gdb stops them).
    std::map<pid_t, FILE *> javaOut;
    std::vector<pid_t> javaTools;
    for (pid_t pid : pids) {
        std::string jstack = jstackFor(pid);
        if (jstack.empty()) continue;
        FILE *out = tmpfile();
        if (out == nullptr) continue;
        pid_t tool = spawnInto({jstack, std::to_string(pid)}, out);
        if (tool < 0) {
            fclose(out);
            continue;
        }
        javaOut[pid] = out;
        javaTools.push_back(tool);
    }
    double javaUntil = std::min(until, now() + 15.0);
    waitAll(javaTools, javaUntil);

    std::map<pid_t, FILE *> gdbOut;
    std::map<pid_t, pid_t> gdbOf;
    std::vector<pid_t> tools;
    for (pid_t pid : pids) {
        FILE *out = tmpfile();
        if (out == nullptr) continue;
        // No debuginfod (no network here), no scripts auto-loaded (a third of gdb's start).
        pid_t tool = spawnInto({"gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off",
                                "-iex", "set auto-load off", "-iex",
                                "set print thread-events off", "-ex", "set pagination off", "-ex",
                                "thread apply all bt", "-p", std::to_string(pid)},
                               out);
        if (tool < 0) {
            fclose(out);
            continue;
        }
        gdbOut[pid] = out;
        gdbOf[pid] = tool;
        tools.push_back(tool);
    }
    std::set<pid_t> killed = waitAll(tools, until);

    std::map<pid_t, ProcInfo> procs = allProcesses();
    for (pid_t pid : pids) {
        printf("\n---- process %d (parent %d): %s\n", pid,
               procs.count(pid) ? procs[pid].parent : 0, commandLine(pid).c_str());
        fflush(stdout);
        if (javaOut.count(pid)) {
            printf("---- its Java threads (jstack)\n");
            fflush(stdout);
            copyOut(javaOut[pid]);
            printf("---- its native threads (gdb)\n");
        }
        if (gdbOut.count(pid)) {
            copyOut(gdbOut[pid]);
            if (killed.count(gdbOf[pid])) {
                printf("\n(gdb did not finish before the limit)\n");
                printKernelView(pid);
                kill(pid, SIGCONT);  // a tracer killed while attached can leave it stopped
            }
        }
    }
    printf("\nstacks_on_timeout: end of the stacks\n");
    fflush(stdout);
}

// Appends the test's wall and CPU seconds and its command to ZINQ_TEST_CPU_LOG, if set.
void logCpu(double started, char **argv)
{
    const char *path = getenv("ZINQ_TEST_CPU_LOG");
    if (path == nullptr || *path == '\0') return;
    struct rusage used;
    if (getrusage(RUSAGE_CHILDREN, &used) != 0) return;
    auto seconds = [](const struct timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    std::string line = std::to_string(now() - started) + " " +
                       std::to_string(seconds(used.ru_utime) + seconds(used.ru_stime));
    for (char **a = argv; *a != nullptr; ++a) line += std::string(" ") + *a;
    line += "\n";
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t written = write(fd, line.data(), line.size());  // one write: lines stay whole
    (void)written;
    close(fd);
}

// Ends this program as the test ended: the same exit code, or the same signal.
[[noreturn]] void endAsTest(int status)
{
    if (WIFEXITED(status)) exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);  // the test wrote its own core, if any
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
        exit(128 + sig);
    }
    exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: stacks_on_timeout COMMAND [ARGS...]\n");
        return 2;
    }
    double limit = 0;
    if (const char *t = getenv("ZINQ_TEST_TIMEOUT")) limit = atof(t);
    double started = now();
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);

    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::string token =
        std::to_string(getpid()) + "." + std::to_string(static_cast<long long>(started * 1e9));
    setenv(kTokenName, token.c_str(), 1);
    std::string tokenEntry = std::string(kTokenName) + "=" + token;

    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = onAlarm;  // no SA_RESTART: the alarm interrupts the wait below
    sigaction(SIGALRM, &sa, nullptr);
    sa.sa_handler = forward;
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
        sigaction(sig, &sa, nullptr);

    pid_t self = getpid();
    pid_t test = fork();
    if (test < 0) {
        perror("stacks_on_timeout: fork");
        return 1;
    }
    if (test == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != self) _exit(1);  // killed before the line above took hold
        execvp(argv[1], argv + 1);
        fprintf(stderr, "stacks_on_timeout: cannot run %s: %s\n", argv[1], strerror(errno));
        _exit(127);
    }
    gTest = test;

    if (limit > 0) {
        double due = limit - std::min(30.0, limit / 4);
        struct itimerval at = {};
        at.it_value.tv_sec = static_cast<time_t>(due);
        at.it_value.tv_usec = static_cast<suseconds_t>((due - static_cast<double>(at.it_value.tv_sec)) * 1e6);
        setitimer(ITIMER_REAL, &at, nullptr);
    }
    // Reaps the test and every orphan handed to this program, so that a daemon the test saw
    // end is gone from the process table as it would be under init.
    bool printed = false;
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid == test) {
            logCpu(started, argv + 1);
            endAsTest(status);
        }
        if (pid < 0 && errno == ECHILD) return 1;  // cannot happen: the test is a child
        if (gDeadline && !printed) {
            printed = true;
            printStacks(tokenEntry, limit, started, argv[1]);
        }
    }
}
