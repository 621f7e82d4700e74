// Natives of certified transports and distributed queue members (ZinqImplCmTPortC), named by
// their handles. A certified message crosses with its envelope both ways: the certified
// fields (sender name, sequence number, time limit) travel there. Listener callbacks call
// Java on the dispatching thread; the ledger review calls Java on the thread of its native.
#include <cstring>

#include "com_quillix_zinq_ZinqImplCmTPortC.h"
#include "java/qzjni.h"
#include "javashared/cmdestroy.h"
#include "javashared/objectcheck.h"
#include "zinq/cm.h"
#include "zinq/cmq.h"

using qzjni::Chars;

namespace {

// Undoes the cast with which natCreate and natCmdCreate return a handle to Java as a jint. Nothing
// is checked here: a stale or zero handle goes on to the library call, and the status of that call
// decides what Java sees.
inline zinqcmTransport cmOf(jint handle)
{
    return static_cast<zinqcmTransport>(handle);
}

// A message from Java's arrays for one call, destroyed at the end of the scope.
struct BuiltMsg {
    // Null until a build stores a message, so the destructor has nothing to destroy when a native
    // returns before that.
    zinqMsg msg = nullptr;
    // Covers every return path of the natives that build a message, early ones included. Do not
    // copy a BuiltMsg: both copies would destroy the same message. The natives hand out the
    // address of msg instead.
    ~BuiltMsg()
    {
        if (msg != nullptr) zinqMsg_Destroy(msg);
    }
};

// ---- Callbacks ----

void _cmListenCallback(zinqcmEvent, zinqMsg msg, void *closure)
{
    // The closure is the record natCreateListener registered, and its jobj is the Java listener.
    // The final 1 asks for the envelope, without which the certified fields would not reach Java.
    // The status is dropped because a library callback has no caller to give it to.
    if (closure == nullptr || msg == nullptr) return;
    qzjni_EventCBInvoke(static_cast<qzjniEventData *>(closure)->jobj, msg, 1);
}

// Completion callback that natDestroyListener gives to zinqcmEvent_DestroyEx. The kind passed on
// must stay the one natCreateListener used when it made the record.
void _destroyCMListener(zinqEvent event, void *closure)
{
    qzjni_DestroyEvent(event, closure, QZJNI_CMLISTENER);
}

// The object a review calls back: invokeReview is called on it for each item.
constexpr zinqjava::ObjectKind kReviewTransport = {"jcmtport", "com/quillix/zinq/ZinqCmTransport"};

// Non-null stops the review: Java answered true, or raised an exception, which stays pending
// for the caller of natReviewLedger.
void *_reviewLedger(zinqcmTransport, const char *subject, zinqMsg msg, void *closure)
{
    // Points into the stack frame of natReviewLedger, so it is valid only while
    // zinqcmTransport_ReviewLedger is running.
    auto *review = static_cast<qzjniReviewData *>(closure);
    // Starts as true so that anything short of a clear answer ends the review. qzjni_CallReview
    // lowers it only after invokeReview has returned false without an exception; a failed lookup
    // or conversion leaves it true.
    bool stop = true;
    qzjni_CallReview(review, subject, msg, &stop);
    // The library needs just some non-null pointer to stop, and review is one at hand; nobody
    // reads it as a result.
    return stop ? review : nullptr;
}

// One name, or a name and a subject, from Java's arrays to a library call.
void nameCall(JNIEnv *env, jint handle, jbyteArray jname,
              zinq_status (*call)(zinqcmTransport, const char *))
{
    // Holds the text for the length of the library call. When the fetch fails, the library is not
    // called at all.
    Chars name(env);
    if (!name.fetch(jname)) return;
    qzjni_Ok(env, call(cmOf(handle), name.text()));
}

// Two-text form of nameCall. The || stops at the first failed fetch, so the subject is not read
// through JNI after the name has failed, when an exception may already be pending.
void nameSubjectCall(JNIEnv *env, jint handle, jbyteArray jname, jbyteArray jsubject,
                     zinq_status (*call)(zinqcmTransport, const char *, const char *))
{
    Chars name(env), subject(env);
    if (!name.fetch(jname) || !subject.fetch(jsubject)) return;
    qzjni_Ok(env, call(cmOf(handle), name.text(), subject.text()));
}

// The record and library id of a certified listener object; false with ZinqException 60 (or
// the error of reading `_jniptr`) pending.
bool listenerOf(JNIEnv *env, jobject listener, zinq_u32 *handle)
{
    // The lookup fills in the record as well, but the callers here need only the library id.
    qzjniEventData *record = nullptr;
    if (qzjni_FindEventRecord(env, listener, QZJNI_CMLISTENER, false, &record, handle)) return true;
    // An exception the lookup itself raised is kept, since it tells more than the general status;
    // the status is thrown only when nothing is pending. Either way the caller just returns on
    // false.
    if (!env->ExceptionCheck()) qzjni_ThrowZinqStatus(env, ZINQ_INVALID_EVENT);
    return false;
}

} // namespace

