// Client connections from the daemon's own user. See qzd/clients/peeruser.h.
#include "qzd/clients/peeruser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libqz/link/tcpsocket.h"

namespace {

// "AABBCCDD:PPPP" of /proc/net/tcp: the address as the kernel's 32-bit word, the port in
// host order.
std::string endpointText(zinq_ipaddr32 address, zinq_ipport16 port)
{
    char text[32];
    snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address),
             static_cast<unsigned>(ntohs(port)));
    return text;
}

// Gives empty text when the file cannot be opened; the search then finds no row and the peer
// counts as another user's.
std::string readTable(const char *path)
{
    std::string text;
    FILE *f = fopen(path, "r");
    if (f == nullptr) return text;
    char chunk[4096];
    size_t n = 0;
    // Bounded: the table of a busy host is large, but not without end.
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() < (64u << 20))
        text.append(chunk, n);
    fclose(f);
    return text;
}

} // namespace

extern "C" zinq_bool _qzdPeer_FindTcpOwner(const char *table, zinq_ipaddr32 address,
                                           zinq_ipport16 port, zinq_ipaddr32 peerAddress,
                                           zinq_ipport16 peerPort, zinq_u32 *uid) noexcept
{
    if (table == nullptr) return ZINQ_FALSE;
    // The peer's socket: its local end is our remote end and the other way round.
    const std::string local = endpointText(peerAddress, peerPort);
    const std::string remote = endpointText(address, port);
    for (const char *line = table; *line != '\0';) {
        const char *end = strchr(line, '\n');
        // A last line without a newline is still read, up to the terminating zero.
        const std::string text(line, end != nullptr ? static_cast<size_t>(end - line) : strlen(line));
        // Advanced before parsing, so that the `continue` below cannot loop on the same line.
        line = end != nullptr ? end + 1 : line + text.size();
        // sl local rem st queues timer retransmits uid ...
        char sl[32], l[32], r[32], st[8], queues[40], timer[40], retr[16];
        unsigned long owner = 0;
        // The widths keep each token inside its array. The table's heading row has a word where
        // the uid belongs, converts only seven fields and is skipped.
        if (sscanf(text.c_str(), "%31s %31s %31s %7s %39s %39s %15s %lu", sl, l, r, st, queues,
                   timer, retr, &owner) != 8)
            continue;
        if (local == l && remote == r) {
            *uid = static_cast<zinq_u32>(owner);
            return ZINQ_TRUE;
        }
    }
    return ZINQ_FALSE;
}

// Every failure on the way answers false, so a peer that cannot be identified is treated as a
// foreign one.
extern "C" zinq_bool _qzdPeer_IsDaemonUser(_zinqIPQ link) noexcept
{
    _zinqTcpSocket socket = link != nullptr ? _zinqIPQ_GetSocket(link) : nullptr;
    if (socket == nullptr || socket->socket < 0) return ZINQ_FALSE;
    const int fd = socket->socket;
    const uid_t self = geteuid();
    if (socket->isLocal) {
        struct ucred peer = {};
        socklen_t size = sizeof peer;
        // The kernel recorded these credentials when the connection was made; the peer cannot
        // change them by what it sends.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return ZINQ_FALSE;
        return peer.uid == self ? ZINQ_TRUE : ZINQ_FALSE;
    }
    sockaddr_in mine = {}, theirs = {};
    socklen_t mineSize = sizeof mine, theirsSize = sizeof theirs;
    // Only IPv4 goes on, since the table read below lists IPv4 sockets alone.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &mineSize) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&theirs), &theirsSize) != 0 ||
        mine.sin_family != AF_INET || theirs.sin_family != AF_INET)
        return ZINQ_FALSE;
    // The table covers this process's network namespace, so a peer outside it has no row and
    // yields false.
    const std::string table = readTable("/proc/self/net/tcp");
    zinq_u32 owner = 0;
    if (!_qzdPeer_FindTcpOwner(table.c_str(), mine.sin_addr.s_addr, mine.sin_port,
                               theirs.sin_addr.s_addr, theirs.sin_port, &owner))
        return ZINQ_FALSE;
    return owner == self ? ZINQ_TRUE : ZINQ_FALSE;
}
