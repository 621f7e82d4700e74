// Host status and the daemon inbox between daemons on several hosts (network namespaces,
// tests/support/netns.h), watched by applications through the library: a daemon announces
// itself with HOST.START when its first client comes and HOST.STOP when the last one goes, a
// daemon asked for the status of every daemon sends its STATUS with "slct", the others answer
// point-to-point, a killed daemon is told gone after 300 seconds of silence, and the daemon inbox
// answers a client on another host.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/localsync.h"
#include "support/netns.h"
#include "support/ports.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Cluster;


constexpr const char *kGroup = "239.231.3.1";
constexpr const char *kService = "7651";
constexpr const char *kSync = "_LOCAL.zqsync";

std::string env(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr ? value : "";
}

// ---- the observer that tests run in a host (HostObserver.Run) ----
//
// Its environment: ZINQ_TEST_SERVICE and ZINQ_TEST_NETWORK of its transport, ZINQ_TEST_COMMANDS
// (a file the parent appends command lines to) and ZINQ_TEST_STOP (a file that ends it). It
// listens to every host status advisory and writes "ready" once that is in force, then one line
// per advisory: the subject, "fields=" with name:type of each field in order, and the values of
// "ver", "cc", "os", "service", "slct", "ms", "mr", "ps", "pr", the web interfaces' addresses
// and ports, "host", "cid" and "scid" when present. ZINQ_TEST_ADVISORIES (comma-separated) names more
// subjects it listens to and writes the same way. Commands:
// "status <hex>" sends an "op" "status" request to the daemon inbox of the address <hex>;
// "get <hex> <what> [filter]" sends a "get" request there (with the filter subject as an
// unnamed field) and writes "answer <what>" with the answer's fields (name:type=value, unnamed
// fields with an empty name), or "noanswer <what>".

struct ObserverState {
    FILE *out = nullptr;
    bool synced = false;
};

std::string valueText(const zinqMsgField &f)
{
    char text[64];
    switch (f.type) {
    case ZINQMSG_STRING: return f.data.str;
    case ZINQMSG_U8: return std::to_string(f.data.u8);
    case ZINQMSG_U16: return std::to_string(f.data.u16);
    case ZINQMSG_U32: return std::to_string(f.data.u32);
    case ZINQMSG_I32: return std::to_string(f.data.i32);
    case ZINQMSG_U64: return std::to_string(f.data.u64);
    case ZINQMSG_IPPORT16: return std::to_string(ntohs(f.data.ipport16));
    case ZINQMSG_IPADDR32:
        inet_ntop(AF_INET, &f.data.ipaddr32, text, sizeof text);
        return text;
    case ZINQMSG_SUBJECT: {
        // Wire form: length (2), token count, then each token's length byte and characters.
        const auto *s = static_cast<const zinq_u8 *>(f.data.buf);
        std::string dotted;
        size_t at = 3;
        for (int t = 0; t < s[2]; t++) {
            if (t > 0) dotted += ".";
            dotted += reinterpret_cast<const char *>(s + at + 1);
            at += s[at];
        }
        return dotted;
    }
    case ZINQMSG_MSG: {
        std::string nested = "{";
        zinq_u32 count = 0;
        zinqMsg_GetNumFields(f.data.msg, &count);
        for (zinq_u32 i = 0; i < count; i++) {
            zinqMsgField g;
            if (zinqMsg_GetFieldByIndex(f.data.msg, &g, i) != ZINQ_OK) break;
            nested += std::string(i > 0 ? " " : "") + (g.name != nullptr ? g.name : "") + "=" +
                      valueText(g);
        }
        return nested + "}";
    }
    default: return "?";
    }
}

void onHostAdvisory(zinqEvent, zinqMsg message, void *closure)
{
    auto *state = static_cast<ObserverState *>(closure);
    const char *subject = nullptr;
    if (zinqMsg_GetSendSubject(message, &subject) != ZINQ_OK) return;
    if (strcmp(subject, kSync) == 0) {
        state->synced = true;
        return;
    }
    std::string line = std::string(subject) + " fields=";
    std::string values;
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(message, &count);
    for (zinq_u32 i = 0; i < count; i++) {
        zinqMsgField f;
        if (zinqMsg_GetFieldByIndex(message, &f, i) != ZINQ_OK) break;
        const std::string name = f.name != nullptr ? f.name : "";
        line += (i > 0 ? "," : "") + name + ":" + std::to_string(f.type);
        for (const char *shown : {"ver", "cc", "os", "service", "slct", "ms", "mr", "ps", "pr",
                                  "httpaddr", "httpport", "hsaddr", "hsport", "host", "cid",
                                  "scid"})
            if (name == shown) values += " " + name + "=" + valueText(f);
    }
    fprintf(state->out, "%s%s\n", line.c_str(), values.c_str());
    fflush(state->out);
}