// ---- Certified transports ----

jint Java_com_quillix_zinq_ZinqImplCmTPortC_natCreate(JNIEnv *env, jobject, jint handle,
                                                     jbyteArray jcmname, jboolean jrequestOld,
                                                     jbyteArray jledgerName, jboolean jsyncLedger,
                                                     jbyteArray jrelayAgent)
{
    Chars name(env), relay(env), ledger(env);
    if (!name.fetch(jcmname) || !relay.fetch(jrelayAgent) || !ledger.fetch(jledgerName)) return 0;
    zinqcmTransport cm = 0;
    // Here the handle names the ordinary transport the certified one is built on, so it is cast to
    // zinqTransport and does not go through cmOf. The new certified handle arrives in cm.
    if (!qzjni_Ok(env, zinqcmTransport_Create(&cm, static_cast<zinqTransport>(handle), name.text(),
                                              jrequestOld == 1 ? ZINQ_TRUE : ZINQ_FALSE,
                                              ledger.text(), jsyncLedger == 1 ? ZINQ_TRUE : ZINQ_FALSE,
                                              relay.text())))
        return 0;
    return static_cast<jint>(cm);
}

// The trailing jint is not used; the handle alone names the transport.
void Java_com_quillix_zinq_ZinqImplCmTPortC_natDestroy(JNIEnv *env, jobject, jint handle, jint)
{
    qzjni_Ok(env, zinqcmTransport_Destroy(cmOf(handle)));
}

