// The fields of the queue's messages as a plain client sees them. What the active scheduler
// tells the standby members about its publishers: REGISTERED, NOT_REGISTERED (an inactive
// publisher; the certified layer's refusal forwarded), NO_RESPONSE (forwarded) and
// SCHEDULER_STATUS, and a standby's publisher record standing where the scheduler's stands.
// What goes between scheduler and workers: the task, TASK_ACCEPTED, TASK_COMPLETED and
// TASK_REJECTED.
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <set>

#include "libqz/msg/envelope.h"
#include "libqzcm/cm_script.h"
#include "libqzcm/cmproto.h"
#include "libqzcmq/cmq_support.h"

namespace ZINQ_TEST_UNIT {

namespace {

using cmqtest::announceWorker;
using cmqtest::CmqWorld;
using zinqtest::CmRecord;

std::string typeName(zinq_u8 type)
{
    switch (type) {
    case ZINQMSG_MSG: return "MSG";
    case ZINQMSG_SUBJECT: return "SUBJECT";
    case ZINQMSG_STRING: return "STRING";
    case ZINQMSG_BOOL: return "BOOL";
    case ZINQMSG_U32: return "U32";
    case ZINQMSG_U64: return "U64";
    default: return std::to_string(type);
    }
}

// A message's fields as "name:TYPE", sorted, a message field's own fields in braces.
std::string shape(zinqMsg msg)
{
    std::vector<std::string> parts;
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(msg, &count);
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsgField f;
        if (zinqMsg_GetFieldByIndex(msg, &f, i) != ZINQ_OK) continue;
        std::string part = std::string(f.name != nullptr ? f.name : "") + ":" + typeName(f.type);
        if (f.type == ZINQMSG_MSG) part += "{" + shape(f.data.msg) + "}";
        parts.push_back(part);
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const auto &p : parts) out += (out.empty() ? "" : ",") + p;
    return out;
}

class CmqMirror : public CmqWorld {
protected:
    // Shapes of what is seen on a subject, in order of arrival.
    using Shapes = std::map<std::string, std::vector<std::string>>;
    static void onShape(zinqEvent, zinqMsg msg, void *closure)
    {
        const char *subject = "";
        zinqMsg_GetSendSubject(msg, &subject);
        (*static_cast<Shapes *>(closure))[subject].push_back(shape(msg));
    }
    Shapes shapes_;
};

TEST_F(CmqMirror, StandbysHearThePublishersStateWithExactlyItsFields)
{
    const int s = member("Q.MIR", 1, 1, 5);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    const int b = member("Q.MIR", 1, 1, 1);
    listen(s, "Q.MIR.DATA");
    listen(b, "Q.MIR.DATA");
    zinqEvent plain = 0, raised = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&plain, queue_, onShape, watcher_, "_QZCMQ.>", &shapes_),
              ZINQ_OK);
    // The certified layer's own advisories at the scheduler, to compare the forwarded ones with.
    ASSERT_EQ(zinqEvent_CreateListener(&raised, queue_, onShape, at(s).transport,
                                       "_QZ.WARN.QZCM.REGISTRATION.>", &shapes_),
              ZINQ_OK);
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(watcher_, queue_));
    // A publisher silent for 5 s is dropped, at the earliest at the first check, 10 s from now:
    // the test looks at its record before.
    ASSERT_EQ(zinqcmTransport_SetPublisherInactivityDiscardInterval(at(s).cm, 5), ZINQ_OK);

    const zinqcmTransport pub = publisher("PUB.MIR", "Q.MIR", "Q.MIR.DATA");
    sendCertified(pub, "Q.MIR.DATA");
    ASSERT_TRUE(dispatchUntil([&] {
        return at(s).got.size() + at(b).got.size() == 1 && !on("_QZCMQ.REGISTERED.Q.MIR").empty();
    }));
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.MIR.DATA") == 0; }));
    // Where the publishers stand, asked for as a new member does.
    zinqMsg ann = nullptr;
    ASSERT_EQ(zinqMsg_Create(&ann), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(ann, "_QZCMQ.ANNOUNCE.Q.MIR"), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Send(watcher_, ann), ZINQ_OK);
    zinqMsg_Destroy(ann);
    ASSERT_TRUE(dispatchUntil([&] {
        const auto &st = shapes_["_QZCMQ.SCHEDULER_STATUS.Q.MIR"];
        return !st.empty() && !st.back().empty();
    }));

    // The standby stands where the scheduler stands: in sync, from the same number, with the
    // same creation, the completed message confirmed.
    struct Stand {
        zinq_u32 state = 99, creation = 0;
        zinq_u64 begin = 0, seqno = 0, ack = 0;
        bool operator==(const Stand &) const = default;
    };
    auto standOf = [&](int i) {
        Stand st;
        CmRecord rec(at(i).cm);
        _zinqcmPub p = zinqtest::publisherOf(rec.get(), "Q.MIR.DATA", "PUB.MIR");
        if (p != nullptr)
            st = {static_cast<zinq_u32>(p->state), p->creation, p->beginSeqno, p->seqno,
                  p->ackSeqno};
        return st;
    };
    ASSERT_TRUE(dispatchUntil([&] { return standOf(b) == standOf(s) && standOf(s).ack == 1; }))
        << standOf(b).ack << " " << standOf(s).ack;
    EXPECT_EQ(standOf(b).state, static_cast<zinq_u32>(cpsInSync));
    EXPECT_NE(standOf(b).creation, 0u);
    EXPECT_EQ(standOf(b).begin, 1u);

    // The inactive publisher: NOT_REGISTERED with "timeout" 1; the standby drops its record
    // without a NOT_CERTIFIED advisory.
    ASSERT_TRUE(dispatchUntil([&] { return !on("_QZCMQ.NOT_REGISTERED.Q.MIR").empty(); }, 30));
    EXPECT_EQ(on("_QZCMQ.NOT_REGISTERED.Q.MIR").front().fields.field("timeout"), "1");
    ASSERT_TRUE(dispatchUntil([&] {
        CmRecord rb(at(b).cm);
        return zinqtest::publisherOf(rb.get(), "Q.MIR.DATA", "PUB.MIR") == nullptr;
    }));
    EXPECT_EQ(at(b).count("REGISTRATION.NOT_CERTIFIED"), 0);

    // The certified layer's no-response and refusal advisories at the scheduler, as its
    // registration timer and a publisher's cancellation raise them.
    for (const char *type : {"NO_RESPONSE", "NOT_CERTIFIED"}) {
        CmRecord rs(at(s).cm);
        ASSERT_EQ(_zinqcm_GenRegAdv1(rs.get(), "Q.MIR.DATA", type, "WARN", "PUB.MIR", "sender"),
                  ZINQ_OK);
    }
    ASSERT_TRUE(dispatchUntil([&] {
        return shapes_["_QZCMQ.NOT_REGISTERED.Q.MIR"].size() == 2 &&
               shapes_["_QZCMQ.NO_RESPONSE.Q.MIR"].size() == 1;
    }));
    // The standby raises the no-response advisory as its own.
    EXPECT_TRUE(dispatchUntil([&] { return at(b).count("REGISTRATION.NO_RESPONSE") == 1; }));

    const std::string own = "_QZ.WARN.QZCM.REGISTRATION.";
    const std::string ownNoResponse = shapes_[own + "NO_RESPONSE.Q.MIR.DATA"].at(0);
    const std::string ownNotCertified = shapes_[own + "NOT_CERTIFIED.Q.MIR.DATA"].at(0);
    for (const std::string &advisory : {ownNoResponse, ownNotCertified}) {
        EXPECT_NE(advisory.find("sender:STRING"), std::string::npos) << advisory;
        EXPECT_NE(advisory.find("subject:STRING"), std::string::npos) << advisory;
    }
    struct Case {
        const char *what;
        std::string seen, expected;
    };
    const Case cases[] = {
        // "state" is the record's as the registration is accepted, before it is in sync.
        {"REGISTERED", shapes_["_QZCMQ.REGISTERED.Q.MIR"].at(0),
         "cmnam:STRING,cmret:STRING,crt:U32,inc:U32,resuming:BOOL,seql:U32,state:U32,sub:SUBJECT"},
        {"NOT_REGISTERED for inactivity", shapes_["_QZCMQ.NOT_REGISTERED.Q.MIR"].at(0),
         "sender:STRING,subject:STRING,timeout:U32"},
        {"NOT_REGISTERED forwarded", shapes_["_QZCMQ.NOT_REGISTERED.Q.MIR"].at(1), ownNotCertified},
        {"NO_RESPONSE forwarded", shapes_["_QZCMQ.NO_RESPONSE.Q.MIR"].at(0), ownNoResponse},
        {"SCHEDULER_STATUS", shapes_["_QZCMQ.SCHEDULER_STATUS.Q.MIR"].back(),
         "cmsub:MSG{cmnam:MSG{cmnam:STRING,cmret:STRING,crt:U32,inc:U32,seqno:U32,"
         "seqno_begin:U32,seqno_last_confirmed:U32},cmsub:SUBJECT}"},
    };
    for (const auto &c : cases) EXPECT_EQ(c.seen, c.expected) << c.what;

    const auto registered = on("_QZCMQ.REGISTERED.Q.MIR").at(0).fields;
    EXPECT_EQ(registered.field("cmnam"), "PUB.MIR");
    EXPECT_EQ(registered.field("seql"), "1");
    EXPECT_EQ(registered.field("state"), std::to_string(cpsRegistering));
    EXPECT_EQ(registered.field("resuming"), "0");
    zinqEvent_DestroyEx(raised, nullptr);
    zinqEvent_DestroyEx(plain, nullptr);
}

