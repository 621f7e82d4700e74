// One real border router "east" whose zone behind neighbor R is played by the test: R is a
// neighbor over TCP that announces a border router "i:/br:R:west" behind it, and the test reads
// and writes that border router's protocol messages as they cross R's link. It shows what
// east's hellos carry, the handshake, the DR's per-addressee fields, the timers at their real
// times, and a hostile peer's numbers and names.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <ctime>
#include <string>

#include "libqz/base/buffer.h"
#include "libqz/msg/envelope.h"
#include "qzd/router/borderproto.h"
#include "qzd/router/config.h"
#include "qzd/router/protocol.h"
#include "routerkit.h"
#include "support/stopped.h"

namespace ZINQ_TEST_UNIT {

namespace {

using namespace qzrd::border;
using routerkit::FakeNeighbor;
using routerkit::Router;
using zinqtest::waitFor;

// What a router may grow by while it holds the paths of one large "npth", and while the peers
// flood it up to the bounds lowered for the test; ThreadSanitizer's shadow of each byte counts in
// its resident size too.
#ifdef ZINQ_TSAN
constexpr long kPathBoundKb = 128 * 1024, kPathFloodBoundKb = 96 * 1024;
#else
constexpr long kPathBoundKb = 64 * 1024, kPathFloodBoundKb = 48 * 1024;
#endif

const char kEast[] = "i:/br:R:east";
const char kWest[] = "i:/br:R:west";
// East's name in the zone behind its second neighbor S, and the border router there.
const char kEastS[] = "i:/br:S:east";
const char kSouth[] = "i:/br:S:south";

// A border router the test plays behind one of east's neighbors: what it is called, east's
// name in its zone, the neighbor's link and its side of the numbering.
struct Played {
    std::string neighbor, name, east, zone;
    Guid guid;
    zinq_u64 cid = 0, seqno = 0;
    std::unique_ptr<FakeNeighbor> link;
};

class BorderScripted : public ::testing::Test {
protected:
    void SetUp() override { setenv("ZINQ_QZRD_HELLO_INTERVAL", "1", 1); }
    void TearDown() override
    {
        unsetenv("ZINQ_QZRD_HELLO_INTERVAL");
        unsetenv("ZINQ_QZRD_BORDER_TIME_SCALE");
    }

    // East, a border router with a passive neighbor R (and with `zones` 2 a second one, S),
    // started; each neighbor connected, said hello and announced the border router behind it.
    // With `more`, as many neighbors N1, N2 ... more, each connected with its hello only.
    void start(int zones = 1, bool announce = true, int more = 0)
    {
        zinqtest::DaemonOptions o;
        o.program = "qzrd";
        o.args = {"-store", east.store, "-log", logInterest ? "3" : "1", "-descriptive"};
        if (debugQueue || debugPaths) o.args.insert(o.args.end(), "-debug");
        if (debugQueue) o.args.insert(o.args.end(), "1");
        if (debugPaths) o.args.insert(o.args.end(), "8");
        east.daemon = std::make_unique<zinqtest::Daemon>(o);
        east.configure([&](qzrd::RoutingConfig &c) {
            char err[256];
            ASSERT_EQ(qzrd::addInstance(c, "east", 1, err, sizeof err), ZINQ_OK) << err;
            for (Played *p : {&west, &south}) {
                if (p == &south && zones < 2) break;
                ASSERT_EQ(qzrd::addNeighbor(c, "east", p->neighbor.c_str(), nullptr, 0, nullptr,
                                            htons(static_cast<zinq_u16>(east.port)), 1, 0, nullptr, 0, err,
                                            sizeof err),
                          ZINQ_OK)
                    << err;
            }
            for (int k = 1; k <= more; ++k)
                ASSERT_EQ(qzrd::addNeighbor(c, "east", ("N" + std::to_string(k)).c_str(), nullptr, 0, nullptr,
                                            htons(static_cast<zinq_u16>(east.port)), 1, 0, nullptr, 0, err,
                                            sizeof err),
                          ZINQ_OK)
                    << err;
        });
        east.daemon->start();
        ASSERT_TRUE(routerkit::accepting(east.port, east.daemon->pid()));
        for (Played *p : {&west, &south}) {
            if (p == &south && zones < 2) break;
            p->link = std::make_unique<FakeNeighbor>(east.port);
            ASSERT_TRUE(p->link->connected());
            ASSERT_TRUE(p->link->hello(p->neighbor.c_str(), 100));
            ASSERT_TRUE(east.logHas(", " + p->east + " (" + p->neighbor + ":east).")) << east.daemon->log();
            if (p == &west) zoneUpAt = std::chrono::steady_clock::now();
            if (announce) {
                ASSERT_TRUE(announceBr(*p));
            }
        }
        for (int k = 1; k <= more; ++k) {
            const std::string name = "N" + std::to_string(k);
            others.push_back(std::make_unique<FakeNeighbor>(east.port));
            ASSERT_TRUE(others.back()->connected());
            ASSERT_TRUE(others.back()->hello(name.c_str(), 100));
            ASSERT_TRUE(east.logHas(", i:/br:" + name + ":east (" + name + ":east).")) << east.daemon->log();
        }
    }
    std::vector<std::unique_ptr<FakeNeighbor>> others; // N1, N2 ...
    bool debugQueue = false; // east logs what it takes from its queue of internal traffic (-debug 1)
    bool debugPaths = true;  // east logs its DR checks, sweeps and path changes (-debug 8)
    bool logInterest = false; // east logs subject interest (-log 2) as well
    // The neighbor's links: east, and the border router behind it.
    static bool announceBr(Played &p)
    {
        const std::string &n = p.neighbor;
        const std::string router = p.name.substr(p.name.rfind(':') + 1);
        return p.link->links({{n, "east"}, {n, router}, {router, n}, {router, p.name}, {p.name, router}});
    }

