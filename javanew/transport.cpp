// Natives of transports, listeners, timers, vector listeners and virtual circuits, with the
// callbacks that park their results for the dispatching Java thread.
#include <cstdlib>

#include "com_quillix_zinq_ZinqListener.h"
#include "com_quillix_zinq_ZinqQzdTransport.h"
#include "com_quillix_zinq_ZinqTimer.h"
#include "com_quillix_zinq_ZinqTransport.h"
#include "com_quillix_zinq_ZinqVcTransport.h"
#include "com_quillix_zinq_ZinqVectorListener.h"
#include "javanew/native.h"

using namespace zinqnative;

namespace {

// ---- Callbacks: they run inside a timed dispatch of a Java thread and touch no JNI ----

void listenerCallback(zinqEvent, zinqMsg message, void *closure)
{
    // The message and the closure are only parked here, because no JNI call may be made at this
    // point. After the dispatch, getDispatchedMsgHandle hands the message to Java.
    parkDelivery(message, closure);
}

// A timer event carries no message, so the closure is all that is parked for the dispatching
// thread.
void timerCallback(zinqEvent, zinqMsg, void *closure)
{
    parkClosure(static_cast<JavaClosure *>(closure));
}

// The thread's container, made zero-filled at its first vector; null without memory.
_zinq_msgs *getContainer()
{
    void *c = nullptr;
    // A failed lookup counts as an empty slot, so the caller goes on with a new container instead
    // of an error.
    if (_zinqThreadLocal_Get(_msgArrayThreadKey, &c) == ZINQ_OK && c != nullptr)
        return static_cast<_zinq_msgs *>(c);
    // The new container is not in the thread's slot yet; vectorListenerCallback stores it at its
    // end. Zero filling matters, since a size of 0 makes the clean-up loop there skip a container
    // that never held messages.
    return static_cast<_zinq_msgs *>(calloc(1, sizeof(_zinq_msgs)));
}

// Takes the messages of one vector out of the library's hands and leaves their handles in the
// thread's container, from which getDispatchedMsgsHandle copies them to Java. Only one closure is
// parked for the whole vector: the first non-null one found on a message that is kept.
void vectorListenerCallback(zinqMsg messages[], zinq_u32 count)
{
    _zinq_msgs *c = getContainer();
    // Without a container nothing has been detached yet, so the messages are left just as the
    // library passed them.
    if (c == nullptr) return;
    // The messages of a vector Java did not collect go before the container is refilled.
    for (zinq_u32 i = 0; i < c->size; i++) zinqMsg_Destroy(toMsg(static_cast<jlong>(c->msgIds[i])));
    // The old handles now name destroyed messages. The size stays 0 until the refill is complete,
    // so the container never claims handles it does not hold.
    c->size = 0;
    bool closureKnown = false;
    zinq_u32 n = 0;
    // Here i walks the vector while n counts the messages kept, and they drift apart when one is
    // dropped. If the second of three messages cannot be detached, the first and third land in
    // msgIds[0] and msgIds[1], and n ends as 2. The test on n keeps the writes inside the
    // container.
    for (zinq_u32 i = 0; i < count && n < ZINQNATIVE_VECTOR_MAX; i++) {
        zinqMsg m = messages[i];
        // A message must be detached before its handle is stored, because Java collects it only
        // after this callback has returned.
        if (zinqMsg_Detach(m) != ZINQ_OK) {
            zinqMsg_Destroy(m);
            // The slot is cleared because the message it pointed to has just been destroyed.
            messages[i] = nullptr;
            continue;
        }
        if (!closureKnown) {
            void *closure = nullptr;
            // Failure to read the closure drops this message only; the next one is then asked. A
            // null closure is no failure: the message is kept, and the search for a closure goes
            // on.
            if (zinqMsg_GetClosure(m, &closure) != ZINQ_OK) {
                zinqMsg_Destroy(m);
                messages[i] = nullptr;
                continue;
            }
            if (closure != nullptr) {
                closureKnown = true;
                parkClosure(static_cast<JavaClosure *>(closure));
            }
        }
        c->msgIds[n++] = static_cast<zinq_u64>(fromMsg(m));
    }
    c->size = n;
    // Storing comes last, for a new container and a known one alike. If it fails, the slot is set
    // to null before the container is freed, so that the thread does not keep a pointer to freed
    // memory, and the detached messages are destroyed because Java could no longer reach them.
    if (_zinqThreadLocal_Set(_msgArrayThreadKey, c) != ZINQ_OK) {
        _zinqThreadLocal_Set(_msgArrayThreadKey, nullptr);
        for (zinq_u32 i = 0; i < n; i++) zinqMsg_Destroy(toMsg(static_cast<jlong>(c->msgIds[i])));
        free(c);
    }
}

// Heap copies of the three transport parameters; a null array gives the library's default.
struct TransportParameters {
    // Each member owns its copy, so the text pointers given to the library stay valid for as long
    // as the caller keeps this struct.
    HeapBytes service, network, daemon;
};
bool extract_transport_parameters(JNIEnv *env, TransportParameters &p, jbyteArray s, jint sl,
                                  jbyteArray n, jint nl, jbyteArray d, jint dl)
{
    // The chain stops at the first fetch that fails, so no further fetch runs with an exception
    // already pending. The caller must return at once on false.
    return p.service.fetch(env, s, sl, "Cannot allocate memory for service parameter.") &&
           p.network.fetch(env, n, nl, "Cannot allocate memory for network parameter.") &&
           p.daemon.fetch(env, d, dl, "Cannot allocate memory for daemon parameter.");
}

// Handles from a Java long[] into a heap array of messages; null with an error pending.
zinqMsg *messagesOf(JNIEnv *env, jlongArray handles, jint count, const char *allocText,
                    const char *pinText)
{
    // The length is checked before it is used as an allocation size and as the bound of the copy
    // loop.
    if (!checkLength(env, handles, count)) return nullptr;
    // Null is reserved for errors, so a count of 0 still allocates one element: calloc with zero
    // elements may itself return null. The caller frees the array, which holds only pointers;
    // freeing it does not destroy the messages.
    auto *msgs = static_cast<zinqMsg *>(calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(zinqMsg)));
    if (msgs == nullptr) {
        throwOutOfMemory(env, allocText);
        return nullptr;
    }
    // Returns before pinning, where a null pointer would be taken for a failure.
    if (count == 0) return msgs;
    Pinned<jlongArray, jlong> pinned(env, handles);
    if (pinned.get() == nullptr) {
        pinned.clearFailure();
        free(msgs);
        throwOutOfMemory(env, pinText);
        return nullptr;
    }
    // The handles are converted into a separate array, so the Java array is no longer needed once
    // this function returns and is not held during the library call.
    for (jint i = 0; i < count; i++) msgs[i] = toMsg(pinned.get()[i]);
    return msgs;
}

} // namespace

