// The worker status as a scheduler reads it, from anyone who can publish on the queue's
// subjects: the worker's name from its inbox, the numbers by type, the subjects it covers, what
// a flood of invented workers or subjects can make a scheduler keep; and the fuzz seeds, which
// are the statuses a member sends.
#include <cstdio>
#include <mutex>
#include <string>

#include "libqz/runtime/runtime_support.h"
#include "libqzcmq/cmq_support.h"
#include "support/seeds.h"

#ifndef ZINQ_SOURCE_DIR
#error "ZINQ_SOURCE_DIR must name the source tree"
#endif

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::OpenLibrary;

// A status message as a worker would send it; fields given by the case.
struct StatusSpec {
    const char *reply;
    bool max = true, weight = true;
    bool maxAsText = false;
    zinq_u32 maxValue = 2, weightValue = 1;
    const char *subject = "A.B"; // one "cmsubs" entry of value 2, or none
};

zinqMsg makeStatus(const StatusSpec &c)
{
    zinqMsg m = nullptr;
    EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    EXPECT_EQ(zinqMsg_SetSendSubject(m, "_QZCMQ.WORKER_STATUS.Q"), ZINQ_OK);
    if (c.reply != nullptr) {
        EXPECT_EQ(zinqMsg_SetReplySubject(m, c.reply), ZINQ_OK);
    }
    if (c.max && c.maxAsText) zinqMsg_AddStringEx(m, "max", "2", 0);
    else if (c.max) zinqMsg_AddU32Ex(m, "max", c.maxValue, 0);
    if (c.weight) zinqMsg_AddU32Ex(m, "weight", c.weightValue, 0);
    if (c.subject != nullptr) {
        zinqMsg subs = nullptr;
        zinqMsg_Create(&subs);
        zinqMsg_AddU8Ex(subs, c.subject, ZINQCMQ_SUB_ADD, 0);
        zinqMsg_AddMsgEx(m, "cmsubs", subs, 0);
        zinqMsg_Destroy(subs);
    }
    return m;
}

bool covers(_zinqcmqMember w, const char *subject)
{
    zinq_u8 wire[256];
    if (_zinqSubject_InitFromString(wire, sizeof wire, subject) < 0) return false;
    _zinqDpa hits = _zinqSublist_Get(w->subs, wire);
    return hits != nullptr && hits->nU != 0;
}

class CmqStatus : public OpenLibrary {
protected:
    void SetUp() override
    {
        OpenLibrary::SetUp();
        table_ = _zinqcmqScheduler_CreateTable();
        ASSERT_NE(table_, nullptr);
    }
    void TearDown() override
    {
        _zinqcmqScheduler_DestroyTable(table_);
        OpenLibrary::TearDown();
    }
    void feed(zinqMsg m)
    {
        _zinqcmqScheduler_HandleStatus(table_, m);
        zinqMsg_Destroy(m);
    }
    struct __zinqcmqScheduler *table_ = nullptr;
};

struct ReadCase {
    const char *what;
    StatusSpec spec;
    const char *member; // the worker name kept, or NULL for none
};
const ReadCase kReads[] = {
    {"a worker's status", {"_INBOX.0A000001.1.W"}, "0A000001.1.W"},
    // The name is what follows "_INBOX.": any other reply subject names no worker.
    {"reply subject without the inbox prefix", {"XINBOX.0A000001.1.W"}, nullptr},
    {"reply subject of another kind", {"REPLY.TO.SOMEONE.ELSE"}, nullptr},
    {"reply subject under 10 characters", {"_INBOX.AB"}, nullptr},
    {"no reply subject", {nullptr}, nullptr},
    {"no max", {"_INBOX.0A000001.1.W", false}, nullptr},
    {"no weight", {"_INBOX.0A000001.1.W", true, false}, nullptr},
    {"max of another type", {"_INBOX.0A000001.1.W", true, true, true}, nullptr},
    {"max beyond a signed count", {"_INBOX.0A000001.1.W", true, true, false, 0x80000000u}, nullptr},
};