    // The next border message east sends the played border router (false when none came in
    // `seconds`); with `names` the "name" texts of its data as well.
    bool next(Played &p, BorderMessage *out, double seconds = 60, std::vector<std::string> *names = nullptr)
    {
        const std::string inbox = ".ROUTED.1." + p.name.substr(3) + "._INBOX.1.BPROTO";
        return p.link->readUntil(
            [&](const qzrd::ProtocolMessage &m) {
                if (m.kind != qzrd::Kind::Data || m.subject.find(inbox) == std::string::npos) return false;
                _zinqBuffer b = _zinqBuffer_Create(static_cast<zinq_u32>(m.frame.size()));
                memcpy(b->data, m.frame.data(), m.frame.size());
                zinqMsg in = nullptr;
                bool ok = _zinqMsg_CreateFromBuffer(&in, b, 0) == ZINQ_OK;
                _zinqBuffer_Release(b);
                std::string why, note;
                ok = ok && readBorderMessage(in, out, &why, &note);
                if (ok && names != nullptr) {
                    names->clear();
                    zinqMsgField f{};
                    for (zinq_u32 i = 1; zinqMsg_GetFieldInstance(in, "name", &f, i) == ZINQ_OK; ++i)
                        if (f.type == ZINQMSG_STRING && f.data.str != nullptr) names->push_back(f.data.str);
                }
                if (in != nullptr) _zinqMsg_Release(in);
                EXPECT_TRUE(ok) << why;
                return ok;
            },
            seconds);
    }
    bool next(BorderMessage *out, double seconds = 60) { return next(west, out, seconds); }

    // The played border router's message to east, numbered next on its connection; `data`,
    // when given, is the message's own fields instead of m's.
    bool send(Played &p, BorderMessage m, zinqMsg data = nullptr)
    {
        m.env.guid = p.guid;
        m.env.cid = p.cid;
        m.env.seqno = ++p.seqno;
        m.env.dname = p.east;
        zinqMsg out = nullptr;
        const std::string inbox = protocolInbox("7F000001", p.east);
        zinq_status s = data != nullptr ? wrapBorderMessage(data, m.env, inbox, &out)
                                        : buildBorderMessage(m, inbox, &out);
        if (s == ZINQ_OK) s = _zinqMsg_ConvertEnvelopeToData(out);
        return p.link->send(s, out);
    }
    bool send(BorderMessage m) { return send(west, std::move(m)); }
    // The played border router's next message, of the data fields `data` (kind `rtype`), and
    // east's acknowledgement of it.
    bool acknowledged(Played &p, zinqMsg data, const std::string &rtype)
    {
        BorderMessage m;
        m.rtype = rtype;
        if (!send(p, m, data)) return false;
        return waitFor([&] { return next(p, &m, 1) && m.rtype == "fcack" && m.fctp == rtype; }, 120);
    }

    static BorderMessage helloOf(const Played &p)
    {
        BorderMessage m;
        m.rtype = "bhello";
        BorderHello h;
        h.name = p.name;
        h.zone = p.zone;
        m.hello = h;
        return m;
    }
    BorderMessage westHello() const { return helloOf(west); }

    // Answers east's hellos until east takes the played border router up; the hello that came
    // first.
    BorderMessage handshake(Played &p)
    {
        const std::string up = ": BR up: " + p.name + ".";
        const zinq_u64 cid = p.cid;
        BorderMessage first, h;
        for (int i = 0; i < 20 && east.count(up) == 0; ++i) {
            if (!next(p, &h)) break;
            if (i == 0) first = h;
            if (&p == &west) answered = answered || (h.hello && h.hello->rcid == cid);
            if (h.env.seqno != 1) continue;
            // Each hello to a border router it has not identified opens a connection: answered.
            p.cid = cid;
            p.seqno = 0;
            BorderMessage a = helloOf(p);
            a.hello->rcid = h.env.cid;
            EXPECT_TRUE(send(p, a));
            east.logHas(up, 2);
        }
        EXPECT_TRUE(east.logHas(up, 1)) << east.daemon->log();
        return first;
    }
    BorderMessage handshake() { return handshake(west); }
    bool answered = false; // a hello of east answered west's connection

