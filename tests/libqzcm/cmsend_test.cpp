// The sender side inside one process: numbering, stamping, storing, release in order, expiry by
// time and by hand, and the send state's bookkeeping.
#include <string>

#include "libqzcm/cm_support.h"
#include "libqzcm/cmsendrelease.h"
#include "support/msgtest.h"
#include "zinq/hooks.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::CmRecord;
using zinqtest::CmWorld;

// A test that keeps its transport in cm_ leaves destroying it to TearDown. The test that destroys
// its own transport as its subject holds it in a local variable instead, so the handle is not
// destroyed twice.
class CmSend : public CmWorld {
protected:
    void TearDown() override
    {
        // Zero means the test made no transport here. Ours goes first, while the queue and the
        // advisory listener of the base class still stand.
        if (cm_ != 0) zinqcmTransport_Destroy(cm_);
        CmWorld::TearDown();
    }
    zinqcmTransport cm_ = 0;
};

TEST_F(CmSend, MessagesAreNumberedAndStampedPerSubject)
{
    cm_ = make("NUMBERS");
    EXPECT_EQ(send(cm_, "S.ONE"), 1u);
    EXPECT_EQ(send(cm_, "S.ONE"), 2u);
    EXPECT_EQ(send(cm_, "S.TWO"), 1u);

    // Built by hand because the test needs the message itself after the send, to look into its
    // envelope.
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "S.ONE"), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(m, "x", "v", 0), ZINQ_OK);
    ASSERT_EQ(zinqcmTransport_Send(cm_, m), ZINQ_OK);
    zinqMsg envelope = nullptr;
    ASSERT_EQ(zinqMsg_GetEnvelope(m, &envelope), ZINQ_OK);
    struct Field {
        const char *name;
        zinq_u8 type;
    };
    // The types are pinned as well as the names: "seql" is a U32 field here, although the library
    // hands the number out below as 64 bits.
    constexpr Field kStamped[] = {{"cmtyp", ZINQMSG_STRING}, {"cmnam", ZINQMSG_STRING},
                                  {"cmret", ZINQMSG_SUBJECT}, {"seql", ZINQMSG_U32},
                                  {"cmttl", ZINQMSG_U32},    {"crt", ZINQMSG_U32}};
    for (const auto &f : kStamped) {
        zinqMsgField field;
        ASSERT_EQ(zinqMsg_GetFieldEx(envelope, f.name, &field, 0), ZINQ_OK) << f.name;
        EXPECT_EQ(field.type, f.type) << f.name;
        // The application's view holds its own fields only.
        EXPECT_EQ(zinqMsg_GetFieldEx(m, f.name, &field, 0), ZINQ_NOT_FOUND) << f.name;
    }
    const char *code = nullptr;
    EXPECT_EQ(zinqMsg_GetStringEx(envelope, "cmtyp", &code, 0), ZINQ_OK);
    EXPECT_STREQ(code, "DAT");
    zinq_u64 seq = 0;
    // Asked of the message, not of its envelope, although the message's own view has just refused
    // "seql". The number is 3 because two messages went out on S.ONE before; the one on S.TWO does
    // not count.
    EXPECT_EQ(zinqMsg_GetCMSequence(m, &seq), ZINQ_OK);
    EXPECT_EQ(seq, 3u);
    zinqMsg_Destroy(m);
}

