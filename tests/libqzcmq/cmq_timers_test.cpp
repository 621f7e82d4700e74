// The queue's own intervals, run shorter through ZINQCMQ_TEST_TIME_SCALE: the lonely worker's
// re-announcement, the task check's accept limit, the hand-over's request, acknowledgement and
// reception waits with the one repeated request, and the leaving worker's exit waits. Also
// the election actions that change nothing, and the answer to a scheduler's query.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "libqz/msg/envelope.h"
#include "libqzcm/cmproto.h"
#include "libqzcmq/cmq_support.h"
#include "support/logcapture.h"

namespace ZINQ_TEST_UNIT {

namespace {

using cmqtest::announceWorker;
using cmqtest::CmqWorld;
using cmqtest::Seen;
using zinqtest::CmRecord;

class CmqTimers : public CmqWorld {
protected:
    // The queue's fixed intervals of the members made after this call, as a factor.
    void scale(const char *factor) { setenv("ZINQCMQ_TEST_TIME_SCALE", factor, 1); }
    void TearDown() override
    {
        CmqWorld::TearDown();
        unsetenv("ZINQCMQ_TEST_TIME_SCALE");
    }

    // Reads the member's record under its transport's lock.
    template <typename Read>
    auto record(int i, Read read)
    {
        CmRecord rec(at(i).cm);
        return read(static_cast<_zinqcmqTransport>(rec->cmq));
    }
    bool schedulerKnows(int s, zinq_u32 n)
    {
        return dispatchUntil([&] {
            return record(s, [](_zinqcmqTransport q) {
                       return _zinqcmqScheduler_MemberCount(q->schedId);
                   }) >= n;
        });
    }
    // Statuses heard from the worker whose inbox is `inbox`.
    size_t statusesOf(const std::string &queue, const std::string &inbox)
    {
        size_t n = 0;
        for (const auto &s : on("_QZCMQ.WORKER_STATUS." + queue)) n += s.reply == inbox;
        return n;
    }
    std::string workerInbox(int i)
    {
        return record(i, [](_zinqcmqTransport q) {
            return std::string(_zinqcmqWorker_Inbox(q->workId));
        });
    }
    zinq_u32 waiting(int i)
    {
        zinq_u32 n = 0;
        EXPECT_EQ(zinqcmTransport_GetUnassignedMessageCount(at(i).cm, &n), ZINQ_OK);
        return n;
    }
};

// An election action reaches the member: a prepare changes nothing (the backlog limits can
// still be set, the group listeners stay, no advisory); any other action settles the limits,
// and a member that never was the scheduler raises no INACTIVE.
TEST_F(CmqTimers, APrepareActionChangesNothing)
{
    struct Case {
        zinqftAction action;
        zinq_status limitAfter;
    };
    const Case kCases[] = {{ZINQFT_PREPARE_TO_ACTIVATE, ZINQ_OK},
                           {ZINQFT_DEACTIVATE, ZINQ_NOT_PERMITTED}};
    for (const auto &c : kCases) {
        // An activation far beyond the test: the election itself decides nothing meanwhile.
        const int m = member(c.action == ZINQFT_DEACTIVATE ? "Q.ACT.D" : "Q.ACT.P", 1, 1, 3, 5, 120);
        {
            CmRecord rec(at(m).cm);
            _zinqcmq_FTActionCB(0, rec->cmName, c.action, rec.get());
        }
        EXPECT_EQ(zinqcmTransport_SetTaskBacklogLimit(at(m).cm, 0, 5), c.limitAfter) << c.action;
        record(m, [&](_zinqcmqTransport q) {
            EXPECT_NE(q->statusId, 0u) << c.action;
            EXPECT_NE(q->certifiedId, 0u) << c.action;
            EXPECT_FALSE(_zinqcmq_IsScheduler(q)) << c.action;
            return 0;
        });
        // An advisory would be on the test's queue by now; absence is looked at after a while.
        EXPECT_FALSE(dispatchUntil([&] { return at(m).count("QUEUE.SCHEDULER") != 0; }, 0.5))
            << c.action;
    }
}

// A query on "_QZCMQ.SCHEDULER_QUERY.<q>" is answered by every worker that has announced, to
// the query's reply subject, with its status.
TEST_F(CmqTimers, EveryAnnouncedWorkerAnswersASchedulersQuery)
{
    const int a = member("Q.QRY", 3, 7, 0);
    const int b = member("Q.QRY", 2, 4, 0);
    listen(a, "Q.QRY.DATA");
    listen(b, "Q.QRY.DATA");
    const std::string ia = workerInbox(a), ib = workerInbox(b);
    ASSERT_TRUE(dispatchUntil([&] { return statusesOf("Q.QRY", ia) > 0 && statusesOf("Q.QRY", ib) > 0; }));
    char inbox[256];
    ASSERT_EQ(zinqTransport_CreateInbox(watcher_, inbox, sizeof inbox), ZINQ_OK);
    std::vector<Seen> answers;
    zinqEvent l = 0;
    ASSERT_EQ(zinqEvent_CreateListener(
                  &l, queue_,
                  [](zinqEvent, zinqMsg msg, void *closure) {
                      Seen s;
                      const char *text = nullptr;
                      if (zinqMsg_GetReplySubject(msg, &text) == ZINQ_OK && text != nullptr)
                          s.reply = text;
                      s.fields = zinqtest::readAdvisory(msg);
                      static_cast<std::vector<Seen> *>(closure)->push_back(s);
                  },
                  watcher_, inbox, &answers),
              ZINQ_OK);
    sendPlain("_QZCMQ.SCHEDULER_QUERY.Q.QRY", 0, inbox);
    ASSERT_TRUE(dispatchUntil([&] { return answers.size() >= 2; }));
    std::map<std::string, std::pair<std::string, std::string>> got;
    for (const auto &s : answers) got[s.reply] = {s.fields.field("max"), s.fields.field("weight")};
    EXPECT_EQ(got[ia], std::make_pair(std::string("7"), std::string("3")));
    EXPECT_EQ(got[ib], std::make_pair(std::string("4"), std::string("2")));
    zinqEvent_DestroyEx(l, nullptr);
}

// A worker that no task reaches announces its unchanged status again at each lonely check.
TEST_F(CmqTimers, ALonelyWorkerAnnouncesItselfAgain)
{
    scale("0.05"); // checks every half second
    const int w = member("Q.LONELY", 1, 3, 0);
    listen(w, "Q.LONELY.DATA");
    const std::string inbox = workerInbox(w);
    ASSERT_TRUE(dispatchUntil([&] { return statusesOf("Q.LONELY", inbox) > 0; }));
    const size_t first = statusesOf("Q.LONELY", inbox);
    ASSERT_TRUE(dispatchUntil([&] { return statusesOf("Q.LONELY", inbox) >= first + 3; }));
    for (const auto &s : on("_QZCMQ.WORKER_STATUS.Q.LONELY")) {
        if (s.reply == inbox) {
            EXPECT_EQ(s.fields.field("max"), "3");
        }
    }
}

// A worker that never accepts: after ten task checks its task goes to another worker with the
// reason "process accept failure", and the message is completed there.
TEST_F(CmqTimers, ATaskNotAcceptedGoesToAnotherWorker)
{
    scale("0.2"); // a task check every 0.2 s: ten of them in 2 s
    const int s = member("Q.ACC", 1, 0, 5);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    const int w = member("Q.ACC", 1, 10, 0);
    listen(s, "Q.ACC.DATA");
    listen(w, "Q.ACC.DATA");
    // The mute worker: a plain client that announces a heavier worker and only listens.
    char mute[256];
    ASSERT_EQ(zinqTransport_CreateInbox(watcher_, mute, sizeof mute), ZINQ_OK);
    std::atomic<int> tasks{0};
    zinqEvent l = 0;
    ASSERT_EQ(zinqEvent_CreateListener(
                  &l, queue_,
                  [](zinqEvent, zinqMsg, void *c) { static_cast<std::atomic<int> *>(c)->fetch_add(1); },
                  watcher_, mute, &tasks),
              ZINQ_OK);
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(watcher_, queue_));
    ASSERT_NO_FATAL_FAILURE(announceWorker(watcher_, "Q.ACC", mute, 10, 9, "Q.ACC.DATA"));
    ASSERT_TRUE(schedulerKnows(s, 3));

