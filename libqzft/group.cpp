// Group subjects, sender names, wire fields, the core version check and the test time scale.
#include "libqzft/group.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/clock.h"
#include "zinq/open.h"

namespace {

constexpr char kInboxPrefix[] = "_INBOX.";
// sizeof counts the terminating NUL; without the minus 1, strncmp would compare that NUL too and
// no longer match a mere prefix.
constexpr size_t kInboxPrefixLen = sizeof kInboxPrefix - 1;
constexpr char kRouted[] = ".ROUTED.";
constexpr size_t kRoutedLen = sizeof kRouted - 1;

// The oldest core the library works with.
constexpr unsigned kMinMajor = 6;
constexpr unsigned kMinMinor = 7;

} // namespace

extern "C" zinq_bool _zinqft_VersionAccepted(const char *version) noexcept
{
    unsigned major = 0, minor = 0;
    // Both numbers must parse for the check to apply: "7" alone yields one and is accepted.
    if (version == nullptr || sscanf(version, "%u.%u", &major, &minor) != 2) return ZINQ_TRUE;
    // Compared as numbers, not text: "6.10" passes because 10 >= 7, "7.0" passes on its major
    // alone, "6.6" fails.
    return major > kMinMajor || (major == kMinMajor && minor >= kMinMinor);
}

extern "C" zinq_bool _zinqft_CoreAccepted(void) noexcept
{
    return _zinqft_VersionAccepted(zinq_Version());
}

extern "C" zinq_f64 _zinqft_ParseTimeScale(const char *text) noexcept
{
    if (text == nullptr || *text == '\0') return 1;
    char *end = nullptr;
    const double factor = strtod(text, &end);
    // With no number in the text, strtod leaves end at its start, so "abc" fails here like "2x";
    // "nan" needs isfinite, since NaN <= 0 is false.
    if (*end != '\0' || !std::isfinite(factor) || factor <= 0) return 1;
    return factor;
}

extern "C" zinq_f64 _zinqft_TimeScale(void) noexcept
{
    static const zinq_f64 factor = _zinqft_ParseTimeScale(getenv("ZINQ_TEST_FT_TIME_SCALE"));
    return factor;
}

// Ages measured with _zinqft_Now must be compared with intervals scaled here too, as onAgeTimer
// does: at factor 0.1, three 10 s intervals pass in 3 s.
extern "C" zinq_f64 _zinqft_Armed(zinq_f64 interval) noexcept
{
    return interval * _zinqft_TimeScale();
}

extern "C" zinq_f64 _zinqft_Now(void) noexcept
{
    zinq_f64 now = 0;
    _zinq_GetMonotonicTimeAsDouble(&now);
    return now;
}

extern "C" zinq_u32 _zinqft_Millis(zinq_f64 seconds) noexcept
{
    // Whole milliseconds first: a cast of a value beyond the integer range is undefined.
    const double millis = std::trunc(seconds * 1000.0);
    if (!std::isfinite(millis)) return 0;
    // fmod keeps the sign and the result fits 64 bits, so the last cast wraps modulo 2^32: 4294968
    // s gives 704, -1.5 s gives 4294965796.
    return static_cast<zinq_u32>(static_cast<zinq_i64>(std::fmod(millis, 4294967296.0)));
}

extern "C" void _zinqft_FormatSubject(char *buffer, const char *kind, const char *group) noexcept
{
    snprintf(buffer, ZINQFT_SUBJECT_SIZE, "_QZFT.%s.%s", kind, group);
}

extern "C" zinq_bool _zinqft_HasWildcard(const char *subject) noexcept
{
    return strpbrk(subject, "*>") != nullptr;
}

extern "C" const char *_zinqft_MemberName(const char *reply) noexcept
{
    if (strncmp(reply, kInboxPrefix, kInboxPrefixLen) != 0) return reply;
    const char *dot = strchr(reply + kInboxPrefixLen, '.');
    // ROUTED counts only right after the first token: "_INBOX.A.ROUTED.B._INBOX.C.1" yields
    // "_INBOX.C.1", while "_INBOX.A.B.ROUTED.C" is returned whole.
    if (dot == nullptr || strncmp(dot, kRouted, kRoutedLen) != 0) return reply;
    // From the dot that ends "ROUTED", each position after a dot.
    for (const char *p = dot + kRoutedLen - 1; p != nullptr; p = strchr(p + 1, '.'))
        if (strncmp(p + 1, kInboxPrefix, kInboxPrefixLen) == 0) return p + 1;
    return nullptr;
}

extern "C" zinq_bool _zinqft_Subjects(zinqMsg message, const char **send,
                                      const char **reply) noexcept
{
    *send = *reply = nullptr;
    // A refused wildcard subject stays in *send, so callers must go by the result, not the
    // pointers.
    if (zinqMsg_GetSendSubject(message, send) != ZINQ_OK || *send == nullptr ||
        _zinqft_HasWildcard(*send))
        return ZINQ_FALSE;
    return zinqMsg_GetReplySubject(message, reply) == ZINQ_OK && *reply != nullptr &&
           **reply != '\0';
}

extern "C" zinq_bool _zinqft_ReadU32(zinqMsg message, const char *name, zinq_u32 *value) noexcept
{
    zinqMsgField field;
    // The type is checked before the union is read, and *value stays untouched on failure.
    if (zinqMsg_GetFieldEx(message, name, &field, 0) != ZINQ_OK || field.type != ZINQMSG_U32 ||
        field.count != 1)
        return ZINQ_FALSE;
    *value = field.data.u32;
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinqft_ReadU16(zinqMsg message, const char *name, zinq_u16 *value) noexcept
{
    zinq_u32 wide = 0;
    // Refused rather than cut: 65536 would otherwise become 0, the weight of a disabled member.
    if (!_zinqft_ReadU32(message, name, &wide) || wide > 0xFFFF) return ZINQ_FALSE;
    *value = static_cast<zinq_u16>(wide);
    return ZINQ_TRUE;
}
