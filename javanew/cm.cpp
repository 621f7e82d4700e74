// Natives of certified transports, certified listeners and the certified fields of a message
// (libzinqcm), and the completion of distributed-queue tasks (libzinqcmq).
//
// A certified listener's results reach Java as a plain listener's do (parked for the thread
// that dispatches). Two natives block or call back: the destroy with completion waits for the
// library's completion, and the ledger review calls Java on the calling thread.
#include <cstdlib>

#include "com_quillix_zinq_ZinqCmListener.h"
#include "com_quillix_zinq_ZinqCmMsg.h"
#include "com_quillix_zinq_ZinqCmTransport.h"
#include "javashared/cmdestroy.h"
#include "javashared/objectcheck.h"
#include "javanew/cmhandle.h"
#include "javanew/native.h"
#include "libqz/msg/envelope.h"
#include "libqz/msg/msg.h"
#include "libqz/runtime/objid.h"
#include "libqzcm/cm.h"
#include "libqzcm/cmlsn.h"
#include "libqzcm/cmproto.h"
#include "libqzcm/cmq.h"
#include "zinq/cm.h"

using namespace zinqnative;

namespace {

// ---- Ledger review ----

// The object a review calls back: invokeReviewCallback is called on it for each item.
constexpr zinqjava::ObjectKind kReviewReceiver = {"ledgerInfo",
                                                  "com/quillix/zinq/ZinqCmReviewLedgerInfo"};

// The closure of one review, on the stack of the native that runs it on its own thread.
struct Review {
    JNIEnv *env;
    jobject receiver; // the ZinqCmReviewLedgerInfo object
};

// Stops (non-null) when Java answers true or throws: the exception stays pending for the
// caller of the review native, and no further JNI call is made.
void *reviewLedgerCallback(zinqcmTransport, const char *, zinqMsg summary, void *closure)
{
    auto *review = static_cast<Review *>(closure);
    JNIEnv *env = review->env;
    if (env->ExceptionCheck()) return review;
    const jboolean stop = env->CallBooleanMethod(
        review->receiver, _zinq_methods[ZINQNATIVE_METHOD_REVIEW].id, fromMsg(summary));
    if (env->ExceptionCheck() || stop) return review;
    return nullptr;
}

// One certified name, or a name and a subject, from Java to a library call; the names are
// subjects in form and are checked as subjects.
void nameCall(JNIEnv *env, jint id, jbyteArray nameBytes, jint nameLength,
              zinq_status (*call)(zinqcmTransport, const char *))
{
    Subject name;
    if (!fetchSubject(env, nameBytes, nameLength, name)) return;
    ok(env, call(cmOf(id), name.text));
}

void nameSubjectCall(JNIEnv *env, jint id, jbyteArray nameBytes, jint nameLength,
                     jbyteArray subjectBytes, jint subjectLength,
                     zinq_status (*call)(zinqcmTransport, const char *, const char *))
{
    Subject name, subject;
    if (!fetchSubject(env, nameBytes, nameLength, name) ||
        !fetchSubject(env, subjectBytes, subjectLength, subject))
        return;
    ok(env, call(cmOf(id), name.text, subject.text));
}

// ---- Listener ----

// The message comes through the certified transport's own events: it is named as the Java
// listener's, so that GetEvent answers that listener as it does for a plain one.
void cmListenerCallback(zinqcmEvent listener, zinqMsg message, void *closure)
{
    _zinqMsg_SetDelivery(message, listener, closure);
    parkDelivery(message, closure);
}

// The listener's completion: no callback can use the closure any more.
void cmListenerDestroyed(zinqEvent event, void *closure)
{
    closureEventDestroyed(event, closure);
}

zinq_status destroyListener(zinq_u32 id, bool cancelAgreements)
{
    return zinqcmEvent_DestroyEx(static_cast<zinqcmEvent>(id),
                                 cancelAgreements ? ZINQ_TRUE : ZINQ_FALSE, cmListenerDestroyed);
}

} // namespace

// ---- Certified transports ----

