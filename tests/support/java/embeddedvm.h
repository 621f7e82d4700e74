// One Java VM embedded in a C++ test program of the Java natives (tests/javanew/, tests/java/),
// with the classes of ZINQ_JAVA_TEST_CLASS_PATH on its class path and -Xcheck:jni, and what the
// tests read of it. Every line the VM prints passes a hook that counts the lines of its JNI
// checks, so that a test fails on them (JniChecked): the checks only print, the VM goes on.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <jni.h>

#ifndef ZINQ_JAVA_TEST_CLASS_PATH
#error "ZINQ_JAVA_TEST_CLASS_PATH must name the classes the embedded VM loads"
#endif

namespace zinqtest {

// What the VM printed, and how many lines of its JNI checks. Never destroyed: the VM's threads
// print until the process is gone (its signal-handler check prints at exit).
struct VmOutput {
    std::mutex lock;
    std::string text; // guarded by lock
    int checkLines = 0; // guarded by lock
};
inline VmOutput &vmOutput()
{
    static VmOutput *output = new VmOutput;
    return *output;
}

// The beginnings of what -Xcheck:jni prints: a JNI call made wrongly, more local references
// than the native made room for, a call that ends the VM.
constexpr const char *kJniCheckLines[] = {
    "WARNING in native method",
    "WARNING: JNI local refs",
    "FATAL ERROR in native method",
    "Warning: Calling other JNI functions",
};

inline jint JNICALL printVm(FILE *stream, const char *format, va_list args)
{
    char line[4096];
    const int n = vsnprintf(line, sizeof line, format, args);
    fputs(line, stream);
    VmOutput &out = vmOutput();
    std::lock_guard<std::mutex> lock(out.lock);
    out.text += line;
    for (const char *start : kJniCheckLines)
        if (strstr(line, start) != nullptr) out.checkLines++;
    return n;
}

inline int jniCheckLines()
{
    VmOutput &out = vmOutput();
    std::lock_guard<std::mutex> lock(out.lock);
    return out.checkLines;
}

inline std::string vmText()
{
    VmOutput &out = vmOutput();
    std::lock_guard<std::mutex> lock(out.lock);
    return out.text;
}

// What JNI_CreateJavaVM answered (JNI_ERR until it ran), and the VM it made.
inline jint &vmCreated()
{
    static jint created = JNI_ERR;
    return created;
}
inline JavaVM *&theVm()
{
    static JavaVM *vm = nullptr;
    return vm;
}

// The VM's environment on the thread that made it (the test's main thread); null when the VM
// could not be made.
inline JNIEnv *mainEnv()
{
    static JNIEnv *env = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        char classPath[] = "-Djava.class.path=" ZINQ_JAVA_TEST_CLASS_PATH;
        char checks[] = "-Xcheck:jni";
        char heap[] = "-Xmx64m";
        char hook[] = "vfprintf";
        JavaVMOption options[] = {{classPath, nullptr}, {checks, nullptr}, {heap, nullptr},
                                  {hook, reinterpret_cast<void *>(printVm)}};
        JavaVMInitArgs args{JNI_VERSION_1_8, 4, options, JNI_FALSE};
        vmCreated() = JNI_CreateJavaVM(&theVm(), reinterpret_cast<void **>(&env), &args);
        if (vmCreated() != JNI_OK) env = nullptr;
    });
    return env;
}

// A test with the VM whose JNI checks must print nothing while it runs.
class JniChecked : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_ = mainEnv();
        ASSERT_NE(env_, nullptr) << "JNI_CreateJavaVM: " << vmCreated();
        checkLinesBefore_ = jniCheckLines();
    }
    void TearDown() override
    {
        EXPECT_EQ(jniCheckLines(), checkLinesBefore_) << "the VM's JNI checks printed:\n" << vmText();
    }
    JNIEnv *env_ = nullptr;

private:
    int checkLinesBefore_ = 0;
};

// The text of a string a call into Java gave, or "<null>"; what the call threw is taken first
// (-Xcheck:jni wants every call into Java checked before the next JNI call).
inline std::string textOf(JNIEnv *env, jobject s)
{
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return "<threw>";
    }
    if (s == nullptr) return "<null>";
    auto str = static_cast<jstring>(s);
    const char *c = env->GetStringUTFChars(str, nullptr);
    if (c == nullptr) {
        env->ExceptionClear();
        return "<no characters>";
    }
    std::string out = c;
    env->ReleaseStringUTFChars(str, c);
    env->DeleteLocalRef(s);
    return out;
}

// The class name and message of the pending exception, taken; empty when none is pending.
inline std::pair<std::string, std::string> takeThrown(JNIEnv *env)
{
    jthrowable e = env->ExceptionOccurred();
    if (e == nullptr) return {};
    env->ExceptionClear();
    jclass cls = env->GetObjectClass(e);
    jclass classClass = env->FindClass("java/lang/Class");
    jclass throwable = env->FindClass("java/lang/Throwable");
    std::pair<std::string, std::string> out{
        textOf(env, env->CallObjectMethod(cls, env->GetMethodID(classClass, "getName", "()Ljava/lang/String;"))),
        textOf(env, env->CallObjectMethod(e, env->GetMethodID(throwable, "getMessage", "()Ljava/lang/String;")))};
    for (jobject local : {static_cast<jobject>(e), static_cast<jobject>(cls),
                          static_cast<jobject>(classClass), static_cast<jobject>(throwable)})
        env->DeleteLocalRef(local);
    return out;
}

inline jbyteArray bytesOf(JNIEnv *env, const std::string &s)
{
    jbyteArray a = env->NewByteArray(static_cast<jsize>(s.size()));
    env->SetByteArrayRegion(a, 0, static_cast<jsize>(s.size()),
                            reinterpret_cast<const jbyte *>(s.data()));
    return a;
}

} // namespace zinqtest
