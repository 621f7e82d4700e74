// The secure-daemon client API: identities, expected daemon certificates, and the check of a
// daemon's certificate before the password leaves the process.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <thread>

#include "libqzsd/rawtls.h"
#include "libqzsd/securedaemon.h"
#include "zinq/securedaemon.h"

namespace ZINQ_TEST_UNIT {

using namespace linktest;
using namespace tlstest;

namespace {

TEST(SecureDaemonApi, ArgumentsAndStatuses)
{
    ASSERT_TRUE(Certs::get().ok());
    const std::string user(200, 'u'), pass52(52, 'p'), pass53(53, 'p');
    struct Case {
        const char *what;
        zinq_status got, expected;
    };
    const Case kCases[] = {
        {"NULL user name", zinqSecureDaemon_SetUserNameWithPassword(nullptr, "x"),
         ZINQ_INVALID_ARG},
        {"empty user name", zinqSecureDaemon_SetUserNameWithPassword("", "x"), ZINQ_INVALID_ARG},
        {"253 characters", zinqSecureDaemon_SetUserNameWithPassword(user.c_str(), pass53.c_str()),
         ZINQ_INVALID_ARG},
        {"252 characters", zinqSecureDaemon_SetUserNameWithPassword(user.c_str(), pass52.c_str()),
         ZINQ_OK},
        {"NULL password", zinqSecureDaemon_SetUserNameWithPassword("alice", nullptr), ZINQ_OK},
        {"NULL certificate data", zinqSecureDaemon_SetUserCertWithKeyBin(nullptr, 0, nullptr),
         ZINQ_INVALID_ARG},
        {"daemon name of plain TCP", zinqSecureDaemon_SetDaemonCert("tcp:hostA:7500", nullptr),
         ZINQ_INVALID_ARG},
        {"no PEM certificate",
         zinqSecureDaemon_SetDaemonCert("ssl:hostA:7500", "no certificate here"),
         ZINQ_INVALID_FILE},
        {"any certificate of one daemon", zinqSecureDaemon_SetDaemonCert("ssl:hostA:7500", nullptr),
         ZINQ_OK},
        {"a certificate of one daemon",
         zinqSecureDaemon_SetDaemonCert("ssl:hostA:7500", Certs::get().file("server.pem").c_str()),
         ZINQ_OK},
    };
    for (const auto &k : kCases) EXPECT_EQ(k.got, k.expected) << k.what;
}

// A TLS daemon stand-in: presents `certName` (with the test authority as chain) and records
// every byte it receives until the client goes away.
class RecordingServer {
public:
    explicit RecordingServer(const std::string &certName)
    {
        listenFd_ = rawListen(&port_);
        ctx_ = rawContext(true, certName, nullptr);
        SSL_CTX_add_extra_chain_cert(ctx_, PEM_read_X509_file(Certs::get().path("ca.pem")));
        thread_ = std::thread([this] {
            const int fd = accept(listenFd_, nullptr, nullptr);
            SSL *ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                char chunk[512];
                int n;
                while ((n = SSL_read(ssl, chunk, sizeof chunk)) > 0) received_.append(chunk, n);
            }
            SSL_free(ssl);
            close(fd);
        });
    }
    ~RecordingServer()
    {
        if (thread_.joinable()) thread_.join();
        close(listenFd_);
        SSL_CTX_free(ctx_);
    }
    int port() const { return port_; }
    std::string name() const { return "ssl:127.0.0.1:" + std::to_string(port_); }
    // Every byte the client sent; waits for the client's end.
    std::string received()
    {
        thread_.join();
        return received_;
    }

private:
    static X509 *PEM_read_X509_file(const std::string &path)
    {
        FILE *f = fopen(path.c_str(), "r");
        X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
        return x;
    }
    int listenFd_ = -1, port_ = 0;
    SSL_CTX *ctx_ = nullptr;
    std::thread thread_;
    std::string received_;
};

class SecureDaemonLink : public OpenLibrary {
protected:
    void SetUp() override
    {
        OpenLibrary::SetUp();
        ASSERT_TRUE(Certs::get().ok());
        ASSERT_EQ(zinqSecureDaemon_SetUserNameWithPassword("dave", "pw"), ZINQ_OK);
    }
};

// What the link code does for a new daemon connection: TCP connect and TLS handshake, the
// socket synchronous, then the validate callback. The daemon's certificate is compared before
// the token goes out; a refused daemon never sees it.
TEST_F(SecureDaemonLink, ValidationComparesTheDaemonCertificateBeforeTheToken)
{
    const std::string server = Certs::get().file("server.pem");
    const std::string other = Certs::get().file("other.pem");
    enum Entry { kNone, kNamed, kAny, kNamedAndAny, kShorterName };
    struct Case {
        const char *what;
        Entry entry;
        const std::string *named; // expected certificate of the named entry (NULL: any)
        const std::string *any;   // of the any-daemon entry
        zinq_status status;
    };
    const Case kCases[] = {
        // Runs first: no any-daemon entry exists yet.
        {"no entry for the daemon", kNone, nullptr, nullptr, ZINQ_NOT_PERMITTED},
        {"the daemon's own certificate", kNamed, &server, nullptr, ZINQ_OK},
        {"a different certificate", kNamed, &other, nullptr, ZINQ_NOT_PERMITTED},
        {"named entry accepting any certificate", kNamed, nullptr, nullptr, ZINQ_OK},
        {"only a name that is a prefix of the daemon's", kShorterName, &server, nullptr,
         ZINQ_NOT_PERMITTED},
        {"any-daemon entry with the certificate", kAny, nullptr, &server, ZINQ_OK},
        {"any-daemon entry with another certificate", kAny, nullptr, &other, ZINQ_NOT_PERMITTED},
        {"named entry decides over the any entry", kNamedAndAny, &other, nullptr,
         ZINQ_NOT_PERMITTED},
    };
    const std::string token("\x08" "dave\0pw\0", 9);
    for (const auto &k : kCases) {
        RecordingServer daemon("server");
        const std::string name = daemon.name();
        const auto cert = [](const std::string *pem) { return pem ? pem->c_str() : nullptr; };
        zinq_status set = ZINQ_OK;
        if (k.entry == kNamed || k.entry == kNamedAndAny)
            set = zinqSecureDaemon_SetDaemonCert(name.c_str(), cert(k.named));
        else if (k.entry == kShorterName)
            set = zinqSecureDaemon_SetDaemonCert("ssl:127.0.0.1", cert(k.named));
        if (set == ZINQ_OK && (k.entry == kAny || k.entry == kNamedAndAny))
            set = zinqSecureDaemon_SetDaemonCert(nullptr, cert(k.entry == kAny ? k.any : nullptr));
        ASSERT_EQ(set, ZINQ_OK) << k.what;

        _zinqTcpSocket link = nullptr;
        ASSERT_EQ(_zinqTcpSocket_CreateConnect(&link, ZINQTCPSOCKET_SSL_D2C, ZINQ_ID_EVM_IO_QUEUE,
                                               ZINQ_FALSE),
                  ZINQTCPSOCKET_OK);
        ASSERT_EQ(_zinqTcpSocket_ConnectInet(link, kLoopback,
                                             htons(static_cast<uint16_t>(daemon.port()))),
                  ZINQTCPSOCKET_WOULDBLOCK);
        ASSERT_EQ(_zinqTcpSocket_WaitForConnectionComplete(link, 20), ZINQ_OK) << k.what;
        _zinqTcpSocket_SetBlockingMode(link, ZINQTCPSOCKET_SYNCHRONOUS);
        EXPECT_EQ(__zinqSecureDaemon_Validate(link, name.c_str()), k.status) << k.what;
        if (k.status == ZINQ_OK) {
            // Then the link's own bytes follow the token.
            zinq_u32 sent = 0;
            EXPECT_EQ(_zinqTcpSocket_Send(link, "V", 1, &sent), ZINQTCPSOCKET_OK);
        }
        _zinqTcpSocket_Destroy(link);
        EXPECT_EQ(daemon.received(), k.status == ZINQ_OK ? token + "V" : "") << k.what;
        // The next case starts without the any-daemon entry unless it sets one.
        ASSERT_EQ(zinqSecureDaemon_SetDaemonCert(nullptr, cert(&other)), ZINQ_OK);
    }
}

TEST_F(SecureDaemonLink, PlainDaemonNamesAreNotChecked)
{
    EXPECT_EQ(__zinqSecureDaemon_Validate(nullptr, "tcp:hostA:7500"), ZINQ_OK);
    EXPECT_EQ(__zinqSecureDaemon_Validate(nullptr, "hostA:7500"), ZINQ_OK);
}

// libzinqsd.so takes the core's operations from libzinq.so in the process and exports only
// the public API.
TEST(SecureDaemonLibrary, ResolvesTheCoreFromTheProcess)
{
    void *core = dlopen(ZINQ_LIBRARY_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(core, nullptr) << dlerror();
    void *sd = dlopen(ZINQSD_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(sd, nullptr) << dlerror();
    using SetDaemonCert = zinq_status (*)(const char *, const char *);
    auto set = reinterpret_cast<SetDaemonCert>(dlsym(sd, "zinqSecureDaemon_SetDaemonCert"));
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set("tcp:hostA:7500", nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(set("ssl:hostA:7500", nullptr), ZINQ_OK);
    EXPECT_EQ(dlsym(sd, "__zinqSSL_Register"), nullptr);
    EXPECT_EQ(dlsym(sd, "_zinqSecureDaemon_checkCert"), nullptr);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