// The certified fields' bytes: behind the envelope's routing fields and in front of "data", in
// this order and encoding, the sequence number a U32; a message sent again has them rewritten
// where they stand, also by another transport (a longer name), and one with its own time limit
// carries that limit.
TEST_F(CmSend, TheCertifiedFieldsStandInFrontOfTheDataByteForByte)
{
    // The two names differ in length, so "cmnam" changes its size when a message moves from one
    // transport to the other, and everything behind it has to shift.
    zinqcmTransport cms[] = {make("PIN"), make("PIN.LONGER.NAME")};
    using msgtest::Bytes;
    using msgtest::concat;
    using msgtest::hex;
    // The start of a field: one length byte that counts the closing NUL, the name with its NUL,
    // then the type byte. "crt" becomes 04 63 72 74 00 and the type.
    auto named = [](const char *name, zinq_u8 type) {
        Bytes b{static_cast<zinq_u8>(strlen(name) + 1)};
        b.insert(b.end(), name, name + strlen(name) + 1);
        b.push_back(type);
        return b;
    };
    // The value has the same form as the name, a length byte that includes the NUL: "v" gives 02
    // 76 00. With a single length byte, this helper fits short values only.
    auto text = [&](const char *name, const char *value) {
        Bytes b = named(name, 0x08);
        b.push_back(static_cast<zinq_u8>(strlen(value) + 1));
        b.insert(b.end(), value, value + strlen(value) + 1);
        return b;
    };
    auto u32 = [&](const char *name, zinq_u32 value) {
        Bytes b = named(name, 0x0C);
        b.push_back(4);
        // The highest byte goes first: a time limit of 7 is written as 04 00 00 00 07, the 04
        // being the length.
        for (int shift = 24; shift >= 0; shift -= 8)
            b.push_back(static_cast<zinq_u8>(value >> shift));
        return b;
    };
    // The expected block is built from the transport's own record, because its inbox and creation
    // stamp cannot be written down as constants. The order in which the pieces are joined is
    // itself part of what is tested.
    auto fields = [&](zinqcmTransport id, zinq_u32 seq, zinq_u32 ttl) {
        CmRecord rec(id);
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        // The result is the length of the wire form; just that many bytes of the buffer are
        // appended below.
        const int total = _zinqSubject_InitFromString(wire, sizeof wire, rec->inbox);
        EXPECT_GT(total, 0);
        Bytes cmret = concat(named("cmret", 0x02), Bytes{0x79});
        cmret.insert(cmret.end(), wire, wire + total);
        // cmtyp "DAT" pinned as it stands on the wire.
        Bytes b = hex("06 63 6D 74 79 70 00 08 04 44 41 54 00");
        for (const Bytes &f : {text("cmnam", rec->cmName), cmret, u32("seql", seq),
                               u32("cmttl", ttl), u32("crt", rec->creation)})
            b = concat(b, f);
        return b;
    };
    // Reads the total size from the first four bytes and skips the eight-byte header. It returns a
    // copy, so a picture taken before a send stays as it was when the send rewrites the envelope.
    auto envelopeOf = [](zinqMsg m) {
        const void *p = nullptr;
        EXPECT_EQ(zinqMsg_GetAsEnvelopeBytes(m, &p), ZINQ_OK);
        const auto *b = static_cast<const zinq_u8 *>(p);
        return Bytes(b + 8, b + _zinq_get_u32(b)); // the fields, without the header
    };
    // The application's message: "x" = "v".
    const Bytes app = msgtest::image(hex("02 78 00 08 02 76 00"));
    // The whole "data" field: its name, type and length prefix, followed by the image of the
    // application's message. No send may change these bytes.
    const Bytes data = concat(hex("05 64 61 74 61 00 01 7A"), app);
    // A negative ownLimit leaves the message without a limit of its own, so it is stamped with the
    // transport's default; zero would be set as a real limit.
    auto makeMsg = [&](double ownLimit) {
        zinqMsg m = nullptr;
        EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        EXPECT_EQ(zinqMsg_SetSendSubject(m, "PIN.S"), ZINQ_OK);
        EXPECT_EQ(zinqMsg_SetReplySubject(m, "PIN.R"), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddStringEx(m, "x", "v", 0), ZINQ_OK);
        if (ownLimit >= 0) {
            EXPECT_EQ(zinqMsg_SetCMTimeLimit(m, ownLimit), ZINQ_OK);
        }
        return m;
    };
    zinqMsg msgs[] = {makeMsg(-1), makeMsg(7)};
    // The routing fields of each message before its first send.
    Bytes routing[2];
    // Before the first send an envelope is routing fields followed directly by "data". Cutting the
    // known data off the end leaves the routing part, and the assertion confirms that the tail
    // really was the data.
    for (int i = 0; i < 2; ++i) {
        const Bytes whole = envelopeOf(msgs[i]);
        routing[i] = Bytes(whole.begin(), whole.end() - static_cast<long>(data.size()));
        ASSERT_EQ(Bytes(whole.end() - static_cast<long>(data.size()), whole.end()), data);
    }
    struct Step {
        int msg, cm;
        zinq_u32 seq, ttl; // ttl: 0 for the transport's default
    };
    // Message 0 goes through PIN as 1 and 2, through the longer name as 1, since each transport
    // counts for itself, and back through PIN as 3. The block therefore grows once and shrinks
    // once. Message 1 follows as PIN's number 4 with its own limit of 7.
    constexpr Step kSteps[] = {
        {0, 0, 1, 0}, {0, 0, 2, 0}, {0, 1, 1, 0}, {0, 0, 3, 0}, {1, 0, 4, 7}};
    for (const Step &step : kSteps) {
        ASSERT_EQ(zinqcmTransport_Send(cms[step.cm], msgs[step.msg]), ZINQ_OK);
        const zinq_u32 ttl = step.ttl != 0 ? step.ttl : CmRecord(cms[step.cm])->defaultSendTTL;
        // The expectation starts from the routing fields saved before any send. A certified field
        // left over from an earlier send, or written twice, would show up as a difference.
        const Bytes want =
            concat(concat(routing[step.msg], fields(cms[step.cm], step.seq, ttl)), data);
        EXPECT_EQ(msgtest::toHex(envelopeOf(msgs[step.msg])), msgtest::toHex(want))
            << "message " << step.msg << " transport " << step.cm << " seq " << step.seq;
        // The application's field must still be readable after the bytes in front of it have
        // moved.
        const char *x = nullptr;
        EXPECT_EQ(zinqMsg_GetStringEx(msgs[step.msg], "x", &x, 0), ZINQ_OK);
        EXPECT_STREQ(x, "v");
    }
    for (zinqMsg m : msgs) zinqMsg_Destroy(m);
}

