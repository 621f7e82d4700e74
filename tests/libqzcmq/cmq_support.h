// Distributed queue tests: a qzd on loopback, members in the test process (each on a transport
// of its own, so that the advisories it raises inside the process are its own), a plain client
// that records the queue's traffic on "_QZCMQ.>", and a certified publisher.
#pragma once

#include <signal.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libqzcm/cm_support.h"
#include "libqzcm/cmq.h"
#include "support/daemon.h"
#include "support/dispatch.h"
#include "support/subscribed.h"
#include "zinq/cmq.h"
#include "zinq/zinq.h"

namespace cmqtest {

using zinqtest::Advisory;

// One message as a plain client saw it: subject, reply subject, fields as text.
struct Seen {
    std::string subject, reply;
    Advisory fields;
};

// A worker status forged by a plain client on `t`: it announces to `queue` a worker with the
// inbox `inbox`, `max` task slots and the weight `weight`, listening on `data`.
inline void announceWorker(zinqTransport t, const std::string &queue, const char *inbox,
                           zinq_u32 max, zinq_u32 weight, const char *data)
{
    zinqMsg st = nullptr, subs = nullptr;
    ASSERT_EQ(zinqMsg_Create(&st), ZINQ_OK);
    ASSERT_EQ(zinqMsg_Create(&subs), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(st, ("_QZCMQ.WORKER_STATUS." + queue).c_str()), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetReplySubject(st, inbox), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddU32Ex(st, "max", max, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddU32Ex(st, "weight", weight, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddU8Ex(subs, data, ZINQCMQ_SUB_ADD, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddMsgEx(st, "cmsubs", subs, 0), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Send(t, st), ZINQ_OK);
    zinqMsg_Destroy(subs);
    zinqMsg_Destroy(st);
}

class CmqWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qzd_.start() > 0);
        ASSERT_TRUE(qzd_.waitReady()) << qzd_.log() << qzd_.err();
        daemon_ = "tcp:127.0.0.1:" + std::to_string(qzd_.port());
        ASSERT_EQ(zinq_Open(), ZINQ_OK);
        ASSERT_EQ(zinqQueue_Create(&queue_), ZINQ_OK);
        watcher_ = transport();
        ASSERT_EQ(zinqEvent_CreateListener(&watch_, queue_, onSeen, watcher_, "_QZCMQ.>", this),
                  ZINQ_OK);
        // The elections' traffic too: heartbeats measure out activation intervals.
        ASSERT_EQ(zinqEvent_CreateListener(&watchFt_, queue_, onSeen, watcher_, "_QZFT.>", this),
                  ZINQ_OK);
        ASSERT_TRUE(zinqtest::waitUntilSubscribed(watcher_, queue_));
    }
    void TearDown() override
    {
        for (zinqcmTransport cm : made_) zinqcmTransport_Destroy(cm);
        made_.clear();
        while (_zinq_IsOpen()) zinq_Close();
    }

    zinqTransport transport()
    {
        zinqTransport t = 0;
        EXPECT_EQ(zinqTransport_Create(&t, nullptr, nullptr, daemon_.c_str()), ZINQ_OK);
        return t;
    }

    // A member on a transport of its own; its advisories are kept under its index.
    int member(const char *queue, zinq_u32 workerWeight, zinq_u32 tasks, zinq_u16 schedWeight,
               double heartbeat = 0.2, double activation = 0.7)
    {
        Member m;
        m.transport = transport();
        m.world = this;
        members_.push_back(std::make_unique<Member>(m));
        Member &mm = *members_.back();
        EXPECT_EQ(zinqEvent_CreateListener(&mm.advId, queue_, onAdvisory, mm.transport,
                                           "_QZ.*.QZCM.>", &mm),
                  ZINQ_OK);
        EXPECT_EQ(zinqcmTransport_CreateDistributedQueueEx(&mm.cm, mm.transport, queue, workerWeight,
                                                           tasks, schedWeight, heartbeat, activation),
                  ZINQ_OK);
        made_.push_back(mm.cm);
        return static_cast<int>(members_.size()) - 1;
    }

public:
    struct Member {
        zinqTransport transport = 0;
        zinqcmTransport cm = 0;
        zinqEvent advId = 0;
        CmqWorld *world = nullptr;
        std::vector<Advisory> advisories;
        std::vector<std::string> got; // "<subject> <seql>" per task the application saw
        zinqcmEvent listener = 0;
        std::function<void(zinqMsg)> onTask; // runs inside the listener's callback
        int count(const std::string &part) const
        {
            int n = 0;
            for (const auto &a : advisories) n += a.subject.find(part) != std::string::npos;
            return n;
        }
    };

protected:
    Member &at(int i) { return *members_[static_cast<size_t>(i)]; }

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

    // `n` certified messages on `subject` from a publisher made by publisher().
    void sendCertified(zinqcmTransport pub, const char *subject, int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            zinqMsg m = nullptr;
            ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
            ASSERT_EQ(zinqMsg_SetSendSubject(m, subject), ZINQ_OK);
            ASSERT_EQ(zinqcmTransport_Send(pub, m), ZINQ_OK);
            zinqMsg_Destroy(m);
        }
    }