void runCommand(zinqTransport transport, const std::string &command, FILE *out)
{
    std::istringstream in(command);
    std::string verb, hex, what, filter;
    in >> verb >> hex >> what >> filter;
    zinqMsg request = nullptr;
    zinqMsg_Create(&request);
    zinqMsg_SetSendSubject(request, ("_INBOX." + hex + ".DAEMON").c_str());
    if (verb == "status") {
        zinqMsg_AddStringEx(request, "op", "status", 0);
        zinqTransport_Send(transport, request);
    } else if (verb == "get") {
        zinqMsg_AddStringEx(request, "op", "get", 0);
        zinqMsg_AddStringEx(request, "what", what.c_str(), 0);
        if (!filter.empty()) zinqMsg_AddStringAsSubjectEx(request, nullptr, filter.c_str(), 0);
        zinqMsg reply = nullptr;
        if (zinqTransport_SendRequest(transport, request, &reply, 10.0) == ZINQ_OK &&
            reply != nullptr) {
            std::string line = "answer " + what;
            zinq_u32 count = 0;
            zinqMsg_GetNumFields(reply, &count);
            for (zinq_u32 i = 0; i < count; i++) {
                zinqMsgField f;
                if (zinqMsg_GetFieldByIndex(reply, &f, i) != ZINQ_OK) break;
                line += std::string(" ") + (f.name != nullptr ? f.name : "") + ":" +
                        std::to_string(f.type) + "=" + valueText(f);
            }
            fprintf(out, "%s\n", line.c_str());
            zinqMsg_Destroy(reply);
        } else {
            fprintf(out, "noanswer %s\n", what.c_str());
        }
        fflush(out);
    }
    zinqMsg_Destroy(request);
}

