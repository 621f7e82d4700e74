// The sender side's handling of its listeners, driven by a scripted listener: registrations,
// disconnects, confirmations, retransmission requests and their pacing, the listener
// administration calls and the review of listeners that stopped confirming.
#include <algorithm>
#include <cstring>
#include <string>

#include "libqzcm/cm_script.h"
#include "libqzcm/cmsendack.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::CmRecord;
using zinqtest::Script;
using zinqtest::Seen;

class CmSenderSide : public zinqtest::CmWorld {
protected:
    void SetUp() override
    {
        CmWorld::SetUp();
        pub_ = make("PUB");
        script_ = std::make_unique<Script>(queue_, "SL");
        CmRecord rec(pub_);
        inbox_ = rec->inbox;
    }
    void TearDown() override
    {
        script_.reset();
        CmWorld::TearDown();
    }

    // A control message of the scripted listener about `subject`, with U32 fields and the
    // sequence numbers by the width rule.
    void send(const char *code, const std::vector<std::pair<const char *, zinq_u64>> &fields,
              const char *subject = "S.T", Script *from = nullptr)
    {
        Script &s = from != nullptr ? *from : *script_;
        Script::post(s.control(code, subject, false, inbox_, fields));
        s.barrier("PUB");
    }

    void sendN(const char *subject, int n)
    {
        for (int i = 0; i < n; ++i) send(pub_, subject);
    }

    _zinqcmSendListener listenerOf(CmRecord &rec, const char *subject, const char *name)
    {
        _zinqcmSendSubject ss = rec.sendSubject(subject);
        return ss != nullptr ? _zinqcmSendSubject_FindSendListener(ss, name) : nullptr;
    }

    // The sequence numbers of the messages resent to the script, in order.
    std::vector<std::string> resent() const
    {
        std::vector<std::string> out;
        for (const auto &s : script_->seen)
            if (s.code == "DAT") out.push_back(s.field("env.seql"));
        return out;
    }

    using CmWorld::send;
    zinqcmTransport pub_ = 0;
    std::string inbox_;
    std::unique_ptr<Script> script_;
};

TEST_F(CmSenderSide, AFirstRegistrationGetsAnEmptyRangeAndOneRequestAdvisory)
{
    sendN("S.T", 3);
    send("RRQ", {{"cmflg", 0}, {"lcrt", 100}, {"linc", 1}, {"crt", 5}, {"inc", 6}});
    ASSERT_EQ(script_->count("RAC"), 1u);
    const Seen rac = script_->of("RAC")[0];
    EXPECT_EQ(rac.field("seql"), "4");
    EXPECT_EQ(rac.field("seqh"), "3");
    EXPECT_EQ(rac.field("resum"), "0");
    EXPECT_EQ(rac.field("rcrt"), "5");
    EXPECT_EQ(rac.field("rinc"), "6");
    EXPECT_EQ(rac.field("inc"), "1");
    EXPECT_EQ(rac.field("env.cmssub"), "S.T");
    EXPECT_EQ(rac.field("cmsub"), "S.T");
    send("RRQ", {{"cmflg", 0}, {"lcrt", 100}, {"linc", 1}});
    settle();
    auto requests = named("REGISTRATION.REQUEST.S.T");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].field("subject"), "S.T");
    EXPECT_EQ(requests[0].field("listener"), "SL");
    EXPECT_EQ(script_->count("RAC"), 2u);
}