TEST_F(CmSend, SendsAreRefusedForBadArguments)
{
    // One message serves all the refusals in turn: it is tried without a subject first and then
    // with a wildcard one.
    cm_ = make("REFUSED");
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    EXPECT_EQ(zinqcmTransport_Send(cm_, nullptr), ZINQ_INVALID_MSG);
    EXPECT_EQ(zinqcmTransport_Send(cm_ + 1000, m), ZINQ_INVALID_TRANSPORT);
    EXPECT_EQ(zinqcmTransport_Send(cm_, m), ZINQ_NOT_FOUND); // no send subject
    // Setting a wildcard as the send subject is accepted; the refusal comes from the certified
    // send.
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "A.*"), ZINQ_OK);
    EXPECT_EQ(zinqcmTransport_Send(cm_, m), ZINQ_INVALID_SUBJECT);
    zinqMsg_Destroy(m);
}

TEST_F(CmSend, WithNobodyRegisteredAMessageIsReleasedAtOnce)
{
    cm_ = make("ALONE");
    // COMPLETE only for someone who listens for it: first nobody does.
    ASSERT_EQ(zinqEvent_DestroyEx(advListener_, nullptr), ZINQ_OK);
    send(cm_, "QUIET.S");
    // The listener is put back between the two sends, so message 1 completes unheard and message 2
    // is the one that is reported.
    ASSERT_EQ(zinqEvent_CreateListener(&advListener_, queue_, onAdvisory,
                                       ZINQ_ID_PROCESS_TRANSPORT, "_QZ.*.QZCM.>", this),
              ZINQ_OK);
    send(cm_, "QUIET.S");
    settle();
    {
        CmRecord rec(cm_);
        EXPECT_EQ(rec.stored("QUIET.S"), 0u);
        // The next number still to be delivered: 1 and 2 are both gone, also the one whose
        // completion nobody heard.
        EXPECT_EQ(rec.sendSubject("QUIET.S")->firstUndelivered, 3u);
    }
    const auto done = named("DELIVERY.COMPLETE.QUIET.S");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field("subject"), "QUIET.S");
    EXPECT_EQ(done[0].field("seqno"), "2");
    EXPECT_TRUE(named("DELIVERY.FAILED").empty());
}

