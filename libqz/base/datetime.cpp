// Date-time values: wire form, calendar, text form and the current time.
#include "libqz/base/datetime.h"

#include <cinttypes>
#include <cstdio>

#include "libqz/base/byteorder.h"
#include "libqz/base/clock.h"

namespace {

constexpr zinq_i64 kSecondsPerDay = 86400;
constexpr zinq_u32 kMaxMicroseconds = 999999;

// Division rounded toward minus infinity, so that times before 1970 fall on the right day.
constexpr zinq_i64 floorDiv(zinq_i64 a, zinq_i64 b)
{
    zinq_i64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
    zinq_i64 year;
    int month;
    int day;
};

// Proleptic Gregorian date of a day count from 1970-01-01. Works in 400-year eras of 146097
// days starting on March 1, so that the leap day ends a year; exact for every 64-bit second
// count (day counts stay within +-1.1e14, far from overflow).
constexpr CivilDate civilFromDays(zinq_i64 days)
{
    const zinq_i64 z = days + 719468; // days from 0000-03-01
    const zinq_i64 era = floorDiv(z, 146097);
    const zinq_i64 doe = z - era * 146097;                                 // [0, 146096]
    const zinq_i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365; // [0, 399]
    const zinq_i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);          // [0, 365]
    const zinq_i64 mp = (5 * doy + 2) / 153;                               // March = 0
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

static_assert(civilFromDays(0).year == 1970 && civilFromDays(0).month == 1);
static_assert(civilFromDays(-1).year == 1969 && civilFromDays(-1).day == 31);
static_assert(civilFromDays(11016).month == 2 && civilFromDays(11016).day == 29); // 2000-02-29

} // namespace

extern "C" void _zinqDateTime_Pack(zinq_u8 *out, zinq_i64 sec, zinq_u32 nsec) noexcept
{
    const auto low = static_cast<zinq_u32>(static_cast<zinq_u64>(sec));
    const auto high = static_cast<zinq_u32>((static_cast<zinq_u64>(sec) >> 32) & 0xFF);
    _zinq_set_u32(out, low);
    _zinq_set_u32(out + 4, (high << 24) | (nsec / 1000));
}

extern "C" zinq_status _zinqDateTime_Unpack(const zinq_u8 *in, zinqMsgDateTime *out) noexcept
{
    const zinq_u32 low = _zinq_get_u32(in);
    const zinq_u32 rest = _zinq_get_u32(in + 4);
    const zinq_u32 micro = rest & 0xFFFFFF;
    if (micro > kMaxMicroseconds) return ZINQ_CORRUPT_MSG;
    // Bits 32 to 39 carry the sign of the 40-bit value.
    const auto high = static_cast<zinq_i8>(rest >> 24);
    out->sec = static_cast<zinq_i64>(high) * (zinq_i64{1} << 32) + low;
    out->nsec = micro * 1000;
    return ZINQ_OK;
}

extern "C" void _zinqConvert_DateTimeDecodeSeconds(zinq_i64 seconds, zinq_i64 *year, int *month,
                                                   int *day, int *hour, int *minute,
                                                   int *second) noexcept
{
    const zinq_i64 days = floorDiv(seconds, kSecondsPerDay);
    // The remainder on its own: days x 86400 leaves the 64-bit range at the extremes.
    zinq_i64 rest = seconds % kSecondsPerDay;
    if (rest < 0) rest += kSecondsPerDay;
    const auto inDay = static_cast<int>(rest); // 0 to 86399
    const CivilDate date = civilFromDays(days);
    *year = date.year;
    *month = date.month;
    *day = date.day;
    *hour = inDay / 3600;
    *minute = inDay / 60 % 60;
    *second = inDay % 60;
}

extern "C" int _zinqDateTime_ToText(const zinqMsgDateTime *value, char *buffer,
                                    size_t size) noexcept
{
    zinq_i64 year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
    _zinqConvert_DateTimeDecodeSeconds(value->sec, &year, &month, &day, &hour, &minute, &second);
    int n = value->nsec != 0
                ? snprintf(buffer, size, "%04" PRId64 "-%02d-%02d %02d:%02d:%02d.%09" PRIu32 "Z",
                           year, month, day, hour, minute, second, value->nsec)
                : snprintf(buffer, size, "%04" PRId64 "-%02d-%02d %02d:%02d:%02dZ", year, month,
                           day, hour, minute, second);
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    return n;
}

extern "C" zinq_status zinqMsg_GetCurrentTime(zinqMsgDateTime *now) noexcept
{
    if (now == nullptr) return ZINQ_INVALID_ARG;
    _zinqTimeValueRec t{};
    _zinq_GetCurrentTime(&t);
    now->sec = t.sec;
    now->nsec = t.nsec;
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_GetCurrentTimeString(char *local_time, char *utc_time) noexcept
{
    if (local_time != nullptr) _zinq_GetCurrentLocalTimeStr(local_time, zinq::kDateTimeTextSize);
    if (utc_time != nullptr) {
        zinqMsgDateTime now{};
        zinqMsg_GetCurrentTime(&now);
        _zinqDateTime_ToText(&now, utc_time, zinq::kDateTimeTextSize);
    }
    return ZINQ_OK;
}
