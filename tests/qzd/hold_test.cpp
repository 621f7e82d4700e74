// The daemon manager's hold on client initialisation, with the daemon inside the test process
// in daemon-manager mode: parked first inits released by port, all at once or refused, exactly
// once each, and disconnects that wait for the end of the hold. Each run is a child process of
// its own (the daemon's record is process-wide).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "qzd/client.h"
#include "qzd/daemon.h"
#include "qzd/hold.h"
#include "support/daemon.h"
#include "support/qzdrun.h"
#include "support/rawclient.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using rawclient::Bytes;
using rawclient::Message;
using rawclient::RawClient;
using zinqtest::expectChildPasses;
using zinqtest::startDaemon;
using zinqtest::TempDir;
using zinqtest::waitFor;

// A first init with or without the ready check.
Bytes firstInit(const std::string &service, bool readyCheck)
{
    return rawclient::plain([&](zinqMsg m) {
        zinqMsg_AddStringEx(m, "mtype", "I", 0);
        zinqMsg_AddStringEx(m, "userid", "tester", 0);
        zinqMsg_AddStringEx(m, "service", service.c_str(), 0);
        zinqMsg_AddStringEx(m, "network", "", 0);
        zinqMsg_AddI32Ex(m, "vmaj", 8, 0);
        zinqMsg_AddI32Ex(m, "vmin", 4, 0);
        zinqMsg_AddBoolEx(m, "rc", readyCheck ? ZINQ_TRUE : ZINQ_FALSE, 0);
    });
}

std::unique_ptr<RawClient> initing(int port, const std::string &service, bool readyCheck = true)
{
    auto c = std::make_unique<RawClient>();
    if (!c->connectTcp(port) || !c->handshake() ||
        !c->sendMessage(firstInit(service, readyCheck)))
        return nullptr;
    return c;
}

// The subjects of the init answers the client gets within the time.
std::vector<std::string> answers(RawClient &c, double seconds)
{
    std::vector<std::string> got;
    Bytes b;
    while (c.readUntil([](const Message &m) { return m.subject().rfind("QZD.INIT", 0) == 0; }, &b,
                       seconds)) {
        got.push_back(Message(b).subject());
        seconds = 0.3; // anything more must follow at once
    }
    return got;
}

using Answers = std::vector<std::string>;
const Answers kReply = {"QZD.INITRESP"};
const Answers kNone = {};

zinq_u32 liveConnections()
{
    zinq::MutexLock lock(gQzdClients.mutex);
    return gQzdClients.links != nullptr ? gQzdClients.links->nU : 0;
}

TEST(ClientHold, ReleasedByPortAllOrRefusedEachOnce)
{
    expectChildPasses("ClientHoldChild.Release");
}

TEST(ClientHold, DisconnectsWaitForTheEndOfTheHold)
{
    expectChildPasses("ClientHoldChild.Disconnect");
}

TEST(ClientHoldChild, Release)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    const int port = zinqtest::unusedPort();
    ASSERT_EQ(startDaemon(dir, port, {"-qzdm", std::to_string(zinqtest::unusedPort()) + ":127.0.0.1"}), ZINQ_OK);
    const int portA = zinqtest::unusedPort(), portB = zinqtest::unusedPort();
    const std::string a = std::to_string(portA), b = std::to_string(portB);
    _qzd_DelayClientInit();

    auto plainA = initing(port, a, false);
    auto a1 = initing(port, a), b1 = initing(port, b);
    ASSERT_TRUE(plainA && a1 && b1);
    // A client without the ready check is not held.
    EXPECT_EQ(answers(*plainA, 10.0), kReply);
    EXPECT_EQ(answers(*a1, 0.5), kNone);
    EXPECT_EQ(answers(*b1, 0.1), kNone);

    // A release with a port lets that port's clients go; the hold stays for the rest and
    // for newcomers.
    _qzd_ResumeDelayedClients(htons(static_cast<zinq_u16>(portA)), 0);
    EXPECT_EQ(answers(*a1, 10.0), kReply);
    auto a2 = initing(port, a);
    ASSERT_TRUE(a2);
    EXPECT_EQ(answers(*b1, 0.5), kNone);
    EXPECT_EQ(answers(*a2, 0.1), kNone);

    // A release without a port ends the hold.
    _qzd_ResumeDelayedClients(0, 0);
    EXPECT_EQ(answers(*b1, 10.0), kReply);
    EXPECT_EQ(answers(*a2, 10.0), kReply);
    EXPECT_EQ(answers(*a1, 0.3), kNone);
    auto late = initing(port, b);
    ASSERT_TRUE(late);
    EXPECT_EQ(answers(*late, 10.0), kReply);

    // Held again, then refused with a status the clients are told.
    _qzd_DelayClientInit();
    auto refused = initing(port, a);
    ASSERT_TRUE(refused);
    EXPECT_EQ(answers(*refused, 0.5), kNone);
    _qzd_ResumeDelayedClients(0, ZINQ_NOT_PERMITTED);
    Bytes image;
    ASSERT_TRUE(refused->readUntil(
        [](const Message &m) { return m.subject() == "QZD.INITREFUSED"; }, &image));
    EXPECT_EQ(Message(image).dataI32("error"), ZINQ_NOT_PERMITTED);
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

TEST(ClientHoldChild, Disconnect)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    const int port = zinqtest::unusedPort();
    ASSERT_EQ(startDaemon(dir, port, {"-qzdm", std::to_string(zinqtest::unusedPort()) + ":127.0.0.1"}), ZINQ_OK);
    const std::string service = std::to_string(zinqtest::unusedPort());
    _qzd_DelayClientInit();
    const zinq_u32 before = liveConnections();
    {
        auto parked = initing(port, service);
        ASSERT_TRUE(parked);
        ASSERT_TRUE(waitFor([&] { return liveConnections() == before + 1; }));
        EXPECT_EQ(answers(*parked, 0.3), kNone);
    }
    // Gone from the wire; the daemon keeps it while the hold lasts (tried every second).
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(liveConnections(), before + 1);
    _qzd_ResumeDelayedClients(0, 0);
    EXPECT_TRUE(waitFor([&] { return liveConnections() == before; }, 10.0));
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