// A listener at 10 of 15 that asks for old messages gets 11..14; one that does not gets an
// empty range and the backlog that waited only for it is released.
TEST_F(CmSenderSide, ARegisteredListenerGetsWhatItMissedOnlyWhenItAsks)
{
    struct Case {
        zinq_u32 flags;
        const char *seql, *seqh;
        zinq_u32 storedAfter;
    };
    constexpr Case kCases[] = {{4, "11", "14", 4}, {0, "15", "14", 0}};
    for (const auto &c : kCases) {
        const std::string subject = "S.OLD" + std::to_string(c.flags);
        ASSERT_EQ(zinqcmTransport_AddListener(pub_, "SL", subject.c_str()), ZINQ_OK);
        sendN(subject.c_str(), 14);
        send("ACK", {{"seql", 10}}, subject.c_str());
        {
            CmRecord rec(pub_);
            EXPECT_EQ(rec.stored(subject.c_str()), 4u);
        }
        script_->seen.clear();
        send("RRQ", {{"cmflg", c.flags}}, subject.c_str());
        ASSERT_EQ(script_->count("RAC"), 1u) << c.flags;
        EXPECT_EQ(script_->of("RAC")[0].field("seql"), c.seql);
        EXPECT_EQ(script_->of("RAC")[0].field("seqh"), c.seqh);
        EXPECT_EQ(script_->of("RAC")[0].field("resum"), "1");
        CmRecord rec(pub_);
        EXPECT_EQ(rec.stored(subject.c_str()), c.storedAfter) << c.flags;
    }
}

TEST_F(CmSenderSide, RefusedListenersAreCancelledAndInvitedWhenAllowedAgain)
{
    send("RRQ", {{"cmflg", 0}}); // no send subject yet
    ASSERT_EQ(script_->count("SUN"), 1u);
    EXPECT_EQ(script_->of("SUN")[0].field("env.cmssub"), "S.T");
    sendN("S.T", 1);
    send("RRQ", {{"cmflg", 0}});
    ASSERT_EQ(script_->count("RAC"), 1u);

    // Removed by the application: told with a cancel that allows it back.
    ASSERT_EQ(zinqcmTransport_RemoveListener(pub_, "SL", "S.T"), ZINQ_OK);
    ASSERT_TRUE(script_->waitFor("CAN"));
    EXPECT_EQ(script_->of("CAN")[0].field("cmalwd"), "1");
    settle();
    auto closed = named("REGISTRATION.CLOSED.S.T");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].field("listener"), "SL");
    EXPECT_EQ(zinqcmTransport_RemoveListener(pub_, "SL", "S.T"), ZINQ_INVALID_ARG);

    // Refused: every request is cancelled without permission, until allowed and invited.
    send("RRQ", {{"cmflg", 0}});
    ASSERT_EQ(zinqcmTransport_DisallowListener(pub_, "SL"), ZINQ_OK);
    ASSERT_TRUE(script_->waitFor("CAN", 2));
    EXPECT_EQ(script_->of("CAN")[1].field("cmalwd"), "0");
    EXPECT_EQ(zinqcmTransport_AddListener(pub_, "SL", "S.T"), ZINQ_NOT_PERMITTED);
    EXPECT_EQ(zinqcmTransport_RemoveListener(pub_, "SL", "S.T"), ZINQ_NOT_PERMITTED);
    const size_t racs = script_->count("RAC");
    send("RRQ", {{"cmflg", 0}});
    ASSERT_EQ(script_->count("CAN"), 3u);
    EXPECT_EQ(script_->of("CAN")[2].field("cmalwd"), "0");
    EXPECT_EQ(script_->count("RAC"), racs);
    ASSERT_EQ(zinqcmTransport_AllowListener(pub_, "SL"), ZINQ_OK);
    ASSERT_TRUE(script_->waitFor("INV"));
    EXPECT_EQ(script_->of("INV")[0].field("cmnam"), "PUB");
    send("RRQ", {{"cmflg", 0}});
    EXPECT_EQ(script_->count("RAC"), racs + 1);
}

