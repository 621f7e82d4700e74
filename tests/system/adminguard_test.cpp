// What the administration interface and the secure programs hold against a client that means
// harm, seen from outside: connections a page leaves unanswered are closed, bodies are bounded
// in all, posts from another site and forms asked without their post are refused (by the
// daemons' pages and the cache's alike), a fresh secure daemon serves its configuration pages
// only on its own host, log lines cannot be forged, logins are throttled; and the
// programs keep their names, certificates name the daemon's HTTPS interface, and the pictures
// are served.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/browser.h"
#include "support/daemon.h"
#include "support/netns.h"
#include "support/ports.h"
#include "support/rawhttp.h"
#include "support/rawhttps.h"
#include "support/webdaemon.h"

namespace ZINQ_TEST_UNIT {

namespace {

// Seconds the server gives a page handler before it closes the connection.
constexpr double kResponseSeconds = 60;

using zinqtest::base64;
using zinqtest::bodyOf;
using zinqtest::httpsGet;
using zinqtest::httpsRequest;
using zinqtest::redirectTarget;
using zinqtest::httpGet;
using zinqtest::httpRequest;
using zinqtest::startSecure;
using zinqtest::waitFor;

// The first line of a file, without its line end.
std::string firstLine(const std::string &path)
{
    std::string text = zinqtest::readFile(path);
    return text.substr(0, text.find('\n'));
}

// Descriptors the process has open.
int openFiles(pid_t pid)
{
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// A daemon with its pages on plain HTTP only (no HTTPS, no login yet), on loopback.
std::unique_ptr<zinqtest::Daemon> startPlainPages(const std::string &program, const zinqtest::TempDir &store,
                                                  int &web, std::vector<std::string> more = {})
{
    std::vector<std::string> args = {"-store", store.file("store"), "-http-only"};
    args.insert(args.end(), more.begin(), more.end());
    zinqtest::DaemonOptions o;
    o.program = program;
    o.args = args;
    o.args.push_back("-http");
    o.args.push_back("127.0.0.1:" + std::to_string(web));
    auto daemon = std::make_unique<zinqtest::Daemon>(o);
    daemon->start();
    if (!daemon->waitReady()) {
        ADD_FAILURE() << "the daemon did not start\n" << daemon->err() << daemon->log();
        return nullptr;
    }
    return daemon;
}

// A program with its pages on plain HTTP only (no HTTPS, no administrator yet), on loopback: a
// daemon, or the cache, whose log is its standard error and whose pages are up once it has
// logged its interface.
struct Pages {
    std::string program;
    int web = 0;
    std::unique_ptr<zinqtest::Daemon> process;
    bool cache() const { return program == "qzcache"; }
    std::string log() const { return cache() ? process->err() : process->log(); }
    std::string get(const std::string &page, const std::string &headers = "") const
    {
        return httpRequest(web, "GET", page, headers);
    }
    std::string post(const std::string &page, const std::string &form, const std::string &headers = "") const
    {
        return httpRequest(web, "POST", page, headers, form);
    }
};

std::unique_ptr<Pages> startPages(const std::string &program, const zinqtest::TempDir &store,
                                  std::vector<std::string> more = {})
{
    auto pages = std::make_unique<Pages>();
    pages->program = program;
    pages->web = zinqtest::unusedPort();
    if (!pages->cache()) {
        pages->process = startPlainPages(program, store, pages->web, more);
        return pages->process ? std::move(pages) : nullptr;
    }
    zinqtest::DaemonOptions o;
    o.program = program;
    o.foreground = false;
    o.logFile = false;
    o.listen = false;
    o.args = {"-store", store.file("cache.db"), "-http-only", "-http", "127.0.0.1:" + std::to_string(pages->web)};
    o.args.insert(o.args.end(), more.begin(), more.end());
    pages->process = std::make_unique<zinqtest::Daemon>(o);
    pages->process->start();
    if (!waitFor([&] {
            return pages->log().find("Http interface - ") != std::string::npos &&
                   zinqtest::inSignalMask(pages->process->pid(), "SigCgt:", SIGTERM);
        }, 30)) {
        ADD_FAILURE() << "the cache did not start\n" << pages->log();
        return nullptr;
    }
    return pages;
}

// A page's text with its non-breaking blanks as blanks.
std::string plainText(const std::string &response)
{
    std::string body = bodyOf(response);
    for (size_t at = body.find("&nbsp;"); at != std::string::npos; at = body.find("&nbsp;", at))
        body.replace(at, 6, " ");
    return body;
}

// The administrator every program's security form adds.
constexpr const char *kAddAdministrator = "user=root&pass1=Right-Pw1&pass2=Right-Pw1&type=Add%2FUpdate";

// The remove forms with an empty value end without an answer: the connection is closed all the
// same, so that a hundred such posts leave the daemon with the descriptors it had.
TEST(AdminPages, RemoveFormsWithAnEmptyValueLeaveNoConnectionOpen)
{
    struct Case {
        const char *program, *page, *form;
    };
    const Case cases[] = {
        {"qzsd", "/sd_remove_subjects", "subscribable="},
        {"qzsd", "/sd_remove_networks_services", "remove_list="},
        {"qzrd", "/remove_routers", "remove="},
        {"qzrd", "/remove_local_networks?R1", "R1="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.program) + c.page);
        zinqtest::TempDir store;
        chmod(store.path().c_str(), 0777);
        int web = zinqtest::unusedPort();
        auto daemon = startPlainPages(c.program, store, web);
        ASSERT_TRUE(daemon);
        ASSERT_NE(httpGet(web, "/index.html").find("200 OK"), std::string::npos);
        const int baseline = openFiles(daemon->pid());
        for (int i = 0; i < 100; ++i) {
            zinqtest::RawHttp client(htons(static_cast<zinq_ipport16>(web)));
            const std::string form = c.form;
            client.send(std::string("POST ") + c.page + " HTTP/1.0\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(form.size()) + "\r\n\r\n" + form);
            bool closed = false;
            EXPECT_EQ(client.response(&closed, i == 0 ? 5 : 0.01), "");
            if (i == 0) {
                EXPECT_TRUE(closed) << "the first post was not closed at once";
            }
        }
        EXPECT_TRUE(waitFor([&] { return openFiles(daemon->pid()) <= baseline; }, kResponseSeconds))
            << openFiles(daemon->pid()) << " open, " << baseline << " before";
        EXPECT_NE(httpGet(web, "/index.html").find("200 OK"), std::string::npos);
        EXPECT_EQ(daemon->stop(), 0) << daemon->log();
    }
}

// The TLS programs start themselves again with the libraries' folders on their search path:
// the process that runs is still named after the program, so that the usual tools find it.
TEST(SecurePrograms, KeepTheirNameAcrossTheBindersRestart)
{
    for (const char *program : {"qzsd", "qzsrd", "qzsd-pgm"}) {
        SCOPED_TRACE(program);
        zinqtest::TempDir store;
        chmod(store.path().c_str(), 0777);
        int web = zinqtest::unusedPort(), tls = zinqtest::unusedPort();
        auto daemon = startSecure(program, {"-store", store.file("store")}, web, tls);
        ASSERT_TRUE(daemon);
        const std::string proc = "/proc/" + std::to_string(daemon->pid());
        EXPECT_EQ(firstLine(proc + "/comm"), program);
        // The binder did start it again (the test gives it no library path).
        EXPECT_NE(zinqtest::readFile(proc + "/environ").find("ZINQ_REXEC=1"), std::string::npos);
        FILE *pgrep = popen(("pgrep -x " + std::string(program)).c_str(), "r");
        ASSERT_NE(pgrep, nullptr);
        std::string pids;
        char line[64];
        while (fgets(line, sizeof line, pgrep) != nullptr) pids += line;
        pclose(pgrep);
        EXPECT_NE(("\n" + pids).find("\n" + std::to_string(daemon->pid()) + "\n"), std::string::npos)
            << pids;
        EXPECT_EQ(daemon->stop(), 0) << daemon->log();
    }
}

// The page that shows the picture, in headless Chromium: the browser decodes the picture.
TEST(DaemonWebBrowser, ThePicturePageShowsItsPicture)
{
    zinqtest::Browser browser;
    ASSERT_TRUE(browser.ready()) << browser.log();
    zinqtest::TempDir store;
    chmod(store.path().c_str(), 0777);
    int web = zinqtest::unusedPort(), tls = zinqtest::unusedPort();
    auto daemon = startSecure("qzsd", {"-store", store.file("store")}, web, tls);
    ASSERT_TRUE(daemon);
    // Waits until the first picture of the page is decoded at that size.
    auto shows = [&](const std::string &size) {
        return waitFor([&] {
            return browser.script("const i = document.images[0]; return i && i.complete ? i.naturalWidth + 'x' + "
                                  "i.naturalHeight : '';")
                       .find("\"value\":\"" + size + "\"") != std::string::npos;
        }, 30);
    };
    browser.go("http://127.0.0.1:" + std::to_string(web) + "/whoisqz");
    EXPECT_TRUE(shows("240x160")) << browser.source();
    browser.screenshot("qzsd-whoisqz");
    browser.go("http://127.0.0.1:" + std::to_string(web) + "/images/zinq_img");
    EXPECT_TRUE(shows("120x48")) << browser.source();
    EXPECT_EQ(daemon->stop(), 0) << daemon->log();
}

// A form post over TLS with more header lines; the whole response.
std::string postOverTls(int tls, const std::string &page, const std::string &form,
                        const std::string &headers = "")
{
    return httpsRequest(tls, "POST " + page + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(tls) +
                                 "\r\n" + headers +
                                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                 std::to_string(form.size()) + "\r\n\r\n" + form);
}

// A browser sends a site's cached credentials with another site's form: a configuration post
// whose Origin (or, without one, Referer) names another site than the page's own changes
// nothing and is logged; the page's own posts, and posts that name no site, are applied.
TEST(AdminPages, PostsFromAnotherSiteChangeNothing)
{
    zinqtest::TempDir store;
    chmod(store.path().c_str(), 0777);
    int web = zinqtest::unusedPort(), tls = zinqtest::unusedPort();
    auto daemon = startSecure("qzsd", {"-store", store.file("store")}, web, tls);
    ASSERT_TRUE(daemon);
    const std::string self = "https://127.0.0.1:" + std::to_string(tls);
    struct Case {
        const char *subject;
        std::string headers;
        bool applied;
    };
    const Case cases[] = {
        {"OWN.origin", "Origin: " + self + "\r\n", true},
        {"OWN.referer", "Referer: " + self + "/sd_subjects\r\n", true},
        {"NO.site", "", true},
        {"EVIL.origin", "Origin: https://evil.example\r\n", false},
        {"EVIL.port", "Origin: https://127.0.0.1:" + std::to_string(tls + 1) + "\r\n", false},
        {"EVIL.scheme", "Origin: http://127.0.0.1:" + std::to_string(tls) + "\r\n", false},
        {"EVIL.null", "Origin: null\r\n", false},
        {"EVIL.referer", "Referer: https://evil.example/form.html\r\n", false},
        {"EVIL.both", "Origin: https://evil.example\r\nReferer: " + self + "/sd_subjects\r\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subject);
        const std::string answer =
            bodyOf(postOverTls(tls, "/sd_add_subject", std::string("subject=") + c.subject + "&both=1", c.headers));
        EXPECT_EQ(answer.find("posted&nbsp;from&nbsp;another&nbsp;site") != std::string::npos, !c.applied) << answer;
    }
    const std::string subjects = bodyOf(httpsGet(tls, "/sd_subjects"));
    for (const Case &c : cases)
        EXPECT_EQ(subjects.find(std::string(">") + c.subject + "<") != std::string::npos, c.applied)
            << c.subject << "\n" << subjects;
    EXPECT_NE(daemon->log().find("Refused a post to sd_add_subject from another site (https://evil.example) "
                                 "from 127.0.0.1."),
              std::string::npos)
        << daemon->log();
    EXPECT_EQ(daemon->stop(), 0) << daemon->log();
}

// The same guard stands before every program's configuration forms, the cache's too, with and
// without an administrator: a post whose Origin or Referer names another site changes nothing
// (with the administrator's credential, which a browser would send along, neither) and is
// logged; the page's own posts and posts that name no site are applied.
TEST(AdminPages, EveryProgramRefusesPostsFromAnotherSite)
{
    struct Program {
        const char *name, *form, *fields, *shows;
    };
    const Program programs[] = {
        {"qzsd", "/sd_add_subject", "both=1&subject=", "/sd_subjects"},
        {"qzrd", "/add_router", "router_name=", "/routers"},
        {"qzcache", "/add_subject", "replace=Replace&Subject=", "/subjects"},
    };
    for (const Program &p : programs) {
        for (bool administrator : {false, true}) {
            SCOPED_TRACE(std::string(p.name) + (administrator ? " with an administrator" : ""));
            zinqtest::TempDir store;
            chmod(store.path().c_str(), 0777);
            auto pages = startPages(p.name, store);
            ASSERT_TRUE(pages);
            std::string credential;
            if (administrator) {
                ASSERT_NE(plainText(pages->post("/security-configure", kAddAdministrator)).find("Security Information"),
                          std::string::npos);
                credential = "Authorization: Basic " + base64("root:Right-Pw1") + "\r\n";
            }
            const std::string self = "http://127.0.0.1:" + std::to_string(pages->web);
            struct Case {
                const char *name;
                std::string headers;
                bool applied;
            };
            const Case cases[] = {
                {"OWNorigin", "Origin: " + self + "\r\n", true},
                {"NOsite", "", true},
                {"EVILorigin", "Origin: http://evil.example\r\n", false},
                {"EVILport", "Origin: http://127.0.0.1:" + std::to_string(pages->web + 1) + "\r\n", false},
                {"EVILreferer", "Referer: http://evil.example/form.html\r\n", false},
            };
            for (const Case &c : cases) {
                const std::string answer = plainText(pages->post(p.form, p.fields + std::string(c.name), c.headers + credential));
                EXPECT_EQ(answer.find("This form was posted from another site.") != std::string::npos, !c.applied)
                    << c.name << "\n" << answer;
            }
            const std::string shown = bodyOf(pages->get(p.shows, credential));
            for (const Case &c : cases)
                EXPECT_EQ(shown.find(std::string(">") + c.name + "<") != std::string::npos, c.applied)
                    << c.name << "\n" << shown;
            EXPECT_NE(pages->log().find(std::string("Refused a post to ") + (p.form + 1) +
                                        " from another site (http://evil.example) from 127.0.0.1."),
                      std::string::npos)
                << pages->log();
            EXPECT_EQ(pages->process->stop(), 0) << pages->log();
        }
    }
}

// A form asked without its posted fields (a link or a picture of another site's page makes the
// browser send such a GET, with the credentials it holds) changes nothing in any program; the
// same form posted does.
TEST(AdminPages, AFormAskedWithoutItsPostChangesNothing)
{
    zinqtest::Daemon qzd(zinqtest::DaemonOptions{});
    qzd.start();
    ASSERT_TRUE(qzd.waitReady()) << qzd.log();
    struct Program {
        const char *name, *form, *fields, *shows, *applied;
        // Posts that make the form's change possible first.
        std::vector<std::pair<std::string, std::string>> before;
    };
    const Program programs[] = {
        {"qzd", "/set_profiling", "funcs=on", "/profiling", "checked", {}},
        {"qzsd", "/sd_add_subject", "both=1&subject=GETform", "/sd_subjects", ">GETform<", {}},
        {"qzrd", "/add_router", "router_name=GETform", "/routers", "GETform", {}},
        {"qzcache", "/change_state", "go=1", "/index.html", "running<br>",
         {{"/change_services", "Service=" + std::to_string(zinqtest::unusedPort()) +
                                   "&Network=&Daemon=tcp:127.0.0.1:" + std::to_string(qzd.port())},
          {"/add_subject", "replace=Replace&Subject=g.x"}}},
    };
    for (const Program &p : programs) {
        SCOPED_TRACE(p.name);
        zinqtest::TempDir store;
        chmod(store.path().c_str(), 0777);
        auto pages = startPages(p.name, store);
        ASSERT_TRUE(pages);
        for (const auto &[form, fields] : p.before)
            EXPECT_EQ(pages->post(form, fields).find("User Error"), std::string::npos) << form;
        EXPECT_EQ(bodyOf(pages->get(p.shows)).find(p.applied), std::string::npos);
        pages->get(std::string(p.form) + "?" + p.fields);
        EXPECT_EQ(bodyOf(pages->get(p.shows)).find(p.applied), std::string::npos) << "applied by a GET";
        pages->post(p.form, p.fields);
        EXPECT_NE(bodyOf(pages->get(p.shows)).find(p.applied), std::string::npos) << "not applied when posted\n"
                                                                                  << pages->log();
        EXPECT_EQ(pages->process->stop(), 0) << pages->log();
    }
}

// Failed administrator logins are logged with the client's address, and one address's repeated
// failures are answered more and more slowly (plain HTTP, so that only the program's time
// counts); the right password is then let in. The same in the cache, whose stored credential is
// a salted hash.
TEST(AdminPages, FailedLoginsAreLoggedAndSlowedDown)
{
    struct Program {
        const char *name, *loginPage;
        bool configurationLog;
    };
    const Program programs[] = {{"qzsd", "/daemon_parameters", true}, {"qzcache", "/state", false}};
    for (const Program &p : programs) {
        SCOPED_TRACE(p.name);
        zinqtest::TempDir store;
        chmod(store.path().c_str(), 0777);
        std::vector<std::string> more;
        if (p.configurationLog) more = {"-log-config", store.file("config.log")};
        auto pages = startPages(p.name, store, more);
        ASSERT_TRUE(pages);
        ASSERT_NE(plainText(pages->post("/security-configure", kAddAdministrator)).find("Security Information Updated!"),
                  std::string::npos);
        auto login = [&](const std::string &password) {
            return pages->get(p.loginPage, "Authorization: Basic " + base64("root:" + password) + "\r\n");
        };
        using Clock = std::chrono::steady_clock;
        std::vector<Clock::time_point> answered;
        for (int i = 0; i < 20; ++i) {
            const std::string page = login("guess" + std::to_string(i));
            answered.push_back(Clock::now());
            EXPECT_EQ(page.rfind("HTTP/1.0 401 Authorization Required\r\n", 0), 0u) << i << page;
        }
        EXPECT_GE(std::chrono::duration<double>(answered.back() - answered.front()).count(), 1.0);
        const std::string logs = pages->log();
        int lines = 0;
        for (size_t at = logs.find("Failed administrator login from 127.0.0.1."); at != std::string::npos;
             at = logs.find("Failed administrator login from 127.0.0.1.", at + 1))
            ++lines;
        EXPECT_EQ(lines, 20) << logs;
        // Once the wait after the last failure is over, the right password gets in.
        std::string page;
        EXPECT_TRUE(waitFor([&] {
            page = login("Right-Pw1");
            return page.rfind("HTTP/1.0 200 OK\r\n", 0) == 0;
        }, 10)) << page;
        EXPECT_EQ(pages->process->stop(), 0) << pages->log();
        if (p.configurationLog) {
            EXPECT_NE(zinqtest::readFile(store.file("config.log")).find("Failed administrator login from 127.0.0.1."),
                      std::string::npos);
        }
    }
}

// A fresh secure daemon has no administrator: until the first is added, its configuration pages
// are served only to browsers on its own host, which the log says at start; state pages are
// served to all. Once an administrator exists, other hosts get the login.
TEST(AdminPages, AFreshSecureDaemonServesItsConfigurationOnlyOnItsOwnHost)
{
    ZINQ_NEEDS_NAMESPACES();
    zinqtest::Cluster cluster(2);
    ASSERT_TRUE(cluster.ok());
    zinqtest::TempDir store;
    chmod(store.path().c_str(), 0777);
    const int web = zinqtest::unusedPort(), tls = zinqtest::unusedPort();
    const std::string own = cluster.address(0);
    zinqtest::Daemon &daemon =
        cluster.startDaemon(0, {"-store", store.file("store"), "-http", own + ":" + std::to_string(web), "-https",
                                own + ":" + std::to_string(tls)},
                            "qzsd");
    ASSERT_TRUE(daemon.ready()) << daemon.log();
    EXPECT_NE(daemon.log().find("No administrator yet: the configuration pages are served only to browsers "
                                "on this host until the first administrator is added."),
              std::string::npos)
        << daemon.log();
    auto get = [&](int from, const std::string &page, const std::string &headers = "") {
        return httpsGet(tls, page, headers, own, cluster.netns(from));
    };
    const std::string far = get(1, "/daemon_parameters");
    EXPECT_NE(bodyOf(far).find("No&nbsp;administrator&nbsp;yet."), std::string::npos) << far;
    EXPECT_EQ(far.find("name=\"add_userpass\""), std::string::npos);
    const std::string refused = bodyOf(httpsRequest(
        tls, "POST /security-configure HTTP/1.0\r\nHost: " + own + ":" + std::to_string(tls) +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 57\r\n\r\n"
                 "user=intruder&pass1=Evil-Pw1&pass2=Evil-Pw1&type=Add%2FUpdate",
        own, cluster.netns(1)));
    EXPECT_NE(refused.find("No&nbsp;administrator&nbsp;yet."), std::string::npos) << refused;
    EXPECT_NE(daemon.log().find("Refused the configuration page daemon_parameters to " + cluster.address(1) +
                                ": no administrator yet."),
              std::string::npos)
        << daemon.log();
    // Every configuration page, the certificate holder's too; on the daemon's own host they open.
    EXPECT_NE(get(1, "/certificates").find("No&nbsp;administrator&nbsp;yet."), std::string::npos);
    EXPECT_NE(bodyOf(get(0, "/daemon_parameters")).find("name=\"add_userpass\""), std::string::npos);
    // The first administrator, added on the daemon's host; then other hosts are asked to log in.
    const std::string form = "user=root&pass1=Right-Pw1&pass2=Right-Pw1&type=Add%2FUpdate";
    EXPECT_NE(bodyOf(httpsRequest(tls, "POST /security-configure HTTP/1.0\r\nHost: " + own + ":" + std::to_string(tls) +
                                           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                           std::to_string(form.size()) + "\r\n\r\n" + form,
                                  own, cluster.netns(0)))
                  .find("Security Information Updated!"),
              std::string::npos);
    EXPECT_EQ(daemon.log().find("Added user [intruder]"), std::string::npos);
    EXPECT_EQ(get(1, "/daemon_parameters").rfind("HTTP/1.0 401", 0), 0u);
    const std::string in = get(1, "/daemon_parameters", "Authorization: Basic " + base64("root:Right-Pw1") + "\r\n");
    EXPECT_NE(in.find("value=\"root\""), std::string::npos) << in;
}

// The self-signed certificate of a fresh store names the HTTPS interface as the daemon records
// it, the name of its log line "Https interface - https://<name>:<port>/": with an address of
// its own, or the HTTP listener's when -https names only a port.
TEST(SecurePrograms, TheSelfSignedCertificateNamesTheHttpsInterface)
{
    for (bool addressed : {true, false}) {
        SCOPED_TRACE(addressed ? "-https with an address" : "-https with a port only");
        zinqtest::TempDir store;
        chmod(store.path().c_str(), 0777);
        const int web = zinqtest::unusedPort(), tls = zinqtest::unusedPort();
        zinqtest::DaemonOptions o;
        o.program = "qzsd";
        o.args = {"-store", store.file("store"), "-http", "127.0.0.1:" + std::to_string(web), "-https",
                  (addressed ? "127.0.0.1:" : "") + std::to_string(tls)};
        zinqtest::Daemon daemon(o);
        daemon.start();
        ASSERT_TRUE(daemon.waitReady(90)) << daemon.log();
        const std::string log = daemon.log();
        const std::string line = "Https interface - https://";
        const size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        const std::string name = log.substr(at + line.size(), log.find(':', at + line.size()) - at - line.size());
        const std::string subject = zinqtest::tlsToolOutput(
            "timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(tls) +
            " </dev/null | openssl x509 -noout -subject -nameopt RFC2253");
        EXPECT_EQ(subject, "subject=CN=" + name + ",OU=Anonymous,O=Anonymous,L=NA,ST=NA,C=NA\n") << log;
        EXPECT_EQ(daemon.stop(), 0) << daemon.log();
    }
}

// The redirects between the two listeners name the host the browser came in on, with the other
// listener's port, so that an administrator on another machine follows them.
TEST(AdminPages, RedirectsNameTheHostTheBrowserCameInOn)
{
    zinqtest::TempDir store;
    chmod(store.path().c_str(), 0777);
    int web = zinqtest::unusedPort(), tls = zinqtest::unusedPort();
    auto daemon = startSecure("qzsd", {"-store", store.file("store")}, web, tls, {}, "0.0.0.0");
    ASSERT_TRUE(daemon);
    struct Case {
        std::string host, target;
    };
    const Case cases[] = {
        {"admin.example.net:" + std::to_string(web), "https://admin.example.net:" + std::to_string(tls) + "/daemon_parameters"},
        {"192.0.2.7", "https://192.0.2.7:" + std::to_string(tls) + "/daemon_parameters"},
        {"[2001:db8::1]:" + std::to_string(web), "https://[2001:db8::1]:" + std::to_string(tls) + "/daemon_parameters"},
    };
    for (const Case &c : cases) {
        zinqtest::RawHttp client(htons(static_cast<zinq_ipport16>(web)));
        client.send("GET /daemon_parameters HTTP/1.0\r\nHost: " + c.host + "\r\n\r\n");
        EXPECT_EQ(redirectTarget(client.response()), c.target) << c.host;
    }
    // A host header that is no host name gets the name the daemon gives itself.
    zinqtest::RawHttp odd(htons(static_cast<zinq_ipport16>(web)));
    odd.send("GET /daemon_parameters HTTP/1.0\r\nHost: a\"b<c\r\n\r\n");
    const std::string target = redirectTarget(odd.response());
    EXPECT_EQ(target.rfind("https://", 0), 0u) << target;
    EXPECT_EQ(target.find("a\"b"), std::string::npos);
    // And back from HTTPS to HTTP.
    EXPECT_EQ(redirectTarget(httpsGet(tls, "/services")), "http://127.0.0.1:" + std::to_string(web) + "/services");
    EXPECT_EQ(daemon->stop(), 0) << daemon->log();
}

} // namespace

} // namespace ZINQ_TEST_UNIT
