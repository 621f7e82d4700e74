// Certified listeners between two certified transports of one process (over the intra-process
// transport): creation and its statuses, wildcard listeners, destruction with and without
// cancelling, the accessors, explicit confirmation, callbacks that destroy what called them.
#include <atomic>
#include <cstring>

#include "libqzcm/cm_script.h"
#include "libqzcm/cmlsndeliver.h"
#include "libqz/base/clock.h"
#include "zinq/dispatcher.h"
#include "zinq/hooks.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::CmRecord;
using zinqtest::Receiver;

// The control messages certified transports of this process send, by code.
struct ControlTraffic {
    // Guards `sent`: the send hook appends to it while the test thread reads it, so both `onSend`
    // and `seqlsOf` take it.
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> sent; // code, "seql" (or "")
    // The hook only observes: every path returns ZINQ_OK. A message without a string "cmtyp", such
    // as plain data, is passed over.
    static zinq_status onSend(zinqTransport, zinqMsg *msg, void *closure)
    {
        auto self = static_cast<ControlTraffic *>(closure);
        const char *code = nullptr;
        if (msg == nullptr || zinqMsg_GetStringEx(*msg, "cmtyp", &code, 0) != ZINQ_OK)
            return ZINQ_OK;
        // An absent "seql" is stored as "", which keeps it apart from a sequence number that is
        // really 0, stored as "0".
        zinq_u64 seql = 0;
        std::string s = zinqMsg_GetU64Ex(*msg, "seql", &seql, 0) == ZINQ_OK ? std::to_string(seql)
                                                                          : "";
        std::lock_guard<std::mutex> guard(self->lock);
        self->sent.emplace_back(code, s);
        return ZINQ_OK;
    }
    // Returns a copy in sending order, so callers can use `back()` or compare sizes after the lock
    // is released, while the hook goes on appending.
    std::vector<std::string> seqlsOf(const std::string &code)
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::string> out;
        for (const auto &[c, s] : sent)
            if (c == code) out.push_back(s);
        return out;
    }
    size_t count(const std::string &code) { return seqlsOf(code).size(); }
};

// Gives each test two certified transports, `pub_` named PUB and `lsn_` named LSN, and records the
// control messages of both in one list. The counts in `traffic_` do not tell the senders apart, so
// tests compare with a count taken earlier or look at codes that only one side should send.
class CmListener : public zinqtest::CmWorld {
protected:
    void SetUp() override
    {
        CmWorld::SetUp();
        // Installed before the transports are made, so that nothing they send from their creation
        // on is missed.
        ASSERT_EQ(zinqTransportHook_CreateSendHook(&hook_, ZINQ_ID_PROCESS_TRANSPORT,
                                                   ControlTraffic::onSend, nullptr, &traffic_),
                  ZINQ_OK);
        pub_ = make("PUB");
        lsn_ = make("LSN");
    }
    void TearDown() override
    {
        // The hook goes first: what the base class's teardown still sends is no longer recorded.
        zinqTransportHook_Destroy(hook_);
        CmWorld::TearDown();
    }

    // A `cm` of 0 stands for `lsn_`. Failure is reported with EXPECT because ASSERT cannot be used
    // in a function that returns a value; the test then goes on with whatever is in `ev`, 0 if
    // nothing was written.
    zinqcmEvent listen(const char *subject, Receiver &r, zinqcmTransport cm = 0)
    {
        zinqcmEvent ev = 0;
        EXPECT_EQ(zinqcmEvent_CreateListener(&ev, queue_, Receiver::onMessage,
                                             cm != 0 ? cm : lsn_, subject, &r),
                  ZINQ_OK)
            << subject;
        return ev;
    }

    // The listener's publisher record of PUB on `subject` is in sync.
    bool inSync(const char *subject, zinqcmTransport cm)
    {
        // Each attempt takes its own CmRecord and gives it up before the next wait, so the record
        // is not held while the registration it waits for is being made.
        return waitFor([&] {
            CmRecord rec(cm);
            _zinqcmPub pub = zinqtest::publisherOf(rec.get(), subject, "PUB");
            return pub != nullptr && pub->state == cpsInSync;
        });
    }

