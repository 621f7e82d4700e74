// HTTPS of the secure daemons' administration pages: the listener presents the certificate the
// certificate holder assigns to HTTPS, the scheme switch moves configuration pages to HTTPS and
// state pages to HTTP, and an administrator logs in over HTTPS in a real browser without the
// credential ever reaching a log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/browser.h"
#include "support/daemon.h"
#include "support/ports.h"
#include "support/rawhttp.h"
#include "support/rawhttps.h"
#include "support/webdaemon.h"

namespace ZINQ_TEST_UNIT {

namespace {

using zinqtest::httpsGet;
using zinqtest::httpsRequest;
using zinqtest::presentedCertificate;

using zinqtest::base64;
using zinqtest::bodyOf;
using zinqtest::redirectTarget;
using zinqtest::startSecure;

// Every secure program serves its pages over TLS: the exact response header, configuration pages
// there and state pages moved to HTTP; a configuration page asked over HTTP is moved to HTTPS
// with its arguments. The certificate presented is the one of the holder's slot that HTTPS is
// assigned to: at first the self-signed one that the client links present too, after
// assigning HTTPS another slot the certificate in that slot, while the client links keep theirs.
TEST(DaemonHttps, ServesThePagesWithTheCertificateTheHolderAssigns)
{
    zinqtest::TempDir certs;
    ASSERT_EQ(system(("cd '" + certs.path() + "' && openssl req -x509 -newkey rsa:2048 -nodes "
                      "-sha256 -days 30 -subj /CN=webcert -keyout web.key -out web.pem "
                      ">/dev/null 2>&1 && cat web.pem web.key > web.bundle").c_str()),
              0);
    const std::string webCert = zinqtest::certificateOfFile(certs.path() + "/web.pem");
    ASSERT_NE(webCert.find("BEGIN CERTIFICATE"), std::string::npos);
    const std::regex header(
        "HTTP/1\\.0 200 OK\r\nServer: QLX/Larkspire HTTP Server [^\r\n]+\r\nContent-Length: "
        "([0-9]+)\r\nContent-Type: text/html\r\nConnection: close\r\nX-Frame-Options: "
        "deny\r\n\r\n");

    for (const char *program : {"qzsd", "qzsd-pgm", "qzsrd", "qzsrd-pgm"}) {
        SCOPED_TRACE(program);
        zinqtest::TempDir store;
        chmod(store.path().c_str(), 0777);
        int web = zinqtest::unusedPort(), tls = zinqtest::unusedPort();
        const std::vector<std::string> args = {"-store", store.file("store")};
        std::string own;
        {
            auto running = startSecure(program, args, web, tls);
            ASSERT_TRUE(running);
            zinqtest::Daemon &daemon = *running;
            const std::string log = daemon.log();
            EXPECT_NE(log.find("Http interface - http://"), std::string::npos) << log;
            EXPECT_NE(log.find("Https interface - https://"), std::string::npos) << log;
            EXPECT_NE(log.find(":" + std::to_string(tls) + "/\n"), std::string::npos) << log;

            std::string response = httpsGet(tls, "/daemon_parameters");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(response, m, header, std::regex_constants::match_continuous))
                << response;
            EXPECT_EQ(std::stoul(m[1].str()), response.size() - m[0].length());
            EXPECT_NE(response.find("value=\"Administrator\""), std::string::npos);
            // A state page asked over TLS goes to HTTP; a configuration page asked over HTTP
            // goes to HTTPS, arguments kept.
            std::string target = redirectTarget(httpsGet(tls, "/services?x=1"));
            EXPECT_EQ(target.rfind("http://", 0), 0u) << target;
            EXPECT_NE(target.find(":" + std::to_string(web) + "/services?x=1"), std::string::npos)
                << target;
            zinqtest::RawHttp plain(htons(static_cast<zinq_ipport16>(web)));
            plain.send("GET /daemon_parameters?a=1 HTTP/1.0\r\nHost: 127.0.0.1:" +
                       std::to_string(web) + "\r\n\r\n");
            target = redirectTarget(plain.response());
            EXPECT_EQ(target.rfind("https://", 0), 0u) << target;
            EXPECT_NE(target.find(":" + std::to_string(tls) + "/daemon_parameters?a=1"),
                      std::string::npos)
                << target;

            own = presentedCertificate(tls);
            EXPECT_NE(own.find("BEGIN CERTIFICATE"), std::string::npos);
            EXPECT_EQ(own, presentedCertificate(daemon.port()));
            EXPECT_NE(own, webCert);
            EXPECT_EQ(daemon.stop(), 0) << daemon.log();
        }
        // The certificate goes into the second slot and HTTPS is assigned to it.
        ASSERT_EQ(system(("'" + std::string(ZINQ_QZSD_STORE_TOOL) + "' '" + store.file("store") +
                          "' daemoncert 1 '" + certs.path() + "/web.bundle' '' -- use 1 1 >/dev/null 2>&1")
                             .c_str()),
                  0);
        auto running = startSecure(program, args, web, tls);
        ASSERT_TRUE(running);
        EXPECT_EQ(presentedCertificate(tls), webCert);
        EXPECT_EQ(presentedCertificate(running->port()), own);
        EXPECT_NE(bodyOf(httpsGet(tls, "/daemon_parameters")).find("value=\"Administrator\""),
                  std::string::npos);
        EXPECT_EQ(running->stop(), 0) << running->log();
    }
}

// Over raw TLS: the first administrator is added, configuration pages then ask for the login
// and open with it; the same form over plain HTTP is refused. Neither the password nor the
// credential reaches the daemon log or the configuration log.
TEST(DaemonHttps, AdministratorsAreAddedAndLogInOverTlsOnly)
{
    zinqtest::TempDir store;
    chmod(store.path().c_str(), 0777);
    int web = zinqtest::unusedPort(), tls = zinqtest::unusedPort();
    auto running = startSecure("qzsd", {"-store", store.file("store"), "-log-config",
                                        store.file("config.log")},
                               web, tls);
    ASSERT_TRUE(running);
    zinqtest::Daemon &qzsd = *running;
    const std::string form = "user=root&pass1=Tls-Pa55&pass2=Tls-Pa55&type=Add%2FUpdate";
    auto post = [&](bool overTls, const std::string &body) {
        const int port = overTls ? tls : web;
        std::string request = "POST /security-configure HTTP/1.0\r\nHost: 127.0.0.1:" +
                              std::to_string(port) +
                              "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (overTls) return httpsRequest(port, request);
        zinqtest::RawHttp client(htons(static_cast<zinq_ipport16>(port)));
        client.send(request);
        return client.response();
    };
    EXPECT_NE(bodyOf(post(false, form)).find("Server error"), std::string::npos);
    EXPECT_EQ(qzsd.log().find("Added user"), std::string::npos);
    EXPECT_NE(bodyOf(post(true, form)).find("Security Information Updated!"), std::string::npos);

    // Over HTTP the login is never asked for: the page is moved to HTTPS first.
    zinqtest::RawHttp plain(htons(static_cast<zinq_ipport16>(web)));
    plain.send("GET /daemon_parameters HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(web) +
               "\r\n\r\n");
    std::string page = plain.response();
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(redirectTarget(page).find(":" + std::to_string(tls) + "/daemon_parameters"),
              std::string::npos)
        << page;
    page = httpsGet(tls, "/daemon_parameters");
    EXPECT_EQ(page.rfind("HTTP/1.0 401 Authorization Required\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("WWW-Authenticate: Basic realm=\"QZ Daemon Administration\"\r\n"),
              std::string::npos);
    const std::string credential = base64("root:Tls-Pa55");
    page = httpsGet(tls, "/daemon_parameters", "Authorization: Basic " + credential + "\r\n");
    EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(page.find("value=\"root\""), std::string::npos);
    EXPECT_NE(page.find("href=\"/logout\""), std::string::npos);
    EXPECT_EQ(qzsd.stop(), 0) << qzsd.log();
    const std::string logs = qzsd.log() + zinqtest::readFile(store.file("config.log"));
    EXPECT_NE(logs.find("User [root] logged in."), std::string::npos) << logs;
    for (const std::string &secret : {std::string("Tls-Pa55"), credential, base64("Tls-Pa55")})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

// In headless Chromium on qzsd: the parameters page asked over HTTP lands on HTTPS, where the
// first administrator is added with the page's form; with the credential the browser then
// logs in over HTTPS and sees the administrator and the logout link. Screenshots go with the
// other pages' ones.
TEST(DaemonWebBrowser, AnAdministratorLogsInOverHttps)
{
    zinqtest::Browser browser({"--ignore-certificate-errors"});
    ASSERT_TRUE(browser.ready()) << browser.log();
    zinqtest::TempDir store;
    chmod(store.path().c_str(), 0777);
    int web = zinqtest::unusedPort(), tls = zinqtest::unusedPort();
    auto running = startSecure("qzsd", {"-store", store.file("store"), "-log-config",
                                        store.file("config.log")},
                               web, tls);
    ASSERT_TRUE(running);
    zinqtest::Daemon &qzsd = *running;
    auto location = [&] { return zinqtest::jsonStringAfter(browser.script("return location.href;"), "value"); };
    auto titled = [&](const std::string &title) {
        return zinqtest::waitFor([&] { return browser.title().find(title) != std::string::npos; }, 30);
    };

    browser.go("http://127.0.0.1:" + std::to_string(web) + "/daemon_parameters");
    ASSERT_TRUE(titled("Daemon Parameters Configuration")) << browser.source();
    const std::string landed = location();
    EXPECT_EQ(landed.rfind("https://", 0), 0u) << landed;
    EXPECT_NE(landed.find(":" + std::to_string(tls) + "/daemon_parameters"), std::string::npos)
        << landed;
    browser.script("document.querySelector('input[name=user]').value = 'webadmin';"
                   "document.querySelector('input[name=pass1]').value = 'Br0wser-Pw';"
                   "document.querySelector('input[name=pass2]').value = 'Br0wser-Pw';");
    browser.screenshot("qzsd-https-add-administrator");
    ASSERT_TRUE(browser.clickAndLoad("input[value='Add/Update']"));
    EXPECT_NE(browser.source().find("Security Information Updated!"), std::string::npos)
        << browser.source();
    EXPECT_EQ(location().rfind("https://", 0), 0u);

    // The browser answers the login with the credential of its address.
    const std::string host = landed.substr(8, landed.find('/', 8) - 8);
    browser.go("https://webadmin:Br0wser-Pw@" + host + "/daemon_parameters");
    ASSERT_TRUE(titled("Daemon Parameters Configuration")) << browser.source();
    const std::string page = browser.source();
    EXPECT_NE(page.find("value=\"webadmin\""), std::string::npos) << page;
    EXPECT_NE(page.find("Log Out"), std::string::npos);
    browser.screenshot("qzsd-https-logged-in");
    // A state page followed from there is served over HTTP.
    ASSERT_TRUE(browser.clickAndLoad("a[href='/services']"));
    ASSERT_TRUE(titled("Services"));
    EXPECT_EQ(location().rfind("http://", 0), 0u) << location();

    EXPECT_EQ(qzsd.stop(), 0) << qzsd.log();
    const std::string logs = qzsd.log() + zinqtest::readFile(store.file("config.log"));
    EXPECT_NE(logs.find("User [webadmin] logged in."), std::string::npos) << logs;
    for (const std::string &secret : {std::string("Br0wser-Pw"), base64("webadmin:Br0wser-Pw")})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

} // namespace

} // namespace ZINQ_TEST_UNIT
