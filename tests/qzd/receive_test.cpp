// The daemon's inbound path with the daemon inside the test process, playing the engine: the
// ordered data it queues on a network reaches local subscribers split into messages, data that
// waited too long becomes one loss report, a restart notice becomes DAEMON.RESTARTED, engine
// errors become reports (the first at once, later ones summed each second), and the test drops
// of -loss. Each run is a child process of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libqz/base/buffer.h"
#include "qzd/cmdline.h"
#include "qzd/daemon.h"
#include "qzd/engine.h"
#include "qzd/network.h"
#include "qzd/receive.h"
#include "qzd/service.h"
#include "support/daemon.h"
#include "support/qzdrun.h"
#include "support/qzdstate.h"
#include "support/rawclient.h"
#include "zinq/open.h"

namespace ZINQ_TEST_UNIT {

namespace {

using rawclient::Bytes;
using rawclient::Message;
using rawclient::RawClient;
using zinqtest::expectChildPasses;
using zinqtest::findNetwork;
using zinqtest::gClockOffset;
using zinqtest::startDaemon;
using zinqtest::TempDir;

constexpr zinq_f64 kReliability = 2;

zinq_ipaddr32 address(const char *dotted)
{
    return inet_addr(dotted);
}

// Queues images as the engine does: one buffer, its reference passing to the core.
void queue(qzdNetworkRec *network, const std::vector<Bytes> &images, zinq_ipaddr32 source,
           bool restart = false)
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
    // Sent to the network's group, which its subscribers listen to.
    const zinq_ipaddr32 group = network->groupCount > 0 ? network->groups[0] : 0;
    _qzdNetwork_QueueBuffer(network, buffer, network->port, source, group,
                            static_cast<zinq_u32>(size), 0, ZINQ_TRUE,
                            restart ? ZINQ_TRUE : ZINQ_FALSE, htons(7600));
}

// Reads until a message on `subject`; its texts ("text" of the data) collected on the way for
// "x.a".
struct Reader {
    RawClient &client;
    std::vector<std::string> texts;
    std::string host;
    zinq_i32 lost = -1;

    bool until(const std::string &subject)
    {
        return client.readUntil([&](const Message &m) {
            zinqMsg d = m.data();
            const char *text = nullptr;
            if (m.subject() == "x.a" && d != nullptr &&
                zinqMsg_GetStringEx(d, "text", &text, 0) == ZINQ_OK)
                texts.push_back(text);
            if (m.subject() != subject) return false;
            const char *h = nullptr;
            host = d != nullptr && zinqMsg_GetStringEx(d, "host", &h, 0) == ZINQ_OK ? h : "";
            lost = -1;
            if (d != nullptr) zinqMsg_GetI32Ex(d, "lost", &lost, 0);
            return true;
        });
    }
};

constexpr const char *kLossSubject = "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.BCAST";
constexpr const char *kRestartSubject = "_QZ.INFO.SYSTEM.DAEMON.RESTARTED";

TEST(ReceivePath, EngineDataAndReportsReachLocalClients)
{
    expectChildPasses("ReceivePathChild.Queue");
}

TEST(ReceivePathChild, Queue)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    const int port = zinqtest::unusedPort();
    ASSERT_EQ(startDaemon(dir, port, {"-reliability", "2"}), ZINQ_OK);
    const std::string serviceText = std::to_string(zinqtest::unusedPort());
    const zinq_ipport16 service = htons(static_cast<zinq_u16>(std::stoi(serviceText)));
    auto c = zinqtest::connectClient(port, {serviceText, "", ""});
    ASSERT_NE(c, nullptr);
    for (const char *subject : {"x.>", "_QZ.ERROR.>", kRestartSubject})
        ASSERT_TRUE(c->sendMessage(rawclient::listenMessage("L", subject)));
    // Our own message back: the subscriptions are in force.
    ASSERT_TRUE(c->sendMessage(rawclient::dataMessage("x.sync", "")));
    Reader reader{*c, {}, "", -1};
    ASSERT_TRUE(reader.until("x.sync"));
    qzdNetworkRec *network = findNetwork(QZD_NETWORK_RECEIVE, service);
    ASSERT_NE(network, nullptr);
    const zinq_ipaddr32 sender = address("10.1.2.3");

