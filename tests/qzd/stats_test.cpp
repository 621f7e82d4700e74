// Service statistics, the dispatch profile and its report, and the accumulators, inside the
// test process.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "libqz/base/buffer.h"
#include "libqz/base/log.h"
#include "libqz/base/pool.h"
#include "qzd/daemon.h"
#include "qzd/stats.h"
#include "support/child.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::TempDir;

// ---- service statistics ----

class ServiceStats : public ::testing::Test {
protected:
    // The first period starts at 1000.0, so the times passed to the snapshots below are read
    // against it: a snapshot at 1010.0 closes a period of ten seconds.
    void SetUp() override { ASSERT_EQ(_qzdServiceStats_Create(&stats_, 1000.0), ZINQ_OK); }
    void TearDown() override
    {
        _qzdServiceStats_Destroy(&stats_);
        // The switch belongs to the whole process, so a test that turns it on must not leave it on
        // for the next one.
        gQzd.qzdmOn = 0;
    }

    // Walks the ring from its head for nU entries, so the oldest alert comes first. The mask wraps
    // the index: with a mask of 7 and the head at 6, three entries are read at 6, 7 and 0. The
    // pointers are the queue's own records, and a later snapshot may drop them, so take a new list
    // after each snapshot.
    std::vector<qzdServiceAlertRec *> alerts() const
    {
        std::vector<qzdServiceAlertRec *> list;
        const _zinqDpq q = stats_.alerts;
        for (zinq_u32 i = 0, at = q->head; i < q->nU; i++, at = (at + 1) & q->wMask)
            list.push_back(static_cast<qzdServiceAlertRec *>(q->a[at]));
        return list;
    }

    qzdServiceStatsRec stats_;
};

TEST_F(ServiceStats, SnapshotTurnsCountersIntoRates)
{
    _qzdService_RecordStatistic(&stats_, 0, QZD_STAT_MESSAGES_RECEIVED, 100);
    _qzdService_RecordStatistic(&stats_, 0, QZD_STAT_BYTES_SENT, 5000);
    _qzdService_RecordStatistic(&stats_, 0, QZD_STAT_PACKETS_RECEIVED, 40);
    // Ten seconds after the start: 100 / 10 = 10, 5000 / 10 = 500 and 40 / 10 = 4 a second.
    _qzdServiceStats_Snap(&stats_, 1010.0);
    EXPECT_DOUBLE_EQ(stats_.rates[QZD_RATE_MESSAGES_RECEIVED], 10.0);
    EXPECT_DOUBLE_EQ(stats_.rates[QZD_RATE_BYTES_SENT], 500.0);
    EXPECT_DOUBLE_EQ(stats_.rates[QZD_RATE_PACKETS_RECEIVED], 4.0);
    EXPECT_DOUBLE_EQ(stats_.rates[QZD_RATE_MESSAGES_SENT], 0.0);
    // The next period counts only what came after the snapshot.
    _qzdService_RecordStatistic(&stats_, 0, QZD_STAT_MESSAGES_RECEIVED, 20);
    _qzdServiceStats_Snap(&stats_, 1020.0);
    EXPECT_DOUBLE_EQ(stats_.rates[QZD_RATE_MESSAGES_RECEIVED], 2.0);
    // The counter is a running total that a snapshot does not clear; the rate of 2.0 comes from
    // the growth alone, (120 - 100) / 10.
    EXPECT_EQ(stats_.counters[QZD_STAT_MESSAGES_RECEIVED], 120u);
    // No time passed: the rates stay as they were.
    _qzdService_RecordStatistic(&stats_, 0, QZD_STAT_MESSAGES_RECEIVED, 20);
    // A second snapshot at 1020.0 makes a period of zero length, over which no rate can be
    // computed.
    _qzdServiceStats_Snap(&stats_, 1020.0);
    EXPECT_DOUBLE_EQ(stats_.rates[QZD_RATE_MESSAGES_RECEIVED], 2.0);
}

