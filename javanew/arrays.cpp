// Array field natives: the ten numeric array kinds (unsigned kinds widened by one Java size),
// string arrays as arrays of byte arrays, message arrays as long[] handles.
#include <cstdlib>

#include "com_quillix_zinq_ZinqMsg.h"
#include "javanew/msgnative.h"

using namespace zinqnative;

namespace {

// The three texts tell apart which allocation failed. This one is for reaching a Java array's
// elements or narrowing them on the way in, the next for the temporary copy a getter makes, and
// the last for string lists, message lists and names of string and message arrays.
constexpr char kArrayMemory[] = "Cannot allocate memory for message array.";
constexpr char kWidenMemory[] = "Cannot allocate memory for array.";
constexpr char kProcessingMemory[] = "Cannot allocate memory for array processing.";

// ---- Numeric kinds ----
// JA/JT: the Java array and element; C: the field's element; `narrow`: the Java element is
// wider than the field's, so values pass through a buffer; `marks`: the getter brackets its
// read with a reference mark (converted copies), except where the data is the image's own.
// `typeA`/`typeB`: the field types a getter reads (the two of one element width).

#define ZINQNATIVE_ARRAY_KIND(Kind, JA, JTYPE, CT, Region, Narrow, Marks, TypeA, TypeB)           \
    struct Kind##Array {                                                                          \
        using JArray = JA;                                                                        \
        using JT = JTYPE;                                                                         \
        using C = CT;                                                                             \
        static constexpr bool narrow = Narrow;                                                    \
        static constexpr bool marks = Marks;                                                      \
        static constexpr zinq_u8 typeA = TypeA, typeB = TypeB;                                    \
        static constexpr auto add = zinqMsg_Add##Kind##ArrayEx;                                   \
        static constexpr auto update = zinqMsg_Update##Kind##ArrayEx;                             \
        static void setRegion(JNIEnv *env, JA a, jsize n, const JT *p)                            \
        {                                                                                         \
            env->Set##Region##ArrayRegion(a, 0, n, p);                                            \
        }                                                                                         \
    };
// In each row the first type is the kind's own and the second its counterpart of the other sign,
// so a getter also accepts the counterpart and reinterprets its bits: -1 in an I8 field reads as
// 255 through the U8 getter. The floating kinds have no counterpart and repeat their own type. U64
// has no wider Java type, so its values from 2^63 up appear as negative longs.
ZINQNATIVE_ARRAY_KIND(I8, jbyteArray, jbyte, zinq_i8, Byte, false, false, ZINQMSG_I8ARRAY, ZINQMSG_U8ARRAY)
ZINQNATIVE_ARRAY_KIND(U8, jshortArray, jshort, zinq_u8, Short, true, false, ZINQMSG_U8ARRAY, ZINQMSG_I8ARRAY)
ZINQNATIVE_ARRAY_KIND(I16, jshortArray, jshort, zinq_i16, Short, false, true, ZINQMSG_I16ARRAY, ZINQMSG_U16ARRAY)
ZINQNATIVE_ARRAY_KIND(U16, jintArray, jint, zinq_u16, Int, true, true, ZINQMSG_U16ARRAY, ZINQMSG_I16ARRAY)
ZINQNATIVE_ARRAY_KIND(I32, jintArray, jint, zinq_i32, Int, false, true, ZINQMSG_I32ARRAY, ZINQMSG_U32ARRAY)
ZINQNATIVE_ARRAY_KIND(U32, jlongArray, jlong, zinq_u32, Long, true, true, ZINQMSG_U32ARRAY, ZINQMSG_I32ARRAY)
ZINQNATIVE_ARRAY_KIND(I64, jlongArray, jlong, zinq_i64, Long, false, true, ZINQMSG_I64ARRAY, ZINQMSG_U64ARRAY)
ZINQNATIVE_ARRAY_KIND(U64, jlongArray, jlong, zinq_u64, Long, false, true, ZINQMSG_U64ARRAY, ZINQMSG_I64ARRAY)
ZINQNATIVE_ARRAY_KIND(F32, jfloatArray, jfloat, zinq_f32, Float, false, true, ZINQMSG_F32ARRAY, ZINQMSG_F32ARRAY)
ZINQNATIVE_ARRAY_KIND(F64, jdoubleArray, jdouble, zinq_f64, Double, false, true, ZINQMSG_F64ARRAY, ZINQMSG_F64ARRAY)
#undef ZINQNATIVE_ARRAY_KIND

