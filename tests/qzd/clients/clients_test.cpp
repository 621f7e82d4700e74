// The daemon's side of the client link, driven over the wire against a real daemon process:
// the handshake records, the init messages and their refusals, subscriptions, local
// distribution and publishing. The clients are raw: they speak the link's bytes themselves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libqz/link/tcpsocket.h"
#include "libqz/msg/envelope.h"
#include "support/corpus.h"
#include "support/daemon.h"
#include "support/pipes.h"
#include "support/procstatus.h"
#include "support/rawclient.h"
#include "support/stopped.h"
#include "support/tally.h"

namespace ZINQ_TEST_UNIT {

namespace {

using rawclient::Bytes;
using rawclient::InitOptions;
using rawclient::Message;
using rawclient::RawClient;
using rawclient::Record;

// A service port of the test's own: the daemon binds nothing for it while it carries
// messages only among its own clients, but a port nobody uses stays right once it does.
std::string freshService()
{
    return std::to_string(zinqtest::unusedPort());
}

// A client through the handshake and both init messages, with its session named.
struct Client {
    RawClient link;
    std::string session;
    std::string inbox; // the session's inbox prefix, "_INBOX.<session>"
    Bytes reply;
};

// A daemon of the test's own: unused listen port, its own ZINQ_IPC_DIR, stopped at the end.
class Qzd {
public:
    explicit Qzd(std::vector<std::string> args = {}, std::vector<std::string> env = {})
        : daemon_([&] {
              zinqtest::DaemonOptions o;
              o.args = std::move(args);
              o.env = std::move(env);
              return o;
          }())
    {
        daemon_.start();
        started_ = daemon_.waitReady();
    }
    // A daemon that does not end cleanly (a sanitizer report, a crash) fails the test.
    ~Qzd()
    {
        if (!stopped_) {
            EXPECT_EQ(daemon_.stop(), 0) << daemon_.err();
        }
    }

    bool started() const { return started_; }
    int port() const { return daemon_.port(); }
    pid_t pid() const { return daemon_.pid(); }
    std::string log() const { return daemon_.log(); }
    std::string err() const { return daemon_.err(); }
    std::string localPath() const
    {
        return daemon_.dir().file("ipc." + std::to_string(daemon_.port()));
    }
    int stop()
    {
        stopped_ = true;
        return daemon_.stop();
    }
    bool logShows(const std::string &text) const
    {
        return zinqtest::waitFor([&] { return log().find(text) != std::string::npos; }, 10.0);
    }
    // A client of the test's own service with default options; NULL when it cannot connect.
    std::unique_ptr<Client> client() const;

    // A service of the test's own.
    const std::string service = freshService();

private:
    zinqtest::Daemon daemon_;
    bool started_ = false;
    bool stopped_ = false;
};

// A raw client over TCP through the handshake and a first init message, and the daemon's
// answer to that message.
bool firstInit(RawClient &c, const Qzd &qzd, const InitOptions &options, Bytes &reply)
{
    return c.connectTcp(qzd.port()) && c.handshake() &&
           c.sendMessage(rawclient::initMessage(options)) && c.readMessage(reply);
}

std::unique_ptr<Client> connect(const Qzd &qzd, InitOptions options)
{
    auto c = std::make_unique<Client>();
    InitOptions first = options;
    first.session.clear();
    if (!firstInit(c->link, qzd, first, c->reply)) return nullptr;
    Message reply(c->reply);
    if (reply.subject() != "QZD.INITRESP") return nullptr;
    c->session = rawclient::sessionName(reply);
    c->inbox = "_INBOX." + c->session;
    options.session = c->session;
    if (!c->link.sendMessage(rawclient::initMessage(options))) return nullptr;
    if (!c->link.readUntil(
            [](const Message &m) { return m.subject() == "_QZ.INFO.SYSTEM.QZD.CONNECTED"; }))
        return nullptr;
    // As the library does: a listen on the session's inboxes.
    if (!c->link.sendMessage(rawclient::listenMessage("L", (c->inbox + ".>").c_str())))
        return nullptr;
    return c;
}

std::unique_ptr<Client> Qzd::client() const
{
    return connect(*this, {service, "", ""});
}

bool publish(Client &c, const char *subject, const char *text)
{
    return c.link.sendMessage(rawclient::dataMessage(subject, text));
}

// Returns once the daemon has handled everything the client sent before: it handles a
// client's messages in order, so a message to the client's own inbox comes back last.
bool sync(Client &c)
{
    const std::string mark = c.inbox + ".sync";
    return publish(c, mark.c_str(), "sync") &&
           c.link.readUntil([&](const Message &m) { return m.subject() == mark; });
}

// A listen or cancel, in force when it returns (other clients' messages may follow it).
bool listen(Client &c, const char *subject)
{
    return c.link.sendMessage(rawclient::listenMessage("L", subject)) && sync(c);
}

bool cancel(Client &c, const char *subject)
{
    return c.link.sendMessage(rawclient::listenMessage("C", subject)) && sync(c);
}

// The next message on `subject` within the time; false when none comes.
bool receives(Client &c, const std::string &subject, std::string *text = nullptr,
              double seconds = 10.0)
{
    Bytes image;
    if (!c.link.readUntil([&](const Message &m) { return m.subject() == subject; }, &image,
                          seconds))
        return false;
    if (text != nullptr) *text = Message(image).dataString("text");
    return true;
}

// Every message on `subject` that arrives before a marker message the client sends to
// itself on its inbox, so that "nothing more" needs no waiting: the daemon handles a
// client's messages in order.
// -1 when the marker itself does not come back.
int countUntilMarker(Client &c, const std::string &subject)
{
    const std::string marker = c.inbox + ".marker";
    int count = 0;
    if (!publish(c, marker.c_str(), "marker") || !c.link.readUntil([&](const Message &m) {
            if (m.subject() == subject) count++;
            return m.subject() == marker;
        }))
        return -1;
    return count;
}

// ---- the handshake ----

TEST(ClientListener, SpeaksTheHandshakeRecordsByteForByte)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    RawClient c;
    ASSERT_TRUE(c.connectTcp(qzd.port()));
    Bytes version;
    ASSERT_TRUE(c.read(version, 12));
    EXPECT_EQ(version, rawclient::versionRecord(0, 4, 0));
    ASSERT_TRUE(c.send(rawclient::versionRecord(0, 4, 1)));

    Bytes offer;
    ASSERT_TRUE(c.read(offer, 64));
    Record expected; // offer, one queue of type 2, flags and limit 0, 64 MiB both ways
    EXPECT_EQ(offer, expected.bytes());

