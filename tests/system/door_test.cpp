// The daemons' door, through libzinq against the real programs: which programs let a plain
// client in at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "support/daemon.h"
#include "support/dispatch.h"
#include "zinq/zinq.h"

namespace {

using zinqtest::dispatchUntil;

void count(zinqEvent, zinqMsg, void *closure)
{
    ++*static_cast<int *>(closure);
}

zinq_status publish(zinqTransport t, const char *subject)
{
    zinqMsg m = nullptr;
    if (zinqMsg_Create(&m) != ZINQ_OK) return ZINQ_NO_MEMORY;
    zinq_status s = zinqMsg_SetSendSubject(m, subject);
    if (s == ZINQ_OK) s = zinqTransport_Send(t, m);
    zinqMsg_Destroy(m);
    return s;
}

// The secure programs have no security of their own yet: without it they must refuse every
// client, never let one in unauthenticated. The plain daemon takes the same client and carries
// its messages.
TEST(DaemonDoor, SecureProgramsRefuseEveryPlainClient)
{
    struct Case {
        const char *program;
        zinq_status status;
    };
    constexpr Case kCases[] = {
        {"qzd", ZINQ_OK},
        {"qzsd", ZINQ_NOT_PERMITTED},
        {"qzsrd", ZINQ_NOT_PERMITTED},
        {"qzsd-pgm", ZINQ_NOT_PERMITTED},
        {"qzsrd-pgm", ZINQ_NOT_PERMITTED},
    };
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.program);
        zinqtest::TempDir storeDir;
        chmod(storeDir.path().c_str(), 0777);
        zinqtest::DaemonOptions o;
        o.program = c.program;
        if (std::string(c.program).rfind("qzd", 0) != 0) o.args = {"-store", storeDir.file("s.db")};
        zinqtest::Daemon d(o);
        d.start();
        ASSERT_TRUE(d.waitReady()) << d.err() << d.log();
        const std::string daemon = "tcp:127.0.0.1:" + std::to_string(d.port());
        zinqTransport t = 0;
        ASSERT_EQ(zinqTransport_Create(&t, nullptr, nullptr, daemon.c_str()), c.status)
            << d.log();
        if (c.status == ZINQ_OK) {
            zinqQueue queue = 0;
            ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
            int got = 0;
            zinqEvent e = 0;
            ASSERT_EQ(zinqEvent_CreateListener(&e, queue, count, t, "door.test", &got), ZINQ_OK);
            ASSERT_EQ(publish(t, "door.test"), ZINQ_OK);
            EXPECT_TRUE(dispatchUntil(queue, [&] { return got == 1; })) << d.log();
            EXPECT_EQ(zinqTransport_Destroy(t), ZINQ_OK);
            zinqQueue_DestroyEx(queue, nullptr, nullptr);
        } else {
            // Refused: nothing was made that could send.
            EXPECT_EQ(t, 0u);
            EXPECT_EQ(publish(t, "door.test"), ZINQ_INVALID_TRANSPORT);
        }
        EXPECT_EQ(d.stop(), 0) << d.err();
    }
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
}

} // namespace
