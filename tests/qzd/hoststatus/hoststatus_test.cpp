// Host status and the daemon inbox with the daemon inside the test process: its own STATUS
// every 90 seconds with every field, other daemons' advisories played on its receive network as
// the engine hands them over, their 300-second silence, the cap of the host table, the name
// look-ups on the look-up queue, and the daemon inbox's answers to raw clients. The timers'
// clock is moved by the test. Each run is a child process of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libqz/base/buffer.h"
#include "libqz/subject/subject.h"
#include "qzd/core/daemon.h"
#include "qzd/core/engine.h"
#include "qzd/core/stats.h"
#include "qzd/distribution/network.h"
#include "qzd/distribution/report.h"
#include "qzd/distribution/service.h"
#include "qzd/hoststatus/hoststatus.h"
#include "support/daemon.h"
#include "support/qzdrun.h"
#include "support/qzdstate.h"
#include "support/rawclient.h"
#include "zinq/events.h"
#include "zinq/open.h"
#include "zinq/queue.h"
#include "zinq/transport.h"

namespace ZINQ_TEST_UNIT {

namespace {

using rawclient::Bytes;
using rawclient::Message;
using rawclient::RawClient;
using zinqtest::expectChildPasses;
using zinqtest::findNetwork;
using zinqtest::gClockOffset;
using zinqtest::TempDir;

constexpr const char *kHostSubjects = "_QZ.INFO.SYSTEM.HOST.>";

void moveClock(double seconds)
{
    gClockOffset.store(gClockOffset.load() + seconds);
}

std::string hex(zinq_ipaddr32 address)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", ntohl(address));
    return text;
}

// A raw client in session on a service, with its session name.
struct Session {
    std::unique_ptr<RawClient> client;
    std::string name;
};

Session connect(int port, rawclient::InitOptions options)
{
    Session s;
    s.client = std::make_unique<RawClient>();
    Bytes reply;
    if (!s.client->connectTcp(port) || !s.client->handshake() ||
        !s.client->sendMessage(rawclient::initMessage(options)) || !s.client->readMessage(reply))
        return {};
    options.session = s.name = rawclient::sessionName(Message(reply));
    if (!s.client->sendMessage(rawclient::initMessage(options)) ||
        !s.client->readUntil([](const Message &m) {
            return m.subject() == "_QZ.INFO.SYSTEM.QZD.CONNECTED";
        }))
        return {};
    return s;
}

// Listens to the subjects and waits until the daemon has them (its own message comes back).
bool listenTo(RawClient &c, std::initializer_list<const char *> subjects)
{
    for (const char *subject : subjects)
        if (!c.sendMessage(rawclient::listenMessage("L", subject))) return false;
    if (!c.sendMessage(rawclient::listenMessage("L", "zq.sync"))) return false;
    if (!c.sendMessage(rawclient::dataMessage("zq.sync", ""))) return false;
    return c.readUntil([](const Message &m) { return m.subject() == "zq.sync"; });
}

// A host status advisory of another daemon as it comes off the wire.
Bytes hostAdvisory(const std::string &kind, zinq_ipaddr32 address,
                   const std::function<void(zinqMsg)> &more = {})
{
    const std::string subject = "_QZ.INFO.SYSTEM.HOST." + kind + "." + hex(address);
    return rawclient::envelope(subject.c_str(), "A", [&](zinqMsg d) {
        zinqMsg_AddIPAddr32Ex(d, "hostaddr", address, 0);
        if (kind != "STOP") {
            zinqMsg_AddU8Ex(d, "os", 129, 0);
            zinqMsg_AddStringEx(d, "ver", "8.4.5", 0);
            zinqMsg_AddU32Ex(d, "up", 100, 0);
        }
        if (more) more(d);
    });
}

// Hands images to the network as the engine hands over ordered data.
void queue(qzdNetworkRec *network, const std::vector<Bytes> &images, zinq_ipaddr32 source)
{
    size_t size = 0;
    for (const Bytes &b : images) size += b.size();
    _zinqBuffer buffer = _zinqBuffer_Create(static_cast<zinq_u32>(size));
    ASSERT_NE(buffer, nullptr);
    size_t at = 0;
    for (const Bytes &b : images) {
        memcpy(buffer->data + at, b.data(), b.size());
        at += b.size();
    }
    const zinq_ipaddr32 group = network->groupCount > 0 ? network->groups[0] : 0;
    _qzdNetwork_QueueBuffer(network, buffer, network->port, source, group,
                            static_cast<zinq_u32>(size), 0, ZINQ_TRUE, ZINQ_FALSE, htons(7600));
}

// The service of the port, entered; run `f` on it and leave.
template <typename F>
auto withService(zinq_ipport16 port, F f)
{
    qzdServiceRec *service = nullptr;
    EXPECT_TRUE(_qzdService_CallbackEnter(&service, port, 0));
    auto result = f(service);
    _qzdService_CallbackExit(service);
    return result;
}

// The names of the data's fields in order, with the type of each.
std::vector<std::pair<std::string, int>> fieldsOf(zinqMsg d)
{
    std::vector<std::pair<std::string, int>> out;
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(d, &count);
    for (zinq_u32 i = 0; i < count; i++) {
        zinqMsgField f;
        if (zinqMsg_GetFieldByIndex(d, &f, i) != ZINQ_OK) break;
        out.push_back({f.name != nullptr ? f.name : "", f.type});
    }
    return out;
}

// One daemon in the test process with a service, its receive network and an observer listening
// to host status.
struct World {
    TempDir dir;
    int port = zinqtest::unusedPort();
    std::string serviceText = std::to_string(zinqtest::unusedPort());
    zinq_ipport16 servicePort = htons(static_cast<zinq_u16>(std::stoi(serviceText)));
    Session observer;
    qzdNetworkRec *receive = nullptr;
    zinq_ipaddr32 interface = 0;

