// Helpers shared by the routing tests that run real routing daemons: a store written through the
// configuration operations, waiting for log lines, and the small files and results the tests
// trade with their child clients.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "libqz/base/buffer.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/store/recfile.h"
#include "libqz/subject/subject.h"
#include "qzd/router/config.h"
#include "qzd/router/forward.h"
#include "qzd/router/protocol.h"
#include "support/child.h"
#include "support/daemon.h"
#include "support/netns.h"
#include "support/ports.h"
#include "support/procmem.h"
#include "support/rawhttp.h"
#include "zinq/zinq.h"

namespace routerkit {

// Routers in network namespaces that hello every second and give a silent router of their
// local network up after 5 s.
class QuickRouters : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZINQ_NEEDS_NAMESPACES();
        setenv("ZINQ_QZRD_HELLO_INTERVAL", "1", 1);
        setenv("ZINQ_QZRD_LOCAL_DOWN", "5", 1);
    }
    void TearDown() override
    {
        unsetenv("ZINQ_QZRD_HELLO_INTERVAL");
        unsetenv("ZINQ_QZRD_LOCAL_DOWN");
    }
};

// A store written by the configuration operations, for a routing daemon of one host.
struct Store {
    zinqtest::TempDir dir;
    std::string path = dir.file("store");

    void configure(const std::function<void(qzrd::RoutingConfig &)> &ops)
    {
        chmod(dir.path().c_str(), 0777);
        _zinqDr dr = nullptr;
        ASSERT_EQ(_zinqDr_Open(&dr, path.c_str(), ZINQDR_CREATE), ZINQ_OK);
        qzrd::RoutingConfig c;
        c.store = dr;
        c.idle = true;
        ops(c);
        _zinqDr_Close(dr);
        chmod(path.c_str(), 0666);
    }
};

// The line a routing table shows for the route to `node`.
inline std::string nodeLineFor(const std::string &node, const std::string &hop, unsigned cost)
{
    char line[256];
    snprintf(line, sizeof line, "%30s: through %-30s:\tcost = %u.", node.c_str(), hop.c_str(), cost);
    return line;
}

// The deadline is long for a machine under load (a sanitized daemon may take seconds to start);
// only a failing wait spends it.
inline bool logHas(zinqtest::Daemon &d, const std::string &text, double seconds = 60)
{
    return zinqtest::waitFor([&] { return d.log().find(text) != std::string::npos; }, seconds);
}

// A host's address as the routers write it in network names.
inline std::string hexOf(const zinqtest::Cluster &cluster, int host)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%08X", cluster.addressValue(host));
    return hex;
}

// What a daemon holds, from its /proc status (tests/support/procmem.h).
using zinqtest::NoQuarantine;
using zinqtest::peakResidentKb;
using zinqtest::residentKb;
using zinqtest::statusKb;

inline bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

inline void touch(const std::string &path)
{
    if (FILE *f = fopen(path.c_str(), "w")) fclose(f);
}

// The values "<prefix><k>" a child client wrote, in order.
inline std::vector<zinq_u32> numbers(const zinqtest::ChildRun &child, const std::string &prefix = "n=")
{
    std::vector<zinq_u32> out;
    const std::string text = child.result();
    for (size_t at = 0; (at = text.find(prefix, at)) != std::string::npos; at += prefix.size())
        out.push_back(static_cast<zinq_u32>(strtoul(text.c_str() + at + prefix.size(), nullptr, 10)));
    return out;
}

// Where `got` first departs from 1, 2, ..., last (each once and in order), or "" where it does not.
inline std::string departure(const std::vector<zinq_u32> &got, zinq_u32 last)
{
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != i + 1)
            return "message " + std::to_string(i + 1) + " of " + std::to_string(got.size()) +
                   " is n=" + std::to_string(got[i]);
    if (got.size() != last)
        return std::to_string(got.size()) + " of " + std::to_string(last) + " arrived";
    return "";
}

// ---- in the child clients ----

// A child client's start: the library opened and a transport to this host's daemon on the
// network the test hands over in ZINQ_TEST_NETWORK.
inline void openChildTransport(const char *service, zinqTransport *transport)
{
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Create(transport, service, getenv("ZINQ_TEST_NETWORK"),
                                   zinqtest::hostDaemon().c_str()),
              ZINQ_OK);
}