TEST_F(ServiceStats, AlertsOnlyForKindsThatGrew)
{
    _qzdServiceStats_AddHost(&stats_, 3, inet_addr("10.0.0.1"));
    _qzdServiceStats_AddHost(&stats_, 3, inet_addr("10.0.0.2"));
    _qzdServiceStats_AddHost(&stats_, 3, inet_addr("10.0.0.1"));
    // The number 3 selects the counter here, the host map above and the kind of the alert below;
    // the three must agree for the hosts to end up in the alert.
    _qzdService_RecordStatistic(&stats_, 0, 3, 2);
    // Hosts reported for a kind whose counter did not grow make no alert.
    _qzdServiceStats_AddHost(&stats_, 5, inet_addr("10.0.0.9"));
    _qzdServiceStats_Snap(&stats_, 1010.0);

    auto list = alerts();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->kind, 3u);
    EXPECT_EQ(list[0]->time, 1000); // the start of the period
    // The list holds the addresses themselves in its pointer slots, not pointers to them, hence
    // the cast back to 32 bits. Comparing as a set leaves their order open.
    std::set<zinq_u32> hosts;
    for (zinq_u32 i = 0; i < list[0]->hosts->nU; i++)
        hosts.insert(static_cast<zinq_u32>(reinterpret_cast<uintptr_t>(list[0]->hosts->a[i])));
    EXPECT_EQ(hosts, (std::set<zinq_u32>{inet_addr("10.0.0.1"), inet_addr("10.0.0.2")}));

    // The host maps start empty again, and a kind that did not grow again makes no alert.
    _qzdServiceStats_Snap(&stats_, 1020.0);
    // The one alert left is that of the first snapshot, which stays queued because it is still
    // young; the second snapshot added none.
    EXPECT_EQ(alerts().size(), 1u);
    for (auto hosts : stats_.hosts) EXPECT_EQ(hosts->nU, 0u);
}

TEST_F(ServiceStats, AlertsOlderThanADayAreDropped)
{
    _qzdService_RecordStatistic(&stats_, 0, 1, 1);
    _qzdServiceStats_Snap(&stats_, 1010.0); // alert at 1000
    _qzdService_RecordStatistic(&stats_, 0, 2, 1);
    _qzdServiceStats_Snap(&stats_, 50000.0); // alert at 1010
    ASSERT_EQ(alerts().size(), 2u);
    // An alert's age counts from the start of its period. The first, at 1000, is now exactly
    // QZD_ALERT_KEEP_SECONDS old and stays, so the limit itself is still within the keeping time.
    _qzdServiceStats_Snap(&stats_, 1000.0 + QZD_ALERT_KEEP_SECONDS); // both still young enough
    EXPECT_EQ(alerts().size(), 2u);
    // One second past the limit for the alert at 1000, while the one at 1010 has nine seconds
    // left.
    _qzdServiceStats_Snap(&stats_, 1001.0 + QZD_ALERT_KEEP_SECONDS);
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0]->kind, 2u);
    _qzdServiceStats_Snap(&stats_, 1011.0 + QZD_ALERT_KEEP_SECONDS);
    EXPECT_TRUE(alerts().empty());
}

TEST_F(ServiceStats, PerNetworkCountersOnlyWithTheDaemonManager)
{
    zinq_ipaddr32 net = inet_addr("224.1.1.1");
    _qzdService_RecordStatistic(&stats_, net, QZD_STAT_MESSAGES_SENT, 3);
    // With the switch off, the 3 messages go into the service's total only, and no record is made
    // for the network.
    EXPECT_EQ(_qzdServiceStats_Network(&stats_, net), nullptr);
    gQzd.qzdmOn = 1;
    _qzdService_RecordStatistic(&stats_, net, QZD_STAT_MESSAGES_SENT, 4);
    _qzdService_RecordStatistic(&stats_, 0, QZD_STAT_MESSAGES_SENT, 5);
    ASSERT_NE(_qzdServiceStats_Network(&stats_, net), nullptr);
    EXPECT_EQ(_qzdServiceStats_Network(&stats_, net)->counters[QZD_STAT_MESSAGES_SENT], 4u);
    // Address 0 has a record of its own, which is not a sum over the networks: it holds the 5 and
    // not the 4.
    EXPECT_EQ(_qzdServiceStats_Network(&stats_, 0)->counters[QZD_STAT_MESSAGES_SENT], 5u);
    // The total takes in all three calls, 3 + 4 + 5, whatever the switch was at the time.
    EXPECT_EQ(stats_.counters[QZD_STAT_MESSAGES_SENT], 12u);
}

