// Messages between hosts through their daemons (network namespaces of the test kit): one
// publisher on host A and one subscriber on host B, next to the same load through one daemon
// (publisher and subscriber on one host); then four subscriber hosts, the slowest receiver next
// to the single one. Each figure is the subscriber's rate, from its first message to its last;
// the ratios are what counts. A run in which a subscriber missed messages gives no figure: the
// benchmark fails with the counts and the program's exit status is 1. Needs root, iproute2 and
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

// Message rate host to host against the same load through one daemon.
void BM_CrossHostAgainstOneHost(benchmark::State &state)
{
    if (!zinqtest::Cluster::available()) {
        state.SkipWithError("needs root, iproute2 and nftables");
        return;
    }
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::vector<Events> events;
        auto oneHost = measure("qzd", kGroup, 1, {0}, size);
        auto crossHost = measure("qzd", kGroup, 2, {1}, size, &events);
        if (oneHost.empty() || crossHost.empty()) {
            state.SkipWithError("a run did not finish");
            return;
        }
        for (const auto *run : {&oneHost, &crossHost}) {
            if (std::string lost = shortfall(*run, 1); !lost.empty()) {
                lost = (run == &oneHost ? "one host: " : "cross host: ") + lost;
                state.SkipWithError(lost.c_str());
                return;
            }
        }
        state.SetIterationTime(kCount / crossHost[0].second);
        state.counters["one_host_msgs_per_s"] = oneHost[0].second;
        state.counters["cross_host_msgs_per_s"] = crossHost[0].second;
        state.counters["ratio"] = crossHost[0].second / oneHost[0].second;
        // The protocol's events of the cross-host run: datagrams the sender sent again, and
        // numbers the receiver found missing (each asked for again after its back-off).
        state.counters["resent"] = events[0]["RETRANSMISSION.OUTBOUND.SENT"];
        state.counters["missing"] = events[1]["RETRANSMISSION.INBOUND.EXPECTED"];
        fprintf(stderr, "cross host %zu B: sender%s; receiver%s\n", size,
                eventsText(events[0]).c_str(), eventsText(events[1]).c_str());
    }
}
BENCHMARK(BM_CrossHostAgainstOneHost)->Arg(128)->Arg(16)->Iterations(1)->UseManualTime();

// Four subscriber hosts: the slowest receiver against a single one (goal: 0.9, nothing lost).
// A run that lost messages fails the benchmark instead of giving a rate.
void BM_FourReceiversAgainstOne(benchmark::State &state)
{
    if (!zinqtest::Cluster::available()) {
        state.SkipWithError("needs root, iproute2 and nftables");
        return;
    }
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        std::vector<Events> events;
        auto one = measure("qzd", kGroup, 2, {1}, size);
        auto four = measure("qzd", kGroup, 5, {1, 2, 3, 4}, size, &events);
        if (one.empty() || four.empty()) {
            state.SkipWithError("a run did not finish");
            return;
        }
        for (const auto *run : {&one, &four}) {
            if (std::string lost = shortfall(*run, run == &one ? 1 : 4); !lost.empty()) {
                lost = (run == &one ? "one receiver: " : "four receivers: ") + lost;
                state.SkipWithError(lost.c_str());
                return;
            }
        }
        double slowest = four[0].second;
        for (const auto &[received, rate] : four) slowest = std::min(slowest, rate);
        state.SetIterationTime(kCount / slowest);
        state.counters["one_receiver_msgs_per_s"] = one[0].second;
        state.counters["slowest_of_four_msgs_per_s"] = slowest;
        state.counters["ratio"] = slowest / one[0].second;
        std::string receivers;
        for (size_t i = 1; i < events.size(); i++) {
            receivers += ";";
            receivers += eventsText(events[i]);
        }
        fprintf(stderr, "four receivers %zu B: sender%s; receivers%s\n", size,
                eventsText(events[0]).c_str(), receivers.c_str());
    }
}
BENCHMARK(BM_FourReceiversAgainstOne)->Arg(128)->Arg(16)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    return zinqbench::benchMain(argc, argv);
}