    // West, behind R, has the least GUID there is; south, behind S, the next but one.
    Played west{"R", kWest, kEast, "00000000000000000000000000000001:R:west", {0, 1}, 7, 0, nullptr};
    Played south{"S", kSouth, kEastS, "00000000000000000000000000000003:S:south", {0, 3}, 11, 0, nullptr};
    Router east;
    std::unique_ptr<FakeNeighbor> &r = west.link;
    Guid &guid = west.guid;
    zinq_u64 &cid = west.cid, &seqno = west.seqno;
    std::chrono::steady_clock::time_point zoneUpAt;
};

TEST_F(BorderScripted, HellosCarryTheEnvelopeAndTheDrTellsEachBorderRouterItsSlot)
{
    setenv("ZINQ_QZRD_BORDER_TIME_SCALE", "0.2", 1);
    start();
    const BorderMessage h = handshake();
    // The envelope and the hello of a border router that has not identified west yet.
    EXPECT_EQ(h.rtype, "bhello");
    EXPECT_EQ(h.env.seqno, 1u);
    EXPECT_EQ(h.env.dname, kWest);
    EXPECT_EQ(h.env.hop, 1);
    EXPECT_NE(h.env.guid.hi | h.env.guid.lo, 0u);
    ASSERT_TRUE(h.hello);
    EXPECT_EQ(h.hello->name, kEast);
    EXPECT_EQ(h.hello->vmaj, 8u);
    EXPECT_EQ(h.hello->vmin, 4u);
    EXPECT_EQ(h.hello->prio, 10u);
    EXPECT_EQ(h.hello->zone.substr(32), ":R:east");
    EXPECT_FALSE(h.hello->rcid);

    // East answers west's connection, then, DR of the two (west's GUID is the least there is),
    // tells west its slot of two.
    BorderMessage m;
    bool slotted = false;
    ASSERT_TRUE(waitFor([&] {
        if (!next(&m, 1)) return false;
        answered = answered || (m.hello && m.hello->rcid == 7u);
        slotted = m.hello && m.hello->dr == std::string(kEast) && m.hello->brcnt == 2 && m.hello->aslt &&
                  m.hello->slt && *m.hello->aslt + *m.hello->slt == 3;
        return answered && slotted;
    }, 60)) << east.daemon->log();
    EXPECT_TRUE(east.logHas("Becoming DR: i:/br:R:east.")) << east.daemon->log();
    // West's numbered hellos keep it up (its slot taken as assigned).
    BorderMessage ok = westHello();
    ok.hello->slt = *m.hello->aslt;
    ok.hello->dr = kEast;
    ASSERT_TRUE(send(ok));

    // Hostile: slot numbers past what the data subjects hold are logged and left out; a name
    // with a blank is logged and the message skipped; neither takes west down.
    BorderMessage wide = westHello();
    wide.hello->brcnt = 200;
    wide.hello->aslt = 150;
    ASSERT_TRUE(send(wide));
    ASSERT_TRUE(east.logHas("slot count 200 or slot 150 beyond 122 ignored")) << east.daemon->log();
    BorderMessage blank = westHello();
    blank.hello->name = "i:/br:R west";
    ASSERT_TRUE(send(blank));
    ASSERT_TRUE(east.logHas("field \"name\" is no name")) << east.daemon->log();
    --seqno; // east never took it
    ASSERT_TRUE(waitFor([&] { return next(&m, 1) && m.hello && m.hello->brcnt == 2; }, 60)) << east.daemon->log();
    EXPECT_EQ(east.count("BR down"), 0u) << east.daemon->log();

    // A gap in west's numbering takes it down (5); east starts over with a new connection.
    seqno += 1;
    ASSERT_TRUE(send(westHello()));
    ASSERT_TRUE(east.logHas(": BR down: i:/br:R:west: 5.")) << east.daemon->log();
    ASSERT_TRUE(waitFor([&] { return next(&m, 1) && m.env.seqno == 1 && !m.hello->rcid; }, 60))
        << east.daemon->log();

    // West answers and is up again; then it restarts under a new GUID: the record of the old
    // one goes (3), the new one comes up, and its numbered messages are taken and acknowledged.
    const size_t ups = east.count(": BR up: i:/br:R:west.");
    cid = 8;
    seqno = 0;
    BorderMessage again = westHello();
    again.hello->rcid = m.env.cid;
    ASSERT_TRUE(send(again));
    ASSERT_TRUE(waitFor([&] { return east.count(": BR up: i:/br:R:west.") > ups; }, 60)) << east.daemon->log();
    guid = {0, 2};
    cid = 9;
    seqno = 0;
    ASSERT_TRUE(send(westHello()));
    ASSERT_TRUE(east.logHas(": BR down: i:/br:R:west: 3.")) << east.daemon->log();
    ASSERT_TRUE(waitFor([&] { return east.count(": BR up: i:/br:R:west.") > ups + 1; }, 60)) << east.daemon->log();
    BorderMessage credited;
    credited.rtype = "zz";
    credited.fctk = 1;
    ASSERT_TRUE(send(credited));
    ASSERT_TRUE(waitFor([&] { return next(&m, 1) && m.rtype == "fcack"; }, 60)) << east.daemon->log();
    EXPECT_EQ(m.fctp, std::string("zz"));
    EXPECT_EQ(m.fctk, 1u);
    EXPECT_EQ(east.daemon->stop(SIGTERM), 0) << east.daemon->err();
    EXPECT_EQ(east.daemon->err().find("Sanitizer"), std::string::npos) << east.daemon->err();
}

// An identity flood that a border router of one zone hands east goes on once, one hop further
// and with all its fields, to the border routers of east's other zones: not back into its
// zone, not at the hop limit, not a second time. A border router that floods new ids without
// end costs east a bounded memory of them (4096 ids, the oldest forgotten first), and its
// honest traffic goes on meanwhile.
TEST_F(BorderScripted, FloodsGoOnceIntoTheOtherZonesAndTheirIdsAreForgottenOldestFirst)
{
    routerkit::NoQuarantine keptOnly;
    setenv("ZINQ_QZRD_BORDER_TIME_SCALE", "0.2", 1);
    ASSERT_NO_FATAL_FAILURE(start(2));
    handshake(west);
    const Guid eastInS = handshake(south).env.guid;
    ASSERT_TRUE(east.logHas(": BR up: " + std::string(kSouth) + ".")) << east.daemon->log();

    auto flood = [&](zinq_u8 hop, zinq_u32 rid) {
        BorderMessage m;
        m.rtype = "f_id";
        m.floodHop = hop;
        m.rid = rid;
        zinqMsg data = nullptr;
        zinq_status s = buildBorderData(m, &data);
        if (s == ZINQ_OK) s = zinqMsg_AddStringEx(data, "name", "west", 0);
        if (s == ZINQ_OK) s = zinqMsg_AddU32Ex(data, "up", 5, 0);
        const bool sent = s == ZINQ_OK && send(west, m, data);
        if (data != nullptr) zinqMsg_Destroy(data);
        return sent;
    };
    // The floods south is handed, as (id, hop), up to the one with the id `last`.
    auto relayed = [&](zinq_u32 last, std::vector<std::pair<zinq_u32, int>> *out) {
        BorderMessage m;
        std::vector<std::string> names;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline && next(south, &m, 60, &names)) {
            if (m.rtype.compare(0, 2, "f_") != 0) continue;
            out->emplace_back(*m.rid, *m.floodHop);
            // East's own envelope, numbered on its connection with south; the flood's fields.
            EXPECT_EQ(m.env.dname, kSouth);
            EXPECT_EQ(m.env.guid, eastInS);
            EXPECT_GT(m.env.seqno, 1u);
            EXPECT_EQ(names, std::vector<std::string>{"west"});
            if (*m.rid == last) return true;
        }
        return false;
    };

