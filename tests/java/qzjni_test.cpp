// The qzjni utilities of the older Java layer against a real VM embedded in this program: one
// VM per process (a second cannot be made), with -Xcheck:jni, whose warnings fail the test.
#include <gtest/gtest.h>
#include <jni.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "java/envelope.h"
#include "java/qzjni.h"
#include "tests/support/java/embeddedvm.h"

extern "C" void Java_com_quillix_zinq_ZinqMsg_initMsgIDs(JNIEnv *env, jclass cls);
extern "C" void Java_com_quillix_zinq_ZinqEvent_initIDs(JNIEnv *env, jclass cls);

namespace {

using zinqtest::jniCheckLines;
using zinqtest::mainEnv;
using zinqtest::vmCreated;
using zinqtest::vmText;

// A pending exception, taken: its class, its message and, for a ZinqException, its status.
struct Thrown {
    bool any = false;
    std::string cls, message;
    int status = -1;
};

std::string text(JNIEnv *env, jstring s)
{
    if (s == nullptr) return "<null>";
    const char *chars = env->GetStringUTFChars(s, nullptr);
    std::string out = chars;
    env->ReleaseStringUTFChars(s, chars);
    return out;
}

// The result of a call into Java, which must not throw: -Xcheck:jni wants it checked.
template <typename T>
T called(JNIEnv *env, T result)
{
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        ADD_FAILURE() << "a call into Java threw";
    }
    return result;
}

Thrown take(JNIEnv *env)
{
    Thrown t;
    jthrowable e = env->ExceptionOccurred();
    if (e == nullptr) return t;
    env->ExceptionClear();
    env->PushLocalFrame(16);
    t.any = true;
    jclass cls = env->GetObjectClass(e);
    jclass classClass = env->FindClass("java/lang/Class");
    t.cls = text(env, called(env, static_cast<jstring>(env->CallObjectMethod(
                                  cls, env->GetMethodID(classClass, "getName", "()Ljava/lang/String;")))));
    jclass throwable = env->FindClass("java/lang/Throwable");
    t.message = text(env, called(env, static_cast<jstring>(env->CallObjectMethod(
                                      e, env->GetMethodID(throwable, "getMessage", "()Ljava/lang/String;")))));
    if (t.cls == "com.quillix.zinq.ZinqException")
        t.status = called(env, env->CallIntMethod(e, env->GetMethodID(cls, "getStatus", "()I")));
    env->PopLocalFrame(nullptr);
    env->DeleteLocalRef(e);
    return t;
}

jobject newObject(JNIEnv *env, const char *className)
{
    jclass cls = env->FindClass(className);
    return env->NewObject(cls, env->GetMethodID(cls, "<init>", "()V"));
}

jobject objectField(JNIEnv *env, jobject obj, const char *name, const char *signature)
{
    return env->GetObjectField(obj, env->GetFieldID(env->GetObjectClass(obj), name, signature));
}

jint intField(JNIEnv *env, jobject obj, const char *name)
{
    return env->GetIntField(obj, env->GetFieldID(env->GetObjectClass(obj), name, "I"));
}

std::vector<jbyte> bytesOf(JNIEnv *env, jobject array)
{
    if (array == nullptr) return {};
    auto a = static_cast<jbyteArray>(array);
    std::vector<jbyte> out(static_cast<size_t>(env->GetArrayLength(a)));
    if (!out.empty()) env->GetByteArrayRegion(a, 0, static_cast<jsize>(out.size()), out.data());
    return out;
}

std::string stringOf(JNIEnv *env, jobject array)
{
    std::vector<jbyte> b = bytesOf(env, array);
    return std::string(b.begin(), b.end());
}

jbyteArray arrayOf(JNIEnv *env, const void *bytes, size_t n)
{
    jbyteArray a = env->NewByteArray(static_cast<jsize>(n));
    if (n != 0) env->SetByteArrayRegion(a, 0, static_cast<jsize>(n), static_cast<const jbyte *>(bytes));
    return a;
}

jbyteArray arrayOf(JNIEnv *env, const std::string &s)
{
    return arrayOf(env, s.data(), s.size());
}

// The image of a native message.
std::string imageOf(zinqMsg m)
{
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    EXPECT_EQ(zinqMsg_GetAsBytes(m, &bytes), ZINQ_OK);
    EXPECT_EQ(zinqMsg_GetByteSize(m, &size), ZINQ_OK);
    return std::string(static_cast<const char *>(bytes), size);
}

// The field names of an image, in order.
std::vector<std::string> namesOf(const std::string &image)
{
    std::vector<std::string> names;
    zinqMsg m = nullptr;
    if (zinqMsg_CreateFromBytes(&m, image.data()) != ZINQ_OK) return {"<not an image>"};
    zinq_u32 count = 0;
    zinqMsg_GetNumFields(m, &count);
    for (zinq_u32 i = 0; i < count; i++) {
        zinqMsgField f{};
        if (zinqMsg_GetFieldByIndex(m, &f, i) == ZINQ_OK) names.push_back(f.name != nullptr ? f.name : "");
    }
    zinqMsg_Destroy(m);
    return names;
}

