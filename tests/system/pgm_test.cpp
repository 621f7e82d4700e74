// The PGM builds across hosts: qzd-pgm daemons in network namespaces (tests/support/netns.h)
// carry multicast over PGM on raw IP and point-to-point traffic over reliable unicast; the
// clients are libzinq applications. An outside decoder (tshark's PGM dissector) reads what
// went over the wire.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/netns.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Cluster;


constexpr const char *kProgram = "qzd-pgm";
constexpr const char *kGroup = "239.231.2.1";
constexpr const char *kService = "7641";
constexpr const char *kLoss = "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST";

std::string env(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

bool exists(const std::string &path)
{
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

void touch(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f != nullptr) fclose(f);
}

std::vector<std::string> lines(const zinqtest::ChildRun &child)
{
    std::vector<std::string> out;
    std::stringstream in(child.result());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A client of a host's daemon running a child test of this program ("MultiHostClient.Run" of
// the multi-host tests, or the request/reply pair below); stopped through its stop file.
struct Client {
    zinqtest::TempDir files;
    zinqtest::ChildRun child;
    Client(Cluster &cluster, int host, const std::string &test,
           std::vector<std::pair<std::string, std::string>> env)
    {
        env.push_back({"ZINQ_TEST_GO", files.file("go")});
        env.push_back({"ZINQ_TEST_STOP", files.file("stop")});
        cluster.runClient(child, host, test, env);
    }
    ~Client() { stop(); }
    void go() { touch(files.file("go")); }
    int stop()
    {
        touch(files.file("stop"));
        return child.wait(60);
    }
    bool waitFor(const std::string &wanted, double seconds = 60)
    {
        return zinqtest::waitFor(
            [&] {
                for (const auto &line : lines(child))
                    if (line == wanted) return true;
                return false;
            },
            seconds);
    }
    std::string report() const { return child.result() + child.out() + child.err(); }
};

std::vector<zinq_u32> numbers(const Client &client, const std::string &subject)
{
    std::vector<zinq_u32> out;
    for (const auto &line : lines(client.child))
        if (line.compare(0, subject.size() + 3, subject + " n=") == 0)
            out.push_back(
                static_cast<zinq_u32>(strtoul(line.c_str() + subject.size() + 3, nullptr, 10)));
    return out;
}

std::vector<zinq_u32> range(zinq_u32 first, zinq_u32 last)
{
    std::vector<zinq_u32> out;
    for (zinq_u32 n = first; n <= last; n++) out.push_back(n);
    return out;
}

// Every daemon of the cluster ends cleanly when told to: status 0, no sanitizer report.
void stopDaemons(Cluster &cluster)
{
    for (int h = 0; h < cluster.hosts(); h++) {
        zinqtest::Daemon &d = cluster.daemon(h);
        EXPECT_EQ(d.stop(SIGTERM), 0) << h << d.log() << d.err();
        EXPECT_EQ(d.err().find("runtime error"), std::string::npos) << d.err();
        EXPECT_EQ(d.err().find("Sanitizer"), std::string::npos) << d.err();
    }
}

// tshark capturing PGM on a host's interface into a file, ended (by its id) on stop().
struct Capture {
    pid_t pid = -1;
    bool capturing = false;
    zinqtest::TempDir dir;
    std::string file;
    Capture(const std::string &netns)
    {
        chmod(dir.path().c_str(), 0777);
        file = dir.file("pgm.pcap");
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("ip", "ip", "netns", "exec", netns.c_str(), "tshark", "-q", "-i", "eth0", "-f",
                   "ip proto 113", "-w", file.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // Capturing once the file exists. tshark's start is long work of its own, which a busy
        // machine stretches: waited for while tshark is still at it.
        capturing = zinqtest::waitWhileWorking(pid, [&] { return exists(file); });
    }
    void stop()
    {
        if (pid <= 0) return;
        kill(pid, SIGINT);
        int status = 0;
        // It writes out what it holds before it ends: given the time it works for.
        if (!zinqtest::waitWhileWorking(pid, [&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        pid = -1;
    }
    ~Capture() { stop(); }
    std::string read(const std::string &options) const
    {
        return zinqtest::shellOutput("tshark -n -r " + file +
                                     " -o pgm.check_checksum:TRUE " + options + " 2>/dev/null");
    }
};

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at++) n++;
    return n;
}

// A publisher on A, subscribers on B and C: every message arrives once and in order, also when
// a fifth of the PGM packets reaching B are lost and NAKs, NCFs and RDATA repair the gaps.
// What B saw on the wire decodes with tshark: no malformed packet, no bad checksum.
TEST(PgmHosts, EveryMessageArrivesOnceInOrderAlsoWithLoss)
{
    ZINQ_NEEDS_NAMESPACES();
    constexpr zinq_u32 kCount = 2000;
    for (double loss : {0.0, 20.0}) {
        SCOPED_TRACE(loss);
        Cluster cluster(3);
        ASSERT_TRUE(cluster.ok());
        for (int h = 0; h < 3; h++) cluster.startDaemon(h, {"-reliability", "30"}, kProgram);
        std::vector<std::unique_ptr<Client>> subscribers;
        for (int h = 1; h < 3; h++)
            subscribers.push_back(std::make_unique<Client>(
                cluster, h, "MultiHostClient.Run",
                std::vector<std::pair<std::string, std::string>>{
                    {"ZINQ_TEST_SERVICE", kService},
                    {"ZINQ_TEST_NETWORK", cluster.networkSpec(h, kGroup)},
                    {"ZINQ_TEST_LISTEN", std::string("t.x,") + kLoss}}));
        for (auto &s : subscribers) ASSERT_TRUE(s->waitFor("ready")) << s->report() << cluster.logs();
        std::unique_ptr<Capture> capture;
        if (loss > 0) {
            capture = std::make_unique<Capture>(cluster.netns(1));
            ASSERT_TRUE(capture->capturing) << "tshark did not start capturing";
        }
        Client publisher(cluster, 0, "MultiHostClient.Run",
                         {{"ZINQ_TEST_SERVICE", kService},
                          {"ZINQ_TEST_NETWORK", cluster.networkSpec(0, kGroup)},
                          {"ZINQ_TEST_PUBLISH", "t.x"},
                          {"ZINQ_TEST_COUNT", std::to_string(kCount)},
                          // every tenth of a packet's worth: batches, and fragments for none
                          {"ZINQ_TEST_SIZE", "120"}});
        ASSERT_TRUE(publisher.waitFor("ready")) << publisher.report() << cluster.logs();
        // The loss begins once B has heard of the publisher's session: its daemon sends the
        // session's first SPM as the publisher joins. A receiver starts a source's stream at the
        // first packet it hears of it and asks for nothing before that, so had the drop taken
        // that SPM and the first data packets, B would start at a later message.
        if (loss > 0) {
            ASSERT_TRUE(cluster.dropRandomProtocol(1, 113, loss));
        }
        publisher.go();
        for (auto &s : subscribers) {
            // Given up only after a minute without a new message, so that a loaded machine's
            // slower stream is waited out (the repairs and give-ups take far less).
            EXPECT_TRUE(zinqtest::waitForProgress([&] { return numbers(*s, "t.x").size(); },
                                                      kCount, 60))
                << s->report() << cluster.logs();
            EXPECT_EQ(numbers(*s, "t.x"), range(1, kCount));
            EXPECT_TRUE(numbers(*s, kLoss).empty());
        }
        if (capture) {
            capture->stop();
            const std::string types = capture->read("-T fields -e pgm.hdr.type");
            EXPECT_GT(count(types, "0x04"), 0u) << "ODATA";
            EXPECT_GT(count(types, "0x05"), 0u) << "RDATA";
            EXPECT_GT(count(types, "0x0a"), 0u) << "NCF";
            EXPECT_GT(count(types, "0x00"), 0u) << "SPM";
            const std::string full = capture->read("-V");
            EXPECT_EQ(full.find("Malformed"), std::string::npos);
            EXPECT_EQ(full.find("[Checksum Status: Bad]"), std::string::npos);
            EXPECT_EQ(count(full, "[Checksum Status: Good]"), count(types, "\n"));
            // Everything but ODATA carries the Router Alert option.
            const std::string alert =
                capture->read("-T fields -e pgm.hdr.type -e ip.opt.type");
            std::stringstream in(alert);
            for (std::string line; std::getline(in, line);)
                EXPECT_EQ(line.find("0x04") == 0, line.find("148") == std::string::npos) << line;
        }
        EXPECT_EQ(publisher.stop(), 0) << publisher.report();
        for (auto &sub : subscribers) EXPECT_EQ(sub->stop(), 0) << sub->report();
        stopDaemons(cluster);
    }
}

// ---- request and reply ----

// A child client's opening: its result file, the library, a transport to its host's daemon on
// the service and network it was given and, when asked, a queue.
void openClient(FILE *&out, zinqTransport &transport, zinqQueue *queue = nullptr)
{
    out = fopen(env("ZINQ_TEST_RESULT").c_str(), "a");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Create(&transport, env("ZINQ_TEST_SERVICE").c_str(),
                                   env("ZINQ_TEST_NETWORK").c_str(),
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
    if (queue != nullptr) {
        ASSERT_EQ(zinqQueue_Create(queue), ZINQ_OK);
    }
}

TEST(PgmClient, Reply)
{
    ZINQ_CHILD_ONLY();
    FILE *out = nullptr;
    zinqTransport transport = 0;
    zinqQueue queue = 0;
    ASSERT_NO_FATAL_FAILURE(openClient(out, transport, &queue));
    struct State {
        zinqTransport transport;
        int answered = 0;
    } state{transport};
    zinqEvent event = 0;
    ASSERT_EQ(zinqEvent_CreateListener(
                  &event, queue,
                  [](zinqEvent, zinqMsg request, void *closure) {
                      auto *s = static_cast<State *>(closure);
                      zinq_u32 n = 0;
                      zinqMsg_GetU32Ex(request, "n", &n, 0);
                      zinqMsg reply = nullptr;
                      zinqMsg_Create(&reply);
                      zinqMsg_AddU32Ex(reply, "n", n * 10, 0);
                      if (zinqTransport_SendReply(s->transport, reply, request) == ZINQ_OK)
                          s->answered++;
                      zinqMsg_Destroy(reply);
                  },
                  transport, "rr.q", &state),
              ZINQ_OK);
    fprintf(out, "ready\n");
    fflush(out);
    const std::string stop = env("ZINQ_TEST_STOP");
    while (!exists(stop)) zinqQueue_TimedDispatch(queue, 0.05);
    fprintf(out, "answered %d\n", state.answered);
    fclose(out);
    zinq_Close();
}

TEST(PgmClient, Request)
{
    ZINQ_CHILD_ONLY();
    FILE *out = nullptr;
    zinqTransport transport = 0;
    ASSERT_NO_FATAL_FAILURE(openClient(out, transport));
    fprintf(out, "ready\n");
    fflush(out);
    const std::string go = env("ZINQ_TEST_GO");
    ASSERT_TRUE(zinqtest::waitFor([&] { return exists(go); }, 120));
    const zinq_u32 total = static_cast<zinq_u32>(atoi(env("ZINQ_TEST_COUNT").c_str()));
    for (zinq_u32 n = 1; n <= total; n++) {
        zinqMsg request = nullptr, reply = nullptr;
        zinqMsg_Create(&request);
        zinqMsg_SetSendSubject(request, "rr.q");
        zinqMsg_AddU32Ex(request, "n", n, 0);
        zinq_status s = zinqTransport_SendRequest(transport, request, &reply, 10);
        zinqMsg_Destroy(request);
        zinq_u32 answer = 0;
        if (s == ZINQ_OK) {
            zinqMsg_GetU32Ex(reply, "n", &answer, 0);
            zinqMsg_Destroy(reply);
        }
        fprintf(out, "reply %u %u\n", n, answer);
        fflush(out);
    }
    fprintf(out, "done\n");
    fflush(out);
    const std::string stop = env("ZINQ_TEST_STOP");
    zinqtest::waitFor([&] { return exists(stop); }, 120);
    fclose(out);
    zinq_Close();
}

// Requests from a client on A reach a replier on B through the PGM multicast; every reply comes
// back to A's inbox over reliable unicast: straight from client to client when the service
// names a port, else (the default service, port 7550) from B's daemon to A's daemon, through
// their point-to-point engines.
TEST(PgmHosts, InboxRequestsAreAnsweredAcrossHosts)
{
    ZINQ_NEEDS_NAMESPACES();
    constexpr int kRequests = 50;
    for (const char *service : {kService, ""}) {
        SCOPED_TRACE(service);
        Cluster cluster(2);
        ASSERT_TRUE(cluster.ok());
        for (int h = 0; h < 2; h++) cluster.startDaemon(h, {"-reliability", "10"}, kProgram);
        Client replier(cluster, 1, "PgmClient.Reply",
                       {{"ZINQ_TEST_SERVICE", service},
                        {"ZINQ_TEST_NETWORK", cluster.networkSpec(1, kGroup)}});
        ASSERT_TRUE(replier.waitFor("ready")) << replier.report() << cluster.logs();
        Client requester(cluster, 0, "PgmClient.Request",
                         {{"ZINQ_TEST_SERVICE", service},
                          {"ZINQ_TEST_NETWORK", cluster.networkSpec(0, kGroup)},
                          {"ZINQ_TEST_COUNT", std::to_string(kRequests)}});
        ASSERT_TRUE(requester.waitFor("ready")) << requester.report() << cluster.logs();
        requester.go();
        ASSERT_TRUE(requester.waitFor("done", 240)) << requester.report() << cluster.logs();
        for (int n = 1; n <= kRequests; n++)
            EXPECT_TRUE(requester.waitFor(
                "reply " + std::to_string(n) + " " + std::to_string(n * 10), 1))
                << n << requester.report() << replier.report() << cluster.logs();
        EXPECT_EQ(requester.stop(), 0);
        EXPECT_EQ(replier.stop(), 0);
        EXPECT_TRUE(replier.waitFor("answered " + std::to_string(kRequests), 1))
            << replier.report();
        if (service[0] == '\0') {
            // Both daemons' point-to-point engines are bound on the default port, 7550.
            for (int h = 0; h < 2; h++) {
                const std::string udp = zinqtest::shellOutput(
                    "ip netns exec " + cluster.netns(h) + " cat /proc/net/udp");
                EXPECT_NE(udp.find(":1D7E "), std::string::npos) << udp;
            }
        }
        stopDaemons(cluster);
    }
}

// A listener that writes every message it gets: the subject, then "n", "lost" and the
// advisory's description when the message has them.
TEST(PgmClient, Listen)
{
    ZINQ_CHILD_ONLY();
    FILE *out = nullptr;
    zinqTransport transport = 0;
    zinqQueue queue = 0;
    ASSERT_NO_FATAL_FAILURE(openClient(out, transport, &queue));
    std::stringstream subjects(env("ZINQ_TEST_LISTEN"));
    for (std::string subject; std::getline(subjects, subject, ',');) {
        zinqEvent event = 0;
        ASSERT_EQ(zinqEvent_CreateListener(
                      &event, queue,
                      [](zinqEvent, zinqMsg message, void *closure) {
                          const char *subject = nullptr, *description = nullptr;
                          if (zinqMsg_GetSendSubject(message, &subject) != ZINQ_OK) return;
                          std::string line = subject;
                          zinq_u32 n = 0;
                          zinq_i32 lost = 0;
                          if (zinqMsg_GetU32Ex(message, "n", &n, 0) == ZINQ_OK)
                              line += " n=" + std::to_string(n);
                          if (zinqMsg_GetI32Ex(message, "lost", &lost, 0) == ZINQ_OK)
                              line += " lost=" + std::to_string(lost);
                          if (zinqMsg_GetStringEx(message, "ADV_DESC", &description, 0) == ZINQ_OK)
                              line += std::string(" desc=") + description;
                          FILE *file = static_cast<FILE *>(closure);
                          fprintf(file, "%s\n", line.c_str());
                          fflush(file);
                      },
                      transport, subject.c_str(), out),
                  ZINQ_OK);
    }
    // Subscriptions are in force once a message of our own comes back.
    bool back = false;
    zinqEvent self = 0;
    ASSERT_EQ(zinqEvent_CreateListener(
                  &self, queue, [](zinqEvent, zinqMsg, void *c) { *static_cast<bool *>(c) = true; },
                  transport, "_LOCAL.pgmsync", &back),
              ZINQ_OK);
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    zinqMsg_SetSendSubject(m, "_LOCAL.pgmsync");
    zinqTransport_Send(transport, m);
    zinqMsg_Destroy(m);
    ASSERT_TRUE(zinqtest::waitFor(
        [&] {
            zinqQueue_TimedDispatch(queue, 0.01);
            return back;
        },
        30));
    fprintf(out, "ready\n");
    fflush(out);
    const std::string stop = env("ZINQ_TEST_STOP");
    while (!exists(stop)) zinqQueue_TimedDispatch(queue, 0.05);
    fclose(out);
    zinq_Close();
}

// Packets the source no longer holds when B asks for them: B's clients are told the loss
// (DATALOSS.INBOUND.BCAST with the count and the engine's description) and delivery goes on
// with what follows.
TEST(PgmHosts, APermanentLossIsReportedToTheClientsAndDeliveryGoesOn)
{
    ZINQ_NEEDS_NAMESPACES();
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    for (int h = 0; h < 2; h++) cluster.startDaemon(h, {"-reliability", "2"}, kProgram);
    Client listener(cluster, 1, "PgmClient.Listen",
                    {{"ZINQ_TEST_SERVICE", kService},
                     {"ZINQ_TEST_NETWORK", cluster.networkSpec(1, kGroup)},
                     {"ZINQ_TEST_LISTEN", std::string("t.a,t.b,t.c,") + kLoss}});
    ASSERT_TRUE(listener.waitFor("ready")) << listener.report() << cluster.logs();
    auto publish = [&](const char *subject) {
        auto publisher = std::make_unique<Client>(
            cluster, 0, "MultiHostClient.Run",
            std::vector<std::pair<std::string, std::string>>{
                {"ZINQ_TEST_SERVICE", kService},
                {"ZINQ_TEST_NETWORK", cluster.networkSpec(0, kGroup)},
                {"ZINQ_TEST_PUBLISH", subject},
                {"ZINQ_TEST_COUNT", "10"},
                {"ZINQ_TEST_SIZE", "100"}});
        EXPECT_TRUE(publisher->waitFor("ready")) << publisher->report();
        publisher->go();
        EXPECT_TRUE(publisher->waitFor("go")) << publisher->report();
        return publisher;
    };
    auto first = publish("t.a");
    ASSERT_TRUE(listener.waitFor("t.a n=10")) << listener.report() << cluster.logs();
    // Everything reaching B is lost while t.b is sent and until A has let it go.
    ASSERT_TRUE(cluster.dropRandomProtocol(1, 113, 100));
    auto second = publish("t.b");
    zinqtest::waitFor([] { return false; }, 4);
    ASSERT_TRUE(cluster.clearLoss(1));
    auto third = publish("t.c");
    ASSERT_TRUE(listener.waitFor("t.c n=10", 30)) << listener.report() << cluster.logs();
    const std::string text = listener.child.result();
    EXPECT_EQ(text.find("t.b n="), std::string::npos) << text;
    // One report (or a first one and a sum a second later) of the packets given up; it goes
    // to the clients beside the data, which comes through the network's own thread.
    const std::string description = " desc=dataloss: remote daemon already timed out the data";
    const size_t at = text.find(std::string(kLoss) + " lost=");
    ASSERT_NE(at, std::string::npos) << text << cluster.logs();
    EXPECT_NE(text.find(description, at), std::string::npos) << text;
    EXPECT_GE(atoi(text.c_str() + at + strlen(kLoss) + 6), 1) << text;
    for (auto *publisher : {first.get(), second.get(), third.get()}) EXPECT_EQ(publisher->stop(), 0);
    EXPECT_EQ(listener.stop(), 0);
    stopDaemons(cluster);
}

// An ODATA packet of `payload` bytes from 10.231.0.1 (session 0x01020304, service 7641) with
// a right checksum, or with `checksum` written in its place.
std::vector<uint8_t> odata(size_t payload, int checksum = -1)
{
    std::vector<uint8_t> p(24 + payload, 0x5A);
    const uint8_t header[24] = {0x02, 0x01, 0x1D, 0xD9, 0x04, 0x00, 0x00, 0x00, 10, 231, 0, 1,
                                0x04, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                0x01};
    std::copy(header, header + 24, p.begin());
    p[14] = static_cast<uint8_t>(payload >> 8);
    p[15] = static_cast<uint8_t>(payload);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < p.size(); i += 2) sum += (p[i] << 8) | p[i + 1];
    if (p.size() % 2 != 0) sum += p.back() << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t value = checksum >= 0 ? static_cast<uint16_t>(checksum)
                                   : static_cast<uint16_t>(~sum == 0 ? 0xFFFF : ~sum);
    p[6] = static_cast<uint8_t>(value >> 8);
    p[7] = static_cast<uint8_t>(value);
    return p;
}

// Raw PGM from another host: a packet too short to hold a PGM header and its body, and ODATA
// whose checksum does not add up or is 0, are each logged and dropped.
TEST(PgmHosts, MalformedPacketsAndBadChecksumsAreLoggedAndDropped)
{
    ZINQ_NEEDS_NAMESPACES();
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    for (int h = 0; h < 2; h++) cluster.startDaemon(h, {}, kProgram);
    int raw = zinqtest::openSocketIn(cluster.netns(0), AF_INET, SOCK_RAW, 113);
    ASSERT_GE(raw, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, "10.231.0.2", &to.sin_addr);
    auto send = [&](const std::vector<uint8_t> &packet) {
        sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    };
    std::vector<uint8_t> good = odata(40);
    std::vector<uint8_t> spoilt = good;
    spoilt.back() ^= 1;
    const std::string log0 = "discarding packet with bad checksum from 10.231.0.1, length = 64.";
    const std::string log1 = "received malformed packet from 10.231.0.1: proto = 113, length = 20.";
    const std::string log2 = "discarding packet with bad checksum from 10.231.0.1, length = 44.";
    send(spoilt);
    send(std::vector<uint8_t>(20, 0));
    send(odata(20, 0)); // ODATA is always verified: 0 is no checksum for it
    send(good);         // taken (and dropped later: no service on its port)
    EXPECT_TRUE(zinqtest::waitFor(
        [&] {
            const std::string log = cluster.daemon(1).log();
            return log.find(log0) != std::string::npos && log.find(log1) != std::string::npos &&
                   log.find(log2) != std::string::npos;
        },
        20))
        << cluster.daemon(1).log();
    close(raw);
    // The good packet of the same length was taken.
    EXPECT_EQ(count(cluster.daemon(1).log(), "length = 64."), 1u) << cluster.daemon(1).log();
    stopDaemons(cluster);
}

// The test options drop received PGM packets too: -loss logs its rate, -start-blackout its end.
TEST(PgmHosts, LossAndBlackoutOptionsDropReceivedPackets)
{
    ZINQ_NEEDS_NAMESPACES();
    Cluster cluster(3);
    ASSERT_TRUE(cluster.ok());
    cluster.startDaemon(0, {}, kProgram);
    zinqtest::Daemon &lossy = cluster.startDaemon(1, {"-loss", "100"}, kProgram);
    zinqtest::Daemon &dark =
        cluster.startDaemon(2, {"-reliability", "1", "-start-blackout", "0.01"}, kProgram);
    ASSERT_TRUE(lossy.ready() && dark.ready()) << lossy.log() << dark.log();
    int raw = zinqtest::openSocketIn(cluster.netns(0), AF_INET, SOCK_RAW, 113);
    ASSERT_GE(raw, 0);
    const std::vector<uint8_t> packet = odata(40, 0x1234); // dropped before it is looked at
    // The blackout lasts the reliability and 15 seconds from its start.
    EXPECT_TRUE(zinqtest::waitFor(
        [&] {
            for (const char *host : {"10.231.0.2", "10.231.0.3"}) {
                struct sockaddr_in to = {};
                to.sin_family = AF_INET;
                inet_pton(AF_INET, host, &to.sin_addr);
                sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&to),
                       sizeof to);
            }
            zinqtest::waitFor([] { return false; }, 0.2);
            return lossy.log().find("WARNING: packet-loss rate of 100.000%") != std::string::npos &&
                   dark.log().find("WARNING: Blackout over.") != std::string::npos;
        },
        60))
        << lossy.log() << dark.log();
    close(raw);
    // Nothing reached the checksum check of the lossy daemon.
    EXPECT_EQ(lossy.log().find("bad checksum"), std::string::npos) << lossy.log();
    stopDaemons(cluster);
}

// Two services on one group and interface: the group is joined once on the raw receive socket
// and stays joined until the last of their networks is gone.
TEST(PgmHosts, TwoNetworksOnOneGroupJoinItOnceAndKeepItUntilBothAreGone)
{
    ZINQ_NEEDS_NAMESPACES();
    Cluster cluster(1);
    ASSERT_TRUE(cluster.ok());
    zinqtest::Daemon &daemon = cluster.startDaemon(0, {"-reliability", "1"}, kProgram);
    ASSERT_TRUE(daemon.ready()) << daemon.log() << daemon.err();
    char hex[16];
    snprintf(hex, sizeof hex, "%08X", inet_addr(kGroup));
    auto joins = [&] { return count(cluster.igmp(0), hex); };
    auto client = [&](const char *service) {
        return std::make_unique<Client>(
            cluster, 0, "MultiHostClient.Run",
            std::vector<std::pair<std::string, std::string>>{
                {"ZINQ_TEST_SERVICE", service}, {"ZINQ_TEST_NETWORK", cluster.networkSpec(0, kGroup)}});
    };
    auto one = client("7641");
    auto two = client("7642");
    ASSERT_TRUE(one->waitFor("ready") && two->waitFor("ready")) << one->report() << two->report();
    EXPECT_EQ(joins(), 1u) << cluster.igmp(0);
    EXPECT_EQ(one->stop(), 0);
    one.reset();
    // A network goes the reliability and 5 seconds after its last client.
    zinqtest::waitFor([] { return false; }, 8);
    EXPECT_EQ(joins(), 1u) << cluster.igmp(0);
    EXPECT_EQ(two->stop(), 0);
    two.reset();
    EXPECT_TRUE(zinqtest::waitFor([&] { return joins() == 0; }, 15)) << cluster.igmp(0);
    stopDaemons(cluster);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
