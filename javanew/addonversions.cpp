// The versions of the add-on libraries as Java strings. Built and linked only where the
// fault-tolerance and certified-messaging libraries are (javanew/CMakeLists.txt).
#include "com_quillix_zinq_Zinq.h"
#include "javanew/native.h"
#include "zinq/cm.h"
#include "zinq/ft.h"

// "" when the library names no version.
static jstring versionString(JNIEnv *env, const char *version)
{
    return env->NewStringUTF(version != nullptr ? version : "");
}

jstring Java_com_quillix_zinq_Zinq_getCmVersion(JNIEnv *env, jclass)
{
    return versionString(env, zinqcm_Version());
}

jstring Java_com_quillix_zinq_Zinq_getFtVersion(JNIEnv *env, jclass)
{
    return versionString(env, zinqft_Version());
}
