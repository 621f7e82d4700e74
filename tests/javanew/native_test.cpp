// The natives' own helpers driven from C++ with one embedded VM: what Java cannot reach, a
// status 0 on the throw path and what a secret's copy holds when it is freed. This program is
// linked with -Wl,--wrap=free, so every free of the natives' objects passes __wrap_free below.
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <jni.h>

#include "com_quillix_zinq_ZinqSdContext.h"
#include "javanew/native.h"
#include "tests/support/java/embeddedvm.h"

extern "C" void __real_free(void *p);

namespace {

// Armed: each freed block is searched for `gSecret`, and those of about its copy's size counted.
std::mutex gFreeLock;
bool gArmed = false;
std::string gSecret;
int gFreedHoldingSecret = 0, gFreedOfSecretSize = 0;

} // namespace

extern "C" void __wrap_free(void *p)
{
    if (p != nullptr) {
        std::lock_guard<std::mutex> lock(gFreeLock);
        if (gArmed) {
            const size_t size = malloc_usable_size(p);
            // The allocator may round a block up (not under the sanitizers).
            if (size >= gSecret.size() + 1 && size < gSecret.size() + 1 + 16) gFreedOfSecretSize++;
            if (memmem(p, size, gSecret.data(), gSecret.size()) != nullptr) gFreedHoldingSecret++;
        }
    }
    __real_free(p);
}

namespace {

using zinqtest::bytesOf;
using zinqtest::takeThrown;

class JavaNewNatives : public zinqtest::JniChecked {};

TEST_F(JavaNewNatives, NoExceptionCarriesStatusZero)
{
    JNIEnv *env = env_;
    zinqnative::throwStatus(env, ZINQ_OK);
    const auto thrown = takeThrown(env);
    EXPECT_EQ(thrown.first, "java.lang.OutOfMemoryError");
    EXPECT_EQ(thrown.second, "Out of memory in the native layer.");
    // Any other status is a ZinqException, as before.
    zinqnative::throwStatus(env, ZINQ_INVALID_ARG);
    EXPECT_EQ(takeThrown(env).first, "com.quillix.zinq.ZinqException");
}

// Each secure-context native that takes a pass phrase or a private key: the copy it made is
// freed (a block of the secret's length and its NUL) and no freed block still holds the secret.
TEST_F(JavaNewNatives, SecretCopiesAreWipedBeforeFree)
{
    JNIEnv *env = env_;
    using Native = void (*)(JNIEnv *, jclass, jbyteArray, jint, jbyteArray, jint);
    struct Case {
        const char *name;
        Native native;
        std::string first, second, secret;
    };
    const std::string key = "-----BEGIN PRIVATE KEY-----\nnot-a-key-but-secret\n";
    const Case cases[] = {
        {"user name and password",
         Java_com_quillix_zinq_ZinqSdContext_zinqSecureDaemon_1SetUserNameWithPassword, "alice",
         "pass-phrase-7781", "pass-phrase-7781"},
        {"certificate and key, password",
         Java_com_quillix_zinq_ZinqSdContext_zinqSecureDaemon_1SetUserCertWithKey, key,
         "pass-phrase-7782", "pass-phrase-7782"},
        {"certificate and key, the key",
         Java_com_quillix_zinq_ZinqSdContext_zinqSecureDaemon_1SetUserCertWithKey, key, "pw", key},
        {"binary certificate and key, password",
         Java_com_quillix_zinq_ZinqSdContext_zinqSecureDaemon_1SetUserCertWithKeyBin,
         std::string("\x30\x00\x01", 3), "pass-phrase-7783", "pass-phrase-7783"},
    };
    for (const Case &c : cases) {
        jbyteArray first = bytesOf(env, c.first), second = bytesOf(env, c.second);
        {
            std::lock_guard<std::mutex> lock(gFreeLock);
            gSecret = c.secret;
            gFreedHoldingSecret = gFreedOfSecretSize = 0;
            gArmed = true;
        }
        c.native(env, nullptr, first, static_cast<jint>(c.first.size()), second,
                 static_cast<jint>(c.second.size()));
        {
            std::lock_guard<std::mutex> lock(gFreeLock);
            gArmed = false;
        }
        takeThrown(env); // the made-up certificates are refused; the copies are what counts
        EXPECT_GE(gFreedOfSecretSize, 1) << c.name << ": a block of the copy's size was freed";
        EXPECT_EQ(gFreedHoldingSecret, 0) << c.name << ": a freed block held the secret";
        env->DeleteLocalRef(first);
        env->DeleteLocalRef(second);
    }
}

} // namespace