    const zinqcmTransport pub = publisher("PUB.ACC", "Q.ACC", "Q.ACC.DATA");
    sendCertified(pub, "Q.ACC.DATA");
    ASSERT_TRUE(dispatchUntil([&] { return tasks.load() == 1 && at(w).got.size() == 1; }))
        << tasks.load() << " " << at(w).got.size();
    std::vector<std::string> reasons;
    for (const auto &a : at(s).advisories)
        if (a.subject == "_QZ.WARN.QZCM.QUEUE.SCHEDULER.REASSIGN.Q.ACC") reasons.push_back(a.field("reason"));
    ASSERT_FALSE(reasons.empty());
    EXPECT_EQ(reasons.front(), "process accept failure");
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.ACC.DATA") == 0; }));
    // The mute worker is no longer one.
    EXPECT_EQ(record(s, [&](_zinqcmqTransport q) {
                  return _zinqcmqScheduler_FindMember(q->schedId, mute + 7) != nullptr;
              }),
              false);
    zinqEvent_DestroyEx(l, nullptr);
}

// A new scheduler without a former one: its request is repeated once after a reception wait
// without messages, and the reception ends after the next wait; never a third request.
TEST_F(CmqTimers, ARequestIsRepeatedOnceInAMembersLife)
{
    scale("0.1"); // receptions of 1.5 s
    const int s = member("Q.REQ", 1, 1, 5);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    const std::string inbox = record(s, [](_zinqcmqTransport q) { return std::string(q->redirectInbox); });
    // Requests are sent only while the reception runs: once it has ended the count is final.
    ASSERT_TRUE(dispatchUntil([&] {
        return record(s, [](_zinqcmqTransport q) { return q->redirectId == 0; });
    }));
    auto requests = [&] {
        size_t n = 0;
        for (const auto &r : on("_QZCMQ.REDIRECT.Q.REQ")) n += r.reply == inbox;
        return n;
    };
    ASSERT_TRUE(dispatchUntil([&] { return requests() >= 2; }));
    EXPECT_EQ(requests(), 2u);
}

// A scheduler that steps down with waiting messages without certification, and that nobody
// asks: it drops them after the request wait, each with its number and subject.
TEST_F(CmqTimers, WaitingMessagesNobodyAsksForAreDroppedWithAWord)
{
    scale("0.1"); // a request wait of 3 s
    LogCapture log;
    const int s = member("Q.NOREQ", 1, 0, 5);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    listen(s, "Q.NOREQ.DATA");
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(at(s).transport, queue_));
    for (zinq_u32 i = 0; i < 2; ++i) sendPlain("Q.NOREQ.DATA", i);
    ASSERT_TRUE(dispatchUntil([&] { return waiting(s) == 2; }));
    {
        CmRecord rec(at(s).cm);
        _zinqcmq_FTActionCB(0, rec->cmName, ZINQFT_DEACTIVATE, rec.get());
    }
    EXPECT_EQ(waiting(s), 0u);
    ASSERT_TRUE(dispatchUntil([&] {
        return record(s, [](_zinqcmqTransport q) { return q->diagnosticTimer1 == 0; });
    }));
    const std::string said = log.text();
    for (const char *line : {"drops the waiting message dqsn=", "on Q.NOREQ.DATA: no new scheduler asked for it"})
        EXPECT_NE(said.find(line), std::string::npos) << said;
    EXPECT_EQ(record(s, [](_zinqcmqTransport q) { return q->redirectMessages == nullptr; }), true);
}