    // Registers the listener of `subject` with PUB: the first message (sent before anybody was
    // registered) arrives without certification.
    void registerWithPublisher(const char *subject, Receiver &r, zinqcmTransport cm = 0)
    {
        // Counting from what is already there lets one receiver register several subjects: in the
        // wildcard test W.B starts at 1 and waits for 2.
        const size_t before = r.got.size();
        send(pub_, subject);
        // A failed ASSERT leaves only this helper, not the test that called it. The state is
        // awaited first, so that what the caller sends next is certified.
        ASSERT_TRUE(inSync(subject, cm != 0 ? cm : lsn_));
        ASSERT_TRUE(waitFor([&] { return r.got.size() == before + 1; }));
    }

    // The sender's position of the listener LSN on `subject`.
    zinq_u64 confirmedAtSender(const char *subject)
    {
        // Answers 0 both when the subject or the listener is unknown to the sender and when
        // nothing has been confirmed, so callers wait for a number above 0. It looks for the name
        // "LSN" only and is no use for transports made under another name.
        CmRecord rec(pub_);
        _zinqcmSendSubject ss = rec.sendSubject(subject);
        _zinqcmSendListener sl = ss != nullptr ? _zinqcmSendSubject_FindSendListener(ss, "LSN")
                                               : nullptr;
        return sl != nullptr ? sl->seqno : 0;
    }

    zinqTransportHook hook_ = nullptr;
    ControlTraffic traffic_;
    zinqcmTransport pub_ = 0, lsn_ = 0;
};

// For tests that look only at the status of creating a listener and never at a message.
void nothing(zinqcmEvent, zinqMsg, void *)
{
}

TEST_F(CmListener, CreateListenerChecksInItsOrder)
{
    // Each failing row mends just enough to reach the next check, while the later arguments stay
    // bad, so the status shows which check comes first. For example, "A.B" with neither queue nor
    // transport must give ZINQ_INVALID_QUEUE.
    struct Case {
        bool callback, out;
        const char *subject;
        bool queue, transport;
        zinq_status status;
    };
    // Only a first element that is exactly "_QZ" is refused, alone or followed by others.
    // "_QZCM.X" and "_QZX.Y" merely begin with the same letters and are accepted.
    const Case kCases[] = {
        {false, false, nullptr, false, false, ZINQ_INVALID_CALLBACK},
        {true, false, nullptr, false, false, ZINQ_INVALID_EVENT},
        {true, true, nullptr, false, false, ZINQ_INVALID_SUBJECT},
        {true, true, ">", false, false, ZINQ_INVALID_SUBJECT},
        {true, true, "_QZ.X", false, false, ZINQ_INVALID_SUBJECT},
        {true, true, "_QZ", false, false, ZINQ_INVALID_SUBJECT},
        {true, true, "A..B", false, false, ZINQ_INVALID_SUBJECT},
        {true, true, "A.B", false, false, ZINQ_INVALID_QUEUE},
        {true, true, "A.B", true, false, ZINQ_INVALID_TRANSPORT},
        {true, true, "_QZCM.X", true, true, ZINQ_OK},
        {true, true, "_QZX.Y", true, true, ZINQ_OK},
    };
    for (const auto &c : kCases) {
        zinqcmEvent ev = 0;
        // 999999 serves as an id that belongs to no queue and no transport.
        const zinq_status s = zinqcmEvent_CreateListener(
            c.out ? &ev : nullptr, c.queue ? queue_ : 999999, c.callback ? nothing : nullptr,
            c.transport ? lsn_ : 999999, c.subject, nullptr);
        EXPECT_EQ(s, c.status) << (c.subject != nullptr ? c.subject : "(null)");
        if (s == ZINQ_OK) {
            EXPECT_EQ(zinqcmEvent_DestroyEx(ev, ZINQ_TRUE, nullptr), ZINQ_OK);
        }
    }
}

