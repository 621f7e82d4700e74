// The secure daemon end to end: qzsd with its store configured through the daemon's operations
// (the store tool, while the daemon is stopped), and applications that reach it over "ssl:"
// through libzinqsd, each in a process of its own (the secure identity is per process).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/browser.h"
#include "support/daemon.h"
#include "support/webdaemon.h"
#include "support/dispatch.h"
#include "support/publish.h"
#include "support/pipes.h"
#include "support/rawhttp.h"
#include "support/stopped.h"
#include "support/subscribed.h"
#include "support/tally.h"
#include "libqz/msg/envelope.h"
#include "zinq/securedaemon.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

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

// Certificates made with the openssl command: self-signed, RSA 2048, SHA-256. They are made
// when a test first asks whether they are there: each key costs a good part of a second on a
// loaded machine, and most tests of the fixture use none.
class Certs {
public:
    explicit Certs(const zinqtest::TempDir &dir) : dir_(dir.path()) {}
    bool ok()
    {
        if (!made_) {
            made_ = true;
            for (const char *name : {"bob", "eve", "daemon2"})
                ok_ = ok_ && sh("cd '" + dir_ + "' && (openssl req -x509 -newkey rsa:2048 -nodes "
                                "-sha256 -days 30 -subj /CN=" + name + " -keyout " + name +
                                ".key -out " + name + ".pem && cat " + name + ".pem " + name +
                                ".key > " + name + ".bundle)");
        }
        return ok_;
    }
    std::string path(const std::string &file) const { return dir_ + "/" + file; }
    std::string bundle(const std::string &name) const { return slurp(path(name + ".bundle")); }

private:
    std::string dir_;
    bool made_ = false;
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
int inClient(const Identity &id, const std::function<int()> &body, double seconds = 60)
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

// The same, not waited for: the child's pid.
pid_t spawnClient(const Identity &id, const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        zinq_status s = zinqSecureDaemon_SetDaemonCert(nullptr, nullptr);
        if (s == ZINQ_OK && !id.user.empty())
            s = zinqSecureDaemon_SetUserNameWithPassword(id.user.c_str(), id.password.c_str());
        else if (s == ZINQ_OK && !id.certificate.empty())
            s = zinqSecureDaemon_SetUserCertWithKey(id.certificate.c_str(), nullptr);
        if (s != ZINQ_OK || zinq_Open() != ZINQ_OK) _exit(200);
        _exit(body());
    }
    return pid;
}

