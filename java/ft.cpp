// Natives of fault-tolerance members and monitors (ZinqFtMember, ZinqFtMonitor): the record in
// the object's `_jniptr` is the library's closure; callbacks call the object's invoke(int) on
// the dispatching thread, each action on its own (a prepare and an activate are two calls).
#include "com_quillix_zinq_ZinqFtMember.h"
#include "com_quillix_zinq_ZinqFtMonitor.h"
#include "java/qzjni.h"
#include "zinq/ft.h"

using qzjni::Chars;

namespace {

// Kinds of qzjni_CallFtInvoke.
constexpr int kMember = 0;
constexpr int kMonitor = 1;

// The closure is the record that natCreate gave to the library, and its jobj is the Java object
// whose invoke(int) is called. The member id and the group name stay here: Java gets only the
// action's number.
void _ftMemberCallback(zinqftMember, const char *, zinqftAction action, void *closure)
{
    if (closure == nullptr) return;
    qzjni_CallFtInvoke(kMember, static_cast<qzjniEventData *>(closure)->jobj, static_cast<jint>(action));
}

// Takes the same path as the member's callback, but the int for Java is a count of active members
// and not an action.
void _ftMonitorCallback(zinqftMonitor, const char *, zinq_u32 numActiveMembers, void *closure)
{
    if (closure == nullptr) return;
    qzjni_CallFtInvoke(kMonitor, static_cast<qzjniEventData *>(closure)->jobj,
                       static_cast<jint>(numActiveMembers));
}

// Handed to zinqftMember_DestroyEx as its completion function. The record is freed from here and
// not in natDestroy itself, because _ftMemberCallback reads jobj out of it through the closure.
void _destroyFtMember(zinqftMember member, void *closure)
{
    qzjni_DestroyEvent(member, closure, QZJNI_FTMEMBER);
}

void _destroyFtMonitor(zinqftMonitor monitor, void *closure)
{
    qzjni_DestroyEvent(monitor, closure, QZJNI_FTMONITOR);
}

} // namespace

void Java_com_quillix_zinq_ZinqFtMember_natCreate(JNIEnv *env, jobject self, jint tportc, jint queuec,
                                                 jbyteArray jGroupName, jint jWeight,
                                                 jint jActiveGoal, jdouble jHeartbeat,
                                                 jdouble jPreparation, jdouble jActivation)
{
    // Holds the C text of the group name until the native returns. It is fetched before the record
    // is made, so a failed fetch leaves nothing to undo.
    Chars group(env);
    if (!group.fetch(jGroupName)) return;
    // The record has to exist before the create call, as its address is the closure that callbacks
    // will be given.
    qzjniEventData *record = qzjni_NewEventRecord(env, self, QZJNI_FTMEMBER);
    if (record == nullptr) return;
    zinqftMember id = 0;
    const zinq_status s = zinqftMember_Create(
        &id, static_cast<zinqQueue>(queuec), _ftMemberCallback, static_cast<zinqTransport>(tportc),
        group.text(), static_cast<zinq_u16>(jWeight), static_cast<zinq_u16>(jActiveGoal),
        jHeartbeat, jPreparation, jActivation, record);
    // Status and id go on together, so a failed create is settled there as well; id is still 0 if
    // the library did not set it.
    qzjni_EventCreated(env, self, record, s, id);
}

void Java_com_quillix_zinq_ZinqFtMember_natDestroy(JNIEnv *env, jobject self)
{
    // The lambda captures nothing: it gets the library's id as its argument and adds this kind's
    // completion function.
    qzjni_DestroyEventObject(env, self, QZJNI_FTMEMBER,
                             [](zinq_u32 id) { return zinqftMember_DestroyEx(id, _destroyFtMember); });
}

void Java_com_quillix_zinq_ZinqFtMember_natSetWeight(JNIEnv *env, jobject self, jint jWeight)
{
    qzjniEventData *record = nullptr;
    zinq_u32 id = 0;
    if (!qzjni_FindEventRecord(env, self, QZJNI_FTMEMBER, false, &record, &id)) {
        // An exception left by the look-up is kept. Only when it found no record without raising
        // anything does Java get ZINQ_INVALID_EVENT.
        if (!env->ExceptionCheck()) qzjni_ThrowZinqStatus(env, ZINQ_INVALID_EVENT);
        return;
    }
    qzjni_Ok(env, zinqftMember_SetWeight(id, static_cast<zinq_u16>(jWeight)));
}

void Java_com_quillix_zinq_ZinqFtMonitor_natCreate(JNIEnv *env, jobject self, jint tportc,
                                                  jint queuec, jbyteArray jGroupName,
                                                  jdouble jLostInterval)
{
    Chars group(env);
    if (!group.fetch(jGroupName)) return;
    qzjniEventData *record = qzjni_NewEventRecord(env, self, QZJNI_FTMONITOR);
    if (record == nullptr) return;
    zinqftMonitor id = 0;
    // Queue comes before the callback and transport after it, while Java passes the transport
    // first. Both arrive as plain ints, so only the casts show which is which.
    const zinq_status s = zinqftMonitor_Create(&id, static_cast<zinqQueue>(queuec), _ftMonitorCallback,
                                               static_cast<zinqTransport>(tportc), group.text(),
                                               jLostInterval, record);
    qzjni_EventCreated(env, self, record, s, id);
}

void Java_com_quillix_zinq_ZinqFtMonitor_natDestroy(JNIEnv *env, jobject self)
{
    // As for members, the record is released through the completion function, here the monitor's.
    qzjni_DestroyEventObject(env, self, QZJNI_FTMONITOR,
                             [](zinq_u32 id) { return zinqftMonitor_DestroyEx(id, _destroyFtMonitor); });
}
