// Distributed queue members through a real qzd: creation and its statuses, what a member
// refuses, the announcement, and the election of exactly one scheduler.
#include "libqzcmq/cmq_support.h"

namespace ZINQ_TEST_UNIT {

namespace {

using cmqtest::CmqWorld;

struct IntervalCase {
    double heartbeat, activation;
    zinq_status expect;
};
constexpr IntervalCase kIntervals[] = {
    {0, 1, ZINQ_INVALID_ARG},      {-1, 1, ZINQ_INVALID_ARG},   {0.5, 0, ZINQ_INVALID_ARG},
    {0.5, -2, ZINQ_INVALID_ARG},   {1, 1, ZINQ_ARG_CONFLICT},   {2, 1, ZINQ_ARG_CONFLICT},
};

TEST_F(CmqWorld, CreationChecksTheIntervals)
{
    const zinqTransport t = transport();
    for (const auto &c : kIntervals) {
        zinqcmTransport cm = 0;
        EXPECT_EQ(zinqcmTransport_CreateDistributedQueueEx(&cm, t, "Q.INTERVALS", 1, 1, 1,
                                                           c.heartbeat, c.activation),
                  c.expect)
            << c.heartbeat << " / " << c.activation;
    }
    EXPECT_STREQ(libzinqcmq_version, "8.4.5");
    EXPECT_EQ(libzinqcmq_version_major, 8);
    EXPECT_EQ(libzinqcmq_version_minor, 4);
    EXPECT_EQ(libzinqcmq_version_update, 5);
    EXPECT_EQ(libzinqcmq_version_build, 6);
}

TEST_F(CmqWorld, MemberAnnouncesItselfAndRefusesWhatOnlyCertifiedTransportsDo)
{
    const int a = member("Q.ANNOUNCE", 1, 1, 1);
    const int b = member("Q.ANNOUNCE", 1, 1, 1);
    ASSERT_TRUE(dispatchUntil([&] { return on("_QZCMQ.ANNOUNCE.Q.ANNOUNCE").size() == 2; }));
    for (const auto &s : on("_QZCMQ.ANNOUNCE.Q.ANNOUNCE")) EXPECT_TRUE(s.fields.fields.empty());

    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "Q.DATA"), ZINQ_OK);
    EXPECT_EQ(zinqcmTransport_Send(at(a).cm, m), ZINQ_INVALID_TRANSPORT);
    zinqMsg_Destroy(m);
    EXPECT_EQ(zinqcmTransport_ExpireMessages(at(a).cm, "Q.DATA", 1), ZINQ_INVALID_TRANSPORT);
    // A member keeps no sender-side state of its own to review; the callback is never called.
    int reviewed = 0;
    const zinqcmReviewCallback review = [](zinqcmTransport, const char *, zinqMsg,
                                           void *closure) -> void * {
        ++*static_cast<int *>(closure);
        return nullptr;
    };
    EXPECT_EQ(zinqcmTransport_ReviewLedger(at(a).cm, review, ">", &reviewed),
              ZINQ_NOT_PERMITTED);
    EXPECT_EQ(reviewed, 0);
    zinqcmEvent l = 0;
    EXPECT_EQ(zinqcmEvent_CreateListener(&l, queue_, onTask, at(a).cm, "_INBOX.X", &at(a)),
              ZINQ_INVALID_SUBJECT);

    // Both members of the queue share its name: when both have been heard by the other's
    // election, neither has raised a collision.
    ASSERT_TRUE(dispatchUntil([&] { return at(a).count("SCHEDULER.ACTIVE") + at(b).count("SCHEDULER.ACTIVE") == 1; }));
    EXPECT_EQ(at(a).count("COLLISION"), 0);
    EXPECT_EQ(at(b).count("COLLISION"), 0);
}

TEST_F(CmqWorld, WorkerSettingsAreKeptAndAnnounced)
{
    const int a = member("Q.SETTINGS", 3, 4, 0);
    zinq_u32 v = 0;
    EXPECT_EQ(zinqcmTransport_GetWorkerWeight(at(a).cm, &v), ZINQ_OK);
    EXPECT_EQ(v, 3u);
    EXPECT_EQ(zinqcmTransport_GetWorkerTasks(at(a).cm, &v), ZINQ_OK);
    EXPECT_EQ(v, 4u);
    EXPECT_EQ(zinqcmTransport_GetWorkerTasks(at(a).cm, nullptr), ZINQ_OK);
    EXPECT_EQ(zinqcmTransport_SetWorkerWeight(at(a).cm, 9), ZINQ_OK);
    ASSERT_TRUE(dispatchUntil([&] {
        for (const auto &s : on("_QZCMQ.WORKER_STATUS.Q.SETTINGS"))
            if (s.fields.field("weight") == "9" && s.fields.field("max") == "4") return true;
        return false;
    }));
    EXPECT_EQ(zinqcmTransport_SetWorkerTasks(at(a).cm, 2), ZINQ_OK);
    EXPECT_EQ(zinqcmTransport_GetWorkerTasks(at(a).cm, &v), ZINQ_OK);
    EXPECT_EQ(v, 2u);
    // A lower count does not take free slots back at once: the status still reports 4 free.
    ASSERT_TRUE(dispatchUntil([&] {
        for (const auto &s : on("_QZCMQ.WORKER_STATUS.Q.SETTINGS"))
            if (s.fields.field("max") == "2") return s.fields.field("tasks") == "4";
        return false;
    }));
    // Without a scheduler part the scheduler settings are refused.
    double ct = 0;
    EXPECT_EQ(zinqcmTransport_SetCompleteTime(at(a).cm, 1), ZINQ_INVALID_TRANSPORT);
    EXPECT_EQ(zinqcmTransport_GetCompleteTime(at(a).cm, &ct), ZINQ_INVALID_TRANSPORT);
    EXPECT_EQ(zinqcmTransport_SetWorkerWeight(0, 1), ZINQ_INVALID_TRANSPORT);
}

