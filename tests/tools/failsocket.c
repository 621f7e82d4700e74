/* Preloaded into a daemon under test: breaks one of its UDP sockets when the test asks, so that
   the daemon's recovery from a failed socket can be watched from outside.

   ZINQ_FAILSOCKET_WHEN names a file the test writes: "<call> <local port> <error>", with <call>
   one of recvmsg, recvfrom, sendmsg, sendto, <local port> the port the socket is bound to (0:
   any) and <error> ENETDOWN or EBADF. The next such call on such a socket consumes the file
   (unlinks it; one caller wins) and breaks that socket: from then on every call of the four on
   it fails with that error, as a socket of a vanished device keeps failing. A socket made in its
   place, even under the same descriptor number, is a new socket and works. It can also make
   one socket option fail (ZINQ_FAILSOCKET_OPTION, at the end). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kBrokenSlots = 16 };

/* Inodes of the broken sockets and the error each fails with; a slot is claimed by a
   compare-and-swap on its inode (0: free). */
static unsigned long gBrokenInode[kBrokenSlots];
static int gBrokenError[kBrokenSlots];
static int gBrokenCount;

static unsigned long socketInode(int fd)
{
    struct stat s;
    return fstat(fd, &s) == 0 ? (unsigned long)s.st_ino : 0;
}

/* The error a broken socket fails with, 0 when `fd` is not broken. */
static int brokenError(int fd)
{
    if (__atomic_load_n(&gBrokenCount, __ATOMIC_ACQUIRE) == 0) return 0;
    unsigned long inode = socketInode(fd);
    for (int i = 0; inode != 0 && i < kBrokenSlots; i++)
        if (__atomic_load_n(&gBrokenInode[i], __ATOMIC_ACQUIRE) == inode)
            return __atomic_load_n(&gBrokenError[i], __ATOMIC_ACQUIRE);
    return 0;
}

static void breakSocket(int fd, int error)
{
    unsigned long inode = socketInode(fd);
    for (int i = 0; inode != 0 && i < kBrokenSlots; i++) {
        unsigned long empty = 0;
        __atomic_store_n(&gBrokenError[i], error, __ATOMIC_RELEASE);
        if (__atomic_compare_exchange_n(&gBrokenInode[i], &empty, inode, 0, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            __atomic_add_fetch(&gBrokenCount, 1, __ATOMIC_ACQ_REL);
            return;
        }
    }
}

static int localPort(int fd)
{
    struct sockaddr_in address;
    socklen_t length = sizeof address;
    memset(&address, 0, sizeof address);
    if (getsockname(fd, (struct sockaddr *)&address, &length) != 0 ||
        address.sin_family != AF_INET)
        return -1;
    return ntohs(address.sin_port);
}

/* Whether the test's request names this call on this socket; it is consumed when it does. */
static int requested(const char *call, int fd, int *error)
{
    const char *when = getenv("ZINQ_FAILSOCKET_WHEN");
    if (when == NULL || access(when, F_OK) != 0) return 0;
    int file = open(when, O_RDONLY | O_CLOEXEC);
    if (file < 0) return 0;
    char text[128];
    ssize_t n = read(file, text, sizeof text - 1);
    close(file);
    if (n <= 0) return 0;
    text[n] = '\0';
    char name[16], errorName[16];
    int port = 0;
    if (sscanf(text, "%15s %d %15s", name, &port, errorName) != 3 || strcmp(name, call) != 0)
        return 0;
    if (port != 0 && localPort(fd) != port) return 0;
    if (strcmp(errorName, "ENETDOWN") == 0) *error = ENETDOWN;
    else if (strcmp(errorName, "EBADF") == 0) *error = EBADF;
    else return 0;
    return unlink(when) == 0;
}

/* 0 when the call may go on; else the error it fails with. */
static int failure(const char *call, int fd)
{
    int error = brokenError(fd);
    if (error != 0) return error;
    if (!requested(call, fd, &error)) return 0;
    breakSocket(fd, error);
    return error;
}

static void *real(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

ssize_t recvmsg(int fd, struct msghdr *message, int flags)
{
    int error = failure("recvmsg", fd);
    if (error != 0) {
        errno = error;
        return -1;
    }
    ssize_t (*call)(int, struct msghdr *, int) =
        (ssize_t(*)(int, struct msghdr *, int))real("recvmsg");
    return call(fd, message, flags);
}

ssize_t recvfrom(int fd, void *buffer, size_t length, int flags, struct sockaddr *from,
                 socklen_t *fromLength)
{
    int error = failure("recvfrom", fd);
    if (error != 0) {
        errno = error;
        return -1;
    }
    ssize_t (*call)(int, void *, size_t, int, struct sockaddr *, socklen_t *) =
        (ssize_t(*)(int, void *, size_t, int, struct sockaddr *, socklen_t *))real("recvfrom");
    return call(fd, buffer, length, flags, from, fromLength);
}

ssize_t sendmsg(int fd, const struct msghdr *message, int flags)
{
    int error = failure("sendmsg", fd);
    if (error != 0) {
        errno = error;
        return -1;
    }
    ssize_t (*call)(int, const struct msghdr *, int) =
        (ssize_t(*)(int, const struct msghdr *, int))real("sendmsg");
    return call(fd, message, flags);
}

ssize_t sendto(int fd, const void *buffer, size_t length, int flags, const struct sockaddr *to,
               socklen_t toLength)
{
    int error = failure("sendto", fd);
    if (error != 0) {
        errno = error;
        return -1;
    }
    ssize_t (*call)(int, const void *, size_t, int, const struct sockaddr *, socklen_t) =
        (ssize_t(*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t))real(
            "sendto");
    return call(fd, buffer, length, flags, to, toLength);
}

/* ZINQ_FAILSOCKET_OPTION=IP_MULTICAST_LOOP: every setsockopt of that option fails with
   ENOPROTOOPT, as on a system that does not offer it. */
int setsockopt(int fd, int level, int name, const void *value, socklen_t length)
{
    const char *option = getenv("ZINQ_FAILSOCKET_OPTION");
    if (option != NULL && strcmp(option, "IP_MULTICAST_LOOP") == 0 && level == IPPROTO_IP &&
        name == IP_MULTICAST_LOOP) {
        errno = ENOPROTOOPT;
        return -1;
    }
    int (*call)(int, int, int, const void *, socklen_t) =
        (int (*)(int, int, int, const void *, socklen_t))real("setsockopt");
    return call(fd, level, name, value, length);
}
