// Tracing as the library's open starts it: from _QZ_TRACING_MODULES and _QZ_TRACING_FILE, in a
// child process of its own (tracing and exact time stamps are process-wide).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "libqz/base/log.h"
#include "libqz/msg/trace.h"
#include "support/child.h"

namespace ZINQ_TEST_UNIT {

namespace {

constexpr const char *kBanner = "zinq trace banner";

// Names the module and records that its trace argument was built.
std::string gEvaluated;
const char *evaluated(int module)
{
    gEvaluated += _zinqTraceItemTab[module].name;
    gEvaluated += ' ';
    return _zinqTraceItemTab[module].name;
}

const char *const kSubjects[] = {"A.B", "A.B.C", "B.C", "X.Y"};

// A message with a send subject and one field.
zinqMsg messageTo(const char *subject)
{
    zinqMsg msg = nullptr;
    EXPECT_EQ(zinqMsg_Create(&msg), ZINQ_OK);
    EXPECT_EQ(zinqMsg_AddStringEx(msg, "s", "v", 0), ZINQ_OK);
    EXPECT_EQ(zinqMsg_SetSendSubject(msg, subject), ZINQ_OK);
    return msg;
}

// What the library's open does; then per module a probe line and a line about each message;
// the settings; the stop.
TEST(TraceChild, StartsFromTheEnvironment)
{
    ZINQ_CHILD_ONLY();
    zinq_status s =
        _zinqTrace_Init(getenv("_QZ_TRACING_MODULES"), getenv("_QZ_TRACING_FILE"), kBanner);
    _zinq_derror("init status %d", static_cast<int>(s));
    for (int m = 0; m < TRACE_MODULE_COUNT; m++) ZINQ_TRACE(m, "probe(%s)", evaluated(m));
    for (const char *subject : kSubjects) {
        zinqMsg msg = messageTo(subject);
        for (int m = 0; m < TRACE_MODULE_COUNT; m++)
            ZINQ_TRACE_MSG(m, msg, "%s(%s)", evaluated(m), subject);
        zinqMsg_Destroy(msg);
    }
    _zinq_derror("evaluated [%s]", gEvaluated.c_str());
    _zinqTrace_PrintTraceOptions();
    _zinqTrace_Stop();
    // The trace file is closed now; the log must not write into it.
    _zinq_derror("after stop");
}

struct EnvCase {
    const char *modules; // NULL: unset
    const char *file;    // NULL: unset; "FILE": a file in the test's directory
    zinq_status status;
    const char *traced;  // the modules that write trace lines ("": tracing stays off)
    const char *options; // the rows of the printed settings other than "<module>\tF\tNone";
                         // "|" between alternatives
    const char *output;  // where the log goes once tracing started: "stderr", "stdout" or "file"
    const char *messages; // "<module>:<subject>" of every message line written
};

const EnvCase kEnvCases[] = {
    {"MSG,TPORT=A.>", "FILE", ZINQ_OK, "MSG TPORT", "MSG\tT\tNone\nTPORT\tT\tA.>\n", "file",
     "MSG:A.B MSG:A.B.C MSG:B.C MSG:X.Y TPORT:A.B TPORT:A.B.C"},
    {"MSG,TPORT=A.>", "stdout", ZINQ_OK, "MSG TPORT", "MSG\tT\tNone\nTPORT\tT\tA.>\n", "stdout",
     "MSG:A.B MSG:A.B.C MSG:B.C MSG:X.Y TPORT:A.B TPORT:A.B.C"},
    {"EVENTS", "STDERR", ZINQ_OK, "EVENTS", "EVENTS\tT\tNone\n", "stderr", "EVENTS"},
    {"MSG_D,", nullptr, ZINQ_OK, "MSG_DETAIL", "MSG_DETAIL\tT\tNone\n", "stderr", "MSG_DETAIL"},
    {"Q,QG", nullptr, ZINQ_OK, "QUEUE QGROUP", "QUEUE\tT\tNone\nQGROUP\tT\tNone\n", "stderr",
     "QUEUE QGROUP"},
    {"=X.*,MSG", nullptr, ZINQ_OK, "DQ MSG", "DQ\tT\tX.*\nMSG\tT\tNone\n", "stderr",
     "DQ:X.Y MSG"},
    // A message that matches two filters of its module is traced once.
    {"TPORT=A.B,TPORT=A.B", nullptr, ZINQ_OK, "TPORT", "TPORT\tT\tA.BA.B\n", "stderr", "TPORT:A.B"},
    // The filter texts print in the tree's order, either way round.
    {"TPORT=*.C,TPORT=A.*", nullptr, ZINQ_OK, "TPORT", "TPORT\tT\t*.CA.*\n|TPORT\tT\tA.**.C\n",
     "stderr", "TPORT:A.B TPORT:B.C"},
    // Refusals: modules before the failing item stay enabled, tracing stays off.
    {"MSG,,TPORT", "FILE", ZINQ_INVALID_ARG, "", "MSG\tT\tNone\n", "stderr", ""},
    {",MSG", "FILE", ZINQ_INVALID_ARG, "", "", "stderr", ""},
    {"XYZ", "FILE", ZINQ_NOT_FOUND, "", "", "stderr", ""},
    {"MSG,TPORT=A..B", nullptr, ZINQ_INVALID_SUBJECT, "", "MSG\tT\tNone\nTPORT\tT\tNone\n",
     "stderr", ""},
    {"MSG", "/nonexistent-dir/trace", ZINQ_INVALID_ARG, "", "MSG\tT\tNone\n", "stderr", ""},
    // Nothing to trace: tracing stays off without a complaint.
    {"", "FILE", ZINQ_OK, "", "", "stderr", ""},
    {nullptr, nullptr, ZINQ_OK, "", "", "stderr", ""},
};

// "MSG" alone in the messages column stands for a line about every message.
std::vector<std::string> expandMessages(const std::vector<std::string> &items)
{
    std::vector<std::string> out;
    for (const std::string &item : items) {
        if (item.find(':') != std::string::npos) {
            out.push_back(item);
            continue;
        }
        for (const char *subject : kSubjects) out.push_back(item + ":" + subject);
    }
    return out;
}

std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

bool contains(const std::vector<std::string> &list, const std::string &word)
{
    for (const std::string &w : list)
        if (w == word) return true;
    return false;
}

// A log line with a module's context, "QZ: [<module>][<thread>]: <text>", cut into its parts.
// The whole log is cut once: matching a pattern per module and subject over all of it costs
// seconds under the sanitizers, minutes on a loaded machine.
struct ContextLine {
    std::string module;
    std::string text;
};

std::vector<ContextLine> contextLines(const std::string &log)
{
    std::vector<ContextLine> out;
    for (size_t start = 0, nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = log.substr(start, nl - start);
        const size_t at = line.find("QZ: [");
        if (at == std::string::npos) continue;
        const size_t close = line.find(']', at + 5);
        if (close == std::string::npos || line.compare(close, 2, "][") != 0) continue;
        size_t digits = close + 2;
        while (digits < line.size() && isdigit(static_cast<unsigned char>(line[digits]))) digits++;
        if (digits == close + 2 || line.compare(digits, 3, "]: ") != 0) continue;
        out.push_back({line.substr(at + 5, close - at - 5), line.substr(digits + 3)});
    }
    return out;
}

size_t countLines(const std::vector<ContextLine> &lines, const std::string &module,
                  const std::string &text)
{
    size_t n = 0;
    for (const ContextLine &l : lines) n += l.module == module && l.text == text;
    return n;
}

// The printed rows of every module in table order: the case's own rows, "F\tNone" for the rest.
std::string optionRows(const std::string &named)
{
    std::string rows;
    for (const __zinqTraceItem &item : _zinqTraceItemTab) {
        std::string row = std::string(item.name) + "\tF\tNone\n";
        for (size_t at = 0; at < named.size(); at = named.find('\n', at) + 1) {
            std::string line = named.substr(at, named.find('\n', at) + 1 - at);
            if (line.compare(0, strlen(item.name) + 1, std::string(item.name) + "\t") == 0)
                row = line;
        }
        rows += row;
    }
    return rows;
}

TEST(Trace, StartsFromTheEnvironmentAsTheModuleListSays)
{
    const std::regex utcStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{9})?Z )");
    for (const EnvCase &c : kEnvCases) {
        SCOPED_TRACE(std::string("modules ") + (c.modules ? c.modules : "unset") + ", file " +
                     (c.file ? c.file : "unset"));
        zinqtest::TempDir dir;
        const std::string traceFile = dir.file("trace.log");
        const char *file =
            c.file != nullptr && std::string(c.file) == "FILE" ? traceFile.c_str() : c.file;
        zinqtest::ChildResult child = zinqtest::runChildTest(
            "TraceChild.StartsFromTheEnvironment", dir,
            {{"_QZ_TRACING_MODULES", c.modules}, {"_QZ_TRACING_FILE", file}});
        ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
        ASSERT_NE(child.out.find("[       OK ] TraceChild"), std::string::npos) << child.out;

        const std::string output = c.output;
        const std::string log = output == "stdout" ? child.out
                                : output == "file" ? zinqtest::readFile(traceFile)
                                                   : child.err;
        EXPECT_NE(log.find("QZ: init status " + std::to_string(c.status) + "\n"), std::string::npos)
            << log;

        // Trace lines, with the module's name and the thread as context, exactly for the
        // enabled modules; no other module even built its argument.
        const std::vector<std::string> traced = words(c.traced);
        std::string evaluatedList;
        for (const std::string &name : traced) evaluatedList += name + " ";
        // Message lines build their argument too, once per message, whatever the filter says.
        for (size_t i = 0; i < std::size(kSubjects); i++)
            for (const std::string &name : traced) evaluatedList += name + " ";
        EXPECT_NE(log.find("QZ: evaluated [" + evaluatedList + "]\n"), std::string::npos) << log;
        const std::vector<ContextLine> lines = contextLines(log);
        for (const __zinqTraceItem &item : _zinqTraceItemTab) {
            const std::string probe = std::string("probe(") + item.name + ")";
            EXPECT_EQ(countLines(lines, item.name, probe) != 0, contains(traced, item.name))
                << item.name;
        }

        // Lines about messages: the caller's text, the send subject in brackets and the text
        // form, for the enabled modules whose filters let the subject pass.
        const std::vector<std::string> messages = expandMessages(words(c.messages));
        for (const __zinqTraceItem &item : _zinqTraceItemTab)
            for (const char *subject : kSubjects) {
                const std::string text = std::string(item.name) + "(" + subject + "): (" +
                                         subject + ") {s=\"v\"}";
                const size_t count = countLines(lines, item.name, text);
                EXPECT_EQ(count,
                          contains(messages, std::string(item.name) + ":" + subject) ? 1u : 0u)
                    << item.name << " " << subject;
            }

        if (!traced.empty()) {
            // Tracing switched exact time on and logged the banner.
            size_t at = log.find(std::string("QZ: ") + kBanner + "\n");
            ASSERT_NE(at, std::string::npos) << log;
            size_t lineStart = at == 0 ? std::string::npos : log.rfind('\n', at - 1);
            lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
            EXPECT_TRUE(std::regex_match(log.substr(lineStart, at - lineStart), utcStamp)) << log;
        }

        bool printed = false;
        std::string alternatives = c.options;
        for (size_t at = 0; at <= alternatives.size();) {
            size_t bar = alternatives.find('|', at);
            if (bar == std::string::npos) bar = alternatives.size();
            const std::string options = "Output directed to: " + output + "\nMod\tVal\tFilter\n" +
                                        optionRows(alternatives.substr(at, bar - at));
            printed = printed || child.err.find(options) != std::string::npos;
            at = bar + 1;
        }
        EXPECT_TRUE(printed) << child.err;

        // After the stop the log is back on standard error, never in the closed trace file.
        EXPECT_NE(child.err.find("QZ: after stop\n"), std::string::npos) << child.err;
        EXPECT_EQ(zinqtest::readFile(traceFile).find("after stop"), std::string::npos);
    }
}