TEST_F(CmqWorld, SchedulerSettingsBeforeTheElection)
{
    // An activation long enough that the election has not decided during the calls.
    const int a = member("Q.LIMITS", 1, 1, 1, 5, 60);
    EXPECT_EQ(zinqcmTransport_SetCompleteTime(at(a).cm, -1), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqcmTransport_SetCompleteTime(at(a).cm, 2.5), ZINQ_OK);
    double ct = 0;
    EXPECT_EQ(zinqcmTransport_GetCompleteTime(at(a).cm, &ct), ZINQ_OK);
    EXPECT_EQ(ct, 2.5);
    EXPECT_EQ(zinqcmTransport_GetCompleteTime(at(a).cm, nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqcmTransport_SetTaskBacklogLimit(at(a).cm, 2, 10), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqcmTransport_SetTaskBacklogLimit(at(a).cm, 0, 10), ZINQ_OK);
    EXPECT_EQ(zinqcmTransport_SetTaskBacklogLimit(at(a).cm, 0, 20), ZINQ_NOT_PERMITTED);
    EXPECT_EQ(zinqcmTransport_SetTaskBacklogLimit(at(a).cm, 1, 4096), ZINQ_OK);
    zinq_u32 n = 7;
    EXPECT_EQ(zinqcmTransport_GetUnassignedMessageCount(at(a).cm, &n), ZINQ_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(zinqcmTransport_GetUnassignedMessageCount(at(a).cm, nullptr), ZINQ_INVALID_ARG);
}

TEST_F(CmqWorld, AfterTheFirstDecisionTheLimitsStay)
{
    const int a = member("Q.SETTLED", 1, 1, 1);
    ASSERT_TRUE(dispatchUntil([&] { return at(a).count("SCHEDULER.ACTIVE") == 1; }));
    EXPECT_EQ(zinqcmTransport_SetTaskBacklogLimit(at(a).cm, 0, 10), ZINQ_NOT_PERMITTED);
    EXPECT_EQ(zinqcmTransport_SetTaskBacklogLimit(at(a).cm, 1, 10), ZINQ_NOT_PERMITTED);
}

TEST_F(CmqWorld, ExactlyOneOfThreeIsScheduler)
{
    // Heartbeats 0.5 s apart and 3 s to activate: a member that a busy machine keeps from its
    // queue for longer than the activation interval rightly takes the scheduler for gone, and
    // on two cores shared by several sanitized tests 0.7 s is such a pause.
    const int a = member("Q.ELECT", 1, 1, 1, 0.5, 3.0);
    const int b = member("Q.ELECT", 1, 1, 1, 0.5, 3.0);
    const int c = member("Q.ELECT", 1, 1, 1, 0.5, 3.0);
    auto actives = [&] {
        return at(a).count("SCHEDULER.ACTIVE") + at(b).count("SCHEDULER.ACTIVE") +
               at(c).count("SCHEDULER.ACTIVE");
    };
    ASSERT_TRUE(dispatchUntil([&] { return actives() >= 1; }));
    // Several activation intervals later (the scheduler's heartbeats counted on the wire), still
    // only one.
    const size_t heartbeats = on("_QZFT.").size();
    ASSERT_TRUE(dispatchUntil([&] { return on("_QZFT.").size() >= heartbeats + 20; }));
    EXPECT_EQ(actives(), 1);
    for (int i : {a, b, c}) {
        EXPECT_EQ(at(i).count("SCHEDULER.INACTIVE"), 0) << i;
        for (const auto &adv : at(i).advisories)
            if (adv.subject.find("SCHEDULER.ACTIVE") != std::string::npos) {
                EXPECT_EQ(adv.subject, "_QZ.INFO.QZCM.QUEUE.SCHEDULER.ACTIVE.Q.ELECT");
                EXPECT_EQ(adv.field("name"), "Q.ELECT");
            }
    }
    // The scheduler's own worker counts as one slot of weight 0.
    bool schedulerStatus = false;
    for (const auto &s : on("_QZCMQ.WORKER_STATUS.Q.ELECT"))
        schedulerStatus |= s.fields.field("max") == "1" && s.fields.field("weight") == "0";
    EXPECT_TRUE(schedulerStatus);
}

TEST_F(CmqWorld, WeightZeroNeverSchedulesAndAHeavierNewcomerTakesOver)
{
    const int none = member("Q.TAKEOVER", 1, 1, 0);
    const int light = member("Q.TAKEOVER", 1, 1, 1);
    ASSERT_TRUE(dispatchUntil([&] { return at(light).count("SCHEDULER.ACTIVE") == 1; }));
    zinq_u32 n = 0;
    EXPECT_EQ(zinqcmTransport_GetUnassignedMessageCount(at(none).cm, &n), ZINQ_INVALID_TRANSPORT);
    const int heavy = member("Q.TAKEOVER", 1, 1, 5);
    ASSERT_TRUE(dispatchUntil([&] {
        return at(heavy).count("SCHEDULER.ACTIVE") == 1 && at(light).count("SCHEDULER.INACTIVE") == 1;
    }));
    EXPECT_EQ(at(none).advisories.size(), 0u);
    EXPECT_EQ(at(heavy).count("SCHEDULER.INACTIVE"), 0);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
