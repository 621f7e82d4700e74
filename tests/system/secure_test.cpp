// The secure daemon end to end: qzsd with its store configured through the daemon's operations
// (the store tool, while the daemon is stopped), and applications that reach it over "ssl:"
// through libzinqsd, each in a process of its own (the secure identity is per process).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/dispatch.h"
#include "support/publish.h"
#include "zinq/securedaemon.h"
#include "zinq/zinq.h"

namespace {

using zinqtest::dispatchUntil;
using zinqtest::publishSubject;

constexpr char kAlicePassword[] = "Secr3t-Alice-7";
constexpr char kWrongPassword[] = "Wr0ng-Guess-9";

// Runs a shell command; true when it exits with 0.
bool sh(const std::string &command)
{
    return system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

std::string slurp(const std::string &path)
{
    return zinqtest::readFile(path);
}

// Certificates made with the openssl command: self-signed, RSA 2048, SHA-256.
class Certs {
public:
    explicit Certs(const zinqtest::TempDir &dir) : dir_(dir.path())
    {
        for (const char *name : {"bob", "eve", "daemon2"})
            ok_ = ok_ && sh("cd '" + dir_ + "' && (openssl req -x509 -newkey rsa:2048 -nodes "
                            "-sha256 -days 30 -subj /CN=" + name + " -keyout " + name +
                            ".key -out " + name + ".pem && cat " + name + ".pem " + name +
                            ".key > " + name + ".bundle)");
    }
    bool ok() const { return ok_; }
    std::string path(const std::string &file) const { return dir_ + "/" + file; }
    std::string bundle(const std::string &name) const { return slurp(path(name + ".bundle")); }

private:
    std::string dir_;
    bool ok_ = true;
};

// Runs the store tool on the daemon's store; its exit status.
int storeTool(const std::string &store, const std::vector<std::string> &args)
{
    std::string line = std::string("'") + ZINQ_QZSD_STORE_TOOL + "' '" + store + "'";
    for (const auto &a : args) line += " '" + a + "'";
    return system((line + " >/dev/null 2>&1").c_str()) == 0 ? 0 : 1;
}

// One application's identity.
struct Identity {
    std::string user, password; // a user name and password, or
    std::string certificate;    // a certificate with its key (PEM)
};

// Runs `body` in a child process after setting the identity and opening the library; the
// child's exit status (body's result), or -1 when it did not end in time.
int inClient(const Identity &id, const std::function<int()> &body, double seconds = 30)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Any daemon certificate is taken (the daemon made its own at its first start).
        zinq_status s = zinqSecureDaemon_SetDaemonCert(nullptr, nullptr);
        if (s == ZINQ_OK && !id.user.empty())
            s = zinqSecureDaemon_SetUserNameWithPassword(id.user.c_str(), id.password.c_str());
        else if (s == ZINQ_OK && !id.certificate.empty())
            s = zinqSecureDaemon_SetUserCertWithKey(id.certificate.c_str(), nullptr);
        if (s != ZINQ_OK || zinq_Open() != ZINQ_OK) _exit(200);
        _exit(body());
    }
    int status = 0;
    bool ended = zinqtest::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The status with which the daemon takes or refuses an application of that identity.
int connectStatus(const Identity &id, const std::string &daemon, const char *service = nullptr,
                  const char *network = nullptr)
{
    return inClient(id, [&] {
        zinqTransport t = 0;
        zinq_status s = zinqTransport_Create(&t, service, network, daemon.c_str());
        if (s == ZINQ_OK) zinqTransport_Destroy(t);
        return static_cast<int>(s);
    });
}

// A secure daemon on a store of its own, with the default pair set to this host's default
// network and a service port nobody uses, so that applications naming neither get in.
class SecureDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        chmod(storeDir_.path().c_str(), 0777);
        ASSERT_TRUE(certs_.ok());
        service_ = std::to_string(zinqtest::unusedPort());
        ASSERT_EQ(configure({"default", ";", service_}), 0);
    }

    // The daemon runs as user 65534 once started as root: the store must be its to open.
    int configure(const std::vector<std::string> &args)
    {
        const int status = storeTool(store(), args);
        return status == 0 && chown(store().c_str(), 65534, 65534) == 0 ? 0 : 1;
    }
    std::string store() const { return storeDir_.file("secure.db"); }

    // Starts qzsd; the "ssl:" daemon parameter of it.
    std::string start()
    {
        zinqtest::DaemonOptions o;
        o.program = "qzsd";
        o.args = {"-store", store()};
        daemon_ = std::make_unique<zinqtest::Daemon>(o);
        daemon_->start();
        if (!daemon_->waitReady()) return "";
        return "ssl:127.0.0.1:" + std::to_string(daemon_->port());
    }
    void stop() { EXPECT_EQ(daemon_->stop(), 0) << daemon_->err(); }
    std::string log() const { return daemon_->log(); }

    zinqtest::TempDir storeDir_;
    zinqtest::TempDir certDir_;
    Certs certs_{certDir_};
    std::string service_;
    std::unique_ptr<zinqtest::Daemon> daemon_;
};