// Adds or updates a numeric array under an already fetched name. The count is the Java
// argument, which must lie within the array.
template <typename K>
void numericSet(JNIEnv *env, jlong h, const char *name, typename K::JArray array, jint length,
                jshort id, bool update)
{
    // This has to come before the cast to unsigned, which would turn a negative length into a huge
    // count.
    if (!checkLength(env, array, length)) return;
    const auto count = static_cast<zinq_u32>(length);
    // Add and update of one kind share a signature, so a single pointer serves both and the code
    // below need not tell them apart.
    auto call = update ? K::update : K::add;
    // Lives outside the block so that the pinned array has gone out of scope before ok() turns the
    // status into an exception.
    zinq_status s;
    {
        Pinned<typename K::JArray, typename K::JT> pinned(env, array);
        // A null pointer counts as a failure only if there was an array to reach; for a null array
        // it is the expected result.
        if (array != nullptr && pinned.get() == nullptr) {
            // Whatever the failed access left behind is cleared first, so that the error raised
            // next is the one with this file's text.
            pinned.clearFailure();
            throwOutOfMemory(env, kArrayMemory);
            return;
        }
        if constexpr (K::narrow) {
            // At least one byte is requested, because malloc(0) may return null and an empty array
            // would then look like a lack of memory.
            auto *buf = static_cast<typename K::C *>(malloc(count > 0 ? count * sizeof(typename K::C) : 1));
            if (buf == nullptr) {
                pinned.release();
                throwOutOfMemory(env, kArrayMemory);
                return;
            }
            // The cast keeps only the low bits and checks no range: for U8, a Java short of 200 is
            // stored as 200, 300 as 44 and -1 as 255.
            for (zinq_u32 i = 0; i < count; i++) buf[i] = static_cast<typename K::C>(pinned.get()[i]);
            // The values are all in the buffer by now, so the Java array is let go before the
            // library call instead of being held through it.
            pinned.release();
            s = call(toMsg(h), name, buf, count, fieldId(id));
            free(buf);
        } else {
            // Here the Java element and the field's element have the same width, so the library
            // reads the array's elements in place. The array must therefore stay pinned until the
            // call has returned.
            s = call(toMsg(h), name, reinterpret_cast<const typename K::C *>(pinned.get()), count,
                     fieldId(id));
        }
    }
    ok(env, s);
}

// Entry for names that arrive as a byte array with a length. The name is fetched first, so a bad
// name is reported before the array is looked at, and numericSet is not reached.
template <typename K>
void numericSetByName(JNIEnv *env, jlong h, jbyteArray nb, jint nl, typename K::JArray a, jint n,
                      jshort id, bool update)
{
    Name name;
    if (fetchName(env, nb, nl, name)) numericSet<K>(env, h, name.text, a, n, id, update);
}

// Entry for names that arrive as a Java String. The name object has to outlive the call to
// numericSet, which uses its text directly.
template <typename K>
void numericSetByUtf(JNIEnv *env, jlong h, jstring fieldName, typename K::JArray a, jint n,
                     jshort id, bool update)
{
    Utf name(env, fieldName);
    if (!name.missing([&] { throwOutOfMemory(env, "Cannot allocate memory for message bytes."); }))
        numericSet<K>(env, h, name.get(), a, n, id, update);
}

// An array field's elements are read through its data pointer: only a field of the kind's own
// element width may be read, any other would read past its data.
bool arrayTypeIs(JNIEnv *env, const zinqMsgField &f, zinq_u8 a, zinq_u8 b)
{
    // The match is on type, not merely on width: the I32 getter takes I32 and U32 arrays but
    // refuses an F32 array, although its elements are also four bytes wide.
    if (f.type == a || f.type == b) return true;
    throwStatus(env, ZINQ_INVALID_TYPE);
    return false;
}

