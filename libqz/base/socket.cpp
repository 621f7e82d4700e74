// IPv4 socket helpers and name look-ups.
#include "libqz/base/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// A socket buffer is enlarged to this unless a target is set or the system default is larger.
constexpr int kLargeBufferSize = 16 * 1024 * 1024;
// Work buffer of the reentrant network and service look-ups.
constexpr size_t kLookupBufferSize = 256;
constexpr size_t kLongestServiceName = 512;

// What one kind of buffer (receive or send) has reached in this process; -1 until learnt.
// Learnt by whichever thread makes the first sockets; atomics only so that threads making
// sockets later read whole values.
struct BufferSizes {
    // Picks the socket option that learnDefault and setBufferSize act on, so one code path serves
    // both directions.
    int option;                // SO_RCVBUF or SO_SNDBUF
    // Stored after halving, so it can be passed straight back to setsockopt for the next socket.
    // It holds the latest grant, which may be smaller than an earlier one.
    std::atomic<int> largest;  // effective size reached so far
    // Kept exactly as reported, without the halving applied to `largest`.
    std::atomic<int> standard; // the system's default, as getsockopt reports it
};

BufferSizes gRecvBuffers{SO_RCVBUF, -1, -1};
BufferSizes gSendBuffers{SO_SNDBUF, -1, -1};
std::atomic<int> gTargetBufferSize{0}; // 0: no target

BufferSizes &buffersOf(zinq_bool isRecvSocket) noexcept
{
    return isRecvSocket ? gRecvBuffers : gSendBuffers;
}

// Sets the buffer and reads back what the kernel granted; the kernel reports twice the
// usable size.
bool setBufferSize(int fd, int option, int size, int *effective) noexcept
{
    // Success here does not mean the full size was granted, because Linux silently caps the
    // request at a system limit. Hence the read-back: asking for 16 MiB under a limit of 212992
    // reports 425984, and the effective size becomes 212992.
    if (setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) != 0) return false;
    int reported = 0;
    socklen_t length = sizeof reported;
    if (getsockopt(fd, SOL_SOCKET, option, &reported, &length) != 0) return false;
    *effective = reported / 2;
    return true;
}

// Reads the default from a socket whose buffer is still untouched, so it has to run before the
// first setBufferSize; afterwards getsockopt would report the enlarged size. Two threads may both
// find -1 and both store, each from its own socket.
bool learnDefault(int fd, BufferSizes &sizes) noexcept
{
    if (sizes.standard.load(std::memory_order_relaxed) != -1) return true;
    int reported = 0;
    socklen_t length = sizeof reported;
    if (getsockopt(fd, SOL_SOCKET, sizes.option, &reported, &length) != 0) return false;
    sizes.standard.store(reported, std::memory_order_relaxed);
    return true;
}

// Address and port are copied without byte swapping, since callers already hold them in network
// order.
struct sockaddr_in ipv4Address(zinq_ipaddr32 address, zinq_ipport16 port) noexcept
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = port;
    return sa;
}

} // namespace

extern "C" zinq_bool _zinqSocket_IsValid(int fd) noexcept
{
    // F_GETFL has no side effect and fails on a closed descriptor. It succeeds for open files of
    // other kinds too, so this does not prove that the descriptor is a socket.
    return fd >= 0 && fcntl(fd, F_GETFL) != -1 ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" int _zinqSocket_SetBlockingMode(int fd, zinq_bool shouldBlock) noexcept
{
    // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would drop the others.
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return -1;
    flags = shouldBlock ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags);
}

extern "C" int _zinqSocket_SetKeepaliveMode(int fd, zinq_bool enable) noexcept
{
    // Looked up on every call. The 0 equals setsockopt's success value, so a caller cannot tell a
    // skipped socket from a changed one.
    if (getenv("ZINQ_DISABLE_SO_KEEPALIVE") != nullptr) return 0;
    int value = enable ? 1 : 0;
    return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value);
}

extern "C" zinq_status _zinqSocket_SetTargetMaximumBufferSize(int size) noexcept
{
    if (size < 0) return ZINQ_INVALID_ARG;
    gTargetBufferSize.store(size, std::memory_order_relaxed);
    return ZINQ_OK;
}

