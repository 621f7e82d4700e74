// Start-up of the newer Java native layer and what every native shares: the tables, the keys,
// closures, raising, and the arguments that come from Java.
#include "javanew/native.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libqz/base/hash.h"

_zinq_class _zinq_classes[ZINQNATIVE_CLASS_COUNT] = {
    {nullptr, "java/lang/Object"},
    {nullptr, "java/lang/Throwable"},
    {nullptr, "java/lang/UnknownError"},
    {nullptr, "java/lang/InternalError"},
    {nullptr, "java/lang/OutOfMemoryError"},
    {nullptr, "java/lang/NoClassDefFoundError"},
    {nullptr, "java/lang/ClassFormatError"},
    {nullptr, "java/lang/ClassCircularityError"},
    {nullptr, "java/lang/ExceptionInInitializerError"},
    {nullptr, "java/lang/NoSuchFieldError"},
    {nullptr, "java/lang/NoSuchMethodError"},
    {nullptr, "java/lang/NullPointerException"},
    {nullptr, "java/lang/ArrayIndexOutOfBoundsException"},
    {nullptr, "java/lang/NegativeArraySizeException"},
    {nullptr, "java/lang/ArithmeticException"},
    {nullptr, "java/lang/ClassCastException"},
    {nullptr, "java/lang/String"},
    {nullptr, "com/quillix/zinq/ZinqException"},
    {nullptr, "com/quillix/zinq/ZinqListener"},
    {nullptr, "com/quillix/zinq/ZinqTimer"},
    {nullptr, "com/quillix/zinq/ZinqCmReviewLedgerInfo"},
    {nullptr, "com/quillix/zinq/ZinqEvent"},
    // Not loaded: a class path without vector listeners still starts.
    {nullptr, "com/quillix/zinq/ZinqVectorListener"},
};
constexpr int kLoadedClasses = 22;

_zinq_method _zinq_methods[ZINQNATIVE_METHOD_COUNT] = {
    {nullptr, &_zinq_classes[0], 0, "hashCode", "()I"},
    {nullptr, &_zinq_classes[1], 0, "getMessage", "()Ljava/lang/String;"},
    {nullptr, &_zinq_classes[4], 0, "<init>", "(Ljava/lang/String;)V"},
    {nullptr, &_zinq_classes[11], 0, "<init>", "(Ljava/lang/String;)V"},
    {nullptr, &_zinq_classes[16], 0, "intern", "()Ljava/lang/String;"},
    {nullptr, &_zinq_classes[17], 0, "<init>", "(I)V"},
    {nullptr, &_zinq_classes[20], 0, "invokeReviewCallback", "(J)Z"},
    {nullptr, &_zinq_classes[21], 0, "<init>", "()V"},
};

int criticalMethodsAreAvailable = 0;

_zinqThreadLocal _eventThreadKey = nullptr;
_zinqThreadLocal _msgThreadKey = nullptr;
_zinqThreadLocal _envThreadKey = nullptr;
_zinqThreadLocal _actionThreadKey = nullptr;
_zinqThreadLocal _activeMembersThreadKey = nullptr;
_zinqThreadLocal _msgArrayThreadKey = nullptr;

