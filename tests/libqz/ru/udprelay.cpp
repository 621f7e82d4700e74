// A UDP relay for tests.
#include "libqz/ru/udprelay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace udprelay {

namespace {

// One thread polls two non-blocking loopback sockets: what arrives on the front goes out to B from
// the back, and what arrives on the back goes to A from the front. Each datagram passes through
// relay(), which draws its fate from the seeded generator, and then through emit(), either at once
// or from held_ on a later pass of run(). The faults are shared with other threads under a mutex;
// the stop flag, blackhole flag and counter are atomics.
constexpr size_t kLargest = 65536;
// Datagrams handled per loop pass at most, and passes a held datagram waits at most.
constexpr int kBurst = 64;
constexpr int kHoldPasses = 2;
constexpr int kPollMs = 2;

int bindLoopback(zinq_ipport16 *port)
{
    // Non-blocking is required: run() reads each socket until recvfrom() fails, and a blocking
    // read would stall the other side and the stop check.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &length) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

// splitmix64: a small seeded generator of the relay thread.
double nextUnit(uint64_t &state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits over 2^53 lie in [0, 1), so a chance of 0 never hits and a chance of 1 hits
    // each time.
    return static_cast<double>(z >> 11) / static_cast<double>(1ull << 53);
}

} // namespace

Relay::Relay(zinq_ipport16 portB, Faults faults, uint64_t seed)
    : portB_(portB), faults_(faults), rng_(seed)
{
    front_ = bindLoopback(&frontPort_);
    back_ = bindLoopback(&backPort_);
    if (ok()) thread_ = std::thread([this] { run(); });
}

Relay::~Relay()
{
    // Stop, join, then close: closed earlier, a descriptor number could be reused while the thread
    // still reads from it.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (front_ >= 0) close(front_);
    if (back_ >= 0) close(back_);
}

void Relay::setFaults(Faults faults)
{
    std::lock_guard<std::mutex> guard(faultsLock_);
    faults_ = faults;
}

void Relay::emit(const uint8_t *bytes, size_t length, bool toB)
{
    zinq_ipport16 port = toB ? portB_ : portA_;
    // Until A has sent something its port is 0, and datagrams from B are dropped uncounted.
    if (port == 0) return;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // Datagrams to A leave from the front socket, those to B from the back socket.
    int fd = toB ? back_ : front_;
    if (sendto(fd, bytes, length, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) >= 0)
        forwarded_++;
}

void Relay::relay(const uint8_t *bytes, size_t length, bool toB)
{
    if (blackhole_) return;
    Faults f;
    {
        std::lock_guard<std::mutex> guard(faultsLock_);
        // Copied so that the lock is not held while sending.
        f = faults_;
    }
    if (nextUnit(rng_) < f.drop) return;
    int copies = nextUnit(rng_) < f.duplicate ? 2 : 1;
    if (nextUnit(rng_) < f.reorder) {
        // The bytes are copied because run() reuses its buffer for the next datagram. If it was
        // also drawn for doubling, one copy leaves now and the other waits.
        held_.push_back({std::vector<uint8_t>(bytes, bytes + length), toB, 0});
        if (copies == 2) emit(bytes, length, toB);
        return;
    }
    for (int i = 0; i < copies; ++i) emit(bytes, length, toB);
}

void Relay::run()
{
    std::vector<uint8_t> buffer(kLargest);
    struct pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
    while (!stop_) {
        poll(fds, 2, kPollMs);
        bool any = false;
        for (int side = 0; side < 2; ++side) {
            for (int n = 0; n < kBurst; ++n) {
                struct sockaddr_in from;
                socklen_t fromLength = sizeof from;
                ssize_t got = recvfrom(side == 0 ? front_ : back_, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<struct sockaddr *>(&from), &fromLength);
                if (got < 0) break;
                any = true;
                if (side == 0) portA_ = ntohs(from.sin_port);
                relay(buffer.data(), static_cast<size_t>(got), side == 0);
            }
        }
        // Held datagrams go out behind whatever came after them, or after a short while.
        std::vector<Held> still;
        for (auto &h : held_) {
            // A datagram held in this pass has age 0 and only ages to 1. The next pass with
            // traffic sends it; without traffic it ages to 2, then 3, and leaves on the second
            // idle pass.
            if (any && h.age > 0)
                emit(h.bytes.data(), h.bytes.size(), h.toB);
            else if (++h.age > kHoldPasses)
                emit(h.bytes.data(), h.bytes.size(), h.toB);
            else
                still.push_back(std::move(h));
        }
        held_.swap(still);
    }
}

} // namespace udprelay