    // An offer with sizes beyond 64 MiB, twice: each time a counter-offer at 64 MiB.
    Record big;
    big.inboundSize = big.outboundSize = 128u * 1024u * 1024u;
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(c.send(big.bytes()));
        Bytes answer;
        ASSERT_TRUE(c.read(answer, 64));
        Record r = Record::parse(answer);
        EXPECT_EQ(r.msgType, 3u);
        EXPECT_EQ(r.inboundSize, rawclient::k64MiB);
        EXPECT_EQ(r.outboundSize, rawclient::k64MiB);
    }
    // A counter-offer it can take is accepted and sent back as the final record.
    Record counter;
    counter.msgType = 3;
    counter.flags = 7;
    ASSERT_TRUE(c.send(counter.bytes()));
    Bytes accepted;
    ASSERT_TRUE(c.read(accepted, 64));
    Record a = Record::parse(accepted);
    EXPECT_EQ(a.msgType, 1u);
    EXPECT_EQ(a.flags, 7u);

    // Framed messages flow from here: the init message is answered.
    ASSERT_TRUE(c.sendMessage(rawclient::initMessage({freshService(), "", ""})));
    Bytes reply;
    ASSERT_TRUE(c.readMessage(reply));
    EXPECT_EQ(Message(reply).subject(), "QZD.INITRESP");
}

TEST(ClientListener, AcceptRecordFromTheClientEndsTheHandshake)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    RawClient c;
    ASSERT_TRUE(c.connectTcp(qzd.port()));
    Bytes b;
    ASSERT_TRUE(c.read(b, 12));
    ASSERT_TRUE(c.send(rawclient::versionRecord(0, 4, 0)));
    ASSERT_TRUE(c.read(b, 64));
    Record accept;
    accept.msgType = 1;
    ASSERT_TRUE(c.send(accept.bytes()));
    ASSERT_TRUE(c.read(b, 64));
    EXPECT_EQ(b, accept.bytes());
}

struct Refusal {
    const char *what;
    Bytes version; // the client's version record
    Bytes record;  // its first transport record, when the version is accepted
};

TEST(ClientListener, ClosesOnRefusedRecords)
{
    Record reject;
    reject.msgType = 0;
    Record twoQueues;
    twoQueues.numQueues = 2;
    Record wrongType;
    wrongType.queueType = 1;
    const Refusal cases[] = {
        {"version 3", rawclient::versionRecord(0, 3, 0), {}},
        {"version 5", rawclient::versionRecord(0, 5, 0), {}},
        {"non-zero first word", rawclient::versionRecord(1, 4, 0), {}},
        {"reject", rawclient::versionRecord(0, 4, 0), reject.bytes()},
        {"two queues", rawclient::versionRecord(0, 4, 0), twoQueues.bytes()},
        {"queue type 1", rawclient::versionRecord(0, 4, 0), wrongType.bytes()},
    };
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    for (const Refusal &r : cases) {
        RawClient c;
        ASSERT_TRUE(c.connectTcp(qzd.port())) << r.what;
        Bytes b;
        ASSERT_TRUE(c.read(b, 12)) << r.what;
        ASSERT_TRUE(c.send(r.version)) << r.what;
        if (!r.record.empty()) {
            ASSERT_TRUE(c.read(b, 64)) << r.what;
            ASSERT_TRUE(c.send(r.record)) << r.what;
        }
        EXPECT_TRUE(c.closedWithin(10.0)) << r.what;
    }
}

TEST(ClientListener, ServesTheLocalSocket)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    RawClient c;
    ASSERT_TRUE(c.connectLocal(qzd.localPath()));
    ASSERT_TRUE(c.handshake());
    ASSERT_TRUE(c.sendMessage(rawclient::initMessage({freshService(), "", ""})));
    Bytes reply;
    ASSERT_TRUE(c.readMessage(reply));
    EXPECT_EQ(Message(reply).subject(), "QZD.INITRESP");
}

struct LocalCase {
    std::string spec; // the second daemon's listen specification
    bool starts;
};

TEST(ClientListener, BusyLocalPathFailsOnlyAnIpcListen)
{
    const int port = zinqtest::unusedPort();
    const std::string p = std::to_string(port);
    zinqtest::DaemonOptions first;
    first.listen = false;
    first.args = {"-listen", "ipc:127.0.0.1:" + p};
    zinqtest::Daemon holder(first);
    holder.start();
    ASSERT_TRUE(holder.waitReady()) << holder.log();
    const LocalCase cases[] = {
        {"ipc:127.0.0.2:" + p, false}, // the local socket is required
        {"127.0.0.2:" + p, true},      // a bare specification does without it
        {"tcp:127.0.0.2:" + p, true},  // no local socket at all
    };
    for (const LocalCase &c : cases) {
        // The second daemon shares the first one's directory of local sockets.
        zinqtest::DaemonOptions o;
        o.listen = false;
        o.prefix = {"env", "ZINQ_IPC_DIR=" + holder.dir().path()};
        o.args = {"-listen", c.spec};
        zinqtest::Daemon second(o);
        second.start();
        if (c.starts) {
            EXPECT_TRUE(second.waitReady()) << c.spec << second.log();
            EXPECT_EQ(second.stop(), 0) << c.spec;
        } else {
            EXPECT_EQ(second.wait(), 1) << c.spec << second.log();
            EXPECT_NE(second.log().find("socket is in use."), std::string::npos) << second.log();
        }
    }
    // The holder still serves its local socket.
    RawClient c;
    ASSERT_TRUE(c.connectLocal(holder.dir().file("ipc." + p)));
    EXPECT_TRUE(c.handshake());
    EXPECT_EQ(holder.stop(), 0);
}

TEST(ClientListener, LocalPathsAsLongAsASocketAddressTakes)
{
    // ZINQ_IPC_DIR of every length up to what a local socket address holds works; one byte
    // more stops an "ipc:" listen with the reason in the log.
    const int port = zinqtest::unusedPort();
    const std::string p = std::to_string(port);
    zinqtest::TempDir base;
    chmod(base.path().c_str(), 0777); // the daemon may run as another user
    const std::string file = "/ipc." + p;
    const size_t longest = ZINQTCPSOCKET_LOCAL_PATH_SIZE - 1 - file.size() - base.path().size() - 1;
    struct Case {
        size_t length; // of the last part of the directory
        bool starts;
    };
    const Case cases[] = {{30, true}, {longest, true}, {longest + 1, false}};
    for (const Case &c : cases) {
        const std::string dir = base.path() + "/" + std::string(c.length, 'd');
        zinqtest::DaemonOptions o;
        o.listen = false;
        o.prefix = {"env", "ZINQ_IPC_DIR=" + dir};
        o.args = {"-listen", "ipc:" + p};
        zinqtest::Daemon d(o);
        d.start();
        if (c.starts) {
            ASSERT_TRUE(d.waitReady()) << c.length << d.log();
            RawClient client;
            EXPECT_TRUE(client.connectLocal(dir + file)) << c.length;
            EXPECT_TRUE(client.handshake()) << c.length;
            EXPECT_EQ(d.stop(), 0) << c.length;
        } else {
            EXPECT_EQ(d.wait(), 1) << c.length << d.log();
            EXPECT_NE(d.log().find("does not fit a local socket address"), std::string::npos)
                << d.log();
        }
    }
}

