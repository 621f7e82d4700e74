// The listener side's handling of what publishers send, driven by a scripted publisher: a plain
// client on the intra-process transport that sends crafted control messages to a certified
// transport's control inbox and reads what comes back.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "libqzcm/cm_script.h"
#include "libqzcm/cmlsnctl.h"
#include "libqzcm/cmlsndeliver.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::CmRecord;
using zinqtest::Receiver;
using zinqtest::Script;
using zinqtest::Seen;

constexpr zinq_u32 kCreation = 777;
constexpr zinq_u64 kFar = UINT64_MAX;

// "CODE a=1 b=2" split into the code and its fields.
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> parse(const std::string &t)
{
    std::istringstream in(t);
    std::string code, word;
    in >> code;
    std::vector<std::pair<std::string, std::string>> fields;
    while (in >> word) {
        const size_t eq = word.find('=');
        fields.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
    return {code, fields};
}

class CmListenerSide : public zinqtest::CmWorld {
protected:
    void SetUp() override
    {
        CmWorld::SetUp();
        lsn_ = make("LSN");
        script_ = std::make_unique<Script>(queue_, "SCRIPT");
        CmRecord rec(lsn_);
        inbox_ = rec->inbox;
    }
    void TearDown() override
    {
        script_.reset();
        CmWorld::TearDown();
    }

    zinqcmEvent listen(const char *subject, Receiver &r)
    {
        zinqcmEvent ev = 0;
        EXPECT_EQ(zinqcmEvent_CreateListener(&ev, queue_, Receiver::onMessage, lsn_, subject, &r),
                  ZINQ_OK);
        return ev;
    }

    // The script's data on A.B makes the listener's publisher record; its request arrives.
    void discover(const char *subject = "A.B", zinq_u64 seq = 1)
    {
        Script::post(script_->data(subject, seq, kCreation));
        ASSERT_TRUE(script_->waitFor("RRQ"));
    }

    void send(const char *code, const std::vector<std::pair<const char *, zinq_u64>> &fields,
              const char *subject = "A.B")
    {
        Script::post(script_->control(code, subject, true, inbox_, fields));
        script_->barrier("LSN");
    }

    zinqcmTransport lsn_ = 0;
    std::string inbox_;
    std::unique_ptr<Script> script_;
};

// What each message of a publisher does to the record it finds: the publisher record brought
// into a state, one message from the publisher, then the advisories raised, the record's
// positions and what the listener answered.
struct HandlerCase {
    const char *what;
    _zinqcmPubState state;
    zinq_u64 seqno, ack, nak;
    zinq_u32 creation;
    const char *code;
    std::vector<std::pair<const char *, zinq_u64>> fields;
    std::vector<std::string> advisories; // "<name part> field=value ..."
    bool pubAfter;
    zinq_u64 seqnoAfter, ackAfter;
    std::vector<std::string> answers; // "<code> field=value ..."
};

const HandlerCase kHandlerCases[] = {
    {"RAC 100 for a record without position", cpsRegistering, 0, 0, 0, 0, "RAC",
     {{"seql", 100}, {"crt", kCreation}, {"inc", 1}},
     {"REGISTRATION.CERTIFIED.A.B seqno_begin=100 resuming=0 sender=SCRIPT"}, true, 99, 99, {}},
    {"RAC 45 resuming after 50 delivered and 40 confirmed", cpsRegistering, 50, 40, 0, kCreation,
     "RAC", {{"seql", 45}, {"crt", kCreation}, {"inc", 1}},
     {"DELIVERY.UNAVAILABLE.A.B seqno_begin=41 seqno_end=44"}, true, 44, 44, {}},
    {"RAC 10 resuming after 5", cpsRegistering, 5, 5, 0, kCreation, "RAC",
     {{"seql", 10}, {"crt", kCreation}, {"inc", 1}},
     {"DELIVERY.UNAVAILABLE.A.B seqno_begin=6 seqno_end=9"}, true, 9, 9, {}},
    {"RAC from another creation", cpsRegistering, 5, 5, 0, kCreation, "RAC",
     {{"seql", 1}, {"crt", 888}, {"inc", 1}},
     {"REGISTRATION.DISCOVERY.A.B sender=SCRIPT",
      "REGISTRATION.CERTIFIED.A.B seqno_begin=1 resuming=0"},
     true, 0, 0, {}},
    {"RAC with seqh 200", cpsRegistering, 0, 0, 0, 0, "RAC",
     {{"seql", 100}, {"seqh", 200}, {"crt", kCreation}, {"inc", 1}},
     {"REGISTRATION.CERTIFIED.A.B seqno_begin=100"}, true, 99, 99, {"NAK seql=100 seqh=200"}},
    // An acceptance that does not echo the request's number comes from someone who did not
    // see the request: however far ahead it says the publisher is, nothing moves.
    {"RAC far ahead with another request's number", cpsRegistering, 5, 5, 0, kCreation, "RAC",
     {{"seql", kFar}, {"crt", kCreation}, {"inc", 1}, {"regid", 1}}, {}, true, 5, 5, {}},
    {"RAC with another creation and another request's number", cpsRegistering, 5, 5, 0,
     kCreation, "RAC", {{"seql", 1}, {"crt", 888}, {"inc", 1}, {"regid", 1}}, {}, true, 5, 5, {}},
    {"CAN allowing registration", cpsInSync, 10, 10, 0, kCreation, "CAN", {{"cmalwd", 1}},
     {"REGISTRATION.NOT_CERTIFIED.A.B sender=SCRIPT"}, true, 0, 10, {"RRQ cmflg=0 lcrt"}},
    {"CAN without cmalwd", cpsInSync, 10, 10, 0, kCreation, "CAN", {},
     {"REGISTRATION.NOT_CERTIFIED.A.B sender=SCRIPT"}, false, 0, 0, {}},
    {"RAK at the confirmed position", cpsInSync, 50, 40, 0, kCreation, "RAK", {{"seql", 40}},
     {}, true, 50, 40, {"ACK seql=40 lcrt linc"}},
    {"RAK between confirmed and delivered", cpsInSync, 50, 40, 0, kCreation, "RAK",
     {{"seql", 45}}, {}, true, 50, 40, {}},
    {"RAK above delivered", cpsInSync, 50, 40, 0, kCreation, "RAK", {{"seql", 60}}, {}, true, 50,
     40, {"NAK seql=51 seqh=60"}},
    {"DUN 20 at 10", cpsNAKPending, 10, 10, 20, kCreation, "DUN", {{"seql", 11}, {"seqh", 20}},
     {"DELIVERY.UNAVAILABLE.A.B seqno_begin=11 seqno_end=20 sender=SCRIPT"}, true, 20, 20, {}},
    {"DUN beyond what was asked", cpsNAKPending, 10, 10, 20, kCreation, "DUN",
     {{"seql", 11}, {"seqh", kFar}},
     {"DELIVERY.UNAVAILABLE.A.B seqno_begin=11 seqno_end=20"}, true, 20, 20, {}},
    {"RUN", cpsInSync, 10, 10, 0, kCreation, "RUN", {}, {}, true, 10, 10, {"RRQ cmflg=4"}},
    {"SUN while registering", cpsRegistering, 0, 0, 0, 0, "SUN", {}, {}, false, 0, 0, {}},
    {"SUN in sync", cpsInSync, 10, 10, 0, kCreation, "SUN", {},
     {"REGISTRATION.NOT_CERTIFIED.A.B sender=SCRIPT"}, false, 0, 0, {}},
};

// The types of the advisories' numbers and flags, whatever their values.
const std::pair<std::string, zinq_u8> kAdvisoryFieldTypes[] = {
    {"seqno_begin", ZINQMSG_U64}, {"seqno_end", ZINQMSG_U64}, {"resuming", ZINQMSG_BOOL}};

TEST_F(CmListenerSide, EachMessageOfAPublisherInTheStateItFinds)
{
    for (const auto &c : kHandlerCases) {
        SCOPED_TRACE(c.what);
        {
            // A refusal of the case before is forgotten.
            CmRecord rec(lsn_);
            if (_zinqcmPeer peer = _zinqcmPeer_FindByName(rec.get(), "SCRIPT"); peer != nullptr)
                peer->willAllowRegistration = true;
        }
        script_->seen.clear();
        Receiver r;
        zinqcmEvent ev = listen("A.B", r);
        discover();
        {
            CmRecord rec(lsn_);
            _zinqcmPub pub = zinqtest::publisherOf(rec.get(), "A.B", "SCRIPT");
            ASSERT_NE(pub, nullptr);
            _zinqcmGreenRoom_Clear(pub);
            stopGreenRoomDispatch(pub);
            pub->state = c.state;
            pub->seqno = c.seqno;
            pub->ackSeqno = c.ack;
            pub->nakSeqno = c.nak;
            pub->creation = c.creation;
            if (c.state != cpsRegistering) _zinqcmPubEvent_Destroy(pub, &pub->registrationTimer);
            pub->peer->creation = c.creation;
        }
        script_->seen.clear();
        advisories_.clear();
        send(c.code, c.fields);
        settle();

        std::vector<zinqtest::Advisory> raised;
        for (const auto &a : advisories_)
            if (a.subject.find("QZCM.REGISTRATION.REQUEST") == std::string::npos)
                raised.push_back(a);
        ASSERT_EQ(raised.size(), c.advisories.size());
        for (size_t i = 0; i < raised.size(); ++i) {
            auto [name, fields] = parse(c.advisories[i]);
            EXPECT_NE(raised[i].subject.find(name), std::string::npos) << raised[i].subject;
            for (const auto &[k, v] : fields) EXPECT_EQ(raised[i].field(k), v) << name << " " << k;
            for (const auto &[k, type] : kAdvisoryFieldTypes) {
                if (raised[i].type(k) != 0) {
                    EXPECT_EQ(raised[i].type(k), type) << name << " " << k;
                }
            }
        }
        std::vector<Seen> answers;
        for (const auto &s : script_->seen)
            if (s.code != "ANN") answers.push_back(s);
        ASSERT_EQ(answers.size(), c.answers.size());
        for (size_t i = 0; i < answers.size(); ++i) {
            auto [code, fields] = parse(c.answers[i]);
            EXPECT_EQ(answers[i].code, code);
            EXPECT_EQ(answers[i].field("env.cmlsub"), "A.B");
            for (const auto &[k, v] : fields) {
                if (k == v) { // a field that must be there, whatever its value
                    EXPECT_FALSE(answers[i].field(k).empty()) << code << " " << k;
                } else {
                    EXPECT_EQ(answers[i].field(k), v) << code << " " << k;
                }
            }
        }
        {
            CmRecord rec(lsn_);
            _zinqcmPub pub = zinqtest::publisherOf(rec.get(), "A.B", "SCRIPT");
            EXPECT_EQ(pub != nullptr, c.pubAfter);
            if (pub != nullptr && c.pubAfter) {
                EXPECT_EQ(pub->seqno, c.seqnoAfter);
                EXPECT_EQ(pub->ackSeqno, c.ackAfter);
            }
        }
        EXPECT_EQ(zinqcmEvent_DestroyEx(ev, ZINQ_TRUE, nullptr), ZINQ_OK);
        settle();
    }
}

// "lcrt" and "linc" in the expectations above stand for fields that must be present.
TEST(CmListenerSideCases, FieldsWithoutValueAreRequiredOnly)
{
    auto [code, fields] = parse("ACK seql=40 lcrt");
    EXPECT_EQ(code, "ACK");
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[1].first, fields[1].second);
}

