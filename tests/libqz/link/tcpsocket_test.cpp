/*
 * Exercises the send vector, the error mappings, local path building and the sockets themselves
 * over loopback TCP and local paths. TcpSocketTest runs its tests once per transport; the others
 * pick one themselves. Callbacks run on the library's I/O thread and share stack objects with the
 * test through atomics or a mutex, so a test waits for their effects and stops them before those
 * objects go away. Local path tests work in a directory from IpcDir and look at the file system
 * directly to see what the library made, kept or deleted.
 */
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "libqz/link/link_support.h"
#include "libqz/link/tcpsocket.h"

namespace ZINQ_TEST_UNIT {

using namespace linktest;

namespace {

// The send vector.

TEST(SocketVector, GrowsByDoublingAndKeepsOneEntryFree)
{
    // With capacity 4, three entries fit without growth. A fourth would use the last free entry,
    // so the capacity doubles to 8 on that call.
    _zinqSocketVector v = _zinqSocketVector_Create(4);
    ASSERT_NE(v, nullptr);
    char data[10];
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(_zinqSocketVector_Add(v, data + i, 1));
    EXPECT_EQ(v->nA, 4u);
    ASSERT_TRUE(_zinqSocketVector_Add(v, data + 3, 2));
    EXPECT_EQ(v->nA, 8u);
    EXPECT_EQ(v->nU, 4u);
    // Three entries of 1 byte and one of 2 make 5 bytes in 4 entries.
    EXPECT_EQ(v->nB, 5u);
    // The vector points at the caller's memory, so that memory has to outlive the vector's use.
    EXPECT_EQ(v->va[3].iov_base, data + 3);
    _zinqSocketVector_Destroy(v);
}

// One call of RemoveBytes and the state it must leave, as after a write that took `bytes` bytes.
struct RemoveBytesCase {
    zinq_u32 bytes;
    zinq_u32 removed;     // whole entries removed
    zinq_u32 leftEntries; // entries in use afterwards
    zinq_u32 leftBytes;
    zinq_u32 firstOffset; // where the first entry left now starts in `data`
};
// Entries of 3, 5 and 7 bytes over data[0..15).
constexpr RemoveBytesCase kRemoveBytes[] = {
    {0, 0, 3, 15, 0},  {2, 0, 3, 13, 2},  {3, 1, 2, 12, 3},
    {4, 1, 2, 11, 4},  {8, 2, 1, 7, 8},   {14, 2, 1, 1, 14},
    {15, 3, 0, 0, 0},  {99, 3, 0, 0, 0},
};

// Taking 4 bytes removes the entry of 3 and moves the next one on by 1: it starts at offset 4,
// with 11 bytes left in 2 entries. Taking 14 leaves the last byte of the third entry. Asking for
// 99, more than the 15 held, just empties the vector.
TEST(SocketVector, RemoveBytesAdvancesThePartlyWrittenEntry)
{
    char data[15];
    for (const auto &c : kRemoveBytes) {
        // Capacity 2 is too small for three entries, so these vectors have also grown before bytes
        // are removed.
        _zinqSocketVector v = _zinqSocketVector_Create(2);
        ASSERT_TRUE(_zinqSocketVector_Add(v, data, 3));
        ASSERT_TRUE(_zinqSocketVector_Add(v, data + 3, 5));
        ASSERT_TRUE(_zinqSocketVector_Add(v, data + 8, 7));
        EXPECT_EQ(_zinqSocketVector_RemoveBytes(v, c.bytes), c.removed) << c.bytes;
        EXPECT_EQ(v->nU, c.leftEntries) << c.bytes;
        EXPECT_EQ(v->nB, c.leftBytes) << c.bytes;
        // An empty vector has no first entry to look at, so firstOffset means nothing in the last
        // two rows.
        if (v->nU != 0) {
            EXPECT_EQ(v->va[0].iov_base, data + c.firstOffset) << c.bytes;
            // The running total nB has to agree with the entry lengths, including the one that was
            // shortened.
            zinq_u32 sum = 0;
            for (zinq_u32 i = 0; i < v->nU; ++i) sum += static_cast<zinq_u32>(v->va[i].iov_len);
            EXPECT_EQ(sum, c.leftBytes) << c.bytes;
        }
        _zinqSocketVector_Destroy(v);
    }
}

TEST(SocketVector, RemoveEntriesMovesTheRestToTheFront)
{
    char data[6];
    _zinqSocketVector v = _zinqSocketVector_Create(8);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(_zinqSocketVector_Add(v, data + 2 * i, 2));
    // Dropping two of three entries brings the third, at data + 4, to index 0.
    _zinqSocketVector_Remove(v, 2);
    EXPECT_EQ(v->nU, 1u);
    EXPECT_EQ(v->nB, 2u);
    EXPECT_EQ(v->va[0].iov_base, data + 4);
    // One entry is left, so a count of 5 is too large and has to be cut to what is there.
    _zinqSocketVector_Remove(v, 5);
    EXPECT_EQ(v->nU, 0u);
    EXPECT_EQ(v->nB, 0u);
    _zinqSocketVector_Destroy(v);
}

// Error and status mapping.

struct ErrnoCase {
    int osError;
    _zinqTcpSocketError error;
};
// Several system errors share one result. EPIPE, ECONNRESET and even 0 come out as FAIL, so
// mapping an errno of 0 does not mean success.
constexpr ErrnoCase kErrnos[] = {
    {EBADF, ZINQTCPSOCKET_BADFD},       {ENETDOWN, ZINQTCPSOCKET_BADFD},
    {EAGAIN, ZINQTCPSOCKET_WOULDBLOCK}, {EINPROGRESS, ZINQTCPSOCKET_WOULDBLOCK},
    {ENOMEM, ZINQTCPSOCKET_NOMEMORY},   {ENOSR, ZINQTCPSOCKET_NOMEMORY},
    {ENOBUFS, ZINQTCPSOCKET_NOMEMORY},  {EMFILE, ZINQTCPSOCKET_FDLIMIT},
    {ECONNREFUSED, ZINQTCPSOCKET_CONNREFUSED}, {EPIPE, ZINQTCPSOCKET_FAIL},
    {ECONNRESET, ZINQTCPSOCKET_FAIL},   {0, ZINQTCPSOCKET_FAIL},
};

TEST(TcpSocket, MapsErrnoToResults)
{
    for (const auto &c : kErrnos)
        EXPECT_EQ(_zinqTcpSocket_MapError(c.osError), c.error) << c.osError;
}

struct StatusCase {
    _zinqTcpSocketError error;
    zinq_status status;
};
// WOULDBLOCK, NOTCONNECTED, FAIL and BADFD share ZINQ_IO_FAILED, so a caller that needs to tell
// them apart must look at the socket result, not the status.
constexpr StatusCase kStatuses[] = {
    {ZINQTCPSOCKET_OK, ZINQ_OK},
    {ZINQTCPSOCKET_INVALID, ZINQ_INVALID_ARG},
    {ZINQTCPSOCKET_WOULDBLOCK, ZINQ_IO_FAILED},
    {ZINQTCPSOCKET_NOTCONNECTED, ZINQ_IO_FAILED},
    {ZINQTCPSOCKET_FAIL, ZINQ_IO_FAILED},
    {ZINQTCPSOCKET_NOMEMORY, ZINQ_NO_MEMORY},
    {ZINQTCPSOCKET_FDLIMIT, ZINQ_SOCKET_LIMIT},
    {ZINQTCPSOCKET_BADFD, ZINQ_IO_FAILED},
    {ZINQTCPSOCKET_CONNREFUSED, ZINQ_OS_ERROR},
};

TEST(TcpSocket, MapsResultsToStatuses)
{
    for (const auto &c : kStatuses)
        EXPECT_EQ(_zinqTcpSocket_MapStatus(c.error), c.status) << c.error;
}

// Local socket paths.

struct PathCase {
    const char *dir; // ZINQ_IPC_DIR, NULL for none
    const char *name;
    // Size of the caller's buffer, counting the terminating zero.
    zinq_u32 length;
    zinq_status status;
    const char *path;
};
// What follows the last colon is the name, so "ipc:7500" and "7500" give the same path.
// "/tmp/quillix/ipc.7500" has 21 characters and needs 22 bytes with its terminator, which is why
// 21 fails and 22 works.
constexpr PathCase kPaths[] = {
    {nullptr, "ipc:7500", 128, ZINQ_OK, "/tmp/quillix/ipc.7500"},
    {nullptr, "7500", 128, ZINQ_OK, "/tmp/quillix/ipc.7500"},
    {nullptr, "host:ipc:7501", 128, ZINQ_OK, "/tmp/quillix/ipc.7501"},
    {"/var/run/q", "ipc:x", 128, ZINQ_OK, "/var/run/q/ipc.x"},
    {nullptr, "ipc:7500", 21, ZINQ_OS_ERROR, nullptr},
    {nullptr, "ipc:7500", 22, ZINQ_OK, "/tmp/quillix/ipc.7500"},
    {nullptr, nullptr, 128, ZINQ_INVALID_ARG, nullptr},
};

TEST(TcpSocket, BuildsLocalPathsBehindTheLocalDirectory)
{
    for (const auto &c : kPaths) {
        // Set before the call, because the path is built from the environment of that moment.
        EnvSetting dir("ZINQ_IPC_DIR", c.dir);
        char path[128];
        EXPECT_EQ(_zinqTcpSocket_BuildLocalPath(path, c.length, c.name), c.status)
            << (c.name ? c.name : "NULL") << " in " << c.length;
        // After a failure the buffer's content is left unchecked, so callers should not rely on
        // it.
        if (c.path != nullptr) {
            EXPECT_STREQ(path, c.path);
        }
    }
}

// Sockets on loopback, TCP and local alike.

class TcpSocketTest : public OpenLibrary, public ::testing::WithParamInterface<bool> {
protected:
    // The test parameter: false for TCP, true for a local socket.
    bool local() const { return GetParam(); }
    std::string path() const { return ipc_.socketPath("t"); }
    IpcDir ipc_;
};

// Gives the two runs readable names, so that a failure shows which transport it came from.
INSTANTIATE_TEST_SUITE_P(Kinds, TcpSocketTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Local" : "Tcp"; });

// Types 5 and 9 are refused before a socket exists, so the pointer stays null. A plain socket
// starts out open with Nagle's algorithm turned off, and waiting on it without a connect gives
// ZINQ_EOF.
TEST_F(OpenLibrary, CreationRefusesUnknownPlugins)
{
    _zinqTcpSocket s = nullptr;
    EXPECT_EQ(_zinqTcpSocket_CreateConnect(&s, 5, ZINQ_ID_EVM_IO_QUEUE, ZINQ_FALSE),
              ZINQTCPSOCKET_INVALID);
    EXPECT_EQ(_zinqTcpSocket_CreateListen(&s, 9, ZINQ_ID_EVM_IO_QUEUE, ZINQ_FALSE),
              ZINQTCPSOCKET_INVALID);
    EXPECT_EQ(s, nullptr);
    ASSERT_EQ(_zinqTcpSocket_CreateConnect(&s, 0, ZINQ_ID_EVM_IO_QUEUE, ZINQ_FALSE),
              ZINQTCPSOCKET_OK);
    EXPECT_EQ(s->status, ZINQTCPSOCKET_OPEN);
    int nodelay = 0;
    socklen_t length = sizeof nodelay;
    getsockopt(s->socket, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length);
    EXPECT_EQ(nodelay, 1);
    EXPECT_EQ(_zinqTcpSocket_WaitForConnectionComplete(s, 0), ZINQ_EOF);
    _zinqTcpSocket_Destroy(s);
}

TEST_F(OpenLibrary, BindRecordsTheEphemeralPortAndFallsBackWhenAllowed)
{
    _zinqTcpSocket a = nullptr, b = nullptr, c = nullptr;
    ASSERT_EQ(_zinqTcpSocket_CreateListen(&a, 0, ZINQ_ID_EVM_IO_QUEUE, ZINQ_FALSE), 0);
    // Port 0 asks the kernel to choose, and boundPort must hold the port it really chose.
    ASSERT_EQ(_zinqTcpSocket_BindInet(a, kLoopback, 0, ZINQ_FALSE), ZINQTCPSOCKET_OK);
    EXPECT_NE(a->boundPort, 0);
    // Linux can let two sockets share a port through SO_REUSEADDR while neither listens, so `a`
    // has to listen before the others try its port.
    ASSERT_EQ(_zinqTcpSocket_Listen(a), ZINQTCPSOCKET_OK);

    // The port is taken by a listener: refused without fallback, an ephemeral one with it.
    ASSERT_EQ(_zinqTcpSocket_CreateListen(&b, 0, ZINQ_ID_EVM_IO_QUEUE, ZINQ_FALSE), 0);
    EXPECT_EQ(_zinqTcpSocket_BindInet(b, kLoopback, a->boundPort, ZINQ_FALSE), ZINQTCPSOCKET_FAIL);
    EXPECT_EQ(b->lastOsError, EADDRINUSE);
    EXPECT_FALSE(b->bound);
    ASSERT_EQ(_zinqTcpSocket_CreateListen(&c, 0, ZINQ_ID_EVM_IO_QUEUE, ZINQ_FALSE), 0);
    EXPECT_EQ(_zinqTcpSocket_BindInet(c, kLoopback, a->boundPort, ZINQ_TRUE), ZINQTCPSOCKET_OK);
    EXPECT_NE(c->boundPort, 0);
    EXPECT_NE(c->boundPort, a->boundPort);
    // bindPort keeps the port that was asked for, boundPort the one that was obtained; after a
    // fallback they differ.
    EXPECT_EQ(c->bindPort, a->boundPort);
    // A listener that is not bound cannot listen.
    EXPECT_EQ(_zinqTcpSocket_Listen(b), ZINQTCPSOCKET_INVALID);
    for (auto *s : {a, b, c}) _zinqTcpSocket_Destroy(s);
}

// Event-driven accept, connect and transfer: the listener's read callback accepts on the I/O
// thread, the accepted socket's read callback collects what arrives.
struct Collector {
    // Guards the three fields below, which callbacks write while the test reads them.
    std::mutex lock;
    std::string bytes;
    bool gone = false;
    // Filled in by acceptRead; the test destroys this socket itself at the end.
    _zinqTcpSocket accepted = nullptr;
};

// At the end of the stream it records the fact and removes itself, since a closed connection stays
// readable and could keep calling it.
void collectRead(_zinqTcpSocket s, void *closure)
{
    auto *c = static_cast<Collector *>(closure);
    char buffer[4096];
    zinq_u32 n = 0;
    _zinqTcpSocketError e = _zinqTcpSocket_Recv(s, buffer, sizeof buffer, &n);
    std::lock_guard<std::mutex> g(c->lock);
    if (e == ZINQTCPSOCKET_OK) c->bytes.append(buffer, n);
    if (e == ZINQTCPSOCKET_NOTCONNECTED) {
        c->gone = true;
        _zinqTcpSocket_ClearReadAvailableEx(s, nullptr);
    }
}

void acceptRead(_zinqTcpSocket listener, void *closure)
{
    auto *c = static_cast<Collector *>(closure);
    _zinqTcpSocket s = nullptr;
    // Any result other than OK leaves the listener's callback in place for the next event.
    if (_zinqTcpSocket_Accept(listener, &s, ZINQ_ID_EVM_IO_QUEUE) != ZINQTCPSOCKET_OK) return;
    {
        // Stored before the reader is set, so once the test sees bytes it can also rely on finding
        // the accepted socket.
        std::lock_guard<std::mutex> g(c->lock);
        c->accepted = s;
    }
    _zinqTcpSocket_SetReadAvailable(s, collectRead, c);
}

TEST_P(TcpSocketTest, AcceptsConnectsAndTransfersOnEvents)
{
    Collector c;
    Endpoint where;
    _zinqTcpSocket l = listenOn(local(), 0, path(), &where);
    ASSERT_EQ(_zinqTcpSocket_SetReadAvailable(l, acceptRead, &c), ZINQ_OK);

    _zinqTcpSocket s = nullptr;
    ASSERT_EQ(_zinqTcpSocket_CreateConnect(&s, 0, ZINQ_ID_EVM_IO_QUEUE, local()), 0);
    _zinqTcpSocketError e = startConnect(s, where);
    // A connect may finish at once or be left pending, and both are fine, as the wait below covers
    // either.
    ASSERT_TRUE(e == ZINQTCPSOCKET_OK || e == ZINQTCPSOCKET_WOULDBLOCK);
    ASSERT_EQ(_zinqTcpSocket_WaitForConnectionComplete(s, 20), ZINQ_OK);
    EXPECT_EQ(statusOf(s), ZINQTCPSOCKET_CONNECTED);

    const std::string text = "the quick brown fox";
    zinq_u32 sent = 0;
    ASSERT_EQ(_zinqTcpSocket_Send(s, text.data(), static_cast<zinq_u32>(text.size()), &sent), 0);
    EXPECT_EQ(sent, text.size());
    // The text may arrive over several callbacks, so the collected bytes are compared as a whole
    // under the lock.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(c.lock);
        return c.bytes == text;
    }));
    EXPECT_EQ(_zinqTcpSocket_GetStats(s, ZINQTCPSOCKET_OUTBYTES), text.size());
    _zinqTcpSocket accepted;
    {
        std::lock_guard<std::mutex> g(c.lock);
        accepted = c.accepted;
    }
    EXPECT_EQ(_zinqTcpSocket_GetStats(accepted, ZINQTCPSOCKET_INBYTES), text.size());
    if (!local()) {
        EXPECT_EQ(accepted->connectAddress, kLoopback);
        EXPECT_EQ(accepted->type, ZINQTCPSOCKET_ACCEPT);
    }

