// The group protocol on the wire through a real qzd: what a member sends and when, how it
// answers the others, and what it ignores from a hostile peer. A plain client of the test
// listens on "_QZFT.>"; the test itself plays the other members where it needs to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "libqz/base/log.h"
#include "libqzft/ftkit.h"

namespace ZINQ_TEST_UNIT {

namespace {

using fttest::FtOnDaemon;
using fttest::groupOf;
using fttest::joined;
using fttest::knownMembers;
using fttest::LocalMember;
using fttest::params;
using fttest::sendGroupMessage;
using fttest::weightOf;
using fttest::WireLog;
using zinqtest::waitFor;

using FtWire = FtOnDaemon;

const std::vector<std::string> kWithParams = {"WEIGHT", "MAX_ACTIVES", "HB_INTERVAL",
                                              "PEND_INTERVAL", "ACT_INTERVAL"};
const std::vector<std::string> kWeightOnly = {"WEIGHT"};

bool allU32(const fttest::Heard &h)
{
    for (const fttest::Field &f : h.fields)
        if (f.type != ZINQMSG_U32) return false;
    return !h.fields.empty();
}

std::string inboxOf(zinqTransport t)
{
    char inbox[256];
    EXPECT_EQ(zinqTransport_CreateInbox(t, inbox, sizeof inbox), ZINQ_OK);
    return inbox;
}

// One member alone: START with its parameters (intervals in whole milliseconds), then at the
// end of its starting wait ACTIVE_START and a heartbeat every interval, STATUS after a weight
// change, ACTIVE_STOP when a heavier member takes over, STOP when it is destroyed; all with the
// member's inbox as reply subject.
TEST_F(FtWire, WhatAMemberSends)
{
    const std::string group = groupOf();
    const zinqTransport client = transport(), mine = transport(), other = transport();
    WireLog wire;
    wire.listen(client, ("_QZFT.*." + group).c_str());
    ASSERT_TRUE(wire.settle(mine, group));
    LocalMember a;
    const double created = fttest::now();
    const std::string name = joined(a, wire, mine, group, 7, 0.25, 1.0, 1.9999);
    ASSERT_EQ(name.rfind("_INBOX.", 0), 0u) << name;
    const fttest::Heard start = wire.heard("_QZFT.START." + group).front();
    EXPECT_EQ(start.names(), kWithParams);
    EXPECT_TRUE(allU32(start));
    EXPECT_EQ(start.u32("WEIGHT"), 7u);
    EXPECT_EQ(start.u32("MAX_ACTIVES"), 1u);
    EXPECT_EQ(start.u32("HB_INTERVAL"), 250u);
    EXPECT_EQ(start.u32("PEND_INTERVAL"), 1000u);
    EXPECT_EQ(start.u32("ACT_INTERVAL"), 1999u);

    ASSERT_TRUE(wire.await("_QZFT.ACTIVE_HB." + group, 3));
    for (const std::string kind : {"ACTIVE_START", "ACTIVE_HB"})
        for (const fttest::Heard &h : wire.heard("_QZFT." + kind + "." + group)) {
            EXPECT_EQ(h.names(), kWeightOnly) << kind;
            EXPECT_EQ(h.reply, name) << kind;
            EXPECT_EQ(h.u32("WEIGHT"), 7u) << kind;
        }
    EXPECT_EQ(wire.count("_QZFT.ACTIVE_START." + group), 1u);
    EXPECT_EQ(a.calls.seen(),
              (std::vector<zinqftAction>{ZINQFT_PREPARE_TO_ACTIVATE, ZINQFT_ACTIVATE}));
    // Timers never fire early: the prepare at the preparation point, the activation at the end
    // of the starting wait (a millisecond of the clock's rounding aside).
    EXPECT_GE(a.calls.timeOf(ZINQFT_PREPARE_TO_ACTIVATE) - created, 1.0 - 0.001);
    EXPECT_GE(a.calls.timeOf(ZINQFT_ACTIVATE) - created, 1.9999 - 0.001);

    ASSERT_EQ(zinqftMember_SetWeight(a.id, 9), ZINQ_OK);
    ASSERT_TRUE(wire.await("_QZFT.STATUS." + group));
    const fttest::Heard status = wire.heard("_QZFT.STATUS." + group).front();
    EXPECT_EQ(status.names(), kWithParams);
    EXPECT_EQ(status.u32("WEIGHT"), 9u);
    EXPECT_EQ(status.reply, name);

    // A heavier member takes over at the end of its starting wait; this one gives way.
    LocalMember b;
    ASSERT_EQ(b.create(other, group, 20, 0.25, 1.0, 1.9999), ZINQ_OK);
    ASSERT_TRUE(wire.await("_QZFT.ACTIVE_STOP." + group));
    const fttest::Heard stop = wire.heard("_QZFT.ACTIVE_STOP." + group).front();
    EXPECT_EQ(stop.names(), kWeightOnly);
    EXPECT_EQ(stop.reply, name);
    EXPECT_TRUE(waitFor([&] { return a.calls.count(ZINQFT_DEACTIVATE) == 1; }));

    ASSERT_EQ(a.destroy(), ZINQ_OK);
    ASSERT_TRUE(wire.await("_QZFT.STOP." + group));
    const fttest::Heard leave = wire.heard("_QZFT.STOP." + group).front();
    EXPECT_EQ(leave.names(), kWeightOnly);
    EXPECT_EQ(leave.u32("WEIGHT"), 9u);
    EXPECT_EQ(leave.reply, name);
}

// The test plays a heavier member that never activates: the member answers its START, SYNC
// and STATUS directly with its parameters, runs a sync period (SYNC) after its starting wait,
// warns TOO_FEW_ACTIVE at the period's end, and activates once the silent one is dropped.
TEST_F(FtWire, DirectAnswersAndSyncPeriods)
{
    const std::string group = groupOf();
    const zinqTransport client = transport(), mine = transport();
    const std::string peer = inboxOf(client);
    WireLog wire, answers, advisories;
    wire.listen(client, ("_QZFT.*." + group).c_str());
    answers.listen(client, peer.c_str());
    advisories.listen(mine, "_QZ.*.QZFT.>");
    ASSERT_TRUE(wire.settle(mine, group));
    LocalMember a;
    const std::string name = joined(a, wire, mine, group, 10, 0.2, 0, 2.0);
    ASSERT_FALSE(name.empty());

    sendGroupMessage(client, "_QZFT.START." + group, peer, params(50, 1, 200, 0, 2000));
    ASSERT_TRUE(answers.await(peer, 1));
    ASSERT_TRUE(wire.await("_QZFT.SYNC." + group));
    const fttest::Heard sync = wire.heard("_QZFT.SYNC." + group).front();
    EXPECT_EQ(sync.names(), kWithParams);
    EXPECT_EQ(sync.reply, name);
    EXPECT_TRUE(a.calls.seen().empty()) << "a heavier member is there";

    sendGroupMessage(client, "_QZFT.SYNC." + group, peer, params(50, 1, 200, 0, 2000));
    ASSERT_TRUE(answers.await(peer, 2));
    sendGroupMessage(client, "_QZFT.STATUS." + group, peer, params(50, 1, 200, 0, 2000));
    ASSERT_TRUE(answers.await(peer, 3));
    for (const fttest::Heard &h : answers.heard(peer)) {
        EXPECT_EQ(h.names(), kWithParams);
        EXPECT_EQ(h.reply, name);
        EXPECT_EQ(h.u32("WEIGHT"), 10u);
        EXPECT_EQ(h.u32("ACT_INTERVAL"), 2000u);
    }
    const std::string tooFew = "_QZ.WARN.QZFT.TOO_FEW_ACTIVE." + group;
    ASSERT_TRUE(advisories.await(tooFew));
    // Silent through the next period, the peer is dropped and the member activates, without a
    // prepare (it has no preparation interval).
    EXPECT_TRUE(waitFor([&] { return a.calls.active(); }));
    EXPECT_EQ(a.calls.seen(), std::vector<zinqftAction>{ZINQFT_ACTIVATE});
    EXPECT_EQ(knownMembers(a.id), 0u);
}

// A START from a member in another network comes with the reply subject the routers made: the
// member knows the sender by the inner inbox, but answers on the routed reply subject (the
// inner inbox is not reachable from here). The test listens on both.
TEST_F(FtWire, DirectAnswersGoBackTheWayTheyCame)
{
    const std::string group = groupOf();
    const zinqTransport client = transport(), mine = transport();
    const std::string inner = inboxOf(client);
    // The routers name the router's host first; the daemon inbox form lets the test listen on it.
    const std::string host = inner.substr(7, inner.find('.', 7) - 7);
    const std::string routed = "_INBOX." + host + ".ROUTED.1.LAN." + inner;
    WireLog wire, answers;
    wire.listen(client, ("_QZFT.*." + group).c_str());
    answers.listen(client, inner.c_str());
    answers.listen(client, routed.c_str());
    ASSERT_TRUE(wire.settle(mine, group));
    LocalMember a;
    ASSERT_FALSE(joined(a, wire, mine, group, 10).empty());
    sendGroupMessage(client, "_QZFT.START." + group, routed, params(5, 1, 200, 600, 1500));
    ASSERT_TRUE(answers.await(routed)) << "answered on the routed reply subject";
    EXPECT_EQ(answers.count(inner), 0u);
    EXPECT_EQ(weightOf(a.id, inner), 5) << "known by the inner inbox";
}

// The test plays the active member and lowers its weight as SetWeight does: the weight is
// stored at once and STATUS follows from the member's queue, so a heartbeat sent in between
// tells the new weight first and the STATUS then changes nothing. The heavier standby member
// takes over all the same.
TEST_F(FtWire, AWeightFirstHeardInAHeartbeatMovesTheRole)
{
    const std::string group = groupOf();
    const zinqTransport client = transport(), mine = transport();
    const std::string peer = inboxOf(client);
    WireLog wire;
    wire.listen(client, ("_QZFT.*." + group).c_str());
    ASSERT_TRUE(wire.settle(mine, group));
    LocalMember a;
    // No preparation interval: a heartbeat late on a loaded machine brings no prepare.
    const std::string name = joined(a, wire, mine, group, 10, 0.2, 0, 3.0);
    ASSERT_FALSE(name.empty());
    std::atomic<zinq_u32> weight{20};
    std::atomic<bool> beating{true};
    sendGroupMessage(client, "_QZFT.ACTIVE_START." + group, peer, {{"WEIGHT", weight.load()}});
    std::thread heart([&] {
        while (beating) {
            sendGroupMessage(client, "_QZFT.ACTIVE_HB." + group, peer, {{"WEIGHT", weight.load()}});
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // Past its starting wait, it stands by for the heavier active one.
    const bool standingBy = waitFor([&] {
        bool waiting = true, watched = false;
        fttest::withMember(a.id, [&](__zinqftMember &m) {
            waiting = m.initEndTimer != 0;
            auto *r = static_cast<__zinqftRemoteMember *>(_zinqHash_Get(m.members, peer.c_str(), 0, 0));
            watched = r != nullptr && r->lostTimer != 0 && r->weight == 20;
        });
        return !waiting && watched;
    });
    EXPECT_TRUE(standingBy);
    EXPECT_TRUE(a.calls.seen().empty());

    weight = 5;
    EXPECT_TRUE(waitFor([&] { return weightOf(a.id, peer) == 5; }));
    sendGroupMessage(client, "_QZFT.STATUS." + group, peer, params(5, 1, 200, 0, 3000));
    EXPECT_TRUE(waitFor([&] { return a.calls.active(); })) << "the lighter active one kept the role";
    EXPECT_EQ(a.calls.seen(), std::vector<zinqftAction>{ZINQFT_ACTIVATE});
    EXPECT_TRUE(wire.await("_QZFT.ACTIVE_START." + group, 2));
    beating = false;
    heart.join();
}

// What a member ignores: a send subject with '*' or '>', no reply subject, its own inbox as
// reply subject, a routed reply subject without an inner inbox, a reply subject that is no
// inbox. After each, an honest START from a fresh inbox is answered; only the honest ones were.
TEST_F(FtWire, HostileMessagesAreIgnored)
{
    const std::string group = groupOf();
    const zinqTransport client = transport(), mine = transport();
    WireLog wire, answers;
    wire.listen(client, ("_QZFT.*." + group).c_str());
    ASSERT_TRUE(wire.settle(mine, group));
    LocalMember a;
    const std::string own = joined(a, wire, mine, group, 10);
    ASSERT_FALSE(own.empty());
    const auto fields = params(1, 1, 200, 600, 1500);
    struct Case {
        const char *what;
        std::string subject, reply;
        bool ours; // the reply subject is an inbox of the test's: an answer would be heard
    };
    const Case kCases[] = {
        {"'*' in the send subject", "_QZFT.START.*", inboxOf(client), true},
        {"'>' in the send subject", "_QZFT.START.>", inboxOf(client), true},
        {"no reply subject", "_QZFT.START." + group, "", false},
        {"its own inbox", "_QZFT.START." + group, own, false},
        {"routed without an inner inbox", "_QZFT.START." + group,
         "_INBOX.0A000001.ROUTED.1.LAN.NOBODY", false},
        {"no inbox", "_QZFT.START." + group, "_INBOX_NOT.REPLY", false},
    };
    zinq_u32 honest = 0;
    for (const Case &c : kCases) {
        if (c.ours) answers.listen(client, c.reply.c_str());
        sendGroupMessage(client, c.subject, c.reply, fields);
        const std::string marker = inboxOf(client);
        answers.listen(client, marker.c_str());
        sendGroupMessage(client, "_QZFT.START." + group, marker, fields);
        ++honest;
        ASSERT_TRUE(answers.await(marker)) << c.what;
        EXPECT_EQ(answers.heard().size(), honest) << c.what;
        EXPECT_EQ(knownMembers(a.id), honest) << c.what;
    }
}

// "WEIGHT" counts only as a U32 within the 16-bit range: otherwise it is missing, and the
// sender keeps the weight it had.
TEST_F(FtWire, WeightOutOfRangeIsMissing)
{
    const std::string group = groupOf();
    const zinqTransport client = transport(), mine = transport();
    const std::string peer = inboxOf(client);
    WireLog wire, answers;
    wire.listen(client, ("_QZFT.*." + group).c_str());
    answers.listen(client, peer.c_str());
    ASSERT_TRUE(wire.settle(mine, group));
    LocalMember a;
    ASSERT_FALSE(joined(a, wire, mine, group, 10).empty());
    struct Case {
        const char *what;
        void (*add)(zinqMsg);
        int weight;
    };
    const Case kCases[] = {
        {"in range", [](zinqMsg m) { zinqMsg_AddU32Ex(m, "WEIGHT", 40, 0); }, 40},
        {"above 65535", [](zinqMsg m) { zinqMsg_AddU32Ex(m, "WEIGHT", 65536 + 50, 0); }, 40},
        {"a string", [](zinqMsg m) { zinqMsg_AddStringEx(m, "WEIGHT", "50", 0); }, 40},
        {"a U16", [](zinqMsg m) { zinqMsg_AddU16Ex(m, "WEIGHT", 50, 0); }, 40},
        {"the largest", [](zinqMsg m) { zinqMsg_AddU32Ex(m, "WEIGHT", 65535, 0); }, 65535},
    };
    size_t answered = 0;
    for (const Case &c : kCases) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, ("_QZFT.STATUS." + group).c_str()), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetReplySubject(m, peer.c_str()), ZINQ_OK);
        c.add(m);
        ASSERT_EQ(zinqTransport_Send(client, m), ZINQ_OK);
        zinqMsg_Destroy(m);
        ASSERT_TRUE(answers.await(peer, ++answered)) << c.what;
        EXPECT_EQ(weightOf(a.id, peer), c.weight) << c.what;
    }
}

// A hostile peer sends START from ever new inboxes to the active member (which never runs a
// sync period that would drop them), claiming an activation interval of ten minutes so that
// silence does not end them meanwhile: it keeps at most 4096 others, the one heard from longest
// ago making room for each new one, and says so once in the log. A member it knew before the
// flood, silent since, was the first to go; when it becomes heavier it is heard again and
// takes over.
TEST_F(FtWire, OtherMembersAreBounded)
{
    const std::string group = groupOf();
    const zinqTransport client = transport(), mine = transport(), other = transport();
    zinqtest::TempDir dir;
    FILE *log = fopen(dir.file("log").c_str(), "w+");
    ASSERT_NE(log, nullptr);
    _zinq_SetDerrorOut(log);
    WireLog wire, answers, mismatches;
    wire.listen(client, ("_QZFT.*." + group).c_str());
    mismatches.listen(mine, ("_QZ.*.QZFT.PARAM_MISMATCH." + group).c_str());
    ASSERT_TRUE(wire.settle(mine, group));
    LocalMember a, b;
    const std::string name = joined(a, wire, mine, group, 100);
    ASSERT_FALSE(name.empty());
    ASSERT_TRUE(waitFor([&] { return a.calls.active(); }));
    ASSERT_EQ(b.create(other, group, 1), ZINQ_OK);
    ASSERT_TRUE(waitFor([&] { return knownMembers(a.id) == 1; }));

    const auto fields = params(5, 1, 200, 600, 600000);
    // In batches, each followed by a START of the test's own whose answer comes after every
    // answer to the batch: a daemon drops what a member too slow to keep up (a loaded machine)
    // has waiting for long, and the test would not know what the member read.
    const std::string marker = inboxOf(client);
    answers.listen(client, marker.c_str());
    constexpr zinq_u32 kBatch = 256;
    for (zinq_u32 i = 0; i < ZINQFT_MAX_PEERS + 64; ++i) {
        sendGroupMessage(client, "_QZFT.START." + group,
                         "_INBOX.7F000001.X" + std::to_string(i) + ".1", fields);
        if (i % kBatch == kBatch - 1 || i == ZINQFT_MAX_PEERS + 63) {
            sendGroupMessage(client, "_QZFT.START." + group, marker, fields);
            // b answers as well: a's answers are those from its name.
            ASSERT_TRUE(waitFor([&] { return answers.count(marker, name) > i / kBatch; }, 120))
                << i;
        }
    }
    // Full; b alone may be missing: on a loaded machine it may have been heard from again
    // meanwhile (a sync period of its own) and, silent since, forgotten.
    EXPECT_LE(knownMembers(a.id), ZINQFT_MAX_PEERS);
    EXPECT_GE(knownMembers(a.id), ZINQFT_MAX_PEERS - 1);
    // The first names made room for the last ones.
    EXPECT_EQ(weightOf(a.id, "_INBOX.7F000001.X0.1"), -1);
    EXPECT_EQ(weightOf(a.id, "_INBOX.7F000001.X" + std::to_string(ZINQFT_MAX_PEERS + 63) + ".1"), 5);
    const std::string line =
        "fault tolerance group " + group + ", member " + name + ": 4096 other members known";
    fflush(log);
    EXPECT_NE(zinqtest::readFile(dir.file("log")).find(line), std::string::npos);

    ASSERT_EQ(zinqftMember_SetWeight(b.id, 200), ZINQ_OK);
    EXPECT_TRUE(waitFor([&] { return b.calls.active() && !a.calls.active(); }, 60));
    EXPECT_LE(knownMembers(a.id), ZINQFT_MAX_PEERS);
    fflush(log);
    const std::string written = zinqtest::readFile(dir.file("log"));
    EXPECT_EQ(written.find(line), written.rfind(line)) << "one line per member";
    _zinq_SetDerrorOut(nullptr);
    fclose(log);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