// ---- Daemon transports ----

jint Java_com_quillix_zinq_ZinqQzdTransport_zinqTransport_1Create(JNIEnv *env, jclass,
                                                                 jbyteArray serviceBytes,
                                                                 jint serviceLength,
                                                                 jbyteArray networkBytes,
                                                                 jint networkLength,
                                                                 jbyteArray daemonBytes,
                                                                 jint daemonLength)
{
    // The copies live until this native returns, which covers the create call that reads them.
    TransportParameters p;
    if (!extract_transport_parameters(env, p, serviceBytes, serviceLength, networkBytes,
                                      networkLength, daemonBytes, daemonLength))
        return 0;
    zinqTransport t = 0;
    if (!ok(env, zinqTransport_Create(&t, p.service.text(), p.network.text(), p.daemon.text())))
        return 0;
    return static_cast<jint>(t);
}

void Java_com_quillix_zinq_ZinqQzdTransport_zinqTransport_1SetBatchMode(JNIEnv *env, jclass,
                                                                       jint transportId, jint mode)
{
    // The mode is passed on as Java gave it; the library's status decides whether an exception is
    // raised.
    ok(env, zinqTransport_SetBatchMode(static_cast<zinqTransport>(transportId),
                                       static_cast<zinqTransportBatchMode>(mode)));
}

// ---- Every transport ----

void Java_com_quillix_zinq_ZinqTransport_zinqTransport_1SetDescription(JNIEnv *env, jclass,
                                                                      jint transportId,
                                                                      jbyteArray descriptionBytes,
                                                                      jint descriptionLength)
{
    // The copy is released on return, after the library call that reads it.
    HeapBytes d;
    if (!d.fetch(env, descriptionBytes, descriptionLength,
                 "Cannot allocate memory for transport description."))
        return;
    ok(env, zinqTransport_SetDescription(static_cast<zinqTransport>(transportId), d.text()));
}

void Java_com_quillix_zinq_ZinqTransport_zinqTransport_1RequestReliability(JNIEnv *env, jclass,
                                                                          jint transportId,
                                                                          jdouble reliability)
{
    ok(env, zinqTransport_RequestReliability(static_cast<zinqTransport>(transportId), reliability));
}

