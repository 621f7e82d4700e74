// Wire subjects: parsing, printing, building token by token, ordering, and the set relations of
// patterns (intersection and containment) that the subscription tree and the routers rely on.
#include "libqz/subject/subject.h"

#include <cstring>

namespace {

constexpr int kHeader = 3;       // total (2) + count (1)
constexpr int kMaxLengthByte = 255;
constexpr int kMaxCount = 255;
constexpr int kMaxWireTotal = 0xFFFF;  // what the 16-bit total can hold

inline int totalOf(const zinq_u8 *s)
{
    return (s[0] << 8) | s[1];
}

inline int countOf(const zinq_u8 *s)
{
    return s[2];
}

inline void setHeader(zinq_u8 *s, int total, int count)
{
    s[0] = static_cast<zinq_u8>(total >> 8);
    s[1] = static_cast<zinq_u8>(total);
    s[2] = static_cast<zinq_u8>(count);
}

// t points at a token's length byte.
inline bool isWild(const zinq_u8 *t, char which)
{
    return t[0] == 3 && t[1] == static_cast<zinq_u8>(which);
}

inline bool isFwc(const zinq_u8 *t)
{
    return isWild(t, '>');
}

inline bool isPwc(const zinq_u8 *t)
{
    return isWild(t, '*');
}

inline bool isWildcard(const zinq_u8 *t)
{
    return isFwc(t) || isPwc(t);
}

// Two tokens are the same token when their length bytes and characters agree.
inline bool sameToken(const zinq_u8 *a, const zinq_u8 *b)
{
    return a[0] == b[0] && memcmp(a + 1, b + 1, a[0] - 2u) == 0;
}

} // namespace

extern "C" int _zinqSubject_Create(zinq_u8 *buffer, int size) noexcept
{
    if (buffer == nullptr || size < kHeader) return -1;
    setHeader(buffer, kHeader, 0);
    return kHeader;
}

extern "C" int _zinqSubject_InitFromString(zinq_u8 *buffer, int size, const char *text) noexcept
{
    if (buffer == nullptr || text == nullptr || size < 0) return -1;
    int pos = kHeader;
    int count = 0;
    bool sawFwc = false;
    const char *p = text;
    for (;;) {
        const char *dot = strchr(p, '.');
        size_t chars = dot != nullptr ? static_cast<size_t>(dot - p) : strlen(p);
        if (chars == 0 || chars > ZINQ_SUBJECT_MAX_TOKEN) return -1;
        int n = static_cast<int>(chars);
        if (pos + n + 2 > size) return -1;
        if (sawFwc) return -1;  // ">" must be the last token
        buffer[pos] = static_cast<zinq_u8>(n + 2);
        memcpy(buffer + pos + 1, p, chars);
        buffer[pos + 1 + n] = 0;
        pos += n + 2;
        ++count;
        if (n == 1 && p[0] == '>') sawFwc = true;
        if (dot == nullptr) break;
        p = dot + 1;
        // Past the 255 limit the answer is -1 whatever follows; no need to walk a huge text.
        if (pos > ZINQ_SUBJECT_MAX_TOTAL) break;
    }
    setHeader(buffer, pos, count);
    return pos > ZINQ_SUBJECT_MAX_TOTAL ? -1 : pos;
}

extern "C" int _zinqSubject_AppendToken(zinq_u8 *buffer, int size, const char *chars,
                                        int count) noexcept
{
    if (buffer == nullptr || (chars == nullptr && count != 0) || count < 0) return -1;
    // Beyond these the length byte, the count byte or the total would wrap and corrupt the
    // subject, so such a token is refused like one that does not fit.
    if (count + 2 > kMaxLengthByte) return -1;
    int total = totalOf(buffer);
    int tokens = countOf(buffer);
    if (tokens >= kMaxCount) return -1;
    int newTotal = total + count + 2;
    if (newTotal >= size || newTotal > kMaxWireTotal) return -1;
    buffer[total] = static_cast<zinq_u8>(count + 2);
    if (count != 0) memcpy(buffer + total + 1, chars, static_cast<size_t>(count));
    buffer[total + 1 + count] = 0;
    setHeader(buffer, newTotal, tokens + 1);
    return newTotal;
}

extern "C" int _zinqSubject_AddToken(zinq_u8 *buffer, int size, const char *token) noexcept
{
    if (token == nullptr) return -1;
    size_t n = strlen(token);
    if (n > static_cast<size_t>(kMaxLengthByte)) return -1;
    return _zinqSubject_AppendToken(buffer, size, token, static_cast<int>(n));
}

