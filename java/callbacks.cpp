// Library callbacks of the older Java layer: each calls Java on the thread that dispatches,
// attaching it when the VM does not know it.
#include "com_quillix_zinq_ZinqEvent.h"
#include "java/qzjni.h"

std::atomic<jclass> eventClass{nullptr};
std::atomic<jmethodID> invokeId{nullptr};

namespace {

constexpr char kEventClass[] = "com/quillix/zinq/ZinqEvent";
constexpr char kInvokeSignature[] = "(Lcom/quillix/zinq/ZinqMsg;)V";
constexpr char kFtMemberClass[] = "com/quillix/zinq/ZinqFtMember";
constexpr char kFtMonitorClass[] = "com/quillix/zinq/ZinqFtMonitor";
constexpr char kCmTransportClass[] = "com/quillix/zinq/ZinqCmTransport";
constexpr char kReviewSignature[] =
    "(Ljava/lang/Object;[BLcom/quillix/zinq/ZinqMsg;Ljava/lang/Object;)Z";
// Local references one upcall makes: the class, the message and its four arrays.
constexpr jint kUpcallReferences = 16;

void describeAndClear(JNIEnv *env)
{
    env->ExceptionDescribe();
    env->ExceptionClear();
}

// The environment of one callback, with a local frame that goes at its end: a library thread
// never returns to Java to free what a callback made. `env` is null when Java cannot be
// reached: no VM, or an exception still pending on this Java thread (no JNI call may be made).
// An exception left on a thread the layer attached has no Java caller to reach: it is printed
// and cleared at the end.
class CallbackScope {
public:
    explicit CallbackScope(JNIEnv *env) : env_(env)
    {
        if (env_ == nullptr) return;
        attached_ = qzjni_AttachedHere();
        if (env_->ExceptionCheck()) {
            if (!attached_) {
                env_ = nullptr;
                return;
            }
            describeAndClear(env_);
        }
        if (env_->PushLocalFrame(kUpcallReferences) != 0) {
            if (attached_) env_->ExceptionClear();
            env_ = nullptr;
        }
    }
    CallbackScope() : CallbackScope(qzjni_GetJNIEnv()) {}
    ~CallbackScope()
    {
        if (env_ == nullptr) return;
        if (attached_ && env_->ExceptionCheck()) describeAndClear(env_);
        env_->PopLocalFrame(nullptr);
    }
    CallbackScope(const CallbackScope &) = delete;
    CallbackScope &operator=(const CallbackScope &) = delete;
    JNIEnv *env() const { return env_; }

private:
    JNIEnv *env_;
    bool attached_ = false;
};

// Caches ZinqEvent and its invoke(ZinqMsg); the id, or null with an exception pending.
jmethodID cacheInvoke(JNIEnv *env)
{
    jclass local = qzjni_FindClass(env, kEventClass);
    if (local == nullptr) return nullptr;
    jmethodID id = qzjni_GetMethodId(env, local, "invoke", kInvokeSignature);
    jclass global = id != nullptr ? qzjni_CreateGlobalClassRef(env, local) : nullptr;
    env->DeleteLocalRef(local);
    if (global == nullptr) return nullptr;
    // A replaced class reference names the same class; the ids stay valid.
    if (jclass old = eventClass.exchange(global); old != nullptr) env->DeleteGlobalRef(old);
    invokeId.store(id);
    return id;
}

// The Java message of a callback's message (null without one); false after printing and
// clearing what the conversion raised.
bool messageObject(JNIEnv *env, zinqMsg msg, int withEnvelope, jobject *out, qzjniStatus *status)
{
    *out = nullptr;
    if (msg == nullptr) return true;
    *status = qzjni_CreateMsgObject(env, msg, out, withEnvelope);
    if (*status == QZJNI_OK) return true;
    if (env->ExceptionCheck()) describeAndClear(env);
    return false;
}

// invoke(ZinqMsg) of ZinqEvent, cached once or looked up on every call; null with an
// exception pending.
jmethodID invokeOf(JNIEnv *env, bool cached)
{
    if (cached) {
        jmethodID id = invokeId.load();
        return id != nullptr ? id : cacheInvoke(env);
    }
    jclass cls = qzjni_FindClass(env, kEventClass);
    return cls != nullptr ? qzjni_GetMethodId(env, cls, "invoke", kInvokeSignature) : nullptr;
}

// The body of both invoke upcalls: the message made Java's, invoke called, and what invoke
// raised printed and cleared.
qzjniStatus invokeEvent(jobject eventObj, zinqMsg msg, int withEnvelope, bool cached)
{
    CallbackScope scope;
    JNIEnv *env = scope.env();
    if (env == nullptr) return QZJNI_ERROR;
    jobject message = nullptr;
    qzjniStatus s = QZJNI_OK;
    if (!messageObject(env, msg, withEnvelope, &message, &s)) return s;
    jmethodID id = invokeOf(env, cached);
    if (id == nullptr) return QZJNI_EXCEPTION;
    env->CallVoidMethod(eventObj, id, message);
    if (env->ExceptionCheck()) describeAndClear(env);
    return QZJNI_OK;
}

} // namespace

