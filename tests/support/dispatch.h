// Dispatching a queue on the test's own thread until a condition holds.
#pragma once

#include <chrono>
#include <functional>

#include "zinq/queue.h"

namespace zinqtest {

// Dispatches `queue` until `done` holds or `seconds` have passed; whether it held.
inline bool dispatchUntil(zinqQueue queue, const std::function<bool()> &done, double seconds = 20.0)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        zinqQueue_TimedDispatch(queue, 0.05);
    }
    return true;
}

} // namespace zinqtest