// A handed-over message as the played new scheduler reads it: the test's number in "n", and
// the acknowledgement inbox the envelope names in "cmret" ("" when it names none).
struct Handed {
    zinq_u32 n = 0;
    std::string ack;
};
Handed readHanded(zinqMsg msg)
{
    Handed h;
    zinqMsg_GetU32Ex(msg, "n", &h.n, 0);
    char ack[ZINQCM_SUBJECT_TEXT] = "";
    if (_zinqMsg_ConvertDataToEnvelope(msg) == ZINQ_OK &&
        _zinqcm_ReadSubject(msg, "cmret", ack, sizeof ack) == ZINQ_OK)
        h.ack = ack;
    return h;
}
// An empty message to an acknowledgement inbox, as a scheduler acknowledges a handed-over one.
void acknowledge(zinqTransport t, const std::string &to)
{
    zinqMsg a = nullptr;
    if (zinqMsg_Create(&a) != ZINQ_OK) return;
    if (zinqMsg_SetSendSubject(a, to.c_str()) == ZINQ_OK) zinqTransport_Send(t, a);
    zinqMsg_Destroy(a);
}

void onLeft(zinqcmTransport, void *closure)
{
    static_cast<std::atomic<int> *>(closure)->fetch_add(1);
}

// A leaving scheduler's hand-over to a scheduler the test plays: a request naming the member's
// own request inbox is ignored; the messages go one at a time, each after the previous one's
// acknowledgement to its "cmret"; an unacknowledged one is sent again after the wait; the leave
// completes when the last is acknowledged.
TEST_F(CmqTimers, AHandOverGoesOneAcknowledgedMessageAtATime)
{
    scale("0.2"); // acknowledgement waits of 2 s
    // An activation of 2 s: a leaving scheduler waits twice that for a request.
    const int s = member("Q.PACE", 1, 0, 5, 0.5, 2);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    listen(s, "Q.PACE.DATA");
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(at(s).transport, queue_));
    for (zinq_u32 i = 0; i < 3; ++i) sendPlain("Q.PACE.DATA", i);
    ASSERT_TRUE(dispatchUntil([&] { return waiting(s) == 3; }));
    const std::string own = record(s, [](_zinqcmqTransport q) { return std::string(q->redirectInbox); });

    // The played scheduler's inbox.
    char inbox[256];
    ASSERT_EQ(zinqTransport_CreateInbox(watcher_, inbox, sizeof inbox), ZINQ_OK);
    struct Got {
        std::vector<zinq_u32> n;
        std::vector<std::string> ack;
        zinqTransport acker = 0; // once set, each copy is acknowledged as it comes
    } got;
    auto onHanded = [](zinqEvent, zinqMsg msg, void *closure) {
        auto g = static_cast<Got *>(closure);
        const Handed h = readHanded(msg);
        g->n.push_back(h.n);
        g->ack.push_back(h.ack);
        if (g->acker != 0) acknowledge(g->acker, h.ack);
    };
    zinqEvent l1 = 0, l2 = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&l1, queue_, onHanded, watcher_, inbox, &got), ZINQ_OK);
    // The played scheduler acknowledges the leaving worker's exit too.
    auto onExit = [](zinqEvent, zinqMsg msg, void *closure) {
        const char *to = nullptr;
        zinqMsg ack = nullptr;
        if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK ||
            zinqMsg_GetStringEx(msg, "FIELD_CM_RETURN_NAME", &to, 0) != ZINQ_OK ||
            zinqMsg_Create(&ack) != ZINQ_OK)
            return;
        if (zinqMsg_SetSendSubject(ack, to) == ZINQ_OK &&
            zinqMsg_AddU32Ex(ack, "QZCMQ_EXIT_ACK", 1, 0) == ZINQ_OK)
            zinqTransport_Send(*static_cast<zinqTransport *>(closure), ack);
        zinqMsg_Destroy(ack);
    };
    ASSERT_EQ(zinqEvent_CreateListener(&l2, queue_, onExit, watcher_, "_QZCMQ.WORKER_STATUS.Q.PACE",
                                       &watcher_),
              ZINQ_OK);
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(watcher_, queue_));

    // The record outlives the public id while the member leaves.
    _zinqcmTransport raw = CmRecord(at(s).cm).get();
    _zinqObjectId_Retain(raw);
    std::atomic<int> left{0};
    ASSERT_EQ(zinqcmEvent_DestroyEx(at(s).listener, ZINQ_FALSE, nullptr), ZINQ_OK);
    ASSERT_EQ(zinqcmTransport_DestroyEx(at(s).cm, onLeft, &left), ZINQ_OK);
    made_.erase(std::find(made_.begin(), made_.end(), at(s).cm));
    ASSERT_TRUE(dispatchUntil([&] {
        _zinqObjectId_Lock(raw);
        const bool stepped = (raw->flags & ZINQCM_FLAG_SCHEDULER) == 0;
        _zinqObjectId_Unlock(raw);
        return stepped;
    }));
    // A request naming the member's own request inbox, then the played scheduler's, in this
    // order: were the first answered, the second would take the running hand-over over and
    // the first message would have gone to the member itself.
    zinqMsg req = nullptr;
    ASSERT_EQ(zinqMsg_Create(&req), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(req, "_QZCMQ.REDIRECT.Q.PACE"), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetReplySubject(req, own.c_str()), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Send(watcher_, req), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetReplySubject(req, inbox), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Send(watcher_, req), ZINQ_OK);
    zinqMsg_Destroy(req);

    ASSERT_TRUE(dispatchUntil([&] { return got.n.size() == 1; }));
    // Not acknowledged: the same message again after the wait, not the next one.
    ASSERT_TRUE(dispatchUntil([&] { return got.n.size() == 2; }));
    EXPECT_EQ(got.n[0], 0u);
    EXPECT_EQ(got.n[1], 0u);
    // Now every copy is acknowledged, as a scheduler does; the second acknowledgement of the
    // first message does not count for the next one.
    got.acker = watcher_;
    for (const auto &a : std::vector<std::string>(got.ack)) acknowledge(watcher_, a);
    ASSERT_TRUE(dispatchUntil([&] { return left.load() == 1; }));
    std::vector<zinq_u32> order;
    for (zinq_u32 n : got.n)
        if (order.empty() || order.back() != n) order.push_back(n);
    EXPECT_EQ(order, (std::vector<zinq_u32>{0, 1, 2}));
    // Everything of the member goes once it has left, the election member's hold included.
    EXPECT_TRUE(dispatchUntil([&] {
        _zinqObjectId_Lock(raw);
        const bool gone = raw->cmq == nullptr;
        _zinqObjectId_Unlock(raw);
        return gone;
    }));
    zinqEvent_DestroyEx(l1, nullptr);
    zinqEvent_DestroyEx(l2, nullptr);
    _zinqObjectId_ReleaseEx(raw, ZINQ_FALSE);
}