    // A message on `subject` numbered `n` in its field "n" (onTask shows the number), with
    // `reply` if given: certified from a publisher made by publisher(), or, when `pub` is 0,
    // without certification from the watcher.
    void sendNumbered(zinqcmTransport pub, const char *subject, zinq_u32 n,
                      const char *reply = nullptr)
    {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, subject), ZINQ_OK);
        if (reply != nullptr) {
            ASSERT_EQ(zinqMsg_SetReplySubject(m, reply), ZINQ_OK);
        }
        ASSERT_EQ(zinqMsg_AddU32Ex(m, "n", n, 0), ZINQ_OK);
        if (pub != 0) {
            ASSERT_EQ(zinqcmTransport_Send(pub, m), ZINQ_OK);
        } else {
            ASSERT_EQ(zinqTransport_Send(watcher_, m), ZINQ_OK);
        }
        zinqMsg_Destroy(m);
    }
    void sendPlain(const char *subject, zinq_u32 n, const char *reply = nullptr)
    {
        sendNumbered(0, subject, n, reply);
    }

    // A certified listener of member i on `subject`; each message is counted in `got`.
    void listen(int i, const char *subject, bool explicitConfirm = false)
    {
        Member &m = at(i);
        ASSERT_EQ(zinqcmEvent_CreateListener(&m.listener, queue_, onTask, m.cm, subject, &m),
                  ZINQ_OK);
        if (explicitConfirm) {
            ASSERT_EQ(zinqcmEvent_SetExplicitConfirm(m.listener), ZINQ_OK);
        }
    }

    bool dispatchUntil(const std::function<bool()> &done, double seconds = 30)
    {
        return zinqtest::dispatchUntil(queue_, done, seconds);
    }

    std::vector<Seen> on(const std::string &prefix) const
    {
        std::vector<Seen> found;
        for (const auto &s : seen_)
            if (s.subject.compare(0, prefix.size(), prefix) == 0) found.push_back(s);
        return found;
    }

    static void onSeen(zinqEvent, zinqMsg msg, void *closure)
    {
        Seen s;
        const char *text = nullptr;
        if (zinqMsg_GetSendSubject(msg, &text) == ZINQ_OK) s.subject = text;
        if (zinqMsg_GetReplySubject(msg, &text) == ZINQ_OK && text != nullptr) s.reply = text;
        s.fields = zinqtest::readAdvisory(msg);
        static_cast<CmqWorld *>(closure)->seen_.push_back(s);
    }
    static void onAdvisory(zinqEvent, zinqMsg msg, void *closure)
    {
        static_cast<Member *>(closure)->advisories.push_back(zinqtest::readAdvisory(msg));
    }
    static void onTask(zinqcmEvent, zinqMsg msg, void *closure)
    {
        auto m = static_cast<Member *>(closure);
        const char *subject = "";
        zinqMsg_GetSendSubject(msg, &subject);
        zinq_u64 seq = 0;
        zinqMsg_GetCMSequence(msg, &seq);
        std::string line = std::string(subject) + " " + std::to_string(seq);
        // A message numbered by the test in "n" shows its number.
        zinq_u32 n = 0;
        if (zinqMsg_GetU32Ex(msg, "n", &n, 0) == ZINQ_OK) line += " n=" + std::to_string(n);
        m->got.push_back(line);
        if (m->onTask) m->onTask(msg);
    }

    zinqtest::Daemon qzd_{zinqtest::DaemonOptions{}};
    std::string daemon_;
    zinqQueue queue_ = 0;
    zinqTransport watcher_ = 0;
    zinqEvent watch_ = 0, watchFt_ = 0;
    std::vector<Seen> seen_;
    std::vector<std::unique_ptr<Member>> members_;
    std::vector<zinqcmTransport> made_;
};

} // namespace cmqtest
