// Clients moved by the daemon manager, with the daemon inside the test process and our own
// manager (tests/support/qzdmmanager.h) on its control service: a port map moves clients to
// another port with their subscriptions and inboxes; clients that cannot follow become
// defunct and are disconnected; a cancel or a failed preparation leaves every client, its
// subscriptions and its service as they were; the manager's copy of a mapped service's host
// status carries its per-network statistics. Each run is a child process of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "qzd/client.h"
#include "qzd/daemon.h"
#include "qzd/indaemon.h"
#include "qzd/network.h"
#include "qzd/qzdm.h"
#include "qzd/qzdmmove.h"
#include "qzd/service.h"
#include "qzd/subscribe.h"
#include "libqz/subject/subject.h"
#include "support/daemon.h"
#include "support/heard.h"
#include "support/qzdmdaemon.h"
#include "support/qzdmmanager.h"
#include "support/qzdrun.h"
#include "support/rawclient.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::expectChildPasses;
using zinqtest::QzdmManager;
using zinqtest::QzdmMap;
using zinqtest::QzdmSeen;
using zinqtest::startDaemon;
using zinqtest::TempDir;
using zinqtest::waitFor;

// A daemon in daemon-manager mode and a manager on its control service, ready with a status.
struct Managed : zinqtest::ManagedQzd {
    bool start(const std::vector<QzdmMap> &maps = {}, zinq_u32 pmv = 0,
               const std::vector<std::string> &pairs = {})
    {
        return ManagedQzd::start() && makeReady(maps, pmv, pairs);
    }
    bool seen(const std::function<bool(const QzdmSeen &)> &take, size_t from)
    {
        return manager->waitFor(take, 10, from) >= 0;
    }
    // A port map update ("requested:effective" pairs) up to its GO list; the mark before it.
    size_t prepare(zinq_u32 key, zinq_u32 version, const std::vector<std::string> &pairs)
    {
        const size_t mark = manager->count();
        manager->sendUpdate(daemon(), 1, key, [&](zinqMsg m) {
            QzdmManager::addPortMapFields(m, version, pairs);
        });
        return mark;
    }
    void move(zinq_u32 key)
    {
        manager->sendUpdate(daemon(), 6, key, [](zinqMsg m) {
            zinqMsg agl = nullptr;
            zinqMsg_Create(&agl);
            zinqMsg_AddU32Ex(agl, "aglv", 1, 0);
            zinqMsg_AddMsgEx(m, "agl", agl, 0);
            zinqMsg_Destroy(agl);
        });
    }
};

bool isUpdate(const QzdmSeen &s, zinq_u32 ut)
{
    return s.pmc() == 7 && s.ut() == ut;
}
auto update(zinq_u32 ut)
{
    return [ut](const QzdmSeen &s) { return isUpdate(s, ut); };
}
auto exception(const std::string &text)
{
    return [text](const QzdmSeen &s) { return isUpdate(s, 4) && s.u("ec") == 2 && s.s("d") == text; };
}

// An in-daemon client of a port with what its listeners got.
struct Client : zinqtest::Heard {
    zinqTransport transport = 0;
    std::string inbox;

