/*
 * Exercises the bounded string helpers at the edges of their buffers: exact fit, one byte short, a
 * length of zero and a full buffer. The tests mostly run tables of cases over a buffer prefilled
 * with 'X', so that a missing terminator or a write past the given length becomes visible. The
 * allocating concatenations and the case-free compare are checked by result alone.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libqz/base/strings.h"

namespace ZINQ_TEST_UNIT {

namespace {

struct FormatCase {
    size_t count;
    const char *text;
    // Characters kept, without the terminator. A count of 4 on "abcdef" stores 3, where the
    // standard snprintf would answer 6, the untruncated length.
    int stored;
    const char *expected;
};

constexpr FormatCase kFormats[] = {
    {4, "abcdef", 3, "abc"}, {7, "abcdef", 6, "abcdef"}, {6, "abcdef", 5, "abcde"},
    {1, "abcdef", 0, ""},    {16, "", 0, ""},
};

TEST(Strings, SnprintfAnswersWhatItStored)
{
    for (const auto &c : kFormats) {
        char buffer[16];
        memset(buffer, 'X', sizeof buffer);
        EXPECT_EQ(_zinq_snprintf(buffer, c.count, "%s", c.text), c.stored) << c.count;
        EXPECT_STREQ(buffer, c.expected) << c.count;
    }
    char untouched[4] = "zz";
    EXPECT_EQ(_zinq_snprintf(untouched, 0, "%s", "abc"), -1);
    EXPECT_STREQ(untouched, "zz");
    // A count too large for an int is taken as the largest int.
    char big[8];
    EXPECT_EQ(_zinq_snprintf(big, static_cast<size_t>(INT_MAX) + 10, "%d", 42), 2);
    EXPECT_STREQ(big, "42");
}

struct CopyCase {
    size_t len;
    const char *src;
    const char *expected;
};

constexpr CopyCase kCopies[] = {
    {1, "abc", ""}, {3, "abc", "ab"}, {4, "abc", "abc"}, {8, "abc", "abc"},
};

TEST(Strings, StrncpyAlwaysTerminates)
{
    for (const auto &c : kCopies) {
        char dest[8];
        memset(dest, 'X', sizeof dest);
        EXPECT_EQ(_zinq_strncpy(dest, c.src, c.len), dest);
        EXPECT_STREQ(dest, c.expected) << c.len;
        // The rest of the given length is zero-filled, not just terminated: with "abc" and a
        // length of 8, bytes 3 to 7 must be zero.
        for (size_t i = strlen(c.expected); i < c.len; ++i) EXPECT_EQ(dest[i], '\0') << c.len;
        for (size_t i = c.len; i < sizeof dest; ++i) EXPECT_EQ(dest[i], 'X') << c.len;
    }
    char dest[4] = "old";
    _zinq_strncpy(dest, "new", 0);
    EXPECT_STREQ(dest, "old");
}

struct CatCase {
    const char *present;
    // Size of the whole destination, not the room left: "ab" in 4 bytes has space for one more
    // character and the terminator, giving "abc".
    size_t len;
    const char *src;
    const char *expected;
};

constexpr CatCase kCats[] = {
    {"ab", 8, "cd", "abcd"}, {"ab", 4, "cdef", "abc"}, {"abc", 4, "d", "abc"},
    {"", 1, "x", ""},        {"ab", 3, "", "ab"},
};

TEST(Strings, StrcatStaysInsideTheBuffer)
{
    for (const auto &c : kCats) {
        char dest[16];
        memset(dest, 'X', sizeof dest);
        strcpy(dest, c.present);
        EXPECT_EQ(_zinq_strcat(dest, c.src, c.len), dest);
        EXPECT_STREQ(dest, c.expected) << c.present << " + " << c.src;
        for (size_t i = c.len; i < sizeof dest; ++i) {
            // The strcpy above already overwrote the 'X' bytes up to and including the terminator
            // of present.
            if (i > strlen(c.present)) {
                EXPECT_EQ(dest[i], 'X') << c.present << " + " << c.src;
            }
        }
    }
    // A buffer already full to its length is left alone.
    char full[4] = {'a', 'b', 'c', 'd'};
    // There is no terminator within these four bytes, so the search for the end must stop at the
    // length.
    _zinq_strcat(full, "e", sizeof full);
    EXPECT_EQ(std::string(full, 4), "abcd");
}

TEST(Strings, AllocatedConcatenationsAndCaseFreeCompare)
{
    char *two = _zinq_astrcat("ab", "cd");
    ASSERT_NE(two, nullptr);
    EXPECT_STREQ(two, "abcd");
    free(two);
    char *three = _zinq_astrcat3("a", "", "c");
    ASSERT_NE(three, nullptr);
    EXPECT_STREQ(three, "ac");
    free(three);
    EXPECT_EQ(_zinq_strcasecmp("Hello", "hELLO"), 0);
    // The uppercase letters sort before lowercase ones in ASCII, so a compare that minded case
    // would give the opposite sign.
    EXPECT_LT(_zinq_strcasecmp("abc", "ABD"), 0);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