// A message's own fields as "name:TYPE", without looking into message fields.
std::set<std::string> fieldsOf(const zinqtest::Advisory &a)
{
    std::set<std::string> out;
    for (size_t i = 0; i < a.fields.size(); ++i)
        out.insert(a.fields[i].first + ":" + typeName(a.types[i]));
    return out;
}
std::set<std::string> fieldsOf(zinqMsg msg)
{
    std::set<std::string> out;
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(msg, &count);
    for (zinq_u32 i = 0; i < count; ++i) {
        zinqMsgField f;
        if (zinqMsg_GetFieldByIndex(msg, &f, i) == ZINQ_OK)
            out.insert(std::string(f.name != nullptr ? f.name : "") + ":" + typeName(f.type));
    }
    return out;
}

class CmqTaskFields : public CmqWorld {
protected:
    void TearDown() override
    {
        CmqWorld::TearDown();
        unsetenv("ZINQCMQ_TEST_TIME_SCALE");
    }
    bool schedulerKnows(int s, zinq_u32 n)
    {
        return dispatchUntil([&] {
            CmRecord rec(at(s).cm);
            auto cmq = static_cast<_zinqcmqTransport>(rec->cmq);
            return _zinqcmqScheduler_MemberCount(cmq->schedId) >= n;
        });
    }
    // The fields of what was seen on `subject` for the message numbered `seql`.
    std::set<std::string> seenFor(const std::string &subject, const char *seql)
    {
        for (const auto &s : on(subject))
            if (s.fields.field("seql") == seql) return fieldsOf(s.fields);
        return {};
    }
};