    ::testing::AssertionResult start(std::vector<std::string> args = {})
    {
        // A port free a moment ago may have been taken meanwhile by a connection of a test
        // running beside this one: then another.
        zinq_status s = zinqtest::startDaemon(dir, port, args);
        for (int retry = 0; s != ZINQ_OK && retry < 3 &&
                            log().find("Address already in use") != std::string::npos;
             retry++) {
            port = zinqtest::unusedPort();
            s = zinqtest::startDaemon(dir, port, args);
        }
        if (s != ZINQ_OK) return ::testing::AssertionFailure() << "daemon start: " << s << log();
        observer = connect(port, {serviceText, "", ""});
        if (observer.client == nullptr)
            return ::testing::AssertionFailure() << "observer connect" << log();
        if (!listenTo(*observer.client, {kHostSubjects}))
            return ::testing::AssertionFailure() << "observer listen" << log();
        receive = findNetwork(QZD_NETWORK_RECEIVE, servicePort);
        if (receive == nullptr) return ::testing::AssertionFailure() << "no receive network";
        interface = receive->interface;
        return ::testing::AssertionSuccess();
    }
    // The next host status advisory on `subject`; its data fields in *fields.
    bool next(const std::string &subject,
              std::vector<std::pair<std::string, int>> *fields = nullptr, Bytes *image = nullptr,
              double seconds = 10)
    {
        Bytes found;
        if (!observer.client->readUntil([&](const Message &m) { return m.subject() == subject; },
                                        &found, seconds))
            return false;
        if (fields != nullptr) *fields = fieldsOf(Message(found).data());
        if (image != nullptr) *image = found;
        return true;
    }
    // Everything queued on the receive network before is handled. A batch's messages for the
    // daemon itself are handled right after its delivery, so the first message back may share
    // a batch with them; a second, queued once the first has arrived, comes in a later batch.
    bool settle()
    {
        for (int round = 0; round < 2; round++) {
            queue(receive, {rawclient::dataMessage("zq.sync", "")}, inet_addr("10.9.9.9"));
            if (!observer.client->readUntil(
                    [](const Message &m) { return m.subject() == "zq.sync"; }, nullptr, 60))
                return false;
        }
        return true;
    }
    size_t hosts()
    {
        return withService(servicePort, [](qzdServiceRec *s) { return _qzdService_HostCount(s); });
    }
    std::string log() const { return zinqtest::readFile(dir.file("daemon.log")); }
};

TEST(HostStatus, StatusEveryNinetySecondsWithEveryFieldInOrder)
{
    expectChildPasses("HostStatusChild.Status");
}

TEST(HostStatusChild, Status)
{
    ZINQ_CHILD_ONLY();
    World w;
    ASSERT_TRUE(w.start({"-reliability", "7"}));
    const std::string subject = "_QZ.INFO.SYSTEM.HOST.STATUS." + hex(w.interface);
    // Nothing before the period is over.
    moveClock(89);
    EXPECT_FALSE(w.next(subject, nullptr, nullptr, 0.5));
    moveClock(1.5);
    std::vector<std::pair<std::string, int>> fields;
    Bytes image;
    ASSERT_TRUE(w.next(subject, &fields, &image));
    const std::vector<std::pair<std::string, int>> expected = {
        {"hostaddr", ZINQMSG_IPADDR32}, {"os", ZINQMSG_U8},       {"ver", ZINQMSG_STRING},
        {"time", ZINQMSG_DATETIME},     {"up", ZINQMSG_U32},      {"rli", ZINQMSG_F64},
        {"ms", ZINQMSG_U64},            {"bs", ZINQMSG_U64},      {"mr", ZINQMSG_U64},
        {"br", ZINQMSG_U64},            {"ps", ZINQMSG_U64},      {"pr", ZINQMSG_U64},
        {"rx", ZINQMSG_U64},            {"pm", ZINQMSG_U64},      {"idl", ZINQMSG_U64},
        {"odl", ZINQMSG_U64},           {"irrs", ZINQMSG_U64},    {"orrs", ZINQMSG_U64},
        {"cc", ZINQMSG_U32},            {"ipport", ZINQMSG_IPPORT16}, {"service", ZINQMSG_STRING},
        {"network", ZINQMSG_STRING},
    };
    // The advisory's own fields (ADV_CLASS ...) come first.
    auto first = std::find_if(fields.begin(), fields.end(),
                              [](const auto &f) { return f.first == "hostaddr"; });
    std::vector<std::pair<std::string, int>> own(first, fields.end());
    EXPECT_EQ(own, expected);
    Message m(image);
    zinqMsg d = m.data();
    zinq_u8 os = 0;
    zinq_u32 clients = 0;
    zinq_f64 reliability = 0;
    zinq_ipport16 listenPort = 0;
    zinq_ipaddr32 address = 0;
    EXPECT_EQ(zinqMsg_GetU8Ex(d, "os", &os, 0), ZINQ_OK);
    EXPECT_EQ(os, 129);
    EXPECT_EQ(m.dataString("ver"), "8.4.5");
    EXPECT_EQ(m.dataString("ADV_CLASS"), "INFO");
    EXPECT_EQ(m.dataString("service"), w.serviceText);
    EXPECT_EQ(zinqMsg_GetU32Ex(d, "cc", &clients, 0), ZINQ_OK);
    EXPECT_EQ(clients, 1u);
    EXPECT_EQ(zinqMsg_GetF64Ex(d, "rli", &reliability, 0), ZINQ_OK);
    EXPECT_EQ(reliability, 7.0);
    EXPECT_EQ(zinqMsg_GetIPPort16Ex(d, "ipport", &listenPort, 0), ZINQ_OK);
    EXPECT_EQ(ntohs(listenPort), w.port);
    EXPECT_EQ(zinqMsg_GetIPAddr32Ex(d, "hostaddr", &address, 0), ZINQ_OK);
    EXPECT_EQ(address, w.interface);

    // The counters are the service's: what the service counted shows in the next STATUS.
    withService(w.servicePort, [](qzdServiceRec *s) {
        s->stats.counters[QZD_STAT_MESSAGES_SENT] += 5;
        s->stats.counters[11] += 2;
        s->stats.counters[12] += 3;
        s->stats.counters[9] += 4;
        return 0;
    });
    moveClock(90.5);
    ASSERT_TRUE(w.next(subject, nullptr, &image));
    Message again(image);
    zinq_u64 sent = 0, inboundLoss = 0, suppressed = 0;
    EXPECT_EQ(zinqMsg_GetU64Ex(again.data(), "ms", &sent, 0), ZINQ_OK);
    EXPECT_GE(sent, 5u);
    EXPECT_EQ(zinqMsg_GetU64Ex(again.data(), "idl", &inboundLoss, 0), ZINQ_OK);
    EXPECT_EQ(inboundLoss, 5u);
    EXPECT_EQ(zinqMsg_GetU64Ex(again.data(), "orrs", &suppressed, 0), ZINQ_OK);
    EXPECT_EQ(suppressed, 4u);
    w.observer.client.reset();
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

// The web interfaces the listeners record show in the STATUS after "ver", with the address
// and port where the pages answer; an absent interface, or one on 127.0.0.1, shows nothing.
TEST(HostStatus, StatusTellsWhereTheWebInterfacesAnswer)
{
    expectChildPasses("HostStatusChild.WebInterfaces");
}

TEST(HostStatusChild, WebInterfaces)
{
    ZINQ_CHILD_ONLY();
    World w;
    ASSERT_TRUE(w.start({"-no-http"}));
    const std::string subject = "_QZ.INFO.SYSTEM.HOST.STATUS." + hex(w.interface);
    struct Case {
        const char *name;
        const char *httpAddress;  // nullptr: no HTTP interface
        zinq_u16 httpPort;
        const char *httpsAddress; // nullptr: no HTTPS interface
        zinq_u16 httpsPort;
        std::vector<std::string> shown; // the fields between "ver" and "time"
    };
    const Case cases[] = {
        {"no interface", nullptr, 0, nullptr, 0, {}},
        {"HTTP on loopback", "127.0.0.1", 7580, nullptr, 0, {}},
        {"HTTP", "10.1.2.3", 7581, nullptr, 0, {"httpaddr", "httpport"}},
        {"HTTPS alone", nullptr, 0, "10.1.2.4", 7443, {"hsaddr", "hsport"}},
        {"both", "10.1.2.3", 7581, "10.1.2.4", 7443, {"httpaddr", "httpport", "hsaddr", "hsport"}},
        {"HTTP on loopback, HTTPS", "127.0.0.1", 7580, "10.1.2.4", 7443, {"hsaddr", "hsport"}},
        {"gone again", nullptr, 0, nullptr, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        _qzd_SetWebInterface(ZINQ_FALSE, c.httpAddress ? inet_addr(c.httpAddress) : 0,
                             htons(c.httpPort));
        _qzd_SetWebInterface(ZINQ_TRUE, c.httpsAddress ? inet_addr(c.httpsAddress) : 0,
                             htons(c.httpsPort));
        moveClock(90.5);
        std::vector<std::pair<std::string, int>> fields;
        Bytes image;
        ASSERT_TRUE(w.next(subject, &fields, &image));
        auto ver = std::find_if(fields.begin(), fields.end(),
                                [](const auto &f) { return f.first == "ver"; });
        auto time = std::find_if(fields.begin(), fields.end(),
                                 [](const auto &f) { return f.first == "time"; });
        ASSERT_TRUE(ver != fields.end() && time != fields.end() && ver < time);
        std::vector<std::string> between;
        for (auto f = ver + 1; f != time; ++f) {
            between.push_back(f->first);
            const bool address = f->first == "httpaddr" || f->first == "hsaddr";
            EXPECT_EQ(f->second, address ? ZINQMSG_IPADDR32 : ZINQMSG_IPPORT16) << f->first;
        }
        EXPECT_EQ(between, c.shown);
        Message m(image);
        zinq_ipaddr32 address = 0;
        zinq_ipport16 port = 0;
        if (zinqMsg_GetIPAddr32Ex(m.data(), "httpaddr", &address, 0) == ZINQ_OK &&
            zinqMsg_GetIPPort16Ex(m.data(), "httpport", &port, 0) == ZINQ_OK) {
            EXPECT_EQ(address, inet_addr(c.httpAddress));
            EXPECT_EQ(ntohs(port), c.httpPort);
        }
        if (zinqMsg_GetIPAddr32Ex(m.data(), "hsaddr", &address, 0) == ZINQ_OK &&
            zinqMsg_GetIPPort16Ex(m.data(), "hsport", &port, 0) == ZINQ_OK) {
            EXPECT_EQ(address, inet_addr(c.httpsAddress));
            EXPECT_EQ(ntohs(port), c.httpsPort);
        }
    }
    w.observer.client.reset();
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

// Another daemon's STATUS makes a host record; STOP removes it; 300 seconds of silence end it
// with a STOP to the local clients only, and a STATUS in between starts the 300 seconds again.
TEST(HostStatus, SilentHostIsStoppedForLocalClientsAfterThreeHundredSeconds)
{
    expectChildPasses("HostStatusChild.Silence");
}

TEST(HostStatusChild, Silence)
{
    ZINQ_CHILD_ONLY();
    World w;
    ASSERT_TRUE(w.start());
    const zinq_ipaddr32 other = inet_addr("10.1.2.3"), gone = inet_addr("10.1.2.4");
    queue(w.receive, {hostAdvisory("STATUS", other), hostAdvisory("START", gone)}, other);
    // Delivered as usual to subscribers, and recorded.
    ASSERT_TRUE(w.next("_QZ.INFO.SYSTEM.HOST.START." + hex(gone)));
    // The daemon's own handling follows the delivery.
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.hosts(), 2u);
    queue(w.receive, {hostAdvisory("STOP", gone)}, gone);
    ASSERT_TRUE(w.next("_QZ.INFO.SYSTEM.HOST.STOP." + hex(gone)));
    ASSERT_TRUE(zinqtest::waitFor([&] { return w.hosts() == 1; }));

    moveClock(200);
    queue(w.receive, {hostAdvisory("STATUS", other)}, other);
    ASSERT_TRUE(w.next("_QZ.INFO.SYSTEM.HOST.STATUS." + hex(other)));
    ASSERT_TRUE(w.settle());
    const std::string stop = "_QZ.INFO.SYSTEM.HOST.STOP." + hex(other);
    // 300 seconds from the first STATUS, but only 100 from the last.
    moveClock(100.5);
    EXPECT_FALSE(w.next(stop, nullptr, nullptr, 0.5));
    moveClock(200);
    Bytes image;
    ASSERT_TRUE(w.next(stop, nullptr, &image)) << w.hosts() << w.log();
    zinq_ipaddr32 address = 0;
    EXPECT_EQ(zinqMsg_GetIPAddr32Ex(Message(image).data(), "hostaddr", &address, 0), ZINQ_OK);
    EXPECT_EQ(address, other);
    EXPECT_TRUE(zinqtest::waitFor([&] { return w.hosts() == 0; }));
    w.observer.client.reset();
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

// Advisories from ever new addresses fill the host table only up to its cap, with one log line;
// once they fall silent they are gone and the table takes hosts again.
TEST(HostStatus, HostTableIsCappedAndSilentHostsExpire)
{
    expectChildPasses("HostStatusChild.Cap");
}

TEST(HostStatusChild, Cap)
{
    ZINQ_CHILD_ONLY();
    World w;
    ASSERT_TRUE(w.start({"-no-http"}));
    const zinq_u32 count = QZD_HOST_TABLE_MAX + 50;
    for (zinq_u32 sent = 0; sent < count;) {
        std::vector<Bytes> batch;
        for (int i = 0; i < 100 && sent < count; i++, sent++)
            batch.push_back(hostAdvisory("STATUS", htonl(0x0B000001u + sent)));
        queue(w.receive, batch, inet_addr("10.9.9.9"));
    }
    ASSERT_TRUE(w.settle());
    EXPECT_EQ(w.hosts(), static_cast<size_t>(QZD_HOST_TABLE_MAX));
    const std::string log = w.log();
    const std::string line = "host table of port " + w.serviceText + " is full";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);

    moveClock(301);
    ASSERT_TRUE(zinqtest::waitFor([&] { return w.hosts() == 0; }, 60));
    queue(w.receive, {hostAdvisory("START", inet_addr("10.1.2.3"))}, inet_addr("10.1.2.3"));
    ASSERT_TRUE(w.next("_QZ.INFO.SYSTEM.HOST.START.0A010203", nullptr, nullptr, 30));
    EXPECT_TRUE(zinqtest::waitFor([&] { return w.hosts() == 1; }));
    w.observer.client.reset();
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

// A new host's name is looked up on the look-up queue: while that queue is busy the host is
// recorded and its look-up pending; afterwards the look-up has run, once.
std::atomic<bool> gRelease{false};
std::atomic<bool> gBlocked{false};

void blockQueue(zinqEvent, zinqMsg, void *)
{
    gBlocked = true;
    while (!gRelease) _zinq_Sleep(0.01);
}

std::vector<std::string> gResponses;

void keepResponse(zinqEvent, zinqMsg message, void *)
{
    const char *host = "", *neighbor = "";
    zinq_ipaddr32 address = 0;
    zinqMsg_GetStringEx(message, "host", &host, 0);
    zinqMsg_GetStringEx(message, "neighbor", &neighbor, 0);
    zinqMsg_GetIPAddr32Ex(message, "ipaddr", &address, 0);
    char dotted[16] = "";
    inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    gResponses.push_back(std::string(host) + " " + dotted + " " + neighbor);
}

// Also names to resolve (routing asks this way): the answer carries the address.
TEST(HostStatus, HostNamesAreLookedUpOnTheLookupQueue)
{
    expectChildPasses("HostStatusChild.Lookup");
}

TEST(HostStatusChild, Lookup)
{
    ZINQ_CHILD_ONLY();
    World w;
    ASSERT_TRUE(w.start({"-debug", "6"}));
    zinqEvent blocker = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&blocker, gQzd.hostLookupQueue, blockQueue,
                                       ZINQ_ID_PROCESS_TRANSPORT, "zq.block", nullptr),
              ZINQ_OK);
    zinqMsg block = nullptr;
    zinqMsg_Create(&block);
    zinqMsg_SetSendSubject(block, "zq.block");
    ASSERT_EQ(zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, block), ZINQ_OK);
    zinqMsg_Destroy(block);
    ASSERT_TRUE(zinqtest::waitFor([] { return gBlocked.load(); }));

    const zinq_ipaddr32 other = inet_addr("127.0.0.2");
    // Twice: one look-up per host while one is pending.
    queue(w.receive, {hostAdvisory("STATUS", other), hostAdvisory("STATUS", other)}, other);
    ASSERT_TRUE(w.next("_QZ.INFO.SYSTEM.HOST.STATUS.7F000002"));
    ASSERT_TRUE(w.next("_QZ.INFO.SYSTEM.HOST.STATUS.7F000002"));
    ASSERT_TRUE(w.settle());
    auto pending = [&] {
        return withService(w.servicePort, [](qzdServiceRec *s) {
            return s->pendingLookups != nullptr ? s->pendingLookups->nU : 0u;
        });
    };
    EXPECT_EQ(w.hosts(), 1u);
    EXPECT_EQ(pending(), 1u);
    EXPECT_EQ(w.log().find("Reverse lookup 127.0.0.2."), std::string::npos);
    gRelease = true;
    ASSERT_TRUE(zinqtest::waitFor([&] { return pending() == 0; }));
    const std::string log = w.log();
    const std::string line = "Reverse lookup of 127.0.0.2 yields";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
    zinqEvent_DestroyEx(blocker, nullptr);

    // A name to resolve (routing asks this way) comes back with its address and the fields it
    // carried; a name that does not resolve gets no answer.
    zinqQueue responses = 0;
    ASSERT_EQ(zinqQueue_Create(&responses), ZINQ_OK);
    zinqEvent listener = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&listener, responses, keepResponse,
                                       ZINQ_ID_PROCESS_TRANSPORT, "QZD.HOST.RESPONSE", nullptr),
              ZINQ_OK);
    for (const char *name : {"localhost", "no-such-host.invalid"}) {
        zinqMsg ask = nullptr;
        zinqMsg_Create(&ask);
        zinqMsg_SetSendSubject(ask, "QZD.HOST.LOOKUP");
        zinqMsg_AddStringEx(ask, "host", name, 0);
        zinqMsg_AddStringEx(ask, "neighbor", "n1", 0);
        ASSERT_EQ(zinqTransport_Send(ZINQ_ID_PROCESS_TRANSPORT, ask), ZINQ_OK);
        zinqMsg_Destroy(ask);
    }
    ASSERT_TRUE(zinqtest::waitFor([&] {
        zinqQueue_TimedDispatch(responses, 0.05);
        return !gResponses.empty();
    }));
    zinqQueue_TimedDispatch(responses, 0.2);
    EXPECT_EQ(gResponses, std::vector<std::string>{"localhost 127.0.0.1 n1"});
    zinqEvent_DestroyEx(listener, nullptr);
    zinqQueue_DestroyEx(responses, nullptr, nullptr);
    w.observer.client.reset();
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

} // namespace

