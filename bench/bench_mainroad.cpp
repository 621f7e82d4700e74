// The main road through the daemon beside nats-server, our speed peer, with the same load shape
// for both: one publisher process and one subscriber process for 16, 128, 1024 and 65536-byte
// payloads; request/reply round trips (p50, p99) between a requester and a replier process;
// one publisher fanning out to four subscriber processes. zinq is measured over TCP and over
// its local socket, nats-server over TCP (a minimal client of its text protocol is below). Each
// measurement starts its server afresh. Prints the figures and the zinq/nats ratios. Two more
// rows show zinq tuned (the publisher in the timer batch mode, a vector listener), and the
// 64 KiB figures are set against a plain loopback TCP pump of the same blocks.
//
// Throughput is counted at the subscribers: messages received from the publisher's start to
// the last arrival. A server that drops messages (nats-server cuts slow consumers) shows the
// loss beside its figure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/natsclient.h"
#include "bench/replier.h"
#include "bench/role.h"
#include "bench/server.h"
#include "support/pipes.h"
#include "support/subscribed.h"
#include "zinq/zinq.h"

namespace {

constexpr double kStall = 20.0; // seconds without a message after which a subscriber stops

double monoNow()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// ---- the servers ----

enum ServerKind { ZINQ_TCP, ZINQ_LOCAL, NATS_TCP };
constexpr const char *kKindNames[] = {"zinq tcp", "zinq local", "nats tcp"};

zinqbench::Program programOf(ServerKind kind)
{
    return kind == NATS_TCP ? zinqbench::Program::NATS_SERVER : zinqbench::Program::QZD;
}

using zinqbench::NatsClient;
using zinqbench::natsConnect;
using zinqbench::natsFill;
using zinqbench::natsFlush;
using zinqbench::natsNext;
using zinqbench::natsPublish;
using zinqbench::natsQueue;
using zinqbench::natsRoundTrip;

// ---- the roles, each run in a process of its own ----

struct Target {
    ServerKind kind;
    int port;
    std::string dir;
    // zinq only: the publisher in the timer batch mode, the subscriber with a vector listener.
    bool tuned = false;
};

std::string zinqDaemon(const Target &t)
{
    return (t.kind == ZINQ_LOCAL ? "ipc:" : "tcp:127.0.0.1:") + std::to_string(t.port);
}

// What a subscriber reports: messages and the time of the last.
struct Received {
    long count = 0;
    double last = 0;
};

struct ZinqCounter {
    Received r;
    long expected = 0;
};

// The clock is read every 64 messages and at the last one expected, as the nats subscriber
// reads it once per read: the figure ends at the last arrival either way, and a clock read
// per message would be a cost only one side pays.
void countZinq(zinqEvent, zinqMsg, void *closure)
{
    auto *c = static_cast<ZinqCounter *>(closure);
    c->r.count++;
    if (c->r.count % 64 == 0 || c->r.count == c->expected) c->r.last = monoNow();
}

// The same count for a vector listener: a batch of up to 128 messages per call.
void countZinqVector(zinqMsg messages[], zinq_u32 count)
{
    void *closure = nullptr;
    if (count == 0 || zinqMsg_GetClosure(messages[0], &closure) != ZINQ_OK) return;
    auto *c = static_cast<ZinqCounter *>(closure);
    const long before = c->r.count;
    c->r.count += count;
    if (c->r.count / 64 != before / 64 || c->r.count == c->expected) c->r.last = monoNow();
}

// Subscribes to "BENCH.DATA", writes one byte on `out` once the server has the subscription,
// then counts until `expected` messages came or none for kStall seconds; writes the count.
Received subscribe(const Target &t, long expected, int out)
{
    const char ready = 'r';
    if (t.kind == NATS_TCP) {
        NatsClient c;
        Received r;
        if (!natsConnect(c, t.port)) return r;
        natsQueue(c, "SUB BENCH.DATA 1\r\n");
        if (!natsRoundTrip(c) || write(out, &ready, 1) != 1) return r;
        bool msg = false;
        while (r.count < expected) {
            while (r.count < expected && natsNext(c, &msg))
                if (msg) r.count++;
            r.last = monoNow();
            if (r.count < expected && !natsFill(c, kStall)) break;
        }
        close(c.fd);
        return r;
    }
    ZinqCounter c;
    c.expected = expected;
    zinqTransport transport = 0;
    zinqQueue queue = 0;
    zinqEvent event = 0;
    if (zinq_Open() != ZINQ_OK ||
        zinqTransport_Create(&transport, nullptr, nullptr, zinqDaemon(t).c_str()) != ZINQ_OK ||
        zinqQueue_Create(&queue) != ZINQ_OK ||
        (t.tuned ? zinqEvent_CreateVectorListener(&event, queue, countZinqVector, transport,
                                                  "BENCH.DATA", &c)
                 : zinqEvent_CreateListener(&event, queue, countZinq, transport, "BENCH.DATA",
                                            &c)) != ZINQ_OK ||
        !zinqtest::waitUntilSubscribed(transport, queue) || write(out, &ready, 1) != 1)
        return c.r;
    // One message per dispatch: the stall clock is read when a dispatch brought nothing and
    // every 1024 messages, not twice per message.
    double lastSeen = monoNow();
    while (c.r.count < expected) {
        long before = c.r.count;
        zinqQueue_TimedDispatch(queue, 0.2);
        if (c.r.count == before) {
            if (monoNow() - lastSeen >= kStall) break;
        } else if (c.r.count / 1024 != before / 1024) {
            lastSeen = monoNow();
        }
    }
    zinqTransport_Destroy(transport);
    zinq_Close();
    return c.r;
}

// Publishes `count` messages of `size` bytes on "BENCH.DATA"; returns its start time.
double publish(const Target &t, long count, size_t size)
{
    const std::string payload(size, 'x');
    double start = monoNow();
    if (t.kind == NATS_TCP) {
        NatsClient c;
        if (!natsConnect(c, t.port)) return 0;
        start = monoNow();
        for (long i = 0; i < count; ++i) {
            natsPublish(c, "BENCH.DATA", "", payload);
            if (c.out.size() >= (1u << 20) && !natsFlush(c)) return 0;
        }
        natsRoundTrip(c);
        close(c.fd);
        return start;
    }
    zinqTransport transport = 0;
    zinqMsg m = nullptr;
    if (zinq_Open() != ZINQ_OK ||
        zinqTransport_Create(&transport, nullptr, nullptr, zinqDaemon(t).c_str()) != ZINQ_OK ||
        (t.tuned &&
         zinqTransport_SetBatchMode(transport, ZINQ_TRANSPORT_TIMER_BATCH) != ZINQ_OK) ||
        zinqMsg_Create(&m) != ZINQ_OK || zinqMsg_SetSendSubject(m, "BENCH.DATA") != ZINQ_OK ||
        zinqMsg_AddOpaqueEx(m, "data", payload.data(), static_cast<zinq_u32>(size), 0) != ZINQ_OK)
        return 0;
    start = monoNow();
    for (long i = 0; i < count; ++i)
        if (zinqTransport_Send(transport, m) != ZINQ_OK) return 0;
    zinqMsg_Destroy(m);
    zinqTransport_Destroy(transport);
    zinq_Close();
    return start;
}

// Answers requests on "BENCH.RR" with a 16-byte reply until its parent stops it; one byte on
// `out` once subscribed.
void reply(const Target &t, int out)
{
    const char ready = 'r';
    const std::string payload(16, 'r');
    if (t.kind == NATS_TCP) {
        NatsClient c;
        if (!natsConnect(c, t.port)) return;
        natsQueue(c, "SUB BENCH.RR 1\r\n");
        if (!natsRoundTrip(c) || write(out, &ready, 1) != 1) return;
        bool msg = false;
        for (;;) {
            while (natsNext(c, &msg))
                if (msg && !c.reply.empty()) natsPublish(c, c.reply, "", payload);
            if (!c.out.empty() && !natsFlush(c)) return;
            if (!natsFill(c, 60.0)) return;
        }
    }
    zinqbench::FixedReplier r;
    zinqQueue queue = 0;
    zinqEvent event = 0;
    if (zinq_Open() != ZINQ_OK ||
        zinqTransport_Create(&r.transport, nullptr, nullptr, zinqDaemon(t).c_str()) != ZINQ_OK ||
        zinqMsg_Create(&r.reply) != ZINQ_OK ||
        zinqMsg_AddOpaqueEx(r.reply, "data", payload.data(), 16, 0) != ZINQ_OK ||
        zinqQueue_Create(&queue) != ZINQ_OK ||
        zinqEvent_CreateListener(&event, queue, zinqbench::answerFixed, r.transport, "BENCH.RR",
                                 &r) != ZINQ_OK ||
        !zinqtest::waitUntilSubscribed(r.transport, queue) || write(out, &ready, 1) != 1)
        return;
    for (;;) zinqQueue_TimedDispatch(queue, -1.0);
}

struct RoundTrips {
    double p50 = 0, p99 = 0; // microseconds; 0 when a request failed
};

// Sends `count` 16-byte requests on "BENCH.RR" one after the other, after a warm-up.
RoundTrips request(const Target &t, int count)
{
    const std::string payload(16, 'q');
    constexpr int kWarmUp = 200;
    std::vector<double> samples;
    if (t.kind == NATS_TCP) {
        NatsClient c;
        if (!natsConnect(c, t.port)) return {};
        natsQueue(c, "SUB _INBOX.bench 1\r\n");
        if (!natsRoundTrip(c)) return {};
        bool msg = false;
        for (int i = 0; i < kWarmUp + count; ++i) {
            double t0 = monoNow();
            natsPublish(c, "BENCH.RR", "_INBOX.bench", payload);
            if (!natsFlush(c)) return {};
            msg = false;
            while (!msg) {
                while (!msg && natsNext(c, &msg)) {
                }
                if (!msg && !natsFill(c, 5.0)) return {};
            }
            if (i >= kWarmUp) samples.push_back((monoNow() - t0) * 1e6);
        }
        close(c.fd);
    } else {
        zinqTransport transport = 0;
        zinqMsg m = nullptr;
        if (zinq_Open() != ZINQ_OK ||
            zinqTransport_Create(&transport, nullptr, nullptr, zinqDaemon(t).c_str()) !=
                ZINQ_OK ||
            zinqMsg_Create(&m) != ZINQ_OK || zinqMsg_SetSendSubject(m, "BENCH.RR") != ZINQ_OK ||
            zinqMsg_AddOpaqueEx(m, "data", payload.data(), 16, 0) != ZINQ_OK)
            return {};
        for (int i = 0; i < kWarmUp + count; ++i) {
            zinqMsg r = nullptr;
            double t0 = monoNow();
            if (zinqTransport_SendRequest(transport, m, &r, 5.0) != ZINQ_OK) return {};
            if (i >= kWarmUp) samples.push_back((monoNow() - t0) * 1e6);
            zinqMsg_Destroy(r);
        }
        zinqMsg_Destroy(m);
        zinqTransport_Destroy(transport);
        zinq_Close();
    }
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// ---- running roles as processes ----

using zinqbench::endRole;
using zinqbench::Role;
using zinqbench::startRole;

// ---- the measurements ----

struct Figure {
    double value = 0; // messages/s, or microseconds for round trips
    long lost = 0;    // messages published and not received
};

// One publisher, `subscribers` subscribers, `count` messages of `size` bytes: deliveries per
// second summed over the subscribers.
Figure throughput(ServerKind kind, size_t size, long count, int subscribers, bool tuned = false)
{
    zinqbench::Server server(programOf(kind));
    if (!server.ready()) return {};
    Target t{kind, server.port(), server.dir(), tuned && kind != NATS_TCP};
    if (kind == ZINQ_LOCAL) setenv("ZINQ_IPC_DIR", server.dir().c_str(), 1);
    std::vector<Role> subs;
    for (int i = 0; i < subscribers; ++i)
        subs.push_back(startRole([&](int out) {
            Received r = subscribe(t, count, out);
            if (write(out, &r, sizeof r) != sizeof r) _exit(1);
        }));
    bool ready = true;
    for (auto &s : subs) {
        char c = 0;
        ready = ready && zinqtest::readWithin(s.fd, &c, 1, 20.0);
    }
    Figure f;
    if (!ready)
        fprintf(stderr, "bench_mainroad: %s: a subscriber did not get ready in time; no figure\n",
                kKindNames[kind]);
    if (ready) {
        Role pub = startRole([&](int out) {
            double start = publish(t, count, size);
            if (write(out, &start, sizeof start) != sizeof start) _exit(1);
        });
        double start = 0;
        zinqtest::readWithin(pub.fd, &start, sizeof start, 600.0);
        double last = 0;
        long received = 0;
        for (auto &s : subs) {
            Received r;
            if (zinqtest::readWithin(s.fd, &r, sizeof r, 600.0)) {
                received += r.count;
                last = std::max(last, r.last);
            }
        }
        endRole(pub);
        if (start > 0 && last > start)
            f.value = static_cast<double>(received) / (last - start);
        else
            fprintf(stderr, "bench_mainroad: %s: the publisher failed or nothing arrived; no figure\n",
                    kKindNames[kind]);
        f.lost = count * subscribers - received;
    }
    for (auto &s : subs) endRole(s);
    unsetenv("ZINQ_IPC_DIR");
    return f;
}

// The machine's limit for large messages: one process writes `count` blocks of `size` bytes
// into a loopback TCP connection as fast as it can, another reads them. Bytes per second from
// the writer's start to the reader's last byte.
double socketPump(size_t size, long count)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        if (listener >= 0) close(listener);
        return 0;
    }
    const long total = static_cast<long>(size) * count;
    Role reader = startRole([&](int out) {
        int fd = accept(listener, nullptr, nullptr);
        std::vector<char> buf(size);
        long got = 0;
        while (fd >= 0 && got < total) {
            ssize_t n = read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            got += n;
        }
        double last = monoNow();
        if (got < total) last = 0;
        if (write(out, &last, sizeof last) != sizeof last) _exit(1);
    });
    Role writer = startRole([&](int out) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        double start = 0;
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            std::vector<char> buf(size, 'x');
            start = monoNow();
            for (long i = 0; i < count && start > 0; ++i) {
                size_t done = 0;
                while (done < size) {
                    ssize_t n = write(fd, buf.data() + done, size - done);
                    if (n <= 0) {
                        start = 0;
                        break;
                    }
                    done += static_cast<size_t>(n);
                }
            }
        }
        if (write(out, &start, sizeof start) != sizeof start) _exit(1);
    });
    close(listener);
    double start = 0, last = 0;
    zinqtest::readWithin(writer.fd, &start, sizeof start, 600.0);
    zinqtest::readWithin(reader.fd, &last, sizeof last, 600.0);
    endRole(writer);
    endRole(reader);
    return start > 0 && last > start ? static_cast<double>(total) / (last - start) : 0;
}

