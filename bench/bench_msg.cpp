// The message object: building a message, reading fields of a received one, updating in the
// middle, and the text form.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#include "libqz/base/buffer.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/base/pool.h"

// Heap allocations of the process, counted by replacing the allocator's entry points with ones
// that count and forward to the C library's own. Every benchmark reports its allocations per
// message ("allocs/msg"): pools and the index's inline slots should keep them near zero.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);
extern "C" void *__libc_memalign(size_t alignment, size_t size);

namespace {
std::atomic<zinq_u64> gAllocations{0};
} // namespace

extern "C" void *malloc(size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *block, size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}

extern "C" int posix_memalign(void **out, size_t alignment, size_t size)
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    void *block = __libc_memalign(alignment, size);
    if (block == nullptr) return 12; // ENOMEM
    *out = block;
    return 0;
}

namespace {

// Counts the allocations made while the benchmark's loop runs.
class AllocationCount {
public:
    explicit AllocationCount(benchmark::State &state) : state_(state), start_(gAllocations.load()) {}
    ~AllocationCount()
    {
        const double made = static_cast<double>(gAllocations.load() - start_);
        state_.counters["allocs/msg"] =
            benchmark::Counter(made, benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State &state_;
    zinq_u64 start_;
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
    AllocationCount count(state);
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
    addQuote(m);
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
    addQuote(m);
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

// Reads every field of the quote with its own getter, by identifier where it has one.
void readQuote(zinqMsg m)
{
    const char *symbol = nullptr, *exchange = nullptr, *note = nullptr;
    zinq_f64 bid = 0, ask = 0;
    zinq_i32 bidSize = 0, askSize = 0;
    zinq_u64 seq = 0;
    zinq_bool firm = ZINQ_FALSE;
    const zinq_f64 *depth = nullptr;
    zinq_u32 levels = 0;
    zinqMsg_GetStringEx(m, "symbol", &symbol, 0);
    zinqMsg_GetF64Ex(m, nullptr, &bid, 1);
    zinqMsg_GetF64Ex(m, nullptr, &ask, 2);
    zinqMsg_GetI32Ex(m, nullptr, &bidSize, 3);
    zinqMsg_GetI32Ex(m, nullptr, &askSize, 4);
    zinqMsg_GetStringEx(m, "exchange", &exchange, 0);
    zinqMsg_GetU64Ex(m, "seq", &seq, 0);
    zinqMsg_GetBoolEx(m, "firm", &firm, 0);
    zinqMsg_GetF64ArrayEx(m, "depth", &depth, &levels, 0);
    zinqMsg_GetStringEx(m, "note", &note, 0);
    benchmark::DoNotOptimize(note);
}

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
        zinq_u64 mark = gAllocations.load();
        auto lap = [&mark](zinq_u64 &into) {
            const zinq_u64 now = gAllocations.load();
            into += now - mark;
            mark = now;
        };
        zinqMsg m = nullptr;
        zinqMsg_CreateEx(&m, 256);
        addQuote(m);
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
        readQuote(r);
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
