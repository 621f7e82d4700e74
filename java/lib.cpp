// Natives of the library as a whole (Zinq, ZinqImplC): start, the version handshake, open
// and close, dispatchers and timers; and ZinqImplThread.
#include <cstdio>
#include <cstdlib>

#include "com_quillix_zinq_Zinq.h"
#include "com_quillix_zinq_ZinqImplC.h"
#include "com_quillix_zinq_ZinqImplThread.h"
#include "java/qzjni.h"
#include "libqz/base/thread.h"

namespace {

// The layer's version as Java gets it: major, minor and update in one word.
constexpr jint kPackedVersion =
    QZJNI_VERSION_MAJOR << 16 | QZJNI_VERSION_MINOR << 8 | QZJNI_VERSION_UPDATE;

// The reason the classes of Java's version may not use this layer, or false when they may.
// Only the first mismatch is told: Java gets one exception.
bool versionMismatch(int major, int minor, char *text, size_t size)
{
    if (major != QZJNI_VERSION_MAJOR || minor != QZJNI_VERSION_MINOR) {
        snprintf(text, size,
                 "Version mismatch: zinqj shared library version %d.%d does not match version of "
                 ".JAR file %d.%d",
                 QZJNI_VERSION_MAJOR, QZJNI_VERSION_MINOR, major, minor);
        return true;
    }
    // A core library older than the classes.
    int coreMajor = 0, coreMinor = 0;
    const char *core = zinq_Version();
    if (core == nullptr || sscanf(core, "%d.%d", &coreMajor, &coreMinor) != 2) return false;
    if (major > coreMajor || (major == coreMajor && minor % 100 > coreMinor)) {
        snprintf(text, size,
                 "Version mismatch: libzinq version %d.%d does not match version of zinqj shared "
                 "library %d.%d",
                 coreMajor, coreMinor, major, minor);
        return true;
    }
    return false;
}

} // namespace

// ---- Zinq ----

void Java_com_quillix_zinq_Zinq_initLib(JNIEnv *env, jclass)
{
    if (qzjni_Init(env) == QZJNI_OK && _zinqThread_Init() == ZINQ_OK) return;
    env->ExceptionClear();
    env->FatalError("zinq: cannot initialize JNI environment. Threads initialization failed.");
}

// ---- ZinqImplC: the library ----

jint Java_com_quillix_zinq_ZinqImplC_natOpenLib(JNIEnv *env, jobject, jint major, jint minor, jint)
{
    // The update is not compared. After a mismatch the library stays closed.
    char text[256];
    if (versionMismatch(major, minor, text, sizeof text)) {
        qzjni_ThrowZinq(env, ZINQ_VERSION_MISMATCH, text);
        return kPackedVersion;
    }
    if (zinq_status s = zinq_Open(); s != ZINQ_OK) qzjni_ThrowZinqStatus(env, s);
    return kPackedVersion;
}

void Java_com_quillix_zinq_ZinqImplC_natCloseLib(JNIEnv *env, jobject)
{
    if (zinq_status s = zinq_Close(); s != ZINQ_OK) qzjni_ThrowZinqStatus(env, s);
}

// ---- Dispatchers ----

void Java_com_quillix_zinq_ZinqImplC_natCreateDisp(JNIEnv *env, jobject, jobject dispatcher,
                                                   jint queueHandle, jint groupHandle)
{
    auto *d = static_cast<qzjniDispData *>(calloc(1, sizeof(qzjniDispData)));
    if (d == nullptr) {
        qzjni_ThrowMemory(env);
        return;
    }
    if ((d->jobj = qzjni_CreateGlobalRef(env, dispatcher)) == nullptr) {
        free(d);
        return;
    }
    d->dispatchable = static_cast<zinq_u32>(queueHandle != 0 ? queueHandle : groupHandle);
    if (!qzjni_RegisterRecord(env, d, QZJNI_RECORD_DISPATCHER)) {
        env->DeleteGlobalRef(d->jobj);
        free(d);
        return;
    }
    if (qzjni_SetPtr(env, dispatcher, d) != QZJNI_OK) {
        qzjni_UnregisterRecord(d);
        env->DeleteGlobalRef(d->jobj);
        free(d);
        return;
    }
    qzjni_DispTakeThread(d);
}

void Java_com_quillix_zinq_ZinqImplC_natSignalDisp(JNIEnv *env, jobject, jobject dispatcher)
{
    qzjni_DispSignal(env, dispatcher);
}

void Java_com_quillix_zinq_ZinqImplC_natDestroyDisp(JNIEnv *env, jobject, jobject dispatcher)
{
    qzjni_DispDestroy(env, dispatcher);
}

// ---- Timers ----

void Java_com_quillix_zinq_ZinqImplC_natCreateTimer(JNIEnv *env, jobject, jobject timer,
                                                    jint qHandle, jdouble interval)
{
    qzjniEventData *record = qzjni_NewEventRecord(env, timer, QZJNI_TIMER);
    if (record == nullptr) return;
    zinqEvent id = 0;
    const zinq_status s = zinqEvent_CreateTimer(&id, static_cast<zinqQueue>(qHandle),
                                                _timerCallback, interval, record);
    qzjni_EventCreated(env, timer, record, s, id);
}

void Java_com_quillix_zinq_ZinqImplC_natDestroyTimer(JNIEnv *env, jobject, jobject timer)
{
    qzjni_DestroyEventObject(env, timer, QZJNI_TIMER,
                             [](zinq_u32 id) { return zinqEvent_DestroyEx(id, _destroyTimer); });
}

void Java_com_quillix_zinq_ZinqImplC_natResetInterval(JNIEnv *env, jobject, jobject timer,
                                                      jdouble interval)
{
    qzjniEventData *record = nullptr;
    zinq_u32 id = 0;
    if (!qzjni_FindEventRecord(env, timer, QZJNI_TIMER, false, &record, &id)) {
        if (!env->ExceptionCheck()) qzjni_ThrowZinqStatus(env, ZINQ_INVALID_EVENT);
        return;
    }
    if (zinq_status s = zinqEvent_ResetTimerInterval(id, interval); s != ZINQ_OK)
        qzjni_ThrowZinqStatus(env, s);
}

// ---- ZinqImplThread ----

void Java_com_quillix_zinq_ZinqImplThread_natRun(JNIEnv *, jobject, jbyteArray, jint)
{
    // The classes' threads need nothing of the natives.
}
