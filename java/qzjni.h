// The older Java native layer (libzinqj, libzinqjsd): the `qzjni_` utilities every native of
// the layer uses. How failures become Java exceptions, how a thread gets its JNI environment
// from the cached virtual machine, the class, method and field look-ups, the native records
// that Java objects hold in their byte-array field `_jniptr`, and byte arrays as C strings.
//
// Unlike the newer layer, library callbacks call Java directly on whichever thread dispatches:
// a thread the VM does not know is attached as a daemon thread (so that it never keeps the VM
// from exiting) and detached when it ends.
//
// Lock order: gRecordLock (java/records.cpp) is a leaf; no JNI call is made under it.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstddef>
#include <pthread.h>

#include "zinq/zinq.h"

// Results of the utilities. A caller that gets anything but QZJNI_OK returns to Java at once,
// leaving the pending exception.
typedef enum {
    QZJNI_OK = 0,
    QZJNI_EXCEPTION = 1,       // a Java exception is pending
    QZJNI_ERROR = 2,           // no JNI environment
    QZJNI_NO_MEMORY = 3,
    QZJNI_STRING_TOO_LONG = 6, // the bytes do not fit the caller's buffer
    QZJNI_FAILED = 999,
} qzjniStatus;

// What a destroyed event was, given to qzjni_DestroyEvent (which does not use it).
typedef enum {
    QZJNI_INVALID = 0,
    QZJNI_LISTENER = 1,
    QZJNI_TIMER = 2,
    QZJNI_IO = 3,
    QZJNI_QUEUE = 4,
    QZJNI_GROUP = 5,
    QZJNI_TRANSPORT = 6,
    QZJNI_MSG = 7,
    QZJNI_FTMONITOR = 8,
    QZJNI_FTMEMBER = 9,
    QZJNI_CMLISTENER = 10,
    QZJNI_CMTRANSPORT = 11,
    QZJNI_CMQTRANSPORT = 12,
} qzjniEventKind;

// The native record of a Java event, member or monitor object: the closure the library hands
// to its callbacks. Lives from the create native until the completion of the library's destroy
// frees it (or at once when the create fails).
typedef struct qzjniEventData {
    zinq_u32 handle; // library object id; 0 until the create succeeded
    jobject jobj;    // global reference to the Java object
} qzjniEventData;

// The native record of a Java dispatcher. `dispatchableToWakeup` is the cell registered as the
// dispatch key of the thread that created it: the library reads it there without a lock.
typedef struct qzjniDispData {
    zinq_u32 dispatchable;         // the queue or group the dispatcher dispatches
    zinq_u32 dispatchableToWakeup; // 0, or the id written by a signal
    jobject jobj;                  // global reference to the Java dispatcher object
    // guarded by gRecordLock
    pthread_t owner;  // the thread whose dispatch key is the cell
    bool registered;  // the cell is still the owner's dispatch key
    bool destroyed;   // destroyed from another thread: the owner's end frees the record
} qzjniDispData;

// The layer's own version, checked against the Java classes' at library open.
constexpr int QZJNI_VERSION_MAJOR = 8;
constexpr int QZJNI_VERSION_MINOR = 4;
constexpr int QZJNI_VERSION_UPDATE = 5;

// Java's `_jniptr`: the record's whole native address in the machine's byte order.
constexpr jsize QZJNI_PTR_SIZE = sizeof(void *);

// The VM, cached by the first qzjni_Init and never cleared; read by any thread.
extern std::atomic<JavaVM *> _javaVM;
// The cached classes and ids of the upcalls: filled by the init natives or the first use,
// replaced by a later init native, read by any thread. `eventClass` only keeps the class of
// `invokeId` loaded (java/callbacks.cpp); `msgClass` and `msgConstructor` are read under the
// lock of java/qzjnimsg.cpp, since a replacement deletes the class reference it replaces.
extern std::atomic<jclass> eventClass;
extern std::atomic<jmethodID> invokeId;
extern jclass msgClass;
extern jmethodID msgConstructor;

// ---- Exceptions ----
// Each leaves a Java exception pending: the one named, or what the VM raised while building
// it. None is called with an exception already pending.

// The class built from whichever of message and *code are given: (String,int), (String),
// (int) or ().
void qzjni_ThrowExceptionCode(JNIEnv *env, const char *className, const char *message,
                              const int *code) noexcept;