TEST(HostObserver, Run)
{
    ZINQ_CHILD_ONLY();
    ObserverState state;
    state.out = fopen(env("ZINQ_TEST_RESULT").c_str(), "a");
    ASSERT_NE(state.out, nullptr);
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    zinqTransport transport = 0;
    ASSERT_EQ(zinqTransport_Create(&transport, env("ZINQ_TEST_SERVICE").c_str(),
                                   env("ZINQ_TEST_NETWORK").c_str(),
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
    zinqQueue queue = 0;
    ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
    std::vector<std::string> subjects = {"_QZ.INFO.SYSTEM.HOST.>", kSync};
    std::stringstream more(env("ZINQ_TEST_ADVISORIES"));
    for (std::string subject; std::getline(more, subject, ',');)
        if (!subject.empty()) subjects.push_back(subject);
    for (const std::string &subject : subjects) {
        zinqEvent event = 0;
        ASSERT_EQ(zinqEvent_CreateListener(&event, queue, onHostAdvisory, transport,
                                           subject.c_str(), &state),
                  ZINQ_OK);
    }
    zinqMsg sync = nullptr;
    zinqMsg_Create(&sync);
    zinqMsg_SetSendSubject(sync, kSync);
    zinqTransport_Send(transport, sync);
    zinqMsg_Destroy(sync);
    ASSERT_TRUE(zinqtest::dispatchWhile(queue, [&] { return state.synced; }, 30));
    fprintf(state.out, "ready\n");
    fflush(state.out);

    const std::string commands = env("ZINQ_TEST_COMMANDS"), stop = env("ZINQ_TEST_STOP");
    size_t done = 0;
    zinqtest::dispatchWhile(
        queue,
        [&] {
            std::vector<std::string> list;
            std::ifstream in(commands);
            for (std::string line; std::getline(in, line);) list.push_back(line);
            while (done < list.size()) runCommand(transport, list[done++], state.out);
            return access(stop.c_str(), F_OK) == 0;
        },
        900);
    fclose(state.out);
    zinq_Close();
}

// ---- the tests' side ----

std::vector<std::string> lines(const zinqtest::ChildRun &child)
{
    std::vector<std::string> out;
    std::stringstream in(child.result());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

void touch(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "w");
    if (f != nullptr) fclose(f);
}

std::string hexOf(uint32_t address)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", address);
    return text;
}

// An application of one host: the observer, or the plain client of the multi-host tests when
// `test` names it.
struct App {
    zinqtest::TempDir files;
    zinqtest::ChildRun child;
    App(Cluster &cluster, int host, const std::string &test = "HostObserver.Run",
        std::vector<std::pair<std::string, std::string>> more = {})
    {
        more.push_back({"ZINQ_TEST_SERVICE", kService});
        more.push_back({"ZINQ_TEST_NETWORK", cluster.networkSpec(host, kGroup)});
        more.push_back({"ZINQ_TEST_COMMANDS", files.file("commands")});
        more.push_back({"ZINQ_TEST_GO", files.file("go")});
        more.push_back({"ZINQ_TEST_STOP", files.file("stop")});
        cluster.runClient(child, host, test, more);
    }
    void go() { touch(files.file("go")); }
    // Lines that start with `prefix`.
    std::vector<std::string> starting(const std::string &prefix) const
    {
        std::vector<std::string> found;
        for (const auto &line : lines(child))
            if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
        return found;
    }
    // An application whose daemon is gone need not end by itself: it is killed.
    bool endItself = true;
    ~App()
    {
        if (endItself) stop();
    }
    int stop()
    {
        touch(files.file("stop"));
        return child.wait(60);
    }
    void command(const std::string &line)
    {
        std::ofstream out(files.file("commands"), std::ios::app);
        out << line << "\n";
    }
    // The first line that starts with `prefix`, within the seconds; "" when none came. Each
    // look reads the whole output again, so the looks thin out as the wait goes on: every 5 ms
    // at first, then a twentieth of the time waited so far, at most 100 ms (a 300 s silence
    // looked at every 5 ms cost a minute of CPU under AddressSanitizer).
    std::string waitFor(const std::string &prefix, double seconds = 60)
    {
        using namespace std::chrono;
        const auto start = steady_clock::now();
        const auto deadline = start + duration<double>(seconds);
        for (;;) {
            for (const auto &line : lines(child))
                if (line.compare(0, prefix.size(), prefix) == 0) return line;
            const auto now = steady_clock::now();
            if (now > deadline) return "";
            const auto pause = duration_cast<milliseconds>(now - start) / 20;
            std::this_thread::sleep_for(std::clamp(pause, milliseconds(5), milliseconds(100)));
        }
    }
    std::string report() const { return child.result() + child.out() + child.err(); }
};

// The names and types of a line's "fields=" list from "hostaddr" on (the advisory's own
// ADV_ fields come first).
std::string ownFields(const std::string &line)
{
    size_t at = line.find("fields=");
    if (at == std::string::npos) return "";
    std::string list = line.substr(at + 7, line.find(' ', at) - at - 7);
    size_t from = list.find("hostaddr");
    return from == std::string::npos ? "" : list.substr(from);
}

const std::string kStartFields = "hostaddr:27,os:15,ver:8,time:3,up:19,rli:25";
const std::string kStatusFields = "hostaddr:27,os:15,ver:8,time:3,up:19,rli:25,ms:21,bs:21,mr:21,"
                                  "br:21,ps:21,pr:21,rx:21,pm:21,idl:21,odl:21,irrs:21,orrs:21,"
                                  "cc:19,ipport:26,service:8,network:8";

struct TwoHosts {
    Cluster cluster{2};
    // `more[host]`: further arguments of that host's daemon.
    bool start(const std::string &program = "qzd",
               const std::vector<std::vector<std::string>> &more = {})
    {
        if (!cluster.ok()) return false;
        for (int host = 0; host < 2; host++) {
            std::vector<std::string> args = {"-reliability", "2"};
            if (static_cast<size_t>(host) < more.size())
                args.insert(args.end(), more[host].begin(), more[host].end());
            if (!cluster.startDaemon(host, args, program).ready()) return false;
        }
        return true;
    }
    std::string hex(int host) const { return hexOf(cluster.addressValue(host)); }
};

// A's observer hears B's daemon start when B gets its first client and stop when that client
// leaves; asked through its own daemon inbox, A's daemon sends its STATUS with every field and
// "slct" to its local clients and the wire.
TEST(HostStatusHosts, StartAndStopOfAnotherHostAndTheStatusOnRequest)
{
    ZINQ_NEEDS_NAMESPACES();
    TwoHosts hosts;
    ASSERT_TRUE(hosts.start());
    App observer(hosts.cluster, 0);
    ASSERT_FALSE(observer.waitFor("ready").empty()) << observer.report();

    observer.command("status " + hosts.hex(0));
    const std::string own = observer.waitFor("_QZ.INFO.SYSTEM.HOST.STATUS." + hosts.hex(0));
    ASSERT_FALSE(own.empty()) << observer.report();
    EXPECT_EQ(ownFields(own), kStatusFields + ",slct:15") << own;
    for (const char *value : {" ver=8.4.5", " cc=1", " os=129", " slct=1", " service=7651"})
        EXPECT_NE(own.find(value), std::string::npos) << value << " in " << own;

    {
        App client(hosts.cluster, 1, "MultiHostClient.Run");
        const std::string start = observer.waitFor("_QZ.INFO.SYSTEM.HOST.START." + hosts.hex(1));
        ASSERT_FALSE(start.empty()) << observer.report() << hosts.cluster.daemon(1).log();
        EXPECT_EQ(ownFields(start), kStartFields) << start;
        EXPECT_NE(start.find(" ver=8.4.5"), std::string::npos) << start;
    }
    const std::string stop = observer.waitFor("_QZ.INFO.SYSTEM.HOST.STOP." + hosts.hex(1));
    ASSERT_FALSE(stop.empty()) << observer.report() << hosts.cluster.daemon(1).log();
    EXPECT_EQ(ownFields(stop), "hostaddr:27") << stop;

    // A daemon that shuts down while it has clients says so too.
    const std::string start = "_QZ.INFO.SYSTEM.HOST.START." + hosts.hex(1);
    const std::string stopped = "_QZ.INFO.SYSTEM.HOST.STOP." + hosts.hex(1);
    App again(hosts.cluster, 1, "MultiHostClient.Run");
    again.endItself = false;
    ASSERT_TRUE(zinqtest::waitFor([&] { return observer.starting(start).size() == 2; }))
        << observer.report();
    hosts.cluster.stopDaemon(1);
    EXPECT_TRUE(zinqtest::waitFor([&] { return observer.starting(stopped).size() == 2; }))
        << observer.report();
}

// A counter's value shown on a line ("name=value"); -1 when absent.
long long shown(const std::string &line, const std::string &name)
{
    size_t at = line.find(" " + name + "=");
    return at == std::string::npos ? -1 : atoll(line.c_str() + at + name.size() + 2);
}

// The daemon's own STATUS asked for until `enough` holds for it (the counters grow as the
// traffic is handled); the last one asked for.
std::string statusUntil(App &observer, const std::string &hex,
                        const std::function<bool(const std::string &)> &enough)
{
    const std::string prefix = "_QZ.INFO.SYSTEM.HOST.STATUS." + hex;
    std::string last;
    for (int attempt = 0; attempt < 20; attempt++) {
        const size_t before = observer.starting(prefix).size();
        observer.command("status " + hex);
        if (!zinqtest::waitFor([&] { return observer.starting(prefix).size() > before; }, 30))
            return last;
        last = observer.starting(prefix).back();
        if (enough(last)) return last;
        usleep(200000);
    }
    return last;
}

// The engine and the receive path feed the counters of the STATUS: A counts what it sent,
// B what it received.
TEST(HostStatusHosts, StatusCountsTheTrafficBetweenHosts)
{
    ZINQ_NEEDS_NAMESPACES();
    TwoHosts hosts;
    ASSERT_TRUE(hosts.start());
    App observerA(hosts.cluster, 0), observerB(hosts.cluster, 1);
    ASSERT_FALSE(observerA.waitFor("ready").empty()) << observerA.report();
    ASSERT_FALSE(observerB.waitFor("ready").empty()) << observerB.report();
    App publisher(hosts.cluster, 0, "MultiHostClient.Run",
                  {{"ZINQ_TEST_PUBLISH", "x.y"},
                   {"ZINQ_TEST_COUNT", "50"},
                   {"ZINQ_TEST_SIZE", "100"}});
    publisher.go();
    ASSERT_FALSE(publisher.waitFor("go").empty()) << publisher.report();

    const std::string sent = statusUntil(observerA, hosts.hex(0), [](const std::string &l) {
        return shown(l, "ms") >= 50 && shown(l, "ps") >= 1;
    });
    EXPECT_GE(shown(sent, "ms"), 50) << sent;
    EXPECT_GE(shown(sent, "ps"), 1) << sent;
    const std::string received = statusUntil(observerB, hosts.hex(1), [](const std::string &l) {
        return shown(l, "mr") >= 50 && shown(l, "pr") >= 1;
    });
    EXPECT_GE(shown(received, "mr"), 50) << received << hosts.cluster.daemon(1).log();
    EXPECT_GE(shown(received, "pr"), 1) << received;
}

// The PGM build sends no "irrs" and "orrs".
TEST(HostStatusHosts, PgmStatusHasNoRetransmissionSuppressionCounters)
{
    ZINQ_NEEDS_NAMESPACES();
    Cluster cluster(1);
    ASSERT_TRUE(cluster.ok());
    ASSERT_TRUE(cluster.startDaemon(0, {"-reliability", "2"}, "qzd-pgm").ready());
    App observer(cluster, 0);
    ASSERT_FALSE(observer.waitFor("ready").empty()) << observer.report();
    const std::string hex = hexOf(cluster.addressValue(0));
    observer.command("status " + hex);
    const std::string own = observer.waitFor("_QZ.INFO.SYSTEM.HOST.STATUS." + hex);
    ASSERT_FALSE(own.empty()) << observer.report() << cluster.daemon(0).log();
    std::string expected = kStatusFields + ",slct:15";
    expected.erase(expected.find(",irrs:21,orrs:21"), strlen(",irrs:21,orrs:21"));
    EXPECT_EQ(ownFields(own), expected) << own;
}

// A daemon killed without a word is announced gone to A's local clients once it has been silent
// for 300 seconds, divided by the daemons' test time scale (ZINQ_TEST_TIME_SCALE), and not
// before.
void killedDaemonIsToldGoneAfterItsSilence(double scale)
{
    zinqtest::ScopedEnv timeScale("ZINQ_TEST_TIME_SCALE", std::to_string(scale));
    TwoHosts hosts;
    ASSERT_TRUE(hosts.start());
    App observer(hosts.cluster, 0);
    ASSERT_FALSE(observer.waitFor("ready").empty()) << observer.report();
    App client(hosts.cluster, 1, "MultiHostClient.Run");
    client.endItself = false;
    ASSERT_FALSE(observer.waitFor("_QZ.INFO.SYSTEM.HOST.START." + hosts.hex(1)).empty())
        << observer.report();
    const auto killed = std::chrono::steady_clock::now();
    hosts.cluster.stopDaemon(1, SIGKILL);
    const double silence = 300 / scale;
    const std::string stop =
        observer.waitFor("_QZ.INFO.SYSTEM.HOST.STOP." + hosts.hex(1), silence + 30);
    ASSERT_FALSE(stop.empty()) << observer.report();
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    EXPECT_GE(waited, silence - 5);
    EXPECT_EQ(ownFields(stop), "hostaddr:27") << stop;
}

// At the real time: the silence itself is the test (slow, see tests/CMakeLists.txt).
TEST(HostStatusHostsSlow, KilledDaemonIsToldGoneAfterThreeHundredSilentSeconds)
{
    ZINQ_NEEDS_NAMESPACES();
    killedDaemonIsToldGoneAfterItsSilence(1);
}

// The same 300 s under a time scale of 20: 15 s.
TEST(HostStatusHosts, KilledDaemonIsToldGoneAfterItsScaledSilence)
{
    ZINQ_NEEDS_NAMESPACES();
    killedDaemonIsToldGoneAfterItsSilence(20);
}

std::string shownText(const std::string &line, const std::string &name);

// The UDP ports bound in a host's namespace (/proc/net/udp), in host order.
std::set<int> boundUdpPorts(const Cluster &cluster, int host)
{
    std::set<int> ports;
    std::istringstream in(zinqtest::shellOutput("ip netns exec " + cluster.netns(host) +
                                                " cat /proc/net/udp"));
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        if (size_t colon = local.find(':'); colon != std::string::npos)
            ports.insert(static_cast<int>(strtol(local.c_str() + colon + 1, nullptr, 16)));
    }
    return ports;
}

