// The newer Java native layer: what every native shares. The class and method tables filled
// at start-up, the thread-local keys through which callbacks hand their results to the Java
// thread that dispatched them, the closures of Java event objects, and the conversions of
// handles, names, subjects, texts and arrays between Java and the library.
//
// No library thread ever calls into Java: every callback of this layer runs inside a timed
// dispatch that a Java thread started, parks what Java needs in that thread's keys and
// returns; the natives collect it after the dispatch.
//
// Lock order: gClosureLock (javanew/native.cpp) and gCellLock are leaves; a library lock may be
// held around them (a destroy completion runs under none), never the other way.
#pragma once

#include <jni.h>

#include <cstdint>
#include <cstring>

#include "libqz/base/thread.h"
#include "zinq/zinq.h"

// ---- The tables ----

typedef struct __zinq_class {
    jclass id;        // global reference; null until loaded
    const char *name; // JNI form, with slashes
} __zinq_class, _zinq_class;

typedef struct __zinq_method {
    jmethodID id; // null until looked up
    _zinq_class *cls;
    int is_static;
    const char *name;
    const char *signature;
} __zinq_method, _zinq_method;

// Rows of `_zinq_classes` that the natives use.
enum : int {
    ZINQNATIVE_CLASS_OUT_OF_MEMORY = 4,
    ZINQNATIVE_CLASS_NULL_POINTER = 11,
    ZINQNATIVE_CLASS_INDEX_OUT_OF_BOUNDS = 12,
    ZINQNATIVE_CLASS_ZINQ_EXCEPTION = 17,
    ZINQNATIVE_CLASS_ZINQ_EVENT = 21,
    ZINQNATIVE_CLASS_COUNT = 23,
};
// Rows of `_zinq_methods`.
enum : int {
    ZINQNATIVE_METHOD_EXCEPTION_INIT = 5, // ZinqException(int)
    ZINQNATIVE_METHOD_REVIEW = 6,         // ZinqCmReviewLedgerInfo.invokeReviewCallback(long)
    ZINQNATIVE_METHOD_EVENT_INIT = 7,     // ZinqEvent()
    ZINQNATIVE_METHOD_COUNT = 8,
};

// Written only by the initialisation (under its lock), read by every native afterwards.
extern _zinq_class _zinq_classes[ZINQNATIVE_CLASS_COUNT];
extern _zinq_method _zinq_methods[ZINQNATIVE_METHOD_COUNT];
// 1: Java arrays of numbers are pinned with the critical functions; 0: the typed element
// functions copy them (a virtual machine of JNI 1.1).
extern int criticalMethodsAreAvailable;

// Thread-local keys; each holds one value per thread (see javanew/native.cpp).
extern _zinqThreadLocal _eventThreadKey;
extern _zinqThreadLocal _msgThreadKey;
extern _zinqThreadLocal _envThreadKey;
extern _zinqThreadLocal _actionThreadKey;
extern _zinqThreadLocal _activeMembersThreadKey;
extern _zinqThreadLocal _msgArrayThreadKey;

// The vector container of one thread: the messages of its last vector callback.
constexpr zinq_u32 ZINQNATIVE_VECTOR_MAX = 128;
typedef struct _zinq_msgs {
    zinq_u32 size; // valid entries, 0 once collected
    zinq_u64 msgIds[ZINQNATIVE_VECTOR_MAX];
} _zinq_msgs;

// 1 when the tables and keys are ready, 0 when not (a Java error is then pending, except when
// a key could not be made). Runs once per process; later calls answer 1 at once.
int _zinqNative_Initialize(JNIEnv *env);

