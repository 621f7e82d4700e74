#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libqz/base/byteorder.h"

namespace ZINQ_TEST_UNIT {

namespace {

using Bytes = std::vector<zinq_u8>;

// Every helper must work at any address: each case is written and read at offsets 0 to 7.
template <typename T, typename Set, typename Get>
void checkAtEveryOffset(T value, const Bytes &expected, Set set, Get get)
{
    for (size_t off = 0; off < 8; ++off) {
        zinq_u8 buf[24];
        memset(buf, 0xCC, sizeof buf);
        set(buf + off, value);
        EXPECT_EQ(Bytes(buf + off, buf + off + expected.size()), expected) << "offset " << off;
        EXPECT_EQ(buf[off + expected.size()], 0xCC) << "wrote past the value";
        if (off > 0) {
            EXPECT_EQ(buf[off - 1], 0xCC) << "wrote before the value";
        }
        T back = get(buf + off);
        EXPECT_EQ(memcmp(&back, &value, sizeof value), 0) << "offset " << off;
    }
}

TEST(ByteOrder, IntegersAreBigEndian)
{
    checkAtEveryOffset<zinq_u16>(0x1234, {0x12, 0x34}, _zinq_set_u16, _zinq_get_u16);
    checkAtEveryOffset<zinq_u16>(0xFF01, {0xFF, 0x01}, _zinq_set_u16, _zinq_get_u16);
    checkAtEveryOffset<zinq_u32>(0x01020304, {1, 2, 3, 4}, _zinq_set_u32, _zinq_get_u32);
    checkAtEveryOffset<zinq_u32>(0xFFFFFFFE, {0xFF, 0xFF, 0xFF, 0xFE}, _zinq_set_u32,
                                 _zinq_get_u32);
    checkAtEveryOffset<zinq_i64>(0x0102030405060708LL, {1, 2, 3, 4, 5, 6, 7, 8}, _zinq_set_i64,
                                 _zinq_get_i64);
    checkAtEveryOffset<zinq_i64>(-2, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
                                 _zinq_set_i64, _zinq_get_i64);
}

TEST(ByteOrder, FloatsAreBigEndianIeee)
{
    checkAtEveryOffset<zinq_f32>(1.0f, {0x3F, 0x80, 0x00, 0x00}, _zinq_set_f32, _zinq_get_f32);
    checkAtEveryOffset<zinq_f32>(-2.5f, {0xC0, 0x20, 0x00, 0x00}, _zinq_set_f32, _zinq_get_f32);
    checkAtEveryOffset<zinq_f64>(1.0, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, _zinq_set_f64,
                                 _zinq_get_f64);
    checkAtEveryOffset<zinq_f64>(-0.1, {0xBF, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A},
                                 _zinq_set_f64, _zinq_get_f64);
}

TEST(ByteOrder, PortsAndAddressesKeepTheirBytes)
{
    // Already in network order: the bytes in memory go to the wire unchanged.
    zinq_ipport16 port;
    memcpy(&port, "\x1D\x4C", 2);
    checkAtEveryOffset<zinq_ipport16>(port, {0x1D, 0x4C}, _zinq_set_ipport16,
                                      _zinq_get_ipport16);
    zinq_ipaddr32 addr;
    memcpy(&addr, "\xC0\xA8\x01\x02", 4);
    checkAtEveryOffset<zinq_ipaddr32>(addr, {0xC0, 0xA8, 0x01, 0x02}, _zinq_set_ipaddr32,
                                      _zinq_get_ipaddr32);
}

TEST(ByteOrder, InPlaceReversal)
{
    zinq_i64 i = 0x0102030405060708LL;
    _zinq_ntoh_i64(&i);
    EXPECT_EQ(i, 0x0807060504030201LL);

    zinq_f32 f = 1.0f;
    _zinq_hton_f32(&f);
    zinq_u8 fb[4];
    memcpy(fb, &f, 4);
    EXPECT_EQ(Bytes(fb, fb + 4), (Bytes{0x3F, 0x80, 0, 0}));
    _zinq_ntoh_f32(&f);
    EXPECT_EQ(f, 1.0f);

    zinq_f64 d = 1.0;
    _zinq_hton_f64(&d);
    zinq_u8 db[8];
    memcpy(db, &d, 8);
    EXPECT_EQ(Bytes(db, db + 8), (Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0}));
    _zinq_ntoh_f64(&d);
    EXPECT_EQ(d, 1.0);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
