// The routers' protocol messages: every kind built and read back from its frame bytes, the
// frame checks a neighbor's bytes pass before anything is read, and the messages dropped for
// counts and lengths no router sends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "libqz/msg/envelope.h"
#include "qzd/router/forward.h"
#include "qzd/router/protocol.h"

namespace ZINQ_TEST_UNIT {

namespace {

using qzrd::FrameResult;
using qzrd::Kind;

// The frame bytes of the message a builder makes (or of m itself).
std::vector<zinq_u8> bytesOf(zinq_status built, zinqMsg m)
{
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    // A failed build therefore comes back as an empty vector, and m is then neither framed nor
    // destroyed here.
    EXPECT_EQ(built, ZINQ_OK);
    std::vector<zinq_u8> out;
    if (built != ZINQ_OK) return out;
    EXPECT_EQ(qzrd::frameBytes(m, &out), ZINQ_OK);
    // The message is used up here: after a successful build the caller must not touch m again.
    zinqMsg_Destroy(m);
    return out;
}

// Runs a builder against a fresh handle and passes its status and message to bytesOf, which frames
// and destroys it. The builder only has to fill in the handle and return its status, so a lambda
// around any qzrd::build function fits.
template <typename Build> std::vector<zinq_u8> built(Build build)
{
    zinqMsg m = nullptr;
    zinq_status s = build(&m);
    return bytesOf(s, m);
}

// Decodes a frame and checks the verdict, printing the decoder's reason when it differs. The
// record is returned even after a mismatch, so callers assert on its kind before they rely on the
// fields of that kind.
qzrd::ProtocolMessage read(const std::vector<zinq_u8> &bytes, FrameResult expect = FrameResult::Ok)
{
    qzrd::ProtocolMessage out;
    std::string why;
    EXPECT_EQ(qzrd::decodeFrame(bytes.data(), bytes.size(), &out, &why), expect) << why;
    return out;
}

// Each section fills a record, sends it through built and read, and compares the result with what
// went in. The version numbers and zcpr are chosen to differ from the defaults for absent fields
// (6, 6, 0 and 0), so a field lost on the way can't pass as one that was read.
TEST(RouterFrame, EveryKindReadsBackAsBuilt)
{
    qzrd::Hello h;
    h.name = "R1";
    h.inst = 77;
    h.vmaj = 8;
    h.vmin = 4;
    h.vupd = 5;
    h.zcpr = 1;
    h.host = "web";
    // The two bytes differ, so a single byte swap between building and reading would give 0x0050
    // and fail the comparison below.
    h.port = 0x5000;
    h.prio = 10;
    h.dr = "0A000001/lan";
    h.lname = "0A000002/lan";
    h.sid = 0x0200000A;
    h.up = 12.5;
    h.bi = std::vector<zinq_u32>{0x0A000001};
    h.wi = std::vector<zinq_u32>{0x0A000003, 0x0A000004};
    auto hello = read(built([&](zinqMsg *o) { return qzrd::buildHello(h, o); }));
    ASSERT_EQ(hello.kind, Kind::Hello);
    EXPECT_EQ(hello.hello.name, "R1");
    EXPECT_EQ(hello.hello.inst, 77u);
    EXPECT_EQ(hello.hello.vmaj, 8u);
    EXPECT_EQ(hello.hello.vmin, 4u);
    EXPECT_EQ(hello.hello.vupd, 5u);
    EXPECT_EQ(hello.hello.zcpr, 1u);
    EXPECT_EQ(hello.hello.host, "web");
    EXPECT_EQ(hello.hello.port, zinq_ipport16{0x5000});
    // hshost was never set, so it has to come back as absent and not as an empty string.
    EXPECT_FALSE(hello.hello.hshost.has_value());
    EXPECT_EQ(hello.hello.prio, 10u);
    EXPECT_EQ(hello.hello.dr, "0A000001/lan");
    EXPECT_EQ(hello.hello.lname, "0A000002/lan");
    EXPECT_EQ(hello.hello.sid, zinq_ipaddr32{0x0200000A});
    EXPECT_DOUBLE_EQ(hello.hello.up, 12.5);
    EXPECT_EQ(hello.hello.bi, (std::vector<zinq_u32>{0x0A000001}));
    EXPECT_EQ(hello.hello.wi, (std::vector<zinq_u32>{0x0A000003, 0x0A000004}));

    qzrd::Links l;
    l.stype = 1;
    // The members are start, end, seqno, age and cost. The second record is the first one's link
    // in the other direction with other numbers, so swapped ends or swapped records show up in the
    // checks.
    l.links = {{"R1", "R2", 5, 10, 3}, {"R2", "R1", 6, 0, 1000}};
    auto links = read(built([&](zinqMsg *o) { return qzrd::buildLinks(l, o); }));
    ASSERT_EQ(links.kind, Kind::Links);
    EXPECT_EQ(links.links.stype, 1);
    // ASSERT, since the lines below index into the vector and a short one would be read out of
    // bounds.
    ASSERT_EQ(links.links.links.size(), 2u);
    EXPECT_EQ(links.links.links[1].start, "R2");
    EXPECT_EQ(links.links.links[1].end, "R1");
    EXPECT_EQ(links.links.links[1].seqno, 6u);
    EXPECT_EQ(links.links.links[0].age, 10u);
    EXPECT_EQ(links.links.links[1].cost, 1000u);

    qzrd::Psrc p;
    p.stype = 2;
    // The second source has no subjects at all: it must still come back as an entry of its own
    // with an empty list, not vanish.
    p.sources = {{"0A000001/lan", 3, 4, {"a.b", "c.>"}}, {"0A000002/x", 1, 0, {}}};
    auto psrc = read(built([&](zinqMsg *o) { return qzrd::buildPsrc(p, o); }));
    ASSERT_EQ(psrc.kind, Kind::Psrc);
    EXPECT_EQ(psrc.psrc.stype, 2);
    ASSERT_EQ(psrc.psrc.sources.size(), 2u);
    EXPECT_EQ(psrc.psrc.sources[0].subjects, (std::vector<std::string>{"a.b", "c.>"}));
    EXPECT_TRUE(psrc.psrc.sources[1].subjects.empty());

    qzrd::Identity id;
    id.rid = 99;
    id.names = {"R1", "0A000001/lan"};
    id.up = 30;
    // A border router's zone GUID, which every router passes on with the flood.
    id.guid = std::array<zinq_u64, 2>{0x0123456789ABCDEFull, 42};
    auto ident = read(built([&](zinqMsg *o) { return qzrd::buildIdentity(id, o); }));
    // An identity has no kind of its own when read: it comes back as Flooded, and rtype tells
    // which flooded message it is.
    ASSERT_EQ(ident.kind, Kind::Flooded);
    EXPECT_EQ(ident.rtype, "f_id");
    // No hop is set above, so the 1 is supplied by the library and not by this test.
    EXPECT_EQ(ident.identity.hop, 1);
    EXPECT_EQ(ident.identity.rid, 99u);
    EXPECT_EQ(ident.identity.names, id.names);
    EXPECT_EQ(ident.identity.up, 30u);
    EXPECT_EQ(ident.identity.guid, id.guid);

    qzrd::TradeList t;
    t.lname = "0A000001/lan";
    t.stype = 1;
    t.exports = {"x.y"};
    t.imports = {{"a.*", 10}, {"b.>", 25}};
    auto tlst = read(built([&](zinqMsg *o) { return qzrd::buildTradeList(t, o); }));
    ASSERT_EQ(tlst.kind, Kind::Tlst);
    EXPECT_EQ(tlst.tradeList.exports, t.exports);
    ASSERT_EQ(tlst.tradeList.imports.size(), 2u);
    EXPECT_EQ(tlst.tradeList.imports[1].subject, "b.>");
    EXPECT_EQ(tlst.tradeList.imports[1].weight, 25u);

    qzrd::Subscription s;
    s.kind = Kind::Rcan;
    s.subjects = {"q.r"};
    // The empty source must keep its place: the list reads back as two entries, not as "R3" alone.
    s.sources = {"R3", ""};
    auto sub = read(built([&](zinqMsg *o) { return qzrd::buildSubscription(s, o); }));
    ASSERT_EQ(sub.kind, Kind::Rcan);
    EXPECT_EQ(sub.subscription.subjects, s.subjects);
    EXPECT_EQ(sub.subscription.sources, s.sources);

    auto req = read(built([&](zinqMsg *o) { return qzrd::buildSubscriptionRequest({std::string("0A000001/lan")}, o); }));
    ASSERT_EQ(req.kind, Kind::Sreq);
    EXPECT_EQ(req.request.name, "0A000001/lan");
}

// The message is put together field by field instead of with buildHello, so that the version
// fields are really missing from the frame. The version then reads as 6.6.0 and zcpr as 0, while
// prio has no default and stays empty.
TEST(RouterFrame, AbsentVersionFieldsTakeTheOldPeersDefaults)
{
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(m, "rtype", "hello", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(m, "name", "old", 0), ZINQ_OK);
    auto hello = read(bytesOf(ZINQ_OK, m));
    EXPECT_EQ(hello.hello.vmaj, 6u);
    EXPECT_EQ(hello.hello.vmin, 6u);
    EXPECT_EQ(hello.hello.vupd, 0u);
    EXPECT_EQ(hello.hello.zcpr, 0u);
    EXPECT_FALSE(hello.hello.prio.has_value());
}

TEST(RouterFrame, BytesThatAreNoWholeFrameAreRefused)
{
    qzrd::Hello h;
    h.name = "R1";
    const std::vector<zinq_u8> good = built([&](zinqMsg *o) { return qzrd::buildHello(h, o); });
    // The cuts to 1, 7 and 8 bytes below are only partial frames if the whole one is longer than
    // its 8-byte header.
    ASSERT_GT(good.size(), 8u);
    struct Case {
        const char *what;
        std::vector<zinq_u8> bytes;
        const char *reason;
    };
    // The first n bytes of the good frame; n must not exceed its size, or the iterator runs past
    // the end.
    auto cut = [&](size_t n) { return std::vector<zinq_u8>(good.begin(), good.begin() + n); };
    // Overwrites the declared size, which is the first four bytes with the highest byte first: 4
    // becomes 00 00 00 04. The rest of the frame stays as it was, so only the declaration is
    // wrong.
    auto withSize = [&](zinq_u32 size) {
        auto b = good;
        b[0] = static_cast<zinq_u8>(size >> 24);
        b[1] = static_cast<zinq_u8>(size >> 16);
        b[2] = static_cast<zinq_u8>(size >> 8);
        b[3] = static_cast<zinq_u8>(size);
        return b;
    };
    auto badMagic = good;
    // Flipping all the bits makes the byte differ whatever it was. Index 5 lies behind the four
    // size bytes, so the declared size still matches.
    badMagic[5] ^= 0xFF;
    auto trailing = good;
    // The declared size is left alone and is now one less than the bytes handed over.
    trailing.push_back(0);
    // The reasons pin which check speaks for a frame that is wrong in more than one way: a
    // declared 0xFFFFFFFF also disagrees with the real length, but has to be reported as above the
    // largest message.
    const Case cases[] = {
        {"size 0", {}, "an empty frame"},
        {"one byte", cut(1), "a partial frame header of 1 bytes"},
        {"seven bytes", cut(7), "a partial frame header of 7 bytes"},
        {"header only", cut(8), "a frame that declares"},
        {"body cut short", cut(good.size() - 1), "a frame that declares"},
        {"a byte too many", trailing, "a frame that declares"},
        {"declared below the header", withSize(4), "a frame that declares 4 bytes"},
        {"declared 4 GiB", withSize(0xFFFFFFFFu), "above the largest message"},
        {"bad magic", badMagic, "a frame without the magic bytes"},
    };
    for (const auto &c : cases) {
        qzrd::ProtocolMessage out;
        out.kind = Kind::Links;
        std::string why;
        EXPECT_EQ(qzrd::decodeFrame(c.bytes.data(), c.bytes.size(), &out, &why),
                  FrameResult::Refused)
            << c.what;
        // Only a part of the reason is compared, so the wording around it can change without
        // breaking the test.
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
    }
}

// A message with nothing but its rtype, for contents put in by hand that the builders would not
// produce. The caller owns it.
zinqMsg protocolMessage(const char *rtype)
{
    zinqMsg m = nullptr;
    EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddStringEx(m, "rtype", rtype, 0), ZINQ_OK);
    return m;
}

// A link record in which only the start node varies; the caller destroys it. The builder is
// expected to accept a start of any length used here, even the 128-byte one, because the limit
// shows up when the frame is read.
zinqMsg linkRecord(const std::string &start)
{
    zinqMsg sub = nullptr;
    qzrd::LinkRecord rec{start, "R2", 1, 0, 1};
    EXPECT_EQ(qzrd::buildLinkRecord(rec, &sub), ZINQ_OK);
    return sub;
}

// These frames are whole, made by frameBytes itself, so the verdict is Dropped and not Refused:
// the frame passes and its contents don't. Each message has one thing wrong, so the reason can be
// tied to it.
TEST(RouterFrame, CountsAndLengthsNoRouterSendsDropTheMessage)
{
    struct Case {
        const char *what;
        // Owned by the table until the loop at the end has framed it and destroys it.
        zinqMsg message;
        const char *reason;
    };
    std::vector<Case> cases;

    zinqMsg many = protocolMessage("links");
    zinqMsg rec = linkRecord("R1");
    // The <= goes one past the limit: i runs from 0 to 1024, which adds 1025 records. The same
    // record serves for all of them and is destroyed once afterwards.
    for (zinq_u32 i = 0; i <= qzrd::kMaxRecordsPerMessage; ++i)
        EXPECT_EQ(zinqMsg_AddMsgEx(many, "link", rec, 0), ZINQ_OK);
    zinqMsg_Destroy(rec);
    cases.push_back({"1025 link records", many, "more than 1024 link records"});

    zinqMsg longName = protocolMessage("links");
    // One byte over the limit of 127, hence the 128 in the expected reason.
    rec = linkRecord(std::string(qzrd::kMaxNodeNameLength + 1, 'a'));
    EXPECT_EQ(zinqMsg_AddMsgEx(longName, "link", rec, 0), ZINQ_OK);
    zinqMsg_Destroy(rec);
    cases.push_back({"a 128-byte node name", longName, "\"start\" is 128 bytes long"});

    zinqMsg notMsg = protocolMessage("links");
    // The right field name with the wrong type.
    EXPECT_EQ(zinqMsg_AddU32Ex(notMsg, "link", 5, 0), ZINQ_OK);
    cases.push_back({"a link that is a number", notMsg, "no message"});

    zinqMsg noNodes = protocolMessage("links");
    // The right type this time, but a sub-message without a start or an end.
    zinqMsg empty = nullptr;
    EXPECT_EQ(zinqMsg_Create(&empty), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddMsgEx(noNodes, "link", empty, 0), ZINQ_OK);
    zinqMsg_Destroy(empty);
    cases.push_back({"a link without nodes", noNodes, "without its nodes"});

    zinqMsg badSubject = protocolMessage("psrc");
    zinqMsg src = nullptr;
    EXPECT_EQ(zinqMsg_Create(&src), ZINQ_OK);
    // The source gets a valid name so that the esubj, a plain string where a subject field
    // belongs, is the only thing wrong.
    EXPECT_EQ(zinqMsg_AddStringEx(src, "name", "n", 0), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddStringEx(src, "esubj", "a.b", 0), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddMsgEx(badSubject, "src", src, 0), ZINQ_OK);
    zinqMsg_Destroy(src);
    cases.push_back({"an esubj that is a string", badSubject, "no subject"});

    zinqMsg names = protocolMessage("f_id");
    // The names are all equal, so the limit counts entries and not distinct names.
    for (zinq_u32 i = 0; i <= qzrd::kMaxNamesPerMessage; ++i)
        EXPECT_EQ(zinqMsg_AddStringEx(names, "name", "R", 0), ZINQ_OK);
    cases.push_back({"1025 identity names", names, "more than 1024 names"});

    zinqMsg addresses = protocolMessage("hello");
    // The addresses travel as one array field, so here the length of the array is limited and not
    // the number of fields.
    std::vector<zinq_u32> bi(qzrd::kMaxAddressesPerHello + 1, 1);
    EXPECT_EQ(zinqMsg_AddU32ArrayEx(addresses, "bi", bi.data(), static_cast<zinq_u32>(bi.size()), 0),
              ZINQ_OK);
    cases.push_back({"1025 router addresses", addresses, "1025 router addresses"});

    // A missing rtype drops the message, unlike an rtype that is present but not known, which
    // reads as Unknown with verdict Ok.
    zinqMsg noType = nullptr;
    EXPECT_EQ(zinqMsg_Create(&noType), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddStringEx(noType, "name", "R1", 0), ZINQ_OK);
    cases.push_back({"no rtype", noType, "no \"rtype\""});

    for (auto &c : cases) {
        std::vector<zinq_u8> bytes;
        ASSERT_EQ(qzrd::frameBytes(c.message, &bytes), ZINQ_OK) << c.what;
        zinqMsg_Destroy(c.message);
        qzrd::ProtocolMessage out;
        std::string why;
        EXPECT_EQ(qzrd::decodeFrame(bytes.data(), bytes.size(), &out, &why), FrameResult::Dropped)
            << c.what;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
        // A dropped message must leave no half-read lists behind: with 1025 links, the first 1024
        // may not stay in the record.
        EXPECT_TRUE(out.links.links.empty() && out.identity.names.empty()) << c.what;
    }
}

// An rtype the reader doesn't know is no error: the verdict is Ok, and the original text is kept
// in rtype.
TEST(RouterFrame, UnknownKindsAreReadAsUnknown)
{
    auto msg = read(bytesOf(ZINQ_OK, protocolMessage("bogus")));
    EXPECT_EQ(msg.kind, Kind::Unknown);
    EXPECT_EQ(msg.rtype, "bogus");
}

} // namespace

