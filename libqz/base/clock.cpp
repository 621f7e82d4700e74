// Time of day, local time texts, sleeping, random numbers.
#include "libqz/base/clock.h"

#include <sched.h>
#include <sys/select.h>
#include <sys/time.h>

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "libqz/base/log.h"
#include "libqz/base/strings.h"
#include "libqz/base/thread.h"

namespace {

// Below this a sleep spins instead of blocking.
constexpr long kSpinBelowMicros = 1000;
// Longest sleep, so that the seconds fit the time arithmetic; far beyond any real use.
constexpr double kLongestSleep = 1e12;

// The random generator, set up by the first _zinq_Rand.
struct RandomRec {
    // Changed under `mutex` by _zinq_Rand; _zinq_Randomize stores a new seed without it.
    std::atomic<zinq_u32> seed{0};
    alignas(___zinqMutex) unsigned char mutex[sizeof(___zinqMutex)];
    _zinqThreadOnce once = ZINQ_THREAD_ONCE_INIT;
    bool ready = false; // written by the once-routine only
};
RandomRec gRandom;

_zinqMutex randomMutex() noexcept
{
    return reinterpret_cast<_zinqMutex>(gRandom.mutex);
}

void initOnce() noexcept
{
    if (_zinqMutex_CreateInBuffer(gRandom.mutex, sizeof gRandom.mutex) != ZINQ_OK) {
        _zinq_derror("Out of memory initializing random");
        return;
    }
    _zinq_Randomize();
    gRandom.ready = true;
}

// Seconds on a clock that never steps, for measuring a spin.
double monotonicSeconds() noexcept
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

zinq_status localTimeOf(time_t when, _zinqLocalTimeValue out) noexcept
{
    struct tm tmv;
    if (localtime_r(&when, &tmv) == nullptr) return ZINQ_INVALID_ARG;
    out->year = tmv.tm_year + 1900;
    out->month = static_cast<zinq_u8>(tmv.tm_mon + 1);
    out->day = static_cast<zinq_u8>(tmv.tm_mday);
    out->hour = static_cast<zinq_u8>(tmv.tm_hour);
    out->minute = static_cast<zinq_u8>(tmv.tm_min);
    out->second = static_cast<zinq_u8>(tmv.tm_sec);
    return ZINQ_OK;
}

} // namespace

extern "C" zinq_status _zinq_GetCurrentTime(_zinqTimeValue out) noexcept
{
    if (out == nullptr) return ZINQ_INVALID_ARG;
    struct timeval now;
    gettimeofday(&now, nullptr);
    out->sec = now.tv_sec;
    out->nsec = static_cast<zinq_u32>(now.tv_usec) * 1000;
    return ZINQ_OK;
}

extern "C" zinq_status _zinq_GetCurrentTimeAsDouble(double *out) noexcept
{
    if (out == nullptr) return ZINQ_INVALID_ARG;
    _zinqTimeValueRec now;
    _zinq_GetCurrentTime(&now);
    *out = static_cast<double>(now.sec) + static_cast<double>(now.nsec) / 1e9;
    return ZINQ_OK;
}

extern "C" zinq_status _zinq_GetMonotonicTimeAsDouble(double *out) noexcept
{
    if (out == nullptr) return ZINQ_INVALID_ARG;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    *out = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    return ZINQ_OK;
}

extern "C" zinq_status _zinq_GetLocalTime(const time_t *when, _zinqLocalTimeValue out) noexcept
{
    if (when == nullptr || out == nullptr) return ZINQ_INVALID_ARG;
    return localTimeOf(*when, out);
}

extern "C" zinq_status _zinq_GetCurrentLocalTime(_zinqLocalTimeValue out) noexcept
{
    if (out == nullptr) return ZINQ_INVALID_ARG;
    return localTimeOf(time(nullptr), out);
}

extern "C" int _zinq_GetCurrentLocalTimeStr(char *buffer, size_t size) noexcept
{
    _zinqLocalTimeValueRec t{};
    _zinq_GetCurrentLocalTime(&t);
    return _zinq_snprintf(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                          t.hour, t.minute, t.second);
}

extern "C" zinq_status _zinq_GetCurrentLocalTimeStr2(char *date, size_t dateSize,
                                                     char *timeOfDay, size_t timeSize) noexcept
{
    _zinqLocalTimeValueRec t{};
    zinq_status status = _zinq_GetCurrentLocalTime(&t);
    if (date != nullptr) _zinq_snprintf(date, dateSize, "%04d-%02d-%02d", t.year, t.month, t.day);
    if (timeOfDay != nullptr)
        _zinq_snprintf(timeOfDay, timeSize, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    return status;
}

extern "C" void _zinq_Sleep(double seconds) noexcept
{
    if (!(seconds > 0)) return; // also NaN
    if (seconds > kLongestSleep) seconds = kLongestSleep;
    double whole = std::trunc(seconds);
    long micros = static_cast<long>((seconds - whole) * 1e6);
    if (micros >= kSpinBelowMicros || whole != 0) {
        struct timeval timeout;
        timeout.tv_sec = static_cast<time_t>(whole);
        timeout.tv_usec = micros;
        select(0, nullptr, nullptr, nullptr, &timeout);
        return;
    }
    // The spin measures on the monotonic clock: a wall clock stepped back during the spin
    // would otherwise keep the thread spinning until it caught up again.
    double start = monotonicSeconds();
    while (monotonicSeconds() - start < seconds) sched_yield();
}

extern "C" int _zinq_Rand(void) noexcept
{
    if (_zinqThread_Once(&gRandom.once, initOnce) != ZINQ_OK || !gRandom.ready) return 0;
    zinq::MutexLock lock(randomMutex());
    unsigned int seed = gRandom.seed.load(std::memory_order_relaxed);
    int value = rand_r(&seed);
    gRandom.seed.store(seed, std::memory_order_relaxed);
    return value;
}

extern "C" void _zinq_Randomize(void) noexcept
{
    _zinqTimeValueRec now;
    _zinq_GetCurrentTime(&now);
    auto seed = static_cast<zinq_u32>(now.sec << 8) | ((now.nsec >> 16) & 0xFF);
    gRandom.seed.store(seed, std::memory_order_relaxed);
}

extern "C" int _zinq_GetOsType(void) noexcept
{
    return 0;
}