    explicit Client(int port, const char *network = "127.0.0.1")
    {
        EXPECT_EQ(_qzd_CreateInDaemonTransport(&transport, std::to_string(port).c_str(), network),
                  ZINQ_OK);
    }
    ~Client()
    {
        // The listeners go first, then the transport they listen on.
        for (zinqEvent e : listeners) zinqEvent_DestroyEx(e, nullptr);
        listeners.clear();
        if (transport != 0) zinqTransport_Destroy(transport);
    }
    void listen(const char *subject) { Heard::listen(transport, subject); }
    void listenInbox()
    {
        char box[256];
        ASSERT_EQ(zinqTransport_CreateInbox(transport, box, sizeof box), ZINQ_OK);
        inbox = box;
        listen(box);
    }
    // Listens, then makes sure the daemon has the listens in force.
    void listenAll(std::initializer_list<const char *> subjects)
    {
        for (const char *s : subjects) listen(s);
        EXPECT_EQ(_qzd_WaitForListenInits(transport), ZINQ_OK);
    }
    void publish(const std::string &subject)
    {
        zinqMsg m = nullptr;
        zinqMsg_Create(&m);
        zinqMsg_SetSendSubject(m, subject.c_str());
        EXPECT_EQ(zinqTransport_Send(transport, m), ZINQ_OK);
        zinqMsg_Destroy(m);
    }
    // The port (host order) of the service the daemon has the client on; 0 when it has none.
    int port()
    {
        qzdClientRec *client = _qzdClient_GetTransportClient(transport);
        if (client == nullptr) return 0;
        int port = 0;
        {
            zinq::MutexLock lock(client->mutex);
            if (client->valid && client->service != nullptr) port = ntohs(client->servicePort);
        }
        _qzdClient_Release(client);
        return port;
    }
};

// Whether an active service is on the port.
bool serviceOn(int port)
{
    zinq::MutexLock lock(gQzd.mutex);
    qzdServiceRec *service = _qzdService_AtPort(htons(static_cast<zinq_u16>(port)));
    return service != nullptr && service->active.load();
}

// The subjects of the port's receive networks, every network's entries.
std::vector<std::string> subscribedOn(int port)
{
    std::vector<std::string> subjects;
    _zinqDpa networks = nullptr;
    if (!_qzd_ListNetworks(QZD_NETWORK_RECEIVE, htons(static_cast<zinq_u16>(port)), &networks))
        return subjects;
    for (zinq_u32 i = 0; i < networks->nU; i++) {
        auto *network = static_cast<qzdNetworkRec *>(networks->a[i]);
        {
            zinq::MutexLock lock(network->mutex);
            for (qzdSubscriptionEntryRec *e = network->entries; e != nullptr; e = e->next) {
                if (e->clients->nU == 0) continue;
                char text[256] = "";
                _zinqSubject_ToString(text, sizeof text, e->subject);
                subjects.push_back(text);
            }
        }
        _qzdNetwork_Release(network);
    }
    _zinqDpa_Destroy(networks);
    std::sort(subjects.begin(), subjects.end());
    return subjects;
}

int unused()
{
    return zinqtest::unusedPort();
}

TEST(QzdmMove, APortMapMovesClientsWithTheirSubscriptionsAndInboxes) { expectChildPasses("QzdmMoveChild.PortMap"); }
TEST(QzdmMove, ClientsThatCannotFollowAreDefunctAndDisconnected) { expectChildPasses("QzdmMoveChild.Defunct"); }
TEST(QzdmMove, CancelAndAFailedPreparationLeaveClientsWhereTheyWere) { expectChildPasses("QzdmMoveChild.Rollback"); }
TEST(QzdmMove, TheManagersHostStatusOfAMappedServiceCarriesItsNetworks) { expectChildPasses("QzdmMoveChild.NetworkStatistics"); }

