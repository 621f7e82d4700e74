// Several hosts on one machine for tests and benchmarks: network namespaces joined by a bridge
// that lives in a namespace of its own, so no packet leaves the machine and nothing is added
// to the root namespace. Each host has its own address on a private subnet, lo up and a
// multicast route; a daemon is started in it with `ip netns exec`, and a test of the current
// program can run in it as a client. Loss is made with nftables inside a host's namespace; an
// observer records the UDP datagrams a namespace sees.
//
// Names carry a per-run prefix with the process id ("zqt<pid>x<n>"), so parallel runs never
// collide, and a new cluster first removes the namespaces of runs whose process is gone. The
// destructor stops the daemons and removes every namespace, also after a failed assertion.
// Needs root, `ip` and `nft`; `available()` says whether they are there.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/child.h"
#include "support/daemon.h"

namespace zinqtest {

// Runs a shell command line; its exit status (-1 when it could not run).
inline int shell(const std::string &command)
{
    int status = system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The standard output of a command line.
inline std::string shellOutput(const std::string &command)
{
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return "";
    std::string text = readStream(p);
    pclose(p);
    return text;
}

// A socket made inside a namespace: a thread enters the namespace to open it, and the socket
// stays in that namespace wherever it is used. -1 on failure.
inline int openSocketIn(const std::string &netns, int domain, int type, int protocol)
{
    int fd = -1;
    std::thread opener([&] {
        int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        if (setns(ns, CLONE_NEWNET) == 0) fd = socket(domain, type, protocol);
        close(ns);
    });
    opener.join();
    return fd;
}

// One UDP datagram seen on the wire. Addresses and ports in host order.
struct WireDatagram {
    uint32_t source = 0, destination = 0;
    uint16_t sourcePort = 0, destinationPort = 0;
    bool outgoing = false; // sent by the namespace the observer sits in
    std::vector<uint8_t> payload;
};

// Records the IPv4 UDP datagrams to or from one port (0: any) that a namespace sees, on a packet socket
// opened inside that namespace (the socket keeps its namespace when the opening thread leaves
// it). Reads on a thread of its own until destroyed.
class Observer {
public:
    Observer(const std::string &netns, uint16_t port)
        // Every protocol: only such a socket sees the frames the namespace sends.
        : port_(port), fd_(openSocketIn(netns, AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL)))
    {
        if (fd_ >= 0) reader_ = std::thread([this] { read(); });
    }
    ~Observer()
    {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }
    Observer(const Observer &) = delete;
    Observer &operator=(const Observer &) = delete;

    bool ok() const { return fd_ >= 0; }
    std::vector<WireDatagram> datagrams() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.clear();
    }

private:
    void read()
    {
        std::vector<uint8_t> frame(65536);
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            struct sockaddr_ll from = {};
            socklen_t fromLength = sizeof from;
            ssize_t n = recvfrom(fd_, frame.data(), frame.size(), 0,
                                 reinterpret_cast<sockaddr *>(&from), &fromLength);
            if (n < static_cast<ssize_t>(sizeof(struct iphdr))) continue;
            // The loopback device shows each local datagram twice; only real links count.
            if (from.sll_hatype != 1 /* ARPHRD_ETHER */ || from.sll_protocol != htons(ETH_P_IP))
                continue;
            const auto *ip = reinterpret_cast<const struct iphdr *>(frame.data());
            size_t ipLength = ip->ihl * 4u;
            if (ip->protocol != IPPROTO_UDP || n < static_cast<ssize_t>(ipLength + 8)) continue;
            // Fragments after the first carry no UDP header.
            if ((ntohs(ip->frag_off) & 0x1fff) != 0) continue;
            const auto *udp = reinterpret_cast<const struct udphdr *>(frame.data() + ipLength);
            if (port_ != 0 && ntohs(udp->dest) != port_ && ntohs(udp->source) != port_) continue;
            WireDatagram d;
            d.source = ntohl(ip->saddr);
            d.destination = ntohl(ip->daddr);
            d.sourcePort = ntohs(udp->source);
            d.destinationPort = ntohs(udp->dest);
            d.outgoing = from.sll_pkttype == PACKET_OUTGOING;
            size_t udpLength = ntohs(udp->len);
            size_t available = static_cast<size_t>(n) - ipLength;
            if (udpLength < 8 || udpLength > available) udpLength = available;
            d.payload.assign(frame.data() + ipLength + 8, frame.data() + ipLength + udpLength);
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(std::move(d));
        }
    }

    uint16_t port_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<WireDatagram> seen_;
};

// A group (dotted) as /proc/net/igmp shows it.
inline std::string igmpText(const char *group)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", inet_addr(group));
    return text;
}

