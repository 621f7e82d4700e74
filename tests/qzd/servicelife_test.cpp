// Services and networks over time, with the daemon inside the test process so that the
// timers' clock can be moved: networks that outlive their last client by the reliability and
// five seconds and come back to the next one, and a service's reliability, raised at once and
// lowered one reliability period late. Each run is a child process of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "libqz/base/clock.h"
#include "libqz/runtime/open.h"
#include "qzd/cmdline.h"
#include "qzd/daemon.h"
#include "qzd/network.h"
#include "qzd/service.h"
#include "support/daemon.h"
#include "support/qzdrun.h"
#include "support/qzdstate.h"
#include "support/rawclient.h"
#include "zinq/open.h"

namespace ZINQ_TEST_UNIT {

namespace {

using rawclient::InitOptions;
using rawclient::Message;
using zinqtest::expectChildPasses;
using zinqtest::findNetwork;
using zinqtest::gClockOffset;
using zinqtest::startDaemon;
using zinqtest::TempDir;
using zinqtest::waitFor;

// The service of a port and whether it is active; NULL when none is in the table.
qzdServiceRec *findService(zinq_ipport16 port, bool *active = nullptr)
{
    zinq::MutexLock lock(gQzd.mutex);
    qzdServiceRec *service = _qzdService_AtPort(port);
    if (service == nullptr) return nullptr;
    if (active != nullptr) *active = service->active.load();
    return service;
}

bool destroyPending(qzdNetworkRec *network)
{
    zinq::MutexLock lock(network->mutex);
    return network->destroyTimer != 0;
}

zinq_f64 reliabilityOf(zinq_ipport16 port)
{
    zinq::MutexLock lock(gQzd.mutex);
    qzdServiceRec *service = findService(port);
    return service != nullptr ? service->reliability.load() : -1;
}

TEST(ServiceLife, NetworksOutliveTheirLastClientAndComeBack)
{
    expectChildPasses("ServiceLifeChild.Networks");
}

TEST(ServiceLife, ReliabilityRisesAtOnceAndFallsAPeriodLate)
{
    expectChildPasses("ServiceLifeChild.Reliability");
}

TEST(ServiceLifeChild, Networks)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    const int port = zinqtest::unusedPort();
    ASSERT_EQ(startDaemon(dir, port, {"-reliability", "20"}), ZINQ_OK);
    const std::string serviceText = std::to_string(zinqtest::unusedPort());
    const zinq_ipport16 service = htons(static_cast<zinq_u16>(std::stoi(serviceText)));

    auto a = zinqtest::connectClient(port, {serviceText, "", ""});
    ASSERT_NE(a, nullptr);
    qzdNetworkRec *networks[QZD_NETWORK_KINDS];
    for (int k = 0; k < QZD_NETWORK_KINDS; k++) {
        networks[k] = findNetwork(static_cast<qzdNetworkKind>(k), service);
        ASSERT_NE(networks[k], nullptr) << k;
        EXPECT_FALSE(destroyPending(networks[k])) << k;
    }
    // The network text, and its comparison with others.
    char *spec =
        _qzdNetwork_BuildNetworkSpec(networks[QZD_NETWORK_SEND], networks[QZD_NETWORK_RECEIVE]);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(_qzdNetwork_CompareSpecification(networks[QZD_NETWORK_SEND],
                                               networks[QZD_NETWORK_RECEIVE], serviceText.c_str(),
                                               spec),
              ZINQ_OK)
        << spec;
    free(spec);
    for (const char *other : {"", ";224.1.1.1", ";;224.9.9.9"}) {
        const zinq_status want = other[0] == '\0' ? ZINQ_OK : ZINQ_ARG_CONFLICT;
        EXPECT_EQ(_qzdNetwork_CompareSpecification(networks[QZD_NETWORK_SEND],
                                                   networks[QZD_NETWORK_RECEIVE],
                                                   serviceText.c_str(), other),
                  want)
            << other;
    }
    _zinqDpa listed = nullptr;
    ASSERT_EQ(_qzd_ListNetworks(QZD_NETWORK_RECEIVE, service, &listed), 1);
    ASSERT_EQ(listed->nU, 1u);
    EXPECT_EQ(listed->a[0], networks[QZD_NETWORK_RECEIVE]);
    _qzdNetwork_Release(static_cast<qzdNetworkRec *>(listed->a[0]));
    listed->nU = 0;
    // Listens through a transport of this process are in force.
    EXPECT_EQ(_qzd_WaitForListenInits(ZINQ_ID_PROCESS_TRANSPORT), ZINQ_OK);

