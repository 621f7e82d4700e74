// The plug-in against a TLS peer nobody here wrote: the openssl command's client and server.
#include <gtest/gtest.h>

#include <cstring>

#include "libqzsd/rawtls.h"
#include "support/child.h"
#include "support/ports.h"
#include "zinq/securedaemon.h"

namespace ZINQ_TEST_UNIT {

using namespace linktest;
using namespace tlstest;

namespace {

// Runs the plug-in's sockets against the openssl command in both roles, once per protocol case.
// Each pass starts a child process, completes a TLS handshake over loopback, checks the negotiated
// version and suite, then passes one short line in each direction. The first bytes from the
// connecting side are a user name and password token, which the tests check on the wire in one
// direction and through the plug-in's getter in the other. What the child received is judged from
// its output file, which is polled because the child runs at its own pace.
class TlsInterop : public OpenLibrary {
protected:
    void SetUp() override
    {
        OpenLibrary::SetUp();
        ASSERT_TRUE(Certs::get().ok());
        ASSERT_EQ(serverIdentity("server"), ZINQSSL_OK);
    }
    // Holds the children's output files. Children are locals of the test bodies, so they are
    // stopped before this member is destroyed.
    zinqtest::TempDir dir_;
};

// What was negotiated on a connected socket of the plug-in.
struct Negotiated {
    std::string version, cipher;
};
Negotiated negotiated(_zinqTcpSocket s)
{
    // The private pointer and its SSL object are read under the socket's lock; the strings are
    // copied out, so the result outlives the socket.
    zinq::MutexLock lock(s->lock);
    auto *t = static_cast<_zinqSSL *>(s->guildingPrivate);
    // Without TLS state both strings stay empty, so the callers' version comparison fails.
    if (t == nullptr) return {};
    return {SSL_get_version(t->ssl), SSL_CIPHER_get_name(SSL_get_current_cipher(t->ssl))};
}

bool weakSuite(const std::string &cipher)
{
    // Matches substrings of OpenSSL's suite names: "DES" also catches "DES-CBC3-SHA", while
    // "AES256-SHA" matches nothing here.
    for (const char *weak : {"RC4", "DES", "MD5", "NULL", "EXP"})
        if (cipher.find(weak) != std::string::npos) return true;
    return false;
}

// The suites the secure-daemon client offers below TLS 1.3 that an RSA server can choose.
bool offeredByTheClient(const std::string &cipher)
{
    // Compared whole, since "AES256-SHA" is also a part of "AES256-SHA256", which must not pass.
    for (const char *suite : {"DHE-RSA-AES256-SHA", "AES256-SHA", "DHE-RSA-AES128-SHA",
                              "AES128-SHA"})
        if (cipher == suite) return true;
    return false;
}

struct ProtocolCase {
    const char *option; // given to the openssl command, "" for none
    const char *version;
};
// With no option the peer is left unrestricted and TLS 1.3 must result; the second entry pins the
// peer to 1.2.
constexpr ProtocolCase kProtocols[] = {{"", "TLSv1.3"}, {"-tls1_2", "TLSv1.2"}};

TEST_F(TlsInterop, SecureDaemonClientTalksToOpensslServer)
{
    ASSERT_EQ(zinqSecureDaemon_SetUserNameWithPassword("alice", "pw"), ZINQ_OK);
    const Certs &c = Certs::get();
    for (const auto &k : kProtocols) {
        const int port = zinqtest::unusedPort();
        std::vector<std::string> args = {"s_server", "-accept", std::to_string(port), "-cert",
                                         c.path("server.pem"), "-key", c.path("server.key"),
                                         "-cert_chain", c.path("ca.pem"),
                                         "-naccept", "1"};
        if (*k.option != '\0') args.push_back(k.option);
        // One output file per run: the last run's "ACCEPT" must not pass for this one's.
        OpensslChild server(args, dir_.path() + "/s_server." + std::to_string(port) + ".out");
        // s_server prints ACCEPT once it is listening; connecting earlier could be refused.
        ASSERT_TRUE(server.outputHas("ACCEPT")) << server.output();

        _zinqTcpSocket client = nullptr;
        ASSERT_EQ(_zinqTcpSocket_CreateConnect(&client, ZINQTCPSOCKET_SSL_D2C,
                                               ZINQ_ID_EVM_IO_QUEUE, ZINQ_FALSE),
                  ZINQTCPSOCKET_OK);
        // Set before connecting, so that the connect returns ZINQTCPSOCKET_OK with the handshake
        // done and the negotiated values can be read at once.
        _zinqTcpSocket_SetBlockingMode(client, ZINQTCPSOCKET_SYNCHRONOUS);
        ASSERT_EQ(_zinqTcpSocket_ConnectInet(client, kLoopback, htons(static_cast<uint16_t>(port))),
                  ZINQTCPSOCKET_OK);
        const Negotiated n = negotiated(client);
        EXPECT_EQ(n.version, k.version);
        EXPECT_FALSE(weakSuite(n.cipher)) << n.cipher;
        if (n.version == "TLSv1.2") {
            EXPECT_TRUE(offeredByTheClient(n.cipher)) << n.cipher;
        }

        // The token goes ahead of the first bytes of the link.
        const std::string hello = "hello-from-zinq\n";
        zinq_u32 sent = 0;
        ASSERT_EQ(_zinqTcpSocket_Send(client, hello.data(), static_cast<zinq_u32>(hello.size()),
                                      &sent),
                  ZINQTCPSOCKET_OK);
        // The length byte 9 counts "alice" and "pw" with their terminators (6 + 3); with it and
        // the 15 characters of text that makes 25. The explicit length keeps the embedded zeros,
        // and the split literal stops the hex escape from swallowing the "a".
        EXPECT_TRUE(server.outputHas(std::string("\x09" "alice\0pw\0hello-from-zinq", 25)))
            << server.output();
        server.write("hello-from-server\n");
        char got[18] = {};
        zinq_u32 received = 0;
        ASSERT_EQ(_zinqTcpSocket_Recv(client, got, sizeof got, &received), ZINQTCPSOCKET_OK);
        EXPECT_EQ(std::string(got, received), "hello-from-server\n");
        _zinqTcpSocket_Destroy(client);
    }
}

TEST_F(TlsInterop, OpensslClientTalksToThePluginServer)
{
    // Length byte 10 = 6 + 4 for both terminated strings, 11 bytes in all.
    const std::string token("\x0a" "carol\0pw2\0", 11);
    for (const auto &k : kProtocols) {
        Endpoint where;
        _zinqTcpSocket listener = listenOn(false, kServer, "", &where);
        ASSERT_NE(listener, nullptr);
        std::vector<std::string> args = {"s_client", "-connect",
                                         "127.0.0.1:" + std::to_string(ntohs(where.port)),
                                         "-quiet"};
        if (*k.option != '\0') args.push_back(k.option);
        OpensslChild client(args, dir_.path() + "/s_client." + std::string(k.version) + ".out");
        // Token and text wait in the pipe until the handshake is done, so writing before the
        // accept does not block.
        client.write(token + "hello-from-client\n");
        _zinqTcpSocket server = acceptOne(listener);
        ASSERT_NE(server, nullptr);
        // Must precede reading the credentials and the negotiated values.
        ASSERT_EQ(_zinqTcpSocket_WaitForConnectionComplete(server, 30), ZINQ_OK)
            << client.output();
        const char *user = nullptr, *password = nullptr;
        ASSERT_EQ(_zinqSSL_GetUserNameWithPassword(server, &user, &password), ZINQ_OK);
        EXPECT_STREQ(user, "carol");
        EXPECT_STREQ(password, "pw2");
        const Negotiated n = negotiated(server);
        EXPECT_EQ(n.version, k.version);
        EXPECT_FALSE(weakSuite(n.cipher)) << n.cipher;

        _zinqTcpSocket_SetBlockingMode(server, ZINQTCPSOCKET_SYNCHRONOUS);
        char got[18] = {};
        zinq_u32 received = 0;
        // The token arrived ahead of this text in the same stream, so receiving exactly the 18
        // bytes of text shows that the plug-in consumed the token itself.
        ASSERT_EQ(_zinqTcpSocket_Recv(server, got, sizeof got, &received), ZINQTCPSOCKET_OK);
        EXPECT_EQ(std::string(got, received), "hello-from-client\n");
        zinq_u32 sent = 0;
        ASSERT_EQ(_zinqTcpSocket_Send(server, "hello-from-zinq\n", 16, &sent), ZINQTCPSOCKET_OK);
        EXPECT_TRUE(client.outputHas("hello-from-zinq")) << client.output();
        _zinqTcpSocket_Destroy(server);
        _zinqTcpSocket_Destroy(listener);
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