// ---- initialisation ----

TEST(ClientInit, RepliesWithTheServiceAndTheDaemonsVersion)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    RawClient c;
    Bytes image;
    ASSERT_TRUE(firstInit(c, qzd, {qzd.service, "", ""}, image));
    Message reply(image);
    EXPECT_EQ(reply.subject(), "QZD.INITRESP");
    EXPECT_EQ(reply.string("mtype"), "R");
    EXPECT_EQ(reply.dataNames(),
              (std::vector<std::string>{"ipaddr", "ipport", "vmaj", "vmin", "vupd", "gob"}));
    zinq_ipport16 port = 0;
    ASSERT_EQ(zinqMsg_GetIPPort16Ex(reply.data(), "ipport", &port, 0), ZINQ_OK);
    EXPECT_EQ(ntohs(port), std::stoi(qzd.service));
    EXPECT_EQ(reply.dataI32("vmaj"), 8);
    EXPECT_EQ(reply.dataI32("vmin"), 4);
    EXPECT_EQ(reply.dataI32("vupd"), 5);
    const std::string gob = reply.dataString("gob");
    EXPECT_FALSE(gob.empty());
    EXPECT_LE(gob.size(), 24u);

    // A second client gets a gob of its own.
    RawClient d;
    ASSERT_TRUE(firstInit(d, qzd, {qzd.service, "", ""}, image));
    EXPECT_NE(Message(image).dataString("gob"), gob);
}

TEST(ClientInit, ConnectedAdvisoryGoesToThatClientOnly)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    auto watcher = qzd.client();
    ASSERT_NE(watcher, nullptr);
    ASSERT_TRUE(listen(*watcher, "_QZ.>"));
    auto other = qzd.client(); // waits for its own CONNECTED
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(countUntilMarker(*watcher, "_QZ.INFO.SYSTEM.QZD.CONNECTED"), 0);
}

struct InitRefusal {
    const char *what;
    std::string service, network;
    zinq_i32 status;
};

TEST(ClientInit, RefusesByStatus)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    const std::string shared = freshService();
    auto first = connect(qzd, {shared, ";224.1.1.1", ""});
    ASSERT_NE(first, nullptr);
    const InitRefusal cases[] = {
        {"unknown service", "no-such-service-name", "", ZINQ_SERVICE_NOT_FOUND},
        {"port 0", "0", "", ZINQ_SERVICE_NOT_FOUND},
        {"port followed by text", "7500x", "", ZINQ_SERVICE_NOT_FOUND},
        {"unknown interface", freshService(), "no-such-interface.invalid", ZINQ_NETWORK_NOT_FOUND},
        {"unicast group", freshService(), ";10.1.2.3", ZINQ_NETWORK_NOT_FOUND},
        {"other group", shared, ";224.1.1.2", ZINQ_ARG_CONFLICT},
        {"other send address", shared, ";224.1.1.1;224.9.9.9", ZINQ_ARG_CONFLICT},
        {"more groups", shared, ";224.1.1.1,224.1.1.2", ZINQ_ARG_CONFLICT},
    };
    for (const InitRefusal &r : cases) {
        RawClient c;
        Bytes image;
        ASSERT_TRUE(firstInit(c, qzd, {r.service, r.network, ""}, image)) << r.what;
        Message m(image);
        EXPECT_EQ(m.subject(), "QZD.INITREFUSED") << r.what;
        EXPECT_EQ(m.dataI32("error"), r.status) << r.what;
        EXPECT_TRUE(c.closedWithin(10.0)) << r.what;
    }
    // The same specification shares the service.
    EXPECT_NE(connect(qzd, {shared, ";224.1.1.1", ""}), nullptr);
    EXPECT_TRUE(qzd.logShows("You cannot associate the same service parameter with two "
                             "different network parameters."));
}

// Routing fields of the wrong type are refused with a line, never read as something else: a
// comm id that is no U16 would otherwise become a destination port, and a type that is no
// single text would be read past its end.
TEST(ClientPublish, RoutingFieldsOfTheWrongTypeAreRefused)
{
    struct BadField {
        const char *what;
        std::function<void(zinqMsg)> add;
        bool addsType; // the case supplies "mtype" itself
        const char *line;
    };
    const BadField cases[] = {
        {"comm id as text", [](zinqMsg m) { zinqMsg_AddStringEx(m, "cid", "ab", 0); }, false,
         "corrupt comm id found during envelope processing."},
        {"comm id as U32", [](zinqMsg m) { zinqMsg_AddU32Ex(m, "cid", 0x10002, 0); }, false,
         "corrupt comm id found during envelope processing."},
        {"type as opaque", [](zinqMsg m) { zinqMsg_AddOpaqueEx(m, "mtype", "D", 2, 0); }, true,
         "Invalid msg received from client!"},
    };
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    for (const BadField &b : cases) {
        // A client of its own for each: a client's corrupt envelopes after its first are
        // counted, not logged one by one.
        auto c = qzd.client();
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(listen(*c, "bad.>"));
        const Bytes image = rawclient::plain([&b](zinqMsg m) {
            zinqMsg_AddStringAsSubjectEx(m, "sub", "bad.field", 0);
            b.add(m);
            if (!b.addsType) zinqMsg_AddStringEx(m, "mtype", "D", 0);
            zinqMsg data = nullptr;
            zinqMsg_Create(&data);
            zinqMsg_AddStringEx(data, "text", "x", 0);
            zinqMsg_AddMsgEx(m, "data", data, 0);
            zinqMsg_Destroy(data);
        });
        ASSERT_TRUE(c->link.sendMessage(image)) << b.what;
        EXPECT_EQ(countUntilMarker(*c, "bad.field"), 0) << b.what;
        EXPECT_TRUE(qzd.logShows(b.line)) << b.what;
        // A well-formed message on the same subject still goes through.
        ASSERT_TRUE(publish(*c, "bad.field", "fine"));
        EXPECT_TRUE(receives(*c, "bad.field"));
    }
}

// Application data that is no message image (its header spoilt) is refused at the door with
// a line, as every receiving library would refuse it; the rest of the client's traffic flows.
TEST(ClientPublish, DataThatIsNoMessageIsRefusedAtTheDoor)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    auto c = qzd.client();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(listen(*c, "bad.>"));
    Bytes image = rawclient::dataMessage("bad.data", "x");
    const Bytes dataHeader = {5, 'd', 'a', 't', 'a', 0, 1, 0x7A};
    auto at = std::search(image.begin(), image.end(), dataHeader.begin(), dataHeader.end());
    ASSERT_NE(at, image.end());
    // The inner image's magic, behind its size word.
    *(at + static_cast<long>(dataHeader.size()) + 4) ^= 0xFF;
    ASSERT_TRUE(c->link.sendMessage(image));
    EXPECT_EQ(countUntilMarker(*c, "bad.data"), 0);
    EXPECT_TRUE(qzd.logShows("corrupt application data found during envelope processing."));
    ASSERT_TRUE(publish(*c, "bad.data", "fine"));
    EXPECT_TRUE(receives(*c, "bad.data"));
}

