// The interface table in a network namespace the test makes: lo and two veth pairs with
// addresses the test picks. The table is built on a thread that has joined the namespace;
// look-ups only read it. The daemon program is also started inside the namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qzd/iftable.h"
#include "support/daemon.h"

namespace ZINQ_TEST_UNIT {

namespace {

zinq_ipaddr32 ip(const char *text)
{
    return inet_addr(text);
}

bool run(const std::string &command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A network namespace of the test's own, removed with everything in it, even on failure.
class Namespace {
public:
    Namespace() : name_("zinqif" + std::to_string(getpid()))
    {
        run("ip netns del " + name_);
        made_ = run("ip netns add " + name_);
    }
    ~Namespace()
    {
        if (made_ && !run("ip netns del " + name_))
            fprintf(stderr, "could not remove network namespace %s\n", name_.c_str());
    }
    Namespace(const Namespace &) = delete;
    Namespace &operator=(const Namespace &) = delete;

    bool made() const { return made_; }
    const std::string &name() const { return name_; }
    bool ip(const std::string &args) const { return run("ip -n " + name_ + " " + args); }

    // The given devices in the order the system lists their IPv4 addresses.
    std::vector<std::string> addressOrder(const std::vector<std::string> &devices) const
    {
        std::vector<std::string> order;
        FILE *p = popen(("ip -n " + name_ + " -o -4 addr show").c_str(), "r");
        if (p == nullptr) return order;
        char line[512];
        while (fgets(line, sizeof line, p) != nullptr) {
            char device[64] = "";
            if (sscanf(line, "%*d: %63s", device) != 1) continue;
            for (const auto &d : devices)
                if (d == device) order.push_back(d);
        }
        pclose(p);
        return order;
    }

    // Runs `work` on a thread that has joined the namespace; false when it could not join.
    template <typename Work> bool inside(Work work) const
    {
        bool joined = false;
        std::thread t([&] {
            int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
            joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) close(fd);
            if (joined) work();
        });
        t.join();
        return joined;
    }

private:
    std::string name_;
    bool made_ = false;
};

class InterfaceTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getuid() != 0) GTEST_SKIP() << "network namespaces need root";
        // As root (CI runs so) the namespace must be had: its absence is a failure.
        ASSERT_TRUE(run("ip netns list")) << "'ip netns' is not available";
        ns_ = std::make_unique<Namespace>();
        ASSERT_TRUE(ns_->made()) << "'ip netns add' failed";
        // va/vb: both ends up, so both run. vc/vd: vc up but its peer down, so vc does not run.
        ASSERT_TRUE(ns_->ip("link set lo up"));
        ASSERT_TRUE(ns_->ip("link add va type veth peer name vb"));
        ASSERT_TRUE(ns_->ip("addr add 10.1.2.3/8 brd + dev va"));
        ASSERT_TRUE(ns_->ip("addr add 172.16.5.6/16 brd + dev vb"));
        ASSERT_TRUE(ns_->ip("link add vc type veth peer name vd"));
        ASSERT_TRUE(ns_->ip("addr add 192.168.7.1/24 dev vc"));
        ASSERT_TRUE(ns_->ip("link set va up"));
        ASSERT_TRUE(ns_->ip("link set vb up"));
        ASSERT_TRUE(ns_->ip("link set vc up"));
    }
    void TearDown() override
    {
        iftab_destroy();
        ns_.reset();
    }

    // Builds the module's table inside the namespace once va and vb run (the carrier of a
    // veth pair comes up a moment after both ends are up).
    std::vector<iftab_entry> build(size_t expected)
    {
        std::vector<iftab_entry> entries;
        bool built = zinqtest::waitFor([&] {
            entries.clear();
            bool joined = ns_->inside([&] {
                iftab_entry *table = nullptr;
                int count = 0;
                if (iftab_create(&table, &count) == IFTAB_OK) entries.assign(table, table + count);
            });
            return joined && entries.size() == expected;
        });
        EXPECT_TRUE(built) << "entries: " << entries.size();
        return entries;
    }

    std::unique_ptr<Namespace> ns_;
};

const iftab_entry *named(const std::vector<iftab_entry> &table, const char *name)
{
    for (const auto &e : table)
        if (strcmp(e.name, name) == 0) return &e;
    return nullptr;
}

