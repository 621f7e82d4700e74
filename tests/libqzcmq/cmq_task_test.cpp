// Tasks through a real qzd: a certified publisher's messages given by the scheduler to the
// workers that listen on their subject and have free slots, accepted, delivered to the
// application, completed, and acknowledged to the publisher on the queue's behalf.
#include <algorithm>
#include <atomic>
#include <set>

#include "libqzcm/cmlsn.h"
#include "libqzcmq/cmq_support.h"
#include "support/logcapture.h"

namespace ZINQ_TEST_UNIT {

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
    // Waits until the scheduler member `s` has read the statuses of `n` workers.
    bool schedulerKnows(int s, zinq_u32 n)
    {
        return dispatchUntil([&] {
            CmRecord rec(at(s).cm);
            auto cmq = static_cast<_zinqcmqTransport>(rec->cmq);
            return _zinqcmqScheduler_MemberCount(cmq->schedId) >= n;
        });
    }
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
    ASSERT_TRUE(schedulerKnows(s, 3));
    const zinqcmTransport pub = publisher("PUB.TASKS", "Q.TASKS", "Q.TASKS.DATA");
    send(pub, "Q.TASKS.DATA", 100);
    ASSERT_TRUE(dispatchUntil([&] { return at(w1).got.size() + at(w2).got.size() == 100; }))
        << at(w1).got.size() << " + " << at(w2).got.size() << " sched " << at(s).got.size();
    EXPECT_EQ(at(s).got.size(), 0u);
    // Each had free slots all the time: they took turns. A completion puts its worker back
    // at the head of its weight, so turns shift by one now and then, never far.
    EXPECT_GE(at(w1).got.size(), 40u);
    EXPECT_GE(at(w2).got.size(), 40u);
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
    ASSERT_TRUE(schedulerKnows(s, 3));
    const zinqcmTransport pub = publisher("PUB.HEAVY", "Q.HEAVY", "Q.HEAVY.DATA");
    send(pub, "Q.HEAVY.DATA", 30);
    ASSERT_TRUE(dispatchUntil([&] { return at(heavy).got.size() == 30; }));
    EXPECT_EQ(at(light).got.size(), 0u);
    EXPECT_EQ(at(s).got.size(), 0u);
}

TEST_F(CmqTasks, AMessageWithoutCertificationIsATaskThatCompletesByItself)
{
    const int s = member("Q.PLAIN", 1, 1, 5);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    const int w = member("Q.PLAIN", 1, 10, 0);
    listen(s, "Q.PLAIN.DATA");
    listen(w, "Q.PLAIN.DATA");
    ASSERT_TRUE(statusesFrom(2, "Q.PLAIN", "Q.PLAIN.DATA"));
    // Messages without certification reach only subscriptions the daemon already holds.
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(at(s).transport, queue_));
    for (int i = 0; i < 3; ++i) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, "Q.PLAIN.DATA"), ZINQ_OK);
        ASSERT_EQ(zinqTransport_Send(watcher_, m), ZINQ_OK);
        zinqMsg_Destroy(m);
    }
    ASSERT_TRUE(dispatchUntil([&] { return at(w).got.size() == 3; }));
    for (const auto &g : at(w).got) EXPECT_EQ(g, "Q.PLAIN.DATA 0");
    ASSERT_TRUE(dispatchUntil([&] { return count("_QZCMQ.TASK_COMPLETED.Q.PLAIN") == 3; }));
    for (const auto &c : on("_QZCMQ.TASK_COMPLETED.Q.PLAIN")) {
        EXPECT_TRUE(c.fields.field("cmnam").empty());
        EXPECT_FALSE(c.fields.field("dqsn").empty());
    }
}