    // The peer closes: the reader meets NOTCONNECTED; the status stays until it closes.
    _zinqTcpSocket_Destroy(s);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(c.lock);
        return c.gone;
    }));
    EXPECT_EQ(statusOf(accepted), ZINQTCPSOCKET_CONNECTED);
    zinq_u32 n = 0;
    char byte;
    // The end of the stream can be met more than once: the callback has already seen it, and a
    // direct receive reports it again.
    EXPECT_EQ(_zinqTcpSocket_Recv(accepted, &byte, 1, &n), ZINQTCPSOCKET_NOTCONNECTED);
    // The callbacks hold a pointer to `c` on this stack, so they are stopped before the sockets
    // are destroyed and the function returns.
    stopCallbacks(accepted);
    stopCallbacks(l);
    _zinqTcpSocket_Destroy(accepted);
    _zinqTcpSocket_Destroy(l);
}

// A failure may come from the connect call itself or afterwards. A pending connect ends as
// DISCONNECTED with the system error recorded, while one refused at once leaves the socket OPEN.
TEST_P(TcpSocketTest, ConnectToNobodyFails)
{
    Endpoint where;
    where.local = local();
    if (local()) {
        where.path = path();
    } else {
        // A port that was just free: bound, then closed.
        _zinqTcpSocket probe = nullptr;
        ASSERT_EQ(_zinqTcpSocket_CreateListen(&probe, 0, ZINQ_ID_EVM_IO_QUEUE, ZINQ_FALSE), 0);
        ASSERT_EQ(_zinqTcpSocket_BindInet(probe, kLoopback, 0, ZINQ_FALSE), 0);
        where.port = probe->boundPort;
        _zinqTcpSocket_Destroy(probe);
    }
    _zinqTcpSocket s = nullptr;
    ASSERT_EQ(_zinqTcpSocket_CreateConnect(&s, 0, ZINQ_ID_EVM_IO_QUEUE, local()), 0);
    _zinqTcpSocketError e = startConnect(s, where);
    if (e == ZINQTCPSOCKET_WOULDBLOCK) {
        // The outcome comes from the socket's pending error.
        EXPECT_EQ(_zinqTcpSocket_WaitForConnectionComplete(s, 20), ZINQ_EOF);
        EXPECT_EQ(statusOf(s), ZINQTCPSOCKET_DISCONNECTED);
        EXPECT_EQ(s->lastOsError, ECONNREFUSED);
    } else {
        EXPECT_TRUE(e == ZINQTCPSOCKET_CONNREFUSED || e == ZINQTCPSOCKET_FAIL) << e;
        EXPECT_EQ(statusOf(s), ZINQTCPSOCKET_OPEN);
    }
    zinq_u32 n = 0;
    // Either way a send reports NOTCONNECTED and not WOULDBLOCK, so a caller does not go on
    // waiting for a dead socket.
    EXPECT_EQ(_zinqTcpSocket_Send(s, "x", 1, &n), ZINQTCPSOCKET_NOTCONNECTED);
    _zinqTcpSocket_Destroy(s);
}

