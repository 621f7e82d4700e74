// Field value natives: add, update and read single-valued fields of every kind, by byte-form
// and String names. Each kind is a row of traits; the exported natives stamp them out.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "com_quillix_zinq_ZinqMsg.h"
#include "javanew/msgnative.h"

using namespace zinqnative;

namespace {

// What a String name whose characters the VM cannot give raises, per native: an
// OutOfMemoryError with one of the two texts, or (null) ZinqException 19.
using NameFailure = const char *;
// This is the default failure text for the String natives here. withPinnedBytes spells out the
// same text for a failed pin, so a change to one needs the same change to the other if Java is to
// see a single message.
constexpr NameFailure kMessageBytes = "Cannot allocate memory for message bytes.";
constexpr NameFailure kFieldName = "Cannot allocate memory for message field name.";
// Null is a marker here, not a text: raiseNameFailure tests for it and raises a status instead, so
// it must not be handed to throwOutOfMemory.
constexpr NameFailure kNoMemory = nullptr;

// Meant to run inside the callback given to Utf::missing. It raises one exception and returns
// normally, so the native still has to return by itself afterwards.
void raiseNameFailure(JNIEnv *env, NameFailure f)
{
    if (f == kNoMemory)
        throwStatus(env, ZINQ_NO_MEMORY);
    else
        throwOutOfMemory(env, f);
}

// Runs call(name) with a byte-form name, raising a failed status.
template <typename Call>
void withName(JNIEnv *env, jbyteArray bytes, jint length, Call call)
{
    // The Name stays in scope until call has returned, so name.text is used only during the
    // lifetime of the object that fetchName filled.
    Name name;
    // On false nothing is raised here and the library is not called; the helper's own failure
    // report is what Java sees.
    if (!fetchName(env, bytes, length, name)) return;
    // The result of ok is dropped on purpose: the status has become an exception if it was a
    // failure, and no work follows that would have to be skipped.
    ok(env, call(name.text));
}

// The same with a String name.
template <typename Call>
void withUtf(JNIEnv *env, jstring fieldName, NameFailure failure, Call call)
{
    // The Utf object holds the characters for as long as call runs. The failure to raise is handed
    // in as a callback, because the exported natives differ in which exception they give for the
    // same problem.
    Utf name(env, fieldName);
    if (name.missing([&] { raiseNameFailure(env, failure); })) return;
    ok(env, call(name.get()));
}

// ---- Scalar kinds ----
// J: the Java value type; C: the library's; R: what the getter by index returns.

#define ZINQNATIVE_SCALAR_KIND(Kind, JT, CT, RT, IN, OUT)                                         \
    struct Kind##Kind {                                                                           \
        using J = JT;                                                                             \
        using C = CT;                                                                             \
        using R = RT;                                                                             \
        static constexpr auto add = zinqMsg_Add##Kind##Ex;                                        \
        static constexpr auto update = zinqMsg_Update##Kind##Ex;                                  \
        static constexpr auto get = zinqMsg_Get##Kind##Ex;                                        \
        static C in(J v) { return IN; }                                                           \
        static R out(const zinqLocalData &d) { return OUT; }                                      \
    };
// Unsigned kinds share Java's signed type on the way in and widen on the way out by index. Java
// byte -56 is stored as U8 200 and comes back as the short 200; short -1 becomes U16 65535 and
// returns as an int. U64 has no wider Java type, so its largest value returns as long -1. Any
// non-zero Bool is stored as 1. Port 8080 is 0x1F90 and is swapped to 0x901F on a little-endian
// machine, then swapped back by the getter.
ZINQNATIVE_SCALAR_KIND(Bool, jboolean, zinq_bool, jboolean, v ? 1 : 0,
                       static_cast<jboolean>(d.boolean & 0xff))
ZINQNATIVE_SCALAR_KIND(I8, jbyte, zinq_i8, jbyte, v, d.i8)
ZINQNATIVE_SCALAR_KIND(U8, jbyte, zinq_u8, jshort, static_cast<zinq_u8>(v), d.u8)
ZINQNATIVE_SCALAR_KIND(I16, jshort, zinq_i16, jshort, v, d.i16)
ZINQNATIVE_SCALAR_KIND(U16, jshort, zinq_u16, jint, static_cast<zinq_u16>(v), d.u16)
ZINQNATIVE_SCALAR_KIND(I32, jint, zinq_i32, jint, v, d.i32)
ZINQNATIVE_SCALAR_KIND(U32, jint, zinq_u32, jlong, static_cast<zinq_u32>(v), d.u32)
ZINQNATIVE_SCALAR_KIND(I64, jlong, zinq_i64, jlong, v, d.i64)
ZINQNATIVE_SCALAR_KIND(U64, jlong, zinq_u64, jlong, static_cast<zinq_u64>(v),
                       static_cast<jlong>(d.u64))
