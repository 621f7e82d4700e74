// Reading what a child process reports through a pipe, with a deadline.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>

namespace zinqtest {

// Reads exactly `size` bytes from `fd` within `seconds`; false on a deadline, end or error.
inline bool readWithin(int fd, void *into, size_t size, double seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto *at = static_cast<char *>(into);
    while (size > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd p = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0)
            return false;
        ssize_t n = read(fd, at, size);
        if (n <= 0) return false;
        at += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace zinqtest