RoundTrips roundTrips(ServerKind kind, int count)
{
    zinqbench::Server server(programOf(kind));
    if (!server.ready()) return {};
    Target t{kind, server.port(), server.dir()};
    if (kind == ZINQ_LOCAL) setenv("ZINQ_IPC_DIR", server.dir().c_str(), 1);
    Role replier = startRole([&](int out) { reply(t, out); });
    char c = 0;
    RoundTrips rt;
    if (zinqtest::readWithin(replier.fd, &c, 1, 20.0)) {
        Role requester = startRole([&](int out) {
            RoundTrips r = request(t, count);
            if (write(out, &r, sizeof r) != sizeof r) _exit(1);
        });
        zinqtest::readWithin(requester.fd, &rt, sizeof rt, 600.0);
        endRole(requester);
        if (rt.p50 == 0)
            fprintf(stderr, "bench_mainroad: %s: a request failed; no figure\n", kKindNames[kind]);
    } else {
        fprintf(stderr, "bench_mainroad: %s: the replier did not get ready in time; no figure\n",
                kKindNames[kind]);
    }
    endRole(replier);
    unsetenv("ZINQ_IPC_DIR");
    return rt;
}

struct Row {
    std::string name;
    Figure figures[3];
};

void printRows(const std::vector<Row> &rows)
{
    printf("\n%-34s %12s %12s %12s %11s %11s\n", "measurement", kKindNames[0], kKindNames[1],
           kKindNames[2], "tcp/nats", "local/nats");
    for (const auto &r : rows) {
        printf("%-34s", r.name.c_str());
        for (const auto &f : r.figures) printf(" %12.0f", f.value);
        for (int k = 0; k < 2; ++k) {
            double nats = r.figures[NATS_TCP].value;
            if (nats > 0 && r.figures[k].value > 0)
                printf(" %11.2f", r.figures[k].value / nats);
            else
                printf(" %11s", "-");
        }
        for (int k = 0; k < 3; ++k)
            if (r.figures[k].lost != 0)
                printf("  (%s lost %ld)", kKindNames[k], r.figures[k].lost);
        printf("\n");
    }
    printf("\nratios are zinq/nats: above 1 zinq is faster for messages/s, slower for round "
           "trips (us)\n");
}

} // namespace

