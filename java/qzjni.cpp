// The utilities of the older Java layer: exceptions, the cached VM and thread attachment,
// look-ups, native addresses in `_jniptr`, and byte arrays as C strings.
#include "java/qzjni.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Null until qzjni_Init stores the VM, and not changed after that in this file. It is atomic
// because library threads read it in qzjni_GetJNIEnv while a Java thread may be storing it.
std::atomic<JavaVM *> _javaVM{nullptr};

namespace {

// FindClass wants class names with slashes, not dots.
constexpr char kZinqException[] = "com/quillix/zinq/ZinqException";
constexpr char kOutOfMemoryError[] = "java/lang/OutOfMemoryError";
constexpr char kRuntimeException[] = "java/lang/RuntimeException";
constexpr char kOutOfMemory[] = "Out of memory";
constexpr char kPtrField[] = "_jniptr";
// The JNI signature of a Java byte[]: an address is kept as its raw bytes.
constexpr char kPtrSignature[] = "[B";

// What an empty byte array becomes: one string shared by all, never freed.
char gEmptyString[1] = "";

// The key whose value marks a thread qzjni_GetJNIEnv attached; its destructor detaches the
// thread from the VM when it ends. HotSpot keeps the ending thread's own record readable for
// such destructors.
pthread_key_t gAttachKey;
pthread_once_t gAttachOnce = PTHREAD_ONCE_INIT;
// makeAttachKey runs under pthread_once, which cannot report a failure, so the outcome is kept
// here. It must be true before gAttachKey is used, since an unmade key may hold the number of
// someone else's key.
std::atomic<bool> gAttachKeyMade{false};

// POSIX runs this only in threads whose value is not null, and only qzjni_GetJNIEnv sets one,
// after attaching. A thread that was already attached when it arrived has no value and is left as
// it is.
void detachAtThreadEnd(void *vm)
{
    // A VM destroyed meanwhile answers an error and has nothing left to detach.
    static_cast<JavaVM *>(vm)->DetachCurrentThread();
}

void makeAttachKey()
{
    gAttachKeyMade.store(pthread_key_create(&gAttachKey, detachAtThreadEnd) == 0);
}

} // namespace

// ---- Exceptions ----

void qzjni_ThrowExceptionCode(JNIEnv *env, const char *className, const char *message,
                              const int *code) noexcept
{
    // The local references made here are deleted by hand. On an attached library thread there may
    // be no return to Java that would free them, so they would pile up with each exception.
    jclass cls = qzjni_FindClass(env, className);
    if (cls == nullptr) return;
    // The constructor of the arguments present; a step that gives null leaves the VM's error.
    const char *signature = message != nullptr
                                ? (code != nullptr ? "(Ljava/lang/String;I)V" : "(Ljava/lang/String;)V")
                                : (code != nullptr ? "(I)V" : "()V");
    jobject thrown = nullptr;
    // For a message with code 50 this looks up (Ljava/lang/String;I)V, for a message alone
    // (Ljava/lang/String;)V. A class without the chosen constructor gives NoSuchMethodError in
    // place of the wanted exception.
    if (jmethodID ctor = env->GetMethodID(cls, "<init>", signature); ctor != nullptr) {
        if (message == nullptr) {
            thrown = code != nullptr ? env->NewObject(cls, ctor, static_cast<jint>(*code))
                                     : env->NewObject(cls, ctor);
        } else if (jstring text = env->NewStringUTF(message); text != nullptr) {
            thrown = code != nullptr ? env->NewObject(cls, ctor, text, static_cast<jint>(*code))
                                     : env->NewObject(cls, ctor, text);
            // Allowed even when NewObject has just failed: DeleteLocalRef is one of the few JNI
            // calls permitted while an exception is pending.
            env->DeleteLocalRef(text);
        }
    }
    // Null means that an earlier step failed and its error is already pending, so nothing more is
    // thrown.
    if (thrown != nullptr) {
        env->Throw(static_cast<jthrowable>(thrown));
        env->DeleteLocalRef(thrown);
    }
    env->DeleteLocalRef(cls);
}

