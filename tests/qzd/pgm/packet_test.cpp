// The PGM engine's packets byte for byte: fixtures written out by hand (their checksums
// computed apart from the engine), the session-id split, the checksum policy, the reader's
// refusals, and an outside decoder (tshark's PGM dissector) over packets the writers made.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libqz/base/byteorder.h"
#include "qzd/pgm/packet.h"
#include "support/daemon.h"

namespace ZINQ_TEST_UNIT {

namespace {

using Bytes = std::vector<zinq_u8>;

// The result is in network byte order, the order the packets carry, so ipDatagram() can copy it in
// with memcpy and no swap.
zinq_ipaddr32 address(const char *text)
{
    return inet_addr(text);
}

// The session id has four different bytes, so a half or a byte put in the wrong place changes the
// expected images. 7550 is 0x1D7E, the byte pair 1D 7E to look for in them.
qzdPgmIdentityRec identity()
{
    return {address("10.231.0.1"), 0x11223344u, htons(7550)};
}

// A writer that refuses returns 0, which gives an empty vector here. Calls such as
// written(_qzdPgm_WriteSpm(out, ...), out) work because the copy is made in the body, after both
// arguments have been evaluated and `out` is filled.
Bytes written(size_t length, const zinq_u8 *out)
{
    return Bytes(out, out + length);
}

TEST(PgmPacket, SpmIsByteExact)
{
    // Bytes 0-1 (22 11) are the high half of session id 0x11223344 and bytes 12-13 (44 33) its low
    // half, each low byte first. The destination port 1D 7E lies at 2-3, the checksum 66 62 at
    // 6-7. From byte 16 on come sequence 1, trail 5, lead 4, the address family and the path
    // address, 36 bytes in all.
    const Bytes expected = {0x22, 0x11, 0x1D, 0x7E, 0x00, 0x00, 0x66, 0x62, 0x0A, 0xE7, 0x00, 0x01,
                            0x44, 0x33, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05,
                            0x00, 0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00, 0x0A, 0xE7, 0x00, 0x01};
    zinq_u8 out[PGM_MAX_PACKET];
    const qzdPgmIdentityRec id = identity();
    // Sequence, trail and lead get three different values, so that two of them swapped in the
    // writer or the reader would show.
    size_t n = _qzdPgm_WriteSpm(out, sizeof out, &id, 1, 5, 4, address("10.231.0.1"));
    EXPECT_EQ(written(n, out), expected);

    qzdPgmPacketRec p;
    ASSERT_EQ(_qzdPgm_Parse(out, n, &p), ZINQ_OK);
    EXPECT_EQ(p.type, PGM_SPM);
    EXPECT_EQ(p.id.sessionId, 0x11223344u);
    EXPECT_EQ(p.id.gsi, address("10.231.0.1"));
    EXPECT_EQ(p.port, htons(7550));
    EXPECT_EQ(p.sequence, 1u);
    EXPECT_EQ(p.trail, 5u);
    EXPECT_EQ(p.lead, 4u);
    EXPECT_EQ(p.family, 1u);
    EXPECT_EQ(p.pathNla, address("10.231.0.1"));
}

TEST(PgmPacket, NakCarriesTheSessionItAsksAndItsList)
{
    // A NAK travels towards the source, so the ports are swapped: 1D 7E comes first and the
    // session half 22 11 second. The first number, 7, sits in the fixed body at byte 16. Only 8
    // and 9 go into the list option, which starts at byte 40 behind a 4-byte length option whose
    // total is 0x10: 4 for itself, 4 for the list's head and 8 for two numbers.
    const Bytes expected = {0x1D, 0x7E, 0x22, 0x11, 0x08, 0x03, 0xEB, 0x2A, 0x0A, 0xE7, 0x00,
                            0x01, 0x44, 0x33, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x01,
                            0x00, 0x00, 0x0A, 0xE7, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xEF,
                            0x01, 0x02, 0x03, 0x00, 0x04, 0x00, 0x10, 0x82, 0x0C, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x09};
    zinq_u8 out[PGM_MAX_PACKET];
    const qzdPgmIdentityRec id = identity();
    const zinq_u32 numbers[] = {7, 8, 9};
    size_t n = _qzdPgm_WriteNak(out, sizeof out, PGM_NAK, &id, numbers, 3, address("10.231.0.1"),
                                address("239.1.2.3"));
    EXPECT_EQ(written(n, out), expected);

    qzdPgmPacketRec p;
    ASSERT_EQ(_qzdPgm_Parse(out, n, &p), ZINQ_OK);
    EXPECT_EQ(p.port, htons(7550));
    EXPECT_EQ(p.id.sessionId, 0x11223344u);
    // The reader joins the number from the fixed body and those from the option into one list, so
    // 1 + 2 gives 3 and list[0] is the body's 7.
    ASSERT_EQ(p.listCount, 3u);
    EXPECT_EQ(p.list[0], 7u);
    EXPECT_EQ(p.list[2], 9u);
    EXPECT_EQ(p.groupNla, address("239.1.2.3"));

    // An NCF confirms with the same body but keeps the ports the other way round.
    n = _qzdPgm_WriteNak(out, sizeof out, PGM_NCF, &id, numbers, 3, address("10.231.0.1"),
                         address("239.1.2.3"));
    // 36 bytes of header and body, 4 of length option, 4 of list head and 2 * 4 of numbers.
    ASSERT_EQ(n, 52u);
    EXPECT_EQ(out[0], 0x22);
    EXPECT_EQ(out[1], 0x11);
    EXPECT_EQ(_zinq_get_u16(out + 2), 7550);
}

TEST(PgmPacket, FragmentCarriesItsOptionIsByteExact)
{
    // The fragment option makes the options 0x14 bytes long: 4 for the length option and 0x10 for
    // the fragment's head and its three numbers, 0xFF (first sequence), 0x590 (offset 1424) and
    // 0xBB8 (message length 3000). The length at bytes 14-15 counts the payload "abc" alone, so it
    // is 3.
    const Bytes expected = {0x22, 0x11, 0x1D, 0x7E, 0x04, 0x01, 0x13, 0x8F, 0x0A, 0xE7, 0x00, 0x01,
                            0x44, 0x33, 0x00, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xF0,
                            0x00, 0x04, 0x00, 0x14, 0x81, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF,
                            0x00, 0x00, 0x05, 0x90, 0x00, 0x00, 0x0B, 0xB8, 0x61, 0x62, 0x63};
    zinq_u8 out[PGM_MAX_PACKET];
    const qzdPgmIdentityRec id = identity();
    const qzdPgmFragmentRec fragment = {0xFF, 1424, 3000};
    size_t n = _qzdPgm_WriteData(out, sizeof out, PGM_ODATA, &id, 0x100, 0xF0, &fragment, "abc", 3);
    EXPECT_EQ(written(n, out), expected);

    qzdPgmPacketRec p;
    ASSERT_EQ(_qzdPgm_Parse(out, n, &p), ZINQ_OK);
    EXPECT_TRUE(p.fragmented);
    EXPECT_EQ(p.fragment.first, 0xFFu);
    EXPECT_EQ(p.fragment.offset, 1424u);
    EXPECT_EQ(p.fragment.length, 3000u);
    // 24 bytes of header and sequences plus 20 of options. Without options the payload would start
    // at 24.
    EXPECT_EQ(p.payloadOffset, 44u);
    EXPECT_EQ(p.payloadLength, 3u);
}

TEST(PgmPacket, SessionIdSplitsOverGsiAndPort)
{
    zinq_u8 header[PGM_HEADER_SIZE] = {};
    // The flag picks where the high half goes: true puts it at bytes 0-1, the source port, and
    // false at bytes 2-3, the destination port, as a NAK needs. The low half is at 12-13, and both
    // halves are stored low byte first.
    _qzdPgm_PutSessionId(header, 0xB3B2B1B0u, true);
    EXPECT_EQ(header[12], 0xB0);
    EXPECT_EQ(header[13], 0xB1);
    EXPECT_EQ(header[0], 0xB2);
    EXPECT_EQ(header[1], 0xB3);
    EXPECT_EQ(_qzdPgm_GetSessionId(header, true), 0xB3B2B1B0u);
    zinq_u8 nak[PGM_HEADER_SIZE] = {};
    _qzdPgm_PutSessionId(nak, 0xB3B2B1B0u, false);
    EXPECT_EQ(nak[2], 0xB2);
    EXPECT_EQ(nak[3], 0xB3);
    // With the flag false the source port is left alone, since in a NAK it holds the network's
    // port.
    EXPECT_EQ(nak[0], 0x00);
}

TEST(PgmPacket, SizesOfTheLargestPackets)
{
    // The 64 spare bytes leave room for a packet just over the limit, so a return of 0 below comes
    // from the size rule and not from a short buffer.
    zinq_u8 out[PGM_MAX_PACKET + 64];
    const qzdPgmIdentityRec id = identity();
    std::vector<zinq_u32> numbers(63);
    for (zinq_u32 i = 0; i < 63; i++) numbers[i] = 100 + i;
    // 62 numbers are the most the writer takes: 36 + 4 + 4 + 61 * 4 = 288, as the first number is
    // in the body. One more returns 0.
    EXPECT_EQ(_qzdPgm_WriteNak(out, sizeof out, PGM_NAK, &id, numbers.data(), 62, 1, 2), 288u);
    EXPECT_EQ(out[36 + 5], 4 + 61 * 4); // a 61-entry list
    // A single number fits in the body, so no option is written and the option flags in byte 5
    // stay 0.
    EXPECT_EQ(_qzdPgm_WriteNak(out, sizeof out, PGM_NAK, &id, numbers.data(), 1, 1, 2), 36u);
    EXPECT_EQ(out[5], 0);
    EXPECT_EQ(_qzdPgm_WriteNak(out, sizeof out, PGM_NAK, &id, numbers.data(), 63, 1, 2), 0u);

    Bytes payload(1445, 0x5A);
    // 24 + 1444 = 1468 is the largest data packet. The payload of 1445 is refused as a whole, not
    // cut.
    EXPECT_EQ(_qzdPgm_WriteData(out, sizeof out, PGM_ODATA, &id, 1, 1, nullptr, payload.data(), 1444),
              1468u);
    EXPECT_EQ(_qzdPgm_WriteData(out, sizeof out, PGM_ODATA, &id, 1, 1, nullptr, payload.data(), 1445),
              0u);
    const qzdPgmFragmentRec fragment = {1, 0, 1445};
    // The fragment option takes 20 bytes of the same limit, so a fragment carries at most 1468 -
    // 24 - 20 = 1424 bytes. That is the step between offsets used for fragments elsewhere in these
    // tests.
    EXPECT_EQ(
        _qzdPgm_WriteData(out, sizeof out, PGM_RDATA, &id, 1, 1, &fragment, payload.data(), 1424),
        1468u);
}

TEST(PgmPacket, ChecksumPolicy)
{
    const qzdPgmIdentityRec id = identity();
    zinq_u8 out[PGM_MAX_PACKET];
    // A payload word equal to the checksum of the rest makes the sum 0: written as 0xFFFF.
    zinq_u8 word[2] = {0, 0};
    // The first write has a zero payload word, so that the checksum of everything else can be
    // taken once the field itself is cleared. If the other words add up to 0x1234, `rest` is
    // 0xEDCB, and with it as payload the sum is 0xFFFF, whose complement is 0.
    size_t n = _qzdPgm_WriteData(out, sizeof out, PGM_ODATA, &id, 9, 1, nullptr, word, 2);
    out[6] = out[7] = 0;
    const zinq_u16 rest = _qzdPgm_InternetChecksum(out, n);
    _zinq_set_u16(word, rest);
    n = _qzdPgm_WriteData(out, sizeof out, PGM_ODATA, &id, 9, 1, nullptr, word, 2);
    EXPECT_EQ(_zinq_get_u16(out + 6), 0xFFFF);
    // In ones' complement arithmetic 0xFFFF counts as zero just as 0 does, so the replaced value
    // still verifies.
    EXPECT_TRUE(_qzdPgm_ChecksumAcceptable(out, n));

    struct Case {
        zinq_u8 type;
        bool zeroTaken; // a checksum field of 0 is taken unverified
    } cases[] = {{PGM_SPM, true}, {PGM_ODATA, false}, {PGM_RDATA, false}, {PGM_NAK, true},
                 {PGM_NCF, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int{c.type});
        const zinq_u32 one = 5;
        if (c.type == PGM_SPM)
            n = _qzdPgm_WriteSpm(out, sizeof out, &id, 1, 1, 0, id.gsi);
        else if (c.type == PGM_ODATA || c.type == PGM_RDATA)
            n = _qzdPgm_WriteData(out, sizeof out, c.type, &id, 1, 1, nullptr, "payload", 7);
        else
            n = _qzdPgm_WriteNak(out, sizeof out, c.type, &id, &one, 1, id.gsi, 7);
        ASSERT_GT(n, 0u);
        EXPECT_TRUE(_qzdPgm_ChecksumAcceptable(out, n));
        // Flipping one bit moves the 16-bit sum by a power of two, which is never a multiple of
        // 0xFFFF, so no such change can cancel out.
        out[n - 1] ^= 0x01; // a changed byte is always found
        EXPECT_FALSE(_qzdPgm_ChecksumAcceptable(out, n));
        // The changed byte is still in place, so a packet accepted here can only have been taken
        // without verification.
        out[6] = out[7] = 0;
        EXPECT_EQ(_qzdPgm_ChecksumAcceptable(out, n), c.zeroTaken);
    }
}

// An IPv4 header of `headerWords` words (options zero-filled), protocol 113.
Bytes ipDatagram(const Bytes &pgm, int headerWords, bool routerAlert)
{
    // Asking for the Router Alert needs at least 6 header words, because it is copied to bytes
    // 20-23 and a 5-word header ends at byte 19. The word count has 4 bits in the header, so it
    // can be 15 at most.
    Bytes d(size_t(headerWords) * 4, 0);
    d[0] = static_cast<zinq_u8>(0x40 | headerWords);
    d[8] = 16;
    d[9] = PGM_PROTOCOL;
    zinq_ipaddr32 from = address("10.231.0.1"), to = address("239.1.2.3");
    memcpy(&d[12], &from, 4);
    memcpy(&d[16], &to, 4);
    if (routerAlert) memcpy(&d[20], kQzdPgmRouterAlert, 4);
    _zinq_set_u16(&d[2], static_cast<zinq_u16>(d.size() + pgm.size()));
    // The checksum comes last, when the other header fields, total length included, are set and
    // its own two bytes are still 0.
    _zinq_set_u16(&d[10], _qzdPgm_InternetChecksum(d.data(), d.size()));
    d.insert(d.end(), pgm.begin(), pgm.end());
    return d;
}

// This SPM is 36 bytes long, and the cut at 20 + 35 in the next test relies on that.
Bytes spm()
{
    zinq_u8 out[PGM_MAX_PACKET];
    const qzdPgmIdentityRec id = identity();
    return written(_qzdPgm_WriteSpm(out, sizeof out, &id, 3, 1, 9, id.gsi), out);
}

TEST(PgmPacket, LocatedBehindIpOptionsAndRouterAlert)
{
    struct Case {
        int words;
        bool alert;
        size_t offset;
    } cases[] = {{5, false, 20}, {6, true, 24}, {7, false, 28}};
    for (const Case &c : cases) {
        Bytes d = ipDatagram(spm(), c.words, c.alert);
        size_t offset = 0;
        int protocol = 0;
        long remaining = 0;
        ASSERT_TRUE(_qzdPgm_Locate(d.data(), d.size(), &offset, &protocol, &remaining));
        EXPECT_EQ(offset, c.offset);
        // A Router Alert word right behind a plain header is skipped as well.
        if (c.words == 5) {
            // The inserted word is not counted in the header, which still says 5 words, so it has
            // to be recognised by its content. The PGM packet then starts at 20 + 4 = 24.
            Bytes alerted = d;
            alerted.insert(alerted.begin() + 20, kQzdPgmRouterAlert, kQzdPgmRouterAlert + 4);
            ASSERT_TRUE(_qzdPgm_Locate(alerted.data(), alerted.size(), &offset, &protocol,
                                       &remaining));
            EXPECT_EQ(offset, 24u);
        }
    }
    Bytes d = ipDatagram(spm(), 5, false);
    size_t offset = 0;
    int protocol = 0;
    long remaining = 0;
    // One byte short of the whole SPM. The call refuses it and still reports the 35 bytes it found
    // behind the IP header.
    d.resize(20 + 35);
    EXPECT_FALSE(_qzdPgm_Locate(d.data(), d.size(), &offset, &protocol, &remaining));
    EXPECT_EQ(remaining, 35);
    d = ipDatagram(spm(), 5, false);
    // The protocol number is filled in on a refusal too, here 17 for UDP.
    d[9] = 17;
    EXPECT_FALSE(_qzdPgm_Locate(d.data(), d.size(), &offset, &protocol, &remaining));
    EXPECT_EQ(protocol, 17);
    d[0] = 0x4F; // a header longer than the datagram
    d.resize(40);
    EXPECT_FALSE(_qzdPgm_Locate(d.data(), d.size(), &offset, &protocol, &remaining));
}

// A further OPT_NAK_LIST of `count` numbers behind the options of a NAK.
void addNakList(Bytes &b, zinq_u32 count)
{
    // Bytes 38-39 hold the total length of the options, which has to grow with the new list or the
    // reader would stop before it. The packet must already have options, so it needs at least two
    // numbers: a NAK of one ends at byte 36.
    const zinq_u16 total = _zinq_get_u16(&b[38]);
    _zinq_set_u16(&b[38], static_cast<zinq_u16>(total + 4 + 4 * count));
    // Both lists carry the end bit 0x80 (0x82), yet the reader goes on to the second: 62 + 2
    // numbers are refused as too many. The total length, not that bit, bounds its walk.
    b.insert(b.end(), {0x82, static_cast<zinq_u8>(4 + 4 * count), 0, 0});
    b.insert(b.end(), 4 * count, 0x01);
}

// Packets whose stated lengths do not fit are refused before anything is read from them.
TEST(PgmPacket, ReaderRefusesWhatDoesNotFit)
{
    const qzdPgmIdentityRec id = identity();
    // Without a fragment the payload starts at byte 24. With one, the options fill bytes 24-43:
    // their total at 26, the fragment option at 28 with its length at 29, the first sequence at
    // 32, the offset at 36 and the message length at 40. The edits in the table below use these
    // positions.
    auto data = [&](const qzdPgmFragmentRec *f, size_t payload) {
        zinq_u8 out[PGM_MAX_PACKET];
        Bytes bytes(payload, 1);
        return written(_qzdPgm_WriteData(out, sizeof out, PGM_ODATA, &id, 1, 1, f, bytes.data(),
                                         payload),
                       out);
    };
    // One number gives a plain 36-byte NAK, and 62 give one with a list option, which addNakList()
    // needs.
    auto nak = [&](zinq_u32 count) {
        zinq_u8 out[PGM_MAX_PACKET];
        std::vector<zinq_u32> n(count, 4);
        return written(
            _qzdPgm_WriteNak(out, sizeof out, PGM_NAK, &id, n.data(), count, id.gsi, 7), out);
    };
    const qzdPgmFragmentRec fragment = {1, 0, 3000};
    // Each row starts from a packet the writer made and breaks one thing. A payload length of 101
    // is stated with 100 bytes there; an option of 40 bytes at byte 28 would end at 68, past the
    // options' end at 44; a fragment at offset 2995 with 10 bytes would reach 3005 in a message of
    // 3000.
    struct Case {
        const char *what;
        Bytes packet;
        void (*spoil)(Bytes &);
        // An unknown type gives ZINQ_NOT_FOUND, which keeps it apart from a known packet whose
        // lengths do not fit.
        zinq_status expected;
    } cases[] = {
        {"whole data", data(nullptr, 100), [](Bytes &) {}, ZINQ_OK},
        {"TSDU past the end", data(nullptr, 100), [](Bytes &b) { b[15] = 101; }, ZINQ_CORRUPT_MSG},
        {"data body cut", data(nullptr, 0), [](Bytes &b) { b.resize(23); }, ZINQ_CORRUPT_MSG},
        {"option total past the end", data(&fragment, 10),
         [](Bytes &b) { _zinq_set_u16(&b[26], 200); }, ZINQ_CORRUPT_MSG},
        {"first option is no OPT_LENGTH", data(&fragment, 10), [](Bytes &b) { b[24] = 1; },
         ZINQ_CORRUPT_MSG},
        {"option runs past the total", data(&fragment, 10), [](Bytes &b) { b[29] = 40; },
         ZINQ_CORRUPT_MSG},
        {"short fragment option", data(&fragment, 10), [](Bytes &b) { b[29] = 8; },
         ZINQ_CORRUPT_MSG},
        {"fragment beyond its message", data(&fragment, 10),
         [](Bytes &b) { _zinq_set_u32(&b[36], 2995); }, ZINQ_CORRUPT_MSG},
        {"fragment of a huge message", data(&fragment, 10),
         [](Bytes &b) { _zinq_set_u32(&b[40], 0xFFFFFFF0u); }, ZINQ_CORRUPT_MSG},
        {"zero-length option ends the walk", data(&fragment, 10),
         [](Bytes &b) { b[29] = 0; }, ZINQ_OK},
        {"NAK of 62", nak(62), [](Bytes &) {}, ZINQ_OK},
        {"NAK lists of 63 numbers in all", nak(62), [](Bytes &b) { addNakList(b, 1); }, ZINQ_OK},
        {"NAK lists of 64 numbers in all", nak(62), [](Bytes &b) { addNakList(b, 2); },
         ZINQ_CORRUPT_MSG},
        {"NAK shorter than its NLAs", nak(1), [](Bytes &b) { b.resize(35); }, ZINQ_CORRUPT_MSG},
        {"unknown type", nak(1), [](Bytes &b) { b[4] = 2; }, ZINQ_NOT_FOUND},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The edit is made in the row's own packet and the checksum is not redone. The parser does
        // not look at it: the NAK with 63 numbers is still accepted, though its checksum no longer
        // fits. That check belongs to _qzdPgm_ChecksumAcceptable().
        c.spoil(c.packet);
        qzdPgmPacketRec p;
        EXPECT_EQ(_qzdPgm_Parse(c.packet.data(), c.packet.size(), &p), c.expected);
    }
}

// ---- an outside decoder ----

void appendPcapRecord(FILE *file, const Bytes &datagram)
{
    // Seconds, microseconds, bytes stored and bytes on the wire, in the host's byte order like the
    // file header. The two lengths are equal because nothing is cut.
    const zinq_u32 record[4] = {1, 0, static_cast<zinq_u32>(datagram.size()),
                                static_cast<zinq_u32>(datagram.size())};
    fwrite(record, sizeof record, 1, file);
    fwrite(datagram.data(), datagram.size(), 1, file);
}

// Returns what the command printed, or an empty string if it could not be started. The exit status
// is dropped, so a failed command shows only in its output.
std::string run(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    pclose(pipe);
    return out;
}

TEST(PgmPacket, TsharkDecodesEveryTypeWithoutComplaint)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0) {
        // scripts/install-deps.sh installs it: where the suite runs as root or in CI it must be
        // there.
        if (zinqtest::mustNotSkip()) FAIL() << "tshark is missing (install-deps)";
        // Reached only where a skip is allowed, as FAIL() has already left the test otherwise.
        GTEST_SKIP() << "no tshark";
    }
    const qzdPgmIdentityRec id = identity();
    std::vector<Bytes> packets;
    zinq_u8 out[PGM_MAX_PACKET];
    packets.push_back(spm());
    Bytes payload(3000, 0);
    for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<zinq_u8>(i * 7);
    packets.push_back(written(
        _qzdPgm_WriteData(out, sizeof out, PGM_ODATA, &id, 1, 1, nullptr, payload.data(), 1444),
        out));
    // Offsets 0, 1424 and 2848 give fragments of 1424, 1424 and 152 bytes with sequences 2, 3 and
    // 4. Each names 2 as the first sequence of its message.
    for (zinq_u32 offset = 0; offset < 3000; offset += 1424) {
        const qzdPgmFragmentRec f = {2, offset, 3000};
        const size_t n = std::min<size_t>(1424, 3000 - offset);
        packets.push_back(written(_qzdPgm_WriteData(out, sizeof out, PGM_RDATA, &id,
                                                    2 + offset / 1424, 1, &f,
                                                    payload.data() + offset, n),
                                  out));
    }
    std::vector<zinq_u32> numbers(62);
    for (zinq_u32 i = 0; i < 62; i++) numbers[i] = 10 + i;
    for (zinq_u8 type : {PGM_NAK, PGM_NCF})
        for (zinq_u32 count : {1u, 2u, 62u})
            packets.push_back(written(_qzdPgm_WriteNak(out, sizeof out, type, &id, numbers.data(),
                                                       count, id.gsi, address("239.1.2.3")),
                                      out));

