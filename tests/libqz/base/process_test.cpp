/*
 * Checks the process helpers against what the operating system itself reports: process id, user
 * name, signal handlers and the spawning of a daemon. The signal tests share one handler and its
 * counter, and put the earlier handler back so that later tests in the same process are
 * unaffected. The spawn tests generate a shell script in a private temporary directory, start it
 * through the helper, wait for the file it leaves there and compare its lines with the arguments
 * and streams expected.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libqz/base/process.h"

namespace ZINQ_TEST_UNIT {

namespace {

namespace fs = std::filesystem;

TEST(Process, IdAndUserName)
{
    EXPECT_EQ(_zinq_GetProcessId(), static_cast<int>(getpid()));
    const char *name = _zinq_GetUserName();
    ASSERT_NE(name, nullptr);
    char login[64];
    // The right answer depends on the host: without a login session getlogin_r fails, and the
    // password entry of the real user id decides instead.
    if (getlogin_r(login, sizeof login) == 0) {
        EXPECT_STREQ(name, login);
    } else if (struct passwd *pw = getpwuid(getuid()); pw != nullptr) {
        EXPECT_STREQ(name, pw->pw_name);
    } else {
        EXPECT_STREQ(name, "Unknown user");
    }
}

// Transports are made on many threads at once, and each looks its user name up: every thread
// reads the whole name, never one another thread is writing.
TEST(Process, UserNameIsReadWholeOnManyThreadsAtOnce)
{
    // Copied before the threads start, so the comparison does not depend on storage the function
    // may hand out again.
    const std::string expected = _zinq_GetUserName();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (expected != _zinq_GetUserName()) wrong++;
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Atomic because it is changed inside a signal handler.
std::atomic<int> gCaught{0};
void catchSignal(int)
{
    gCaught.fetch_add(1);
}

TEST(Signals, InstallCompareRestore)
{
    _zinqSigHandlerRec original;
    ASSERT_EQ(_zinq_SetSigHandler(SIGUSR2, catchSignal, &original), 0);
    _zinqSigHandlerRec now;
    ASSERT_EQ(sigaction(SIGUSR2, nullptr, &now), 0);
    EXPECT_TRUE(_zinq_CompareSigHandler(catchSignal, &now));
    EXPECT_FALSE(_zinq_CompareSigHandler(catchSignal, &original));
    EXPECT_FALSE(_zinq_CompareSigHandler(catchSignal, nullptr));
    // Interrupted calls are not restarted under this handler.
    EXPECT_EQ(now.sa_flags & SA_RESTART, 0);
    gCaught = 0;
    // raise returns only after the handler has run in this thread, so the counter can be read at
    // once.
    raise(SIGUSR2);
    EXPECT_EQ(gCaught.load(), 1);

    ASSERT_EQ(_zinq_RestoreSigHandler(SIGUSR2, &original), 0);
    ASSERT_EQ(sigaction(SIGUSR2, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, original.sa_handler);
}

TEST(Signals, SignalAbortRestoresTheDefault)
{
    _zinqSigHandlerRec saved;
    ASSERT_EQ(_zinq_SetSigHandler(SIGABRT, catchSignal, &saved), 0);
    _zinq_SignalAbort();
    _zinqSigHandlerRec now;
    ASSERT_EQ(sigaction(SIGABRT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    _zinq_RestoreSigHandler(SIGABRT, &saved);
}

// A stand-in daemon program: a script that writes its arguments and where its standard input
// and output go, one per line, into a file beside itself.
class Spawn : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array.
        char pattern[] = "/tmp/zinq-spawn-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // The process id keeps the name from matching some other program when PATH is searched.
        name_ = "fakeqzd-" + std::to_string(getpid());
        program_ = dir_ / name_;
        std::ofstream script(program_);
        // The links are read before the group redirects its output, and through $$, which names
        // the main shell even inside a substitution. The final mv is a rename within one
        // directory, so a waiting reader never sees a half-written file.
        script << "#!/bin/sh\n"
               << "out='" << (dir_ / "args").string() << "'\n"
               << "in=$(readlink /proc/$$/fd/0); stdout=$(readlink /proc/$$/fd/1)\n"
               << "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
               << "  printf '%s\\n%s\\n' \"$in\" \"$stdout\"; } > \"$out.tmp\"\n"
               << "mv \"$out.tmp\" \"$out\"\n";
        // Closing flushes the text and ends write access; Linux refuses to execute a file still
        // open for writing.
        script.close();
        fs::permissions(program_, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The lines the program wrote, once it has written them (empty after ten seconds).
    std::vector<std::string> awaitArgs()
    {
        fs::path out = dir_ / "args";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::vector<std::string> lines;
        std::ifstream in(out);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        // Removed so that the next spawn in a loop waits for its own output and not this one.
        fs::remove(out);
        return lines;
    }

    // No child of this process is left over, running or unreaped.
    static void expectNoChildren()
    {
        errno = 0;
        // WNOHANG gives 0 for a running child and a process id for an unreaped one; only having no
        // child at all gives -1 with ECHILD.
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }

    fs::path dir_;
    std::string name_;
    fs::path program_;
};

TEST_F(Spawn, PassesTheListenSpecificationAsOneArgument)
{
    std::string injected = (dir_ / "injected").string();
    // If a shell ever interpreted the specification, the second would break out of single quotes
    // and the third would expand inside double quotes, and either would create the injected file.
    // The empty one must still arrive, as an empty line.
    const std::string kSpecs[] = {
        "tcp:7500",
        "x'; touch " + injected + "; echo '",
        "$(touch " + injected + ") `touch " + injected + "` \"q\" \\",
        "",
    };
    std::string savedPath = getenv("PATH") ? getenv("PATH") : "";
    // Prepended rather than replaced, because the script itself needs readlink and mv from the old
    // path.
    setenv("PATH", (dir_.string() + ":" + savedPath).c_str(), 1);
    for (bool searchPath : {false, true}) {
        for (const auto &spec : kSpecs) {
            const char *program = searchPath ? name_.c_str() : program_.c_str();
            ASSERT_EQ(_zinq_SpawnDaemon(program, spec.c_str()), 1) << program << " " << spec;
            std::vector<std::string> expected = {"-listen", spec, "-no-permanent", "/dev/null",
                                                 "/dev/null"};
            EXPECT_EQ(awaitArgs(), expected) << program;
            expectNoChildren();
        }
    }
    setenv("PATH", savedPath.c_str(), 1);
    EXPECT_FALSE(fs::exists(injected));
}

TEST_F(Spawn, ReportsAProgramThatCannotStart)
{
    fs::path notExecutable = dir_ / "plain";
    std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
    // The content is a valid script, so only the missing execute permission stops it.
    fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
    const std::string kPrograms[] = {
        (dir_ / "missing").string(),
        "no-such-daemon-program-" + std::to_string(getpid()),
        notExecutable.string(),
        dir_.string(), // a directory
        "",
    };
    for (const auto &program : kPrograms) {
        EXPECT_EQ(_zinq_SpawnDaemon(program.c_str(), "tcp:7500"), 0) << program;
        expectNoChildren();
    }
    EXPECT_EQ(_zinq_SpawnDaemon(nullptr, "tcp:7500"), 0);
    // The program here can run, so the refusal comes from the null specification alone.
    EXPECT_EQ(_zinq_SpawnDaemon(program_.c_str(), nullptr), 0);
    EXPECT_FALSE(fs::exists(dir_ / "args"));
}

} // namespace

} // namespace ZINQ_TEST_UNIT