TEST(QzdmMoveChild, PortMap)
{
    ZINQ_CHILD_ONLY();
    // Each row: a client on `from` that the port map sends to `to`, which has a subject map
    // or not; it learns which, and then hears and is heard on `to`.
    struct Row {
        int from, to;
        bool mapped;
    };
    const Row rows[] = {{unused(), unused(), false}, {unused(), unused(), true}};
    QzdmMap map;
    map.port = static_cast<zinq_u16>(rows[1].to);
    map.defaultListen = "239.7.0.1";
    map.systemListen = "239.7.0.2";
    map.entries = {{"m.>", "239.7.0.3", "", 1}};
    Managed run;
    ASSERT_TRUE(run.start({map}));

    std::vector<std::unique_ptr<Client>> moved, observers;
    for (const Row &r : rows) {
        moved.push_back(std::make_unique<Client>(r.from));
        Client &c = *moved.back();
        c.listenInbox();
        c.listenAll({"m.n", "_QZ.INFO.SYSTEM.CLIENT.>"});
        ASSERT_EQ(c.port(), r.from);
    }

    size_t mark = run.prepare(31, 3,
                              {std::to_string(rows[0].from) + ":" + std::to_string(rows[0].to),
                               std::to_string(rows[1].from) + ":" + std::to_string(rows[1].to)});
    ASSERT_TRUE(run.seen(update(3), mark)) << run.log();
    run.move(31);
    ASSERT_TRUE(run.seen(update(7), mark)) << run.log();
    ASSERT_TRUE(waitFor([] { return _qzdm_State() == QZDM_READY; }, 5));
    const std::string log = run.log();
    EXPECT_NE(log.find("2 clients affected by update to port map."), std::string::npos) << log;
    EXPECT_NE(log.find("port map update completed."), std::string::npos);

    for (size_t i = 0; i < std::size(rows); i++) {
        const Row &r = rows[i];
        Client &c = *moved[i];
        SCOPED_TRACE(r.mapped ? "to a mapped port" : "to an unmapped port");
        EXPECT_TRUE(c.got(r.mapped ? "_QZ.INFO.SYSTEM.CLIENT.MANAGED"
                                   : "_QZ.INFO.SYSTEM.CLIENT.UNMANAGED"));
        EXPECT_EQ(c.count(r.mapped ? "_QZ.INFO.SYSTEM.CLIENT.UNMANAGED"
                                   : "_QZ.INFO.SYSTEM.CLIENT.MANAGED"),
                  0u);
        EXPECT_EQ(c.port(), r.to);
        // The old port had no one else: its service is gone, and nothing is left there.
        EXPECT_TRUE(waitFor([&] { return !serviceOn(r.from); }, 5));
        EXPECT_TRUE(subscribedOn(r.from).empty());
        // A mapped target also hears each subject on its map entry's listen group (the
        // advisories on the system group).
        std::vector<std::string> expected = {"_QZ.INFO.SYSTEM.CLIENT.>", "m.n"};
        if (r.mapped) expected = {"_QZ.INFO.SYSTEM.CLIENT.>", "_QZ.INFO.SYSTEM.CLIENT.>", "m.n", "m.n"};
        EXPECT_EQ(subscribedOn(r.to), expected);

        // What is published on the target reaches it, its inbox too; what it publishes
        // reaches the target's subscribers.
        observers.push_back(std::make_unique<Client>(r.to));
        Client &o = *observers.back();
        o.listenAll({"m.o"});
        o.publish("m.n");
        EXPECT_TRUE(c.got("m.n"));
        o.publish(c.inbox);
        EXPECT_TRUE(c.got(c.inbox));
        c.publish("m.o");
        EXPECT_TRUE(o.got("m.o"));
    }

    // A client that asks for a mapped-away port now starts on the target at once.
    Client late(rows[0].from);
    EXPECT_EQ(late.port(), rows[0].to);

    // Disabling the port map sends the clients back to the ports they asked for.
    mark = run.prepare(32, 0, {});
    ASSERT_TRUE(run.seen(update(3), mark));
    run.move(32);
    ASSERT_TRUE(run.seen(update(7), mark));
    EXPECT_TRUE(waitFor([&] { return moved[0]->port() == rows[0].from && late.port() == rows[0].from; }, 5));
    EXPECT_EQ(moved[1]->port(), rows[1].from);
    EXPECT_TRUE(waitFor([&] { return moved[0]->count("_QZ.INFO.SYSTEM.CLIENT.UNMANAGED") == 2; }, 10));
    Client back(rows[1].from);
    back.publish("m.n");
    EXPECT_TRUE(waitFor([&] { return moved[1]->count("m.n") == 2; }, 10));

    // A full status with a port map moves the clients in one step.
    mark = run.manager->count();
    run.manager->sendDigest(run.daemon(), {std::to_string(map.port) + ":1"}, 9);
    const int request = run.manager->waitFor([](const QzdmSeen &s) { return s.pmc() == 4; }, 10, mark);
    ASSERT_GE(request, 0);
    run.manager->sendStatus(run.manager->at(request).reply, {map}, 9,
                            {std::to_string(rows[0].from) + ":" + std::to_string(rows[0].to)});
    EXPECT_TRUE(waitFor([&] { return moved[0]->port() == rows[0].to && late.port() == rows[0].to; }, 10));
    EXPECT_EQ(moved[1]->port(), rows[1].from);
    EXPECT_TRUE(waitFor([&] { return moved[0]->count("_QZ.INFO.SYSTEM.CLIENT.UNMANAGED") == 3; }, 10));
    observers.clear();
    moved.clear();
    run.end();
}

