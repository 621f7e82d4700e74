// The daemon's administration pages in a real browser (headless Chromium through chromedriver)
// and through raw HTTP, against the built daemon programs with client applications attached:
// the pages show what the daemon has, outside text never becomes markup, each program serves
// its own page set, logins, and the -http options.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/browser.h"
#include "support/daemon.h"
#include "support/ports.h"
#include "support/rawhttp.h"
#include "support/webdaemon.h"
#include "support/rawhttps.h"
#include "zinq/zinq.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::Browser;
using zinqtest::httpGet;

std::string url(int port, const std::string &page)
{
    return "http://127.0.0.1:" + std::to_string(port) + "/" + page;
}

int count(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

using zinqtest::bodyOf;
using zinqtest::httpRequest;

void noop(zinqEvent, zinqMsg, void *) noexcept {}

// Starts the daemon with its web interface on 127.0.0.1:`web` and waits until it runs. When a
// port it was given is taken meanwhile by a parallel run ("Address already in use") it gets
// one more start on fresh ports; `web` then names the new one.
std::unique_ptr<zinqtest::Daemon> startRunning(zinqtest::DaemonOptions options, int &web)
{
    std::unique_ptr<zinqtest::Daemon> daemon;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) web = zinqtest::unusedPort();
        zinqtest::DaemonOptions o = options;
        o.args.push_back("-http");
        o.args.push_back("127.0.0.1:" + std::to_string(web));
        daemon = std::make_unique<zinqtest::Daemon>(o);
        daemon->start();
        // Ready, or ended (a zombie until the record reaps it), waited for while it is at work:
        // its start (a fresh store's key among it) is its own CPU's, which a busy machine
        // stretches past any fixed time.
        zinqtest::waitWhileWorking(daemon->pid(), [&] {
            return daemon->ready() ||
                   zinqtest::procStatus(daemon->pid(), "State:").rfind("Z", 0) == 0;
        });
        if (daemon->ready()) return daemon;
        if (daemon->log().find("Address already in use") == std::string::npos) break;
    }
    ADD_FAILURE() << "the daemon did not start\n" << daemon->err() << daemon->log();
    return nullptr;
}

// A description and a subject that would run a script if they reached a page as markup.
const char *const kHostileDescription = "<script>document.title='PWNED'</script>";
const char *const kHostileSubject = "WEB.<img src=x onerror=document.title='PWNED'>";

