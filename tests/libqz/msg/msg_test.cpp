// The message object: images byte for byte, round trips through bytes, ownership, handed-out
// references and copy-on-write, shells over shared buffers, corrupt input and the pools.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libqz/base/buffer.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/base/pool.h"
#include "support/msgtest.h"

namespace ZINQ_TEST_UNIT {

using namespace msgtest;

namespace {

// A nested message with one field: "n" = 5 (I32).
zinqMsg inner()
{
    // The caller owns the result and must destroy it. The EXPECTs do not stop the helper, so a
    // failed creation shows up here and again where the message is used.
    zinqMsg m = nullptr;
    EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddI32Ex(m, "n", 5, 0), ZINQ_OK);
    return m;
}
// The size word 0x11 is 17: 8 header bytes plus a 9-byte field. In the field, 02 is the length of
// the name with its terminator, 6E 00 is "n", 0B the type, 04 the data size, and the value follows
// in big-endian order.
constexpr char kInnerImage[] = "00 00 00 11 99 55 EE AA 02 6E 00 0B 04 00 00 00 05";
constexpr char kEmptyImage[] = "00 00 00 08 99 55 EE AA";

// Both tests that walk kTypes register this type with zinqMsg_SetOpaqueHandlers before they add
// the field.
constexpr zinq_u8 kAppType = 200;

// One field of each type: how it is added, the bytes it must take, and how it reads back.
struct TypeCase {
    const char *what;
    // Called on an empty message, and also on one that already holds the fields of the cases
    // before it.
    zinq_status (*add)(zinqMsg m);
    const char *field; // hex; NULL where the bytes depend on the zlib build
    // Expects a message in which this case's field is the only one, since nearly all cases use the
    // name "a". An ASSERT in here ends only the check, not the test that called it.
    void (*check)(zinqMsg m);
};

// A scalar field "a" of Value, added with Add and read back with Get.
template <auto Add, auto Get, auto Value> TypeCase scalarCase(const char *what, const char *field)
{
    // Add, Get and Value are template arguments, so the lambdas capture nothing and convert to the
    // plain function pointers of TypeCase.
    return {what, [](zinqMsg m) { return Add(m, "a", Value, 0); }, field, [](zinqMsg m) {
                // Starts at zero, which no case in the table uses as its value, so a getter that
                // reports success without writing is noticed.
                decltype(Value) v{};
                EXPECT_EQ(Get(m, "a", &v, 0), ZINQ_OK);
                EXPECT_EQ(v, Value);
            }};
}

// An array field "a" of Values, added with Add and read back element by element with Get.
template <auto Add, auto Get, auto... Values>
TypeCase arrayCase(const char *what, const char *field)
{
    using T = std::common_type_t<decltype(Values)...>;
    // Static, so the captureless lambdas below can use it. Each instantiation has its own array,
    // and its element type is the common type of Values.
    static constexpr T kArray[] = {Values...};
    return {what, [](zinqMsg m) { return Add(m, "a", kArray, std::size(kArray), 0); }, field,
            [](zinqMsg m) {
                const T *v = nullptr;
                zinq_u32 n = 0;
                EXPECT_EQ(Get(m, "a", &v, &n, 0), ZINQ_OK);
                // Must hold before the loop, which would otherwise read past one of the two
                // arrays.
                ASSERT_EQ(n, std::size(kArray));
                for (zinq_u32 i = 0; i < n; ++i) EXPECT_EQ(v[i], kArray[i]) << "element " << i;
            }};
}

// Bytes are given for the field alone; image() puts the header in front. Data sizes up to a small
// limit take one byte, while 79 and 7A announce a size of two or four bytes, as in the SUBJECT and
// MSG cases. An array field stores its size in bytes, not elements: two I16 values give 04.
const TypeCase kTypes[] = {
    scalarCase<zinqMsg_AddI8Ex, zinqMsg_GetI8Ex, zinq_i8{-2}>("I8", "02 61 00 0B 01 FE"),
    scalarCase<zinqMsg_AddU8Ex, zinqMsg_GetU8Ex, zinq_u8{200}>("U8", "02 61 00 0C 01 C8"),
    scalarCase<zinqMsg_AddI16Ex, zinqMsg_GetI16Ex, zinq_i16{-2}>("I16", "02 61 00 0B 02 FF FE"),
    scalarCase<zinqMsg_AddU16Ex, zinqMsg_GetU16Ex, zinq_u16{0x1234}>("U16", "02 61 00 0C 02 12 34"),
    {"I32 with identifier", [](zinqMsg m) { return zinqMsg_AddI32Ex(m, "n", 5, 7); },
     "04 6E 00 00 07 0B 04 00 00 00 05",
     [](zinqMsg m) {
         zinq_i32 v = 0;
         // Looked up by identifier alone, with no name. In the bytes the identifier follows the
         // name's terminator and counts in the name length: 2 for "n" plus 2 for 00 07 makes 04.
         EXPECT_EQ(zinqMsg_GetI32Ex(m, nullptr, &v, 7), ZINQ_OK);
         EXPECT_EQ(v, 5);
         zinqMsgField f;
         ASSERT_EQ(zinqMsg_GetFieldByIndex(m, &f, 0), ZINQ_OK);
         EXPECT_EQ(f.type, ZINQMSG_I32);
         EXPECT_EQ(f.id, 7);
         EXPECT_STREQ(f.name, "n");
     }},
    scalarCase<zinqMsg_AddU32Ex, zinqMsg_GetU32Ex, zinq_u32{0xDEADBEEF}>(
        "U32", "02 61 00 0C 04 DE AD BE EF"),
    scalarCase<zinqMsg_AddI64Ex, zinqMsg_GetI64Ex, zinq_i64{-1}>(
        "I64", "02 61 00 0B 08 FF FF FF FF FF FF FF FF"),
    scalarCase<zinqMsg_AddU64Ex, zinqMsg_GetU64Ex, zinq_u64{0x0102030405060708}>(
        "U64", "02 61 00 0C 08 01 02 03 04 05 06 07 08"),
    scalarCase<zinqMsg_AddF32Ex, zinqMsg_GetF32Ex, zinq_f32{1.5f}>(
        "F32", "02 61 00 0D 04 3F C0 00 00"),
    scalarCase<zinqMsg_AddF64Ex, zinqMsg_GetF64Ex, zinq_f64{-2.0}>(
        "F64", "02 61 00 0D 08 C0 00 00 00 00 00 00 00"),
    scalarCase<zinqMsg_AddBoolEx, zinqMsg_GetBoolEx, zinq_bool{ZINQ_TRUE}>(
        "BOOL", "02 61 00 09 01 01"),
    {"IPPORT16", [](zinqMsg m) { return zinqMsg_AddIPPort16Ex(m, "a", htons(7500), 0); },
     "02 61 00 0A 02 1D 4C",
     [](zinqMsg m) {
         zinq_ipport16 v = 0;
         EXPECT_EQ(zinqMsg_GetIPPort16Ex(m, "a", &v, 0), ZINQ_OK);
         EXPECT_EQ(v, htons(7500));
     }},
    {"IPADDR32", [](zinqMsg m) { return zinqMsg_AddIPAddr32Ex(m, "a", inet_addr("10.1.2.3"), 0); },
     "02 61 00 0A 04 0A 01 02 03",
     [](zinqMsg m) {
         zinq_ipaddr32 v = 0;
         EXPECT_EQ(zinqMsg_GetIPAddr32Ex(m, "a", &v, 0), ZINQ_OK);
         EXPECT_EQ(v, inet_addr("10.1.2.3"));
     }},
    {"NONE", [](zinqMsg m) { return zinqMsg_AddNoneEx(m, "a", 0); }, "02 61 00 16 00",
     [](zinqMsg m) { EXPECT_EQ(zinqMsg_GetNoneEx(m, "a", 0), ZINQ_OK); }},
    {"STRING", [](zinqMsg m) { return zinqMsg_AddStringEx(m, "a", "hi", 0); },
     "02 61 00 08 03 68 69 00",
     [](zinqMsg m) {
         // The stored size is 3 for "hi" because the terminator travels with the text, which lets
         // the getter hand out a C string.
         const char *v = nullptr;
         EXPECT_EQ(zinqMsg_GetStringEx(m, "a", &v, 0), ZINQ_OK);
         EXPECT_STREQ(v, "hi");
     }},
    {"OPAQUE",
     [](zinqMsg m) {
         static const zinq_u8 b[] = {1, 2, 3};
         return zinqMsg_AddOpaqueEx(m, "a", b, 3, 0);
     },
     "02 61 00 07 03 01 02 03",
     [](zinqMsg m) {
         const void *v = nullptr;
         zinq_u32 n = 0;
         EXPECT_EQ(zinqMsg_GetOpaqueEx(m, "a", &v, &n, 0), ZINQ_OK);
         ASSERT_EQ(n, 3u);
         EXPECT_EQ(memcmp(v, "\x01\x02\x03", 3), 0);
     }},
    {"DATETIME",
     [](zinqMsg m) {
         // 2000 ns is stored as 2 microseconds, the second word of the expected bytes. Only whole
         // microseconds can read back unchanged, as the check demands.
         zinqMsgDateTime t{1, 2000};
         return zinqMsg_AddDateTimeEx(m, "a", &t, 0);
     },
     "02 61 00 03 08 00 00 00 01 00 00 00 02",
     [](zinqMsg m) {
         zinqMsgDateTime t{};
         EXPECT_EQ(zinqMsg_GetDateTimeEx(m, "a", &t, 0), ZINQ_OK);
         EXPECT_EQ(t.sec, 1);
         EXPECT_EQ(t.nsec, 2000u);
     }},
    {"SUBJECT", [](zinqMsg m) { return zinqMsg_AddStringAsSubjectEx(m, "a", "A.BC", 0); },
     "02 61 00 02 79 00 0A 02 03 41 00 04 42 43 00",
     [](zinqMsg m) {
         // The getter hands out the encoded form, not text. 00 0A is its whole length, 10,
         // counting itself; 02 is the number of elements; each element has a length byte that
         // counts itself and the terminator, so "A" takes 03 and "BC" takes 04.
         const zinq_u8 *v = nullptr;
         EXPECT_EQ(zinqMsg_GetSubjectEx(m, "a", &v, 0), ZINQ_OK);
         ASSERT_NE(v, nullptr);
         EXPECT_EQ(toHex(Bytes(v, v + 10)), "00 0A 02 03 41 00 04 42 43 00");
     }},
    arrayCase<zinqMsg_AddU8ArrayEx, zinqMsg_GetU8ArrayEx, zinq_u8{1}, zinq_u8{2}>(
        "U8ARRAY", "02 61 00 23 02 01 02"),
    arrayCase<zinqMsg_AddI16ArrayEx, zinqMsg_GetI16ArrayEx, zinq_i16{1}, zinq_i16{-1}>(
        "I16ARRAY", "02 61 00 24 04 00 01 FF FF"),
    arrayCase<zinqMsg_AddI32ArrayEx, zinqMsg_GetI32ArrayEx, zinq_i32{1}>(
        "I32ARRAY", "02 61 00 26 04 00 00 00 01"),
    arrayCase<zinqMsg_AddU64ArrayEx, zinqMsg_GetU64ArrayEx, zinq_u64{2}>(
        "U64ARRAY", "02 61 00 29 08 00 00 00 00 00 00 00 02"),
    arrayCase<zinqMsg_AddF32ArrayEx, zinqMsg_GetF32ArrayEx, zinq_f32{1.5f}>(
        "F32ARRAY", "02 61 00 2C 04 3F C0 00 00"),
    arrayCase<zinqMsg_AddF64ArrayEx, zinqMsg_GetF64ArrayEx, zinq_f64{-2.0}>(
        "F64ARRAY", "02 61 00 2D 08 C0 00 00 00 00 00 00 00"),
    {"STRINGARRAY",
     [](zinqMsg m) {
         // The data is a 4-byte count and the terminated strings, 4 + 2 + 3 = 9 bytes.
         static const char *a[] = {"a", "bc"};
         return zinqMsg_AddStringArrayEx(m, "a", a, 2, 0);
     },
     "02 61 00 30 09 00 00 00 02 61 00 62 63 00",
     [](zinqMsg m) {
         const char **v = nullptr;
         zinq_u32 n = 0;
         EXPECT_EQ(zinqMsg_GetStringArrayEx(m, "a", &v, &n, 0), ZINQ_OK);
         ASSERT_EQ(n, 2u);
         EXPECT_STREQ(v[0], "a");
         EXPECT_STREQ(v[1], "bc");
     }},
    {"MSG",
     [](zinqMsg m) {
         zinqMsg n = inner();
         zinq_status s = zinqMsg_AddMsgEx(m, "a", n, 0);
         // The field must not depend on the handle that was added: it is gone before the parent's
         // bytes are taken or the field is read.
         zinqMsg_Destroy(n);
         return s;
     },
     "02 61 00 01 7A 00 00 00 11 99 55 EE AA 02 6E 00 0B 04 00 00 00 05",
     [](zinqMsg m) {
         // The nested message belongs to its parent and is not destroyed here. Its image equals
         // the one it had on its own; after the prefix 7A, its size word 00 00 00 11 also serves
         // as the field's size.
         zinqMsg n = nullptr;
         ASSERT_EQ(zinqMsg_GetMsgEx(m, "a", &n, 0), ZINQ_OK);
         zinq_i32 v = 0;
         EXPECT_EQ(zinqMsg_GetI32Ex(n, "n", &v, 0), ZINQ_OK);
         EXPECT_EQ(v, 5);
         EXPECT_EQ(toHex(bytesOf(n)), toHex(hex(kInnerImage)));
     }},
    {"MSGARRAY",
     [](zinqMsg m) {
         zinqMsg a[2] = {inner(), nullptr};
         // The second element is an empty message, so the data is 4 bytes of count, 17 and 8 bytes
         // of images: 29, or 1D.
         EXPECT_EQ(zinqMsg_Create(&a[1]), ZINQ_OK);
         zinq_status s = zinqMsg_AddMsgArrayEx(m, "a", a, 2, 0);
         zinqMsg_Destroy(a[0]);
         zinqMsg_Destroy(a[1]);
         return s;
     },
     "02 61 00 31 1D 00 00 00 02 00 00 00 11 99 55 EE AA 02 6E 00 0B 04 00 00 00 05 00 00 00 08 "
     "99 55 EE AA",
     [](zinqMsg m) {
         const zinqMsg *a = nullptr;
         zinq_u32 n = 0;
         ASSERT_EQ(zinqMsg_GetMsgArrayEx(m, "a", &a, &n, 0), ZINQ_OK);
         ASSERT_EQ(n, 2u);
         zinq_i32 v = 0;
         EXPECT_EQ(zinqMsg_GetI32Ex(a[0], "n", &v, 0), ZINQ_OK);
         EXPECT_EQ(v, 5);
         // Starts at 9 so that the expected zero must really have been written.
         zinq_u32 fields = 9;
         EXPECT_EQ(zinqMsg_GetNumFields(a[1], &fields), ZINQ_OK);
         EXPECT_EQ(fields, 0u);
         // The elements are owned by the message that holds the array; destroying one directly is
         // refused.
         EXPECT_EQ(zinqMsg_Destroy(a[0]), ZINQ_NOT_PERMITTED);
     }},
    {"XML",
     [](zinqMsg m) {
         static const char doc[] = "<a><b>text text text text text</b></a>";
         // The literal's terminator is left out of the size, so the check builds its string from
         // pointer and length.
         return zinqMsg_AddXmlEx(m, "a", doc, sizeof doc - 1, 0);
     },
     nullptr,
     [](zinqMsg m) {
         const void *v = nullptr;
         zinq_u32 n = 0;
         EXPECT_EQ(zinqMsg_GetXmlEx(m, "a", &v, &n, 0), ZINQ_OK);
         EXPECT_EQ(std::string(static_cast<const char *>(v), n),
                   "<a><b>text text text text text</b></a>");
     }},
    {"application type 200",
     [](zinqMsg m) {
         // Zeroing the struct leaves the identifier at 0, so none goes into the image. AddField
         // takes type, size and data as given here, and C8 in the bytes is 200.
         zinqMsgField f{};
         f.name = "a";
         f.type = kAppType;
         f.size = 3;
         f.count = 1;
         f.data.buf = "xyz";
         return zinqMsg_AddField(m, &f);
     },
     "02 61 00 C8 03 78 79 7A",
     [](zinqMsg m) {
         zinqMsgField f;
         ASSERT_EQ(zinqMsg_GetFieldEx(m, "a", &f, 0), ZINQ_OK);
         EXPECT_EQ(f.type, kAppType);
         ASSERT_EQ(f.size, 3u);
         EXPECT_EQ(memcmp(f.data.buf, "xyz", 3), 0);
     }},
};

} // namespace