// A pre-registered listener keeps messages stored; they leave strictly in order, and a FAILED
// release names the listener and carries the data to whoever listens.
TEST_F(CmSend, StoredMessagesLeaveInOrderAndFailWithTheirListeners)
{
    zinqtest::MovedClock clock;
    cm_ = make("KEEPER");
    // Nobody runs under this name, so no confirmation will ever come, and the messages can leave
    // by expiry alone.
    ASSERT_EQ(zinqcmTransport_AddListener(cm_, "LATE.LISTENER", "KEPT.S"), ZINQ_OK);
    send(cm_, "KEPT.S");       // 1: no limit
    send(cm_, "KEPT.S", 2.0);  // 2: two seconds
    {
        CmRecord rec(cm_);
        EXPECT_EQ(rec.stored("KEPT.S"), 2u);
    }
    // Message 2's limit passes, but message 1 holds it back.
    zinqtest::MovedClock::move(10);
    zinqtest::kickTimers(queue_);
    settle();
    EXPECT_TRUE(named("DELIVERY.FAILED").empty());
    {
        CmRecord rec(cm_);
        EXPECT_EQ(rec.stored("KEPT.S"), 2u);
    }
    // Giving up message 1 by hand lets 2 go as well.
    EXPECT_EQ(zinqcmTransport_ExpireMessages(cm_, "KEPT.S", 1), ZINQ_OK);
    // Only number 1 was given up. Number 2 follows by itself because its two seconds ran out long
    // ago and nothing older holds it any more.
    ASSERT_TRUE(waitFor([&] { return named("DELIVERY.FAILED.KEPT.S").size() == 2; }));
    const auto failed = named("DELIVERY.FAILED.KEPT.S");
    // The advisory at index i must carry number i + 1, which checks the order of release and not
    // just the count.
    for (size_t i = 0; i < failed.size(); ++i) {
        EXPECT_EQ(failed[i].field("seqno"), std::to_string(i + 1));
        EXPECT_EQ(failed[i].type("seqno"), ZINQMSG_U64); // whatever the number's width
        EXPECT_EQ(failed[i].all("listener"), std::vector<std::string>{"LATE.LISTENER"});
        EXPECT_EQ(failed[i].field("subject"), "KEPT.S");
        EXPECT_TRUE(failed[i].hasData);
    }
    CmRecord rec(cm_);
    EXPECT_EQ(rec.stored("KEPT.S"), 0u);
    // The listener counts as having had them.
    EXPECT_EQ(_zinqcmSendSubject_FindSendListener(rec.sendSubject("KEPT.S"), "LATE.LISTENER")->seqno,
              2u);
}

TEST_F(CmSend, TheExpiryTimerReleasesAMessageWhoseLimitPassed)
{
    zinqtest::MovedClock clock;
    cm_ = make("TIMED");
    ASSERT_EQ(zinqcmTransport_AddListener(cm_, "SLOW", "TIMED.S"), ZINQ_OK);
    // The default has to be set before the send, because a message gets its limit when it is sent.
    // Unlike the test above, nothing is expired by hand: three seconds are allowed, the clock
    // moves by five, and the timer does the rest.
    ASSERT_EQ(zinqcmTransport_SetDefaultCMTimeLimit(cm_, 3), ZINQ_OK);
    send(cm_, "TIMED.S");
    zinqtest::MovedClock::move(5);
    zinqtest::kickTimers(queue_);
    ASSERT_TRUE(waitFor([&] { return named("DELIVERY.FAILED.TIMED.S").size() == 1; }));
    // Nobody listens for FAILED itself here: no data.
    EXPECT_EQ(named("DELIVERY.FAILED.TIMED.S")[0].field("listener"), "SLOW");
}

