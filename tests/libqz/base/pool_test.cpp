#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libqz/base/pool.h"
#include "libqz/base/thread.h"

namespace ZINQ_TEST_UNIT {

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

// Every test runs with the registry made and the calling thread unregistered unless the test
// registers it; pools made through pool() go at the end of the test.
class Pool : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(_zinqPool_CreateCC(ZINQ_TRUE), ZINQ_OK); }
    void TearDown() override
    {
        _zinqPool_UnregisterThread();
        _zinqThread_SetGlobalHook(nullptr);
        for (_zinqPool p : pools_) _zinqPool_DestroyReal(p, __FILE__, __LINE__);
    }

    _zinqPool pool(zinq_u32 perBlock, zinq_u32 chunkSize, zinq_u32 offset, zinq_u32 minBlocks,
                   zinq_u32 refresh, _zinqPoolCallback create = nullptr,
                   _zinqPoolCallback destroy = nullptr)
    {
        _zinqPool p = _zinqPool_CreateReal(perBlock, chunkSize, offset, create, destroy, minBlocks,
                                           refresh, __FILE__, __LINE__);
        if (p != nullptr) pools_.push_back(p);
        return p;
    }

    // Gives the pool up before the end of the test.
    void destroy(_zinqPool p)
    {
        std::erase(pools_, p);
        _zinqPool_DestroyReal(p, __FILE__, __LINE__);
    }

    static zinq_u32 available(_zinqPool p)
    {
        zinq_u32 n = 0;
        _zinqPool_Memory(p, nullptr, &n);
        return n;
    }

    std::vector<_zinqPool> pools_;
};

_zinqPoolBlockRec *blockWord(_zinqPool p, void *chunk)
{
    _zinqPoolBlockRec *b;
    memcpy(&b, static_cast<char *>(chunk) + p->offset, sizeof b);
    return b;
}

zinq_u32 blocksInList(_zinqPool p)
{
    zinq_u32 n = 0;
    for (auto *b = p->blockListHead; b != nullptr; b = b->next) ++n;
    return n;
}

struct ShapeCase {
    zinq_u32 chunkSize, offset, refresh;
    bool made;
    zinq_u32 realChunkSize, refreshCount;
};

const ShapeCase kShapes[] = {
    {13, 0, 0, true, 16, 1},  // rounded up; a refresh count of 0 counts as 1
    {16, 8, 4, true, 16, 4},  // block word in the last pointer-sized bytes
    {20, 12, 4, true, 24, 4}, // rounding makes room for the word
    {16, 9, 4, false, 0, 0},  // the block word would run past the chunk
    {0, 0, 4, false, 0, 0},
};

TEST_F(Pool, GeometryOfANewPool)
{
    for (const auto &c : kShapes) {
        _zinqPool p = pool(10, c.chunkSize, c.offset, 1, c.refresh);
        ASSERT_EQ(p != nullptr, c.made) << c.chunkSize << "/" << c.offset;
        if (p == nullptr) continue;
        EXPECT_EQ(p->realChunkSize, c.realChunkSize) << c.chunkSize;
        EXPECT_EQ(p->refreshCount, c.refreshCount) << c.chunkSize;
        EXPECT_EQ(p->blockSize, 10 * c.realChunkSize);
        // The minimum blocks are made at once with every chunk initialised.
        EXPECT_EQ(p->blockCount, 1u);
        EXPECT_EQ(p->blockListHead->initializedChunks, 10u);
        EXPECT_EQ(p->chunksAvailable, 10u);
    }
    EXPECT_EQ(pool(0, 16, 0, 1, 1), nullptr);
}

int gCreated = 0;
int gDestroyed = 0;
void countCreate(void *)
{
    ++gCreated;
}
void countDestroy(void *)
{
    ++gDestroyed;
}

