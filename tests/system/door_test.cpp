// The daemons' door, through libzinq against the real programs: which programs let a plain
// client in at all, how many unfinished handshakes a daemon holds, and whose directory of local
// sockets a daemon and a client use.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/dispatch.h"
#include "support/publish.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::dispatchUntil;
using zinqtest::publishSubject;

// A client's own messages on one subject, which the daemon returns to it: sent, and counted
// as they come back on a queue of the test's.
class Echo {
public:
    Echo(zinqTransport t, const char *subject) : transport_(t), subject_(subject)
    {
        made_ = zinqQueue_Create(&queue_) == ZINQ_OK &&
                zinqEvent_CreateListener(&listener_, queue_, zinqtest::countMessage, t, subject,
                                         &received_) == ZINQ_OK;
    }
    ~Echo()
    {
        if (queue_ != 0) zinqQueue_DestroyEx(queue_, nullptr, nullptr);
    }
    Echo(const Echo &) = delete;
    Echo &operator=(const Echo &) = delete;

    // Sends `n` and waits until every message sent so far has come back.
    bool roundTrip(int n)
    {
        for (int i = 0; i < n; i++)
            if (!made_ || publishSubject(transport_, subject_) != ZINQ_OK) return false;
        sent_ += n;
        return dispatchUntil(queue_, [this] { return received_ == sent_; });
    }

private:
    zinqTransport transport_;
    const char *subject_;
    zinqQueue queue_ = 0;
    zinqEvent listener_ = 0;
    bool made_ = false;
    int sent_ = 0, received_ = 0;
};

// The secure programs speak only TLS on their client ports: a plain client never gets in (its
// link records are no TLS handshake; the daemon gives the connection up after 30 s, and the
// client is refused then) and nothing it sends goes anywhere. The plain daemon takes the same client and carries its messages. The
// programs run side by side, so that the give-ups overlap.
TEST(DaemonDoor, SecureProgramsRefuseEveryPlainClient)
{
    constexpr const char *kPrograms[] = {"qzd", "qzsd", "qzsrd", "qzsd-pgm", "qzsrd-pgm"};
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    std::vector<std::thread> runs;
    for (const char *program : kPrograms) {
        runs.emplace_back([program] {
            SCOPED_TRACE(program);
            const bool secure = std::string(program).rfind("qzd", 0) != 0;
            zinqtest::TempDir storeDir;
            chmod(storeDir.path().c_str(), 0777);
            zinqtest::DaemonOptions o;
            o.program = program;
            if (secure) o.args = {"-store", storeDir.file("s.db")};
            zinqtest::Daemon d(o);
            d.start();
            // Five daemons starting at once, four of them making an RSA key.
            ASSERT_TRUE(d.waitReady(90)) << d.err() << d.log();
            const std::string daemon = "tcp:127.0.0.1:" + std::to_string(d.port());
            zinqTransport t = 0;
            const auto asked = std::chrono::steady_clock::now();
            const zinq_status s = zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str());
            const double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
            if (!secure) {
                ASSERT_EQ(s, ZINQ_OK) << d.log();
                EXPECT_TRUE(Echo(t, "door.test").roundTrip(1)) << d.log();
                EXPECT_EQ(zinqTransport_Destroy(t), ZINQ_OK);
            } else {
                // The link's version record never comes: the daemon waits for a TLS handshake
                // and gives the connection up after 30 s, as the client gives up its wait for
                // the record; the client is told no daemon is connected then, not before (a
                // loaded machine's timers may be late, never early).
                EXPECT_EQ(s, ZINQ_DAEMON_NOT_CONNECTED) << d.log();
                EXPECT_GE(took, 29.5) << d.log();
                EXPECT_LE(took, 45.0) << d.log();
                // Refused: nothing was made that could send.
                EXPECT_EQ(t, 0u);
                EXPECT_EQ(publishSubject(t, "door.test"), ZINQ_INVALID_TRANSPORT);
            }
            EXPECT_EQ(d.stop(), 0) << d.err();
        });
    }
    for (auto &r : runs) r.join();
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