TEST_F(CmSend, TimeLimitsOfMessagesAndTheDefault)
{
    zinqtest::MovedClock clock;
    cm_ = make("LIMITS");
    double limit = -1;
    struct Case {
        double set;
        zinq_status status;
        double got;
    };
    // The rows build on each other: 2.9 is cut to 2, the refused -1 leaves that 2 in place, and
    // 1e12 is clamped to 4294967295, the largest U32. The last row leaves 10 as the default for
    // message 2 below.
    constexpr Case kCases[] = {{2.9, ZINQ_OK, 2.0}, {-1, ZINQ_INVALID_ARG, 2.0},
                               {1e12, ZINQ_OK, 4294967295.0}, {10, ZINQ_OK, 10.0}};
    for (const auto &c : kCases) {
        EXPECT_EQ(zinqcmTransport_SetDefaultCMTimeLimit(cm_, c.set), c.status) << c.set;
        EXPECT_EQ(zinqcmTransport_GetDefaultCMTimeLimit(cm_, &limit), ZINQ_OK);
        EXPECT_EQ(limit, c.got) << c.set;
    }
    EXPECT_EQ(zinqcmTransport_GetDefaultCMTimeLimit(cm_, nullptr), ZINQ_INVALID_ARG);
    // Without a listener the messages would be released at once, and there would be no expiry
    // times left to read.
    ASSERT_EQ(zinqcmTransport_AddListener(cm_, "L", "LIMIT.S"), ZINQ_OK);
    send(cm_, "LIMIT.S", 0);            // 1: own limit 0, whatever the default
    send(cm_, "LIMIT.S");               // 2: the default, 10 s
    send(cm_, "LIMIT.S", 4294967295.0); // 3: the longest limit, no wrap into the past
    send(cm_, "LIMIT.S", 1e12);         // 4: clamped to the longest
    CmRecord rec(cm_);
    _zinqcmSendSubject ss = rec.sendSubject("LIMIT.S");
    ASSERT_NE(ss, nullptr);
    // The time is read after the sends, so a second may have passed since message 2 was stamped.
    // That is why its expiry is checked against a range around now + 10 and not against one value.
    const zinq_i64 now = static_cast<zinq_i64>(_zinqEvm_Now());
    EXPECT_EQ(msgList_Get(ss, 1)->expiration.sec, 0);
    EXPECT_GE(msgList_Get(ss, 2)->expiration.sec, now + 9);
    EXPECT_LE(msgList_Get(ss, 2)->expiration.sec, now + 12);
    // The sum lies beyond 32 bits, so it is formed in 64; a narrower sum would wrap to a time long
    // past.
    EXPECT_GE(msgList_Get(ss, 3)->expiration.sec, now + 4294967295ll - 1);
    // Clamped to the same limit as 3, from its own send time (a second may have begun between).
    EXPECT_GE(msgList_Get(ss, 4)->expiration.sec, msgList_Get(ss, 3)->expiration.sec);
    EXPECT_LE(msgList_Get(ss, 4)->expiration.sec, msgList_Get(ss, 3)->expiration.sec + 1);
    // Once 1 is given up, the release pass finds 2 and 3 still within their limits.
    rec.get();
    EXPECT_EQ(zinqcmTransport_ExpireMessages(cm_, "LIMIT.S", 1), ZINQ_OK);
    EXPECT_EQ(msgList_Count(ss), 3u);
    // The release pass is called directly here, without waiting for a timer. Messages 2, 3 and 4
    // must survive it, and 2 becomes the oldest.
    _zinqcmSendSubject_UpdateActiveSet(ss);
    EXPECT_EQ(msgList_Count(ss), 3u);
    EXPECT_EQ(ss->firstOutstanding, 2u);
}

TEST_F(CmSend, ExpireMessagesStatuses)
{
    // This transport exists but has sent nothing, which ExpireMessages answers with the same
    // status as an unknown transport id.
    zinqcmTransport never = make("NEVER.SENT");
    cm_ = make("EXPIRER");
    ASSERT_EQ(zinqcmTransport_AddListener(cm_, "L", "EXP.S"), ZINQ_OK);
    send(cm_, "EXP.S");
    send(cm_, "EXP.S");
    ASSERT_EQ(zinqcmTransport_ExpireMessages(cm_, "EXP.S", 1), ZINQ_OK);
    struct Case {
        const char *what;
        zinq_status status;
        zinq_status expected;
    };
    // The calls run while the table is filled, in the order of its rows; the loop below merely
    // compares the results. The last row names message 1, which is already gone, and that is no
    // error.
    const Case kCases[] = {
        {"sequence 0", zinqcmTransport_ExpireMessages(cm_, "EXP.S", 0), ZINQ_INVALID_ARG},
        {"no subject", zinqcmTransport_ExpireMessages(cm_, nullptr, 1), ZINQ_INVALID_ARG},
        {"never sent", zinqcmTransport_ExpireMessages(never, "EXP.S", 1), ZINQ_INVALID_TRANSPORT},
        {"unknown subject", zinqcmTransport_ExpireMessages(cm_, "OTHER.S", 1), ZINQ_INVALID_SUBJECT},
        {"no transport", zinqcmTransport_ExpireMessages(cm_ + 1000, "EXP.S", 1),
         ZINQ_INVALID_TRANSPORT},
        {"below the oldest", zinqcmTransport_ExpireMessages(cm_, "EXP.S", 1), ZINQ_OK},
    };
    for (const auto &c : kCases) EXPECT_EQ(c.status, c.expected) << c.what;
    settle();
    // The one failure comes from the first expiry of message 1. None of the calls in the table
    // released anything, so message 2 is still stored.
    EXPECT_EQ(named("DELIVERY.FAILED.EXP.S").size(), 1u);
    CmRecord rec(cm_);
    EXPECT_EQ(rec.stored("EXP.S"), 1u);
    zinqcmTransport_Destroy(never);
}