// Copies a field's elements into an array that Java has already allocated. The body has a single
// exit, without early returns, so that a mark set at the start is cleared on each path, failures
// included.
template <typename K>
void numericGet(JNIEnv *env, jlong h, jint index, typename K::JArray out)
{
    zinqMsg m = toMsg(h);
    if constexpr (K::marks) zinqMsg_MarkReferences(m);
    zinqMsgField f = {};
    // The order of the tests matters: the field is filled in only if the lookup succeeded, its
    // data may be read only if the type matches, and the count must fit the Java array before
    // anything is written. An empty field ends here without error and leaves the array untouched,
    // which also keeps malloc below from being asked for 0 bytes.
    if (ok(env, zinqMsg_GetFieldByIndex(m, &f, fieldIndex(index))) &&
        arrayTypeIs(env, f, K::typeA, K::typeB) && fits(env, out, f.count) && f.count != 0) {
        const auto *data = static_cast<const typename K::C *>(f.data.array);
        const auto n = static_cast<jsize>(f.count);
        if constexpr (K::narrow) {
            // The buffer is sized by the Java element, not the field's: three U8 values take three
            // bytes in the field but six here as shorts.
            auto *wide = static_cast<typename K::JT *>(malloc(f.count * sizeof(typename K::JT)));
            if (wide == nullptr) {
                throwOutOfMemory(env, kWidenMemory);
            } else {
                // Widening goes through the kind's own element type, which decides the sign: the
                // byte 0xFF becomes 255 for U8, and the 16 bits 0xFFFF become 65535 for U16.
                for (zinq_u32 i = 0; i < f.count; i++) wide[i] = static_cast<typename K::JT>(data[i]);
                K::setRegion(env, out, n, wide);
                free(wide);
            }
        } else {
            // With equal widths no copy is needed in between; only the pointer type changes, and
            // unsigned values keep their bits.
            K::setRegion(env, out, n, reinterpret_cast<const typename K::JT *>(data));
        }
    }
    // Balances the mark at the top. It comes after the copy into the Java array, since the data
    // pointer is read until then.
    if constexpr (K::marks) zinqMsg_ClearReferences(m);
}

// ---- String and message arrays ----

enum Op : int { kUpdate = 0, kAdd = 1 };

// The byte-array elements of a Java Object[] as heap strings, each with a NUL; freed with the
// object. A null element or one that is no byte[] is refused with status 3.
class HeapStrings {
public:
    // Frees just the strings that were made, then the list. If the third of four elements is
    // refused, made_ is 2 and only the first two are freed. A list that was never allocated is
    // null, which free accepts.
    ~HeapStrings()
    {
        for (zinq_u32 i = 0; i < made_; i++) free(strings_[i]);
        free(strings_);
    }
    // False with the exception pending.
    bool fetch(JNIEnv *env, jobjectArray array, zinq_u32 count)
    {
        // The count must not be 0, as calloc may then return null without being short of memory;
        // arrayCount refuses that case before any caller gets here.
        strings_ = static_cast<char **>(calloc(count, sizeof(char *)));
        if (strings_ == nullptr) {
            throwOutOfMemory(env, kProcessingMemory);
            return false;
        }
        // "[B" is the JVM's name for the class byte[]. An Object[] may hold anything, so each
        // element is tested against it before the cast.
        jclass bytesClass = env->FindClass("[B");
        if (bytesClass == nullptr) return false;
        bool good = true;
        for (zinq_u32 i = 0; i < count && good; i++) {
            jobject e = env->GetObjectArrayElement(array, static_cast<jsize>(i));
            if (e == nullptr || !env->IsInstanceOf(e, bytesClass)) {
                throwStatus(env, ZINQ_INVALID_ARG);
                good = false;
            } else {
                auto bytes = static_cast<jbyteArray>(e);
                const jsize len = env->GetArrayLength(bytes);
                // One byte more than the array, all zeroed, so the terminating NUL is in place
                // before the copy: five bytes from Java take six here.
                strings_[i] = static_cast<char *>(calloc(static_cast<size_t>(len) + 1, 1));
                if (strings_[i] == nullptr) {
                    throwOutOfMemory(env, kProcessingMemory);
                    good = false;
                } else {
                    // Counted as soon as the string is allocated, so that the destructor owns it
                    // from this point on.
                    made_ = i + 1;
                    env->GetByteArrayRegion(bytes, 0, len, reinterpret_cast<jbyte *>(strings_[i]));
                }
            }
            // Dropped in each round, also after an error, because local references otherwise pile
            // up until the native returns, and a long array could exhaust them. JNI permits this
            // call even with an exception pending.
            if (e != nullptr) env->DeleteLocalRef(e);
        }
        env->DeleteLocalRef(bytesClass);
        return good;
    }
    // The pointers belong to this object and are valid only while it lives.
    const char **get() const { return const_cast<const char **>(strings_); }

private:
    // Null until fetch has run; fetch is meant to be called once per object, since it overwrites
    // this pointer without freeing an earlier list.
    char **strings_ = nullptr;
    zinq_u32 made_ = 0;
};