// The UDP sockets a process holds, local port (host order) -> socket inode: its descriptors
// joined with the UDP table of its namespace. A socket made again under the same descriptor
// number shows as a new inode.
inline std::map<uint16_t, unsigned long> udpSocketsOf(pid_t pid)
{
    const std::string base = "/proc/" + std::to_string(pid);
    std::set<unsigned long> held;
    if (DIR *fds = opendir((base + "/fd").c_str()); fds != nullptr) {
        while (struct dirent *e = readdir(fds)) {
            char target[64] = {};
            unsigned long inode = 0;
            if (readlink((base + "/fd/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
                sscanf(target, "socket:[%lu]", &inode) == 1)
                held.insert(inode);
        }
        closedir(fds);
    }
    std::map<uint16_t, unsigned long> out;
    std::istringstream table(readFile(base + "/net/udp"));
    std::string line;
    std::getline(table, line); // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
              uid >> timeout >> inode))
            continue;
        const size_t colon = local.find(':');
        if (colon != std::string::npos && held.count(inode) != 0)
            out[static_cast<uint16_t>(strtoul(local.c_str() + colon + 1, nullptr, 16))] = inode;
    }
    return out;
}

// A test of this program running as a client in a host's namespace (see runChildTest): it
// starts with ZINQ_CHILD_ONLY() and reads what it needs from the environment, which carries the
// host's ZINQ_IPC_DIR and ZINQ_TEST_DAEMON (the daemon's listen port) besides `env`.
class ChildRun {
public:
    ChildRun() = default;
    ~ChildRun()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ChildRun(const ChildRun &) = delete;
    ChildRun &operator=(const ChildRun &) = delete;

    void start(const std::vector<std::string> &prefix, const std::string &test,
               const std::vector<std::pair<std::string, std::string>> &env)
    {
        std::vector<std::string> argv = prefix;
        argv.push_back("/proc/self/exe");
        // Through `ip netns exec` the program is named by its path.
        char self[4096] = {};
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) argv.back() = std::string(self, static_cast<size_t>(n));
        argv.push_back("--gtest_filter=" + test);
        std::vector<std::string> vars;
        for (char **e = environ; *e != nullptr; e++) {
            std::string var = *e;
            bool replaced = false;
            for (const auto &[name, value] : env)
                replaced = replaced || var.compare(0, name.size() + 1, name + "=") == 0;
            if (!replaced) vars.push_back(var);
        }
        for (const auto &[name, value] : env) vars.push_back(name + "=" + value);
        vars.push_back(std::string(kChildVariable) + "=1");
        std::vector<char *> rawArgs, rawEnv;
        for (auto &a : argv) rawArgs.push_back(a.data());
        rawArgs.push_back(nullptr);
        for (auto &v : vars) rawEnv.push_back(v.data());
        rawEnv.push_back(nullptr);
        std::string out = dir_.file("out"), err = dir_.file("err");
        pid_ = fork();
        if (pid_ == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
            execvpe(rawArgs[0], rawArgs.data(), rawEnv.data());
            _exit(127);
        }
    }

    // Waits for the end; its exit status, -1 when a signal ended it, -1000 after `seconds`.
    int wait(double seconds = 120.0)
    {
        if (pid_ <= 0) return exit_;
        int status = 0;
        if (!waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, seconds))
            return -1000;
        pid_ = 0;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_;
    }
    std::string out() const { return readFile(dir_.file("out")); }
    std::string err() const { return readFile(dir_.file("err")); }
    // A file the child can write results to: its path is in ZINQ_TEST_RESULT.
    std::string resultPath() const { return dir_.file("result"); }
    std::string result() const { return readFile(resultPath()); }

private:
    TempDir dir_;
    pid_t pid_ = 0;
    int exit_ = -1000;
};

class Cluster {
public:
    // Root, iproute2 and nftables: without them the multi-host tests skip.
    static bool available()
    {
        return geteuid() == 0 && shell("ip netns list") == 0 && shell("nft --version") == 0;
    }

    // `hosts` namespaces plus the bridge's. Addresses 10.231.<run>.(i + 1)/24 (host order).
    explicit Cluster(int hosts)
    {
        static std::atomic<int> sequence{0};
        removeStale();
        prefix_ = "zqt" + std::to_string(getpid()) + "x" + std::to_string(sequence++);
        bridgeNs_ = prefix_ + "b";
        ok_ = shell("ip netns add " + bridgeNs_) == 0 &&
              run(bridgeNs_, "ip link set lo up") &&
              run(bridgeNs_, "ip link add br0 type bridge mcast_snooping 0") &&
              run(bridgeNs_, "ip link set br0 up");
        for (int i = 0; ok_ && i < hosts; i++) ok_ = addHost(i);
    }
    ~Cluster()
    {
        daemons_.clear();
        for (const auto &ns : namespaces_) shell("ip netns del " + ns);
        shell("ip netns del " + bridgeNs_);
    }
    Cluster(const Cluster &) = delete;
    Cluster &operator=(const Cluster &) = delete;