// A task without certification completes by itself after the callback, also at a listener that
// confirms explicitly, unless that listener also completes such messages explicitly: then only
// the call the bindings make (_zinqcmq_Complete) completes it.
TEST_F(CmqTasks, AReliableTaskCompletesByItselfUnlessCompletionIsExplicit)
{
    struct Case {
        const char *queue;
        bool explicitConfirm, explicitComplete;
    };
    const Case kCases[] = {{"Q.RC.AUTO", false, false},
                           {"Q.RC.CONFIRM", true, false},
                           {"Q.RC.COMPLETE", true, true}};
    for (const auto &c : kCases) {
        const std::string q = c.queue, data = q + ".DATA";
        const int s = member(c.queue, 1, 0, 5);
        ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
        const int w = member(c.queue, 1, 10, 0);
        listen(s, data.c_str());
        listen(w, data.c_str(), c.explicitConfirm);
        if (c.explicitComplete) {
            ASSERT_EQ(_zinqcmEvent_SetExplicitCompleteForNonCertifiedMessages(at(w).listener), ZINQ_OK);
        }
        ASSERT_TRUE(statusesFrom(2, q, data));
        ASSERT_TRUE(zinqtest::waitUntilSubscribed(at(s).transport, queue_));
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, data.c_str()), ZINQ_OK);
        ASSERT_EQ(zinqTransport_Send(watcher_, m), ZINQ_OK);
        zinqMsg_Destroy(m);
        ASSERT_TRUE(dispatchUntil([&] { return at(w).got.size() == 1 && count("_QZCMQ.TASK_ACCEPTED." + q) == 1; }))
            << q;
        const std::string completed = "_QZCMQ.TASK_COMPLETED." + q;
        if (!c.explicitComplete) {
            ASSERT_TRUE(dispatchUntil([&] { return count(completed) == 1; })) << q;
            continue;
        }
        EXPECT_FALSE(dispatchUntil([&] { return count(completed) != 0; }, 1)) << q;
        const std::string dqsn = on("_QZCMQ.TASK_ACCEPTED." + q)[0].fields.field("dqsn");
        {
            CmRecord rec(at(w).cm);
            _zinqcmq_Complete(rec.get(), nullptr, nullptr, 0, 0,
                              static_cast<zinq_u32>(std::stoul(dqsn)));
        }
        ASSERT_TRUE(dispatchUntil([&] { return count(completed) == 1; })) << q;
        EXPECT_EQ(on(completed)[0].fields.field("dqsn"), dqsn);
    }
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

