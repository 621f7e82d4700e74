// The advisories of certified messaging as the process sees them: names of long subjects cut
// so that the advisory can still be raised, the message itself in DELIVERY.FAILED only for
// someone who listens for it, and DELIVERY.COMPLETE raised while advisories are traced.
#include <string>

#include "libqz/msg/trace.h"
#include "libqzcm/cm_support.h"
#include "support/child.h"
#include "support/logcapture.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::CmRecord;

class CmAdvisory : public zinqtest::CmWorld {
protected:
    // Nobody in the process listens to certified-messaging advisories any more.
    void stopListening()
    {
        ASSERT_EQ(zinqEvent_DestroyEx(advListener_, nullptr), ZINQ_OK);
        advListener_ = 0;
    }
};

std::string tokens(size_t count, const std::string &token)
{
    std::string s;
    for (size_t i = 0; i < count; ++i) s += (i == 0 ? "" : ".") + token;
    return s;
}

// The advisory of a message released at once on a long subject: its name (the subject with
// "_QZ.INFO.QZCM." before it) is the longest beginning of "DELIVERY.COMPLETE.<subject>" that
// still makes a subject, and its "subject" field holds the whole subject.
TEST_F(CmAdvisory, ANameTooLongForASubjectIsCutToTheLongestThatFits)
{
    struct Case {
        const char *what;
        std::string subject;
        std::string name; // expected ADV_NAME
    };
    // Send subjects, the advisory's as well, take at most 200 wire bytes: 3, and each token
    // its length + 2.
    const std::string a96(96, 'A'), b96(96, 'B');
    const Case kCases[] = {
        {"a short subject is not cut", "SHORT.S", "DELIVERY.COMPLETE.SHORT.S"},
        // Two tokens of 96: the last token keeps what fits.
        {"two long tokens", a96 + "." + b96,
         "DELIVERY.COMPLETE." + a96 + "." + std::string(60, 'B')},
        // 65 tokens of one character: whole tokens are dropped, and no empty one is left.
        {"many short tokens", tokens(65, "a"), "DELIVERY.COMPLETE." + tokens(53, "a")},
    };
    zinqcmTransport cm = make("LONG.NAMES");
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        advisories_.clear();
        ASSERT_EQ(send(cm, c.subject.c_str()), 1u);
        ASSERT_TRUE(waitFor([&] { return !named("DELIVERY.COMPLETE").empty(); }));
        const auto complete = named("DELIVERY.COMPLETE");
        ASSERT_EQ(complete.size(), 1u);
        EXPECT_EQ(complete[0].field("ADV_NAME"), c.name);
        EXPECT_EQ(complete[0].subject, "_QZ.INFO.QZCM." + c.name);
        EXPECT_LE(c.name.size(), 254u);
        EXPECT_EQ(complete[0].field("subject"), c.subject);
        EXPECT_EQ(complete[0].field("seqno"), "1");
    }
}

// DELIVERY.FAILED carries the message as "data" only while someone listens for the advisory;
// unheard, the error advisory is logged without it.
TEST_F(CmAdvisory, FailedCarriesTheMessageOnlyForSomeoneListening)
{
    zinqcmTransport cm = make("FAILING");
    // Listened to (the fixture listens to all of them): the message is there.
    ASSERT_EQ(zinqcmTransport_AddListener(cm, "ABSENT", "FAIL.HEARD"), ZINQ_OK);
    send(cm, "FAIL.HEARD");
    ASSERT_EQ(zinqcmTransport_ExpireMessages(cm, "FAIL.HEARD", 1), ZINQ_OK);
    ASSERT_TRUE(waitFor([&] { return !named("DELIVERY.FAILED.FAIL.HEARD").empty(); }));
    const auto heard = named("DELIVERY.FAILED.FAIL.HEARD")[0];
    EXPECT_TRUE(heard.hasData);
    EXPECT_EQ(heard.type("data"), ZINQMSG_MSG);
    EXPECT_EQ(heard.type("seqno"), ZINQMSG_U64);

    // Nobody listens: the advisory goes to the log, and it has no "data".
    stopListening();
    LogCapture log;
    ASSERT_EQ(zinqcmTransport_AddListener(cm, "ABSENT", "FAIL.UNHEARD"), ZINQ_OK);
    send(cm, "FAIL.UNHEARD");
    ASSERT_EQ(zinqcmTransport_ExpireMessages(cm, "FAIL.UNHEARD", 1), ZINQ_OK);
    std::string text;
    ASSERT_TRUE(waitFor([&] {
        text = log.text();
        return text.find("DELIVERY.FAILED.FAIL.UNHEARD") != std::string::npos;
    })) << text;
    const std::string advisory = text.substr(text.find("DELIVERY.FAILED.FAIL.UNHEARD"));
    EXPECT_NE(advisory.find("seqno"), std::string::npos) << advisory;
    EXPECT_NE(advisory.find("ABSENT"), std::string::npos) << advisory;
    EXPECT_EQ(advisory.find("data"), std::string::npos) << advisory;
}

// With advisories traced, DELIVERY.COMPLETE is raised although nobody listens for it, so that
// the trace shows it.
TEST_F(CmAdvisory, CompleteIsRaisedWhileAdvisoriesAreTraced)
{
    zinqcmTransport cm = make("TRACED.ADV");
    stopListening();
    zinqtest::TempDir dir;
    const std::string file = dir.file("trace");
    ASSERT_EQ(_zinqTrace_Init("ADV", file.c_str(), nullptr), ZINQ_OK);
    send(cm, "DONE.S");
    settle();
    _zinqTrace_Stop();
    const std::string trace = zinqtest::readFile(file);
    const size_t at = trace.find("(_QZ.INFO.QZCM.DELIVERY.COMPLETE.DONE.S)");
    ASSERT_NE(at, std::string::npos) << trace;
    EXPECT_NE(trace.find("seqno", at), std::string::npos) << trace;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