namespace {

// A data message as routers forward it: subject, reply, source and hop count.
// With `second`, the copy a router sends under a second subject: "sub2" and the first as "sub0".
zinq_status routedData(zinqMsg *out, bool second = false)
{
    zinqMsg m = nullptr;
    // Each step runs only while the ones before it succeeded, so a failure anywhere falls through
    // to the single cleanup below.
    zinq_status s = zinqMsg_Create(&m);
    if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(m, "n", 1, 0);
    if (s == ZINQ_OK) s = zinqMsg_SetSendSubject(m, second ? "c.d" : "a.b");
    if (s == ZINQ_OK) s = zinqMsg_SetReplySubject(m, "_INBOX.0A000001.ROUTED.1.lan._INBOX.0A000001.5.1");
    // The routing fields and the sub2 and sub0 subjects are added while the message is in its
    // envelope form, between the two conversions. The last one turns it back into the data form,
    // which is what gets framed.
    if (s == ZINQ_OK) s = _zinqMsg_ConvertDataToEnvelope(m);
    if (s == ZINQ_OK) s = qzrd::writeRoutingFields(m, std::string("0A000001/lan"), 2, false);
    if (s == ZINQ_OK && second) s = zinqMsg_AddStringAsSubjectEx(m, "sub2", "c.d", 0);
    if (s == ZINQ_OK && second) s = zinqMsg_AddStringAsSubjectEx(m, "sub0", "a.b", 0);
    if (s == ZINQ_OK) s = _zinqMsg_ConvertEnvelopeToData(m);
    if (s != ZINQ_OK) {
        // On failure the message is destroyed here and *out is left untouched, which fits bytesOf:
        // it doesn't touch the message after a failed build.
        if (m != nullptr) zinqMsg_Destroy(m);
        return s;
    }
    *out = m;
    return ZINQ_OK;
}

// A neighbor's link takes each frame once: data as the message made from its bytes (the same
// bytes again when framed, its routing fields readable), any other kind as the record the
// reader makes, and the same verdict and reason as the reader for every frame.
TEST(RouterFrame, ATakenFrameIsWhatTheReaderReads)
{
    qzrd::Hello h;
    h.name = "R1";
    h.lname = "0A000001/lan";
    zinqMsg dropped = protocolMessage("links");
    // A link that is a number: the kind is already known from the rtype when the contents fail, so
    // the table expects Dropped together with Kind::Links.
    EXPECT_EQ(zinqMsg_AddU32Ex(dropped, "link", 5, 0), ZINQ_OK);
    const auto hello = built([&](zinqMsg *o) { return qzrd::buildHello(h, o); });
    struct Case {
        const char *what;
        std::vector<zinq_u8> bytes;
        FrameResult result;
        Kind kind;
    };
    const Case cases[] = {
        {"data", built([](zinqMsg *o) { return routedData(o); }), FrameResult::Ok, Kind::Data},
        {"data under a second subject", built([](zinqMsg *o) { return routedData(o, true); }),
         FrameResult::Ok, Kind::Data},
        {"hello", hello, FrameResult::Ok, Kind::Hello},
        {"unknown kind", bytesOf(ZINQ_OK, protocolMessage("bogus")), FrameResult::Ok, Kind::Unknown},
        {"dropped", bytesOf(ZINQ_OK, dropped), FrameResult::Dropped, Kind::Links},
        {"cut short", std::vector<zinq_u8>(hello.begin(), hello.end() - 1), FrameResult::Refused,
         Kind::Unknown},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qzrd::ProtocolMessage read;
        qzrd::TakenFrame taken;
        std::string readWhy, takenWhy;
        ASSERT_EQ(qzrd::decodeFrame(c.bytes.data(), c.bytes.size(), &read, &readWhy), c.result);
        ASSERT_EQ(qzrd::takeFrame(c.bytes.data(), c.bytes.size(), &taken, &takenWhy), c.result);
        // Compared for refused frames as well, before the loop skips them.
        EXPECT_EQ(takenWhy, readWhy);
        // Nothing was taken from a refused frame, so the kind its table row gives is not compared.
        if (c.result == FrameResult::Refused) continue;
        EXPECT_EQ(taken.kind, c.kind);
        // Exactly one of data and record is set. A dropped message takes this branch too and still
        // has a record.
        if (c.kind != Kind::Data) {
            ASSERT_NE(taken.record, nullptr);
            EXPECT_EQ(taken.data, nullptr);
            EXPECT_EQ(taken.record->kind, read.kind);
            EXPECT_EQ(taken.record->rtype, read.rtype);
            EXPECT_EQ(taken.record->hello.lname, read.hello.lname);
            continue;
        }
        ASSERT_NE(taken.data, nullptr);
        EXPECT_EQ(taken.record, nullptr);
        EXPECT_EQ(taken.subject, read.subject);
        // Read and framed again as a router forwards it: its routing fields, then the data
        // view framed.
        qzrd::RoutingFields f;
        // The routing fields have to be read before the conversion below, while the taken message
        // is still in its envelope form. taken.data keeps ownership, so nothing here destroys it.
        ASSERT_TRUE(qzrd::readRoutingFields(taken.data.get(), &f));
        EXPECT_EQ(f.src, std::optional<std::string>("0A000001/lan"));
        EXPECT_EQ(f.hop, std::optional<zinq_u8>(2));
        std::vector<zinq_u8> again;
        ASSERT_EQ(_zinqMsg_ConvertEnvelopeToData(taken.data.get()), ZINQ_OK);
        ASSERT_EQ(qzrd::frameBytes(taken.data.get(), &again), ZINQ_OK);
        EXPECT_EQ(again, c.bytes);
        EXPECT_EQ(again, read.frame);
    }
}

// The fuzz target's seeds (tests/corpus/router_frame/) are frames the builders make; with
// ZINQ_WRITE_SEEDS set in the environment this test writes them instead of comparing.
TEST(RouterFrame, SeedCorpusHoldsTheFramesTheBuildersMake)
{
    qzrd::Hello h;
    h.name = "R1";
    h.inst = 5;
    h.lname = "0A000001/lan";
    h.prio = 10;
    h.bi = std::vector<zinq_u32>{0x0A000002};
    qzrd::Links l;
    l.stype = 1;
    l.links = {{"R1", "R2", 1, 0, 10}, {"R1", "0A000001/lan", 2, 5, 1000}};
    // As a border router's instances exchange them: its router name, another's table name and
    // its own name in the zone.
    qzrd::Links border;
    border.links = {{"hub", "i:/br:RA2:hub", 3, 1, 1}, {"f:RA2:hub", "RA2", 4, 2, 1}, {"RA2", "hub", 5, 0, 1}};
    qzrd::Psrc p;
    p.sources = {{"0A000001/lan", 3, 0, {"a.>"}}};
    qzrd::Identity id;
    id.rid = 7;
    id.names = {"R1"};
    qzrd::TradeList t;
    t.lname = "0A000001/lan";
    t.exports = {"x"};
    t.imports = {{"y.*", 20}};
    qzrd::Subscription s;
    // The kind is left at its default, which is the one stored as the "rsub" seed; the copy below
    // is switched to Lsub.
    s.subjects = {"a.b"};
    s.sources = {"R2"};
    qzrd::Subscription ls = s;
    ls.kind = qzrd::Kind::Lsub;
    ls.exptr = "0A000001/lan";
    ls.sources = {"0A000002/lan2"};
    qzrd::SubscriptionRequest r;
    r.name = "0A000002/lan";
    // The first member is the seed's file name in the corpus directory.
    const std::pair<const char *, std::vector<zinq_u8>> seeds[] = {
        {"hello", built([&](zinqMsg *o) { return qzrd::buildHello(h, o); })},
        {"links", built([&](zinqMsg *o) { return qzrd::buildLinks(l, o); })},
        {"links-border", built([&](zinqMsg *o) { return qzrd::buildLinks(border, o); })},
        {"psrc", built([&](zinqMsg *o) { return qzrd::buildPsrc(p, o); })},
        {"f_id", built([&](zinqMsg *o) { return qzrd::buildIdentity(id, o); })},
        {"tlst", built([&](zinqMsg *o) { return qzrd::buildTradeList(t, o); })},
        {"rsub", built([&](zinqMsg *o) { return qzrd::buildSubscription(s, o); })},
        {"lsub", built([&](zinqMsg *o) { return qzrd::buildSubscription(ls, o); })},
        {"data", built([&](zinqMsg *o) { return routedData(o); })},
        {"data-sub2", built([&](zinqMsg *o) { return routedData(o, true); })},
        {"sreq", built([&](zinqMsg *o) { return qzrd::buildSubscriptionRequest(r, o); })},
    };
    const std::string dir = std::string(ZINQ_SOURCE_DIR) + "/tests/corpus/router_frame/";
    // Only the presence of the variable counts: even an empty value turns writing on.
    const bool write = getenv("ZINQ_WRITE_SEEDS") != nullptr;
    for (const auto &[name, bytes] : seeds) {
        // Each seed must also decode with verdict Ok, whether it is then written or compared.
        read(bytes);
        const std::string path = dir + name;
        if (write) {
            FILE *f = fopen(path.c_str(), "wb");
            // fopen creates the file but not its directory, so the corpus directory has to exist
            // already.
            ASSERT_NE(f, nullptr) << path;
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
            continue;
        }
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr) << path;
        // One byte more than expected, so that a longer file is noticed: for a 100-byte seed and a
        // 120-byte file, 101 bytes are read and the comparison fails.
        std::vector<zinq_u8> onDisk(bytes.size() + 1);
        const size_t n = fread(onDisk.data(), 1, onDisk.size(), f);
        fclose(f);
        // Cut down to what was read, so that a shorter file is compared at its real length and not
        // with zeros at the end.
        onDisk.resize(n);
        // Byte for byte, so a change in what a builder writes fails here until the seeds are
        // written anew.
        EXPECT_EQ(onDisk, bytes) << path;
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