// ---- the daemon inbox ----

namespace {

// A request to the daemon inbox with a reply subject; `fill` adds its fields.
Bytes inboxRequest(const std::string &inbox, const std::string &reply,
                   const std::function<void(zinqMsg)> &fill)
{
    return rawclient::envelope(inbox.c_str(), "D", fill, reply.empty() ? nullptr : reply.c_str());
}

std::function<void(zinqMsg)> get(const char *what)
{
    return [what](zinqMsg d) {
        zinqMsg_AddStringEx(d, "op", "get", 0);
        zinqMsg_AddStringEx(d, "what", what, 0);
    };
}

// The answer's fields as "name:type=value" (unnamed fields with an empty name); subjects and
// strings by their text, nested messages by their "addr".
std::vector<std::string> answerFields(const Bytes &image)
{
    std::vector<std::string> out;
    Message m(image);
    zinqMsg d = m.data();
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(d, &count);
    for (zinq_u32 i = 0; i < count; i++) {
        zinqMsgField f;
        if (zinqMsg_GetFieldByIndex(d, &f, i) != ZINQ_OK) break;
        std::string value;
        char text[256] = "";
        if (f.type == ZINQMSG_STRING) value = f.data.str;
        if (f.type == ZINQMSG_SUBJECT &&
            _zinqSubject_ToString(text, sizeof text, static_cast<const zinq_u8 *>(f.data.buf)))
            value = text;
        if (f.type == ZINQMSG_I32) value = std::to_string(f.data.i32);
        if (f.type == ZINQMSG_MSG) {
            zinq_ipaddr32 address = 0;
            zinqMsg_GetIPAddr32Ex(f.data.msg, "addr", &address, 0);
            value = hex(address);
        }
        out.push_back(std::string(f.name != nullptr ? f.name : "") + ":" + std::to_string(f.type) +
                      "=" + value);
    }
    return out;
}

struct Inbox {
    World &w;
    std::string inbox, prefix;
    int sequence = 0;