jint Java_com_quillix_zinq_ZinqTransport_zinqTransport_1CreateInbox(JNIEnv *env, jclass,
                                                                   jint transportId,
                                                                   jbyteArray subjectBytes)
{
    // Zero-filled: the whole buffer goes to Java, and none of it may be stale stack bytes.
    char inbox[255] = {};
    // Demands room for the full 255 bytes, however short the name turns out to be, since the copy
    // below writes the whole buffer. Checking first means that no inbox name is made when it could
    // not be delivered.
    if (!checkLength(env, subjectBytes, subjectBytes == nullptr ? 1 : sizeof inbox)) return 0;
    if (!ok(env, zinqTransport_CreateInbox(static_cast<zinqTransport>(transportId), inbox,
                                           sizeof inbox)))
        return 0;
    env->SetByteArrayRegion(subjectBytes, 0, sizeof inbox, reinterpret_cast<const jbyte *>(inbox));
    // Java gets the length without the terminating NUL. For a name of 20 characters the result is
    // 20, and the remaining 235 bytes of the array are zero.
    return static_cast<jint>(strlen(inbox));
}

void Java_com_quillix_zinq_ZinqTransport_zinqTransport_1Send(JNIEnv *env, jclass, jint transportId,
                                                            jlong messagePointer, jobject)
{
    // The unnamed object argument is not read. Being a JNI argument, it stays reachable until this
    // native returns, so Java cannot collect it during the send.
    ok(env, zinqTransport_Send(static_cast<zinqTransport>(transportId), toMsg(messagePointer)));
}

void Java_com_quillix_zinq_ZinqTransport_zinqTransport_1Sendv(JNIEnv *env, jclass,
                                                             jint transportId,
                                                             jlongArray handleArray,
                                                             jint handleArrayLength, jobjectArray)
{
    // The two texts differ only in their number, which tells a failed allocation (1) from a failed
    // pin (2).
    zinqMsg *msgs = messagesOf(env, handleArray, handleArrayLength,
                               "Cannot allocate memory for array processing. (1)",
                               "Cannot allocate memory for array processing. (2)");
    if (msgs == nullptr) return;
    zinq_status s = zinqTransport_Sendv(static_cast<zinqTransport>(transportId), msgs,
                                        static_cast<zinq_u32>(handleArrayLength));
    // The status is kept aside so that the array is freed on success and failure alike, before an
    // exception may be raised.
    free(msgs);
    ok(env, s);
}

jlong Java_com_quillix_zinq_ZinqTransport_zinqTransport_1SendRequest(JNIEnv *env, jclass,
                                                                    jint transportId,
                                                                    jlong requestPointer,
                                                                    jdouble timeout, jobject)
{
    zinqMsg reply = nullptr;
    zinq_status s = zinqTransport_SendRequest(static_cast<zinqTransport>(transportId),
                                              toMsg(requestPointer), &reply, timeout);
    // A timeout is an ordinary outcome: Java gets 0 with no exception pending. Other failures also
    // return 0, but with an exception. The order of the two tests matters, as ok would raise the
    // timeout too.
    if (s == ZINQ_TIMEOUT || !ok(env, s)) return 0;
    return fromMsg(reply);
}

void Java_com_quillix_zinq_ZinqTransport_zinqTransport_1SendReply(JNIEnv *env, jclass,
                                                                 jint transportId,
                                                                 jlong replyPointer,
                                                                 jlong requestPointer, jobject,
                                                                 jobject)
{
    // The reply comes first and the request second, in the library's order as well as in Java's.
    ok(env, zinqTransport_SendReply(static_cast<zinqTransport>(transportId), toMsg(replyPointer),
                                    toMsg(requestPointer)));
}

void Java_com_quillix_zinq_ZinqTransport_zinqTransport_1Destroy(JNIEnv *, jclass, jint transportId)
{
    // The status is dropped, so Java sees no exception when the transport cannot be destroyed.
    zinqTransport_Destroy(static_cast<zinqTransport>(transportId));
}

void Java_com_quillix_zinq_ZinqTransport_zinqTransport_1SetBatchSize(JNIEnv *env, jclass,
                                                                    jint transportId, jint numBytes)
{
    ok(env, zinqTransport_SetBatchSize(static_cast<zinqTransport>(transportId),
                                       static_cast<zinq_u32>(numBytes)));
}

// ---- Listeners, timers, vector listeners ----

