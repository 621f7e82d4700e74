// Certified transports in processes of their own through a real qzd, and a stranger: the test
// process as a plain client that learns their control inboxes by searching for their names and
// sends them control messages in names it invents or borrows. What the stranger can make them
// do or hold is looked at from outside: their output lines and their resident size in
// /proc/<pid>/status.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libqzcm/cm_peer.h"
#include "libqzcm/cm_stranger.h"
#include "support/child.h"
#include "support/daemon.h"
#include "support/procmem.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Peer;
using zinqtest::Stranger;
using zinqtest::StrangerHeard;

class CmStranger : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qzd_.start() > 0);
        ASSERT_TRUE(qzd_.waitReady());
        daemon_ = "tcp:127.0.0.1:" + std::to_string(qzd_.port());
        ASSERT_EQ(zinq_Open(), ZINQ_OK);
    }
    void TearDown() override
    {
        while (_zinq_IsOpen()) zinq_Close();
    }

    // PUB names LSN in advance on A.B; LSN listens there and its registration is certified.
    static void registered(Peer &pub, Peer &lsn)
    {
        pub.command("cm PUB");
        ASSERT_EQ(pub.expect("cm "), "cm 0 PUB");
        pub.command("add LSN A.B");
        ASSERT_EQ(pub.expect("added "), "added 0");
        lsn.command("cm LSN");
        ASSERT_EQ(lsn.expect("cm "), "cm 0 LSN");
        lsn.command("listen A.B");
        ASSERT_EQ(lsn.expect("listening "), "listening 0");
        ASSERT_FALSE(lsn.expect("adv _QZ.INFO.QZCM.REGISTRATION.CERTIFIED.A.B", 60).empty());
    }

    // PUB sends `n` more; LSN takes each of `from`.. in order, certified by PUB.
    static void sentAndTaken(Peer &pub, Peer &lsn, int from, int n)
    {
        pub.command("send A.B " + std::to_string(n));
        ASSERT_EQ(pub.expect("sent "), "sent 0 " + std::to_string(from + n - 1));
        for (int i = from; i < from + n; ++i)
            ASSERT_EQ(lsn.expect("got "), "got A.B PUB " + std::to_string(i));
    }

    zinqtest::Daemon qzd_{zinqtest::DaemonOptions{}};
    std::string daemon_;
    zinqtest::TempDir dir_;
};

// A stranger who learnt both control inboxes with a search tells the listener in the
// publisher's name that its registration is unknown, and then accepts the registration itself,
// a trillion messages ahead. It never saw the listener's request, so its acceptance moves
// nothing: the publisher's next messages come certified and in order, nothing is declared
// unavailable, and what the publisher hears confirmed is what the listener took.
TEST_F(CmStranger, AForgedUnknownAndAcceptanceMoveNothing)
{
    Peer pub(daemon_), lsn(daemon_);
    ASSERT_NO_FATAL_FAILURE(registered(pub, lsn));
    ASSERT_NO_FATAL_FAILURE(sentAndTaken(pub, lsn, 1, 10));

    Stranger stranger(daemon_);
    StrangerHeard pubAnn, lsnAnn;
    ASSERT_TRUE(stranger.search("PUB", &pubAnn));
    ASSERT_TRUE(stranger.search("LSN", &lsnAnn));
    stranger.send(lsnAnn.reply, pubAnn.reply, "RUN", "PUB", "A.B", true);
    stranger.send(lsnAnn.reply, pubAnn.reply, "RAC", "PUB", "A.B", true, [&](zinqMsg m) {
        zinqMsg_AddU64Ex(m, "seql", 1000000000000ull, 0);
        zinqMsg_AddU32Ex(m, "crt", pubAnn.creation, 0);
        zinqMsg_AddU32Ex(m, "inc", pubAnn.incarnation, 0);
        zinqMsg_AddU32Ex(m, "resum", 1, 0);
        // A guess at the request's number.
        zinqMsg_AddU64Ex(m, "regid", 1, 0);
    });
    // Both handled: the listener's control queue answered a search behind them.
    ASSERT_TRUE(stranger.search("LSN"));

    ASSERT_NO_FATAL_FAILURE(sentAndTaken(pub, lsn, 11, 10));
    for (;;) {
        pub.command("review A.B");
        const std::string r = pub.expect("review ");
        ASSERT_FALSE(r.empty());
        if (r.find(" LSN=20") != std::string::npos) break;
        ASSERT_FALSE(pub.expect("adv _QZ.INFO.QZCM.DELIVERY.CONFIRM.A.B", 20).empty()) << r;
    }
    EXPECT_EQ(lsn.expect("adv _QZ.ERROR.QZCM.DELIVERY.UNAVAILABLE", 1), "");
}

} // namespace

} // namespace ZINQ_TEST_UNIT
