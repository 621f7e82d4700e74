// Request/reply between two applications on one host through the built daemon program: the
// round trip when the reply goes straight to the requester's point-to-point engine, next to the
// round trip when both the request and the reply go through the daemon. p50 and p99 in
// microseconds; the request always goes through the daemon.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/latency.h"
#include "bench/replier.h"
#include "bench/server.h"
#include "support/ports.h"
#include "zinq/zinq.h"

namespace {

zinqMsg makeRequest()
{
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    std::string payload(32, 'x');
    zinqMsg_AddOpaqueEx(m, "p", payload.data(), static_cast<zinq_u32>(payload.size()), 0);
    zinqMsg_SetSendSubject(m, "bench.rr");
    return m;
}

// state.range(0): 1 when both applications have a point-to-point engine (the direct reply),
// 0 when neither has (everything through the daemon).
void BM_RequestReply(benchmark::State &state)
{
    const bool direct = state.range(0) != 0;
    state.SetLabel(direct ? "reply direct" : "reply through the daemon");
    zinqbench::Server daemon;
    if (!daemon.ready()) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    zinq_Open();
    const std::string service = std::to_string(zinqtest::unusedPort()) + (direct ? ":" : "");
    zinqTransport requester = 0;
    zinqbench::FixedReplier replier;
    zinqTransport_Create(&requester, service.c_str(), nullptr, daemon.tcp().c_str());
    zinqTransport_Create(&replier.transport, service.c_str(), nullptr, daemon.tcp().c_str());
    zinqQueue queue = 0;
    zinqQueue_Create(&queue);
    zinqMsg_Create(&replier.reply);
    zinqMsg_AddI32Ex(replier.reply, "n", 1, 0);
    zinqEvent listener = 0;
    zinqEvent_CreateListener(&listener, queue, zinqbench::answerFixed, replier.transport,
                             "bench.rr", &replier);
    zinqDispatcher dispatcher = 0;
    zinqDispatcher_CreateEx(&dispatcher, queue, -1.0);
    zinqMsg request = makeRequest();

    // Until the daemon knows of the replier's subscription a request finds nobody.
    zinq_status s = ZINQ_TIMEOUT;
    for (int attempt = 0; attempt < 20 && s != ZINQ_OK; ++attempt) {
        zinqMsg reply = nullptr;
        s = zinqTransport_SendRequest(requester, request, &reply, 0.5);
        if (s == ZINQ_OK) zinqMsg_Destroy(reply);
    }
    std::vector<double> samples;
    if (s != ZINQ_OK) state.SkipWithError("the replier never answered");
    else
        for (auto _ : state) {
            zinqMsg reply = nullptr;
            auto t0 = std::chrono::steady_clock::now();
            if (zinqTransport_SendRequest(requester, request, &reply, 5.0) != ZINQ_OK) {
                state.SkipWithError("a request timed out");
                break;
            }
            std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
            zinqMsg_Destroy(reply);
            state.SetIterationTime(d.count());
            samples.push_back(d.count() * 1e6);
        }
    reportPercentiles(state, samples);

    zinqMsg_Destroy(request);
    zinqDispatcher_Destroy(dispatcher);
    zinqEvent_DestroyEx(listener, nullptr);
    zinqQueue_DestroyEx(queue, nullptr, nullptr);
    zinqTransport_Destroy(replier.transport);
    zinqTransport_Destroy(requester);
    zinqMsg_Destroy(replier.reply);
    zinq_Close();
}
BENCHMARK(BM_RequestReply)->Arg(1)->Arg(0)->UseManualTime()->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
