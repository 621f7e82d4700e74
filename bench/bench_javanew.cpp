// Messages of 128 bytes of payload into a listener and a vector listener, on the intra-process
// transport and through the built daemon, in C and in Java (bench/java/JavaBench.java through
// the natives): the Java figure as a ratio of the C one. Both send windows of 1000 messages and
// dispatch until the window arrived, on one thread.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/server.h"
#include "support/ports.h"
#include "zinq/zinq.h"

#ifndef ZINQ_JAVA_BENCH
#error "ZINQ_JAVA_BENCH must give the java command that runs JavaBench"
#endif

namespace {

constexpr int kCount = 200000;

struct Counter {
    int received = 0;
};

void onMessage(zinqEvent, zinqMsg, void *closure)
{
    static_cast<Counter *>(closure)->received++;
}

void onVector(zinqMsg messages[], zinq_u32 count)
{
    void *closure = nullptr;
    zinqMsg_GetClosure(messages[0], &closure);
    static_cast<Counter *>(closure)->received += static_cast<int>(count);
}

// Messages per second in C; 0 when something stalled.
double cRate(bool vector, const std::string &service, const std::string &daemon)
{
    zinqTransport pub = ZINQ_ID_PROCESS_TRANSPORT, sub = ZINQ_ID_PROCESS_TRANSPORT;
    if (!daemon.empty()) {
        zinqTransport_Create(&pub, service.c_str(), nullptr, daemon.c_str());
        zinqTransport_Create(&sub, service.c_str(), nullptr, daemon.c_str());
    }
    zinqQueue q = 0;
    zinqQueue_Create(&q);
    Counter counter;
    zinqEvent ev = 0;
    if (vector)
        zinqEvent_CreateVectorListener(&ev, q, onVector, sub, "BENCH.C", &counter);
    else
        zinqEvent_CreateListener(&ev, q, onMessage, sub, "BENCH.C", &counter);
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    zinqMsg_SetSendSubject(m, "BENCH.C");
    char payload[128] = {};
    zinqMsg_AddOpaqueEx(m, "p", payload, sizeof payload, 0);
    if (!daemon.empty()) {
        for (int i = 0; i < 200 && counter.received == 0; i++) {
            zinqTransport_Send(pub, m);
            zinqQueue_TimedDispatch(q, 0.05);
        }
        while (zinqQueue_TimedDispatch(q, 0.2) == ZINQ_OK) {
        }
    }
    // A first round warms the pools and caches; the second is measured.
    bool stalled = false;
    std::chrono::duration<double> d{};
    for (int count : {kCount / 10, kCount}) {
        counter.received = 0;
        auto start = std::chrono::steady_clock::now();
        for (int sent = 0; sent < count && !stalled;) {
            for (int i = 0; i < 1000 && sent < count; i++, sent++) zinqTransport_Send(pub, m);
            while (counter.received < sent && !stalled)
                stalled = zinqQueue_TimedDispatch(q, 5) == ZINQ_TIMEOUT;
        }
        d = std::chrono::steady_clock::now() - start;
    }
    zinqEvent_DestroyEx(ev, nullptr);
    zinqQueue_DestroyEx(q, nullptr, nullptr);
    zinqMsg_Destroy(m);
    if (!daemon.empty()) {
        zinqTransport_Destroy(pub);
        zinqTransport_Destroy(sub);
    }
    return stalled ? 0 : kCount / d.count();
}

// Messages per second in a Java VM; 0 when it failed.
double javaRate(bool vector, const std::string &service, const std::string &daemon)
{
    std::string cmd = std::string(ZINQ_JAVA_BENCH) + (vector ? " vector " : " listener ") +
                      std::to_string(kCount);
    if (!daemon.empty()) cmd += " " + service + " " + daemon;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    char line[256];
    double rate = 0;
    while (fgets(line, sizeof line, p) != nullptr) sscanf(line, "rate %lf", &rate);
    pclose(p);
    return rate;
}

// state.range(0): 1 through the daemon; state.range(1): 1 vector listener.
void BM_JavaAgainstC(benchmark::State &state)
{
    const bool viaDaemon = state.range(0) != 0, vector = state.range(1) != 0;
    state.SetLabel(std::string(viaDaemon ? "through qzd, " : "transport 10, ") +
                   (vector ? "vector listener" : "listener"));
    zinq_Open();
    zinqbench::Server daemon;
    std::string service, daemonParameter;
    if (viaDaemon) {
        if (!daemon.ready()) {
            state.SkipWithError("the daemon did not start");
            return;
        }
        service = std::to_string(zinqtest::unusedPort());
        daemonParameter = daemon.tcp();
    }
    double c = 0, java = 0;
    for (auto _ : state) {
        c = cRate(vector, service, daemonParameter);
        java = javaRate(vector, service, daemonParameter);
    }
    state.counters["C_msgs_per_s"] = c;
    state.counters["Java_msgs_per_s"] = java;
    state.counters["Java_over_C"] = c > 0 ? java / c : 0;
    zinq_Close();
}
BENCHMARK(BM_JavaAgainstC)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
