// The one-administrator rule of the web interface on the timers' clock: the daemon runs inside
// the test process as the secure daemon's interface, so that the test can hold the clock and
// move it past the ten idle minutes exactly. Each run is a child process of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cmath>
#include <string>

#include "libqz/base/clock.h"
#include "libqz/runtime/open.h"
#include "qzd/daemon.h"
#include "qzd/features.h"
#include "qzd/web/web.h"
#include "support/child.h"
#include "support/qzdrun.h"
#include "support/rawhttp.h"
#include "zinq/open.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::expectChildPasses;
using zinqtest::readFile;
using zinqtest::TempDir;

// A clock that stands still unless the test moves it.
std::atomic<double> gHeld{0};
zinq_f64 heldClock() { return gHeld.load(); }

std::string request(int port, const std::string &head, const std::string &form = "")
{
    zinqtest::RawHttp client(htons(static_cast<zinq_ipport16>(port)));
    std::string text = head + "Host: 127.0.0.1\r\n";
    if (!form.empty())
        text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                std::to_string(form.size()) + "\r\n";
    client.send(text + "\r\n" + form);
    return client.response();
}

// "first:one" and "second:two" in Base64.
const std::string kFirst = "Authorization: Basic Zmlyc3Q6b25l\r\n";
const std::string kSecond = "Authorization: Basic c2Vjb25kOnR3bw==\r\n";

bool served(const std::string &response) { return response.find("Profiling&#32;Configuration</title>") != std::string::npos; }
bool refusedForFirst(const std::string &response)
{
    return response.find("User&nbsp;'<b>first'</b>&nbsp;is&nbsp;currently&nbsp;logged&nbsp;in") !=
           std::string::npos;
}

TEST(WebLogin, AnotherAdministratorTakesOverAfterTenIdleMinutes)
{
    expectChildPasses("WebLoginChild.TakeOver");
}

TEST(WebLoginChild, TakeOver)
{
    ZINQ_CHILD_ONLY();
    gQzdFeatures.store = ZINQ_TRUE;
    gQzdFeatures.http = &kQzsdWebOps;
    TempDir dir;
    const int web = zinqtest::unusedPort();
    ASSERT_EQ(zinqtest::startDaemon(dir, zinqtest::unusedPort(),
                                    {"-store", dir.file("store"), "-http", "127.0.0.1:" + std::to_string(web),
                                     "-http-only", "-log-config", dir.file("config.log")}),
              ZINQ_OK);
    zinq_f64 now = 0;
    _zinq_GetCurrentTimeAsDouble(&now);
    gHeld.store(std::floor(now) + 0.5);
    _zinq_SetClock(heldClock);

    const std::string post = "POST /security-configure HTTP/1.0\r\n";
    ASSERT_NE(request(web, post, "user=first&pass1=one&pass2=one&type=Add%2FUpdate").find("Updated!"),
              std::string::npos);
    ASSERT_NE(request(web, post + kFirst, "user=second&pass1=two&pass2=two&type=Add%2FUpdate").find("Updated!"),
              std::string::npos);
    const std::string get = "GET /profiling HTTP/1.0\r\n";
    EXPECT_TRUE(served(request(web, get + kFirst)));
    const double start = gHeld.load();
    // 600 seconds after the first administrator's last request the slot is still theirs.
    gHeld.store(start + 600);
    EXPECT_TRUE(refusedForFirst(request(web, get + kSecond)));
    // One second more and the second administrator takes it over.
    gHeld.store(start + 601);
    EXPECT_TRUE(served(request(web, get + kSecond)));
    // Now the first one waits in turn.
    EXPECT_NE(request(web, get + kFirst).find("User&nbsp;'<b>second'</b>&nbsp;is&nbsp;currently"),
              std::string::npos);

    _zinq_SetClock(zinqtest::movedClock);
    EXPECT_EQ(zinq_Close(), ZINQ_OK);
    std::string log = readFile(dir.file("config.log"));
    size_t in = log.find("User [first] logged in.");
    size_t out = log.find("User [first] logged out.");
    size_t second = log.find("User [second] logged in.");
    EXPECT_NE(in, std::string::npos) << log;
    EXPECT_NE(out, std::string::npos) << log;
    EXPECT_NE(second, std::string::npos) << log;
    EXPECT_TRUE(in < out && out < second) << log;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
