// Certified messages from a publisher process to a listener process through qzd, 128-byte
// payloads, set against plain publishing through the same daemon in the same run, against MQTT
// QoS 1 (each message acknowledged) through mosquitto on loopback, and against itself with 1%
// of the certified data dropped at the publisher (every hundredth message, repaired by the
// listener's requests and point-to-point resends), and with the publisher keeping a ledger file
// (in /tmp), without and with synchronous writes (each record forced to the device; fewer
// messages, the rate is what counts). Each measurement starts its server afresh.
//
// Throughput is counted at the receiving process: messages from its first arrival to its last.
// MQTT is spoken by a minimal client of its 3.1.1 wire format below (CONNECT, SUBSCRIBE with
// QoS 1, PUBLISH with QoS 1 and its PUBACK).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/server.h"
#include "support/pipes.h"
#include "support/ports.h"
#include "support/subscribed.h"
#include "zinq/cm.h"
#include "zinq/hooks.h"
#include "zinq/zinq.h"

namespace {

constexpr size_t kPayload = 128;
constexpr long kCount = 100000;
constexpr double kStall = 30.0; // seconds without a message after which a receiver stops

double monoNow()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// What a receiving child reports: messages received and the seconds from first to last.
struct Report {
    long count = 0;
    double seconds = 0;
    double rate() const { return seconds > 0 ? static_cast<double>(count) / seconds : 0; }
};

// Counting at the receiver, stopping at `count` or after a stall.
struct Counter {
    long want = 0, got = 0;
    double first = 0, last = 0;
    void one()
    {
        const double now = monoNow();
        if (got++ == 0) first = now;
        last = now;
    }
    bool done() const { return got >= want || (got > 0 && monoNow() - last > kStall); }
    Report report() const { return {got, last - first}; }
};

// ---- zinq: plain and certified ----

enum class Mode { PLAIN, CERTIFIED, CERTIFIED_LOSS, CERTIFIED_LEDGER, CERTIFIED_LEDGER_SYNC };
// Messages of the run with synchronous ledger writes.
constexpr long kSyncCount = 10000;

void onPlain(zinqEvent, zinqMsg, void *closure)
{
    static_cast<Counter *>(closure)->one();
}

void onCertified(zinqcmEvent, zinqMsg msg, void *closure)
{
    zinq_u64 seq = 0;
    // Only certified deliveries count (a message before the registration comes without).
    if (zinqMsg_GetCMSequence(msg, &seq) == ZINQ_OK && seq != 0) static_cast<Counter *>(closure)->one();
}

void onRegistered(zinqEvent, zinqMsg, void *closure)
{
    *static_cast<bool *>(closure) = true;
}

// A role in a forked process with a pipe each way. The parent never opens the library, so
// every fork is of a process without threads.
struct Role {
    pid_t pid = -1;
    int in = -1, out = -1; // the parent's ends: what the child writes, what it reads

    template <typename Body>
    bool start(Body body)
    {
        int up[2], down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(up[0]);
            close(down[1]);
            body(down[0], up[1]);
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        in = up[0];
        out = down[1];
        return pid > 0;
    }
    bool say(char c) { return write(out, &c, 1) == 1; }
    bool hear(double seconds)
    {
        char c = 0;
        return zinqtest::readWithin(in, &c, 1, seconds);
    }
    // The child sees its pipe closed and ends by itself (a publisher removes its ledger file, a
    // profiler writes its counts); one that has not ended within 30 s is killed.
    ~Role()
    {
        if (out >= 0) close(out);
        if (pid > 0) {
            const double deadline = monoNow() + 30;
            while (waitpid(pid, nullptr, WNOHANG) == 0) {
                if (monoNow() > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                    break;
                }
                usleep(10000);
            }
        }
        if (in >= 0) close(in);
    }
};

bool wait(int fd, double seconds)
{
    char c = 0;
    return zinqtest::readWithin(fd, &c, 1, seconds);
}

// The listening child: waits for "go", then reports "ready" (one byte) once it can receive,
// then the Report.
void zinqReceiver(const std::string &daemon, Mode mode, long count, int in, int out)
{
    if (!wait(in, 60) || zinq_Open() != ZINQ_OK) _exit(2);
    zinqTransport t = 0;
    zinqQueue q = 0;
    if (zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()) != ZINQ_OK ||
        zinqQueue_Create(&q) != ZINQ_OK)
        _exit(3);
    Counter c;
    c.want = count;
    if (mode == Mode::PLAIN) {
        zinqEvent l = 0;
        if (zinqEvent_CreateListener(&l, q, onPlain, t, "B.PLAIN", &c) != ZINQ_OK) _exit(4);
        zinqtest::waitUntilSubscribed(t, q);
    } else {
        bool registered = false;
        zinqEvent adv = 0;
        zinqcmTransport cm = 0;
        zinqcmEvent l = 0;
        if (zinqEvent_CreateListener(&adv, q, onRegistered, t,
                                     "_QZ.INFO.QZCM.REGISTRATION.CERTIFIED.B.CM",
                                     &registered) != ZINQ_OK ||
            zinqcmTransport_Create(&cm, t, "LSN", ZINQ_FALSE, nullptr, ZINQ_FALSE, nullptr) !=
                ZINQ_OK ||
            zinqcmEvent_CreateListener(&l, q, onCertified, cm, "B.CM", &c) != ZINQ_OK)
            _exit(4);
        const double deadline = monoNow() + 60;
        while (!registered && monoNow() < deadline) zinqQueue_TimedDispatch(q, 0.05);
        if (!registered) _exit(5);
    }
    char ready = 'r';
    if (write(out, &ready, 1) != 1) _exit(6);
    while (!c.done()) zinqQueue_TimedDispatch(q, 0.1);
    Report r = c.report();
    if (write(out, &r, sizeof r) != sizeof r) _exit(7);
    wait(in, 600);
    _exit(0);
}

