/*
 * Runs the TLS layer of the TCP sockets over loopback, with either the library or a peer built
 * directly on OpenSSL at the other end. Identities belong to the flavour, not to the socket, so
 * they are registered before a connection is made: the fixture gives the server flavour its
 * certificate, and a test registers the client identity it needs. A client with a user name sends
 * a token right after the handshake, and the server's connection stays pending until it has read
 * it. Raw peers supply what the library's own ends would not send, such as malformed tokens, early
 * closes and alerts.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "libqzsd/rawtls.h"
#include "libqzsd/securedaemon.h"

namespace ZINQ_TEST_UNIT {

using namespace linktest;
using namespace tlstest;

namespace {

// The order in SetUp matters: the library is opened first, and the certificates are checked before
// one is registered, since a file that could not be read would come back as an empty string. The
// server starts with the certificate "server" and ca as its chain.
class TlsLink : public OpenLibrary {
protected:
    void SetUp() override
    {
        OpenLibrary::SetUp();
        ASSERT_TRUE(Certs::get().ok());
        ASSERT_EQ(serverIdentity("server"), ZINQSSL_OK);
    }
};

// Connects a client of `clientType` to a server of type 1, both non-blocking, and waits until
// both handshakes (and the token) are through.
void connectTls(Pair &p, zinq_u32 clientType = kClient)
{
    connectPair(p, false, "", clientType, kServer);
    // The wait is on the server because it is the end that has to read the token after its
    // handshake.
    ASSERT_EQ(_zinqTcpSocket_WaitForConnectionComplete(p.server, 20), ZINQ_OK);
}

void waitReady(_zinqTcpSocket s)
{
    // Both directions are watched because TLS may have to read before it can write and the other
    // way round. The result of poll is ignored: callers try their call again and watch their own
    // deadline.
    pollfd p = {__zinqTcpSocket_GetSocket(s), POLLIN | POLLOUT, 0};
    poll(&p, 1, 10);
}

// Sends everything in calls of the whole remainder; counts the calls that took only part.
bool sendAll(_zinqTcpSocket s, const std::string &data, int *partials)
{
    size_t off = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (off < data.size() && std::chrono::steady_clock::now() < deadline) {
        zinq_u32 n = 0;
        // After a would-block `off` has not moved, so the next call passes the same pointer and
        // length, as OpenSSL by default requires when a write is repeated. If 16384 of 300000
        // bytes are taken, the next call offers the remaining 283616.
        const auto rest = static_cast<zinq_u32>(data.size() - off);
        const _zinqTcpSocketError e = _zinqTcpSocket_Send(s, data.data() + off, rest, &n);
        if (e == ZINQTCPSOCKET_OK) {
            off += n;
            // The count is added to the caller's variable, which must therefore start at zero.
            if (n < rest) ++*partials;
        } else if (e == ZINQTCPSOCKET_WOULDBLOCK) {
            waitReady(s);
        } else {
            return false;
        }
    }
    return off == data.size();
}

// Receives `size` bytes in reads of at most `chunk`.
std::string recvAll(_zinqTcpSocket s, size_t size, zinq_u32 chunk)
{
    std::string got;
    std::vector<char> buffer(chunk);
    // The deadline turns a stalled connection into a failed comparison instead of a test that
    // hangs. On an error or a timeout the bytes received so far are returned.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
        zinq_u32 n = 0;
        // Asks for a full chunk even when fewer bytes are still wanted, so the result can be
        // longer than `size`. Surplus bytes then show up in the caller's comparison.
        const _zinqTcpSocketError e = _zinqTcpSocket_Recv(s, buffer.data(), chunk, &n);
        if (e == ZINQTCPSOCKET_OK)
            got.append(buffer.data(), n);
        else if (e == ZINQTCPSOCKET_WOULDBLOCK)
            waitReady(s);
        else
            break;
    }
    return got;
}

std::string pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    // 251 is prime, so the sequence repeats only after 251 bytes, which does not divide 16384: a
    // lost, doubled or swapped TLS record changes the data. Seed 1 starts with 1, 132, 12, the
    // last being 263 - 251.
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
}

TEST_F(TlsLink, CarriesDataBothWaysThroughPartialReadsAndWrites)
{
    ASSERT_EQ(clientUser("alice", "pw"), ZINQSSL_OK);
    Pair p;
    ASSERT_NO_FATAL_FAILURE(connectTls(p));
    const std::string up = pattern(300000, 1), down = pattern(200000, 7);
    int upPartials = 0, downPartials = 0;
    std::string gotUp, gotDown;
    bool upSent = false, downSent = false;
    // Both directions run at once, with a reader for each sender. Without readers the socket
    // buffers would fill up and the senders would stall until their deadline. Reads of 7 and 4093
    // bytes do not line up with full records, so the rest of a decrypted record has to be kept for
    // the next call.
    std::thread a([&] { upSent = sendAll(p.client, up, &upPartials); });
    std::thread b([&] { downSent = sendAll(p.server, down, &downPartials); });
    std::thread c([&] { gotDown = recvAll(p.client, down.size(), 7); });
    gotUp = recvAll(p.server, up.size(), 4093);
    // The flags, counters and gotDown are written by the threads without a lock, so they may be
    // read only after the joins.
    a.join();
    b.join();
    c.join();
    EXPECT_TRUE(upSent);
    EXPECT_TRUE(downSent);
    // Compared as a bool so that a failure prints the length received and not hundreds of
    // thousands of bytes.
    EXPECT_TRUE(gotUp == up) << gotUp.size();
    EXPECT_TRUE(gotDown == down) << gotDown.size();
    // A TLS record holds at most 16 KiB: larger sends are taken in part.
    EXPECT_GT(upPartials, 0);
    EXPECT_GT(downPartials, 0);
}

TEST_F(TlsLink, ServerReadsTheTokenTheClientRegistered)
{
    // The longest pair that fits: with a NUL after each string the token's body is 200 + 1 + 52 +
    // 1 = 254 bytes. The next test shows that one byte more is refused.
    const std::string user252(200, 'u'), pass52(52, 'p');
    struct TokenCase {
        const char *user, *password;
        const char *seenUser, *seenPassword; // NULL: no token
    };
    // A null password arrives as an empty string, while a null user name means no token, whatever
    // the password is.
    const TokenCase kCases[] = {
        {"alice", "secret", "alice", "secret"},
        {"bob", nullptr, "bob", ""},
        {user252.c_str(), pass52.c_str(), user252.c_str(), pass52.c_str()},
        {nullptr, "ignored", nullptr, nullptr}, // the three bytes 2, 0, 0
    };
    for (const auto &k : kCases) {
        // Registering again replaces the client's identity, so this has to come before the
        // connection that is to use it.
        ASSERT_EQ(clientUser(k.user, k.password), ZINQSSL_OK);
        Pair p;
        ASSERT_NO_FATAL_FAILURE(connectTls(p));
        const char *user = nullptr, *password = nullptr;
        ASSERT_EQ(_zinqSSL_GetUserNameWithPassword(p.server, &user, &password), ZINQ_OK);
        if (k.seenUser == nullptr) {
            EXPECT_EQ(user, nullptr);
            EXPECT_EQ(password, nullptr);
        } else {
            EXPECT_STREQ(user, k.seenUser);
            EXPECT_STREQ(password, k.seenPassword);
        }
        X509 *cert = nullptr;
        // A client without a certificate is not an error: the call succeeds and leaves the pointer
        // null.
        EXPECT_EQ(_zinqSSL_GetCert(p.server, &cert), ZINQ_OK);
        EXPECT_EQ(cert, nullptr);
    }
}

TEST_F(TlsLink, RegistrationRefusesTokensThatDoNotFit)
{
    const std::string user(200, 'u'), pass53(53, 'p');
    // The body would be 200 + 1 + 53 + 1 = 255 bytes.
    EXPECT_EQ(clientUser(user.c_str(), pass53.c_str()), ZINQSSL_INVALID_ARG);
    // The refused registration dropped the previous identity: the flavour holds none now.
    EXPECT_EQ(__zinqSSL_Flavor(kClient)->token, nullptr);
    EXPECT_EQ(__zinqSSL_Register(kClient, clientSetup, nullptr, 0, nullptr, ZINQSSL_ID_CERT, 0),
              ZINQSSL_INVALID_ARG);
}

TEST_F(TlsLink, MalformedTokensReadAsNone)
{
    struct RawTokenCase {
        std::string bytes;
        const char *user, *password; // NULL: none
    };
    // The first byte gives the length of the body, which is user name, NUL, password, NUL: "ab"
    // and "cd" make 2 + 1 + 2 + 1 = 6. The explicit sizes keep the embedded NULs in the strings.
    // The literals are split after the length because a hex escape would otherwise swallow the
    // letters a to f that follow it.
    const RawTokenCase kCases[] = {
        {std::string("\x06" "ab\0cd\0", 7), "ab", "cd"},
        {std::string("\x00", 1), nullptr, nullptr},                 // no token
        {std::string("\x05" "abcde", 6), nullptr, nullptr},        // no NUL at all
        {std::string("\x04" "ab\0c", 5), nullptr, nullptr},        // password not ended
        {std::string("\x03" "abc\0", 4), nullptr, nullptr},        // body shorter than its NUL
        {std::string("\x02\0\0", 3), nullptr, nullptr},            // empty user name
    };
    Endpoint where;
    _zinqTcpSocket listener = listenOn(false, kServer, "", &where);
    ASSERT_NE(listener, nullptr);
    SSL_CTX *ctx = rawContext(false, "", nullptr);
    for (const auto &k : kCases) {
        const int fd = rawConnect(ntohs(where.port));
        ASSERT_GE(fd, 0);
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        // SSL_connect blocks until the server answers, so it runs in its own thread while this one
        // accepts. The thread uses `ssl` and `k` by reference and is joined before either goes
        // away.
        std::thread peer([&] {
            if (SSL_connect(ssl) == 1)
                SSL_write(ssl, k.bytes.data(), static_cast<int>(k.bytes.size()));
        });
        _zinqTcpSocket server = acceptOne(listener);
        ASSERT_NE(server, nullptr);
        // A malformed token does not break the connection: the handshake completes, and the token
        // just reads as none.
        EXPECT_EQ(_zinqTcpSocket_WaitForConnectionComplete(server, 20), ZINQ_OK);
        peer.join();
        const char *user = nullptr, *password = nullptr;
        EXPECT_EQ(_zinqSSL_GetUserNameWithPassword(server, &user, &password), ZINQ_OK);
        if (k.user == nullptr) {
            EXPECT_EQ(user, nullptr) << k.bytes.size();
            EXPECT_EQ(password, nullptr) << k.bytes.size();
        } else {
            EXPECT_STREQ(user, k.user);
            EXPECT_STREQ(password, k.password);
        }
        _zinqTcpSocket_Destroy(server);
        SSL_free(ssl);
        close(fd);
    }
    SSL_CTX_free(ctx);
    _zinqTcpSocket_Destroy(listener);
}

TEST_F(TlsLink, CertificateClientSendsNoToken)
{
    ASSERT_EQ(clientCert("leaf"), ZINQSSL_OK);
    Pair p;
    ASSERT_NO_FATAL_FAILURE(connectTls(p));
    // Set to something other than null so that the checks prove that the call itself stored the
    // nulls.
    const char *user = "x", *password = "x";
    EXPECT_EQ(_zinqSSL_GetUserNameWithPassword(p.server, &user, &password), ZINQ_OK);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(password, nullptr);
    X509 *cert = nullptr;
    ASSERT_EQ(_zinqSSL_GetCert(p.server, &cert), ZINQ_OK);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_cmp(cert, __zinqSSL_Flavor(kClient)->user_cert), 0);
    // The certificate belongs to the caller of _zinqSSL_GetCert, unlike the one in the flavour it
    // was compared with.
    X509_free(cert);
    // And the first application bytes are the client's, not a token.
    zinq_u32 n = 0;
    ASSERT_EQ(_zinqTcpSocket_Send(p.client, "hi", 2, &n), ZINQTCPSOCKET_OK);
    EXPECT_EQ(recvAll(p.server, 2, 16), "hi");
}

TEST_F(TlsLink, QueriesOnAPendingOrPlainSocket)
{
    ASSERT_EQ(clientUser("alice", "pw"), ZINQSSL_OK);
    // A server socket waits for a token that never comes: non-blocking queries answer 35.
    Endpoint where;
    _zinqTcpSocket listener = listenOn(false, kServer, "", &where);
    SSL_CTX *ctx = rawContext(false, "", nullptr);
    const int fd = rawConnect(ntohs(where.port));
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::thread peer([&] { SSL_connect(ssl); });
    _zinqTcpSocket server = acceptOne(listener);
    // Once the peer's handshake call has returned, the server has nothing to wait for but the
    // token.
    peer.join();
    X509 *cert = nullptr;
    const char *user = nullptr, *password = nullptr;
    EXPECT_EQ(_zinqSSL_GetCert(server, &cert), ZINQ_NOT_FOUND);
    EXPECT_EQ(_zinqSSL_GetUserNameWithPassword(server, &user, &password), ZINQ_NOT_FOUND);
    _zinqTcpSocket_Destroy(server);
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(ctx);
    _zinqTcpSocket_Destroy(listener);

    Pair plain;
    connectPair(plain, false, "");
    EXPECT_EQ(_zinqSSL_GetCert(plain.client, &cert), ZINQ_INVALID_ARG);
}

// The handshake's failures as the hooks report them, seen on blocking sockets where the hook's
// result is the connect's or accept's own.
TEST_F(TlsLink, ClientHandshakeResults)
{
    // The client needs a certificate here so that the raw server has something to reject: leaf is
    // issued by ca, and that server trusts only otherca.
    ASSERT_EQ(clientCert("leaf"), ZINQSSL_OK);
    enum Peer { kClosesAfterHello, kOurServer, kRawServerTrustingOnlyOtherCa };
    struct ClientCase {
        const char *what;
        Peer peer;
        const char *serverCert;
        const char *chain; // the issuer presented with it, "" for none
        _zinqTcpSocketError result;
    };
    // The results show what the client tolerates: a self-signed certificate, or one whose issuer
    // is presented but unknown, still connects. It refuses a signature it has no issuer to check
    // against, and a certificate past its date.
    const ClientCase kCases[] = {
        {"peer closes during the handshake", kClosesAfterHello, nullptr, "",
         ZINQTCPSOCKET_NOTCONNECTED},
        {"self-signed certificate", kOurServer, "ca", "", ZINQTCPSOCKET_OK},
        // Without its issuer the leaf's signature cannot be checked at all: refused. (Chain
        // certificates stay in the flavour's context, so this case comes before the next.)
        {"issuer's certificate missing", kOurServer, "other", "", ZINQTCPSOCKET_CONNREFUSED},
        {"certificate of an issuer nobody knows", kOurServer, "other", "otherca",
         ZINQTCPSOCKET_OK},
        {"expired certificate", kOurServer, "expired", "ca", ZINQTCPSOCKET_CONNREFUSED},
        {"peer alerts unknown CA", kRawServerTrustingOnlyOtherCa, "server", "",
         ZINQTCPSOCKET_CONNREFUSED},
    };
    for (const auto &k : kCases) {
        int port = 0;
        std::thread peer;
        _zinqTcpSocket listener = nullptr, accepted = nullptr;
        int rawListener = -1;
        if (k.peer == kOurServer) {
            ASSERT_EQ(serverIdentity(k.serverCert, k.chain), ZINQSSL_OK);
            Endpoint where;
            listener = listenOn(false, kServer, "", &where);
            port = ntohs(where.port);
            // Accepting needs its own thread because the connect below blocks until the handshake
            // is over. `accepted` may be read only after the join.
            peer = std::thread([&] { accepted = acceptOne(listener); });
        } else {
            rawListener = rawListen(&port);
            peer = std::thread([&, k] {
                const int fd = accept(rawListener, nullptr, nullptr);
                if (k.peer == kClosesAfterHello) {
                    // Our end closes; the hello is drained so that the close is orderly.
                    shutdown(fd, SHUT_WR);
                    char hello[4096];
                    // Closing a socket that still holds unread bytes makes the kernel send a reset
                    // instead of a plain end of stream.
                    while (read(fd, hello, sizeof hello) > 0) {
                    }
                } else {
                    // TLS 1.2 so that the verdict on our certificate ends the handshake.
                    SSL_CTX *ctx = rawContext(true, k.serverCert, "otherca", TLS1_2_VERSION);
                    SSL *ssl = SSL_new(ctx);
                    SSL_set_fd(ssl, fd);
                    SSL_accept(ssl);
                    SSL_free(ssl);
                    SSL_CTX_free(ctx);
                }
                close(fd);
            });
        }
        _zinqTcpSocket client = nullptr;
        ASSERT_EQ(_zinqTcpSocket_CreateConnect(&client, kClient, ZINQ_ID_EVM_IO_QUEUE, ZINQ_FALSE),
                  ZINQTCPSOCKET_OK);
        ASSERT_EQ(_zinqTcpSocket_SetBlockingMode(client, ZINQTCPSOCKET_BLOCKING),
                  ZINQTCPSOCKET_OK);
        EXPECT_EQ(_zinqTcpSocket_ConnectInet(client, kLoopback, htons(static_cast<uint16_t>(port))),
                  k.result)
            << k.what;
        // A failed handshake leaves no TLS state behind.
        EXPECT_EQ(__zinqTcpSocket_GetGuildingPrivate(client) != nullptr,
                  k.result == ZINQTCPSOCKET_OK)
            << k.what;
        // Destroyed before the join, because the peer that drains the hello keeps reading until
        // this end is closed.
        _zinqTcpSocket_Destroy(client);
        peer.join();
        if (accepted != nullptr) _zinqTcpSocket_Destroy(accepted);
        if (listener != nullptr) _zinqTcpSocket_Destroy(listener);
        if (rawListener >= 0) close(rawListener);
    }
    // Puts back the fixture's certificate, since the cases above have replaced it in the flavour.
    ASSERT_EQ(serverIdentity("server"), ZINQSSL_OK);
}

TEST_F(TlsLink, ServerHandshakeResults)
{
    enum Peer { kClosesAtOnce, kRawClientTrustingOnlyOtherCa };
    struct ServerCase {
        const char *what;
        Peer peer;
        _zinqTcpSocketError result;
    };
    const ServerCase kCases[] = {
        {"peer closes during the handshake", kClosesAtOnce, ZINQTCPSOCKET_NOTCONNECTED},
        {"peer alerts unknown CA", kRawClientTrustingOnlyOtherCa, ZINQTCPSOCKET_CONNREFUSED},
    };
    for (const auto &k : kCases) {
        Endpoint where;
        _zinqTcpSocket listener = listenOn(false, kServer, "", &where);
        // With a blocking listener the handshake runs inside the accept call, so its failure is
        // the call's own result and no socket is handed out.
        ASSERT_EQ(_zinqTcpSocket_SetBlockingMode(listener, ZINQTCPSOCKET_BLOCKING),
                  ZINQTCPSOCKET_OK);
        std::thread peer([&, k] {
            const int fd = rawConnect(ntohs(where.port));
            if (k.peer == kRawClientTrustingOnlyOtherCa) {
                // No fixed TLS version is needed in this direction: the client judges the server's
                // certificate before it sends its last handshake message, so the alert reaches a
                // server that is still waiting in the handshake.
                SSL_CTX *ctx = rawContext(false, "", "otherca");
                SSL *ssl = SSL_new(ctx);
                SSL_set_fd(ssl, fd);
                SSL_connect(ssl);
                SSL_free(ssl);
                SSL_CTX_free(ctx);
            }
            close(fd);
        });
        _zinqTcpSocket accepted = nullptr;
        EXPECT_EQ(_zinqTcpSocket_Accept(listener, &accepted, ZINQ_ID_EVM_IO_QUEUE), k.result)
            << k.what;
        EXPECT_EQ(accepted, nullptr);
        peer.join();
        _zinqTcpSocket_Destroy(listener);
    }
}

TEST_F(TlsLink, NonBlockingHandshakeCompletesThroughReadiness)
{
    ASSERT_EQ(clientUser("alice", "pw"), ZINQSSL_OK);
    Endpoint where;
    _zinqTcpSocket listener = listenOn(false, kServer, "", &where);
    _zinqTcpSocket client = nullptr;
    ASSERT_EQ(_zinqTcpSocket_CreateConnect(&client, kClient, ZINQ_ID_EVM_IO_QUEUE, ZINQ_FALSE),
              ZINQTCPSOCKET_OK);
    EXPECT_EQ(startConnect(client, where), ZINQTCPSOCKET_WOULDBLOCK);
    _zinqTcpSocket server = acceptOne(listener);
    ASSERT_NE(server, nullptr);
    // Accepted while the handshake runs on: pending, completed later by readiness.
    EXPECT_EQ(_zinqTcpSocket_WaitForConnectionComplete(client, 20), ZINQ_OK);
    EXPECT_EQ(_zinqTcpSocket_WaitForConnectionComplete(server, 20), ZINQ_OK);
    for (_zinqTcpSocket s : {client, server}) {
        // The fields are read directly and not through calls, so the socket's lock is held while
        // they are looked at.
        __zinqTcpSocket_Lock(s);
        auto *t = static_cast<_zinqSSL *>(s->guildingPrivate);
        EXPECT_EQ(t->state, ZINQSSL_CONNECTED);
        EXPECT_FALSE(t->need_complete); // reported once, and never again
        // A connected socket must have no preempt callback left from the handshake in either
        // direction.
        EXPECT_EQ(s->readPreemptCallback, nullptr);
        EXPECT_EQ(s->writePreemptCallback, nullptr);
        __zinqTcpSocket_Unlock(s);
    }
    const char *user = nullptr, *password = nullptr;
    EXPECT_EQ(_zinqSSL_GetUserNameWithPassword(server, &user, &password), ZINQ_OK);
    EXPECT_STREQ(user, "alice");
    _zinqTcpSocket_Destroy(client);
    // The peer's close without close-notify is an orderly end of the stream.
    char byte;
    zinq_u32 n = 0;
    // Polled because the close takes time to arrive; until then a receive on this non-blocking
    // socket just finds nothing to read.
    EXPECT_TRUE(waitUntil([&] {
        return _zinqTcpSocket_Recv(server, &byte, 1, &n) == ZINQTCPSOCKET_NOTCONNECTED;
    }));
    _zinqTcpSocket_Destroy(server);
    _zinqTcpSocket_Destroy(listener);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