// Adding and then removing a field must lead back to the very same 8 bytes: the size word returns
// from 17 to 8 and nothing of the field stays behind.
TEST(Msg, NewMessageIsTheEmptyImage)
{
    Msg m;
    EXPECT_EQ(toHex(bytesOf(m)), toHex(hex(kEmptyImage)));
    zinq_u32 count = 9;
    EXPECT_EQ(zinqMsg_GetNumFields(m, &count), ZINQ_OK);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(zinqMsg_AddI32Ex(m, "n", 5, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_RemoveFieldEx(m, "n", 0), ZINQ_OK);
    EXPECT_EQ(toHex(bytesOf(m)), toHex(hex(kEmptyImage)));
}

// Each case goes through three stages: the exact bytes, the reading from the message that built
// them, and the reading from a second message made of the bytes alone. The copy's bytes are taken
// after its check, so reading a field must not alter the image either.
TEST(Msg, EveryTypeHasItsExactBytesAndSurvivesTheRoundTrip)
{
    ASSERT_EQ(zinqMsg_SetOpaqueHandlers(kAppType), ZINQ_OK);
    for (const TypeCase &c : kTypes) {
        SCOPED_TRACE(c.what);
        Msg m;
        ASSERT_EQ(c.add(m), ZINQ_OK);
        const Bytes bytes = bytesOf(m);
        // The XML case has no fixed bytes; for it only the round trip counts.
        if (c.field != nullptr) {
            EXPECT_EQ(toHex(bytes), toHex(image(hex(c.field))));
        }
        c.check(m);
        // The image alone carries everything: a message made from it reads the same and
        // gives back the same bytes.
        Msg copy(bytes);
        c.check(copy);
        EXPECT_EQ(toHex(bytesOf(copy)), toHex(bytes));
    }
    // All of them in one message, read back from its bytes in order.
    Msg all;
    // The cases share the name "a", so their checks cannot find their own field here. The field
    // count and the identical bytes stand in for them.
    for (const TypeCase &c : kTypes) ASSERT_EQ(c.add(all), ZINQ_OK) << c.what;
    Msg copy(bytesOf(all));
    zinq_u32 count = 0;
    ASSERT_EQ(zinqMsg_GetNumFields(copy, &count), ZINQ_OK);
    EXPECT_EQ(count, std::size(kTypes));
    EXPECT_EQ(toHex(bytesOf(copy)), toHex(bytesOf(all)));
}

// Three kinds of refusal: no bytes at all, a last magic byte of AB instead of AA, and a size of 7,
// less than the header itself. The output handle stays null after each of them, while a null
// output pointer counts as a wrong argument.
TEST(Msg, CreateFromBytesRefusesWhatIsNoImage)
{
    zinqMsg m = nullptr;
    EXPECT_EQ(zinqMsg_CreateFromBytes(&m, nullptr), ZINQ_INVALID_MSG);
    Bytes noMagic = hex("00 00 00 08 99 55 EE AB");
    EXPECT_EQ(zinqMsg_CreateFromBytes(&m, noMagic.data()), ZINQ_INVALID_MSG);
    Bytes tooSmall = hex("00 00 00 07 99 55 EE AA");
    EXPECT_EQ(zinqMsg_CreateFromBytes(&m, tooSmall.data()), ZINQ_INVALID_MSG);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(zinqMsg_CreateFromBytes(nullptr, noMagic.data()), ZINQ_INVALID_ARG);
}

TEST(Msg, CorruptFieldShowsOnlyWhenTheIndexIsNeeded)
{
    // A field whose prefix byte 0x78 is no valid prefix.
    Bytes bad = image(hex("02 61 00 08 78 00"));
    Msg m(bad);
    // Creation succeeds because the header is in order; the fields are not looked at until
    // something needs the index.
    ASSERT_NE(m.get(), nullptr);
    zinq_u32 n = 0;
    // Counting, sizing and looking up a field each need the index, so all three report the
    // corruption. The lookup says corrupt rather than not found.
    EXPECT_EQ(zinqMsg_GetNumFields(m, &n), ZINQ_CORRUPT_MSG);
    EXPECT_EQ(zinqMsg_GetByteSize(m, &n), ZINQ_CORRUPT_MSG);
    zinq_i32 v = 0;
    EXPECT_EQ(zinqMsg_GetI32Ex(m, "a", &v, 0), ZINQ_CORRUPT_MSG);
    // Operations that need no index still work.
    Bytes copy(bad.size());
    EXPECT_EQ(zinqMsg_GetAsBytesCopy(m, copy.data(), static_cast<zinq_u32>(copy.size())), ZINQ_OK);
    EXPECT_EQ(copy, bad);
}

TEST(Msg, CopyAndCapacity)
{
    Msg m;
    ASSERT_EQ(zinqMsg_AddStringEx(m, "s", "value", 3), ZINQ_OK);
    const Bytes bytes = bytesOf(m);
    Bytes out(bytes.size());
    // One byte short is refused; a buffer of exactly the image's size is enough.
    EXPECT_EQ(zinqMsg_GetAsBytesCopy(m, out.data(), static_cast<zinq_u32>(out.size() - 1)),
              ZINQ_INSUFFICIENT_BUFFER);
    EXPECT_EQ(zinqMsg_GetAsBytesCopy(m, out.data(), static_cast<zinq_u32>(out.size())), ZINQ_OK);
    EXPECT_EQ(out, bytes);

    zinqMsg copy = nullptr;
    ASSERT_EQ(zinqMsg_CreateCopy(m, &copy), ZINQ_OK);
    // Changes the original after copying, to show that the copy has a life of its own and must be
    // destroyed separately.
    ASSERT_EQ(zinqMsg_UpdateStringEx(m, "s", "changed", 3), ZINQ_OK);
    EXPECT_EQ(bytesOf(copy), bytes);
    EXPECT_EQ(zinqMsg_Destroy(copy), ZINQ_OK);
    EXPECT_EQ(zinqMsg_CreateCopy(m, nullptr), ZINQ_INVALID_ARG);
}

// Expand takes a change in bytes, not a new total: 32 + 100 gives 132, and 132 - 60 gives 72. The
// empty image uses 8 bytes, so at 132 a cut of 124 is the largest possible.
TEST(Msg, ExpandGrowsAndShrinksWithinTheBytesInUse)
{
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_CreateEx(&m, 1), ZINQ_OK);
    EXPECT_EQ(m->mem_alloc, 32u);
    EXPECT_EQ(zinqMsg_Expand(m, 0), ZINQ_OK);
    EXPECT_EQ(m->mem_alloc, 32u);
    EXPECT_EQ(zinqMsg_Expand(m, 100), ZINQ_OK);
    EXPECT_EQ(m->mem_alloc, 132u);
    EXPECT_EQ(zinqMsg_Expand(m, -125), ZINQ_INVALID_ARG); // only 124 bytes are free
    EXPECT_EQ(m->mem_alloc, 132u);
    EXPECT_EQ(zinqMsg_Expand(m, -60), ZINQ_OK);
    EXPECT_EQ(m->mem_alloc, 72u);
    // The text with its terminator needs 101 bytes and only 64 of the 72 are free, so the add has
    // to grow the allocation by itself.
    ASSERT_EQ(zinqMsg_AddStringEx(m, "s", std::string(100, 'x').c_str(), 0), ZINQ_OK);
    EXPECT_GT(m->mem_alloc, m->mem_used);
    // Fit gives back all spare room. The text is read afterwards to show that the contents came
    // through the move.
    EXPECT_EQ(_zinqMsg_Fit(m), ZINQ_OK);
    EXPECT_EQ(m->mem_alloc, m->mem_used);
    const char *s = nullptr;
    EXPECT_EQ(zinqMsg_GetStringEx(m, "s", &s, 0), ZINQ_OK);
    EXPECT_EQ(std::string(s), std::string(100, 'x'));
    EXPECT_EQ(zinqMsg_Destroy(m), ZINQ_OK);
}