TEST_F(CmListener, ListenersOfOneTransportMayNotOverlap)
{
    // A collision is expected whichever of the two is the wider one, so "A.B" and "A.>" are tried
    // in both orders. "A.*" and "A.B.C" may stand together because "*" matches exactly one
    // element.
    struct Case {
        const char *first, *second;
        zinq_status status;
    };
    constexpr Case kCases[] = {
        {"A.B", "A.B", ZINQ_SUBJECT_COLLISION}, {"A.B", "A.>", ZINQ_SUBJECT_COLLISION},
        {"A.>", "A.B", ZINQ_SUBJECT_COLLISION}, {"A.*", "A.B", ZINQ_SUBJECT_COLLISION},
        {"A.B", "A.C", ZINQ_OK},                {"A.*", "A.B.C", ZINQ_OK},
    };
    for (const auto &c : kCases) {
        zinqcmEvent first = 0, second = 0;
        ASSERT_EQ(zinqcmEvent_CreateListener(&first, queue_, nothing, lsn_, c.first, nullptr),
                  ZINQ_OK);
        EXPECT_EQ(zinqcmEvent_CreateListener(&second, queue_, nothing, lsn_, c.second, nullptr),
                  c.status)
            << c.first << " then " << c.second;
        // Another certified transport may listen on anything.
        zinqcmEvent other = 0;
        // Uses the second subject even in the rows where `lsn_` refused it, which shows that the
        // collision is a matter of one transport and not of the process.
        EXPECT_EQ(zinqcmEvent_CreateListener(&other, queue_, nothing, pub_, c.second, nullptr),
                  ZINQ_OK);
        zinqcmEvent_DestroyEx(other, ZINQ_TRUE, nullptr);
        // `second` is still 0 where its creation was refused. Everything must be gone before the
        // next row, since the rows reuse subjects and a leftover "A.B" would collide with the next
        // one.
        if (second != 0) zinqcmEvent_DestroyEx(second, ZINQ_TRUE, nullptr);
        zinqcmEvent_DestroyEx(first, ZINQ_TRUE, nullptr);
    }
}

TEST_F(CmListener, EachMessageOnceInOrderAndConfirmed)
{
    Receiver r;
    zinqcmEvent ev = listen("A.B", r);
    registerWithPublisher("A.B", r);
    EXPECT_EQ(r.got[0].seq, 0u); // before the registration: without certification
    // These get the numbers 2 to 21. The registering message used up number 1 at the sender,
    // although it was delivered as 0.
    for (int i = 0; i < 20; ++i) send(pub_, "A.B");
    ASSERT_TRUE(waitFor([&] { return r.got.size() == 21; }));
    for (size_t i = 1; i < r.got.size(); ++i) {
        // The index runs one behind the number: `got[1]` holds 2 and `got[20]` holds 21.
        EXPECT_EQ(r.got[i].seq, i + 1);
        EXPECT_EQ(r.got[i].sender, "PUB");
        EXPECT_EQ(r.got[i].subject, "A.B");
    }
    EXPECT_EQ(r.lastEvent, ev);
    // Delivery does not mean that the publisher knows: the acknowledgement travels back
    // separately, so its arrival has to be awaited.
    ASSERT_TRUE(waitFor([&] { return confirmedAtSender("A.B") == 21; }));
    CmRecord rec(pub_);
    // With 21 confirmed by the only registered listener, the publisher has no reason to keep any
    // message of the subject.
    EXPECT_EQ(rec.stored("A.B"), 0u);
}

// Publisher records of a wildcard listener live in child records, one per concrete subject, so
// each subject keeps its own numbers.
TEST_F(CmListener, AWildcardListenerKeepsAChildRecordPerSubject)
{
    Receiver r;
    zinqcmEvent ev = listen("W.>", r);
    registerWithPublisher("W.A", r);
    registerWithPublisher("W.B", r);
    send(pub_, "W.A");
    send(pub_, "W.B");
    send(pub_, "W.A");
    // Two registering messages and the three sent after them.
    ASSERT_TRUE(waitFor([&] { return r.got.size() == 5; }));
    CmRecord rec(lsn_);
    for (const char *subject : {"W.A", "W.B"}) {
        _zinqcmPub pub = zinqtest::publisherOf(rec.get(), subject, "PUB");
        ASSERT_NE(pub, nullptr) << subject;
        EXPECT_TRUE(pub->sub->parent != nullptr) << subject;
        EXPECT_FALSE(pub->sub->isQzLID);
    }
    // W.A was sent three times and W.B twice, the registering message included. One count shared
    // by the wildcard would show 5 instead. The pointers were checked in the loop above, under the
    // same `rec`.
    EXPECT_EQ(zinqtest::publisherOf(rec.get(), "W.A", "PUB")->seqno, 3u);
    EXPECT_EQ(zinqtest::publisherOf(rec.get(), "W.B", "PUB")->seqno, 2u);
    (void)ev;
}