    // mkstemp() writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/pgm_packets_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE *file = fdopen(fd, "wb");
    // pcap header: raw IPv4 link type (228).
    const zinq_u32 header[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 228};
    // The first word is the magic number in the host's byte order, from which a reader learns the
    // order of all fields after it.
    fwrite(header, sizeof header, 1, file);
    for (const Bytes &p : packets) appendPcapRecord(file, ipDatagram(p, p[4] == PGM_ODATA ? 5 : 6,
                                                                      p[4] != PGM_ODATA));
    // Closing flushes the buffered records and closes `fd` too, so it has to come before tshark
    // reads the file.
    fclose(file);

    // The preference makes tshark verify PGM checksums, which the count of good ones below depends
    // on.
    const std::string base = std::string("tshark -n -r ") + path + " -o pgm.check_checksum:TRUE";
    const std::string fields = run(base + " -T fields -e pgm.hdr.type -e pgm.hdr.cksum.status "
                                          "-e _ws.malformed 2>/dev/null");
    const std::string full = run(base + " -V 2>/dev/null");
    // Only now, as both tshark runs read the file by its path.
    unlink(path);
    SCOPED_TRACE(fields);
    // One line per packet with its type, nothing malformed; every checksum good.
    std::vector<std::string> lines;
    size_t start = 0;
    // Takes only text ended by a newline. An empty output leaves no lines, and the size check then
    // stops the test before lines[i] is used.
    for (size_t end; (end = fields.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(fields.substr(start, end - start));
    ASSERT_EQ(lines.size(), packets.size());
    for (size_t i = 0; i < packets.size(); i++) {
        char type[8];
        snprintf(type, sizeof type, "0x%02x", packets[i][4]);
        // The fields are separated by tabs with the type first, so the text up to the first tab is
        // compared, such as "0x08" for a NAK.
        EXPECT_EQ(lines[i].substr(0, lines[i].find('\t')), type);
    }
    size_t good = 0;
    for (size_t at = 0; (at = full.find("[Checksum Status: Good]", at)) != std::string::npos; at++)
        good++;
    EXPECT_EQ(good, packets.size());
    EXPECT_EQ(full.find("Malformed"), std::string::npos);
    EXPECT_EQ(full.find("[Checksum Status: Bad]"), std::string::npos);
    EXPECT_NE(full.find("Pragmatic General Multicast"), std::string::npos);
    // This offset belongs to the second RDATA fragment, so finding it shows that the fragment
    // option itself was decoded.
    EXPECT_NE(full.find("Fragment Offset: 1424"), std::string::npos) << full;
}

} // namespace

namespace {

// The fuzz target's seeds (tests/corpus/pgm_packet/: runs of datagrams, each behind a 2-byte
// length) are whole packets the reader takes, with right checksums.
TEST(PgmPacket, FuzzSeedsAreWholePackets)
{
    const std::string dir = std::string(ZINQ_QZD_SOURCE_DIR) + "/tests/corpus/pgm_packet/";
    int files = 0;
    for (const char *name :
         {"spm", "odata", "rdata_fragment", "nak_list", "ncf", "nak_own_source", "session_run"}) {
        SCOPED_TRACE(name);
        FILE *f = fopen((dir + name).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        Bytes bytes;
        // `c` is an int so that a byte 0xFF in the file is not taken for EOF.
        for (int c; (c = fgetc(f)) != EOF;) bytes.push_back(static_cast<zinq_u8>(c));
        fclose(f);
        files++;
        size_t at = 0;
        while (at < bytes.size()) {
            // Both bounds are checked before the bytes are read: first that two length bytes are
            // left, then that the stated datagram fits in the file. A stray byte at the end fails
            // here.
            ASSERT_LE(at + 2, bytes.size());
            const size_t length = _zinq_get_u16(&bytes[at]);
            at += 2;
            ASSERT_LE(at + length, bytes.size());
            size_t offset = 0;
            int protocol = 0;
            long remaining = 0;
            // Each datagram begins with its IP header, so the PGM part has to be located first.
            // The checksum and the parser then both get the length - offset bytes behind it.
            ASSERT_TRUE(_qzdPgm_Locate(&bytes[at], length, &offset, &protocol, &remaining));
            EXPECT_TRUE(_qzdPgm_ChecksumAcceptable(&bytes[at + offset], length - offset));
            qzdPgmPacketRec p;
            EXPECT_EQ(_qzdPgm_Parse(&bytes[at + offset], length - offset, &p), ZINQ_OK);
            at += length;
        }
    }
    EXPECT_EQ(files, 7);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