// Under -reuse-port each daemon has a UDP socket bound on its -reuse-port port, and its host
// status names that port ("cid") and the local port of its send socket ("scid"), both bound.
TEST(HostStatusHosts, UnderReusePortTheStatusNamesTheDaemonsBoundPorts)
{
    ZINQ_NEEDS_NAMESPACES();
    TwoHosts hosts;
    ASSERT_TRUE(hosts.start("qzd", {{"-reuse-port", "7641"}, {"-reuse-port", "7642"}}));
    EXPECT_EQ(boundUdpPorts(hosts.cluster, 0).count(7641), 1u);
    EXPECT_EQ(boundUdpPorts(hosts.cluster, 1).count(7642), 1u);
    App observer(hosts.cluster, 0);
    ASSERT_FALSE(observer.waitFor("ready").empty()) << observer.report();
    App client(hosts.cluster, 1, "MultiHostClient.Run");
    ASSERT_FALSE(observer.waitFor("_QZ.INFO.SYSTEM.HOST.START." + hosts.hex(1)).empty())
        << observer.report() << hosts.cluster.daemon(1).log();
    observer.command("status " + hosts.hex(0));
    const std::string answer = observer.waitFor("_QZ.INFO.SYSTEM.HOST.STATUS." + hosts.hex(1));
    ASSERT_FALSE(answer.empty()) << observer.report() << hosts.cluster.daemon(1).log();
    EXPECT_EQ(ownFields(answer).rfind("hostaddr:27,cid:17,scid:17,", 0), 0u) << answer;
    EXPECT_EQ(shownText(answer, "cid"), "7642") << answer;
    const int sendPort = atoi(shownText(answer, "scid").c_str());
    EXPECT_GT(sendPort, 0) << answer;
    EXPECT_EQ(boundUdpPorts(hosts.cluster, 1).count(sendPort), 1u) << answer;
}