// Drops every hundredth certified message once: its repair goes through the listener's request
// and a resend point to point.
zinq_status dropOnePercent(zinqTransport, zinqMsg *msg, void *closure)
{
    auto dropped = static_cast<std::vector<bool> *>(closure);
    zinqMsg envelope = nullptr;
    if (msg == nullptr || *msg == nullptr || zinqMsg_GetEnvelope(*msg, &envelope) != ZINQ_OK)
        return ZINQ_OK;
    zinq_u64 seq = 0;
    zinqMsgField f;
    const bool pointToPoint = zinqMsg_GetFieldEx(envelope, "cmssub", &f, 0) == ZINQ_OK;
    const bool data = zinqMsg_GetU64Ex(envelope, "seql", &seq, 0) == ZINQ_OK;
    zinqMsg_Destroy(envelope);
    if (!data || pointToPoint || seq % 100 != 50 || seq >= dropped->size() || (*dropped)[seq])
        return ZINQ_OK;
    (*dropped)[seq] = true;
    return ZINQ_NOT_PERMITTED;
}

// The publishing child: sets up and says so, sends on "go", and stays (answering the
// listener's requests and confirmations) until told to end.
void zinqPublisher(const std::string &daemon, Mode mode, long count, int in, int out)
{
    if (zinq_Open() != ZINQ_OK) _exit(2);
    zinqTransport t = 0;
    zinqQueue q = 0;
    zinqcmTransport cm = 0;
    std::vector<bool> dropped(static_cast<size_t>(count) + 1);
    zinqTransportHook hook = nullptr;
    if (zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()) != ZINQ_OK ||
        zinqQueue_Create(&q) != ZINQ_OK)
        _exit(3);
    if (mode != Mode::PLAIN) {
        const bool withLedger = mode == Mode::CERTIFIED_LEDGER || mode == Mode::CERTIFIED_LEDGER_SYNC;
        const std::string ledger = "/tmp/bench_cm_ledger." + std::to_string(getpid());
        unlink(ledger.c_str());
        // The listener is named in advance: it registers as soon as it announces itself.
        if (zinqcmTransport_Create(&cm, t, "PUB", ZINQ_FALSE,
                                   withLedger ? ledger.c_str() : nullptr,
                                   mode == Mode::CERTIFIED_LEDGER_SYNC, nullptr) != ZINQ_OK ||
            zinqcmTransport_AddListener(cm, "LSN", "B.CM") != ZINQ_OK)
            _exit(4);
        zinqtest::waitUntilSubscribed(t, q);
        if (mode == Mode::CERTIFIED_LOSS)
            zinqTransportHook_CreateSendHook(&hook, t, dropOnePercent, nullptr, &dropped);
    }
    char c = 's';
    if (write(out, &c, 1) != 1 || !wait(in, 120)) _exit(5);
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    zinqMsg_SetSendSubject(m, mode == Mode::PLAIN ? "B.PLAIN" : "B.CM");
    std::vector<char> payload(kPayload, 'p');
    zinqMsg_AddOpaqueEx(m, "p", payload.data(), kPayload, 0);
    for (long i = 0; i < count; ++i) {
        if (mode == Mode::PLAIN)
            zinqTransport_Send(t, m);
        else
            zinqcmTransport_Send(cm, m);
    }
    zinqMsg_Destroy(m);
    wait(in, 600);
    if (cm != 0) {
        const char *ledger = nullptr;
        if (zinqcmTransport_GetLedgerName(cm, &ledger) == ZINQ_OK) unlink(ledger);
    }
    _exit(0);
}