// The number of descriptors a process holds.
int descriptorCount(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// A TCP connection from `source` (a loopback address) to the port on 127.0.0.1 that says
// nothing; -1 when it could not be made. Non-blocking once connected.
int silentConnection(const char *source, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// Whether the daemon has closed the connection (what it sent is read and dropped).
bool closedByPeer(int fd)
{
    char bytes[64];
    for (;;) {
        ssize_t n = recv(fd, bytes, sizeof bytes, 0);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// Silent connections that never finish their handshake: the daemon holds only so many, per
// peer address and per listener, ending the oldest for a new one, so that they cannot use up
// its descriptors; and a real client still gets in and is served meanwhile.
TEST(DaemonDoor, SilentConnectionsAreCappedAndRealClientsStillServed)
{
    constexpr int kPerAddress = 32;   // pending handshakes one peer address may hold
    constexpr int kPerListener = 256; // pending handshakes one listener may hold
    struct Case {
        const char *what;
        int addresses; // sources 127.0.0.1, 127.0.0.2, ...
        int each;      // silent connections from each
        int cap;       // what the daemon may hold of them
    };
    constexpr Case kCases[] = {
        {"one address", 1, 100, kPerAddress},
        {"many addresses", 20, 20, kPerListener},
    };
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        zinqtest::Daemon d(zinqtest::DaemonOptions{});
        d.start();
        ASSERT_TRUE(d.waitReady()) << d.err() << d.log();
        const int baseline = descriptorCount(d.pid());
        std::vector<int> silent;
        for (int a = 1; a <= c.addresses; a++) {
            const std::string source = "127.0.0." + std::to_string(a);
            for (int i = 0; i < c.each; i++) {
                int fd = silentConnection(source.c_str(), d.port());
                ASSERT_GE(fd, 0) << source << " " << i;
                silent.push_back(fd);
            }
        }
        const int total = static_cast<int>(silent.size());
        // The daemon has accepted them all once it has ended all but the cap.
        int ended = 0;
        ASSERT_TRUE(zinqtest::waitFor([&] {
            ended = 0;
            for (int fd : silent) ended += closedByPeer(fd) ? 1 : 0;
            return ended >= total - c.cap;
        })) << ended << " of " << total << " ended";
        EXPECT_LE(descriptorCount(d.pid()), baseline + c.cap + 2);

        // A real client from the busiest address: connects, and its messages come back.
        const std::string daemon = "tcp:127.0.0.1:" + std::to_string(d.port());
        zinqTransport t = 0;
        ASSERT_EQ(zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()), ZINQ_OK) << d.log();
        EXPECT_TRUE(Echo(t, "door.test").roundTrip(10)) << d.log();
        EXPECT_EQ(zinqTransport_Destroy(t), ZINQ_OK);
        for (int fd : silent) close(fd);
        EXPECT_EQ(d.stop(), 0) << d.err();
    }
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

// A network namespace whose resolver never answers: its name server is an address on a link
// where nobody replies (a pair of links both ends of which are in the namespace, the far one
// without an address), so each look-up waits out the resolver's time limit. Everything is made
// inside the namespace: a link that came and went in the host's own
// namespace would be a network change to every other program there (a browser of another test
// abandons its page load). Removed with everything it added, also when the test fails.
class SilentResolverNamespace {
public:
    SilentResolverNamespace() : name_("zqdoor" + std::to_string(getpid()))
    {
        const std::string etc = "/etc/netns/" + name_;
        const std::string in = "ip -n " + name_ + " ";
        made_ = run("ip netns add " + name_) && run(in + "link set lo up") &&
                run(in + "link add zqnear type veth peer name zqfar") &&
                run(in + "addr add 10.99.0.1/24 dev zqnear") && run(in + "link set zqnear up") &&
                run(in + "link set zqfar up") && run("mkdir -p " + etc) &&
                run("printf 'nameserver 10.99.0.2\\noptions timeout:5 attempts:1\\n' > " + etc +
                    "/resolv.conf");
    }
    ~SilentResolverNamespace()
    {
        run("ip netns del " + name_ + " 2>/dev/null");
        run("rm -rf /etc/netns/" + name_);
    }
    SilentResolverNamespace(const SilentResolverNamespace &) = delete;
    SilentResolverNamespace &operator=(const SilentResolverNamespace &) = delete;
    bool made() const { return made_; }
    const std::string &name() const { return name_; }

private:
    static bool run(const std::string &command) { return system(command.c_str()) == 0; }
    std::string name_;
    bool made_ = false;
};

// Whether the process has a UDP socket aimed at the silent name server (10.99.0.2, port 53):
// a look-up is waiting on it.
bool askingTheNameServer(pid_t pid)
{
    return zinqtest::readFile("/proc/" + std::to_string(pid) + "/net/udp").find("0200630A:0035") !=
           std::string::npos;
}

// A client that names a host the daemon cannot resolve, in a process of its own that opens
// the library when told and is killed while the daemon waits for the resolver.
pid_t startDoomedClient(int go, const std::string &daemon)
{
    pid_t child = fork();
    if (child != 0) return child;
    char byte = 0;
    if (read(go, &byte, 1) != 1) _exit(2);
    zinqTransport t = 0;
    if (zinq_Open() == ZINQ_OK) zinqTransport_Create(&t, nullptr, "gone.zinq.test", daemon.c_str());
    _exit(3);
}

// Clients name hosts that the daemon cannot resolve: while the daemon waits for its resolver,
// another client's messages keep flowing; a client that goes away meanwhile is ended cleanly
// (the daemon, built with the leak checker, still stops with 0), and one that stays is refused
// once its look-up fails.
TEST(DaemonDoor, AnUnresolvableHostNameStallsNoOtherClient)
{
    if (getuid() != 0) GTEST_SKIP() << "network namespaces need root";
    SilentResolverNamespace ns;
    ASSERT_TRUE(ns.made());
    zinqtest::DaemonOptions o;
    o.prefix = {"ip", "netns", "exec", ns.name()};
    zinqtest::Daemon d(o);
    d.start();
    ASSERT_TRUE(d.waitReady()) << d.err() << d.log();
    // The daemon's loopback is its namespace's: the clients come in through its local socket.
    setenv("ZINQ_IPC_DIR", d.dir().path().c_str(), 1);
    const std::string daemon = "ipc:127.0.0.1:" + std::to_string(d.port());
    // Forked before this process has threads.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t doomed = startDoomedClient(go[0], daemon);
    ASSERT_GT(doomed, 0);
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    zinqTransport flowing = 0;
    ASSERT_EQ(zinqTransport_Create(&flowing, nullptr, nullptr, daemon.c_str()), ZINQ_OK)
        << d.log();
    auto echo = std::make_unique<Echo>(flowing, "door.flow");
    ASSERT_TRUE(echo->roundTrip(1)) << d.log();

    // The doomed client's look-up runs first; the stalled one waits behind it.
    ASSERT_EQ(write(go[1], "g", 1), 1);
    const bool asking = zinqtest::waitFor([&] { return askingTheNameServer(d.pid()); });
    EXPECT_TRUE(asking) << d.log();
    std::atomic<bool> stalledDone{false};
    zinq_status stalledStatus = ZINQ_OK;
    std::thread stalled([&] {
        zinqTransport t = 0;
        stalledStatus = zinqTransport_Create(&t, nullptr, "unanswered.zinq.test", daemon.c_str());
        if (stalledStatus == ZINQ_OK) zinqTransport_Destroy(t);
        stalledDone = true;
    });
    kill(doomed, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(doomed, &status, 0), doomed);
    if (asking) {
        EXPECT_TRUE(echo->roundTrip(20)) << d.log();
        // All came through while the look-up still waited.
        EXPECT_TRUE(askingTheNameServer(d.pid()));
        EXPECT_FALSE(stalledDone.load());
    }
    stalled.join();
    EXPECT_EQ(stalledStatus, ZINQ_NETWORK_NOT_FOUND);
    echo.reset();
    EXPECT_EQ(zinqTransport_Destroy(flowing), ZINQ_OK);
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
    unsetenv("ZINQ_IPC_DIR");
    close(go[0]);
    close(go[1]);
    EXPECT_EQ(d.stop(), 0) << d.err();
}

// A local socket that user `uid` puts in place of `path` (deleting what is there, as the owner
// of the directory may), listening until the parent closes its end of `stop`. The child's exit
// status: 1 when a client connected to it, 0 when none did, 2 when it could not take the path.
pid_t startImpersonator(uid_t uid, const std::string &path, const int ready[2], const int stop[2])
{
    const pid_t pid = fork();
    if (pid != 0) return pid;
    close(ready[0]);
    close(stop[1]);
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) _exit(2);
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0)
        _exit(2);
    if (write(ready[1], "r", 1) != 1) _exit(2);
    pollfd p[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
    for (;;) {
        if (poll(p, 2, -1) < 0 && errno != EINTR) _exit(2);
        if (p[0].revents & POLLIN) _exit(1);
        if (p[1].revents) _exit(0);
    }
}

// The directory of local sockets made first by another user: whoever owns it may delete and
// replace every socket in it. A daemon (started by root, running as 65534) and a client use it
// only when root, the daemons' user or their own user owns it; a directory of uid 1000 (mode
// 1777, as a shared one) is refused by the daemon with a line naming it and its owner, and the
// client does not connect to the socket that uid 1000 puts there.
TEST(DaemonDoor, ALocalSocketDirectoryOfAnotherUserIsRefused)
{
    if (getuid() != 0) {
        if (zinqtest::mustNotSkip()) FAIL() << "making directories of other users needs root";
        GTEST_SKIP() << "making directories of other users needs root";
    }
    struct Case {
        uid_t owner;
        bool used;
    };
    constexpr Case kCases[] = {{0, true}, {65534, true}, {1000, false}};
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    for (const Case &c : kCases) {
        SCOPED_TRACE("directory of uid " + std::to_string(c.owner));
        zinqtest::TempDir top;
        ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
        const std::string dir = top.file("ipc");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chown(dir.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
        setenv("ZINQ_IPC_DIR", dir.c_str(), 1);
        zinqtest::DaemonOptions o;
        o.prefix = {"env", "ZINQ_IPC_DIR=" + dir};
        zinqtest::Daemon d(o);
        d.start();
        ASSERT_TRUE(d.waitReady()) << d.err() << d.log();
        const std::string socketPath = dir + "/ipc." + std::to_string(d.port());
        const std::string daemon = "ipc:" + std::to_string(d.port());
        const std::string refusal = "refusing the local socket directory " + dir +
                                    ": it belongs to user " + std::to_string(c.owner);
        if (c.used) {
            EXPECT_EQ(d.log().find(refusal), std::string::npos) << d.log();
            zinqTransport t = 0;
            ASSERT_EQ(zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()), ZINQ_OK)
                << d.log();
            EXPECT_TRUE(Echo(t, "door.local").roundTrip(1)) << d.log();
            EXPECT_EQ(zinqTransport_Destroy(t), ZINQ_OK);
        } else {
            EXPECT_NE(d.log().find(refusal), std::string::npos) << d.log();
            struct stat st;
            EXPECT_NE(lstat(socketPath.c_str(), &st), 0) << "the daemon bound " << socketPath;
            // The owner of the directory puts a socket of its own where the daemon's would be.
            int ready[2], stop[2];
            ASSERT_EQ(pipe(ready), 0);
            ASSERT_EQ(pipe(stop), 0);
            const pid_t impostor = startImpersonator(c.owner, socketPath, ready, stop);
            ASSERT_GT(impostor, 0);
            close(ready[1]);
            close(stop[0]);
            char byte = 0;
            ASSERT_EQ(read(ready[0], &byte, 1), 1);
            zinqTransport t = 0;
            EXPECT_EQ(zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()),
                      ZINQ_DAEMON_NOT_CONNECTED);
            EXPECT_EQ(t, 0u);
            close(stop[1]);
            int status = -1;
            ASSERT_EQ(waitpid(impostor, &status, 0), impostor);
            EXPECT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << "the client connected to uid 1000's socket";
            close(ready[0]);
        }
        unsetenv("ZINQ_IPC_DIR");
        EXPECT_EQ(d.stop(), 0) << d.err();
    }
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