// The text after the context of each line of the module in the log text.
std::vector<std::string> linesOf(const std::string &log, const std::string &module)
{
    std::vector<std::string> out;
    const std::regex line("QZ: \\[" + module + R"(\]\[\d+\]: (.*))");
    size_t start = 0;
    for (size_t nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::smatch m;
        std::string one = log.substr(start, nl - start);
        if (std::regex_search(one, m, line)) out.push_back(m[1]);
    }
    return out;
}

// Checks itself: statuses, where the send subject comes from, texts taken as they are, the cut.
TEST(TraceChild, TracesMessages)
{
    ZINQ_CHILD_ONLY();
    zinqtest::TempDir dir;
    const std::string path = dir.file("trace.log");
    ASSERT_EQ(_zinqTrace_Init("MSG", path.c_str(), nullptr), ZINQ_OK);

    // A module that is off looks at nothing, not even the message.
    EXPECT_EQ(_zinqTrace_PrintMsg(TRACE_TPORT, nullptr, "off"), ZINQ_OK);
    EXPECT_EQ(_zinqTrace_PrintMsg(TRACE_MODULE_COUNT, nullptr, "off"), ZINQ_OK);
    EXPECT_EQ(_zinqTrace_PrintMsg(-1, nullptr, "off"), ZINQ_OK);
    EXPECT_EQ(_zinqTrace_PrintMsg(TRACE_MSG, nullptr, "no message"), ZINQ_INVALID_MSG);

    zinqMsg plain = nullptr;
    ASSERT_EQ(zinqMsg_Create(&plain), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(plain, "sub", "P.Q", 0), ZINQ_OK);
    EXPECT_EQ(_zinqTrace_PrintMsg(TRACE_MSG, plain, "no subject"), ZINQ_INVALID_SUBJECT);
    zinqMsg_Destroy(plain);
    ASSERT_EQ(zinqMsg_Create(&plain), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringAsSubjectEx(plain, "sub", "P.Q", 0), ZINQ_OK);
    EXPECT_EQ(_zinqTrace_PrintMsg(TRACE_MSG, plain, "field %d", 1), ZINQ_OK);
    zinqMsg_Destroy(plain);

    zinqMsg percent = nullptr;
    ASSERT_EQ(zinqMsg_Create(&percent), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(percent, "p", "%s%n%d", 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(percent, "A%s.B%n"), ZINQ_OK);
    EXPECT_EQ(_zinqTrace_PrintMsg(TRACE_MSG, percent, "percent"), ZINQ_OK);
    zinqMsg_Destroy(percent);

    zinqMsg big = nullptr;
    const std::string value(2000, 'x');
    ASSERT_EQ(zinqMsg_Create(&big), ZINQ_OK);
    ASSERT_EQ(zinqMsg_AddStringEx(big, "big", value.c_str(), 0), ZINQ_OK);
    ASSERT_EQ(zinqMsg_SetSendSubject(big, "L.M"), ZINQ_OK);
    EXPECT_EQ(_zinqTrace_PrintMsg(TRACE_MSG, big, "big"), ZINQ_OK);
    zinqMsg_Destroy(big);
    _zinqTrace_Stop();

    std::vector<std::string> got;
    for (const std::string &line : linesOf(zinqtest::readFile(path), "MSG"))
        if (line.compare(0, 8, "zinqMsg_") != 0 && line.compare(0, 8, "Message ") != 0)
            got.push_back(line);
    ASSERT_EQ(got.size(), 3u) << zinqtest::readFile(path);
    EXPECT_EQ(got[0], "field 1: (P.Q) {sub=[P.Q]}");
    EXPECT_EQ(got[1], R"(percent: (A%s.B%n) {p="%s%n%d"})");
    const std::string head = "big: (L.M) {big=\"";
    EXPECT_EQ(got[2], head + value.substr(0, 1023 - head.size()));
}

// A log file set up, then tracing takes the output: neither rotation nor the log's tear-down
// may close the trace stream under tracing, and the stop closes it once.
TEST(TraceChild, SharesTheOutputWithALogFile)
{
    ZINQ_CHILD_ONLY();
    zinqtest::TempDir dir;
    const std::string logPath = dir.file("app.log"), tracePath = dir.file("trace.log");
    ASSERT_EQ(_zinqDerror_Create(logPath.c_str(), 200, 1, "log banner"), 0);
    ASSERT_EQ(_zinqTrace_Init("MSG", tracePath.c_str(), nullptr), ZINQ_OK);
    for (int i = 0; i < 10; i++) ZINQ_TRACE(TRACE_MSG, "traced %d %050d", i, 0);
    _zinqDerror_Destroy();
    _zinq_derror("after destroy");
    _zinqTrace_Stop();
    _zinq_derror("after stop");

    EXPECT_EQ(linesOf(zinqtest::readFile(tracePath), "MSG").size(), 10u);
    EXPECT_EQ(zinqtest::readFile(logPath).find("traced"), std::string::npos);
    EXPECT_TRUE(zinqtest::readFile(logPath + "1").empty());
}

TEST(Trace, SharesTheOutputWithALogFile)
{
    zinqtest::TempDir dir;
    zinqtest::ChildResult child =
        zinqtest::runPassingChild("TraceChild.SharesTheOutputWithALogFile", dir);
    EXPECT_NE(child.err.find("QZ: after destroy\n"), std::string::npos) << child.err;
    EXPECT_NE(child.err.find("QZ: after stop\n"), std::string::npos) << child.err;
}

// Whether the process holds the file open.
bool isOpen(const std::string &path)
{
    for (int fd = 0; fd < 1024; fd++) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) return true;
    }
    return false;
}

