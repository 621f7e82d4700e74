// Field conversions (the whole matrix as one table of cases), STRING parsing, and the text
// forms of addresses and ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "libqz/msg/convert.h"
#include "libqz/msg/msgdata.h"
#include "libqz/base/parse.h"
#include "libqz/subject/subject.h"

namespace ZINQ_TEST_UNIT {

namespace {

// ---- building source fields ----

zinqMsgField make(zinq_u8 type, zinq_u32 size)
{
    // Members not set here start out zero, so a record made with size 0, as for BADDATA and NONE,
    // carries no stray pointer or value into a converter.
    zinqMsgField f{};
    f.type = type;
    f.size = size;
    // One element suits scalars and strings. Array() and the string-array records in matrix()
    // overwrite it, and an empty array has to, because otherwise a converter would read one
    // element that does not exist.
    f.count = 1;
    return f;
}

template <typename T> zinqMsgField num(zinq_u8 type, T v)
{
    // The size comes from T and not from the type code, so the two must agree. The wrappers below
    // fix each pair, and their parameter types turn a plain literal into the right width before it
    // gets here.
    zinqMsgField f = make(type, sizeof(T));
    // Copying the raw bytes to the start of the data avoids naming a member per type. It relies on
    // the member for that type beginning at the address of f.data, which is where render() and the
    // converters read the value back.
    memcpy(&f.data, &v, sizeof v);
    return f;
}

zinqMsgField I8(zinq_i8 v) { return num(ZINQMSG_I8, v); }
zinqMsgField U8(zinq_u8 v) { return num(ZINQMSG_U8, v); }
zinqMsgField I16(zinq_i16 v) { return num(ZINQMSG_I16, v); }
zinqMsgField U16(zinq_u16 v) { return num(ZINQMSG_U16, v); }
zinqMsgField I32(zinq_i32 v) { return num(ZINQMSG_I32, v); }
zinqMsgField U32(zinq_u32 v) { return num(ZINQMSG_U32, v); }
zinqMsgField I64(zinq_i64 v) { return num(ZINQMSG_I64, v); }
zinqMsgField U64(zinq_u64 v) { return num(ZINQMSG_U64, v); }
zinqMsgField F32(zinq_f32 v) { return num(ZINQMSG_F32, v); }
zinqMsgField F64(zinq_f64 v) { return num(ZINQMSG_F64, v); }

zinqMsgField Bool(zinq_bool v)
{
    // A BOOL takes four bytes, and the value is stored as given, not reduced to 0 or 1. The rows
    // with Bool(2) need this to show that a value other than 1 counts as false.
    zinqMsgField f = make(ZINQMSG_BOOL, 4);
    f.data.boolean = v;
    return f;
}

zinqMsgField Port(zinq_u16 hostOrder)
{
    zinqMsgField f = make(ZINQMSG_IPPORT16, 2);
    // Records hold ports in network order. 7500 is 0x1D4C, so the bytes in memory are 1D 4C on any
    // host, and render() turns them back with ntohs.
    f.data.ipport16 = htons(hostOrder);
    return f;
}

zinqMsgField Addr(zinq_u32 hostOrder)
{
    zinqMsgField f = make(ZINQMSG_IPADDR32, 4);
    // Network order again: 0xC0A80001 is stored as the bytes C0 A8 00 01, which read in sequence
    // as 192.168.0.1.
    f.data.ipaddr32 = htonl(hostOrder);
    return f;
}

// A STRING field as decoded: data in place with its NUL.
zinqMsgField Str(const char *text)
{
    // The size counts the NUL, so "abc" has size 4 and even "" has size 1. The row named "empty
    // STRING" is a different case: a record of size 0 with no text behind it.
    zinqMsgField f = make(ZINQMSG_STRING, static_cast<zinq_u32>(strlen(text) + 1));
    // The record borrows the text and does not copy it, so the argument must outlive the record.
    // The string literals passed in this file do.
    f.data.str = text;
    return f;
}

zinqMsgField Date(zinq_i64 sec, zinq_u32 nsec)
{
    // Twelve bytes are eight for the seconds and four for the nanoseconds. The nanoseconds count
    // forward from the second even before 1970: (-1, 5) is 23:59:59 on the last day of 1969 plus 5
    // ns, not 5 ns earlier.
    zinqMsgField f = make(ZINQMSG_DATETIME, 12);
    f.data.date = {sec, nsec};
    return f;
}

zinqMsgField Bytes(zinq_u8 type, zinq_u32 size)
{
    zinqMsgField f = make(type, size);
    // The literal has 16 characters and the size is not checked against it, so keep sizes at 16 or
    // below. Records made here share this constant storage, which must not be freed.
    f.data.buf = "0123456789abcdef";
    return f;
}

// Numeric arrays keep their elements in static storage for the table.
template <typename T> zinqMsgField Array(zinq_u8 type, std::initializer_list<T> values)
{
    // There is one such list per element type T. When the outer vector grows, the inner vectors
    // are moved and their element buffers stay where they are, so pointers in records made earlier
    // remain valid. Nothing is ever removed, because the table may be read long after this call
    // returns.
    static std::vector<std::vector<T>> keep;
    keep.emplace_back(values);
    // The size is that of one element and the count is the number of elements: {1, -2, 3} as I8
    // gives size 1 and count 3. WhoOwnsTheResult expects converted arrays to follow the same rule.
    zinqMsgField f = make(type, sizeof(T));
    f.count = static_cast<zinq_u32>(values.size());
    // An empty array gets a null pointer, so a converter that touches an element despite a count
    // of 0 fails visibly.
    f.data.array = keep.back().empty() ? nullptr : keep.back().data();
    return f;
}

// ---- rendering a result ----

template <typename T> std::string elements(const zinqMsgField &f, const char *format)
{
    std::string s = "[";
    // T has to match the array's type code, since the pointer is untyped, and the format has to
    // match T after the usual argument promotions: small integers arrive as int and float arrives
    // as double, which is why "%.9g" works for both.
    const auto *p = static_cast<const T *>(f.data.array);
    char one[64];
    for (zinq_u32 i = 0; i < f.count; ++i) {
        snprintf(one, sizeof one, format, p[i]);
        // The comma separates rendered elements, as in "i32[1,-2]". The library's own text form
        // uses spaces, "[1 -2]", so the two cannot be mistaken for each other in the table.
        if (i != 0) s += ',';
        s += one;
    }
    return s + "]";
}

std::string render(const zinqMsgField &f)
{
    // The prefix puts the type into the text, so a right number under a wrong type still fails the
    // comparison. Nine significant digits for float and seventeen for double are enough to tell
    // any two different values apart, which is why 0.1 narrowed to float shows as 0.100000001.
    char b[128];
    switch (f.type) {
    // The text is read up to its NUL, so a converted string must be terminated; its size is
    // checked separately in the Matrix test.
    case ZINQMSG_STRING: return std::string("'") + f.data.str + "'";
    // A result must be exactly 0 or 1. A converter that passed a raw 2 or -3 through would render
    // as "?" and match no row.
    case ZINQMSG_BOOL: return f.data.boolean == 1 ? "true" : f.data.boolean == 0 ? "false" : "?";
    case ZINQMSG_I8: snprintf(b, sizeof b, "i8:%d", f.data.i8); break;
    case ZINQMSG_U8: snprintf(b, sizeof b, "u8:%u", f.data.u8); break;
    case ZINQMSG_I16: snprintf(b, sizeof b, "i16:%d", f.data.i16); break;
    case ZINQMSG_U16: snprintf(b, sizeof b, "u16:%u", f.data.u16); break;
    case ZINQMSG_I32: snprintf(b, sizeof b, "i32:%d", f.data.i32); break;
    case ZINQMSG_U32: snprintf(b, sizeof b, "u32:%u", f.data.u32); break;
    case ZINQMSG_I64: snprintf(b, sizeof b, "i64:%lld", static_cast<long long>(f.data.i64)); break;
    case ZINQMSG_U64: snprintf(b, sizeof b, "u64:%llu", static_cast<unsigned long long>(f.data.u64)); break;
    case ZINQMSG_F32: snprintf(b, sizeof b, "f32:%.9g", f.data.f32); break;
    case ZINQMSG_F64: snprintf(b, sizeof b, "f64:%.17g", f.data.f64); break;
    case ZINQMSG_IPPORT16: snprintf(b, sizeof b, "port:%u", ntohs(f.data.ipport16)); break;
    case ZINQMSG_IPADDR32: snprintf(b, sizeof b, "addr:%08X", ntohl(f.data.ipaddr32)); break;
    case ZINQMSG_I8ARRAY: return "i8" + elements<zinq_i8>(f, "%d");
    case ZINQMSG_U8ARRAY: return "u8" + elements<zinq_u8>(f, "%u");
    case ZINQMSG_I16ARRAY: return "i16" + elements<zinq_i16>(f, "%d");
    case ZINQMSG_U16ARRAY: return "u16" + elements<zinq_u16>(f, "%u");
    case ZINQMSG_I32ARRAY: return "i32" + elements<zinq_i32>(f, "%d");
    case ZINQMSG_U32ARRAY: return "u32" + elements<zinq_u32>(f, "%u");
    case ZINQMSG_I64ARRAY: return "i64" + elements<zinq_i64>(f, "%" PRId64);
    case ZINQMSG_U64ARRAY: return "u64" + elements<zinq_u64>(f, "%" PRIu64);
    case ZINQMSG_F32ARRAY: return "f32" + elements<float>(f, "%.9g");
    case ZINQMSG_F64ARRAY: return "f64" + elements<double>(f, "%.17g");
    // A type without a text form here yields its number, which no row expects. A new target type
    // in the table therefore needs a case above.
    default: snprintf(b, sizeof b, "type %u", f.type); break;
    }
    return b;
}

// ---- the conversion matrix ----

struct ConversionCase {
    const char *what;
    zinqMsgField source;
    zinq_u8 target;
    // For a status other than ZINQ_OK the result stays empty and is not compared; the Matrix test
    // then checks that the record was left alone.
    zinq_status status;
    std::string result; // render() of the converted record
};

constexpr zinq_status OK = ZINQ_OK;
constexpr zinq_status NO = ZINQ_CONVERSION_FAILED;

std::vector<ConversionCase> matrix()
{
    // These records keep pointers and are used after this function has returned. The local bytes
    // are therefore copied to static storage, and the two texts below are static for the same
    // reason.
    const zinq_u8 wire[] = {0x00, 0x0A, 0x02, 0x03, 'A', 0x00, 0x04, 'B', 'C', 0x00};
    zinqMsgField subject = make(ZINQMSG_SUBJECT, sizeof wire);
    static zinq_u8 subjectBytes[sizeof wire];
    memcpy(subjectBytes, wire, sizeof wire);
    subject.data.buf = subjectBytes;
    static const char *texts[] = {"a", "b c"};
    // The size is 4 plus each text with its NUL: 2 for "a" and 4 for "b c". With no texts only the
    // first 4 remain, as in the empty record below. The data is an array of pointers to the texts,
    // with the count giving its length.
    zinqMsgField strings = make(ZINQMSG_STRINGARRAY, 4 + 2 + 4);
    strings.count = 2;
    strings.data.array = texts;
    zinqMsgField noStrings = make(ZINQMSG_STRINGARRAY, 4);
    noStrings.count = 0;
    // NaN and 1e300 cannot be cast to a 32-bit integer with a defined result in C++, so the rows
    // pin what the converter must return: 0 for NaN and 2147483647 for 1e300. As BOOL, NaN is true
    // because it differs from zero.
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // Narrowing keeps the low bits: 300 is 0x12C, its low byte 0x2C is 44, and 2^40+5 loses its
    // top bit and becomes 5. Widening follows the source: I8 -1 fills the upper bits with ones and
    // gives 4294967295 as U32, while U8 255 stays 255 as I64. Doubles are cut first and narrowed
    // second, so 300.7 becomes 300 and then 44. The largest U32 has no exact float and rounds to
    // 2^32, shown as 4.2949673e+09.
    return {
        // Integers: low bits when narrowing, extension by the source's signedness.
        {"I32 300 as I8", I32(300), ZINQMSG_I8, OK, "i8:44"},
        {"I32 300 as U16", I32(300), ZINQMSG_U16, OK, "u16:300"},
        {"I32 300 as F64", I32(300), ZINQMSG_F64, OK, "f64:300"},
        {"I32 300 as STRING", I32(300), ZINQMSG_STRING, OK, "'300'"},
        {"I32 -5 as I64", I32(-5), ZINQMSG_I64, OK, "i64:-5"},
        {"I32 -1 as U32", I32(-1), ZINQMSG_U32, OK, "u32:4294967295"},
        {"I32 -1 as U64", I32(-1), ZINQMSG_U64, OK, "u64:18446744073709551615"},
        {"I32 -7 as F32", I32(-7), ZINQMSG_F32, OK, "f32:-7"},
        {"I32 0 as BOOL", I32(0), ZINQMSG_BOOL, OK, "false"},
        {"I32 -3 as BOOL", I32(-3), ZINQMSG_BOOL, OK, "true"},
        {"I32 as I32", I32(12), ZINQMSG_I32, OK, "i32:12"},
        {"I8 -1 as U32", I8(-1), ZINQMSG_U32, OK, "u32:4294967295"},
        {"I8 -1 as U64", I8(-1), ZINQMSG_U64, OK, "u64:18446744073709551615"},
        {"I8 -100 as STRING", I8(-100), ZINQMSG_STRING, OK, "'-100'"},
        {"I16 -2 as U8", I16(-2), ZINQMSG_U8, OK, "u8:254"},
        {"U8 255 as I8", U8(255), ZINQMSG_I8, OK, "i8:-1"},
        {"U8 255 as I64", U8(255), ZINQMSG_I64, OK, "i64:255"},
        {"U8 200 as STRING", U8(200), ZINQMSG_STRING, OK, "'200'"},
        {"U16 65535 as I16", U16(65535), ZINQMSG_I16, OK, "i16:-1"},
        {"U16 65535 as I32", U16(65535), ZINQMSG_I32, OK, "i32:65535"},
        {"U32 max as I64", U32(4294967295u), ZINQMSG_I64, OK, "i64:4294967295"},
        {"U32 max as STRING", U32(4294967295u), ZINQMSG_STRING, OK, "'4294967295'"},
        {"U32 max as F32", U32(4294967295u), ZINQMSG_F32, OK, "f32:4.2949673e+09"},
        {"I64 -1 as U32", I64(-1), ZINQMSG_U32, OK, "u32:4294967295"},
        {"I64 2^40+5 as I32", I64((zinq_i64{1} << 40) + 5), ZINQMSG_I32, OK, "i32:5"},
        {"I64 min as STRING", I64(INT64_MIN), ZINQMSG_STRING, OK, "'-9223372036854775808'"},
        {"U64 max as F64", U64(UINT64_MAX), ZINQMSG_F64, OK, "f64:1.8446744073709552e+19"},
        {"U64 max as STRING", U64(UINT64_MAX), ZINQMSG_STRING, OK, "'18446744073709551615'"},
        {"U64 max as I64", U64(UINT64_MAX), ZINQMSG_I64, OK, "i64:-1"},
        {"I32 as IPPORT16", I32(80), ZINQMSG_IPPORT16, NO, ""},
        {"I32 as IPADDR32", I32(80), ZINQMSG_IPADDR32, NO, ""},
        {"I32 as DATETIME", I32(80), ZINQMSG_DATETIME, NO, ""},
        {"I32 as OPAQUE", I32(80), ZINQMSG_OPAQUE, NO, ""},
        {"I32 as I32ARRAY", I32(80), ZINQMSG_I32ARRAY, NO, ""},
        {"U64 as XML", U64(1), ZINQMSG_XML, NO, ""},
        // Booleans: only the value 1 is true.
        {"BOOL 1 as STRING", Bool(1), ZINQMSG_STRING, OK, "'true'"},
        {"BOOL 2 as STRING", Bool(2), ZINQMSG_STRING, OK, "'false'"},
        {"BOOL 1 as I8", Bool(1), ZINQMSG_I8, OK, "i8:1"},
        {"BOOL 2 as I32", Bool(2), ZINQMSG_I32, OK, "i32:0"},
        {"BOOL 1 as U64", Bool(1), ZINQMSG_U64, OK, "u64:1"},
        {"BOOL 1 as F64", Bool(1), ZINQMSG_F64, OK, "f64:1"},
        {"BOOL 0 as F32", Bool(0), ZINQMSG_F32, OK, "f32:0"},
        {"BOOL as IPPORT16", Bool(1), ZINQMSG_IPPORT16, NO, ""},
        // Floating point: truncation toward zero; U32 through a 64-bit integer.
        {"F64 2.9 as I32", F64(2.9), ZINQMSG_I32, OK, "i32:2"},
        {"F64 -2.9 as I32", F64(-2.9), ZINQMSG_I32, OK, "i32:-2"},
        {"F64 300.7 as I8", F64(300.7), ZINQMSG_I8, OK, "i8:44"},
        {"F64 -1 as U32", F64(-1.0), ZINQMSG_U32, OK, "u32:4294967295"},
        {"F64 -1 as U16", F64(-1.0), ZINQMSG_U16, OK, "u16:65535"},
        {"F64 1e10 as I64", F64(1e10), ZINQMSG_I64, OK, "i64:10000000000"},
        {"F64 1e19 as U64", F64(1e19), ZINQMSG_U64, OK, "u64:10000000000000000000"},
        {"F64 1.5 as STRING", F64(1.5), ZINQMSG_STRING, OK, "'1.5'"},
        {"F64 1e20 as STRING", F64(1e20), ZINQMSG_STRING, OK, "'1e+20'"},
        {"F64 0.1 as F32", F64(0.1), ZINQMSG_F32, OK, "f32:0.100000001"},
        {"F64 NaN as BOOL", F64(nan), ZINQMSG_BOOL, OK, "true"},
        {"F64 0 as BOOL", F64(0.0), ZINQMSG_BOOL, OK, "false"},
        {"F64 NaN as I32", F64(nan), ZINQMSG_I32, OK, "i32:0"},
        {"F64 1e300 as I32", F64(1e300), ZINQMSG_I32, OK, "i32:2147483647"},
        {"F64 as IPADDR32", F64(1.0), ZINQMSG_IPADDR32, NO, ""},
        {"F32 2.5 as STRING", F32(2.5f), ZINQMSG_STRING, OK, "'2.5'"},
        {"F32 0.1 as F64", F32(0.1f), ZINQMSG_F64, OK, "f64:0.10000000149011612"},
        {"F32 -3.7 as I16", F32(-3.7f), ZINQMSG_I16, OK, "i16:-3"},
        {"F32 as F32", F32(0.25f), ZINQMSG_F32, OK, "f32:0.25"},
        // Ports and addresses: host-order values.
        {"IPPORT16 as STRING", Port(7500), ZINQMSG_STRING, OK, "'7500'"},
        {"IPPORT16 as U16", Port(7500), ZINQMSG_U16, OK, "u16:7500"},
        {"IPPORT16 as I32", Port(65535), ZINQMSG_I32, OK, "i32:65535"},
        {"IPPORT16 as U32", Port(80), ZINQMSG_U32, OK, "u32:80"},
        {"IPPORT16 as I16", Port(80), ZINQMSG_I16, NO, ""},
        {"IPPORT16 as U64", Port(80), ZINQMSG_U64, NO, ""},
        {"IPADDR32 as STRING", Addr(0xC0A80001), ZINQMSG_STRING, OK, "'192.168.0.1'"},
        {"IPADDR32 as U32", Addr(0xC0A80001), ZINQMSG_U32, OK, "u32:3232235521"},
        {"IPADDR32 as I32", Addr(0xC0A80001), ZINQMSG_I32, NO, ""},
        // Texts of the other types.
        {"BADDATA as STRING", make(ZINQMSG_BADDATA, 0), ZINQMSG_STRING, OK, "'[BADDATA]'"},
        {"BADDATA as I32", make(ZINQMSG_BADDATA, 0), ZINQMSG_I32, NO, ""},
        {"NONE as STRING", make(ZINQMSG_NONE, 0), ZINQMSG_STRING, OK, "'[NONE]'"},
        {"NONE as BOOL", make(ZINQMSG_NONE, 0), ZINQMSG_BOOL, NO, ""},
        {"OPAQUE as STRING", Bytes(ZINQMSG_OPAQUE, 3), ZINQMSG_STRING, OK, "'[3 opaque bytes]'"},
        {"OPAQUE as U8ARRAY", Bytes(ZINQMSG_OPAQUE, 3), ZINQMSG_U8ARRAY, NO, ""},
        {"XML as STRING", Bytes(ZINQMSG_XML, 12), ZINQMSG_STRING, OK,
         "'[XML document: 12 bytes]'"},
        {"XML as OPAQUE", Bytes(ZINQMSG_XML, 12), ZINQMSG_OPAQUE, NO, ""},
        {"DATETIME 0 as STRING", Date(0, 0), ZINQMSG_STRING, OK, "'1970-01-01 00:00:00Z'"},
        {"DATETIME -1.5ns as STRING", Date(-1, 5), ZINQMSG_STRING, OK,
         "'1969-12-31 23:59:59.000000005Z'"},
        {"DATETIME as I64", Date(0, 0), ZINQMSG_I64, NO, ""},
        {"SUBJECT as STRING", subject, ZINQMSG_STRING, OK, "'A.BC'"},
        {"SUBJECT as OPAQUE", subject, ZINQMSG_OPAQUE, NO, ""},
        {"STRINGARRAY as STRING", strings, ZINQMSG_STRING, OK, "'[\"a\" \"b c\"]'"},
        {"empty STRINGARRAY as STRING", noStrings, ZINQMSG_STRING, OK, "'[]'"},
        {"STRINGARRAY as MSGARRAY", strings, ZINQMSG_MSGARRAY, NO, ""},
        // STRING parsed as a scalar.
        {"'12abc' as I32", Str("12abc"), ZINQMSG_I32, OK, "i32:12"},
        {"'abc' as I32", Str("abc"), ZINQMSG_I32, NO, ""},
        {"' -5' as I64", Str(" -5"), ZINQMSG_I64, OK, "i64:-5"},
        {"'300' as I8", Str("300"), ZINQMSG_I8, OK, "i8:44"},
        {"'-1' as U8", Str("-1"), ZINQMSG_U8, OK, "u8:255"},
        {"'-1' as U64", Str("-1"), ZINQMSG_U64, OK, "u64:18446744073709551615"},
        {"' 7' as F64", Str(" 7"), ZINQMSG_F64, OK, "f64:7"},
        {"'7x' as F64", Str("7x"), ZINQMSG_F64, NO, ""},
        {"'7 ' as F64", Str("7 "), ZINQMSG_F64, NO, ""},
        {"'' as F64", Str(""), ZINQMSG_F64, NO, ""},
        {"'0.1' as F32", Str("0.1"), ZINQMSG_F32, OK, "f32:0.100000001"},
        {"'TRUE' as BOOL", Str("TRUE"), ZINQMSG_BOOL, OK, "true"},
        {"'tomato' as BOOL", Str("tomato"), ZINQMSG_BOOL, OK, "true"},
        {"'1' as BOOL", Str("1"), ZINQMSG_BOOL, OK, "false"},
        {"'' as BOOL", Str(""), ZINQMSG_BOOL, OK, "false"},
        {"'C0A80001' as IPADDR32", Str("C0A80001"), ZINQMSG_IPADDR32, OK, "addr:C0A80001"},
        {"dotted as IPADDR32", Str("192.168.0.1"), ZINQMSG_IPADDR32, OK, "addr:C0A80001"},
        {"three parts as IPADDR32", Str("192.168.0"), ZINQMSG_IPADDR32, NO, ""},
        {"empty part as IPADDR32", Str("192..0.1"), ZINQMSG_IPADDR32, NO, ""},
        {"five parts as IPADDR32", Str("1.2.3.4.5"), ZINQMSG_IPADDR32, NO, ""},
        {"33-bit hex as IPADDR32", Str("1C0A80001"), ZINQMSG_IPADDR32, NO, ""},
        {"'7500' as IPPORT16", Str("7500"), ZINQMSG_IPPORT16, OK, "port:7500"},
        {"'65535' as IPPORT16", Str("65535"), ZINQMSG_IPPORT16, OK, "port:65535"},
        // A port number beyond 16 bits is refused, not wrapped (70000 would be 4464).
        {"'70000' as IPPORT16", Str("70000"), ZINQMSG_IPPORT16, NO, ""},
        {"'-1' as IPPORT16", Str("-1"), ZINQMSG_IPPORT16, NO, ""},
        {"STRING as STRING", Str("x"), ZINQMSG_STRING, NO, ""},
        {"STRING as DATETIME", Str("1"), ZINQMSG_DATETIME, NO, ""},
        {"empty STRING", make(ZINQMSG_STRING, 0), ZINQMSG_I32, NO, ""},
        // Numeric arrays: text form, element-wise conversion, bit-for-bit signedness changes.
        {"I8[] as STRING", Array<zinq_i8>(ZINQMSG_I8ARRAY, {1, -2, 3}), ZINQMSG_STRING, OK,
         "'[1 -2 3]'"},
        {"empty I8[] as STRING", Array<zinq_i8>(ZINQMSG_I8ARRAY, {}), ZINQMSG_STRING, OK, "'[]'"},
        {"U8[] as STRING", Array<zinq_u8>(ZINQMSG_U8ARRAY, {255, 0}), ZINQMSG_STRING, OK,
         "'[255 0]'"},
        {"I16[] as STRING", Array<zinq_i16>(ZINQMSG_I16ARRAY, {-32768}), ZINQMSG_STRING, OK,
         "'[-32768]'"},
        {"U32[] as STRING", Array<zinq_u32>(ZINQMSG_U32ARRAY, {4294967295u}), ZINQMSG_STRING, OK,
         "'[4294967295]'"},
        {"I64[] as STRING", Array<zinq_i64>(ZINQMSG_I64ARRAY, {INT64_MIN, 1}), ZINQMSG_STRING, OK,
         "'[-9223372036854775808 1]'"},
        {"U64[] as STRING", Array<zinq_u64>(ZINQMSG_U64ARRAY, {UINT64_MAX}), ZINQMSG_STRING, OK,
         "'[18446744073709551615]'"},
        {"F32[] as STRING", Array<zinq_f32>(ZINQMSG_F32ARRAY, {1.5f, 1e30f}), ZINQMSG_STRING, OK,
         "'[1.500000 1.000000e+30]'"},
        {"F64[] as STRING", Array<zinq_f64>(ZINQMSG_F64ARRAY, {1.5, 2, 1e-7}), ZINQMSG_STRING, OK,
         "'[1.5 2 1e-07]'"},
        {"I8[] as I32[]", Array<zinq_i8>(ZINQMSG_I8ARRAY, {1, -2}), ZINQMSG_I32ARRAY, OK,
         "i32[1,-2]"},
        {"U8[] as I16[]", Array<zinq_u8>(ZINQMSG_U8ARRAY, {255}), ZINQMSG_I16ARRAY, OK, "i16[255]"},
        {"I8[] as F64[]", Array<zinq_i8>(ZINQMSG_I8ARRAY, {-3}), ZINQMSG_F64ARRAY, OK, "f64[-3]"},
        {"I8[] as I64[]", Array<zinq_i8>(ZINQMSG_I8ARRAY, {1}), ZINQMSG_I64ARRAY, NO, ""},
        {"U16[] as U64[]", Array<zinq_u16>(ZINQMSG_U16ARRAY, {1}), ZINQMSG_U64ARRAY, NO, ""},
        {"U8[] as I8[]", Array<zinq_u8>(ZINQMSG_U8ARRAY, {255}), ZINQMSG_I8ARRAY, OK, "i8[-1]"},
        {"I16[] as U16[]", Array<zinq_i16>(ZINQMSG_I16ARRAY, {-1}), ZINQMSG_U16ARRAY, OK,
         "u16[65535]"},
        {"I16[] as U8[]", Array<zinq_i16>(ZINQMSG_I16ARRAY, {300}), ZINQMSG_U8ARRAY, OK, "u8[44]"},
        {"I32[] as U32[]", Array<zinq_i32>(ZINQMSG_I32ARRAY, {-1}), ZINQMSG_U32ARRAY, OK,
         "u32[4294967295]"},
        {"I32[] as I64[]", Array<zinq_i32>(ZINQMSG_I32ARRAY, {-1}), ZINQMSG_I64ARRAY, OK,
         "i64[-1]"},
        {"U32[] as I64[]", Array<zinq_u32>(ZINQMSG_U32ARRAY, {4294967295u}), ZINQMSG_I64ARRAY, OK,
         "i64[4294967295]"},
        {"I64[] as U64[]", Array<zinq_i64>(ZINQMSG_I64ARRAY, {-1}), ZINQMSG_U64ARRAY, OK,
         "u64[18446744073709551615]"},
        {"I64[] as I8[]", Array<zinq_i64>(ZINQMSG_I64ARRAY, {300}), ZINQMSG_I8ARRAY, OK, "i8[44]"},
        {"U64[] as F64[]", Array<zinq_u64>(ZINQMSG_U64ARRAY, {UINT64_MAX}), ZINQMSG_F64ARRAY, OK,
         "f64[1.8446744073709552e+19]"},
        {"F64[] as U32[]", Array<zinq_f64>(ZINQMSG_F64ARRAY, {-1.0, 2.7}), ZINQMSG_U32ARRAY, OK,
         "u32[4294967295,2]"},
        {"F64[] as I16[]", Array<zinq_f64>(ZINQMSG_F64ARRAY, {-2.7}), ZINQMSG_I16ARRAY, OK,
         "i16[-2]"},
        {"F64[] as F32[]", Array<zinq_f64>(ZINQMSG_F64ARRAY, {0.1}), ZINQMSG_F32ARRAY, OK,
         "f32[0.100000001]"},
        {"F32[] as I64[]", Array<zinq_f32>(ZINQMSG_F32ARRAY, {-2.5f}), ZINQMSG_I64ARRAY, OK,
         "i64[-2]"},
        {"F32[] as F32[]", Array<zinq_f32>(ZINQMSG_F32ARRAY, {0.5f}), ZINQMSG_F32ARRAY, OK,
         "f32[0.5]"},
        {"empty I32[] as F64[]", Array<zinq_i32>(ZINQMSG_I32ARRAY, {}), ZINQMSG_F64ARRAY, OK,
         "f64[]"},
        {"I32[] as I32", Array<zinq_i32>(ZINQMSG_I32ARRAY, {1}), ZINQMSG_I32, NO, ""},
        {"F64[] as BOOL", Array<zinq_f64>(ZINQMSG_F64ARRAY, {1}), ZINQMSG_BOOL, NO, ""},
    };
}

void releaseResult(const zinqMsgField &f, zinqMsgDataType kind)
{
    // Only a malloc'ed block belongs to the caller. For the other kinds the pointer may lead to a
    // constant text or to the source's own elements, or the data may hold a plain value, and
    // freeing it would corrupt the heap. Reading buf serves strings and arrays alike because the
    // pointer members share their place in the data.
    if (kind == zinqMsgData_MallocBlock) free(const_cast<void *>(f.data.buf));
}

TEST(Convert, Matrix)
{
    for (const auto &c : matrix()) {
        // The conversion works in place, so it gets a copy and the row keeps the original for
        // comparison. The copy is shallow: both records point to the same text or elements.
        zinqMsgField f = c.source;
        // The kind is set afresh for each row. A malloc kind left over from an earlier row could
        // make releaseResult() free storage that is not on the heap.
        zinqMsgDataType kind = zinqMsgData_Primitive;
        // Some rules the rows fix are easy to break. Same-type conversion succeeds for I32, F32
        // and F32 arrays but fails for STRING. Integer parsing stops at the first foreign
        // character, so "12abc" gives 12, while F64 refuses "7x" and "7 " yet accepts " 7". I8
        // arrays convert to I32 and F64 arrays but not to I64 arrays.
        const zinq_status s = _zinqMsgData_Convert(&f, c.target, &kind);
        // A wrong status ends the whole test, because the checks below depend on which of the two
        // outcomes took place. The later checks only record a failure and go on, so one run can
        // report several bad rows.
        ASSERT_EQ(s, c.status) << c.what;
        if (s != ZINQ_OK) {
            // A failed conversion leaves the record as it was.
            EXPECT_EQ(f.type, c.source.type) << c.what;
            // Size and count matter as much as the type: a converter that updated them before
            // finding out that it must refuse would leave a record that misdescribes its data.
            EXPECT_EQ(f.size, c.source.size) << c.what;
            EXPECT_EQ(f.count, c.source.count) << c.what;
            // This compares the stored bytes themselves, so for strings and arrays it checks that
            // the pointer is unchanged, not the contents behind it.
            EXPECT_EQ(memcmp(&f.data, &c.source.data, sizeof f.data), 0) << c.what;
            // There is nothing to render or release here, as a refused conversion hands over no
            // block.
            continue;
        }
        EXPECT_EQ(f.type, c.target) << c.what;
        EXPECT_EQ(render(f), c.result) << c.what;
        if (f.type == ZINQMSG_STRING) {
            // The size must count the NUL, as in decoded strings: "300" has size 4.
            EXPECT_EQ(f.size, strlen(f.data.str) + 1) << c.what;
            EXPECT_EQ(f.count, 1u) << c.what;
        }
        if (f.type == ZINQMSG_BOOL) {
            // The size must be reset from the source's: F64 comes in with 8 and the text "TRUE"
            // with 5, and both must leave with 4.
            EXPECT_EQ(f.size, 4u) << c.what;
        }
        // The release comes last because the checks above still read the text or elements through
        // f.
        releaseResult(f, kind);
    }
}

TEST(Convert, WhoOwnsTheResult)
{
    // One variable serves the whole test and is not reset between calls, so a converter that
    // forgets to set the kind is caught where the previous value differs from the expected one.
    zinqMsgDataType kind = zinqMsgData_Primitive;
    // Constant texts are not the message's to free.
    zinqMsgField f = Bool(1);
    // The converters for single source types are called directly here, without the dispatch by
    // type that the Matrix test goes through.
    ASSERT_EQ(_zinqConvert_Bool(&f, ZINQMSG_STRING, &kind), ZINQ_OK);
    EXPECT_EQ(kind, zinqMsgData_Primitive);
    // "true" is four characters and a NUL. The sizes below follow the same count: 6 for "false",
    // 10 for "[BADDATA]" and 7 for "[NONE]".
    EXPECT_EQ(f.size, 5u);
    f = Bool(0);
    ASSERT_EQ(_zinqConvert_Bool(&f, ZINQMSG_STRING, &kind), ZINQ_OK);
    EXPECT_EQ(f.size, 6u);
    f = make(ZINQMSG_BADDATA, 0);
    ASSERT_EQ(_zinqConvert_BadData(&f, ZINQMSG_STRING, &kind), ZINQ_OK);
    EXPECT_EQ(kind, zinqMsgData_Primitive);
    EXPECT_EQ(f.size, 10u);
    f = make(ZINQMSG_NONE, 0);
    ASSERT_EQ(_zinqConvert_None(&f, ZINQMSG_STRING, &kind), ZINQ_OK);
    EXPECT_EQ(f.size, 7u);

    // Formatted texts are new heap blocks.
    f = I32(300);
    ASSERT_EQ(_zinqConvert_I32(&f, ZINQMSG_STRING, &kind), ZINQ_OK);
    EXPECT_EQ(kind, zinqMsgData_MallocBlock);
    EXPECT_EQ(f.size, 4u);
    // The block now belongs to the test, and f is about to be overwritten, which would lose the
    // only pointer to it.
    free(const_cast<char *>(f.data.str));

    // Signedness changes of 8- and 16-bit arrays keep the elements where they are; wider
    // arrays are copied.
    zinqMsgField a = Array<zinq_i16>(ZINQMSG_I16ARRAY, {1, 2});
    // The address is noted first because the converter changes the record in place and could
    // replace the pointer.
    const void *before = a.data.array;
    ASSERT_EQ(_zinqConvert_I16Array(&a, ZINQMSG_U16ARRAY, &kind), ZINQ_OK);
    // The kind still held the malloc value from the formatted text, so the converter must have set
    // it back itself. Otherwise the owner would later free elements that were never allocated for
    // it.
    EXPECT_EQ(kind, zinqMsgData_Primitive);
    EXPECT_EQ(a.data.array, before);
    zinqMsgField w = Array<zinq_i32>(ZINQMSG_I32ARRAY, {1, 2});
    before = w.data.array;
    ASSERT_EQ(_zinqConvert_I32Array(&w, ZINQMSG_U32ARRAY, &kind), ZINQ_OK);
    EXPECT_EQ(kind, zinqMsgData_MallocBlock);
    EXPECT_NE(w.data.array, before);
    // The size stays that of one element, 4, and not the 8 bytes of the whole copy.
    EXPECT_EQ(w.size, 4u);
    EXPECT_EQ(w.count, 2u);
    free(const_cast<void *>(w.data.array));

    // Parsed scalars are reported as wire references.
    f = Str("5");
    ASSERT_EQ(_zinqConvert_String(&f, ZINQMSG_I32, &kind), ZINQ_OK);
    // The number sits in the record itself, so there is no block to free although the source was a
    // string. releaseResult() likewise ignores this kind.
    EXPECT_EQ(kind, zinqMsgData_WireReference);
    EXPECT_EQ(f.size, 4u);
}

TEST(Convert, StringWithoutItsNulIsParsedWithinItsSize)
{
    // The character after the value must not take part in the number.
    static const char digits[] = {'4', '2', '9'};
    // Size 2 covers '4' and '2' only, with no NUL inside it. A parser that ran on to the next
    // character would return 429 instead of 42.
    zinqMsgField f = make(ZINQMSG_STRING, 2);
    f.data.str = digits;
    zinqMsgDataType kind = zinqMsgData_Primitive;
    ASSERT_EQ(_zinqConvert_ParseString(&f, ZINQMSG_I32, &kind), ZINQ_OK);
    EXPECT_EQ(f.data.i32, 42);
    // The text ends at its first NUL even when the value goes on.
    static const char early[] = {'7', '\0', '9', '\0'};
    // Here the size spans four bytes, yet the result must be 7: the size is an upper limit and the
    // first NUL ends the text before it.
    f = make(ZINQMSG_STRING, 4);
    f.data.str = early;
    ASSERT_EQ(_zinqConvert_ParseString(&f, ZINQMSG_I32, &kind), ZINQ_OK);
    EXPECT_EQ(f.data.i32, 7);
}

// ---- addresses and ports ----

TEST(Parse, DottedQuads)
{
    struct Case {
        const char *text;
        bool ok;
        zinq_u32 value; // host order
    };
    // An empty part counts as zero here, so "1..2.3" is 1.0.2.3. The STRING to IPADDR32 conversion
    // is stricter and refuses "192..0.1", so the two parsers cannot simply replace each other.
    const Case cases[] = {
        {"192.168.0.1", true, 0xC0A80001}, {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF}, {"1..2.3", true, 0x01000203},
        {"256.1.1.1", false, 0}, {"1.2.3", false, 0}, {"1.2.3.4x", false, 0},
        {"1.2.3.4.5", false, 0}, {"", false, 0}, {"-1.2.3.4", false, 0},
    };
    for (const auto &c : cases) {
        // The marker value shows whether a failed decode wrote to its output. Callers may rely on
        // their old value surviving a refusal.
        zinq_ipaddr32 a = 0xDEADBEEF;
        EXPECT_EQ(_zinq_DecodeIpAddr(c.text, &a), c.ok ? ZINQ_TRUE : ZINQ_FALSE) << c.text;
        EXPECT_EQ(a, c.ok ? htonl(c.value) : 0xDEADBEEF) << c.text;
    }
    // Sixteen bytes hold the longest address, fifteen characters, and its NUL.
    char text[16];
    // These functions take the address in host order, unlike the network-order value that
    // _zinq_DecodeIpAddr stores. The return value counts the NUL.
    EXPECT_EQ(_zinqConvert_IPADDR32ToDotStrBuf(0xFFFFFFFF, text, sizeof text), 16u);
    EXPECT_STREQ(text, "255.255.255.255");
    EXPECT_EQ(_zinqConvert_IPADDR32ToDotStrBuf(0x7F000001, text, 15), 0u);
    EXPECT_EQ(_zinqConvert_IPADDR32ToDotStrBuf(0x7F000001, nullptr, 16), 0u);
    char *heap = _zinqConvert_IPADDR32ToDotStr(0x0A000102);
    ASSERT_NE(heap, nullptr);
    EXPECT_STREQ(heap, "10.0.1.2");
    // The returned text is a heap block that the caller has to free.
    free(heap);
}

TEST(Parse, PortsAreRefusedOutsideSixteenBits)
{
    struct Case {
        const char *text;
        bool ok;
        zinq_u16 port;
    };
    // An empty text is accepted as port 0. Values past 65535 must be refused before they are cut
    // to 16 bits, where 65536 would turn into 0 and 70000 into 4464; the 20-digit number checks
    // that a wider overflow does not slip through either.
    const Case cases[] = {
        {"7500", true, 7500}, {"0", true, 0},       {"", true, 0},
        {"65535", true, 65535}, {"65536", false, 0}, {"70000", false, 0},
        {"-1", false, 0},     {"75x", false, 0},    {"99999999999999999999", false, 0},
    };
    for (const auto &c : cases) {
        // As with addresses, a refused port must leave the output as it was; an accepted one is
        // stored in network order.
        zinq_ipport16 p = 0xBEEF;
        EXPECT_EQ(_zinq_DecodeIpPort(c.text, &p), c.ok ? ZINQ_TRUE : ZINQ_FALSE) << c.text;
        EXPECT_EQ(p, c.ok ? htons(c.port) : 0xBEEF) << c.text;
    }
}

TEST(Parse, PortSpecifications)
{
    struct Case {
        // A std::string and not a plain pointer, because the last row builds its 128-character
        // host name at run time.
        std::string text;
        bool ok;
        zinq_u32 addr; // host order
        zinq_u16 port;
    };
    const Case cases[] = {
        {"7500", true, 0, 7500},
        {":7500", true, 0, 7500},
        {"127.0.0.1:80", true, 0x7F000001, 80},
        {"10.1.2.3:", true, 0x0A010203, 0},
        {"localhost:7500", true, 0x7F000001, 7500},
        {"echo", true, 0, 7}, // a service name of the protocol
        {"10.0.0.1:echo", true, 0x0A000001, 7},
        {"70000", false, 0, 0}, // no wrap to 4464
        {":70000", false, 0, 0},
        {"no-such-service-zinq", false, 0, 0},
        {"host.invalid:80", false, 0, 0},
        {std::string(128, 'h') + ":80", false, 0, 0},
    };
    for (const auto &c : cases) {
        zinq_ipaddr32 a = 0xDEADBEEF;
        zinq_ipport16 p = 0xBEEF;
        // The last argument is the protocol in which a service name such as "echo" is looked up.
        EXPECT_EQ(_zinq_DecodePortSpec(c.text.c_str(), &a, &p, "tcp"),
                  c.ok ? ZINQ_TRUE : ZINQ_FALSE)
            << c.text;
        // Address and port are both checked after a refusal, so a half-parsed specification must
        // not leave one of them changed.
        EXPECT_EQ(a, c.ok ? htonl(c.addr) : 0xDEADBEEF) << c.text;
        EXPECT_EQ(p, c.ok ? htons(c.port) : 0xBEEF) << c.text;
    }
}

TEST(Parse, HexadecimalTokens)
{
    char buf[16];
    // The output has a fixed width, eight digits for an address and four for a port, filled with
    // leading zeros. The input is in network order. The buffer can be reused because each
    // comparison is finished before the next call.
    EXPECT_STREQ(_zinq_IPAddrToHexString(htonl(0xC0A80001), buf, sizeof buf), "C0A80001");
    EXPECT_STREQ(_zinq_IPAddrToHexString(htonl(0x0000000A), buf, sizeof buf), "0000000A");
    EXPECT_STREQ(_zinq_IPPortToHexString(htons(7500), buf, sizeof buf), "1D4C");
    EXPECT_STREQ(_zinq_IPPortToHexString(htons(10), buf, sizeof buf), "000A");

    EXPECT_EQ(_zinq_HexStringToIPAddr("C0A80001"), htonl(0xC0A80001));
    // Ten digits go in and the last two, "23", are ignored; lower-case digits are accepted.
    EXPECT_EQ(_zinq_nHexStringToIPAddr("c0a8000123"), htonl(0xC0A80001)); // 8 digits at most
    EXPECT_EQ(_zinq_HexStringToIPAddr("zz"), 0xFFFFFFFFu);
    EXPECT_EQ(_zinq_HexStringToIPAddr(""), 0xFFFFFFFFu);

    struct Case {
        const char *text;
        bool ok;
        zinq_u16 port;
    };
    // Port 0 is refused here, and so is an empty text, though the decimal parser accepts both.
    // Only the first four digits count: "12345" gives 0x1234, which is 4660.
    const Case ports[] = {
        {"1D4C", true, 7500}, {"0000", false, 0}, {"FFFF", true, 65535},
        {"12345", true, 0x1234}, {"xyz", false, 0}, {"", false, 0},
    };
    for (const auto &c : ports) {
        zinq_ipport16 p = 0xBEEF;
        EXPECT_EQ(_zinq_HexStringToIPPort(c.text, &p), c.ok ? ZINQ_TRUE : ZINQ_FALSE) << c.text;
        // The marker must survive the refused rows, including "0000", where the digits themselves
        // are valid.
        EXPECT_EQ(p, c.ok ? htons(c.port) : 0xBEEF) << c.text;
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