ZINQNATIVE_SCALAR_KIND(F32, jfloat, zinq_f32, jfloat, v, d.f32)
ZINQNATIVE_SCALAR_KIND(F64, jdouble, zinq_f64, jdouble, v, d.f64)
// Java holds ports and addresses in host order; the library in network order.
ZINQNATIVE_SCALAR_KIND(IPPort16, jshort, zinq_ipport16, jshort, htons(static_cast<uint16_t>(v)),
                       static_cast<jshort>(ntohs(d.ipport16)))
ZINQNATIVE_SCALAR_KIND(IPAddr32, jint, zinq_ipaddr32, jint, htonl(static_cast<uint32_t>(v)),
                       static_cast<jint>(ntohl(d.ipaddr32)))
#undef ZINQNATIVE_SCALAR_KIND

template <typename K>
void scalarSet(JNIEnv *env, jlong h, jbyteArray nb, jint nl, typename K::J v, jshort id, bool update)
{
    // The lambda captures by reference, which works because withName runs it before returning. Add
    // and update have the same signature for a given kind, so the conditional picks one function
    // pointer and the arguments are written once. K::in does the sign or byte-order conversion
    // just before the call.
    withName(env, nb, nl, [&](const char *name) {
        return (update ? K::update : K::add)(toMsg(h), name, K::in(v), fieldId(id));
    });
}

// Twin of scalarSet for String names. It takes the failure as a parameter because the Bool pair
// does not use the same text for add and update.
template <typename K>
void scalarSetUtf(JNIEnv *env, jlong h, jstring n, typename K::J v, jshort id, bool update,
                  NameFailure failure)
{
    withUtf(env, n, failure, [&](const char *name) {
        return (update ? K::update : K::add)(toMsg(h), name, K::in(v), fieldId(id));
    });
}

// The decoded field at an index; false with the status raised.
bool fieldAt(JNIEnv *env, jlong h, jint index, zinqMsgField &f)
{
    // The record is cleared first, so callers can declare it uninitialised and no stale stack
    // contents remain in it. When this returns false an exception is pending, and the caller must
    // return without using f.
    f = {};
    return ok(env, zinqMsg_GetFieldByIndex(toMsg(h), &f, fieldIndex(index)));
}

// A field whose value is reached through a pointer must be of its own type: any other type's
// value is no pointer, and reading through it would read arbitrary memory.
bool pointerTypeIs(JNIEnv *env, bool matches)
{
    // Callers write !fieldAt(...) || !pointerTypeIs(...), and the short circuit matters: f.type is
    // looked at only after the field was decoded, and a second exception is not raised on top of
    // the first.
    if (matches) return true;
    // This status is made here and not returned by the library: decoding succeeded, but the field
    // holds another type than the getter asked for.
    throwStatus(env, ZINQ_INVALID_TYPE);
    return false;
}

// Common body of the scalar getters by index. It returns R, the type wide enough for unsigned
// values where Java has one, and not J, the type used for setting.
template <typename K>
typename K::R scalarAt(JNIEnv *env, jlong h, jint index)
{
    zinqMsgField f;
    // Java discards this zero, since the pending exception is thrown as soon as the native
    // returns.
    if (!fieldAt(env, h, index, f)) return typename K::R{};
    // No type check is made for scalars: K::out reads its own member whatever f.type says. The
    // caller must therefore ask for the kind the field has; no conversion between kinds takes
    // place here.
    return K::out(f.data);
}

// Common body of the getters by name, which let the library look the field up by name and id and
// write the value straight into a variable of its own type. Unlike scalarAt, no field record is
// involved and the type is left to the library function.
template <typename K>
typename K::J scalarByName(JNIEnv *env, jlong h, const char *name, jshort id)
{
    typename K::C v{};
    if (!ok(env, K::get(toMsg(h), name, &v, fieldId(id)))) return typename K::J{};
    // The result is J, not the wider R. That loses nothing for the seven kinds that use this
    // function, because J and R are the same type for them; an unsigned kind added here would come
    // back signed.
    return static_cast<typename K::J>(v);
}