TEST_F(Pool, UncachedGetInitialisesChunksLazily)
{
    gCreated = gDestroyed = 0;
    _zinqPool p = pool(10, 32, 24, 0, 3, countCreate, countDestroy);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->blockCount, 0u);
    void *c = _zinqPool_GetReal(p, __FILE__, __LINE__);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(gCreated, 3);
    EXPECT_EQ(p->blockListHead->initializedChunks, 3u);
    EXPECT_EQ(blockWord(p, c), p->blockListHead);
    EXPECT_EQ(p->chunksAvailable, 9u);
    EXPECT_EQ(p->chunksIssued, 1u);
    std::vector<void *> more;
    for (int i = 0; i < 3; ++i) more.push_back(_zinqPool_GetReal(p, __FILE__, __LINE__));
    // Two left of the first three, then the next three are initialised.
    EXPECT_EQ(gCreated, 6);
    EXPECT_EQ(_zinqPool_ReturnReal(p, c, __FILE__, __LINE__), ZINQ_OK);
    for (void *m : more) _zinqPool_ReturnReal(p, m, __FILE__, __LINE__);
    EXPECT_EQ(p->chunksReturned, 4u);
    EXPECT_EQ(p->chunksAvailable, 10u);
    destroy(p);
    EXPECT_EQ(gDestroyed, 6);
}

TEST_F(Pool, ChunkWithoutBlockWordIsFreedAfterTheDestroyCallback)
{
    gDestroyed = 0;
    _zinqPool p = pool(10, 32, 24, 1, 3, nullptr, countDestroy);
    void *heap = calloc(1, 32);
    EXPECT_EQ(_zinqPool_ReturnReal(p, heap, __FILE__, __LINE__), ZINQ_OK);
    EXPECT_EQ(gDestroyed, 1);
    EXPECT_EQ(p->chunksReturned, 0u);
    EXPECT_EQ(p->chunksAvailable, 10u);
}

TEST_F(Pool, ThreadCacheFetchesBatchesAndServesReleasedChunksFirst)
{
    // No kept block: blocks are initialised ten chunks at a time, and a refill takes what a
    // block has free.
    _zinqPool p = pool(100, 32, 24, 0, 10);
    _zinqPool_RegisterThread();
    std::vector<void *> got;
    got.push_back(_zinqPool_GetReal(p, __FILE__, __LINE__));
    EXPECT_EQ(p->chunksIssued, 10u);
    EXPECT_EQ(p->chunksAvailable, 90u);
    for (int i = 0; i < 9; ++i) got.push_back(_zinqPool_GetReal(p, __FILE__, __LINE__));
    EXPECT_EQ(p->chunksIssued, 10u) << "the batch serves ten gets";
    got.push_back(_zinqPool_GetReal(p, __FILE__, __LINE__));
    EXPECT_EQ(p->chunksIssued, 20u);

    _zinqPool_ReturnReal(p, got[3], __FILE__, __LINE__);
    EXPECT_EQ(p->chunksReturned, 0u) << "released chunks stay with the thread";
    EXPECT_EQ(_zinqPool_GetReal(p, __FILE__, __LINE__), got[3]);
    for (void *c : got) _zinqPool_ReturnReal(p, c, __FILE__, __LINE__);

    // Unregistering hands back the released chunks and the rest of the batch.
    _zinqPool_UnregisterThread();
    EXPECT_EQ(p->chunksReturned, 20u);
    EXPECT_EQ(p->chunksAvailable, 100u);
}

TEST_F(Pool, TheReleaseThatMakes256FlushesTheReleasedChunks)
{
    _zinqPool p = pool(300, 32, 24, 0, 10);
    _zinqPool_RegisterThread();
    std::vector<void *> got;
    for (int i = 0; i < 300; ++i) got.push_back(_zinqPool_GetReal(p, __FILE__, __LINE__));
    ASSERT_EQ(p->chunksIssued, 300u);
    for (int i = 0; i < 255; ++i) _zinqPool_ReturnReal(p, got[i], __FILE__, __LINE__);
    EXPECT_EQ(p->chunksReturned, 0u);
    _zinqPool_ReturnReal(p, got[255], __FILE__, __LINE__);
    EXPECT_EQ(p->chunksReturned, 256u);
    EXPECT_EQ(p->chunksAvailable, 256u);
    // Nothing is left in the thread: the next get fetches a new batch, which is every free
    // chunk of the block it comes from.
    void *c = _zinqPool_GetReal(p, __FILE__, __LINE__);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(p->chunksIssued, 300u + 256u);
    _zinqPool_ReturnReal(p, c, __FILE__, __LINE__);
    for (int i = 256; i < 300; ++i) _zinqPool_ReturnReal(p, got[i], __FILE__, __LINE__);
}