qzjniStatus qzjni_EventCBInvoke(jobject eventObj, zinqMsg msg, int withEnvelope) noexcept
{
    return invokeEvent(eventObj, msg, withEnvelope, true);
}

qzjniStatus qzjni_CallInvoke(jobject eventObj, zinqMsg msg, int withEnvelope) noexcept
{
    return invokeEvent(eventObj, msg, withEnvelope, false);
}

void qzjni_CallFtInvoke(int kind, jobject obj, jint value) noexcept
{
    CallbackScope scope;
    JNIEnv *env = scope.env();
    if (env == nullptr) return;
    jclass cls = qzjni_FindClass(env, kind == 1 ? kFtMonitorClass : kFtMemberClass);
    jmethodID id = cls != nullptr ? qzjni_GetMethodId(env, cls, "invoke", "(I)V") : nullptr;
    if (id == nullptr) return;
    env->CallVoidMethod(obj, id, value);
    if (env->ExceptionCheck()) describeAndClear(env);
}

qzjniStatus qzjni_CallReview(qzjniReviewData *review, const char *subject, zinqMsg msg,
                             bool *stop) noexcept
{
    *stop = true;
    // The review runs on the thread of its native, whose environment it was given.
    CallbackScope scope(review->env);
    JNIEnv *env = scope.env();
    if (env == nullptr) return QZJNI_ERROR;
    jclass cls = qzjni_FindClass(env, kCmTransportClass);
    jmethodID id = cls != nullptr ? qzjni_GetMethodId(env, cls, "invokeReview", kReviewSignature) : nullptr;
    if (id == nullptr) return QZJNI_EXCEPTION;
    jbyteArray subjectBytes = nullptr;
    if (subject != nullptr && (subjectBytes = qzjni_CharsToBytes(env, subject)) == nullptr)
        return QZJNI_EXCEPTION;
    jobject message = nullptr;
    if (msg != nullptr && qzjni_CreateMsgObject(env, msg, &message, 1) != QZJNI_OK)
        return QZJNI_EXCEPTION;
    const jboolean answer = env->CallBooleanMethod(review->jCmTportObj, id, review->jCallbackObj,
                                                   subjectBytes, message, review->jClosureObj);
    // What invokeReview raised stops the review and reaches the review native's caller.
    if (env->ExceptionCheck()) return QZJNI_ERROR;
    *stop = answer == JNI_TRUE;
    return QZJNI_OK;
}

// ---- Callbacks of the library ----

void _listenCallback(zinqEvent, zinqMsg msg, void *closure)
{
    if (closure == nullptr || msg == nullptr) return;
    qzjni_EventCBInvoke(static_cast<qzjniEventData *>(closure)->jobj, msg, 1);
}

void _timerCallback(zinqEvent, zinqMsg, void *closure)
{
    // A timer's invoke gets no message, whatever the dispatch carried along.
    if (closure == nullptr) return;
    qzjni_CallInvoke(static_cast<qzjniEventData *>(closure)->jobj, nullptr, 0);
}

void _destroyListener(zinqEvent event, void *closure)
{
    qzjni_DestroyEvent(event, closure, QZJNI_LISTENER);
}

void _destroyTimer(zinqEvent event, void *closure)
{
    qzjni_DestroyEvent(event, closure, QZJNI_TIMER);
}

// ---- Natives ----

void Java_com_quillix_zinq_ZinqEvent_initIDs(JNIEnv *env, jclass)
{
    cacheInvoke(env);
}
