// Certified delivery between separate processes through a real qzd on loopback: a publisher and
// a listener, each the certified test application, register with each other, deliver every
// message once and in order, repair losses made on purpose, confirm and answer requests.
#include <chrono>
#include <string>
#include <vector>

#include "libqzcm/cm_peer.h"
#include "support/daemon.h"
#include "zinq/status.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Peer;

class CmDelivery : public zinqtest::CmDaemonTest {
protected:
    // A publisher PUB that keeps A.B for LSN from the start, and a listener LSN on A.B that
    // has registered with it.
    void registered(Peer &pub, Peer &lsn, const std::string &subject = "A.B")
    {
        zinqtest::registerPair(pub, lsn, subject, true);
    }

    // The sequence numbers of the next `n` deliveries.
    static std::vector<std::string> deliveries(Peer &lsn, int n, const std::string &subject)
    {
        std::vector<std::string> seqs;
        for (int i = 0; i < n; ++i) {
            const std::string line = lsn.expect("got ");
            if (line.empty()) break;
            EXPECT_EQ(line.rfind("got " + subject + " PUB ", 0), 0u) << line;
            seqs.push_back(line.substr(line.rfind(' ') + 1));
        }
        return seqs;
    }

    static std::vector<std::string> numbers(int from, int to)
    {
        std::vector<std::string> out;
        for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
        return out;
    }
};

// The main road: the listener registers (RRQ, then RAC with an empty range), the sender raises
// REGISTRATION.REQUEST once, the listener DISCOVERY then CERTIFIED; 1..N arrive once each, in
// order, are confirmed with acknowledgements carrying "seql", "lcrt" and "linc", and each
// confirmation raises DELIVERY.CONFIRM at the sender.
TEST_F(CmDelivery, EveryMessageArrivesOnceInOrderAndIsConfirmed)
{
    Peer pub(daemon_), lsn(daemon_);
    pub.command("watch");
    ASSERT_EQ(pub.expect("watching"), "watching");
    registered(pub, lsn);
    const std::string rrq = lsn.expect("ctl RRQ");
    EXPECT_NE(rrq.find(" cmnam=LSN"), std::string::npos) << rrq;
    EXPECT_NE(rrq.find(" lcrt="), std::string::npos) << rrq;
    const std::string rac = pub.expect("ctl RAC");
    EXPECT_NE(rac.find(" seql=1 seqh=0"), std::string::npos) << rac;
    const std::string request = pub.expect("adv _QZ.INFO.QZCM.REGISTRATION.REQUEST.A.B");
    EXPECT_NE(request.find("subject=\"A.B\""), std::string::npos) << request;
    EXPECT_NE(request.find("listener=\"LSN\""), std::string::npos) << request;
    const std::string discovery = lsn.expect("adv _QZ.INFO.QZCM.REGISTRATION.DISCOVERY.A.B");
    EXPECT_NE(discovery.find("sender=\"PUB\""), std::string::npos) << discovery;

    constexpr int kCount = 50;
    pub.command("send A.B " + std::to_string(kCount));
    EXPECT_EQ(pub.expect("sent "), "sent 0 " + std::to_string(kCount));
    EXPECT_EQ(deliveries(lsn, kCount, "A.B"), numbers(1, kCount));
    for (int n = 1; n <= kCount; ++n) {
        const std::string confirm = pub.expect("adv _QZ.INFO.QZCM.DELIVERY.CONFIRM.A.B");
        ASSERT_FALSE(confirm.empty()) << n;
        EXPECT_NE(confirm.find("seqno=" + std::to_string(n)), std::string::npos) << confirm;
        EXPECT_NE(confirm.find("listener=\"LSN\""), std::string::npos) << confirm;
    }
    // Acknowledgements are batched: each carries a higher position, the last one all.
    std::vector<unsigned long> acked;
    for (std::string ack; !(ack = lsn.expect("ctl ACK", acked.empty() ? 20 : 1)).empty();) {
        EXPECT_NE(ack.find(" lcrt="), std::string::npos) << ack;
        EXPECT_NE(ack.find(" linc=1"), std::string::npos) << ack;
        acked.push_back(std::stoul(ack.substr(ack.find(" seql=") + 6)));
        if (acked.back() == kCount) break;
    }
    ASSERT_FALSE(acked.empty());
    EXPECT_EQ(acked.back(), static_cast<unsigned long>(kCount));
    EXPECT_LT(acked.size(), static_cast<size_t>(kCount));
    for (size_t i = 1; i < acked.size(); ++i) EXPECT_GT(acked[i], acked[i - 1]);
    EXPECT_TRUE(lsn.expect("adv _QZ.INFO.QZCM.REGISTRATION.REQUEST", 0.2).empty());
    EXPECT_TRUE(pub.expect("adv _QZ.INFO.QZCM.REGISTRATION.REQUEST", 0.2).empty());
}

