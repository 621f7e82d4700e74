// The message image: size prefixes, field layout, every type's bytes, the handler tables and
// reading received bytes that are truncated or corrupt.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libqz/msg/convert.h"
#include "libqz/msg/msgdata.h"
#include "libqz/subject/subject.h"

namespace ZINQ_TEST_UNIT {

namespace {

using Bytes = std::vector<zinq_u8>;

// Spaces between pairs are skipped, and every byte must be written as exactly two digits, because
// the cursor moves on by two after each byte and a lone last digit would carry it past the
// terminating NUL.
Bytes hex(const char *text)
{
    Bytes out;
    for (const char *p = text; *p != '\0';) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(static_cast<zinq_u8>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// Tests compare images through this text form, so a failed check prints both sides as readable
// hex. The four-byte part holds at most a space, two digits and the NUL.
std::string toHex(const Bytes &b)
{
    std::string s;
    char part[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(part, sizeof part, i == 0 ? "%02X" : " %02X", b[i]);
        s += part;
    }
    return s;
}

// A field written as the message object writes it at the end of an image.
Bytes writeField(const zinqMsgField &field, zinq_status expect = ZINQ_OK)
{
    // The buffer is larger than the biggest value the tests write through here, a 40000-byte
    // document before compression, so a refusal comes from the record itself and not from lack of
    // room.
    Bytes buffer(200000);
    zinq_u32 written = 0;
    EXPECT_EQ(_zinqMsgData_WriteField(buffer.data(), static_cast<zinq_u32>(buffer.size()), &field,
                                      &written),
              expect);
    // A write that is expected to fail returns no bytes, so callers that only check a refusal can
    // ignore the result.
    buffer.resize(expect == ZINQ_OK ? written : 0);
    return buffer;
}

// Received bytes in a heap block of exactly their size, so that ASan sees any read past them.
struct Exact {
    zinq_u8 *p;
    zinq_u32 n;
    // An empty input still gets a one-byte block, since malloc(0) may return null. The count n
    // stays 0, so readers are told that there is nothing to read.
    explicit Exact(const Bytes &b) : p(static_cast<zinq_u8 *>(malloc(b.empty() ? 1 : b.size()))),
                                     n(static_cast<zinq_u32>(b.size()))
    {
        if (!b.empty()) memcpy(p, b.data(), b.size());
    }
    ~Exact() { free(p); }
    // The destructor frees p, so a copy would free the same block twice.
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
};

// Frees what a successful decode handed over.
void release(const zinqMsgField &f, zinqMsgDataType kind)
{
    // A malloc block belongs to the receiver as a whole. A wire reference points into the image
    // and is not freed, except for string and message arrays: their table of element pointers is a
    // separate block even though the kind says wire reference.
    if (kind == zinqMsgData_MallocBlock)
        free(const_cast<void *>(f.data.buf));
    else if (kind == zinqMsgData_WireReference &&
             (f.type == ZINQMSG_STRINGARRAY || f.type == ZINQMSG_MSGARRAY))
        free(const_cast<void *>(f.data.array));
}

// Reads the one field that bytes hold, as the message object would: walk, then decode.
struct Decoded {
    // The outcome of the walk is kept apart from that of the decode, so that a test can show which
    // of the two refused the bytes.
    zinq_status walk = ZINQ_OK;
    zinq_status status = ZINQ_OK;
    zinqMsgField field{};
    zinqMsgDataType kind = zinqMsgData_Primitive;
    _zinqMsgFieldExtent extent{};
    // The private copy of the bytes lives as long as the decoded record, because names and wire
    // references in the record point into it.
    Exact bytes;
    explicit Decoded(const Bytes &b) : bytes(b)
    {
        walk = _zinqMsgData_ScanField(bytes.p, 0, bytes.n, &extent);
        // The bytes must be one field and nothing else. A field that scans well but ends before
        // the last byte is counted as a corrupt walk.
        if (walk == ZINQ_OK && extent.length != bytes.n) walk = ZINQ_CORRUPT_MSG;
        // A failed walk is copied into status and the decoder is not run, because the extent
        // cannot be relied on then. Checking status alone is therefore enough.
        status = walk == ZINQ_OK ? _zinqMsgData_ReadField(bytes.p, &extent, &field, &kind) : walk;
    }
    ~Decoded()
    {
        // Only a successful decode hands over memory. This body runs before the member holding the
        // bytes is destroyed, so the record is released while its image still exists.
        if (status == ZINQ_OK) release(field, kind);
    }
};

zinqMsgField scalar(zinq_u8 type, zinq_u32 size, const char *name = nullptr, zinq_u16 id = 0)
{
    // The record starts empty and the caller fills in the value afterwards. The tests for missing
    // data depend on this: they pass a non-zero size and leave the data pointer unset.
    zinqMsgField f{};
    f.type = type;
    f.size = size;
    f.count = 1;
    f.name = name;
    f.id = id;
    return f;
}

// ---- size prefixes ----

struct PrefixCase {
    zinq_u32 n;
    const char *bytes;
};

// Sizes up to 119 are the prefix byte itself. From 120 on, 0x79 is followed by a 16-bit big-endian
// number that includes its own two bytes: 120 + 2 = 0x007A, 29999 + 2 = 0x7531. From 30000 on,
// 0x7A is followed by a 32-bit number that includes its own four bytes: 30000 + 4 = 0x7534.
constexpr PrefixCase kPrefixes[] = {
    {0, "00"},          {119, "77"},           {120, "79 00 7A"},
    {29999, "79 75 31"}, {30000, "7A 00 00 75 34"}, {0x10000, "7A 00 01 00 04"},
};

TEST(MsgData, SizePrefixFormsAtTheirBoundaries)
{
    for (const auto &c : kPrefixes) {
        const Bytes want = hex(c.bytes);
        // ByteSize counts the data together with its prefix, PrefixLength the prefix alone. For
        // 120 they give 123 and 3.
        EXPECT_EQ(zinqMsgData_ByteSize(c.n), c.n + want.size()) << c.n;
        EXPECT_EQ(_zinqMsgData_PrefixLength(c.n), want.size()) << c.n;

        // Eight bytes hold the longest prefix, which takes five. How far the cursor moved is
        // checked before the buffer is cut down to the expected length for comparison.
        Bytes out(8, 0xEE);
        zinq_u8 *w = out.data();
        ASSERT_EQ(zinqMsgData_SetSize(&w, c.n), ZINQ_OK);
        EXPECT_EQ(w - out.data(), static_cast<ptrdiff_t>(want.size()));
        out.resize(want.size());
        EXPECT_EQ(toHex(out), toHex(want)) << c.n;

        const zinq_u8 *r = out.data();
        zinq_u32 n = 0;
        ASSERT_EQ(zinqMsgData_GetSize(&r, &n), ZINQ_OK);
        // Reading takes the count's own bytes off again: 79 00 7A holds 122 and yields 120.
        EXPECT_EQ(n, c.n);
        EXPECT_EQ(r - out.data(), static_cast<ptrdiff_t>(want.size()));
    }
}

TEST(MsgData, OpaqueFieldCarriesEachPrefixForm)
{
    for (const auto &c : kPrefixes) {
        // The entry for 30000 already takes the five-byte prefix, so leaving out the larger one
        // still covers all three forms.
        if (c.n > 30000) continue;
        Bytes data(c.n);
        // Neighbouring bytes differ in this pattern, so data shifted by a single byte would fail
        // the comparison.
        for (zinq_u32 i = 0; i < c.n; ++i) data[i] = static_cast<zinq_u8>(i * 7);
        zinqMsgField f = scalar(ZINQMSG_OPAQUE, c.n);
        f.data.buf = data.data();
        const Bytes image = writeField(f);
        // The leading zero is the length of the name area, meaning that the field has no name. The
        // type byte follows it, and then the size prefix.
        Bytes head = {0x00, ZINQMSG_OPAQUE};
        for (zinq_u8 b : hex(c.bytes)) head.push_back(b);
        ASSERT_EQ(image.size(), head.size() + c.n);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), image.begin())) << c.n;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + head.size()));