TEST_F(InterfaceTable, HoldsRunningInterfacesInOrder)
{
    std::vector<iftab_entry> t = build(3);
    ASSERT_EQ(t.size(), 3u);
    // The system's order (a veth pair registers its peer first), with vc left out: it is up
    // but not running.
    std::vector<std::string> names;
    for (const auto &e : t) names.push_back(e.name);
    EXPECT_EQ(names, ns_->addressOrder({"lo", "va", "vb"}));

    const iftab_entry *lo = named(t, "lo");
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->address, ip("127.0.0.1"));
    EXPECT_EQ(lo->netmask, ip("255.255.255.255"));
    EXPECT_EQ(lo->broadcast, ip("127.0.0.1"));
    EXPECT_EQ(lo->network, ip("127.0.0.1"));

    const iftab_entry *va = named(t, "va");
    ASSERT_NE(va, nullptr);
    EXPECT_EQ(va->address, ip("10.1.2.3"));
    EXPECT_EQ(va->netmask, ip("255.0.0.0"));
    EXPECT_EQ(va->broadcast, ip("10.255.255.255"));
    EXPECT_EQ(va->network, ip("10.0.0.0"));

    const iftab_entry *vb = named(t, "vb");
    ASSERT_NE(vb, nullptr);
    EXPECT_EQ(vb->address, ip("172.16.5.6"));
    EXPECT_EQ(vb->network, ip("172.16.0.0"));
}

TEST_F(InterfaceTable, LoopbackDownGetsTheSyntheticEntryAtTheEnd)
{
    ASSERT_TRUE(ns_->ip("link set lo down"));
    std::vector<iftab_entry> t = build(3);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(named(t, "lo"), nullptr);
    EXPECT_NE(named(t, "va"), nullptr);
    EXPECT_NE(named(t, "vb"), nullptr);
    EXPECT_STREQ(t[2].name, "loopback");
    EXPECT_EQ(t[2].address, ip("127.0.0.1"));
    EXPECT_EQ(t[2].broadcast, ip("127.0.0.1"));
    EXPECT_EQ(t[2].network, ip("127.0.0.1"));
    EXPECT_EQ(t[2].netmask, ip("255.255.255.255"));
}