// Copies `size` bytes of a field's value into the caller's array from index 0.
void copyOut(JNIEnv *env, jbyteArray out, const void *data, zinq_u32 size)
{
    // The size check comes first, so even an empty value passes through fits. Size 0 then stops
    // before the copy, which means data may be null in that case.
    if (!fits(env, out, size) || size == 0) return;
    // The cast to the signed jsize depends on the fits test above: a size that fits in a Java
    // array also fits in jsize.
    env->SetByteArrayRegion(out, 0, static_cast<jsize>(size), static_cast<const jbyte *>(data));
}

// Runs call(bytes) with the first `length` bytes of a Java array pinned (null and 0 for a null
// array); a pin that fails raises "Cannot allocate memory for message bytes.".
template <typename Call>
zinq_status withPinnedBytes(JNIEnv *env, jbyteArray bytes, jint length, bool *raised, Call call)
{
    *raised = false;
    // The length is checked before pinning and before the cast to unsigned at the end, where a
    // negative length such as -1 would turn into 4294967295.
    if (!checkLength(env, bytes, length)) {
        *raised = true;
        // ZINQ_OK is only a filler here. The caller must test raised before it looks at the
        // status, or it would take the failure for a success.
        return ZINQ_OK;
    }
    // The pin lasts until this function returns, so the pointer given to call is good during the
    // call and must not be kept after it.
    Pinned<jbyteArray, jbyte> pinned(env, bytes);
    // A null pointer alone does not mean failure, because a null array legitimately gives one.
    // Only a non-null array without a pointer counts as a failed pin.
    if (bytes != nullptr && pinned.get() == nullptr) {
        // Whatever the failed pin left behind is cleared before the new error is raised, since JNI
        // permits very few calls while an exception is pending.
        pinned.clearFailure();
        throwOutOfMemory(env, "Cannot allocate memory for message bytes.");
        *raised = true;
        // As above, the status carries no meaning once raised is true.
        return ZINQ_OK;
    }
    // A null array arrives here as a null pointer, and the library function then decides whether
    // an empty value is acceptable.
    return call(static_cast<const void *>(pinned.get()), static_cast<zinq_u32>(length));
}

// ---- The byte-valued kinds: opaque, XML and application types ----

using BytesCall = zinq_status (*)(zinqMsg, const char *, const void *, zinq_u32, zinq_u16);

// Shared end of the opaque and XML setters, reached once the name is in native form. Both name
// forms meet here, so pinning and error handling are written once.
void bytesSet(JNIEnv *env, jlong h, const char *name, jbyteArray bytes, jint length, jshort id,
              BytesCall call)
{
    bool raised = false;
    zinq_status s = withPinnedBytes(env, bytes, length, &raised, [&](const void *p, zinq_u32 n) {
        return call(toMsg(h), name, p, n, fieldId(id));
    });
    // By now withPinnedBytes has returned and the array is unpinned, so the exception for a failed
    // status is raised outside the pin. The test on raised keeps the filler status from being
    // read.
    if (!raised) ok(env, s);
}

// The library function is a template argument, so one body serves add and update for both kinds.
// The name is fetched before the array is pinned; if both are bad, the name's failure is the one
// reported.
template <BytesCall Call>
void bytesSetByName(JNIEnv *env, jlong h, jbyteArray nb, jint nl, jbyteArray bytes, jint length,
                    jshort id)
{
    Name name;
    if (!fetchName(env, nb, nl, name)) return;
    bytesSet(env, h, name.text, bytes, length, id, Call);
}

// Here the failure is fixed and not a parameter, because the opaque and XML natives all use the
// same text.
template <BytesCall Call>
void bytesSetByUtf(JNIEnv *env, jlong h, jstring n, jbyteArray bytes, jint length, jshort id)
{
    Utf name(env, n);
    if (name.missing([&] { raiseNameFailure(env, kMessageBytes); })) return;
    bytesSet(env, h, name.get(), bytes, length, id, Call);
}

// An application type's value as a field record: only the low 8 bits of the Java type count.
template <bool Update>
zinq_status userTypeCall(zinqMsg m, zinq_u8 type, const char *name, const void *data,
                         zinq_u32 size, zinq_u16 id)
{
    // Clearing the record first gives every member not set below a zero value. The record and the
    // pointers in it are valid only during this call.
    zinqMsgField f = {};
    f.name = name;
    f.size = size;
    // One value, not an array: size is then the byte length of that single value.
    f.count = 1;
    f.data.buf = data;
    f.id = id;
    f.type = type;
    // Application types go through the general calls that take a whole record, because the type
    // number has to travel with the value. The typed Ex calls used elsewhere imply the type by
    // their name.
    return Update ? zinqMsg_UpdateField(m, &f) : zinqMsg_AddField(m, &f);
}