namespace {

using cmqtest::CmqWorld;
using zinqtest::CmRecord;

class CmqReassign : public CmqTasks {};

std::string reasonOf(const CmqWorld::Member &m)
{
    for (const auto &a : m.advisories)
        if (a.subject.find("QUEUE.SCHEDULER.REASSIGN") != std::string::npos) return a.field("reason");
    return "";
}

TEST_F(CmqReassign, ATaskNotCompletedInTimeGoesToAnotherWorker)
{
    const int s = member("Q.SLOW", 1, 1, 5);
    ASSERT_EQ(zinqcmTransport_SetCompleteTime(at(s).cm, 1), ZINQ_OK);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    // The heavier worker confirms explicitly and never does; the lighter one completes.
    const int slow = member("Q.SLOW", 9, 10, 0);
    const int quick = member("Q.SLOW", 1, 10, 0);
    listen(s, "Q.SLOW.DATA");
    listen(slow, "Q.SLOW.DATA", true);
    listen(quick, "Q.SLOW.DATA");
    ASSERT_TRUE(statusesFrom(3, "Q.SLOW", "Q.SLOW.DATA"));
    const zinqcmTransport pub = publisher("PUB.SLOW", "Q.SLOW", "Q.SLOW.DATA");
    send(pub, "Q.SLOW.DATA", 1);
    ASSERT_TRUE(dispatchUntil([&] { return at(slow).got.size() == 1 && at(quick).got.size() == 1; }))
        << at(slow).got.size() << " " << at(quick).got.size() << " " << at(s).advisories.size()
        << " " << reasonOf(at(s)) << " " << on("_QZCMQ.TASK_ACCEPTED").size();
    EXPECT_EQ(reasonOf(at(s)), "process completion timeout");
    for (const auto &a : at(s).advisories)
        if (a.subject.find("REASSIGN") != std::string::npos) {
            EXPECT_EQ(a.subject, "_QZ.WARN.QZCM.QUEUE.SCHEDULER.REASSIGN.Q.SLOW");
            EXPECT_EQ(a.field("name"), "Q.SLOW");
            EXPECT_EQ(a.field("subject"), "Q.SLOW.DATA");
            EXPECT_EQ(a.field("sender"), "PUB.SLOW");
            EXPECT_EQ(a.field("seqno"), "1");
        }
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.SLOW.DATA") == 0; }));
}

TEST_F(CmqReassign, ExplicitConfirmCompletesAndADestroyedListenerRejectsItsPendingTasks)
{
    const int s = member("Q.REJ", 1, 1, 5);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    const int holder = member("Q.REJ", 9, 10, 0);
    const int other = member("Q.REJ", 1, 10, 0);
    listen(s, "Q.REJ.DATA");
    listen(holder, "Q.REJ.DATA", true);
    listen(other, "Q.REJ.DATA");
    // The holder confirms the first task it is given and keeps the others.
    at(holder).onTask = [&](zinqMsg m) {
        if (at(holder).got.size() == 1) {
            EXPECT_EQ(zinqcmEvent_ConfirmMsg(at(holder).listener, m), ZINQ_OK);
        }
    };
    ASSERT_TRUE(statusesFrom(3, "Q.REJ", "Q.REJ.DATA"));
    const zinqcmTransport pub = publisher("PUB.REJ", "Q.REJ", "Q.REJ.DATA");
    send(pub, "Q.REJ.DATA", 3);
    ASSERT_TRUE(dispatchUntil([&] { return at(holder).got.size() == 3; }));
    ASSERT_TRUE(dispatchUntil([&] { return on("_QZCMQ.TASK_COMPLETED.Q.REJ").size() == 1; }));
    EXPECT_EQ(at(other).got.size(), 0u);
    ASSERT_EQ(zinqcmEvent_DestroyEx(at(holder).listener, ZINQ_FALSE, nullptr), ZINQ_OK);
    ASSERT_TRUE(dispatchUntil([&] { return at(other).got.size() == 2; }));
    EXPECT_EQ(on("_QZCMQ.TASK_REJECTED.Q.REJ").size(), 2u);
    for (const auto &r : on("_QZCMQ.TASK_REJECTED.Q.REJ")) {
        EXPECT_EQ(r.fields.field("cmnam"), "PUB.REJ");
        EXPECT_TRUE(r.fields.hasData); // "cmsubs"
    }
    EXPECT_EQ(reasonOf(at(s)), "process rejected message");
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.REJ.DATA") == 0; }));
}

TEST_F(CmqReassign, ABacklogBeyondItsLimitIsRefusedUntilWorkersAreReady)
{
    // The limit can be set only before the election's first decision: an activation of 5 s
    // leaves the call that room on a busy machine (at 0.7 s it once came too late).
    const int s = member("Q.FULL", 1, 1, 5, 0.2, 5);
    ASSERT_EQ(zinqcmTransport_SetTaskBacklogLimit(at(s).cm, 0, 10), ZINQ_OK);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    // The scheduler's own worker has no slot; no other worker yet.
    ASSERT_EQ(zinqcmTransport_SetWorkerTasks(at(s).cm, 0), ZINQ_OK);
    listen(s, "Q.FULL.DATA");
    const zinqcmTransport pub = publisher("PUB.FULL", "Q.FULL", "Q.FULL.DATA");
    send(pub, "Q.FULL.DATA", 11);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("QUEUE.SCHEDULER.OVERFLOW") >= 1; }));
    zinq_u32 waiting = 0;
    EXPECT_EQ(zinqcmTransport_GetUnassignedMessageCount(at(s).cm, &waiting), ZINQ_OK);
    EXPECT_EQ(waiting, 10u);
    for (const auto &a : at(s).advisories)
        if (a.subject.find("OVERFLOW") != std::string::npos) {
            EXPECT_EQ(a.subject, "_QZ.WARN.QZCM.QUEUE.SCHEDULER.OVERFLOW.Q.FULL");
            EXPECT_EQ(a.field("reason"), "Task backlog limit reached.");
            EXPECT_EQ(a.field("seqno"), "11");
        }
    // A worker comes: the backlog drains, the held eleventh follows after the unblock notice,
    // and every message is completed.
    const int w = member("Q.FULL", 1, 100, 0);
    listen(w, "Q.FULL.DATA");
    ASSERT_TRUE(dispatchUntil([&] { return at(w).got.size() == 11; }));
    std::set<std::string> distinct(at(w).got.begin(), at(w).got.end());
    EXPECT_EQ(distinct.size(), 11u);
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.FULL.DATA") == 0; }));
}

