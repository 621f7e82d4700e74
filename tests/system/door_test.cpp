// The daemons' door, through libzinq against the real programs: which programs let a plain
// client in at all, and how many unfinished handshakes a daemon holds.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/dispatch.h"
#include "zinq/zinq.h"

namespace {

using zinqtest::dispatchUntil;

void count(zinqEvent, zinqMsg, void *closure)
{
    ++*static_cast<int *>(closure);
}

zinq_status publish(zinqTransport t, const char *subject)
{
    zinqMsg m = nullptr;
    if (zinqMsg_Create(&m) != ZINQ_OK) return ZINQ_NO_MEMORY;
    zinq_status s = zinqMsg_SetSendSubject(m, subject);
    if (s == ZINQ_OK) s = zinqTransport_Send(t, m);
    zinqMsg_Destroy(m);
    return s;
}

// The secure programs have no security of their own yet: without it they must refuse every
// client, never let one in unauthenticated. The plain daemon takes the same client and carries
// its messages.
TEST(DaemonDoor, SecureProgramsRefuseEveryPlainClient)
{
    struct Case {
        const char *program;
        zinq_status status;
    };
    constexpr Case kCases[] = {
        {"qzd", ZINQ_OK},
        {"qzsd", ZINQ_NOT_PERMITTED},
        {"qzsrd", ZINQ_NOT_PERMITTED},
        {"qzsd-pgm", ZINQ_NOT_PERMITTED},
        {"qzsrd-pgm", ZINQ_NOT_PERMITTED},
    };
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.program);
        zinqtest::TempDir storeDir;
        chmod(storeDir.path().c_str(), 0777);
        zinqtest::DaemonOptions o;
        o.program = c.program;
        if (std::string(c.program).rfind("qzd", 0) != 0) o.args = {"-store", storeDir.file("s.db")};
        zinqtest::Daemon d(o);
        d.start();
        ASSERT_TRUE(d.waitReady()) << d.err() << d.log();
        const std::string daemon = "tcp:127.0.0.1:" + std::to_string(d.port());
        zinqTransport t = 0;
        ASSERT_EQ(zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()), c.status)
            << d.log();
        if (c.status == ZINQ_OK) {
            zinqQueue queue = 0;
            ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
            int got = 0;
            zinqEvent e = 0;
            ASSERT_EQ(zinqEvent_CreateListener(&e, queue, count, t, "door.test", &got), ZINQ_OK);
            ASSERT_EQ(publish(t, "door.test"), ZINQ_OK);
            EXPECT_TRUE(dispatchUntil(queue, [&] { return got == 1; })) << d.log();
            EXPECT_EQ(zinqTransport_Destroy(t), ZINQ_OK);
            zinqQueue_DestroyEx(queue, nullptr, nullptr);
        } else {
            // Refused: nothing was made that could send.
            EXPECT_EQ(t, 0u);
            EXPECT_EQ(publish(t, "door.test"), ZINQ_INVALID_TRANSPORT);
        }
        EXPECT_EQ(d.stop(), 0) << d.err();
    }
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
        zinqQueue queue = 0;
        ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
        int got = 0;
        zinqEvent e = 0;
        ASSERT_EQ(zinqEvent_CreateListener(&e, queue, count, t, "door.test", &got), ZINQ_OK);
        for (int i = 0; i < 10; i++) ASSERT_EQ(publish(t, "door.test"), ZINQ_OK);
        EXPECT_TRUE(dispatchUntil(queue, [&] { return got == 10; })) << d.log();
        EXPECT_EQ(zinqTransport_Destroy(t), ZINQ_OK);
        zinqQueue_DestroyEx(queue, nullptr, nullptr);
        for (int fd : silent) close(fd);
        EXPECT_EQ(d.stop(), 0) << d.err();
    }
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

} // namespace