// The first message of a hand-over cannot be sent (the member's transport refuses the first
// send to the new scheduler's inbox): the acknowledgement timer sends it again, and the
// hand-over goes on in order to its end.
TEST_F(CmqTimers, AHandOversFirstMessageIsSentAgainAfterAFailedSend)
{
    scale("0.2"); // acknowledgement waits of 2 s
    const int s = member("Q.RESEND", 1, 0, 5);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    listen(s, "Q.RESEND.DATA");
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(at(s).transport, queue_));
    for (zinq_u32 i = 0; i < 2; ++i) sendPlain("Q.RESEND.DATA", i);
    ASSERT_TRUE(dispatchUntil([&] { return waiting(s) == 2; }));

    // The played new scheduler acknowledges each message as it comes.
    char inbox[256];
    ASSERT_EQ(zinqTransport_CreateInbox(watcher_, inbox, sizeof inbox), ZINQ_OK);
    struct Played {
        zinqTransport transport = 0;
        std::vector<zinq_u32> n;
    } played;
    played.transport = watcher_;
    auto onHanded = [](zinqEvent, zinqMsg msg, void *closure) {
        auto p = static_cast<Played *>(closure);
        const Handed h = readHanded(msg);
        p->n.push_back(h.n);
        if (!h.ack.empty()) acknowledge(p->transport, h.ack);
    };
    zinqEvent l = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&l, queue_, onHanded, watcher_, inbox, &played), ZINQ_OK);
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(watcher_, queue_));

    struct Refusal {
        std::string to;
        std::atomic<int> refused{0};
    } refusal;
    refusal.to = inbox;
    auto refuseFirst = [](zinqTransport, zinqMsg *message, void *closure) -> zinq_status {
        auto r = static_cast<Refusal *>(closure);
        const char *subject = nullptr;
        if (zinqMsg_GetSendSubject(*message, &subject) != ZINQ_OK || subject == nullptr ||
            r->to != subject)
            return ZINQ_OK;
        int none = 0;
        return r->refused.compare_exchange_strong(none, 1) ? ZINQ_NOT_PERMITTED : ZINQ_OK;
    };
    zinqTransportHook hook = nullptr;
    ASSERT_EQ(zinqTransportHook_CreateSendHook(&hook, at(s).transport, refuseFirst, nullptr,
                                               &refusal),
              ZINQ_OK);
    // Hook and listener go before their closures, also when an assertion ends the test early.
    struct Detach {
        zinqTransportHook hook;
        zinqEvent listener;
        ~Detach()
        {
            zinqTransportHook_Destroy(hook);
            zinqEvent_DestroyEx(listener, nullptr);
        }
    } detach{hook, l};

    {
        CmRecord rec(at(s).cm);
        _zinqcmq_FTActionCB(0, rec->cmName, ZINQFT_DEACTIVATE, rec.get());
    }
    zinqMsg req = nullptr;
    ASSERT_EQ(zinqMsg_Create(&req), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(req, "_QZCMQ.REDIRECT.Q.RESEND"), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetReplySubject(req, inbox), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Send(watcher_, req), ZINQ_OK);
    zinqMsg_Destroy(req);

    // A slow acknowledgement may bring a second copy; never another order.
    auto order = [&] {
        std::vector<zinq_u32> o;
        for (zinq_u32 n : played.n)
            if (o.empty() || o.back() != n) o.push_back(n);
        return o;
    };
    ASSERT_TRUE(dispatchUntil([&] { return order().size() >= 2; })) << refusal.refused.load();
    EXPECT_EQ(refusal.refused.load(), 1);
    EXPECT_EQ(order(), (std::vector<zinq_u32>{0, 1}));
    // Both acknowledged: nothing is left to hand over, and the hand-over has ended.
    EXPECT_TRUE(dispatchUntil([&] {
        return record(s, [](_zinqcmqTransport q) {
            return q->schedSwitch == 0 && q->diagnosticTimer1 == 0 &&
                   (q->redirectMessages == nullptr || q->redirectMessages->nU == 0);
        });
    }));
}

