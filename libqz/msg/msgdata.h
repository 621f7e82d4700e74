// The message image: header, field layout, size prefixes and the per-type handler tables.
//
// An image is a 4-byte big-endian total size, the magic bytes 99 55 EE AA and the fields back
// to back. A field is: name-area length L (1 byte), name area (the name with its NUL, then the
// identifier as 16-bit big-endian when it has one), type byte, size prefix, data. Every
// multi-byte integer is big-endian and may stand at any address.
#pragma once

#include "zinq/msg.h"

namespace zinq {

constexpr zinq_u32 kMsgHeaderSize = 8;
constexpr zinq_u32 kMsgMagic = 0x9955EEAA;
// A name is at most 127 bytes with its NUL; an identifier adds 2 to the name area.
constexpr zinq_u32 kMsgMaxNameLength = 127;
// First bytes of the two long size prefixes; 0 to 119 are the length itself.
constexpr zinq_u8 kPrefix16 = 0x79;
constexpr zinq_u8 kPrefix32 = 0x7A;
constexpr zinq_u32 kPrefix8Limit = 120;    // lengths below take one byte
constexpr zinq_u32 kPrefix16Limit = 30000; // lengths below take three bytes
// The in-memory size of a date-time value as field records carry it.
constexpr zinq_u32 kDateTimeFieldSize = 12;
// The largest XML document a field may hold, inflated: the largest message a link carries
// (64 MiB). A reader allocates the declared size before it inflates, so the declaration is
// bounded absolutely, not only by the compressed length.
constexpr zinq_u32 kMaxXmlDocument = 64u * 1024u * 1024u;

} // namespace zinq

ZINQ_EXTERN_C_BEGIN

// Where one field of an image lies. Offsets count from the start of the image.
typedef struct {
    zinq_u32 name_index; // first name byte, one past the L byte
    zinq_u32 name_len;   // name length with NUL; 0 for an unnamed field
    zinq_u32 name_skip;  // L, the length of the name area
    zinq_u16 id;         // 0 for none
    zinq_u8 wire_type;   // the type byte as written
    zinq_u32 length;     // the whole field: L byte, name area, type, prefix and data
} _zinqMsgFieldExtent;

// Called for each field of a walk; a status other than ZINQ_OK ends the walk with it.
typedef zinq_status (*_zinqMsgData_FieldVisitor)(void *closure, const _zinqMsgFieldExtent *field);

// Length of the size prefix for a data length: 1, 3 or 5.
zinq_u32 _zinqMsgData_PrefixLength(zinq_u32 data_size) noexcept;
// Reads a size prefix that must lie within the avail bytes at p. Gives the prefix length and
// the data length; ZINQ_INVALID_SIZE for a bad first byte or a long form whose count is
// smaller than its own bytes, ZINQ_CORRUPT_MSG when the prefix itself runs past avail. The
// data length is not checked against avail.
zinq_status _zinqMsgData_ReadPrefix(const zinq_u8 *p, zinq_u32 avail, zinq_u32 *prefix_len,
                                    zinq_u32 *data_size) noexcept;

// Header of an image: writes the size word and the magic bytes.
void _zinqMsgData_StampHeader(zinq_u8 *image, zinq_u32 size) noexcept;
// True when the magic bytes stand at offset 4; the caller guarantees 8 readable bytes.
zinq_bool _zinqMsgData_HasMagic(const zinq_u8 *image) noexcept;

// Checks the structure of the field that starts at offset and must end by end (both from the
// image start) and describes it. ZINQ_CORRUPT_MSG when it is malformed or runs past end. Reads
// nothing at or past end.
zinq_status _zinqMsgData_ScanField(const zinq_u8 *image, zinq_u32 offset, zinq_u32 end,
                                   _zinqMsgFieldExtent *out) noexcept;
// Walks the fields from begin to end, calling visit for each; the walk must end exactly at end.
// Decoders are not called: a malformed value inside a well-formed field shows only when read.
zinq_status _zinqMsgData_WalkFields(const zinq_u8 *image, zinq_u32 begin, zinq_u32 end,
                                    _zinqMsgData_FieldVisitor visit, void *closure) noexcept;
// The type of a field as reported without decoding it: generic wire codes are mapped back by
// the width byte that follows them; other widths leave the generic code. type points at the
// type byte, which the walk guarantees to be followed by a prefix byte.
zinq_u8 _zinqMsgData_ReportedType(const zinq_u8 *type) noexcept;

// Writes a whole field (name area, type, encoded data) at pos with avail bytes of room and
// stores the bytes written. ZINQ_NO_MEMORY when the room does not suffice; ZINQ_INVALID_NAME
// for a name over 127 bytes with NUL; ZINQ_NOT_PERMITTED for an identifier without a name;
// ZINQ_INVALID_TYPE for a type without encoder; else the encoder's status.
zinq_status _zinqMsgData_WriteField(zinq_u8 *pos, zinq_u32 avail, const zinqMsgField *field,
                                    zinq_u32 *written) noexcept;
// Decodes the field described by extent into field (name pointing into the image, or NULL);
// ZINQ_INVALID_TYPE when the type has no decoder.
zinq_status _zinqMsgData_ReadField(const zinq_u8 *image, const _zinqMsgFieldExtent *extent,
                                   zinqMsgField *field, zinqMsgDataType *data_type) noexcept;

// The one way to reach the handler tables. Encode and decode go through the handlers of
// type; convert goes through the converter of the field's own type. An empty slot gives
// ZINQ_INVALID_TYPE (encode, decode) or ZINQ_CONVERSION_FAILED (convert).
zinq_bool _zinqMsgData_HasEncoder(zinq_u8 type) noexcept;
zinq_bool _zinqMsgData_HasDecoder(zinq_u8 type) noexcept;
zinq_bool _zinqMsgData_HasConverter(zinq_u8 type) noexcept;
zinq_status _zinqMsgData_Encode(zinq_u8 type, zinq_u8 **buffer, zinq_u32 mem_available,
                                const zinqMsgField *field) noexcept;
zinq_status _zinqMsgData_Decode(zinq_u8 type, const zinq_u8 **buffer, zinqMsgField *field,
                                zinqMsgDataType *data_type) noexcept;
zinq_status _zinqMsgData_Convert(zinqMsgField *field, zinq_u8 type,
                                 zinqMsgDataType *data_type) noexcept;

// Encoders of the built-in types.
zinq_status _zinqEncode_Msg(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_Subject(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_DateTime(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_Opaque(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_String(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_Bool(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_I8(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_U8(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_I16(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_U16(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_I32(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_U32(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_I64(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_U64(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_None(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_F32(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_F64(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_IpData(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_I8Array(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_I16Array(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_I32Array(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_I64Array(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_F32Array(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_F64Array(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_Xml(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_StringArray(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;
zinq_status _zinqEncode_MsgArray(zinq_u8 **buffer, zinq_u32 mem_available, const zinqMsgField *field) noexcept;

// Decoders of the built-in types. Each reads only within the field's own size prefix.
zinq_status _zinqDecode_Msg(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_Subject(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_DateTime(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_Opaque(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_String(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_Bool(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_IpData(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_INT(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_UINT(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_REAL(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_None(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_I8Array(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_I16Array(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_I32Array(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_I64Array(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_F32Array(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_F64Array(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_Xml(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_StringArray(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqDecode_MsgArray(const zinq_u8 **buffer, zinqMsgField *field, zinqMsgDataType *data_type) noexcept;

ZINQ_EXTERN_C_END
