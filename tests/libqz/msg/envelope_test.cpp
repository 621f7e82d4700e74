// The envelope: its bytes, the two views, the routing fields, received envelopes and the
// one-pass builders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libqz/base/buffer.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/subject/subject.h"
#include "fuzz/msgwalk.h"
#include "support/msgtest.h"

namespace ZINQ_TEST_UNIT {

using namespace msgtest;

namespace {

constexpr char kSubAB[] = "04 73 75 62 00 02 79 00 09 02 03 41 00 03 42 00"; // sub = A.B
constexpr char kMtypeD[] = "06 6D 74 79 70 65 00 08 02 44 00";
constexpr char kReturnR[] = "07 72 65 74 75 72 6E 00 08 02 52 00"; // return = "R"
constexpr char kDataHeader[] = "05 64 61 74 61 00 01 7A";
constexpr char kN5[] = "02 6E 00 0B 04 00 00 00 05"; // n = 5 (I32)

Bytes envelopeBytes(zinqMsg m)
{
    const void *p = nullptr;
    EXPECT_EQ(zinqMsg_GetAsEnvelopeBytes(m, &p), ZINQ_OK);
    const auto *b = static_cast<const zinq_u8 *>(p);
    return Bytes(b, b + _zinq_get_u32(b));
}

// An envelope from its routing fields' bytes and the application image.
Bytes envelope(const Bytes &routing, const Bytes &app)
{
    return image(concat(concat(routing, hex(kDataHeader)), app));
}

// A received envelope: a shell over a buffer of exactly its bytes, switched to the data view
// as the transport does.
zinqMsg received(const Bytes &bytes, zinq_status expect = ZINQ_OK)
{
    _zinqBuffer b = _zinqBuffer_Create(static_cast<zinq_u32>(bytes.size()));
    memcpy(b->data, bytes.data(), bytes.size());
    zinqMsg m = nullptr;
    EXPECT_EQ(_zinqMsg_CreateFromBuffer(&m, b, 0), ZINQ_OK);
    _zinqBuffer_Release(b);
    EXPECT_EQ(_zinqMsg_ConvertEnvelopeToData(m), expect);
    return m;
}

std::string sendSubjectOf(zinqMsg m)
{
    const char *s = nullptr;
    zinq_status st = zinqMsg_GetSendSubject(m, &s);
    return st == ZINQ_OK ? s : "status " + std::to_string(st);
}

std::string replySubjectOf(zinqMsg m)
{
    const char *s = nullptr;
    zinq_status st = zinqMsg_GetReplySubject(m, &s);
    return st == ZINQ_OK ? s : "status " + std::to_string(st);
}

std::string envelopeText(zinqMsg m)
{
    zinqMsg whole = nullptr;
    EXPECT_EQ(zinqMsg_GetEnvelope(m, &whole), ZINQ_OK);
    std::string t = textOf(whole);
    zinqMsg_Destroy(whole);
    return t;
}

// A subject text whose wire form takes exactly `total` bytes (tokens of 1 to 127 characters).
std::string subjectOfWireSize(int total, const char *first = "S")
{
    std::string text = first;
    int left = total - 3 - (static_cast<int>(text.size()) + 2);
    while (left > 0) {
        const int chars = std::min(left - 2, 100);
        text += "." + std::string(static_cast<size_t>(chars), 'x');
        left -= chars + 2;
    }
    return text;
}

} // namespace

TEST(Envelope, SendSubjectWrapsThePlainMessageInOneMove)
{
    Msg m;
    ASSERT_EQ(zinqMsg_AddI32Ex(m, "n", 5, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "A.B"), ZINQ_OK);
    EXPECT_EQ(toHex(envelopeBytes(m)),
              toHex(envelope(concat(hex(kSubAB), hex(kMtypeD)), image(hex(kN5)))));
    // Applications see only their fields.
    EXPECT_EQ(toHex(bytesOf(m)), toHex(image(hex(kN5))));
    zinq_u32 n = 0;
    ASSERT_EQ(zinqMsg_GetNumFields(m, &n), ZINQ_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(sendSubjectOf(m), "A.B");
    EXPECT_EQ(replySubjectOf(m), "status 35");
    EXPECT_EQ(m.get()->e_flags, 0);

    // Fields added afterwards land in the application message; the envelope stays readable.
    ASSERT_EQ(zinqMsg_AddStringEx(m, "s", "t", 0), ZINQ_OK);
    zinqMsg again = received(envelopeBytes(m));
    EXPECT_EQ(textOf(again), "{n=5 s=\"t\"}");
    EXPECT_EQ(sendSubjectOf(again), "A.B");
    zinqMsg_Destroy(again);
}

TEST(Envelope, SendSubjectLimits)
{
    struct Case {
        std::string subject;
        zinq_status expect;
    };
    const Case cases[] = {
        {subjectOfWireSize(200), ZINQ_OK},
        {subjectOfWireSize(201), ZINQ_INVALID_SUBJECT},
        {subjectOfWireSize(255, "_INBOX"), ZINQ_OK},
        {subjectOfWireSize(256, "_INBOX"), ZINQ_INVALID_SUBJECT},
        {"A..B", ZINQ_INVALID_SUBJECT},
        {"", ZINQ_INVALID_SUBJECT},
    };
    for (const Case &c : cases) {
        Msg m;
        EXPECT_EQ(zinqMsg_SetSendSubject(m, c.subject.c_str()), c.expect) << c.subject;
        if (c.expect == ZINQ_OK) {
            EXPECT_EQ(sendSubjectOf(m), c.subject);
        }
    }
    zinqMsg m = nullptr;
    EXPECT_EQ(_zinqMsg_CreateWithEnvelope(&m, subjectOfWireSize(201).c_str(), nullptr, 0),
              ZINQ_INVALID_SUBJECT);
}

TEST(Envelope, ReplySubjectIsAppendedAndDataMovesBackToTheEnd)
{
    Msg m;
    ASSERT_EQ(zinqMsg_AddI32Ex(m, "n", 5, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "A.B"), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetReplySubject(m, "R"), ZINQ_OK);
    EXPECT_EQ(
        toHex(envelopeBytes(m)),
        toHex(envelope(concat(concat(hex(kSubAB), hex(kMtypeD)), hex(kReturnR)), image(hex(kN5)))));
    EXPECT_EQ(replySubjectOf(m), "R");
    EXPECT_EQ(textOf(m), "{n=5}");

    // Replacing and removing.
    ASSERT_EQ(zinqMsg_SetReplySubject(m, "OTHER.INBOX"), ZINQ_OK);
    EXPECT_EQ(replySubjectOf(m), "OTHER.INBOX");
    ASSERT_EQ(zinqMsg_SetReplySubject(m, nullptr), ZINQ_OK);
    EXPECT_EQ(replySubjectOf(m), "status 35");
    ASSERT_EQ(zinqMsg_SetSendSubject(m, nullptr), ZINQ_OK);
    EXPECT_EQ(sendSubjectOf(m), "status 35");
    EXPECT_EQ(envelopeText(m), "{mtype=\"D\" data={n=5}}");
}

TEST(Envelope, ReplySubjectRefusalsAndNoOps)
{
    Msg m;
    ASSERT_EQ(zinqMsg_AddI32Ex(m, "n", 5, 0), ZINQ_OK);
    const Bytes plain = bytesOf(m);
    EXPECT_EQ(zinqMsg_SetReplySubject(m, ""), ZINQ_INVALID_SUBJECT);
    EXPECT_EQ(zinqMsg_SetReplySubject(m, nullptr), ZINQ_OK);
    EXPECT_EQ(zinqMsg_SetSendSubject(m, nullptr), ZINQ_OK);
    EXPECT_EQ(m.get()->data_off, 0u); // still plain
    EXPECT_EQ(bytesOf(m), plain);
    // The measure of a reply subject is its length plus its token count.
    std::string reply(100, 'a');
    reply += "." + std::string(98, 'b'); // 199 characters, 2 tokens: 201
    EXPECT_EQ(zinqMsg_SetReplySubject(m, reply.c_str()), ZINQ_INVALID_SUBJECT);
    reply.pop_back();
    EXPECT_EQ(zinqMsg_SetReplySubject(m, reply.c_str()), ZINQ_OK);
    EXPECT_EQ(replySubjectOf(m), reply);
}

TEST(Envelope, SettingTheSendSubjectAgainKeepsTheType)
{
    Msg m;
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "A.B"), ZINQ_OK);
    ASSERT_EQ(_zinqMsg_SetMsgType(m, "X"), ZINQ_OK);
    ASSERT_EQ(_zinqMsg_SetCommId(m, 0x1234), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "C.D.E"), ZINQ_OK);
    EXPECT_EQ(sendSubjectOf(m), "C.D.E");
    EXPECT_STREQ(reinterpret_cast<const char *>(zinq::msgImage(m) + m.get()->type_off), "X");
    zinq_u16 cid = 0;
    EXPECT_EQ(_zinqMsg_GetCommId(m, &cid), ZINQ_OK);
    EXPECT_EQ(cid, 0x1234);
    EXPECT_EQ(envelopeText(m), "{sub=[C.D.E] mtype=\"X\" cid=4660 data={}}");
    EXPECT_EQ(_zinqMsg_SetMsgType(m, nullptr), ZINQ_INVALID_ARG);
}

