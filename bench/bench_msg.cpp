// The message object: building a message, reading fields of a received one, updating in the
// middle, and the text form.
#include <benchmark/benchmark.h>

#include <cstring>

#include "libqz/base/buffer.h"
#include "libqz/msg/msg.h"
#include "libqz/base/pool.h"

namespace {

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

// A quote of ten fields.
void addQuote(zinqMsg m)
{
    const zinq_f64 depth[] = {101.25, 101.5, 102.0, 102.25};
    zinqMsg_AddStringEx(m, "symbol", "IBM", 0);
    zinqMsg_AddF64Ex(m, "bid", 101.25, 1);
    zinqMsg_AddF64Ex(m, "ask", 101.5, 2);
    zinqMsg_AddI32Ex(m, "bidSize", 500, 3);
    zinqMsg_AddI32Ex(m, "askSize", 700, 4);
    zinqMsg_AddStringEx(m, "exchange", "NYSE", 0);
    zinqMsg_AddU64Ex(m, "seq", 123456789, 0);
    zinqMsg_AddBoolEx(m, "firm", ZINQ_TRUE, 0);
    zinqMsg_AddF64ArrayEx(m, "depth", depth, 4, 0);
    zinqMsg_AddStringEx(m, "note", "opening", 0);
}

void BM_BuildQuote(benchmark::State &state)
{
    usePools();
    for (auto _ : state) {
        zinqMsg m = nullptr;
        zinqMsg_CreateEx(&m, 256);
        addQuote(m);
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
    addQuote(source);
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    zinqMsg_GetAsBytes(source, &bytes);
    zinqMsg_GetByteSize(source, &size);
    _zinqBuffer batch = _zinqBuffer_Create(size);
    memcpy(batch->data, bytes, size);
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
    addQuote(m);
    bool longer = false;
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
    addQuote(m);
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

} // namespace

BENCHMARK_MAIN();
