// Ports for tests and benchmarks that run daemons.
#pragma once

#include <arpa/inet.h>
#include <atomic>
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

// A port that was free a moment ago for TCP and for UDP, below the system's ephemeral range
// (32768 and up): the daemons' own outgoing connections and the listeners they bind to port 0
// (an HTTPS listener without -https, reliable unicast engines) take ephemeral ports, and could
// take a port handed out from that range before its daemon has bound it. Successive calls
// walk the range from a place that differs per process, so parallel test programs rarely meet.
inline int unusedPort()
{
    static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 7919u};
    for (int attempt = 0; attempt < 4096; attempt++) {
        const int port = 20000 + static_cast<int>(next.fetch_add(13) % 12700u);
        if (portFree(SOCK_STREAM, port) && portFree(SOCK_DGRAM, port)) return port;
    }
    return 0;
}

} // namespace zinqtest
