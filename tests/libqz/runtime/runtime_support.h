// Shared by the client runtime tests: an open library per test, waiting for a condition with a
// deadline, a clock the test can move, and messages on the intra-process transport.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "libqz/runtime/open.h"
#include "zinq/events.h"
#include "zinq/msg.h"
#include "zinq/open.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

namespace zinqtest {

// Polls until `done` holds or `seconds` have passed; true when it held.
inline bool waitUntil(const std::function<bool()> &done, double seconds = 20)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The library, open for the test and closed after it.
class OpenLibrary : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zinq_Open(), ZINQ_OK); }
    void TearDown() override
    {
        while (_zinq_IsOpen()) zinq_Close();
    }
};

// The timers' clock: the wall clock moved by an offset the test sets. The offset ends with the
// clock, so that the next test of the process starts on the wall clock.
class MovedClock {
public:
    MovedClock() { _zinq_SetClock(&MovedClock::now); }
    ~MovedClock()
    {
        _zinq_SetClock(nullptr);
        offset().store(0);
    }
    static void move(double seconds) { offset().fetch_add(seconds); }

private:
    static std::atomic<double> &offset()
    {
        static std::atomic<double> value{0};
        return value;
    }
    static zinq_f64 now()
    {
        auto wall = std::chrono::duration<double>(
            std::chrono::system_clock::now().time_since_epoch());
        return wall.count() + offset().load();
    }
};

// A message on `subject` with the number `n` in the field "n"; the caller destroys it.
inline zinqMsg numbered(const char *subject, zinq_u32 n)
{
    zinqMsg m = nullptr;
    EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    EXPECT_EQ(zinqMsg_SetSendSubject(m, subject), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddU32Ex(m, "n", n, 0), ZINQ_OK);
    return m;
}

// Sends numbered messages first..last on the intra-process transport.
inline void sendNumbered(const char *subject, zinq_u32 first, zinq_u32 last)
{
    for (zinq_u32 n = first; n <= last; ++n) {
        zinqMsg m = numbered(subject, n);
        EXPECT_EQ(zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, m), ZINQ_OK);
        zinqMsg_Destroy(m);
    }
}

inline zinq_u32 numberOf(zinqMsg m)
{
    zinq_u32 n = 0;
    EXPECT_EQ(zinqMsg_GetU32Ex(m, "n", &n, 0), ZINQ_OK);
    return n;
}

} // namespace zinqtest