// The closure of a Java event object about to be created; null with OutOfMemoryError `text`.
static JavaClosure *newClosure(JNIEnv *env, jobject self, const char *text)
{
    // Readiness comes first, since the closure is of no use if the event cannot be made. Both ways
    // to return null end the calling native, which then returns 0.
    if (!ready(env)) return nullptr;
    JavaClosure *c = closureCreate(env, self, ZINQNATIVE_MADE_EVENT);
    if (c == nullptr) throwOutOfMemory(env, text);
    return c;
}

// The id of a created event, recorded as this layer's (javanew/native.h).
static jint created(JNIEnv *env, zinq_status s, zinqEvent id, JavaClosure *closure,
                    const char *oomText)
{
    // The status goes in unchecked, together with the id and the closure, so that failure and
    // success are settled in one place. The lambda gives made the means to destroy the event by
    // its id, with closureEventDestroyed as the completion.
    return made(env, s, id, closure, oomText,
                [](zinq_u32 event) { return zinqEvent_DestroyEx(event, closureEventDestroyed); });
}

jint Java_com_quillix_zinq_ZinqListener_zinqEvent_1CreateListener(JNIEnv *env, jobject self,
                                                                 jint queueId, jint transportId,
                                                                 jbyteArray subjectBytes,
                                                                 jint subjectBytesLength)
{
    Subject subject;
    // The subject is fetched before the closure is made, so a bad subject leaves no closure to
    // clean up.
    if (!fetchSubject(env, subjectBytes, subjectBytesLength, subject)) return 0;
    constexpr char kOom[] = "Cannot allocate memory for listener reference.";
    JavaClosure *c = newClosure(env, self, kOom);
    if (c == nullptr) return 0;
    zinqEvent id = 0;
    // The closure must exist by now: its address is registered with the event and comes back as
    // the last argument of listenerCallback.
    zinq_status s = zinqEvent_CreateListener(&id, static_cast<zinqQueue>(queueId), listenerCallback,
                                             static_cast<zinqTransport>(transportId), subject.text, c);
    return created(env, s, id, c, kOom);
}

jlong Java_com_quillix_zinq_ZinqListener_getDispatchedMsgHandle(JNIEnv *env, jclass)
{
    if (!ready(env)) return 0;
    void *msg = nullptr;
    // Zero means that no message is waiting on this thread, and no exception is raised for it.
    if (_zinqThreadLocal_Get(_msgThreadKey, &msg) != ZINQ_OK || msg == nullptr) return 0;
    // Clearing the slot hands the message out once: a second call in the same thread returns 0
    // until another one is parked.
    _zinqThreadLocal_Set(_msgThreadKey, nullptr);
    return fromMsg(static_cast<zinqMsg>(msg));
}

jint Java_com_quillix_zinq_ZinqTimer_zinqEvent_1CreateTimer(JNIEnv *env, jobject self, jint queueId,
                                                           jdouble interval)
{
    constexpr char kOom[] = "Cannot allocate memory for timer reference.";
    JavaClosure *c = newClosure(env, self, kOom);
    if (c == nullptr) return 0;
    zinqEvent id = 0;
    // As for listeners, the closure is registered with the event, and timerCallback parks it at
    // each expiry.
    zinq_status s = zinqEvent_CreateTimer(&id, static_cast<zinqQueue>(queueId), timerCallback,
                                          interval, c);
    return created(env, s, id, c, kOom);
}

jdouble Java_com_quillix_zinq_ZinqTimer_zinqEvent_1GetInterval(JNIEnv *, jclass, jint timerId)
{
    zinq_f64 interval = 0.0;
    // A failure is reported as 0.0 without an exception, so the caller cannot tell it from an
    // interval of zero.
    if (zinqEvent_GetTimerInterval(static_cast<zinqEvent>(timerId), &interval) != ZINQ_OK)
        return 0.0;
    return interval;
}

void Java_com_quillix_zinq_ZinqTimer_zinqEvent_1ResetTimerInterval(JNIEnv *env, jclass,
                                                                  jint timerId, jdouble interval)
{
    ok(env, zinqEvent_ResetTimerInterval(static_cast<zinqEvent>(timerId), interval));
}