// A send subject set from its wire form makes the same envelope, byte for byte, as from its
// text, whatever the message held before; a wire form no subject can have is refused.
TEST(Envelope, SendSubjectFromItsWireFormMakesTheSameEnvelope)
{
    struct Case {
        const char *name;
        void (*fill)(zinqMsg);
    };
    const Case kCases[] = {
        {"plain, no field", [](zinqMsg) {}},
        {"plain with a field", [](zinqMsg m) { zinqMsg_AddI32Ex(m, "n", 5, 0); }},
        {"another send subject, a reply subject, a type and a comm id",
         [](zinqMsg m) {
             zinqMsg_AddStringEx(m, "v", "value", 0);
             zinqMsg_SetSendSubject(m, "s.1");
             zinqMsg_SetReplySubject(m, "R.S");
             _zinqMsg_SetMsgType(m, "X");
             _zinqMsg_SetCommId(m, 7);
         }},
    };
    for (const char *subject : {"_INBOX.c0a80001.5f3a.1", "A.B"}) {
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        ASSERT_GT(_zinqSubject_InitFromString(wire, sizeof wire, subject), 0);
        for (const Case &c : kCases) {
            Msg byText, byWire;
            c.fill(byText);
            c.fill(byWire);
            ASSERT_EQ(zinqMsg_SetSendSubject(byText, subject), ZINQ_OK) << c.name;
            ASSERT_EQ(_zinqMsg_SetSendSubjectWire(byWire, wire), ZINQ_OK) << c.name;
            EXPECT_EQ(envelopeBytes(byWire), envelopeBytes(byText)) << c.name << ", " << subject;
            EXPECT_EQ(sendSubjectOf(byWire), subject) << c.name;
        }
    }
    Msg m;
    const zinq_u8 tooShort[] = {0, 2, 0};
    EXPECT_EQ(_zinqMsg_SetSendSubjectWire(m, tooShort), ZINQ_INVALID_SUBJECT);
    EXPECT_EQ(_zinqMsg_SetSendSubjectWire(m, nullptr), ZINQ_INVALID_ARG);
}