// Shows the bind address from the other end: the server records where the connection came from. An
// address that cannot be parsed is ignored, just like an unset one.
TEST_F(OpenLibrary, BindAddressChoosesTheLocalSideOfConnects)
{
    struct Case {
        const char *bindAddr;
        const char *expectedPeer;
    };
    constexpr Case kCases[] = {
        {"127.0.0.2", "127.0.0.2"}, {"not an address", "127.0.0.1"}, {nullptr, "127.0.0.1"}};
    for (const auto &c : kCases) {
        EnvSetting env("ZINQ_BINDADDR", c.bindAddr);
        Pair p;
        connectPair(p, false, "");
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &p.server->connectAddress, text, sizeof text);
        EXPECT_STREQ(text, c.expectedPeer) << (c.bindAddr ? c.bindAddr : "unset");
    }
}

// Switching keep-alive on reports OK in both rounds; asking the kernel shows whether the variable
// suppressed it.
TEST_F(OpenLibrary, KeepAliveUnlessDisabled)
{
    for (const char *disable : {static_cast<const char *>(nullptr), "1"}) {
        EnvSetting env("ZINQ_DISABLE_SO_KEEPALIVE", disable);
        _zinqTcpSocket s = nullptr;
        ASSERT_EQ(_zinqTcpSocket_CreateConnect(&s, 0, ZINQ_ID_EVM_IO_QUEUE, ZINQ_FALSE), 0);
        EXPECT_EQ(_zinqTcpSocket_SetKeepaliveMode(s, ZINQ_TRUE), ZINQTCPSOCKET_OK);
        // Starts at -1, so a getsockopt that fails cannot pass for either expected value.
        int on = -1;
        socklen_t length = sizeof on;
        getsockopt(s->socket, SOL_SOCKET, SO_KEEPALIVE, &on, &length);
        EXPECT_EQ(on, disable == nullptr ? 1 : 0);
        _zinqTcpSocket_Destroy(s);
    }
}

