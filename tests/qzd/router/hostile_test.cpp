// A neighbor of the test's own that speaks the router protocol over TCP and tries to make a
// real qzrd hold without bound, or believe a path cheaper than its links: floods of new nodes,
// floods of flooded ids, costs that would wrap, and a connection it never reads. The router's
// memory stays bounded (its resident size), the excess is refused with a line, and an honest
// neighbor's routes and link stay as they were.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qzd/router/protocol.h"
#include "qzd/router/zstream.h"
#include "routerkit.h"
#include "support/webdaemon.h"

namespace ZINQ_TEST_UNIT {

namespace {

using routerkit::accepting;
using routerkit::FakeNeighbor;
using routerkit::instance;
using routerkit::neighbor;
using routerkit::peakResidentKb;
using routerkit::residentKb;
using routerkit::Router;
using zinqtest::waitFor;

constexpr long kBoundKb = 64 * 1024;
// What a router may grow by while it reads a compression bomb; ThreadSanitizer's shadow of each
// byte it touches counts in its resident size too.
#ifdef ZINQ_TSAN
constexpr long kBombBoundKb = 2 * kBoundKb;
#else
constexpr long kBombBoundKb = kBoundKb;
#endif

// A passive neighbor "FAKE" of R1 on R1's port, played by the test.
void passiveFake(qzrd::RoutingConfig &c, const Router &r1, zinq_u32 cost = 1,
                 zinq_u32 compression = 0)
{
    char err[256];
    ASSERT_EQ(qzrd::addNeighbor(c, "R1", "FAKE", nullptr, 0, nullptr,
                                htons(static_cast<zinq_u16>(r1.port)), cost, 0, nullptr,
                                compression, err, sizeof err),
              ZINQ_OK)
        << err;
}

std::vector<zinq_u8> frameOf(zinq_status built, zinqMsg m)
{
    std::vector<zinq_u8> bytes;
    if (built == ZINQ_OK) qzrd::frameBytes(m, &bytes);
    if (m != nullptr) zinqMsg_Destroy(m);
    return bytes;
}

std::vector<zinq_u8> linksFrame(const qzrd::Links &l)
{
    zinqMsg m = nullptr;
    const zinq_status s = qzrd::buildLinks(l, &m);
    return frameOf(s, m);
}

class HostileNeighbor : public ::testing::Test {
protected:
    void SetUp() override { setenv("ZINQ_QZRD_HELLO_INTERVAL", "1", 1); }
    void TearDown() override { unsetenv("ZINQ_QZRD_HELLO_INTERVAL"); }
    // The routers' resident size counts what they keep.
    routerkit::NoQuarantine noQuarantine_;

    // R1, waiting for FAKE, linked with an honest R3 (cost 2). A backlog bound given is R1's
    // alone (the test-only environment variable is set around R1's start). Compressed, all
    // three want compression (R1's port is of one kind for both neighbors).
    void linkHonest(const char *backlogBound = nullptr, bool compressed = false)
    {
        const zinq_u32 compression = compressed ? 1 : 0;
        r1.withPages();
        r1.configure([&](qzrd::RoutingConfig &c) {
            instance(c, "R1");
            passiveFake(c, r1, 1, compression);
            neighbor(c, "R1", "R3", r3, r1, 2, compression);
        });
        r3.configure([&](qzrd::RoutingConfig &c) {
            instance(c, "R3");
            neighbor(c, "R3", "R1", r1, r3, 2, compression);
        });
        if (backlogBound != nullptr) setenv("ZINQ_QZRD_BACKLOG_BOUND", backlogBound, 1);
        r1.daemon->start();
        unsetenv("ZINQ_QZRD_BACKLOG_BOUND");
        ASSERT_TRUE(accepting(r1.port, r1.daemon->pid())) << r1.daemon->log() << r1.daemon->err();
        r3.daemon->start();
        ASSERT_TRUE(r1.logHas("Connected to R3.")) << r1.daemon->log();
    }
    // R1 with the test's FAKE and an honest R3 (cost 2), both linked.
    void linkThree()
    {
        linkHonest();
        if (HasFatalFailure()) return;
        fake = std::make_unique<FakeNeighbor>(r1.port);
        ASSERT_TRUE(fake->connected());
        ASSERT_TRUE(fake->hello("FAKE", 7));
        ASSERT_TRUE(r1.logHas("Connected to FAKE.")) << r1.daemon->log();
    }
    // The honest neighbor is still linked and routed, and R1 answers the routing display.
    void expectHonestStillFlows()
    {
        EXPECT_EQ(r1.count("Disconnected from R3"), 0u) << r1.daemon->log();
        const size_t before = r1.count("0: Routing Table for R1:");
        zinqtest::httpGet(r1.web, "/profiling?r:rt:0");
        EXPECT_TRUE(waitFor([&] { return r1.count("0: Routing Table for R1:") > before; }, 20));
        EXPECT_TRUE(r1.routeIs("R1", "R3", "R3", 2)) << r1.daemon->log().substr(0, 4000);
    }