TEST(Envelope, ReceivedEnvelopesAreNormalised)
{
    const Bytes sub = hex(kSubAB);
    // "data" holds an I32: the application sees it wrapped as "_data_".
    {
        Msg wrapped(received(image(concat(sub, hex("05 64 61 74 61 00 0B 04 00 00 00 07")))));
        EXPECT_EQ(textOf(wrapped), "{_data_=7}");
        EXPECT_EQ(sendSubjectOf(wrapped), "A.B");
    }
    // No "data" at all: an empty application message.
    {
        Msg none(received(image(concat(sub, hex(kMtypeD)))));
        EXPECT_EQ(textOf(none), "{}");
        EXPECT_EQ(envelopeText(none), "{sub=[A.B] mtype=\"D\" data={}}");
    }
    // "data" in the middle: moved to the end.
    {
        Msg middle(received(image(concat(concat(hex(kDataHeader), image(hex(kN5))), sub))));
        EXPECT_EQ(textOf(middle), "{n=5}");
        EXPECT_EQ(sendSubjectOf(middle), "A.B");
    }
}

TEST(Envelope, FlagsTellWhoseRoutingFieldsArePresent)
{
    struct Case {
        const char *routing; // hex of the routing fields
        zinq_u8 flags;
    };
    const Case cases[] = {
        {"04 73 75 62 00 02 79 00 09 02 03 41 00 03 42 00 06 6D 74 79 70 65 00 08 02 44 00 "
         "04 63 69 64 00 0C 02 00 01",
         0x00},                                     // sub, mtype, cid
        {"06 63 6D 6E 61 6D 00 08 02 63 00", 0x82}, // cmnam
        {"03 72 6F 00 08 02 72 00", 0x81},          // ro
        {"04 73 72 63 00 08 02 73 00", 0x81},       // src
        {"05 71 7A 74 78 00 08 02 71 00", 0x84},    // qztx
        {"02 71 00 08 02 71 00", 0x80},             // q
        {"00 08 02 71 00", 0x80},                   // unnamed
        {"02 65 00 08 02 65 00", 0x00},             // e
    };
    for (const Case &c : cases) {
        Msg m(received(envelope(hex(c.routing), image(hex(kN5)))));
        EXPECT_EQ(m.get()->e_flags, c.flags) << c.routing;
        EXPECT_EQ(textOf(m), "{n=5}");
    }
    Msg m(received(envelope(hex("06 63 6D 6E 61 6D 00 08 02 63 00 03 72 6F 00 08 02 72 00"),
                            image(hex(kN5)))));
    EXPECT_EQ(_zinqMsg_EnvelopeAnybodyElse(m, ZINQMSG_ENVELOPE_QZCM), 0x01u);
    EXPECT_EQ(_zinqMsg_EnvelopeQzcmCheck(m), 0x02u);
    EXPECT_EQ(_zinqMsg_PreserveEnvelopeOnSend(m), ZINQ_OK);
    EXPECT_EQ(_zinqMsg_EnvelopeCheck(m), 0u);
    _zinqMsg_SetEnvelopeUfo(m);
    EXPECT_EQ(_zinqMsg_EnvelopeUfoCheck(m), 0x40u);
    EXPECT_EQ(_zinqMsg_EnvelopeAnybodyElse(m, 0), 0x43u);
}