TEST_F(CmSenderSide, AdministrationCallsCheckNamesAndSubjects)
{
    struct Case {
        const char *call, *name, *subject;
        zinq_status status;
    };
    const Case kCases[] = {
        {"add", "_QZCM.X", "S.T", ZINQ_INVALID_ARG},
        {"add", "_INBOXES", "S.T", ZINQ_INVALID_ARG},
        {"add", "_LOCALE", "S.T", ZINQ_INVALID_ARG},
        {"add", "", "S.T", ZINQ_INVALID_ARG},
        {"add", "a.*", "S.T", ZINQ_INVALID_ARG},
        {"add", "QZ.X", "a.*", ZINQ_INVALID_SUBJECT},
        {"add", "QZ.X", nullptr, ZINQ_INVALID_ARG},
        {"add", "QZ.X", "S.T", ZINQ_OK},
        {"remove", "QZ.X", "a.*", ZINQ_INVALID_SUBJECT},
        {"remove", "QZ.UNKNOWN", "S.T", ZINQ_INVALID_ARG},
        {"remove", "_QZ.X", "S.T", ZINQ_INVALID_ARG},
        {"remove", "QZ.X", "S.T", ZINQ_OK},
        {"disallow", "_DIRECT.X", nullptr, ZINQ_INVALID_ARG},
        {"disallow", "QZ.Y", nullptr, ZINQ_OK},
        {"allow", "_LOCAL", nullptr, ZINQ_INVALID_ARG},
        {"allow", "QZ.Y", nullptr, ZINQ_OK},
        {"allow", "QZ.NEVER", nullptr, ZINQ_OK},
    };
    for (const auto &c : kCases) {
        zinq_status s = ZINQ_OK;
        const std::string call = c.call;
        if (call == "add") s = zinqcmTransport_AddListener(pub_, c.name, c.subject);
        if (call == "remove") s = zinqcmTransport_RemoveListener(pub_, c.name, c.subject);
        if (call == "disallow") s = zinqcmTransport_DisallowListener(pub_, c.name);
        if (call == "allow") s = zinqcmTransport_AllowListener(pub_, c.name);
        EXPECT_EQ(s, c.status) << c.call << " " << c.name;
    }
    // A wildcard subject made no send state, and the transport is not left locked.
    CmRecord rec(pub_);
    EXPECT_EQ(rec.sendSubject("a.*"), nullptr);
    EXPECT_EQ(zinqcmTransport_AddListener(999999, "QZ.X", "S.T"), ZINQ_INVALID_ARG);
}

// Confirmations release what they cover, one DELIVERY.CONFIRM per message.
TEST_F(CmSenderSide, AnAcknowledgementConfirmsEachMessageItCovers)
{
    ASSERT_EQ(zinqcmTransport_AddListener(pub_, "SL", "S.T"), ZINQ_OK);
    sendN("S.T", 9);
    send("ACK", {{"seql", 5}, {"lcrt", 100}, {"linc", 1}});
    settle();
    advisories_.clear();
    send("ACK", {{"seql", 7}, {"lcrt", 100}, {"linc", 1}});
    settle();
    auto confirms = named("DELIVERY.CONFIRM.S.T");
    ASSERT_EQ(confirms.size(), 2u);
    EXPECT_EQ(confirms[0].field("seqno"), "6");
    EXPECT_EQ(confirms[1].field("seqno"), "7");
    EXPECT_EQ(confirms[0].field("listener"), "SL");
    send("ACK", {{"seql", 7}});
    settle();
    EXPECT_EQ(named("DELIVERY.CONFIRM.S.T").size(), 2u);
    CmRecord rec(pub_);
    EXPECT_EQ(rec.stored("S.T"), 2u);
    EXPECT_EQ(listenerOf(rec, "S.T", "SL")->seqno, 7u);
}

