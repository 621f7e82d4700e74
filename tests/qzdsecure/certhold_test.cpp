// The certificate holder on a store file of its own: the certificate it makes at the first
// start, what it keeps, and the purposes registered again when their certificate changes.
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "libqz/store/recfile.h"
#include "qzd/secure/certhold.h"
#include "support/child.h"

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
    void SetUp() override
    {
        for (const char *name : {"one", "two"})
            ASSERT_TRUE(sh("cd '" + dir_.path() + "' && openssl req -x509 -newkey rsa:2048 "
                           "-nodes -sha256 -days 30 -subj /CN=" + name + " -keyout " + name +
                           ".key -out " + name + ".pem && cat " + name + ".pem " + name +
                           ".key > " + name + ".bundle"));
    }
    void TearDown() override { close(); }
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

} // namespace

} // namespace ZINQ_TEST_UNIT
