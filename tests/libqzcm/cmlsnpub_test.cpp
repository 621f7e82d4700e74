// Publisher records of a certified listener: registration with its retries, the discard of
// silent publishers, a publisher that moved. Time is moved through the core's clock seam.
#include <cstring>

#include "libqzcm/cm_script.h"
#include "libqzcm/cmlsndeliver.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::CmRecord;
using zinqtest::FrozenClock;
using zinqtest::Receiver;
using zinqtest::Script;

constexpr zinq_u32 kCreation = 777;

class CmPublisherRecords : public zinqtest::CmWorld {
protected:
    void SetUp() override
    {
        CmWorld::SetUp();
        clock_ = std::make_unique<FrozenClock>();
        lsn_ = make("LSN");
        script_ = std::make_unique<Script>(queue_, "SCRIPT");
        CmRecord rec(lsn_);
        inbox_ = rec->inbox;
    }
    void TearDown() override
    {
        script_.reset();
        CmWorld::TearDown();
        clock_.reset();
    }

    zinqcmEvent listen(const char *subject, Receiver &r)
    {
        zinqcmEvent ev = 0;
        EXPECT_EQ(zinqcmEvent_CreateListener(&ev, queue_, Receiver::onMessage, lsn_, subject, &r),
                  ZINQ_OK);
        return ev;
    }

    void move(double seconds)
    {
        FrozenClock::move(seconds);
        zinqtest::kickTimers(queue_);
    }

    _zinqcmPub publisher(CmRecord &rec, const char *subject = "A.B")
    {
        return zinqtest::publisherOf(rec.get(), subject, "SCRIPT");
    }

    std::unique_ptr<FrozenClock> clock_;
    zinqcmTransport lsn_ = 0;
    std::string inbox_;
    std::unique_ptr<Script> script_;
};

// A publisher that never answers gets exactly 5 requests 30 seconds apart and a NO_RESPONSE at
// each timeout; then its record goes when nothing was delivered from it, else it stays
// restored. A record that gave up gives up again at its next timeout.
TEST_F(CmPublisherRecords, RegistrationIsTriedFiveTimes)
{
    struct Case {
        const char *subject;
        zinq_u64 position;
        bool kept;
    };
    constexpr Case kCases[] = {{"A.B", 0, false}, {"A.C", 7, true}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.subject);
        Receiver r;
        zinqcmEvent ev = listen(c.subject, r);
        script_->seen.clear();
        advisories_.clear();
        Script::post(script_->data(c.subject, 1, kCreation));
        ASSERT_TRUE(script_->waitFor("RRQ", 1));
        {
            CmRecord rec(lsn_);
            publisher(rec, c.subject)->seqno = c.position;
        }
        const std::string noResponse = std::string("REGISTRATION.NO_RESPONSE.") + c.subject;
        for (size_t timeout = 1; timeout <= 5; ++timeout) {
            move(30);
            ASSERT_TRUE(waitFor([&] { return named(noResponse).size() == timeout; })) << timeout;
            if (timeout < 5) {
                ASSERT_TRUE(script_->waitFor("RRQ", timeout + 1)) << timeout;
            }
        }
        EXPECT_EQ(named(noResponse)[0].field("sender"), "SCRIPT");
        script_->barrier("LSN");
        EXPECT_EQ(script_->count("RRQ"), 5u);
        {
            CmRecord rec(lsn_);
            _zinqcmPub pub = publisher(rec, c.subject);
            EXPECT_EQ(pub != nullptr, c.kept);
            if (pub != nullptr) {
                EXPECT_EQ(pub->state, cpsRestored);
                EXPECT_EQ(pub->retries, 0u);
            }
        }
        if (c.kept) {
            // More data registers once more; with no answer it gives up at that timeout.
            Script::post(script_->data(c.subject, 9, kCreation));
            ASSERT_TRUE(script_->waitFor("RRQ", 6));
            move(30);
            ASSERT_TRUE(waitFor([&] { return named(noResponse).size() == 6; }));
            move(30);
            move(30);
            script_->barrier("LSN");
            EXPECT_EQ(script_->count("RRQ"), 6u);
            EXPECT_EQ(named(noResponse).size(), 6u);
        }
        zinqcmEvent_DestroyEx(ev, ZINQ_TRUE, nullptr);
    }
}

