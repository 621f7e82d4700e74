// The border protocol as pure logic: what our writer puts in a hello and the envelope, the
// reader's refusals of bad names and slot numbers, the connection and sequence checks of the
// receive path, the acknowledgement rule and the bounded memory of relayed floods.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "libqz/msg/envelope.h"
#include "qzd/router/borderproto.h"
#include "support/seeds.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using namespace qzrd::border;

// The base message for the tests below, complete enough for the reader to take it, so a test
// changes only the field it is about. env.dname is the east router, the one whose inbox the tests
// address, while the hello's own name is the west one. rcid, brcnt and aslt stay unset, which
// makes it a first hello rather than an answer. The seed corpus test also builds from it, so
// changing a value here changes those bytes.
BorderMessage hello(zinq_u64 cid, zinq_u64 seqno)
{
    BorderMessage m;
    m.env.guid = {0x0123456789ABCDEFull, 0x1122334455667788ull};
    m.env.cid = cid;
    m.env.seqno = seqno;
    m.env.dname = "i:/br:east:hub";
    m.rtype = "bhello";
    BorderHello h;
    h.name = "i:/br:west:hub";
    h.zone = "0123456789ABCDEF0123456789ABCDEF";
    h.up = 30;
    h.slt = 2;
    m.hello = h;
    return m;
}

// A message built by our writer, as the reader takes it.
bool roundTrip(const BorderMessage &m, BorderMessage *out, std::string *why, std::string *note)
{
    zinqMsg built = nullptr;
    // EXPECT and not ASSERT, because a gtest ASSERT returns void and this function returns bool.
    // The null check then covers a failed build.
    EXPECT_EQ(buildBorderMessage(m, protocolInbox("7F000001", "i:/br:east:hub"), &built), ZINQ_OK);
    if (built == nullptr) return false;
    const bool ok = readBorderMessage(built, out, why, note);
    // Callers look at out and the strings after this destroy, so the reader must leave nothing in
    // them that points into the message.
    zinqMsg_Destroy(built);
    return ok;
}

TEST(BorderProtocol, TheProtocolInboxIsARoutedInboxToTheBorderRouter)
{
    // The number after ROUTED counts the dot-separated tokens of the name once its "i:/" is gone:
    // br:east:hub is one token, br:a.b is two. A name with no slash gives an empty inbox.
    EXPECT_EQ(protocolInbox("7F000001", "i:/br:east:hub"), "_INBOX.7F000001.ROUTED.1.br:east:hub._INBOX.1.BPROTO");
    EXPECT_EQ(protocolInbox("0A000002", "i:/br:a.b"), "_INBOX.0A000002.ROUTED.2.br:a.b._INBOX.1.BPROTO");
    EXPECT_EQ(protocolInbox("0A000002", "noslash"), "");
    EXPECT_TRUE(isBorderProtocolReply("_INBOX.1.BPROTO"));
    // Only the inner inbox counts as the reply; one more token before the 1 and it no longer
    // matches.
    EXPECT_FALSE(isBorderProtocolReply("_INBOX.7F000001.1.BPROTO"));
}

// A subject that leads to a protocol inbox, however many routed and BROUTED layers wrap it, is
// one a client must never get into the border protocol; data subjects and other inboxes are not.
TEST(BorderProtocol, AProtocolInboxIsFoundInAnyWrapping)
{
    struct Case {
        const char *subject;
        bool wraps;
    };
    // The search goes through layers of both kinds in any order, and matches BPROTO as a whole
    // token: BPROTOX and XBPROTO do not count. The subject must itself start as an inbox, so the
    // same tail behind "orders" is plain data.
    constexpr Case kCases[] = {
        {"_INBOX.7F000001.ROUTED.1.br:east:hub._INBOX.1.BPROTO", true},
        {"_INBOX.1.BPROTO", true},
        {"_INBOX.0A000002.ROUTED.1.br:RB:BR2._INBOX.1.BROUTED.1.ZA.ROUTED.1.br:RA:BR2._INBOX.1.BPROTO", true},
        {"_INBOX.1.BROUTED.2.Z.A.ROUTED.1.br:RA:BR2._INBOX.1.BPROTO", true},
        {"_INBOX.1.BROUTED.1.ZA.BROUTED.1.ZB._INBOX.9.BPROTO", true},
        // Whatever count a layer claims.
        {"_INBOX.1.ROUTED.7.br:x._INBOX.1.BPROTO", true},
        // Unwrapped in zone ZA, the rest's first token is the kind.
        {"_INBOX.1.BROUTED.1.ZA.BPROTO.x", true},
        {"_INBOX.7F000001.P1F40.gob.3", false},
        {"_INBOX.1.BROUTED.1.ZA.ROUTED.1.net._INBOX.h.7", false},
        {"_INBOX.1.BPROTOX", false},
        {"_INBOX.1.XBPROTO.BPROTOS", false},
        {"_INBOX", false},
        // Data keeps its subject from zone to zone: it never becomes an inbox.
        {"orders._INBOX.1.BPROTO", false},
        {"", false},
    };
    for (const Case &c : kCases) EXPECT_EQ(wrapsProtocolInbox(c.subject), c.wraps) << c.subject;
}