    a.reset();
    // The service shuts down with its last client; its networks wait 20 + 5 seconds.
    bool active = true;
    EXPECT_TRUE(waitFor([&] { return findService(service, &active) != nullptr && !active; }));
    for (qzdNetworkRec *n : networks) EXPECT_TRUE(waitFor([n] { return destroyPending(n); }));

    // Networks on their way out are not listed.
    ASSERT_EQ(_qzd_ListNetworks(QZD_NETWORK_RECEIVE, service, &listed), 1);
    EXPECT_EQ(listed->nU, 0u);
    _zinqDpa_Destroy(listed);

    // A client within that time brings the service back on the same networks.
    gClockOffset.store(20);
    auto b = zinqtest::connectClient(port, {serviceText, "", ""});
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(findService(service, &active) != nullptr && active);
    for (int k = 0; k < QZD_NETWORK_KINDS; k++) {
        EXPECT_EQ(findNetwork(static_cast<qzdNetworkKind>(k), service), networks[k]) << k;
        EXPECT_FALSE(destroyPending(networks[k])) << k;
    }
    // Messages still flow through them.
    ASSERT_TRUE(b->sendMessage(rawclient::listenMessage("L", "x")));
    ASSERT_TRUE(b->sendMessage(rawclient::dataMessage("x", "y")));
    ASSERT_TRUE(b->readUntil([](const Message &m) { return m.subject() == "x"; }));
    b.reset();

    // Once the time has passed, the networks go and the service leaves the table with them.
    EXPECT_TRUE(waitFor([&] { return findService(service, &active) != nullptr && !active; }));
    gClockOffset.store(20 + 26);
    EXPECT_TRUE(waitFor([&] { return findService(service) == nullptr; }, 30.0));
    for (int k = 0; k < QZD_NETWORK_KINDS; k++)
        EXPECT_EQ(findNetwork(static_cast<qzdNetworkKind>(k), service), nullptr) << k;
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

TEST(ServiceLifeChild, Reliability)
{
    ZINQ_CHILD_ONLY();
    TempDir dir;
    const int port = zinqtest::unusedPort();
    ASSERT_EQ(startDaemon(dir, port, {"-reliability", "60"}), ZINQ_OK);
    const std::string serviceText = std::to_string(zinqtest::unusedPort());
    const zinq_ipport16 service = htons(static_cast<zinq_u16>(std::stoi(serviceText)));

    InitOptions low{serviceText, "", ""};
    low.reliability = 29.5; // taken as 30
    auto a = zinqtest::connectClient(port, low);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reliabilityOf(service), 60.0);
    // Active with its first listen: the lower wish waits one reliability period.
    ASSERT_TRUE(a->sendMessage(rawclient::listenMessage("L", "x")));
    ASSERT_TRUE(a->sendMessage(rawclient::dataMessage("x", "y")));
    ASSERT_TRUE(a->readUntil([](const Message &m) { return m.subject() == "x"; }));
    EXPECT_EQ(reliabilityOf(service), 60.0);
    gClockOffset.store(61);
    EXPECT_TRUE(waitFor([&] { return reliabilityOf(service) == 30.0; }, 30.0));

    // A higher wish applies at once; one above -reliability, or not above 0, is not taken.
    for (double rejected : {90.0, 0.0, -5.0, std::nan("")}) {
        InitOptions o{serviceText, "", ""};
        o.reliability = rejected;
        auto c = zinqtest::connectClient(port, o);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(c->sendMessage(rawclient::listenMessage("L", "z")));
        ASSERT_TRUE(c->sendMessage(rawclient::dataMessage("z", "y")));
        ASSERT_TRUE(c->readUntil([](const Message &m) { return m.subject() == "z"; }));
        EXPECT_EQ(reliabilityOf(service), 30.0) << rejected;
    }
    InitOptions high{serviceText, "", ""};
    high.reliability = 45;
    auto b = zinqtest::connectClient(port, high);
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(b->sendMessage(rawclient::listenMessage("L", "x")));
    ASSERT_TRUE(b->sendMessage(rawclient::dataMessage("x", "y")));
    ASSERT_TRUE(b->readUntil([](const Message &m) { return m.subject() == "x"; }));
    EXPECT_EQ(reliabilityOf(service), 45.0);
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