struct CountingReader {
    std::atomic<int> calls{0};
};

// Leaves the data unread on purpose, so the test can still peek at and receive the buffered bytes
// afterwards.
void countRead(_zinqTcpSocket, void *closure)
{
    static_cast<CountingReader *>(closure)->calls++;
}

// Takes the socket's lock because the I/O thread may be filling the read-ahead buffer at the same
// time.
zinq_u32 buffered(_zinqTcpSocket s)
{
    __zinqTcpSocket_Lock(s);
    zinq_u32 n = s->readAheadBufferBytes;
    __zinqTcpSocket_Unlock(s);
    return n;
}

// With a threshold of 12, the buffer grows to 5, then 5 + 6 = 11, both too few to run the reader;
// the "!" makes 12 and releases it.
TEST_P(TcpSocketTest, ReadThresholdHoldsTheCallbackUntilEnoughIsBuffered)
{
    Pair p;
    connectPair(p, local(), path());
    CountingReader reader;
    ASSERT_EQ(_zinqTcpSocket_SetReadThreshold(p.server, 12), ZINQ_OK);
    ASSERT_EQ(_zinqTcpSocket_SetReadAvailable(p.server, countRead, &reader), ZINQ_OK);
    zinq_u32 n = 0;
    ASSERT_EQ(_zinqTcpSocket_Send(p.client, "hello", 5, &n), 0);
    // Waits until the bytes are buffered before checking for no calls; otherwise a count of 0
    // could just mean that nothing had arrived yet.
    ASSERT_TRUE(waitUntil([&] { return buffered(p.server) == 5; }));
    EXPECT_EQ(reader.calls.load(), 0);
    ASSERT_EQ(_zinqTcpSocket_Send(p.client, " world", 6, &n), 0);
    ASSERT_TRUE(waitUntil([&] { return buffered(p.server) == 11; }));
    EXPECT_EQ(reader.calls.load(), 0);
    ASSERT_EQ(_zinqTcpSocket_Send(p.client, "!", 1, &n), 0);
    ASSERT_TRUE(waitUntil([&] { return reader.calls.load() > 0; }));
    stopCallbacks(p.server);
    char text[13] = {};
    char peeked[4] = {};
    // Peeking takes nothing out: the receive after it still returns the full 12 bytes, starting
    // with the same "hel".
    ASSERT_EQ(_zinqTcpSocket_Peek(p.server, peeked, 3, &n), 0);
    EXPECT_EQ(std::string(peeked, n), "hel");
    ASSERT_EQ(_zinqTcpSocket_Recv(p.server, text, 12, &n), 0);
    EXPECT_EQ(std::string(text, n), "hello world!");
}

