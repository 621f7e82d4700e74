// The GO buffer of a receive network: what it holds of each source while the daemon manager
// moves clients, and its bounds.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "libqz/msg/msg.h"
#include "qzd/distribution/gobuffer.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

const zinq_ipaddr32 kA = inet_addr("10.0.0.1"), kB = inet_addr("10.0.0.2");

// A flood does not grow a buffer without bound: at its limit a source is given up, what was
// held of it handed back in order, and its later messages are not held.
TEST(GoBuffer, ASourceThatFillsItsBufferIsGivenUp)
{
    std::vector<zinqMsg> messages;
    for (int i = 0; i < 5; i++) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        messages.push_back(m);
    }
    {
        qzdmGoBuffer buffer(3, 1u << 20);
        std::vector<qzdmGoBuffer::Held> out;
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(buffer.hold(kA, messages[i], false, 10, &out), qzdmGoBuffer::Hold::held);
        EXPECT_EQ(buffer.hold(kB, messages[0], false, 10, &out), qzdmGoBuffer::Hold::held);
        EXPECT_EQ(buffer.hold(kA, messages[3], false, 10, &out), qzdmGoBuffer::Hold::full);
        ASSERT_EQ(out.size(), 3u);
        for (int i = 0; i < 3; i++) EXPECT_EQ(out[i].message, messages[i]);
        EXPECT_EQ(buffer.hold(kA, messages[4], false, 10, &out), qzdmGoBuffer::Hold::no);
        EXPECT_EQ(buffer.heldCount(kA), 0u);
        EXPECT_EQ(buffer.heldCount(kB), 1u);
        for (const auto &h : out) _zinqMsg_Release(h.message);
    }
    {
        // The byte limit of the network counts every source.
        qzdmGoBuffer small(100, 25);
        std::vector<qzdmGoBuffer::Held> out;
        EXPECT_EQ(small.hold(kA, messages[0], false, 10, &out), qzdmGoBuffer::Hold::held);
        EXPECT_EQ(small.hold(kB, messages[1], false, 10, &out), qzdmGoBuffer::Hold::held);
        EXPECT_EQ(small.hold(kB, messages[2], false, 10, &out), qzdmGoBuffer::Hold::full);
        EXPECT_EQ(out.size(), 1u);
        for (const auto &h : out) _zinqMsg_Release(h.message);
    }
    for (zinqMsg m : messages) zinqMsg_Destroy(m);
}

// A message arrives with a count only its receiving thread uses. Once held, that thread drops
// its reference after distribution with no lock, while another thread (the manager's, flushing
// at the move) takes the message under the network's lock and drops the buffer's: both at
// once must leave the count right (ThreadSanitizer sees a plain count change on both sides).
TEST(GoBuffer, AHeldMessageIsReleasedByItsReceiverWhileAnotherThreadFlushesIt)
{
    constexpr int kCount = 5000;
    std::vector<zinqMsg> messages;
    qzdmGoBuffer buffer;
    std::mutex networkLock;
    std::vector<qzdmGoBuffer::Held> none;
    for (int i = 0; i < kCount; i++) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        _zinqMsg_Retain(m); // the receiving thread's reference; the test keeps the first
        ASSERT_EQ(buffer.hold(kA, m, false, 10, &none), qzdmGoBuffer::Hold::held);
        EXPECT_TRUE(m->ref_lock_inuse) << "a held message's count is not shared between threads";
        messages.push_back(m);
    }
    std::atomic<int> ready{0};
    auto start = [&] {
        ready++;
        while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread receiver([&] {
        start();
        for (zinqMsg m : messages) _zinqMsg_Release(m);
    });
    std::thread flusher([&] {
        start();
        std::lock_guard<std::mutex> lock(networkLock);
        std::vector<qzdmGoBuffer::Held> taken;
        buffer.take(kA, true, &taken);
        for (const auto &h : taken) _zinqMsg_Release(h.message);
    });
    receiver.join();
    flusher.join();
    for (zinqMsg m : messages) {
        EXPECT_EQ(m->refs, 1u);
        zinqMsg_Destroy(m);
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