        Decoded d(image);
        ASSERT_EQ(d.status, ZINQ_OK) << c.n;
        EXPECT_EQ(d.field.size, c.n);
        // An empty value reads back as a null pointer, not as a pointer to the place in the image
        // where its data would begin.
        EXPECT_EQ(d.field.data.buf == nullptr, c.n == 0);
        if (c.n != 0) {
            EXPECT_EQ(memcmp(d.field.data.buf, data.data(), c.n), 0);
        }
    }
}

TEST(MsgData, BadPrefixesAreRefused)
{
    // 0x78 and everything above 0x7A are no prefix; a long form must count its own bytes.
    const char *bad[] = {"78", "7B", "FF", "79 00 01", "7A 00 00 00 03"};
    // The smallest numbers that the long forms can hold are 2 and 4, their own widths. 79 00 01
    // and 7A 00 00 00 03 fall one short, and subtracting the width from them would wrap round to a
    // huge size.
    for (const char *b : bad) {
        const Bytes bytes = hex(b);
        const zinq_u8 *r = bytes.data();
        zinq_u32 n = 0;
        EXPECT_EQ(zinqMsgData_GetSize(&r, &n), ZINQ_INVALID_SIZE) << b;
        const void *src = nullptr;
        EXPECT_EQ(zinqMsgData_GetBytes(&r, &src, &n), ZINQ_INVALID_SIZE) << b;
        // Both calls share this cursor, so the check shows that neither moved it on failure.
        EXPECT_EQ(r, bytes.data()) << b;
    }
    // SetSize is tried with a missing cursor and with a cursor that holds null. The other calls
    // get a cursor that holds null. These count as bad arguments, not as bad sizes.
    zinq_u8 *none = nullptr;
    const zinq_u8 *rnone = nullptr;
    zinq_u32 n = 0;
    const void *src = nullptr;
    EXPECT_EQ(zinqMsgData_SetSize(nullptr, 1), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqMsgData_SetSize(&none, 1), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqMsgData_GetSize(&rnone, &n), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqMsgData_CopyBytes(&none, "x", 1), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqMsgData_GetBytes(&rnone, &src, &n), ZINQ_INVALID_ARG);
}

TEST(MsgData, CopyBytesAndGetBytesRoundTrip)
{
    Bytes out(200);
    zinq_u8 *w = out.data();
    const char text[] = "hello";
    ASSERT_EQ(zinqMsgData_CopyBytes(&w, text, sizeof text), ZINQ_OK);
    // The text with its NUL is six bytes, below 120, so a single prefix byte precedes it and the
    // cursor moves on by seven.
    EXPECT_EQ(w - out.data(), 1 + static_cast<ptrdiff_t>(sizeof text));
    const zinq_u8 *r = out.data();
    const void *src = nullptr;
    zinq_u32 n = 0;
    ASSERT_EQ(zinqMsgData_GetBytes(&r, &src, &n), ZINQ_OK);
    EXPECT_EQ(n, sizeof text);
    // Comparing as a C string works only because sizeof counted the NUL and it was therefore
    // copied along.
    EXPECT_STREQ(static_cast<const char *>(src), "hello");
    EXPECT_EQ(r, w);
}

// ---- field layout and every type's bytes ----

struct EncodingCase {
    const char *what;
    // Names and texts in these records point at string literals, so copying a case into the vector
    // leaves no pointer dangling.
    zinqMsgField field;
    const char *bytes;
    zinq_u8 readType; // the type reported after reading
};

zinqMsgField withI32(zinq_i32 v, const char *name, zinq_u16 id = 0)
{
    zinqMsgField f = scalar(ZINQMSG_I32, 4, name, id);
    f.data.i32 = v;
    return f;
}

std::vector<EncodingCase> encodingCases()
{
    std::vector<EncodingCase> cases;
    auto add = [&](const char *what, zinqMsgField f, const char *bytes, zinq_u8 readType) {
        cases.push_back({what, f, bytes, readType});
    };
    // Read from the left: the name area is 2 bytes long, "n" and its NUL; 0B is the code shared by
    // the signed integers; 04 is the width; the value follows in big-endian order.
    add("I32 n=5", withI32(5, "n"), "02 6E 00 0B 04 00 00 00 05", ZINQMSG_I32);
    // An identifier lengthens the name area by two big-endian bytes after the NUL, so its length
    // grows from 2 to 4.
    add("I32 n=5 id 7", withI32(5, "n", 7), "04 6E 00 00 07 0B 04 00 00 00 05", ZINQMSG_I32);
    // An empty name is not the same as no name. It takes a name area of one byte, the NUL, while a
    // null name has a name area of length 0.
    add("empty name", withI32(-2, ""), "01 00 0B 04 FF FF FF FE", ZINQMSG_I32);
    add("empty name id", withI32(1, "", 0x1234), "03 00 12 34 0B 04 00 00 00 01", ZINQMSG_I32);
    // A boolean is four bytes wide in the record but only one byte on the wire, so its record size
    // is not the wire width.
    zinqMsgField f = scalar(ZINQMSG_BOOL, 4);
    f.data.boolean = 1;
    add("BOOL true", f, "00 09 01 01", ZINQMSG_BOOL);
    add("NONE", scalar(ZINQMSG_NONE, 0), "00 16 00", ZINQMSG_NONE);
    f = scalar(ZINQMSG_I8, 1);
    f.data.i8 = -2;
    add("I8", f, "00 0B 01 FE", ZINQMSG_I8);
    f = scalar(ZINQMSG_U8, 1);
    f.data.u8 = 200;
    add("U8", f, "00 0C 01 C8", ZINQMSG_U8);
    f = scalar(ZINQMSG_I16, 2);
    f.data.i16 = -2;
    add("I16", f, "00 0B 02 FF FE", ZINQMSG_I16);
    f = scalar(ZINQMSG_U16, 2);
    f.data.u16 = 0x1234;
    add("U16", f, "00 0C 02 12 34", ZINQMSG_U16);
    f = scalar(ZINQMSG_U32, 4);
    f.data.u32 = 0xDEADBEEF;
    add("U32", f, "00 0C 04 DE AD BE EF", ZINQMSG_U32);
    f = scalar(ZINQMSG_I64, 8);
    f.data.i64 = -2;
    add("I64", f, "00 0B 08 FF FF FF FF FF FF FF FE", ZINQMSG_I64);
    f = scalar(ZINQMSG_U64, 8);
    f.data.u64 = 0x0102030405060708ull;
    add("U64", f, "00 0C 08 01 02 03 04 05 06 07 08", ZINQMSG_U64);
    f = scalar(ZINQMSG_F32, 4);
    f.data.f32 = 1.5f;
    add("F32", f, "00 0D 04 3F C0 00 00", ZINQMSG_F32);
    f = scalar(ZINQMSG_F64, 8);
    f.data.f64 = -2.0;
    add("F64", f, "00 0D 08 C0 00 00 00 00 00 00 00", ZINQMSG_F64);
    f = scalar(ZINQMSG_IPPORT16, 2);
    // Ports and addresses are kept in network order in the record, so their bytes go out in the
    // order they have in memory: 7500 is 0x1D4C.
    f.data.ipport16 = htons(7500);
    add("IPPORT16", f, "00 0A 02 1D 4C", ZINQMSG_IPPORT16);
    f = scalar(ZINQMSG_IPADDR32, 4);
    f.data.ipaddr32 = htonl(0xC0A80001);
    add("IPADDR32", f, "00 0A 04 C0 A8 00 01", ZINQMSG_IPADDR32);
    f = scalar(ZINQMSG_DATETIME, 12);
    // Seconds and nanoseconds take 12 bytes in the record and 8 on the wire: the low 32 bits of
    // the seconds, then their bits 32 to 39 in one byte, then the microseconds in three bytes.
    // 2000 ns become 00 00 02.
    f.data.date = {1, 2000};
    add("DATETIME 1s 2us", f, "00 03 08 00 00 00 01 00 00 00 02", ZINQMSG_DATETIME);
    f = scalar(ZINQMSG_DATETIME, 12);
    // The low word holds 1 and the extra byte holds the 1 from bit 32, which shows that the high
    // part comes after the low part.
    f.data.date = {(zinq_i64{1} << 32) + 1, 0};
    add("DATETIME 2^32+1", f, "00 03 08 00 00 00 01 01 00 00 00", ZINQMSG_DATETIME);
    f = scalar(ZINQMSG_DATETIME, 12);
    // Minus one fills all five seconds bytes with FF, and 999999 microseconds are 0x0F423F.
    f.data.date = {-1, 999999000};
    add("DATETIME -1", f, "00 03 08 FF FF FF FF FF 0F 42 3F", ZINQMSG_DATETIME);
    // Size 0 with a text present means that the writer measures the text and includes the NUL, so
    // "x" takes two bytes. Size 0 without a text gives an empty value.
    f = scalar(ZINQMSG_STRING, 0);
    f.data.str = "x";
    add("STRING sized by strlen", f, "00 08 02 78 00", ZINQMSG_STRING);
    f = scalar(ZINQMSG_STRING, 0);
    add("STRING empty", f, "00 08 00", ZINQMSG_STRING);
    // A size other than 0 is taken as it stands: two bytes of "abc" are written, and no NUL is
    // added.
    f = scalar(ZINQMSG_STRING, 2);
    f.data.str = "abc";
    add("STRING exact size", f, "00 08 02 61 62", ZINQMSG_STRING);
    f = scalar(ZINQMSG_OPAQUE, 0);
    add("OPAQUE empty", f, "00 07 00", ZINQMSG_OPAQUE);
    return cases;
}

