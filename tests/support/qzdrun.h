// The daemon build of the library started inside a test process (each run a child process of
// its own: the daemon's record and the log are process-wide), with the timers' clock moved by
// the test.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libqz/base/clock.h"
#include "libqz/runtime/open.h"
#include "qzd/core/cmdline.h"
#include "support/daemon.h"
#include "zinq/open.h"

namespace zinqtest {

// The timers' clock: the wall clock moved by `gClockOffset` seconds.
inline std::atomic<double> gClockOffset{0};
inline zinq_f64 movedClock()
{
    zinq_f64 now = 0;
    _zinq_GetCurrentTimeAsDouble(&now);
    return now + gClockOffset.load();
}

// Parses the options (after a log file in `dir` and the listen port) and opens the library
// with the moved clock in place.
inline zinq_status startDaemon(const TempDir &dir, int port, std::vector<std::string> args)
{
    // The parsed options may point into the arguments for the life of the process.
    static std::vector<std::string> keep;
    static std::vector<char *> argv;
    keep = {"-logfile", dir.file("daemon.log"), "-listen", std::to_string(port)};
    keep.insert(keep.end(), args.begin(), args.end());
    argv.clear();
    for (auto &a : keep) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (zinq_status s = _qzd_ParseCommandLine(static_cast<int>(keep.size()), argv.data());
        s != ZINQ_OK)
        return s;
    _zinq_SetClock(movedClock);
    return zinq_Open();
}

// Runs one test of this program in a child process with a local socket folder of its own; the
// test must run (not skip) and pass.
inline void expectChildPasses(const char *test)
{
    TempDir dir;
    auto r = runChildTest(test, dir, {{"ZINQ_IPC_DIR", dir.path().c_str()}});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
}

} // namespace zinqtest