// Occurrences of `text` in `log`.
size_t occurrences(const std::string &log, const std::string &text)
{
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
}

// A client that sends corrupt envelopes at its message rate does not fill the daemon's log at
// that rate: the first of an interval is logged, the others counted and told in one line when
// the client goes; its good messages and other clients' lines are not held back.
TEST(ClientPublish, CorruptEnvelopesAreLoggedOncePerClientAndIntervalWithACount)
{
    constexpr int kCorrupt = 300;
    const std::string line = "corrupt reply subject found during envelope processing.";
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    auto c = qzd.client();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(listen(*c, "bad.>"));
    // A reply text without its NUL.
    const Bytes corrupt = rawclient::plain([](zinqMsg m) {
        zinqMsg_AddStringAsSubjectEx(m, "sub", "bad.reply", 0);
        zinqMsg_AddOpaqueEx(m, "return", "abc", 3, 0);
        zinqMsg_AddStringEx(m, "mtype", "D", 0);
        zinqMsg data = nullptr;
        zinqMsg_Create(&data);
        zinqMsg_AddMsgEx(m, "data", data, 0);
        zinqMsg_Destroy(data);
    });
    for (int i = 0; i < kCorrupt; i++) ASSERT_TRUE(c->link.sendMessage(corrupt));
    EXPECT_EQ(countUntilMarker(*c, "bad.reply"), 0);
    ASSERT_TRUE(publish(*c, "bad.fine", "fine"));
    EXPECT_TRUE(receives(*c, "bad.fine"));
    EXPECT_EQ(occurrences(qzd.log(), line), 1u) << qzd.log();
    // Another client's first corrupt envelope has its own line.
    auto other = qzd.client();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(other->link.sendMessage(corrupt));
    ASSERT_TRUE(sync(*other));
    EXPECT_EQ(occurrences(qzd.log(), line), 2u) << qzd.log();
    c->link.close();
    EXPECT_TRUE(qzd.logShows(std::to_string(kCorrupt - 1) + " more corrupt envelopes from client "))
        << qzd.log();
    EXPECT_EQ(occurrences(qzd.log(), line), 2u) << qzd.log();
}

TEST(ClientInit, DropsMessagesBeforeTheSession)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    Client c;
    Bytes reply;
    ASSERT_TRUE(firstInit(c.link, qzd, {qzd.service, "", ""}, reply));
    c.session = rawclient::sessionName(Message(reply));
    c.inbox = "_INBOX." + c.session;
    // A listen before the second init is dropped: the publish after it does not come back.
    ASSERT_TRUE(c.link.sendMessage(rawclient::listenMessage("L", "early")));
    EXPECT_TRUE(qzd.logShows("Invalid msg from client prior to initialization completion."));
    // A second init without "session" changes nothing.
    ASSERT_TRUE(c.link.sendMessage(rawclient::initMessage({qzd.service, "", ""})));
    EXPECT_TRUE(qzd.logShows("bad client initialization message."));
    ASSERT_TRUE(c.link.sendMessage(rawclient::initMessage({qzd.service, "", c.session})));
    ASSERT_TRUE(c.link.readUntil(
        [](const Message &m) { return m.subject() == "_QZ.INFO.SYSTEM.QZD.CONNECTED"; }));
    ASSERT_TRUE(c.link.sendMessage(rawclient::listenMessage("L", (c.inbox + ".>").c_str())));
    ASSERT_TRUE(publish(c, "early", "x"));
    EXPECT_EQ(countUntilMarker(c, "early"), 0);
}

TEST(ClientInit, SessionFromAnotherHostIsToldButKept)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    InitOptions o{freshService(), "", ""};
    Client c;
    Bytes reply;
    ASSERT_TRUE(firstInit(c.link, qzd, o, reply));
    // A session name made while connected to the daemon of 10.11.12.13.
    c.session = "0A0B0C0D.1234";
    c.inbox = "_INBOX." + c.session;
    o.session = c.session;
    ASSERT_TRUE(c.link.sendMessage(rawclient::initMessage(o)));
    Bytes image;
    ASSERT_TRUE(c.link.readUntil(
        [](const Message &m) { return m.subject() == "_QZ.ERROR.SYSTEM.CLIENT.IP_MISMATCH"; },
        &image));
    EXPECT_EQ(Message(image).dataString("tport"), c.session);
    EXPECT_TRUE(qzd.logShows("having previously been connected to a daemon at 10.11.12.13."));
    // Still served.
    ASSERT_TRUE(c.link.sendMessage(rawclient::listenMessage("L", "still.here")));
    ASSERT_TRUE(publish(c, "still.here", "yes"));
    EXPECT_TRUE(receives(c, "still.here"));
}

