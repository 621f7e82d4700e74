// Virtual circuits between two processes through the real daemon: the acceptor is a forked
// process that echoes what it gets; the test connects to it, sends, and reads how each side
// saw the circuit end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/dispatch.h"
#include "support/pipes.h"
#include "support/vcwatch.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::dispatchUntil;
using zinqtest::sendOnCircuit;
using zinqtest::VcSide;

bool ended(const VcSide &side)
{
    for (const auto &a : side.advisories)
        if (a.name == "VC.DISCONNECTED") return true;
    return false;
}

bool inOrder(const std::vector<zinq_u32> &numbers)
{
    for (size_t i = 0; i < numbers.size(); ++i)
        if (numbers[i] != i + 1) return false;
    return true;
}

bool writeText(int fd, const std::string &text)
{
    const zinq_u32 size = static_cast<zinq_u32>(text.size());
    return write(fd, &size, sizeof size) == sizeof size &&
           write(fd, text.data(), size) == static_cast<ssize_t>(size);
}

bool readText(int fd, std::string *text, double seconds)
{
    zinq_u32 size = 0;
    if (!zinqtest::readWithin(fd, &size, sizeof size, seconds)) return false;
    text->assign(size, '\0');
    return size == 0 || zinqtest::readWithin(fd, text->data(), size, seconds);
}

zinq_status dropThird(zinqTransport, zinqMsg *message, void *)
{
    zinq_u32 n = 0;
    return zinqMsg_GetU32Ex(*message, "n", &n, 0) == ZINQ_OK && n == 3 ? ZINQ_NOT_PERMITTED
                                                                       : ZINQ_OK;
}

// The forked acceptor: hands out its connect subject, echoes every number it gets on
// "echo.n" and, once the circuit has ended, reports what it saw. Never returns.
[[noreturn]] void acceptor(const std::string &daemon, bool dropOne, int fd)
{
    std::string report = "setup failed";
    zinqTransport parent = 0;
    zinqQueue queue = 0;
    VcSide side;
    const char *subject = nullptr;
    zinqTransportHook hook = nullptr;
    if (zinq_Open() == ZINQ_OK &&
        zinqTransport_Create(&parent, nullptr, nullptr, daemon.c_str()) == ZINQ_OK &&
        zinqQueue_Create(&queue) == ZINQ_OK &&
        zinqTransport_CreateAcceptVc(&side.circuit, &subject, parent) == ZINQ_OK &&
        side.watch(queue, "data.>") == ZINQ_OK &&
        (!dropOne ||
         zinqTransportHook_CreateDeliveryHook(&hook, parent, dropThird, nullptr, nullptr) ==
             ZINQ_OK)) {
        writeText(fd, subject);
        size_t echoed = 0;
        dispatchUntil(queue, [&] {
            for (; echoed < side.received.size(); ++echoed)
                sendOnCircuit(side.circuit, "echo.n", side.received[echoed],
                              side.received[echoed]);
            return ended(side);
        }, 60.0);
        report = "received " + std::to_string(side.received.size()) +
                 (inOrder(side.received) ? " in order; " : " out of order; ") +
                 side.advisoryText();
        // The daemon link is written out before the process goes (the bye may still wait).
        zinqTransport_Destroy(side.circuit);
        zinqTransport_Destroy(parent);
        zinq_Close();
    }
    writeText(fd, report);
    _exit(0);
}

class CircuitAcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        qzd.start();
        ASSERT_TRUE(qzd.waitReady()) << qzd.err() << qzd.log();
        daemon = "tcp:127.0.0.1:" + std::to_string(qzd.port());
    }
    void TearDown() override
    {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        if (pipeFd >= 0) close(pipeFd);
        if (opened) zinq_Close();
    }

    // Forks the acceptor (before this process opens the library: it has no threads yet),
    // opens the library, connects to the acceptor and waits for both ends to be joined.
    void join(bool dropOne)
    {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            acceptor(daemon, dropOne, fds[1]);
        }
        close(fds[1]);
        pipeFd = fds[0];
        std::string subject;
        ASSERT_TRUE(readText(pipeFd, &subject, 60.0)) << qzd.log();
        ASSERT_EQ(subject.rfind("_INBOX.", 0), 0u) << subject;
        ASSERT_EQ(zinq_Open(), ZINQ_OK);
        opened = true;
        ASSERT_EQ(zinqTransport_Create(&parent, nullptr, nullptr, daemon.c_str()), ZINQ_OK);
        ASSERT_EQ(zinqQueue_Create(&queue), ZINQ_OK);
        {
            // Listening before the acceptor's answer can be handled.
            zinqtest::WorkerPause pause;
            ASSERT_TRUE(pause.holding());
            ASSERT_EQ(zinqTransport_CreateConnectVc(&side.circuit, subject.c_str(), parent),
                      ZINQ_OK);
            ASSERT_EQ(side.watch(queue, "echo.>"), ZINQ_OK);
        }
        ASSERT_EQ(zinqTransport_WaitForVcConnection(side.circuit, 30.0), ZINQ_OK) << qzd.log();
        ASSERT_TRUE(dispatchUntil(queue, [&] { return side.saw("INFO", "VC.CONNECTED"); }));
    }
    std::string childReport()
    {
        std::string report;
        EXPECT_TRUE(readText(pipeFd, &report, 90.0));
        return report;
    }

    bool opened = false;
    zinqtest::Daemon qzd{zinqtest::DaemonOptions{}};
    std::string daemon;
    pid_t child = 0;
    int pipeFd = -1;
    zinqTransport parent = 0;
    zinqQueue queue = 0;
    VcSide side;
};

TEST_F(CircuitAcrossProcesses, DataInOrderThenAnOrderlyEnd)
{
    join(false);
    constexpr zinq_u32 kCount = 2000;
    ASSERT_EQ(sendOnCircuit(side.circuit, "data.a", 1, kCount), ZINQ_OK);
    ASSERT_TRUE(dispatchUntil(queue, [&] { return side.received.size() == kCount; }, 60.0))
        << side.received.size() << " " << side.advisoryText();
    EXPECT_TRUE(inOrder(side.received));
    ASSERT_EQ(zinqTransport_Destroy(side.circuit), ZINQ_OK);
    const std::string report = childReport();
    EXPECT_EQ(report, "received " + std::to_string(kCount) +
                          " in order; INFO VC.CONNECTED -; INFO VC.DISCONNECTED -; ");
    EXPECT_FALSE(ended(side)) << side.advisoryText();
}

TEST_F(CircuitAcrossProcesses, ALostMessageIsDataLossOnBothSides)
{
    join(true);
    const zinq_status sent = sendOnCircuit(side.circuit, "data.a", 1, 5);
    EXPECT_TRUE(sent == ZINQ_OK || sent == ZINQ_VC_NOT_CONNECTED) << sent;
    ASSERT_TRUE(dispatchUntil(queue, [&] { return ended(side); }, 60.0)) << side.advisoryText();
    EXPECT_TRUE(side.saw("ERROR", "VC.DISCONNECTED", "data loss")) << side.advisoryText();
    // The echo of 2 may have been refused already: the acceptor ended when 4 came.
    EXPECT_LE(side.received.size(), 2u);
    EXPECT_EQ(childReport(), "received 2 in order; INFO VC.CONNECTED -; "
                             "ERROR VC.DISCONNECTED data loss; ");
    EXPECT_EQ(sendOnCircuit(side.circuit, "data.a", 6, 6), ZINQ_VC_NOT_CONNECTED);
}

TEST_F(CircuitAcrossProcesses, APeerThatVanishesIsReportedUnreachable)
{
    join(false);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    child = 0;
    // The daemon reports the peer's transport unreachable: an end without a reason.
    ASSERT_TRUE(dispatchUntil(queue, [&] { return ended(side); }, 60.0)) << qzd.log();
    EXPECT_TRUE(side.saw("INFO", "VC.DISCONNECTED")) << side.advisoryText();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