TEST(QzdmMoveChild, Defunct)
{
    ZINQ_CHILD_ONLY();
    const int from = unused(), taken = unused(), mappedFrom = unused(), mapped = unused();
    QzdmMap map;
    map.port = static_cast<zinq_u16>(mapped);
    map.defaultListen = "239.7.1.1";
    map.systemListen = "239.7.1.2";
    Managed run;
    ASSERT_TRUE(run.start({map}, 1, {std::to_string(mappedFrom) + ":" + std::to_string(mapped)}));

    // A connection (it can be seen to end) in session on a port.
    auto connect = [&](int port, const std::string &network) {
        auto c = std::make_unique<rawclient::RawClient>();
        rawclient::InitOptions o{std::to_string(port), network, ""};
        rawclient::Bytes reply;
        EXPECT_TRUE(c->connectTcp(run.listen) && c->handshake() &&
                    c->sendMessage(rawclient::initMessage(o)) && c->readMessage(reply));
        o.session = rawclient::sessionName(rawclient::Message(reply));
        EXPECT_TRUE(c->sendMessage(rawclient::initMessage(o)) &&
                    c->readUntil([](const rawclient::Message &m) {
                        return m.subject() == "_QZ.INFO.SYSTEM.QZD.CONNECTED";
                    }));
        return c;
    };
    auto defunct = [](rawclient::RawClient &c) {
        return c.readUntil([](const rawclient::Message &m) {
            return m.subject() == "_QZ.ERROR.SYSTEM.CLIENT.DEFUNCT";
        }) && c.closedWithin(10);
    };

    // The port map sends a client to a port whose service was made with other groups: its
    // service cannot be made there, so it cannot follow.
    Client owner(taken, "127.0.0.1;239.7.1.9");
    auto stranded = connect(from, "127.0.0.1");
    size_t mark = run.prepare(41, 2,
                              {std::to_string(mappedFrom) + ":" + std::to_string(mapped),
                               std::to_string(from) + ":" + std::to_string(taken)});
    ASSERT_TRUE(run.seen(update(3), mark)) << run.log();
    run.move(41);
    ASSERT_TRUE(run.seen(update(7), mark));
    EXPECT_TRUE(defunct(*stranded)) << run.log();
    EXPECT_EQ(owner.port(), taken);

    // On a mapped port the service is shared whatever the groups a client names; when the map
    // goes, a client whose own groups are not the service's cannot stay, the other can.
    Client plain(mapped);
    plain.listenAll({"_QZ.INFO.SYSTEM.CLIENT.>"});
    auto grouped = connect(mappedFrom, "127.0.0.1;239.7.1.8");
    QzdmMap gone;
    gone.port = map.port;
    gone.version = 0;
    mark = run.manager->count();
    run.manager->sendUpdate(run.daemon(), 2, 42, [&](zinqMsg m) { QzdmManager::addMapFields(m, gone); });
    ASSERT_TRUE(run.seen(update(3), mark));
    run.move(42);
    ASSERT_TRUE(run.seen(update(7), mark));
    EXPECT_TRUE(defunct(*grouped)) << run.log();
    EXPECT_TRUE(plain.got("_QZ.INFO.SYSTEM.CLIENT.UNMANAGED"));
    EXPECT_EQ(plain.count("_QZ.ERROR.SYSTEM.CLIENT.DEFUNCT"), 0u);
    EXPECT_EQ(plain.port(), mapped);

    // A client that ends while it is being moved leaves nothing behind on the target (which
    // another client keeps): whether it ends once the move is prepared, or in the middle of
    // the move, between leaving its service and joining the target.
    struct Ending {
        const char *when;
        bool midMove;
    };
    zinq_u32 key = 43;
    for (const Ending &ending : {Ending{"prepared", false}, Ending{"mid-move", true}}) {
        SCOPED_TRACE(ending.when);
        const int leaving = unused(), target = unused();
        Client stays(target);
        auto gone1 = std::make_unique<Client>(leaving);
        gone1->listenAll({"z.a", "z.b"});
        mark = run.prepare(key, 3, {std::to_string(leaving) + ":" + std::to_string(target)});
        ASSERT_TRUE(run.seen(update(3), mark));
        EXPECT_EQ(subscribedOn(target), (std::vector<std::string>{"z.a", "z.b"}));
        if (ending.midMove)
            _qzdm_OnClientLeft([](qzdClientRec *client) { _qzdClient_OnDisconnect(nullptr, client); });
        else
            gone1.reset();
        run.move(key);
        ASSERT_TRUE(run.seen(update(7), mark)) << run.log();
        _qzdm_OnClientLeft(nullptr);
        EXPECT_TRUE(waitFor([&] { return subscribedOn(target).empty(); }, 5))
            << subscribedOn(target).size();
        EXPECT_TRUE(serviceOn(target));
        gone1.reset();
        key++;
    }
    run.end();
}

