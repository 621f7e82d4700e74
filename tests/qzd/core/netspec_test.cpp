// Service and network specifications resolved against this host's interface table.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "qzd/core/daemon.h"
#include "qzd/core/iftable.h"
#include "qzd/core/netspec.h"
#include "support/corpus.h"

namespace ZINQ_TEST_UNIT {

namespace {

// Resolves service and network texts into ports, interface, group and send addresses, and compares
// them with tables of expected results. The NetSpec fixture builds the interface table and makes
// loopback the default interface before each test, so the outcome does not hang on the host's
// other interfaces. A network text has up to three parts split by semicolons: interface, groups,
// send address. Separate checks cover which texts would need a name lookup and the seeds for the
// fuzz target.
zinq_ipaddr32 address(const char *text)
{
    return inet_addr(text);
}

class NetSpec : public ::testing::Test {
protected:
    void SetUp() override
    {
        iftab_entry *table = nullptr;
        int count = 0;
        // The table has to exist before the address lookup below.
        ASSERT_EQ(iftab_create(&table, &count), IFTAB_OK);
        // The default interface is the one that holds the daemon's own address.
        gQzd.hostAddress = address("127.0.0.1");
        // Kept in network byte order; an empty or null service resolves to this port.
        gQzd.defaultServicePort = htons(7500);
        ASSERT_EQ(inetif_info_byaddr(gQzd.hostAddress, nullptr, &broadcast_, nullptr), IFTAB_OK);
    }
    void TearDown() override { iftab_destroy(); }