// Same shape as bytesSet, with the type number carried along. Update is a compile-time flag that
// reaches userTypeCall unchanged.
template <bool Update>
void userTypeSet(JNIEnv *env, jlong h, jshort type, const char *name, jbyteArray bytes, jint length,
                 jshort id)
{
    bool raised = false;
    zinq_status s = withPinnedBytes(env, bytes, length, &raised, [&](const void *p, zinq_u32 n) {
        // The cast keeps the low byte: 200 stays 200, while 384 (0x180) becomes 128. No range test
        // is made here.
        return userTypeCall<Update>(toMsg(h), static_cast<zinq_u8>(type), name, p, n, fieldId(id));
    });
    // The status is examined after the pin has ended, and skipped when an exception is already
    // pending.
    if (!raised) ok(env, s);
}

// ---- Strings ----

template <bool Update>
void stringSet(JNIEnv *env, jlong h, const char *name, const char *value, jshort id)
{
    // No length is passed, so value must end in a NUL, and text after an embedded NUL is not seen
    // as part of the string.
    ok(env, (Update ? zinqMsg_UpdateStringEx : zinqMsg_AddStringEx)(toMsg(h), name, value,
                                                                      fieldId(id)));
}

template <bool Update>
void stringSetBytes(JNIEnv *env, jlong h, const char *name, jbyteArray vb, jint vl, jshort id)
{
    // This object owns the value's bytes and has to outlive the stringSet call below, which works
    // on the pointer from text().
    HeapBytes value;
    // The text equals kFieldName, so the byte form and the String form of a value report a memory
    // failure in the same words.
    if (!value.fetch(env, vb, vl, "Cannot allocate memory for message field name.")) return;
    stringSet<Update>(env, h, name, value.text(), id);
}

template <bool Update>
void stringSetUtf(JNIEnv *env, jlong h, const char *name, jstring v, jshort id)
{
    // The caller's Utf for the name is still alive at this point, so both strings are held
    // together until the library call is done.
    Utf value(env, v);
    if (value.missing([&] { raiseNameFailure(env, kFieldName); })) return;
    stringSet<Update>(env, h, name, value.get(), id);
}

} // namespace

// ---- The exported scalar natives ----

#define ZINQNATIVE_SCALAR_NATIVES(Kind, JT, AddUtfFailure, UpdateUtfFailure)                      \
    void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Add##Kind(JNIEnv *env, jclass, jlong h,           \
                                                          jbyteArray nb, jint nl, JT v, jshort id, \
                                                          jobject)                                \
    {                                                                                             \
        scalarSet<Kind##Kind>(env, h, nb, nl, v, id, false);                                      \
    }                                                                                             \
    void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Update##Kind(JNIEnv *env, jclass, jlong h,        \
                                                             jbyteArray nb, jint nl, JT v,         \
                                                             jshort id, jobject)                  \
    {                                                                                             \
        scalarSet<Kind##Kind>(env, h, nb, nl, v, id, true);                                       \
    }                                                                                             \
    void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Add##Kind##UTF(JNIEnv *env, jclass, jlong h,      \
                                                               jstring n, JT v, jshort id,         \
                                                               jobject)                           \
    {                                                                                             \
        scalarSetUtf<Kind##Kind>(env, h, n, v, id, false, AddUtfFailure);            \
    }                                                                                             \
    void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Update##Kind##UTF(JNIEnv *env, jclass, jlong h,   \
                                                                  jstring n, JT v, jshort id,      \
                                                                  jobject)                        \
    {                                                                                             \
        scalarSetUtf<Kind##Kind>(env, h, n, v, id, true, UpdateUtfFailure);          \
    }