TEST(MsgData, EveryScalarTypeWritesItsBytesAndReadsBack)
{
    for (const auto &c : encodingCases()) {
        const Bytes image = writeField(c.field);
        EXPECT_EQ(toHex(image), toHex(hex(c.bytes))) << c.what;

        Decoded d(image);
        ASSERT_EQ(d.status, ZINQ_OK) << c.what;
        EXPECT_EQ(d.field.type, c.readType) << c.what;
        EXPECT_EQ(d.field.id, c.field.id) << c.what;
        // No name must come back as null and an empty name as "", so the two cases are checked
        // differently.
        if (c.field.name == nullptr)
            EXPECT_EQ(d.field.name, nullptr) << c.what;
        else
            EXPECT_STREQ(d.field.name, c.field.name) << c.what;
        EXPECT_EQ(d.field.count, 1u) << c.what;
        const zinq_u8 type = c.readType;
        if (type == ZINQMSG_DATETIME) {
            EXPECT_EQ(d.field.size, 12u);
            EXPECT_EQ(d.field.data.date.sec, c.field.data.date.sec) << c.what;
            EXPECT_EQ(d.field.data.date.nsec, c.field.data.date.nsec) << c.what;
        } else if (type == ZINQMSG_STRING || type == ZINQMSG_OPAQUE) {
            // The string and opaque cases have no name, so three bytes precede the value: the name
            // length, the type and a one-byte prefix. For "x" that leaves 5 - 3 = 2.
            const Bytes want = hex(c.bytes);
            EXPECT_EQ(d.field.size, want.size() - 3) << c.what;
        } else if (type == ZINQMSG_BOOL) {
            EXPECT_EQ(d.field.size, 4u);
            EXPECT_EQ(d.field.data.boolean, 1);
        } else if (type != ZINQMSG_NONE) {
            EXPECT_EQ(d.field.size, c.field.size) << c.what;
            // The value is compared in the machine's own byte order and only over the width of the
            // type, because the remaining bytes of the union mean nothing.
            EXPECT_EQ(memcmp(&d.field.data, &c.field.data, c.field.size), 0) << c.what;
        }
        // The reported type comes from the wire bytes without decoding.
        const zinq_u8 *typeByte = d.bytes.p + d.extent.name_index + d.extent.name_skip;
        // The type byte stands right after the name area. For the field named "n" the area starts
        // at 1 and takes 2 bytes, so the type is at offset 3, and the width byte behind it tells
        // I32 from the other signed integers.
        EXPECT_EQ(_zinqMsgData_ReportedType(typeByte), c.readType) << c.what;
    }
}

TEST(MsgData, EncodersAskForMoreRoomWhenOneByteShort)
{
    for (const auto &c : encodingCases()) {
        const Bytes full = writeField(c.field);
        const zinq_u32 header = 2u + full[0]; // L byte, name area, type byte
        // This is the room the encoder itself needs, which is the prefix and the value. For I32
        // "n" it is 9 - 4 = 5. The smallest case is an empty value with its single prefix byte, so
        // need - 1 does not drop below zero.
        const zinq_u32 need = static_cast<zinq_u32>(full.size()) - header;
        Bytes out(full.size(), 0);
        memcpy(out.data(), full.data(), header);
        zinq_u8 *w = out.data() + header;
        EXPECT_EQ(_zinqMsgData_Encode(c.field.type, &w, need - 1, &c.field), ZINQ_NO_MEMORY)
            << c.what;
        // The cursor must stay put when there is no room, so that a caller can enlarge the buffer
        // and try again from the same place, as the next call does.
        EXPECT_EQ(w, out.data() + header) << c.what;
        ASSERT_EQ(_zinqMsgData_Encode(c.field.type, &w, need, &c.field), ZINQ_OK) << c.what;
        EXPECT_EQ(w, out.data() + out.size()) << c.what;
        EXPECT_EQ(toHex(out), toHex(full)) << c.what;
    }
}

TEST(MsgData, FieldRecordsThatCannotBeWrittenAreRefused)
{
    // Seconds must fit 40 signed bits, from -2^39 to 2^39 - 1. The first value is one above that
    // range and the second one below it.
    zinqMsgField f = scalar(ZINQMSG_DATETIME, 12);
    f.data.date = {zinq_i64{1} << 39, 0};
    writeField(f, ZINQ_INVALID_ARG);
    f.data.date = {-(zinq_i64{1} << 39) - 1, 0};
    writeField(f, ZINQ_INVALID_ARG);
    // The lowest value allowed leaves the low word zero and puts only the sign bit, 0x80, into the
    // fifth byte. The nanoseconds are cut to 999999 microseconds, not rounded up to a full second.
    f.data.date = {-(zinq_i64{1} << 39), 999999999};
    EXPECT_EQ(toHex(writeField(f)), "00 03 08 00 00 00 00 80 0F 42 3F");
    // Nanoseconds must stay below one full second, and the record size of a date must be exactly
    // 12.
    f.data.date = {0, 1000000000};
    writeField(f, ZINQ_INVALID_ARG);
    f = scalar(ZINQMSG_DATETIME, 11);
    writeField(f, ZINQ_INVALID_ARG);

    // A scalar whose size is not its type's width: refused rather than written with a width
    // byte that does not match the bytes that follow.
    writeField(scalar(ZINQMSG_I32, 8), ZINQ_INVALID_SIZE);
    writeField(scalar(ZINQMSG_IPPORT16, 4), ZINQ_INVALID_SIZE);
    writeField(scalar(ZINQMSG_IPADDR32, 3), ZINQ_INVALID_SIZE);

    // Data missing where the type needs it.
    writeField(scalar(ZINQMSG_STRING, 3), ZINQ_INVALID_ARG);
    writeField(scalar(ZINQMSG_OPAQUE, 3), ZINQ_INVALID_ARG);
    writeField(scalar(ZINQMSG_XML, 3), ZINQ_INVALID_ARG);
    writeField(scalar(ZINQMSG_SUBJECT, 10), ZINQ_INVALID_ARG);
    // The array claims two elements but has no data pointer, which is refused just like a missing
    // text.
    zinqMsgField arr = scalar(ZINQMSG_I32ARRAY, 4);
    arr.count = 2;
    writeField(arr, ZINQ_INVALID_ARG);

    // Names: 126 characters fit, 127 do not; an identifier needs a name.
    const std::string longest(126, 'a');
    const std::string tooLong(127, 'a');
    writeField(withI32(1, longest.c_str()));
    writeField(withI32(1, tooLong.c_str()), ZINQ_INVALID_NAME);
    // An identifier is stored behind the name's NUL, so a field without a name has no place for
    // one.
    writeField(withI32(1, nullptr, 3), ZINQ_NOT_PERMITTED);
    // Neither BADDATA nor code 23 can be written. They are refused because of the type, before any
    // size or data matters.
    writeField(scalar(ZINQMSG_BADDATA, 0), ZINQ_INVALID_TYPE);
    writeField(scalar(23, 1), ZINQ_INVALID_TYPE);
}

