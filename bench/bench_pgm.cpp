// The PGM build against the QRDP build in the same run: one publisher on host A and a
// subscriber on one host, then on four hosts (network namespaces of the test kit), 128-byte
// messages; each figure is a subscriber's rate from its first message to its last (the
// slowest of four), and the ratio PGM / QRDP is what counts. Needs root, iproute2 and
// nftables, else it reports nothing.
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

// The publisher on host 0 and a subscriber on each of `subscribers`, with the daemon program;
// the rate and count of each.
std::vector<std::pair<zinq_u32, double>> measure(const char *program, int hosts,
                                                 std::vector<int> subscribers, size_t size)
{
    zinqtest::Cluster cluster(hosts);
    if (!cluster.ok()) return {};
    for (int h = 0; h < hosts; h++) cluster.startDaemon(h, {"-reliability", "10"}, program);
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

// The slowest subscriber's rate and the messages lost over all, for one program.
std::pair<double, zinq_u32> slowest(const char *program, int hosts, std::vector<int> subscribers)
{
    auto results = measure(program, hosts, subscribers, 128);
    if (results.size() != subscribers.size()) return {0, 0};
    double rate = results[0].second;
    zinq_u32 lost = 0;
    for (const auto &[received, r] : results) {
        rate = std::min(rate, r);
        lost += kCount - received;
    }
    return {rate, lost};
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
        if (qrdp.first == 0 || pgm.first == 0) {
            state.SkipWithError("a run did not finish");
            return;
        }
        state.SetIterationTime(kCount / pgm.first);
        state.counters["qrdp_msgs_per_s"] = qrdp.first;
        state.counters["pgm_msgs_per_s"] = pgm.first;
        state.counters["ratio"] = pgm.first / qrdp.first;
        state.counters["qrdp_lost"] = qrdp.second;
        state.counters["pgm_lost"] = pgm.second;
    }
}
BENCHMARK(BM_PgmAgainstQrdp)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 10 && std::string(argv[1]) == "--client") return runClient(argv + 2);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
