// A process's own figures from /proc/<pid>/status, for tests and benchmarks alike (no test
// framework needed).
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zinqtest {

// A size field of the process's status in KB ("VmRSS:", "VmHWM:"), 0 when it cannot be read.
inline long statusKb(pid_t pid, const char *field)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    long kb = 0;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, field, n) == 0) kb = atol(line + n);
    fclose(f);
    return kb;
}

// Starts the process's peak resident size (VmHWM) afresh from its present size, so that a later
// VmHWM measures only what came after. False when the kernel refused.
inline bool resetPeakResident(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/clear_refs";
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = write(fd, "5", 1) == 1;
    close(fd);
    return done;
}

} // namespace zinqtest