    bool ok() const { return ok_; }
    int hosts() const { return static_cast<int>(namespaces_.size()); }
    const std::string &netns(int host) const { return namespaces_.at(host); }
    // Dotted address of a host; its network-order form for comparisons with the wire.
    std::string address(int host) const { return "10.231.0." + std::to_string(host + 1); }
    uint32_t addressValue(int host) const { return (10u << 24) | (231u << 16) | (host + 1u); }
    std::vector<std::string> prefix(int host) const { return {"ip", "netns", "exec", netns(host)}; }

    // Network specification "address;group;group" of a host: the daemon binds its service to
    // the host's own interface (the host name resolves to 127.0.0.1 in every namespace).
    std::string networkSpec(int host, const std::string &group) const
    {
        return address(host) + ";" + group + ";" + group;
    }

    // Starts (or restarts) the daemon of a host with the given arguments; waits until it is
    // ready. The daemon runs as root and drops to uid 65534: its folder is writable by all.
    // `env`: "NAME=value" for the daemon's environment alone.
    Daemon &startDaemon(int host, std::vector<std::string> args, const std::string &program = "qzd",
                        std::vector<std::string> env = {})
    {
        DaemonOptions options;
        options.program = program;
        options.args = std::move(args);
        options.prefix = prefix(host);
        options.env = std::move(env);
        daemons_[host] = std::make_unique<Daemon>(options);
        daemons_[host]->start();
        daemons_[host]->waitReady();
        return *daemons_[host];
    }
    Daemon &daemon(int host) { return *daemons_.at(host); }
    bool hasDaemon(int host) const { return daemons_.at(host) != nullptr; }
    // The log and error output of every host's daemon, each under a "---- host N" line.
    std::string logs()
    {
        std::string text;
        for (int h = 0; h < hosts(); h++)
            if (hasDaemon(h))
                text += "---- host " + std::to_string(h) + "\n" + daemon(h).log() + daemon(h).err();
        return text;
    }
    void stopDaemon(int host, int signal = SIGTERM)
    {
        if (daemons_.at(host)) daemons_[host]->stop(signal);
    }

    // Runs "<Suite>.<Test>" of this program in a host's namespace against its daemon.
    void runClient(ChildRun &child, int host, const std::string &test,
                   std::vector<std::pair<std::string, std::string>> env = {})
    {
        Daemon &d = daemon(host);
        env.push_back({"ZINQ_IPC_DIR", d.dir().path()});
        env.push_back({"ZINQ_TEST_DAEMON", std::to_string(d.port())});
        env.push_back({"ZINQ_TEST_RESULT", child.resultPath()});
        child.start(prefix(host), test, env);
    }

    // Loss at a host: `percent` of the incoming UDP datagrams to `port`, chosen at random.
    bool dropRandom(int host, uint16_t port, double percent)
    {
        const int perMillion = static_cast<int>(percent * 10000.0);
        const std::string chosen = perMillion >= 1000000
                                       ? ""
                                       : " numgen random mod 1000000 < " +
                                             std::to_string(perMillion);
        return addRule(host, "udp dport " + std::to_string(port) + chosen + " drop");
    }
    // Loss at a host: `percent` of the incoming IP packets of a protocol (113: PGM), chosen at
    // random.
    bool dropRandomProtocol(int host, int protocol, double percent)
    {
        const int perMillion = static_cast<int>(percent * 10000.0);
        const std::string chosen = perMillion >= 1000000
                                       ? ""
                                       : " numgen random mod 1000000 < " +
                                             std::to_string(perMillion);
        return addRule(host, "ip protocol " + std::to_string(protocol) + chosen + " drop");
    }
    // Loss at a host: the n-th (from 0) incoming UDP datagram to `port` only.
    bool dropNth(int host, uint16_t port, unsigned n)
    {
        return addRule(host, "udp dport " + std::to_string(port) +
                                 " numgen inc mod 4000000000 == " + std::to_string(n) + " drop");
    }
    // Loss at a host: every incoming UDP datagram to `port` whose payload holds `value` (big
    // endian, `bytes` of 1 to 4) at `offset`, retransmissions included; with `firstOnly` only
    // the first such datagram.
    bool dropMatching(int host, uint16_t port, unsigned offset, unsigned bytes, uint32_t value,
                      bool firstOnly = false)
    {
        return addRule(host, "udp dport " + std::to_string(port) + " @th," +
                                 std::to_string(64 + 8 * offset) + "," +
                                 std::to_string(8 * bytes) + " " + std::to_string(value) +
                                 (firstOnly ? " numgen inc mod 4000000000 == 0" : "") + " drop");
    }
    // Loss at a host: every incoming UDP datagram to `port` sent to the group (dotted).
    bool dropToGroup(int host, const std::string &group, uint16_t port)
    {
        return addRule(host, "ip daddr " + group + " udp dport " + std::to_string(port) + " drop");
    }
    // Loss at a host: every incoming IP packet from another host (a cut between the two when
    // both sides have it).
    bool dropFrom(int host, int from) { return addRule(host, "ip saddr " + address(from) + " drop"); }
    // Every loss rule of a host gone.
    bool clearLoss(int host) { return run(netns(host), "nft flush table ip zqloss"); }

