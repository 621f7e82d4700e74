#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "libqz/base/buffer.h"
#include "libqz/base/pool.h"
#include "libqz/base/thread.h"

namespace ZINQ_TEST_UNIT {

namespace {

// The record pool exists, as after the library opened; this thread has no chunk cache, so
// every pool operation shows in the counters at once.
class Buffer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(_zinqPool_CreateCC(ZINQ_TRUE), ZINQ_OK);
        ASSERT_EQ(_zinqBuffer_CreatePool(), ZINQ_OK);
    }
    void TearDown() override
    {
        _zinqBuffer_DestroyPool();
        if (dataPool_ != nullptr) _zinqPool_DestroyReal(dataPool_, __FILE__, __LINE__);
    }

    _zinqPool dataPool(zinq_u32 perBlock, zinq_u32 dataSize)
    {
        EXPECT_EQ(_zinqBuffer_CreatePoolWithData(&dataPool_, perBlock, dataSize), ZINQ_OK);
        return dataPool_;
    }

    static zinq_u32 freeRecords()
    {
        zinq_u32 n = 0;
        _zinqBuffer_PoolMemory(nullptr, &n);
        return n;
    }

    _zinqPool dataPool_ = nullptr;
};

bool isInline(_zinqBuffer b)
{
    return b->data == reinterpret_cast<zinq_u8 *>(b + 1);
}

struct SizeCase {
    zinq_u32 asked, size;
};

const SizeCase kSizes[] = {{0, 0}, {1, 32}, {31, 32}, {32, 32}, {100, 100}};

TEST_F(Buffer, SmallRequestsAreRaisedTo32Bytes)
{
    for (bool pooled : {true, false}) {
        if (!pooled) _zinqBuffer_DestroyPool();
        for (const auto &c : kSizes) {
            _zinqBuffer b = _zinqBuffer_Create(c.asked);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(b->size, c.size) << c.asked;
            EXPECT_EQ(b->refs, 1u);
            EXPECT_TRUE(b->lockExists);
            EXPECT_EQ(b->pool != nullptr, pooled);
            if (b->size > 0) memset(b->data, 0xAB, b->size);
            _zinqBuffer_Release(b);
        }
    }
}

TEST_F(Buffer, RecordPoolHasOneBlockOfAHundred)
{
    zinq_u32 allocated = 0, available = 0;
    EXPECT_EQ(_zinqBuffer_PoolMemory(&allocated, &available), 100u * sizeof(_zinqBufferRec));
    EXPECT_EQ(allocated, 100u);
    EXPECT_EQ(available, 100u);
}

TEST_F(Buffer, DataPoolServesItsExactSizeInline)
{
    _zinqPool pool = dataPool(30, 1464);
    EXPECT_EQ(pool->refreshCount, 3u);
    _zinqBuffer exact = _zinqBuffer_CreateWithData(pool, 1464);
    ASSERT_NE(exact, nullptr);
    EXPECT_EQ(exact->pool, pool);
    EXPECT_TRUE(isInline(exact));
    EXPECT_EQ(exact->size, 1464u);
    memset(exact->data, 1, exact->size); // the whole inline area is the buffer's

    zinq_u32 before = freeRecords();
    _zinqBuffer shorter = _zinqBuffer_CreateWithData(pool, 1463);
    ASSERT_NE(shorter, nullptr);
    EXPECT_NE(shorter->pool, pool);
    EXPECT_FALSE(isInline(shorter));
    EXPECT_EQ(freeRecords(), before - 1) << "a record of the record pool";
    _zinqBuffer_Release(shorter);
    EXPECT_EQ(freeRecords(), before);
    _zinqBuffer_Release(exact);
    EXPECT_EQ(pool->chunksReturned, 1u);
}

