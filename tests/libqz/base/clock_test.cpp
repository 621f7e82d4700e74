#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <ucontext.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libqz/base/clock.h"

namespace ZINQ_TEST_UNIT {

namespace {

double monotonicNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(Clock, CurrentTimeIsTheWallClock)
{
    struct timespec before, after;
    clock_gettime(CLOCK_REALTIME, &before);
    _zinqTimeValueRec now;
    ASSERT_EQ(_zinq_GetCurrentTime(&now), ZINQ_OK);
    double asDouble = 0;
    ASSERT_EQ(_zinq_GetCurrentTimeAsDouble(&asDouble), ZINQ_OK);
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(now.sec, before.tv_sec);
    EXPECT_LE(now.sec, after.tv_sec);
    EXPECT_LT(now.nsec, 1000000000u);
    EXPECT_EQ(now.nsec % 1000, 0u); // microseconds underneath
    double nowAsDouble = static_cast<double>(now.sec) + now.nsec / 1e9;
    EXPECT_GE(asDouble, nowAsDouble);
    EXPECT_LE(asDouble, static_cast<double>(after.tv_sec) + after.tv_nsec / 1e9 + 1e-6);
    EXPECT_EQ(_zinq_GetCurrentTime(nullptr), ZINQ_INVALID_ARG);
}

// Runs the body with TZ set to UTC.
class InUtc : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = getenv("TZ");
        hadTz_ = tz != nullptr;
        if (hadTz_) savedTz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadTz_ = false;
    std::string savedTz_;
};

TEST_F(InUtc, LocalTimeIsBrokenDown)
{
    struct LocalCase {
        time_t when;
        _zinqLocalTimeValueRec expected;
    };
    const LocalCase kCases[] = {
        {951782400, {2000, 2, 29, 0, 0, 0}},
        {0, {1970, 1, 1, 0, 0, 0}},
        {4102444799, {2099, 12, 31, 23, 59, 59}}, // beyond 32-bit seconds
    };
    for (const auto &c : kCases) {
        _zinqLocalTimeValueRec t{};
        ASSERT_EQ(_zinq_GetLocalTime(&c.when, &t), ZINQ_OK);
        EXPECT_EQ(t.year, c.expected.year) << c.when;
        EXPECT_EQ(t.month, c.expected.month) << c.when;
        EXPECT_EQ(t.day, c.expected.day) << c.when;
        EXPECT_EQ(t.hour, c.expected.hour) << c.when;
        EXPECT_EQ(t.minute, c.expected.minute) << c.when;
        EXPECT_EQ(t.second, c.expected.second) << c.when;
    }
}

TEST(Clock, LocalTimeTexts)
{
    char text[64];
    EXPECT_EQ(_zinq_GetCurrentLocalTimeStr(text, sizeof text), 19);
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << text;
    EXPECT_EQ(_zinq_GetCurrentLocalTimeStr(text, 11), 10);
    EXPECT_EQ(strlen(text), 10u);

    char date[16], clock[16];
    ASSERT_EQ(_zinq_GetCurrentLocalTimeStr2(date, sizeof date, clock, sizeof clock), ZINQ_OK);
    EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\d)"))) << date;
    EXPECT_TRUE(std::regex_match(clock, std::regex(R"(\d\d:\d\d:\d\d)"))) << clock;
    strcpy(clock, "untouched");
    ASSERT_EQ(_zinq_GetCurrentLocalTimeStr2(date, sizeof date, nullptr, 0), ZINQ_OK);
    EXPECT_STREQ(clock, "untouched");
}

// The select calls a sleeping thread made, as seen by a system-call filter on that thread:
// each call is answered "timed out" at once and its timeout is noted.
struct SelectSeen {
    int calls;
    long seconds, micros;
};
thread_local SelectSeen tSeen;

void onTrappedCall(int, siginfo_t *info, void *context)
{
    auto *uc = static_cast<ucontext_t *>(context);
    const void *timeout = reinterpret_cast<const void *>(uc->uc_mcontext.gregs[REG_R8]);
    ++tSeen.calls;
    if (info->si_syscall == SYS_select && timeout != nullptr) {
        auto *tv = static_cast<const struct timeval *>(timeout);
        tSeen.seconds = tv->tv_sec;
        tSeen.micros = tv->tv_usec;
    } else if (timeout != nullptr) {
        auto *ts = static_cast<const struct timespec *>(timeout);
        tSeen.seconds = ts->tv_sec;
        tSeen.micros = ts->tv_nsec / 1000;
    }
    uc->uc_mcontext.gregs[REG_RAX] = 0;
}

bool trapSelectOnThisThread()
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_select, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pselect6, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(Sleep, SpinsBelowAMillisecondAndSelectsFromThere)
{
    struct SleepCase {
        double seconds;
        int selects;
        long seconds_, micros;
    };
    constexpr SleepCase kCases[] = {
        {0.0005, 0, 0, 0},  {0.000999, 0, 0, 0}, {0.001, 1, 0, 1000},
        {2.0, 1, 2, 0},     {1.25, 1, 1, 250000}, {0.0, 0, 0, 0},
        {-3.0, 0, 0, 0},
    };
    struct sigaction sa, saved;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onTrappedCall;
    sa.sa_flags = SA_SIGINFO;
    ASSERT_EQ(sigaction(SIGSYS, &sa, &saved), 0);
    bool filtered = false;
    std::vector<SelectSeen> seen;
    std::vector<double> elapsed;
    std::thread sleeper([&] {
        if (!(filtered = trapSelectOnThisThread())) return;
        for (const auto &c : kCases) {
            tSeen = {};
            double start = monotonicNow();
            _zinq_Sleep(c.seconds);
            elapsed.push_back(monotonicNow() - start);
            seen.push_back(tSeen);
        }
    });
    sleeper.join();
    sigaction(SIGSYS, &saved, nullptr);
    if (!filtered) GTEST_SKIP() << "system-call filters are not available here";
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const auto &c = kCases[i];
        EXPECT_EQ(seen[i].calls, c.selects) << c.seconds;
        if (c.selects == 0) {
            // A spin lasts at least its time on the monotonic clock.
            EXPECT_GE(elapsed[i], c.seconds) << c.seconds;
            continue;
        }
        EXPECT_EQ(seen[i].seconds, c.seconds_) << c.seconds;
        EXPECT_EQ(seen[i].micros, c.micros) << c.seconds;
    }
}

TEST(Sleep, BlockingSleepLastsItsTime)
{
    double start = monotonicNow();
    _zinq_Sleep(0.002);
    EXPECT_GE(monotonicNow() - start, 0.002);
}

TEST(Random, StaysInRangeAndVaries)
{
    std::vector<int> values;
    for (int i = 0; i < 100; ++i) values.push_back(_zinq_Rand());
    for (int v : values) {
        EXPECT_GE(v, 0);
        EXPECT_LE(v, RAND_MAX);
    }
    EXPECT_NE(std::count(values.begin(), values.end(), values.front()), 100);
}

TEST(Random, ReseedingWhileOthersDrawIsSafe)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([] {
            for (int j = 0; j < 2000; ++j) (void)_zinq_Rand();
        });
    threads.emplace_back([] {
        for (int j = 0; j < 200; ++j) _zinq_Randomize();
    });
    for (auto &t : threads) t.join();
    EXPECT_EQ(_zinq_GetOsType(), 0);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
