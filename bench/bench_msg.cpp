// The message object: building a message, reading fields of a received one, updating in the
// middle, and the text form.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>

#include "libqz/base/buffer.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "bench/allocs.h"
#include "bench/quote.h"
#include "libqz/base/pool.h"

namespace {

// Counts the allocations made while the benchmark's loop runs.
class AllocationCount {
public:
    explicit AllocationCount(benchmark::State &state)
        : state_(state), start_(zinqbench::gAllocations.load())
    {
    }
    ~AllocationCount()
    {
        const double made = static_cast<double>(zinqbench::gAllocations.load() - start_);
        state_.counters["allocs/msg"] =
            benchmark::Counter(made, benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State &state_;
    unsigned long long start_;
};

// Shells and buffer records from their pools, with this thread's cache, as in the library.
void usePools()
{
    static const bool made = [] {
        _zinqPool_CreateCC(ZINQ_TRUE);
        _zinqPool_RegisterThread();
        _zinqMsg_CreatePool();
        _zinqBuffer_CreatePool();
        return true;
    }();
    benchmark::DoNotOptimize(made);
}

void BM_BuildQuote(benchmark::State &state)
{
    usePools();
    AllocationCount count(state);
    for (auto _ : state) {
        zinqMsg m = nullptr;
        zinqMsg_CreateEx(&m, 256);
        zinqbench::addQuote(m);
        const void *bytes = nullptr;
        zinqMsg_GetAsBytes(m, &bytes);
        benchmark::DoNotOptimize(bytes);
        zinqMsg_Destroy(m);
    }
}
BENCHMARK(BM_BuildQuote);

// A received quote: a shell over the read buffer, four fields read, released.
void BM_ReadReceivedQuote(benchmark::State &state)
{
    usePools();
    zinqMsg source = nullptr;
    zinqMsg_Create(&source);
    zinqbench::addQuote(source);
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    zinqMsg_GetAsBytes(source, &bytes);
    zinqMsg_GetByteSize(source, &size);
    _zinqBuffer batch = _zinqBuffer_Create(size);
    memcpy(batch->data, bytes, size);
    AllocationCount count(state);
    for (auto _ : state) {
        zinqMsg m = nullptr;
        _zinqMsg_CreateFromBuffer(&m, batch, 0);
        zinq_f64 bid = 0, ask = 0;
        zinq_i32 bidSize = 0;
        const char *symbol = nullptr;
        zinqMsg_GetF64Ex(m, nullptr, &bid, 1);
        zinqMsg_GetF64Ex(m, nullptr, &ask, 2);
        zinqMsg_GetI32Ex(m, "bidSize", &bidSize, 0);
        zinqMsg_GetStringEx(m, "symbol", &symbol, 0);
        benchmark::DoNotOptimize(symbol);
        _zinqMsg_Release(m);
    }
    _zinqBuffer_Release(batch);
    zinqMsg_Destroy(source);
}
BENCHMARK(BM_ReadReceivedQuote);

// A middle field updated in place, alternating between two lengths.
void BM_UpdateMiddleField(benchmark::State &state)
{
    usePools();
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    zinqbench::addQuote(m);
    bool longer = false;
    AllocationCount count(state);
    for (auto _ : state) {
        zinqMsg_UpdateStringEx(m, "exchange", longer ? "NASDAQ-GLOBAL" : "NYSE", 0);
        longer = !longer;
    }
    zinqMsg_Destroy(m);
}
BENCHMARK(BM_UpdateMiddleField);

void BM_TextForm(benchmark::State &state)
{
    usePools();
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    zinqbench::addQuote(m);
    AllocationCount count(state);
    for (auto _ : state) {
        zinqMsg_MarkReferences(m);
        const char *text = nullptr;
        zinqMsg_ConvertToString(m, &text);
        benchmark::DoNotOptimize(text);
        zinqMsg_ClearReferences(m);
    }
    zinqMsg_Destroy(m);
}
BENCHMARK(BM_TextForm);

// One quote from the application that builds it to the one that has read every field:
// build, encode (the envelope and the bytes a link writes), decode (a shell over the received
// bytes switched to the data view) and reading every field. Allocations per message of each
// stage, and of all four.
void BM_QuoteAllocationsByStage(benchmark::State &state)
{
    usePools();
    zinq_u64 stage[4] = {};
    AllocationCount count(state);
    for (auto _ : state) {
        unsigned long long mark = zinqbench::gAllocations.load();
        auto lap = [&mark](zinq_u64 &into) {
            const unsigned long long now = zinqbench::gAllocations.load();
            into += now - mark;
            mark = now;
        };
        zinqMsg m = nullptr;
        zinqMsg_CreateEx(&m, 256);
        zinqbench::addQuote(m);
        lap(stage[0]);
        zinqMsg_SetSendSubject(m, "QUOTE.IBM");
        _zinqBuffer sent = _zinqMsg_Buffer(m);
        lap(stage[1]);
        zinqMsg r = nullptr;
        _zinqMsg_CreateFromBuffer(&r, sent, m->wire_off);
        _zinqMsg_ConvertEnvelopeToData(r);
        zinq_u32 fields = 0;
        zinqMsg_GetNumFields(r, &fields);
        lap(stage[2]);
        zinqbench::readQuote(r);
        lap(stage[3]);
        _zinqMsg_Release(r);
        zinqMsg_Destroy(m);
    }
    const char *names[] = {"build", "encode", "decode", "read"};
    for (int i = 0; i < 4; ++i)
        state.counters[names[i]] = benchmark::Counter(static_cast<double>(stage[i]),
                                                      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_QuoteAllocationsByStage);

} // namespace

BENCHMARK_MAIN();