TEST_F(CmSend, RemovingTheSendStateStartsTheSubjectAfresh)
{
    cm_ = make("REMOVER");
    EXPECT_EQ(zinqcmTransport_RemoveSendState(cm_, "NEVER.S"), ZINQ_NOT_FOUND);
    EXPECT_EQ(zinqcmTransport_RemoveSendState(cm_, ">"), ZINQ_INVALID_SUBJECT);
    // A null subject counts as an invalid subject here, while ExpireMessages answers it with
    // ZINQ_INVALID_ARG.
    EXPECT_EQ(zinqcmTransport_RemoveSendState(cm_, nullptr), ZINQ_INVALID_SUBJECT);
    EXPECT_EQ(zinqcmTransport_RemoveSendState(cm_ + 1000, "A"), ZINQ_INVALID_TRANSPORT);
    ASSERT_EQ(zinqcmTransport_AddListener(cm_, "L", "GONE.S"), ZINQ_OK);
    send(cm_, "GONE.S");
    send(cm_, "GONE.S");
    EXPECT_EQ(zinqcmTransport_RemoveSendState(cm_, "GONE.S"), ZINQ_OK);
    // Its stored messages were given up with it.
    EXPECT_TRUE(waitFor([&] { return named("DELIVERY.FAILED.GONE.S").size() == 2; }));
    // The count starts at 1 again and does not go on with 3, because the numbering went away with
    // the send state.
    EXPECT_EQ(send(cm_, "GONE.S"), 1u);
}

TEST_F(CmSend, DestroyingATransportWithoutLedgerFailsItsUnconfirmedMessages)
{
    zinqcmTransport cm = make("DYING");
    ASSERT_EQ(zinqcmTransport_AddListener(cm, "L", "DIE.S"), ZINQ_OK);
    send(cm, "DIE.S");
    send(cm, "DIE.S");
    send(cm, "DIE.OTHER"); // nobody waits for it: released at once
    EXPECT_EQ(zinqcmTransport_Destroy(cm), ZINQ_OK);
    ASSERT_TRUE(waitFor([&] { return named("DELIVERY.FAILED").size() == 2; }));
    // The wait above ends at the second advisory. Settling and counting again catches a third that
    // comes late, such as one for DIE.OTHER.
    settle();
    EXPECT_EQ(named("DELIVERY.FAILED").size(), 2u);
    EXPECT_EQ(named("DELIVERY.FAILED.DIE.S").size(), 2u);
}

TEST_F(CmSend, AddListenerChecksItsArguments)
{
    cm_ = make("ADDER");
    struct Case {
        const char *name;
        const char *subject;
        zinq_status status;
    };
    // The repeated GOOD.NAME row shows that adding a listener twice is accepted. The names with a
    // leading underscore are refused by how they begin: _INBOXES and _LOCALE are turned down
    // although they are longer words than _INBOX and _LOCAL.
    constexpr Case kCases[] = {
        {"GOOD.NAME", "A.B", ZINQ_OK},      {"GOOD.NAME", "A.B", ZINQ_OK},
        {"_QZCM.x", "A.B", ZINQ_INVALID_ARG}, {"_INBOXES", "A.B", ZINQ_INVALID_ARG},
        {"_LOCALE", "A.B", ZINQ_INVALID_ARG}, {"QZ.x", "A.B", ZINQ_OK},
        {"N", nullptr, ZINQ_INVALID_ARG},   {nullptr, "A.B", ZINQ_INVALID_ARG},
        {"N", "a.*", ZINQ_INVALID_SUBJECT},
    };
    for (const auto &c : kCases)
        EXPECT_EQ(zinqcmTransport_AddListener(cm_, c.name, c.subject), c.status)
            << (c.name ? c.name : "<NULL>") << " " << (c.subject ? c.subject : "<NULL>");
    // An unknown transport is answered with ZINQ_INVALID_ARG here, not with the
    // ZINQ_INVALID_TRANSPORT that sending and expiring give.
    EXPECT_EQ(zinqcmTransport_AddListener(cm_ + 1000, "N", "A.B"), ZINQ_INVALID_ARG);
    CmRecord rec(cm_);
    EXPECT_EQ(rec.sendSubject("a.*"), nullptr);
    _zinqcmSendSubject ss = rec.sendSubject("A.B");
    ASSERT_NE(ss, nullptr);
    // GOOD.NAME and QZ.x: the repeated row added no second entry.
    EXPECT_EQ(ss->numActiveListeners, 2u);
}

