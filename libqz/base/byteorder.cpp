// Big-endian access at any address. memcpy to and from a local lets the compiler use one
// unaligned load or store where the CPU allows it; the swap is a single instruction.
#include "libqz/base/byteorder.h"

#include <bit>
#include <cstring>

// Converts scalars between host values and big-endian bytes at a caller's address. The getters and
// setters go through load and store, which fix the byte count by type; integers are swapped on the
// way, floats are swapped as the unsigned integer of the same size, and ports and IPv4 addresses
// are copied as they are. A last group reverses a value in place. The swaps are unconditional, so
// on a big-endian host they would yield little-endian bytes; the assertion stops such a build.
static_assert(std::endian::native == std::endian::little, "zinq runs on little-endian hosts");

namespace {

template <typename T> inline T load(const void *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// T is deduced from the argument and sets how many bytes are written, so a caller must pass
// exactly the width of the field.
template <typename T> inline void store(void *p, T v)
{
    memcpy(p, &v, sizeof v);
}

} // namespace

extern "C" zinq_u16 _zinq_get_u16(const void *p) noexcept
{
    // Bytes 12 34 load as 0x3412 on the little-endian host and swap to 0x1234.
    return __builtin_bswap16(load<zinq_u16>(p));
}

extern "C" void _zinq_set_u16(void *p, zinq_u16 value) noexcept
{
    store(p, __builtin_bswap16(value));
}

extern "C" zinq_u32 _zinq_get_u32(const void *p) noexcept
{
    return __builtin_bswap32(load<zinq_u32>(p));
}

extern "C" void _zinq_set_u32(void *p, zinq_u32 value) noexcept
{
    store(p, __builtin_bswap32(value));
}

extern "C" zinq_i64 _zinq_get_i64(const void *p) noexcept
{
    return static_cast<zinq_i64>(__builtin_bswap64(load<zinq_u64>(p)));
}

extern "C" void _zinq_set_i64(void *p, zinq_i64 value) noexcept
{
    store(p, __builtin_bswap64(static_cast<zinq_u64>(value)));
}

extern "C" zinq_f32 _zinq_get_f32(const void *p) noexcept
{
    return std::bit_cast<zinq_f32>(__builtin_bswap32(load<zinq_u32>(p)));
}

extern "C" void _zinq_set_f32(void *p, zinq_f32 value) noexcept
{
    // The bits become an integer before the swap, so the reversed pattern is never held as a
    // float: 1.0f is 0x3F800000 and is stored as 3F 80 00 00.
    store(p, __builtin_bswap32(std::bit_cast<zinq_u32>(value)));
}

extern "C" zinq_f64 _zinq_get_f64(const void *p) noexcept
{
    return std::bit_cast<zinq_f64>(__builtin_bswap64(load<zinq_u64>(p)));
}

extern "C" void _zinq_set_f64(void *p, zinq_f64 value) noexcept
{
    store(p, __builtin_bswap64(std::bit_cast<zinq_u64>(value)));
}

extern "C" zinq_ipport16 _zinq_get_ipport16(const void *p) noexcept
{
    return load<zinq_ipport16>(p);
}

extern "C" void _zinq_set_ipport16(void *p, zinq_ipport16 value) noexcept
{
    store(p, value);
}

extern "C" zinq_ipaddr32 _zinq_get_ipaddr32(const void *p) noexcept
{
    return load<zinq_ipaddr32>(p);
}

extern "C" void _zinq_set_ipaddr32(void *p, zinq_ipaddr32 value) noexcept
{
    store(p, value);
}

extern "C" void _zinq_ntoh_i64(zinq_i64 *value) noexcept
{
    *value = static_cast<zinq_i64>(__builtin_bswap64(static_cast<zinq_u64>(*value)));
}

extern "C" void _zinq_hton_f32(zinq_f32 *value) noexcept
{
    *value = std::bit_cast<zinq_f32>(__builtin_bswap32(std::bit_cast<zinq_u32>(*value)));
}

extern "C" void _zinq_ntoh_f32(zinq_f32 *value) noexcept
{
    // Reversing bytes is its own inverse, so both directions share one routine.
    _zinq_hton_f32(value);
}

extern "C" void _zinq_hton_f64(zinq_f64 *value) noexcept
{
    *value = std::bit_cast<zinq_f64>(__builtin_bswap64(std::bit_cast<zinq_u64>(*value)));
}

extern "C" void _zinq_ntoh_f64(zinq_f64 *value) noexcept
{
    _zinq_hton_f64(value);
}
