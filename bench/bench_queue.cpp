// Throughput of one queue (messages posted and dispatched per second, by one to four dispatcher
// threads) and the accuracy of timers (how late their callbacks run).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "libqz/base/clock.h"
#include "libqz/runtime/dispatch.h"
#include "libqz/msg/msg.h"
#include "libqz/runtime/queue.h"
#include "zinq/dispatcher.h"
#include "zinq/events.h"
#include "zinq/open.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

namespace {

constexpr zinq_u32 kRun = 128; // messages per post, as the transports hand them over

std::atomic<zinq_u64> gDispatched{0};

void count(zinqEvent, zinqMsg, void *) { gDispatched.fetch_add(1, std::memory_order_relaxed); }

void waitFor(zinq_u64 target)
{
    while (gDispatched.load(std::memory_order_relaxed) < target) std::this_thread::yield();
}

// Runs of 128 listener messages posted to one queue that `state.range(0)` dispatcher threads
// serve.
void BM_QueuePostDispatch(benchmark::State &state)
{
    zinq_Open();
    zinqQueue q = 0;
    zinqQueue_Create(&q);
    zinqEvent ev = 0;
    zinqEvent_CreateListener(&ev, q, count, ZINQ_ID_PROCESS_TRANSPORT, "BENCH.POST", nullptr);
    std::vector<zinqDispatcher> dispatchers(static_cast<size_t>(state.range(0)));
    for (auto &d : dispatchers) zinqDispatcher_CreateEx(&d, q, -1);
    zinqMsg base = nullptr;
    zinqMsg_Create(&base);
    zinqMsg_AddU32Ex(base, "n", 1, 0);

    gDispatched = 0;
    zinq_u64 posted = 0;
    _zinqQueuePostRec run[kRun];
    for (auto _ : state) {
        for (auto &p : run) {
            p.event = ev;
            _zinqMsg_CopyShell(&p.msg, base);
        }
        _zinqQueue_PostMultiple(q, run, kRun);
        posted += kRun;
        // Keep the queue from growing without bound when posting outruns dispatching.
        if (posted - gDispatched.load(std::memory_order_relaxed) > 64 * kRun)
            waitFor(posted - 32 * kRun);
    }
    waitFor(posted);
    state.SetItemsProcessed(static_cast<int64_t>(posted));

    for (auto &d : dispatchers) zinqDispatcher_Destroy(d);
    zinqMsg_Destroy(base);
    zinq_Close();
}
BENCHMARK(BM_QueuePostDispatch)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->UseRealTime();

// One message at a time through the intra-process transport: subject match, a shell per
// listener, one post, and a dispatch on another thread.
void BM_TransportSendDispatch(benchmark::State &state)
{
    zinq_Open();
    zinqQueue q = 0;
    zinqQueue_Create(&q);
    zinqEvent ev = 0;
    zinqEvent_CreateListener(&ev, q, count, ZINQ_ID_PROCESS_TRANSPORT, "BENCH.SEND", nullptr);
    zinqDispatcher d = 0;
    zinqDispatcher_CreateEx(&d, q, -1);
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    zinqMsg_SetSendSubject(m, "BENCH.SEND");
    zinqMsg_AddU32Ex(m, "n", 1, 0);

    gDispatched = 0;
    zinq_u64 sent = 0;
    for (auto _ : state) {
        zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, m);
        if (++sent - gDispatched.load(std::memory_order_relaxed) > 8192) waitFor(sent - 4096);
    }
    waitFor(sent);
    state.SetItemsProcessed(static_cast<int64_t>(sent));

    zinqDispatcher_Destroy(d);
    zinqMsg_Destroy(m);
    zinq_Close();
}
BENCHMARK(BM_TransportSendDispatch)->UseRealTime();

// Timer lateness: each callback compares the time it runs with when its expiry was due.
struct TimerProbe {
    double start = 0;
    double interval = 0;
    int fired = 0;
    std::vector<double> *lateness = nullptr;
};

double wallNow()
{
    double now = 0;
    _zinq_GetCurrentTimeAsDouble(&now);
    return now;
}

void probe(zinqEvent, zinqMsg, void *closure)
{
    auto *p = static_cast<TimerProbe *>(closure);
    double due = p->start + p->interval * ++p->fired;
    p->lateness->push_back(wallNow() - due);
}

double percentile(std::vector<double> &v, double p)
{
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i];
}

// `state.range(0)` timers of 5 ms each on the timer thread's own queue (callbacks on the timer
// thread), for about two seconds; prints the lateness distribution.
void BM_TimerLateness(benchmark::State &state)
{
    zinq_Open();
    const int timers = static_cast<int>(state.range(0));
    const double interval = 0.005;
    std::vector<double> lateness;
    lateness.reserve(static_cast<size_t>(timers) * 500);
    std::vector<TimerProbe> probes(static_cast<size_t>(timers));
    std::vector<zinqEvent> events(static_cast<size_t>(timers));
    for (auto _ : state) {
        for (int i = 0; i < timers; ++i) {
            probes[i].interval = interval;
            probes[i].lateness = &lateness;
            probes[i].start = wallNow();
            zinqEvent_CreateTimer(&events[i], ZINQ_ID_EVM_TIMER_QUEUE, probe, interval, &probes[i]);
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        for (zinqEvent e : events) zinqEvent_DestroyEx(e, nullptr);
    }
    zinq_Close(); // the timer thread has ended: `lateness` is ours alone
    if (lateness.empty()) return;
    std::vector<double> v = lateness;
    double us = 1e6;
    state.counters["samples"] = static_cast<double>(v.size());
    state.counters["p50_us"] = percentile(v, 0.50) * us;
    state.counters["p90_us"] = percentile(v, 0.90) * us;
    state.counters["p99_us"] = percentile(v, 0.99) * us;
    state.counters["max_us"] = *std::max_element(v.begin(), v.end()) * us;
    const double edges[] = {50e-6, 100e-6, 200e-6, 500e-6, 1e-3, 2e-3, 5e-3, 1e9};
    printf("timer lateness, %d timers of %.0f ms, %zu callbacks:\n", timers, interval * 1e3,
           v.size());
    double low = -1e9;
    for (double high : edges) {
        size_t n = static_cast<size_t>(
            std::count_if(v.begin(), v.end(), [&](double x) { return x >= low && x < high; }));
        if (high < 1)
            printf("  < %6.0f us: %6zu (%5.1f%%)\n", high * us, n, 100.0 * n / v.size());
        else
            printf("  >= %5.0f us: %6zu (%5.1f%%)\n", low * us, n, 100.0 * n / v.size());
        low = high;
    }
}
BENCHMARK(BM_TimerLateness)
    ->Arg(1)
    ->Arg(32)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