void qzjni_ThrowException(JNIEnv *env, const char *className, const char *message) noexcept
{
    qzjni_ThrowExceptionCode(env, className, message, nullptr);
}

void qzjni_ThrowMemory(JNIEnv *env) noexcept
{
    qzjni_ThrowMemoryEx(env, kOutOfMemory);
}

void qzjni_ThrowMemoryEx(JNIEnv *env, const char *message) noexcept
{
    qzjni_ThrowException(env, kOutOfMemoryError, message);
}

void qzjni_ThrowZinq(JNIEnv *env, int code, const char *message) noexcept
{
    // The code goes by address because a non-null pointer is what selects a constructor with an
    // int; a code of 0 is thus passed like any other.
    qzjni_ThrowExceptionCode(env, kZinqException, message, &code);
}

void qzjni_ThrowZinqStatus(JNIEnv *env, zinq_status status) noexcept
{
    qzjni_ThrowZinqStatusEx(env, status, nullptr);
}

void qzjni_ThrowZinqStatusEx(JNIEnv *env, zinq_status status, const char *message) noexcept
{
    // Lack of memory becomes Java's OutOfMemoryError and not a ZinqException, so Java code that
    // catches only ZinqException does not see it.
    if (status == ZINQ_NO_MEMORY) {
        qzjni_ThrowMemoryEx(env, message != nullptr ? message : kOutOfMemory);
        return;
    }
    // Without a message of the caller's, the library's own text for the status is used.
    qzjni_ThrowZinq(env, static_cast<int>(status),
                    message != nullptr ? message : zinqStatus_GetText(status));
}

void qzjni_ThrowErrorEx(JNIEnv *env, const char *message, const char *extra) noexcept
{
    // Null texts become empty ones, since strlen and %s need real strings.
    if (message == nullptr) message = "";
    if (extra == nullptr) extra = "";
    // Joined in the smaller of two buffers that holds both with the blank and the NUL; a text
    // too long for the larger is given without its extra.
    const size_t length = strlen(message) + strlen(extra);
    // 508 characters with the blank and the NUL take 510 of 512 bytes; 1019 take 1021 of 1024.
    // Both buffers are on the stack, so reporting an error needs no malloc.
    if (length <= 508) {
        char joined[512];
        snprintf(joined, sizeof joined, "%s %s", message, extra);
        qzjni_ThrowException(env, kRuntimeException, joined);
    } else if (length <= 1019) {
        char joined[1024];
        snprintf(joined, sizeof joined, "%s %s", message, extra);
        qzjni_ThrowException(env, kRuntimeException, joined);
    } else {
        // From 1020 characters on, the message is passed without a copy and extra is dropped.
        qzjni_ThrowException(env, kRuntimeException, message);
    }
}

void qzjni_ThrowError(JNIEnv *env, const char *message) noexcept
{
    qzjni_ThrowErrorEx(env, message, nullptr);
}

// ---- The virtual machine ----

qzjniStatus qzjni_Init(JNIEnv *env) noexcept
{
    // Later calls end here, so initialising more than once is harmless.
    if (_javaVM.load(std::memory_order_acquire) != nullptr) return QZJNI_OK;
    JavaVM *vm = nullptr;
    if (env->GetJavaVM(&vm) != JNI_OK || vm == nullptr) {
        // The pending exception is cleared before FatalError, which ends the process and does not
        // come back; the return only completes the function.
        env->ExceptionClear();
        env->FatalError("initialization failed: cannot obtain JavaVM");
        return QZJNI_EXCEPTION;
    }
    JavaVM *none = nullptr;
    // Two threads may both get past the first check. The slower one's exchange fails and leaves
    // the stored VM in place, which is no error, so the result is ignored.
    _javaVM.compare_exchange_strong(none, vm, std::memory_order_acq_rel);
    return QZJNI_OK;
}