extern "C" zinq_bool _zinqSocket_SetMaximumBufferSize(int fd, zinq_bool isRecvSocket) noexcept
{
    BufferSizes &sizes = buffersOf(isRecvSocket);
    int effective = 0;
    // With a target set, the remembered size is neither tried nor compared. A grant below the
    // target still counts as success, and `largest` records what was granted.
    if (int target = gTargetBufferSize.load(std::memory_order_relaxed); target != 0) {
        if (!learnDefault(fd, sizes)) return ZINQ_FALSE;
        if (!setBufferSize(fd, sizes.option, target, &effective)) return ZINQ_FALSE;
        sizes.largest.store(effective, std::memory_order_relaxed);
        return ZINQ_TRUE;
    }
    // Later sockets get the size the first one reached, when the system still grants it.
    if (int largest = sizes.largest.load(std::memory_order_relaxed); largest != -1) {
        // Only an exact match ends the call here. If the system now grants less than the
        // remembered size, control falls through to the 16 MiB request, which stores the new,
        // lower result.
        if (setBufferSize(fd, sizes.option, largest, &effective) && effective == largest)
            return ZINQ_TRUE;
    }
    // Does not misread a socket already resized by the attempt above: `largest` is stored only
    // after learnDefault has succeeded, so in that case the default is known and this returns at
    // once.
    if (!learnDefault(fd, sizes)) return ZINQ_FALSE;
    // When the default already reaches 16 MiB the socket is left alone and `largest` is not
    // updated.
    if (sizes.standard.load(std::memory_order_relaxed) < kLargeBufferSize) {
        if (!setBufferSize(fd, sizes.option, kLargeBufferSize, &effective)) return ZINQ_FALSE;
        sizes.largest.store(effective, std::memory_order_relaxed);
    }
    return ZINQ_TRUE;
}

extern "C" int _zinqSocket_GetMaximumBufferSize(int fd, zinq_bool isRecvSocket) noexcept
{
    // The result is ignored: the answer is the process-wide value, so if this socket fails, a size
    // learnt from an earlier one is still returned.
    _zinqSocket_SetMaximumBufferSize(fd, isRecvSocket);
    return buffersOf(isRecvSocket).largest.load(std::memory_order_relaxed);
}

extern "C" int _zinqSocket_GetDefaultBufferSize(int fd, zinq_bool isRecvSocket) noexcept
{
    _zinqSocket_SetMaximumBufferSize(fd, isRecvSocket);
    return buffersOf(isRecvSocket).standard.load(std::memory_order_relaxed);
}

extern "C" ssize_t _zinqSocket_RecvMsg(int fd, void *buffer, size_t length,
                                       struct sockaddr_in *source,
                                       zinq_ipaddr32 *destination) noexcept
{
    // The cmsghdr member gives the byte array the alignment that the CMSG macros rely on.
    union {
        struct cmsghdr align;
        unsigned char bytes[CMSG_SPACE(sizeof(struct in_pktinfo))];
    } control;
    struct iovec data = {buffer, length};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = source;
    msg.msg_namelen = sizeof(struct sockaddr_in);
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    ssize_t received = recvmsg(fd, &msg, 0);
    if (received < 0) return -1;
    struct cmsghdr *first = CMSG_FIRSTHDR(&msg);
    // Only the first control message is examined. The length test ensures a whole in_pktinfo is
    // present before it is copied out.
    if (first != nullptr && first->cmsg_level == IPPROTO_IP && first->cmsg_type == IP_PKTINFO &&
        first->cmsg_len >= CMSG_LEN(sizeof(struct in_pktinfo))) {
        struct in_pktinfo info;
        memcpy(&info, CMSG_DATA(first), sizeof info);
        *destination = info.ipi_addr.s_addr;
    }
    return received;
}

