// Messages across the older Java layer: a native message becomes a Java ZinqMsg of four byte
// arrays (data image, send subject, reply subject, envelope), and such arrays become a native
// message for the length of one native call.
#include <cstdlib>
#include <mutex>

#include "com_quillix_zinq_ZinqMsg.h"
#include "java/envelope.h"
#include "java/qzjni.h"
#include "libqz/msg/envelope.h"

// Guarded by gMsgIdsLock: a replacement deletes the class reference it replaces, so a reader
// takes a local reference under the lock. No JNI call that may run Java code is made under it
// (loading ZinqMsg may run its initialiser, which may call initMsgIDs).
jclass msgClass = nullptr;
jmethodID msgConstructor = nullptr;

namespace {

constexpr char kMsgClass[] = "com/quillix/zinq/ZinqMsg";
constexpr char kMsgConstructor[] = "([B[B[B[B)V";

std::mutex gMsgIdsLock;

// Makes (class, constructor) the cached pair; the class reference replaced is deleted.
void cacheMsgIds(JNIEnv *env, jclass global, jmethodID ctor)
{
    jclass old;
    {
        std::lock_guard<std::mutex> lock(gMsgIdsLock);
        old = msgClass;
        msgClass = global;
        msgConstructor = ctor;
    }
    if (old != nullptr && old != global) env->DeleteGlobalRef(old);
}

// A local reference of the message class and its constructor, found and cached when nothing is
// cached yet; false with an exception pending.
bool msgIds(JNIEnv *env, jclass *cls, jmethodID *ctor)
{
    {
        std::lock_guard<std::mutex> lock(gMsgIdsLock);
        if (msgClass != nullptr && msgConstructor != nullptr) {
            *cls = static_cast<jclass>(env->NewLocalRef(msgClass));
            *ctor = msgConstructor;
            return *cls != nullptr;
        }
    }
    jclass local = qzjni_FindClass(env, kMsgClass);
    if (local == nullptr) return false;
    jmethodID id = qzjni_GetMethodId(env, local, "<init>", kMsgConstructor);
    jclass global = id != nullptr ? qzjni_CreateGlobalClassRef(env, local) : nullptr;
    if (global == nullptr) {
        env->DeleteLocalRef(local);
        return false;
    }
    cacheMsgIds(env, global, id);
    *cls = local;
    *ctor = id;
    return true;
}


// The subject of a message as Java bytes: null when it has none; false with an error pending.
bool subjectBytes(JNIEnv *env, zinq_status found, const char *subject, jbyteArray *out)
{
    *out = nullptr;
    if (found != ZINQ_OK || subject == nullptr) return true;
    *out = qzjni_CharsToBytes(env, subject);
    return *out != nullptr;
}

// A heap copy of a Java array; null with OutOfMemoryError (or the VM's error) pending.
zinq_u8 *copyOf(JNIEnv *env, jbyteArray bytes, jsize *length)
{
    *length = env->GetArrayLength(bytes);
    auto *copy = static_cast<zinq_u8 *>(malloc(*length > 0 ? static_cast<size_t>(*length) : 1));
    if (copy == nullptr) {
        qzjni_ThrowMemory(env);
        return nullptr;
    }
    env->GetByteArrayRegion(bytes, 0, *length, reinterpret_cast<jbyte *>(copy));
    if (env->ExceptionCheck()) {
        free(copy);
        return nullptr;
    }
    return copy;
}

// Sets a subject given as Java bytes with the setter; a subject of 258 bytes or more is
// refused with status 20 before the library sees it.
bool setSubject(JNIEnv *env, zinqMsg msg, jbyteArray bytes,
                zinq_status (*setter)(zinqMsg, const char *))
{
    if (bytes == nullptr) return true;
    char subject[QZJNI_SUBJECT_BUFFER];
    return qzjni_FetchSubject(env, bytes, subject) && qzjni_Ok(env, setter(msg, subject));
}

} // namespace

qzjniStatus qzjni_CreateMsgObject(JNIEnv *env, zinqMsg msg, jobject *result, int withEnvelope) noexcept
{
    *result = nullptr;
    const void *image = nullptr;
    zinq_u32 size = 0;
    if (!qzjni_Ok(env, zinqMsg_GetByteSize(msg, &size)) || !qzjni_Ok(env, zinqMsg_GetAsBytes(msg, &image)))
        return QZJNI_EXCEPTION;
    jbyteArray data = qzjni_CharsWithLenToBytes(env, static_cast<const char *>(image),
                                                static_cast<jsize>(size));
    if (data == nullptr) return QZJNI_EXCEPTION;
    const char *send = nullptr, *reply = nullptr;
    const zinq_status sendFound = zinqMsg_GetSendSubject(msg, &send);
    const zinq_status replyFound = zinqMsg_GetReplySubject(msg, &reply);
    jbyteArray sendBytes = nullptr, replyBytes = nullptr, envelope = nullptr;
    jclass cls = nullptr;
    jmethodID ctor = nullptr;
    qzjniStatus s = QZJNI_EXCEPTION;
    if (subjectBytes(env, sendFound, send, &sendBytes) &&
        subjectBytes(env, replyFound, reply, &replyBytes) &&
        (withEnvelope != 1 || qzjni_BuildEnvelopeBytes(env, msg, &envelope) == QZJNI_OK) &&
        msgIds(env, &cls, &ctor)) {
        *result = env->NewObject(cls, ctor, data, sendBytes, replyBytes, envelope);
        if (*result != nullptr)
            s = QZJNI_OK;
        else if (!env->ExceptionCheck())
            qzjni_ThrowErrorEx(env, "JNI failure: can not create object of class", kMsgClass);
    }
    for (jobject local : {static_cast<jobject>(cls), static_cast<jobject>(data),
                          static_cast<jobject>(sendBytes), static_cast<jobject>(replyBytes),
                          static_cast<jobject>(envelope)})
        if (local != nullptr) env->DeleteLocalRef(local);
    return s;
}

