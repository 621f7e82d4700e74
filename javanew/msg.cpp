// Message natives: a message as a whole (creation, wire bytes, subjects, text form, the field
// directory, removal, application types, the delivering event) and its in-place byte view.
#include <cstdlib>

#include "com_quillix_zinq_ZinqMsg.h"
#include "com_quillix_zinq_ZinqMsgView.h"
#include "javanew/msgnative.h"
#include "libqz/msg/msgfield.h"

using namespace zinqnative;

// ---- Creation and lifetime ----

jlong Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Create(JNIEnv *, jclass)
{
    // Failure is answered with a zero handle and no exception, so the Java caller has to test the
    // result itself; the other creating natives below raise a status before they return 0.
    zinqMsg m = nullptr;
    return zinqMsg_Create(&m) == ZINQ_OK ? fromMsg(m) : 0;
}

// Builds a message from a wire image in three steps: the Java length is held against the array,
// the image's leading size word against that length, and only then is the array pinned and handed
// to the library, which is given a pointer and no length. Each refusal leaves an exception pending
// and returns 0.
jlong Java_com_quillix_zinq_ZinqMsg_zinqMsg_1CreateFromBytes(JNIEnv *env, jclass,
                                                            jbyteArray messageBytes,
                                                            jint messageBytesLength)
{
    // The image's own size word is checked against what Java says it gave and what the array
    // holds, so the library never reads past the array.
    if (!checkLength(env, messageBytes, messageBytesLength)) return 0;
    // Eight bytes is the least an image may have, so the four-byte read below stays inside the
    // array. A null array with length 0 passes checkLength and is turned away here, before
    // anything touches it.
    if (messageBytesLength < 8) {
        throwStatus(env, ZINQ_CORRUPT_MSG);
        return 0;
    }
    // Four bytes are copied out rather than read through a pin, so a bad size word is refused
    // before the whole array is pinned.
    jbyte head[4];
    env->GetByteArrayRegion(messageBytes, 0, 4, head);
    // The size word is big-endian: bytes 00 00 01 2C give 1 * 256 + 44 = 300. A jbyte is signed,
    // so each one goes through zinq_u8 first; widened directly, 0x80 would become 0xffffff80 and
    // its sign bits would spoil the higher bytes in the OR.
    const zinq_u32 size = (static_cast<zinq_u32>(static_cast<zinq_u8>(head[0])) << 24) |
                          (static_cast<zinq_u32>(static_cast<zinq_u8>(head[1])) << 16) |
                          (static_cast<zinq_u32>(static_cast<zinq_u8>(head[2])) << 8) |
                          static_cast<zinq_u32>(static_cast<zinq_u8>(head[3]));
    // The size may be below the given length but not above it: with a length of 100, a size word
    // of 60 passes and 300 is refused. The cast to unsigned loses nothing, as the length is at
    // least 8 here.
    if (size < 8 || size > static_cast<zinq_u32>(messageBytesLength)) {
        throwStatus(env, ZINQ_CORRUPT_MSG);
        return 0;
    }
    zinqMsg m = nullptr;
    // Declared outside the block so that the status outlives the pin: throwStatus creates a Java
    // object, and that has to wait until the array is released.
    zinq_status s;
    {
        Pinned<jbyteArray, jbyte> bytes(env, messageBytes);
        // Without the bytes the library is never called; the failed pin is cleared first, then
        // reported as OutOfMemoryError.
        if (bytes.get() == nullptr) {
            bytes.clearFailure();
            throwOutOfMemory(env, "Cannot allocate memory for message bytes.");
            return 0;
        }
        s = zinqMsg_CreateFromBytes(&m, bytes.get());
    }
    // By now the pin's scope has ended, so raising through JNI is allowed again.
    if (s != ZINQ_OK) {
        throwStatus(env, s);
        return 0;
    }
    return fromMsg(m);
}

// Unlike the plain create, a failed copy raises its status; the 0 returned with it is only a
// filler that Java does not see.
jlong Java_com_quillix_zinq_ZinqMsg_zinqMsg_1CreateCopy(JNIEnv *env, jclass, jlong handle, jobject)
{
    zinqMsg copy = nullptr;
    if (!ok(env, zinqMsg_CreateCopy(toMsg(handle), &copy))) return 0;
    return fromMsg(copy);
}