// Across hosts, through point-to-point traffic between the daemons: B answers A's "slct" with
// its own STATUS, and B's daemon inbox answers A's client.
TEST(HostStatusHosts, OtherDaemonsAnswerTheStatusRequestAndTheirInbox)
{
    ZINQ_NEEDS_NAMESPACES();
    TwoHosts hosts;
    ASSERT_TRUE(hosts.start());
    App observer(hosts.cluster, 0);
    ASSERT_FALSE(observer.waitFor("ready").empty()) << observer.report();
    App client(hosts.cluster, 1, "MultiHostClient.Run",
               {{"ZINQ_TEST_LISTEN", "x.a,x.b.c,y.z"}});
    ASSERT_FALSE(observer.waitFor("_QZ.INFO.SYSTEM.HOST.START." + hosts.hex(1)).empty())
        << observer.report();
    ASSERT_FALSE(client.waitFor("ready").empty()) << client.report();

    observer.command("status " + hosts.hex(0));
    const std::string answer = observer.waitFor("_QZ.INFO.SYSTEM.HOST.STATUS." + hosts.hex(1));
    ASSERT_FALSE(answer.empty()) << observer.report() << hosts.cluster.daemon(1).log();
    EXPECT_EQ(ownFields(answer), kStatusFields) << answer;

    observer.command("get " + hosts.hex(1) + " host-list");
    const std::string list = observer.waitFor("answer host-list");
    EXPECT_NE(list.find("host:1={addr=10.231.0.2}"), std::string::npos) << list;
    EXPECT_NE(list.find("host:1={addr=10.231.0.1}"), std::string::npos) << list;
    observer.command("get " + hosts.hex(1) + " sessions");
    const std::string sessions = observer.waitFor("answer sessions");
    EXPECT_NE(sessions.find(" :8=" + hosts.hex(1) + ".DAEMON."), std::string::npos) << sessions;
    observer.command("get " + hosts.hex(1) + " subscriptions x.>");
    const std::string filtered = observer.waitFor("answer subscriptions");
    EXPECT_NE(filtered.find(" :2=x.a "), std::string::npos) << filtered;
    EXPECT_NE(filtered.find(" :2=x.b.c "), std::string::npos) << filtered;
    EXPECT_EQ(filtered.substr(filtered.size() - 9), " end:18=1") << filtered;
    EXPECT_EQ(filtered.find("y.z"), std::string::npos) << filtered;
}

