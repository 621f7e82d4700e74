// Ports for tests and benchmarks that run daemons.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zinqtest {

// True when a socket of `type` can be bound to `port` on every address at this moment.
inline bool portFree(int type, int port)
{
    int fd = socket(AF_INET, type, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return free;
}

// A port that was free a moment ago for TCP and for UDP: the system's pick for a TCP socket
// bound to port 0, passed over while a UDP socket holds the same number. A daemon binds its
// service port for UDP too, and the reliable unicast engines of other tests take ephemeral UDP
// ports from the same range.
inline int unusedPort()
{
    for (int attempt = 0; attempt < 64; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        int port = 0;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
            port = ntohs(a.sin_port);
        if (fd >= 0) close(fd);
        if (port != 0 && portFree(SOCK_DGRAM, port)) return port;
    }
    return 0;
}

} // namespace zinqtest
