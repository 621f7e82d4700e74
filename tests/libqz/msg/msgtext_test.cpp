// The text form of a message and the print operations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/msg/msgdata.h"
#include "support/msgtest.h"

namespace ZINQ_TEST_UNIT {

using namespace msgtest;

namespace {

// Checks the text form of messages and the calls that print it. A table pairs small builder
// functions with the exact text expected, and further tests feed in raw images, print to standard
// error and follow the lifetime of converted texts. A text belongs to its message and can be read
// until the references of that message are cleared, so the lifetime test compares its texts before
// it clears them.
constexpr zinq_u8 kOpaqueType = 160; // carried as opaque, no converter

struct TextCase {
    const char *what;
    // Builders return nothing and ignore the statuses of their calls. An add that fails shows up
    // as a missing field when the texts are compared.
    void (*build)(zinqMsg m);
    const char *text;
};

// The caller owns the message returned and has to destroy it. The checks use EXPECT because ASSERT
// returns without a value and does not compile in a function that returns one.
zinqMsg innerN5()
{
    zinqMsg n = nullptr;
    EXPECT_EQ(zinqMsg_Create(&n), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddI32Ex(n, "n", 5, 0), ZINQ_OK);
    return n;
}

const TextCase kTexts[] = {
    {"empty", [](zinqMsg) {}, "{}"},
    {"identifier", [](zinqMsg m) { zinqMsg_AddI32Ex(m, "a", 1, 12); }, "{a[12]=1}"},
    {"unnamed string", [](zinqMsg m) { zinqMsg_AddStringEx(m, nullptr, "x", 0); }, "{NULL=\"x\"}"},
    {"empty name", [](zinqMsg m) { zinqMsg_AddStringEx(m, "", "", 0); }, "{=\"\"}"},
    {"three fields",
     [](zinqMsg m) {
         zinqMsg_AddI32Ex(m, "n", 5, 7);
         zinqMsg_AddStringEx(m, "s", "x", 0);
         zinqMsg_AddBoolEx(m, nullptr, ZINQ_TRUE, 0);
     },
     "{n[7]=5 s=\"x\" NULL=true}"},
    {"subject", [](zinqMsg m) { zinqMsg_AddStringAsSubjectEx(m, "sub", "A.B.C", 0); },
     "{sub=[A.B.C]}"},
    {"nested message",
     [](zinqMsg m) {
         zinqMsg_AddI32Ex(m, "outer", 1, 0);
         zinqMsg n = innerN5();
         zinqMsg_AddMsgEx(m, "m", n, 0);
         // The parent keeps what it needs from the add, so the inner message can go before the
         // text is made.
         zinqMsg_Destroy(n);
     },
     "{outer=1 m={n=5}}"},
    {"message array",
     [](zinqMsg m) {
         zinqMsg a[2] = {innerN5(), nullptr};
         // The second element is created but left empty, which gives the {} in the expected text.
         zinqMsg_Create(&a[1]);
         zinqMsg_AddMsgArrayEx(m, "ms", a, 2, 0);
         zinqMsg_Destroy(a[0]);
         zinqMsg_Destroy(a[1]);
     },
     "{ms=[{n=5} {}]}"},
    {"string array",
     [](zinqMsg m) {
         const char *a[] = {"a", "b c"};
         zinqMsg_AddStringArrayEx(m, "sa", a, 2, 0);
     },
     "{sa=[\"a\" \"b c\"]}"},
    {"numbers",
     [](zinqMsg m) {
         const zinq_i8 a[] = {1, -2, 3};
         zinqMsg_AddI8ArrayEx(m, "a", a, 3, 0);
         zinqMsg_AddF64Ex(m, "f", 2.5, 0);
         // The largest unsigned 64-bit value, 2^64 - 1, would print as -1 if it passed through a
         // signed type.
         zinqMsg_AddU64Ex(m, "u", 18446744073709551615ull, 0);
     },
     "{a=[1 -2 3] f=2.5 u=18446744073709551615}"},
    {"fixed texts",
     [](zinqMsg m) {
         zinqMsg_AddNoneEx(m, "none", 0);
         zinqMsg_AddOpaqueEx(m, "o", "abc", 3, 0);
         // Zero seconds is the start of 1970, and zero nanoseconds are left out of the text.
         zinqMsgDateTime t{0, 0};
         zinqMsg_AddDateTimeEx(m, "t", &t, 0);
         zinqMsg_AddBoolEx(m, "b", ZINQ_FALSE, 0);
     },
     "{none=[NONE] o=[3 opaque bytes] t=1970-01-01 00:00:00Z b=false}"},
    {"application type without converter",
     [](zinqMsg m) {
         zinqMsgField f{};
         f.name = "t";
         f.type = kOpaqueType;
         f.size = 2;
         f.count = 1;
         f.data.buf = "ab";
         zinqMsg_AddField(m, &f);
     },
     "{t=[NO CONVERTER AVAILABLE]}"},
};

} // namespace

TEST(MsgText, EachFieldAsTheTextFormWritesIt)
{
    // Has to come before the table runs, because its last case adds a field of this type and needs
    // the encoder. The NULL converter is what leads to the NO CONVERTER text.
    ASSERT_EQ(zinqMsg_SetHandlers(kOpaqueType, _zinqEncode_Opaque, _zinqDecode_Opaque, nullptr),
              ZINQ_OK);
    for (const TextCase &c : kTexts) {
        Msg m;
        c.build(m);
        EXPECT_EQ(textOf(m), c.text) << c.what;
    }
}

TEST(MsgText, ValuesFromOutsideThatCannotBeShown)
{
    // A STRING without its NUL shows exactly its bytes; a type without decoder, a value
    // that its decoder refuses.
    Msg m(image(hex("02 73 00 08 03 61 62 63 "       // s = a b c (no NUL)
                    "02 75 00 A1 01 00 "             // u: type 161, nothing registered for it
                    "02 64 00 03 04 00 00 00 00 "    // d: date-time of width 4
                    "02 6E 00 0B 04 00 00 00 02"))); // n = 2
    EXPECT_EQ(textOf(m), "{s=\"abc\" u=[NO DECODER AVAILABLE] d=[NO DECODER AVAILABLE] n=2}");
}

TEST(MsgText, TextOfTheDataViewAndOfTheWholeEnvelope)
{
    Msg m;
    ASSERT_EQ(zinqMsg_AddI32Ex(m, "n", 5, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "A.B"), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetReplySubject(m, "R"), ZINQ_OK);
    // The subjects are set by now, yet the ordinary text shows only the data. They appear just in
    // the envelope print below.
    EXPECT_EQ(textOf(m), "{n=5}");

    testing::internal::CaptureStderr();
    EXPECT_EQ(zinqMsg_Print(m), ZINQ_OK);
    EXPECT_EQ(zinqMsg_PrintEnvelope(m), ZINQ_OK);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "{n=5}\n{sub=[A.B] mtype=\"D\" return=\"R\" data={n=5}}\n");
    // The message keeps its data view.
    EXPECT_NE(m.get()->data_off, 0u);
    EXPECT_EQ(textOf(m), "{n=5}");
}

