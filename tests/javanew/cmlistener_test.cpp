// The certified listener's create native when a setting it makes on the new listener fails,
// with the natives of certified messaging and one embedded VM. This program is linked with
// -Wl,--wrap for the two settings (explicit confirmation, explicit completion), so a test can
// make either fail with the status the library gives for a listener that went away meanwhile.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <jni.h>

#include "com_quillix_zinq_Zinq.h"
#include "com_quillix_zinq_ZinqCmListener.h"
#include "libqzcm/cmlsn.h"
#include "tests/support/java/embeddedvm.h"
#include "zinq/cm.h"
#include "zinq/zinq.h"

extern "C" zinq_status __real_zinqcmEvent_SetExplicitConfirm(zinqcmEvent id) noexcept;
extern "C" zinq_status __real__zinqcmEvent_SetExplicitCompleteForNonCertifiedMessages(
    zinqcmEvent id) noexcept;

namespace {

enum class Setting { None, Confirm, Complete };
std::atomic<Setting> gFailing{Setting::None};
std::atomic<zinqcmEvent> gAsked{0}; // the listener the last setting was made on

} // namespace

extern "C" zinq_status __wrap_zinqcmEvent_SetExplicitConfirm(zinqcmEvent id) noexcept
{
    gAsked = id;
    if (gFailing == Setting::Confirm) return ZINQ_INVALID_EVENT;
    return __real_zinqcmEvent_SetExplicitConfirm(id);
}

extern "C" zinq_status __wrap__zinqcmEvent_SetExplicitCompleteForNonCertifiedMessages(
    zinqcmEvent id) noexcept
{
    gAsked = id;
    if (gFailing == Setting::Complete) return ZINQ_INVALID_EVENT;
    return __real__zinqcmEvent_SetExplicitCompleteForNonCertifiedMessages(id);
}

namespace {

using zinqtest::bytesOf;
using zinqtest::takeThrown;

// Whether the object of `weak` is collected within `seconds` of collections: only while nothing
// holds a strong reference to it (a global reference of the natives would).
bool collected(JNIEnv *env, jweak weak, int seconds)
{
    jclass system = env->FindClass("java/lang/System");
    jmethodID gc = env->GetStaticMethodID(system, "gc", "()V");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool gone = true;
    while (!env->IsSameObject(weak, nullptr)) {
        if (std::chrono::steady_clock::now() > deadline) {
            gone = false;
            break;
        }
        env->CallStaticVoidMethod(system, gc);
        if (env->ExceptionCheck()) env->ExceptionClear();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    env->DeleteLocalRef(system);
    return gone;
}

class JavaNewCmListener : public zinqtest::JniChecked {
protected:
    void SetUp() override
    {
        JniChecked::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Java_com_quillix_zinq_Zinq_zinq_1InitializeNative(env_, nullptr), 0);
        ASSERT_EQ(zinq_Open(), ZINQ_OK);
        ASSERT_EQ(zinqcmTransport_Create(&cm_, ZINQ_ID_PROCESS_TRANSPORT, "JAVA.EXPLICIT",
                                         ZINQ_FALSE, nullptr, ZINQ_FALSE, nullptr),
                  ZINQ_OK);
        ASSERT_EQ(zinqQueue_Create(&queue_), ZINQ_OK);
        cls_ = env_->FindClass("com/quillix/zinq/ZinqCmListener");
        ASSERT_NE(cls_, nullptr);
    }
    void TearDown() override
    {
        if (queue_ != 0) zinqQueue_DestroyEx(queue_, nullptr, nullptr);
        if (cm_ != 0) zinqcmTransport_Destroy(cm_);
        if (cls_ != nullptr) env_->DeleteLocalRef(cls_);
        zinq_Close();
        JniChecked::TearDown();
    }

    // A new ZinqCmListener through the create native; the object itself only as `weak`.
    jint create(jweak *weak)
    {
        jobject listener = env_->NewObject(cls_, env_->GetMethodID(cls_, "<init>", "()V"));
        if (env_->ExceptionCheck()) return 0;
        *weak = env_->NewWeakGlobalRef(listener);
        jbyteArray subject = bytesOf(env_, "EXPLICIT.DATA");
        const jint id = Java_com_quillix_zinq_ZinqCmListener_zinqcmEvent_1CreateListener(
            env_, listener, static_cast<jint>(queue_), static_cast<jint>(cm_), subject, 13);
        env_->DeleteLocalRef(subject);
        env_->DeleteLocalRef(listener);
        return id;
    }

    zinqcmTransport cm_ = 0;
    zinqQueue queue_ = 0;
    jclass cls_ = nullptr;
};

// Either setting failing: the status reaches Java, the listener no longer exists (it would
// confirm or complete behind Java's back) and the natives hold its object no more.
TEST_F(JavaNewCmListener, FailedSettingDestroysTheListenerAndLetsItsObjectGo)
{
    struct Case {
        const char *what;
        Setting failing;
    };
    constexpr Case kCases[] = {{"explicit confirmation", Setting::Confirm},
                               {"explicit completion", Setting::Complete}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        gAsked = 0;
        gFailing = c.failing;
        jweak weak = nullptr;
        const jint id = create(&weak);
        gFailing = Setting::None;
        EXPECT_EQ(id, 0);
        const auto thrown = takeThrown(env_);
        EXPECT_EQ(thrown.first, "com.quillix.zinq.ZinqException");
        EXPECT_EQ(thrown.second, "zinq status 60");
        const zinqcmEvent made = gAsked;
        ASSERT_NE(made, 0u);
        zinqQueue queue = 0;
        EXPECT_EQ(zinqcmEvent_GetQueue(made, &queue), ZINQ_INVALID_EVENT) << "the listener is gone";
        EXPECT_TRUE(collected(env_, weak, 30)) << "the natives still hold the listener object";
        env_->DeleteWeakGlobalRef(weak);
    }
}

// The same create with both settings made: the listener lives and holds its object until the
// completion of its destroy.
TEST_F(JavaNewCmListener, ListenerHoldsItsObjectUntilItsDestroy)
{
    jweak weak = nullptr;
    const jint id = create(&weak);
    ASSERT_NE(id, 0);
    EXPECT_TRUE(takeThrown(env_).first.empty());
    zinqQueue queue = 0;
    EXPECT_EQ(zinqcmEvent_GetQueue(static_cast<zinqcmEvent>(id), &queue), ZINQ_OK);
    EXPECT_EQ(queue, queue_);
    EXPECT_FALSE(collected(env_, weak, 1)) << "the listener's object was let go while it lives";
    Java_com_quillix_zinq_ZinqCmListener_zinqcmEvent_1Destroy(env_, nullptr, id, JNI_FALSE);
    EXPECT_TRUE(collected(env_, weak, 30));
    env_->DeleteWeakGlobalRef(weak);
}

} // namespace
