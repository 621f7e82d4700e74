// Natives of queues (ZinqImplQueueC) and queue groups (ZinqImplQGroupC), named by their ids.
// Their dispatch runs the callbacks of this layer, which call Java on the dispatching thread.
#include "com_quillix_zinq_ZinqImplQGroupC.h"
#include "com_quillix_zinq_ZinqImplQueueC.h"
#include "java/qzjni.h"

namespace {


// The result of a dispatch for Java: true when an event was dispatched, false when the wait ran
// out (50, no exception); another status raised. What a callback left pending for this thread
// (a failed look-up of the Java method) is what Java gets.
jboolean dispatched(JNIEnv *env, zinq_status s)
{
    // Checked before the status: a dispatch that succeeded still gives false when its callback
    // left an exception, and no second exception is raised on top of the first.
    if (env->ExceptionCheck()) return JNI_FALSE;
    if (s == ZINQ_OK) return JNI_TRUE;
    // A timeout falls through to false without an exception, which lets Java tell a quiet wait
    // from a failed one.
    if (s != ZINQ_TIMEOUT) qzjni_ThrowZinqStatus(env, s);
    return JNI_FALSE;
}

// One part of a queue's limit policy, 0 when it cannot be read.
struct LimitPolicy {
    zinqQueueLimitPolicy policy = ZINQQUEUE_DISCARD_NONE;
    zinq_u32 maxEvents = 0, discardAmount = 0;
};
// The three getters below each read the whole policy through this and keep one part. Three calls
// from Java are therefore three reads, and a natSetLimitPolicy in between can make their parts
// belong to different policies.
LimitPolicy limitPolicy(JNIEnv *env, jint handle)
{
    LimitPolicy p;
    // The status is not passed on to the getters: after a failure p goes back with whatever it
    // holds, normally its starting values.
    qzjni_Ok(env, zinqQueue_GetLimitPolicy(static_cast<zinqQueue>(handle), &p.policy, &p.maxEvents,
                                     &p.discardAmount));
    return p;
}

} // namespace

// ---- Queues ----

jint Java_com_quillix_zinq_ZinqImplQueueC_natCreateQueue(JNIEnv *env, jobject, jint defaultQueue)
{
    // A nonzero flag creates nothing and hands out the library's fixed id, which is why
    // natDestroyQueue has to recognise that id and leave it alone.
    if (defaultQueue != 0) return ZINQ_ID_DEFAULT_QUEUE;
    zinqQueue q = 0;
    // 0 stands for "no queue" when the create fails.
    return qzjni_Ok(env, zinqQueue_Create(&q)) ? static_cast<jint>(q) : 0;
}

void Java_com_quillix_zinq_ZinqImplQueueC_natDestroyQueue(JNIEnv *env, jobject, jint handle)
{
    // The default queue belongs to the library.
    if (handle == ZINQ_ID_DEFAULT_QUEUE) return;
    // No completion function and no closure: unlike a timer or a fault-tolerance member, a queue
    // has no record in this layer that would have to be freed afterwards.
    qzjni_Ok(env, zinqQueue_DestroyEx(static_cast<zinqQueue>(handle), nullptr, nullptr));
}

void Java_com_quillix_zinq_ZinqImplQueueC_natDispatch(JNIEnv *env, jobject, jint handle)
{
    // The untimed dispatch is the timed one with -1.0 as its timeout. The boolean is dropped
    // because Java's method returns nothing, but the call to dispatched is still needed: it turns
    // a failed status into an exception.
    dispatched(env, zinqQueue_TimedDispatch(static_cast<zinqQueue>(handle), -1.0));
}

jboolean Java_com_quillix_zinq_ZinqImplQueueC_natTimedDispatch(JNIEnv *env, jobject, jint handle,
                                                              jdouble timeout)
{
    // With a timeout of 0.5 and no event in that time, the status is ZINQ_TIMEOUT and Java gets
    // false; with an event it gets true; any other status gives false with an exception pending.
    return dispatched(env, zinqQueue_TimedDispatch(static_cast<zinqQueue>(handle), timeout));
}

jint Java_com_quillix_zinq_ZinqImplQueueC_natGetCount(JNIEnv *env, jobject, jint handle)
{
    zinq_u32 count = 0;
    // A failed read returns 0, the same number as an empty queue; only the status handed to
    // qzjni_Ok tells them apart.
    return qzjni_Ok(env, zinqQueue_GetCount(static_cast<zinqQueue>(handle), &count)) ? static_cast<jint>(count) : 0;
}

