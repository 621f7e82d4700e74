// The reliable datagram engine between daemons on several hosts (tests/support/netns.h).
// Point-to-point: replies to requests travel from the replier's daemon to the requester's over
// the engine's own point-to-point protocol (the clients name no peering port, so their own
// point-to-point engines stay off), also under loss; a silent peer is given up, a number that
// never arrives is given up, and both are reported to the clients. Retransmission control: a
// receiver under heavy loss is shed by the sender and stops asking, and both say so.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/localsync.h"
#include "support/netns.h"
#include "support/stopped.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Cluster;


constexpr const char *kService = "7632";
constexpr uint16_t kServicePort = 7632;
constexpr const char *kGroup = "239.231.2.1";
constexpr const char *kOutboundLoss = "_QZ.ERROR.SYSTEM.DATALOSS.OUTBOUND.PTP";
constexpr const char *kInboundLoss = "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.PTP";

// ---- the client the tests run in a host (PtpClient.Run) ----
//
// Its environment: ZINQ_TEST_SERVICE and ZINQ_TEST_NETWORK of its transport; ZINQ_TEST_LISTEN,
// subjects (comma-separated) listened to from the start; ZINQ_TEST_INBOX set: it makes an inbox,
// listens to it and writes "inbox <subject>"; ZINQ_TEST_REPLY, a subject whose messages it
// answers with their "n" and ZINQ_TEST_SIZE bytes of payload; ZINQ_TEST_GO, a file it waits for
// before it sends ZINQ_TEST_COUNT messages ("n" from 1, and the payload) to the subject the
// file holds, or else ZINQ_TEST_PUBLISH, with its inbox as their reply subject; ZINQ_TEST_STOP, a file that ends it.
// It writes "ready" once its subscriptions are in force, "go" once its messages are sent, and
// one line per message received: the subject, then "n", "host" and "lost" when it has them.
// ZINQ_TEST_PACE: seconds between two messages sent (0: all at once); ZINQ_TEST_RELIABILITY:
// the reliability time (seconds) it asks for.