TEST(Envelope, MalformedRoutingFieldsAreRefused)
{
    const std::string longText(255, 'r'); // with its NUL 256 bytes
    Msg tooLong;
    ASSERT_EQ(zinqMsg_AddStringEx(tooLong, "return", longText.c_str(), 0), ZINQ_OK);
    const Bytes tooLongImage = bytesOf(tooLong);
    const Bytes longReturn(tooLongImage.begin() + 8, tooLongImage.end());
    const char *cases[] = {
        "07 72 65 74 75 72 6E 00 08 03 52 00 53",          // return: a NUL before its end
        "07 72 65 74 75 72 6E 00 08 02 52 53",             // return: no NUL
        "07 72 65 74 75 72 6E 00 08 00",                   // return: empty
        "04 73 75 62 00 02 79 00 09 02 03 41 00 03 42 01", // sub: token without its NUL
        "04 63 69 64 00 08 03 61 62 00",                   // cid: the string "ab"
        "04 63 69 64 00 0C 04 12 34 56 78",                // cid: a U32
        "04 63 69 64 00 0B 02 00 01",                      // cid: an I16
        "04 63 69 64 00 0C 01 05",                         // cid: a U8
        "04 63 69 64 00 07 02 00 01",                      // cid: two opaque bytes
        "06 6D 74 79 70 65 00 0B 04 00 00 00 44",          // mtype: an I32
        "06 6D 74 79 70 65 00 07 02 44 00",                // mtype: opaque bytes
        "06 6D 74 79 70 65 00 08 02 44 45",                // mtype: no NUL
        "06 6D 74 79 70 65 00 08 03 44 00 45",             // mtype: a NUL before its end
        "06 6D 74 79 70 65 00 08 00",                      // mtype: empty
    };
    for (const char *routing : cases) {
        Msg m(received(envelope(hex(routing), image(hex(kN5))), ZINQ_CORRUPT_MSG));
        zinq_u32 n = 0;
        EXPECT_EQ(zinqMsg_GetNumFields(m, &n), ZINQ_CORRUPT_MSG) << routing;
    }
    Msg m(received(envelope(longReturn, image(hex(kN5))), ZINQ_CORRUPT_MSG));

    // A "data" value that cannot be read as any message: every field access reports it.
    Msg bad(received(image(hex("05 64 61 74 61 00 30 05 00 00 00 01 61")), ZINQ_CORRUPT_MSG));
    zinq_u32 n = 0;
    EXPECT_EQ(zinqMsg_GetNumFields(bad, &n), ZINQ_CORRUPT_MSG);
    zinqMsgField f;
    EXPECT_EQ(zinqMsg_GetFieldByIndex(bad, &f, 0), ZINQ_CORRUPT_MSG);
}