// ---- profile ----

// The profile lock, key and list the daemon's open makes, and a clean switch.
class Profile : public ::testing::Test {
protected:
    // Makes only what is still null, so running the suite again in one process keeps the same
    // lock, key and list.
    static void SetUpTestSuite()
    {
        if (gQzd.profileMutex == nullptr) {
            ASSERT_EQ(_zinqMutex_Create(&gQzd.profileMutex), ZINQ_OK);
        }
        if (gQzd.profileKey == nullptr) {
            ASSERT_EQ(_zinqThreadLocal_CreateEx(&gQzd.profileKey, _qzd_FreeThreadProfile),
                      ZINQ_OK);
        }
        if (gQzd.profileList == nullptr) gQzd.profileList = _zinqDpa_Create(8);
    }
    void SetUp() override { gQzdProfile.store(QZD_PROFILE_DISPATCH); }
    void TearDown() override
    {
        gQzdProfile.store(0);
        // Takes this thread's profile off the shared list. Each test then starts without entries,
        // and the list's length can be checked exactly in the thread test.
        _qzd_UnregisterThread();
    }

    // Looks in the calling thread's own profile only. It goes through all entries and compares the
    // stored callback, so it does not depend on how the hash keys are formed. Null means that the
    // thread has no profile yet or that the callback was never recorded.
    qzdProfileEntryRec *entry(const void *callback)
    {
        void *value = nullptr;
        if (_zinqThreadLocal_Get(gQzd.profileKey, &value) != ZINQ_OK || value == nullptr)
            return nullptr;
        auto *profile = static_cast<qzdThreadProfileRec *>(value);
        __zinqU64HashIterator it;
        _zinqU64Hash_IteratorInit(profile->entries, &it);
        zinq_u64 key;
        void *e;
        while (_zinqU64Hash_Next(&it, &key, &e))
            if (static_cast<qzdProfileEntryRec *>(e)->callback == callback)
                return static_cast<qzdProfileEntryRec *>(e);
        return nullptr;
    }
};

// The tests never call these two; their addresses merely serve as names for pieces of work.
void callbackA() {}
void callbackB() {}
const void *const kA = reinterpret_cast<const void *>(&callbackA);
const void *const kB = reinterpret_cast<const void *>(&callbackB);

TEST_F(Profile, CountsEachPieceOnce)
{
    for (int i = 0; i < 3; i++) {
        // A call with a callback begins a piece of work and a call with null ends it; the two must
        // be paired on the same thread.
        _qzd_Profile(kA, nullptr);
        _qzd_Profile(nullptr, nullptr);
    }
    _qzd_Profile(kB, nullptr);
    _qzd_Profile(nullptr, nullptr);
    ASSERT_NE(entry(kA), nullptr);
    EXPECT_EQ(entry(kA)->calls, 3u);
    EXPECT_GE(entry(kA)->consumed, 0.0);
    EXPECT_EQ(entry(kB)->calls, 1u);
}

TEST_F(Profile, NestedPiecesCountAsTheOutermostOnly)
{
    _qzd_Profile(kA, nullptr);
    _qzd_Profile(kB, nullptr);
    _qzd_Profile(kA, nullptr);
    // Three begins need three ends. The inner kA does not add to the outer one's count, which is
    // why calls is 1 and not 2.
    _qzd_Profile(nullptr, nullptr);
    _qzd_Profile(nullptr, nullptr);
    _qzd_Profile(nullptr, nullptr);
    ASSERT_NE(entry(kA), nullptr);
    EXPECT_EQ(entry(kA)->calls, 1u);
    EXPECT_EQ(entry(kB), nullptr);
    // An end without a piece under way changes nothing.
    _qzd_Profile(nullptr, nullptr);
    EXPECT_EQ(entry(kA)->calls, 1u);
}

TEST_F(Profile, OffMeansNothingIsRecorded)
{
    // Profiling is on, but without the dispatch bit, and that bit alone decides whether pieces are
    // recorded.
    gQzdProfile.store(QZD_PROFILE_MEMORY);
    _qzd_Profile(kA, nullptr);
    _qzd_Profile(nullptr, nullptr);
    EXPECT_EQ(entry(kA), nullptr);
}