// Expects a length that arrayCount has already accepted. The Java strings are turned into C
// strings first, and the library is called only if all of them could be converted.
void addOrUpdateStrings(JNIEnv *env, jlong h, const char *name, jobjectArray array, jint length,
                        jshort id, int op)
{
    HeapStrings strings;
    if (!strings.fetch(env, array, static_cast<zinq_u32>(length))) return;
    auto call = op == kAdd ? zinqMsg_AddStringArrayEx : zinqMsg_UpdateStringArrayEx;
    // The copies are still alive during this call and are freed when the function returns, after
    // the status has been dealt with.
    ok(env, call(toMsg(h), name, strings.get(), static_cast<zinq_u32>(length), fieldId(id)));
}

// A count of 0 is refused with 3 before anything else; a count outside the array with
// ArrayIndexOutOfBoundsException.
bool arrayCount(JNIEnv *env, jarray array, jint length)
{
    // Tested before the array itself, so a length of 0 gives this status whatever the array is. It
    // also means that the allocations made later from this count never ask for 0 elements.
    if (length == 0) {
        throwStatus(env, ZINQ_INVALID_ARG);
        return false;
    }
    return checkLength(env, array, length);
}

// The count is checked before the name, so when both are wrong the caller sees the error about the
// count.
void _addOrUpdateStringArray(JNIEnv *env, jlong h, jbyteArray nb, jint nl, jobjectArray array,
                             jint length, jshort id, int op)
{
    if (!arrayCount(env, array, length)) return;
    Name name;
    if (fetchName(env, nb, nl, name)) addOrUpdateStrings(env, h, name.text, array, length, id, op);
}

// Same order as the byte-array form: first the count, then the name. The name object stays in
// scope until the library call is over.
void _addOrUpdateStringArrayUTF(JNIEnv *env, jlong h, jstring fieldName, jobjectArray array,
                                jint length, jshort id, int op)
{
    if (!arrayCount(env, array, length)) return;
    Utf name(env, fieldName);
    if (!name.missing([&] { throwOutOfMemory(env, kProcessingMemory); }))
        addOrUpdateStrings(env, h, name.get(), array, length, id, op);
}