void qzjni_ThrowException(JNIEnv *env, const char *className, const char *message) noexcept;
// OutOfMemoryError "Out of memory" / with the message.
void qzjni_ThrowMemory(JNIEnv *env) noexcept;
void qzjni_ThrowMemoryEx(JNIEnv *env, const char *message) noexcept;
// ZinqException(message, code).
void qzjni_ThrowZinq(JNIEnv *env, int code, const char *message) noexcept;
// ZinqException with the status's text, or OutOfMemoryError for status 19.
void qzjni_ThrowZinqStatus(JNIEnv *env, zinq_status status) noexcept;
// As qzjni_ThrowZinqStatus, with the message in place of the status text when given.
void qzjni_ThrowZinqStatusEx(JNIEnv *env, zinq_status status, const char *message) noexcept;
// RuntimeException with "message extra" (one blank between, also before an empty extra);
// the message alone when both together need more than 1019 bytes.
void qzjni_ThrowErrorEx(JNIEnv *env, const char *message, const char *extra) noexcept;
void qzjni_ThrowError(JNIEnv *env, const char *message) noexcept;

// ---- The virtual machine and look-ups ----

// Caches the VM of env once; QZJNI_OK, or QZJNI_EXCEPTION after stopping the VM with a fatal
// error when it cannot be had.
qzjniStatus qzjni_Init(JNIEnv *env) noexcept;
// The calling thread's environment, attaching a thread the VM does not know as a daemon
// thread, detached again when it ends. Null, after a fatal-error line on standard error, when
// no VM is cached yet; null when the VM refuses the thread.
JNIEnv *qzjni_GetJNIEnv(void) noexcept;
// Whether the calling thread is one qzjni_GetJNIEnv attached: no Java frame waits for an
// exception left on it.
bool qzjni_AttachedHere(void) noexcept;

// Each answers null after a failure; one without a pending Java exception throws the
// RuntimeException of its kind.
jclass qzjni_FindClass(JNIEnv *env, const char *className) noexcept;
jclass qzjni_GetObjectClass(JNIEnv *env, jobject obj) noexcept;
jmethodID qzjni_GetMethodId(JNIEnv *env, jclass cls, const char *name, const char *signature) noexcept;
jfieldID qzjni_GetFieldId(JNIEnv *env, jclass cls, const char *name, const char *signature) noexcept;
// OutOfMemoryError "JNI failure: can not create global reference" on failure.
jobject qzjni_CreateGlobalRef(JNIEnv *env, jobject local) noexcept;
jclass qzjni_CreateGlobalClassRef(JNIEnv *env, jclass cls) noexcept;
// An object field by name; a null signature means "Ljava/lang/Object;".
qzjniStatus qzjni_GetObjectField(JNIEnv *env, jobject obj, const char *name,
                                 const char *signature, jobject *result) noexcept;
qzjniStatus qzjni_SetObjectField(JNIEnv *env, jobject obj, const char *name,
                                 const char *signature, jobject value) noexcept;
qzjniStatus qzjni_GetObjectFieldEx(JNIEnv *env, const char *className, jobject obj,
                                   const char *name, const char *signature,
                                   jobject *result) noexcept;

// ---- Native addresses in Java objects ----

// Stores the address in obj's `_jniptr` (null stores a null array).
qzjniStatus qzjni_SetPtr(JNIEnv *env, jobject obj, void *address) noexcept;
// The address in obj's `_jniptr`; null for a null field.
qzjniStatus qzjni_GetPtr(JNIEnv *env, jobject obj, void **result) noexcept;
// The address an array of QZJNI_PTR_SIZE bytes holds; RuntimeException for another length.
qzjniStatus qzjni_ArrayToPtr(JNIEnv *env, jbyteArray array, void **result) noexcept;
// A zero-filled event record; null with OutOfMemoryError pending.
qzjniEventData *qzjni_AllocEventData(JNIEnv *env) noexcept;
// Deletes the record's global reference (when set) and frees it.
void qzjni_FreeEventData(JNIEnv *env, qzjniEventData *data) noexcept;
// The body of every destroy completion: the record freed, its reference deleted when the
// thread can have an environment.
void qzjni_DestroyEvent(zinq_u32 event, void *closure, qzjniEventKind kind) noexcept;

// ---- Records reached through `_jniptr` (java/records.cpp) ----
//
// Java can write anything into `_jniptr` and call natives from any thread, so an address read
// from it is used only while it is a live record of the expected kind in the record registry;
// a destroy takes the record out of the registry before anything frees it. Events, members and
// monitors are registered under their qzjniEventKind, dispatchers under this tag.
constexpr int QZJNI_RECORD_DISPATCHER = 100;

