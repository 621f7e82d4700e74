// Field conversions: one converter per field type, which rewrites a decoded field record in
// place as the wanted type.
//
// On success a converter has replaced data, size, count (where the target needs it) and type,
// and reported in *data_type what the new data is: zinqMsgData_Primitive (the value lies in the
// record, or the data is a constant or belongs to someone else), zinqMsgData_MallocBlock (a new
// heap block the message takes over) or zinqMsgData_WireReference. Texts end with a NUL that
// size counts. On failure the record is unchanged: ZINQ_CONVERSION_FAILED for a target the
// converter does not take, ZINQ_NO_MEMORY when a heap block cannot be had. No conversion
// range-checks: a narrower integer keeps the low bits.
#pragma once

#include "zinq/msg.h"

ZINQ_EXTERN_C_BEGIN

zinq_status _zinqConvert_BadData(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_Msg(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_Subject(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_DateTime(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_Opaque(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_String(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_Bool(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_I8(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_U8(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_I16(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_U16(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_I32(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_U32(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_I64(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_U64(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_None(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_F32(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_F64(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_IPPORT16(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_IPADDR32(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_I8Array(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_U8Array(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_I16Array(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_U16Array(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_I32Array(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_U32Array(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_I64Array(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_U64Array(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_F32Array(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_F64Array(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_Xml(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_StringArray(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;
zinq_status _zinqConvert_MsgArray(zinqMsgField *field, zinq_u8 type, zinqMsgDataType *data_type) noexcept;

// Parses a STRING field as a scalar: BOOL, the integers, the floats, IPPORT16 and IPADDR32.
// The port and address results are in network byte order, as fields of those types hold them.
zinq_status _zinqConvert_ParseString(zinqMsgField *field, zinq_u8 type,
                                     zinqMsgDataType *data_type) noexcept;

ZINQ_EXTERN_C_END