extern "C" const char *_zinqSubject_FindToken(const zinq_u8 *subject, int n) noexcept
{
    if (subject == nullptr || n < 1 || n > countOf(subject)) return nullptr;
    const zinq_u8 *t = subject + kHeader;
    for (int i = 1; i < n; ++i) t += t[0];
    return reinterpret_cast<const char *>(t + 1);
}

extern "C" char *_zinqSubject_ToString(char *out, int size, const zinq_u8 *subject) noexcept
{
    if (out == nullptr || subject == nullptr || size < totalOf(subject)) return nullptr;
    // Each token of n characters takes n + 2 wire bytes and at most n + 1 text bytes (its
    // characters and a dot or the closing NUL), so the text fits whenever the wire form does.
    char *w = out;
    const zinq_u8 *t = subject + kHeader;
    for (int i = 0, count = countOf(subject); i < count; ++i) {
        if (i != 0) *w++ = '.';
        size_t n = t[0] - 2u;
        memcpy(w, t + 1, n);
        w += n;
        t += t[0];
    }
    *w = '\0';
    return out;
}

extern "C" zinq_bool _zinqSubject_HasWildCards(const zinq_u8 *subject) noexcept
{
    if (subject == nullptr) return ZINQ_FALSE;
    const zinq_u8 *t = subject + kHeader;
    for (int i = 0, count = countOf(subject); i < count; ++i, t += t[0])
        if (isWildcard(t)) return ZINQ_TRUE;
    return ZINQ_FALSE;
}

extern "C" int _zinqSubject_CopyTokens(zinq_u8 *buffer, int size, const zinq_u8 *source,
                                       int first, int last) noexcept
{
    if (source == nullptr) return 0;
    int result = 0;
    for (int n = first; n <= last; ++n) {
        const char *token = _zinqSubject_FindToken(source, n);
        if (token == nullptr) break;
        result = _zinqSubject_AddToken(buffer, size, token);
        if (result < 0) break;
    }
    return result;
}

extern "C" int _zinqSubjectString_Len(const char *text) noexcept
{
    if (text == nullptr) return -1;
    int len = 0;
    int tokens = 1;
    for (const char *p = text; *p != '\0'; ++p, ++len)
        if (*p == '.') ++tokens;
    return len + tokens;
}