// An environment belongs to one thread, so callers have to ask again on each thread and must not
// hand the result to another. Failure gives null and raises nothing, as there is no environment to
// raise it in.
JNIEnv *qzjni_GetJNIEnv(void) noexcept
{
    JavaVM *vm = _javaVM.load(std::memory_order_acquire);
    if (vm == nullptr) {
        fputs("Fatal error: javaVM has not been initialized in zinqj library\n", stderr);
        return nullptr;
    }
    JNIEnv *env = nullptr;
    const jint known = vm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_2);
    // A thread that Java started, or that was attached earlier, ends here and is not marked for
    // detaching.
    if (known == JNI_OK) return env;
    // Any answer other than "detached", such as an unsupported JNI version, cannot be mended by
    // attaching.
    if (known != JNI_EDETACHED) return nullptr;
    // The key is made before attaching, so that no thread is attached without a way to detach it
    // at its end.
    pthread_once(&gAttachOnce, makeAttachKey);
    if (!gAttachKeyMade.load()) return nullptr; // a thread that could never be detached stays out
    // A daemon thread: the VM never waits for it when the program ends.
    char name[] = "zinq callback thread";
    // The name is a char array because the struct's field is not const. The null group puts the
    // thread into the VM's main thread group.
    JavaVMAttachArgs args{JNI_VERSION_1_2, name, nullptr};
    if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void **>(&env), &args) != JNI_OK)
        return nullptr;
    // The value must not be null, or the destructor would not run; the VM's address serves both as
    // mark and as the destructor's argument. If it cannot be stored, the thread is detached at
    // once, as nothing would do so later.
    if (pthread_setspecific(gAttachKey, vm) != 0) {
        vm->DetachCurrentThread();
        return nullptr;
    }
    return env;
}

bool qzjni_AttachedHere(void) noexcept
{
    // The flag is tested first because gAttachKey means nothing before it is made. The answer
    // holds for the calling thread only.
    return gAttachKeyMade.load() && pthread_getspecific(gAttachKey) != nullptr;
}

// ---- Look-ups ----

jclass qzjni_FindClass(JNIEnv *env, const char *className) noexcept
{
    jclass cls = env->FindClass(className);
    // FindClass normally raises its own error, which is kept; the RuntimeException covers a null
    // without one. The other look-ups below follow the same rule, so null from them comes with an
    // exception pending.
    if (cls == nullptr && !env->ExceptionCheck())
        qzjni_ThrowErrorEx(env, "JNI failure: can not find class", className);
    return cls;
}

jclass qzjni_GetObjectClass(JNIEnv *env, jobject obj) noexcept
{
    // A null object has no class; the VM would not say so politely.
    jclass cls = obj != nullptr ? env->GetObjectClass(obj) : nullptr;
    if (cls == nullptr && !env->ExceptionCheck())
        qzjni_ThrowErrorEx(env, "JNI failure: can not obtain class of object", nullptr);
    return cls;
}

jmethodID qzjni_GetMethodId(JNIEnv *env, jclass cls, const char *name, const char *signature) noexcept
{
    // An id is not a reference: it needs no deleting and stays valid while its class is loaded.
    jmethodID id = env->GetMethodID(cls, name, signature);
    if (id == nullptr && !env->ExceptionCheck())
        qzjni_ThrowErrorEx(env, "JNI failure: can not obtain ID of method", name);
    return id;
}

jfieldID qzjni_GetFieldId(JNIEnv *env, jclass cls, const char *name, const char *signature) noexcept
{
    jfieldID id = env->GetFieldID(cls, name, signature);
    if (id == nullptr && !env->ExceptionCheck())
        qzjni_ThrowErrorEx(env, "JNI failure: can not obtain ID of field", name);
    return id;
}