// Identifiers start at 1 because 0 means none, so the field with identifier 73 holds 72. The
// lookups run on the message that was built up field by field and on one whose index comes from
// the bytes.
TEST(Msg, IndexGrowsPastItsInlineSlots)
{
    Msg m;
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(
            zinqMsg_AddI32Ex(m, std::string("f").append(std::to_string(i)).c_str(), i, static_cast<zinq_u16>(i + 1)),
            ZINQ_OK);
    Msg copy(bytesOf(m));
    for (zinqMsg msg : {m.get(), copy.get()}) {
        zinq_u32 n = 0;
        ASSERT_EQ(zinqMsg_GetNumFields(msg, &n), ZINQ_OK);
        EXPECT_EQ(n, 100u);
        zinq_i32 v = 0;
        EXPECT_EQ(zinqMsg_GetI32Ex(msg, nullptr, &v, 73), ZINQ_OK);
        EXPECT_EQ(v, 72);
        EXPECT_EQ(zinqMsg_GetI32Ex(msg, "f99", &v, 0), ZINQ_OK);
        EXPECT_EQ(v, 99);
    }
}

// ---- ownership ----

TEST(Msg, LibraryOwnedMessagesAreDetachedOnce)
{
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    // As the dispatcher hands a message to a callback.
    _zinqMsg_DisableDestroy(m);
    // While the library owns the message the application may not destroy it. Detach gives the
    // application a reference of its own, once only.
    EXPECT_EQ(zinqMsg_Destroy(m), ZINQ_NOT_PERMITTED);
    EXPECT_EQ(zinqMsg_Detach(m), ZINQ_OK);
    EXPECT_EQ(zinqMsg_Detach(m), ZINQ_NOT_PERMITTED);
    EXPECT_TRUE(m->ref_lock_inuse);
    // Drops the library's reference. The one gained by Detach keeps the message usable until the
    // Destroy below.
    _zinqMsg_Release(m); // the library lets go after the callback
    EXPECT_EQ(zinqMsg_AddI32Ex(m, "still", 1, 0), ZINQ_OK);
    EXPECT_EQ(zinqMsg_Destroy(m), ZINQ_OK);
}