// Java holds message handles as longs, while the library wants a list of zinqMsg, so the handles
// are converted into a temporary list. Expects a length already accepted by arrayCount.
void addOrUpdateMsgs(JNIEnv *env, jlong h, const char *name, jlongArray array, jint length,
                     jshort id, int op)
{
    const auto count = static_cast<zinq_u32>(length);
    auto *msgs = static_cast<zinqMsg *>(calloc(count, sizeof(zinqMsg)));
    if (msgs == nullptr) {
        throwOutOfMemory(env, kProcessingMemory);
        return;
    }
    {
        Pinned<jlongArray, jlong> pinned(env, array);
        // Unlike numericSet, this makes no exception for a null array: without a pointer there is
        // nothing to convert, as the count is not 0 here.
        if (pinned.get() == nullptr) {
            pinned.clearFailure();
            // The list is plain heap memory with no owner object, so each way out has to free it
            // by hand.
            free(msgs);
            throwOutOfMemory(env, kArrayMemory);
            return;
        }
        // Only the handles are converted; the messages they stand for are not touched. The pinned
        // array goes out of scope right after this loop, before the library is called.
        for (zinq_u32 i = 0; i < count; i++) msgs[i] = toMsg(pinned.get()[i]);
    }
    auto call = op == kAdd ? zinqMsg_AddMsgArrayEx : zinqMsg_UpdateMsgArrayEx;
    zinq_status s = call(toMsg(h), name, msgs, count, fieldId(id));
    // Freed before ok(), so the list is gone whether or not the status becomes an exception.
    free(msgs);
    ok(env, s);
}

void _addOrUpdateMsgArray(JNIEnv *env, jlong h, jbyteArray nb, jint nl, jlongArray array,
                          jint length, jshort id, int op)
{
    if (!arrayCount(env, array, length)) return;
    Name name;
    if (fetchName(env, nb, nl, name)) addOrUpdateMsgs(env, h, name.text, array, length, id, op);
}

// Differs from the byte-array form only in how the name is obtained; a missing name is reported
// with the text for array processing, where the numeric kinds use another one.
void _addOrUpdateMsgArrayUTF(JNIEnv *env, jlong h, jstring fieldName, jlongArray array,
                             jint length, jshort id, int op)
{
    if (!arrayCount(env, array, length)) return;
    Utf name(env, fieldName);
    if (!name.missing([&] { throwOutOfMemory(env, kProcessingMemory); }))
        addOrUpdateMsgs(env, h, name.get(), array, length, id, op);
}

} // namespace

// ---- The exported numeric natives ----

#define ZINQNATIVE_NUMERIC_NATIVES(Kind)                                                          \
    void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Add##Kind##Array(                                 \
        JNIEnv *env, jclass, jlong h, jbyteArray nb, jint nl, Kind##Array::JArray a, jint n,      \
        jshort id, jobject)                                                                       \
    {                                                                                             \
        numericSetByName<Kind##Array>(env, h, nb, nl, a, n, id, false);                           \
    }                                                                                             \
    void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Update##Kind##Array(                              \
        JNIEnv *env, jclass, jlong h, jbyteArray nb, jint nl, Kind##Array::JArray a, jint n,      \
        jshort id, jobject)                                                                       \
    {                                                                                             \
        numericSetByName<Kind##Array>(env, h, nb, nl, a, n, id, true);                            \
    }                                                                                             \
    void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Add##Kind##ArrayUTF(                              \
        JNIEnv *env, jclass, jlong h, jstring name, Kind##Array::JArray a, jint n, jshort id,     \
        jobject)                                                                                  \
    {                                                                                             \
        numericSetByUtf<Kind##Array>(env, h, name, a, n, id, false);                              \
    }                                                                                             \
    void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Get##Kind##Array(                                 \
        JNIEnv *env, jclass, jlong h, jint index, Kind##Array::JArray out, jobject)               \
    {                                                                                             \
        numericGet<Kind##Array>(env, h, index, out);                                              \
    }
// There is no String-name update of U64 arrays.
#define ZINQNATIVE_NUMERIC_UPDATE_UTF(Kind)                                                       \
    void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1Update##Kind##ArrayUTF(                           \
        JNIEnv *env, jclass, jlong h, jstring name, Kind##Array::JArray a, jint n, jshort id,     \
        jobject)                                                                                  \
    {                                                                                             \
        numericSetByUtf<Kind##Array>(env, h, name, a, n, id, true);                               \
    }
