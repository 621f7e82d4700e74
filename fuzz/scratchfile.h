// A file of the harness's own for inputs that must live in a file (a store made anew for every
// input): in memory-backed /dev/shm where it is writable, else /tmp; removed at exit. Aborts when
// none can be made.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fuzzsupport {

inline std::string &scratchPath()
{
    static std::string path;
    return path;
}

inline void removeScratchFile()
{
    unlink(scratchPath().c_str());
}

// Makes the file named after `name` once; its path.
inline const std::string &scratchFile(const char *name)
{
    if (!scratchPath().empty()) return scratchPath();
    const std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm/" : "/tmp/";
    std::string pattern = folder + "zinq-" + name + "-fuzz.XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) abort();
    close(fd);
    scratchPath() = pattern;
    atexit(removeScratchFile);
    return scratchPath();
}

} // namespace fuzzsupport