Report zinqRun(Mode mode, long count)
{
    zinqbench::Server server;
    if (!server.ready()) return {};
    const std::string daemon = server.tcp();
    Role receiver, publisher;
    Report r;
    if (!receiver.start([&](int in, int out) { zinqReceiver(daemon, mode, count, in, out); }) ||
        !publisher.start([&](int in, int out) { zinqPublisher(daemon, mode, count, in, out); }))
        return r;
    if (!publisher.hear(60) || !receiver.say('g') || !receiver.hear(90) || !publisher.say('g'))
        return r;
    zinqtest::readWithin(receiver.in, &r, sizeof r, 600);
    return r;
}

// ---- MQTT 3.1.1, QoS 1, through mosquitto ----

class Mosquitto {
public:
    Mosquitto()
    {
        port_ = zinqtest::unusedPort();
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execlp("mosquitto", "mosquitto", "-p", std::to_string(port_).c_str(), nullptr);
            _exit(127);
        }
        const double deadline = monoNow() + 20;
        while (!zinqbench::accepts(port_) && monoNow() < deadline) usleep(20000);
    }
    ~Mosquitto()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    bool ready() const { return zinqbench::accepts(port_); }

private:
    int port_ = 0;
    pid_t pid_ = 0;
};

void appendLength(std::string &out, size_t n)
{
    do {
        unsigned char b = n % 128;
        n /= 128;
        if (n > 0) b |= 128;
        out.push_back(static_cast<char>(b));
    } while (n > 0);
}

void appendString(std::string &out, const std::string &s)
{
    out.push_back(static_cast<char>(s.size() >> 8));
    out.push_back(static_cast<char>(s.size() & 255));
    out += s;
}

std::string packet(unsigned char type, const std::string &body)
{
    std::string p(1, static_cast<char>(type));
    appendLength(p, body.size());
    return p + body;
}

struct Mqtt {
    int fd = -1;
    std::string in;
    bool sendAll(const std::string &data)
    {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // The next whole packet (type byte and body) from what was read; false when none yet.
    bool next(unsigned char *type, std::string *body)
    {
        size_t length = 0, shift = 0, at = 1;
        for (;; ++at) {
            if (at >= in.size()) return false;
            const unsigned char b = static_cast<unsigned char>(in[at]);
            length |= static_cast<size_t>(b & 127) << shift;
            shift += 7;
            if ((b & 128) == 0) break;
        }
        if (in.size() < at + 1 + length) return false;
        *type = static_cast<unsigned char>(in[0]);
        *body = in.substr(at + 1, length);
        in.erase(0, at + 1 + length);
        return true;
    }
    bool readSome(double seconds)
    {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
        char chunk[65536];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        in.append(chunk, static_cast<size_t>(n));
        return true;
    }
    bool await(unsigned char wanted, double seconds)
    {
        unsigned char type = 0;
        std::string body;
        const double deadline = monoNow() + seconds;
        for (;;) {
            while (next(&type, &body))
                if ((type & 0xF0) == wanted) return true;
            if (monoNow() > deadline || !readSome(deadline - monoNow())) return false;
        }
    }
};

bool mqttConnect(Mqtt &c, int port, const std::string &id)
{
    c.fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
    std::string body;
    appendString(body, "MQTT");
    body += std::string("\x04\x02\x00\x3c", 4); // level 4, clean session, keep-alive 60 s
    appendString(body, id);
    return c.sendAll(packet(0x10, body)) && c.await(0x20, 10);
}

void mqttReceiver(int port, long count, int out)
{
    Mqtt c;
    if (!mqttConnect(c, port, "bench-sub")) _exit(3);
    std::string body("\x00\x01", 2);
    appendString(body, "b/mqtt");
    body.push_back(1); // QoS 1
    if (!c.sendAll(packet(0x82, body)) || !c.await(0x90, 10)) _exit(4);
    char ready = 'r';
    if (write(out, &ready, 1) != 1) _exit(6);
    Counter counter;
    counter.want = count;
    std::string acks;
    while (!counter.done()) {
        unsigned char type = 0;
        std::string p;
        while (c.next(&type, &p)) {
            if ((type & 0xF0) != 0x30) continue;
            const size_t topic = (static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]);
            acks += packet(0x40, p.substr(2 + topic, 2));
            counter.one();
        }
        if (!acks.empty() && !c.sendAll(acks)) break;
        acks.clear();
        if (!c.readSome(0.1) && counter.got > 0 && monoNow() - counter.last > kStall) break;
    }
    Report r = counter.report();
    if (write(out, &r, sizeof r) != sizeof r) _exit(7);
    _exit(0);
}