// Each test has the VM, the layer's cached VM and a local frame of its own; it leaves no
// exception pending and makes the VM's checks warn nowhere.
class Qzjni : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = mainEnv();
        ASSERT_NE(env, nullptr) << "JNI_CreateJavaVM: " << vmCreated();
        ASSERT_EQ(qzjni_Init(env), QZJNI_OK);
        ASSERT_EQ(env->PushLocalFrame(256), 0);
        warningsBefore = jniCheckLines();
    }
    void TearDown() override
    {
        if (env == nullptr) return;
        const Thrown left = take(env);
        EXPECT_FALSE(left.any) << "left pending: " << left.cls << ": " << left.message;
        env->PopLocalFrame(nullptr);
        EXPECT_EQ(jniCheckLines(), warningsBefore) << "the VM's JNI checks printed:\n" << vmText();
    }
    JNIEnv *env = nullptr;
    int warningsBefore = 0;
};

// ---- The VM ----

TEST(QzjniVm, OneVmPerProcess)
{
    ASSERT_NE(mainEnv(), nullptr) << "JNI_CreateJavaVM: " << vmCreated();
    JavaVM *vms[2] = {};
    jsize count = 0;
    ASSERT_EQ(JNI_GetCreatedJavaVMs(vms, 2, &count), JNI_OK);
    EXPECT_EQ(count, 1);
    // A second VM in the same process is refused: measured here.
    char classPath[] = "-Djava.class.path=" ZINQ_JAVA_TEST_CLASS_PATH;
    JavaVMOption options[] = {{classPath, nullptr}};
    JavaVMInitArgs args{JNI_VERSION_1_8, 1, options, JNI_FALSE};
    JavaVM *second = nullptr;
    JNIEnv *secondEnv = nullptr;
    const jint made = JNI_CreateJavaVM(&second, reinterpret_cast<void **>(&secondEnv), &args);
    EXPECT_NE(made, JNI_OK);
    RecordProperty("second_JNI_CreateJavaVM", made);
    printf("a second JNI_CreateJavaVM answers %d (JNI_EEXIST is %d)\n", made, JNI_EEXIST);
}

TEST(QzjniVm, WithoutTheCachedVmNoEnvironmentAndTheFatalLine)
{
    ASSERT_NE(mainEnv(), nullptr);
    // As before the first qzjni_Init of the process.
    JavaVM *cached = _javaVM.exchange(nullptr);
    testing::internal::CaptureStderr();
    JNIEnv *env = qzjni_GetJNIEnv();
    const std::string err = testing::internal::GetCapturedStderr();
    _javaVM.store(cached);
    EXPECT_EQ(env, nullptr);
    EXPECT_EQ(err, "Fatal error: javaVM has not been initialized in zinqj library\n");
}

TEST_F(Qzjni, InitCachesTheVmOnce)
{
    EXPECT_EQ(_javaVM.load(), zinqtest::theVm());
    EXPECT_EQ(qzjni_Init(env), QZJNI_OK);
    EXPECT_EQ(qzjni_GetJNIEnv(), env) << "the thread that made the VM has its environment";
    EXPECT_FALSE(qzjni_AttachedHere());
}

// ---- Exceptions ----

TEST_F(Qzjni, StatusesBecomeExceptions)
{
    struct Case {
        zinq_status status;
        const char *message; // for the Ex form; null: the status text
        const char *cls, *text;
        int thrownStatus;
    };
    const Case cases[] = {
        {ZINQ_NO_MEMORY, nullptr, "java.lang.OutOfMemoryError", "Out of memory", -1},
        {ZINQ_NO_MEMORY, "Could not create zinqMsg", "java.lang.OutOfMemoryError", "Could not create zinqMsg", -1},
        {ZINQ_INVALID_SUBJECT, nullptr, "com.quillix.zinq.ZinqException", "Invalid subject", 20},
        {ZINQ_INVALID_EVENT, nullptr, "com.quillix.zinq.ZinqException", "Invalid event", 60},
        {ZINQ_VERSION_MISMATCH, nullptr, "com.quillix.zinq.ZinqException", "Wrong version", 22},
        {ZINQ_INVALID_SUBJECT, "Could not create zinqMsg", "com.quillix.zinq.ZinqException",
         "Could not create zinqMsg", 20},
    };
    for (const Case &c : cases) {
        for (bool ex : {false, true}) {
            if (!ex && c.message != nullptr) continue;
            if (ex)
                qzjni_ThrowZinqStatusEx(env, c.status, c.message);
            else
                qzjni_ThrowZinqStatus(env, c.status);
            const Thrown t = take(env);
            EXPECT_EQ(t.cls, c.cls) << c.status << (ex ? " Ex" : "");
            EXPECT_EQ(t.message, c.text) << c.status;
            EXPECT_EQ(t.status, c.thrownStatus) << c.status;
        }
    }
    qzjni_ThrowMemoryEx(env, "own text");
    EXPECT_EQ(take(env).message, "own text");
    qzjni_ThrowZinq(env, 77, "seventy-seven");
    const Thrown z = take(env);
    EXPECT_EQ(z.message, "seventy-seven");
    EXPECT_EQ(z.status, 77);
}

