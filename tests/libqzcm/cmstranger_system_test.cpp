// Certified transports in processes of their own through a real qzd, and a stranger: the test
// process as a plain client that learns their control inboxes by searching for their names and
// sends them control messages in names it invents or borrows. What the stranger can make them
// do or hold is looked at from outside: their output lines and their resident size in
// /proc/<pid>/status.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libqzcm/cm_peer.h"
#include "libqzcm/cm_stranger.h"
#include "libqzcm/cmlsnpub.h"
#include "libqzcm/cmsend.h"
#include "support/child.h"
#include "support/daemon.h"
#include "support/procmem.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Peer;
using zinqtest::Stranger;
using zinqtest::StrangerHeard;

// How often `line` occurs in `text`.
size_t occurrences(const std::string &text, const std::string &line)
{
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

class CmStranger : public zinqtest::CmDaemonClientTest {
protected:
    static void registered(Peer &pub, Peer &lsn) { zinqtest::registerPair(pub, lsn, "A.B"); }

    // PUB sends `n` more; LSN takes each of `from`.. in order, certified by PUB.
    static void sentAndTaken(Peer &pub, Peer &lsn, int from, int n)
    {
        pub.command("send A.B " + std::to_string(n));
        ASSERT_EQ(pub.expect("sent "), "sent 0 " + std::to_string(from + n - 1));
        for (int i = from; i < from + n; ++i)
            ASSERT_EQ(lsn.expect("got "), "got A.B PUB " + std::to_string(i));
    }

    // What the certified transport `name` in `victim` grows by, in KB, while the stranger sends
    // it `n` messages (`one(i)` sends the i-th), in steps of `step` that it has taken in (its
    // control queue answered a search) before the next, its lines read meanwhile so that it is
    // not held up writing them: what it keeps is measured, not what waits in its queue.
    static long grownBy(Stranger &stranger, Peer &victim, const std::string &name, int n, int step,
                        const std::function<void(int)> &one)
    {
        const long before = zinqtest::residentKb(victim.pid());
        for (int i = 0; i < n; ++i) {
            one(i);
            if (i % step == step - 1) {
                EXPECT_TRUE(stranger.search(name));
                victim.drain();
            }
        }
        // Twice: what the last answers brought about is taken in too.
        EXPECT_TRUE(stranger.search(name));
        EXPECT_TRUE(stranger.search(name));
        victim.drain();
        return zinqtest::residentKb(victim.pid()) - before;
    }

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

// Registration requests for 40 000 invented listeners on a subject the sender sends: what it
// keeps of them is bounded (said once in its log), costs it less than 16 MB, and the honest
// listener registered before them is still served.
TEST_F(CmStranger, RegistrationsOfInventedListenersAreBounded)
{
    zinqtest::NoQuarantine keptOnly;
    const std::string pubErr = dir_.file("pub.err");
    Peer pub(daemon_, {}, {}, {}, pubErr), lsn(daemon_);
    ASSERT_NO_FATAL_FAILURE(registered(pub, lsn));
    ASSERT_NO_FATAL_FAILURE(sentAndTaken(pub, lsn, 1, 5));
    Stranger stranger(daemon_);
    StrangerHeard pubAnn;
    ASSERT_TRUE(stranger.search("PUB", &pubAnn));
    const long grown = grownBy(stranger, pub, "PUB", zinqtest::floodOf(40000), 250, [&](int i) {
        stranger.send(pubAnn.reply, stranger.inbox(), "RRQ", "INVENTED." + std::to_string(i),
                      "A.B", false, [](zinqMsg m) { zinqMsg_AddU32Ex(m, "cmflg", 0, 0); });
    });
    EXPECT_LT(grown, 16 * 1024 * zinqtest::kResidentScale) << grown << " KB";
    // Registrations were taken up to the bound of names (PUB knows LSN), and not beyond.
    EXPECT_EQ(stranger.count("RAC"), ZINQCM_REGISTERED_PEERS - 1);
    pub.command("review A.B");
    const std::string review = pub.expect("review ");
    EXPECT_EQ(occurrences(review, "="), ZINQCM_REGISTERED_PEERS);
    EXPECT_NE(review.find(" LSN="), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(sentAndTaken(pub, lsn, 6, 5));
    const std::string said = zinqtest::readFile(pubErr);
    EXPECT_EQ(occurrences(said, "zinqcm: PUB: registrations beyond " +
                                    std::to_string(ZINQCM_REGISTERED_LISTENERS) + " listeners or " +
                                    std::to_string(ZINQCM_REGISTERED_PEERS) +
                                    " listener names are refused"),
              1u)
        << said;
}

// Thousands of invented publishers, each asking the listener for an acknowledgement and then
// accepting the registration that asking brings about (the stranger answers its own requests):
// records of publishers whose data never came stay within their bound (said once in the log),
// cost the listener less than 16 MB, and the honest publisher is still taken.
TEST_F(CmStranger, PublishersThatSendNoDataAreBoundedEvenWhenAccepted)
{
    zinqtest::NoQuarantine keptOnly;
    const std::string lsnErr = dir_.file("lsn.err");
    Peer pub(daemon_), lsn(daemon_, {}, {}, {}, lsnErr);
    ASSERT_NO_FATAL_FAILURE(registered(pub, lsn));
    ASSERT_NO_FATAL_FAILURE(sentAndTaken(pub, lsn, 1, 5));
    Stranger stranger(daemon_);
    StrangerHeard lsnAnn;
    ASSERT_TRUE(stranger.search("LSN", &lsnAnn));
    // The requests come in the order of the requests for acknowledgement that brought them
    // about: the k-th is the registration with the k-th invented name.
    size_t accepted = 0;
    stranger.onHeard = [&](const StrangerHeard &h) {
        if (h.code != "RRQ" || h.name != "LSN") return;
        const std::string name = "INVENTED." + std::to_string(accepted++);
        stranger.send(lsnAnn.reply, stranger.inbox(), "RAC", name, h.subject.c_str(), true,
                      [&](zinqMsg m) {
                          zinqMsg_AddU32Ex(m, "seql", 1, 0);
                          zinqMsg_AddU32Ex(m, "crt", 1, 0);
                          zinqMsg_AddU64Ex(m, "regid", h.regId, 0);
                      });
    };
    constexpr int kNames = zinqtest::floodOf(10000);
    // In steps of 50, each answered (the stranger's search dispatches its inbox) before the next.
    const long grown = grownBy(stranger, lsn, "LSN", kNames, 50, [&](int i) {
        stranger.send(lsnAnn.reply, stranger.inbox(), "RAK", "INVENTED." + std::to_string(i),
                      "A.B", true, [](zinqMsg m) { zinqMsg_AddU32Ex(m, "seql", 1, 0); });
    });
    EXPECT_LT(grown, 16 * 1024 * zinqtest::kResidentScale) << grown << " KB";
    EXPECT_EQ(accepted, static_cast<size_t>(kNames));
    ASSERT_NO_FATAL_FAILURE(sentAndTaken(pub, lsn, 6, 5));
    const std::string said = zinqtest::readFile(lsnErr);
    EXPECT_EQ(occurrences(said, "zinqcm: LSN: more than " +
                                    std::to_string(ZINQCM_UNACCEPTED_PUBLISHERS) +
                                    " publishers not accepted with data of theirs; the "
                                    "oldest are forgotten"),
              1u)
        << said;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
