// Template buffers and the coders: what a page puts in front of a browser.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "httpserver/htmlbuffer.h"

namespace ZINQ_TEST_UNIT {

namespace {

// Takes ownership of an encoder's result and frees it. A null result becomes "<null>", so a table
// can expect it like any other text.
std::string take(char *text)
{
    std::string s = text != nullptr ? text : "<null>";
    free(text);
    return s;
}

std::string textOf(zinqHtmlBuffer b) { return std::string(b->text); }

// Hostile names as a subject or a client could carry them, through every encoding kind a
// page uses for outside text: none of them may leave a tag, an attribute quote or an entity
// start of its own.
TEST(HtmlBuffer, OutsideTextNeverReachesThePageAsMarkup)
{
    // The values try to open a tag, to close a double-quoted or a single-quoted attribute, and to
    // pass off text that already looks encoded.
    const char *hostile[] = {
        "<script>alert(1)</script>", "\"><img src=x onerror=alert(1)>", "a' onmouseover='x",
        "&lt;already&gt;", "_INBOX.<b>.x",
    };
    const zinq_u32 kinds[] = {ZINQHTML_TEXT_NBSP, ZINQHTML_TEXT, 3, 4, ZINQHTML_URL};
    for (zinq_u32 kind : kinds) {
        for (const char *value : hostile) {
            zinqHtmlBuffer b = nullptr;
            // The value goes in twice, once inside a quoted attribute and once as element content,
            // because the two places break on different characters.
            ASSERT_EQ(zinqHtmlBuffer_Create(&b, "<td title=\"$_V_$\">$_W_$</td>"), ZINQ_OK);
            ASSERT_EQ(zinqHtmlBuffer_ReplaceEx(b, "$_V_$", value, kind), ZINQ_OK);
            ASSERT_EQ(zinqHtmlBuffer_ReplaceEx(b, "$_W_$", value, kind), ZINQ_OK);
            std::string page = textOf(b);
            // The template itself has two of each of these characters, so a higher count means one
            // came from the value.
            EXPECT_EQ(std::count(page.begin(), page.end(), '<'), 2) << kind << " " << value;
            EXPECT_EQ(std::count(page.begin(), page.end(), '>'), 2) << kind << " " << value;
            EXPECT_EQ(std::count(page.begin(), page.end(), '"'), 2) << kind << " " << value;
            EXPECT_EQ(page.find('\''), std::string::npos) << kind << " " << value;
            // The ampersand of the value must itself be encoded; "&lt;already" appearing unchanged
            // would show as a bare "<" in a browser.
            EXPECT_EQ(page.find("&lt;already"), std::string::npos) << kind << " " << value;
            // The length counts the terminator as well.
            EXPECT_EQ(b->length, page.size() + 1);
            zinqHtmlBuffer_Destroy(b);
        }
    }
}

TEST(HtmlBuffer, EncodersMapEachByteAsStated)
{
    struct Case {
        const char *name;
        std::string got, expected;
    };
    // Each result is taken while the table is built. In "%zA" the z counts 0 and the A counts 10,
    // which gives byte 10, a line feed.
    const Case cases[] = {
        {"entities", take(zinqHtmlBuffer_HtmlEncodeEx("\"&'<>x", 0)), "&quot;&amp;&#39;&lt;&gt;x"},
        {"blank kept", take(zinqHtmlBuffer_HtmlEncodeEx("a b", 0)), "a b"},
        {"blank #32", take(zinqHtmlBuffer_HtmlEncodeEx("a b", 1)), "a&#32;b"},
        {"blank nbsp", take(zinqHtmlBuffer_HtmlEncodeEx("a b", 2)), "a&nbsp;b"},
        {"blank dropped", take(zinqHtmlBuffer_HtmlEncodeEx("a b", 3)), "ab"},
        {"url encode", take(zinqHtmlBuffer_UrlEncode("a b*-._\xe9/")), "a%20b%2A-._%E9%2F"},
        // An invalid hex digit counts 0; a '%' without two characters after it is copied.
        {"url decode", take(zinqHtmlBuffer_UrlDecode("a+b%41%6a%4")), "a bAj%4"},
        {"url decode, bad digits", take(zinqHtmlBuffer_UrlDecode("%zA")), std::string(1, '\n')},
        {"null in, null out", take(zinqHtmlBuffer_UrlEncode(nullptr)), "<null>"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(HtmlBuffer, CallerBufferCodersFitOrRefuse)
{
    char out[64];
    // Unlike zinqHtmlBuffer_UrlEncode, this coder turns a blank into '+', keeps '*' and writes hex
    // digits in lower case.
    ASSERT_EQ(zinqHttp_UrlEncode("a b*\xe9", out, sizeof out), ZINQ_OK);
    EXPECT_STREQ(out, "a+b*%e9");
    // The result has 7 characters and needs an eighth byte for the terminator, so 7 is one too
    // few.
    EXPECT_EQ(zinqHttp_UrlEncode("a b*\xe9", out, 7), ZINQ_NO_MEMORY);
    EXPECT_EQ(zinqHttp_UrlEncode("x", out, 0), ZINQ_INVALID_ARG);
    ASSERT_EQ(zinqHttp_UrlDecode("a+b%41", out, sizeof out), ZINQ_OK);
    EXPECT_STREQ(out, "a bA");
    // A '%' at the very end is copied, never decoded past the terminator.
    ASSERT_EQ(zinqHttp_UrlDecode("ab%4", out, sizeof out), ZINQ_OK);
    EXPECT_STREQ(out, "ab%4");
    // Four characters and the terminator need five bytes.
    EXPECT_EQ(zinqHttp_UrlDecode("abcd", out, 4), ZINQ_NO_MEMORY);
    char inPlace[] = "x%41y%4";
    // The count limits the input: the first 4 bytes, "x%41", decode to "xA" and the rest is cut
    // off.
    EXPECT_EQ(zinqHttp_UrlDecodeInPlace(inPlace, 4), ZINQ_OK);
    EXPECT_STREQ(inPlace, "xA");
    char truncated[] = "x%41y%4";
    // Seven bytes end in the incomplete "%4". The in-place decoder refuses that, where
    // zinqHttp_UrlDecode copies it.
    EXPECT_EQ(zinqHttp_UrlDecodeInPlace(truncated, 7), ZINQ_INVALID_ARG);

    struct B64 {
        const char *in, *out;
    };
    // The inputs leave one, two and no bytes over after groups of three, which covers both lengths
    // of padding.
    for (const auto &c : {B64{"", ""}, B64{"a", "YQ=="}, B64{"ab", "YWI="}, B64{"abc", "YWJj"},
                          B64{"admin:secret", "YWUkaM59x0YpbvG0"}}) {
        ASSERT_EQ(zinqHttp_Base64Encode(c.in, out, sizeof out), ZINQ_OK) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    // Four bytes encode to 8 characters, so with the terminator 9 bytes are needed.
    EXPECT_EQ(zinqHttp_Base64Encode("abcd", out, 8), ZINQ_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(zinqHtmlBuffer_IsNMTOKENS("a_b c-d.e:f"));
    EXPECT_TRUE(zinqHtmlBuffer_IsNMTOKENS(""));
    EXPECT_FALSE(zinqHtmlBuffer_IsNMTOKENS("a<b"));
    EXPECT_FALSE(zinqHtmlBuffer_IsNMTOKENS(nullptr));
}

TEST(HtmlBuffer, ReplaceAppendAndResetKeepTheTextAndLength)
{
    const char *tmpl = "<p>$_X_$ and $_X_$</p>";
    zinqHtmlBuffer b = nullptr;
    ASSERT_EQ(zinqHtmlBuffer_Create(&b, tmpl), ZINQ_OK);
    EXPECT_EQ(b->length, strlen(tmpl) + 1);
    // Far longer than the template, so the text has to grow in the middle while the part behind it
    // is kept.
    std::string longValue(500, 'v');
    ASSERT_EQ(zinqHtmlBuffer_Replace(b, "$_X_$", longValue.c_str()), ZINQ_OK);
    // One call replaces one occurrence, the first; the second placeholder is still there.
    EXPECT_EQ(textOf(b), "<p>" + longValue + " and $_X_$</p>");
    EXPECT_EQ(b->length, textOf(b).size() + 1);
    // A null value removes the placeholder.
    ASSERT_EQ(zinqHtmlBuffer_Replace(b, "$_X_$", nullptr), ZINQ_OK);
    EXPECT_EQ(textOf(b), "<p>" + longValue + " and </p>");
    // A placeholder that does not occur is no error, but an empty one is.
    EXPECT_EQ(zinqHtmlBuffer_Replace(b, "$_NONE_$", "x"), ZINQ_OK);
    EXPECT_EQ(zinqHtmlBuffer_Replace(b, "", "x"), ZINQ_INVALID_ARG);
    // Both placeholders are gone by now, so this shows that kind 99 returns ZINQ_OK when there is
    // nothing to replace.
    ASSERT_EQ(zinqHtmlBuffer_ReplaceEx(b, "$_X_$", "y", 99), ZINQ_OK);
    // Reset brings back the template with both placeholders, which the two numeric replacements
    // below use up in turn.
    ASSERT_EQ(zinqHtmlBuffer_Reset(b), ZINQ_OK);
    EXPECT_EQ(textOf(b), tmpl);
    EXPECT_EQ(b->length, strlen(tmpl) + 1);
    ASSERT_EQ(zinqHtmlBuffer_ReplaceU64(b, "$_X_$", 18446744073709551615ull), ZINQ_OK);
    ASSERT_EQ(zinqHtmlBuffer_ReplaceI32(b, "$_X_$", -5), ZINQ_OK);
    EXPECT_EQ(textOf(b), "<p>18446744073709551615 and -5</p>");
    zinqHtmlBuffer_Destroy(b);

    ASSERT_EQ(zinqHtmlBuffer_Create(&b, nullptr), ZINQ_OK);
    // Without a template the length is 0, not 1. After the appends it is 4 + 300 characters and
    // the terminator, 305.
    EXPECT_EQ(b->length, 0u);
    ASSERT_EQ(zinqHtmlBuffer_Append(b, "ab"), ZINQ_OK);
    ASSERT_EQ(zinqHtmlBuffer_Append(b, "cd"), ZINQ_OK);
    ASSERT_EQ(zinqHtmlBuffer_Append(b, std::string(300, 'e').c_str()), ZINQ_OK);
    EXPECT_EQ(textOf(b), "abcd" + std::string(300, 'e'));
    EXPECT_EQ(b->length, 305u);
    zinqHtmlBuffer_Destroy(b);

    // With this flag the buffer keeps what stands between the body tags. An empty body is reported
    // as ZINQ_NOT_FOUND.
    ASSERT_EQ(zinqHtmlBuffer_CreateEx(&b, "<html><body>in $_X_$</body></html>", ZINQ_TRUE),
              ZINQ_OK);
    EXPECT_EQ(textOf(b), "in $_X_$");
    zinqHtmlBuffer_Destroy(b);
    EXPECT_EQ(zinqHtmlBuffer_CreateEx(&b, "<body></body>", ZINQ_TRUE), ZINQ_NOT_FOUND);
    EXPECT_EQ(zinqHtmlBuffer_CreateEx(&b, nullptr, ZINQ_FALSE), ZINQ_INVALID_ARG);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