jlong Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetEnvelope(JNIEnv *env, jclass, jlong handle, jobject)
{
    zinqMsg envelope = nullptr;
    if (!ok(env, zinqMsg_GetEnvelope(toMsg(handle), &envelope))) return 0;
    return fromMsg(envelope);
}

// Messages that arrive through a dispatch were already detached by parkDelivery when they were
// parked; this is the explicit request from Java for any other handle.
void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Detach(JNIEnv *env, jclass, jlong handle)
{
    ok(env, zinqMsg_Detach(toMsg(handle)));
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Destroy(JNIEnv *, jclass, jlong handle, jobject)
{
    // A message the library still owns refuses; that is no error for Java.
    zinqMsg_Destroy(toMsg(handle));
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Reset(JNIEnv *env, jclass, jlong handle, jobject)
{
    ok(env, zinqMsg_Reset(toMsg(handle)));
}

// ---- Wire bytes and text ----

jint Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetByteSize(JNIEnv *env, jclass, jlong handle, jobject)
{
    // Starts at 0 so that a failed call still returns a defined value beside the pending
    // exception.
    zinq_u32 size = 0;
    ok(env, zinqMsg_GetByteSize(toMsg(handle), &size));
    return static_cast<jint>(size);
}

jbyteArray Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetAsBytes(JNIEnv *env, jclass, jlong handle,
                                                            jobject)
{
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    zinqMsg m = toMsg(handle);
    // The short circuit matters: once the first call has failed and raised, the second is not
    // made, so no further status is raised on top of a pending exception.
    if (!ok(env, zinqMsg_GetAsBytes(m, &bytes)) || !ok(env, zinqMsg_GetByteSize(m, &size)))
        return nullptr;
    // The pointer belongs to the library and is not freed here; Java gets its own copy, which
    // later changes to the message do not reach.
    return newBytes(env, bytes, size, "Cannot allocate memory for message bytes.");
}

// Never raises: a failure is answered with 0, the same as a message without fields.
jint Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetNumFields(JNIEnv *, jclass, jlong handle, jobject)
{
    zinq_u32 count = 0;
    return zinqMsg_GetNumFields(toMsg(handle), &count) == ZINQ_OK ? static_cast<jint>(count) : 0;
}

jbyteArray Java_com_quillix_zinq_ZinqMsg_zinqMsg_1ConvertToString(JNIEnv *env, jclass,
                                                                 jlong handle, jobject)
{
    zinqMsg m = toMsg(handle);
    // Declared before the text is fetched, so the mark lasts until return and still covers the
    // text while newBytes copies it.
    MarkScope mark(m);
    const char *text = nullptr;
    if (!ok(env, zinqMsg_ConvertToString(m, &text))) return nullptr;
    // The length excludes the terminating NUL, so the Java array holds the characters alone.
    return newBytes(env, text, static_cast<zinq_u32>(strlen(text)),
                    "Cannot allocate memory for message converted to string.");
}

// Unlike zinqMsg_1GetAsBytes, nothing is copied: the direct buffer is a window on the library's
// memory and does not keep it alive. It may be used only while the message exists and its bytes
// stay where they are.
jobject Java_com_quillix_zinq_ZinqMsgView_zinqMsg_1GetByteBuffer(JNIEnv *env, jclass, jlong handle,
                                                                jobject)
{
    const void *bytes = nullptr;
    zinq_u32 size = 0;
    zinqMsg m = toMsg(handle);
    if (!ok(env, zinqMsg_GetAsBytes(m, &bytes)) || !ok(env, zinqMsg_GetByteSize(m, &size)))
        return nullptr;
    jobject buffer = env->NewDirectByteBuffer(const_cast<void *>(bytes), size);
    // A VM without direct buffers answers null with nothing pending: no status says that.
    if (buffer == nullptr && !env->ExceptionCheck())
        throwOutOfMemory(env, "Cannot allocate memory for message bytes.");
    return buffer;
}

// ---- Subjects ----

namespace {

using SubjectGetter = zinq_status (*)(zinqMsg, const char **);
using SubjectSetter = zinq_status (*)(zinqMsg, const char *);

// Copies a subject into the caller's array and returns its length, without a terminator. The send
// and reply natives share it and differ only in the library getter they pass. A result of 0 with
// nothing pending means that there is no subject or that the getter failed; an array too short
// raises and stays unwritten.
jint getSubjectInto(JNIEnv *env, jlong handle, jbyteArray out, SubjectGetter get)
{
    zinqMsg m = toMsg(handle);
    // The subject pointer comes from the library, so the mark is held until the bytes are in the
    // Java array.
    MarkScope mark(m);
    const char *subject = nullptr;
    if (get(m, &subject) != ZINQ_OK || subject == nullptr) return 0;
    const auto len = static_cast<jsize>(strlen(subject));
    // The array needs room for the characters only: "A.B" fits an array of 3. A longer array keeps
    // its old content after them, so Java must go by the returned length.
    if (out == nullptr || env->GetArrayLength(out) < len) {
        throwIndexOutOfBounds(env, "array shorter than the subject");
        return 0;
    }
    env->SetByteArrayRegion(out, 0, len, reinterpret_cast<const jbyte *>(subject));
    return len;
}

jstring getSubjectString(JNIEnv *env, jlong handle, SubjectGetter get)
{
    zinqMsg m = toMsg(handle);
    MarkScope mark(m);
    const char *subject = nullptr;
    // A failed getter and an absent subject look the same to Java: null, with no exception.
    if (get(m, &subject) != ZINQ_OK || subject == nullptr) return nullptr;
    jstring s = env->NewStringUTF(subject);
    // The getter never raises: a string the VM cannot make is no subject.
    if (s == nullptr && env->ExceptionCheck()) env->ExceptionClear();
    return s;
}

void setSubjectBytes(JNIEnv *env, jlong handle, jbyteArray bytes, jint length, SubjectSetter set)
{
    // Tested before fetchSubject, which refuses every negative length for a non-null array. Here
    // -1 is the caller's way to pass a null subject to the setter; a null array ends in the same
    // call, because fetchSubject accepts it and leaves the text null.
    if (length == -1) {
        ok(env, set(toMsg(handle), nullptr));
        return;
    }
    // The text points into this object's own buffer, so the object has to stay in scope until the
    // setter returns.
    Subject subject;
    if (!fetchSubject(env, bytes, length, subject)) return;
    ok(env, set(toMsg(handle), subject.text));
}

void setSubjectString(JNIEnv *env, jlong handle, jstring subject, SubjectSetter set)
{
    Utf chars(env, subject);
    // ZINQ_NO_MEMORY reaches Java as a ZinqException carrying that status, while utfName below
    // raises OutOfMemoryError for the same shortage.
    if (chars.missing([&] { throwStatus(env, ZINQ_NO_MEMORY); })) return;
    ok(env, set(toMsg(handle), chars.get()));
}

} // namespace

jint Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetSendSubject(JNIEnv *env, jclass, jlong handle,
                                                          jbyteArray subjectBytes, jobject)
{
    return getSubjectInto(env, handle, subjectBytes, zinqMsg_GetSendSubject);
}

jstring Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetSendSubjectUTF8(JNIEnv *env, jclass, jlong handle,
                                                                 jobject)
{
    return getSubjectString(env, handle, zinqMsg_GetSendSubject);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1SetSendSubject(JNIEnv *env, jclass, jlong handle,
                                                          jbyteArray subjectBytes,
                                                          jint subjectBytesLength, jobject)
{
    setSubjectBytes(env, handle, subjectBytes, subjectBytesLength, zinqMsg_SetSendSubject);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1SetSendStringSubject(JNIEnv *env, jclass, jlong handle,
                                                                jstring subject, jobject)
{
    setSubjectString(env, handle, subject, zinqMsg_SetSendSubject);
}

jint Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetReplySubject(JNIEnv *env, jclass, jlong handle,
                                                           jbyteArray subjectBytes, jobject)
{
    return getSubjectInto(env, handle, subjectBytes, zinqMsg_GetReplySubject);
}

jstring Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetReplySubjectUTF8(JNIEnv *env, jclass,
                                                                  jlong handle, jobject)
{
    return getSubjectString(env, handle, zinqMsg_GetReplySubject);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1SetReplySubject(JNIEnv *env, jclass, jlong handle,
                                                           jbyteArray subjectBytes,
                                                           jint subjectBytesLength, jobject)
{
    setSubjectBytes(env, handle, subjectBytes, subjectBytesLength, zinqMsg_SetReplySubject);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1SetReplyStringSubject(JNIEnv *env, jclass,
                                                                 jlong handle, jstring subject,
                                                                 jobject)
{
    setSubjectString(env, handle, subject, zinqMsg_SetReplySubject);
}

// ---- The field directory ----

namespace {

// The type-and-index word of a field by name and id (35: 0, no exception), or of the n-th
// field of a name (every failure raised).
jlong typeAndIndex(JNIEnv *env, jlong handle, const char *name, jshort id)
{
    zinq_u64 word = 0;
    zinq_status s = _zinqMsg_GetFieldIndexAndType(toMsg(handle), name, &word, fieldId(id));
    // The order keeps a missing field silent: ZINQ_NOT_FOUND returns before ok can raise it, and
    // any other failure raises inside ok.
    if (s == ZINQ_NOT_FOUND || !ok(env, s)) return 0;
    // The word goes to Java bit for bit, with type and index still packed together.
    return static_cast<jlong>(word);
}

jlong instanceTypeAndIndex(JNIEnv *env, jlong handle, const char *name, jint instance)
{
    zinq_u64 word = 0;
    // There is no exemption for ZINQ_NOT_FOUND here, so asking for an instance past the last one
    // raises, unlike the look-up by name and id.
    if (!ok(env, _zinqMsg_GetFieldInstanceIndexAndType(toMsg(handle), name,
                                                        static_cast<zinq_u32>(instance), &word)))
        return 0;
    return static_cast<jlong>(word);
}

// A String name's characters, or OutOfMemoryError "Cannot allocate memory for message bytes."
// (NullPointerException for a null name).
bool utfName(JNIEnv *env, const Utf &name)
{
    // Turns the sense round: true means that the characters can be used, false that an exception
    // is pending and the caller must return at once.
    return !name.missing([env] { throwOutOfMemory(env, "Cannot allocate memory for message bytes."); });
}

} // namespace

jlong Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetFieldTypeAndIndex(JNIEnv *env, jclass, jlong handle,
                                                                 jbyteArray nameBytes,
                                                                 jint nameBytesLength, jshort id,
                                                                 jobject)
{
    Name name;
    // A null name array is no error: fetchName succeeds with a null text, and the library is asked
    // with that and the id. When fetchName fails, the 0 comes with its exception pending.
    return fetchName(env, nameBytes, nameBytesLength, name) ? typeAndIndex(env, handle, name.text, id)
                                                            : 0;
}

jlong Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetFieldTypeAndIndexUTF(JNIEnv *env, jclass,
                                                                    jlong handle,
                                                                    jstring fieldName, jshort id,
                                                                    jobject)
{
    Utf name(env, fieldName);
    return utfName(env, name) ? typeAndIndex(env, handle, name.get(), id) : 0;
}

jlong Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetFieldInstanceTypeAndIndex(JNIEnv *env, jclass,
                                                                         jlong handle,
                                                                         jint instance,
                                                                         jbyteArray nameBytes,
                                                                         jint nameBytesLength,
                                                                         jobject)
{
    Name name;
    return fetchName(env, nameBytes, nameBytesLength, name)
               ? instanceTypeAndIndex(env, handle, name.text, instance)
               : 0;
}

jlong Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetFieldInstanceTypeAndIndexUTF(JNIEnv *env, jclass,
                                                                            jlong handle,
                                                                            jint instance,
                                                                            jstring fieldName,
                                                                            jobject)
{
    Utf name(env, fieldName);
    return utfName(env, name) ? instanceTypeAndIndex(env, handle, name.get(), instance) : 0;
}

namespace {

// The field at an index under a reference mark; `notFoundRaises` says whether 35 is raised
// or answered with the zero result.
template <typename R, typename Read>
R directory(JNIEnv *env, jlong handle, jint index, bool notFoundRaises, Read read)
{
    zinqMsg m = toMsg(handle);
    // The mark spans the call of `read`, because the field record can point at memory of the
    // library, such as the name that GetFieldName copies.
    MarkScope mark(m);
    zinqMsgField f = {};
    // Only the low 16 bits of the index count: 65538 asks for field 2, and -1 for field 65535.
    zinq_status s = zinqMsg_GetFieldByIndex(m, &f, fieldIndex(index));
    // R{} is 0 for the numeric results and null for an array. When `notFoundRaises` is true the
    // status falls through to ok, which raises it.
    if (s == ZINQ_NOT_FOUND && !notFoundRaises) return R{};
    if (!ok(env, s)) return R{};
    return read(f);
}

} // namespace

jlong Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetFieldSize(JNIEnv *env, jclass, jlong handle,
                                                         jint index, jobject)
{
    // Size, count and type answer 0 for an index without a field, so Java can probe an index
    // without catching anything.
    return directory<jlong>(env, handle, index, false,
                            [](const zinqMsgField &f) { return static_cast<jlong>(f.size); });
}

jlong Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetFieldCount(JNIEnv *env, jclass, jlong handle,
                                                          jint index, jobject)
{
    return directory<jlong>(env, handle, index, false,
                            [](const zinqMsgField &f) { return static_cast<jlong>(f.count); });
}

jshort Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetFieldType(JNIEnv *env, jclass, jlong handle,
                                                          jint index, jobject)
{
    return directory<jshort>(env, handle, index, false,
                             [](const zinqMsgField &f) { return static_cast<jshort>(f.type); });
}

jint Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetFieldId(JNIEnv *env, jclass, jlong handle,
                                                      jint index, jobject)
{
    // Raises for a missing field, so a 0 that comes back without an exception is the field's own
    // id.
    return directory<jint>(env, handle, index, true,
                           [](const zinqMsgField &f) { return static_cast<jint>(f.id); });
}

jbyteArray Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetFieldName(JNIEnv *env, jclass, jlong handle,
                                                              jint index, jobject)
{
    return directory<jbyteArray>(env, handle, index, true, [env](const zinqMsgField &f) -> jbyteArray {
        // Null is the regular answer for a field without a name, which is why a missing field has
        // to raise instead.
        if (f.name == nullptr) return nullptr;
        return newBytes(env, f.name, static_cast<zinq_u32>(strlen(f.name)),
                        "Cannot allocate memory for message field name.");
    });
}

// ---- Removal ----

jboolean Java_com_quillix_zinq_ZinqMsg_zinqMsg_1RemoveFieldEx(JNIEnv *env, jclass, jlong handle,
                                                             jbyteArray fieldNameBytes,
                                                             jint fieldNameBytesLength, jshort id,
                                                             jobject)
{
    Name name;
    if (!fetchName(env, fieldNameBytes, fieldNameBytesLength, name)) return JNI_FALSE;
    zinq_status s = zinqMsg_RemoveFieldEx(toMsg(handle), name.text, fieldId(id));
    // False without an exception means that there was no such field; any other failure returns
    // false with its exception pending.
    if (s == ZINQ_NOT_FOUND || !ok(env, s)) return JNI_FALSE;
    return JNI_TRUE;
}

jboolean Java_com_quillix_zinq_ZinqMsg_zinqMsg_1RemoveFieldInstance(JNIEnv *env, jclass,
                                                                   jlong handle,
                                                                   jbyteArray fieldNameBytes,
                                                                   jint fieldNameBytesLength,
                                                                   jlong instance, jobject)
{
    Name name;
    if (!fetchName(env, fieldNameBytes, fieldNameBytesLength, name)) return JNI_FALSE;
    // Every library failure becomes a plain false here, not only a missing instance; an exception
    // can come only from fetching the name.
    return zinqMsg_RemoveFieldInstance(toMsg(handle), name.text, static_cast<zinq_u32>(instance)) ==
           ZINQ_OK;
}

// ---- Application types and the delivering event ----

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1SetOpaqueHandlers(JNIEnv *env, jclass, jshort type)
{
    ok(env, zinqMsg_SetOpaqueHandlers(static_cast<zinq_u8>(type)));
}

jobject Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetEvent(JNIEnv *env, jobject, jlong message)
{
    // The closure look-up relies on what the initialisation sets up, so it comes first; if it
    // fails, its own error is already pending.
    if (!ready(env)) return nullptr;
    zinq_status s = ZINQ_OK;
    // The status tells the null results apart: ZINQ_INVALID_MSG when the message names no event or
    // closure, or was delivered by an event that is not of this layer, and ZINQ_INVALID_EVENT when
    // its listener has been destroyed. On success the result is a new local reference, taken while
    // the closure could not be freed.
    jobject event = closureOfMessage(env, toMsg(message), &s);
    if (s != ZINQ_OK) throwStatus(env, s);
    return event;
}