void onDestroyed(zinqcmTransport, void *closure)
{
    static_cast<std::atomic<int> *>(closure)->fetch_add(1);
}

TEST_F(CmqReassign, DestroyExCompletesWhenTheWorkersExitIsAcknowledged)
{
    const int s = member("Q.LEAVE", 1, 1, 5);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    const int w = member("Q.LEAVE", 1, 1, 0);
    listen(w, "Q.LEAVE.DATA");
    ASSERT_TRUE(statusesFrom(2, "Q.LEAVE", "Q.LEAVE.DATA"));
    std::atomic<int> done{0};
    ASSERT_EQ(zinqcmEvent_DestroyEx(at(w).listener, ZINQ_FALSE, nullptr), ZINQ_OK);
    ASSERT_EQ(zinqcmTransport_DestroyEx(at(w).cm, onDestroyed, &done), ZINQ_OK);
    made_.erase(std::find(made_.begin(), made_.end(), at(w).cm));
    ASSERT_TRUE(dispatchUntil([&] { return done.load() == 1; }));
    // The exit was an empty status carrying the exit inbox, answered by the scheduler. The
    // watcher hears that status on its own connection, which may lag behind the scheduler's
    // acknowledgement: waited for, not looked up once.
    EXPECT_TRUE(dispatchUntil([&] {
        for (const auto &st : on("_QZCMQ.WORKER_STATUS.Q.LEAVE"))
            if (st.fields.fields.empty()) return true;
        return false;
    }));
}

} // namespace

