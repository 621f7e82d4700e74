// Messages between hosts through their daemons (network namespaces of the test kit): one
// publisher on host A and one subscriber on host B, next to the same load through one daemon
// (publisher and subscriber on one host); then four subscriber hosts, the slowest receiver next
// to the single one. Each figure is the subscriber's rate, from its first message to its last;
// the ratios are what counts. Needs root, iproute2 and nftables, else it reports nothing.
//
// The program is also its own client: "--client pub|sub ..." runs one publisher or subscriber
// inside a host's namespace.
#include <fcntl.h>
#include <signal.h>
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

#include "support/netns.h"
#include "zinq/zinq.h"

namespace {

constexpr const char *kService = "7641";
constexpr const char *kGroup = "239.231.2.1";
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
               const std::string &name)
    {
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return;
        std::vector<std::string> argv = cluster.prefix(host);
        const std::string result = role == "sub" ? files.file(name + ".result") : files.file("done");
        for (const std::string &a :
             {std::string(self), std::string("--client"), role,
              std::to_string(cluster.daemon(host).port()),
              cluster.networkSpec(host, kGroup), std::to_string(kCount), std::to_string(size),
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

// The publisher on host 0 and a subscriber on each of `subscribers`; the rate and count of each.
std::vector<std::pair<zinq_u32, double>> measure(int hosts, std::vector<int> subscribers,
                                                 size_t size)
{
    zinqtest::Cluster cluster(hosts);
    if (!cluster.ok()) return {};
    for (int h = 0; h < hosts; h++) cluster.startDaemon(h, {"-reliability", "10"});
    Run run;
    for (int s : subscribers) run.start(cluster, s, "sub", size, "s" + std::to_string(s));
    run.start(cluster, 0, "pub", size, "p");
    for (int s : subscribers)
        if (!run.ready("s" + std::to_string(s))) return {};
    if (!run.ready("p")) return {};
    touch(run.files.file("go"));
    std::vector<std::pair<zinq_u32, double>> out;
    for (int s : subscribers) out.push_back(run.result("s" + std::to_string(s)));
    return out;
}

// Message rate host to host against the same load through one daemon.
void BM_CrossHostAgainstOneHost(benchmark::State &state)
{
    if (!zinqtest::Cluster::available()) {
        state.SkipWithError("needs root, iproute2 and nftables");
        return;
    }
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        auto oneHost = measure(1, {0}, size);
        auto crossHost = measure(2, {1}, size);
        if (oneHost.empty() || crossHost.empty() || oneHost[0].second == 0) {
            state.SkipWithError("a run did not finish");
            return;
        }
        state.SetIterationTime(kCount / crossHost[0].second);
        state.counters["one_host_msgs_per_s"] = oneHost[0].second;
        state.counters["cross_host_msgs_per_s"] = crossHost[0].second;
        state.counters["ratio"] = crossHost[0].second / oneHost[0].second;
        state.counters["lost"] = kCount - crossHost[0].first;
    }
}
BENCHMARK(BM_CrossHostAgainstOneHost)->Arg(128)->Arg(16)->Iterations(1)->UseManualTime();

// Four subscriber hosts: the slowest receiver against a single one (goal: 0.9, nothing lost).
void BM_FourReceiversAgainstOne(benchmark::State &state)
{
    if (!zinqtest::Cluster::available()) {
        state.SkipWithError("needs root, iproute2 and nftables");
        return;
    }
    const auto size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        auto one = measure(2, {1}, size);
        auto four = measure(5, {1, 2, 3, 4}, size);
        if (one.empty() || four.size() != 4 || one[0].second == 0) {
            state.SkipWithError("a run did not finish");
            return;
        }
        double slowest = four[0].second;
        zinq_u32 lost = 0;
        for (const auto &[received, rate] : four) {
            slowest = std::min(slowest, rate);
            lost += kCount - received;
        }
        state.SetIterationTime(kCount / slowest);
        state.counters["one_receiver_msgs_per_s"] = one[0].second;
        state.counters["slowest_of_four_msgs_per_s"] = slowest;
        state.counters["ratio"] = slowest / one[0].second;
        state.counters["lost"] = lost;
    }
}
BENCHMARK(BM_FourReceiversAgainstOne)->Arg(128)->Arg(16)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 10 && std::string(argv[1]) == "--client") return runClient(argv + 2);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
