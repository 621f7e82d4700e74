// The ledger between separate processes through a real qzd on loopback: a sender with a
// ledger killed with SIGKILL and started again resumes its identity and what it still owes; a
// listener with a ledger and requestOld resumes each publisher where it stopped; a held ledger
// cannot be opened by a second process; a stream survives kills at random moments.
#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "libqzcm/cm_peer.h"
#include "support/child.h"
#include "support/daemon.h"
#include "zinq/status.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Peer;

// The value of " <name>=<value>" in a line, "" when absent.
std::string valueOf(const std::string &line, const std::string &name)
{
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + name.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

std::string seqOf(const std::string &got)
{
    return got.substr(got.rfind(' ') + 1);
}

// Waits until the sender's review shows LSN's confirmation of `n` on A.B (each confirmation
// raises an advisory, which the wait is on).
void waitConfirmed(Peer &pub, int n)
{
    for (;;) {
        pub.command("review A.B");
        const std::string r = pub.expect("review ");
        ASSERT_FALSE(r.empty());
        if (r.find(" LSN=" + std::to_string(n)) != std::string::npos) return;
        ASSERT_FALSE(pub.expect("adv _QZ.INFO.QZCM.DELIVERY.CONFIRM.A.B", 20).empty()) << r;
    }
}

class CmLedgerSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qzd_.start() > 0);
        ASSERT_TRUE(qzd_.waitReady());
        daemon_ = "tcp:127.0.0.1:" + std::to_string(qzd_.port());
    }

    // A sender PUB with the ledger, watching its control messages; its announcement's line.
    std::string startSender(Peer &pub)
    {
        pub.command("watch");
        EXPECT_EQ(pub.expect("watching"), "watching");
        pub.command("cm PUB ledger=" + pubLedger_);
        EXPECT_EQ(pub.expect("cm "), "cm 0 PUB");
        return pub.expect("ctl ANN");
    }

    // PUB names LSN in advance; LSN listens on A.B with explicit confirmations; 1..10 are sent
    // and delivered, 1..4 confirmed and the confirmation seen at PUB.
    static void tenSentFourConfirmed(Peer &pub, Peer &lsn)
    {
        pub.command("add LSN A.B");
        ASSERT_EQ(pub.expect("added "), "added 0");
        lsn.command("cm LSN");
        ASSERT_EQ(lsn.expect("cm "), "cm 0 LSN");
        lsn.command("listen A.B explicit");
        ASSERT_EQ(lsn.expect("listening "), "listening 0");
        ASSERT_FALSE(lsn.expect("adv _QZ.INFO.QZCM.REGISTRATION.CERTIFIED.A.B").empty());
        pub.command("send A.B 10");
        ASSERT_EQ(pub.expect("sent "), "sent 0 10");
        for (int n = 1; n <= 10; ++n) ASSERT_EQ(seqOf(lsn.expect("got ")), std::to_string(n));
        for (int n = 1; n <= 4; ++n) {
            lsn.command("confirm " + std::to_string(n));
            ASSERT_EQ(lsn.expect("confirmed "), "confirmed 0");
        }
        ASSERT_NO_FATAL_FAILURE(waitConfirmed(pub, 4));
    }

    zinqtest::Daemon qzd_{zinqtest::DaemonOptions{}};
    std::string daemon_;
    zinqtest::TempDir dir_;
    std::string pubLedger_ = dir_.file("pub.ledger");
};

// A ledger held by a process cannot be opened by another: the record file's status and no
// transport. Destroying the ordinary transport closes the ledger.
TEST_F(CmLedgerSystem, AHeldLedgerBelongsToOneProcess)
{
    Peer first(daemon_), second(daemon_);
    first.command("cm PUB ledger=" + pubLedger_);
    ASSERT_EQ(first.expect("cm "), "cm 0 PUB");
    second.command("cm PUB ledger=" + pubLedger_);
    EXPECT_EQ(second.expect("cm "), "cm " + std::to_string(ZINQ_NOT_PERMITTED) + " ");
    first.command("ledgername");
    EXPECT_EQ(first.expect("ledgername "), "ledgername 0 " + pubLedger_);
    first.command("endtransport");
    EXPECT_EQ(first.expect("ended "), "ended 0");
    first.command("ledgername");
    EXPECT_EQ(first.expect("ledgername "), "ledgername " + std::to_string(ZINQ_ARG_CONFLICT) + " -");
    first.command("syncledger");
    EXPECT_EQ(first.expect("synced "), "synced " + std::to_string(ZINQ_INVALID_ARG));
    // Closed with the ordinary transport: another process may open it now.
    second.command("cm PUB ledger=" + pubLedger_);
    EXPECT_EQ(second.expect("cm "), "cm 0 PUB");
}