void *takeAndKeep(void *arg)
{
    auto p = static_cast<_zinqPool>(arg);
    std::vector<void *> got;
    for (int i = 0; i < 7; ++i) got.push_back(_zinqPool_GetReal(p, __FILE__, __LINE__));
    for (int i = 0; i < 3; ++i) _zinqPool_ReturnReal(p, got[i], __FILE__, __LINE__);
    // Four chunks stay in use; the thread's cache holds the rest of its batch and the three.
    return got[6];
}

TEST_F(Pool, HookedThreadsReturnTheirCachedChunksWhenTheyEnd)
{
    _zinqPool p = pool(50, 32, 24, 0, 5);
    _zinqThread_SetGlobalHook(_zinqPool_ThreadHook);
    _zinqThread t = nullptr;
    ASSERT_EQ(_zinqThread_Create(&t, takeAndKeep, p), ZINQ_OK);
    ASSERT_EQ(_zinqThread_Join(t), ZINQ_OK);
    _zinqThread_Destroy(t);
    EXPECT_EQ(p->chunksIssued, 10u);
    EXPECT_EQ(p->chunksReturned, 6u);
    EXPECT_EQ(p->chunksAvailable, 46u);
}

TEST_F(Pool, ThreadsEndingWithoutUnregisteringFlushThroughTheKeyDestructor)
{
    _zinqPool p = pool(50, 32, 24, 0, 5);
    std::thread t([p] {
        _zinqPool_RegisterThread();
        takeAndKeep(p);
    });
    t.join();
    EXPECT_EQ(p->chunksReturned, 6u);
    EXPECT_EQ(p->chunksAvailable, 46u);
}

TEST_F(Pool, ReclaimFreesAnIdleBlockOnTheSecondPassNeverBelowTheMinimum)
{
    _zinqPool p = pool(4, 32, 24, 1, 4);
    std::vector<void *> got;
    for (int i = 0; i < 5; ++i) got.push_back(_zinqPool_GetReal(p, __FILE__, __LINE__));
    ASSERT_EQ(p->blockCount, 2u);
    _zinqPoolBlockRec *second = blockWord(p, got[4]);
    _zinqPool_Reclaim(0, nullptr, p);
    _zinqPool_Reclaim(0, nullptr, p);
    EXPECT_EQ(p->blockCount, 2u) << "blocks in use stay";
    _zinqPool_ReturnReal(p, got[4], __FILE__, __LINE__);
    _zinqPool_Reclaim(0, nullptr, p);
    EXPECT_EQ(p->blockCount, 2u) << "the first idle pass only marks";
    EXPECT_TRUE(second->freeable);
    // A get clears the mark, so the block must stay idle for two passes again.
    void *again = _zinqPool_GetReal(p, __FILE__, __LINE__);
    EXPECT_EQ(blockWord(p, again), second);
    EXPECT_FALSE(second->freeable);
    _zinqPool_ReturnReal(p, again, __FILE__, __LINE__);
    _zinqPool_Reclaim(0, nullptr, p);
    EXPECT_EQ(p->blockCount, 2u);
    _zinqPool_Reclaim(0, nullptr, p);
    EXPECT_EQ(p->blockCount, 1u);
    EXPECT_EQ(blocksInList(p), 1u);
    EXPECT_EQ(p->chunksAvailable, 0u);

    for (int i = 0; i < 4; ++i) _zinqPool_ReturnReal(p, got[i], __FILE__, __LINE__);
    for (int pass = 0; pass < 5; ++pass) _zinqPool_Reclaim(0, nullptr, p);
    EXPECT_EQ(p->blockCount, 1u) << "the minimum stays";
    EXPECT_EQ(p->chunksAvailable, 4u);
}