TEST_F(Qzjni, ErrorTextsJoinWithOneBlankWhileTheyFit)
{
    const std::string a600(600, 'a'), b300(300, 'b'), b500(500, 'b');
    struct Case {
        std::string message, extra;
        bool extraGiven;
        std::string thrown;
    };
    const Case cases[] = {
        {"X", "", false, "X "},
        {"X", "Y", true, "X Y"},
        {"", "", false, " "},
        {std::string(254, 'm'), std::string(254, 'e'), true, std::string(254, 'm') + " " + std::string(254, 'e')},
        {std::string(254, 'm'), std::string(255, 'e'), true, std::string(254, 'm') + " " + std::string(255, 'e')},
        {a600, b300, true, a600 + " " + b300},
        {std::string(600, 'm'), std::string(419, 'e'), true, std::string(600, 'm') + " " + std::string(419, 'e')},
        {std::string(600, 'm'), std::string(420, 'e'), true, std::string(600, 'm')},
        {a600, b500, true, a600},
    };
    for (const Case &c : cases) {
        qzjni_ThrowErrorEx(env, c.message.c_str(), c.extraGiven ? c.extra.c_str() : nullptr);
        const Thrown t = take(env);
        EXPECT_EQ(t.cls, "java.lang.RuntimeException");
        EXPECT_EQ(t.message, c.thrown) << c.message.size() << " + " << c.extra.size();
    }
    qzjni_ThrowError(env, "X");
    EXPECT_EQ(take(env).message, "X ");
}

TEST_F(Qzjni, ExceptionsAreBuiltByTheArgumentsGiven)
{
    const int code = 42;
    struct Case {
        const char *message;
        const int *code;
        const char *shape;
        int thrownCode;
    };
    const Case cases[] = {
        {"text", &code, "(String,int)", 42},
        {"text", nullptr, "(String)", -1},
        {nullptr, &code, "(int)", 42},
        {nullptr, nullptr, "()", -1},
    };
    for (const Case &c : cases) {
        qzjni_ThrowExceptionCode(env, "javaoldtest/Probe$Shapes", c.message, c.code);
        jthrowable e = env->ExceptionOccurred();
        ASSERT_NE(e, nullptr) << c.shape;
        env->ExceptionClear();
        EXPECT_EQ(text(env, static_cast<jstring>(objectField(env, e, "shape", "Ljava/lang/String;"))), c.shape);
        EXPECT_EQ(intField(env, e, "code"), c.thrownCode) << c.shape;
    }
    // The VM's own error stays when the class or its constructor is missing.
    qzjni_ThrowException(env, "javaoldtest/NoSuchClass", "x");
    EXPECT_EQ(take(env).cls, "java.lang.NoClassDefFoundError");
    qzjni_ThrowExceptionCode(env, "java/lang/Object", "x", &code);
    EXPECT_EQ(take(env).cls, "java.lang.NoSuchMethodError");
}

TEST_F(Qzjni, LookUpsKeepTheVmsErrorOrRaiseTheirOwn)
{
    EXPECT_EQ(qzjni_FindClass(env, "javaoldtest/Missing"), nullptr);
    EXPECT_EQ(take(env).cls, "java.lang.NoClassDefFoundError");
    EXPECT_EQ(qzjni_GetObjectClass(env, nullptr), nullptr);
    const Thrown noClass = take(env);
    EXPECT_EQ(noClass.cls, "java.lang.RuntimeException");
    EXPECT_EQ(noClass.message, "JNI failure: can not obtain class of object ");
    jclass event = qzjni_FindClass(env, "com/quillix/zinq/ZinqEvent");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(qzjni_GetMethodId(env, event, "nothing", "()V"), nullptr);
    EXPECT_EQ(take(env).cls, "java.lang.NoSuchMethodError");
    EXPECT_EQ(qzjni_GetFieldId(env, event, "nothing", "I"), nullptr);
    EXPECT_EQ(take(env).cls, "java.lang.NoSuchFieldError");

    jobject probe = newObject(env, "javaoldtest/Probe$Event");
    jobject value = nullptr;
    EXPECT_EQ(qzjni_GetObjectField(env, probe, "thread", "Ljava/lang/Thread;", &value), QZJNI_OK);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(qzjni_GetObjectField(env, probe, "thread", nullptr, &value), QZJNI_EXCEPTION)
        << "a null signature means Object";
    EXPECT_EQ(take(env).cls, "java.lang.NoSuchFieldError");
    jobject self = env->NewGlobalRef(probe);
    EXPECT_EQ(qzjni_SetObjectField(env, probe, "msg", "Lcom/quillix/zinq/ZinqMsg;", nullptr), QZJNI_OK);
    EXPECT_EQ(qzjni_GetObjectFieldEx(env, "javaoldtest/Probe$Event", probe, "msg",
                                     "Lcom/quillix/zinq/ZinqMsg;", &value),
              QZJNI_OK);
    jobject global = qzjni_CreateGlobalRef(env, probe);
    EXPECT_TRUE(env->IsSameObject(global, self));
    env->DeleteGlobalRef(global);
    env->DeleteGlobalRef(self);
}