// The values of "cid", "mtype" and "e" are found behind size prefixes of every length.
TEST(Envelope, RoutingValuesAreFoundBehindEveryPrefixLength)
{
    for (const zinq_u32 length : {5u, 200u, 30000u}) {
        SCOPED_TRACE(length);
        const std::string type(length - 1, 't');
        const Bytes value(length, 0xE5);
        Msg routing;
        ASSERT_EQ(zinqMsg_AddU16Ex(routing, "cid", 0x1234, 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddStringEx(routing, "mtype", type.c_str(), 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddOpaqueEx(routing, "e", value.data(), length, 0), ZINQ_OK);
        const Bytes fields = bytesOf(routing);
        Msg m(received(envelope(Bytes(fields.begin() + 8, fields.end()), image(hex(kN5)))));
        zinq_u16 cid = 0;
        ASSERT_EQ(_zinqMsg_GetCommId(m, &cid), ZINQ_OK);
        EXPECT_EQ(cid, 0x1234);
        ASSERT_NE(m.get()->type_off, 0u);
        EXPECT_EQ(reinterpret_cast<const char *>(zinq::msgImage(m) + m.get()->type_off), type);
        ASSERT_NE(m.get()->encoding_off, 0u);
        const zinq_u8 *e = zinq::msgImage(m) + m.get()->encoding_off;
        EXPECT_EQ(Bytes(e, e + length), value);
        EXPECT_EQ(textOf(m), "{n=5}");
    }
}

// A plain send's envelope is read in one pass without the field index; the general reader
// decides every other. Both must read alike whatever the bytes: the library's own plain
// envelopes, each byte of them changed, and each cut short (its length word following); also
// when the one-pass reader is told the original's subject was found valid before (a reader of
// a run of one subject checks it once), so that a changed subject is still checked.
TEST(Envelope, OnePassReadingOfPlainEnvelopesAgreesWithTheGeneralReader)
{
    Msg small;
    ASSERT_EQ(zinqMsg_AddI32Ex(small, "n", 5, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(small, "A.B"), ZINQ_OK);
    Msg typed;
    ASSERT_EQ(zinqMsg_AddStringEx(typed, "s", "text", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(typed, "quotes.EQ.ACME"), ZINQ_OK);
    ASSERT_EQ(_zinqMsg_SetMsgType(typed, "Q"), ZINQ_OK);
    Msg replied;
    ASSERT_EQ(zinqMsg_SetSendSubject(replied, "A"), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetReplySubject(replied, "_INBOX.R"), ZINQ_OK);
    for (zinqMsg m : {small.get(), typed.get(), replied.get()}) {
        const Bytes plain = envelopeBytes(m);
        SCOPED_TRACE(toHex(plain));
        ASSERT_TRUE(zinqfuzz::envelopeReadsAlike(plain.data(), plain.size()));
        const Bytes subject(plain.begin() + m->subj_off,
                            plain.begin() + m->subj_off + _zinq_get_u16(plain.data() + m->subj_off));
        for (const zinq_u8 *known : {static_cast<const zinq_u8 *>(nullptr), subject.data()}) {
            SCOPED_TRACE(known != nullptr ? "subject known" : "subject unknown");
            for (size_t at = 0; at < plain.size(); ++at) {
                for (const zinq_u8 value : {zinq_u8{0x00}, zinq_u8{0xFF}, zinq_u8(plain[at] ^ 1),
                                            zinq_u8(plain[at] + 1)}) {
                    Bytes changed = plain;
                    changed[at] = value;
                    EXPECT_TRUE(zinqfuzz::envelopeReadsAlike(changed.data(), changed.size(), known))
                        << "byte " << at << " = " << int{value};
                }
            }
            for (size_t length = 4; length < plain.size(); ++length) {
                Bytes cut(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(length));
                _zinq_set_u32(cut.data(), static_cast<zinq_u32>(length));
                EXPECT_TRUE(zinqfuzz::envelopeReadsAlike(cut.data(), cut.size(), known))
                    << "cut to " << length;
            }
        }
    }
}

TEST(Envelope, ReceivedEnvelopeChangesOnACopyOfItsBuffer)
{
    const Bytes bytes = envelope(concat(hex(kSubAB), hex(kMtypeD)), image(hex(kN5)));
    _zinqBuffer b = _zinqBuffer_Create(static_cast<zinq_u32>(bytes.size()));
    memcpy(b->data, bytes.data(), bytes.size());
    zinqMsg m = nullptr, other = nullptr;
    ASSERT_EQ(_zinqMsg_CreateFromBuffer(&m, b, 0), ZINQ_OK);
    ASSERT_EQ(_zinqMsg_CreateFromBuffer(&other, b, 0), ZINQ_OK);
    ASSERT_EQ(_zinqMsg_ConvertEnvelopeToData(m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "X.Y"), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddI32Ex(m, "k", 1, 0), ZINQ_OK);
    EXPECT_EQ(Bytes(b->data, b->data + bytes.size()), bytes);
    EXPECT_EQ(sendSubjectOf(m), "X.Y");
    EXPECT_EQ(textOf(m), "{n=5 k=1}");
    ASSERT_EQ(_zinqMsg_ConvertEnvelopeToData(other), ZINQ_OK);
    EXPECT_EQ(sendSubjectOf(other), "A.B");
    EXPECT_EQ(textOf(other), "{n=5}");
    zinqMsg_Destroy(m);
    zinqMsg_Destroy(other);
    _zinqBuffer_Release(b);
}

TEST(Envelope, WriteBuildsTheEnvelopeInOnePass)
{
    zinqMsgField fields[2] = {};
    fields[0].name = "n";
    fields[0].type = ZINQMSG_I32;
    fields[0].size = 4;
    fields[0].count = 1;
    fields[0].data.i32 = 5;
    fields[1].name = "s";
    fields[1].type = ZINQMSG_STRING;
    fields[1].count = 1;
    fields[1].data.str = "t";
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Write(&m, "A.B", "R", fields, 2), ZINQ_OK);
    EXPECT_EQ(toHex(envelopeBytes(m)),
              toHex(envelope(concat(concat(hex(kSubAB), hex(kReturnR)), hex(kMtypeD)),
                             image(concat(hex(kN5), hex("02 73 00 08 02 74 00"))))));
    EXPECT_EQ(textOf(m), "{n=5 s=\"t\"}");
    EXPECT_EQ(sendSubjectOf(m), "A.B");
    EXPECT_EQ(replySubjectOf(m), "R");
    EXPECT_EQ(zinqMsg_Destroy(m), ZINQ_OK);

    // Two fields of identifier 5: no message.
    fields[0].id = 5;
    fields[1].id = 5;
    m = nullptr;
    EXPECT_EQ(zinqMsg_Write(&m, "A.B", nullptr, fields, 2), ZINQ_ID_IN_USE);
    EXPECT_EQ(m, nullptr);
    fields[1].id = 0;
    fields[1].type = 0;
    EXPECT_EQ(zinqMsg_Write(&m, "A.B", nullptr, fields, 2), ZINQ_INVALID_TYPE);
    EXPECT_EQ(zinqMsg_Write(&m, "A.B", nullptr, nullptr, 1), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqMsg_Write(nullptr, "A.B", nullptr, fields, 1), ZINQ_INVALID_ARG);

    ASSERT_EQ(zinqMsg_Write(&m, nullptr, nullptr, nullptr, 0), ZINQ_OK);
    EXPECT_EQ(envelopeText(m), "{mtype=\"D\" data={}}");
    EXPECT_EQ(zinqMsg_Destroy(m), ZINQ_OK);
}

TEST(Envelope, WriteOpaqueCarriesOneOpaqueFieldNamedEmpty)
{
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_WriteOpaque(&m, "A.B", nullptr, nullptr, 0), ZINQ_OK);
    EXPECT_EQ(toHex(bytesOf(m)), toHex(image(hex("01 00 07 00"))));
    EXPECT_EQ(textOf(m), "{=[0 opaque bytes]}");
    EXPECT_EQ(zinqMsg_Destroy(m), ZINQ_OK);
    const std::string big(200, 'b');
    ASSERT_EQ(zinqMsg_WriteOpaque(&m, "A.B", "R", big.data(), 200), ZINQ_OK);
    const void *p = nullptr;
    zinq_u32 n = 0;
    ASSERT_EQ(zinqMsg_GetOpaqueEx(m, "", &p, &n, 0), ZINQ_OK);
    EXPECT_EQ(std::string(static_cast<const char *>(p), n), big);
    EXPECT_EQ(m->mem_used, m->mem_alloc); // built in exactly its size
    EXPECT_EQ(zinqMsg_Destroy(m), ZINQ_OK);
    EXPECT_EQ(zinqMsg_WriteOpaque(&m, "A.B", nullptr, nullptr, 1), ZINQ_INVALID_ARG);
}

TEST(Envelope, SubjectFoundCheaplyInTheWholeView)
{
    Msg m;
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "A.B"), ZINQ_OK);
    zinqMsg whole = nullptr;
    ASSERT_EQ(zinqMsg_GetEnvelope(m, &whole), ZINQ_OK);
    const zinq_u8 *wire = _zinqMsg_GetSubjectLight(whole); // without an index
    ASSERT_NE(wire, nullptr);
    EXPECT_EQ(toHex(Bytes(wire, wire + 9)), "00 09 02 03 41 00 03 42 00");
    zinq_u32 n = 0;
    ASSERT_EQ(zinqMsg_GetNumFields(whole, &n), ZINQ_OK);
    EXPECT_EQ(_zinqMsg_GetSubjectLight(whole), wire); // with one
    EXPECT_EQ(zinqMsg_Destroy(whole), ZINQ_OK);
    EXPECT_EQ(_zinqMsg_GetSubjectLight(m), nullptr); // the data view has no "sub"
}