namespace zinqnative {

// Whether the tables are ready, initialising them on the first call: every native that
// throws, makes a Java object or reaches a key goes through here, so that a native called
// before zinq_InitializeNative works the same. False leaves the initialisation's Java error
// pending.
bool ready(JNIEnv *env);

// ---- Raising ----
// Each leaves one Java exception pending (or the VM's own error when the object cannot be
// made). None may be called with an exception already pending.

// A ZinqException carrying the status. Status 0 carries no failure: it raises
// OutOfMemoryError "Out of memory in the native layer." instead.
void throwStatus(JNIEnv *env, zinq_status status);
void throwOutOfMemory(JNIEnv *env, const char *text);
void throwIndexOutOfBounds(JNIEnv *env, const char *text);
void throwNullPointer(JNIEnv *env, const char *text);
// A failed status raised; true on success.
inline bool ok(JNIEnv *env, zinq_status s)
{
    if (s == ZINQ_OK) return true;
    throwStatus(env, s);
    return false;
}
// The ZinqEvent() object of a dispatch that waited in vain; null with an error pending.
jobject newTimeoutEvent(JNIEnv *env);

// ---- Handles ----
// A message crosses as its whole native address in a long; 0 is no message.
inline zinqMsg toMsg(jlong handle)
{
    return reinterpret_cast<zinqMsg>(static_cast<uintptr_t>(handle));
}
inline jlong fromMsg(zinqMsg msg)
{
    return static_cast<jlong>(reinterpret_cast<uintptr_t>(msg));
}

// ---- Closures ----
// A Java object held by the library as an event's closure: the global reference goes when
// neither the event nor a result parked for Java holds it any more, so a dispatch racing the
// event's destroy never hands Java a deleted reference.
//
// Ids from Java name objects of every library in the process, the libraries' own among them
// (the events of a fault-tolerance member or a certified transport, whose closures are those
// libraries' records). So the layer records what it made, and its destroy natives and
// GetEvent act only on that: a closure is read only while it is a live closure of this layer.

// What the layer makes for Java with a closure, by the destroy native that ends it.
enum MadeKind : zinq_u32 {
    ZINQNATIVE_MADE_EVENT = 1, // listener, timer, vector listener: zinqEvent_Destroy
    ZINQNATIVE_MADE_CM_LISTENER = 2,
    ZINQNATIVE_MADE_FT_MEMBER = 3,
    ZINQNATIVE_MADE_FT_MONITOR = 4,
};

typedef struct JavaClosure JavaClosure;
void closureHold(JavaClosure *closure);
// Drops one hold; the last deletes the global reference. env may be null on a thread without
// one: the deletion then waits for the next native that has one.
void closureDrop(JNIEnv *env, JavaClosure *closure);

struct JavaClosure {
    jobject ref; // global reference of the Java event object
    MadeKind kind; // fixed at creation
    // Guarded by gClosureLock:
    // Holders: 1 for the event until its destroy completes, 1 per parked result.
    zinq_u32 holds;
    zinq_u32 id;       // the library's id of what was made; 0 until its create returned
    bool destroyed;    // taken by its destroy native: the id names nothing of Java's any more
    JavaClosure *next; // in the list of deletions waiting for a thread with a JNI environment
};

// A closure of the kind holding a new global reference of obj, with the event's hold; null
// when the reference or the record cannot be had (nothing pending).
JavaClosure *closureCreate(JNIEnv *env, jobject obj, MadeKind kind);
// Records the library's id of what was made with the closure, for its destroy native; false
// without memory (the caller then destroys what it made).
bool closureMade(JavaClosure *closure, zinq_u32 id);
// True when `id` names a live object of the kind that this layer made: it is taken (a second
// destroy finds nothing) and the caller destroys it. False for any other id.
bool closureTake(MadeKind kind, zinq_u32 id);
// The destroy native of what the layer made: ZinqException 60 for an id that names no live
// object of the kind made here (another's, a library's own, one destroyed already); else
// destroy(id), the library's destroy whose completion drops the closure's event hold.
template <typename Destroy>
void destroyMade(JNIEnv *env, MadeKind kind, jint id, Destroy destroy)
{
    if (!closureTake(kind, static_cast<zinq_u32>(id))) {
        throwStatus(env, ZINQ_INVALID_EVENT);
        return;
    }
    destroy(static_cast<zinq_u32>(id));
}
// The end of a create native: the new id, recorded as made here. A failed create drops the
// closure and raises the status (0 returned); when the record cannot be made, what was made is
// destroyed with destroy(id) and OutOfMemoryError `oomText` raised.
template <typename Destroy>
jint made(JNIEnv *env, zinq_status status, zinq_u32 id, JavaClosure *closure, const char *oomText,
          Destroy destroy)
{
    if (status != ZINQ_OK) {
        closureDrop(env, closure);
        throwStatus(env, status);
        return 0;
    }
    if (!closureMade(closure, id)) {
        if (destroy(id) != ZINQ_OK) closureDrop(env, closure);
        throwOutOfMemory(env, oomText);
        return 0;
    }
    return static_cast<jint>(id);
}
// A local reference of the closure of a message delivered to a listener of this layer, until
// that listener's destroy native; null when the message was delivered by none of this layer's
// listeners (*status 42) or its listener has been destroyed since (*status 60).
jobject closureOfMessage(JNIEnv *env, zinqMsg msg, zinq_status *status);
// For callbacks inside a timed dispatch (no JNI): parks the closure in `_eventThreadKey`, letting
// go of one the dispatch native did not collect.
void parkClosure(JavaClosure *closure);
// A listener's delivery: parks its closure and detaches the message into `_msgThreadKey` for
// getDispatchedMsgHandle (an uncollected one there is destroyed first); a message that cannot
// be detached stays the library's and is not parked.
void parkDelivery(zinqMsg message, void *closure);
// Takes what the last callback of this thread parked in `_eventThreadKey` (the key is then
// empty) and turns it into a local reference; null when nothing was parked.
jobject takeParkedEvent(JNIEnv *env);
// The completion of an event destroy: the event's hold goes.
void closureEventDestroyed(zinqEvent event, void *closure);

// ---- Arguments from Java ----
// Each returns false with a Java exception pending when the argument is refused.

// A Java length must lie within the array: ArrayIndexOutOfBoundsException otherwise.
bool checkLength(JNIEnv *env, jarray array, jint length);

// A byte-form field name copied onto the stack: null array, no name; more than 126 bytes is
// refused with status 30 before anything is copied.
struct Name {
    char buf[127];
    const char *text = nullptr;
};
bool fetchName(JNIEnv *env, jbyteArray bytes, jint length, Name &out);

// A byte-form subject copied onto the stack: null array, no subject; more than 254 bytes is
// refused with status 20.
struct Subject {
    char buf[255];
    const char *text = nullptr;
};
bool fetchSubject(JNIEnv *env, jbyteArray bytes, jint length, Subject &out);

// A heap copy of length bytes with a NUL behind them (null for a null array), freed at the end
// of the scope; `wipe` clears it first (passwords, keys).
class HeapBytes {
public:
    explicit HeapBytes(bool wipe = false) : wipe_(wipe) {}
    ~HeapBytes();
    HeapBytes(const HeapBytes &) = delete;
    HeapBytes &operator=(const HeapBytes &) = delete;
    // False with OutOfMemoryError `oomText` or ArrayIndexOutOfBoundsException pending.
    bool fetch(JNIEnv *env, jbyteArray bytes, jint length, const char *oomText);
    char *text() const { return data_; }
    size_t size() const { return size_; }

private:
    char *data_ = nullptr;
    size_t size_ = 0;
    bool wipe_;
};

// The modified UTF-8 characters of a Java string, given back at the end of the scope.
class Utf {
public:
    Utf(JNIEnv *env, jstring s) : env_(env), s_(s)
    {
        if (s != nullptr) chars_ = env->GetStringUTFChars(s, nullptr);
    }
    ~Utf()
    {
        if (chars_ != nullptr) env_->ReleaseStringUTFChars(s_, chars_);
    }
    Utf(const Utf &) = delete;
    Utf &operator=(const Utf &) = delete;
    // Null when the characters could not be had or s was null.
    const char *get() const { return chars_; }
    // True when there are no characters, with an exception pending: NullPointerException for
    // a null string (a careless caller, never the VM's memory); for characters the VM could not
    // give, its OutOfMemoryError is discarded and raise() raises the native's own error.
    template <typename Raise>
    bool missing(Raise raise) const
    {
        if (chars_ != nullptr) return false;
        if (s_ == nullptr) {
            throwNullPointer(env_, "the string is null");
            return true;
        }
        if (env_->ExceptionCheck()) env_->ExceptionClear();
        raise();
        return true;
    }

private:
    JNIEnv *env_;
    jstring s_;
    const char *chars_ = nullptr;
};

// The contents of a Java array of numbers, pinned with the critical functions or copied with
// the typed element functions (criticalMethodsAreAvailable), always given back without copy
// back. While pinned critically the holder makes no JNI call.
template <typename JArray, typename JT>
class Pinned {
public:
    Pinned(JNIEnv *env, JArray array) : env_(env), array_(array), critical_(criticalMethodsAreAvailable)
    {
        if (array == nullptr) return;
        if (critical_)
            data_ = static_cast<JT *>(env->GetPrimitiveArrayCritical(array, nullptr));
        else
            data_ = getElements(env, array);
    }
    ~Pinned() { release(); }
    Pinned(const Pinned &) = delete;
    Pinned &operator=(const Pinned &) = delete;
    JT *get() const { return data_; }
    void release()
    {
        if (data_ == nullptr) return;
        if (critical_)
            env_->ReleasePrimitiveArrayCritical(array_, data_, JNI_ABORT);
        else
            releaseElements(env_, array_, data_);
        data_ = nullptr;
    }
    // Discards a pending error of a failed pin so that the caller can raise its own.
    void clearFailure() const
    {
        if (env_->ExceptionCheck()) env_->ExceptionClear();
    }

private:
    static JT *getElements(JNIEnv *env, JArray a);
    static void releaseElements(JNIEnv *env, JArray a, JT *p);
    JNIEnv *env_;
    JArray array_;
    bool critical_;
    JT *data_ = nullptr;
};

#define ZINQNATIVE_PINNED_TYPE(JArray, JT, Name)                                                  \
    template <>                                                                                   \
    inline JT *Pinned<JArray, JT>::getElements(JNIEnv *env, JArray a)                             \
    {                                                                                             \
        return env->Get##Name##ArrayElements(a, nullptr);                                         \
    }                                                                                             \
    template <>                                                                                   \
    inline void Pinned<JArray, JT>::releaseElements(JNIEnv *env, JArray a, JT *p)                 \
    {                                                                                             \
        env->Release##Name##ArrayElements(a, p, JNI_ABORT);                                       \
    }
ZINQNATIVE_PINNED_TYPE(jbyteArray, jbyte, Byte)
ZINQNATIVE_PINNED_TYPE(jshortArray, jshort, Short)
ZINQNATIVE_PINNED_TYPE(jintArray, jint, Int)
ZINQNATIVE_PINNED_TYPE(jlongArray, jlong, Long)
ZINQNATIVE_PINNED_TYPE(jfloatArray, jfloat, Float)
ZINQNATIVE_PINNED_TYPE(jdoubleArray, jdouble, Double)
#undef ZINQNATIVE_PINNED_TYPE

// A reference mark of a message for one scope: what the library hands out during the scope is
// released at its end.
class MarkScope {
public:
    explicit MarkScope(zinqMsg msg) : msg_(msg) { zinqMsg_MarkReferences(msg); }
    ~MarkScope() { zinqMsg_ClearReferences(msg_); }
    MarkScope(const MarkScope &) = delete;
    MarkScope &operator=(const MarkScope &) = delete;

private:
    zinqMsg msg_;
};

// Releases a freed copy of a secret: cleared first, so that it does not linger on the heap.
void wipeAndFree(void *p, size_t size);

} // namespace zinqnative