TEST_F(Pool, ReclaimFreesEveryIdleBlockAboveTheMinimum)
{
    _zinqPool p = pool(2, 32, 24, 0, 2);
    std::vector<void *> got;
    for (int i = 0; i < 6; ++i) got.push_back(_zinqPool_GetReal(p, __FILE__, __LINE__));
    ASSERT_EQ(p->blockCount, 3u);
    for (void *c : got) _zinqPool_ReturnReal(p, c, __FILE__, __LINE__);
    _zinqPool_Reclaim(0, nullptr, p);
    EXPECT_EQ(p->blockCount, 3u);
    _zinqPool_Reclaim(0, nullptr, p);
    EXPECT_EQ(p->blockCount, 0u);
    EXPECT_EQ(p->chunksAvailable, 0u);
    EXPECT_NE(_zinqPool_GetReal(p, __FILE__, __LINE__), nullptr) << "a new block is made";
}

TEST_F(Pool, RefillMovesDrainedBlocksToTheBack)
{
    _zinqPool p = pool(4, 32, 24, 3, 4);
    _zinqPoolBlockRec *first = p->blockListHead;
    _zinqPool_RegisterThread();
    void *c = _zinqPool_GetReal(p, __FILE__, __LINE__);
    EXPECT_EQ(blockWord(p, c), first);
    EXPECT_EQ(p->blockListTail, first);
    EXPECT_NE(p->blockListHead, first);
    _zinqPool_ReturnReal(p, c, __FILE__, __LINE__);
}

// Taking and giving back many at once hands out and keeps what as many single gets and
// releases would: released chunks first, batches, heap chunks freed, the flush at 256.
TEST_F(Pool, ManyAtOnceActAsThatManySingleGetsAndReleases)
{
    gDestroyed = 0;
    _zinqPool p = pool(300, 32, 24, 0, 10, nullptr, countDestroy);
    _zinqPool_RegisterThread();
    std::vector<void *> got(25);
    ASSERT_EQ(_zinqPool_GetMany(p, got.data(), 25), 25u);
    EXPECT_EQ(p->chunksIssued, 30u) << "three batches of ten";
    EXPECT_EQ(std::set<void *>(got.begin(), got.end()).size(), 25u);

    // Three released chunks come back first, then the five left of the batch.
    _zinqPool_ReturnMany(p, got.data(), 3);
    EXPECT_EQ(p->chunksReturned, 0u) << "released chunks stay with the thread";
    std::vector<void *> again(8);
    ASSERT_EQ(_zinqPool_GetMany(p, again.data(), 8), 8u);
    EXPECT_EQ(std::set<void *>(again.begin(), again.begin() + 3),
              std::set<void *>(got.begin(), got.begin() + 3));
    EXPECT_EQ(p->chunksIssued, 30u);

    // A chunk of the heap among them is freed after the destroy callback.
    std::vector<void *> back(got.begin() + 3, got.end());
    back.insert(back.begin() + 5, calloc(1, 32));
    back.insert(back.end(), again.begin(), again.end());
    _zinqPool_ReturnMany(p, back.data(), static_cast<zinq_u32>(back.size()));
    EXPECT_EQ(gDestroyed, 1);
    EXPECT_EQ(p->chunksReturned, 0u);

    // The release that makes 256 flushes, wherever it falls in a call.
    std::vector<void *> more(260);
    ASSERT_EQ(_zinqPool_GetMany(p, more.data(), 260), 260u);
    _zinqPool_ReturnMany(p, more.data(), 255);
    EXPECT_EQ(p->chunksReturned, 0u);
    _zinqPool_ReturnMany(p, more.data() + 255, 5);
    EXPECT_EQ(p->chunksReturned, 256u);
    _zinqPool_UnregisterThread();
    EXPECT_EQ(p->chunksReturned, p->chunksIssued);
    EXPECT_EQ(available(p), 300u);
}

// Releases 256 chunks of `p` on a registered thread, which flushes them.
void releaseBatch(_zinqPool p)
{
    std::vector<void *> got;
    for (int i = 0; i < 256; ++i) got.push_back(_zinqPool_GetReal(p, __FILE__, __LINE__));
    for (void *c : got) _zinqPool_ReturnReal(p, c, __FILE__, __LINE__);
}

