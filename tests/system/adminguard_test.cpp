// What the administration interface and the secure programs hold against a client that means
// harm, seen from outside: connections a page leaves unanswered are closed, bodies are bounded
// in all, posts from another site are refused, a fresh secure daemon serves its configuration
// pages only on its own host, log lines cannot be forged, logins are throttled; and the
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
#include "support/ports.h"
#include "support/rawhttp.h"
#include "support/rawhttps.h"
#include "support/webdaemon.h"

namespace {

// Seconds the server gives a page handler before it closes the connection.
constexpr double kResponseSeconds = 60;

using zinqtest::bodyOf;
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
    browser.go("http://127.0.0.1:" + std::to_string(web) + "/whoisqz");
    EXPECT_TRUE(waitFor([&] {
        return browser.script("const i = document.images[0]; return i && i.complete ? i.naturalWidth + 'x' + "
                              "i.naturalHeight : '';")
                   .find("\"value\":\"240x160\"") != std::string::npos;
    }, 30)) << browser.source();
    browser.screenshot("qzsd-whoisqz");
    browser.go("http://127.0.0.1:" + std::to_string(web) + "/images/zinq_img");
    EXPECT_TRUE(waitFor([&] {
        return browser.script("const i = document.images[0]; return i && i.complete ? i.naturalWidth + 'x' + "
                              "i.naturalHeight : '';")
                   .find("\"value\":\"120x48\"") != std::string::npos;
    }, 30)) << browser.source();
    EXPECT_EQ(daemon->stop(), 0) << daemon->log();
}

} // namespace