jint Java_com_quillix_zinq_ZinqImplQueueC_natGetPriority(JNIEnv *env, jobject, jint handle)
{
    zinq_u32 priority = 0;
    // priority starts at 0 so that a failed read does not return an indeterminate value.
    qzjni_Ok(env, zinqQueue_GetPriority(static_cast<zinqQueue>(handle), &priority));
    return static_cast<jint>(priority);
}

void Java_com_quillix_zinq_ZinqImplQueueC_natSetPriority(JNIEnv *env, jobject, jint handle,
                                                        jint priority)
{
    qzjni_Ok(env, zinqQueue_SetPriority(static_cast<zinqQueue>(handle), static_cast<zinq_u32>(priority)));
}

jint Java_com_quillix_zinq_ZinqImplQueueC_natGetLimitPolicy(JNIEnv *env, jobject, jint handle)
{
    // Reads all three parts and keeps the policy's number, which Java has to know by the library's
    // enum values.
    return static_cast<jint>(limitPolicy(env, handle).policy);
}

jint Java_com_quillix_zinq_ZinqImplQueueC_natGetMaxEvents(JNIEnv *env, jobject, jint handle)
{
    return static_cast<jint>(limitPolicy(env, handle).maxEvents);
}

jint Java_com_quillix_zinq_ZinqImplQueueC_natGetDiscardAmount(JNIEnv *env, jobject, jint handle)
{
    return static_cast<jint>(limitPolicy(env, handle).discardAmount);
}

void Java_com_quillix_zinq_ZinqImplQueueC_natSetLimitPolicy(JNIEnv *env, jobject, jint handle,
                                                           jint policy, jint maxEvents,
                                                           jint discardAmount)
{
    // All three parts are replaced by one call, so a caller who wants to change one has to pass
    // the other two again. The policy number is cast as it stands: Java's constants must equal
    // those of zinqQueueLimitPolicy.
    qzjni_Ok(env, zinqQueue_SetLimitPolicy(static_cast<zinqQueue>(handle),
                                     static_cast<zinqQueueLimitPolicy>(policy),
                                     static_cast<zinq_u32>(maxEvents),
                                     static_cast<zinq_u32>(discardAmount)));
}

void Java_com_quillix_zinq_ZinqImplQueueC_natSetName(JNIEnv *env, jobject, jint handle,
                                                    jbyteArray jname)
{
    // Owns the C text for the length of this native; the name given to the library points into it.
    qzjni::Chars name(env);
    if (!name.fetch(jname)) return;
    qzjni_Ok(env, zinqQueue_SetName(static_cast<zinqQueue>(handle), name.text()));
}

// ---- Queue groups ----

jint Java_com_quillix_zinq_ZinqImplQGroupC_natCreate(JNIEnv *env, jobject)
{
    zinqQueueGroup g = 0;
    // As for queues, 0 stands for a group that could not be created.
    return qzjni_Ok(env, zinqQueueGroup_Create(&g)) ? static_cast<jint>(g) : 0;
}

void Java_com_quillix_zinq_ZinqImplQGroupC_natDestroy(JNIEnv *env, jobject, jint handle)
{
    qzjni_Ok(env, zinqQueueGroup_Destroy(static_cast<zinqQueueGroup>(handle)));
}

void Java_com_quillix_zinq_ZinqImplQGroupC_natAdd(JNIEnv *env, jobject, jint handle, jint queueHandle)
{
    // Both handles are plain ints in Java, so nothing but their order tells them apart: the group
    // first, then the queue.
    qzjni_Ok(env, zinqQueueGroup_Add(static_cast<zinqQueueGroup>(handle), static_cast<zinqQueue>(queueHandle)));
}

void Java_com_quillix_zinq_ZinqImplQGroupC_natRemove(JNIEnv *env, jobject, jint handle,
                                                    jint queueHandle)
{
    qzjni_Ok(env, zinqQueueGroup_Remove(static_cast<zinqQueueGroup>(handle),
                                  static_cast<zinqQueue>(queueHandle)));
}

void Java_com_quillix_zinq_ZinqImplQGroupC_natDispatch(JNIEnv *env, jobject, jint handle)
{
    // Same as a queue's untimed dispatch: -1.0 as the timeout, the boolean dropped, a failed
    // status still raised.
    dispatched(env, zinqQueueGroup_TimedDispatch(static_cast<zinqQueueGroup>(handle), -1.0));
}

jboolean Java_com_quillix_zinq_ZinqImplQGroupC_natTimedDispatch(JNIEnv *env, jobject, jint handle,
                                                               jdouble timeout)
{
    // Gives the same three outcomes as a queue's timed dispatch, as both go through dispatched.
    return dispatched(env, zinqQueueGroup_TimedDispatch(static_cast<zinqQueueGroup>(handle), timeout));
}