// A value shown on a line (" name=value"); "" when absent.
std::string shownText(const std::string &line, const std::string &name)
{
    size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

// A page fetched from inside a host's namespace (posted to, with `form`): everything the server
// wrote up to its close.
std::string fetchPage(const Cluster &cluster, int fromHost, const std::string &address,
                      int port, const std::string &page, const std::string &form = "")
{
    int fd = zinqtest::openSocketIn(cluster.netns(fromHost), AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    std::string response;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        // With a form: a POST of it, urlencoded.
        const std::string request =
            form.empty()
                ? "GET /" + page + " HTTP/1.0\r\nHost: " + address + "\r\n\r\n"
                : "POST /" + page + " HTTP/1.0\r\nHost: " + address +
                      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(form.size()) + "\r\n\r\n" + form;
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            timeval limit{30, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            char chunk[4096];
            for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;)
                response.append(chunk, static_cast<size_t>(n));
        }
    }
    close(fd);
    return response;
}

// B's pages on its own address: B's START and its STATUS tell an observer on A where they are,
// and A fetches a page there. A's daemon runs without a web interface: its STATUS has no
// address fields.
TEST(HostStatusHosts, StatusTellsWhereTheDaemonPagesAnswer)
{
    ZINQ_NEEDS_NAMESPACES();
    TwoHosts hosts;
    const int webPort = zinqtest::unusedPort();
    const std::string webAddress = hosts.cluster.address(1);
    ASSERT_TRUE(hosts.start("qzd", {{"-no-http"},
                                    {"-http", webAddress + ":" + std::to_string(webPort)}}));
    App observer(hosts.cluster, 0);
    ASSERT_FALSE(observer.waitFor("ready").empty()) << observer.report();
    App client(hosts.cluster, 1, "MultiHostClient.Run");
    const std::string start = observer.waitFor("_QZ.INFO.SYSTEM.HOST.START." + hosts.hex(1));
    ASSERT_FALSE(start.empty()) << observer.report() << hosts.cluster.daemon(1).log();
    EXPECT_EQ(ownFields(start), "hostaddr:27,os:15,ver:8,httpaddr:27,httpport:26,time:3,up:19,"
                                "rli:25")
        << start;

    observer.command("status " + hosts.hex(0));
    const std::string own = observer.waitFor("_QZ.INFO.SYSTEM.HOST.STATUS." + hosts.hex(0));
    ASSERT_FALSE(own.empty()) << observer.report();
    EXPECT_EQ(ownFields(own), kStatusFields + ",slct:15") << own;
    const std::string answer = observer.waitFor("_QZ.INFO.SYSTEM.HOST.STATUS." + hosts.hex(1));
    ASSERT_FALSE(answer.empty()) << observer.report() << hosts.cluster.daemon(1).log();
    EXPECT_EQ(ownFields(answer),
              "hostaddr:27,os:15,ver:8,httpaddr:27,httpport:26," + kStatusFields.substr(24))
        << answer;

    for (const std::string &line : {start, answer}) {
        const std::string address = shownText(line, "httpaddr");
        const std::string port = shownText(line, "httpport");
        EXPECT_EQ(address, webAddress) << line;
        EXPECT_EQ(port, std::to_string(webPort)) << line;
        const std::string page = fetchPage(hosts.cluster, 0, address, atoi(port.c_str()),
                                           "index.html");
        EXPECT_EQ(page.compare(0, 12, "HTTP/1.0 200"), 0) << page;
        EXPECT_NE(page.find("General Information"), std::string::npos) << page;
    }
}