extern "C" zinq_bool _zinqSubject_AddPrefix(zinq_u8 *out, int size, const zinq_u8 *subject,
                                            const zinq_u8 *prefix) noexcept
{
    if (out == nullptr || subject == nullptr || prefix == nullptr) return ZINQ_FALSE;
    int prefixArea = totalOf(prefix) - kHeader;
    int subjectArea = totalOf(subject) - kHeader;
    int total = kHeader + prefixArea + subjectArea;
    int count = countOf(prefix) + countOf(subject);
    if (total > size) return ZINQ_FALSE;
    if (total > kMaxWireTotal || count > kMaxCount) return ZINQ_FALSE;
    // Subject first, so that out may be the subject's own buffer.
    memmove(out + kHeader + prefixArea, subject + kHeader, static_cast<size_t>(subjectArea));
    memmove(out + kHeader, prefix + kHeader, static_cast<size_t>(prefixArea));
    setHeader(out, total, count);
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinqSubject_StripPrefix(zinq_u8 *out, int size, const zinq_u8 *subject,
                                              const zinq_u8 *prefix) noexcept
{
    if (out == nullptr || subject == nullptr || prefix == nullptr) return ZINQ_FALSE;
    int subjectTotal = totalOf(subject);
    int prefixTotal = totalOf(prefix);
    if (prefixTotal >= subjectTotal) return ZINQ_FALSE;
    int prefixArea = prefixTotal - kHeader;
    if (memcmp(subject + kHeader, prefix + kHeader, static_cast<size_t>(prefixArea)) != 0)
        return ZINQ_FALSE;
    int total = subjectTotal - prefixArea;
    if (total > size) return ZINQ_FALSE;
    int count = countOf(subject) - countOf(prefix);
    memmove(out + kHeader, subject + kHeader + prefixArea, static_cast<size_t>(total - kHeader));
    setHeader(out, total, count);
    return ZINQ_TRUE;
}

extern "C" int _zinqSubject_RemoveLastToken(zinq_u8 *subject) noexcept
{
    if (subject == nullptr) return -1;
    int count = countOf(subject);
    if (count == 0) return -1;
    zinq_u8 *t = subject + kHeader;
    for (int i = 1; i < count; ++i) t += t[0];
    int total = totalOf(subject) - t[0];
    setHeader(subject, total, count - 1);
    return total;
}

extern "C" int _zinqSubject_Compare(const zinq_u8 *subject1, const zinq_u8 *subject2) noexcept
{
    int total1 = totalOf(subject1);
    int total2 = totalOf(subject2);
    // The big-endian total leads the bytes, so the shorter subject is always the lower one.
    if (total1 != total2) return total1 < total2 ? -1 : 1;
    int c = memcmp(subject1, subject2, static_cast<size_t>(total1));
    return (c > 0) - (c < 0);
}

// Walks the two patterns of _zinqSubject_Intersection; with out NULL it only measures. Answers
// the result's total and stores its count, or 0 when the patterns share no subject.
static int intersect(const zinq_u8 *pattern0, const zinq_u8 *pattern1, zinq_u8 *out, int *count)
{
    int count0 = countOf(pattern0);
    int count1 = countOf(pattern1);
    const zinq_u8 *a = pattern0 + kHeader;
    const zinq_u8 *b = pattern1 + kHeader;
    int pos = kHeader;
    auto put = [&](const zinq_u8 *from, int n) {
        if (out != nullptr) memcpy(out + pos, from, static_cast<size_t>(n));
        pos += n;
    };
    for (int i = 0; i < count0 && i < count1; ++i) {
        if (isFwc(a)) {  // what both match is the rest of pattern 1
            put(b, static_cast<int>(pattern1 + totalOf(pattern1) - b));
            *count = count1;
            return pos;
        }
        if (isFwc(b)) {
            put(a, static_cast<int>(pattern0 + totalOf(pattern0) - a));
            *count = count0;
            return pos;
        }
        const zinq_u8 *token;
        if (isPwc(a))
            token = b;
        else if (isPwc(b) || sameToken(a, b))
            token = a;
        else
            return 0;
        put(token, token[0]);
        a += a[0];
        b += b[0];
    }
    // Without a ">" both must end together.
    if (count0 != count1) return 0;
    *count = count0;
    return pos;
}

extern "C" int _zinqSubject_Intersection(const zinq_u8 *pattern0, const zinq_u8 *pattern1,
                                         zinq_u8 *out, int size) noexcept
{
    if (pattern0 == nullptr || pattern1 == nullptr || out == nullptr) return 0;
    // A pattern without tokens matches nothing.
    if (countOf(pattern0) == 0 || countOf(pattern1) == 0) return 0;
    // Measure first, so that a failure leaves out untouched.
    int count = 0;
    int total = intersect(pattern0, pattern1, nullptr, &count);
    if (total == 0 || total > size || total > kMaxWireTotal) return 0;
    intersect(pattern0, pattern1, out, &count);
    setHeader(out, total, count);
    return 1;
}

extern "C" zinq_bool _zinqSubject_IsContainedBy(const zinq_u8 *pattern1,
                                                const zinq_u8 *pattern2) noexcept
{
    if (pattern1 == nullptr || pattern2 == nullptr) return ZINQ_FALSE;
    int count1 = countOf(pattern1);
    int count2 = countOf(pattern2);
    if (count1 < count2) return ZINQ_FALSE;
    const zinq_u8 *a = pattern1 + kHeader;
    const zinq_u8 *b = pattern2 + kHeader;
    for (int i = 0; i < count1; ++i, a += a[0], b += b[0]) {
        if (i >= count2) return ZINQ_FALSE;
        if (isFwc(b)) return ZINQ_TRUE;
        if (isPwc(b)) {
            if (isFwc(a)) return ZINQ_FALSE;  // "*" covers "*" and literals, never ">"
            continue;
        }
        // A literal covers only the same literal ("*" or ">" in pattern 1 differ from it, since
        // a one-character literal of pattern 2 is neither).
        if (!sameToken(a, b)) return ZINQ_FALSE;
    }
    return count1 == count2 ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool _zinqSubject_IsValidSubject(const zinq_u8 *subject) noexcept
{
    if (subject == nullptr) return ZINQ_FALSE;
    int total = totalOf(subject);
    if (total < kHeader || total > ZINQ_SUBJECT_MAX_TOTAL) return ZINQ_FALSE;
    int count = countOf(subject);
    int walked = 0;
    int pos = kHeader;
    while (pos < total) {
        if (++walked > count) return ZINQ_FALSE;
        int len = subject[pos];
        if (len < 2) return ZINQ_FALSE;
        int last = pos + len - 1;
        if (last >= total || subject[last] != 0) return ZINQ_FALSE;
        // A NUL inside a token would end its text early: the subject read as text (for a
        // right, a log line, a page) would not be the one matched on the wire.
        if (memchr(subject + pos + 1, 0, static_cast<size_t>(len - 2)) != nullptr)
            return ZINQ_FALSE;
        pos += len;
    }
    return walked == count && pos == total ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool _zinqSubject_IsValidSubjectField(const zinq_u8 *data) noexcept
{
    if (data == nullptr || data[0] != ZINQ_SUBJECT_FIELD_MARKER) return ZINQ_FALSE;
    return _zinqSubject_IsValidSubject(data + 1);
}
