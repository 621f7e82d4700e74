// Natives of fault-tolerance members and monitors (libzinqft). Their callbacks run inside a
// timed dispatch of a Java thread and park the Java object and the action or count in that
// thread's keys; the static getters collect them.
//
// The Java object is a closure of this layer (javanew/native.h) whose global reference goes
// in the destroy's completion, once no callback of the member or monitor can run, and only
// when no parked result still holds it: a dispatch never hands Java a deleted reference.
#include <cstdlib>

#include "com_quillix_zinq_ZinqFtMember.h"
#include "com_quillix_zinq_ZinqFtMonitor.h"
#include "javanew/native.h"
#include "zinq/ft.h"

using namespace zinqnative;

namespace {

// Replaces the thread's cell in `key` by `value`, freeing the old; false without memory.
bool storeCell(_zinqThreadLocal key, zinq_i32 value)
{
    auto *cell = static_cast<zinq_i32 *>(malloc(sizeof(zinq_i32)));
    if (cell == nullptr) return false;
    *cell = value;
    void *old = nullptr;
    if (_zinqThreadLocal_Get(key, &old) != ZINQ_OK) old = nullptr;
    if (_zinqThreadLocal_Set(key, cell) != ZINQ_OK) {
        free(cell);
        return false;
    }
    free(old);
    return true;
}

// The value of the thread's cell in `key` (0 without one); the cell goes.
jint takeCell(JNIEnv *env, _zinqThreadLocal key)
{
    if (!ready(env)) return 0;
    void *cell = nullptr;
    if (_zinqThreadLocal_Get(key, &cell) != ZINQ_OK || cell == nullptr) return 0;
    _zinqThreadLocal_Set(key, nullptr);
    const jint value = *static_cast<zinq_i32 *>(cell);
    free(cell);
    return value;
}

// A prepare followed by an activate within one dispatch reaches Java as one action
// (ZINQFT_PREPARE_AND_ACTIVATE); any other pair keeps only the later action.
void ftMemberCallback(zinqftMember, const char *, zinqftAction action, void *closure)
{
    parkClosure(static_cast<JavaClosure *>(closure));
    void *cell = nullptr;
    if (_zinqThreadLocal_Get(_actionThreadKey, &cell) == ZINQ_OK && cell != nullptr) {
        auto *pending = static_cast<zinq_i32 *>(cell);
        *pending = (*pending == ZINQFT_PREPARE_TO_ACTIVATE && action == ZINQFT_ACTIVATE)
                       ? ZINQFT_PREPARE_AND_ACTIVATE
                       : action;
        return;
    }
    storeCell(_actionThreadKey, action);
}

void ftMonitorCallback(zinqftMonitor, const char *, zinq_u32 numActiveMembers, void *closure)
{
    parkClosure(static_cast<JavaClosure *>(closure));
    storeCell(_activeMembersThreadKey, static_cast<zinq_i32>(numActiveMembers));
}

void memberDestroyed(zinqftMember, void *closure)
{
    if (closure != nullptr) closureDrop(nullptr, static_cast<JavaClosure *>(closure));
}

void monitorDestroyed(zinqftMonitor, void *closure)
{
    if (closure != nullptr) closureDrop(nullptr, static_cast<JavaClosure *>(closure));
}

// The closure of a Java object about to become a member or monitor; null with OutOfMemoryError.
JavaClosure *newClosure(JNIEnv *env, jobject self, MadeKind kind, const char *text)
{
    if (!ready(env)) return nullptr;
    JavaClosure *c = closureCreate(env, self, kind);
    if (c == nullptr) throwOutOfMemory(env, text);
    return c;
}

zinq_status destroyMember(zinq_u32 id)
{
    return zinqftMember_DestroyEx(static_cast<zinqftMember>(id), memberDestroyed);
}

zinq_status destroyMonitor(zinq_u32 id)
{
    return zinqftMonitor_DestroyEx(static_cast<zinqftMonitor>(id), monitorDestroyed);
}

} // namespace

// ---- Members ----

jint Java_com_quillix_zinq_ZinqFtMember_zinqftMember_1Create(
    JNIEnv *env, jobject self, jint queueId, jint transportId, jbyteArray groupNameBytes,
    jint groupNameBytesLength, jint weight, jint activeGoal, jdouble heartbeatInterval,
    jdouble preparationInterval, jdouble activationInterval)
{
    Subject group;
    if (!fetchSubject(env, groupNameBytes, groupNameBytesLength, group)) return 0;
    constexpr char kOom[] = "Cannot allocate memory for Fault Tolerance member reference.";
    JavaClosure *c = newClosure(env, self, ZINQNATIVE_MADE_FT_MEMBER, kOom);
    if (c == nullptr) return 0;
    zinqftMember id = 0;
    zinq_status s = zinqftMember_Create(
        &id, static_cast<zinqQueue>(queueId), ftMemberCallback,
        static_cast<zinqTransport>(transportId), group.text, static_cast<zinq_u16>(weight),
        static_cast<zinq_u16>(activeGoal), heartbeatInterval, preparationInterval,
        activationInterval, c);
    return made(env, s, id, c, kOom, destroyMember);
}

void Java_com_quillix_zinq_ZinqFtMember_zinqftMember_1Destroy(JNIEnv *env, jclass, jint memberId)
{
    destroyMade(env, ZINQNATIVE_MADE_FT_MEMBER, memberId, destroyMember);
}

void Java_com_quillix_zinq_ZinqFtMember_zinqftMember_1SetWeight(JNIEnv *env, jclass, jint memberId,
                                                              jint weight)
{
    ok(env, zinqftMember_SetWeight(static_cast<zinqftMember>(memberId), static_cast<zinq_u16>(weight)));
}

jint Java_com_quillix_zinq_ZinqFtMember_getDispatchedAction(JNIEnv *env, jclass)
{
    return takeCell(env, _actionThreadKey);
}

// ---- Monitors ----

jint Java_com_quillix_zinq_ZinqFtMonitor_zinqftMonitor_1Create(JNIEnv *env, jobject self,
                                                             jint queueId, jint transportId,
                                                             jbyteArray groupNameBytes,
                                                             jint groupNameBytesLength,
                                                             jdouble lostInterval)
{
    Subject group;
    if (!fetchSubject(env, groupNameBytes, groupNameBytesLength, group)) return 0;
    constexpr char kOom[] = "Cannot allocate memory for Fault Tolerance monitor reference.";
    JavaClosure *c = newClosure(env, self, ZINQNATIVE_MADE_FT_MONITOR, kOom);
    if (c == nullptr) return 0;
    zinqftMonitor id = 0;
    zinq_status s = zinqftMonitor_Create(&id, static_cast<zinqQueue>(queueId), ftMonitorCallback,
                                         static_cast<zinqTransport>(transportId), group.text,
                                         lostInterval, c);
    return made(env, s, id, c, kOom, destroyMonitor);
}

void Java_com_quillix_zinq_ZinqFtMonitor_zinqftMonitor_1Destroy(JNIEnv *env, jclass, jint monitorId)
{
    destroyMade(env, ZINQNATIVE_MADE_FT_MONITOR, monitorId, destroyMonitor);
}

jint Java_com_quillix_zinq_ZinqFtMonitor_getActiveMembersCount(JNIEnv *env, jclass)
{
    return takeCell(env, _activeMembersThreadKey);
}
