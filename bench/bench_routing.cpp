// Messages from host A to host B through two routing daemons (network namespaces of the test
// kit): A's network and B's network are two networks, each with its qzrd, the routers TCP
// neighbors; next to it the same load inside one network (a plain daemon on each host, one
// group). Each figure is the subscriber's rate, from its first message to its last; the ratio
// is what counts. Needs root, iproute2 and nftables, else it reports nothing.
//
// The program is also its own client: "--client pub|sub ..." runs one publisher or subscriber
// inside a host's namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "libqz/store/recfile.h"
#include "qzd/router/config.h"
#include "support/netns.h"
#include "zinq/zinq.h"

namespace {

constexpr const char *kService = "7641";
constexpr const char *kGroups[2] = {"239.231.8.1", "239.231.8.2"};
constexpr const char *kSubject = "b.x";
constexpr zinq_u32 kCount = 100000;

// ---- the clients ----

struct SubscriberState {
    zinq_u32 received = 0;
    std::chrono::steady_clock::time_point first, last;
};

void onMessage(zinqEvent, zinqMsg, void *closure)
{
    auto *state = static_cast<SubscriberState *>(closure);
    state->last = std::chrono::steady_clock::now();
    if (state->received++ == 0) state->first = state->last;
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

void touch(const std::string &path)
{
    if (FILE *f = fopen(path.c_str(), "w")) fclose(f);
}

// argv: pub|sub, daemon port, network, count, payload size, ready file, go file, result file.
int runClient(char **argv)
{
    const std::string role = argv[0], daemon = std::string("tcp:127.0.0.1:") + argv[1];
    const zinq_u32 count = static_cast<zinq_u32>(atoi(argv[3]));
    const size_t size = static_cast<size_t>(atoi(argv[4]));
    const std::string ready = argv[5], go = argv[6], result = argv[7];
    if (zinq_Open() != ZINQ_OK) return 1;
    zinqTransport transport = 0;
    if (zinqTransport_Create(&transport, kService, argv[2], daemon.c_str()) != ZINQ_OK) return 2;
    zinqQueue queue = 0;
    zinqQueue_Create(&queue);
    SubscriberState state;
    zinqEvent listener = 0;
    if (role == "sub") {
        zinqEvent_CreateListener(&listener, queue, onMessage, transport, kSubject, &state);
        // Our own subscription comes back through the daemon once it is in force.
        zinqEvent_CreateListener(&listener, queue, onMessage, transport, "_LOCAL.sync", &state);
        zinqMsg m = nullptr;
        zinqMsg_Create(&m);
        zinqMsg_SetSendSubject(m, "_LOCAL.sync");
        zinqTransport_Send(transport, m);
        zinqMsg_Destroy(m);
        while (state.received == 0) zinqQueue_TimedDispatch(queue, 0.1);
        state.received = 0;
        touch(ready);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (state.received < count && std::chrono::steady_clock::now() < deadline)
            zinqQueue_TimedDispatch(queue, 0.1);
        const double seconds = std::chrono::duration<double>(state.last - state.first).count();
        if (FILE *f = fopen(result.c_str(), "w")) {
            fprintf(f, "%u %.6f\n", state.received, seconds);
            fclose(f);
        }
    } else {
        touch(ready);
        while (!exists(go)) usleep(1000);
        std::vector<zinq_u8> payload(size);
        for (zinq_u32 n = 1; n <= count; n++) {
            zinqMsg m = nullptr;
            zinqMsg_Create(&m);
            zinqMsg_SetSendSubject(m, kSubject);
            zinqMsg_AddOpaqueEx(m, "p", payload.data(), static_cast<zinq_u32>(size), 0);
            zinqTransport_Send(transport, m);
            zinqMsg_Destroy(m);
        }
        // The daemon keeps the publisher's messages for retransmission; stay until told.
        while (!exists(result)) zinqQueue_TimedDispatch(queue, 0.1);
    }
    zinq_Close();
    return 0;
}

// ---- one run ----

struct Run {
    zinqtest::TempDir files;
    std::vector<pid_t> children;

    ~Run()
    {
        touch(files.file("done"));
        for (pid_t pid : children) {
            for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; i++) usleep(50000);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    void start(zinqtest::Cluster &cluster, int host, const std::string &role, size_t size,
               const std::string &name, const std::string &network)
    {
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return;
        std::vector<std::string> argv = cluster.prefix(host);
        const std::string result = role == "sub" ? files.file(name + ".result") : files.file("done");
        for (const std::string &a :
             {std::string(self), std::string("--client"), role,
              std::to_string(cluster.daemon(host).port()),
              network, std::to_string(kCount), std::to_string(size),
              files.file(name + ".ready"), files.file("go"), result})
            argv.push_back(a);
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char *> raw;
            for (auto &a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execvp(raw[0], raw.data());
            _exit(127);
        }
        children.push_back(pid);
    }

    bool ready(const std::string &name)
    {
        return zinqtest::waitFor([&] { return exists(files.file(name + ".ready")); }, 60);
    }

    // Received count and rate of a subscriber; rate 0 when it timed out empty.
    std::pair<zinq_u32, double> result(const std::string &name)
    {
        zinqtest::waitFor([&] { return exists(files.file(name + ".result")); }, 180);
        unsigned received = 0;
        double seconds = 0;
        std::string text = zinqtest::readFile(files.file(name + ".result"));
        sscanf(text.c_str(), "%u %lf", &received, &seconds);
        return {received, seconds > 0 ? received / seconds : 0};
    }
};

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
              qzrd::addNeighbor(c, self.c_str(), peer.c_str(), cluster.address(1 - host).c_str(),
                                htons(ports[1 - host]), nullptr, htons(ports[host]), 1, 0, nullptr,
                                0, err, sizeof err) == ZINQ_OK;
    _zinqDr_Close(dr);
    chmod(path.c_str(), 0666);
    return ok;
}

// Publisher on host 0, subscriber on host 1: through two routers, or inside one network.
std::pair<zinq_u32, double> measure(bool routed, size_t size)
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
    return run.result("s");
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
        if (one.second == 0 || routed.second == 0) {
            state.SkipWithError("a run did not finish");
            return;
        }
        state.SetIterationTime(kCount / routed.second);
        state.counters["one_network_msgs_per_s"] = one.second;
        state.counters["routed_msgs_per_s"] = routed.second;
        state.counters["ratio"] = routed.second / one.second;
        state.counters["lost"] = kCount - routed.first;
    }
}
BENCHMARK(BM_RoutedAgainstOneNetwork)->Arg(128)->Arg(16)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 10 && std::string(argv[1]) == "--client") return runClient(argv + 2);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