jobject qzjni_CreateGlobalRef(JNIEnv *env, jobject local) noexcept
{
    jobject global = env->NewGlobalRef(local);
    // NewGlobalRef also gives null for a null object, so that case is reported as lack of memory
    // too.
    if (global == nullptr) {
        // The VM's own error is cleared first, since the throw below makes JNI calls that are not
        // allowed with an exception pending. The caller owns the reference and has to delete it.
        if (env->ExceptionCheck()) env->ExceptionClear();
        qzjni_ThrowMemoryEx(env, "JNI failure: can not create global reference");
    }
    return global;
}

jclass qzjni_CreateGlobalClassRef(JNIEnv *env, jclass cls) noexcept
{
    return static_cast<jclass>(qzjni_CreateGlobalRef(env, cls));
}

// The field of obj's class, or null with an exception pending.
static jfieldID fieldOf(JNIEnv *env, jclass cls, const char *name, const char *signature)
{
    // A null signature means a field declared as java.lang.Object.
    return qzjni_GetFieldId(env, cls, name, signature != nullptr ? signature : "Ljava/lang/Object;");
}

// The id of a field of obj's class; null with an exception pending.
static jfieldID fieldOfObject(JNIEnv *env, jobject obj, const char *name, const char *signature)
{
    jclass cls = qzjni_GetObjectClass(env, obj);
    if (cls == nullptr) return nullptr;
    jfieldID id = fieldOf(env, cls, name, signature);
    // The id outlives this reference, because obj itself keeps its class loaded.
    env->DeleteLocalRef(cls);
    return id;
}

qzjniStatus qzjni_GetObjectField(JNIEnv *env, jobject obj, const char *name,
                                 const char *signature, jobject *result) noexcept
{
    *result = nullptr;
    jfieldID id = fieldOfObject(env, obj, name, signature);
    if (id == nullptr) return QZJNI_EXCEPTION;
    *result = env->GetObjectField(obj, id);
    // The result is a new local reference that the caller deletes, as qzjni_GetPtr does. A field
    // that holds null gives QZJNI_OK with a null result.
    return env->ExceptionCheck() ? QZJNI_EXCEPTION : QZJNI_OK;
}

qzjniStatus qzjni_SetObjectField(JNIEnv *env, jobject obj, const char *name,
                                 const char *signature, jobject value) noexcept
{
    jfieldID id = fieldOfObject(env, obj, name, signature);
    if (id == nullptr) return QZJNI_EXCEPTION;
    env->SetObjectField(obj, id, value);
    return env->ExceptionCheck() ? QZJNI_EXCEPTION : QZJNI_OK;
}

qzjniStatus qzjni_GetObjectFieldEx(JNIEnv *env, const char *className, jobject obj,
                                   const char *name, const char *signature,
                                   jobject *result) noexcept
{
    *result = nullptr;
    // The field is looked up from the named class, not from obj's own, so a field that a subclass
    // hides can be reached. obj must be an instance of that class: GetObjectField does not check
    // it.
    jclass cls = qzjni_FindClass(env, className);
    if (cls == nullptr) return QZJNI_EXCEPTION;
    jfieldID id = fieldOf(env, cls, name, signature);
    env->DeleteLocalRef(cls);
    if (id == nullptr) return QZJNI_EXCEPTION;
    *result = env->GetObjectField(obj, id);
    return env->ExceptionCheck() ? QZJNI_EXCEPTION : QZJNI_OK;
}

// ---- Native addresses ----