    explicit Inbox(World &world)
        : w(world), inbox("_INBOX." + hex(world.interface) + ".DAEMON"),
          prefix("_INBOX." + world.observer.name)
    {
    }
    bool listen() { return listenTo(*w.observer.client, {(prefix + ".>").c_str()}); }
    // Sends a request and reads its answer's fields; false when none came in time.
    bool ask(const std::function<void(zinqMsg)> &fill, std::vector<std::string> *fields,
             double seconds = 10)
    {
        const std::string reply = prefix + ".r" + std::to_string(++sequence);
        if (!w.observer.client->sendMessage(inboxRequest(inbox, reply, fill))) return false;
        Bytes image;
        if (!w.observer.client->readUntil([&](const Message &m) { return m.subject() == reply; },
                                          &image, seconds))
            return false;
        *fields = answerFields(image);
        return true;
    }
};

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace

TEST(DaemonInbox, AnswersSessionsSubscriptionsAndHostsWithTheirFieldNames)
{
    expectChildPasses("DaemonInboxChild.Answers");
}

TEST(DaemonInboxChild, Answers)
{
    ZINQ_CHILD_ONLY();
    World w;
    ASSERT_TRUE(w.start());
    Session old = connect(w.port, {w.serviceText, "", "", 5});
    Session fresh = connect(w.port, {w.serviceText, "", "", 8});
    rawclient::InitOptions hiddenOptions{w.serviceText, "", ""};
    hiddenOptions.hide = true;
    Session hidden = connect(w.port, hiddenOptions);
    ASSERT_TRUE(old.client && fresh.client && hidden.client);
    ASSERT_TRUE(listenTo(*old.client, {"y.z", "_LOCAL.q"}));
    ASSERT_TRUE(listenTo(*fresh.client, {"x.a", "x.b.c", "_QZRD.r", "_DIRECT.d"}));
    ASSERT_TRUE(listenTo(*hidden.client, {"h.one"}));
    Inbox inbox(w);
    ASSERT_TRUE(inbox.listen());
    const std::string daemonName =
        withService(w.servicePort, [](qzdServiceRec *s) { return std::string(s->name->text); });
    const std::string user = std::string("user:8=") + gQzd.userName;

    std::vector<std::string> fields;
    // The daemon's name first, then the sessions of clients of version 5 or older.
    ASSERT_TRUE(inbox.ask(get("sessions"), &fields));
    EXPECT_EQ(fields, (std::vector<std::string>{":8=" + daemonName, ":8=" + old.name}));

    // Every visible subscription but the private prefixes, then "end".
    ASSERT_TRUE(inbox.ask(get("subscriptions"), &fields));
    ASSERT_GE(fields.size(), 2u);
    EXPECT_EQ(fields.front(), user);
    EXPECT_EQ(fields.back(), "end:18=1");
    EXPECT_EQ(sorted({fields.begin() + 1, fields.end() - 1}),
              (std::vector<std::string>{":2=x.a", ":2=x.b.c", ":2=y.z", ":2=zq.sync"}));

    struct Case {
        const char *what;
        std::function<void(zinqMsg)> more;
        std::vector<std::string> subjects;
        std::string user;
    };
    const std::vector<Case> cases = {
        {"a filter", [](zinqMsg d) { zinqMsg_AddStringAsSubjectEx(d, nullptr, "x.>", 0); },
         {":2=x.a", ":2=x.b.c"}, user},
        {"two filters",
         [](zinqMsg d) {
             zinqMsg_AddStringAsSubjectEx(d, nullptr, "*.z", 0);
             zinqMsg_AddStringAsSubjectEx(d, nullptr, "x.*.c", 0);
             zinqMsg_AddU8Ex(d, "locl", 1, 0);
         },
         {":2=x.b.c", ":2=y.z"}, user},
        {"an old session",
         [&](zinqMsg d) { zinqMsg_AddStringEx(d, "session", old.name.c_str(), 0); },
         {":2=y.z", ":2=zq.sync"}, "user:8=tester"},
        {"the daemon's name",
         [&](zinqMsg d) { zinqMsg_AddStringEx(d, "session", daemonName.c_str(), 0); },
         {":2=x.a", ":2=x.b.c", ":2=zq.sync"}, user},
        {"a new session by its own name",
         [&](zinqMsg d) { zinqMsg_AddStringEx(d, "session", fresh.name.c_str(), 0); }, {}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(inbox.ask(
            [&](zinqMsg d) {
                get("subscriptions")(d);
                c.more(d);
            },
            &fields));
        std::vector<std::string> subjects;
        std::string answeredUser;
        for (const auto &f : fields)
            if (f.compare(0, 3, ":2=") == 0) subjects.push_back(f);
            else if (f.compare(0, 5, "user:") == 0) answeredUser = f;
        EXPECT_EQ(sorted(subjects), c.subjects);
        EXPECT_EQ(answeredUser, c.user);
        EXPECT_EQ(fields.back(), "end:18=1");
    }

    // This daemon first, then every host it knows.
    queue(w.receive, {hostAdvisory("STATUS", inet_addr("10.1.2.3"))}, inet_addr("10.1.2.3"));
    ASSERT_TRUE(w.settle());
    ASSERT_TRUE(inbox.ask(get("host-list"), &fields));
    EXPECT_EQ(fields, (std::vector<std::string>{"host:1=" + hex(w.interface), "host:1=0A010203"}));

    // "status": this daemon's STATUS with "slct" to its clients (and the wire).
    ASSERT_TRUE(w.observer.client->sendMessage(inboxRequest(
        inbox.inbox, "", [](zinqMsg d) { zinqMsg_AddStringEx(d, "op", "status", 0); })));
    std::vector<std::pair<std::string, int>> status;
    ASSERT_TRUE(w.next("_QZ.INFO.SYSTEM.HOST.STATUS." + hex(w.interface), &status));
    EXPECT_EQ(status.back(), (std::pair<std::string, int>{"slct", ZINQMSG_U8}));
    w.observer.client.reset();
    old.client.reset();
    fresh.client.reset();
    hidden.client.reset();
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

// Requests with a field missing or of the wrong type, a reply subject that names no host, an
// operation nobody answers, or sent to another daemon's inbox get no answer; the next good
// request is answered.
TEST(DaemonInbox, MalformedRequestsAreDroppedWithoutAnswer)
{
    expectChildPasses("DaemonInboxChild.Malformed");
}

TEST(DaemonInboxChild, Malformed)
{
    ZINQ_CHILD_ONLY();
    World w;
    ASSERT_TRUE(w.start());
    Inbox inbox(w);
    ASSERT_TRUE(inbox.listen());
    struct Case {
        const char *what;
        std::string inbox; // empty: the daemon's
        std::string reply; // empty: one of the client's own
        std::function<void(zinqMsg)> fill;
    };
    const std::string other = "_INBOX.0A0B0C0D.DAEMON";
    const std::vector<Case> cases = {
        {"no op", "", "", [](zinqMsg d) { zinqMsg_AddStringEx(d, "what", "sessions", 0); }},
        {"op of another type", "", "", [](zinqMsg d) { zinqMsg_AddU8Ex(d, "op", 1, 0); }},
        {"get without what", "", "", [](zinqMsg d) { zinqMsg_AddStringEx(d, "op", "get", 0); }},
        {"what of another type", "", "",
         [](zinqMsg d) {
             zinqMsg_AddStringEx(d, "op", "get", 0);
             zinqMsg_AddI32Ex(d, "what", 1, 0);
         }},
        {"an unknown what", "", "", get("everything")},
        {"an unknown op", "", "", [](zinqMsg d) { zinqMsg_AddStringEx(d, "op", "reboot", 0); }},
        {"a filter that is no subject", "", "",
         [](zinqMsg d) {
             get("subscriptions")(d);
             zinqMsg_AddStringEx(d, nullptr, "x.>", 0);
         }},
        {"a session of another type", "", "",
         [](zinqMsg d) {
             get("subscriptions")(d);
             zinqMsg_AddI32Ex(d, "session", 7, 0);
         }},
        {"a reply subject without an address", "", "_INBOX.nothex.r", get("sessions")},
        {"a reply subject of address 0", "", "_INBOX.00000000.r", get("sessions")},
        {"a reply subject of all ones", "", "_INBOX.FFFFFFFF.r", get("sessions")},
        {"a reply subject of one token", "", "single", get("sessions")},
        {"another daemon's inbox", other, "", get("sessions")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply =
            c.reply.empty() ? inbox.prefix + ".bad" + std::to_string(++inbox.sequence) : c.reply;
        ASSERT_TRUE(w.observer.client->sendMessage(
            inboxRequest(c.inbox.empty() ? inbox.inbox : c.inbox, reply, c.fill)));
        w.observer.client->skipped.clear();
        std::vector<std::string> fields;
        ASSERT_TRUE(inbox.ask(get("sessions"), &fields));
        for (const Bytes &image : w.observer.client->skipped)
            EXPECT_NE(Message(image).subject(), reply);
    }
    EXPECT_EQ(w.log().find("unable to send session list"), std::string::npos) << w.log();
    w.observer.client.reset();
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

// ---- the memory report ----

// What waits on a client's link queue shows in the report's "To clients:" line: a client that
// reads nothing while another publishes to it.
TEST(ProfileReport, ShowsWhatWaitsForClients)
{
    expectChildPasses("ProfileReportChild.ToClients");
}

TEST(ProfileReportChild, ToClients)
{
    ZINQ_CHILD_ONLY();
    World w;
    ASSERT_TRUE(w.start());
    Session slow = connect(w.port, {w.serviceText, "", ""});
    ASSERT_TRUE(slow.client != nullptr);
    ASSERT_TRUE(listenTo(*slow.client, {"bulk"}));
    const std::string big(60000, 'x');
    for (int i = 0; i < 300; i++)
        ASSERT_TRUE(w.observer.client->sendMessage(rawclient::dataMessage("bulk", big.c_str())));
    // The observer's own message back: the batch has been handed to the slow client.
    ASSERT_TRUE(w.observer.client->sendMessage(rawclient::dataMessage("zq.sync", "")));
    ASSERT_TRUE(w.observer.client->readUntil(
        [](const Message &m) { return m.subject() == "zq.sync"; }, nullptr, 30));
    reportProfileEx(QZD_PROFILE_MEMORY);
    const std::string log = w.log();
    const size_t at = log.rfind("To clients:");
    ASSERT_NE(at, std::string::npos) << log;
    unsigned long long pieces = 0, bytes = 0, held = 0;
    ASSERT_EQ(sscanf(log.c_str() + at + strlen("To clients:"), "%llu %llu %llu", &pieces, &bytes,
                     &held),
              3)
        << log.substr(at, 120);
    EXPECT_GT(pieces, 0u);
    EXPECT_GT(bytes, 1000000u);
    EXPECT_GE(held, bytes);
    EXPECT_NE(log.find("From net:", log.rfind("Memory:")), std::string::npos);
    slow.client.reset();
    w.observer.client.reset();
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

// ---- reliability reports ----

// An engine error becomes an advisory for the service's local clients: ERROR ones reach every
// client whatever it listens to, INFO ones only the clients that listen to them; the report
// notes its host for the next statistics snapshot, which turns it into an alert.
TEST(ReliabilityReports, ErrorsReachEveryClientInfoOnlySubscribersAndAlertsNameTheHost)
{
    expectChildPasses("ReliabilityReportsChild.Classes");
}

TEST(ReliabilityReportsChild, Classes)
{
    ZINQ_CHILD_ONLY();
    World w;
    ASSERT_TRUE(w.start());
    Session bare = connect(w.port, {w.serviceText, "", ""});
    Session info = connect(w.port, {w.serviceText, "", ""});
    ASSERT_TRUE(bare.client && info.client);
    ASSERT_TRUE(listenTo(*info.client, {"_QZ.INFO.SYSTEM.RETRANSMISSION.>"}));
    const zinq_ipaddr32 host = inet_addr("10.1.2.5");
    auto report = [&](zinq_u32 kind, zinq_ipaddr32 from, zinq_u32 count) {
        withService(w.servicePort, [&](qzdServiceRec *) {
            _qzdNetwork_ReportReliabilityError(w.receive, kind, from, htons(7601), count);
            return 0;
        });
    };
    const std::string error = "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST";
    const std::string sent = "_QZ.INFO.SYSTEM.RETRANSMISSION.OUTBOUND.SENT";
    auto subjectIs = [](const std::string &s) {
        return [s](const Message &m) { return m.subject() == s; };
    };
    report(11, host, 3);
    ASSERT_TRUE(bare.client->readUntil(subjectIs(error)));
    ASSERT_TRUE(info.client->readUntil(subjectIs(error)));
    report(6, host, 2);
    ASSERT_TRUE(info.client->readUntil(subjectIs(sent)));
    // The next thing the bare client gets is the next error, not the INFO report.
    report(0, inet_addr("10.1.2.6"), 1);
    bare.client->skipped.clear();
    ASSERT_TRUE(bare.client->readUntil(subjectIs("_QZ.ERROR.SYSTEM.DATALOSS.INBOUND")));
    for (const Bytes &image : bare.client->skipped) EXPECT_NE(Message(image).subject(), sent);

    // The snapshot after the reports makes one alert per kind that grew, naming its hosts.
    moveClock(10.5);
    auto alertOf = [&](zinq_u32 kind) {
        return withService(w.servicePort, [&](qzdServiceRec *s) {
            std::vector<zinq_ipaddr32> hosts;
            _zinqDpq alerts = s->stats.alerts;
            for (zinq_u32 i = 0; i < alerts->nU; i++) {
                auto *a = static_cast<qzdServiceAlertRec *>(
                    alerts->a[(alerts->head + i) % alerts->nA]);
                if (a->kind != kind) continue;
                for (zinq_u32 h = 0; h < a->hosts->nU; h++)
                    hosts.push_back(static_cast<zinq_ipaddr32>(
                        reinterpret_cast<uintptr_t>(a->hosts->a[h])));
            }
            return hosts;
        });
    };
    // Both alerts are waited for: the service's first snapshot, a second after it started, can
    // fall between the reports on a loaded machine and make the first alert alone, and the
    // second then comes with the snapshot the clock's move brings.
    ASSERT_TRUE(zinqtest::waitFor([&] { return !alertOf(11).empty() && !alertOf(0).empty(); }))
        << alertOf(11).size() << " and " << alertOf(0).size() << " hosts";
    EXPECT_EQ(alertOf(11), std::vector<zinq_ipaddr32>{host});
    EXPECT_EQ(alertOf(0), std::vector<zinq_ipaddr32>{inet_addr("10.1.2.6")});
    bare.client.reset();
    info.client.reset();
    w.observer.client.reset();
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

// ---- reading what other daemons and clients send ----

namespace {

zinq_status decodeHost(const char *subject, const std::function<void(zinqMsg)> &fill,
                       qzdHostMessageRec *out)
{
    zinqMsg m = nullptr;
    zinqMsg_Create(&m);
    zinqMsg_SetSendSubject(m, subject);
    fill(m);
    const zinq_status s = _qzdHostMessage_Decode(m, out);
    zinqMsg_Destroy(m);
    return s;
}

} // namespace

TEST(DaemonMessages, HostAdvisoriesAreReadByTheirTypesAndVersionRules)
{
    struct Case {
        const char *what;
        const char *subject;
        std::function<void(zinqMsg)> fill;
        zinq_status status;
        qzdHostKind kind;
        const char *version;
    };
    const auto ver = [](const char *text) {
        return [text](zinqMsg m) { zinqMsg_AddStringEx(m, "ver", text, 0); };
    };
    const char *status = "_QZ.INFO.SYSTEM.HOST.STATUS.0A0B0C0D";
    const std::vector<Case> cases = {
        {"a version to its first blank", status, ver("8.4.5 V6 2/6/2016"), ZINQ_OK,
         QZD_HOST_STATUS, "8.4.5"},
        {"a beta", status, ver("9.1.2 Beta build 7"), ZINQ_OK, QZD_HOST_STATUS, "9.1.2 Beta"},
        {"no version", status, [](zinqMsg) {}, ZINQ_OK, QZD_HOST_STATUS, "pre 4.0.0"},
        {"a long version", status, ver("1234567890123456789012345678901234567890"), ZINQ_OK,
         QZD_HOST_STATUS, "1234567890123456789012345678901"},
        {"start", "_QZ.INFO.SYSTEM.HOST.START.0A0B0C0D", ver("8.4.5"), ZINQ_OK, QZD_HOST_START,
         "8.4.5"},
        {"another kind", "_QZ.INFO.SYSTEM.HOST.PAUSE.0A0B0C0D", ver("8.4.5"), ZINQ_OK,
         QZD_HOST_OTHER, "8.4.5"},
        {"a version of another type", status, [](zinqMsg m) { zinqMsg_AddU8Ex(m, "ver", 8, 0); },
         ZINQ_INVALID_ARG, QZD_HOST_OTHER, ""},
        {"up of another type", status, [](zinqMsg m) { zinqMsg_AddStringEx(m, "up", "9", 0); },
         ZINQ_INVALID_ARG, QZD_HOST_OTHER, ""},
        {"cid of another type", status, [](zinqMsg m) { zinqMsg_AddU32Ex(m, "cid", 7, 0); },
         ZINQ_INVALID_ARG, QZD_HOST_OTHER, ""},
        {"five tokens", "_QZ.INFO.SYSTEM.HOST.STATUS", ver("8.4.5"), ZINQ_INVALID_ARG,
         QZD_HOST_OTHER, ""},
        {"six hex digits", "_QZ.INFO.SYSTEM.HOST.STATUS.0A0B0C", ver("8.4.5"), ZINQ_INVALID_ARG,
         QZD_HOST_OTHER, ""},
        {"a letter that is no digit", "_QZ.INFO.SYSTEM.HOST.STATUS.0A0B0C0G", ver("8.4.5"),
         ZINQ_INVALID_ARG, QZD_HOST_OTHER, ""},
        {"all ones", "_QZ.INFO.SYSTEM.HOST.STATUS.FFFFFFFF", ver("8.4.5"), ZINQ_INVALID_ARG,
         QZD_HOST_OTHER, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qzdHostMessageRec heard;
        ASSERT_EQ(decodeHost(c.subject, c.fill, &heard), c.status);
        if (c.status != ZINQ_OK) continue;
        EXPECT_EQ(heard.kind, c.kind);
        EXPECT_STREQ(heard.version, c.version);
        EXPECT_EQ(heard.address, inet_addr("10.11.12.13"));
    }
    qzdHostMessageRec heard;
    ASSERT_EQ(decodeHost(status,
                         [](zinqMsg m) {
                             zinqMsg_AddU16Ex(m, "cid", 7600, 0);
                             zinqMsg_AddU32Ex(m, "up", 42, 0);
                             zinqMsg_AddU8Ex(m, "slct", 1, 0);
                             zinqMsg_AddBoolEx(m, "ro", ZINQ_TRUE, 0);
                         },
                         &heard),
              ZINQ_OK);
    EXPECT_TRUE(heard.hasCid);
    EXPECT_EQ(ntohs(heard.cid), 7600);
    EXPECT_TRUE(heard.hasUp);
    EXPECT_EQ(heard.up, 42u);
    EXPECT_TRUE(heard.select);
    EXPECT_TRUE(heard.routed);
}

TEST(DaemonMessages, FiltersTakeSubscribedSubjectsTokenByToken)
{
    struct Case {
        const char *filter, *subject;
        bool takes;
    };
    const Case cases[] = {
        {"a.>", "a.*", true},  {"a.>", "a.b.c", true}, {"a.>", "a", false},
        {"a.b", "a.*", false}, {"a.*", "a.*", true},   {"*.z", "y.z", true},
        {">", "a", true},      {"a.*.c", "a.b.c", true}, {"a.*.c", "a.b.d", false},
        {"a", "a.b", false},   {"a.b", "a", false},    {"x.y", "x.y", true},
    };
    for (const Case &c : cases) {
        zinq_u8 filter[256], subject[256];
        ASSERT_GT(_zinqSubject_InitFromString(filter, sizeof filter, c.filter), 0);
        ASSERT_GT(_zinqSubject_InitFromString(subject, sizeof subject, c.subject), 0);
        ASSERT_TRUE(_qzd_WireSubjectFits(filter, sizeof filter));
        EXPECT_EQ(_qzd_FilterTakes(filter, subject) != 0, c.takes) << c.filter << " " << c.subject;
    }
    // A subject whose lengths point past its bytes does not fit.
    zinq_u8 subject[16];
    ASSERT_GT(_zinqSubject_InitFromString(subject, sizeof subject, "a.bc"), 0);
    EXPECT_FALSE(_qzd_WireSubjectFits(subject, 9));
    subject[6] = 40; // the second token's length
    EXPECT_FALSE(_qzd_WireSubjectFits(subject, sizeof subject));
}

} // namespace ZINQ_TEST_UNIT
