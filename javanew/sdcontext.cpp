// The secure-daemon context natives: process-wide credentials of the links to a secure daemon.
// Linked only into libzinqnativesd, beside libzinqsd.
#include "com_quillix_zinq_ZinqSdContext.h"
#include "javanew/native.h"
#include "zinq/securedaemon.h"

using namespace zinqnative;

namespace {

constexpr char kCopyMemory[] = "Cannot allocate memory for service parameter.";

// Copies both arguments (null arrays stay null), runs the library call and raises a failure.
// Every copy is wiped before it is freed: they hold passwords and private keys.
template <typename Call>
void withTwoCopies(JNIEnv *env, jbyteArray a, jint al, jbyteArray b, jint bl, Call call)
{
    HeapBytes first(true), second(true);
    if (!first.fetch(env, a, al, kCopyMemory) || !second.fetch(env, b, bl, kCopyMemory)) return;
    ok(env, call(first, second));
}

} // namespace

void Java_com_quillix_zinq_ZinqSdContext_zinqSecureDaemon_1SetDaemonCert(
    JNIEnv *env, jclass, jbyteArray daemonNameBytes, jint daemonNameBytesLength,
    jbyteArray daemonCertBytes, jint daemonCertBytesLength)
{
    withTwoCopies(env, daemonNameBytes, daemonNameBytesLength, daemonCertBytes,
                  daemonCertBytesLength, [](const HeapBytes &name, const HeapBytes &cert) {
                      return zinqSecureDaemon_SetDaemonCert(name.text(), cert.text());
                  });
}

void Java_com_quillix_zinq_ZinqSdContext_zinqSecureDaemon_1SetUserCertWithKey(
    JNIEnv *env, jclass, jbyteArray userCertWithKeyBytes, jint userCertWithKeyBytesLength,
    jbyteArray passwordBytes, jint passwordBytesLength)
{
    withTwoCopies(env, userCertWithKeyBytes, userCertWithKeyBytesLength, passwordBytes,
                  passwordBytesLength, [](const HeapBytes &cert, const HeapBytes &password) {
                      return zinqSecureDaemon_SetUserCertWithKey(cert.text(), password.text());
                  });
}

void Java_com_quillix_zinq_ZinqSdContext_zinqSecureDaemon_1SetUserCertWithKeyBin(
    JNIEnv *env, jclass, jbyteArray userCertWithKeyBytes, jint userCertWithKeyBytesLength,
    jbyteArray passwordBytes, jint passwordBytesLength)
{
    // The bytes go with their length, NULs included (PKCS#12). With a null array the library
    // gets no data and the given length, as Java said.
    if (userCertWithKeyBytes == nullptr && userCertWithKeyBytesLength < 0) {
        throwIndexOutOfBounds(env, "length outside the array");
        return;
    }
    const jint copied = userCertWithKeyBytes == nullptr ? 0 : userCertWithKeyBytesLength;
    withTwoCopies(env, userCertWithKeyBytes, copied, passwordBytes, passwordBytesLength,
                  [&](const HeapBytes &cert, const HeapBytes &password) {
                      return zinqSecureDaemon_SetUserCertWithKeyBin(
                          cert.text(), static_cast<size_t>(userCertWithKeyBytesLength),
                          password.text());
                  });
}

void Java_com_quillix_zinq_ZinqSdContext_zinqSecureDaemon_1SetUserNameWithPassword(
    JNIEnv *env, jclass, jbyteArray userNameBytes, jint userNameBytesLength,
    jbyteArray passwordBytes, jint passwordBytesLength)
{
    withTwoCopies(env, userNameBytes, userNameBytesLength, passwordBytes, passwordBytesLength,
                  [](const HeapBytes &user, const HeapBytes &password) {
                      return zinqSecureDaemon_SetUserNameWithPassword(user.text(), password.text());
                  });
}
