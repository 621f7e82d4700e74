// Round-trip figures of a benchmark: the median and 99th percentile of its samples.
#pragma once

#include <algorithm>
#include <vector>

#include <benchmark/benchmark.h>

// Sets the counters p50_us and p99_us from samples in microseconds (reordered); none when
// there are no samples.
inline void reportPercentiles(benchmark::State &state, std::vector<double> &samplesUs)
{
    if (samplesUs.empty()) return;
    std::sort(samplesUs.begin(), samplesUs.end());
    state.counters["p50_us"] = samplesUs[samplesUs.size() / 2];
    state.counters["p99_us"] = samplesUs[samplesUs.size() * 99 / 100];
}
