// qzcache's administration pages in headless Chromium, on a qzd: the forms a browser fills and
// submits, what the pages then show, and that every change survives a restart. Screenshots go
// under the build tree as artefacts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qzcache/webkit.h"
#include "support/browser.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using cachetest::configure;
using cachetest::formBody;
using cachetest::Qzd;
using cachetest::WebCache;
using zinqtest::Browser;
using zinqtest::TempDir;
using zinqtest::waitFor;

// Sets a form field as a user would have typed it.
void fill(Browser &browser, const std::string &name, const std::string &value)
{
    browser.script("document.querySelector(" + zinqtest::jsonString("[name='" + name + "']") +
                   ").value = " + zinqtest::jsonString(value) + ";");
}

bool shows(Browser &browser, const std::string &text)
{
    return browser.source().find(text) != std::string::npos;
}

class QzcacheBrowser : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(browser.ready()) << browser.log();
        ASSERT_TRUE(qzd.start());
        ASSERT_TRUE(second.start());
        ASSERT_EQ(configure(store, {"-service", service, "-daemon", qzd.daemon()}), 0);
        startCache();
    }
    void TearDown() override
    {
        if (web != nullptr) {
            EXPECT_EQ(web->cache().stop(), 0) << web->cache().log();
        }
    }
    void startCache()
    {
        web = std::make_unique<WebCache>(store);
        ASSERT_TRUE(web->start()) << web->cache().log();
    }
    std::string https(const std::string &page) const { return web->httpsUrl() + page; }
    std::string http(const std::string &page) const { return web->httpUrl() + page; }
    // Opens a page and submits its form with the button named `button`.
    void submit(const std::string &page, const std::vector<std::pair<std::string, std::string>> &fields,
                const std::string &button)
    {
        browser.go(https(page));
        for (const auto &[name, value] : fields) fill(browser, name, value);
        ASSERT_TRUE(browser.clickAndLoad("[name='" + button + "']")) << page << " " << button;
    }

    Browser browser{{"--ignore-certificate-errors"}};
    Qzd qzd, second;
    TempDir dir;
    std::string service = std::to_string(zinqtest::unusedPort());
    std::string store = dir.file("cache.db");
    std::unique_ptr<WebCache> web;
};

