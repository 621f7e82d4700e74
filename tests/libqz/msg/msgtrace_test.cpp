// Trace lines of the message operations, in a child process of their own (tracing is
// process-wide).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "libqz/msg/msg.h"
#include "libqz/msg/trace.h"
#include "support/child.h"

namespace ZINQ_TEST_UNIT {

// Runs a fixed series of message operations with tracing on in a child process, and the test after
// it matches the child's standard output against one pattern per expected trace line. The calls
// here and the patterns there are in the same order, so a change to one needs the same change in
// the other.
TEST(MsgTraceChild, TracesTheOperations)
{
    ZINQ_CHILD_ONLY();
    ASSERT_EQ(_zinqTrace_Init("MSG,MSG_DETAIL", "stdout", nullptr), ZINQ_OK);
    zinqMsg m = nullptr;
    ASSERT_EQ(zinqMsg_Create(&m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddI32Ex(m, "n", 1, 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(m, "A.B"), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetReplySubject(m, nullptr), ZINQ_OK);
    // The only field is named n, so a search for an unnamed one fails. The call is traced all the
    // same.
    ASSERT_EQ(zinqMsg_RemoveFieldEx(m, nullptr, 0), ZINQ_NOT_FOUND);
    // From here zinqMsg_Destroy is refused until zinqMsg_Detach lifts the block, which gives two
    // different trace lines for the same call.
    _zinqMsg_DisableDestroy(m);
    ASSERT_EQ(zinqMsg_Destroy(m), ZINQ_NOT_PERMITTED);
    ASSERT_EQ(zinqMsg_Detach(m), ZINQ_OK);
    ASSERT_EQ(zinqMsg_Destroy(m), ZINQ_OK);
    _zinqMsg_Release(m);
    // The handlers of an application type, installed and emptied again.
    ASSERT_EQ(zinqMsg_SetOpaqueHandlers(200), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetHandlers(200, nullptr, nullptr, nullptr), ZINQ_OK);
    _zinqTrace_Stop();
}

TEST(MsgTrace, LinesCarryTheOperationsAndTheirArguments)
{
    zinqtest::TempDir dir;
    zinqtest::ChildResult child = zinqtest::runChildTest("MsgTraceChild.TracesTheOperations", dir);
    ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
    // Only this pattern has a capture group, so the loop below can tell lines that name the
    // message from those that do not.
    const std::string msg = R"((0x[0-9a-f]+))"; // the message: the same in every line
    const std::string other = R"(0x[0-9a-f]+)"; // the out-pointer, the field record
    const std::string expected[] = {
        R"(\[MSG\]\[\d+\]: zinqMsg_Create\()" + other + R"(\))",
        R"(\[MSG\]\[\d+\]: Message )" + msg + R"( created)",
        R"(\[MSG_DETAIL\]\[\d+\]: zinqMsg_AddField\()" + msg + ", " + other + R"(\) type=18)",
        R"(\[MSG\]\[\d+\]: zinqMsg_SetSendSubject\()" + msg + R"(, "A\.B"\))",
        R"(\[MSG\]\[\d+\]: zinqMsg_SetReplySubject\()" + msg + R"(, "<NULL>"\))",
        R"(\[MSG_DETAIL\]\[\d+\]: zinqMsg_RemoveFieldEx\()" + msg + R"(, "<NULL>", 0\))",
        R"(\[MSG\]\[\d+\]: zinqMsg_Destroy\()" + msg + R"(\), not permitted)",
        R"(\[MSG\]\[\d+\]: zinqMsg_Detach\()" + msg + R"(\))",
        R"(\[MSG\]\[\d+\]: zinqMsg_Destroy\()" + msg + R"(\))",
        R"(\[MSG\]\[\d+\]: Message )" + msg + R"( destroyed)",
        R"(\[MSG_DETAIL\]\[\d+\]: zinqMsg_SetOpaqueHandlers\(200\))",
        R"(\[MSG_DETAIL\]\[\d+\]: zinqMsg_SetHandlers\(200, (?:\(nil\)|0x0), (?:\(nil\)|0x0), (?:\(nil\)|0x0)\))",
    };
    // Holds the output not yet matched. Since each search starts behind the previous match, the
    // lines must come in the listed order, though others may stand between them.
    std::string rest = child.out;
    std::string message;
    for (const std::string &line : expected) {
        std::smatch found;
        ASSERT_TRUE(std::regex_search(rest, found, std::regex(line))) << line << "\n" << child.out;
        if (found.size() > 1) {
            // The first line with a captured address sets the one that later lines must repeat.
            if (message.empty()) message = found[1];
            EXPECT_EQ(found[1], message) << line;
        }
        // The match refers to the text in rest, so its captures have to be read before this
        // assignment replaces that text.
        rest = found.suffix();
    }
}

} // namespace ZINQ_TEST_UNIT