// A leaving worker whose exit nobody acknowledges (no scheduler) sends its empty status six
// times, one wait of activation + 10 s apart, and then completes its leave.
TEST_F(CmqTimers, AnExitNeverAcknowledgedEndsAfterSixWaits)
{
    scale("0.05"); // waits of activation + 0.5 s
    const int w = member("Q.EXIT", 1, 1, 0, 0.1, 0.3);
    listen(w, "Q.EXIT.DATA");
    const std::string inbox = workerInbox(w);
    ASSERT_TRUE(dispatchUntil([&] { return statusesOf("Q.EXIT", inbox) > 0; }));
    std::atomic<int> left{0};
    ASSERT_EQ(zinqcmEvent_DestroyEx(at(w).listener, ZINQ_FALSE, nullptr), ZINQ_OK);
    ASSERT_EQ(zinqcmTransport_DestroyEx(at(w).cm, onLeft, &left), ZINQ_OK);
    made_.erase(std::find(made_.begin(), made_.end(), at(w).cm));
    ASSERT_TRUE(dispatchUntil([&] { return left.load() == 1; }));
    auto exits = [&] {
        size_t n = 0;
        for (const auto &s : on("_QZCMQ.WORKER_STATUS.Q.EXIT"))
            n += s.reply == inbox && s.fields.fields.empty();
        return n;
    };
    // All were sent before the leave completed.
    ASSERT_TRUE(dispatchUntil([&] { return exits() >= 6; }));
    EXPECT_EQ(exits(), 6u);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