TEST_F(CmqStatus, ReadsOnlyWellFormedStatusesOfInboxes)
{
    for (const auto &c : kReads) {
        struct __zinqcmqScheduler *t = _zinqcmqScheduler_CreateTable();
        zinqMsg m = makeStatus(c.spec);
        _zinqcmqScheduler_HandleStatus(t, m);
        zinqMsg_Destroy(m);
        EXPECT_EQ(_zinqcmqScheduler_MemberCount(t), c.member != nullptr ? 1u : 0u) << c.what;
        if (c.member != nullptr) {
            _zinqcmqMember w = _zinqcmqScheduler_FindMember(t, c.member);
            ASSERT_NE(w, nullptr) << c.what;
            EXPECT_EQ(w->maxTasks, c.spec.maxValue);
            EXPECT_EQ(w->tasks, static_cast<zinq_i32>(c.spec.maxValue));
            EXPECT_TRUE(covers(w, "A.B"));
        }
        _zinqcmqScheduler_DestroyTable(t);
    }
}

TEST_F(CmqStatus, SubjectStatesAddRemoveAndSkip)
{
    zinqMsg m = makeStatus({"_INBOX.0A000001.1.W", true, true, false, 2, 1, nullptr});
    zinqMsg subs = nullptr;
    ASSERT_EQ(zinqMsg_Create(&subs), ZINQ_OK);
    zinqMsg_AddU8Ex(subs, "ADD.ME", ZINQCMQ_SUB_ADD, 0);
    zinqMsg_AddU8Ex(subs, "ACTIVE.ME", ZINQCMQ_SUB_ACTIVE, 0);
    zinqMsg_AddU8Ex(subs, "ODD.VALUE", 9, 0);
    zinqMsg_AddU32Ex(subs, "ODD.TYPE", ZINQCMQ_SUB_ADD, 0);
    zinqMsg_AddU8Ex(subs, "..", ZINQCMQ_SUB_ADD, 0);
    zinqMsg_AddMsgEx(m, "cmsubs", subs, 0);
    zinqMsg_Destroy(subs);
    feed(m);
    _zinqcmqMember w = _zinqcmqScheduler_FindMember(table_, "0A000001.1.W");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(covers(w, "ADD.ME"));
    EXPECT_TRUE(covers(w, "ACTIVE.ME"));
    EXPECT_FALSE(covers(w, "ODD.VALUE"));
    EXPECT_FALSE(covers(w, "ODD.TYPE"));
    EXPECT_EQ(w->subCount, 2u);

    m = makeStatus({"_INBOX.0A000001.1.W", true, true, false, 2, 1, nullptr});
    ASSERT_EQ(zinqMsg_Create(&subs), ZINQ_OK);
    zinqMsg_AddU8Ex(subs, "ADD.ME", ZINQCMQ_SUB_REMOVE, 0);
    zinqMsg_AddMsgEx(m, "cmsubs", subs, 0);
    zinqMsg_Destroy(subs);
    feed(m);
    EXPECT_FALSE(covers(w, "ADD.ME"));
    EXPECT_TRUE(covers(w, "ACTIVE.ME"));
    EXPECT_EQ(w->subCount, 1u);

    // An empty status: the worker leaves.
    zinqMsg bye = nullptr;
    ASSERT_EQ(zinqMsg_Create(&bye), ZINQ_OK);
    zinqMsg_SetSendSubject(bye, "_QZCMQ.WORKER_STATUS.Q");
    zinqMsg_SetReplySubject(bye, "_INBOX.0A000001.1.W");
    feed(bye);
    EXPECT_EQ(_zinqcmqScheduler_MemberCount(table_), 0u);
}