    Router r1, r3;
    std::unique_ptr<FakeNeighbor> fake;
};

// 300 "links" messages of 1024 records, each naming two nodes never seen: 614 400 names.
TEST_F(HostileNeighbor, FloodsOfNewNodesAreRefusedPastTheLimitsAndTheRouterStaysSmall)
{
    ASSERT_NO_FATAL_FAILURE(linkThree());
    const long before = residentKb(r1.daemon->pid());
    for (int m = 0; m < 300; ++m) {
        qzrd::Links l;
        for (int i = 0; i < 1024; ++i) {
            const std::string tag = std::to_string(m) + "." + std::to_string(i);
            l.links.push_back({"A" + tag, "B" + tag, 1, 0, 1});
        }
        ASSERT_TRUE(fake->sendRaw(linksFrame(l)));
    }
    // A record between nodes R1 knows still counts: once R1 holds it, the flood was read.
    qzrd::Links mark;
    mark.links.push_back({"FAKE", "R1", 4242, 0, 1});
    ASSERT_TRUE(fake->sendRaw(linksFrame(mark)));
    ASSERT_TRUE(waitFor(
        [&] {
            zinqtest::httpGet(r1.web, "/profiling?r:link:");
            return r1.logHas("[FAKE, R1]: seqno = 4242,", 1);
        },
        120))
        << r1.daemon->log().substr(0, 4000);
    EXPECT_TRUE(r1.logHas("Neighbor FAKE reached the limit of 4096 new nodes: its further ones are refused."))
        << r1.daemon->log().substr(0, 4000);
    EXPECT_EQ(r1.count("reached the limit of 4096 new nodes"), 1u);
    const long grown = residentKb(r1.daemon->pid()) - before;
    EXPECT_LT(grown, kBoundKb) << "grew by " << grown << " KB";
    expectHonestStillFlows();
}

// 20 000 identity messages with distinct ids, each within the hop limit, against a flood
// memory lowered to 1000 ids for the test (the routers keep 65 536): past the bound the oldest
// ids are forgotten and the newest still remembered, so what a neighbor floods costs the router
// a bounded number of ids, however many it sends.
TEST_F(HostileNeighbor, FloodedIdsAreForgottenOldestFirstAndTheRouterStaysSmall)
{
    setenv("ZINQ_QZRD_FLOOD_IDS", "1000", 1);
    ASSERT_NO_FATAL_FAILURE(linkThree());
    unsetenv("ZINQ_QZRD_FLOOD_IDS");
    qzrd::Identity id;
    id.rid = 0x5A17C0DE;
    id.names = {"FAKE"};
    zinqMsg m = nullptr;
    zinq_status s = qzrd::buildIdentity(id, &m);
    const std::vector<zinq_u8> one = frameOf(s, m);
    ASSERT_FALSE(one.empty());
    // The rid's place in the frame, to write each id into a copy.
    const zinq_u8 rid[4] = {0x5A, 0x17, 0xC0, 0xDE};
    size_t at = 0;
    for (; at + 4 <= one.size(); ++at)
        if (memcmp(one.data() + at, rid, 4) == 0) break;
    ASSERT_LT(at + 4, one.size());
    const long before = residentKb(r1.daemon->pid());
    constexpr zinq_u32 kIds = 20000;
    constexpr zinq_u32 kPerWrite = 2000;
    std::vector<zinq_u8> bytes;
    for (zinq_u32 n = 0; n < kIds; n += kPerWrite) {
        bytes.clear();
        for (zinq_u32 k = n; k < n + kPerWrite; ++k) {
            bytes.insert(bytes.end(), one.begin(), one.end());
            zinq_u8 *p = bytes.data() + bytes.size() - one.size() + at;
            p[0] = static_cast<zinq_u8>(k >> 24);
            p[1] = static_cast<zinq_u8>(k >> 16);
            p[2] = static_cast<zinq_u8>(k >> 8);
            p[3] = static_cast<zinq_u8>(k);
        }
        ASSERT_TRUE(fake->sendRaw(bytes));
    }
    // Two claims on R1's own name, under the newest id and under the oldest: the newest is
    // still remembered and its claim dropped unseen; the oldest was forgotten, its claim is
    // read and logged.
    for (zinq_u32 again : {kIds - 1, zinq_u32{0}}) {
        id.rid = again;
        id.names = {"R1"};
        s = qzrd::buildIdentity(id, &m);
        ASSERT_TRUE(fake->sendRaw(frameOf(s, m)));
    }
    const std::string claim = "Detected severe configuration error. Name R1 is not unique.";
    // R1 reads the whole flood of ids before the two claims, its own CPU's work that a busy
    // machine stretches: the line is waited for while it is at work.
    EXPECT_TRUE(zinqtest::waitWhileWorking(
        r1.daemon->pid(), [&] { return r1.daemon->log().find(claim) != std::string::npos; }))
        << r1.daemon->log().substr(0, 4000);
    EXPECT_EQ(r1.count(claim), 1u) << r1.daemon->log().substr(0, 4000);
    const long grown = residentKb(r1.daemon->pid()) - before;
    EXPECT_LT(grown, kBoundKb) << "grew by " << grown << " KB";
    expectHonestStillFlows();
}

// FAKE announces a link of cost 0xFFFFFFFF behind its own link of cost 1: a sum that wraps
// would make the nodes behind it look 1 or 3 away.
TEST_F(HostileNeighbor, ACostThatWouldWrapIsALinkThatIsDown)
{
    ASSERT_NO_FATAL_FAILURE(linkThree());
    qzrd::Links l;
    l.links = {{"FAKE", "R1", 1, 0, 1},          {"FAKE", "X", 1, 0, 0xFFFFFFFFu},
               {"X", "FAKE", 1, 0, 1},           {"X", "Y", 1, 0, 2},
               {"Y", "X", 1, 0, 2},              {"FAKE", "Z", 1, 0, 5},
               {"Z", "FAKE", 1, 0, 5}};
    ASSERT_TRUE(fake->sendRaw(linksFrame(l)));
    // Z, behind an honest cost, shows that the records were taken.
    ASSERT_TRUE(r1.routeIs("R1", "Z", "FAKE", 6)) << r1.daemon->log().substr(0, 4000);
    EXPECT_TRUE(r1.routeIs("R1", "X", "unknown", 1000)) << r1.daemon->log().substr(0, 4000);
    EXPECT_TRUE(r1.routeIs("R1", "Y", "unknown", 1000)) << r1.daemon->log().substr(0, 4000);
    expectHonestStillFlows();
}

// FAKE, on a compressed link, sends one zlib stream of 8 KB data frames of zeros on a subject
// nobody wants: 300 MB once inflated, from a few hundred KB on the wire, then a links record R1
// keeps. A round's share of the wire would inflate to over 200 MB at once; R1 inflates a
// bounded share per round and leaves the rest in the stream (and the socket), so its peak
// resident size stays small, the record behind the bomb arrives and the honest link flows.
// Then a 6 MB data frame, larger than a round's share of inflated bytes, completes over rounds:
// the record behind it arrives too.
TEST_F(HostileNeighbor, ACompressionBombIsInflatedABoundedShareAtATimeAndTheRouterStaysSmall)
{
    linkHonest(nullptr, true);
    if (HasFatalFailure()) return;
    fake = std::make_unique<FakeNeighbor>(r1.port);
    ASSERT_TRUE(fake->connected());
    qzrd::Hello h;
    h.name = "FAKE";
    h.inst = 7;
    h.vmaj = 8;
    h.vmin = 4;
    h.zcpr = 1;
    zinqMsg m = nullptr;
    zinq_status s = qzrd::buildHello(h, &m);
    ASSERT_TRUE(fake->send(s, m));
    ASSERT_TRUE(r1.logHas("Connected to FAKE.")) << r1.daemon->log();

    // A data frame on `subject` padded with `zeros` zero bytes.
    auto zeroFrame = [](const char *subject, size_t zeros) {
        zinqMsg d = routerkit::routedData(routerkit::RoutedData(subject, "FAKE", 1));
        const std::vector<zinq_u8> pad(zeros);
        if (d == nullptr) return std::vector<zinq_u8>();
        const zinq_status added =
            zinqMsg_AddOpaqueEx(d, "pad", pad.data(), static_cast<zinq_u32>(pad.size()), 0);
        return frameOf(added, d);
    };
    // A links record whose seqno R1 logs once it holds it.
    auto markFrame = [](zinq_u32 seqno) {
        qzrd::Links mark;
        mark.links.push_back({"FAKE", "R1", seqno, 0, 1});
        return linksFrame(mark);
    };
    auto recordArrives = [&](zinq_u32 seqno) {
        const std::string line = "[FAKE, R1]: seqno = " + std::to_string(seqno) + ",";
        return waitFor(
            [&] {
                zinqtest::httpGet(r1.web, "/profiling?r:link:");
                return r1.logHas(line, 1);
            },
            180);
    };
    qzrd::NegotiatedStream deflater(false);
    deflater.compressOutput();
    std::vector<zinq_u8> wire;
    std::string why;

    const std::vector<zinq_u8> bomb = zeroFrame("bomb.zeros", 8192);
    const std::vector<zinq_u8> first = markFrame(4242);
    ASSERT_GT(bomb.size(), 8192u);
    ASSERT_FALSE(first.empty());
    const long before = residentKb(r1.daemon->pid());
    // Deflated a piece at a time, so that the test holds little of it.
    constexpr size_t kInflated = size_t{300} << 20;
    size_t onWire = 0;
    for (size_t sent = 0; sent < kInflated; sent += bomb.size()) {
        ASSERT_EQ(deflater.encode(bomb.data(), bomb.size(), &wire, &why), qzrd::kStreamOk) << why;
        if (wire.size() >= 65536) {
            ASSERT_TRUE(fake->sendRaw(wire));
            onWire += wire.size();
            wire.clear();
        }
    }
    ASSERT_EQ(deflater.encode(first.data(), first.size(), &wire, &why), qzrd::kStreamOk) << why;
    ASSERT_EQ(deflater.flush(&wire, &why), qzrd::kStreamOk) << why;
    ASSERT_TRUE(fake->sendRaw(wire));
    onWire += wire.size();
    EXPECT_LT(onWire, size_t{2} << 20) << "the bomb is not as compressible as meant";
    ASSERT_TRUE(recordArrives(4242)) << r1.daemon->log().substr(0, 4000);
    const long grown = peakResidentKb(r1.daemon->pid()) - before;
    EXPECT_LT(grown, kBombBoundKb) << "peaked " << grown << " KB above its start";

    const std::vector<zinq_u8> large = zeroFrame("bomb.large", 6u << 20);
    const std::vector<zinq_u8> second = markFrame(4243);
    ASSERT_GT(large.size(), size_t{6} << 20);
    wire.clear();
    for (const auto *f : {&large, &second})
        ASSERT_EQ(deflater.encode(f->data(), f->size(), &wire, &why), qzrd::kStreamOk) << why;
    ASSERT_EQ(deflater.flush(&wire, &why), qzrd::kStreamOk) << why;
    ASSERT_TRUE(fake->sendRaw(wire));
    EXPECT_TRUE(recordArrives(4243)) << r1.daemon->log().substr(0, 4000);
    EXPECT_EQ(r1.count("Disconnected from FAKE"), 0u) << r1.daemon->log().substr(0, 4000);
    expectHonestStillFlows();
}

// What waits for a neighbor that reads nothing shows in the memory report's "To neighbors:"
// line: the buffers that hold it, the bytes they take, and the unwritten bytes in them.
TEST_F(HostileNeighbor, WhatWaitsForANeighborShowsInTheMemoryReport)
{
    ASSERT_NO_FATAL_FAILURE(linkHonest());
    FakeNeighbor never(r1.port, 4096);
    ASSERT_TRUE(never.connected());
    ASSERT_TRUE(never.hello("FAKE", 7));
    ASSERT_TRUE(r1.logHas("Connected to FAKE.")) << r1.daemon->log();
    // Records to dump: 2000 links of FAKE's, in messages of 1000.
    for (int part = 0; part < 2; ++part) {
        qzrd::Links l;
        for (int i = part * 500; i < (part + 1) * 500; ++i) {
            l.links.push_back({"FAKE", "D" + std::to_string(i), 1, 0, 1});
            l.links.push_back({"D" + std::to_string(i), "FAKE", 1, 0, 1});
        }
        ASSERT_TRUE(never.sendRaw(linksFrame(l)));
    }
    qzrd::Links ask;
    ask.stype = 1;
    const std::vector<zinq_u8> askFrame = linksFrame(ask);
    const std::string on = zinqtest::httpRequest(r1.web, "POST", "/set_profiling", "", "mem=on");
    EXPECT_NE(on.find("200 OK"), std::string::npos) << on;
    // The last report's figures, once one shows bytes waiting.
    unsigned long long buffers = 0, bytes = 0, data = 0;
    EXPECT_TRUE(waitFor(
        [&] {
            never.sendRaw(askFrame);
            const std::string log = r1.daemon->log();
            const size_t at = log.rfind("\tTo neighbors:");
            return at != std::string::npos &&
                   sscanf(log.c_str() + at + strlen("\tTo neighbors:"), "%llu %llu %llu", &buffers, &bytes,
                          &data) == 3 &&
                   data > 0;
        },
        60))
        << r1.daemon->log().substr(0, 4000);
    EXPECT_GE(buffers, 1u);
    EXPECT_GE(bytes, data);
    zinqtest::httpRequest(r1.web, "POST", "/set_profiling", "", "");
    expectHonestStillFlows();
}

// FAKE says hello, reads nothing and keeps asking for full dumps: its connection's unwritten
// bytes pass the bound (lowered for the test) and the link goes down.
TEST_F(HostileNeighbor, ANeighborThatNeverReadsIsGivenUp)
{
    linkHonest("262144");
    if (HasFatalFailure()) return;
    FakeNeighbor never(r1.port, 4096);
    ASSERT_TRUE(never.connected());
    ASSERT_TRUE(never.hello("FAKE", 7));
    ASSERT_TRUE(r1.logHas("Connected to FAKE.")) << r1.daemon->log();
    // Records to dump: 2000 links of FAKE's, well within its limits.
    qzrd::Links l;
    for (int i = 0; i < 1000; ++i) {
        l.links.push_back({"FAKE", "D" + std::to_string(i), 1, 0, 1});
        l.links.push_back({"D" + std::to_string(i), "FAKE", 1, 0, 1});
    }
    for (size_t at = 0; at < l.links.size(); at += 1000) {
        qzrd::Links part;
        part.links.assign(l.links.begin() + static_cast<std::ptrdiff_t>(at),
                          l.links.begin() + static_cast<std::ptrdiff_t>(at + 1000));
        ASSERT_TRUE(never.sendRaw(linksFrame(part)));
    }
    qzrd::Links ask;
    ask.stype = 1;
    const std::vector<zinq_u8> askFrame = linksFrame(ask);
    EXPECT_TRUE(waitFor(
        [&] {
            never.sendRaw(askFrame);
            return r1.count("Disconnected from FAKE (6).") != 0;
        },
        120))
        << r1.daemon->log().substr(0, 4000);
    expectHonestStillFlows();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