    // Loopback's broadcast address as this host reports it, so the expected values are not fixed
    // in the tables.
    zinq_ipaddr32 broadcast_ = 0;
};

struct PortCase {
    const char *service;
    zinq_status status;
    int port;
};

TEST_F(NetSpec, ServicePorts)
{
    const PortCase cases[] = {
        {"", ZINQ_OK, 7500},
        {nullptr, ZINQ_OK, 7500},
        {"7600", ZINQ_OK, 7600},
        {"65535", ZINQ_OK, 65535},
        {"0", ZINQ_SERVICE_NOT_FOUND, 0},
        {"65536", ZINQ_SERVICE_NOT_FOUND, 0},
        {"7500x", ZINQ_SERVICE_NOT_FOUND, 0},
        {"no-such-service-name", ZINQ_SERVICE_NOT_FOUND, 0},
    };
    for (const PortCase &c : cases) {
        // A marker value: after a failure the port must still be 1, which shows that the output is
        // written on success alone.
        zinq_ipport16 port = htons(1);
        EXPECT_EQ(_qzd_DeterminePort(c.service, &port), c.status) << c.service;
        EXPECT_EQ(ntohs(port), c.status == ZINQ_OK ? c.port : 1) << c.service;
    }
}

struct NetworkCase {
    std::string network;
    zinq_status status;
    std::vector<const char *> groups; // "bcast" stands for the interface's broadcast address
    // Null in the failing cases, whose addresses are never compared.
    const char *send;
    bool defaultInterface;
};

TEST_F(NetSpec, Networks)
{
    std::string many = ";";
    for (int i = 1; i <= 64; i++) many += "224.2.0." + std::to_string(i) + ",";
    const NetworkCase cases[] = {
        {"", ZINQ_OK, {"bcast"}, "bcast", true},
        {"127.0.0.1", ZINQ_OK, {"bcast"}, "bcast", false},
        {"lo", ZINQ_OK, {"bcast"}, "bcast", false},
        {";224.1.1.1 224.1.1.2;", ZINQ_OK, {"224.1.1.1", "224.1.1.2"}, "224.1.1.1", true},
        {";224.1.1.1,224.1.1.2;224.9.9.9", ZINQ_OK, {"224.1.1.1", "224.1.1.2"}, "224.9.9.9", true},
        {";;", ZINQ_OK, {"bcast"}, "bcast", true},
        {"lo;;224.3.3.3", ZINQ_OK, {"bcast"}, "224.3.3.3", false},
        {";10.1.2.3", ZINQ_NETWORK_NOT_FOUND, {}, nullptr, false},
        {";224.1.1.1;no-such-host.invalid", ZINQ_NETWORK_NOT_FOUND, {}, nullptr, false},
        {"no-such-interface.invalid", ZINQ_NETWORK_NOT_FOUND, {}, nullptr, false},
    };
    for (const NetworkCase &c : cases) {
        qzdNetworkSpecRec spec = {};
        ASSERT_EQ(_qzd_ResolveNetworkSpec("7600", c.network.c_str(), &spec), c.status) << c.network;
        // Needed before the comparisons below, which would build a std::string from the null send
        // text.
        if (c.status != ZINQ_OK) continue;
        EXPECT_EQ(ntohs(spec.port), 7600);
        EXPECT_EQ(spec.interface, address("127.0.0.1")) << c.network;
        EXPECT_EQ(spec.defaultInterface != 0, c.defaultInterface) << c.network;
        ASSERT_EQ(spec.groupCount, c.groups.size()) << c.network;
        for (size_t i = 0; i < c.groups.size(); i++) {
            zinq_ipaddr32 want =
                std::string(c.groups[i]) == "bcast" ? broadcast_ : address(c.groups[i]);
            EXPECT_EQ(spec.groups[i], want) << c.network << " group " << i;
        }
        zinq_ipaddr32 send = std::string(c.send) == "bcast" ? broadcast_ : address(c.send);
        EXPECT_EQ(spec.sendAddress, send) << c.network;
    }

    // Reading stops after 63 groups: what follows them is not even checked.
    qzdNetworkSpecRec spec = {};
    ASSERT_EQ(_qzd_ResolveNetworkSpec("7600", (many + "10.0.0.1").c_str(), &spec), ZINQ_OK);
    EXPECT_EQ(spec.groupCount, 63u);
    EXPECT_EQ(spec.groups[62], address("224.2.0.63"));

    // A bad service is reported before the network is looked at.
    EXPECT_EQ(_qzd_ResolveNetworkSpec("0", "no-such-interface.invalid", &spec),
              ZINQ_SERVICE_NOT_FOUND);
}

} // namespace

namespace {

// Only names go to a name service; ports and dotted addresses never do.
TEST(NetSpecLookup, OnlyNamesNeedALookup)
{
    struct Case {
        const char *service, *network;
        bool lookup;
    };
    // Each part of the network text counts by itself, so one name among the groups or as send
    // address is enough. "10.1.2" is still numeric despite its three parts, while "7500x" is
    // treated as a name.
    constexpr Case kCases[] = {
        {nullptr, nullptr, false},
        {"", "", false},
        {"7500", "127.0.0.1", false},
        {"7500", ";224.1.1.1, 224.1.1.2;224.9.9.9", false},
        {"7500", "10.1.2", false},
        {"larkspire", "", true},
        {"7500x", "", true},
        {"", "eth0", true},
        {"", "some.host", true},
        {"", ";224.1.1.1 groups.host", true},
        {"", ";224.1.1.1;send.host", true},
    };
    for (const auto &c : kCases)
        EXPECT_EQ(_qzd_SpecNeedsLookup(c.service, c.network) != 0, c.lookup)
            << (c.service ? c.service : "(null)") << " / " << (c.network ? c.network : "(null)");
}

} // namespace

// The netspec fuzz target's seeds (tests/corpus/netspec/): service and network texts as
// clients send them (the service, a NUL, the network), each resolving without a name service.
TEST_F(NetSpec, FuzzSeedsAreSpecificationsClientsSend)
{
    struct Seed {
        const char *name;
        const char *service;
        const char *network;
    };
    constexpr Seed kSeeds[] = {
        {"defaults", "", ""},
        {"port_and_group", "7500", ";239.1.1.1"},
        {"all_parts", "7534", "127.0.0.1;239.1.1.1,239.1.1.2 239.1.1.3;239.1.1.1"},
    };
    for (const Seed &s : kSeeds) {
        std::vector<unsigned char> bytes(s.service, s.service + strlen(s.service));
        // The NUL separates the two texts: "port_and_group" becomes 4 + 1 + 10 = 15 bytes.
        bytes.push_back(0);
        bytes.insert(bytes.end(), s.network, s.network + strlen(s.network));
        zinqtest::exactSeed("netspec", s.name, bytes);
        // Checked before resolving, so a seed that would depend on a name service is reported as
        // such.
        EXPECT_FALSE(_qzd_SpecNeedsLookup(s.service, s.network)) << s.name;
        qzdNetworkSpecRec spec;
        EXPECT_EQ(_qzd_ResolveNetworkSpec(s.service, s.network, &spec), ZINQ_OK) << s.name;
    }
}

} // namespace ZINQ_TEST_UNIT
