// The certificate holder on a store file of its own: the certificate it makes at the first
// start, what it keeps, and the purposes registered again when their certificate changes.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libqz/base/thread.h"
#include "libqz/runtime/evmgr.h"
#include "libqz/store/recfile.h"
#include "qzd/secure/certhold.h"
#include "support/child.h"
#include "support/logcapture.h"
#include "support/ports.h"
#include "support/qzdrun.h"
#include "zinq/events.h"

namespace ZINQ_TEST_UNIT {

namespace {

bool sh(const std::string &command)
{
    return system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// What a purpose's callback was given, call by call.
struct Calls {
    std::vector<std::string> data;
};

int record(const void *data, zinq_u32 size, const char *, void *closure)
{
    static_cast<Calls *>(closure)->data.emplace_back(static_cast<const char *>(data), size);
    return 0;
}

std::string slotData(zinq_u32 index)
{
    const _zinqCertholdCertificateRec *slot = gZinqCerthold->slots[index];
    return slot != nullptr ? std::string(reinterpret_cast<const char *>(slot->data), slot->size)
                           : "";
}

void *countType(_zinqDr, zinq_u64, zinq_u32, zinq_u32 type, void *closure)
{
    (*static_cast<std::map<zinq_u32, int> *>(closure))[type]++;
    return nullptr;
}

class CertHolder : public ::testing::Test {
protected:
    void TearDown() override { close(); }
    // Two certificates with their keys, "one" and "two" (each a .bundle), for the tests that add
    // them: each key costs a good part of a second on a loaded machine.
    bool makeBundles()
    {
        for (const char *name : {"one", "two"})
            if (!sh("cd '" + dir_.path() + "' && openssl req -x509 -newkey rsa:2048 -nodes "
                    "-sha256 -days 30 -subj /CN=" + name + " -keyout " + name + ".key -out " +
                    name + ".pem && cat " + name + ".pem " + name + ".key > " + name +
                    ".bundle"))
                return false;
        return true;
    }
    zinq_status open(const char *spec = "myhost.example:7580")
    {
        if (zinq_status s = _zinqDr_Open(&store_, dir_.file("s.db").c_str(), ZINQDR_CREATE);
            s != ZINQ_OK)
            return s;
        return _zinqCerthold_CreateEx(store_, nullptr, spec, ZINQ_FALSE);
    }
    void close()
    {
        zinqCerthold_Destroy();
        if (store_ != nullptr) _zinqDr_Close(store_);
        store_ = nullptr;
    }
    std::map<zinq_u32, int> recordTypes()
    {
        std::map<zinq_u32, int> types;
        _zinqDr_Scan(store_, countType, &types);
        return types;
    }
    std::string bundle(const char *name) { return zinqtest::readFile(dir_.file(name + std::string(".bundle"))); }

    zinqtest::TempDir dir_;
    _zinqDr store_ = nullptr;
    char error_[256] = "";
};

// A fresh store: a self-signed certificate for the HTTPS address's host in slot 0 (RSA 2048,
// SHA-256, a day back and 365 days on), its key under the holder's pass phrase, and the seed.
TEST_F(CertHolder, MakesItsOwnCertificateAtTheFirstStartAndKeepsIt)
{
    ASSERT_EQ(open(), ZINQ_OK);
    const std::string own = slotData(0);
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(slotData(1), "");
    EXPECT_EQ(gZinqCerthold->seedSize, 40u);
    EXPECT_EQ(recordTypes(), (std::map<zinq_u32, int>{{4000, 1}, {4001, 1}}));
    EXPECT_EQ(_zinqCerthold_PemDataIsValid(own.data(), static_cast<zinq_u32>(own.size()),
                                           "tulvemik"),
              ZINQ_OK);
    EXPECT_NE(_zinqCerthold_PemDataIsValid(own.data(), static_cast<zinq_u32>(own.size()), "x"),
              ZINQ_OK);

    BIO *bio = BIO_new_mem_buf(own.data(), static_cast<int>(own.size()));
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(cert, nullptr);
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    EXPECT_STREQ(subject, "/C=NA/ST=NA/L=NA/O=Anonymous/OU=Anonymous/CN=myhost.example");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    EVP_PKEY *key = X509_get0_pubkey(cert);
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
              1);
    EXPECT_EQ(days, 366);
    X509_free(cert);

    close();
    ASSERT_EQ(open(), ZINQ_OK);
    EXPECT_EQ(slotData(0), own);
    EXPECT_EQ(recordTypes(), (std::map<zinq_u32, int>{{4000, 1}, {4001, 1}}));
}

// A purpose gets its slot's certificate when it registers, again when its slot's certificate
// is replaced, and the other slot's once it is switched there; the switch is kept.
TEST_F(CertHolder, PurposesAreRegisteredAgainWhenTheirCertificateChanges)
{
    ASSERT_TRUE(makeBundles());
    ASSERT_EQ(open(), ZINQ_OK);
    Calls calls;
    ASSERT_EQ(zinqCerthold_SetCaseHandler(CERTHOLD_CASE_DAEMON_TO_CLIENTS, "clients", record,
                                          &calls),
              ZINQ_OK);
    ASSERT_EQ(calls.data.size(), 1u);
    EXPECT_EQ(calls.data[0], slotData(0));

    EXPECT_EQ(_zinqCerthold_AddFromText(1, "garbage", "", error_, sizeof error_), ZINQ_INVALID_ARG);
    EXPECT_STREQ(error_, "Input data does not constitute a valid certificate.");
    EXPECT_EQ(_zinqCerthold_AddFromText(4, bundle("one").c_str(), "", error_, sizeof error_),
              ZINQ_INVALID_ARG);
    EXPECT_STREQ(error_, "Invalid certificate index.");
    ASSERT_EQ(_zinqCerthold_AddFromText(1, bundle("one").c_str(), "", error_, sizeof error_),
              ZINQ_OK);
    EXPECT_EQ(calls.data.size(), 1u); // the purpose is on slot 0
    ASSERT_EQ(updateCertholdCaseHandler(CERTHOLD_CASE_DAEMON_TO_CLIENTS, 1, error_, sizeof error_),
              ZINQ_OK);
    ASSERT_EQ(calls.data.size(), 2u);
    EXPECT_EQ(calls.data[1], bundle("one"));
    ASSERT_EQ(_zinqCerthold_AddFromFile(1, dir_.file("two.bundle").c_str(), "", error_,
                                        sizeof error_),
              ZINQ_OK);
    ASSERT_EQ(calls.data.size(), 3u);
    EXPECT_EQ(calls.data[2], bundle("two"));
    EXPECT_EQ(recordTypes(), (std::map<zinq_u32, int>{{4000, 1}, {4001, 2}, {4002, 1}}));

    close();
    ASSERT_EQ(open(), ZINQ_OK);
    Calls after;
    ASSERT_EQ(zinqCerthold_SetCaseHandler(CERTHOLD_CASE_DAEMON_TO_CLIENTS, "clients", record,
                                          &after),
              ZINQ_OK);
    ASSERT_EQ(after.data.size(), 1u);
    EXPECT_EQ(after.data[0], bundle("two"));
    EXPECT_EQ(gZinqCerthold->slots[1]->path, dir_.file("two.bundle"));
}

// The self-signed certificate's key is kept under the pass phrase the environment sets, when
// it sets one.
TEST_F(CertHolder, TheSelfSignedKeysPassPhraseIsASetting)
{
    setenv("ZINQ_CERTHOLD_PASSPHRASE", "an0ther-phrase", 1);
    const zinq_status s = open();
    unsetenv("ZINQ_CERTHOLD_PASSPHRASE");
    ASSERT_EQ(s, ZINQ_OK);
    const std::string own = slotData(0);
    EXPECT_EQ(_zinqCerthold_PemDataIsValid(own.data(), static_cast<zinq_u32>(own.size()),
                                           "an0ther-phrase"),
              ZINQ_OK);
    EXPECT_NE(_zinqCerthold_PemDataIsValid(own.data(), static_cast<zinq_u32>(own.size()),
                                           "tulvemik"),
              ZINQ_OK);
}

// Tests only: ZINQ_TEST_CERTHOLD_KEY names a ready RSA 2048 key that a fresh store's certificate
// takes instead of a new one; the certificate is still its own (host name, self-signed, 2048
// bits). Any other file is refused with a log line and a new key is made.
TEST_F(CertHolder, AFreshStoreTakesTheReadyTestKeyAndRefusesAnyOther)
{
    ASSERT_TRUE(sh("cd '" + dir_.path() + "' && openssl genpkey -algorithm RSA -pkeyopt "
                   "rsa_keygen_bits:2048 -out ready.key && openssl genpkey -algorithm RSA "
                   "-pkeyopt rsa_keygen_bits:1024 -out small.key && openssl genpkey -algorithm EC "
                   "-pkeyopt ec_paramgen_curve:P-256 -out ec.key && openssl pkey -in ready.key "
                   "-aes256 -passout pass:x -out locked.key && head -c 900 ready.key > cut.key && "
                   "openssl req -x509 -key ready.key -sha256 -days 30 -subj /CN=cert -out "
                   "cert.pem"));
    FILE *keyFile = fopen(dir_.file("ready.key").c_str(), "r");
    ASSERT_NE(keyFile, nullptr);
    EVP_PKEY *ready = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
    fclose(keyFile);
    ASSERT_NE(ready, nullptr);
    const char *harness = getenv("ZINQ_TEST_CERTHOLD_KEY");
    const std::string kept = harness != nullptr ? harness : "";

    struct Case {
        const char *file; // in the test's folder; NULL: the variable unset
        bool takesIt;
    };
    const Case cases[] = {
        {nullptr, false},     {"ready.key", true}, {"missing.key", false}, {"small.key", false},
        {"ec.key", false},    {"locked.key", false}, {"cut.key", false},   {"cert.pem", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file != nullptr ? c.file : "unset");
        close();
        unlink(dir_.file("s.db").c_str());
        if (c.file != nullptr)
            setenv("ZINQ_TEST_CERTHOLD_KEY", dir_.file(c.file).c_str(), 1);
        else
            unsetenv("ZINQ_TEST_CERTHOLD_KEY");
        std::string logged;
        zinq_status s;
        {
            LogCapture capture;
            s = open();
            logged = capture.text();
        }
        ASSERT_EQ(s, ZINQ_OK) << logged;
        const bool refused = c.file != nullptr && !c.takesIt;
        const std::string line = "Warning: ZINQ_TEST_CERTHOLD_KEY " +
                                 dir_.file(c.file != nullptr ? c.file : "") +
                                 " is not a readable unencrypted RSA 2048 private key; making a "
                                 "new key.";
        EXPECT_EQ(logged.find(refused ? line : "ZINQ_TEST_CERTHOLD_KEY") != std::string::npos,
                  refused)
            << logged;

        const std::string own = slotData(0);
        BIO *bio = BIO_new_mem_buf(own.data(), static_cast<int>(own.size()));
        X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ASSERT_NE(cert, nullptr);
        EVP_PKEY *key = X509_get0_pubkey(cert);
        EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
        EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
        EXPECT_EQ(EVP_PKEY_eq(key, ready) == 1, c.takesIt);
        EXPECT_EQ(X509_verify(cert, key), 1);
        char subject[256];
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        EXPECT_STREQ(subject, "/C=NA/ST=NA/L=NA/O=Anonymous/OU=Anonymous/CN=myhost.example");
        X509_free(cert);
        EXPECT_EQ(_zinqCerthold_PemDataIsValid(own.data(), static_cast<zinq_u32>(own.size()),
                                               "tulvemik"),
                  ZINQ_OK);
    }

    // Two certificates of the ready key for one host made in the same second are still two
    // (the key's signature alone would make them the same to the byte).
    setenv("ZINQ_TEST_CERTHOLD_KEY", dir_.file("ready.key").c_str(), 1);
    auto certificate = [&] {
        close();
        unlink(dir_.file("s.db").c_str());
        if (open() != ZINQ_OK) return std::string();
        const std::string own = slotData(0);
        return own.substr(0, own.find("-----END CERTIFICATE-----"));
    };
    // A machine too busy to make two within one second in twenty tries shows nothing here
    // (each try takes a fraction of a second where cores are to spare), and says so.
    bool compared = false;
    for (int attempt = 0; attempt < 20 && !compared; ++attempt) {
        const time_t before = time(nullptr);
        const std::string first = certificate(), second = certificate();
        if (time(nullptr) != before) continue;
        ASSERT_NE(first.find("BEGIN CERTIFICATE"), std::string::npos);
        EXPECT_NE(first, second);
        compared = true;
    }
    if (!compared) std::cout << "no two certificates were made in the same second: not compared\n";
    if (harness != nullptr)
        setenv("ZINQ_TEST_CERTHOLD_KEY", kept.c_str(), 1);
    else
        unsetenv("ZINQ_TEST_CERTHOLD_KEY");
    EVP_PKEY_free(ready);
}

// The hourly seed update runs on the timer thread and writes the holder's seed and the store
// file. A shutdown that comes while one is under way waits for it, so that the store closed and
// the holder freed right after are not used by it. Each run is a child process of its own.
TEST(CertHolderSeed, TheStopAtShutdownWaitsForAnUpdateUnderWay)
{
#ifdef ZINQ_TSAN
    // The test sees the update begin by reading the seed that the timer thread writes.
    GTEST_SKIP() << "reads the seed the timer thread writes";
#endif
    zinqtest::expectChildPasses("CertHolderSeedChild.StopWaitsForAnUpdateUnderWay");
}

void ignoreTimer(zinqEvent, zinqMsg, void *) {}

TEST(CertHolderSeedChild, StopWaitsForAnUpdateUnderWay)
{
    ZINQ_CHILD_ONLY();
    zinqtest::TempDir dir;
    ASSERT_EQ(zinqtest::startDaemon(dir, zinqtest::unusedPort(), {"-no-http"}), ZINQ_OK);
    _zinqMutex storeLock = nullptr;
    ASSERT_EQ(_zinqMutex_Create(&storeLock), ZINQ_OK);
    _zinqDr store = nullptr;
    ASSERT_EQ(_zinqDr_Open(&store, dir.file("s.db").c_str(), ZINQDR_CREATE), ZINQ_OK);
    ASSERT_EQ(_zinqCerthold_CreateEx(store, storeLock, "127.0.0.1:0", ZINQ_TRUE), ZINQ_OK);
    const std::string before(reinterpret_cast<const char *>(gZinqCerthold->seed), gZinqCerthold->seedSize);
    auto seedNow = [] {
        return std::string(reinterpret_cast<const char *>(gZinqCerthold->seed), gZinqCerthold->seedSize);
    };

    // An hour later the update makes a new seed, then waits for the store file the test holds.
    _zinqMutex_Lock(storeLock);
    // The clock moves in steps the timers take for time passing (a larger one would be a leap
    // of the clock, which the timers keep their distance across); each step is seen when a timer
    // is made.
    for (int step = 0; step < 4; ++step) {
        zinqtest::gClockOffset.store(zinqtest::gClockOffset.load() + 1000);
        zinqEvent seen = 0;
        ASSERT_EQ(zinqEvent_CreateTimer(&seen, ZINQ_ID_EVM_TIMER_QUEUE, ignoreTimer, 3600, nullptr), ZINQ_OK);
        zinqEvent_DestroyEx(seen, nullptr);
    }
    _zinqEvm_KickTimerThread();
    EXPECT_TRUE(zinqtest::waitFor([&] { return seedNow() != before; }, 30));
    std::atomic<bool> stopped{false};
    std::thread shutdown([&] {
        zinqCerthold_Shutdown();
        zinqCerthold_Destroy();
        stopped.store(true);
    });
    // The stop does not end while the update is under way...
    EXPECT_FALSE(zinqtest::waitFor([&] { return stopped.load(); }, 2));
    // ...which ends on the store and holder still there once it gets the file.
    _zinqMutex_Unlock(storeLock);
    shutdown.join();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(gZinqCerthold, nullptr);
    _zinqDr_Close(store);
    _zinqMutex_Destroy(storeLock);
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
