// The kit of the host-to-host benchmarks: daemons in the network namespaces of the test kit,
// one publisher and subscribers as child processes of the benchmark program itself (run with
// "--client pub|sub ..." inside a host's namespace), 100000 messages on one subject, and each
// subscriber's rate from its first message to its last.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/netns.h"
#include "zinq/zinq.h"

namespace zinqbench {

inline constexpr const char *kService = "7641";
inline constexpr const char *kSubject = "b.x";
inline constexpr zinq_u32 kCount = 100000;

// ---- the clients ----

struct SubscriberState {
    zinq_u32 received = 0;
    std::chrono::steady_clock::time_point first, last;
};

inline void onMessage(zinqEvent, zinqMsg, void *closure)
{
    auto *state = static_cast<SubscriberState *>(closure);
    state->last = std::chrono::steady_clock::now();
    if (state->received++ == 0) state->first = state->last;
}

// The reliability reports a daemon gives its local clients once a second while its engine
// counts events, summed by name: "RETRANSMISSION.OUTBOUND.SENT" (datagrams sent again),
// "RETRANSMISSION.INBOUND.EXPECTED" (numbers found missing), "DATALOSS..." and the like.
using Events = std::map<std::string, long long>;

// How long a client waits after the run for the last second's reports.
inline constexpr double kReportWait = 1.5;

inline void onReport(zinqEvent, zinqMsg message, void *closure)
{
    const char *subject = nullptr;
    zinq_i32 count = 0;
    if (zinqMsg_GetSendSubject(message, &subject) != ZINQ_OK || subject == nullptr ||
        zinqMsg_GetI32Ex(message, "lost", &count, 0) != ZINQ_OK)
        return;
    // "_QZ.<class>.SYSTEM.<name>"
    const char *name = subject;
    for (int dots = 0; dots < 3 && name != nullptr; ++dots)
        if ((name = strchr(name, '.')) != nullptr) ++name;
    if (name != nullptr) (*static_cast<Events *>(closure))[name] += count;
}

inline std::string eventsText(const Events &events)
{
    std::string text;
    for (const auto &[name, count] : events) text += " " + name + "=" + std::to_string(count);
    return text;
}

// "name=count" words from `at` on.
inline Events parseEvents(const char *at)
{
    Events events;
    char name[128];
    long long count = 0;
    int used = 0;
    while (at != nullptr && sscanf(at, " %127[^= ]=%lld%n", name, &count, &used) == 2) {
        events[name] += count;
        at += used;
    }
    return events;
}

inline bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

inline void touch(const std::string &path)
{
    if (FILE *f = fopen(path.c_str(), "w")) fclose(f);
}

// argv: pub|sub, daemon port, network, count, payload size, ready file, go file, result file.
inline int runClient(char **argv)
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
    Events events;
    for (const char *reports : {"_QZ.*.SYSTEM.RETRANSMISSION.>", "_QZ.*.SYSTEM.DATALOSS.>"})
        zinqEvent_CreateListener(&listener, queue, onReport, transport, reports, &events);
    // The publisher's reports go to a file of its own, rewritten as they come.
    const std::string eventsFile = ready.substr(0, ready.rfind('.')) + ".events";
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
        const auto reportsEnd = std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(static_cast<int>(kReportWait * 1000));
        while (std::chrono::steady_clock::now() < reportsEnd) zinqQueue_TimedDispatch(queue, 0.1);
        // Written aside and renamed: the parent polls for the result file and reads it at once,
        // and an empty file, caught between its creation and its first write, would read as a
        // subscriber that received nothing.
        const std::string partial = result + ".part";
        if (FILE *f = fopen(partial.c_str(), "w")) {
            const bool written = fprintf(f, "%u %.6f%s\n", state.received, seconds,
                                         eventsText(events).c_str()) > 0;
            if (fclose(f) == 0 && written) rename(partial.c_str(), result.c_str());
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
        long long written = -1; // the sum of the counts in the file
        while (!exists(result)) {
            zinqQueue_TimedDispatch(queue, 0.1);
            long long sum = 0;
            for (const auto &[name, count] : events) sum += count;
            if (sum == written) continue;
            const std::string partial = eventsFile + ".part";
            if (FILE *f = fopen(partial.c_str(), "w")) {
                const bool ok = fprintf(f, "%s\n", eventsText(events).c_str()) > 0;
                if (fclose(f) == 0 && ok) rename(partial.c_str(), eventsFile.c_str());
            }
            written = sum;
        }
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

    // Received count and rate of a subscriber; rate 0 when it timed out empty. A subscriber
    // that wrote no result counts as having received nothing, and says so.
    std::pair<zinq_u32, double> result(const std::string &name, Events *events = nullptr)
    {
        const std::string path = files.file(name + ".result");
        zinqtest::waitFor([&] { return exists(path); }, 180);
        unsigned received = 0;
        double seconds = 0;
        int used = 0;
        const std::string text = zinqtest::readFile(path);
        if (sscanf(text.c_str(), "%u %lf%n", &received, &seconds, &used) != 2) {
            fprintf(stderr, "subscriber %s wrote no result\n", name.c_str());
            return {0, 0};
        }
        if (events != nullptr) *events = parseEvents(text.c_str() + used);
        return {received, seconds > 0 ? received / seconds : 0};
    }

    // The reports the publisher's daemon gave it (written as they came).
    Events publisherEvents() { return parseEvents(zinqtest::readFile(files.file("p.events")).c_str()); }
};

// The publisher on host 0 and a subscriber on each of `subscribers`, every host on `group`,
// with the daemon program; the rate and count of each.
// With `events`, the reliability reports of the run: the publisher's host's first, then each
// subscriber's host's.
inline std::vector<std::pair<zinq_u32, double>> measure(const std::string &program, const char *group,
                                                        int hosts, std::vector<int> subscribers,
                                                        size_t size,
                                                        std::vector<Events> *events = nullptr)
{
    zinqtest::Cluster cluster(hosts);
    if (!cluster.ok()) return {};
    for (int h = 0; h < hosts; h++) cluster.startDaemon(h, {"-reliability", "10"}, program);
    Run run;
    for (int s : subscribers)
        run.start(cluster, s, "sub", size, "s" + std::to_string(s), cluster.networkSpec(s, group));
    run.start(cluster, 0, "pub", size, "p", cluster.networkSpec(0, group));
    for (int s : subscribers)
        if (!run.ready("s" + std::to_string(s))) return {};
    if (!run.ready("p")) return {};
    touch(run.files.file("go"));
    std::vector<std::pair<zinq_u32, double>> out;
    std::vector<Events> reports(1);
    for (int s : subscribers) {
        reports.emplace_back();
        out.push_back(run.result("s" + std::to_string(s), &reports.back()));
    }
    // The subscribers waited for the last second's reports: the publisher has had them too.
    reports[0] = run.publisherEvents();
    if (events != nullptr) *events = std::move(reports);
    return out;
}

// Set once a run lost messages: the program then ends with a failure.
inline bool gLostMessages = false;

// Empty when each of the `subscribers` results has every message; else which subscriber
// received how many, for the benchmark to fail with instead of a rate, since the rate of a run
// that lost messages means nothing. Also said on standard error and remembered for the exit
// status.
inline std::string shortfall(const std::vector<std::pair<zinq_u32, double>> &results,
                             size_t subscribers)
{
    std::string text;
    if (results.size() != subscribers)
        text = std::to_string(results.size()) + " of " + std::to_string(subscribers) +
               " subscribers reported";
    for (size_t i = 0; i < results.size(); i++) {
        if (results[i].first == kCount) continue;
        text += (text.empty() ? "" : "; ") + std::string("subscriber ") + std::to_string(i + 1) +
                " of " + std::to_string(subscribers) + " received " +
                std::to_string(results[i].first) + " of " + std::to_string(kCount) + " messages";
    }
    if (text.empty()) return text;
    fprintf(stderr, "MESSAGES LOST: %s\n", text.c_str());
    gLostMessages = true;
    return "messages lost: " + text;
}

// The benchmark program's main: "--client ..." runs one client, else the benchmarks; exit
// status 1 when a run lost messages.
inline int benchMain(int argc, char **argv)
{
    if (argc >= 10 && std::string(argv[1]) == "--client") return runClient(argv + 2);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return gLostMessages ? 1 : 0;
}

} // namespace zinqbench
