// Big-endian (network order) access to integers and floats at any byte address, for the message
// image and every other format of the system that fixes its byte order (record file, reliable
// unicast, socket layer). Readers and writers never assume alignment. Any thread; no state.
#pragma once

#include <cstring>

#include "zinq/types.h"

ZINQ_EXTERN_C_BEGIN

// 16- and 32-bit unsigned integers as 2 or 4 big-endian bytes.
zinq_u16 _zinq_get_u16(const void *p) noexcept;
void _zinq_set_u16(void *p, zinq_u16 value) noexcept;
zinq_u32 _zinq_get_u32(const void *p) noexcept;
void _zinq_set_u32(void *p, zinq_u32 value) noexcept;

// A 64-bit integer as 8 big-endian bytes.
zinq_i64 _zinq_get_i64(const void *p) noexcept;
void _zinq_set_i64(void *p, zinq_i64 value) noexcept;

// IEEE 754 single and double as 4 or 8 big-endian bytes.
zinq_f32 _zinq_get_f32(const void *p) noexcept;
void _zinq_set_f32(void *p, zinq_f32 value) noexcept;
zinq_f64 _zinq_get_f64(const void *p) noexcept;
void _zinq_set_f64(void *p, zinq_f64 value) noexcept;

// A port or an IPv4 address that is already in network order: the bytes are moved unchanged.
zinq_ipport16 _zinq_get_ipport16(const void *p) noexcept;
void _zinq_set_ipport16(void *p, zinq_ipport16 value) noexcept;
zinq_ipaddr32 _zinq_get_ipaddr32(const void *p) noexcept;
void _zinq_set_ipaddr32(void *p, zinq_ipaddr32 value) noexcept;

// Reverse the bytes of a value in place, between host order (little-endian) and network order.
void _zinq_ntoh_i64(zinq_i64 *value) noexcept;
void _zinq_hton_f32(zinq_f32 *value) noexcept;
void _zinq_ntoh_f32(zinq_f32 *value) noexcept;
void _zinq_hton_f64(zinq_f64 *value) noexcept;
void _zinq_ntoh_f64(zinq_f64 *value) noexcept;

ZINQ_EXTERN_C_END

namespace zinq {

// The same reads inlined, for loops that read a field per message (frame walks, envelope
// reading): a call per read cost as much as the read itself there.
inline zinq_u16 getU16(const void *p) noexcept
{
    zinq_u16 v;
    memcpy(&v, p, sizeof v);
    return __builtin_bswap16(v);
}
inline zinq_u32 getU32(const void *p) noexcept
{
    zinq_u32 v;
    memcpy(&v, p, sizeof v);
    return __builtin_bswap32(v);
}

} // namespace zinq
