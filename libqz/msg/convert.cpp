// Field conversions: every converter of the handler table and the parser of STRING fields.
//
// Scalars are carried through one number record (signed, unsigned or floating point), so that
// each source type needs no table of its own: narrowing keeps the low bits, widening extends
// by the source's signedness, floating point truncates toward zero.
#include "libqz/msg/convert.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libqz/base/byteorder.h"
#include "libqz/base/datetime.h"
#include "libqz/base/parse.h"
#include "libqz/subject/subject.h"

namespace {

// ---- numbers ----

enum class NumKind : zinq_u8 { Signed, Unsigned, Real };

// Only the member that kind selects carries the value; the other two are 0 and mean nothing, so
// test kind before reading. Two integer members are needed because neither 64-bit type holds the
// other's range: -1 fits only s, 18446744073709551615 only u.
struct Number {
    NumKind kind;
    zinq_i64 s; // Signed
    zinq_u64 u; // Unsigned
    double d;   // Real
};

// The overload is chosen by the argument's static type, and with it the kind. Callers therefore
// cast to exactly zinq_i64, zinq_u64 or double; a plain int would be ambiguous and not compile.
Number toNumber(zinq_i64 v)
{
    return {NumKind::Signed, v, 0, 0.0};
}

Number toNumber(zinq_u64 v)
{
    return {NumKind::Unsigned, 0, v, 0.0};
}

Number toNumber(double v)
{
    return {NumKind::Real, 0, 0, v};
}

// Truncation toward zero. Values beyond the target's range (and NaN, which gives 0) have no
// defined result in C++; they saturate here.
zinq_i32 truncToI32(double d)
{
    // NaN is the only value unequal to itself. It must go first, as it would fail the next test
    // and come out as INT32_MIN.
    if (d != d) return 0;
    // The bounds lie one beyond the 32-bit range because the fraction is dropped: -2147483648.9
    // still truncates to INT32_MIN, and 2147483647.9 to INT32_MAX.
    if (!(d > -2147483649.0)) return INT32_MIN;
    if (!(d < 2147483648.0)) return INT32_MAX;
    return static_cast<zinq_i32>(d);
}

zinq_i64 truncToI64(double d)
{
    if (d != d) return 0;
    // Here the lower bound is the limit itself: doubles of this size have no fraction, and -2^63
    // is exact. INT64_MAX has no exact double, so the upper test uses 2^63.
    if (!(d >= -9223372036854775808.0)) return INT64_MIN;
    if (!(d < 9223372036854775808.0)) return INT64_MAX;
    return static_cast<zinq_i64>(d);
}

// Non-negative values keep their unsigned magnitude; negative ones wrap through 64-bit signed.
zinq_u64 truncToU64(double d)
{
    if (d != d) return 0;
    // -1.0 skips this line, becomes -1 as a signed value and then 18446744073709551615. -0.5 takes
    // the same way and gives 0.
    if (d >= 0) return d < 18446744073709551616.0 ? static_cast<zinq_u64>(d) : UINT64_MAX;
    return static_cast<zinq_u64>(truncToI64(d));
}

// The low 64 bits of an integer number; floating point truncated as an integer target of
// 32 bits or less sees it (through 32-bit signed).
zinq_u64 lowBits(const Number &n)
{
    if (n.kind == NumKind::Signed) return static_cast<zinq_u64>(n.s);
    if (n.kind == NumKind::Unsigned) return n.u;
    // A narrow target gets the low bits of the saturated 32-bit value: 300.7 becomes 300 and then
    // 44 as U8, while 1e10 becomes 2147483647 and then 255.
    return static_cast<zinq_u64>(static_cast<zinq_i64>(truncToI32(n.d)));
}

double asDouble(const Number &n)
{
    if (n.kind == NumKind::Signed) return static_cast<double>(n.s);
    if (n.kind == NumKind::Unsigned) return static_cast<double>(n.u);
    return n.d;
}

// Integers go straight to float, not through asDouble, so that a large 64-bit value is rounded
// once and not twice.
float asFloat(const Number &n)
{
    if (n.kind == NumKind::Signed) return static_cast<float>(n.s);
    if (n.kind == NumKind::Unsigned) return static_cast<float>(n.u);
    return static_cast<float>(n.d);
}

// memcpy makes no demand on the alignment of p, which may point into an array block addressed by
// bytes, and it keeps clear of the aliasing rules.
template <typename T> void storeBits(void *p, T v)
{
    memcpy(p, &v, sizeof v);
}

template <typename T> T loadBits(const void *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// The cast to 64 bits copies the sign, so a one-byte -1 becomes 64 one bits. A later store can
// then cut it to any width: as U32 it gives 4294967295.
template <typename T> Number loadSigned(const void *p)
{
    return toNumber(static_cast<zinq_i64>(loadBits<T>(p)));
}

// The cast fills with zeros, so the byte 0xFF stays 255 in every wider target.
template <typename T> Number loadUnsigned(const void *p)
{
    return toNumber(static_cast<zinq_u64>(loadBits<T>(p)));
}

template <typename T> Number loadReal(const void *p)
{
    return toNumber(static_cast<double>(loadBits<T>(p)));
}

template <typename T> void storeNarrow(void *p, const Number &n)
{
    storeBits(p, static_cast<T>(lowBits(n)));
}

void storeU32(void *p, const Number &n)
{
    // From floating point through a 64-bit integer, so -1.0 gives 0xFFFFFFFF.
    const zinq_u64 v = n.kind == NumKind::Real ? static_cast<zinq_u64>(truncToI64(n.d)) : lowBits(n);
    // The 64-bit step also keeps the upper half of the range: 3000000000.0 arrives whole, where
    // lowBits would have stopped it at 2147483647.
    storeBits(p, static_cast<zinq_u32>(v));
}

void storeI64(void *p, const Number &n)
{
    storeBits(p, n.kind == NumKind::Real ? truncToI64(n.d) : static_cast<zinq_i64>(lowBits(n)));
}

void storeU64(void *p, const Number &n)
{
    // Floating point needs its own path up to 2^64, since truncToI64 would stop every value from
    // 2^63 upward at INT64_MAX.
    storeBits(p, n.kind == NumKind::Real ? truncToU64(n.d) : lowBits(n));
}

void storeF32(void *p, const Number &n)
{
    storeBits(p, asFloat(n));
}

void storeF64(void *p, const Number &n)
{
    storeBits(p, asDouble(n));
}

// One numeric scalar type: its width, how it reads and writes, its array type, how one
// element prints inside an array's text and how many characters that may take with its blank.
struct NumericType {
    zinq_u8 type;
    zinq_u8 arrayType;
    zinq_u8 width;
    NumKind kind;
    // Reads one element at p, either the value at the start of a field's data or an element inside
    // an array block.
    Number (*load)(const void *p);
    void (*store)(void *p, const Number &n);
    size_t textWidth;
};

// Both lookups below search this table by type, so the order of rows carries no meaning. U32, I64,
// U64 and the floating-point types have their own store functions because storeNarrow sends
// floating point through 32-bit signed. The last column must cover the longest element: " -128"
// takes 5 characters, " 4294967295" takes 11.
constexpr NumericType kNumericTypes[] = {
    {ZINQMSG_I8, ZINQMSG_I8ARRAY, 1, NumKind::Signed, loadSigned<zinq_i8>, storeNarrow<zinq_i8>, 5},
    {ZINQMSG_U8, ZINQMSG_U8ARRAY, 1, NumKind::Unsigned, loadUnsigned<zinq_u8>, storeNarrow<zinq_u8>, 4},
    {ZINQMSG_I16, ZINQMSG_I16ARRAY, 2, NumKind::Signed, loadSigned<zinq_i16>, storeNarrow<zinq_i16>, 7},
    {ZINQMSG_U16, ZINQMSG_U16ARRAY, 2, NumKind::Unsigned, loadUnsigned<zinq_u16>, storeNarrow<zinq_u16>, 6},
    {ZINQMSG_I32, ZINQMSG_I32ARRAY, 4, NumKind::Signed, loadSigned<zinq_i32>, storeNarrow<zinq_i32>, 12},
    {ZINQMSG_U32, ZINQMSG_U32ARRAY, 4, NumKind::Unsigned, loadUnsigned<zinq_u32>, storeU32, 11},
    {ZINQMSG_I64, ZINQMSG_I64ARRAY, 8, NumKind::Signed, loadSigned<zinq_i64>, storeI64, 22},
    {ZINQMSG_U64, ZINQMSG_U64ARRAY, 8, NumKind::Unsigned, loadUnsigned<zinq_u64>, storeU64, 21},
    {ZINQMSG_F32, ZINQMSG_F32ARRAY, 4, NumKind::Real, loadReal<zinq_f32>, storeF32, 29},
    {ZINQMSG_F64, ZINQMSG_F64ARRAY, 8, NumKind::Real, loadReal<zinq_f64>, storeF64, 29},
};

// Null for every type outside the table, which includes STRING, BOOL, IPADDR32 and IPPORT16.
// Callers use that as the test for a numeric scalar.
const NumericType *scalarType(zinq_u8 type)
{
    for (const auto &t : kNumericTypes)
        if (t.type == type) return &t;
    return nullptr;
}

const NumericType *arrayElementType(zinq_u8 arrayType)
{
    for (const auto &t : kNumericTypes)
        if (t.arrayType == arrayType) return &t;
    return nullptr;
}

// ---- texts ----

// A heap copy of a text of len characters, as the field's new STRING value.
zinq_status setText(zinqMsgField *field, const char *text, size_t len, zinqMsgDataType *dataType)
{
    // The field is written only after the allocation succeeds, so a failure leaves it as it was.
    // The old value is not freed here.
    auto *copy = static_cast<char *>(malloc(len + 1));
    if (copy == nullptr) return ZINQ_NO_MEMORY;
    memcpy(copy, text, len);
    copy[len] = '\0';
    field->data.str = copy;
    // The size of a STRING counts its final NUL: "42" has size 3.
    field->size = static_cast<zinq_u32>(len + 1);
    field->count = 1;
    field->type = ZINQMSG_STRING;
    *dataType = zinqMsgData_MallocBlock;
    return ZINQ_OK;
}

// A text formatted into a small stack buffer, then copied to the heap.
template <typename... Args>
zinq_status setFormatted(zinqMsgField *field, zinqMsgDataType *dataType, const char *format,
                         Args... args)
{
    // Fits each format used here: the longest, the XML text with a ten-digit size, needs 32
    // characters and the NUL.
    char text[64];
    int n = snprintf(text, sizeof text, format, args...);
    if (n < 0) return ZINQ_CONVERSION_FAILED;
    // snprintf returns the length the text would have had, not the length stored, so the stored
    // text is measured instead.
    return setText(field, text, strnlen(text, sizeof text - 1), dataType);
}

// A constant text: the record points at it and the message has nothing to free.
void setConstantText(zinqMsgField *field, const char *text, zinqMsgDataType *dataType)
{
    // Nothing is copied, so the text must live as long as the field uses it. String literals do; a
    // text borrowed from another object lasts only as long as that object keeps it.
    field->data.str = text;
    field->size = static_cast<zinq_u32>(strlen(text) + 1);
    field->count = 1;
    field->type = ZINQMSG_STRING;
    *dataType = zinqMsgData_Primitive;
}

zinq_status numberText(zinqMsgField *field, const Number &n, zinqMsgDataType *dataType)
{
    if (n.kind == NumKind::Signed) return setFormatted(field, dataType, "%" PRId64, n.s);
    if (n.kind == NumKind::Unsigned) return setFormatted(field, dataType, "%" PRIu64, n.u);
    // %g keeps six significant digits, so 1234567.0 reads "1.23457e+06".
    return setFormatted(field, dataType, "%g", n.d);
}

// ---- scalar targets ----

bool isTrue(const Number &n)
{
    if (n.kind == NumKind::Signed) return n.s != 0;
    if (n.kind == NumKind::Unsigned) return n.u != 0;
    return !(n.d == 0); // NaN counts as not 0
}

void setBool(zinqMsgField *field, bool value)
{
    field->data.boolean = value ? ZINQ_TRUE : ZINQ_FALSE;
    field->size = sizeof(zinq_bool);
    field->count = 1;
    field->type = ZINQMSG_BOOL;
}

// Writes a number as STRING, BOOL or any numeric scalar type.
zinq_status storeNumber(zinqMsgField *field, const Number &n, zinq_u8 type,
                        zinqMsgDataType *dataType)
{
    // STRING and BOOL are not in the numeric table, so they are handled before the lookup, which
    // would refuse them.
    if (type == ZINQMSG_STRING) return numberText(field, n, dataType);
    if (type == ZINQMSG_BOOL) {
        setBool(field, isTrue(n));
        *dataType = zinqMsgData_Primitive;
        return ZINQ_OK;
    }
    const NumericType *target = scalarType(type);
    // Refused before anything is written, so the field keeps its old value and type.
    if (target == nullptr) return ZINQ_CONVERSION_FAILED;
    // The store writes only the target's width, so it goes into a fresh value and not over the
    // bytes of the old one.
    zinqLocalData value{};
    target->store(&value, n);
    field->data = value;
    field->size = target->width;
    field->count = 1;
    field->type = type;
    *dataType = zinqMsgData_Primitive;
    return ZINQ_OK;
}

// Every numeric scalar source: STRING, BOOL and the numeric types.
zinq_status convertNumber(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *dataType)
{
    if (field == nullptr || dataType == nullptr) return ZINQ_INVALID_ARG;
    const NumericType *source = scalarType(field->type);
    if (source == nullptr) return ZINQ_CONVERSION_FAILED;
    // The source is chosen by field->type. load copies the value into a Number before storeNumber
    // overwrites the same field, so source and target may share the storage.
    return storeNumber(field, source->load(&field->data), type, dataType);
}

// ---- arrays ----

// The text of a numeric array: "[1 2 3]", "[]" when empty.
zinq_status arrayText(zinqMsgField *field, const NumericType *element, zinqMsgDataType *dataType)
{
    // A null array counts as empty, whatever its count says.
    const zinq_u32 count = field->data.array != nullptr ? field->count : 0;
    // The 3 extra bytes hold "[", "]" and the NUL of an empty array. With elements, the first
    // one's leading blank turns into the "[", so the text needs one byte less than this.
    const size_t capacity = size_t{count} * element->textWidth + 3;
    auto *text = static_cast<char *>(malloc(capacity));
    if (text == nullptr) return ZINQ_NO_MEMORY;
    size_t len = 0;
    const auto *in = static_cast<const zinq_u8 *>(field->data.array);
    for (zinq_u32 i = 0; i < count; ++i, in += element->width) {
        const Number n = element->load(in);
        char *out = text + len;
        const size_t room = capacity - len;
        int w = 0;
        // Below 2^64 in magnitude, %f needs at most a blank, a sign, 20 digits, a point and 6
        // decimals: the 29 characters of the table. Larger values, infinities and NaN take %e,
        // which stays shorter.
        if (element->type == ZINQMSG_F32)
            w = snprintf(out, room, n.d > -18446744073709551616.0 && n.d < 18446744073709551616.0
                                        ? " %f" : " %e", n.d);
        else if (element->type == ZINQMSG_F64)
            w = snprintf(out, room, " %g", n.d);
        else if (n.kind == NumKind::Signed)
            w = snprintf(out, room, " %" PRId64, n.s);
        else
            w = snprintf(out, room, " %" PRIu64, n.u);
        // A result as long as the room or longer was cut off. The block is dropped and the field
        // is still untouched.
        if (w < 0 || static_cast<size_t>(w) >= room) {
            free(text);
            return ZINQ_CONVERSION_FAILED;
        }
        len += static_cast<size_t>(w);
    }
    // Each element began with a blank, so " 1 2 3" becomes "[1 2 3]" by overwriting the first
    // character. An empty array gets a blank here for the bracket to replace.
    if (len == 0) text[len++] = ' ';
    text[0] = '[';
    text[len++] = ']';
    text[len] = '\0';
    // Gives back the unused estimate. When realloc fails the old block is still valid and is kept,
    // so this step cannot fail the conversion.
    if (auto *fit = static_cast<char *>(realloc(text, len + 1)); fit != nullptr) text = fit;
    field->data.str = text;
    field->size = static_cast<zinq_u32>(len + 1);
    field->count = 1;
    field->type = ZINQMSG_STRING;
    *dataType = zinqMsgData_MallocBlock;
    return ZINQ_OK;
}

zinq_status convertArray(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *dataType)
{
    if (field == nullptr || dataType == nullptr) return ZINQ_INVALID_ARG;
    // Source and target are both found by array type, and the rows then give the element widths,
    // so a scalar type on either side is refused.
    const NumericType *source = arrayElementType(field->type);
    if (source == nullptr) return ZINQ_CONVERSION_FAILED;
    if (type == ZINQMSG_STRING) return arrayText(field, source, dataType);
    const NumericType *target = arrayElementType(type);
    if (target == nullptr) return ZINQ_CONVERSION_FAILED;
    // 8- and 16-bit arrays go through 32-bit values and reach no 64-bit integer array.
    if (source->width <= 2 && target->width == 8 && target->kind != NumKind::Real)
        return ZINQ_CONVERSION_FAILED;

    const zinq_u32 count = field->data.array != nullptr ? field->count : 0;
    // True for integers of equal width, where only the reading of the sign differs: the bits of
    // I32 -1 are those of U32 4294967295. Floating point is excluded because its bits mean
    // something else.
    const bool sameBits = target->width == source->width && target->kind != NumKind::Real &&
                          source->kind != NumKind::Real;
    const bool sameType = target->type == source->type;
    void *block = nullptr;
    // No block is made for an empty array, for the same type, or for 8- and 16-bit arrays that
    // change only their sign. Every other pair gets its own block, even I32 to U32, whose bits do
    // not change.
    if (count != 0 && !sameType && !(sameBits && source->width <= 2)) {
        block = malloc(size_t{count} * target->width);
        if (block == nullptr) return ZINQ_NO_MEMORY;
        const auto *in = static_cast<const zinq_u8 *>(field->data.array);
        auto *out = static_cast<zinq_u8 *>(block);
        if (sameBits) {
            memcpy(out, in, size_t{count} * target->width);
        } else {
            // Each element takes the same route as a scalar, so the same rules hold: an I64
            // element 4294967297 becomes 1 in an I32 array.
            for (zinq_u32 i = 0; i < count; ++i, in += source->width, out += target->width)
                target->store(out, source->load(in));
        }
    }
    // Without a new block the elements stay where they are, bit for bit, under the new type.
    if (block != nullptr) field->data.array = block;
    // An empty result has a null array, so no pointer to old elements stays behind under the new
    // type.
    if (count == 0) field->data.array = nullptr;
    field->count = count;
    // For an array the size is the width of one element, not of the whole block.
    field->size = target->width;
    field->type = type;
    *dataType = block != nullptr ? zinqMsgData_MallocBlock : zinqMsgData_Primitive;
    return ZINQ_OK;
}

// ---- STRING parsing ----

bool parseIpAddr32(const char *text, zinq_u32 *value)
{
    // The whole text as one hexadecimal number that fits 32 bits ...
    errno = 0;
    char *end = nullptr;
    const unsigned long hex = strtoul(text, &end, 16);
    if (end != text && *end == '\0' && errno == 0 && hex <= 0xFFFFFFFFul) {
        *value = static_cast<zinq_u32>(hex);
        return true;
    }
    // ... or four non-empty decimal parts joined by single dots. A part above 255 is not
    // refused; it spills into the part before it.
    zinq_u32 parts[4] = {0, 0, 0, 0};
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        const char *start = p;
        while (*p >= '0' && *p <= '9') parts[i] = parts[i] * 10 + static_cast<zinq_u32>(*p++ - '0');
        // No digit was read, so empty parts fail: "1..2.3" stops at the second part.
        if (p == start) return false;
        if (i < 3 && *p++ != '.') return false;
    }
    if (*p != '\0') return false;
    *value = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    return true;
}

// Parses a NUL-terminated text as the wanted scalar into value; false when it does not read.
bool parseScalar(const char *text, zinq_u8 type, zinqMsgField *result)
{
    if (type == ZINQMSG_BOOL) {
        // Only the first character counts: "true" and "Toronto" are both true, while "1", "yes"
        // and an empty text are false.
        setBool(result, text[0] == 'T' || text[0] == 't');
        return true;
    }
    if (type == ZINQMSG_IPADDR32) {
        zinq_u32 addr = 0;
        if (!parseIpAddr32(text, &addr)) return false;
        // The field holds the address in network byte order, while parseIpAddr32 gives host order.
        // The IPADDR32 converter turns it back with ntohl.
        result->data.ipaddr32 = htonl(addr);
        result->size = 4;
        return true;
    }
    if (type == ZINQMSG_IPPORT16) {
        // A port number beyond 16 bits is refused, not wrapped.
        char *end = nullptr;
        errno = 0;
        const unsigned long long v = strtoull(text, &end, 10);
        // errno has to be cleared before the call, because strtoull sets it on overflow but never
        // resets it on success.
        if (end == text || errno != 0 || v > 0xFFFF) return false;
        result->data.ipport16 = htons(static_cast<zinq_u16>(v));
        result->size = 2;
        return true;
    }
    const NumericType *target = scalarType(type);
    // STRING is not in the numeric table, so a text asked for as STRING is refused here.
    if (target == nullptr) return false;
    Number n{};
    char *end = nullptr;
    if (target->kind == NumKind::Real) {
        const double d = strtod(text, &end);
        // Floating point must use up the whole text, so "1.5x" is refused. The integer branches
        // below need only one leading number: "12abc" gives 12 and "3.9" gives 3.
        if (end == text || *end != '\0') return false;
        n = toNumber(d);
    } else if (target->kind == NumKind::Signed) {
        const long long v = strtoll(text, &end, 10);
        if (end == text) return false;
        n = toNumber(static_cast<zinq_i64>(v));
    } else {
        const unsigned long long v = strtoull(text, &end, 10);
        if (end == text) return false;
        n = toNumber(static_cast<zinq_u64>(v));
    }
    // Range is not checked for the narrow types: the store keeps the low bits, so "300" read as U8
    // gives 44.
    target->store(&result->data, n);
    result->size = target->width;
    return true;
}

// ---- pointer arrays ----

zinq_status stringArrayText(zinqMsgField *field, zinqMsgDataType *dataType)
{
    const auto *texts = static_cast<const char *const *>(field->data.array);
    // A null array counts as empty and gives "[]".
    const zinq_u32 count = texts != nullptr ? field->count : 0;
    // Room for the two brackets and the NUL. Each element then adds its length, two quotes and one
    // blank; the first has no blank, so one byte stays spare. The elements a and b c give 13 bytes
    // for the 12 that ["a" "b c"] needs.
    size_t capacity = 3;
    for (zinq_u32 i = 0; i < count; ++i)
        capacity += (texts[i] != nullptr ? strlen(texts[i]) : 0) + 3;
    auto *text = static_cast<char *>(malloc(capacity));
    if (text == nullptr) return ZINQ_NO_MEMORY;
    size_t len = 0;
    text[len++] = '[';
    for (zinq_u32 i = 0; i < count; ++i) {
        if (i != 0) text[len++] = ' ';
        // The quotes keep the elements apart when they contain blanks. Quotes inside an element
        // are copied as they stand.
        text[len++] = '"';
        const size_t n = texts[i] != nullptr ? strlen(texts[i]) : 0;
        memcpy(text + len, texts[i], n);
        len += n;
        text[len++] = '"';
    }
    text[len++] = ']';
    text[len] = '\0';
    field->data.str = text;
    field->size = static_cast<zinq_u32>(len + 1);
    field->count = 1;
    field->type = ZINQMSG_STRING;
    *dataType = zinqMsgData_MallocBlock;
    return ZINQ_OK;
}

// Each element's text form belongs to the element; they are joined into a new block.
zinq_status msgArrayText(zinqMsgField *field, zinqMsgDataType *dataType)
{
    const auto *msgs = static_cast<const zinqMsg *>(field->data.array);
    const zinq_u32 count = msgs != nullptr ? field->count : 0;
    const char **parts = nullptr;
    if (count != 0) {
        // Holds borrowed pointers only, so each exit frees this table but none of the texts in it.
        parts = static_cast<const char **>(calloc(count, sizeof *parts));
        if (parts == nullptr) return ZINQ_NO_MEMORY;
    }
    size_t capacity = 3;
    for (zinq_u32 i = 0; i < count; ++i) {
        // All texts are fetched before the block is made, because its size depends on their
        // lengths. The first element that fails ends the conversion with its own status and leaves
        // the field unchanged.
        if (zinq_status s = zinqMsg_ConvertToString(msgs[i], &parts[i]); s != ZINQ_OK) {
            free(parts);
            return s;
        }
        capacity += strlen(parts[i]) + 1;
    }
    auto *text = static_cast<char *>(malloc(capacity));
    if (text == nullptr) {
        free(parts);
        return ZINQ_NO_MEMORY;
    }
    size_t len = 0;
    text[len++] = '[';
    for (zinq_u32 i = 0; i < count; ++i) {
        if (i != 0) text[len++] = ' ';
        const size_t n = strlen(parts[i]);
        memcpy(text + len, parts[i], n);
        len += n;
    }
    text[len++] = ']';
    text[len] = '\0';
    free(parts);
    field->data.str = text;
    field->size = static_cast<zinq_u32>(len + 1);
    field->count = 1;
    field->type = ZINQMSG_STRING;
    *dataType = zinqMsgData_MallocBlock;
    return ZINQ_OK;
}

bool badArgs(const zinqMsgField *field, const zinqMsgDataType *dataType)
{
    return field == nullptr || dataType == nullptr;
}

} // namespace

