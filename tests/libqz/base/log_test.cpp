// The library's log line, time stamps, and size rotation of the log file.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libqz/base/log.h"
#include "libqz/base/thread.h"
#include "support/child.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::readFile;

constexpr size_t kStampLength = 20; // "YYYY-MM-DD HH:MM:SS "
const std::regex kLocalStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

void withContext(const char *context, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    _zinq_vderror(context, format, args);
    va_end(args);
}

// Lines go to a file of the test's own; the log state is put back afterwards.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        outPath_ = dir_.file("out");
        FILE *out = fopen(outPath_.c_str(), "w");
        ASSERT_NE(out, nullptr);
        _zinq_SetDerrorOut(out); // closed by _zinqDerror_Destroy
    }
    void TearDown() override
    {
        _zinqDerror_Destroy();
        _zinq_SetDerrorOut(nullptr);
        _zinq_SetDerrorProcess("QZ");
    }
    std::string output() const { return readFile(outPath_); }

    zinqtest::TempDir dir_;
    std::string outPath_;
};

TEST_F(LogTest, LibraryLinesCarryTimeProcessContextAndThread)
{
    const std::string thread = std::to_string(_zinqThread_Current());
    _zinq_derror("plain %d", 42);
    _zinq_SetDerrorProcess("qzd");
    _zinq_dinfo("info %s", "text");
    withContext("TPORT", "sent %u bytes", 17u);
    withContext(nullptr, "no context");

    const std::vector<std::string> expected = {
        "QZ: plain 42",
        "qzd: info text",
        "qzd: [TPORT][" + thread + "]: sent 17 bytes",
        "qzd: no context",
    };
    std::vector<std::string> got = lines(output());
    ASSERT_EQ(got.size(), expected.size()) << output();
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_GT(got[i].size(), kStampLength);
        EXPECT_TRUE(std::regex_match(got[i].substr(0, kStampLength), kLocalStamp)) << got[i];
        EXPECT_EQ(got[i].substr(kStampLength), expected[i]);
    }
}

TEST_F(LogTest, LinesFromManyThreadsAreWrittenWhole)
{
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; i++) withContext("T", "thread %d line %03d %040d", t, i, t);
        });
    for (std::thread &t : threads) t.join();

    const std::regex line(R"(QZ: \[T\]\[\d+\]: thread (\d) line (\d{3}) 0{39}\1)");
    std::vector<int> next(kThreads, 0);
    std::vector<std::string> got = lines(output());
    ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
    for (const std::string &l : got) {
        std::smatch m;
        std::string rest = l.substr(kStampLength);
        ASSERT_TRUE(std::regex_match(rest, m, line)) << l;
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++) << l; // each thread's lines in its own order
    }
}

TEST_F(LogTest, LogTimeFillsABufferWithTheStampAndABlank)
{
    char stamp[64];
    int n = _zinq_LogTime(nullptr, stamp, sizeof stamp);
    ASSERT_EQ(n, static_cast<int>(kStampLength));
    EXPECT_TRUE(std::regex_match(std::string(stamp, n), kLocalStamp)) << stamp;
}

TEST_F(LogTest, CreateReportsAFileThatCannotBeOpened)
{
    const std::string missing = dir_.file("no-such-dir/app.log");
    EXPECT_EQ(_zinqDerror_Create(missing.c_str(), 1000, 3, "banner"), 1);
    // The failure was logged to the output of that moment, which the tear-down then closed.
    std::vector<std::string> got = lines(output());
    ASSERT_EQ(got.size(), 1u) << output();
    EXPECT_EQ(got[0].substr(kStampLength), "QZ: failed to open log file '" + missing + "'.");
}

constexpr const char *kBanner = "zinq log banner";

bool startsWithBanner(const std::string &text)
{
    std::vector<std::string> got = lines(text);
    return !got.empty() && got[0].size() > kStampLength &&
           got[0].substr(kStampLength) == std::string("QZ: ") + kBanner;
}

bool onlyBanner(const std::string &text)
{
    return startsWithBanner(text) && lines(text).size() == 1;
}

struct RotationCase {
    zinq_u32 maxRotations;
    std::vector<int> numbered; // the old file each rotation moved the log to, in turn; 0: none
};

const RotationCase kRotationCases[] = {
    {3, {1, 2, 3, 1, 2}},
    {1, {1, 1, 1}},
    {0, {0, 0, 0}}, // no old files: the log is truncated in place
};

// The numbering of old files starts at 1 in every process, so each case runs in its own.
TEST(LogRotationChild, RotatesAsTheCaseSays)
{
    ZINQ_CHILD_ONLY();
    const RotationCase &c = kRotationCases[atoi(getenv("ZINQ_TEST_CASE"))];
    const std::string name = std::string(getenv("ZINQ_TEST_DIR")) + "/app.log";
    ASSERT_EQ(_zinqDerror_Create(name.c_str(), 1000, c.maxRotations, kBanner), 0);
    EXPECT_TRUE(onlyBanner(readFile(name)));

    // Numbered lines of about 100 bytes; after each rotation the log holds only the banner and
    // the old file that received the full log ends with the line that filled it.
    std::vector<int> numbered;
    for (int i = 0; i < 1000 && numbered.size() < c.numbered.size(); i++) {
        char marker[32];
        snprintf(marker, sizeof marker, "line %04d", i);
        _zinq_derror("%s %070d", marker, 0);
        if (!onlyBanner(readFile(name))) continue;
        int into = 0;
        for (zinq_u32 k = 1; k <= c.maxRotations; k++) {
            std::vector<std::string> old = lines(readFile(name + std::to_string(k)));
            if (!old.empty() && old.back().find(marker) != std::string::npos)
                into = static_cast<int>(k);
        }
        numbered.push_back(into);
    }
    EXPECT_EQ(numbered, c.numbered);
    for (zinq_u32 k = 1; k <= c.maxRotations; k++) {
        std::string old = readFile(name + std::to_string(k));
        EXPECT_TRUE(startsWithBanner(old)) << k;
        // Rotated by the line that reached the limit, not earlier.
        EXPECT_GE(old.size(), 1000u) << k;
        EXPECT_LT(old.size() - lines(old).back().size() - 1, 1000u) << k;
    }
    EXPECT_TRUE(readFile(name + std::to_string(c.maxRotations + 1)).empty());
    _zinqDerror_Destroy();
}