int reap(pid_t pid, double seconds = 60)
{
    int status = 0;
    if (!zinqtest::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One byte through a pipe, waited for at most `seconds`.
bool awaitByte(int fd, double seconds)
{
    pollfd p = {fd, POLLIN, 0};
    char byte = 0;
    return poll(&p, 1, static_cast<int>(seconds * 1000)) == 1 && read(fd, &byte, 1) == 1;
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
    std::string configLog() const { return storeDir_.file("config.log"); }

    // Starts qzsd (or another secure program); the "ssl:" daemon parameter of it.
    std::string start(const char *program = "qzsd", const std::vector<std::string> &extra = {})
    {
        zinqtest::DaemonOptions o;
        o.program = program;
        o.args = {"-store", store(), "-log-config", configLog()};
        o.args.insert(o.args.end(), extra.begin(), extra.end());
        o.env = daemonEnv_;
        daemon_ = std::make_unique<zinqtest::Daemon>(o);
        daemon_->start();
        // A first start makes an RSA key: slow under the sanitizers on a loaded machine.
        if (!daemon_->waitReady(90)) return "";
        return "ssl:127.0.0.1:" + std::to_string(daemon_->port());
    }
    void stop() { EXPECT_EQ(daemon_->stop(), 0) << daemon_->err(); }
    std::string log() const { return daemon_->log(); }

    zinqtest::TempDir storeDir_;
    zinqtest::TempDir certDir_;
    Certs certs_{certDir_};
    std::string service_;
    std::vector<std::string> daemonEnv_; // "NAME=value" for the daemons started
    std::unique_ptr<zinqtest::Daemon> daemon_;
};

// Users with passwords and users with certificates are let in, nobody else; every decision is
// logged with the user and the certificate's subject, never with a password. The users survive
// a restart, and a changed password or a removed user is what the next start knows.
TEST_F(SecureDaemon, AdmitsKnownUsersByPasswordOrCertificateOnly)
{
    ASSERT_TRUE(certs_.ok());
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
        // A user name that would end its line and write one of its own stays on its line.
        {"a user name with a line end", {"x\nAuthorized user [mallory].\r\x1b[2J", kAlicePassword, ""},
         ZINQ_NOT_PERMITTED, "User [x\\nAuthorized user [mallory].\\r\\x1B[2J] Cert [NULL] authentication=failed"},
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
    // Every decision is a configuration log line too; no password is in either log.
    const std::string config = slurp(configLog());
    for (const auto &c : kCases) EXPECT_NE(config.find(c.logLine), std::string::npos) << config;
    for (const std::string &text : {log(), config}) {
        EXPECT_EQ(text.find("\nAuthorized user [mallory]."), std::string::npos) << text;
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
    }
    for (const std::string &text : {log(), config}) {
        EXPECT_EQ(text.find(kAlicePassword), std::string::npos);
        EXPECT_EQ(text.find(kWrongPassword), std::string::npos);
    }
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

// The other secure programs take and refuse clients the same way, on the same kind of store.
TEST_F(SecureDaemon, EverySecureProgramAdmitsTheSameWay)
{
    ASSERT_EQ(configure({"adduser", "alice", kAlicePassword}), 0);
    for (const char *program : {"qzsrd", "qzsd-pgm", "qzsrd-pgm"}) {
        SCOPED_TRACE(program);
        const std::string daemon = start(program);
        ASSERT_FALSE(daemon.empty()) << daemon_->err() << log();
        EXPECT_EQ(connectStatus({"alice", kAlicePassword, ""}, daemon), ZINQ_OK) << log();
        EXPECT_EQ(connectStatus({"alice", kWrongPassword, ""}, daemon), ZINQ_NOT_PERMITTED);
        stop();
    }
}

void ignoreMessage(zinqEvent, zinqMsg, void *) noexcept {}

// An application in a process of its own that does `body` with a transport to the daemon, then
// stays connected until the test releases it.
class HeldClient {
public:
    HeldClient() = default;
    HeldClient(const HeldClient &) = delete;
    HeldClient &operator=(const HeldClient &) = delete;
    ~HeldClient()
    {
        for (int fd : {ready_[0], ready_[1], done_[0], done_[1]})
            if (fd >= 0) close(fd);
    }
    // True once `body` has succeeded.
    bool start(const Identity &id, const std::string &daemon, const std::function<bool(zinqTransport)> &body)
    {
        if (pipe(ready_) != 0 || pipe(done_) != 0) return false;
        pid_ = spawnClient(id, [&] {
            zinqTransport t = 0;
            if (zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()) != ZINQ_OK || !body(t)) return 10;
            if (write(ready_[1], "r", 1) != 1) return 11;
            return awaitByte(done_[0], 180) ? 0 : 12;
        });
        return awaitByte(ready_[0], 60);
    }
    // The application's exit status once released (0: all went well).
    int release()
    {
        if (pid_ < 0 || write(done_[1], "d", 1) != 1) return -1;
        const int status = reap(pid_);
        pid_ = -1;
        return status;
    }

private:
    int ready_[2] = {-1, -1}, done_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// A body for HeldClient: listens on `subject`.
std::function<bool(zinqTransport)> listensOn(const std::string &subject)
{
    return [subject](zinqTransport t) {
        zinqEvent e = 0;
        return zinqEvent_CreateListener(&e, ZINQ_ID_DEFAULT_QUEUE, ignoreMessage, t, subject.c_str(), nullptr) ==
               ZINQ_OK;
    };
}

// What the daemon inbox answers an application of that identity, which first listens on
// `listen`: the answer's text form, or "no answer".
std::string daemonInboxAnswer(const Identity &id, const std::string &daemon, const char *what,
                              const std::string &listen, const std::string &resultFile)
{
    const int status = inClient(id, [&] {
        zinqTransport t = 0;
        if (zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()) != ZINQ_OK) return 10;
        zinqEvent e = 0;
        if (zinqEvent_CreateListener(&e, ZINQ_ID_DEFAULT_QUEUE, ignoreMessage, t, listen.c_str(), nullptr) !=
            ZINQ_OK)
            return 11;
        // The daemon's address, as the inboxes name it: "_INBOX.<hex>...".
        char inbox[256];
        if (zinqTransport_CreateInbox(t, inbox, sizeof inbox) != ZINQ_OK) return 12;
        const std::string hex = std::string(inbox).substr(7, 8);
        zinqMsg request = nullptr, reply = nullptr;
        zinqMsg_Create(&request);
        zinqMsg_SetSendSubject(request, ("_INBOX." + hex + ".DAEMON").c_str());
        zinqMsg_AddStringEx(request, "op", "get", 0);
        zinqMsg_AddStringEx(request, "what", what, 0);
        std::string text = "no answer";
        if (zinqTransport_SendRequest(t, request, &reply, 3.0) == ZINQ_OK && reply != nullptr) {
            const char *printed = nullptr;
            if (zinqMsg_ConvertToString(reply, &printed) == ZINQ_OK) text = printed;
            zinqMsg_Destroy(reply);
        }
        zinqMsg_Destroy(request);
        FILE *f = fopen(resultFile.c_str(), "w");
        if (f == nullptr) return 13;
        fputs(text.c_str(), f);
        fclose(f);
        return 0;
    });
    return status == 0 ? slurp(resultFile) : "client failed " + std::to_string(status);
}

// Counts what arrives on each subject of interest.
struct Inbox {
    int ok = 0, end = 0, sync = 0, refused = 0;
};

// What the subject lists allow: a subscriber (password) and a publisher (certificate). The
// subscriber listens on a subject it may and one it may not subscribe to; the publisher sends
// on a subject it may and one it may not publish on. Only the allowed pair meets, and each
// refusal leaves its log line.
TEST_F(SecureDaemon, SubjectListsDecidePublishAndSubscribe)
{
    ASSERT_TRUE(certs_.ok());
    ASSERT_EQ(configure({"adduser", "alice", kAlicePassword, "--", "simpleuser", "bob", "--",
                         "usercert", "bob", certs_.path("bob.pem"), "", "--", "pub", "ok.>", "--",
                         "pub", "pubonly.>", "--", "sub", "ok.>", "--", "sub", "subonly.>"}),
              0);
    const std::string daemon = start();
    ASSERT_FALSE(daemon.empty()) << daemon_->err() << log();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);

    pid_t subscriber = spawnClient({"alice", kAlicePassword, ""}, [&] {
        zinqTransport t = 0;
        zinqQueue q = 0;
        zinqEvent e[5] = {};
        Inbox in;
        if (zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()) != ZINQ_OK ||
            zinqQueue_Create(&q) != ZINQ_OK)
            return 10;
        const struct {
            const char *subject;
            int *count;
        } kListens[] = {{"ok.a", &in.ok}, {"ok.end", &in.end}, {"ok.sync", &in.sync},
                        {"pubonly.>", &in.refused}, {"subonly.>", &in.refused}};
        for (int i = 0; i < 5; i++)
            if (zinqEvent_CreateListener(&e[i], q, zinqtest::countMessage, t, kListens[i].subject,
                                         kListens[i].count) != ZINQ_OK)
                return 11;
        // Its own message back: the daemon has taken its listens.
        if (publishSubject(t, "ok.sync") != ZINQ_OK ||
            !dispatchUntil(q, [&] { return in.sync == 1; }))
            return 12;
        if (write(ready[1], "r", 1) != 1) return 13;
        if (!dispatchUntil(q, [&] { return in.end == 1; })) return 14;
        return in.ok == 1 && in.refused == 0 ? 0 : 15;
    });
    ASSERT_TRUE(awaitByte(ready[0], 30)) << log();
    pid_t publisher = spawnClient({"", "", certs_.bundle("bob")}, [&] {
        zinqTransport t = 0;
        if (zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()) != ZINQ_OK) return 20;
        for (const char *subject : {"ok.a", "pubonly.b", "subonly.c", "ok.end"})
            if (publishSubject(t, subject) != ZINQ_OK) return 21;
        zinqTransport_Destroy(t);
        zinq_Close();
        return 0;
    });
    EXPECT_EQ(reap(publisher), 0) << log();
    EXPECT_EQ(reap(subscriber), 0) << log();
    close(ready[0]);
    close(ready[1]);
    EXPECT_NE(log().find("Security: cannot subscribe message with not permitted subject "
                         "[pubonly.>]."),
              std::string::npos)
        << log();
    EXPECT_NE(log().find("Security: unable to send message with not permitted subject "
                         "[subonly.c]."),
              std::string::npos)
        << log();
    EXPECT_EQ(log().find("[ok.a]"), std::string::npos);
    stop();
}

// A TLS subscriber stopped with SIGSTOP while a publisher sends far more than its bound: the
// daemon holds about twice the bound at most for it, and the subscriber, once it goes on, is
// told in one CLIENT.SLOWCONSUMER of every message it lost, then gets the newest in order.
TEST_F(SecureDaemon, AStoppedTlsSubscriberIsHeldToItsBoundAndToldAllItLost)
{
    constexpr long kBound = 16l << 20, kMessages = 600;
    constexpr zinq_u32 kSize = 60000;
    ASSERT_EQ(configure({"adduser", "alice", kAlicePassword, "--", "pub", "bulk", "--", "sub",
                         "bulk"}),
              0);
    // The daemon's resident size counts what it keeps, not the sanitizer's freed blocks.
    const char *asan = getenv("ASAN_OPTIONS");
    daemonEnv_ = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                  "quarantine_size_mb=0"};
    const std::string daemon = start("qzsd", {"-max-consumer-buffer", std::to_string(kBound)});
    ASSERT_FALSE(daemon.empty()) << daemon_->err() << log();
    const Identity alice{"alice", kAlicePassword, ""};
    int ready[2], report[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(report), 0);
    const pid_t subscriber = spawnClient(alice, [&] {
        zinqTransport t = 0;
        zinqQueue q = 0;
        zinqEvent data = 0, slow = 0;
        zinqtest::Tally tally;
        auto onData = [](zinqEvent, zinqMsg m, void *closure) {
            zinq_u32 n = 0;
            zinqMsg_GetU32Ex(m, "n", &n, 0);
            zinqtest::tallyMessage(*static_cast<zinqtest::Tally *>(closure), n);
        };
        auto onSlow = [](zinqEvent, zinqMsg m, void *closure) {
            zinq_u32 dropped = 0;
            zinqMsg_GetU32Ex(m, "dropped", &dropped, 0);
            zinqtest::tallyAdvisory(*static_cast<zinqtest::Tally *>(closure), dropped);
        };
        if (zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()) != ZINQ_OK ||
            zinqQueue_Create(&q) != ZINQ_OK ||
            zinqEvent_CreateListener(&data, q, onData, t, "bulk", &tally) != ZINQ_OK ||
            zinqEvent_CreateListener(&slow, q, onSlow, t, zinqtest::kSlowConsumerAdvisory,
                                     &tally) != ZINQ_OK ||
            !zinqtest::waitUntilSubscribed(t, q) || write(ready[1], "r", 1) != 1)
            return 10;
        // Stopped here; once it goes on, until the last message or ten quiet seconds.
        int quiet = 0;
        while (tally.last != kMessages - 1 && quiet < 100) {
            const long before = tally.received + tally.advisories;
            zinqQueue_TimedDispatch(q, 0.1);
            quiet = tally.received + tally.advisories == before ? quiet + 1 : 0;
        }
        return write(report[1], &tally, sizeof tally) == sizeof tally ? 0 : 11;
    });
    ASSERT_TRUE(awaitByte(ready[0], 60)) << log();
    ASSERT_TRUE(zinqtest::stopProcess(subscriber));
    const long before = atol(zinqtest::procStatus(daemon_->pid(), "VmRSS:").c_str());
    const pid_t publisher = spawnClient(alice, [&] {
        zinqTransport t = 0;
        zinqQueue q = 0;
        zinqMsg m = nullptr;
        const std::string payload(kSize, 'x');
        if (zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()) != ZINQ_OK ||
            zinqQueue_Create(&q) != ZINQ_OK || zinqMsg_Create(&m) != ZINQ_OK ||
            zinqMsg_SetSendSubject(m, "bulk") != ZINQ_OK ||
            zinqMsg_AddU32Ex(m, "n", 0, 0) != ZINQ_OK ||
            zinqMsg_AddOpaqueEx(m, "data", payload.data(), kSize, 0) != ZINQ_OK)
            return 20;
        for (long n = 0; n < kMessages; ++n)
            if (zinqMsg_UpdateU32Ex(m, "n", static_cast<zinq_u32>(n), 0) != ZINQ_OK ||
                zinqTransport_Send(t, m) != ZINQ_OK)
                return 21;
        // Its own message back: the daemon has handled everything sent before it.
        return zinqtest::waitUntilSubscribed(t, q, 120) ? 0 : 22;
    });
    EXPECT_EQ(reap(publisher, 180), 0) << log();