// ---- converters ----

extern "C" zinq_status _zinqConvert_BadData(zinqMsgField *field, zinq_u8 type,
                                            zinqMsgDataType *data_type) noexcept
{
    if (badArgs(field, data_type)) return ZINQ_INVALID_ARG;
    if (type != ZINQMSG_STRING) return ZINQ_CONVERSION_FAILED;
    // The text stands for the value whatever the field holds, so the data is not looked at.
    setConstantText(field, "[BADDATA]", data_type);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqConvert_None(zinqMsgField *field, zinq_u8 type,
                                         zinqMsgDataType *data_type) noexcept
{
    if (badArgs(field, data_type)) return ZINQ_INVALID_ARG;
    if (type != ZINQMSG_STRING) return ZINQ_CONVERSION_FAILED;
    setConstantText(field, "[NONE]", data_type);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqConvert_Msg(zinqMsgField *field, zinq_u8 type,
                                        zinqMsgDataType *data_type) noexcept
{
    if (badArgs(field, data_type)) return ZINQ_INVALID_ARG;
    if (type != ZINQMSG_STRING) return ZINQ_CONVERSION_FAILED;
    // The text belongs to the nested message.
    const char *text = nullptr;
    if (zinq_status s = zinqMsg_ConvertToString(field->data.msg, &text); s != ZINQ_OK) return s;
    // The field borrows the text, so it is reported as Primitive, with nothing to free, and is
    // valid only while the nested message keeps it.
    setConstantText(field, text, data_type);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqConvert_Subject(zinqMsgField *field, zinq_u8 type,
                                            zinqMsgDataType *data_type) noexcept
{
    if (badArgs(field, data_type)) return ZINQ_INVALID_ARG;
    // A field without data has no length to read, so it is refused before the header is touched.
    if (type != ZINQMSG_STRING || field->data.buf == nullptr) return ZINQ_CONVERSION_FAILED;
    const auto *subject = static_cast<const zinq_u8 *>(field->data.buf);
    // The dotted text is always shorter than the wire form.
    const int total = _zinq_get_u16(subject);
    auto *text = static_cast<char *>(malloc(static_cast<size_t>(total) + 1));
    if (text == nullptr) return ZINQ_NO_MEMORY;
    // The whole result goes into the new block first. On failure that block is freed and the field
    // still refers to the wire form.
    if (_zinqSubject_ToString(text, total, subject) == nullptr) {
        free(text);
        return ZINQ_CONVERSION_FAILED;
    }
    field->data.str = text;
    field->size = static_cast<zinq_u32>(strlen(text) + 1);
    field->count = 1;
    field->type = ZINQMSG_STRING;
    *data_type = zinqMsgData_MallocBlock;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqConvert_DateTime(zinqMsgField *field, zinq_u8 type,
                                             zinqMsgDataType *data_type) noexcept
{
    if (badArgs(field, data_type)) return ZINQ_INVALID_ARG;
    if (type != ZINQMSG_STRING) return ZINQ_CONVERSION_FAILED;
    // The text is built on the stack because setText makes the heap copy at its exact length. The
    // returned count is used as the length without the NUL, which setText adds itself.
    char text[zinq::kDateTimeTextSize];
    const int n = _zinqDateTime_ToText(&field->data.date, text, sizeof text);
    if (n < 0) return ZINQ_CONVERSION_FAILED;
    return setText(field, text, static_cast<size_t>(n), data_type);
}

extern "C" zinq_status _zinqConvert_Opaque(zinqMsgField *field, zinq_u8 type,
                                           zinqMsgDataType *data_type) noexcept
{
    if (badArgs(field, data_type)) return ZINQ_INVALID_ARG;
    if (type != ZINQMSG_STRING) return ZINQ_CONVERSION_FAILED;
    // Shows only the length, never the content: 12 bytes give "[12 opaque bytes]". The size is
    // passed by value, so it is read before setText replaces it with the size of the text.
    return setFormatted(field, data_type, "[%" PRIu32 " opaque bytes]", field->size);
}

extern "C" zinq_status _zinqConvert_Xml(zinqMsgField *field, zinq_u8 type,
                                        zinqMsgDataType *data_type) noexcept
{
    if (badArgs(field, data_type)) return ZINQ_INVALID_ARG;
    if (type != ZINQMSG_STRING) return ZINQ_CONVERSION_FAILED;
    return setFormatted(field, data_type, "[XML document: %" PRIu32 " bytes]", field->size);
}

// Shares the parser below, so a STRING asked for as STRING fails as well: there is no copy from
// text to text.
extern "C" zinq_status _zinqConvert_String(zinqMsgField *field, zinq_u8 type,
                                           zinqMsgDataType *data_type) noexcept
{
    return _zinqConvert_ParseString(field, type, data_type);
}

extern "C" zinq_status _zinqConvert_ParseString(zinqMsgField *field, zinq_u8 type,
                                                zinqMsgDataType *data_type) noexcept
{
    if (badArgs(field, data_type)) return ZINQ_INVALID_ARG;
    // Size 0 has to be refused first, as the test for the final NUL reads the byte at size - 1.
    if (field->data.str == nullptr || field->size == 0) return ZINQ_CONVERSION_FAILED;
    // A value without its final NUL is parsed from a terminated copy.
    const char *text = field->data.str;
    char *copy = nullptr;
    if (text[field->size - 1] != '\0') {
        copy = static_cast<char *>(malloc(size_t{field->size} + 1));
        if (copy == nullptr) return ZINQ_NO_MEMORY;
        memcpy(copy, text, field->size);
        copy[field->size] = '\0';
        text = copy;
    }
    // Parsing fills a separate record, so a text that does not read leaves the field as it was.
    zinqMsgField result{};
    const bool ok = parseScalar(text, type, &result);
    // The copy can go at once, since the parsed result holds plain values and no pointer into the
    // text. For a text that was already terminated this frees null, which does nothing.
    free(copy);
    if (!ok) return ZINQ_CONVERSION_FAILED;
    field->data = result.data;
    field->size = result.size;
    // Count and type are set here because parseScalar fills them in only for BOOL.
    field->count = 1;
    field->type = type;
    *data_type = zinqMsgData_WireReference;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqConvert_Bool(zinqMsgField *field, zinq_u8 type,
                                         zinqMsgDataType *data_type) noexcept
{
    if (badArgs(field, data_type)) return ZINQ_INVALID_ARG;
    // Only the value 1 is true.
    const bool value = field->data.boolean == 1;
    if (type == ZINQMSG_STRING) {
        setConstantText(field, value ? "true" : "false", data_type);
        return ZINQ_OK;
    }
    // BOOL is not in the numeric table, so BOOL to BOOL is refused here although storeNumber would
    // accept it.
    if (scalarType(type) == nullptr) return ZINQ_CONVERSION_FAILED;
    return storeNumber(field, toNumber(zinq_i64{value ? 1 : 0}), type, data_type);
}

// The ten numeric scalar converters share one routine, which goes by field->type and not by the
// function called. An I8 of -1 becomes 65535 as U16.
extern "C" zinq_status _zinqConvert_I8(zinqMsgField *field, zinq_u8 type,
                                       zinqMsgDataType *data_type) noexcept
{
    return convertNumber(field, type, data_type);
}

extern "C" zinq_status _zinqConvert_U8(zinqMsgField *field, zinq_u8 type,
                                       zinqMsgDataType *data_type) noexcept
{
    return convertNumber(field, type, data_type);
}

// Narrowing keeps the low byte: 300 becomes 44 as I8 or U8.
extern "C" zinq_status _zinqConvert_I16(zinqMsgField *field, zinq_u8 type,
                                        zinqMsgDataType *data_type) noexcept
{
    return convertNumber(field, type, data_type);
}

extern "C" zinq_status _zinqConvert_U16(zinqMsgField *field, zinq_u8 type,
                                        zinqMsgDataType *data_type) noexcept
{
    return convertNumber(field, type, data_type);
}

// 70000 asked for as U16 gives 4464, which is 70000 - 65536; no error is reported.
extern "C" zinq_status _zinqConvert_I32(zinqMsgField *field, zinq_u8 type,
                                        zinqMsgDataType *data_type) noexcept
{
    return convertNumber(field, type, data_type);
}

extern "C" zinq_status _zinqConvert_U32(zinqMsgField *field, zinq_u8 type,
                                        zinqMsgDataType *data_type) noexcept
{
    return convertNumber(field, type, data_type);
}

// Large values lose digits as F64, which holds integers exactly only up to 2^53: 9007199254740993
// becomes 9007199254740992.
extern "C" zinq_status _zinqConvert_I64(zinqMsgField *field, zinq_u8 type,
                                        zinqMsgDataType *data_type) noexcept
{
    return convertNumber(field, type, data_type);
}

// Values from 2^63 upward turn negative as I64: 18446744073709551615 gives -1.
extern "C" zinq_status _zinqConvert_U64(zinqMsgField *field, zinq_u8 type,
                                        zinqMsgDataType *data_type) noexcept
{
    return convertNumber(field, type, data_type);
}

extern "C" zinq_status _zinqConvert_F32(zinqMsgField *field, zinq_u8 type,
                                        zinqMsgDataType *data_type) noexcept
{
    return convertNumber(field, type, data_type);
}

extern "C" zinq_status _zinqConvert_F64(zinqMsgField *field, zinq_u8 type,
                                        zinqMsgDataType *data_type) noexcept
{
    return convertNumber(field, type, data_type);
}

extern "C" zinq_status _zinqConvert_IPPORT16(zinqMsgField *field, zinq_u8 type,
                                             zinqMsgDataType *data_type) noexcept
{
    if (badArgs(field, data_type)) return ZINQ_INVALID_ARG;
    // The integer targets listed here all hold the highest port, 65535, so no accepted conversion
    // can cut the number.
    if (type != ZINQMSG_STRING && type != ZINQMSG_U16 && type != ZINQMSG_I32 &&
        type != ZINQMSG_U32)
        return ZINQ_CONVERSION_FAILED;
    // The field holds network byte order: the bytes 1F 90 give port 8080 on any machine.
    const zinq_u16 port = ntohs(field->data.ipport16);
    return storeNumber(field, toNumber(zinq_i64{port}), type, data_type);
}

extern "C" zinq_status _zinqConvert_IPADDR32(zinqMsgField *field, zinq_u8 type,
                                             zinqMsgDataType *data_type) noexcept
{
    if (badArgs(field, data_type)) return ZINQ_INVALID_ARG;
    const zinq_u32 addr = ntohl(field->data.ipaddr32);
    if (type == ZINQMSG_U32) return storeNumber(field, toNumber(zinq_u64{addr}), type, data_type);
    if (type != ZINQMSG_STRING) return ZINQ_CONVERSION_FAILED;
    char text[16];
    const zinq_u32 n = _zinqConvert_IPADDR32ToDotStrBuf(addr, text, sizeof text);
    if (n == 0) return ZINQ_CONVERSION_FAILED;
    // The count returned above includes the NUL, and setText wants the length without it.
    return setText(field, text, n - 1, data_type);
}

// The ten numeric array converters share one routine as well, chosen by field->type. As a U8 array
// these elements stay in place, so -1 then reads as 255.
extern "C" zinq_status _zinqConvert_I8Array(zinqMsgField *field, zinq_u8 type,
                                            zinqMsgDataType *data_type) noexcept
{
    return convertArray(field, type, data_type);
}

// A U8 array can become an F64 array but neither an I64 nor a U64 array.
extern "C" zinq_status _zinqConvert_U8Array(zinqMsgField *field, zinq_u8 type,
                                            zinqMsgDataType *data_type) noexcept
{
    return convertArray(field, type, data_type);
}

extern "C" zinq_status _zinqConvert_I16Array(zinqMsgField *field, zinq_u8 type,
                                             zinqMsgDataType *data_type) noexcept
{
    return convertArray(field, type, data_type);
}

extern "C" zinq_status _zinqConvert_U16Array(zinqMsgField *field, zinq_u8 type,
                                             zinqMsgDataType *data_type) noexcept
{
    return convertArray(field, type, data_type);
}

// To a U32 array the bits are copied into a new block, which the field then reports as
// MallocBlock.
extern "C" zinq_status _zinqConvert_I32Array(zinqMsgField *field, zinq_u8 type,
                                             zinqMsgDataType *data_type) noexcept
{
    return convertArray(field, type, data_type);
}

extern "C" zinq_status _zinqConvert_U32Array(zinqMsgField *field, zinq_u8 type,
                                             zinqMsgDataType *data_type) noexcept
{
    return convertArray(field, type, data_type);
}

// As an F64 array the elements keep their width, yet each one is converted and not copied as bits.
extern "C" zinq_status _zinqConvert_I64Array(zinqMsgField *field, zinq_u8 type,
                                             zinqMsgDataType *data_type) noexcept
{
    return convertArray(field, type, data_type);
}

extern "C" zinq_status _zinqConvert_U64Array(zinqMsgField *field, zinq_u8 type,
                                             zinqMsgDataType *data_type) noexcept
{
    return convertArray(field, type, data_type);
}

// As text, elements print with six decimals, so 1.5 in an array reads "[1.500000]", where the F32
// scalar gives "1.5".
extern "C" zinq_status _zinqConvert_F32Array(zinqMsgField *field, zinq_u8 type,
                                             zinqMsgDataType *data_type) noexcept
{
    return convertArray(field, type, data_type);
}

// As text, elements print with %g, so 1.5 reads "[1.5]". As an I8 array each one passes through
// 32-bit signed first, so 300.7 gives 44.
extern "C" zinq_status _zinqConvert_F64Array(zinqMsgField *field, zinq_u8 type,
                                             zinqMsgDataType *data_type) noexcept
{
    return convertArray(field, type, data_type);
}

extern "C" zinq_status _zinqConvert_StringArray(zinqMsgField *field, zinq_u8 type,
                                                zinqMsgDataType *data_type) noexcept
{
    if (badArgs(field, data_type)) return ZINQ_INVALID_ARG;
    if (type != ZINQMSG_STRING) return ZINQ_CONVERSION_FAILED;
    return stringArrayText(field, data_type);
}

// Builds one text from the text forms of the elements, separated by blanks and without quotes. No
// other target exists.
extern "C" zinq_status _zinqConvert_MsgArray(zinqMsgField *field, zinq_u8 type,
                                             zinqMsgDataType *data_type) noexcept
{
    if (badArgs(field, data_type)) return ZINQ_INVALID_ARG;
    if (type != ZINQMSG_STRING) return ZINQ_CONVERSION_FAILED;
    return msgArrayText(field, data_type);
}

// Accepts any two names, null included, and changes nothing. The converters here copy text byte
// for byte, with no code page applied.
extern "C" zinq_status zinq_SetCodePages(const char *, const char *) noexcept
{
    return ZINQ_OK;
}