TEST(QzdmMoveChild, Rollback)
{
    ZINQ_CHILD_ONLY();
    const int from = unused(), to = unused();
    Managed run;
    ASSERT_TRUE(run.start());
    Client c(from);
    c.listenInbox();
    c.listenAll({"r.a", "r.b", "_QZ.INFO.SYSTEM.CLIENT.>"});
    const std::vector<std::string> before = subscribedOn(from);
    const std::string pair = std::to_string(from) + ":" + std::to_string(to);

    // Each way an update is taken back: the manager cancels it after the GO list, or an
    // interest cannot be added while it is prepared (the second one, here).
    struct Way {
        const char *name;
        int failAt;
        const char *text;
    };
    const Way ways[] = {{"cancel", 0, "update failed, rolling back any changes."},
                        {"failed preparation", 2, "update failed, attempting to rollback changes."}};
    zinq_u32 key = 50;
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        key++;
        _qzdm_FailInterestAdd(way.failAt);
        const size_t mark = run.prepare(key, 4, {pair});
        if (way.failAt == 0) {
            ASSERT_TRUE(run.seen(update(3), mark));
            // Prepared: the target already holds the client's interests.
            EXPECT_FALSE(subscribedOn(to).empty());
            run.manager->sendUpdate(run.daemon(), 5, key);
            ASSERT_TRUE(run.seen(update(7), mark));
        }
        EXPECT_TRUE(run.seen(exception(way.text), mark));
        ASSERT_TRUE(waitFor([] { return _qzdm_State() == QZDM_READY; }, 5));
        EXPECT_NE(run.log().find("rollback completed successfully."), std::string::npos);
        EXPECT_EQ(_qzdm_PortMapVersion(), 0u);
        // The client, its subscriptions and its service are as they were; the target
        // service made for it is gone again.
        EXPECT_EQ(c.port(), from);
        EXPECT_EQ(subscribedOn(from), before);
        EXPECT_TRUE(waitFor([&] { return !serviceOn(to); }, 5));
        EXPECT_EQ(c.count("_QZ.INFO.SYSTEM.CLIENT.UNMANAGED"), 0u);
        Client other(from);
        other.publish("r.a");
        other.publish(c.inbox);
        EXPECT_TRUE(waitFor([&] { return c.count("r.a") == static_cast<size_t>(key - 50); }, 10));
        EXPECT_TRUE(waitFor([&] { return c.count(c.inbox) == static_cast<size_t>(key - 50); }, 10));
    }
    _qzdm_FailInterestAdd(0);
    run.end();
}