// Registers a new record; false with OutOfMemoryError pending.
bool qzjni_RegisterRecord(JNIEnv *env, void *record, int kind) noexcept;
// Takes a record out of the registry (nothing when it is not there).
void qzjni_UnregisterRecord(void *record) noexcept;
// Sets the library id of a registered record once its create succeeded.
void qzjni_SetRecordHandle(qzjniEventData *record, zinq_u32 handle) noexcept;
// The live event record of the kind that obj's `_jniptr` names and its library id; false when
// there is none or it has no id yet (an exception is then pending only when `_jniptr` could not
// be read). With `take` the record leaves the registry and `_jniptr` is cleared: the caller
// destroys it.
bool qzjni_FindEventRecord(JNIEnv *env, jobject obj, int kind, bool take,
                           qzjniEventData **record, zinq_u32 *handle) noexcept;

// The life of an event record around the library's create and destroy:
// A new record for obj: holding a global reference of obj, registered under the kind and
// stored in obj's `_jniptr`; null with an exception pending. obj must be of the class whose
// invoke the kind's callbacks call (ZinqEvent for listeners and timers, the member's or
// monitor's own class): another object is refused with IllegalArgumentException, null with
// NullPointerException (javashared/objectcheck.h).
qzjniEventData *qzjni_NewEventRecord(JNIEnv *env, jobject obj, int kind) noexcept;
// The end of a create: on success the record gets the library's id (true); else the record is
// undone (out of the registry and of `_jniptr`, reference deleted, freed) and the status
// raised.
bool qzjni_EventCreated(JNIEnv *env, jobject obj, qzjniEventData *record, zinq_status status,
                        zinq_u32 id) noexcept;
// A destroy: takes obj's record of the kind (ZinqException 60 when there is none) and runs
// destroy(id), which hands the record to the destroy's completion. When the library refuses,
// no completion will come: the record is freed here and the status raised.
template <typename Destroy>
void qzjni_DestroyEventObject(JNIEnv *env, jobject obj, int kind, Destroy destroy) noexcept
{
    qzjniEventData *record = nullptr;
    zinq_u32 id = 0;
    if (!qzjni_FindEventRecord(env, obj, kind, true, &record, &id)) {
        if (!env->ExceptionCheck()) qzjni_ThrowZinqStatus(env, ZINQ_INVALID_EVENT);
        return;
    }
    if (zinq_status s = destroy(id); s != ZINQ_OK) {
        qzjni_FreeEventData(env, record);
        qzjni_ThrowZinqStatus(env, s);
    }
}

// Makes the cell of a registered dispatcher record the calling thread's dispatch key.
void qzjni_DispTakeThread(qzjniDispData *dispatcher) noexcept;
// Wakes the dispatcher that obj names: its cell gets the id it dispatches, and the threads
// waiting on that queue or group are woken. Nothing without a live record.
void qzjni_DispSignal(JNIEnv *env, jobject obj) noexcept;
// Deletes the dispatcher's reference and lets its record go. On the dispatcher's own thread the
// dispatch key is cleared and the record freed; from another thread the record stays until the
// dispatcher's thread ends or registers another, so that the cell its key names stays valid.
void qzjni_DispDestroy(JNIEnv *env, jobject obj) noexcept;

// ---- Strings ----

// A heap copy of the array's bytes with a NUL behind them (*length, when asked, the byte
// count). An empty array gives a shared empty string (and leaves *length alone); a null array
// gives null with QZJNI_OK.
qzjniStatus qzjni_BytesToChars(JNIEnv *env, jbyteArray bytes, char **result,
                               jsize *length) noexcept;
// Frees a string of qzjni_BytesToChars unless it is null or the shared empty string.
void qzjni_FreeChars(JNIEnv *env, char *chars) noexcept;
// The same for a secret (password, key): its length bytes are wiped before the free.
void qzjni_FreeCharsWiped(JNIEnv *env, char *chars, size_t length) noexcept;
// Copies into the caller's buffer with a NUL; QZJNI_STRING_TOO_LONG when the buffer is empty
// or shorter than the array length + 1.
qzjniStatus qzjni_BytesToCharsBuf(JNIEnv *env, jbyteArray bytes, char *buffer,
                                  size_t size) noexcept;
// Subjects from Java are copied into buffers of this size: at most 257 bytes.
constexpr size_t QZJNI_SUBJECT_BUFFER = 258;
// A subject's bytes into the buffer with a NUL; false with ZinqException 20 pending for 258
// bytes or more, or with the VM's error pending.
bool qzjni_FetchSubject(JNIEnv *env, jbyteArray bytes, char (&buffer)[QZJNI_SUBJECT_BUFFER]) noexcept;
// A new array of the text's bytes without the NUL; null for a null text.
jbyteArray qzjni_CharsToBytes(JNIEnv *env, const char *chars) noexcept;
jbyteArray qzjni_CharsWithLenToBytes(JNIEnv *env, const char *chars, jsize length) noexcept;

