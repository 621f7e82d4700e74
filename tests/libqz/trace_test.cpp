// Tracing as the library's open starts it: from _QZ_TRACING_MODULES and _QZ_TRACING_FILE, in a
// child process of its own (tracing and exact time stamps are process-wide).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "libqz/log.h"
#include "libqz/trace.h"
#include "support/child.h"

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

// What the library's open does, then one probe line per module, the settings, and the stop.
TEST(TraceChild, StartsFromTheEnvironment)
{
    ZINQ_CHILD_ONLY();
    zinq_status s =
        _zinqTrace_Init(getenv("_QZ_TRACING_MODULES"), getenv("_QZ_TRACING_FILE"), kBanner);
    _zinq_derror("init status %d", static_cast<int>(s));
    for (int m = 0; m < TRACE_MODULE_COUNT; m++) ZINQ_TRACE(m, "probe(%s)", evaluated(m));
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
    const char *options; // the rows of the printed settings other than "<module>\tF\tNone"
    const char *output;  // where the log goes once tracing started: "stderr", "stdout" or "file"
};

const EnvCase kEnvCases[] = {
    {"MSG,TPORT=A.>", "FILE", ZINQ_OK, "MSG TPORT", "MSG\tT\tNone\nTPORT\tT\tA.>\n", "file"},
    {"MSG,TPORT=A.>", "stdout", ZINQ_OK, "MSG TPORT", "MSG\tT\tNone\nTPORT\tT\tA.>\n", "stdout"},
    {"EVENTS", "STDERR", ZINQ_OK, "EVENTS", "EVENTS\tT\tNone\n", "stderr"},
    {"MSG_D,", nullptr, ZINQ_OK, "MSG_DETAIL", "MSG_DETAIL\tT\tNone\n", "stderr"},
    {"Q,QG", nullptr, ZINQ_OK, "QUEUE QGROUP", "QUEUE\tT\tNone\nQGROUP\tT\tNone\n", "stderr"},
    {"=X.*,MSG", nullptr, ZINQ_OK, "DQ MSG", "DQ\tT\tX.*\nMSG\tT\tNone\n", "stderr"},
    {"TPORT=A.B,TPORT=A.B", nullptr, ZINQ_OK, "TPORT", "TPORT\tT\tA.BA.B\n", "stderr"},
    // Refusals: modules before the failing item stay enabled, tracing stays off.
    {"MSG,,TPORT", "FILE", ZINQ_INVALID_ARG, "", "MSG\tT\tNone\n", "stderr"},
    {",MSG", "FILE", ZINQ_INVALID_ARG, "", "", "stderr"},
    {"XYZ", "FILE", ZINQ_NOT_FOUND, "", "", "stderr"},
    {"MSG,TPORT=A..B", nullptr, ZINQ_INVALID_SUBJECT, "", "MSG\tT\tNone\nTPORT\tT\tNone\n", "stderr"},
    {"MSG", "/nonexistent-dir/trace", ZINQ_INVALID_ARG, "", "MSG\tT\tNone\n", "stderr"},
    // Nothing to trace: tracing stays off without a complaint.
    {"", "FILE", ZINQ_OK, "", "", "stderr"},
    {nullptr, nullptr, ZINQ_OK, "", "", "stderr"},
};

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

// The printed rows of every module in table order: the case's own rows, "F\tNone" for the rest.
std::string optionRows(const std::string &named)
{
    std::string rows;
    for (const __zinqTraceItem &item : _zinqTraceItemTab) {
        std::string row = std::string(item.name) + "\tF\tNone\n";
        for (size_t at = 0; at < named.size(); at = named.find('\n', at) + 1) {
            std::string line = named.substr(at, named.find('\n', at) + 1 - at);
            if (line.compare(0, strlen(item.name) + 1, std::string(item.name) + "\t") == 0) row = line;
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
        EXPECT_NE(log.find("QZ: evaluated [" + evaluatedList + "]\n"), std::string::npos) << log;
        for (const __zinqTraceItem &item : _zinqTraceItemTab) {
            const std::regex probe(std::string(R"(QZ: \[)") + item.name + R"(\]\[\d+\]: probe\()" +
                                   item.name + R"(\)\n)");
            EXPECT_EQ(std::regex_search(log, probe), contains(traced, item.name)) << item.name;
        }

        if (!traced.empty()) {
            // Tracing switched exact time on and logged the banner.
            size_t at = log.find(std::string("QZ: ") + kBanner + "\n");
            ASSERT_NE(at, std::string::npos) << log;
            size_t lineStart = at == 0 ? std::string::npos : log.rfind('\n', at - 1);
            lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
            EXPECT_TRUE(std::regex_match(log.substr(lineStart, at - lineStart), utcStamp)) << log;
        }

        const std::string options = "Output directed to: " + output + "\nMod\tVal\tFilter\n" +
                                    optionRows(c.options);
        EXPECT_NE(child.err.find(options), std::string::npos) << child.err;

        // After the stop the log is back on standard error, never in the closed trace file.
        EXPECT_NE(child.err.find("QZ: after stop\n"), std::string::npos) << child.err;
        EXPECT_EQ(zinqtest::readFile(traceFile).find("after stop"), std::string::npos);
    }
}

} // namespace