// A request for 3..8 while 6..9 are stored is answered with DUN 3..5 only; one for 6..8
// resends 6, then each confirmation brings the next, and the last closes the range.
TEST_F(CmSenderSide, RetransmissionsFollowTheConfirmations)
{
    ASSERT_EQ(zinqcmTransport_AddListener(pub_, "SL", "S.T"), ZINQ_OK);
    sendN("S.T", 9);
    send("ACK", {{"seql", 5}});
    send("NAK", {{"seql", 3}, {"seqh", 8}});
    ASSERT_EQ(script_->count("DUN"), 1u);
    EXPECT_EQ(script_->of("DUN")[0].field("seql"), "3");
    EXPECT_EQ(script_->of("DUN")[0].field("seqh"), "5");
    EXPECT_TRUE(resent().empty());
    send("NAK", {{"seql", 6}, {"seqh", 8}});
    ASSERT_EQ(resent(), (std::vector<std::string>{"6"}));
    const Seen first = script_->of("DAT")[0];
    EXPECT_EQ(first.field("env.cmsub"), "S.T");
    EXPECT_EQ(first.field("env.cmssub"), "S.T");
    EXPECT_EQ(first.field("env.sub"), script_->inbox());
    EXPECT_EQ(first.field("env.cmttl"), "0");
    send("ACK", {{"seql", 6}});
    EXPECT_EQ(resent(), (std::vector<std::string>{"6", "7"}));
    send("ACK", {{"seql", 7}});
    EXPECT_EQ(resent(), (std::vector<std::string>{"6", "7", "8"}));
    send("ACK", {{"seql", 8}});
    EXPECT_EQ(resent(), (std::vector<std::string>{"6", "7", "8"}));
    CmRecord rec(pub_);
    EXPECT_EQ(listenerOf(rec, "S.T", "SL")->hiNakSeqno, 0u);
}