// Reliability reports stay with the daemon's local clients: A's report of what it sent again
// reaches A's observer only, B's reports of the gap it saw and of the packet it never got reach
// B's observer only, though both listen to every report.
TEST(HostStatusHosts, ReliabilityReportsReachOnlyLocalClients)
{
    ZINQ_NEEDS_NAMESPACES();
    TwoHosts hosts;
    ASSERT_TRUE(hosts.start());
    const std::vector<std::pair<std::string, std::string>> reports = {
        {"ZINQ_TEST_ADVISORIES", "_QZ.*.SYSTEM.RETRANSMISSION.>,_QZ.*.SYSTEM.DATALOSS.>"}};
    App observerA(hosts.cluster, 0, "HostObserver.Run", reports);
    ASSERT_FALSE(observerA.waitFor("ready").empty()) << observerA.report();
    App observerB(hosts.cluster, 1, "HostObserver.Run", reports);
    ASSERT_FALSE(observerB.waitFor("ready").empty()) << observerB.report();
    // A's sequence numbers (header bytes 20-23): its HOST.START took 1001, so the publisher's
    // messages, one per packet, are 1002 on. B loses the first copy of the second message and
    // every copy of the fourth.
    const uint16_t port = static_cast<uint16_t>(atoi(kService));
    ASSERT_TRUE(hosts.cluster.dropMatching(1, port, 20, 4, 1003, true));
    ASSERT_TRUE(hosts.cluster.dropMatching(1, port, 20, 4, 1005));
    App publisher(hosts.cluster, 0, "MultiHostClient.Run",
                  {{"ZINQ_TEST_PUBLISH", "x.y"},
                   {"ZINQ_TEST_COUNT", "6"},
                   {"ZINQ_TEST_SIZE", "1000"}});
    publisher.go();

    const std::string sent = "_QZ.INFO.SYSTEM.RETRANSMISSION.OUTBOUND.SENT";
    const std::string expected = "_QZ.INFO.SYSTEM.RETRANSMISSION.INBOUND.EXPECTED";
    const std::string lost = "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST";
    const std::string a = hosts.cluster.address(0), b = hosts.cluster.address(1);
    const std::string sentLine = observerA.waitFor(sent);
    ASSERT_FALSE(sentLine.empty()) << observerA.report() << hosts.cluster.daemon(0).log();
    EXPECT_EQ(shownText(sentLine, "host"), b) << sentLine;
    const std::string expectedLine = observerB.waitFor(expected);
    ASSERT_FALSE(expectedLine.empty()) << observerB.report() << hosts.cluster.daemon(1).log();
    EXPECT_EQ(shownText(expectedLine, "host"), a) << expectedLine;
    const std::string lostLine = observerB.waitFor(lost);
    ASSERT_FALSE(lostLine.empty()) << observerB.report() << hosts.cluster.daemon(1).log();
    EXPECT_EQ(shownText(lostLine, "host"), a) << lostLine;

    // The summed reports come a second later; whatever could still cross has had its time.
    sleep(3);
    EXPECT_TRUE(observerA.starting(expected).empty()) << observerA.report();
    EXPECT_TRUE(observerA.starting(lost).empty()) << observerA.report();
    EXPECT_TRUE(observerB.starting(sent).empty()) << observerB.report();
    EXPECT_TRUE(observerA.starting("_QZ.ERROR.").empty()) << observerA.report();
}

// The last figure of a memory report line ("\tMulticast receive:   1234.") in a log page or
// file; -1 when there is none.
long long lastFigure(const std::string &page, const std::string &label)
{
    // The page encodes spaces as "&nbsp;" and other characters as "&#NN;".
    std::string log;
    for (size_t i = 0; i < page.size(); i++) {
        if (page.compare(i, 6, "&nbsp;") == 0) {
            log += ' ';
            i += 5;
            continue;
        }
        if (page.compare(i, 2, "&#") == 0) {
            size_t end = page.find(';', i);
            if (end != std::string::npos && end - i <= 6) {
                log += static_cast<char>(atoi(page.c_str() + i + 2));
                i = end;
                continue;
            }
        }
        log += page[i];
    }
    size_t at = log.rfind(label);
    if (at == std::string::npos) return -1;
    return strtoll(log.c_str() + at + label.size(), nullptr, 10);
}