TEST_F(Profile, ResetZeroesEveryEntryAtTheNextPiece)
{
    _qzd_Profile(kA, nullptr);
    _qzd_Profile(nullptr, nullptr);
    _qzd_ResetProfiles();
    // The reset takes effect on a thread when its next piece runs, so this kB piece is what zeroes
    // kA. The entry of kA remains with 0 calls, and kB counts 1 because the zeroing comes before
    // its own count.
    _qzd_Profile(kB, nullptr);
    _qzd_Profile(nullptr, nullptr);
    EXPECT_EQ(entry(kA)->calls, 0u);
    EXPECT_EQ(entry(kB)->calls, 1u);
}

TEST_F(Profile, AThreadTakesItsProfileWithIt)
{
    std::thread t([] {
        _qzd_Profile(kA, nullptr);
        _qzd_Profile(nullptr, nullptr);
        // Just this thread's profile is listed: the main thread records nothing in this test, and
        // TearDown removed what it had from earlier ones.
        EXPECT_EQ(gQzd.profileList->nU, 1u);
        _qzd_UnregisterThread();
    });
    t.join();
    EXPECT_EQ(gQzd.profileList->nU, 0u);
}

// The report goes to the log; a child process has a log of its own.
TEST(ProfileReport, WritesProfileAndMemory)
{
    TempDir dir;
    auto r = zinqtest::runChildTest("ProfileReportChild.Writes", dir);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::string log = r.err;
    char header[128];
    snprintf(header, sizeof header, "%32s:\t%10s\t%20s", "Function", "Count", "Consumed");
    EXPECT_NE(log.find(header), std::string::npos) << log;
    // The row of the child's kA: a number in the function column, a count of 2 for its two pieces,
    // and the time with six decimals.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"( +\d+:\t +2\t +\d+\.\d{6}\n)"))) << log;
    for (const char *line :
         {"Memory:\n", "\tMsg pool:", "\tBuffer pool:", "\tPacket pool:", "\tAccumulator pool:",
          "\tQueue entry pool:", "\tNet pool:", "\tIPQ pools:", "\tMulticast send:",
          "\tMulticast receive:",
          "\tUnicast send:", "\tFrom net:", "\tTo clients:", "\tTo neighbors:"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // One network buffer block: 3000 buffers allocated, all free.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\tPacket pool: +\d+ +3000 +\d+\.)")))
        << log;
    // The child opens no daemon and sends nothing, so the three neighbor columns are zero.
    char neighbors[128];
    snprintf(neighbors, sizeof neighbors, "\t%-18s%15u%15u%15u.", "To neighbors:", 0u, 0u, 0u);
    EXPECT_NE(log.find(neighbors), std::string::npos) << log;
}

TEST(ProfileReportChild, Writes)
{
    ZINQ_CHILD_ONLY();
    ASSERT_EQ(_zinqPool_CreateCC(ZINQ_TRUE), ZINQ_OK);
    ASSERT_EQ(_zinqBuffer_CreatePool(), ZINQ_OK);
    ASSERT_EQ(_qzd_CreateGlobals(), ZINQ_OK);
    // Creating and releasing one buffer makes the pool allocate its first block, which gives the
    // report its 3000 buffers, all free again.
    _zinqBuffer_Release(_zinqBuffer_CreateWithData(gQzd.netBufferPool, 1464));
    // No daemon is opened here, so the lock, key and list must be made by hand before the first
    // piece is recorded.
    ASSERT_EQ(_zinqMutex_Create(&gQzd.profileMutex), ZINQ_OK);
    ASSERT_EQ(_zinqThreadLocal_CreateEx(&gQzd.profileKey, _qzd_FreeThreadProfile), ZINQ_OK);
    gQzd.profileList = _zinqDpa_Create(8);
    gQzdProfile.store(QZD_PROFILE_DISPATCH | QZD_PROFILE_MEMORY);
    for (int i = 0; i < 2; i++) {
        _qzd_Profile(kA, nullptr);
        _qzd_Profile(nullptr, nullptr);
    }
    reportProfileEx(gQzdProfile.load());
}

// ---- accumulators ----

class Accumulator : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(_zinqPool_CreateCC(ZINQ_TRUE), ZINQ_OK);
        ASSERT_EQ(_zinqBuffer_CreatePool(), ZINQ_OK);
        ASSERT_EQ(_qzd_CreateGlobals(), ZINQ_OK);
        for (auto &a : gQzd.accumulators) {
            if (a.mutex == nullptr) {
                ASSERT_EQ(_zinqMutex_Create(&a.mutex), ZINQ_OK);
            }
        }
    }
    // Two kinds of references are given back: the one each slot keeps on its current buffer, and
    // one for every successful take(), even when several returned the same buffer. Clearing buffer
    // and fill lets the next test start with empty slots.
    void TearDown() override
    {
        for (auto &a : gQzd.accumulators) {
            _zinqBuffer_Release(a.buffer);
            a.buffer = nullptr;
            a.fill = 0;
        }
        for (_zinqBuffer b : held_) _zinqBuffer_Release(b);
    }
    // Takes room and keeps the caller's reference until the end of the test.
    std::pair<_zinqBuffer, zinq_u32> take(zinq_u32 length, zinq_u32 slot = 0)
    {
        _zinqBuffer b = nullptr;
        // Starts at a value no piece can have, so an offset that was never set fails the
        // comparisons.
        zinq_u32 offset = 0xFFFFFFFF;
        EXPECT_EQ(_qzd_GetAccumulator(length, slot, &b, &offset), ZINQ_OK);
        held_.push_back(b);
        return {b, offset};
    }
    std::vector<_zinqBuffer> held_;
};

