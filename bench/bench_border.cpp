// Messages from host A to host C through three routing daemons in a chain (network namespaces of
// the test kit): A's and C's networks each with its qzrd, the middle one without a network,
// neighbors A - middle - C. The middle router is a border router with the rule "A to C" for the
// subject, so the data crosses from one zone into another; next to it the same load through a
// plain chain of three routers in one zone. Each figure is the subscriber's rate, from its first
// message to its last, the mean of two runs; the ratio is what counts. Needs root, iproute2 and
// nftables, else it reports nothing.
//
// The program is also its own client: "--client pub|sub ..." runs one publisher or subscriber
// inside a host's namespace.
#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "bench/multihost_bench.h"
#include "libqz/store/recfile.h"
#include "qzd/router/borderrules.h"
#include "qzd/router/config.h"

namespace {

using namespace zinqbench;

constexpr const char *kGroups[3] = {"239.231.9.1", "", "239.231.9.3"};
constexpr zinq_u16 kPorts[3] = {24211, 24212, 24213};

std::string networkOf(const zinqtest::Cluster &cluster, int host)
{
    return cluster.address(host) + ";" + kGroups[host] + ";" + kGroups[host];
}

// A routing daemon's store: instance R<host> (a border router in the middle when `border`), the
// hosts beside it as neighbors, a local network at either end exporting and importing
// everything.
bool writeStore(const zinqtest::Cluster &cluster, int host, bool border, const std::string &path)
{
    _zinqDr dr = nullptr;
    if (_zinqDr_Open(&dr, path.c_str(), ZINQDR_CREATE) != ZINQ_OK) return false;
    qzrd::RoutingConfig c;
    c.store = dr;
    c.idle = true;
    qzrd::border::ExportRules rules;
    c.apply.exportRules = [&] { return &rules; };
    char err[256];
    const std::string self = "R" + std::to_string(host);
    const bool isBorder = border && host == 1;
    bool ok = qzrd::addInstance(c, self.c_str(), isBorder ? 1 : 0, err, sizeof err) == ZINQ_OK;
    if (host != 1) {
        const std::string network = networkOf(cluster, host);
        ok = ok &&
             qzrd::addLocal(c, self.c_str(), "N", kService, network.c_str(), 0, 1, err, sizeof err) == ZINQ_OK &&
             qzrd::addLocalExportSubject(c, self.c_str(), "N", ">", err, sizeof err) == ZINQ_OK &&
             qzrd::addLocalImportSubject(c, self.c_str(), "N", ">", 10, err, sizeof err) == ZINQ_OK;
    }
    for (int peer : {host - 1, host + 1}) {
        if (peer < 0 || peer > 2) continue;
        const std::string name = "R" + std::to_string(peer);
        ok = ok && qzrd::addNeighbor(c, self.c_str(), name.c_str(), cluster.address(peer).c_str(),
                                     htons(kPorts[peer]), nullptr, htons(kPorts[host]), 1, 0, nullptr,
                                     0, isBorder ? ZINQ_TRUE : ZINQ_FALSE, err, sizeof err) == ZINQ_OK;
    }
    if (isBorder)
        ok = ok && qzrd::addOrRemoveBorderExportSubject(c, self.c_str(), "R0", "R2", "b.>", ZINQ_TRUE,
                                                        ZINQ_FALSE, 0, err, sizeof err) == ZINQ_OK;
    _zinqDr_Close(dr);
    chmod(path.c_str(), 0666);
    if (!ok) fprintf(stderr, "store of R%d: %s\n", host, err);
    return ok;
}

// Publisher on host 0, subscriber on host 2, through the chain; the middle a border router when
// `border`. The subscriber's count and rate; nothing when the run could not be set up.
std::vector<std::pair<zinq_u32, double>> measure(bool border, size_t size)
{
    zinqtest::Cluster cluster(3);
    if (!cluster.ok()) return {};
    zinqtest::TempDir stores;
    chmod(stores.path().c_str(), 0777);
    for (int h = 0; h < 3; h++) {
        const std::string path = stores.file("store" + std::to_string(h));
        if (!writeStore(cluster, h, border, path)) return {};
        cluster.startDaemon(h, {"-reliability", "10", "-store", path, "-log", "3"}, "qzrd");
    }
    if (!zinqtest::waitFor(
            [&] { return cluster.daemon(0).log().find("Connected to R1.") != std::string::npos &&
                         cluster.daemon(2).log().find("Connected to R1.") != std::string::npos; },
            30))
        return {};
    Run run;
    run.start(cluster, 2, "sub", size, "s", networkOf(cluster, 2));
    if (!run.ready("s")) return {};
    // The subscription reaches A's router (from the middle one, which A's zone knows as R1
    // either way) before anything is published.
    if (!zinqtest::waitFor(
            [&] {
                return cluster.daemon(0).log().find("Received subscription for [b.x] from R1") !=
                       std::string::npos;
            },
            90)) {
        fprintf(stderr, "%s: the subscription did not reach A\n", border ? "border" : "plain");
        return {};
    }
    run.start(cluster, 0, "pub", size, "p", networkOf(cluster, 0));
    if (!run.ready("p")) return {};
    touch(run.files.file("go"));
    return {run.result("s")};
}

// Messages/s from A to C through a border router between two zones against a plain chain of
// three routers in one zone.
void BM_BorderAgainstPlainChain(benchmark::State &state)
{
    if (!zinqtest::Cluster::available()) {
        state.SkipWithError("needs root, iproute2 and nftables");
        return;
    }
    // The border routers' timers shortened, so that the zones settle in seconds.
    setenv("ZINQ_QZRD_BORDER_TIME_SCALE", "0.1", 1);
    setenv("ZINQ_QZRD_HELLO_INTERVAL", "1", 1);
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        // Plain, border, border, plain: whatever drifts during the runs (the machine's load, a
        // first run's cold start) weighs on both alike.
        double plain = 0, border = 0;
        for (const bool isBorder : {false, true, true, false}) {
            auto run = measure(isBorder, size);
            if (run.empty()) {
                state.SkipWithError("a run did not finish");
                return;
            }
            if (std::string lost = shortfall(run, 1); !lost.empty()) {
                lost = (isBorder ? "border: " : "plain chain: ") + lost;
                state.SkipWithError(lost.c_str());
                return;
            }
            (isBorder ? border : plain) += run[0].second / 2;
        }
        state.SetIterationTime(kCount / border);
        state.counters["plain_msgs_per_s"] = plain;
        state.counters["border_msgs_per_s"] = border;
        state.counters["ratio"] = border / plain;
    }
}
BENCHMARK(BM_BorderAgainstPlainChain)->Arg(128)->Arg(16)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    return zinqbench::benchMain(argc, argv);
}
