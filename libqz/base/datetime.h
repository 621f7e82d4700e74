// Date-time values: their 8-byte wire form, the UTC calendar and the text form.
//
// Wire form of a DATETIME value (after the width byte 8): the low 32 bits of the seconds since
// 1970-01-01 UTC, big-endian; one byte with bits 32 to 39 of the seconds; the microseconds as a
// 24-bit big-endian number. The seconds are a signed 40-bit value: the low word comes first, so
// this is not a plain 40-bit big-endian number.
#pragma once

#include <cstddef>

#include "zinq/msg.h"

namespace zinq {

constexpr zinq_i64 kDateTimeMinSeconds = -(zinq_i64{1} << 39);
constexpr zinq_i64 kDateTimeMaxSeconds = (zinq_i64{1} << 39) - 1;
constexpr zinq_u32 kDateTimeMaxNanoseconds = 999999999;
constexpr zinq_u32 kDateTimeWireSize = 8;
// Room for the longest text form, NUL included (a 12-digit year with its sign and nanoseconds).
constexpr size_t kDateTimeTextSize = 64;

} // namespace zinq

ZINQ_EXTERN_C_BEGIN

// Writes the 8 wire bytes. The caller has checked the seconds against the 40-bit range and the
// nanoseconds against 999999999; the nanoseconds are cut to microseconds.
void _zinqDateTime_Pack(zinq_u8 *out, zinq_i64 sec, zinq_u32 nsec) noexcept;
// Reads the 8 wire bytes, sign-extending bit 39 of the seconds. ZINQ_CORRUPT_MSG when the
// microsecond number is above 999999, which no writer produces.
zinq_status _zinqDateTime_Unpack(const zinq_u8 *in, zinqMsgDateTime *out) noexcept;

// The UTC calendar date and time of any 64-bit second count (proleptic Gregorian, 64-bit
// years): month 1 to 12, day 1 to 31.
void _zinqConvert_DateTimeDecodeSeconds(zinq_i64 seconds, zinq_i64 *year, int *month, int *day,
                                        int *hour, int *minute, int *second) noexcept;
// The text form "YYYY-MM-DD hh:mm:ss[.nnnnnnnnn]Z" (UTC; the nanoseconds only when not 0).
// Returns the text length without its NUL, or -1 when size is too small (nothing usable then).
int _zinqDateTime_ToText(const zinqMsgDateTime *value, char *buffer, size_t size) noexcept;

ZINQ_EXTERN_C_END
