// The versions of the add-on libraries as Java strings. Built and linked only where the
// fault-tolerance and certified-messaging libraries are (java/CMakeLists.txt).
#include "com_quillix_zinq_ZinqImplC.h"
#include "zinq/cm.h"
#include "zinq/ft.h"

// "" when the library names no version.
static jstring versionString(JNIEnv *env, const char *version)
{
    return env->NewStringUTF(version != nullptr ? version : "");
}

jstring Java_com_quillix_zinq_ZinqImplC_natGetFtVersion(JNIEnv *env, jobject)
{
    return versionString(env, zinqft_Version());
}

jstring Java_com_quillix_zinq_ZinqImplC_natGetCmVersion(JNIEnv *env, jobject)
{
    return versionString(env, zinqcm_Version());
}