// An invitation lets a publisher that refused this listener register it again: its next data
// makes a publisher record and a request.
TEST_F(CmListenerSide, AnInvitationAfterARefusalRegistersAgain)
{
    Receiver r;
    zinqcmEvent ev = listen("A.B", r);
    discover();
    send("CAN", {});
    {
        CmRecord rec(lsn_);
        _zinqcmPeer peer = _zinqcmPeer_FindByName(rec.get(), "SCRIPT");
        ASSERT_NE(peer, nullptr);
        EXPECT_FALSE(peer->willAllowRegistration);
    }
    // Refused: its data comes without certification.
    script_->seen.clear();
    Script::post(script_->data("A.B", 2, kCreation));
    ASSERT_TRUE(waitFor([&] { return r.got.size() == 1; }));
    EXPECT_EQ(r.got[0].seq, 0u);
    EXPECT_EQ(script_->count("RRQ"), 0u);
    zinqMsg inv = nullptr;
    ASSERT_EQ(zinqMsg_Create(&inv), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(inv, inbox_.c_str()), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetReplySubject(inv, script_->inbox().c_str()), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(inv, "cmtyp", "INV", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(inv, "cmnam", "SCRIPT", 0), ZINQ_OK);
    Script::post(inv);
    script_->barrier("LSN");
    Script::post(script_->data("A.B", 3, kCreation));
    EXPECT_TRUE(script_->waitFor("RRQ"));
    zinqcmEvent_DestroyEx(ev, ZINQ_TRUE, nullptr);
}

// A publisher names subjects it holds data for: one nobody listens to gets a pending record
// (no request), and a listener created later on it registers at once.
TEST_F(CmListenerSide, DataPendingForASubjectNobodyListensTo)
{
    zinqMsg dap = script_->control("DAP", nullptr, true, inbox_);
    ASSERT_EQ(zinqMsg_AddStringAsSubjectEx(dap, "cmsub", "P.Q", 0), ZINQ_OK);
    Script::post(dap);
    script_->barrier("LSN");
    EXPECT_EQ(script_->count("RRQ"), 0u);
    {
        CmRecord rec(lsn_);
        zinq_u8 wire[ZINQ_SUBJECT_MAX_TOTAL + 1];
        ASSERT_GE(_zinqSubject_InitFromString(wire, sizeof wire, "P.Q"), 0);
        _zinqcmSub pending = _zinqcm_FindSubscription(rec.get(), wire);
        ASSERT_NE(pending, nullptr);
        EXPECT_TRUE(pending->listenPending);
        ASSERT_NE(_zinqcmSub_FindPublisher(pending, "SCRIPT"), nullptr);
    }
    Receiver r;
    zinqcmEvent ev = listen("P.Q", r);
    ASSERT_TRUE(script_->waitFor("RRQ"));
    EXPECT_EQ(script_->of("RRQ")[0].field("env.cmlsub"), "P.Q");
    zinqcmEvent_DestroyEx(ev, ZINQ_TRUE, nullptr);
}

// Certified data sent point to point on a concrete subject under a wildcard listener is
// delivered through the child record of that subject.
TEST_F(CmListenerSide, PointToPointDataUnderAWildcardListener)
{
    Receiver r;
    zinqcmEvent ev = listen("A.>", r);
    discover("A.B.C", 1);
    send("RAC", {{"seql", 1}, {"crt", kCreation}, {"inc", 1}}, "A.B.C");
    ASSERT_TRUE(waitFor([&] { return r.got.size() == 1; }));
    // Message 2 comes point to point (as a resend does): readdressed to the listener's inbox,
    // the subject it was published on in "cmssub".
    zinqMsg m = script_->data("A.B.C", 2, kCreation);
    ASSERT_EQ(_zinqMsg_ConvertDataToEnvelope(m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringAsSubjectEx(m, "cmssub", "A.B.C", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringAsSubjectEx(m, "cmsub", "A.B.C", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_UpdateStringAsSubjectEx(m, "sub", inbox_.c_str(), 0), ZINQ_OK);
    ASSERT_EQ(_zinqMsg_ConvertEnvelopeToData(m), ZINQ_OK);
    Script::post(m);
    ASSERT_TRUE(waitFor([&] { return r.got.size() == 2; }));
    EXPECT_EQ(r.got[1].subject, "A.B.C");
    EXPECT_EQ(r.got[1].seq, 2u);
    EXPECT_EQ(r.lastEvent, ev);
    CmRecord rec(lsn_);
    _zinqcmPub pub = zinqtest::publisherOf(rec.get(), "A.B.C", "SCRIPT");
    ASSERT_NE(pub, nullptr);
    EXPECT_NE(pub->sub->parent, nullptr);
    EXPECT_EQ(pub->seqno, 2u);
}

// Over 4 MiB held with at least two entries, a number below the highest held one is refused
// and one above it replaces the highest.
TEST_F(CmListenerSide, TheHoldAreaKeepsItsLowerNumbersOverItsBound)
{
    Receiver r;
    zinqcmEvent ev = listen("A.B", r);
    discover();
    CmRecord rec(lsn_);
    _zinqcmPub pub = zinqtest::publisherOf(rec.get(), "A.B", "SCRIPT");
    ASSERT_NE(pub, nullptr);
    _zinqcmGreenRoom_Clear(pub);
    auto big = [&](zinq_u64 seq) {
        zinqMsg m = script_->data("A.B", seq, kCreation);
        std::vector<char> payload(ZINQCM_HOLD_LIMIT / 2 + 1024, 'p');
        EXPECT_EQ(zinqMsg_AddOpaqueEx(m, "p", payload.data(),
                                      static_cast<zinq_u32>(payload.size()), 0),
                  ZINQ_OK);
        return m;
    };
    for (zinq_u64 seq : {10, 20}) {
        zinqMsg m = big(seq);
        EXPECT_EQ(_zinqcmGreenRoomEntry_Create(pub, seq, m), ZINQ_OK) << seq;
        zinqMsg_Destroy(m);
    }
    ASSERT_GT(pub->greenRoomSize, ZINQCM_HOLD_LIMIT);
    zinqMsg below = big(15), above = big(40);
    EXPECT_EQ(_zinqcmGreenRoomEntry_Create(pub, 15, below), ZINQ_NOT_PERMITTED);
    EXPECT_EQ(_zinqcmGreenRoomEntry_Create(pub, 40, above), ZINQ_OK);
    EXPECT_EQ(_zinqcmGreenRoomEntry_Create(pub, 10, below), ZINQ_NOT_PERMITTED);
    zinqMsg_Destroy(below);
    zinqMsg_Destroy(above);
    _zinqDpa held = _zinqcmGreenRoom_CollectMessages(pub);
    ASSERT_NE(held, nullptr);
    std::vector<zinq_u64> seqs;
    for (zinq_u32 i = 0; i < held->nU; ++i) {
        zinq_u64 s = 0;
        zinqMsg_GetCMSequence(static_cast<zinqMsg>(held->a[i]), &s);
        seqs.push_back(s);
    }
    _zinqDpa_Destroy(held);
    EXPECT_EQ(seqs, (std::vector<zinq_u64>{10, 40}));
    rec.get();
    (void)ev;
}

} // namespace

namespace {

// Gaps in the order messages arrive: the listener holds what came early, asks for what is
// missing (one request covering the gap before the lowest held message), accepts what comes
// back while its request is out, and delivers in order.
TEST_F(CmListenerSide, GapsAreAskedForAndFilledInOrder)
{
    struct Case {
        const char *subject;
        std::vector<zinq_u64> arrivals; // after 1
        std::vector<std::string> naks;  // "low-high"
        size_t accs;
    };
    const Case kCases[] = {
        {"G.A", {3, 2}, {"2-2"}, 1},
        {"G.B", {4, 3, 2}, {"2-3", "2-2"}, 1},
        {"G.C", {2, 5, 3, 4}, {"3-4"}, 2},
        {"G.D", {2, 2, 1, 3}, {}, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.subject);
        Receiver r;
        zinqcmEvent ev = listen(c.subject, r);
        script_->seen.clear();
        Script::post(script_->data(c.subject, 1, kCreation));
        ASSERT_TRUE(script_->waitFor("RRQ"));
        send("RAC", {{"seql", 1}, {"crt", kCreation}, {"inc", 1}}, c.subject);
        ASSERT_TRUE(waitFor([&] { return r.got.size() == 1; }));
        for (zinq_u64 seq : c.arrivals) {
            Script::post(script_->data(c.subject, seq, kCreation));
            script_->barrier("LSN");
        }
        const zinq_u64 last = *std::max_element(c.arrivals.begin(), c.arrivals.end());
        ASSERT_TRUE(waitFor([&] { return r.got.size() == last; }));
        std::vector<zinq_u64> expected;
        for (zinq_u64 n = 1; n <= last; ++n) expected.push_back(n);
        EXPECT_EQ(r.seqs(), expected);
        std::vector<std::string> naks;
        for (const auto &s : script_->of("NAK")) naks.push_back(s.field("seql") + "-" + s.field("seqh"));
        EXPECT_EQ(naks, c.naks);
        EXPECT_EQ(script_->count("ACC"), c.accs);
        settle();
        EXPECT_EQ(r.got.size(), last);
        zinqcmEvent_DestroyEx(ev, ZINQ_TRUE, nullptr);
    }
}

// A publisher that started anew answers the registration with a fresh start, and the listener
// replaces its publisher record. Its data and that answer reach the listener on different
// queues, so data sent after the answer may be held by the old record before the answer is
// handled: the fresh record keeps what was held and delivers it, asking only for what it lacks.
TEST_F(CmListenerSide, DataHeldWhileRegisteringSurvivesAFreshStart)
{
    struct Case {
        const char *subject;
        const char *what;
        zinq_u32 oldCreation; // the record's before the answer
        zinq_u64 oldSeqno;
        zinq_u64 seqh;        // what the publisher had sent when it answered
    };
    const Case kCases[] = {
        {"F.A", "the same creation restarted before anything reached the listener", kCreation, 0,
         0},
        {"F.B", "the same creation, the answer behind two messages", kCreation, 0, 2},
        {"F.C", "another creation after a position of 7", 888, 7, 3},
    };
    constexpr zinq_u64 kHeld = 5;
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        Receiver r;
        zinqcmEvent ev = listen(c.subject, r);
        script_->seen.clear();
        discover(c.subject);
        {
            CmRecord rec(lsn_);
            _zinqcmPub pub = zinqtest::publisherOf(rec.get(), c.subject, "SCRIPT");
            ASSERT_NE(pub, nullptr);
            _zinqcmGreenRoom_Clear(pub);
            stopGreenRoomDispatch(pub);
            ASSERT_EQ(pub->state, cpsRegistering);
            pub->seqno = pub->ackSeqno = c.oldSeqno;
            pub->creation = pub->peer->creation = c.oldCreation;
        }
        // The publisher's new start sends 1..5 while the registration is out.
        for (zinq_u64 seq = 1; seq <= kHeld; ++seq)
            Script::post(script_->data(c.subject, seq, kCreation));
        script_->barrier("LSN");
        {
            CmRecord rec(lsn_);
            _zinqcmPub pub = zinqtest::publisherOf(rec.get(), c.subject, "SCRIPT");
            ASSERT_NE(pub, nullptr);
            ASSERT_EQ(pub->greenRoom->nU, kHeld);
        }
        send("RAC", {{"seql", 1}, {"seqh", c.seqh}, {"crt", kCreation}, {"inc", 2}}, c.subject);
        EXPECT_TRUE(waitFor([&] { return r.got.size() == kHeld; }, 5));
        settle();
        std::vector<zinq_u64> expected;
        for (zinq_u64 n = 1; n <= kHeld; ++n) expected.push_back(n);
        EXPECT_EQ(r.seqs(), expected);
        EXPECT_EQ(script_->count("NAK"), 0u);
        {
            CmRecord rec(lsn_);
            _zinqcmPub pub = zinqtest::publisherOf(rec.get(), c.subject, "SCRIPT");
            ASSERT_NE(pub, nullptr);
            EXPECT_EQ(pub->creation, kCreation);
            EXPECT_EQ(pub->seqno, kHeld);
            EXPECT_EQ(pub->greenRoom->nU, 0u);
        }
        zinqcmEvent_DestroyEx(ev, ZINQ_TRUE, nullptr);
    }
}

// Acknowledgements are batched per publisher: confirmations start a 0.25-second timer, each tick
// sends at most one ACK with the highest contiguous position, and six idle ticks end the timer.
// The timer thread counts a wait that timed out as time gone by, so the interval passes in real
// time as well as on the frozen clock: the test's ticks only hurry it, and what it checks holds
// whichever way the ticks come.
TEST_F(CmListenerSide, AcknowledgementsAreBatchedAndTheirTimerEnds)
{
    zinqtest::FrozenClock clock;
    Receiver r;
    zinqcmEvent ev = listen("A.B", r);
    discover();
    const auto began = std::chrono::steady_clock::now();
    int ticks = 0;
    auto tick = [&] {
        zinqtest::FrozenClock::move(ZINQCM_ACK_INTERVAL);
        zinqtest::kickTimers(queue_);
        ++ticks;
    };
    // The intervals that can have ended so far, by either clock.
    auto intervals = [&] {
        const double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        return static_cast<size_t>(real / ZINQCM_ACK_INTERVAL) + static_cast<size_t>(ticks) + 1;
    };
    auto timerRuns = [&] {
        CmRecord rec(lsn_);
        _zinqcmPub pub = zinqtest::publisherOf(rec.get(), "A.B", "SCRIPT");
        return pub->ackTimer != 0;
    };
    auto positions = [&] {
        std::vector<zinq_u64> out;
        for (const auto &ack : script_->of("ACK")) out.push_back(std::stoull(ack.field("seql")));
        return out;
    };
    auto acknowledged = [&](zinq_u64 seq) {
        for (int i = 0; i < 200; ++i) {
            script_->barrier("LSN");
            const std::vector<zinq_u64> p = positions();
            if (!p.empty() && p.back() == seq) return true;
            tick();
        }
        return false;
    };
    send("RAC", {{"seql", 1}, {"crt", kCreation}, {"inc", 1}});
    for (zinq_u64 seq = 2; seq <= 10; ++seq) Script::post(script_->data("A.B", seq, kCreation));
    ASSERT_TRUE(waitFor([&] { return r.got.size() == 10; }));
    ASSERT_TRUE(acknowledged(10));
    // Ten confirmations, at most one ACK an interval, each further than the one before.
    std::vector<zinq_u64> p = positions();
    EXPECT_LE(p.size(), intervals());
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()) && std::adjacent_find(p.begin(), p.end()) == p.end())
        << ::testing::PrintToString(p);
    // Idle, the timer ends, and nothing more is acknowledged.
    const size_t sent = p.size();
    for (int idle = 0; idle < 200 && timerRuns(); ++idle) {
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(timerRuns());
    script_->barrier("LSN");
    EXPECT_EQ(script_->count("ACK"), sent);
    // A later confirmation starts a new timer, which acknowledges it once.
    Script::post(script_->data("A.B", 11, kCreation));
    ASSERT_TRUE(waitFor([&] { return r.got.size() == 11; }));
    ASSERT_TRUE(acknowledged(11));
    EXPECT_EQ(script_->count("ACK"), sent + 1);
    (void)ev;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