// Sends one message "n" on the subject, with `padding` bytes of opaque data "p" when not 0.
inline void sendNumber(zinqTransport transport, const char *subject, zinq_u32 n,
                       zinq_u32 padding = 0)
{
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddU32Ex(m, "n", n, 0), ZINQ_OK);
    if (padding != 0) {
        const std::string p(padding, 'p');
        ASSERT_EQ(zinqMsg_AddOpaqueEx(m, "p", p.data(), padding, 0), ZINQ_OK);
    }
    ASSERT_EQ(zinqMsg_SetSendSubject(m, subject), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Send(transport, m), ZINQ_OK);
    zinqMsg_Destroy(m);
}

// Sends ZINQ_TEST_COUNT messages "n" = 1, 2, ... on ZINQ_TEST_SUBJECT.
inline void publishNumbered(zinqTransport transport)
{
    const zinq_u32 count = static_cast<zinq_u32>(atoi(getenv("ZINQ_TEST_COUNT")));
    for (zinq_u32 n = 1; n <= count; ++n)
        ASSERT_NO_FATAL_FAILURE(sendNumber(transport, getenv("ZINQ_TEST_SUBJECT"), n));
}

// Three requests on "routed.q" with "n" 1 to 3, each answer's "n" written as a result line.
inline void requestNumbered(zinqTransport transport)
{
    for (zinq_u32 n = 1; n <= 3; ++n) {
        zinqMsg m = nullptr, reply = nullptr;
        ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
        ASSERT_EQ(zinqMsg_AddU32Ex(m, "n", n, 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_SetSendSubject(m, "routed.q"), ZINQ_OK);
        ASSERT_EQ(zinqTransport_SendRequest(transport, m, &reply, 10), ZINQ_OK);
        zinq_u32 answer = 0;
        zinqMsg_GetU32Ex(reply, "n", &answer, 0);
        zinqtest::writeResult("n=" + std::to_string(answer));
        zinqMsg_Destroy(reply);
        zinqMsg_Destroy(m);
    }
}

// Dispatches the queue until the file ZINQ_TEST_STOP names exists.
inline void dispatchUntilStop(zinqQueue queue)
{
    const std::string stop = getenv("ZINQ_TEST_STOP");
    while (!exists(stop)) zinqQueue_TimedDispatch(queue, 0.05);
}

// Sends three hellos of a router "RX" on network "<ZINQ_TEST_HEX>/LAN" claiming the router
// address ZINQ_TEST_ADDRESS and a long uptime.
inline void sendForgedHellos(zinqTransport transport)
{
    qzrd::Hello h;
    h.name = "RX";
    h.inst = 1;
    h.prio = 10;
    h.lname = std::string(getenv("ZINQ_TEST_HEX")) + "/LAN";
    in_addr address{};
    inet_pton(AF_INET, getenv("ZINQ_TEST_ADDRESS"), &address);
    h.sid = address.s_addr;
    h.up = 1e9;
    zinqMsg m = nullptr;
    ASSERT_EQ(qzrd::buildHello(h, &m), ZINQ_OK);
    // The library keeps applications off "_QZ" subjects; the routers listen on this one too.
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "_QZRD.P"), ZINQ_OK);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(zinqTransport_Send(transport, m), ZINQ_OK);
    zinqMsg_Destroy(m);
}

// The data fields of one "npth" that names `subjects` subjects ("flood<tag>.<k>") behind `hops`
// zones of `length` characters each ("Z<tag>H<k>:..."), as a border router would send it: what a
// hostile one makes a router hold with a few hundred KB. `withdrawn`: the withdrawal of them.
inline zinqMsg namePathFlood(int subjects, int hops, size_t length, const std::string &tag = "",
                             bool withdrawn = false)
{
    zinqMsg m = nullptr, subl = nullptr, nlst = nullptr;
    if (zinqMsg_Create(&m) != ZINQ_OK || zinqMsg_Create(&subl) != ZINQ_OK || zinqMsg_Create(&nlst) != ZINQ_OK)
        return nullptr;
    zinqMsg_AddStringEx(m, "rtype", "npth", 0);
    zinqMsg_AddU32Ex(m, "flgs", withdrawn ? 1 : 0, 0);
    zinqMsg_AddU32Ex(m, "prio", 10, 0);
    const zinq_u64 origin[2] = {0x0123456789ABCDEFull, 0xFEDCBA9876543210ull};
    zinqMsg_AddU64ArrayEx(m, "guid", origin, 2, 0);
    for (int k = 0; k < subjects; ++k)
        zinqMsg_AddStringAsSubjectEx(subl, nullptr, ("flood" + tag + "." + std::to_string(k)).c_str(), 0);
    for (int k = 0; k < hops; ++k) {
        std::string hop = "Z" + tag + "H" + std::to_string(k) + ":";
        hop.resize(length, 'x');
        zinqMsg_AddStringEx(nlst, nullptr, hop.c_str(), 0);
    }
    zinqMsg_AddMsgEx(m, "subl", subl, 0);
    zinqMsg_AddMsgEx(m, "nlst", nlst, 0);
    zinqMsg_AddU32Ex(m, "fctk", 1, 0);
    zinqMsg_Destroy(subl);
    zinqMsg_Destroy(nlst);
    return m;
}

