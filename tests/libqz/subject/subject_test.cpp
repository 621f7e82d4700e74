/*
 * Checks the functions that parse, build, print, edit, compare, validate and intersect dotted
 * subjects held in a binary wire form. That form is a two-byte total, a token count, then the
 * tokens, each with a length byte in front and a NUL behind. Tests mostly go from dotted string to
 * bytes through wire(), call one function, and read the bytes back through text(), so most of them
 * also lean on the parser and the printer. Small cases sit in tables that a loop walks, with the
 * input streamed into the failure message. The last test instead checks intersection and
 * containment on random patterns against plain enumeration of subjects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libqz/subject/subject.h"
#include "support/subjecttest.h"

namespace ZINQ_TEST_UNIT {

namespace {

using namespace subjecttest;

// Reads the total from the first two bytes, high byte first: 0x00 0x0A gives 10. The total counts
// the whole subject, its own two bytes included.
int totalOf(const zinq_u8 *s)
{
    return (s[0] << 8) | s[1];
}

TEST(Subject, ParsesTheExampleBytesAndPrintsThemBack)
{
    // Total 10, count 2, then the tokens. A length byte counts itself and the NUL, so "A" has 3
    // and "BC" has 4, and 3 + 3 + 4 makes 10.
    Bytes expected = {0x00, 0x0A, 0x02, 0x03, 0x41, 0x00, 0x04, 0x42, 0x43, 0x00};
    EXPECT_EQ(wire("A.BC"), expected);
    EXPECT_EQ(text(expected), "A.BC");
    EXPECT_STREQ(_zinqSubject_FindToken(expected.data(), 1), "A");
    EXPECT_STREQ(_zinqSubject_FindToken(expected.data(), 2), "BC");
    // Token positions start at 1. Zero and a position past the count both give null, which lets
    // callers loop until null.
    EXPECT_EQ(_zinqSubject_FindToken(expected.data(), 0), nullptr);
    EXPECT_EQ(_zinqSubject_FindToken(expected.data(), 3), nullptr);
}

// One string for the parser. The text is also the expected print-out, and wild is compared only
// when valid is true.
struct ParseCase {
    std::string text;
    bool valid;
    bool wild;
};

// 127 characters is the longest token the parser takes. Both strings stay far below the total
// limit, so a refusal of k128 comes from the token limit alone.
const std::string k127(127, 'x');
const std::string k128(128, 'x');

const ParseCase kParseCases[] = {
    {"A", true, false},
    {">", true, true},
    {"*", true, true},
    {"A.>", true, true},
    {"*.*", true, true},
    {"A.*.C", true, true},
    {"A*.>B", true, false},  // a wildcard character inside a longer token is ordinary
    {"**", true, false},
    {k127, true, false},
    {"A." + k127, true, false},
    {"", false, false},
    {".", false, false},
    {"A.", false, false},
    {".A", false, false},
    {"A..B", false, false},
    {"A.>.B", false, false},
    {">.>", false, false},
    {k128, false, false},
    {"A." + k128, false, false},
};

TEST(Subject, ParseAcceptsAndRefusesAndRoundTrips)
{
    for (const auto &c : kParseCases) {
        // Larger than any case needs (the longest would take 136 bytes), so a refusal here is
        // about the text and not about room.
        zinq_u8 buf[600];
        int n = _zinqSubject_InitFromString(buf, sizeof buf, c.text.c_str());
        if (!c.valid) {
            EXPECT_EQ(n, -1) << c.text;
            continue;
        }
        // Has to stop the test on failure, since the checks below read buf as a finished subject.
        ASSERT_GT(n, 0) << c.text;
        EXPECT_EQ(totalOf(buf), n);
        EXPECT_TRUE(_zinqSubject_IsValidSubject(buf)) << c.text;
        EXPECT_EQ(text(buf), c.text);
        EXPECT_EQ(_zinqSubject_HasWildCards(buf), c.wild ? ZINQ_TRUE : ZINQ_FALSE) << c.text;
    }
}

TEST(Subject, TotalLimitIs255)
{
    // 3 + (127 + 2) + (121 + 2) = 255; one character more is 256.
    std::string at255 = k127 + "." + std::string(121, 'y');
    std::string at256 = k127 + "." + std::string(122, 'y');
    zinq_u8 buf[600];
    EXPECT_EQ(_zinqSubject_InitFromString(buf, sizeof buf, at255.c_str()), 255);
    EXPECT_EQ(text(buf), at255);
    EXPECT_EQ(_zinqSubject_InitFromString(buf, sizeof buf, at256.c_str()), -1);

    // 84 one-character tokens fit, 85 do not.
    std::string tokens84 = "a";
    // Each one-character token costs 3 bytes, so 84 of them take 3 + 84 * 3 = 255 and one more
    // would make 258.
    for (int i = 1; i < 84; ++i) tokens84 += ".a";
    EXPECT_EQ(_zinqSubject_InitFromString(buf, sizeof buf, tokens84.c_str()), 255);
    EXPECT_EQ(_zinqSubject_InitFromString(buf, sizeof buf, (tokens84 + ".a").c_str()), -1);
}

TEST(Subject, ParseMayFillTheBufferWhileAppendKeepsOneByteFree)
{
    zinq_u8 buf[16];
    // Parsing accepts a buffer of exactly the total, 10 bytes here. Appending is stricter and
    // wants the size to be greater than the new total.
    EXPECT_EQ(_zinqSubject_InitFromString(buf, 10, "A.BC"), 10);
    EXPECT_EQ(_zinqSubject_InitFromString(buf, 9, "A.BC"), -1);
    EXPECT_EQ(_zinqSubject_InitFromString(buf, -1, "A"), -1);

    // An empty subject is just the header, two bytes of total and one of count, so 3 bytes is the
    // minimum.
    EXPECT_EQ(_zinqSubject_Create(buf, 2), -1);
    ASSERT_EQ(_zinqSubject_Create(buf, 3), 3);
    EXPECT_EQ(text(buf), "");
    EXPECT_EQ(_zinqSubject_AddToken(buf, 7, "A"), 6);
    // Snapshot of the whole subject, header included, to show that a refused append changes
    // neither total, count nor tokens.
    Bytes before(buf, buf + 6);
    EXPECT_EQ(_zinqSubject_AddToken(buf, 10, "BC"), -1);  // new total 10 == size
    EXPECT_EQ(Bytes(buf, buf + 6), before);
    EXPECT_EQ(_zinqSubject_AddToken(buf, 11, "BC"), 10);
    EXPECT_EQ(Bytes(buf, buf + 10), wire("A.BC"));
    // An explicit count takes exactly that many characters and terminates them.
    EXPECT_EQ(_zinqSubject_AppendToken(buf, 16, "XYZ", 2), 14);
    // Two of the three characters were taken, which adds 2 + 2 bytes to the 10 already there.
    EXPECT_EQ(text(buf), "A.BC.XY");
}

TEST(Subject, AppendRefusesWhatTheWireFormCannotHold)
{
    // A length byte holds at most 253 characters + 2, and the count byte at most 255 tokens;
    // beyond that the subject would silently be corrupt.
    std::vector<zinq_u8> big(70000);
    // The buffer is far larger than anything built here, so the refusals below come from the
    // one-byte length and count fields and not from the size argument.
    ASSERT_EQ(_zinqSubject_Create(big.data(), static_cast<int>(big.size())), 3);
    std::string t253(253, 'a');
    std::string t254(254, 'a');
    EXPECT_EQ(_zinqSubject_AddToken(big.data(), static_cast<int>(big.size()), t254.c_str()), -1);
    // 3 + 253 + 2 = 258, which is above the 255 the parser allows: appending does not apply the
    // parser's total limit. The result also shows that the refused call before it added nothing.
    EXPECT_EQ(_zinqSubject_AddToken(big.data(), static_cast<int>(big.size()), t253.c_str()), 258);
    EXPECT_TRUE(_zinqSubject_FindToken(big.data(), 1) == t253);

    // Creating again resets total and count, which empties the subject for the next part without
    // clearing the buffer.
    ASSERT_EQ(_zinqSubject_Create(big.data(), static_cast<int>(big.size())), 3);
    for (int i = 0; i < 255; ++i)
        ASSERT_GT(_zinqSubject_AddToken(big.data(), static_cast<int>(big.size()), "a"), 0);
    // A 256th token would wrap the count byte to 0, so it must be refused and the count stay at
    // 255.
    EXPECT_EQ(_zinqSubject_AddToken(big.data(), static_cast<int>(big.size()), "a"), -1);
    EXPECT_EQ(big[2], 255);
}

TEST(Subject, RemoveLastTokenAndCopyTokens)
{
    Bytes s = wire("A.BC.D");
    // Returns the new total: 13 minus 3 for "D" is 10, then minus 4 for "BC" is 6, then 3 for the
    // empty subject. Removing from an empty subject gives -1 and leaves the total at 3.
    EXPECT_EQ(_zinqSubject_RemoveLastToken(s.data()), 10);
    EXPECT_EQ(text(s), "A.BC");
    EXPECT_EQ(_zinqSubject_RemoveLastToken(s.data()), 6);
    EXPECT_EQ(_zinqSubject_RemoveLastToken(s.data()), 3);
    EXPECT_EQ(_zinqSubject_RemoveLastToken(s.data()), -1);
    EXPECT_EQ(totalOf(s.data()), 3);

    struct CopyCase {
        // Positions start at 1 and last is inclusive. The result is the new total, 0 when the
        // range selects nothing or starts below 1, and -1 when the tokens do not fit.
        int first, last, size;
        int result;
        const char *text;
    };
    // A last position beyond the end is cut to the final token, as 2..9 shows. On -1 the tokens
    // that did fit stay in the output: with size 7, "A" brings the total to 6, but "BC" would need
    // 10.
    const CopyCase cases[] = {
        {1, 3, 256, 13, "A.BC.D"}, {2, 3, 256, 10, "BC.D"}, {2, 9, 256, 10, "BC.D"},
        {3, 2, 256, 0, ""},        {4, 5, 256, 0, ""},     {0, 3, 256, 0, ""},
        {1, 3, 12, -1, "A.BC"},    {1, 3, 7, -1, "A"},
    };
    Bytes src = wire("A.BC.D");
    for (const auto &c : cases) {
        zinq_u8 out[256];
        // Starts out as an empty subject so that text(out) has something well formed to read even
        // when nothing is copied.
        _zinqSubject_Create(out, sizeof out);
        EXPECT_EQ(_zinqSubject_CopyTokens(out, c.size, src.data(), c.first, c.last), c.result)
            << c.first << ".." << c.last << " size " << c.size;
        EXPECT_EQ(text(out), c.text) << c.first << ".." << c.last << " size " << c.size;
    }
}

TEST(Subject, ToStringNeedsRoomForTheWireLength)
{
    Bytes s = wire("A.BC");
    char out[16];
    // Filler that shows whether a refused call wrote anything.
    memset(out, '#', sizeof out);
    // The text with its NUL needs just 5 bytes, yet the function asks for the wire total of 10.
    // Callers must size the buffer by the total and not by the printed length.
    EXPECT_EQ(_zinqSubject_ToString(out, 9, s.data()), nullptr);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(_zinqSubject_ToString(out, 10, s.data()), out);
    EXPECT_STREQ(out, "A.BC");
}

TEST(Subject, StringLen)
{
    EXPECT_EQ(_zinqSubjectString_Len(nullptr), -1);
    EXPECT_EQ(_zinqSubjectString_Len(""), 1);
    EXPECT_EQ(_zinqSubjectString_Len("A"), 2);
    // The result is the string length plus one, plus one more for each dot: 4 + 1 + 1 = 6 here.
    // For a non-empty subject that is 4 less than the wire total.
    EXPECT_EQ(_zinqSubjectString_Len("A.BC"), 6);
    EXPECT_EQ(_zinqSubjectString_Len("A.B.C"), 8);
}

// One subject and prefix pair. The stripped text is compared only when strips is true.
struct PrefixCase {
    const char *subject, *prefix;  // "" is the empty subject
    bool strips;
    const char *stripped;
};

// An empty prefix strips to the unchanged subject, while a prefix equal to the whole subject is
// refused, so stripping a non-empty subject never leaves an empty one.
const PrefixCase kPrefixCases[] = {
    {"A.B.C", "A", true, "B.C"},
    {"A.B.C", "A.B", true, "C"},
    {"A.B.C", "", true, "A.B.C"},
    {"A.B.C", "A.B.C", false, ""},
    {"A.B.C", "B", false, ""},
    {"AB.C", "A", false, ""},  // a leading part of a token is not a leading token
    {"A", "A.B", false, ""},
};

// The parser refuses an empty string, so the empty subject is spelled out as bytes: total 3, count
// 0.
Bytes wireOrEmpty(const char *t)
{
    if (*t != '\0') return wire(t);
    return Bytes{0, 3, 0};
}

TEST(Subject, AddAndStripPrefix)
{
    for (const auto &c : kPrefixCases) {
        Bytes subject = wireOrEmpty(c.subject);
        Bytes prefix = wireOrEmpty(c.prefix);
        zinq_u8 out[256];
        memset(out, 0, sizeof out);
        ASSERT_EQ(_zinqSubject_StripPrefix(out, sizeof out, subject.data(), prefix.data()),
                  c.strips ? ZINQ_TRUE : ZINQ_FALSE)
            << c.subject << " - " << c.prefix;
        if (!c.strips) continue;
        EXPECT_EQ(text(out), c.stripped);
        // Putting the prefix back restores the subject byte for byte, also in place.
        zinq_u8 back[256];
        ASSERT_TRUE(_zinqSubject_AddPrefix(back, sizeof back, out, prefix.data()));
        // The range ends at the total that was written, so a wrong total fails the comparison as
        // surely as a wrong token.
        EXPECT_EQ(Bytes(back, back + totalOf(back)), subject);
        // Source and destination are the same buffer, so the existing tokens must be moved up
        // before the prefix is written over their place.
        ASSERT_TRUE(_zinqSubject_AddPrefix(out, sizeof out, out, prefix.data()));
        EXPECT_EQ(Bytes(out, out + totalOf(out)), subject);
    }

    // Size limits: exactly the result's total fits.
    Bytes s = wire("A.BC");
    Bytes p = wire("XY");
    zinq_u8 out[256];
    // The two totals share one header, so the result takes 10 + 7 - 3 = 14 bytes. Unlike appending
    // a token, no spare byte is asked for.
    EXPECT_FALSE(_zinqSubject_AddPrefix(out, 13, s.data(), p.data()));
    EXPECT_TRUE(_zinqSubject_AddPrefix(out, 14, s.data(), p.data()));
    EXPECT_EQ(text(out), "XY.A.BC");
    Bytes xyabc = wire("XY.A.BC");
    EXPECT_FALSE(_zinqSubject_StripPrefix(out, 9, xyabc.data(), p.data()));
    EXPECT_TRUE(_zinqSubject_StripPrefix(out, 10, xyabc.data(), p.data()));
    EXPECT_EQ(text(out), "A.BC");
}

TEST(Subject, CompareOrdersWireFormsShorterFirst)
{
    // Ascending order of wire forms.
    const char *ordered[] = {"A", "B", "Z", "AA", "AB", "AAA", "A.A", "A.B", "B.A", "A.BC"};
    // Runs each pair in both orders and each subject against itself, so antisymmetry and equality
    // are covered too. The total leads the wire form, which is why "B.A" with total 9 sorts before
    // "A.BC" with total 10.
    for (size_t i = 0; i < std::size(ordered); ++i)
        for (size_t j = 0; j < std::size(ordered); ++j) {
            Bytes a = wire(ordered[i]), b = wire(ordered[j]);
            int c = _zinqSubject_Compare(a.data(), b.data());
            int expected = i < j ? -1 : i > j ? 1 : 0;
            // Reduces the result to its sign, since callers may rely on the sign but not on the
            // size of the number.
            EXPECT_EQ((c > 0) - (c < 0), expected) << ordered[i] << " vs " << ordered[j];
        }
}

// Raw bytes as they might arrive, with the reason used as the failure message.
struct ValidCase {
    Bytes bytes;
    bool valid;
    const char *why;
};

// Validation walks the length bytes and must land exactly on the total with the counted number of
// tokens. With total 9 and lengths 3 and 4, the walk reaches 10 and fails. A length below 2 cannot
// cover itself and the NUL, and a NUL inside a token would cut it short for anyone reading it as a
// C string.
const ValidCase kValidCases[] = {
    {{0, 3, 0}, true, "empty subject"},
    {{0, 10, 2, 3, 'A', 0, 4, 'B', 'C', 0}, true, "A.BC"},
    {{0, 5, 1, 2, 0}, true, "an empty token passes the structural check"},
    {{0, 6, 1, 3, '>', 0}, true, "wildcards are not checked"},
    {{0, 2, 0}, false, "total below 3"},
    {{0, 10, 1, 3, 'A', 0, 4, 'B', 'C', 0}, false, "more tokens than counted"},
    {{0, 10, 3, 3, 'A', 0, 4, 'B', 'C', 0}, false, "fewer tokens than counted"},
    {{0, 10, 2, 3, 'A', 0, 4, 'B', 'C', 'D'}, false, "token without its NUL"},
    {{0, 9, 2, 3, 'A', 0, 4, 'B', 'C', 0}, false, "token runs past the total"},
    {{0, 4, 1, 1}, false, "length byte 1"},
    {{0, 4, 1, 0}, false, "length byte 0"},
    {{0, 5, 0, 2, 0}, false, "count 0 with a token"},
    {{0, 8, 1, 5, 'A', 0, 'B', 0}, false, "a NUL inside a token"},
    {{0, 8, 1, 5, 0, 'A', 'B', 0}, false, "a NUL at a token's start"},
};

TEST(Subject, ValidationOfReceivedBytes)
{
    for (const auto &c : kValidCases) {
        EXPECT_EQ(_zinqSubject_IsValidSubject(c.bytes.data()), c.valid ? ZINQ_TRUE : ZINQ_FALSE)
            << c.why;
        // A subject field is a marker byte followed by the subject, so the same verdict is
        // expected as for the bare bytes.
        Bytes field = {ZINQ_SUBJECT_FIELD_MARKER};
        field.insert(field.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(_zinqSubject_IsValidSubjectField(field.data()),
                  c.valid ? ZINQ_TRUE : ZINQ_FALSE)
            << c.why;
        // With another first byte the field must be refused even when the subject behind it is
        // valid.
        field[0] = 122;
        EXPECT_FALSE(_zinqSubject_IsValidSubjectField(field.data())) << c.why;
    }
    EXPECT_FALSE(_zinqSubject_IsValidSubjectField(nullptr));

    // Totals of 255 pass and of 256 fail, however well formed the rest.
    Bytes t255(255, 'x');
    t255[254] = 0;
    t255[0] = 0;
    t255[1] = 255;
    t255[2] = 1;
    t255[3] = 252;
    EXPECT_TRUE(_zinqSubject_IsValidSubject(t255.data()));
    // The same shape with one character more. Its length byte and NUL are consistent, so the
    // total, 0x01 0x00 or 256, is the reason for refusal.
    Bytes t256(256, 'x');
    t256[255] = 0;
    t256[0] = 1;
    t256[1] = 0;
    t256[2] = 1;
    t256[3] = 253;
    EXPECT_FALSE(_zinqSubject_IsValidSubject(t256.data()));
}

// Two patterns, their common pattern, and whether each one's matches all lie within the other's.
struct RelationCase {
    const char *p0, *p1;
    const char *intersection;  // nullptr: none
    bool p0InP1, p1InP0;
};

// "*" stands for exactly one token and ">" for one or more, so "A.>" does not meet "A", and "A.*"
// lies within "A.>" but not the other way round.
const RelationCase kRelationCases[] = {
    {"A.*", "*.B", "A.B", false, false},
    {"A.>", "A.B.*", "A.B.*", false, true},
    {">", "X", "X", false, true},
    {"A.>", "A", nullptr, false, false},
    {"A.B", "A.C", nullptr, false, false},
    {"A.B", "A.*", "A.B", true, false},
    {"A.B", ">", "A.B", true, false},
    {"A.*", "*.*", "A.*", true, false},
    {"A.>", ">", "A.>", true, false},
    {"A.>", "A.>", "A.>", true, true},
    {"A.>", "A.*", "A.*", false, true},
    {"*", ">", "*", true, false},
};

TEST(Subject, IntersectionAndContainmentExamples)
{
    for (const auto &c : kRelationCases) {
        Bytes p0 = wire(c.p0), p1 = wire(c.p1);
        zinq_u8 out[256];
        int r = _zinqSubject_Intersection(p0.data(), p1.data(), out, sizeof out);
        EXPECT_EQ(r, c.intersection != nullptr ? 1 : 0) << c.p0 << " ^ " << c.p1;
        if (r == 1 && c.intersection != nullptr) {
            EXPECT_EQ(text(out), c.intersection);
        }
        EXPECT_EQ(_zinqSubject_IsContainedBy(p0.data(), p1.data()), c.p0InP1 ? 1 : 0)
            << c.p0 << " in " << c.p1;
        EXPECT_EQ(_zinqSubject_IsContainedBy(p1.data(), p0.data()), c.p1InP0 ? 1 : 0)
            << c.p1 << " in " << c.p0;
    }
}

TEST(Subject, IntersectionThatDoesNotFitLeavesTheBufferAlone)
{
    Bytes p0 = wire("AAAA.*"), p1 = wire("*.BBBB");  // result AAAA.BBBB, total 15
    zinq_u8 out[32];
    // Filler to prove that a result too large by one byte leaves no partial output behind.
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(_zinqSubject_Intersection(p0.data(), p1.data(), out, 14), 0);
    for (zinq_u8 b : out) ASSERT_EQ(b, 0xEE);
    EXPECT_EQ(_zinqSubject_Intersection(p0.data(), p1.data(), out, 15), 1);
    EXPECT_EQ(text(out), "AAAA.BBBB");
    Bytes empty = {0, 3, 0};
    // An empty subject has no intersection, even with plenty of room in the buffer.
    EXPECT_EQ(_zinqSubject_Intersection(empty.data(), p1.data(), out, 32), 0);
}

// ---- Set relations against brute force ----

std::vector<bool> matchSet(const Tokens &pattern, const std::vector<Tokens> &all)
{
    // Entry i tells whether the pattern matches all[i], so two sets made from the same list can be
    // compared position by position.
    std::vector<bool> m(all.size());
    for (size_t i = 0; i < all.size(); ++i) m[i] = matches(pattern, all[i]);
    return m;
}

Tokens randomPattern(std::mt19937 &rng, const Tokens &tokens, size_t maxTokens)
{
    size_t n = 1 + rng() % maxTokens;
    Tokens p;
    for (size_t i = 0; i < n; ++i) {
        bool last = i + 1 == n;
        // ">" only as the last token.
        size_t choices = tokens.size() + (last ? 1 : 0);
        // In the last place there is one extra choice: with 3 tokens, k runs from 0 to 3 and 3
        // means ">". Elsewhere k stays below 3.
        size_t k = rng() % choices;
        p.push_back(k < tokens.size() ? tokens[k] : ">");
    }
    return p;
}

TEST(Subject, IntersectionAndContainmentAgreeWithBruteForce)
{
    // Patterns of up to 4 tokens over a, bb, "*" and ">"; the universe holds every subject of up
    // to 5 tokens over a, bb and c (c stands for every token the patterns do not name), which is
    // long enough to show a subject in any non-empty intersection and a witness against any
    // false containment.
    const Tokens patternTokens = {"a", "bb", "*"};
    // Five tokens are needed because a four-token pattern ending in ">" also matches longer
    // subjects: "a.a.a.>" is not within "a.a.a.*", and only a subject such as "a.a.a.a.a" shows
    // it.
    const auto all = universe({"a", "bb", "c"}, 5);
    // Differs from run to run. It is part of every failure message, so a failing run can be
    // repeated by putting that value here.
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    for (int round = 0; round < 3000; ++round) {
        Tokens t0 = randomPattern(rng, patternTokens, 4);
        Tokens t1 = randomPattern(rng, patternTokens, 4);
        Bytes p0 = wire(join(t0)), p1 = wire(join(t1));
        auto m0 = matchSet(t0, all), m1 = matchSet(t1, all);

        std::vector<bool> both(all.size());
        bool any = false;
        // Containment is assumed until some subject matches one pattern and not the other.
        bool sub01 = true, sub10 = true;
        for (size_t i = 0; i < all.size(); ++i) {
            both[i] = m0[i] && m1[i];
            any = any || both[i];
            if (m0[i] && !m1[i]) sub01 = false;
            if (m1[i] && !m0[i]) sub10 = false;
        }
        const std::string what = join(t0) + " / " + join(t1) + " seed " + std::to_string(seed);

        zinq_u8 out[256];
        int r = _zinqSubject_Intersection(p0.data(), p1.data(), out, sizeof out);
        ASSERT_EQ(r, any ? 1 : 0) << what;
        if (r == 1) {
            ASSERT_TRUE(_zinqSubject_IsValidSubject(out)) << what;
            std::string result = text(out);
            zinq_u8 reparsed[256];
            // The result is a well-formed pattern (">" last) ...
            ASSERT_GT(_zinqSubject_InitFromString(reparsed, sizeof reparsed, result.c_str()), 0)
                << what << " -> " << result;
            // Tokens are read straight from the wire form, by position until null, so the
            // comparison does not depend on splitting the printed text.
            Tokens rt;
            for (int k = 1; _zinqSubject_FindToken(out, k) != nullptr; ++k)
                rt.push_back(_zinqSubject_FindToken(out, k));
            // ... that matches exactly what both match.
            ASSERT_EQ(matchSet(rt, all), both) << what << " -> " << result;
        }
        // Checked for every pair, also when the patterns do not intersect.
        ASSERT_EQ(_zinqSubject_IsContainedBy(p0.data(), p1.data()), sub01 ? 1 : 0) << what;
        ASSERT_EQ(_zinqSubject_IsContainedBy(p1.data(), p0.data()), sub10 ? 1 : 0) << what;
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
