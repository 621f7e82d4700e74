// Natives of distributed queue members (libzinqcmq): thin calls on the id of the member's
// certified transport. A member is destroyed with ZinqCmTransport.zinqcmTransport_DestroyEx.
#include "com_quillix_zinq_ZinqCmQueueTransport.h"
#include "javanew/cmhandle.h"
#include "javanew/native.h"
#include "zinq/cmq.h"

using namespace zinqnative;

namespace {

// The limit types of zinqcmTransport_SetTaskBacklogLimit.
constexpr zinq_u32 kLimitInMessages = 0;
constexpr zinq_u32 kLimitInBytes = 1;

} // namespace

// The member name is checked as a subject before the library is called, so a malformed name
// creates nothing. Every failure ends in 0, which makes 0 the one answer that is not a member id.
jint Java_com_quillix_zinq_ZinqCmQueueTransport_zinqcmTransport_1CreateDistributedQueueEx(
    JNIEnv *env, jclass, jint transportId, jbyteArray cmNameBytes, jint cmNameBytesLength,
    jint workerWeight, jint workerTasks, jshort schedulerWeight, jdouble schedulerHeartbeat,
    jdouble schedulerActivation)
{
    Subject name;
    if (!fetchSubject(env, cmNameBytes, cmNameBytesLength, name)) return 0;
    zinqcmTransport cm = 0;
    // Java has no unsigned types, so weights and task counts cross by bit pattern: a weight of
    // 40000 arrives as the short -25536, and the cast to 16 unsigned bits gives 40000 back. No
    // range is checked here.
    if (!ok(env, zinqcmTransport_CreateDistributedQueueEx(
                     &cm, static_cast<zinqTransport>(transportId), name.text,
                     static_cast<zinq_u32>(workerWeight), static_cast<zinq_u32>(workerTasks),
                     static_cast<zinq_u16>(schedulerWeight), schedulerHeartbeat,
                     schedulerActivation)))
        return 0;
    // An id with its top bit set turns negative in Java. cmOf casts the same bits back, so callers
    // must compare with 0 and not test for a positive number.
    return static_cast<jint>(cm);
}

void Java_com_quillix_zinq_ZinqCmQueueTransport_zinqcmTransport_1SetCompleteTime(JNIEnv *env, jclass,
                                                                               jint id,
                                                                               jdouble completeTime)
{
    ok(env, zinqcmTransport_SetCompleteTime(cmOf(id), completeTime));
}

// Differs from the limit in messages only in the limit type passed. A negative limit is not
// refused here: -1 reaches the library as 4294967295.
void Java_com_quillix_zinq_ZinqCmQueueTransport_zinqcmTransport_1SetTaskBacklogLimitInBytes(
    JNIEnv *env, jclass, jint id, jint limitInBytes)
{
    ok(env, zinqcmTransport_SetTaskBacklogLimit(cmOf(id), kLimitInBytes,
                                                static_cast<zinq_u32>(limitInBytes)));
}

void Java_com_quillix_zinq_ZinqCmQueueTransport_zinqcmTransport_1SetTaskBacklogLimitInMessages(
    JNIEnv *env, jclass, jint id, jint limitInMessages)
{
    ok(env, zinqcmTransport_SetTaskBacklogLimit(cmOf(id), kLimitInMessages,
                                                static_cast<zinq_u32>(limitInMessages)));
}

void Java_com_quillix_zinq_ZinqCmQueueTransport_zinqcmTransport_1SetWorkerWeight(JNIEnv *env, jclass,
                                                                               jint id,
                                                                               jint workerWeight)
{
    ok(env, zinqcmTransport_SetWorkerWeight(cmOf(id), static_cast<zinq_u32>(workerWeight)));
}

void Java_com_quillix_zinq_ZinqCmQueueTransport_zinqcmTransport_1SetWorkerTasks(JNIEnv *env, jclass,
                                                                              jint id,
                                                                              jint workerTasks)
{
    ok(env, zinqcmTransport_SetWorkerTasks(cmOf(id), static_cast<zinq_u32>(workerTasks)));
}

jint Java_com_quillix_zinq_ZinqCmQueueTransport_zinqcmTransport_1GetUnassignedMessageCount(
    JNIEnv *env, jclass, jint id)
{
    // A 0 in Java means either no unassigned message or a failed call; only the outcome of ok
    // tells them apart. A count above 2147483647 would read as negative.
    zinq_u32 count = 0;
    if (!ok(env, zinqcmTransport_GetUnassignedMessageCount(cmOf(id), &count))) return 0;
    return static_cast<jint>(count);
}