Report mqttRun(long count)
{
    Mosquitto broker;
    if (!broker.ready()) return {};
    int pipeFd[2];
    if (pipe(pipeFd) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
        close(pipeFd[0]);
        mqttReceiver(broker.port(), count, pipeFd[1]);
    }
    close(pipeFd[1]);
    Report r;
    char ready = 0;
    Mqtt pub;
    if (zinqtest::readWithin(pipeFd[0], &ready, 1, 30) &&
        mqttConnect(pub, broker.port(), "bench-pub")) {
        std::string payload(kPayload, 'p');
        // Publishes as the socket takes them and reads the PUBACKs meanwhile.
        std::string pending;
        long sent = 0;
        while (sent < count) {
            while (pending.size() < 65536 && sent < count) {
                std::string body;
                appendString(body, "b/mqtt");
                const unsigned id = static_cast<unsigned>(sent % 65535) + 1;
                body.push_back(static_cast<char>(id >> 8));
                body.push_back(static_cast<char>(id & 255));
                pending += packet(0x32, body + payload);
                ++sent;
            }
            if (!pub.sendAll(pending)) break;
            pending.clear();
            while (pub.readSome(0)) pub.in.clear();
        }
        zinqtest::readWithin(pipeFd[0], &r, sizeof r, 600);
    }
    if (pub.fd >= 0) close(pub.fd);
    close(pipeFd[0]);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return r;
}

void line(const char *what, const Report &r, long of = kCount)
{
    printf("%-52s %10.0f msgs/s (%ld of %ld)\n", what, r.rate(), r.count, of);
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    // BENCH_CM_ROWS="certified,ledger" runs those rows alone (for profiling one road): plain,
    // certified, loss, ledger, sync, mqtt. Rows left out print 0.
    const char *rows = getenv("BENCH_CM_ROWS");
    auto runs = [rows](const char *row) {
        if (rows == nullptr) return true;
        const std::string all = std::string(",") + rows + ",";
        return all.find(std::string(",") + row + ",") != std::string::npos;
    };
    const bool mqtt = system("command -v mosquitto >/dev/null 2>&1") == 0;
    const Report plain = runs("plain") ? zinqRun(Mode::PLAIN, kCount) : Report{};
    const Report certified = runs("certified") ? zinqRun(Mode::CERTIFIED, kCount) : Report{};
    const Report lossy = runs("loss") ? zinqRun(Mode::CERTIFIED_LOSS, kCount) : Report{};
    const Report ledger = runs("ledger") ? zinqRun(Mode::CERTIFIED_LEDGER, kCount) : Report{};
    const Report synced =
        runs("sync") ? zinqRun(Mode::CERTIFIED_LEDGER_SYNC, kSyncCount) : Report{};
    const Report qos1 = mqtt && runs("mqtt") ? mqttRun(kCount) : Report{};
    printf("1 publisher -> 1 listener, %zu-byte payloads, %ld messages, through a daemon on "
           "loopback\n",
           kPayload, kCount);
    line("zinq plain publishing (qzd)", plain);
    line("zinq certified (qzd)", certified);
    line("zinq certified, 1% dropped at the publisher (qzd)", lossy);
    line("zinq certified, publisher with a ledger (qzd)", ledger);
    line("zinq certified, ledger with synchronous writes (qzd)", synced, kSyncCount);
    if (mqtt)
        line("MQTT QoS 1 (mosquitto)", qos1);
    else
        printf("MQTT QoS 1: mosquitto is not installed (bench/run.sh installs it)\n");
    auto ratio = [](const Report &a, const Report &b) {
        return b.rate() > 0 ? a.rate() / b.rate() : 0.0;
    };
    printf("\ncertified / plain, same run:               %.2f\n", ratio(certified, plain));
    if (mqtt) printf("certified / MQTT QoS 1 (mosquitto):        %.2f\n", ratio(certified, qos1));
    printf("certified with 1%% dropped / certified:     %.2f\n", ratio(lossy, certified));
    printf("certified with a ledger / no ledger:        %.2f\n", ratio(ledger, certified));
    printf("ledger with sync / no ledger:               %.2f\n", ratio(synced, certified));
    return 0;
}