TEST(MsgData, LongestNameWithIdentifierHasNameArea129)
{
    const std::string longest(126, 'q');
    const Bytes image = writeField(withI32(9, longest.c_str(), 0xFFFF));
    // 126 characters, the NUL and two identifier bytes make 129. The name length is a plain byte
    // and not a size prefix, so values above 0x77 are valid here.
    EXPECT_EQ(image[0], 129);
    Decoded d(image);
    ASSERT_EQ(d.status, ZINQ_OK);
    // The name length counts the NUL but leaves out the two identifier bytes.
    EXPECT_EQ(d.extent.name_len, 127u);
    EXPECT_EQ(d.extent.id, 0xFFFF);
    EXPECT_EQ(std::string(d.field.name), longest);
}

// ---- the name-area identifier test ----

struct NameAreaCase {
    const char *bytes; // a whole field
    zinq_status status;
    // Counts the NUL, so 1 is an empty name and 0 is no name at all.
    zinq_u32 nameLen;
    zinq_u16 id;
};

// An area of three or more bytes is first checked for a NUL just before its last two bytes. If
// there is one, those two bytes are the identifier; otherwise the area must end in a NUL. For 61
// 00 01 00 the first check succeeds, so the name is "a" with identifier 0x0100, although the last
// byte is zero as well.
constexpr NameAreaCase kNameAreas[] = {
    {"00 16 00", ZINQ_OK, 0, 0},                       // unnamed
    {"01 00 16 00", ZINQ_OK, 1, 0},                    // "" without identifier
    {"03 00 00 05 16 00", ZINQ_OK, 1, 5},              // "" with identifier 5
    {"02 61 00 16 00", ZINQ_OK, 2, 0},                 // "a": L = 2 never has an identifier
    {"04 61 00 01 00 16 00", ZINQ_OK, 2, 0x100},       // "a" + identifier 256 (low byte 0)
    {"03 61 62 00 16 00", ZINQ_OK, 3, 0},              // "ab"
    {"02 61 62 16 00", ZINQ_CORRUPT_MSG, 0, 0},        // no NUL where it must be
    {"01 61 16 00", ZINQ_CORRUPT_MSG, 0, 0},           // L = 1 must be the NUL alone
    {"05 61 62 63 00 01 16 00", ZINQ_CORRUPT_MSG, 0, 0}, // NUL neither at L-2 nor at L
};

TEST(MsgData, NameAreaEndsInIdentifierExactlyWhenItsNulStandsTwoBeforeTheEnd)
{
    for (const auto &c : kNameAreas) {
        const Bytes bytes = hex(c.bytes);
        Exact e(bytes);
        _zinqMsgFieldExtent x{};
        ASSERT_EQ(_zinqMsgData_ScanField(e.p, 0, e.n, &x), c.status) << c.bytes;
        if (c.status != ZINQ_OK) continue;
        EXPECT_EQ(x.name_len, c.nameLen) << c.bytes;
        EXPECT_EQ(x.id, c.id) << c.bytes;
        // The index points behind the length byte even when the field has no name, so adding the
        // skip to it leads to the type byte in every case.
        EXPECT_EQ(x.name_index, 1u);
        EXPECT_EQ(x.name_skip, bytes[0]);
        EXPECT_EQ(x.length, e.n);
    }
}

// ---- the walk over an image ----

Bytes imageOf(const std::vector<Bytes> &fields)
{
    Bytes image(8);
    for (const auto &f : fields) image.insert(image.end(), f.begin(), f.end());
    // The stamp records the total size with the eight header bytes included, so it has to come
    // after the last field has been added.
    _zinqMsgData_StampHeader(image.data(), static_cast<zinq_u32>(image.size()));
    return image;
}

TEST(MsgData, WalkVisitsEveryFieldAndMustEndAtTheImageEnd)
{
    const Bytes image = imageOf({writeField(withI32(1, "a", 3)), hex("00 16 00"),
                                 writeField(withI32(2, "b"))});
    // The fields take 11, 3 and 9 bytes, which with the header makes 31, or 0x1F. The four bytes
    // after the size are the magic.
    EXPECT_EQ(toHex(Bytes(image.begin(), image.begin() + 8)), "00 00 00 1F 99 55 EE AA");
    EXPECT_TRUE(_zinqMsgData_HasMagic(image.data()));
    std::vector<_zinqMsgFieldExtent> seen;
    // The lambda captures nothing, so that it can be passed as a plain function pointer. The
    // vector reaches it through the closure argument.
    auto visit = [](void *closure, const _zinqMsgFieldExtent *f) -> zinq_status {
        static_cast<std::vector<_zinqMsgFieldExtent> *>(closure)->push_back(*f);
        return ZINQ_OK;
    };
    Exact e(image);
    ASSERT_EQ(_zinqMsgData_WalkFields(e.p, 8, e.n, visit, &seen), ZINQ_OK);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].id, 3);
    EXPECT_EQ(seen[0].name_index, 9u);
    EXPECT_EQ(seen[1].name_len, 0u);
    // Indexes count from the start of the image, not from the first field: 8 + 11 + 3 + 1 = 23.
    EXPECT_EQ(seen[2].name_index, 8u + seen[0].length + seen[1].length + 1);

    // A visitor's failure ends the walk with it.
    auto refuse = [](void *, const _zinqMsgFieldExtent *) { return ZINQ_NO_MEMORY; };
    EXPECT_EQ(_zinqMsgData_WalkFields(e.p, 8, e.n, refuse, nullptr), ZINQ_NO_MEMORY);

    // One byte short, one byte over, and a prefix byte 0x78 all make the image corrupt.
    Exact shortImage(Bytes(image.begin(), image.end() - 1));
    // Without a visitor the walk only checks the structure. Here the last value ends one byte
    // beyond the given end.
    EXPECT_EQ(_zinqMsgData_WalkFields(shortImage.p, 8, shortImage.n, nullptr, nullptr),
              ZINQ_CORRUPT_MSG);
    Bytes longer = image;
    // The extra zero would be the name length of a further field whose type byte is missing.
    longer.push_back(0);
    Exact longImage(longer);
    EXPECT_EQ(_zinqMsgData_WalkFields(longImage.p, 8, longImage.n, nullptr, nullptr),
              ZINQ_CORRUPT_MSG);
    // The walk reports a bad prefix as a corrupt message, whereas GetSize on its own reports an
    // invalid size for the same byte.
    Bytes bad = imageOf({hex("00 07 78 00")});
    Exact badImage(bad);
    EXPECT_EQ(_zinqMsgData_WalkFields(badImage.p, 8, badImage.n, nullptr, nullptr),
              ZINQ_CORRUPT_MSG);
}

TEST(MsgData, GenericWireCodesMapBackByWidth)
{
    struct Case {
        const char *bytes;
        zinq_u8 reported;
    };
    const Case cases[] = {
        {"0A 02", ZINQMSG_IPPORT16}, {"0A 04", ZINQMSG_IPADDR32}, {"0A 03", ZINQMSG_IPDATA},
        {"0B 01", ZINQMSG_I8},       {"0B 02", ZINQMSG_I16},      {"0B 04", ZINQMSG_I32},
        {"0B 08", ZINQMSG_I64},      {"0B 03", ZINQMSG_INT},      {"0C 01", ZINQMSG_U8},
        {"0C 08", ZINQMSG_U64},      {"0C 00", ZINQMSG_UINT},     {"0D 04", ZINQMSG_F32},
        {"0D 08", ZINQMSG_F64},      {"0D 02", ZINQMSG_REAL},     {"08 04", ZINQMSG_STRING},
    };
    // Codes 0A to 0D are shared by several types, and the width byte picks one: 0B 02 is I16. A
    // width that fits none of them gives the generic type, though decoding such a field fails.
    // Code 08 is reported as it stands, whatever its size.
    for (const auto &c : cases)
        EXPECT_EQ(_zinqMsgData_ReportedType(hex(c.bytes).data()), c.reported) << c.bytes;
}

