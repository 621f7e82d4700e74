/*
 * Feeds PEM and PKCS#12 data from the shared test certificates to the credential loader and checks
 * its status, the certificate and key it hands back and the chain it leaves in the SSL_CTX. The
 * loader is first called directly on a new context, then through the public calls, which turn its
 * statuses into ZINQ codes. The remaining tests cover the pass phrase callback, the DH parameter
 * sizes and the seeding of the random generator. The loader and DH tests run _zinqSSL_init before
 * they use OpenSSL themselves.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "libqzsd/tls_support.h"
#include "zinq/securedaemon.h"

namespace ZINQ_TEST_UNIT {

using namespace tlstest;

namespace {

struct LoaderCase {
    const char *what;
    std::string data;
    const char *passphrase;
    zinqSSL_status status;
    int chain; // extra chain certificates the context holds afterwards
};

std::vector<LoaderCase> loaderCases(const Certs &c)
{
    const std::string garbage = "\x30\x82\x01\x00 neither PEM nor PKCS#12 \x01\x02\x03";
    // The chain count depends on where a certificate stands: two after the key give 2, one between
    // certificate and key gives 0, and the ca packed into the PKCS#12 files gives 1. A refused
    // input must leave 0, so the context gets no part of it.
    return {
        {"PEM cert, key and two CA certificates", c.bundle("leaf", c.file("ca.pem") +
                                                                       c.file("otherca.pem")),
         nullptr, ZINQSSL_OK, 2},
        {"certificates between cert and key are ignored",
         c.file("leaf.pem") + c.file("otherca.pem") + c.file("leaf.key"), nullptr, ZINQSSL_OK, 0},
        {"PEM certificate without key", c.file("leaf.pem"), nullptr, ZINQSSL_BAD_CERT_FILE, 0},
        {"key of another certificate", c.file("leaf.pem") + c.file("other.key"), nullptr,
         ZINQSSL_CERT_KEY_MISMATCH, 0},
        {"encrypted PEM key, right pass phrase", c.file("leaf.pem") + c.file("leaf-enc.key"),
         "secret", ZINQSSL_OK, 0},
        {"encrypted PEM key, wrong pass phrase", c.file("leaf.pem") + c.file("leaf-enc.key"),
         "wrong", ZINQSSL_BAD_CERT_FILE, 0},
        {"encrypted PEM key, no pass phrase", c.file("leaf.pem") + c.file("leaf-enc.key"),
         nullptr, ZINQSSL_BAD_CERT_FILE, 0},
        {"PKCS#12, right pass phrase", c.file("leaf.p12"), "secret", ZINQSSL_OK, 1},
        {"PKCS#12 with legacy ciphers", c.file("leaf-legacy.p12"), "secret", ZINQSSL_OK, 1},
        {"PKCS#12, wrong pass phrase", c.file("leaf.p12"), "wrong", ZINQSSL_BAD_CERT_FILE, 0},
        {"legacy PKCS#12, wrong pass phrase", c.file("leaf-legacy.p12"), "wrong",
         ZINQSSL_BAD_CERT_FILE, 0},
        {"garbage", garbage, nullptr, ZINQSSL_BAD_CERT_FILE, 0},
        {"1024-bit key below the security level", c.bundle("weak"), nullptr,
         ZINQSSL_INVALID_CERT, 0},
    };
}

TEST(TlsCredentials, LoaderReadsPemAndPkcs12WithItsStatuses)
{
    const Certs &c = Certs::get();
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(_zinqSSL_init(), ZINQ_OK);
    ASSERT_EQ(_zinqSSL_InitStatus(), ZINQSSL_OK);
    for (const LoaderCase &k : loaderCases(c)) {
        // Each case needs a new context, because extra chain certificates add up in a context and
        // would spoil the next count.
        SSL_CTX *ctx = SSL_CTX_new(TLS_method());
        ASSERT_NE(ctx, nullptr);
        X509 *cert = nullptr;
        EVP_PKEY *key = nullptr;
        const zinqSSL_status s =
            _zinqSSL_extractCertAndKey(ctx, k.data.data(), static_cast<zinq_u32>(k.data.size()),
                                       k.passphrase, &cert, &key);
        EXPECT_EQ(s, k.status) << k.what;
        STACK_OF(X509) *chain = nullptr;
        // This lends a pointer to the context's own stack, which SSL_CTX_free releases, so the
        // chain is not freed here.
        SSL_CTX_get_extra_chain_certs(ctx, &chain);
        EXPECT_EQ(chain != nullptr ? sk_X509_num(chain) : 0, k.chain) << k.what;
        if (s == ZINQSSL_OK) {
            ASSERT_NE(cert, nullptr) << k.what;
            ASSERT_NE(key, nullptr) << k.what;
            EXPECT_EQ(X509_check_private_key(cert, key), 1) << k.what;
        } else {
            EXPECT_EQ(cert, nullptr) << k.what;
            EXPECT_EQ(key, nullptr) << k.what;
        }
        // The caller owns what the loader returned. After a failure both pointers are null, which
        // the free functions accept.
        X509_free(cert);
        EVP_PKEY_free(key);
        SSL_CTX_free(ctx);
    }
}

TEST(TlsCredentials, PublicCallsMapTheLoaderStatuses)
{
    const Certs &c = Certs::get();
    ASSERT_TRUE(c.ok());
    const std::string p12 = c.file("leaf.p12");
    const std::string mismatch = c.file("leaf.pem") + c.file("other.key");
    const std::string good = c.bundle("leaf", c.file("ca.pem"));
    // The same inputs as in loaderCases, seen from outside: an unreadable file gives
    // ZINQ_INVALID_FILE, a key of another certificate ZINQ_ARG_CONFLICT, and a key that is too
    // short ZINQ_INVALID_ARG. PKCS#12 goes through the Bin call with its length because it is
    // binary and may contain NUL bytes.
    EXPECT_EQ(zinqSecureDaemon_SetUserCertWithKeyBin(p12.data(), p12.size(), "wrong"),
              ZINQ_INVALID_FILE);
    EXPECT_EQ(zinqSecureDaemon_SetUserCertWithKey(mismatch.c_str(), nullptr), ZINQ_ARG_CONFLICT);
    EXPECT_EQ(zinqSecureDaemon_SetUserCertWithKey(c.bundle("weak").c_str(), nullptr),
              ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqSecureDaemon_SetUserCertWithKeyBin(nullptr, 0, nullptr), ZINQ_INVALID_ARG);
    EXPECT_EQ(zinqSecureDaemon_SetUserCertWithKeyBin(p12.data(), p12.size(), "secret"), ZINQ_OK);
    EXPECT_EQ(zinqSecureDaemon_SetUserCertWithKey(good.c_str(), nullptr), ZINQ_OK);
}

TEST(TlsCredentials, PassPhraseCallbackCopiesWithinTheBuffer)
{
    struct PassCase {
        const char *pass;
        int size;
        int length;
        const char *copied;
    };
    // The size includes the terminating NUL: with size 4, "secret" is cut to "sec" and 3 is
    // returned. A null pass phrase counts as an empty one.
    constexpr PassCase kCases[] = {
        {nullptr, 16, 0, ""}, {"secret", 16, 6, "secret"}, {"secret", 4, 3, "sec"},
        {"", 8, 0, ""},
    };
    for (const auto &k : kCases) {
        char buffer[16];
        // Filled with 'x' so that a terminator the callback fails to write shows up in the string
        // comparison.
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(__zinqSSL_passwd_cb(buffer, k.size, 0, const_cast<char *>(k.pass)), k.length);
        EXPECT_STREQ(buffer, k.copied);
    }
}

TEST(TlsCredentials, DhParametersOnlyOfSizesTheSecurityLevelAllows)
{
    ASSERT_EQ(_zinqSSL_init(), ZINQ_OK);
    struct DhCase {
        int bits;
        bool made;
    };
    // Size alone does not decide: 3072 lies between two accepted sizes and still yields null.
    constexpr DhCase kCases[] = {{512, false},  {768, false},  {1024, false},
                                 {2048, true},  {3072, false}, {4096, true}};
    for (const auto &k : kCases) {
        EVP_PKEY *dh = __zinqSSL_dhParameters(k.bits);
        EXPECT_EQ(dh != nullptr, k.made) << k.bits;
        if (dh != nullptr) {
            EXPECT_EQ(EVP_PKEY_get_bits(dh), k.bits);
        }
        EVP_PKEY_free(dh);
    }
}

TEST(TlsCredentials, SeedingLeavesThePoolReady)
{
    const char stored[] = "bytes kept from an earlier run";
    // sizeof counts the closing NUL too, so 31 bytes go in. RAND_status() then has to report a
    // generator that is ready for use.
    EXPECT_EQ(_zinqSSL_initialSeed(stored, sizeof stored), ZINQSSL_OK);
    EXPECT_EQ(RAND_status(), 1);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