TEST_F(QzcacheBrowser, ThePagesChangeTheCacheAndTheChangesSurviveARestart)
{
    // The main page over HTTP, its window title.
    browser.go(http("index.html"));
    EXPECT_EQ(browser.title(), "QLX/QZ [qzcache]-" + cachetest::hostName() + "- Main");
    EXPECT_NE(browser.screenshot("qzcache-main"), "");

    // State: idle without subjects cannot run.
    browser.go(http("state")); // moved to HTTPS by the refresh
    ASSERT_TRUE(waitFor([&] { return browser.title().find("- Change State") != std::string::npos; }));
    EXPECT_TRUE(shows(browser, "Change to running"));
    ASSERT_TRUE(browser.clickAndLoad("[name='change']"));
    EXPECT_TRUE(shows(browser, "Subjects&nbsp;must&nbsp;be&nbsp;configured&nbsp;before&nbsp;running&nbsp;qzcache"))
        << browser.source();
    EXPECT_NE(browser.screenshot("qzcache-state-without-subjects"), "");

    // Subjects: the refusals, then one of each mode.
    struct Add {
        std::string subject, button, shown;
    };
    const Add kAdds[] = {
        {std::string(226, 's'), "replace", "subject&nbsp;string&nbsp;too&nbsp;long"},
        {"", "merge", "No&nbsp;subject&nbsp;entry"},
        {"a.*", "merge", ">a.*</a>"},
        {"b.c", "replace", ">b.c</a>"},
        {"gone.x", "replace", ">gone.x</a>"},
    };
    for (const Add &a : kAdds) {
        submit("subjects", {{"Subject", a.subject}}, a.button);
        ASSERT_TRUE(waitFor([&] { return shows(browser, a.shown); })) << a.subject << "\n" << browser.source();
    }
    EXPECT_NE(browser.screenshot("qzcache-subjects-added"), "");

    // Remove the marked one.
    browser.go(https("subjects"));
    browser.script("document.querySelector(\"input[value='gone.x']\").checked = true;");
    ASSERT_TRUE(browser.clickAndLoad("[name='request_type']"));
    ASSERT_TRUE(waitFor([&] { return shows(browser, ">b.c</a>"); }));
    EXPECT_FALSE(shows(browser, ">gone.x</a>"));

    // State: idle to running, with its warning, and back.
    browser.go(https("state"));
    ASSERT_TRUE(browser.clickAndLoad("[name='change']"));
    ASSERT_TRUE(waitFor([&] { return shows(browser, "will disconnect all existing clients"); })) << browser.source();
    EXPECT_NE(browser.screenshot("qzcache-state-running"), "");

    // Learned subjects under a.*: plus, then the expanded list with its minus, then a message.
    cachetest::Client client(service, qzd.daemon());
    ASSERT_TRUE(client.ok());
    client.publishText("a.one", "v", "<b>bold?</b>");
    client.publishText("a.two", "v", "2");
    ASSERT_EQ(client.until("_SNAP.a.*", [](const std::vector<std::string> &t) { return t.size() == 2; }).size(), 2u);
    browser.go(https("subjects"));
    ASSERT_TRUE(browser.clickAndLoad("a[href='subjects?a.%2A']")) << browser.source();
    EXPECT_TRUE(shows(browser, ">a.one</a>")) << browser.source();
    EXPECT_TRUE(shows(browser, "images.minus_img"));
    EXPECT_NE(browser.screenshot("qzcache-subjects-expanded"), "");
    ASSERT_TRUE(browser.clickAndLoad("a[href='sendmsg?a.one']"));
    EXPECT_TRUE(shows(browser, "&lt;b&gt;bold?&lt;/b&gt;")) << browser.source();
    EXPECT_NE(browser.screenshot("qzcache-sendmsg"), "");

    // Services: a new daemon, while running: the cache stops, stores and starts again.
    submit("services", {{"Daemon", second.daemon()}}, "Apply");
    EXPECT_TRUE(shows(browser, "Configuration&nbsp;Information&nbsp;Accepted")) << browser.source();
    EXPECT_NE(browser.screenshot("qzcache-services-accepted"), "");
    EXPECT_TRUE(web->cache().await("qzcache running", 2)) << web->cache().log();

    // Fault tolerance: defaults shown, a weight out of range read as 10, the default group shown
    // empty.
    browser.go(https("fault_tolerance"));
    EXPECT_TRUE(shows(browser, "value=\"10.0\"")) << browser.source();
    browser.script("document.querySelector(\"[name='Enable Fault Tolerance']\").checked = true;");
    fill(browser, "Weight", "0");
    fill(browser, "Heartbeat", "1");
    fill(browser, "Activation", "5");
    ASSERT_TRUE(browser.clickAndLoad("[name='Apply']"));
    EXPECT_TRUE(shows(browser, "Fault&nbsp;Tolerance&nbsp;Enabled")) << browser.source();
    browser.go(https("fault_tolerance"));
    EXPECT_TRUE(shows(browser, "name=\"Group\" value=\"\"")) << browser.source();
    EXPECT_TRUE(shows(browser, "name=\"Weight\" value=\"10\""));
    EXPECT_NE(browser.screenshot("qzcache-fault-tolerance"), "");
    // The only member of its group becomes the active one.
    ASSERT_TRUE(waitFor([&] {
        browser.go(http("index.html"));
        return shows(browser, "enabled/activated");
    }, 30)) << browser.source();
    EXPECT_NE(browser.screenshot("qzcache-fault-tolerance-active"), "");

    // Every change survives a restart.
    EXPECT_EQ(web->cache().stop(), 0);
    startCache();
    ASSERT_TRUE(web->cache().await("qzcache running")) << web->cache().log();
    browser.go(https("subjects"));
    EXPECT_TRUE(shows(browser, ">a.*</a>") && shows(browser, ">b.c</a>") && !shows(browser, ">gone.x</a>"))
        << browser.source();
    browser.go(https("services"));
    EXPECT_TRUE(shows(browser, "value=\"" + second.daemon() + "\"")) << browser.source();
    browser.go(https("fault_tolerance"));
    EXPECT_TRUE(shows(browser, "checked")) << browser.source();
    EXPECT_TRUE(shows(browser, "name=\"Heartbeat\" value=\"1.0\""));
    EXPECT_NE(browser.screenshot("qzcache-after-restart"), "");

    // State back to idle.
    browser.go(https("state"));
    ASSERT_TRUE(browser.clickAndLoad("[name='change']"));
    ASSERT_TRUE(waitFor([&] { return shows(browser, "Change to running"); })) << browser.source();
}