TEST(MsgData, WidthsATypeCannotHaveAreRefused)
{
    const char *bad[] = {
        "00 0B 03 00 00 00",       // INT of width 3
        "00 0C 00",                // UINT of width 0
        "00 0D 02 00 00",          // REAL of width 2
        "00 0A 03 00 00 00",       // port/address of width 3
        "00 03 07 00 00 00 00 00 00 00", // DATETIME of width 7
        "00 09 00",                // BOOL without its value byte
        "00 09 02 01 01",          // BOOL of width 2
    };
    for (const char *b : bad) {
        Decoded d(hex(b));
        // The walk accepts these fields because their prefixes match the bytes that follow. Only
        // the decoder knows which widths a type can have.
        EXPECT_EQ(d.walk, ZINQ_OK) << b;
        EXPECT_EQ(d.status, ZINQ_INVALID_SIZE) << b;
    }
    // Scalar codes met on the wire read like their generic code.
    Decoded d(hex("00 0E 08 00 00 00 00 00 00 00 07"));
    ASSERT_EQ(d.status, ZINQ_OK);
    EXPECT_EQ(d.field.type, ZINQMSG_I64);
    EXPECT_EQ(d.field.data.i64, 7);
}

TEST(MsgData, DateTimeReadsBackSignExtendedAndCutToMicroseconds)
{
    zinqMsgField f = scalar(ZINQMSG_DATETIME, 12);
    // These values sit at the edges of the 40-bit seconds. -2^32 has a zero low word and FF in the
    // fifth byte, so it reads back correctly only if the sign is extended from that byte.
    const zinqMsgDateTime values[] = {
        {-1, 0}, {0, 999}, {(zinq_i64{1} << 39) - 1, 123456789}, {-(zinq_i64{1} << 39), 1000},
        {-(zinq_i64{1} << 32), 5000}, {1700000000, 999999999},
    };
    for (const auto &v : values) {
        f.data.date = v;
        Decoded d(writeField(f));
        ASSERT_EQ(d.status, ZINQ_OK);
        EXPECT_EQ(d.field.data.date.sec, v.sec);
        // Anything below a microsecond is lost: 999 ns read back as 0, and 123456789 as 123456000.
        EXPECT_EQ(d.field.data.date.nsec, v.nsec / 1000 * 1000);
    }
    // A microsecond number above 999999 is produced by no writer.
    Decoded d(hex("00 03 08 00 00 00 00 00 0F 42 40"));
    // 0F 42 40 is 1000000, the first number that would amount to a whole second.
    EXPECT_EQ(d.status, ZINQ_CORRUPT_MSG);
}

// ---- subjects ----

Bytes wireSubject(const char *text)
{
    Bytes s(256);
    int n = _zinqSubject_InitFromString(s.data(), static_cast<int>(s.size()), text);
    EXPECT_GT(n, 0) << text;
    // The buffer shrinks to the length that the conversion returned. If the conversion failed, the
    // result is empty.
    s.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return s;
}

TEST(MsgData, SubjectIsAlwaysWrittenInTheTwoByteForm)
{
    const Bytes subject = wireSubject("A.BC");
    zinqMsgField f = scalar(ZINQMSG_SUBJECT, static_cast<zinq_u32>(subject.size()));
    f.data.buf = subject.data();
    // The subject is 00 0A (its length in bytes, this word included), 02 (two tokens), then the
    // tokens, each with a length that covers itself and the NUL. Behind 0x79 its length word
    // doubles as the prefix's 16-bit number, so it is not written twice. The eight bytes left
    // would fit a one-byte prefix, but that form is not used.
    EXPECT_EQ(toHex(writeField(f)), "00 02 79 00 0A 02 03 41 00 04 42 43 00");
    {
        Decoded d(writeField(f));
        ASSERT_EQ(d.status, ZINQ_OK);
        EXPECT_EQ(d.field.size, 10u);
        EXPECT_EQ(d.kind, zinqMsgData_WireReference);
        // The reference starts at offset 3, the length word, and not behind the whole prefix,
        // because that word is part of the subject.
        EXPECT_EQ(d.field.data.buf, d.bytes.p + 3);
    }
    // The record's size must be the subject's own length word.
    f.size = 11;
    writeField(f, ZINQ_INVALID_SIZE);
    // Received subjects are checked: the first byte must be 0x79 and the tokens well formed.
    const char *corrupt[] = {
        "00 02 79 00 0A 02 03 41 01 04 42 43 00", // token without its NUL
        "00 02 79 00 0A 03 03 41 00 04 42 43 00", // wrong token count
        "00 02 0A 00 0A 02 03 41 00 04 42 43 00", // one-byte prefix form
        "00 02 79 00 02",                         // a length word that counts only itself
    };
    // The test asks only for a refusal and leaves open which status comes back.
    for (const char *b : corrupt) {
        Decoded d(hex(b));
        EXPECT_NE(d.status, ZINQ_OK) << b;
    }
}

// ---- arrays ----

TEST(MsgData, NumericArraysAreBigEndianAndCountComesFromTheLength)
{
    const zinq_i16 i16[] = {1, -2};
    zinqMsgField f = scalar(ZINQMSG_I16ARRAY, 2);
    f.count = 2;
    f.data.array = i16;
    // No element count is written. Four data bytes at two bytes per element give the count of 2.
    EXPECT_EQ(toHex(writeField(f)), "00 24 04 00 01 FF FE");

    const double f64[] = {1.5, -2.0};
    f = scalar(ZINQMSG_F64ARRAY, 8);
    f.count = 2;
    f.data.array = f64;
    const Bytes image = writeField(f);
    EXPECT_EQ(toHex(image),
              "00 2D 10 3F F8 00 00 00 00 00 00 C0 00 00 00 00 00 00 00");
    {
        Decoded d(image);
        ASSERT_EQ(d.status, ZINQ_OK);
        // Elements wider than a byte have to be turned into the machine's byte order, so they are
        // decoded into a block of their own, which must be freed.
        EXPECT_EQ(d.kind, zinqMsgData_MallocBlock);
        ASSERT_EQ(d.field.count, 2u);
        EXPECT_EQ(static_cast<const double *>(d.field.data.array)[1], -2.0);
    }
    // An I16 array of 5 data bytes holds 2 elements; the odd byte is ignored.
    {
        Decoded d(hex("00 24 05 00 01 FF FE 77"));
        ASSERT_EQ(d.status, ZINQ_OK);
        EXPECT_EQ(d.field.count, 2u);
        EXPECT_EQ(d.field.size, 2u);
        EXPECT_EQ(static_cast<const zinq_i16 *>(d.field.data.array)[1], -2);
    }
    // 8-bit arrays stay in the image; empty arrays have no data.
    {
        Decoded d(hex("00 23 03 01 02 03"));
        ASSERT_EQ(d.status, ZINQ_OK);
        EXPECT_EQ(d.kind, zinqMsgData_WireReference);
        EXPECT_EQ(d.field.count, 3u);
        EXPECT_EQ(d.field.data.array, d.bytes.p + 3);
    }
    // In the third case three bytes are less than one four-byte element, so the count is 0 and the
    // array is empty, not corrupt.
    for (const char *empty : {"00 22 00", "00 26 00", "00 26 03 00 00 01"}) {
        Decoded d(hex(empty));
        ASSERT_EQ(d.status, ZINQ_OK) << empty;
        EXPECT_EQ(d.field.count, 0u) << empty;
        EXPECT_EQ(d.field.data.array, nullptr) << empty;
    }
    // The element width is the array type's own.
    f = scalar(ZINQMSG_I32ARRAY, 2);
    f.count = 1;
    f.data.array = i16;
    writeField(f, ZINQ_INVALID_SIZE);
}