TEST(ClientInit, SlowConsumerIsToldWhatWasDropped)
{
    Qzd qzd({"-max-consumer-buffer", "200000"});
    ASSERT_TRUE(qzd.started());
    auto slow = qzd.client();
    auto fast = qzd.client();
    ASSERT_TRUE(slow && fast);
    ASSERT_TRUE(listen(*slow, "bulk"));
    // A fixed, small receive buffer: where the host lets TCP grow it to tens of megabytes, the
    // kernel alone would hold everything sent below.
    const int small = 65536;
    ASSERT_EQ(setsockopt(slow->link.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    // Far more than the socket buffers and the limit hold while the slow client reads nothing.
    const std::string big(60000, 'x');
    for (int i = 0; i < 400; i++) ASSERT_TRUE(publish(*fast, "bulk", big.c_str()));
    ASSERT_TRUE(sync(*fast));
    Bytes image;
    ASSERT_TRUE(slow->link.readUntil(
        [](const Message &m) { return m.subject() == "_QZ.ERROR.SYSTEM.CLIENT.SLOWCONSUMER"; },
        &image, 30.0));
    Message advisory(image);
    EXPECT_EQ(advisory.dataString("reason"), "size limit");
    zinq_u32 dropped = 0;
    ASSERT_EQ(zinqMsg_GetU32Ex(advisory.data(), "dropped", &dropped, 0), ZINQ_OK);
    EXPECT_GT(dropped, 0u);
}

// ---- clients that stop reading ----

using zinqtest::Tally;

constexpr size_t kBulkSize = 60000;

// Messages of kBulkSize bytes on one subject whose text begins with "#N:" and the message's
// number in eight digits. The image is made once; each message is a copy with its number.
class Bulk {
public:
    explicit Bulk(const char *subject)
    {
        std::string text = "#N:00000000 ";
        text.resize(kBulkSize, 'x');
        image_ = rawclient::dataMessage(subject, text.c_str());
        at_ = static_cast<size_t>(
                  std::search(image_.begin(), image_.end(), text.begin(), text.begin() + 11) -
                  image_.begin()) +
              3;
    }
    const Bytes &numbered(long n)
    {
        char digits[24];
        snprintf(digits, sizeof digits, "%08ld", n % 100000000);
        memcpy(&image_[at_], digits, 8);
        return image_;
    }

private:
    Bytes image_;
    size_t at_ = 0;
};

// Counts one received image: a bulk message (its number found by its mark, without reading
// the whole message) or an advisory.
void tallyOne(Tally &t, const Bytes &image)
{
    const auto *mark = static_cast<const char *>(memmem(image.data(), image.size(), "#N:", 3));
    if (image.size() < kBulkSize || mark == nullptr) {
        Message m(image);
        if (m.subject() != zinqtest::kSlowConsumerAdvisory) return;
        zinq_u32 dropped = 0;
        if (m.data() != nullptr) zinqMsg_GetU32Ex(m.data(), "dropped", &dropped, 0);
        zinqtest::tallyAdvisory(t, dropped);
        return;
    }
    zinqtest::tallyMessage(t, strtol(std::string(mark + 3, 8).c_str(), nullptr, 10));
}

// A subscriber in a process of its own (a raw client with a small receive buffer, so that the
// daemon holds what the client does not take), stopped with SIGSTOP once the daemon has its
// subscription. Once it goes on it reads until the message numbered `last` or ten quiet
// seconds, and reports its tally.
class StoppedSubscriber {
public:
    StoppedSubscriber(const Qzd &qzd, const char *subject, long last)
    {
        int ready[2], report[2];
        if (pipe(ready) != 0 || pipe(report) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(report[0]);
            auto c = qzd.client();
            const int small = 65536;
            const char ok = 'r';
            if (c == nullptr ||
                setsockopt(c->link.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
                !listen(*c, subject) || write(ready[1], &ok, 1) != 1)
                _exit(1);
            Tally t;
            Bytes image;
            while (t.last != last && c->link.readMessage(image, 10.0)) tallyOne(t, image);
            // The tally, then why it stopped short, if it did.
            char why[kWhySize] = "";
            if (t.last != last) snprintf(why, sizeof why, "%s", c->link.failure.c_str());
            _exit(write(report[1], &t, sizeof t) == sizeof t &&
                          write(report[1], why, sizeof why) == sizeof why
                      ? 0
                      : 1);
        }
        close(ready[1]);
        close(report[1]);
        report_ = report[0];
        char ok = 0;
        stopped_ = pid_ > 0 && zinqtest::readWithin(ready[0], &ok, 1, 30.0) &&
                   zinqtest::stopProcess(pid_);
        close(ready[0]);
    }
    ~StoppedSubscriber()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0) close(report_);
    }
    StoppedSubscriber(const StoppedSubscriber &) = delete;
    StoppedSubscriber &operator=(const StoppedSubscriber &) = delete;

    bool stopped() const { return stopped_; }
    // Lets it go on and waits for its tally.
    Tally resume()
    {
        Tally t;
        EXPECT_TRUE(zinqtest::signalProcess(pid_, SIGCONT));
        EXPECT_TRUE(zinqtest::readWithin(report_, &t, sizeof t, 120.0));
        char why[kWhySize] = "";
        if (zinqtest::readWithin(report_, why, sizeof why, 10.0))
            why_ = std::string(why, strnlen(why, sizeof why));
        return t;
    }
    // Why it stopped reading before its last message ("" when it got there).
    const std::string &why() const { return why_; }

private:
    static constexpr size_t kWhySize = 160; // the reason sent after the tally, with its end
    pid_t pid_ = -1;
    int report_ = -1;
    bool stopped_ = false;
    std::string why_;
};

using zinqtest::statusKb;

// Whether the daemon grew (its peak resident size over `before` KB) by at most about twice
// `bound` bytes: twice, and 32 MiB for the sanitizer's allocator and the daemon's pools (a
// release build stays within 1.5 times). ThreadSanitizer's shadow of every byte counts in the
// resident size: its builds do not look.
void expectHeldToTwice(const Qzd &qzd, long before, long bound)
{
#ifndef ZINQ_TSAN
    const long grew = statusKb(qzd.pid(), "VmHWM:") - before;
    EXPECT_LE(grew * 1024, 2 * bound + (32l << 20)) << grew << " KB";
#else
    (void)qzd;
    (void)before;
    (void)bound;
#endif
}

// The daemon's resident size counts what it keeps, not the sanitizer's quarantine of freed
// blocks.
std::string noQuarantine()
{
    const char *asan = getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
           "quarantine_size_mb=0";
}

// A subscriber stopped with SIGSTOP while a publisher sends far more than its bound: the
// daemon holds at most about twice the bound for it (checked as the backlog grows, not only
// now and then), a subscriber beside it that keeps up loses nothing, and the stopped one, once
// it goes on, gets one CLIENT.SLOWCONSUMER counting every message it lost, then the newest in
// order. The bound is 64 MiB when -max-consumer-buffer is not given.
struct BoundCase {
    const char *name;
    std::vector<std::string> args;
    long bound;    // bytes
    long messages; // of kBulkSize bytes
};
const BoundCase kBounds[] = {
    {"without -max-consumer-buffer", {}, 64l << 20, 2000},
    {"-max-consumer-buffer 16 MiB", {"-max-consumer-buffer", "16777216"}, 16l << 20, 600},
};

TEST(SlowConsumers, AStoppedSubscriberIsHeldToItsBoundAndToldAllItLost)
{
    constexpr long kChunk = 50; // the healthy subscriber reads after each chunk
    for (const BoundCase &c : kBounds) {
        SCOPED_TRACE(c.name);
        Qzd qzd(c.args, {noQuarantine()});
        ASSERT_TRUE(qzd.started());
        auto pub = qzd.client();
        auto healthy = qzd.client();
        ASSERT_TRUE(pub && healthy);
        ASSERT_TRUE(listen(*healthy, "bulk"));
        StoppedSubscriber stopped(qzd, "bulk", c.messages - 1);
        ASSERT_TRUE(stopped.stopped());
        const long before = statusKb(qzd.pid(), "VmRSS:");
        Tally kept;
        Bulk bulk("bulk");
        for (long n = 0; n < c.messages; ++n) {
            ASSERT_TRUE(pub->link.sendMessage(bulk.numbered(n)));
            if (n % kChunk != kChunk - 1 && n != c.messages - 1) continue;
            Bytes image;
            while (kept.last != n && healthy->link.readMessage(image)) tallyOne(kept, image);
            ASSERT_EQ(kept.last, n);
        }
        ASSERT_TRUE(sync(*pub));
        expectHeldToTwice(qzd, before, c.bound);
        EXPECT_EQ(kept.received, c.messages);
        EXPECT_TRUE(kept.inOrder);
        EXPECT_EQ(kept.advisories, 0);

        EXPECT_EQ(zinqtest::toldAllFaults(stopped.resume(), c.messages), "")
            << "it stopped reading: " << stopped.why() << "\n"
            << qzd.log();
        EXPECT_TRUE(qzd.logShows("over its size limit: the oldest messages are dropped."));
    }
}

// Without a bound of each client's own (an explicit 0), the clients' backlogs are still
// bounded together: past the bound the largest loses its oldest messages and is told, and a
// smaller one keeps everything.
TEST(SlowConsumers, BacklogsAreBoundedTogetherTheLargestLosingFirst)
{
    constexpr long kBound = 48l << 20;
    constexpr long kMessages = 2000; // every tenth for the smaller subscriber
    Qzd qzd({"-max-consumer-buffer", "0"},
            {noQuarantine(), "ZINQ_TEST_CLIENT_BACKLOGS=" + std::to_string(kBound)});
    ASSERT_TRUE(qzd.started());
    auto pub = qzd.client();
    ASSERT_TRUE(pub);
    StoppedSubscriber all(qzd, "bulk.>", kMessages - 1);
    StoppedSubscriber tenth(qzd, "bulk.tenth", kMessages - 10);
    ASSERT_TRUE(all.stopped() && tenth.stopped());
    const long before = statusKb(qzd.pid(), "VmRSS:");
    Bulk tenths("bulk.tenth"), rest("bulk.rest");
    for (long n = 0; n < kMessages; ++n)
        ASSERT_TRUE(pub->link.sendMessage((n % 10 == 0 ? tenths : rest).numbered(n)));
    ASSERT_TRUE(sync(*pub));
    expectHeldToTwice(qzd, before, kBound);
    EXPECT_TRUE(qzd.logShows("over their bound of 48 M: the largest lose their oldest messages."));

    const Tally small = tenth.resume();
    EXPECT_EQ(small.received, kMessages / 10);
    EXPECT_EQ(small.advisories, 0);
    EXPECT_TRUE(small.inOrder);
    const Tally large = all.resume();
    EXPECT_EQ(zinqtest::toldAllFaults(large, kMessages), "")
        << "it stopped reading: " << all.why();
}

// ---- subscriptions and local distribution ----

TEST(Subscriptions, DeliverOncePerClientWhateverMatches)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    auto a = qzd.client();
    auto b = qzd.client();
    ASSERT_TRUE(a && b);
    for (const char *s : {"a.b", "a.*", "a.>", "*.b", ">"}) ASSERT_TRUE(listen(*a, s));
    ASSERT_TRUE(listen(*b, "a.*"));
    ASSERT_TRUE(listen(*b, "a.*")); // twice: still one copy
    ASSERT_TRUE(publish(*a, "a.b", "hello"));
    std::string text;
    EXPECT_TRUE(receives(*b, "a.b", &text));
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(countUntilMarker(*b, "a.b"), 0);
    EXPECT_EQ(countUntilMarker(*a, "a.b"), 1);
    // Not matched: nothing.
    ASSERT_TRUE(publish(*a, "x.y.z", "no"));
    EXPECT_EQ(countUntilMarker(*b, "x.y.z"), 0);
}