// A new listener counts as holding what was sent before it and waits only for what follows.
TEST_F(CmSend, ANewListenerWaitsOnlyForLaterMessages)
{
    cm_ = make("LATECOMER");
    // With no listener yet, these seven are released as they are sent. The listener then starts at
    // 7, so number 8 is the only one stored and waits for one confirmation.
    for (int i = 0; i < 7; ++i) send(cm_, "LATE.S");
    ASSERT_EQ(zinqcmTransport_AddListener(cm_, "L", "LATE.S"), ZINQ_OK);
    send(cm_, "LATE.S");
    CmRecord rec(cm_);
    _zinqcmSendSubject ss = rec.sendSubject("LATE.S");
    EXPECT_EQ(_zinqcmSendSubject_FindSendListener(ss, "L")->seqno, 7u);
    EXPECT_EQ(msgList_Count(ss), 1u);
    EXPECT_EQ(msgList_Get(ss, 8)->acksPending, 1u);
}

// What a send hook of the ordinary transport answers decides what becomes of the message.
TEST_F(CmSend, AStatusOfTheTransportDecidesWhatBecomesOfTheMessage)
{
    cm_ = make("HOOKED");
    ASSERT_EQ(zinqcmTransport_AddListener(cm_, "L", "HOOK.S"), ZINQ_OK);
    // The hook reads this variable through its closure pointer at every send, so assigning to it
    // changes the next answer. It must outlive the hook, which is destroyed further down.
    zinq_status answer = ZINQ_OK;
    auto hookCB = [](zinqTransport, zinqMsg *, void *c) { return *static_cast<zinq_status *>(c); };
    zinqTransportHook hook = nullptr;
    ASSERT_EQ(zinqTransportHook_CreateSendHook(&hook, ZINQ_ID_PROCESS_TRANSPORT, hookCB, nullptr,
                                               &answer),
              ZINQ_OK);
    struct Case {
        zinq_status hook;
        zinq_status returned;
        zinq_u32 stored; // after the send
    };
    // Message 1 is given up with nothing older in front of it and vanishes. Messages 2, 3 and 4
    // stay for the listener. Message 5 is given up too but sits behind them, so four are stored.
    constexpr Case kCases[] = {
        {ZINQ_INVALID_SUBJECT, ZINQ_INVALID_SUBJECT, 0},     // refused as a subject: given up
        {ZINQ_INVALID_TRANSPORT, ZINQ_INVALID_TRANSPORT, 1}, // kept for retransmission
        {ZINQ_NO_MEMORY, ZINQ_OK, 2},                        // ignored: kept as well
        {ZINQ_OK, ZINQ_OK, 3},
        // Given up, but it waits behind the older ones like any released message.
        {ZINQ_INVALID_SUBJECT, ZINQ_INVALID_SUBJECT, 4},
    };
    for (const auto &c : kCases) {
        answer = c.hook;
        send(cm_, "HOOK.S", -1, c.returned);
        CmRecord rec(cm_);
        EXPECT_EQ(rec.stored("HOOK.S"), c.stored) << c.hook;
    }
    zinqTransportHook_Destroy(hook);
    // The refused ones are released with nobody's confirmation outstanding: no FAILED for them.
    EXPECT_EQ(zinqcmTransport_ExpireMessages(cm_, "HOOK.S", 5), ZINQ_OK);
    settle();
    // Expiring up to 5 empties the store, but only 2, 3 and 4 still had a confirmation
    // outstanding, hence three failures and not four.
    EXPECT_EQ(named("DELIVERY.FAILED.HOOK.S").size(), 3u);
    for (const auto &a : named("DELIVERY.FAILED.HOOK.S")) EXPECT_NE(a.field("seqno"), "1");
    CmRecord rec(cm_);
    EXPECT_EQ(rec.stored("HOOK.S"), 0u);
}