// Raises a failed library status; true on success.
inline bool qzjni_Ok(JNIEnv *env, zinq_status status) noexcept
{
    if (status == ZINQ_OK) return true;
    qzjni_ThrowZinqStatus(env, status);
    return false;
}

namespace qzjni {

// The string of a Java byte array (qzjni_BytesToChars), freed at the end of the scope; a
// secret's bytes are wiped first.
class Chars {
public:
    explicit Chars(JNIEnv *env, bool secret = false) : env_(env), secret_(secret) {}
    ~Chars()
    {
        if (secret_)
            qzjni_FreeCharsWiped(env_, text_, static_cast<size_t>(length_));
        else
            qzjni_FreeChars(env_, text_);
    }
    Chars(const Chars &) = delete;
    Chars &operator=(const Chars &) = delete;
    // False with an exception pending; a null array gives no string.
    bool fetch(jbyteArray bytes) { return qzjni_BytesToChars(env_, bytes, &text_, &length_) == QZJNI_OK; }
    char *text() const { return text_; }
    // The byte count, 0 for an empty or null array.
    jsize size() const { return length_; }

private:
    JNIEnv *env_;
    bool secret_;
    char *text_ = nullptr;
    jsize length_ = 0;
};

} // namespace qzjni

// ---- Messages (java/qzjnimsg.cpp) ----

// The Java message (data, send subject, reply subject, envelope when withEnvelope is 1) of a
// native message.
qzjniStatus qzjni_CreateMsgObject(JNIEnv *env, zinqMsg msg, jobject *result,
                                  int withEnvelope) noexcept;
// A new native message from Java's arrays (each may be null), owned by the caller. Images are
// taken only when 8 <= their size word <= the array length (ZinqException 45 otherwise).
qzjniStatus qzjni_BuildMessage(JNIEnv *env, zinqMsg *result, jbyteArray envelope,
                               jbyteArray data, jbyteArray sendSubject,
                               jbyteArray replySubject) noexcept;
// A new message holding the envelope fields of msg but "data", "sub", "mtype" and "return".
qzjniStatus qzjni_GetEnvelopeFields(JNIEnv *env, zinqMsg *result, zinqMsg msg) noexcept;
// The same as a Java byte array (its image).
qzjniStatus qzjni_BuildEnvelopeBytes(JNIEnv *env, zinqMsg msg, jbyteArray *result) noexcept;
// Puts every field of an envelope image into msg's envelope (a null array does nothing).
qzjniStatus qzjni_SetEnvelopeFields(JNIEnv *env, jbyteArray envelope, zinqMsg msg) noexcept;

// ---- Calls into Java (java/callbacks.cpp) ----

// invoke(ZinqMsg) on the event object with the message (null without one), through the cached
// id; exceptions of invoke are printed and cleared.
qzjniStatus qzjni_EventCBInvoke(jobject eventObj, zinqMsg msg, int withEnvelope) noexcept;
// The same, looking class and method up on each call.
qzjniStatus qzjni_CallInvoke(jobject eventObj, zinqMsg msg, int withEnvelope) noexcept;
// invoke(int) of a fault-tolerance member (kind 0) or monitor (kind 1).
void qzjni_CallFtInvoke(int kind, jobject obj, jint value) noexcept;

// What a ledger review hands to each of its upcalls: the environment of the thread that runs
// the review, and the objects of the review native.
typedef struct qzjniReviewData {
    JNIEnv *env;
    jobject jCmTportObj;
    jobject jCallbackObj;
    jobject jClosureObj;
} qzjniReviewData;
// invokeReview(callback, subject bytes, message with envelope, closure) on the certified
// transport object; *stop is its answer (true when it threw, QZJNI_ERROR then, the exception
// left pending for the review's caller).
qzjniStatus qzjni_CallReview(qzjniReviewData *review, const char *subject, zinqMsg msg,
                             bool *stop) noexcept;

// Callbacks registered with the library; the closure is the event's qzjniEventData.
void _listenCallback(zinqEvent event, zinqMsg msg, void *closure);
void _timerCallback(zinqEvent event, zinqMsg msg, void *closure);
void _destroyListener(zinqEvent event, void *closure);
void _destroyTimer(zinqEvent event, void *closure);