qzjniStatus qzjni_SetPtr(JNIEnv *env, jobject obj, void *address) noexcept
{
    // Stays null for a null address, so the field is then set to null and qzjni_GetPtr reads "no
    // address" from it.
    jbyteArray array = nullptr;
    if (address != nullptr) {
        array = env->NewByteArray(QZJNI_PTR_SIZE);
        if (array == nullptr) {
            if (env->ExceptionCheck()) env->ExceptionClear();
            qzjni_ThrowMemory(env);
            return QZJNI_EXCEPTION;
        }
        // Copies the bytes of the pointer itself, not what it points to, in the machine's byte
        // order. They mean something only within this process.
        env->SetByteArrayRegion(array, 0, QZJNI_PTR_SIZE, reinterpret_cast<const jbyte *>(&address));
    }
    const qzjniStatus s = qzjni_SetObjectField(env, obj, kPtrField, kPtrSignature, array);
    if (array != nullptr) env->DeleteLocalRef(array);
    if (s != QZJNI_OK && !env->ExceptionCheck())
        qzjni_ThrowErrorEx(env, "JNI failure: can not set field value", nullptr);
    return s;
}

qzjniStatus qzjni_GetPtr(JNIEnv *env, jobject obj, void **result) noexcept
{
    *result = nullptr;
    jobject array = nullptr;
    if (qzjni_GetObjectField(env, obj, kPtrField, kPtrSignature, &array) != QZJNI_OK)
        return QZJNI_EXCEPTION;
    // No array means no address, which is not an error: callers have to test the result for null
    // besides the status.
    if (array == nullptr) return QZJNI_OK;
    const qzjniStatus s = qzjni_ArrayToPtr(env, static_cast<jbyteArray>(array), result);
    env->DeleteLocalRef(array);
    return s;
}

qzjniStatus qzjni_ArrayToPtr(JNIEnv *env, jbyteArray array, void **result) noexcept
{
    *result = nullptr;
    // The array must not be null here; qzjni_GetPtr sorts that case out before it calls.
    const jsize length = env->GetArrayLength(array);
    if (length == QZJNI_PTR_SIZE) {
        // Read into a local first, so that *result is still null after a failed read.
        void *address = nullptr;
        env->GetByteArrayRegion(array, 0, QZJNI_PTR_SIZE, reinterpret_cast<jbyte *>(&address));
        if (env->ExceptionCheck()) return QZJNI_EXCEPTION;
        *result = address;
        return QZJNI_OK;
    }
    // An array of the wrong size, say 3 bytes, is refused with its own message. Length 0 is taken
    // as a failed length query, and an exception already pending is kept.
    if (length != 0)
        qzjni_ThrowErrorEx(env, "Wrong length of byte array for jniptr", nullptr);
    else if (!env->ExceptionCheck())
        qzjni_ThrowErrorEx(env, "JNI failure: can not retrieve length of byte array for handle", nullptr);
    return QZJNI_EXCEPTION;
}

qzjniEventData *qzjni_AllocEventData(JNIEnv *env) noexcept
{
    // calloc leaves jobj null, by which qzjni_FreeEventData knows that there is no reference to
    // delete yet. The memory must go back through free, not delete.
    auto *data = static_cast<qzjniEventData *>(calloc(1, sizeof(qzjniEventData)));
    if (data == nullptr) qzjni_ThrowMemory(env);
    return data;
}

void qzjni_FreeEventData(JNIEnv *env, qzjniEventData *data) noexcept
{
    if (data == nullptr) return;
    if (data->jobj != nullptr && env != nullptr) env->DeleteGlobalRef(data->jobj);
    free(data);
}

void qzjni_DestroyEvent(zinq_u32 event, void *closure, qzjniEventKind) noexcept
{
    // The closure is the event's record and is gone after this call, so it has to be the last use
    // of it.
    if (event == 0 || closure == nullptr) return;
    auto *data = static_cast<qzjniEventData *>(closure);
    // Without an environment (the VM gone) the reference goes with the VM.
    qzjni_FreeEventData(qzjni_GetJNIEnv(), data);
}

// ---- Strings ----