// A read callback that waits inside until the test lets it go.
struct Gate {
    // Guards `inside` and `open`, the two flags on which callback and test wait for each other.
    std::mutex lock;
    std::condition_variable cv;
    bool inside = false;
    bool open = false;
    std::atomic<int> completions{0};
};

// Takes the byte off the socket first, then announces that it is inside and blocks. The I/O thread
// stays held here until the test opens the gate.
void gatedRead(_zinqTcpSocket s, void *closure)
{
    auto *g = static_cast<Gate *>(closure);
    char buffer[64];
    zinq_u32 n;
    _zinqTcpSocket_Recv(s, buffer, sizeof buffer, &n);
    std::unique_lock<std::mutex> l(g->lock);
    g->inside = true;
    g->cv.notify_all();
    g->cv.wait(l, [&] { return g->open; });
}

// Counts how often the library reports that a cleared callback has finished.
void gateComplete(_zinqTcpSocket, void *closure)
{
    static_cast<Gate *>(closure)->completions++;
}

TEST_P(TcpSocketTest, ClearingWaitsForTheRunningCallback)
{
    Pair p;
    connectPair(p, local(), path());
    Gate gate;
    ASSERT_EQ(_zinqTcpSocket_SetReadAvailable(p.server, gatedRead, &gate), ZINQ_OK);
    zinq_u32 n = 0;
    ASSERT_EQ(_zinqTcpSocket_Send(p.client, "x", 1, &n), 0);
    {
        std::unique_lock<std::mutex> l(gate.lock);
        // The callback must be known to be running before it is cleared; clearing it too early
        // would test the idle case instead.
        ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(20), [&] { return gate.inside; }));
    }
    // Cleared while it runs: the completion waits for its return.
    EXPECT_EQ(_zinqTcpSocket_ClearReadAvailableEx(p.server, gateComplete), ZINQ_OK);
    EXPECT_EQ(gate.completions.load(), 0);
    {
        // Changed under the lock, so the waiting callback cannot miss it between testing the flag
        // and going to sleep. The gate stays open from here on.
        std::lock_guard<std::mutex> l(gate.lock);
        gate.open = true;
    }
    gate.cv.notify_all();
    ASSERT_TRUE(waitUntil([&] { return gate.completions.load() == 1; }));

    // Cleared while idle: at once. Not set: refused.
    ASSERT_EQ(_zinqTcpSocket_SetReadAvailable(p.server, gatedRead, &gate), ZINQ_OK);
    EXPECT_EQ(_zinqTcpSocket_ClearReadAvailableEx(p.server, gateComplete), ZINQ_OK);
    // No callback is running this time, so the second completion has already been counted when the
    // call returns.
    EXPECT_EQ(gate.completions.load(), 2);
    // The callback was removed by the call above, and no write callback was ever set on this
    // socket, so neither clear has anything to act on.
    EXPECT_EQ(_zinqTcpSocket_ClearReadAvailableEx(p.server, gateComplete), ZINQ_INVALID_EVENT);
    EXPECT_EQ(_zinqTcpSocket_ClearWriteAvailableEx(p.server, gateComplete), ZINQ_INVALID_EVENT);
}