// ---- neighbors played or run by the tests ----

using zinqtest::Daemon;
using zinqtest::DaemonOptions;
using zinqtest::waitFor;

// A port for a router to listen on for its neighbors. It comes from the same walk as the
// daemons' client ports (zinqtest::unusedPort), so a router's two listeners never draw one port.
inline int routerPort()
{
    return zinqtest::unusedPort();
}

// A routing daemon whose store the test writes first.
struct Router {
    zinqtest::TempDir dir; // the store's folder, writable by the daemon's user
    std::string store = dir.file("store");
    std::unique_ptr<Daemon> daemon;
    int port = routerPort(); // where it listens for its neighbors

    int web = 0; // its pages' HTTP port once withPages() gave it one

    explicit Router(const char *program = "qzrd") : program_(program)
    {
        chmod(dir.path().c_str(), 0777);
        DaemonOptions o;
        o.program = program;
        o.args = {"-store", store, "-log", "1", "-debug", "3"};
        daemon = std::make_unique<Daemon>(o);
    }
    // Serves its pages on plain HTTP; before the daemon starts.
    void withPages()
    {
        web = zinqtest::unusedPort();
        DaemonOptions o;
        o.program = program_;
        o.args = {"-store", store, "-log", "1", "-debug", "3", "-http",
                  "127.0.0.1:" + std::to_string(web), "-http-only"};
        daemon = std::make_unique<Daemon>(o);
    }
    // Serves its pages on HTTP and HTTPS (the certificate holder's); before the daemon starts.
    void withHttps()
    {
        web = zinqtest::unusedPort();
        https = zinqtest::unusedPort();
        DaemonOptions o;
        o.program = program_;
        o.args = {"-store", store, "-log", "1", "-debug", "3", "-http",
                  "127.0.0.1:" + std::to_string(web), "-https", "127.0.0.1:" + std::to_string(https)};
        daemon = std::make_unique<Daemon>(o);
    }
    int https = 0; // its HTTPS port once withHttps() gave it one
    std::string page(const std::string &path) const
    {
        zinqtest::RawHttp client(htons(static_cast<zinq_ipport16>(web)));
        client.send("GET /" + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        return client.response();
    }
    void configure(const std::function<void(qzrd::RoutingConfig &)> &ops)
    {
        _zinqDr dr = nullptr;
        ASSERT_EQ(_zinqDr_Open(&dr, store.c_str(), ZINQDR_CREATE), ZINQ_OK);
        qzrd::RoutingConfig c;
        c.store = dr;
        c.idle = true;
        ops(c);
        for (const auto &i : c.instances) ASSERT_FALSE(i.name.empty());
        _zinqDr_Close(dr);
        chmod(store.c_str(), 0666);
    }
    bool logHas(const std::string &text, double seconds = 60) const
    {
        return waitFor([&] { return daemon->log().find(text) != std::string::npos; }, seconds);
    }
    size_t count(const std::string &text) const { return occurrences(text, false); }
    // How often the log names `name` as a word of its own: not inside a longer word, as in a
    // temporary folder's random name ("/tmp/zinqtest.39eRB1" does not name RB).
    size_t countName(const std::string &name) const { return occurrences(name, true); }
    size_t occurrences(const std::string &text, bool wholeWord) const
    {
        const std::string log = daemon->log();
        auto wordChar = [&](size_t i) { return i < log.size() && std::isalnum(static_cast<unsigned char>(log[i])); };
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            if (!wholeWord || ((at == 0 || !wordChar(at - 1)) && !wordChar(at + text.size()))) ++n;
        return n;
    }
    // The route to `node` in the last routing table the router logged.
    bool routeIs(const std::string &self, const std::string &node, const std::string &hop,
                 unsigned cost, double seconds = 20) const
    {
        const std::string line = routerkit::nodeLineFor(node, hop, cost);
        const std::string header = "0: Routing Table for " + self + ":";
        return waitFor(
            [&] {
                const std::string log = daemon->log();
                const size_t at = log.rfind(header);
                return at != std::string::npos && log.find(line, at) != std::string::npos;
            },
            seconds);
    }

private:
    std::string program_;
};

// A neighbor `name` of instance `self` that connects to `me` (passive here), cost 1.
inline void passiveNeighbor(qzrd::RoutingConfig &c, const char *self, const char *name, const Router &me)
{
    char err[256];
    ASSERT_EQ(qzrd::addNeighbor(c, self, name, nullptr, 0, nullptr, htons(static_cast<zinq_u16>(me.port)), 1, 0,
                                nullptr, 0, err, sizeof err),
              ZINQ_OK)
        << err;
}

inline void neighbor(qzrd::RoutingConfig &c, const char *self, const char *name, const Router &peer,
              const Router &me, zinq_u32 cost, zinq_u32 compression = 0)
{
    char err[256];
    ASSERT_EQ(qzrd::addNeighbor(c, self, name, "127.0.0.1", htons(static_cast<zinq_u16>(peer.port)),
                                nullptr, htons(static_cast<zinq_u16>(me.port)), cost, 0, nullptr,
                                compression, err, sizeof err),
              ZINQ_OK)
        << err;
}

inline void instance(qzrd::RoutingConfig &c, const char *name)
{
    char err[256];
    ASSERT_EQ(qzrd::addInstance(c, name, 0, err, sizeof err), ZINQ_OK) << err;
}

// A connection to the loopback port, or -1; a receive buffer of `receiveBuffer` bytes when
// not 0 (a peer that reads little).
inline int connectTo(int port, int receiveBuffer = 0)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer != 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<zinq_u16>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A socket listening on the loopback port, or -1.
inline int listenOn(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<zinq_u16>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the router takes connections on the port within 20 s.
inline bool accepting(int port)
{
    return waitFor([&] {
        const int fd = connectTo(port);
        if (fd >= 0) close(fd);
        return fd >= 0;
    });
}

// Whether the router `pid` comes to take connections on the port while it is still starting: its
// start (a fresh store's self-signed key among it) is its own CPU's work, which a busy machine
// stretches well past 20 s.
inline bool accepting(int port, pid_t router)
{
    return zinqtest::waitWhileWorking(router, [&] {
        const int fd = connectTo(port);
        if (fd >= 0) close(fd);
        return fd >= 0;
    });
}


// A neighbor played by the test over one TCP connection, with the routers' frames.
class FakeNeighbor {
public:
    explicit FakeNeighbor(int port, int receiveBuffer = 0) : fd_(connectTo(port, receiveBuffer)) {}
    ~FakeNeighbor()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    bool send(zinq_status built, zinqMsg m)
    {
        std::vector<zinq_u8> bytes;
        const bool ok = built == ZINQ_OK && qzrd::frameBytes(m, &bytes) == ZINQ_OK;
        if (m != nullptr) zinqMsg_Destroy(m);
        return ok && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(bytes.size());
    }
    // Bytes as they are: many frames at once.
    bool sendRaw(const std::vector<zinq_u8> &bytes)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // As many of the bytes as the socket takes without waiting; how many it took.
    size_t sendSome(const std::vector<zinq_u8> &bytes)
    {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // A hello of a router of that version (the current one unless given).
    bool hello(const char *name, zinq_u32 inst, zinq_u32 vmaj = 8, zinq_u32 vmin = 4)
    {
        qzrd::Hello h;
        h.name = name;
        h.inst = inst;
        h.vmaj = vmaj;
        h.vmin = vmin;
        zinqMsg m = nullptr;
        const zinq_status s = qzrd::buildHello(h, &m);
        return send(s, m);
    }
    // Reads frames until one satisfies `match`.
    bool readUntil(const std::function<bool(const qzrd::ProtocolMessage &)> &match, double seconds)
    {
        return waitFor(
            [&] {
                char buf[65536];
                const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) in_.insert(in_.end(), buf, buf + n);
                while (in_.size() >= 8) {
                    const zinq_u32 size = (zinq_u32{in_[0]} << 24) | (zinq_u32{in_[1]} << 16) |
                                          (zinq_u32{in_[2]} << 8) | in_[3];
                    if (size < 8 || in_.size() < size) break;
                    qzrd::ProtocolMessage m;
                    std::string why;
                    const bool ok = size > 8 && qzrd::decodeFrame(in_.data(), size, &m, &why) ==
                                                    qzrd::FrameResult::Ok;
                    in_.erase(in_.begin(), in_.begin() + size);
                    if (ok && match(m)) return true;
                }
                return false;
            },
            seconds);
    }

    // One "links" message with a record from the first node to the second of each pair.
    bool links(const std::vector<std::pair<std::string, std::string>> &pairs, zinq_u32 cost = 1)
    {
        qzrd::Links l;
        for (const auto &[a, b] : pairs) l.links.push_back({a, b, 1, 0, cost});
        zinqMsg m = nullptr;
        const zinq_status s = qzrd::buildLinks(l, &m);
        return send(s, m);
    }
    // "rsub"/"rcan" for the subjects from the sources.
    bool subscribe(const std::vector<std::string> &subjects, const std::vector<std::string> &sources,
                   bool start = true)
    {
        qzrd::Subscription sub;
        sub.kind = start ? qzrd::Kind::Rsub : qzrd::Kind::Rcan;
        sub.subjects = subjects;
        sub.sources = sources;
        zinqMsg m = nullptr;
        const zinq_status s = qzrd::buildSubscription(sub, &m);
        return send(s, m);
    }

private:
    int fd_;
    std::vector<zinq_u8> in_;
};

// A data message as a router forwards it: the user field "n", the subject, and the routing and
// reply fields of its envelope that are given.
struct RoutedData {
    RoutedData(std::string subj = "", std::string source = "", zinq_u32 number = 0, zinq_u8 hops = 1)
        : subject(std::move(subj)), src(std::move(source)), n(number), hop(hops)
    {
    }
    std::string subject;
    std::string src;
    zinq_u32 n = 0;
    zinq_u8 hop = 1;
    std::string osrc, sub2, sub0, reply, cmret, cmlsub, cmssub; // "" absent
};

inline zinqMsg routedData(const RoutedData &d)
{
    zinqMsg m = nullptr;
    if (zinqMsg_Create(&m) != ZINQ_OK) return nullptr;
    zinqMsg_AddU32Ex(m, "n", d.n, 0);
    zinqMsg_SetSendSubject(m, d.subject.c_str());
    if (!d.reply.empty()) zinqMsg_SetReplySubject(m, d.reply.c_str());
    _zinqMsg_ConvertDataToEnvelope(m);
    qzrd::writeRoutingFields(m, d.src, d.hop, false);
    if (!d.osrc.empty()) zinqMsg_AddStringEx(m, "osrc", d.osrc.c_str(), 0);
    const std::pair<const char *, const std::string *> subjects[] = {
        {"sub2", &d.sub2}, {"sub0", &d.sub0}, {"cmret", &d.cmret}, {"cmlsub", &d.cmlsub}, {"cmssub", &d.cmssub}};
    for (const auto &[name, value] : subjects)
        if (!value->empty()) zinqMsg_AddStringAsSubjectEx(m, name, value->c_str(), 0);
    _zinqMsg_ConvertEnvelopeToData(m);
    return m;
}

// A subject field of a message's envelope as text, "" when it has none.
inline std::string envelopeSubject(zinqMsg whole, const char *name)
{
    const zinq_u8 *wire = nullptr;
    char text[ZINQ_SUBJECT_MAX_TOTAL + 1];
    if (zinqMsg_GetSubjectEx(whole, name, &wire, 0) != ZINQ_OK || wire == nullptr ||
        _zinqSubject_ToString(text, sizeof text, wire) == nullptr)
        return "";
    return text;
}

// What a router sent a neighbor in a data frame: subject, routing fields and "n".
inline RoutedData dataOf(const qzrd::ProtocolMessage &p)
{
    RoutedData d;
    d.subject = p.subject;
    _zinqBuffer b = _zinqBuffer_Create(static_cast<zinq_u32>(p.frame.size()));
    if (b == nullptr) return d;
    memcpy(b->data, p.frame.data(), p.frame.size());
    zinqMsg in = nullptr;
    if (_zinqMsg_CreateFromBuffer(&in, b, 0) == ZINQ_OK) {
        qzrd::RoutingFields f;
        if (qzrd::readRoutingFields(in, &f)) {
            d.src = f.src.value_or("");
            d.osrc = f.osrc.value_or("");
            d.hop = f.hop.value_or(0);
            d.sub2 = f.sub2.value_or("");
        }
        d.sub0 = envelopeSubject(in, "sub0");
        _zinqMsg_ConvertEnvelopeToData(in);
        zinqMsg_GetU32Ex(in, "n", &d.n, 0);
        _zinqMsg_Release(in);
    }
    _zinqBuffer_Release(b);
    return d;
}

} // namespace routerkit