namespace {

// Rows of the class table by name, for the replacements of a failed look-up.
enum : int {
    kUnknownError = 2,
    kOutOfMemoryError = 4,
    kNoClassDefFoundError = 5,
    kClassFormatError = 6,
    kClassCircularityError = 7,
    kExceptionInInitializerError = 8,
    kNoSuchMethodError = 10,
};

constexpr char kInitOutOfMemory[] = "Out of memory while initializing JNI layer.";
constexpr char kInitUnknown[] = "Unknown error while initializing JNI layer.";

// Serialises the initialisation; `gReady` is its published result.
std::mutex gInitLock;
std::atomic<bool> gReady{false};
JavaVM *gVm = nullptr; // set by the initialisation

// A pending exception of the class of a loaded row.
bool pendingIs(JNIEnv *env, jthrowable pending, int row)
{
    jclass cls = _zinq_classes[row].id;
    return cls != nullptr && env->IsInstanceOf(pending, cls);
}

// Raises a new error of a loaded row with the text, or stops the VM with the text when the
// row is not loaded yet (no Java error can be made without it).
void raiseOrFatal(JNIEnv *env, int row, const char *text)
{
    if (_zinq_classes[row].id == nullptr) env->FatalError(text);
    env->ThrowNew(_zinq_classes[row].id, text);
}

// What replaces a pending error of a failed look-up, in the order they are tested.
struct Replacement {
    int pendingRow;
    int newRow;
    const char *text;
};
constexpr Replacement kClassReplacements[] = {
    {kClassFormatError, kClassFormatError,
     "A class has not been recognized by the Java VM as a valid Java class."},
    {kClassCircularityError, kClassCircularityError, "Is its own superclass"},
    {kNoClassDefFoundError, kNoClassDefFoundError,
     "A class is missing in the environment. Check your classpath."},
    {kOutOfMemoryError, kOutOfMemoryError,
     "A class cannot be loaded as the Java VM ran out of memory"},
};
constexpr Replacement kMethodReplacements[] = {
    {kNoSuchMethodError, kClassFormatError, "A method can't be found."},
    {kExceptionInInitializerError, kClassFormatError,
     "An exception occured during initialization of a class."},
    {kOutOfMemoryError, kOutOfMemoryError,
     "A method cannot be loaded as the Java VM ran out of memory"},
};

// With an exception pending: replaces it by the first matching row's error, or leaves it.
template <size_t N>
void replacePending(JNIEnv *env, const Replacement (&table)[N])
{
    jthrowable pending = env->ExceptionOccurred();
    env->ExceptionClear();
    for (const Replacement &r : table) {
        if (pendingIs(env, pending, r.pendingRow)) {
            env->DeleteLocalRef(pending);
            env->ThrowNew(_zinq_classes[r.newRow].id, r.text);
            return;
        }
    }
    env->Throw(pending);
    env->DeleteLocalRef(pending);
}

} // namespace

// 1 when the class of the row is loaded and its global reference stored.
static int __zinqNative_loadClass(JNIEnv *env, _zinq_class *entry)
{
    jclass local = env->FindClass(entry->name);
    if (local != nullptr) {
        entry->id = static_cast<jclass>(env->NewGlobalRef(local));
        env->DeleteLocalRef(local);
        if (entry->id != nullptr) return 1;
        if (env->ExceptionCheck()) env->ExceptionClear();
        raiseOrFatal(env, kOutOfMemoryError, kInitOutOfMemory);
        return 0;
    }
    if (!env->ExceptionCheck()) {
        raiseOrFatal(env, kUnknownError, kInitUnknown);
        return 0;
    }
    replacePending(env, kClassReplacements);
    return 0;
}

// The keys in their order; the vector container's key frees a thread's container at its end.
static void vectorContainerDestructor(void *container);
static void parkedMessageDestructor(void *msg);

static int createKeys()
{
    struct KeyRow {
        _zinqThreadLocal *key;
        void (*destructor)(void *);
    };
    const KeyRow rows[] = {
        {&_eventThreadKey, nullptr},
        // An uncollected message goes with its thread.
        {&_msgThreadKey, parkedMessageDestructor},
        {&_envThreadKey, nullptr},
        // A fault-tolerance action or count Java did not collect goes with its thread.
        {&_actionThreadKey, free},
        {&_activeMembersThreadKey, free},
        {&_msgArrayThreadKey, vectorContainerDestructor},
    };
    for (const KeyRow &r : rows) {
        if (*r.key != nullptr) continue;
        if (_zinqThreadLocal_CreateEx(r.key, r.destructor) != ZINQ_OK) return 0;
    }
    return 1;
}

// The JNI version the layer acts on: the VM's, unless the test-only variable
// ZINQNATIVE_TEST_JNI_VERSION (hexadecimal, as JNI numbers versions) names another, so that
// the element-copy path of a JNI 1.1 machine runs on a current one.
static jint jniVersion(JNIEnv *env)
{
    const char *forced = getenv("ZINQNATIVE_TEST_JNI_VERSION");
    if (forced != nullptr && *forced != '\0') return static_cast<jint>(strtol(forced, nullptr, 16));
    return env->GetVersion();
}

int _zinqNative_Initialize(JNIEnv *env)
{
    std::lock_guard<std::mutex> lock(gInitLock);
    if (gReady.load(std::memory_order_acquire)) return 1;
    const jint version = jniVersion(env);
    const int major = (version >> 16) & 0xffff, minor = version & 0xffff;
    criticalMethodsAreAvailable = (major > 1 || minor > 1) ? 1 : 0;

    for (int row = 0; row < kLoadedClasses; row++)
        if (_zinq_classes[row].id == nullptr && !__zinqNative_loadClass(env, &_zinq_classes[row]))
            return 0;
    for (_zinq_method &m : _zinq_methods) {
        if (m.id != nullptr) continue;
        if (m.cls->id == nullptr && !__zinqNative_loadClass(env, m.cls)) return 0;
        m.id = m.is_static ? env->GetStaticMethodID(m.cls->id, m.name, m.signature)
                           : env->GetMethodID(m.cls->id, m.name, m.signature);
        if (m.id != nullptr) continue;
        if (!env->ExceptionCheck())
            raiseOrFatal(env, kUnknownError, kInitUnknown);
        else
            replacePending(env, kMethodReplacements);
        return 0;
    }
    if (!createKeys()) return 0;
    if (gVm == nullptr && env->GetJavaVM(&gVm) != JNI_OK) gVm = nullptr;
    gReady.store(true, std::memory_order_release);
    return 1;
}