TEST(CmSendState, TheActiveSetKeepsItsBounds)
{
    // No transport is involved: a zeroed send subject with nothing but its hash is enough for the
    // msgList functions.
    __zinqcmSendSubject ss{};
    ss.activeSet = _zinqU64Hash_Create(6);
    ASSERT_NE(ss.activeSet, nullptr);
    __zinqcmSentMsg m[3]{};
    for (int i = 0; i < 3; ++i) {
        m[i].seqno = static_cast<zinq_u64>(6 - i); // 6, 5, 4: out of order
        ASSERT_EQ(msgList_Set(&ss, &m[i]), ZINQ_OK);
    }
    struct Step {
        zinq_u64 remove;
        bool present;
        zinq_u64 first, last;
        zinq_u32 count;
    };
    // Removing 4 moves the lower bound to 5, and removing it again reports false and changes
    // nothing. Removing 6 pulls the upper bound down to 5. When 5 goes as well, both bounds return
    // to 0, the mark of an empty set.
    constexpr Step kSteps[] = {
        {4, true, 5, 6, 2}, {4, false, 5, 6, 2}, {6, true, 5, 5, 1}, {5, true, 0, 0, 0},
    };
    EXPECT_EQ(ss.firstOutstanding, 4u);
    EXPECT_EQ(ss.lastOutstanding, 6u);
    EXPECT_EQ(msgList_First(&ss), &m[2]);
    for (const auto &s : kSteps) {
        EXPECT_EQ(msgList_Remove(&ss, s.remove), s.present) << s.remove;
        EXPECT_EQ(ss.firstOutstanding, s.first) << s.remove;
        EXPECT_EQ(ss.lastOutstanding, s.last) << s.remove;
        EXPECT_EQ(msgList_Count(&ss), s.count);
    }
    EXPECT_TRUE(msgList_IsEmpty(&ss));
    EXPECT_EQ(msgList_First(&ss), nullptr);
    msgList_Destroy(&ss);
    // A lookup after the set was destroyed must still answer with null.
    EXPECT_EQ(msgList_Get(&ss, 4), nullptr);
}

TEST(CmSendState, RoutesToOneInboxShareOneSendSubject)
{
    struct Case {
        const char *subject;
        const char *stripped; // nullptr: not a routed inbox
    };
    // The part between _INBOX and ROUTED is dropped, so h1 and h2 end up with the same subject.
    // The other rows are near misses: no ROUTED at all, nothing behind it, a longer word in its
    // place, and a first element without the underscore.
    constexpr Case kCases[] = {
        {"_INBOX.h1.ROUTED.x.y", "_INBOX.ROUTED.x.y"},
        {"_INBOX.h2.ROUTED.x.y", "_INBOX.ROUTED.x.y"},
        {"_INBOX.h1.x.y", nullptr},
        {"_INBOX.a.ROUTED", nullptr},
        {"_INBOX.a.ROUTEDX.y", nullptr},
        {"INBOX.h1.ROUTED.x", nullptr},
    };
    for (const auto &c : kCases) {
        zinq_u8 stripped[ZINQ_SUBJECT_MAX_TOTAL + 1];
        const bool routed = _zinqcm_IsRoutedInboxSubject(c.subject, stripped);
        EXPECT_EQ(routed, c.stripped != nullptr) << c.subject;
        // A wrong yes has already been reported by the check above; it is skipped here because
        // there is no text to compare it with.
        if (routed && c.stripped != nullptr) {
            char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
            ASSERT_NE(_zinqSubject_ToString(text, sizeof text, stripped), nullptr);
            EXPECT_STREQ(text, c.stripped);
        }
    }
}

TEST_F(CmSend, RoutedInboxRepliesShareTheirNumbers)
{
    cm_ = make("ROUTER.REPLIES");
    // The two routes to x.y count on together as 1 and 2, while the inbox without ROUTED has a
    // count of its own and starts at 1.
    EXPECT_EQ(send(cm_, "_INBOX.h1.ROUTED.x.y"), 1u);
    EXPECT_EQ(send(cm_, "_INBOX.h2.ROUTED.x.y"), 2u);
    EXPECT_EQ(send(cm_, "_INBOX.h1.x.y"), 1u);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