TEST(LogRotation, OldFilesAreReusedRoundRobinAndEachBeginsWithTheBanner)
{
    for (size_t i = 0; i < std::size(kRotationCases); i++) {
        SCOPED_TRACE("max rotations " + std::to_string(kRotationCases[i].maxRotations));
        zinqtest::TempDir dir;
        const std::string index = std::to_string(i);
        zinqtest::ChildResult child = zinqtest::runChildTest(
            "LogRotationChild.RotatesAsTheCaseSays", dir,
            {{"ZINQ_TEST_CASE", index.c_str()}, {"ZINQ_TEST_DIR", dir.path().c_str()}});
        EXPECT_EQ(child.exitCode, 0) << child.out;
        EXPECT_NE(child.out.find("[       OK ] LogRotationChild"), std::string::npos) << child.out;
    }
}

TEST_F(LogTest, AFileGrownByAnotherWriterIsRotatedAtTheNextLine)
{
    const std::string name = dir_.file("shared.log");
    ASSERT_EQ(_zinqDerror_Create(name.c_str(), 1000, 0, kBanner), 0);
    _zinq_derror("before");
    FILE *other = fopen(name.c_str(), "a");
    ASSERT_NE(other, nullptr);
    fprintf(other, "%01000d\n", 0);
    fclose(other);
    _zinq_derror("after");
    EXPECT_TRUE(onlyBanner(readFile(name))) << readFile(name);
}

TEST_F(LogTest, AnExistingFileIsAppendedTo)
{
    const std::string name = dir_.file("existing.log");
    FILE *f = fopen(name.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%0899d\n", 7);
    fclose(f);
    ASSERT_EQ(_zinqDerror_Create(name.c_str(), 1000, 0, kBanner), 0);
    std::string text = readFile(name);
    EXPECT_EQ(text.compare(0, 900, std::string(898, '0') + "7\n"), 0);
    EXPECT_NE(text.find(std::string("QZ: ") + kBanner, 900), std::string::npos);
}

// Exact time stamps cannot be switched off again, so they are looked at in a process of their
// own, with a local zone far from UTC.
TEST(LogChild, ExactTimeSwitchesStampsToUtc)
{
    ZINQ_CHILD_ONLY();
    _zinq_derror("local line");
    _zinq_LogExactTime();
    _zinq_derror("exact line");
    char stamp[80];
    int n = _zinq_LogTime(nullptr, stamp, sizeof stamp);
    fprintf(stderr, "stamp [%.*s]\n", n, stamp);
}

// Seconds since 1970 of a stamp read as UTC calendar time.
time_t stampSeconds(const std::string &text)
{
    struct tm t = {};
    if (strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t) == nullptr) return -1;
    return timegm(&t);
}

TEST(LogTime, ExactTimeIsUtcWithNanosecondsAndZ)
{
    zinqtest::TempDir dir;
    time_t before = time(nullptr);
    zinqtest::ChildResult child =
        zinqtest::runChildTest("LogChild.ExactTimeSwitchesStampsToUtc", dir, {{"TZ", "XST-5:30"}});
    time_t after = time(nullptr);
    ASSERT_EQ(child.exitCode, 0) << child.out << child.err;
    ASSERT_NE(child.out.find("[       OK ] LogChild.ExactTimeSwitchesStampsToUtc"),
              std::string::npos);

    const std::regex local(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) QZ: local line)");
    const std::regex exact(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)(\.\d{9})?Z QZ: exact line)");
    const std::regex bare(R"(stamp \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{9})?Z \])");
    std::smatch m;
    bool sawLocal = false, sawExact = false, sawBare = false;
    for (const std::string &line : lines(child.err)) {
        if (std::regex_match(line, m, local)) {
            sawLocal = true;
            time_t t = stampSeconds(m[1]) - (5 * 3600 + 1800); // the zone is 5:30 east
            EXPECT_GE(t, before - 1);
            EXPECT_LE(t, after + 1);
        } else if (std::regex_match(line, m, exact)) {
            sawExact = true;
            time_t t = stampSeconds(m[1]);
            EXPECT_GE(t, before - 1);
            EXPECT_LE(t, after + 1);
            // Nanoseconds are written only when they are not 0.
            if (m[2].matched) {
                EXPECT_NE(m[2].str(), ".000000000");
            }
        } else if (std::regex_match(line, bare)) {
            sawBare = true;
        }
    }
    EXPECT_TRUE(sawLocal && sawExact && sawBare) << child.err;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