TEST(Envelope, ClearEnvelopeKeepsOnlyTheMessageObjectsOwnFields)
{
    Msg m(received(envelope(hex("04 63 69 64 00 0C 02 00 01 "                      // cid
                                "06 63 6D 6E 61 6D 00 08 02 63 00 "                // cmnam
                                "04 73 75 62 00 02 79 00 09 02 03 41 00 03 42 00 " // sub
                                "00 08 02 71 00 "                                  // unnamed
                                "07 72 65 74 75 72 6E 00 08 02 52 00"),            // return
                            image(hex(kN5)))));
    ASSERT_EQ(_zinqMsg_ClearEnvelope(m), ZINQ_OK);
    EXPECT_EQ(envelopeText(m), "{sub=[A.B] return=\"R\" data={n=5}}");
    EXPECT_EQ(textOf(m), "{n=5}");
    EXPECT_EQ(replySubjectOf(m), "R");
}

TEST(Envelope, CreateWithEnvelopeLeavesExactlyThePayload)
{
    zinqMsg m = nullptr;
    const Bytes app = hex(kN5);
    ASSERT_EQ(_zinqMsg_CreateWithEnvelope(&m, "A.B", "R", static_cast<zinq_u32>(app.size())),
              ZINQ_OK);
    EXPECT_EQ(m->mem_used, m->mem_alloc);
    memcpy(zinq::msgView(m) + 8, app.data(), app.size());
    EXPECT_EQ(textOf(m), "{n=5}");
    EXPECT_EQ(sendSubjectOf(m), "A.B");
    EXPECT_EQ(replySubjectOf(m), "R");
    EXPECT_EQ(
        toHex(envelopeBytes(m)),
        toHex(envelope(concat(concat(hex(kSubAB), hex(kReturnR)), hex(kMtypeD)), image(app))));
    EXPECT_EQ(zinqMsg_Destroy(m), ZINQ_OK);
}

