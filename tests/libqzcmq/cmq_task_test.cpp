// Tasks through a real qzd: a certified publisher's messages given by the scheduler to the
// workers that listen on their subject and have free slots, accepted, delivered to the
// application, completed, and acknowledged to the publisher on the queue's behalf.
#include <set>

#include "libqzcmq/cmq_support.h"

namespace {

using cmqtest::CmqWorld;
using zinqtest::CmRecord;

class CmqTasks : public CmqWorld {
protected:
    // Waits until the scheduler can know each worker's subjects: a status naming `subject`
    // heard from `count` different workers.
    bool statusesFrom(size_t count, const std::string &queue, const std::string &subject)
    {
        return dispatchUntil([&] {
            std::set<std::string> from;
            for (const auto &s : on("_QZCMQ.WORKER_STATUS." + queue))
                if (s.fields.hasData && !s.fields.field("max").empty()) from.insert(s.reply);
            (void)subject;
            return from.size() >= count;
        });
    }
    // A certified publisher that keeps its messages on `subject` for the queue from the start,
    // so that the scheduler's registration takes them all over as certified ones.
    zinqcmTransport publisher(const char *name, const char *queue, const char *subject)
    {
        zinqcmTransport cm = 0;
        EXPECT_EQ(zinqcmTransport_Create(&cm, transport(), name, ZINQ_FALSE, nullptr, ZINQ_FALSE,
                                         nullptr),
                  ZINQ_OK);
        EXPECT_EQ(zinqcmTransport_AddListener(cm, queue, subject), ZINQ_OK);
        made_.push_back(cm);
        return cm;
    }
    void send(zinqcmTransport pub, const char *subject, int n)
    {
        for (int i = 0; i < n; ++i) {
            zinqMsg m = nullptr;
            ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
            ASSERT_EQ(zinqMsg_SetSendSubject(m, subject), ZINQ_OK);
            ASSERT_EQ(zinqMsg_AddU32Ex(m, "n", static_cast<zinq_u32>(i), 0), ZINQ_OK);
            ASSERT_EQ(zinqcmTransport_Send(pub, m), ZINQ_OK);
            zinqMsg_Destroy(m);
        }
    }
    size_t count(const std::string &subject) { return on(subject).size(); }
};

TEST_F(CmqTasks, EqualWorkersAlternateAndEveryMessageIsCompleted)
{
    const int s = member("Q.TASKS", 1, 1, 5);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    const int w1 = member("Q.TASKS", 1, 1000, 0);
    const int w2 = member("Q.TASKS", 1, 1000, 0);
    listen(s, "Q.TASKS.DATA");
    listen(w1, "Q.TASKS.DATA");
    listen(w2, "Q.TASKS.DATA");
    ASSERT_TRUE(statusesFrom(3, "Q.TASKS", "Q.TASKS.DATA"));
    const zinqcmTransport pub = publisher("PUB.TASKS", "Q.TASKS", "Q.TASKS.DATA");
    send(pub, "Q.TASKS.DATA", 100);
    ASSERT_TRUE(dispatchUntil([&] { return at(w1).got.size() + at(w2).got.size() == 100; }))
        << at(w1).got.size() << " + " << at(w2).got.size() << " sched " << at(s).got.size();
    EXPECT_EQ(at(s).got.size(), 0u);
    // Each had free slots all the time: they took turns.
    EXPECT_EQ(at(w1).got.size(), 50u);
    EXPECT_EQ(at(w2).got.size(), 50u);
    ASSERT_TRUE(dispatchUntil([&] { return count("_QZCMQ.TASK_COMPLETED.Q.TASKS") == 100; }));
    EXPECT_EQ(count("_QZCMQ.TASK_ACCEPTED.Q.TASKS"), 100u);
    for (const auto &c : on("_QZCMQ.TASK_COMPLETED.Q.TASKS")) {
        EXPECT_FALSE(c.fields.field("dqsn").empty());
        EXPECT_EQ(c.fields.field("cmnam"), "PUB.TASKS");
        EXPECT_FALSE(c.fields.field("seql").empty());
    }
    // Completed tasks are acknowledged to the publisher, which releases them.
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.TASKS.DATA") == 0; }));
}

TEST_F(CmqTasks, AHeavierWorkerTakesEveryTaskWhileItHasSlots)
{
    const int s = member("Q.HEAVY", 1, 1, 5);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    const int light = member("Q.HEAVY", 1, 1000, 0);
    const int heavy = member("Q.HEAVY", 7, 1000, 0);
    listen(s, "Q.HEAVY.DATA");
    listen(light, "Q.HEAVY.DATA");
    listen(heavy, "Q.HEAVY.DATA");
    ASSERT_TRUE(statusesFrom(3, "Q.HEAVY", "Q.HEAVY.DATA"));
    const zinqcmTransport pub = publisher("PUB.HEAVY", "Q.HEAVY", "Q.HEAVY.DATA");
    send(pub, "Q.HEAVY.DATA", 30);
    ASSERT_TRUE(dispatchUntil([&] { return at(heavy).got.size() == 30; }));
    EXPECT_EQ(at(light).got.size(), 0u);
    EXPECT_EQ(at(s).got.size(), 0u);
}

TEST_F(CmqTasks, TheSchedulerWorksOnlyWhenNobodyElseCan)
{
    const int s = member("Q.ALONE", 1, 1, 5);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    const int other = member("Q.ALONE", 1, 1000, 0);
    listen(s, "Q.ALONE.DATA");
    // The other worker listens elsewhere: only the scheduler covers the subject.
    listen(other, "Q.ALONE.ELSEWHERE");
    ASSERT_TRUE(statusesFrom(2, "Q.ALONE", "Q.ALONE.DATA"));
    const zinqcmTransport pub = publisher("PUB.ALONE", "Q.ALONE", "Q.ALONE.DATA");
    send(pub, "Q.ALONE.DATA", 5);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).got.size() == 5; }));
    EXPECT_EQ(at(other).got.size(), 0u);
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.ALONE.DATA") == 0; }));
}

} // namespace
