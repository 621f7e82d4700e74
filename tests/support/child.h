// Runs one test of the current test program in a fresh child process (fork + exec of the
// program itself with a gtest filter), for behaviour that is process-wide and cannot be undone:
// tracing driven by the environment, exact time stamps, the daemon's log ring from empty.
// The child test begins with ZINQ_CHILD_ONLY(), so it skips itself in the ordinary run.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zinqtest {

constexpr const char *kChildVariable = "ZINQ_TEST_CHILD";

inline bool inChild()
{
    return getenv(kChildVariable) != nullptr;
}

#define ZINQ_CHILD_ONLY()                                                                          \
    do {                                                                                           \
        if (!zinqtest::inChild()) GTEST_SKIP() << "runs only as a child of another test";          \
    } while (0)

// Everything left to read from an open stream.
inline std::string readStream(FILE *f)
{
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    return text;
}

inline std::string readFile(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return "";
    std::string text = readStream(f);
    fclose(f);
    return text;
}

// A directory of its own for each test, removed with everything in it; with ZINQ_TEST_KEEP
// set it stays when the test has failed (daemon logs and standard error for a post-mortem),
// and its path is printed.
class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/zinqtest.XXXXXX";
        const char *made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir()
    {
        if (path_.empty()) return;
        if (getenv("ZINQ_TEST_KEEP") != nullptr && ::testing::Test::HasFailure()) {
            fprintf(stderr, "kept %s\n", path_.c_str());
            return;
        }
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct ChildResult {
    int exitCode = -1;   // -1: did not exit normally
    std::string out;     // its standard output
    std::string err;     // its standard error
};

// Runs "<Suite>.<Test>" of this program with the current environment plus `env` (a NULL value
// removes a variable) and waits for it. `dir` receives the captured outputs.
inline ChildResult runChildTest(const std::string &test, const TempDir &dir,
                                const std::vector<std::pair<std::string, const char *>> &env = {})
{
    std::vector<std::string> vars;
    for (char **e = environ; *e != nullptr; e++) {
        std::string var = *e;
        bool replaced = false;
        for (const auto &[name, value] : env)
            if (var.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) vars.push_back(var);
    }
    for (const auto &[name, value] : env)
        if (value != nullptr) vars.push_back(name + "=" + value);
    vars.push_back(std::string(kChildVariable) + "=1");
    std::vector<char *> envp;
    for (auto &v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    std::string filter = "--gtest_filter=" + test;
    std::string self = "/proc/self/exe";
    char *argv[] = {self.data(), filter.data(), nullptr};
    std::string outPath = dir.file("child.out"), errPath = dir.file("child.err");

    ChildResult result;
    pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        execve(self.c_str(), argv, envp.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.out = readFile(outPath);
    result.err = readFile(errPath);
    return result;
}

// Runs the child test and expects it to have passed; its outputs for further checks.
inline ChildResult runPassingChild(const std::string &test, const TempDir &dir)
{
    ChildResult child = runChildTest(test, dir);
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[       OK ] " + test), std::string::npos) << child.out;
    return child;
}

} // namespace zinqtest
