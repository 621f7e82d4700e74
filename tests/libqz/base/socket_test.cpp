/*
 * Exercises the socket helpers on real loopback sockets and compares their results with what
 * getsockopt, fcntl and getsockname say about the same descriptor. Sockets are mostly bound to
 * port 0, so the kernel picks a free port and the helper hands it back for later calls. Addresses
 * and ports stay in network byte order from end to end. Scope guards close descriptors and restore
 * the environment, which keeps one case from leaking into the next. The look-up tests at the end
 * rely on the host's own name, service and network databases.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "libqz/base/socket.h"

namespace ZINQ_TEST_UNIT {

namespace {

const zinq_ipaddr32 kLoopback = htonl(INADDR_LOOPBACK);

// A socket closed at the end of the scope.
struct Fd {
    // Negative means there is nothing to close. A test that closes the descriptor early must set
    // this to -1, or the destructor would close a number the kernel may have given to another
    // socket by then.
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
    // Two copies would close the same descriptor twice.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Gives the port in network byte order, and 0 for a socket that has not been bound yet.
zinq_ipport16 boundPort(int fd)
{
    struct sockaddr_in sa;
    socklen_t length = sizeof sa;
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &length);
    return sa.sin_port;
}

int intOption(int fd, int level, int option)
{
    // Starts at -1 so that a failed query cannot be mistaken for an option that is off.
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, level, option, &value, &length);
    return value;
}

// Sets or removes an environment variable for the life of the scope.
class EnvSetting {
public:
    EnvSetting(const char *name, const char *value) : name_(name)
    {
        // The old value is copied because the setenv below may invalidate the pointer getenv
        // returned.
        if (const char *old = getenv(name)) saved_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvSetting()
    {
        if (saved_)
            setenv(name_, saved_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char *name_;
    // Empty optional means the variable was unset, which is restored differently from a variable
    // set to an empty string.
    std::optional<std::string> saved_;
};

TEST(Socket, ValidityAndBlockingMode)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(_zinqSocket_IsValid(fd));
    EXPECT_EQ(_zinqSocket_SetBlockingMode(fd, ZINQ_FALSE), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(_zinqSocket_SetBlockingMode(fd, ZINQ_TRUE), 0);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    close(fd);
    // The number is still non-negative here, so a check of the sign alone would not pass; nothing
    // was opened since the close, so the number is not in use again.
    EXPECT_FALSE(_zinqSocket_IsValid(fd));
    EXPECT_FALSE(_zinqSocket_IsValid(-1));
    EXPECT_EQ(_zinqSocket_SetBlockingMode(fd, ZINQ_TRUE), -1);
}

TEST(Socket, KeepaliveUnlessDisabledByTheEnvironment)
{
    struct KeepaliveCase {
        const char *disable; // value of ZINQ_DISABLE_SO_KEEPALIVE, NULL for unset
        int expected;        // SO_KEEPALIVE after enabling
    };
    // Presence of the variable is what disables keepalive, not its value: even an empty string or
    // "0" leaves the option at 0.
    constexpr KeepaliveCase kCases[] = {{nullptr, 1}, {"", 0}, {"0", 0}, {"yes", 0}};
    for (const auto &c : kCases) {
        EnvSetting env("ZINQ_DISABLE_SO_KEEPALIVE", c.disable);
        Fd s(socket(AF_INET, SOCK_STREAM, 0));
        // Success is reported even when the environment keeps the option off.
        EXPECT_EQ(_zinqSocket_SetKeepaliveMode(s.fd, ZINQ_TRUE), 0);
        EXPECT_EQ(intOption(s.fd, SOL_SOCKET, SO_KEEPALIVE), c.expected)
            << (c.disable ? c.disable : "(unset)");
        if (c.expected == 1) {
            EXPECT_EQ(_zinqSocket_SetKeepaliveMode(s.fd, ZINQ_FALSE), 0);
            EXPECT_EQ(intOption(s.fd, SOL_SOCKET, SO_KEEPALIVE), 0);
        }
    }
    // Removed for this last call, so the disabling setting plays no part in the result for a bad
    // descriptor.
    EnvSetting env("ZINQ_DISABLE_SO_KEEPALIVE", nullptr);
    EXPECT_EQ(_zinqSocket_SetKeepaliveMode(-1, ZINQ_TRUE), -1);
}

TEST(Socket, BufferSizesAreLearntAndReused)
{
    struct BufferCase {
        zinq_bool isRecv;
        int option;
    };
    constexpr BufferCase kCases[] = {{ZINQ_TRUE, SO_RCVBUF}, {ZINQ_FALSE, SO_SNDBUF}};
    for (const auto &c : kCases) {
        Fd fresh(socket(AF_INET, SOCK_DGRAM, 0));
        // Read before any helper touches the socket, so it is the untouched kernel default.
        int systemDefault = intOption(fresh.fd, SOL_SOCKET, c.option);
        EXPECT_EQ(_zinqSocket_GetDefaultBufferSize(fresh.fd, c.isRecv), systemDefault);
        // The socket now has the largest size reached, as the kernel reports it (doubled).
        int largest = _zinqSocket_GetMaximumBufferSize(fresh.fd, c.isRecv);
        EXPECT_GT(largest, 0);
        EXPECT_EQ(intOption(fresh.fd, SOL_SOCKET, c.option), largest * 2);
        // A later socket gets the same.
        Fd later(socket(AF_INET, SOCK_DGRAM, 0));
        EXPECT_TRUE(_zinqSocket_SetMaximumBufferSize(later.fd, c.isRecv));
        EXPECT_EQ(intOption(later.fd, SOL_SOCKET, c.option), largest * 2);

        // A target replaces the learnt size.
        ASSERT_EQ(_zinqSocket_SetTargetMaximumBufferSize(64 * 1024), ZINQ_OK);
        Fd targeted(socket(AF_INET, SOCK_DGRAM, 0));
        EXPECT_TRUE(_zinqSocket_SetMaximumBufferSize(targeted.fd, c.isRecv));
        // Linux doubles the size it is asked for and reports the doubled figure: 65536 requested
        // reads back as 131072. The helper on the next line reports the requested 65536.
        EXPECT_EQ(intOption(targeted.fd, SOL_SOCKET, c.option), 2 * 64 * 1024);
        EXPECT_EQ(_zinqSocket_GetMaximumBufferSize(targeted.fd, c.isRecv), 64 * 1024);
        // The target belongs to no single socket or direction, so it is put back to zero before
        // the next pass.
        ASSERT_EQ(_zinqSocket_SetTargetMaximumBufferSize(0), ZINQ_OK);
        EXPECT_FALSE(_zinqSocket_SetMaximumBufferSize(-1, c.isRecv));
    }
    EXPECT_EQ(_zinqSocket_SetTargetMaximumBufferSize(-1), ZINQ_INVALID_ARG);
}

TEST(Socket, RecvMsgGivesSourceAndDestination)
{
    Fd receiver(socket(AF_INET, SOCK_DGRAM, 0));
    zinq_ipport16 port = 0;
    ASSERT_TRUE(_zinq_Bind(receiver.fd, kLoopback, 0, &port));
    Fd sender(socket(AF_INET, SOCK_DGRAM, 0));
    zinq_ipport16 senderPort = 0;
    // Binding the sender explicitly makes its port known, so the source reported by the receiver
    // can be checked.
    ASSERT_TRUE(_zinq_Bind(sender.fd, kLoopback, 0, &senderPort));
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = kLoopback;
    to.sin_port = port;

    for (int pktinfo : {0, 1}) {
        ASSERT_EQ(setsockopt(receiver.fd, IPPROTO_IP, IP_PKTINFO, &pktinfo, sizeof pktinfo), 0);
        ASSERT_EQ(sendto(sender.fd, "hello", 5, 0, reinterpret_cast<struct sockaddr *>(&to),
                         sizeof to),
                  5);
        char buffer[32];
        struct sockaddr_in from = {};
        // A marker value that shows whether the helper wrote here. With IP_PKTINFO off no
        // destination is delivered and the marker must survive; with it on, the loopback address
        // replaces it.
        zinq_ipaddr32 destination = 0xDEADBEEF;
        ASSERT_EQ(_zinqSocket_RecvMsg(receiver.fd, buffer, sizeof buffer, &from, &destination),
                  5);
        // The received bytes carry no terminator, so the length is given.
        EXPECT_EQ(std::string(buffer, 5), "hello");
        EXPECT_EQ(from.sin_addr.s_addr, kLoopback);
        EXPECT_EQ(from.sin_port, senderPort);
        EXPECT_EQ(destination, pktinfo ? kLoopback : 0xDEADBEEF);
    }
    EXPECT_EQ(_zinqSocket_RecvMsg(-1, nullptr, 0, nullptr, nullptr), -1);
}

TEST(Socket, BindFallsBackToAnEphemeralPortOnlyWhenAsked)
{
    Fd busy(socket(AF_INET, SOCK_STREAM, 0));
    zinq_ipport16 busyPort = 0;
    ASSERT_TRUE(_zinq_Bind(busy.fd, kLoopback, 0, &busyPort));
    ASSERT_NE(busyPort, 0);
    EXPECT_EQ(busyPort, boundPort(busy.fd));
    ASSERT_EQ(listen(busy.fd, 1), 0);

    Fd noOut(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_FALSE(_zinq_Bind(noOut.fd, kLoopback, 0, nullptr)); // port 0 needs the out-param
    // The refused call must leave the socket unbound, which also lets the same descriptor be used
    // for the next attempt.
    EXPECT_EQ(boundPort(noOut.fd), 0);
    EXPECT_FALSE(_zinq_Bind(noOut.fd, kLoopback, busyPort, nullptr));

    Fd fallback(socket(AF_INET, SOCK_STREAM, 0));
    zinq_ipport16 got = 0;
    // The same busy port that was refused without an out-parameter succeeds with one, because the
    // caller can then learn which port was bound instead.
    EXPECT_TRUE(_zinq_Bind(fallback.fd, kLoopback, busyPort, &got));
    EXPECT_NE(got, busyPort);
    EXPECT_EQ(got, boundPort(fallback.fd));

    // A free port is bound as asked.
    Fd probe(socket(AF_INET, SOCK_STREAM, 0));
    zinq_ipport16 freePort = 0;
    ASSERT_TRUE(_zinq_Bind(probe.fd, kLoopback, 0, &freePort));
    // The probe never had a connection, so its port can be bound again straight away.
    close(probe.fd);
    probe.fd = -1;
    Fd exact(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_TRUE(_zinq_Bind(exact.fd, kLoopback, freePort, nullptr));
    EXPECT_EQ(boundPort(exact.fd), freePort);
}

TEST(Socket, ConnectAndAccept)
{
    Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    zinq_ipport16 port = 0;
    ASSERT_TRUE(_zinq_Bind(listener.fd, kLoopback, 0, &port));
    // The kernel completes connections into this backlog before accept is called, which is why one
    // thread can play both client and server.
    ASSERT_EQ(listen(listener.fd, 4), 0);
    Fd client(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(_zinq_Connect(client.fd, kLoopback, port));
    int accepted = -1;
    zinq_ipaddr32 peer = 0;
    ASSERT_TRUE(_zinq_Accept(listener.fd, &accepted, &peer));
    Fd server(accepted);
    EXPECT_EQ(peer, kLoopback);
    // Close-on-exec keeps the accepted connection from being inherited by a program this process
    // starts.
    EXPECT_TRUE(fcntl(accepted, F_GETFD) & FD_CLOEXEC);

    Fd second(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(_zinq_Connect(second.fd, kLoopback, port));
    int again = -1;
    // The peer address is optional.
    EXPECT_TRUE(_zinq_Accept(listener.fd, &again, nullptr));
    Fd server2(again);

    EXPECT_FALSE(_zinq_Accept(-1, &again, nullptr));
    // Nothing listens on a port just released.
    Fd gone(socket(AF_INET, SOCK_STREAM, 0));
    zinq_ipport16 closedPort = 0;
    ASSERT_TRUE(_zinq_Bind(gone.fd, kLoopback, 0, &closedPort));
    close(gone.fd);
    gone.fd = -1;
    Fd refused(socket(AF_INET, SOCK_STREAM, 0));
    // A loopback port without a listener refuses at once, so this does not wait for a timeout.
    EXPECT_FALSE(_zinq_Connect(refused.fd, kLoopback, closedPort));
}

TEST(Lookup, HostNamesAndAddresses)
{
    char name[256] = {};
    ASSERT_TRUE(_zinq_GetHostName(name, sizeof name));
    EXPECT_GT(strlen(name), 0u);
    zinq_ipaddr32 address = 0;
    EXPECT_TRUE(_zinq_GetHostByName("localhost", &address));
    EXPECT_EQ(address, kLoopback);
    // A dotted address is accepted in place of a name.
    EXPECT_TRUE(_zinq_GetHostByName("127.0.0.1", &address));
    EXPECT_EQ(address, kLoopback);
    EXPECT_FALSE(_zinq_GetHostByName(nullptr, &address));
    EXPECT_FALSE(_zinq_GetHostByName("", &address));
    char back[256] = {};
    EXPECT_TRUE(_zinq_GetHostByAddr(kLoopback, back, sizeof back));
    // The name given to the loopback address differs between hosts, so only its presence is
    // checked.
    EXPECT_GT(strlen(back), 0u);
}

TEST(Lookup, Services)
{
    zinq_ipport16 port = 0;
    ASSERT_TRUE(_zinq_GetServiceByName("echo", "tcp", &port)) << "echo/tcp in the services file";
    // The echo service is port 7, and the result is in network byte order, hence htons.
    EXPECT_EQ(port, htons(7));
    EXPECT_FALSE(_zinq_GetServiceByName("no-such-service-here", "tcp", &port));
    EXPECT_FALSE(_zinq_GetServiceByName(nullptr, "tcp", &port));
    // Over-long names are refused before any look-up; 512 characters still go to one.
    EXPECT_FALSE(_zinq_GetServiceByName(std::string(513, 'e').c_str(), "tcp", &port));
    EXPECT_FALSE(_zinq_GetServiceByName(std::string(512, 'e').c_str(), "tcp", &port));
}

TEST(Lookup, NetworksFromTheDatabase)
{
    // Each entry of the networks file is found with its number, except a number 0 which
    // counts as none.
    std::ifstream file("/etc/networks");
    int checked = 0;
    std::string line;
    while (std::getline(file, line)) {
        // Cuts off a trailing comment; with no '#' find returns npos and the whole line is kept.
        // Blank and comment-only lines then fail to give two fields and are passed over.
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string name, number;
        if (!(fields >> name >> number)) continue;
        in_addr_t expected = inet_network(number.c_str());
        zinq_u32 got = 0xFFFFFFFF;
        bool found = _zinq_GetNetByName(name.c_str(), &got);
        EXPECT_EQ(found, expected != 0) << name;
        if (found) {
            EXPECT_EQ(got, expected) << name;
        }
        ++checked;
    }
    zinq_u32 got = 0;
    EXPECT_FALSE(_zinq_GetNetByName("no-such-network-here", &got));
    EXPECT_FALSE(_zinq_GetNetByName(nullptr, &got));
    // Skipping comes last so that the failing look-ups above are checked even on a host whose
    // networks file is absent or has no entries.
    if (checked == 0) GTEST_SKIP() << "no networks file entries on this host";
}

} // namespace

} // namespace ZINQ_TEST_UNIT