TEST(MsgText, EachTextLivesUntilTheReferencesAreCleared)
{
    Msg m;
    zinqMsg n = innerN5();
    ASSERT_EQ(zinqMsg_AddMsgEx(m, "m", n, 0), ZINQ_OK);
    zinqMsg_Destroy(n);
    ASSERT_EQ(zinqMsg_AddStringEx(m, "s", "v", 0), ZINQ_OK);

    ASSERT_EQ(zinqMsg_MarkReferences(m), ZINQ_OK);
    // The members are filled by position, so their order has to follow the declaration of
    // _zinqMsgRefMark. Counts stand in for lists that may not exist yet, with 0 for a NULL list.
    const _zinqMsgRefMark before = {m.get()->mem_count,
                                    m.get()->buffer_refs ? m.get()->buffer_refs->nU : 0,
                                    m.get()->submsg_refs ? m.get()->submsg_refs->nU : 0,
                                    m.get()->wire_refs};
    const char *first = nullptr, *second = nullptr;
    ASSERT_EQ(zinqMsg_ConvertToString(m, &first), ZINQ_OK);
    ASSERT_EQ(zinqMsg_ConvertToString(m, &second), ZINQ_OK);
    // Each conversion makes a new text and does not reuse the earlier one, which is why the count
    // below rises by exactly 2.
    EXPECT_NE(first, second);
    // Only the two texts stay with the message: the nested shell and the decoded values of
    // the conversion are gone again.
    EXPECT_EQ(m.get()->mem_count, before.malloc_mark + 2);
    EXPECT_EQ(m.get()->submsg_refs, nullptr);
    EXPECT_EQ(m.get()->wire_refs, before.wire_refs);

    // Changing the field after the conversions shows that both texts are copies, as they still
    // read s="v" below.
    ASSERT_EQ(zinqMsg_UpdateStringEx(m, "s", "changed", 0), ZINQ_OK);
    EXPECT_STREQ(first, "{m={n=5} s=\"v\"}");
    EXPECT_STREQ(second, "{m={n=5} s=\"v\"}");
    // Ends the life of first and second, so neither may be read after this line. The message
    // itself stays usable, as the last check shows.
    ASSERT_EQ(zinqMsg_ClearReferences(m), ZINQ_OK);
    EXPECT_EQ(m.get()->mem_count, 0u);
    EXPECT_EQ(m.get()->mem_more, nullptr);
    EXPECT_EQ(textOf(m), "{m={n=5} s=\"changed\"}");
}

TEST(MsgText, RefusesWhatIsNoMessage)
{
    const char *text = nullptr;
    EXPECT_EQ(zinqMsg_ConvertToString(nullptr, &text), ZINQ_INVALID_MSG);
    Msg m;
    EXPECT_EQ(zinqMsg_ConvertToString(m, nullptr), ZINQ_INVALID_ARG);
    // The image ends right after the size of the STRING, with none of its bytes present. The
    // message can be built all the same, and the damage is reported by the conversion.
    Msg bad(image(hex("02 61 00 08 78")));
    EXPECT_EQ(zinqMsg_ConvertToString(bad, &text), ZINQ_CORRUPT_MSG);
    EXPECT_EQ(zinqMsg_Print(nullptr), ZINQ_INVALID_MSG);
}

} // namespace ZINQ_TEST_UNIT
