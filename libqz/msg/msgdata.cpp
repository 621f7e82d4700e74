// The message image: size prefixes, field layout, the per-type encoders and decoders and the
// handler tables through which the message object reaches them.
//
// Decoders trust only the field's own size prefix, which the walk has checked against the
// image: every length found inside a value (nested images, string and message arrays, XML) is
// bounded by it, because received images are outside input.
#include "libqz/msg/msgdata.h"
#include "libqz/msg/trace.h"

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "libqz/base/byteorder.h"
#include "libqz/msg/convert.h"
#include "libqz/base/datetime.h"
#include "libqz/subject/subject.h"

using zinq::kPrefix16;
using zinq::kPrefix32;

namespace {

// The largest data length a 32-bit prefix can carry: its count includes its own 4 bytes.
constexpr zinq_u32 kMaxDataSize = 0xFFFFFFFFu - 4;
// The XML encoder compresses behind this many bytes, room for the two prefixes it then writes.
constexpr zinq_u32 kXmlPrefixRoom = 10;
// The best compression deflate can reach: 1032 document bytes per compressed byte.
constexpr zinq_u32 kMaxDeflateRatio = 1032;

// ---- size prefixes ----

zinq_u8 *putPrefix(zinq_u8 *p, zinq_u32 n)
{
    if (n < zinq::kPrefix8Limit) {
        *p = static_cast<zinq_u8>(n);
        return p + 1;
    }
    if (n < zinq::kPrefix16Limit) {
        *p = kPrefix16;
        _zinq_set_u16(p + 1, static_cast<zinq_u16>(n + 2));
        return p + 3;
    }
    *p = kPrefix32;
    _zinq_set_u32(p + 1, n + 4);
    return p + 5;
}

// Reads a prefix that the caller knows to lie in readable bytes (the walk checked it). The
// long forms must count at least their own bytes.
zinq_status getPrefix(const zinq_u8 *p, zinq_u32 *prefixLen, zinq_u32 *n)
{
    if (*p < zinq::kPrefix8Limit) {
        *prefixLen = 1;
        *n = *p;
        return ZINQ_OK;
    }
    if (*p == kPrefix16) {
        zinq_u32 stored = _zinq_get_u16(p + 1);
        if (stored < 2) return ZINQ_INVALID_SIZE;
        *prefixLen = 3;
        *n = stored - 2;
        return ZINQ_OK;
    }
    if (*p == kPrefix32) {
        zinq_u32 stored = _zinq_get_u32(p + 1);
        if (stored < 4) return ZINQ_INVALID_SIZE;
        *prefixLen = 5;
        *n = stored - 4;
        return ZINQ_OK;
    }
    return ZINQ_INVALID_SIZE;
}

// Room for data of n bytes with its prefix, in 64 bits so that no sum wraps.
constexpr zinq_u64 withPrefix(zinq_u64 n)
{
    return n + (n < zinq::kPrefix8Limit ? 1 : n < zinq::kPrefix16Limit ? 3 : 5);
}

bool badBuffer(zinq_u8 **buffer, const zinqMsgField *field)
{
    return buffer == nullptr || *buffer == nullptr || field == nullptr;
}

bool badBuffer(const zinq_u8 *const *buffer, const zinqMsgField *field,
               const zinqMsgDataType *dataType)
{
    return buffer == nullptr || *buffer == nullptr || field == nullptr || dataType == nullptr;
}

// ---- numeric values of one width ----

// A number of Width bytes between host memory and the wire, at any alignment on both sides.
// Signed and unsigned integers and IEEE values of one width share their bytes, so one writer
// and one reader per width serve them all.
using GetElement = void (*)(zinq_u8 *out, const zinq_u8 *in);

template <zinq_u32 Width> void putElement(zinq_u8 *out, const zinq_u8 *in)
{
    if constexpr (Width == 1) {
        *out = *in;
    } else if constexpr (Width == 2) {
        zinq_u16 v;
        memcpy(&v, in, sizeof v);
        _zinq_set_u16(out, v);
    } else if constexpr (Width == 4) {
        zinq_u32 v;
        memcpy(&v, in, sizeof v);
        _zinq_set_u32(out, v);
    } else {
        static_assert(Width == 8);
        zinq_i64 v;
        memcpy(&v, in, sizeof v);
        _zinq_set_i64(out, v);
    }
}

template <zinq_u32 Width> void getElement(zinq_u8 *out, const zinq_u8 *in)
{
    if constexpr (Width == 1) {
        *out = *in;
    } else if constexpr (Width == 2) {
        zinq_u16 v = _zinq_get_u16(in);
        memcpy(out, &v, sizeof v);
    } else if constexpr (Width == 4) {
        zinq_u32 v = _zinq_get_u32(in);
        memcpy(out, &v, sizeof v);
    } else {
        static_assert(Width == 8);
        zinq_i64 v = _zinq_get_i64(in);
        memcpy(out, &v, sizeof v);
    }
}

// Ports and addresses are held in network order already: their bytes move unchanged.
template <zinq_u32 Width> void copyElement(zinq_u8 *out, const zinq_u8 *in)
{
    memcpy(out, in, Width);
}

// Every member of the value union starts at its first byte, so a scalar's host bytes are the
// union's first width bytes whatever its type.
zinq_u8 *valueBytes(zinqMsgField *field)
{
    return reinterpret_cast<zinq_u8 *>(&field->data);
}

const zinq_u8 *valueBytes(const zinqMsgField *field)
{
    return reinterpret_cast<const zinq_u8 *>(&field->data);
}

// ---- generic wire codes ----

// The specific type that a generic wire code stands for at a given width, and how its value
// comes off the wire.
struct GenericWidth {
    zinq_u8 wireType;
    zinq_u8 width;
    zinq_u8 type;
    GetElement load;
};

constexpr GenericWidth kGenericWidths[] = {
    {ZINQMSG_IPDATA, 2, ZINQMSG_IPPORT16, copyElement<2>},
    {ZINQMSG_IPDATA, 4, ZINQMSG_IPADDR32, copyElement<4>},
    {ZINQMSG_INT, 1, ZINQMSG_I8, getElement<1>},
    {ZINQMSG_INT, 2, ZINQMSG_I16, getElement<2>},
    {ZINQMSG_INT, 4, ZINQMSG_I32, getElement<4>},
    {ZINQMSG_INT, 8, ZINQMSG_I64, getElement<8>},
    {ZINQMSG_UINT, 1, ZINQMSG_U8, getElement<1>},
    {ZINQMSG_UINT, 2, ZINQMSG_U16, getElement<2>},
    {ZINQMSG_UINT, 4, ZINQMSG_U32, getElement<4>},
    {ZINQMSG_UINT, 8, ZINQMSG_U64, getElement<8>},
    {ZINQMSG_REAL, 4, ZINQMSG_F32, getElement<4>},
    {ZINQMSG_REAL, 8, ZINQMSG_F64, getElement<8>},
};

// nullptr when the generic code has no type of that width.
const GenericWidth *genericWidth(zinq_u8 wireType, zinq_u8 width)
{
    for (const auto &g : kGenericWidths)
        if (g.wireType == wireType && g.width == width) return &g;
    return nullptr;
}

// 0 when the generic code has no type of that width.
zinq_u8 specificType(zinq_u8 wireType, zinq_u8 width)
{
    const GenericWidth *g = genericWidth(wireType, width);
    return g != nullptr ? g->type : 0;
}

// A scalar under a generic code: the width byte names the specific type, the value follows.
template <zinq_u8 WireType>
zinq_status decodeGeneric(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *dataType)
{
    if (badBuffer(buffer, field, dataType)) return ZINQ_INVALID_ARG;
    const zinq_u8 *p = *buffer;
    const GenericWidth *g = genericWidth(WireType, p[0]);
    if (g == nullptr) return ZINQ_INVALID_SIZE;
    g->load(valueBytes(field), p + 1);
    field->type = g->type;
    field->size = g->width;
    field->count = 1;
    *buffer = p + 1 + g->width;
    return ZINQ_OK;
}

// ---- scalar encoders ----

// Checks a scalar record and room, writes the generic type code and the width byte, and leaves
// *value where the width bytes of the value go. A record whose size is not its type's width is
// refused rather than written with a width byte that does not match its data.
zinq_status beginScalar(zinq_u8 **buffer, zinq_u32 avail, const zinqMsgField *field,
                        zinq_u8 wireType, zinq_u32 width, zinq_u8 **value)
{
    if (badBuffer(buffer, field)) return ZINQ_INVALID_ARG;
    if (field->size != width) return ZINQ_INVALID_SIZE;
    if (avail < width + 1) return ZINQ_NO_MEMORY;
    zinq_u8 *p = *buffer;
    p[-1] = wireType;
    p[0] = static_cast<zinq_u8>(width);
    *value = p + 1;
    *buffer = p + 1 + width;
    return ZINQ_OK;
}

// A number of Width bytes under a generic code, big-endian.
template <zinq_u8 WireType, zinq_u32 Width>
zinq_status encodeNumber(zinq_u8 **buffer, zinq_u32 avail, const zinqMsgField *field)
{
    zinq_u8 *v = nullptr;
    zinq_status s = beginScalar(buffer, avail, field, WireType, Width, &v);
    if (s == ZINQ_OK) putElement<Width>(v, valueBytes(field));
    return s;
}

// ---- array encoders ----

// Numeric arrays: the prefix for size x count bytes, then each element big-endian.
template <zinq_u32 Width>
zinq_status encodeArray(zinq_u8 **buffer, zinq_u32 avail, const zinqMsgField *field)
{
    if (badBuffer(buffer, field)) return ZINQ_INVALID_ARG;
    if (field->size != Width) return ZINQ_INVALID_SIZE;
    const zinq_u64 length = zinq_u64{Width} * field->count;
    if (length > kMaxDataSize) return ZINQ_INVALID_SIZE;
    if (length != 0 && field->data.array == nullptr) return ZINQ_INVALID_ARG;
    if (withPrefix(length) > avail) return ZINQ_NO_MEMORY;
    zinq_u8 *p = putPrefix(*buffer, static_cast<zinq_u32>(length));
    const auto *in = static_cast<const zinq_u8 *>(field->data.array);
    for (zinq_u32 i = 0; i < field->count; ++i, p += Width, in += Width)
        putElement<Width>(p, in);
    *buffer = p;
    return ZINQ_OK;
}

// ---- array decoders ----

// Arrays of 16 bits and more: the elements go to a malloc'd block in host order; a remainder of
// the byte length that makes no whole element is ignored.
template <zinq_u32 Width>
zinq_status decodeWideArray(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *dataType)
{
    if (badBuffer(buffer, field, dataType)) return ZINQ_INVALID_ARG;
    const void *bytes = nullptr;
    zinq_u32 n = 0;
    if (zinq_status s = zinqMsgData_GetBytes(buffer, &bytes, &n); s != ZINQ_OK) return s;
    const zinq_u32 count = n / Width;
    void *block = nullptr;
    if (count != 0) {
        block = malloc(size_t{count} * Width);
        if (block == nullptr) return ZINQ_NO_MEMORY;
        const auto *in = static_cast<const zinq_u8 *>(bytes);
        auto *out = static_cast<zinq_u8 *>(block);
        for (zinq_u32 i = 0; i < count; ++i, in += Width, out += Width)
            getElement<Width>(out, in);
    }
    field->size = Width;
    field->count = count;
    field->data.array = block;
    *dataType = block != nullptr ? zinqMsgData_MallocBlock : zinqMsgData_Primitive;
    return ZINQ_OK;
}

// A value that stays in the image: `size` bytes at `value`, behind which reading goes on.
zinq_status referTo(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *dataType,
                    const zinq_u8 *value, zinq_u32 size)
{
    field->data.buf = value;
    field->size = size;
    field->count = 1;
    *dataType = zinqMsgData_WireReference;
    *buffer = value + size;
    return ZINQ_OK;
}

// ---- message images handed in as handles ----

// The stamped image of a message and its size; false when it cannot be had or its size word
// disagrees with the message's byte size.
bool imageOf(zinqMsg msg, const zinq_u8 **image, zinq_u32 *size)
{
    const void *bytes = nullptr;
    zinq_u32 n = 0;
    if (msg == nullptr || zinqMsg_GetByteSize(msg, &n) != ZINQ_OK ||
        zinqMsg_GetAsBytes(msg, &bytes) != ZINQ_OK || bytes == nullptr)
        return false;
    if (n < zinq::kMsgHeaderSize || _zinq_get_u32(bytes) != n) return false;
    *image = static_cast<const zinq_u8 *>(bytes);
    *size = n;
    return true;
}

bool zlibUsable()
{
    // Only the 1.x series is known to keep the stream format and calls used here.
    const char *version = zlibVersion();
    return version != nullptr && version[0] == '1';
}

// ---- handler tables ----

struct HandlerRow {
    zinq_u8 type;
    zinqMsgData_Encoder encode;
    zinqMsgData_Decoder decode;
    zinqMsgData_Converter convert;
};

// The handlers of the built-in types. Generic wire codes 10 to 13 only decode; the scalar
// integers decode through the generic decoder of their signedness, since a reader may meet
// their own codes as well.
constexpr HandlerRow kBuiltinHandlers[] = {
    // type                  encoder                  decoder                  converter
    {ZINQMSG_BADDATA,     nullptr,                 nullptr,                 _zinqConvert_BadData},
    {ZINQMSG_MSG,         _zinqEncode_Msg,         _zinqDecode_Msg,         _zinqConvert_Msg},
    {ZINQMSG_SUBJECT,     _zinqEncode_Subject,     _zinqDecode_Subject,     _zinqConvert_Subject},
    {ZINQMSG_DATETIME,    _zinqEncode_DateTime,    _zinqDecode_DateTime,    _zinqConvert_DateTime},
    {ZINQMSG_OPAQUE,      _zinqEncode_Opaque,      _zinqDecode_Opaque,      _zinqConvert_Opaque},
    {ZINQMSG_STRING,      _zinqEncode_String,      _zinqDecode_String,      _zinqConvert_String},
    {ZINQMSG_BOOL,        _zinqEncode_Bool,        _zinqDecode_Bool,        _zinqConvert_Bool},
    {ZINQMSG_IPDATA,      nullptr,                 _zinqDecode_IpData,      nullptr},
    {ZINQMSG_INT,         nullptr,                 _zinqDecode_INT,         nullptr},
    {ZINQMSG_UINT,        nullptr,                 _zinqDecode_UINT,        nullptr},
    {ZINQMSG_REAL,        nullptr,                 _zinqDecode_REAL,        nullptr},
    {ZINQMSG_I8,          _zinqEncode_I8,          _zinqDecode_INT,         _zinqConvert_I8},
    {ZINQMSG_U8,          _zinqEncode_U8,          _zinqDecode_UINT,        _zinqConvert_U8},
    {ZINQMSG_I16,         _zinqEncode_I16,         _zinqDecode_INT,         _zinqConvert_I16},
    {ZINQMSG_U16,         _zinqEncode_U16,         _zinqDecode_UINT,        _zinqConvert_U16},
    {ZINQMSG_I32,         _zinqEncode_I32,         _zinqDecode_INT,         _zinqConvert_I32},
    {ZINQMSG_U32,         _zinqEncode_U32,         _zinqDecode_UINT,        _zinqConvert_U32},
    {ZINQMSG_I64,         _zinqEncode_I64,         _zinqDecode_INT,         _zinqConvert_I64},
    {ZINQMSG_U64,         _zinqEncode_U64,         _zinqDecode_UINT,        _zinqConvert_U64},
    {ZINQMSG_NONE,        _zinqEncode_None,        _zinqDecode_None,        _zinqConvert_None},
    {ZINQMSG_F32,         _zinqEncode_F32,         _zinqDecode_REAL,        _zinqConvert_F32},
    {ZINQMSG_F64,         _zinqEncode_F64,         _zinqDecode_REAL,        _zinqConvert_F64},
    {ZINQMSG_IPPORT16,    _zinqEncode_IpData,      _zinqDecode_IpData,      _zinqConvert_IPPORT16},
    {ZINQMSG_IPADDR32,    _zinqEncode_IpData,      _zinqDecode_IpData,      _zinqConvert_IPADDR32},
    {ZINQMSG_I8ARRAY,     _zinqEncode_I8Array,     _zinqDecode_I8Array,     _zinqConvert_I8Array},
    {ZINQMSG_U8ARRAY,     _zinqEncode_I8Array,     _zinqDecode_I8Array,     _zinqConvert_U8Array},
    {ZINQMSG_I16ARRAY,    _zinqEncode_I16Array,    _zinqDecode_I16Array,    _zinqConvert_I16Array},
    {ZINQMSG_U16ARRAY,    _zinqEncode_I16Array,    _zinqDecode_I16Array,    _zinqConvert_U16Array},
    {ZINQMSG_I32ARRAY,    _zinqEncode_I32Array,    _zinqDecode_I32Array,    _zinqConvert_I32Array},
    {ZINQMSG_U32ARRAY,    _zinqEncode_I32Array,    _zinqDecode_I32Array,    _zinqConvert_U32Array},
    {ZINQMSG_I64ARRAY,    _zinqEncode_I64Array,    _zinqDecode_I64Array,    _zinqConvert_I64Array},
    {ZINQMSG_U64ARRAY,    _zinqEncode_I64Array,    _zinqDecode_I64Array,    _zinqConvert_U64Array},
    {ZINQMSG_F32ARRAY,    _zinqEncode_F32Array,    _zinqDecode_F32Array,    _zinqConvert_F32Array},
    {ZINQMSG_F64ARRAY,    _zinqEncode_F64Array,    _zinqDecode_F64Array,    _zinqConvert_F64Array},
    {ZINQMSG_XML,         _zinqEncode_Xml,         _zinqDecode_Xml,         _zinqConvert_Xml},
    {ZINQMSG_STRINGARRAY, _zinqEncode_StringArray, _zinqDecode_StringArray, _zinqConvert_StringArray},
    {ZINQMSG_MSGARRAY,    _zinqEncode_MsgArray,    _zinqDecode_MsgArray,    _zinqConvert_MsgArray},
};

constexpr zinq_u32 kFirstApplicationType = 128;

constexpr bool builtinRowsValid()
{
    zinq_u32 last = 0;
    bool first = true;
    for (const auto &row : kBuiltinHandlers) {
        if (row.type >= kFirstApplicationType || (!first && row.type <= last)) return false;
        last = row.type;
        first = false;
    }
    return true;
}
static_assert(builtinRowsValid(), "built-in handler rows must be sorted and below 128");

template <typename Slot> constexpr std::array<Slot, 256> column(Slot HandlerRow::*slot)
{
    std::array<Slot, 256> table{};
    for (const auto &row : kBuiltinHandlers) table[row.type] = row.*slot;
    return table;
}

// Indexed by type code; an empty slot means the type lacks that operation. Filled before any
// code runs and changed only by the registration calls, which applications make before they
// make or read messages of their types, so the tables take no lock.
constinit std::array<zinqMsgData_Encoder, 256> _encoders = column(&HandlerRow::encode);
constinit std::array<zinqMsgData_Decoder, 256> _decoders = column(&HandlerRow::decode);
constinit std::array<zinqMsgData_Converter, 256> _converters = column(&HandlerRow::convert);

} // namespace

