// A stranger floods a group with invented names through a real qzd: the member and monitor
// processes it targets (tests/tools/zinqft_member) keep at most 4096 others, yet a real member
// that comes after the flood is heard, counted and obeyed. The test process is the stranger.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libqzft/ftkit.h"

namespace ZINQ_TEST_UNIT {

namespace {

using fttest::FtOnDaemon;
using fttest::groupOf;
using fttest::joined;
using fttest::LocalMember;
using fttest::MemberProcess;
using fttest::params;
using fttest::sendGroupMessage;
using fttest::weightOf;
using fttest::WireLog;
using zinqtest::waitFor;

// The members' activation interval; with a preparation interval of six heartbeats, as on a
// loaded machine a standby should not prepare while the active member lives.
constexpr double kAct = 2.5;
// Invented names in a flood: a little more than the bound.
constexpr zinq_u32 kFlood = 4200;
// The activation interval the invented members claim, in milliseconds: ten minutes, so that
// they are not forgotten for their silence while the test runs and the table stays full.
constexpr zinq_u32 kClaimedAct = 600000;

// The i-th invented name: an inbox of a session that does not exist, as long as a name may be
// that a member still keeps (its inbox monitor listens on the session name).
std::string invented(zinq_u32 i)
{
    return "_INBOX.7F000001.S" + std::to_string(i) + "-" + std::string(100, 'x') + ".1";
}

class FtHostile : public FtOnDaemon {
protected:
    std::unique_ptr<MemberProcess> process(const std::string &group, std::vector<std::string> args)
    {
        auto p = std::make_unique<MemberProcess>(*daemon, group, std::move(args));
        // Freed memory is reused at once, so that the resident size shows what is kept.
        p->setEnv("ASAN_OPTIONS", std::string(getenv("ASAN_OPTIONS") != nullptr
                                                  ? getenv("ASAN_OPTIONS") + std::string(":")
                                                  : "") +
                                      "quarantine_size_mb=0");
        EXPECT_TRUE(p->start()) << p->output();
        return p;
    }
    std::unique_ptr<MemberProcess> member(const std::string &group, int weight)
    {
        return process(group, {"-weight", std::to_string(weight), "-hb", "0.2", "-prep", "1.2",
                               "-act", "2.5"});
    }
    // `count` messages of `kind` from invented names, from `first` on, in batches: after each
    // one `read(next)` waits until the target has read every name before `next` (false: it did
    // not). A daemon drops what waits long for a client that cannot keep up (a loaded machine),
    // and the test would no longer know what the target read.
    bool flood(const std::string &group, const char *kind, zinq_u32 first, zinq_u32 count,
               const std::function<bool(zinq_u32)> &read)
    {
        constexpr zinq_u32 kBatch = 256;
        const std::string subject = std::string("_QZFT.") + kind + "." + group;
        const auto fields = params(5, 1, 200, 600, kClaimedAct);
        for (zinq_u32 i = first; i < first + count; ++i) {
            sendGroupMessage(stranger, subject, invented(i), fields);
            if (((i + 1 - first) % kBatch == 0 || i + 1 == first + count) && !read(i + 1))
                return false;
        }
        return true;
    }
    void SetUp() override
    {
        FtOnDaemon::SetUp();
        stranger = transport();
    }
    zinqTransport stranger = 0;
};

// About 4200 STARTs from invented names reach the active member (weight 10): it keeps 4096
// others at most. A member of weight 50 started after the flood is heard all the same: it
// activates at the end of its starting wait and the old active gives way at once, so that one
// member is active. A second flood of as many new names leaves the old one's resident size
// about where the first left it (the stalest make room), and says so once in its log. (A flood
// holds up the active member's heartbeat timer behind it on its queue: the other one may take
// over for a moment meanwhile, and gives way again when the heartbeats come.)
TEST_F(FtHostile, InventedNamesNeverKeepANewcomerUnheard)
{
    const std::string group = groupOf();
    auto a = member(group, 10);
    ASSERT_TRUE(a->await("CALLBACK", "ACTIVATE")) << a->output();
    // The member answers a START from the test's own inbox after every message before it
    // (the newcomer answers too, later: the old one's answers are those from its name).
    WireLog answers;
    char inbox[256];
    ASSERT_EQ(zinqTransport_CreateInbox(stranger, inbox, sizeof inbox), ZINQ_OK);
    answers.listen(stranger, inbox);
    size_t marks = 0;
    std::string nameA;
    auto allRead = [&] {
        sendGroupMessage(stranger, "_QZFT.START." + group, inbox, params(5, 1, 200, 600, 1500));
        ++marks;
        return a->waitFor([&] { return answers.count(inbox, nameA) >= marks; }, 120);
    };
    sendGroupMessage(stranger, "_QZFT.START." + group, inbox, params(5, 1, 200, 600, 1500));
    ASSERT_TRUE(answers.await(inbox, 1));
    nameA = answers.heard(inbox).front().reply;
    marks = 1;
    const long before = a->residentKb();

    const auto read = [&](zinq_u32) { return allRead(); };
    ASSERT_TRUE(flood(group, "START", 0, kFlood, read)) << a->output();
    const long full = a->residentKb();
    EXPECT_NE(a->output().find(": 4096 other members known"), std::string::npos) << a->output();

    auto b = member(group, 50);
    ASSERT_TRUE(b->await("CALLBACK", "ACTIVATE", 1, 60)) << b->output();
    ASSERT_TRUE(a->await("CALLBACK", "DEACTIVATE", 1, 60)) << a->output();
    const double takeover = a->first("CALLBACK", "DEACTIVATE").t - b->first("CALLBACK", "ACTIVATE").t;
    EXPECT_LT(takeover, kAct) << "the old active gave way within one activation interval";
    printf("newcomer's activation to the old active's deactivation: %.3f s\n", takeover);

    ASSERT_TRUE(flood(group, "START", kFlood, kFlood, read)) << a->output();
    const long again = a->residentKb();
    printf("resident size: %ld KB before, %ld KB after %u names, %ld KB after %u more\n", before,
           full, kFlood, again, kFlood);
    EXPECT_LT(again - full, (full - before) / 2) << "the second flood is kept beside the first";
    EXPECT_TRUE(a->waitFor([&] { return !a->active(); })) << a->output();
    EXPECT_TRUE(b->active());
    EXPECT_EQ(b->count("CALLBACK", "DEACTIVATE"), 0u) << b->output();
    const std::string log = a->output();
    EXPECT_EQ(log.find("other members known"), log.rfind("other members known")) << "one line";
}

// A monitor process counts heartbeats from 4200 invented names: at most 4096 are counted, each
// one beyond takes the place of the one heard from longest ago (a step down and up), so that a
// real member that activates after the flood is counted, and forgotten when it stops. With a
// lost interval of 0 nothing else would ever forget the invented ones.
TEST_F(FtHostile, InventedHeartbeatsNeverKeepAMemberUncounted)
{
    // The second lasts longer than the test: nothing is forgotten for silence meanwhile.
    for (const char *lost : {"0", "600"}) {
        SCOPED_TRACE(std::string("lost interval ") + lost);
        const std::string group = groupOf((std::string("_") + lost).c_str());
        auto monitor = process(group, {"-monitor", lost});
        std::vector<std::string> expected;
        auto counted = [&] {
            return monitor->waitFor([&] {
                std::vector<std::string> seen;
                for (const fttest::Line &l : monitor->all("COUNT")) seen.push_back(l.details);
                return seen == expected;
            }, 120);
        };
        // Its listeners are at the daemon once a heartbeat is counted.
        const std::string probe = "_INBOX.7F000001.PROBE.1";
        ASSERT_TRUE(monitor->waitFor([&] {
            sendGroupMessage(stranger, "_QZFT.ACTIVE_HB." + group, probe, {{"WEIGHT", 5}});
            return monitor->waitFor([&] { return monitor->has("COUNT", "1"); }, 0.5);
        }));
        sendGroupMessage(stranger, "_QZFT.STOP." + group, probe, {{"WEIGHT", 5}});
        expected = {"1", "0"};
        ASSERT_TRUE(counted()) << monitor->output();
        // Counted up to the bound; beyond it each new name steps the count down and up.
        const zinq_u32 bound = ZINQFT_MAX_PEERS;
        zinq_u32 named = 0;
        const auto read = [&](zinq_u32 next) {
            for (; named < next; ++named) {
                if (named < bound) {
                    expected.push_back(std::to_string(named + 1));
                } else {
                    expected.push_back(std::to_string(bound - 1));
                    expected.push_back(std::to_string(bound));
                }
            }
            return counted();
        };
        ASSERT_TRUE(flood(group, "ACTIVE_HB", 0, kFlood, read)) << monitor->output().substr(0, 2000);
        // The newest invented name is counted: its STOP takes it off.
        sendGroupMessage(stranger, "_QZFT.STOP." + group, invented(kFlood - 1), {{"WEIGHT", 5}});
        expected.push_back(std::to_string(bound - 1));
        ASSERT_TRUE(counted()) << monitor->output().substr(0, 2000);
        // Full again, then a real member activates and stops.
        sendGroupMessage(stranger, "_QZFT.ACTIVE_HB." + group, invented(kFlood), {{"WEIGHT", 5}});
        expected.push_back(std::to_string(bound));
        ASSERT_TRUE(counted());
        auto real = member(group, 10);
        ASSERT_TRUE(real->await("CALLBACK", "ACTIVATE")) << real->output();
        expected.push_back(std::to_string(bound - 1));
        expected.push_back(std::to_string(bound));
        ASSERT_TRUE(counted()) << "the real member was not counted";
        real->send("destroy");
        ASSERT_TRUE(real->await("COMPLETE"));
        expected.push_back(std::to_string(bound - 1));
        ASSERT_TRUE(counted()) << "the real member's STOP was not heard";
        const std::string log = monitor->output();
        EXPECT_NE(log.find("4096 members counted"), std::string::npos) << log.substr(0, 2000);
        EXPECT_EQ(log.find("members counted"), log.rfind("members counted")) << "one line";
    }
}

// Members silent for three of their activation intervals (as they announced it, else the
// member's own) are forgotten, except what a decision rests on: the active member forgets every
// quiet one, the standby keeps those that rank above it. One that claims a long interval stays.
TEST_F(FtHostile, SilentMembersAreForgotten)
{
    const std::string group = groupOf();
    const zinqTransport active = transport(), standby = transport();
    WireLog wire, mismatches;
    wire.listen(stranger, ("_QZFT.*." + group).c_str());
    for (zinqTransport t : {active, standby})
        mismatches.listen(t, ("_QZ.*.QZFT.PARAM_MISMATCH." + group).c_str());
    ASSERT_TRUE(wire.settle(active, group));
    LocalMember a, c;
    const std::string nameA = joined(a, wire, active, group, 50);
    ASSERT_FALSE(nameA.empty());
    ASSERT_TRUE(waitFor([&] { return a.calls.active(); }));
    ASSERT_FALSE(joined(c, wire, standby, group, 10).empty());
    ASSERT_TRUE(waitFor([&] { return weightOf(c.id, nameA) == 50; }));
    struct Case {
        const char *name;
        zinq_u16 weight;
        zinq_u32 act; // announced, in milliseconds; 0: none (a STATUS with its weight only)
        bool keptByActive, keptByStandby;
    };
    const Case kCases[] = {
        {"_INBOX.7F000001.LOW.SHORT.1", 5, 300, false, false},
        {"_INBOX.7F000001.HIGH.SHORT.1", 30, 300, false, true},
        {"_INBOX.7F000001.LOW.OWN.1", 5, 0, false, false},
        {"_INBOX.7F000001.LOW.LONG.1", 5, 600000, true, true},
    };
    for (const Case &k : kCases) {
        if (k.act == 0)
            sendGroupMessage(stranger, "_QZFT.STATUS." + group, k.name, {{"WEIGHT", k.weight}});
        else
            sendGroupMessage(stranger, "_QZFT.START." + group, k.name,
                             params(k.weight, 1, 200, 0, k.act));
    }
    for (const Case &k : kCases)
        ASSERT_TRUE(waitFor([&] { return weightOf(a.id, k.name) == k.weight; })) << k.name;
    auto settled = [&] {
        for (const Case &k : kCases)
            if ((weightOf(a.id, k.name) >= 0) != k.keptByActive ||
                (weightOf(c.id, k.name) >= 0) != k.keptByStandby)
                return false;
        return true;
    };
    EXPECT_TRUE(waitFor(settled, 30));
    for (const Case &k : kCases) {
        EXPECT_EQ(weightOf(a.id, k.name) >= 0, k.keptByActive) << k.name;
        EXPECT_EQ(weightOf(c.id, k.name) >= 0, k.keptByStandby) << k.name;
    }
    EXPECT_EQ(weightOf(c.id, nameA), 50) << "the active one is watched, not forgotten";
}

} // namespace

} // namespace ZINQ_TEST_UNIT
