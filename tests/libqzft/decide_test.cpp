// A member's decisions apart from its records: ranking, tallies, the activation decision, the
// parameter comparison; and how a sender is named, fields are read, intervals travel, the core
// version is judged and the test time scale is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libqzft/decide.h"
#include "libqzft/group.h"
#include "zinq/msg.h"

namespace ZINQ_TEST_UNIT {

namespace {

// Pins the order that the tallies and the forgetting rule below build on: the greater weight ranks
// above, and with equal weights the greater name does.
TEST(FtRanking, WeightThenName)
{
    struct Case {
        zinq_u16 weightX;
        const char *nameX;
        zinq_u16 weightY;
        const char *nameY;
        bool above;
    };
    // Rows three and four are one pair in both orders, so the relation must flip when its sides
    // are swapped. In the row ending in 10 and 9 the names first differ at '1' against '9'; '1' is
    // the smaller byte, so "_INBOX.A.10" ranks below "_INBOX.A.9".
    constexpr Case kCases[] = {
        {30, "_INBOX.A.1", 20, "_INBOX.B.1", true},
        {20, "_INBOX.Z.1", 30, "_INBOX.A.1", false},
        {30, "_INBOX.B.1", 30, "_INBOX.A.1", true},
        {30, "_INBOX.A.1", 30, "_INBOX.B.1", false},
        {30, "_INBOX.A.10", 30, "_INBOX.A.9", false}, // bytes, not numbers
        {0, "_INBOX.Z.1", 1, "_INBOX.A.1", false},
    };
    for (const Case &c : kCases)
        EXPECT_EQ(_zinqft_RanksAbove(c.weightX, c.nameX, c.weightY, c.nameY) != 0, c.above)
            << c.weightX << " " << c.nameX << " / " << c.weightY << " " << c.nameY;
}

// This member is "_INBOX.M.1" of weight 20.
TEST(FtTally, CountsAndDropsTheSilent)
{
    struct Peer {
        zinq_u16 weight;
        const char *name;
        bool active, recent;
    };
    struct Case {
        const char *what;
        std::vector<Peer> peers;
        bool ownActive, removal;
        // Filled by position as actives, better, members, lowest active weight. The count of
        // members includes this member itself, so a member alone expects 1; the lowest weight is 0
        // while nobody is active.
        _zinqftTallyRec expected;
        std::vector<std::string> dropped;
    };
    // Against this member, A (30), C (40) and N (equal weight, greater name) rank above, which
    // gives the 3 better. The 4 members are this one, A, B and N: a peer that is neither active
    // nor recent is left out of that count but still counts as better, even in the tally that
    // drops it.
    const std::vector<Peer> mixed = {
        {30, "_INBOX.A.1", true, false},  // active: counted though silent in the period
        {10, "_INBOX.B.1", false, true},  // heard from
        {40, "_INBOX.C.1", false, false}, // neither: dropped by a tally with removal
        {20, "_INBOX.N.1", false, true},  // same weight, greater name: ranks above
    };
    const std::vector<Case> cases = {
        {"alone, standby", {}, false, false, {0, 0, 1, 0}, {}},
        {"alone, active", {}, true, false, {1, 0, 1, 20}, {}},
        {"without removal", mixed, false, false, {1, 3, 4, 30}, {}},
        {"with removal", mixed, false, true, {1, 3, 4, 30}, {"_INBOX.C.1"}},
        {"own weight lowest active", mixed, true, false, {2, 3, 4, 20}, {}},
        {"two actives", {{15, "_INBOX.A.1", true, true}, {25, "_INBOX.B.1", true, true}}, false,
         false, {2, 1, 3, 15}, {}},
    };
    for (const Case &c : cases) {
        // A new record for each case; Begin has to come before the first Add, and the results are
        // read only after End.
        _zinqftTallyRec t;
        _zinqftTally_Begin(&t);
        std::vector<std::string> dropped;
        for (const Peer &p : c.peers) {
            const _zinqftPeerView v = {p.weight, p.name, p.active, p.recent};
            // A nonzero result tells the caller to drop the peer. It comes only when removal was
            // asked for: the same peers without it expect an empty list.
            if (_zinqftTally_Add(&t, &v, 20, "_INBOX.M.1", c.removal)) dropped.push_back(p.name);
        }
        // Begin and Add are not told whether this member is active, so its own share in the
        // actives and in the lowest weight enters here. With A active at 30 and this member active
        // at 20, the result is 2 actives and a lowest weight of 20.
        _zinqftTally_End(&t, 20, c.ownActive);
        EXPECT_EQ(t.numActives, c.expected.numActives) << c.what;
        EXPECT_EQ(t.numBetter, c.expected.numBetter) << c.what;
        EXPECT_EQ(t.numMembers, c.expected.numMembers) << c.what;
        EXPECT_EQ(t.minActWeight, c.expected.minActWeight) << c.what;
        EXPECT_EQ(dropped, c.dropped) << c.what;
    }
}

// Of this member ("_INBOX.M.1", weight 20), standby or active, which others silent for long
// may be forgotten.
TEST(FtTally, WhoMayBeForgotten)
{
    struct Case {
        const char *what;
        _zinqftPeerView peer;
        bool ownActive, forgettable;
    };
    // A peer counted active is kept in both states. Otherwise an active member may forget those
    // above and below it, a standby only those ranking below it. The fourth row is marked recent
    // and still expects true: the function goes by rank and activity, so its caller has to judge
    // the silence.
    const Case kCases[] = {
        {"below a standby", {10, "_INBOX.B.1", false, false}, false, true},
        {"above a standby", {30, "_INBOX.A.1", false, false}, false, false},
        {"equal weight, greater name, above a standby", {20, "_INBOX.N.1", false, true}, false, false},
        {"equal weight, smaller name, below a standby", {20, "_INBOX.A.1", false, true}, false, true},
        {"above the active", {30, "_INBOX.A.1", false, false}, true, true},
        {"below the active", {10, "_INBOX.B.1", false, false}, true, true},
        {"counted active, seen by a standby", {30, "_INBOX.A.1", true, false}, false, false},
        {"counted active, seen by the active", {10, "_INBOX.B.1", true, false}, true, false},
    };
    for (const Case &c : kCases)
        EXPECT_EQ(_zinqft_Forgettable(&c.peer, 20, "_INBOX.M.1", c.ownActive) != 0, c.forgettable)
            << c.what;
}

// A standby member of weight 20, goal 1, with a preparation interval, no wait running, unless
// a case says otherwise.
struct Situation : _zinqftSituation {
    // The values are positional and must follow the field order of _zinqftSituation. The single
    // true is the preparation interval, 20 the weight, 1 the goal, and the closing zeros the
    // counts and the lowest active weight. A field added or moved there needs the same change
    // here.
    Situation()
        : _zinqftSituation{false, false, false, false, false, true, false, 20, 1, 0, 0, 0, 0}
    {
    }
    // Takes a plain function pointer, so the lambdas in the case tables must not capture anything.
    Situation &with(void (*change)(_zinqftSituation &))
    {
        change(*this);
        return *this;
    }
};

TEST(FtActivation, PlanOfAnAttempt)
{
    // An active member of weight 30 ranks above and is being lost (its heartbeats are overdue).
    auto losingBetter = [](_zinqftSituation &s) {
        s.numBetter = 1;
        s.numActives = 1;
        s.minActWeight = 30;
        // Taking the one being lost off both counts leaves 0 better and 0 active, below the goal
        // of 1. This member is therefore eligible although its weight of 20 is under the 30 still
        // recorded as the lowest active.
        s.numLosing = 1;
    };
    struct Case {
        const char *what;
        void (*change)(_zinqftSituation &);
        _zinqftStep step;
    };
    // An attempt is eligible when fewer members than the goal rank above and either fewer than the
    // goal are active or this member outweighs the lightest active, with the members being lost
    // taken off the counts. The remaining flags then choose between preparing, activating, both or
    // stopping.
    const Case kCases[] = {
        {"active", [](_zinqftSituation &s) { s.active = true; }, ZINQFT_STEP_STOP},
        {"waiting", [](_zinqftSituation &s) { s.waiting = true; }, ZINQFT_STEP_STOP},
        {"alone", [](_zinqftSituation &) {}, ZINQFT_STEP_PREPARE_ACTIVATE},
        {"a better member", [](_zinqftSituation &s) { s.numBetter = 1; }, ZINQFT_STEP_STOP},
        {"the better member is being lost", losingBetter, ZINQFT_STEP_PREPARE_ACTIVATE},
        {"prepare-only", [](_zinqftSituation &s) {
             s.numBetter = s.numActives = s.numLosing = 1;
             s.minActWeight = 30;
             s.prepareOnly = true;
         },
         ZINQFT_STEP_PREPARE},
        {"prepare-only, already told", [](_zinqftSituation &s) {
             // A prepare-only attempt has nothing left to do once the member was told, so it
             // stops; without prepareOnly the same flag leads straight to activation.
             s.numBetter = s.numActives = s.numLosing = 1;
             s.minActWeight = 30;
             s.prepareOnly = s.told = true;
         },
         ZINQFT_STEP_STOP},
        {"skip-prepare", [](_zinqftSituation &s) {
             s.numBetter = s.numActives = s.numLosing = 1;
             s.minActWeight = 30;
             s.skipPrepare = true;
         },
         ZINQFT_STEP_ACTIVATE},
        {"no preparation interval", [](_zinqftSituation &s) { s.prepares = false; },
         ZINQFT_STEP_ACTIVATE},
        {"told before: activate without a second prepare",
         [](_zinqftSituation &s) { s.told = true; }, ZINQFT_STEP_ACTIVATE},
        {"heavier than the lightest active", [](_zinqftSituation &s) {
             // The goal of 1 is already filled, so only the greater weight lets this member in: 40
             // against 30. The next case has 30 against 30 and stops, because an equal weight does
             // not displace an active member.
             s.weight = 40;
             s.numActives = 1;
             s.minActWeight = 30;
         },
         ZINQFT_STEP_PREPARE_ACTIVATE},
        {"as heavy as the lightest active", [](_zinqftSituation &s) {
             s.weight = 30;
             s.numActives = 1;
             s.minActWeight = 30;
         },
         ZINQFT_STEP_STOP},
        {"goal 2, one better active", [](_zinqftSituation &s) {
             // With a goal of 2, one better member and one active both leave a place free (1 < 2),
             // so the weights do not matter.
             s.maxActives = 2;
             s.numBetter = s.numActives = 1;
             s.minActWeight = 30;
         },
         ZINQFT_STEP_PREPARE_ACTIVATE},
        {"starting wait, prepare-only, eligible", [](_zinqftSituation &s) {
             // A running wait holds back activation but not the prepare step: waiting alone stops,
             // while a prepare-only attempt goes on if the member is eligible.
             s.waiting = s.prepareOnly = true;
         },
         ZINQFT_STEP_PREPARE},
        {"starting wait, prepare-only, not eligible", [](_zinqftSituation &s) {
             s.waiting = s.prepareOnly = true;
             s.numBetter = 1;
         },
         ZINQFT_STEP_STOP},
        {"sync period, prepare-only, not eligible", [](_zinqftSituation &s) {
             // The sync period comes before eligibility: the same state without syncing stops, but
             // here the answers received still have to be looked at, which _zinqft_SyncPrepares
             // judges.
             s.waiting = s.syncing = s.prepareOnly = true;
             s.numBetter = 1;
         },
         ZINQFT_STEP_SYNC_CHECK},
        {"more losing than counted", [](_zinqftSituation &s) { s.numLosing = 3; },
         ZINQFT_STEP_PREPARE_ACTIVATE},
    };
    for (const Case &c : kCases) {
        // A new object in each round keeps the flags set by one case out of the next.
        Situation s;
        s.with(c.change);
        EXPECT_EQ(_zinqft_Plan(&s), c.step) << c.what;
    }
}

// The members being lost count as gone when eligibility is judged, not when the member
// activates: the lost member must be deleted first.
TEST(FtActivation, ActivationCountsTheLosingMembers)
{
    struct Case {
        const char *what;
        zinq_u32 numBetter, numActives, minActWeight, numLosing;
        zinq_u16 weight;
        bool may;
    };
    // The second row is the state for which the plan above says prepare and activate, yet
    // activation is refused while the better member is still counted (1 is not below 1). The third
    // passes by weight, 20 over 10. The last shows that weight 0 is no bar when nobody is active.
    constexpr Case kCases[] = {
        {"alone", 0, 0, 0, 0, 20, true},
        {"better member being lost", 1, 1, 30, 1, 20, false},
        {"lighter active being lost", 0, 1, 10, 1, 20, true},
        {"as heavy as the active", 0, 1, 20, 0, 20, false},
        {"weight 0, none active", 0, 0, 0, 0, 0, true},
    };
    for (const Case &c : kCases) {
        Situation s;
        s.numBetter = c.numBetter;
        s.numActives = c.numActives;
        s.minActWeight = c.minActWeight;
        s.numLosing = c.numLosing;
        s.weight = c.weight;
        EXPECT_EQ(_zinqft_MayActivate(&s) != 0, c.may) << c.what;
    }
}

// During the sync period the number of members above that answered stands in for the tally. It is
// held against the goal, which stays 1 from the constructor: 0 answers prepare, 1 does not. No
// prepare is due either without an interval, with skip-prepare, or after one was given.
TEST(FtActivation, SyncPeriodPrepares)
{
    struct Case {
        const char *what;
        zinq_u32 responding;
        bool prepares, skip, told, expected;
    };
    constexpr Case kCases[] = {
        {"nobody above answered", 0, true, false, false, true},
        {"enough above answered", 1, true, false, false, false},
        {"no preparation interval", 0, false, false, false, false},
        {"skip-prepare", 0, true, true, false, false},
        {"already told", 0, true, false, true, false},
    };
    for (const Case &c : kCases) {
        Situation s;
        s.prepares = c.prepares;
        s.skipPrepare = c.skip;
        s.told = c.told;
        EXPECT_EQ(_zinqft_SyncPrepares(&s, c.responding) != 0, c.expected) << c.what;
    }
}

TEST(FtParams, MismatchClassAndDescription)
{
    // By position: heartbeat, preparation and activation in milliseconds, then the active goal.
    const _zinqftParams own = {200, 600, 1500, 1};
    struct Case {
        _zinqftParams other;
        const char *advClass; // NULL: nothing reported
        const char *description;
    };
    // One difference is reported, the gravest first: activation, then goal, then a preparation
    // shorter than the opposite heartbeat, then the plain heartbeat difference. With 700/900 the
    // heartbeats differ too, but this member's preparation of 600 is under 700, so that text wins.
    // A preparation of 0 means none and is not compared.
    const Case kCases[] = {
        {{200, 600, 1500, 1}, nullptr, ""},
        {{300, 600, 1500, 1}, "WARN", "Heartbeat interval differs"},
        {{200, 150, 1500, 1}, "WARN", "Other prepares before this member's heartbeat"},
        {{700, 900, 1500, 1}, "WARN", "This member prepares before other's heartbeat"},
        {{200, 600, 2000, 1}, "ERROR", "Activation interval differs"},
        {{200, 600, 1500, 2}, "ERROR", "Active goal differs"},
        {{200, 600, 2000, 2}, "ERROR", "Activation interval differs"},
        {{300, 0, 1500, 1}, "WARN", "Heartbeat interval differs"}, // the other never prepares
    };
    for (const Case &c : kCases) {
        // Cleared before each call because the function must set it even when nothing differs:
        // EXPECT_STREQ tells a null pointer from the empty string.
        const char *description = nullptr;
        const char *advClass = _zinqft_CompareParams(&own, &c.other, &description);
        EXPECT_STREQ(advClass, c.advClass) << c.other.hb << "/" << c.other.pend;
        EXPECT_STREQ(description, c.description) << c.other.hb << "/" << c.other.pend;
    }
    // A member without a preparation interval is never prepared before the other's heartbeat.
    const _zinqftParams noPrepare = {200, 0, 1500, 1};
    // 0 is below 700, so without the special meaning of 0 this would be reported as preparing too
    // early.
    const _zinqftParams slow = {700, 900, 1500, 1};
    const char *description = nullptr;
    EXPECT_STREQ(_zinqft_CompareParams(&noPrepare, &slow, &description), "WARN");
    EXPECT_STREQ(description, "Heartbeat interval differs");
}

// Reply subjects as the routers make them name the member by the inner inbox.
TEST(FtNames, RoutedInboxesNameTheInnerInbox)
{
    struct Case {
        const char *reply;
        const char *name; // NULL: ignored
    };
    // A subject counts as routed only if its third element is exactly ROUTED; ROUTEDX, or ROUTED
    // in fourth place, leaves the whole subject as the name. In a routed one the name starts at a
    // later "_INBOX." that follows a dot, however many elements lie between. Without such a part,
    // as in "LAN_INBOX.X", the reply is ignored.
    constexpr Case kCases[] = {
        {"_INBOX.7F000001.P1F40.5E1.4", "_INBOX.7F000001.P1F40.5E1.4"},
        {"_INBOX.0A000001.ROUTED.1.LAN._INBOX.7F000001.P1F40.5E1.4", "_INBOX.7F000001.P1F40.5E1.4"},
        {"_INBOX.0A000001.ROUTED.2.EU.LAN._INBOX.7F000001.5E1.4", "_INBOX.7F000001.5E1.4"},
        {"_INBOX.0A000001.ROUTED.1.LAN.REPLY.TO", nullptr},
        {"_INBOX.0A000001.ROUTED.1.LAN_INBOX.X", nullptr},
        {"_INBOX.0A000001.ROUTEDX.1.LAN._INBOX.7F000001.5E1.4",
         "_INBOX.0A000001.ROUTEDX.1.LAN._INBOX.7F000001.5E1.4"},
        {"_INBOX.0A000001.U1F40.ROUTED.1.LAN._INBOX.X.1", "_INBOX.0A000001.U1F40.ROUTED.1.LAN._INBOX.X.1"},
        {"_INBOX.0A000001", "_INBOX.0A000001"},
        {"PLAIN.REPLY", "PLAIN.REPLY"},
    };
    for (const Case &c : kCases) {
        const char *name = _zinqft_MemberName(c.reply);
        if (c.name == nullptr)
            EXPECT_EQ(name, nullptr) << c.reply;
        else
            EXPECT_STREQ(name, c.name) << c.reply;
    }
}

// Fields from other processes count only with their type and within their range.
TEST(FtFields, ReadByTypeAndRange)
{
    struct Case {
        const char *what;
        void (*add)(zinqMsg);
        bool u16, u32;
        zinq_u32 value;
    };
    // Both readers want a field stored as a single U32. A U16 field holding 30 is refused by both
    // although the value fits, and 65536 is refused only by the 16-bit reader. The value is not
    // looked at in the rows where both refuse.
    const Case kCases[] = {
        {"U32", [](zinqMsg m) { zinqMsg_AddU32Ex(m, "F", 30, 0); }, true, true, 30},
        {"U32 at the u16 limit", [](zinqMsg m) { zinqMsg_AddU32Ex(m, "F", 65535, 0); }, true, true,
         65535},
        {"U32 above the u16 limit", [](zinqMsg m) { zinqMsg_AddU32Ex(m, "F", 65536, 0); }, false,
         true, 65536},
        {"U16", [](zinqMsg m) { zinqMsg_AddU16Ex(m, "F", 30, 0); }, false, false, 0},
        {"I32", [](zinqMsg m) { zinqMsg_AddI32Ex(m, "F", -1, 0); }, false, false, 0},
        {"U64", [](zinqMsg m) { zinqMsg_AddU64Ex(m, "F", 30, 0); }, false, false, 0},
        {"STRING", [](zinqMsg m) { zinqMsg_AddStringEx(m, "F", "30", 0); }, false, false, 0},
        {"U32 array", [](zinqMsg m) {
             const zinq_u32 values[] = {30, 40};
             zinqMsg_AddU32ArrayEx(m, "F", values, 2, 0);
         },
         false, false, 0},
        {"absent", [](zinqMsg m) { zinqMsg_AddU32Ex(m, "G", 30, 0); }, false, false, 0},
    };
    for (const Case &c : kCases) {
        zinqMsg m = nullptr;
        // ASSERT leaves the test on failure, so no field is added to a message that was not
        // created.
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        c.add(m);
        // 7 occurs in none of the cases, so it shows whether a refused read wrote to its output.
        zinq_u16 v16 = 7;
        zinq_u32 v32 = 7;
        EXPECT_EQ(_zinqft_ReadU16(m, "F", &v16) != 0, c.u16) << c.what;
        EXPECT_EQ(_zinqft_ReadU32(m, "F", &v32) != 0, c.u32) << c.what;
        if (c.u32) {
            EXPECT_EQ(v32, c.value) << c.what;
        }
        if (!c.u16) {
            EXPECT_EQ(v16, 7) << c.what; // untouched
        }
        zinqMsg_Destroy(m);
    }
}

TEST(FtFields, IntervalsTravelInWholeMilliseconds)
{
    struct Case {
        double seconds;
        zinq_u32 millis;
    };
    // Fractions of a millisecond are cut off, not rounded: 1.9999 s is 1999.9 ms and gives 1999.
    // 4294967.5 s is 4294967500 ms, and less 4294967296 that leaves 204. Converting such a double
    // straight to 32 bits is undefined in C, so the value has to pass through a wider integer.
    constexpr Case kCases[] = {
        {1.9999, 1999}, {0.2, 200}, {1.5, 1500}, {0.0009, 0}, {0, 0},
        {4294967.25, 4294967250u}, {4294967.5, 204}, // the low 32 bits
    };
    for (const Case &c : kCases) EXPECT_EQ(_zinqft_Millis(c.seconds), c.millis) << c.seconds;
}

TEST(FtLibrary, CoreVersionBelow67IsRefused)
{
    struct Case {
        const char *version;
        bool accepted;
    };
    // Major and minor are compared as whole numbers: "6.10" passes since 10 is over 7, and "5.9"
    // fails on its major although 9 is over 7. "6" has no minor and is taken like the other texts
    // that do not parse.
    constexpr Case kCases[] = {
        {"8.4.5", true}, {"6.7", true},  {"6.10", true}, {"7.0", true},   {"6.6", false},
        {"5.9", false},  {"0.0", false}, {"6", true},    {"junk", true}, {"", true},
    };
    for (const Case &c : kCases)
        EXPECT_EQ(_zinqft_VersionAccepted(c.version) != 0, c.accepted) << c.version;
}

TEST(FtLibrary, TimeScaleIsAPositiveFactor)
{
    struct Case {
        const char *text;
        double factor;
    };
    // Anything but a finite number above 0 that fills the whole text gives 1, so "2x" does not
    // count as 2. "inf" and "nan" need their own check because strtod accepts both, and a NaN also
    // slips through a test for <= 0.
    constexpr Case kCases[] = {
        {nullptr, 1}, {"", 1},   {"2", 2},     {"0.25", 0.25}, {"1e-3", 0.001},
        {"0", 1},     {"-1", 1}, {"abc", 1},   {"2x", 1},      {"inf", 1},
        {"nan", 1},
    };
    // The factors are compared exactly, which holds since "1e-3" and 0.001 are the same number and
    // round to the same double.
    for (const Case &c : kCases)
        EXPECT_EQ(_zinqft_ParseTimeScale(c.text), c.factor) << (c.text ? c.text : "NULL");
}

} // namespace

} // namespace ZINQ_TEST_UNIT