// Three messages of a certified publisher. The first goes to the worker, which accepts and
// completes it. The second goes to a heavier worker the test plays, which shows the task as it
// arrives and never accepts, so that it goes to the worker after the accept checks. The worker
// keeps the third until its listener goes, which rejects it.
TEST_F(CmqTaskFields, TasksAndWhatWorkersSayOfThemCarryExactlyTheirFields)
{
    setenv("ZINQCMQ_TEST_TIME_SCALE", "0.2", 1); // ten accept checks in 2 s
    const int s = member("Q.TF", 1, 0, 5);
    ASSERT_TRUE(dispatchUntil([&] { return at(s).count("SCHEDULER.ACTIVE") == 1; }));
    const int w = member("Q.TF", 1, 10, 0);
    listen(s, "Q.TF.DATA");
    listen(w, "Q.TF.DATA", true);
    at(w).onTask = [&](zinqMsg m) {
        zinq_u32 n = 0;
        if (zinqMsg_GetU32Ex(m, "n", &n, 0) == ZINQ_OK && n != 2) {
            EXPECT_EQ(zinqcmEvent_ConfirmMsg(at(w).listener, m), ZINQ_OK);
        }
    };
    ASSERT_TRUE(schedulerKnows(s, 2));
    const zinqcmTransport pub = publisher("PUB.TF", "Q.TF", "Q.TF.DATA");
    sendNumbered(pub, "Q.TF.DATA", 0);
    ASSERT_TRUE(dispatchUntil([&] { return !on("_QZCMQ.TASK_COMPLETED.Q.TF").empty(); }));
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.TF.DATA") == 0; }));

    // The played worker: its task's own fields, as the envelope holds them.
    char inbox[256];
    ASSERT_EQ(zinqTransport_CreateInbox(watcher_, inbox, sizeof inbox), ZINQ_OK);
    std::vector<std::set<std::string>> tasks;
    zinqEvent l = 0;
    ASSERT_EQ(zinqEvent_CreateListener(
                  &l, queue_,
                  [](zinqEvent, zinqMsg msg, void *closure) {
                      if (_zinqMsg_ConvertDataToEnvelope(msg) != ZINQ_OK) return;
                      static_cast<std::vector<std::set<std::string>> *>(closure)->push_back(
                          fieldsOf(msg));
                  },
                  watcher_, inbox, &tasks),
              ZINQ_OK);
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(watcher_, queue_));
    ASSERT_NO_FATAL_FAILURE(announceWorker(watcher_, "Q.TF", inbox, 10, 9, "Q.TF.DATA"));
    ASSERT_TRUE(schedulerKnows(s, 3));
    sendNumbered(pub, "Q.TF.DATA", 1);
    ASSERT_TRUE(dispatchUntil([&] { return tasks.size() == 1 && at(w).got.size() == 2; }))
        << tasks.size() << " " << at(w).got.size();
    zinqEvent_DestroyEx(l, nullptr);
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.TF.DATA") == 0; }));

    sendNumbered(pub, "Q.TF.DATA", 2);
    ASSERT_TRUE(dispatchUntil([&] { return at(w).got.size() == 3; }));
    ASSERT_EQ(zinqcmEvent_DestroyEx(at(w).listener, ZINQ_FALSE, nullptr), ZINQ_OK);
    ASSERT_TRUE(dispatchUntil([&] { return !on("_QZCMQ.TASK_REJECTED.Q.TF").empty(); }));

    // The task: the first send subject, the task number, and the publisher's last
    // acknowledged number (the first message), which the first task had no reason to carry.
    for (const char *field : {"cmssub:SUBJECT", "dqsn:U32", "seqh:U64"})
        EXPECT_EQ(tasks[0].count(field), 1u) << field;
    const std::string accepted = "_QZCMQ.TASK_ACCEPTED.Q.TF";
    struct Case {
        const char *what;
        std::set<std::string> seen, expected;
    };
    const Case cases[] = {
        {"accepted", seenFor(accepted, "1"),
         {"cmnam:STRING", "cmssub:SUBJECT", "dqsn:U32", "seql:U32"}},
        {"accepted with the assignment's seqh", seenFor(accepted, "2"),
         {"cmnam:STRING", "cmssub:SUBJECT", "dqsn:U32", "seql:U32", "seqh:U64"}},
        {"completed", seenFor("_QZCMQ.TASK_COMPLETED.Q.TF", "1"),
         {"cmnam:STRING", "cmssub:SUBJECT", "crt:U32", "dqsn:U32", "seql:U32"}},
        {"rejected", seenFor("_QZCMQ.TASK_REJECTED.Q.TF", "3"),
         {"cmnam:STRING", "cmssub:SUBJECT", "cmsubs:MSG", "dqsn:U32", "seql:U32"}},
    };
    for (const auto &c : cases) EXPECT_EQ(c.seen, c.expected) << c.what;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
