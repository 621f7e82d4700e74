// The last value cache beside its peers. Updates absorbed: a publisher sends N messages over
// 1000 subjects under the cache's pattern; the figure is N over the time from the first send
// until a snapshot of the last subject shows the last message (the cache takes updates in
// order on one thread), for a memory-only cache, -sync 1 and -sync 0; the peer is the same
// publisher into a plain subscriber through the same daemon. Snapshot: 10 000 subjects learned
// under "s.*", one "_SNAP.s.*" request, replies per second until the 10 000th arrived; the peer
// is Redis (redis-server from PATH, on a loopback port) holding the same 10 000 values of the
// same size, read back with SCAN and MGET (a minimal client of its protocol is below). Each
// measurement starts its servers afresh. Prints the figures and the ratios. With --million it
// measures only a million subjects learned (memory per subject, one snapshot of them all); with
// --snapshot N [--alone] only the snapshot, N times of one cache, and Redis unless --alone.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/server.h"
#include "zinq/zinq.h"

#ifndef ZINQ_QZCACHE
#error "ZINQ_QZCACHE must name the built qzcache program"
#endif
#ifndef ZINQ_QZCACHE_STORE_TOOL
#error "ZINQ_QZCACHE_STORE_TOOL must name the built store tool"
#endif

namespace {

constexpr int kSubjects = 1000;
constexpr int kSnapshotSubjects = 10000;
constexpr size_t kValueBytes = 64; // the "v" string of every message, and Redis's values

double monoNow()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

bool waitUntil(const std::function<bool()> &done, double seconds)
{
    const double end = monoNow() + seconds;
    while (!done()) {
        if (monoNow() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A child program on /dev/null; stopped with SIGTERM by the destructor.
class Child {
public:
    explicit Child(std::vector<std::string> argv)
    {
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
            std::vector<char *> args;
            for (auto &a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Child()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// ---- zinq side ----

struct Counter {
    std::atomic<long> count{0};
    std::atomic<zinq_i32> last{0};
};

void countMessage(zinqEvent, zinqMsg m, void *closure)
{
    auto *c = static_cast<Counter *>(closure);
    zinq_i32 n = 0;
    if (zinqMsg_GetI32Ex(m, "n", &n, 0) == ZINQ_OK) c->last.store(n);
    c->count.fetch_add(1);
}

// One transport with a dispatcher on a queue of its own.
struct Client {
    zinqTransport transport = 0;
    zinqQueue queue = 0;
    zinqDispatcher dispatcher = 0;
    bool ok = false;
    Client(const std::string &service, const std::string &daemon)
    {
        ok = zinqQueue_Create(&queue) == ZINQ_OK &&
             zinqDispatcher_CreateEx(&dispatcher, queue, -1.0) == ZINQ_OK &&
             zinqTransport_Create(&transport, service.c_str(), "", daemon.c_str()) == ZINQ_OK;
    }
    ~Client()
    {
        if (transport != 0) zinqTransport_Destroy(transport);
        if (dispatcher != 0) zinqDispatcher_Destroy(dispatcher);
        if (queue != 0) zinqQueue_DestroyEx(queue, nullptr, nullptr);
    }
};

void publish(zinqTransport t, const std::string &subject, zinq_i32 n)
{
    static const std::string value(kValueBytes - 1, 'v');
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    zinqMsg_AddI32Ex(m, "n", n, 0);
    zinqMsg_AddStringEx(m, "v", value.c_str(), 0);
    zinqMsg_SetSendSubject(m, subject.c_str());
    zinqTransport_Send(t, m);
    zinqMsg_Destroy(m);
}

// Sends a "_SNAP." request of `subject` with a new inbox as its reply subject; the replies are
// counted into `replies` through *listener, which the caller destroys.
bool askSnapshot(Client &c, const std::string &subject, Counter *replies, zinqEvent *listener)
{
    char inbox[128];
    if (zinqTransport_CreateInbox(c.transport, inbox, sizeof inbox) != ZINQ_OK ||
        zinqEvent_CreateListener(listener, c.queue, countMessage, c.transport, inbox, replies) !=
            ZINQ_OK)
        return false;
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    zinqMsg_SetSendSubject(m, ("_SNAP." + subject).c_str());
    zinqMsg_SetReplySubject(m, inbox);
    zinqTransport_Send(c.transport, m);
    zinqMsg_Destroy(m);
    return true;
}

// The n of the last reply to one "_SNAP." request of `subject`, or -1 without a reply in 1 s.
zinq_i32 snapshotOf(Client &c, const std::string &subject)
{
    Counter replies;
    zinqEvent e = 0;
    if (!askSnapshot(c, subject, &replies, &e)) return -1;
    const bool answered = waitUntil([&] { return replies.count.load() > 0; }, 1.0);
    zinqEvent_DestroyEx(e, nullptr);
    return answered ? replies.last.load() : -1;
}

struct Cache {
    std::string dir;
    std::unique_ptr<Child> process;
    bool ready = false;
};

// A cache of `pattern` on the server's daemon, started with `options`; ready once it answers
// a snapshot of a subject under the pattern.
void startCache(Cache &cache, const zinqbench::Server &server, const std::string &service,
                const std::string &pattern, const std::vector<std::string> &options, Client &probe,
                const std::string &probeSubject)
{
    cache.dir = server.dir();
    const std::string store = cache.dir + "/cache.db";
    std::filesystem::remove(store);
    const std::string configure = std::string(ZINQ_QZCACHE_STORE_TOOL) + " -store " + store +
                                  " -service " + service + " -daemon " + server.tcp() +
                                  " -add '" + pattern + "' replace >/dev/null 2>&1";
    if (system(configure.c_str()) != 0) return;
    // ZINQ_BENCH_QZCACHE names another build's cache (to set two builds side by side).
    const char *program = getenv("ZINQ_BENCH_QZCACHE");
    std::vector<std::string> argv = {program != nullptr ? program : ZINQ_QZCACHE, "-store", store,
                                     "-no-http"};
    argv.insert(argv.end(), options.begin(), options.end());
    cache.process = std::make_unique<Child>(argv);
    cache.ready = waitUntil([&] {
        publish(probe.transport, probeSubject, 0);
        return snapshotOf(probe, probeSubject) == 0;
    }, 30);
}

// Updates absorbed per second by a cache with `options`.
double absorbed(const std::vector<std::string> &options, int count)
{
    zinqbench::Server server;
    if (!server.ready()) return 0;
    const std::string service = std::to_string(zinqtest::unusedPort());
    Client publisher(service, server.tcp()), probe(service, server.tcp());
    if (!publisher.ok || !probe.ok) return 0;
    Cache cache;
    startCache(cache, server, service, "b.*", options, probe, "b.end");
    if (!cache.ready) {
        fprintf(stderr, "bench_qzcache: the cache did not start\n");
        return 0;
    }
    const double start = monoNow();
    for (int i = 1; i < count; ++i) publish(publisher.transport, "b." + std::to_string(i % kSubjects), i);
    publish(publisher.transport, "b.end", count);
    if (!waitUntil([&] { return snapshotOf(probe, "b.end") == count; }, 600)) return 0;
    return count / (monoNow() - start);
}

// The same publisher into a plain subscriber of "b.*".
double plainSubscriber(int count)
{
    zinqbench::Server server;
    if (!server.ready()) return 0;
    const std::string service = std::to_string(zinqtest::unusedPort());
    Client publisher(service, server.tcp()), subscriber(service, server.tcp());
    Counter received;
    zinqEvent e = 0;
    if (!publisher.ok || !subscriber.ok ||
        zinqEvent_CreateListener(&e, subscriber.queue, countMessage, subscriber.transport, "b.*",
                                 &received) != ZINQ_OK)
        return 0;
    // The subscription is in place once a message of its own arrives.
    if (!waitUntil([&] {
            publish(publisher.transport, "b.ready", 0);
            return received.count.load() > 0;
        }, 30))
        return 0;
    received.count = 0;
    received.last = 0;
    const double start = monoNow();
    for (int i = 1; i < count; ++i) publish(publisher.transport, "b." + std::to_string(i % kSubjects), i);
    publish(publisher.transport, "b.end", count);
    waitUntil([&] { return received.last.load() == count; }, 600);
    const double seconds = monoNow() - start;
    zinqEvent_DestroyEx(e, nullptr);
    return received.last.load() == count ? count / seconds : 0;
}

// Replies per second to each of `rounds` "_SNAP.s.*" over 10 000 learned subjects, asked one
// after the other of the same cache (empty when one was not answered whole).
std::vector<double> snapshotReplies(int rounds = 1)
{
    std::vector<double> rates;
    zinqbench::Server server;
    if (!server.ready()) return rates;
    const std::string service = std::to_string(zinqtest::unusedPort());
    Client publisher(service, server.tcp()), asker(service, server.tcp());
    if (!publisher.ok || !asker.ok) return rates;
    Cache cache;
    startCache(cache, server, service, "s.*", {"-memory-only"}, asker, "s.0");
    if (!cache.ready) return rates;
    for (int i = 0; i < kSnapshotSubjects; ++i)
        publish(publisher.transport, "s." + std::to_string(i), i + 1);
    // Learned once the last one is answered (updates are taken in order).
    if (!waitUntil([&] {
            return snapshotOf(asker, "s." + std::to_string(kSnapshotSubjects - 1)) ==
                   kSnapshotSubjects;
        }, 120))
        return rates;
    for (int round = 0; round < rounds; ++round) {
        Counter replies;
        zinqEvent e = 0;
        const double start = monoNow();
        if (!askSnapshot(asker, "s.*", &replies, &e)) return {};
        const bool all = waitUntil([&] { return replies.count.load() >= kSnapshotSubjects; }, 120);
        const double seconds = monoNow() - start;
        zinqEvent_DestroyEx(e, nullptr);
        if (!all) {
            fprintf(stderr, "bench_qzcache: %ld replies of %d\n", replies.count.load(),
                    kSnapshotSubjects);
            return {};
        }
        rates.push_back(kSnapshotSubjects / seconds);
    }
    return rates;
}

// A million subjects learned by a memory-only cache under "m.*": its resident memory per
// subject (VmRSS once they are learned, less VmRSS before, over the subjects), and one
// "_SNAP.m.*" until its millionth reply. The publisher waits for the cache every 10 000
// subjects, so that none is lost to a slow consumer's queue.
constexpr int kMillion = 1000000;

struct MillionFigures {
    double bytesPerSubject = 0, snapshotSeconds = 0;
};

// VmRSS of a process in bytes, 0 when unknown.
double residentBytes(pid_t pid)
{
    FILE *f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    double kb = 0;
    while (fgets(line, sizeof line, f) != nullptr)
        if (strncmp(line, "VmRSS:", 6) == 0) kb = atof(line + 6);
    fclose(f);
    return kb * 1024;
}

MillionFigures millionSubjects()
{
    MillionFigures figures;
    zinqbench::Server server;
    if (!server.ready()) return figures;
    const std::string service = std::to_string(zinqtest::unusedPort());
    Client publisher(service, server.tcp()), asker(service, server.tcp());
    if (!publisher.ok || !asker.ok) return figures;
    Cache cache;
    startCache(cache, server, service, "m.*", {"-memory-only"}, asker, "m.0");
    if (!cache.ready) return figures;
    const double before = residentBytes(cache.process->pid());
    constexpr int kStep = 10000;
    for (int i = 0; i < kMillion; ++i) {
        publish(publisher.transport, "m." + std::to_string(i), i + 1);
        if ((i + 1) % kStep == 0 &&
            !waitUntil([&] { return snapshotOf(asker, "m." + std::to_string(i)) == i + 1; }, 120)) {
            fprintf(stderr, "bench_qzcache: the cache did not learn m.%d\n", i);
            return figures;
        }
    }
    figures.bytesPerSubject = (residentBytes(cache.process->pid()) - before) / kMillion;
    Counter replies;
    zinqEvent e = 0;
    const double start = monoNow();
    if (!askSnapshot(asker, "m.*", &replies, &e)) return figures;
    const bool all = waitUntil([&] { return replies.count.load() >= kMillion; }, 600);
    const double seconds = monoNow() - start;
    zinqEvent_DestroyEx(e, nullptr);
    if (!all) fprintf(stderr, "bench_qzcache: %ld replies of %d\n", replies.count.load(), kMillion);
    figures.snapshotSeconds = all ? seconds : 0;
    return figures;
}

// ---- a minimal client of the Redis protocol ----
// Commands go as arrays of bulk strings; replies are read whole: simple strings (+), errors
// (-), integers (:), bulk strings ($, -1 for none) and arrays (*) of those.

struct Redis {
    int fd = -1;
    std::string in;
    size_t at = 0;
};

bool redisConnect(Redis &r, int port)
{
    r.fd = zinqbench::connectLoopback(port);
    return r.fd >= 0;
}

void redisCommand(std::string &out, const std::vector<std::string> &args)
{
    // Appended piece by piece: g++ 12 warns falsely on "literal" + std::string here.
    out += '*';
    out += std::to_string(args.size());
    out += "\r\n";
    for (const auto &a : args) {
        out += '$';
        out += std::to_string(a.size());
        out += "\r\n";
        out += a;
        out += "\r\n";
    }
}

bool redisWrite(Redis &r, const std::string &out)
{
    for (size_t done = 0; done < out.size();) {
        ssize_t n = write(r.fd, out.data() + done, out.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool redisFill(Redis &r)
{
    if (r.at > (1u << 20)) {
        r.in.erase(0, r.at);
        r.at = 0;
    }
    char chunk[65536];
    struct pollfd p = {r.fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = read(r.fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    r.in.append(chunk, static_cast<size_t>(n));
    return true;
}

bool redisLine(Redis &r, std::string *line)
{
    size_t end;
    while ((end = r.in.find("\r\n", r.at)) == std::string::npos)
        if (!redisFill(r)) return false;
    *line = r.in.substr(r.at, end - r.at);
    r.at = end + 2;
    return true;
}

// One reply; its bulk strings appended to `values` in order.
bool redisReply(Redis &r, std::vector<std::string> *values)
{
    std::string line;
    if (!redisLine(r, &line) || line.empty()) return false;
    const long n = strtol(line.c_str() + 1, nullptr, 10);
    switch (line[0]) {
    case '+':
    case ':': return true;
    case '-': fprintf(stderr, "bench_qzcache: redis: %s\n", line.c_str()); return false;
    case '$':
        if (n < 0) return true;
        while (r.in.size() < r.at + static_cast<size_t>(n) + 2)
            if (!redisFill(r)) return false;
        if (values != nullptr) values->push_back(r.in.substr(r.at, static_cast<size_t>(n)));
        r.at += static_cast<size_t>(n) + 2;
        return true;
    case '*':
        for (long i = 0; i < n; ++i)
            if (!redisReply(r, values)) return false;
        return true;
    default: return false;
    }
}

// SET of 10 000 keys, then values/s reading them all back with SCAN and MGET.
double redisSnapshot()
{
    const int port = zinqtest::unusedPort();
    Child server({"redis-server", "--bind", "127.0.0.1", "--port", std::to_string(port),
                  "--save", "", "--appendonly", "no"});
    if (!waitUntil([&] { return zinqbench::accepts(port); }, 10)) return 0;
    Redis r;
    if (!redisConnect(r, port)) return 0;
    const std::string value(kValueBytes, 'v');
    std::string out;
    for (int i = 0; i < kSnapshotSubjects; ++i)
        redisCommand(out, {"SET", "s." + std::to_string(i), value});
    if (!redisWrite(r, out)) return 0;
    for (int i = 0; i < kSnapshotSubjects; ++i)
        if (!redisReply(r, nullptr)) return 0;
    const double start = monoNow();
    std::string cursor = "0";
    size_t values = 0;
    do {
        out.clear();
        redisCommand(out, {"SCAN", cursor, "MATCH", "s.*", "COUNT", "1000"});
        std::vector<std::string> scan;
        if (!redisWrite(r, out) || !redisReply(r, &scan) || scan.empty()) return 0;
        cursor = scan[0];
        if (scan.size() > 1) {
            std::vector<std::string> mget = {"MGET"};
            mget.insert(mget.end(), scan.begin() + 1, scan.end());
            out.clear();
            redisCommand(out, mget);
            std::vector<std::string> got;
            if (!redisWrite(r, out) || !redisReply(r, &got)) return 0;
            values += got.size();
        }
    } while (cursor != "0");
    const double seconds = monoNow() - start;
    close(r.fd);
    if (values != static_cast<size_t>(kSnapshotSubjects)) {
        fprintf(stderr, "bench_qzcache: redis gave %zu values\n", values);
        return 0;
    }
    return kSnapshotSubjects / seconds;
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && strcmp(argv[1], "--million") == 0) {
        // The million subjects alone (no peer).
        if (zinq_Open() != ZINQ_OK) return 1;
        const MillionFigures m = millionSubjects();
        zinq_Close();
        printf("\n%-58s %14.0f\n", "a million subjects: resident bytes per subject", m.bytesPerSubject);
        printf("%-58s %14.2f\n", "a million subjects: one snapshot of all, seconds", m.snapshotSeconds);
        printf("%-58s %14.0f\n", "a million subjects: snapshot values/s",
               m.snapshotSeconds > 0 ? kMillion / m.snapshotSeconds : 0.0);
        printf("\n%zu-byte values, memory-only\n", kValueBytes);
        return m.snapshotSeconds > 0 ? 0 : 1;
    }
    if (argc > 2 && strcmp(argv[1], "--snapshot") == 0) {
        // The snapshot alone, asked N times of one cache (the difference of two counts is N-1
        // snapshots with every start-up cost cancelled), and Redis's read-back unless --alone.
        const int rounds = atoi(argv[2]);
        const bool peer = !(argc > 3 && strcmp(argv[3], "--alone") == 0);
        if (rounds < 1 || zinq_Open() != ZINQ_OK) return 1;
        const std::vector<double> rates = snapshotReplies(rounds);
        const double redis = peer ? redisSnapshot() : 0;
        zinq_Close();
        for (size_t i = 0; i < rates.size(); ++i)
            printf("snapshot %zu of 10 000 subjects, values/s %14.0f\n", i + 1, rates[i]);
        if (peer && !rates.empty())
            printf("Redis SCAN+MGET, values/s %14.0f; first snapshot / Redis %.2f\n", redis,
                   redis > 0 ? rates[0] / redis : 0.0);
        return static_cast<int>(rates.size()) == rounds ? 0 : 1;
    }
    if (system("command -v redis-server >/dev/null 2>&1") != 0) {
        fprintf(stderr, "bench_qzcache: redis-server is not installed "
                        "(scripts/install-deps.sh installs it)\n");
        return 1;
    }
    if (zinq_Open() != ZINQ_OK) return 1;
    // Synchronous writes take one forced write per update: fewer of them.
    constexpr int kUpdates = 200000, kSyncedUpdates = 5000;
    const double plain = plainSubscriber(kUpdates);
    const double plainShort = plainSubscriber(kSyncedUpdates);
    const double memoryOnly = absorbed({"-memory-only"}, kUpdates);
    const double sync1 = absorbed({"-sync", "1"}, kUpdates);
    const double sync0 = absorbed({"-sync", "0"}, kSyncedUpdates);
    const std::vector<double> snapshots = snapshotReplies();
    const double snapshot = snapshots.empty() ? 0 : snapshots[0];
    const double redis = redisSnapshot();
    zinq_Close();

    auto ratio = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
    printf("\n%-58s %14s %14s %8s\n", "measurement", "qzcache", "peer", "ratio");
    printf("%-58s %14.0f %14.0f %8.2f\n", "updates/s absorbed, memory-only / plain subscriber",
           memoryOnly, plain, ratio(memoryOnly, plain));
    printf("%-58s %14.0f %14.0f %8.2f\n", "updates/s absorbed, -sync 1 / plain subscriber", sync1,
           plain, ratio(sync1, plain));
    printf("%-58s %14.0f %14.0f %8.2f\n", "updates/s absorbed, -sync 0 / plain subscriber (5000)",
           sync0, plainShort, ratio(sync0, plainShort));
    printf("%-58s %14.0f %14.0f %8.2f\n", "snapshot of 10 000 subjects, values/s / Redis SCAN+MGET",
           snapshot, redis, ratio(snapshot, redis));
    printf("\n%d updates over %d subjects, %zu-byte values; ratios are qzcache/peer, above 1 "
           "qzcache is faster\n",
           kUpdates, kSubjects, kValueBytes);
    return 0;
}
