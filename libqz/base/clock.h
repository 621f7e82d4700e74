// Time of day, local time texts, sleeping, the library's random numbers and the OS type.
#pragma once

#include <cstddef>
#include <ctime>

#include "zinq/status.h"
#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// A wall-clock time: seconds since 1970 and nanoseconds within the second.
typedef struct _zinqTimeValueRec {
    zinq_i64 sec;
    zinq_u32 nsec;
} _zinqTimeValueRec, *_zinqTimeValue;

// A broken-down local time.
typedef struct _zinqLocalTimeValueRec {
    zinq_i32 year;  // four digits
    zinq_u8 month;  // 1 to 12
    zinq_u8 day;    // 1 to 31
    zinq_u8 hour;   // 0 to 23
    zinq_u8 minute; // 0 to 59
    zinq_u8 second; // 0 to 60
} _zinqLocalTimeValueRec, *_zinqLocalTimeValue;

// Wall-clock time of day (microsecond resolution, the nanoseconds are microseconds x 1000).
zinq_status _zinq_GetCurrentTime(_zinqTimeValue out) noexcept;
zinq_status _zinq_GetCurrentTimeAsDouble(double *out) noexcept;
// Seconds on a clock that never jumps, from an arbitrary start: measures time that passed.
zinq_status _zinq_GetMonotonicTimeAsDouble(double *out) noexcept;

// Local time of `when`; ZINQ_INVALID_ARG when the C library cannot convert it.
zinq_status _zinq_GetLocalTime(const time_t *when, _zinqLocalTimeValue out) noexcept;
zinq_status _zinq_GetCurrentLocalTime(_zinqLocalTimeValue out) noexcept;
// "YYYY-MM-DD hh:mm:ss" of the present second; answers what _zinq_snprintf stored.
int _zinq_GetCurrentLocalTimeStr(char *buffer, size_t size) noexcept;
// "YYYY-MM-DD" and "hh:mm:ss" of the present second into whichever buffer is not NULL.
zinq_status _zinq_GetCurrentLocalTimeStr2(char *date, size_t dateSize, char *timeOfDay,
                                          size_t timeSize) noexcept;

// Sleeps `seconds`. From one millisecond up the thread blocks (a signal ends the sleep
// early); below that it spins, yielding the processor, so short pauses are not stretched to
// the scheduler's tick.
void _zinq_Sleep(double seconds) noexcept;

// The library's generator: 0 to RAND_MAX; 0 when the generator could not be set up.
int _zinq_Rand(void) noexcept;
// Reseeds the generator from the clock.
void _zinq_Randomize(void) noexcept;

// The operating-system type code of this build: 0.
int _zinq_GetOsType(void) noexcept;

ZINQ_EXTERN_C_END
