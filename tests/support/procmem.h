// What a process holds, read from outside: its /proc/<pid>/status.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdlib>
#include <string>

#include "support/procstatus.h"

namespace zinqtest {

// What a bound on the growth of a process's resident size becomes in the build at hand:
// ThreadSanitizer maps shadow and history memory beside every byte a process touches, several
// times the bytes themselves, also of what it gave back since.
#if defined(__SANITIZE_THREAD__)
constexpr long kResidentScale = 4;
#else
constexpr long kResidentScale = 1;
#endif

// How many messages of a flood a test sends: under ThreadSanitizer, which runs a flood several
// times slower and looks for races that a part of it shows as well, a fifth.
constexpr long floodOf(long n)
{
#if defined(__SANITIZE_THREAD__)
    return n / 5;
#else
    return n;
#endif
}

// The resident size of a process in KB.
inline long residentKb(pid_t pid) { return statusKb(pid, "VmRSS:"); }

// The peak resident size of a process in KB: what it held at its largest, even when it has
// given that back since.
inline long peakResidentKb(pid_t pid) { return statusKb(pid, "VmHWM:"); }

// A bound of `boundBytes` on what a process holds keeps its growth since `beforeKb` (its resident
// size then) within twice the bound and 32 MiB for the sanitizer's allocator and the program's
// pools, at its peak. ThreadSanitizer's shadow of every byte counts in the resident size: its
// builds do not look.
inline void expectPeakWithinTwice(pid_t pid, long beforeKb, long boundBytes)
{
#if !defined(__SANITIZE_THREAD__)
    const long grew = peakResidentKb(pid) - beforeKb;
    EXPECT_LE(grew * 1024, 2 * boundBytes + (32l << 20)) << grew << " KB";
#else
    (void)pid;
    (void)beforeKb;
    (void)boundBytes;
#endif
}

// Under AddressSanitizer freed memory is held back (up to 256 MB) before reuse: a process's
// resident size then counts what it gave back. Started while this lives, a process's resident
// size counts what it keeps.
class NoQuarantine {
public:
    NoQuarantine()
    {
        const char *asan = getenv("ASAN_OPTIONS");
        saved_ = asan != nullptr ? asan : "";
        setenv("ASAN_OPTIONS", (saved_ + (saved_.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
    }
    ~NoQuarantine() { setenv("ASAN_OPTIONS", saved_.c_str(), 1); }
    NoQuarantine(const NoQuarantine &) = delete;
    NoQuarantine &operator=(const NoQuarantine &) = delete;

private:
    std::string saved_;
};

} // namespace zinqtest