// ---- Native addresses ----

TEST_F(Qzjni, JniptrHoldsTheWholeAddress)
{
    jobject event = newObject(env, "com/quillix/zinq/ZinqEvent");
    int target = 0;
    ASSERT_EQ(qzjni_SetPtr(env, event, &target), QZJNI_OK);
    const std::vector<jbyte> stored = bytesOf(env, objectField(env, event, "_jniptr", "[B"));
    ASSERT_EQ(stored.size(), sizeof(void *));
    void *address = &target;
    EXPECT_EQ(memcmp(stored.data(), &address, sizeof address), 0) << "the machine's byte order";
    void *back = nullptr;
    EXPECT_EQ(qzjni_GetPtr(env, event, &back), QZJNI_OK);
    EXPECT_EQ(back, &target);
    // None: a null field is a null address, no error.
    ASSERT_EQ(qzjni_SetPtr(env, event, nullptr), QZJNI_OK);
    EXPECT_EQ(objectField(env, event, "_jniptr", "[B"), nullptr);
    back = &target;
    EXPECT_EQ(qzjni_GetPtr(env, event, &back), QZJNI_OK);
    EXPECT_EQ(back, nullptr);
}

TEST_F(Qzjni, JniptrOfAnotherLengthIsRefused)
{
    struct Case {
        jsize length;
        const char *text;
    };
    const Case cases[] = {
        {4, "Wrong length of byte array for jniptr "}, // a 32-bit address
        {1, "Wrong length of byte array for jniptr "},
        {9, "Wrong length of byte array for jniptr "},
        {0, "JNI failure: can not retrieve length of byte array for handle "},
    };
    for (const Case &c : cases) {
        jbyteArray a = env->NewByteArray(c.length);
        void *out = &out;
        EXPECT_EQ(qzjni_ArrayToPtr(env, a, &out), QZJNI_EXCEPTION) << c.length;
        EXPECT_EQ(out, nullptr);
        const Thrown t = take(env);
        EXPECT_EQ(t.cls, "java.lang.RuntimeException");
        EXPECT_EQ(t.message, c.text) << c.length;
    }
}

TEST_F(Qzjni, EventRecordsAndTheirDestroy)
{
    jobject event = newObject(env, "com/quillix/zinq/ZinqEvent");
    qzjniEventData *record = qzjni_NewEventRecord(env, event, QZJNI_TIMER);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->handle, 0u);
    EXPECT_TRUE(env->IsSameObject(record->jobj, event));
    qzjniEventData *found = nullptr;
    zinq_u32 id = 0;
    EXPECT_FALSE(qzjni_FindEventRecord(env, event, QZJNI_TIMER, false, &found, &id)) << "no id yet";
    qzjni_SetRecordHandle(record, 1234);
    EXPECT_FALSE(qzjni_FindEventRecord(env, event, QZJNI_LISTENER, false, &found, &id)) << "another kind";
    EXPECT_TRUE(qzjni_FindEventRecord(env, event, QZJNI_TIMER, true, &found, &id));
    EXPECT_EQ(found, record);
    EXPECT_EQ(id, 1234u);
    EXPECT_EQ(objectField(env, event, "_jniptr", "[B"), nullptr) << "taken: the object names it no more";
    EXPECT_FALSE(qzjni_FindEventRecord(env, event, QZJNI_TIMER, true, &found, &id));
    // The completion frees the record and its reference (a leak or double free shows in ASan).
    qzjni_DestroyEvent(1234, record, QZJNI_TIMER);
    qzjni_DestroyEvent(0, nullptr, QZJNI_TIMER);
}

// ---- Strings ----