// The sender sends 1..10 to a listener that confirms up to 4; the listener is destroyed without
// cancelling (its agreement kept); the sender is killed and started again: same creation, one
// more incarnation; the listener listens again, registers on the announcement, and 5..10 come
// again point to point with the restarted sender's control inbox in "cmret", each once, in
// order, none of 1..4.
TEST_F(CmLedgerSystem, AKilledSenderResumesWhatTheListenerHadNotConfirmed)
{
    Peer lsn(daemon_);
    auto pub = std::make_unique<Peer>(daemon_);
    const std::string ann1 = startSender(*pub);
    ASSERT_EQ(valueOf(ann1, "inc"), "1") << ann1;
    ASSERT_NO_FATAL_FAILURE(tenSentFourConfirmed(*pub, lsn));
    lsn.command("unlisten keep");
    ASSERT_EQ(lsn.expect("unlistened "), "unlistened 0");

    pub->kill(SIGKILL);
    pub = std::make_unique<Peer>(daemon_);
    const std::string ann2 = startSender(*pub);
    EXPECT_EQ(valueOf(ann2, "crt"), valueOf(ann1, "crt")) << ann2;
    EXPECT_EQ(valueOf(ann2, "inc"), "2") << ann2;
    const std::string inbox = valueOf(ann2, "reply");
    ASSERT_NE(inbox, valueOf(ann1, "reply"));

    lsn.command("listen A.B");
    ASSERT_EQ(lsn.expect("listening "), "listening 0");
    for (int n = 5; n <= 10; ++n) {
        EXPECT_EQ(lsn.expect("resendret " + std::to_string(n) + " "),
                  "resendret " + std::to_string(n) + " " + inbox);
        const std::string got = lsn.expect("got ");
        EXPECT_EQ(got, "got A.B PUB " + std::to_string(n));
    }
    EXPECT_TRUE(lsn.expect("got ", 0.5).empty());
    pub->command("review A.B");
    EXPECT_EQ(pub->expect("review "), "review A.B 0 0 10 LSN=10");
}

// A listener that stayed alive and had 5..10 already: the restarted sender's registration
// asks nothing it lacks, so nothing comes again.
TEST_F(CmLedgerSystem, AListenerThatHasEverythingGetsNothingAgain)
{
    Peer lsn(daemon_);
    auto pub = std::make_unique<Peer>(daemon_);
    startSender(*pub);
    ASSERT_NO_FATAL_FAILURE(tenSentFourConfirmed(*pub, lsn));
    pub->kill(SIGKILL);
    pub = std::make_unique<Peer>(daemon_);
    startSender(*pub);
    // The listener registers again with the restarted sender (RAC after its confirmed 4).
    const std::string rac = pub->expect("ctl RAC");
    ASSERT_FALSE(rac.empty());
    EXPECT_EQ(valueOf(rac, "seql"), "5") << rac;
    EXPECT_TRUE(lsn.expect("got ", 1).empty());
    EXPECT_TRUE(lsn.expect("resend ", 0.2).empty());
}