TEST(MsgData, StringArrayBytesAndMalformedArrays)
{
    const char *texts[] = {"a", "bc"};
    // The size of a string array covers the four-byte count and the texts with their NULs: 4 + 2 +
    // 3 = 9.
    zinqMsgField f = scalar(ZINQMSG_STRINGARRAY, 9);
    f.count = 2;
    f.data.array = texts;
    const Bytes image = writeField(f);
    EXPECT_EQ(toHex(image), "00 30 09 00 00 00 02 61 00 62 63 00");
    {
        Decoded d(image);
        ASSERT_EQ(d.status, ZINQ_OK);
        ASSERT_EQ(d.field.count, 2u);
        EXPECT_EQ(d.field.size, 9u);
        const auto *got = static_cast<const char *const *>(d.field.data.array);
        EXPECT_STREQ(got[0], "a");
        EXPECT_STREQ(got[1], "bc");
    }
    // The recorded size must be what the texts fill; every text must be there.
    f.size = 8;
    // With one byte less the recorded size would disagree with the texts, so the record is refused
    // and not corrected.
    writeField(f, ZINQ_INVALID_SIZE);
    const char *withNull[] = {"a", nullptr};
    f.size = 9;
    f.data.array = withNull;
    writeField(f, ZINQ_INVALID_ARG);

    struct Case {
        const char *bytes;
        zinq_status status;
        zinq_u32 count;
    };
    const Case cases[] = {
        {"00 30 04 00 00 00 00", ZINQ_OK, 0},                   // no element
        {"00 30 06 00 00 00 00 61 00", ZINQ_OK, 0},             // count 0 reads as empty
        {"00 30 07 00 00 00 02 61 00 62", ZINQ_CORRUPT_MSG, 0}, // last byte not NUL
        {"00 30 08 00 00 00 01 61 00 62 00", ZINQ_CORRUPT_MSG, 0}, // bytes left over
        {"00 30 08 00 00 00 03 61 00 62 00", ZINQ_CORRUPT_MSG, 0}, // fewer strings than count
        {"00 30 06 00 00 00 03 61 00", ZINQ_CORRUPT_MSG, 0},    // count beyond the bytes
        {"00 30 03 00 00 00", ZINQ_CORRUPT_MSG, 0},             // no room for the count
        {"00 30 06 00 00 00 02 00 00", ZINQ_OK, 2},             // two empty strings
    };
    for (const auto &c : cases) {
        Decoded d(hex(c.bytes));
        // The outer prefix is right in these cases. The faults lie inside the value, which the
        // walk steps over without looking at it.
        EXPECT_EQ(d.walk, ZINQ_OK) << c.bytes;
        EXPECT_EQ(d.status, c.status) << c.bytes;
        if (c.status == ZINQ_OK) {
            EXPECT_EQ(d.field.count, c.count) << c.bytes;
        }
    }
}

TEST(MsgData, NestedImagesAndMessageArraysAreCheckedAgainstTheirField)
{
    {
        Decoded d(hex("00 01 7A 00 00 00 08 99 55 EE AA"));
        ASSERT_EQ(d.status, ZINQ_OK);
        EXPECT_EQ(d.field.size, 8u);
        // The nested image's own size word also serves as the number behind 0x7A. As a prefix, 8
        // means four bytes after the word, the magic; as an image size, it means the word and the
        // magic together. The reference therefore starts at the size word.
        EXPECT_EQ(d.field.data.buf, d.bytes.p + 3);
        EXPECT_EQ(d.kind, zinqMsgData_WireReference);
    }
    {
        Decoded d(hex("00 31 14 00 00 00 02 00 00 00 08 99 55 EE AA 00 00 00 08 99 55 EE AA"));
        ASSERT_EQ(d.status, ZINQ_OK);
        ASSERT_EQ(d.field.count, 2u);
        const auto *images = static_cast<const zinq_u8 *const *>(d.field.data.array);
        // The value starts at offset 3 and opens with the four-byte count, so the first image is
        // at 7. The second comes 8 bytes later, the size of the first.
        EXPECT_EQ(images[0], d.bytes.p + 7);
        EXPECT_EQ(images[1], d.bytes.p + 15);
    }
    const char *corrupt[] = {
        "00 01 7A 00 00 00 08 99 55 EE AB",        // nested image without magic
        "00 01 79 00 0A 00 00 00 08 99 55 EE AA",  // not the four-byte form
        "00 01 7A 00 00 00 06 99 55",              // size word too small for a header
        // message arrays
        "00 31 0C 00 00 00 01 00 00 00 08 99 55 EE AB",             // element without magic
        "00 31 0C 00 00 00 01 00 00 00 00 99 55 EE AA",             // element of size 0
        "00 31 0C 00 00 00 01 00 00 00 09 99 55 EE AA",             // element past the value
        "00 31 0C 00 00 00 02 00 00 00 08 99 55 EE AA",             // count beyond the bytes
        "00 31 0D 00 00 00 01 00 00 00 08 99 55 EE AA 00",          // bytes left over
        "00 31 03 00 00 00",                                        // no room for the count
    };
    for (const char *b : corrupt) {
        Decoded d(hex(b));
        EXPECT_EQ(d.walk, ZINQ_OK) << b;
        EXPECT_EQ(d.status, ZINQ_CORRUPT_MSG) << b;
    }
    Decoded empty(hex("00 31 04 00 00 00 00"));
    ASSERT_EQ(empty.status, ZINQ_OK);
    EXPECT_EQ(empty.field.count, 0u);
    EXPECT_EQ(empty.field.data.array, nullptr);
}

// ---- XML ----

std::string document(size_t n)
{
    // The two tags take 11 bytes and the filler supplies the rest, so for n of 11 or more the
    // document is exactly n bytes long. The filler repeats every seven characters and so
    // compresses well.
    std::string doc = "<doc>";
    while (doc.size() + 6 < n) doc += static_cast<char>('a' + doc.size() % 7);
    doc += "</doc>";
    return doc;
}

TEST(MsgData, XmlCarriesTwoPrefixesAndAZlibStream)
{
    // Documents whose size takes the one-, three- and five-byte inner prefix.
    for (size_t n : {100u, 5000u, 40000u}) {
        const std::string doc = document(n);
        zinqMsgField f = scalar(ZINQMSG_XML, static_cast<zinq_u32>(doc.size()));
        f.data.buf = doc.data();
        const Bytes image = writeField(f);
        ASSERT_FALSE(image.empty());
        // After name length and type: outer prefix, inner prefix, zlib stream.
        const zinq_u8 *p = image.data() + 2;
        // The outer number covers the inner prefix and the stream. The inner number is the size of
        // the document once inflated.
        zinq_u32 outer = 0, inner = 0;
        ASSERT_EQ(zinqMsgData_GetSize(&p, &outer), ZINQ_OK);
        const zinq_u8 *innerStart = p;
        ASSERT_EQ(zinqMsgData_GetSize(&p, &inner), ZINQ_OK);
        EXPECT_EQ(inner, doc.size());
        const auto innerLen = static_cast<zinq_u32>(p - innerStart);
        EXPECT_EQ(innerLen, _zinqMsgData_PrefixLength(inner));
        const zinq_u32 compressed = outer - innerLen;
        EXPECT_EQ(p + compressed, image.data() + image.size());
        std::string inflated(doc.size(), '\0');
        uLongf outLen = doc.size();
        // The stream is inflated with zlib directly, so the written form is checked without
        // relying on the project's own decoder.
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(inflated.data()), &outLen, p, compressed),
                  Z_OK);
        EXPECT_EQ(inflated, doc);

        Decoded d(image);
        ASSERT_EQ(d.status, ZINQ_OK) << n;
        // The document is inflated into a block of its own, so the receiver has to free it.
        EXPECT_EQ(d.kind, zinqMsgData_MallocBlock);
        ASSERT_EQ(d.field.size, doc.size());
        EXPECT_EQ(memcmp(d.field.data.buf, doc.data(), doc.size()), 0);
    }
}

// An unnamed XML field whose inner prefix claims `claimed` document bytes, with the stream.
Bytes xmlField(zinq_u32 claimed, const Bytes &stream)
{
    Bytes inner(8);
    zinq_u8 *w = inner.data();
    zinqMsgData_SetSize(&w, claimed);
    inner.resize(static_cast<size_t>(w - inner.data()));
    Bytes value = inner;
    value.insert(value.end(), stream.begin(), stream.end());
    Bytes field = {0x00, ZINQMSG_XML};
    Bytes prefix(8);
    w = prefix.data();
    // The outer prefix is correct for whatever value is passed in, so the walk succeeds and a
    // refusal can only come from the inner claim or the stream.
    zinqMsgData_SetSize(&w, static_cast<zinq_u32>(value.size()));
    field.insert(field.end(), prefix.data(), w);
    field.insert(field.end(), value.begin(), value.end());
    return field;
}