// Each of these ten lines defines four natives: add and update with a byte-array name, add with a
// String name, and the getter. The nine lines after them supply the String-name updates, 49
// functions in all. In the exported names "_1" is JNI's spelling of an underscore, so the Java
// method here is zinqMsg_AddI8Array.
ZINQNATIVE_NUMERIC_NATIVES(I8)
ZINQNATIVE_NUMERIC_NATIVES(U8)
ZINQNATIVE_NUMERIC_NATIVES(I16)
ZINQNATIVE_NUMERIC_NATIVES(U16)
ZINQNATIVE_NUMERIC_NATIVES(I32)
ZINQNATIVE_NUMERIC_NATIVES(U32)
ZINQNATIVE_NUMERIC_NATIVES(I64)
ZINQNATIVE_NUMERIC_NATIVES(U64)
ZINQNATIVE_NUMERIC_NATIVES(F32)
ZINQNATIVE_NUMERIC_NATIVES(F64)
ZINQNATIVE_NUMERIC_UPDATE_UTF(I8)
ZINQNATIVE_NUMERIC_UPDATE_UTF(U8)
ZINQNATIVE_NUMERIC_UPDATE_UTF(I16)
ZINQNATIVE_NUMERIC_UPDATE_UTF(U16)
ZINQNATIVE_NUMERIC_UPDATE_UTF(I32)
ZINQNATIVE_NUMERIC_UPDATE_UTF(U32)
ZINQNATIVE_NUMERIC_UPDATE_UTF(I64)
ZINQNATIVE_NUMERIC_UPDATE_UTF(F32)
ZINQNATIVE_NUMERIC_UPDATE_UTF(F64)
#undef ZINQNATIVE_NUMERIC_NATIVES
#undef ZINQNATIVE_NUMERIC_UPDATE_UTF

