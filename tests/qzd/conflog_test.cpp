// The configuration log line and the local date and time texts.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <regex>
#include <string>

#include "libqz/base/log.h"
#include "qzd/conflog.h"
#include "qzd/daemon.h"
#include "support/child.h"

namespace ZINQ_TEST_UNIT {

namespace {

// Checks the text of configuration log lines by writing them to files in a temporary directory and
// matching what is read back against regular expressions, because the time stamps vary. One test
// covers the date and time texts, one passes variadic arguments through writeLine to the va_list
// writer on a file it opens itself, and one calls the daemon's logging functions, which find their
// file in gQzd.configLog. That last test changes process-wide state and sets it again before it
// reads the logs.
void writeLine(FILE *file, const char *program, const char *context, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    _qzdConfig_WriteLine(file, program, context, format, args);
    va_end(args);
}

TEST(ConfigLog, DateAndTimeOfThePresentSecond)
{
    char date[16];
    char timeOfDay[12];
    _qzd_Date(date, sizeof date, timeOfDay, sizeof timeOfDay);
    EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\d)"))) << date;
    EXPECT_TRUE(std::regex_match(timeOfDay, std::regex(R"(\d\d:\d\d:\d\d)"))) << timeOfDay;

    // Cut to a small buffer and still terminated.
    char shortDate[5];
    // Five bytes hold the four digits of the year and the terminator. The time buffer may be null
    // when its size is 0.
    _qzd_Date(shortDate, sizeof shortDate, nullptr, 0);
    EXPECT_EQ(std::string(shortDate), std::string(date, 4));
}

TEST(ConfigLog, LinesWithAndWithoutContextEachFlushed)
{
    zinqtest::TempDir dir;
    const std::string path = dir.file("config.log");
    FILE *file = fopen(path.c_str(), "a");
    ASSERT_NE(file, nullptr);

    writeLine(file, "qzrd", nullptr, "Added user [%s].", "alice");
    // Flushed: another reader sees the line while the file is still open.
    const std::string first = zinqtest::readFile(path);
    writeLine(file, "qzrd", "router1", "Neighbor %s removed.", "n2");
    const std::string both = zinqtest::readFile(path);
    fclose(file);

    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";
    EXPECT_TRUE(std::regex_match(first, std::regex(stamp + R"(qzrd: Added user \[alice\]\.\n)")))
        << first;
    // regex_match must cover the whole file, so a repeated first line or a missing newline fails
    // here.
    EXPECT_TRUE(std::regex_match(
        both, std::regex(stamp + R"(qzrd: Added user \[alice\]\.\n)" + stamp +
                         R"(qzrd \[router1\]: Neighbor n2 removed\.\n)")))
        << both;
}

// The daemon's own calls: both logs, and only the daemon log while no -log-config file is open.
TEST(ConfigLog, DaemonLinesGoToBothLogs)
{
    zinqtest::TempDir dir;
    const std::string logPath = dir.file("daemon.log"), configPath = dir.file("config.log");
    FILE *out = fopen(logPath.c_str(), "w");
    ASSERT_NE(out, nullptr);
    _zinq_SetDerrorOut(out);
    _zinq_SetDerrorProcess("qzsd");
    const char *savedName = gQzd.programName;
    gQzd.programName = "qzsd";

    _qzdConfig_Log("before %d", 1); // no file yet
    gQzd.configLog = fopen(configPath.c_str(), "a");
    ASSERT_NE(gQzd.configLog, nullptr);
    _qzdConfig_Log("User [%s] logged in.", "alice");
    _qzdConfig_LogContext("r1", "Defined.");
    // The pointer is cleared right after the close, so the next call finds no open file instead of
    // writing to a closed one.
    fclose(gQzd.configLog);
    gQzd.configLog = nullptr;
    _qzdConfig_LogContext("r1", "after");

    gQzd.programName = savedName;
    _zinqDerror_Destroy();
    _zinq_SetDerrorOut(nullptr);
    _zinq_SetDerrorProcess("QZ");

    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";
    const std::string config = zinqtest::readFile(configPath);
    // Matching the whole text also proves that neither "before 1" nor "after" reached this file.
    EXPECT_TRUE(std::regex_match(config, std::regex(stamp +
                                                    R"(qzsd: User \[alice\] logged in\.\n)" +
                                                    stamp + R"(qzsd \[r1\]: Defined\.\n)")))
        << config;
    const std::string log = zinqtest::readFile(logPath);
    // The context sits differently in the two logs: "qzsd [r1]: Defined." in the configuration
    // log, "qzsd: [r1]: Defined." here.
    EXPECT_TRUE(std::regex_match(log, std::regex(stamp + R"(qzsd: before 1\n)" + stamp +
                                                 R"(qzsd: User \[alice\] logged in\.\n)" + stamp +
                                                 R"(qzsd: \[r1\]: Defined\.\n)" + stamp +
                                                 R"(qzsd: \[r1\]: after\n)")))
        << log;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