    struct Case {
        const char *what;
        zinq_u8 hop;
        zinq_u32 rid;
        int onward; // the hop it reaches south with; 0 not at all
    };
    const Case cases[] = {
        {"below the hop limit", 63, 0xA1, 64},
        {"an id seen before", 1, 0xA1, 0},
        {"at the hop limit", 64, 0xA2, 0},
        {"a new id", 1, 0xA3, 2},
    };
    std::vector<std::pair<zinq_u32, int>> want, got;
    for (const Case &c : cases) {
        ASSERT_TRUE(flood(c.hop, c.rid)) << c.what;
        if (c.onward != 0) want.emplace_back(c.rid, c.onward);
    }
    ASSERT_TRUE(relayed(0xA3, &got)) << east.daemon->log();
    EXPECT_EQ(got, want);
    // Nothing went back to west: what east sent it meanwhile, up to a hello, holds no flood.
    BorderMessage m;
    for (;;) {
        ASSERT_TRUE(next(west, &m)) << east.daemon->log();
        EXPECT_NE(m.rtype.compare(0, 2, "f_"), 0) << m.rtype;
        if (m.rtype == "bhello") break;
    }

    // Hostile: 10 000 new ids. Both played routers keep saying hello meanwhile.
    const long before = routerkit::residentKb(east.daemon->pid());
    constexpr zinq_u32 kIds = 10000, kFirst = 0x10000, kBatch = 1000;
    for (zinq_u32 n = 0; n < kIds; n += kBatch) {
        for (zinq_u32 k = n; k < n + kBatch; ++k) ASSERT_TRUE(flood(1, kFirst + k));
        ASSERT_TRUE(send(west, westHello()));
        ASSERT_TRUE(send(south, helloOf(south)));
        got.clear();
        ASSERT_TRUE(relayed(kFirst + n + kBatch - 1, &got)) << east.daemon->log();
        ASSERT_EQ(got.size(), kBatch);
    }
    // The newest id is still known, the oldest forgotten: it goes on again. A new one after
    // them goes on as ever.
    ASSERT_TRUE(flood(1, kFirst + kIds - 1));
    ASSERT_TRUE(flood(1, kFirst));
    ASSERT_TRUE(flood(1, 0xA4));
    got.clear();
    ASSERT_TRUE(relayed(0xA4, &got)) << east.daemon->log();
    EXPECT_EQ(got, (std::vector<std::pair<zinq_u32, int>>{{kFirst, 2}, {0xA4, 2}}));
    const long grown = routerkit::residentKb(east.daemon->pid()) - before;
    EXPECT_LT(grown, 64 * 1024) << "grew by " << grown << " KB";
    EXPECT_EQ(east.count("BR down"), 0u) << east.daemon->log();
    EXPECT_EQ(east.daemon->stop(SIGTERM), 0) << east.daemon->err();
    EXPECT_EQ(east.daemon->err().find("Sanitizer"), std::string::npos) << east.daemon->err();
}

// East's instances in its zones share its router name. The identity flood of one carries its
// zone's GUID; a flood that claims east's name is a name conflict, unless it carries a GUID that
// east made for one of its zones: then it is east itself, heard through a zone.
TEST_F(BorderScripted, AnIdentityFloodWithAGuidOfThisProcessIsNoNameConflict)
{
    setenv("ZINQ_QZRD_BORDER_TIME_SCALE", "0.2", 1);
    ASSERT_NO_FATAL_FAILURE(start(2));
    BorderMessage h;
    ASSERT_TRUE(next(west, &h)) << east.daemon->log();
    const Guid ofR = h.env.guid;
    ASSERT_TRUE(next(south, &h)) << east.daemon->log();
    const Guid ofS = h.env.guid;
    ASSERT_NE(ofR, ofS);

    // A record in east's name of a link east does not have: east's instance in R's zone tells
    // its names, with that zone's GUID.
    ASSERT_TRUE(west.link->links({{"east", "nowhere"}}));
    qzrd::Identity told;
    ASSERT_TRUE(west.link->readUntil(
        [&](const qzrd::ProtocolMessage &p) {
            if (p.kind != qzrd::Kind::Flooded || p.rtype != "f_id") return false;
            told = p.identity;
            return true;
        },
        60))
        << east.daemon->log();
    EXPECT_EQ(told.names, std::vector<std::string>{"east"});
    ASSERT_TRUE(told.guid);
    EXPECT_EQ(Guid({(*told.guid)[0], (*told.guid)[1]}), ofR);

    struct Case {
        const char *tag; // a second name, seen in the conflict's lines
        std::optional<Guid> guid;
        bool conflict;
    };
    const Case cases[] = {
        {"with-this-zones-guid", ofR, false},
        {"with-another-zones-guid", ofS, false},
        {"with-a-guid-not-made-here", Guid{0, 5}, true},
        {"without-a-guid", std::nullopt, true},
    };
    zinq_u32 rid = 0xB0;
    for (const Case &c : cases) {
        qzrd::Identity id;
        id.rid = ++rid;
        id.names = {"east", c.tag};
        if (c.guid) id.guid = std::array<zinq_u64, 2>{c.guid->hi, c.guid->lo};
        zinqMsg m = nullptr;
        const zinq_status s = qzrd::buildIdentity(id, &m);
        ASSERT_TRUE(west.link->send(s, m)) << c.tag;
    }
    // Read in order: once the last one's names are logged, every one was read. A conflict's line
    // follows its names, so the last one's may still be on its way.
    ASSERT_TRUE(east.logHas(std::string("\t") + cases[3].tag)) << east.daemon->log();
    waitFor([&] { return east.count("Name east is not unique.") >= 2; }, 30);
    for (const Case &c : cases) EXPECT_EQ(east.count(std::string("\t") + c.tag) != 0, c.conflict) << c.tag;
    EXPECT_EQ(east.count("Name east is not unique."), 2u) << east.daemon->log();
    EXPECT_EQ(east.daemon->stop(SIGTERM), 0) << east.daemon->err();
}

// A first hello from a border router that east has not yet found in the zone's routing is
// ignored; once R announces it, its next first hello (number 1 again, on a new connection) is
// taken and answered.
TEST_F(BorderScripted, AFirstHelloFromABorderRouterNotYetFoundInTheZoneIsIgnored)
{
    setenv("ZINQ_QZRD_BORDER_TIME_SCALE", "0.2", 1);
    ASSERT_NO_FATAL_FAILURE(start(1, false));
    west.cid = 5;
    ASSERT_TRUE(send(west, westHello()));
    // East hears of west only now; its first hello to west comes after it read west's.
    ASSERT_TRUE(announceBr(west));
    BorderMessage h;
    ASSERT_TRUE(next(west, &h)) << east.daemon->log();
    ASSERT_TRUE(h.hello);
    EXPECT_EQ(h.env.seqno, 1u);
    EXPECT_FALSE(h.hello->rcid) << "answered connection " << *h.hello->rcid;
    EXPECT_EQ(east.count(": BR up: "), 0u) << east.daemon->log();

    west.cid = 6;
    west.seqno = 0;
    ASSERT_TRUE(send(west, westHello()));
    ASSERT_TRUE(east.logHas(": BR up: " + std::string(kWest) + ".")) << east.daemon->log();
    EXPECT_TRUE(waitFor([&] { return next(west, &h, 1) && h.hello && h.hello->rcid == 6u; }, 60))
        << east.daemon->log();
    EXPECT_EQ(east.daemon->stop(SIGTERM), 0) << east.daemon->err();
}

// What the zones' routers deliver into east's internal networks waits in one queue until the
// routing step that brought it ends. Neighbors that bring more than 10 000 such messages in one
// step (eight of them, whose bursts wait while east is stopped) cost east at most 10 000: the
// oldest are dropped, with one line, and a border router's honest traffic goes on.
TEST_F(BorderScripted, TheQueueOfInternalTrafficHoldsAtMost10000AndHonestTrafficFlows)
{
    routerkit::NoQuarantine keptOnly;
    // West's last hello before the bursts is its handshake's, and east takes it down when it has
    // heard none for 75 s (scaled). East reads nothing more from west until the routing step
    // that takes in the bursts has ended (west's next hello comes after east polled for it), and
    // that step, more than 10 000 messages, can take 15 s and more in a sanitized build on a busy
    // machine: at the usual 0.2 (15 s) west would be silent by then, so here the scale is 0.5.
    setenv("ZINQ_QZRD_BORDER_TIME_SCALE", "0.5", 1);
    constexpr int kNeighbors = 8;
    ASSERT_NO_FATAL_FAILURE(start(1, true, kNeighbors));
    handshake(west);
    // A burst for each neighbor: routed inbox messages for east in its zone, a round's worth
    // of reading (256 KB) and some.
    std::vector<std::vector<zinq_u8>> bursts;
    size_t frame = 0;
    for (int k = 1; k <= kNeighbors; ++k) {
        const std::string name = "N" + std::to_string(k);
        std::vector<zinq_u8> one;
        zinqMsg m = routerkit::routedData({"_INBOX.7F000001.ROUTED.1.br:" + name + ":east._INBOX.Q.1", name});
        ASSERT_EQ(qzrd::frameBytes(m, &one), ZINQ_OK);
        zinqMsg_Destroy(m);
        frame = one.size();
        std::vector<zinq_u8> burst;
        while (burst.size() < (300u << 10)) burst.insert(burst.end(), one.begin(), one.end());
        bursts.push_back(std::move(burst));
    }
    ASSERT_GT(kNeighbors * (256u << 10) / frame, 15000u) << frame << " bytes a message";

    const long before = routerkit::residentKb(east.daemon->pid());
    const std::string full = "border queue full, oldest dropped";
    BorderMessage credited;
    credited.rtype = "zz";
    credited.fctk = 1;
    BorderMessage m;
    for (int attempt = 0; attempt < 5 && east.count(full) == 0; ++attempt) {
        ASSERT_TRUE(zinqtest::stopProcess(east.daemon->pid()));
        std::vector<size_t> taken;
        for (size_t k = 0; k < bursts.size(); ++k) taken.push_back(others[k]->sendSome(bursts[k]));
        ASSERT_TRUE(zinqtest::signalProcess(east.daemon->pid(), SIGCONT));
        for (size_t k = 0; k < bursts.size(); ++k)
            ASSERT_TRUE(others[k]->sendRaw(std::vector<zinq_u8>(bursts[k].begin() + static_cast<std::ptrdiff_t>(taken[k]),
                                                                bursts[k].end())));
        // West's numbered traffic is taken and acknowledged, its hellos keep it up.
        ASSERT_TRUE(send(west, westHello()));
        ASSERT_TRUE(send(west, credited));
        // East first works through the bursts (some 20 000 messages, under TSan a minute of a
        // starved core): the acknowledgement is waited for while it is at work, and west says
        // hello every 5 s meanwhile, as a border router does, so that east's silence timer sees
        // a live west however long the backlog takes.
        auto lastHello = std::chrono::steady_clock::now();
        ASSERT_TRUE(zinqtest::waitWhileWorking(east.daemon->pid(), [&] {
            if (std::chrono::steady_clock::now() - lastHello > std::chrono::seconds(5)) {
                send(west, westHello());
                lastHello = std::chrono::steady_clock::now();
            }
            return next(west, &m, 1) && m.rtype == "fcack";
        })) << east.daemon->log();
        EXPECT_EQ(m.fctp, std::string("zz"));
    }
    EXPECT_EQ(east.count(full), 1u) << east.daemon->log();
    const long grown = routerkit::residentKb(east.daemon->pid()) - before;
    EXPECT_LT(grown, 64 * 1024) << "grew by " << grown << " KB";
    EXPECT_EQ(east.count("BR down"), 0u) << east.daemon->log();
    EXPECT_EQ(east.count("Disconnected"), 0u) << east.daemon->log();
    EXPECT_EQ(east.daemon->stop(SIGTERM), 0) << east.daemon->err();
    EXPECT_EQ(east.daemon->err().find("Sanitizer"), std::string::npos) << east.daemon->err();
}

// One "npth" of 10 000 subjects behind 256 zones of 250 characters, 234 KB: one path a subject,
// all of them behind the same hops, which east holds once. It costs east a few MB, not the
// hundreds it would take to hold the hops once a path.
TEST_F(BorderScripted, TheHopsOfOneNamePathMessageAreHeldOnce)
{
    routerkit::NoQuarantine keptOnly;
    setenv("ZINQ_QZRD_BORDER_TIME_SCALE", "0.5", 1);
    debugPaths = false; // a line per hop and path would be 2.5 million lines
    ASSERT_NO_FATAL_FAILURE(start());
    handshake();
    zinqMsg flood = routerkit::namePathFlood(10000, 256, 250);
    ASSERT_NE(flood, nullptr);
    zinq_u32 size = 0;
    zinqMsg_GetByteSize(flood, &size);
    EXPECT_GT(size, 200u << 10);
    const long before = routerkit::residentKb(east.daemon->pid());
    EXPECT_TRUE(acknowledged(west, flood, "npth")) << east.daemon->log();
    zinqMsg_Destroy(flood);
    const long grown = routerkit::residentKb(east.daemon->pid()) - before;
    EXPECT_LT(grown, kPathBoundKb) << "grew by " << grown << " KB";
    // All of them taken: no bound was reached, nothing was dropped.
    EXPECT_EQ(east.count("most path bytes"), 0u) << east.daemon->log();
    EXPECT_EQ(east.count("BR down"), 0u) << east.daemon->log();
    EXPECT_EQ(east.daemon->stop(SIGTERM), 0) << east.daemon->err();
    EXPECT_EQ(east.daemon->err().find("Sanitizer"), std::string::npos) << east.daemon->err();
}

// Border routers in two zones announce ever new paths, each message a thousand subjects behind a
// hop list of its own. With the bounds lowered for the test (8 MB a peer, 12 MB in all), west is
// stopped at its own bound and south, the second, at the bound in all, each bound logged once:
// east's resident size grows by about what the bounds allow, not by the 300 MB the paths would
// take. Every message is still acknowledged, a withdrawal is still taken, and both stay up.
TEST_F(BorderScripted, WhatThePeersPathsHoldIsBoundedInBytesPerPeerAndInAll)
{
    routerkit::NoQuarantine keptOnly;
    setenv("ZINQ_QZRD_BORDER_TIME_SCALE", "0.5", 1);
    setenv("ZINQ_QZRD_PATH_BYTES", "8388608:12582912", 1);
    debugPaths = false;
    ASSERT_NO_FATAL_FAILURE(start(2));
    unsetenv("ZINQ_QZRD_PATH_BYTES");
    handshake(west);
    handshake(south);
    const long before = routerkit::residentKb(east.daemon->pid());
    // Each message its own subjects and its own hops.
    auto paths = [](int k, bool add) { return routerkit::namePathFlood(1000, 32, 250, std::to_string(k), !add); };
    for (Played *p : {&west, &south})
        for (int k = 0; k < 20; ++k) {
            zinqMsg m = paths(p == &west ? k : 100 + k, true);
            ASSERT_TRUE(acknowledged(*p, m, "npth")) << k << "\n" << east.daemon->log();
            zinqMsg_Destroy(m);
            if (k % 5 == 0) {
                ASSERT_TRUE(send(*p, helloOf(*p)));
            }
        }
    const long grown = routerkit::residentKb(east.daemon->pid()) - before;
    EXPECT_LT(grown, kPathFloodBoundKb) << "grew by " << grown << " KB";
    EXPECT_EQ(east.count("Border router i:/br:R:west holds the most path bytes a peer may (8388608): its further "
                         "paths are dropped."),
              1u)
        << east.daemon->log();
    EXPECT_EQ(east.count("The border routers hold the most path bytes they may in all (12582912): further paths are "
                         "dropped."),
              1u)
        << east.daemon->log();
    EXPECT_EQ(east.count("i:/br:S:south holds the most"), 0u) << east.daemon->log();
    zinqMsg back = paths(0, false);
    ASSERT_TRUE(acknowledged(west, back, "npth"));
    zinqMsg_Destroy(back);
    EXPECT_EQ(east.count("BR down"), 0u) << east.daemon->log();
    EXPECT_EQ(east.daemon->stop(SIGTERM), 0) << east.daemon->err();
    EXPECT_EQ(east.daemon->err().find("Sanitizer"), std::string::npos) << east.daemon->err();
}

// What R's routers deliver into east's internal network joins the queue of internal traffic
// with east's instance and is dispatched by its subject when the routing step ends, each
// message once: west's border protocol messages reach east's border protocol (its numbered
// ones acknowledged), as they did before the queue dispatched anything else.
TEST_F(BorderScripted, InternalTrafficIsTakenFromTheQueueByItsSubjectAndBorderTrafficFlows)
{
    setenv("ZINQ_QZRD_BORDER_TIME_SCALE", "0.2", 1);
    debugQueue = true;
    ASSERT_NO_FATAL_FAILURE(start());
    handshake();
    BorderMessage credited;
    credited.rtype = "zz";
    credited.fctk = 1;
    BorderMessage m;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(send(credited));
        ASSERT_TRUE(waitFor([&] { return next(&m, 1) && m.rtype == "fcack"; }, 60)) << east.daemon->log();
        EXPECT_EQ(m.fctp, std::string("zz"));
    }
    // Each taken from the queue once, with the instance whose internal network it came on (west's
    // acknowledgements are answered before its silence would take it down, so they come first).
    EXPECT_TRUE(east.logHas("received from i:/br:R:east: {rtype=\"bhello\" name=\"i:/br:R:west\"", 5))
        << east.daemon->log();
    EXPECT_EQ(east.count("received from i:/br:R:east: {rtype=\"zz\""), 3u) << east.daemon->log();
    EXPECT_EQ(east.count("BR down"), 0u) << east.daemon->log();
    EXPECT_EQ(east.count("queued message without a subject"), 0u) << east.daemon->log();
    EXPECT_EQ(east.daemon->stop(SIGTERM), 0) << east.daemon->err();
    EXPECT_EQ(east.daemon->err().find("Sanitizer"), std::string::npos) << east.daemon->err();
}

