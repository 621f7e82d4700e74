// The PGM build against the QRDP build in the same run: one publisher on host A and a
// subscriber on one host, then on four hosts (network namespaces of the test kit), 128-byte
// messages; each figure is a subscriber's rate from its first message to its last (the
// slowest of four), and the ratio PGM / QRDP is what counts. Needs root, iproute2 and
// nftables, else it reports nothing.
//
// The program is also its own client: "--client pub|sub ..." runs one publisher or subscriber
// inside a host's namespace.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/multihost_bench.h"

namespace {

using namespace zinqbench;

constexpr const char *kGroup = "239.231.2.1";

// The slowest subscriber's rate for one program; 0 when the run could not be set up, and an
// error text instead when a subscriber missed messages.
std::pair<double, std::string> slowest(const char *program, int hosts,
                                       std::vector<int> subscribers)
{
    auto results = measure(program, kGroup, hosts, subscribers, 128);
    if (results.empty()) return {0, ""};
    if (std::string lost = shortfall(results, subscribers.size()); !lost.empty())
        return {0, program + std::string(": ") + lost};
    double rate = results[0].second;
    for (const auto &[received, r] : results) rate = std::min(rate, r);
    return {rate, ""};
}

// One publisher to `range(0)` subscriber hosts, PGM beside QRDP.
void BM_PgmAgainstQrdp(benchmark::State &state)
{
    if (!zinqtest::Cluster::available()) {
        state.SkipWithError("needs root, iproute2 and nftables");
        return;
    }
    const int receivers = static_cast<int>(state.range(0));
    std::vector<int> subscribers;
    for (int h = 1; h <= receivers; h++) subscribers.push_back(h);
    for (auto _ : state) {
        auto qrdp = slowest("qzd", receivers + 1, subscribers);
        auto pgm = slowest("qzd-pgm", receivers + 1, subscribers);
        for (const auto *run : {&qrdp, &pgm}) {
            if (!run->second.empty()) {
                state.SkipWithError(run->second.c_str());
                return;
            }
        }
        if (qrdp.first == 0 || pgm.first == 0) {
            state.SkipWithError("a run did not finish");
            return;
        }
        state.SetIterationTime(kCount / pgm.first);
        state.counters["qrdp_msgs_per_s"] = qrdp.first;
        state.counters["pgm_msgs_per_s"] = pgm.first;
        state.counters["ratio"] = pgm.first / qrdp.first;
    }
}
BENCHMARK(BM_PgmAgainstQrdp)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    return zinqbench::benchMain(argc, argv);
}
