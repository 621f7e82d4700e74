// One Java VM embedded in a C++ test program of the newer layer's natives, with the
// declaration classes on its class path (ZINQNATIVE_TEST_CLASS_PATH), and what the tests read
// of it.
#pragma once

#include <mutex>
#include <string>
#include <utility>

#include <jni.h>

namespace zinqtest {

// The VM's environment on the thread that made it (the test's main thread); null when the VM
// could not be made.
inline JNIEnv *mainEnv()
{
    static JNIEnv *env = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        char classPath[] = "-Djava.class.path=" ZINQNATIVE_TEST_CLASS_PATH;
        char checks[] = "-Xcheck:jni";
        char heap[] = "-Xmx64m";
        JavaVMOption options[] = {{classPath, nullptr}, {checks, nullptr}, {heap, nullptr}};
        JavaVMInitArgs args{JNI_VERSION_1_8, 3, options, JNI_FALSE};
        JavaVM *vm = nullptr;
        if (JNI_CreateJavaVM(&vm, reinterpret_cast<void **>(&env), &args) != JNI_OK) env = nullptr;
    });
    return env;
}

// The class name and message of the pending exception, taken; empty when none is pending.
inline std::pair<std::string, std::string> takeThrown(JNIEnv *env)
{
    jthrowable e = env->ExceptionOccurred();
    if (e == nullptr) return {};
    env->ExceptionClear();
    auto text = [env](jobject o, jclass cls, const char *method) {
        auto s = static_cast<jstring>(
            env->CallObjectMethod(o, env->GetMethodID(cls, method, "()Ljava/lang/String;")));
        if (s == nullptr) return std::string("<null>");
        const char *c = env->GetStringUTFChars(s, nullptr);
        std::string out = c;
        env->ReleaseStringUTFChars(s, c);
        return out;
    };
    jclass cls = env->GetObjectClass(e);
    return {text(cls, env->FindClass("java/lang/Class"), "getName"),
            text(e, env->FindClass("java/lang/Throwable"), "getMessage")};
}

inline jbyteArray bytesOf(JNIEnv *env, const std::string &s)
{
    jbyteArray a = env->NewByteArray(static_cast<jsize>(s.size()));
    env->SetByteArrayRegion(a, 0, static_cast<jsize>(s.size()),
                            reinterpret_cast<const jbyte *>(s.data()));
    return a;
}

} // namespace zinqtest
