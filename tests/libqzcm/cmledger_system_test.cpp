// The ledger between separate processes through a real qzd on loopback: a sender with a
// ledger killed with SIGKILL and started again resumes its identity and what it still owes; a
// listener with a ledger and requestOld resumes each publisher where it stopped; a held ledger
// cannot be opened by a second process; a stream survives kills at random moments.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "libqz/store/recfile_format.h"
#include "libqzcm/cm_peer.h"
#include "libqzcm/cm_support.h"
#include "libqzcm/cmledger.h"
#include "libqzcm/cmledger_support.h"
#include "support/child.h"
#include "support/daemon.h"
#include "support/logcapture.h"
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

class CmLedgerSystem : public zinqtest::CmDaemonTest {
protected:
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

// A ledger file's bytes, and a file made of bytes.
std::string fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The records of a ledger file's bytes in the order they lie: block, record type, blocks taken.
struct RecordPlace {
    size_t block;
    zinq_u32 type;
};
std::vector<RecordPlace> recordPlaces(const std::string &bytes)
{
    std::vector<RecordPlace> out;
    for (size_t block = 1; (block + 1) * ZINQDR_BLOCK_SIZE <= bytes.size() + ZINQDR_BLOCK_SIZE;) {
        const size_t at = block * ZINQDR_BLOCK_SIZE;
        if (at + ZINQDR_HEADER_SIZE > bytes.size()) break;
        const auto *raw = reinterpret_cast<const zinq_u8 *>(bytes.data() + at);
        __zinqDrRecordHeaderRec h{};
        _zinqDrFormat_GetHeader(raw, &h);
        if (h.dataOffset != 0 || _zinqDrFormat_HeaderCrc(raw, nullptr, 0) != h.headerCrc) {
            ++block;
            continue;
        }
        if (h.id == ZINQDR_EOF_ID) break;
        out.push_back({block, h.closure});
        block += zinqDrExtent(0, h.size);
    }
    return out;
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
    // The listener's confirmations travel batched: the review waits for them.
    ASSERT_NO_FATAL_FAILURE(waitConfirmed(*pub, 10));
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

// A ledger damaged after the sender stopped: cut short at any block, cut inside one, or a byte
// changed in any block, over the file a sender process wrote (ten sent, four of them confirmed,
// a restart whose compaction put the stored messages before the records of their subject and
// listener). Each is refused (no file header, no ledger header) or restored so that no number a
// listener may have seen is given again under the creation it saw it under: the undamaged file
// keeps its creation and numbering, a damaged one gets a new creation. Every stored message whole
// in the file comes back, none of those the listener had not confirmed is released as confirmed,
// and nothing the restore could not use stays in the file.
using CmDamagedLedger = CmLedgerSystem;

TEST_F(CmDamagedLedger, ARestoreNeverGivesANumberAgainUnderTheCreationItWasSeenUnder)
{
    zinq_u32 creation = 0;
    {
        Peer lsn(daemon_);
        auto pub = std::make_unique<Peer>(daemon_);
        creation = static_cast<zinq_u32>(std::stoul(valueOf(startSender(*pub), "crt")));
        ASSERT_NO_FATAL_FAILURE(tenSentFourConfirmed(*pub, lsn));
        pub->kill(SIGKILL);
        pub = std::make_unique<Peer>(daemon_);
        startSender(*pub);
        pub->command("review A.B");
        const std::string review = pub->expect("review ");
        ASSERT_EQ(review.rfind("review A.B 6 ", 0), 0u) << review;
        ASSERT_NE(review.find(" 10 LSN=4"), std::string::npos) << review;
        pub->kill(SIGKILL);
    }
    const std::string image = fileBytes(pubLedger_);
    ASSERT_GT(image.size(), 4u * 512);

    struct Case {
        size_t at;
        bool cut; // else the byte at `at` is changed
    };
    std::vector<Case> cases = {{image.size(), true}};
    for (size_t at = 512; at < image.size(); at += 512) {
        cases.push_back({at, true});
        if (at + 100 < image.size()) cases.push_back({at + 100, true});
        if (at + 200 < image.size()) cases.push_back({at + 200, false});
    }
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    zinqQueue queue = 0;
    zinqEvent advisories = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    // The DELIVERY advisories of the releases, with their numbers.
    using Released = std::vector<std::pair<std::string, zinq_u64>>;
    Released released;
    ASSERT_EQ(zinqEvent_CreateListener(
                  &advisories, queue,
                  [](zinqEvent, zinqMsg msg, void *closure) {
                      const char *subject = "";
                      zinq_u64 seqno = 0;
                      zinqMsg_GetSendSubject(msg, &subject);
                      zinqMsg_GetU64Ex(msg, "seqno", &seqno, 0);
                      static_cast<Released *>(closure)->emplace_back(subject, seqno);
                  },
                  ZINQ_ID_PROCESS_TRANSPORT, "_QZ.*.QZCM.DELIVERY.*.A.B", &released),
              ZINQ_OK);
    const std::string copy = dir_.file("copy"), look = dir_.file("look");
    // A file's records as text: the damaged copy whose records are all as they were is intact.
    auto recordsOf = [&](const std::string &bytes) {
        writeBytes(look, bytes);
        std::string text;
        _zinqDr dr = nullptr;
        if (_zinqDr_Open(&dr, look.c_str(), 0) != ZINQ_OK) return text;
        _zinqDr_Close(dr);
        for (const auto &r : zinqtest::readLedger(look)) {
            text += std::to_string(r.id) + ":" + std::to_string(r.type);
            for (const auto &n : r.names) text += " " + n + "=" + r.text(n);
            text += "\n";
        }
        return text;
    };
    const std::string original = recordsOf(image);
    for (const Case &c : cases) {
        SCOPED_TRACE((c.cut ? "cut at " : "byte changed at ") + std::to_string(c.at));
        std::string bytes = image.substr(0, c.cut ? c.at : image.size());
        if (!c.cut) bytes[c.at] = static_cast<char>(bytes[c.at] ^ 0x5a);
        writeBytes(copy, bytes);
        // The stored messages whole in the file, read from a copy of it.
        const bool intact = recordsOf(bytes) == original;
        std::set<zinq_u64> whole;
        for (const auto &r : zinqtest::ofType(zinqtest::readLedger(look), ZINQCM_LEDGER_SENT_MSG))
            if (r.has("seql")) whole.insert(std::stoull(r.text("seql")));
        released.clear();
        LogCapture log;
        zinqcmTransport cm = 0;
        const zinq_status s = zinqcmTransport_Create(&cm, ZINQ_ID_PROCESS_TRANSPORT, "PUB",
                                                     ZINQ_FALSE, copy.c_str(), ZINQ_FALSE, nullptr);
        if (s != ZINQ_OK) {
            // Refused: no file header of a record file, or no header of a ledger (said).
            EXPECT_TRUE(s == ZINQ_INVALID_FILE || s == ZINQ_VERSION_MISMATCH) << s;
            if (s == ZINQ_VERSION_MISMATCH) {
                EXPECT_NE(log.text().find("has no header of a certified ledger; it is refused"),
                          std::string::npos)
                    << log.text();
            }
            continue;
        }
        std::set<zinq_u64> stored;
        zinq_u32 now = 0;
        zinq_u64 next = 1;
        {
            zinqtest::CmRecord rec(cm);
            now = rec->creation;
            if (_zinqcmSendSubject ss = rec.sendSubject("A.B"); ss != nullptr) {
                next = ss->seqno;
                for (zinq_u64 n = 1; n <= 10; ++n)
                    if (msgList_Get(ss, n) != nullptr) stored.insert(n);
            }
        }
        zinqtest::dispatchUntil(queue, [] { return false; }, 0.05);
        // A file cut short may have lost records without a trace; one whose records are all
        // there (a byte changed where no record is) is whole.
        if (intact && !(c.cut && c.at < image.size())) {
            EXPECT_EQ(now, creation);
            EXPECT_EQ(next, 11u);
            EXPECT_EQ(stored, (std::set<zinq_u64>{5, 6, 7, 8, 9, 10}));
        } else {
            EXPECT_NE(now, creation) << "damaged, yet restored under the creation listeners saw";
            EXPECT_NE(log.text().find("is damaged"), std::string::npos) << log.text();
        }
        // Each whole one is back: stored for the listener whose record says it waits, or,
        // when that record is lost, released as failed; none as completed.
        std::set<zinq_u64> failed;
        for (const auto &[name, seqno] : released) {
            EXPECT_EQ(name.find("DELIVERY.COMPLETE"), std::string::npos) << name << " " << seqno;
            if (name.find("DELIVERY.FAILED") != std::string::npos) failed.insert(seqno);
        }
        std::set<zinq_u64> back = stored;
        back.insert(failed.begin(), failed.end());
        EXPECT_EQ(back, whole);
        EXPECT_EQ(stored.size() + failed.size(), back.size());
        ASSERT_EQ(zinqcmTransport_Destroy(cm), ZINQ_OK);
        // Nothing the restore skipped stays: every record left is one it can read, and every
        // stored message or listener record has its subject's record.
        const auto left = zinqtest::readLedger(copy);
        std::set<std::string> subjects;
        for (const auto &r : zinqtest::ofType(left, ZINQCM_LEDGER_SEND_SUBJECT))
            subjects.insert(r.text("subject"));
        for (const auto &r : left) {
            EXPECT_FALSE(r.names.empty()) << "record " << r.id << " of type " << r.type;
            if (r.type == ZINQCM_LEDGER_SENT_MSG || r.type == ZINQCM_LEDGER_SEND_LISTENER) {
                EXPECT_EQ(subjects.count("A.B"), 1u) << "record " << r.id;
            }
        }
    }
    zinqEvent_DestroyEx(advisories, nullptr);
    zinqQueue_DestroyEx(queue, nullptr, nullptr);
    zinq_Close();
}

// A listener with a ledger has taken 1..10; the sender's ledger then loses its end, with the
// records that numbered past 10, and the sender starts again on it. Its next messages are
// numbered from 1 again: under the creation the listener knew, they would be duplicates dropped
// without a word; under the new one the listener takes them.
TEST_F(CmDamagedLedger, AListenerTakesWhatASenderSendsAfterItsLedgerWasCut)
{
    const std::string lsnLedger = dir_.file("lsn.ledger");
    auto pub = std::make_unique<Peer>(daemon_);
    const std::string creation = valueOf(startSender(*pub), "crt");
    pub->command("add LSN A.B");
    ASSERT_EQ(pub->expect("added "), "added 0");
    Peer lsn(daemon_);
    lsn.command("cm LSN requestOld ledger=" + lsnLedger);
    ASSERT_EQ(lsn.expect("cm "), "cm 0 LSN");
    lsn.command("listen A.B");
    ASSERT_EQ(lsn.expect("listening "), "listening 0");
    ASSERT_FALSE(lsn.expect("adv _QZ.INFO.QZCM.REGISTRATION.CERTIFIED.A.B").empty());
    pub->command("send A.B 10");
    ASSERT_EQ(pub->expect("sent "), "sent 0 10");
    for (int n = 1; n <= 10; ++n) ASSERT_EQ(seqOf(lsn.expect("got ")), std::to_string(n));
    ASSERT_NO_FATAL_FAILURE(waitConfirmed(*pub, 10));
    pub->kill(SIGKILL);
    // Cut before the first stored message: the subject's first record (numbering from 1), the
    // peers' and the listener's are left, and the later version of the subject's record goes.
    const std::string image = fileBytes(pubLedger_);
    size_t cut = 0;
    for (const auto &p : recordPlaces(image))
        if (cut == 0 && p.type == ZINQCM_LEDGER_SENT_MSG) cut = p.block * ZINQDR_BLOCK_SIZE;
    ASSERT_NE(cut, 0u);
    writeBytes(pubLedger_, image.substr(0, cut));

    pub = std::make_unique<Peer>(daemon_);
    EXPECT_NE(valueOf(startSender(*pub), "crt"), creation);
    pub->command("add LSN A.B");
    ASSERT_EQ(pub->expect("added "), "added 0");
    pub->command("send A.B 3");
    ASSERT_EQ(pub->expect("sent "), "sent 0 3");
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(lsn.expect("got "), "got A.B PUB " + std::to_string(n));
}

} // namespace

} // namespace ZINQ_TEST_UNIT