TEST(MsgData, XmlStoredFormsAndBadStreams)
{
    // Inner size 0: the bytes are the document, not compressed.
    {
        Decoded d(hex("00 2F 04 00 3C 61 3E"));
        ASSERT_EQ(d.status, ZINQ_OK);
        // With an inner size of 0, the length follows from the outer prefix: 4 bytes less the
        // one-byte inner prefix leave 3.
        ASSERT_EQ(d.field.size, 3u);
        EXPECT_EQ(memcmp(d.field.data.buf, "<a>", 3), 0);
    }
    // An empty document is written as an inner size 0 without data and reads back empty.
    {
        zinqMsgField f = scalar(ZINQMSG_XML, 0);
        f.data.buf = "";
        const Bytes image = writeField(f);
        EXPECT_EQ(toHex(image), "00 2F 01 00");
        Decoded d(image);
        ASSERT_EQ(d.status, ZINQ_OK);
        EXPECT_EQ(d.field.size, 0u);
        EXPECT_EQ(d.field.data.buf, nullptr);
    }
    const std::string doc = document(300);
    // The buffer is larger than the 300-byte source, since zlib may need slightly more room than
    // its input.
    Bytes z(400);
    uLongf zLen = z.size();
    ASSERT_EQ(compress(z.data(), &zLen, reinterpret_cast<const Bytef *>(doc.data()), doc.size()),
              Z_OK);
    z.resize(zLen);
    {
        Decoded d(xmlField(static_cast<zinq_u32>(doc.size()), z));
        ASSERT_EQ(d.status, ZINQ_OK);
        EXPECT_EQ(std::string(static_cast<const char *>(d.field.data.buf), d.field.size), doc);
    }
    // Inflated length other than the inner size; not a zlib stream; a size claim no stream of
    // that length can reach; a claim without any stream.
    EXPECT_EQ(Decoded(xmlField(static_cast<zinq_u32>(doc.size() + 1), z)).status,
              ZINQ_CORRUPT_MSG);
    // A claim one byte too small is refused just like one too large; the document is not cut to
    // fit.
    EXPECT_EQ(Decoded(xmlField(static_cast<zinq_u32>(doc.size() - 1), z)).status,
              ZINQ_CORRUPT_MSG);
    EXPECT_EQ(Decoded(xmlField(300, hex("01 02 03 04 05 06"))).status, ZINQ_CORRUPT_MSG);
    EXPECT_EQ(Decoded(xmlField(0xFFFFFF00u, z)).status, ZINQ_CORRUPT_MSG);
    EXPECT_EQ(Decoded(xmlField(5, Bytes())).status, ZINQ_CORRUPT_MSG);
    // An inner prefix that runs past the value, or a bad inner prefix byte.
    EXPECT_EQ(Decoded(hex("00 2F 02 79 00")).status, ZINQ_CORRUPT_MSG);
    // 0x78 is no prefix at all and gives an invalid size. In the case above, 0x79 is a valid start
    // whose number is cut off by the end of the value, which makes the message corrupt. An empty
    // value has no room even for an inner prefix.
    EXPECT_EQ(Decoded(hex("00 2F 02 78 00")).status, ZINQ_INVALID_SIZE);
    EXPECT_EQ(Decoded(hex("00 2F 00")).status, ZINQ_CORRUPT_MSG);

    // Too little room to compress into asks for more.
    zinqMsgField f = scalar(ZINQMSG_XML, static_cast<zinq_u32>(doc.size()));
    f.data.buf = doc.data();
    Bytes out(16);
    zinq_u8 *w = out.data();
    EXPECT_EQ(_zinqEncode_Xml(&w, static_cast<zinq_u32>(out.size()), &f), ZINQ_NO_MEMORY);
    // As with the other encoders, the cursor has not moved, so the call can be repeated with a
    // larger buffer.
    EXPECT_EQ(w, out.data());
}

// A document may inflate to the largest message a link carries and no further, however well
// it compresses; a writer refuses what no reader would take.
TEST(MsgData, XmlDocumentsAreCappedAtTheLargestLinkMessage)
{
    constexpr zinq_u32 kCap = 64u * 1024u * 1024u;
    // One block of zeros, a byte longer than the cap, serves both sizes of the loop.
    const std::string zeros(kCap + 1, '\0');
    for (const zinq_u32 size : {kCap, kCap + 1}) {
        Bytes z(1u << 20); // zeros compress about a thousandfold
        uLongf zLen = z.size();
        ASSERT_EQ(compress(z.data(), &zLen, reinterpret_cast<const Bytef *>(zeros.data()), size),
                  Z_OK);
        z.resize(zLen);
        Decoded d(xmlField(size, z));
        EXPECT_EQ(d.status, size <= kCap ? ZINQ_OK : ZINQ_CORRUPT_MSG) << size;
        if (d.status == ZINQ_OK) {
            EXPECT_EQ(d.field.size, size);
        }

        zinqMsgField f = scalar(ZINQMSG_XML, size);
        f.data.buf = zeros.data();
        // The two prefixes take at most ten bytes, so sixteen beyond the stream leave enough room,
        // and the refusal above the cap comes from the size check and not from a full buffer.
        Bytes out(z.size() + 16);
        zinq_u8 *w = out.data();
        EXPECT_EQ(_zinqEncode_Xml(&w, static_cast<zinq_u32>(out.size()), &f),
                  size <= kCap ? ZINQ_OK : ZINQ_INVALID_SIZE)
            << size;
    }
}

// ---- application types ----

// An application type 130 that carries a 16-bit value as two little-endian bytes.
zinq_status encodeLe16(zinq_u8 **buffer, zinq_u32 avail, const zinqMsgField *field)
{
    // Two data bytes and their one-byte prefix need three bytes. The check comes before anything
    // is written, so the cursor stays where it was on failure.
    if (avail < 3) return ZINQ_NO_MEMORY;
    const zinq_u8 bytes[2] = {static_cast<zinq_u8>(field->data.u16),
                              static_cast<zinq_u8>(field->data.u16 >> 8)};
    return zinqMsgData_CopyBytes(buffer, bytes, 2);
}

// The value is stored in the record itself, so the kind is left as the caller set it and nothing
// has to be freed. Size and count must be filled in here, because a reader takes them from the
// record.
zinq_status decodeLe16(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *)
{
    const void *src = nullptr;
    zinq_u32 n = 0;
    if (zinq_status s = zinqMsgData_GetBytes(buffer, &src, &n); s != ZINQ_OK) return s;
    if (n != 2) return ZINQ_INVALID_SIZE;
    const auto *b = static_cast<const zinq_u8 *>(src);
    // The low byte comes first: CD AB gives 0xABCD on a machine of either byte order.
    field->data.u16 = static_cast<zinq_u16>(b[0] | b[1] << 8);
    field->size = 2;
    field->count = 1;
    return ZINQ_OK;
}

zinq_status convertLe16(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *kind)
{
    // The target type is checked before the record is touched, so a refused conversion leaves it
    // as it was.
    if (type != ZINQMSG_U32) return ZINQ_CONVERSION_FAILED;
    field->data.u32 = field->data.u16;
    field->size = 4;
    field->type = ZINQMSG_U32;
    *kind = zinqMsgData_Primitive;
    return ZINQ_OK;
}

