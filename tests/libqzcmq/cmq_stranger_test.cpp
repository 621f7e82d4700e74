// A stranger on the queue's subjects: the test's plain client forges the workers' acceptances
// against a scheduler and a standby that run as processes of their own through a real qzd.
// An acceptance of a task nobody gave moves no confirmation, and what a flood of them makes the
// members keep is measured from outside, in /proc/<pid>/status.
#include "libqzcmq/cmq_process.h"
#include "libqzcmq/cmq_support.h"
#include "support/procmem.h"

namespace ZINQ_TEST_UNIT {

namespace {

using cmqtest::CmqWorld;
using cmqtest::MemberProcess;
using zinqtest::CmRecord;

class CmqStranger : public CmqWorld {
protected:
    // What a member's control queue held before has been handled once every member answered a
    // scheduler query sent now (acceptances and queries are taken on the same queue, in order).
    bool membersCaughtUp(size_t members)
    {
        const size_t before = answers_;
        zinqMsg m = nullptr;
        EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        EXPECT_EQ(zinqMsg_SetSendSubject(m, "_QZCMQ.SCHEDULER_QUERY.Q.STR"), ZINQ_OK);
        EXPECT_EQ(zinqMsg_SetReplySubject(m, inbox_.c_str()), ZINQ_OK);
        EXPECT_EQ(zinqTransport_Send(watcher_, m), ZINQ_OK);
        zinqMsg_Destroy(m);
        return dispatchUntil([&] { return answers_ >= before + members; }, 60);
    }
    void listenForAnswers()
    {
        char text[256];
        ASSERT_EQ(zinqTransport_CreateInbox(watcher_, text, sizeof text), ZINQ_OK);
        inbox_ = text;
        ASSERT_EQ(zinqEvent_CreateListener(&answerId_, queue_, onAnswer, watcher_, text, this),
                  ZINQ_OK);
        ASSERT_TRUE(zinqtest::waitUntilSubscribed(watcher_, queue_));
    }
    // An acceptance of `seql` in the worker's name and the publisher's.
    void forgeAcceptance(const std::string &worker, zinq_u64 seql, zinq_u64 seqh)
    {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, "_QZCMQ.TASK_ACCEPTED.Q.STR"), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetReplySubject(m, worker.c_str()), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddU32Ex(m, "dqsn", 1, 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddStringAsSubjectEx(m, "cmssub", "Q.STR.DATA", 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddStringEx(m, "cmnam", "PUB.STR", 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddU64Ex(m, "seql", seql, 0), ZINQ_OK);
        if (seqh != 0) {
            ASSERT_EQ(zinqMsg_AddU64Ex(m, "seqh", seqh, 0), ZINQ_OK);
        }
        ASSERT_EQ(zinqTransport_Send(watcher_, m), ZINQ_OK);
        zinqMsg_Destroy(m);
    }
    static void onAnswer(zinqEvent, zinqMsg, void *closure)
    {
        ++static_cast<CmqStranger *>(closure)->answers_;
    }

    std::string inbox_;
    zinqEvent answerId_ = 0;
    size_t answers_ = 0;
};

// A scheduler and a standby in processes of their own, a worker and the publisher here. An
// acceptance in the worker's name of a task the scheduler never gave (the publisher's next
// number, "seqh" far ahead) neither keeps that message from the worker nor confirms anything:
// every later message is given and confirmed to the publisher. 200 000 of them, half in the
// worker's name and half in that of a worker the stranger announced with a million slots (a
// standby cannot tell its acceptances from real ones), cost the scheduler less than 16 MB (what
// handling a flood of messages takes) and the standby less than that and twice the tasks it may
// record from them (the allocator's room), and honest work goes on. The stranger waits for the
// members to catch up every thousand, so that what they hold is what they keep rather than what
// a loaded machine let them fall behind.
TEST_F(CmqStranger, ForgedAcceptancesConfirmNothingAndStayBounded)
{
    zinqtest::NoQuarantine keptOnly;
    listenForAnswers();
    // Its task checks in its trace: after the accept timeout's worth of them, an acceptance of
    // a task its predecessor may have given no longer counts.
    zinqtest::TempDir dir;
    const std::string trace = dir.file("trace");
    MemberProcess sched({daemon_, "Q.STR", "1", "0", "9", "0.2", "0.7", "Q.STR.DATA"},
                        {"_QZ_TRACING_MODULES=DQ_DETAIL", "_QZ_TRACING_FILE=" + trace});
    ASSERT_TRUE(sched.start());
    ASSERT_TRUE(dispatchUntil([&] { return sched.count("active") == 1; }, 60)) << sched.err();
    // An activation far beyond the test: a standby throughout.
    MemberProcess standby({daemon_, "Q.STR", "1", "0", "1", "0.2", "120", "Q.STR.DATA"});
    ASSERT_TRUE(standby.start());
    ASSERT_TRUE(dispatchUntil([&] { return standby.count("ready") == 1; }, 60)) << standby.err();
    const int w = member("Q.STR", 1, 100, 0);
    listen(w, "Q.STR.DATA");
    std::string worker;
    ASSERT_TRUE(dispatchUntil([&] {
        for (const auto &st : on("_QZCMQ.WORKER_STATUS.Q.STR"))
            if (st.fields.field("max") == "100") worker = st.reply;
        return !worker.empty();
    }));
    ASSERT_TRUE(membersCaughtUp(3));
    const zinqcmTransport pub = publisher("PUB.STR", "Q.STR", "Q.STR.DATA");
    sendCertified(pub, "Q.STR.DATA", 1);
    ASSERT_TRUE(dispatchUntil([&] { return at(w).got.size() == 1; }, 60));
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.STR.DATA") == 0; }, 60));

    ASSERT_TRUE(dispatchUntil(
        [&] {
            const std::string text = zinqtest::readFile(trace);
            size_t checks = 0;
            for (size_t at = text.find("CheckTasks event fired"); at != std::string::npos;
                 at = text.find("CheckTasks event fired", at + 1))
                ++checks;
            return checks > ZINQCMQ_ACCEPT_CHECKS;
        },
        60));
    forgeAcceptance(worker, 2, 1000000);
    ASSERT_TRUE(membersCaughtUp(3));
    sendCertified(pub, "Q.STR.DATA", 40);
    ASSERT_TRUE(dispatchUntil([&] { return at(w).got.size() == 41; }, 60)) << at(w).got.size();
    EXPECT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.STR.DATA") == 0; }, 60))
        << CmRecord(pub).stored("Q.STR.DATA") << " of 40 not confirmed";

    // It listens on nothing the queue carries: nobody gives it a task.
    const std::string invented = "_INBOX.0A000001.STR.9";
    cmqtest::announceWorker(watcher_, "Q.STR", invented.c_str(), 1000000, 1, "Q.STR.ELSEWHERE");
    ASSERT_TRUE(membersCaughtUp(3));
    const long schedBefore = zinqtest::residentKb(sched.pid());
    const long standbyBefore = zinqtest::residentKb(standby.pid());
    for (zinq_u64 i = 0; i < static_cast<zinq_u64>(zinqtest::floodOf(200000)); ++i) {
        forgeAcceptance(i % 2 == 0 ? worker : invented, 2000000 + i, 1999999 + i);
        if (i % 1000 == 999) {
            ASSERT_TRUE(membersCaughtUp(3));
        }
    }
    ASSERT_TRUE(membersCaughtUp(3));
    const long schedGrown = zinqtest::residentKb(sched.pid()) - schedBefore;
    const long standbyGrown = zinqtest::residentKb(standby.pid()) - standbyBefore;
    EXPECT_LT(schedGrown, 16 * 1024 * zinqtest::kResidentScale) << schedGrown << " KB";
    const long recordedKb = 2l * ZINQCMQ_OVERHEARD_TASK_LIMIT * sizeof(__zinqcmqMemberTask) / 1024;
    EXPECT_LT(standbyGrown, (16 * 1024 + recordedKb) * zinqtest::kResidentScale)
        << standbyGrown << " KB";
    // The standby's bound on what it records, said once.
    const std::string said = standby.err();
    const std::string bound = "a standby records at most " +
                              std::to_string(ZINQCMQ_OVERHEARD_TASK_LIMIT) + " tasks";
    const size_t first = said.find(bound);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(bound, first + 1), std::string::npos) << said;

    sendCertified(pub, "Q.STR.DATA", 10);
    ASSERT_TRUE(dispatchUntil([&] { return at(w).got.size() == 51; }, 60)) << at(w).got.size();
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.STR.DATA") == 0; }, 60));
}

} // namespace

} // namespace ZINQ_TEST_UNIT