TEST_F(Buffer, ExpandingInlineDataMovesItOut)
{
    _zinqPool pool = dataPool(10, 64);
    _zinqBuffer b = _zinqBuffer_CreateWithData(pool, 64);
    for (zinq_u32 i = 0; i < 64; ++i) b->data[i] = static_cast<zinq_u8>(i);
    ASSERT_EQ(_zinqBuffer_Expand(b, 100), ZINQ_OK);
    EXPECT_FALSE(isInline(b));
    EXPECT_EQ(b->size, 164u);
    for (zinq_u32 i = 0; i < 64; ++i) ASSERT_EQ(b->data[i], i);
    memset(b->data + 64, 0xEE, 100);
    ASSERT_EQ(_zinqBuffer_Expand(b, 36), ZINQ_OK); // moved-out data grows in place
    EXPECT_EQ(b->size, 200u);
    EXPECT_EQ(b->data[163], 0xEE);
    // Release gives the chunk back and frees the moved data (the leak checker sees the rest).
    _zinqBuffer_Release(b);
    EXPECT_EQ(pool->chunksReturned, 1u);
}

TEST_F(Buffer, ExpandKeepsContentsAndRefusesOverflow)
{
    _zinqBuffer b = _zinqBuffer_Create(0);
    ASSERT_EQ(_zinqBuffer_Expand(b, 5), ZINQ_OK);
    memcpy(b->data, "hello", 5);
    ASSERT_EQ(_zinqBuffer_Expand(b, 1000), ZINQ_OK);
    EXPECT_EQ(memcmp(b->data, "hello", 5), 0);
    EXPECT_EQ(_zinqBuffer_Expand(b, UINT32_MAX), ZINQ_NO_MEMORY);
    EXPECT_EQ(b->size, 1005u);
    _zinqBuffer_Release(b);
}

TEST_F(Buffer, CopyTakesARangeIntoANewBuffer)
{
    _zinqBuffer b = _zinqBuffer_Create(64);
    for (zinq_u32 i = 0; i < 64; ++i) b->data[i] = static_cast<zinq_u8>(i);
    _zinqBuffer c = _zinqBuffer_Copy(b, 10, 100, 20);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->size, 100u);
    EXPECT_EQ(c->refs, 1u);
    for (zinq_u32 i = 0; i < 20; ++i) EXPECT_EQ(c->data[i], i + 10);
    _zinqBuffer_Release(c);
    // Bytes outside the source or beyond the new size are refused, never read or written.
    EXPECT_EQ(_zinqBuffer_Copy(b, 60, 100, 5), nullptr);
    EXPECT_EQ(_zinqBuffer_Copy(b, 0, 10, 20), nullptr);
    EXPECT_EQ(_zinqBuffer_Copy(b, UINT32_MAX, 10, 2), nullptr);
    _zinqBuffer_Release(b);
}

TEST_F(Buffer, TheLastReleaseRecyclesTheRecordWithItsMutex)
{
    _zinqBuffer_Release(nullptr);
    zinq_u32 before = freeRecords();
    _zinqBuffer b = _zinqBuffer_Create(40);
    _zinq_AtomicIncrement(&b->refs, &b->lock);
    _zinqBuffer_Release(b);
    EXPECT_EQ(b->refs, 1u);
    EXPECT_EQ(freeRecords(), before - 1) << "a buffer with two references survives one release";
    _zinqBuffer_Release(b);
    EXPECT_EQ(freeRecords(), before);
    _zinqBuffer again = _zinqBuffer_Create(8);
    EXPECT_EQ(again, b) << "the record comes back from the pool";
    EXPECT_TRUE(again->lockExists);
    _zinqBuffer_Release(again);
}

TEST_F(Buffer, ReferencesTakenAndDroppedOnManyThreads)
{
    _zinqPool pool = dataPool(10, 256);
    _zinqBuffer b = _zinqBuffer_CreateWithData(pool, 256);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        _zinq_AtomicIncrement(&b->refs, &b->lock); // one reference per thread, handed over
        threads.emplace_back([b] {
            for (int i = 0; i < 5000; ++i) {
                _zinq_AtomicIncrement(&b->refs, &b->lock);
                _zinqBuffer_Release(b);
            }
            _zinqBuffer_Release(b);
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(b->refs, 1u);
    EXPECT_EQ(pool->chunksReturned, 0u);
    _zinqBuffer_Release(b);
    EXPECT_EQ(pool->chunksReturned, 1u);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