TEST_F(OpenLibrary, GatheredWritesStayWithinTheirLimits)
{
    IpcDir ipc;
    Pair p;
    connectPair(p, true, ipc.socketPath("v"));
    // 2000 entries of 10 bytes: one call takes 1024 of them.
    std::vector<char> data(20000, 'a');
    _zinqSocketVector v = _zinqSocketVector_Create(16);
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(_zinqSocketVector_Add(v, &data[i * 10], 10));
    zinq_u32 sent = 0;
    ASSERT_EQ(_zinqTcpSocket_Sendv(p.client, v, &sent), ZINQTCPSOCKET_OK);
    // 1024 entries of 10 bytes are 10240 bytes. The other 976 entries are for the caller to send
    // later.
    EXPECT_EQ(sent, 10240u);
    _zinqSocketVector_Destroy(v);

    // One entry of 200 KiB: at most 131072 bytes, and the entry keeps its length.
    std::vector<char> big(200 * 1024, 'b');
    v = _zinqSocketVector_Create(4);
    ASSERT_TRUE(_zinqSocketVector_Add(v, big.data(), static_cast<zinq_u32>(big.size())));
    ASSERT_EQ(_zinqTcpSocket_Sendv(p.client, v, &sent), ZINQTCPSOCKET_OK);
    // An upper bound, because nobody reads at the other end and the kernel may take less than the
    // limit.
    EXPECT_LE(sent, 131072u);
    EXPECT_GT(sent, 0u);
    // The limit must not show in the caller's vector. The entry still says 204800 bytes, so
    // removing the `sent` bytes afterwards gives the right remainder.
    EXPECT_EQ(v->va[0].iov_len, big.size());
    _zinqSocketVector_Destroy(v);

    // Gathered writes belong to non-blocking sockets; after the switch to synchronous mode they
    // are refused as invalid.
    ASSERT_EQ(_zinqTcpSocket_SetBlockingMode(p.client, ZINQTCPSOCKET_SYNCHRONOUS), 0);
    v = _zinqSocketVector_Create(4);
    EXPECT_EQ(_zinqTcpSocket_Sendv(p.client, v, &sent), ZINQTCPSOCKET_INVALID);
    _zinqSocketVector_Destroy(v);
}