TEST_F(Pool, ChunksCachedForADestroyedPoolAreDropped)
{
    _zinqPool gone = pool(20, 32, 24, 1, 10);
    _zinqPool stays = pool(300, 32, 24, 1, 10);
    std::promise<void> cached, destroyed;
    std::future<void> destroyedSeen = destroyed.get_future();
    std::thread t([&] {
        _zinqPool_RegisterThread();
        // A batch of `gone` and one released chunk stay in this thread's cache.
        void *c = _zinqPool_GetReal(gone, __FILE__, __LINE__);
        _zinqPool_GetReal(gone, __FILE__, __LINE__);
        _zinqPool_ReturnReal(gone, c, __FILE__, __LINE__);
        cached.set_value();
        if (destroyedSeen.wait_for(kDeadline) != std::future_status::ready) return;
        // The partial flush sees the destroy and drops what it held of `gone`.
        releaseBatch(stays);
        _zinqPool_UnregisterThread();
    });
    ASSERT_EQ(cached.get_future().wait_for(kDeadline), std::future_status::ready);
    destroy(gone);
    destroyed.set_value();
    t.join();
    EXPECT_EQ(stays->chunksIssued, stays->chunksReturned);
    EXPECT_EQ(available(stays), 300u);
}

// Timers standing in for the event layer: each live timer's queue and closure by event id; a
// destroyed timer's completion runs at once, as the event layer's does for an idle timer.
struct FakeTimer {
    zinqQueue queue;
    void *closure;
};
std::map<zinqEvent, FakeTimer> gFakeTimers;
zinqEvent gNextFakeTimer = 1;

zinq_status fakeCreateTimer(zinqEvent *event, zinqQueue queue, zinqEventCallback callback,
                            zinq_f64 interval, void *closure)
{
    if (callback != _zinqPool_Reclaim || interval <= 0) return ZINQ_INVALID_ARG;
    *event = gNextFakeTimer++;
    gFakeTimers[*event] = {queue, closure};
    return ZINQ_OK;
}

zinq_status fakeDestroyTimer(zinqEvent event, zinqEventOnComplete completion)
{
    auto it = gFakeTimers.find(event);
    if (it == gFakeTimers.end()) return ZINQ_INVALID_EVENT;
    void *closure = it->second.closure;
    gFakeTimers.erase(it);
    completion(event, closure);
    return ZINQ_OK;
}

constexpr _zinqPoolTimersRec kFakeTimers = {fakeCreateTimer, fakeDestroyTimer};

// The pools make their reclaim timers through the timers they are given: one per pool on the
// queue given, one for a pool made while they run, all gone at stop.
TEST_F(Pool, StartingReclaimTimersTwiceIsRefused)
{
    _zinqPool before = pool(10, 16, 0, 1, 1);
    ASSERT_EQ(_zinqPool_StartReclaimTimers(3, &kFakeTimers), ZINQ_OK);
    EXPECT_EQ(_zinqPool_StartReclaimTimers(3, &kFakeTimers), ZINQ_NOT_PERMITTED);
    _zinqPool during = pool(10, 16, 0, 1, 1);
    for (_zinqPool p : {before, during}) {
        ASSERT_EQ(gFakeTimers.count(p->reclaimTimer), 1u);
        EXPECT_EQ(gFakeTimers[p->reclaimTimer].queue, 3u);
        EXPECT_EQ(gFakeTimers[p->reclaimTimer].closure, p);
    }
    _zinqPool_StopReclaimTimers();
    EXPECT_TRUE(gFakeTimers.empty());
    EXPECT_EQ(before->reclaimTimer, 0u);
    EXPECT_EQ(_zinqPool_StartReclaimTimers(3, &kFakeTimers), ZINQ_OK);
    _zinqPool_StopReclaimTimers();
    EXPECT_TRUE(gFakeTimers.empty());
}

TEST_F(Pool, MemoryCountsBlocksAndFreeChunks)
{
    _zinqPool p = pool(10, 13, 0, 2, 5);
    void *c = _zinqPool_GetReal(p, __FILE__, __LINE__);
    zinq_u32 allocated = 0, free = 0;
    EXPECT_EQ(_zinqPool_Memory(p, &allocated, &free), 2u * 10 * 16);
    EXPECT_EQ(allocated, 20u);
    EXPECT_EQ(free, 19u);
    _zinqPool_ReturnReal(p, c, __FILE__, __LINE__);
}

// ---- the report ----

