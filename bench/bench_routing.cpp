// Messages from host A to host B through two routing daemons (network namespaces of the test
// kit): A's network and B's network are two networks, each with its qzrd, the routers TCP
// neighbors; next to it the same load inside one network (a plain daemon on each host, one
// group). Each figure is the subscriber's rate, from its first message to its last; the ratio
// is what counts. Needs root, iproute2 and nftables, else it reports nothing.
//
// The program is also its own client: "--client pub|sub ..." runs one publisher or subscriber
// inside a host's namespace.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "bench/multihost_bench.h"
#include "libqz/store/recfile.h"
#include "qzd/router/config.h"

namespace {

using namespace zinqbench;

constexpr const char *kGroups[2] = {"239.231.8.1", "239.231.8.2"};

std::string networkOf(const zinqtest::Cluster &cluster, int host, int group)
{
    return cluster.address(host) + ";" + kGroups[group] + ";" + kGroups[group];
}

// A routing daemon's store: instance R<host>, its local network on the host's own group, the
// other host as neighbor.
bool writeStore(const zinqtest::Cluster &cluster, int host, const std::string &path)
{
    _zinqDr dr = nullptr;
    if (_zinqDr_Open(&dr, path.c_str(), ZINQDR_CREATE) != ZINQ_OK) return false;
    qzrd::RoutingConfig c;
    c.store = dr;
    c.idle = true;
    char err[256];
    const std::string self = "R" + std::to_string(host), peer = "R" + std::to_string(1 - host);
    const std::string network = networkOf(cluster, host, host);
    const zinq_u16 ports[2] = {24201, 24202};
    bool ok = qzrd::addInstance(c, self.c_str(), 0, err, sizeof err) == ZINQ_OK &&
              qzrd::addLocal(c, self.c_str(), "N", kService, network.c_str(), 0, 1, err,
                             sizeof err) == ZINQ_OK &&
              qzrd::addLocalExportSubject(c, self.c_str(), "N", ">", err, sizeof err) == ZINQ_OK &&
              qzrd::addLocalImportSubject(c, self.c_str(), "N", ">", 10, err, sizeof err) == ZINQ_OK &&
              qzrd::addNeighbor(c, self.c_str(), peer.c_str(), cluster.address(1 - host).c_str(),
                                htons(ports[1 - host]), nullptr, htons(ports[host]), 1, 0, nullptr,
                                0, err, sizeof err) == ZINQ_OK;
    _zinqDr_Close(dr);
    chmod(path.c_str(), 0666);
    return ok;
}

// Publisher on host 0, subscriber on host 1: through two routers, or inside one network. The
// subscriber's count and rate; nothing when the run could not be set up.
std::vector<std::pair<zinq_u32, double>> measure(bool routed, size_t size)
{
    zinqtest::Cluster cluster(2);
    if (!cluster.ok()) return {};
    zinqtest::TempDir stores;
    chmod(stores.path().c_str(), 0777);
    for (int h = 0; h < 2; h++) {
        if (!routed) {
            cluster.startDaemon(h, {"-reliability", "10"});
            continue;
        }
        const std::string path = stores.file("store" + std::to_string(h));
        if (!writeStore(cluster, h, path)) return {};
        cluster.startDaemon(h, {"-reliability", "10", "-store", path, "-log", "3"}, "qzrd");
    }
    if (routed &&
        !zinqtest::waitFor([&] { return cluster.daemon(0).log().find("Connected to R1.") != std::string::npos; }, 30))
        return {};
    Run run;
    run.start(cluster, 1, "sub", size, "s", networkOf(cluster, 1, routed ? 1 : 0));
    if (!run.ready("s")) return {};
    // The subscription reaches the router of A before anything is published.
    if (routed && !zinqtest::waitFor(
                      [&] {
                          return cluster.daemon(0).log().find(
                                     "Received subscription for [b.x] from R1") != std::string::npos;
                      },
                      30))
        return {};
    run.start(cluster, 0, "pub", size, "p", networkOf(cluster, 0, 0));
    if (!run.ready("p")) return {};
    touch(run.files.file("go"));
    return {run.result("s")};
}

// Messages/s from A to B through two routers against the same load inside one network.
void BM_RoutedAgainstOneNetwork(benchmark::State &state)
{
    if (!zinqtest::Cluster::available()) {
        state.SkipWithError("needs root, iproute2 and nftables");
        return;
    }
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        auto one = measure(false, size);
        auto routed = measure(true, size);
        if (one.empty() || routed.empty()) {
            state.SkipWithError("a run did not finish");
            return;
        }
        for (const auto *run : {&one, &routed}) {
            if (std::string lost = shortfall(*run, 1); !lost.empty()) {
                lost = (run == &one ? "one network: " : "routed: ") + lost;
                state.SkipWithError(lost.c_str());
                return;
            }
        }
        state.SetIterationTime(kCount / routed[0].second);
        state.counters["one_network_msgs_per_s"] = one[0].second;
        state.counters["routed_msgs_per_s"] = routed[0].second;
        state.counters["ratio"] = routed[0].second / one[0].second;
    }
}
BENCHMARK(BM_RoutedAgainstOneNetwork)->Arg(128)->Arg(16)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    return zinqbench::benchMain(argc, argv);
}