qzjniStatus qzjni_BytesToChars(JNIEnv *env, jbyteArray bytes, char **result, jsize *length) noexcept
{
    *result = nullptr;
    // A null array gives a null string and QZJNI_OK. *length is written only for a non-empty
    // array, so callers have to preset it.
    if (bytes == nullptr) return QZJNI_OK;
    const jsize n = env->GetArrayLength(bytes);
    if (n == 0) {
        *result = gEmptyString;
        return QZJNI_OK;
    }
    // Widened before adding 1 for the NUL, so that the largest jsize, 2147483647, does not
    // overflow.
    auto *copy = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (copy == nullptr) {
        qzjni_ThrowMemory(env);
        return QZJNI_EXCEPTION;
    }
    env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte *>(copy));
    if (env->ExceptionCheck()) {
        free(copy);
        return QZJNI_EXCEPTION;
    }
    // Zero bytes inside the array are copied too; for such data *length is right where strlen
    // would stop early.
    copy[n] = '\0';
    *result = copy;
    if (length != nullptr) *length = n;
    return QZJNI_OK;
}

void qzjni_FreeChars(JNIEnv *, char *chars) noexcept
{
    // Compared by address: the shared empty string did not come from malloc and must not be freed.
    if (chars == nullptr || chars == gEmptyString) return;
    free(chars);
}

void qzjni_FreeCharsWiped(JNIEnv *env, char *chars, size_t length) noexcept
{
    if (chars == nullptr || chars == gEmptyString) return;
    // explicit_bzero is not optimised away, as a memset just before free may be. length is the
    // count from qzjni_BytesToChars, without the NUL.
    explicit_bzero(chars, length);
    qzjni_FreeChars(env, chars);
}

qzjniStatus qzjni_BytesToCharsBuf(JNIEnv *env, jbyteArray bytes, char *buffer, size_t size) noexcept
{
    if (size == 0) return QZJNI_STRING_TOO_LONG;
    const jsize n = bytes != nullptr ? env->GetArrayLength(bytes) : 0;
    // One byte is kept for the NUL: a buffer of 4 takes 3 bytes and refuses 4. Nothing is raised
    // here, so the caller can choose the exception. A null array becomes an empty string.
    if (size < static_cast<size_t>(n) + 1) return QZJNI_STRING_TOO_LONG;
    if (n != 0) {
        env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte *>(buffer));
        if (env->ExceptionCheck()) return QZJNI_EXCEPTION;
    }
    buffer[n] = '\0';
    return QZJNI_OK;
}

bool qzjni_FetchSubject(JNIEnv *env, jbyteArray bytes, char (&buffer)[QZJNI_SUBJECT_BUFFER]) noexcept
{
    switch (qzjni_BytesToCharsBuf(env, bytes, buffer, sizeof buffer)) {
    case QZJNI_OK: return true;
    // Being too long has raised nothing yet, so it becomes an invalid subject here; in the default
    // case the failed copy has left its exception. False thus comes with an exception pending.
    case QZJNI_STRING_TOO_LONG: qzjni_ThrowZinqStatus(env, ZINQ_INVALID_SUBJECT); return false;
    default: return false;
    }
}

jbyteArray qzjni_CharsToBytes(JNIEnv *env, const char *chars) noexcept
{
    // Null in gives null out without an exception, so a null result alone does not mean failure.
    if (chars == nullptr) return nullptr;
    return qzjni_CharsWithLenToBytes(env, chars, static_cast<jsize>(strlen(chars)));
}

jbyteArray qzjni_CharsWithLenToBytes(JNIEnv *env, const char *chars, jsize length) noexcept
{
    if (chars == nullptr) return nullptr;
    jbyteArray array = env->NewByteArray(length);
    if (array == nullptr) {
        if (!env->ExceptionCheck()) qzjni_ThrowMemory(env);
        return nullptr;
    }
    // Length 0 gives an empty array, which Java can tell from null. With an explicit length the
    // data may contain zero bytes.
    if (length != 0) env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte *>(chars));
    return array;
}
