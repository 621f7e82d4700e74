// Member processes killed with SIGKILL through a real qzd: a worker's open task goes to another
// worker ("process unavailable"), and a killed scheduler's successor takes over mid-stream
// without losing a message or giving an accepted one again.
#include <set>

#include "libqzcm/cm_script.h"
#include "libqzcm/cmlsndeliver.h"
#include "libqzcmq/cmq_process.h"
#include "libqzcmq/cmq_support.h"

namespace ZINQ_TEST_UNIT {

namespace {

using cmqtest::CmqWorld;
using cmqtest::MemberProcess;
using zinqtest::CmRecord;

class CmqKill : public CmqWorld {
protected:
    bool waitLine(MemberProcess &p, const std::string &prefix, size_t n = 1)
    {
        return dispatchUntil([&] { return p.count(prefix) >= n; });
    }
};

TEST_F(CmqKill, AKilledWorkersTaskGoesToAnotherWorker)
{
    const int s = member("Q.KILLW", 1, 1, 5);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    listen(s, "Q.KILLW.DATA");
    // The process is the heaviest worker and keeps its task open.
    MemberProcess p({daemon_, "Q.KILLW", "9", "10", "0", "0.2", "0.7", "Q.KILLW.DATA", "hold"});
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(waitLine(p, "ready")) << p.err();
    const int w = member("Q.KILLW", 1, 10, 0);
    listen(w, "Q.KILLW.DATA");
    ASSERT_TRUE(dispatchUntil([&] {
        size_t n = 0;
        for (const auto &st : on("_QZCMQ.WORKER_STATUS.Q.KILLW")) n += st.fields.field("weight") == "9";
        return n >= 1 && on("_QZCMQ.WORKER_STATUS.Q.KILLW").size() >= 3;
    }));
    const zinqcmTransport pub = publisher("PUB.KILLW", "Q.KILLW", "Q.KILLW.DATA");
    sendCertified(pub, "Q.KILLW.DATA", 1);
    ASSERT_TRUE(waitLine(p, "got Q.KILLW.DATA 1"));
    EXPECT_EQ(at(w).got.size(), 0u);
    p.kill9();
    ASSERT_TRUE(dispatchUntil([&] { return at(w).got.size() == 1; }, 60));
    std::string reason;
    for (const auto &a : at(s).advisories)
        if (a.subject == "_QZ.WARN.QZCM.QUEUE.SCHEDULER.REASSIGN.Q.KILLW") reason = a.field("reason");
    EXPECT_EQ(reason, "process unavailable");
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.KILLW.DATA") == 0; }));
}

// A standby mirrors the scheduler's publisher records (with the publisher's creation) without
// ever hearing the publisher itself. When it takes the scheduler role, the workers' completions
// of tasks its predecessor gave out reach it before its own registration has told it the peer's
// creation: they must still be confirmed, or the publisher's resend gives those tasks out again.
// A completion of another creation stays unconfirmed.
TEST_F(CmqKill, ATakenOverSchedulerConfirmsCompletionsBeforeHearingThePublisher)
{
    const int s = member("Q.TAKEN", 1, 1, 5);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    const int next = member("Q.TAKEN", 1, 1, 1);
    listen(s, "Q.TAKEN.DATA");
    listen(next, "Q.TAKEN.DATA");
    const zinqcmTransport pub = publisher("PUB.TAKEN", "Q.TAKEN", "Q.TAKEN.DATA");
    sendCertified(pub, "Q.TAKEN.DATA", 1);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).got.size() + at(next).got.size() == 1; }));
    auto mirrored = [&](zinq_u32 *creation) {
        CmRecord rec(at(next).cm);
        _zinqcmPub p = zinqtest::publisherOf(rec.get(), "Q.TAKEN.DATA", "PUB.TAKEN");
        if (p == nullptr || p->creation == 0 || p->peer == nullptr) return false;
        *creation = p->creation;
        return true;
    };
    zinq_u32 creation = 0;
    ASSERT_TRUE(dispatchUntil([&] { return mirrored(&creation); }));
    struct Case {
        const char *what;
        zinq_u32 crt;
        bool confirmed;
    };
    const Case cases[] = {
        {"another creation of the publisher", creation + 1, false},
        {"the mirrored creation", creation, true},
        {"no creation given", 0, true},
    };
    CmRecord rec(at(next).cm);
    _zinqcmPub p = zinqtest::publisherOf(rec.get(), "Q.TAKEN.DATA", "PUB.TAKEN");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->peer->creation, 0u) << "the standby heard the publisher: nothing to show";
    // The role as the election sets it, before the new scheduler's registration is answered.
    const zinq_u64 original = p->ackSeqno, expected = p->seqno;
    rec->flags |= ZINQCM_FLAG_SCHEDULER;
    for (const auto &c : cases) {
        const zinq_u64 before = p->ackSeqno;
        _zinqcmPub_Ack(p, before + 1, c.crt);
        EXPECT_EQ(p->ackSeqno, c.confirmed ? before + 1 : before) << c.what;
    }
    // Back to the standby it is: nothing of these numbers goes to the publisher.
    rec->flags &= ~static_cast<zinq_u32>(ZINQCM_FLAG_SCHEDULER);
    p->ackSeqno = original;
    p->seqno = expected;
    p->sendAck = false;
}