std::string env(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

bool exists(const std::string &path)
{
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

constexpr const char *kSyncSubject = "_LOCAL.zqsync";

struct ClientState {
    FILE *out = nullptr;
    bool synced = false;
    zinqTransport transport = 0;
    std::string replySubject;
    std::vector<zinq_u8> payload;
};

void onMessage(zinqEvent, zinqMsg message, void *closure)
{
    auto *state = static_cast<ClientState *>(closure);
    const char *subject = nullptr;
    if (zinqMsg_GetSendSubject(message, &subject) != ZINQ_OK) return;
    if (strcmp(subject, kSyncSubject) == 0) {
        state->synced = true;
        return;
    }
    zinq_u32 n = 0;
    bool numbered = zinqMsg_GetU32Ex(message, "n", &n, 0) == ZINQ_OK;
    if (subject == state->replySubject) {
        zinqMsg reply = nullptr;
        if (zinqMsg_Create(&reply) != ZINQ_OK) return;
        zinqMsg_AddU32Ex(reply, "n", n, 0);
        if (!state->payload.empty())
            zinqMsg_AddOpaqueEx(reply, "p", state->payload.data(),
                                static_cast<zinq_u32>(state->payload.size()), 0);
        zinqTransport_SendReply(state->transport, reply, message);
        zinqMsg_Destroy(reply);
        return;
    }
    std::string line = subject;
    const char *host = nullptr;
    zinq_i32 lost = 0;
    if (numbered) line += " n=" + std::to_string(n);
    if (zinqMsg_GetStringEx(message, "host", &host, 0) == ZINQ_OK) line += std::string(" host=") + host;
    if (zinqMsg_GetI32Ex(message, "lost", &lost, 0) == ZINQ_OK) line += " lost=" + std::to_string(lost);
    fprintf(state->out, "%s\n", line.c_str());
    fflush(state->out);
}

void writeLine(ClientState &state, const std::string &line)
{
    fprintf(state.out, "%s\n", line.c_str());
    fflush(state.out);
}

TEST(PtpClient, Run)
{
    ZINQ_CHILD_ONLY();
    ClientState state;
    state.out = fopen(env("ZINQ_TEST_RESULT").c_str(), "a");
    ASSERT_NE(state.out, nullptr);
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Create(&state.transport, env("ZINQ_TEST_SERVICE").c_str(),
                                   env("ZINQ_TEST_NETWORK").c_str(),
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
    if (!env("ZINQ_TEST_RELIABILITY").empty()) {
        ASSERT_EQ(zinqTransport_RequestReliability(state.transport,
                                                   atof(env("ZINQ_TEST_RELIABILITY").c_str())),
                  ZINQ_OK);
    }
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    state.replySubject = env("ZINQ_TEST_REPLY");
    state.payload.resize(static_cast<size_t>(atoi(env("ZINQ_TEST_SIZE").c_str())));
    std::vector<std::string> subjects = split(env("ZINQ_TEST_LISTEN"));
    subjects.push_back(kSyncSubject);
    if (!state.replySubject.empty()) subjects.push_back(state.replySubject);
    char inbox[256] = {};
    if (!env("ZINQ_TEST_INBOX").empty()) {
        ASSERT_EQ(zinqTransport_CreateInbox(state.transport, inbox, sizeof inbox), ZINQ_OK);
        subjects.push_back(inbox);
    }
    for (const auto &subject : subjects) {
        zinqEvent event = 0;
        ASSERT_EQ(zinqEvent_CreateListener(&event, queue, onMessage, state.transport,
                                           subject.c_str(), &state),
                  ZINQ_OK);
    }
    ASSERT_TRUE(zinqtest::syncLocal(state.transport, queue, kSyncSubject, state.synced));
    if (inbox[0] != '\0') writeLine(state, std::string("inbox ") + inbox);
    writeLine(state, "ready");

    const std::string go = env("ZINQ_TEST_GO"), stop = env("ZINQ_TEST_STOP");
    ASSERT_TRUE(zinqtest::dispatchWhile(
        queue, [&] { return go.empty() || exists(go) || exists(stop); }, 300));
    std::string publish = zinqtest::readFile(go);
    if (publish.empty()) publish = env("ZINQ_TEST_PUBLISH");
    const zinq_u32 count = static_cast<zinq_u32>(atoi(env("ZINQ_TEST_COUNT").c_str()));
    const double pace = atof(env("ZINQ_TEST_PACE").c_str());
    for (zinq_u32 n = 1; !publish.empty() && n <= count; n++) {
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        zinqMsg_SetSendSubject(m, publish.c_str());
        if (inbox[0] != '\0') zinqMsg_SetReplySubject(m, inbox);
        zinqMsg_AddU32Ex(m, "n", n, 0);
        if (!state.payload.empty())
            zinqMsg_AddOpaqueEx(m, "p", state.payload.data(),
                                static_cast<zinq_u32>(state.payload.size()), 0);
        ASSERT_EQ(zinqTransport_Send(state.transport, m), ZINQ_OK);
        zinqMsg_Destroy(m);
        if (pace > 0) usleep(static_cast<useconds_t>(pace * 1e6));
    }
    writeLine(state, "go");
    EXPECT_TRUE(zinqtest::dispatchWhile(queue, [&] { return exists(stop); }, 600));
    fclose(state.out);
    zinq_Close();
}

// ---- the tests ----

std::vector<std::string> lines(const zinqtest::ChildRun &child)
{
    std::vector<std::string> out;
    std::stringstream in(child.result());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The file appears with its text whole (written aside, then renamed): a client that sees it
// reads it at once.
void touch(const std::string &path, const std::string &text = "")
{
    const std::string aside = path + ".part";
    FILE *f = fopen(aside.c_str(), "w");
    if (f == nullptr) return;
    fputs(text.c_str(), f);
    fclose(f);
    rename(aside.c_str(), path.c_str());
}

// A client of a host's daemon, stopped (through its stop file) when it goes out of scope.
struct Client {
    zinqtest::TempDir files;
    zinqtest::ChildRun child;
    Client(Cluster &cluster, int host, std::vector<std::pair<std::string, std::string>> vars)
    {
        vars.push_back({"ZINQ_TEST_SERVICE", kService});
        vars.push_back({"ZINQ_TEST_NETWORK", cluster.networkSpec(host, kGroup)});
        vars.push_back({"ZINQ_TEST_GO", files.file("go")});
        vars.push_back({"ZINQ_TEST_STOP", files.file("stop")});
        cluster.runClient(child, host, "PtpClient.Run", vars);
    }
    ~Client() { stop(); }
    // Sends its messages, to `subject` when one is given.
    void go(const std::string &subject = "") { touch(files.file("go"), subject); }
    int stop()
    {
        touch(files.file("stop"));
        return child.wait(60);
    }
    bool has(const std::string &wanted) const
    {
        for (const auto &line : lines(child))
            if (line == wanted) return true;
        return false;
    }
    bool waitFor(const std::string &line, double seconds = 60)
    {
        return zinqtest::waitFor([&] { return has(line); }, seconds);
    }
    std::string inbox() const
    {
        for (const auto &line : lines(child))
            if (line.compare(0, 6, "inbox ") == 0) return line.substr(6);
        return "";
    }
    // How often each "n" arrived on a subject.
    std::map<zinq_u32, int> numbers(const std::string &subject) const
    {
        std::map<zinq_u32, int> out;
        for (const auto &line : lines(child))
            if (line.compare(0, subject.size() + 3, subject + " n=") == 0)
                out[static_cast<zinq_u32>(strtoul(line.c_str() + subject.size() + 3, nullptr, 10))]++;
        return out;
    }
    // The "n" of every message of a subject, in the order they arrived.
    std::vector<zinq_u32> arrived(const std::string &subject) const
    {
        std::vector<zinq_u32> out;
        for (const auto &line : lines(child))
            if (line.compare(0, subject.size() + 3, subject + " n=") == 0)
                out.push_back(static_cast<zinq_u32>(strtoul(line.c_str() + subject.size() + 3, nullptr, 10)));
        return out;
    }
    std::string report() const { return child.result() + child.out() + child.err(); }
};

// A point-to-point datagram as an observer saw it.
struct Ptp {
    bool fromPeer; // sent by the other host
    uint16_t type;
    uint32_t number;
};

std::vector<Ptp> pointToPoint(const zinqtest::Observer &observer, uint32_t peer)
{
    std::vector<Ptp> out;
    for (const auto &d : observer.datagrams()) {
        const auto &p = d.payload;
        if (p.size() < 24) continue;
        uint16_t type = static_cast<uint16_t>(p[16] << 8 | p[17]);
        if (type < 6 || type > 9) continue;
        uint32_t number = uint32_t(p[20]) << 24 | p[21] << 16 | p[22] << 8 | p[23];
        if (d.source == peer || d.destination == peer) out.push_back({d.source == peer, type, number});
    }
    return out;
}

// A requester on host A and a replier on host B: every one of 200 replies (two packets each)
// crosses from B's daemon to A's point-to-point, once, with and without a fifth of A's
// incoming datagrams lost. On the wire: the first packet to the new peer is an ack-me with 1000
// followed by data 1001, and with 25 packets in flight an ack-me follows the 25th and the next
// packet waits for the ack.
TEST(MultiHostPtp, RepliesCrossBetweenDaemonsAlsoUnderLoss)
{
    ZINQ_NEEDS_NAMESPACES();
    constexpr zinq_u32 kRequests = 200;
    for (double loss : {0.0, 20.0}) {
        Cluster cluster(2);
        ASSERT_TRUE(cluster.ok());
        for (int h = 0; h < 2; h++) cluster.startDaemon(h, {"-reliability", "20"});
        ASSERT_TRUE(cluster.daemon(0).ready() && cluster.daemon(1).ready()) << cluster.logs();
        zinqtest::Observer observer(cluster.netns(0), kServicePort);
        ASSERT_TRUE(observer.ok());
        if (loss > 0) {
            ASSERT_TRUE(cluster.dropRandom(0, kServicePort, loss));
        }
        Client replier(cluster, 1, {{"ZINQ_TEST_REPLY", "rr.q"}, {"ZINQ_TEST_SIZE", "2000"}});
        Client requester(cluster, 0,
                         {{"ZINQ_TEST_INBOX", "1"},
                          {"ZINQ_TEST_PUBLISH", "rr.q"},
                          {"ZINQ_TEST_COUNT", std::to_string(kRequests)}});
        ASSERT_TRUE(replier.waitFor("ready") && requester.waitFor("ready"))
            << replier.report() << requester.report() << cluster.logs();
        const std::string inbox = requester.inbox();
        ASSERT_FALSE(inbox.empty());
        requester.go();
        EXPECT_TRUE(zinqtest::waitFor(
            [&] { return requester.numbers(inbox).size() == kRequests; }, 240))
            << loss << "% " << requester.numbers(inbox).size() << cluster.logs();
        for (const auto &[n, times] : requester.numbers(inbox)) EXPECT_EQ(times, 1) << n;
        if (loss > 0) continue;

        std::vector<Ptp> wire;
        ASSERT_TRUE(zinqtest::waitFor(
            [&] {
                wire = pointToPoint(observer, cluster.addressValue(1));
                return wire.size() > 2 * kRequests;
            },
            10));
        std::vector<Ptp> fromB;
        for (const Ptp &p : wire)
            if (p.fromPeer) fromB.push_back(p);
        ASSERT_GE(fromB.size(), 2u);
        EXPECT_EQ(fromB[0].type, 7);
        EXPECT_EQ(fromB[0].number, 1000u);
        EXPECT_EQ(fromB[1].type, 6);
        EXPECT_EQ(fromB[1].number, 1001u);
        // A full window: data N, an ack-me for N, and N + 1 only after A's ack.
        bool windowSeen = false;
        for (size_t i = 1; i < wire.size() && !windowSeen; i++) {
            const Ptp &ackme = wire[i];
            if (!ackme.fromPeer || ackme.type != 7 || ackme.number == 1000) continue;
            size_t before = i;
            while (before-- > 0 && !(wire[before].fromPeer && wire[before].type == 6)) {}
            if (before >= wire.size() || wire[before].number != ackme.number) continue;
            bool acked = false;
            for (size_t j = i + 1; j < wire.size(); j++) {
                if (!wire[j].fromPeer && wire[j].type == 8) acked = true;
                if (wire[j].fromPeer && wire[j].type == 6 && wire[j].number == ackme.number + 1) {
                    windowSeen = acked;
                    break;
                }
            }
            break;
        }
        EXPECT_TRUE(windowSeen);
    }
}

// Host B sends to an inbox on A, whose daemon is stopped: B polls and gives up after 60 s,
// reporting the packets never acknowledged to its clients. B also sends to an inbox on C, where
// every copy of the second packet is lost: C naks it at once and every 4 s, gives it up on the
// 17th attempt and reports it, and delivery goes on behind it.
TEST(MultiHostPtp, SilentPeersAndMissingNumbersAreGivenUpAndReported)
{
    ZINQ_NEEDS_NAMESPACES();
    Cluster cluster(3);
    ASSERT_TRUE(cluster.ok());
    for (int h = 0; h < 3; h++) cluster.startDaemon(h, {"-reliability", "20"});
    for (int h = 0; h < 3; h++) ASSERT_TRUE(cluster.daemon(h).ready()) << cluster.logs();
    zinqtest::Observer wireB(cluster.netns(1), kServicePort);
    ASSERT_TRUE(wireB.ok());
    Client a(cluster, 0, {{"ZINQ_TEST_INBOX", "1"}});
    Client c(cluster, 2, {{"ZINQ_TEST_INBOX", "1"}, {"ZINQ_TEST_LISTEN", kInboundLoss}});
    // Three messages of 1000 bytes: one packet each.
    Client toA(cluster, 1,
               {{"ZINQ_TEST_COUNT", "3"},
                {"ZINQ_TEST_SIZE", "1000"},
                {"ZINQ_TEST_LISTEN", kOutboundLoss}});
    Client toC(cluster, 1, {{"ZINQ_TEST_COUNT", "3"}, {"ZINQ_TEST_SIZE", "1000"}});
    ASSERT_TRUE(a.waitFor("ready") && c.waitFor("ready") && toA.waitFor("ready") &&
                toC.waitFor("ready"))
        << a.report() << c.report() << toA.report() << cluster.logs();
    // C loses every copy of B's point-to-point data packet 1002 (type 6, this port; number).
    ASSERT_EQ(zinqtest::shell("ip netns exec " + cluster.netns(2) + " nft 'add rule ip zqloss " +
                              "input udp dport " + std::to_string(kServicePort) +
                              " @th,192,32 " + std::to_string((6u << 16) | kServicePort) +
                              " @th,224,32 1002 drop'"),
              0);
    // A's daemon goes silent, and is woken again whatever happens.
    struct Continue {
        pid_t pid;
        ~Continue() { zinqtest::signalProcess(pid, SIGCONT); }
    } wake{cluster.daemon(0).pid()};
    ASSERT_TRUE(zinqtest::stopProcess(wake.pid));
    toA.go(a.inbox());
    ASSERT_TRUE(toA.waitFor("go"));
    // One message a batch: C's second packet is the second message.
    toC.go(c.inbox());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.waitFor(c.inbox() + " n=1", 30)) << c.report() << cluster.logs();

    const std::string inboundLost =
        std::string(kInboundLoss) + " host=" + cluster.address(1) + " lost=1";
    EXPECT_TRUE(c.waitFor(inboundLost, 90)) << c.report() << cluster.logs();
    double inboundAfter =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GT(inboundAfter, 55) << inboundAfter;
    EXPECT_TRUE(c.waitFor(c.inbox() + " n=3", 10)) << c.report();
    EXPECT_FALSE(c.has(c.inbox() + " n=2"));

    // Lost: the packets sent (queued) minus those acknowledged. Only the first went on the
    // wire, behind the ack-me with 1000; then the polls at 0.4, 1.7, 8.7, 24.7 and 49.7 s,
    // and nothing after the give-up.
    const std::string outboundLost =
        std::string(kOutboundLoss) + " host=" + cluster.address(0) + " lost=3";
    EXPECT_TRUE(toA.waitFor(outboundLost, 30)) << toA.report() << cluster.logs();
    std::vector<Ptp> sentToA;
    for (const Ptp &p : pointToPoint(wireB, cluster.addressValue(0)))
        if (!p.fromPeer) sentToA.push_back(p);
    std::vector<std::pair<uint16_t, uint32_t>> kinds;
    for (const Ptp &p : sentToA) kinds.emplace_back(p.type, p.number);
    EXPECT_EQ(kinds, (std::vector<std::pair<uint16_t, uint32_t>>{
                         {7, 1000}, {6, 1001}, {7, 1001}, {7, 1001}, {7, 1001}, {7, 1001},
                         {7, 1001}}));
}

// Retransmission control: host B loses most of what A multicasts. Each side is shown with the
// other's control off, since with both on which of them acts first turns on how their timers
// interleave. A sender that tolerates 10 % sheds B's requests once B asks again for more than
// that share (its clients hear RETRANSMISSION.OUTBOUND.SUPPRESSED); a receiver that tolerates
// 10 % stops asking (its clients hear RETRANSMISSION.INBOUND.REQUEST_NOT_SENT). Once the loss
// is gone, everything A sends arrives.
TEST(MultiHostRxc, HeavyLossIsShedAndSuppressedAndServiceResumesAfterIt)
{
    ZINQ_NEEDS_NAMESPACES();
    constexpr const char *kShed = "_QZ.INFO.SYSTEM.RETRANSMISSION.OUTBOUND.SUPPRESSED";
    constexpr const char *kNotSent = "_QZ.INFO.SYSTEM.RETRANSMISSION.INBOUND.REQUEST_NOT_SENT";
    struct Case {
        const char *senderLoss, *receiverLoss; // -rxc-max-loss of A and of B
        bool shed;                             // A sheds (else B holds back)
    };
    for (const Case c : {Case{"10", "0", true}, Case{"0", "10", false}}) {
        SCOPED_TRACE(c.shed ? "the sender sheds" : "the receiver holds back");
        Cluster cluster(2);
        ASSERT_TRUE(cluster.ok());
        cluster.startDaemon(0, {"-reliability", "10", "-rxc-max-loss", c.senderLoss});
        cluster.startDaemon(1, {"-reliability", "10", "-rxc-max-loss", c.receiverLoss});
        ASSERT_TRUE(cluster.daemon(0).ready() && cluster.daemon(1).ready()) << cluster.logs();
        Client receiver(cluster, 1, {{"ZINQ_TEST_LISTEN", std::string("t.x,t.y,") + kNotSent}});
        Client sender(cluster, 0,
                      {{"ZINQ_TEST_LISTEN", kShed},
                       {"ZINQ_TEST_PUBLISH", "t.x"},
                       {"ZINQ_TEST_COUNT", "3000"},
                       {"ZINQ_TEST_SIZE", "1000"},
                       {"ZINQ_TEST_PACE", "0.004"}});
        ASSERT_TRUE(receiver.waitFor("ready") && sender.waitFor("ready"))
            << receiver.report() << sender.report() << cluster.logs();
        ASSERT_TRUE(cluster.dropRandom(1, kServicePort, 60));
        sender.go();
        auto seen = [](const Client &client, const std::string &subject) {
            for (const auto &line : lines(client.child))
                if (line.compare(0, subject.size(), subject) == 0) return true;
            return false;
        };
        const Client &acting = c.shed ? sender : receiver;
        EXPECT_TRUE(zinqtest::waitFor([&] { return seen(acting, c.shed ? kShed : kNotSent); }, 90))
            << acting.report() << cluster.logs();

        // The loss passes: a new stream of messages arrives whole.
        ASSERT_TRUE(cluster.clearLoss(1));
        ASSERT_TRUE(sender.waitFor("go", 60));
        Client later(cluster, 0,
                     {{"ZINQ_TEST_PUBLISH", "t.y"},
                      {"ZINQ_TEST_COUNT", "200"},
                      {"ZINQ_TEST_SIZE", "1000"},
                      {"ZINQ_TEST_PACE", "0.004"}});
        ASSERT_TRUE(later.waitFor("ready"));
        later.go();
        EXPECT_TRUE(zinqtest::waitFor([&] { return receiver.numbers("t.y").size() == 200; }, 60))
            << receiver.numbers("t.y").size() << cluster.logs();
        // The side whose control is off never acted.
        EXPECT_FALSE(seen(c.shed ? receiver : sender, c.shed ? kNotSent : kShed));
    }
}

// A client that asks for a lower reliability time than the daemon's: the daemon keeps the old
// one for one reliability period, then its null broadcasts carry the lower one.
TEST(MultiHostReliability, ALowerReliabilityReachesTheNullBroadcastsOnePeriodLater)
{
    ZINQ_NEEDS_NAMESPACES();
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    for (int h = 0; h < 2; h++) cluster.startDaemon(h, {"-reliability", "6"});
    ASSERT_TRUE(cluster.daemon(0).ready() && cluster.daemon(1).ready()) << cluster.logs();
    zinqtest::Observer wire(cluster.netns(1), kServicePort);
    ASSERT_TRUE(wire.ok());
    // The reliability carried by the null broadcasts of A seen so far, in order.
    auto carried = [&] {
        std::vector<double> out;
        for (const auto &d : wire.datagrams()) {
            const auto &p = d.payload;
            if (d.source != cluster.addressValue(0) || p.size() < 32 || p[16] != 0 || p[17] != 4)
                continue;
            uint64_t bits = 0;
            for (int i = 0; i < 8; i++) bits = bits << 8 | p[24 + i];
            double value;
            memcpy(&value, &bits, sizeof value);
            out.push_back(value);
        }
        return out;
    };
    Client lower(cluster, 0,
                 {{"ZINQ_TEST_RELIABILITY", "3"}, {"ZINQ_TEST_PUBLISH", "t.x"},
                  {"ZINQ_TEST_COUNT", "1"}});
    ASSERT_TRUE(lower.waitFor("ready")) << lower.report();
    const auto asked = std::chrono::steady_clock::now();
    lower.go();
    ASSERT_TRUE(zinqtest::waitFor([&] { return !carried().empty(); }, 10)) << cluster.logs();
    EXPECT_EQ(carried().front(), 6.0);
    // One reliability period after the request, a new message's null broadcasts carry 3.
    ASSERT_TRUE(zinqtest::waitFor(
        [&] { return std::chrono::steady_clock::now() - asked > std::chrono::seconds(7); }, 10));
    wire.clear();
    Client later(cluster, 0, {{"ZINQ_TEST_PUBLISH", "t.x"}, {"ZINQ_TEST_COUNT", "1"}});
    ASSERT_TRUE(later.waitFor("ready")) << later.report();
    later.go();
    ASSERT_TRUE(zinqtest::waitFor([&] { return !carried().empty(); }, 10)) << cluster.logs();
    EXPECT_EQ(carried().front(), 3.0);
}

// The replier's daemon restarts: its new instance takes up point-to-point with the requester's
// daemon afresh, and the replies of the new daemon arrive like those of the old one.
TEST(MultiHostPtp, ARestartedPeerIsServedByNewSessions)
{
    ZINQ_NEEDS_NAMESPACES();
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    for (int h = 0; h < 2; h++) cluster.startDaemon(h, {"-reliability", "5"});
    ASSERT_TRUE(cluster.daemon(0).ready() && cluster.daemon(1).ready()) << cluster.logs();
    auto exchange = [&](const char *round) {
        Client replier(cluster, 1, {{"ZINQ_TEST_REPLY", "rr.q"}});
        Client requester(cluster, 0,
                         {{"ZINQ_TEST_INBOX", "1"},
                          {"ZINQ_TEST_PUBLISH", "rr.q"},
                          {"ZINQ_TEST_COUNT", "20"}});
        ASSERT_TRUE(replier.waitFor("ready") && requester.waitFor("ready"))
            << round << replier.report() << requester.report() << cluster.logs();
        requester.go();
        const std::string inbox = requester.inbox();
        EXPECT_TRUE(
            zinqtest::waitFor([&] { return requester.numbers(inbox).size() == 20; }, 60))
            << round << " " << requester.numbers(inbox).size() << cluster.logs();
    };
    exchange("before");
    // The new daemon needs another instance word: a later second.
    const time_t stopped = time(nullptr);
    cluster.stopDaemon(1);
    ASSERT_TRUE(zinqtest::waitFor([&] { return time(nullptr) > stopped + 1; }, 5));
    cluster.startDaemon(1, {"-reliability", "5"});
    ASSERT_TRUE(cluster.daemon(1).ready()) << cluster.logs();
    exchange("after");
}

// ---- a hostile host C on the segment of A and B ----

uint32_t wordAt(const std::vector<uint8_t> &p, size_t at)
{
    return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

void putWord(std::vector<uint8_t> &p, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A 32-byte QRDP data (type 1) or null broadcast (type 4) header: source id, instance word,
// number; the window code says "holds 16383 x 1024 numbers" (data) or "holds 1" (null broadcast).
std::vector<uint8_t> qrdpHeader(uint32_t sourceId, uint32_t instance, uint16_t type, uint32_t number)
{
    std::vector<uint8_t> p(32, 0);
    putWord(p, 0, 0x88FA6923u);
    putWord(p, 4, sourceId);
    putWord(p, 8, instance);
    putWord(p, 12, 0);
    p[16] = 0;
    p[17] = static_cast<uint8_t>(type);
    const uint16_t window = type == 1 ? 0xBFFF : 0x4001;
    p[18] = static_cast<uint8_t>(window >> 8);
    p[19] = static_cast<uint8_t>(window);
    putWord(p, 20, number);
    if (type == 4) { // the reliability time, 60.0 as a big-endian double
        const uint8_t sixty[8] = {0x40, 0x4E, 0, 0, 0, 0, 0, 0};
        memcpy(p.data() + 24, sixty, 8);
    }
    return p;
}

// A UDP socket of host `host`'s namespace bound to `from` (dotted; "" for the host's own
// address) that sends to the service's group from there; -1 on failure.
int socketFrom(Cluster &cluster, int host, const std::string &from)
{
    int fd = zinqtest::openSocketIn(cluster.netns(host), AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr((from.empty() ? cluster.address(host) : from).c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local.sin_addr, sizeof local.sin_addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendToGroup(int fd, const std::vector<uint8_t> &bytes)
{
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(kServicePort);
    to.sin_addr.s_addr = inet_addr(kGroup);
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(bytes.size());
}

std::vector<zinq_u32> oneTo(zinq_u32 count)
{
    std::vector<zinq_u32> out;
    for (zinq_u32 n = 1; n <= count; n++) out.push_back(n);
    return out;
}

// Host C copies A's source id and instance word off the wire and, from its own address, sends
// one null broadcast (or one data packet) claiming a number 100 000 000 above A's. B's
// subscriber still gets every message of A, once and in order.
TEST(MultiHostHostile, AForgedNumberFromAnotherHostEndsNoStream)
{
    ZINQ_NEEDS_NAMESPACES();
    constexpr zinq_u32 kCount = 400;
    for (uint16_t type : {uint16_t{4}, uint16_t{1}}) {
        Cluster cluster(3);
        ASSERT_TRUE(cluster.ok());
        for (int h = 0; h < 2; h++) cluster.startDaemon(h, {"-reliability", "20"});
        zinqtest::Observer wire(cluster.netns(2), kServicePort);
        ASSERT_TRUE(wire.ok());
        Client subscriber(cluster, 1, {{"ZINQ_TEST_LISTEN", "hostile.data"}});
        // The subject comes in the environment: a go file is read as soon as it exists.
        Client publisher(cluster, 0, {{"ZINQ_TEST_COUNT", std::to_string(kCount)},
                                      {"ZINQ_TEST_PACE", "0.01"},
                                      {"ZINQ_TEST_PUBLISH", "hostile.data"}});
        ASSERT_TRUE(subscriber.waitFor("ready") && publisher.waitFor("ready"))
            << subscriber.report() << publisher.report() << cluster.logs();
        publisher.go();
        // A's 50th data packet, as C sees it.
        std::vector<uint8_t> seen;
        ASSERT_TRUE(zinqtest::waitFor(
            [&] {
                int data = 0;
                for (const auto &d : wire.datagrams())
                    if (d.source == cluster.addressValue(0) && d.payload.size() >= 32 &&
                        d.payload[17] == 1 && ++data == 50)
                        seen = d.payload;
                return !seen.empty();
            },
            60))
            << cluster.logs();
        const int c = socketFrom(cluster, 2, "");
        ASSERT_GE(c, 0);
        EXPECT_TRUE(sendToGroup(c, qrdpHeader(wordAt(seen, 4), wordAt(seen, 8), type,
                                              wordAt(seen, 20) + 100000000u)));
        close(c);
        EXPECT_TRUE(zinqtest::waitFor(
            [&] { return subscriber.arrived("hostile.data").size() >= kCount; }, 120))
            << "type " << type << ": " << subscriber.arrived("hostile.data").size() << " arrived\n"
            << cluster.logs();
        EXPECT_EQ(subscriber.arrived("hostile.data"), oneTo(kCount)) << "type " << type;
    }
}

// Host C sends 100 datagrams from each of 50 addresses of its own to B's service port, each
// sender's numbers jumping at once by nearly as many as one sender may be waited for: B's
// resident memory grows by less than 64 MB, and A's stream still reaches B's subscriber whole.
TEST(MultiHostHostile, AFloodOfNewSendersKeepsAReceiverBounded)
{
    ZINQ_NEEDS_NAMESPACES();
    constexpr zinq_u32 kCount = 1000;
    constexpr int kAddresses = 50, kDatagrams = 100;
    Cluster cluster(3);
    ASSERT_TRUE(cluster.ok());
    cluster.startDaemon(0, {"-reliability", "20"});
    {
        // What the daemon holds is measured, not the sanitizer's quarantine of freed blocks.
        const char *old = getenv("ASAN_OPTIONS");
        const std::string saved = old != nullptr ? old : "";
        setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(), 1);
        cluster.startDaemon(1, {"-reliability", "20"});
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
        if (old == nullptr) unsetenv("ASAN_OPTIONS");
    }
    for (int i = 0; i < kAddresses; i++)
        ASSERT_EQ(zinqtest::shell("ip netns exec " + cluster.netns(2) + " ip addr add 10.231.0." +
                                  std::to_string(100 + i) + "/24 dev eth0"),
                  0);
    Client subscriber(cluster, 1, {{"ZINQ_TEST_LISTEN", "flood.data"}});
    Client publisher(cluster, 0, {{"ZINQ_TEST_COUNT", std::to_string(kCount)},
                                  {"ZINQ_TEST_PACE", "0.005"},
                                  {"ZINQ_TEST_PUBLISH", "flood.data"}});
    ASSERT_TRUE(subscriber.waitFor("ready") && publisher.waitFor("ready"))
        << subscriber.report() << publisher.report() << cluster.logs();
    auto residentKb = [&] {
        return strtol(zinqtest::procStatus(cluster.daemon(1).pid(), "VmRSS:").c_str(), nullptr, 10);
    };
    const long before = residentKb();
    ASSERT_GT(before, 0);
    publisher.go();
    std::vector<int> senders;
    for (int i = 0; i < kAddresses; i++) {
        senders.push_back(socketFrom(cluster, 2, "10.231.0." + std::to_string(100 + i)));
        ASSERT_GE(senders.back(), 0);
    }
    for (int k = 0; k < kDatagrams; k++) {
        for (int i = 0; i < kAddresses; i++) {
            const uint32_t id = (10u << 24) | (231u << 16) | static_cast<uint32_t>(100 + i);
            EXPECT_TRUE(sendToGroup(senders[static_cast<size_t>(i)],
                                    qrdpHeader(id, 0x5000, 1,
                                               k == 0 ? 1001u : 66001u + static_cast<uint32_t>(k))));
        }
    }
    for (int fd : senders) close(fd);
    EXPECT_TRUE(zinqtest::waitFor(
        [&] { return subscriber.arrived("flood.data").size() >= kCount; }, 120))
        << subscriber.arrived("flood.data").size() << " arrived\n" << cluster.logs();
    EXPECT_EQ(subscriber.arrived("flood.data"), oneTo(kCount));
    const long grown = residentKb() - before;
    RecordProperty("resident_kb_grown", static_cast<int>(grown));
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer maps shadow and history memory beside every byte the daemon touches,
    // several times the bytes themselves: the bound scales with it (unbounded, the growth is
    // hundreds of megabytes before the shadow).
    constexpr long kBoundKb = 4 * 64 * 1024;
#else
    constexpr long kBoundKb = 64 * 1024;
#endif
    EXPECT_LT(grown, kBoundKb) << grown << " kB more\n" << cluster.logs();
}

// Under -reuse-port, with a tenth of B's incoming UDP lost (the service port and the unicast
// port alike): 1000 of A's messages reach B's subscriber once and in order, the gaps repaired
// through the send socket's own port; and requests from A are answered by a replier on B, the
// replies crossing between the daemons' unicast sockets.
TEST(MultiHostReusePort, StreamsAndRepliesCrossUnderLoss)
{
    ZINQ_NEEDS_NAMESPACES();
    constexpr zinq_u32 kCount = 1000, kRequests = 100;
    constexpr uint16_t kReusePort = 7643;
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    for (int h = 0; h < 2; h++)
        cluster.startDaemon(h, {"-reliability", "20", "-reuse-port", std::to_string(kReusePort)});
    Client subscriber(cluster, 1, {{"ZINQ_TEST_LISTEN", "reuse.data"},
                                   {"ZINQ_TEST_REPLY", "reuse.q"}});
    Client publisher(cluster, 0, {{"ZINQ_TEST_COUNT", std::to_string(kCount)},
                                  {"ZINQ_TEST_PACE", "0.002"},
                                  {"ZINQ_TEST_PUBLISH", "reuse.data"}});
    ASSERT_TRUE(subscriber.waitFor("ready") && publisher.waitFor("ready"))
        << subscriber.report() << publisher.report() << cluster.logs();
    publisher.go();
    // A receiver takes a stream up at the first packet it hears: the loss begins once it has.
    ASSERT_TRUE(zinqtest::waitFor([&] { return !subscriber.arrived("reuse.data").empty(); }, 60))
        << cluster.logs();
    ASSERT_TRUE(cluster.dropRandom(1, kServicePort, 10.0));
    ASSERT_TRUE(cluster.dropRandom(1, kReusePort, 10.0));
    EXPECT_TRUE(zinqtest::waitFor(
        [&] { return subscriber.arrived("reuse.data").size() >= kCount; }, 180))
        << subscriber.arrived("reuse.data").size() << " arrived\n" << cluster.logs();
    EXPECT_EQ(subscriber.arrived("reuse.data"), oneTo(kCount));

    Client requester(cluster, 0, {{"ZINQ_TEST_INBOX", "1"},
                                  {"ZINQ_TEST_PUBLISH", "reuse.q"},
                                  {"ZINQ_TEST_COUNT", std::to_string(kRequests)}});
    ASSERT_TRUE(requester.waitFor("ready")) << requester.report();
    const std::string inbox = requester.inbox();
    ASSERT_FALSE(inbox.empty());
    requester.go();
    EXPECT_TRUE(zinqtest::waitFor(
        [&] { return requester.numbers(inbox).size() == kRequests; }, 180))
        << requester.numbers(inbox).size() << " replies\n" << cluster.logs();
    for (const auto &[n, times] : requester.numbers(inbox)) EXPECT_EQ(times, 1) << n;
}

// Waits until each of `count` messages of `subject` has reached the subscriber or been counted
// in a `loss` advisory ("lost=" of each summed): those that arrived did so once and in order,
// and arrived and lost add up to the count.
void expectArrivedOrReported(Cluster &cluster, const Client &subscriber, const std::string &subject,
                             const std::string &loss, zinq_u32 count)
{
    auto lost = [&] {
        zinq_u32 total = 0;
        for (const auto &line : lines(subscriber.child))
            if (line.compare(0, loss.size(), loss) == 0 && line.find(" lost=") != std::string::npos)
                total += static_cast<zinq_u32>(atoi(line.c_str() + line.find(" lost=") + 6));
        return total;
    };
    EXPECT_TRUE(zinqtest::waitFor(
        [&] { return subscriber.arrived(subject).size() + lost() >= count; }, 120))
        << subscriber.arrived(subject).size() << " arrived, " << lost() << " lost\n"
        << cluster.logs();
    const std::vector<zinq_u32> got = subscriber.arrived(subject);
    for (size_t i = 1; i < got.size(); i++) ASSERT_LT(got[i - 1], got[i]) << i;
    EXPECT_EQ(got.size() + lost(), count);
}

// B's interface goes down for two seconds and comes back up while A streams to it: delivery
// resumes without a restart of either daemon, every message arrives once and in order or is
// counted in a DATALOSS advisory, and both daemons still run.
TEST(MultiHostRecovery, DeliveryResumesAfterTheInterfaceWentDownAndUp)
{
    ZINQ_NEEDS_NAMESPACES();
    constexpr zinq_u32 kCount = 1000;
    const std::string loss = "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST";
    Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    for (int h = 0; h < 2; h++) cluster.startDaemon(h, {"-reliability", "20"});
    Client subscriber(cluster, 1, {{"ZINQ_TEST_LISTEN", "down.data," + loss}});
    Client publisher(cluster, 0, {{"ZINQ_TEST_COUNT", std::to_string(kCount)},
                                  {"ZINQ_TEST_PACE", "0.005"},
                                  {"ZINQ_TEST_PUBLISH", "down.data"}});
    ASSERT_TRUE(subscriber.waitFor("ready") && publisher.waitFor("ready"))
        << subscriber.report() << publisher.report() << cluster.logs();
    publisher.go();
    ASSERT_TRUE(zinqtest::waitFor([&] { return subscriber.arrived("down.data").size() >= 200; }, 60))
        << cluster.logs();
    const std::string inB = "ip netns exec " + cluster.netns(1) + " ";
    ASSERT_EQ(zinqtest::shell(inB + "ip link set eth0 down"), 0);
    usleep(2000000); // the outage itself
    ASSERT_EQ(zinqtest::shell(inB + "ip link set eth0 up"), 0);
    zinqtest::shell(inB + "ip route replace 224.0.0.0/4 dev eth0");
    expectArrivedOrReported(cluster, subscriber, "down.data", loss, kCount);
    EXPECT_TRUE(cluster.daemon(0).ready() && cluster.daemon(1).ready()) << cluster.logs();
}

// A daemon's socket breaks under a running stream (tools/failsocket.c, preloaded, fails every
// call on it from the test's request on, with the error given): the daemon logs the failure,
// closes the socket and makes it again on its port (a new socket inode), the receive socket
// with its group membership, and delivery goes on without a restart of either daemon: every
// message of A arrives at B's subscriber once and in order or is counted in a DATALOSS
// advisory. The unicast socket of -reuse-port carries the replies to A's requester.
struct SocketFault {
    const char *socket;  // which socket breaks
    int host;            // whose daemon
    const char *call;    // the first call to fail
    const char *error;
    bool reusePort;      // the unicast socket, with point-to-point replies to A
    const char *logLine; // the daemon's line for the failure
};
constexpr SocketFault kSocketFaults[] = {
    {"receive", 1, "recvmsg", "ENETDOWN", false, "_zinqSocket_RecvMsg() 100 (Network is down)"},
    {"send", 0, "sendmsg", "EBADF", false,
     "System call sendto() failed: 9 (Bad file descriptor) while attempting to send UDP packet"},
    {"unicast", 0, "recvfrom", "ENETDOWN", true, "recvfrom() 100 (Network is down)"},
};

TEST(MultiHostRecovery, ABrokenSocketIsMadeAgainAndTheStreamGoesOn)
{
    ZINQ_NEEDS_NAMESPACES();
    constexpr zinq_u32 kCount = 1000, kRequests = 100, kAfter = 50;
    constexpr uint16_t kReusePort = 7643;
    const std::string loss = "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST";
    for (const SocketFault &fault : kSocketFaults) {
        SCOPED_TRACE(fault.socket);
        zinqtest::TempDir requests;
        // The daemon drops to another user, which must read and remove the request. Each
        // daemon has a request file of its own: both have sockets on the same ports.
        chmod(requests.path().c_str(), 0777);
        const std::string request = requests.file("break" + std::to_string(fault.host));
        const char *asan = getenv("ASAN_OPTIONS");
        std::vector<std::string> args = {"-reliability", "20"};
        if (fault.reusePort) args.insert(args.end(), {"-reuse-port", std::to_string(kReusePort)});
        Cluster cluster(2);
        ASSERT_TRUE(cluster.ok());
        for (int h = 0; h < 2; h++)
            cluster.startDaemon(
                h, args, "qzd",
                {std::string("LD_PRELOAD=") + ZINQ_FAILSOCKET,
                 "ZINQ_FAILSOCKET_WHEN=" + requests.file("break" + std::to_string(h)),
                 // A sanitized daemon with a library loaded before the sanitizer's runtime.
                 std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                     "verify_asan_link_order=0"});
        const pid_t pids[2] = {cluster.daemon(0).pid(), cluster.daemon(1).pid()};
        zinqtest::Observer wire(cluster.netns(1), kServicePort);
        ASSERT_TRUE(wire.ok());
        Client subscriber(cluster, 1, {{"ZINQ_TEST_LISTEN", "broken.data,broken.after," + loss},
                                       {"ZINQ_TEST_REPLY", "broken.q"}});
        Client publisher(cluster, 0, {{"ZINQ_TEST_COUNT", std::to_string(kCount)},
                                      {"ZINQ_TEST_PACE", "0.005"},
                                      {"ZINQ_TEST_PUBLISH", "broken.data"}});
        ASSERT_TRUE(subscriber.waitFor("ready") && publisher.waitFor("ready"))
            << subscriber.report() << publisher.report() << cluster.logs();
        publisher.go();
        ASSERT_TRUE(zinqtest::waitFor(
            [&] { return subscriber.arrived("broken.data").size() >= 200; }, 60))
            << cluster.logs();
        // The port of the socket that breaks: the service port, A's send socket's (as B sees
        // it on the wire) or the unicast port.
        uint16_t port = kServicePort;
        if (fault.reusePort) port = kReusePort;
        else if (fault.host == 0)
            for (const auto &d : wire.datagrams())
                if (d.source == cluster.addressValue(0) && d.destinationPort == kServicePort &&
                    d.destination == ntohl(inet_addr(kGroup)))
                    port = d.sourcePort;
        ASSERT_NE(port, 0);
        const pid_t pid = pids[fault.host];
        const auto before = zinqtest::udpSocketsOf(pid);
        ASSERT_EQ(before.count(port), 1u) << port;
        touch(request, std::string(fault.call) + " " + std::to_string(port) + " " + fault.error);
        std::unique_ptr<Client> requester;
        if (fault.reusePort) {
            requester = std::make_unique<Client>(
                cluster, 0,
                std::vector<std::pair<std::string, std::string>>{
                    {"ZINQ_TEST_INBOX", "1"}, {"ZINQ_TEST_PUBLISH", "broken.q"},
                    {"ZINQ_TEST_COUNT", std::to_string(kRequests)}, {"ZINQ_TEST_PACE", "0.01"}});
            ASSERT_TRUE(requester->waitFor("ready")) << requester->report();
            requester->go();
        }
        // Broken, logged and made again on its port.
        EXPECT_TRUE(zinqtest::waitFor(
            [&] {
                const auto now = zinqtest::udpSocketsOf(pid);
                return !exists(request) &&
                       cluster.daemon(fault.host).log().find(fault.logLine) != std::string::npos &&
                       now.count(port) == 1 && now.at(port) != before.at(port);
            },
            60))
            << "socket inode " << before.at(port) << "\n" << cluster.logs();
        expectArrivedOrReported(cluster, subscriber, "broken.data", loss, kCount);
        // The stream goes on over the new socket: messages published after it was made again
        // arrive, each once. (The first publisher may have ended before the break was seen, on
        // a loaded machine long before.)
        Client after(cluster, 0, {{"ZINQ_TEST_COUNT", std::to_string(kAfter)},
                                  {"ZINQ_TEST_PACE", "0.005"},
                                  {"ZINQ_TEST_PUBLISH", "broken.after"}});
        ASSERT_TRUE(after.waitFor("ready")) << after.report();
        after.go();
        EXPECT_TRUE(zinqtest::waitFor(
            [&] { return subscriber.arrived("broken.after").size() >= kAfter; }, 60))
            << "after the socket was made again " << subscriber.arrived("broken.after").size()
            << " of " << kAfter << " arrived\n" << cluster.logs();
        EXPECT_EQ(subscriber.arrived("broken.after"), oneTo(kAfter));
        if (requester != nullptr) {
            const std::string inbox = requester->inbox();
            EXPECT_TRUE(zinqtest::waitFor(
                [&] { return requester->numbers(inbox).size() == kRequests; }, 120))
                << requester->numbers(inbox).size() << " replies\n" << cluster.logs();
            for (const auto &[n, times] : requester->numbers(inbox)) EXPECT_EQ(times, 1) << n;
        }
        // The receive socket's group is joined again (delivery after it shows the membership
        // is on the new socket).
        if (std::string(fault.socket) == "receive") {
            EXPECT_NE(cluster.igmp(1).find(zinqtest::igmpText(kGroup)), std::string::npos)
                << cluster.igmp(1);
        }
        for (int h = 0; h < 2; h++) {
            EXPECT_TRUE(cluster.daemon(h).ready()) << cluster.logs();
            EXPECT_EQ(cluster.daemon(h).pid(), pids[h]);
        }
    }
}

// A socket option the system refuses is said in the log: a service's sockets ask for their own
// multicast not to come back (IP_MULTICAST_LOOP off); on a system without the option the daemon
// logs the failure, and the service works all the same.
TEST(QrdpSockets, AFailedMulticastLoopOptionIsLogged)
{
    ZINQ_NEEDS_NAMESPACES();
    const char *asan = getenv("ASAN_OPTIONS");
    Cluster cluster(1);
    ASSERT_TRUE(cluster.ok());
    cluster.startDaemon(0, {}, "qzd",
                        {std::string("LD_PRELOAD=") + ZINQ_FAILSOCKET, "ZINQ_FAILSOCKET_OPTION=IP_MULTICAST_LOOP",
                         // A sanitized daemon with a library loaded before the sanitizer's runtime.
                         std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                             "verify_asan_link_order=0"});
    Client subscriber(cluster, 0, {{"ZINQ_TEST_LISTEN", "loop.x"}});
    ASSERT_TRUE(subscriber.waitFor("ready")) << subscriber.report() << cluster.daemon(0).log();
    EXPECT_TRUE(zinqtest::waitFor([&] {
        return cluster.daemon(0).log().find("failed: setsockopt(IP_MULTICAST_LOOP): 92 (Protocol not available).") !=
               std::string::npos;
    })) << cluster.daemon(0).log();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