// The text of each captured log line (after the writer's "<time> <process>: " prefix).
std::vector<std::string> logTexts(const std::string &captured)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < captured.size()) {
        size_t end = captured.find('\n', start);
        if (end == std::string::npos) end = captured.size();
        std::string line = captured.substr(start, end - start);
        size_t text = line.find(": ");
        out.push_back(text == std::string::npos ? line : line.substr(text + 2));
        start = end + 1;
    }
    return out;
}

std::string format(const char *fmt, const void *p)
{
    char buf[128];
    snprintf(buf, sizeof buf, fmt, p);
    return buf;
}

TEST_F(Pool, ReportWritesEveryPoolAndAMapOfEachBlock)
{
    _zinqPool p = pool(60, 13, 8, 1, 5);
    _zinqPoolBlockRec *kept = p->blockListHead;
    std::vector<void *> got;
    for (int i = 0; i < 61; ++i) got.push_back(_zinqPool_GetReal(p, __FILE__, __LINE__));
    // The kept block handed out chunks 59 down to 0; give back chunks 0 and 58.
    _zinqPool_ReturnReal(p, got[59], __FILE__, __LINE__);
    _zinqPool_ReturnReal(p, got[1], __FILE__, __LINE__);
    _zinqPoolBlockRec *made = p->blockListHead;
    ASSERT_NE(made, kept);

    testing::internal::CaptureStderr();
    _zinqPool_DumpAll();
    std::vector<std::string> lines = logTexts(testing::internal::GetCapturedStderr());

    std::string idLine = "\tid:\t\t" + std::to_string(p->id);
    size_t at = 0;
    while (at + 1 < lines.size() && !(lines[at] == "Pool:" && lines[at + 1] == idLine)) ++at;
    ASSERT_LT(at + 1, lines.size()) << "pool not reported";
    std::vector<std::string> expected = {
        "Pool:",
        idLine,
        "\trefCount:\t1",
        "\tblockSize:\t960",
        "\tchunkSize:\t13",
        "\tchunksPerBlock:\t60",
        "\toffset:\t\t8",
        "\tminBlockCount:\t1",
        "\tblockCount:\t2",
        "\trefreshCount:\t5",
        "\tchunksAvailable:61",
        "\tchunksIssued:\t61",
        "\tchunksReturned:\t2",
        "\tBlock 0:",
        format("\t\tblock:\t\t%p", made),
        "\t\tsize:\t\t960",
        "\t\tmmaped:\t\t0",
        "\t\tfreeable:\t0",
        format("\t\tchunks:\t\t%p", made->chunks),
        "\t\tinitCount:\t5",
        "\t\tchunksAvailable:4",
        "\t\tFree Chunks:",
        "\t\t\t|ffff " + std::string(45, 'x') + "|",
        "\t\t\t|" + std::string(10, 'x') + "|",
        "\tBlock 1:",
        format("\t\tblock:\t\t%p", kept),
        "\t\tsize:\t\t960",
        "\t\tmmaped:\t\t0",
        "\t\tfreeable:\t0",
        format("\t\tchunks:\t\t%p", kept->chunks),
        "\t\tinitCount:\t60",
        "\t\tchunksAvailable:2",
        "\t\tFree Chunks:",
        "\t\t\t|f" + std::string(49, ' ') + "|",
        "\t\t\t|" + std::string(8, ' ') + "f |",
    };
    ASSERT_GE(lines.size(), at + expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[at + i], expected[i]) << "line " << i;
    if (lines.size() > at + expected.size()) {
        EXPECT_EQ(lines[at + expected.size()], "Pool:");
    }

    for (size_t i = 0; i < got.size(); ++i)
        if (i != 59 && i != 1) _zinqPool_ReturnReal(p, got[i], __FILE__, __LINE__);
}

// ---- many threads ----

struct StressChunk {
    uint32_t owner; // 0 while free; set with an atomic exchange to catch double hand-outs
    uint32_t stamp[6];
};