// The scheduler process is killed while its worker holds every task accepted and unfinished
// (its application confirms explicitly); the worker completes them at once, while the standby
// has not taken over yet and has never heard the publisher itself, only the scheduler's account
// of it. The completions still count: the standby, once scheduler, confirms them to the
// publisher, and nothing is given out a second time.
TEST_F(CmqKill, AKilledSchedulersAcceptedTasksAreConfirmedThroughItsSuccessor)
{
    // An activation of 3 seconds: the role stays where it is however slow a loaded machine is,
    // and the completions reach the standby before it takes over.
    MemberProcess p({daemon_, "Q.HELD", "1", "0", "9", "0.5", "3", "Q.HELD.DATA"});
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(waitLine(p, "active")) << p.err();
    const int next = member("Q.HELD", 1, 0, 1, 0.5, 3);
    const int w = member("Q.HELD", 5, 100, 0, 0.5, 3);
    listen(next, "Q.HELD.DATA");
    std::vector<zinqMsg> held;
    at(w).onTask = [&held](zinqMsg msg) {
        if (zinqMsg_Detach(msg) == ZINQ_OK) held.push_back(msg);
    };
    listen(w, "Q.HELD.DATA", true);
    ASSERT_TRUE(dispatchUntil([&] { return on("_QZCMQ.WORKER_STATUS.Q.HELD").size() >= 3; }));
    const zinqcmTransport pub = publisher("PUB.HELD", "Q.HELD", "Q.HELD.DATA");
    sendCertified(pub, "Q.HELD.DATA", 10);
    ASSERT_TRUE(dispatchUntil([&] {
        return held.size() == 10 && on("_QZCMQ.TASK_ACCEPTED.Q.HELD").size() == 10;
    }));
    EXPECT_EQ(CmRecord(pub).stored("Q.HELD.DATA"), 10u);
    p.kill9();
    for (zinqMsg m : held) {
        EXPECT_EQ(zinqcmEvent_ConfirmMsg(at(w).listener, m), ZINQ_OK);
        zinqMsg_Destroy(m);
    }
    EXPECT_EQ(at(next).count("SCHEDULER.ACTIVE"), 0);
    ASSERT_TRUE(dispatchUntil([&] { return at(next).count("SCHEDULER.ACTIVE") == 1; }, 60));
    ASSERT_TRUE(dispatchUntil([&] { return CmRecord(pub).stored("Q.HELD.DATA") == 0; }, 60))
        << CmRecord(pub).stored("Q.HELD.DATA") << " of 10 not confirmed";
    // Given out once each: the new scheduler heard the tasks were taken.
    EXPECT_FALSE(dispatchUntil([&] { return at(w).got.size() > 10 || !at(next).got.empty(); }, 3));
    EXPECT_EQ(at(w).got.size(), 10u);
}

TEST_F(CmqKill, AKilledSchedulersSuccessorLosesNothingAndGivesNothingTwice)
{
    // The scheduler process has no task slot of its own: what it gave out lives on in the
    // workers, which stay, so every message is completed exactly once.
    MemberProcess p({daemon_, "Q.KILLS", "1", "0", "9", "0.2", "0.7", "Q.KILLS.DATA"});
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(waitLine(p, "active")) << p.err();
    const int next = member("Q.KILLS", 1, 1, 1);
    const int w = member("Q.KILLS", 5, 1000, 0);
    listen(next, "Q.KILLS.DATA");
    listen(w, "Q.KILLS.DATA");
    ASSERT_TRUE(dispatchUntil([&] { return on("_QZCMQ.WORKER_STATUS.Q.KILLS").size() >= 3; }));
    const zinqcmTransport pub = publisher("PUB.KILLS", "Q.KILLS", "Q.KILLS.DATA");
    sendCertified(pub, "Q.KILLS.DATA", 50);
    ASSERT_TRUE(dispatchUntil([&] { return at(w).got.size() >= 20; }));
    p.kill9();
    sendCertified(pub, "Q.KILLS.DATA", 50);
    ASSERT_TRUE(dispatchUntil([&] { return at(next).count("SCHEDULER.ACTIVE") == 1; }));
    auto distinct = [&] {
        std::set<std::string> all(at(w).got.begin(), at(w).got.end());
        all.insert(at(next).got.begin(), at(next).got.end());
        for (const auto &l : p.lines())
            if (l.compare(0, 4, "got ") == 0) all.insert(l.substr(4));
        return all.size();
    };
    ASSERT_TRUE(dispatchUntil([&] { return distinct() == 100; }, 60)) << distinct();
    // Every message was completed once: nothing the killed scheduler's worker had accepted and
    // completed came again.
    EXPECT_EQ(at(w).got.size() + at(next).got.size() + p.count("got "), 100u)
        << at(w).got.size() << " + " << at(next).got.size() << " + " << p.count("got ");
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.KILLS.DATA") == 0; }, 60));
}

} // namespace

} // namespace ZINQ_TEST_UNIT