// A listener with a ledger and requestOld, killed: started again it resumes the publisher at
// the position its ledger holds; what was sent meanwhile arrives, what it had does not.
TEST_F(CmLedgerSystem, AKilledListenerWithALedgerResumesEachPublisher)
{
    const std::string lsnLedger = dir_.file("lsn.ledger");
    Peer pub(daemon_);
    pub.command("cm PUB");
    ASSERT_EQ(pub.expect("cm "), "cm 0 PUB");
    pub.command("add LSN A.B");
    ASSERT_EQ(pub.expect("added "), "added 0");
    auto lsn = std::make_unique<Peer>(daemon_);
    lsn->command("cm LSN requestOld ledger=" + lsnLedger);
    ASSERT_EQ(lsn->expect("cm "), "cm 0 LSN");
    lsn->command("listen A.B");
    ASSERT_EQ(lsn->expect("listening "), "listening 0");
    ASSERT_FALSE(lsn->expect("adv _QZ.INFO.QZCM.REGISTRATION.CERTIFIED.A.B").empty());
    pub.command("send A.B 5");
    ASSERT_EQ(pub.expect("sent "), "sent 0 5");
    for (int n = 1; n <= 5; ++n) ASSERT_EQ(seqOf(lsn->expect("got ")), std::to_string(n));
    ASSERT_NO_FATAL_FAILURE(waitConfirmed(pub, 5));
    lsn->kill(SIGKILL);
    pub.command("send A.B 3");
    ASSERT_EQ(pub.expect("sent "), "sent 0 8");

    lsn = std::make_unique<Peer>(daemon_);
    lsn->command("cm LSN requestOld ledger=" + lsnLedger);
    ASSERT_EQ(lsn->expect("cm "), "cm 0 LSN");
    lsn->command("listen A.B");
    ASSERT_EQ(lsn->expect("listening "), "listening 0");
    for (int n = 6; n <= 8; ++n) EXPECT_EQ(lsn->expect("got "), "got A.B PUB " + std::to_string(n));
    EXPECT_TRUE(lsn->expect("got ", 0.5).empty());
}

// A stream from a sender with a ledger to a listener with a ledger and requestOld; the sender
// is killed at random moments of the stream and the listener between bursts, both started
// again each time. Every number the sender gave out arrives, in order, and none twice.
TEST_F(CmLedgerSystem, AStreamSurvivesKillsAtRandomMoments)
{
    const std::string lsnLedger = dir_.file("lsn.ledger");
    std::mt19937 random(46);
    auto startListener = [&] {
        auto lsn = std::make_unique<Peer>(daemon_);
        lsn->command("cm LSN requestOld ledger=" + lsnLedger);
        EXPECT_EQ(lsn->expect("cm "), "cm 0 LSN");
        lsn->command("listen A.B");
        EXPECT_EQ(lsn->expect("listening "), "listening 0");
        return lsn;
    };
    auto startPub = [&] {
        auto pub = std::make_unique<Peer>(daemon_);
        pub->command("cm PUB ledger=" + pubLedger_);
        EXPECT_EQ(pub->expect("cm "), "cm 0 PUB");
        return pub;
    };
    auto pub = startPub();
    pub->command("add LSN A.B");
    ASSERT_EQ(pub->expect("added "), "added 0");
    auto lsn = startListener();
    ASSERT_FALSE(lsn->expect("adv _QZ.INFO.QZCM.REGISTRATION.CERTIFIED.A.B").empty());

    std::vector<zinq_u64> got;
    auto collect = [&](double seconds) {
        for (std::string line; !(line = lsn->expect("got ", seconds)).empty();)
            got.push_back(std::stoull(seqOf(line)));
    };
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A burst in single sends; the sender dies after a random number of them, without
        // waiting for their answers.
        const int burst = 20 + static_cast<int>(random() % 30);
        const int killAt = static_cast<int>(random() % burst);
        for (int i = 0; i < burst; ++i) {
            if (i == killAt) {
                pub->kill(SIGKILL);
                pub = startPub();
            }
            pub->command("send A.B");
        }
        for (int i = killAt; i < burst; ++i) ASSERT_EQ(pub->expect("sent ").rfind("sent 0 ", 0), 0u);
        // Everything sent arrives (resent after the restart where needed) and is confirmed.
        pub->command("review A.B");
        const std::string review = pub->expect("review ");
        ASSERT_FALSE(review.empty());
        // "review A.B <stored> <bytes> <last sent> LSN=<confirmed>"
        std::vector<std::string> words;
        for (size_t at = 0, sp; at <= review.size(); at = sp + 1) {
            sp = review.find(' ', at);
            if (sp == std::string::npos) sp = review.size();
            words.push_back(review.substr(at, sp - at));
        }
        ASSERT_GE(words.size(), 5u) << review;
        const zinq_u64 last = std::stoull(words[4]);
        while (got.empty() || got.back() < last) {
            const std::string line = lsn->expect("got ", 30);
            ASSERT_FALSE(line.empty()) << "waiting for " << last << " after "
                                       << (got.empty() ? 0 : got.back());
            got.push_back(std::stoull(seqOf(line)));
        }
        // The listener dies between bursts, once everything is confirmed to the sender.
        if (round % 2 == 1) {
            ASSERT_NO_FATAL_FAILURE(waitConfirmed(*pub, static_cast<int>(last)));
            lsn->kill(SIGKILL);
            lsn = startListener();
        }
    }
    collect(0.5);
    ASSERT_FALSE(got.empty());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i + 1) << "delivery " << i;
}

