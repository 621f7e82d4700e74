// The reliable unicast engine on loopback: bulk throughput of one connection, and round trips
// of small messages (a request and its reply between two engines of one process).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/latency.h"

#include "libqz/ru/ru.h"
#include "zinq/msg.h"
#include "zinq/open.h"

namespace {

constexpr zinq_ipaddr32 kLoopback = 0x7F000001u;
constexpr zinq_u32 kBatch = 64; // messages per send call in the bulk run

// Messages received since the running benchmark began. The receive callbacks add to it,
// waitReceived polls it, and each benchmark sets it to zero before opening its engines.
std::atomic<zinq_u64> gReceived{0};

// The callback has to destroy the messages it is handed. It counts them only afterwards, so
// whoever sees the new total knows that they are gone.
void countAndDrop(zinq_ipaddr32, _zinqDpa list, void *)
{
    for (zinq_u32 i = 0; i < list->nU; ++i) zinqMsg_Destroy(static_cast<zinqMsg>(list->a[i]));
    gReceived.fetch_add(list->nU, std::memory_order_release);
}

// Loss reports are dropped; a message that never arrives shows up as waitReceived running out of
// time.
void ignoreLoss(zinq_u8, zinq_ipaddr32, zinq_ipport16, zinq_u32, void *) {}

// The caller owns the message and destroys it. The payload is a single opaque field, so the whole
// message is larger than `payload` bytes.
zinqMsg makeMessage(const char *subject, size_t payload)
{
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    std::string bytes(payload, 'x');
    zinqMsg_AddOpaqueEx(m, "p", bytes.data(), static_cast<zinq_u32>(bytes.size()), 0);
    zinqMsg_SetSendSubject(m, subject);
    return m;
}

// The target is a total since the last reset, not a number of further messages. The loop spins
// without sleeping, so no wake-up delay enters the round trip times; after 60 seconds it gives up
// and returns false.
bool waitReceived(zinq_u64 target)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (gReceived.load(std::memory_order_acquire) < target)
        if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
}

// Returns null when the engine could not be opened. No fixed port is asked for, so callers get the
// real one from _zinqTcp_GetPort.
_zinqTcp openEngine(_zinqTcp_recvCallback recv, void *closure)
{
    _zinqTcp e = nullptr;
    _zinqTcp_Open(&e, kLoopback, 0, recv, ignoreLoss, closure);
    if (e != nullptr) _zinqTcp_SetInboxPrefix(e, "_INBOX.bench");
    return e;
}

// Messages of `state.range(0)` payload bytes from one engine to another, 64 per call; the
// figure counts what arrived.
void BM_RuBulk(benchmark::State &state)
{
    zinq_Open();
    gReceived = 0;
    _zinqTcp a = openEngine(countAndDrop, nullptr);
    _zinqTcp b = openEngine(countAndDrop, nullptr);
    if (a == nullptr || b == nullptr) {
        state.SkipWithError("cannot open the engines");
        zinq_Close();
        return;
    }
    _zinqDpa list = _zinqDpa_Create(kBatch);
    // The batch is built once and sent again in every iteration, which keeps message building out
    // of the timing.
    for (zinq_u32 i = 0; i < kBatch; ++i)
        _zinqDpa_Add(list, makeMessage("_INBOX.bench.bulk", static_cast<size_t>(state.range(0))));
    zinq_u32 image = 0;
    // All messages in the batch are alike, so the size of the first one serves for the byte rate
    // of them all.
    zinqMsg_GetByteSize(static_cast<zinqMsg>(list->a[0]), &image);

    zinq_u64 sent = 0;
    for (auto _ : state) {
        _zinqTcp_Send(a, kLoopback, _zinqTcp_GetPort(b), list, ZINQ_FALSE);
        sent += kBatch;
    }
    // The counter started at zero and each iteration sent 64 messages, so after 10 iterations this
    // waits for 640.
    if (!waitReceived(sent)) state.SkipWithError("messages did not arrive");
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.SetBytesProcessed(static_cast<int64_t>(sent * image));

    for (zinq_u32 i = 0; i < list->nU; ++i) zinqMsg_Destroy(static_cast<zinqMsg>(list->a[i]));
    _zinqDpa_Destroy(list);
    _zinqTcp_Close(a, ZINQ_FALSE);
    _zinqTcp_Close(b, ZINQ_FALSE);
    zinq_Close();
}
BENCHMARK(BM_RuBulk)->Arg(64)->Arg(1000)->Arg(16000)->UseRealTime()->MinTime(2.0);

// The replying side: every request is answered with the same small message.
struct Replier {
    // The engine needs its callback's closure before its own handle exists, so these fields are
    // filled after both engines are open and before the first request goes out.
    _zinqTcp self = nullptr;
    zinq_ipport16 peerPort = 0;
    _zinqDpa reply = nullptr;
};

// Sends one reply per request, even when several requests come in one list. The same reply list is
// reused each time and stays owned by BM_RuRoundTrip.
void answer(zinq_ipaddr32, _zinqDpa list, void *closure)
{
    auto *r = static_cast<Replier *>(closure);
    for (zinq_u32 i = 0; i < list->nU; ++i) {
        zinqMsg_Destroy(static_cast<zinqMsg>(list->a[i]));
        _zinqTcp_Send(r->self, kLoopback, r->peerPort, r->reply, ZINQ_FALSE);
    }
}

// One small request and its reply at a time; p50 and p99 of the round trip in microseconds.
void BM_RuRoundTrip(benchmark::State &state)
{
    zinq_Open();
    gReceived = 0;
    Replier replier;
    _zinqTcp a = openEngine(countAndDrop, nullptr);
    _zinqTcp b = openEngine(answer, &replier);
    if (a == nullptr || b == nullptr) {
        state.SkipWithError("cannot open the engines");
        zinq_Close();
        return;
    }
    replier.self = b;
    replier.peerPort = _zinqTcp_GetPort(a);
    replier.reply = _zinqDpa_Create(1);
    _zinqDpa_Add(replier.reply, makeMessage("_INBOX.bench.reply", 32));
    _zinqDpa request = _zinqDpa_Create(1);
    _zinqDpa_Add(request, makeMessage("_INBOX.bench.request", 32));

    std::vector<double> samples;
    zinq_u64 expected = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        _zinqTcp_Send(a, kLoopback, _zinqTcp_GetPort(b), request, ZINQ_FALSE);
        // Only engine a adds to gReceived here, since b runs answer instead. The n-th iteration
        // therefore waits for a total of n, with one request under way at a time.
        if (!waitReceived(++expected)) {
            state.SkipWithError("no reply");
            break;
        }
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        state.SetIterationTime(d.count());
        // Samples are in microseconds: 0.000025 s is stored as 25.
        samples.push_back(d.count() * 1e6);
    }
    reportPercentiles(state, samples);

    zinqMsg_Destroy(static_cast<zinqMsg>(request->a[0]));
    _zinqDpa_Destroy(request);
    _zinqTcp_Close(a, ZINQ_FALSE);
    _zinqTcp_Close(b, ZINQ_FALSE);
    // The reply is freed only after engine b is closed, because answer sends it from b's callback.
    zinqMsg_Destroy(static_cast<zinqMsg>(replier.reply->a[0]));
    _zinqDpa_Destroy(replier.reply);
    zinq_Close();
}
BENCHMARK(BM_RuRoundTrip)->UseManualTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