// Each row stamps four natives: add and update, by byte name and by String. The definitions carry
// no extern "C" and take it from the generated header, so JT and the parameter list must match the
// declaration exactly; a mismatch would create a separate C++ overload that the VM cannot find.
// The unnamed last jobject is not read, but as a local reference it keeps the Java object
// reachable while the native runs. AddBoolUTF differs from the other rows in its text.
ZINQNATIVE_SCALAR_NATIVES(Bool, jboolean, kFieldName, kMessageBytes)
ZINQNATIVE_SCALAR_NATIVES(I8, jbyte, kMessageBytes, kMessageBytes)
ZINQNATIVE_SCALAR_NATIVES(U8, jbyte, kMessageBytes, kMessageBytes)
ZINQNATIVE_SCALAR_NATIVES(I16, jshort, kMessageBytes, kMessageBytes)
ZINQNATIVE_SCALAR_NATIVES(U16, jshort, kMessageBytes, kMessageBytes)
ZINQNATIVE_SCALAR_NATIVES(I32, jint, kMessageBytes, kMessageBytes)
ZINQNATIVE_SCALAR_NATIVES(U32, jint, kMessageBytes, kMessageBytes)
ZINQNATIVE_SCALAR_NATIVES(I64, jlong, kMessageBytes, kMessageBytes)
ZINQNATIVE_SCALAR_NATIVES(U64, jlong, kMessageBytes, kMessageBytes)
ZINQNATIVE_SCALAR_NATIVES(F32, jfloat, kMessageBytes, kMessageBytes)
ZINQNATIVE_SCALAR_NATIVES(F64, jdouble, kMessageBytes, kMessageBytes)
ZINQNATIVE_SCALAR_NATIVES(IPPort16, jshort, kMessageBytes, kMessageBytes)
ZINQNATIVE_SCALAR_NATIVES(IPAddr32, jint, kMessageBytes, kMessageBytes)
#undef ZINQNATIVE_SCALAR_NATIVES

// Getters by index. The seven kinds that also have getters by name carry the long JNI names.
#define ZINQNATIVE_SCALAR_AT(Symbol, Kind)                                                        \
    Kind##Kind::R Symbol(JNIEnv *env, jclass, jlong h, jint index, jobject)                       \
    {                                                                                             \
        return scalarAt<Kind##Kind>(env, h, index);                                               \
    }
#define ZINQNATIVE_BY_INDEX(Kind) Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Get##Kind##__JILcom_quillix_zinq_ZinqMsg_2
ZINQNATIVE_SCALAR_AT(ZINQNATIVE_BY_INDEX(Bool), Bool)
ZINQNATIVE_SCALAR_AT(ZINQNATIVE_BY_INDEX(I8), I8)
ZINQNATIVE_SCALAR_AT(ZINQNATIVE_BY_INDEX(I16), I16)
ZINQNATIVE_SCALAR_AT(ZINQNATIVE_BY_INDEX(I32), I32)
ZINQNATIVE_SCALAR_AT(ZINQNATIVE_BY_INDEX(I64), I64)
ZINQNATIVE_SCALAR_AT(ZINQNATIVE_BY_INDEX(F32), F32)
ZINQNATIVE_SCALAR_AT(ZINQNATIVE_BY_INDEX(F64), F64)
ZINQNATIVE_SCALAR_AT(Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetU8, U8)
ZINQNATIVE_SCALAR_AT(Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetU16, U16)
ZINQNATIVE_SCALAR_AT(Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetU32, U32)
ZINQNATIVE_SCALAR_AT(Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetU64, U64)
ZINQNATIVE_SCALAR_AT(Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetIPPort16, IPPort16)
ZINQNATIVE_SCALAR_AT(Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetIPAddr32, IPAddr32)
#undef ZINQNATIVE_BY_INDEX
#undef ZINQNATIVE_SCALAR_AT

// Getters by name, in both name forms.
#define ZINQNATIVE_BY_NAME(Kind, JT)                                                              \
    JT Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Get##Kind##__J_3BISLcom_quillix_zinq_ZinqMsg_2(      \
        JNIEnv *env, jclass, jlong h, jbyteArray nb, jint nl, jshort id, jobject)                 \
    {                                                                                             \
        Name name;                                                                                \
        if (!fetchName(env, nb, nl, name)) return JT{};                                           \
        return scalarByName<Kind##Kind>(env, h, name.text, id);                                   \
    }                                                                                             \
    JT Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Get##Kind##UTF(JNIEnv *env, jclass, jlong h,        \
                                                             jstring n, jshort id, jobject)       \
    {                                                                                             \
        Utf name(env, n);                                                                         \
        if (name.missing([&] { raiseNameFailure(env, kMessageBytes); })) return JT{};             \
        return scalarByName<Kind##Kind>(env, h, name.get(), id);                                  \
    }
ZINQNATIVE_BY_NAME(Bool, jboolean)
ZINQNATIVE_BY_NAME(I8, jbyte)
ZINQNATIVE_BY_NAME(I16, jshort)
ZINQNATIVE_BY_NAME(I32, jint)
ZINQNATIVE_BY_NAME(I64, jlong)
ZINQNATIVE_BY_NAME(F32, jfloat)
ZINQNATIVE_BY_NAME(F64, jdouble)
#undef ZINQNATIVE_BY_NAME