TEST_F(OpenLibrary, SynchronousTransfersComplete)
{
    IpcDir ipc;
    Pair p;
    connectPair(p, false, "");
    ASSERT_EQ(_zinqTcpSocket_SetBlockingMode(p.client, ZINQTCPSOCKET_SYNCHRONOUS), 0);
    ASSERT_EQ(_zinqTcpSocket_SetBlockingMode(p.server, ZINQTCPSOCKET_SYNCHRONOUS), 0);
    std::vector<zinq_u8> out(3 * 1024 * 1024);
    // Consecutive bytes differ and the pattern repeats after 256, so lost or misplaced data is
    // likely to show in the comparison.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<zinq_u8>(i * 7);
    std::vector<zinq_u8> in(out.size());
    zinq_u32 got = 0;
    // Three MiB is more than socket buffers commonly hold, so a blocking send may have to wait for
    // space. Receiving on a second thread keeps the two calls from waiting on each other.
    std::thread reader([&] {
        _zinqTcpSocket_Recv(p.server, in.data(), static_cast<zinq_u32>(in.size()), &got);
    });
    zinq_u32 sent = 0;
    EXPECT_EQ(_zinqTcpSocket_Send(p.client, out.data(), static_cast<zinq_u32>(out.size()), &sent),
              0);
    // Joining comes before `got` and `in` are read, as the other thread writes both without a
    // lock.
    reader.join();
    EXPECT_EQ(sent, out.size());
    EXPECT_EQ(got, out.size());
    EXPECT_TRUE(in == out);
}

// IsLocalInUse does more than answer: when no listener stands behind a socket file, it also
// deletes the file. A path with a live listener is left alone, even when asked about twice.
TEST_F(OpenLibrary, StaleLocalPathsAreDeleted)
{
    IpcDir ipc;
    const std::string live = ipc.socketPath("live");
    const std::string stale = ipc.socketPath("stale");
    Endpoint where;
    _zinqTcpSocket l = listenOn(true, 0, live, &where);
    EXPECT_TRUE(_zinqTcpSocket_IsLocalInUse(live.c_str()));
    // A path left by a listener that is gone.
    _zinqTcpSocket gone = listenOn(true, 0, stale, &where);
    _zinqTcpSocket_Destroy(gone);
    struct stat st;
    // Destroying the listener leaves its file behind, which is the stale state the next call
    // needs.
    ASSERT_EQ(stat(stale.c_str(), &st), 0);
    EXPECT_FALSE(_zinqTcpSocket_IsLocalInUse(stale.c_str()));
    EXPECT_NE(stat(stale.c_str(), &st), 0);
    EXPECT_TRUE(_zinqTcpSocket_IsLocalInUse(live.c_str()));
    _zinqTcpSocket_Destroy(l);
}