// Gets and returns chunks of two pools on many threads, hands some to other threads to give
// back, and reclaims concurrently; no chunk is ever handed out twice at once, and in the end
// every chunk is back.
TEST_F(Pool, StressManyThreadsWithHandOffAndReclaim)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    _zinqPoolCallback clearOwner = [](void *c) { static_cast<StressChunk *>(c)->owner = 0; };
    _zinqPool pools[2] = {pool(64, 64, 56, 1, 8, clearOwner), pool(16, 48, 40, 0, 3, clearOwner)};
    std::mutex mailboxLock;
    std::vector<std::pair<_zinqPool, void *>> mailbox;
    std::atomic<bool> failed{false};
    std::atomic<int> running{kThreads};

    auto worker = [&](int self) {
        _zinqPool_RegisterThread();
        std::mt19937 rng(static_cast<uint32_t>(self) * 7919u);
        std::vector<std::pair<_zinqPool, void *>> held;
        for (int round = 0; round < kRounds && !failed; ++round) {
            _zinqPool p = pools[rng() % 2];
            for (int n = static_cast<int>(rng() % 6); n > 0; --n) {
                auto *c = static_cast<StressChunk *>(_zinqPool_GetReal(p, __FILE__, __LINE__));
                if (c == nullptr) {
                    failed = true;
                    break;
                }
                if (__atomic_exchange_n(&c->owner, uint32_t(self + 1), __ATOMIC_ACQ_REL) != 0)
                    failed = true;
                for (uint32_t &s : c->stamp) s = static_cast<uint32_t>(self * 100000 + round);
                held.emplace_back(p, c);
            }
            while (held.size() > 20 || (!held.empty() && rng() % 3 == 0)) {
                auto [hp, hc] = held.back();
                held.pop_back();
                auto *c = static_cast<StressChunk *>(hc);
                for (uint32_t s : c->stamp)
                    if (s != c->stamp[0]) failed = true;
                if (blockWord(hp, c) == nullptr) failed = true;
                __atomic_store_n(&c->owner, 0u, __ATOMIC_RELEASE);
                if (rng() % 4 == 0) {
                    std::lock_guard<std::mutex> lock(mailboxLock);
                    mailbox.emplace_back(hp, c);
                } else {
                    _zinqPool_ReturnReal(hp, c, __FILE__, __LINE__);
                }
            }
            // Give back chunks that other threads handed over.
            std::vector<std::pair<_zinqPool, void *>> taken;
            {
                std::lock_guard<std::mutex> lock(mailboxLock);
                taken.swap(mailbox);
            }
            for (auto [tp, tc] : taken) _zinqPool_ReturnReal(tp, tc, __FILE__, __LINE__);
        }
        for (auto [hp, hc] : held) {
            static_cast<StressChunk *>(hc)->owner = 0;
            _zinqPool_ReturnReal(hp, hc, __FILE__, __LINE__);
        }
        --running;
        _zinqPool_UnregisterThread();
    };

    std::thread reclaimer([&] {
        while (running > 0) {
            for (_zinqPool p : pools) _zinqPool_Reclaim(0, nullptr, p);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
    for (auto &t : threads) t.join();
    reclaimer.join();
    for (auto [mp, mc] : mailbox) _zinqPool_ReturnReal(mp, mc, __FILE__, __LINE__);

    EXPECT_FALSE(failed);
    for (_zinqPool p : pools) {
        EXPECT_EQ(p->chunksIssued, p->chunksReturned);
        zinq_u32 allocated = 0, free = 0;
        _zinqPool_Memory(p, &allocated, &free);
        EXPECT_EQ(free, allocated);
        EXPECT_EQ(blocksInList(p), p->blockCount);
    }
}

TEST(PoolRegistry, DestroyFreesEveryPoolWhateverItsReferences)
{
#ifdef ZINQ_TSAN
    GTEST_SKIP() << "forks";
#endif
    EXPECT_EXIT(
        {
            _zinqPool_CreateCC(ZINQ_TRUE);
            _zinqPool p = _zinqPool_CreateReal(10, 32, 0, nullptr, countDestroy, 1, 1, __FILE__, __LINE__);
            p->refCount += 2;
            gDestroyed = 0;
            _zinqPool_DestroyCC();
            bool ok = gDestroyed == 10 &&
                      _zinqPool_CreateReal(10, 32, 0, nullptr, nullptr, 1, 1, __FILE__, __LINE__) == nullptr &&
                      _zinqPool_CreateCC(ZINQ_TRUE) == ZINQ_OK;
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace

} // namespace ZINQ_TEST_UNIT