TEST_F(Qzjni, ByteArraysAsStrings)
{
    char *first = nullptr, *second = nullptr;
    jsize length = 77;
    ASSERT_EQ(qzjni_BytesToChars(env, env->NewByteArray(0), &first, &length), QZJNI_OK);
    ASSERT_EQ(qzjni_BytesToChars(env, env->NewByteArray(0), &second, nullptr), QZJNI_OK);
    EXPECT_STREQ(first, "");
    EXPECT_EQ(first, second) << "one shared empty string";
    EXPECT_EQ(length, 77) << "the length of an empty array is not written";
    qzjni_FreeChars(env, first); // not freed: ASan would see a free of static memory
    qzjni_FreeChars(env, second);

    char *none = first;
    EXPECT_EQ(qzjni_BytesToChars(env, nullptr, &none, &length), QZJNI_OK);
    EXPECT_EQ(none, nullptr);

    const char raw[] = {'a', 'b', '\0', 'c'};
    char *copy = nullptr;
    ASSERT_EQ(qzjni_BytesToChars(env, arrayOf(env, raw, sizeof raw), &copy, &length), QZJNI_OK);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(memcmp(copy, raw, 4), 0);
    EXPECT_EQ(copy[4], '\0');
    qzjni_FreeCharsWiped(env, copy, 4);

    struct BufCase {
        jsize arrayLength;
        size_t bufferSize;
        qzjniStatus result;
    };
    const BufCase bufCases[] = {
        {5, 0, QZJNI_STRING_TOO_LONG}, {5, 5, QZJNI_STRING_TOO_LONG}, {5, 6, QZJNI_OK},
        {0, 1, QZJNI_OK},              {0, 0, QZJNI_STRING_TOO_LONG},
    };
    for (const BufCase &c : bufCases) {
        char buffer[8];
        memset(buffer, 'z', sizeof buffer);
        const std::string s(static_cast<size_t>(c.arrayLength), 'q');
        EXPECT_EQ(qzjni_BytesToCharsBuf(env, arrayOf(env, s), buffer, c.bufferSize), c.result)
            << c.arrayLength << " bytes into " << c.bufferSize;
        if (c.result == QZJNI_OK) {
            EXPECT_EQ(std::string(buffer), s);
        }
    }

    EXPECT_EQ(qzjni_CharsToBytes(env, nullptr), nullptr);
    EXPECT_EQ(stringOf(env, qzjni_CharsToBytes(env, "abc")), "abc");
    EXPECT_EQ(stringOf(env, qzjni_CharsWithLenToBytes(env, raw, 4)), std::string(raw, 4));
    EXPECT_EQ(bytesOf(env, qzjni_CharsWithLenToBytes(env, "", 0)).size(), 0u);
}

// ---- Messages ----