TEST_F(Accumulator, PiecesShareOneBufferInOrder)
{
    auto [b1, o1] = take(100);
    auto [b2, o2] = take(200);
    EXPECT_EQ(b1, b2);
    EXPECT_EQ(o1, 0u);
    EXPECT_EQ(o2, 100u);
    EXPECT_EQ(b1->size, QZD_ACCUMULATOR_SIZE);
    // The slots are independent.
    auto [b3, o3] = take(50, 1);
    EXPECT_NE(b3, b1);
    EXPECT_EQ(o3, 0u);
}

TEST_F(Accumulator, APieceThatDoesNotFitGetsItsOwnBuffer)
{
    auto [first, o1] = take(0x80000); // half full: not yet retired
    // 0x80000 + 0x90000 is more than the shared buffer holds. As that one is not yet filled past
    // the retire mark, the piece gets a buffer of exactly its own size and the slot stays as it
    // was.
    auto [big, o2] = take(0x90000);
    EXPECT_NE(big, first);
    EXPECT_EQ(o2, 0u);
    EXPECT_EQ(big->size, 0x90000u);
    // The shared buffer goes on.
    auto [again, o3] = take(10);
    EXPECT_EQ(again, first);
    EXPECT_EQ(o3, 0x80000u);
}

TEST_F(Accumulator, AFullBufferIsRetiredForRequestsThatWouldFitANewOne)
{
    // 0xC0001 is 786433, one byte past the mark of 786432.
    auto [first, o1] = take(0xC0001); // beyond the retire mark
    // A request of more than 786432 bytes never ends the partly filled buffer.
    auto [large, o2] = take(0xC0001);
    EXPECT_NE(large, first);
    EXPECT_EQ(large->size, 0xC0001u);
    auto [small, o3] = take(10);
    EXPECT_EQ(small, first);
    EXPECT_EQ(o3, 0xC0001u);
    // One that does not fit the rest but would fit a new buffer starts one.
    auto [next, o4] = take(0x40000);
    EXPECT_NE(next, first);
    EXPECT_EQ(next->size, QZD_ACCUMULATOR_SIZE);
    EXPECT_EQ(o4, 0u);
    // The slot has moved on to the new buffer; the retired one lives on through the references in
    // held_.
    EXPECT_EQ(gQzd.accumulators[0].buffer, next);
}

TEST_F(Accumulator, PiecesFillTheBufferExactly)
{
    auto [a, o1] = take(QZD_ACCUMULATOR_SIZE - 8);
    // The fill and the length add up to exactly the buffer's size, which must still count as
    // fitting.
    auto [b, o2] = take(8);
    EXPECT_EQ(a, b);
    EXPECT_EQ(o2, QZD_ACCUMULATOR_SIZE - 8);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