// A log file set up, then tracing to one file and then to another: the first trace file is
// closed when the second replaces it, the log file comes back as the output at the stop and
// the second trace file is closed.
TEST(TraceChild, GivesTheLogItsOutputBack)
{
    ZINQ_CHILD_ONLY();
    zinqtest::TempDir dir;
    const std::string logPath = dir.file("app.log"), first = dir.file("first.trace"),
                      second = dir.file("second.trace");
    ASSERT_EQ(_zinqDerror_Create(logPath.c_str(), 0, 0, nullptr), 0);
    _zinq_derror("before tracing");
    ASSERT_EQ(_zinqTrace_Init("MSG", first.c_str(), nullptr), ZINQ_OK);
    ASSERT_EQ(_zinqTrace_Init("MSG", second.c_str(), nullptr), ZINQ_OK);
    EXPECT_FALSE(isOpen(first));
    _zinq_derror("while tracing");
    _zinqTrace_Stop();
    EXPECT_FALSE(isOpen(second));
    EXPECT_TRUE(isOpen(logPath));
    _zinq_derror("after stop");

    const std::string log = zinqtest::readFile(logPath);
    EXPECT_NE(log.find("before tracing"), std::string::npos) << log;
    EXPECT_EQ(log.find("while tracing"), std::string::npos) << log;
    EXPECT_NE(log.find("after stop"), std::string::npos) << log;
    EXPECT_NE(zinqtest::readFile(second).find("while tracing"), std::string::npos);
    _zinqDerror_Destroy();
    EXPECT_FALSE(isOpen(logPath));
}