TEST(MsgData, ApplicationTypesGoThroughTheHandlerTables)
{
    // Codes 127, 0 and 5 are reserved for the library's own types, while 130 and 200 further down
    // can be registered.
    EXPECT_EQ(zinqMsg_SetHandlers(127, encodeLe16, decodeLe16, convertLe16),
              ZINQ_RESERVED_HANDLER);
    EXPECT_EQ(zinqMsg_SetHandlers(0, nullptr, nullptr, nullptr), ZINQ_RESERVED_HANDLER);
    EXPECT_EQ(zinqMsg_SetOpaqueHandlers(5), ZINQ_RESERVED_HANDLER);
    EXPECT_TRUE(_zinqMsgData_HasConverter(ZINQMSG_BADDATA)); // the reserved slots are untouched
    // The handler tables are shared by the whole process. This check needs slot 130 to be empty at
    // the start, which is why the test clears its slots again at the end.
    EXPECT_FALSE(_zinqMsgData_HasEncoder(130));

    ASSERT_EQ(zinqMsg_SetHandlers(130, encodeLe16, decodeLe16, convertLe16), ZINQ_OK);
    zinqMsgField f = scalar(130, 2, "v");
    f.data.u16 = 0xABCD;
    const Bytes image = writeField(f);
    // 0x82 is type 130. The value bytes stand in the handler's little-endian order, unlike the
    // built-in integers.
    EXPECT_EQ(toHex(image), "02 76 00 82 02 CD AB");
    {
        Decoded d(image);
        ASSERT_EQ(d.status, ZINQ_OK);
        EXPECT_EQ(d.field.type, 130);
        EXPECT_EQ(d.field.data.u16, 0xABCD);
        zinqMsgDataType kind = zinqMsgData_Primitive;
        // The refused conversion runs on a copy, so the next one starts from the record as it was
        // decoded.
        zinqMsgField other = d.field;
        EXPECT_EQ(_zinqMsgData_Convert(&other, ZINQMSG_STRING, &kind), ZINQ_CONVERSION_FAILED);
        ASSERT_EQ(_zinqMsgData_Convert(&d.field, ZINQMSG_U32, &kind), ZINQ_OK);
        EXPECT_EQ(d.field.data.u32, 0xABCDu);
    }

    // Opaque handlers carry the type exactly like OPAQUE under its own code.
    ASSERT_EQ(zinqMsg_SetOpaqueHandlers(200), ZINQ_OK);
    zinqMsgField o = scalar(200, 3);
    o.data.buf = "\x01\x02\x03";
    const Bytes opaque = writeField(o);
    EXPECT_EQ(toHex(opaque), "00 C8 03 01 02 03");
    {
        Decoded d(opaque);
        ASSERT_EQ(d.status, ZINQ_OK);
        EXPECT_EQ(d.field.type, 200);
        EXPECT_EQ(d.field.size, 3u);
        zinqMsgDataType kind = zinqMsgData_Primitive;
        ASSERT_EQ(_zinqMsgData_Convert(&d.field, ZINQMSG_STRING, &kind), ZINQ_OK);
        EXPECT_STREQ(d.field.data.str, "[3 opaque bytes]");
        EXPECT_EQ(kind, zinqMsgData_MallocBlock);
        // The new kind went into the local variable and not into d, so the destructor of d knows
        // nothing of this string and it must be freed here.
        free(const_cast<char *>(d.field.data.str));
    }

    // Empty slots: no encoder, no decoder, no converter.
    ASSERT_EQ(zinqMsg_SetHandlers(130, nullptr, nullptr, nullptr), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetHandlers(200, nullptr, nullptr, nullptr), ZINQ_OK);
    writeField(f, ZINQ_INVALID_TYPE);
    // A field written while the handler was present can no longer be read once the handler is
    // gone. Writing and reading then report an invalid type, whereas converting reports a failed
    // conversion.
    EXPECT_EQ(Decoded(image).status, ZINQ_INVALID_TYPE);
    zinqMsgField g = scalar(130, 2);
    zinqMsgDataType kind = zinqMsgData_Primitive;
    EXPECT_EQ(_zinqMsgData_Convert(&g, ZINQMSG_U32, &kind), ZINQ_CONVERSION_FAILED);
}

// ---- received bytes that are truncated or corrupt ----

// One image holding a field of every type that can be read, nested images included.
Bytes everyType()
{
    std::vector<Bytes> fields;
    for (const auto &c : encodingCases()) fields.push_back(writeField(c.field));
    const Bytes subject = wireSubject("A.B.C");
    zinqMsgField f = scalar(ZINQMSG_SUBJECT, static_cast<zinq_u32>(subject.size()), "s");
    f.data.buf = subject.data();
    fields.push_back(writeField(f));
    const zinq_i32 i32[] = {1, 2, 3};
    f = scalar(ZINQMSG_I32ARRAY, 4, "a", 9);
    f.count = 3;
    f.data.array = i32;
    fields.push_back(writeField(f));
    // The array of 32-bit numbers is only a source of three bytes here. Their values depend on the
    // machine's byte order, and no check relies on them.
    f = scalar(ZINQMSG_U8ARRAY, 1);
    f.count = 3;
    f.data.array = i32;
    fields.push_back(writeField(f));
    const char *texts[] = {"x", "yz", ""};
    // The sum is the four-byte count followed by "x", "yz" and the empty string, each with its
    // NUL.
    f = scalar(ZINQMSG_STRINGARRAY, 4 + 2 + 3 + 1);
    f.count = 3;
    f.data.array = texts;
    fields.push_back(writeField(f));
    const std::string doc = document(200);
    f = scalar(ZINQMSG_XML, static_cast<zinq_u32>(doc.size()));
    f.data.buf = doc.data();
    fields.push_back(writeField(f));
    // A nested image in a field named "m" with identifier 1. Its size 0x12 is 18: eight header
    // bytes, seven for an integer field and three for an empty one.
    fields.push_back(hex("04 6D 00 00 01 01 7A 00 00 00 12 99 55 EE AA 00 0B 04 00 00 00 05 00 16 00"));
    fields.push_back(hex("00 31 14 00 00 00 02 00 00 00 08 99 55 EE AA 00 00 00 08 99 55 EE AA"));
    return imageOf(fields);
}

// Walks and reads everything as a receiver would; only the statuses of malformed input may
// come back, and nothing may be read outside the bytes.
void readAll(const Bytes &bytes, zinq_u32 end)
{
    Exact e(bytes);
    auto visit = [](void *closure, const _zinqMsgFieldExtent *x) -> zinq_status {
        const auto *image = static_cast<const zinq_u8 *>(closure);
        zinqMsgField f{};
        zinqMsgDataType kind = zinqMsgData_Primitive;
        zinq_status s = _zinqMsgData_ReadField(image, x, &f, &kind);
        EXPECT_TRUE(s == ZINQ_OK || s == ZINQ_CORRUPT_MSG || s == ZINQ_INVALID_SIZE ||
                    s == ZINQ_INVALID_TYPE)
            << s;
        // Each field is released right after its decode. The callers below repeat this for
        // hundreds of damaged images, so a forgotten block would add up.
        if (s == ZINQ_OK) release(f, kind);
        // The visitor reports success even when a field could not be decoded, so the walk goes on
        // and the fields after the damaged one are read as well.
        return ZINQ_OK;
    };
    // The walk starts behind the header and takes its end from the argument. The size word in the
    // header is not consulted, so in a truncated image it may still state the full length.
    zinq_status s = _zinqMsgData_WalkFields(e.p, zinq::kMsgHeaderSize, end, visit, e.p);
    EXPECT_TRUE(s == ZINQ_OK || s == ZINQ_CORRUPT_MSG);
}

TEST(MsgData, TruncatedImagesAreNeverReadPastTheirEnd)
{
    const Bytes image = everyType();
    readAll(image, static_cast<zinq_u32>(image.size()));
    // The first cut leaves the header alone and the last one lacks a single byte, so every field
    // is cut at each of its bytes.
    for (size_t n = zinq::kMsgHeaderSize; n < image.size(); ++n) {
        const Bytes cut(image.begin(), image.begin() + static_cast<ptrdiff_t>(n));
        readAll(cut, static_cast<zinq_u32>(n));
    }
}

TEST(MsgData, CorruptBytesAreNeverReadOutOfBounds)
{
    const Bytes image = everyType();
    // Among these are the largest one-byte prefix 0x77, the invalid 0x78 and the long forms 0x79
    // and 0x7A, so a damaged prefix is tried in every form. Zero and the small numbers hit counts,
    // widths and NULs.
    const zinq_u8 values[] = {0x00, 0x01, 0x02, 0x08, 0x77, 0x78, 0x79, 0x7A, 0x7F, 0x80, 0xFF};
    for (size_t i = zinq::kMsgHeaderSize; i < image.size(); ++i) {
        for (zinq_u8 v : values) {
            // Every round starts from a fresh copy, so no more than one byte differs from the
            // well-formed image at a time.
            Bytes bad = image;
            bad[i] = v;
            readAll(bad, static_cast<zinq_u32>(bad.size()));
        }
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