// Two caches of one fault-tolerance group (the default one, on a fault-tolerance service of the
// test's own) on one qzd: the first, of the higher weight, is active; the second joins through
// its fault-tolerance form in the browser and stands by. Each main page tells its role, each
// fault-tolerance page shows the default group empty.
TEST(QzcacheBrowserPair, ASecondCacheJoinsTheGroupAndStandsBy)
{
    Browser browser{{"--ignore-certificate-errors"}};
    ASSERT_TRUE(browser.ready()) << browser.log();
    Qzd qzd;
    ASSERT_TRUE(qzd.start());
    TempDir dir;
    const std::string service = std::to_string(zinqtest::unusedPort());
    const std::string ftService = std::to_string(zinqtest::unusedPort());
    const std::string stores[2] = {dir.file("one.db"), dir.file("two.db")};
    ASSERT_EQ(configure(stores[0], {"-service", service, "-daemon", qzd.daemon(), "-ft", "1", "-ft-service",
                                    ftService, "-ft-weight", "20", "-hb", "1", "-act", "5", "-add", "a.*", "replace"}),
              0);
    ASSERT_EQ(configure(stores[1], {"-service", service, "-daemon", qzd.daemon(), "-add", "a.*", "replace"}), 0);
    WebCache one(stores[0]);
    ASSERT_TRUE(one.start()) << one.cache().log();
    ASSERT_TRUE(one.cache().await("Fault Tolerance Active")) << one.cache().log();
    WebCache two(stores[1]);
    ASSERT_TRUE(two.start()) << two.cache().log();
    ASSERT_TRUE(two.cache().await("qzcache running")) << two.cache().log();
    browser.go(two.httpUrl() + "index.html");
    EXPECT_TRUE(shows(browser, "<td>not enabled</td>")) << browser.source();

    // The second joins through its form.
    browser.go(two.httpsUrl() + "fault_tolerance");
    browser.script("document.querySelector(\"[name='Enable Fault Tolerance']\").checked = true;");
    fill(browser, "Service", ftService);
    fill(browser, "Group", "");
    fill(browser, "Weight", "10");
    fill(browser, "Heartbeat", "1");
    fill(browser, "Activation", "5");
    ASSERT_TRUE(browser.clickAndLoad("[name='Apply']"));
    EXPECT_TRUE(shows(browser, "Fault&nbsp;Tolerance&nbsp;Enabled")) << browser.source();
    ASSERT_TRUE(two.cache().await("Joining QZCACHE fault tolerance group - not yet active")) << two.cache().log();

    // Each shows its role; the first stays active.
    struct Member {
        WebCache *web;
        const char *role, *shot;
    };
    const Member kMembers[] = {{&one, "enabled/activated", "qzcache-pair-active"},
                               {&two, "enabled/deactivated", "qzcache-pair-standby"}};
    for (const Member &m : kMembers) {
        ASSERT_TRUE(waitFor([&] {
            browser.go(m.web->httpUrl() + "index.html");
            return shows(browser, "<td>" + std::string(m.role) + "</td>");
        }, 30)) << m.role << "\n" << browser.source();
        EXPECT_NE(browser.screenshot(m.shot), "");
        browser.go(m.web->httpsUrl() + "fault_tolerance");
        EXPECT_TRUE(shows(browser, "checked")) << browser.source();
        EXPECT_TRUE(shows(browser, "name=\"Service\" value=\"" + ftService + "\"")) << browser.source();
        EXPECT_TRUE(shows(browser, "name=\"Group\" value=\"\"")) << browser.source();
        EXPECT_NE(browser.screenshot(std::string(m.shot) + "-fault-tolerance"), "");
    }
    EXPECT_FALSE(two.cache().has("Fault Tolerance Active")) << two.cache().log();
    EXPECT_EQ(two.cache().stop(), 0) << two.cache().log();
    EXPECT_EQ(one.cache().stop(), 0) << one.cache().log();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