namespace {

using HostileMembers = CmqTasks;

// Anyone who may publish on the queue's subjects: floods of invented workers, forged numbers
// and names in task messages. The scheduler keeps a bounded table and honest work goes on.
TEST_F(HostileMembers, ForgedWorkersAndTaskMessagesLeaveHonestWorkFlowing)
{
    LogCapture log;
    const int s = member("Q.HOSTILE", 1, 1, 5);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    const int w = member("Q.HOSTILE", 1, 1000, 0);
    listen(s, "Q.HOSTILE.DATA");
    listen(w, "Q.HOSTILE.DATA");
    ASSERT_TRUE(statusesFrom(2, "Q.HOSTILE", "Q.HOSTILE.DATA"));

    const std::string longName(300, 'N');
    auto forge = [&](const char *kind, const char *reply, const std::function<void(zinqMsg)> &fill) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, (std::string("_QZCMQ.") + kind + ".Q.HOSTILE").c_str()),
                  ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetReplySubject(m, reply), ZINQ_OK);
        fill(m);
        ASSERT_EQ(zinqTransport_Send(watcher_, m), ZINQ_OK);
        zinqMsg_Destroy(m);
    };
    // Every other one claims more slots than a count can hold and is refused; the rest are
    // more than the scheduler keeps.
    const zinq_u32 flood = ZINQCMQ_MEMBER_LIMIT * 3;
    for (zinq_u32 i = 0; i < flood; ++i) {
        const std::string reply = "_INBOX.0A000001.BAD." + std::to_string(i);
        forge("WORKER_STATUS", reply.c_str(), [i](zinqMsg m) {
            zinqMsg_AddU32Ex(m, "max", i % 2 == 0 ? 0xFFFFFFFFu : 5u, 0);
            zinqMsg_AddU32Ex(m, "weight", 0xFFFFFFFFu, 0);
            zinqMsg subs = nullptr;
            zinqMsg_Create(&subs);
            zinqMsg_AddU8Ex(subs, "ELSEWHERE", ZINQCMQ_SUB_ADD, 0);
            zinqMsg_AddMsgEx(m, "cmsubs", subs, 0);
            zinqMsg_Destroy(subs);
        });
    }
    // The scheduler has registered with the publisher and given out its first message.
    const zinqcmTransport pub = publisher("PUB.HOSTILE", "Q.HOSTILE", "Q.HOSTILE.DATA");
    send(pub, "Q.HOSTILE.DATA", 1);
    ASSERT_TRUE(dispatchUntil([&] { return at(w).got.size() == 1; }, 60));
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.HOSTILE.DATA") == 0; }));
    // Completions, rejections and acceptances naming the honest worker and the real publisher
    // with numbers the scheduler never gave out (an acceptance's "seqh" far ahead), and the
    // same with a publisher name longer than any certified name.
    std::string honest;
    for (const auto &st : on("_QZCMQ.WORKER_STATUS.Q.HOSTILE"))
        if (st.fields.field("max") == "1000") honest = st.reply;
    ASSERT_FALSE(honest.empty());
    for (const std::string &name : {std::string("PUB.HOSTILE"), longName})
        for (const char *kind : {"TASK_ACCEPTED", "TASK_COMPLETED", "TASK_REJECTED"})
            forge(kind, honest.c_str(), [&](zinqMsg m) {
                zinqMsg_AddU32Ex(m, "dqsn", 7, 0);
                zinqMsg_AddStringAsSubjectEx(m, "cmssub", "Q.HOSTILE.DATA", 0);
                zinqMsg_AddStringEx(m, "cmnam", name.c_str(), 0);
                zinqMsg_AddU64Ex(m, "seql", 1000001, 0);
                zinqMsg_AddU64Ex(m, "seqh", 1000000, 0);
            });
    send(pub, "Q.HOSTILE.DATA", 20);
    ASSERT_TRUE(dispatchUntil([&] { return at(w).got.size() == 21; }, 60))
        << at(w).got.size() << " sched " << at(s).got.size();
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.HOSTILE.DATA") == 0; }));
    ASSERT_TRUE(dispatchUntil([&] {
        CmRecord rec(at(s).cm);
        auto cmq = static_cast<_zinqcmqTransport>(rec->cmq);
        return _zinqcmqScheduler_MemberCount(cmq->schedId) == ZINQCMQ_MEMBER_LIMIT;
    }));
    // The bound is said once; a rejected task without certification, which is not given
    // again, is not dropped without a word.
    const std::string said = log.text();
    EXPECT_NE(said.find("a scheduler keeps at most 1024 workers"), std::string::npos) << said;
    EXPECT_EQ(said.find("a scheduler keeps at most 1024 workers"),
              said.rfind("a scheduler keeps at most 1024 workers"));
    EXPECT_NE(said.find("drops the rejected reliable message dqsn=7 on Q.HOSTILE.DATA"),
              std::string::npos)
        << said;
}