#ifndef ZINQ_TSAN
    // Twice the bound, and room for the sanitizer's allocator and the daemon's pools.
    const long grew = atol(zinqtest::procStatus(daemon_->pid(), "VmHWM:").c_str()) - before;
    EXPECT_LE(grew * 1024, 2 * kBound + (32l << 20)) << grew << " KB";
#else
    (void)before; // ThreadSanitizer's shadow of every byte counts in the resident size
#endif
    ASSERT_TRUE(zinqtest::signalProcess(subscriber, SIGCONT));
    zinqtest::Tally t;
    EXPECT_TRUE(zinqtest::readWithin(report[0], &t, sizeof t, 120)) << log();
    EXPECT_EQ(reap(subscriber), 0) << log();
    for (int fd : {ready[0], ready[1], report[0], report[1]}) close(fd);
    EXPECT_EQ(zinqtest::toldAllFaults(t, kMessages), "");
    stop();
}

// Which network and service a client gets: the default pair (here the default network ";" and
// the test's service port), the authorised pairs, and what each fills in for the other.
TEST_F(SecureDaemon, NetworkServicePairsAndTheDefaultPair)
{
    const std::string other = std::to_string(zinqtest::unusedPort());
    ASSERT_EQ(configure({"adduser", "alice", kAlicePassword}), 0);
    const Identity alice{"alice", kAlicePassword, ""};
    struct Case {
        const char *what;
        std::string service, network;
        int before, after; // without, then with the pair ";"/other authorised
    };
    const Case kCases[] = {
        {"neither: the default pair", "", "", ZINQ_OK, ZINQ_OK},
        {"the default pair named", service_, ";", ZINQ_OK, ZINQ_OK},
        {"the default network: the default service", "", ";", ZINQ_OK, ZINQ_OK},
        {"another service: with the default network", other, "", ZINQ_NOT_PERMITTED, ZINQ_OK},
        {"another service on the default network", other, ";", ZINQ_NOT_PERMITTED, ZINQ_OK},
        {"the default service on another network", service_, "127.0.0.1", ZINQ_NOT_PERMITTED,
         ZINQ_NOT_PERMITTED},
    };
    for (int pass = 0; pass < 2; pass++) {
        if (pass == 1) {
            ASSERT_EQ(configure({"pair", ";", other}), 0);
        }
        const std::string daemon = start();
        ASSERT_FALSE(daemon.empty()) << log();
        for (const auto &c : kCases) {
            SCOPED_TRACE(std::string(c.what) + (pass == 0 ? "" : ", pair authorised"));
            EXPECT_EQ(connectStatus(alice, daemon, c.service.empty() ? nullptr : c.service.c_str(),
                                    c.network.empty() ? nullptr : c.network.c_str()),
                      pass == 0 ? c.before : c.after)
                << log();
        }
        stop();
    }
}

