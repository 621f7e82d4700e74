// What the message, field and array natives share beside javanew/native.h.
#pragma once

#include "javanew/native.h"

namespace zinqnative {

// A Java short id is an unsigned 16-bit field id; a Java int index passes its low 16 bits.
inline zinq_u16 fieldId(jshort id)
{
    return static_cast<zinq_u16>(id);
}
inline zinq_u32 fieldIndex(jint index)
{
    return static_cast<zinq_u32>(index) & 0xffffu;
}

// A new Java byte array holding a copy of the bytes; null with OutOfMemoryError `text` (or the
// VM's error) pending.
inline jbyteArray newBytes(JNIEnv *env, const void *bytes, zinq_u32 size, const char *text)
{
    jbyteArray out = env->NewByteArray(static_cast<jsize>(size));
    if (out == nullptr) {
        if (env->ExceptionCheck()) env->ExceptionClear();
        throwOutOfMemory(env, text);
        return nullptr;
    }
    if (size != 0)
        env->SetByteArrayRegion(out, 0, static_cast<jsize>(size), static_cast<const jbyte *>(bytes));
    if (env->ExceptionCheck()) return nullptr;
    return out;
}

// Writes `count` elements from index 0 of the caller's array, refusing an array too short
// for them with ArrayIndexOutOfBoundsException before anything is written.
inline bool fits(JNIEnv *env, jarray array, zinq_u32 count)
{
    if (array != nullptr && static_cast<zinq_u32>(env->GetArrayLength(array)) >= count) return true;
    throwIndexOutOfBounds(env, "array shorter than the field");
    return false;
}

} // namespace zinqnative