// Message 2 of 1..3 lost at the publisher: 3 is held, the listener asks for 2..2, the
// publisher resends it point to point with the subject it was published on and the remaining
// time limit, the listener accepts it, and 1, 2, 3 are delivered in order.
TEST_F(CmDelivery, AMessageLostAtThePublisherIsAskedForAndResent)
{
    Peer pub(daemon_), lsn(daemon_);
    registered(pub, lsn);
    pub.command("drop 2");
    ASSERT_EQ(pub.expect("dropping"), "dropping");
    pub.command("send A.B 3");
    EXPECT_EQ(pub.expect("sent "), "sent 0 3");
    EXPECT_EQ(deliveries(lsn, 3, "A.B"), numbers(1, 3));
    const std::string nak = lsn.expect("ctl NAK");
    EXPECT_NE(nak.find(" seql=2 seqh=2"), std::string::npos) << nak;
    const std::string resend = lsn.expect("resend ");
    EXPECT_EQ(resend, "resend 2 cmsub=A.B cmssub=A.B cmttl=0");
    const std::string acc = lsn.expect("ctl ACC");
    EXPECT_NE(acc.find(" msgaccsize="), std::string::npos) << acc;
    EXPECT_TRUE(lsn.expect("got ", 0.3).empty());
}

// A stretch lost on the way in (a delivery hook at the listener) is asked for at once and
// resent one by one as the listener accepts and confirms.
TEST_F(CmDelivery, AStretchLostOnTheWayInIsRepaired)
{
    Peer pub(daemon_), lsn(daemon_);
    registered(pub, lsn);
    lsn.command("skip 5 9");
    ASSERT_EQ(lsn.expect("skipping"), "skipping");
    pub.command("send A.B 12");
    EXPECT_EQ(pub.expect("sent "), "sent 0 12");
    EXPECT_EQ(deliveries(lsn, 12, "A.B"), numbers(1, 12));
    EXPECT_NE(lsn.expect("ctl NAK").find(" seql=5 seqh=9"), std::string::npos);
    for (int n = 5; n <= 9; ++n) {
        const std::string resend = lsn.expect("resend ");
        EXPECT_EQ(resend.rfind("resend " + std::to_string(n) + " ", 0), 0u) << resend;
    }
    EXPECT_TRUE(lsn.expect("got ", 0.3).empty());
}

// A certified request goes out through a temporary certified inbox ("tmpinbox" only while it
// is sent); the replier names the requester as a listener of that inbox at once, so the reply
// is kept until the requester confirms it. Without a replier the request times out.
TEST_F(CmDelivery, ACertifiedRequestGetsItsReplyKeptUntilConfirmed)
{
    Peer replier(daemon_), requester(daemon_);
    replier.command("cm REPLIER");
    ASSERT_EQ(replier.expect("cm "), "cm 0 REPLIER");
    replier.command("replier S.REQ");
    ASSERT_EQ(replier.expect("replying "), "replying 0");
    requester.command("cm REQUESTER");
    ASSERT_EQ(requester.expect("cm "), "cm 0 REQUESTER");
    requester.command("request S.REQ 30");
    EXPECT_EQ(requester.expect("reply ", 40), "reply 0 r");
    const std::string confirm = replier.expect("adv _QZ.INFO.QZCM.DELIVERY.CONFIRM._INBOX.");
    EXPECT_NE(confirm.find("listener=\"REQUESTER\""), std::string::npos) << confirm;
    EXPECT_NE(confirm.find("seqno=1"), std::string::npos) << confirm;
    const std::string closed = replier.expect("adv _QZ.INFO.QZCM.REGISTRATION.CLOSED._INBOX.");
    EXPECT_NE(closed.find("listener=\"REQUESTER\""), std::string::npos) << closed;

    requester.command("request S.NOBODY 1");
    EXPECT_EQ(requester.expect("reply ", 30), "reply " + std::to_string(ZINQ_TIMEOUT) + " -");
}