// qzd with two client applications on one service: one subscribes to 80 subjects and has a
// name that is a script; the other subscribes to a subject that is markup. The browser shows
// every state page with what the daemon really has; screenshots go under the build tree.
TEST(DaemonWebBrowser, StatePagesShowWhatTheDaemonHas)
{
    Browser browser;
    ASSERT_TRUE(browser.ready()) << browser.log();
    int web = zinqtest::unusedPort();
    const int service = zinqtest::unusedPort();
    auto running = startRunning({}, web);
    ASSERT_TRUE(running);
    zinqtest::Daemon &qzd = *running;

    ASSERT_EQ(zinq_Open(), ZINQ_OK);
    const std::string daemon = "tcp:" + std::to_string(qzd.port());
    zinqTransport busy = 0, other = 0;
    ASSERT_EQ(zinqTransport_Create(&busy, std::to_string(service).c_str(), nullptr, daemon.c_str()), ZINQ_OK);
    ASSERT_EQ(zinqTransport_Create(&other, std::to_string(service).c_str(), nullptr, daemon.c_str()), ZINQ_OK);
    ASSERT_EQ(zinqTransport_SetDescription(busy, kHostileDescription), ZINQ_OK);
    ASSERT_EQ(zinqTransport_SetDescription(other, "second application"), ZINQ_OK);
    std::vector<zinqEvent> listeners;
    for (int i = 0; i < 80; ++i) {
        zinqEvent e = 0;
        char subject[32];
        snprintf(subject, sizeof subject, "WEB.S%02d", i);
        ASSERT_EQ(zinqEvent_CreateListener(&e, ZINQ_ID_DEFAULT_QUEUE, noop, busy, subject, nullptr), ZINQ_OK);
        listeners.push_back(e);
    }
    zinqEvent markup = 0;
    ASSERT_EQ(zinqEvent_CreateListener(&markup, ZINQ_ID_DEFAULT_QUEUE, noop, other, kHostileSubject, nullptr),
              ZINQ_OK);
    listeners.push_back(markup);
    const std::string port = std::to_string(service);
    // Every subscription and both descriptions have reached the daemon.
    ASSERT_TRUE(zinqtest::waitFor([&] {
        std::string clients = bodyOf(httpGet(web, "/clients"));
        std::string detail = bodyOf(httpGet(web, "/service_detail?" + port));
        return clients.find("second&nbsp;application") != std::string::npos &&
               clients.find("&lt;script&gt;") != std::string::npos &&
               detail.find("<td>83</td>") != std::string::npos; // 81 subjects and 2 inboxes
    })) << bodyOf(httpGet(web, "/service_detail?" + port));

    // General information: the frame's window title and heading, and the daemon's figures.
    browser.go(url(web, ""));
    EXPECT_EQ(browser.title().rfind("QLX/QZ [qzd-", 0), 0u) << browser.title();
    EXPECT_NE(browser.title().find("] General Information"), std::string::npos);
    std::string page = browser.source();
    EXPECT_NE(page.find("Communications Daemon"), std::string::npos);
    EXPECT_NE(page.find("<td>" + std::to_string(qzd.port()) + "</td>"), std::string::npos);
    EXPECT_NE(page.find("<td>" + std::to_string(qzd.pid()) + "</td>"), std::string::npos);
    EXPECT_NE(browser.screenshot("qzd-general-information"), "");

    // Services: the service with its two clients, linked to its detail page.
    browser.go(url(web, "services"));
    page = browser.source();
    EXPECT_NE(page.find("service_detail?" + port + "\">" + port + "</a>"), std::string::npos) << page;
    EXPECT_NE(page.find("<td>2</td>"), std::string::npos) << page;
    EXPECT_NE(browser.screenshot("qzd-services"), "");
    ASSERT_TRUE(browser.clickAndLoad("a[href='/service_detail?" + port + "']"));
    EXPECT_EQ(browser.title().substr(browser.title().find(']') + 2), "Service Information [" + port + "]");
    page = browser.source();
    EXPECT_NE(page.find("<td>83</td>"), std::string::npos);
    EXPECT_NE(page.find("http-equiv=\"refresh\""), std::string::npos);
    EXPECT_NE(browser.screenshot("qzd-service-detail"), "");

    // Clients: the script in the first client's name is shown as text and never ran.
    browser.go(url(web, "clients"));
    EXPECT_EQ(browser.title().find("PWNED"), std::string::npos);
    page = browser.source();
    EXPECT_NE(page.find("&lt;script&gt;document.title='PWNED'&lt;/script&gt;"), std::string::npos) << page;
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_EQ(count(page, "/client_detail?" + port + ":"), 2) << page;
    EXPECT_NE(browser.screenshot("qzd-clients"), "");
    // Its detail page, reached by the link as a user would.
    ASSERT_TRUE(browser.clickAndLoad("a[href^='/client_detail?" + port + ":']"));
    EXPECT_NE(browser.title().find("Client Information"), std::string::npos) << browser.title();
    page = browser.source();
    EXPECT_NE(page.find("<td>" + std::to_string(getpid()) + "</td>"), std::string::npos) << page;
    EXPECT_NE(page.find("<td>127.0.0.1</td>"), std::string::npos);
    EXPECT_NE(browser.screenshot("qzd-client-detail"), "");

    // Hosts: no other daemon on the service.
    browser.go(url(web, "hosts?" + port));
    EXPECT_NE(browser.source().find("No information available"), std::string::npos);

    // Subscriptions, 37 a page: First, Next, Next, Next (empty), First again. The subject
    // that is markup is shown as text.
    browser.go(url(web, "subs?" + port));
    EXPECT_EQ(browser.title().find("PWNED"), std::string::npos);
    page = browser.source();
    EXPECT_NE(page.find("1.&nbsp;"), std::string::npos);
    EXPECT_NE(page.find("37.&nbsp;"), std::string::npos);
    EXPECT_EQ(page.find("38.&nbsp;"), std::string::npos);
    EXPECT_NE(browser.screenshot("qzd-subscriptions"), "");
    std::string all = page;
    ASSERT_TRUE(browser.clickAndLoad("#next"));
    page = browser.source();
    EXPECT_EQ(page.find("37.&nbsp;"), std::string::npos);
    EXPECT_NE(page.find("38.&nbsp;"), std::string::npos);
    EXPECT_NE(page.find("74.&nbsp;"), std::string::npos);
    all += page;
    ASSERT_TRUE(browser.clickAndLoad("#next"));
    page = browser.source();
    EXPECT_NE(page.find("75.&nbsp;"), std::string::npos);
    EXPECT_NE(page.find("83.&nbsp;"), std::string::npos);
    EXPECT_EQ(page.find("84.&nbsp;"), std::string::npos);
    all += page;
    ASSERT_TRUE(browser.clickAndLoad("#next"));
    EXPECT_NE(browser.source().find("No subscriptions."), std::string::npos);
    ASSERT_TRUE(browser.clickAndLoad("input[value='First']"));
    EXPECT_NE(browser.source().find("1.&nbsp;"), std::string::npos);
    for (int i = 0; i < 80; ++i) {
        char subject[32];
        snprintf(subject, sizeof subject, "WEB.S%02d<", i);
        EXPECT_EQ(count(all, subject), 1) << subject;
    }
    EXPECT_NE(all.find("WEB.&lt;img&nbsp;src=x&nbsp;onerror=document.title='PWNED'&gt;"), std::string::npos)
        << all;
    EXPECT_EQ(all.find("<img"), std::string::npos);

    // The current log, and profiling switched on from its page: the profile report follows.
    browser.go(url(web, "current_log"));
    EXPECT_NE(browser.source().find("Http&nbsp;interface"), std::string::npos);
    EXPECT_NE(browser.screenshot("qzd-current-log"), "");
    browser.go(url(web, "profiling"));
    EXPECT_NE(browser.title().find("Profiling Configuration"), std::string::npos);
    ASSERT_TRUE(browser.click("#funcs"));
    ASSERT_TRUE(browser.click("#mem"));
    ASSERT_TRUE(browser.clickAndLoad("#apply"));
    page = browser.source();
    EXPECT_NE(page.find("name=\"funcs\" id=\"funcs\" checked"), std::string::npos) << page;
    EXPECT_NE(browser.screenshot("qzd-profiling"), "");
    EXPECT_TRUE(zinqtest::waitFor([&] {
        std::string log = qzd.log();
        return log.find("Consumed") != std::string::npos && log.find("Memory:") != std::string::npos;
    })) << qzd.log();

    // The plain daemon has no parameters page.
    browser.go(url(web, "daemon_parameters"));
    EXPECT_NE(browser.title().find("Not Found"), std::string::npos);

    for (zinqEvent e : listeners) zinqEvent_DestroyEx(e, nullptr);
    zinqTransport_Destroy(other);
    zinqTransport_Destroy(busy);
    zinq_Close();
    EXPECT_EQ(qzd.stop(), 0) << qzd.log();
}

