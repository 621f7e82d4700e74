// A stalled subscriber beside the daemon, and beside nats-server (its slow-consumer handling,
// max_pending 64 MiB) on the same load. The stalled subscriber is a real process stopped with
// SIGSTOP once it has subscribed; every figure of memory is the server's own, read from
// /proc/<pid>/status.
//
// Two measurements, each with fresh servers:
// - memory: one publisher sends 1 KiB messages as fast as it can while the only subscriber is
//   stopped. Printed: the server's resident size before and at its peak, the publisher's time,
//   and what the subscriber gets once it goes on: the messages, how many it was told it lost
//   (the CLIENT.SLOWCONSUMER advisories' "dropped", added up), whether that is what it lost,
//   and whether the messages came in order with the advisory ahead of them. nats-server cuts a
//   slow consumer off: its subscriber gets what was written before the cut.
// - rate: a publisher paced at 250 000 messages/s (a rate one subscriber keeps up with), two
//   subscribers; once both healthy, once one of them stopped. Printed: the healthy subscriber's
//   rate and loss beside a healthy and beside a stopped one, the ratio of the two rates, and the
//   publisher's time in both runs.
//
// BENCH_SLOW_COUNT sets the messages of each run (default 2 000 000 for memory, 1 000 000 for
// the rate), BENCH_SLOW_RATE the paced rate, and BENCH_SLOW_ONLY ("memory" or "rate") runs one
// of the two measurements.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/natsclient.h"
#include "bench/role.h"
#include "bench/server.h"
#include "support/pipes.h"
#include "support/procstatus.h"
#include "support/stopped.h"
#include "support/subscribed.h"
#include "support/tally.h"
#include "zinq/zinq.h"