// ---- size prefix helpers ----

extern "C" zinq_u32 zinqMsgData_ByteSize(zinq_u32 content_size) noexcept
{
    return static_cast<zinq_u32>(withPrefix(content_size));
}

extern "C" zinq_status zinqMsgData_SetSize(zinq_u8 **buffer, zinq_u32 size) noexcept
{
    if (buffer == nullptr || *buffer == nullptr) return ZINQ_INVALID_ARG;
    if (size > kMaxDataSize) return ZINQ_INVALID_SIZE;
    *buffer = putPrefix(*buffer, size);
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsgData_GetSize(const zinq_u8 **buffer, zinq_u32 *data_size) noexcept
{
    if (buffer == nullptr || *buffer == nullptr || data_size == nullptr) return ZINQ_INVALID_ARG;
    zinq_u32 prefixLen = 0;
    if (zinq_status s = getPrefix(*buffer, &prefixLen, data_size); s != ZINQ_OK) return s;
    *buffer += prefixLen;
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsgData_CopyBytes(zinq_u8 **buffer, const void *src,
                                             zinq_u32 len) noexcept
{
    if (buffer == nullptr || *buffer == nullptr || src == nullptr) return ZINQ_INVALID_ARG;
    if (len > kMaxDataSize) return ZINQ_INVALID_SIZE;
    zinq_u8 *p = putPrefix(*buffer, len);
    memcpy(p, src, len);
    *buffer = p + len;
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsgData_GetBytes(const zinq_u8 **buffer, const void **src,
                                            zinq_u32 *len) noexcept
{
    if (buffer == nullptr || *buffer == nullptr || src == nullptr || len == nullptr)
        return ZINQ_INVALID_ARG;
    zinq_u32 prefixLen = 0, n = 0;
    if (zinq_status s = getPrefix(*buffer, &prefixLen, &n); s != ZINQ_OK) return s;
    *src = *buffer + prefixLen;
    *len = n;
    *buffer += prefixLen + n;
    return ZINQ_OK;
}

extern "C" void *zinqMsgData_Malloc(zinq_u32 size) noexcept
{
    return malloc(size);
}

extern "C" zinq_u32 _zinqMsgData_PrefixLength(zinq_u32 data_size) noexcept
{
    return static_cast<zinq_u32>(withPrefix(data_size) - data_size);
}

extern "C" zinq_status _zinqMsgData_ReadPrefix(const zinq_u8 *p, zinq_u32 avail,
                                               zinq_u32 *prefix_len, zinq_u32 *data_size) noexcept
{
    if (avail < 1) return ZINQ_CORRUPT_MSG;
    if ((*p == kPrefix16 && avail < 3) || (*p == kPrefix32 && avail < 5)) return ZINQ_CORRUPT_MSG;
    return getPrefix(p, prefix_len, data_size);
}

// ---- image layout ----

extern "C" void _zinqMsgData_StampHeader(zinq_u8 *image, zinq_u32 size) noexcept
{
    _zinq_set_u32(image, size);
    _zinq_set_u32(image + 4, zinq::kMsgMagic);
}

extern "C" zinq_bool _zinqMsgData_HasMagic(const zinq_u8 *image) noexcept
{
    return _zinq_get_u32(image + 4) == zinq::kMsgMagic ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_status _zinqMsgData_ScanField(const zinq_u8 *image, zinq_u32 offset,
                                              zinq_u32 end, _zinqMsgFieldExtent *out) noexcept
{
    if (offset >= end) return ZINQ_CORRUPT_MSG;
    const zinq_u32 remaining = end - offset;
    const zinq_u8 *f = image + offset;
    const zinq_u32 nameSkip = f[0];
    // The L byte, the name area, the type byte and the first prefix byte.
    const zinq_u32 head = nameSkip + 3;
    if (remaining < head) return ZINQ_CORRUPT_MSG;

    // The name area ends in an identifier exactly when the byte two before its end is the name's
    // NUL (position 0 is the L byte itself, so L = 2 never qualifies).
    zinq_u32 nameLen = nameSkip;
    zinq_u16 id = 0;
    if (nameSkip >= 2 && f[nameSkip - 2] == 0) {
        nameLen = nameSkip - 2;
        id = _zinq_get_u16(f + nameSkip - 1);
    } else if (nameSkip != 0 && f[nameSkip] != 0) {
        return ZINQ_CORRUPT_MSG;
    }

    zinq_u32 prefixLen = 0, dataSize = 0;
    if (_zinqMsgData_ReadPrefix(f + nameSkip + 2, remaining - (nameSkip + 2), &prefixLen,
                                &dataSize) != ZINQ_OK)
        return ZINQ_CORRUPT_MSG;
    const zinq_u64 length = zinq_u64{nameSkip} + 2 + prefixLen + dataSize;
    if (length > remaining) return ZINQ_CORRUPT_MSG;

    out->name_index = offset + 1;
    out->name_len = nameLen;
    out->name_skip = nameSkip;
    out->id = id;
    out->wire_type = f[nameSkip + 1];
    out->length = static_cast<zinq_u32>(length);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqMsgData_WalkFields(const zinq_u8 *image, zinq_u32 begin, zinq_u32 end,
                                               _zinqMsgData_FieldVisitor visit,
                                               void *closure) noexcept
{
    zinq_u32 offset = begin;
    while (offset < end) {
        _zinqMsgFieldExtent field;
        if (zinq_status s = _zinqMsgData_ScanField(image, offset, end, &field); s != ZINQ_OK)
            return s;
        if (visit != nullptr) {
            if (zinq_status s = visit(closure, &field); s != ZINQ_OK) return s;
        }
        offset += field.length;
    }
    return offset == end ? ZINQ_OK : ZINQ_CORRUPT_MSG;
}

extern "C" zinq_u8 _zinqMsgData_ReportedType(const zinq_u8 *type) noexcept
{
    const zinq_u8 specific = specificType(type[0], type[1]);
    return specific != 0 ? specific : type[0];
}

extern "C" zinq_status _zinqMsgData_WriteField(zinq_u8 *pos, zinq_u32 avail,
                                               const zinqMsgField *field,
                                               zinq_u32 *written) noexcept
{
    if (pos == nullptr || written == nullptr) return ZINQ_INVALID_ARG;
    if (field == nullptr) return ZINQ_INVALID_FIELD;
    const size_t nameLen = field->name != nullptr ? strlen(field->name) + 1 : 0;
    if (nameLen > zinq::kMsgMaxNameLength) return ZINQ_INVALID_NAME;
    if (field->name == nullptr && field->id != 0) return ZINQ_NOT_PERMITTED;
    if (!_zinqMsgData_HasEncoder(field->type)) return ZINQ_INVALID_TYPE;
    const zinq_u32 nameSkip = static_cast<zinq_u32>(nameLen) + (field->id != 0 ? 2 : 0);
    const zinq_u32 head = nameSkip + 2;
    if (avail < head) return ZINQ_NO_MEMORY;

    pos[0] = static_cast<zinq_u8>(nameSkip);
    if (nameLen != 0) memcpy(pos + 1, field->name, nameLen);
    if (field->id != 0) _zinq_set_u16(pos + 1 + nameLen, field->id);
    pos[1 + nameSkip] = field->type;
    zinq_u8 *p = pos + head;
    if (zinq_status s = _zinqMsgData_Encode(field->type, &p, avail - head, field); s != ZINQ_OK)
        return s;
    *written = static_cast<zinq_u32>(p - pos);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqMsgData_ReadField(const zinq_u8 *image,
                                              const _zinqMsgFieldExtent *extent,
                                              zinqMsgField *field,
                                              zinqMsgDataType *data_type) noexcept
{
    if (image == nullptr || extent == nullptr || field == nullptr || data_type == nullptr)
        return ZINQ_INVALID_ARG;
    const zinq_u8 *type = image + extent->name_index + extent->name_skip;
    *field = zinqMsgField{};
    field->name = extent->name_len != 0
                      ? reinterpret_cast<const char *>(image + extent->name_index)
                      : nullptr;
    field->id = extent->id;
    field->type = *type;
    *data_type = zinqMsgData_Primitive;
    const zinq_u8 *p = type + 1;
    return _zinqMsgData_Decode(*type, &p, field, data_type);
}

// ---- handler slots ----

extern "C" zinq_bool _zinqMsgData_HasEncoder(zinq_u8 type) noexcept
{
    return _encoders[type] != nullptr ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool _zinqMsgData_HasDecoder(zinq_u8 type) noexcept
{
    return _decoders[type] != nullptr ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool _zinqMsgData_HasConverter(zinq_u8 type) noexcept
{
    return _converters[type] != nullptr ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_status _zinqMsgData_Encode(zinq_u8 type, zinq_u8 **buffer, zinq_u32 mem_available,
                                           const zinqMsgField *field) noexcept
{
    zinqMsgData_Encoder encode = _encoders[type];
    if (encode == nullptr) return ZINQ_INVALID_TYPE;
    return encode(buffer, mem_available, field);
}

extern "C" zinq_status _zinqMsgData_Decode(zinq_u8 type, const zinq_u8 **buffer,
                                           zinqMsgField *field,
                                           zinqMsgDataType *data_type) noexcept
{
    zinqMsgData_Decoder decode = _decoders[type];
    if (decode == nullptr) return ZINQ_INVALID_TYPE;
    return decode(buffer, field, data_type);
}

extern "C" zinq_status _zinqMsgData_Convert(zinqMsgField *field, zinq_u8 type,
                                            zinqMsgDataType *data_type) noexcept
{
    if (field == nullptr || data_type == nullptr) return ZINQ_INVALID_ARG;
    zinqMsgData_Converter convert = _converters[field->type];
    if (convert == nullptr) return ZINQ_CONVERSION_FAILED;
    return convert(field, type, data_type);
}

static zinq_status installHandlers(zinq_u8 type, zinqMsgData_Encoder encoder,
                                   zinqMsgData_Decoder decoder, zinqMsgData_Converter converter)
{
    if (type < kFirstApplicationType) return ZINQ_RESERVED_HANDLER;
    _encoders[type] = encoder;
    _decoders[type] = decoder;
    _converters[type] = converter;
    return ZINQ_OK;
}

extern "C" zinq_status zinqMsg_SetHandlers(zinq_u8 type, zinqMsgData_Encoder encoder,
                                           zinqMsgData_Decoder decoder,
                                           zinqMsgData_Converter converter) noexcept
{
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_SetHandlers(%u, %p, %p, %p)", static_cast<unsigned>(type),
               reinterpret_cast<void *>(encoder), reinterpret_cast<void *>(decoder),
               reinterpret_cast<void *>(converter));
    return installHandlers(type, encoder, decoder, converter);
}

extern "C" zinq_status zinqMsg_SetOpaqueHandlers(zinq_u8 type) noexcept
{
    ZINQ_TRACE(TRACE_MSG_DETAIL, "zinqMsg_SetOpaqueHandlers(%u)", static_cast<unsigned>(type));
    return installHandlers(type, _zinqEncode_Opaque, _zinqDecode_Opaque, _zinqConvert_Opaque);
}

// ---- encoders ----

extern "C" zinq_status _zinqEncode_Msg(zinq_u8 **buffer, zinq_u32 mem_available,
                                       const zinqMsgField *field) noexcept
{
    if (badBuffer(buffer, field)) return ZINQ_INVALID_ARG;
    const zinq_u8 *image = nullptr;
    zinq_u32 size = 0;
    if (!imageOf(field->data.msg, &image, &size)) return ZINQ_INVALID_ARG;
    // The nested image's size word is the prefix number, so the record must agree with it.
    if (field->size != size) return ZINQ_INVALID_SIZE;
    if (zinq_u64{size} + 1 > mem_available) return ZINQ_NO_MEMORY;
    zinq_u8 *p = *buffer;
    p[0] = kPrefix32;
    memmove(p + 1, image, size);
    *buffer = p + 1 + size;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqEncode_Subject(zinq_u8 **buffer, zinq_u32 mem_available,
                                           const zinqMsgField *field) noexcept
{
    if (badBuffer(buffer, field) || field->data.buf == nullptr) return ZINQ_INVALID_ARG;
    // The subject's own length word is the prefix number, so the record must agree with it.
    if (field->size < 3 || _zinq_get_u16(field->data.buf) != field->size)
        return ZINQ_INVALID_SIZE;
    if (zinq_u64{field->size} + 1 > mem_available) return ZINQ_NO_MEMORY;
    zinq_u8 *p = *buffer;
    p[0] = kPrefix16;
    memcpy(p + 1, field->data.buf, field->size);
    *buffer = p + 1 + field->size;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqEncode_DateTime(zinq_u8 **buffer, zinq_u32 mem_available,
                                            const zinqMsgField *field) noexcept
{
    if (badBuffer(buffer, field)) return ZINQ_INVALID_ARG;
    const zinqMsgDateTime &t = field->data.date;
    if (field->size < zinq::kDateTimeFieldSize || t.sec < zinq::kDateTimeMinSeconds ||
        t.sec > zinq::kDateTimeMaxSeconds || t.nsec > zinq::kDateTimeMaxNanoseconds)
        return ZINQ_INVALID_ARG;
    if (mem_available < zinq::kDateTimeWireSize + 1) return ZINQ_NO_MEMORY;
    zinq_u8 *p = *buffer;
    p[0] = zinq::kDateTimeWireSize;
    _zinqDateTime_Pack(p + 1, t.sec, t.nsec);
    *buffer = p + 1 + zinq::kDateTimeWireSize;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqEncode_Opaque(zinq_u8 **buffer, zinq_u32 mem_available,
                                          const zinqMsgField *field) noexcept
{
    if (badBuffer(buffer, field)) return ZINQ_INVALID_ARG;
    if (field->size != 0 && field->data.buf == nullptr) return ZINQ_INVALID_ARG;
    if (field->size > kMaxDataSize) return ZINQ_INVALID_SIZE;
    if (withPrefix(field->size) > mem_available) return ZINQ_NO_MEMORY;
    zinq_u8 *p = putPrefix(*buffer, field->size);
    if (field->size != 0) memcpy(p, field->data.buf, field->size);
    *buffer = p + field->size;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqEncode_String(zinq_u8 **buffer, zinq_u32 mem_available,
                                          const zinqMsgField *field) noexcept
{
    if (badBuffer(buffer, field)) return ZINQ_INVALID_ARG;
    // Without a size the text's own length with its NUL; without text an empty value.
    zinq_u64 size = field->size;
    if (size != 0 && field->data.str == nullptr) return ZINQ_INVALID_ARG;
    if (size == 0 && field->data.str != nullptr) size = strlen(field->data.str) + 1;
    if (size > kMaxDataSize) return ZINQ_INVALID_SIZE;
    if (withPrefix(size) > mem_available) return ZINQ_NO_MEMORY;
    zinq_u8 *p = putPrefix(*buffer, static_cast<zinq_u32>(size));
    if (size != 0) memcpy(p, field->data.str, size);
    *buffer = p + size;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqEncode_Bool(zinq_u8 **buffer, zinq_u32 mem_available,
                                        const zinqMsgField *field) noexcept
{
    if (badBuffer(buffer, field)) return ZINQ_INVALID_ARG;
    if (mem_available < 2) return ZINQ_NO_MEMORY;
    zinq_u8 *p = *buffer;
    p[0] = 1;
    p[1] = static_cast<zinq_u8>(field->data.boolean);
    *buffer = p + 2;
    return ZINQ_OK;
}

// The fixed-width numbers and the numeric arrays: instances of the templates above. Integers
// and IEEE values of one width share their element writers.
#define ZINQMSG_ENCODER(Name, ...)                                                                 \
    extern "C" zinq_status _zinqEncode_##Name(zinq_u8 **buffer, zinq_u32 mem_available,           \
                                              const zinqMsgField *field) noexcept                 \
    {                                                                                              \
        return __VA_ARGS__(buffer, mem_available, field);                                          \
    }

ZINQMSG_ENCODER(I8, encodeNumber<ZINQMSG_INT, 1>)
ZINQMSG_ENCODER(U8, encodeNumber<ZINQMSG_UINT, 1>)
ZINQMSG_ENCODER(I16, encodeNumber<ZINQMSG_INT, 2>)
ZINQMSG_ENCODER(U16, encodeNumber<ZINQMSG_UINT, 2>)
ZINQMSG_ENCODER(I32, encodeNumber<ZINQMSG_INT, 4>)
ZINQMSG_ENCODER(U32, encodeNumber<ZINQMSG_UINT, 4>)
ZINQMSG_ENCODER(I64, encodeNumber<ZINQMSG_INT, 8>)
ZINQMSG_ENCODER(U64, encodeNumber<ZINQMSG_UINT, 8>)
ZINQMSG_ENCODER(F32, encodeNumber<ZINQMSG_REAL, 4>)
ZINQMSG_ENCODER(F64, encodeNumber<ZINQMSG_REAL, 8>)
ZINQMSG_ENCODER(I8Array, encodeArray<1>)
ZINQMSG_ENCODER(I16Array, encodeArray<2>)
ZINQMSG_ENCODER(I32Array, encodeArray<4>)
ZINQMSG_ENCODER(I64Array, encodeArray<8>)
ZINQMSG_ENCODER(F32Array, encodeArray<4>)
ZINQMSG_ENCODER(F64Array, encodeArray<8>)

#undef ZINQMSG_ENCODER

extern "C" zinq_status _zinqEncode_None(zinq_u8 **buffer, zinq_u32 mem_available,
                                        const zinqMsgField *field) noexcept
{
    if (badBuffer(buffer, field)) return ZINQ_INVALID_ARG;
    if (mem_available < 1) return ZINQ_NO_MEMORY;
    **buffer = 0;
    *buffer += 1;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqEncode_IpData(zinq_u8 **buffer, zinq_u32 mem_available,
                                          const zinqMsgField *field) noexcept
{
    if (badBuffer(buffer, field)) return ZINQ_INVALID_ARG;
    // The width tells the reader port from address, so it must be the type's own.
    const bool port = field->size == 2 && field->type != ZINQMSG_IPADDR32;
    const bool addr = field->size == 4 && field->type != ZINQMSG_IPPORT16;
    if (!port && !addr) return ZINQ_INVALID_SIZE;
    zinq_u8 *v = nullptr;
    zinq_status s = beginScalar(buffer, mem_available, field, ZINQMSG_IPDATA, field->size, &v);
    if (s != ZINQ_OK) return s;
    if (port)
        _zinq_set_ipport16(v, field->data.ipport16);
    else
        _zinq_set_ipaddr32(v, field->data.ipaddr32);
    return ZINQ_OK;
}

extern "C" zinq_status _zinqEncode_Xml(zinq_u8 **buffer, zinq_u32 mem_available,
                                       const zinqMsgField *field) noexcept
{
    if (badBuffer(buffer, field) || field->data.buf == nullptr) return ZINQ_INVALID_ARG;
    if (!zlibUsable()) return ZINQ_ENCODER_FAILED;
    zinq_u8 *p = *buffer;
    const zinq_u32 size = field->size;
    // No reader would take a larger document.
    if (size > zinq::kMaxXmlDocument) return ZINQ_INVALID_SIZE;
    zinq_u32 compressed = 0;
    if (size != 0) {
        // Compress behind room for the two prefixes, whose lengths depend on the result.
        if (mem_available <= kXmlPrefixRoom) return ZINQ_NO_MEMORY;
        uLongf room = mem_available - kXmlPrefixRoom;
        if (compress(p + kXmlPrefixRoom, &room, static_cast<const Bytef *>(field->data.buf),
                     size) != Z_OK)
            return ZINQ_NO_MEMORY;
        compressed = static_cast<zinq_u32>(room);
    } else if (mem_available < 2) {
        // An empty document is stored as itself: an inner size of 0 and no data.
        return ZINQ_NO_MEMORY;
    }
    const zinq_u32 inner = _zinqMsgData_PrefixLength(size);
    const zinq_u64 outerData = zinq_u64{compressed} + inner;
    if (outerData > kMaxDataSize) return ZINQ_INVALID_SIZE;
    zinq_u8 *q = putPrefix(p, static_cast<zinq_u32>(outerData));
    q = putPrefix(q, size);
    if (compressed != 0) memmove(q, p + kXmlPrefixRoom, compressed);
    *buffer = q + compressed;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqEncode_StringArray(zinq_u8 **buffer, zinq_u32 mem_available,
                                               const zinqMsgField *field) noexcept
{
    if (badBuffer(buffer, field) || field->data.array == nullptr) return ZINQ_INVALID_ARG;
    const auto *texts = static_cast<const char *const *>(field->data.array);
    // The recorded size is what the prefix announces; the texts must fill exactly that.
    zinq_u64 total = 4;
    for (zinq_u32 i = 0; i < field->count; ++i) {
        if (texts[i] == nullptr) return ZINQ_INVALID_ARG;
        total += strlen(texts[i]) + 1;
    }
    if (total != field->size) return ZINQ_INVALID_SIZE;
    if (withPrefix(total) > mem_available) return ZINQ_NO_MEMORY;
    zinq_u8 *p = putPrefix(*buffer, field->size);
    _zinq_set_u32(p, field->count);
    p += 4;
    for (zinq_u32 i = 0; i < field->count; ++i) {
        const size_t n = strlen(texts[i]) + 1;
        memcpy(p, texts[i], n);
        p += n;
    }
    *buffer = p;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqEncode_MsgArray(zinq_u8 **buffer, zinq_u32 mem_available,
                                            const zinqMsgField *field) noexcept
{
    if (badBuffer(buffer, field) || field->data.array == nullptr) return ZINQ_INVALID_ARG;
    const auto *msgs = static_cast<const zinqMsg *>(field->data.array);
    zinq_u64 total = 4;
    for (zinq_u32 i = 0; i < field->count; ++i) {
        const zinq_u8 *image = nullptr;
        zinq_u32 size = 0;
        if (!imageOf(msgs[i], &image, &size)) return ZINQ_INVALID_ARG;
        total += size;
    }
    if (total != field->size) return ZINQ_INVALID_SIZE;
    if (withPrefix(total) > mem_available) return ZINQ_NO_MEMORY;
    zinq_u8 *p = putPrefix(*buffer, field->size);
    _zinq_set_u32(p, field->count);
    p += 4;
    for (zinq_u32 i = 0; i < field->count; ++i) {
        const zinq_u8 *image = nullptr;
        zinq_u32 size = 0;
        if (!imageOf(msgs[i], &image, &size)) return ZINQ_INVALID_ARG;
        memmove(p, image, size);
        p += size;
    }
    *buffer = p;
    return ZINQ_OK;
}

// ---- decoders ----

extern "C" zinq_status _zinqDecode_Msg(const zinq_u8 **buffer, zinqMsgField *field,
                                       zinqMsgDataType *data_type) noexcept
{
    if (badBuffer(buffer, field, data_type)) return ZINQ_INVALID_ARG;
    const zinq_u8 *p = *buffer;
    if (p[0] != kPrefix32) return ZINQ_CORRUPT_MSG;
    // The prefix number is the nested image's size word; it must cover the header to be read.
    const zinq_u32 size = _zinq_get_u32(p + 1);
    if (size < zinq::kMsgHeaderSize || !_zinqMsgData_HasMagic(p + 1)) return ZINQ_CORRUPT_MSG;
    return referTo(buffer, field, data_type, p + 1, size);
}

extern "C" zinq_status _zinqDecode_Subject(const zinq_u8 **buffer, zinqMsgField *field,
                                           zinqMsgDataType *data_type) noexcept
{
    if (badBuffer(buffer, field, data_type)) return ZINQ_INVALID_ARG;
    const zinq_u8 *p = *buffer;
    // The subject's length word is the prefix number, so its bytes lie inside the field.
    if (!_zinqSubject_IsValidSubjectField(p)) return ZINQ_CORRUPT_MSG;
    return referTo(buffer, field, data_type, p + 1, _zinq_get_u16(p + 1));
}

extern "C" zinq_status _zinqDecode_DateTime(const zinq_u8 **buffer, zinqMsgField *field,
                                            zinqMsgDataType *data_type) noexcept
{
    if (badBuffer(buffer, field, data_type)) return ZINQ_INVALID_ARG;
    const zinq_u8 *p = *buffer;
    if (p[0] != zinq::kDateTimeWireSize) return ZINQ_INVALID_SIZE;
    zinqMsgDateTime value;
    if (zinq_status s = _zinqDateTime_Unpack(p + 1, &value); s != ZINQ_OK) return s;
    field->data.date = value;
    field->size = zinq::kDateTimeFieldSize;
    field->count = 1;
    *buffer = p + 1 + zinq::kDateTimeWireSize;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqDecode_Opaque(const zinq_u8 **buffer, zinqMsgField *field,
                                          zinqMsgDataType *data_type) noexcept
{
    if (badBuffer(buffer, field, data_type)) return ZINQ_INVALID_ARG;
    const void *bytes = nullptr;
    zinq_u32 n = 0;
    if (zinq_status s = zinqMsgData_GetBytes(buffer, &bytes, &n); s != ZINQ_OK) return s;
    field->data.buf = n != 0 ? bytes : nullptr;
    field->size = n;
    field->count = 1;
    *data_type = zinqMsgData_WireReference;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqDecode_String(const zinq_u8 **buffer, zinqMsgField *field,
                                          zinqMsgDataType *data_type) noexcept
{
    return _zinqDecode_Opaque(buffer, field, data_type);
}

extern "C" zinq_status _zinqDecode_Bool(const zinq_u8 **buffer, zinqMsgField *field,
                                        zinqMsgDataType *data_type) noexcept
{
    if (badBuffer(buffer, field, data_type)) return ZINQ_INVALID_ARG;
    const zinq_u8 *p = *buffer;
    // The width byte bounds the value: without it the next byte belongs to another field.
    if (p[0] != 1) return ZINQ_INVALID_SIZE;
    field->data.boolean = p[1];
    field->size = sizeof(zinq_bool);
    field->count = 1;
    *buffer = p + 2;
    return ZINQ_OK;
}

// The generic codes of the numbers, and the numeric arrays of 16 bits and more.
#define ZINQMSG_DECODER(Name, ...)                                                                 \
    extern "C" zinq_status _zinqDecode_##Name(const zinq_u8 **buffer, zinqMsgField *field,        \
                                              zinqMsgDataType *data_type) noexcept               \
    {                                                                                              \
        return __VA_ARGS__(buffer, field, data_type);                                              \
    }

ZINQMSG_DECODER(IpData, decodeGeneric<ZINQMSG_IPDATA>)
ZINQMSG_DECODER(INT, decodeGeneric<ZINQMSG_INT>)
ZINQMSG_DECODER(UINT, decodeGeneric<ZINQMSG_UINT>)
ZINQMSG_DECODER(REAL, decodeGeneric<ZINQMSG_REAL>)
ZINQMSG_DECODER(I16Array, decodeWideArray<2>)
ZINQMSG_DECODER(I32Array, decodeWideArray<4>)
ZINQMSG_DECODER(I64Array, decodeWideArray<8>)
ZINQMSG_DECODER(F32Array, decodeWideArray<4>)
ZINQMSG_DECODER(F64Array, decodeWideArray<8>)

#undef ZINQMSG_DECODER

extern "C" zinq_status _zinqDecode_None(const zinq_u8 **buffer, zinqMsgField *field,
                                        zinqMsgDataType *data_type) noexcept
{
    if (badBuffer(buffer, field, data_type)) return ZINQ_INVALID_ARG;
    *buffer += 1;
    field->size = 0;
    field->count = 1;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqDecode_I8Array(const zinq_u8 **buffer, zinqMsgField *field,
                                           zinqMsgDataType *data_type) noexcept
{
    if (badBuffer(buffer, field, data_type)) return ZINQ_INVALID_ARG;
    const void *bytes = nullptr;
    zinq_u32 n = 0;
    if (zinq_status s = zinqMsgData_GetBytes(buffer, &bytes, &n); s != ZINQ_OK) return s;
    field->size = 1;
    field->count = n;
    field->data.array = n != 0 ? bytes : nullptr;
    *data_type = zinqMsgData_WireReference;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqDecode_Xml(const zinq_u8 **buffer, zinqMsgField *field,
                                       zinqMsgDataType *data_type) noexcept
{
    if (badBuffer(buffer, field, data_type)) return ZINQ_INVALID_ARG;
    const void *bytes = nullptr;
    zinq_u32 n = 0;
    if (zinq_status s = zinqMsgData_GetBytes(buffer, &bytes, &n); s != ZINQ_OK) return s;
    const auto *data = static_cast<const zinq_u8 *>(bytes);
    // The inner prefix holds the document's size and must itself lie inside the value.
    zinq_u32 innerLen = 0, inner = 0;
    if (n == 0) return ZINQ_CORRUPT_MSG;
    if (zinq_status s = _zinqMsgData_ReadPrefix(data, n, &innerLen, &inner); s != ZINQ_OK)
        return s;
    const zinq_u32 compressed = n - innerLen;
    // Deflate expands at most 1032-fold, so a larger claim is corrupt, and no document is larger
    // than the cap; both checked before the claim sizes an allocation.
    if (inner > zinq::kMaxXmlDocument || inner / kMaxDeflateRatio > compressed)
        return ZINQ_CORRUPT_MSG;
    const zinq_u32 size = inner != 0 ? inner : compressed;
    void *block = nullptr;
    if (compressed == 0) {
        // Nothing stored: an empty document, which no compressed stream can be.
        if (inner != 0) return ZINQ_CORRUPT_MSG;
    } else {
        if (inner != 0 && !zlibUsable()) return ZINQ_DECODER_FAILED;
        block = malloc(size);
        if (block == nullptr) return ZINQ_NO_MEMORY;
        if (inner == 0) {
            memcpy(block, data + innerLen, compressed);
        } else {
            uLongf out = inner;
            int z = uncompress(static_cast<Bytef *>(block), &out, data + innerLen, compressed);
            if (z != Z_OK || out != inner) {
                free(block);
                return z == Z_MEM_ERROR ? ZINQ_NO_MEMORY : ZINQ_CORRUPT_MSG;
            }
        }
    }
    field->data.buf = block;
    field->size = size;
    field->count = 1;
    *data_type = block != nullptr ? zinqMsgData_MallocBlock : zinqMsgData_Primitive;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqDecode_StringArray(const zinq_u8 **buffer, zinqMsgField *field,
                                               zinqMsgDataType *data_type) noexcept
{
    if (badBuffer(buffer, field, data_type)) return ZINQ_INVALID_ARG;
    const void *bytes = nullptr;
    zinq_u32 n = 0;
    if (zinq_status s = zinqMsgData_GetBytes(buffer, &bytes, &n); s != ZINQ_OK) return s;
    const auto *data = static_cast<const zinq_u8 *>(bytes);
    if (n < 4) return ZINQ_CORRUPT_MSG;
    const zinq_u32 count = _zinq_get_u32(data);
    if (count > n - 4) return ZINQ_CORRUPT_MSG;
    const char **texts = nullptr;
    if (count != 0) {
        // The final NUL stops every string inside the value.
        if (data[n - 1] != 0) return ZINQ_CORRUPT_MSG;
        texts = static_cast<const char **>(malloc(sizeof(const char *) * count));
        if (texts == nullptr) return ZINQ_NO_MEMORY;
        const zinq_u8 *p = data + 4;
        const zinq_u8 *end = data + n;
        for (zinq_u32 i = 0; i < count; ++i) {
            if (p >= end) {
                free(texts);
                return ZINQ_CORRUPT_MSG;
            }
            texts[i] = reinterpret_cast<const char *>(p);
            p += strlen(texts[i]) + 1;
        }
        if (p != end) {
            free(texts);
            return ZINQ_CORRUPT_MSG;
        }
    }
    field->data.array = texts;
    field->size = n;
    field->count = count;
    *data_type = texts != nullptr ? zinqMsgData_WireReference : zinqMsgData_Primitive;
    return ZINQ_OK;
}

extern "C" zinq_status _zinqDecode_MsgArray(const zinq_u8 **buffer, zinqMsgField *field,
                                            zinqMsgDataType *data_type) noexcept
{
    if (badBuffer(buffer, field, data_type)) return ZINQ_INVALID_ARG;
    const void *bytes = nullptr;
    zinq_u32 n = 0;
    if (zinq_status s = zinqMsgData_GetBytes(buffer, &bytes, &n); s != ZINQ_OK) return s;
    const auto *data = static_cast<const zinq_u8 *>(bytes);
    if (n < 4) return ZINQ_CORRUPT_MSG;
    const zinq_u32 count = _zinq_get_u32(data);
    if (zinq_u64{count} * zinq::kMsgHeaderSize > n - 4) return ZINQ_CORRUPT_MSG;
    const void **images = nullptr;
    if (count != 0) {
        images = static_cast<const void **>(malloc(sizeof(const void *) * count));
        if (images == nullptr) return ZINQ_NO_MEMORY;
        const zinq_u8 *p = data + 4;
        zinq_u32 remaining = n - 4;
        zinq_u32 taken = 0;
        while (remaining >= zinq::kMsgHeaderSize && taken < count) {
            // Each element's size word must cover its header and stay inside the value.
            const zinq_u32 size = _zinq_get_u32(p);
            if (!_zinqMsgData_HasMagic(p) || size < zinq::kMsgHeaderSize || size > remaining) {
                free(images);
                return ZINQ_CORRUPT_MSG;
            }
            images[taken++] = p;
            p += size;
            remaining -= size;
        }
        if (taken != count || remaining != 0) {
            free(images);
            return ZINQ_CORRUPT_MSG;
        }
    }
    field->data.array = images;
    field->size = n;
    field->count = count;
    *data_type = images != nullptr ? zinqMsgData_WireReference : zinqMsgData_Primitive;
    return ZINQ_OK;
}
