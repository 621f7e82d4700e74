// Datagram layout of the reliable unicast engine, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "libqz/ru/rupacket.h"

namespace ZINQ_TEST_UNIT {

namespace {

using Bytes = std::vector<zinq_u8>;

// Pins the datagram layout by serialising packets and comparing them with literal bytes, then
// parsing those bytes back into fields. samplePacket and kHeader describe the same header in two
// forms and have to change together. The tests of malformed input alter copies of kHeader or
// append options to it, relying on which bytes the checksum covers. A last test checks how a
// window size is split into a 16-bit value and a shift.
_zinqTcp_packet samplePacket()
{
    _zinqTcp_packet p;
    memset(&p, 0, sizeof p);
    p.header.src_inst = 0x01020304;
    p.header.dst_inst = 0x0A0B0C0D;
    p.header.src_seq = 0x1122334455667788ull;
    p.header.ack_seq = 0x99AABBCCDDEEFF00ull;
    p.header.flag = 0x02;
    p.header.wnd_size = 32;
    p.header.csum = _zinqTcp_ComputeChecksum(&p.header);
    return p;
}

// The sum of the sixteen bytes 01..0D and 11..88 is 0x029C; its complement is 0xFD63.
const Bytes kHeader = {
    0x01, 0x02, 0x03, 0x04,                         // src_inst
    0x0A, 0x0B, 0x0C, 0x0D,                         // dst_inst
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, // src_seq
    0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, // ack_seq
    0x02,                                           // flag: SYN
    0x00,                                           // wnd_shift
    0x00, 0x20,                                     // wnd_size 32
    0x00,                                           // pad
    0x00,                                           // opt_len
    0xFD, 0x63,                                     // csum
};

Bytes toBytes(const _zinqTcp_packet &p)
{
    Bytes out(_zinqTcp_PacketSize(&p));
    // The count returned by the writer must match the size computed beforehand, or the buffer
    // would be overrun or partly unset.
    EXPECT_EQ(_zinqTcp_PacketToBytes(&p, out.data()), out.size());
    return out;
}

TEST(RuPacket, HeaderByteForByte)
{
    _zinqTcp_packet p = samplePacket();
    EXPECT_EQ(toBytes(p), kHeader);

    _zinqTcp_packet back;
    // An assertion rather than an expectation, because the fields of `back` mean nothing after a
    // failed parse.
    ASSERT_EQ(_zinqTcp_ParseDatagram(kHeader.data(), kHeader.size(), &back), ZINQ_OK);
    EXPECT_EQ(back.header.src_inst, 0x01020304u);
    EXPECT_EQ(back.header.dst_inst, 0x0A0B0C0Du);
    EXPECT_EQ(back.header.src_seq, 0x1122334455667788ull);
    EXPECT_EQ(back.header.ack_seq, 0x99AABBCCDDEEFF00ull);
    EXPECT_EQ(back.header.flag, 0x02);
    EXPECT_EQ(back.header.wnd_size, 32);
    EXPECT_EQ(back.header.csum, 0xFD63);
    EXPECT_EQ(back.data_len, 0u);
    EXPECT_EQ(back.data_buf, nullptr);
}

TEST(RuPacket, FragmentOptionAndDataByteForByte)
{
    _zinqTcp_packet p = samplePacket();
    // Flag and opt_len change after samplePacket computed the checksum, yet FD 63 stays right,
    // since neither is among the sixteen bytes summed.
    p.header.flag = 0;
    p.header.opt_len = ZINQTCP_FRAGOPT_SIZE;
    p.opt.tlen = 0x00000599; // 1433
    p.opt.first_seq = 0x0102030405060708ull;
    p.opt.offset = 0x00000584; // 1412
    _zinqBuffer data = _zinqBuffer_Create(5);
    // The two leading bytes lie before data_offset and must not reach the wire. Only "abc" may
    // follow the option, for 32 + 20 + 3 = 55 bytes in all.
    memcpy(data->data, "zzabc", 5);
    p.data_buf = data;
    p.data_offset = 2;
    p.data_len = 3;

    Bytes expected(kHeader);
    // The flag follows two 4-byte instances and two 8-byte sequence numbers, hence index 24.
    // Shift, window size and pad then take 25 to 28, which puts opt_len at 29.
    expected[24] = 0x00; // flag
    expected[29] = 20;   // opt_len
    const Bytes option = {
        0x04, 0x14, 0x00, 0x00,                         // type 4, length 20, pad
        0x00, 0x00, 0x05, 0x99,                         // tlen
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, // first_seq
        0x00, 0x00, 0x05, 0x84,                         // offset
    };
    expected.insert(expected.end(), option.begin(), option.end());
    expected.insert(expected.end(), {'a', 'b', 'c'});
    EXPECT_EQ(toBytes(p), expected);

    _zinqTcp_packet back;
    ASSERT_EQ(_zinqTcp_ParseDatagram(expected.data(), expected.size(), &back), ZINQ_OK);
    EXPECT_EQ(back.header.opt_len, ZINQTCP_FRAGOPT_SIZE);
    EXPECT_EQ(back.opt.tlen, 1433u);
    EXPECT_EQ(back.opt.first_seq, 0x0102030405060708ull);
    EXPECT_EQ(back.opt.offset, 1412u);
    ASSERT_EQ(back.data_len, 3u);
    EXPECT_EQ(memcmp(back.data_buf->data, "abc", 3), 0);
    // The parsed packet has a buffer of its own, separate from the one the test created, so both
    // are released.
    _zinqBuffer_Release(back.data_buf);
    _zinqBuffer_Release(data);
}

// Bytes of a valid header followed by `tail`, with opt_len set as given.
Bytes withOptions(zinq_u8 optLen, const Bytes &tail)
{
    Bytes out(kHeader);
    // The length is set independently of the tail, so a case can claim more option bytes than it
    // has. The checksum stays valid, and a rejection is therefore due to the options alone.
    out[29] = optLen;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

Bytes fragmentOption()
{
    // A well-formed option of 20 bytes: type 4, tlen 1433, first_seq 2 and offset 0.
    return {0x04, 0x14, 0, 0, 0, 0, 0x05, 0x99, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0};
}

struct DatagramCase {
    const char *name;
    Bytes bytes;
    bool valid;
    bool fragment;
};

TEST(RuPacket, ReceivedDatagramsAreCheckedBeforeUse)
{
    Bytes shortOne(kHeader.begin(), kHeader.end() - 1);
    Bytes badChecksum(kHeader);
    // Turns 0x22 into 0x62, which raises the sum by 0x40 so that it no longer matches the stored
    // checksum.
    badChecksum[9] ^= 0x40; // inside src_seq
    Bytes ackChanged(kHeader);
    ackChanged[17] ^= 0x40; // ack_seq is not covered
    // An option of unknown type 9 and length 8 precedes the fragment option, which makes 28 option
    // bytes together.
    Bytes otherThenFragment = {9, 8, 0, 0, 1, 2, 3, 4};
    Bytes frag = fragmentOption();
    otherThenFragment.insert(otherThenFragment.end(), frag.begin(), frag.end());
    Bytes shortFragment = {4, 12, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

    // The malformed options each break a different length rule: opt_len 20 with only 4 bytes
    // present, a length of 0 that would never move on to the next option, a length of 8 within 4
    // option bytes, and a fragment option of 12 bytes instead of 20.
    const DatagramCase cases[] = {
        {"plain header", kHeader, true, false},
        {"31 bytes", shortOne, false, false},
        {"checksum over src_seq", badChecksum, false, false},
        {"ack_seq outside the checksum", ackChanged, true, false},
        {"options past the end", withOptions(20, {4, 20, 0, 0}), false, false},
        {"option of length 0", withOptions(4, {7, 0, 0, 0}), false, false},
        {"option longer than the options", withOptions(4, {7, 8, 0, 0}), false, false},
        {"fragment option of 12 bytes", withOptions(12, shortFragment), false, false},
        {"unknown option skipped", withOptions(28, otherThenFragment), true, true},
        {"fragment option with data",
         withOptions(20,
                     [] {
                         Bytes b = fragmentOption();
                         // These three bytes lie beyond opt_len and so count as data, not as
                         // options.
                         b.insert(b.end(), {1, 2, 3});
                         return b;
                     }()),
         true, true},
    };
    for (const auto &c : cases) {
        _zinqTcp_packet p;
        zinq_status s = _zinqTcp_ParseDatagram(c.bytes.data(), c.bytes.size(), &p);
        EXPECT_EQ(s == ZINQ_OK, c.valid) << c.name;
        if (s != ZINQ_OK) continue;
        // Looks at opt_len as the parser leaves it, not as received: the case with the unknown
        // option arrives with 28 and must come out as the size of the fragment option alone.
        EXPECT_EQ(p.header.opt_len == ZINQTCP_FRAGOPT_SIZE, c.fragment) << c.name;
        _zinqBuffer_Release(p.data_buf);
    }
}

TEST(RuPacket, WindowSizeAndShift)
{
    struct Case {
        zinq_u64 packets;
        zinq_u16 size;
        zinq_u8 shift;
    };
    // In each case size shifted left by shift gives back the packet count, as in 0x8000 << 5 =
    // 0x100000. 0xFFFF is the largest count that needs no shift, and 0x10000 is the first that
    // does not fit 16 bits.
    const Case cases[] = {
        {32, 32, 0},
        {0xFFFF, 0xFFFF, 0},
        {0x10000, 0x8000, 1},
        {0x100000, 0x8000, 5},
    };
    for (const auto &c : cases) {
        zinq_u16 size = 0;
        zinq_u8 shift = 0;
        _zinqTcp_WndSizeShift(c.packets, &size, &shift);
        EXPECT_EQ(size, c.size) << c.packets;
        EXPECT_EQ(shift, c.shift) << c.packets;
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
