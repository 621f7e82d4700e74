// Pool get/return pairs: through a thread cache, through the pool lock, and malloc/free for
// comparison; and a buffer's create/release from a data pool.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "libqz/base/buffer.h"
#include "libqz/base/pool.h"

namespace {

// One pool shared by every benchmark thread, kept to the end of the process.
_zinqPool sharedPool()
{
    static _zinqPool pool = [] {
        _zinqPool_CreateCC(ZINQ_TRUE);
        return _zinqPool_CreateReal(100, 64, 56, nullptr, nullptr, 1, 10, __FILE__, __LINE__);
    }();
    return pool;
}

void BM_PoolCached(benchmark::State &state)
{
    _zinqPool pool = sharedPool();
    _zinqPool_RegisterThread();
    for (auto _ : state) {
        void *c = _zinqPool_GetReal(pool, __FILE__, __LINE__);
        benchmark::DoNotOptimize(c);
        _zinqPool_ReturnReal(pool, c, __FILE__, __LINE__);
    }
    _zinqPool_UnregisterThread();
}
BENCHMARK(BM_PoolCached)->Threads(1)->Threads(4);

void BM_PoolLocked(benchmark::State &state)
{
    _zinqPool pool = sharedPool();
    for (auto _ : state) {
        void *c = _zinqPool_GetReal(pool, __FILE__, __LINE__);
        benchmark::DoNotOptimize(c);
        _zinqPool_ReturnReal(pool, c, __FILE__, __LINE__);
    }
}
BENCHMARK(BM_PoolLocked)->Threads(1)->Threads(4);

void BM_Malloc(benchmark::State &state)
{
    for (auto _ : state) {
        void *c = malloc(64);
        benchmark::DoNotOptimize(c);
        free(c);
    }
}
BENCHMARK(BM_Malloc)->Threads(1)->Threads(4);

void BM_BufferInline(benchmark::State &state)
{
    _zinqPool_CreateCC(ZINQ_TRUE);
    _zinqPool pool = nullptr;
    _zinqBuffer_CreatePoolWithData(&pool, 100, 1464);
    _zinqPool_RegisterThread();
    for (auto _ : state) {
        _zinqBuffer b = _zinqBuffer_CreateWithData(pool, 1464);
        benchmark::DoNotOptimize(b);
        _zinqBuffer_Release(b);
    }
    _zinqPool_UnregisterThread();
    _zinqPool_DestroyReal(pool, __FILE__, __LINE__);
}
BENCHMARK(BM_BufferInline);

} // namespace

BENCHMARK_MAIN();
