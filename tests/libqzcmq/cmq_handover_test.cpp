// The hand-over of waiting messages through a real qzd: a scheduler replaced by a heavier
// member gives its waiting messages without certification to the new one, in their order;
// certified ones are given again by their publishers instead.
#include "libqzcmq/cmq_support.h"

namespace ZINQ_TEST_UNIT {

namespace {

using cmqtest::CmqWorld;
using zinqtest::CmRecord;

class CmqHandOver : public CmqWorld {
protected:
    zinq_u32 waiting(int i)
    {
        zinq_u32 n = 0;
        EXPECT_EQ(zinqcmTransport_GetUnassignedMessageCount(at(i).cm, &n), ZINQ_OK);
        return n;
    }
};

TEST_F(CmqHandOver, WaitingMessagesWithoutCertificationReachTheNewSchedulerInOrder)
{
    // Schedulers without task slots, and no worker yet: what arrives waits.
    const int first = member("Q.HO", 1, 0, 1);
    ASSERT_TRUE(dispatchUntil([&] { return at(first).count("SCHEDULER.ACTIVE") == 1; }));
    listen(first, "Q.HO.DATA");
    // Messages without certification reach only subscriptions the daemon already holds.
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(at(first).transport, queue_));
    for (zinq_u32 i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(sendPlain("Q.HO.DATA", i));
    ASSERT_TRUE(dispatchUntil([&] { return waiting(first) == 3; }));

    const int second = member("Q.HO", 1, 0, 9);
    listen(second, "Q.HO.DATA");
    ASSERT_TRUE(dispatchUntil([&] {
        return at(second).count("SCHEDULER.ACTIVE") == 1 && at(first).count("SCHEDULER.INACTIVE") == 1;
    }));
    ASSERT_TRUE(dispatchUntil([&] { return waiting(second) == 3; }));
    EXPECT_EQ(waiting(first), 0u);
    // The requests went on the queue's subject with each new scheduler's request inbox, and the
    // former scheduler answered the second one's first request: it was listening before it
    // stepped down, so the hand-over did not wait for the request to be repeated. The watcher
    // gets its copy of a request on a connection of its own, apart from the former scheduler
    // that answers it: on a busy machine the copy can come after the hand-over is done.
    std::vector<cmqtest::Seen> requests;
    std::map<std::string, int> perInbox;
    dispatchUntil([&] {
        requests = on("_QZCMQ.REDIRECT.Q.HO");
        perInbox.clear();
        for (const auto &r : requests) ++perInbox[r.reply];
        return perInbox.size() >= 2;
    });
    ASSERT_FALSE(requests.empty());
    for (const auto &r : requests) EXPECT_EQ(r.reply.compare(0, 7, "_INBOX."), 0);
    ASSERT_EQ(perInbox.size(), 2u);
    EXPECT_EQ(perInbox[requests.back().reply], 1);

    const int w = member("Q.HO", 1, 10, 0);
    listen(w, "Q.HO.DATA");
    ASSERT_TRUE(dispatchUntil([&] { return at(w).got.size() == 3; }));
    EXPECT_EQ(at(w).got, (std::vector<std::string>{"Q.HO.DATA 0 n=0", "Q.HO.DATA 0 n=1",
                                                    "Q.HO.DATA 0 n=2"}));
}

TEST_F(CmqHandOver, WaitingCertifiedMessagesAreGivenAgainByTheirPublisher)
{
    const int first = member("Q.HOC", 1, 0, 1);
    ASSERT_TRUE(dispatchUntil([&] { return at(first).count("SCHEDULER.ACTIVE") == 1; }));
    listen(first, "Q.HOC.DATA");
    zinqcmTransport pub = 0;
    ASSERT_EQ(zinqcmTransport_Create(&pub, transport(), "PUB.HOC", ZINQ_FALSE, nullptr, ZINQ_FALSE,
                                     nullptr),
              ZINQ_OK);
    made_.push_back(pub);
    ASSERT_EQ(zinqcmTransport_AddListener(pub, "Q.HOC", "Q.HOC.DATA"), ZINQ_OK);
    for (zinq_u32 i = 0; i < 3; ++i) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, "Q.HOC.DATA"), ZINQ_OK);
        ASSERT_EQ(zinqcmTransport_Send(pub, m), ZINQ_OK);
        zinqMsg_Destroy(m);
    }
    ASSERT_TRUE(dispatchUntil([&] { return waiting(first) == 3; }));
    const int second = member("Q.HOC", 1, 0, 9);
    listen(second, "Q.HOC.DATA");
    ASSERT_TRUE(dispatchUntil([&] { return at(first).count("SCHEDULER.INACTIVE") == 1; }));
    EXPECT_EQ(waiting(first), 0u);
    const int w = member("Q.HOC", 1, 10, 0);
    listen(w, "Q.HOC.DATA");
    ASSERT_TRUE(dispatchUntil([&] { return at(w).got.size() == 3; }, 60));
    EXPECT_EQ(at(w).got, (std::vector<std::string>{"Q.HOC.DATA 1", "Q.HOC.DATA 2", "Q.HOC.DATA 3"}));
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.HOC.DATA") == 0; }, 60));
}

} // namespace

} // namespace ZINQ_TEST_UNIT