// Same contract as natDestroy, except that the work goes through the shared helper
// destroyExAndWait, whose status is reported in the same way.
void Java_com_quillix_zinq_ZinqImplCmTPortC_natDestroyEx(JNIEnv *env, jobject, jint handle, jint)
{
    qzjni_Ok(env, zinqjava::destroyExAndWait(cmOf(handle)));
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natCreateListener(JNIEnv *env, jobject, jint handle,
                                                             jobject listener, jint qHandle,
                                                             jbyteArray jsubject)
{
    // The subject is fetched into a stack buffer before the record is made, so a bad subject
    // returns with nothing to undo.
    char subject[QZJNI_SUBJECT_BUFFER];
    if (!qzjni_FetchSubject(env, jsubject, subject)) return;
    // The record has to exist before the listener, because it is the closure the library hands to
    // _cmListenCallback, and another thread may dispatch a message as soon as the listener is
    // created.
    qzjniEventData *record = qzjni_NewEventRecord(env, listener, QZJNI_CMLISTENER);
    if (record == nullptr) return;
    zinqcmEvent id = 0;
    const zinq_status s = zinqcmEvent_CreateListener(&id, static_cast<zinqQueue>(qHandle),
                                                     _cmListenCallback, cmOf(handle), subject, record);
    // Called on failure as well as success, with both the status and the id, so there must be no
    // early return between the create call and this line: the record would be left without an
    // owner.
    qzjni_EventCreated(env, listener, record, s, id);
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natDestroyListener(JNIEnv *env, jobject, jint,
                                                              jobject listener, jint jextra)
{
    // Any nonzero value from Java means cancel, not just 1.
    const zinq_bool cancel = jextra != 0 ? ZINQ_TRUE : ZINQ_FALSE;
    // The helper works from the listener object, which is why the transport handle is ignored. The
    // lambda supplies the certified destroy call for the id the helper passes, and captures cancel
    // by value.
    qzjni_DestroyEventObject(env, listener, QZJNI_CMLISTENER, [cancel](zinq_u32 id) {
        return zinqcmEvent_DestroyEx(id, cancel, _destroyCMListener);
    });
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natSetExplConfirm(JNIEnv *env, jobject, jobject listener)
{
    zinq_u32 id = 0;
    // False means an exception is already pending, so the native returns without adding another.
    if (!listenerOf(env, listener, &id)) return;
    qzjni_Ok(env, zinqcmEvent_SetExplicitConfirm(id));
}

// The lengths Java passes beside the arrays are not used: the arrays say how long they are.
void Java_com_quillix_zinq_ZinqImplCmTPortC_natConfirmMsg(JNIEnv *env, jobject, jobject jlistener,
                                                         jbyteArray jEnvBytes, jint,
                                                         jbyteArray jSendSubjectBytes,
                                                         jbyteArray jReplySubjectBytes)
{
    zinq_u32 id = 0;
    if (!listenerOf(env, jlistener, &id)) return;
    BuiltMsg m;
    // The message is rebuilt only to be confirmed, so no body is passed: the certified fields that
    // identify it are in the envelope. The listener was checked first, which spares the build when
    // there is no valid listener.
    if (qzjni_BuildMessage(env, &m.msg, jEnvBytes, nullptr, jSendSubjectBytes, jReplySubjectBytes) !=
        QZJNI_OK)
        return;
    qzjni_Ok(env, zinqcmEvent_ConfirmMsg(id, m.msg));
}

// This native and the three after it differ only in the library function they pass to nameCall or
// nameSubjectCall.
void Java_com_quillix_zinq_ZinqImplCmTPortC_natAllowListener(JNIEnv *env, jobject, jint handle,
                                                            jbyteArray jcmName)
{
    nameCall(env, handle, jcmName, zinqcmTransport_AllowListener);
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natDisallowListener(JNIEnv *env, jobject, jint handle,
                                                               jbyteArray jname)
{
    nameCall(env, handle, jname, zinqcmTransport_DisallowListener);
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natAddListener(JNIEnv *env, jobject, jint handle,
                                                          jbyteArray jcmName, jbyteArray jsubject)
{
    nameSubjectCall(env, handle, jcmName, jsubject, zinqcmTransport_AddListener);
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natRemoveListener(JNIEnv *env, jobject, jint handle,
                                                             jbyteArray jname, jbyteArray jsubject)
{
    nameSubjectCall(env, handle, jname, jsubject, zinqcmTransport_RemoveListener);
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natRemovePubState(JNIEnv *env, jobject, jint handle,
                                                             jbyteArray jsubject)
{
    Chars subject(env);
    if (!subject.fetch(jsubject)) return;
    qzjni_Ok(env, zinqcmTransport_RemoveSendState(cmOf(handle), subject.text()));
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natExpireMessages(JNIEnv *env, jobject, jint handle,
                                                             jbyteArray jsubject,
                                                             jlong sequenceNumber)
{
    Chars subject(env);
    if (!subject.fetch(jsubject)) return;
    // Java has no unsigned long, so the number crosses as a jlong and keeps its bits: -1 from Java
    // becomes 18446744073709551615 here.
    qzjni_Ok(env, zinqcmTransport_ExpireMessages(cmOf(handle), subject.text(),
                                                 static_cast<zinq_u64>(sequenceNumber)));
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natConnRelayAgent(JNIEnv *env, jobject, jint handle)
{
    qzjni_Ok(env, zinqcmTransport_ConnectToRelayAgent(cmOf(handle)));
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natDisconnRelayAgent(JNIEnv *env, jobject, jint handle)
{
    qzjni_Ok(env, zinqcmTransport_DisconnectFromRelayAgent(cmOf(handle)));
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natSyncLedger(JNIEnv *env, jobject, jint handle)
{
    qzjni_Ok(env, zinqcmTransport_SyncLedger(cmOf(handle)));
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natSetDefTimeLimit(JNIEnv *env, jobject, jint handle,
                                                              jdouble jTimeLimit)
{
    qzjni_Ok(env, zinqcmTransport_SetDefaultCMTimeLimit(cmOf(handle), jTimeLimit));
}

jdouble Java_com_quillix_zinq_ZinqImplCmTPortC_natGetDefTimeLimit(JNIEnv *env, jobject, jint handle)
{
    zinq_f64 limit = 0.0;
    // The 0.0 returned after a failed call is only a filler, not a limit that was read.
    if (!qzjni_Ok(env, zinqcmTransport_GetDefaultCMTimeLimit(cmOf(handle), &limit))) return 0.0;
    return limit;
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natSetPublisherInactivityDiscardInterval(JNIEnv *env,
                                                                                    jobject,
                                                                                    jint handle,
                                                                                    jint timeout)
{
    qzjni_Ok(env, zinqcmTransport_SetPublisherInactivityDiscardInterval(cmOf(handle), timeout));
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natReviewLedger(JNIEnv *env, jobject, jint handle,
                                                           jobject jcmtport, jobject jcallback,
                                                           jbyteArray jsubject, jobject jclosure)
{
    // Subject and callback are required and refused before the library is involved. The closure is
    // not checked, so null is allowed and reaches invokeReview as it is.
    if (jsubject == nullptr || jcallback == nullptr) {
        qzjni_ThrowZinqStatus(env, ZINQ_INVALID_ARG);
        return;
    }
    // qzjni_CallReview looks up invokeReview on ZinqCmTransport and calls it on this object. JNI
    // does not check that the object has that class, so it must be checked here.
    if (!zinqjava::requireInstance(env, jcmtport, kReviewTransport)) return;
    Chars subject(env);
    if (!subject.fetch(jsubject)) return;
    // Holds this thread's env and plain local references, without global ones. That is enough
    // because the callbacks run on this thread and end before this native returns.
    qzjniReviewData review{env, jcmtport, jcallback, jclosure};
    const zinq_status s =
        zinqcmTransport_ReviewLedger(cmOf(handle), _reviewLedger, subject.text(), &review);
    // What invokeReview raised stopped the review and is what the caller sees.
    if (env->ExceptionCheck()) return;
    // Reached only with no exception pending, so a Java exception from the callback is never
    // replaced by the library's status.
    qzjni_Ok(env, s);
}

// Returns the envelope as it stands after the send, or null when the message could not be built or
// sent. The body is not returned, as Java already has it.
jbyteArray Java_com_quillix_zinq_ZinqImplCmTPortC_natSend(JNIEnv *env, jobject, jint handle,
                                                         jbyteArray jMsgBytes, jint,
                                                         jbyteArray jEnvBytes, jint,
                                                         jbyteArray jSendSubject,
                                                         jbyteArray jReplySubject)
{
    BuiltMsg m;
    if (qzjni_BuildMessage(env, &m.msg, jEnvBytes, jMsgBytes, jSendSubject, jReplySubject) != QZJNI_OK)
        return nullptr;
    if (!qzjni_Ok(env, zinqcmTransport_Send(cmOf(handle), m.msg))) return nullptr;
    // The envelope now holds the certified fields the send added.
    jbyteArray envelope = nullptr;
    qzjni_BuildEnvelopeBytes(env, m.msg, &envelope);
    return envelope;
}

// Returns a two-element array: the reply at 0 and the request's envelope at 1. A timeout gives a
// null reply beside the envelope and no exception. When the library call fails otherwise, the
// array is still returned, but qzjni_Ok has handled the status first.
jobject Java_com_quillix_zinq_ZinqImplCmTPortC_natSendRequest(JNIEnv *env, jobject, jint handle,
                                                             jbyteArray jMsgBytes, jint,
                                                             jbyteArray jEnvBytes, jint,
                                                             jbyteArray jSendSubject,
                                                             jdouble jTimeout)
{
    BuiltMsg request;
    // No reply subject comes from Java for a request, so null is passed for it.
    if (qzjni_BuildMessage(env, &request.msg, jEnvBytes, jMsgBytes, jSendSubject, nullptr) != QZJNI_OK)
        return nullptr;
    jclass objectClass = qzjni_FindClass(env, "java/lang/Object");
    if (objectClass == nullptr) return nullptr;
    // Allocated before the request goes out, so running out of memory here returns with nothing
    // sent. Both elements start as null, and the paths without a reply rely on that for element 0.
    jobjectArray result = env->NewObjectArray(2, objectClass, nullptr);
    env->DeleteLocalRef(objectClass);
    if (result == nullptr) return nullptr;
    zinqMsg reply = nullptr;
    const zinq_status s = zinqcmTransport_SendRequest(cmOf(handle), request.msg, &reply, jTimeout);
    // Whatever came of it, Java gets the request's envelope as the call left it.
    jbyteArray envelope = nullptr;
    // The envelope is built before the status is looked at, so that the timeout and error paths
    // can return it too.
    if (qzjni_BuildEnvelopeBytes(env, request.msg, &envelope) != QZJNI_OK) {
        // The reply has no BuiltMsg around it, so a return from here on must destroy it by hand.
        if (reply != nullptr) zinqMsg_Destroy(reply);
        return nullptr;
    }
    env->SetObjectArrayElement(result, 1, envelope);
    // Tested ahead of qzjni_Ok because a request without an answer is a normal outcome and must
    // not raise an exception.
    if (s == ZINQ_TIMEOUT) return result;
    if (!qzjni_Ok(env, s)) return result;
    if (reply == nullptr) return result;
    jobject answer = nullptr;
    const qzjniStatus made = qzjni_CreateMsgObject(env, reply, &answer, 1);
    // Destroyed before the conversion result is tested, so that the reply is freed whether or not
    // the Java object could be made.
    zinqMsg_Destroy(reply);
    if (made != QZJNI_OK) return nullptr;
    env->SetObjectArrayElement(result, 0, answer);
    return result;
}

// ---- Distributed queue members ----

jint Java_com_quillix_zinq_ZinqImplCmTPortC_natCmdCreate(JNIEnv *env, jobject, jint handle,
                                                        jbyteArray jCmName, jint workerWeight,
                                                        jint workerTasks, jint schedulerWeight,
                                                        jdouble schedulerHeartbeat,
                                                        jdouble schedulerActivation)
{
    Chars name(env);
    if (!name.fetch(jCmName)) return 0;
    zinqcmTransport cm = 0;
    // As in natCreate, the handle is that of an ordinary transport. The scheduler weight must fit
    // 16 bits: the cast keeps only the low ones, so 65537 would arrive as 1.
    if (!qzjni_Ok(env, zinqcmTransport_CreateDistributedQueueEx(
                           &cm, static_cast<zinqTransport>(handle), name.text(),
                           static_cast<zinq_u32>(workerWeight), static_cast<zinq_u32>(workerTasks),
                           static_cast<zinq_u16>(schedulerWeight), schedulerHeartbeat,
                           schedulerActivation)))
        return 0;
    // A queue member is a zinqcmTransport too, so this handle goes through cmOf like one from
    // natCreate.
    return static_cast<jint>(cm);
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natCmdSetCompleteTime(JNIEnv *env, jobject, jint handle,
                                                                 jdouble completeTime)
{
    qzjni_Ok(env, zinqcmTransport_SetCompleteTime(cmOf(handle), completeTime));
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natCmdSetWorkerTasks(JNIEnv *env, jobject, jint handle,
                                                                jint workerTasks)
{
    // The library takes an unsigned count, so a negative jint arrives as a large one: -1 becomes
    // 4294967295. The other unsigned casts of queue settings behave alike.
    qzjni_Ok(env, zinqcmTransport_SetWorkerTasks(cmOf(handle), static_cast<zinq_u32>(workerTasks)));
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natCmdSetWorkerWeight(JNIEnv *env, jobject, jint handle,
                                                                 jint workerWeight)
{
    qzjni_Ok(env, zinqcmTransport_SetWorkerWeight(cmOf(handle), static_cast<zinq_u32>(workerWeight)));
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natCmdSetTaskBacklogLimitInBytes(JNIEnv *env, jobject,
                                                                            jint handle,
                                                                            jint byteLimit)
{
    // The second argument picks the unit of the limit: 1 for bytes here, 0 for messages in the
    // next native.
    qzjni_Ok(env, zinqcmTransport_SetTaskBacklogLimit(cmOf(handle), 1, static_cast<zinq_u32>(byteLimit)));
}

void Java_com_quillix_zinq_ZinqImplCmTPortC_natCmdSetTaskBacklogLimitInMessages(JNIEnv *env, jobject,
                                                                               jint handle,
                                                                               jint msgLimit)
{
    qzjni_Ok(env, zinqcmTransport_SetTaskBacklogLimit(cmOf(handle), 0, static_cast<zinq_u32>(msgLimit)));
}

jint Java_com_quillix_zinq_ZinqImplCmTPortC_natCmdGetUnassignedMessageCount(JNIEnv *env, jobject,
                                                                           jint handle)
{
    zinq_u32 count = 0;
    // Zero is also a genuine count, so the returned value alone does not tell a failed call from
    // an empty backlog.
    if (!qzjni_Ok(env, zinqcmTransport_GetUnassignedMessageCount(cmOf(handle), &count))) return 0;
    return static_cast<jint>(count);
}