// Each program answers its own page set with its own window title, heading and menu; the
// pages of another program are not found.
TEST(DaemonWeb, EachProgramServesItsOwnPageSet)
{
    struct Case {
        const char *program;
        const char *titleName;
        const char *heading;
        std::vector<std::string> menu;   // in this order
        std::vector<std::string> absent; // menu entries it has not
        std::vector<std::string> notFound;
        bool parameters;
    };
    const Case cases[] = {
        {"qzd", "qzd", "Communications Daemon",
         {"/index.html", "/clients", "/services", "/current_log", "/copyright"},
         {"/daemon_parameters", "/routers", "/sd_edit_users", "/local_networks_state"},
         {"daemon_parameters", "set_logging", "logout", "security-configure"},
         false},
        {"qzd-pgm", "qzd", "Communications Daemon",
         {"/index.html", "/clients", "/services", "/current_log", "/copyright"},
         {"/daemon_parameters"},
         {"daemon_parameters"},
         false},
        {"qzrd", "qzrd", "Routing Daemon",
         {"/index.html", "/clients", "/local_networks_state", "/neighbors_state", "/services",
          "/daemon_parameters", "/routers", "/xml_config", "/certificates", "/current_log"},
         {"/sd_edit_users", "/sd_subjects"},
         {"sd_edit_users", "sd_set_default"},
         true},
        {"qzsd", "qzd", "Secure Daemon",
         {"/index.html", "/clients", "/services", "/daemon_parameters", "/xml_config",
          "/sd_edit_users", "/sd_networks_services", "/sd_subjects", "/certificates", "/current_log"},
         {"/routers", "/local_networks_state"},
         {"routers", "set_logging", "local_subs"},
         true},
        {"qzsrd", "qzrd", "Secure Routing Daemon",
         {"/index.html", "/clients", "/local_networks_state", "/neighbors_state", "/services",
          "/daemon_parameters", "/routers", "/xml_config", "/sd_edit_users", "/sd_networks_services",
          "/sd_subjects", "/certificates", "/current_log", "/copyright"},
         {},
         {},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.program);
        int web = zinqtest::unusedPort();
        zinqtest::DaemonOptions options;
        options.program = c.program;
        zinqtest::TempDir store;
        options.args = {"-http-only"};
        if (c.parameters) {
            chmod(store.path().c_str(), 0777);
            options.args.push_back("-store");
            options.args.push_back(store.file("store"));
        }
        auto running = startRunning(options, web);
        ASSERT_TRUE(running);
        zinqtest::Daemon &daemon = *running;
        std::string page = bodyOf(httpGet(web, "/"));
        EXPECT_NE(page.find(std::string("<title>QLX/QZ [") + c.titleName + "-"), std::string::npos) << page;
        EXPECT_NE(page.find("General&#32;Information</title>"), std::string::npos);
        EXPECT_NE(page.find(std::string("<p>") + c.heading + " "), std::string::npos) << page;
        const std::string component = std::string(c.program).substr(0, std::string(c.program).find('-'));
        EXPECT_NE(page.find("<td>Component</td><td>" + component + "</td>"), std::string::npos);
        EXPECT_EQ(page.find("Store file") != std::string::npos, c.parameters);
        size_t at = 0;
        for (const std::string &entry : c.menu) {
            size_t found = page.find("href=\"" + entry + "\"", at);
            EXPECT_NE(found, std::string::npos) << entry;
            if (found != std::string::npos) at = found;
        }
        for (const std::string &entry : c.absent)
            EXPECT_EQ(page.find("href=\"" + entry + "\""), std::string::npos) << entry;
        for (const std::string &p : c.notFound)
            EXPECT_NE(bodyOf(httpGet(web, "/" + p)).find("Error 404"), std::string::npos) << p;
        std::string parameters = bodyOf(httpGet(web, "/daemon_parameters"));
        EXPECT_EQ(parameters.find("Daemon&#32;Parameters&#32;Configuration</title>") != std::string::npos,
                  c.parameters)
            << parameters;
        // The routing log switches only where routing is; the boxes posted are on, the others off.
        const bool routing = std::string(c.titleName) == "qzrd";
        EXPECT_EQ(parameters.find("name=\"conns\"") != std::string::npos, routing);
        if (routing) {
            std::string set = bodyOf(httpRequest(web, "POST", "/set_logging", "", "conns=on&data=on"));
            EXPECT_NE(set.find("name=\"conns\" checked"), std::string::npos) << set;
            EXPECT_NE(set.find("name=\"subs\" >"), std::string::npos) << set;
            EXPECT_NE(set.find("name=\"data\" checked"), std::string::npos) << set;
            EXPECT_NE(daemon.log().find("Logging: [Connections - on], [Subject Interest - off], "
                                        "[Subject Data - on]."),
                      std::string::npos);
        }
        // The pictures and the page that shows one, in every page set: JPEG with the fixed
        // modification date; the page as HTML without it.
        for (const char *path : {"/images/zinq_img", "/images/whoisqz"}) {
            const std::string response = httpGet(web, path);
            EXPECT_EQ(response.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << path << response.substr(0, 300);
            EXPECT_NE(response.find("\r\nLast-Modified: Sat, 1 Jan 2000 00:00:01 GMT\r\n"), std::string::npos)
                << path;
            EXPECT_NE(response.find("\r\nContent-Type: image/jpeg\r\n"), std::string::npos) << path;
            const std::string jpeg = response.substr(response.find("\r\n\r\n") + 4);
            EXPECT_EQ(jpeg.rfind("\xFF\xD8\xFF", 0), 0u) << path;
            EXPECT_EQ(jpeg.size() > 2 ? jpeg.substr(jpeg.size() - 2) : "", "\xFF\xD9") << path;
            EXPECT_NE(response.find("Content-Length: " + std::to_string(jpeg.size()) + "\r\n"),
                      std::string::npos) << path;
        }
        const std::string shows = httpGet(web, "/whoisqz");
        EXPECT_NE(shows.find("Content-Type: text/html\r\n"), std::string::npos) << shows;
        EXPECT_EQ(shows.find("Last-Modified"), std::string::npos);
        EXPECT_NE(bodyOf(shows).find("<img src=\"/images/whoisqz\""), std::string::npos) << shows;
        // No path leads outside the page table.
        for (const char *path : {"/../../etc/passwd", "/..%2F..%2Fetc%2Fpasswd", "/*", "/index.html/.."})
            EXPECT_NE(bodyOf(httpGet(web, path)).find("Error 404"), std::string::npos) << path;
        EXPECT_EQ(daemon.stop(), 0) << daemon.log();
    }
}

std::string basic(const std::string &userColonPassword)
{
    return "Authorization: Basic " + zinqtest::base64(userColonPassword) + "\r\n";
}

// The first administrator is added on the parameters page; from then on the configuration
// pages ask for a login, the state pages do not; a second administrator is refused while the
// first is logged in and may come in after the first logs out; the administrators survive a
// restart (the store's general record), and no credential reaches a log.
TEST(DaemonWeb, AdministratorsLogInOneAtATimeAndSurviveARestart)
{
    zinqtest::TempDir store;
    chmod(store.path().c_str(), 0777);
    const int web = zinqtest::unusedPort();
    zinqtest::DaemonOptions options;
    options.program = "qzsd";
    options.args = {"-http", "127.0.0.1:" + std::to_string(web), "-http-only", "-store",
                    store.file("store"), "-log-config", store.file("config.log")};
    std::string logs;
    {
        zinqtest::Daemon qzsd(options);
        qzsd.start();
        ASSERT_TRUE(qzsd.waitReady()) << qzsd.err() << qzsd.log();
        // No administrator yet: the page is open and offers "Administrator".
        std::string page = httpRequest(web, "GET", "/daemon_parameters");
        EXPECT_NE(page.find("value=\"Administrator\""), std::string::npos) << page;
        page = httpRequest(web, "POST", "/security-configure", "",
                           "user=admin&pass1=s3cret%21&pass2=s3cret%21&type=Add%2FUpdate");
        EXPECT_NE(page.find("Security Information Updated!"), std::string::npos) << page;

        page = httpRequest(web, "GET", "/daemon_parameters");
        EXPECT_EQ(page.rfind("HTTP/1.0 401 Authorization Required\r\n", 0), 0u) << page;
        EXPECT_NE(page.find("WWW-Authenticate: Basic realm=\"QZ Daemon Administration\"\r\n"),
                  std::string::npos);
        EXPECT_NE(httpRequest(web, "GET", "/daemon_parameters", basic("admin:wrong")).find(" 401 "),
                  std::string::npos);
        // State pages need no login.
        EXPECT_EQ(httpRequest(web, "GET", "/services").rfind("HTTP/1.0 200 OK", 0), 0u);

        const std::string admin = basic("admin:s3cret!");
        page = httpRequest(web, "GET", "/daemon_parameters", admin);
        EXPECT_EQ(page.rfind("HTTP/1.0 200 OK", 0), 0u) << page;
        EXPECT_NE(page.find("value=\"admin\""), std::string::npos);
        EXPECT_NE(page.find("href=\"/logout\""), std::string::npos);
        page = httpRequest(web, "POST", "/security-configure", admin,
                           "user=second&pass1=pw2&pass2=pw2&type=Add%2FUpdate");
        EXPECT_NE(page.find("Security Information Updated!"), std::string::npos) << page;

        const std::string second = basic("second:pw2");
        page = httpRequest(web, "GET", "/profiling", second);
        EXPECT_NE(page.find("User&nbsp;'<b>admin'</b>&nbsp;is&nbsp;currently&nbsp;logged&nbsp;in"),
                  std::string::npos)
            << page;
        // The logged-in administrator logs out; the second one comes in.
        EXPECT_NE(httpRequest(web, "GET", "/logout", admin).find("General&#32;Information"),
                  std::string::npos);
        page = httpRequest(web, "GET", "/profiling", second);
        EXPECT_NE(page.find("Profiling&#32;Configuration</title>"), std::string::npos) << page;
        // The second administrator may not add users.
        page = httpRequest(web, "POST", "/security-configure", second,
                           "user=third&pass1=x&pass2=x&type=Add%2FUpdate");
        EXPECT_NE(page.find("is&nbsp;not&nbsp;allowed&nbsp;to&nbsp;add&nbsp;a&nbsp;user"), std::string::npos)
            << page;
        EXPECT_EQ(qzsd.stop(), 0) << qzsd.log();
        logs = qzsd.log() + zinqtest::readFile(store.file("config.log"));
    }
    EXPECT_NE(logs.find("User [admin] logged in."), std::string::npos) << logs;
    EXPECT_NE(logs.find("User [admin] logged out."), std::string::npos);
    EXPECT_NE(logs.find("User [second] logged in."), std::string::npos);
    for (const char *secret : {"s3cret", "pw2", "YWRtaW46czNjcmV0IQ", "c2Vjb25kOnB3Mg"})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;

    // A restart keeps both administrators.
    zinqtest::Daemon again(options);
    again.start();
    ASSERT_TRUE(again.waitReady()) << again.err() << again.log();
    EXPECT_NE(httpRequest(web, "GET", "/daemon_parameters").find(" 401 "), std::string::npos);
    EXPECT_EQ(httpRequest(web, "GET", "/daemon_parameters", basic("second:pw2")).rfind("HTTP/1.0 200 OK", 0),
              0u);
    EXPECT_EQ(again.stop(), 0) << again.log();
}

// The administrator form refuses what it may not take, each with its text; deleting the first
// administrator deletes them all, and from then on no page asks for a login.
TEST(DaemonWeb, TheAdministratorFormRefusesWhatItMayNotTake)
{
    zinqtest::TempDir store;
    chmod(store.path().c_str(), 0777);
    int web = zinqtest::unusedPort();
    zinqtest::DaemonOptions options;
    options.program = "qzrd";
    options.args = {"-http-only", "-store", store.file("store")};
    auto running = startRunning(options, web);
    ASSERT_TRUE(running);
    zinqtest::Daemon &qzrd = *running;
    auto post = [&](const std::string &form, const std::string &auth = "") {
        return bodyOf(httpRequest(web, "POST", "/security-configure", auth, form));
    };
    struct Case {
        const char *form;
        const char *text; // HTML as the page shows it
    };
    const Case cases[] = {
        {"user=&pass1=a&pass2=a&type=Add%2FUpdate", "User&nbsp;field&nbsp;can&nbsp;not&nbsp;be&nbsp;empty.<br>"},
        {"user=abcdefghijklmnopq&pass1=a&pass2=a&type=Add%2FUpdate",
         "User&nbsp;field&nbsp;can&nbsp;not&nbsp;be&nbsp;longer&nbsp;than&nbsp;16&nbsp;characters."},
        {"user=a%2Fb&pass1=a&pass2=a&type=Add%2FUpdate", "User&nbsp;field&nbsp;can&nbsp;only&nbsp;contain"},
        {"user=%3Cscript%3E&pass1=a&pass2=a&type=Add%2FUpdate", "User&nbsp;field&nbsp;can&nbsp;only&nbsp;contain"},
        {"user=admin&pass1=&pass2=&type=Add%2FUpdate", "Password&nbsp;field&nbsp;can&nbsp;not&nbsp;be&nbsp;empty."},
        {"user=admin&pass1=abcdefghijklmnopq&pass2=abcdefghijklmnopq&type=Add%2FUpdate",
         "Password&nbsp;can&nbsp;not&nbsp;be&nbsp;longer&nbsp;than&nbsp;16&nbsp;characters."},
        {"user=admin&pass1=a&pass2=b&type=Add%2FUpdate", "Passwords&nbsp;do&nbsp;not&nbsp;match"},
        {"user=admin&pass1=a&pass2=a&type=Delete", "No&nbsp;administrator&nbsp;and&nbsp;password&nbsp;is&nbsp;set."},
    };
    for (const Case &c : cases) {
        std::string page = post(c.form);
        EXPECT_NE(page.find("User&#32;Error"), std::string::npos) << c.form << page;
        EXPECT_NE(page.find(c.text), std::string::npos) << c.form << page;
    }
    EXPECT_EQ(qzrd.log().find("Added user"), std::string::npos);
    // 16 characters each are taken; a missing field is a server error.
    EXPECT_NE(post("user=abcdefghijklmnop&pass1=abcdefghijklmnop&pass2=abcdefghijklmnop&type=Add%2FUpdate")
                  .find("Security Information Updated!"),
              std::string::npos);
    const std::string first = basic("abcdefghijklmnop:abcdefghijklmnop");
    EXPECT_NE(post("user=x&pass1=a&type=Add%2FUpdate", first).find("Server error"), std::string::npos);
    EXPECT_NE(post("user=second&pass1=b&pass2=b&type=Add%2FUpdate", first).find("Updated!"), std::string::npos);
    EXPECT_NE(post("user=nobody&pass1=a&pass2=a&type=Delete", first).find("not&nbsp;found"), std::string::npos);
    // Deleting the first administrator deletes every one: no login is asked for any more.
    EXPECT_NE(post("user=abcdefghijklmnop&pass1=a&pass2=a&type=Delete", first).find("Updated!"),
              std::string::npos);
    std::string page = httpRequest(web, "GET", "/daemon_parameters");
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK", 0), 0u) << page;
    EXPECT_NE(page.find("value=\"Administrator\""), std::string::npos);
    EXPECT_EQ(qzrd.stop(), 0) << qzrd.log();
}

// The general information page shows a store path of 64 characters whole, a longer one as
// "..." and its last 60 characters.
TEST(DaemonWeb, TheGeneralPageShortensALongStorePath)
{
    zinqtest::TempDir dir;
    chmod(dir.path().c_str(), 0777);
    for (size_t length : {64u, 65u}) {
        std::string path = dir.file("s");
        path += std::string(length - path.size(), 'x');
        int web = zinqtest::unusedPort();
        zinqtest::DaemonOptions options;
        options.program = "qzsd";
        options.args = {"-store", path};
        auto running = startRunning(options, web);
        ASSERT_TRUE(running);
        zinqtest::Daemon &qzsd = *running;
        std::string page = bodyOf(httpGet(web, "/"));
        const std::string shown = length == 64 ? path : "..." + path.substr(path.size() - 60);
        EXPECT_NE(page.find("<td>Store file</td><td>" + shown + "</td>"), std::string::npos) << page;
        EXPECT_EQ(qzsd.stop(), 0) << qzsd.log();
    }
}

// What the -http options leave on the secure daemon. By default both listeners: state pages
// over HTTP, configuration pages over HTTPS (asked over HTTP they are moved there, and a form
// posted over HTTP is refused, not applied). -http-only: HTTP alone, configuration pages
// served there. -https-only: HTTPS alone, state pages served there without a move. -no-http:
// no listener at all.
TEST(DaemonWeb, TheHttpOptionsOfTheSecureDaemon)
{
    struct Case {
        std::vector<std::string> args;
        bool http, https;          // which listeners there are
        bool parametersOverHttp;   // served over HTTP rather than moved to HTTPS
    };
    const Case cases[] = {
        {{"-no-http"}, false, false, false},
        {{"-http-only"}, true, false, true},
        {{}, true, true, false},
        {{"-https-only"}, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        zinqtest::TempDir store;
        chmod(store.path().c_str(), 0777);
        const int web = zinqtest::unusedPort(), tls = zinqtest::unusedPort();
        zinqtest::DaemonOptions options;
        options.program = "qzsd";
        options.args = c.args;
        for (std::string a : {std::string("-http"), "127.0.0.1:" + std::to_string(web),
                              std::string("-https"), "127.0.0.1:" + std::to_string(tls),
                              std::string("-store"), store.file("store")})
            options.args.push_back(a);
        zinqtest::Daemon qzsd(options);
        qzsd.start();
        ASSERT_TRUE(qzsd.waitReady()) << qzsd.err() << qzsd.log();
        EXPECT_EQ(zinqtest::RawHttp(htons(static_cast<zinq_ipport16>(web))).connected(), c.http);
        EXPECT_EQ(zinqtest::RawHttp(htons(static_cast<zinq_ipport16>(tls))).connected(), c.https);
        const std::string log = qzsd.log();
        EXPECT_EQ(log.find("Http interface - ") != std::string::npos, c.http) << log;
        EXPECT_EQ(log.find("Https interface - ") != std::string::npos, c.https) << log;
        if (c.http) {
            EXPECT_NE(httpRequest(web, "GET", "/services").find("Services</title>"), std::string::npos);
            std::string page = httpRequest(web, "GET", "/daemon_parameters");
            EXPECT_EQ(page.find("value=\"Administrator\"") != std::string::npos, c.parametersOverHttp)
                << page;
            if (!c.parametersOverHttp) {
                EXPECT_NE(page.find("URL=https://"), std::string::npos) << page;
                // A form posted over plain HTTP is refused, not applied.
                page = httpRequest(web, "POST", "/security-configure", "",
                                   "user=admin&pass1=a&pass2=a&type=Add%2FUpdate");
                EXPECT_EQ(page.find("Security Information Updated!"), std::string::npos) << page;
                EXPECT_EQ(qzsd.log().find("Added user"), std::string::npos);
            }
        }
        if (c.https) {
            EXPECT_NE(zinqtest::httpsGet(tls, "/daemon_parameters").find("value=\"Administrator\""),
                      std::string::npos);
            // A state page asked over HTTPS is moved to HTTP, unless HTTPS is all there is.
            std::string page = zinqtest::httpsGet(tls, "/services");
            EXPECT_EQ(page.find("Services</title>") != std::string::npos, !c.http) << page;
            EXPECT_EQ(page.find("URL=http://") != std::string::npos, c.http) << page;
        }
        EXPECT_EQ(qzsd.stop(), 0) << qzsd.log();
    }
}

} // namespace

} // namespace ZINQ_TEST_UNIT