TEST(BorderProtocol, AHelloCarriesTheEnvelopeAndHelloFields)
{
    // rcid is added so that the round trip at the end covers an optional hello field as well.
    BorderMessage m = hello(7, 1);
    m.hello->rcid = 9;
    zinqMsg built = nullptr;
    ASSERT_EQ(buildBorderMessage(m, protocolInbox("7F000001", m.env.dname), &built), ZINQ_OK);
    // The envelope fields as the wire has them.
    ASSERT_EQ(_zinqMsg_ConvertDataToEnvelope(built), ZINQ_OK);
    const zinq_u64 *guid = nullptr;
    zinq_u32 count = 0;
    // guid and hop are read while the message is switched to its envelope fields, and it is
    // switched back before the data fields are read. The count is asserted before guid is indexed.
    ASSERT_EQ(zinqMsg_GetU64ArrayEx(built, "guid", &guid, &count, 0), ZINQ_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(guid[0], 0x0123456789ABCDEFull);
    zinq_u8 hop = 0;
    ASSERT_EQ(zinqMsg_GetU8Ex(built, "hop", &hop, 0), ZINQ_OK);
    // hello() sets no hop, and neither does it set vmaj, vmin or prio below: these are the values
    // a hello goes out with by default.
    EXPECT_EQ(hop, 1);
    ASSERT_EQ(_zinqMsg_ConvertEnvelopeToData(built), ZINQ_OK);
    zinq_u32 vmaj = 0, vmin = 0, prio = 0;
    ASSERT_EQ(zinqMsg_GetU32Ex(built, "vmaj", &vmaj, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_GetU32Ex(built, "vmin", &vmin, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_GetU32Ex(built, "prio", &prio, 0), ZINQ_OK);
    EXPECT_EQ(vmaj, 8u);
    EXPECT_EQ(vmin, 4u);
    EXPECT_EQ(prio, 10u);
    zinqMsg_Destroy(built);

    BorderMessage back;
    std::string why, note;
    // This builds a second message from the same m, independent of the one destroyed above.
    ASSERT_TRUE(roundTrip(m, &back, &why, &note)) << why;
    EXPECT_EQ(back.env.guid, m.env.guid);
    EXPECT_EQ(back.env.cid, 7u);
    EXPECT_EQ(back.env.seqno, 1u);
    EXPECT_EQ(back.env.dname, "i:/br:east:hub");
    // Asserted, since the lines below dereference the optional.
    ASSERT_TRUE(back.hello);
    EXPECT_EQ(back.hello->name, "i:/br:west:hub");
    EXPECT_EQ(back.hello->slt, std::optional<zinq_u8>(2));
    EXPECT_EQ(back.hello->rcid, std::optional<zinq_u64>(9));
    EXPECT_TRUE(note.empty());
}

TEST(BorderProtocol, BadNamesAreRefusedAndSlotsPastTheSubjectsAreIgnored)
{
    // read and noted are separate outcomes: a bad name refuses the whole message, while a bad slot
    // number leaves it readable, with a note saying something was ignored.
    struct Case {
        const char *what;
        void (*change)(BorderMessage &);
        bool read;
        bool noted;
    };
    // 122 is the highest slot count taken, and an aslt equal to brcnt is still valid. Slots start
    // at 1, so 0 is out of range. With a brcnt of 123 the aslt of 1 is given up too, as the two
    // fields stand or fall together.
    const Case kCases[] = {
        {"honest", [](BorderMessage &) {}, true, false},
        {"blank in name", [](BorderMessage &m) { m.hello->name = "i:/br:a b"; }, false, false},
        {"control in zone", [](BorderMessage &m) { m.hello->zone = "zone\x01"; }, false, false},
        {"long dname", [](BorderMessage &m) { m.env.dname = std::string(256, 'x'); }, false, false},
        {"empty name", [](BorderMessage &m) { m.hello->name = ""; }, false, false},
        {"122 slots", [](BorderMessage &m) { m.hello->brcnt = 122; m.hello->aslt = 122; }, true, false},
        {"123 slots", [](BorderMessage &m) { m.hello->brcnt = 123; m.hello->aslt = 1; }, true, true},
        {"slot 255", [](BorderMessage &m) { m.hello->brcnt = 3; m.hello->aslt = 255; }, true, true},
        {"slot 0", [](BorderMessage &m) { m.hello->brcnt = 3; m.hello->aslt = 0; }, true, true},
    };
    for (const auto &c : kCases) {
        // A new hello for each case, so one case's change can't reach the next.
        BorderMessage m = hello(1, 1);
        c.change(m);
        BorderMessage back;
        std::string why, note;
        EXPECT_EQ(roundTrip(m, &back, &why, &note), c.read) << c.what << ": " << why;
        EXPECT_EQ(!note.empty(), c.noted) << c.what;
        if (c.read && c.noted) {
            EXPECT_FALSE(back.hello->brcnt) << c.what;
            EXPECT_FALSE(back.hello->aslt) << c.what;
        }
    }
    // Missing or mistyped envelope fields.
    zinqMsg m = nullptr;
    // Built by hand because the writer would put in a proper guid. Here rtype is a data field and
    // guid goes into the envelope after the switch, as a single 32-bit number instead of an array
    // of two 64-bit ones. The refusal must name guid.
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(m, "rtype", "bhello", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "_INBOX.1.BPROTO"), ZINQ_OK);
    ASSERT_EQ(_zinqMsg_ConvertDataToEnvelope(m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddU32Ex(m, "guid", 5, 0), ZINQ_OK);
    BorderMessage out;
    std::string why, note;
    EXPECT_FALSE(readBorderMessage(m, &out, &why, &note));
    EXPECT_NE(why.find("guid"), std::string::npos) << why;
    zinqMsg_Destroy(m);
}

TEST(BorderProtocol, TheReceivePathKeepsEachConnectionInOrder)
{
    enum { kHello = 1, kData = 0 };
    // rcid is the connection a hello says it answers, empty when it answers none. reason is what
    // checkOrder reports when the verdict downs the peer, and 0 otherwise.
    struct Step {
        zinq_u64 cid, seqno;
        int hello;
        std::optional<zinq_u64> rcid;
        OrderVerdict verdict;
        int reason;
    };
    struct Case {
        const char *what;
        PeerOrder start;
        std::vector<Step> steps;
    };
    PeerOrder fresh;
    // An answering hello is held against this number: rcid 4 is taken, rcid 3 is dropped.
    fresh.ourCid = 4;
    PeerOrder numbered = fresh; // we sent it numbered traffic before
    numbered.sentSequenced = true;
    PeerOrder heard = fresh; // it sent us numbered traffic before
    heard.recvSequenced = true;
    // After seqno 2 the next expected is 3: a second 2 is dropped without moving the count, so 3
    // is still accepted, whereas 3 straight after 1 is a gap. DownFirst downs the peer yet adopts
    // the new connection, which is why 12/2 is accepted after 12/1. Reason 3 is an unanswering
    // first hello after numbered traffic in either direction, 4 an answering one after our own, 5
    // a gap or a newer connection.
    const std::vector<Case> kCases = {
        {"first hello, then in order",
         fresh,
         {{10, 1, kHello, {}, OrderVerdict::AcceptFirst, 0}, {10, 2, kData, {}, OrderVerdict::Accept, 0},
          {10, 3, kHello, {}, OrderVerdict::Accept, 0}}},
        {"a duplicate is dropped",
         fresh,
         {{10, 1, kHello, {}, OrderVerdict::AcceptFirst, 0}, {10, 2, kData, {}, OrderVerdict::Accept, 0},
          {10, 2, kData, {}, OrderVerdict::Drop, 0}, {10, 3, kData, {}, OrderVerdict::Accept, 0}}},
        {"a gap downs it",
         fresh,
         {{10, 1, kHello, {}, OrderVerdict::AcceptFirst, 0}, {10, 3, kData, {}, OrderVerdict::DownDrop, 5}}},
        {"a newer connection downs it",
         fresh,
         {{10, 1, kHello, {}, OrderVerdict::AcceptFirst, 0}, {11, 2, kData, {}, OrderVerdict::DownDrop, 5}}},
        {"an older connection is dropped",
         fresh,
         {{10, 1, kHello, {}, OrderVerdict::AcceptFirst, 0}, {9, 2, kData, {}, OrderVerdict::Drop, 0}}},
        {"before its first hello nothing counts", fresh, {{10, 2, kData, {}, OrderVerdict::Drop, 0}}},
        {"seqno 1 must be a hello", fresh, {{10, 1, kData, {}, OrderVerdict::Drop, 0}}},
        {"a restart after numbered traffic it sent", heard,
         {{12, 1, kHello, {}, OrderVerdict::DownFirst, 3}, {12, 2, kData, {}, OrderVerdict::Accept, 0}}},
        {"a restart after numbered traffic we sent", numbered,
         {{12, 1, kHello, {}, OrderVerdict::DownFirst, 3}}},
        {"an answer to our connection", fresh, {{12, 1, kHello, 4, OrderVerdict::AcceptFirst, 0}}},
        {"an answer to another connection", fresh, {{12, 1, kHello, 3, OrderVerdict::Drop, 0}}},
        {"an answer after our numbered traffic", numbered, {{12, 1, kHello, 4, OrderVerdict::DownFirst, 4}}},
    };
    for (const auto &c : kCases) {
        // One copy per case, carried through its steps: checkOrder updates it, so each verdict
        // depends on the steps before.
        PeerOrder p = c.start;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &s = c.steps[i];
            BorderEnvelope e;
            e.cid = s.cid;
            e.seqno = s.seqno;
            // Reset for each step, so a reason left by an earlier one can't pass for this one's.
            int reason = 0;
            EXPECT_EQ(checkOrder(p, e, s.hello == kHello, s.rcid, &reason), s.verdict) << c.what << " step " << i;
            EXPECT_EQ(reason, s.reason) << c.what << " step " << i;
        }
    }
}

TEST(BorderProtocol, AcknowledgementsAnswerCreditedKindsOnly)
{
    struct Case {
        const char *rtype;
        std::optional<zinq_u32> fctk, fcep;
        bool acked;
        zinq_u32 tokens;
    };
    // Two things decide: the kind and whether there is something to give back. A bhello or fcack
    // gets no answer even with credit, which keeps acknowledgements from being acknowledged in
    // turn. A bsub with neither field, or with an fcep of 0, gets none either.
    const Case kCases[] = {
        {"bsub", 1, {}, true, 1},   {"npth", 1, {}, true, 1},   {"gpth", 3, {}, true, 3},
        {"bhello", 1, {}, false, 0}, {"fcack", 1, {}, false, 0}, {"bsub", {}, {}, false, 0},
        {"bsub", {}, 0, false, 0},  {"bsub", {}, 7, true, 0}, // an echo alone gives back no credit
    };
    for (const auto &c : kCases) {
        BorderMessage m;
        m.rtype = c.rtype;
        m.fctk = c.fctk;
        m.fcep = c.fcep;
        BorderMessage ack;
        ASSERT_EQ(acknowledgement(m, &ack), c.acked) << c.rtype;
        if (!c.acked) continue;
        EXPECT_EQ(ack.rtype, "fcack");
        EXPECT_EQ(ack.fctp, std::optional<std::string>(c.rtype));
        // With only an echo, fctk is present and 0, not left out.
        EXPECT_EQ(ack.fctk, std::optional<zinq_u32>(c.tokens));
        EXPECT_EQ(ack.fcep, c.fcep && *c.fcep != 0 ? c.fcep : std::nullopt);
    }
}

TEST(BorderProtocol, FloodsAreRelayedOnceBelowTheHopLimitAndTheirMemoryIsBounded)
{
    zinq_u64 dropped = 0;
    EXPECT_EQ(relayHop(1, &dropped), std::optional<zinq_u8>(2));
    EXPECT_EQ(relayHop(63, &dropped), std::optional<zinq_u8>(64));
    EXPECT_EQ(dropped, 0u);
    // A refused hop gives no value and adds one to the counter, so 64 and 255 together make 2.
    // Nothing is computed for 255, whose successor would not fit the 8-bit hop.
    EXPECT_EQ(relayHop(64, &dropped), std::nullopt);
    EXPECT_EQ(relayHop(255, &dropped), std::nullopt);
    EXPECT_EQ(dropped, 2u);

    // At most 100 ids, each kept for 86400 seconds.
    RelayedFloods floods(100, 86400);
    EXPECT_TRUE(floods.firstSeen(7, 1000));
    EXPECT_FALSE(floods.firstSeen(7, 1001)); // a repeated rid is not relayed
    // A flood of new ids: the memory stays at its bound, the oldest forgotten first.
    for (zinq_u32 rid = 1000; rid < 11000; ++rid) floods.firstSeen(rid, 1002);
    EXPECT_EQ(floods.size(), 100u);
    EXPECT_GT(floods.overflows(), 0u);
    EXPECT_FALSE(floods.firstSeen(10999, 1003));
    EXPECT_TRUE(floods.firstSeen(7, 1003));
    // After a day an id is forgotten.
    RelayedFloods day(100, 86400);
    EXPECT_TRUE(day.firstSeen(5, 10));
    // One second short of the limit the id is still known. This repeat must not renew its time, or
    // the purge one second later would keep it.
    EXPECT_FALSE(day.firstSeen(5, 10 + 86399));
    day.purge(10 + 86400);
    EXPECT_EQ(day.size(), 0u);
    EXPECT_TRUE(day.firstSeen(5, 10 + 86400));
}

// The fuzz target's seeds (tests/corpus/border_message/) are what our writer makes: a first
// hello, an answering hello with the DR's slot fields, a leaving hello, an acknowledgement and
// a relayed identity flood.
TEST(BorderProtocol, SeedCorpusHoldsTheMessagesTheWriterMakes)
{
    BorderMessage first = hello(1, 1);
    BorderMessage answer = hello(1, 2);
    answer.hello->rcid = 3;
    answer.hello->dr = "i:/br:west:hub";
    answer.hello->brcnt = 2;
    answer.hello->aslt = 1;
    answer.hello->pref = 1;
    BorderMessage leaving = hello(1, 3);
    leaving.hello->flgs = 1;
    BorderMessage ack;
    // Not a seed itself: it is there only to have an acknowledgement made from it, and takes its
    // envelope from hello().
    BorderMessage bsub = hello(1, 4);
    bsub.hello.reset();
    bsub.rtype = "bsub";
    bsub.fctk = 1;
    ASSERT_TRUE(acknowledgement(bsub, &ack));
    // The acknowledgement borrows the bsub's envelope, so its bytes come from fixed values too.
    ack.env = bsub.env;
    BorderMessage flood = hello(1, 5);
    flood.hello.reset();
    flood.rtype = "f_id";
    // 63 is the highest hop that relayHop still passes on.
    flood.floodHop = 63;
    flood.rid = 12345;
    const std::pair<const char *, const BorderMessage *> seeds[] = {
        {"bhello-first", &first}, {"bhello-answer", &answer}, {"bhello-leaving", &leaving},
        {"fcack", &ack}, {"f_id", &flood},
    };
    const std::string dir = std::string(ZINQ_SOURCE_DIR) + "/tests/corpus/border_message/";
    for (const auto &[name, m] : seeds) {
        zinqMsg built = nullptr;
        ASSERT_EQ(buildBorderMessage(*m, protocolInbox("7F000001", m->env.dname), &built), ZINQ_OK) << name;
        // The bytes are taken from the very message that is read back below, so a seed is also
        // known to be readable.
        zinqtest::expectSeed(dir + name, zinqtest::envelopeBytes(built));
        BorderMessage back;
        std::string why, note;
        EXPECT_TRUE(readBorderMessage(built, &back, &why, &note)) << name << ": " << why;
        zinqMsg_Destroy(built);
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