jint Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1Create(
    JNIEnv *env, jclass, jint transportId, jbyteArray cmNameBytes, jint cmNameBytesLength,
    jboolean requestOld, jbyteArray ledgerNameBytes, jint ledgerNameBytesLength, jboolean syncLedger,
    jbyteArray relayAgentBytes, jint relayAgentBytesLength)
{
    HeapBytes name, ledger, relay;
    if (!name.fetch(env, cmNameBytes, cmNameBytesLength, "Cannot allocate memory for cmName parameter.") ||
        !ledger.fetch(env, ledgerNameBytes, ledgerNameBytesLength,
                      "Cannot allocate memory for ledgerName parameter.") ||
        !relay.fetch(env, relayAgentBytes, relayAgentBytesLength,
                     "Cannot allocate memory for relay agent parameter."))
        return 0;
    zinqcmTransport cm = 0;
    if (!ok(env, zinqcmTransport_Create(&cm, static_cast<zinqTransport>(transportId), name.text(),
                                        requestOld ? ZINQ_TRUE : ZINQ_FALSE, ledger.text(),
                                        syncLedger ? ZINQ_TRUE : ZINQ_FALSE, relay.text())))
        return 0;
    return static_cast<jint>(cm);
}

void Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1Destroy(JNIEnv *, jclass, jint id)
{
    zinqcmTransport_Destroy(cmOf(id));
}

// Returns once the library's completion has run (javashared/cmdestroy.h).
void Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1DestroyEx(JNIEnv *env, jclass, jint id)
{
    ok(env, zinqjava::destroyExAndWait(cmOf(id)));
}

void Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1Send(JNIEnv *env, jclass, jint id,
                                                               jlong handle, jobject)
{
    ok(env, zinqcmTransport_Send(cmOf(id), toMsg(handle)));
}

jlong Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1SendRequest(JNIEnv *env, jclass,
                                                                       jint id, jlong handle,
                                                                       jdouble timeout, jobject)
{
    zinqMsg reply = nullptr;
    zinq_status s = zinqcmTransport_SendRequest(cmOf(id), toMsg(handle), &reply, timeout);
    if (s == ZINQ_TIMEOUT || !ok(env, s)) return 0;
    return fromMsg(reply);
}

void Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1SendReply(JNIEnv *env, jclass, jint id,
                                                                    jlong replyHandle,
                                                                    jlong requestHandle, jobject,
                                                                    jobject)
{
    ok(env, zinqcmTransport_SendReply(cmOf(id), toMsg(replyHandle), toMsg(requestHandle)));
}

void Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1AllowListener(JNIEnv *env, jclass,
                                                                        jint id,
                                                                        jbyteArray cmNameBytes,
                                                                        jint cmNameBytesLength)
{
    nameCall(env, id, cmNameBytes, cmNameBytesLength, zinqcmTransport_AllowListener);
}

void Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1DisallowListener(JNIEnv *env, jclass,
                                                                           jint id,
                                                                           jbyteArray cmNameBytes,
                                                                           jint cmNameBytesLength)
{
    nameCall(env, id, cmNameBytes, cmNameBytesLength, zinqcmTransport_DisallowListener);
}

void Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1AddListener(
    JNIEnv *env, jclass, jint id, jbyteArray cmNameBytes, jint cmNameBytesLength,
    jbyteArray subjectBytes, jint subjectBytesLength)
{
    nameSubjectCall(env, id, cmNameBytes, cmNameBytesLength, subjectBytes, subjectBytesLength,
                    zinqcmTransport_AddListener);
}

void Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1RemoveListener(
    JNIEnv *env, jclass, jint id, jbyteArray cmNameBytes, jint cmNameBytesLength,
    jbyteArray subjectBytes, jint subjectBytesLength)
{
    nameSubjectCall(env, id, cmNameBytes, cmNameBytesLength, subjectBytes, subjectBytesLength,
                    zinqcmTransport_RemoveListener);
}

void Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1RemoveSendState(JNIEnv *env, jclass,
                                                                          jint id,
                                                                          jbyteArray subjectBytes,
                                                                          jint subjectBytesLength)
{
    Subject subject;
    if (!fetchSubject(env, subjectBytes, subjectBytesLength, subject)) return;
    ok(env, zinqcmTransport_RemoveSendState(cmOf(id), subject.text));
}

void Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1ExpireMessages(
    JNIEnv *env, jclass, jint id, jbyteArray subjectBytes, jint subjectBytesLength,
    jlong sequenceNumber)
{
    Subject subject;
    if (!fetchSubject(env, subjectBytes, subjectBytesLength, subject)) return;
    ok(env, zinqcmTransport_ExpireMessages(cmOf(id), subject.text,
                                           static_cast<zinq_u64>(sequenceNumber)));
}

void Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1SyncLedger(JNIEnv *env, jclass, jint id)
{
    ok(env, zinqcmTransport_SyncLedger(cmOf(id)));
}

// The connection completes later, when the agent confirms it (RELAY.CONNECTED).
void Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1ConnectToRelayAgent(JNIEnv *env, jclass,
                                                                              jint id)
{
    ok(env, zinqcmTransport_ConnectToRelayAgent(cmOf(id)));
}

void Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1DisconnectFromRelayAgent(JNIEnv *env,
                                                                                   jclass, jint id)
{
    ok(env, zinqcmTransport_DisconnectFromRelayAgent(cmOf(id)));
}

void Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1SetDefaultCMTimeLimit(JNIEnv *env,
                                                                                jclass, jint id,
                                                                                jdouble timeLimit)
{
    ok(env, zinqcmTransport_SetDefaultCMTimeLimit(cmOf(id), timeLimit));
}

void Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1ReviewLedger(JNIEnv *env, jclass,
                                                                       jint id,
                                                                       jbyteArray subjectBytes,
                                                                       jint subjectBytesLength,
                                                                       jobject ledgerInfo)
{
    if (!ready(env) || !zinqjava::requireInstance(env, ledgerInfo, kReviewReceiver)) return;
    Subject subject;
    if (!fetchSubject(env, subjectBytes, subjectBytesLength, subject)) return;
    Review review{env, ledgerInfo};
    zinq_status s = zinqcmTransport_ReviewLedger(cmOf(id), reviewLedgerCallback, subject.text, &review);
    // An exception of the Java receiver stopped the review and is what the caller sees.
    if (env->ExceptionCheck()) return;
    ok(env, s);
}

void Java_com_quillix_zinq_ZinqCmTransport_zinqcmTransport_1SetPublisherInactivityDiscardInterval(
    JNIEnv *env, jclass, jint id, jint timeout)
{
    ok(env, zinqcmTransport_SetPublisherInactivityDiscardInterval(cmOf(id), timeout));
}

// ---- Certified listeners ----

jint Java_com_quillix_zinq_ZinqCmListener_zinqcmEvent_1CreateListener(JNIEnv *env, jobject self,
                                                                     jint queueId,
                                                                     jint transportId,
                                                                     jbyteArray subjectBytes,
                                                                     jint subjectBytesLength)
{
    constexpr char kOom[] = "Cannot allocate memory for listener reference.";
    Subject subject;
    if (!fetchSubject(env, subjectBytes, subjectBytesLength, subject)) return 0;
    if (!ready(env)) return 0;
    JavaClosure *c = closureCreate(env, self, ZINQNATIVE_MADE_CM_LISTENER);
    if (c == nullptr) {
        throwOutOfMemory(env, kOom);
        return 0;
    }
    zinqcmEvent id = 0;
    zinq_status s = zinqcmEvent_CreateListener(&id, static_cast<zinqQueue>(queueId),
                                               cmListenerCallback, cmOf(transportId), subject.text, c);
    if (made(env, s, id, c, kOom, [](zinq_u32 l) { return destroyListener(l, false); }) == 0)
        return 0;
    // Java confirms and completes every message itself. A listener that cannot be told so
    // would confirm behind Java's back: it goes, its closure with its completion.
    s = zinqcmEvent_SetExplicitConfirm(id);
    if (s == ZINQ_OK) s = _zinqcmEvent_SetExplicitCompleteForNonCertifiedMessages(id);
    if (s != ZINQ_OK) {
        if (closureTake(ZINQNATIVE_MADE_CM_LISTENER, id) && destroyListener(id, false) != ZINQ_OK)
            closureDrop(env, c);
        throwStatus(env, s);
        return 0;
    }
    return static_cast<jint>(id);
}