namespace {

using zinqbench::endRole;
using zinqbench::NatsClient;
using zinqbench::Role;
using zinqbench::startRole;

constexpr size_t kPayload = 1024;
constexpr double kDefaultRate = 250000;
// A subscriber stops after kIdleSteps waits of kStepMs in a row without a message (15 s, longer
// than a server's write deadline for a client that does not read): counted in waits, not on
// the clock, so that the time a subscriber stands stopped does not count.
constexpr int kStepMs = 200;
constexpr int kIdleSteps = 75;
constexpr zinq_u64 kBound = 64u << 20;

double monoNow()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

using zinqtest::statusKb;

enum Kind { ZINQ, NATS };

struct Target {
    Kind kind;
    int port;
};

zinqbench::Program programOf(Kind kind)
{
    return kind == NATS ? zinqbench::Program::NATS_SERVER : zinqbench::Program::QZD;
}

// What a subscriber reports.
using zinqtest::Tally;

void countOne(Tally &t, long seq)
{
    zinqtest::tallyMessage(t, seq, monoNow());
}

void onData(zinqEvent, zinqMsg m, void *closure)
{
    zinq_u32 seq = 0;
    zinqMsg_GetU32Ex(m, "n", &seq, 0);
    countOne(*static_cast<Tally *>(closure), seq);
}

void onSlow(zinqEvent, zinqMsg m, void *closure)
{
    zinq_u32 dropped = 0;
    zinqMsg_GetU32Ex(m, "dropped", &dropped, 0);
    zinqtest::tallyAdvisory(*static_cast<Tally *>(closure), dropped);
}

// Subscribes to "SLOW.>", writes a byte on `out` once the server has it, then counts until
// `count` messages came or none for kIdleSteps waits.
Tally subscribe(const Target &t, long count, int out)
{
    const char ready = 'r';
    Tally tally;
    if (t.kind == NATS) {
        NatsClient c;
        if (!zinqbench::natsConnect(c, t.port)) return tally;
        zinqbench::natsQueue(c, "SUB SLOW.> 1\r\n");
        if (!zinqbench::natsRoundTrip(c) || write(out, &ready, 1) != 1) return tally;
        bool msg = false;
        int empty = 0;
        while (tally.received < count && empty < kIdleSteps) {
            while (tally.received < count && zinqbench::natsNext(c, &msg))
                if (msg) countOne(tally, atol(c.in.c_str() + c.payloadAt));
            if (tally.received == count) break;
            struct pollfd p = {c.fd, POLLIN, 0};
            if (poll(&p, 1, kStepMs) <= 0) {
                empty++;
                continue;
            }
            empty = 0;
            if (!zinqbench::natsFill(c, 0)) break; // cut off
        }
        close(c.fd);
        return tally;
    }
    zinqTransport transport = 0;
    zinqQueue queue = 0;
    zinqEvent data = 0, slow = 0;
    const std::string daemon = "tcp:127.0.0.1:" + std::to_string(t.port);
    if (zinq_Open() != ZINQ_OK ||
        zinqTransport_Create(&transport, nullptr, nullptr, daemon.c_str()) != ZINQ_OK ||
        zinqQueue_Create(&queue) != ZINQ_OK ||
        zinqEvent_CreateListener(&data, queue, onData, transport, "SLOW.>", &tally) != ZINQ_OK ||
        zinqEvent_CreateListener(&slow, queue, onSlow, transport,
                                 zinqtest::kSlowConsumerAdvisory, &tally) != ZINQ_OK ||
        !zinqtest::waitUntilSubscribed(transport, queue) || write(out, &ready, 1) != 1)
        return tally;
    int empty = 0;
    while (tally.received < count && empty < kIdleSteps) {
        const long before = tally.received + tally.advisories;
        zinqQueue_TimedDispatch(queue, kStepMs / 1000.0);
        empty = tally.received + tally.advisories != before ? 0 : empty + 1;
    }
    zinqTransport_Destroy(transport);
    zinq_Close();
    return tally;
}

struct Sent {
    double start = 0, end = 0;
};

// Sends `count` messages of kPayload bytes on "SLOW.DATA", each with its sequence number, at
// `rate` messages/s (0: as fast as it can), in steps of a millisecond.
Sent publish(const Target &t, long count, double rate)
{
    Sent s;
    std::string payload(kPayload, 'x');
    auto pace = [&](long i) {
        if (rate <= 0 || i % 256 != 0) return;
        const double due = s.start + static_cast<double>(i) / rate;
        while (monoNow() < due) {
            struct timespec pause = {0, 200000};
            nanosleep(&pause, nullptr);
        }
    };
    if (t.kind == NATS) {
        NatsClient c;
        if (!zinqbench::natsConnect(c, t.port)) return s;
        s.start = monoNow();
        for (long i = 0; i < count; ++i) {
            pace(i);
            const std::string seq = std::to_string(i);
            memcpy(payload.data(), seq.c_str(), seq.size() + 1);
            zinqbench::natsPublish(c, "SLOW.DATA", "", payload);
            if ((c.out.size() >= (1u << 20) || (rate > 0 && i % 256 == 255)) &&
                !zinqbench::natsFlush(c))
                return {};
        }
        zinqbench::natsRoundTrip(c);
        s.end = monoNow();
        close(c.fd);
        return s;
    }
    zinqTransport transport = 0;
    zinqMsg m = nullptr;
    const std::string daemon = "tcp:127.0.0.1:" + std::to_string(t.port);
    if (zinq_Open() != ZINQ_OK ||
        zinqTransport_Create(&transport, nullptr, nullptr, daemon.c_str()) != ZINQ_OK ||
        zinqMsg_Create(&m) != ZINQ_OK || zinqMsg_SetSendSubject(m, "SLOW.DATA") != ZINQ_OK ||
        zinqMsg_AddU32Ex(m, "n", 0, 0) != ZINQ_OK ||
        zinqMsg_AddOpaqueEx(m, "data", payload.data(), kPayload, 0) != ZINQ_OK)
        return s;
    s.start = monoNow();
    for (long i = 0; i < count; ++i) {
        pace(i);
        if (zinqMsg_UpdateU32Ex(m, "n", static_cast<zinq_u32>(i), 0) != ZINQ_OK ||
            zinqTransport_Send(transport, m) != ZINQ_OK)
            return {};
    }
    zinqMsg_Destroy(m);
    zinqTransport_Destroy(transport);
    s.end = monoNow();
    zinq_Close();
    return s;
}

Role startSubscriber(const Target &t, long count)
{
    return startRole([=](int out) {
        Tally tally = subscribe(t, count, out);
        if (write(out, &tally, sizeof tally) != sizeof tally) _exit(1);
    });
}

Role startPublisher(const Target &t, long count, double rate)
{
    return startRole([=](int out) {
        Sent s = publish(t, count, rate);
        if (write(out, &s, sizeof s) != sizeof s) _exit(1);
    });
}

bool ready(Role &r)
{
    char c = 0;
    return zinqtest::readWithin(r.fd, &c, 1, 30.0);
}

// ---- memory ----

struct MemoryRow {
    std::string name;
    long beforeKb = 0, peakKb = 0;
    Sent sent;
    Tally stalled;
};

MemoryRow memory(const std::string &name, Kind kind, const std::vector<std::string> &options,
                 long count)
{
    MemoryRow row;
    row.name = name;
    zinqbench::Server server(programOf(kind), options);
    if (!server.ready()) return row;
    const Target t{kind, server.port()};
    Role sub = startSubscriber(t, count);
    if (!ready(sub) || !zinqtest::stopProcess(sub.pid)) {
        fprintf(stderr, "bench_slowconsumer: %s: the subscriber did not get ready\n", name.c_str());
        kill(sub.pid, SIGKILL);
        endRole(sub);
        return row;
    }
    row.beforeKb = statusKb(server.pid(), "VmRSS:");
    Role pub = startPublisher(t, count, 0);
    zinqtest::readWithin(pub.fd, &row.sent, sizeof row.sent, 600.0);
    endRole(pub);
    // The server has what the publisher wrote once the resident size stops growing.
    long settled = 0;
    for (int i = 0; i < 40; ++i) {
        const long now = statusKb(server.pid(), "VmRSS:");
        if (now == settled) break;
        settled = now;
        usleep(50000);
    }
    row.peakKb = statusKb(server.pid(), "VmHWM:");
    kill(sub.pid, SIGCONT);
    zinqtest::readWithin(sub.fd, &row.stalled, sizeof row.stalled, 600.0);
    endRole(sub);
    return row;
}

// ---- rate ----

struct RateRun {
    Tally healthy;
    Sent sent;
};

RateRun rate(Kind kind, const std::vector<std::string> &options, long count, double pace,
             bool stallOther)
{
    RateRun run;
    zinqbench::Server server(programOf(kind), options);
    if (!server.ready()) return run;
    const Target t{kind, server.port()};
    Role healthy = startSubscriber(t, count);
    Role other = startSubscriber(t, count);
    const bool ok = ready(healthy) && ready(other) && (!stallOther || zinqtest::stopProcess(other.pid));
    if (ok) {
        Role pub = startPublisher(t, count, pace);
        zinqtest::readWithin(pub.fd, &run.sent, sizeof run.sent, 600.0);
        endRole(pub);
        zinqtest::readWithin(healthy.fd, &run.healthy, sizeof run.healthy, 600.0);
    }
    kill(other.pid, SIGKILL);
    kill(other.pid, SIGCONT);
    endRole(other);
    endRole(healthy);
    return run;
}

double rateOf(const Tally &t)
{
    return t.received > 1 && t.at > t.first ? static_cast<double>(t.received - 1) / (t.at - t.first)
                                            : 0;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    const bool nats = system("command -v nats-server >/dev/null 2>&1") == 0;
    if (!nats)
        fprintf(stderr, "bench_slowconsumer: nats-server is not installed (bench/run.sh installs "
                        "it); zinq alone\n");
    const char *fixed = getenv("BENCH_SLOW_COUNT");
    const long memoryCount = fixed != nullptr ? atol(fixed) : 2000000;
    const long rateCount = fixed != nullptr ? atol(fixed) : 1000000;
    const std::string bound = std::to_string(kBound);
    const std::vector<std::string> natsBound = {"max_pending: " + bound};
    const char *rateText = getenv("BENCH_SLOW_RATE");
    const double pacedRate = rateText != nullptr ? atof(rateText) : kDefaultRate;
    const char *onlyText = getenv("BENCH_SLOW_ONLY");
    const std::string only = onlyText != nullptr ? onlyText : "";
    // The figures depend on the cores left free: the load is printed with them.
    double load = 0;
    if (FILE *f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &load) != 1) load = 0;
        fclose(f);
    }
    printf("%ld cores, load average %.1f at the start\n", sysconf(_SC_NPROCESSORS_ONLN), load);

    std::vector<MemoryRow> rows;
    if (only.empty() || only == "memory") {
    rows.push_back(memory("qzd (defaults)", ZINQ, {}, memoryCount));
    rows.push_back(memory("qzd -max-consumer-buffer 64 MiB", ZINQ,
                          {"-max-consumer-buffer", bound}, memoryCount));
    if (nats) rows.push_back(memory("nats-server max_pending 64 MiB", NATS, natsBound, memoryCount));
    printf("\nA stopped subscriber, a publisher at full rate: %ld messages of %zu bytes\n",
           memoryCount, kPayload);
    printf("%-34s %9s %9s %8s %10s %10s %10s %5s %6s\n", "server", "RSS MB", "peak MB", "pub s",
           "received", "lost", "told", "order", "ahead");
    for (const MemoryRow &r : rows) {
        const long lost = memoryCount - r.stalled.received;
        printf("%-34s %9.1f %9.1f %8.2f %10ld %10ld %10ld %5s %6s\n", r.name.c_str(),
               r.beforeKb / 1024.0, r.peakKb / 1024.0, r.sent.end - r.sent.start,
               r.stalled.received, lost, r.stalled.told, r.stalled.inOrder ? "yes" : "no",
               r.stalled.toldAhead ? "yes" : "no");
    }
    }
    if (!only.empty() && only != "rate") return 0;

    printf("\nA publisher paced at %.0f messages/s, %ld messages of %zu bytes, two subscribers: "
           "the healthy one beside a healthy one and beside a stopped one\n",
           pacedRate, rateCount, kPayload);
    printf("%-34s %12s %13s %6s %8s %8s %9s %10s %6s\n", "server", "beside ok/s",
           "beside stop/s", "ratio", "lost ok", "lost stop", "pub s ok", "pub s stop", "ratio");
    struct Peer {
        const char *name;
        Kind kind;
        std::vector<std::string> options;
    };
    std::vector<Peer> peers = {{"qzd (defaults)", ZINQ, {}}};
    if (nats) peers.push_back({"nats-server max_pending 64 MiB", NATS, natsBound});
    for (const Peer &p : peers) {
        const RateRun ok = rate(p.kind, p.options, rateCount, pacedRate, false);
        const RateRun stop = rate(p.kind, p.options, rateCount, pacedRate, true);
        const double a = rateOf(ok.healthy), b = rateOf(stop.healthy);
        const double pa = ok.sent.end - ok.sent.start, pb = stop.sent.end - stop.sent.start;
        printf("%-34s %12.0f %13.0f %6.2f %8ld %8ld %9.2f %10.2f %6.2f\n", p.name, a, b,
               a > 0 ? b / a : 0, rateCount - ok.healthy.received,
               rateCount - stop.healthy.received, pa, pb, pb > 0 ? pa / pb : 0);
    }
    printf("\nratios: the healthy subscriber's rate beside a stopped one over its rate beside a "
           "healthy one; the publisher's time beside a healthy one over its time beside a "
           "stopped one (1: not slowed)\n");
    return 0;
}
