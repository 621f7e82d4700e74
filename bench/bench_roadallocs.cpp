// Heap allocations per message on the real road: a publisher process builds a ten-field quote
// per message, sends it through the built qzd and destroys it; a subscriber process reads every
// field of each one it receives. Every thread of both processes counts (the allocator's entry
// points are replaced, bench/allocs.h). Two paces: in bulk (the publisher sends as fast as it
// can) and one at a time (the publisher waits until the subscriber has read each message
// before it sends the next, so that every message is a write, a read and a dispatch of its
// own). The first messages warm the pools up and are not counted; the daemon's own
// allocations are not part of the figure.
//
//   bench_roadallocs [messages in bulk] [messages one at a time]
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench/allocs.h"
#include "bench/quote.h"
#include "bench/role.h"
#include "bench/server.h"
#include "support/pipes.h"
#include "support/subscribed.h"
#include "zinq/zinq.h"

namespace {

constexpr double kWait = 60.0; // seconds a role waits for the other before it gives up

std::string daemonOf(bool local, int port)
{
    return (local ? "ipc:" : "tcp:127.0.0.1:") + std::to_string(port);
}

// What a role reports: allocations over the counted messages, and how many it counted.
struct Count {
    unsigned long long allocations = 0;
    long messages = 0;
    long badFields = 0; // subscriber: fields that did not read back as written
};

struct Subscriber {
    long warmUp = 0, total = 0;
    long received = 0;
    int ack = -1;                   // one at a time: a byte per message read, else -1
    unsigned long long mark = 0;    // allocations when the first counted message came
    unsigned long long end = 0;     // and after the last was read
    long badFields = 0;
};

void onQuote(zinqEvent, zinqMsg m, void *closure)
{
    auto *s = static_cast<Subscriber *>(closure);
    if (s->received == s->warmUp) s->mark = zinqbench::gAllocations.load();
    s->badFields += 10 - zinqbench::readQuote(m);
    ++s->received;
    if (s->received == s->total) s->end = zinqbench::gAllocations.load();
    const char one = 'm';
    if (s->ack >= 0 && write(s->ack, &one, 1) != 1) _exit(1);
}

Count subscribe(const std::string &daemon, long warmUp, long total, int ack, int ready)
{
    Subscriber s;
    s.warmUp = warmUp;
    s.total = total;
    s.ack = ack;
    zinqTransport transport = 0;
    zinqQueue queue = 0;
    zinqEvent event = 0;
    const char r = 'r';
    if (zinq_Open() != ZINQ_OK ||
        zinqTransport_Create(&transport, nullptr, nullptr, daemon.c_str()) != ZINQ_OK ||
        zinqQueue_Create(&queue) != ZINQ_OK ||
        zinqEvent_CreateListener(&event, queue, onQuote, transport, "BENCH.QUOTE", &s) !=
            ZINQ_OK ||
        !zinqtest::waitUntilSubscribed(transport, queue) || write(ready, &r, 1) != 1)
        return {};
    int idle = 0;
    while (s.received < total && idle < kWait * 5) {
        const long before = s.received;
        zinqQueue_TimedDispatch(queue, 0.2);
        idle = s.received == before ? idle + 1 : 0;
    }
    Count c{s.end - s.mark, s.received - warmUp, s.badFields};
    if (s.received < total) c.messages = -1;
    zinqTransport_Destroy(transport);
    zinq_Close();
    return c;
}

// Sends `total` quotes, each built anew; with `acks` >= 0, waits for the subscriber's byte
// after each. Counts from the first message after the warm-up to the subscriber's `done`.
Count publish(const std::string &daemon, long warmUp, long total, int acks, int done)
{
    zinqTransport transport = 0;
    if (zinq_Open() != ZINQ_OK ||
        zinqTransport_Create(&transport, nullptr, nullptr, daemon.c_str()) != ZINQ_OK)
        return {};
    unsigned long long mark = 0;
    for (long i = 0; i < total; ++i) {
        if (i == warmUp) mark = zinqbench::gAllocations.load();
        zinqMsg m = nullptr;
        if (zinqMsg_Create(&m) != ZINQ_OK) return {};
        zinqbench::addQuote(m);
        const zinq_status s = zinqMsg_SetSendSubject(m, "BENCH.QUOTE") == ZINQ_OK
                                  ? zinqTransport_Send(transport, m)
                                  : ZINQ_INVALID_SUBJECT;
        zinqMsg_Destroy(m);
        if (s != ZINQ_OK) return {};
        char one = 0;
        if (acks >= 0 && !zinqtest::readWithin(acks, &one, 1, kWait)) return {};
    }
    // Until the subscriber has them all: the I/O thread's writes count too.
    char end = 0;
    if (!zinqtest::readWithin(done, &end, 1, 600.0)) return {};
    Count c{zinqbench::gAllocations.load() - mark, total - warmUp, 0};
    zinqTransport_Destroy(transport);
    zinq_Close();
    return c;
}

using zinqbench::endRole;
using zinqbench::Role;
using zinqbench::startRole;

// One measurement with a daemon of its own; prints a line; false when it failed.
bool measure(const char *pace, bool local, long warmUp, long total, bool oneAtATime)
{
    zinqbench::Server server;
    if (!server.ready()) return false;
    if (local) setenv("ZINQ_IPC_DIR", server.dir().c_str(), 1);
    const std::string daemon = daemonOf(local, server.port());
    int ack[2] = {-1, -1}, done[2] = {-1, -1};
    if ((oneAtATime && pipe(ack) != 0) || pipe(done) != 0) return false;
    // The subscriber writes 'r' when subscribed, then its count; `done` tells the publisher.
    Role sub = startRole([&](int out) {
        close(done[0]);
        if (ack[0] >= 0) close(ack[0]);
        const Count c = subscribe(daemon, warmUp, total, ack[1], out);
        const char end = 'e';
        if (write(done[1], &end, 1) != 1 || write(out, &c, sizeof c) != sizeof c) _exit(1);
    });
    if (ack[1] >= 0) close(ack[1]);
    close(done[1]);
    char ready = 0;
    Count pc, sc;
    bool ok = zinqtest::readWithin(sub.fd, &ready, 1, 20.0);
    Role pub;
    if (ok) {
        pub = startRole([&](int out) {
            const Count c = publish(daemon, warmUp, total, ack[0], done[0]);
            if (write(out, &c, sizeof c) != sizeof c) _exit(1);
        });
        ok = zinqtest::readWithin(sub.fd, &sc, sizeof sc, 600.0) &&
             zinqtest::readWithin(pub.fd, &pc, sizeof pc, 600.0) && sc.messages > 0 &&
             pc.messages > 0;
    }
    endRole(pub);
    endRole(sub);
    if (ack[0] >= 0) close(ack[0]);
    close(done[0]);
    unsetenv("ZINQ_IPC_DIR");
    if (!ok) {
        printf("%-13s %-6s failed (a role did not finish)\n", pace, local ? "local" : "tcp");
        return false;
    }
    const double n = static_cast<double>(pc.messages);
    printf("%-13s %-6s %8ld %12.2f %12.2f %12.2f%s\n", pace, local ? "local" : "tcp", pc.messages,
           static_cast<double>(pc.allocations) / n, static_cast<double>(sc.allocations) / n,
           static_cast<double>(pc.allocations + sc.allocations) / n,
           sc.badFields != 0 ? "  (fields read wrong!)" : "");
    return sc.badFields == 0;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const long bulk = argc > 1 ? atol(argv[1]) : 200000;
    const long single = argc > 2 ? atol(argv[2]) : 20000;
    printf("heap allocations per ten-field message through qzd (publisher builds, sends and "
           "destroys each; subscriber reads every field)\n");
    printf("%-13s %-6s %8s %12s %12s %12s\n", "pace", "link", "counted", "publisher",
           "subscriber", "together");
    bool ok = true;
    for (bool local : {false, true}) {
        ok = measure("bulk", local, bulk / 10, bulk, false) && ok;
        ok = measure("one at a time", local, single / 10, single, true) && ok;
    }
    return ok ? 0 : 1;
}