TEST(Msg, DestroyedHandleIsRefusedWhileAnotherReferenceKeepsIt)
{
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    // Without this extra reference the calls after Destroy would touch freed memory; with it, the
    // refusal of a destroyed handle can be observed.
    _zinqMsg_Retain(m); // a send in progress
    EXPECT_EQ(zinqMsg_Destroy(m), ZINQ_OK);
    zinq_u32 n = 0;
    EXPECT_EQ(zinqMsg_GetNumFields(m, &n), ZINQ_INVALID_MSG);
    EXPECT_EQ(zinqMsg_AddI32Ex(m, "n", 1, 0), ZINQ_INVALID_MSG);
    EXPECT_EQ(zinqMsg_Destroy(m), ZINQ_INVALID_MSG);
    EXPECT_EQ(zinqMsg_MarkReferences(m), ZINQ_INVALID_MSG);
    // Lets go of the last reference, after which the handle may no longer be used at all.
    _zinqMsg_Release(m);
}

// The two refusals differ: a message that was never marked gives ZINQ_INVALID_MSG, while one whose
// only mark is already cleared gives ZINQ_NOT_PERMITTED.
TEST(Msg, ClearReferencesNeedsAMark)
{
    Msg m;
    EXPECT_EQ(zinqMsg_ClearReferences(m), ZINQ_INVALID_MSG);
    EXPECT_EQ(zinqMsg_ClearReferences(nullptr), ZINQ_INVALID_MSG);
    ASSERT_EQ(zinqMsg_MarkReferences(m), ZINQ_OK);
    EXPECT_EQ(zinqMsg_ClearReferences(m), ZINQ_OK);
    EXPECT_EQ(zinqMsg_ClearReferences(m), ZINQ_NOT_PERMITTED);
}

