// The store file of a secure daemon is written from several threads: the certificate holder's
// hourly seed (on the timer thread), the security records (pages, import) and the
// administrators (pages). Every call on the file's handle goes under the store's one lock: the
// three writing at once leave an intact file with each writer's last word.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "libqz/store/recfile.h"
#include "qzd/core/daemon.h"
#include "qzd/core/users.h"
#include "qzd/secure/certhold.h"
#include "qzd/secure/sd.h"
#include "support/child.h"

namespace ZINQ_TEST_UNIT {

namespace {

// Every current record of the file, read whole (its CRCs checked); the ones that fail.
void *readWhole(_zinqDr dr, zinq_u64 id, zinq_u32 size, zinq_u32, void *closure)
{
    std::vector<char> bytes(size);
    if (_zinqDr_Get(dr, id, bytes.data(), size) != ZINQ_OK) ++*static_cast<int *>(closure);
    return nullptr;
}

TEST(SecureStoreLock, TheSeedTheSecurityRecordsAndTheAdministratorsAreWrittenAtOnce)
{
    zinqtest::TempDir dir;
    const std::string path = dir.file("store");
    if (gQzd.mutex == nullptr) {
        ASSERT_EQ(_zinqMutex_Create(&gQzd.mutex), ZINQ_OK);
    }
    if (gQzd.storeMutex == nullptr) {
        ASSERT_EQ(_zinqMutex_Create(&gQzd.storeMutex), ZINQ_OK);
    }
    ASSERT_EQ(_zinqDr_Open(&gQzd.store, path.c_str(), ZINQDR_CREATE), ZINQ_OK);
    ASSERT_EQ(_zinqCerthold_CreateEx(gQzd.store, gQzd.storeMutex, "127.0.0.1:0", ZINQ_FALSE), ZINQ_OK);
    ASSERT_EQ(sd_Start(), ZINQ_OK);
    char error[512] = "";
    ASSERT_EQ(sd_AddUser("alice", "first-pw", error, sizeof error), ZINQ_OK) << error;
    ASSERT_EQ(_qzd_AddConfigUser("root", "cm9vdDpmaXJzdA==", error, sizeof error), ZINQ_OK) << error;

    constexpr int kRounds = 150;
    std::thread seed([] {
        for (int i = 0; i < kRounds; ++i) EXPECT_EQ(_zinqCerthold_UpdateGeneralRecord(), ZINQ_OK);
    });
    std::thread security([] {
        char e[256];
        for (int i = 0; i < kRounds; ++i) {
            const std::string password = "pw-" + std::to_string(i);
            EXPECT_EQ(sd_SetUserPassword("alice", password.c_str(), e, sizeof e), ZINQ_OK) << e;
            const std::string subject = "S" + std::to_string(i % 7) + ".>";
            EXPECT_EQ(sdSubject_Add(1, subject.c_str(), ZINQ_TRUE, e, sizeof e), ZINQ_OK) << e;
        }
    });
    std::thread administrators([] {
        char e[512];
        for (int i = 0; i < kRounds; ++i) {
            const std::string credential = "cm9vdDp" + std::to_string(i);
            EXPECT_EQ(_qzd_ChangeUserpass("root", credential.c_str(), e, sizeof e), ZINQ_OK) << e;
        }
    });
    seed.join();
    security.join();
    administrators.join();

    sd_Shutdown(); // closes the store
    sd_Destroy();
    zinqCerthold_Destroy();
    _qzdUsers_Clear(&gQzdUsers);
    ASSERT_EQ(_zinqDr_Open(&gQzd.store, path.c_str(), 0), ZINQ_OK);
    EXPECT_EQ(_zinqDr_GetDamage(gQzd.store, nullptr, 0), 0u);
    int unreadable = 0;
    EXPECT_EQ(_zinqDr_Scan(gQzd.store, readWhole, &unreadable), ZINQ_OK);
    EXPECT_EQ(unreadable, 0);
    ASSERT_EQ(sd_Start(), ZINQ_OK);
    EXPECT_NE(sd_UserIsAuthorized("alice", ("pw-" + std::to_string(kRounds - 1)).c_str(), nullptr), ZINQ_FALSE);
    sd_Shutdown();
    sd_Destroy();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
