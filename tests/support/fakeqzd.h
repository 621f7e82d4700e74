// The test program as a stand-in daemon program. A test that makes the library start "qzd"
// puts a link named qzd to this program first on PATH; run under that name, the program plays
// the daemon before any test runs: it writes its arguments to "<ZINQ_IPC_DIR>/qzd.args",
// serves one client with the fake daemon on the local socket of its -listen value, and exits
// when that client has gone (or after a minute at most).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fakedaemon.h"

namespace fakeqzd {

inline std::vector<std::string> commandLine()
{
    std::vector<std::string> args;
    FILE *f = fopen("/proc/self/cmdline", "rb");
    if (f == nullptr) return args;
    std::string arg;
    for (int c; (c = fgetc(f)) != EOF;) {
        if (c == '\0') {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += static_cast<char>(c);
        }
    }
    fclose(f);
    return args;
}

inline bool runningAsQzd(const std::vector<std::string> &args)
{
    if (args.empty()) return false;
    const std::string &name = args[0];
    const size_t slash = name.rfind('/');
    return name.substr(slash == std::string::npos ? 0 : slash + 1) == "qzd";
}

// Plays the daemon and ends the process.
[[noreturn]] inline void serve(const std::vector<std::string> &args)
{
    const char *dir = getenv("ZINQ_IPC_DIR");
    if (dir == nullptr) _exit(2);
    std::string joined;
    for (size_t i = 1; i < args.size(); i++) joined += (i > 1 ? " " : "") + args[i];
    if (FILE *f = fopen((std::string(dir) + "/qzd.args").c_str(), "w")) {
        fputs(joined.c_str(), f);
        fclose(f);
    }
    std::string spec;
    for (size_t i = 1; i + 1 < args.size(); i++)
        if (args[i] == "-listen") spec = args[i + 1];
    const size_t colon = spec.rfind(':');
    const std::string name = colon == std::string::npos ? spec : spec.substr(colon + 1);
    {
        fakedaemon::FakeDaemon d(std::string(dir) + "/ipc." + name, fakedaemon::Script{});
        d.waitFor([](const auto &c) { return !c.empty() && c.back().closed; }, 60.0);
    }
    _exit(0);
}

// Runs before main of the test program.
struct Launcher {
    Launcher()
    {
        const auto args = commandLine();
        if (runningAsQzd(args)) serve(args);
    }
};
inline Launcher gLauncher;

} // namespace fakeqzd