qzjniStatus qzjni_GetEnvelopeFields(JNIEnv *env, zinqMsg *result, zinqMsg msg) noexcept
{
    *result = nullptr;
    zinqMsg fields = nullptr;
    if (zinq_status s = zinqMsg_Create(&fields); s != ZINQ_OK) {
        qzjni_ThrowZinqStatusEx(env, s, "Could not create zinqMsg");
        return QZJNI_EXCEPTION;
    }
    if (!qzjni_Ok(env, qzjni::envelopeFieldsOf(msg, fields))) {
        zinqMsg_Destroy(fields);
        return QZJNI_EXCEPTION;
    }
    *result = fields;
    return QZJNI_OK;
}

qzjniStatus qzjni_BuildEnvelopeBytes(JNIEnv *env, zinqMsg msg, jbyteArray *result) noexcept
{
    *result = nullptr;
    zinqMsg fields = nullptr;
    if (qzjni_GetEnvelopeFields(env, &fields, msg) != QZJNI_OK) return QZJNI_EXCEPTION;
    const void *image = nullptr;
    zinq_u32 size = 0;
    if (qzjni_Ok(env, zinqMsg_GetByteSize(fields, &size)) && qzjni_Ok(env, zinqMsg_GetAsBytes(fields, &image)))
        *result = qzjni_CharsWithLenToBytes(env, static_cast<const char *>(image),
                                            static_cast<jsize>(size));
    zinqMsg_Destroy(fields);
    return *result != nullptr ? QZJNI_OK : QZJNI_EXCEPTION;
}

qzjniStatus qzjni_SetEnvelopeFields(JNIEnv *env, jbyteArray envelope, zinqMsg msg) noexcept
{
    if (envelope == nullptr) return QZJNI_OK;
    jsize length = 0;
    zinq_u8 *copy = copyOf(env, envelope, &length);
    if (copy == nullptr) return QZJNI_EXCEPTION;
    const zinq_status s = qzjni::mergeEnvelope(msg, copy, static_cast<size_t>(length));
    free(copy);
    return qzjni_Ok(env, s) ? QZJNI_OK : QZJNI_EXCEPTION;
}

qzjniStatus qzjni_BuildMessage(JNIEnv *env, zinqMsg *result, jbyteArray envelope, jbyteArray data,
                               jbyteArray sendSubject, jbyteArray replySubject) noexcept
{
    *result = nullptr;
    zinqMsg msg = nullptr;
    if (data != nullptr) {
        jsize length = 0;
        zinq_u8 *copy = copyOf(env, data, &length);
        if (copy == nullptr) return QZJNI_EXCEPTION;
        // The library reads as many bytes as the image's size word says.
        const zinq_status s = qzjni::imageFits(copy, static_cast<size_t>(length))
                                  ? zinqMsg_CreateFromBytes(&msg, copy)
                                  : ZINQ_CORRUPT_MSG;
        free(copy);
        if (!qzjni_Ok(env, s)) return QZJNI_EXCEPTION;
    } else {
        zinq_status s = zinqMsg_Create(&msg);
        if (s == ZINQ_OK && (s = _zinqMsg_PrepareEnvelope(msg)) != ZINQ_OK) zinqMsg_Destroy(msg);
        if (!qzjni_Ok(env, s)) return QZJNI_EXCEPTION;
    }
    if (qzjni_SetEnvelopeFields(env, envelope, msg) != QZJNI_OK ||
        !setSubject(env, msg, sendSubject, zinqMsg_SetSendSubject) ||
        !setSubject(env, msg, replySubject, zinqMsg_SetReplySubject)) {
        zinqMsg_Destroy(msg);
        return QZJNI_EXCEPTION;
    }
    *result = msg;
    return QZJNI_OK;
}

void Java_com_quillix_zinq_ZinqMsg_initMsgIDs(JNIEnv *env, jclass cls)
{
    jclass found = qzjni_FindClass(env, kMsgClass);
    if (found == nullptr) return;
    jclass global = qzjni_CreateGlobalClassRef(env, found);
    env->DeleteLocalRef(found);
    if (global == nullptr) return;
    // The constructor of the class the VM passes in.
    jmethodID ctor = qzjni_GetMethodId(env, cls, "<init>", kMsgConstructor);
    if (ctor == nullptr) {
        env->DeleteGlobalRef(global);
        return;
    }
    cacheMsgIds(env, global, ctor);
}
