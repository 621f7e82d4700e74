// The library's version.
#include "libqz/msg/trace.h"
#include "zinq/ft.h"

extern "C" {
// The string repeats major, minor and update (8, 4 and 5) but leaves out build, so change them
// together.
const char libzinqft_version[] = "8.4.5";
const int libzinqft_version_major = 8;
const int libzinqft_version_minor = 4;
const int libzinqft_version_update = 5;
const int libzinqft_version_build = 6;
}

extern "C" const char *zinqft_Version(void) noexcept
{
    ZINQ_TRACE(TRACE_FT, "zinqft_Version()");
    return libzinqft_version;
}
