// Advisories: the subject and the fields, in order, and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libqz/runtime/advisory.h"
#include "libqz/runtime/open.h"
#include "support/msgtest.h"
#include "zinq/open.h"
#include "zinq/transport.h"

namespace ZINQ_TEST_UNIT {

namespace {

using msgtest::Msg;

// Builds advisories and compares the send subject and the whole field list with literals. A
// message is flattened into strings, "name=value" for string fields and the bare name for other
// types, so one vector comparison checks names, order and absent fields together. The refusals
// look at the returned status alone, and the last test sends through the library while it is
// closed.
std::vector<std::string> fields(zinqMsg m)
{
    std::vector<std::string> out;
    zinq_u32 n = 0;
    zinqMsg_GetNumFields(m, &n);
    for (zinq_u32 i = 0; i < n; i++) {
        zinqMsgField f;
        if (zinqMsg_GetFieldByIndex(m, &f, i) != ZINQ_OK) continue;
        std::string entry = f.name;
        if (f.type == ZINQMSG_STRING) entry += "=" + std::string(f.data.str);
        out.push_back(entry);
    }
    return out;
}

std::string sendSubject(zinqMsg m)
{
    const char *s = nullptr;
    // A failed lookup gives an empty string, which matches none of the expected subjects.
    return zinqMsg_GetSendSubject(m, &s) == ZINQ_OK ? s : "";
}

TEST(Advisory, SubjectAndFieldsInOrder)
{
    Msg m;
    ASSERT_EQ(_zinqTransport_BuildAdvisory(m, "WARN", "SYSTEM", "QZD.DISCONNECTED", nullptr),
              ZINQ_OK);
    EXPECT_EQ(sendSubject(m), "_QZ.WARN.SYSTEM.QZD.DISCONNECTED");
    EXPECT_EQ(fields(m), (std::vector<std::string>{"ADV_CLASS=WARN", "ADV_SOURCE=SYSTEM",
                                                   "ADV_NAME=QZD.DISCONNECTED"}));
    // A null description above left ADV_DESC out altogether; a given one is appended as the last
    // field.
    Msg d;
    ASSERT_EQ(_zinqTransport_BuildAdvisory(d, "INFO", "SYSTEM", "X", "why"), ZINQ_OK);
    EXPECT_EQ(fields(d).back(), "ADV_DESC=why");
}

TEST(Advisory, Refusals)
{
    const std::string longName(240, 'N');
    struct Case {
        const char *cls, *source, *name;
    };
    // A dot is refused in the class, though names may contain them, as QZD.DISCONNECTED does
    // above. The other rows each spoil one argument, so a refusal can have only one cause.
    const Case kCases[] = {
        {"WA.RN", "SYSTEM", "X"},
        {nullptr, "SYSTEM", "X"},
        {"WARN", nullptr, "X"},
        {"WARN", "SYSTEM", nullptr},
        {"WARN", "SYSTEM", longName.c_str()}, // 4 + 6 + 240 characters
    };
    for (const auto &c : kCases) {
        Msg m;
        EXPECT_EQ(_zinqTransport_BuildAdvisory(m, c.cls, c.source, c.name, nullptr),
                  ZINQ_INVALID_ARG);
    }
    EXPECT_EQ(_zinqTransport_BuildAdvisory(nullptr, "WARN", "S", "N", nullptr), ZINQ_INVALID_ARG);
}

TEST(Advisory, DataLossByDirection)
{
    Msg in;
    // The address is a number with its first octet in the high byte: 0x0A000107 reads 0A.00.01.07,
    // so 10.0.1.7. The flag 1 selects the inbound name and text, 0 the outbound ones.
    ASSERT_EQ(_zinqAdvisory_BuildDataLoss(in, 1, 0x0A000107, 512), ZINQ_OK);
    EXPECT_EQ(sendSubject(in), "_QZ.ERROR.SYSTEM.DATALOSS.INBOUND.PTP");
    EXPECT_EQ(fields(in),
              (std::vector<std::string>{
                  "ADV_CLASS=ERROR", "ADV_SOURCE=SYSTEM", "ADV_NAME=DATALOSS.INBOUND.PTP",
                  "ADV_DESC=dataloss: remote daemon did not satisfy our retransmission requests",
                  "host=10.0.1.7", "bytes_dropped"}));
    Msg out;
    // With a count of 0 the bytes_dropped field is absent, while 512 above produced it.
    ASSERT_EQ(_zinqAdvisory_BuildDataLoss(out, 0, 0x7F000001, 0), ZINQ_OK);
    EXPECT_EQ(fields(out),
              (std::vector<std::string>{
                  "ADV_CLASS=ERROR", "ADV_SOURCE=SYSTEM", "ADV_NAME=DATALOSS.OUTBOUND.PTP",
                  "ADV_DESC=dataloss: remote daemon did not acknowledge our transmission",
                  "host=127.0.0.1"}));
}

// With the library not open there is no transport to send on, whether or not the transports
// ever filled the runtime's seam: the advisory is refused and its message released (the leak
// checker sees it otherwise).
TEST(Advisory, SendWithTheLibraryClosedFindsNoTransport)
{
    ASSERT_EQ(_zinq_IsOpen(), ZINQ_FALSE);
    EXPECT_EQ(zinqTransport_SendAdvisory(ZINQ_ID_PROCESS_TRANSPORT, "WARN", "SYSTEM", "X", "why"),
              ZINQ_INVALID_TRANSPORT);
    // A full open and close may leave state behind, so the same refusal is checked again
    // afterwards.
    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    ASSERT_EQ(zinq_Close(), ZINQ_OK);
    EXPECT_EQ(zinqTransport_SendAdvisory(ZINQ_ID_PROCESS_TRANSPORT, "WARN", "SYSTEM", "X", "why"),
              ZINQ_INVALID_TRANSPORT);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