// With an argument, only the measurements whose name contains it.
int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const std::string only = argc > 1 ? argv[1] : "";
    auto wanted = [&](const std::string &name) {
        return only.empty() || name.find(only) != std::string::npos;
    };
    if (system("command -v nats-server >/dev/null 2>&1") != 0) {
        fprintf(stderr,
                "bench_mainroad: nats-server is not installed (bench/run.sh installs it)\n");
        return 1;
    }
    struct Load {
        size_t size;
        long count;
    };
    // Roughly the same bytes for each size, enough for a few seconds.
    constexpr Load kLoads[] = {{16, 1000000}, {128, 1000000}, {1024, 300000}, {65536, 10000}};
    constexpr long kFanOutCount = 200000;
    constexpr int kRequests = 5000;
    // For profiling: BENCH_MAINROAD_KINDS picks servers by name ("zinq tcp,zinq local"), and
    // BENCH_MAINROAD_COUNT sets the messages of each throughput row.
    std::vector<ServerKind> kinds;
    const char *only_kinds = getenv("BENCH_MAINROAD_KINDS");
    for (ServerKind k : {ZINQ_TCP, ZINQ_LOCAL, NATS_TCP})
        if (only_kinds == nullptr || strstr(only_kinds, kKindNames[k]) != nullptr)
            kinds.push_back(k);
    const char *fixed_count = getenv("BENCH_MAINROAD_COUNT");
    auto countOf = [&](long count) { return fixed_count != nullptr ? atol(fixed_count) : count; };

    std::vector<Row> rows;
    for (const auto &load : kLoads) {
        Row row{"1 pub -> 1 sub, " + std::to_string(load.size) + " B, msgs/s", {}};
        if (!wanted(row.name)) continue;
        for (ServerKind k : kinds) row.figures[k] = throughput(k, load.size, countOf(load.count), 1);
        rows.push_back(row);
        fprintf(stderr, "done: %s\n", row.name.c_str());
    }
    for (size_t size : {size_t{16}, size_t{128}}) {
        Row row{"1 pub -> 1 sub, " + std::to_string(size) + " B, timer+vector", {}};
        if (!wanted(row.name)) continue;
        for (ServerKind k : kinds) row.figures[k] = throughput(k, size, countOf(1000000), 1, true);
        rows.push_back(row);
        fprintf(stderr, "done: %s\n", row.name.c_str());
    }
    Row fan{"1 pub -> 4 subs, 128 B, deliveries/s", {}};
    if (wanted(fan.name)) {
        for (ServerKind k : kinds) fan.figures[k] = throughput(k, 128, countOf(kFanOutCount), 4);
        rows.push_back(fan);
    }
    Row p50{"request/reply 16 B, p50 us", {}};
    Row p99{"request/reply 16 B, p99 us", {}};
    if (wanted(p50.name)) {
        for (ServerKind k : kinds) {
            RoundTrips rt = roundTrips(k, kRequests);
            p50.figures[k].value = rt.p50;
            p99.figures[k].value = rt.p99;
        }
        rows.push_back(p50);
        rows.push_back(p99);
    }
    printRows(rows);
    // 64 KiB messages against the socket's own limit: bytes/s through the daemon over a plain
    // loopback TCP pump of the same blocks.
    for (const Row &r : rows) {
        if (r.name.find("65536 B, msgs/s") == std::string::npos) continue;
        const double pump = socketPump(65536, 20000);
        if (pump <= 0) break;
        printf("\n64 KiB bytes/s: plain TCP pump %.0f MB/s; zinq tcp %.2f, zinq local %.2f, "
               "nats %.2f of it\n",
               pump / 1e6, r.figures[ZINQ_TCP].value * 65536 / pump,
               r.figures[ZINQ_LOCAL].value * 65536 / pump, r.figures[NATS_TCP].value * 65536 / pump);
    }
    return 0;
}