    // Messages of a record in order, up to a word that is no message; then the next record.
    const Bytes junk = {0, 0, 0, 16, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 0};
    queue(network,
          {rawclient::dataMessage("x.a", "one"), rawclient::dataMessage("x.a", "two"), junk,
           rawclient::dataMessage("x.a", "never")},
          sender);
    queue(network, {rawclient::dataMessage("x.a", "three"), rawclient::dataMessage("x.end", "")},
          sender);
    ASSERT_TRUE(reader.until("x.end"));
    EXPECT_EQ(reader.texts, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_NE(zinqtest::readFile(dir.file("daemon.log"))
                  .find("incoming QZ message with bad magic 12345678 from 10.1.2.3."),
              std::string::npos);

    // A record that waited the reliability time and 15 seconds: one loss report, none of its
    // messages. The queue's lock holds the network thread off while the clock moves.
    reader.texts.clear();
    {
        zinq::MutexLock lock(network->incoming->mutex);
        queue(network, {rawclient::dataMessage("x.a", "late"), rawclient::dataMessage("x.a", "late")},
              sender);
        gClockOffset.store(gClockOffset.load() + kReliability + 15);
    }
    ASSERT_TRUE(reader.until(kLossSubject));
    EXPECT_EQ(reader.host, "10.1.2.3");
    EXPECT_EQ(reader.lost, 1);
    queue(network, {rawclient::dataMessage("x.end", "")}, sender);
    ASSERT_TRUE(reader.until("x.end"));
    EXPECT_TRUE(reader.texts.empty());

    // A restart notice names the restarted host; it carries no count.
    const Bytes notice = rawclient::plain([](zinqMsg m) {
        zinqMsg_AddIPAddr32Ex(m, "hostaddr", inet_addr("10.1.2.4"), 0);
    });
    queue(network, {notice}, sender, true);
    ASSERT_TRUE(reader.until(kRestartSubject));
    EXPECT_EQ(reader.host, "10.1.2.4");
    EXPECT_EQ(reader.lost, -1);

    // Engine errors: the first of a host is reported at once, the next ones summed a second
    // later; the service counts them all.
    qzdServiceRec *owner = network->service;
    auto report = [&](zinq_u32 count) {
        ASSERT_TRUE(_qzdService_CallbackEnter(&owner, 0, 0));
        _qzdNetwork_ReportReliabilityError(network, 11, address("10.1.2.5"), htons(7601), count);
        _qzdService_CallbackExit(owner);
    };
    report(3);
    ASSERT_TRUE(reader.until(kLossSubject));
    EXPECT_EQ(reader.host, "10.1.2.5");
    EXPECT_EQ(reader.lost, 3);
    report(2);
    report(4);
    gClockOffset.store(gClockOffset.load() + 1);
    ASSERT_TRUE(reader.until(kLossSubject));
    EXPECT_EQ(reader.lost, 6);
    {
        zinq::MutexLock lock(owner->mutex);
        EXPECT_EQ(owner->stats.counters[11], 9u);
    }
    c.reset();
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

// -loss 100: every received packet is dropped, and the rate is logged once.
TEST(ReceivePath, LossOptionDropsItsShareOfPackets)
{
    expectChildPasses("ReceivePathChild.Loss");
}

TEST(ReceivePathChild, Loss)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    ASSERT_EQ(startDaemon(dir, zinqtest::unusedPort(), {"-loss", "100"}), ZINQ_OK);
    for (int i = 0; i < 1000; i++) ASSERT_EQ(_qzdRandLost(), 1);
    const std::string log = zinqtest::readFile(dir.file("daemon.log"));
    const std::string line = "WARNING: packet-loss rate of 100.000%";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