// The engine's memory figures of running daemons, switched on through the profiling page and
// read on the current-log page: while every copy of one of A's packets is lost at B, A's
// multicast send state holds its retained packets and B's multicast receive state the packets
// that wait behind the gap; an idle daemon reports 0 for both.
TEST(HostStatusHosts, EngineMemoryFiguresShowOnThePagesOfRunningDaemons)
{
    ZINQ_NEEDS_NAMESPACES();
    TwoHosts hosts;
    const int webPort = zinqtest::unusedPort();
    const std::string web = ":" + std::to_string(webPort);
    const std::string a = hosts.cluster.address(0), b = hosts.cluster.address(1);
    ASSERT_TRUE(hosts.start("qzd", {{"-reliability", "60", "-http", a + web},
                                    {"-reliability", "60", "-http", b + web}}));
    App observer(hosts.cluster, 1, "HostObserver.Run",
                 {{"ZINQ_TEST_ADVISORIES", "x.y"}});
    ASSERT_FALSE(observer.waitFor("ready").empty()) << observer.report();
    const uint16_t port = static_cast<uint16_t>(atoi(kService));
    ASSERT_TRUE(hosts.cluster.dropMatching(1, port, 20, 4, 1003));
    for (const std::string &at : {a, b}) {
        const std::string set = fetchPage(hosts.cluster, 0, at, webPort, "set_profiling", "mem=on");
        EXPECT_NE(set.find("id=\"mem\" checked>"), std::string::npos) << set;
    }
    auto figure = [&](const std::string &at, const std::string &label) {
        return lastFigure(fetchPage(hosts.cluster, 0, at, webPort, "current_log"), label);
    };
    // Idle: reported, and nothing held.
    ASSERT_TRUE(zinqtest::waitFor(
        [&] { return figure(a, "Multicast send:") >= 0 && figure(b, "Multicast receive:") >= 0; },
        30))
        << hosts.cluster.daemon(0).log() << hosts.cluster.daemon(1).log();
    EXPECT_EQ(figure(a, "Multicast send:"), 0);
    EXPECT_EQ(figure(b, "Multicast receive:"), 0);

    App publisher(hosts.cluster, 0, "MultiHostClient.Run",
                  {{"ZINQ_TEST_PUBLISH", "x.y"},
                   {"ZINQ_TEST_COUNT", "6"},
                   {"ZINQ_TEST_SIZE", "1000"}});
    publisher.go();
    ASSERT_FALSE(observer.waitFor("x.y").empty())
        << observer.report() << publisher.report() << hosts.cluster.daemon(0).log()
        << hosts.cluster.daemon(1).log();
    // A keeps six packets of about a kilobyte for the reliability time; B keeps the three after
    // the one it cannot have.
    long long sent = -1, received = -1;
    EXPECT_TRUE(zinqtest::waitFor(
        [&] {
            sent = figure(a, "Multicast send:");
            received = figure(b, "Multicast receive:");
            return sent >= 6000 && received >= 3000;
        },
        30))
        << "send " << sent << ", receive " << received << "\n"
        << hosts.cluster.daemon(1).log();
    EXPECT_LT(sent, 7 * 1500);
    EXPECT_LT(received, 4 * 1500);
}

// A's administration pages list B once B has announced itself: the hosts page of the service
// shows B's address, linked to B's own service page where B said its pages answer, and B's
// version; the service page counts the host. The link leads to B's page.
TEST(HostStatusHosts, HostsPageListsAnotherHostWithALinkToItsPages)
{
    ZINQ_NEEDS_NAMESPACES();
    TwoHosts hosts;
    const int webPort = zinqtest::unusedPort();
    const std::string web = ":" + std::to_string(webPort);
    const std::string a = hosts.cluster.address(0), b = hosts.cluster.address(1);
    ASSERT_TRUE(hosts.start("qzd", {{"-http", a + web}, {"-http", b + web}}));
    App observer(hosts.cluster, 0);
    ASSERT_FALSE(observer.waitFor("ready").empty()) << observer.report();
    const std::string none = fetchPage(hosts.cluster, 1, a, webPort, std::string("hosts?") + kService);
    EXPECT_NE(none.find("No information available"), std::string::npos) << none;

    App client(hosts.cluster, 1, "MultiHostClient.Run");
    ASSERT_FALSE(observer.waitFor("_QZ.INFO.SYSTEM.HOST.START." + hosts.hex(1)).empty())
        << observer.report();
    const std::string link =
        "<a href=http://" + b + web + "/service_detail?" + kService + ">" + b + "</a>";
    std::string page;
    // A records B when B's START reaches its daemon, which the observer's copy may precede.
    EXPECT_TRUE(zinqtest::waitFor([&] {
        page = fetchPage(hosts.cluster, 1, a, webPort, std::string("hosts?") + kService);
        return page.find(link) != std::string::npos;
    })) << page;
    EXPECT_NE(page.find("<td>8.4.5</td>"), std::string::npos) << page;
    EXPECT_EQ(page.find("No information available"), std::string::npos) << page;
    const std::string detail =
        fetchPage(hosts.cluster, 1, a, webPort, std::string("service_detail?") + kService);
    EXPECT_NE(detail.find("Hosts</a></td><td>1</td>"), std::string::npos) << detail;

    const std::string there = fetchPage(hosts.cluster, 0, b, webPort,
                                        std::string("service_detail?") + kService);
    EXPECT_EQ(there.compare(0, 12, "HTTP/1.0 200"), 0) << there;
    EXPECT_NE(there.find("Service&#32;Information&#32;[7651]"), std::string::npos) << there;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