namespace zinqnative {

bool ready(JNIEnv *env)
{
    if (gReady.load(std::memory_order_acquire)) return true;
    return _zinqNative_Initialize(env) == 1;
}

void throwStatus(JNIEnv *env, zinq_status status)
{
    if (!ready(env)) return;
    if (status == ZINQ_OK) {
        env->ThrowNew(_zinq_classes[ZINQNATIVE_CLASS_OUT_OF_MEMORY].id,
                      "Out of memory in the native layer.");
        return;
    }
    jobject e = env->NewObject(_zinq_classes[ZINQNATIVE_CLASS_ZINQ_EXCEPTION].id,
                               _zinq_methods[ZINQNATIVE_METHOD_EXCEPTION_INIT].id,
                               static_cast<jint>(status));
    // Null: the VM's own error is pending and stays the one raised.
    if (e == nullptr) return;
    env->Throw(static_cast<jthrowable>(e));
    env->DeleteLocalRef(e);
}

void throwOutOfMemory(JNIEnv *env, const char *text)
{
    if (!ready(env)) return;
    env->ThrowNew(_zinq_classes[ZINQNATIVE_CLASS_OUT_OF_MEMORY].id, text);
}

void throwIndexOutOfBounds(JNIEnv *env, const char *text)
{
    if (!ready(env)) return;
    env->ThrowNew(_zinq_classes[ZINQNATIVE_CLASS_INDEX_OUT_OF_BOUNDS].id, text);
}

void throwNullPointer(JNIEnv *env, const char *text)
{
    if (!ready(env)) return;
    env->ThrowNew(_zinq_classes[ZINQNATIVE_CLASS_NULL_POINTER].id, text);
}

jobject newTimeoutEvent(JNIEnv *env)
{
    if (!ready(env)) return nullptr;
    return env->NewObject(_zinq_classes[ZINQNATIVE_CLASS_ZINQ_EVENT].id,
                          _zinq_methods[ZINQNATIVE_METHOD_EVENT_INIT].id);
}

// ---- Closures ----

namespace {

// Guards every closure's `holds`, `id` and `destroyed`, the records of what the layer made and
// the list of deletions that wait for an environment; a leaf lock.
std::mutex gClosureLock;
JavaClosure *gDeferred = nullptr; // guarded by gClosureLock
// Every live closure of this layer (closure -> its kind), from its creation until its last
// hold goes: what a message or a library names is read as a closure only when it is here.
_zinqVoidMap *gClosures = nullptr; // guarded by gClosureLock
// What the layer made and no destroy native took yet: library id -> closure.
_zinqU32Hash gMade = nullptr; // guarded by gClosureLock

// gClosureLock held. The closure is no longer live: out of both records.
void forget(JavaClosure *c)
{
    if (gClosures != nullptr) _zinqVoidMap_Remove(gClosures, c);
    void *mapped = nullptr;
    if (c->id != 0 && gMade != nullptr && _zinqU32Hash_Get(gMade, c->id, &mapped) == ZINQ_OK &&
        mapped == c)
        _zinqU32Hash_Remove(gMade, c->id, nullptr);
}

// The environment of the calling thread; null on a thread the VM does not know.
JNIEnv *currentEnv()
{
    JNIEnv *env = nullptr;
    if (gVm == nullptr || gVm->GetEnv(reinterpret_cast<void **>(&env), JNI_VERSION_1_2) != JNI_OK)
        return nullptr;
    return env;
}

// Deletes the closures whose last hold went on a thread without an environment.
void drainDeferred(JNIEnv *env)
{
    JavaClosure *list;
    {
        std::lock_guard<std::mutex> lock(gClosureLock);
        list = gDeferred;
        gDeferred = nullptr;
    }
    while (list != nullptr) {
        JavaClosure *next = list->next;
        env->DeleteGlobalRef(list->ref);
        free(list);
        list = next;
    }
}

} // namespace

JavaClosure *closureCreate(JNIEnv *env, jobject obj, MadeKind kind)
{
    drainDeferred(env);
    auto *c = static_cast<JavaClosure *>(calloc(1, sizeof(JavaClosure)));
    if (c == nullptr) return nullptr;
    c->ref = env->NewGlobalRef(obj);
    if (c->ref == nullptr) {
        if (env->ExceptionCheck()) env->ExceptionClear();
        free(c);
        return nullptr;
    }
    c->kind = kind;
    c->holds = 1;
    zinq_status s;
    {
        std::lock_guard<std::mutex> lock(gClosureLock);
        if (gClosures == nullptr) gClosures = _zinqVoidMap_Create(64);
        s = gClosures == nullptr ? ZINQ_NO_MEMORY
                                 : _zinqVoidMap_Set(gClosures, c, static_cast<zinq_i32>(kind));
    }
    if (s != ZINQ_OK) {
        env->DeleteGlobalRef(c->ref);
        free(c);
        return nullptr;
    }
    return c;
}

bool closureMade(JavaClosure *closure, zinq_u32 id)
{
    std::lock_guard<std::mutex> lock(gClosureLock);
    if (gMade == nullptr) gMade = _zinqU32Hash_Create(64);
    if (gMade == nullptr || _zinqU32Hash_Set(gMade, id, closure) != ZINQ_OK) return false;
    closure->id = id;
    return true;
}

bool closureTake(MadeKind kind, zinq_u32 id)
{
    std::lock_guard<std::mutex> lock(gClosureLock);
    void *found = nullptr;
    if (id == 0 || gMade == nullptr || _zinqU32Hash_Get(gMade, id, &found) != ZINQ_OK) return false;
    auto *c = static_cast<JavaClosure *>(found);
    if (c->kind != kind) return false;
    _zinqU32Hash_Remove(gMade, id, nullptr);
    c->destroyed = true;
    return true;
}

void closureHold(JavaClosure *closure)
{
    std::lock_guard<std::mutex> lock(gClosureLock);
    closure->holds++;
}

void closureDrop(JNIEnv *env, JavaClosure *closure)
{
    {
        std::lock_guard<std::mutex> lock(gClosureLock);
        if (--closure->holds != 0) return;
        forget(closure);
        if (env == nullptr) env = currentEnv();
        if (env == nullptr) {
            closure->next = gDeferred;
            gDeferred = closure;
            return;
        }
    }
    env->DeleteGlobalRef(closure->ref);
    free(closure);
    drainDeferred(env);
}

void closureEventDestroyed(zinqEvent, void *closure)
{
    if (closure != nullptr) closureDrop(nullptr, static_cast<JavaClosure *>(closure));
}

jobject closureOfMessage(JNIEnv *env, zinqMsg msg, zinq_status *status)
{
    zinq_u32 eventId = 0;
    void *closure = nullptr;
    if (zinqMsg_GetEvent(msg, &eventId) != ZINQ_OK ||
        zinqMsg_GetClosure(msg, &closure) != ZINQ_OK || closure == nullptr) {
        *status = ZINQ_INVALID_MSG;
        return nullptr;
    }
    auto *c = static_cast<JavaClosure *>(closure);
    {
        // While the closure is live its reference is too: the last drop waits for the lock.
        std::lock_guard<std::mutex> lock(gClosureLock);
        zinq_i32 kind = 0;
        if (gClosures != nullptr && _zinqVoidMap_Get(gClosures, c, &kind) == ZINQ_OK) {
            // Another id: the address was freed and made again for another object. No id yet
            // (its create has not returned): the closure is this message's event's only while
            // that event lives, since a closure freed with its event can be made again at the
            // same address for an object whose create is still under way. The library's event
            // table lock is a leaf, so it may be taken under gClosureLock.
            zinqEventType type;
            if (c->destroyed || (c->id != 0 && c->id != eventId) ||
                (c->id == 0 && zinqEvent_GetType(eventId, &type) != ZINQ_OK)) {
                *status = ZINQ_INVALID_EVENT;
                return nullptr;
            }
            *status = ZINQ_OK;
            return env->NewLocalRef(c->ref);
        }
    }
    // No closure of this layer: a library's own event delivered the message (42), or the
    // listener that did has gone with its last hold since (60).
    zinqEventType type;
    *status = zinqEvent_GetType(eventId, &type) == ZINQ_OK ? ZINQ_INVALID_MSG : ZINQ_INVALID_EVENT;
    return nullptr;
}

void parkClosure(JavaClosure *closure)
{
    void *old = nullptr;
    if (_zinqThreadLocal_Get(_eventThreadKey, &old) == ZINQ_OK && old != nullptr)
        closureDrop(nullptr, static_cast<JavaClosure *>(old));
    closureHold(closure);
    if (_zinqThreadLocal_Set(_eventThreadKey, closure) != ZINQ_OK) {
        _zinqThreadLocal_Set(_eventThreadKey, nullptr);
        closureDrop(nullptr, closure);
    }
}

void parkDelivery(zinqMsg message, void *closure)
{
    parkClosure(static_cast<JavaClosure *>(closure));
    // A message Java did not collect belongs to this layer: it goes before it is overwritten.
    void *old = nullptr;
    if (_zinqThreadLocal_Get(_msgThreadKey, &old) == ZINQ_OK && old != nullptr)
        zinqMsg_Destroy(static_cast<zinqMsg>(old));
    if (_zinqThreadLocal_Set(_msgThreadKey, message) != ZINQ_OK || zinqMsg_Detach(message) != ZINQ_OK)
        _zinqThreadLocal_Set(_msgThreadKey, nullptr);
}

jobject takeParkedEvent(JNIEnv *env)
{
    void *parked = nullptr;
    if (_eventThreadKey == nullptr || _zinqThreadLocal_Get(_eventThreadKey, &parked) != ZINQ_OK ||
        parked == nullptr)
        return nullptr;
    _zinqThreadLocal_Set(_eventThreadKey, nullptr);
    auto *c = static_cast<JavaClosure *>(parked);
    jobject local = env->NewLocalRef(c->ref);
    closureDrop(env, c);
    return local;
}

// ---- Arguments ----

bool checkLength(JNIEnv *env, jarray array, jint length)
{
    if (length >= 0 && (array == nullptr ? length == 0 : length <= env->GetArrayLength(array)))
        return true;
    throwIndexOutOfBounds(env, "length outside the array");
    return false;
}

// Copies a byte-form argument of at most `limit` bytes, refused with `tooLong` beyond it.
static bool fetchBounded(JNIEnv *env, jbyteArray bytes, jint length, char *buf, size_t limit,
                         zinq_status tooLong, const char **text)
{
    *text = nullptr;
    if (bytes == nullptr) return true;
    if (length < 0 || length > env->GetArrayLength(bytes)) {
        throwIndexOutOfBounds(env, "length outside the array");
        return false;
    }
    if (static_cast<size_t>(length) > limit) {
        throwStatus(env, tooLong);
        return false;
    }
    env->GetByteArrayRegion(bytes, 0, length, reinterpret_cast<jbyte *>(buf));
    buf[length] = '\0';
    *text = buf;
    return true;
}

bool fetchName(JNIEnv *env, jbyteArray bytes, jint length, Name &out)
{
    return fetchBounded(env, bytes, length, out.buf, sizeof out.buf - 1, ZINQ_INVALID_NAME,
                        &out.text);
}

bool fetchSubject(JNIEnv *env, jbyteArray bytes, jint length, Subject &out)
{
    return fetchBounded(env, bytes, length, out.buf, sizeof out.buf - 1, ZINQ_INVALID_SUBJECT,
                        &out.text);
}

HeapBytes::~HeapBytes()
{
    if (data_ == nullptr) return;
    if (wipe_)
        wipeAndFree(data_, size_ + 1);
    else
        free(data_);
}

bool HeapBytes::fetch(JNIEnv *env, jbyteArray bytes, jint length, const char *oomText)
{
    if (bytes == nullptr) return true;
    if (length < 0 || length > env->GetArrayLength(bytes)) {
        throwIndexOutOfBounds(env, "length outside the array");
        return false;
    }
    data_ = static_cast<char *>(calloc(static_cast<size_t>(length) + 1, 1));
    if (data_ == nullptr) {
        throwOutOfMemory(env, oomText);
        return false;
    }
    size_ = static_cast<size_t>(length);
    env->GetByteArrayRegion(bytes, 0, length, reinterpret_cast<jbyte *>(data_));
    return true;
}

void wipeAndFree(void *p, size_t size)
{
    if (p == nullptr) return;
    explicit_bzero(p, size);
    free(p);
}

} // namespace zinqnative

// ---- Thread ends ----

static void vectorContainerDestructor(void *container)
{
    auto *c = static_cast<_zinq_msgs *>(container);
    // Messages nobody collected belong to this layer: they go with the container.
    for (zinq_u32 i = 0; i < c->size; i++)
        zinqMsg_Destroy(zinqnative::toMsg(static_cast<jlong>(c->msgIds[i])));
    free(c);
}

static void parkedMessageDestructor(void *msg)
{
    zinqMsg_Destroy(static_cast<zinqMsg>(msg));
}
