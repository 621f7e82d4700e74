/*
 * Registers three sets of hooks as socket plug-ins and checks that the socket layer runs them in
 * place of its plain steps. One plug-in scrambles bytes with an XOR, one holds both ends pending
 * over a one-byte handshake, and one turns down accepts. PluginTest registers them before its
 * tests, which pick one by passing its type when a socket is created. Hooks and callbacks report
 * through atomics or under a lock, and the tests poll until the expected effect shows. The last
 * test uses no plug-in and covers the shunt that lets write readiness run a reader.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "libqz/link/link_support.h"
#include "libqz/link/sockplugin.h"

namespace ZINQ_TEST_UNIT {

using namespace linktest;

namespace {

// Test plug-ins take the TLS slots, which nothing else in this program registers.
constexpr zinq_u32 kXorType = ZINQTCPSOCKET_SSL_WEB;
constexpr zinq_u32 kHandshakeType = ZINQTCPSOCKET_SSL_D2D;
constexpr zinq_u32 kRefusingType = ZINQTCPSOCKET_SSL_D2C;
// XOR with the same key twice restores a byte, so both directions use the same step: 'a' (0x61)
// travels as 0x3B, and 0x3B comes back as 'a'.
constexpr zinq_u8 kKey = 0x5A;

// A plug-in that scrambles every byte: what reaches the descriptor differs from what the
// caller gave, and only its own receive restores it.
std::atomic<int> gXorSends{0}, gXorSendvs{0}, gXorRecvs{0}, gDisconnects{0};

// Scrambles a copy, since the caller's bytes are const. On success *sent holds what the descriptor
// took, which may be less than length; on failure it is left alone.
_zinqTcpSocketError xorSend(_zinqTcpSocket s, const void *bytes, zinq_u32 length, zinq_u32 *sent)
{
    ++gXorSends;
    std::string scrambled(static_cast<const char *>(bytes), length);
    for (char &c : scrambled) c = static_cast<char>(c ^ kKey);
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the test
    // program instead of returning EPIPE.
    ssize_t n = send(__zinqTcpSocket_GetSocket(s), scrambled.data(), length, MSG_NOSIGNAL);
    if (n < 0) return _zinqTcpSocket_MapError(errno);
    *sent = static_cast<zinq_u32>(n);
    return ZINQTCPSOCKET_OK;
}

// Joins the entries into one buffer and hands it to xorSend, so the vector leaves in a single
// send.
_zinqTcpSocketError xorSendv(_zinqTcpSocket s, _zinqSocketVector v, zinq_u32 *sent)
{
    ++gXorSendvs;
    std::string all;
    for (zinq_u32 i = 0; i < v->nU; ++i)
        all.append(static_cast<const char *>(v->va[i].iov_base), v->va[i].iov_len);
    // xorSend counts itself, so one is taken off first; gXorSends then stands for direct sends
    // alone.
    --gXorSends;
    return xorSend(s, all.data(), static_cast<zinq_u32>(all.size()), sent);
}

_zinqTcpSocketError xorRecv(_zinqTcpSocket s, void *buffer, zinq_u32 length, zinq_u32 *received)
{
    ++gXorRecvs;
    ssize_t n = recv(__zinqTcpSocket_GetSocket(s), buffer, length, 0);
    // Zero bytes from recv mean that the peer has closed, which must not pass for a successful
    // read of nothing.
    if (n == 0) return ZINQTCPSOCKET_NOTCONNECTED;
    if (n < 0) return _zinqTcpSocket_MapError(errno);
    auto *p = static_cast<char *>(buffer);
    // Restores just the n bytes received; the rest of the caller's buffer stays as it was.
    for (ssize_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ kKey);
    *received = static_cast<zinq_u32>(n);
    return ZINQTCPSOCKET_OK;
}

_zinqTcpSocketError countDisconnect(_zinqTcpSocket)
{
    ++gDisconnects;
    return ZINQTCPSOCKET_OK;
}

// A plug-in with a handshake: the connecting side sends 'C' and waits for an answer; the
// accepting side answers 'A' to a 'C' and 'N' to anything else, which fails the connection.
void connectorPreempt(void *socket)
{
    auto *s = static_cast<_zinqTcpSocket>(socket);
    char answer = 0;
    ssize_t n = recv(__zinqTcpSocket_GetSocket(s), &answer, 1, 0);
    // No answer yet: the preempt stays installed and runs again on the next read event.
    if (n < 0 && errno == EAGAIN) return;
    // The handshake handler is taken out before completion, so that later read events go to the
    // socket's ordinary reader.
    __zinqTcpSocket_ClearReadEventPreempt(s);
    // A closed peer (n is 0) or a read error fails the connection just as an 'N' does.
    __zinqTcpSocket_ConnectionComplete(s, n == 1 && answer == 'A' ? ZINQ_TRUE : ZINQ_FALSE);
}

// The byte the connect hook sends. The value is shared by the tests, so one that changes it has to
// put 'C' back.
std::atomic<char> gGreeting{'C'};

// Sends the greeting, then leaves the read events to connectorPreempt. WOULDBLOCK keeps the socket
// pending until that function reports completion.
_zinqTcpSocketError handshakeConnect(_zinqTcpSocket s)
{
    char hello = gGreeting.load();
    send(__zinqTcpSocket_GetSocket(s), &hello, 1, MSG_NOSIGNAL);
    __zinqTcpSocket_SetReadEventPreempt(s, connectorPreempt);
    return ZINQTCPSOCKET_WOULDBLOCK;
}

// If the peer closes without a greeting, hello stays 0 and the answer is 'N'. This side completes
// as connected after either answer; it is the connecting side that fails itself on 'N'.
void acceptorPreempt(void *socket)
{
    auto *s = static_cast<_zinqTcpSocket>(socket);
    char hello = 0;
    ssize_t n = recv(__zinqTcpSocket_GetSocket(s), &hello, 1, 0);
    if (n < 0 && errno == EAGAIN) return;
    char answer = hello == 'C' ? 'A' : 'N';
    send(__zinqTcpSocket_GetSocket(s), &answer, 1, MSG_NOSIGNAL);
    __zinqTcpSocket_ClearReadEventPreempt(s);
    __zinqTcpSocket_ConnectionComplete(s, ZINQ_TRUE);
}

// Sends nothing itself: the accepting side speaks second, once acceptorPreempt has read the
// greeting.
_zinqTcpSocketError handshakeAccept(_zinqTcpSocket s)
{
    __zinqTcpSocket_SetReadEventPreempt(s, acceptorPreempt);
    return ZINQTCPSOCKET_WOULDBLOCK;
}

_zinqTcpSocketError refuseAccept(_zinqTcpSocket)
{
    return ZINQTCPSOCKET_FAIL;
}

class PluginTest : public OpenLibrary {
protected:
    static void SetUpTestSuite()
    {
        // After the type come the connect, accept, disconnect, send, sendv and receive hooks.
        // Connect and accept are null here, so connections are made in the plain way.
        _zinqTcpSocketGuildingRec xorPlugin = {static_cast<_zinqTcpSocketGuildingType>(kXorType),
                                               nullptr,  nullptr, countDisconnect,
                                               xorSend,  xorSendv, xorRecv};
        // Has no transfer hooks, so once the handshake ends the bytes travel unchanged.
        _zinqTcpSocketGuildingRec handshake = {
            static_cast<_zinqTcpSocketGuildingType>(kHandshakeType),
            handshakeConnect, handshakeAccept, nullptr, nullptr, nullptr, nullptr};
        _zinqTcpSocketGuildingRec refusing = {
            static_cast<_zinqTcpSocketGuildingType>(kRefusingType),
            nullptr, refuseAccept, nullptr, nullptr, nullptr, nullptr};
        ASSERT_TRUE(__zinqTcpSocket_RegisterGuilding(&xorPlugin));
        ASSERT_TRUE(__zinqTcpSocket_RegisterGuilding(&handshake));
        ASSERT_TRUE(__zinqTcpSocket_RegisterGuilding(&refusing));
    }
    IpcDir ipc_;
};

// Tries both neighbours of the valid range, 0 and 5, and a distant 77. The built-in entry for type
// 0 must come out without the hooks offered here, and looking up 5 must fail as well.
TEST(PluginRegistry, RefusesTypesOutsideOneToFour)
{
    _zinqTcpSocketGuildingRec before;
    const bool had = _zinqTcpSocket_GetRegisteredGuilding(ZINQTCPSOCKET_NONE, &before);
    ASSERT_TRUE(had);
    for (zinq_u32 type : {0u, 5u, 77u}) {
        _zinqTcpSocketGuildingRec r = {static_cast<_zinqTcpSocketGuildingType>(type), nullptr,
                                       nullptr, countDisconnect, xorSend, nullptr, nullptr};
        EXPECT_FALSE(__zinqTcpSocket_RegisterGuilding(&r)) << type;
    }
    _zinqTcpSocketGuildingRec after;
    ASSERT_TRUE(_zinqTcpSocket_GetRegisteredGuilding(ZINQTCPSOCKET_NONE, &after));
    EXPECT_EQ(after.sendHook, nullptr);
    EXPECT_EQ(after.disconnectHook, nullptr);
    EXPECT_FALSE(_zinqTcpSocket_GetRegisteredGuilding(5, &after));
}

TEST_F(PluginTest, HooksTakeOverTransfers)
{
    Pair p;
    // The connecting side scrambles; the accepting side is plain and sees the wire.
    connectPair(p, false, "", kXorType, 0);
    EXPECT_EQ(__zinqTcpSocket_GetGuildingType(p.client), kXorType);
    zinq_u32 n = 0;
    ASSERT_EQ(_zinqTcpSocket_Send(p.client, "abc", 3, &n), 0);
    _zinqSocketVector v = _zinqSocketVector_Create(4);
    _zinqSocketVector_Add(v, "de", 2);
    _zinqSocketVector_Add(v, "f", 1);
    // "de" and "f" go out as 3 bytes; with the 3 from the plain send, the statistics reach 6, so
    // bytes sent through hooks are counted too.
    ASSERT_EQ(_zinqTcpSocket_Sendv(p.client, v, &n), 0);
    EXPECT_EQ(n, 3u);
    _zinqSocketVector_Destroy(v);
    EXPECT_EQ(_zinqTcpSocket_GetStats(p.client, ZINQTCPSOCKET_OUTBYTES), 6u);

    std::string wire;
    // TCP may deliver the six bytes in pieces, so they are gathered until complete; a receive that
    // finds nothing yet is simply tried again.
    ASSERT_TRUE(waitUntil([&] {
        char buffer[16];
        zinq_u32 got = 0;
        if (_zinqTcpSocket_Recv(p.server, buffer, sizeof buffer, &got) == 0) wire.append(buffer, got);
        return wire.size() == 6;
    }));
    std::string expected = "abcdef";
    for (char &c : expected) c = static_cast<char>(c ^ kKey);
    EXPECT_EQ(wire, expected);

    // Plain bytes from the peer come out scrambled through the plug-in's receive.
    ASSERT_EQ(_zinqTcpSocket_Send(p.server, "xyz", 3, &n), 0);
    std::string read;
    ASSERT_TRUE(waitUntil([&] {
        char buffer[16];
        zinq_u32 got = 0;
        if (_zinqTcpSocket_Recv(p.client, buffer, sizeof buffer, &got) == 0) read.append(buffer, got);
        return read.size() == 3;
    }));
    // Despite the name this becomes the scrambled form: the plain 'x' (0x78) passes through the
    // client's XOR and is read as 0x22.
    std::string unscrambled = "xyz";
    for (char &c : unscrambled) c = static_cast<char>(c ^ kKey);
    EXPECT_EQ(read, unscrambled);
    // Lower bounds, because the polling above may call the receive hook many times.
    EXPECT_GE(gXorSendvs.load(), 1);
    EXPECT_GE(gXorRecvs.load(), 1);

    // Compared with an earlier value, as other sockets may have raised the counter. Closing twice
    // must run the hook once.
    const int before = gDisconnects.load();
    _zinqTcpSocket_Close(p.client);
    EXPECT_EQ(gDisconnects.load(), before + 1);
    _zinqTcpSocket_Close(p.client);
    EXPECT_EQ(gDisconnects.load(), before + 1);
}

struct WriteWatch {
    std::atomic<int> calls{0};
};

// Clears itself from inside the callback, which is what lets the test expect exactly one call.
void watchWrite(_zinqTcpSocket s, void *closure)
{
    static_cast<WriteWatch *>(closure)->calls++;
    _zinqTcpSocket_ClearWriteAvailableEx(s, nullptr);
}

// Runs the handshake over TCP and then over a local socket. Neither end is connected until its
// preempt has run, so sends report WOULDBLOCK until then.
TEST_F(PluginTest, HandshakeKeepsBothSidesPendingUntilItEnds)
{
    for (bool local : {false, true}) {
        Endpoint where;
        _zinqTcpSocket l = listenOn(local, kHandshakeType, ipc_.socketPath("h"), &where);
        _zinqTcpSocket c = nullptr;
        ASSERT_EQ(_zinqTcpSocket_CreateConnect(&c, kHandshakeType, ZINQ_ID_EVM_IO_QUEUE, local),
                  0);
        // The connect hook answers WOULDBLOCK even for a connect that completed at once.
        EXPECT_EQ(startConnect(c, where), ZINQTCPSOCKET_WOULDBLOCK);
        EXPECT_EQ(statusOf(c), ZINQTCPSOCKET_PENDING);
        zinq_u32 n = 0;
        EXPECT_EQ(_zinqTcpSocket_Send(c, "x", 1, &n), ZINQTCPSOCKET_WOULDBLOCK);
        // A writer set while pending runs once the handshake completes.
        WriteWatch watch;
        ASSERT_EQ(_zinqTcpSocket_SetWriteAvailable(c, watchWrite, &watch), ZINQ_OK);

        _zinqTcpSocket a = acceptOne(l);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(_zinqTcpSocket_WaitForConnectionComplete(c, 20), ZINQ_OK);
        ASSERT_EQ(_zinqTcpSocket_WaitForConnectionComplete(a, 20), ZINQ_OK);
        ASSERT_TRUE(waitUntil([&] { return watch.calls.load() >= 1; }));
        EXPECT_EQ(watch.calls.load(), 1);
        EXPECT_EQ(writeEventOf(c), 0u); // the writer cleared itself
        EXPECT_EQ(_zinqTcpSocket_Send(c, "y", 1, &n), ZINQTCPSOCKET_OK);
        // The closure lives in this loop round, so callbacks must have ended before it goes out of
        // scope.
        stopCallbacks(c);
        for (auto *s : {c, a, l}) _zinqTcpSocket_Destroy(s);
    }
}

struct FailureReader {
    std::atomic<int> calls{0};
    std::atomic<int> lastResult{-1};
};

// Stores the result before raising the count, so a test that sees the count may read the result.
void readFailure(_zinqTcpSocket s, void *closure)
{
    auto *r = static_cast<FailureReader *>(closure);
    char byte;
    zinq_u32 n = 0;
    r->lastResult = _zinqTcpSocket_Recv(s, &byte, 1, &n);
    r->calls++;
    _zinqTcpSocket_ClearReadAvailableEx(s, nullptr);
}

TEST_F(PluginTest, FailedHandshakeRunsTheReader)
{
    // Set before startConnect, because the connect hook reads it. The 'X' draws an 'N', which
    // fails the connecting side and wakes its reader.
    gGreeting = 'X';
    Endpoint where;
    _zinqTcpSocket l = listenOn(false, kHandshakeType, "", &where);
    _zinqTcpSocket c = nullptr;
    ASSERT_EQ(_zinqTcpSocket_CreateConnect(&c, kHandshakeType, ZINQ_ID_EVM_IO_QUEUE, ZINQ_FALSE), 0);
    FailureReader reader;
    ASSERT_EQ(startConnect(c, where), ZINQTCPSOCKET_WOULDBLOCK);
    ASSERT_EQ(_zinqTcpSocket_SetReadAvailable(c, readFailure, &reader), ZINQ_OK);
    _zinqTcpSocket a = acceptOne(l);
    EXPECT_EQ(_zinqTcpSocket_WaitForConnectionComplete(c, 20), ZINQ_EOF);
    ASSERT_TRUE(waitUntil([&] { return reader.calls.load() == 1; }));
    EXPECT_EQ(reader.lastResult.load(), ZINQTCPSOCKET_NOTCONNECTED);
    EXPECT_EQ(statusOf(c), ZINQTCPSOCKET_DISCONNECTED);
    gGreeting = 'C';
    stopCallbacks(c);
    for (auto *s : {c, a, l}) _zinqTcpSocket_Destroy(s);
}

// The connecting side has no plug-in and connects normally, since the kernel completes the
// connection before the accept hook gets to refuse it.
TEST_F(PluginTest, AcceptHookErrorFailsTheAccept)
{
    Endpoint where;
    _zinqTcpSocket l = listenOn(false, kRefusingType, "", &where);
    _zinqTcpSocket c = nullptr;
    ASSERT_EQ(_zinqTcpSocket_CreateConnect(&c, 0, ZINQ_ID_EVM_IO_QUEUE, ZINQ_FALSE), 0);
    startConnect(c, where);
    ASSERT_EQ(_zinqTcpSocket_WaitForConnectionComplete(c, 20), ZINQ_OK);
    _zinqTcpSocket a = nullptr;
    _zinqTcpSocketError e;
    // WOULDBLOCK means that the connection has not reached the listener yet, so the loop runs
    // until there is any other result.
    ASSERT_TRUE(waitUntil([&] {
        e = _zinqTcpSocket_Accept(l, &a, ZINQ_ID_EVM_IO_QUEUE);
        return e != ZINQTCPSOCKET_WOULDBLOCK;
    }));
    EXPECT_EQ(e, ZINQTCPSOCKET_FAIL);
    EXPECT_EQ(a, nullptr);
    // The accepted descriptor is closed with the socket: the peer sees the end.
    char byte;
    zinq_u32 n = 0;
    ASSERT_TRUE(waitUntil([&] {
        return _zinqTcpSocket_Recv(c, &byte, 1, &n) == ZINQTCPSOCKET_NOTCONNECTED;
    }));
    for (auto *s : {c, l}) _zinqTcpSocket_Destroy(s);
}

struct ShuntReader {
    std::atomic<int> calls{0};
    std::mutex lock;
    std::string bytes;
};

// Counts before reading, because a call caused by write readiness finds nothing to read and must
// still show.
void shuntRead(_zinqTcpSocket s, void *closure)
{
    auto *r = static_cast<ShuntReader *>(closure);
    r->calls++;
    char buffer[16];
    zinq_u32 n = 0;
    if (_zinqTcpSocket_Recv(s, buffer, sizeof buffer, &n) == ZINQTCPSOCKET_OK) {
        std::lock_guard<std::mutex> g(r->lock);
        r->bytes.append(buffer, n);
    }
}

TEST_F(PluginTest, ShuntSendsWriteReadinessToTheReader)
{
    Pair p;
    connectPair(p, false, "");
    ShuntReader reader;
    ASSERT_EQ(_zinqTcpSocket_SetReadAvailable(p.server, shuntRead, &reader), ZINQ_OK);
    // Nothing to read, but the socket is writable: the reader runs.
    __zinqTcpSocket_ShuntWriteToRead(p.server);
    ASSERT_TRUE(waitUntil([&] { return reader.calls.load() > 0; }));
    // Removing the shunt must withdraw the write event and leave the read event, so that ordinary
    // data still reaches the reader below.
    __zinqTcpSocket_RemoveShunt(p.server);
    EXPECT_EQ(writeEventOf(p.server), 0u);
    EXPECT_NE(readEventOf(p.server), 0u);
    zinq_u32 n = 0;
    ASSERT_EQ(_zinqTcpSocket_Send(p.client, "ok", 2, &n), 0);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> g(reader.lock);
        return reader.bytes == "ok";
    }));
    stopCallbacks(p.server);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