// ---- Strings ----

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1AddString(JNIEnv *env, jclass, jlong h, jbyteArray nb,
                                                      jint nl, jbyteArray vb, jint vl, jshort id,
                                                      jobject)
{
    // Name first, value second: a bad name ends the call before the value bytes are fetched.
    Name name;
    if (fetchName(env, nb, nl, name)) stringSetBytes<false>(env, h, name.text, vb, vl, id);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1UpdateString(JNIEnv *env, jclass, jlong h,
                                                         jbyteArray nb, jint nl, jbyteArray vb,
                                                         jint vl, jshort id, jobject)
{
    Name name;
    // The true flag is what selects the library's update call further down; the rest of the path
    // is shared with AddString.
    if (fetchName(env, nb, nl, name)) stringSetBytes<true>(env, h, name.text, vb, vl, id);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1AddStringUTF(JNIEnv *env, jclass, jlong h, jstring n,
                                                         jstring v, jshort id, jobject)
{
    // Name and value both raise kFieldName in this pair, unlike most String natives here, so Java
    // cannot tell from the text which of the two failed.
    Utf name(env, n);
    if (!name.missing([&] { raiseNameFailure(env, kFieldName); }))
        stringSetUtf<false>(env, h, name.get(), v, id);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1UpdateStringUTF(JNIEnv *env, jclass, jlong h,
                                                            jstring n, jstring v, jshort id,
                                                            jobject)
{
    // The name object must stay in this scope while stringSetUtf runs, because that function
    // receives a bare pointer to the characters.
    Utf name(env, n);
    if (!name.missing([&] { raiseNameFailure(env, kFieldName); }))
        stringSetUtf<true>(env, h, name.get(), v, id);
}

// ---- Opaque and XML ----

#define ZINQNATIVE_BYTES_NATIVES(Kind)                                                            \
    void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Add##Kind(JNIEnv *env, jclass, jlong h,           \
                                                          jbyteArray nb, jint nl, jbyteArray b,    \
                                                          jint bl, jshort id, jobject)            \
    {                                                                                             \
        bytesSetByName<zinqMsg_Add##Kind##Ex>(env, h, nb, nl, b, bl, id);                         \
    }                                                                                             \
    void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Update##Kind(JNIEnv *env, jclass, jlong h,        \
                                                             jbyteArray nb, jint nl, jbyteArray b, \
                                                             jint bl, jshort id, jobject)         \
    {                                                                                             \
        bytesSetByName<zinqMsg_Update##Kind##Ex>(env, h, nb, nl, b, bl, id);                      \
    }                                                                                             \
    void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Add##Kind##UTF(JNIEnv *env, jclass, jlong h,      \
                                                               jstring n, jbyteArray b, jint bl,   \
                                                               jshort id, jobject)                \
    {                                                                                             \
        bytesSetByUtf<zinqMsg_Add##Kind##Ex>(env, h, n, b, bl, id);                               \
    }                                                                                             \
    void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Update##Kind##UTF(JNIEnv *env, jclass, jlong h,   \
                                                                  jstring n, jbyteArray b,         \
                                                                  jint bl, jshort id, jobject)    \
    {                                                                                             \
        bytesSetByUtf<zinqMsg_Update##Kind##Ex>(env, h, n, b, bl, id);                            \
    }
// The four library functions of a row are passed as template arguments of type BytesCall, so their
// signatures must match it exactly; a function with another length or id type would not compile.
ZINQNATIVE_BYTES_NATIVES(Opaque)
ZINQNATIVE_BYTES_NATIVES(Xml)
#undef ZINQNATIVE_BYTES_NATIVES

