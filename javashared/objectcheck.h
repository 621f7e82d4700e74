// The check of an object that Java hands a native to call into or to keep as a callback's
// object, for the natives of both Java layers.
//
// A Java declaration that takes Object lets a caller pass anything, and a method id used on an
// object of another class is undefined in JNI (the VM crashes, or stops itself under
// -Xcheck:jni). So every native that calls a method of such an object, or keeps it for a callback
// that will, checks the object's class first with the row of its kind below; an object the
// native never reads is not checked.
#pragma once

#include <jni.h>

#include <cstdio>

namespace zinqjava {

// What a native needs of one object argument.
struct ObjectKind {
    const char *what;      // the argument as the exception names it
    const char *className; // JNI form, with slashes
};

// True when obj is an instance of the kind's class (a subclass too). Otherwise false with
// NullPointerException (obj is null) or IllegalArgumentException pending, or the VM's own error
// when the class cannot be found. No exception may be pending on entry.
inline bool requireInstance(JNIEnv *env, jobject obj, const ObjectKind &kind)
{
    char text[256];
    if (obj == nullptr) {
        snprintf(text, sizeof text, "%s is null", kind.what);
        if (jclass npe = env->FindClass("java/lang/NullPointerException"); npe != nullptr) {
            env->ThrowNew(npe, text);
            env->DeleteLocalRef(npe);
        }
        return false;
    }
    jclass cls = env->FindClass(kind.className);
    if (cls == nullptr) return false;
    const bool instance = env->IsInstanceOf(obj, cls) == JNI_TRUE;
    env->DeleteLocalRef(cls);
    if (instance) return true;
    // The class as Java writes it: dots for slashes.
    int n = snprintf(text, sizeof text, "%s is not a ", kind.what);
    if (n < 0 || n >= static_cast<int>(sizeof text)) n = static_cast<int>(sizeof text) - 1;
    for (const char *c = kind.className; *c != '\0' && n < static_cast<int>(sizeof text) - 1; c++)
        text[n++] = *c == '/' ? '.' : *c;
    text[n] = '\0';
    if (jclass iae = env->FindClass("java/lang/IllegalArgumentException"); iae != nullptr) {
        env->ThrowNew(iae, text);
        env->DeleteLocalRef(iae);
    }
    return false;
}

} // namespace zinqjava
