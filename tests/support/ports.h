// Ports for tests and benchmarks that run daemons.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Holds `port` for this process until it ends, so that no other test program hands it out
// between our look and our daemon's bind: a lock on a file named after the port, kept open (and
// not inherited by the programs we start). False when another live test program holds it.
inline bool claimPort(int port)
{
    static const char *dir = [] {
        const mode_t old = umask(0);
        mkdir("/tmp/zinq-test-ports", 01777);
        umask(old);
        return "/tmp/zinq-test-ports";
    }();
    const std::string path = std::string(dir) + "/" + std::to_string(port);
    const mode_t old = umask(0);
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    umask(old);
    if (fd < 0) return true; // no lock to take: the bind check alone decides
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true; // the descriptor stays open: the lock lasts as long as the process
}

// A port that was free a moment ago for TCP and for UDP, below the system's ephemeral range
// (32768 and up): the daemons' own outgoing connections and the listeners they bind to port 0
// (an HTTPS listener without -https, reliable unicast engines) take ephemeral ports, and could
// take a port handed out from that range before its daemon has bound it. Successive calls
// walk the range from a place that differs per process, and a port handed out is claimed for
// the process, so parallel test programs never draw the same one.
inline int unusedPort()
{
    static std::atomic<unsigned> next{static_cast<unsigned>(getpid()) * 7919u};
    for (int attempt = 0; attempt < 4096; attempt++) {
        const int port = 20000 + static_cast<int>(next.fetch_add(13) % 12700u);
        if (portFree(SOCK_STREAM, port) && portFree(SOCK_DGRAM, port) && claimPort(port))
            return port;
    }
    return 0;
}

} // namespace zinqtest
