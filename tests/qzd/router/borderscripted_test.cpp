// One real border router "east" whose zone behind neighbor R is played by the test: R is a
// neighbor over TCP that announces a border router "i:/br:R:west" behind it, and the test reads
// and writes that border router's protocol messages as they cross R's link. It shows what
// east's hellos carry, the handshake, the DR's per-addressee fields, the timers at their real
// times, and a hostile peer's numbers and names.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>

#include "libqz/base/buffer.h"
#include "libqz/msg/envelope.h"
#include "qzd/router/borderproto.h"
#include "qzd/router/config.h"
#include "qzd/router/protocol.h"
#include "routerkit.h"

namespace {

using namespace qzrd::border;
using routerkit::FakeNeighbor;
using routerkit::Router;
using zinqtest::waitFor;

const char kEast[] = "i:/br:R:east";
const char kWest[] = "i:/br:R:west";

class BorderScripted : public ::testing::Test {
protected:
    void SetUp() override { setenv("ZINQ_QZRD_HELLO_INTERVAL", "1", 1); }
    void TearDown() override
    {
        unsetenv("ZINQ_QZRD_HELLO_INTERVAL");
        unsetenv("ZINQ_QZRD_BORDER_TIME_SCALE");
    }

    // East, a border router with a passive neighbor R, started; R connected, said hello and
    // announced the border router west behind it.
    void start()
    {
        zinqtest::DaemonOptions o;
        o.program = "qzrd";
        o.args = {"-store", east.store, "-log", "1", "-debug", "8", "-descriptive"};
        east.daemon = std::make_unique<zinqtest::Daemon>(o);
        east.configure([&](qzrd::RoutingConfig &c) {
            char err[256];
            ASSERT_EQ(qzrd::addInstance(c, "east", 1, err, sizeof err), ZINQ_OK) << err;
            ASSERT_EQ(qzrd::addNeighbor(c, "east", "R", nullptr, 0, nullptr,
                                        htons(static_cast<zinq_u16>(east.port)), 1, 0, nullptr, 0, err,
                                        sizeof err),
                      ZINQ_OK)
                << err;
        });
        east.daemon->start();
        ASSERT_TRUE(routerkit::accepting(east.port));
        r = std::make_unique<FakeNeighbor>(east.port);
        ASSERT_TRUE(r->connected());
        ASSERT_TRUE(r->hello("R", 100));
        ASSERT_TRUE(east.logHas(", i:/br:R:east (R:east).")) << east.daemon->log();
        zoneUpAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(r->links({{"R", "east"}, {"R", "west"}, {"west", "R"}, {"west", kWest}, {kWest, "west"}}));
    }

    // The next border message east sends west (false when none came in `seconds`).
    bool next(BorderMessage *out, double seconds = 60)
    {
        return r->readUntil(
            [&](const qzrd::ProtocolMessage &p) {
                if (p.kind != qzrd::Kind::Data || p.subject.find(".ROUTED.1.br:R:west._INBOX.1.BPROTO") ==
                                                       std::string::npos)
                    return false;
                _zinqBuffer b = _zinqBuffer_Create(static_cast<zinq_u32>(p.frame.size()));
                memcpy(b->data, p.frame.data(), p.frame.size());
                zinqMsg in = nullptr;
                bool ok = _zinqMsg_CreateFromBuffer(&in, b, 0) == ZINQ_OK;
                _zinqBuffer_Release(b);
                std::string why, note;
                ok = ok && readBorderMessage(in, out, &why, &note);
                if (in != nullptr) _zinqMsg_Release(in);
                EXPECT_TRUE(ok) << why;
                return ok;
            },
            seconds);
    }

    // West's message to east on west's connection, numbered next.
    bool send(BorderMessage m)
    {
        m.env.guid = guid;
        m.env.cid = cid;
        m.env.seqno = ++seqno;
        m.env.dname = kEast;
        zinqMsg out = nullptr;
        zinq_status s = buildBorderMessage(m, protocolInbox("7F000001", kEast), &out);
        if (s == ZINQ_OK) s = _zinqMsg_ConvertEnvelopeToData(out);
        return r->send(s, out);
    }

    static BorderMessage westHello()
    {
        BorderMessage m;
        m.rtype = "bhello";
        BorderHello h;
        h.name = kWest;
        h.zone = "00000000000000000000000000000001:R:west";
        m.hello = h;
        return m;
    }

    // Answers east's hellos until east takes west up; the hello that came first.
    BorderMessage handshake()
    {
        BorderMessage first, h;
        for (int i = 0; i < 20 && east.count(": BR up: i:/br:R:west.") == 0; ++i) {
            if (!next(&h)) break;
            if (i == 0) first = h;
            answered = answered || (h.hello && h.hello->rcid == 7u);
            if (h.env.seqno != 1) continue;
            // Each hello to a border router it has not identified opens a connection: answered.
            cid = 7;
            seqno = 0;
            BorderMessage a = westHello();
            a.hello->rcid = h.env.cid;
            EXPECT_TRUE(send(a));
            east.logHas(": BR up: i:/br:R:west.", 2);
        }
        EXPECT_TRUE(east.logHas(": BR up: i:/br:R:west.", 1)) << east.daemon->log();
        return first;
    }
    bool answered = false; // a hello of east answered west's connection

    Guid guid = {0, 1}; // west's, the least there is
    Router east;
    std::unique_ptr<FakeNeighbor> r;
    zinq_u64 cid = 7, seqno = 0;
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

// At the documented times (slow, "realtime"): the first hello 20 to 34 s after the zone came
// up, then one every 15 s, and the DR check 37 s after the zone came up.
TEST_F(BorderScripted, HellosAndTheDrCheckKeepTheirRealTimes)
{
    start();
    using seconds = std::chrono::duration<double>;
    BorderMessage h;
    ASSERT_TRUE(next(&h, 120));
    const auto first = std::chrono::steady_clock::now();
    // Timers never fire early; the zone came up before the test saw its line.
    EXPECT_GE(seconds(first - zoneUpAt).count(), 18);
    // The next salute 15 s later; before it at most the hello that the DR check sends (it
    // names the DR).
    int early = 0;
    for (;;) {
        ASSERT_TRUE(next(&h, 120));
        if (seconds(std::chrono::steady_clock::now() - first).count() >= 13) break;
        EXPECT_TRUE(h.hello && h.hello->dr) << "a hello " << seconds(std::chrono::steady_clock::now() - first).count()
                                             << " s after the first";
        ASSERT_LE(++early, 1);
    }
    ASSERT_TRUE(east.logHas("Becoming DR: i:/br:R:east.", 120)) << east.daemon->log();
    EXPECT_GE(seconds(std::chrono::steady_clock::now() - zoneUpAt).count(), 35);
    EXPECT_EQ(east.daemon->stop(SIGTERM), 0) << east.daemon->err();
}

} // namespace
