// The daemons' log line and their 4096-byte recent-log ring.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "libqz/base/log.h"
#include "qzd/flavour/log.h"
#include "support/child.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::readFile;

constexpr size_t kRing = 4096;
constexpr size_t kStampLength = 20; // "YYYY-MM-DD HH:MM:SS "
// Checks only the shape of the stamp, digits and separators with the closing space, so the tests
// need not know the time.
const std::regex kLocalStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )");

// Wraps the va_list form of the logger so that tests can pass a context with ordinary printf
// arguments.
void withContext(const char *context, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    _zinq_vderror(context, format, args);
    va_end(args);
}

std::string currentLog()
{
    // The non-zero fill means that the NUL ending the returned string must have been written by
    // the call.
    std::vector<char> buffer(kRing + 1, '\x7f');
    EXPECT_EQ(_zinq_GetCurrentLog(buffer.data(), buffer.size()), ZINQ_OK);
    return std::string(buffer.data());
}

class DaemonLog : public ::testing::Test {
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
        // Destroy has closed the stream, so the logger must not keep the pointer. The process name
        // goes back to "QZ" because other tests count on that prefix.
        _zinq_SetDerrorOut(nullptr);
        _zinq_SetDerrorProcess("QZ");
    }
    // The stream is still open here, so this sees only what the logger has already flushed.
    std::string output() const { return readFile(outPath_); }

    zinqtest::TempDir dir_;
    std::string outPath_;
};

TEST_F(DaemonLog, LinesCarryTimeProcessAndContextWithoutThread)
{
    _zinq_SetDerrorProcess("qzd");
    _zinq_derror("started on port %d", 7500);
    withContext("MSG", "traced %s", "line");
    const char *expected[] = {"qzd: started on port 7500\n", "qzd: [MSG]: traced line\n"};

    std::string text = output();
    size_t at = 0;
    for (const char *line : expected) {
        // Keeps substr in range and stops with the text shown if a line is missing.
        ASSERT_LE(at + kStampLength, text.size()) << text;
        EXPECT_TRUE(std::regex_match(text.substr(at, kStampLength), kLocalStamp)) << text;
        EXPECT_EQ(text.compare(at + kStampLength, strlen(line), line), 0) << text;
        at += kStampLength + strlen(line);
    }
    // Nothing may follow the last expected line.
    EXPECT_EQ(at, text.size());
}

TEST_F(DaemonLog, ALongTextIsCutSoTheLineHoldsAtMost4094Bytes)
{
    std::string text(5000, 'x');
    withContext("CTX", "%s", text.c_str());
    std::string line = output();
    ASSERT_EQ(line.size(), 4094u);
    EXPECT_EQ(line.substr(kStampLength, 11), "QZ: [CTX]: ");
    // Of the 5000 x's, 4062 remain: 4094 less 20 for the stamp, 11 for the prefix and 1 for the
    // newline.
    EXPECT_EQ(line.find_first_not_of('x', kStampLength + 11), line.size() - 1);
    EXPECT_EQ(line.back(), '\n');
}

TEST_F(DaemonLog, TheRingNeedsRoomForAFullRingAndItsNul)
{
    char buffer[kRing + 1];
    EXPECT_EQ(_zinq_GetCurrentLog(buffer, kRing), ZINQ_INVALID_ARG);
    EXPECT_EQ(_zinq_GetCurrentLog(buffer, kRing + 1), ZINQ_OK);
}

TEST_F(DaemonLog, TheRingHoldsTheLast4096BytesOldestFirst)
{
    // Each line is 89 bytes, so 8900 are written. That pushes out whatever earlier tests left in
    // the ring and makes the kept part begin in the middle of a line.
    for (int i = 0; i < 100; i++) _zinq_derror("ring line %03d %050d", i, i);
    std::string written = output();
    ASSERT_GT(written.size(), kRing);
    EXPECT_EQ(currentLog(), written.substr(written.size() - kRing));
}

// A fresh process starts with an empty ring, so the exact fill and the first wrap can be seen.
TEST(DaemonLogChild, RingFillsExactlyThenWraps)
{
    ZINQ_CHILD_ONLY();
    zinqtest::TempDir dir;
    const std::string path = dir.file("out");
    FILE *out = fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    _zinq_SetDerrorOut(out);
    EXPECT_EQ(currentLog(), "");

    // Each line: 20 stamp + "QZ: " + 39 + newline = 64 bytes; 64 of them fill the ring.
    for (int i = 0; i < 64; i++) _zinq_derror("fill %034d", i);
    std::string written = readFile(path);
    ASSERT_EQ(written.size(), kRing);
    EXPECT_EQ(currentLog(), written);

    // One more 64-byte line must push out exactly the oldest 64 bytes.
    _zinq_derror("wrap %034d", 64);
    written = readFile(path);
    EXPECT_EQ(currentLog(), written.substr(written.size() - kRing));

    // A banner longer than the ring leaves only its own last 4096 bytes.
    std::string banner(kRing + 100, 'b');
    // Digits at every 97th byte make the banner uneven, so a tail taken from the wrong offset
    // would not compare equal.
    for (size_t i = 0; i < banner.size(); i += 97) banner[i] = static_cast<char>('0' + i % 10);
    ASSERT_EQ(_zinqDerror_Create(nullptr, 0, 0, banner.c_str()), 0);
    EXPECT_EQ(currentLog(), banner.substr(banner.size() - kRing));
    _zinqDerror_Destroy();
}

TEST(DaemonLogRing, FillsExactlyThenWraps)
{
    zinqtest::TempDir dir;
    zinqtest::ChildResult child =
        zinqtest::runChildTest("DaemonLogChild.RingFillsExactlyThenWraps", dir);
    EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
    // The exit code is also 0 when a test is skipped or no test matches the name, so the OK line
    // is needed to prove that it ran.
    EXPECT_NE(child.out.find("[       OK ] DaemonLogChild"), std::string::npos) << child.out;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
