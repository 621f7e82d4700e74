// The secure-daemon context natives (ZinqSdContext): process-wide credentials of the links to a
// secure daemon. Linked only into libzinqjsd, beside libzinqsd. Every copy of a certificate
// with its key or of a password is wiped before it is freed.
#include "com_quillix_zinq_ZinqSdContext.h"
#include "java/qzjni.h"
#include "zinq/securedaemon.h"

using qzjni::Chars;

namespace {

// Both arrays as strings, each required: a missing one is OutOfMemoryError "Out of memory".
template <typename Call>
void withBoth(JNIEnv *env, jbyteArray a, jbyteArray b, Call call)
{
    Chars first(env, true), second(env, true);
    if (!first.fetch(a) || !second.fetch(b)) return;
    if (first.text() == nullptr || second.text() == nullptr) {
        qzjni_ThrowMemory(env);
        return;
    }
    qzjni_Ok(env, call(first.text(), second.text()));
}

} // namespace

void Java_com_quillix_zinq_ZinqSdContext_natSetDaemonCert(JNIEnv *env, jclass, jbyteArray jDaemonName,
                                                         jbyteArray jDaemonCert)
{
    // Either may be absent: the library then takes null for it.
    Chars name(env), cert(env);
    if (!name.fetch(jDaemonName) || !cert.fetch(jDaemonCert)) return;
    qzjni_Ok(env, zinqSecureDaemon_SetDaemonCert(name.text(), cert.text()));
}

void Java_com_quillix_zinq_ZinqSdContext_natSetUserCertWithKey(JNIEnv *env, jclass,
                                                              jbyteArray jUserCertWithKey,
                                                              jbyteArray jPassword)
{
    withBoth(env, jUserCertWithKey, jPassword, [](const char *cert, const char *password) {
        return zinqSecureDaemon_SetUserCertWithKey(cert, password);
    });
}

void Java_com_quillix_zinq_ZinqSdContext_natSetUserCertWithKeyBin(JNIEnv *env, jclass,
                                                                 jbyteArray jUserCertWithKey,
                                                                 jbyteArray jPassword)
{
    // The certificate goes whole with its array length, zero bytes included (PKCS#12).
    Chars cert(env, true), password(env, true);
    if (!cert.fetch(jUserCertWithKey) || !password.fetch(jPassword)) return;
    qzjni_Ok(env, zinqSecureDaemon_SetUserCertWithKeyBin(cert.text(), static_cast<size_t>(cert.size()),
                                                         password.text()));
}

void Java_com_quillix_zinq_ZinqSdContext_natSetUserNameWithPassword(JNIEnv *env, jclass,
                                                                   jbyteArray jUserName,
                                                                   jbyteArray jPassword)
{
    withBoth(env, jUserName, jPassword, [](const char *user, const char *password) {
        return zinqSecureDaemon_SetUserNameWithPassword(user, password);
    });
}