// ---- Application types ----

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1AddUserType(JNIEnv *env, jclass, jlong h, jshort type,
                                                        jbyteArray nb, jint nl, jbyteArray b,
                                                        jint bl, jshort id, jobject)
{
    Name name;
    // The type is passed on as the full Java short and narrowed only in userTypeSet, in one place
    // for all four natives.
    if (fetchName(env, nb, nl, name)) userTypeSet<false>(env, h, type, name.text, b, bl, id);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1UpdateUserType(JNIEnv *env, jclass, jlong h,
                                                           jshort type, jbyteArray nb, jint nl,
                                                           jbyteArray b, jint bl, jshort id,
                                                           jobject)
{
    Name name;
    if (fetchName(env, nb, nl, name)) userTypeSet<true>(env, h, type, name.text, b, bl, id);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1AddUserTypeUTF(JNIEnv *env, jclass, jlong h,
                                                           jshort type, jstring n, jbyteArray b,
                                                           jint bl, jshort id, jobject)
{
    Utf name(env, n);
    // The callback raises the error and missing then returns true, so the setter is skipped and
    // the native returns with the exception pending.
    if (!name.missing([&] { raiseNameFailure(env, kMessageBytes); }))
        userTypeSet<false>(env, h, type, name.get(), b, bl, id);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1UpdateUserTypeUTF(JNIEnv *env, jclass, jlong h,
                                                              jshort type, jstring n, jbyteArray b,
                                                              jint bl, jshort id, jobject)
{
    Utf name(env, n);
    if (!name.missing([&] { raiseNameFailure(env, kMessageBytes); }))
        userTypeSet<true>(env, h, type, name.get(), b, bl, id);
}

// ---- Date-times and nested messages ----

namespace {

// Returns the status without raising it, because it runs inside withName or withUtf, which pass
// the result to ok.
template <bool Update>
zinq_status dateCall(jlong h, const char *name, jlong sec, jint nsec, jshort id)
{
    // Nanoseconds change from signed to unsigned without a range check here, so -1 would be handed
    // over as 4294967295. The struct is local, and its address is good only for the call below.
    const zinqMsgDateTime dt = {sec, static_cast<zinq_u32>(nsec)};
    return (Update ? zinqMsg_UpdateDateTimeEx : zinqMsg_AddDateTimeEx)(toMsg(h), name, &dt, fieldId(id));
}

// Both h and sub are Java-side handles of messages and go through the same toMsg conversion: h
// receives the field, sub is its value.
template <bool Update>
zinq_status msgCall(jlong h, const char *name, jlong sub, jshort id)
{
    return (Update ? zinqMsg_UpdateMsgEx : zinqMsg_AddMsgEx)(toMsg(h), name, toMsg(sub), fieldId(id));
}

} // namespace

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1AddDateTime(JNIEnv *env, jclass, jlong h,
                                                        jbyteArray nb, jint nl, jlong sec,
                                                        jint nsec, jshort id, jobject)
{
    // The lambda narrows dateCall to the one-argument form that withName expects, with the
    // seconds, nanoseconds and id captured.
    withName(env, nb, nl, [&](const char *name) { return dateCall<false>(h, name, sec, nsec, id); });
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1UpdateDateTime(JNIEnv *env, jclass, jlong h,
                                                           jbyteArray nb, jint nl, jlong sec,
                                                           jint nsec, jshort id, jobject)
{
    withName(env, nb, nl, [&](const char *name) { return dateCall<true>(h, name, sec, nsec, id); });
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1AddDateTimeUTF(JNIEnv *env, jclass, jlong h, jstring n,
                                                           jlong sec, jint nsec, jshort id, jobject)
{
    // Adding by String name raises a ZinqException on a memory failure, while the update below
    // raises an OutOfMemoryError. Java code that catches one will not catch the other, so keep the
    // pair as it is.
    withUtf(env, n, kNoMemory, [&](const char *name) { return dateCall<false>(h, name, sec, nsec, id); });
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1UpdateDateTimeUTF(JNIEnv *env, jclass, jlong h,
                                                              jstring n, jlong sec, jint nsec,
                                                              jshort id, jobject)
{
    withUtf(env, n, kMessageBytes, [&](const char *name) { return dateCall<true>(h, name, sec, nsec, id); });
}

// Two objects trail the arguments here where the other setters have one. Neither is read, but both
// stay reachable until the native returns.
void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1AddMsg(JNIEnv *env, jclass, jlong h, jbyteArray nb,
                                                   jint nl, jlong sub, jshort id, jobject, jobject)
{
    withName(env, nb, nl, [&](const char *name) { return msgCall<false>(h, name, sub, id); });
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1UpdateMsg(JNIEnv *env, jclass, jlong h, jbyteArray nb,
                                                      jint nl, jlong sub, jshort id, jobject,
                                                      jobject)
{
    withName(env, nb, nl, [&](const char *name) { return msgCall<true>(h, name, sub, id); });
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1AddMsgUTF(JNIEnv *env, jclass, jlong h, jstring n,
                                                      jlong sub, jshort id, jobject, jobject)
{
    // Same split as for date-times: kNoMemory for add, kMessageBytes for update.
    withUtf(env, n, kNoMemory, [&](const char *name) { return msgCall<false>(h, name, sub, id); });
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1UpdateMsgUTF(JNIEnv *env, jclass, jlong h, jstring n,
                                                         jlong sub, jshort id, jobject, jobject)
{
    withUtf(env, n, kMessageBytes, [&](const char *name) { return msgCall<true>(h, name, sub, id); });
}

// ---- The other getters by index ----

jlong Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetDateSec(JNIEnv *env, jclass, jlong h, jint index,
                                                        jobject)
{
    zinqMsgField f;
    // A result of 0 is also a valid number of seconds, so failure shows only through the pending
    // exception. The field's type is not checked, as with the scalar getters.
    return fieldAt(env, h, index, f) ? static_cast<jlong>(f.data.date.sec) : 0;
}

jint Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetDateNSec(JNIEnv *env, jclass, jlong h, jint index,
                                                        jobject)
{
    zinqMsgField f;
    // The field is decoded again, independently of GetDateSec. A caller that wants both halves of
    // one time must not change the message between the two calls. A count below 1,000,000,000 fits
    // in a jint.
    return fieldAt(env, h, index, f) ? static_cast<jint>(f.data.date.nsec) : 0;
}

jlong Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetMsg(JNIEnv *env, jclass, jlong h, jint index,
                                                    jobject)
{
    zinqMsgField f;
    // The type must be confirmed before msg is read, since the number returned to Java will later
    // be turned back into a pointer.
    if (!fieldAt(env, h, index, f) || !pointerTypeIs(env, f.type == ZINQMSG_MSG)) return 0;
    return fromMsg(f.data.msg);
}

jstring Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetStringUTF8(JNIEnv *env, jclass, jlong h,
                                                             jint index, jobject)
{
    zinqMsgField f;
    if (!fieldAt(env, h, index, f) || !pointerTypeIs(env, f.type == ZINQMSG_STRING))
        return nullptr;
    // Handling size 0 here also protects the next test: f.size - 1 is unsigned and would wrap to a
    // huge index.
    if (f.data.str == nullptr || f.size == 0) return env->NewStringUTF("");
    // A text from outside may lack its NUL: read no further than the field.
    if (f.data.str[f.size - 1] == '\0') return env->NewStringUTF(f.data.str);
    // Reached when the last byte is not a NUL. The three bytes a, b, c give a length of 3 and the
    // text abc; a, NUL, b gives 1 and the text a. The std::string copy supplies the terminator
    // that NewStringUTF needs.
    const std::string text(f.data.str, strnlen(f.data.str, f.size));
    return env->NewStringUTF(text.c_str());
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetString(JNIEnv *env, jclass, jlong h, jint index,
                                                      jbyteArray stringBytes, jobject)
{
    zinqMsgField f;
    if (!fieldAt(env, h, index, f) || !pointerTypeIs(env, f.type == ZINQMSG_STRING)) return;
    // The size counts the terminating NUL, which Java does not want: a field holding ab has size 3
    // and 2 bytes are copied. For size 1 or less the caller's array is left untouched.
    if (f.size > 1 && f.data.str != nullptr) copyOut(env, stringBytes, f.data.str, f.size - 1);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetOpaque(JNIEnv *env, jclass, jlong h, jint index,
                                                      jbyteArray bytes, jobject)
{
    zinqMsgField f;
    if (!fieldAt(env, h, index, f) || !pointerTypeIs(env, f.type == ZINQMSG_OPAQUE)) return;
    // Opaque data has no terminator, so the full size is copied, in contrast to GetString. The
    // caller's array must already be large enough.
    copyOut(env, bytes, f.data.buf, f.size);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetXml(JNIEnv *env, jclass, jlong h, jint index,
                                                   jbyteArray bytes, jobject)
{
    // The decoded document is a copy the message keeps for the caller: released at once.
    MarkScope mark(toMsg(h));
    // The mark above has to be set before fieldAt decodes the document, so that the copy falls
    // within it. Its scope also ends on the early return below.
    zinqMsgField f;
    if (!fieldAt(env, h, index, f) || !pointerTypeIs(env, f.type == ZINQMSG_XML)) return;
    // The bytes must reach the Java array before the function ends, because f.data.buf points at
    // the copy that goes away with the mark.
    copyOut(env, bytes, f.data.buf, f.size);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetUserType(JNIEnv *env, jclass, jlong h, jint index,
                                                        jbyteArray bytes, jobject)
{
    zinqMsgField f;
    // Application types have no single type number; every value from 128 up is accepted, so the
    // check is a range and not an equality as in the other getters.
    if (!fieldAt(env, h, index, f) || !pointerTypeIs(env, f.type >= 128)) return;
    copyOut(env, bytes, f.data.buf, f.size);
}