// ---- handed-out pointers and copy-on-write ----

// Every pointer below is read after the message changed; ASan reports a read of freed memory.
TEST(Msg, HandedOutPointersSurviveChangesUntilTheirMarkIsCleared)
{
    Msg m;
    ASSERT_EQ(zinqMsg_AddStringEx(m, "s", "hello", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddI32Ex(m, "n", 1, 0), ZINQ_OK);
    zinqMsg sub = inner();
    ASSERT_EQ(zinqMsg_AddMsgEx(m, "m", sub, 0), ZINQ_OK);
    zinqMsg_Destroy(sub);

    // Set before the first pointer is handed out, so that the one ClearReferences below covers the
    // string, the field, the nested message and the text.
    ASSERT_EQ(zinqMsg_MarkReferences(m), ZINQ_OK);
    const char *s = nullptr;
    ASSERT_EQ(zinqMsg_GetStringEx(m, "s", &s, 0), ZINQ_OK);
    // The struct holds the number itself, but its name is a pointer into the image that is
    // replaced below.
    zinqMsgField named;
    ASSERT_EQ(zinqMsg_GetFieldEx(m, "n", &named, 0), ZINQ_OK);
    zinqMsg nested = nullptr;
    ASSERT_EQ(zinqMsg_GetMsgEx(m, "m", &nested, 0), ZINQ_OK);
    const char *text = nullptr;
    ASSERT_EQ(zinqMsg_ConvertToString(m, &text), ZINQ_OK);

    // Changes in the middle, at the end, growth far beyond the first allocation, removal.
    ASSERT_EQ(zinqMsg_UpdateStringEx(m, "s", std::string(5000, 'x').c_str(), 0), ZINQ_OK);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(zinqMsg_AddI64Ex(m, "pad", i, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_RemoveFieldEx(m, "n", 0), ZINQ_OK);
    // Updating a field that was just removed is accepted; the values taken earlier must still show
    // the old 1.
    ASSERT_EQ(zinqMsg_UpdateI32Ex(m, "n", 2, 0), ZINQ_OK);

    EXPECT_STREQ(s, "hello");
    EXPECT_STREQ(named.name, "n");
    EXPECT_EQ(named.data.i32, 1);
    zinq_i32 v = 0;
    EXPECT_EQ(zinqMsg_GetI32Ex(nested, "n", &v, 0), ZINQ_OK);
    EXPECT_EQ(v, 5);
    EXPECT_STREQ(text, "{s=\"hello\" n=1 m={n=5}}");
    // Nothing of the old image is kept once the mark is cleared.
    ASSERT_EQ(zinqMsg_ClearReferences(m), ZINQ_OK);
    // With the last mark cleared, the lists of kept buffers, nested messages and extra memory must
    // be empty. The pointers checked above may not be read from here on.
    EXPECT_EQ(m.get()->buffer_refs, nullptr);
    EXPECT_EQ(m.get()->submsg_refs, nullptr);
    EXPECT_EQ(m.get()->mem_count, 0u);
    EXPECT_EQ(m.get()->mem_more, nullptr);
}

// A pointer handed out before an inner mark must outlive the clearing of that inner mark,
// also when the message moved to a new image in between.
TEST(Msg, NestedMarksKeepOlderPointersAcrossACopy)
{
    Msg m;
    ASSERT_EQ(zinqMsg_AddStringEx(m, "a", "first", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(m, "b", "second", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_MarkReferences(m), ZINQ_OK);
    const char *a = nullptr;
    ASSERT_EQ(zinqMsg_GetStringEx(m, "a", &a, 0), ZINQ_OK);
    // The inner mark covers b but not a. The update below then replaces the image that both
    // pointers refer to.
    ASSERT_EQ(zinqMsg_MarkReferences(m), ZINQ_OK);
    const char *b = nullptr;
    ASSERT_EQ(zinqMsg_GetStringEx(m, "b", &b, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_UpdateStringEx(m, "a", "replaced", 0), ZINQ_OK);
    // Clears the inner mark only. The old image has to stay, because a was handed out under the
    // outer mark.
    ASSERT_EQ(zinqMsg_ClearReferences(m), ZINQ_OK);
    EXPECT_STREQ(a, "first");
    ASSERT_EQ(zinqMsg_ClearReferences(m), ZINQ_OK);
    EXPECT_EQ(m.get()->buffer_refs, nullptr);
    const char *now = nullptr;
    ASSERT_EQ(zinqMsg_GetStringEx(m, "a", &now, 0), ZINQ_OK);
    EXPECT_STREQ(now, "replaced");
}

TEST(Msg, ResetDropsEverythingAndEmptiesTheImage)
{
    Msg m;
    ASSERT_EQ(zinqMsg_AddStringEx(m, "s", "x", 4), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "A.B"), ZINQ_OK);
    const char *s = nullptr;
    // Leaves a pointer handed out without a mark when Reset comes, so there is something to drop.
    // It must not be read afterwards.
    ASSERT_EQ(zinqMsg_GetStringEx(m, "s", &s, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_Reset(m), ZINQ_OK);
    EXPECT_EQ(toHex(bytesOf(m)), toHex(hex(kEmptyImage)));
    const void *whole = nullptr;
    // The envelope view has to be empty as well: the send subject lives there and not in the
    // message's own fields.
    ASSERT_EQ(zinqMsg_GetAsEnvelopeBytes(m, &whole), ZINQ_OK);
    EXPECT_EQ(
        toHex(Bytes(static_cast<const zinq_u8 *>(whole), static_cast<const zinq_u8 *>(whole) + 8)),
        toHex(hex(kEmptyImage)));
    const char *subject = nullptr;
    EXPECT_EQ(zinqMsg_GetSendSubject(m, &subject), ZINQ_NOT_FOUND);
    EXPECT_EQ(zinqMsg_AddI32Ex(m, "s", 1, 4), ZINQ_OK); // the identifier is free again
}

// ---- shells over one received buffer ----

namespace {

// Two images back to back in one buffer, as a read from a link delivers them.
_zinqBuffer receivedBatch(const Bytes &first, const Bytes &second)
{
    const Bytes both = concat(first, second);
    _zinqBuffer b = _zinqBuffer_Create(static_cast<zinq_u32>(both.size()));
    memcpy(b->data, both.data(), both.size());
    return b;
}

Bytes imageWith(const char *s, zinq_i32 n)
{
    Msg m;
    EXPECT_EQ(zinqMsg_AddStringEx(m, "s", s, 0), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddI32Ex(m, "n", n, 0), ZINQ_OK);
    return bytesOf(m);
}

} // namespace

TEST(Msg, ShellsShareOneReceiveBufferAndCopyOnlyToChange)
{
    const Bytes first = imageWith("one", 1), second = imageWith("two", 2);
    _zinqBuffer batch = receivedBatch(first, second);
    zinqMsg a = nullptr, b = nullptr;
    ASSERT_EQ(_zinqMsg_CreateFromBuffer(&a, batch, 0), ZINQ_OK);
    // Each image is 26 bytes, the header and two fields of 9, so the second shell starts at offset
    // 26.
    ASSERT_EQ(_zinqMsg_CreateFromBuffer(&b, batch, static_cast<zinq_u32>(first.size())), ZINQ_OK);
    // From here on the shells alone keep the buffer alive, which is why batch->data can still be
    // read below.
    _zinqBuffer_Release(batch); // the link's own reference
    EXPECT_EQ(a->wire, b->wire);

    const char *one = nullptr;
    ASSERT_EQ(zinqMsg_GetStringEx(a, "s", &one, 0), ZINQ_OK);
    // The text starts after 8 header bytes, the name length, the two bytes of "s", the type and
    // the size: 8 + 1 + 2 + 1 + 1 = 13.
    EXPECT_EQ(one, reinterpret_cast<const char *>(batch->data) + 13); // read in place

    // The buffer is shared, so the change gives a an image of its own. b keeps its bytes, and the
    // pointer taken from a before the change stays readable.
    ASSERT_EQ(zinqMsg_UpdateI32Ex(a, "n", 10, 0), ZINQ_OK);
    EXPECT_NE(a->wire, b->wire);
    EXPECT_EQ(toHex(bytesOf(b)), toHex(second));
    EXPECT_STREQ(one, "one");
    zinq_i32 v = 0;
    EXPECT_EQ(zinqMsg_GetI32Ex(a, "n", &v, 0), ZINQ_OK);
    EXPECT_EQ(v, 10);

    // A second shell of b shares b's buffer and view; changing the copy leaves b alone.
    zinqMsg c = nullptr;
    ASSERT_EQ(_zinqMsg_CopyShell(&c, b), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddI32Ex(c, "extra", 3, 0), ZINQ_OK);
    EXPECT_EQ(toHex(bytesOf(b)), toHex(second));
    zinq_u32 fields = 0;
    EXPECT_EQ(zinqMsg_GetNumFields(c, &fields), ZINQ_OK);
    EXPECT_EQ(fields, 3u);

    // The order does not matter to the buffers: b goes last although c was made from it.
    EXPECT_EQ(zinqMsg_Destroy(a), ZINQ_OK);
    EXPECT_EQ(zinqMsg_Destroy(c), ZINQ_OK);
    EXPECT_EQ(zinqMsg_Destroy(b), ZINQ_OK); // the batch goes with the last shell
}

TEST(Msg, ShellOverABufferMustFindAWholeImage)
{
    const Bytes one = imageWith("one", 1);
    _zinqBuffer batch = receivedBatch(one, {});
    zinqMsg m = nullptr;
    // At offset 1 the size word is read from 00 00 1A 99, far more than the buffer holds, and the
    // magic does not match either.
    EXPECT_EQ(_zinqMsg_CreateFromBuffer(&m, batch, 1), ZINQ_INVALID_MSG);
    // The offset just behind the image leaves no bytes for a header; 1000 lies outside the buffer
    // altogether.
    EXPECT_EQ(_zinqMsg_CreateFromBuffer(&m, batch, static_cast<zinq_u32>(one.size())),
              ZINQ_INVALID_MSG);
    EXPECT_EQ(_zinqMsg_CreateFromBuffer(&m, batch, 1000), ZINQ_INVALID_MSG);
    _zinq_set_u32(batch->data, batch->size + 1); // runs past the buffer
    EXPECT_EQ(_zinqMsg_CreateFromBuffer(&m, batch, 0), ZINQ_INVALID_MSG);
    // Stays inside the buffer but is smaller than the 8-byte header.
    _zinq_set_u32(batch->data, 4);
    EXPECT_EQ(_zinqMsg_CreateFromBuffer(&m, batch, 0), ZINQ_INVALID_MSG);
    EXPECT_EQ(m, nullptr);
    // None of the refused creations may keep a reference; otherwise the release below would not
    // free the buffer.
    EXPECT_EQ(batch->refs, 1u);
    _zinqBuffer_Release(batch);
}

// ---- received bytes that are corrupt or truncated ----

namespace {

// Every operation that reads the image, on a shell over a buffer of exactly the image's size.
void readEverything(const Bytes &bytes)
{
    _zinqBuffer b = _zinqBuffer_Create(static_cast<zinq_u32>(bytes.size()));
    memcpy(b->data, bytes.data(), bytes.size());
    zinqMsg m = nullptr;
    zinq_status s = _zinqMsg_CreateFromBuffer(&m, b, 0);
    // On success the shell holds its own reference, and on failure this frees the buffer, so one
    // release serves both.
    _zinqBuffer_Release(b);
    if (s != ZINQ_OK) return;
    zinq_u32 n = 0;
    if (zinqMsg_GetNumFields(m, &n) == ZINQ_OK) {
        for (zinq_u32 i = 0; i < n; ++i) {
            zinqMsgField f;
            // A field that cannot be read does not end the walk; the ones after it are still
            // tried.
            if (zinqMsg_GetFieldByIndex(m, &f, i) != ZINQ_OK) continue;
            if (f.type == ZINQMSG_MSG) zinqMsg_Print(f.data.msg);
        }
        const char *text = nullptr;
        zinqMsg_ConvertToString(m, &text);
    }
    _zinqMsg_GetSubjectLight(m);
    // Comes after the plain reads because it changes the message. The count that follows makes the
    // new contents be indexed too.
    _zinqMsg_ConvertEnvelopeToData(m);
    zinqMsg_GetNumFields(m, &n);
    zinqMsg_Destroy(m);
}

} // namespace

// The test starts from one envelope that holds every case of kTypes and both subjects, then
// damages it in two ways: cut at every length, and with one byte replaced at a time.
TEST(Msg, CorruptAndTruncatedImagesAreNeverReadOutOfBounds)
{
    ASSERT_EQ(zinqMsg_SetOpaqueHandlers(kAppType), ZINQ_OK);
    Msg all;
    for (const TypeCase &c : kTypes) ASSERT_EQ(c.add(all), ZINQ_OK) << c.what;
    ASSERT_EQ(zinqMsg_SetSendSubject(all, "A.B"), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetReplySubject(all, "R.S"), ZINQ_OK);
    const void *whole = nullptr;
    ASSERT_EQ(zinqMsg_GetAsEnvelopeBytes(all, &whole), ZINQ_OK);
    const auto *p = static_cast<const zinq_u8 *>(whole);
    // Copied out because the envelope bytes belong to the message; each damaged image starts from
    // this copy.
    const Bytes good(p, p + _zinq_get_u32(p));

    testing::internal::CaptureStderr();
    // Starts at 8 so that a whole header is present. Without the corrected size word each image
    // would be refused at creation and its fields never reached.
    for (size_t cut = 8; cut < good.size(); ++cut) { // truncated, with a size word that agrees
        Bytes t(good.begin(), good.begin() + static_cast<long>(cut));
        _zinq_set_u32(t.data(), static_cast<zinq_u32>(cut));
        readEverything(t);
    }
    // The header is left alone for the same reason. Among the values, 79 and 7A turn a size byte
    // into the prefix of a longer size, and 78 is no valid prefix.
    for (size_t at = 8; at < good.size(); ++at)
        for (zinq_u8 value : {0x00, 0x01, 0x7F, 0x78, 0x79, 0x7A, 0xFF}) {
            Bytes t = good;
            t[at] = value;
            readEverything(t);
        }
    testing::internal::GetCapturedStderr();
}

// ---- pools ----

TEST(Msg, ShellsAndBuffersGoBackToTheirPools)
{
    // The pools are created only after this, and the thread registers before it takes anything
    // from them.
    ASSERT_EQ(_zinqPool_CreateCC(ZINQ_TRUE), ZINQ_OK);
    _zinqPool_RegisterThread();
    ASSERT_EQ(_zinqMsg_CreatePool(), ZINQ_OK);
    ASSERT_EQ(_zinqBuffer_CreatePool(), ZINQ_OK);
    zinq_u32 shells = 0, freeShells = 0, buffers = 0, freeBuffers = 0;
    // Taken as a baseline before any message is made; the counts at the end are compared with it.
    _zinqMsg_PoolMemory(&shells, &freeShells);
    _zinqBuffer_PoolMemory(&buffers, &freeBuffers);
    ASSERT_GT(shells, 0u);

    {
        std::vector<zinqMsg> msgs(300);
        for (zinqMsg &m : msgs) {
            ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
            // A shell taken from the pool knows its block, which shows that it was not allocated
            // on its own.
            ASSERT_NE(m->block, nullptr);
            ASSERT_EQ(zinqMsg_AddStringEx(m, "s", "pooled", 0), ZINQ_OK);
            zinqMsg nested = inner();
            ASSERT_EQ(zinqMsg_AddMsgEx(m, "m", nested, 0), ZINQ_OK);
            zinqMsg_Destroy(nested);
            // Not destroyed here: the nested shell belongs to m and has to return to the pool
            // together with it.
            zinqMsg got = nullptr;
            ASSERT_EQ(zinqMsg_GetMsgEx(m, "m", &got, 0), ZINQ_OK); // a nested shell
        }
        zinq_u32 available = 0;
        _zinqMsg_PoolMemory(nullptr, &available);
        EXPECT_LT(available, freeShells);
        for (zinqMsg m : msgs) ASSERT_EQ(zinqMsg_Destroy(m), ZINQ_OK);
    }
    // Must come before the counting, since shells and buffers in the thread's cache would
    // otherwise be missing from the free ones.
    _zinqPool_UnregisterThread(); // the thread's cache goes back to the pools

    zinq_u32 shellsAfter = 0, freeShellsAfter = 0, buffersAfter = 0, freeBuffersAfter = 0;
    _zinqMsg_PoolMemory(&shellsAfter, &freeShellsAfter);
    _zinqBuffer_PoolMemory(&buffersAfter, &freeBuffersAfter);
    // A pool may have grown meanwhile, so growth is compared with growth: if it gained 100 shells,
    // exactly 100 more must be free. A smaller rise means that some did not come back.
    EXPECT_EQ(freeShellsAfter - freeShells, shellsAfter - shells);
    EXPECT_EQ(freeBuffersAfter - freeBuffers, buffersAfter - buffers);
    _zinqMsg_DestroyPool();
    _zinqBuffer_DestroyPool();
}

// Shells a reader makes are freed by another thread after the reader has ended; each is
// given back to the pool once, and a shell kept at hand when its pool goes is never handed out
// by a later pool.
TEST(Msg, ShellsOutliveTheThreadThatMadeThemAndTheirPool)
{
    ASSERT_EQ(_zinqPool_CreateCC(ZINQ_TRUE), ZINQ_OK);
    _zinqPool_RegisterThread();
    ASSERT_EQ(_zinqMsg_CreatePool(), ZINQ_OK);
    zinq_u32 shells = 0, freeShells = 0;
    _zinqMsg_PoolMemory(&shells, &freeShells);

    _zinqBuffer batch = receivedBatch(imageWith("kept", 7), {});
    std::vector<zinqMsg> made(1500); // more than a block of the pool
    // The vector is captured by reference, so the main thread reads it only after join.
    std::thread reader([&made, batch] {
        _zinqPool_RegisterThread();
        for (zinqMsg &m : made) ASSERT_EQ(_zinqMsg_CreateFromBuffer(&m, batch, 0), ZINQ_OK);
        for (int i = 0; i < 10; ++i) { // freed at once: kept at hand until the thread ends
            zinqMsg m = nullptr;
            ASSERT_EQ(_zinqMsg_CreateFromBuffer(&m, batch, 0), ZINQ_OK);
            EXPECT_EQ(zinqMsg_Destroy(m), ZINQ_OK);
        }
    });
    reader.join();
    // A set drops duplicates, so equal sizes prove that no shell was handed out twice while all
    // were in use.
    EXPECT_EQ(std::set<zinqMsg>(made.begin(), made.end()).size(), made.size());
    for (zinqMsg m : made) {
        EXPECT_EQ(textOf(m), "{s=\"kept\" n=7}");
        // Destroyed by a thread that did not make them, and after the maker has ended.
        EXPECT_EQ(zinqMsg_Destroy(m), ZINQ_OK);
    }
    _zinqBuffer_Release(batch);
    // Returns this thread's cached shells, so the counts below cover every one of them.
    _zinqPool_UnregisterThread();
    zinq_u32 shellsAfter = 0, freeShellsAfter = 0;
    _zinqMsg_PoolMemory(&shellsAfter, &freeShellsAfter);
    EXPECT_EQ(freeShellsAfter - freeShells, shellsAfter - shells) << "every shell is back";

    zinqMsg kept = nullptr;
    ASSERT_EQ(zinqMsg_Create(&kept), ZINQ_OK);
    ASSERT_EQ(zinqMsg_Destroy(kept), ZINQ_OK); // kept at hand by this thread
    // The pool goes while this thread still holds the shell just destroyed; that shell must not
    // turn up again.
    _zinqMsg_DestroyPool();
    ASSERT_EQ(_zinqMsg_CreatePool(), ZINQ_OK);
    _zinqMsg_PoolMemory(&shells, &freeShells);
    zinqMsg fresh = nullptr;
    ASSERT_EQ(zinqMsg_Create(&fresh), ZINQ_OK);
    _zinqMsg_PoolMemory(&shellsAfter, &freeShellsAfter);
    // A shell reused from the old pool would leave the new pool's free count as it was.
    EXPECT_LT(freeShellsAfter, freeShells) << "the shell comes from the new pool";
    EXPECT_EQ(zinqMsg_Destroy(fresh), ZINQ_OK);
    _zinqMsg_DestroyPool();
}

// ---- several threads ----

// Received messages are dispatched from several queues at once: each thread owns its shell,
// and all of them share one buffer whose references come and go concurrently.
TEST(Msg, ShellsOfOneBufferLiveOnSeveralThreads)
{
    constexpr int kThreads = 8;
    const Bytes first = imageWith("shared", 1);
    _zinqBuffer batch = receivedBatch(first, {});
    zinqMsg base = nullptr;
    ASSERT_EQ(_zinqMsg_CreateFromBuffer(&base, batch, 0), ZINQ_OK);
    _zinqBuffer_Release(batch);
    zinqMsg shells[kThreads];
    // Made on the main thread, one for each worker, which then owns its shell and destroys it.
    for (zinqMsg &s : shells) ASSERT_EQ(_zinqMsg_CopyShell(&s, base), ZINQ_OK);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([shell = shells[t], t] {
            for (int round = 0; round < 50; ++round) {
                // Marking and clearing in each round lets go of the image that the round replaced,
                // while s stays readable across the update.
                EXPECT_EQ(zinqMsg_MarkReferences(shell), ZINQ_OK);
                const char *s = nullptr;
                EXPECT_EQ(zinqMsg_GetStringEx(shell, "s", &s, 0), ZINQ_OK);
                EXPECT_EQ(zinqMsg_UpdateI32Ex(shell, "n", t * 100 + round, 0), ZINQ_OK);
                EXPECT_STREQ(s, "shared");
                EXPECT_EQ(zinqMsg_ClearReferences(shell), ZINQ_OK);
            }
            zinq_i32 n = 0;
            EXPECT_EQ(zinqMsg_GetI32Ex(shell, "n", &n, 0), ZINQ_OK);
            // The last round is 49, so thread 3, for example, ends with 349, untouched by the
            // other threads' values.
            EXPECT_EQ(n, t * 100 + 49);
            EXPECT_EQ(zinqMsg_Destroy(shell), ZINQ_OK);
        });
    // Checked while the workers may still be running: their changes must not show in base, and
    // destroying it early must not take the buffer from them.
    EXPECT_EQ(textOf(base), "{s=\"shared\" n=1}");
    EXPECT_EQ(zinqMsg_Destroy(base), ZINQ_OK);
    for (std::thread &t : threads) t.join();
}

// A detached message: the library and the application let go from different threads.
TEST(Msg, DetachedMessageIsReleasedFromSeveralThreads)
{
    for (int round = 0; round < 20; ++round) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddStringEx(m, "s", "x", 0), ZINQ_OK);
        _zinqMsg_DisableDestroy(m);
        ASSERT_EQ(zinqMsg_Detach(m), ZINQ_OK);
        // Taken before a thread starts, so no release can find too few references. They balance:
        // the original one, one from Detach and four here, against five releases and one Destroy.
        for (int i = 0; i < 4; ++i) _zinqMsg_Retain(m); // four listeners' queues
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([m] { _zinqMsg_Release(m); });
        threads.emplace_back([m] { _zinqMsg_Release(m); }); // the dispatcher, after the callback
        // Runs while the releases may still be under way; whichever comes last frees the message.
        EXPECT_EQ(zinqMsg_Destroy(m), ZINQ_OK);
        for (std::thread &t : threads) t.join();
    }
}

} // namespace ZINQ_TEST_UNIT
