// Border routing's names and identities as pure functions: the digest text, GUIDs and their
// text, the time rule that keeps two GUIDs of one process apart, and the names an interface
// gives its internal instance and zone.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "qzd/core/daemon.h"
#include "qzd/router/bordernames.h"
#include "support/logcapture.h"

namespace ZINQ_TEST_UNIT {

namespace {

using namespace qzrd::border;

// The usual byte-wise hex text of a digest with each 4-byte group reversed, upper case.
std::string groupsReversed(const std::string &hex)
{
    std::string out;
    for (size_t g = 0; g < 32; g += 8)
        for (size_t b = 0; b < 4; ++b) out += hex.substr(g + 6 - 2 * b, 2);
    for (char &c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return out;
}

TEST(BorderNames, Md5TextIsTheDigestWithEachGroupReversed)
{
    EXPECT_EQ(md5Text("", 0), "D98C1DD404B2008F980980E97E42F8EC");
    struct Case {
        const char *input, *digest;
    };
    // The digests of the MD5 definition's test suite.
    constexpr Case kCases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : kCases)
        EXPECT_EQ(md5Text(c.input, strlen(c.input)), groupsReversed(c.digest)) << c.input;
}

TEST(BorderNames, GuidTextRoundTripsAndShortTextIsLeftPadded)
{
    struct Case {
        Guid g;
        const char *text;
    };
    constexpr Case kCases[] = {
        {{0, 0}, "00000000000000000000000000000000"},
        {{0x0123456789ABCDEFull, 0xFEDCBA9876543210ull}, "0123456789ABCDEFFEDCBA9876543210"},
        {{~0ull, ~0ull}, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
        {{0, 1}, "00000000000000000000000000000001"},
    };
    for (const auto &c : kCases) {
        EXPECT_EQ(guidToText(c.g), c.text);
        Guid back;
        ASSERT_TRUE(parseGuidText(c.text, &back)) << c.text;
        EXPECT_EQ(back, c.g) << c.text;
    }
    struct Short {
        const char *text;
        Guid g;
    };
    constexpr Short kShort[] = {
        {"1", {0, 1}}, {"ab", {0, 0xAB}}, {"", {0, 0}},
        {"10000000000000000", {1, 0}}, // 17 digits: the first one lands in the first half
    };
    for (const auto &c : kShort) {
        Guid g{7, 7};
        ASSERT_TRUE(parseGuidText(c.text, &g)) << c.text;
        EXPECT_EQ(g, c.g) << c.text;
    }
    for (const char *bad : {"0123456789ABCDEFFEDCBA98765432100", "XYZ", "12 4", "-1"}) {
        Guid g{7, 7};
        EXPECT_FALSE(parseGuidText(bad, &g)) << bad;
        EXPECT_EQ(g, (Guid{7, 7})) << bad;
    }
}

TEST(BorderNames, TwoGuidsOfOneMicrosecondDiffer)
{
    struct Case {
        GuidTime previous, now, used;
    };
    constexpr Case kCases[] = {
        {{5, 10}, {5, 11}, {5, 11}},         // later: now
        {{5, 10}, {5, 10}, {5, 11}},         // the same microsecond: one later
        {{5, 10}, {4, 999}, {5, 11}},        // the clock stepped back
        {{5, 999999}, {5, 999999}, {6, 0}},  // the carry into the second
    };
    for (const auto &c : kCases) {
        const GuidTime t = nextGuidTime(c.previous, c.now);
        EXPECT_EQ(t.sec, c.used.sec);
        EXPECT_EQ(t.usec, c.used.usec);
    }
    // The same host, address, process and random number at one time and one microsecond later.
    const GuidTime first = nextGuidTime({}, {100, 5});
    const GuidTime second = nextGuidTime(first, {100, 5});
    EXPECT_NE(guidFromBlock("host", 0x0100007f, 42, first, 9), guidFromBlock("host", 0x0100007f, 42, second, 9));
    // Two processes started in the same microsecond differ by their process ids.
    EXPECT_NE(guidFromBlock("host", 0x0100007f, 42, first, 9), guidFromBlock("host", 0x0100007f, 43, first, 9));
    std::set<std::string> made;
    for (int i = 0; i < 1000; ++i) {
        const std::string g = newGuid("hub");
        EXPECT_EQ(g.size(), 32u);
        EXPECT_EQ(g.find_first_not_of("0123456789ABCDEF"), std::string::npos) << g;
        made.insert(g);
    }
    EXPECT_EQ(made.size(), 1000u);
}

TEST(BorderNames, DebugItemOneLogsEachNewGuid)
{
    const zinq_u32 saved = gQzd.debug[0];
    LogCapture log;
    gQzd.debug[0] = saved & ~2u;
    newGuid("hub");
    EXPECT_EQ(log.text().find("new guid:"), std::string::npos);
    gQzd.debug[0] = saved | 2u;
    const std::string g = newGuid("hub");
    gQzd.debug[0] = saved;
    EXPECT_NE(log.text().find("new guid: " + g + "."), std::string::npos) << log.text();
}

TEST(BorderNames, AnInterfaceNamesItsInstanceAndZone)
{
    const InterfaceNames d = interfaceNames("east", "hub", true);
    EXPECT_EQ(d.interfaceId, "br:east:hub");
    EXPECT_EQ(d.ownBrName, "i:/br:east:hub");
    EXPECT_EQ(d.tableName, "f:east:hub");
    EXPECT_EQ(d.descriptive, "east:hub");
    EXPECT_EQ(zoneNameFor("0123456789ABCDEF0123456789ABCDEF", d.descriptive, true),
              "0123456789ABCDEF0123456789ABCDEF:east:hub");
    const InterfaceNames h = interfaceNames("east", "hub", false);
    EXPECT_EQ(h.interfaceId, "br:" + md5Text("br:east:hub", 11));
    EXPECT_EQ(h.interfaceId.size(), 3u + 32u);
    EXPECT_EQ(h.ownBrName, "i:/" + h.interfaceId);
    EXPECT_EQ(h.tableName, "f:east:hub");
    EXPECT_EQ(zoneNameFor("0123456789ABCDEF0123456789ABCDEF", h.descriptive, false),
              "0123456789ABCDEF0123456789ABCDEF");
}

} // namespace

} // namespace ZINQ_TEST_UNIT
