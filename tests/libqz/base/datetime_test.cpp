// Date-time values: the 40-bit wire form, the calendar of any 64-bit second count and the text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "libqz/base/datetime.h"

namespace ZINQ_TEST_UNIT {

namespace {

struct CalendarCase {
    zinq_i64 seconds;
    zinq_i64 year;
    int month, day, hour, minute, second;
};

// Expected dates computed apart from this code, by counting leap years from 1970.
constexpr CalendarCase kCalendar[] = {
    {0, 1970, 1, 1, 0, 0, 0},
    {-1, 1969, 12, 31, 23, 59, 59},
    {-86400 * 366, 1968, 12, 31, 0, 0, 0},
    {951782400, 2000, 2, 29, 0, 0, 0},
    {4102444800, 2100, 1, 1, 0, 0, 0},
    {-62135596800, 1, 1, 1, 0, 0, 0},
    {-62135596801, 0, 12, 31, 23, 59, 59},
    {253402300799, 9999, 12, 31, 23, 59, 59},
    {549755813887, 19391, 1, 25, 12, 18, 7},       // largest 40-bit value
    {-549755813888, -15452, 12, 6, 11, 41, 52},    // smallest 40-bit value
    {INT64_MAX, 292277026596, 12, 4, 15, 30, 7},
    {INT64_MIN, -292277022657, 1, 27, 8, 29, 52},
};

TEST(DateTime, CalendarOfAnySecondCount)
{
    for (const auto &c : kCalendar) {
        zinq_i64 year = 0;
        int month = 0, day = 0, hour = 0, minute = 0, second = 0;
        _zinqConvert_DateTimeDecodeSeconds(c.seconds, &year, &month, &day, &hour, &minute,
                                           &second);
        EXPECT_EQ(year, c.year) << c.seconds;
        EXPECT_EQ(month, c.month) << c.seconds;
        EXPECT_EQ(day, c.day) << c.seconds;
        EXPECT_EQ(hour, c.hour) << c.seconds;
        EXPECT_EQ(minute, c.minute) << c.seconds;
        EXPECT_EQ(second, c.second) << c.seconds;
    }
}

TEST(DateTime, CalendarAgreesWithTheCLibrary)
{
    std::mt19937_64 random(20240229);
    // Up to about a billion years either way, where gmtime's int year still holds.
    std::uniform_int_distribution<zinq_i64> spread(-(zinq_i64{1} << 55), zinq_i64{1} << 55);
    for (int i = 0; i < 20000; ++i) {
        const zinq_i64 s = i < 1000 ? (i - 500) * 86399 : spread(random);
        const time_t t = static_cast<time_t>(s);
        struct tm tmv {};
        ASSERT_NE(gmtime_r(&t, &tmv), nullptr) << s;
        zinq_i64 year = 0;
        int month = 0, day = 0, hour = 0, minute = 0, second = 0;
        _zinqConvert_DateTimeDecodeSeconds(s, &year, &month, &day, &hour, &minute, &second);
        ASSERT_EQ(year, zinq_i64{tmv.tm_year} + 1900) << s;
        ASSERT_EQ(month, tmv.tm_mon + 1) << s;
        ASSERT_EQ(day, tmv.tm_mday) << s;
        ASSERT_EQ(hour * 3600 + minute * 60 + second,
                  tmv.tm_hour * 3600 + tmv.tm_min * 60 + tmv.tm_sec)
            << s;
    }
}

TEST(DateTime, TextForm)
{
    struct Case {
        zinqMsgDateTime t;
        const char *text;
    };
    const Case cases[] = {
        {{0, 0}, "1970-01-01 00:00:00Z"},
        {{-1, 5}, "1969-12-31 23:59:59.000000005Z"},
        {{1700000000, 123000000}, "2023-11-14 22:13:20.123000000Z"},
        {{-62135596801, 0}, "0000-12-31 23:59:59Z"},
        {{549755813887, 999999000}, "19391-01-25 12:18:07.999999000Z"},
        {{-549755813888, 0}, "-15452-12-06 11:41:52Z"},
        {{INT64_MAX, 999999999}, "292277026596-12-04 15:30:07.999999999Z"},
        {{INT64_MIN, 1}, "-292277022657-01-27 08:29:52.000000001Z"},
    };
    for (const auto &c : cases) {
        char text[zinq::kDateTimeTextSize];
        const int n = _zinqDateTime_ToText(&c.t, text, sizeof text);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(n, static_cast<int>(strlen(c.text)));
    }
    char small[10];
    const zinqMsgDateTime t{0, 0};
    EXPECT_EQ(_zinqDateTime_ToText(&t, small, sizeof small), -1);
}

TEST(DateTime, FortyBitWireForm)
{
    struct Case {
        zinq_i64 sec;
        zinq_u32 nsec;
        const char *bytes;
    };
    const Case cases[] = {
        {1, 2000, "00 00 00 01 00 00 00 02"},
        {(zinq_i64{1} << 32) + 1, 0, "00 00 00 01 01 00 00 00"}, // low word first
        {-1, 0, "FF FF FF FF FF 00 00 00"},
        {-(zinq_i64{1} << 39), 999, "00 00 00 00 80 00 00 00"},
        {(zinq_i64{1} << 39) - 1, 999999999, "FF FF FF FF 7F 0F 42 3F"},
    };
    for (const auto &c : cases) {
        zinq_u8 out[8];
        _zinqDateTime_Pack(out, c.sec, c.nsec);
        char text[32];
        snprintf(text, sizeof text, "%02X %02X %02X %02X %02X %02X %02X %02X", out[0], out[1],
                 out[2], out[3], out[4], out[5], out[6], out[7]);
        EXPECT_STREQ(text, c.bytes) << c.sec;
        zinqMsgDateTime back{};
        ASSERT_EQ(_zinqDateTime_Unpack(out, &back), ZINQ_OK);
        EXPECT_EQ(back.sec, c.sec);
        EXPECT_EQ(back.nsec, c.nsec / 1000 * 1000);
    }
    const zinq_u8 tooManyMicroseconds[8] = {0, 0, 0, 0, 0x00, 0x0F, 0x42, 0x40};
    zinqMsgDateTime back{};
    EXPECT_EQ(_zinqDateTime_Unpack(tooManyMicroseconds, &back), ZINQ_CORRUPT_MSG);
}

TEST(DateTime, CurrentTimeAndItsTexts)
{
    // The bounds come from the precise wall clock the library reads: time() reads a coarse
    // clock, which may still show the previous second after a precise reading showed the next.
    auto wallSeconds = [] {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        return t.tv_sec;
    };
    zinqMsgDateTime now{};
    const time_t before = wallSeconds();
    ASSERT_EQ(zinqMsg_GetCurrentTime(&now), ZINQ_OK);
    const time_t after = wallSeconds();
    EXPECT_GE(now.sec, before);
    EXPECT_LE(now.sec, after);
    EXPECT_LE(now.nsec, 999999999u);
    EXPECT_EQ(zinqMsg_GetCurrentTime(nullptr), ZINQ_INVALID_ARG);

    char local[64], utc[64];
    ASSERT_EQ(zinqMsg_GetCurrentTimeString(local, utc), ZINQ_OK);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char end = 0;
    EXPECT_EQ(sscanf(local, "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &end), 6)
        << local;
    EXPECT_EQ(strlen(local), 19u);
    EXPECT_EQ(sscanf(utc, "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s), 6) << utc;
    EXPECT_EQ(utc[strlen(utc) - 1], 'Z');
    EXPECT_EQ(zinqMsg_GetCurrentTimeString(nullptr, nullptr), ZINQ_OK);
    EXPECT_EQ(zinq_SetCodePages("ISO-8859-1", "UTF-8"), ZINQ_OK);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