// One write, so one read of the daemon: runs of one subject, a change of subject, and a host
// status between two messages of one subject (the daemon matches it against the tree too, so
// the run after it must be matched afresh), a ping and an envelope with a reply subject among
// them. Each subscriber gets its own, in order and byte for byte as they were sent, whether
// plain data frames are routed as they lie (the rest read as messages) or, with message
// tracing on, every frame is read as a message.
TEST(Subscriptions, ABatchOfMixedSubjectsReachesEachSubscriberInOrder)
{
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{}, std::vector<std::string>{"-debug", "10"}}) {
        SCOPED_TRACE(args.empty() ? "frames as they lie" : "every frame as a message");
        Qzd qzd(args);
        ASSERT_TRUE(qzd.started());
        auto a = qzd.client();
        auto b = qzd.client();
        auto c = qzd.client();
        ASSERT_TRUE(a && b && c);
        ASSERT_TRUE(listen(*b, "y.a"));
        ASSERT_TRUE(listen(*c, "y.b"));
        ASSERT_TRUE(listen(*c, "_QZ.INFO.>"));
        const std::pair<const char *, const char *> batch[] = {
            {"y.a", "1"}, {"y.a", "2"}, {"y.b", "3"}, {"y.a", "4"},
            {"_QZ.INFO.SYSTEM.HOST.STATUS", "h"}, {"y.a", "5"}, {"y.b", "6"}, {"y.b", "7"},
            {nullptr, nullptr}, {"y.b", "8"}, {"y.b", "r"}, {"y.b", "9"}, {"y.a", "0"},
        };
        const Bytes ping = {0, 0, 0, 8, 0x99, 0x55, 0xEE, 0xAA};
        Bytes bytes;
        std::map<std::string, Bytes> sent; // by text
        for (const auto &[subject, text] : batch) {
            if (subject == nullptr) {
                bytes.insert(bytes.end(), ping.begin(), ping.end());
                continue;
            }
            const Bytes one =
                text[0] != 'r'
                    ? rawclient::dataMessage(subject, text)
                    : rawclient::envelope(subject, "D",
                                          [text](zinqMsg d) {
                                              zinqMsg_AddStringEx(d, "text", text, 0);
                                          },
                                          "_INBOX.R");
            sent[text] = one;
            bytes.insert(bytes.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(a->link.send(bytes));
        auto texts = [&sent](Client &to, std::initializer_list<const char *> subjects,
                             const char *last) {
            std::string seen;
            Bytes found;
            to.link.readUntil(
                [&](const Message &m) {
                    for (const char *s : subjects)
                        if (m.subject() == s) seen += m.dataString("text");
                    return m.dataString("text") == last;
                },
                &found);
            to.link.skipped.push_back(found);
            for (const Bytes &image : to.link.skipped) {
                const Message m(image);
                const auto it = sent.find(m.dataString("text"));
                if (it != sent.end()) {
                    EXPECT_TRUE(image == it->second) << m.dataString("text");
                }
            }
            to.link.skipped.clear();
            return seen;
        };
        EXPECT_EQ(texts(*b, {"y.a", "y.b", "_QZ.INFO.SYSTEM.HOST.STATUS"}, "0"), "12450");
        EXPECT_EQ(texts(*c, {"y.a", "y.b", "_QZ.INFO.SYSTEM.HOST.STATUS"}, "9"), "3h678r9");
        EXPECT_EQ(countUntilMarker(*b, "y.b"), 0);
    }
}

struct DeliveryCase {
    std::vector<std::string> args;
    const char *network;
};

TEST(Subscriptions, LocalDeliveryWithAndWithoutTheWire)
{
    const DeliveryCase cases[] = {
        {{}, ""},
        {{"-no-multicast"}, ""},
        {{}, "127.0.0.1"}, // a loopback service stays on this host
        {{}, ";224.5.6.7"},
    };
    for (const DeliveryCase &dc : cases) {
        Qzd qzd(dc.args);
        ASSERT_TRUE(qzd.started()) << dc.network;
        auto a = connect(qzd, {qzd.service, dc.network, ""});
        auto b = connect(qzd, {qzd.service, dc.network, ""});
        ASSERT_TRUE(a && b) << dc.network;
        ASSERT_TRUE(listen(*b, "quotes.>"));
        ASSERT_TRUE(publish(*a, "quotes.x", "1"));
        std::string text;
        EXPECT_TRUE(receives(*b, "quotes.x", &text)) << dc.network;
        EXPECT_EQ(text, "1") << dc.network;
    }
}

TEST(Subscriptions, EchoOffKeepsOwnMessagesButNotOwnInbox)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    InitOptions quiet{qzd.service, "", ""};
    quiet.echo = false;
    auto a = connect(qzd, quiet);
    auto b = qzd.client();
    ASSERT_TRUE(a && b);
    const std::string inbox = a->inbox + ".>";
    for (auto *c : {a.get(), b.get()}) {
        ASSERT_TRUE(listen(*c, "news"));
        ASSERT_TRUE(listen(*c, inbox.c_str()));
    }
    ASSERT_TRUE(publish(*a, "news", "from a"));
    EXPECT_TRUE(receives(*b, "news"));
    EXPECT_EQ(countUntilMarker(*a, "news"), 0);
    // Its own inbox message still reaches it (the marker itself is one).
    const std::string own = a->inbox + ".1";
    ASSERT_TRUE(publish(*a, own.c_str(), "reply"));
    EXPECT_TRUE(receives(*a, own));

    // Echo back on by a settings message.
    ASSERT_TRUE(a->link.sendMessage(rawclient::settingMessage("E", true)));
    ASSERT_TRUE(publish(*a, "news", "again"));
    EXPECT_EQ(countUntilMarker(*a, "news"), 1);
}