// The time stamp (seconds) of the log's first line that holds `text`; 0 when none.
long stampOf(const std::string &log, const std::string &text)
{
    const size_t at = log.find(text);
    if (at == std::string::npos) return 0;
    const size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    std::tm t{};
    if (strptime(log.c_str() + line, "%Y-%m-%d %H:%M:%S", &t) == nullptr) return 0;
    return static_cast<long>(timegm(&t));
}

// At the documented times (slow, "realtime"): the first hello 20 to 34 s after the zone came
// up, then one every 15 s, and the DR check 37 s after the zone came up; but the scripted peer,
// which the zone's routing shows, never says a word here, and the check elects nobody while such
// a BR may still speak: not before that BR's silence would take it down, 75 s after the zone came
// up. Timers never fire early; late they may be on a loaded machine, by a few seconds (kLate) at
// most.
TEST_F(BorderScripted, HellosAndTheDrCheckKeepTheirRealTimes)
{
    constexpr double kLate = 8;
    start();
    using seconds = std::chrono::duration<double>;
    const auto since = [](std::chrono::steady_clock::time_point t) {
        return seconds(std::chrono::steady_clock::now() - t).count();
    };
    BorderMessage h;
    ASSERT_TRUE(next(&h, 120));
    const auto first = std::chrono::steady_clock::now();
    // The zone came up before the test saw its line: the lower bound has two seconds' room.
    EXPECT_GE(seconds(first - zoneUpAt).count(), 18);
    EXPECT_LE(seconds(first - zoneUpAt).count(), 34 + kLate);
    // The next salute 15 s later; before it at most the hello that the DR check sends (it
    // names the DR).
    int early = 0;
    for (;;) {
        ASSERT_TRUE(next(&h, 120));
        if (since(first) >= 13) break;
        EXPECT_TRUE(h.hello && h.hello->dr) << "a hello " << since(first) << " s after the first";
        ASSERT_LE(++early, 1);
    }
    EXPECT_LE(since(first), 15 + kLate);
    ASSERT_TRUE(east.logHas("Becoming DR: i:/br:R:east.", 150)) << east.daemon->log();
    EXPECT_GE(since(zoneUpAt), 73);
    // The check's own time, from the log's stamps (whole seconds) of the zone's coming up and
    // of the check: the loop above may have seen it late.
    const std::string log = east.daemon->log();
    const long up = stampOf(log, ", " + west.east + " (R:east)."), dr = stampOf(log, "Becoming DR: i:/br:R:east.");
    ASSERT_TRUE(up > 0 && dr > 0) << log;
    EXPECT_GE(dr - up, 74);
    EXPECT_LE(dr - up, 75 + kLate);
    EXPECT_EQ(east.daemon->stop(SIGTERM), 0) << east.daemon->err();
}