    // Lines of /proc/net/igmp in a host's namespace (a group as igmpText gives it).
    std::string igmp(int host) const
    {
        return shellOutput("ip netns exec " + netns(host) + " cat /proc/net/igmp");
    }

private:
    static bool run(const std::string &ns, const std::string &command)
    {
        return shell("ip netns exec " + ns + " " + command) == 0;
    }

    bool addHost(int i)
    {
        std::string ns = prefix_ + "h" + std::to_string(i);
        if (shell("ip netns add " + ns) != 0) return false;
        namespaces_.push_back(ns);
        daemons_.emplace_back();
        std::string port = "p" + std::to_string(i);
        return run(ns, "ip link set lo up") &&
               run(bridgeNs_, "ip link add " + port + " type veth peer name eth0 netns " + ns) &&
               run(bridgeNs_, "ip link set " + port + " master br0 up") &&
               run(ns, "ip addr add " + address(i) + "/24 dev eth0") &&
               run(ns, "ip link set eth0 up") &&
               run(ns, "ip route add 224.0.0.0/4 dev eth0") &&
               run(ns, "nft add table ip zqloss") &&
               run(ns, "nft 'add chain ip zqloss input { type filter hook input priority 0; }'");
    }

    bool addRule(int host, const std::string &rule)
    {
        return run(netns(host), "nft 'add rule ip zqloss input " + rule + "'");
    }

    // Namespaces of earlier runs whose process has ended: their daemons and the namespaces go.
    static void removeStale()
    {
        std::string list = shellOutput("ip netns list");
        size_t at = 0;
        while (at < list.size()) {
            size_t end = list.find('\n', at);
            if (end == std::string::npos) end = list.size();
            std::string name = list.substr(at, list.find(' ', at) < end ? list.find(' ', at) - at
                                                                         : end - at);
            at = end + 1;
            if (name.compare(0, 3, "zqt") != 0) continue;
            pid_t owner = atoi(name.c_str() + 3);
            if (owner <= 0 || kill(owner, 0) == 0 || errno != ESRCH) continue;
            std::string pids = shellOutput("ip netns pids " + name);
            for (char *p = pids.data(); *p != '\0';) {
                char *next = nullptr;
                long pid = strtol(p, &next, 10);
                if (next == p) break;
                if (pid > 0) kill(static_cast<pid_t>(pid), SIGKILL);
                p = next;
            }
            shell("ip netns del " + name);
        }
    }

    std::string prefix_, bridgeNs_;
    bool ok_ = false;
    std::vector<std::string> namespaces_;
    std::vector<std::unique_ptr<Daemon>> daemons_;
};

// Begins a test that needs network namespaces: it fails when they cannot be had where they
// must be, and skips only in an unprivileged run outside CI.
#define ZINQ_NEEDS_NAMESPACES()                                                                    \
    do {                                                                                           \
        if (!zinqtest::Cluster::available()) {                                                     \
            if (zinqtest::mustNotSkip()) FAIL() << "needs iproute2 and nftables (install-deps)";   \
            GTEST_SKIP() << "needs root, iproute2 and nftables";                                   \
        }                                                                                          \
    } while (0)

// In a client test started by Cluster::runClient: the daemon specification of its host.
inline std::string hostDaemon()
{
    const char *port = getenv("ZINQ_TEST_DAEMON");
    return std::string("tcp:127.0.0.1:") + (port != nullptr ? port : "7500");
}

// In a client test: appends a line to the file the parent reads.
inline void writeResult(const std::string &line)
{
    const char *path = getenv("ZINQ_TEST_RESULT");
    if (path == nullptr) return;
    FILE *f = fopen(path, "a");
    if (f == nullptr) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

} // namespace zinqtest