// The counts of the LISTEN advisories an observer sees.
struct ListenCase {
    zinq_i32 versionMajor;
    std::vector<zinq_i32> startCounts; // after two listens
    std::vector<zinq_i32> stopCounts;  // after two cancels
};

TEST(Subscriptions, ListenAdvisoriesWithTheirCounts)
{
    const ListenCase cases[] = {
        {8, {1}, {0}},       // a counting library: first listen and last cancel only
        {5, {1, 2}, {1, 0}}, // an old library: every listen and cancel
    };
    for (const ListenCase &lc : cases) {
        Qzd qzd;
        ASSERT_TRUE(qzd.started());
        auto watcher = qzd.client();
        ASSERT_NE(watcher, nullptr);
        ASSERT_TRUE(listen(*watcher, "_QZ.INFO.SYSTEM.LISTEN.>"));
        InitOptions o{qzd.service, "", ""};
        o.versionMajor = lc.versionMajor;
        auto c = connect(qzd, o);
        ASSERT_NE(c, nullptr);
        for (int i = 0; i < 2; i++) ASSERT_TRUE(listen(*c, "prices.>"));
        // The inbox, "_QZ" and "_LOCAL"-less: inbox and _QZ subjects are never announced.
        ASSERT_TRUE(listen(*c, (c->inbox + ".>").c_str()));
        ASSERT_TRUE(listen(*c, "_QZ.WARN.>"));
        for (int i = 0; i < 2; i++) ASSERT_TRUE(cancel(*c, "prices.>"));
        ASSERT_TRUE(publish(*c, (watcher->inbox + ".marker").c_str(), "marker"));

        std::vector<zinq_i32> starts, stops;
        std::string id;
        watcher->link.readUntil([&](const Message &m) {
            const std::string s = m.subject();
            if (s == "_QZ.INFO.SYSTEM.LISTEN.START.prices.>") starts.push_back(m.dataI32("refcnt"));
            if (s == "_QZ.INFO.SYSTEM.LISTEN.STOP.prices.>") stops.push_back(m.dataI32("refcnt"));
            if (s.rfind("_QZ.INFO.SYSTEM.LISTEN.", 0) == 0) {
                EXPECT_EQ(m.dataString("sub"), "prices.>") << s;
                id = m.dataString("id");
            }
            return s == watcher->inbox + ".marker";
        });
        EXPECT_EQ(starts, lc.startCounts) << lc.versionMajor;
        EXPECT_EQ(stops, lc.stopCounts) << lc.versionMajor;
        if (lc.versionMajor < 6)
            EXPECT_EQ(id, c->session);
        else
            EXPECT_NE(id.find(".DAEMON."), std::string::npos) << id;
    }
}

TEST(Subscriptions, LeavingClientAnnouncesItsSubjectsStopped)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    auto watcher = qzd.client();
    ASSERT_NE(watcher, nullptr);
    ASSERT_TRUE(listen(*watcher, "_QZ.INFO.SYSTEM.LISTEN.STOP.>"));
    ASSERT_TRUE(listen(*watcher, "_QZ.INFO.SYSTEM.UNREACHABLE.TRANSPORT.>"));
    auto c = qzd.client();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(listen(*c, "orders"));
    ASSERT_TRUE(sync(*c));
    const std::string session = c->session;
    c.reset();
    EXPECT_TRUE(receives(*watcher, "_QZ.INFO.SYSTEM.LISTEN.STOP.orders"));
    EXPECT_TRUE(receives(*watcher, "_QZ.INFO.SYSTEM.UNREACHABLE.TRANSPORT." + session));
}

TEST(Subscriptions, HiddenSubscriptionsAreNotAnnounced)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    auto watcher = qzd.client();
    ASSERT_NE(watcher, nullptr);
    ASSERT_TRUE(listen(*watcher, "_QZ.INFO.SYSTEM.LISTEN.>"));
    InitOptions hidden{qzd.service, "", ""};
    hidden.hide = true;
    auto h = connect(qzd, hidden);
    auto v = qzd.client();
    ASSERT_TRUE(h && v);
    ASSERT_TRUE(listen(*h, "secret")); // hidden and alone: no START
    ASSERT_TRUE(listen(*v, "shared")); // visible: START
    ASSERT_TRUE(listen(*h, "shared")); // hidden beside a visible one: nothing more
    ASSERT_TRUE(cancel(*h, "secret")); // hidden: no STOP either
    ASSERT_TRUE(publish(*h, (watcher->inbox + ".marker").c_str(), "marker"));
    std::vector<std::string> seen;
    watcher->link.readUntil([&](const Message &m) {
        if (m.subject().rfind("_QZ.INFO.SYSTEM.LISTEN.", 0) == 0) seen.push_back(m.subject());
        return m.subject() == watcher->inbox + ".marker";
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"_QZ.INFO.SYSTEM.LISTEN.START.shared"}));
    // The hidden subscriber still receives.
    ASSERT_TRUE(publish(*v, "shared", "x"));
    EXPECT_TRUE(receives(*h, "shared"));
}