TEST_F(InterfaceTable, LooksUpByNameAddressAndNetwork)
{
    ASSERT_EQ(build(3).size(), 3u);
    zinq_ipaddr32 a = 0, b = 0, m = 0;
    EXPECT_EQ(inetif_info_byifname("va", &a, &b, &m), IFTAB_OK);
    EXPECT_EQ(a, ip("10.1.2.3"));
    EXPECT_EQ(b, ip("10.255.255.255"));
    EXPECT_EQ(m, ip("255.0.0.0"));

    // Each look-up with the address it must find (nullptr: none).
    struct Lookup {
        const char *what;
        std::function<int(zinq_ipaddr32 *)> run;
        const char *address;
    };
    const Lookup lookups[] = {
        {"byifname vb", [](auto *a) { return inetif_info_byifname("vb", a, nullptr, nullptr); },
         "172.16.5.6"},
        {"byifname vc", [](auto *a) { return inetif_info_byifname("vc", a, nullptr, nullptr); },
         nullptr},
        {"byaddr 172.16.5.6",
         [](auto *a) { return inetif_info_byaddr(ip("172.16.5.6"), a, nullptr, nullptr); },
         "172.16.5.6"},
        {"byaddr 10.9.9.9",
         [](auto *a) { return inetif_info_byaddr(ip("10.9.9.9"), a, nullptr, nullptr); }, nullptr},
        {"bynet 10", [](auto *a) { return inetif_info_bynet(10, a, nullptr, nullptr); },
         "10.1.2.3"},
        {"bynet 172.16", [](auto *a) { return inetif_info_bynet(0xAC10, a, nullptr, nullptr); },
         "172.16.5.6"},
        {"bynet 172.17", [](auto *a) { return inetif_info_bynet(0xAC11, a, nullptr, nullptr); },
         nullptr},
        {"bynet 0", [](auto *a) { return inetif_info_bynet(0, a, nullptr, nullptr); }, nullptr},
        {"bynet 127.0.0.1",
         [](auto *a) { return inetif_info_bynet(0x7F000001, a, nullptr, nullptr); }, "127.0.0.1"},
        {"withmask 10/8",
         [](auto *a) {
             return inetif_info_bynet_withmask(10, ip("255.0.0.0"), a, nullptr, nullptr);
         },
         "10.1.2.3"},
        {"withmask 10/16",
         [](auto *a) {
             return inetif_info_bynet_withmask(10, ip("255.255.0.0"), a, nullptr, nullptr);
         },
         nullptr},
        {"withmask 10.1/16",
         [](auto *a) {
             return inetif_info_bynet_withmask(0x0A01, ip("255.255.0.0"), a, nullptr, nullptr);
         },
         "10.1.2.3"},
        {"info 10.1.2.3", [](auto *a) { return inetif_info("10.1.2.3", a, nullptr, nullptr); },
         "10.1.2.3"},
        // No interface has 10.1.2: it is looked up as the network 10.1.2.0.
        {"info 10.1.2", [](auto *a) { return inetif_info("10.1.2", a, nullptr, nullptr); },
         "10.1.2.3"},
        {"info 172.16", [](auto *a) { return inetif_info("172.16", a, nullptr, nullptr); },
         "172.16.5.6"},
        // Not a host nor a network name: found as an interface name.
        {"info vb", [](auto *a) { return inetif_info("vb", a, nullptr, nullptr); }, "172.16.5.6"},
        {"info nosuch",
         [](auto *a) { return inetif_info("zinq-no-such-interface", a, nullptr, nullptr); },
         nullptr},
    };
    for (const auto &l : lookups) {
        zinq_ipaddr32 found = 0;
        int result = l.run(&found);
        if (l.address != nullptr) {
            EXPECT_EQ(result, IFTAB_OK) << l.what;
            EXPECT_EQ(found, ip(l.address)) << l.what;
        } else {
            EXPECT_EQ(result, IFTAB_NOT_FOUND) << l.what;
            EXPECT_EQ(found, 0u) << l.what;
        }
    }
    EXPECT_EQ(inetif_info_bynetname("zinq-no-such-net", nullptr, nullptr, nullptr),
              IFTAB_NO_NETWORK);
    std::string longName(300, 'h');
    EXPECT_EQ(inetif_info_byhostname(longName.c_str(), nullptr, nullptr, nullptr),
              IFTAB_BAD_HOST);
}

TEST_F(InterfaceTable, EmptyOrMissingTableFindsNothing)
{
    iftab_destroy();
    iftab_entry *table = nullptr;
    int count = 0;
    EXPECT_EQ(iftab_get(&table, &count), IFTAB_NO_MEMORY);
    EXPECT_EQ(inetif_info_byaddr(ip("127.0.0.1"), nullptr, nullptr, nullptr), IFTAB_NOT_FOUND);
    EXPECT_EQ(inetif_info_byifname("lo", nullptr, nullptr, nullptr), IFTAB_NOT_FOUND);
}

// The daemon in the namespace (and with a host name of its own that resolves to nothing)
// takes its default interface from the table: the first address other than 127.0.0.1.
TEST_F(InterfaceTable, DaemonInTheNamespaceUsesItsFirstOtherAddress)
{
    ASSERT_EQ(build(3).size(), 3u);
    if (!run("unshare --uts true")) GTEST_SKIP() << "'unshare --uts' is not available";
    std::string first = ns_->addressOrder({"va", "vb"}).at(0);
    const char *firstAddress = first == "va" ? "10.1.2.3" : "172.16.5.6";

    zinqtest::DaemonOptions o;
    o.prefix = {"unshare", "--uts", "sh", "-c",
                "hostname zinq-test-unresolvable-host && exec \"$0\" \"$@\"", "ip", "netns",
                "exec", ns_->name()};
    zinqtest::Daemon d(o);
    d.start();
    ASSERT_TRUE(d.waitReady()) << d.err() << d.log();
    EXPECT_EQ(d.stop(SIGTERM), 0);
    std::string log = d.log();
    for (std::string line : {std::string("Hostname: zinq-test-unresolvable-host"),
                             std::string("Unable to resolve my own hostname!"),
                             std::string("Detected IP interface: 127.0.0.1 (lo)"),
                             std::string("Detected IP interface: 10.1.2.3 (va)"),
                             std::string("Detected IP interface: 172.16.5.6 (vb)"),
                             "Using address " + std::string(firstAddress) +
                                 " as the default interface"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("(vc)"), std::string::npos) << log;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