// A run of routing fields made once from a plain message, written in front of "data" of a
// received envelope (whose buffer another shell still reads), rewritten in place with a new
// number and replaced by a longer run; the data view, its routing and the other shell's bytes
// stay as they were.
TEST(Envelope, ARunOfRoutingFieldsGoesInFrontOfDataAndIsRewrittenInPlace)
{
    const Bytes routing = concat(concat(hex(kSubAB), hex(kMtypeD)), hex(kReturnR));
    const Bytes bytes = envelope(routing, image(hex(kN5)));
    _zinqBuffer b = _zinqBuffer_Create(static_cast<zinq_u32>(bytes.size()));
    memcpy(b->data, bytes.data(), bytes.size());
    zinqMsg raw = nullptr;
    ASSERT_EQ(_zinqMsg_CreateFromBuffer(&raw, b, 0), ZINQ_OK);
    _zinqBuffer_Release(b);
    Msg m(raw);
    ASSERT_EQ(_zinqMsg_ConvertEnvelopeToData(m), ZINQ_OK);
    zinqMsg twinRaw = nullptr;
    ASSERT_EQ(_zinqMsg_CopyShell(&twinRaw, m), ZINQ_OK);
    Msg twin(twinRaw);

    // q = "a", cmnam = "c", u = 7 (U32); and q = "abcdef" for the longer run.
    constexpr char kQa[] = "02 71 00 08 02 61 00";
    constexpr char kCmnam[] = "06 63 6D 6E 61 6D 00 08 02 63 00";
    constexpr char kU7[] = "02 75 00 0C 04 00 00 00 07";
    constexpr char kU9[] = "02 75 00 0C 04 00 00 00 09";
    constexpr char kQLong[] = "02 71 00 08 07 61 62 63 64 65 66 00";
    auto makeRun = [](const char *q) {
        Msg fields;
        EXPECT_EQ(zinqMsg_AddStringEx(fields, "q", q, 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddStringEx(fields, "cmnam", "c", 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddU32Ex(fields, "u", 0, 0), ZINQ_OK);
        _zinqMsgRoutingRun run = nullptr;
        EXPECT_EQ(_zinqMsgRoutingRun_Create(&run, fields), ZINQ_OK);
        return run;
    };
    _zinqMsgRoutingRun run = makeRun("a");
    _zinqMsgRoutingRun longer = makeRun("abcdef");
    ASSERT_NE(run, nullptr);
    ASSERT_NE(longer, nullptr);

    struct Step {
        _zinqMsgRoutingRun run;
        zinq_u32 u;
        const char *expect; // the run's bytes in the envelope afterwards
        bool inPlace;       // the envelope keeps its size
    };
    const std::string first = std::string(kQa) + " " + kCmnam + " " + kU7;
    const std::string second = std::string(kQa) + " " + kCmnam + " " + kU9;
    const std::string third = std::string(kQLong) + " " + kCmnam + " " + kU9;
    const Step steps[] = {{run, 7, first.c_str(), false},
                          {run, 9, second.c_str(), true},
                          {longer, 9, third.c_str(), false}};
    for (const Step &step : steps) {
        _zinqMsgFieldExtent f[8];
        zinq_u32 n = 0, end = 0;
        ASSERT_EQ(_zinqMsg_GetRoutingFields(m, f, 8, &n, &end), ZINQ_OK);
        // The run goes behind the three routing fields of the received envelope.
        const zinq_u32 at = n == 3 ? end : f[3].name_index - 1;
        const zinq_u32 before = static_cast<zinq_u32>(envelopeBytes(m).size());
        ASSERT_EQ(_zinqMsgRoutingRun_SetU32(step.run, 2, step.u), ZINQ_OK);
        zinq_u32 size = 0;
        ASSERT_EQ(_zinqMsg_PutRoutingRun(m, at, end, step.run, &size), ZINQ_OK) << step.expect;
        const Bytes want = envelope(concat(routing, hex(step.expect)), image(hex(kN5)));
        EXPECT_EQ(toHex(envelopeBytes(m)), toHex(want)) << step.expect;
        EXPECT_EQ(size, want.size());
        EXPECT_EQ(size == before, step.inPlace) << step.expect;
        EXPECT_EQ(textOf(m), "{n=5}");
        EXPECT_EQ(sendSubjectOf(m), "A.B");
        EXPECT_EQ(replySubjectOf(m), "R");
        // "cmnam" is the certified layer's field, the others anybody's.
        EXPECT_EQ(m.get()->e_flags, ZINQMSG_ENVELOPE_QZCM | ZINQMSG_ENVELOPE_CHECK);
    }
    EXPECT_EQ(toHex(envelopeBytes(twin)), toHex(bytes));
    EXPECT_EQ(textOf(twin), "{n=5}");

    // What is refused: a place that is not in front of "data", replacing a recorded position,
    // a message outside its data view, and fields no run may carry.
    _zinqMsgFieldExtent f[8];
    zinq_u32 n = 0, end = 0;
    ASSERT_EQ(_zinqMsg_GetRoutingFields(m, f, 8, &n, &end), ZINQ_OK);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(_zinqMsg_GetRoutingFields(m, f, 5, &n, &end), ZINQ_INVALID_COUNT);
    zinq_u32 size = 0;
    EXPECT_EQ(_zinqMsg_PutRoutingRun(m, end - 1, end - 1, run, &size), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqMsg_PutRoutingRun(m, f[0].name_index - 1, end, run, &size), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqMsg_PutRoutingRun(m, end, end, nullptr, &size), ZINQ_INVALID_ARG);
    Msg plain;
    ASSERT_EQ(zinqMsg_AddI32Ex(plain, "n", 5, 0), ZINQ_OK);
    EXPECT_EQ(_zinqMsg_GetRoutingFields(plain, f, 8, &n, &end), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqMsg_PutRoutingRun(plain, 8, 8, run, &size), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinqMsgRoutingRun_SetU32(run, 0, 1), ZINQ_INVALID_ARG); // q is a string
    EXPECT_EQ(_zinqMsgRoutingRun_SetU32(run, 3, 1), ZINQ_INVALID_ARG);
    for (const char *name : {"data", "sub", "mtype", "return", "cid", "e"}) {
        Msg fields;
        ASSERT_EQ(zinqMsg_AddStringEx(fields, "q", "a", 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddU16Ex(fields, name, 1, 0), ZINQ_OK);
        _zinqMsgRoutingRun refused = nullptr;
        EXPECT_EQ(_zinqMsgRoutingRun_Create(&refused, fields), ZINQ_INVALID_ARG) << name;
        EXPECT_EQ(refused, nullptr);
    }
    _zinqMsgRoutingRun refused = nullptr;
    EXPECT_EQ(_zinqMsgRoutingRun_Create(&refused, m), ZINQ_INVALID_ARG);
    _zinqMsgRoutingRun_Destroy(run);
    _zinqMsgRoutingRun_Destroy(longer);
}

} // namespace ZINQ_TEST_UNIT