// Only a certified listener of this layer. Its global reference goes in its completion, once
// its last callback returned.
void Java_com_quillix_zinq_ZinqCmListener_zinqcmEvent_1Destroy(JNIEnv *env, jclass, jint eventId,
                                                             jboolean cancelAgreements)
{
    destroyMade(env, ZINQNATIVE_MADE_CM_LISTENER, eventId,
                [cancelAgreements](zinq_u32 id) { destroyListener(id, cancelAgreements == JNI_TRUE); });
}

void Java_com_quillix_zinq_ZinqCmListener_zinqcmEvent_1SetExplicitConfirm(JNIEnv *env, jclass,
                                                                        jint eventId)
{
    ok(env, zinqcmEvent_SetExplicitConfirm(static_cast<zinqcmEvent>(eventId)));
}

void Java_com_quillix_zinq_ZinqCmListener_zinqcmEvent_1ConfirmMsg(JNIEnv *env, jclass,
                                                                jint eventId, jlong handle, jobject)
{
    ok(env, zinqcmEvent_ConfirmMsg(static_cast<zinqcmEvent>(eventId), toMsg(handle)));
}

// Reports nothing: a task of a transport that is gone, or of no queue member, has nobody to
// complete it for.
void Java_com_quillix_zinq_ZinqCmListener_zinqcmEvent_1CompleteNonCertifiedMsg(JNIEnv *, jclass,
                                                                             jint transportId,
                                                                             jlong handle)
{
    zinqMsg msg = toMsg(handle);
    zinq_u32 dqsn = 0;
    // The task number is in the envelope; the message is back in its user view afterwards.
    if (msg != nullptr && _zinqMsg_ConvertDataToEnvelope(msg) == ZINQ_OK) {
        if (_zinqcm_ReadU32(msg, "dqsn", &dqsn) != ZINQ_OK) dqsn = 0;
        _zinqMsg_ConvertEnvelopeToData(msg);
    }
    zinq::ObjectRef<__zinqcmTransport> cm;
    if (cm.get(static_cast<zinqId>(transportId), ZINQCM_OBJTYPE_TRANSPORT, true) != ZINQ_OK) return;
    _zinqcmq_Complete(cm.get(), nullptr, nullptr, 0, 0, dqsn);
}

// ---- Certified fields of a message ----

jint Java_com_quillix_zinq_ZinqCmMsg_zinqMsg_1GetCMSender(JNIEnv *env, jclass, jlong handle,
                                                        jbyteArray senderBytes, jobject)
{
    const char *name = nullptr;
    zinq_status s = zinqMsg_GetCMSender(toMsg(handle), &name);
    if (s == ZINQ_NOT_FOUND) return -1;
    if (!ok(env, s)) return 0;
    const auto len = static_cast<jsize>(strlen(name));
    if (senderBytes == nullptr || env->GetArrayLength(senderBytes) < len) {
        throwIndexOutOfBounds(env, "array shorter than the sender name");
        return 0;
    }
    env->SetByteArrayRegion(senderBytes, 0, len, reinterpret_cast<const jbyte *>(name));
    return len;
}

jlong Java_com_quillix_zinq_ZinqCmMsg_zinqMsg_1GetCMSequence(JNIEnv *env, jclass, jlong handle,
                                                           jobject)
{
    zinq_u64 sequence = 0;
    zinq_status s = zinqMsg_GetCMSequence(toMsg(handle), &sequence);
    if (s == ZINQ_NOT_FOUND) return 0;
    if (!ok(env, s)) return -1;
    return static_cast<jlong>(sequence);
}

jdouble Java_com_quillix_zinq_ZinqCmMsg_zinqMsg_1GetCMTimeLimit(JNIEnv *env, jclass, jlong handle,
                                                              jobject)
{
    zinq_f64 limit = 0.0;
    zinq_status s = zinqMsg_GetCMTimeLimit(toMsg(handle), &limit);
    if (s == ZINQ_NOT_FOUND) return 0.0;
    if (!ok(env, s)) return -1.0;
    return limit;
}

void Java_com_quillix_zinq_ZinqCmMsg_zinqMsg_1SetCMTimeLimit(JNIEnv *env, jclass, jlong handle,
                                                           jdouble timeLimit, jobject)
{
    ok(env, zinqMsg_SetCMTimeLimit(toMsg(handle), timeLimit));
}