// Destroying with cancel tells each publisher (RDS), which closes the registration without a
// cancel of its own; the publisher records and their positions are gone.
TEST_F(CmListener, DestroyingWithCancelEndsTheRegistrations)
{
    Receiver r;
    zinqcmEvent ev = listen("A.B", r);
    registerWithPublisher("A.B", r);
    ASSERT_EQ(zinqcmEvent_DestroyEx(ev, ZINQ_TRUE, nullptr), ZINQ_OK);
    // The advisory shows that the publisher has handled the RDS; only then does a CAN count of 0
    // mean that it sent none in answer.
    ASSERT_TRUE(waitFor([&] { return !named("REGISTRATION.CLOSED.A.B").empty(); }));
    EXPECT_EQ(named("REGISTRATION.CLOSED.A.B")[0].field("listener"), "LSN");
    EXPECT_EQ(traffic_.count("RDS"), 1u);
    EXPECT_EQ(traffic_.count("CAN"), 0u);
    // Destroying an id a second time gives ZINQ_INVALID_ARG, whereas the accessors answer
    // ZINQ_INVALID_EVENT for a destroyed listener.
    EXPECT_EQ(zinqcmEvent_DestroyEx(ev, ZINQ_TRUE, nullptr), ZINQ_INVALID_ARG);
    CmRecord rec(lsn_);
    zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
    // Subscriptions are looked up by the subject's wire form, not by its string.
    ASSERT_GE(_zinqSubject_InitFromString(wire, sizeof wire, "A.B"), 0);
    EXPECT_EQ(_zinqcm_FindSubscription(rec.get(), wire), nullptr);
}

// Without cancel the registration stays in a pending record: a listener made again on the
// subject resumes after the confirmed position, so what was delivered and not confirmed, and
// what was sent meanwhile, is delivered.
TEST_F(CmListener, DestroyingWithoutCancelKeepsThePositionForTheNextListener)
{
    Receiver r;
    r.keep = true;
    zinqcmEvent ev = listen("A.B", r);
    // Must come before the registration, so that no certified message is confirmed by the listener
    // itself.
    ASSERT_EQ(zinqcmEvent_SetExplicitConfirm(ev), ZINQ_OK);
    registerWithPublisher("A.B", r);
    for (int i = 0; i < 3; ++i) send(pub_, "A.B");
    ASSERT_TRUE(waitFor([&] { return r.got.size() == 4; }));
    // Confirms 2 alone: 3 and 4 have been delivered but stay open, and these are what the next
    // listener has to get again.
    ASSERT_EQ(zinqcmEvent_ConfirmMsg(ev, r.keptOf(2)), ZINQ_OK);
    // Waits until the sender knows the position, so that what it sends again later starts after 2.
    ASSERT_TRUE(waitFor([&] { return confirmedAtSender("A.B") == 2; }));
    const size_t rdsBefore = traffic_.count("RDS");
    // Compared with the RDS test above, only the cancel argument differs; the count of RDS must
    // not move.
    ASSERT_EQ(zinqcmEvent_DestroyEx(ev, ZINQ_FALSE, nullptr), ZINQ_OK);
    EXPECT_EQ(traffic_.count("RDS"), rdsBefore);
    {
        CmRecord rec(lsn_);
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        ASSERT_GE(_zinqSubject_InitFromString(wire, sizeof wire, "A.B"), 0);
        _zinqcmSub pending = _zinqcm_FindSubscription(rec.get(), wire);
        ASSERT_NE(pending, nullptr);
        EXPECT_TRUE(pending->listenPending);
        _zinqcmPub pub = _zinqcmSub_FindPublisher(pending, "PUB");
        ASSERT_NE(pub, nullptr);
        EXPECT_EQ(pub->ackSeqno, 2u);
    }
    send(pub_, "A.B"); // 5: nobody listens, kept for LSN by the publisher
    Receiver again;
    zinqcmEvent ev2 = listen("A.B", again);
    // 3 and 4 come a second time and 5 for the first time. This receiver confirms automatically,
    // so the sender's position then reaches 5.
    ASSERT_TRUE(waitFor([&] { return again.got.size() == 3; }));
    EXPECT_EQ(again.seqs(), (std::vector<zinq_u64>{3, 4, 5}));
    ASSERT_TRUE(waitFor([&] { return confirmedAtSender("A.B") == 5; }));
    zinqcmEvent_DestroyEx(ev2, ZINQ_TRUE, nullptr);
}