extern "C" zinq_bool _zinq_Bind(int fd, zinq_ipaddr32 address, zinq_ipport16 port,
                                zinq_ipport16 *ephemeralPort) noexcept
{
    if (port == 0 && ephemeralPort == nullptr) return ZINQ_FALSE;
    struct sockaddr_in sa = ipv4Address(address, port);
    // Any bind error leads to the fallback, not just a port in use; the retry keeps the address
    // and changes only the port to 0.
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
        if (ephemeralPort == nullptr) return ZINQ_FALSE;
        sa.sin_port = 0;
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) return ZINQ_FALSE;
    } else if (ephemeralPort == nullptr) {
        return ZINQ_TRUE;
    }
    // Reached only with `ephemeralPort` set. The kernel's choice is known only after bind, so it
    // is read back from the socket.
    socklen_t length = sizeof sa;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &length) != 0)
        return ZINQ_FALSE;
    *ephemeralPort = sa.sin_port;
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinq_Accept(int listenFd, int *out, zinq_ipaddr32 *peer) noexcept
{
    // Checked before accepting, since a connection taken from the queue with nowhere to store its
    // descriptor would leak.
    if (out == nullptr) return ZINQ_FALSE;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    socklen_t length = sizeof sa;
    // Setting close-on-exec within the accept leaves no gap in which another thread's fork and
    // exec could inherit the descriptor. On Linux the new socket does not inherit O_NONBLOCK from
    // the listener.
    int fd = accept4(listenFd, reinterpret_cast<struct sockaddr *>(&sa), &length, SOCK_CLOEXEC);
    if (fd < 0) return ZINQ_FALSE;
    *out = fd;
    if (peer != nullptr) *peer = sa.sin_addr.s_addr;
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinq_Connect(int fd, zinq_ipaddr32 address, zinq_ipport16 port) noexcept
{
    struct sockaddr_in sa = ipv4Address(address, port);
    return connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0 ? ZINQ_TRUE
                                                                                 : ZINQ_FALSE;
}

extern "C" zinq_bool _zinq_GetHostName(char *buffer, size_t limit) noexcept
{
    return gethostname(buffer, limit) == 0 ? ZINQ_TRUE : ZINQ_FALSE;
}

extern "C" zinq_bool _zinq_GetHostByName(const char *name, zinq_ipaddr32 *out) noexcept
{
    if (name == nullptr) return ZINQ_FALSE;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Restricting results to IPv4 is what makes the sockaddr_in cast below valid. Only the first
    // address of the list is used.
    hints.ai_family = AF_INET;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return ZINQ_FALSE;
    *out = reinterpret_cast<struct sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinq_GetHostByAddr(zinq_ipaddr32 address, char *name, size_t limit) noexcept
{
    struct sockaddr_in sa = ipv4Address(address, 0);
    // With flags 0, an address that has no name is written in numeric form and still counts as
    // success.
    return getnameinfo(reinterpret_cast<struct sockaddr *>(&sa), sizeof sa, name,
                       static_cast<socklen_t>(limit), nullptr, 0, 0) == 0
               ? ZINQ_TRUE
               : ZINQ_FALSE;
}

extern "C" zinq_bool _zinq_GetNetByName(const char *name, zinq_u32 *out) noexcept
{
    if (name == nullptr) return ZINQ_FALSE;
    struct netent entry;
    struct netent *found = nullptr;
    char work[kLookupBufferSize];
    int lookupError = 0;
    // No match can come back as result 0 with a null `found`, so both are tested. An entry too
    // large for the work buffer also ends as false.
    if (getnetbyname_r(name, &entry, work, sizeof work, &found, &lookupError) != 0 ||
        found == nullptr || found->n_net == 0)
        return ZINQ_FALSE;
    *out = found->n_net;
    return ZINQ_TRUE;
}

extern "C" zinq_bool _zinq_GetServiceByName(const char *name, const char *protocol,
                                            zinq_ipport16 *out) noexcept
{
    // The scan stops after 513 characters: a 512-character name passes, while anything longer
    // yields 513 and is refused, however long it is.
    if (name == nullptr || strnlen(name, kLongestServiceName + 1) > kLongestServiceName)
        return ZINQ_FALSE;
    struct servent entry;
    struct servent *found = nullptr;
    char work[kLookupBufferSize];
    // A null `protocol` matches the service under any protocol.
    if (getservbyname_r(name, protocol, &entry, work, sizeof work, &found) != 0 ||
        found == nullptr)
        return ZINQ_FALSE;
    // s_port holds a 16-bit port in network order; anything wider is refused, not cut.
    if (found->s_port < 0 || found->s_port > 0xFFFF) return ZINQ_FALSE;
    *out = static_cast<zinq_ipport16>(found->s_port);
    return ZINQ_TRUE;
}