// A listener with a ledger killed inside its callback, after the application had the message
// and before the library confirmed it or wrote its position: that message comes again after
// the restart (with those delivered after the last written position), nothing is skipped and
// each life of the listener gets its messages in order.
TEST_F(CmLedgerSystem, AListenerKilledBeforeItsConfirmationGetsThatMessageAgain)
{
    const std::string lsnLedger = dir_.file("lsn.ledger");
    std::mt19937 random(4646);
    Peer pub(daemon_);
    pub.command("cm PUB ledger=" + pubLedger_);
    ASSERT_EQ(pub.expect("cm "), "cm 0 PUB");
    pub.command("add LSN A.B");
    ASSERT_EQ(pub.expect("added "), "added 0");
    auto startListener = [&](zinq_u64 dieAt) {
        auto lsn = std::make_unique<Peer>(daemon_);
        lsn->command("cm LSN requestOld ledger=" + lsnLedger);
        EXPECT_EQ(lsn->expect("cm "), "cm 0 LSN");
        lsn->command("listen A.B dieat=" + std::to_string(dieAt));
        EXPECT_EQ(lsn->expect("listening "), "listening 0");
        return lsn;
    };

    constexpr int kRounds = 3;
    std::vector<std::vector<zinq_u64>> lives(1);
    zinq_u64 sent = 0;
    zinq_u64 dieAt = 0;
    // A first life without a kill registers LSN with the sender.
    auto lsn = startListener(0);
    ASSERT_FALSE(lsn->expect("adv _QZ.INFO.QZCM.REGISTRATION.CERTIFIED.A.B").empty());
    std::vector<zinq_u64> killedAt;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The next life dies at a random number of the coming burst.
        const int burst = 10 + static_cast<int>(random() % 20);
        dieAt = sent + 1 + random() % burst;
        lsn.reset(); // the ledger belongs to one process at a time
        lsn = startListener(dieAt);
        lives.emplace_back();
        pub.command("send A.B " + std::to_string(burst));
        sent += static_cast<zinq_u64>(burst);
        ASSERT_EQ(pub.expect("sent "), "sent 0 " + std::to_string(sent));
        // What this life got, up to the message it died in.
        for (;;) {
            const std::string line = lsn->expect("got ", 30);
            ASSERT_FALSE(line.empty()) << "waiting for " << dieAt;
            lives.back().push_back(std::stoull(seqOf(line)));
            if (lives.back().back() == dieAt) break;
        }
        killedAt.push_back(dieAt);
        lsn->kill(SIGKILL); // reaps the process that killed itself
    }
    // The last life lives on and gets everything that was not confirmed.
    lsn.reset();
    lsn = startListener(0);
    lives.emplace_back();
    while (lives.back().empty() || lives.back().back() < sent) {
        const std::string line = lsn->expect("got ", 30);
        ASSERT_FALSE(line.empty()) << "waiting for " << sent;
        lives.back().push_back(std::stoull(seqOf(line)));
    }
    ASSERT_NO_FATAL_FAILURE(waitConfirmed(pub, static_cast<int>(sent)));

    // Each life in order without a gap and none skipping what the one before got to; the
    // lives that died ended in the message they died in, and the next life got it again.
    zinq_u64 covered = 0;
    for (size_t l = 1; l < lives.size(); ++l) {
        const auto &life = lives[l];
        ASSERT_FALSE(life.empty()) << "life " << l;
        for (size_t i = 1; i < life.size(); ++i)
            ASSERT_EQ(life[i], life[i - 1] + 1) << "life " << l << " delivery " << i;
        ASSERT_LE(life.front(), covered + 1) << "life " << l << " skipped after " << covered;
        if (l >= 2) {
            EXPECT_LE(life.front(), killedAt[l - 2])
                << "life " << l << " did not get " << killedAt[l - 2] << " again";
        }
        if (l <= killedAt.size()) {
            EXPECT_EQ(life.back(), killedAt[l - 1]) << "life " << l;
        }
        covered = std::max(covered, life.back());
    }
    EXPECT_EQ(covered, sent);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