// ---- String and message arrays ----

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1AddStringArray(JNIEnv *env, jclass, jlong h,
                                                           jbyteArray nb, jint nl, jobjectArray a,
                                                           jint n, jshort id, jobject)
{
    // The string and message array natives differ only in the form of the name and in this last
    // argument, which selects the library's add or update call.
    _addOrUpdateStringArray(env, h, nb, nl, a, n, id, kAdd);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1UpdateStringArray(JNIEnv *env, jclass, jlong h,
                                                              jbyteArray nb, jint nl,
                                                              jobjectArray a, jint n, jshort id,
                                                              jobject)
{
    _addOrUpdateStringArray(env, h, nb, nl, a, n, id, kUpdate);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1AddStringArrayUTF(JNIEnv *env, jclass, jlong h,
                                                              jstring name, jobjectArray a, jint n,
                                                              jshort id, jobject)
{
    _addOrUpdateStringArrayUTF(env, h, name, a, n, id, kAdd);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1UpdateStringArrayUTF(JNIEnv *env, jclass, jlong h,
                                                                 jstring name, jobjectArray a,
                                                                 jint n, jshort id, jobject)
{
    _addOrUpdateStringArrayUTF(env, h, name, a, n, id, kUpdate);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1AddMsgArray(JNIEnv *env, jclass, jlong h,
                                                        jbyteArray nb, jint nl, jlongArray a,
                                                        jint n, jshort id, jobject)
{
    _addOrUpdateMsgArray(env, h, nb, nl, a, n, id, kAdd);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1UpdateMsgArray(JNIEnv *env, jclass, jlong h,
                                                           jbyteArray nb, jint nl, jlongArray a,
                                                           jint n, jshort id, jobject)
{
    _addOrUpdateMsgArray(env, h, nb, nl, a, n, id, kUpdate);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1AddMsgArrayUTF(JNIEnv *env, jclass, jlong h,
                                                           jstring name, jlongArray a, jint n,
                                                           jshort id, jobject)
{
    _addOrUpdateMsgArrayUTF(env, h, name, a, n, id, kAdd);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1UpdateMsgArrayUTF(JNIEnv *env, jclass, jlong h,
                                                              jstring name, jlongArray a, jint n,
                                                              jshort id, jobject)
{
    _addOrUpdateMsgArrayUTF(env, h, name, a, n, id, kUpdate);
}

void Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetMsgArray(JNIEnv *env, jclass, jlong h, jint index,
                                                        jlongArray out, jobject)
{
    // No mark: the handles are sub-messages that live as long as their parent.
    zinqMsgField f = {};
    // As in numericGet, each test relies on the one before it. A field of any other type is
    // refused, because its data would otherwise be taken for message handles; an empty array
    // returns without touching the Java one.
    if (!ok(env, zinqMsg_GetFieldByIndex(toMsg(h), &f, fieldIndex(index))) ||
        !arrayTypeIs(env, f, ZINQMSG_MSGARRAY, ZINQMSG_MSGARRAY) || !fits(env, out, f.count) ||
        f.count == 0)
        return;
    // The handles need a buffer of their own because Java's long and the library's zinqMsg are
    // different types; the count is known not to be 0 here.
    auto *handles = static_cast<jlong *>(malloc(f.count * sizeof(jlong)));
    if (handles == nullptr) {
        throwOutOfMemory(env, kWidenMemory);
        return;
    }
    const auto *msgs = static_cast<const zinqMsg *>(f.data.array);
    // The reverse of the conversion in addOrUpdateMsgs: each message becomes the long by which
    // Java refers to it.
    for (zinq_u32 i = 0; i < f.count; i++) handles[i] = fromMsg(msgs[i]);
    env->SetLongArrayRegion(out, 0, static_cast<jsize>(f.count), handles);
    free(handles);
}

// Unlike the numeric getters, which fill an array from the caller, this one builds and returns a
// new byte[][]. An empty field gives an array of length 0, while null is returned only on failure.
jobjectArray Java_com_quillix_zinq_ZinqMsg_zinqMsg_1GetStringArray(JNIEnv *env, jclass, jlong h,
                                                                   jint index, jobject)
{
    constexpr char kRetrieveMemory[] = "Insufficient memory to retrieve field value.";
    zinqMsg m = toMsg(h);
    // A scope object takes the place of the paired mark and clear calls in numericGet, because
    // this function returns from several places.
    MarkScope mark(m);
    zinqMsgField f = {};
    if (!ok(env, zinqMsg_GetFieldByIndex(m, &f, fieldIndex(index))) ||
        !arrayTypeIs(env, f, ZINQMSG_STRINGARRAY, ZINQMSG_STRINGARRAY))
        return nullptr;
    // A missing "[B" leaves the VM's own error pending.
    jclass bytesClass = env->FindClass("[B");
    if (bytesClass == nullptr) return nullptr;
    jobjectArray out = env->NewObjectArray(static_cast<jsize>(f.count), bytesClass, nullptr);
    // The new array has its element class by now, so this reference is no longer needed. It is
    // dropped before the null test so that both paths release it.
    env->DeleteLocalRef(bytesClass);
    if (out == nullptr) {
        // The VM's own error has to be cleared before another with this function's text can be
        // raised.
        env->ExceptionClear();
        throwOutOfMemory(env, kRetrieveMemory);
        return nullptr;
    }
    const auto *strings = static_cast<const char *const *>(f.data.array);
    for (zinq_u32 i = 0; i < f.count; i++) {
        // A null entry in the field becomes an empty byte[], so Java does not find null elements
        // in the result.
        const char *s = strings[i] != nullptr ? strings[i] : "";
        const auto len = static_cast<jsize>(strlen(s));
        // The length leaves out the NUL: "abc" becomes a byte[3].
        jbyteArray b = env->NewByteArray(len);
        if (b == nullptr) {
            env->ExceptionClear();
            // The partly filled array is given up, as the caller gets either all the strings or
            // none.
            env->DeleteLocalRef(out);
            throwOutOfMemory(env, kRetrieveMemory);
            return nullptr;
        }
        env->SetByteArrayRegion(b, 0, len, reinterpret_cast<const jbyte *>(s));
        env->SetObjectArrayElement(out, static_cast<jsize>(i), b);
        // The array now refers to the element, so the local reference can go. Without this, a
        // field of 1000 strings would hold 1000 local references until the native returned.
        env->DeleteLocalRef(b);
    }
    return out;
}