// A peer's "bsub" and "bcan" are recorded (-log 2 says so) and acknowledged with "fctp" of their
// kind, so that the peer's credit comes back; a bad zone name is logged and skipped, and a
// message left with nothing usable is acknowledged all the same.
TEST_F(BorderScripted, SubscriptionsFromAPeerAreRecordedAndAcknowledged)
{
    setenv("ZINQ_QZRD_BORDER_TIME_SCALE", "0.2", 1);
    logInterest = true;
    ASSERT_NO_FATAL_FAILURE(start());
    handshake();
    auto subscription = [&](const char *rtype, std::vector<const char *> zones) {
        BorderMessage m;
        m.rtype = rtype;
        m.fctk = 1;
        zinqMsg data = nullptr, srcl = nullptr, subl = nullptr;
        zinq_status s = buildBorderData(m, &data);
        if (s == ZINQ_OK) s = zinqMsg_Create(&srcl);
        if (s == ZINQ_OK) s = zinqMsg_Create(&subl);
        for (const char *z : zones)
            if (s == ZINQ_OK) s = zinqMsg_AddStringEx(srcl, nullptr, z, 0);
        if (s == ZINQ_OK) s = zinqMsg_AddStringAsSubjectEx(subl, nullptr, "x.y", 0);
        if (s == ZINQ_OK) s = zinqMsg_AddMsgEx(data, "srcl", srcl, 0);
        if (s == ZINQ_OK) s = zinqMsg_AddMsgEx(data, "subl", subl, 0);
        const bool sent = s == ZINQ_OK && send(west, m, data);
        for (zinqMsg x : {data, srcl, subl})
            if (x != nullptr) zinqMsg_Destroy(x);
        return sent;
    };
    struct Step {
        const char *rtype;
        std::vector<const char *> zones;
        const char *line; // what east logs for it
    };
    const Step steps[] = {
        {"bsub", {"a b", "C"}, "Received subscription for [x.y] from border router i:/br:R:west for zone C."},
        {"bcan", {"C"}, "Received cancel for [x.y] from border router i:/br:R:west for zone C."},
        {"bsub", {"a\tb"}, "bad zone name in a subscription skipped from i:/br:R:west"},
    };
    BorderMessage m;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.rtype);
        ASSERT_TRUE(subscription(step.rtype, step.zones));
        ASSERT_TRUE(waitFor([&] { return next(&m, 1) && m.rtype == "fcack"; }, 60)) << east.daemon->log();
        EXPECT_EQ(m.fctp, std::string(step.rtype));
        EXPECT_EQ(m.fctk, 1u);
        EXPECT_TRUE(east.logHas(step.line, 5)) << east.daemon->log();
    }
    EXPECT_EQ(east.count("bad zone name in a subscription skipped"), 2u) << east.daemon->log();
    EXPECT_EQ(east.count("BR down"), 0u) << east.daemon->log();
    EXPECT_EQ(east.daemon->stop(SIGTERM), 0) << east.daemon->err();
    EXPECT_EQ(east.daemon->err().find("Sanitizer"), std::string::npos) << east.daemon->err();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