// A TCP connection to the port on 127.0.0.1 that never starts its TLS handshake.
int silentConnection(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

bool closedByPeer(int fd)
{
    char bytes[64];
    for (;;) {
        ssize_t n = recv(fd, bytes, sizeof bytes, 0);
        if (n > 0) continue;
        return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

// Connections that never finish their TLS handshake count against the daemon's cap on
// unfinished handshakes of one peer address (the oldest is ended for a new one), a real client
// still gets in among them, and the rest are given up after the daemon's 30 seconds.
TEST_F(SecureDaemon, UnfinishedHandshakesAreCappedAndTimedOut)
{
    constexpr int kPerAddress = 32;
    ASSERT_EQ(configure({"adduser", "alice", kAlicePassword}), 0);
    const std::string daemon = start();
    ASSERT_FALSE(daemon.empty()) << log();
    std::vector<int> silent;
    for (int i = 0; i < 100; i++) {
        const int fd = silentConnection(daemon_->port());
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    // The daemon has accepted them all once it has ended all but the cap (later, the give-up
    // may have ended more).
    int ended = 0;
    EXPECT_TRUE(zinqtest::waitFor([&] {
        ended = 0;
        for (int fd : silent) ended += closedByPeer(fd) ? 1 : 0;
        return ended >= 100 - kPerAddress;
    }, 60)) << ended;
    EXPECT_EQ(connectStatus({"alice", kAlicePassword, ""}, daemon), ZINQ_OK) << log();
    EXPECT_TRUE(zinqtest::waitFor([&] {
        ended = 0;
        for (int fd : silent) ended += closedByPeer(fd) ? 1 : 0;
        return ended == 100;
    }, 90)) << ended;
    for (int fd : silent) close(fd);
    stop();
}

// The daemon's certificate as a TLS peer nobody here wrote sees it (openssl s_client).
std::string presentedCertificate(int port, const std::string &dir)
{
    const std::string file = dir + "/presented.pem";
    sh("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
       " </dev/null 2>/dev/null | openssl x509 -out '" + file + "'");
    return slurp(file);
}

std::string certificateText(const std::string &pem, const std::string &dir)
{
    const std::string file = dir + "/text.pem";
    FILE *f = fopen(file.c_str(), "w");
    if (f == nullptr) return "";
    fputs(pem.c_str(), f);
    fclose(f);
    FILE *p = popen(("openssl x509 -noout -text -in '" + file + "'").c_str(), "r");
    std::string out;
    char buffer[512];
    while (p != nullptr && fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    if (p != nullptr) pclose(p);
    return out;
}

// At its first start the daemon makes its own certificate (RSA 2048, SHA-256, the stated
// subject), keeps it across restarts, and presents another one once it is added and the
// client purpose is switched to it. An application that expects a certificate gets in only
// where the daemon presents that one.
TEST_F(SecureDaemon, PresentsItsOwnCertificateAndANewOneAfterTheSwitch)
{
    ASSERT_TRUE(certs_.ok());
    ASSERT_EQ(configure({"adduser", "alice", kAlicePassword}), 0);
    std::string daemon = start();
    ASSERT_FALSE(daemon.empty()) << log();
    const std::string own = presentedCertificate(daemon_->port(), certDir_.path());
    ASSERT_NE(own.find("BEGIN CERTIFICATE"), std::string::npos);
    const std::string text = certificateText(own, certDir_.path());
    // Named as the daemon names its HTTPS interface.
    const std::string line = "Https interface - https://";
    const size_t named = log().find(line);
    ASSERT_NE(named, std::string::npos) << log();
    const std::string host =
        log().substr(named + line.size(), log().find(':', named + line.size()) - named - line.size());
    EXPECT_NE(text.find("Subject: C = NA, ST = NA, L = NA, O = Anonymous, OU = Anonymous, CN = " + host + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos) << text;
    EXPECT_NE(text.find("CA:TRUE"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
    // TLS 1.2 when asked for: one of the client links' suites.
    FILE *p = popen(("openssl s_client -tls1_2 -connect 127.0.0.1:" +
                     std::to_string(daemon_->port()) + " </dev/null 2>/dev/null")
                        .c_str(),
                    "r");
    std::string session;
    char buffer[512];
    while (p != nullptr && fgets(buffer, sizeof buffer, p) != nullptr) session += buffer;
    if (p != nullptr) pclose(p);
    const size_t at = session.find("Cipher is ");
    ASSERT_NE(at, std::string::npos) << session;
    const std::string suite = session.substr(at + 10, session.find('\n', at) - at - 10);
    EXPECT_NE(std::string(":DHE-DSS-AES128-GCM-SHA256:DHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES128-GCM-SHA256:DHE-DSS-AES128-SHA:DHE-RSA-AES128-SHA:")
                  .find(":" + suite + ":"),
              std::string::npos)
        << suite;
    stop();

    daemon = start();
    EXPECT_EQ(presentedCertificate(daemon_->port(), certDir_.path()), own);
    stop();

    ASSERT_EQ(configure({"daemoncert", "1", certs_.path("daemon2.bundle"), "", "--", "use", "3",
                         "1"}),
              0);
    daemon = start();
    const std::string added = presentedCertificate(daemon_->port(), certDir_.path());
    EXPECT_EQ(added, slurp(certs_.path("daemon2.pem")));

    // The expected daemon certificate: the one presented lets the client in, another does not
    // (and the daemon then hears no user name at all).
    struct Expectation {
        std::string certificate;
        int status;
    };
    for (const Expectation &e : {Expectation{added, ZINQ_OK}, Expectation{own, ZINQ_NOT_PERMITTED}}) {
        const int status = e.status;
        EXPECT_EQ(inClient({}, [&] {
                      zinqSecureDaemon_SetDaemonCert(daemon.c_str(), e.certificate.c_str());
                      zinqSecureDaemon_SetUserNameWithPassword("alice", kAlicePassword);
                      zinqTransport t = 0;
                      zinq_status s = zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str());
                      if (s == ZINQ_OK) zinqTransport_Destroy(t);
                      return static_cast<int>(s);
                  }),
                  status);
    }
    const std::string lines = log();
    size_t count = 0;
    for (size_t at = lines.find("User [alice]"); at != std::string::npos;
         at = lines.find("User [alice]", at + 1))
        count++;
    EXPECT_EQ(count, 1u) << lines;
    stop();
}

// Tests only: CTest gives every test a ready RSA 2048 key (ZINQ_TEST_CERTHOLD_KEY, made by the
// build), and a daemon a test starts on a fresh store presents a certificate of that key
// instead of making one.
TEST_F(SecureDaemon, AFreshStoreUnderTheTestHarnessTakesTheReadyKey)
{
    const char *ready = getenv("ZINQ_TEST_CERTHOLD_KEY");
    ASSERT_TRUE(ready != nullptr && ready[0] != '\0') << "CTest sets it (tests/CMakeLists.txt)";
    // The daemon's own first start makes the store and its certificate.
    ASSERT_EQ(unlink(store().c_str()), 0);
    ASSERT_FALSE(start().empty()) << log();
    const std::string file = certDir_.file("own.pem");
    ASSERT_TRUE(sh("openssl s_client -connect 127.0.0.1:" + std::to_string(daemon_->port()) +
                   " </dev/null 2>/dev/null | openssl x509 -noout -pubkey > '" + file + "'"));
    const std::string presented = slurp(file);
    ASSERT_NE(presented.find("BEGIN PUBLIC KEY"), std::string::npos);
    ASSERT_TRUE(sh(std::string("openssl pkey -pubout -in '") + ready + "' > '" + file + "'"));
    EXPECT_EQ(presented, slurp(file));
    EXPECT_EQ(log().find("ZINQ_TEST_CERTHOLD_KEY"), std::string::npos) << log();
    stop();
}

// The secure daemon configured through its pages in a browser: a user with a password and
// two certificates, from text and from a file (viewed, moved up, one removed), a network/service pair and
// subject rights, each form's refusal texts; then an application of that user gets in and
// publishes only where the pages allowed it.
TEST_F(SecureDaemon, ItsPagesConfigureUsersPairsAndSubjectsInABrowser)
{
    ASSERT_TRUE(certs_.ok());
    const int web = zinqtest::unusedPort();
    const std::string daemon = start("qzsd", {"-http", "127.0.0.1:" + std::to_string(web), "-http-only"});
    ASSERT_FALSE(daemon.empty()) << daemon_->err() << log();
    zinqtest::Browser b;
    ASSERT_TRUE(b.ready()) << b.log();
    auto page = [&](const std::string &name) { b.go("http://127.0.0.1:" + std::to_string(web) + "/" + name); };
    // The page's text with its non-breaking blanks as blanks.
    auto text = [&] {
        return zinqtest::jsonStringAfter(
            b.script("return document.body.innerText.replace(/\u00a0/g, ' ');"), "value");
    };
    auto fill = [&](const std::string &selector, const std::string &value) {
        b.script("document.querySelector(" + zinqtest::jsonString(selector) + ").value = " +
                 zinqtest::jsonString(value) + ";");
    };
    auto pick = [&](const std::string &select, int index) {
        b.script("document.querySelector(" + zinqtest::jsonString(select) + ").options[" +
                 std::to_string(index) + "].selected = true;");
    };

    // A user, then its password.
    page("sd_edit_users");
    ASSERT_TRUE(b.clickAndLoad("input[name=Add_button]"));
    EXPECT_NE(text().find("You must provide a valid username."), std::string::npos) << text();
    page("sd_edit_users");
    fill("input[name=username]", "alice");
    ASSERT_TRUE(b.clickAndLoad("input[name=Add_button]"));
    page("sd_edit_users");
    EXPECT_NE(b.source().find("<option value=\"alice\">alice</option>"), std::string::npos) << b.source();
    ASSERT_TRUE(b.clickAndLoad("input[name=Password_button]"));
    EXPECT_NE(text().find("You must select a username first."), std::string::npos) << text();
    page("sd_edit_users");
    pick("select[name=users]", 0);
    ASSERT_TRUE(b.clickAndLoad("input[name=Password_button]"));
    fill("input[name=password]", kAlicePassword);
    fill("input[name=confirmed_password]", "something else");
    ASSERT_TRUE(b.clickAndLoad("input[name=Set_button]"));
    EXPECT_NE(text().find("Password and confirmed password do not match."), std::string::npos) << text();
    page("sd_edit_users");
    pick("select[name=users]", 0);
    ASSERT_TRUE(b.clickAndLoad("input[name=Password_button]"));
    fill("input[name=password]", kAlicePassword);
    fill("input[name=confirmed_password]", kAlicePassword);
    ASSERT_TRUE(b.clickAndLoad("input[name=Set_button]"));

    // Two certificates: bob's pasted as text, eve's from a file the daemon's user may read;
    // eve's moved up, viewed, removed.
    page("sd_edit_user_certificates?alice");
    ASSERT_TRUE(b.clickAndLoad("input[name=Add_button]"));
    fill("textarea[name=certificate_text]", slurp(certs_.path("bob.pem")));
    ASSERT_TRUE(b.clickAndLoad("input[name=Add_From_Text_button]"));
    const std::string evePath = storeDir_.file("eve.pem");
    ASSERT_TRUE(sh("cp '" + certs_.path("eve.pem") + "' '" + evePath + "' && chmod 0644 '" + evePath + "'"));
    page("sd_edit_user_certificates?alice");
    ASSERT_TRUE(b.clickAndLoad("input[name=Add_button]"));
    fill("input[name=certificate_pathname]", evePath);
    ASSERT_TRUE(b.clickAndLoad("input[name=Add_From_File_button]"));
    page("sd_edit_user_certificates?alice");
    std::string listed = text();
    ASSERT_NE(listed.find("1. ID="), std::string::npos) << listed;
    ASSERT_NE(listed.find("2. ID="), std::string::npos) << listed;
    pick("select[name=certificates]", 1);
    ASSERT_TRUE(b.clickAndLoad("input[name=Move_Up_button]"));
    page("sd_edit_user_certificates?alice");
    pick("select[name=certificates]", 0);
    ASSERT_TRUE(b.clickAndLoad("input[name=View_button]"));
    std::string view = text();
    EXPECT_NE(view.find(evePath), std::string::npos) << view;
    EXPECT_NE(view.find("CN=eve"), std::string::npos) << view;
    EXPECT_EQ(view.find("CN=bob"), std::string::npos) << view;
    page("sd_edit_user_certificates?alice");
    pick("select[name=certificates]", 1);
    ASSERT_TRUE(b.clickAndLoad("input[name=View_button]"));
    EXPECT_NE(text().find("Text Input"), std::string::npos) << text();
    EXPECT_NE(text().find("CN=bob"), std::string::npos) << text();
    page("sd_edit_user_certificates?alice");
    pick("select[name=certificates]", 0);
    ASSERT_TRUE(b.clickAndLoad("input[name=Remove_button]"));
    page("sd_edit_user_certificates?alice");
    EXPECT_NE(text().find("1. ID="), std::string::npos);
    EXPECT_EQ(text().find("2. ID="), std::string::npos) << text();

    // Pairs and subjects, with their refusals.
    const std::string other = std::to_string(zinqtest::unusedPort());
    struct Form {
        const char *page, *field1, *value1, *field2, *value2, *button, *says;
    };
    const std::string longNetwork(1020, 'n');
    const Form kForms[] = {
        {"sd_networks_services", "network", "", "service", "", "type", "Default network and service are authorized by default."},
        {"sd_networks_services", "network", "a/b", "service", "7", "type", "'/' is not allowed as part of a network or service specification."},
        {"sd_networks_services", "network", longNetwork.c_str(), "service", "12345", "type", "Your network/service pair is too long."},
        {"sd_networks_services", "network", ";", "service", other.c_str(), "type", other.c_str()},
        {"sd_subjects", "subject", "", nullptr, nullptr, "both", "Subject is empty, please check your parameters."},
        {"sd_subjects", "subject", "ok.>", nullptr, nullptr, "publishable", "ok.>"},
        {"sd_subjects", "subject", "both.>", nullptr, nullptr, "both", "both.>"},
    };
    for (const auto &f : kForms) {
        SCOPED_TRACE(f.says);
        page(f.page);
        fill(std::string("input[name=") + f.field1 + "]", f.value1);
        if (f.field2 != nullptr) fill(std::string("input[name=") + f.field2 + "]", f.value2);
        ASSERT_TRUE(b.clickAndLoad(std::string("input[name=") + f.button + "]"));
        EXPECT_NE(text().find(f.says), std::string::npos) << text();
    }
    page("sd_subjects");
    std::string subjects = b.source();
    EXPECT_NE(subjects.find("name=\"publishable\" value=\"ok.&gt;\""), std::string::npos) << subjects;
    EXPECT_EQ(subjects.find("name=\"subscribable\" value=\"ok.&gt;\""), std::string::npos);
    EXPECT_NE(subjects.find("name=\"subscribable\" value=\"both.&gt;\""), std::string::npos);

    // alice gets in with the password set on the page and publishes only where allowed.
    EXPECT_EQ(inClient({"alice", kAlicePassword, ""}, [&] {
                  zinqTransport t = 0;
                  if (zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()) != ZINQ_OK) return 10;
                  for (const char *subject : {"ok.a", "no.b", "both.c"})
                      if (publishSubject(t, subject) != ZINQ_OK) return 11;
                  zinqTransport_Destroy(t);
                  zinq_Close();
                  return 0;
              }),
              0)
        << log();
    EXPECT_TRUE(zinqtest::waitFor([&] {
        return log().find("Security: unable to send message with not permitted subject [no.b].") != std::string::npos;
    }, 10)) << log();
    EXPECT_EQ(log().find("[ok.a]"), std::string::npos) << log();
    EXPECT_EQ(log().find("[both.c]"), std::string::npos) << log();
    EXPECT_EQ(log().find(kAlicePassword), std::string::npos);
    stop();
}

// URL-encodes a form value.
std::string formValue(const std::string &text)
{
    std::string out;
    char hex[4];
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string post(int port, const std::string &path, const std::string &form)
{
    zinqtest::RawHttp client(htons(static_cast<zinq_ipport16>(port)));
    client.send("POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(form.size()) + "\r\n\r\n" + form);
    return client.response();
}

// The certificate holder's pages: a certificate with its key pasted into a slot, the clients'
// purpose assigned to it; the daemon then presents that certificate to clients, now and after
// a restart, and no page ever shows a private key.
TEST_F(SecureDaemon, CertificatePagesFillASlotAndAssignItsPurpose)
{
    ASSERT_TRUE(certs_.ok());
    const int web = zinqtest::unusedPort();
    const std::vector<std::string> webArgs = {"-http", "127.0.0.1:" + std::to_string(web), "-http-only"};
    std::string daemon = start("qzsd", webArgs);
    ASSERT_FALSE(daemon.empty()) << daemon_->err() << log();
    std::string page = zinqtest::httpGet(web, "/certificates");
    EXPECT_NE(page.find("-----BEGIN&#32;CERTIFICATE-----"), std::string::npos) << page;
    EXPECT_EQ(page.find("PRIVATE KEY"), std::string::npos) << page;
    EXPECT_NE(page.find("<select name=\"3\">"), std::string::npos) << page;

    // Refusals first: nothing pasted, then text that is no certificate.
    page = post(web, "/certificate_from_text", "certificate_index=1&certificate_text=&certificate_passphrase=");
    EXPECT_NE(page.find("Please&nbsp;check&nbsp;your&nbsp;text&nbsp;and&nbsp;passphrase."), std::string::npos) << page;
    page = post(web, "/certificate_from_text", "certificate_index=1&certificate_text=junk&certificate_passphrase=");
    EXPECT_NE(page.find("Input&nbsp;data&nbsp;does&nbsp;not&nbsp;constitute&nbsp;a&nbsp;valid&nbsp;certificate."),
              std::string::npos)
        << page;
    page = post(web, "/assemble", "3=1");
    EXPECT_NE(page.find("Invalid&nbsp;request."), std::string::npos) << page;

    page = post(web, "/certificate_from_text", "certificate_index=1&certificate_text=" +
                                                     formValue(certs_.bundle("daemon2")) + "&certificate_passphrase=");
    const std::string pem = slurp(certs_.path("daemon2.pem"));
    const std::string secondLine = pem.substr(28, 40);
    EXPECT_NE(page.find(secondLine), std::string::npos) << page;
    EXPECT_EQ(page.find("PRIVATE KEY"), std::string::npos);
    page = post(web, "/assemble", "1=0&3=1");
    EXPECT_NE(page.find("<option selected value=\"1\">Certificate #2</option>"), std::string::npos) << page;
    EXPECT_EQ(presentedCertificate(daemon_->port(), certDir_.path()), pem);
    // The XML document carries both slots and the purpose; posted back as shown, it changes
    // nothing (the store stays byte for byte).
    std::string xml = zinqtest::httpGet(web, "/xml_config");
    const std::string area = "<textarea name=\"xml_config\" rows=\"30\" cols=\"110\">";
    const size_t from = xml.find(area);
    const size_t to = xml.find("</textarea>");
    ASSERT_NE(from, std::string::npos) << xml;
    std::string shown = xml.substr(from + area.size(), to - from - area.size());
    // As the browser posts the text area: its character references decoded.
    for (const auto &[ref, ch] : std::vector<std::pair<std::string, std::string>>{
             {"&#32;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
        for (size_t at = shown.find(ref); at != std::string::npos; at = shown.find(ref, at + ch.size()))
            shown.replace(at, ref.size(), ch);
    }
    EXPECT_NE(shown.find("<use for=\"DAEMON_TO_CLIENTS\"/>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<certificate index=\"2\" private-key-password=\"\">"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("PRIVATE KEY"), std::string::npos);
    const std::string before = slurp(store());
    page = post(web, "/xml_config_set", "xml_config=" + formValue(shown) + "&setconfig=Apply");
    EXPECT_NE(page.find("<title>QLX/QZ [qzd-"), std::string::npos);
    EXPECT_NE(page.find("XML&#32;Configuration</title>"), std::string::npos) << page;
    EXPECT_EQ(slurp(store()), before);
    stop();
    daemon = start("qzsd", webArgs);
    ASSERT_FALSE(daemon.empty()) << log();
    EXPECT_EQ(presentedCertificate(daemon_->port(), certDir_.path()), pem);
    stop();
}

std::string request(int port, const std::string &method, const std::string &path, const std::string &credentials,
                    const std::string &form = "")
{
    unsigned char encoded[128] = {};
    EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char *>(credentials.data()),
                    static_cast<int>(credentials.size()));
    zinqtest::RawHttp client(htons(static_cast<zinq_ipport16>(port)));
    std::string head = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nAuthorization: Basic " + reinterpret_cast<char *>(encoded) + "\r\n";
    if (method == "POST")
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) + "\r\n";
    client.send(head + "\r\n" + form);
    return client.response();
}

// The XML page as the first administrator sees it: the administrators without credentials; a
// pasted document without the logged-in administrator drops the administrators and answers
// with the security information page.
TEST_F(SecureDaemon, TheXmlPageNeverShowsACredentialAndDroppingTheAdministratorIsAnnounced)
{
    const int web = zinqtest::unusedPort();
    std::string daemon = start("qzsd", {"-http", "127.0.0.1:" + std::to_string(web), "-http-only"});
    ASSERT_FALSE(daemon.empty()) << daemon_->err() << log();
    std::string page = post(web, "/security-configure", "user=admin&pass1=Adm1n-pw&pass2=Adm1n-pw&type=Add%2FUpdate");
    ASSERT_NE(page.find("Security Information Updated!"), std::string::npos) << page;
    page = request(web, "POST", "/security-configure", "admin:Adm1n-pw",
                   "user=second&pass1=Sec0nd-pw&pass2=Sec0nd-pw&type=Add%2FUpdate");
    ASSERT_NE(page.find("Security Information Updated!"), std::string::npos) << page;
    EXPECT_NE(zinqtest::httpGet(web, "/xml_config").find(" 401 "), std::string::npos);

    std::string xml = request(web, "GET", "/xml_config", "admin:Adm1n-pw");
    const std::string area = "<textarea name=\"xml_config\" rows=\"30\" cols=\"110\">";
    const size_t from = xml.find(area);
    ASSERT_NE(from, std::string::npos) << xml;
    std::string shown = xml.substr(from + area.size(), xml.find("</textarea>") - from - area.size());
    for (const auto &[ref, ch] : std::vector<std::pair<std::string, std::string>>{
             {"&#32;", " "}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
        for (size_t at = shown.find(ref); at != std::string::npos; at = shown.find(ref, at + ch.size()))
            shown.replace(at, ref.size(), ch);
    }
    EXPECT_NE(shown.find("<administrator username=\"admin\" password=\"\"/>"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<administrator username=\"second\" password=\"\"/>"), std::string::npos) << shown;
    for (const char *secret : {"Adm1n-pw", "Sec0nd-pw", "YWRtaW46QWRtMW4tcHc"})
        EXPECT_EQ(xml.find(secret), std::string::npos) << secret;

    // The document without "admin": the table goes, the page announces it.
    const std::string line = "<administrator username=\"admin\" password=\"\"/>";
    shown.erase(shown.find(line), line.size());
    page = request(web, "POST", "/xml_config_set", "admin:Adm1n-pw", "xml_config=" + formValue(shown) + "&setconfig=Apply");
    EXPECT_NE(page.find("Security&#32;Information"), std::string::npos) << page;
    // Nobody is left to log in: the page is open again and lists no administrator.
    page = zinqtest::httpGet(web, "/xml_config");
    EXPECT_NE(page.find(" 200 OK"), std::string::npos) << page;
    EXPECT_EQ(page.find("administrator"), std::string::npos);
    stop();
    EXPECT_EQ(log().find("Adm1n-pw"), std::string::npos);
}

// Over HTTPS itself: a certificate with its key pasted into slot 2 and HTTPS assigned to it on
// the pages; the next connection to the HTTPS listener, and the one after a restart, gets it.
TEST_F(SecureDaemon, HttpsMovesToTheCertificateAssignedOnThePages)
{
    ASSERT_TRUE(certs_.ok());
    const int web = zinqtest::unusedPort(), https = zinqtest::unusedPort();
    const std::vector<std::string> webArgs = {"-http", "127.0.0.1:" + std::to_string(web), "-https",
                                              "127.0.0.1:" + std::to_string(https)};
    ASSERT_FALSE(start("qzsd", webArgs).empty()) << daemon_->err() << log();
    const std::string own = presentedCertificate(https, certDir_.path());
    ASSERT_NE(own.find("BEGIN CERTIFICATE"), std::string::npos) << log();
    const std::string base = "curl -sk https://127.0.0.1:" + std::to_string(https);
    auto curl = [&](const std::string &args) {
        std::string out;
        FILE *p = popen((base + args + " 2>/dev/null").c_str(), "r");
        char buffer[4096];
        size_t n;
        while (p != nullptr && (n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        if (p != nullptr) pclose(p);
        return out;
    };
    std::string page = curl("/certificate_from_text --data-urlencode certificate_index=1 --data-urlencode 'certificate_text@" +
                            certs_.path("daemon2.bundle") + "' --data-urlencode certificate_passphrase=");
    EXPECT_NE(page.find("<th colspan=\"2\">Certificate #2</th>"), std::string::npos) << page;
    page = curl("/assemble -d '1=1&3=0'");
    EXPECT_NE(page.find("<select name=\"1\">\n<option value=\"0\">Certificate #1</option>\n"
                        "<option selected value=\"1\">Certificate #2</option>"),
              std::string::npos)
        << page;
    const std::string pem = slurp(certs_.path("daemon2.pem"));
    EXPECT_EQ(presentedCertificate(https, certDir_.path()), pem);
    // The plain HTTP listener sends the certificate pages to HTTPS.
    EXPECT_NE(request(web, "GET", "/certificates", "").find("URL=https://"), std::string::npos);
    stop();
    ASSERT_FALSE(start("qzsd", webArgs).empty()) << log();
    EXPECT_EQ(presentedCertificate(https, certDir_.path()), pem);
    // The clients' purpose stayed on the daemon's own certificate.
    EXPECT_EQ(presentedCertificate(daemon_->port(), certDir_.path()), own);
    stop();
}

// The daemon inbox of a secure daemon tells an application the subscriptions of its own user's
// applications only; the lists of the whole host (sessions, hosts) and everybody's
// subscriptions are for an administrator's application.
TEST_F(SecureDaemon, TheDaemonInboxShowsAUserOnlyItsOwnApplications)
{
    ASSERT_EQ(configure({"adduser", "alice", kAlicePassword, "--", "adduser", "bob", "Bob-Pw-1", "--",
                         "adduser", "carol", "Carol-Pw-1", "--", "admin", "carol", "Carol-Web-1", "--",
                         "sub", ">", "--", "pub", ">"}),
              0);
    const std::string daemon = start();
    ASSERT_FALSE(daemon.empty()) << daemon_->err() << log();
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t bob = spawnClient({"bob", "Bob-Pw-1", ""}, [&] {
        zinqTransport t = 0;
        zinqEvent e = 0;
        if (zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()) != ZINQ_OK ||
            zinqEvent_CreateListener(&e, ZINQ_ID_DEFAULT_QUEUE, ignoreMessage, t, "BOB.merger.plans", nullptr) !=
                ZINQ_OK)
            return 10;
        if (write(ready[1], "r", 1) != 1) return 11;
        return awaitByte(done[0], 120) ? 0 : 12;
    });
    ASSERT_TRUE(awaitByte(ready[0], 60)) << log();
    const std::string result = storeDir_.file("answer");
    const Identity alice{"alice", kAlicePassword, ""}, carol{"carol", "Carol-Pw-1", ""};
    std::string answer;
    // The administrator's application sees everybody's, once the daemon has bob's.
    EXPECT_TRUE(zinqtest::waitFor([&] {
        answer = daemonInboxAnswer(carol, daemon, "subscriptions", "CAROL.desk", result);
        return answer.find("BOB.merger.plans") != std::string::npos;
    }, 60)) << answer;
    EXPECT_NE(answer.find("CAROL.desk"), std::string::npos) << answer;
    answer = daemonInboxAnswer(alice, daemon, "subscriptions", "ALICE.notes", result);
    EXPECT_NE(answer.find("ALICE.notes"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("BOB.merger.plans"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("CAROL.desk"), std::string::npos) << answer;
    for (const char *what : {"sessions", "host-list"}) {
        SCOPED_TRACE(what);
        EXPECT_EQ(daemonInboxAnswer(alice, daemon, what, "ALICE.notes", result), "no answer");
        EXPECT_NE(daemonInboxAnswer(carol, daemon, what, "CAROL.desk", result), "no answer");
    }
    EXPECT_EQ(write(done[1], "d", 1), 1);
    EXPECT_EQ(reap(bob), 0);
    stop();
}

// A router beside a secure daemon (qzsrd) learns the interest of an application that listened
// before the router's local network existed: its tracker asks the daemon inbox for the
// sessions and their subscriptions, which the daemon answers its own clients in full.
TEST_F(SecureDaemon, ARouterBesideItLearnsTheInterestThroughTheDaemonInbox)
{
    ASSERT_EQ(configure({"adduser", "alice", kAlicePassword, "--", "sub", ">", "--", "pub", ">"}), 0);
    int web = zinqtest::unusedPort();
    const std::string daemon = start("qzsrd", {"-http", "127.0.0.1:" + std::to_string(web), "-http-only"});
    ASSERT_FALSE(daemon.empty()) << daemon_->err() << log();
    HeldClient alice;
    ASSERT_TRUE(alice.start({"alice", kAlicePassword, ""}, daemon, listensOn("RESYNC.early"))) << log();
    // Its listen has reached the daemon before the router comes.
    EXPECT_TRUE(zinqtest::waitFor([&] {
        return zinqtest::bodyOf(zinqtest::httpRequest(web, "GET", "/subs?" + service_)).find("RESYNC.early") !=
               std::string::npos;
    }, 30));
    zinqtest::httpRequest(web, "POST", "/add_router", "", "router_name=R1&type=+Add+Router+");
    zinqtest::httpRequest(web, "POST", "/add_local_network?R1", "",
                          "network_name=LAN&service=" + service_ + "&network=&cost=1");
    std::string page;
    EXPECT_TRUE(zinqtest::waitFor([&] {
        page = zinqtest::bodyOf(zinqtest::httpRequest(web, "GET", "/local_networks_state"));
        return page.find("<td>LAN</td>") != std::string::npos &&
               page.find("</table></td><td><a href=\"/local_subs?R1:1\">1</a></td></tr>") !=
                   std::string::npos;
    }, 60)) << page << log();
    EXPECT_EQ(alice.release(), 0);
    stop();
}

// The frame a router sends first on a connection to its neighbor: its hello, naming it.
std::vector<unsigned char> helloFrame(const std::string &name)
{
    std::vector<unsigned char> frame;
    zinqMsg m = nullptr;
    if (zinqMsg_Create(&m) != ZINQ_OK) return frame;
    const void *bytes = nullptr;
    if (zinqMsg_SetSendSubject(m, "_QZ.QZRD.P") == ZINQ_OK &&
        zinqMsg_AddStringEx(m, "rtype", "hello", 0) == ZINQ_OK &&
        zinqMsg_AddStringEx(m, "name", name.c_str(), 0) == ZINQ_OK &&
        zinqMsg_AddU32Ex(m, "inst", 1, 0) == ZINQ_OK && zinqMsg_AddU32Ex(m, "vmaj", 8, 0) == ZINQ_OK &&
        zinqMsg_AddU32Ex(m, "vmin", 4, 0) == ZINQ_OK && _zinqMsg_PrepareEnvelope(m) == ZINQ_OK &&
        zinqMsg_GetAsEnvelopeBytes(m, &bytes) == ZINQ_OK) {
        const auto *p = static_cast<const unsigned char *>(bytes);
        const size_t size = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
        frame.assign(p, p + size);
    }
    zinqMsg_Destroy(m);
    return frame;
}

// Text from outside that would end its log line and write one of its own, with a terminal's
// clear-screen sequence after it: the name or subject of each case is "<tag>" followed by it.
std::string forged(const std::string &tag)
{
    return tag + "\n" + tag + "-forged-line\r\x1b[2J";
}
std::string escapedForged(const std::string &tag)
{
    return tag + "\\n" + tag + "-forged-line\\r\\x1B[2J";
}

// Every text from outside that a secure routing daemon writes to its logs, each with a line end
// and an escape sequence in it: a login name, a token's user name, a client's description,
// subjects the router logs and the security refuses, a neighbor's name as configured and as its
// hello gives it. None writes a line of its own or an ESC byte into the daemon log, the
// configuration log or the public current-log page; each is there, escaped.
TEST_F(SecureDaemon, OutsideTextNeverWritesALineOfItsOwnInTheLogs)
{
    const std::string admin = forged("Admin");
    ASSERT_EQ(configure({"adduser", "alice", kAlicePassword, "--", "sub", "SUB.>", "--", "pub", "OK.>", "--",
                         "admin", admin, "Adm1n-Pass"}),
              0);
    const int web = zinqtest::unusedPort();
    // -debug 10: every client message in the log.
    const std::string daemon = start("qzsrd", {"-http", "127.0.0.1:" + std::to_string(web), "-http-only", "-debug",
                                               "10"});
    ASSERT_FALSE(daemon.empty()) << daemon_->err() << log();
    const std::string login = "Authorization: Basic " + zinqtest::base64(admin + ":Adm1n-Pass") + "\r\n";
    auto post = [&](const std::string &page, const std::string &form) {
        return zinqtest::httpRequest(web, "POST", page, login, form);
    };
    const int neighborPort = zinqtest::unusedPort();

    // An application of alice's that does `body` with its transport and stays until the test
    // has seen what it expects in the log.
    auto asAlice = [&](const std::function<bool(zinqTransport)> &body, const std::string &expected) {
        HeldClient alice;
        EXPECT_TRUE(alice.start({"alice", kAlicePassword, ""}, daemon, body)) << log();
        EXPECT_TRUE(zinqtest::waitFor([&] { return log().find(expected) != std::string::npos; }, 60))
            << log();
        EXPECT_EQ(alice.release(), 0);
    };

    struct Case {
        const char *what;
        std::string tag;
        std::function<void(const std::string &text)> act;
        bool daemonLog;  // the escaped text is in the daemon log (and the page)
        bool configLog;  // and in the configuration log
    };
    const std::vector<Case> cases = {
        {"an administrator's login name", "Admin",
         [&](const std::string &) {
             // The router's connections, interest and data logged from now on.
             EXPECT_EQ(post("/set_logging", "conns=on&subs=on&data=on").rfind("HTTP/1.0 200", 0), 0u);
         },
         true, true},
        {"a login name nobody has", "Guess",
         [&](const std::string &text) {
             EXPECT_EQ(zinqtest::httpRequest(web, "GET", "/daemon_parameters",
                                             "Authorization: Basic " + zinqtest::base64(text + ":x") + "\r\n")
                           .rfind("HTTP/1.0 401", 0),
                       0u);
         },
         false, false},
        {"a token's user name", "Token",
         [&](const std::string &text) {
             EXPECT_EQ(connectStatus({text, kAlicePassword, ""}, daemon), ZINQ_NOT_PERMITTED);
         },
         true, true},
        {"a client's description", "Descr",
         [&](const std::string &text) {
             asAlice([&](zinqTransport t) { return zinqTransport_SetDescription(t, text.c_str()) == ZINQ_OK; },
                     escapedForged("Descr"));
         },
         true, false},
        {"a subject the security refuses to subscribe", "Deny",
         [&](const std::string &text) {
             inClient({"alice", kAlicePassword, ""}, [&] {
                 zinqTransport t = 0;
                 zinqEvent e = 0;
                 if (zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()) != ZINQ_OK) return 10;
                 zinqEvent_CreateListener(&e, ZINQ_ID_DEFAULT_QUEUE, ignoreMessage, t, ("DENY." + text).c_str(),
                                          nullptr);
                 zinqTransport_Destroy(t);
                 return 0;
             });
         },
         true, false},
        {"a subject the security refuses to publish", "Pub",
         [&](const std::string &text) {
             inClient({"alice", kAlicePassword, ""}, [&] {
                 zinqTransport t = 0;
                 zinqMsg m = nullptr;
                 if (zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()) != ZINQ_OK ||
                     zinqMsg_Create(&m) != ZINQ_OK || zinqMsg_SetSendSubject(m, ("NO." + text).c_str()) != ZINQ_OK)
                     return 10;
                 zinqTransport_Send(t, m);
                 zinqMsg_Destroy(m);
                 zinqTransport_Destroy(t);
                 return 0;
             });
         },
         true, false},
        {"a subscription the router logs", "Sub",
         [&](const std::string &text) {
             // Alice listens; then router R1 comes with a local network on her service and
             // learns her subscription from the daemon.
             HeldClient alice;
             EXPECT_TRUE(alice.start({"alice", kAlicePassword, ""}, daemon, listensOn("SUB." + text))) << log();
             EXPECT_TRUE(zinqtest::waitFor([&] {
                 return zinqtest::bodyOf(zinqtest::httpRequest(web, "GET", "/subs?" + service_)).find("SUB.Sub") !=
                        std::string::npos;
             }, 30));
             post("/add_router", "router_name=R1&type=+Add+Router+");
             post("/add_local_network?R1", "network_name=LAN&service=" + service_ + "&network=&cost=1");
             EXPECT_TRUE(zinqtest::waitFor([&] {
                 return log().find("Received subscription for [SUB." + escapedForged("Sub")) != std::string::npos;
             }, 90)) << log();
             EXPECT_EQ(alice.release(), 0);
         },
         true, false},
        {"a neighbor's name in the configuration", "Nbr",
         [&](const std::string &text) {
             // Refused (a name has letters, digits, dashes and dots only), with the name in the log.
             post("/add_neighbor?R1", "local_host_name=&local_port=" + std::to_string(neighborPort) +
                                          "&router_name=R1&neighbor_name=" + formValue(text) +
                                          "&cost=1&conn_type=NORM&passive=Add");
             // R2, which R1 waits for on the neighbor port.
             post("/add_neighbor?R1", "local_host_name=&local_port=" + std::to_string(neighborPort) +
                                          "&router_name=R1&neighbor_name=R2&cost=1&conn_type=NORM&passive=Add");
         },
         true, false},
        {"a neighbor's name in its hello", "Hello",
         [&](const std::string &text) {
             const std::vector<unsigned char> frame = helloFrame(text);
             ASSERT_FALSE(frame.empty());
             int fd = -1;
             EXPECT_TRUE(zinqtest::waitFor([&] {
                 fd = socket(AF_INET, SOCK_STREAM, 0);
                 sockaddr_in to{};
                 to.sin_family = AF_INET;
                 to.sin_port = htons(static_cast<uint16_t>(neighborPort));
                 to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                 if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) return true;
                 close(fd);
                 fd = -1;
                 return false;
             }, 30));
             if (fd < 0) return;
             EXPECT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
             EXPECT_TRUE(zinqtest::waitFor([&] { return log().find("Rejecting connection request from '" +
                                                                   escapedForged("Hello")) != std::string::npos; },
                                           30))
                 << log();
             close(fd);
         },
         true, false},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.act(forged(c.tag));
        const std::string escaped = escapedForged(c.tag);
        if (c.daemonLog) {
            EXPECT_TRUE(zinqtest::waitFor([&] { return log().find(escaped) != std::string::npos; }, 30)) << log();
        }
        // The page shows the last 4096 bytes of the log, as text: right after the case they hold it.
        const std::string page = zinqtest::bodyOf(zinqtest::httpRequest(web, "GET", "/current_log"));
        EXPECT_EQ(page.find('\n' + c.tag + "-forged-line"), std::string::npos) << page;
        EXPECT_EQ(page.find('\x1b'), std::string::npos) << page;
        if (c.daemonLog) {
            EXPECT_NE(page.find(c.tag + "\\n" + c.tag + "-forged-line"), std::string::npos) << page;
        }
    }
    stop();
    const std::string daemonLog = log(), config = slurp(configLog());
    for (const std::string *text : {&daemonLog, &config}) {
        EXPECT_EQ(text->find('\x1b'), std::string::npos) << *text;
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(text->find('\n' + c.tag + "-forged-line"), std::string::npos) << *text;
        }
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.configLog) {
            EXPECT_NE(config.find(escapedForged(c.tag)), std::string::npos) << config;
        }
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