// A message with data fields, send and reply subjects and two certified envelope fields.
struct Message {
    zinqMsg msg = nullptr;
    explicit Message(bool reply = true)
    {
        EXPECT_EQ(zinqMsg_Create(&msg), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddStringEx(msg, "name", "alice", 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_AddI32Ex(msg, "n", 7, 0), ZINQ_OK);
        EXPECT_EQ(zinqMsg_SetSendSubject(msg, "A.B.C"), ZINQ_OK);
        if (reply) {
            EXPECT_EQ(zinqMsg_SetReplySubject(msg, "R.S"), ZINQ_OK);
        }
    }
    ~Message() { zinqMsg_Destroy(msg); }
};

// An image of the fields (name, text) given.
std::string imageWith(std::initializer_list<std::pair<const char *, const char *>> fields)
{
    zinqMsg m = nullptr;
    EXPECT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    for (const auto &f : fields) EXPECT_EQ(zinqMsg_AddStringEx(m, f.first, f.second, 0), ZINQ_OK);
    std::string image = imageOf(m);
    zinqMsg_Destroy(m);
    return image;
}

TEST_F(Qzjni, MessageObjectsCarryFourArrays)
{
    Message m;
    jbyteArray certified = arrayOf(env, imageWith({{"cmnam", "ledger.one"}, {"seql", "9"}}));
    ASSERT_EQ(qzjni_SetEnvelopeFields(env, certified, m.msg), QZJNI_OK);
    jobject obj = nullptr;
    ASSERT_EQ(qzjni_CreateMsgObject(env, m.msg, &obj, 1), QZJNI_OK);
    EXPECT_EQ(stringOf(env, objectField(env, obj, "data", "[B")), imageOf(m.msg));
    EXPECT_EQ(stringOf(env, objectField(env, obj, "sendSubject", "[B")), "A.B.C");
    EXPECT_EQ(stringOf(env, objectField(env, obj, "replySubject", "[B")), "R.S");
    // Every envelope field but the four that cross apart.
    const std::vector<std::string> names = namesOf(stringOf(env, objectField(env, obj, "envelope", "[B")));
    EXPECT_EQ(names, (std::vector<std::string>{"cmnam", "seql"}));

    Message noReply(false);
    ASSERT_EQ(qzjni_CreateMsgObject(env, noReply.msg, &obj, 0), QZJNI_OK);
    EXPECT_EQ(objectField(env, obj, "replySubject", "[B"), nullptr);
    EXPECT_EQ(objectField(env, obj, "envelope", "[B"), nullptr) << "not asked for";
    // The message itself is untouched: its data view, its subjects.
    const char *send = nullptr;
    EXPECT_EQ(zinqMsg_GetSendSubject(noReply.msg, &send), ZINQ_OK);
    EXPECT_STREQ(send, "A.B.C");
}

TEST_F(Qzjni, EnvelopeOfAPlainMessageIsEmpty)
{
    zinqMsg plain = nullptr;
    ASSERT_EQ(zinqMsg_Create(&plain), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(plain, "k", "v", 0), ZINQ_OK);
    jbyteArray envelope = nullptr;
    ASSERT_EQ(qzjni_BuildEnvelopeBytes(env, plain, &envelope), QZJNI_OK);
    EXPECT_EQ(bytesOf(env, envelope).size(), 8u) << "an image without fields";
    zinq_u32 count = 0;
    EXPECT_EQ(zinqMsg_GetNumFields(plain, &count), ZINQ_OK);
    EXPECT_EQ(count, 1u) << "the data view is back";
    zinqMsg_Destroy(plain);
}

TEST_F(Qzjni, MessagesAreBuiltFromJavasArrays)
{
    Message source;
    const std::string data = imageOf(source.msg);
    const std::string envelope = imageWith({{"cmnam", "ledger.two"}});
    zinqMsg built = nullptr;
    ASSERT_EQ(qzjni_BuildMessage(env, &built, arrayOf(env, envelope), arrayOf(env, data),
                                 arrayOf(env, std::string("X.Y")), arrayOf(env, std::string("_INBOX.Q"))),
              QZJNI_OK);
    EXPECT_EQ(imageOf(built), data);
    const char *send = nullptr, *reply = nullptr;
    EXPECT_EQ(zinqMsg_GetSendSubject(built, &send), ZINQ_OK);
    EXPECT_STREQ(send, "X.Y");
    EXPECT_EQ(zinqMsg_GetReplySubject(built, &reply), ZINQ_OK);
    EXPECT_STREQ(reply, "_INBOX.Q");
    jbyteArray back = nullptr;
    ASSERT_EQ(qzjni_BuildEnvelopeBytes(env, built, &back), QZJNI_OK);
    EXPECT_EQ(namesOf(stringOf(env, back)), (std::vector<std::string>{"cmnam"}));
    zinqMsg_Destroy(built);

    // Nothing given: an empty message with an envelope.
    ASSERT_EQ(qzjni_BuildMessage(env, &built, nullptr, nullptr, nullptr, nullptr), QZJNI_OK);
    EXPECT_EQ(imageOf(built).size(), 8u);
    zinqMsg_Destroy(built);
}

TEST_F(Qzjni, SubjectsFromJavaAreBounded)
{
    const std::string data = imageWith({{"k", "v"}});
    struct Case {
        size_t sendLength, replyLength;
        int status; // 0: built
    };
    const Case cases[] = {
        {258, 0, 20}, {1000, 0, 20}, {0, 258, 20}, {3, 100, 0},
    };
    for (const Case &c : cases) {
        std::string send(c.sendLength, 'x'), reply(c.replyLength, 'y');
        if (c.sendLength == 3) send = "a.b";
        zinqMsg built = nullptr;
        const qzjniStatus s = qzjni_BuildMessage(env, &built, nullptr, arrayOf(env, data),
                                                 c.sendLength ? arrayOf(env, send) : nullptr,
                                                 c.replyLength ? arrayOf(env, reply) : nullptr);
        const Thrown t = take(env);
        if (c.status == 0) {
            EXPECT_EQ(s, QZJNI_OK) << t.message;
            zinqMsg_Destroy(built);
            continue;
        }
        EXPECT_EQ(s, QZJNI_EXCEPTION);
        EXPECT_EQ(built, nullptr);
        EXPECT_EQ(t.status, c.status) << c.sendLength << "/" << c.replyLength;
        EXPECT_EQ(t.message, "Invalid subject");
    }
}

// An image with its size word replaced.
std::string withSize(std::string image, zinq_u32 size)
{
    image[0] = static_cast<char>(size >> 24);
    image[1] = static_cast<char>(size >> 16);
    image[2] = static_cast<char>(size >> 8);
    image[3] = static_cast<char>(size);
    return image;
}

TEST_F(Qzjni, ImagesFromJavaAreTakenOnlyWithinTheirArray)
{
    const std::string image = imageWith({{"k", "v"}});
    const std::string cases[] = {
        withSize(image, static_cast<zinq_u32>(image.size()) + 1),
        withSize(image, 7),
        withSize(image, 0xffffffffu),
        image.substr(0, 7),
        "",
    };
    for (const std::string &bad : cases) {
        zinqMsg built = nullptr;
        EXPECT_EQ(qzjni_BuildMessage(env, &built, nullptr, arrayOf(env, bad), nullptr, nullptr), QZJNI_EXCEPTION);
        EXPECT_EQ(take(env).status, 45) << "data of " << bad.size() << " bytes";
        Message m;
        EXPECT_EQ(qzjni_SetEnvelopeFields(env, arrayOf(env, bad), m.msg), QZJNI_EXCEPTION);
        EXPECT_EQ(take(env).status, 45) << "envelope of " << bad.size() << " bytes";
        const char *send = nullptr;
        EXPECT_EQ(zinqMsg_GetSendSubject(m.msg, &send), ZINQ_OK) << "the message keeps its view";
    }
    // A whole image followed by bytes it does not cover.
    zinqMsg built = nullptr;
    ASSERT_EQ(qzjni_BuildMessage(env, &built, nullptr, arrayOf(env, image + std::string(50, '\xff')),
                                 nullptr, nullptr),
              QZJNI_OK);
    EXPECT_EQ(imageOf(built), image);
    zinqMsg_Destroy(built);
}

TEST_F(Qzjni, HostileEnvelopesFailWithoutHarm)
{
    // Fields from Java that the envelope cannot take: each fails with a status, and the message
    // is still a message in its data view.
    zinqMsg number = nullptr;
    ASSERT_EQ(zinqMsg_Create(&number), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddI32Ex(number, "sub", 5, 0), ZINQ_OK);
    const std::string numericSub = imageOf(number);
    zinqMsg_Destroy(number);
    // A field whose name area runs past the image.
    const std::string garbage{'\0', '\0', '\0', '\x0b', '\x99', '\x55', '\xee', '\xaa', '\x05', '\xff', '\xff'};
    const std::string cases[] = {
        imageWith({{"data", "not a message"}}),
        numericSub,
        imageWith({{"return", ""}}),
        garbage,
    };
    for (const std::string &hostile : cases) {
        Message m;
        const std::string data = imageOf(m.msg);
        const qzjniStatus s = qzjni_SetEnvelopeFields(env, arrayOf(env, hostile), m.msg);
        const Thrown t = take(env);
        EXPECT_EQ(s == QZJNI_OK, !t.any);
        if (s != QZJNI_OK) {
            EXPECT_EQ(t.cls, "com.quillix.zinq.ZinqException") << t.message;
        }
        zinq_u32 count = 0;
        EXPECT_EQ(zinqMsg_GetNumFields(m.msg, &count), ZINQ_OK);
    }
}

// ---- Calls into Java ----

TEST_F(Qzjni, ACallbackOnALibraryThreadAttachesItAsADaemonAndDetachesItAtItsEnd)
{
    jobject probe = env->NewGlobalRef(newObject(env, "javaoldtest/Probe$Event"));
    Message m;
    qzjniStatus status = QZJNI_FAILED;
    bool attachedThere = false;
    std::thread library([&] {
        status = qzjni_EventCBInvoke(probe, m.msg, 1);
        attachedThere = qzjni_AttachedHere();
    });
    library.join();
    EXPECT_EQ(status, QZJNI_OK);
    EXPECT_TRUE(attachedThere);
    EXPECT_EQ(intField(env, probe, "calls"), 1);
    jobject msg = objectField(env, probe, "msg", "Lcom/quillix/zinq/ZinqMsg;");
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(stringOf(env, objectField(env, msg, "sendSubject", "[B")), "A.B.C");
    jclass probeClass = env->FindClass("javaoldtest/Probe");
    jmethodID describe = env->GetStaticMethodID(probeClass, "describe", "(Ljava/lang/Thread;)Ljava/lang/String;");
    jobject thread = objectField(env, probe, "thread", "Ljava/lang/Thread;");
    // Detached when the thread ended: Java sees a thread that is no longer alive.
    EXPECT_EQ(text(env, called(env, static_cast<jstring>(env->CallStaticObjectMethod(probeClass, describe, thread)))),
              "daemon zinq callback thread ended");
    env->DeleteGlobalRef(probe);
}

TEST_F(Qzjni, WhatInvokeThrowsIsPrintedAndCleared)
{
    jobject probe = newObject(env, "javaoldtest/Probe$Event");
    env->SetBooleanField(probe, env->GetFieldID(env->GetObjectClass(probe), "throwNext", "Z"), JNI_TRUE);
    Message m;
    for (auto invoke : {qzjni_EventCBInvoke, qzjni_CallInvoke}) {
        env->SetBooleanField(probe, env->GetFieldID(env->GetObjectClass(probe), "throwNext", "Z"), JNI_TRUE);
        testing::internal::CaptureStderr();
        EXPECT_EQ(invoke(probe, m.msg, 0), QZJNI_OK);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(env->ExceptionCheck());
        EXPECT_NE(err.find("thrown by the probe"), std::string::npos) << err;
    }
    EXPECT_EQ(intField(env, probe, "calls"), 2);
    // A timer's call: no message.
    EXPECT_EQ(qzjni_CallInvoke(probe, nullptr, 0), QZJNI_OK);
    EXPECT_EQ(objectField(env, probe, "msg", "Lcom/quillix/zinq/ZinqMsg;"), nullptr);
}

TEST_F(Qzjni, FaultToleranceInvokesTakeTheirNumber)
{
    jobject member = newObject(env, "javaoldtest/Probe$Member");
    jobject monitor = newObject(env, "javaoldtest/Probe$Monitor");
    qzjni_CallFtInvoke(0, member, 2);
    qzjni_CallFtInvoke(1, monitor, 3);
    EXPECT_EQ(intField(env, member, "action"), 2);
    EXPECT_EQ(intField(env, monitor, "active"), 3);
    testing::internal::CaptureStderr();
    qzjni_CallFtInvoke(0, member, -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("a negative action"), std::string::npos);
    EXPECT_FALSE(env->ExceptionCheck()) << "printed and cleared";
}

TEST_F(Qzjni, ReviewUpcallsAnswerOrStop)
{
    jobject transport = newObject(env, "javaoldtest/Probe$Transport");
    jobject callback = newObject(env, "java/lang/Object"), closure = newObject(env, "java/lang/Object");
    qzjniReviewData review{env, transport, callback, closure};
    Message m;
    jfieldID answer = env->GetFieldID(env->GetObjectClass(transport), "answer", "I");
    struct Case {
        jint answer;
        qzjniStatus status;
        bool stop;
        bool pending;
    };
    const Case cases[] = {{0, QZJNI_OK, false, false}, {1, QZJNI_OK, true, false}, {2, QZJNI_ERROR, true, true}};
    for (const Case &c : cases) {
        env->SetIntField(transport, answer, c.answer);
        bool stop = !c.stop;
        EXPECT_EQ(qzjni_CallReview(&review, "LEDGER.SUBJECT", m.msg, &stop), c.status) << c.answer;
        EXPECT_EQ(stop, c.stop) << c.answer;
        // What invokeReview threw reaches the review native's caller.
        const Thrown t = take(env);
        EXPECT_EQ(t.any, c.pending);
        if (c.pending) {
            EXPECT_EQ(t.message, "the review failed");
        }
    }
    EXPECT_EQ(stringOf(env, objectField(env, transport, "subject", "[B")), "LEDGER.SUBJECT");
    EXPECT_TRUE(env->IsSameObject(objectField(env, transport, "callback", "Ljava/lang/Object;"), callback));
    EXPECT_TRUE(env->IsSameObject(objectField(env, transport, "closure", "Ljava/lang/Object;"), closure));
    jobject msg = objectField(env, transport, "msg", "Lcom/quillix/zinq/ZinqMsg;");
    EXPECT_NE(objectField(env, msg, "envelope", "[B"), nullptr) << "with its envelope";
    env->SetIntField(transport, answer, 0);
    bool stop = true;
    EXPECT_EQ(qzjni_CallReview(&review, nullptr, nullptr, &stop), QZJNI_OK) << "no subject, no message";
    EXPECT_FALSE(stop);
    EXPECT_EQ(objectField(env, transport, "subject", "[B"), nullptr);
}

TEST_F(Qzjni, InitIdsReplaceTheCachedOnes)
{
    jclass msgCls = env->FindClass("com/quillix/zinq/ZinqMsg");
    jclass eventCls = env->FindClass("com/quillix/zinq/ZinqEvent");
    Java_com_quillix_zinq_ZinqMsg_initMsgIDs(env, msgCls);
    Java_com_quillix_zinq_ZinqEvent_initIDs(env, eventCls);
    const jclass firstMsg = msgClass, firstEvent = eventClass.load();
    ASSERT_NE(firstMsg, nullptr);
    ASSERT_NE(firstEvent, nullptr);
    ASSERT_NE(invokeId.load(), nullptr);
    Java_com_quillix_zinq_ZinqMsg_initMsgIDs(env, msgCls);
    Java_com_quillix_zinq_ZinqEvent_initIDs(env, eventCls);
    EXPECT_NE(msgClass, firstMsg) << "a new reference in place of the first";
    EXPECT_NE(eventClass.load(), firstEvent);
    EXPECT_TRUE(env->IsSameObject(msgClass, msgCls));
    Message m;
    jobject obj = nullptr;
    EXPECT_EQ(qzjni_CreateMsgObject(env, m.msg, &obj, 1), QZJNI_OK) << "made with the new ones";
    jobject probe = newObject(env, "javaoldtest/Probe$Event");
    EXPECT_EQ(qzjni_EventCBInvoke(probe, m.msg, 1), QZJNI_OK);
    EXPECT_EQ(intField(env, probe, "calls"), 1);
}

} // namespace
