// Member processes as an application builds them: the core's version check at creation, and
// the queue's trace lines through the trace modules DQ and DQ_DETAIL.
#include "libqzcmq/cmq_process.h"
#include "libqzcmq/cmq_support.h"

namespace ZINQ_TEST_UNIT {

namespace {

using cmqtest::CmqWorld;
using cmqtest::MemberProcess;
using zinqtest::CmRecord;

using CmqProcess = CmqWorld;

// The application's core answers the version the test gives it; creation reads it there.
TEST_F(CmqProcess, ACoreBelowSixSevenIsRefused)
{
    struct Case {
        const char *version;
        zinq_status status;
    };
    constexpr Case kCases[] = {{"6.6", ZINQ_VERSION_MISMATCH},
                               {"5.9", ZINQ_VERSION_MISMATCH},
                               {"6.7", ZINQ_OK},
                               {"beta", ZINQ_OK}};
    for (const auto &c : kCases) {
        MemberProcess p({daemon_, "Q.VERSION", "1", "1", "0", "0.2", "0.7", "Q.VERSION.DATA"},
                        {std::string("ZINQCMQ_TEST_CORE_VERSION=") + c.version});
        ASSERT_TRUE(p.start());
        if (c.status == ZINQ_OK) {
            EXPECT_TRUE(dispatchUntil([&] { return p.count("ready") == 1; })) << c.version << p.err();
        } else {
            EXPECT_EQ(p.exitCode(30), 1) << c.version;
            EXPECT_EQ(p.err(), "member: " + std::to_string(c.status) + "\n") << c.version;
        }
    }
}

// A scheduler alone, whose own worker takes the one task: the trace file holds the lines of the
// creation, the worker's status, the scheduler's table, the delivery, the ready queue at the
// assignment, the acceptance, the application's callback, the completion with its task taken
// off, the task check, and a worker with free slots that leaves.
TEST_F(CmqProcess, TheQueueWritesItsTraceLines)
{
    zinqtest::TempDir dir;
    const std::string file = dir.file("trace");
    MemberProcess p({daemon_, "Q.TRACE", "1", "1", "5", "0.2", "0.7", "Q.TRACE.DATA"},
                    {"_QZ_TRACING_MODULES=DQ,DQ_DETAIL", "_QZ_TRACING_FILE=" + file});
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(dispatchUntil([&] { return p.count("active") == 1; })) << p.err();
    ASSERT_TRUE(dispatchUntil([&] { return !on("_QZCMQ.WORKER_STATUS.Q.TRACE").empty(); }));
    const zinqcmTransport pub = publisher("PUB.TRACE", "Q.TRACE", "Q.TRACE.DATA");
    sendCertified(pub, "Q.TRACE.DATA");
    ASSERT_TRUE(dispatchUntil([&] { return p.count("got Q.TRACE.DATA 1") == 1; })) << p.err();
    ASSERT_TRUE(zinqtest::waitFor([&] { return CmRecord(pub).stored("Q.TRACE.DATA") == 0; }));
    // A worker with free slots that leaves: its record goes from the ready queue.
    cmqtest::announceWorker(watcher_, "Q.TRACE", "_INBOX.0A000001.TRACE.9", 3, 1, "Q.TRACE.X");
    zinqMsg gone = nullptr;
    ASSERT_EQ(zinqMsg_Create(&gone), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(gone, "_QZCMQ.WORKER_STATUS.Q.TRACE"), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetReplySubject(gone, "_INBOX.0A000001.TRACE.9"), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Send(watcher_, gone), ZINQ_OK);
    zinqMsg_Destroy(gone);
    const char *kLines[] = {
        "zinqcmTransport_CreateDistributedQueueEx(",
        "\"Q.TRACE\", 1, 1, 5, 0.200000, 0.700000)",
        "Creating check lonely timer",
        "sending status",
        "_zinqcmqScheduler_StatusCB for member _INBOX.",
        "Created member _INBOX.",
        "UpdateMember added member _INBOX.",
        "Delivery of message dqsn=",
        "readyQ(name:maxTasks:tasks:weight):",
        "\t_INBOX.",
        "Assigned message dqsn=",
        "Assignment removed member _INBOX.",
        "Sending accept for message dqsn=",
        "Received accept for message dqsn=",
        "Sending message on process transport dqsn=",
        "Worker callback for message dqsn=",
        "Before client callback for message dqsn=",
        "After client callback for message dqsn=",
        "Sending complete for message dqsn=",
        "Received complete for message dqsn=",
        "removed from member _INBOX.",
        "Destroy removed member _INBOX.0A000001.TRACE.9 from readyQ",
        "CheckTasks event fired",
        "Checking member _INBOX.",
        "CheckTasks complete",
    };
    ASSERT_TRUE(zinqtest::waitFor([&] {
        const std::string trace = zinqtest::readFile(file);
        for (const char *line : kLines)
            if (trace.find(line) == std::string::npos) return false;
        return true;
    })) << zinqtest::readFile(file);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