jint Java_com_quillix_zinq_ZinqVectorListener_zinqEvent_1CreateVectorListener(
    JNIEnv *env, jobject self, jint queueId, jint transportId, jbyteArray subjectBytes,
    jint subjectBytesLength, jint cb)
{
    Subject subject;
    if (!fetchSubject(env, subjectBytes, subjectBytesLength, subject)) return 0;
    constexpr char kOom[] = "Cannot allocate memory for listener reference.";
    JavaClosure *c = newClosure(env, self, kOom);
    if (c == nullptr) return 0;
    zinqEvent id = 0;
    // The group id is a batching key, never dereferenced.
    void *group = reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<zinq_u32>(cb)));
    // The cast of cb through an unsigned 32-bit type stops sign extension: on a 64-bit platform -1
    // becomes 0xFFFFFFFF, not a pointer with all bits set. Listeners created with the same cb
    // therefore pass the same group key.
    zinq_status s = zinqEvent_CreateGroupVectorListener(
        &id, static_cast<zinqQueue>(queueId), vectorListenerCallback,
        static_cast<zinqTransport>(transportId), subject.text, c, group);
    return created(env, s, id, c, kOom);
}

jint Java_com_quillix_zinq_ZinqVectorListener_getDispatchedMsgsHandle(JNIEnv *env, jclass,
                                                                     jlongArray msgArray)
{
    if (!ready(env)) return 0;
    void *p = nullptr;
    // A thread that has not yet stored a container has no vector to collect, which is answered
    // with 0 and no exception.
    if (_zinqThreadLocal_Get(_msgArrayThreadKey, &p) != ZINQ_OK || p == nullptr) return 0;
    auto *c = static_cast<_zinq_msgs *>(p);
    if (c->size == 0) return 0;
    const auto size = static_cast<jsize>(c->size);
    // A short array leaves the container as it is. Java can call again with a longer one, unless
    // another vector arrives first and vectorListenerCallback destroys these messages.
    if (msgArray == nullptr || env->GetArrayLength(msgArray) < size) {
        throwIndexOutOfBounds(env, "array shorter than the vector");
        return 0;
    }
    // The stored 64-bit ids are copied bit for bit as Java longs. The container itself stays with
    // the thread for the next vector.
    env->SetLongArrayRegion(msgArray, 0, size, reinterpret_cast<const jlong *>(c->msgIds));
    // Handed out once: the messages are Java's now.
    c->size = 0;
    return size;
}

// ---- Virtual circuits ----

jlong Java_com_quillix_zinq_ZinqVcTransport_zinqTransport_1CreateAcceptVc(JNIEnv *env, jclass,
                                                                         jint parentTransport,
                                                                         jbyteArray subjectBytes)
{
    zinqTransport circuit = 0;
    const char *subject = nullptr;
    if (!ok(env, zinqTransport_CreateAcceptVc(&circuit, &subject,
                                              static_cast<zinqTransport>(parentTransport))))
        return 0;
    // The terminating NUL is not counted and so not copied; Java must rely on the returned length.
    const auto len = static_cast<jsize>(strlen(subject));
    if (subjectBytes == nullptr || env->GetArrayLength(subjectBytes) < len) {
        // Java would never learn the id of this circuit, so it is destroyed here instead of being
        // left open.
        zinqTransport_Destroy(circuit);
        throwIndexOutOfBounds(env, "array shorter than the connect subject");
        return 0;
    }
    env->SetByteArrayRegion(subjectBytes, 0, len, reinterpret_cast<const jbyte *>(subject));
    // Two results travel in one long: the circuit id in the upper 32 bits and the subject length
    // in the lower 32. Circuit 5 with a subject of 20 bytes gives 5 * 2^32 + 20 = 21474836500. The
    // length is cast to unsigned so that it cannot spill into the upper half.
    return static_cast<jlong>((static_cast<zinq_u64>(circuit) << 32) | static_cast<zinq_u32>(len));
}

jint Java_com_quillix_zinq_ZinqVcTransport_zinqTransport_1CreateConnectVc(JNIEnv *env, jclass,
                                                                         jint parentTransport,
                                                                         jbyteArray subjectBytes,
                                                                         jint subjectBytesLength)
{
    Subject subject;
    // The subject here is the one that the accepting side received from CreateAcceptVc.
    if (!fetchSubject(env, subjectBytes, subjectBytesLength, subject)) return 0;
    zinqTransport circuit = 0;
    if (!ok(env, zinqTransport_CreateConnectVc(&circuit, subject.text,
                                               static_cast<zinqTransport>(parentTransport))))
        return 0;
    return static_cast<jint>(circuit);
}

void Java_com_quillix_zinq_ZinqVcTransport_zinqTransport_1WaitForVcConnection(JNIEnv *env, jclass,
                                                                             jint id,
                                                                             jdouble timeout)
{
    // Unlike in SendRequest, a timeout is not singled out: it goes through ok like other failures.
    ok(env, zinqTransport_WaitForVcConnection(static_cast<zinqTransport>(id), timeout));
}