TEST_F(CmListener, AccessorsAnswerForTheListener)
{
    Receiver r;
    zinqcmEvent ev = listen("A.*", r);
    zinqQueue q = 0;
    const char *subject = nullptr;
    zinqcmTransport t = 0;
    EXPECT_EQ(zinqcmEvent_GetQueue(ev, &q), ZINQ_OK);
    EXPECT_EQ(q, queue_);
    EXPECT_EQ(zinqcmEvent_GetListenerSubject(ev, &subject), ZINQ_OK);
    EXPECT_STREQ(subject, "A.*");
    EXPECT_EQ(zinqcmEvent_GetListenerTransport(ev, &t), ZINQ_OK);
    EXPECT_EQ(t, lsn_);
    // A null result pointer on a living listener gives ZINQ_INVALID_ARG; an id that is no listener
    // gives ZINQ_INVALID_EVENT.
    EXPECT_EQ(zinqcmEvent_GetQueue(ev, nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqcmEvent_GetListenerSubject(ev, nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqcmEvent_GetListenerTransport(ev, nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqcmEvent_GetQueue(999999, &q), ZINQ_INVALID_EVENT);
    EXPECT_EQ(zinqcmEvent_SetExplicitConfirm(999999), ZINQ_INVALID_EVENT);
    // A certified transport's id is no listener.
    EXPECT_EQ(zinqcmEvent_GetListenerTransport(lsn_, &t), ZINQ_INVALID_EVENT);
    ASSERT_EQ(zinqcmEvent_DestroyEx(ev, ZINQ_TRUE, nullptr), ZINQ_OK);
    EXPECT_EQ(zinqcmEvent_GetQueue(ev, &q), ZINQ_INVALID_EVENT);
}

// Explicit confirmation: 3 before 2 leaves the position at 1 and sends nothing; 2 moves it to
// 3 and one acknowledgement with 3 follows; 3 again is refused; on an automatic listener the
// call does nothing.
TEST_F(CmListener, ExplicitConfirmationAcknowledgesTheContiguousPosition)
{
    Receiver r;
    r.keep = true;
    zinqcmEvent ev = listen("A.B", r);
    ASSERT_EQ(zinqcmEvent_SetExplicitConfirm(ev), ZINQ_OK);
    registerWithPublisher("A.B", r);
    send(pub_, "A.B");
    send(pub_, "A.B");
    ASSERT_TRUE(waitFor([&] { return r.got.size() == 3; }));
    // Taken after delivery and before the first confirmation, so the difference further down
    // counts only what the confirmations caused.
    const size_t acks = traffic_.count("ACK");
    ASSERT_EQ(zinqcmEvent_ConfirmMsg(ev, r.keptOf(3)), ZINQ_OK);
    {
        CmRecord rec(lsn_);
        _zinqcmPub pub = zinqtest::publisherOf(rec.get(), "A.B", "PUB");
        // 2 is still missing, so confirming 3 cannot move the position past 1.
        EXPECT_EQ(pub->ackSeqno, 1u);
        // No timer is running, so no acknowledgement is on its way either; this spares the test a
        // wait to prove that nothing is sent.
        EXPECT_EQ(pub->ackTimer, 0u);
    }
    // Fills the gap: 2 and the 3 confirmed earlier are now contiguous, and the position goes from
    // 1 straight to 3.
    ASSERT_EQ(zinqcmEvent_ConfirmMsg(ev, r.keptOf(2)), ZINQ_OK);
    ASSERT_TRUE(waitFor([&] { return confirmedAtSender("A.B") == 3; }));
    EXPECT_EQ(traffic_.seqlsOf("ACK").size(), acks + 1);
    EXPECT_EQ(traffic_.seqlsOf("ACK").back(), "3");
    EXPECT_EQ(zinqcmEvent_ConfirmMsg(ev, r.keptOf(3)), ZINQ_NOT_PERMITTED);

    Receiver automatic;
    zinqcmEvent other = listen("A.C", automatic);
    registerWithPublisher("A.C", automatic);
    send(pub_, "A.C");
    ASSERT_TRUE(waitFor([&] { return automatic.got.size() == 2; }));
    // The message belongs to A.B and not to this listener. An automatic listener still answers
    // ZINQ_OK.
    EXPECT_EQ(zinqcmEvent_ConfirmMsg(other, r.keptOf(2)), ZINQ_OK);
    zinqMsg plain = nullptr;
    ASSERT_EQ(zinqMsg_Create(&plain), ZINQ_OK);
    // On an explicit listener, a message that never came through certified delivery is refused.
    EXPECT_EQ(zinqcmEvent_ConfirmMsg(ev, plain), ZINQ_NOT_PERMITTED);
    zinqMsg_Destroy(plain);
}

// Confirming on a listener that confirms by itself is allowed and does nothing: no
// acknowledgement leaves and the position stays (the stopped clock holds the listener's own
// acknowledgement timer).
TEST_F(CmListener, ConfirmingOnAnAutomaticListenerSendsNothing)
{
    // Stopped before anything is delivered, so that the acknowledgement timer started by the
    // deliveries does not run out during the comparison.
    zinqtest::FrozenClock clock;
    Receiver r;
    r.keep = true;
    zinqcmEvent ev = listen("A.C", r);
    registerWithPublisher("A.C", r);
    send(pub_, "A.C");
    send(pub_, "A.C");
    ASSERT_TRUE(waitFor([&] { return r.got.size() == 3; }));
    settle();
    // Count and position are read after `settle()` and compared with themselves later, so the test
    // does not depend on how far the automatic confirmation had come by then.
    const size_t acks = traffic_.count("ACK");
    zinq_u64 position = 0;
    {
        CmRecord rec(lsn_);
        position = zinqtest::publisherOf(rec.get(), "A.C", "PUB")->ackSeqno;
    }
    for (zinq_u64 seq : {2u, 3u}) {
        ASSERT_NE(r.keptOf(seq), nullptr);
        EXPECT_EQ(zinqcmEvent_ConfirmMsg(ev, r.keptOf(seq)), ZINQ_OK) << seq;
    }
    // Gives a wrongly sent acknowledgement the time to show up before the count is compared.
    settle();
    EXPECT_EQ(traffic_.count("ACK"), acks);
    CmRecord rec(lsn_);
    EXPECT_EQ(zinqtest::publisherOf(rec.get(), "A.C", "PUB")->ackSeqno, position);
}

// A callback may destroy its own listener or its certified transport: nothing is confirmed
// afterwards, and the completions run once the last callback has returned.
TEST_F(CmListener, ACallbackMayDestroyItsListenerOrItsTransport)
{
    struct Case {
        bool transport;
    };
    for (const Case c : {Case{false}, Case{true}}) {
        // Each case destroys a transport of its own under its own name, which leaves the fixture's
        // `lsn_` alone.
        zinqcmTransport lsn = make(c.transport ? "LSN.T" : "LSN.L");
        Receiver r;
        std::atomic<int> listenerDone{0}, transportDone{0};
        // The completions are lambdas without captures, passed as plain function pointers, so they
        // reach this round's counters through statics that are set anew in each round.
        static std::atomic<int> *gListenerDone, *gTransportDone;
        gListenerDone = &listenerDone;
        gTransportDone = &transportDone;
        zinqcmEvent ev = 0;
        ASSERT_EQ(zinqcmEvent_CreateListener(&ev, queue_, Receiver::onMessage, lsn, "D.E", &r),
                  ZINQ_OK);
        registerWithPublisher("D.E", r, lsn);
        // Set only after the registration, so that the second message triggers the destruction and
        // not the one that registers the listener.
        r.then = [&](zinqcmEvent event, zinqMsg) {
            if (c.transport) {
                EXPECT_EQ(zinqcmTransport_DestroyEx(
                              lsn, [](zinqcmTransport, void *) { ++*gTransportDone; }, nullptr),
                          ZINQ_OK);
                // The callback still runs: the completion waits for it.
                EXPECT_EQ(transportDone.load(), 0);
            } else {
                EXPECT_EQ(zinqcmEvent_DestroyEx(event, ZINQ_TRUE,
                                                [](zinqEvent, void *) { ++*gListenerDone; }),
                          ZINQ_OK);
                EXPECT_EQ(listenerDone.load(), 0);
            }
        };
        send(pub_, "D.E");
        ASSERT_TRUE(waitFor([&] { return r.got.size() == 2; }));
        r.then = nullptr;
        if (c.transport)
            EXPECT_TRUE(waitFor([&] { return transportDone.load() == 1; }));
        else
            EXPECT_TRUE(waitFor([&] { return listenerDone.load() == 1; }));
        // Sent to a listener that no longer exists: after settling, the receiver must still have
        // the two messages from before.
        send(pub_, "D.E");
        settle();
        EXPECT_EQ(r.got.size(), 2u);
        // In the other case the callback has already destroyed the transport.
        if (!c.transport) zinqcmTransport_Destroy(lsn);
    }
}

// A transport destroyed with completion while a listener's callback runs on another thread
// completes only after that callback has returned.
TEST_F(CmListener, TheTransportCompletesAfterItsLastCallback)
{
    // A queue with its own dispatcher lets the callback block on another thread while the test
    // thread calls for the destruction.
    zinqQueue other = 0;
    ASSERT_EQ(zinqQueue_Create(&other), ZINQ_OK);
    zinqDispatcher dispatcher = 0;
    ASSERT_EQ(zinqDispatcher_CreateEx(&dispatcher, other, -1), ZINQ_OK);
    struct Gate {
        std::atomic<bool> entered{false}, open{false}, returned{false};
        std::atomic<int> completions{0};
        std::atomic<bool> completedBeforeReturn{false};
    };
    // Static because both the message callback and the completion are lambdas without captures.
    static Gate gate;
    auto onMessage = [](zinqcmEvent, zinqMsg msg, void *) {
        zinq_u64 seq = 0;
        // Lets the registering message pass, which has no certified number, and stops only at 2,
        // the first certified one.
        if (zinqMsg_GetCMSequence(msg, &seq) != ZINQ_OK || seq != 2) return;
        gate.entered = true;
        while (!gate.open) _zinq_Sleep(0.001);
        gate.returned = true;
    };
    zinqcmTransport lsn = make("LSN.GATE");
    zinqcmEvent ev = 0;
    ASSERT_EQ(zinqcmEvent_CreateListener(&ev, other, onMessage, lsn, "G.H", nullptr), ZINQ_OK);
    send(pub_, "G.H");
    // Without this wait the second message could be sent before the registration and arrive
    // uncertified, and the callback would never enter the gate.
    ASSERT_TRUE(inSync("G.H", lsn));
    send(pub_, "G.H");
    ASSERT_TRUE(waitFor([&] { return gate.entered.load(); }));
    ASSERT_EQ(zinqcmTransport_DestroyEx(
                  lsn,
                  [](zinqcmTransport, void *) {
                      // Recorded at the moment of completion, since by the time the test thread
                      // looks, the callback has returned in either case.
                      gate.completedBeforeReturn = !gate.returned.load();
                      ++gate.completions;
                  },
                  nullptr),
              ZINQ_OK);
    // The gate is still closed, so the callback cannot have returned and no completion may have
    // run.
    EXPECT_EQ(gate.completions.load(), 0);
    gate.open = true;
    ASSERT_TRUE(waitFor([&] { return gate.completions.load() == 1; }));
    EXPECT_FALSE(gate.completedBeforeReturn.load());
    // The dispatcher goes before the queue it serves.
    zinqDispatcher_Destroy(dispatcher);
    zinqQueue_DestroyEx(other, nullptr, nullptr);
    (void)ev;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