TEST(Subscriptions, WarningsAndErrorsReachEveryClientOfTheService)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    auto a = qzd.client();
    auto b = qzd.client();
    auto elsewhere = connect(qzd, {freshService(), "", ""});
    ASSERT_TRUE(a && b && elsewhere);
    ASSERT_TRUE(publish(*a, "_QZ.WARN.SYSTEM.SOMETHING", "w"));
    ASSERT_TRUE(publish(*a, "_QZ.ERROR.SYSTEM.OTHER.THING", "e"));
    ASSERT_TRUE(publish(*a, "_QZ.WARN.ONLY3", "short")); // three tokens: by subscription only
    for (auto *c : {a.get(), b.get()}) {
        EXPECT_TRUE(receives(*c, "_QZ.WARN.SYSTEM.SOMETHING"));
        EXPECT_TRUE(receives(*c, "_QZ.ERROR.SYSTEM.OTHER.THING"));
    }
    EXPECT_EQ(countUntilMarker(*b, "_QZ.WARN.ONLY3"), 0);
    EXPECT_EQ(countUntilMarker(*elsewhere, "_QZ.WARN.SYSTEM.SOMETHING"), 0);
}

TEST(Subscriptions, LocalSubjectsAndDaemonInboxes)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    auto a = qzd.client();
    auto b = qzd.client();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(listen(*b, "_LOCAL.>"));
    ASSERT_TRUE(listen(*b, "_INBOX.*.DAEMON"));
    ASSERT_TRUE(publish(*a, "_LOCAL.status", "here"));
    EXPECT_TRUE(receives(*b, "_LOCAL.status"));
    // A daemon inbox request is the daemon's, never a client's.
    const std::string daemonInbox = "_INBOX." + b->session.substr(0, 8) + ".DAEMON";
    ASSERT_TRUE(publish(*a, daemonInbox.c_str(), "query"));
    EXPECT_EQ(countUntilMarker(*b, daemonInbox), 0);
}

TEST(Subscriptions, SubscriptionsEndWithTheirCancel)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    auto a = qzd.client();
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(listen(*a, "t"));
    ASSERT_TRUE(listen(*a, "t"));
    ASSERT_TRUE(cancel(*a, "t"));
    ASSERT_TRUE(publish(*a, "t", "still"));
    EXPECT_EQ(countUntilMarker(*a, "t"), 1); // two listens need two cancels
    ASSERT_TRUE(cancel(*a, "t"));
    ASSERT_TRUE(publish(*a, "t", "gone"));
    EXPECT_EQ(countUntilMarker(*a, "t"), 0);
    ASSERT_TRUE(cancel(*a, "t"));
    EXPECT_TRUE(
        qzd.logShows("unable to remove listener on service " + qzd.service + ", no subscription."));
}

// ---- publishing ----

struct LeadCase {
    std::vector<std::string> args;
    bool delivered;
};

TEST(Publishing, LeadingWildcardSubjects)
{
    const LeadCase cases[] = {{{}, true}, {{"-no-lead-wc"}, false}};
    for (const LeadCase &lc : cases) {
        Qzd qzd(lc.args);
        ASSERT_TRUE(qzd.started());
        auto a = connect(qzd, {freshService(), "", ""});
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(listen(*a, "x.y"));
        ASSERT_TRUE(listen(*a, ">"));
        for (const char *subject : {"*.y", ">"}) {
            ASSERT_TRUE(publish(*a, subject, "wild"));
            EXPECT_EQ(countUntilMarker(*a, subject), lc.delivered ? 1 : 0) << subject;
        }
        ASSERT_TRUE(publish(*a, "x.*.z", "inner wildcard"));
        EXPECT_EQ(countUntilMarker(*a, "x.*.z"), 1);
    }
}

TEST(Publishing, InboxSubjectsNeedAnAddress)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    auto a = connect(qzd, {freshService(), "", ""});
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(listen(*a, "_INBOX.>"));
    ASSERT_TRUE(publish(*a, "_INBOX.nothex.x", "bad"));
    EXPECT_TRUE(qzd.logShows("unable to send message with bad subject [_INBOX.nothex.x]."));
    const std::string badPort = "_INBOX." + a->session.substr(0, 8) + ".Uzz.1";
    ASSERT_TRUE(publish(*a, badPort.c_str(), "bad port"));
    EXPECT_TRUE(qzd.logShows("unable to send message with bad _INBOX subject."));
    EXPECT_EQ(countUntilMarker(*a, badPort), 0);
}

TEST(Publishing, DaemonStopsCleanlyWithClientsAttached)
{
    Qzd qzd;
    ASSERT_TRUE(qzd.started());
    auto a = connect(qzd, {freshService(), "", ""});
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(listen(*a, "x"));
    RawClient halfway; // a handshake still under way
    ASSERT_TRUE(halfway.connectTcp(qzd.port()));
    RawClient unnamed; // connected, first init only
    ASSERT_TRUE(unnamed.connectTcp(qzd.port()));
    ASSERT_TRUE(unnamed.handshake());
    EXPECT_EQ(qzd.stop(), 0) << qzd.err();
    EXPECT_TRUE(a->link.closedWithin(10.0));
}

} // namespace

// The client message fuzz target's seed (tests/corpus/client_init/): a client's first messages
// as the link carries them, back to back: both inits, the settings, a listen and a message.
// Each committed image has routing fields the daemon's reader takes, with a type.
TEST(FuzzSeeds, ClientInitSeedIsWhatAClientSendsFirst)
{
    InitOptions first{"7500", ";239.1.1.1", ""};
    first.reliability = 30.0;
    InitOptions second = first;
    second.session = "7F000001.1";
    Bytes seed;
    for (const Bytes &image :
         {rawclient::initMessage(first), rawclient::initMessage(second),
          rawclient::settingMessage("E", false), rawclient::settingMessage("C", true),
          rawclient::listenMessage("L", "seed.>"), rawclient::dataMessage("seed.a", "text")})
        seed.insert(seed.end(), image.begin(), image.end());
    const auto committed = zinqtest::seed("client_init", "first_messages", seed);
    int images = 0;
    for (size_t at = 0; at + 8 <= committed.size(); images++) {
        const zinq_u32 length = _zinq_get_u32(committed.data() + at);
        ASSERT_LE(at + length, committed.size());
        zinqMsg m = nullptr;
        ASSERT_EQ(zinqMsg_CreateFromBytes(&m, committed.data() + at), ZINQ_OK);
        _zinqMsgRoutingRec routing;
        EXPECT_EQ(_zinqMsg_ReadRouting(m, &routing), ZINQ_OK) << images;
        EXPECT_NE(routing.type_off, 0u) << images;
        zinqMsg_Destroy(m);
        at += length;
    }
    EXPECT_EQ(images, 6);
}

} // namespace ZINQ_TEST_UNIT
