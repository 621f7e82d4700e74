// The reliable unicast engine end to end: two engines of the open library on real loopback
// sockets, talking through a relay that loses, doubles and reorders datagrams.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include <cstring>

#include "libqz/msg/envelope.h"
#include "libqz/ru/ru.h"
#include "libqz/ru/ruconn.h"
#include "libqz/runtime/runtime_support.h"
#include "libqz/ru/udprelay.h"

namespace ZINQ_TEST_UNIT {

namespace {

constexpr zinq_ipaddr32 kLoopback = 0x7F000001u;

// What one engine received, filled on the I/O thread.
struct Inbox {
    std::mutex lock;
    std::vector<zinq_u32> numbers;
    std::vector<zinq_u32> sizes;
    int losses = 0;

    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return numbers.size();
    }
};

void onData(zinq_ipaddr32 peer, _zinqDpa list, void *closure)
{
    (void)peer;
    auto *inbox = static_cast<Inbox *>(closure);
    std::lock_guard<std::mutex> guard(inbox->lock);
    for (zinq_u32 i = 0; i < list->nU; ++i) {
        auto m = static_cast<zinqMsg>(list->a[i]);
        zinq_u32 n = 0;
        const void *bytes = nullptr;
        zinq_u32 size = 0;
        if (_zinqMsg_ConvertEnvelopeToData(m) == ZINQ_OK) {
            zinqMsg_GetU32Ex(m, "n", &n, 0);
            zinqMsg_GetOpaqueEx(m, "p", &bytes, &size, 0);
        }
        inbox->numbers.push_back(n);
        inbox->sizes.push_back(size);
        zinqMsg_Destroy(m);
    }
}

void onLoss(zinq_u8, zinq_ipaddr32, zinq_ipport16, zinq_u32, void *closure)
{
    auto *inbox = static_cast<Inbox *>(closure);
    std::lock_guard<std::mutex> guard(inbox->lock);
    inbox->losses++;
}

// Messages first..last, each with its number and a payload whose size follows from it.
zinq_u32 payloadSize(zinq_u32 n)
{
    return n % 17 == 0 ? 3000 + n * 37 % 9000 : n * 53 % 900;
}

zinq_status sendRange(_zinqTcp from, zinq_ipport16 port, zinq_u32 first, zinq_u32 last,
                      const char *subject)
{
    _zinqDpa list = _zinqDpa_Create(8);
    std::string payload;
    for (zinq_u32 n = first; n <= last; ++n) {
        zinqMsg m = nullptr;
        zinqMsg_Create(&m);
        zinqMsg_AddU32Ex(m, "n", n, 0);
        payload.assign(payloadSize(n), static_cast<char>(n));
        zinqMsg_AddOpaqueEx(m, "p", payload.data(), static_cast<zinq_u32>(payload.size()), 0);
        zinqMsg_SetSendSubject(m, subject);
        _zinqDpa_Add(list, m);
    }
    zinq_status s = _zinqTcp_Send(from, kLoopback, port, list, ZINQ_FALSE);
    for (zinq_u32 i = 0; i < list->nU; ++i) zinqMsg_Destroy(static_cast<zinqMsg>(list->a[i]));
    _zinqDpa_Destroy(list);
    return s;
}

void expectRange(Inbox &inbox, zinq_u32 count)
{
    std::lock_guard<std::mutex> guard(inbox.lock);
    ASSERT_EQ(inbox.numbers.size(), count);
    for (zinq_u32 n = 0; n < count; ++n) {
        ASSERT_EQ(inbox.numbers[n], n) << "at " << n;
        ASSERT_EQ(inbox.sizes[n], payloadSize(n)) << "at " << n;
    }
    EXPECT_EQ(inbox.losses, 0);
}

class RuRelay : public zinqtest::OpenLibrary {
protected:
    void open(_zinqTcp *engine, Inbox *inbox)
    {
        ASSERT_EQ(_zinqTcp_Open(engine, kLoopback, 0, onData, onLoss, inbox), ZINQ_OK);
        ASSERT_EQ(_zinqTcp_SetInboxPrefix(*engine, "_INBOX.relay"), ZINQ_OK);
    }
};

struct RelayCase {
    const char *name;
    udprelay::Faults faults;
};

TEST_F(RuRelay, EveryMessageArrivesOnceAndInOrderBothWays)
{
    const RelayCase cases[] = {
        {"clean", {0, 0, 0}},
        {"lossy", {0.05, 0.05, 0.1}},
        {"rough", {0.1, 0.03, 0.2}},
    };
    constexpr zinq_u32 kToB = 300, kToA = 100;
    for (const auto &c : cases) {
        Inbox inA, inB;
        _zinqTcp a = nullptr, b = nullptr;
        open(&a, &inA);
        open(&b, &inB);
        udprelay::Relay relay(_zinqTcp_GetPort(b), c.faults, 7);
        ASSERT_TRUE(relay.ok());
        zinq_u32 sentB = 0, sentA = 0;
        for (zinq_u32 batch = 1; sentB < kToB; ++batch) {
            zinq_u32 last = std::min(kToB - 1, sentB + batch % 5);
            ASSERT_EQ(sendRange(a, relay.frontPort(), sentB, last, "_INBOX.relay.b"), ZINQ_OK);
            sentB = last + 1;
            if (sentA < kToA) {
                ASSERT_EQ(sendRange(b, relay.backPort(), sentA, sentA, "_INBOX.relay.a"), ZINQ_OK);
                ++sentA;
            }
        }
        EXPECT_TRUE(
            zinqtest::waitUntil([&] { return inB.count() >= kToB && inA.count() >= kToA; }, 120))
            << c.name << ": " << inB.count() << " and " << inA.count();
        expectRange(inB, kToB);
        expectRange(inA, kToA);
        _zinqTcp_Close(a, ZINQ_FALSE);
        _zinqTcp_Close(b, ZINQ_FALSE);
    }
}

TEST_F(RuRelay, AGracefulCloseDeliversWhatIsQueued)
{
    Inbox inA, inB;
    _zinqTcp a = nullptr, b = nullptr;
    open(&a, &inA);
    open(&b, &inB);
    udprelay::Relay relay(_zinqTcp_GetPort(b), {0, 0.05, 0.1}, 11);
    ASSERT_TRUE(relay.ok());
    constexpr zinq_u32 kCount = 200;
    ASSERT_EQ(sendRange(a, relay.frontPort(), 0, kCount - 1, "_INBOX.relay.b"), ZINQ_OK);
    EXPECT_EQ(_zinqTcp_Close(a, ZINQ_TRUE), ZINQ_TRUE);
    EXPECT_TRUE(zinqtest::waitUntil([&] { return inB.count() >= kCount; }, 30)) << inB.count();
    expectRange(inB, kCount);
    _zinqTcp_Close(b, ZINQ_FALSE);
}

// Packets queued on the engine's connection to the port, or -1 when it has none.
int queuedTowards(_zinqTcp engine, zinq_ipport16 port)
{
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_addr.s_addr = htonl(kLoopback);
    peer.sin_port = htons(port);
    char key[32];
    zinq_u32 keyLen = _zinqTcp_PeerKey(&peer, key, sizeof key);
    zinq::MutexLock engineLock(engine->lock);
    auto c = static_cast<_zinqTcp_connection>(_zinqHash_Get(engine->conn_hash, key, keyLen, 0));
    if (c == nullptr) return -1;
    zinq::MutexLock connLock(c->lock);
    return c->send_q != nullptr ? static_cast<int>(c->send_q->nU) : 0;
}

// Messages first..first+count-1 too large to share a packet and small enough for one.
zinq_status sendOnePacketEach(_zinqTcp from, zinq_ipport16 port, zinq_u32 count,
                              zinq_u32 first = 0)
{
    _zinqDpa list = _zinqDpa_Create(count);
    for (zinq_u32 n = first; n < first + count; ++n) {
        zinqMsg m = nullptr;
        zinqMsg_Create(&m);
        zinqMsg_AddU32Ex(m, "n", n, 0);
        std::string p(900 + n % 300, 'q');
        zinqMsg_AddOpaqueEx(m, "p", p.data(), static_cast<zinq_u32>(p.size()), 0);
        zinqMsg_SetSendSubject(m, "_INBOX.relay.b");
        _zinqDpa_Add(list, m);
    }
    zinq_status s = _zinqTcp_Send(from, kLoopback, port, list, ZINQ_FALSE);
    for (zinq_u32 i = 0; i < list->nU; ++i) zinqMsg_Destroy(static_cast<zinqMsg>(list->a[i]));
    _zinqDpa_Destroy(list);
    return s;
}

// More than about 4 MB of queued packets: the sender waits until the peer takes some.
constexpr int kQueueLimit = 2733;

TEST_F(RuRelay, ASenderWaitsWhileTheQueueIsFull)
{
    Inbox inA, inB;
    _zinqTcp a = nullptr, b = nullptr;
    open(&a, &inA);
    open(&b, &inB);
    udprelay::Relay relay(_zinqTcp_GetPort(b), {0, 0, 0}, 3);
    ASSERT_TRUE(relay.ok());
    relay.blackhole(true);
    constexpr zinq_u32 kCount = 3000; // one packet each
    std::atomic<bool> returned{false};
    std::atomic<zinq_status> status{ZINQ_INIT_FAILURE};
    std::thread sender([&] {
        status = sendOnePacketEach(a, relay.frontPort(), kCount);
        returned = true;
    });
    // Nothing leaves while the relay loses everything, so a full queue stays full.
    EXPECT_TRUE(zinqtest::waitUntil(
        [&] { return queuedTowards(a, relay.frontPort()) >= kQueueLimit || returned; }, 30));
    EXPECT_FALSE(returned);
    relay.blackhole(false);
    EXPECT_TRUE(zinqtest::waitUntil([&] { return returned.load(); }, 60));
    EXPECT_EQ(status.load(), ZINQ_OK);
    EXPECT_TRUE(zinqtest::waitUntil([&] { return inB.count() >= kCount; }, 60)) << inB.count();
    sender.join();
    {
        std::lock_guard<std::mutex> guard(inB.lock);
        ASSERT_EQ(inB.numbers.size(), kCount);
        for (zinq_u32 n = 0; n < kCount; ++n) ASSERT_EQ(inB.numbers[n], n);
    }
    _zinqTcp_Close(a, ZINQ_FALSE);
    _zinqTcp_Close(b, ZINQ_FALSE);
}

TEST_F(RuRelay, AWaitingSenderLearnsOfTheClose)
{
    Inbox inA, inB;
    _zinqTcp a = nullptr, b = nullptr;
    open(&a, &inA);
    open(&b, &inB);
    udprelay::Relay relay(_zinqTcp_GetPort(b), {0, 0, 0}, 5);
    ASSERT_TRUE(relay.ok());
    relay.blackhole(true);
    std::atomic<bool> returned{false};
    std::atomic<zinq_status> status{ZINQ_INIT_FAILURE};
    std::thread sender([&] {
        status = sendOnePacketEach(a, relay.frontPort(), 3000);
        returned = true;
    });
    EXPECT_TRUE(zinqtest::waitUntil(
        [&] { return queuedTowards(a, relay.frontPort()) >= kQueueLimit || returned; }, 30));
    EXPECT_FALSE(returned);
    // A close that does not wait ends the connection under the waiting sender.
    _zinqTcp_Close(a, ZINQ_FALSE);
    sender.join();
    EXPECT_EQ(status.load(), ZINQ_DELIVERY_FAILED);
    _zinqTcp_Close(b, ZINQ_FALSE);
}

// Releases what the engine gives back, counting the messages.
std::atomic<int> gHandedBack{0};
void dropHandedBack(zinq_ipaddr32, zinq_ipport16, _zinqDpa messages, void *)
{
    for (zinq_u32 i = 0; i < messages->nU; ++i) zinqMsg_Destroy(static_cast<zinqMsg>(messages->a[i]));
    gHandedBack += static_cast<int>(messages->nU);
    messages->nU = 0;
}

TEST_F(RuRelay, WithAHandbackASenderIsNotHeldByAPeerThatTakesNothing)
{
    // An engine whose messages can go another way: a send towards a peer that acknowledges
    // nothing waits a bounded time for queue space, then refuses, queueing nothing; so do the
    // sends after it while the queue stays full. Once the peer takes again, sends are taken
    // again, and the peer gets exactly the messages that were taken, in order.
    Inbox inA, inB;
    _zinqTcp a = nullptr, b = nullptr;
    open(&a, &inA);
    open(&b, &inB);
    _zinqTcp_SetHandback(a, dropHandedBack);
    udprelay::Relay relay(_zinqTcp_GetPort(b), {0, 0, 0}, 7);
    ASSERT_TRUE(relay.ok());
    const zinq_ipport16 port = relay.frontPort();
    // The connection made while the peer answers: its handshake is not what stalls below.
    zinq_u32 next = 0;
    ASSERT_EQ(sendOnePacketEach(a, port, 1, next++), ZINQ_OK);
    ASSERT_TRUE(zinqtest::waitUntil([&] { return inB.count() == 1; }, 30));
    relay.blackhole(true);
    std::vector<zinq_u32> taken = {0};
    std::atomic<bool> refused{false};
    std::thread sender([&] {
        // One message a call, as the transport sends them.
        while (next < 2 * kQueueLimit) {
            const zinq_u32 n = next++;
            const zinq_status s = sendOnePacketEach(a, port, 1, n);
            if (s == ZINQ_OK) {
                taken.push_back(n);
            } else {
                EXPECT_EQ(s, ZINQ_TIMEOUT) << n;
                refused = true;
                return;
            }
        }
    });
    // The sender comes back on its own, with the queue full to its limit and no further.
    EXPECT_TRUE(zinqtest::waitUntil([&] { return refused.load(); }, 60));
    sender.join();
    EXPECT_LE(queuedTowards(a, port), kQueueLimit);
    EXPECT_GE(queuedTowards(a, port), kQueueLimit - 40); // the window's packets left the queue
    // Refused at once now, and still nothing more queued.
    const int queued = queuedTowards(a, port);
    EXPECT_EQ(sendOnePacketEach(a, port, 1, next++), ZINQ_TIMEOUT);
    EXPECT_EQ(queuedTowards(a, port), queued);
    // The peer takes again: so does the engine, and the peer has what was taken, in order.
    relay.blackhole(false);
    EXPECT_TRUE(zinqtest::waitUntil([&] {
        if (sendOnePacketEach(a, port, 1, next) != ZINQ_OK) return false;
        taken.push_back(next++);
        return true;
    }, 60));
    EXPECT_TRUE(zinqtest::waitUntil([&] { return inB.count() >= taken.size(); }, 60))
        << inB.count() << " of " << taken.size();
    {
        std::lock_guard<std::mutex> guard(inB.lock);
        EXPECT_EQ(inB.numbers, taken);
    }
    EXPECT_EQ(gHandedBack.load(), 0); // the handshake had ended: nothing was given back
    _zinqTcp_Close(a, ZINQ_FALSE);
    _zinqTcp_Close(b, ZINQ_FALSE);
}

TEST_F(RuRelay, OpenReportsTheBoundPortAndABusyOne)
{
    Inbox in;
    _zinqTcp a = nullptr, b = nullptr;
    open(&a, &in);
    zinq_ipport16 port = _zinqTcp_GetPort(a);
    EXPECT_NE(port, 0);
    EXPECT_EQ(_zinqTcp_IsValid(a), ZINQ_TRUE);
    EXPECT_EQ(_zinqTcp_Open(&b, kLoopback, port, onData, onLoss, &in), ZINQ_PORT_BUSY);
    EXPECT_EQ(_zinqTcp_Close(a, ZINQ_TRUE), ZINQ_TRUE);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