TEST(QzdmMoveChild, NetworkStatistics)
{
    ZINQ_CHILD_ONLY();
    QzdmMap map;
    map.port = static_cast<zinq_u16>(unused());
    map.defaultListen = "239.7.2.1";
    map.defaultSend = "239.7.2.4";
    map.systemListen = "239.7.2.2";
    map.entries = {{"s.t", "239.7.2.3", "", 1}};
    Managed run;
    ASSERT_TRUE(run.start({map}));
    const int unmappedPort = unused();
    Client mapped(map.port), unmapped(unmappedPort);
    for (int i = 0; i < 3; i++) mapped.publish("s.t");
    mapped.publish("q.r");
    unmapped.publish("q.r");
    ASSERT_EQ(_qzd_WaitForListenInits(mapped.transport), ZINQ_OK);
    ASSERT_EQ(_qzd_WaitForListenInits(unmapped.transport), ZINQ_OK);

    const size_t mark = run.manager->count();
    zinqtest::gClockOffset.store(zinqtest::gClockOffset.load() + 91);
    // The host status of a service as the manager has it: its fields (the advisory's data).
    auto statusOf = [&](int port) -> std::shared_ptr<struct __zinqMsg> {
        const std::string text = std::to_string(port);
        const int at = run.manager->waitFor([&](const QzdmSeen &s) {
            zinqMsg hs = nullptr, data = nullptr;
            const char *service = nullptr;
            if (s.pmc() != 8 || zinqMsg_GetMsgEx(s.message.get(), "hs", &hs, 0) != ZINQ_OK) return false;
            if (zinqMsg_GetMsgEx(hs, "data", &data, 0) == ZINQ_OK) hs = data;
            return zinqMsg_GetStringEx(hs, "service", &service, 0) == ZINQ_OK && service == text;
        }, 10, mark);
        if (at < 0) return nullptr;
        zinqMsg hs = nullptr, data = nullptr;
        zinqMsg_GetMsgEx(run.manager->at(at).message.get(), "hs", &hs, 0);
        if (zinqMsg_GetMsgEx(hs, "data", &data, 0) == ZINQ_OK) hs = data;
        return zinqtest::ownedCopy(hs);
    };
    auto status = statusOf(map.port);
    ASSERT_NE(status, nullptr) << run.log();
    const zinqMsg *na = nullptr;
    zinq_u32 n = 0;
    ASSERT_EQ(zinqMsg_GetMsgArrayEx(status.get(), "na", &na, &n, 0), ZINQ_OK);
    // One record per send group the map sent on, with what went there.
    std::map<std::string, zinq_u64> sent;
    for (zinq_u32 i = 0; i < n; i++) {
        zinq_ipaddr32 addr = 0;
        zinq_u64 ms = 0, idl = 0;
        ASSERT_EQ(zinqMsg_GetIPAddr32Ex(na[i], "addr", &addr, 0), ZINQ_OK);
        ASSERT_EQ(zinqMsg_GetU64Ex(na[i], "ms", &ms, 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_GetU64Ex(na[i], "idl", &idl, 0), ZINQ_OK);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addr, text, sizeof text);
        sent[text] += ms;
    }
    EXPECT_EQ(sent["239.7.2.3"], 3u);
    EXPECT_EQ(sent["239.7.2.4"], 1u);
    // An unmapped service's has none.
    auto plain = statusOf(unmappedPort);
    ASSERT_NE(plain, nullptr);
    zinqMsgField f;
    EXPECT_NE(zinqMsg_GetFieldEx(plain.get(), "na", &f, 0), ZINQ_OK);
    run.end();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