TEST_F(CmSenderSide, EachAcceptanceReleasesTwoResends)
{
    ASSERT_EQ(zinqcmTransport_AddListener(pub_, "SL", "S.T"), ZINQ_OK);
    sendN("S.T", 9);
    send("NAK", {{"seql", 1}, {"seqh", 6}});
    EXPECT_EQ(resent(), (std::vector<std::string>{"1"}));
    send("ACC", {{"msgaccsize", 100}});
    EXPECT_EQ(resent(), (std::vector<std::string>{"1", "2", "3"}));
    send("ACC", {{"msgaccsize", 100}});
    EXPECT_EQ(resent(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    send("ACC", {{"msgaccsize", 100}});
    send("ACC", {{"msgaccsize", 100}});
    EXPECT_EQ(resent(), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

// Confirmations and requests from names the sender does not know are answered with RUN and
// leave no peer behind; nothing else from them is answered.
TEST_F(CmSenderSide, UnknownListenersAreToldTheyAreUnknown)
{
    sendN("S.T", 2);
    size_t peersBefore = 0;
    {
        CmRecord rec(pub_);
        peersBefore = rec->peers->nU;
    }
    send("ACK", {{"seql", 1}});
    send("NAK", {{"seql", 1}, {"seqh", 2}});
    send("ACC", {{"msgaccsize", 10}});
    send("RDS", {});
    EXPECT_EQ(script_->codes(), (std::vector<std::string>{"RUN", "RUN"}));
    EXPECT_EQ(script_->of("RUN")[0].field("env.cmssub"), "S.T");
    CmRecord rec(pub_);
    EXPECT_EQ(rec->peers->nU, peersBefore);
}

// A disconnect ends the registration with REGISTRATION.CLOSED (contact was made) and no CAN;
// what waited only for the listener is released.
TEST_F(CmSenderSide, ADisconnectClosesTheRegistration)
{
    sendN("S.T", 1);
    send("RRQ", {{"cmflg", 0}});
    sendN("S.T", 3);
    send("ACK", {{"seql", 2}});
    send("RDS", {});
    settle();
    auto closed = named("REGISTRATION.CLOSED.S.T");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].field("seqno_last_sent"), "4");
    EXPECT_EQ(closed[0].field("seqno_last_confirmed"), "2");
    EXPECT_EQ(script_->count("CAN"), 0u);
    CmRecord rec(pub_);
    EXPECT_EQ(rec.stored("S.T"), 0u);
    EXPECT_EQ(listenerOf(rec, "S.T", "SL"), nullptr);
}

// A listener named in advance that announces itself for the first time is told which subjects
// hold data for it; one that restarted without asking for old messages is forgotten.
TEST_F(CmSenderSide, PeersThatAnnounceAreToldOfPendingDataOrForgotten)
{
    ASSERT_EQ(zinqcmTransport_AddListener(pub_, "SL", "S.T"), ZINQ_OK);
    ASSERT_EQ(zinqcmTransport_AddListener(pub_, "SL", "S.U"), ZINQ_OK);
    sendN("S.T", 1);
    auto announce = [&](Script &from, zinq_u32 creation) {
        zinqMsg ann = nullptr;
        ASSERT_EQ(zinqMsg_Create(&ann), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(ann, "_QZCM.ACTIVE.SL"), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetReplySubject(ann, from.inbox().c_str()), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddStringEx(ann, "cmtyp", "ANN", 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddStringEx(ann, "cmnam", "SL", 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddU32Ex(ann, "crt", creation, 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddU32Ex(ann, "inc", 1, 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddU32Ex(ann, "cmflg", 0, 0), ZINQ_OK);
        Script::post(ann);
        from.barrier("PUB");
    };
    announce(*script_, 100);
    ASSERT_EQ(script_->count("DAP"), 1u);
    std::vector<std::string> subjects = script_->of("DAP")[0].cmsubs;
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(subjects, (std::vector<std::string>{"S.T", "S.U"}));

    // The same name from another process with another creation: a restart.
    Script again(queue_, "SL");
    announce(again, 200);
    CmRecord rec(pub_);
    EXPECT_EQ(listenerOf(rec, "S.T", "SL"), nullptr);
    EXPECT_EQ(listenerOf(rec, "S.U", "SL"), nullptr);
    EXPECT_EQ(rec.stored("S.T"), 0u);
}

// The review runs every 120 seconds: a listener that does not confirm gets its first RAK and
// DELIVERY.NO_RESPONSE at the second review after its data became due, one more at each
// later one, and its peer is declared gone at the sixth.
TEST_F(CmSenderSide, TheReviewChasesAListenerThatStoppedConfirming)
{
    zinqtest::MovedClock clock;
    // The transport's review timer is made on the moved clock.
    sendN("S.T", 1);
    send("RRQ", {{"cmflg", 0}});
    sendN("S.T", 2);
    auto peerInbox = [&] {
        CmRecord rec(pub_);
        _zinqcmPeer p = _zinqcmPeer_FindByName(rec.get(), "SL");
        return p != nullptr && p->inbox != nullptr;
    };
    std::vector<size_t> raks;
    for (int review = 1; review <= 6; ++review) {
        const size_t before = named("DELIVERY.NO_RESPONSE.SL").size();
        zinqtest::MovedClock::move(120);
        zinqtest::kickTimers(queue_);
        if (review == 1) {
            // Nothing to see: wait for the review's own effect on the listener.
            ASSERT_TRUE(waitFor([&] {
                CmRecord rec(pub_);
                return listenerOf(rec, "S.T", "SL")->notResponding == 1;
            }));
        } else {
            ASSERT_TRUE(waitFor([&] { return named("DELIVERY.NO_RESPONSE.SL").size() > before; }))
                << review;
        }
        raks.push_back(script_->count("RAK"));
        if (review < 6) {
            EXPECT_TRUE(peerInbox()) << review;
        }
    }
    EXPECT_EQ(raks, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(script_->of("RAK")[0].field("seql"), "3");
    EXPECT_EQ(named("DELIVERY.NO_RESPONSE.SL")[0].field("listener"), "SL");
    EXPECT_FALSE(peerInbox());
}

} // namespace

} // namespace ZINQ_TEST_UNIT