TEST(Trace, GivesTheLogItsOutputBack)
{
    zinqtest::TempDir dir;
    zinqtest::ChildResult child =
        zinqtest::runPassingChild("TraceChild.GivesTheLogItsOutputBack", dir);
    EXPECT_EQ(child.err.find("after stop"), std::string::npos) << child.err;
}

// What the library's close and next open do: a stop and a new set-up. Nothing of an earlier
// set-up survives the stop.
TEST(TraceChild, StopsWithoutModulesOrFiltersLeft)
{
    ZINQ_CHILD_ONLY();
    for (int cycle = 0; cycle < 4; cycle++) {
        ASSERT_EQ(_zinqTrace_Init("MSG=A.>", nullptr, nullptr), ZINQ_OK);
        _zinqTrace_Stop();
    }
    ASSERT_EQ(_zinqTrace_Init("TPORT", nullptr, nullptr), ZINQ_OK);
    _zinqTrace_Stop();
    ASSERT_EQ(_zinqTrace_Init("MSG=A.>", nullptr, nullptr), ZINQ_OK);
    _zinqTrace_PrintTraceOptions();
    _zinqTrace_Stop();
}

TEST(Trace, StopsWithoutModulesOrFiltersLeft)
{
    zinqtest::TempDir dir;
    zinqtest::ChildResult child =
        zinqtest::runPassingChild("TraceChild.StopsWithoutModulesOrFiltersLeft", dir);
    EXPECT_NE(child.err.find("Mod\tVal\tFilter\n" + optionRows("MSG\tT\tA.>\n")),
              std::string::npos)
        << child.err;
}

TEST(Trace, TracesMessagesWithTheirSubjectAndText)
{
    zinqtest::TempDir dir;
    zinqtest::runPassingChild("TraceChild.TracesMessages", dir);
}

} // namespace

} // namespace ZINQ_TEST_UNIT
