// The subject-interest tracker of a local network, driven by hand: advisories, replies and
// its time-out in the order a network could bring them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "qzd/router/tracker.h"

namespace ZINQ_TEST_UNIT {

namespace {

using qzrd::DaemonKey;
using qzrd::InterestTracker;
using qzrd::TrackerReply;

constexpr const char *kOwnHex = "0A000001";
const DaemonKey kOwn{htonl(0x0A000001u), 0};
const DaemonKey kOther{htonl(0x0A000002u), 0};

struct Fixture {
    std::vector<std::string> reports; // "+subject" / "-subject"
    std::vector<std::string> requests; // "what session" to hex
    double timer = -1;
    int replies = 0;
    int defunct = 0; // times stopped sessions were handed to the walk
    std::unique_ptr<InterestTracker> tracker;

    Fixture()
    {
        qzrd::TrackerHooks h;
        h.report = [this](const std::string &s, bool start) { reports.push_back((start ? "+" : "-") + s); };
        h.request = [this](const DaemonKey &d, const std::string &what, const std::string &session) {
            char hex[16];
            snprintf(hex, sizeof hex, "%08X", ntohl(d.address));
            requests.push_back(std::string(hex) + " " + what + (session.empty() ? "" : " " + session));
            return "_INBOX.R.SM." + std::to_string(replies++);
        };
        h.timer = [this](double s) { timer = s; };
        h.defunct = [this] { ++defunct; };
        tracker = std::make_unique<InterestTracker>("LAN", kOwn, std::move(h));
    }
    // The router's walk over its subscriptions after sessions stopped, all of it at once.
    void walk()
    {
        for (const auto &subject : tracker->subjects()) tracker->releaseDefunct(subject);
    }
    std::string lastReply() const { return "_INBOX.R.SM." + std::to_string(replies - 1); }
    // The own daemon answers: no sessions.
    void ownHasNoSessions()
    {
        TrackerReply r;
        r.end = true;
        tracker->response(lastReply(), r);
    }
};

TEST(InterestTracker, ResyncFindsTheSessionsOfADaemonStartedBeforeTheRouter)
{
    Fixture f;
    ASSERT_EQ(f.requests, std::vector<std::string>{std::string(kOwnHex) + " sessions"});
    EXPECT_EQ(f.tracker->state(), 1);
    EXPECT_EQ(f.timer, 15);
    // Sessions, then each session's subjects in parts with a prefix; "_LOCAL" comes only from
    // advisories, and the daemon leaves it out of its answers.
    TrackerReply sessions;
    sessions.strings = {"0A000001.S1", "0A000001.S2"};
    f.tracker->response(f.lastReply(), sessions);
    ASSERT_EQ(f.requests.back(), std::string(kOwnHex) + " subscriptions 0A000001.S2");
    TrackerReply part;
    part.subjects = {{false, "a.b"}, {true, "x"}, {false, "y"}};
    f.tracker->response(f.lastReply(), part);
    EXPECT_EQ(f.tracker->state(), 2);
    TrackerReply last;
    last.subjects = {{false, "a.b"}};
    last.end = true;
    // A reply to another inbox is not ours.
    f.tracker->response("_INBOX.R.SM.99", last);
    EXPECT_EQ(f.requests.size(), 2u);
    f.tracker->response(f.lastReply(), last);
    ASSERT_EQ(f.requests.back(), std::string(kOwnHex) + " subscriptions 0A000001.S1");
    TrackerReply s1;
    s1.subjects = {{false, "a.b"}};
    s1.end = true;
    f.tracker->response(f.lastReply(), s1);
    EXPECT_EQ(f.tracker->state(), 0);
    EXPECT_TRUE(f.tracker->known(kOwn));
    // Two sessions hold a.b: one start only.
    EXPECT_EQ(f.reports, (std::vector<std::string>{"+a.b", "+x.y"}));
    // One session's stop reports nothing, the second's the cancel.
    f.tracker->sessionStop("0A000001.S1");
    f.walk();
    EXPECT_EQ(f.reports.size(), 2u);
    f.tracker->sessionStop("0A000001.S2");
    f.walk();
    EXPECT_EQ(f.reports, (std::vector<std::string>{"+a.b", "+x.y", "-a.b", "-x.y"}));
}

TEST(InterestTracker, ListenAdvisoriesCountSessionsAndNeverReportLocalSubjects)
{
    Fixture f;
    f.ownHasNoSessions();
    ASSERT_EQ(f.tracker->state(), 0);
    f.tracker->listen(true, "0A000001.S1", "p.q", 1, 0);
    f.tracker->listen(true, "0A000001.S2", "p.q", 1, 0);
    f.tracker->listen(true, "0A000001.S1", "_LOCAL.p", 1, 0);
    EXPECT_EQ(f.reports, std::vector<std::string>{"+p.q"});
    // A stop with refcnt above 0 keeps the session listening; 0 ends it.
    f.tracker->listen(false, "0A000001.S1", "p.q", 1, 0);
    f.tracker->listen(false, "0A000001.S1", "p.q", 0, 0);
    EXPECT_EQ(f.reports, std::vector<std::string>{"+p.q"});
    f.tracker->listen(false, "0A000001.S2", "p.q", 0, 0);
    EXPECT_EQ(f.reports, (std::vector<std::string>{"+p.q", "-p.q"}));
    // A stop with refcnt above 0 for a subject the session does not hold counts as a start.
    f.tracker->listen(false, "0A000001.S1", "r", 2, 0);
    EXPECT_EQ(f.reports.back(), "+r");
    // A daemon never synchronised is not believed while idle; its status brings it in.
    f.tracker->listen(true, "0A000002.S9", "z", 1, 0);
    EXPECT_EQ(f.reports.back(), "+r");
    f.tracker->hostMessage("STATUS", kOther);
    EXPECT_EQ(f.requests.back(), "0A000002 sessions");
    TrackerReply sessions;
    sessions.strings = {"0A000002.S9"};
    f.tracker->response(f.lastReply(), sessions);
    TrackerReply subs;
    subs.subjects = {{false, "z"}};
    subs.end = true;
    f.tracker->response(f.lastReply(), subs);
    EXPECT_EQ(f.reports.back(), "+z");
    // That daemon stops: its sessions' interest goes.
    f.tracker->hostMessage("STOP", kOther);
    f.walk();
    EXPECT_EQ(f.reports.back(), "-z");
    EXPECT_FALSE(f.tracker->known(kOther));
}

TEST(InterestTracker, AStopDuringTheFetchKeepsALaterPartFromAddingTheSubjectBack)
{
    Fixture f;
    TrackerReply sessions;
    sessions.strings = {"0A000001.S1"};
    f.tracker->response(f.lastReply(), sessions);
    TrackerReply first;
    first.subjects = {{false, "a"}};
    f.tracker->response(f.lastReply(), first);
    f.tracker->listen(false, "0A000001.S1", "a", 0, 0);
    TrackerReply second;
    second.subjects = {{false, "a"}};
    second.end = true;
    f.tracker->response(f.lastReply(), second);
    EXPECT_EQ(f.reports, (std::vector<std::string>{"+a", "-a"}));
    EXPECT_TRUE(f.tracker->subjects().empty());
}

TEST(InterestTracker, ADaemonThatDoesNotAnswerIsForgottenAndALossBacksOff)
{
    Fixture f;
    f.tracker->timeout();
    EXPECT_EQ(f.tracker->state(), 0);
    EXPECT_FALSE(f.tracker->known(kOwn));
    EXPECT_EQ(f.timer, 0);
    // Data loss from a known daemon: it is forgotten until the back-off ends, then asked again.
    f.tracker->hostMessage("START", kOther);
    f.tracker->listen(true, "0A000002.S1", "k", 1, 0);
    EXPECT_EQ(f.reports, std::vector<std::string>{"+k"});
    f.tracker->dataLoss(kOther);
    f.walk();
    EXPECT_EQ(f.reports.back(), "-k");
    f.tracker->hostMessage("STATUS", kOther);
    EXPECT_EQ(f.tracker->state(), 0);
    f.tracker->lossOver(kOther);
    EXPECT_EQ(f.requests.back(), "0A000002 sessions");
}

// A stopped session's subjects go as the router's walk reaches them, not at once: each is
// reported when its last holder lets it go, and what the walk cannot reach is released at the
// end in one go.
TEST(InterestTracker, AStoppedSessionsSubjectsAreReleasedAsTheWalkReachesThem)
{
    Fixture f;
    f.ownHasNoSessions();
    for (const char *subject : {"a", "b", "c"}) f.tracker->listen(true, "0A000001.S1", subject, 1, 0);
    f.tracker->listen(true, "0A000001.S2", "c", 1, 0);
    ASSERT_EQ(f.reports, (std::vector<std::string>{"+a", "+b", "+c"}));
    f.tracker->sessionStop("0A000001.S1");
    EXPECT_EQ(f.reports.size(), 3u);
    EXPECT_EQ(f.defunct, 1);
    EXPECT_TRUE(f.tracker->hasDefunct());
    EXPECT_EQ(f.tracker->releaseDefunct("b"), 1u);
    EXPECT_EQ(f.reports.back(), "-b");
    // "c" is still another session's: let go, not reported.
    EXPECT_EQ(f.tracker->releaseDefunct("c"), 1u);
    EXPECT_EQ(f.reports.back(), "-b");
    EXPECT_EQ(f.tracker->releaseDefunct("zz"), 0u);
    // A session that stops empty hands nothing to the walk.
    f.tracker->listen(true, "0A000001.S3", "d", 1, 0);
    f.tracker->listen(false, "0A000001.S3", "d", 0, 0);
    f.tracker->sessionStop("0A000001.S3");
    EXPECT_EQ(f.defunct, 1);
    f.tracker->releaseAllDefunct();
    EXPECT_FALSE(f.tracker->hasDefunct());
    EXPECT_EQ(f.reports.back(), "-a");
    EXPECT_EQ(f.tracker->subjects(), std::vector<std::string>{"c"});
}

} // namespace

} // namespace ZINQ_TEST_UNIT