TEST_F(OpenLibrary, LocalBindMakesASharedStickyDirectoryAndAnOpenSocket)
{
    IpcDir ipc;
    // Cuts the file name off a socket path to get the directory that IpcDir works in. The nested
    // directory does not exist yet, so the bind has to create it.
    const std::string dir = ipc.socketPath("x").substr(0, ipc.socketPath("x").rfind('/'));
    const std::string nested = dir + "/nested";
    EnvSetting env("ZINQ_IPC_DIR", nested.c_str());
    _zinqTcpSocket s = nullptr;
    ASSERT_EQ(_zinqTcpSocket_CreateListen(&s, 0, ZINQ_ID_EVM_IO_QUEUE, ZINQ_TRUE), 0);
    const std::string path = nested + "/ipc.y";
    // The modes do not depend on the umask of the moment.
    const mode_t saved = umask(077);
    const _zinqTcpSocketError e = _zinqTcpSocket_BindLocal(s, path.c_str());
    // The umask belongs to the whole process, so it is put back before any assertion can leave the
    // test.
    umask(saved);
    ASSERT_EQ(e, ZINQTCPSOCKET_OK);
    struct stat st;
    // lstat looks at the entry itself, so a link to a directory would not pass for one.
    ASSERT_EQ(lstat(nested.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 01777u); // like /tmp: anyone adds, only the owner removes
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_TRUE(s->bound);
    _zinqTcpSocket_Destroy(s);
}

// The link points at a real directory, so following it would work. The bind must refuse it all the
// same, and leave the target's contents and its mode of 0755 as they were.
TEST_F(OpenLibrary, LocalBindRefusesALinkOrAFileAsTheDirectory)
{
    IpcDir ipc;
    const std::string base = ipc.socketPath("x").substr(0, ipc.socketPath("x").rfind('/'));
    const std::string elsewhere = base + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    const std::string link = base + "/link", file = base + "/file";
    ASSERT_EQ(symlink(elsewhere.c_str(), link.c_str()), 0);
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct Case {
        const std::string &dir;
        int osError;
    };
    // The recorded error tells the two refusals apart: a link gives ELOOP, a regular file ENOTDIR.
    const Case cases[] = {{link, ELOOP}, {file, ENOTDIR}};
    for (const auto &c : cases) {
        EnvSetting env("ZINQ_IPC_DIR", c.dir.c_str());
        _zinqTcpSocket s = nullptr;
        ASSERT_EQ(_zinqTcpSocket_CreateListen(&s, 0, ZINQ_ID_EVM_IO_QUEUE, ZINQ_TRUE), 0);
        const std::string path = c.dir + "/ipc.y";
        EXPECT_EQ(_zinqTcpSocket_BindLocal(s, path.c_str()), ZINQTCPSOCKET_FAIL) << c.dir;
        EXPECT_EQ(s->lastOsError, c.osError) << c.dir;
        EXPECT_FALSE(s->bound);
        _zinqTcpSocket_Destroy(s);
    }
    struct stat st;
    EXPECT_NE(lstat((elsewhere + "/ipc.y").c_str(), &st), 0); // nothing made behind the link
    ASSERT_EQ(lstat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(OpenLibrary, LocalPathsThatDoNotFitTheAddressAreRefused)
{
    IpcDir ipc;
    const std::string base = ipc.socketPath("x").substr(0, ipc.socketPath("x").rfind('/'));
    // A path of exactly the address size: cut, it would name "<...>/ipc.aaaa...a" one shorter.
    std::string path = base + "/ipc.";
    // Pads the name to exactly the size of the address field, which leaves no room for the
    // terminating zero. The directory part has to be shorter than that field, or the unsigned
    // difference would wrap.
    path.append(ZINQTCPSOCKET_LOCAL_PATH_SIZE - path.size(), 'a');
    ASSERT_EQ(path.size(), ZINQTCPSOCKET_LOCAL_PATH_SIZE);
    const std::string cut = path.substr(0, path.size() - 1);

    _zinqTcpSocket l = nullptr;
    ASSERT_EQ(_zinqTcpSocket_CreateListen(&l, 0, ZINQ_ID_EVM_IO_QUEUE, ZINQ_TRUE), 0);
    EXPECT_EQ(_zinqTcpSocket_BindLocal(l, path.c_str()), ZINQTCPSOCKET_FAIL);
    EXPECT_EQ(l->lastOsError, ENAMETOOLONG);
    struct stat st;
    // A bind that cut the path short would have left a socket under this name.
    EXPECT_NE(lstat(cut.c_str(), &st), 0);
    // One byte less fits, and a connect to the longer path does not reach it.
    ASSERT_EQ(_zinqTcpSocket_BindLocal(l, cut.c_str()), ZINQTCPSOCKET_OK);
    // The shorter path has to be listening, because a connect that cut the longer path would then
    // succeed. The failure below therefore shows that the path was refused whole.
    ASSERT_EQ(_zinqTcpSocket_Listen(l), ZINQTCPSOCKET_OK);
    _zinqTcpSocket c = nullptr;
    ASSERT_EQ(_zinqTcpSocket_CreateConnect(&c, 0, ZINQ_ID_EVM_IO_QUEUE, ZINQ_TRUE), 0);
    EXPECT_EQ(_zinqTcpSocket_ConnectLocal(c, path.c_str()), ZINQTCPSOCKET_FAIL);
    EXPECT_EQ(c->lastOsError, ENAMETOOLONG);
    _zinqTcpSocket_Destroy(c);
    _zinqTcpSocket_Destroy(l);
}

// Puts a file, a directory and a link at a local path in turn. None is a socket, so the answer
// must be "in use" and the object must stay.
TEST_F(OpenLibrary, OnlyAStaleSocketIsDeletedFromALocalPath)
{
    IpcDir ipc;
    const std::string target = ipc.socketPath("target");
    FILE *f = fopen(target.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("not ours", f);
    fclose(f);
    struct Case {
        const char *name;
        // Creates the object at the given path.
        std::function<void(const std::string &)> make;
    };
    const Case cases[] = {
        {"file",
         [](const std::string &p) {
             FILE *g = fopen(p.c_str(), "w");
             if (g != nullptr) fclose(g);
         }},
        {"directory", [](const std::string &p) { mkdir(p.c_str(), 0755); }},
        {"link", [&](const std::string &p) { EXPECT_EQ(symlink(target.c_str(), p.c_str()), 0); }},
    };
    for (const auto &c : cases) {
        const std::string path = ipc.socketPath(c.name);
        c.make(path);
        struct stat before;
        ASSERT_EQ(lstat(path.c_str(), &before), 0) << c.name;
        EXPECT_TRUE(_zinqTcpSocket_IsLocalInUse(path.c_str())) << c.name;
        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after), 0) << c.name;
        // The same inode number shows that the object was not deleted and made anew.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    }
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // "not ours" is 8 characters, so the file behind the link was neither deleted nor truncated.
    EXPECT_EQ(st.st_size, 8);
    // Nothing there: free.
    EXPECT_FALSE(_zinqTcpSocket_IsLocalInUse(ipc.socketPath("none").c_str()));
}

} // namespace

} // namespace ZINQ_TEST_UNIT