// The review every 120 seconds, with the publisher's timers' clock moved forward: a listener
// that never confirms is asked to (RAK) and reported (DELIVERY.NO_RESPONSE) from the second
// review on.
TEST_F(CmDelivery, TheReviewChasesAListenerInAnotherProcess)
{
    Peer pub(daemon_), lsn(daemon_);
    pub.command("watch");
    ASSERT_EQ(pub.expect("watching"), "watching");
    pub.command("cm PUB");
    ASSERT_EQ(pub.expect("cm "), "cm 0 PUB");
    pub.command("add LSN A.B");
    ASSERT_EQ(pub.expect("added "), "added 0");
    lsn.command("cm LSN");
    ASSERT_EQ(lsn.expect("cm "), "cm 0 LSN");
    lsn.command("listen A.B explicit");
    ASSERT_EQ(lsn.expect("listening "), "listening 0");
    ASSERT_FALSE(lsn.expect("adv _QZ.INFO.QZCM.REGISTRATION.CERTIFIED.A.B").empty());
    pub.command("send A.B 3");
    EXPECT_EQ(pub.expect("sent "), "sent 0 3");
    EXPECT_EQ(deliveries(lsn, 3, "A.B"), numbers(1, 3));
    pub.command("clock 120");
    ASSERT_FALSE(pub.expect("clock ").empty());
    EXPECT_TRUE(pub.expect("adv _QZ.WARN.QZCM.DELIVERY.NO_RESPONSE.LSN", 1).empty());
    pub.command("clock 120");
    ASSERT_FALSE(pub.expect("clock ").empty());
    const std::string warning = pub.expect("adv _QZ.WARN.QZCM.DELIVERY.NO_RESPONSE.LSN");
    EXPECT_NE(warning.find("listener=\"LSN\""), std::string::npos) << warning;
    const std::string rak = pub.expect("ctl RAK");
    EXPECT_NE(rak.find(" seql=3"), std::string::npos) << rak;
    // Confirmed at last, the listener is no longer chased.
    for (int n = 1; n <= 3; ++n) {
        lsn.command("confirm " + std::to_string(n));
        EXPECT_EQ(lsn.expect("confirmed "), "confirmed 0") << n;
    }
    lsn.command("confirm 3");
    EXPECT_EQ(lsn.expect("confirmed "), "confirmed " + std::to_string(ZINQ_NOT_PERMITTED));
    EXPECT_FALSE(pub.expect("adv _QZ.INFO.QZCM.DELIVERY.COMPLETE.A.B").empty());
}

// Losses the listener's own hooks make: what it sends and what it is given.
using CmLoss = CmDelivery;

// One lost retransmission request, or one lost resend, costs the listener seconds: the request
// that brought nothing in goes again.
TEST_F(CmLoss, ALostRequestOrResendCostsSeconds)
{
    struct Case {
        const char *what, *subject, *publisherDrops, *listenerDrops;
    };
    const Case cases[] = {
        {"the request is lost", "L.NAK", "drop 2", "dropctl NAK"},
        {"the resend is lost", "L.RESEND", "drop 2 2", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Peer pub(daemon_), lsn(daemon_);
        ASSERT_NO_FATAL_FAILURE(registered(pub, lsn, c.subject));
        pub.command(c.publisherDrops);
        ASSERT_EQ(pub.expect("dropping"), "dropping");
        if (c.listenerDrops != nullptr) {
            lsn.command(c.listenerDrops);
            ASSERT_EQ(lsn.expect("droppingctl"), "droppingctl");
        }
        pub.command(std::string("send ") + c.subject + " 4");
        ASSERT_EQ(pub.expect("sent "), "sent 0 4");
        EXPECT_EQ(deliveries(lsn, 4, c.subject), numbers(1, 4));
    }
}

// 3 000 messages while the listener loses a tenth of what it is given and of what it sends
// (data, requests, resends, acknowledgements alike): every one arrives, once and in order,
// within two minutes. A last message sent after the losses ends tells the listener of any lost
// at the tail.
TEST_F(CmLoss, ThreeThousandMessagesArriveInOrderWithATenthLostBothWays)
{
    Peer pub(daemon_), lsn(daemon_);
    ASSERT_NO_FATAL_FAILURE(registered(pub, lsn));
    lsn.command("lose 10 7");
    ASSERT_EQ(lsn.expect("losing"), "losing");
    const auto start = std::chrono::steady_clock::now();
    pub.command("send A.B 3000");
    ASSERT_EQ(pub.expect("sent ", 60), "sent 0 3000");
    lsn.command("lose 0");
    pub.command("send A.B 1");
    ASSERT_EQ(pub.expect("sent "), "sent 0 3001");
    std::vector<std::string> got;
    while (got.size() < 3001) {
        const double left =
            120 - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string line = left > 0 ? lsn.expect("got ", left) : "";
        if (line.empty()) break;
        got.push_back(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(got, numbers(1, 3001));
}

} // namespace

} // namespace ZINQ_TEST_UNIT