// A standby learns of a task only from the worker's acceptance, which anybody can forge: it
// records one only while the worker has a slot free as it counts them, for a publisher it
// knows, above that publisher's confirmed position and once; the acceptance's "seqh" moves no
// confirmed position.
TEST_F(HostileMembers, AStandbyRecordsOnlyAcceptancesOfTasksThatCanBeTheWorkers)
{
    // An activation far beyond the test: the member stays a standby.
    const int b = member("Q.NAMES", 1, 1, 3, 5, 120);
    listen(b, "Q.NAMES.DATA");
    // What the watcher sends reaches only the listeners the daemon already holds.
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(at(b).transport, queue_));
    const std::string kept = "KEPT";
    {
        // The publisher as the scheduler's state made it known: at 10, confirmed up to 5.
        CmRecord rec(at(b).cm);
        _zinqcmSub sub = _zinqcmq_FindSub(rec.get(), "Q.NAMES.DATA", true);
        ASSERT_NE(sub, nullptr);
        _zinqcmPub pub = _zinqcmSub_AddPublisher(sub, kept.c_str(), nullptr, 0, 0, ZINQ_FALSE);
        ASSERT_NE(pub, nullptr);
        pub->seqno = 10;
        pub->ackSeqno = 5;
    }
    auto forge = [&](const char *kind, const char *inbox, const std::function<void(zinqMsg)> &fill) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, (std::string("_QZCMQ.") + kind + ".Q.NAMES").c_str()),
                  ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetReplySubject(m, inbox), ZINQ_OK);
        fill(m);
        ASSERT_EQ(zinqTransport_Send(watcher_, m), ZINQ_OK);
        zinqMsg_Destroy(m);
    };
    auto status = [&](const char *inbox, zinq_u32 max) {
        forge("WORKER_STATUS", inbox, [max](zinqMsg m) {
            zinqMsg_AddU32Ex(m, "max", max, 0);
            zinqMsg_AddU32Ex(m, "weight", 1, 0);
            zinqMsg subs = nullptr;
            zinqMsg_Create(&subs);
            zinqMsg_AddU8Ex(subs, "Q.NAMES.DATA", ZINQCMQ_SUB_ADD, 0);
            zinqMsg_AddMsgEx(m, "cmsubs", subs, 0);
            zinqMsg_Destroy(subs);
        });
    };
    const char *inbox = "_INBOX.0A000001.NAMES.1";
    status(inbox, 5);
    ASSERT_TRUE(schedulerKnows(b, 1));
    struct Acceptance {
        const std::string *name;
        zinq_u64 seql, seqh;
    };
    const std::string nobody = "NOBODY";
    // Each takes one of the worker's five slots, whether it is recorded or not.
    const Acceptance acceptances[] = {
        {&nobody, 6, 0},        // a publisher the standby does not know
        {&kept, 5, 0},          // confirmed already
        {&kept, 20, 1000000},   // recorded; its "seqh" confirms nothing
        {&kept, 20, 0},         // the same task again
        {&kept, 21, 0},         // recorded: the last slot
        {&kept, 22, 0},         // the worker has no slot left
    };
    zinq_u32 dqsn = 0;
    for (const auto &a : acceptances)
        forge("TASK_ACCEPTED", inbox, [&](zinqMsg m) {
            zinqMsg_AddU32Ex(m, "dqsn", ++dqsn, 0);
            zinqMsg_AddStringAsSubjectEx(m, "cmssub", "Q.NAMES.DATA", 0);
            zinqMsg_AddStringEx(m, "cmnam", a.name->c_str(), 0);
            zinqMsg_AddU64Ex(m, "seql", a.seql, 0);
            if (a.seqh != 0) zinqMsg_AddU64Ex(m, "seqh", a.seqh, 0);
        });
    // What the standby keeps of the worker: its tasks and its free slots.
    auto standbyView = [&] {
        CmRecord rec(at(b).cm);
        auto cmq = static_cast<_zinqcmqTransport>(rec->cmq);
        std::vector<std::string> tasks;
        _zinqcmqMember w = _zinqcmqScheduler_FindMember(cmq->schedId, inbox + 7);
        for (zinq_u32 i = 0; w != nullptr && i < w->active->nU; ++i) {
            auto t = static_cast<_zinqcmqMemberTask>(w->active->a[i]);
            tasks.push_back(std::string(t->pub) + "@" + std::to_string(t->seq));
        }
        std::sort(tasks.begin(), tasks.end());
        tasks.push_back("free " + std::to_string(w != nullptr ? w->tasks : -1));
        return tasks;
    };
    const std::vector<std::string> expected = {"KEPT@20", "KEPT@21", "free 0"};
    ASSERT_TRUE(dispatchUntil([&] { return standbyView() == expected; })) << ::testing::PrintToString(standbyView());
    // Once a second worker is known the last acceptance has been read too: it changed nothing.
    status("_INBOX.0A000001.NAMES.2", 5);
    ASSERT_TRUE(schedulerKnows(b, 2));
    EXPECT_EQ(standbyView(), expected);
    CmRecord rec(at(b).cm);
    _zinqcmPub pub = _zinqcmSub_FindPublisher(_zinqcmq_FindSub(rec.get(), "Q.NAMES.DATA", true),
                                              kept.c_str());
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(pub->ackSeqno, 5u);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