// Users with passwords and users with certificates are let in, nobody else; every decision is
// logged with the user and the certificate's subject, never with a password. The users survive
// a restart, and a changed password or a removed user is what the next start knows.
TEST_F(SecureDaemon, AdmitsKnownUsersByPasswordOrCertificateOnly)
{
    ASSERT_EQ(configure({"adduser", "alice", kAlicePassword, "--", "simpleuser", "bob", "--",
                         "usercert", "bob", certs_.path("bob.pem"), ""}),
              0);
    const std::string daemon = start();
    ASSERT_FALSE(daemon.empty()) << daemon_->err() << log();

    struct Case {
        const char *what;
        Identity id;
        int status;
        const char *logLine;
    };
    const Case kCases[] = {
        {"right password", {"alice", kAlicePassword, ""}, ZINQ_OK,
         "User [alice] Cert [NULL] authentication=succeeded"},
        {"wrong password", {"alice", kWrongPassword, ""}, ZINQ_NOT_PERMITTED,
         "User [alice] Cert [NULL] authentication=failed"},
        {"unknown user", {"mallory", kAlicePassword, ""}, ZINQ_NOT_PERMITTED,
         "User [mallory] Cert [NULL] authentication=failed"},
        {"certificate-only user without its certificate", {"bob", "", ""}, ZINQ_NOT_PERMITTED,
         "User [bob] Cert [NULL] authentication=failed"},
        {"a user's certificate", {"", "", certs_.bundle("bob")}, ZINQ_OK,
         "User [NULL] Cert [/CN=bob] authentication=succeeded"},
        {"a certificate nobody holds", {"", "", certs_.bundle("eve")}, ZINQ_NOT_PERMITTED,
         "User [NULL] Cert [/CN=eve] authentication=failed"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(connectStatus(c.id, daemon), c.status) << log();
        EXPECT_NE(log().find(c.logLine), std::string::npos) << log();
    }

    // Presenting nothing at all: no certificate, a token without user name and password.
    EXPECT_EQ(system(("'" + std::string(ZINQSD_CONNECT) + "' " + daemon + " >/dev/null 2>&1")
                         .c_str()) >> 8,
              ZINQ_NOT_PERMITTED);
    EXPECT_NE(log().find("User [NULL] Cert [NULL] authentication=failed"), std::string::npos)
        << log();
    stop();
    EXPECT_EQ(log().find(kAlicePassword), std::string::npos);
    EXPECT_EQ(log().find(kWrongPassword), std::string::npos);
    EXPECT_EQ(slurp(store()).find(kAlicePassword), std::string::npos);

    // The same store after a restart; then a new password, then alice removed.
    std::string again = start();
    ASSERT_FALSE(again.empty()) << log();
    EXPECT_EQ(connectStatus({"alice", kAlicePassword, ""}, again), ZINQ_OK);
    stop();
    ASSERT_EQ(configure({"password", "alice", "N3w-Pass"}), 0);
    again = start();
    EXPECT_EQ(connectStatus({"alice", kAlicePassword, ""}, again), ZINQ_NOT_PERMITTED);
    EXPECT_EQ(connectStatus({"alice", "N3w-Pass", ""}, again), ZINQ_OK);
    EXPECT_EQ(connectStatus({"", "", certs_.bundle("bob")}, again), ZINQ_OK);
    stop();
    ASSERT_EQ(configure({"removeuser", "alice", "--", "removeuser", "bob"}), 0);
    again = start();
    EXPECT_EQ(connectStatus({"alice", "N3w-Pass", ""}, again), ZINQ_NOT_PERMITTED);
    EXPECT_EQ(connectStatus({"", "", certs_.bundle("bob")}, again), ZINQ_NOT_PERMITTED);
    stop();
}

}  // namespace