// A retransmission request that brings nothing in goes again after 1 second, then after waits
// that double up to 16 seconds; once the gap is filled nothing more goes.
TEST_F(CmPublisherRecords, AnUnansweredRetransmissionRequestGoesAgainAfterGrowingWaits)
{
    Receiver r;
    zinqcmEvent ev = listen("A.B", r);
    Script::post(script_->data("A.B", 1, kCreation));
    ASSERT_TRUE(script_->waitFor("RRQ"));
    Script::post(script_->control("RAC", "A.B", true, inbox_, {{"seql", 1}, {"crt", kCreation}}));
    ASSERT_TRUE(waitFor([&] { return r.got.size() == 1; }));
    Script::post(script_->data("A.B", 4, kCreation));
    ASSERT_TRUE(script_->waitFor("NAK", 1));
    size_t naks = 1;
    for (double wait : {1.0, 2.0, 4.0, 8.0, 16.0, 16.0}) {
        SCOPED_TRACE(wait);
        move(wait - 0.1);
        script_->barrier("LSN");
        EXPECT_EQ(script_->count("NAK"), naks);
        move(0.2);
        ASSERT_TRUE(script_->waitFor("NAK", ++naks));
        EXPECT_EQ(script_->of("NAK").back().field("seql"), "2");
        EXPECT_EQ(script_->of("NAK").back().field("seqh"), "3");
        // The timer has taken its next wait before the clock moves on.
        const double next = wait * 2 < 16 ? wait * 2 : 16;
        ASSERT_TRUE(waitFor([&] {
            CmRecord rec(lsn_);
            zinq_f64 interval = 0;
            return zinqEvent_GetTimerInterval(publisher(rec)->nakTimer, &interval) == ZINQ_OK &&
                   interval == next;
        }));
    }
    Script::post(script_->data("A.B", 2, kCreation));
    Script::post(script_->data("A.B", 3, kCreation));
    ASSERT_TRUE(waitFor([&] { return r.got.size() == 4; }));
    EXPECT_EQ(r.seqs(), (std::vector<zinq_u64>{1, 2, 3, 4}));
    move(40);
    EXPECT_TRUE(waitFor([&] {
        CmRecord rec(lsn_);
        return publisher(rec)->nakTimer == 0;
    }));
    script_->barrier("LSN");
    EXPECT_EQ(script_->count("NAK"), naks);
    (void)ev;
}

TEST_F(CmPublisherRecords, SilentPublishersAreDiscardedAtTheEarliestDeadline)
{
    EXPECT_EQ(zinqcmTransport_SetPublisherInactivityDiscardInterval(lsn_, -1), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqcmTransport_SetPublisherInactivityDiscardInterval(999999, 5),
              ZINQ_INVALID_TRANSPORT);
    ASSERT_EQ(zinqcmTransport_SetPublisherInactivityDiscardInterval(lsn_, 5), ZINQ_OK);
    Receiver r;
    zinqcmEvent ev = listen("A.*", r);
    Script::post(script_->data("A.B", 1, kCreation));
    ASSERT_TRUE(script_->waitFor("RRQ", 1));
    move(8);
    Script::post(script_->data("A.C", 1, kCreation));
    ASSERT_TRUE(script_->waitFor("RRQ", 2));
    auto present = [&](const char *subject) {
        CmRecord rec(lsn_);
        return publisher(rec, subject) != nullptr;
    };
    // The first check comes 10 seconds after the interval was set.
    script_->barrier("LSN");
    EXPECT_TRUE(present("A.B"));
    move(2);
    ASSERT_TRUE(waitFor([&] { return !present("A.B"); }));
    EXPECT_TRUE(present("A.C"));
    {
        CmRecord rec(lsn_);
        zinq_f64 interval = 0;
        ASSERT_EQ(zinqEvent_GetTimerInterval(rec->pubTimeoutId, &interval), ZINQ_OK);
        EXPECT_EQ(interval, 3.0); // A.C's deadline: stamped at 8, discarded at 13
    }
    move(3);
    ASSERT_TRUE(waitFor([&] { return !present("A.C"); }));
    ASSERT_EQ(zinqcmTransport_SetPublisherInactivityDiscardInterval(lsn_, 0), ZINQ_OK);
    CmRecord rec(lsn_);
    EXPECT_EQ(rec->pubTimeoutId, 0u);
    (void)ev;
}

// A publisher that announces itself from another address has moved: the listener registers
// with it there again.
TEST_F(CmPublisherRecords, APublisherThatMovedIsRegisteredWithAgain)
{
    Receiver r;
    zinqcmEvent ev = listen("A.B", r);
    Script::post(script_->data("A.B", 1, kCreation));
    ASSERT_TRUE(script_->waitFor("RRQ"));
    zinqMsg rac = script_->control("RAC", "A.B", true, inbox_);
    ASSERT_EQ(_zinqcm_AddSeqno(rac, "seql", 1), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddU32Ex(rac, "crt", kCreation, 0), ZINQ_OK);
    Script::post(rac);
    ASSERT_TRUE(waitFor([&] { return r.got.size() == 1; }));
    Script moved(queue_, "SCRIPT");
    zinqMsg ann = nullptr;
    ASSERT_EQ(zinqMsg_Create(&ann), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(ann, "_QZCM.ACTIVE.SCRIPT"), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetReplySubject(ann, moved.inbox().c_str()), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(ann, "cmtyp", "ANN", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(ann, "cmnam", "SCRIPT", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddU32Ex(ann, "crt", kCreation, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddU32Ex(ann, "cmflg", 0, 0), ZINQ_OK);
    Script::post(ann);
    ASSERT_TRUE(moved.waitFor("RRQ"));
    EXPECT_EQ(moved.of("RRQ")[0].field("cmflg"), "4"); // it holds a position
    settle();
    ASSERT_EQ(named("REGISTRATION.MOVED.SCRIPT").size(), 1u);
    (void)ev;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