TEST_F(CmqStatus, FloodsOfWorkersAndSubjectsAreBounded)
{
    const zinq_u32 flood = ZINQCMQ_MEMBER_LIMIT * 3;
    for (zinq_u32 i = 0; i < flood; ++i) {
        char reply[64];
        snprintf(reply, sizeof reply, "_INBOX.0A000001.1.FORGED%u", i);
        feed(makeStatus({reply}));
    }
    EXPECT_EQ(_zinqcmqScheduler_MemberCount(table_), ZINQCMQ_MEMBER_LIMIT);
    // A worker the scheduler knows still has its statuses read.
    feed(makeStatus({"_INBOX.0A000001.1.FORGED7", true, true, false, 5, 3}));
    _zinqcmqMember known = _zinqcmqScheduler_FindMember(table_, "0A000001.1.FORGED7");
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(known->maxTasks, 5u);
    EXPECT_EQ(known->weight, 3u);

    // One status naming more subjects than a worker is kept with.
    zinqMsg m = makeStatus({"_INBOX.0A000001.1.FORGED1", true, true, false, 2, 1, nullptr});
    zinqMsg subs = nullptr;
    ASSERT_EQ(zinqMsg_Create(&subs), ZINQ_OK);
    for (zinq_u32 i = 0; i < ZINQCMQ_WORKER_SUBJECT_LIMIT + 500; ++i) {
        char subject[32];
        snprintf(subject, sizeof subject, "S.%u", i);
        zinqMsg_AddU8Ex(subs, subject, ZINQCMQ_SUB_ADD, 0);
    }
    zinqMsg_AddMsgEx(m, "cmsubs", subs, 0);
    zinqMsg_Destroy(subs);
    feed(m);
    _zinqcmqMember w = _zinqcmqScheduler_FindMember(table_, "0A000001.1.FORGED1");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->subCount, ZINQCMQ_WORKER_SUBJECT_LIMIT);
}

TEST_F(CmqStatus, ALonelyWorkersSecondUnchangedStatusGivesItsCount)
{
    feed(makeStatus({"_INBOX.0A000001.1.W", true, true, false, 1, 1}));
    _zinqcmqMember w = _zinqcmqScheduler_FindMember(table_, "0A000001.1.W");
    ASSERT_NE(w, nullptr);
    // The scheduler believes the worker busy.
    w->tasks = 0;
    auto unchanged = [] {
        zinqMsg m = makeStatus({"_INBOX.0A000001.1.W", true, true, false, 1, 1});
        zinqMsg_AddU32Ex(m, "tasks", 1, 0);
        return m;
    };
    feed(unchanged());
    EXPECT_TRUE(w->lonely);
    EXPECT_EQ(w->tasks, 0);
    feed(unchanged());
    EXPECT_EQ(w->tasks, 1);
    EXPECT_TRUE(w->ready);
}

// The seeds of the fuzz target cmq_status (tests/corpus/cmq_status/) are statuses a member
// sends, captured through a real qzd, with a fixed inbox in place of the worker's.
using CmqSeeds = cmqtest::CmqWorld;

struct Kept {
    std::vector<zinqMsg> messages;
    ~Kept()
    {
        for (zinqMsg m : messages) zinqMsg_Destroy(m);
    }
    static void onMessage(zinqEvent, zinqMsg m, void *closure)
    {
        zinqMsg copy = nullptr;
        if (zinqMsg_CreateCopy(m, &copy) == ZINQ_OK) static_cast<Kept *>(closure)->messages.push_back(copy);
    }
};

TEST_F(CmqSeeds, FuzzSeedsAreWhatAMemberSends)
{
    Kept kept;
    zinqEvent l = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&l, queue_, Kept::onMessage, watcher_,
                                       "_QZCMQ.WORKER_STATUS.Q.SEED", &kept),
              ZINQ_OK);
    ASSERT_TRUE(zinqtest::waitUntilSubscribed(watcher_, queue_));
    const int a = member("Q.SEED", 2, 3, 0);
    listen(a, "SEED.SUBJECT");
    ASSERT_TRUE(dispatchUntil([&] { return kept.messages.size() >= 1; }));
    // A changed weight is announced at once, with the listener's subject now active.
    ASSERT_EQ(zinqcmTransport_SetWorkerWeight(at(a).cm, 4), ZINQ_OK);
    ASSERT_TRUE(dispatchUntil([&] { return kept.messages.size() >= 2; }));
    ASSERT_EQ(zinqcmEvent_DestroyEx(at(a).listener, ZINQ_FALSE, nullptr), ZINQ_OK);
    ASSERT_TRUE(dispatchUntil([&] { return kept.messages.size() >= 3; }));
    const char *names[] = {"status_add", "status_active", "status_remove"};
    const std::string root = std::string(ZINQ_SOURCE_DIR) + "/tests/corpus/cmq_status/";
    for (size_t i = 0; i < 3; ++i) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_CreateCopy(kept.messages[i], &m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, "_QZCMQ.WORKER_STATUS.Q.SEED"), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetReplySubject(m, "_INBOX.7F000001.P1F40.5E1.4"), ZINQ_OK);
        zinqtest::expectSeed(root + names[i], zinqtest::envelopeBytes(m));
        zinqMsg_Destroy(m);
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
